/*
 * Checks the files that PlainFileOutput keeps for each day by feeding it hand-made records, raw
 * records, spectra and log entries, then comparing what is on disk and what was logged. The
 * fixture gives each test a folder of its own, ready-made settings, and a list of the log entries
 * with source "filewriter". Tests build a writer, pass lines in and read the file back; a few
 * drive PlainFileOutput::File directly with prepare, writeLine and release. A block scope around a
 * writer closes its files and gives up its locks before the next step, so these scopes are part of
 * the tests. Where timing matters, a counter in milliseconds stands in for the clock. Time zone
 * and file size limit are changed through scoped helper objects.
 */
#include "datafiles/plain_file_output.h"

#include "data/reader/file_reader.h"

#include "datafiles/datafile_format.h"
#include "datafiles/day_file.h"
#include "datafiles/tests/record_heads.h"
#include "toval/lock_holders.h"
#include "toval/locked_file.h"
#include "toval/time_text.h"
#include "toval/yaml.h"
#include "spectra/unit.h"

#include <gtest/gtest.h>

#include <boost/signals2/connection.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/file_size_limit.h"
#include "support/qt_print.h"
#include "support/time_zone.h"
#include "support/non_finite.h"
#include "support/vectors.h"

using namespace Spectrometer;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using MeasurementTest::headAt;
using TestSupport::kNaN;
using TestSupport::ScopedTimeZone;
using TestSupport::vec;

namespace {

// The vectors in dataWith have to match these counts: two electrometers give two cells each for
// current, variance, raw current and voltage, and the one parameter "flow" gives one more. Opmode
// number 0 is printed as "ions" and 1 as "offset". Each call returns a new object, so two writers
// given "the same" metadata share its contents but not its address.
std::shared_ptr<RecordMetadata> makeMetadata(const QString &configuration = "orvo-7")
{
    auto metadata = std::make_shared<RecordMetadata>();
    metadata->instrumentConfiguration = configuration;
    metadata->totalElectrometers = 2;
    metadata->electrometerNames = {QStringLiteral("e0"), QStringLiteral("e1")};
    auto flow = std::make_shared<SystemVariable>();
    flow->name = QStringLiteral("flow");
    metadata->parameters.append(flow);
    metadata->opmodes = {OpmodeInfo{0, QStringLiteral("ions"), false},
                         OpmodeInfo{1, QStringLiteral("offset"), true}};
    return metadata;
}

// The second electrometer has no current but does have a variance of 1.0. The expected lines show
// what follows from that: the variance cell is left empty along with its current, while the raw
// current is spelled "nan". The single parameter is NaN and gives an empty cell. Passing NaN as
// the current empties both current cells and both variance cells.
RecordData dataWith(double current, std::vector<std::shared_ptr<RecordFlag>> flags = {})
{
    RecordData data;
    data.cur = vec({current, kNaN});
    data.curvar = vec({0.25, 1.0});
    data.rawcur = vec({current, kNaN});
    data.volt = vec({1.5, kNaN});
    data.params = vec({kNaN});
    data.flags = std::move(flags);
    return data;
}

// Head and data are copied into new shared objects, so a test can go on changing its own copies
// after the record has been handed over.
FullRecordPointer fullRecordOf(const RecordHead &head, const RecordData &data)
{
    auto record = std::make_shared<FullRecord>();
    record->head = std::make_shared<RecordHead>(head);
    record->data = std::make_shared<RecordData>(data);
    return record;
}

class PlainFileOutputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // The listener sits on the root logger and keeps only entries whose source is
        // "filewriter". Tests compare the exact number of entries, so anything logged under
        // another source must stay out. Tests that build a File themselves give their logger this
        // same source name for that reason.
        m_connection = Log::rootLogger()->addListener([this](const Log::Entry &entry) {
            if (entry.source == QStringLiteral("filewriter")) {
                m_log.push_back({entry.level, entry.message});
            }
        });
    }
    // The listener captures the fixture by pointer, so it has to be disconnected before the
    // fixture and its m_log are destroyed; the root logger would otherwise go on calling into a
    // dead object.
    void TearDown() override { m_connection.disconnect(); }

    // Gives the least a writer needs: a folder, metadata and one variant named "block", which puts
    // "-block" into the file names. The variant sits at key 0, which is where tests reach it as
    // variants[0]. The program log is off here and tests that want raw data switch it on
    // themselves. The default argument is evaluated at each call, so repeated calls carry equal
    // but separate metadata.
    PlainFileOutput::Settings
    settings(const std::shared_ptr<RecordMetadata> &metadata = makeMetadata()) const
    {
        PlainFileOutput::Settings result;
        result.path = m_dir.path();
        result.saveLog = false;
        result.metadata = metadata;
        PlainFileOutput::VariantSettings block;
        block.name = QStringLiteral("block");
        result.variants.insert(0, block);
        return result;
    }

    QString path(const QString &name) const { return m_dir.filePath(name); }

    // Today's records file with one line, in a folder every account may read.
    QString recordsFileOthersMayRead()
    {
        // QTemporaryDir creates its folder for the owner alone. Without this change the account
        // nobody could not even reach the file whose lock it is meant to take.
        EXPECT_EQ(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755), 0);
        {
            // The writer must be gone before the name is returned: while it has the file open it
            // also holds the lock, and the callers want another process to take that lock.
            PlainFileOutput first(settings());
            first.writeRecords(headAt("2024-03-05 07:00:00", 0), dataWith(1.0));
        }
        return path("20240305-block.records");
    }

    // The file's lines without line ends; the file must end with a line feed.
    QList<QByteArray> lines(const QString &name) const
    {
        // A file that cannot be opened gives an empty list, so a test that calls first() or last()
        // on the result needs the file to exist; several assert the size beforehand.
        QFile file(path(name));
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        // Taking off the final line feed before splitting avoids an empty entry at the end:
        // "a\nb\n" becomes the two lines "a" and "b". An empty file fails the expectation and
        // gives one empty line.
        QByteArray content = file.readAll();
        EXPECT_TRUE(content.endsWith('\n')) << name.toStdString();
        content.chop(1);
        return content.split('\n');
    }

    int count(const QList<QByteArray> &fileLines, const QByteArray &line) const
    {
        return int(std::count(fileLines.begin(), fileLines.end(), line));
    }

    QTemporaryDir m_dir;
    // Level and message in order of arrival. The levels seen in these tests are 3 for failures
    // that lose lines, 4 for cut lines and foreign locks, and 5 for writing that has resumed.
    // Tests clear the list just before the step they look at, so that indexes and sizes count from
    // there.
    std::vector<std::pair<int, QString>> m_log;
    boost::signals2::connection m_connection;
};

} // namespace

TEST_F(PlainFileOutputTest, RecordsFileHoldsHeaderBlockThenLinesAsPassedIn)
{
    PlainFileOutput writer(settings());
    writer.fullRecord(fullRecordOf(headAt("2024-03-05 05:08:09.012345", 2), dataWith(2e-15)));
    writer.fullRecord(fullRecordOf(headAt("2024-03-05 05:08:10", 2, 1), dataWith(kNaN)));

    // The writer is still alive at this point. Reading the complete lines here means that they
    // must be in the file once the call that writes them returns, and not only after the file is
    // closed.
    const QList<QByteArray> file = lines("20240305-block.records");
    ASSERT_GE(file.size(), 5);
    EXPECT_EQ(file.first(), "# Tessaro records");

    // The YAML block is every "# " line up to the column line.
    QByteArray yaml;
    // Starts at 1 to step over the title line and stops at the column line, the first one without
    // "# ". From here on i is the index of the column line, which is why the file must end two
    // data lines later, at size i + 3.
    int i = 1;
    for (; i < file.size() && file.at(i).startsWith("# "); ++i) {
        yaml += file.at(i).mid(2) + '\n';
    }
    const QVariantMap header = Toval::readYaml(yaml).value(0).toMap();
    EXPECT_EQ(header.value("file type").toString(), "records");
    EXPECT_EQ(header.value("dataproc variant").toString(), "block");
    EXPECT_EQ(header.value("total electrometers").toInt(), 2);
    EXPECT_TRUE(header.value("software").toString().startsWith("Tessaro "));

    ASSERT_EQ(file.size(), i + 3);
    EXPECT_EQ(file.at(i), "begin_time\tend_time\topmode\tcur_0\tcur_1\tcurvar_0\tcurvar_1"
                          "\trawcur_0\trawcur_1\tvolt_0\tvolt_1\tflow\tflags");
    // Times are passed in as UTC and printed as local time with the offset: 05:08:09.012345 at two
    // hours gives 07:08:09.012345+02:00, and the end lies one second later. After the opmode come
    // cur 2e-15 and an empty cell, curvar 0.25 and an empty cell, rawcur 2e-15 and nan, volt 1.5
    // and an empty cell, then empty cells for flow and flags.
    EXPECT_EQ(file.at(i + 1), "2024-03-05 07:08:09.012345+02:00\t2024-03-05 07:08:10.012345+02:00"
                              "\tions\t2e-15\t\t0.25\t\t2e-15\tnan\t1.5\t\t\t");
    EXPECT_EQ(file.at(i + 2), "2024-03-05 07:08:10.000000+02:00\t2024-03-05 07:08:11.000000+02:00"
                              "\toffset\t\t\t\t\tnan\tnan\t1.5\t\t\t");
    EXPECT_TRUE(m_log.empty());
}

TEST_F(PlainFileOutputTest, LinesReadBackToTheValuesPassedIn)
{
    const RecordHead head = headAt("2024-03-05 05:08:09.012345", 2);
    RecordData data;
    data.cur = vec({-1.234567e-14, kNaN});
    data.curvar = vec({3.3e-30, 5.0});
    data.rawcur = vec({kNaN, 98765.4321});
    data.volt = vec({kNaN, -0.000123456789});
    data.params = vec({1013.25});
    {
        PlainFileOutput writer(settings());
        writer.writeRecords(head, data);
    }

    // Only one data line was written, so the last line holds the cells and the one before it the
    // column names. Both are split by the same function, which lets the test look up a cell by the
    // name of its column.
    const QList<QByteArray> file = lines("20240305-block.records");
    ASSERT_GE(file.size(), 2);
    const QList<QByteArray> columns = DataFile::splitCells(file.at(file.size() - 2));
    // The carriage return imitates a line from a file with Windows line ends. The flags cell is
    // the last one and is empty here, so the final expectation of this test holds only if
    // splitting drops the carriage return instead of leaving it in that cell.
    const QList<QByteArray> cells = DataFile::splitCells(file.last() + '\r');
    ASSERT_EQ(cells.size(), columns.size());

    ptime begin;
    boost::posix_time::time_duration offset;
    // The text holds local time plus offset, and parsing must separate them again:
    // "07:08:09.012345+02:00" has to come back as 05:08:09.012345 and two hours, down to the
    // microsecond.
    parseTimeText(QString::fromUtf8(cells.at(0)), begin, offset);
    EXPECT_EQ(begin, head.beginTime);
    EXPECT_EQ(offset, head.beginUtcOffset);

    // Expected per column; NaN stands for an empty cell, except that raw currents say "nan".
    const std::vector<std::pair<const char *, double>> expected = {
        {"cur_0", -1.234567e-14}, {"cur_1", kNaN},
        {"curvar_0", 3.3e-30},    {"curvar_1", kNaN},
        {"rawcur_0", kNaN},       {"rawcur_1", 98765.4321},
        {"volt_0", kNaN},         {"volt_1", -0.000123456789},
        {"flow", 1013.25}};
    for (const auto &[column, value] : expected) {
        SCOPED_TRACE(column);
        const QByteArray cell = cells.at(columns.indexOf(column));
        if (std::isnan(value)) {
            EXPECT_EQ(cell, QByteArray(column).startsWith("rawcur") ? "nan" : "");
            continue;
        }
        bool ok = false;
        // Six significant digits: the relative rounding error is at most 5e-6.
        EXPECT_NEAR(cell.toDouble(&ok) / value, 1.0, 5e-6);
        EXPECT_TRUE(ok);
    }
    EXPECT_EQ(cells.last(), "");
}

TEST_F(PlainFileOutputTest, RecordsGoToTheFileOfTheirLocalDay)
{
    PlainFileOutput writer(settings());
    // 23:59:59.9 and 00:00:00.1 local (+02:00); 22:30 UTC +02:00 is already 6 March.
    writer.writeRecords(headAt("2024-03-05 21:59:59.9", 2), dataWith(1.0));
    writer.writeRecords(headAt("2024-03-05 22:00:00.1", 2), dataWith(2.0));
    writer.writeRecords(headAt("2024-03-05 22:30:00", 2), dataWith(3.0));

    const QList<QByteArray> day5 = lines("20240305-block.records");
    const QList<QByteArray> day6 = lines("20240306-block.records");
    ASSERT_FALSE(day5.isEmpty());
    ASSERT_GE(day6.size(), 2);
    EXPECT_TRUE(day5.last().startsWith("2024-03-05 23:59:59.900000+02:00\t"));
    EXPECT_TRUE(day6.at(day6.size() - 2).startsWith("2024-03-06 00:00:00.100000+02:00\t"));
    EXPECT_TRUE(day6.last().startsWith("2024-03-06 00:30:00.000000+02:00\t"));
    // The third record belongs to the day file that the second one opened, so it must be appended
    // under the same header block.
    EXPECT_EQ(count(day6, "# Tessaro records"), 1);
}

// Lines are built in a reused buffer and file names are remembered per day: every file must
// still hold, after its header block, exactly the lines formatted one by one, in order, also
// for names that change within a day and for records that alternate between days.
TEST_F(PlainFileOutputTest, DayFilesHoldExactlyTheLinesFormattedOneByOne)
{
    const std::shared_ptr<RecordMetadata> metadata = makeMetadata();
    struct Case
    {
        const char *pattern;
        std::vector<const char *> names;
    };
    // The first pattern changes its name once a day. The second adds the local hour, so the name
    // changes within a day as well; a name remembered per day alone would put lines into the wrong
    // file.
    const std::vector<Case> cases = {
        {"%Y%m%d", {"20240305-block.records", "20240306-block.records"}},
        {"%Y%m%d-%2H",
         {"20240305-23-block.records", "20240306-00-block.records", "20240306-01-block.records"}},
    };
    // The times are UTC and get two hours added, and they jump back on purpose. With the hourly
    // pattern the local hours run 23, 23, 00, 23, 00, 01, 01, 00, so files are left and taken up
    // again. The values mix short and long texts, so that leftovers in a reused buffer would show.
    const std::vector<std::pair<const char *, double>> records = {
        {"2024-03-05 21:00:00", 1.25e-14},      {"2024-03-05 21:59:59.5", -3.3e-30},
        {"2024-03-05 22:00:00.25", 98765.4321}, {"2024-03-05 21:59:59.75", kNaN},
        {"2024-03-05 22:59:59", 0.1},           {"2024-03-05 23:00:00", 1e300},
        {"2024-03-05 23:10:00", 123456.5},      {"2024-03-05 22:10:00", -0.000123456789}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pattern);
        QTemporaryDir dir;
        PlainFileOutput::Settings pattern = settings(metadata);
        pattern.path = dir.path();
        pattern.fileNamePattern = QString::fromLatin1(c.pattern);
        // Collects, per file name, the lines that the formatting functions give when called one at
        // a time. The name is worked out from the begin time plus its offset, as the day and hour
        // in a file name are local.
        std::map<QString, QByteArray> expected;
        {
            PlainFileOutput writer(pattern);
            for (const auto &[time, value] : records) {
                const RecordHead head = headAt(time, 2);
                const RecordData data = dataWith(value);
                writer.writeRecords(head, data);
                const QString name =
                    formatTime(head.beginTime + head.beginUtcOffset, pattern.fileNamePattern) +
                    QStringLiteral("-block.records");
                expected[name] +=
                    DataFile::recordsLine(head, data, *metadata, pattern.timeFormat, {}) + '\n';
            }
        }
        // Comparing the number of names first makes sure that the list in the case covers every
        // file the records lead to; the loop then looks only at listed names.
        ASSERT_EQ(expected.size(), c.names.size());
        for (const char *name : c.names) {
            SCOPED_TRACE(name);
            QFile file(QDir(dir.path()).filePath(QString::fromLatin1(name)));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            const QByteArray content = file.readAll();
            const QByteArray columns = DataFile::recordsColumnLine(*metadata) + '\n';
            // The position must be above 0: -1 would mean that there is no column line and 0 that
            // no header stands before it. What follows the column line is compared up to the end
            // of the file, so a second header block after a return to this file would fail the
            // test too.
            const int body = content.indexOf(columns);
            ASSERT_GT(body, 0);
            EXPECT_EQ(content.mid(body + columns.size()), expected[QString::fromLatin1(name)]);
        }
    }
}

TEST_F(PlainFileOutputTest, LogRollsOverAtLocalMidnight)
{
    // Log entries carry no offset of their own as records do, and their day follows the local zone
    // of the process. The zone has to be set before the toLocalTime calls below, which convert
    // with whatever zone is in force.
    const ScopedTimeZone zone("Europe/Tallinn");
    PlainFileOutput::Settings logOnly = settings();
    logOnly.saveLog = true;
    PlainFileOutput writer(logOnly);

    // Tallinn is UTC+02:00 in March: 21:59:59 UTC is 23:59:59 local.
    Log::Entry before;
    before.level = 6;
    before.source = QStringLiteral("dataproc");
    // A message of two lines must not look like two entries: the second line is written with a
    // leading tab and without a time, so "a\nb" becomes an entry ending in "a" followed by a line
    // holding a tab and "b".
    before.message = QStringLiteral("a\nb");
    before.time = QDateTime(QDate(2024, 3, 5), QTime(21, 59, 59, 500), Qt::UTC).toLocalTime();
    Log::Entry after = before;
    after.message = QStringLiteral("c");
    after.time = QDateTime(QDate(2024, 3, 5), QTime(22, 0, 0, 250), Qt::UTC).toLocalTime();
    writer.addLogEntry(before);
    writer.addLogEntry(after);

    EXPECT_EQ(lines("20240305.log"),
              QList<QByteArray>(
                  {"# Tessaro program log", "2024-03-05 23:59:59.500\tinfo\tdataproc\ta", "\tb"}));
    EXPECT_EQ(
        lines("20240306.log"),
        QList<QByteArray>({"# Tessaro program log", "2024-03-06 00:00:00.250\tinfo\tdataproc\tc"}));
}

TEST_F(PlainFileOutputTest, ContinuingWithTheSameHeaderWritesNoNewBlock)
{
    const RecordHead head = headAt("2024-03-05 07:00:00", 0);
    {
        PlainFileOutput writer(settings());
        writer.writeRecords(head, dataWith(1.0));
    }
    const QList<QByteArray> first = lines("20240305-block.records");
    {
        // This writer gets newly made metadata with equal contents, so the match with the header
        // already in the file has to come from what it says and not from any object kept by the
        // first writer.
        PlainFileOutput writer(settings());
        writer.writeRecords(head, dataWith(2.0));
        // New settings reopen the file; the header still matches.
        writer.setSettings(settings());
        writer.writeRecords(head, dataWith(3.0));
    }
    const QList<QByteArray> second = lines("20240305-block.records");
    // Exactly the two new data lines are added, although the file was opened twice more: once by
    // the second writer and once after setSettings.
    EXPECT_EQ(second.size(), first.size() + 2);
    EXPECT_EQ(count(second, "# Tessaro records"), 1);
    EXPECT_EQ(second.mid(0, first.size()), first);
}

TEST_F(PlainFileOutputTest, ContinuingWithAChangedHeaderAppendsANewBlock)
{
    const RecordHead head = headAt("2024-03-05 07:00:00", 0);
    {
        PlainFileOutput writer(settings(makeMetadata("orvo-7")));
        writer.writeRecords(head, dataWith(1.0));
    }
    const QList<QByteArray> first = lines("20240305-block.records");
    {
        // Only the instrument configuration differs, yet lines after it must not stand under a
        // header that says "orvo-7". The old block with its line stays untouched, and the new
        // block follows it in the same file.
        PlainFileOutput writer(settings(makeMetadata("orvo-8")));
        writer.writeRecords(head, dataWith(2.0));
    }
    const QList<QByteArray> second = lines("20240305-block.records");
    // The whole block again (same length: only one value changed), then the line.
    ASSERT_EQ(second.size(), 2 * first.size());
    EXPECT_EQ(second.at(first.size()), "# Tessaro records");
    EXPECT_TRUE(second.contains("# instrument configuration: orvo-8"));
    EXPECT_TRUE(second.last().startsWith("2024-03-05 07:00:00.000000\t"));
}

TEST_F(PlainFileOutputTest, CutLastLineIsSetAsideBesideTheFileWhenItIsReopened)
{
    // What a kill, a full disk or another program leaves: a line without its end. Cut inside its
    // last cell, it would read back as a whole row with a wrong number ("0.0" of "0.0124563"),
    // so it leaves the day file, but only into "<name>.torn", never into nothing.
    const QByteArray whole = "2024-03-05 06:00:00.000000\tions\t1\n";
    struct Case
    {
        const char *name;
        QByteArray before;
        QByteArray fragment;
    };
    // The first case is cut inside a number, which would pass for a valid value. The second makes
    // the search for the last line feed go back more than 10000 bytes. The third has no line feed
    // at all, so the whole file is the fragment and nothing is left in it afterwards.
    const Case cases[] = {
        {"cut_in_a_cell", "# Tessaro records\n" + whole, "2024-03-05 06:00:01.000000\tions\t0.0"},
        {"cut_longer_than_a_page", "# Tessaro records\n" + whole,
         "2024-03-05 06:00:01.000000\t" + QByteArray(10000, '5')},
        {"no_line_feed_at_all", QByteArray(), QByteArray(99620, 'n')},
    };
    const ptime day = time_from_string("2024-03-05 07:00:00");
    Log::Logger logger(QStringLiteral("filewriter"));
    for (const Case &c : cases) {
        // With checkHeader a header that already matches is kept; without it the block is written
        // at each opening, as for raw data. The cut line has to be set aside before either choice
        // is made, since a block appended straight after a fragment would join onto it.
        for (const bool checkHeader : {true, false}) {
            const QString name =
                QStringLiteral("%1-%2.txt").arg(QLatin1String(c.name)).arg(checkHeader);
            SCOPED_TRACE(name.toStdString());
            {
                QFile partial(path(name));
                ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
                partial.write(c.before + c.fragment);
            }
            m_log.clear();
            PlainFileOutput::File file(path(name), {"# Tessaro records"});
            file.checkHeader = checkHeader;
            file.logger = &logger;
            // prepare opens the file for the given day and does the work under test: it moves the
            // fragment away, then writes the header if one is due. writeLine adds the line feed
            // itself, and release closes the file so that the test reads its final state.
            file.prepare(day);
            file.writeLine("next");
            file.release();

            QFile written(path(name));
            ASSERT_TRUE(written.open(QIODevice::ReadOnly));
            const QByteArray content = written.readAll();
            EXPECT_FALSE(content.contains(c.fragment)) << content.left(200).toStdString();
            // A new block is due either because one is written at each opening or because nothing
            // is left of the old contents, as in the third case.
            const bool blockAgain = !checkHeader || c.before.isEmpty();
            EXPECT_EQ(content,
                      c.before + (blockAgain ? "# Tessaro records\n" : "") + QByteArray("next\n"));
            QFile aside(path(name + ".torn"));
            ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
            // The side file gets a line feed that the fragment did not have, so that a later
            // fragment starts on a line of its own.
            EXPECT_EQ(aside.readAll(), c.fragment + '\n');
            ASSERT_EQ(m_log.size(), 1u);
            EXPECT_EQ(m_log[0],
                      std::make_pair(4, QStringLiteral("Moved %1 bytes of a cut last line from "
                                                       "\"%2\" to \"%3\"")
                                            .arg(c.fragment.size())
                                            .arg(path(name), path(name + ".torn"))));
        }
    }
}

TEST_F(PlainFileOutputTest, CutLinesOfTheDayLogAreSetAsideAndReported)
{
    const ScopedTimeZone zone("UTC");
    PlainFileOutput::Settings logOnly = settings();
    logOnly.saveLog = true;
    const QString name = path("20240305.log");
    Log::Entry entry;
    entry.level = 6;
    entry.source = QStringLiteral("dataproc");
    entry.message = QStringLiteral("after");
    entry.time = QDateTime(QDate(2024, 3, 5), QTime(8, 0, 0), Qt::UTC).toLocalTime();
    // Twice: the side file keeps every cut line set aside, each on a line of its own.
    for (const QByteArray &fragment : {QByteArray("2024-03-05 07:00:00.000\tinfo\tdata"),
                                       QByteArray("2024-03-05 07:30:00.000\terr")}) {
        {
            // Append mode creates the file in the first round. In the second round the fragment
            // lands after the complete line that the writer of the first round left there.
            QFile partial(name);
            ASSERT_TRUE(partial.open(QIODevice::Append));
            partial.write(fragment);
        }
        m_log.clear();
        // Made anew in each round, because cut lines are looked for when a file is opened. It goes
        // out of scope at the end of the round, which releases the file before the next fragment
        // is appended from outside.
        PlainFileOutput writer(logOnly);
        writer.addLogEntry(entry);
        ASSERT_EQ(m_log.size(), 1u);
        EXPECT_EQ(m_log[0], std::make_pair(4, QStringLiteral("Moved %1 bytes of a cut last line "
                                                             "from \"%2\" to \"%3\"")
                                                  .arg(fragment.size())
                                                  .arg(name, name + ".torn")));
    }
    // In the first round the fragment was all the file had, so the title was written afresh. In
    // the second round the title was still there and is not repeated, and neither fragment remains
    // between the lines.
    EXPECT_EQ(lines("20240305.log"),
              QList<QByteArray>({"# Tessaro program log",
                                 "2024-03-05 08:00:00.000\tinfo\tdataproc"
                                 "\tafter",
                                 "2024-03-05 08:00:00.000\tinfo\tdataproc\tafter"}));
    EXPECT_EQ(lines("20240305.log.torn"), QList<QByteArray>({"2024-03-05 07:00:00.000\tinfo\tdata",
                                                             "2024-03-05 07:30:00.000\terr"}));
}

TEST_F(PlainFileOutputTest, ShortWriteIsCutBackAtOnce)
{
    struct Case
    {
        const char *name;
        bool checkHeader;
        QList<QByteArray> header;
    };
    // Covers the three ways a file can treat its header, because cutting back must leave the file
    // open and in step with its contents in each of them. Were the file closed and opened again
    // instead, the second case would gain another block.
    const Case cases[] = {
        {"checked_header", true, {"# Tessaro records"}},
        {"header_at_every_opening", false, {"# Tessaro raw data"}},
        {"no_header", true, {}},
    };
    const ptime day = time_from_string("2024-03-05 07:00:00");
    const QByteArray longLine(300, 'x');
    Log::Logger logger(QStringLiteral("filewriter"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_log.clear();
        const QString name = QStringLiteral("%1.txt").arg(QLatin1String(c.name));
        PlainFileOutput::File file(path(name), c.header);
        file.checkHeader = c.checkHeader;
        file.logger = &logger;
        file.prepare(day);
        file.writeLine("first");
        const qint64 sizeBefore = QFileInfo(path(name)).size();
        {
            // Lets the file grow by 100 bytes more. The line needs 301 with its line feed, so the
            // first 100 bytes reach the disk and the rest is refused: a short write as a full disk
            // would cause it. The limit is lifted at the end of this block, before the next good
            // line.
            TestSupport::FileSizeLimit limit(sizeBefore + 100);
            ASSERT_TRUE(limit.isActive());
            try {
                file.writeLine(longLine);
                ADD_FAILURE() << "the write past the limit succeeded";
            } catch (const FileOutputError &error) {
                EXPECT_EQ(error.reason(), QStringLiteral("File too large"));
                EXPECT_EQ(error.message(),
                          QStringLiteral("Failed to write into file \"%1\": File too large. Data "
                                         "was lost!")
                              .arg(path(name)));
            }
        }
        // Cut back before anything else could be appended.
        EXPECT_EQ(QFileInfo(path(name)).size(), sizeBefore);
        // The 100 bytes are reported as dropped and not as moved: the caller has just been told by
        // the exception that this line is lost, so no side file is involved.
        ASSERT_EQ(m_log.size(), 1u);
        EXPECT_EQ(
            m_log[0].second,
            QStringLiteral("Dropped 100 bytes of a cut last line from \"%1\"").arg(path(name)));

        // Calling prepare again for the same day, after the failed write, must find the file ready
        // to go on where "first" ended.
        file.prepare(day);
        file.writeLine("good");
        file.release();
        const QList<QByteArray> written = lines(name);
        ASSERT_GE(written.size(), 2);
        EXPECT_FALSE(written.contains(QByteArray(100, 'x')));
        EXPECT_EQ(written.last(), "good");
        // The file stayed open at its last line end: no new header block (a raw data file gets
        // one at every opening).
        EXPECT_EQ(written.at(written.size() - 2), "first");
    }
}

TEST_F(PlainFileOutputTest, OneLostRecordIsSaidInTheSingular)
{
    PlainFileOutput writer(settings());
    const QString name = path("20240305-block.records");
    // A folder at the name of the day file makes opening fail without depending on permissions,
    // which would not stop a test run as root. Removing the folder later lets the next line
    // succeed.
    ASSERT_TRUE(QDir(m_dir.path()).mkdir("20240305-block.records"));
    writer.writeRecords(headAt("2024-03-05 07:00:00", 0), dataWith(1.0));
    ASSERT_TRUE(QDir(name).removeRecursively());
    writer.writeRecords(headAt("2024-03-05 07:00:01", 0), dataWith(1.0));
    ASSERT_FALSE(m_log.empty());
    EXPECT_EQ(m_log.back(), std::make_pair(5, QStringLiteral("File output: writing into \"%1\" "
                                                             "again; 1 record was lost.")
                                                  .arg(name)));
}

TEST_F(PlainFileOutputTest, FailuresAreLoggedOnceSummarisedAndEndWhenWritingWorksAgain)
{
    // Moved by hand, so that a minute passes at once and the counts are exact. The clock handed to
    // the writer holds a reference to this variable, which is therefore declared before the writer
    // and outlives it.
    std::int64_t nowMs = 0;
    PlainFileOutput writer(settings());
    writer.setClock([&nowMs] { return nowMs; });
    QSignalSpy shown(&writer, &PlainFileOutput::writeFailureChanged);

    // A folder where the day file should be: every line of that day fails to open it.
    const QString name = path("20240305-block.records");
    ASSERT_TRUE(QDir(m_dir.path()).mkdir("20240305-block.records"));
    const QString failure =
        QStringLiteral(
            "Failed to open file \"%1\": it is a folder, not a regular file. Data was lost!")
            .arg(name);
    // Three failures, at 0, 1000 and 2000 ms. The first is logged in full and shown; the other two
    // are only counted.
    for (int i = 0; i < 3; ++i) {
        writer.writeRecords(headAt("2024-03-05 07:00:00", 0), dataWith(1.0));
        nowMs += 1000;
    }
    ASSERT_EQ(m_log.size(), 1u);
    EXPECT_EQ(m_log[0], std::make_pair(3, QStringLiteral("File output error: ") + failure));
    // Emitted once for the three failures, with the short reason first and the whole message
    // second. A receiver is thus not called again for every lost line.
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0],
              QVariantList({QStringLiteral("it is a folder, not a regular file"), failure}));

    // A minute after the first report the repeats are summarised, and again a minute later.
    nowMs = 60'000;
    // This fourth failure comes 60 seconds after the first report, so it brings out the summary:
    // two repeats from before and this one make "3 times". The fifth, at the same moment, starts
    // the next count.
    writer.writeRecords(headAt("2024-03-05 07:00:01", 0), dataWith(1.0));
    writer.writeRecords(headAt("2024-03-05 07:00:02", 0), dataWith(1.0));
    ASSERT_EQ(m_log.size(), 2u);
    EXPECT_EQ(m_log[1].second, QStringLiteral("File output error repeated 3 times: ") + failure);

    ASSERT_TRUE(QDir(name).removeRecursively());
    writer.writeRecords(headAt("2024-03-05 07:00:03", 0), dataWith(1.0));
    // The line that succeeds adds two entries: first the one repeat still pending, then the total.
    // All five failed records count as lost: three in the loop and two at the one-minute mark.
    ASSERT_EQ(m_log.size(), 4u);
    EXPECT_EQ(m_log[2].second, QStringLiteral("File output error repeated once: ") + failure);
    EXPECT_EQ(m_log[3], std::make_pair(5, QStringLiteral("File output: writing into \"%1\" again; "
                                                         "5 records were lost.")
                                              .arg(name)));
    // Two empty texts tell the receiver that the failure is over, so that it can take down what it
    // shows.
    ASSERT_EQ(shown.size(), 2);
    EXPECT_EQ(shown[1], QVariantList({QString(), QString()}));
    EXPECT_TRUE(lines("20240305-block.records").last().startsWith("2024-03-05 07:00:03.000000\t"));
}

// A day file that fails to open and gets no later line before the writer's end: the end says how
// many records it lost, which no "writing into ... again" will.
TEST_F(PlainFileOutputTest, FailuresNotWrittenAgainBeforeTheEndAreCounted)
{
    const QString name = path("20240305-block.records");
    ASSERT_TRUE(QDir(m_dir.path()).mkdir("20240305-block.records"));
    {
        // The writer has to end inside this scope, since the count is expected from its
        // destruction and m_log is read right after it.
        PlainFileOutput writer(settings());
        for (int i = 0; i < 2; ++i) {
            writer.writeRecords(headAt("2024-03-05 07:00:00", 0), dataWith(1.0));
        }
    }
    ASSERT_FALSE(m_log.empty());
    EXPECT_EQ(m_log.back(), std::make_pair(3, QStringLiteral("File output: 2 records were lost, "
                                                             "none written after the failure: 2 "
                                                             "from \"%1\".")
                                                  .arg(name)));
}

TEST_F(PlainFileOutputTest, AlternatingDaysNoticeWhatOthersAppendedMeanwhile)
{
    PlainFileOutput writer(settings());
    // Each of these four lines belongs to the other day than the one before, so each file is left
    // and opened again in turn. Finding its own header still in force, the writer must not repeat
    // it.
    writer.writeRecords(headAt("2024-03-05 23:59:59", 0), dataWith(1.0));
    writer.writeRecords(headAt("2024-03-06 00:00:01", 0), dataWith(2.0));
    writer.writeRecords(headAt("2024-03-05 23:59:59.5", 0), dataWith(3.0));
    writer.writeRecords(headAt("2024-03-06 00:00:01.5", 0), dataWith(4.0));
    EXPECT_EQ(count(lines("20240305-block.records"), "# Tessaro records"), 1);
    EXPECT_EQ(count(lines("20240306-block.records"), "# Tessaro records"), 1);

    // While the 5 March file is closed another program appends a block of its own.
    {
        QFile other(path("20240305-block.records"));
        ASSERT_TRUE(other.open(QIODevice::Append));
        other.write("# Tessaro records\n# other: 1\n");
    }
    // Going back to 5 March opens that file again. The last block in it now comes from the other
    // program, so the writer's own header no longer applies to what follows and has to be written
    // once more.
    writer.writeRecords(headAt("2024-03-05 23:59:59.75", 0), dataWith(5.0));
    const QList<QByteArray> day5 = lines("20240305-block.records");
    // One block from the first opening, one from the other program and one written on return make
    // three titles.
    EXPECT_EQ(count(day5, "# Tessaro records"), 3);
    EXPECT_EQ(count(day5, "# other: 1"), 1);
    EXPECT_TRUE(day5.last().startsWith("2024-03-05 23:59:59.750000\t"));
    // The column line directly before the data line shows that a whole block was written again and
    // not just its title.
    EXPECT_EQ(day5.at(day5.size() - 2).left(10), "begin_time");
}

TEST_F(PlainFileOutputTest, RawFileGetsItsBlockAtEveryOpening)
{
    PlainFileOutput::Settings raw = settings();
    raw.saveRaw = true;
    // The arguments are the sizes, two electrometers and one diagnostic value, and match the
    // metadata, so the line gets two voltage cells and one "flow" cell.
    auto record = std::make_shared<RawRecord>(2, 1);
    record->time = time_from_string("2024-03-05 07:08:09.5");
    record->receivedTime = record->time;
    record->opmode = 0;
    record->electrometers = vec({1.5, kNaN});
    // Only the first electrometer is marked valid. In the file that becomes "10", with
    // electrometer 0 as the leftmost character.
    record->electrometerValid.setBit(0);
    record->diagnostics = vec({0.25});

    PlainFileOutput writer(raw);
    writer.rawRecord(record);
    // Called from the writer's own thread, this takes effect at once and makes the next record
    // open the file again. The settings are equal to the old ones, so the second block comes from
    // the opening alone.
    writer.setSettings(raw);
    writer.rawRecord(record);

    const QList<QByteArray> file = lines("20240305.rawdata");
    EXPECT_EQ(count(file, "# Tessaro raw data"), 2);
    EXPECT_EQ(count(file, "time\topmode\tcomputertime\tvolt_0\tvolt_1\tvalidity_bitmap\tflow"), 2);
    // Raw values have nine fixed decimals, unlike the six significant digits of the records file,
    // and a missing value is spelled "nan".
    EXPECT_EQ(count(file, "2024-03-05 07:08:09.500000\tions\t2024-03-05 07:08:09.500000"
                          "\t1.500000000\tnan\t10\t0.250000000"),
              2);
}

TEST_F(PlainFileOutputTest, RawFileWithACutLastLineSetsItAsideBeforeItsBlock)
{
    QFile partial(path("20240305.rawdata"));
    ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
    // The complete title line is kept and the piece after it is the cut line. Without its line
    // feed the next block would be glued to "io".
    partial.write("# Tessaro raw data\n2024-03-05 06:00:00.000000\tio");
    partial.close();

    PlainFileOutput::Settings raw = settings();
    raw.saveRaw = true;
    auto record = std::make_shared<RawRecord>(2, 1);
    record->time = time_from_string("2024-03-05 07:08:09");
    record->receivedTime = record->time;
    record->opmode = 0;
    record->electrometers = vec({1.0, 2.0});
    record->diagnostics = vec({3.0});
    PlainFileOutput writer(raw);
    writer.rawRecord(record);

    const QList<QByteArray> file = lines("20240305.rawdata");
    ASSERT_GE(file.size(), 3);
    EXPECT_EQ(file.at(0), "# Tessaro raw data");
    // Two titles in a row: the one that was in the file before and the one that starts the new
    // block. The fragment that stood between them is gone.
    EXPECT_EQ(file.at(1), "# Tessaro raw data");
    EXPECT_EQ(file.last(), "2024-03-05 07:08:09.000000\tions\t2024-03-05 07:08:09.000000"
                           "\t1.000000000\t2.000000000\t00\t3.000000000");
    EXPECT_EQ(lines("20240305.rawdata.torn"),
              QList<QByteArray>({"2024-03-05 06:00:00.000000\tio"}));
}

TEST_F(PlainFileOutputTest, SecondWriterOnTheSameDayFileIsRefused)
{
    const RecordHead head = headAt("2024-03-05 07:00:00", 0);
    PlainFileOutput first(settings());
    first.writeRecords(head, dataWith(1.0));

    // Both writers live in the same process on purpose. The lock has to keep two open files apart
    // even there, which a lock that belonged to the process as a whole would not do.
    PlainFileOutput second(settings());
    second.writeRecords(head, dataWith(2.0));
    second.writeRecords(head, dataWith(3.0));
    first.writeRecords(head, dataWith(4.0));

    const QString name = path("20240305-block.records");
    const QString message =
        QStringLiteral("File output error: Failed to lock file \"%1\" for writing. Data was lost!")
            .arg(name);
    // The same failure again is counted, not logged line by line.
    ASSERT_EQ(m_log.size(), 1u);
    EXPECT_EQ(m_log[0], std::make_pair(3, message));

    const QList<QByteArray> file = lines("20240305-block.records");
    EXPECT_TRUE(file.at(file.size() - 2).contains("\tions\t1\t"));
    EXPECT_TRUE(file.last().contains("\tions\t4\t"));

    // Shows that the refusal rests on the lock of the file itself: any LockedFile opened on that
    // name is turned away while the first writer holds it, and not only another PlainFileOutput.
    Toval::LockedFile third;
    EXPECT_FALSE(third.open(name, QIODevice::Append));
}

TEST_F(PlainFileOutputTest, FolderIsCreatedWithItsParentsOrTheFailureLogged)
{
    PlainFileOutput::Settings nested = settings();
    nested.path = path("a/b/c");
    // The slash in the pattern makes the year a folder of its own, so the writer must create
    // "a/b/c/2024" with all its parents before it can open "0305-block.records".
    nested.fileNamePattern = QStringLiteral("%Y/%m%d");
    PlainFileOutput writer(nested);
    writer.writeRecords(headAt("2024-03-05 07:00:00", 0), dataWith(1.0));
    EXPECT_TRUE(QFile::exists(path("a/b/c/2024/0305-block.records")));

    // A regular file stands where a parent folder would have to be. Creating "plain/sub" then
    // fails with the system's "Not a directory", which has to appear in the log together with the
    // path.
    QFile blocker(path("plain"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    PlainFileOutput::Settings blocked = settings();
    blocked.path = path("plain/sub");
    PlainFileOutput failing(blocked);
    failing.writeRecords(headAt("2024-03-05 07:00:00", 0), dataWith(1.0));
    ASSERT_EQ(m_log.size(), 1u);
    EXPECT_EQ(
        m_log[0].second,
        QStringLiteral(
            "File output error: Failed to create path \"%1\": Not a directory. Data was lost!")
            .arg(path("plain/sub")));
}

TEST_F(PlainFileOutputTest, FlagsAreDeclaredOncePerOpening)
{
    const auto note = std::make_shared<RecordFlag>(QStringLiteral("note 1"));
    const auto twoLines = std::make_shared<RecordFlag>(QStringLiteral("two\nlines"));
    const RecordHead head = headAt("2024-03-05 07:00:00", 0);
    {
        PlainFileOutput writer(settings());
        // The same flag is passed twice to show that the declaration is written once while the
        // cell keeps both mentions, "!2e!2e".
        writer.writeRecords(head, dataWith(1.0, {note, note}));
        writer.writeRecords(head, dataWith(2.0, {twoLines, note}));
    }
    {
        PlainFileOutput writer(settings());
        // The header still matches, so no new block is written for this writer. The flag is
        // declared again nonetheless: declarations count for one opening of the file.
        writer.writeRecords(head, dataWith(3.0, {note}));
    }
    // SHA-1 "note 1" = 2eba..., "two\nlines" = e821... (worked out independently).
    const QList<QByteArray> file = lines("20240305-block.records");
    ASSERT_GE(file.size(), 6);
    const int n = file.size();
    // The last six lines are a declaration of 2e, its line, a declaration of e8, its line, then
    // the declaration of 2e from the second writer and its line. The id is the start of the SHA-1
    // of the flag's text, here two hex digits, "2e" from "2eba".
    EXPECT_EQ(file.at(n - 6), "# flag 2e: note 1");
    EXPECT_TRUE(file.at(n - 5).endsWith("\t!2e!2e"));
    // A text with a line feed is written in quotes with the feed escaped, so that a declaration
    // stays on one line. Parsing that line further down must give the real line feed back.
    EXPECT_EQ(file.at(n - 4), "# flag e8: \"two\\nlines\"");
    EXPECT_TRUE(file.at(n - 3).endsWith("\t!e8!2e"));
    EXPECT_EQ(file.at(n - 2), "# flag 2e: note 1");
    EXPECT_TRUE(file.at(n - 1).endsWith("\t!2e"));

    QByteArray id;
    QString text;
    ASSERT_TRUE(DataFile::parseFlagDeclarationLine(file.at(n - 4), &id, &text));
    EXPECT_EQ(text, "two\nlines");
}

// A writer going back and forth between two days opens each file again: the flag must be
// declared again in each opening before a line names it.
TEST_F(PlainFileOutputTest, FlagsAreDeclaredAgainWhenADayFileIsOpenedAgain)
{
    const auto note = std::make_shared<RecordFlag>(QStringLiteral("note 1"));
    {
        PlainFileOutput writer(settings());
        // The file of 5 March is opened twice: for the first record and again for the third, after
        // the detour to 6 March. The fourth record finds it still open, so no declaration comes
        // before that one.
        for (const char *time : {"2024-03-05 07:00:00", "2024-03-06 07:00:00",
                                 "2024-03-05 08:00:00", "2024-03-05 09:00:00"}) {
            writer.writeRecords(headAt(time, 0), dataWith(1.0, {note}));
        }
    }
    const QList<QByteArray> day5 = lines("20240305-block.records");
    ASSERT_GE(day5.size(), 5);
    const int n = day5.size();
    EXPECT_EQ(day5.at(n - 5), "# flag 2e: note 1");
    EXPECT_TRUE(day5.at(n - 4).startsWith("2024-03-05 07:00:00"));
    EXPECT_EQ(day5.at(n - 3), "# flag 2e: note 1");
    EXPECT_TRUE(day5.at(n - 2).startsWith("2024-03-05 08:00:00"));
    EXPECT_TRUE(day5.at(n - 1).startsWith("2024-03-05 09:00:00"));
    EXPECT_TRUE(day5.at(n - 1).endsWith("\t!2e"));
    const QList<QByteArray> day6 = lines("20240306-block.records");
    ASSERT_GE(day6.size(), 2);
    EXPECT_EQ(day6.at(day6.size() - 2), "# flag 2e: note 1");
}

TEST_F(PlainFileOutputTest, ProvisionalAndPerSampleRecordsStayOutOfFiles)
{
    PlainFileOutput::Settings all = settings();
    all.variants[0].saveDiagnostics = true;
    all.variants[0].saveCurrents = true;
    PlainFileOutput writer(all);
    const RecordHead head = headAt("2024-03-05 07:00:00", 0);
    RecordData provisional = dataWith(1.0);
    provisional.provisional = true;
    RecordHead perSample = head;
    perSample.perSample = true;

    // fullRecord turns down both kinds of record before any file is touched; the checks that
    // follow ask that the files do not even exist, although all three kinds are switched on.
    writer.fullRecord(fullRecordOf(head, provisional));
    writer.fullRecord(fullRecordOf(perSample, dataWith(1.0)));
    EXPECT_FALSE(QFile::exists(path("20240305-block.records")));
    EXPECT_FALSE(QFile::exists(path("20240305-block.diagnostics")));
    EXPECT_FALSE(QFile::exists(path("20240305-block.currents")));

    // Called directly, the writing methods decide for themselves: a provisional record is left out
    // of records and currents, but writeDiagnostics does write it.
    writer.writeRecords(head, provisional);
    writer.writeCurrents(head, provisional);
    writer.writeDiagnostics(head, provisional);
    EXPECT_FALSE(QFile::exists(path("20240305-block.records")));
    EXPECT_FALSE(QFile::exists(path("20240305-block.currents")));
    // Voltage 1.5, then an empty cell for the second electrometer and an empty one for the
    // parameter.
    EXPECT_EQ(lines("20240305-block.diagnostics").last(),
              "2024-03-05 07:00:00.000000\t2024-03-05 07:00:01.000000\tions\t1.5\t\t");

    // A record that is neither provisional nor per sample goes through fullRecord as usual, which
    // shows that the earlier refusals came from the marks on the records and not from the
    // settings.
    writer.fullRecord(fullRecordOf(head, dataWith(1.0)));
    EXPECT_EQ(lines("20240305-block.currents").last(),
              "2024-03-05 07:00:00.000000\t2024-03-05 07:00:01.000000\tions\t1\t\t0.25\t\t1\tnan");
    EXPECT_EQ(lines("20240305-block.currents").first(), "# Tessaro currents");
}

namespace {

SpectMath::SpectrumInfoPointer kindNamed(const char *name, int points)
{
    // The number of points decides how many cells a kind takes: one average and one deviation for
    // each point. Name and hash depend only on the arguments, so two calls with the same ones
    // describe the same kind in separate objects, as happens when writeEveryKind makes its own "a"
    // beside the one in the settings.
    auto info = std::make_shared<SpectMath::SpectrumInfo>();
    info->name = QString::fromLatin1(name);
    info->opmode = QStringLiteral("ions");
    for (int i = 0; i < points; ++i) {
        info->mobility_points.push_back(1.0 + i);
        info->radius_points.push_back(1.0 + i);
    }
    info->hash = QStringLiteral("P") + info->name;
    return info;
}

} // namespace

TEST_F(PlainFileOutputTest, SpectraFilesPerOpmodeWithSortedKinds)
{
    const auto b = kindNamed("b", 2);
    const auto a = kindNamed("a", 1);
    PlainFileOutput::Settings withSpectra = settings();
    withSpectra.variants[0].saveRecords = false;
    // Kinds are inserted as b, then a, while the columns are expected as a, then b. The order of
    // the columns must not depend on the order of the settings, or a header would cease to match
    // after a restart.
    withSpectra.spectra.insert(QStringLiteral("ions"), b);
    withSpectra.spectra.insert(QStringLiteral("ions"), a);
    PlainFileOutput writer(withSpectra);

    auto spectrum = std::make_shared<SpectMath::Spectrum>();
    spectrum->info = b;
    spectrum->values = vec({10.0, 20.0});
    spectrum->covariance = SpectMath::Spectrum::BandedMatrix(2, 2, 1, 1);
    // The file holds standard deviations, the square roots of the diagonal of the covariance, so 9
    // and 16 must come out as 3 and 4.
    spectrum->covariance(0, 0) = 9.0;  // deviation 3
    spectrum->covariance(1, 1) = 16.0; // deviation 4
    spectrum->status = SpectMath::Spectrum::kStatusComputed;
    // Keeps the two values but claims to be kind "a", which has one point. The writer must notice
    // that the sizes disagree and leave the cells of "a" empty, without losing the good spectrum
    // beside it.
    auto malformed = std::make_shared<SpectMath::Spectrum>(*spectrum);
    malformed->info = a; // two values for a kind of one point

    auto record = std::make_shared<SpectMath::SpectrumRecord>();
    record->head = std::make_shared<RecordHead>(headAt("2024-03-05 07:00:00", 0));
    record->spectra = {spectrum, malformed};
    writer.spectra(record);
    // Sent twice so that two equal lines are expected but just one warning about the malformed
    // spectrum.
    writer.spectra(record);
    auto skipped = std::make_shared<SpectMath::SpectrumRecord>(*record);
    skipped->skip = true;
    writer.spectra(skipped);
    // The settings name kinds for "ions" only. A record of opmode "offset" therefore has nowhere
    // to go, and no file may be created for it.
    auto offsetRecord = std::make_shared<SpectMath::SpectrumRecord>(*record);
    offsetRecord->head = std::make_shared<RecordHead>(headAt("2024-03-05 07:00:00", 0, 1));
    writer.spectra(offsetRecord);

    EXPECT_FALSE(QFile::exists(path("20240305-block.records")));
    EXPECT_FALSE(QFile::exists(path("20240305-block-offset.spectra")));
    const QList<QByteArray> file = lines("20240305-block-ions.spectra");
    ASSERT_GE(file.size(), 4);
    EXPECT_EQ(file.first(), "# Tessaro spectra");
    EXPECT_EQ(file.at(file.size() - 3),
              "begin_time\tend_time\topmode\tnd_avg(a, 1)\tnd_std(a, 1)\tnd_avg(b, 1)"
              "\tnd_avg(b, 2)\tnd_std(b, 1)\tnd_std(b, 2)");
    // Two empty cells for the average and deviation of "a", then both averages of "b", then both
    // deviations.
    const QByteArray expected =
        "2024-03-05 07:00:00.000000\t2024-03-05 07:00:01.000000\tions\t\t\t10\t20\t3\t4";
    EXPECT_EQ(file.at(file.size() - 2), expected);
    EXPECT_EQ(file.last(), expected);

    ASSERT_EQ(m_log.size(), 1u);
    EXPECT_EQ(m_log[0].first, 4);
    EXPECT_EQ(m_log[0].second,
              "Spectrum \"a\" has 2 values for 1 size points; its cells are left empty.");
}

// All kinds of lines share one buffer in the writer: a short line after a long one of another
// kind must leave nothing of the long one behind.
TEST_F(PlainFileOutputTest, EveryKindOfFileHoldsItsLinesFormattedOneByOne)
{
    const std::shared_ptr<RecordMetadata> metadata = makeMetadata();
    const auto kind = kindNamed("k", 20);
    PlainFileOutput::Settings all = settings(metadata);
    all.saveRaw = true;
    all.variants[0].saveDiagnostics = true;
    all.variants[0].saveCurrents = true;
    all.spectra.insert(QStringLiteral("ions"), kind);
    std::map<QString, QByteArray> expected;
    {
        PlainFileOutput writer(all);
        const QList<SpectMath::SpectrumInfoPointer> kinds{kind};
        // The three values print at different lengths, and the order of the calls below puts the
        // long spectra line of 40 value cells right before the short diagnostics line. A buffer
        // not emptied in between would leave old cells at the end of the shorter one.
        for (const double value : {1.0 / 3.0, -2.5e-14, 123456.5}) {
            const RecordHead head = headAt("2024-03-05 07:00:00", 0);
            const RecordData data = dataWith(value);
            auto spectrum = std::make_shared<SpectMath::Spectrum>();
            spectrum->info = kind;
            spectrum->values = boost::numeric::ublas::vector<double>(20, value * 1e6);
            spectrum->covariance = SpectMath::Spectrum::BandedMatrix(20, 20, 1, 1);
            spectrum->status = SpectMath::Spectrum::kStatusComputed;
            const SpectMath::SpectrumPointerList spectra{spectrum};
            auto raw = std::make_shared<RawRecord>(2, 1);
            raw->time = head.beginTime;
            raw->receivedTime = head.beginTime;
            raw->electrometers = vec({value, 1e300});
            raw->diagnostics = vec({value});

            writer.writeSpectra(head, spectra, false);
            writer.writeDiagnostics(head, data);
            writer.rawRecord(raw);
            writer.writeCurrents(head, data);
            writer.writeRecords(head, data);
            expected["20240305-block-ions.spectra"] +=
                DataFile::spectraLine(head, spectra, kinds, false, *metadata, all.timeFormat) +
                '\n';
            expected["20240305-block.diagnostics"] +=
                DataFile::diagnosticsLine(head, data, *metadata, all.timeFormat) + '\n';
            expected["20240305.rawdata"] += DataFile::rawLine(*raw, *metadata) + '\n';
            expected["20240305-block.currents"] +=
                DataFile::currentsLine(head, data, *metadata, all.timeFormat) + '\n';
            expected["20240305-block.records"] +=
                DataFile::recordsLine(head, data, *metadata, all.timeFormat, {}) + '\n';
        }
    }
    for (const auto &[name, body] : expected) {
        SCOPED_TRACE(name.toStdString());
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        // Longer than the data alone, since each file must have a header in front. The comparison
        // is made from the end, which spares the test from knowing how long that header is.
        ASSERT_GT(content.size(), body.size());
        EXPECT_EQ(content.right(body.size()), body);
        // The byte just before the expected lines must end a line. Otherwise the first expected
        // line could be the tail of a longer, wrong one and still compare equal.
        EXPECT_EQ(content.at(content.size() - body.size() - 1), '\n');
    }
}

TEST_F(PlainFileOutputTest, WithoutMetadataNothingIsWritten)
{
    // All kinds are switched on, so what keeps the folder empty is the missing metadata alone.
    // This includes the program log, whose lines need no metadata for their own sake.
    PlainFileOutput::Settings none = settings(nullptr);
    none.saveLog = true;
    none.saveRaw = true;
    PlainFileOutput writer(none);
    writer.writeRecords(headAt("2024-03-05 07:00:00", 0), dataWith(1.0));
    Log::Entry entry;
    entry.message = QStringLiteral("x");
    writer.addLogEntry(entry);
    EXPECT_TRUE(QDir(m_dir.path()).isEmpty());
}

TEST_F(PlainFileOutputTest, SettingsFromAnotherThreadApplyInTheWritersThread)
{
    PlainFileOutput writer(settings(nullptr));
    // join ensures that the call has returned before the writer is used again. Since it was made
    // from a thread other than the writer's, the settings wait as an event and the first record
    // still meets the old ones, which have no metadata and so give no file.
    std::thread other([&] { writer.setSettings(settings()); });
    other.join();
    const RecordHead head = headAt("2024-03-05 07:00:00", 0);
    writer.writeRecords(head, dataWith(1.0));
    EXPECT_FALSE(QFile::exists(path("20240305-block.records")));

    // Delivers the waiting event in the writer's thread, after which the same record is written.
    QCoreApplication::processEvents();
    writer.writeRecords(head, dataWith(1.0));
    EXPECT_TRUE(QFile::exists(path("20240305-block.records")));
}

namespace {

// One line of every kind the writer writes, all of one day, at `second` past 07:00 UTC.
void writeEveryKind(PlainFileOutput &writer, int second)
{
    // The second goes into the time, the values and the log message, so each call gives lines that
    // differ from those of the other calls. It must lie between 0 and 59, because the log entry
    // below puts it into a QTime.
    const ptime time = time_from_string("2024-03-05 07:00:00") + boost::posix_time::seconds(second);
    auto raw = std::make_shared<RawRecord>(2, 1);
    raw->time = time;
    raw->receivedTime = time;
    raw->opmode = 0;
    raw->electrometers = vec({double(second), 0.0});
    raw->diagnostics = vec({0.0});
    writer.rawRecord(raw);

    RecordHead head = MeasurementTest::headAt("2024-03-05 07:00:00", 0);
    // Replaces the times that headAt worked out. Offsets are set to zero, so the file of the day
    // and the printed time follow UTC directly.
    head.beginTime = time;
    head.endTime = time + boost::posix_time::seconds(1);
    head.beginUtcOffset = head.endUtcOffset = boost::posix_time::time_duration();
    writer.writeRecords(head, dataWith(double(second)));

    auto spectrum = std::make_shared<SpectMath::Spectrum>();
    spectrum->info = kindNamed("a", 1);
    spectrum->values = vec({double(second)});
    spectrum->covariance = SpectMath::Spectrum::BandedMatrix(1, 1, 0, 0);
    spectrum->status = SpectMath::Spectrum::kStatusComputed;
    writer.writeSpectra(head, {spectrum}, false);

    Log::Entry entry;
    entry.level = 6;
    entry.source = QStringLiteral("dataproc");
    entry.message = QStringLiteral("line %1").arg(second);
    entry.time = QDateTime(QDate(2024, 3, 5), QTime(7, 0, second), Qt::UTC).toLocalTime();
    writer.addLogEntry(entry);
}

} // namespace

TEST_F(PlainFileOutputTest, DayFileOrFolderRemovedWhileOpenGoesOnInANewFileAndSaysSo)
{
    const ScopedTimeZone zone("UTC");
    const QStringList kinds = {"20240305.rawdata", "20240305-block.records",
                               "20240305-block-ions.spectra", "20240305.log"};
    struct Case
    {
        const char *name;
        // Done to the folder "data" and its file of one kind, or to all of them.
        std::function<void(QDir &, const QString &)> act;
        // Where the first line should still be, relative to the test folder; empty: nowhere.
        const char *movedTo;
    };
    // Each action is given the folder and the name of one file. In the last column "%1" stands for
    // that name, and an empty text says that the contents are gone altogether.
    const Case cases[] = {
        {"file_removed", [](QDir &folder, const QString &kind) { folder.remove(kind); }, ""},
        {"file_moved_away",
         [](QDir &folder, const QString &kind) { folder.rename(kind, kind + ".old"); },
         "data/%1.old"},
        {"folder_removed", [](QDir &folder, const QString &) { folder.removeRecursively(); }, ""},
        {"folder_moved_away",
         [](QDir &folder, const QString &) {
             QDir(folder.absolutePath() + "/..").rename("data", "data.old");
         },
         "data.old/%1"},
    };
    // The name is looked up once a second: a line after that goes into the new file; a line
    // before it into the gone file, and into the new one at the next look or when the file is
    // closed. Lines written since the last look (line 1) may have gone into the gone file as
    // well, so they are written again; lines seen in place (line 0) are not.
    for (const bool lookedUpFirst : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(lookedUpFirst ? "looked_up_before_the_line" : "looked_up_at_closing");
            QTemporaryDir dir;
            ASSERT_TRUE(dir.isValid());
            PlainFileOutput::Settings all = settings();
            all.path = dir.filePath("data");
            all.saveRaw = true;
            all.saveLog = true;
            all.spectra.insert(QStringLiteral("ions"), kindNamed("a", 1));
            // Declared before the writer, because the clock refers to it and the writer has to be
            // destroyed first.
            std::int64_t nowMs = 0;
            auto writer = std::make_unique<PlainFileOutput>(all);
            writer->setClock([&nowMs] { return nowMs; });
            writeEveryKind(*writer, 0);
            nowMs += 1000;
            writeEveryKind(*writer, 1);
            for (const QString &kind : kinds) {
                ASSERT_TRUE(QFile::exists(dir.filePath("data/" + kind))) << kind.toStdString();
            }
            const bool eachFile = QByteArray(c.name).startsWith("file");
            for (const QString &kind : kinds) {
                QDir folder(dir.filePath("data"));
                // Actions on single files are done for each of the four. An action on the folder
                // affects them all at once, so it is done only for the first name; a second time
                // there would be no folder left.
                if (eachFile || kind == kinds.first()) {
                    c.act(folder, kind);
                }
            }
            m_log.clear();
            if (lookedUpFirst) {
                nowMs += 1000;
            }
            writeEveryKind(*writer, 2);
            if (!lookedUpFirst) {
                // Destroying the writer closes its files, and that is when the missing name is
                // noticed in this variant. Both remembered lines, 1 and 2, are then written into a
                // new file.
                writer.reset();
            }

            for (const QString &kind : kinds) {
                SCOPED_TRACE(kind.toStdString());
                const QString name = dir.filePath("data/" + kind);
                QFile file(name);
                ASSERT_TRUE(file.open(QIODevice::ReadOnly));
                const QList<QByteArray> written = file.readAll().split('\n');
                ASSERT_GE(written.size(), 3);
                EXPECT_TRUE(written.first().startsWith("# Tessaro ")) << written.first().data();
                QList<QByteArray> dataLines;
                std::copy_if(written.begin(), written.end(), std::back_inserter(dataLines),
                             [](const QByteArray &line) { return line.startsWith("2024-"); });
                ASSERT_EQ(dataLines.size(), 2);
                EXPECT_TRUE(dataLines.at(0).startsWith("2024-03-05 07:00:01"))
                    << dataLines.at(0).data();
                EXPECT_TRUE(dataLines.at(1).startsWith("2024-03-05 07:00:02"))
                    << dataLines.at(1).data();
                EXPECT_NE(std::find(m_log.begin(), m_log.end(),
                                    std::make_pair(
                                        3, QStringLiteral("Data file \"%1\" was removed or moved "
                                                          "away while being written; writing "
                                                          "goes on in a new file at that name.")
                                               .arg(name))),
                          m_log.end());
                if (*c.movedTo) {
                    // The file moved away keeps what it had.
                    QFile moved(dir.filePath(QString::fromLatin1(c.movedTo).arg(kind)));
                    ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
                    const QByteArray content = moved.readAll();
                    EXPECT_TRUE(content.contains("\n2024-03-05 07:00:00"));
                    EXPECT_TRUE(content.contains("\n2024-03-05 07:00:01"));
                    EXPECT_EQ(content.contains("\n2024-03-05 07:00:02"), !lookedUpFirst);
                }
            }
        }
    }
}

TEST_F(PlainFileOutputTest, LinksPipesAndSocketsAtADayFileNameAreRefusedAndOtherFilesGoOn)
{
    const QString name = path("20240305-block.records");
    const QString victim = path("notes.txt");
    // The missing final line feed is a bait: a writer that followed the link would take the last
    // line for a cut one, move it to a side file and append its own block to somebody's notes.
    const QByteArray notes = "keep\nlast line without its end";
    struct Case
    {
        const char *name;
        std::function<bool()> make;
        QString reason;
    };
    int socketFd = -1;
    // Each case puts something other than a regular file at the name of the records file, and each
    // reason must name what it is. The second link points to nothing, so following it would create
    // a file elsewhere.
    const Case cases[] = {
        {"link_to_a_file_of_this_account",
         [&] {
             QFile file(victim);
             return file.open(QIODevice::WriteOnly) && file.write(notes) == notes.size() &&
                    QFile::link(victim, name);
         },
         "it is a link, not a regular file"},
        {"dangling_link", [&] { return QFile::link(path("elsewhere"), name); },
         "it is a link, not a regular file"},
        {"named_pipe", [&] { return ::mkfifo(QFile::encodeName(name).constData(), 0644) == 0; },
         "it is a pipe, not a regular file"},
        {"socket",
         [&] {
             sockaddr_un address = {};
             address.sun_family = AF_UNIX;
             const QByteArray native = QFile::encodeName(name);
             // The address was zeroed and one byte is held back, so the path stays terminated. The
             // path of the temporary folder has to fit into sun_path for the socket to end up at
             // the intended name.
             std::strncpy(address.sun_path, native.constData(), sizeof(address.sun_path) - 1);
             socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             return socketFd >= 0 &&
                    ::bind(socketFd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
         },
         "it is a socket, not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the last case left at the name, since linking, mkfifo and bind all fail if
        // it is taken. The raw data file goes as well, so that its last line must come from this
        // round.
        QFile::remove(name);
        QFile::remove(path("20240305.rawdata"));
        ASSERT_TRUE(c.make());
        m_log.clear();
        PlainFileOutput::Settings raw = settings();
        raw.saveRaw = true;
        PlainFileOutput writer(raw);
        QSignalSpy shown(&writer, &PlainFileOutput::writeFailureChanged);

        // In a thread of its own: a writer stuck in open() must fail this test, not hang it.
        auto done = std::async(std::launch::async, [&] { writeEveryKind(writer, 1); });
        // Opening a pipe for writing waits until somebody opens it for reading. If the writer is
        // stuck in that, the test becomes the reader for a moment, which lets the open return and
        // the thread end; the future would otherwise wait for it at destruction.
        if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            const int reader = ::open(QFile::encodeName(name).constData(), O_RDONLY | O_NONBLOCK);
            done.wait();
            ::close(reader);
            ADD_FAILURE() << "the writer blocked opening " << name.toStdString();
        }

        const QString failure =
            QStringLiteral("Failed to open file \"%1\": %2. Data was lost!").arg(name, c.reason);
        // Compares with a stand-by value when nothing was logged, so that a missing message fails
        // the expectation instead of reading past the end of an empty list.
        EXPECT_EQ(m_log.empty() ? std::make_pair(0, QString()) : m_log[0],
                  std::make_pair(3, QStringLiteral("File output error: ") + failure));
        EXPECT_EQ(shown.empty() ? QVariantList() : shown[0], QVariantList({c.reason, failure}));
        EXPECT_TRUE(QFileInfo(name).isSymLink() || !QFileInfo(name).isFile());
        // The other kinds are written as if nothing had happened.
        EXPECT_TRUE(lines("20240305.rawdata").last().startsWith("2024-03-05 07:00:01"));
        EXPECT_FALSE(QFile::exists(path("elsewhere")));
        // The notes file is made in the first case and stays, so its contents are compared in the
        // later cases too.
        QFile kept(victim);
        if (kept.open(QIODevice::ReadOnly)) {
            EXPECT_EQ(kept.readAll(), notes);
        }
        EXPECT_FALSE(QFile::exists(victim + ".torn"));
        // The socket stays open while the writer meets it and is closed here. The descriptor is
        // set back to -1 so that the next round does not close the same number again.
        if (socketFd >= 0) {
            ::close(socketFd);
            socketFd = -1;
        }
    }
}

// Why a lock of the account nobody cannot be held here (empty: it can).
QString foreignLockUnavailable()
{
    // Starting a process as another account with runuser takes root. The reason is returned as
    // text so that the tests can skip with it instead of failing.
    if (::geteuid() != 0) {
        return QStringLiteral("needs root to hold the lock as the account nobody");
    }
    if (QStandardPaths::findExecutable("runuser").isEmpty() ||
        QStandardPaths::findExecutable("flock").isEmpty()) {
        return QStringLiteral("needs runuser and flock");
    }
    return QString();
}

// An account that may only read the day file takes its lock and leaves it to a process it
// started: the lock list then names a process that has ended, which is no writer of ours. Its
// lock neither stops the lines nor takes them.
TEST_F(PlainFileOutputTest, DayFileLockLeftByAProcessThatHasEndedNeitherStopsNorTakesLines)
{
    const QString unavailable = foreignLockUnavailable();
    if (!unavailable.isEmpty()) {
        GTEST_SKIP() << unavailable.toStdString();
    }
    const QString runuser = QStandardPaths::findExecutable("runuser");
    const QString flock = QStandardPaths::findExecutable("flock");
    const QString name = recordsFileOthersMayRead();
    // flock(1) takes the lock and starts the shell, which inherits the descriptor; flock(1)
    // then ends, and the shell keeps the lock.
    QProcess holder;
    // The shell prints its own process number and then becomes sleep through exec, which keeps
    // that number. The number read from the output is thus that of the process that goes on
    // holding the inherited descriptor, and with it the lock.
    holder.start(runuser,
                 {"-u", "nobody", "--", flock, "-x", name, "-c", "echo locked $$; exec sleep 600"});
    ASSERT_TRUE(holder.waitForStarted(-1));
    QByteArray said;
    // Waits for the line feed and not just for the word, because the output may arrive in pieces
    // and half a process number would name another process. The loop also ends if the helper stops
    // early; the assertion then shows its error output.
    while (!said.contains('\n') && holder.state() == QProcess::Running) {
        holder.waitForReadyRead(-1);
        said += holder.readAllStandardOutput();
    }
    ASSERT_TRUE(said.startsWith("locked ")) << holder.readAllStandardError().toStdString();
    // Skips the seven characters of "locked ". The number is needed later to end the sleeping
    // process, which is no direct child of this test and would otherwise stay for ten minutes.
    const pid_t keeper = static_cast<pid_t>(said.mid(7).trimmed().toLongLong());
    ASSERT_GT(keeper, 0);
    struct stat file = {};
    ASSERT_EQ(::stat(QFile::encodeName(name).constData(), &file), 0);
    // Looks the lock up by device and inode. The list names the process that took the lock, which
    // is flock(1), and not the shell that shares its descriptor; the check below that the two
    // numbers differ makes sure of that.
    const std::vector<Toval::LockHolder> before = Toval::flockHolders(file.st_dev, file.st_ino);
    ASSERT_EQ(before.size(), 1u);
    ASSERT_NE(before.front().pid, keeper);
    // Ends the process that took the lock. Its descriptor is still open in the other one, so the
    // lock stays in force while its recorded owner no longer exists.
    ASSERT_EQ(::kill(static_cast<pid_t>(before.front().pid), SIGKILL), 0);
    ASSERT_TRUE(holder.waitForFinished(-1));
    const std::vector<Toval::LockHolder> after = Toval::flockHolders(file.st_dev, file.st_ino);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_FALSE(after.front().alive);

    PlainFileOutput writer(settings());
    QSignalSpy shown(&writer, &PlainFileOutput::writeFailureChanged);
    writer.writeRecords(headAt("2024-03-05 07:00:01", 0), dataWith(2.0));
    writer.writeRecords(headAt("2024-03-05 07:00:02", 0), dataWith(3.0));
    EXPECT_EQ(shown.size(), 0);
    // Two lines were written and the notice appears once. No failure was signalled, since nothing
    // was lost.
    ASSERT_EQ(m_log.size(), 1u);
    EXPECT_EQ(m_log[0].first, 4);
    EXPECT_EQ(m_log[0].second,
              QStringLiteral("\"%1\" is locked by process %2, which has ended and left its lock "
                             "to a process it started; its lines are written without the lock.")
                  .arg(name)
                  .arg(before.front().pid));
    ::kill(keeper, SIGKILL);

    const QList<QByteArray> file2 = lines("20240305-block.records");
    ASSERT_GE(file2.size(), 3);
    EXPECT_TRUE(file2.at(file2.size() - 2).startsWith("2024-03-05 07:00:01.000000\t"));
    EXPECT_TRUE(file2.last().startsWith("2024-03-05 07:00:02.000000\t"));
}

TEST_F(PlainFileOutputTest, DayFileLockOfAnAccountThatCannotWriteItNeitherStopsNorTakesLines)
{
    const QString unavailable = foreignLockUnavailable();
    if (!unavailable.isEmpty()) {
        GTEST_SKIP() << unavailable.toStdString();
    }
    const QString runuser = QStandardPaths::findExecutable("runuser");
    const QString flock = QStandardPaths::findExecutable("flock");
    const QString name = recordsFileOthersMayRead();
    // The point of this test is a lock held by someone who cannot write the file, so it first
    // makes sure that others really have no write permission.
    ASSERT_EQ(QFileInfo(name).permissions() & QFileDevice::WriteOther, 0);

    // flock(1) opens the file read-only: all an account that may only read it can do.
    QProcess holder;
    // The shell waits in "read x" with the lock held until it gets a line on its input. That lets
    // the test decide when the lock is given up.
    holder.start(runuser, {"-u", "nobody", "--", flock, "-x", name, "-c", "echo locked; read x"});
    ASSERT_TRUE(holder.waitForStarted(-1));
    QByteArray said;
    while (!said.contains("locked") && holder.state() == QProcess::Running) {
        holder.waitForReadyRead(-1);
        said += holder.readAllStandardOutput();
    }
    ASSERT_TRUE(said.contains("locked")) << holder.readAllStandardError().toStdString();

    PlainFileOutput writer(settings());
    QSignalSpy shown(&writer, &PlainFileOutput::writeFailureChanged);
    writer.writeRecords(headAt("2024-03-05 07:00:01", 0), dataWith(2.0));
    writer.writeRecords(headAt("2024-03-05 07:00:02", 0), dataWith(3.0));
    EXPECT_EQ(shown.size(), 0);
    ASSERT_EQ(m_log.size(), 1u);
    EXPECT_EQ(m_log[0].first, 4);
    // The process number in the middle of the message is not known here, so only the text before
    // and after it is compared.
    EXPECT_TRUE(
        m_log[0].second.startsWith(QStringLiteral("\"%1\" is locked by process ").arg(name)))
        << m_log[0].second.toStdString();
    EXPECT_TRUE(m_log[0].second.endsWith(
        " of user nobody, which cannot write it; its lines are written without the lock."))
        << m_log[0].second.toStdString();

    // The line feed ends the shell's "read", the helper exits and the lock is free. Waiting for
    // the end matters, as the next line is expected to take the lock.
    holder.write("\n");
    holder.closeWriteChannel();
    ASSERT_TRUE(holder.waitForFinished(-1));
    // The next line takes the lock back: a second writer of this account is refused again.
    writer.writeRecords(headAt("2024-03-05 07:00:03", 0), dataWith(4.0));
    // Being refused here proves that the writer did not go on without a lock for good: it tried
    // again with the line just written and now holds it.
    Toval::LockedFile second;
    EXPECT_FALSE(second.open(name, QIODevice::Append));

    const QList<QByteArray> file = lines("20240305-block.records");
    ASSERT_GE(file.size(), 4);
    EXPECT_TRUE(file.at(file.size() - 4).startsWith("2024-03-05 07:00:00.000000\t"));
    EXPECT_TRUE(file.at(file.size() - 3).startsWith("2024-03-05 07:00:01.000000\t"));
    EXPECT_TRUE(file.at(file.size() - 2).startsWith("2024-03-05 07:00:02.000000\t"));
    EXPECT_TRUE(file.last().startsWith("2024-03-05 07:00:03.000000\t"));
    // The file must still be readable by others after all this: writing without the lock is no
    // reason to shut the other account out.
    EXPECT_TRUE(QFileInfo(name).permissions() & QFileDevice::ReadOther);
}

TEST_F(PlainFileOutputTest, ProgramLogAtALinkIsRefusedAndSaidOnceUntilItWritesAgain)
{
    const ScopedTimeZone zone("UTC");
    const QString victim = path("notes.txt");
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // As in the test of links for the records file, the missing line feed would tempt a writer
        // that followed the link into cutting these notes.
        file.write("notes\nlast line without its end");
    }
    ASSERT_TRUE(QFile::link(victim, path("20240305.log")));
    PlainFileOutput::Settings logOnly = settings();
    logOnly.saveLog = true;
    PlainFileOutput writer(logOnly);
    QSignalSpy shown(&writer, &PlainFileOutput::writeFailureChanged);
    Log::Entry entry;
    entry.level = 6;
    entry.source = QStringLiteral("dataproc");
    entry.message = QStringLiteral("line");
    entry.time = QDateTime(QDate(2024, 3, 5), QTime(7, 0, 0), Qt::UTC).toLocalTime();
    for (int i = 0; i < 3; ++i) {
        writer.addLogEntry(entry);
    }

    const QString failure =
        QStringLiteral(
            "Failed to open file \"%1\": it is a link, not a regular file. Data was lost!")
            .arg(path("20240305.log"));
    ASSERT_EQ(m_log.size(), 1u);
    EXPECT_EQ(m_log[0], std::make_pair(3, QStringLiteral("File output error: ") + failure));
    // An idle log would keep the status bar marked long after the cause has gone.
    EXPECT_EQ(shown.size(), 0);
    QFile kept(victim);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "notes\nlast line without its end");

    // Once it writes again, the lines it lost are counted, and the next failure is said again.
    ASSERT_TRUE(QFile::remove(path("20240305.log")));
    writer.addLogEntry(entry);
    // The title and the one new line: the three lost entries are counted but not written
    // afterwards.
    EXPECT_EQ(lines("20240305.log").size(), 2);
    ASSERT_EQ(m_log.size(), 2u);
    EXPECT_EQ(m_log[1], std::make_pair(5, QStringLiteral("File output: writing into \"%1\" again; "
                                                         "3 lines of the program log were lost.")
                                              .arg(path("20240305.log"))));
    ASSERT_TRUE(QFile::link(victim, path("20240306.log")));
    // Moves on to the next day and thus to another file, which is again a link. The failure is
    // new, so it is logged at once although an earlier one had ended only just before.
    entry.time = entry.time.addDays(1);
    writer.addLogEntry(entry);
    writer.addLogEntry(entry);
    ASSERT_EQ(m_log.size(), 3u);
    const QString nextFailure = QString(failure).replace("0305", "0306");
    EXPECT_EQ(m_log[2], std::make_pair(3, QStringLiteral("File output error: ") + nextFailure));
    // The failures as the writer counts them for a summary (the viewer's save).
    ASSERT_EQ(writer.failures().size(), 2);
    EXPECT_EQ(writer.failures()[0].lost, 3);
    EXPECT_EQ(writer.failures()[1].lost, 2);
    // A writer that ends while its log fails says what it lost.
    m_log.clear();
    // Closes the files without ending the writer, which brings out the same closing report. It
    // names the 2 lines of the failure still going on; the 3 earlier ones were already told when
    // writing resumed.
    writer.applySettings();
    ASSERT_EQ(m_log.size(), 1u);
    EXPECT_EQ(m_log[0], std::make_pair(3, QStringLiteral("File output: 2 lines of the program log "
                                                         "were lost: ") +
                                              nextFailure));
}

namespace {

// Records files of one day at `second` past 07:00 UTC.
RecordHead headAtSecond(int second)
{
    // Shifts a head to the given second and makes it one second long, so that second 9 covers
    // 07:00:09 to 07:00:10. The end is set from the new begin, as the old one would still belong
    // to second 0.
    RecordHead head = headAt("2024-03-05 07:00:00", 0);
    head.beginTime += boost::posix_time::seconds(second);
    head.endTime = head.beginTime + boost::posix_time::seconds(1);
    return head;
}

} // namespace

// Another program had the folder from 07:00:10 to 07:00:20 (UTC) and wrote its own records of that
// time; records this one measured then, finalised only once it had the folder back, are counted
// and not written, so no two records of a day file overlap. Records of other times are written.
TEST_F(PlainFileOutputTest, RecordsOfATimeAnotherProgramHadTheFolderAreNotWrittenAfterwards)
{
    {
        PlainFileOutput writer(settings());
        const QDateTime heldFrom(QDate(2024, 3, 5), QTime(7, 0, 10), Qt::UTC);
        // Events are processed after each of the two calls, so that the change is in force before
        // the next record, also if the call was queued.
        writer.setHeldBack(true, heldFrom);
        QCoreApplication::processEvents();
        // Passed in while the folder belongs to the other program. It appears neither in the file
        // nor in the count of 2 lines at the end, which covers only records that come after the
        // folder was given back.
        writer.writeRecords(headAtSecond(12), dataWith(12));
        writer.setHeldBack(false, heldFrom.addSecs(10));
        QCoreApplication::processEvents();
        m_log.clear();
        // Each one second long: those that overlap 07:00:10 to 07:00:20 are not written, those
        // that only touch it are.
        for (const int second : {5, 9, 15, 19, 20, 21}) {
            // Second 9 ends exactly at the start of the span and second 20 begins exactly at its
            // end, so both are written. Seconds 15 and 19 lie inside and are the two that are
            // counted.
            writer.writeRecords(headAtSecond(second), dataWith(second));
        }
    }
    QList<QByteArray> written;
    for (const QByteArray &line : lines("20240305-block.records")) {
        if (line.startsWith("2024")) {
            // The first 19 characters are the time down to the second, which is enough to tell
            // these records apart.
            written.append(line.left(19));
        }
    }
    EXPECT_EQ(written, QList<QByteArray>({"2024-03-05 07:00:05", "2024-03-05 07:00:09",
                                          "2024-03-05 07:00:20", "2024-03-05 07:00:21"}));
    // The span is explained once, at the first line left out, and the number of lines follows in
    // an entry of its own, so two entries stand for any number of lines.
    ASSERT_EQ(m_log.size(), 2u);
    EXPECT_EQ(m_log[0],
              std::make_pair(4, QStringLiteral("File output: lines measured between 2024-03-05 "
                                               "07:00:10.000000 and 2024-03-05 07:00:20.000000 "
                                               "UTC, while the data folder was in use by another "
                                               "measurement program, are not written; that "
                                               "program's files hold its own records of that "
                                               "time.")));
    EXPECT_EQ(m_log[1],
              std::make_pair(4, QStringLiteral("File output: 2 lines measured while the data "
                                               "folder was in use by another measurement program "
                                               "were not written.")));
}

// Lines written again after their file was removed name flags declared before the last look
// at the file: the new file declares them again before those lines, so the viewer reads every
// flag.
TEST_F(PlainFileOutputTest, RecordsFileWrittenAgainDeclaresTheFlagsItsLinesNameFirst)
{
    const auto note = std::make_shared<RecordFlag>(QStringLiteral("note 1"));
    const auto other = std::make_shared<RecordFlag>(QStringLiteral("two\nlines"));
    const QString name = path("20240305-block.records");
    std::int64_t nowMs = 0;
    {
        PlainFileOutput writer(settings());
        writer.setClock([&nowMs] { return nowMs; });
        // This declares "note 1" and the line that uses it in the first file. One second later the
        // writer sees the file in place and no longer keeps that line, and with it the declaration
        // would be forgotten.
        writer.writeRecords(headAtSecond(0), dataWith(0.0, {note}));
        nowMs += 1000;
        // Seen in place: from here on only the lines after it are kept for writing again.
        writer.writeRecords(headAtSecond(1), dataWith(1.0, {note, other}));
        writer.writeRecords(headAtSecond(2), dataWith(2.0, {other}));
        ASSERT_TRUE(QFile::remove(name));
        nowMs += 1000;
        writer.writeRecords(headAtSecond(3), dataWith(3.0, {note}));
    }
    // Reading the file as the viewer does tests what counts: a flag id without a declaration
    // before it could not be turned back into its text.
    FileReader reader(SpectMath::standardUnits(), time_from_string("2024-03-05 00:00:00"),
                      time_from_string("2024-03-06 00:00:00"));
    reader.readFile(name);
    const auto &records = reader.datastore()->records;
    ASSERT_EQ(records.size(), 3u);
    const std::vector<std::vector<QString>> expected = {
        {"note 1", "two\nlines"}, {"two\nlines"}, {"note 1"}};
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<QString> texts;
        for (const auto &flag : records[i]->data->flags) {
            texts.push_back(flag->text());
        }
        EXPECT_EQ(texts, expected[i]);
    }
    // Each declared once, before its first use.
    const QList<QByteArray> written = lines("20240305-block.records");
    EXPECT_EQ(count(written, "# flag 2e: note 1"), 1);
    EXPECT_EQ(count(written, "# flag e8: \"two\\nlines\""), 1);
}

// Sync tools and editors replace a file by renaming a copy over it: the copy is the same file
// to the writer, which goes on in it and writes again only what the copy missed.
TEST_F(PlainFileOutputTest, DayFileReplacedByACopyIsContinuedWithoutRepeats)
{
    const ScopedTimeZone zone("UTC");
    const QStringList kinds = {"20240305.rawdata", "20240305-block.records",
                               "20240305-block-ions.spectra"};
    // Copied after the last line, or before it (that line then reached only the replaced file),
    // or even before the writer last saw the replaced file in place.
    struct Case
    {
        const char *name;
        // Lines written between the copy and the rename, and whether the name is looked up
        // between them.
        int linesBetween;
        bool lookedUpBetween;
        int dataLines;
    };
    // The expected number of lines follows from the loop below: 7 for seconds 0 to 6, plus what is
    // written between copying and renaming in five rounds. That gives 7, then 7 + 5 = 12, then 7 +
    // 10 = 17.
    const Case cases[] = {{"copied_after_the_line", 0, false, 7},
                          {"copied_before_the_line", 1, false, 12},
                          {"copied_before_the_last_look", 2, true, 17}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = QLatin1String(c.name);
        const QDir dir(path(folder));
        PlainFileOutput::Settings all = settings();
        all.path = dir.path();

        all.saveRaw = true;
        all.spectra.insert(QStringLiteral("ions"), kindNamed("a", 1));
        std::int64_t nowMs = 0;
        m_log.clear();
        {
            PlainFileOutput writer(all);
            writer.setClock([&nowMs] { return nowMs; });
            writeEveryKind(writer, 0);
            for (int second = 1; second < 6; ++second) {
                nowMs += 1000;
                writeEveryKind(writer, second);
                // Moved aside while the writer keeps the old one open.
                for (const QString &kind : kinds) {
                    const QString name = dir.filePath(kind);
                    // QFile::copy refuses to overwrite, so a copy still lying there would make it
                    // fail.
                    QFile::remove(name + ".copy");
                    ASSERT_TRUE(QFile::copy(name, name + ".copy"));
                }
                for (int line = 0; line < c.linesBetween; ++line) {
                    if (c.lookedUpBetween && line > 0) {
                        nowMs += 1000;
                    }
                    // Numbers from 10 to 51 keep these lines apart from those of seconds 0 to 6,
                    // so the search for repeats below cannot be misled. In the third case the
                    // clock moves on before the second of them, so the writer sees the old file in
                    // place once more although the copy lacks a line.
                    writeEveryKind(writer, second * 10 + line);
                }
                for (const QString &kind : kinds) {
                    const QString name = dir.filePath(kind);
                    // The system call replaces an existing file in one step, as the tools in
                    // question do. QFile::rename would refuse because the name is taken.
                    ASSERT_EQ(::rename(QFile::encodeName(name + ".copy").constData(),
                                       QFile::encodeName(name).constData()),
                              0);
                }
            }
            // Gives the writer a look after the last rename, so that it finds the last copy too
            // before it is closed.
            nowMs += 1000;
            writeEveryKind(writer, 6);
        }
        for (const QString &kind : kinds) {
            SCOPED_TRACE(kind.toStdString());
            const QList<QByteArray> written = lines(folder + "/" + kind);
            QList<QByteArray> dataLines;
            std::copy_if(written.begin(), written.end(), std::back_inserter(dataLines),
                         [](const QByteArray &line) { return line.startsWith("2024-"); });
            QList<QByteArray> seen;
            for (const QByteArray &line : dataLines) {
                // Lines that the copy already has must not be written a second time, while lines
                // it lacks must be there. This loop checks the first and the count after it the
                // second.
                EXPECT_FALSE(seen.contains(line)) << "repeated: " << line.data();
                seen.append(line);
            }
            EXPECT_EQ(dataLines.size(), c.dataLines);
            EXPECT_EQ(count(written, written.first()), 1) << "one header block";
            EXPECT_NE(std::find(m_log.begin(), m_log.end(),
                                std::make_pair(5, QStringLiteral("Data file \"%1\" was replaced "
                                                                 "by a copy while being written; "
                                                                 "writing goes on in the copy.")
                                                      .arg(dir.filePath(kind)))),
                      m_log.end());
        }
        // A replaced file must not be taken for a removed one as well: that would start a new file
        // and tell the user of a loss that did not happen.
        for (const auto &entry : m_log) {
            EXPECT_FALSE(entry.second.contains("removed or moved away"))
                << entry.second.toStdString();
        }
    }
}

// A side file that cannot be made (a link or a folder at its name) leaves the start of the cut
// line in the program log; the day file goes on.
TEST_F(PlainFileOutputTest, SideFileThatCannotBeMadeLeavesTheCutLineInTheLogAndTheFileGoesOn)
{
    const QString name = path("20240305.rawdata");
    const QString victim = path("victim.txt");
    struct Case
    {
        const char *name;
        std::function<bool()> make;
        QString reason;
        QByteArray fragment;
    };
    // 27 bytes of time and tab plus 5000 digits make 5027, well over the 1024 bytes that are
    // quoted in the log.
    const QByteArray longFragment = "2024-03-05 06:00:01.000000\t" + QByteArray(5000, '7');
    const Case cases[] = {
        {"link",
         [&] {
             QFile file(victim);
             return file.open(QIODevice::WriteOnly) && file.write("mine\n") == 5 &&
                    QFile::link(victim, name + ".torn");
         },
         "it is a link, not a regular file", "2024-03-05 06:00:01.000000\t0.\\x01\t"},
        {"folder", [&] { return QDir(m_dir.path()).mkdir("20240305.rawdata.torn"); },
         "it is a folder, not a regular file", longFragment},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the case before left behind. For a link this takes away the link and leaves
        // the file it points to; a folder needs the separate call.
        QFile::remove(name);
        QFile::remove(name + ".torn");
        QDir(name + ".torn").removeRecursively();
        ASSERT_TRUE(c.make());
        // The case holds the byte in its spelled-out form, and here it is swapped for the real
        // control byte with value 1. The file thus contains something that must not go into a log
        // line as it is.
        const QByteArray fragment = c.fragment.contains("\\x01")
                                        ? QByteArray("2024-03-05 06:00:01.000000\t0.\x01\t")
                                        : c.fragment;
        {
            QFile partial(name);
            ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
            partial.write("# Tessaro raw data\n" + fragment);
        }
        m_log.clear();
        PlainFileOutput::Settings raw = settings();
        raw.saveRaw = true;
        {
            PlainFileOutput writer(raw);
            writeEveryKind(writer, 1);
            writeEveryKind(writer, 2);
        }
        const QList<QByteArray> written = lines("20240305.rawdata");
        ASSERT_GE(written.size(), 2);
        EXPECT_TRUE(written.at(written.size() - 2).startsWith("2024-03-05 07:00:01"));
        EXPECT_TRUE(written.last().startsWith("2024-03-05 07:00:02"));
        EXPECT_FALSE(written.contains(fragment));
        // Tabs and control bytes are expected as readable escapes. The limit counts bytes of the
        // fragment before they are escaped: 1024 are shown and the other 4003 of the 5027 are
        // given as a number.
        const QString logged = c.fragment == longFragment
                                   ? QString::fromLatin1(fragment.left(1024).replace('\t', "\\t")) +
                                         QStringLiteral(" (the other %1 bytes were dropped)")
                                             .arg(fragment.size() - 1024)
                                   : QStringLiteral("2024-03-05 06:00:01.000000\\t0.\\x01\\t");
        EXPECT_NE(std::find(m_log.begin(), m_log.end(),
                            std::make_pair(3, QStringLiteral("Failed to set aside the cut last "
                                                             "line of \"%1\" into \"%2\": %3. Cut "
                                                             "%4 bytes from the file; they "
                                                             "began: %5")
                                                  .arg(name, name + ".torn", c.reason)
                                                  .arg(fragment.size())
                                                  .arg(logged))),
                  m_log.end());
        // The failure concerns the side file alone. No line passed in was lost, so the usual
        // message for lost data must not appear.
        for (const auto &entry : m_log) {
            EXPECT_FALSE(entry.second.startsWith("File output error"))
                << entry.second.toStdString();
        }
        QFile kept(victim);
        if (kept.open(QIODevice::ReadOnly)) {
            EXPECT_EQ(kept.readAll(), "mine\n");
        }
    }
}

// A file without line feeds at a day file's name (here 2 GiB, sparse) is no cut line of ours:
// only what a line can be is set aside, and the rest is said to be dropped.
TEST_F(PlainFileOutputTest, WhatIsSetAsideOfACutLineIsBounded)
{
    const QString name = path("20240305-block.records");
    const qint64 huge = qint64(2) << 30;
    {
        QFile sparse(name);
        ASSERT_TRUE(sparse.open(QIODevice::WriteOnly));
        // Gives the file its size without writing anything, so it takes hardly any room on disk.
        // It reads as zero bytes, among which there is no line feed, so the whole file counts as
        // one cut line.
        ASSERT_EQ(::ftruncate(sparse.handle(), huge), 0);
    }
    {
        PlainFileOutput writer(settings());
        writer.writeRecords(headAt("2024-03-05 07:00:00", 0), dataWith(1.0));
    }
    const qint64 bound = qint64(4) << 20;
    // The 4 MiB that are kept, plus the line feed that closes the fragment in the side file.
    EXPECT_EQ(QFileInfo(name + ".torn").size(), bound + 1);
    EXPECT_TRUE(lines("20240305-block.records").last().startsWith("2024-03-05 07:00:00"));
    // Both parts are told: 4194304 bytes moved and the other 2143289344 dropped, which together
    // are the 2 GiB of the file.
    EXPECT_NE(std::find(m_log.begin(), m_log.end(),
                        std::make_pair(4, QStringLiteral("Moved the first %1 bytes of a cut last "
                                                         "line of %2 bytes from \"%3\" to \"%4\" "
                                                         "and dropped the other %5: no line "
                                                         "written here is that long")
                                              .arg(bound)
                                              .arg(huge)
                                              .arg(name, name + ".torn")
                                              .arg(huge - bound))),
              m_log.end());
}

// On a full disk every line is cut back: said at once, then summarised as the failures are.
TEST_F(PlainFileOutputTest, CutBackLinesAreSummarised)
{
    const ptime day = time_from_string("2024-03-05 07:00:00");
    const QString name = path("day.records");
    Log::Logger logger(QStringLiteral("filewriter"));
    std::int64_t nowMs = 0;
    // The file is given a pointer to this function and no copy, so it is declared before the file
    // and has to live as long.
    const std::function<std::int64_t()> clock = [&nowMs] { return nowMs; };
    PlainFileOutput::File file(name, {"# Tessaro records"});
    file.logger = &logger;
    file.clockMs = &clock;
    file.prepare(day);
    file.writeLine("first");
    const qint64 sizeBefore = QFileInfo(name).size();
    // Makes the given number of writes fail, 100 ms apart. Each one is cut back to the old size,
    // so the next again finds room for exactly 100 bytes. The limit ends with the call, so that
    // writing works again between calls.
    const auto failMany = [&](int times) {
        TestSupport::FileSizeLimit limit(sizeBefore + 100);
        ASSERT_TRUE(limit.isActive());
        for (int i = 0; i < times; ++i) {
            try {
                file.prepare(day);
                file.writeLine(QByteArray(300, 'x'));
                ADD_FAILURE() << "the write past the limit succeeded";
            } catch (const FileOutputError &) {
            }
            nowMs += 100;
        }
    };
    m_log.clear();
    // Ten failures from 0 to 900 ms. The first is reported at once and the other nine are held
    // back.
    failMany(10);
    ASSERT_EQ(m_log.size(), 1u);
    EXPECT_EQ(m_log[0].second,
              QStringLiteral("Dropped 100 bytes of a cut last line from \"%1\"").arg(name));
    nowMs = 60'000;
    // The first of these three comes a minute after the first report and brings the summary: nine
    // held back and this one, 10 lines of 100 bytes. The remaining two wait until a line succeeds.
    failMany(3);
    ASSERT_EQ(m_log.size(), 2u);
    EXPECT_EQ(m_log[1].second,
              QStringLiteral("Dropped 1000 bytes of 10 cut last lines from \"%1\"").arg(name));
    // What is left is said when writing works again.
    file.prepare(day);
    file.writeLine("good");
    ASSERT_EQ(m_log.size(), 3u);
    EXPECT_EQ(m_log[2].second,
              QStringLiteral("Dropped 200 bytes of 2 cut last lines from \"%1\"").arg(name));
    file.release();
}

// A failure that goes on across midnight: once the file output writes again, each day's file is
// told what it lacks, not the new day's file all of it.
TEST_F(PlainFileOutputTest, ALossAcrossMidnightIsToldPerDayFile)
{
    PlainFileOutput writer(settings());
    // Folders where the day files should be: every line of both days fails to open its file.
    for (const char *name : {"20240305-block.records", "20240306-block.records"}) {
        ASSERT_TRUE(QDir(m_dir.path()).mkdir(QLatin1String(name)));
    }
    writer.writeRecords(headAt("2024-03-05 23:59:58", 0), dataWith(1.0));
    writer.writeRecords(headAt("2024-03-05 23:59:59", 0), dataWith(1.0));
    writer.writeRecords(headAt("2024-03-06 00:00:00", 0), dataWith(1.0));
    // Only the folder of the new day is taken away. The file of 5 March can still not be opened,
    // so its two lost records can be told only by way of the line written for 6 March.
    ASSERT_TRUE(QDir(path("20240306-block.records")).removeRecursively());
    m_log.clear();
    writer.writeRecords(headAt("2024-03-06 00:00:01", 0), dataWith(1.0));
    ASSERT_FALSE(m_log.empty());
    // The total comes first, followed by the share of each day's file: two records before midnight
    // and one after it.
    EXPECT_EQ(m_log.back(),
              std::make_pair(
                  5, QStringLiteral("File output: writing into \"%1\" again; 3 records "
                                    "were lost: 2 from \"%2\", 1 from \"%1\".")
                         .arg(path("20240306-block.records"), path("20240305-block.records"))));
}

// The failures as a summary reads them (the viewer's save): each lost line counted once, by the
// day file it was for, when its file kind's failure goes on across days or changes its words;
// the program log's told apart, though its failure's words are the records' own.
TEST_F(PlainFileOutputTest, FailureReportsCountEachLostLineOnceByDayFileAndTellTheProgramLog)
{
    PlainFileOutput::Settings logged = settings();
    logged.saveLog = true;
    // The slash makes each month a folder. The records of two days and the program log thus all
    // need the folder "202403" and fail with the same words about it.
    logged.fileNamePattern = QStringLiteral("%Y%m/%Y%m%d");
    // A file where March's folder should be; April's records file a folder.
    QFile inTheWay(path("202403"));
    ASSERT_TRUE(inTheWay.open(QIODevice::WriteOnly));
    inTheWay.close();
    // April gets its folder, but a folder also stands at the name of the records file. That
    // changes the wording of the failure from creating a path to opening a file.
    ASSERT_TRUE(QDir(m_dir.path()).mkpath(QStringLiteral("202404/20240401-block.records")));
    PlainFileOutput writer(logged);
    Log::Entry entry;
    entry.level = 6;
    entry.source = QStringLiteral("dataproc");
    entry.message = QStringLiteral("line");
    entry.time = QDateTime(QDate(2024, 3, 5), QTime(12, 0, 0), Qt::UTC).toLocalTime();
    // No time zone is fixed in this test, and noon UTC can already be 6 March in zones far to the
    // east. The expected name of the log is therefore taken from the local date of the entry.
    const QString march = path("202403/%1").arg(entry.time.date().toString("yyyyMMdd"));
    writer.writeRecords(headAt("2024-03-05 23:59:58", 0), dataWith(1.0));
    writer.addLogEntry(entry);
    writer.writeRecords(headAt("2024-03-05 23:59:59", 0), dataWith(1.0));
    writer.writeRecords(headAt("2024-03-06 00:00:00", 0), dataWith(1.0));
    writer.addLogEntry(entry);
    writer.writeRecords(headAt("2024-04-01 00:00:00", 0), dataWith(1.0));

    // Three reports for six lost lines: three records over two days in March, two entries of the
    // log and one record in April. Log entries were mixed in between the records, so the counts
    // have to be kept apart by kind and not by order of arrival.
    const QList<PlainFileOutput::FailureReport> failures = writer.failures();
    ASSERT_EQ(failures.size(), 3);
    const QString noFolder = QStringLiteral("Failed to create path \"%1\": ").arg(path("202403"));
    EXPECT_TRUE(failures[0].message.startsWith(noFolder)) << failures[0].message.toStdString();
    EXPECT_FALSE(failures[0].programLog);
    EXPECT_EQ(failures[0].lost, 3);
    EXPECT_EQ(failures[0].lostByFile,
              (QMap<QString, qint64>{{path("202403/20240305-block.records"), 2},
                                     {path("202403/20240306-block.records"), 1}}));
    // The words are equal, so only the programLog mark tells a reader of the reports which one
    // concerns the log.
    EXPECT_EQ(failures[1].message, failures[0].message);
    EXPECT_TRUE(failures[1].programLog);
    EXPECT_EQ(failures[1].lost, 2);
    EXPECT_EQ(failures[1].lostByFile, (QMap<QString, qint64>{{march + ".log", 2}}));
    EXPECT_TRUE(failures[2].message.startsWith(
        QStringLiteral("Failed to open file \"%1\"").arg(path("202404/20240401-block.records"))))
        << failures[2].message.toStdString();
    EXPECT_FALSE(failures[2].programLog);
    EXPECT_EQ(failures[2].lost, 1);
    EXPECT_EQ(failures[2].lostByFile,
              (QMap<QString, qint64>{{path("202404/20240401-block.records"), 1}}));
}

namespace {

// Sends records as a data processor does, from the thread that calls it.
class RecordSender : public QObject
{
    Q_OBJECT

signals:
    // Classes with Q_OBJECT that are defined in a .cpp file need the code that moc makes for them
    // included at the end of that file, as is done below.
    void record(Spectrometer::FullRecordPointer record);
};

// Sends spectrum records as the inversion queue does, from the thread that calls it.
class SpectraSender : public QObject
{
    Q_OBJECT

signals:
    void spectra(SpectMath::SpectrumRecordPointer record);
};

} // namespace

// The stop counts per day file what a writer still holds: records queued before midnight are
// the old day's file's, however late the writer would have taken them.
TEST_F(PlainFileOutputTest, WhatAWriterStillHoldsIsCountedPerDayFile)
{
    // Made with new and without a parent: an object with a parent cannot be moved to another
    // thread, and this one is to be deleted in the thread it lives in.
    auto *writer = new PlainFileOutput(settings());
    QThread thread;
    writer->moveToThread(&thread);
    thread.start();
    RecordSender sender;
    writer->connectSource(&sender, &RecordSender::record, &PlainFileOutput::fullRecord);
    const std::shared_ptr<WriterBacklog> backlog = writer->backlog();
    // The writer's thread is held, as a disk that does not answer holds it.
    std::promise<void> letGo;
    // The shared form can be copied into the function object below. The queued call runs in the
    // writer's thread and waits there, so records sent afterwards stay in its queue.
    std::shared_future<void> lettingGo = letGo.get_future().share();
    QMetaObject::invokeMethod(
        writer, [lettingGo] { lettingGo.wait(); }, Qt::QueuedConnection);
    for (const char *begin : {"2024-03-05 23:59:58", "2024-03-05 23:59:59", "2024-03-06 00:00:00",
                              "2024-03-06 00:00:01", "2024-03-06 00:00:02"}) {
        emit sender.record(fullRecordOf(headAt(begin, 0), dataWith(1.0)));
    }
    // Asked while the writer's thread is still blocked, so the answer has to come from counts made
    // as the records were sent. Waiting for the writer here would hang the test.
    const QList<WriterBacklog::Left> left = backlog->leftByFile();
    letGo.set_value();
    ASSERT_EQ(left.size(), 2);
    EXPECT_EQ(left[0].file, path("20240305-block.records"));
    EXPECT_EQ(left[0].lines, 2);
    EXPECT_EQ(left[1].file, path("20240306-block.records"));
    EXPECT_EQ(left[1].lines, 3);

    // Let go, it takes them all.
    EXPECT_TRUE(QTest::qWaitFor([&] { return backlog->left() == 0; }, 60'000));
    // Queues the deletion in the writer's own thread, where its files and timers belong, then ends
    // that thread's event loop and waits for it. The backlog object is held by a shared pointer of
    // the test and does not depend on the writer.
    QMetaObject::invokeMethod(writer, &QObject::deleteLater, Qt::QueuedConnection);
    thread.quit();
    ASSERT_TRUE(thread.wait());
}

// The writer counts a spectrum record on the sender's thread and writes it on its own, while the
// window's store reads the same record on a third: neither may write into it. Its list is shared
// here with a copy, as with the store's, so that a write would give it a storage of its own.
TEST_F(PlainFileOutputTest, SpectraCountedAndWrittenAreOnlyRead)
{
    const auto kind = kindNamed("k", 2);
    PlainFileOutput::Settings withSpectra = settings();
    withSpectra.variants[0].saveRecords = false;
    withSpectra.spectra.insert(QStringLiteral("ions"), kind);
    auto *writer = new PlainFileOutput(withSpectra);
    QThread thread;
    writer->moveToThread(&thread);
    thread.start();
    SpectraSender sender;
    writer->connectSource(&sender, &SpectraSender::spectra, &PlainFileOutput::spectra);
    const std::shared_ptr<WriterBacklog> backlog = writer->backlog();

    auto spectrum = std::make_shared<SpectMath::Spectrum>();
    spectrum->info = kind;
    spectrum->values = vec({10.0, 20.0});
    spectrum->status = SpectMath::Spectrum::kStatusComputed;
    auto filled = std::make_shared<SpectMath::SpectrumRecord>();
    filled->head = std::make_shared<RecordHead>(headAt("2024-03-05 07:00:00", 0));
    filled->spectra = {spectrum};
    const SpectMath::SpectrumRecordPointer published = filled;
    // Qt containers share their storage until someone writes to one of them. With this second
    // owner even a harmless-looking non-const access would give the record's list new storage, and
    // the address taken on the next line would no longer match.
    const SpectMath::SpectrumPointerList storesCopy = published->spectra;
    const SpectMath::SpectrumPointer *storage = published->spectra.constData();

    emit sender.spectra(published);
    // Sending the signal has run the counting in this thread. constData itself never detaches, so
    // the test does not cause the change that it looks for.
    EXPECT_EQ(published->spectra.constData(), storage) << "written to as it was counted";
    EXPECT_TRUE(QTest::qWaitFor([&] { return backlog->left() == 0; }, 60'000));
    // Checked again once the backlog is empty, when the writer's thread has handled the record
    // too.
    EXPECT_EQ(published->spectra.constData(), storage) << "written to as it was written";
    QMetaObject::invokeMethod(writer, &QObject::deleteLater, Qt::QueuedConnection);
    thread.quit();
    ASSERT_TRUE(thread.wait());
    const QList<QByteArray> file = lines("20240305-block-ions.spectra");
    ASSERT_FALSE(file.isEmpty());
    EXPECT_TRUE(file.last().startsWith("2024-03-05 07:00:00.000000\t"))
        << file.last().toStdString();
}

#include "plain_file_output_test.moc"
