#include "gui/lumivue/data_chooser_dialog.h"

#include "toval/file_jobs.h"

#include <gtest/gtest.h>

#include <functional>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDate>
#include <QDateEdit>
#include <QDateTime>
#include <QDir>
#include <QLineEdit>
#include <QTest>
#include <QFile>
#include <QTemporaryDir>
#include <QLabel>
#include <QPushButton>
#include <QDialogButtonBox>
#include <QRadioButton>
#include <QSignalSpy>
#include <QToolButton>

#include "support/fault_disk.h"
#include "support/hang_guard.h"
#include "support/picture.h"
#include "support/qt_print.h"
#include "support/small_screen.h"

namespace {

class AnsweredChooser final : public DataChooserDialog
{
public:
    QString answer;
    QString askedStart;

protected:
    QString askFolder(const QString &start) override
    {
        askedStart = start;
        return answer;
    }
};

// Until the chosen folder has told what it holds; it is asked off the dialog's thread.
void settle(const DataChooserDialog &dialog)
{
    while (dialog.isLookingIntoFolder()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

template <typename T> T *child(const QWidget &w, const char *name)
{
    T *found = w.findChild<T *>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

TEST(DataChooserDialog, EmptyChoiceGivesDefaults)
{
    AnsweredChooser dialog;
    dialog.setChoice({});
    const QVariantMap c = dialog.choice();
    const QDateTime today(QDate::currentDate(), QTime(0, 0));
    EXPECT_EQ(c.value("folderName").toString(), QString());
    EXPECT_EQ(c.value("variant").toString(), QStringLiteral("block"));
    EXPECT_EQ(c.value("beginTime").toDateTime(), today);
    EXPECT_EQ(c.value("endTime").toDateTime(), today);
    EXPECT_FALSE(c.value("limitBegin").toBool());
    EXPECT_FALSE(c.value("limitEnd").toBool());
    EXPECT_FALSE(c.value("legacyFiles").toBool());
    EXPECT_FALSE(child<QDateEdit>(dialog, "beginTimeEdit")->isEnabled());
    EXPECT_FALSE(child<QDateEdit>(dialog, "endTimeEdit")->isEnabled());
    EXPECT_TRUE(child<QRadioButton>(dialog, "averagingVariantRadioButton")->isChecked());
    dialog.resize(dialog.sizeHint());
    TestSupport::savePicture(dialog, QStringLiteral("data_chooser_dialog"));
}

TEST(DataChooserDialog, ChoiceRoundTripsAndTypedVariantStaysAsTyped)
{
    AnsweredChooser dialog;
    dialog.setFolderHistory({QStringLiteral("/b"), QStringLiteral("/a")});
    const QVariantMap in{{"folderName", QStringLiteral("/data/x")},
                         {"beginTime", QDateTime(QDate(2015, 3, 1), QTime(0, 0))},
                         {"endTime", QDateTime(QDate(2015, 3, 9), QTime(0, 0))},
                         {"limitBegin", true},
                         {"limitEnd", true},
                         {"variant", QStringLiteral("60s")},
                         {"legacyFiles", false}};
    dialog.setChoice(in);
    EXPECT_EQ(dialog.choice(), in);
    EXPECT_EQ(child<QComboBox>(dialog, "folderNameComboBox")->count(), 2);
    EXPECT_TRUE(child<QDateEdit>(dialog, "beginTimeEdit")->isEnabled());
}

TEST(DataChooserDialog, LegacyFilesDisableTheVariantButKeepItsText)
{
    AnsweredChooser dialog;
    dialog.setChoice({{"variant", QStringLiteral("10s")}});
    auto *variant = child<QComboBox>(dialog, "variantComboBox");
    child<QRadioButton>(dialog, "legacyFilesRadioButton")->setChecked(true);
    EXPECT_FALSE(variant->isEnabled());
    EXPECT_FALSE(child<QRadioButton>(dialog, "averagingVariantRadioButton")->isChecked());
    EXPECT_TRUE(dialog.choice().value("legacyFiles").toBool());
    EXPECT_EQ(dialog.choice().value("variant").toString(), QStringLiteral("10s"));
    child<QRadioButton>(dialog, "averagingVariantRadioButton")->setChecked(true);
    EXPECT_TRUE(variant->isEnabled());
    EXPECT_FALSE(dialog.choice().value("legacyFiles").toBool());
}

TEST(DataChooserDialog, QuickRanges)
{
    AnsweredChooser dialog;
    const QDateTime old(QDate(2015, 3, 1), QTime(0, 0));
    dialog.setChoice({{"beginTime", old}, {"endTime", old}, {"limitEnd", true}});
    child<QToolButton>(dialog, "timespan7dButton")->click();
    QVariantMap c = dialog.choice();
    const QDate today = QDate::currentDate();
    EXPECT_EQ(c.value("beginTime").toDateTime().date(), today.addDays(-7));
    EXPECT_EQ(c.value("endTime").toDateTime().date(), today);
    EXPECT_TRUE(c.value("limitBegin").toBool());
    EXPECT_FALSE(c.value("limitEnd").toBool());
    child<QToolButton>(dialog, "timespan30dButton")->click();
    EXPECT_EQ(dialog.choice().value("beginTime").toDateTime().date(), today.addDays(-30));

    child<QToolButton>(dialog, "allTimespanButton")->click();
    c = dialog.choice();
    EXPECT_FALSE(c.value("limitBegin").toBool());
    EXPECT_FALSE(c.value("limitEnd").toBool());
    EXPECT_EQ(c.value("beginTime").toDateTime().date(), today.addDays(-30));
}

TEST(DataChooserDialog, FolderDialogStartsAtTheTextAndCancelKeepsIt)
{
    AnsweredChooser dialog;
    dialog.setChoice({{"folderName", QStringLiteral("/data/old")}});
    dialog.chooseFolderClicked();
    EXPECT_EQ(dialog.askedStart, QStringLiteral("/data/old"));
    EXPECT_EQ(dialog.choice().value("folderName").toString(), QStringLiteral("/data/old"));
    dialog.answer = QStringLiteral("/data/new");
    dialog.chooseFolderClicked();
    EXPECT_EQ(dialog.choice().value("folderName").toString(), QStringLiteral("/data/new"));
}

// The dates of limits that are off start at the chosen files' first and last day in the folder,
// and follow the folder, the variant and the file family; a date whose limit is on stays.
TEST(DataChooserDialog, DatesStartAtTheFolderData)
{
    QTemporaryDir dir;
    for (const char *name : {"20240301-block.records", "20240305-block.records",
                             "20240309-10s.records", "2023-11-02.sig", "notes.txt"}) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const auto dates = [](const DataChooserDialog &d) {
        const QVariantMap c = d.choice();
        return std::make_pair(c.value("beginTime").toDateTime().date(),
                              c.value("endTime").toDateTime().date());
    };
    const auto range = [](int y1, int m1, int d1, int y2, int m2, int d2) {
        return std::make_pair(QDate(y1, m1, d1), QDate(y2, m2, d2));
    };
    AnsweredChooser dialog;
    const QDateTime old(QDate(2015, 3, 1), QTime(0, 0));
    dialog.setChoice({{"folderName", dir.path()}, {"beginTime", old}, {"endTime", old}});
    settle(dialog);
    EXPECT_EQ(dates(dialog), range(2024, 3, 1, 2024, 3, 5));
    child<QComboBox>(dialog, "variantComboBox")->setEditText(QStringLiteral("10s"));
    EXPECT_EQ(dates(dialog), range(2024, 3, 9, 2024, 3, 9));
    child<QRadioButton>(dialog, "legacyFilesRadioButton")->setChecked(true);
    EXPECT_EQ(dates(dialog), range(2023, 11, 2, 2023, 11, 2));
    child<QRadioButton>(dialog, "averagingVariantRadioButton")->setChecked(true);
    EXPECT_EQ(dates(dialog), range(2024, 3, 9, 2024, 3, 9));
    // A variant the folder lacks leaves the dates where they are.
    child<QComboBox>(dialog, "variantComboBox")->setEditText(QStringLiteral("1s"));
    EXPECT_EQ(dates(dialog), range(2024, 3, 9, 2024, 3, 9));

    // A limit in force keeps the user's date; the other one follows the data.
    dialog.setChoice(
        {{"folderName", dir.path()}, {"beginTime", old}, {"limitBegin", true}, {"endTime", old}});
    settle(dialog);
    EXPECT_EQ(dates(dialog), range(2015, 3, 1, 2024, 3, 5));
    EXPECT_TRUE(dialog.choice().value("limitBegin").toBool());

    // A folder chosen in the folder dialog brings its days.
    dialog.setChoice({{"beginTime", old}, {"endTime", old}});
    EXPECT_EQ(dates(dialog), range(2015, 3, 1, 2015, 3, 1));
    dialog.answer = dir.path();
    dialog.chooseFolderClicked();
    settle(dialog);
    EXPECT_EQ(dates(dialog), range(2024, 3, 1, 2024, 3, 5));
}

// A folder of 10-s files only, given alone or chosen in the folder dialog, shows its own variant
// list and days; "Last 7 days" are the data's last week, not the calendar's.
TEST(DataChooserDialog, AFolderShowsItsOwnVariantsAndDays)
{
    QTemporaryDir dir;
    const QString tenSeconds = dir.filePath(QStringLiteral("ten"));
    ASSERT_TRUE(QDir().mkpath(tenSeconds));
    for (const char *name : {"20240301-10s.records", "20240320-10s.records"}) {
        QFile file(QDir(tenSeconds).filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    auto *variants = static_cast<QComboBox *>(nullptr);
    const auto items = [&] {
        QStringList names;
        for (int i = 0; i < variants->count(); ++i) {
            names.append(variants->itemText(i));
        }
        return names;
    };
    const struct
    {
        const char *name;
        std::function<void(AnsweredChooser &)> choose;
    } ways[] = {
        {"given_alone",
         [&](AnsweredChooser &d) {
             d.setChoice({{"folderName", tenSeconds}});
         }},
        {"chosen_after_block",
         [&](AnsweredChooser &d) {
             d.setChoice({{"variant", QStringLiteral("block")}});
             d.answer = tenSeconds;
             d.chooseFolderClicked();
         }},
        {"typed_after_old_style",
         [&](AnsweredChooser &d) {
             d.setChoice({{"legacyFiles", true}});
             child<QComboBox>(d, "folderNameComboBox")->setEditText(tenSeconds);
         }},
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(way.name);
        AnsweredChooser dialog;
        variants = child<QComboBox>(dialog, "variantComboBox");
        way.choose(dialog);
        settle(dialog);
        QVariantMap c = dialog.choice();
        EXPECT_EQ(c.value("variant").toString(), QStringLiteral("10s"));
        EXPECT_FALSE(c.value("legacyFiles").toBool());
        EXPECT_TRUE(variants->isEnabled());
        EXPECT_EQ(items(), QStringList{QStringLiteral("10s")});
        EXPECT_EQ(c.value("beginTime").toDateTime().date(), QDate(2024, 3, 1));
        EXPECT_EQ(c.value("endTime").toDateTime().date(), QDate(2024, 3, 20));

        child<QToolButton>(dialog, "timespan7dButton")->click();
        c = dialog.choice();
        EXPECT_EQ(c.value("beginTime").toDateTime().date(), QDate(2024, 3, 13));
        EXPECT_EQ(c.value("endTime").toDateTime().date(), QDate(2024, 3, 20));
        EXPECT_TRUE(c.value("limitBegin").toBool());
    }

    // A variant the user names stays, even one the folder lacks: the viewer says what is there.
    AnsweredChooser dialog;
    variants = child<QComboBox>(dialog, "variantComboBox");
    dialog.setChoice({{"folderName", tenSeconds}, {"variant", QStringLiteral("block")}});
    settle(dialog);
    EXPECT_EQ(dialog.choice().value("variant").toString(), QStringLiteral("block"));
    EXPECT_EQ(items(), QStringList{QStringLiteral("10s")});
    variants->setEditText(QStringLiteral("60s"));
    EXPECT_EQ(dialog.choice().value("variant").toString(), QStringLiteral("60s"));
}

// A folder on a disk that does not answer (a dead share) holds neither the dialog nor its close:
// the dialog says it is looking, a folder typed over it is answered at once, and the late answer
// of the first is dropped.
TEST(DataChooserDialog, AFolderWhoseDiskDoesNotAnswerHoldsNothing)
{
    TestSupport::FaultDisk disk;
    if (!disk.isMounted()) {
        GTEST_SKIP() << "delayfs cannot mount here (scripts/setup installs FUSE 3)";
    }
    ASSERT_TRUE(QDir().mkpath(disk.backingPath() + QStringLiteral("/held")));
    QFile(disk.backingPath() + QStringLiteral("/held/20240301-10s.records"))
        .open(QIODevice::WriteOnly);
    QTemporaryDir local;
    QFile(local.filePath(QStringLiteral("20240305-block.records"))).open(QIODevice::WriteOnly);
    const int hang = disk.inject(TestSupport::FaultDisk::Call::Getattr,
                                 TestSupport::FaultDisk::Fault::Hang, 1, QStringLiteral("/held"));
    TestSupport::HangGuard guard(disk);

    AnsweredChooser dialog;
    QSignalSpy looked(&dialog, &DataChooserDialog::folderLooked);
    dialog.setChoice({{"folderName", disk.path() + QStringLiteral("/held")}});
    while (disk.seen(hang) < 1) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_TRUE(dialog.isLookingIntoFolder());
    // Said once the folder has kept the dialog waiting for a moment.
    while (dialog.lookingLabel()->isHidden()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    EXPECT_EQ(dialog.lookingLabel()->text(), QStringLiteral("Looking into the folder..."));
    // The variant is the folder's own once it answers: OK waits for that, or for the user to
    // choose one.
    QPushButton *ok = child<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Ok);
    EXPECT_FALSE(ok->isEnabled());
    child<QComboBox>(dialog, "variantComboBox")->setEditText(QStringLiteral("1min"));
    EXPECT_TRUE(ok->isEnabled());
    EXPECT_TRUE(dialog.isLookingIntoFolder());

    child<QComboBox>(dialog, "folderNameComboBox")->setEditText(local.path());
    settle(dialog);
    EXPECT_TRUE(dialog.lookingLabel()->isHidden());
    EXPECT_EQ(looked.size(), 1);
    EXPECT_EQ(dialog.choice().value("variant").toString(), QStringLiteral("block"));
    EXPECT_EQ(dialog.choice().value("beginTime").toDateTime().date(), QDate(2024, 3, 5));

    // The held folder answers late: its 10-s files are no longer what the dialog shows.
    disk.release();
    ASSERT_EQ(Toval::FileJobs::waitForAll(60'000 * TestSupport::kTimeScale), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(looked.size(), 1);
    EXPECT_EQ(dialog.choice().value("variant").toString(), QStringLiteral("block"));
    EXPECT_EQ(dialog.choice().value("folderName").toString(), local.path());

    // Closed while its folder does not answer, the dialog goes at once.
    disk.clearRules();
    const int again = disk.inject(TestSupport::FaultDisk::Call::Readdir,
                                  TestSupport::FaultDisk::Fault::Hang, 1, QStringLiteral("/held"));
    {
        AnsweredChooser closed;
        closed.setChoice({{"folderName", disk.path() + QStringLiteral("/held")}});
        while (disk.seen(again) < 1) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        closed.reject();
    }
    EXPECT_FALSE(guard.hadToRelease()) << "the dialog waited for the disk";
    disk.release();
    ASSERT_EQ(Toval::FileJobs::waitForAll(60'000 * TestSupport::kTimeScale), 0);
    QCoreApplication::processEvents();
}

// A folder whose listing fails is no folder without data: the dialog says the folder and the
// system's reason, and says nothing once the folder lists again.
TEST(DataChooserDialog, AFailedListingIsSaidWithItsFolderAndReason)
{
    TestSupport::FaultDisk disk;
    if (!disk.isMounted()) {
        GTEST_SKIP() << "delayfs cannot mount here (scripts/setup installs FUSE 3)";
    }
    QFile(disk.backingPath() + QStringLiteral("/20240301-10s.records")).open(QIODevice::WriteOnly);
    // A listing that fails once is tried again; one that keeps failing is said.
    disk.injectFrom(TestSupport::FaultDisk::Call::Readdir, TestSupport::FaultDisk::Fault::Eio, 1);
    AnsweredChooser dialog;
    dialog.show();
    dialog.setChoice({{"folderName", disk.path()}});
    settle(dialog);
    QLabel *failure = child<QLabel>(dialog, "folderFailureLabel");
    ASSERT_NE(failure, nullptr);
    EXPECT_TRUE(failure->isVisible());
    EXPECT_EQ(
        failure->text(),
        QStringLiteral("Could not list the folder \"%1\": Input/output error").arg(disk.path()));

    // Looked into again (the folder typed anew), it lists and shows its own variant.
    disk.clearRules();
    child<QComboBox>(dialog, "folderNameComboBox")->setEditText(disk.path() + QLatin1Char('/'));
    settle(dialog);
    EXPECT_FALSE(failure->isVisible());
    EXPECT_EQ(dialog.choice().value("variant").toString(), QStringLiteral("10s"));
}

// A date typed over the whole text, or over the day alone, is the date typed.
TEST(DataChooserDialog, TypedDatesReplaceTheSelection)
{
    AnsweredChooser dialog;
    dialog.setChoice(
        {{"beginTime", QDateTime(QDate(2026, 12, 15), QTime(0, 0))}, {"limitBegin", true}});
    dialog.show();
    QDateEdit *edit = child<QDateEdit>(dialog, "beginTimeEdit");
    QLineEdit *line = edit->findChild<QLineEdit *>();
    ASSERT_NE(line, nullptr);
    const struct
    {
        const char *name;
        std::function<void()> select;
        const char *typed;
        QDate expected;
    } cases[] = {
        {"all_selected_by_keys", [&] { QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier); },
         "2025-03-01", QDate(2025, 3, 1)},
        {"all_selected_from_the_day",
         [&] {
             edit->setCurrentSectionIndex(2);
             line->selectAll();
         },
         "2024-11-30", QDate(2024, 11, 30)},
        {"short_month_and_day", [&] { edit->selectAll(); }, "2023-3-7", QDate(2023, 3, 7)},
        {"day_only", [&] { edit->setSelectedSection(QDateTimeEdit::DaySection); }, "09",
         QDate(2023, 3, 9)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        edit->setFocus();
        c.select();
        QTest::keyClicks(edit, QString::fromLatin1(c.typed));
        EXPECT_EQ(edit->date(), c.expected) << edit->text().toStdString();
    }
}

} // namespace

namespace {

TEST(DataChooserDialog, FitsASmallScreen)
{
    AnsweredChooser dialog;
    dialog.setChoice({});
    TestSupport::expectFitsSmallScreen(dialog);
}

} // namespace
