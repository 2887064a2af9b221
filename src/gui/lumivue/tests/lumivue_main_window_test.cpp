#include "gui/lumivue/lumivue_main_window.h"

#include "gui/lumivue/data_chooser_dialog.h"
#include "gui/lumivue/core/data_files.h"
#include "gui/lumivue/inverter_file_dialog.h"
#include "gui/lumivue/lumivue_info_window.h"
#include "gui/lumivue/saveexport/data_export_dialog.h"
#include "gui/lumivue/saveexport/data_saver_dialog.h"

#include "data/reader/data_reading.h"
#include "data/store/comment_map.h"
#include "data/store/datastore.h"
#include "data/store/ui_info.h"
#include "gui/common/record_form.h"
#include "gui/recordviews/record_view.h"
#include "gui/tsb/spectrogram/spectrogram_view.h"
#include "gui/tsb/tests/scale_labels.h"
#include "gui/tsb/time_series_browser.h"
#include "gui/tsb/core/time_axis.h"
#include "gui/tsb/time_view.h"
#include "gui/tsb/view.h"

#include "spectra/inversion_queue.h"
#include "spectra/inverter_loader.h"
#include "toval/logger.h"
#include "toval/yaml.h"

#include "day_files/day_file_generator.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QAction>
#include <QApplication>
#include <QDockWidget>
#include <QFile>
#include <QFileDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressDialog>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QTimer>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <vector>

#include "support/fault_disk.h"
#include "support/file_size_limit.h"
#include "support/hang_guard.h"
#include "support/picture.h"
#include "support/qt_print.h"
#include "support/sanitized_build.h"
#include "support/settle_file_jobs.h"

namespace {

// Saves and waits until the save has ended (at once when it did not start).
void saveAndWait(DataSaverDialog &dialog)
{
    dialog.saveData();
    while (dialog.isSaving()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

// Answers the program's dialogs as a user would, once each is shown: inside the event loop of
// its exec, `answer` gets every dialog shown while this lives.
class DialogAnswers final : public QObject
{
public:
    explicit DialogAnswers(std::function<void(QDialog &)> answer) : m_answer(std::move(answer))
    {
        QCoreApplication::instance()->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *dialog = qobject_cast<QDialog *>(watched);
        if (event->type() == QEvent::Show && dialog && dialog->isWindow()) {
            QMetaObject::invokeMethod(
                this,
                [this, shown = QPointer<QDialog>(dialog)] {
                    if (shown && shown->isVisible()) {
                        m_answer(*shown);
                    }
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    std::function<void(QDialog &)> m_answer;
};

// The window with its log collected.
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

    // Every place that shows the selected record: the form, then the record views.
    QList<std::shared_ptr<Record>> recordsOnShow() const
    {
        QList<std::shared_ptr<Record>> shown{m_recordForm->shownRecord()};
        for (const RecordViews::RecordView *view : m_recordViews) {
            shown.append(view->record());
        }
        return shown;
    }
    qint64 axisTimeOffset() const { return browser()->timeView()->timeOffset(); }

    QList<Log::Entry> log;
    // What the layout file dialogs answer.
    QString fileAnswer;

protected:
    QString askSaveFileName(const QString &, const QString &, const QString &) override
    {
        return fileAnswer;
    }
    QString askOpenFileName(const QString &, const QString &, const QString &) override
    {
        return fileAnswer;
    }

private:
    std::unique_ptr<QSettings> m_testSettings;
};

// The reading's progress dialog, while one is shown.
QProgressDialog *readingProgress()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *progress = qobject_cast<QProgressDialog *>(widget);
        if (progress && progress->isVisible() &&
            progress->windowTitle() == QStringLiteral("Reading data files")) {
            return progress;
        }
    }
    return nullptr;
}

// What the reading's progress dialog showed: its label as the reading started and after each
// file, how often it was on screen then, and the labels it was too narrow for.
struct ProgressSeen
{
    QStringList labels;
    QStringList labelsCut;
    int shown = 0;
};

class ViewerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        window = std::make_unique<TestViewer>(dir.filePath(QStringLiteral("lumivue.conf")));
    }

    // The standing answers to the window's questions.
    void answer(QDialog &dialog)
    {
        if (auto *chooser = qobject_cast<DataChooserDialog *>(&dialog)) {
            chooserShown = chooser->choice();
            if (signalInChooser != 0) {
                // Left open: the signal is to close it.
                ::raise(signalInChooser);
                return;
            }
            if (!acceptChooser) {
                chooser->reject();
                return;
            }
            QVariantMap c = chooser->choice();
            for (auto it = chooserAnswer.cbegin(); it != chooserAnswer.cend(); ++it) {
                c.insert(it.key(), it.value());
            }
            chooser->setChoice(c);
            chooser->accept();
        } else if (auto *inverters = qobject_cast<InverterFileDialog *>(&dialog)) {
            inverterStart = inverters->directory().absolutePath();
            const auto *fileName =
                inverters->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
            inverterOffered = fileName ? fileName->text() : QString();
            choose(*inverters, inverterFiles);
        } else if (auto *files = qobject_cast<QFileDialog *>(&dialog);
                   files && files->windowTitle() == QStringLiteral("Select files")) {
            choose(*files, pickedFiles);
        } else if (auto *saver = qobject_cast<DataSaverDialog *>(&dialog)) {
            if (saveDialogRun) {
                saveDialogRun(*saver);
            }
            saver->reject();
        } else if (auto *box = qobject_cast<QMessageBox *>(&dialog);
                   box && box->text() == QStringLiteral("An inversion already in progress.")) {
            box->button(abortAnswer ? QMessageBox::Abort : QMessageBox::Cancel)->click();
        }
    }
    // Chooses the files as typed into the file-name box, with their folders where they are in
    // several, or cancels when there are none.
    static void choose(QFileDialog &dialog, const QStringList &files)
    {
        if (files.isEmpty()) {
            dialog.reject();
            return;
        }
        const bool oneFolder = foldersOf(files).size() == 1;
        QStringList quoted;
        for (const QString &path : files) {
            quoted.append(QStringLiteral("\"%1\"").arg(
                oneFolder ? QFileInfo(path).fileName() : QFileInfo(path).absoluteFilePath()));
        }
        dialog.setDirectory(QFileInfo(files.front()).absolutePath());
        dialog.selectFile(quoted.join(QLatin1Char(' ')));
        QDialog &asDialog = dialog;
        asDialog.accept();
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
        startOpening(folder, variant);
        waitForReading();
    }
    // Returns as the reading starts, once the folder has said what to read.
    void startOpening(const QString &folder, const QString &variant = QStringLiteral("10s"))
    {
        chooserAnswer = {{"folderName", folder}, {"variant", variant}};
        window->showDataDirChoice();
        waitForLookup();
    }
    // Closing stores the layout off the window's thread: written once this returns.
    void closeData()
    {
        window->closeData();
        TestSupport::waitForFileJobs();
    }
    // The disk is asked off the window's thread what to read before the files are read.
    void waitForLookup()
    {
        while (window->isReading() && window->reading() == nullptr) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
    }
    // The user cancels the reading that has just started: it stops after its first file.
    void openCancelled(const QString &folder)
    {
        startOpening(folder);
        ASSERT_TRUE(window->isReading());
        QProgressDialog *progress = readingProgress();
        ASSERT_NE(progress, nullptr);
        progress->cancel();
        waitForReading();
    }
    // Notes what the progress dialog shows now and after each file the window has answered
    // (its label then names the next file).
    void watchProgress(ProgressSeen &seen)
    {
        QProgressDialog *progress = readingProgress();
        ASSERT_NE(progress, nullptr);
        ASSERT_NE(window->reading(), nullptr);
        const auto note = [&seen, progress] {
            seen.labels.append(progress->labelText());
            // The dialog lays its label over its whole width: as wide as its hint, no text is
            // cut.
            seen.shown += progress->isVisible() ? 1 : 0;
            if (progress->isVisible() && progress->width() < progress->sizeHint().width()) {
                seen.labelsCut.append(progress->labelText());
            }
        };
        note();
        QObject::connect(window->reading(), &DataReading::fileRead, progress, note);
    }
    void waitForReading()
    {
        while (window->isReading()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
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
    // Asks for a reinversion and answers its questions: the disk is asked off the window's
    // thread, so the dialog and the run come once its answers have. Returns as the run begins,
    // before it can have ended.
    void reinvert()
    {
        window->reinvert();
        while (window->isLookingForInverters()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
    }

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

    bool acceptChooser = true;
    QVariantMap chooserShown;
    QVariantMap chooserAnswer; // merged over what the dialog shows
    QStringList inverterFiles;
    QString inverterStart;
    QString inverterOffered;
    QStringList pickedFiles;
    bool abortAnswer = false;
    // Raised while the data chooser is open, in place of an answer (0: none).
    int signalInChooser = 0;
    std::function<void(DataSaverDialog &)> saveDialogRun;
    DialogAnswers answers{[this](QDialog &dialog) { answer(dialog); }};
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
    closeData();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("kept"));
}

TEST_F(ViewerTest, ArgumentsOpenTheChooserPrefilledOnceTheLoopRuns)
{
    acceptChooser = false;
    window->handleArguments({});
    window->handleArguments({QStringLiteral("some/rel"), QStringLiteral("a+b")});
    EXPECT_TRUE(chooserShown.isEmpty());
    QCoreApplication::processEvents();
    EXPECT_EQ(chooserShown.value("folderName").toString(),
              QDir(QStringLiteral("some/rel")).absolutePath());
    EXPECT_EQ(chooserShown.value("variant").toString(), QStringLiteral("a+b"));
}

TEST_F(ViewerTest, HistoryHoldsEachFolderOnceNewestFirstAtMostTwenty)
{
    acceptChooser = true;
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
    acceptChooser = false;
    window->showDataDirChoice();
    EXPECT_EQ(chooserShown.value("folderName").toString(), dir.filePath(QStringLiteral("none5")));
}

TEST_F(ViewerTest, ReadsGeneratedDaysAndInstallsThem)
{
    const QString folder = writeDays(2);
    startOpening(folder);
    ProgressSeen progress;
    watchProgress(progress);
    const int files = window->reading()->files().size();
    waitForReading();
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
    ASSERT_EQ(progress.labels.size(), files + 1);
    EXPECT_EQ(progress.labels.front(),
              QStringLiteral("Reading %1").arg(QFileInfo(written.files.front()).fileName()));
    EXPECT_TRUE(progress.labels.last().contains(QStringLiteral("rows/s")));
    EXPECT_EQ(progress.shown, files + 1);
    EXPECT_EQ(progress.labelsCut, QStringList());
    EXPECT_EQ(window->messages(6).last(), window->messages(6).filter("Finished reading").last());

    closeData();
    EXPECT_FALSE(window->isDataLoaded());
    EXPECT_EQ(window->currentDatastore(), nullptr);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Lumivue"));
    EXPECT_FALSE(window->action(QStringLiteral("Reinvert..."))->isEnabled());
    EXPECT_EQ(window->variantText(), QStringLiteral("10s"));
}

// Closing, another load and a cancelled load each leave no view on a record of the data that
// went, and the axis writes times in the local time of what is loaded.
TEST_F(ViewerTest, NoViewKeepsARecordOfDataThatWent)
{
    const QString folder = writeDays(2);
    const qint64 dataOffset = 2LL * 3600 * 1000000; // the generated files are in UTC+02:00
    const QList<std::shared_ptr<Record>> nothingShown =
        QVector<std::shared_ptr<Record>>(window->recordsOnShow().size()).toList();
    struct Path
    {
        const char *name;
        std::function<void()> run;
        bool loaded;
    };
    const QList<Path> paths{
        {"close", [&] { closeData(); }, false},
        {"other data", [&] { open(folder); }, true},
        {"cancelled load", [&] { openCancelled(folder); }, true},
    };
    for (const Path &path : paths) {
        SCOPED_TRACE(path.name);
        open(folder);
        ASSERT_TRUE(window->isDataLoaded());
        EXPECT_EQ(window->axisTimeOffset(), dataOffset) << "before any record is picked";
        RecordPointer old = window->currentDatastore()->records.at(30);
        const std::weak_ptr<Record> oldRecord = old;
        const std::weak_ptr<Record> oldLast = window->currentDatastore()->records.back();
        const std::weak_ptr<Datastore> oldStore = window->currentDatastore();
        window->showRecord(old);
        // Stands for older data written in another zone.
        window->browser()->timeView()->setTimeOffset(-5 * 3600 * 1000000LL);
        QCoreApplication::processEvents();
        ASSERT_EQ(window->recordsOnShow().count(old), window->recordsOnShow().size());

        path.run();
        EXPECT_EQ(window->isDataLoaded(), path.loaded);
        EXPECT_EQ(window->shownRecord(), nullptr);
        EXPECT_EQ(window->recordsOnShow(), nothingShown);
        // A queued refresh of before brings nothing back.
        QCoreApplication::processEvents();
        EXPECT_EQ(window->recordsOnShow(), nothingShown);
        EXPECT_EQ(window->axisTimeOffset(), path.loaded ? dataOffset : 0);
        EXPECT_EQ(window->uiInfo()->description.metadata != nullptr, path.loaded);
        if (path.loaded) {
            EXPECT_NE(window->currentDatastore(), oldStore.lock());
        }
        if (std::string(path.name) == "other data") {
            EXPECT_EQ(static_cast<std::int64_t>(window->currentDatastore()->records.size()),
                      written.records);
        }
        // The old records are freed by a worker of their own; once it is done, none is left.
        old.reset();
        window->waitForReleasedData();
        EXPECT_TRUE(oldStore.expired());
        EXPECT_TRUE(oldRecord.expired());
        EXPECT_TRUE(oldLast.expired());
    }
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
    saveDialogRun = [&](DataSaverDialog &dialog) {
        EXPECT_EQ(dialog.folderEdit()->text(), folder);
        dialog.setConfirmation([&](const QString &question) {
            questions.append(question);
            return false;
        });
        saveAndWait(dialog);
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
    closeData();
    EXPECT_TRUE(dialog.isNull());
    EXPECT_EQ(window->settings()->value(QStringLiteral("export_setup_path")),
              QStringLiteral("/setups"));
    window->requestExport(QVariant());
    EXPECT_EQ(window->messages(4).last(), QStringLiteral("Export: no data available!"));
}

// A comment made in the viewer goes with the record it is on when that record is saved.
TEST_F(ViewerTest, SavedDataTakeTheirCommentsAlong)
{
    const QString folder = writeDays(1, QStringLiteral("block"));
    open(folder, QStringLiteral("block"));
    ASSERT_TRUE(window->isDataLoaded());
    ASSERT_TRUE(window->commentMap());
    const Spectrometer::RecordHeadPointer head = window->currentDatastore()->records.at(2)->head;
    window->commentMap()->setComment(head, QStringLiteral("inlet cleaned"));
    const QString out = dir.filePath(QStringLiteral("selection"));
    saveDialogRun = [&](DataSaverDialog &dialog) {
        dialog.folderEdit()->setText(out);
        saveAndWait(dialog);
    };
    window->saveData();

    CommentMap saved;
    saved.setFolder(out);
    saved.setVariants(window->uiInfo()->description.metadata->variants);
    saved.load();
    EXPECT_EQ(saved.comment(head), QStringLiteral("inlet cleaned"));

    // Opened again, the data bring the comment along from their folder.
    TestSupport::settleFileJobs();
    open(folder, QStringLiteral("block"));
    ASSERT_NE(window->commentMap(), nullptr);
    EXPECT_EQ(window->commentMap()->comment(head), QStringLiteral("inlet cleaned"));
}

// The window's log and status bar tell what a save wrote, and that one failed.
TEST_F(ViewerTest, SavingIsToldInTheLogAndTheStatusBar)
{
    const QString folder = writeDays(1, QStringLiteral("block"));
    open(folder, QStringLiteral("block"));
    ASSERT_TRUE(window->isDataLoaded());
    const QString out = dir.filePath(QStringLiteral("saved"));
    QFile blocker(dir.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    saveDialogRun = [&](DataSaverDialog &dialog) {
        dialog.folderEdit()->setText(out);
        saveAndWait(dialog);
        dialog.folderEdit()->setText(dir.filePath(QStringLiteral("blocker/sub")));
        saveAndWait(dialog);
    };
    window->saveData();
    const QStringList saved = window->messages(6).filter(QStringLiteral("Saved "));
    ASSERT_EQ(saved.size(), 1);
    // Full records start unchecked: the text says that only spectra went out.
    EXPECT_TRUE(saved.front().startsWith(QStringLiteral("Saved the spectra of %1 records (\"")
                                             .arg(window->currentDatastore()->records.size())))
        << saved.front().toStdString();
    EXPECT_TRUE(saved.front().contains(
        QStringLiteral("; no full records) into %1: 2 files (").arg(QDir::toNativeSeparators(out))))
        << saved.front().toStdString();
    EXPECT_TRUE(saved.front().contains(QStringLiteral("20240301-block-ions.spectra")));
    const QStringList failed = window->messages(3).filter(QStringLiteral("Saving into"));
    ASSERT_EQ(failed.size(), 1);
    EXPECT_TRUE(failed.front().contains(QStringLiteral("failed")));
    // Said once, by the save: a copy's failure loses no data, and the writer says nothing.
    EXPECT_EQ(window->messages(3), failed);
    EXPECT_EQ(window->statusBar()->currentMessage(), failed.front());

    // On a 1024 px screen the summary is cut with "…" where the status bar ends; its whole
    // text is the tool tip.
    window->resize(1024, 560);
    window->show();
    QCoreApplication::processEvents();
    saveDialogRun = [&](DataSaverDialog &dialog) {
        dialog.folderEdit()->setText(dir.filePath(QStringLiteral("saved with a long folder name")));
        saveAndWait(dialog);
    };
    window->saveData();
    const QString summary = window->messages(6).filter(QStringLiteral("Saved ")).last();
    QStatusBar *bar = window->statusBar();
    const QString shown = bar->currentMessage();
    EXPECT_NE(shown, summary);
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_LE(bar->fontMetrics().horizontalAdvance(shown), bar->width() - 18);
    EXPECT_EQ(bar->toolTip(), summary);
    window->hide();

    // The message belongs to the data it was about: other data replace it.
    open(folder, QStringLiteral("block"));
    ASSERT_TRUE(window->isDataLoaded());
    EXPECT_EQ(window->statusBar()->currentMessage(), QString());
    window->statusBar()->showMessage(QStringLiteral("about the old data"));
    closeData();
    EXPECT_EQ(window->statusBar()->currentMessage(), QString());
}

// A save that fails on a full disk, then one into a good folder, in the same dialog and in a new
// one: the status bar says the last save, cut or not, and its tool tip no earlier failure.
TEST_F(ViewerTest, ALaterSaveReplacesAFailedOneInTheStatusBar)
{
    const QString folder = writeDays(1, QStringLiteral("block"));
    open(folder, QStringLiteral("block"));
    ASSERT_TRUE(window->isDataLoaded());
    window->resize(1024, 560);
    window->show();
    QCoreApplication::processEvents();
    int run = 0;
    const auto saveFullThenGood = [&](DataSaverDialog &dialog) {
        ++run;
        dialog.folderEdit()->setText(dir.filePath(QStringLiteral("full%1").arg(run)));
        {
            const TestSupport::FileSizeLimit full(3000);
            ASSERT_TRUE(full.isActive());
            saveAndWait(dialog);
        }
        ASSERT_FALSE(dialog.lastSave().ok());
        dialog.folderEdit()->setText(dir.filePath(QStringLiteral("good%1").arg(run)));
        saveAndWait(dialog);
        ASSERT_TRUE(dialog.lastSave().ok());
    };
    const auto failOnly = [&](DataSaverDialog &dialog) {
        dialog.folderEdit()->setText(dir.filePath(QStringLiteral("full")));
        const TestSupport::FileSizeLimit full(3000);
        ASSERT_TRUE(full.isActive());
        saveAndWait(dialog);
    };
    const auto goodOnly = [&](DataSaverDialog &dialog) {
        dialog.folderEdit()->setText(dir.filePath(QStringLiteral("good")));
        saveAndWait(dialog);
    };
    const struct
    {
        const char *name;
        std::vector<std::function<void(DataSaverDialog &)>> dialogs;
    } cases[] = {
        {"same_dialog", {saveFullThenGood}},
        {"new_dialog", {failOnly, goodOnly}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &runDialog : c.dialogs) {
            saveDialogRun = runDialog;
            window->saveData();
        }
        const QStringList saved = window->messages(6).filter(QStringLiteral("Saved "));
        ASSERT_FALSE(saved.isEmpty());
        QStatusBar *bar = window->statusBar();
        const QString shown = bar->currentMessage();
        EXPECT_TRUE(shown == saved.last() || bar->toolTip() == saved.last())
            << shown.toStdString() << " / " << bar->toolTip().toStdString();
        EXPECT_TRUE(shown.startsWith(QStringLiteral("Saved "))) << shown.toStdString();
        EXPECT_FALSE(bar->toolTip().contains(QStringLiteral("failed")))
            << bar->toolTip().toStdString();
    }
    window->hide();
}

// A choice that finds nothing, or files that hold no data, leave the data on screen as they were:
// the store, the record shown, the title and what saving would write.
TEST_F(ViewerTest, AFailedOpenKeepsTheDataOnScreen)
{
    const QString folder = writeDays(2);
    const QString notData = dir.filePath(QStringLiteral("notdata"));
    ASSERT_TRUE(QDir().mkpath(notData));
    QFile junk(QDir(notData).filePath(QStringLiteral("20240301-10s.records")));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not a data file\n");
    junk.close();
    open(folder);
    ASSERT_TRUE(window->isDataLoaded());
    const std::shared_ptr<Datastore> store = window->currentDatastore();
    const RecordPointer shown = store->records.at(30);
    window->showRecord(shown);
    QCoreApplication::processEvents();
    const QString title = window->windowTitle();
    const int views = window->browser()->views().size();

    const struct
    {
        const char *name;
        QString folder;
        QString variant;
    } failures[] = {
        {"variant_not_held", folder, QStringLiteral("block")},
        {"files_without_data", notData, QStringLiteral("10s")},
    };
    for (const auto &failure : failures) {
        SCOPED_TRACE(failure.name);
        open(failure.folder, failure.variant);
        ASSERT_NE(window->notice(), nullptr);
        window->notice()->close();
        QCoreApplication::processEvents();
        EXPECT_TRUE(window->isDataLoaded());
        EXPECT_EQ(window->currentDatastore(), store);
        EXPECT_EQ(window->shownRecord(), shown);
        EXPECT_EQ(window->dataFolder(), folder);
        EXPECT_EQ(window->variantText(), QStringLiteral("10s"));
        EXPECT_EQ(window->windowTitle(), title);
        EXPECT_EQ(window->browser()->views().size(), views);
        EXPECT_EQ(window->uiInfo()->description.metadata != nullptr, true);
    }
}

TEST_F(ViewerTest, CancelBeforeAnyRecordTellsNothingInTheWindow)
{
    const QString folder = writeDays(1);
    // A file of no records: cancelled on it, nothing has been read.
    QFile empty(QDir(folder).filePath(QStringLiteral("20240229-10s.records")));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    openCancelled(folder);
    EXPECT_FALSE(window->isDataLoaded());
    EXPECT_TRUE(window->messages(3).contains(QStringLiteral("Nothing found")));
    EXPECT_EQ(window->notice(), nullptr);
}

// The reading runs off the GUI thread: the choice returns at once, events (here a second
// choice) run meanwhile outside the reading, and the data appear once it has ended.
TEST_F(ViewerTest, ReadingRunsBesideTheEventLoopAndRefusesASecondChoice)
{
    const QString folder = writeDays(2);
    const QString other = dir.filePath(QStringLiteral("other"));
    ASSERT_TRUE(QDir().mkpath(other));
    startOpening(folder);
    ASSERT_TRUE(window->isReading());
    EXPECT_FALSE(window->isDataLoaded());
    bool secondRan = false;
    QTimer::singleShot(0, window.get(), [&] {
        secondRan = true;
        window->readDataFolder({{"folderName", other}, {"variant", "10s"}});
    });
    waitForReading();
    EXPECT_TRUE(secondRan);
    EXPECT_TRUE(window->messages(4).contains(
        QStringLiteral("Data files are being read; the new choice is not read.")));
    ASSERT_TRUE(window->isDataLoaded());
    EXPECT_EQ(window->dataFolder(), folder);
    EXPECT_EQ(static_cast<std::int64_t>(window->currentDatastore()->records.size()),
              written.records);
}

// A window closed while it reads stops the reading after its file and ends cleanly.
TEST_F(ViewerTest, ClosedWhileReadingStopsTheJob)
{
    const QString folder = writeDays(3);
    startOpening(folder);
    ASSERT_TRUE(window->isReading());
    // The first file's progress reaches the window before it goes.
    QSignalSpy asked(window->reading(), &DataReading::fileRead);
    ASSERT_TRUE(asked.wait(120000));
    window.reset();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// A read the disk never answers (a dead share): Cancel is said at once and frees the window, the
// next choice is read instead of refused, and the window closes without waiting for the disk.
// Only when the disk answers does the reading left behind end and go.
TEST_F(ViewerTest, AHungReadHoldsNeitherTheWindowNorItsClose)
{
    TestSupport::FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    DayFiles::Options options;
    options.folder = disk.backingPath() + QStringLiteral("/data");
    options.spectra = false;
    ASSERT_EQ(DayFiles::writeDayFiles(options).files.size(), 1);
    const int hang =
        disk.inject(TestSupport::FaultDisk::Call::Read, TestSupport::FaultDisk::Fault::Hang, 1);
    // Lets the disk go should the window wait for it after all: the test then fails, not hangs.
    TestSupport::HangGuard guard(disk);

    startOpening(disk.path() + QStringLiteral("/data"));
    ASSERT_TRUE(window->isReading());
    while (disk.seen(hang) < 1) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    QProgressDialog *progress = readingProgress();
    ASSERT_NE(progress, nullptr);
    auto *cancel = progress->findChild<QPushButton *>();
    ASSERT_NE(cancel, nullptr);
    cancel->click();
    EXPECT_TRUE(
        window->messages(6).contains(QStringLiteral("Data reading was cancelled by user.")));
    EXPECT_EQ(readingProgress(), nullptr);
    const QPointer<DataReading> hung = window->reading();
    ASSERT_FALSE(hung.isNull());

    const QString other = writeDays(1);
    open(other);
    EXPECT_FALSE(window->messages(4).contains(
        QStringLiteral("Data files are being read; the new choice is not read.")));
    ASSERT_TRUE(window->isDataLoaded());
    EXPECT_EQ(window->dataFolder(), other);
    EXPECT_FALSE(hung.isNull()) << "the hung reading went before its disk answered";

    window.reset();
    EXPECT_FALSE(guard.hadToRelease()) << "the window waited for the disk";
    disk.release();
    while (!hung.isNull()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

// A data folder whose listing the disk does not answer (a dead share): the progress says the
// folder is looked into, Cancel frees the window at once, the next choice is read, the late
// answer is dropped, and the window closes while the disk still holds a listing.
TEST_F(ViewerTest, AFolderThatIsNotListedHoldsNeitherTheWindowNorItsClose)
{
    TestSupport::FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    DayFiles::Options options;
    options.folder = disk.backingPath() + QStringLiteral("/data");
    options.spectra = false;
    ASSERT_EQ(DayFiles::writeDayFiles(options).files.size(), 1);
    const QString held = disk.path() + QStringLiteral("/data");
    // The chooser's look into the folder is held, and the viewer's listing behind it: the disk
    // answers one call at a time, as a dead share does.
    int hang = disk.injectFrom(TestSupport::FaultDisk::Call::Readdir,
                               TestSupport::FaultDisk::Fault::Hang, 1, QStringLiteral("/data"));
    TestSupport::HangGuard guard(disk);

    chooserAnswer = {{"folderName", held}, {"variant", "10s"}};
    window->showDataDirChoice();
    ASSERT_TRUE(window->isReading());
    EXPECT_EQ(window->reading(), nullptr);
    while (disk.seen(hang) < 1) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    QProgressDialog *progress = readingProgress();
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->labelText(), QStringLiteral("Looking into %1").arg(held));
    progress->findChild<QPushButton *>()->click();
    EXPECT_FALSE(window->isReading());
    EXPECT_EQ(readingProgress(), nullptr);
    EXPECT_TRUE(
        window->messages(6).contains(QStringLiteral("Data reading was cancelled by user.")));
    EXPECT_TRUE(window->messages(3).contains(QStringLiteral("Nothing found")));

    const QString other = writeDays(1);
    open(other);
    ASSERT_TRUE(window->isDataLoaded());
    EXPECT_EQ(window->dataFolder(), other);
    const std::shared_ptr<Datastore> shown = window->currentDatastore();
    // The held folder answers now: what it says is for a reading that went.
    disk.clearRules();
    TestSupport::settleFileJobs();
    EXPECT_EQ(window->dataFolder(), other);
    EXPECT_EQ(window->currentDatastore(), shown);
    EXPECT_FALSE(window->isReading());

    // Closed while the folder is looked into.
    hang = disk.injectFrom(TestSupport::FaultDisk::Call::Readdir,
                           TestSupport::FaultDisk::Fault::Hang, 1, QStringLiteral("/data"));
    window->readDataFolder({{"folderName", held}, {"variant", "10s"}});
    while (disk.seen(hang) < 1) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    window.reset();
    EXPECT_FALSE(guard.hadToRelease()) << "the window waited for the disk";
    disk.clearRules();
    TestSupport::waitForFileJobs();
}

// A reinversion of data on a share that does not answer: the window does not wait for the look
// into the data's folder, says so when asked again, and closes while the disk still holds it.
TEST_F(ViewerTest, AReinversionWhoseFolderIsNotListedHoldsNeitherTheWindowNorItsClose)
{
    TestSupport::FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    DayFiles::Options options;
    options.folder = disk.backingPath() + QStringLiteral("/data");
    ASSERT_EQ(DayFiles::writeDayFiles(options).files.size(), 3);
    const QString held = disk.path() + QStringLiteral("/data");
    open(held);
    ASSERT_TRUE(window->isDataLoaded());
    const int hang =
        disk.injectFrom(TestSupport::FaultDisk::Call::Readdir, TestSupport::FaultDisk::Fault::Hang,
                        1, QStringLiteral("/data"));
    TestSupport::HangGuard guard(disk);

    window->reinvert();
    while (disk.seen(hang) < 1) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_EQ(inverterStart, QString()) << "the inverter dialog came before the disk answered";
    window->reinvert();
    EXPECT_EQ(window->statusBar()->currentMessage(),
              QStringLiteral("Still looking for the inverters in %1").arg(held));
    EXPECT_EQ(window->inversionQueue(), nullptr);

    // The disk answers: the dialog comes, starting in the data's folder.
    disk.clearRules();
    TestSupport::settleFileJobs();
    EXPECT_EQ(inverterStart, held);
    EXPECT_EQ(window->statusBar()->currentMessage(), QString());

    // Closed while the look waits for the disk.
    inverterStart.clear();
    disk.injectFrom(TestSupport::FaultDisk::Call::Readdir, TestSupport::FaultDisk::Fault::Hang, 1,
                    QStringLiteral("/data"));
    window->reinvert();
    window.reset();
    EXPECT_FALSE(guard.hadToRelease()) << "the window waited for the disk";
    disk.clearRules();
    TestSupport::waitForFileJobs();
    EXPECT_EQ(inverterStart, QString());
}

// The layout of data on a share that does not answer is stored, saved and restored without the
// window waiting: each write and read of the file waits for the disk in the order the window
// asked for them, and the window closes while they still wait.
TEST_F(ViewerTest, ALayoutFileThatIsNotWrittenHoldsNeitherTheWindowNorItsClose)
{
    TestSupport::FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    DayFiles::Options options;
    options.folder = disk.backingPath() + QStringLiteral("/data");
    options.spectra = false;
    ASSERT_EQ(DayFiles::writeDayFiles(options).files.size(), 1);
    open(disk.path() + QStringLiteral("/data"));
    ASSERT_TRUE(window->isDataLoaded());
    const QString setupFile = window->windowSetupPath();
    ASSERT_EQ(setupFile, disk.path() + QStringLiteral("/data/default.windowsetup"));
    ASSERT_FALSE(window->browser()->views().isEmpty());
    const int hang =
        disk.injectFrom(TestSupport::FaultDisk::Call::Write, TestSupport::FaultDisk::Fault::Hang, 1,
                        QStringLiteral("/data/*windowsetup*"));
    TestSupport::HangGuard guard(disk);

    // Stored as the data close, with the starter plots; then "Save layout" with one plot.
    window->closeData();
    while (disk.seen(hang) < 1) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    ASSERT_TRUE(window->browser()->views().isEmpty());
    window->browser()->addOpmodePlot();
    window->action(QStringLiteral("Save layout"))->trigger();
    window->browser()->deleteAllViews();
    // "Restore layout..." of the file waits behind both writes.
    window->fileAnswer = setupFile;
    window->action(QStringLiteral("Restore layout..."))->trigger();
    QCoreApplication::processEvents();
    EXPECT_TRUE(window->browser()->views().isEmpty());
    EXPECT_FALSE(QFile::exists(disk.backingPath() + QStringLiteral("/data/default.windowsetup")));

    disk.clearRules();
    TestSupport::settleFileJobs();
    // The last write is the one on disk, and the restore read it after it.
    const QVariantMap stored = Toval::readYamlFile(setupFile).value(0).toMap();
    EXPECT_EQ(stored.value(QStringLiteral("timeseries")).toList().size(), 1);
    EXPECT_EQ(window->browser()->views().size(), 1);

    // Closed while its layout waits for the disk.
    open(disk.path() + QStringLiteral("/data"));
    ASSERT_TRUE(window->isDataLoaded());
    const int held =
        disk.injectFrom(TestSupport::FaultDisk::Call::Write, TestSupport::FaultDisk::Fault::Hang, 1,
                        QStringLiteral("/data/*windowsetup*"));
    window.reset();
    EXPECT_FALSE(guard.hadToRelease()) << "the window waited for the disk";
    while (disk.seen(held) < 1) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    disk.clearRules();
    TestSupport::waitForFileJobs();
}

// Where the reading stops is the reading's own (its tests); the window installs what was read.
TEST_F(ViewerTest, ACancelledReadingInstallsWhatWasRead)
{
    const QString folder = writeDays(4);
    openCancelled(folder);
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
    const int starters = window->browser()->views().size();
    window->browser()->addPlotActions().at(1)->trigger();
    ASSERT_EQ(window->browser()->saveViews().toList().size(), starters + 1);
    closeData();
    ASSERT_TRUE(QFile::exists(setupPath));
    const QByteArray stored = [&] {
        QFile f(setupPath);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();

    window->resize(1366, 768);
    window->show();
    open(folder, QStringLiteral("block"));
    EXPECT_FALSE(window->isDataLoaded());
    EXPECT_TRUE(window->messages(3).contains(QStringLiteral("Nothing found")));
    // Said in the window too, with what to choose instead.
    QPointer<QMessageBox> notice = window->notice();
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
    const QString told = QStringLiteral("Nothing found for variant \"block\".\nFolder: %1\nThe "
                                        "folder holds: \"10s\" (2024-03-01).")
                             .arg(folder);
    EXPECT_EQ(notice->text(), told);
    EXPECT_TRUE(window->messages(6).contains(told));
    QTest::qWait(50);
    TestSupport::savePicture(*notice, QStringLiteral("lumivue_nothing_found"));
    TestSupport::savePicture(*window, QStringLiteral("lumivue_nothing_found_window"));
    notice->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(notice.isNull());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Lumivue"));
    closeData();
    QFile f(setupPath);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), stored);

    // The stored layout comes back with the data, and no starter plots are added to it.
    open(folder);
    EXPECT_EQ(window->browser()->saveViews().toList().size(), starters + 1);
}

// Files named like day files whose text is no data: the window names them and does not offer
// their variant as what the folder holds.
TEST_F(ViewerTest, NothingFoundNamesTheFilesThatAreNotData)
{
    const QString folder = dir.filePath(QStringLiteral("data"));
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const char *name : {"20261214-block.records", "20261215-block.records"}) {
        QFile file(QDir(folder).filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not a data file\n");
    }
    window->resize(1024, 600);
    window->show();
    open(folder, QStringLiteral("block"));
    EXPECT_FALSE(window->isDataLoaded());
    QPointer<QMessageBox> notice = window->notice();
    ASSERT_NE(notice, nullptr);
    const QString told = QStringLiteral("Nothing found for variant \"block\".\nFolder: %1\nThese "
                                        "2 files could not be read as data:\n"
                                        "20261214-block.records\n20261215-block.records")
                             .arg(folder);
    EXPECT_EQ(notice->text(), told);
    EXPECT_TRUE(window->messages(4).contains(
        QStringLiteral("No data in 20261214-block.records, 20261215-block.records")));
    QTest::qWait(50);
    TestSupport::savePicture(*notice, QStringLiteral("lumivue_not_data_files"));
    notice->close();
}

// Hand-picked files: the day files among them are read without a variant (no comment store,
// "unknown" to save under), the others are named, and the next pick starts in their folder.
TEST_F(ViewerTest, HandPickedDayFilesAreReadAndOthersNamed)
{
    const QString folder = QFileInfo(writeDays(1)).absoluteFilePath();
    QFile picture(QDir(folder).filePath(QStringLiteral("plot.png")));
    ASSERT_TRUE(picture.open(QIODevice::WriteOnly));
    picture.write("not data");
    picture.close();
    pickedFiles = written.files;
    pickedFiles.append(picture.fileName());
    window->action(QStringLiteral("Manually select data files..."))->trigger();
    waitForReading();
    ASSERT_TRUE(window->isDataLoaded());
    EXPECT_EQ(static_cast<std::int64_t>(window->currentDatastore()->records.size()),
              written.records);
    EXPECT_EQ(window->uiInfo()->description.spectra.size(), 4);
    EXPECT_EQ(window->variantText(), QStringLiteral("unknown"));
    EXPECT_EQ(window->commentMap(), nullptr);
    EXPECT_EQ(window->settings()->value(QStringLiteral("lastpathpickfiles")).toString(), folder);
    ASSERT_NE(window->notice(), nullptr);
    EXPECT_EQ(window->notice()->text(),
              QStringLiteral("This file is not a data file and was not read:\nplot.png\nFolder: %1")
                  .arg(folder));
    window->notice()->close();

    // Nothing chosen reads nothing and keeps the data.
    const std::shared_ptr<Datastore> store = window->currentDatastore();
    pickedFiles.clear();
    window->showDataFileChoice();
    EXPECT_FALSE(window->isReading());
    EXPECT_EQ(window->currentDatastore(), store);
}

// Files picked from two folders: the notices and the title name both folders.
TEST_F(ViewerTest, HandPickedFilesFromTwoFoldersNameBoth)
{
    QStringList folders;
    QStringList pictures;
    for (const char *name : {"march", "april"}) {
        const QString folder = dir.filePath(QLatin1String(name));
        folders.append(folder);
        DayFiles::Options options;
        options.folder = folder;
        options.seconds = 3600;
        options.firstDay =
            boost::posix_time::ptime(boost::gregorian::date(2024, folders.size() == 1 ? 3 : 4, 1));
        pickedFiles += DayFiles::writeDayFiles(options).files;
        QFile picture(QDir(folder).filePath(QStringLiteral("plot.png")));
        ASSERT_TRUE(picture.open(QIODevice::WriteOnly));
        picture.write("not data");
        pictures.append(picture.fileName());
    }
    pickedFiles += pictures;
    window->showDataFileChoice();
    waitForReading();
    ASSERT_TRUE(window->isDataLoaded());
    // Each folder once, in the order the files are read.
    EXPECT_EQ(window->windowTitle(), QStringLiteral("april, march - Lumivue"));
    ASSERT_NE(window->notice(), nullptr);
    EXPECT_EQ(window->notice()->text(),
              QStringLiteral("These 2 files are not data files and were not read:\nplot.png\n"
                             "plot.png\nFolders:\n%1\n%2")
                  .arg(folders.at(1), folders.at(0)));
    window->notice()->close();

    // Named like day files, holding nothing.
    pickedFiles.clear();
    for (const QString &folder : folders) {
        QFile empty(QDir(folder).filePath(QStringLiteral("20240501-block.records")));
        ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
        pickedFiles.append(empty.fileName());
    }
    window->showDataFileChoice();
    waitForReading();
    ASSERT_NE(window->notice(), nullptr);
    EXPECT_EQ(window->notice()->text(),
              QStringLiteral("Nothing found in the 2 chosen files in 2 folders:\n%1\n%2")
                  .arg(folders.at(1), folders.at(0)));
    window->notice()->close();
}

// Reinversion starts at the inverters of the setup the data were written by, with the data's own
// inverters chosen, and says which they were.
TEST_F(ViewerTest, ReinversionStartsAtTheInvertersTheDataWereMadeWith)
{
    const QString folder = writeDays(1);
    open(folder);
    ASSERT_TRUE(window->isDataLoaded());
    reinvert();
    // Nothing beside the data: the data folder, with the names the spectra headers give.
    EXPECT_EQ(inverterStart, folder);
    EXPECT_EQ(inverterOffered, QStringLiteral("\"generated\""));
    EXPECT_TRUE(
        window->messages(6).contains(QStringLiteral("The data were inverted with: generated")));

    {
        QFile setup(dir.filePath(QStringLiteral("site.measurementsetup")));
        ASSERT_TRUE(setup.open(QIODevice::WriteOnly));
        setup.write("spectrometer: pkg\ninverters: invs\n");
    }
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("invs")));
    QFile inverter(dir.filePath(QStringLiteral("invs/generated")));
    ASSERT_TRUE(inverter.open(QIODevice::WriteOnly));
    inverter.close();
    reinvert();
    EXPECT_EQ(inverterStart, QDir(dir.filePath(QStringLiteral("invs"))).absolutePath());
    EXPECT_EQ(inverterOffered, QStringLiteral("\"generated\""));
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

    inverterFiles = QStringList{ions, other, lacking};
    reinvert();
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
        ionRecords +=
            !r->head->perSample && metadata.opmode(r->head->opmode).name == QStringLiteral("ions");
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

    // The same file again replaces the kind of the same hash: ordinary work, said in one line
    // at info level and no warning.
    inverterFiles = QStringList{ions};
    const int warningsBefore = window->messages(4).size() + window->messages(3).size();
    // The bar says the latest outcome, not an older failure.
    window->statusBar()->showMessage(QStringLiteral("Saving into /x failed: disk full."));
    reinvert();
    waitForReinversion();
    EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("Reinversion finished."));
    EXPECT_TRUE(window->messages(6).contains(
        QStringLiteral("Replacing 1 existing spectrum with the same hash: %1").arg(first->label())))
        << window->messages(6).join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(window->messages(4).size() + window->messages(3).size(), warningsBefore)
        << window->messages(4).join(QLatin1Char('\n')).toStdString();
    const auto second = kindNamed(QStringLiteral("ions"));
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(window->uiInfo()->spectrumComments.value(second), QStringLiteral("reinv-2"));
    EXPECT_EQ(window->uiInfo()->description.spectra.count(second), 1);

    // A new load counts from 1 again.
    open(folder);
    reinvert();
    waitForReinversion();
    EXPECT_EQ(window->uiInfo()->spectrumComments.value(kindNamed(QStringLiteral("ions"))),
              QStringLiteral("reinv-1"));
}

// The window's reinversion files every record's spectrum with the bits the record gets inverted
// alone, and the kind's index in the store's order.
TEST_F(ViewerTest, ReinvertedSpectraKeepTheBitsOfEachRecordInvertedAlone)
{
    open(writeDays(1));
    ASSERT_TRUE(window->isDataLoaded());
    const QString ions =
        writeInverter(QStringLiteral("ions.inverter"), QStringLiteral("name: ions"));
    inverterFiles = QStringList{ions};
    // Records of an opmode without an inverter are left alone. Each inverted record is
    // announced once, in runs.
    std::vector<RecordPointer> announced;
    const Datastore *announcer = window->currentDatastore().get();
    QObject::connect(announcer, &Datastore::updated, [&](int, const RecordPointer &r, int flags) {
        if (flags == Datastore::kSpectraChanged) {
            announced.push_back(r);
        }
    });
    QObject::connect(announcer, &Datastore::recordsUpdated,
                     [&](const QVector<int> &indices, int flags) {
                         EXPECT_EQ(flags, Datastore::kSpectraChanged);
                         for (const int i : indices) {
                             announced.push_back(announcer->records.at(std::size_t(i)));
                         }
                     });
    reinvert();
    waitForReinversion();
    const auto kind = kindNamed(QStringLiteral("ions"));
    ASSERT_NE(kind, nullptr);
    QStringList errors;
    const SpectMath::InverterMap alone =
        SpectMath::findInverters({ions}, window->uiInfo()->units, &errors);
    ASSERT_EQ(alone.size(), 1) << errors.join(QLatin1Char('\n')).toStdString();
    const SpectMath::Inverter &inverter = *alone.first();
    const auto &metadata = *window->uiInfo()->description.metadata;
    const auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    const Datastore &store = *window->currentDatastore();
    std::vector<RecordPointer> inverted;
    for (const RecordPointer &r : store.records) {
        if (r->head->perSample || metadata.opmode(r->head->opmode).name != QStringLiteral("ions")) {
            continue;
        }
        inverted.push_back(r);
        const SpectMath::SpectrumPointer got = r->spectrum(kind);
        ASSERT_NE(got, nullptr);
        const SpectMath::SpectrumPointer expected = inverter.invert(r->data->cur, r->data->curvar);
        ASSERT_EQ(got->status, expected->status);
        ASSERT_EQ(got->values.size(), expected->values.size());
        for (std::size_t k = 0; k < got->values.size(); ++k) {
            ASSERT_TRUE(same(got->values(k), expected->values(k))) << k;
            ASSERT_TRUE(same(got->covariance(k, k), expected->covariance(k, k))) << k;
        }
        ASSERT_TRUE(same(got->current_rms_error, expected->current_rms_error));
    }
    ASSERT_GT(store.records.size(), 4096u) << "more than one share of the feed";
    ASSERT_FALSE(inverted.empty());
    EXPECT_LT(inverted.size(), store.records.size());
    EXPECT_EQ(announced, inverted);
    const Datastore::SpectrumIndex &index = *store.spectra.value(kind);
    ASSERT_EQ(index.size(), inverted.size());
    for (std::size_t i = 0; i < index.size(); ++i) {
        ASSERT_EQ(index[i].record, inverted[i]) << i;
    }
}

TEST_F(ViewerTest, ReinversionStopsForAbortCloseAndRemoval)
{
    const QString folder = writeDays(1);
    open(folder);
    inverterFiles =
        QStringList{writeInverter(QStringLiteral("ions.inverter"), QStringLiteral("name: ions"))};

    reinvert();
    ASSERT_NE(window->inversionQueue(), nullptr);
    // Cancel at the question keeps the run; Abort ends it without a new one.
    abortAnswer = false;
    reinvert();
    EXPECT_NE(window->inversionQueue(), nullptr);
    abortAnswer = true;
    reinvert();
    EXPECT_EQ(window->inversionQueue(), nullptr);
    EXPECT_FALSE(window->action(QStringLiteral("Cancel reinversion"))->isEnabled());

    // Removing a kind while running cancels the run and keeps the kind.
    reinvert();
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
    reinvert();
    QPointer<SpectMath::InversionQueue> queue = window->inversionQueue();
    ASSERT_NE(queue, nullptr);
    closeData();
    EXPECT_EQ(window->inversionQueue(), nullptr);
    waitUntilGone(queue);
}

// A cancelled run says how far it got and marks its kinds partial until a whole run replaces
// them; a run that ends by itself marks nothing.
TEST_F(ViewerTest, CancelledReinversionSaysHowFarItGotAndMarksPartialKinds)
{
    const QString folder = writeDays(2);
    open(folder);
    ASSERT_TRUE(window->isDataLoaded());
    const QString ions =
        writeInverter(QStringLiteral("ions.inverter"), QStringLiteral("name: ions"));
    inverterFiles = QStringList{ions};
    reinvert();
    ASSERT_NE(window->inversionQueue(), nullptr);
    // Some results in, far from all: two days are handed over in several shares.
    const SpectMath::SpectrumInfoPointer kind = kindNamed(QStringLiteral("ions"));
    ASSERT_NE(kind, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return recordsWithSpectrum(kind) > 0; }, 30000));
    window->cancelReinvert();
    const int got = recordsWithSpectrum(kind);

    const auto &metadata = *window->uiInfo()->description.metadata;
    int meant = 0;
    for (const RecordPointer &r : window->currentDatastore()->records) {
        meant +=
            !r->head->perSample && metadata.opmode(r->head->opmode).name == QStringLiteral("ions");
    }
    ASSERT_LT(got, meant) << "the run ended before it could be cancelled";
    EXPECT_FALSE(window->messages(6).contains(QStringLiteral("Reinversion finished!")));
    const QString told =
        QStringLiteral("Reinversion cancelled: %1 of %2 records reinverted. Partly reinverted: "
                       "%3 (%1 of %2).")
            .arg(got)
            .arg(meant)
            .arg(kind->label());
    EXPECT_EQ(window->messages(4).filter(QStringLiteral("Reinversion cancelled")),
              QStringList{told});
    EXPECT_EQ(window->statusBar()->currentMessage(), told);
    ASSERT_EQ(window->partialKinds().count(kind), 1u);
    EXPECT_EQ(window->partialKinds().at(kind).records, got);
    EXPECT_EQ(window->partialKinds().at(kind).of, meant);

    // The information window marks the kind, and only that kind.
    window->showInfoWindow();
    LumivueInfoWindow *info = window->infoWindow();
    QStringList names;
    for (int row = 0; row < info->model()->rowCount(); ++row) {
        names.append(info->model()->item(row, 0)->text());
    }
    EXPECT_EQ(
        names.filter(QStringLiteral("partly reinverted")),
        QStringList{
            QStringLiteral("ions (partly reinverted: %1 of %2 records)").arg(got).arg(meant)});
    info->resize(668, 368);
    info->show();
    info->updateModel();
    QCoreApplication::processEvents();
    TestSupport::savePicture(*info, QStringLiteral("lumivue_info_window_partial"));

    // A whole run of the same inverter replaces the kind, and the mark goes with it.
    reinvert();
    waitForReinversion();
    EXPECT_TRUE(window->partialKinds().empty());
    EXPECT_EQ(recordsWithSpectrum(kindNamed(QStringLiteral("ions"))), meant);
    EXPECT_TRUE(window->messages(6).contains(QStringLiteral("Reinversion finished!")));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (int row = 0; window->infoWindow() && row < info->model()->rowCount(); ++row) {
        EXPECT_FALSE(info->model()->item(row, 0)->text().contains(QStringLiteral("partly")));
    }
}

// SIGTERM (a service manager, a shutdown) and SIGINT close the viewer as a desktop logout does:
// an open dialog first, then the window, which stores the data's layout as it goes.
TEST_F(ViewerTest, TerminationSignalsCloseTheWindowAndStoreTheLayout)
{
    const QString folder = writeDays(1);
    const QString layout = QDir(folder).filePath(QStringLiteral("default.windowsetup"));
    window->show();
    open(folder);
    ASSERT_TRUE(window->isDataLoaded());
    ASSERT_FALSE(QFile::exists(layout));
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }));
    EXPECT_TRUE(window->messages(6).contains(
        QStringLiteral("Shutdown requested (signal %1).").arg(SIGTERM)));
    // As the program's entry does once the event loop has ended: the layout is written by a
    // file job, which the program's end waits for.
    window.reset();
    TestSupport::waitForFileJobs();
    EXPECT_TRUE(QFile::exists(layout));

    // The desktop's quit key, among the viewer's own keys.
    window = std::make_unique<TestViewer>(dir.filePath(QStringLiteral("lumivue.conf")));
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QTest::keyClick(window.get(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_FALSE(window->isVisible());

    window = std::make_unique<TestViewer>(dir.filePath(QStringLiteral("lumivue.conf")));
    window->show();
    signalInChooser = SIGINT;
    window->showDataDirChoice();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }));
    EXPECT_FALSE(window->isDataLoaded()) << "the chooser was closed, not accepted";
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

// Data without a window setup open with the plots the measurement window starts with, filling the
// browser from its top to the add-plot row.
TEST_F(ViewerTest, DataWithoutWindowSetupOpenWithStarterPlotsFillingTheBrowser)
{
    const QString folder = writeDays(1);
    window->resize(1920, 1000);
    window->show();
    QCoreApplication::processEvents();
    open(folder);
    ASSERT_TRUE(window->isDataLoaded());
    QStringList types;
    for (const QVariant &view : window->browser()->saveViews().toList()) {
        const QVariantMap map = view.toMap();
        QString type = map.value(QStringLiteral("type")).toString();
        const QVariantMap settings = map.value(QStringLiteral("settings")).toMap();
        if (settings.value(QStringLiteral("totalConcentration")).toBool()) {
            type +=
                QStringLiteral(" total of %1")
                    .arg(settings.value(QStringLiteral("visibleSpectra")).toStringList().size());
        }
        types.append(type);
    }
    EXPECT_EQ(types.size(), 4) << types.join(QStringLiteral(", ")).toStdString();
    EXPECT_EQ(types.filter(QStringLiteral("total of 4")).size(), 1)
        << types.join(QStringLiteral(", ")).toStdString();
    // The total concentrations go to the window setup as they always have: no range (diameters
    // of 0) until the user sets one.
    const QVariantMap totals = window->browser()
                                   ->saveViews()
                                   .toList()
                                   .last()
                                   .toMap()
                                   .value(QStringLiteral("settings"))
                                   .toMap();
    EXPECT_EQ(totals.value(QStringLiteral("type")), QStringLiteral("fraction"));
    EXPECT_EQ(totals.value(QStringLiteral("fractionScale")), QStringLiteral("diameter"));
    EXPECT_EQ(totals.value(QStringLiteral("concentrationType")), QStringLiteral("number"));
    EXPECT_EQ(totals.value(QStringLiteral("diameterSmallerLimit")), 0.0);
    EXPECT_EQ(totals.value(QStringLiteral("diameterLargerLimit")), 0.0);
    EXPECT_EQ(totals.value(QStringLiteral("datalabels")), false);
    int used = 0;
    int smallest = INT_MAX;
    for (Tsb::View *view : window->browser()->views()) {
        used += view->height();
        smallest = std::min(smallest, view->height());
    }
    auto *area = window->browser()->findChild<QScrollArea *>();
    ASSERT_NE(area, nullptr);
    // Filled, but nothing scrolls out of sight.
    EXPECT_GT(used, area->viewport()->height() * 3 / 4);
    EXPECT_LE(used, area->viewport()->height());
    QCoreApplication::processEvents();
    EXPECT_EQ(area->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(area->verticalScrollBar()->value(), 0);
    EXPECT_GT(smallest, 20);

    // A window too small for them all shows them from the top.
    closeData();
    QFile::remove(window->windowSetupPath().isEmpty()
                      ? QDir(folder).filePath(QStringLiteral("default.windowsetup"))
                      : window->windowSetupPath());
    window->resize(900, 560);
    QCoreApplication::processEvents();
    open(folder);
    ASSERT_EQ(window->browser()->views().size(), 4);
    QCoreApplication::processEvents();
    EXPECT_GT(area->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(area->verticalScrollBar()->value(), 0);
    // None squeezed below the height a new view gets, and the spectrograms not below the height
    // that shows their row names whole: the column scrolls instead.
    for (Tsb::View *view : window->browser()->views()) {
        EXPECT_GE(view->height(), 20) << view->metaObject()->className();
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return TsbTest::shortScaleLabels(*window).isEmpty(); }))
        << "view names cut at the bottom: "
        << TsbTest::shortScaleLabels(*window).join(QStringLiteral(" | ")).toStdString();
}

TEST_F(ViewerTest, PicturesOfGeneratedDataAsSpectrogramAndScatterPlots)
{
    const QString folder = writeDays(7);
    window->resize(1400, 900);
    window->show();
    QCoreApplication::processEvents();
    open(folder);
    ASSERT_TRUE(window->isDataLoaded());
    window->fitTimescale();
    QCoreApplication::processEvents();
    EXPECT_TRUE(QTest::qWaitFor([&] { return TsbTest::cutScaleLabels(*window).isEmpty(); }))
        << "cut view names: "
        << TsbTest::cutScaleLabels(*window).join(QStringLiteral(" | ")).toStdString();
    TestSupport::savePicture(*window, QStringLiteral("lumivue_main_window_week"));
}

// A month of block records on a 1920-wide window: the axis names its days, not only the month.
TEST_F(ViewerTest, MonthOnTheFullScreenLabelsItsDays)
{
    const QString folder = writeDays(31, QStringLiteral("block"));
    window->resize(1920, 1080);
    window->show();
    QCoreApplication::processEvents();
    open(folder, QStringLiteral("block"));
    ASSERT_TRUE(window->isDataLoaded());
    QCoreApplication::processEvents();
    Tsb::TimeView *axis = window->browser()->timeView();
    // The whole month in sight once the views have settled the axis's width.
    EXPECT_GE(axis->timeScale().timeAt(axis->contentsRect().width()),
              window->currentDatastore()->records.back()->head->endTime);
    const QFontMetrics metrics(axis->font());
    const Tsb::AxisPlan plan =
        Tsb::planAxis(axis->timeScale(), axis->contentsRect().width(), axis->timeOffset(),
                      [&metrics](const QString &text) { return metrics.horizontalAdvance(text); });
    QStringList lower;
    QStringList upper;
    for (const Tsb::AxisLabel &label : plan.labels) {
        (label.row == 1 ? lower : upper).append(label.text);
    }
    EXPECT_EQ(upper, QStringList{QStringLiteral("2024-03")});
    EXPECT_GE(lower.size(), 28) << lower.join(QStringLiteral(" ")).toStdString();
    EXPECT_TRUE(lower.contains(QStringLiteral("15")));
    TestSupport::savePicture(*window, QStringLiteral("lumivue_main_window_month"));
}

// The whole data in sight on the time axis: the first record's begin 10 columns in from the
// left, the last one's end within a column of 10 from the right.
::testing::AssertionResult axisFitsTheData(TestViewer &window)
{
    Tsb::TimeView *axis = window.browser()->timeView();
    const TimeScale scale = axis->timeScale();
    const auto &records = window.currentDatastore()->records;
    const std::int64_t first = scale.pixelAt(records.front()->head->beginTime);
    const std::int64_t last = scale.pixelAt(records.back()->head->endTime);
    const int width = axis->contentsRect().width();
    if (first == 10 && std::abs(last - (width - 10)) <= 1) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "data from column " << first << " to " << last << " of an axis " << width << " wide";
}

// A layout saved on a large screen and opened on a laptop's: the docks are arranged anew after
// the time axis was fitted, and the axis stays fitted to the data, not to the width it had.
TEST_F(ViewerTest, TheTimeAxisStaysFittedWhenARestoredLayoutIsArranged)
{
    const QString folder = writeDays(1);
    window->resize(1729, 972);
    window->show();
    QCoreApplication::processEvents();
    open(folder);
    ASSERT_TRUE(window->isDataLoaded());
    closeData();
    ASSERT_TRUE(QFile::exists(QDir(folder).filePath(QStringLiteral("default.windowsetup"))));

    window = std::make_unique<TestViewer>(dir.filePath(QStringLiteral("lumivue.conf")));
    window->resize(1024, 600);
    window->show();
    QCoreApplication::processEvents();
    open(folder);
    ASSERT_TRUE(window->isDataLoaded());
    const int browserOpened = window->centralWidget()->width();
    // Once the docks and the views' margins have settled.
    int browser = 0;
    const bool settled = QTest::qWaitFor([&] {
        const int now = window->centralWidget()->width();
        const bool same = now == browser && now != browserOpened;
        browser = now;
        QTest::qWait(50);
        return same;
    });
    EXPECT_TRUE(settled) << "the docks were arranged anew: " << browserOpened << " px wide, then "
                         << browser;
    EXPECT_TRUE(axisFitsTheData(*window));
    TestSupport::savePicture(*window, QStringLiteral("lumivue_restored_layout_1024x600"));
}

// The width of the widest shown dock of a side of the window; 0 when none.
int sideColumnWidth(const QMainWindow &window, Qt::DockWidgetArea area)
{
    int widest = 0;
    for (QDockWidget *dock : window.findChildren<QDockWidget *>()) {
        // A dock behind another tab is parked outside the window with an old size.
        if (dock->isVisible() && !dock->isFloating() && window.dockWidgetArea(dock) == area &&
            dock->geometry().intersects(window.rect())) {
            widest = std::max(widest, dock->width());
        }
    }
    return widest;
}

// A viewer on a small screen saved its fit of the layout into the layout file, the measurement
// program's one in the folder above the data included, and a first run there without any layout
// file saved the built-in arrangement as fitted to the small window: a large screen opened it
// cramped afterwards. The small window saves the layout it was given, and the built-in
// arrangement unfitted; a large window opens the full arrangement.
TEST_F(ViewerTest, ASmallScreenLeavesTheLayoutFileWholeForALargeOne)
{
    const QString folder = writeDays(1);
    const QString settings = dir.filePath(QStringLiteral("lumivue.conf"));
    const QSize large(1900, 1000);
    const QSize small(922, 540);
    const auto opened = [&](const QSize &size) {
        window = std::make_unique<TestViewer>(settings);
        window->resize(size);
        window->show();
        QCoreApplication::processEvents();
        open(folder);
        EXPECT_TRUE(window->isDataLoaded());
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    };
    // The measurement program's layout file beside the data folder, arranged on a large screen.
    window->resize(large);
    window->show();
    ASSERT_TRUE(window->restoreWindowSetupFile(QStringLiteral(":default-window-setup"),
                                               MainWindowBase::kDefaultLayoutParts));
    QCoreApplication::processEvents();
    const int left = sideColumnWidth(*window, Qt::LeftDockWidgetArea);
    const int right = sideColumnWidth(*window, Qt::RightDockWidgetArea);
    ASSERT_GT(right, 0);
    const QString measurementLayout = dir.filePath(QStringLiteral("roof.windowsetup"));
    ASSERT_TRUE(window->storeWindowSetupFile(measurementLayout));
    const QVariant arranged =
        Toval::readYamlFile(measurementLayout).value(0).toMap().value(QStringLiteral("mainwindow"));

    opened(small);
    EXPECT_EQ(window->windowSetupPath(), measurementLayout);
    EXPECT_EQ(sideColumnWidth(*window, Qt::RightDockWidgetArea), 0) << "fitted";
    closeData();
    EXPECT_EQ(
        Toval::readYamlFile(measurementLayout).value(0).toMap().value(QStringLiteral("mainwindow")),
        arranged);
    opened(large);
    EXPECT_NEAR(sideColumnWidth(*window, Qt::LeftDockWidgetArea), left, 2);
    EXPECT_NEAR(sideColumnWidth(*window, Qt::RightDockWidgetArea), right, 2);
    closeData();

    // A first run on the small screen, no layout file anywhere: the data folder gets one. The
    // viewer starts with the built-in arrangement, arranged once the window shows.
    ASSERT_TRUE(QFile::remove(measurementLayout));
    window = std::make_unique<TestViewer>(settings);
    window->resize(small);
    window->show();
    QCoreApplication::processEvents();
    open(folder);
    ASSERT_TRUE(window->isDataLoaded());
    QCoreApplication::processEvents();
    EXPECT_EQ(sideColumnWidth(*window, Qt::RightDockWidgetArea), 0) << "one side column";
    closeData();
    ASSERT_TRUE(QFile::exists(QDir(folder).filePath(QStringLiteral("default.windowsetup"))));
    opened(large);
    EXPECT_NEAR(sideColumnWidth(*window, Qt::LeftDockWidgetArea), left, 2);
    EXPECT_NEAR(sideColumnWidth(*window, Qt::RightDockWidgetArea), right, 2);
    EXPECT_FALSE(window->browser()->views().isEmpty()) << "the plots of the first run";
    TestSupport::savePicture(*window, QStringLiteral("lumivue_large_after_a_small_first_run"));
}

// A layout arranged on a large screen and opened in a lower window (a 1366 x 768 laptop screen)
// has its docks squeezed there: that is no arrangement of the user's, and the large screen opens
// the layout as it was arranged, however often it was opened lower. A separator the user drags
// in the lower window is the user's arrangement, and is saved.
TEST_F(ViewerTest, ALowerWindowKeepsTheLayoutAsArrangedUntilTheUserDragsASeparator)
{
    const QString folder = writeDays(1);
    const QString settings = dir.filePath(QStringLiteral("lumivue.conf"));
    const QSize large(1900, 1000);
    const QSize lower(1366, 640);
    const auto opened = [&](const QSize &size) {
        window = std::make_unique<TestViewer>(settings);
        window->resize(size);
        window->show();
        QCoreApplication::processEvents();
        open(folder);
        EXPECT_TRUE(window->isDataLoaded());
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    };
    const auto distributionPlot = [&] {
        for (QDockWidget *dock : window->findChildren<QDockWidget *>()) {
            if (dock->windowTitle() == QStringLiteral("Distribution plot")) {
                return dock;
            }
        }
        return static_cast<QDockWidget *>(nullptr);
    };
    window->resize(large);
    window->show();
    ASSERT_TRUE(window->restoreWindowSetupFile(QStringLiteral(":default-window-setup"),
                                               MainWindowBase::kDefaultLayoutParts));
    QCoreApplication::processEvents();
    ASSERT_NE(distributionPlot(), nullptr);
    ASSERT_EQ(window->dockWidgetArea(distributionPlot()), Qt::RightDockWidgetArea);
    const int arranged = distributionPlot()->height();
    // Each window writes the layout back as its data close.
    for (QAction *action : window->findChildren<QAction *>()) {
        if (action->text() == QStringLiteral("Autosave layout")) {
            action->setChecked(true);
        }
    }
    const QString layout = dir.filePath(QStringLiteral("roof.windowsetup"));
    ASSERT_TRUE(window->storeWindowSetupFile(layout));
    const auto savedSection = [&] {
        return Toval::readYamlFile(layout).value(0).toMap().value(QStringLiteral("mainwindow"));
    };
    const QVariant arrangedSection = savedSection();

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        opened(lower);
        ASSERT_EQ(window->windowSetupPath(), layout);
        ASSERT_EQ(window->dockWidgetArea(distributionPlot()), Qt::RightDockWidgetArea);
        EXPECT_LT(distributionPlot()->height(), arranged) << "squeezed";
        const MainWindowBase::SetupStoreMark mark = window->setupStoreMark();
        closeData();
        ASSERT_NE(window->setupStoredSince(layout, mark), nullptr) << "written back";
        EXPECT_EQ(savedSection(), arrangedSection);
    }
    opened(large);
    EXPECT_NEAR(distributionPlot()->height(), arranged, 2);
    closeData();

    // The separator above the plot dragged 40 px down in the lower window.
    opened(lower);
    const int before = distributionPlot()->height();
    const int separator =
        window->style()->pixelMetric(QStyle::PM_DockWidgetSeparatorExtent, nullptr, window.get());
    const QPoint from(distributionPlot()->geometry().center().x(),
                      distributionPlot()->geometry().top() - (separator + 1) / 2);
    const auto send = [&](QEvent::Type type, const QPoint &at, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, window->mapToGlobal(at), Qt::LeftButton, buttons,
                          Qt::NoModifier);
        QApplication::sendEvent(window.get(), &event);
    };
    send(QEvent::MouseButtonPress, from, Qt::LeftButton);
    send(QEvent::MouseMove, from + QPoint(0, 40), Qt::LeftButton);
    // The window moves the separator from a timer.
    QCoreApplication::processEvents();
    send(QEvent::MouseButtonRelease, from + QPoint(0, 40), Qt::NoButton);
    QCoreApplication::processEvents();
    ASSERT_LT(distributionPlot()->height(), before - 20) << "the drag moved the separator";
    closeData();
    const QVariantMap dragged = savedSection().toMap();
    EXPECT_NE(QVariant(dragged), arrangedSection);
    EXPECT_EQ(dragged.value(QStringLiteral("height")).toInt(), lower.height());
}

// The spectrogram views of the window, top to bottom.
QList<Tsb::SpectrogramView *> spectrogramViews(TestViewer &window)
{
    QList<Tsb::SpectrogramView *> views;
    for (Tsb::View *view : window.browser()->views()) {
        if (auto *spectrogram = qobject_cast<Tsb::SpectrogramView *>(view)) {
            views.append(spectrogram);
        }
    }
    return views;
}

// The share of the kind's positive values in the store that lie within the colour limits.
double shareWithin(const Datastore &store, const SpectMath::SpectrumInfoPointer &kind, double lower,
                   double upper)
{
    std::int64_t all = 0;
    std::int64_t within = 0;
    for (const RecordPointer &record : store.records) {
        const SpectMath::SpectrumPointer spectrum = record->spectrum(kind);
        for (std::size_t i = 0; spectrum && i < spectrum->values.size(); ++i) {
            const double v = spectrum->values[i];
            if (v > 0) {
                ++all;
                within += std::log10(v) >= lower && std::log10(v) <= upper ? 1 : 0;
            }
        }
    }
    return all > 0 ? double(within) / double(all) : 0.0;
}

// A layout autosaved after a first look at the data (the README's way: the viewer opened after
// the first block) held the plots and colour limits of that look; every later open restored
// them as they were: no ions spectrogram, and the particles' colours fixed far from their values.
TEST_F(ViewerTest, ALayoutSavedFromAnEarlyLookShowsEveryKindInFittingColours)
{
    const QString folder = writeDays(1);
    const QString setupFile = QDir(folder).filePath(QStringLiteral("default.windowsetup"));
    window->resize(1400, 900);
    window->show();
    open(folder);
    ASSERT_TRUE(window->isDataLoaded());
    QStringList particleKinds;
    QStringList allKinds;
    for (const auto &kind : window->uiInfo()->description.spectra) {
        allKinds.append(kind->hash);
        if (kind->opmode == QStringLiteral("particles")) {
            particleKinds.append(kind->hash);
        }
    }
    // The early look: particles only, in colours far below the data (1e-6 to 3e-6).
    QVariantMap early = window->saveWindowSetup();
    QVariantList plots;
    for (const QVariant &plot : early.value(QStringLiteral("timeseries")).toList()) {
        QVariantMap map = plot.toMap();
        QVariantMap settings = map.value(QStringLiteral("settings")).toMap();
        if (map.value(QStringLiteral("type")) == QStringLiteral("spectrogram")) {
            if (settings.value(QStringLiteral("spectra")).toStringList() != particleKinds) {
                continue;
            }
            settings.insert(QStringLiteral("colorLower"), -6.0);
            settings.insert(QStringLiteral("colorUpper"), -5.5);
            // As the viewer wrote it before the mark existed.
            settings.remove(QStringLiteral("colorLimitsByHand"));
        } else if (settings.contains(QStringLiteral("visibleSpectra"))) {
            // The total concentrations of what there was.
            settings.insert(QStringLiteral("visibleSpectra"), particleKinds);
        }
        map.insert(QStringLiteral("settings"), settings);
        plots.append(map);
    }
    early.insert(QStringLiteral("timeseries"), plots);
    early.insert(QStringLiteral("spectrumKinds"), particleKinds);
    closeData();

    struct Case
    {
        const char *name;
        QVariantMap setup;
        bool ionsPlotted;
        bool particleColoursKept;
    };
    QVariantMap byHand = early;
    QVariantList byHandPlots = early.value(QStringLiteral("timeseries")).toList();
    for (QVariant &plot : byHandPlots) {
        QVariantMap map = plot.toMap();
        QVariantMap settings = map.value(QStringLiteral("settings")).toMap();
        if (map.value(QStringLiteral("type")) == QStringLiteral("spectrogram")) {
            settings.insert(QStringLiteral("colorLimitsByHand"), true);
            map.insert(QStringLiteral("settings"), settings);
            plot = map;
        }
    }
    byHand.insert(QStringLiteral("timeseries"), byHandPlots);
    QVariantMap ionsLeftOut = early;
    ionsLeftOut.insert(QStringLiteral("spectrumKinds"), allKinds);
    QVariantMap olderSetup = early;
    olderSetup.remove(QStringLiteral("spectrumKinds"));
    const Case cases[] = {
        {"saved_before_the_ions_came", early, true, false},
        {"setup_of_an_older_viewer", olderSetup, true, false},
        {"colours_chosen_by_hand", byHand, true, true},
        {"ions_left_out_by_the_user", ionsLeftOut, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile file(setupFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(Toval::writeYaml(c.setup));
        file.close();
        open(folder);
        ASSERT_TRUE(window->isDataLoaded());
        // The kinds of this reading.
        const SpectMath::SpectrumInfoPointer ionsPos = kindNamed(QStringLiteral("ions pos"));
        const SpectMath::SpectrumInfoPointer particlesPos =
            kindNamed(QStringLiteral("particles pos"));
        ASSERT_TRUE(ionsPos && particlesPos);
        const QSet<QString> plotted = window->browser()->kindsInSpectrograms();
        EXPECT_EQ(plotted.contains(ionsPos->hash), c.ionsPlotted);
        EXPECT_TRUE(plotted.contains(particlesPos->hash));
        for (Tsb::SpectrogramView *view : spectrogramViews(*window)) {
            const bool particles = view->visibleSpectra().contains(particlesPos->hash);
            const SpectMath::SpectrumInfoPointer &kind = particles ? particlesPos : ionsPos;
            const double within = shareWithin(*window->currentDatastore(), kind, view->colorLower(),
                                              view->colorUpper());
            if (particles && c.particleColoursKept) {
                EXPECT_DOUBLE_EQ(view->colorLower(), -6.0);
                EXPECT_DOUBLE_EQ(view->colorUpper(), -5.5);
                EXPECT_TRUE(view->colorLimitsSetByHand());
            } else {
                // Fitted to the central 95 % of the values well above their uncertainty.
                EXPECT_GT(within, 0.8) << kind->name.toStdString() << " in " << view->colorLower()
                                       << " to " << view->colorUpper();
                EXPECT_FALSE(view->colorLimitsSetByHand());
            }
        }
        // The next save knows every kind, so that a plot the user closes stays closed.
        closeData();
        const QVariantMap saved = Toval::readYamlFile(setupFile).value(0).toMap();
        EXPECT_EQ(saved.value(QStringLiteral("spectrumKinds")).toStringList().size(), 4);
    }
}

// The texts of the spectrogram headers' shown boxes (colour limits) that the boxes cut.
QStringList cutSpectrogramBoxTexts(QWidget &window)
{
    QStringList cut;
    for (auto *view : window.findChildren<Tsb::SpectrogramView *>()) {
        for (auto *edit : view->findChildren<QLineEdit *>()) {
            if (!edit->isVisible()) {
                continue;
            }
            // The room QLineEdit paints its text in: inside its frame, its text margins and a
            // margin of 2 px each side.
            constexpr int kLineEditMargin = 2;
            const int frame =
                edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth) : 0;
            const QMargins margins = edit->textMargins();
            const int room =
                edit->width() - 2 * frame - 2 * kLineEditMargin - margins.left() - margins.right();
            if (edit->fontMetrics().horizontalAdvance(edit->text()) > room) {
                cut << edit->text();
            }
        }
    }
    return cut;
}

// On a narrow screen the side docks share one column and the plots keep 55 % of the window; a
// window made narrow later keeps its two columns, and they give up width, not the browser.
TEST_F(ViewerTest, NarrowWindowsKeepTheirPartForThePlots)
{
    const QString folder = writeDays(2);
    const struct
    {
        const char *name;
        QSize opened;
        QSize resized; // empty: kept
        int plotsPercent;
    } cases[] = {
        {"whole_1024x600_screen", {1024, 600}, {}, 55},
        {"default_window_on_1024x600", {922, 540}, {}, 55},
        // Its two side columns stay; the right one cannot be narrower than its docks.
        {"wide_window_made_1000x600", {1729, 972}, {1000, 600}, 54},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        window = std::make_unique<TestViewer>(dir.filePath(QStringLiteral("lumivue.conf")));
        window->resize(c.opened);
        window->show();
        QCoreApplication::processEvents();
        open(folder);
        ASSERT_TRUE(window->isDataLoaded());
        QCoreApplication::processEvents();
        if (c.resized.isValid()) {
            window->resize(c.resized);
            QCoreApplication::processEvents();
            QCoreApplication::processEvents();
        }
        EXPECT_GE(window->centralWidget()->width() * 100, window->width() * c.plotsPercent)
            << window->centralWidget()->width() << " of " << window->width();
        ASSERT_FALSE(window->findChildren<Tsb::SpectrogramView *>().isEmpty());
        EXPECT_EQ(cutSpectrogramBoxTexts(*window), QStringList());
        TestSupport::savePicture(*window, QStringLiteral("lumivue_narrow_%1").arg(c.name));
        closeData();
        // Each window starts from the built-in arrangement, not from the one stored on close.
        QFile::remove(QDir(folder).filePath(QStringLiteral("default.windowsetup")));
    }
}

} // namespace
