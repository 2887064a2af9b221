// The Orvo driver on a simulated board, its records averaged by the Orvo data processor: a driver
// thread that stands still for a moment (frozen, or busy in a hook) reads the board's buffered
// results late, and neither the driver's times nor the processor may cut a block at such a
// moment or let two block records overlap.

#include "measurement/dataproc/old_dataproc.h"
#include "measurement/dravik/sim/board_simulator.h"
#include "measurement/orvodaq/board_clock.h"
#include "measurement/orvodaq/gvtn_loader.h"
#include "measurement/orvodaq/orvodaq_instrument.h"
#include "measurement/orvodaq/tests/orvodaq_test_support.h"
#include "toval/logger.h"
#include "toval/utc_now.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/signals2/connection.hpp>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

using namespace Spectrometer;

namespace {

constexpr int kBoardResultPeriodMs = 20;
constexpr int kRawVariant = 0;
constexpr int kBlockVariant = 1;
constexpr int kOpmodeSeconds = 2;
constexpr int kStalledOpmodeSeconds = 4;
constexpr int kStalls = 3;
// Opmode changes seen before the run ends: the stalls fall into the second to fourth opmodes.
constexpr int kOpmodeChanges = 5;

// Runs the hook of the measurement script; stalls the driver's thread where asked.
class StallingScript final : public ScriptHooks
{
public:
    void initialize() override {}
    void stopCoroutines() override {}
    void resumeCoroutines(const Toval::ClockReading &) override {}
    void onMeasurementStart(const Toval::ClockReading &, bool) override {}
    // Every sample counts as settled, as a script that waits for nothing would have it.
    void onOpmodeChange(const Toval::ClockReading &now, const QString &, const QString &) override
    {
        switches.push_back(now.calendar);
        driver->setMeasurementsValid(true);
    }
    void onRawRecord(boost::numeric::ublas::vector<double> &) override
    {
        if (stall) {
            stall();
        }
    }
    void onBlockRecord(const FullRecordPointer &) override {}

    std::function<void()> stall;
    OrvoDaqInstrument *driver = nullptr;
    // When each opmode began, by the computer's clock (written on the driver's thread).
    std::vector<boost::posix_time::ptime> switches;
};

// A stand-still meant to reach past the end of its opmode, which began at opmodeBegan, did; one
// meant to end inside it did, however far behind a loaded machine let the driver fall first.
void checkStallReach(boost::posix_time::ptime stallEnd, boost::posix_time::ptime opmodeBegan,
                     int opmodeSeconds, bool acrossSwitch)
{
    const boost::posix_time::ptime opmodeEnd =
        opmodeBegan + boost::posix_time::seconds(opmodeSeconds);
    if (acrossSwitch) {
        ASSERT_GT(stallEnd, opmodeEnd);
    } else {
        ASSERT_LT(stallEnd, opmodeEnd) << "the machine let the driver fall so far behind that a "
                                          "stand-still reached the end of its opmode";
    }
}

enum class StallAt
{
    // The driver's thread stops between two steps, as a frozen program (SIGSTOP) or a machine
    // too busy to run it does.
    DriverThread,
    // The measurement script's hook takes its time inside the step.
    ScriptHook,
};

struct StallCase
{
    const char *name;
    StallAt at;
    int stallMs;
    // Records into an opmode before its stall.
    int recordsBefore;
    // The stall reaches past the opmode's end, so that the switch is made late, when the driver
    // resumes; otherwise it ends inside the opmode it began in.
    bool acrossSwitch;
};

// A stall 0.2 s into an opmode, a twentieth of it, would leave a piece far below 60 % of the
// opmode on one side if it cut the block. A stall from 1.75 s of a 4-s opmode to past its end
// leaves the block of that opmode less than 60 % unless the results the board measured before
// the late switch, read after it, join that block.
const StallCase kStallCases[] = {
    {"frozen_for_one_and_a_half_seconds", StallAt::DriverThread, 1500, 10, false},
    {"hook_busy_past_half_a_second", StallAt::ScriptHook, 700, 10, false},
    {"frozen_across_a_switch", StallAt::DriverThread, 2500, 88, true},
};

class StalledDriver : public ::testing::TestWithParam<StallCase>
{
protected:
    void SetUp() override
    {
        registerMeasurementMetaTypes();
        auto pack = Toval::openPack(OrvoDaqTest::kFixture);
        pack->name = QStringLiteral("orvo");
        m_pack = pack;
        const GvtnLoader loader(pack);
        m_settings = loader.settings;
        m_metadata = std::make_shared<RecordMetadata>(loader.metadata);
        Dravik::BoardSettings board;
        board.resultPeriodMs = kBoardResultPeriodMs;
        m_board = std::make_unique<Dravik::BoardSimulator>(board);
    }

    // A driver of the package on the board simulator that alternates ions and particles every
    // `opmodeSeconds`.
    std::unique_ptr<OrvoDaqInstrument> makeDriver(int opmodeSeconds,
                                                  const std::shared_ptr<Toval::PackLoader> &pack)
    {
        auto driver = std::make_unique<OrvoDaqInstrument>(m_settings, m_metadata, pack);
        const QVariantList step = {QStringLiteral("ions"), opmodeSeconds};
        const QVariantList other = {QStringLiteral("particles"), opmodeSeconds};
        driver->setConfiguration({{QStringLiteral("serial_port"), m_board->slavePath()},
                                  {QStringLiteral("sequence"), QVariantList{step, other}}},
                                 false, {});
        QCoreApplication::processEvents();
        return driver;
    }

    // A driver on the board simulator that alternates ions and particles every `opmodeSeconds`,
    // its measurement script stalling as the test says, and the Orvo processor after it keeping
    // the block records.
    struct StalledRun
    {
        std::unique_ptr<OrvoDaqInstrument> driver;
        std::shared_ptr<StallingScript> script = std::make_shared<StallingScript>();
        std::unique_ptr<OldDataproc> processor;
        std::vector<FullRecordPointer> blocks;
    };
    std::unique_ptr<StalledRun> startRun(int opmodeSeconds)
    {
        auto run = std::make_unique<StalledRun>();
        run->driver = makeDriver(opmodeSeconds, m_pack);
        run->script->driver = run->driver.get();
        run->driver->setScriptFactory(
            [script = run->script](OrvoDaqInstrument &) { return script; });

        DataprocSettings settings;
        settings.setMetadata(m_metadata);
        settings.setTickFrequency(m_settings.tickFrequency);
        settings.setRawVariant(kRawVariant);
        settings.setBlockVariant(kBlockVariant);
        run->processor = std::make_unique<OldDataproc>(settings);
        std::vector<FullRecordPointer> *blocks = &run->blocks;
        QObject::connect(run->processor.get(), &Dataproc::newFullRecord, run->processor.get(),
                         [blocks](const FullRecordPointer &r) {
                             if (r->head->variant == kBlockVariant) {
                                 blocks->push_back(r);
                             }
                         });
        QObject::connect(run->driver.get(), &AbstractInstrument::measuredRecord,
                         run->processor.get(), &Dataproc::pushRecord);
        QObject::connect(run->driver.get(), &AbstractInstrument::streamBreak, run->processor.get(),
                         &Dataproc::pushEnd);
        return run;
    }

    // The board's answers are awaited, however late a loaded machine lets them come.
    Dravik::ScopedDeviceTimeouts m_patience;
    std::shared_ptr<Toval::PackLoader> m_pack;
    OrvoDaqSettings m_settings;
    std::shared_ptr<RecordMetadata> m_metadata;
    std::unique_ptr<Dravik::BoardSimulator> m_board;
};

TEST_P(StalledDriver, BlocksKeepTheirLengthAndNeverOverlap)
{
    const StallCase &c = GetParam();
    // The program's log, shown when the test fails: it tells which clock sync or break cut a
    // block.
    std::mutex logMutex;
    std::vector<std::string> logLines;
    const boost::signals2::scoped_connection logging =
        Log::rootLogger()->addListener([&](const Log::Entry &e) {
            const std::lock_guard<std::mutex> lock(logMutex);
            logLines.push_back((e.time.toString(QStringLiteral("hh:mm:ss.zzz ")) + e.source +
                                QStringLiteral(": ") + e.message)
                                   .toStdString());
        });
    struct PrintOnFailure
    {
        std::mutex &mutex;
        const std::vector<std::string> &lines;
        ~PrintOnFailure()
        {
            if (::testing::Test::HasFailure()) {
                const std::lock_guard<std::mutex> lock(mutex);
                for (const std::string &line : lines) {
                    std::cout << line << '\n';
                }
            }
        }
    } printOnFailure{logMutex, logLines};
    const std::unique_ptr<StalledRun> run = startRun(kStalledOpmodeSeconds);
    auto &driver = run->driver;
    auto &script = run->script;
    auto &processor = run->processor;
    auto &blocks = run->blocks;

    // Counts the records of each opmode as the driver makes them and stalls once in each of the
    // opmodes after the first, until kStalls stalls were made.
    int lastOpmode = -1;
    int changes = 0;
    int sinceChange = 0;
    int stalls = 0;
    // Each stall's begin and end by the computer's clock.
    std::vector<std::pair<boost::posix_time::ptime, boost::posix_time::ptime>> stallTimes;
    const auto stall = [&]() {
        const boost::posix_time::ptime begin = Toval::utcNow();
        QThread::msleep(static_cast<unsigned long>(c.stallMs));
        stallTimes.emplace_back(begin, Toval::utcNow());
    };
    const auto stallHere = [&](StallAt where) {
        if (c.at == where && changes >= 1 && stalls < kStalls && sinceChange == c.recordsBefore) {
            ++stalls;
            stall();
        }
    };
    QSignalSpy records(driver.get(), &AbstractInstrument::measuredRecord);
    QObject::connect(driver.get(), &AbstractInstrument::measuredRecord, driver.get(),
                     [&](const RawRecordPointer &r) {
                         if (r->opmode != lastOpmode) {
                             changes += lastOpmode == -1 ? 0 : 1;
                             lastOpmode = r->opmode;
                             sinceChange = 0;
                         }
                         ++sinceChange;
                         stallHere(StallAt::DriverThread);
                     });
    script->stall = [&]() { stallHere(StallAt::ScriptHook); };

    driver->start();
    QElapsedTimer elapsed;
    elapsed.start();
    // A generous bound: the run takes about thirty seconds, more on a loaded machine.
    while (changes < kOpmodeChanges && elapsed.elapsed() < 120'000) {
        records.wait(1000);
    }
    driver->stop();
    processor.reset(); // emits the blocks still waiting for their offsets
    ASSERT_EQ(stalls, kStalls);
    ASSERT_GE(changes, kOpmodeChanges);
    for (const auto &[begin, end] : stallTimes) {
        boost::posix_time::ptime opmodeBegan;
        for (const boost::posix_time::ptime &at : script->switches) {
            opmodeBegan = at <= begin ? at : opmodeBegan;
        }
        ASSERT_NO_FATAL_FAILURE(
            checkStallReach(end, opmodeBegan, kStalledOpmodeSeconds, c.acrossSwitch));
    }
    ASSERT_GE(blocks.size(), 3u);
    const boost::posix_time::time_duration usual =
        boost::posix_time::seconds(kStalledOpmodeSeconds);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const RecordHead &head = *blocks[i]->head;
        SCOPED_TRACE(i);
        SCOPED_TRACE(boost::posix_time::to_simple_string(head.beginTime) + " to " +
                     boost::posix_time::to_simple_string(head.endTime));
        if (i > 0) {
            EXPECT_GE(head.beginTime, blocks[i - 1]->head->endTime) << "overlaps the one before";
        }
        if (i > 0 && i + 1 < blocks.size()) {
            EXPECT_GE((head.endTime - head.beginTime).total_milliseconds(),
                      usual.total_milliseconds() * 6 / 10);
        }
    }
    // One block per opmode: no stall ended one.
    EXPECT_EQ(blocks.size(), std::size_t(changes + 1));
}

// The driver's thread stands still across an opmode switch while the board goes on measuring:
// the switch is made when the thread resumes, before the results buffered meanwhile are read.
// Each of them carries the opmode it was measured in, by its board time: those measured before
// the switch are settled samples of the opmode they were measured in and join its block, which
// ends with the last of them, never an average of the opmode that began after them.
TEST_F(StalledDriver, ResultsBufferedAcrossASwitchKeepTheOpmodeTheyWereMeasuredIn)
{
    auto driver = makeDriver(kOpmodeSeconds, m_pack);
    // When each opmode began, by the computer's clock, as the script is told.
    struct Switch
    {
        boost::posix_time::ptime at;
        int opmode;
    };
    std::vector<Switch> switches;
    class SwitchScript final : public ScriptHooks
    {
    public:
        void initialize() override {}
        void stopCoroutines() override {}
        void resumeCoroutines(const Toval::ClockReading &) override {}
        void onMeasurementStart(const Toval::ClockReading &, bool) override {}
        void onOpmodeChange(const Toval::ClockReading &now, const QString &,
                            const QString &current) override
        {
            int index = -1;
            for (const OpmodeInfo &opmode : metadata->opmodes) {
                index = opmode.name == current ? opmode.index : index;
            }
            switches->push_back({now.calendar, index});
            driver->setMeasurementsValid(true);
        }
        void onRawRecord(boost::numeric::ublas::vector<double> &) override {}
        void onBlockRecord(const FullRecordPointer &) override {}

        std::vector<Switch> *switches = nullptr;
        OrvoDaqInstrument *driver = nullptr;
        std::shared_ptr<RecordMetadata> metadata;
    };
    auto script = std::make_shared<SwitchScript>();
    script->switches = &switches;
    script->driver = driver.get();
    script->metadata = m_metadata;
    driver->setScriptFactory([script](OrvoDaqInstrument &) { return script; });

    // Three quarters into the second opmode, the thread stands still for 1.5 s: past the switch.
    std::vector<RawRecordPointer> records;
    bool stalled = false;
    boost::posix_time::ptime stallBegin;
    boost::posix_time::ptime stallEnd;
    QSignalSpy spy(driver.get(), &AbstractInstrument::measuredRecord);
    QObject::connect(driver.get(), &AbstractInstrument::measuredRecord, driver.get(),
                     [&](const RawRecordPointer &r) {
                         records.push_back(r);
                         if (!stalled && switches.size() == 2 &&
                             Toval::utcNow() - switches.back().at >
                                 boost::posix_time::milliseconds(kOpmodeSeconds * 750)) {
                             stalled = true;
                             stallBegin = Toval::utcNow();
                             QThread::msleep(1500);
                             stallEnd = Toval::utcNow();
                         }
                     });
    driver->start();
    QElapsedTimer elapsed;
    elapsed.start();
    // A generous bound: the run takes about eight seconds, more on a loaded machine.
    while (switches.size() < 4 && elapsed.elapsed() < 120'000) {
        spy.wait(1000);
    }
    driver->stop();
    ASSERT_TRUE(stalled);
    ASSERT_GE(switches.size(), 4u);
    // The switch due during the stand-still was made when the thread resumed.
    ASSERT_GE(switches[2].at, stallEnd);

    // A result is read at least one board period after it was measured; its board time lies
    // within a few periods of that.
    const boost::posix_time::time_duration margin =
        boost::posix_time::milliseconds(5 * kBoardResultPeriodMs);
    int before = 0;
    for (const RawRecordPointer &r : records) {
        SCOPED_TRACE(boost::posix_time::to_simple_string(r->time));
        const Switch *current = nullptr;
        bool nearSwitch = false;
        for (const Switch &s : switches) {
            nearSwitch = nearSwitch || (r->time > s.at - margin && r->time < s.at + margin);
            if (s.at <= r->time) {
                current = &s;
            }
        }
        if (!current || nearSwitch) {
            continue;
        }
        EXPECT_EQ(r->opmode, current->opmode);
        // Measured in the stand-still before the switch, read after it.
        if (r->time > stallBegin + margin && r->time < switches[2].at - margin) {
            ++before;
            EXPECT_EQ(r->opmode, switches[1].opmode);
            EXPECT_TRUE(r->hasSettled);
        }
    }
    EXPECT_GT(before, 10);
    // The block of the opmode left late ends with its last result, just before the switch, and
    // the records stay in time order.
    bool ended = false;
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        if (i > 0) {
            ASSERT_GT(records[i]->time, records[i - 1]->time);
        }
        if (records[i]->endOfBlock && records[i]->time > stallBegin &&
            records[i]->time < switches[2].at) {
            ended = true;
            EXPECT_EQ(records[i]->opmode, switches[1].opmode);
            ASSERT_LT(i + 1, records.size());
            EXPECT_EQ(records[i + 1]->opmode, switches[2].opmode);
            EXPECT_GT(records[i]->time, switches[2].at - margin);
        }
    }
    EXPECT_TRUE(ended);
}

// The driver's hook takes a little longer than the board's period for 300 results, so the
// driver falls 1.2 s behind the board over seven seconds, each read only slightly later than the
// one before; then it catches up. The sample times run forwards throughout, and no two block
// records overlap.
TEST_F(StalledDriver, ADriverThatFellBehindForSecondsKeepsItsTimesRunningForwards)
{
    constexpr int kSlowResults = 300;
    constexpr int kSlowHookMs = kBoardResultPeriodMs + 4;
    const std::unique_ptr<StalledRun> run = startRun(kOpmodeSeconds);
    auto &driver = run->driver;
    auto &script = run->script;
    auto &processor = run->processor;
    auto &blocks = run->blocks;

    // Written on the driver's thread, read after it stopped.
    std::vector<boost::posix_time::ptime> times;
    int lastOpmode = -1;
    int changes = 0;
    int slow = 0;
    QSignalSpy records(driver.get(), &AbstractInstrument::measuredRecord);
    QObject::connect(driver.get(), &AbstractInstrument::measuredRecord, driver.get(),
                     [&](const RawRecordPointer &r) {
                         times.push_back(r->time);
                         if (r->opmode != lastOpmode) {
                             changes += lastOpmode == -1 ? 0 : 1;
                             lastOpmode = r->opmode;
                         }
                     });
    script->stall = [&]() {
        if (changes >= 1 && slow < kSlowResults) {
            ++slow;
            QThread::msleep(kSlowHookMs);
        }
    };

    driver->start();
    QElapsedTimer elapsed;
    elapsed.start();
    // A generous bound: the run takes about fourteen seconds, more on a loaded machine.
    while ((slow < kSlowResults || changes < 7) && elapsed.elapsed() < 180'000) {
        records.wait(1000);
    }
    driver->stop();
    processor.reset();
    ASSERT_EQ(slow, kSlowResults);

    for (std::size_t i = 1; i < times.size(); ++i) {
        ASSERT_GT(times[i], times[i - 1])
            << i << ": " << boost::posix_time::to_simple_string(times[i]) << " after "
            << boost::posix_time::to_simple_string(times[i - 1]);
    }
    ASSERT_GE(blocks.size(), 3u);
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        EXPECT_GE(blocks[i]->head->beginTime, blocks[i - 1]->head->endTime)
            << "overlaps the one before: " << i;
    }
}

// The package's script waits a second after every switch before it sets the measurements
// valid. The driver's thread stands still from 0.3 s into an opmode until after that second has
// passed, while the board goes on measuring; the results it buffered meanwhile are read late.
// Their settled flag follows when they were measured: none measured before the end of the wait
// is settled, every one after it is, also when the stand-still reaches past the next switch, so
// that the opmode still has its block.
TEST_F(StalledDriver, SettlingFollowsWhenTheResultsWereMeasured)
{
    struct Case
    {
        const char *name;
        int stallMs;
        bool acrossSwitch;
    };
    const Case cases[] = {
        {"frozen_past_the_end_of_the_wait", 1200, false},
        {"frozen_past_the_end_of_the_wait_and_the_switch", 3000, true},
    };
    constexpr int kSettleOpmodeSeconds = 3;
    constexpr int kRecordsBeforeStall = 15; // 0.3 s at the board's 20 ms
    const boost::posix_time::time_duration settle = boost::posix_time::seconds(1);
    const boost::posix_time::time_duration margin = boost::posix_time::milliseconds(100);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const QString &name : QDir(OrvoDaqTest::kFixture).entryList(QDir::Files)) {
        ASSERT_TRUE(
            QFile::copy(OrvoDaqTest::kFixture + QLatin1Char('/') + name, dir.filePath(name)));
    }
    QFile script(dir.filePath(QStringLiteral("measurement_init.lua")));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("function tessaro.on_opmode_change(previous, current)\n"
                 "    tessaro.set_measurements_valid(false)\n"
                 "    tessaro.wait(1000)\n"
                 "    tessaro.set_measurements_valid(true)\n"
                 "end\n");
    script.close();
    auto pack = Toval::openPack(dir.path());
    pack->name = QStringLiteral("orvo");

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Dravik::BoardSettings board;
        board.resultPeriodMs = kBoardResultPeriodMs;
        m_board = std::make_unique<Dravik::BoardSimulator>(board);
        auto driver = makeDriver(kSettleOpmodeSeconds, pack);

        // Written on the driver's thread, read after it stopped.
        std::vector<RawRecordPointer> records;
        int lastOpmode = -1;
        int changes = 0;
        int sinceChange = 0;
        int stalledOpmode = -1;
        boost::posix_time::ptime stallEnd;
        QSignalSpy spy(driver.get(), &AbstractInstrument::measuredRecord);
        QObject::connect(driver.get(), &AbstractInstrument::measuredRecord, driver.get(),
                         [&](const RawRecordPointer &r) {
                             records.push_back(r);
                             if (r->opmode != lastOpmode) {
                                 changes += lastOpmode == -1 ? 0 : 1;
                                 lastOpmode = r->opmode;
                                 sinceChange = 0;
                             }
                             ++sinceChange;
                             if (changes == 1 && stalledOpmode == -1 &&
                                 sinceChange == kRecordsBeforeStall) {
                                 stalledOpmode = r->opmode;
                                 QThread::msleep(static_cast<unsigned long>(c.stallMs));
                                 stallEnd = Toval::utcNow();
                             }
                         });
        driver->start();
        QElapsedTimer elapsed;
        elapsed.start();
        // A generous bound: a case takes about ten seconds, more on a loaded machine.
        while (changes < 3 && elapsed.elapsed() < 120'000) {
            spy.wait(1000);
        }
        driver->stop();
        ASSERT_NE(stalledOpmode, -1);
        ASSERT_GE(changes, 3);

        // The stalled opmode began with its first record and ended with the first record of the
        // next one: a record takes its opmode by when it was measured.
        boost::posix_time::ptime began;
        boost::posix_time::ptime ended;
        for (std::size_t i = 1; i < records.size(); ++i) {
            if (records[i]->opmode == stalledOpmode && records[i - 1]->opmode != stalledOpmode &&
                began.is_special()) {
                began = records[i]->time;
            } else if (!began.is_special() && ended.is_special() &&
                       records[i]->opmode != stalledOpmode) {
                ended = records[i]->time;
            }
        }
        ASSERT_FALSE(began.is_special());
        ASSERT_FALSE(ended.is_special());
        ASSERT_GT(stallEnd, began + settle + margin) << "the wait ended after the stand-still";
        ASSERT_NO_FATAL_FAILURE(
            checkStallReach(stallEnd, began, kSettleOpmodeSeconds, c.acrossSwitch));
        int unsettled = 0;
        int settled = 0;
        for (const RawRecordPointer &r : records) {
            if (r->opmode != stalledOpmode || r->time < began || r->time >= ended) {
                continue;
            }
            SCOPED_TRACE(boost::posix_time::to_simple_string(r->time));
            if (r->time < began + settle - margin) {
                ++unsettled;
                EXPECT_FALSE(r->hasSettled);
            } else if (r->time > began + settle + margin) {
                ++settled;
                EXPECT_TRUE(r->hasSettled);
            }
        }
        EXPECT_GT(unsettled, 20);
        EXPECT_GT(settled, 20);
    }
}

INSTANTIATE_TEST_SUITE_P(Stalls, StalledDriver, ::testing::ValuesIn(kStallCases),
                         [](const auto &p) { return std::string(p.param.name); });

// A driver that falls behind the board a little more with every result (a machine loaded for
// seconds) reads each result only slightly later than the one before, so each read is pulled,
// and the pulls move the times ahead of the board's spacing by nearly as much as the reads lag.
// Once the driver has caught up, its reads come before those times: that is the pulls' own lead,
// not a step of the clock, and taking the computer's time there would set the times back and
// make two block records overlap. The times keep running forwards and come back to the
// computer's; a clock that really stepped is still taken at once.
TEST(BoardClockAfterABusyMachine, TimesNeverRunBackwards)
{
    struct Case
    {
        const char *name;
        double behindPerResult; // seconds the driver falls further behind with each result
        int behindResults;      // for so many results, then it catches up
        double clockStep;       // the computer's clock steps by this once caught up (seconds)
        bool stepTaken;         // the step is taken as the computer's time
    };
    const Case cases[] = {
        {"behind_two_milliseconds_per_result_for_twenty_seconds", 0.002, 1000, 0.0, false},
        {"behind_four_milliseconds_per_result_for_six_seconds", 0.004, 300, 0.0, false},
        {"behind_six_milliseconds_per_result_for_two_seconds", 0.006, 100, 0.0, false},
        {"then_the_clock_set_back_an_hour", 0.004, 300, -3600.0, true},
    };
    constexpr double kBoardInterval = 0.02;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const boost::posix_time::ptime t0 =
            boost::posix_time::time_from_string("2024-03-05 10:00:00.000");
        const auto at = [&t0](double seconds) {
            return t0 + boost::posix_time::microseconds(std::llround(seconds * 1e6));
        };
        // The computer's clocks at calendar time `seconds` after t0, `step` after a step.
        const auto readAt = [&at](double seconds, double step) {
            Toval::ClockReading reading;
            reading.calendar = at(seconds);
            reading.calendarMinusSteady = boost::posix_time::microseconds(std::llround(step * 1e6));
            return reading;
        };
        BoardClock clock;
        boost::posix_time::ptime previous =
            clock.next({}, readAt(0.0, 0.0), std::nan("")).sampleTime;
        const double behind = c.behindPerResult * c.behindResults;
        const int caughtUp = c.behindResults + int(std::ceil(behind / 0.05));
        bool stepped = false;
        for (int k = 1; k < caughtUp + 1000; ++k) {
            // Catching up reads a result 50 ms after its time less each read.
            const double lag = k <= c.behindResults
                                   ? k * c.behindPerResult
                                   : std::max(0.0, behind - (k - c.behindResults) * 0.05);
            const double step = k >= caughtUp ? c.clockStep : 0.0;
            const ClockSync sync =
                clock.next(previous, readAt(k * kBoardInterval + lag + step, step), kBoardInterval);
            SCOPED_TRACE(k);
            if (k == caughtUp && c.stepTaken) {
                EXPECT_TRUE(sync.jumped);
                EXPECT_EQ(sync.sampleTime, at(k * kBoardInterval + step));
                stepped = true;
            } else {
                ASSERT_FALSE(sync.jumped) << sync.differenceSeconds;
                ASSERT_GT(sync.sampleTime, previous);
            }
            previous = sync.sampleTime;
        }
        EXPECT_EQ(stepped, c.stepTaken);
        // A thousand reads on time later the times are the computer's again, within a tenth of
        // a second.
        const double last = (caughtUp + 999) * kBoardInterval + c.clockStep;
        EXPECT_LT(std::fabs((previous - at(last)).total_microseconds() / 1e6), 0.1);
    }
}

} // namespace
