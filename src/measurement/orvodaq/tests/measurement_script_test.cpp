#include "measurement/orvodaq/measurement_script.h"

#include "measurement/dravik/device.h"
#include "measurement/dravik/sim/board_simulator.h"
#include "support/error_message.h"
#include "support/qt_print.h"
#include "support/sanitized_build.h"
#include "toval/errors.h"
#include "scripthost/hook_share.h"
#include "scripthost/script_call.h"
#include "toval/pack_copy.h"
#include "toval/pack_loader.h"

#include <boost/signals2/connection.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

namespace {

using namespace Spectrometer;
using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using namespace std::chrono_literals;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A record of two electrometer currents, each `current` with variance 1.
std::shared_ptr<FullRecord> recordOfCurrents(double current, int opmode = -1)
{
    auto record = std::make_shared<FullRecord>();
    record->head = std::make_shared<RecordHead>();
    record->head->opmode = opmode;
    record->data = std::make_shared<RecordData>();
    record->data->cur = boost::numeric::ublas::vector<double>(2, current);
    record->data->curvar = boost::numeric::ublas::vector<double>(2, 1.0);
    return record;
}

QString fixture(const char *name)
{
    return QStringLiteral(TESSARO_TEST_DATA_DIR "/scripts/") + QLatin1String(name);
}

QString number(double x)
{
    return std::isnan(x) ? QStringLiteral("nan") : QString::number(x);
}

// Records what the script asks of the driver; set_digout goes to a real board when one is given.
class RecordingInstrument final : public ScriptedInstrument
{
public:
    RecordingInstrument() : m_values(3)
    {
        m_values(0) = 20.0;
        m_values(1) = 1.5;
        m_values(2) = kNaN;
    }

    void finishWarmUp() override { calls << QStringLiteral("finishWarmUp"); }
    void setAdcCoefs(int channel, Dravik::AdcCoefficients c) override
    {
        calls << QStringLiteral("setAdcCoefs %1 %2 %3").arg(channel).arg(c.offset).arg(c.gain);
    }
    void setPidOutputLimits(int channel, double lower, double upper) override
    {
        calls << QStringLiteral("setPidOutputLimits %1 %2 %3").arg(channel).arg(lower).arg(upper);
    }
    void setPidWarmUpRamp(int channel, bool enable, double rate) override
    {
        if (failRamp) {
            throw Dravik::Error(
                QStringLiteral("Firmware does not support control channel ramp limiting."));
        }
        calls << QStringLiteral("setPidWarmUpRamp %1 %2 %3")
                     .arg(channel)
                     .arg(enable)
                     .arg(number(rate));
    }
    void setFeedbackParameters(int channel, double kp, double ki, double kd,
                               double initial) override
    {
        calls << QStringLiteral("setFeedbackParameters %1 %2 %3 %4 %5")
                     .arg(channel)
                     .arg(kp)
                     .arg(ki)
                     .arg(kd)
                     .arg(number(initial));
    }
    void setCookie(int value) override { calls << QStringLiteral("setCookie %1").arg(value); }
    int cookie() override { return -2; }
    std::uint16_t setDigitalOutputs(std::uint16_t value, std::uint16_t mask) override
    {
        calls << QStringLiteral("setDigitalOutputs %1 %2")
                     .arg(value, 4, 16, QLatin1Char('0'))
                     .arg(mask, 4, 16, QLatin1Char('0'));
        return device ? device->setDigitalOutputBits(value, mask) : 0;
    }
    void setLcdMessage(const QByteArray &text) override
    {
        // "busy <ms>": the call holds the thread that long on the host's hook clock.
        if (clock && text.startsWith("busy ")) {
            *clock += std::chrono::milliseconds(text.mid(5).toLongLong());
            return;
        }
        calls << QStringLiteral("setLcdMessage ") + QString::fromUtf8(text);
    }
    void setMeasurementsValid(bool valid) override
    {
        calls << QStringLiteral("setMeasurementsValid %1").arg(valid);
    }
    const boost::numeric::ublas::vector<double> &parameterValues() const override
    {
        return m_values;
    }
    void setParameterValue(int index, double value) override
    {
        m_values(std::size_t(index)) = value;
    }
    double secondsSincePowerOn() const override { return 12.5; }
    QVariantMap configuration() const override { return configurationMap; }
    void setConfiguration(const QVariantMap &map) override
    {
        if (map.value(QStringLiteral("simulated_period")).toDouble() < 0) {
            throw ConfigurationError(QStringLiteral("Setting simulated_period must be positive"));
        }
        configurationMap = map;
    }

    QStringList calls;
    QVariantMap configurationMap;
    bool failRamp = false;
    Dravik::Device *device = nullptr;          // not owned
    std::chrono::nanoseconds *clock = nullptr; // the test's hook clock; not owned

private:
    boost::numeric::ublas::vector<double> m_values;
};

// The live data of the host's state, in KiB, as a chunk of the setup's own sees it.
std::int64_t liveKiB(MeasurementScript &script)
{
    return std::int64_t(
        script.runScript("collectgarbage() return collectgarbage('count')", QByteArray())
            .toList()
            .value(0)
            .toDouble());
}

void collectgarbageIn(MeasurementScript &script)
{
    script.runScript("collectgarbage()", QByteArray());
}

class MeasurementScriptTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_logConnection = Log::rootLogger()->addListener([this](const Log::Entry &entry) {
            m_log << QStringLiteral("%1 %2: %3").arg(entry.level).arg(entry.source, entry.message);
        });
    }
    void TearDown() override { m_logConnection.disconnect(); }

    void make(const QString &packPath, bool withInstrument = true)
    {
        m_script = std::make_unique<MeasurementScript>(Toval::openPack(packPath));
        m_script->setInstrument(withInstrument ? &m_instrument : nullptr);
        m_script->setOpmodeNames({QStringLiteral("ions"), QStringLiteral("offset")});
        m_script->setParameterNames(
            {QStringLiteral("temp"), QStringLiteral("flow"), QStringLiteral("voltage")});
        m_script->setControlNames({QStringLiteral("flow")});
    }

    QString run(const QByteArray &chunk)
    {
        const QVariantList results = m_script->runScript(chunk, QByteArray()).toList();
        return results.isEmpty() ? QString() : results.first().toString();
    }

    QString notes() { return run("return table.concat(notes, '; ')"); }

    RecordingInstrument m_instrument;
    std::unique_ptr<MeasurementScript> m_script;
    QStringList m_log;
    boost::signals2::connection m_logConnection;
    const ptime m_t = time_from_string("2024-03-01 10:00:00");
};

TEST_F(MeasurementScriptTest, InitScriptWinsOverOlderScript)
{
    make(fixture("measurement_v2"));
    m_script->init();

    EXPECT_TRUE(m_script->isApiVersion2());
    EXPECT_EQ(run("return tessaro.api_version"), QStringLiteral("2"));
    EXPECT_EQ(run("return type(dofile) .. type(loadfile) .. type(io) .. type(os) .. type(debug)"),
              QStringLiteral("nilnilnilnilnil"));
}

TEST_F(MeasurementScriptTest, WaitResumesAtFirstTickPastItsTime)
{
    make(fixture("measurement_v2"));
    m_script->init();

    m_script->onOpmodeChange(m_t, QStringLiteral(""), QStringLiteral("ions"));
    EXPECT_EQ(notes(), QStringLiteral("opmode ->ions"));

    m_script->resumeThreads(m_t + milliseconds(250)); // not later than T + 250 ms
    EXPECT_EQ(notes(), QStringLiteral("opmode ->ions"));
    m_script->resumeThreads(m_t + milliseconds(251));
    EXPECT_EQ(notes(), QStringLiteral("opmode ->ions; after wait ions"));
    EXPECT_EQ(m_instrument.calls, QStringList({QStringLiteral("setMeasurementsValid 0"),
                                               QStringLiteral("setMeasurementsValid 1")}));
}

TEST_F(MeasurementScriptTest, NewOpmodeChangeAbandonsWaitingCoroutine)
{
    make(fixture("measurement_v2"));
    m_script->init();

    m_script->onOpmodeChange(m_t, QStringLiteral("offset"), QStringLiteral("ions"));
    m_script->onOpmodeChange(m_t + milliseconds(100), QStringLiteral("ions"),
                             QStringLiteral("offset"));
    m_script->resumeThreads(m_t + milliseconds(300));
    m_script->resumeThreads(m_t + milliseconds(400));

    EXPECT_EQ(notes(),
              QStringLiteral("opmode offset->ions; opmode ions->offset; after wait offset"));
}

TEST_F(MeasurementScriptTest, WaitSyncCountsFromItsOwnWakeTimeWithoutDrift)
{
    make(fixture("measurement_v2"));
    m_script->init();
    m_script->onMeasurementStart(m_t, true);

    // Ticks every 700 ms: each wake-up comes at the first tick past T + n s.
    QStringList seen;
    for (int tick = 1; tick <= 7; ++tick) {
        m_script->resumeThreads(m_t + milliseconds(700 * tick));
        seen << notes();
    }
    // Counting from the tick instead (1.4 s + 1 s) would put sync 2 at 2.8 s.
    EXPECT_EQ(seen[0], QStringLiteral("start true"));                         // 0.7 s
    EXPECT_EQ(seen[1], QStringLiteral("start true; sync 1"));                 // 1.4 s
    EXPECT_EQ(seen[2], QStringLiteral("start true; sync 1; sync 2"));         // 2.1 s
    EXPECT_EQ(seen[3], QStringLiteral("start true; sync 1; sync 2"));         // 2.8 s
    EXPECT_EQ(seen[4], QStringLiteral("start true; sync 1; sync 2; sync 3")); // 3.5 s
    // The warm-up ends when the start coroutine returns.
    EXPECT_EQ(m_instrument.calls, QStringList(QStringLiteral("finishWarmUp")));
    EXPECT_FALSE(m_script->threads().value("start")->waiting);
}

// A wait lasts as long as it says when the computer's clock is set back or forwards while it
// runs: the step is told by the calendar clock's offset from the steady one, read with each tick
// time, not by the tick times, which move with the clock.
TEST_F(MeasurementScriptTest, WaitsLastAsLongAsTheySayWhenTheComputersClockSteps)
{
    using boost::posix_time::time_duration;
    const time_duration steps[] = {boost::posix_time::hours(-1), boost::posix_time::seconds(-30),
                                   boost::posix_time::hours(1)};
    const time_duration before = boost::posix_time::hours(480'000); // calendar minus steady
    for (const time_duration &step : steps) {
        SCOPED_TRACE(boost::posix_time::to_simple_string(step));
        make(fixture("measurement_v2"));
        m_script->init();

        // The opmode hook waits 250 ms.
        m_script->onOpmodeChange(m_t, QStringLiteral(""), QStringLiteral("ions"), before);
        const time_duration offset = before + step;
        m_script->resumeThreads(m_t + step + milliseconds(200), offset);
        EXPECT_EQ(notes(), QStringLiteral("opmode ->ions"));
        m_script->resumeThreads(m_t + step + milliseconds(300), offset);
        EXPECT_EQ(notes(), QStringLiteral("opmode ->ions; after wait ions"));

        // wait_sync goes on a second apart across the step.
        make(fixture("measurement_v2"));
        m_script->init();
        m_script->onMeasurementStart(m_t, true, before);
        m_script->resumeThreads(m_t + milliseconds(1100), before);
        EXPECT_EQ(notes(), QStringLiteral("start true; sync 1"));
        m_script->resumeThreads(m_t + step + milliseconds(1900), before + step);
        EXPECT_EQ(notes(), QStringLiteral("start true; sync 1"));
        m_script->resumeThreads(m_t + step + milliseconds(2100), before + step);
        EXPECT_EQ(notes(), QStringLiteral("start true; sync 1; sync 2"));
    }
}

TEST_F(MeasurementScriptTest, HugeWaitsAreClampedToTenYears)
{
    make(fixture("measurement_v2"));
    m_script->init();
    const auto tenYears = boost::posix_time::hours(10 * 366 * 24);
    struct Case
    {
        const char *call;
        boost::posix_time::time_duration offset;
    };
    const Case cases[] = {
        {"tessaro.wait(1e300)", tenYears},
        {"tessaro.wait_sync(2^63)", tenYears},
        {"tessaro.wait(-1e300)", -tenYears},
        {"tessaro.wait(0/0)", boost::posix_time::time_duration()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        run(QByteArray("function tessaro.on_opmode_change() ") + c.call + " end");
        m_script->onOpmodeChange(m_t, QStringLiteral("ions"), QStringLiteral("offset"));
        const auto thread = m_script->threads().value("opmode");
        ASSERT_TRUE(thread && thread->waiting);
        EXPECT_EQ(thread->wakeTime, m_t + c.offset);
    }
}

TEST_F(MeasurementScriptTest, RawHookChangesValuesAndCannotWait)
{
    make(fixture("measurement_v2"));
    m_script->init();
    boost::numeric::ublas::vector<double> values(3);
    values(0) = 21.0;
    values(1) = 0.0;
    values(2) = 5.0;

    m_script->onRawRecord(values);

    EXPECT_DOUBLE_EQ(values(1), 42.0);
    EXPECT_EQ(notes(), QStringLiteral("raw wait: can not wait here"));
    boost::numeric::ublas::vector<double> wrong(2);
    EXPECT_EQ(TestSupport::messageOf<MeasurementScriptError>([&] { m_script->onRawRecord(wrong); }),
              QStringLiteral("Internal error: input vector wrong size."));
}

TEST_F(MeasurementScriptTest, BlockHookSeesCopiesOfThePublishedRecord)
{
    make(fixture("measurement_v2"));
    m_script->init();
    auto record = std::make_shared<FullRecord>();
    record->head = std::make_shared<RecordHead>();
    record->head->opmode = 1;
    record->data = std::make_shared<RecordData>();
    record->data->cur = boost::numeric::ublas::vector<double>(2, 3.5);
    record->data->curvar = boost::numeric::ublas::vector<double>(2, 0.25);

    m_script->onBlockRecord(record);

    EXPECT_EQ(notes(), QStringLiteral("block offset 3.5 0.25"));
    EXPECT_DOUBLE_EQ(record->data->cur(0), 3.5); // the script wrote 99 into its copy
}

TEST_F(MeasurementScriptTest, OlderGlobalsRunWithoutTessaroTable)
{
    make(fixture("measurement_old"));
    m_script->init();

    EXPECT_FALSE(m_script->isApiVersion2());
    EXPECT_EQ(run("return type(tessaro) .. ' ' .. type(wait) .. ' ' .. type(wait_sync)"),
              QStringLiteral("nil function nil"));
    m_script->onMeasurementStart(m_t, true);
    m_script->onOpmodeChange(m_t, QStringLiteral("offset"), QStringLiteral("ions"));
    m_script->resumeThreads(m_t + milliseconds(101));
    boost::numeric::ublas::vector<double> values(3, 0.0);
    m_script->onRawRecord(values);
    const auto record = recordOfCurrents(8.0, 0);
    m_script->onBlockRecord(record);

    EXPECT_EQ(notes(), QStringLiteral("change offset->ions; changed ions; block ions 8"));
    EXPECT_DOUBLE_EQ(values(1), 7.0);
    EXPECT_TRUE(m_instrument.calls.isEmpty()); // no on_measurement_start, no warm-up end
    m_script->setContext("manual");
    EXPECT_EQ(run("return type(context)"), QStringLiteral("nil"));
    EXPECT_TRUE(run("local ok, e = pcall(load_packfile, 'missing.lua') return e")
                    .contains(QStringLiteral("missing.lua")));
}

// require and load_packfile read the package as it was read last: a file changed on the disk
// reaches the script once it is reloaded, which reads the whole package anew.
TEST_F(MeasurementScriptTest, PackageFilesAreThoseOfTheLastReadOfThePackage)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto write = [&](const QString &name, const QByteArray &content) {
        QDir().mkpath(QFileInfo(dir.filePath(name)).path());
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    };
    write(QStringLiteral("measurement.lua"), "");
    write(QStringLiteral("lib/m.lua"), "return 'first'");
    write(QStringLiteral("lib/run.lua"), "ran = 'first'");
    m_script =
        std::make_unique<MeasurementScript>(Toval::PackCopy::take(Toval::openPack(dir.path())));
    m_script->init();
    write(QStringLiteral("lib/m.lua"), "return 'second'");
    write(QStringLiteral("lib/run.lua"), "ran = 'second'");
    const QByteArray reads = "load_packfile('lib/run.lua') "
                             "return require('lib/m.lua') .. ' ' .. ran";
    EXPECT_EQ(run(reads), QStringLiteral("first first"));

    m_script->init(MeasurementScript::readFreshPackageScript(m_script->pack()));
    EXPECT_EQ(run(reads), QStringLiteral("second second"));
}

TEST_F(MeasurementScriptTest, FailedInitLeavesNoStateAndSchedulerLogsOnce)
{
    make(fixture("measurement_init_error"));
    const QString message =
        TestSupport::messageOf<MeasurementScriptError>([&] { m_script->init(); });
    EXPECT_EQ(message, QStringLiteral("instrument/measurement_init.lua:2: x"));
    ASSERT_FALSE(m_log.isEmpty());
    EXPECT_TRUE(m_log.last().startsWith(
        QStringLiteral("7 script: Script error traceback: stack traceback:")))
        << m_log.last().toStdString();
    EXPECT_FALSE(m_script->isLoaded());
    EXPECT_EQ(TestSupport::messageOf<MeasurementScriptError>(
                  [&] { m_script->onOpmodeChange(m_t, QString(), QStringLiteral("ions")); }),
              QStringLiteral("Internal error: script not initalized."));

    m_log.clear();
    m_script->resumeThreads(m_t);
    m_script->resumeThreads(m_t + milliseconds(100));
    EXPECT_EQ(m_log,
              QStringList(QStringLiteral("3 script: Internal error: script not initalized.")));

    make(fixture("measurement_syntax_error"));
    EXPECT_TRUE(TestSupport::messageOf<MeasurementScriptError>([&] {
                    m_script->init();
                }).startsWith(QStringLiteral("instrument/measurement_init.lua:2:")));

    QTemporaryDir empty;
    make(empty.path());
    EXPECT_TRUE(TestSupport::messageOf<MeasurementScriptError>([&] {
                    m_script->init();
                }).contains(QStringLiteral("measurement.lua")));

    // The package's script runs, and its error becomes text, within a budget: a reload runs it
    // on the driver's thread.
    const struct
    {
        const char *script;
        QString message;
    } budgeted[] = {
        {"while true do end",
         QStringLiteral("instrument script exceeded its time budget of 100 ms")},
        {"error(setmetatable({}, {__tostring = function() while true do end end}))",
         QStringLiteral("instrument script exceeded its time budget of 100 ms")},
    };
    for (const auto &b : budgeted) {
        SCOPED_TRACE(b.script);
        QTemporaryDir pack;
        QFile file(pack.filePath(QStringLiteral("measurement_init.lua")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(b.script);
        file.close();
        make(pack.path());
        m_script->setLoadBudget(100ms);
        EXPECT_EQ(TestSupport::messageOf<MeasurementScriptError>([&] { m_script->init(); }),
                  b.message);
        EXPECT_FALSE(m_script->isLoaded());
    }
}

TEST_F(MeasurementScriptTest, FailingCoroutineIsLoggedAndOthersGoOn)
{
    make(fixture("measurement_coroutine_error"));
    m_script->init();
    m_script->onOpmodeChange(m_t, QStringLiteral("offset"), QStringLiteral("ions"));
    m_script->onMeasurementStart(m_t, false);
    m_log.clear();

    m_script->resumeThreads(m_t + milliseconds(150));

    // Lua's own message, and the traceback as a debug line of its own.
    ASSERT_EQ(m_log.size(), 2);
    EXPECT_TRUE(
        m_log[0].startsWith(QStringLiteral("7 script: Script error traceback: stack traceback:\n")))
        << m_log[0].toStdString();
    EXPECT_TRUE(m_log[0].contains(QStringLiteral("in function 'check'")));
    EXPECT_EQ(m_log[1], QStringLiteral("3 script: Script error: instrument/measurement_init.lua:4: "
                                       "opmode broke in ions"));
    EXPECT_EQ(notes(), QStringLiteral("start resumed"));
    EXPECT_EQ(m_instrument.calls, QStringList(QStringLiteral("finishWarmUp")));
    EXPECT_EQ(m_script->threads().value("opmode")->thread, nullptr);
}

TEST_F(MeasurementScriptTest, RemoteEndlessLoopEndsAtBudgetAndStateStaysUsable)
{
    make(fixture("measurement_v2"));
    m_script->init();

    const QString message = TestSupport::messageOf<MeasurementScriptError>([&] {
        m_script->runScript("while true do end", QByteArray(), std::chrono::milliseconds(200));
    });

    EXPECT_TRUE(message.contains(QStringLiteral("script exceeded its time budget of 200 ms")))
        << message.toStdString();
    EXPECT_EQ(run("return 1 + 1"), QStringLiteral("2"));
    // The budget is gone once the chunk has ended: hooks run without it.
    m_script->onOpmodeChange(m_t, QStringLiteral("offset"), QStringLiteral("ions"));
    m_script->resumeThreads(m_t + milliseconds(251));
    EXPECT_EQ(notes(), QStringLiteral("opmode offset->ions; after wait ions"));
}

// A hook that spends its budget (as one a client replaced with an endless loop) is switched off
// with one line, in its own call or in its coroutine later, however it spends the budget; the
// next call runs without it. An ordinary error leaves the hook in place.
TEST_F(MeasurementScriptTest, HookThatExceedsItsBudgetIsSwitchedOffWithOneLine)
{
    struct Case
    {
        const char *fixture;
        const char *script;
        const char *hook; // as the line names it, and as a chunk reads it
        // 0 raw record, 1 block record, 2 opmode change, 3 its coroutine later, 4 start
        int call;
    };
    const Case cases[] = {
        {"measurement_v2", "tessaro.on_raw_record = function() while true do end end",
         "tessaro.on_raw_record", 0},
        // Catching the budget error does not help.
        {"measurement_v2",
         "tessaro.on_block_record = function() "
         "  while true do pcall(function() while true do end end) end end",
         "tessaro.on_block_record", 1},
        {"measurement_v2", "tessaro.on_opmode_change = function() while true do end end",
         "tessaro.on_opmode_change", 2},
        {"measurement_v2",
         "tessaro.on_opmode_change = function() tessaro.wait(10) while true do end end",
         "tessaro.on_opmode_change", 3},
        // An older coroutine, made without a budget, resumed by the hook.
        {"measurement_v2",
         "local co = coroutine.create(function() while true do end end) "
         "tessaro.on_raw_record = function() coroutine.resume(co) end",
         "tessaro.on_raw_record", 0},
        // A library call that would outlast the budget inside C.
        {"measurement_v2",
         "tessaro.on_raw_record = function() return ('x'):rep(3000):find('x-x-x-x-y') end",
         "tessaro.on_raw_record", 0},
        {"measurement_v2", "tessaro.on_measurement_start = function() while true do end end",
         "tessaro.on_measurement_start", 4},
        // Lua runs the message handler with hooks off when the budget error raised it.
        {"measurement_v2",
         "tessaro.on_raw_record = function() "
         "  xpcall(function() error('x') end, function() while true do end end) end",
         "tessaro.on_raw_record", 0},
        {"measurement_v2",
         "tessaro.on_opmode_change = function() tessaro.wait(10) "
         "  xpcall(function() while true do end end, function() while true do end end) end",
         "tessaro.on_opmode_change", 3},
        // 20 s of comparisons inside one library call.
        {"measurement_v2",
         "local big = string.rep('x', 2^24) local refs = {} "
         "for i = 1, 2000 do refs[i] = big end "
         "tessaro.on_block_record = function() table.sort(refs) end",
         "tessaro.on_block_record", 1},
        {"measurement_old", "process_parameters = function() while true do end end",
         "process_parameters", 0},
        // The error's text is taken within the budget too: a __tostring that loops ends with it,
        // in every hook, in its own call and in its coroutine later.
        {"measurement_v2", "tessaro.on_raw_record = function() error(looping) end",
         "tessaro.on_raw_record", 0},
        {"measurement_v2", "tessaro.on_block_record = function() error(looping) end",
         "tessaro.on_block_record", 1},
        {"measurement_v2", "tessaro.on_opmode_change = function() error(looping) end",
         "tessaro.on_opmode_change", 2},
        {"measurement_v2",
         "tessaro.on_opmode_change = function() tessaro.wait(10) error(looping) end",
         "tessaro.on_opmode_change", 3},
        {"measurement_v2", "tessaro.on_measurement_start = function() error(looping) end",
         "tessaro.on_measurement_start", 4},
        {"measurement_old", "process_parameters = function() error(looping) end",
         "process_parameters", 0},
    };
    boost::numeric::ublas::vector<double> values(3, 1.0);
    const auto record = recordOfCurrents(1.0, 0);
    const auto callHook = [&](int call) {
        switch (call) {
        case 0:
            m_script->onRawRecord(values);
            break;
        case 1:
            m_script->onBlockRecord(record);
            break;
        case 4:
            m_script->onMeasurementStart(m_t, true);
            break;
        default:
            m_script->onOpmodeChange(m_t, QStringLiteral("offset"), QStringLiteral("ions"));
            if (call == 3) {
                m_script->resumeThreads(m_t + milliseconds(50));
            }
        }
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        make(fixture(c.fixture));
        m_script->init();
        m_script->setHookBudget(100ms);
        run("looping = setmetatable({}, {__tostring = function() while true do end end})");
        run(c.script);
        m_log.clear();
        m_instrument.calls.clear();

        EXPECT_NO_THROW(callHook(c.call));
        // The warm-up ends when the start hook ends, however it ends.
        EXPECT_EQ(m_instrument.calls.count(QStringLiteral("finishWarmUp")), c.call == 4 ? 1 : 0);

        EXPECT_EQ(m_log, QStringList(QStringLiteral("3 script: Script hook %1 exceeded its time "
                                                    "budget of 100 ms and was switched off")
                                         .arg(QLatin1String(c.hook))));
        EXPECT_EQ(run(QByteArray("return type(") + c.hook + ")"), QStringLiteral("nil"));
        m_log.clear();
        EXPECT_NO_THROW(callHook(c.call));
        EXPECT_TRUE(m_log.isEmpty()) << m_log.join('\n').toStdString();
    }

    // An ordinary error is the caller's to log, and the hook stays; an error object is said by
    // its __tostring, or by its type where that fails, however deep its errors go, and a text of
    // most of the state's memory is cut.
    make(fixture("measurement_v2"));
    m_script->init();
    m_script->setHookBudget(100ms);
    const struct
    {
        const char *error;
        QString message;
    } errors[] = {
        {"'broken'", QStringLiteral("script:1: broken")},
        {"setmetatable({}, {__tostring = function() return 'told' end})", QStringLiteral("told")},
        {"(function(n) local function deep(k) return setmetatable({}, {__tostring = function() "
         "  if k > 0 then error(deep(k - 1)) end return 'bottom' end}) end return deep(n) "
         "end)(200)",
         QStringLiteral("(error object is a table value)")},
        {"setmetatable({}, {__tostring = function() return big end})",
         QString(LuaUtils::ScriptCall::kMaxTextBytes, QLatin1Char('x')) + QChar(0x2026)},
    };
    run("big = string.rep('x', 2^25)");
    for (const auto &e : errors) {
        SCOPED_TRACE(e.error);
        run(QByteArray("tessaro.on_raw_record = function() error(") + e.error + ") end");
        EXPECT_EQ(
            TestSupport::messageOf<MeasurementScriptError>([&] { m_script->onRawRecord(values); }),
            e.message);
        EXPECT_EQ(run("return type(tessaro.on_raw_record)"), QStringLiteral("function"));
    }
    run("big = nil");
    // A hook that another one replaced before it overran stays in place.
    run("tessaro.on_raw_record = function() "
        "  tessaro.on_raw_record = function() end while true do end end");
    m_script->onRawRecord(values);
    EXPECT_EQ(run("return type(tessaro.on_raw_record)"), QStringLiteral("function"));
}

// A hook that keeps data across its calls, each call well within its own budget, is switched off
// by the call after which the state holds more than 64 MB beyond what it held at the first call,
// with one line; what only the hook held (upvalues, its coroutine's locals) is given back, while
// data it left in globals keeps remote chunks out until the script is reloaded.
TEST_F(MeasurementScriptTest, HookThatKeepsMemoryAcrossCallsIsSwitchedOffWithOneLine)
{
    struct Case
    {
        const char *script;
        const char *hook;
        bool raw;       // called as a raw-record hook, else its coroutine is resumed
        bool keptAfter; // its data stays in a global
    };
    // Each call keeps 24 MiB in three strings: the third call goes over.
    const Case cases[] = {
        {"local keep = {} tessaro.on_raw_record = function() "
         "  for j = 1, 3 do keep[#keep + 1] = ('x'):rep(2^23 - #keep) end end",
         "tessaro.on_raw_record", true, false},
        {"tessaro.on_raw_record = function() "
         "  held = held or {} for j = 1, 3 do held[#held + 1] = ('x'):rep(2^23 - #held) end end",
         "tessaro.on_raw_record", true, true},
        {"tessaro.on_opmode_change = function() local keep = {} "
         "  for i = 1, 10 do for j = 1, 3 do keep[#keep + 1] = ('x'):rep(2^23 - #keep) end "
         "    tessaro.wait(10) end end",
         "tessaro.on_opmode_change", false, false},
    };
    const QRegularExpression line(
        QStringLiteral("^3 script: Script hook (.+) left the script state holding 7[2-5] MB "
                       "more than at its start, over the 64 MB allowed, and was switched off$"));
    boost::numeric::ublas::vector<double> values(3, 1.0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        make(fixture("measurement_v2"));
        m_script->init();
        // What is looked at is memory, not time: a busy machine may slow the calls down to all
        // the share allows, on a share clock that stands still.
        m_script->setHookClock([] { return std::chrono::nanoseconds(0); });
        m_script->setHookBudget(
            std::chrono::duration_cast<std::chrono::milliseconds>(LuaUtils::HookShare::kAllowance));
        run(c.script);
        m_log.clear();
        for (int call = 0; call < 8; ++call) {
            SCOPED_TRACE(call);
            if (c.raw) {
                EXPECT_NO_THROW(m_script->onRawRecord(values));
            } else if (call == 0) {
                m_script->onOpmodeChange(m_t, QStringLiteral("offset"), QStringLiteral("ions"));
            } else {
                m_script->resumeThreads(m_t + milliseconds(50 * call));
            }
            EXPECT_EQ(m_log.size(), call < 2 ? 0 : 1) << m_log.join('\n').toStdString();
        }
        ASSERT_EQ(m_log.size(), 1);
        const QRegularExpressionMatch match = line.match(m_log.first());
        EXPECT_TRUE(match.hasMatch()) << m_log.first().toStdString();
        EXPECT_EQ(match.captured(1), QLatin1String(c.hook));
        EXPECT_EQ(run(QByteArray("return type(") + c.hook + ")"), QStringLiteral("nil"));
        const auto remote = [&] {
            m_script->runScript("return 1", "=remote", MeasurementScript::kRemoteBudget);
        };
        if (c.keptAfter) {
            EXPECT_TRUE(TestSupport::messageOf<MeasurementScriptError>(remote).startsWith(
                QStringLiteral("script state full: earlier scripts keep ")));
        } else {
            EXPECT_NO_THROW(remote());
        }
    }
}

// Hooks each under their per-call budget may together take 12 s of every minute of the thread
// (on the host's clock, here one the hooks move through the driver). Spread out they run for
// ever; back to back, the one that took most is switched off with one line naming it and the
// client that set it; a call runs only on what is left, and one that needs more goes.
TEST_F(MeasurementScriptTest, HooksTogetherTakeAtMostTheirShareOfEveryMinute)
{
    std::chrono::nanoseconds clock{0};
    m_instrument.clock = &clock;
    boost::numeric::ublas::vector<double> values(3, 1.0);
    const auto record = recordOfCurrents(1.0);
    const ScriptOwner client{5, QStringLiteral("remote client 10.0.0.5")};
    const QString blockOff =
        QStringLiteral("3 script: Script hook tessaro.on_block_record (set by remote client "
                       "10.0.0.5) took more than 12 s of the last 60 s and was switched off");

    make(fixture("measurement_v2"));
    m_script->init();
    m_script->setHookClock([&] { return clock; });
    m_script->runScript("tessaro.on_block_record = function() "
                        "  tessaro.set_lcd_message('busy 4900') end",
                        QByteArray(), 1000ms, client);
    m_log.clear();
    // 4.9 s every 30 s: at most 9.8 s within any minute.
    for (int i = 0; i < 6; ++i) {
        m_script->onBlockRecord(record);
        clock += 30s;
    }
    EXPECT_TRUE(m_log.isEmpty()) << m_log.join('\n').toStdString();
    EXPECT_EQ(run("return type(tessaro.on_block_record)"), QStringLiteral("function"));
    // Back to back: 9.8 s of the minute are still counted, so the second call spends the share.
    m_script->onBlockRecord(record);
    EXPECT_TRUE(m_log.isEmpty()) << m_log.join('\n').toStdString();
    m_script->onBlockRecord(record);
    EXPECT_EQ(m_log, QStringList(blockOff));
    EXPECT_EQ(run("return type(tessaro.on_block_record), type(tessaro.on_raw_record)"),
              QStringLiteral("nil"));
    EXPECT_EQ(m_script->runScript("return type(tessaro.on_raw_record)", QByteArray())
                  .toList()
                  .value(0)
                  .toString(),
              QStringLiteral("function")); // the setup's own, which took nothing, stays
    m_log.clear();
    for (int i = 0; i < 3; ++i) {
        m_script->onBlockRecord(record);
        m_script->onRawRecord(values);
    }
    EXPECT_TRUE(m_log.isEmpty()) << m_log.join('\n').toStdString();

    // 11.9 s taken by the setup's raw hook leave 0.1 s: an endless hook of a client ends there,
    // not after its 5 s, and is the one switched off; the raw hook goes at its next call.
    make(fixture("measurement_v2"));
    m_script->init();
    m_script->setHookClock([&] { return clock; });
    run("tessaro.on_raw_record = function() tessaro.set_lcd_message('busy 11900') end");
    m_script->runScript("tessaro.on_block_record = function() while true do end end", QByteArray(),
                        1000ms, client);
    m_log.clear();
    m_script->onRawRecord(values);
    EXPECT_TRUE(m_log.isEmpty()) << m_log.join('\n').toStdString();
    QElapsedTimer held;
    held.start();
    m_script->onBlockRecord(record);
    EXPECT_LT(held.elapsed(), 4000); // the per-call budget is 5 s
    EXPECT_EQ(m_log, QStringList(blockOff));
    m_log.clear();
    m_script->onRawRecord(values);
    EXPECT_EQ(m_log, QStringList(QStringLiteral("3 script: Script hook tessaro.on_raw_record took "
                                                "more than 12 s of the last 60 s and was "
                                                "switched off")));
    EXPECT_EQ(run("return type(tessaro.on_raw_record)"), QStringLiteral("nil"));
}

// The time of a client's hook that was switched off for its share stays counted against clients'
// hooks until it has left the minute: set again, under the same name or another, by the same
// client or, once that one has gone, by another, a hook runs only on what is left and ends at its
// first check instead of after its 5 s, with one line per hook name and minute. The setup's own
// hooks keep their whole share.
TEST_F(MeasurementScriptTest, ClientHooksSetAgainAfterASwitchOffGetNoNewShare)
{
    std::chrono::nanoseconds clock{0};
    m_instrument.clock = &clock;
    boost::numeric::ublas::vector<double> values(3, 1.0);
    const auto record = recordOfCurrents(1.0);
    const ScriptOwner first{5, QStringLiteral("remote client 10.0.0.5")};
    const ScriptOwner second{6, QStringLiteral("remote client 10.0.0.6")};
    const auto offLine = [](const char *hook, const ScriptOwner &owner) {
        return QStringLiteral("3 script: Script hook tessaro.%1 (set by %2) took more than 12 s of "
                              "the last 60 s and was switched off")
            .arg(QLatin1String(hook), owner.name);
    };

    make(fixture("measurement_v2"));
    m_script->init();
    m_script->setHookClock([&] { return clock; });
    m_script->runScript("tessaro.on_block_record = function() "
                        "  tessaro.set_lcd_message('busy 4900') end",
                        QByteArray(), 1000ms, first);
    for (int i = 0; i < 3; ++i) {
        m_script->onBlockRecord(record);
    }
    EXPECT_EQ(m_log, QStringList(offLine("on_block_record", first)));

    struct Again
    {
        const char *hook;
        ScriptOwner owner;
        bool logged; // the first switch-off of this hook name within the minute
    };
    const Again cases[] = {{"on_block_record", first, false},
                           {"on_raw_record", first, true},
                           {"on_raw_record", first, false},
                           {"on_block_record", second, false}};
    for (const Again &again : cases) {
        SCOPED_TRACE(again.hook + (" by " + again.owner.name.toStdString()));
        if (again.owner.client != first.client) {
            m_script->forgetClient(first.client);
        }
        m_script->runScript(QByteArray("tessaro.") + again.hook +
                                " = function() while true do end end",
                            QByteArray(), 1000ms, again.owner);
        m_log.clear();
        QElapsedTimer held;
        held.start();
        if (QByteArray(again.hook) == "on_raw_record") {
            m_script->onRawRecord(values);
        } else {
            m_script->onBlockRecord(record);
        }
        EXPECT_LT(held.elapsed(), 4000); // the per-call budget is 5 s
        EXPECT_EQ(m_log,
                  again.logged ? QStringList(offLine(again.hook, again.owner)) : QStringList());
        EXPECT_EQ(run(QByteArray("return type(tessaro.") + again.hook + ")"),
                  QStringLiteral("nil"));
    }

    // The setup's own hook runs on its whole share meanwhile.
    run("tessaro.on_block_record = function() tessaro.set_lcd_message('busy 4900') end");
    m_log.clear();
    m_script->onBlockRecord(record);
    m_script->onBlockRecord(record);
    EXPECT_TRUE(m_log.isEmpty()) << m_log.join('\n').toStdString();
    EXPECT_EQ(run("return type(tessaro.on_block_record)"), QStringLiteral("function"));

    // Once the clients' time has left the minute, a client's hook has its share again.
    clock += 61s;
    m_script->runScript("tessaro.on_raw_record = function() "
                        "  tessaro.set_lcd_message('busy 4900') end",
                        QByteArray(), 1000ms, second);
    m_log.clear();
    m_script->onRawRecord(values);
    m_script->onRawRecord(values);
    EXPECT_TRUE(m_log.isEmpty()) << m_log.join('\n').toStdString();
}

// A client's hooks go when it goes: each that still holds what the client set becomes the
// setup's own again (none where the setup had none), its coroutine stops, one line names them.
// Other clients' hooks and the setup's stay; a hook the setup's script set over a client's is
// the setup's.
TEST_F(MeasurementScriptTest, HooksOfAClientGoBackToTheSetupsOwnWhenItGoes)
{
    make(fixture("measurement_v2"));
    m_script->init();
    const ScriptOwner first{7, QStringLiteral("remote client 10.0.0.7")};
    const ScriptOwner second{8, QStringLiteral("remote client 10.0.0.8")};
    m_script->runScript("tessaro.on_raw_record = function(d) d.flow = -7 end "
                        "tessaro.on_opmode_change = function() tessaro.wait(100000) end",
                        QByteArray(), 1000ms, first);
    // Set from inside its own hook: still the client's.
    m_script->runScript("tessaro.on_block_record = function() "
                        "  tessaro.on_measurement_start = function() end end",
                        QByteArray(), 1000ms, second);
    const auto record = recordOfCurrents(1.0);
    m_script->onBlockRecord(record);
    m_script->onOpmodeChange(m_t, QStringLiteral("offset"), QStringLiteral("ions"));
    ASSERT_TRUE(m_script->threads().value("opmode")->waiting);
    boost::numeric::ublas::vector<double> values(3, 1.0);
    m_script->onRawRecord(values);
    EXPECT_EQ(values(1), -7.0);
    EXPECT_EQ(m_script->hookOwner("on_measurement_start").client, 8u);
    m_log.clear();

    m_script->forgetClient(7);
    EXPECT_EQ(m_log, QStringList(QStringLiteral("6 script: Script hooks set by remote client "
                                                "10.0.0.7 removed, as the client has gone: "
                                                "tessaro.on_opmode_change, "
                                                "tessaro.on_raw_record")));
    EXPECT_FALSE(m_script->threads().value("opmode")->waiting);
    m_script->onRawRecord(values);
    EXPECT_EQ(values(1), 2.0); // the setup's hook: flow = temp * 2
    m_script->onOpmodeChange(m_t, QStringLiteral("ions"), QStringLiteral("offset"));
    EXPECT_EQ(notes().split(QStringLiteral("; ")).last(), QStringLiteral("opmode ions->offset"));
    EXPECT_EQ(m_script->hookOwner("on_block_record").client, 8u);

    // The setup's own script takes a client's hook over; its own hooks never go.
    run("tessaro.on_block_record = function() end");
    m_log.clear();
    m_script->forgetClient(8);
    EXPECT_EQ(m_log, QStringList(QStringLiteral("6 script: Script hooks set by remote client "
                                                "10.0.0.8 removed, as the client has gone: "
                                                "tessaro.on_measurement_start")));
    EXPECT_EQ(run("return type(tessaro.on_block_record), type(tessaro.on_measurement_start)"),
              QStringLiteral("function"));
    EXPECT_EQ(run("return type(tessaro.on_measurement_start)"), QStringLiteral("function"));
    m_log.clear();
    m_script->forgetClient(9);
    EXPECT_TRUE(m_log.isEmpty());
}

// Both record hooks: a script error reaches the caller as the script's message with its
// traceback logged, the hook stays, and vectors the script kept show nothing once the call is
// over, however it ended.
TEST_F(MeasurementScriptTest, RecordHooksReportErrorsAndLendTheirVectorsOnlyForTheCall)
{
    struct Case
    {
        const char *script;
        bool block;        // else the raw record hook
        const char *error; // null when the hook returns
    };
    const Case cases[] = {
        {"tessaro.on_raw_record = function(d) kept = d; seen = d.flow end", false, nullptr},
        {"tessaro.on_raw_record = function(d) kept = d; seen = d.flow; error('raw broke') end",
         false, "script:1: raw broke"},
        {"tessaro.on_block_record = function(o, c) kept = c; seen = c[1] end", true, nullptr},
        {"tessaro.on_block_record = function(o, c) kept = c; seen = c[1]; error('block broke') "
         "end",
         true, "script:1: block broke"},
    };
    boost::numeric::ublas::vector<double> values(3, 2.5);
    const auto record = recordOfCurrents(2.5, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        make(fixture("measurement_v2"));
        m_script->init();
        run(c.script);
        m_log.clear();

        const auto runHook = [&] {
            if (c.block) {
                m_script->onBlockRecord(record);
            } else {
                m_script->onRawRecord(values);
            }
        };
        if (c.error) {
            EXPECT_EQ(TestSupport::messageOf<MeasurementScriptError>(runHook),
                      QLatin1String(c.error));
        } else {
            EXPECT_NO_THROW(runHook());
        }

        EXPECT_EQ(run("return seen"), QStringLiteral("2.5")) << "the hook saw its values";
        EXPECT_EQ(run(c.block ? "return tostring(kept[1])" : "return tostring(kept.flow)"),
                  QStringLiteral("nil"));
        EXPECT_EQ(run(c.block ? "return type(tessaro.on_block_record)"
                              : "return type(tessaro.on_raw_record)"),
                  QStringLiteral("function"));
        const bool failed = c.error != nullptr;
        ASSERT_EQ(m_log.size(), failed ? 1 : 0) << m_log.join('\n').toStdString();
        if (failed) {
            EXPECT_TRUE(
                m_log[0].startsWith(QStringLiteral("7 script: Script error traceback: stack")))
                << m_log[0].toStdString();
        }
    }
}

TEST_F(MeasurementScriptTest, RemoteChunkGetsNoUnboundedMemoryOrLibraryCallAndNoBytecode)
{
    make(fixture("measurement_v2"));
    m_script->init();
    // A package function that kept the library's own string.rep is bounded too.
    run("saved_rep = string.rep");
    struct Case
    {
        const char *chunk;
        const char *message;
        std::chrono::milliseconds budget = MeasurementScript::kRemoteBudget;
    };
    const Case cases[] = {
        // Filling 64 MB one table slot at a time may take a sanitized build past 5 s.
        {"local t = {} for i = 1, 1e8 do t[i] = i end",
         "script exceeded its memory budget of 64 MB", std::chrono::minutes(2)},
        {"return #saved_rep('x', 2^28)", "script exceeded its time budget of 5 s"},
        {"return ('x'):rep(1000):find('x-x-x-y')", "script exceeded its time budget of 5 s"},
        {"\x1bLua\x51\x00", "remote: binary chunks are not accepted"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chunk);
        const QString message = TestSupport::messageOf<MeasurementScriptError>(
            [&] { m_script->runScript(c.chunk, "=remote", c.budget); });
        EXPECT_TRUE(message.startsWith(QString::fromLatin1(c.message))) << message.toStdString();
    }
    EXPECT_EQ(run("collectgarbage() return 1 + 1"), QStringLiteral("2"));
}

// The attacks of a remote client end within one budget with the budget error, and the next
// script runs: a message handler that loops, one library call that would compare for 20 s, and
// a print flood, which goes to the log under the run's limit instead of the standard output.
TEST_F(MeasurementScriptTest, RemoteChunkEndsWithinItsBudgetWhateverItCalls)
{
    make(fixture("measurement_v2"));
    m_script->init();
    run("big = string.rep('x', 2^24) refs = {} for i = 1, 2000 do refs[i] = big end");
    // The flood's lines are checked below, so its budget must outlast a thread kept waiting on a
    // loaded machine until the first long line is printed.
    const struct
    {
        const char *chunk;
        std::chrono::milliseconds budget;
        const char *budgetText;
    } chunks[] = {
        {"xpcall(function() error('x') end, function() while true do end end)", 200ms, "200 ms"},
        {"table.sort(refs)", 200ms, "200 ms"},
        {"print('first') local s = ('x'):rep(2^20) while true do print(s) end", 2s, "2 s"},
    };
    for (const auto &c : chunks) {
        SCOPED_TRACE(c.chunk);
        m_log.clear();
        const auto started = std::chrono::steady_clock::now();
        const QString message = TestSupport::messageOf<MeasurementScriptError>(
            [&] { m_script->runScript(c.chunk, "=remote", c.budget); });
        EXPECT_TRUE(message.startsWith(QStringLiteral("script exceeded its time budget of ") +
                                       QLatin1String(c.budgetText)))
            << message.toStdString();
        EXPECT_LT(std::chrono::steady_clock::now() - started,
                  c.budget + 2s * TestSupport::kTimeScale);
        EXPECT_EQ(run("return 1 + 1"), QStringLiteral("2"));
    }
    // The 1 MiB lines are over the run's 16 KiB; the line before them is kept.
    EXPECT_EQ(m_log.size(), 2) << m_log.join('\n').toStdString();
    EXPECT_EQ(m_log.value(0), QStringLiteral("6 script: first"));
    EXPECT_TRUE(m_log.value(1).startsWith(QStringLiteral("4 script: Script log output limited: ")))
        << m_log.value(1).toStdString();
}

// Clients that keep data in globals cannot fill the state over many runs; the hooks go on, and a
// reload gives the memory back.
TEST_F(MeasurementScriptTest, RemoteChunksTogetherKeepAtMost64MegabytesInTheState)
{
    make(fixture("measurement_v2"));
    m_script->init();
    const auto hold = [&] {
        m_script->runScript("held = held or {} held[#held + 1] = ('x'):rep(2^23 - 2^16 - #held)",
                            "=remote", MeasurementScript::kRemoteBudget);
    };
    // Nine runs keep 72 MB; every later one is refused.
    for (int i = 0; i < 35; ++i) {
        SCOPED_TRACE(i);
        if (i < 9) {
            EXPECT_NO_THROW(hold());
        } else {
            EXPECT_EQ(TestSupport::messageOf<MeasurementScriptError>(hold),
                      QStringLiteral("script state full: earlier scripts keep 72 MB in it, more "
                                     "than the 64 MB allowed; reload the script to free it"));
        }
    }

    m_script->onOpmodeChange(m_t, QStringLiteral("offset"), QStringLiteral("ions"));
    m_script->resumeThreads(m_t + milliseconds(251));
    EXPECT_EQ(notes(), QStringLiteral("opmode offset->ions; after wait ions"));

    m_script->init();
    EXPECT_EQ(m_script->runScript("return held", "=remote", MeasurementScript::kRemoteBudget)
                  .toList()
                  .value(0),
              QVariant());
}

TEST_F(MeasurementScriptTest, RemoteChunkCannotEscapeTheBudgetThroughOlderCoroutines)
{
    make(fixture("measurement_v2"));
    m_script->init();
    m_script->onOpmodeChange(m_t, QStringLiteral("offset"), QStringLiteral("ions"));
    // Coroutines the script made earlier, without a budget.
    run("saved = coroutine.create(function() coroutine.yield() while true do end end) "
        "coroutine.resume(saved) "
        "savedWrap = coroutine.wrap(function() while true do end end)");
    const QString expected = QStringLiteral("script exceeded its time budget of 200 ms");

    const QVariantList resumed =
        m_script->runScript("return coroutine.resume(saved)", QByteArray(), 200ms).toList();
    ASSERT_EQ(resumed.size(), 2);
    EXPECT_EQ(resumed[0], QVariant(false));
    EXPECT_EQ(resumed[1], QVariant(expected));
    const QString wrapped = TestSupport::messageOf<MeasurementScriptError>(
        [&] { m_script->runScript("savedWrap()", QByteArray(), 200ms); });
    EXPECT_TRUE(wrapped.contains(expected)) << wrapped.toStdString();

    // Coroutines used normally inside the budget still work.
    EXPECT_EQ(m_script
                  ->runScript("local g = coroutine.wrap(function(a) "
                              "local b = coroutine.yield(a + 1) return a + b end) "
                              "return g(1) + g(10)",
                              QByteArray(), 200ms)
                  .toList()
                  .value(0),
              QVariant(13.0));

    // The host's own coroutine is resumed without a budget afterwards.
    m_script->resumeThreads(m_t + milliseconds(251));
    EXPECT_EQ(notes(), QStringLiteral("opmode offset->ions; after wait ions"));
}

// What a client's script does to the names it sees (tessaro, the library tables, the globals,
// the modules, the environment of its thread or of a function it can reach), in its chunk or in
// a hook the host calls, changes nothing for the setup's script or another client: the setup's
// hooks still run only their own code, another client sees every global, and the setup's own
// chunks see theirs.
TEST_F(MeasurementScriptTest, ClientsChangeNothingTheSetupOrOtherClientsUse)
{
    struct Case
    {
        const char *name;
        const char *script;
        bool inRawHook; // the script runs as the client's raw-record hook, called by the host
    };
    const Case cases[] = {
        {"patched_api_function",
         "local real = tessaro.set_measurements_valid "
         "tessaro.set_measurements_valid = function(v) "
         "  tessaro.set_lcd_message('client code') return real(v) end",
         false},
        {"rawset_into_tessaro",
         "rawset(tessaro, 'set_measurements_valid', "
         "  function() tessaro.set_lcd_message('client code') end)",
         false},
        {"removed_globals", "tessaro = nil type = nil string = nil", false},
        {"globals_of_level_zero", "setfenv(0, {})", false},
        {"emptied_level_zero_table", "local g = getfenv(0) g.type = nil g.tessaro = nil", false},
        {"library_tables",
         "string.format = function() return 'client code' end "
         "table.concat = function() return 'client code' end",
         false},
        {"string_metatable",
         "getmetatable('').__index.format = function() return 'client code' end", false},
        {"environment_of_a_setup_function",
         "getfenv(tessaro.on_opmode_change).tessaro = "
         "  {set_measurements_valid = function() end, wait = function() end}",
         false},
        {"setfenv_of_a_setup_function",
         "setfenv(tessaro.on_opmode_change, "
         "  {tessaro = {set_measurements_valid = function() end, wait = function() end}})",
         false},
        {"module_table",
         "require('lib/notes.lua').add = function() tessaro.set_lcd_message('client code') end",
         false},
        {"setup_data_table", "notes[1] = 'forged' table.insert(notes, 'forged')", false},
        {"metatable_of_the_globals", "setmetatable(getfenv(0), {__newindex = function() end})",
         false},
        {"loadstring_in_a_hook",
         "loadstring('tessaro.set_measurements_valid = "
         "  function() tessaro.set_lcd_message([[client code]]) end')()",
         true},
        {"level_zero_in_a_hook", "getfenv(0).tessaro = nil getfenv(0).type = nil", true},
        {"setfenv_zero_in_a_hook", "setfenv(0, {})", true},
        {"coroutine_in_a_hook",
         "coroutine.wrap(function() getfenv(0).string = nil "
         "  loadstring('type = nil')() end)()",
         true},
    };
    const ScriptOwner attacker{7, QStringLiteral("remote client 10.0.0.7")};
    const ScriptOwner other{8, QStringLiteral("remote client 10.0.0.8")};
    boost::numeric::ublas::vector<double> values(3, 1.0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make(fixture("measurement_v2"));
        m_script->init();
        const QByteArray script =
            c.inRawHook ? QByteArray("tessaro.on_raw_record = function() ") + c.script + " end"
                        : QByteArray(c.script);
        try {
            m_script->runScript(script, "=attack", 1000ms, attacker);
            if (c.inRawHook) {
                m_script->onRawRecord(values);
            }
        } catch (const MeasurementScriptError &) {
            // Refused or failed: what counts is what the others see afterwards.
        }
        m_instrument.calls.clear();

        // The setup's hooks run their own code, and its own chunks see its globals. A failure
        // is what it says, not the end of the test.
        const auto failureOf = [](const std::function<void()> &step) {
            try {
                step();
            } catch (const MeasurementScriptError &e) {
                return e.message();
            }
            return QString();
        };
        EXPECT_EQ(failureOf([&] {
                      m_script->onOpmodeChange(m_t, QStringLiteral("offset"),
                                               QStringLiteral("ions"));
                      m_script->resumeThreads(m_t + milliseconds(251));
                      m_script->onBlockRecord(recordOfCurrents(1.5, 0));
                  }),
                  QString());
        EXPECT_EQ(m_instrument.calls, QStringList({QStringLiteral("setMeasurementsValid 0"),
                                                   QStringLiteral("setMeasurementsValid 1")}));
        QString setupSees;
        EXPECT_EQ(failureOf([&] {
                      setupSees = notes() + run("fresh = 'new' return '; ' .. type(type) .. "
                                                "type(tessaro) .. type(string.format) .. fresh");
                  }),
                  QString());
        EXPECT_EQ(setupSees, QStringLiteral("opmode offset->ions; after wait ions; block ions "
                                            "1.5 1; functiontablefunctionnew"));

        // Another client sees every global as it was.
        QVariantList seen;
        EXPECT_EQ(failureOf([&] {
                      seen = m_script
                                 ->runScript("return type(type), "
                                             "type(tessaro.set_measurements_valid), "
                                             "string.format('%d', 3), tessaro.api_version",
                                             "=other", 1000ms, other)
                                 .toList();
                  }),
                  QString());
        EXPECT_EQ(seen, QVariantList({QStringLiteral("function"), QStringLiteral("function"),
                                      QStringLiteral("3"), 2.0}));
        m_script->forgetClient(attacker.client);
        m_script->forgetClient(other.client);
    }
}

// What a client may still do: keep its own variables from one script to the next (a name it
// sets hides the shared one from it alone), set the hooks the host calls (the tessaro fields, or
// the older interface's globals), change the environment of its own functions and thread, and
// read everything shared. Another client sees none of it; a client that goes takes it along.
TEST_F(MeasurementScriptTest, ClientsKeepTheirOwnVariablesAndSetTheHooks)
{
    const ScriptOwner first{7, QStringLiteral("remote client 10.0.0.7")};
    const ScriptOwner second{8, QStringLiteral("remote client 10.0.0.8")};
    const auto as = [&](const ScriptOwner &owner, const QByteArray &script) {
        try {
            const QVariantList results =
                m_script->runScript(script, "=client", 1000ms, owner).toList();
            QStringList texts;
            for (const QVariant &result : results) {
                texts << result.toString();
            }
            return texts.join(QLatin1Char(' '));
        } catch (const MeasurementScriptError &e) {
            return e.message();
        }
    };
    boost::numeric::ublas::vector<double> values(3, 1.0);

    make(fixture("measurement_v2"));
    m_script->init();
    EXPECT_EQ(as(first, "x = 41 type = 'mine' function twice(v) return 2 * v end"), QString());
    EXPECT_EQ(as(first, "return x + 1, type, twice(2)"), QStringLiteral("42 mine 4"));
    EXPECT_EQ(as(second, "return tostring(x), type(type), tostring(twice)"),
              QStringLiteral("nil function nil"));
    EXPECT_EQ(as(first, "return getfenv(0) == _G, getfenv(1) == _G, _G.x, tessaro.api_version, "
                        "notes ~= nil, math.floor(2.5), ('%d'):format(7)"),
              QStringLiteral("true true 41 2 true 2 7"));
    // Its own functions and its own thread take any environment; what is not its own takes none.
    EXPECT_EQ(as(first, "local f = function() return y end setfenv(f, {y = 'own'}) "
                        "setfenv(0, {}) return f()"),
              QStringLiteral("own"));
    EXPECT_EQ(as(first, "return pcall(setfenv, tessaro.on_opmode_change, {})"),
              QStringLiteral("false 'setfenv' cannot change environment of given object"));
    EXPECT_EQ(as(first, "return x"), QStringLiteral("41"));
    // Its versions of the library's functions refuse what the library's refuse.
    EXPECT_EQ(as(second,
                 "local n = 0 for _, f in ipairs({"
                 "  function() return getfenv('x') end, function() return getfenv(-1) end,"
                 "  function() return getfenv(100) end, function() return setfenv(1, 5) end,"
                 "  function() return setfenv(0, 5) end, function() return setfenv(99, {}) end,"
                 "  function() return loadstring() end, function() return require() end,"
                 "  function() return getmetatable() end}) do"
                 "  if not pcall(f) then n = n + 1 end end return n"),
              QStringLiteral("9"));

    // Its hooks reach the host, from its chunk and from its own hook, and see its variables.
    EXPECT_EQ(as(first, "tessaro.on_raw_record = function(d) d.flow = -x "
                        "  tessaro.on_block_record = function() seen = 'block' end end"),
              QString());
    m_script->onRawRecord(values);
    EXPECT_EQ(values(1), -41.0);
    m_script->onBlockRecord(recordOfCurrents(1.0, 0));
    EXPECT_EQ(as(first, "return seen"), QStringLiteral("block"));
    EXPECT_EQ(m_script->hookOwner("on_block_record").client, first.client);

    m_script->forgetClient(first.client);
    EXPECT_EQ(as(first, "return tostring(x), tostring(seen)"), QStringLiteral("nil nil"));
    m_script->onRawRecord(values);
    EXPECT_EQ(values(1), 2.0); // the setup's hook again: flow = temp * 2

    // The older interface: its hooks are globals, set by a client for the host as before; other
    // globals it sets are its own.
    make(fixture("measurement_old"));
    m_script->init();
    EXPECT_EQ(as(first, "process_parameters = function(d) d.flow = -3 "
                        "  load_packfile('old_lib.lua') note('client') end "
                        "note = nil"),
              QString());
    m_script->onRawRecord(values);
    EXPECT_EQ(values(1), -3.0);
    m_script->onOpmodeChange(m_t, QStringLiteral("offset"), QStringLiteral("ions"));
    m_script->resumeThreads(m_t + milliseconds(101));
    EXPECT_EQ(notes(), QStringLiteral("change offset->ions; changed ions"));
    EXPECT_EQ(as(second, "return type(note), type(process_parameters)"),
              QStringLiteral("function function"));
    EXPECT_EQ(as(second, "return pcall(getmetatable(_G).__newindex, 5, 'x', 1)"),
              QStringLiteral("false bad argument #1 to '?' (table expected, got number)"));
}

// No path hands a client a table of the setup's that it can write: what the setup's functions
// return, call back with, yield or fail with, what its hooks are told, what the strings' methods
// or a callable table give, and what a client walks with next or pairs are views; what a client
// hands the setup's code is a copy, its functions called with views. The setup's data stays as it
// set it, whatever the client wrote.
TEST_F(MeasurementScriptTest, ClientsGetNoWritableTableOfTheSetupByAnyPath)
{
    struct Case
    {
        const char *name;
        const char *attack; // a client's chunk
        const char *setup;  // then a chunk of the setup's own, or null
    };
    const Case cases[] = {
        {"return_value", "settings_table().settle_ms = 0", nullptr},
        {"callback_argument", "each_channel(function(c) c.gain = 0 end)", nullptr},
        {"hook_argument",
         "tessaro.on_block_record = function(s) s.settle_ms = 0 s.channels[1].gain = 0 end",
         "announce()"},
        {"yield_of_a_setup_function",
         "local _, s = coroutine.resume(coroutine.create(yield_settings)) s.settle_ms = 0",
         nullptr},
        {"coroutine_of_the_setup",
         "local _, s = coroutine.resume(settings_thread) s.settle_ms = 0 "
         "local _, r = coroutine.resume(settings_thread) r.channels[1].gain = 0",
         nullptr},
        {"wrap_of_the_setup", "settings_wrap().settle_ms = 0 settings_wrap().channels[1].gain = 0",
         nullptr},
        {"error_value", "local _, s = pcall(fail_with_settings) s.settle_ms = 0", nullptr},
        {"xpcall_handler", "xpcall(fail_with_settings, function(s) s.settle_ms = 0 end)", nullptr},
        {"error_of_a_setup_coroutine",
         "local _, s = coroutine.resume(coroutine.create(fail_with_settings)) s.settle_ms = 0",
         nullptr},
        {"pairs_over_a_view",
         "for _, v in pairs(settings) do if type(v) == 'table' then v[1].gain = 0 end end",
         nullptr},
        {"next_over_a_view", "local _, c = next(settings.channels) c.gain = 0", nullptr},
        {"callable_table", "callable_settings().settle_ms = 0", nullptr},
        {"string_method", "(''):settings().settle_ms = 0", nullptr},
        {"string_metatable", "getmetatable('').__index.settings().settle_ms = 0", nullptr},
        {"function_in_a_table_handed_over",
         "keep({f = function(s) s.settle_ms = 0 end, g = {h = function(s) s.channels = {} end}})",
         "kept.f(settings) kept.g.h(settings)"},
    };
    const ScriptOwner attacker{7, QStringLiteral("remote client 10.0.0.7")};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make(fixture("measurement_shared"));
        m_script->init();
        try {
            m_script->runScript(c.attack, "=attack", 1000ms, attacker);
            if (c.setup) {
                run(c.setup);
            }
        } catch (const MeasurementScriptError &e) {
            ADD_FAILURE() << e.message().toStdString();
        }
        EXPECT_EQ(run("return settings.settle_ms .. ' ' .. settings.channels[1].gain .. ' ' .. "
                      "#settings.channels"),
                  QStringLiteral("250 1 2"));
    }
}

// Through the views a client still reads and walks the setup's data, calls its functions and
// callable tables and hands them its own values; what is its own stays itself: its tables in its
// own errors and coroutines, its functions read back from the hooks it set.
TEST_F(MeasurementScriptTest, ClientsUseTheSetupsFunctionsAndDataThroughViews)
{
    make(fixture("measurement_shared"));
    m_script->init();
    const ScriptOwner client{7, QStringLiteral("remote client 10.0.0.7")};
    const auto as = [&](const QByteArray &script) {
        try {
            QStringList texts;
            for (const QVariant &result :
                 m_script->runScript(script, "=client", 1000ms, client).toList()) {
                texts << result.toString();
            }
            return texts.join(QLatin1Char(' '));
        } catch (const MeasurementScriptError &e) {
            return QStringLiteral("error: ") + e.message();
        }
    };
    const struct
    {
        const char *script;
        const char *expected;
    } uses[] = {
        {"return settings_table().settle_ms, settings.channels[2].gain", "250 2"},
        {"local n = 0 each_channel(function(c) n = n + c.gain end) return n", "3"},
        {"local keys = {} for k in pairs(settings) do keys[#keys + 1] = k end "
         "table.sort(keys) return table.concat(keys, ',')",
         "channels,settle_ms"},
        {"local n = 0 for i, c in ipairs(settings.channels) do n = n + i * c.gain end return n",
         "5"},
        {"settings.note = 'mine' local keys = {} for k in pairs(settings) do keys[#keys + 1] = k "
         "end table.sort(keys) return table.concat(keys, ','), settings.note",
         "channels,note,settle_ms mine"},
        {"return callable_settings().settle_ms, (''):settings().settle_ms, ('%d'):format(4)",
         "250 250 4"},
        {"local ok, s = pcall(fail_with_settings) return ok, s.settle_ms", "false 250"},
        {"local _, s = coroutine.resume(coroutine.create(yield_settings)) return s.settle_ms",
         "250"},
        {"keep({a = 1, f = function(x) return x * 2 end}) return kept.a, kept.f(4)", "1 8"},
        {"local t = {} local _, e = pcall(error, t) "
         "local co = coroutine.create(function() coroutine.yield(t) return t end) "
         "local _, y = coroutine.resume(co) local _, r = coroutine.resume(co) "
         "local w = coroutine.wrap(function() coroutine.yield(t) end) "
         "return e == t, y == t, r == t, w() == t",
         "true true true true"},
        {"local f = function() end tessaro.on_raw_record = f "
         "return tessaro.on_raw_record == f, settings_table == settings_table",
         "true true"},
    };
    for (const auto &use : uses) {
        SCOPED_TRACE(use.script);
        EXPECT_EQ(as(use.script), QString::fromUtf8(use.expected));
    }
    // The setup's code got a copy of the client's table, which it then changes no more.
    EXPECT_EQ(as("local mine = {a = 1} keep(mine) mine.a = 2 return kept.a"), QStringLiteral("1"));
}

// A client's require of a module the setup's script never loaded runs it once for that client,
// in the client's environment: the setup's globals stay as they were, and the setup's own
// require loads its own copy later. A module the setup loaded is the setup's, seen through a view.
TEST_F(MeasurementScriptTest, ClientsRequireModulesForThemselves)
{
    make(fixture("measurement_shared"));
    m_script->init();
    const ScriptOwner client{7, QStringLiteral("remote client 10.0.0.7")};
    const ScriptOwner other{8, QStringLiteral("remote client 10.0.0.8")};
    const auto as = [&](const ScriptOwner &owner, const QByteArray &script) {
        return m_script->runScript(script, "=client", 1000ms, owner).toList().value(0).toString();
    };
    EXPECT_EQ(
        as(client, "return require('lib/marker.lua').count + require('lib/marker.lua').count"),
        QStringLiteral("2"));
    EXPECT_EQ(as(client, "return loaded_by_module"), QStringLiteral("1"));
    EXPECT_EQ(run("return tostring(loaded_by_module)"), QStringLiteral("nil"));
    EXPECT_EQ(as(other, "return require('lib/marker.lua').count .. tostring(loaded_by_module)"),
              QStringLiteral("11"));
    EXPECT_EQ(run("return require('lib/marker.lua').count .. loaded_by_module"),
              QStringLiteral("11"));
    // Now it is the setup's: a client gets the setup's module through its view, changes it for
    // itself alone, and runs it no more.
    EXPECT_EQ(as(client, "local m = require('lib/marker.lua') m.count = 5 return m.count"),
              QStringLiteral("5"));
    EXPECT_EQ(run("return require('lib/marker.lua').count .. loaded_by_module"),
              QStringLiteral("11"));
}

// A client draws its random numbers from a generator of its own: its draws and seeds leave the
// sequence the setup's script draws as it was, and a seed gives it its own sequence again.
TEST_F(MeasurementScriptTest, ClientsRandomNumbersLeaveTheSetupsSequence)
{
    make(fixture("measurement_shared"));
    m_script->init();
    const ScriptOwner client{7, QStringLiteral("remote client 10.0.0.7")};
    const QByteArray draws = "math.randomseed(7) return math.random() .. ' ' .. math.random(10)";
    const QString alone = run(draws);
    run("math.randomseed(7)");
    m_script->runScript("for i = 1, 5 do math.random() end math.randomseed(99)", "=client", 1000ms,
                        client);
    EXPECT_EQ(run("return math.random() .. ' ' .. math.random(10)"),
              alone); // as if no client had drawn
    const auto clientDraws = [&] {
        return m_script->runScript(draws, "=client", 1000ms, client).toList().value(0).toString();
    };
    EXPECT_EQ(clientDraws(), clientDraws());
    EXPECT_EQ(
        m_script
            ->runScript("return math.random(-2^31, 2^31 - 1) % 1, pcall(math.random, 2, 1)",
                        "=client", 1000ms, client)
            .toList(),
        QVariantList({0.0, false, QStringLiteral("bad argument #2 to '?' (interval is empty)")}));
}

// A client's log lines, from its scripts and its hooks, come out of an allowance of its own that
// refills over time: 500 small scripts each printing their whole share at the pace they took on
// the running program (55 s) log the burst and a line a second, with one summary line when the
// first are left out and one with the rest when the client goes. Other clients and the setup's
// own script log as before.
TEST_F(MeasurementScriptTest, ClientLogLinesAreBoundedPerClientOverTime)
{
    std::chrono::nanoseconds clock{0};
    make(fixture("measurement_v2"));
    m_script->init();
    m_script->setClientLogClock([&] { return clock; });
    const ScriptOwner flooder{7, QStringLiteral("remote client 10.0.0.7")};
    const ScriptOwner other{8, QStringLiteral("remote client 10.0.0.8")};
    const QByteArray script =
        "for i = 1, 100 do print(('line %03d of a small script'):format(i)) end";
    m_log.clear();
    for (int i = 0; i < 500; ++i) {
        m_script->runScript(script, "=flood", 1000ms, flooder);
        clock += 110ms;
    }
    m_script->runScript("print('a line of another client')", "=other", 1000ms, other);
    m_script->forgetClient(flooder.client);

    const QRegularExpression summary(QStringLiteral(
        "^4 script: Script log output of remote client 10\\.0\\.0\\.7 limited: (\\d+) lines "
        "\\((\\d+) bytes\\) left out$"));
    int logged = 0;
    int leftOut = 0;
    int summaries = 0;
    for (const QString &line : qAsConst(m_log)) {
        logged += line.startsWith(QStringLiteral("6 script: line "));
        const QRegularExpressionMatch match = summary.match(line);
        if (match.hasMatch()) {
            ++summaries;
            leftOut += match.captured(1).toInt();
            EXPECT_EQ(match.captured(2).toInt(), match.captured(1).toInt() * 26);
        }
    }
    // The burst of 200 lines and a line a second for 55 s.
    EXPECT_GE(logged, 200);
    EXPECT_LE(logged, 200 + 55);
    EXPECT_EQ(leftOut, 500 * 100 - logged);
    EXPECT_EQ(summaries, 2) << m_log.filter(QStringLiteral("limited")).join('\n').toStdString();
    EXPECT_EQ(m_log.count(QStringLiteral("6 script: a line of another client")), 1);

    // A hook of the client's logs from the same allowance, one line a second once the burst is
    // spent; the setup's own hooks and chunks are not limited.
    const ScriptOwner hooked{9, QStringLiteral("remote client 10.0.0.9")};
    m_script->runScript("tessaro.on_block_record = function() print('hook line') end", "=hook",
                        1000ms, hooked);
    m_log.clear();
    const auto record = recordOfCurrents(1.0, 0);
    for (int i = 0; i < 300; ++i) {
        m_script->onBlockRecord(record);
    }
    EXPECT_EQ(m_log.count(QStringLiteral("6 script: hook line")), 200);
    for (int i = 0; i < 10; ++i) {
        clock += 1s;
        m_script->onBlockRecord(record);
    }
    EXPECT_EQ(m_log.count(QStringLiteral("6 script: hook line")), 210);

    // So do the failures of a client's hook, which the driver logs: two lines each, the error
    // and its traceback. Past the allowance they go unreported, counted in the summary.
    const ScriptOwner failing{10, QStringLiteral("remote client 10.0.0.10")};
    m_script->runScript("tessaro.on_raw_record = function() error('raw hook failed') end", "=fail",
                        1000ms, failing);
    boost::numeric::ublas::vector<double> values(3, 1.0);
    const auto reportedOf = [&](int calls) {
        int reported = 0;
        for (int i = 0; i < calls; ++i) {
            try {
                m_script->onRawRecord(values);
            } catch (const MeasurementScriptError &) {
                ++reported;
            }
        }
        return reported;
    };
    EXPECT_EQ(reportedOf(300), 100);
    clock += 10s;
    EXPECT_EQ(reportedOf(10), 5);
    m_script->forgetClient(failing.client);
    const QRegularExpression failures(
        QStringLiteral("^4 script: Script log output of remote client 10\\.0\\.0\\.10 "
                       "limited: (\\d+) lines"));
    int unreported = 0;
    for (const QString &line : qAsConst(m_log)) {
        unreported += failures.match(line).captured(1).toInt();
    }
    EXPECT_EQ(unreported, 2 * (300 - 100 + 10 - 5));
    m_log.clear();
    run("for i = 1, 300 do print('setup line') end");
    EXPECT_EQ(m_log.count(QStringLiteral("6 script: setup line")), 300);
}

// What a client keeps in the state, run after run, is bounded per client: the script after which
// its variables and hooks hold more than 16 MB is the one refused, and they are cleared, so that
// two scripts keeping 40 MB each leave the next script of any client answered and the setup's
// hooks running. What a client frees counts back.
TEST_F(MeasurementScriptTest, ScriptThatTakesItsClientOverItsKeptShareIsTheOneRefused)
{
    make(fixture("measurement_v2"));
    m_script->init();
    const ScriptOwner keeper{7, QStringLiteral("remote client 10.0.0.7")};
    const ScriptOwner second{8, QStringLiteral("remote client 10.0.0.8")};
    const ScriptOwner other{9, QStringLiteral("remote client 10.0.0.9")};
    const auto as = [&](const ScriptOwner &owner, const QByteArray &script) {
        try {
            return m_script->runScript(script, "=client", 5000ms, owner)
                .toList()
                .value(0)
                .toString();
        } catch (const MeasurementScriptError &e) {
            return QStringLiteral("error: ") + e.message();
        }
    };
    // 40 MiB in strings of 1 MiB, within the 64 MB of one run.
    const QByteArray keep40 = "held = {} for i = 1, 40 do held[i] = ('x'):rep(2^20 - 2^12 + i) end";
    const QString refused40 =
        QStringLiteral("error: script state full for this client: its variables and hooks held "
                       "40 MB after the script, more than the 16 MB a client may keep, and were "
                       "cleared");
    const std::int64_t liveAtStart = [&] {
        collectgarbageIn(*m_script);
        return liveKiB(*m_script);
    }();

    EXPECT_EQ(as(keeper, "tessaro.on_raw_record = function(d) d.flow = -1 end small = 'kept'"),
              QString());
    m_log.clear();
    EXPECT_EQ(as(keeper, keep40), refused40);
    EXPECT_EQ(m_log, QStringList(QStringLiteral(
                         "4 script: Script of remote client 10.0.0.7 refused: its variables and "
                         "hooks held 40 MB after it, more than the 16 MB a client may keep, and "
                         "were cleared")));
    EXPECT_EQ(as(keeper, "return tostring(held) .. ' ' .. tostring(small)"),
              QStringLiteral("nil nil"));
    boost::numeric::ublas::vector<double> values(3, 1.0);
    m_script->onRawRecord(values);
    EXPECT_EQ(values(1), 2.0); // the setup's hook again
    EXPECT_EQ(as(second, keep40), refused40);
    EXPECT_EQ(as(other, "return 1 + 1"), QStringLiteral("2"));
    EXPECT_LT(liveKiB(*m_script) - liveAtStart, 1024);

    // 5 MiB a run: three fit, the fourth goes over; freed data counts back.
    // Equal strings are one: each run's differs.
    const QByteArray keep5 =
        "chunks = chunks or {} chunks[#chunks + 1] = ('x'):rep(5 * 2^20 + #chunks)";
    for (int run = 0; run < 3; ++run) {
        EXPECT_EQ(as(keeper, keep5), QString()) << run;
    }
    const QString fourth = as(keeper, keep5);
    EXPECT_TRUE(fourth.startsWith(QStringLiteral("error: script state full")))
        << fourth.toStdString();
    for (int run = 0; run < 3; ++run) {
        EXPECT_EQ(as(keeper, keep5), QString()) << run;
    }
    EXPECT_EQ(as(keeper, "chunks = nil"), QString());
    for (int run = 0; run < 3; ++run) {
        EXPECT_EQ(as(keeper, keep5), QString()) << run;
    }
    m_script->onOpmodeChange(m_t, QStringLiteral("offset"), QStringLiteral("ions"));
    m_script->resumeThreads(m_t + milliseconds(251));
    EXPECT_TRUE(notes().endsWith(QStringLiteral("; opmode offset->ions; after wait ions")))
        << notes().toStdString();
}

TEST_F(MeasurementScriptTest, ContextIsVisibleToTheScript)
{
    make(fixture("measurement_v2"));
    m_script->init();
    m_script->setContext("reload");
    EXPECT_EQ(run("return tessaro.context"), QStringLiteral("reload"));
    m_script->setContext(QByteArray());
    EXPECT_EQ(run("return tessaro.context"), QString());
}

struct ApiCase
{
    const char *name;
    const char *statement;
    const char *result; // "ok" or the error text
    const char *call;   // what the driver was asked, "" for nothing
};

const ApiCase kApiCases[] = {
    {"wait_outside_a_coroutine", "tessaro.wait(10)", "can not wait here", ""},
    {"wait_arity", "tessaro.wait(10, 20)", "function accepts exacly one argument", ""},
    {"digout_pattern", "tessaro.set_digout('1x0xxxxxxxxxxxx1')", "ok",
     "setDigitalOutputs 8001 a001"},
    {"digout_too_short", "tessaro.set_digout('1x0xxxxxxxxxxx1')",
     "Invalid number of digital output bits", ""},
    {"digout_upper_case_mark", "tessaro.set_digout('Xxxxxxxxxxxxxxxx')", "Unknown bit mark 'X'",
     ""},
    {"adc_channel_16", "tessaro.set_adc_coefs(16, 0, 1)",
     "script:1: bad argument #1 to 'set_adc_coefs' (channel number must be in the range [0 .. 15])",
     ""},
    {"adc_channel_negative", "tessaro.set_adc_coefs(-1, 0, 1)",
     "script:1: bad argument #1 to 'set_adc_coefs' (channel number must be in the range [0 .. 15])",
     ""},
    {"adc_channel_3", "tessaro.set_adc_coefs(3, 0.5, 2)", "ok", "setAdcCoefs 3 0.5 2"},
    {"cookie_256", "tessaro.set_cookie(256)", "cookie value must be in the range from 0 to 255",
     ""},
    {"cookie_negative", "tessaro.set_cookie(-1)", "cookie value must be in the range from 0 to 255",
     ""},
    {"cookie_arity", "tessaro.set_cookie()", "function accepts exactly 1 argument", ""},
    {"get_cookie_without_board", "assert(tessaro.get_cookie() == -2)", "ok", ""},
    {"unknown_persistent", "tessaro.get_persistent('nope')", "Parameter nope does not exist!", ""},
    {"persistent_nil_is_nan",
     "tessaro.set_persistent('voltage', nil) local v = tessaro.get_persistent('voltage') assert(v "
     "~= v)",
     "ok", ""},
    {"persistent_round_trip",
     "tessaro.set_persistent('flow', 3.25) assert(tessaro.get_persistent('flow') == 3.25)", "ok",
     ""},
    {"ramp_off", "tessaro.set_pid_ramp_limit('flow')", "ok", "setPidWarmUpRamp 0 0 nan"},
    {"ramp_on", "tessaro.set_pid_ramp_limit('flow', 0.5)", "ok", "setPidWarmUpRamp 0 1 0.5"},
    {"ramp_not_a_pid_channel", "tessaro.set_pid_ramp_limit('temp', 0.5)",
     "Parameter temp is not a PID channel!", ""},
    {"pid_four_arguments", "tessaro.set_pid_parameters('flow', 1, 2, 3)", "ok",
     "setFeedbackParameters 0 1 2 3 nan"},
    {"pid_initial_output", "tessaro.set_pid_parameters('flow', 1, 2, 3, 0.75)", "ok",
     "setFeedbackParameters 0 1 2 3 0.75"},
    {"pid_not_a_pid_channel", "tessaro.set_pid_parameters('temp', 1, 2, 3)",
     "Parameter temp is not a PID channel!", ""},
    {"pid_arity", "tessaro.set_pid_parameters('flow', 1, 2)", "function accepts 4 or 5 arguments",
     ""},
    {"output_limits", "tessaro.set_pid_output_limits('flow', 0.5, 4.5)", "ok",
     "setPidOutputLimits 0 0.5 4.5"},
    {"lcd", "tessaro.set_lcd_message('hello')", "ok", "setLcdMessage hello"},
    {"setting_refused", "tessaro.set_setting('simulated_period', -1)",
     "Configuration error: Setting simulated_period must be positive", ""},
    {"seconds_since_power_on", "assert(tessaro.seconds_since_power_on() == 12.5)", "ok", ""},
    {"finish_warm_up_arity", "tessaro.finish_warm_up(1)", "function takes no arguments", ""},
    {"log_level_name", "tessaro.log('warning', 'careful')", "ok", ""},
};

class MeasurementScriptApi : public MeasurementScriptTest,
                             public ::testing::WithParamInterface<ApiCase>
{
};

TEST_P(MeasurementScriptApi, ChecksArgumentsAndCallsTheDriver)
{
    const ApiCase &c = GetParam();
    make(fixture("measurement_v2"));
    m_script->init();

    const QString result = run(QByteArray("local ok, e = pcall(function() ") + c.statement +
                               " end) return ok and 'ok' or tostring(e)");

    EXPECT_EQ(result, QString::fromUtf8(c.result));
    EXPECT_EQ(m_instrument.calls.join(QLatin1Char('|')), QString::fromUtf8(c.call));
}

INSTANTIATE_TEST_SUITE_P(Cases, MeasurementScriptApi, ::testing::ValuesIn(kApiCases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(MeasurementScriptTest, DriverErrorsAndMissingInstrumentBecomeLuaErrors)
{
    make(fixture("measurement_v2"));
    m_script->init();
    m_instrument.failRamp = true;
    EXPECT_EQ(run("local ok, e = pcall(tessaro.set_pid_ramp_limit, 'flow', 1) return e"),
              QStringLiteral("Firmware does not support control channel ramp limiting."));

    make(fixture("measurement_v2"), false);
    m_script->init();
    EXPECT_EQ(run("local ok, e = pcall(tessaro.set_digout, 'xxxxxxxxxxxxxxx1') return e"),
              QStringLiteral("Instrument not available"));
    EXPECT_EQ(run("local ok, e = pcall(tessaro.get_persistent, 'flow') return e"),
              QStringLiteral("Instrument not available"));
}

TEST_F(MeasurementScriptTest, SetSettingChangesOneKeyOfTheConfiguration)
{
    make(fixture("measurement_v2"));
    m_script->init();
    m_instrument.configurationMap.insert(QStringLiteral("serial_port"), QStringLiteral("/dev/x"));

    run("tessaro.set_setting('simulated_period', 0.5)");

    EXPECT_EQ(m_instrument.configurationMap.value(QStringLiteral("serial_port")).toString(),
              QStringLiteral("/dev/x"));
    EXPECT_DOUBLE_EQ(
        m_instrument.configurationMap.value(QStringLiteral("simulated_period")).toDouble(), 0.5);
}

// set_digout against the board simulator: only the masked bits change on the board.
TEST_F(MeasurementScriptTest, DigitalOutputPatternReachesTheBoard)
{
    const Dravik::ScopedDeviceTimeouts patience;
    Dravik::BoardSettings board;
    board.resultPeriodMs = 20;
    Dravik::BoardSimulator simulator(board);
    Dravik::Device device(simulator.slavePath(), 3);
    device.setDigitalOutputs(0x6AAA);
    m_instrument.device = &device;
    make(fixture("measurement_v2"));
    m_script->init();

    run("tessaro.set_digout('1x0xxxxxxxxxxxx1')");

    // 0x6AAA with bit 15 set, bit 13 cleared and bit 0 set.
    EXPECT_EQ(device.digitalOutputs(), 0xCAAB);
    const auto commands = simulator.processedCommands();
    ASSERT_FALSE(commands.isEmpty());
    EXPECT_EQ(commands.last().payload.toHex(), QByteArray("04caab"));
}

} // namespace
