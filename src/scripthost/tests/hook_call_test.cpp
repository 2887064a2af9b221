#include "scripthost/hook_call.h"

#include "toval/logger.h"
#include "scripthost/lua_budget.h"
#include "scripthost/lua_protected.h"

#include <boost/signals2/connection.hpp>
#include <gtest/gtest.h>

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

#include <QStringList>

#include <chrono>
#include <cstdint>
#include <memory>

namespace {

using namespace std::chrono_literals;

// A state whose globals are the hooks, a clock that the script moves on (advance(seconds)),
// the switch-offs the policy asks for and the lines it logs.
class HookCallTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_state = LuaUtils::newState();
        L = m_state.get();
        luaL_openlibs(L);
        lua_pushlightuserdata(L, &m_now);
        lua_pushcclosure(
            L,
            [](lua_State *S) {
                auto *now =
                    static_cast<std::chrono::nanoseconds *>(lua_touserdata(S, lua_upvalueindex(1)));
                *now += std::chrono::nanoseconds(std::int64_t(lua_tonumber(S, 1) * 1e9));
                return 0;
            },
            1);
        lua_setglobal(L, "advance");
        m_hooks.setClock([this] { return m_now; });
        m_listener = Log::rootLogger()->addListener([this](const Log::Entry &entry) {
            if (entry.level == Log::levelNumber(Log::Level::Error) &&
                entry.source == QStringLiteral("hook_call_test")) {
                m_lines << entry.message;
            }
        });
    }

    void define(const char *code) { ASSERT_TRUE(LuaUtils::runChunk(L, code, "=test").isValid()); }
    QString run(const char *code)
    {
        return LuaUtils::runChunk(L, code, "=test").toList().value(0).toString();
    }

    // Calls the global hook as a host does; returns what end() says.
    bool call(const QByteArray &hook, QString *error = nullptr)
    {
        LuaUtils::HookCall hookCall(m_hooks, L, hook);
        bool ran = false;
        auto body = [&](lua_State *S) {
            lua_getglobal(S, hook.constData());
            if (lua_isnil(S, -1)) {
                return;
            }
            ran = true;
            hookCall.pcall(S, 0, 0, 0);
        };
        EXPECT_EQ(LuaUtils::protectedCall(L, body), 0);
        const bool settled = hookCall.end(ran);
        if (error) {
            *error = hookCall.error();
        }
        return settled;
    }

    std::shared_ptr<lua_State> m_state;
    lua_State *L = nullptr;
    std::chrono::nanoseconds m_now{0};
    Log::Logger m_logger{Log::rootLogger(), QStringLiteral("hook_call_test")};
    QList<QByteArray> m_switchedOff;
    LuaUtils::HookCalls m_hooks{m_logger, 200ms, [this](lua_State *S, const QByteArray &hook) {
                                    m_switchedOff << hook;
                                    lua_pushnil(S);
                                    lua_setglobal(S, hook.constData());
                                }};
    QStringList m_lines;
    boost::signals2::scoped_connection m_listener;
};

TEST_F(HookCallTest, AHookThatSpendsItsBudgetIsSwitchedOffWithOneLine)
{
    define("function looping() while true do end end");
    EXPECT_TRUE(call("looping"));
    EXPECT_EQ(m_switchedOff, QList<QByteArray>{"looping"});
    EXPECT_EQ(m_lines, QStringList(QStringLiteral(
                           "Script hook looping exceeded its time budget of 200 ms and was "
                           "switched off")));
    // Gone: the next call finds nothing to run.
    EXPECT_FALSE(call("looping"));
    EXPECT_EQ(m_switchedOff.size(), 1);
}

TEST_F(HookCallTest, TheHeaviestHookIsSwitchedOffOnceTheHooksTakeMoreThanTheirShare)
{
    define("function light() advance(1) end function heavy() advance(5) end");
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(call("light"));
        EXPECT_FALSE(call("heavy"));
    }
    EXPECT_TRUE(m_switchedOff.isEmpty()); // 12 s: the whole allowance, not more
    EXPECT_FALSE(call("light"));
    EXPECT_EQ(m_switchedOff, QList<QByteArray>{"heavy"});
    EXPECT_EQ(m_lines, QStringList(QStringLiteral("Script hook heavy took more than 12 s of the "
                                                  "last 60 s and was switched off")));
}

TEST_F(HookCallTest, AHooksErrorIsLeftToTheHostAndSwitchesNothingOff)
{
    define("function failing() error('nope') end");
    QString error;
    EXPECT_FALSE(call("failing", &error));
    EXPECT_EQ(error, QStringLiteral("test:1: nope"));
    EXPECT_TRUE(m_switchedOff.isEmpty());
    EXPECT_TRUE(m_lines.isEmpty());
}

// The setup's host names its hooks as its script does and, in a client's interpreter, the client;
// it takes a hook that spent its own budget away by a switch-off of its own.
TEST_F(HookCallTest, LinesNameTheHookAsTheHostDoesAndAnOverrunGoesByItsOwnSwitchOff)
{
    QList<QByteArray> overrunOff;
    m_hooks.setNames([](const QByteArray &hook) { return QStringLiteral("tessaro.") + hook; });
    m_hooks.setOwnerName(QStringLiteral("remote client 10.0.0.5"));
    m_hooks.setOverrunSwitchOff([&](lua_State *S, const QByteArray &hook) {
        overrunOff << hook;
        lua_pushnil(S);
        lua_setglobal(S, hook.constData());
    });
    define("function looping() while true do end end function heavy() advance(13) end");
    EXPECT_TRUE(call("looping"));
    EXPECT_FALSE(call("heavy"));
    EXPECT_EQ(overrunOff, QList<QByteArray>{"looping"});
    EXPECT_EQ(m_switchedOff, QList<QByteArray>{"heavy"});
    EXPECT_EQ(m_lines,
              QStringList({QStringLiteral("Script hook tessaro.looping (set by remote client "
                                          "10.0.0.5) exceeded its time budget of 200 ms and was "
                                          "switched off"),
                           QStringLiteral("Script hook tessaro.heavy (set by remote client "
                                          "10.0.0.5) took more than 12 s of the last 60 s and was "
                                          "switched off")}));
}

// A hook that spends 11 s of the share and then its own budget: by default its time goes with
// it; kept, the time stays under its name, so that 2 s more of another hook spend the share and
// that name, the heaviest, is switched off again.
TEST_F(HookCallTest, AnOverrunsTimeStaysInTheShareOnlyWhenTheHostKeepsIt)
{
    const struct
    {
        const char *name;
        bool keep;
        QList<QByteArray> switchedOff;
        int lines;
    } cases[] = {
        {"forgotten", false, {"spinning"}, 1},
        {"kept", true, {"spinning", "spinning"}, 2},
    };
    define("function light() advance(2) end");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        m_hooks.clear();
        m_switchedOff.clear();
        m_lines.clear();
        m_hooks.setKeepOverrunTime(c.keep);
        define("function spinning() advance(11) while true do end end");
        EXPECT_TRUE(call("spinning"));
        EXPECT_FALSE(call("light"));
        EXPECT_EQ(m_switchedOff, c.switchedOff);
        EXPECT_EQ(m_lines.size(), c.lines) << m_lines.join('\n').toStdString();
        EXPECT_EQ(run("return type(light)"), QStringLiteral("function"));
    }
}

// A host's own chunks: counted, so that a later call gets only what the share leaves, but
// never switched off, and an overrun logs nothing.
TEST_F(HookCallTest, CountOnlyCallsLowerTheBudgetAndSwitchNothingOff)
{
    m_hooks.setCountOnly(true);
    define("function chunk() advance(7) end function looping() while true do end end");
    EXPECT_FALSE(call("chunk"));
    EXPECT_FALSE(call("chunk"));
    EXPECT_TRUE(call("looping"));
    EXPECT_TRUE(m_switchedOff.isEmpty());
    EXPECT_TRUE(m_lines.isEmpty());
    LuaUtils::HookCall next(m_hooks, L, "chunk");
    EXPECT_EQ(next.budget(), 1ms); // 14 s of 12 taken: the least a call gets
    next.end(false);
}

} // namespace
