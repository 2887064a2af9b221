#include "gui/lumivue/saveexport/data_saver_dialog.h"

#include "data/reader/file_reader.h"
#include "data/store/comment_map.h"

#include "day_files/day_file_generator.h"
#include "support/fault_disk.h"
#include "support/file_size_limit.h"
#include "support/picture.h"
#include "support/qt_print.h"
#include "support/sanitized_build.h"
#include "support/hang_guard.h"
#include "support/settle_file_jobs.h"
#include "support/small_screen.h"

#include "spectra/unit.h"
#include "toval/folder_listing.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTreeView>
#include <QCoreApplication>
#include <QScopeGuard>

#include <chrono>
#include <cmath>
#include <functional>
#include <tuple>

namespace {

// Types the folder and waits until the dialog has looked into it (off its thread).
void typeFolder(DataSaverDialog &dialog, const QString &folder)
{
    QSignalSpy checked(&dialog, &DataSaverDialog::folderChecked);
    dialog.folderEdit()->setText(folder);
    while (!folder.trimmed().isEmpty() && checked.isEmpty()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

// Saves and waits until the save has ended (at once when it did not start) and the dialog has
// looked into the folder again.
void saveAndWait(DataSaverDialog &dialog)
{
    QSignalSpy saved(&dialog, &DataSaverDialog::saved);
    QSignalSpy checked(&dialog, &DataSaverDialog::folderChecked);
    dialog.saveData();
    while (dialog.isSaving() || (!saved.isEmpty() && checked.isEmpty())) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

struct Loaded
{
    std::unique_ptr<FileReader> reader;
    DataSaverDialog::SpectrumKinds kinds;
};

// The day files of a folder (the program log left out), read as the viewer reads them.
Loaded readFolder(const QString &folder)
{
    Loaded loaded;
    loaded.reader = std::make_unique<FileReader>(
        SpectMath::standardUnits(), boost::posix_time::ptime(boost::posix_time::neg_infin),
        boost::posix_time::ptime(boost::posix_time::pos_infin));
    QStringList files;
    for (const QString &name : QDir(folder).entryList(
             {QStringLiteral("*.records"), QStringLiteral("*.spectra")}, QDir::Files, QDir::Name)) {
        files.append(QDir(folder).filePath(name));
    }
    loaded.reader->readFiles(files, 0);
    loaded.reader->padRecords();
    for (const auto &kind : loaded.reader->spectrumInfos()) {
        loaded.kinds.insert(kind->opmode, kind);
    }
    return loaded;
}

void expectSameVector(const boost::numeric::ublas::vector<double> &got,
                      const boost::numeric::ublas::vector<double> &want, const char *what)
{
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << what << " " << i;
        } else {
            EXPECT_EQ(got[i], want[i]) << what << " " << i;
        }
    }
}

QStringList hashesOf(const Record &record)
{
    QStringList hashes;
    for (const auto &spectrum : record.spectra) {
        hashes.append(spectrum->info->hash);
    }
    hashes.sort();
    return hashes;
}

// 250 records of 10 s: ions, particles and offset periods, spectra for the first two.
class DataSaverDialogTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_source = new QTemporaryDir;
        DayFiles::Options options;
        options.folder = s_source->path();
        options.seconds = 2500;
        options.flagEvery = 7;
        DayFiles::writeDayFiles(options);
        s_loaded = new Loaded(readFolder(s_source->path()));
    }
    static void TearDownTestSuite()
    {
        delete s_loaded;
        delete s_source;
    }

    std::unique_ptr<DataSaverDialog> makeDialog(const QString &variant = QStringLiteral("10s"))
    {
        auto dialog = std::make_unique<DataSaverDialog>(
            s_loaded->reader->metadata(), s_loaded->kinds, s_loaded->reader->datastore(), variant);
        dialog->setConfirmation([this](const QString &question) {
            m_questions.append(question);
            return m_answer;
        });
        return dialog;
    }

    static const Datastore::RecordList &records() { return s_loaded->reader->datastore()->records; }

    static QTemporaryDir *s_source;
    static Loaded *s_loaded;
    QTemporaryDir m_out;
    QStringList m_questions;
    bool m_answer = true;
};

QTemporaryDir *DataSaverDialogTest::s_source = nullptr;
Loaded *DataSaverDialogTest::s_loaded = nullptr;

TEST_F(DataSaverDialogTest, TreeListsFullRecordsAndKindsByOpmode)
{
    const auto dialog = makeDialog();
    QStandardItemModel *model = dialog->model();
    ASSERT_EQ(model->rowCount(), 3);
    EXPECT_EQ(model->item(0)->text(), QStringLiteral("Full records"));
    EXPECT_EQ(model->item(0)->checkState(), Qt::Unchecked);
    EXPECT_TRUE(model->item(0)->isCheckable());
    EXPECT_EQ(model->item(1)->text(), QStringLiteral("Ions opmode spectra"));
    EXPECT_EQ(model->item(2)->text(), QStringLiteral("Particles opmode spectra"));
    for (int row : {1, 2}) {
        EXPECT_FALSE(model->item(row)->isCheckable());
        ASSERT_EQ(model->item(row)->rowCount(), 2);
        for (int child = 0; child < 2; ++child) {
            EXPECT_EQ(model->item(row)->child(child)->checkState(), Qt::Checked);
        }
    }
    EXPECT_EQ(dialog->variantText(), QStringLiteral("10s"));
}

TEST_F(DataSaverDialogTest, SavedDataReadsBackEqual)
{
    ASSERT_EQ(records().size(), 250u);
    const QString folder = m_out.filePath(QStringLiteral("new/day files"));
    const auto dialog = makeDialog(QStringLiteral("block"));
    typeFolder(*dialog, folder);
    EXPECT_FALSE(dialog->problemLabel()->isHidden());
    EXPECT_TRUE(dialog->problemLabel()->text().contains(
        QStringLiteral("Folder does not exist. It will be created.")));
    dialog->variantLineEdit()->setText(QStringLiteral("10s"));
    dialog->fullRecordsItem()->setCheckState(Qt::Checked);
    QSignalSpy progress(dialog->progressBar(), &QProgressBar::valueChanged);
    saveAndWait(*dialog);

    EXPECT_EQ(m_questions, QStringList());
    QList<int> values;
    for (const QList<QVariant> &args : progress) {
        values.append(args.at(0).toInt());
    }
    EXPECT_EQ(values, (QList<int>{0, 100, 200}));
    EXPECT_TRUE(dialog->progressBar()->isHidden());
    // The folder holds only what the dialog has just written: nothing to warn of.
    EXPECT_TRUE(dialog->problemLabel()->isHidden()) << dialog->problemLabel()->text().toStdString();
    EXPECT_TRUE(QFile::exists(QDir(folder).filePath(QStringLiteral("20240301-10s.records"))));
    // A file of someone else's in there is worth the warning again.
    {
        QFile other(QDir(folder).filePath(QStringLiteral("notes.txt")));
        ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    }
    typeFolder(*dialog, folder + QLatin1Char('/'));
    EXPECT_FALSE(dialog->problemLabel()->isHidden());
    EXPECT_TRUE(dialog->problemLabel()->text().contains(
        QStringLiteral("Folder is not empty! Files may become corrupted.")));
    QFile::remove(QDir(folder).filePath(QStringLiteral("notes.txt")));
    // The headers name the instrument configuration of the files the data came from.
    for (const char *name : {"20240301-10s.records", "20240301-10s-ions.spectra"}) {
        QFile file(QDir(folder).filePath(QLatin1String(name)));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name;
        EXPECT_TRUE(file.readAll().contains("# instrument configuration: generated day files\n"))
            << name;
    }
    // The dialog says what it wrote.
    const SaveSummary &saved = dialog->lastSave();
    EXPECT_TRUE(saved.ok());
    EXPECT_EQ(saved.records, 250);
    EXPECT_TRUE(saved.errors.isEmpty());
    for (const char *name :
         {"20240301-10s.records", "20240301-10s-ions.spectra", "20240301-10s-particles.spectra"}) {
        EXPECT_TRUE(saved.files.contains(QLatin1String(name))) << name;
    }
    EXPECT_TRUE(dialog->resultLabel()->isVisibleTo(dialog.get()));
    EXPECT_TRUE(saved.fullRecords);
    EXPECT_EQ(saved.kinds.size(), static_cast<int>(s_loaded->kinds.size()));
    EXPECT_TRUE(dialog->resultLabel()->text().startsWith(
        QStringLiteral("Saved the full records and spectra of 250 records (\"ions ")))
        << dialog->resultLabel()->text().toStdString();
    EXPECT_TRUE(dialog->resultLabel()->text().contains(QStringLiteral(") into %1: %2 files (")
                                                           .arg(QDir::toNativeSeparators(folder))
                                                           .arg(saved.files.size())))
        << dialog->resultLabel()->text().toStdString();

    const Loaded back = readFolder(folder);
    const auto &got = back.reader->datastore()->records;
    ASSERT_EQ(got.size(), records().size());
    for (std::size_t r = 0; r < got.size(); ++r) {
        SCOPED_TRACE(r);
        const Record &a = *got[r];
        const Record &b = *records()[r];
        EXPECT_EQ(a.head->beginTime, b.head->beginTime);
        EXPECT_EQ(a.head->endTime, b.head->endTime);
        EXPECT_EQ(back.reader->metadata()->opmode(a.head->opmode).name,
                  s_loaded->reader->metadata()->opmode(b.head->opmode).name);
        expectSameVector(a.data->cur, b.data->cur, "cur");
        expectSameVector(a.data->params, b.data->params, "params");
        EXPECT_EQ(a.data->flags.size(), b.data->flags.size());
        ASSERT_EQ(hashesOf(a), hashesOf(b));
        for (const auto &spectrum : a.spectra) {
            for (const auto &other : b.spectra) {
                if (other->info->hash == spectrum->info->hash) {
                    expectSameVector(spectrum->values, other->values, "spectrum");
                }
            }
        }
    }
}

// A selection saved elsewhere keeps the comments on its records, in the comment files the saved
// variant's day files have beside them, where the viewer finds them when it opens that folder.
TEST_F(DataSaverDialogTest, CommentsOfTheSavedRecordsAreWrittenBesideThem)
{
    const Spectrometer::RecordHeadPointer first = records()[3]->head;
    const Spectrometer::RecordHeadPointer second = records()[200]->head;
    const QString firstText = QStringLiteral("filter changed\tby hand\nsee log");
    const auto dialog = makeDialog(QStringLiteral("block"));
    dialog->setComments([&](const Spectrometer::RecordHeadPointer &head) {
        return head == first ? firstText : head == second ? QStringLiteral("snow") : QString();
    });
    typeFolder(*dialog, m_out.path());
    dialog->variantLineEdit()->setText(QStringLiteral("10s"));
    saveAndWait(*dialog);
    EXPECT_TRUE(dialog->lastSave().ok()) << dialog->lastSave().text().toStdString();
    EXPECT_TRUE(dialog->lastSave().files.contains(QStringLiteral("20240301-10s.comments")))
        << dialog->lastSave().files.join(' ').toStdString();

    CommentMap back;
    back.setFolder(m_out.path());
    Spectrometer::DataprocVariant variant;
    variant.index = 0;
    variant.name = QStringLiteral("10s");
    back.setVariants({variant});
    back.load();
    EXPECT_EQ(back.keys().size(), 2);
    EXPECT_EQ(back.comment(first), firstText);
    EXPECT_EQ(back.comment(second), QStringLiteral("snow"));

    // Saved again into the same folder, a changed comment replaces its line.
    dialog->setComments([&](const Spectrometer::RecordHeadPointer &head) {
        return head == second ? QStringLiteral("heavy snow") : QString();
    });
    saveAndWait(*dialog);
    back.load();
    EXPECT_EQ(back.keys().size(), 2);
    EXPECT_EQ(back.comment(second), QStringLiteral("heavy snow"));
}

// With the summary of a save below the tree, too.
TEST_F(DataSaverDialogTest, FitsASmallScreen)
{
    const auto dialog = makeDialog();
    TestSupport::expectFitsSmallScreen(*dialog);
    typeFolder(*dialog, m_out.filePath(QStringLiteral("a folder with a long name")));
    dialog->fullRecordsItem()->setCheckState(Qt::Checked);
    saveAndWait(*dialog);
    ASSERT_TRUE(dialog->lastSave().ok());
    TestSupport::expectFitsSmallScreen(*dialog);
}

// An empty folder field asks for a folder rather than saving into the working folder and then
// blaming the ticks; the warning's coming and going moves nothing.
TEST_F(DataSaverDialogTest, AnEmptyFolderAsksForOneAndWarningsKeepTheLayout)
{
    const auto dialog = makeDialog();
    dialog->show();
    QPushButton *save = dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))
                            ->button(QDialogButtonBox::Save);
    ASSERT_NE(save, nullptr);
    EXPECT_FALSE(save->isEnabled());
    EXPECT_FALSE(dialog->problemLabel()->isHidden());
    EXPECT_TRUE(
        dialog->problemLabel()->text().contains(QStringLiteral("Choose an output folder.")));

    typeFolder(*dialog, m_out.path());
    EXPECT_TRUE(save->isEnabled());
    EXPECT_TRUE(dialog->problemLabel()->isHidden());
    const QSize size = dialog->size();
    const QPoint treeAt = dialog->findChild<QTreeView *>()->mapTo(dialog.get(), QPoint());
    for (const QString &typed : {QStringLiteral("/no/such/folder/with/a/rather/long/name/typed"),
                                 QStringLiteral("   "), m_out.path()}) {
        SCOPED_TRACE(typed.toStdString());
        typeFolder(*dialog, typed);
        QCoreApplication::processEvents();
        EXPECT_EQ(dialog->size(), size);
        EXPECT_EQ(dialog->findChild<QTreeView *>()->mapTo(dialog.get(), QPoint()), treeAt);
    }
    dialog->folderEdit()->clear();
    EXPECT_FALSE(save->isEnabled());
}

TEST_F(DataSaverDialogTest, UncheckedKindsAndFullRecordsAreNotWritten)
{
    const auto dialog = makeDialog();
    typeFolder(*dialog, m_out.path());
    EXPECT_TRUE(dialog->problemLabel()->isHidden());
    const auto dropped = s_loaded->kinds.values(QStringLiteral("ions")).front();
    const auto kept = s_loaded->kinds.values(QStringLiteral("ions")).back();
    dialog->kindItem(dropped.get())->setCheckState(Qt::Unchecked);
    saveAndWait(*dialog);

    EXPECT_TRUE(QDir(m_out.path()).entryList({QStringLiteral("*.records")}).isEmpty());
    const Loaded back = readFolder(m_out.path());
    QStringList hashes;
    for (const auto &kind : back.reader->spectrumInfos()) {
        hashes.append(kind->hash);
    }
    EXPECT_FALSE(hashes.contains(dropped->hash));
    EXPECT_TRUE(hashes.contains(kept->hash));
    EXPECT_EQ(hashes.size(), 3);
}

TEST_F(DataSaverDialogTest, AsksBeforeWritingWhereDataFilesAre)
{
    const auto dialog = makeDialog();
    dialog->setSourceFolder(s_source->path());
    typeFolder(*dialog, s_source->path() + QStringLiteral("/."));
    const QStringList before = QDir(s_source->path()).entryList(QDir::Files);
    QFileInfo recordsFile(QDir(s_source->path()).filePath(QStringLiteral("20240301-10s.records")));
    const qint64 size = recordsFile.size();
    m_answer = false;
    saveAndWait(*dialog);
    EXPECT_EQ(m_questions.size(), 1);
    EXPECT_EQ(QDir(s_source->path()).entryList(QDir::Files), before);
    recordsFile.refresh();
    EXPECT_EQ(recordsFile.size(), size);

    struct Case
    {
        const char *name;
        QString folder;
        QString source;
        const char *variant;
        bool expected;
    };
    const Case cases[] = {
        {"loaded_folder", s_source->path(), s_source->path(), "other", true},
        {"same_variant_files", s_source->path(), QString(), "10s", true},
        {"other_variant", s_source->path(), QString(), "block", false},
        {"empty_folder", m_out.path(), s_source->path(), "10s", false},
        {"missing_folder", m_out.filePath(QStringLiteral("x")), QString(), "10s", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(saveMayTouchDataFiles(c.folder, c.source, QLatin1String(c.variant)), c.expected);
    }
}

// A folder that cannot be made: the save says that it failed, with the writer's error, in the
// dialog and through its signal; a save that writes nothing says that too.
TEST_F(DataSaverDialogTest, SaysWhenNothingOrNothingGoodWasWritten)
{
    QFile blocker(m_out.filePath(QStringLiteral("plain file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const auto dialog = makeDialog();
    typeFolder(*dialog, m_out.filePath(QStringLiteral("plain file/sub")));
    QList<SaveSummary> told;
    QObject::connect(dialog.get(), &DataSaverDialog::saved, dialog.get(),
                     [&told](const SaveSummary &summary) { told.append(summary); });
    saveAndWait(*dialog);
    ASSERT_EQ(told.size(), 1);
    EXPECT_FALSE(told.front().ok());
    EXPECT_FALSE(told.front().errors.isEmpty());
    EXPECT_TRUE(told.front().files.isEmpty());
    EXPECT_TRUE(dialog->resultLabel()->text().startsWith(
        QStringLiteral("Saving into %1 failed: ")
            .arg(QDir::toNativeSeparators(m_out.filePath(QStringLiteral("plain file/sub"))))))
        << dialog->resultLabel()->text().toStdString();
    EXPECT_TRUE(dialog->resultLabel()->text().contains(QStringLiteral("250 records passed")));
    EXPECT_FALSE(dialog->resultLabel()->text().contains(QStringLiteral("Data was lost")));

    // Nothing chosen: no data file is written, and nothing failed.
    const auto empty = makeDialog();
    typeFolder(*empty, m_out.filePath(QStringLiteral("none")));
    for (const auto &kind : s_loaded->kinds) {
        empty->kindItem(kind.get())->setCheckState(Qt::Unchecked);
    }
    saveAndWait(*empty);
    for (const QString &file : empty->lastSave().files) {
        EXPECT_FALSE(file.endsWith(QLatin1String(".spectra")) ||
                     file.endsWith(QLatin1String(".records")))
            << file.toStdString();
    }
    EXPECT_TRUE(empty->lastSave().errors.isEmpty());
}

// A folder at one spectra file's name: that file's lines are lost, the other files are written,
// and the save's failure reaches the summary as the writer's own error and the folder's program
// log as a line of its own.
TEST_F(DataSaverDialogTest, WritesItsFailuresIntoTheFoldersProgramLogAndTheSummary)
{
    const QString folder = m_out.filePath(QStringLiteral("blocked"));
    const QString blocked = QDir(folder).filePath(QStringLiteral("20240301-10s-ions.spectra"));
    ASSERT_TRUE(QDir().mkpath(blocked));
    const auto dialog = makeDialog();
    typeFolder(*dialog, folder);
    saveAndWait(*dialog);

    const SaveSummary &saved = dialog->lastSave();
    ASSERT_FALSE(saved.errors.isEmpty());
    const QString refused = QStringLiteral("Failed to open file \"%1\"").arg(blocked);
    EXPECT_TRUE(saved.errors.front().startsWith(refused)) << saved.errors.front().toStdString();
    EXPECT_TRUE(saved.files.contains(QStringLiteral("20240301-10s-particles.spectra")))
        << saved.files.join(' ').toStdString();

    const QStringList logs = QDir(folder).entryList({QStringLiteral("*.log")}, QDir::Files);
    ASSERT_EQ(logs.size(), 1) << QDir(folder).entryList().join(' ').toStdString();
    QFile log(QDir(folder).filePath(logs.front()));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("File output error: ") + refused))
        << text.toStdString();
}

TEST(SaveSummaryText, CountsInWordsAndNamesAFewFiles)
{
    SaveSummary summary;
    summary.folder = QStringLiteral("/out");
    summary.records = 1;
    summary.files = QStringList{QStringLiteral("a")};
    summary.kinds = QStringList{QStringLiteral("ions (demo)")};
    // What of the records went out: the default choice writes spectra only.
    const struct
    {
        const char *name;
        bool fullRecords;
        QStringList kinds;
        QString said;
    } parts[] = {
        {"spectra_only",
         false,
         {"ions (demo)", "particles (c0de)"},
         "Saved the spectra of 1 record (\"ions (demo)\", \"particles (c0de)\"; no full records) "
         "into /out: 1 file (a)."},
        {"full_records_and_spectra",
         true,
         {"ions (demo)"},
         "Saved the full records and spectra of 1 record (\"ions (demo)\") into /out: 1 file (a)."},
        {"full_records_only",
         true,
         {},
         "Saved the full records of 1 record (no spectra) into "
         "/out: 1 file (a)."},
    };
    for (const auto &c : parts) {
        SCOPED_TRACE(c.name);
        summary.fullRecords = c.fullRecords;
        summary.kinds = c.kinds;
        EXPECT_EQ(summary.text(), c.said);
    }
    summary.records = 5000;
    summary.files.clear();
    for (int i = 0; i < 9; ++i) {
        summary.files.append(QStringLiteral("f%1").arg(i));
    }
    EXPECT_EQ(summary.text(),
              QStringLiteral("Saved the full records of 5000 records (no spectra) into /out: 9 "
                             "files (f0, f1, f2, f3, f4, f5, 3 more)."));
    summary.files.clear();
    // Full records were chosen: a save that wrote nothing is not the choice's fault.
    EXPECT_EQ(summary.text(), QStringLiteral("Nothing was written into /out: 5000 records passed "
                                             "to the writer, but it wrote no file. The program "
                                             "log says why."));
    summary.fullRecords = false;
    EXPECT_EQ(summary.text(), QStringLiteral("Nothing was written into /out: 5000 records passed, "
                                             "but no spectrum kind and no full records were "
                                             "chosen."));
    summary.errors = QStringList{QStringLiteral("cannot make /out"), QStringLiteral("again")};
    EXPECT_EQ(summary.text(), QStringLiteral("Saving into /out failed: cannot make /out (and 1 "
                                             "more errors). 5000 records passed to the writer, "
                                             "0 files written."));
}

// While saving, the dialog closes only when the user agrees; the save goes on either way.
TEST_F(DataSaverDialogTest, CannotBeClosedWhileSavingUnlessTheUserAgrees)
{
    const auto dialog = makeDialog();
    typeFolder(*dialog, m_out.path());
    dialog->show();
    m_answer = false;
    bool savingSeen = false;
    QObject::connect(dialog->progressBar(), &QProgressBar::valueChanged, dialog.get(), [&] {
        savingSeen = dialog->isSaving();
        dialog->close();
        dialog->reject();
    });
    saveAndWait(*dialog);
    EXPECT_TRUE(savingSeen);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_GE(m_questions.size(), 2);
    for (const QString &question : std::as_const(m_questions)) {
        EXPECT_TRUE(question.startsWith(QStringLiteral("The save into %1 has not ended")
                                            .arg(QDir::toNativeSeparators(m_out.path()))))
            << question.toStdString();
    }
    m_questions.clear();
    dialog->reject();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(m_questions.isEmpty()) << "no question once the save has ended";
}

TEST_F(DataSaverDialogTest, FolderSettingAndPicture)
{
    const auto dialog = makeDialog();
    QSettings settings(m_out.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    settings.setValue(QStringLiteral("folder"), s_source->path());
    dialog->loadSettings(&settings);
    EXPECT_EQ(dialog->folderEdit()->text(), s_source->path());
    typeFolder(*dialog, QStringLiteral("/data/saved"));
    dialog->saveSettings(&settings);
    EXPECT_EQ(settings.value(QStringLiteral("folder")), QStringLiteral("/data/saved"));

    typeFolder(*dialog, s_source->path());
    // Every row of the data tree shows without scrolling.
    dialog->show();
    QCoreApplication::processEvents();
    QTreeView *tree = dialog->resultsTreeView();
    const QModelIndex last = dialog->model()->item(2)->child(1)->index();
    EXPECT_LE(tree->visualRect(last).bottom(), tree->viewport()->height());
    EXPECT_GE(tree->visualRect(dialog->model()->item(0)->index()).top(), 0);
    EXPECT_FALSE(TestSupport::savePicture(*dialog, QStringLiteral("save_data_dialog")).isEmpty());
    typeFolder(*dialog, m_out.filePath(QStringLiteral("pictured")));
    saveAndWait(*dialog);
    QCoreApplication::processEvents();
    EXPECT_GE(dialog->height(), dialog->minimumSizeHint().height());
    EXPECT_FALSE(
        TestSupport::savePicture(*dialog, QStringLiteral("save_data_dialog_saved")).isEmpty());
}

// The data lines of every data file in the folder (the program log left out), by file.
QHash<QString, int> dataLinesIn(const QString &folder)
{
    QHash<QString, int> result;
    for (const QFileInfo &info : QDir(folder).entryInfoList(QDir::Files)) {
        if (info.suffix() == QLatin1String("log")) {
            continue;
        }
        QFile file(info.filePath());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        int lines = 0;
        for (const QByteArray &line : file.readAll().split('\n')) {
            lines += !line.isEmpty() && line.at(0) >= '0' && line.at(0) <= '9' ? 1 : 0;
        }
        result.insert(info.fileName(), lines);
    }
    return result;
}

// A disk that fills up during a save (every file held below a few bytes, as a full disk cuts
// them): the summary names no file that holds no saved line, counts the data lines that reached
// the files and those that did not (together every line a whole save writes), says the system's
// reason, and the files the save made that nothing reached are gone again.
TEST_F(DataSaverDialogTest, FullDiskCountsWhatReachedTheFilesAndLeavesNoEmptyDayFile)
{
    const auto saveInto = [this](const QString &folder) {
        auto dialog = makeDialog();
        typeFolder(*dialog, folder);
        dialog->fullRecordsItem()->setCheckState(Qt::Checked);
        saveAndWait(*dialog);
        return dialog;
    };
    const QString whole = m_out.filePath(QStringLiteral("whole"));
    ASSERT_TRUE(saveInto(whole)->lastSave().ok());
    int allLines = 0;
    for (const int lines : dataLinesIn(whole)) {
        allLines += lines;
    }
    ASSERT_GT(allLines, 250);

    // Room for no header at all; for the headers and no line; for some lines of each file.
    for (const rlim_t room : {rlim_t(20), rlim_t(3000), rlim_t(20000)}) {
        SCOPED_TRACE(room);
        const QString folder = m_out.filePath(QStringLiteral("full%1").arg(room));
        ASSERT_TRUE(QDir().mkpath(folder));
        std::unique_ptr<DataSaverDialog> dialog;
        {
            const TestSupport::FileSizeLimit limit(room);
            ASSERT_TRUE(limit.isActive());
            dialog = saveInto(folder);
        }
        const SaveSummary &saved = dialog->lastSave();
        EXPECT_FALSE(saved.errors.isEmpty());
        EXPECT_TRUE(saved.errors.front().contains(QStringLiteral("File too large")))
            << saved.errors.front().toStdString();
        // The loaded data and their day files are untouched: nothing was lost.
        EXPECT_FALSE(saved.text().contains(QStringLiteral("Data was lost")))
            << saved.text().toStdString();
        const QHash<QString, int> left = dataLinesIn(folder);
        int reached = 0;
        for (auto it = left.cbegin(); it != left.cend(); ++it) {
            EXPECT_GT(it.value(), 0) << it.key().toStdString() << " holds no saved line";
            EXPECT_TRUE(saved.files.contains(it.key())) << it.key().toStdString();
            reached += it.value();
        }
        for (const QString &file : saved.files) {
            EXPECT_TRUE(left.contains(file) || file.endsWith(QLatin1String(".log")))
                << file.toStdString() << " said written";
        }
        EXPECT_EQ(saved.linesWritten, reached);
        EXPECT_EQ(saved.linesWritten + saved.linesLost, allLines);
        EXPECT_TRUE(dialog->resultLabel()->text().contains(
            QStringLiteral("%1 lines of data written, %2 lines not")
                .arg(saved.linesWritten)
                .arg(saved.linesLost)))
            << dialog->resultLabel()->text().toStdString();
        if (room == 20) {
            EXPECT_TRUE(saved.files.isEmpty());
            EXPECT_TRUE(QDir(folder).entryList(QDir::Files).isEmpty());
        }
    }
}

// Data read with a failed read are incomplete: the save asks first, and says so in its summary.
TEST_F(DataSaverDialogTest, IncompleteDataAreSavedOnlyWhenTheUserAgreesAndSaidSo)
{
    const QString what = QStringLiteral("20240301-10s.records: read error after row 120 "
                                        "(Input/output error)");
    auto dialog = makeDialog();
    dialog->setIncompleteData(what);
    typeFolder(*dialog, m_out.filePath(QStringLiteral("partial")));
    m_answer = false;
    saveAndWait(*dialog);
    ASSERT_EQ(m_questions.size(), 1);
    EXPECT_EQ(m_questions.front(),
              QStringLiteral("The loaded data are incomplete: %1. The saved files will hold only "
                             "the records that were read. Save anyway?")
                  .arg(what));
    EXPECT_FALSE(QDir(m_out.filePath(QStringLiteral("partial"))).exists());
    m_answer = true;
    saveAndWait(*dialog);
    EXPECT_TRUE(dialog->lastSave().ok());
    EXPECT_TRUE(dialog->lastSave().text().endsWith(
        QStringLiteral(" The loaded data were incomplete (%1): the saved files lack what could "
                       "not be read.")
            .arg(what)))
        << dialog->lastSave().text().toStdString();
}

// Every call a save of a short store (30 records: ions, particles and offset) makes into its
// folder is failed in turn, with EIO and with ENOSPC. Whatever fails, the summary names only
// files that hold saved lines, counts exactly the data lines that reached them, says an error
// naming a file of the folder, and leaves no day file the save made without a line; when it
// says no error, every line is there.
TEST(DataSaverFaults, EveryFailedCallOfASaveIsSaidAndCounted)
{
    TestSupport::FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    using Call = TestSupport::FaultDisk::Call;
    using Fault = TestSupport::FaultDisk::Fault;
    QTemporaryDir source;
    DayFiles::Options options;
    options.folder = source.path();
    options.seconds = 300;
    options.flagEvery = 7;
    DayFiles::writeDayFiles(options);
    const Loaded loaded = readFolder(source.path());
    ASSERT_EQ(loaded.reader->datastore()->records.size(), 30u);
    const auto makeDialog = [&loaded] {
        return std::make_unique<DataSaverDialog>(loaded.reader->metadata(), loaded.kinds,
                                                 loaded.reader->datastore(), QStringLiteral("10s"));
    };
    int round = 0;
    const auto saveInto = [&](const std::function<int(const QString &)> &arm) {
        const QString name = QStringLiteral("run%1").arg(++round);
        EXPECT_TRUE(QDir(disk.backingPath()).mkdir(name));
        disk.clearRules();
        const int rule = arm(QStringLiteral("/%1/*").arg(name));
        auto dialog = makeDialog();
        typeFolder(*dialog, disk.path() + QLatin1Char('/') + name);
        dialog->fullRecordsItem()->setCheckState(Qt::Checked);
        saveAndWait(*dialog);
        disk.clearRules();
        return std::make_tuple(std::move(dialog), name, rule);
    };
    const QList<Call> kinds = TestSupport::FaultDisk::allCalls();
    QList<int> counters;
    auto [counted, countedName, unused] = saveInto([&](const QString &pattern) {
        for (const Call call : kinds) {
            counters.append(disk.inject(call, Fault::Count, 1, pattern));
        }
        return -1;
    });
    ASSERT_TRUE(counted->lastSave().ok()) << counted->lastSave().text().toStdString();
    int allLines = 0;
    for (const int lines : dataLinesIn(disk.backingPath() + QLatin1Char('/') + countedName)) {
        allLines += lines;
    }
    QList<quint64> counts;
    for (const int counter : counters) {
        counts.append(disk.seen(counter));
    }

    for (int k = 0; k < kinds.size(); ++k) {
        for (quint64 n = 1; n <= counts.at(k); ++n) {
            for (const Fault fault : {Fault::Eio, Fault::Enospc}) {
                SCOPED_TRACE(QStringLiteral("%1 %2 of %3")
                                 .arg(QLatin1String(TestSupport::FaultDisk::callName(kinds[k])),
                                      QLatin1String(TestSupport::FaultDisk::faultName(fault)))
                                 .arg(n)
                                 .toStdString());
                auto [dialog, name, rule] = saveInto([&](const QString &pattern) {
                    return disk.inject(kinds[k], fault, n, pattern);
                });
                const SaveSummary &saved = dialog->lastSave();
                const QString folder = disk.backingPath() + QLatin1Char('/') + name;
                const QHash<QString, int> left = dataLinesIn(folder);
                int reached = 0;
                for (auto it = left.cbegin(); it != left.cend(); ++it) {
                    EXPECT_GT(it.value(), 0) << it.key().toStdString() << " holds no saved line";
                    reached += it.value();
                }
                for (const QString &file : saved.files) {
                    EXPECT_TRUE(QFile::exists(QDir(folder).filePath(file)))
                        << file.toStdString() << " said written";
                    EXPECT_TRUE(left.value(file) > 0 || file.endsWith(QLatin1String(".log")))
                        << file.toStdString() << " said written";
                }
                if (saved.errors.isEmpty()) {
                    EXPECT_EQ(reached, allLines) << "lines lost unsaid";
                    continue;
                }
                EXPECT_EQ(saved.linesWritten, reached);
                EXPECT_EQ(saved.linesWritten + saved.linesLost, allLines);
                EXPECT_TRUE(saved.errors.front().contains(disk.path() + QLatin1Char('/') + name))
                    << saved.errors.front().toStdString();
            }
        }
    }
}

// A save whose disk does not answer (a dead share): the user may close the dialog, the dialog
// goes without waiting for the disk, and the save left behind ends once the disk answers, with
// every record written.
TEST_F(DataSaverDialogTest, AHungWriteHoldsNeitherTheDialogNorItsDeletion)
{
    TestSupport::FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    const int hang =
        disk.inject(TestSupport::FaultDisk::Call::Write, TestSupport::FaultDisk::Fault::Hang, 1);
    TestSupport::HangGuard guard(disk);

    const auto reference = makeDialog();
    typeFolder(*reference, m_out.path());
    saveAndWait(*reference);
    int allLines = 0;
    for (const int count : dataLinesIn(m_out.path())) {
        allLines += count;
    }

    auto dialog = makeDialog();
    typeFolder(*dialog, disk.path());
    dialog->show();
    dialog->saveData();
    ASSERT_TRUE(dialog->isSaving());
    while (disk.seen(hang) < 1) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    dialog->reject();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(dialog->isSaving());
    dialog.reset();
    EXPECT_FALSE(guard.hadToRelease()) << "the dialog waited for the disk";
    disk.release();
    // Until every line of the save is there.
    for (;;) {
        int lines = 0;
        for (const int count : dataLinesIn(disk.backingPath())) {
            lines += count;
        }
        ASSERT_LE(lines, allLines);
        if (lines == allLines) {
            break;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

} // namespace

// A folder on a share that does not answer: typing its path and pressing Save leave the dialog
// answering; it says what it waits for, and the warning and the question follow once the disk
// answers. The dialog goes without waiting for the disk.
TEST_F(DataSaverDialogTest, AFolderThatDoesNotAnswerHoldsNeitherTheCheckNorTheSave)
{
    TestSupport::FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    ASSERT_TRUE(QDir(disk.backingPath()).mkpath(QStringLiteral("held")));
    {
        QFile dayFile(disk.backingPath() + QStringLiteral("/held/20240301-10s.records"));
        ASSERT_TRUE(dayFile.open(QIODevice::WriteOnly));
    }
    const QString held = disk.path() + QStringLiteral("/held");
    auto dialog = makeDialog();
    dialog->show();
    const int hang = disk.injectFrom(TestSupport::FaultDisk::Call::Readdir,
                                     TestSupport::FaultDisk::Fault::Hang, 1);
    QSignalSpy checked(dialog.get(), &DataSaverDialog::folderChecked);
    dialog->folderEdit()->setText(held);
    while (disk.seen(hang) < 1) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // The window's events go on: the wait is said once it has lasted a moment.
    while (!dialog->problemLabel()->text().contains(QStringLiteral("Looking into the folder..."))) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_TRUE(dialog->problemLabel()->isVisible());
    EXPECT_TRUE(checked.isEmpty());

    // Save asks the folder too; the question waits for its answer.
    dialog->saveData();
    EXPECT_TRUE(dialog->isSaving());
    QCoreApplication::processEvents();
    EXPECT_EQ(m_questions, QStringList());

    disk.clearRules();
    m_answer = false;
    while (checked.isEmpty() || dialog->isSaving()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    EXPECT_TRUE(dialog->problemLabel()->text().contains(
        QStringLiteral("Folder is not empty! Files may become corrupted.")));
    ASSERT_EQ(m_questions.size(), 1);
    EXPECT_TRUE(
        m_questions.front().contains(QStringLiteral("holds the loaded data or data files")));
    EXPECT_TRUE(dialog->lastSave().folder.isEmpty());

    // Deleted while the disk holds its look.
    const int again = disk.injectFrom(TestSupport::FaultDisk::Call::Readdir,
                                      TestSupport::FaultDisk::Fault::Hang, 1);
    dialog->folderEdit()->setText(held + QLatin1Char('/'));
    while (disk.seen(again) < 1) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    dialog.reset();
    disk.clearRules();
    TestSupport::waitForFileJobs();
}

// A folder that cannot be listed is never taken for an empty one or for one without day files:
// the check and the question say why, naming the folder and the system's reason. A save that
// could not list the folder before it wrote cannot tell the files it made from those that were
// there: after a failed write it removes none of them.
TEST_F(DataSaverDialogTest, AFolderThatCannotBeListedIsSaidAndNeverTakenForAnEmptyOne)
{
    using TestSupport::FaultDisk;
    FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    const QString kept = disk.backingPath() + QStringLiteral("/failing");
    ASSERT_TRUE(QDir().mkpath(kept));
    for (const char *name : {"notes.txt", "20240301-10s.notes"}) {
        QFile file(kept + QLatin1Char('/') + QLatin1String(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("# a header and no data line\n");
    }
    const QString folder = disk.path() + QStringLiteral("/failing");
    const QString failure =
        QStringLiteral("Could not list the folder \"%1\": Input/output error").arg(folder);
    disk.injectFrom(FaultDisk::Call::Readdir, FaultDisk::Fault::Eio, 1, QStringLiteral("/failing"));
    QString said;
    EXPECT_TRUE(saveMayTouchDataFiles(folder, QString(), QStringLiteral("other"), &said));
    EXPECT_EQ(said, failure);

    auto dialog = makeDialog();
    dialog->show();
    typeFolder(*dialog, folder);
    EXPECT_TRUE(dialog->problemLabel()->isVisible());
    EXPECT_TRUE(dialog->problemLabel()->text().contains(failure.toHtmlEscaped()))
        << dialog->problemLabel()->text().toStdString();
    m_answer = false;
    saveAndWait(*dialog);
    ASSERT_EQ(m_questions.size(), 1);
    EXPECT_TRUE(m_questions.front().startsWith(failure + QStringLiteral(". The folder may hold")))
        << m_questions.front().toStdString();

    // Listed as the save is asked for; not as its writer begins (every attempt fails), and every
    // write fails.
    disk.clearRules();
    dialog->setConfirmation([&disk](const QString &) {
        disk.inject(FaultDisk::Rule{FaultDisk::Call::Readdir, FaultDisk::Fault::Eio, 1,
                                    quint64(Toval::kDiskAttempts), QStringLiteral("/failing"), -1});
        disk.injectFrom(FaultDisk::Call::Write, FaultDisk::Fault::Enospc, 1,
                        QStringLiteral("/failing/*"));
        return true;
    });
    saveAndWait(*dialog);
    disk.clearRules();
    EXPECT_TRUE(dialog->lastSave().errors.contains(failure))
        << dialog->lastSave().errors.join('\n').toStdString();
    EXPECT_TRUE(QFile::exists(kept + QStringLiteral("/notes.txt")));
    EXPECT_TRUE(QFile::exists(kept + QStringLiteral("/20240301-10s.notes")));
}

// The comments of a save go to a disk that holds their write: the window goes on (another
// folder is looked into meanwhile), and the summary comes once the comment file is written.
TEST_F(DataSaverDialogTest, ACommentFileThatIsNotWrittenHoldsNeitherTheWindowNorTheSummary)
{
    TestSupport::FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    ASSERT_TRUE(QDir(disk.backingPath()).mkpath(QStringLiteral("out")));
    const QString out = disk.path() + QStringLiteral("/out");
    const Spectrometer::RecordHeadPointer first = records()[3]->head;
    auto dialog = makeDialog(QStringLiteral("block"));
    dialog->setComments([&](const Spectrometer::RecordHeadPointer &head) {
        return head == first ? QStringLiteral("held") : QString();
    });
    typeFolder(*dialog, out);
    dialog->variantLineEdit()->setText(QStringLiteral("10s"));
    const int hang =
        disk.inject(TestSupport::FaultDisk::Call::Write, TestSupport::FaultDisk::Fault::Hang, 1,
                    QStringLiteral("/out/*.comments*"));
    TestSupport::HangGuard guard(disk);
    QSignalSpy saved(dialog.get(), &DataSaverDialog::saved);
    dialog->saveData();
    while (disk.seen(hang) < 1) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    typeFolder(*dialog, m_out.path());
    EXPECT_TRUE(dialog->isSaving());
    EXPECT_TRUE(saved.isEmpty());

    disk.clearRules();
    while (dialog->isSaving()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    EXPECT_FALSE(guard.hadToRelease()) << "the window waited for the disk";
    ASSERT_EQ(saved.size(), 1);
    EXPECT_TRUE(dialog->lastSave().ok()) << dialog->lastSave().text().toStdString();
    EXPECT_TRUE(dialog->lastSave().files.contains(QStringLiteral("20240301-10s.comments")))
        << dialog->lastSave().files.join(' ').toStdString();
    TestSupport::settleFileJobs();
}

// A save's summary is logged as an error when the writer failed, as a warning when nothing was
// written or the data were incomplete, else as information.
TEST(SaveSummary, IsLoggedAtTheLevelOfWhatWentWrong)
{
    const struct
    {
        const char *name;
        bool errors;
        bool files;
        bool incomplete;
        int level;
    } cases[] = {
        {"written", false, true, false, 6},
        {"nothing_written", false, false, false, 4},
        {"incomplete_data", false, true, true, 4},
        {"writer_failed", true, true, true, 3},
    };
    for (const auto &c : cases) {
        SaveSummary summary;
        if (c.errors) {
            summary.errors.append(QStringLiteral("disk full"));
        }
        if (c.files) {
            summary.files.append(QStringLiteral("20240301-10s.records"));
        }
        if (c.incomplete) {
            summary.incomplete = QStringLiteral("1 file");
        }
        EXPECT_EQ(summary.logLevel(), c.level) << c.name;
    }
}
