/*
 * Exercises the Lua helpers in LuaUtils by pushing C++ functions, vectors and loaders into a Lua
 * state, giving them global names and driving them with short Lua chunks. Values come back as a
 * QVariantList, while failures are compared as text, either the message caught by a protected call
 * or the exception thrown for a whole chunk. What a test pushes must be named with setGlobal
 * before a chunk can use it, and globals set by one chunk stay visible to the next in the same
 * state. The module tests also write Lua files into a temporary folder, which the installed
 * require then treats as the instrument package.
 */
#include "scripthost/lua_utils.h"

#include "lua_test_fixture.h"
#include "support/error_message.h"
#include "support/qt_print.h"
#include "toval/logger.h"
#include "scripthost/lua_limits.h"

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

#include <sys/stat.h>
#include <time.h>

namespace {

using LuaTesting::LuaTest;
using namespace std::chrono_literals;

// ---- log function

struct LogCase
{
    const char *name;
    const char *code;
    // Lower numbers are more severe, as in syslog: the rows below expect error at 3, warning at 4,
    // info at 6 and debug at 7.
    int level;
    const char *message;
};

// A single argument is the message and gets level 6; with two arguments the level name comes
// first. The number 2.5 is logged as its text, and the two bytes of the micro sign must come
// through as UTF-8.
const LogCase kLogCases[] = {
    {"one_argument_logs_info", "log('hello')", 6, "hello"},
    {"level_name_sets_level", "log('warning', 'careful')", 4, "careful"},
    {"number_message", "log('debug', 2.5)", 7, "2.5"},
    {"utf8_message", "log('error', '\xc2\xb5m')", 3, "\xc2\xb5m"},
};

TEST_F(LuaTest, LogFunctionLogsUnderScriptAtTheGivenLevel)
{
    // The function is left on top of the stack, and setGlobal takes it from there, so the two
    // calls belong together.
    LuaUtils::pushLogFunction(L, QStringLiteral("script"));
    setGlobal("log");
    std::vector<Log::Entry> entries;
    // Declared after the vector so that it is destroyed first: the listener is cut off before the
    // vector it writes to goes away.
    boost::signals2::scoped_connection connection =
        Log::rootLogger()->addListener([&entries](Log::Entry e) { entries.push_back(e); });

    for (const LogCase &c : kLogCases) {
        SCOPED_TRACE(c.name);
        // Without this the size check below would count the entries of earlier rows too.
        entries.clear();
        const QVariantList results = run(c.code);
        EXPECT_TRUE(results.isEmpty());
        // Fatal on purpose, since the checks after it read entries[0].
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

    // The string is the argument list of a protected call: the function first, then its arguments.
    // Level names are case sensitive, so 'Warning' is refused although 'warning' is accepted.
    EXPECT_EQ(pcallError("log, 'Warning', 'x'"), "invalid log level: Warning");
    EXPECT_EQ(pcallError("log"), "function accepts exacly one or two arguments");
    EXPECT_EQ(pcallError("log, 'info', 'a', 'b'"), "function accepts exacly one or two arguments");
    EXPECT_EQ(pcallError("log, {}"), "bad argument #1 to '?' (string expected, got table)");
    // A refused call must fail before it logs, so none of the four leaves an entry.
    EXPECT_TRUE(entries.empty());
}

// Scripts cannot reach the logger's userdata (an upvalue of a C function); a host can.
TEST_F(LuaTest, GcMetamethodRefusesForeignAndDestroyedValues)
{
    LuaUtils::pushLogFunction(L, QStringLiteral("script"));
    // The log function keeps its logger in upvalue 1. Fetching it and then its __gc leaves the
    // function, the userdata and the metamethod on the stack, in that order from the bottom.
    ASSERT_TRUE(lua_getupvalue(L, -1, 1));
    ASSERT_TRUE(luaL_getmetafield(L, -1, "__gc"));
    // Taken from the top down: the metamethod first, then the userdata, then the log function.
    // Another order would give the names to the wrong values.
    setGlobal("gc");
    setGlobal("box");
    setGlobal("log");

    // Neither a number nor a userdata of another type, such as a file handle, may be treated as a
    // logger.
    EXPECT_EQ(pcallError("gc, 5"), "Bad userdata for __gc metamethod.");
    EXPECT_EQ(pcallError("gc, io.stdout"), "Bad userdata for __gc metamethod.");
    // The call destroys the logger inside the userdata, but the userdata itself lives on as the
    // log function's upvalue, so the later log call still finds it and can refuse it.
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
    // The userdata refers to the caller's values instead of copying them: the script's write
    // further down shows up in the C++ vector. The vector must therefore outlive its use by
    // scripts.
    LuaUtils::VectorData *data = LuaUtils::pushVector(L, &values);
    setGlobal("v");

    // Indexes count from 0, unlike Lua's own tables, so 0 to 2 are valid here. Both 3 and -1 read
    // as nil without an error, whereas a write outside the range raises one.
    const QVariantList read = run("return v[0], v[2], v[3], v[-1]");
    // Trailing nils count as results, so four values arrive although the last two are nil; each
    // nil becomes an invalid QVariant.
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
    // Called straight from the protected call, not from a script line, so the message has no
    // "script:1:" in front.
    EXPECT_EQ(pcallError("getmetatable(v).__index, v"), "function accepts exacly two arguments");
    EXPECT_EQ(pcallError("getmetatable(v).__newindex, v, 1"),
              "function accepts exacly three arguments");

    // A host can withdraw the values while a script still holds the userdata. Every index then
    // behaves as one out of range: reads give nil and writes raise the same error.
    data->values = nullptr;
    const QVariantList unset = run("return v[0], v[1]");
    ASSERT_EQ(unset.size(), 2);
    EXPECT_FALSE(unset[0].isValid());
    EXPECT_FALSE(unset[1].isValid());
    EXPECT_EQ(pcallError("function() v[0] = 1 end"), "script:1: value not available");
}

TEST_F(LuaTest, NamedVectorLooksNamesUpInItsHash)
{
    // Name "b" is known but points at index 5, past the three values, so it tells a bad index
    // apart from an unknown name such as "c".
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

    // "a" maps to index 0, so the write lands in values(0).
    run("nv.a = -4");
    EXPECT_EQ(values(0), -4.0);
    // Reading nv.b or nv.c gives nil either way, but writing says which is wrong: "c" is not in
    // the hash, while "b" is found and its index 5 does not fit three values.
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
    // The first vector has names and the second has none, so the metatable cannot hold anything
    // that belongs to one vector; that lives in each userdata.
    EXPECT_EQ(run("return getmetatable(nv) == getmetatable(other)").value(0), QVariant(true));
    EXPECT_EQ(pcallError("getmetatable(nv).__index, v, 'a'"),
              "bad argument #1 to '?' (named_vector_2 expected, got userdata)");

    // With no hash there is nothing to look a name up in, so a write reports a missing value, not
    // an invalid name, even for "a", which worked before.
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
        // The base class sets up the Lua state first. A fatal failure here makes gtest skip the
        // test body, so no test runs without its folder.
        LuaTest::SetUp();
        ASSERT_TRUE(m_dir.isValid());
    }

    // Creates the parent folders as needed, so tests can write "lib/sub/c.lua" directly. The file
    // is flushed and closed when the local QFile goes out of scope, so a later require reads the
    // whole text.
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
        // The temporary folder becomes the root of the package: module names are resolved inside
        // it, and paths that climb above it are refused.
        LuaUtils::pushRequire(L, std::make_shared<Toval::DirPackLoader>(m_dir.path()));
        setGlobal("require");
    }

    // Deletes the folder and its contents when the test object is destroyed.
    QTemporaryDir m_dir;
};

TEST_F(RequireTest, CyclicRequireNamesTheModuleRequiredAgain)
{
    write("a.lua", "return require('b.lua')");
    write("b.lua", "return require('a.lua')");
    installRequire();

    // Loading a.lua requires b.lua, which requires a.lua while that is still loading. The error
    // names a.lua, the module met for the second time, and passes unchanged through both modules.
    EXPECT_EQ(pcallError("require, 'a.lua'"), "cyclic require detected for 'a.lua'");
    // Both modules were forgotten, so the same cycle is found again.
    EXPECT_EQ(pcallError("require, 'b.lua'"), "cyclic require detected for 'b.lua'");
}

TEST_F(RequireTest, ModuleIsLoadedOnceAndItsResultKept)
{
    // Each run of a module's body raises its global counter, so the counters show how often the
    // files were executed, whatever require returned.
    write("counter.lua", "loads = (loads or 0) + 1 return {}");
    write("silent.lua", "silentLoads = (silentLoads or 0) + 1");
    installRequire();

    // The plain and the "./" spelling must lead to the same kept module, hence a == b and one
    // load. A module that returns nothing is remembered as well: it gives nil twice but runs once.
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
    // Level 0 keeps Lua from adding a position, so the message is exactly "not yet". The second
    // require runs the body again and returns 2, which shows that the failure was not kept as the
    // module's result.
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
    // Only the position is compared, as the rest of the message is the Lua parser's own wording.
    EXPECT_TRUE(pcallError("require, 'lib/syntax.lua'").startsWith("instrument/lib/syntax.lua:1:"));
}

TEST_F(RequireTest, ModulesRequireRelativeToTheirOwnFolder)
{
    write("b.lua", "return 'top b'");
    // From lib/a.lua, 'b.lua' means lib/b.lua, '../b.lua' means the top b.lua, and 'sub/c.lua'
    // means lib/sub/c.lua. That last one requires 'b.lua' from its own folder and so gets
    // lib/sub/b.lua, giving "sub b via c".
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
    // The module would set a global if it ever ran, so the last check of the test can tell a
    // refusal from a run whose result was merely thrown away.
    secret.write("escaped = true return 'secret'");
    secret.close();
    const QByteArray absolute = QFileInfo(secret).absoluteFilePath().toUtf8();

    // Required from lib, the first '..' reaches the package root and the second leaves it.
    write("lib/up.lua", "return require('../../x.lua')");
    installRequire();

    struct Case
    {
        QByteArray argument;
        // The path as the message shows it, resolved against the requiring module's folder and
        // with its dots reduced.
        QString modulePath;
    };
    // In "lib/../../x.lua" the first '..' cancels lib and the second is left over, giving
    // "../x.lua". "lib/up.lua" is itself inside the package; the error comes from the require in
    // its body. A drive letter is refused too, although on a POSIX system it would be an ordinary
    // relative name.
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
    // The middle of the message holds the temporary folder's path, which differs from run to run,
    // so only both ends are compared.
    EXPECT_TRUE(missing.startsWith("File \"")) << missing.toStdString();
    EXPECT_TRUE(missing.endsWith("lib/missing.lua\" does not exist")) << missing.toStdString();
    EXPECT_EQ(pcallError("require"), "function accepts exacly one argument");
    EXPECT_EQ(pcallError("require, 'a', 'b'"), "function accepts exacly one argument");
}

// A script's require of a pipe, a link to a device or a link out of its package folder fails at
// once with what the name is; the script can go on.
TEST_F(RequireTest, ModulesThatAreNoFileOfThePackageFailAtOnce)
{
    QTemporaryDir outside;
    QFile secret(outside.filePath(QStringLiteral("secret.lua")));
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.write("return 'secret'");
    secret.close();
    // Opening a pipe for reading normally blocks until someone opens it for writing, and nobody
    // does here: a require that simply opened it would hang the test.
    ASSERT_EQ(
        ::mkfifo(QFile::encodeName(m_dir.filePath(QStringLiteral("pipe.lua"))).constData(), 0600),
        0);
    // Reading this device never reaches an end. The expected reason is the link leaving the
    // folder, the same as for the link to an ordinary file below.
    ASSERT_TRUE(
        QFile::link(QStringLiteral("/dev/zero"), m_dir.filePath(QStringLiteral("zero.lua"))));
    ASSERT_TRUE(QFile::link(secret.fileName(), m_dir.filePath(QStringLiteral("out.lua"))));
    write("ok.lua", "return 'ok'");
    installRequire();
    struct Case
    {
        const char *module;
        const char *reason;
    };
    const Case cases[] = {
        {"pipe.lua", "it is a pipe, not a regular file"},
        {"zero.lua", "it is a link out of the folder"},
        {"out.lua", "it is a link out of the folder"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.module);
        EXPECT_EQ(
            pcallError(QByteArray("require, '") + c.module + "'"),
            QStringLiteral("Unable to open file \"%1/%2\": %3")
                .arg(m_dir.path(), QString::fromLatin1(c.module), QString::fromLatin1(c.reason)));
    }
    EXPECT_EQ(run("return require('ok.lua')").value(0), QVariant(QStringLiteral("ok")));
}

// A script's require of a package file larger than any script is refused by its size before a
// byte of it is read (a sparse file of 4 MiB and one byte here; at 1 GiB it was read whole, far
// beyond the script state's own memory).
TEST_F(RequireTest, AModuleLargerThanAPackageFileIsReadWholeIsRefusedUnread)
{
    // 4 * 1048576 + 1 = 4194305, one byte more than the 4194304 named in the expected message.
    const qint64 size = (qint64(4) << 20) + 1;
    {
        QFile big(m_dir.filePath(QStringLiteral("big.lua")));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        // Extends the file without writing any data. The enclosing block closes it before the
        // script asks for it.
        ASSERT_TRUE(big.resize(size));
    }
    installRequire();
    EXPECT_EQ(pcallError("require, 'big.lua'"),
              QStringLiteral("Unable to open file \"%1/big.lua\": it holds %2 bytes, more than the "
                             "4194304 that may be read")
                  .arg(m_dir.path())
                  .arg(size));
}

// A pack that fails with an exception of no known kind.
class ThrowingPack final : public Toval::PackLoader
{
public:
    // The exception's own text is what the script must see. exists() answers false, yet the test
    // expects this message, so a load has to reach readFile without relying on exists().
    QByteArray readFile(const QString &) override { throw std::runtime_error("disk on fire"); }
    bool exists(const QString &) override { return false; }
    QStringList listFiles() override { return {}; }
    qint64 fileSize(const QString &) override { return -1; }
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
    // The order matters: the second pass removes the debug table from the state and nothing puts
    // it back.
    for (const bool withDebug : {true, false}) {
        SCOPED_TRACE(withDebug ? "with debug" : "without debug");
        if (!withDebug) {
            lua_pushnil(L);
            setGlobal("debug");
        }
        const int top = lua_gettop(L);
        // The table is kept in a global so that a second chunk can ask Lua for the text of the
        // very same table.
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
        // A described value arrives as a QByteArray and a real string as a QString, so a caller
        // can tell a table from a string that merely looks like its description.
        EXPECT_EQ(results[3].userType(), QMetaType::QByteArray);
        EXPECT_EQ(results[3].toByteArray(), expected);
        EXPECT_TRUE(
            QRegularExpression("^<table: 0x[0-9a-f]+>$").match(results[3].toString()).hasMatch());
    }
}

TEST_F(LuaTest, RunChunkThrowsWithTheChunkNameAndKeepsTheStack)
{
    // A marker below everything the chunks push: the last stack check expects 42 still on top, so
    // a failed run may neither leave values behind nor remove the caller's.
    lua_pushinteger(L, 42);
    const int top = lua_gettop(L);

    const QString syntax = errorOf("return (");
    EXPECT_TRUE(syntax.startsWith("script:1:")) << syntax.toStdString();
    EXPECT_EQ(lua_gettop(L), top);

    const QString runtime = errorOf("\nerror('boom')");
    EXPECT_TRUE(runtime.startsWith("script:2: boom\nstack traceback:")) << runtime.toStdString();
    EXPECT_EQ(lua_gettop(L), top);

    // In Lua a chunk name that starts with '=' is shown as it stands without the sign, so errors
    // begin with "remote:1:".
    const QString named = TestSupport::messageOf<LuaUtils::LuaError>(
        [&] { LuaUtils::runChunk(L, "error('x')", "=remote"); });
    EXPECT_TRUE(named.startsWith("remote:1: x")) << named.toStdString();
    EXPECT_EQ(errorOf("error({})"), "(error object is a table value)");
    EXPECT_EQ(lua_gettop(L), top);
    EXPECT_EQ(lua_tointeger(L, -1), 42);

    // Neither empty code nor a null state throws; both give an invalid QVariant.
    EXPECT_FALSE(LuaUtils::runChunk(L, QByteArray(), QByteArray()).isValid());
    EXPECT_FALSE(LuaUtils::runChunk(nullptr, "return 1", QByteArray()).isValid());
}

TEST_F(LuaTest, ToVariantConvertsByTypeAndCallsTostringProtected)
{
    // The doubled backslash leaves \0 for Lua to read, which puts a zero byte inside the string.
    // The expected text is built with an explicit length of 3, as it would otherwise end after
    // "a".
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
    // On success exactly one value is left for the caller to remove; on failure the stack stays as
    // it was.
    ASSERT_TRUE(LuaUtils::pushTraceback(L));
    EXPECT_TRUE(lua_isfunction(L, -1));
    lua_settop(L, top);

    // A number instead of nil: a script may put anything into this global, and the lookup must not
    // try to index it. The chunk at the end shows that code still runs without a traceback
    // function.
    run("debug = 5");
    EXPECT_FALSE(LuaUtils::pushTraceback(L));
    EXPECT_EQ(lua_gettop(L), top);
    EXPECT_EQ(run("return 1").value(0), QVariant(1.0));
}

TEST_F(LuaTest, RemoveUnsafeGlobalsDropsFileLoaders)
{
    LuaUtils::removeUnsafeGlobals(L);
    // Globals that were removed read as nil; print is asked for as well, to show that the rest of
    // the base library stays.
    const QVariantList results = run("return dofile, loadfile, type(print)");
    ASSERT_EQ(results.size(), 3);
    EXPECT_FALSE(results[0].isValid());
    EXPECT_FALSE(results[1].isValid());
    EXPECT_EQ(results[2], QVariant(QStringLiteral("function")));
}

// Has the signature of a Lua C function so that lua_cpcall can run it: an error raised while the
// libraries are opened then comes back as a status instead of ending in Lua's panic handler.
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

    // Arguments are joined by tabs and turned into text as tostring would do it, __tostring
    // included. A print without arguments still logs one empty line, hence two entries.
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
    // Has a source of its own, so the report about omitted lines can be told from the script's
    // lines.
    Log::Logger report(Log::rootLogger(), QStringLiteral("host"));
    {
        // Allows 3 lines and 1000 bytes. The report is logged when the scope ends, so the entries
        // may only be checked after this block.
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
    // The 20 long lines hold 2^20 = 1048576 bytes each, 20971520 together, and "after" adds 5,
    // giving 20971525 bytes in 21 lines. Line ends are not counted.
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
    // Each line is 1048576 bytes long and the limit is 1000, so not even the first one passes and
    // the report is the only entry. How many lines were left out depends on the machine, so only
    // the beginning is compared.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].message.startsWith(QStringLiteral("Script log output limited: ")))
        << entries[0].message.toStdString();
}

TEST_F(RequireTest, BinaryChunksAreRefusedEverywhere)
{
    // Bytecode made by a plain state, as a client could craft it.
    const QByteArray bytecode =
        run("return string.dump(function() return 'ran' end)").value(0).toString().toLatin1();
    // Precompiled Lua chunks start with an escape byte followed by "Lua". This makes sure the
    // refusals below are tested with real bytecode.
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
    // A failed load returns nil and a message, so select(2, ...) picks the message. The reader
    // hands out 'return ', '1 + ' and '1' one by one, and the nil after them ends the chunk, which
    // evaluates to 2. Without a chunk name the message has no prefix; '=piece' puts "piece: " in
    // front. An error raised by the reader itself comes back as a message too.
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
    // The file is named just "5", the text Lua makes of the number 5. A table has no such
    // conversion and is refused.
    write("5", "return 'five'");
    installRequire();
    EXPECT_EQ(run("return require(5)").value(0), QVariant(QStringLiteral("five")));
    EXPECT_EQ(pcallError("require, {}"),
              QStringLiteral("bad argument #1 to '?' (string expected, got table)"));
}

TEST_F(LuaTest, ProtectedCallTurnsRaisesAndExceptionsIntoAStatus)
{
    const int top = lua_gettop(L);
    // Pushes a value before raising, so the error text must be found on top whatever the function
    // left on the stack. luaL_error never returns: it jumps out to the protected call.
    auto raising = [](lua_State *S) {
        lua_pushliteral(S, "left behind");
        luaL_error(S, "raised %d", 7);
    };
    EXPECT_NE(LuaUtils::protectedCall(L, raising), 0);
    EXPECT_EQ(LuaUtils::errorText(L, -1), QStringLiteral("raised 7"));
    lua_settop(L, top);

    // A C++ exception must end at the protected call like a Lua error does, with what() as the
    // error value.
    auto throwing = [](lua_State *) { throw std::runtime_error("thrown"); };
    EXPECT_NE(LuaUtils::protectedCall(L, throwing), 0);
    EXPECT_EQ(LuaUtils::errorText(L, -1), QStringLiteral("thrown"));
    lua_settop(L, top);

    int seen = 0;
    // Leaves a value of its own on the stack, which a successful call has to drop: the stack
    // height is compared afterwards.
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
    // Strings and numbers give their own text and a table with __tostring gives what that returns.
    // For values without a text, such as a plain table or nil, the message names the type.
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
        // lua_tolstring replaces a number on the stack with a string, which can upset a caller
        // that still needs the number, so the type is noted before the text is read.
        const bool wasNumber = lua_type(L, -1) == LUA_TNUMBER;
        EXPECT_EQ(LuaUtils::errorText(L, -1), QString::fromLatin1(c.text));
        // A number is read without being turned into a string in place.
        EXPECT_EQ(lua_type(L, -1) == LUA_TNUMBER, wasNumber);
        lua_pop(L, 1);
    }
}

} // namespace
