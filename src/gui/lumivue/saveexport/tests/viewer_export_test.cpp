/*
 * Checks the viewer's record export against DataExporter driven directly. The fixture turns
 * generated day files into records, metadata and spectrum kinds; the tests hand these to
 * exportStore or exportInSteps and compare the written bytes with those of an exporter fed record
 * by record with the same fields. Cancelling, a disk that stops answering and a missing store are
 * covered too, as is the appending of saved plots to the dialog's fields. A listener on the root
 * logger collects what the runs log. Tests that start a job keep processing Qt events until it
 * ends.
 */
#include "gui/lumivue/saveexport/viewer_export.h"

#include "gui/common/window_setup/window_geometry.h"

#include "data/export/data_exporter.h"
#include "data/export/export_setup.h"
#include "data/reader/file_reader.h"
#include "gui/lumivue/saveexport/data_export_dialog.h"
#include "data/store/ui_info.h"

#include "day_files/day_file_generator.h"
#include "support/fault_disk.h"
#include "support/hang_guard.h"
#include "support/qt_print.h"
#include "support/sanitized_build.h"

#include "spectra/unit.h"
#include "toval/background_job.h"

#include <boost/signals2/connection.hpp>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QPointer>
#include <QScopeGuard>

#include <chrono>

namespace {

// 250 records of 10 s read from generated day files, described in a UiInfo as the viewer does.
class ViewerExportTest : public ::testing::Test
{
protected:
    ViewerExportTest()
    {
        DayFiles::Options options;
        options.folder = m_source.path();
        // At 10 s per record, 2500 s give 250 records: checkpoints fall before records 0, 100 and
        // 200, and the last step is a short one of 50.
        options.seconds = 2500;
        const DayFiles::Result written = DayFiles::writeDayFiles(options);
        // The infinite bounds keep the reader from leaving out any record for its date.
        m_reader = std::make_unique<FileReader>(
            SpectMath::standardUnits(), boost::posix_time::ptime(boost::posix_time::neg_infin),
            boost::posix_time::ptime(boost::posix_time::pos_infin));
        m_reader->readFiles(written.files, 0);
        m_reader->padRecords();
        UiInfo::DataDescription description;
        description.metadata = m_reader->metadata();
        QStringList hashes;
        for (const auto &kind : m_reader->spectrumInfos()) {
            description.spectra.append(kind);
            // These hashes go into the field below, so it covers every spectrum kind the reader
            // found.
            hashes.append(kind->hash);
        }
        m_uiInfo.setDataDescription(description);
        // The listener writes to members through `this`, so it has to be disconnected before they
        // are destroyed.
        m_rootListener = Log::rootLogger()->addListener([this](Log::Entry entry) {
            if (entry.source == QLatin1String("dataexport")) {
                m_exportLog.append(entry.message);
            }
            // The viewer's entries, also those an export run logs under its name.
            if (entry.source == m_logger.name()) {
                // Level number first, then the message, as in "4: Export: no data available!"; the
                // tests compare with this exact form.
                m_log.append(QStringLiteral("%1: %2").arg(entry.level).arg(entry.message));
            }
        });
        // Complete, as the export dialog hands fields over.
        m_field = ExportSetup::normalizedField(
            QVariantMap{{QStringLiteral("type"), QStringLiteral("concentration")},
                        {QStringLiteral("spectra"), hashes},
                        {QStringLiteral("total_concentration_enabled"), true},
                        {QStringLiteral("custom_fractions_enabled"), true},
                        {QStringLiteral("custom_fractions_scale"), QStringLiteral("diameter")},
                        {QStringLiteral("custom_fractions_data"), QStringLiteral("1 10 100")}},
            hashes);
    }
    // Destroying a plain signals2 connection does not disconnect it, so without this call a later
    // log entry would reach the lists of a finished test.
    ~ViewerExportTest() override { m_rootListener.disconnect(); }

    QVariant setup(const QString &fileName) const
    {
        return QVariantMap{{ExportSetup::kGeneral,
                            QVariantMap{{QStringLiteral("output_file"), m_out.filePath(fileName)}}},
                           {ExportSetup::kFields, QVariantList{m_field}}};
    }
    QByteArray contents(const QString &fileName) const
    {
        QFile file(m_out.filePath(fileName));
        // A file that cannot be opened fails the test but does not end it; the caller then gets
        // empty contents.
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << fileName.toStdString();
        return file.readAll();
    }
    const Datastore::RecordList &records() const { return m_reader->datastore()->records; }
    // Starts the export job; `whileRunning` runs once it has started, then the job is waited for.
    void runExport(const QVariant &exportSetup,
                   const std::function<void(Toval::BackgroundJob &)> &whileRunning = {})
    {
        // No parent is passed, so the progress dialog is a top-level widget. The job deletes
        // itself after finishing, so the pointer must not be used once the loop below has ended.
        Toval::BackgroundJob *job =
            exportStore(exportSetup, m_uiInfo, m_reader->datastore(), m_logger);
        ASSERT_NE(job, nullptr);
        QSignalSpy finished(job, &Toval::BackgroundJob::finished);
        if (whileRunning) {
            whileRunning(*job);
        }
        // The job was started inside exportStore, so the spy is checked before each wait. wait()
        // runs an event loop and returns false after its default 5 s, which fails the test; the
        // assertion leaves only this method, not the calling test.
        while (finished.isEmpty()) {
            ASSERT_TRUE(finished.wait());
        }
    }
    // What the exporter writes for the first `count` records alone.
    QByteArray directExport(std::size_t count)
    {
        // The count in the name keeps several reference files of one test apart, such as
        // direct100.txt and direct200.txt.
        const QString name = QStringLiteral("direct%1.txt").arg(count);
        {
            // The exporter lives in an inner scope, so it is destroyed before its file is read
            // back.
            DataExporter direct(m_uiInfo.description.metadata, m_uiInfo.description.spectra,
                                setup(name));
            for (std::size_t i = 0; i < count; ++i) {
                direct.exportRecord(records()[i]);
            }
        }
        return written(name);
    }
    // Empty for a file never made: an export handed no record writes none.
    QByteArray written(const QString &fileName) const
    {
        // Checking for the file first keeps contents() from reporting a failure when an early
        // cancel left nothing on disk.
        return QFile::exists(m_out.filePath(fileName)) ? contents(fileName) : QByteArray();
    }

    QTemporaryDir m_source;
    QTemporaryDir m_out;
    // Declared after m_source, so the reader is destroyed before the folder it read from is
    // removed.
    std::unique_ptr<FileReader> m_reader;
    UiInfo m_uiInfo;
    // exportStore gives the run a logger of its own under this same name, so m_log gathers the
    // entries of both.
    Log::Logger m_logger{QStringLiteral("viewer")};
    boost::signals2::connection m_rootListener;
    QStringList m_exportLog;
    QStringList m_log;
    QVariantMap m_field;
};

TEST_F(ViewerExportTest, ExportsEveryRecordAsTheExporterWritesThem)
{
    // The cancel test relies on this count as well, for the dialog's maximum and for its list of
    // possible stops.
    ASSERT_EQ(records().size(), 250u);
    runExport(setup(QStringLiteral("viewer.txt")));
    {
        DataExporter direct(m_uiInfo.description.metadata, m_uiInfo.description.spectra,
                            setup(QStringLiteral("direct.txt")));
        for (const RecordPointer &record : records()) {
            direct.exportRecord(record);
        }
    }
    const QByteArray exported = contents(QStringLiteral("viewer.txt"));
    EXPECT_EQ(exported, contents(QStringLiteral("direct.txt")));
    // Ions and particles records carry spectra; the offset periods give no rows.
    EXPECT_GT(exported.count('\n'), 150);
    EXPECT_LT(exported.count('\n'), 250);
    // One "dataexport" message from the viewer's run and one from the direct run; equal texts show
    // that both reported the same result.
    ASSERT_EQ(m_exportLog.size(), 2);
    EXPECT_EQ(m_exportLog[0], m_exportLog[1]);
    EXPECT_FALSE(m_log.join(QLatin1Char('\n')).contains(QStringLiteral("cancelled")));
}

TEST_F(ViewerExportTest, StepsEveryHundredRecordsAndStopsBeforeTheRecord)
{
    std::vector<int> checkpoints;
    int handed = 0;
    {
        DataExporter exporter(m_uiInfo.description.metadata, m_uiInfo.description.spectra,
                              setup(QStringLiteral("stopped.txt")));
        // The checkpoint is asked at 0 and agrees, is not asked for 1 to 99, and refuses at 100.
        // Records 0 to 99 are therefore handed over and the return value is 100, the index of the
        // record not exported.
        handed = exportInSteps(records(), exporter, [&](int i) {
            checkpoints.push_back(i);
            return i < 100;
        });
    }
    EXPECT_EQ(checkpoints, (std::vector<int>{0, 100}));
    EXPECT_EQ(handed, 100);
    {
        DataExporter first(m_uiInfo.description.metadata, m_uiInfo.description.spectra,
                           setup(QStringLiteral("first100.txt")));
        for (std::size_t i = 0; i < 100; ++i) {
            first.exportRecord(records()[i]);
        }
    }
    EXPECT_EQ(contents(QStringLiteral("stopped.txt")), contents(QStringLiteral("first100.txt")));
}

TEST_F(ViewerExportTest, CancelFromTheDialogStopsBeforeAHundredRecordStep)
{
    runExport(setup(QStringLiteral("cancelled.txt")), [](Toval::BackgroundJob &job) {
        QProgressDialog *dialog = nullptr;
        // Without a parent the dialog can only be found among the top-level widgets. The
        // visibility test passes over one from an earlier run that is hidden but not yet deleted.
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto *progress = qobject_cast<QProgressDialog *>(widget);
                progress != nullptr && progress->isVisible()) {
                dialog = progress;
            }
        }
        // A failed assertion leaves only this lambda; runExport still waits for the job to end.
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Exporting records"));
        // Wide enough for its whole title in the title bar.
        EXPECT_GE(dialog->width(), QFontMetrics(QApplication::font("QMdiSubWindowTitleBar"))
                                           .horizontalAdvance(dialog->windowTitle()) +
                                       WindowGeometry::kTitleBarExtraWidth);
        EXPECT_EQ(dialog->maximum(), 250);
        auto *cancel = dialog->findChild<QPushButton *>();
        ASSERT_NE(cancel, nullptr);
        cancel->click();
        // The dialog's canceled signal is connected to the job's cancel(), so the request stands
        // as soon as click() returns, while the work notices it only at its next checkpoint.
        EXPECT_TRUE(job.isCancelRequested());
    });
    // The work may have passed any step before the cancel came: the file is the export of the
    // records before one of them, and the log says cancelled unless every record was handed over.
    const QByteArray exported = written(QStringLiteral("cancelled.txt"));
    bool matched = false;
    // A cancel seen before record 0 leaves no file, one seen before 100 or 200 leaves that many
    // records. One that comes after the check at 200 meets no further checkpoint, so all 250 are
    // written and no cancel is logged.
    for (std::size_t count : {0u, 100u, 200u, 250u}) {
        if (exported == directExport(count)) {
            matched = true;
            EXPECT_EQ(m_log.contains(QStringLiteral("6: Export was cancelled by user.")),
                      count < 250)
                << count;
        }
    }
    EXPECT_TRUE(matched) << exported.left(400).toStdString();
}

// A write the disk does not answer (a dead share): Cancel hides the progress at once, the window
// closes without waiting for the disk, and the run left behind ends once the disk answers,
// telling no window that is gone.
TEST_F(ViewerExportTest, AHungWriteHoldsNeitherTheProgressNorTheWindowsClose)
{
    TestSupport::FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    // The returned number identifies the rule, so that seen() can tell when the write has reached
    // the disk.
    const int hang =
        disk.inject(TestSupport::FaultDisk::Call::Write, TestSupport::FaultDisk::Fault::Hang, 1);
    TestSupport::HangGuard guard(disk);

    // Held by pointer so that the test can destroy the window while the run is still stuck.
    auto window = std::make_unique<QWidget>();
    bool told = false;
    const QString path = disk.path() + QStringLiteral("/hung.txt");
    // The job deletes itself, and the QPointer then turns null; the loops below use that to see
    // that it is gone.
    const QPointer<Toval::BackgroundJob> job = exportStore(
        QVariantMap{{ExportSetup::kGeneral, QVariantMap{{QStringLiteral("output_file"), path}}},
                    {ExportSetup::kFields, QVariantList{m_field}}},
        m_uiInfo, m_reader->datastore(), m_logger, window.get(),
        [&told](const ExportSummary &, bool) { told = true; });
    ASSERT_FALSE(job.isNull());
    while (disk.seen(hang) < 1) {
        // Without this check, a job that ended before any write would leave the loop spinning
        // forever.
        ASSERT_FALSE(job.isNull()) << "the export ended without writing";
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // Here the window was passed as parent, so the dialog is found as its child.
    QProgressDialog *progress = window->findChild<QProgressDialog *>();
    ASSERT_NE(progress, nullptr);
    ASSERT_TRUE(progress->isVisible());
    progress->findChild<QPushButton *>()->click();
    // Hidden by the dialog's own cancel, although auto-close is off and the worker is still held
    // in the write.
    EXPECT_FALSE(progress->isVisible());
    EXPECT_TRUE(job->isCancelRequested());

    // Destroys the dialog along with the window, but not the job, which is no child of either.
    window.reset();
    EXPECT_FALSE(guard.hadToRelease()) << "the window waited for the disk";
    disk.release();
    // Events must keep running here: the job's finished handler and its deferred deletion are both
    // delivered through them.
    while (!job.isNull()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // The run had an owner and that owner is gone, so the finished handler skips the callback.
    EXPECT_FALSE(told);
    // Every record had been handed over before the write that hung: the file is whole.
    QFile written(disk.backingPath() + QStringLiteral("/hung.txt"));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), directExport(records().size()));
}

TEST_F(ViewerExportTest, WithoutDataNothingIsWritten)
{
    // The null store is refused before an exporter is constructed, so the warning is the only
    // entry and no file appears.
    exportStore(setup(QStringLiteral("none.txt")), m_uiInfo, nullptr, m_logger);
    EXPECT_EQ(m_log, QStringList{"4: Export: no data available!"});
    EXPECT_FALSE(QFile::exists(m_out.filePath(QStringLiteral("none.txt"))));
}

QVariantMap volumeFractionPlot(const char *scale)
{
    return {{QStringLiteral("type"), QStringLiteral("scatterplot")},
            {QStringLiteral("settings"),
             QVariantMap{{QStringLiteral("type"), QStringLiteral("fraction")},
                         {QStringLiteral("fractionScale"), QLatin1String(scale)},
                         {QStringLiteral("concentrationType"), QStringLiteral("volume")},
                         {QStringLiteral("%1SmallerLimit").arg(QLatin1String(scale)), 1e-9},
                         {QStringLiteral("%1LargerLimit").arg(QLatin1String(scale)), 1e-8}}}};
}

TEST_F(ViewerExportTest, FractionPlotsAreAppendedAfterTheFields)
{
    auto shared = std::make_shared<UiInfo>();
    shared->setDataDescription(m_uiInfo.description);
    DataExportDialog dialog(shared);
    dialog.applySetup(setup(QStringLiteral("x.txt")));
    // Read back from the dialog, so that the later comparison is between two fields in the
    // dialog's own form.
    const QVariant existing = dialog.getSetup().toMap().value(ExportSetup::kFields).toList().at(0);
    // Adding a field and removing it again leaves just the existing one, so the three fields
    // expected below are that one and two plots.
    dialog.addConcentrationsFields();
    dialog.removeField();

    // The spectrogram between the two fraction plots is skipped, hence 2 and not 3.
    EXPECT_EQ(appendFieldsFromViews(dialog, QVariantList{volumeFractionPlot("diameter"),
                                                         QVariantMap{{"type", "spectrogram"}},
                                                         volumeFractionPlot("mobility")}),
              2);
    const QVariantList fields = dialog.getSetup().toMap().value(ExportSetup::kFields).toList();
    ASSERT_EQ(fields.size(), 3);
    EXPECT_EQ(fields[0], existing);
    // 1e-9 m and 1e-8 m divided by the nanometre's 1e-9 give "1 10".
    EXPECT_EQ(fields[1].toMap().value(QStringLiteral("custom_fractions_data")),
              QStringLiteral("1 10"));
    EXPECT_EQ(fields[2].toMap().value(QStringLiteral("custom_fractions_scale")),
              QStringLiteral("mobility"));
    EXPECT_EQ(dialog.treeWidget()->currentItem()->text(0),
              QStringLiteral("General export settings"));

    // An empty list returns before the setup is applied, so the fields stay as they were.
    EXPECT_EQ(appendFieldsFromViews(dialog, QVariantList{}), 0);
    EXPECT_EQ(dialog.getSetup().toMap().value(ExportSetup::kFields).toList().size(), 3);
}

} // namespace
