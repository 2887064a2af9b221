#include "toval/lua_utils.h"

#include "support/error_message.h"
#include "support/qt_print.h"
#include "support/sanitized_build.h"
#include "toval/logger.h"
#include "toval/lua_limits.h"

#include <boost/signals2/connection.hpp>

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <chrono>
#include <iterator>
#include <map>
#include <stdexcept>
#include <vector>

#include <time.h>

namespace {

using TestSupport::kAddressSanitizer;
using namespace std::chrono_literals;

// The processor time this thread has used, which a loaded machine does not stretch as it does
// the clock.
std::chrono::nanoseconds threadCpuTime()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

class LuaTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        L = luaL_newstate();
        luaL_openlibs(L);
    }
    void TearDown() override { lua_close(L); }

    QVariantList run(const char *code)
    {
        return LuaUtils::runChunk(L, QByteArray(code), QByteArray()).toList();
    }

    // The message of the error a chunk ends with.
    QString errorOf(const char *code) { return errorOf(code, std::chrono::milliseconds(0)); }

    // The same under a time budget; a budget of 0 runs without one.
    QString errorOf(const char *code, std::chrono::milliseconds budget)
    {
        return TestSupport::messageOf<LuaUtils::LuaError>([&] {
            if (budget.count() > 0) {
                LuaUtils::runChunk(L, QByteArray(code), QByteArray(), budget);
            } else {
                LuaUtils::runChunk(L, QByteArray(code), QByteArray());
            }
        });
    }

    // Runs `script` as a chunk under a 200-ms budget, then as a hook's call under one: both end
    // with the budget error, together within 2 s of this thread's processor time (an escape
    // computes for many seconds; a loaded machine stretches the clock, not the work). True when
    // the hook's budget says it overran.
    bool endsWithinTheBudgetTwice(const char *script)
    {
        using namespace std::chrono_literals;
        const QString expected = QStringLiteral("exceeded its time budget of 200 ms");
        const auto started = threadCpuTime();
        QString message = errorOf(script, 200ms);
        EXPECT_TRUE(message.startsWith("script " + expected)) << message.toStdString();
        bool overran = false;
        {
            const LuaUtils::CallBudgetScope scope(L, 200ms, "hook");
            message = errorOf(script);
            EXPECT_TRUE(message.startsWith("hook " + expected)) << message.toStdString();
            overran = scope.overran();
        }
        EXPECT_LT(threadCpuTime() - started, 2s);
        return overran;
    }

    // The error value of calling f(...) under pcall, as the script sees it.
    QString pcallError(const QByteArray &call)
    {
        const QByteArray code =
            "local ok, e = pcall(" + call + ") if ok then return 'no error' end return e";
        return LuaUtils::runChunk(L, code, QByteArray()).toList().value(0).toString();
    }

    void setGlobal(const char *name) { lua_setglobal(L, name); }

    lua_State *L = nullptr;
};

// ---- log function

struct LogCase
{
    const char *name;
    const char *code;
    int level;
    const char *message;
};

const LogCase kLogCases[] = {
    {"one_argument_logs_info", "log('hello')", 6, "hello"},
    {"level_name_sets_level", "log('warning', 'careful')", 4, "careful"},
    {"number_message", "log('debug', 2.5)", 7, "2.5"},
    {"utf8_message", "log('error', '\xc2\xb5m')", 3, "\xc2\xb5m"},
};

TEST_F(LuaTest, LogFunctionLogsUnderScriptAtTheGivenLevel)
{
    LuaUtils::pushLogFunction(L, QStringLiteral("script"));
    setGlobal("log");
    std::vector<Log::Entry> entries;
    boost::signals2::scoped_connection connection =
        Log::rootLogger()->addListener([&entries](Log::Entry e) { entries.push_back(e); });

    for (const LogCase &c : kLogCases) {
        SCOPED_TRACE(c.name);
        entries.clear();
        const QVariantList results = run(c.code);
        EXPECT_TRUE(results.isEmpty());
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].level, c.level);
        EXPECT_EQ(entries[0].source, "script");
        EXPECT_EQ(entries[0].message, QString::fromUtf8(c.message));
    }
}

TEST_F(LuaTest, LogFunctionRejectsBadLevelsAndArgumentCounts)
{
    LuaUtils::pushLogFunction(L, QStringLiteral("script"));
    setGlobal("log");
    std::vector<Log::Entry> entries;
    boost::signals2::scoped_connection connection =
        Log::rootLogger()->addListener([&entries](Log::Entry e) { entries.push_back(e); });

    EXPECT_EQ(pcallError("log, 'Warning', 'x'"), "invalid log level: Warning");
    EXPECT_EQ(pcallError("log"), "function accepts exacly one or two arguments");
    EXPECT_EQ(pcallError("log, 'info', 'a', 'b'"), "function accepts exacly one or two arguments");
    EXPECT_EQ(pcallError("log, {}"), "bad argument #1 to '?' (string expected, got table)");
    EXPECT_TRUE(entries.empty());
}

// Scripts cannot reach the logger's userdata (an upvalue of a C function); a host can.
TEST_F(LuaTest, GcMetamethodRefusesForeignAndDestroyedValues)
{
    LuaUtils::pushLogFunction(L, QStringLiteral("script"));
    ASSERT_TRUE(lua_getupvalue(L, -1, 1));
    ASSERT_TRUE(luaL_getmetafield(L, -1, "__gc"));
    setGlobal("gc");
    setGlobal("box");
    setGlobal("log");

    EXPECT_EQ(pcallError("gc, 5"), "Bad userdata for __gc metamethod.");
    EXPECT_EQ(pcallError("gc, io.stdout"), "Bad userdata for __gc metamethod.");
    EXPECT_EQ(pcallError("gc, box"), "no error");
    // Destroying the logger twice, or logging through it afterwards, would crash.
    EXPECT_EQ(pcallError("gc, box"), "no error");
    EXPECT_EQ(pcallError("log, 'x'"), "invalid argument");
}

// ---- vector userdata

TEST_F(LuaTest, VectorReadsAndWritesInsideItsRangeOnly)
{
    LuaUtils::Values values(3);
    values(0) = 1.5;
    values(1) = 2.5;
    values(2) = 3.5;
    LuaUtils::VectorData *data = LuaUtils::pushVector(L, &values);
    setGlobal("v");

    const QVariantList read = run("return v[0], v[2], v[3], v[-1]");
    ASSERT_EQ(read.size(), 4);
    EXPECT_EQ(read[0], QVariant(1.5));
    EXPECT_EQ(read[1], QVariant(3.5));
    EXPECT_FALSE(read[2].isValid());
    EXPECT_FALSE(read[3].isValid());

    run("v[1] = 7.25");
    EXPECT_EQ(values(1), 7.25);
    // Errors of C functions carry the position of the script line that called them.
    EXPECT_EQ(pcallError("function() v[3] = 1 end"), "script:1: value not available");
    EXPECT_EQ(pcallError("function() v[0] = 'x' end"),
              "script:1: bad argument #3 to '?' (number expected, got string)");
    EXPECT_EQ(pcallError("getmetatable(v).__index, v"), "function accepts exacly two arguments");
    EXPECT_EQ(pcallError("getmetatable(v).__newindex, v, 1"),
              "function accepts exacly three arguments");

    data->values = nullptr;
    const QVariantList unset = run("return v[0], v[1]");
    ASSERT_EQ(unset.size(), 2);
    EXPECT_FALSE(unset[0].isValid());
    EXPECT_FALSE(unset[1].isValid());
    EXPECT_EQ(pcallError("function() v[0] = 1 end"), "script:1: value not available");
}

TEST_F(LuaTest, NamedVectorLooksNamesUpInItsHash)
{
    const LuaUtils::NameIndex names{{"a", 0}, {"b", 5}};
    LuaUtils::Values values(3);
    values(0) = 10.0;
    values(1) = 20.0;
    values(2) = 30.0;
    LuaUtils::NamedVectorData *data = LuaUtils::pushNamedVector(L, &names, &values);
    setGlobal("nv");

    const QVariantList read = run("return nv.a, nv.b, nv.c");
    ASSERT_EQ(read.size(), 3);
    EXPECT_EQ(read[0], QVariant(10.0));
    EXPECT_FALSE(read[1].isValid());
    EXPECT_FALSE(read[2].isValid());

    run("nv.a = -4");
    EXPECT_EQ(values(0), -4.0);
    EXPECT_EQ(pcallError("function() nv.c = 1 end"), "script:1: invalid parameter name");
    EXPECT_EQ(pcallError("function() nv.b = 1 end"), "script:1: value not available");
    EXPECT_EQ(pcallError("getmetatable(nv).__index, nv"), "function accepts exacly two argument");
    EXPECT_EQ(pcallError("getmetatable(nv).__newindex, nv, 'a'"),
              "function accepts exacly three arguments");
    // The metatable is shared by all named vectors of a state, and a plain vector is refused.
    LuaUtils::pushNamedVector(L, nullptr, &values);
    setGlobal("other");
    LuaUtils::pushVector(L, &values);
    setGlobal("v");
    EXPECT_EQ(run("return getmetatable(nv) == getmetatable(other)").value(0), QVariant(true));
    EXPECT_EQ(pcallError("getmetatable(nv).__index, v, 'a'"),
              "bad argument #1 to '?' (named_vector_2 expected, got userdata)");

    data->names = nullptr;
    EXPECT_FALSE(run("return nv.a").value(0).isValid());
    EXPECT_EQ(pcallError("function() nv.a = 1 end"), "script:1: value not available");
}

// ---- require

class RequireTest : public LuaTest
{
protected:
    void SetUp() override
    {
        LuaTest::SetUp();
        ASSERT_TRUE(m_dir.isValid());
    }

    void write(const QString &path, const QByteArray &text)
    {
        const QString full = m_dir.filePath(path);
        QDir().mkpath(QFileInfo(full).absolutePath());
        QFile file(full);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    void installRequire()
    {
        LuaUtils::pushRequire(L, std::make_shared<Toval::DirPackLoader>(m_dir.path()));
        setGlobal("require");
    }

    QTemporaryDir m_dir;
};

TEST_F(RequireTest, CyclicRequireNamesTheModuleRequiredAgain)
{
    write("a.lua", "return require('b.lua')");
    write("b.lua", "return require('a.lua')");
    installRequire();

    EXPECT_EQ(pcallError("require, 'a.lua'"), "cyclic require detected for 'a.lua'");
    // Both modules were forgotten, so the same cycle is found again.
    EXPECT_EQ(pcallError("require, 'b.lua'"), "cyclic require detected for 'b.lua'");
}

TEST_F(RequireTest, ModuleIsLoadedOnceAndItsResultKept)
{
    write("counter.lua", "loads = (loads or 0) + 1 return {}");
    write("silent.lua", "silentLoads = (silentLoads or 0) + 1");
    installRequire();

    const QVariantList results = run("local a = require('counter.lua') "
                                     "local b = require('./counter.lua') "
                                     "local s1, s2 = require('silent.lua'), require('silent.lua') "
                                     "return a == b, loads, s1, s2, silentLoads");
    ASSERT_EQ(results.size(), 5);
    EXPECT_EQ(results[0], QVariant(true));
    EXPECT_EQ(results[1], QVariant(1.0));
    EXPECT_FALSE(results[2].isValid());
    EXPECT_FALSE(results[3].isValid());
    EXPECT_EQ(results[4], QVariant(1.0));
}

TEST_F(RequireTest, FailedModuleCanBeRequiredAgain)
{
    write("flaky.lua", "tries = (tries or 0) + 1 if tries == 1 then error('not yet', 0) end "
                       "return tries");
    write("lib/broken.lua", "local x = nil\nreturn x.field");
    write("lib/syntax.lua", "return (");
    installRequire();

    EXPECT_EQ(pcallError("require, 'flaky.lua'"), "not yet");
    EXPECT_EQ(run("return require('flaky.lua')").value(0), QVariant(2.0));
    // Messages name the module as the instrument's file.
    EXPECT_EQ(pcallError("require, 'lib/broken.lua'"),
              "instrument/lib/broken.lua:2: attempt to index local 'x' (a nil value)");
    EXPECT_TRUE(pcallError("require, 'lib/syntax.lua'").startsWith("instrument/lib/syntax.lua:1:"));
}

TEST_F(RequireTest, ModulesRequireRelativeToTheirOwnFolder)
{
    write("b.lua", "return 'top b'");
    write("lib/a.lua", "return {require('b.lua'), require('../b.lua'), require('sub/c.lua')}");
    write("lib/b.lua", "return 'lib b'");
    write("lib/sub/c.lua", "return require('b.lua') .. ' via c'");
    write("lib/sub/b.lua", "return 'sub b'");
    installRequire();

    const QVariantList results =
        run("local t = require('lib/a.lua') return t[1], t[2], t[3], require('b.lua')");
    ASSERT_EQ(results.size(), 4);
    EXPECT_EQ(results[0], QVariant(QStringLiteral("lib b")));
    EXPECT_EQ(results[1], QVariant(QStringLiteral("top b")));
    EXPECT_EQ(results[2], QVariant(QStringLiteral("sub b via c")));
    // Back at the top once the chain has finished.
    EXPECT_EQ(results[3], QVariant(QStringLiteral("top b")));
}

TEST_F(RequireTest, PathsLeavingThePackageAreRefused)
{
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    QFile secret(outside.filePath("x.lua"));
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.write("escaped = true return 'secret'");
    secret.close();
    const QByteArray absolute = QFileInfo(secret).absoluteFilePath().toUtf8();

    write("lib/up.lua", "return require('../../x.lua')");
    installRequire();

    struct Case
    {
        QByteArray argument;
        QString modulePath;
    };
    const Case cases[] = {
        {absolute, QString::fromUtf8(absolute)},
        {"../x.lua", "../x.lua"},
        {"lib/../../x.lua", "../x.lua"},
        {"C:/x.lua", "C:/x.lua"},
        {"lib/up.lua", "../x.lua"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argument.toStdString());
        EXPECT_EQ(
            pcallError("require, '" + c.argument + "'"),
            QStringLiteral("module path '%1' is outside the instrument package").arg(c.modulePath));
    }
    EXPECT_FALSE(run("return escaped").value(0).isValid());
}

TEST_F(RequireTest, PackFailuresBecomeLuaErrors)
{
    installRequire();
    const QString missing = pcallError("require, 'lib/missing.lua'");
    EXPECT_TRUE(missing.startsWith("File \"")) << missing.toStdString();
    EXPECT_TRUE(missing.endsWith("lib/missing.lua\" does not exist")) << missing.toStdString();
    EXPECT_EQ(pcallError("require"), "function accepts exacly one argument");
    EXPECT_EQ(pcallError("require, 'a', 'b'"), "function accepts exacly one argument");
}

// A pack that fails with an exception of no known kind.
class ThrowingPack final : public Toval::PackLoader
{
public:
    QByteArray readFile(const QString &) override { throw std::runtime_error("disk on fire"); }
    bool exists(const QString &) override { return false; }
    QStringList listFiles() override { return {}; }
};

TEST_F(LuaTest, AnyCppExceptionInRequireBecomesALuaError)
{
    LuaUtils::pushRequire(L, std::make_shared<ThrowingPack>());
    setGlobal("require");

    EXPECT_EQ(pcallError("require, 'a.lua'"), "disk on fire");
    // The failed call left no folder behind: a relative path still resolves from the top.
    EXPECT_EQ(pcallError("require, '../a.lua'"),
              "module path '../a.lua' is outside the instrument package");
}

// ---- running chunks and converting values

TEST_F(LuaTest, RunChunkReturnsConvertedResultsWithOrWithoutDebug)
{
    for (const bool withDebug : {true, false}) {
        SCOPED_TRACE(withDebug ? "with debug" : "without debug");
        if (!withDebug) {
            lua_pushnil(L);
            setGlobal("debug");
        }
        const int top = lua_gettop(L);
        const QVariantList results = run("t = {} return 1, 'a', nil, t");
        EXPECT_EQ(lua_gettop(L), top);
        ASSERT_EQ(results.size(), 4);
        EXPECT_EQ(results[0].userType(), QMetaType::Double);
        EXPECT_EQ(results[0].toDouble(), 1.0);
        EXPECT_EQ(results[1], QVariant(QStringLiteral("a")));
        EXPECT_FALSE(results[2].isValid());
        // Lua's own tostring names the table by the same address.
        const QByteArray expected =
            "<" + run("return tostring(t)").value(0).toString().toUtf8() + ">";
        EXPECT_EQ(results[3].userType(), QMetaType::QByteArray);
        EXPECT_EQ(results[3].toByteArray(), expected);
        EXPECT_TRUE(
            QRegularExpression("^<table: 0x[0-9a-f]+>$").match(results[3].toString()).hasMatch());
    }
}

TEST_F(LuaTest, RunChunkThrowsWithTheChunkNameAndKeepsTheStack)
{
    lua_pushinteger(L, 42);
    const int top = lua_gettop(L);

    const QString syntax = errorOf("return (");
    EXPECT_TRUE(syntax.startsWith("script:1:")) << syntax.toStdString();
    EXPECT_EQ(lua_gettop(L), top);

    const QString runtime = errorOf("\nerror('boom')");
    EXPECT_TRUE(runtime.startsWith("script:2: boom\nstack traceback:")) << runtime.toStdString();
    EXPECT_EQ(lua_gettop(L), top);

    const QString named = TestSupport::messageOf<LuaUtils::LuaError>(
        [&] { LuaUtils::runChunk(L, "error('x')", "=remote"); });
    EXPECT_TRUE(named.startsWith("remote:1: x")) << named.toStdString();
    EXPECT_EQ(errorOf("error({})"), "(error object is a table value)");
    EXPECT_EQ(lua_gettop(L), top);
    EXPECT_EQ(lua_tointeger(L, -1), 42);

    EXPECT_FALSE(LuaUtils::runChunk(L, QByteArray(), QByteArray()).isValid());
    EXPECT_FALSE(LuaUtils::runChunk(nullptr, "return 1", QByteArray()).isValid());
}

TEST_F(LuaTest, ToVariantConvertsByTypeAndCallsTostringProtected)
{
    const QVariantList results =
        run("local named = setmetatable({}, {__tostring = function() return 'named' end}) "
            "local failing = setmetatable({}, {__tostring = function() error('no text') end}) "
            "return true, 'a\\0b', 3, named, failing, print, coroutine.create(function() end), "
            "io.stdout");
    ASSERT_EQ(results.size(), 8);
    EXPECT_EQ(results[0], QVariant(true));
    EXPECT_EQ(results[1], QVariant(QString::fromUtf8("a\0b", 3)));
    EXPECT_EQ(results[2], QVariant(3.0));
    EXPECT_EQ(results[3], QVariant(QStringLiteral("named")));
    // A failing __tostring leaves the value described by its type.
    EXPECT_TRUE(
        QRegularExpression("^<table: 0x[0-9a-f]+>$").match(results[4].toString()).hasMatch());
    EXPECT_EQ(results[4].userType(), QMetaType::QByteArray);
    EXPECT_TRUE(results[5].toString().startsWith("<function: 0x"));
    EXPECT_TRUE(results[6].toString().startsWith("<thread: 0x"));
    // A file handle has a __tostring of its own.
    EXPECT_TRUE(results[7].toString().startsWith("file (0x"))
        << results[7].toString().toStdString();
}

TEST_F(LuaTest, TracebackIsFoundOnlyInADebugTable)
{
    const int top = lua_gettop(L);
    ASSERT_TRUE(LuaUtils::pushTraceback(L));
    EXPECT_TRUE(lua_isfunction(L, -1));
    lua_settop(L, top);

    run("debug = 5");
    EXPECT_FALSE(LuaUtils::pushTraceback(L));
    EXPECT_EQ(lua_gettop(L), top);
    EXPECT_EQ(run("return 1").value(0), QVariant(1.0));
}

TEST_F(LuaTest, TimeBudgetEndsEndlessScripts)
{
    const QString expected = QStringLiteral("script exceeded its time budget of 200 ms");
    const char *const thrown[] = {
        "while true do end",
        // Catching the budget error does not keep the script alive.
        "while true do pcall(function() while true do end end) end",
    };
    for (const char *script : thrown) {
        SCOPED_TRACE(script);
        const QString message = errorOf(script, 200ms);
        EXPECT_TRUE(message.startsWith(expected + "\nstack traceback:")) << message.toStdString();
        EXPECT_EQ(lua_gethook(L), nullptr);
    }

    // A coroutine inherits the budget; its failure is the coroutine's own result.
    const QVariantList resumed = LuaUtils::runChunk(L,
                                                    "local co = coroutine.create(function() "
                                                    "while true do end end) "
                                                    "return coroutine.resume(co)",
                                                    QByteArray(), 200ms)
                                     .toList();
    ASSERT_EQ(resumed.size(), 2);
    EXPECT_EQ(resumed[0], QVariant(false));
    EXPECT_EQ(resumed[1], QVariant(expected));

    // An endless __tostring met while converting the results is ended too.
    const QVariantList converted =
        LuaUtils::runChunk(
            L, "return setmetatable({}, {__tostring = function() while true do end end})",
            QByteArray(), 200ms)
            .toList();
    ASSERT_EQ(converted.size(), 1);
    EXPECT_TRUE(converted[0].toString().startsWith("<table: 0x"));
    EXPECT_EQ(lua_gethook(L), nullptr);

    EXPECT_EQ(LuaUtils::runChunk(L, "return 7", QByteArray(), 5000ms).toList().value(0),
              QVariant(7.0));
}

int installBudgetedLibraries(lua_State *L)
{
    LuaUtils::installBudgetedLibraries(L);
    return 0;
}

// The hook of the coroutine in a global.
lua_Hook hookOfGlobal(lua_State *L, const char *name)
{
    lua_getglobal(L, name);
    lua_State *co = lua_tothread(L, -1);
    lua_pop(L, 1);
    return co ? lua_gethook(co) : nullptr;
}

TEST_F(LuaTest, TimeBudgetReachesCoroutinesMadeBeforeTheRun)
{
    ASSERT_EQ(lua_cpcall(L, &installBudgetedLibraries, nullptr), 0);
    // Made and started without a budget, so they carry no hook of their own.
    run("old = coroutine.create(function() coroutine.yield() while true do end end) "
        "coroutine.resume(old) "
        "oldWrap = coroutine.wrap(function() while true do end end) "
        "spare = coroutine.create(function() while true do end end)");
    const QString expected = QStringLiteral("script exceeded its time budget of 200 ms");

    const QVariantList resumed =
        LuaUtils::runChunk(L, "return coroutine.resume(old)", QByteArray(), 200ms).toList();
    ASSERT_EQ(resumed.size(), 2);
    EXPECT_EQ(resumed[0], QVariant(false));
    EXPECT_EQ(resumed[1], QVariant(expected));

    const char *const thrown[] = {
        "oldWrap()",
        // Catching the coroutine's failure does not keep the chunk alive.
        "while true do pcall(coroutine.resume, spare) end",
    };
    for (const char *script : thrown) {
        SCOPED_TRACE(script);
        const QString message = errorOf(script, 200ms);
        EXPECT_TRUE(message.contains(expected)) << message.toStdString();
    }
    // Every thread has its hook (none) back.
    EXPECT_EQ(lua_gethook(L), nullptr);
    EXPECT_EQ(hookOfGlobal(L, "old"), nullptr);
    EXPECT_EQ(hookOfGlobal(L, "spare"), nullptr);

    // A coroutine made during a budgeted run runs on unhindered afterwards.
    EXPECT_EQ(LuaUtils::runChunk(L,
                                 "kept = coroutine.create(function() "
                                 "while true do coroutine.yield(1) end end) "
                                 "return coroutine.resume(kept)",
                                 QByteArray(), 200ms)
                  .toList()
                  .value(1),
              QVariant(1.0));
    EXPECT_EQ(run("local n = 0 for i = 1, 3000 do n = n + select(2, coroutine.resume(kept)) end "
                  "return n")
                  .value(0),
              QVariant(3000.0));
    EXPECT_EQ(hookOfGlobal(L, "kept"), nullptr);
}

// A host's call budget reaches what its hook does not: coroutines made before the call and
// resumed by it, and library calls whose work lies inside C. overran() tells a spent budget
// from an ordinary error.
TEST_F(LuaTest, CallBudgetReachesOlderCoroutinesAndLibraryCalls)
{
    ASSERT_EQ(lua_cpcall(L, &installBudgetedLibraries, nullptr), 0);
    const char *const calls[] = {
        "assert(coroutine.resume(old))",
        "wrapped()",
        "return ('x'):rep(3000):find('x-x-x-x-y')",
        "return #string.rep('x', 2^28)",
    };
    for (const char *call : calls) {
        SCOPED_TRACE(call);
        // Made without a budget, so they carry no hook of their own.
        run("old = coroutine.create(function() while true do end end) "
            "wrapped = coroutine.wrap(function() while true do end end)");
        const LuaUtils::CallBudgetScope scope(L, 100ms, "hook");
        const QString message = errorOf(call);
        EXPECT_TRUE(message.contains(QStringLiteral("hook exceeded its time budget of 100 ms")))
            << message.toStdString();
        EXPECT_TRUE(scope.overran());
    }
    EXPECT_EQ(lua_gethook(L), nullptr);
    EXPECT_EQ(hookOfGlobal(L, "old"), nullptr);
    const LuaUtils::CallBudgetScope scope(L, 100ms, "hook");
    EXPECT_FALSE(errorOf("error('plain')").isEmpty());
    EXPECT_EQ(run("return ('x'):rep(10):find('x-y')").size(), 1);
    EXPECT_FALSE(scope.overran());
}

// Chunks whose results (joined to text) must be the same with the library's own coroutine
// functions and with the budgeted ones, with or without a budget.
const char *const kCoroutineChunks[] = {
    "local co = coroutine.create(function(a) local b = coroutine.yield(a + 1) return b * 2 end) "
    "local r = {coroutine.resume(co, 1)} "
    "for _, v in ipairs({coroutine.resume(co, 5)}) do r[#r + 1] = v end "
    "r[#r + 1] = coroutine.status(co) "
    "for _, v in ipairs({coroutine.resume(co)}) do r[#r + 1] = v end "
    "return r",
    "local g = coroutine.wrap(function(...) local x = coroutine.yield(select('#', ...)) "
    "return x, 'end' end) return {g(1, 2, 3), g('x')}",
    "local g = coroutine.wrap(function() error('inner') end) "
    "local h = coroutine.wrap(function() error('inner') end) "
    "local a, b = pcall(g) local c, d = pcall(function() h() end) return {a, b, c, d}",
    "local g = coroutine.wrap(function() error({}) end) "
    "local ok, e = pcall(g) return {ok, type(e)}",
    "local g = coroutine.wrap(function() return 1 end) g() return {pcall(g)}",
    "return {pcall(coroutine.resume, 5)}",
    "return {pcall(coroutine.wrap, print)}",
    "return {coroutine.resume(coroutine.create(function() "
    "return coroutine.resume(coroutine.running()) end))}",
    "local outer outer = coroutine.create(function() "
    "local inner = coroutine.create(function() return coroutine.resume(outer) end) "
    "return coroutine.resume(inner) end) return {coroutine.resume(outer)}",
    "local co = coroutine.create(function() error('x', 0) end) "
    "local a, b = coroutine.resume(co) "
    "return {a, b, coroutine.status(co), coroutine.resume(co)}",
};

// Chunks whose results must be the same with the library's own table.sort, table.concat and
// xpcall and with the budgeted ones.
const char *const kTableAndXpcallChunks[] = {
    "local t = {3, 1, 2, 5, 4} table.sort(t) return t",
    "local t = {'b', 'a', 'c'} table.sort(t, function(a, b) return a > b end) return t",
    "return {pcall(table.sort, {1, 'x', 2})}",
    "return {pcall(table.sort, 1)}",
    "return {pcall(table.sort, {}, 1)}",
    "return {pcall(table.sort, {5, 4, 3, 2, 1, 6, 7}, function() return true end)}",
    "local t = setmetatable({}, {__lt = function(a, b) return a.v < b.v end}) "
    "local u = {setmetatable({v = 2}, getmetatable(t)), setmetatable({v = 1}, getmetatable(t))} "
    "table.sort(u) return {u[1].v, u[2].v}",
    "return {table.concat({1, 2, 'x'}, ', '), table.concat({'a', 'b', 'c'}, '', 2), "
    "table.concat({}, 'x', 1, 0), table.concat({'a', 'b'}, '-', 1, 2)}",
    "return {pcall(table.concat, {1, {}, 3})}",
    "return {pcall(table.concat, {'a'}, {})}",
    "return {pcall(table.concat, {}, '', 1, 3)}",
    "return {xpcall(function() return 1, 2 end, print)}",
    "return {xpcall(function() error('x', 0) end, function(e) return 'handled ' .. e end)}",
    "return {xpcall(function() error({}) end, function(e) return type(e) end)}",
    "return {xpcall(function() error('x') end, function(e) error('again') end)}",
    "return {xpcall(function() error('x') end, nil)}",
    "return {xpcall(function() return xpcall(error, function(e) return 'inner' end) end, "
    "print)}",
    "return {pcall(xpcall, print)}",
    "local t = {1, 2, 3} table.insert(t, 2, 9) table.insert(t, 7) "
    "return {table.remove(t, 1), table.remove(t), table.remove({}), unpack(t)}",
    "return {pcall(table.insert, 1, 2)}",
    "return {pcall(table.insert, {}, 'x', 1)}",
    "return {pcall(table.insert, {}, 1, 2, 3)}",
    "return {pcall(table.remove, {}, 'x')}",
    "return {collectgarbage('count') > 0, collectgarbage('step', 0) ~= nil, "
    "pcall(collectgarbage, 'bogus')}",
};

QStringList chunkResults(lua_State *L, const char *const *chunks, std::size_t count,
                         std::chrono::milliseconds budget)
{
    QStringList texts;
    for (std::size_t i = 0; i < count; ++i) {
        const char *chunk = chunks[i];
        const QByteArray code = QByteArray("local t = (function() ") + chunk +
                                " end)() for i = 1, #t do t[i] = tostring(t[i]) end "
                                "return table.concat(t, '|')";
        const QVariant result = budget.count() > 0
                                    ? LuaUtils::runChunk(L, code, QByteArray(), budget)
                                    : LuaUtils::runChunk(L, code, QByteArray());
        texts << result.toList().value(0).toString();
    }
    return texts;
}

QStringList coroutineResults(lua_State *L, std::chrono::milliseconds budget)
{
    return chunkResults(L, kCoroutineChunks, std::size(kCoroutineChunks), budget);
}

TEST_F(LuaTest, BudgetedCoroutineFunctionsActAsTheLibrarysOwn)
{
    const QStringList own = coroutineResults(L, 0ms);
    // Spot checks that the chunks reach the cases meant.
    EXPECT_EQ(own[0], QStringLiteral("true|2|true|10|dead|false|cannot resume dead coroutine"));
    EXPECT_EQ(own[1], QStringLiteral("3|x|end"));
    EXPECT_EQ(own[2], QStringLiteral("false|script:1: inner|false|script:1: script:1: inner"));

    ASSERT_EQ(lua_cpcall(L, &installBudgetedLibraries, nullptr), 0);
    EXPECT_EQ(coroutineResults(L, 0ms), own);
    EXPECT_EQ(coroutineResults(L, 5000ms), own);
}

TEST_F(LuaTest, BudgetedTableFunctionsAndXpcallActAsTheLibrarysOwn)
{
    const std::size_t count = std::size(kTableAndXpcallChunks);
    const QStringList own = chunkResults(L, kTableAndXpcallChunks, count, 0ms);
    // Spot checks that the chunks reach the cases meant.
    EXPECT_EQ(own[0], QStringLiteral("1|2|3|4|5"));
    EXPECT_EQ(own[2], QStringLiteral("false|attempt to compare string with number"));
    EXPECT_EQ(own[12], QStringLiteral("false|handled x"));
    EXPECT_EQ(own[14], QStringLiteral("false|error in error handling"));

    ASSERT_EQ(lua_cpcall(L, &installBudgetedLibraries, nullptr), 0);
    EXPECT_EQ(chunkResults(L, kTableAndXpcallChunks, count, 0ms), own);
    EXPECT_EQ(chunkResults(L, kTableAndXpcallChunks, count, 5000ms), own);
    const LuaUtils::CallBudgetScope scope(L, 5000ms, "hook");
    EXPECT_EQ(chunkResults(L, kTableAndXpcallChunks, count, 0ms), own);
}

// Lua runs the message handler of xpcall before unwinding, with hooks off when the error came
// from the budget hook: a handler that loops there must still end within the budget, and a
// handler must not turn the budget error into an ordinary result.
TEST_F(LuaTest, XpcallHandlerCannotOutliveTheBudget)
{
    const char *const scripts[] = {
        "xpcall(function() error('x') end, function() while true do end end)",
        "xpcall(function() while true do end end, function() while true do end end)",
        "local ok, e = xpcall(function() while true do end end, function(e) return 'handled' end) "
        "return e",
        "while true do xpcall(function() while true do end end, print) end",
        "xpcall(function() error('x') end, function() "
        "  xpcall(error, function() while true do end end) end)",
    };
    for (const char *script : scripts) {
        SCOPED_TRACE(script);
        EXPECT_TRUE(endsWithinTheBudgetTwice(script));
        EXPECT_EQ(lua_gethook(L), nullptr);
    }
    // Nor can the host's own handler be a script's: it too runs with hooks off.
    run("debug.traceback = function() while true do end end");
    EXPECT_EQ(errorOf("while true do end", 200ms),
              QStringLiteral("script exceeded its time budget of 200 ms"));
    // No budgeted script can make a finaliser, which Lua would run with hooks off.
    EXPECT_EQ(LuaUtils::runChunk(L, "return newproxy", QByteArray(), 200ms).toList().value(0),
              QVariant());
}

// One C call must not outlast the budget: table.sort of 2,000 references to one 16 MiB string
// compares for 20 s inside the library; a loop of full collections of a large state, or of
// insertions at the front of a large table, spends long between two looks of an instruction
// count.
TEST_F(LuaTest, LongLibraryCallsEndWithinTheBudget)
{
    run("big = string.rep('x', 2^24) refs = {} for i = 1, 2000 do refs[i] = big end "
        "keep = {} for i = 1, 1e6 do keep[i] = {} end nums = {} for i = 1, 4e6 do nums[i] = i end");
    const char *const scripts[] = {
        "table.sort(refs)",
        "table.sort(refs, function(a, b) return a < b end)",
        "while true do collectgarbage() end",
        "while true do table.insert(nums, 1, 0) table.remove(nums, 1) end",
    };
    for (const char *script : scripts) {
        SCOPED_TRACE(script);
        endsWithinTheBudgetTwice(script);
    }

    // A concatenation is refused by the size of its result, before the work, as string.rep is.
    const char *const refused[] = {
        "local t = {} for i = 1, 17 do t[i] = ('x'):rep(2^20) end return #table.concat(t)",
        "return #table.concat({1, 2}, big)",
        "local t = {} for i = 1, 2^20 do t[i] = 12345.678 end return #table.concat(t, '        ')",
    };
    for (const char *script : refused) {
        SCOPED_TRACE(script);
        const QString message = errorOf(script, 5000ms);
        EXPECT_TRUE(message.startsWith("script exceeded its time budget of 5 s"))
            << message.toStdString();
    }
    EXPECT_EQ(LuaUtils::runChunk(L,
                                 "local t = {} for i = 1, 15 do t[i] = ('x'):rep(2^20) end "
                                 "return #table.concat(t)",
                                 QByteArray(), 5000ms)
                  .toList()
                  .value(0),
              QVariant(double(15 << 20)));
}

TEST_F(LuaTest, RemoveUnsafeGlobalsDropsFileLoaders)
{
    LuaUtils::removeUnsafeGlobals(L);
    const QVariantList results = run("return dofile, loadfile, type(print)");
    ASSERT_EQ(results.size(), 3);
    EXPECT_FALSE(results[0].isValid());
    EXPECT_FALSE(results[1].isValid());
    EXPECT_EQ(results[2], QVariant(QStringLiteral("function")));
}

// ---- library calls under a budget

TEST_F(LuaTest, LibraryCallsThatWouldOutlastTheBudgetEndTheRun)
{
    const QString expected = QStringLiteral("script exceeded its time budget of 5 s");
    const char *const refused[] = {
        // Hours of backtracking inside one C call, where the instruction hook never fires.
        "return string.rep('x', 1000):find('x-x-x-y')",
        "return ('x'):rep(1000):match('.-.-.-y')",
        "for w in string.rep('x', 2000):gmatch('x*x*x*y') do end",
        "return (string.rep('x', 2000):gsub('x-x-x-y', ''))",
        "return string.find(string.rep('x', 100000), string.rep('x', 100000) .. 'y', 1, true)",
        // Seconds of allocation for one result.
        "return #string.rep('x', 2^28)",
        // Catching the error does not keep the script alive.
        "pcall(string.rep, 'x', 2^28) while true do end",
    };
    for (const char *script : refused) {
        SCOPED_TRACE(script);
        const auto started = std::chrono::steady_clock::now();
        const QString message = errorOf(script, 5000ms);
        EXPECT_TRUE(message.startsWith(expected)) << message.toStdString();
        // The refusal comes before the work, not when the budget runs out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        EXPECT_EQ(lua_gethook(L), nullptr);
    }

    // Calls whose bounds fit run as the library's own, budgeted or not, with its messages.
    const QByteArray fitting =
        "local t = {('  a b  '):match('^%s*(.-)%s*$'), string.rep('ab', 3), "
        "select(2, ('a,b,c'):gsub(',', ';')), string.find('x.y', '.', 1, true), "
        "string.format('%5.1f|%-3s|%q|%%', 1.25, 'a', 'b\\0'), ('aB'):upper(), ('aB'):lower(), "
        "('ab'):reverse()} "
        "for w in ('one two'):gmatch('%a+') do t[#t + 1] = w end "
        "local ok, e = pcall(function() return string.rep() end) t[#t + 1] = e "
        "ok, e = pcall(function() return ('a'):gsub('a', true) end) t[#t + 1] = e "
        "return table.concat(t, '|')";
    const QString own =
        QStringLiteral("a b|ababab|2|2|  1.2|a  |\"b\\000\"|%|AB|ab|ba|one|two|script:1: bad "
                       "argument #1 to 'rep' (string "
                       "expected, got no value)|script:1: bad argument #2 to 'gsub' "
                       "(string/function/table expected)");
    EXPECT_EQ(LuaUtils::runChunk(L, fitting, QByteArray()).toList().value(0), QVariant(own));
    EXPECT_EQ(LuaUtils::runChunk(L, fitting, QByteArray(), 5000ms).toList().value(0),
              QVariant(own));
    // Without a budget nothing is refused.
    EXPECT_EQ(run("return #string.rep('ab', 2^20)").value(0), QVariant(double(1 << 21)));
    // A repetition never reaches past the run of characters its class matches, so common
    // patterns on long texts stay allowed: here %s* meets runs of two spaces at most.
    EXPECT_EQ(LuaUtils::runChunk(L,
                                 "local s = '  ' .. string.rep('a b ', 20000) .. '  ' "
                                 "return #s:match('^%s*(.-)%s*$')",
                                 QByteArray(), 5000ms)
                  .toList()
                  .value(0),
              QVariant(79999.0));
}

// Data that budgeted runs leave in their state counts across runs: 35 runs that each keep 8 MiB
// in a global would otherwise fill the state to its 1 GiB ceiling.
TEST(LuaState, BudgetedRunsTogetherMayKeep64MegabytesOnly)
{
    if (kAddressSanitizer) {
        GTEST_SKIP() << "timed against a budget that a loaded sanitized build cannot keep; the "
                        "g++ tree runs it";
    }
    const std::shared_ptr<lua_State> state = LuaUtils::newState();
    ASSERT_TRUE(state);
    lua_State *L = state.get();
    luaL_openlibs(L);
    const auto heapBytes = [L] { return qint64(lua_gc(L, LUA_GCCOUNT, 0)) * 1024; };
    // The limit holds for any budget: a long one, so that a loaded machine never ends a run by
    // its time before its memory is counted.
    const auto runBudgeted = [L](const QByteArray &code) {
        LuaUtils::runChunk(L, code, QByteArray(), 120'000ms);
    };
    // Long strings are made from 8 KiB runs: a run of one character costs a C call a byte,
    // which a sanitized build takes seconds over.
    // Garbage and data freed again do not count.
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(run);
        ASSERT_NO_THROW(
            runBudgeted("local s = {} for i = 1, 4 do s[i] = ('x'):rep(2^13):rep(2^10) .. i end "
                        "kept = ('y'):rep(2^13):rep(2^10) kept = nil"));
    }
    // A little under 8 MiB each, so that eight runs stay within 64 MiB.
    const QByteArray hold =
        "held = held or {} held[#held + 1] = ('x'):rep(2^13):rep(1016):sub(1, -1 - #held)";
    // Nine runs keep 72 MiB; every later one is refused before it runs.
    for (int run = 0; run < 35; ++run) {
        SCOPED_TRACE(run);
        if (run < 9) {
            EXPECT_NO_THROW(runBudgeted(hold));
        } else {
            EXPECT_EQ(TestSupport::messageOf<LuaUtils::LuaError>([&] { runBudgeted(hold); }),
                      QStringLiteral("script state full: earlier scripts keep 72 MB in it, more "
                                     "than the 64 MB allowed; reload the script to free it"));
        }
    }
    EXPECT_LT(heapBytes(), qint64(80) << 20);
    EXPECT_EQ(LuaUtils::runChunk(L, "return #held", QByteArray()).toList().value(0), QVariant(9.0));

    // Freed by the host (an unbudgeted run, as a reload of the script would), budgeted runs go on.
    LuaUtils::runChunk(L, "held = nil", QByteArray());
    EXPECT_NO_THROW(runBudgeted("held = {('x'):rep(2^13):rep(2^10)}"));
    EXPECT_LT(heapBytes(), qint64(16) << 20);
}

TEST(LuaState, BudgetedRunsMayGrowTheStateBy64MegabytesOnly)
{
    const std::shared_ptr<lua_State> state = LuaUtils::newState();
    ASSERT_TRUE(state);
    lua_State *L = state.get();
    luaL_openlibs(L);
    const QByteArray grow = "local t = {} for i = 1, 1e8 do t[i] = i end return #t";
    EXPECT_EQ(TestSupport::messageOf<LuaUtils::LuaError>(
                  [&] { LuaUtils::runChunk(L, grow, QByteArray(), 60000ms); }),
              QStringLiteral("script exceeded its memory budget of 64 MB"));
    // The state goes on, and unbudgeted runs have the larger ceiling.
    EXPECT_EQ(LuaUtils::runChunk(L,
                                 "collectgarbage() local t = {} for i = 1, 5e6 do t[i] = i "
                                 "end return #t",
                                 QByteArray())
                  .toList()
                  .value(0),
              QVariant(5e6));
}

int openScriptLibraries(lua_State *L)
{
    LuaUtils::openScriptLibraries(L, "test traceback");
    return 0;
}

// print writes to the log, never to the program's standard output, under the run's log limit.
TEST_F(LuaTest, PrintLogsItsLineUnderTheRunsLogLimit)
{
    ASSERT_EQ(lua_cpcall(L, &openScriptLibraries, nullptr), 0);
    std::vector<Log::Entry> entries;
    boost::signals2::scoped_connection connection =
        Log::rootLogger()->addListener([&entries](Log::Entry e) { entries.push_back(e); });

    run("print('a', 1.5, nil, true, setmetatable({}, {__tostring = function() return 'T' end})) "
        "print()");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, 6);
    EXPECT_EQ(entries[0].source, "script");
    EXPECT_EQ(entries[0].message, QStringLiteral("a\t1.5\tnil\ttrue\tT"));
    EXPECT_EQ(entries[1].message, QString());
    EXPECT_EQ(pcallError("print, setmetatable({}, {__tostring = function() return {} end})"),
              QStringLiteral("'tostring' must return a string to 'print'"));

    // Three short lines pass; the first line over the byte limit and every line after it are
    // left out, and counted. The run is a budgeted one, as a client's, with a budget it never
    // comes near: what is measured is the lines, not the time.
    entries.clear();
    Log::Logger report(Log::rootLogger(), QStringLiteral("host"));
    {
        const LuaUtils::LogLimitScope limit(report, 3, 1000);
        const QVariantList results =
            LuaUtils::runChunk(L,
                               "local s = ('x'):rep(2^20) for i = 1, 3 do print(i) end "
                               "for i = 1, 20 do print(s) end print('after') return 'done'",
                               QByteArray(), 600s)
                .toList();
        EXPECT_EQ(results, QVariantList({QStringLiteral("done")}));
    }
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].message, QStringLiteral("1"));
    EXPECT_EQ(entries[2].message, QStringLiteral("3"));
    EXPECT_EQ(entries[3].source, QStringLiteral("host"));
    EXPECT_EQ(entries[3].level, 4);
    EXPECT_EQ(entries[3].message,
              QStringLiteral("Script log output limited: 21 lines (20971525 bytes) left out"));

    // A flood of lines that are all left out still ends with the budget, however far it got. The
    // line is made before the budget starts, and the budget leaves ample time for the first call.
    run("line = ('x'):rep(2^20)");
    entries.clear();
    {
        const LuaUtils::LogLimitScope limit(report, 3, 1000);
        const QString message = errorOf("while true do print(line) end", 1s);
        EXPECT_TRUE(message.startsWith("script exceeded its time budget")) << message.toStdString();
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].message.startsWith(QStringLiteral("Script log output limited: ")))
        << entries[0].message.toStdString();
}

// A string comparison is one instruction that runs through both strings: a run of comparisons of
// long strings must end within a few dozen of them past its budget, not hundreds. The strings are
// the host's here, as data that earlier runs kept would be.
TEST_F(LuaTest, ComparisonsOfLongStringsEndCloseToTheBudget)
{
    run("a = ('x'):rep(2^25) b = ('x'):rep(2^25 - 1) .. 'y'");
    // What one comparison costs on this machine now.
    const auto before = threadCpuTime();
    run("for i = 1, 10 do local _ = a < b end");
    const auto perComparison = (threadCpuTime() - before) / 10;
    QByteArray code;
    for (int i = 0; i < 5000; ++i) {
        code += "if a < b then end ";
    }
    const auto start = threadCpuTime();
    const QString message = errorOf(code.constData(), 100ms);
    const auto spent = threadCpuTime() - start;
    EXPECT_TRUE(message.startsWith("script exceeded its time budget")) << message.toStdString();
    // A comparison of two globals is four instructions (two loads, the comparison, its jump), so
    // one hook's count holds a quarter of a count's comparisons; the bound allows a whole count.
    EXPECT_LT(spent, 100ms + perComparison * LuaUtils::kBudgetHookCount)
        << "one comparison " << perComparison.count() / 1000 << " us, the run "
        << spent.count() / 1000 << " us";
}

// A library call that works a byte at a time on a long string is one call: a loop of them ends
// at the first call past the budget, and a call on more than 16 MiB is refused before its work.
// The strings are the host's, as data that earlier runs kept would be.
TEST_F(LuaTest, BytewiseStringCallsEndAtTheFirstCallPastTheBudget)
{
    run("big = ('x'):rep(2^24) bigger = ('x'):rep(2^25)");
    // What one call costs on this machine now.
    auto before = threadCpuTime();
    run("local _ = big:upper()");
    const auto perCall = threadCpuTime() - before;

    before = threadCpuTime();
    QString message = errorOf("while true do local _ = big:upper() end", 100ms);
    const auto spent = threadCpuTime() - before;
    EXPECT_TRUE(message.startsWith("script exceeded its time budget")) << message.toStdString();
    // The call under way when the budget ran out, and one more for a busy machine's noise.
    EXPECT_LT(spent, 100ms + 2 * perCall) << "one call " << perCall.count() / 1000
                                          << " us, the run " << spent.count() / 1000 << " us";

    const char *const refused[] = {
        "return #bigger:upper()",
        "return #bigger:lower()",
        "return #bigger:reverse()",
        "return #string.format('%s', bigger)",
        "return #string.format('%d %q', 1, big:sub(1, 2^22 + 1))",
    };
    for (const char *script : refused) {
        SCOPED_TRACE(script);
        before = threadCpuTime();
        message = errorOf(script, 5000ms);
        EXPECT_TRUE(message.startsWith("script exceeded its time budget of 5 s"))
            << message.toStdString();
        // Refused before the work, which would have cost twice a call on big.
        EXPECT_LT(threadCpuTime() - before, perCall);
    }
    EXPECT_EQ(
        LuaUtils::runChunk(L, "return #string.format('%q', big:sub(1, 2^21))", QByteArray(), 5000ms)
            .toList()
            .value(0),
        QVariant(double((1 << 21) + 2)));
}

TEST_F(RequireTest, BinaryChunksAreRefusedEverywhere)
{
    // Bytecode made by a plain state, as a client could craft it.
    const QByteArray bytecode =
        run("return string.dump(function() return 'ran' end)").value(0).toString().toLatin1();
    ASSERT_TRUE(bytecode.startsWith("\x1bLua"));

    EXPECT_EQ(TestSupport::messageOf<LuaUtils::LuaError>(
                  [&] { LuaUtils::runChunk(L, bytecode, "=remote"); }),
              QStringLiteral("remote: binary chunks are not accepted"));

    write("compiled.lua", bytecode);
    installRequire();
    EXPECT_EQ(pcallError("require, 'compiled.lua'"),
              QStringLiteral("instrument/compiled.lua: binary chunks are not accepted"));

    // A restricted state loads text only, from a string or a reader.
    const std::shared_ptr<lua_State> restricted = LuaUtils::newState();
    ASSERT_EQ(lua_cpcall(restricted.get(), &openScriptLibraries, nullptr), 0);
    LuaUtils::pushBytes(restricted.get(), bytecode);
    lua_setglobal(restricted.get(), "bytecode");
    const QVariantList results =
        LuaUtils::runChunk(restricted.get(),
                           "local parts = {'return ', '1 + ', '1'} "
                           "local function reader(list) local i = 0 return function() "
                           "i = i + 1 return list[i] end end "
                           "return select(2, loadstring(bytecode)), "
                           "select(2, load(reader({bytecode}), '=piece')), "
                           "loadstring('return 2')(), load(reader(parts))(), "
                           "select(2, load(function() error('broken reader', 0) end))",
                           QByteArray())
            .toList();
    EXPECT_EQ(results, (QVariantList{QStringLiteral("binary chunks are not accepted"),
                                     QStringLiteral("piece: binary chunks are not accepted"), 2.0,
                                     2.0, QStringLiteral("broken reader")}));
}

TEST_F(RequireTest, ArgumentIsTakenAsLuaConvertsItToText)
{
    write("5", "return 'five'");
    installRequire();
    EXPECT_EQ(run("return require(5)").value(0), QVariant(QStringLiteral("five")));
    EXPECT_EQ(pcallError("require, {}"),
              QStringLiteral("bad argument #1 to '?' (string expected, got table)"));
}

TEST_F(LuaTest, ProtectedCallTurnsRaisesAndExceptionsIntoAStatus)
{
    const int top = lua_gettop(L);
    auto raising = [](lua_State *S) {
        lua_pushliteral(S, "left behind");
        luaL_error(S, "raised %d", 7);
    };
    EXPECT_NE(LuaUtils::protectedCall(L, raising), 0);
    EXPECT_EQ(LuaUtils::errorText(L, -1), QStringLiteral("raised 7"));
    lua_settop(L, top);

    auto throwing = [](lua_State *) { throw std::runtime_error("thrown"); };
    EXPECT_NE(LuaUtils::protectedCall(L, throwing), 0);
    EXPECT_EQ(LuaUtils::errorText(L, -1), QStringLiteral("thrown"));
    lua_settop(L, top);

    int seen = 0;
    auto fine = [&](lua_State *S) {
        lua_pushinteger(S, 5);
        seen = int(lua_tointeger(S, -1));
    };
    EXPECT_EQ(LuaUtils::protectedCall(L, fine), 0);
    EXPECT_EQ(seen, 5);
    EXPECT_EQ(lua_gettop(L), top);
}

TEST_F(LuaTest, ErrorTextOfEveryKindOfValue)
{
    run("tostring_error = setmetatable({}, {__tostring = function() return 'told' end})");
    struct Case
    {
        const char *value;
        const char *text;
    };
    const Case cases[] = {
        {"'plain'", "plain"},
        {"2.5", "2.5"},
        {"tostring_error", "told"},
        {"{}", "(error object is a table value)"},
        {"nil", "(error object is a nil value)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        luaL_loadstring(L, (QByteArray("return ") + c.value).constData());
        lua_call(L, 0, 1);
        const bool wasNumber = lua_type(L, -1) == LUA_TNUMBER;
        EXPECT_EQ(LuaUtils::errorText(L, -1), QString::fromLatin1(c.text));
        // A number is read without being turned into a string in place.
        EXPECT_EQ(lua_type(L, -1) == LUA_TNUMBER, wasNumber);
        lua_pop(L, 1);
    }
}

} // namespace
