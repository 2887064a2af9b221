#pragma once

// The fixture the Lua tests share: a state with the standard libraries, and helpers that run
// chunks with or without a time budget.

#include "support/error_message.h"
#include "support/thread_cpu_time.h"
#include "scripthost/lua_budget.h"
#include "scripthost/lua_limits.h"
#include "scripthost/lua_protected.h"

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <chrono>

namespace LuaTesting {

using TestSupport::threadCpuTime;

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

} // namespace LuaTesting
