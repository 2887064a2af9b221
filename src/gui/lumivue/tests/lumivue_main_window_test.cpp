#include "gui/lumivue/lumivue_main_window.h"

#include "gui/lumivue/data_chooser_dialog.h"
#include "gui/lumivue/lumivue_info_window.h"
#include "gui/lumivue/saveexport/data_export_dialog.h"
#include "gui/lumivue/saveexport/data_saver_dialog.h"

#include "data/store/comment_map.h"
#include "data/store/datastore.h"
#include "data/store/ui_info.h"
#include "gui/tsb/tests/scale_labels.h"
#include "gui/tsb/time_series_browser.h"

#include "spectra/inversion_queue.h"
#include "toval/logger.h"

#include "day_files/day_file_generator.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressDialog>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>

#include <memory>

#include "support/picture.h"
#include "support/qt_print.h"

namespace {

// The window with its dialogs answered by the test and its log collected.
class TestViewer final : public LumivueMainWindow
{
public:
    explicit TestViewer(const QString &settingsPath)
    {
        m_testSettings = std::make_unique<QSettings>(settingsPath, QSettings::IniFormat);
        setSettings(m_testSettings.get());
        connect(
            &m_logger, &Log::Logger::newEntry, this, [this](const Log::Entry &e) { log.append(e); },
            Qt::DirectConnection);
    }
    ~TestViewer() override
    {
        // The frame logs while it is destroyed, after this object's members are gone.
        disconnect(&m_logger, nullptr, this, nullptr);
        setSettings(nullptr);
    }

    QStringList messages(int level) const
    {
        QStringList out;
        for (const Log::Entry &e : log) {
            if (e.level == level) {
                out.append(e.message);
            }
        }
        return out;
    }
    QAction *action(const QString &text) const
    {
        for (QAction *a : findChildren<QAction *>()) {
            if (a->text() == text) {
                return a;
            }
        }
        return nullptr;
    }

    QList<Log::Entry> log;
    bool acceptChooser = true;
    QVariantMap chooserShown;
    QStringList chooserHistory;
    QVariantMap chooserAnswer; // merged over what the dialog shows
    QStringList inverterFiles;
    bool abortAnswer = false;
    int cancelAfterFile = -1;
    QStringList progressLabels;
    std::function<void(DataSaverDialog &)> saveDialogRun;

protected:
    void runSaveDialog(DataSaverDialog &dialog) override
    {
        if (saveDialogRun) {
            saveDialogRun(dialog);
        }
    }
    bool runDataChooser(DataChooserDialog &dialog) override
    {
        chooserShown = dialog.choice();
        chooserHistory.clear();
        if (!acceptChooser) {
            return false;
        }
        QVariantMap c = dialog.choice();
        for (auto it = chooserAnswer.cbegin(); it != chooserAnswer.cend(); ++it) {
            c.insert(it.key(), it.value());
        }
        dialog.setChoice(c);
        return true;
    }
    QStringList askInverterFiles(const QString &) override { return inverterFiles; }
    bool askAbortReinversion() override { return abortAnswer; }
    void fileRead(int index, QProgressDialog &progress) override
    {
        progressLabels.append(progress.labelText());
        if (index == cancelAfterFile) {
            progress.cancel();
        }
    }

private:
    std::unique_ptr<QSettings> m_testSettings;
};

class ViewerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        window = std::make_unique<TestViewer>(dir.filePath(QStringLiteral("lumivue.conf")));
    }

    // Days of 10-s data beginning 1 March 2024, in folder "data".
    QString writeDays(int days, const QString &variant = QStringLiteral("10s"))
    {
        DayFiles::Options options;
        options.folder = dir.filePath(QStringLiteral("data"));
        options.variant = variant;
        options.seconds = 86400LL * days;
        written = DayFiles::writeDayFiles(options);
        return options.folder;
    }

    void open(const QString &folder, const QString &variant = QStringLiteral("10s"))
    {
        window->chooserAnswer = {{"folderName", folder}, {"variant", variant}};
        window->showDataDirChoice();
    }

    // An inverter of opmode "ions" over all 30 electrometers, made from the demo file.
    QString writeInverter(const QString &fileName, const QString &nameLine)
    {
        QFile demo(QStringLiteral(TESSARO_TEST_DATA_DIR "/inverters/demo/ions30.inverter"));
        EXPECT_TRUE(demo.open(QIODevice::ReadOnly));
        QByteArray text = demo.readAll();
        text.replace("name: demo pos", nameLine.toUtf8());
        const QString path = dir.filePath(fileName);
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(text);
        return path;
    }

    // Until the queue has finished and is gone.
    static void waitUntilGone(QPointer<SpectMath::InversionQueue> queue)
    {
        while (queue) {
            QSignalSpy destroyed(queue.data(), &QObject::destroyed);
            if (!destroyed.wait(30000)) {
                ADD_FAILURE() << "the inversion queue never went";
                return;
            }
        }
    }
    void waitForReinversion() { waitUntilGone(window->inversionQueue()); }

    int recordsWithSpectrum(const SpectMath::SpectrumInfoPointer &kind) const
    {
        int n = 0;
        for (const RecordPointer &r : window->currentDatastore()->records) {
            n += r->spectrum(kind) ? 1 : 0;
        }
        return n;
    }

    SpectMath::SpectrumInfoPointer kindNamed(const QString &name) const
    {
        for (const auto &k : window->uiInfo()->description.spectra) {
            if (k->name == name) {
                return k;
            }
        }
        return nullptr;
    }

    QTemporaryDir dir;
    std::unique_ptr<TestViewer> window;
    DayFiles::Result written;
};

TEST_F(ViewerTest, StartsEmptyWithTheViewerMenusAndActions)
{
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Lumivue"));
    const QList<QAction *> bar = window->menuBar()->actions();
    ASSERT_GE(bar.size(), 3);
    EXPECT_EQ(bar.at(0)->text(), QStringLiteral("&File"));
    EXPECT_EQ(bar.at(1)->text(), QStringLiteral("Spectra"));
    EXPECT_EQ(bar.at(2)->text(), QStringLiteral("&Timeseries"));
    QStringList file;
    for (QAction *a : bar.at(0)->menu()->actions()) {
        file.append(a->isSeparator() ? QStringLiteral("-") : a->text());
    }
    EXPECT_EQ(file, QStringList({"Open data folder...", "Manually select data files...", "-",
                                 "Export data...", "Save data...", "-", "&Quit"}));
    EXPECT_FALSE(window->action(QStringLiteral("Select latest record"))->isVisible());
    for (const char *text :
         {"Reinvert...", "Cancel reinversion", "Save data...", "Export data..."}) {
        EXPECT_FALSE(window->action(QString::fromLatin1(text))->isEnabled()) << text;
    }
    EXPECT_TRUE(window->action(QStringLiteral("Open data folder..."))->isEnabled());

    // Closing without data changes nothing.
    window->setWindowTitle(QStringLiteral("kept"));
    window->closeData();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("kept"));
}

TEST_F(ViewerTest, ArgumentsOpenTheChooserPrefilledOnceTheLoopRuns)
{
    window->acceptChooser = false;
    window->handleArguments({});
    window->handleArguments({QStringLiteral("some/rel"), QStringLiteral("a+b")});
    EXPECT_TRUE(window->chooserShown.isEmpty());
    QCoreApplication::processEvents();
    EXPECT_EQ(window->chooserShown.value("folderName").toString(),
              QDir(QStringLiteral("some/rel")).absolutePath());
    EXPECT_EQ(window->chooserShown.value("variant").toString(), QStringLiteral("a+b"));
}

TEST_F(ViewerTest, HistoryHoldsEachFolderOnceNewestFirstAtMostTwenty)
{
    window->acceptChooser = true;
    for (int i = 0; i < 21; ++i) {
        open(dir.filePath(QStringLiteral("none%1").arg(i)));
    }
    QStringList history = window->settings()->value("datachooserOldPaths").toStringList();
    ASSERT_EQ(history.size(), 20);
    EXPECT_EQ(history.front(), dir.filePath(QStringLiteral("none20")));
    EXPECT_EQ(history.back(), dir.filePath(QStringLiteral("none1")));
    open(dir.filePath(QStringLiteral("none5")));
    history = window->settings()->value("datachooserOldPaths").toStringList();
    EXPECT_EQ(history.size(), 20);
    EXPECT_EQ(history.front(), dir.filePath(QStringLiteral("none5")));
    EXPECT_EQ(history.count(dir.filePath(QStringLiteral("none5"))), 1);
    // The last choice comes back when the chooser opens without one.
    window->acceptChooser = false;
    window->showDataDirChoice();
    EXPECT_EQ(window->chooserShown.value("folderName").toString(),
              dir.filePath(QStringLiteral("none5")));
}

TEST_F(ViewerTest, ReadsGeneratedDaysAndInstallsThem)
{
    const QString folder = writeDays(2);
    open(folder);
    ASSERT_TRUE(window->isDataLoaded());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("data - Lumivue"));
    EXPECT_EQ(static_cast<std::int64_t>(window->currentDatastore()->records.size()),
              written.records);
    EXPECT_EQ(window->datastore(0), window->currentDatastore());
    EXPECT_EQ(window->datastore(1), nullptr);
    EXPECT_EQ(window->variantText(), QStringLiteral("10s"));
    EXPECT_EQ(window->uiInfo()->description.spectra.size(), 4);
    EXPECT_EQ(window->spectrumKinds().count(QStringLiteral("ions")), 2);
    const auto &variants = window->uiInfo()->description.metadata->variants;
    ASSERT_EQ(variants.size(), 1);
    EXPECT_EQ(variants.front().name, QStringLiteral("10s"));
    ASSERT_NE(window->commentMap(), nullptr);
    EXPECT_EQ(window->windowSetupPath(), QDir(folder).filePath("default.windowsetup"));
    for (const char *text : {"Reinvert...", "Save data...", "Export data...", "Spectra info"}) {
        EXPECT_TRUE(window->action(QString::fromLatin1(text))->isEnabled()) << text;
    }
    EXPECT_FALSE(window->action(QStringLiteral("Cancel reinversion"))->isEnabled());
    // The first file shows no speed; later ones the speed of all rows so far.
    ASSERT_FALSE(window->progressLabels.isEmpty());
    EXPECT_EQ(window->progressLabels.front(),
              QStringLiteral("Reading %1").arg(QFileInfo(written.files.front()).fileName()));
    EXPECT_TRUE(window->progressLabels.last().contains(QStringLiteral("rows/s")));
    EXPECT_EQ(window->messages(6).last(), window->messages(6).filter("Finished reading").last());

    window->closeData();
    EXPECT_FALSE(window->isDataLoaded());
    EXPECT_EQ(window->currentDatastore(), nullptr);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Lumivue"));
    EXPECT_FALSE(window->action(QStringLiteral("Reinvert..."))->isEnabled());
    EXPECT_EQ(window->variantText(), QStringLiteral("10s"));
}

TEST_F(ViewerTest, SaveAndExportDialogsKeepTheirSettings)
{
    const QString folder = writeDays(1);
    open(folder);
    ASSERT_TRUE(window->isDataLoaded());
    const QString out = dir.filePath(QStringLiteral("out"));
    window->settings()->setValue(QStringLiteral("datasaver/folder"), folder);
    window->settings()->setValue(QStringLiteral("export_setup_path"), dir.path());

    // Saving into the loaded folder asks first; a "no" writes nothing.
    QStringList questions;
    window->saveDialogRun = [&](DataSaverDialog &dialog) {
        EXPECT_EQ(dialog.folderEdit()->text(), folder);
        dialog.setConfirmation([&](const QString &question) {
            questions.append(question);
            return false;
        });
        dialog.saveData();
        dialog.folderEdit()->setText(out);
        dialog.variantLineEdit()->setText(QStringLiteral("1min"));
    };
    window->saveData();
    EXPECT_EQ(questions.size(), 1);
    EXPECT_FALSE(QDir(out).exists());
    // Closed without saving, the typed variant and folder are kept all the same.
    EXPECT_EQ(window->variantText(), QStringLiteral("1min"));
    EXPECT_EQ(window->settings()->value(QStringLiteral("datasaver/folder")), out);

    window->showExportData();
    QPointer<DataExportDialog> dialog = window->exportDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->setupFolder, dir.path());
    dialog->addConcentrationsFields();
    window->showExportData();
    EXPECT_EQ(window->exportDialog(), dialog.data());
    dialog->setupFolder = QStringLiteral("/setups");
    window->closeData();
    EXPECT_TRUE(dialog.isNull());
    EXPECT_EQ(window->settings()->value(QStringLiteral("export_setup_path")),
              QStringLiteral("/setups"));
    window->requestExport(QVariant());
    EXPECT_EQ(window->messages(4).last(), QStringLiteral("Export: no data available!"));
}

TEST_F(ViewerTest, CancelHalfWayInstallsWhatWasRead)
{
    const QString folder = writeDays(4);
    window->cancelAfterFile = 3;
    open(folder);
    ASSERT_TRUE(window->isDataLoaded());
    EXPECT_TRUE(
        window->messages(6).contains(QStringLiteral("Data reading was cancelled by user.")));
    const auto &records = window->currentDatastore()->records;
    ASSERT_FALSE(records.empty());
    EXPECT_LT(static_cast<std::int64_t>(records.size()), written.records);
    EXPECT_GT(static_cast<std::int64_t>(records.size()), 0);
}

TEST_F(ViewerTest, NothingFoundLeavesNoDataAndStoresNoLayout)
{
    const QString folder = writeDays(1);
    open(folder);
    ASSERT_TRUE(window->isDataLoaded());
    const QString setupPath = window->windowSetupPath();
    // The first entry opens the spectrogram menu; the second adds a fraction plot.
    window->browser()->addPlotActions().at(1)->trigger();
    ASSERT_EQ(window->browser()->saveViews().toList().size(), 1);
    window->closeData();
    ASSERT_TRUE(QFile::exists(setupPath));
    const QByteArray stored = [&] {
        QFile f(setupPath);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();

    open(folder, QStringLiteral("block"));
    EXPECT_FALSE(window->isDataLoaded());
    EXPECT_TRUE(window->messages(3).contains(QStringLiteral("Nothing found")));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Lumivue"));
    window->closeData();
    QFile f(setupPath);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), stored);

    // The stored layout comes back with the data.
    open(folder);
    EXPECT_EQ(window->browser()->saveViews().toList().size(), 1);
}

TEST_F(ViewerTest, ReinversionBookkeeping)
{
    const QString folder = writeDays(1);
    open(folder);
    ASSERT_TRUE(window->isDataLoaded());
    const QString ions =
        writeInverter(QStringLiteral("ions.inverter"), QStringLiteral("name: ions"));
    const QString other =
        writeInverter(QStringLiteral("zzz.inverter"), QStringLiteral("name: zzz"));
    const QString lacking =
        writeInverter(QStringLiteral("total.inverter"),
                      QStringLiteral("name: ions total\nopmode: ions\nelectrometer_group: total"));

    window->inverterFiles = QStringList{ions, other, lacking};
    window->reinvert();
    ASSERT_NE(window->inversionQueue(), nullptr);
    EXPECT_TRUE(window->action(QStringLiteral("Cancel reinversion"))->isEnabled());
    EXPECT_FALSE(window->action(QStringLiteral("Save data..."))->isEnabled());
    waitForReinversion();
    EXPECT_EQ(window->inversionQueue(), nullptr);
    EXPECT_TRUE(window->action(QStringLiteral("Save data..."))->isEnabled());
    EXPECT_EQ(window->rateLabel()->text(), QString());

    const auto first = kindNamed(QStringLiteral("ions"));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(window->uiInfo()->spectrumComments.value(first), QStringLiteral("reinv-1"));
    // A day is handed to the queue in several shares; every record of the opmode is inverted.
    const auto &metadata = *window->uiInfo()->description.metadata;
    int ionRecords = 0;
    for (const RecordPointer &r : window->currentDatastore()->records) {
        ionRecords += !r->head->perSample &&
                      metadata.opmode(r->head->opmode).name == QStringLiteral("ions");
    }
    EXPECT_GT(window->currentDatastore()->records.size(), 2u * 4096u);
    EXPECT_GT(ionRecords, 0);
    EXPECT_EQ(recordsWithSpectrum(first), ionRecords);
    // Kinds nobody can get are commented and listed, but not described or inverted.
    EXPECT_EQ(kindNamed(QStringLiteral("zzz")), nullptr);
    EXPECT_EQ(kindNamed(QStringLiteral("ions total")), nullptr);
    EXPECT_EQ(window->spectrumKinds().count(QStringLiteral("zzz")), 1);
    EXPECT_EQ(window->reinversionInverters().size(), 1);
    EXPECT_EQ(window->messages(4).filter(QStringLiteral("no electrometer group")).size(), 1);

    // The same file again replaces the kind of the same hash.
    window->inverterFiles = QStringList{ions};
    window->reinvert();
    waitForReinversion();
    EXPECT_TRUE(window->messages(4).contains(
        QStringLiteral("Removing existing spectrum '%1' with same hash as '%1'")
            .arg(first->label())));
    const auto second = kindNamed(QStringLiteral("ions"));
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(window->uiInfo()->spectrumComments.value(second), QStringLiteral("reinv-2"));
    EXPECT_EQ(window->uiInfo()->description.spectra.count(second), 1);

    // A new load counts from 1 again.
    open(folder);
    window->reinvert();
    waitForReinversion();
    EXPECT_EQ(window->uiInfo()->spectrumComments.value(kindNamed(QStringLiteral("ions"))),
              QStringLiteral("reinv-1"));
}

TEST_F(ViewerTest, ReinversionStopsForAbortCloseAndRemoval)
{
    const QString folder = writeDays(1);
    open(folder);
    window->inverterFiles =
        QStringList{writeInverter(QStringLiteral("ions.inverter"), QStringLiteral("name: ions"))};

    window->reinvert();
    ASSERT_NE(window->inversionQueue(), nullptr);
    // Cancel at the question keeps the run; Abort ends it without a new one.
    window->abortAnswer = false;
    window->reinvert();
    EXPECT_NE(window->inversionQueue(), nullptr);
    window->abortAnswer = true;
    window->reinvert();
    EXPECT_EQ(window->inversionQueue(), nullptr);
    EXPECT_FALSE(window->action(QStringLiteral("Cancel reinversion"))->isEnabled());

    // Removing a kind while running cancels the run and keeps the kind.
    window->reinvert();
    ASSERT_NE(window->inversionQueue(), nullptr);
    const auto kind = kindNamed(QStringLiteral("ions"));
    window->removeSpectrum(kind.get());
    EXPECT_EQ(window->inversionQueue(), nullptr);
    EXPECT_TRUE(window->messages(3).contains(
        QStringLiteral("Can't remove spectrum while reinversion in progress!")));
    EXPECT_NE(kindNamed(QStringLiteral("ions")), nullptr);
    // Once stopped it goes.
    window->removeSpectrum(kind.get());
    EXPECT_EQ(kindNamed(QStringLiteral("ions")), nullptr);
    EXPECT_EQ(recordsWithSpectrum(kind), 0);
    EXPECT_EQ(window->spectrumKinds().count(QStringLiteral("ions")), 2);

    // Closing data cancels a running reinversion.
    window->reinvert();
    QPointer<SpectMath::InversionQueue> queue = window->inversionQueue();
    ASSERT_NE(queue, nullptr);
    window->closeData();
    EXPECT_EQ(window->inversionQueue(), nullptr);
    waitUntilGone(queue);
}

TEST_F(ViewerTest, RateLabelAndInfoWindow)
{
    window->inversionQueueStatus(0, 0);
    EXPECT_EQ(window->rateLabel()->text(), QStringLiteral("0 records/s"));
    window->inversionQueueStatus(12, 250);
    EXPECT_EQ(window->rateLabel()->text(), QStringLiteral("250 records/s (12 in queue)"));

    window->showInfoWindow();
    QPointer<LumivueInfoWindow> first = window->infoWindow();
    window->showInfoWindow();
    EXPECT_NE(window->infoWindow(), first);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(window->findChildren<LumivueInfoWindow *>().size(), 1);
}

TEST_F(ViewerTest, PicturesOfGeneratedDataAsSpectrogramAndScatterPlots)
{
    const QString folder = writeDays(7);
    open(folder);
    ASSERT_TRUE(window->isDataLoaded());
    const QList<QAction *> add = window->browser()->addPlotActions();
    ASSERT_NE(add.front()->menu(), nullptr);
    for (QAction *kind : add.front()->menu()->actions().mid(0, 2)) {
        kind->trigger();
    }
    add.at(1)->trigger();
    add.at(2)->trigger();
    window->resize(1400, 900);
    window->show();
    window->fitTimescale();
    QCoreApplication::processEvents();
    EXPECT_TRUE(QTest::qWaitFor([&] { return TsbTest::cutScaleLabels(*window).isEmpty(); }))
        << "cut view names: "
        << TsbTest::cutScaleLabels(*window).join(QStringLiteral(" | ")).toStdString();
    TestSupport::savePicture(*window, QStringLiteral("lumivue_main_window_week"));
}

} // namespace
