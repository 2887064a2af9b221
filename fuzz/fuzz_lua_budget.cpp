// Scripts made from the input, as a logged-in client could write them, run in the measurement-
// script host as a client's interpreter runs them (its own state, the script run as its own)
// under a client's budget and as hooks of every kind: calls of the functions a client reaches
// with extreme arguments, metamethods that loop or fail, coroutines, keys that share one hash
// chain (numbers and long strings), statements outside pcall, and hooks and chunks that fail
// with error objects of their own (a __tostring that loops, returns a megabyte, or fails in turn
// with such an object). A finding is a crash or
// sanitizer report, or a run whose thread spends more than its budget and two seconds of
// processor time: the processor time of the thread, which a loaded machine (or a fuzzing job
// beside it) does not stretch as it stretches the clock.
#include "fuzz/fuzz_support.h"

#include "measurement/orvodaq/client_script_host.h"
#include "measurement/orvodaq/errors.h"
#include "toval/pack_loader.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/numeric/ublas/vector.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include <time.h>

using Spectrometer::ClientScriptHost;

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kBudget = 200ms;
constexpr std::chrono::nanoseconds kOverrunAllowed = 2s;

// Values a script may pass: the ends of the number range, strings, tables made to be awkward
// (a border of 2^28 with 29 elements, keys that share one hash chain), functions that loop,
// fail or recurse, a coroutine and the library's own tables.
const char *const kValues[] = {
    "nil",       "true",   "0",        "-1",       "1",        "0.5",        "2^31 - 1",
    "-2^31",     "2^31",   "2^32 + 1", "2^53",     "-2^53",    "1e300",      "-1e300",
    "0/0",       "1/0",    "-1/0",     "''",       "'x'",      "big",        "{}",
    "{1, 2, 3}", "border", "collide",  "scollide", "odd",      "loops",      "fails",
    "recurses",  "co",     "string",   "_G",       "nums",     "'%d %s %q'", "'(x*)*y'",
    "'[%a-z]+'", "key(7)", "skey(7)",  "print",    "tostring", "looperr",    "bigerr",
    "deeperr",
};

// The functions a client reaches.
const char *const kFunctions[] = {
    "assert",
    "collectgarbage",
    "error",
    "gcinfo",
    "getfenv",
    "getmetatable",
    "ipairs",
    "load",
    "loadstring",
    "next",
    "pairs",
    "pcall",
    "print",
    "rawequal",
    "rawget",
    "rawset",
    "select",
    "setfenv",
    "setmetatable",
    "tonumber",
    "tostring",
    "type",
    "unpack",
    "xpcall",
    "coroutine.create",
    "coroutine.resume",
    "coroutine.running",
    "coroutine.status",
    "coroutine.wrap",
    "coroutine.yield",
    "string.byte",
    "string.char",
    "string.dump",
    "string.find",
    "string.format",
    "string.gmatch",
    "string.gsub",
    "string.len",
    "string.lower",
    "string.match",
    "string.rep",
    "string.reverse",
    "string.sub",
    "string.upper",
    "table.concat",
    "table.foreach",
    "table.foreachi",
    "table.getn",
    "table.insert",
    "table.maxn",
    "table.remove",
    "table.setn",
    "table.sort",
    "math.floor",
    "math.ldexp",
    "math.random",
    "math.max",
    "math.fmod",
    "math.frexp",
    "tessaro.log",
    "tessaro.wait",
    "tessaro.set_lcd_message",
    "tessaro.get_persistent",
    "tessaro.set_setting",
    "require",
};

const char *const kMetamethods[] = {
    "__index", "__newindex", "__lt",  "__le",        "__eq",  "__concat",
    "__call",  "__tostring", "__len", "__metatable", "__unm", "__add",
};

// Reads the input a byte at a time; 0 once it is used up.
class Bytes
{
public:
    Bytes(const std::uint8_t *data, std::size_t size) : m_data(data), m_size(size) {}

    bool left() const { return m_at < m_size; }
    unsigned next() { return m_at < m_size ? m_data[m_at++] : 0u; }
    template <std::size_t n> const char *pick(const char *const (&list)[n])
    {
        return list[next() % n];
    }
    // A count up to about 2^16.
    unsigned count() { return next() * 256u + next(); }

private:
    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// Defined inside the budget, in every script: what kValues names.
const QByteArray kPrelude =
    "local function key(j) return 1 + (j * 2^32 + (2^20 - j)) / 2^52 end "
    "local function skey(j) return ('a'):rep(58) .. "
    "string.char(j % 256, math.floor(j / 256) % 256) .. 'aaaa' end "
    "local big = ('x'):rep(2^20) "
    "local border = {} for i = 28, 0, -1 do border[2^i] = true end "
    "collide = collide or {} for j = 1, 1024 do collide[key(j)] = j end "
    "scollide = scollide or {} for j = 1, 256 do scollide[skey(j)] = j end "
    "local nums = {} for i = 1, 1000 do nums[i] = i end "
    "local function loops() while true do end end "
    "local function fails() error('fails') end "
    "local function recurses(...) return recurses(...) end "
    "local odd = setmetatable({}, {__index = loops, __lt = fails, __concat = recurses, "
    "__call = loops, __tostring = loops}) "
    "local co = coroutine.create(function(...) while true do coroutine.yield(...) end end) "
    "local looperr = setmetatable({}, {__tostring = loops}) "
    "local bigerr = setmetatable({}, {__tostring = function() return big end}) "
    "local deeperr = looperr for i = 1, 200 do "
    "local inner = deeperr deeperr = setmetatable({}, {__tostring = function() error(inner) end}) "
    "end ";

QByteArray call(Bytes &bytes)
{
    QByteArray text = QByteArray("pcall(") + bytes.pick(kFunctions);
    const unsigned arguments = bytes.next() % 5;
    for (unsigned i = 0; i < arguments; ++i) {
        text += QByteArray(", ") + bytes.pick(kValues);
    }
    return text + ")";
}

// One statement of the script, of the kind the next byte tells.
QByteArray statement(Bytes &bytes, int depth)
{
    switch (bytes.next() % 8) {
    case 0:
        return call(bytes);
    case 1:
        return QByteArray("pcall(setmetatable, ") + bytes.pick(kValues) + ", {" +
               bytes.pick(kMetamethods) + " = " + bytes.pick(kValues) + "})";
    case 2: {
        const unsigned first = bytes.count() % 0x80000 + 1;
        return "for j = " + QByteArray::number(first) + ", " +
               QByteArray::number(first + bytes.count()) + " do collide[key(j)] = j end";
    }
    case 3: {
        const unsigned first = bytes.count();
        return "for j = " + QByteArray::number(first) + ", " +
               QByteArray::number(first + bytes.count() % 8192) + " do scollide[skey(j)] = j end";
    }
    case 4:
        return "for i = 1, " + QByteArray::number(bytes.count() % 2000) + " do " + call(bytes) +
               " end";
    case 5: {
        static const char *const operators[] = {"<", "<=", "==", "..", "+"};
        const char *left = bytes.pick(kValues);
        return QByteArray("pcall(function() return ") + left + " " + bytes.pick(operators) + " " +
               bytes.pick(kValues) + ", #" + bytes.pick(kValues) + " end)";
    }
    case 6: {
        // A hook of any kind, which may fail with an error object of its own.
        static const char *const hooks[] = {"on_raw_record", "on_block_record", "on_opmode_change",
                                            "on_measurement_start"};
        const char *hook = bytes.pick(hooks);
        if (depth > 2) {
            return call(bytes);
        }
        return QByteArray("function tessaro.") + hook + "(...) " + statement(bytes, depth + 1) +
               (bytes.next() % 2 ? QByteArray(" error(") + bytes.pick(kValues) + ")"
                                 : QByteArray()) +
               " end";
    }
    default:
        return depth > 2 ? call(bytes)
                         : "pcall(coroutine.wrap(function(...) " + statement(bytes, depth + 1) +
                               " end), " + bytes.pick(kValues) + ")";
    }
}

QByteArray script(Bytes &bytes)
{
    QByteArray text = kPrelude;
    // Most statements on their own, so that one that fails leaves the rest to run; some outside
    // pcall, so that the chunk itself fails, with an error object too.
    while (bytes.left()) {
        const unsigned how = bytes.next() % 8;
        if (how == 0) {
            text += statement(bytes, 0) + "\n";
        } else if (how == 1) {
            text += QByteArray("error(") + bytes.pick(kValues) + ")\n";
        } else {
            text += "pcall(function() " + statement(bytes, 0) + " end)\n";
        }
    }
    return text;
}

std::chrono::nanoseconds threadCpuTime()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Runs call and traps when it took more than its budget and two seconds of this thread's time.
template <typename Call> void withinBudget(Call &&call)
{
    const auto started = threadCpuTime();
    try {
        call();
    } catch (const Spectrometer::MeasurementScriptError &) {
    }
    if (threadCpuTime() - started > kBudget + kOverrunAllowed) {
        __builtin_trap();
    }
}

ClientScriptHost &host()
{
    static std::unique_ptr<ClientScriptHost> script = [] {
        Fuzz::ensureApplication();
        auto s = std::make_unique<ClientScriptHost>(
            Toval::openPack(QStringLiteral(TESSARO_TEST_DATA_DIR "/scripts/measurement_v2")));
        s->setParameterNames({QStringLiteral("temp"), QStringLiteral("flow")});
        s->setHookBudget(kBudget);
        return s;
    }();
    return *script;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    ClientScriptHost &script = host();
    // A fresh state for every input, so that a finding replays on its own: an interpreter's, as
    // the helper of a client's code makes it.
    script.initEmpty(true, 64 << 20);
    Bytes bytes(data, size);
    const QByteArray code = ::script(bytes);
    withinBudget([&] { script.runScript(code, "=fuzz", kBudget); });
    // The hooks the script set run as the driver's messages call them.
    boost::numeric::ublas::vector<double> values(2, 1.0);
    withinBudget([&] { script.onRawRecord(values); });
    const LuaUtils::Values currents(2, 1.0);
    withinBudget([&] { script.onBlockValues(0, currents, currents); });
    const auto now = boost::posix_time::microsec_clock::universal_time();
    withinBudget([&] { script.onOpmodeChange(now, QStringLiteral("a"), QStringLiteral("b")); });
    withinBudget([&] { script.onMeasurementStart(now, false); });
    withinBudget([&] { script.resumeThreads(now + boost::posix_time::hours(1)); });
    // The state stays usable for the next script.
    try {
        const QVariant result = script.runScript("return 1 + 1", "check", 1000ms);
        if (result.toList().value(0).toDouble() != 2.0) {
            __builtin_trap();
        }
    } catch (const Spectrometer::MeasurementScriptError &) {
        __builtin_trap();
    }
    return 0;
}
