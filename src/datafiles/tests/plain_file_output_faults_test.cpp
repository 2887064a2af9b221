// The writer on a failing disk (delayfs, fault_disk.h): every read, write, flush, truncate and
// open of its files may fail; none crashes it, none is taken for success, every lost line is
// counted and said with its file and the system's reason.

#include "datafiles/plain_file_output.h"

#include "datafiles/tests/record_heads.h"
#include "support/fault_disk.h"
#include "support/qt_print.h"
#include "support/vectors.h"
#include "toval/time_text.h"

#include <gtest/gtest.h>

#include <boost/signals2/connection.hpp>

#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <future>
#include <mutex>
#include <map>
#include <vector>

#include <unistd.h>

using namespace Spectrometer;
using MeasurementTest::headAt;
using TestSupport::FaultDisk;
using TestSupport::vec;

namespace {

using Call = FaultDisk::Call;
using Fault = FaultDisk::Fault;

std::shared_ptr<RecordMetadata> oneElectrometerMetadata()
{
    auto metadata = std::make_shared<RecordMetadata>();
    metadata->instrumentConfiguration = QStringLiteral("orvo-7");
    metadata->totalElectrometers = 1;
    metadata->electrometerNames = {QStringLiteral("e0")};
    metadata->opmodes = {OpmodeInfo{0, QStringLiteral("ions"), false}};
    return metadata;
}

RecordData oneElectrometerData(double current)
{
    RecordData data;
    data.cur = vec({current});
    data.curvar = vec({0.25});
    data.rawcur = vec({current});
    data.volt = vec({1.5});
    return data;
}

class PlainFileOutputFaultsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!disk.isMounted()) {
            GTEST_SKIP() << "delayfs cannot mount here (scripts/setup installs FUSE 3)";
        }
        ASSERT_TRUE(QDir().mkpath(folder()));
        m_connection = Log::rootLogger()->addListener([this](const Log::Entry &entry) {
            if (entry.source == QStringLiteral("filewriter")) {
                log.push_back({entry.level, entry.message});
            }
        });
    }
    void TearDown() override { m_connection.disconnect(); }

    QString folder() const { return disk.path() + QStringLiteral("/data"); }
    // The same file behind the faults.
    QString backing(const QString &name) const
    {
        return disk.backingPath() + QStringLiteral("/data/") + name;
    }

    PlainFileOutput::Settings settings() const
    {
        PlainFileOutput::Settings result;
        result.path = folder();
        result.saveLog = false;
        result.metadata = oneElectrometerMetadata();
        PlainFileOutput::VariantSettings block;
        block.name = QStringLiteral("block");
        result.variants.insert(0, block);
        return result;
    }

    static QByteArray content(const QString &name)
    {
        QFile file(name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Today's records file as an earlier run left it: its header block and `rows` lines.
    QByteArray earlierDayFile(int rows)
    {
        {
            PlainFileOutput earlier(settings());
            for (int i = 0; i < rows; ++i) {
                earlier.writeRecords(headAt(QStringLiteral("2024-03-05 06:00:%1")
                                                .arg(i, 2, 10, QLatin1Char('0'))
                                                .toLatin1()
                                                .constData(),
                                            0),
                                     oneElectrometerData(i));
            }
        }
        log.clear();
        return content(backing(kRecords));
    }

    static constexpr const char *kRecords = "20240305-block.records";

    FaultDisk disk;
    std::vector<std::pair<int, QString>> log;

private:
    boost::signals2::connection m_connection;
};

TEST_F(PlainFileOutputFaultsTest, ADayFileUnreadableAtItsTailIsSaidByNameAndLeftAsItWas)
{
    const QByteArray before = earlierDayFile(3);
    const QString name = folder() + QLatin1Char('/') + kRecords;
    FaultDisk::Rule tail;
    tail.call = Call::Read;
    tail.fault = Fault::Eio;
    tail.pattern = QStringLiteral("*.records");
    tail.fromOffset = before.size() - 1;
    const int rule = disk.inject(tail);

    PlainFileOutput writer(settings());
    QSignalSpy shown(&writer, &PlainFileOutput::writeFailureChanged);
    writer.writeRecords(headAt("2024-03-05 07:00:00", 0), oneElectrometerData(7.0));
    writer.writeRecords(headAt("2024-03-05 07:00:01", 0), oneElectrometerData(8.0));
    EXPECT_GE(disk.seen(rule), 2u) << "each line looked at the tail again";

    // Nothing appended after an end that could not be read.
    EXPECT_EQ(content(backing(kRecords)), before);
    const QString failure =
        QStringLiteral("Failed to read file \"%1\": Input/output error. Data was lost!").arg(name);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], std::make_pair(3, QStringLiteral("File output error: ") + failure));
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0], QVariantList({QStringLiteral("Input/output error"), failure}));
    ASSERT_EQ(writer.failures().size(), 1);
    EXPECT_EQ(writer.failures()[0].lost, 2);

    // Readable again, the next line goes on from the file's end and the loss is counted.
    disk.clearRules();
    writer.writeRecords(headAt("2024-03-05 07:00:02", 0), oneElectrometerData(9.0));
    const QByteArray after = content(backing(kRecords));
    ASSERT_TRUE(after.startsWith(before));
    EXPECT_TRUE(after.mid(before.size()).startsWith("2024-03-05 07:00:02.000000\t"))
        << after.mid(before.size()).toStdString();
    EXPECT_EQ(log.back(), std::make_pair(5, QStringLiteral("File output: writing into \"%1\" "
                                                           "again; 2 records were lost.")
                                                .arg(name)));
}

// The file gets shorter between the writer's look at its size and its read of the tail (another
// program cut it): the writer looks again at its new end, and writes on from there.
TEST_F(PlainFileOutputFaultsTest, ADayFileThatShrinksWhileItsTailIsReadIsLookedAtAgain)
{
    const QByteArray before = earlierDayFile(3);
    const int keep = before.lastIndexOf('\n', before.size() - 2) + 1;
    FaultDisk::Rule tail;
    tail.call = Call::Read;
    tail.fault = Fault::Hang;
    tail.first = 1;
    tail.last = 1;
    tail.pattern = QStringLiteral("*.records");
    tail.fromOffset = before.size() - 1;
    const int rule = disk.inject(tail);

    PlainFileOutput writer(settings());
    auto written = std::async(std::launch::async, [&] {
        writer.writeRecords(headAt("2024-03-05 07:00:00", 0), oneElectrometerData(7.0));
    });
    while (disk.seen(rule) < 1) {
        ASSERT_EQ(written.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout);
    }
    ASSERT_EQ(::truncate(QFile::encodeName(backing(kRecords)).constData(), keep), 0);
    disk.release();
    written.get();

    const QByteArray after = content(backing(kRecords));
    EXPECT_EQ(after.left(keep), before.left(keep));
    EXPECT_TRUE(after.mid(keep).startsWith("2024-03-05 07:00:00.000000\t"))
        << after.mid(keep).toStdString();
    EXPECT_TRUE(writer.failures().isEmpty()) << writer.failures()[0].message.toStdString();
}

// The disk fails every look at the open day file (stat and lookups): the writer cannot tell
// whether the file is still at its name, takes it for neither removed nor in place, and writes
// on into it; once the disk answers again, nothing was written twice or lost.
TEST_F(PlainFileOutputFaultsTest, ADayFileTheDiskCannotLookAtIsNotTakenForRemoved)
{
    std::int64_t nowMs = 0;
    PlainFileOutput writer(settings());
    writer.setClock([&nowMs] { return nowMs; });
    writer.writeRecords(headAt("2024-03-05 07:00:00", 0), oneElectrometerData(0));
    disk.injectFrom(Call::Getattr, Fault::Eio, 1, QStringLiteral("*.records"));
    for (int i = 1; i <= 3; ++i) {
        // Past the second after which the writer looks at the file again.
        nowMs += 1100;
        writer.writeRecords(
            headAt(QStringLiteral("2024-03-05 07:00:0%1").arg(i).toLatin1().constData(), 0),
            oneElectrometerData(i));
    }
    disk.clearRules();
    nowMs += 1100;
    writer.writeRecords(headAt("2024-03-05 07:00:04", 0), oneElectrometerData(4));

    for (const auto &[level, message] : log) {
        EXPECT_GT(level, 4) << message.toStdString();
    }
    EXPECT_TRUE(writer.failures().isEmpty());
    const QList<QByteArray> lines = content(backing(kRecords)).split('\n');
    for (int i = 0; i <= 4; ++i) {
        const QByteArray begin = "2024-03-05 07:00:0" + QByteArray::number(i) + ".000000\t";
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const QByteArray &line) { return line.startsWith(begin); }),
                  1)
            << begin.toStdString();
    }
}

// One short run of a writer, as a measurement makes it: raw rows, records with flags of two
// days (the second in a folder of its own, made on the way, and its file opened between lines of
// the first), the program log, a day file left by an earlier run that ends in a cut line; a line
// at a time, a second apart, so that the writer looks whether its files are still at their names.
// What it wrote is read back from the backing folder.
class WriterScenario
{
public:
    // Records and raw rows the run hands the writer.
    static constexpr int kRecords = 7;
    static constexpr int kRawRows = 6;

    explicit WriterScenario(QString folder, QString backingFolder)
        : m_folder(std::move(folder)), m_backing(std::move(backingFolder))
    {
    }

    PlainFileOutput::Settings settings() const
    {
        PlainFileOutput::Settings result;
        result.path = m_folder;
        result.fileNamePattern = QStringLiteral("%Y%m/%Y%m%d");
        result.saveRaw = true;
        result.saveLog = true;
        result.metadata = oneElectrometerMetadata();
        PlainFileOutput::VariantSettings block;
        block.name = QStringLiteral("block");
        result.variants.insert(0, block);
        return result;
    }

    // The earlier run's file: two records and a cut third line. Made before any fault is armed.
    void prepare()
    {
        {
            PlainFileOutput earlier(settings(), nullptr, PlainFileOutput::LogDelivery::Collected);
            earlier.writeRecords(record(-2), oneElectrometerData(-2));
            earlier.writeRecords(record(-1), oneElectrometerData(-1));
        }
        QFile records(m_backing + QStringLiteral("/202403/20240331-block.records"));
        ASSERT_TRUE(records.open(QIODevice::Append));
        records.write(kCutLine);
    }

    // The run; the failures the writer counted, read just before it went.
    QList<PlainFileOutput::FailureReport> run()
    {
        std::int64_t nowMs = 0;
        Log::Logger scenario(QStringLiteral("scenario"));
        PlainFileOutput writer(settings(), nullptr, PlainFileOutput::LogDelivery::Collected);
        writer.setClock([&nowMs] { return nowMs; });
        int day1 = 0;
        for (int i = 0; i < kRawRows; ++i) {
            scenario.log(Log::Level::Info, QStringLiteral("step %1").arg(i));
            writer.rawRecord(rawRecord(i));
            const auto flag = std::make_shared<RecordFlag>(QStringLiteral("note %1").arg(i % 2));
            RecordData data = oneElectrometerData(i);
            data.flags = {flag};
            writer.writeRecords(record(day1++), data);
            if (i == 2) {
                writer.writeRecords(nextDayRecord(), oneElectrometerData(100));
            }
            nowMs += 1100;
        }
        return writer.failures();
    }

    // Each record and raw row the run handed over, by its first cell, and how often it is in
    // its file.
    std::map<QByteArray, int> rowsFound() const
    {
        std::map<QByteArray, int> found;
        for (int i = 0; i < kRawRows; ++i) {
            found[timeCell(rawTime(i))] = 0;
        }
        for (int i = 0; i < kRawRows; ++i) {
            found[timeCell(recordTime(i))] = 0;
        }
        found[timeCell(nextDayTime())] = 0;
        for (const QString &name : dataFiles()) {
            for (const QByteArray &line : content(name).split('\n')) {
                const QByteArray first = line.left(line.indexOf('\t'));
                const auto it = found.find(first);
                if (it != found.end()) {
                    ++it->second;
                }
            }
        }
        return found;
    }

    // Every file of the folder but the side files of cut lines.
    QStringList dataFiles() const
    {
        QStringList names;
        QDirIterator it(m_backing, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString name = it.next();
            if (!name.endsWith(QLatin1String(".torn"))) {
                names << name;
            }
        }
        return names;
    }

    static QByteArray content(const QString &name)
    {
        QFile file(name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // What is wrong with the file as a reader sees it: a line cut short, a data line with
    // another number of cells than its column line, a flag that no declaration above names. The
    // earlier run's cut line may still end the records file, when its opening failed throughout.
    QStringList faultsOf(const QString &name) const
    {
        QStringList faults;
        QByteArray bytes = content(name);
        if (bytes.endsWith(kCutLine)) {
            bytes.chop(kCutLine.size());
        }
        if (!bytes.isEmpty() && !bytes.endsWith('\n')) {
            faults << QStringLiteral("ends inside a line");
        }
        int cells = -1;
        QSet<QByteArray> declared;
        for (const QByteArray &line : bytes.split('\n')) {
            if (line.startsWith("# flag ")) {
                declared.insert(line.mid(7, line.indexOf(':') - 7));
                continue;
            }
            // Program log lines have no column line; a message's further lines begin with a tab.
            if (line.isEmpty() || line.startsWith('#') || name.endsWith(QLatin1String(".log"))) {
                continue;
            }
            if (line.startsWith("begin_time") || line.startsWith("time\t")) {
                cells = int(line.count('\t'));
                continue;
            }
            if (cells < 0 || line.count('\t') != cells) {
                faults << QStringLiteral("a data line with %1 cells: %2")
                              .arg(line.count('\t') + 1)
                              .arg(QString::fromUtf8(line));
            }
            const QByteArray flags = line.mid(line.lastIndexOf('\t') + 1);
            if (name.endsWith(QLatin1String(".records")) && flags.startsWith('!')) {
                for (const QByteArray &identifier : flags.mid(1).split('!')) {
                    if (!declared.contains(identifier)) {
                        faults << QStringLiteral("flag %1 undeclared")
                                      .arg(QString::fromUtf8(identifier));
                    }
                }
            }
        }
        return faults;
    }

    // How many lines of the file (below the run's folder) are `line`.
    int count(const QString &name, const QByteArray &line) const
    {
        const QList<QByteArray> lines = content(m_backing + QLatin1Char('/') + name).split('\n');
        return int(std::count(lines.begin(), lines.end(), line));
    }

    // The earlier run's cut line still ends its file, or its side file holds it.
    bool cutLineKept() const
    {
        const QString name = m_backing + QStringLiteral("/202403/20240331-block.records");
        return content(name).endsWith(kCutLine) ||
               content(name + QStringLiteral(".torn")).contains(kCutLine + '\n');
    }

    static inline const QByteArray kCutLine = "2024-03-31 20:59:59.000000\t2024-03-31 2";

private:
    static constexpr const char *kDay1 = "2024-03-31 21:00:00";

    static boost::posix_time::ptime recordTime(int i)
    {
        return boost::posix_time::time_from_string(kDay1) + boost::posix_time::seconds(i);
    }
    static boost::posix_time::ptime rawTime(int i)
    {
        return boost::posix_time::time_from_string(kDay1) + boost::posix_time::minutes(10) +
               boost::posix_time::seconds(i);
    }
    static boost::posix_time::ptime nextDayTime()
    {
        return boost::posix_time::time_from_string("2024-04-01 00:00:01");
    }
    static QByteArray timeCell(const boost::posix_time::ptime &time)
    {
        return timeToText(time).toUtf8();
    }
    static RecordHead record(int i)
    {
        RecordHead head = headAt(kDay1, 0);
        head.beginTime = recordTime(i);
        head.endTime = head.beginTime + boost::posix_time::seconds(1);
        return head;
    }
    static RecordHead nextDayRecord()
    {
        RecordHead head = record(0);
        head.beginTime = nextDayTime();
        head.endTime = head.beginTime + boost::posix_time::seconds(1);
        return head;
    }
    static RawRecordPointer rawRecord(int i)
    {
        auto raw = std::make_shared<RawRecord>(1, 0);
        raw->time = rawTime(i);
        raw->receivedTime = raw->time;
        raw->opmode = 0;
        return raw;
    }

    QString m_folder;
    QString m_backing;
};

// Every call of every kind the short run makes fails in turn, with EIO and (where a call takes
// room) with ENOSPC, in a fresh folder each time: the writer never crashes, writes no row twice,
// leaves every file whole (every line ended, every data line with its cells, every flag declared
// above it), and every row is in its file or counted as lost, and said: the first failure of a kind
// at once, the repeats summarised.
TEST_F(PlainFileOutputFaultsTest, EveryCallOfAShortRunFailingInTurnLosesNoRowUncountedOrUnsaid)
{
    int round = 0;
    const auto fresh = [&](const QString &what) {
        const QString name = QStringLiteral("run%1-%2").arg(++round).arg(what);
        return std::make_unique<WriterScenario>(folder() + QLatin1Char('/') + name,
                                                disk.backingPath() + QStringLiteral("/data/") +
                                                    name);
    };
    std::map<Call, quint64> calls;
    {
        const auto counted = fresh(QStringLiteral("count"));
        counted->prepare();
        std::vector<std::pair<Call, int>> counters;
        for (const Call call : FaultDisk::allCalls()) {
            counters.emplace_back(call, disk.inject(call, Fault::Count, 1,
                                                    folder() + QStringLiteral("/run1-count/*")));
        }
        const auto failures = counted->run();
        EXPECT_TRUE(failures.isEmpty()) << failures[0].message.toStdString();
        disk.clearRules();
        for (const auto &[call, rule] : counters) {
            calls[call] = disk.seen(rule);
        }
        for (const auto &[first, found] : counted->rowsFound()) {
            EXPECT_EQ(found, 1) << first.toStdString();
        }
    }
    EXPECT_GT(calls[Call::Write], 10u);
    EXPECT_GT(calls[Call::Read], 0u);

    for (const auto &[call, count] : calls) {
        for (quint64 n = 1; n <= count; ++n) {
            // A full disk is told by the calls that take room; a look or a read fails with
            // EIO only.
            const bool takesRoom = call == Call::Write || call == Call::Flush ||
                                   call == Call::Fsync || call == Call::Open ||
                                   call == Call::Mkdir || call == Call::Truncate ||
                                   call == Call::Rename;
            for (const Fault fault : {Fault::Eio, Fault::Enospc}) {
                if (fault == Fault::Enospc && !takesRoom) {
                    continue;
                }
                const std::string what = std::string(FaultDisk::callName(call)) + " " +
                                         std::to_string(n) + " " + FaultDisk::faultName(fault);
                SCOPED_TRACE(what);
                const auto scenario = fresh(QString::fromStdString(what).replace(' ', '-'));
                scenario->prepare();
                log.clear();
                disk.inject(call, fault, n, scenario->settings().path + QStringLiteral("/*"));
                const QList<PlainFileOutput::FailureReport> failures = scenario->run();
                disk.clearRules();

                // The program log lies in the folder of today's month.
                const QString logFolder =
                    QLatin1Char('/') + QDate::currentDate().toString(QStringLiteral("yyyyMM"));
                qint64 lost = 0;
                qint64 rowsLost = 0;
                for (const auto &failure : failures) {
                    lost += failure.lost;
                    rowsLost += failure.message.contains(logFolder) ? 0 : failure.lost;
                    EXPECT_EQ(failure.programLog, failure.message.contains(logFolder))
                        << failure.message.toStdString();
                    qint64 byFile = 0;
                    for (const qint64 lines : failure.lostByFile) {
                        byFile += lines;
                    }
                    EXPECT_EQ(byFile, failure.lost) << failure.message.toStdString();
                    // The disk's own words, whichever call it failed.
                    EXPECT_EQ(failure.reason, fault == Fault::Eio
                                                  ? QStringLiteral("Input/output error")
                                                  : QStringLiteral("No space left on device"))
                        << failure.message.toStdString();
                    EXPECT_TRUE(failure.message.contains(scenario->settings().path))
                        << failure.message.toStdString();
                }
                qint64 found = 0;
                for (const auto &[first, times] : scenario->rowsFound()) {
                    EXPECT_LE(times, 1) << "written twice: " << first.toStdString();
                    found += times;
                }
                EXPECT_EQ(found + rowsLost, WriterScenario::kRecords + WriterScenario::kRawRows);
                // Said: a data file's failure once as it began, its repeats summarised by the
                // end; the program log's lost lines counted when it writes again or at the end.
                qint64 said = 0;
                bool cutLineLogged = false;
                const QRegularExpression repeated(
                    QStringLiteral("^File output error repeated (once|(\\d+) times): "));
                const QRegularExpression logLost(
                    QStringLiteral("^File output: (writing into .* again; )?(\\d+) lines? of "
                                   "the program log (was|were) lost"));
                for (const auto &[level, message] : log) {
                    const auto repeat = repeated.match(message);
                    const auto logCount = logLost.match(message);
                    if (repeat.hasMatch()) {
                        said += repeat.captured(2).isEmpty() ? 1 : repeat.captured(2).toLongLong();
                    } else if (logCount.hasMatch()) {
                        said += logCount.captured(2).toLongLong();
                    } else if (message.startsWith(QLatin1String("File output error: ")) &&
                               !message.contains(logFolder) &&
                               !message.contains(QLatin1String("Failed to close file"))) {
                        ++said;
                    }
                    // Nothing was removed, moved or replaced: a look that failed is no such
                    // event.
                    EXPECT_FALSE(message.contains(QLatin1String("was removed or moved away")) ||
                                 message.contains(QLatin1String("was replaced by a copy")))
                        << message.toStdString();
                    // Escaped there, a tab as "\\t".
                    cutLineLogged |= message.contains(QLatin1String("they began: ")) &&
                                     message.contains(QString::fromUtf8(WriterScenario::kCutLine)
                                                          .replace('\t', QLatin1String("\\t")));
                }
                EXPECT_EQ(said, lost) << [&] {
                    std::string all;
                    for (const auto &[level, message] : log) {
                        all += std::to_string(level) + " " + message.toStdString() + "\n";
                    }
                    return all;
                }();
                if (call == Call::Flush) {
                    // The close is where a share says that it kept nothing.
                    EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                                            [](const auto &line) { return line.first == 3; }));
                }
                for (const QString &name : scenario->dataFiles()) {
                    const QStringList faults = scenario->faultsOf(name);
                    EXPECT_TRUE(faults.isEmpty())
                        << name.toStdString() << ": " << faults.join("; ").toStdString();
                }
                // One header block at the raw file's one opening; the records file's own, and
                // one more at most after a failed look at it.
                EXPECT_LE(scenario->count(QStringLiteral("202403/20240331.rawdata"),
                                          "# Tessaro raw data"),
                          1);
                EXPECT_LE(scenario->count(QStringLiteral("202403/20240331-block.records"),
                                          "# Tessaro records"),
                          2);
                // The earlier run's cut line is nowhere lost: still the records file's end, set
                // aside, or in the program log.
                EXPECT_TRUE(scenario->cutLineKept() || cutLineLogged);
            }
        }
    }
}

// Sends records as a data processor does, from the thread that calls it.
class HeldDiskRecordSender : public QObject
{
    Q_OBJECT

signals:
    void record(Spectrometer::FullRecordPointer record);
};

FullRecordPointer blockRecordAt(int second)
{
    RecordHead head = headAt("2024-03-05 07:00:00", 0);
    head.beginTime += boost::posix_time::seconds(second);
    head.endTime = head.beginTime + boost::posix_time::seconds(1);
    auto record = std::make_shared<FullRecord>();
    record->head = std::make_shared<RecordHead>(head);
    record->data = std::make_shared<RecordData>(oneElectrometerData(second));
    return record;
}

// The writer's disk stops answering while records keep coming: what waits for it stays within
// a bound of memory, past which records are dropped and counted by day file; the hang is said
// within seconds, the drops by file once it writes again, and every record sent is either in its
// file or counted as dropped.
TEST_F(PlainFileOutputFaultsTest, WhileItsDiskHangsTheQueueIsBoundedAndWhatItDropsIsCounted)
{
    std::mutex linesMutex;
    QStringList lines;
    boost::signals2::scoped_connection listening =
        Log::rootLogger()->addListener([&](const Log::Entry &entry) {
            const std::lock_guard<std::mutex> lock(linesMutex);
            lines.append(entry.message);
        });
    const auto said = [&](const QString &prefix) {
        const std::lock_guard<std::mutex> lock(linesMutex);
        return lines.filter(
            QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(prefix)));
    };

    auto *writer = new PlainFileOutput(settings());
    QThread thread;
    writer->moveToThread(&thread);
    thread.start();
    HeldDiskRecordSender sender;
    writer->connectSource(&sender, &HeldDiskRecordSender::record, &PlainFileOutput::fullRecord);
    const std::shared_ptr<WriterBacklog> backlog = writer->backlog();
    constexpr int kBound = 10;
    const qint64 oneRecord = PlainFileOutput::backlogBytes(blockRecordAt(0));
    backlog->setMaxWaitingBytes(kBound * oneRecord);
    backlog->setSilentMs(300);

    const int held = disk.injectFrom(Call::Write, Fault::Hang, 1, QStringLiteral("*.records"));
    int sent = 0;
    emit sender.record(blockRecordAt(sent++));
    ASSERT_TRUE(QTest::qWaitFor([&] { return disk.seen(held) >= 1; }, 30'000));
    // Sent on, as a measurement does, until the hang is said; then many more than the bound.
    const QString silence = QStringLiteral("The file output has written nothing for ");
    while (said(silence).isEmpty() && sent < 100'000) {
        emit sender.record(blockRecordAt(sent++));
        QTest::qWait(20);
    }
    for (int i = 0; i < 5 * kBound; ++i) {
        emit sender.record(blockRecordAt(sent++));
    }
    EXPECT_EQ(said(silence).size(), 1);
    EXPECT_LE(backlog->waitingBytes(), kBound * oneRecord);
    const qint64 dropped = backlog->dropped();
    EXPECT_GE(dropped, 5 * kBound);
    EXPECT_EQ(said(QStringLiteral("The file output's queue holds ")).size(), 1);

    // The disk answers: the waiting records are written, and the drops said by file.
    disk.clearRules();
    ASSERT_TRUE(QTest::qWaitFor([&] { return backlog->left() == 0; }, 60'000));
    QMetaObject::invokeMethod(
        writer, [] {}, Qt::BlockingQueuedConnection);
    EXPECT_EQ(said(QStringLiteral("File output: %1 lines for \"%2\" were dropped while its disk "
                                  "did not answer. Data was lost!")
                       .arg(dropped)
                       .arg(folder() + QLatin1Char('/') + QLatin1String(kRecords)))
                  .size(),
              1)
        << lines.join('\n').toStdString();
    const QList<QByteArray> rows = content(backing(kRecords)).split('\n');
    const auto written = std::count_if(rows.begin(), rows.end(), [](const QByteArray &line) {
        return line.startsWith("2024-03-05 07:");
    });
    EXPECT_EQ(written + dropped, sent);

    writer->deleteLater();
    thread.quit();
    thread.wait();
}

} // namespace

#include "plain_file_output_faults_test.moc"
