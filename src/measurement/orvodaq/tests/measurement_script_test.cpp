#include "measurement/orvodaq/measurement_script.h"

#include "measurement/dravik/device.h"
#include "measurement/dravik/sim/board_simulator.h"
#include "support/error_message.h"
#include "support/qt_print.h"
#include "support/sanitized_build.h"
#include "support/thread_cpu_time.h"
#include "toval/errors.h"
#include "scripthost/hook_call.h"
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
         "tessaro.on_block_record = function() while true do table.sort(refs) end end",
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
    // The hooks that overrun never end by themselves, so the budget that ends them can be short;
    // where the hook's coroutine must first reach its wait, that part has a budget of seconds.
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
            if (call == 3) {
                m_script->setHookBudget(60s);
            }
            m_script->onOpmodeChange(m_t, QStringLiteral("offset"), QStringLiteral("ions"));
            if (call == 3) {
                m_script->setHookBudget(100ms);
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
    // most of the state's memory is cut. None of these calls may overrun: a budget of a minute,
    // which a loaded machine never spends on them.
    make(fixture("measurement_v2"));
    m_script->init();
    m_script->setHookBudget(60s);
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
         QString(LuaUtils::HookCall::kMaxTextBytes, QLatin1Char('x')) + QChar(0x2026)},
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
    m_script->setHookBudget(100ms);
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
            std::chrono::duration_cast<std::chrono::milliseconds>(LuaUtils::HookCalls::kAllowance));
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
// ever; back to back, the one that took most is switched off with one line naming it; a call runs
// only on what is left, and one that needs more goes.
TEST_F(MeasurementScriptTest, HooksTogetherTakeAtMostTheirShareOfEveryMinute)
{
    std::chrono::nanoseconds clock{0};
    m_instrument.clock = &clock;
    boost::numeric::ublas::vector<double> values(3, 1.0);
    const auto record = recordOfCurrents(1.0);
    const QString blockOff =
        QStringLiteral("3 script: Script hook tessaro.on_block_record%1 took more than 12 s of "
                       "the last 60 s and was switched off");

    make(fixture("measurement_v2"));
    m_script->init();
    m_script->setHookClock([&] { return clock; });
    m_script->runScript("tessaro.on_block_record = function() "
                        "  tessaro.set_lcd_message('busy 4900') end",
                        QByteArray(), 60s);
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
    EXPECT_EQ(m_log, QStringList(blockOff.arg(QString())));
    EXPECT_EQ(run("return type(tessaro.on_block_record), type(tessaro.on_raw_record)"),
              QStringLiteral("nil"));
    EXPECT_EQ(m_script->runScript("return type(tessaro.on_raw_record)", QByteArray())
                  .toList()
                  .value(0)
                  .toString(),
              QStringLiteral("function")); // the one that took nothing stays
    m_log.clear();
    for (int i = 0; i < 3; ++i) {
        m_script->onBlockRecord(record);
        m_script->onRawRecord(values);
    }
    EXPECT_TRUE(m_log.isEmpty()) << m_log.join('\n').toStdString();

    // 11.9 s taken by the raw hook leave 0.1 s: an endless hook ends there, not after its own
    // budget (here a minute, which the call could not have ended before), and is the one switched
    // off; the raw hook goes at its next call.
    make(fixture("measurement_v2"));
    m_script->init();
    m_script->setHookClock([&] { return clock; });
    m_script->setHookBudget(60s);
    run("tessaro.on_raw_record = function() tessaro.set_lcd_message('busy 11900') end");
    m_script->runScript("tessaro.on_block_record = function() while true do end end", QByteArray(),
                        60s);
    m_log.clear();
    m_script->onRawRecord(values);
    EXPECT_TRUE(m_log.isEmpty()) << m_log.join('\n').toStdString();
    QElapsedTimer held;
    held.start();
    m_script->onBlockRecord(record);
    EXPECT_LT(held.elapsed(), 60'000);
    EXPECT_EQ(m_log, QStringList(blockOff.arg(QString())));
    m_log.clear();
    m_script->onRawRecord(values);
    EXPECT_EQ(m_log, QStringList(QStringLiteral("3 script: Script hook tessaro.on_raw_record took "
                                                "more than 12 s of the last 60 s and was "
                                                "switched off")));
    EXPECT_EQ(run("return type(tessaro.on_raw_record)"), QStringLiteral("nil"));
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
// Each attack runs without end, so that only the budget ends it; the processor time of this
// thread bounds the work done, which a loaded machine does not stretch as it stretches the
// clock.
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
        {"while true do table.sort(refs) end", 200ms, "200 ms"},
        {"print('first') local s = ('x'):rep(2^20) while true do print(s) end", 2s, "2 s"},
    };
    for (const auto &c : chunks) {
        SCOPED_TRACE(c.chunk);
        m_log.clear();
        const auto started = TestSupport::threadCpuTime();
        const QString message = TestSupport::messageOf<MeasurementScriptError>(
            [&] { m_script->runScript(c.chunk, "=remote", c.budget); });
        EXPECT_TRUE(message.startsWith(QStringLiteral("script exceeded its time budget of ") +
                                       QLatin1String(c.budgetText)))
            << message.toStdString();
        EXPECT_LT(TestSupport::threadCpuTime() - started, c.budget + 2s * TestSupport::kTimeScale);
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

    // Coroutines used normally inside a budget still work.
    EXPECT_EQ(m_script
                  ->runScript("local g = coroutine.wrap(function(a) "
                              "local b = coroutine.yield(a + 1) return a + b end) "
                              "return g(1) + g(10)",
                              QByteArray(), 60s)
                  .toList()
                  .value(0),
              QVariant(13.0));

    // The host's own coroutine is resumed without a budget afterwards.
    m_script->resumeThreads(m_t + milliseconds(251));
    EXPECT_EQ(notes(), QStringLiteral("opmode offset->ions; after wait ions"));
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
