#include "gui/lumivue/saveexport/viewer_export.h"

#include "gui/common/window_setup/window_geometry.h"
#include "toval/time_text.h"

#include "data/export/data_exporter.h"
#include "data/export/export_setup.h"
#include "gui/lumivue/saveexport/data_export_dialog.h"
#include "gui/lumivue/saveexport/tsb_export_fields.h"
#include "data/store/ui_info.h"

#include "toval/background_job.h"

#include <QProgressBar>
#include <QApplication>
#include <QScopeGuard>
#include <QFontMetrics>
#include <QPointer>
#include <QProgressDialog>

namespace {

constexpr int kRecordsPerCheckpoint = 100;

} // namespace

int exportInSteps(const Datastore::RecordList &records, DataExporter &exporter,
                  const std::function<bool(int)> &checkpoint)
{
    int i = 0;
    for (const RecordPointer &record : records) {
        if (i % kRecordsPerCheckpoint == 0 && !checkpoint(i)) {
            return i;
        }
        exporter.exportRecord(record);
        ++i;
    }
    return i;
}

Toval::BackgroundJob *exportStore(const QVariant &setup, const UiInfo &uiInfo,
                                  const std::shared_ptr<Datastore> &store, Log::Logger &logger,
                                  QWidget *parent, ExportDone done)
{
    if (!store) {
        logger.log(Log::Level::Warning, QStringLiteral("Export: no data available!"));
        return nullptr;
    }
    struct Run
    {
        std::unique_ptr<DataExporter> exporter;
        Datastore::RecordList records;
        // Set by the work when a cancel stopped it before a record.
        bool stopped = false;
    };
    auto run = std::make_shared<Run>();
    run->exporter = std::make_unique<DataExporter>(uiInfo.description.metadata,
                                                   uiInfo.description.spectra, setup);
    // Copies: a reinversion may replace the stored records' spectra while the run goes on.
    run->records = snapshotRecords(store->records);

    // The run may outlive the window (a disk that does not answer): it logs under the window's
    // logger name through a logger of its own, is no child of the window, and tells its end only
    // to a window still there.
    auto runLogger = std::make_shared<Log::Logger>(
        logger.parentLogger() != nullptr ? logger.parentLogger() : Log::rootLogger(),
        logger.name());
    const QPointer<QWidget> owner(parent);
    const bool hasOwner = parent != nullptr;
    auto *job = new Toval::BackgroundJob([run, runLogger](Toval::BackgroundJob::Control &control) {
        // The files are closed here, also when a record throws: a close that waits for a
        // slow disk waits on this thread, not the window's.
        const auto finish = qScopeGuard([&] { run->exporter->finish(); });
        exportInSteps(run->records, *run->exporter, [&](int i) {
            control.progress(i);
            if (control.isCancelRequested()) {
                run->stopped = true;
                // Before the closing line of what was written.
                runLogger->log(Log::Level::Info, QStringLiteral("Export was cancelled by user."));
                return false;
            }
            return true;
        });
    });
    // The dialog's own setValue runs a nested event loop when it is modal: the bar is driven
    // directly instead, and the dialog is shown here rather than after a delay.
    const QPointer<QProgressDialog> progress = new QProgressDialog(parent);
    auto *bar = new QProgressBar(progress);
    progress->setBar(bar);
    progress->setWindowTitle(QStringLiteral("Exporting records"));
    progress->setLabelText(QStringLiteral("Exporting %1")
                               .arg(countText(qint64(run->records.size()), QStringLiteral("record"),
                                              QStringLiteral("records"))));
    // Without a label the box is as narrow as its bar, and the title bar cuts the title.
    progress->setMinimumWidth(
        WindowGeometry::titleFitWidth(QFontMetrics(QApplication::font("QMdiSubWindowTitleBar"))
                                          .horizontalAdvance(progress->windowTitle())));
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    progress->setWindowModality(Qt::ApplicationModal);
    progress->setMaximum(static_cast<int>(run->records.size()));
    QObject::connect(job, &Toval::BackgroundJob::progress, bar, &QProgressBar::setValue);
    QObject::connect(progress, &QProgressDialog::canceled, job, &Toval::BackgroundJob::cancel);
    QObject::connect(job, &QObject::destroyed, progress, &QObject::deleteLater);
    QObject::connect(job, &Toval::BackgroundJob::finished, job,
                     [job, run, progress, runLogger, owner, hasOwner,
                      done](Toval::BackgroundJob::End end, const QString &error) {
                         if (progress) {
                             progress->hide();
                         }
                         if (end == Toval::BackgroundJob::End::Failed) {
                             runLogger->log(Log::Level::Error,
                                            QStringLiteral("Export failed: %1").arg(error));
                         }
                         // Finished on the job's thread already: this only reads the summary.
                         const ExportSummary summary = run->exporter->finish();
                         run->exporter.reset();
                         if (done && (owner || !hasOwner)) {
                             done(summary, run->stopped);
                         }
                         job->deleteLater();
                     });
    progress->show();
    job->start();
    return job;
}

int appendFieldsFromViews(DataExportDialog &dialog, const QVariant &views)
{
    const QVariantList added = exportFieldsFromViews(views);
    if (added.isEmpty()) {
        return 0;
    }
    QVariantMap setup = dialog.getSetup().toMap();
    setup.insert(ExportSetup::kFields, setup.value(ExportSetup::kFields).toList() + added);
    dialog.applySetup(setup);
    return static_cast<int>(added.size());
}
