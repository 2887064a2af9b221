/*
 * Exercises OrvoDaqInstrument end to end against a simulated board on a pseudo-terminal, or in its
 * own simulation mode. Results pass from the board to the driver, which lets a script hook alter
 * the raw values, holds each record until its successor exists and then emits it to the signal
 * spies that the tests inspect. The fixture owns the board, the link that serves as port name, the
 * settings and the log capture. Tests must change settings or metadata before they build the
 * driver, and need a running event loop for records and queued configuration to arrive. State file
 * tests also let pending file jobs finish before they read the file.
 */
#include "measurement/orvodaq/orvodaq_instrument.h"

#include "measurement/dravik/sim/board_simulator.h"
#include "measurement/orvodaq/errors.h"
#include "measurement/orvodaq/gvtn_loader.h"
#include "measurement/orvodaq/tests/orvodaq_test_support.h"
#include "toval/errors.h"

#include <boost/signals2/connection.hpp>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QMetaMethod>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <mutex>

#include "support/error_message.h"
#include "support/file_size_limit.h"
#include "support/qt_print.h"
#include "support/settle_file_jobs.h"

using namespace Spectrometer;
using OrvoDaqTest::bits;
using OrvoDaqTest::kFixture;
using OrvoDaqTest::kFlowTargetIndex;
using OrvoDaqTest::kHeaterIndex;
using OrvoDaqTest::LogCapture;

namespace {

constexpr int kResultPeriodMs = 20;
// Electrometer 1 of the fixture, "pos 2", is grouped with electrometer 0.
constexpr int kJumpSlot = 1;
// About 4.77 V on the 24-bit converter: (8e6 / 16777215) × 10 V.
constexpr int kJumpCounts = 8'000'000;
// Positions in a record's diagnostics vector: the interval in seconds and the ticks since the
// previous record. A record without a predecessor holds NaN and -1 there.
constexpr int kIntervalIndex = 5;
constexpr int kTicksIndex = 6;

// How long a test waits for the board to process a command the driver does not await.
constexpr std::chrono::milliseconds kPatience(Dravik::ScopedDeviceTimeouts::kPatientMs);

// Returns at once if the spy already holds enough signals. Otherwise it runs the event loop until
// they arrive, so the spy may end up with more than count entries and callers should not expect an
// exact size.
bool waitForCount(QSignalSpy &spy, int count, int timeoutMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (spy.size() < count) {
        // QSignalSpy::wait() returns after one emission, so the loop recomputes what remains;
        // timeoutMs is thus a limit for the whole wait and not for each signal.
        const int left = timeoutMs - int(timer.elapsed());
        if (left <= 0 || !spy.wait(left)) {
            // Counts once more, because the last signal may have come just as the time ran out.
            return spy.size() >= count;
        }
    }
    return true;
}

// The driver's current state decides; the spy, which must watch this driver's stateChanged, merely
// wakes the loop. A state that is entered and left again before wait() returns goes unnoticed, so
// wait for states that last.
bool waitForState(OrvoDaqInstrument &driver, QSignalSpy &states, InstrumentState wanted,
                  int timeoutMs = 8000)
{
    QElapsedTimer timer;
    timer.start();
    while (driver.state() != wanted) {
        const int left = timeoutMs - int(timer.elapsed());
        if (left <= 0) {
            return false;
        }
        // The result is ignored on purpose: after a signal or a timeout alike, the loop tests the
        // state first and the deadline second.
        states.wait(left);
    }
    return true;
}

// i must be below spy.size(). The record is the signal's first argument; a QVariant holding
// another type would give a null pointer here, which the callers do not check.
RawRecordPointer recordAt(const QSignalSpy &spy, int i)
{
    return spy.at(i).at(0).value<RawRecordPointer>();
}

// Stands in for the measurement script: records the calls and can change raw values.
class FakeScript final : public ScriptHooks
{
public:
    void initialize() override { ++initialized; }
    void stopCoroutines() override {}
    void resumeCoroutines(const Toval::ClockReading &) override { ++resumed; }
    void onMeasurementStart(const Toval::ClockReading &, bool warmingUp) override
    {
        starts.append(warmingUp);
    }
    // Notes the change as "previous->next". At the start there is no previous opmode, so the entry
    // reads "->ions".
    void onOpmodeChange(const Toval::ClockReading &, const QString &previous,
                        const QString &next) override
    {
        changes.append(previous + QStringLiteral("->") + next);
    }
    void onRawRecord(boost::numeric::ublas::vector<double> &diagnostics) override
    {
        // Raised before onRaw runs, so a callback that reads rawRecords sees the number of the
        // record in hand, counted from 1. The queued configuration test relies on this to act in
        // the second record.
        ++rawRecords;
        if (onRaw) {
            onRaw(diagnostics);
        }
    }
    void onBlockRecord(const FullRecordPointer &) override { ++blockRecords; }

    int initialized = 0;
    int resumed = 0;
    int rawRecords = 0;
    int blockRecords = 0;
    QList<bool> starts;
    QStringList changes;
    // May stay empty, in which case raw records are just counted. The vector is passed by
    // reference, so what the callback writes is what the driver goes on with.
    std::function<void(boost::numeric::ublas::vector<double> &)> onRaw;
};

// Members are destroyed in reverse order, so m_patience, declared first, is in force before the
// others exist and until they are gone. Drivers are locals of the tests and go before the board,
// the link's folder and the log capture.
class OrvoDaqInstrumentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        registerMeasurementMetaTypes();
        ASSERT_TRUE(m_dir.isValid());
        m_link = m_dir.filePath(QStringLiteral("ttyORVO"));
        auto pack = Toval::openPack(kFixture);
        // Renamed while the pack is still held through the loader's own pointer, and before
        // GvtnLoader derives settings and metadata from it.
        pack->name = QStringLiteral("orvo");
        m_pack = pack;
        const GvtnLoader loader(pack);
        m_settings = loader.settings;
        // Copied out of the local loader into a shared object, so that a test can still edit the
        // metadata before it hands it to a driver.
        m_metadata = std::make_shared<RecordMetadata>(loader.metadata);
    }

    // A board on a pseudo-terminal, reached through a fixed link so that a restarted board is
    // found at the same port name.
    void startBoard(Dravik::BoardSettings board = {})
    {
        board.resultPeriodMs = kResultPeriodMs;
        m_board = std::make_unique<Dravik::BoardSimulator>(board);
        // QFile::link() fails if the name is taken, so a link left by an earlier board has to go
        // first.
        QFile::remove(m_link);
        ASSERT_TRUE(QFile::link(m_board->slavePath(), m_link));
    }

    // Also removes the link: the freed pseudo-terminal may soon belong to another program.
    void stopBoard()
    {
        m_board.reset();
        QFile::remove(m_link);
    }

    // Gives back a driver that is configured but not started. Entries in extra replace the
    // defaults of the same key, and m_settings is read here, so later changes to it come too late.
    std::unique_ptr<OrvoDaqInstrument> makeDriver(const QVariantMap &extra = {})
    {
        auto driver = std::make_unique<OrvoDaqInstrument>(m_settings, m_metadata, m_pack);
        QVariantMap map{{QStringLiteral("serial_port"), m_link},
                        {QStringLiteral("sequence"),
                         QVariantList{QVariant(QVariantList{QStringLiteral("ions"), 3600})}}};
        for (auto it = extra.cbegin(); it != extra.cend(); ++it) {
            map.insert(it.key(), it.value());
        }
        // With false as second argument the map is taken without comparing the current
        // configuration to the empty third one.
        driver->setConfiguration(map, false, {});
        // A new configuration becomes active from the event loop. This pass makes it so before the
        // caller reads activeSettings() or calls start().
        QCoreApplication::processEvents();
        return driver;
    }

    // The board's answers are awaited, however late a loaded machine lets them come.
    Dravik::ScopedDeviceTimeouts m_patience;
    // Holds the port link and the state files. The tests that list its files expect nothing else
    // in it, so helpers should not leave other files here.
    QTemporaryDir m_dir;
    QString m_link;
    std::shared_ptr<Toval::PackLoader> m_pack;
    OrvoDaqSettings m_settings;
    std::shared_ptr<RecordMetadata> m_metadata;
    std::unique_ptr<Dravik::BoardSimulator> m_board;
    LogCapture m_log;
};

} // namespace

TEST_F(OrvoDaqInstrumentTest, MeasuresRecordsOneStepLateWithBoardTimes)
{
    startBoard();
    auto driver = makeDriver();
    auto script = std::make_shared<FakeScript>();
    driver->setScriptFactory([script](OrvoDaqInstrument &) { return script; });
    QSignalSpy records(driver.get(), &AbstractInstrument::measuredRecord);
    QSignalSpy breaks(driver.get(), &AbstractInstrument::streamBreak);
    // For each emitted record, how many raw records the script had seen by then. Connected in the
    // driver's own thread, the lambda runs inside the emission, so the number is not blurred by
    // later ticks.
    QList<int> madeAtEmission;
    QObject::connect(driver.get(), &AbstractInstrument::measuredRecord, driver.get(),
                     [&](const RawRecordPointer &) { madeAtEmission.append(script->rawRecords); });

    driver->start();
    // Checked without running the event loop in between, so start() has to connect and reach
    // measurement before it returns.
    EXPECT_EQ(driver->state(), InstrumentState::Measuring);
    EXPECT_EQ(script->initialized, 1);
    EXPECT_EQ(script->starts, QList<bool>{true}); // warming up until the script ends it
    EXPECT_EQ(script->changes, QStringList{QStringLiteral("->ions")});
    ASSERT_TRUE(waitForCount(records, 6));
    driver->stop();
    EXPECT_EQ(driver->state(), InstrumentState::Stopped);

    // Each record leaves after its successor was made.
    for (int i = 0; i < madeAtEmission.size() - 1; ++i) {
        // Record 0 leaves when the script has seen 2 raw records, record 1 when it has seen 3. The
        // last entry is left out of the loop, because stop() releases the held record without a
        // successor.
        EXPECT_EQ(madeAtEmission[i], i + 2) << "record " << i;
    }
    // With no record before it, nothing can be differenced: no voltage counts as valid, the
    // duration is NaN and the tick difference is -1 in place of a count.
    const RawRecordPointer first = recordAt(records, 0);
    EXPECT_EQ(bits(first->electrometerValid), QStringLiteral("0000"));
    EXPECT_TRUE(std::isnan(first->duration));
    EXPECT_EQ(first->diagnostics(kTicksIndex), -1.0);
    EXPECT_TRUE(std::isnan(first->diagnostics(kIntervalIndex)));
    EXPECT_EQ(first->opmode, 0);

    for (int i = 1; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        const RawRecordPointer r = recordAt(records, i);
        const RawRecordPointer previous = recordAt(records, i - 1);
        // The board advances its counter by 10 kHz × 20 ms = 200 ticks per result.
        EXPECT_EQ(r->tickCount - previous->tickCount, 200);
        EXPECT_DOUBLE_EQ(r->duration, 0.02);
        EXPECT_EQ(r->diagnostics(kTicksIndex), 200.0);
        EXPECT_DOUBLE_EQ(r->diagnostics(kIntervalIndex), 0.02);
        // Sample times follow the board's 20 ms, pulled at most one hundredth of the way towards
        // the computer's interval from the previous sample time to this read (a busy machine
        // reads late); 1 µs for the truncation to whole microseconds.
        const double step = double((r->time - previous->time).total_microseconds()) / 1e6;
        const double computer =
            double((r->receivedTime - previous->time).total_microseconds()) / 1e6;
        // Example: if a busy machine makes the computer's interval 0.05 s, the step may differ
        // from 0.02 s by 0.01 × 0.03 s plus 1 µs, about 0.3 ms. With punctual reads just the
        // microsecond remains.
        EXPECT_NEAR(step, 0.02, 0.01 * std::fabs(computer - 0.02) + 1e-6)
            << "computer interval " << computer << " s";
        EXPECT_EQ(bits(r->electrometerValid), QStringLiteral("1111"));
        // The first record's voltages were invalid, so its successor has no valid current.
        EXPECT_EQ(bits(r->currentValid), i == 1 ? QStringLiteral("0000") : QStringLiteral("1111"));
        // The board's samples stay put, so no current flows.
        for (int e = 0; e < 4; ++e) {
            // An exact comparison is right here, as unchanged voltages differ by exactly zero. It
            // also holds for i = 1, whose currents are zero though marked invalid.
            EXPECT_EQ(r->currents(e), 0.0);
        }
    }
    const RawRecordPointer last = recordAt(records, records.size() - 1);
    // stop() ends the block, so the held record leaves with the flag set and a single streamBreak
    // goes with it.
    EXPECT_TRUE(last->endOfBlock);
    EXPECT_FALSE(recordAt(records, 0)->endOfBlock);
    EXPECT_EQ(breaks.size(), 1);
}

// In the bit strings, the first character is electrometer 0. A jump on electrometer 1 invalidates
// the voltages of its whole group in the record that shows it and also in the one before. The
// earlier record can still be changed because the driver holds it back until its successor is
// made.
TEST_F(OrvoDaqInstrumentTest, IntegratorResetBlanksItsGroup)
{
    startBoard();
    auto driver = makeDriver();
    QSignalSpy records(driver.get(), &AbstractInstrument::measuredRecord);
    m_board->addVoltageJump(kJumpSlot, kJumpCounts, 3);
    driver->start();
    ASSERT_TRUE(waitForCount(records, 9));
    driver->stop();

    int jump = -1;
    for (int i = 0; i < records.size(); ++i) {
        // The jump is about 4.77 V, so 4 V picks out the first record that shows it.
        if (recordAt(records, i)->electrometers(kJumpSlot) > 4.0) {
            jump = i;
            break;
        }
    }
    // Covers both a jump that was not found (-1) and one in the first record, which would leave no
    // record before it to inspect.
    ASSERT_GT(jump, 0);
    ASSERT_LT(jump + 2, records.size());
    const RawRecordPointer before = recordAt(records, jump - 1);
    const RawRecordPointer at = recordAt(records, jump);
    const RawRecordPointer next = recordAt(records, jump + 1);
    const RawRecordPointer after = recordAt(records, jump + 2);
    // Electrometers 0 and 1 form group "pos"; 2 and 3 are untouched.
    EXPECT_EQ(bits(before->electrometerValid), QStringLiteral("0011"));
    EXPECT_EQ(bits(before->currentValid), QStringLiteral("0011"));
    EXPECT_EQ(bits(at->electrometerValid), QStringLiteral("0011"));
    EXPECT_EQ(bits(at->currentValid), QStringLiteral("0011"));
    // Electrometer 1 stays blanked for 10 s; its neighbour only loses one current.
    EXPECT_EQ(bits(next->electrometerValid), QStringLiteral("1011"));
    // A current needs two valid voltages in a row. Electrometer 0 is valid again here, but its
    // previous voltage was blanked, so its current returns one record later, in "1011".
    EXPECT_EQ(bits(next->currentValid), QStringLiteral("0011"));
    EXPECT_EQ(bits(after->electrometerValid), QStringLiteral("1011"));
    EXPECT_EQ(bits(after->currentValid), QStringLiteral("1011"));
    EXPECT_EQ(m_log.count(QStringLiteral("Detected reset of electrometer \"pos 2\".")), 1);
}

// Removing the link along with the board makes the quick reconnect fail, which brings the driver
// to Connecting. It then has to find the new board under the same name by its ordinary retries.
TEST_F(OrvoDaqInstrumentTest, ReconnectsAfterTheBoardIsRestarted)
{
    startBoard();
    auto driver = makeDriver();
    QSignalSpy records(driver.get(), &AbstractInstrument::measuredRecord);
    QSignalSpy breaks(driver.get(), &AbstractInstrument::streamBreak);
    QSignalSpy states(driver.get(), &AbstractInstrument::stateChanged);
    driver->start();
    ASSERT_TRUE(waitForCount(records, 3));

    stopBoard();
    ASSERT_TRUE(waitForState(*driver, states, InstrumentState::Connecting));
    EXPECT_EQ(breaks.size(), 1); // the held record left with the end of its block
    // The held record is already out, so this size is also the index of the first record from the
    // new connection.
    const int before = records.size();
    startBoard();
    ASSERT_TRUE(waitForState(*driver, states, InstrumentState::Measuring));
    ASSERT_TRUE(waitForCount(records, before + 3));
    driver->stop();

    EXPECT_EQ(m_log.count(QStringLiteral("Connection lost: ")), 1);
    EXPECT_EQ(m_log.count(QStringLiteral("Attempting quick reconnect.")), 1);
    EXPECT_EQ(m_log.count(QStringLiteral("Reconnect failed: ")), 1);
    // The first record of the new connection has no interval.
    const RawRecordPointer firstNew = recordAt(records, before);
    EXPECT_TRUE(std::isnan(firstNew->duration));
    // The restarted board is a new simulator object, yet the tick counts in the records must go on
    // rising across the break.
    EXPECT_GT(firstNew->tickCount, recordAt(records, before - 1)->tickCount);
}

// The refusal counts as a failed connection attempt: start() returns with the driver still in
// Connecting and without a device. stop() must also work from there.
TEST_F(OrvoDaqInstrumentTest, RefusesABoardWithAnotherName)
{
    Dravik::BoardSettings board;
    board.firmwareLevel = 4; // the level that reports a name
    board.name = QByteArrayLiteral("OTHER-BOARD");
    startBoard(board);
    auto driver = makeDriver();
    driver->start();
    EXPECT_EQ(driver->state(), InstrumentState::Connecting);
    EXPECT_FALSE(driver->hasDevice());
    EXPECT_TRUE(m_log.messages().contains(
        QStringLiteral("Connection failure: Wrong instrument! Expected ORVO-SIM, found "
                       "OTHER-BOARD")));
    driver->stop();
    EXPECT_EQ(driver->state(), InstrumentState::Stopped);
}

TEST_F(OrvoDaqInstrumentTest, ScriptValuesDriveDacAndControlTargets)
{
    Dravik::BoardSettings board;
    // With this register at 0, the driver takes the connection for the first since power on. It
    // logs that and sends command 20 with value 1 once, both checked below.
    board.powerOnRegister = 0;
    startBoard(board);
    auto driver = makeDriver();
    auto script = std::make_shared<FakeScript>();
    // Runs for each raw record and writes the same values each time. That shows which commands the
    // driver repeats and which it sends just on a change. The NaN flow target stands for "no
    // target".
    script->onRaw = [](boost::numeric::ublas::vector<double> &values) {
        values(kHeaterIndex) = 2.5;
        values(kFlowTargetIndex) = std::nan("");
    };
    driver->setScriptFactory([script](OrvoDaqInstrument &) { return script; });
    QSignalSpy records(driver.get(), &AbstractInstrument::measuredRecord);
    driver->start();
    ASSERT_TRUE(waitForCount(records, 4));
    // Sent in measurement mode, the commands are not awaited by the driver: the board is.
    EXPECT_TRUE(m_board->waitForCommands(7, 1, kPatience));  // setDac
    EXPECT_TRUE(m_board->waitForCommands(13, 3, kPatience)); // setControlTargets
    driver->stop();

    EXPECT_TRUE(
        m_log.messages().contains(QStringLiteral("First connection after instrument power on.")));
    int dacCommands = 0;
    int absentTargets = 0;
    int powerOn = 0;
    for (const Dravik::ProcessedCommand &command : m_board->processedCommands()) {
        // Payload bytes are plain char, which may be signed, so they are converted before
        // comparing. Byte 0 is the command number; the && chains read byte 1 only once that number
        // matches, since at() must not go past the end.
        const auto byte = [&command](int i) { return std::uint8_t(command.payload.at(i)); };
        if (byte(0) == 7 && byte(1) == 3) {
            ++dacCommands;
        } else if (byte(0) == 13 && command.payload.size() == 4 && byte(1) == 1) {
            ++absentTargets;
        } else if (byte(0) == 20 && byte(1) == 1) {
            ++powerOn;
        }
    }
    // 2.5 V of 5 V full scale over codes 0 to 65535, truncated.
    EXPECT_EQ(m_board->dacCodes().value(3), 32767);
    EXPECT_EQ(dacCommands, 1); // sent once, then only when the value changes
    // Unlike the DAC value, the targets are sent again although they stay the same, hence a lower
    // bound and no exact number.
    EXPECT_GE(absentTargets, 3);
    EXPECT_EQ(powerOn, 1);
}

TEST_F(OrvoDaqInstrumentTest, ConfigurationChangeFromTheDriversThreadIsQueued)
{
    startBoard();
    auto driver = makeDriver();
    auto script = std::make_shared<FakeScript>();
    OrvoDaqInstrument *raw = driver.get();
    // Filled as follows: entry 0 in the first record, entries 1 and 2 in the second, before and
    // after setConfiguration(), and entry 3 in the third. Further records only add entries behind
    // these.
    QList<int> periodsSeenInHook;
    script->onRaw = [&](boost::numeric::ublas::vector<double> &) {
        periodsSeenInHook.append(raw->activeSettings().simulatedPeriodMs);
        if (script->rawRecords == 2) {
            QVariantMap map = raw->configuration();
            // The board sets the pace in this test, so simulated_period serves as a marker that
            // tells which settings are active.
            map.insert(QStringLiteral("simulated_period"), 50);
            raw->setConfiguration(map, false, {});
            periodsSeenInHook.append(raw->activeSettings().simulatedPeriodMs);
        }
    };
    driver->setScriptFactory([script](OrvoDaqInstrument &) { return script; });
    QSignalSpy records(driver.get(), &AbstractInstrument::measuredRecord);
    driver->start();
    ASSERT_TRUE(waitForCount(records, 4));
    driver->stop();
    ASSERT_GE(periodsSeenInHook.size(), 4);
    // Unchanged inside the running tick, taken over before the next one.
    EXPECT_EQ(periodsSeenInHook[1], 100);
    EXPECT_EQ(periodsSeenInHook[2], 100);
    EXPECT_EQ(periodsSeenInHook[3], 50);
}

// With true as second argument, setConfiguration() accepts the map only if the third equals the
// present configuration. Otherwise it returns false and changes nothing, so a caller working from
// an outdated map cannot overwrite a newer one.
TEST_F(OrvoDaqInstrumentTest, SetConfigurationChecksTheExpectedMap)
{
    OrvoDaqInstrument driver(m_settings, m_metadata, m_pack);
    const QVariantMap first{{QStringLiteral("simulated_period"), 200}};
    EXPECT_TRUE(driver.setConfiguration(first, false, {}));
    // configuration() shows the accepted map at once, whereas activeSettings() follows after the
    // event loop has run, as further down.
    EXPECT_EQ(driver.configuration(), first);
    EXPECT_FALSE(driver.setConfiguration({}, true, QVariantMap{{QStringLiteral("x"), 1}}));
    EXPECT_TRUE(driver.setConfiguration(first, true, first));

    const QVariantMap bad{{QStringLiteral("sequence"), QVariantList()}};
    EXPECT_EQ(TestSupport::messageOf<ConfigurationError>(
                  [&] { driver.setConfiguration(bad, false, {}); }),
              QStringLiteral("Total duration of measurement cycle is zero."));
    // The bad map is rejected by an exception before it is stored, so the earlier configuration
    // stays in place and can still become active.
    EXPECT_EQ(driver.configuration(), first);
    QCoreApplication::processEvents();
    EXPECT_EQ(driver.activeSettings().simulatedPeriodMs, 200);

    // A later map without the key goes back to the constructed value.
    EXPECT_TRUE(driver.setConfiguration({{QStringLiteral("serial_port"), m_link}}, false, {}));
    QCoreApplication::processEvents();
    EXPECT_EQ(driver.activeSettings().simulatedPeriodMs, 100);
}

// Works on a driver that was never started: forceOffset() emits the status before it returns, so
// no event loop is needed after it.
TEST_F(OrvoDaqInstrumentTest, ForcedOffsetUsesTheSetupsOffsetDuration)
{
    OrvoDaqInstrument driver(m_settings, m_metadata, m_pack);
    driver.setConfiguration({{QStringLiteral("default_offset_duration"), 30}}, false, {});
    QCoreApplication::processEvents();
    QSignalSpy status(&driver, &AbstractInstrument::sequenceStatusChanged);
    driver.forceOffset();
    ASSERT_EQ(status.size(), 1);
    const auto s = status.at(0).at(0).value<OpmodeStatus>();
    EXPECT_EQ(s.opmode, QStringLiteral("offset"));
    EXPECT_TRUE(s.forced);
    EXPECT_EQ((s.end - s.begin).total_seconds(), 30);
}

// Compares the class's own entries by position, starting at methodOffset() so that inherited ones
// do not count. Adding, removing or reordering signals and slots in the class fails here, as does
// a changed argument type.
TEST(OrvoDaqInstrumentMeta, MetaObjectAddsItsSignalAndSlotsInInterfaceOrder)
{
    const QMetaObject &meta = OrvoDaqInstrument::staticMetaObject;
    const char *expected[] = {
        "scriptResult(int,bool,QVariant)", "newDataRecord(Spectrometer::FullRecordPointer)",
        "setUserScript(QString)",          "runScript(QByteArray)",
        "runScript(QByteArray,int)",       "reloadScript()",
        "runUserScript(QByteArray)",       "syncConfiguration()"};
    ASSERT_EQ(meta.methodCount() - meta.methodOffset(), int(std::size(expected)));
    for (int i = 0; i < int(std::size(expected)); ++i) {
        EXPECT_EQ(meta.method(meta.methodOffset() + i).methodSignature(), QByteArray(expected[i]));
    }
    // The return type is not part of a method signature, so the comparison above would not notice
    // a change to it.
    EXPECT_EQ(meta.method(meta.indexOfMethod("runScript(QByteArray)")).returnType(),
              int(QMetaType::QVariant));
}

TEST_F(OrvoDaqInstrumentTest, SimulationMakesRecordsAndKeepsItsStateFile)
{
    const QString stateFile = m_dir.filePath(QStringLiteral("setup-sim.state"));
    m_settings.simulate = true;
    m_settings.stateFile = stateFile;
    // No board is started here, so the port link points to nothing; the records have to come from
    // the driver itself.
    auto driver = makeDriver({{QStringLiteral("simulated_period"), 10}});
    QSignalSpy records(driver.get(), &AbstractInstrument::measuredRecord);
    driver->start();
    EXPECT_EQ(driver->state(), InstrumentState::Measuring);
    ASSERT_TRUE(waitForCount(records, 5));
    driver->stop();
    EXPECT_TRUE(m_log.messages().contains(QStringLiteral("Running simulated measurement.")));

    for (int i = 1; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        const RawRecordPointer r = recordAt(records, i);
        EXPECT_DOUBLE_EQ(r->duration, 0.01);
        EXPECT_EQ(bits(r->currentValid), i == 1 ? QStringLiteral("0000") : QStringLiteral("1111"));
        for (int e = 0; e < 4; ++e) {
            // Simulated voltages lie within ±5 mV, so no step reaches the reset threshold.
            EXPECT_LE(std::fabs(r->electrometers(e)), 0.005);
        }
        // The measured parameters ramp by 0.001 per second from the start of the attempt.
        EXPECT_GE(r->diagnostics(0), recordAt(records, i - 1)->diagnostics(0));
        // At 0.001 per second, the bound of 0.01 is reached after 10 s, far longer than five
        // records at 10 ms take.
        EXPECT_LT(r->diagnostics(0), 0.01);
    }
    // The state file is written by a background job. The driver has to be gone and the jobs
    // finished before the file is looked at, or the check could run too early.
    driver.reset();
    TestSupport::settleFileJobs();
    ASSERT_TRUE(QFile::exists(stateFile));
    const QSettings state(stateFile, QSettings::IniFormat);
    EXPECT_EQ(state.value(QStringLiteral("flow_target")).toDouble(), 1.5);
}

TEST_F(OrvoDaqInstrumentTest, StoredValueThatIsNoNumberFallsBackToTheDefault)
{
    const QString stateFile = m_dir.filePath(QStringLiteral("setup.state"));
    {
        QFile file(stateFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[General]\nflow_target=abc\nheater=nan\nunrelated=7\n");
    }
    m_settings.stateFile = stateFile;
    startBoard();
    auto driver = makeDriver();
    // Stored values are already loaded before start(): "abc" is no number and gives way to the
    // default of 1.5, while the heater stays NaN.
    EXPECT_EQ(driver->previousDiagValues()(kFlowTargetIndex), 1.5);
    EXPECT_TRUE(std::isnan(driver->previousDiagValues()(kHeaterIndex)));

    QSignalSpy records(driver.get(), &AbstractInstrument::measuredRecord);
    driver->start();
    ASSERT_TRUE(waitForCount(records, 2));
    driver->stop();
    // The heater's value is unknown, so its DAC is never written.
    EXPECT_FALSE(m_board->dacCodes().contains(3));

    driver.reset();
    TestSupport::settleFileJobs();
    const QSettings state(stateFile, QSettings::IniFormat);
    EXPECT_EQ(state.value(QStringLiteral("flow_target")).toDouble(), 1.5);
    // Saving must keep keys the driver has no use for, and so cannot simply write its own values
    // to an empty file.
    EXPECT_EQ(state.value(QStringLiteral("unrelated")).toInt(), 7);
}

TEST_F(OrvoDaqInstrumentTest, FailedStateFileWriteIsLoggedAndRetried)
{
    // A plain file where the state file's folder belongs: no folder can be made there.
    const QString folder = m_dir.filePath(QStringLiteral("later"));
    const QString stateFile = folder + QStringLiteral("/setup.state");
    {
        QFile inTheWay(folder);
        ASSERT_TRUE(inTheWay.open(QIODevice::WriteOnly));
    }
    m_settings.stateFile = stateFile;
    OrvoDaqInstrument driver(m_settings, m_metadata, m_pack);
    driver.setPreviousDiagValue(kHeaterIndex, 2.0);
    driver.savePersistentValues();
    TestSupport::settleFileJobs();
    EXPECT_EQ(m_log.count(QStringLiteral("Unable to write state file %1: ").arg(stateFile)), 1);
    EXPECT_FALSE(QFile::exists(stateFile));

    ASSERT_TRUE(QFile::remove(folder));
    ASSERT_TRUE(QDir().mkpath(folder));
    // No value has changed since the failed save. The second call still has to write, so a failure
    // must not leave the values marked as saved.
    driver.savePersistentValues();
    TestSupport::settleFileJobs();
    const QSettings state(stateFile, QSettings::IniFormat);
    EXPECT_EQ(state.value(QStringLiteral("heater")).toDouble(), 2.0);
    // Nothing but the state file is left in the folder.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{QStringLiteral("setup.state")});
}

TEST_F(OrvoDaqInstrumentTest, StateFileSurvivesAWriteCutShort)
{
    const QString stateFile = m_dir.filePath(QStringLiteral("setup.state"));
    const QByteArray old = "[General]\nheater=1\nunrelated=7\n";
    {
        QFile file(stateFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(old);
    }
    m_settings.stateFile = stateFile;
    OrvoDaqInstrument driver(m_settings, m_metadata, m_pack);
    driver.setPreviousDiagValue(kHeaterIndex, 2.0);
    {
        // As on a full disk: the new file is cut after a few bytes.
        TestSupport::FileSizeLimit limit(8);
        ASSERT_TRUE(limit.isActive());
        driver.savePersistentValues();
        // Settled inside the scope, so that the write itself runs under the limit. The limit is
        // lifted before the file is read back.
        TestSupport::settleFileJobs();
    }
    EXPECT_EQ(m_log.count(QStringLiteral("Unable to write state file %1: ").arg(stateFile)), 1);
    QFile file(stateFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The old content is 31 bytes and the limit 8, less than the section header alone. An in-place
    // write would have damaged the file, so the new content must be complete elsewhere before it
    // replaces the old.
    EXPECT_EQ(file.readAll(), old);
    // The partly written new file must be removed as well.
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files),
              QStringList{QStringLiteral("setup.state")});
}

TEST_F(OrvoDaqInstrumentTest, RetriesAFailedConnectionAndReportsTheRunOfFailures)
{
    // The link points nowhere until the board is started.
    auto driver = makeDriver();
    QObject context;
    QList<qint64> attemptsMs;
    // For each attempt, how many attempts had begun when the longest retry wait (1.5 s) had
    // passed since it failed. That wait is a timer on this thread, as the driver's retry is, so a
    // busy machine delays both alike and the retry still comes first.
    QList<int> attemptsAtLongestWait;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(
        driver.get(), &AbstractInstrument::stateChanged, &context, [&](InstrumentState s) {
            if (s != InstrumentState::Connecting) {
                return;
            }
            // Entering Connecting marks the start of an attempt, so differences between entries
            // include the attempt's own duration as well as the retry wait.
            attemptsMs.append(clock.elapsed());
            const int attempt = attemptsMs.size() - 1;
            // Stands for "not passed yet" and is overwritten when the timer for this attempt
            // fires.
            attemptsAtLongestWait.append(-1);
            // Queued: runs once the attempt has failed and armed its retry.
            QMetaObject::invokeMethod(
                &context,
                [&, attempt] {
                    auto *longest = new QTimer(&context);
                    longest->setSingleShot(true);
                    // A coarse timer may be off by 5 %, here 75 ms. Firing early, it could come
                    // before a retry that is due close to 1500 ms.
                    longest->setTimerType(Qt::PreciseTimer);
                    QObject::connect(longest, &QTimer::timeout, &context, [&, attempt, longest] {
                        attemptsAtLongestWait[attempt] = attemptsMs.size();
                        longest->deleteLater();
                    });
                    longest->start(1500);
                },
                Qt::QueuedConnection);
        });
    // Connected after the lambda. Slots run in the order of connection, so attemptsMs is up to
    // date whenever this spy ends a wait.
    QSignalSpy states(driver.get(), &AbstractInstrument::stateChanged);
    driver->start();
    // The work happens in the lambda while wait() runs the event loop. Other state changes may
    // wake it too; 3 s without a signal is twice the longest retry wait and ends the loop.
    while (attemptsMs.size() < 3 && states.wait(3000)) {
    }
    ASSERT_EQ(attemptsMs.size(), 3);
    // The timer of attempt 1 starts after that of attempt 0 and runs equally long, so waiting for
    // entry 1 covers both entries used below.
    ASSERT_TRUE(QTest::qWaitFor([&] { return attemptsAtLongestWait[1] >= 0; }, 5000));
    for (int i = 1; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Retries wait 500 to 1500 ms after the failure.
        EXPECT_GE(attemptsMs[i] - attemptsMs[i - 1], 500);
        // The number includes the failed attempt itself. For attempt 0 it must therefore be above
        // 1: the attempt plus at least one retry.
        EXPECT_GT(attemptsAtLongestWait[i - 1], i) << "no retry within 1500 ms";
    }
    startBoard();
    ASSERT_TRUE(waitForState(*driver, states, InstrumentState::Measuring));
    driver->stop();

    // The same failure three times is reported once, and once more when the run ends.
    EXPECT_EQ(m_log.count(QStringLiteral("Connection failure: Failed to open serial port ")), 1);
    EXPECT_EQ(m_log.count(QStringLiteral("Previous connection failure was: Failed to open serial "
                                         "port ")),
              1);
}

TEST_F(OrvoDaqInstrumentTest, NewSerialPortReconnects)
{
    startBoard();
    auto driver = makeDriver();
    QSignalSpy records(driver.get(), &AbstractInstrument::measuredRecord);
    driver->start();
    ASSERT_TRUE(waitForCount(records, 2));

    Dravik::BoardSettings otherSettings;
    // This board is not made by startBoard(), so it needs the period set by hand.
    otherSettings.resultPeriodMs = kResultPeriodMs;
    Dravik::BoardSimulator other(otherSettings);
    // Created after start(), so it sees just the states of the change: the driver stops, connects
    // to the new port and passes through Paused to Measuring.
    QSignalSpy states(driver.get(), &AbstractInstrument::stateChanged);
    QVariantMap map = driver->configuration();
    map.insert(QStringLiteral("serial_port"), other.slavePath());
    ASSERT_TRUE(driver->setConfiguration(map, true, driver->configuration()));
    ASSERT_TRUE(waitForCount(states, 4));
    // Taken once measurement has resumed, so the record held from the old port is already counted
    // and the next two come from the new board.
    const int before = records.size();
    ASSERT_TRUE(waitForCount(records, before + 2));
    driver->stop();

    QList<InstrumentState> seen;
    for (int i = 0; i < 4; ++i) {
        seen.append(states.at(i).at(0).value<InstrumentState>());
    }
    EXPECT_EQ(seen, (QList<InstrumentState>{InstrumentState::Stopped, InstrumentState::Connecting,
                                            InstrumentState::Paused, InstrumentState::Measuring}));
    EXPECT_GT(other.resultCount(), 0);
    EXPECT_EQ(m_log.count(QStringLiteral("Changing serial port to '%1' (was '%2')")
                              .arg(other.slavePath(), m_link)),
              1);
}

// One opmode is unknown and one is known. Neither may emit a state change while the driver is
// stopped, but the unknown name is logged.
TEST_F(OrvoDaqInstrumentTest, OpmodeRequestsOutsideMeasurementChangeNothing)
{
    OrvoDaqInstrument driver(m_settings, m_metadata, m_pack);
    QSignalSpy states(&driver, &AbstractInstrument::stateChanged);
    driver.startOpmode(QStringLiteral("dust"));
    driver.startOpmode(QStringLiteral("ions"));
    EXPECT_TRUE(states.isEmpty());
    EXPECT_EQ(driver.state(), InstrumentState::Stopped);
    EXPECT_TRUE(m_log.messages().contains(QStringLiteral("Invalid opmode 'dust'")));
}

TEST_F(OrvoDaqInstrumentTest, OnlyFinalBlockRecordsReachTheScript)
{
    // Set before makeDriver(), which passes this metadata on. The second entry, number 1, is the
    // block variant that the records below are matched against.
    m_metadata->variants = {DataprocVariant{true, false, 0, QStringLiteral("raw"), QString()},
                            DataprocVariant{false, true, 1, QStringLiteral("block"), QString()},
                            DataprocVariant{false, false, 2, QStringLiteral("10s"), QString()}};
    m_settings.simulate = true;
    auto driver = makeDriver({{QStringLiteral("simulated_period"), 10}});
    auto script = std::make_shared<FakeScript>();
    driver->setScriptFactory([script](OrvoDaqInstrument &) { return script; });
    driver->start();

    const auto record = [](int variant, bool provisional) {
        auto r = std::make_shared<FullRecord>();
        r->head = std::make_shared<RecordHead>();
        r->head->variant = variant;
        r->data = std::make_shared<RecordData>();
        r->data->provisional = provisional;
        return r;
    };
    driver->newDataRecord(record(0, false));
    driver->newDataRecord(record(2, false));
    driver->newDataRecord(record(1, true));
    // A null record has to be ignored as well, not dereferenced.
    driver->newDataRecord(FullRecordPointer());
    EXPECT_EQ(script->blockRecords, 0);
    driver->newDataRecord(record(1, false));
    // Checked straight after the emission, so the hook is reached by a direct call and not through
    // the event loop.
    EXPECT_EQ(script->blockRecords, 1);
    driver->stop();
}

TEST_F(OrvoDaqInstrumentTest, WideControlTargetCodeIsHeldAt16Bits)
{
    // The pump regulates on "flow"; read through the 24-bit converter its codes exceed 16 bits.
    m_settings.parameterChannels[1].chn = 0;
    startBoard();
    auto driver = makeDriver();
    auto script = std::make_shared<FakeScript>();
    script->onRaw = [](boost::numeric::ublas::vector<double> &values) {
        values(kFlowTargetIndex) = 4.0; // (4 / 10 + 0.5) × 16777215, far above 65535
    };
    driver->setScriptFactory([script](OrvoDaqInstrument &) { return script; });
    QSignalSpy records(driver.get(), &AbstractInstrument::measuredRecord);
    driver->start();
    ASSERT_TRUE(waitForCount(records, 2));
    // Sent in measurement mode, the targets are not awaited by the driver: the board is.
    EXPECT_TRUE(m_board->waitForCommands(13, 2, kPatience)); // setControlTargets
    driver->stop();

    int targets = 0;
    for (const Dravik::ProcessedCommand &command : m_board->processedCommands()) {
        if (std::uint8_t(command.payload.at(0)) == 13) {
            ++targets;
            ASSERT_EQ(command.payload.size(), 4);
            // Byte 0 is command 13, byte 1 says that a target is present, and the code follows. 4
            // V gives 0.9 × 16777215, about 15099493 or hex e66665. Keeping just the low 16 bits
            // would send 6665, a far smaller target, so the code is held at ffff.
            EXPECT_EQ(command.payload.toHex(), QByteArrayLiteral("0d00ffff"));
        }
    }
    EXPECT_GE(targets, 2);
}
