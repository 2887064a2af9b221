// What a client's code reaches in a measurement-script host, which runs it as a chunk under the
// remote budget in an interpreter of the client's own, and what the reach may cost: calls with
// extreme arguments, tables built over many scripts, and every C function a script can get at.
#include "measurement/orvodaq/measurement_script.h"

#include "measurement/orvodaq/tests/quiet_board.h"

#include "measurement/dataproc/dataproc_script.h"
#include "measurement/dataproc/old_dataproc.h"
#include "support/error_message.h"
#include "support/lua_reach.h"
#include "support/qt_print.h"
#include "scripthost/hook_call.h"
#include "scripthost/lua_budget.h"
#include "toval/pack_loader.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/numeric/ublas/vector.hpp>
#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <QVariant>

#include <chrono>
#include <memory>

#include <time.h>

namespace {

using namespace Spectrometer;
using namespace std::chrono_literals;

// The processor time this thread has used: a loaded machine stretches the clock, not the work.
std::chrono::nanoseconds threadCpuTime()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Keys that Lua 5.1 puts in one hash chain, j from 1 to 2^20 - 1: it hashes a number by adding
// the two 32-bit words of the double, which are 2^20 - j and a constant plus j here.
const QByteArray kCollidingNumber =
    "local function key(j) return 1 + (j * 2^32 + (2^20 - j)) / 2^52 end ";
// Long strings that Lua 5.1 hashes alike, j from 0 to 65535: it hashes a string of 64 bytes
// from every third byte counted from the end (bytes 63, 60, ..., 3), and these differ only in
// bytes 58 and 59, which it skips.
const QByteArray kCollidingString =
    "local function key(j) return ('a'):rep(58) .. string.char(j % 256, math.floor(j / 256)) .. "
    "'aaaa' end ";

using OrvoDaqTest::scriptFixture;

// A driver that does what it is asked, and nothing.
class QuietInstrument final : public OrvoDaqTest::QuietBoard
{
public:
    QuietInstrument() : QuietBoard(2) {}
};

class MeasurementScriptBoundsTest : public ::testing::Test
{
protected:
    // The budget of chunks and hooks that end by themselves, which a loaded machine never spends
    // on them: only code that never ends by itself meets a short one.
    static constexpr std::chrono::milliseconds kFittingBudget{60'000};

    void make(const char *package)
    {
        m_script = std::make_unique<MeasurementScript>(Toval::openPack(scriptFixture(package)));
        m_script->setInstrument(&m_instrument);
        m_script->setOpmodeNames({QStringLiteral("ions"), QStringLiteral("offset")});
        m_script->setParameterNames({QStringLiteral("temp"), QStringLiteral("flow")});
        m_script->setHookBudget(kFittingBudget);
        m_script->init();
    }

    // A client's chunk, as the remote budget runs it but under a minute; its results joined by
    // "|".
    QString client(const QByteArray &chunk)
    {
        const QVariantList results = m_script->runScript(chunk, "=remote", kFittingBudget).toList();
        QStringList texts;
        for (const QVariant &result : results) {
            texts << (result.isValid() ? result.toString() : QStringLiteral("nil"));
        }
        return texts.join('|');
    }

    QuietInstrument m_instrument;
    std::unique_ptr<MeasurementScript> m_script;
    const boost::posix_time::ptime m_t = boost::posix_time::time_from_string("2024-03-01 10:00:00");
};

// The one line that ended the program: unpack of a range whose count overflows, from a client's
// chunk and from a client's hook.
TEST_F(MeasurementScriptBoundsTest, UnpackOfAnyRangeIsAnErrorOfTheScript)
{
    make("measurement_v2");
    EXPECT_EQ(client("return pcall(unpack, {}, 0, 2147483647)"),
              QStringLiteral("false|too many results to unpack"));
    client("function tessaro.on_raw_record() unpack({}, -2147483648, 2147483647) end");
    boost::numeric::ublas::vector<double> values(2, 1.0);
    EXPECT_EQ(
        TestSupport::messageOf<MeasurementScriptError>([&] { m_script->onRawRecord(values); }),
        QStringLiteral("remote:1: too many results to unpack"));
    EXPECT_EQ(client("return 1 + 1"), QStringLiteral("2"));
}

// Keys that share one hash chain, built into one table over several clients' scripts each within
// the remote budget (of processor time, which a loaded machine does not stretch): the table stops
// at 16,384 keys (a rehash of so many costs 0.3 to 0.5 s inside one instruction, of 131,072 keys
// some 18 s), with the table budget's error, for numbers and for long strings alike; the next
// script runs.
TEST_F(MeasurementScriptBoundsTest, TablesOfCollidingKeysStopAtTheirBudget)
{
    make("measurement_v2");
    const QString refused =
        QStringLiteral("script exceeded its table budget: at most 16384 keys in the hash part of "
                       "a table");
    for (const QByteArray &key : {kCollidingNumber, kCollidingString}) {
        SCOPED_TRACE(key.toStdString());
        client("t = {}");
        for (int run = 0; run < 4; ++run) {
            const auto started = threadCpuTime();
            EXPECT_EQ(client(key + "for j = " + QByteArray::number(run * 4096 + 1) + ", " +
                             QByteArray::number(run * 4096 + 4096) +
                             " do t[key(j)] = true end return 'kept'"),
                      QStringLiteral("kept"));
            EXPECT_LT(threadCpuTime() - started, MeasurementScript::kRemoteBudget + 2s);
        }
        EXPECT_EQ(TestSupport::messageOf<MeasurementScriptError>(
                      [&] { client(key + "t[key(16385)] = true"); }),
                  refused);
        EXPECT_EQ(client("local n = 0 for _ in pairs(t) do n = n + 1 end return n"),
                  QStringLiteral("16384"));
    }
}

// At its bound a table of such keys rehashes whole at every new key once one is gone, each time
// inside one instruction: a loop of that ends within its budget and a rehash, as a client's chunk
// and as a client's hook (where a hundred instructions between two looks at the clock made 6 s).
TEST_F(MeasurementScriptBoundsTest, RehashesAtTheBoundEndWithinTheBudget)
{
    make("measurement_v2");
    const auto fill = [&] {
        client("t = {}");
        for (int run = 0; run < 4; ++run) {
            client(kCollidingNumber + "for j = " + QByteArray::number(run * 4096 + 1) + ", " +
                   QByteArray::number(run * 4096 + 4096) + " do t[key(j)] = true end");
        }
    };
    // Without a call, so that only the count of instructions brings the hook. Without end, so
    // that only the budget ends it: the keys go round a ring of 2^19 + 16384 colliding ones, the
    // 16384 in the table always consecutive on it, one dropped and the next one added.
    const QByteArray churn =
        "local n, j = 2^19 + 16384, 0 while true do j = j % n + 1 "
        "t[1 + (j * 2^32 + (2^20 - j)) / 2^52] = nil "
        "local k = (j + 16383) % n + 1 t[1 + (k * 2^32 + (2^20 - k)) / 2^52] = true end";
    fill();
    const auto started = threadCpuTime();
    const QString message = TestSupport::messageOf<MeasurementScriptError>(
        [&] { m_script->runScript(churn, "=remote", 1000ms); });
    EXPECT_EQ(message, QStringLiteral("script exceeded its time budget of 1 s"));
    EXPECT_LT(threadCpuTime() - started, 1s + 2s);

    fill();
    m_script->setHookBudget(1000ms);
    client("function tessaro.on_raw_record() " + churn + " end");
    boost::numeric::ublas::vector<double> values(2, 1.0);
    const auto hookStarted = threadCpuTime();
    m_script->onRawRecord(values);
    EXPECT_LT(threadCpuTime() - hookStarted, 1s + 2s);
    EXPECT_EQ(client("return type(tessaro.on_raw_record)"), QStringLiteral("nil"));
}

// A board whose LCD takes seconds on the share's clock: a chunk that sets it has taken them.
class SlowLcd final : public OrvoDaqTest::QuietBoard
{
public:
    explicit SlowLcd(std::chrono::nanoseconds *clock) : QuietBoard(2), m_clock(clock) {}
    void setLcdMessage(const QByteArray &text) override
    {
        *m_clock += std::chrono::milliseconds(text.toInt());
    }

private:
    std::chrono::nanoseconds *m_clock; // the test's
};

// The setup's own chunks (the user script, the driver's runScript) run on the driver's thread:
// one that never ends, also one that catches the budget's error, is stopped at its budget with an
// error that says so; together they take at most their share of the thread, also when each is
// within its budget, and the state goes on.
TEST_F(MeasurementScriptBoundsTest, SetupChunksEndAtTheirBudgetAndTogetherAtTheirShare)
{
    make("measurement_v2");
    std::chrono::nanoseconds clock{0};
    SlowLcd lcd(&clock);
    m_script->setInstrument(&lcd);
    m_script->setHookClock([&] { return clock; });
    m_script->setChunkBudget(300ms);
    // Only the chunks that never end meet the short budget; those that end by themselves run
    // under a minute (lowered to what is left of the share).
    const auto fitting = [&](const QByteArray &chunk) {
        m_script->setChunkBudget(kFittingBudget);
        const QVariant result = m_script->runSetupChunk(chunk, QByteArray());
        m_script->setChunkBudget(300ms);
        return result;
    };
    const auto budgetOf = [&](const QByteArray &chunk) -> std::chrono::milliseconds {
        try {
            m_script->runSetupChunk(chunk, "@setup.measurement.lua");
        } catch (const ScriptOverrunError &e) {
            EXPECT_EQ(e.message(), QStringLiteral("script exceeded its time budget of %1")
                                       .arg(LuaUtils::HookCalls::budgetText(e.budget())));
            return e.budget();
        }
        return 0ms;
    };
    EXPECT_EQ(budgetOf("while true do end"), 300ms);
    EXPECT_EQ(budgetOf("while true do pcall(function() while true do end end) end"), 300ms);
    EXPECT_EQ(fitting("return 1 + 1"), QVariant(QVariantList({2.0})));

    // 4.9 s each on the share's clock: the third spends the 12 s of the minute.
    for (int i = 0; i < 3; ++i) {
        fitting("tessaro.set_lcd_message('4900')");
    }
    EXPECT_EQ(budgetOf("while true do end"), 1ms);
    clock += LuaUtils::HookCalls::kWindow;
    EXPECT_EQ(budgetOf("while true do end"), 300ms);
}

// A client's chunk, a client's hook and the setup's own script reach no C function without a
// registered bound: the walk takes in what the library and the host hand out (kept by a client),
// the hooks' arguments (kept by the hooks) and the coroutines of the hooks that wait.
TEST_F(MeasurementScriptBoundsTest, ScriptsReachOnlyBoundedFunctions)
{
    const struct
    {
        const char *package;
        const char *hooks;
    } hosts[] = {
        {"measurement_v2", "function tessaro.on_raw_record(v) kept.raw = v end "
                           "function tessaro.on_block_record(...) kept.block = {...} end"},
        {"measurement_old", "function process_parameters(v) kept.raw = v end "
                            "function new_block_currents(...) kept.block = {...} end"},
    };
    for (const auto &host : hosts) {
        SCOPED_TRACE(host.package);
        LuaUtils::NewStateWatch watch;
        make(host.package);
        client("kept = {pairs({}), ipairs({}), string.gmatch('', '.'), "
               "coroutine.wrap(function() end), coroutine.create(function() end), getfenv(0), "
               "loadstring('return 1'), getmetatable(''), coroutine.running()}");
        client(host.hooks);
        boost::numeric::ublas::vector<double> values(2, 1.0);
        m_script->onRawRecord(values);
        auto record = std::make_shared<FullRecord>();
        record->head = std::make_shared<RecordHead>();
        record->head->opmode = 0;
        record->data = std::make_shared<RecordData>();
        m_script->onBlockRecord(record);
        m_script->onOpmodeChange(m_t, QStringLiteral("offset"), QStringLiteral("ions"));
        ASSERT_FALSE(m_script->threads().isEmpty());
        EXPECT_EQ(TestSupport::unboundedFunctions(watch.last()).join(", "), QString());
    }
}

// The same for the Orvo data-processing host, whose hooks run under budgets too; its package
// script keeps the record object and the parameter view of its hook.
TEST(DataprocScriptBounds, ScriptsReachOnlyBoundedFunctions)
{
    auto metadata = std::make_shared<RecordMetadata>();
    auto parameter = std::make_shared<SystemVariable>();
    parameter->name = QStringLiteral("flow");
    metadata->parameters.append(parameter);
    OpmodeInfo ions;
    ions.name = QStringLiteral("ions");
    metadata->opmodes = {ions};
    DataprocVariant block;
    block.block = true;
    block.name = QStringLiteral("block");
    metadata->variants = {block};
    DataBlock::Subblock subblock;
    subblock.head = std::make_shared<RecordHead>();
    subblock.head->opmode = 0;
    subblock.head->variant = 0;
    subblock.data = std::make_shared<RecordData>();
    subblock.data->provisional = true;
    subblock.data->params = boost::numeric::ublas::vector<double>(1, 1.0);
    DataprocScript script;
    script.setMetadata(metadata);
    script.setPack(Toval::openPack(scriptFixture("dataproc_hooks")));
    LuaUtils::NewStateWatch watch;
    script.load();
    script.callRecordHook(std::make_shared<DataBlock>(), subblock);
    EXPECT_EQ(TestSupport::unboundedFunctions(watch.last()).join(", "), QString());
}

} // namespace
