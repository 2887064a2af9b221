/*
 * Runs CommentMap against real files in a temporary folder and checks the tab-separated day files
 * it writes, what a load takes from them, and how failing, locked or hanging files are reported.
 * The tests share a fixture that owns the folder, a configured map and a log listener, so the
 * warnings of further maps made in a test are collected in the same list. setComment puts the text
 * in memory and hands the write on, so a test settles or waits on a signal before it looks at the
 * file, the save error or the log. A second map configured on the same folder knows only what
 * reached the disk, which is how the tests prove that a comment was really saved.
 */
#include "data/store/comment_map.h"

#include "toval/logger.h"

#include "support/file_size_limit.h"
#include "support/qt_print.h"
#include "support/settle_file_jobs.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/signals2/connection.hpp>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/fault_disk.h"
#include "support/hang_guard.h"

namespace {

using boost::posix_time::hours;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// The position in this list is the variant number that head() takes, and the name becomes the last
// part of the file name: variant 1 on 5 March 2024 goes to 20240305-block.comments. A number from
// 3 on has no name here, which one test relies on.
QVector<Spectrometer::DataprocVariant> variants()
{
    QVector<Spectrometer::DataprocVariant> list(3);
    list[0].name = QStringLiteral("raw");
    list[1].name = QStringLiteral("block");
    list[2].name = QStringLiteral("10s");
    return list;
}

// Both times are UTC, and the offset moves only the local time that is shown and written. With
// offset 2, 21:59:50 becomes 23:59:50+02:00 in the file. The same offset is used for begin and
// end, so a change of offset within a record is not covered by this helper.
Spectrometer::RecordHeadPointer head(const char *begin, const char *end, int variant,
                                     int offsetHours = 0, int opmode = 0)
{
    auto h = std::make_shared<Spectrometer::RecordHead>();
    h->beginTime = time_from_string(begin);
    h->endTime = time_from_string(end);
    h->beginUtcOffset = hours(offsetHours);
    h->endUtcOffset = hours(offsetHours);
    h->variant = variant;
    h->opmode = opmode;
    return h;
}

// Every test gets a fresh folder and a fresh map, so no comment file or log entry carries over
// from one test to the next.
class CommentMapTest : public ::testing::Test
{
protected:
    CommentMapTest()
    {
        // Entries are stored as level, blank, message, so expected texts below start with "4 " for
        // skipped input and "3 " for failed reads and writes. Entries from other sources are
        // dropped, which lets the tests compare the whole list.
        m_connection = Log::rootLogger()->addListener([this](const Log::Entry &e) {
            if (e.source.startsWith(QLatin1String("comments"))) {
                logged.append(QStringLiteral("%1 %2").arg(e.level).arg(e.message));
            }
        });
        configure(map);
    }

    // The variants give the file names and the opmode names give the third field of a line. A test
    // that needs another folder has to call setFolder after this, as configure sets the fixture's
    // folder.
    void configure(CommentMap &m) const
    {
        m.setFolder(dir.path());
        m.setVariants(variants());
        m.setOpmodeNames({{0, QStringLiteral("ions")}, {1, QStringLiteral("particles")}});
    }

    // Comment files are written off the caller's thread: each check of a file or of a write's
    // outcome comes after the writes posted so far have ended and been answered.
    static void settle() { TestSupport::settleFileJobs(); }

    // Settles first, so a caller sees the result of the writes posted before the call. A file that
    // cannot be opened gives "<missing>", which keeps it apart from an empty file.
    QByteArray file(const QString &name) const
    {
        settle();
        QFile f(dir.filePath(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    // The assertion returns from this helper only, so the calling test goes on after a failed
    // open. The content is flushed when f goes out of scope, so the file is complete once the
    // helper returns.
    void writeFile(const QString &name, const QByteArray &content) const
    {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }

    // Texts come in the order of the model's rows, so a comparison checks the sorting as well as
    // the content. Column 0 is the time, 1 the variant name and 2 the comment.
    QStringList column(const CommentMap &m, int col) const
    {
        QStringList texts;
        for (int row = 0; row < m.model()->rowCount(); ++row) {
            texts << m.model()->item(row, col)->text();
        }
        return texts;
    }

    // Members are destroyed from the last to the first, so the map goes before the folder it
    // writes to.
    QTemporaryDir dir;
    CommentMap map;
    QStringList logged;
    // Declared after the list that the listener appends to, so it disconnects before that list is
    // destroyed.
    boost::signals2::scoped_connection m_connection;
};

// The local day of the record's begin and the variant's name together pick the file, so records
// with equal begins but different variants land in different files.
TEST_F(CommentMapTest, WritesOneFilePerLocalDayAndVariant)
{
    // Raw and 10-second records with the same begin; a record across local midnight.
    map.setComment(head("2024-03-05 10:00:00", "2024-03-05 10:00:01", 0),
                   QStringLiteral("raw one"));
    map.setComment(head("2024-03-05 10:00:00", "2024-03-05 10:00:10", 2), QStringLiteral("ten"));
    // In UTC both ends lie on 5 March. With the offset of two hours the record runs from 23:59:50
    // on 5 March to 00:00:00.5 on 6 March, so it crosses midnight only in local time.
    map.setComment(head("2024-03-05 21:59:50", "2024-03-05 22:00:00.5", 2, 2, 1),
                   QStringLiteral("late"));

    EXPECT_EQ(file("20240305-raw.comments"),
              "#Record comments\n"
              "2024-03-05 10:00:00.000000\t2024-03-05 10:00:01.000000\tions\traw one\n");
    // An offset of zero is written without a suffix, while the later record carries +02:00 on both
    // times.
    EXPECT_EQ(file("20240305-10s.comments"),
              "#Record comments\n"
              "2024-03-05 10:00:00.000000\t2024-03-05 10:00:10.000000\tions\tten\n"
              "2024-03-05 23:59:50.000000+02:00\t2024-03-06 00:00:00.500000+02:00\tparticles\t"
              "late\n");
    // The end's day gets no file, as the begin alone decides.
    EXPECT_EQ(file("20240306-10s.comments"), "<missing>");

    EXPECT_EQ(map.model()->rowCount(), 3);
    // The model shows local time in whole seconds and leaves the offset out.
    EXPECT_EQ(column(map, 0),
              (QStringList{"2024-03-05 10:00:00", "2024-03-05 10:00:00", "2024-03-05 23:59:50"}));
    EXPECT_EQ(column(map, 2).last(), QStringLiteral("late"));
    EXPECT_TRUE(logged.isEmpty()) << logged.join('\n').toStdString();
}

// Text goes through a write by one map and a load by another, so both the escaping and its reverse
// have to hold.
TEST_F(CommentMapTest, CommentsRoundTripThroughLoad)
{
    // Tab and newline separate fields and lines in the file and the backslash is a usual escape
    // sign, so each of them would break a line if it were written or read back as it stands.
    const QString tricky = QStringLiteral("tab\there, line\nbreak, back\\slash \"quoted\" ü");
    const auto a = head("2024-03-05 10:00:00", "2024-03-05 10:00:10", 2, 2);
    const auto b = head("2024-03-04 08:00:00", "2024-03-04 08:00:10", 1);
    map.setComment(a, tricky);
    map.setComment(b, QStringLiteral("block"));
    // Two line ends are the header's and the comment's; a newline written raw would make it three.
    EXPECT_EQ(file("20240305-10s.comments").count('\n'), 2) << "the comment stays on one line";

    CommentMap reader;
    configure(reader);
    reader.load();
    EXPECT_EQ(reader.comment(a), tricky);
    EXPECT_EQ(reader.comment(b), QStringLiteral("block"));
    EXPECT_EQ(reader.model()->rowCount(), 2);
    // The comments were set in the opposite order, 5 March before 4 March, so this order cannot
    // come from insertion or from the variant.
    EXPECT_EQ(column(reader, 1), (QStringList{"block", "10s"})) << "rows sorted by begin";
    EXPECT_EQ(reader.model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Time"));
    EXPECT_EQ(reader.model()->headerData(2, Qt::Horizontal).toString(), QStringLiteral("Comment"));
    const QStandardItem *item = reader.model()->item(0, 2);
    // Comparing the whole flag set shows that the item cannot be edited in the view.
    EXPECT_EQ(item->flags(), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    EXPECT_TRUE(item->textAlignment() & Qt::AlignTop);

    CommentMap oneDay;
    configure(oneDay);
    // The range covers 5 March only, so the block comment of 4 March must stay out, although its
    // file lies in the same folder.
    oneDay.load(time_from_string("2024-03-05 00:00:00"), time_from_string("2024-03-05 23:00:00"));
    EXPECT_EQ(oneDay.model()->rowCount(), 1);
    EXPECT_EQ(oneDay.comment(b), QString());
}

// A line keeps its place when its text changes: the second text for the 10:00 record stays above
// the 11:00 one instead of being appended. Clearing removes the line but leaves the file and its
// header.
TEST_F(CommentMapTest, ChangingAndClearingRewriteTheLineInPlace)
{
    const auto a = head("2024-03-05 10:00:00", "2024-03-05 10:00:10", 1);
    const auto later = head("2024-03-05 11:00:00", "2024-03-05 11:00:10", 1);
    map.setComment(a, QStringLiteral("first"));
    map.setComment(later, QStringLiteral("later"));
    map.setComment(a, QStringLiteral("second"));
    EXPECT_EQ(file("20240305-block.comments"),
              "#Record comments\n"
              "2024-03-05 10:00:00.000000\t2024-03-05 10:00:10.000000\tions\tsecond\n"
              "2024-03-05 11:00:00.000000\t2024-03-05 11:00:10.000000\tions\tlater\n");
    EXPECT_EQ(column(map, 2), (QStringList{"second", "later"}));

    map.setComment(a, QString());
    map.setComment(later, QString());
    EXPECT_EQ(file("20240305-block.comments"), "#Record comments\n");
    EXPECT_EQ(map.model()->rowCount(), 0);
    // A record without a comment gives a null or empty text, the same as one whose comment was
    // cleared.
    EXPECT_EQ(map.comment(a), QString());

    // Clearing a comment of a day without a file leaves a file with only the header line.
    map.setComment(head("2024-03-07 10:00:00", "2024-03-07 10:00:10", 1), QString());
    EXPECT_EQ(file("20240307-block.comments"), "#Record comments\n");
}

TEST_F(CommentMapTest, LinesAreMatchedByBeginAndEndNotByOpmodeName)
{
    // Written by a program that names opmode 0 differently, with CRLF line ends.
    writeFile("20240305-block.comments",
              "#Record comments\r\n"
              "2024-03-05 10:00:00.000000\t2024-03-05 10:00:10.000000\tnegative ions\told\r\n");
    const auto a = head("2024-03-05 10:00:00", "2024-03-05 10:00:10", 1);
    map.load();
    EXPECT_EQ(map.comment(a), QStringLiteral("old"));
    // The stored line says "negative ions" and this map says "ions". If the name took part in the
    // match, the old line would stay and a second one would be added for the same record.
    map.setComment(a, QStringLiteral("new"));
    // The untouched header keeps its CRLF, while the rewritten line gets this map's opmode name
    // and a plain LF.
    EXPECT_EQ(file("20240305-block.comments"),
              "#Record comments\r\n"
              "2024-03-05 10:00:00.000000\t2024-03-05 10:00:10.000000\tions\tnew\n");
}

TEST_F(CommentMapTest, ShortLinesAndForeignFilesAreSkipped)
{
    // The two lines counted as skipped are the empty one and the last one, which ends after the
    // two times. The line before them has all four fields and is kept.
    writeFile("20240305-block.comments",
              "#Record comments\n"
              "2024-03-05 10:00:00.000000\t2024-03-05 10:00:10.000000\tions\tkept\n"
              "\n"
              "2024-03-05 11:00:00.000000\t2024-03-05 11:00:10.000000\n");
    // The right name without the header line is not enough for a file to be read.
    writeFile("20240306-block.comments", "not a comment file\n");
    // The name ends in "block" but is no variant of the list, so a match by ending alone would
    // wrongly take this file.
    writeFile("20240306-xblock.comments", "#Record comments\n");
    map.load();
    EXPECT_EQ(map.model()->rowCount(), 1);
    // One entry for both short lines, and none for the two files that are passed over.
    ASSERT_EQ(logged.size(), 1);
    EXPECT_EQ(logged[0], QStringLiteral("4 Skipped 2 line(s) with too few fields in '%1'")
                             .arg(dir.filePath("20240305-block.comments")));
}

TEST_F(CommentMapTest, ForgetRemovesFromMemoryOnly)
{
    const auto a = head("2024-03-05 10:00:00", "2024-03-05 10:00:10", 1);
    map.setComment(a, QStringLiteral("kept on disk"));
    // Forgetting a record that has no comment changes nothing.
    map.forgetComment(CommentMap::Key(*head("2024-03-05 12:00:00", "2024-03-05 12:00:10", 1)));
    EXPECT_EQ(map.model()->rowCount(), 1);

    map.forgetComment(CommentMap::Key(*a));
    EXPECT_EQ(map.model()->rowCount(), 0);
    EXPECT_EQ(map.comment(a), QString());
    // The write has to be on the disk before the load, since the text has just left the memory and
    // can come back only from the file.
    settle();
    map.load();
    EXPECT_EQ(map.comment(a), QStringLiteral("kept on disk"));
}

TEST_F(CommentMapTest, WithoutFolderOrVariantNameNothingIsWritten)
{
    // This map gets variants but no folder, so its comments live in memory only.
    CommentMap memoryOnly;
    memoryOnly.setVariants(variants());
    const auto a = head("2024-03-05 10:00:00", "2024-03-05 10:00:10", 1);
    memoryOnly.setComment(a, QStringLiteral("x"));
    EXPECT_EQ(memoryOnly.comment(a), QStringLiteral("x"));
    // Variant 7 lies outside the list of three, so there is no name to build a file name from. The
    // comment is still kept and gets a row, with an empty variant column.
    map.setComment(head("2024-03-05 10:00:00", "2024-03-05 10:00:10", 7), QStringLiteral("y"));
    // A null record is ignored, which is why the row count below is 1 and not 2.
    map.setComment(nullptr, QStringLiteral("z"));
    EXPECT_EQ(map.model()->rowCount(), 1);
    EXPECT_EQ(map.model()->item(0, 1)->text(), QString()) << "a variant outside the list";
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList());
}

// The old file must survive a write that breaks off midway, while the new text stays in memory.
TEST_F(CommentMapTest, FailedWriteKeepsTheOldFileAndLogs)
{
    const auto a = head("2024-03-05 10:00:00", "2024-03-05 10:00:10", 1);
    map.setComment(a, QStringLiteral("old"));
    const QByteArray before = file("20240305-block.comments");

    {
        const TestSupport::FileSizeLimit limit(16);
        ASSERT_TRUE(limit.isActive());
        map.setComment(a, QStringLiteral("a much longer comment that does not fit"));
        // The write runs on another thread, so it has to end while the limit is still in force.
        // Without this wait the block could end first and the write could succeed.
        TestSupport::waitForFileJobs();
    }

    EXPECT_EQ(file("20240305-block.comments"), before);
    EXPECT_EQ(map.comment(a), QStringLiteral("a much longer comment that does not fit"));
    ASSERT_EQ(logged.size(), 1);
    // Only the beginning is compared, as the system's reason follows the path.
    EXPECT_TRUE(logged[0].startsWith(
        QStringLiteral("3 Failed to write file '%1'").arg(dir.filePath("20240305-block.comments"))))
        << logged[0].toStdString();
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 1) << "no temporary left behind";

    logged.clear();
    // The folder does not exist and the map does not create it, so the failure now comes from
    // opening the file and not from writing it.
    map.setFolder(dir.filePath("missing"));
    map.setComment(a, QStringLiteral("nowhere"));
    settle();
    ASSERT_EQ(logged.size(), 1);
    EXPECT_EQ(logged[0], QStringLiteral("3 Failed to open file '%1': No such file or directory")
                             .arg(dir.filePath("missing/20240305-block.comments")));
}

// Follows one unsaved comment from its failure, through the mark on its row, to its rescue by a
// later save. Note that the failed comment is not set a second time: the save of another record in
// the same file carries it.
TEST_F(CommentMapTest, UnsavedCommentIsKeptMarkedAndSavedByTheNextWriteThatWorks)
{
    QSignalSpy failed(&map, &CommentMap::saveFailed);
    const QString folder = dir.filePath("data");
    map.setFolder(folder);
    const auto a = head("2024-03-05 10:00:00", "2024-03-05 10:00:10", 1);
    map.setComment(a, QStringLiteral("pump noise"));
    settle();

    const QString error = QStringLiteral("Failed to open file '%1': No such file or directory")
                              .arg(QDir(folder).filePath("20240305-block.comments"));
    EXPECT_EQ(map.comment(a), QStringLiteral("pump noise"));
    EXPECT_EQ(map.saveError(a), error);
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed[0].at(0).toString(), error);
    ASSERT_EQ(map.model()->rowCount(), 1);
    // The same item is looked at again after the next save, so the mark has to be taken off this
    // very item; a model rebuilt in between would leave the pointer dangling.
    const QStandardItem *row = map.model()->item(0, 2);
    EXPECT_EQ(row->text(), QStringLiteral("pump noise"));
    EXPECT_EQ(row->toolTip(), QStringLiteral("Not saved: ") + error);
    EXPECT_EQ(row->foreground().color(), QColor(0xc0, 0x00, 0x00));

    // A comment written once the folder is there takes the waiting one along.
    ASSERT_TRUE(QDir().mkpath(folder));
    // Same day and variant as the first record, so both share one file.
    const auto b = head("2024-03-05 11:00:00", "2024-03-05 11:00:10", 1);
    map.setComment(b, QStringLiteral("filter changed"));
    settle();
    EXPECT_EQ(map.saveError(a), QString());
    EXPECT_EQ(row->toolTip(), QString());
    // The colour has to be removed and not set to another one, so that the view's own text colour
    // applies again.
    EXPECT_FALSE(row->data(Qt::ForegroundRole).isValid());
    EXPECT_EQ(failed.size(), 1);
    CommentMap reader;
    configure(reader);
    // Has to come after configure, which points the map at the fixture's folder.
    reader.setFolder(folder);
    reader.load();
    EXPECT_EQ(reader.comment(a), QStringLiteral("pump noise"));
    EXPECT_EQ(reader.comment(b), QStringLiteral("filter changed"));
}

// Covers the two moments at which unsaved text could vanish: a load that finds an older text in
// the file, and a forget that drops the text from memory.
TEST_F(CommentMapTest, UnsavedTextOutlivesALoadAndIsLoggedWhenForgotten)
{
    const auto a = head("2024-03-05 10:00:00", "2024-03-05 10:00:10", 1);
    map.setComment(a, QStringLiteral("old"));
    {
        const TestSupport::FileSizeLimit limit(16);
        ASSERT_TRUE(limit.isActive());
        map.setComment(a, QStringLiteral("typed but not saved"));
        TestSupport::waitForFileJobs();
    }
    settle();
    ASSERT_FALSE(map.saveError(a).isEmpty());

    // The file still says "old": what the user typed wins, and stays marked.
    map.load();
    EXPECT_EQ(map.comment(a), QStringLiteral("typed but not saved"));
    ASSERT_EQ(map.model()->rowCount(), 1);
    EXPECT_FALSE(map.model()->item(0, 2)->toolTip().isEmpty());

    // Forgetting it writes it once more; when that fails too, the text goes to the log.
    logged.clear();
    // A folder that does not exist makes the last write attempt fail as well.
    map.setFolder(dir.filePath("gone"));
    map.forgetComment(CommentMap::Key(*a));
    settle();
    // The second entry holds the text itself, because after the forget the memory no longer has
    // it.
    ASSERT_EQ(logged.size(), 2);
    EXPECT_EQ(logged[1], QStringLiteral("3 Comment of the record that began 2024-03-05 "
                                        "10:00:00.000000 was not saved: typed but not saved"));
    EXPECT_EQ(map.comment(a), QString());
    EXPECT_EQ(map.saveError(a), QString());
}

TEST_F(CommentMapTest, TwoWritersAtOnceKeepEveryComment)
{
    // Two writers with 40 comments each have to leave 80 comment lines in the one file they share.
    constexpr int kEach = 40;
    auto writer = [this](int variantOffsetSeconds) {
        // Made inside the thread function, so the map belongs to the thread whose events qWaitFor
        // handles below.
        CommentMap own;
        configure(own);
        for (int i = 0; i < kEach; ++i) {
            auto h = std::make_shared<Spectrometer::RecordHead>();
            // One writer takes the even seconds and the other the odd ones: for i = 3 they are 6
            // and 7. The begins never coincide, so a missing comment can only mean that one writer
            // overwrote the other's line.
            h->beginTime = time_from_string("2024-03-05 10:00:00") +
                           boost::posix_time::seconds(2 * i + variantOffsetSeconds);
            h->endTime = h->beginTime + boost::posix_time::seconds(1);
            h->variant = 1;
            own.setComment(h, QStringLiteral("comment %1").arg(2 * i + variantOffsetSeconds));
            // A comment whose file the other writer holds waits on this thread's event loop.
            EXPECT_TRUE(QTest::qWaitFor([&] { return !own.isSaving(h); }, 60'000));
        }
    };
    std::unique_ptr<QThread> first(QThread::create(writer, 0));
    std::unique_ptr<QThread> second(QThread::create(writer, 1));
    first->start();
    second->start();
    first->wait();
    second->wait();

    CommentMap reader;
    configure(reader);
    reader.load();
    EXPECT_EQ(reader.model()->rowCount(), 2 * kEach);
    // 80 comment lines and the header make 81 line ends.
    EXPECT_EQ(file("20240305-block.comments").count('\n'), 2 * kEach + 1);
    EXPECT_TRUE(logged.isEmpty()) << logged.join('\n').toStdString();
}

// Another writer (the other program, a sync tool) holding the comment file: an exclusive flock
// on its own descriptor, as long as it lives.
class HeldFile
{
public:
    // flock belongs to the open file description, so this lock also conflicts with a descriptor
    // that the same process opens on its own. That lets a test play both writers.
    explicit HeldFile(const QString &path)
        : m_fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT, 0644))
    {
        // The header makes it a valid comment file of 17 bytes. LOCK_NB turns a lock that is
        // already taken into a failure that isHeld reports, instead of a test that blocks.
        m_held = m_fd >= 0 && ::write(m_fd, "#Record comments\n", 17) == 17 &&
                 ::flock(m_fd, LOCK_EX | LOCK_NB) == 0;
    }
    ~HeldFile() { release(); }
    // Two objects with the same descriptor would close it twice.
    HeldFile(const HeldFile &) = delete;
    HeldFile &operator=(const HeldFile &) = delete;
    // Tells whether the constructor got the lock; release leaves the answer as it was.
    [[nodiscard]] bool isHeld() const { return m_held; }
    // Closing the only descriptor of the open file drops the lock. The descriptor is then set to
    // -1, so the destructor after an explicit release does nothing.
    void release()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd = -1;
    bool m_held = false;
};

TEST_F(CommentMapTest, ACommentWhoseFileIsHeldWaitsWithoutHoldingTheCaller)
{
    const QString path = dir.filePath("20240305-block.comments");
    HeldFile other(path);
    ASSERT_TRUE(other.isHeld());
    QSignalSpy changed(&map, &CommentMap::savesChanged);
    const auto a = head("2024-03-05 10:00:00", "2024-03-05 10:00:10", 1);

    // The caller (the GUI thread) gets control back while the file is held.
    map.setComment(a, QStringLiteral("typed while held"));
    EXPECT_EQ(map.comment(a), QStringLiteral("typed while held"));
    EXPECT_TRUE(map.isSaving(a));
    // Waiting for a lock is not an error yet; the error appears only when the wait is given up.
    EXPECT_EQ(map.saveError(a), QString());
    // The settle in file() returns although the save still waits. Reading works too, as flock
    // binds only those who ask for the lock.
    EXPECT_EQ(file("20240305-block.comments"), "#Record comments\n");
    // A newer text replaces the waiting one.
    map.setComment(a, QStringLiteral("typed again"));

    other.release();
    // The wait runs the event loop, which the save needs to go on. The 60 seconds are an upper
    // bound, and the wait ends with the first signal.
    ASSERT_TRUE(changed.wait(60'000));
    EXPECT_FALSE(map.isSaving(a));
    EXPECT_EQ(map.saveError(a), QString());
    // One comment line only: the first text was replaced while it waited and never reached the
    // file.
    EXPECT_EQ(file("20240305-block.comments"), "#Record comments\n"
                                               "2024-03-05 10:00:00.000000\t"
                                               "2024-03-05 10:00:10.000000\tions\ttyped again\n");
    EXPECT_TRUE(logged.isEmpty()) << logged.join('\n').toStdString();
}

TEST_F(CommentMapTest, ACommentWhoseFileStaysHeldFailsClearlyAndIsKept)
{
    const QString path = dir.filePath("20240305-block.comments");
    HeldFile other(path);
    ASSERT_TRUE(other.isHeld());
    // Short, so that the wait is given up quickly; the lock is held well past it.
    map.setLockTimeoutMs(50);
    QSignalSpy failed(&map, &CommentMap::saveFailed);
    const auto a = head("2024-03-05 10:00:00", "2024-03-05 10:00:10", 1);
    map.setComment(a, QStringLiteral("kept"));
    ASSERT_TRUE(failed.wait(60'000));

    const QString error =
        QStringLiteral("Failed to lock file '%1': the file stays locked by another writer")
            .arg(path);
    EXPECT_EQ(failed[0].at(0).toString(), error);
    EXPECT_EQ(map.saveError(a), error);
    EXPECT_FALSE(map.isSaving(a));
    EXPECT_EQ(map.comment(a), QStringLiteral("kept"));
    // The whole log is this one line, so the tries before giving up are not logged.
    EXPECT_EQ(logged, QStringList{QStringLiteral("3 ") + error});

    // Once the file is free, the next write takes the kept comment along.
    other.release();
    const auto b = head("2024-03-05 11:00:00", "2024-03-05 11:00:10", 1);
    map.setComment(b, QStringLiteral("next"));
    settle();
    EXPECT_EQ(map.saveError(a), QString());
    // The header, the kept comment and the new one make three lines.
    EXPECT_EQ(file("20240305-block.comments").count('\n'), 3);
}

// Another writer renames new versions of the file into place without end, each locked before
// it is renamed, so the file at the path is never free: each save waits on a timer, not on the
// caller, and gives up after ten timeouts.
TEST_F(CommentMapTest, AnEndlessRewriterMakesACommentFailWithoutHoldingTheCaller)
{
    const QByteArray path = QFile::encodeName(dir.filePath("20240305-block.comments"));
    const QByteArray temporary = QFile::encodeName(dir.filePath("other.tmp"));
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    std::thread other([&] {
        int held = -1;
        while (!stop) {
            const int fd = ::open(temporary.constData(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            // The order matters: the new file is locked before the rename puts it at the path, so
            // nobody can open it there unlocked.
            if (fd < 0 || ::write(fd, "#Record comments\n", 17) != 17 ||
                ::flock(fd, LOCK_EX) != 0 ||
                ::rename(temporary.constData(), path.constData()) != 0) {
                break;
            }
            // The earlier file is let go only after the rename, when it is no longer the one at
            // the path. Closing it sooner would leave a moment in which the path could be locked.
            if (held >= 0) {
                ::close(held);
            }
            held = fd;
            started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ::close(held);
    });
    // The comment may be set only once a locked file is in place; before that the path is free and
    // the save would simply work.
    while (!started) {
        std::this_thread::yield();
    }
    // Ten timeouts of 20 ms make the save give up after about 200 ms.
    map.setLockTimeoutMs(20);
    QSignalSpy failed(&map, &CommentMap::saveFailed);
    const auto a = head("2024-03-05 10:00:00", "2024-03-05 10:00:10", 1);
    map.setComment(a, QStringLiteral("kept"));
    EXPECT_TRUE(map.isSaving(a));
    // The result is kept and asserted after the join. An assertion that returned here would
    // destroy a running std::thread, and that ends the whole program.
    const bool gaveUp = failed.wait(60'000);
    stop = true;
    other.join();
    ASSERT_TRUE(gaveUp);
    EXPECT_EQ(map.saveError(a), QStringLiteral("Failed to lock file '%1': the file stays locked by "
                                               "another writer")
                                    .arg(QFile::decodeName(path)));
    EXPECT_EQ(map.comment(a), QStringLiteral("kept"));
}

// A disk that holds a comment file's write (a share that stopped answering) holds neither the
// caller nor the comments of other files; the held comment reaches its file once the disk
// answers, and a destroyed map leaves its write to end on its own.
TEST_F(CommentMapTest, AWriteTheDiskHoldsHoldsNeitherTheCallerNorOtherFiles)
{
    TestSupport::FaultDisk disk;
    if (!disk.isMounted()) {
        GTEST_SKIP() << "delayfs cannot mount here (scripts/setup installs FUSE 3)";
    }
    map.setFolder(disk.path());
    QSignalSpy changed(&map, &CommentMap::savesChanged);
    QSignalSpy failed(&map, &CommentMap::saveFailed);
    const int hang =
        disk.inject(TestSupport::FaultDisk::Call::Write, TestSupport::FaultDisk::Fault::Hang, 1);
    TestSupport::HangGuard guard(disk);

    const auto a = head("2024-03-05 10:00:00", "2024-03-05 10:00:10", 1);
    map.setComment(a, QStringLiteral("held"));
    EXPECT_EQ(map.comment(a), QStringLiteral("held"));
    EXPECT_TRUE(map.isSaving(a));
    // Handles events until the disk has received the write. Only then is the first text truly
    // under way, so that the next one has to queue behind it.
    while (disk.seen(hang) < 1) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // A newer text of the held record waits behind it; another day's file is written meanwhile.
    map.setComment(a, QStringLiteral("held, then changed"));
    const auto b = head("2024-03-06 10:00:00", "2024-03-06 10:00:10", 1);
    map.setComment(b, QStringLiteral("answered"));
    // The signal does not say which record it is about, so the loop asks for b again after each
    // one.
    while (map.isSaving(b)) {
        ASSERT_TRUE(changed.wait(60'000));
    }
    EXPECT_TRUE(map.isSaving(a));
    EXPECT_EQ(map.saveError(b), QString());
    // Reads the folder behind the mount, so the check itself does not pass through the disk that
    // holds the write.
    QFile other(disk.backingPath() + QStringLiteral("/20240306-block.comments"));
    ASSERT_TRUE(other.open(QIODevice::ReadOnly));
    EXPECT_TRUE(other.readAll().endsWith("\tions\tanswered\n"));
    QFile held(disk.backingPath() + QStringLiteral("/20240305-block.comments"));
    ASSERT_TRUE(held.open(QIODevice::ReadOnly)) << "the lock makes the file";
    EXPECT_FALSE(held.readAll().contains("held"));
    // Closed so that the later open starts from the beginning and sees the final content.
    held.close();

    // Lets the held write go on; settle then waits for it and for the newer text behind it.
    disk.clearRules();
    settle();
    EXPECT_FALSE(guard.hadToRelease()) << "the caller waited for the disk";
    EXPECT_FALSE(map.isSaving(a));
    EXPECT_EQ(map.saveError(a), QString());
    EXPECT_TRUE(failed.isEmpty());
    ASSERT_TRUE(held.open(QIODevice::ReadOnly));
    // The newer text replaces the first one's line, as both have the same begin and end.
    EXPECT_EQ(held.readAll(), "#Record comments\n2024-03-05 10:00:00.000000\t"
                              "2024-03-05 10:00:10.000000\tions\theld, then changed\n");

    // Gone while its write is held: the write ends after it, its answer dropped.
    const int again =
        disk.inject(TestSupport::FaultDisk::Call::Write, TestSupport::FaultDisk::Fault::Hang, 1);
    auto gone = std::make_unique<CommentMap>();
    configure(*gone);
    gone->setFolder(disk.path());
    gone->setComment(a, QStringLiteral("written after its map"));
    while (disk.seen(again) < 1) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // The map is destroyed while its write is still held. This has to return at once, without
    // waiting for the disk.
    gone.reset();
    disk.clearRules();
    settle();
    EXPECT_FALSE(guard.hadToRelease()) << "the map's end waited for the disk";
    held.close();
    ASSERT_TRUE(held.open(QIODevice::ReadOnly));
    EXPECT_TRUE(held.readAll().endsWith("\tions\twritten after its map\n"));
    EXPECT_TRUE(logged.isEmpty()) << logged.join('\n').toStdString();
}

TEST_F(CommentMapTest, APipeAtACommentFilesNameIsRefusedAtOnce)
{
    const QString path = dir.filePath("20240305-block.comments");
    // Nobody has the other end of this pipe open, so a plain open for reading or for writing would
    // block and settle would not return.
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
    const auto a = head("2024-03-05 10:00:00", "2024-03-05 10:00:10", 1);
    map.setComment(a, QStringLiteral("kept"));
    settle();
    EXPECT_EQ(
        map.saveError(a),
        QStringLiteral("Failed to open file '%1': it is a pipe, not a regular file").arg(path));
    EXPECT_EQ(map.comment(a), QStringLiteral("kept"));
}

// A comment file's name that by the load is a pipe or a device, here through links the folder's
// listing keeps, is passed over; the load neither waits on the pipe nor reads the device.
TEST_F(CommentMapTest, LoadPassesOverPipesAndDevicesAtACommentFilesName)
{
    const QString fifo = dir.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    // The load looks for the names of comment files, so the links carry such names while the pipe
    // and the device behind them do not.
    ASSERT_TRUE(QFile::link(fifo, dir.filePath("20240305-block.comments")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), dir.filePath("20240306-block.comments")));
    writeFile("20240307-block.comments",
              "#Record comments\n"
              "2024-03-07 10:00:00.000000\t2024-03-07 10:00:10.000000\tions\tkept\n");
    map.load();
    // Only the regular file of 7 March counts, and passing over the other two is not worth a
    // warning.
    EXPECT_EQ(map.model()->rowCount(), 1);
    EXPECT_TRUE(logged.isEmpty());
}

// A line longer than a comment line may be costs that line only, with a warning naming the file
// and the line; the lines after it are read as they are, whether it ends the file or not.
TEST_F(CommentMapTest, AnOverLongLineIsPassedOverNamedAndTheRestIsRead)
{
    // Builds a line of the given size without its line end. Times and opmode take 59 bytes, so a
    // size of 80 leaves 21 for the text. A size of 0 leaves nothing to pad and gives the bare 59
    // bytes, which the check below uses.
    const auto line = [](const char *begin, const char *end, qint64 bytes) {
        QByteArray text = QByteArray(begin) + '\t' + end + "\tions\t";
        text += QByteArray(int(bytes - text.size()), 'x');
        return text;
    };
    const qint64 max = CommentMap::kMaxLineBytes;
    // The third line is one byte over the bound and has to go. The fourth is exactly at the bound
    // and ends in CRLF, so the carriage return must not count as part of the line.
    writeFile("20240305-block.comments",
              "#Record comments\n" +
                  line("2024-03-05 10:00:00.000000", "2024-03-05 10:00:10.000000", 80) + '\n' +
                  line("2024-03-05 11:00:00.000000", "2024-03-05 11:00:10.000000", max + 1) + '\n' +
                  line("2024-03-05 12:00:00.000000", "2024-03-05 12:00:10.000000", max) + "\r\n" +
                  line("2024-03-05 13:00:00.000000", "2024-03-05 13:00:10.000000", 80) + '\n');
    // Here the long line ends the file without a line end, and at three times the bound it is not
    // just slightly too long.
    writeFile("20240306-block.comments",
              "#Record comments\n" +
                  line("2024-03-06 10:00:00.000000", "2024-03-06 10:00:10.000000", 80) + '\n' +
                  line("2024-03-06 11:00:00.000000", "2024-03-06 11:00:10.000000", 3 * max));
    map.load();
    EXPECT_EQ(column(map, 0), (QStringList{"2024-03-05 10:00:00", "2024-03-05 12:00:00",
                                           "2024-03-05 13:00:00", "2024-03-06 10:00:00"}));
    // The text that remains is the bound less the 59 bytes before it.
    EXPECT_EQ(map.comment(head("2024-03-05 12:00:00", "2024-03-05 12:00:10", 1)).size(),
              max - line("2024-03-05 12:00:00.000000", "2024-03-05 12:00:10.000000", 0).size())
        << "a line of exactly the bound is read whole";
    const QString warning =
        QStringLiteral("4 Skipped line %1 of '%2': it holds more than the %3 bytes a comment "
                       "line may");
    EXPECT_EQ(logged, (QStringList{
                          warning.arg(3).arg(dir.filePath("20240305-block.comments")).arg(max),
                          warning.arg(3).arg(dir.filePath("20240306-block.comments")).arg(max),
                      }));
}

// A comment file that cannot be read to its end (a failing disk) keeps the comments read before
// the failure and names the file, its last line read and the system's reason; a folder whose
// listing fails is named too, never taken for one without comment files.
TEST_F(CommentMapTest, AFailedReadOrListingIsNamedNotTakenForTheEnd)
{
    TestSupport::FaultDisk disk;
    if (!disk.isMounted()) {
        GTEST_SKIP() << "delayfs cannot mount here (scripts/setup installs FUSE 3)";
    }
    QByteArray content = "#Record comments\n";
    // Each line takes 74 bytes, so with the header the file holds 222017. The numbers all have
    // seven digits, which keeps the lines equally long and lets the surviving text tell how far
    // the reader came.
    for (int i = 0; i < 3000; ++i) {
        const QByteArray time = QByteArray::number(1000000 + i);
        content +=
            "2024-03-05 10:00:00.000000+00:00\t2024-03-05 10:00:10.000000\tions\tc" + time + '\n';
    }
    const QString name = QStringLiteral("20240305-block.comments");
    QFile backing(disk.backingPath() + QLatin1Char('/') + name);
    ASSERT_TRUE(backing.open(QIODevice::WriteOnly));
    backing.write(content);
    backing.close();
    CommentMap onDisk;
    onDisk.setFolder(disk.path());
    onDisk.setVariants(variants());
    // A load without faults first, to show that the file is good and that its last line wins.
    onDisk.load();
    ASSERT_EQ(logged, QStringList());
    ASSERT_EQ(onDisk.comment(head("2024-03-05 10:00:00", "2024-03-05 10:00:10", 1)),
              QStringLiteral("c1002999"));

    TestSupport::FaultDisk::Rule rule;
    rule.call = TestSupport::FaultDisk::Call::Read;
    rule.fault = TestSupport::FaultDisk::Fault::Eio;
    // 65536 bytes are the header, 885 whole comment lines and a part of the next, so the failure
    // falls well inside the file.
    rule.fromOffset = 64 * 1024;
    disk.inject(rule);
    onDisk.load();
    ASSERT_EQ(logged.size(), 1);
    const QString comment = onDisk.comment(head("2024-03-05 10:00:00", "2024-03-05 10:00:10", 1));
    // Every line holds a comment of the same record; the last one read wins.
    const int linesRead = comment.mid(1).toInt() - 1000000 + 2;
    // Only bounds are checked, as the exact line depends on the size of the reads. The whole file
    // has 3001 lines, so a smaller number proves that the load stopped early.
    EXPECT_GT(linesRead, 2);
    EXPECT_LT(linesRead, 3001);
    EXPECT_EQ(logged.front(), QStringLiteral("3 Failed to read '%1' after line %2: Input/output "
                                             "error. The comments after it are not shown.")
                                  .arg(disk.path() + QLatin1Char('/') + name)
                                  .arg(linesRead));

    disk.clearRules();
    logged.clear();
    // A listing that fails once is tried again; one that keeps failing is said.
    disk.injectFrom(TestSupport::FaultDisk::Call::Readdir, TestSupport::FaultDisk::Fault::Eio, 1);
    onDisk.load();
    EXPECT_EQ(logged, QStringList{QStringLiteral("3 Could not list the comment files in '%1': "
                                                 "Input/output error. Comments may be missing.")
                                      .arg(disk.path())});
}

// A comment file is written only with lines the reader reads and rewritten only when the reader
// would read it: a larger one is left as it is, with an error that says why.
TEST_F(CommentMapTest, NoLineOrFileIsWrittenThatTheReaderWouldPassOver)
{
    const auto a = head("2024-03-05 10:00:00", "2024-03-05 10:00:10", 1);
    // The text alone fills the bound, so the 59 bytes before it push the line over.
    const QString tooLong(int(CommentMap::kMaxLineBytes), QLatin1Char('y'));
    map.setComment(a, tooLong);
    const qint64 lineBytes =
        CommentMap::kMaxLineBytes +
        QByteArray("2024-03-05 10:00:00.000000\t2024-03-05 10:00:10.000000\tions\t").size();
    // Read without settling: the length is checked in the call itself, before a write is handed
    // on, and that is also why no file appears.
    EXPECT_EQ(map.saveError(a), QStringLiteral("Comment not saved: its line would hold %1 bytes, "
                                               "more than the %2 a comment line may")
                                    .arg(lineBytes)
                                    .arg(CommentMap::kMaxLineBytes));
    EXPECT_EQ(map.comment(a), tooLong) << "kept in memory, marked unsaved";
    EXPECT_EQ(file("20240305-block.comments"), "<missing>");

    // Sparse: as large as the bound says, without the disk it would take.
    const QString large = dir.filePath("20240306-block.comments");
    writeFile("20240306-block.comments", "#Record comments\n");
    // 64 MiB and one byte, 67108865, the smallest size above the bound.
    const qint64 largeSize = (qint64(64) << 20) + 1;
    ASSERT_TRUE(QFile::resize(large, largeSize));
    // Drops what the refused comment may have logged, so the list holds the reader's entries only.
    logged.clear();
    CommentMap reader;
    configure(reader);
    reader.load();
    EXPECT_EQ(logged, QStringList{QStringLiteral("4 Cannot open '%1': it holds %2 bytes, more "
                                                 "than the %3 that may be read")
                                      .arg(large)
                                      .arg(largeSize)
                                      .arg(qint64(64) << 20)});
    const auto b = head("2024-03-06 10:00:00", "2024-03-06 10:00:10", 1);
    // A rewrite has to read the file first, so the bound that stops the load stops this save too.
    map.setComment(b, QStringLiteral("later"));
    settle();
    EXPECT_EQ(map.saveError(b), QStringLiteral("Failed to read file '%1': it holds %2 bytes, more "
                                               "than the %3 a comment file may")
                                    .arg(large)
                                    .arg(largeSize)
                                    .arg(qint64(64) << 20));
    // An unchanged size shows that the file was neither cut nor replaced.
    EXPECT_EQ(QFileInfo(large).size(), largeSize);
}

} // namespace
