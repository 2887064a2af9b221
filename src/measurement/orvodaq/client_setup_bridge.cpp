/*
 * Answers named requests against the setup's Lua state and the instrument. answer() picks the
 * path: a copied value, a call of a setup function, or an operation on the board. A Lua function
 * leaves the setup as a number, which is stored per client in the Lua registry and is what a later
 * call request names. Only copyOfSetupValue makes a client's table, so a call works only after a
 * copy, and dropReferences ends the numbers' use. The Lua work runs under protectedCall, and the
 * copy and call paths turn its failures into MeasurementScriptError.
 */
#include "measurement/orvodaq/client_setup_bridge.h"

#include "measurement/orvodaq/client_script_protocol.h"
#include "measurement/orvodaq/errors.h"
#include "measurement/orvodaq/measurement_script.h"
#include "scripthost/hook_call.h"
#include "scripthost/lua_limits.h"
#include "scripthost/lua_protected.h"
#include "scripthost/script_value.h"
#include "toval/logger.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <algorithm>
#include <cstdint>

namespace Spectrometer {

namespace Message = ClientScriptMessage;

namespace {

QVariantList valuesAsList(const LuaUtils::Values &values)
{
    QVariantList list;
    list.reserve(int(values.size()));
    for (double value : values) {
        list.append(value);
    }
    return list;
}

// Registry table of the setup's state: by client number, a table of the setup's functions that
// client holds copies of (number -> function, function -> number).
const char *const kFunctionsOfClients = "client_functions";

// In protected mode: the number a client calls the setup's function on the stack top by, made on
// first use; one per function, kept in the client's table of the setup's registry, which goes
// with the client. -1 for a C function: the library's and the script API's, of which the client
// has its own, under its own bounds.
qint64 referenceOfSetupFunction(lua_State *S, double client, int *functions)
{
    // The function's own index is kept so that each return can cut the stack back to it, leaving
    // the function on top as the caller had it.
    const int function = lua_gettop(S);
    if (lua_iscfunction(S, function)) {
        return -1;
    }
    // The client's table must exist by now, because a raw get on nil is not allowed.
    // copyOfSetupValue creates it and callSetupFunction checks for it before its call.
    lua_getfield(S, LUA_REGISTRYINDEX, kFunctionsOfClients);
    lua_pushnumber(S, client);
    lua_rawget(S, -2);
    const int table = lua_gettop(S);
    lua_pushvalue(S, function);
    lua_rawget(S, table);
    // A function already handed out keeps its number, so copying it again neither grows the table
    // nor counts towards the limit.
    if (lua_isnumber(S, -1)) {
        const qint64 known = qint64(lua_tonumber(S, -1));
        lua_settop(S, function);
        return known;
    }
    // Checked only for new functions: number 4096 is still given out, the next new function is
    // refused, and known ones keep working.
    if (*functions >= 4096) {
        lua_settop(S, function);
        throw LuaUtils::LuaError(
            QStringLiteral("the client holds copies of 4096 functions of the setup already"));
    }
    const int number = ++*functions;
    // Both directions are stored: the entry keyed by function serves the lookup above, the one
    // keyed by number serves callSetupFunction.
    lua_pushvalue(S, function);
    lua_pushnumber(S, number);
    lua_rawset(S, table);
    lua_pushvalue(S, function);
    lua_rawseti(S, table, number);
    lua_settop(S, function);
    return number;
}

} // namespace

QVariant ClientSetupBridge::answer(Caller &client, const QString &what, const QVariantList &args)
{
    // Copies and calls need only the script, so they are handled before the instrument is checked
    // and work without one.
    if (what == Message::kGlobal || what == Message::kTessaroField) {
        return copyOfSetupValue(client, what, args.value(0).toByteArray());
    }
    if (what == Message::kCall) {
        return callSetupFunction(client, args.value(0).toLongLong(), args.value(1).toList());
    }
    ScriptedInstrument *board = m_instrument;
    if (!board) {
        throw MeasurementScriptError(QStringLiteral("Instrument not available"));
    }
    // QVariantList::value gives an invalid QVariant past the end, which converts to 0, so a
    // missing argument reads as 0 instead of failing.
    const auto number = [&args](int i) { return args.value(i).toDouble(); };
    const auto integer = [&args](int i) { return args.value(i).toInt(); };
    if (what == QLatin1String("finish_warm_up")) {
        board->finishWarmUp();
    } else if (what == QLatin1String("set_adc_coefs")) {
        Dravik::AdcCoefficients coefficients;
        coefficients.offset = number(1);
        coefficients.gain = number(2);
        board->setAdcCoefs(integer(0), coefficients);
    } else if (what == QLatin1String("set_pid_output_limits")) {
        board->setPidOutputLimits(integer(0), number(1), number(2));
    } else if (what == QLatin1String("set_pid_ramp_limit")) {
        board->setPidWarmUpRamp(integer(0), args.value(1).toBool(), number(2));
    } else if (what == QLatin1String("set_pid_parameters")) {
        board->setFeedbackParameters(integer(0), number(1), number(2), number(3), number(4));
    } else if (what == QLatin1String("set_cookie")) {
        board->setCookie(integer(0));
    } else if (what == QLatin1String("get_cookie")) {
        return board->cookie();
    } else if (what == QLatin1String("set_digout")) {
        // Both arguments keep their low 16 bits, so 65537 becomes 1.
        return int(board->setDigitalOutputs(std::uint16_t(integer(0)), std::uint16_t(integer(1))));
    } else if (what == QLatin1String("set_lcd_message")) {
        board->setLcdMessage(args.value(0).toByteArray());
    } else if (what == QLatin1String("set_measurements_valid")) {
        board->setMeasurementsValid(args.value(0).toBool());
    } else if (what == QLatin1String("parameter_values")) {
        return valuesAsList(board->parameterValues());
    } else if (what == QLatin1String("set_parameter_value")) {
        board->setParameterValue(integer(0), number(1));
    } else if (what == QLatin1String("seconds_since_power_on")) {
        return board->secondsSincePowerOn();
    } else if (what == QLatin1String("configuration")) {
        return board->configuration();
    } else if (what == QLatin1String("set_configuration")) {
        board->setConfiguration(args.value(0).toMap());
    } else {
        throw MeasurementScriptError(QStringLiteral("Unknown request '%1'").arg(what));
    }
    (void)client;
    // Operations without a result answer an invalid QVariant.
    return QVariant();
}

QVariant ClientSetupBridge::copyOfSetupValue(Caller &client, const QString &kind,
                                             const QByteArray &name)
{
    // With no script loaded the answer is an invalid QVariant, while callSetupFunction throws in
    // the same case.
    lua_State *L = m_script ? m_script->luaState() : nullptr;
    if (!L) {
        return QVariant();
    }
    // Lua keys are doubles here, which hold client ids exactly up to 2^53.
    const double id = double(client.id);
    // Dereferenced without a check, so the caller must set the pointer before asking for a copy or
    // a call.
    int &functions = *client.functions;
    QVariant copy;
    const auto reference = [id, &functions](lua_State *S) {
        return referenceOfSetupFunction(S, id, &functions);
    };
    auto read = [&](lua_State *S) {
        // The client's table of functions, made before the copy, which then allocates little.
        lua_getfield(S, LUA_REGISTRYINDEX, kFunctionsOfClients);
        if (!lua_istable(S, -1)) {
            lua_pop(S, 1);
            lua_newtable(S);
            // Storing pops one reference to the new table; the duplicate stays on the stack for
            // the lookup of the client's entry below.
            lua_pushvalue(S, -1);
            lua_setfield(S, LUA_REGISTRYINDEX, kFunctionsOfClients);
        }
        lua_pushnumber(S, id);
        lua_rawget(S, -2);
        if (lua_isnil(S, -1)) {
            lua_pop(S, 1);
            lua_pushnumber(S, id);
            lua_newtable(S);
            lua_rawset(S, -3);
        } else {
            lua_pop(S, 1);
        }
        // Clears the tables used for the setup step, so the value read next is found at a known
        // place.
        lua_settop(S, 0);
        if (kind == Message::kGlobal) {
            lua_pushlstring(S, name.constData(), size_t(name.size()));
            // A raw get runs no __index metamethod, so reading a name cannot start code of the
            // setup.
            lua_rawget(S, LUA_GLOBALSINDEX);
        } else {
            lua_getfield(S, LUA_REGISTRYINDEX, "tessaro");
            if (!lua_istable(S, -1)) {
                // Without a tessaro table the copy stays an invalid QVariant, and the request
                // still succeeds.
                return;
            }
            lua_pushlstring(S, name.constData(), size_t(name.size()));
            lua_rawget(S, -2);
        }
        copy = LuaUtils::copyValue(S, -1, reference);
    };
    if (LuaUtils::protectedCall(L, read) != 0) {
        const QString text = LuaUtils::errorText(L, -1);
        // The error value is popped from the setup's stack before throwing, or each failed read
        // would leave one more there.
        lua_pop(L, 1);
        throw MeasurementScriptError(
            QStringLiteral("cannot read the setup's '%1': %2").arg(QString::fromUtf8(name), text));
    }
    return copy;
}

QVariant ClientSetupBridge::callSetupFunction(Caller &client, qint64 reference,
                                              const QVariantList &arguments)
{
    lua_State *L = m_script ? m_script->luaState() : nullptr;
    if (!L) {
        throw MeasurementScriptError(QStringLiteral("the setup's script is not loaded"));
    }
    const double id = double(client.id);
    int &functions = *client.functions;
    // Given to pushCopy for the arguments: functions travel from the setup to the client, not
    // back. luaL_error does not return, so the call ends before the setup's function starts.
    const auto refuse = [](lua_State *S, qint64) {
        luaL_error(S, "a function of the client cannot be handed to the setup's");
    };
    QVariantList results;
    QString failure;
    // Declared outside the body because its budget, overrun and error are read after the protected
    // call has returned.
    LuaUtils::AskedCall call(m_hooks, L, "a function of the setup's script");
    auto body = [&](lua_State *S) {
        lua_getfield(S, LUA_REGISTRYINDEX, kFunctionsOfClients);
        if (!lua_istable(S, -1)) {
            luaL_error(S, "no such function of the setup's");
        }
        lua_pushnumber(S, id);
        lua_rawget(S, -2);
        if (!lua_istable(S, -1)) {
            luaL_error(S, "no such function of the setup's");
        }
        // Numbers start at 1, so the -1 given for a C function finds nothing and is refused just
        // below.
        lua_rawgeti(S, -1, int(reference));
        if (!lua_isfunction(S, -1)) {
            luaL_error(S, "no such function of the setup's");
        }
        // pcall replaces the function and its arguments by the results, so the first result lands
        // at the function's index. With the function at 3 and two arguments at 4 and 5, three
        // results take 3 to 5.
        const int base = lua_gettop(S);
        // The argument count comes from the client, so stack space is claimed before pushing; 8
        // more slots are left for the work around it.
        luaL_checkstack(S, arguments.size() + 8, "too many arguments");
        for (const QVariant &argument : arguments) {
            LuaUtils::pushCopy(S, argument, refuse);
        }
        if (call.pcall(S, int(arguments.size()), LUA_MULTRET, 0) != 0) {
            // The body returns normally here, so protectedCall reports success and the failure is
            // picked up from call afterwards.
            return;
        }
        const int top = lua_gettop(S);
        const auto keep = [id, &functions](lua_State *R) {
            return referenceOfSetupFunction(R, id, &functions);
        };
        // With no results top is base - 1, so the loop does not run and the list stays empty.
        // Functions among the results are numbered too and can be called in turn.
        for (int i = base; i <= top; ++i) {
            results.append(LuaUtils::copyValue(S, i, keep));
        }
    };
    int called = 0;
    {
        // What the setup's function logs for the client comes out of the client's allowance.
        LuaUtils::LogLimitScope limit(m_logger, int(std::max<qint64>(0, client.linesLeft)),
                                      std::max<qint64>(0, client.bytesLeft),
                                      LuaUtils::LogLimitScope::LeftOut::KeptForCaller);
        called = LuaUtils::protectedCall(L, body);
        call.end();
        // Added before any failure is thrown below, so a failed call is still charged for what it
        // logged.
        client.lines += limit.loggedLines();
        client.bytes += limit.loggedBytes();
        client.droppedLines += limit.droppedLines();
        client.droppedBytes += limit.droppedBytes();
    }
    // Failures of the body itself come first, such as an unknown number or a refused argument. An
    // overrun goes before the function's own error, so the client is told about the budget.
    if (called != 0) {
        failure = LuaUtils::errorText(L, -1);
        lua_pop(L, 1);
    } else if (call.overran()) {
        failure = QStringLiteral("a function of the setup's script exceeded its time budget of %1")
                      .arg(LuaUtils::HookCalls::budgetText(call.budget()));
    } else if (!call.error().isNull()) {
        failure = call.error();
    }
    // Tests for null, not empty, so an error whose text is empty still counts as a failure.
    if (!failure.isNull()) {
        throw MeasurementScriptError(failure);
    }
    return results;
}

void ClientSetupBridge::dropReferences(quint64 client)
{
    lua_State *L = m_script ? m_script->luaState() : nullptr;
    if (!L) {
        return;
    }
    const double id = double(client);
    auto drop = [id](lua_State *S) {
        lua_getfield(S, LUA_REGISTRYINDEX, kFunctionsOfClients);
        if (lua_istable(S, -1)) {
            lua_pushnumber(S, id);
            // Assigning nil removes the client's whole table, after which its numbers are refused.
            // For a client that never had one this changes nothing.
            lua_pushnil(S);
            lua_rawset(S, -3);
        }
    };
    // A failure is not reported; only its error value is taken off the stack.
    if (LuaUtils::protectedCall(L, drop) != 0) {
        lua_pop(L, 1);
    }
}

} // namespace Spectrometer
