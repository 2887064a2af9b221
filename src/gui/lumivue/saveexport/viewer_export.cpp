#include "gui/lumivue/saveexport/viewer_export.h"

#include "data/export/data_exporter.h"
#include "data/export/export_setup.h"
#include "gui/lumivue/saveexport/data_export_dialog.h"
#include "gui/lumivue/saveexport/tsb_export_fields.h"
#include "data/store/ui_info.h"

#include <QCoreApplication>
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

void exportStore(const QVariant &setup, const UiInfo &uiInfo,
                 const std::shared_ptr<Datastore> &store, Log::Logger &logger)
{
    if (!store) {
        logger.log(Log::Level::Warning, QStringLiteral("Export: no data available!"));
        return;
    }
    auto exporter = std::make_unique<DataExporter>(uiInfo.description.metadata,
                                                   uiInfo.description.spectra, setup);
    // A copy: processing events may change the store while the run goes on.
    const Datastore::RecordList records = store->records;
    auto progress = std::make_unique<QProgressDialog>();
    progress->setWindowTitle(QStringLiteral("Exporting records"));
    progress->setAutoClose(true);
    progress->setMinimumDuration(0);
    progress->setWindowModality(Qt::ApplicationModal);
    progress->setMaximum(static_cast<int>(records.size()));
    exportInSteps(records, *exporter, [&](int i) {
        progress->setValue(i);
        QCoreApplication::processEvents();
        if (progress->wasCanceled()) {
            logger.log(Log::Level::Info, QStringLiteral("Export was cancelled by user."));
            return false;
        }
        return true;
    });
    progress->reset();
    progress.reset();
    exporter.reset();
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
