/*
 * Gives a package's Lua script its functions for waiting, parameters, digital outputs, control
 * channels and board settings. setupMeasurementScriptState fills a new state with either the
 * tessaro table or the older plain globals, chosen by the host's m_apiVersion2, which must
 * therefore be set beforehand. Each function finds its MeasurementScript through an upvalue,
 * checks its Lua arguments and then calls the ScriptedInstrument in a guarded step, whose
 * exceptions come back as Lua errors. The wait functions work differently: they write a wake-up
 * time into the host's current coroutine and yield, leaving the resuming to the host.
 */
#include "measurement/orvodaq/measurement_script_api.h"

#include "measurement/orvodaq/measurement_script.h"
#include "toval/errors.h"
#include "scripthost/lua_boundary.h"
#include "scripthost/lua_limits.h"
#include "scripthost/lua_utils.h"
#include "toval/nan.h"
#include "toval/pack_loader.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace Spectrometer {

// Registry key under which openScriptLibraries leaves the traceback function; setup reads it back
// from there to install the message handler, so both must use the same key.
const char kScriptTracebackKey[] = "tessaro.traceback";

namespace {

using LuaUtils::kRaise;
using LuaUtils::pushText;
using LuaUtils::returnOrRaise;

// Waits are clamped to ten years either way, so that the wake-up time in microseconds never
// overflows, however large the script's number.
constexpr double kMaxWaitMs = 10.0 * 366 * 24 * 3600 * 1000;

// Each function checks its arguments with the Lua API first, then does its C++ work in a
// guarded step (see LuaUtils::runGuarded). Exceptions of the driver and the board become the
// error value too.
template <typename Body> int runGuarded(lua_State *L, Body &&body) noexcept
{
    return LuaUtils::runGuarded<MeasurementScriptError, Dravik::Error>(L, std::forward<Body>(body));
}

// Runs action guarded and raises its exception as a Lua error; the function has no results.
template <typename Action> int perform(lua_State *L, Action &&action)
{
    // The error is raised only after runGuarded has returned. By then the action's own C++ objects
    // are destroyed, so Lua's jump out of the function cannot skip their destructors.
    return returnOrRaise(L, runGuarded(L, [&] {
                             action();
                             return 0;
                         }));
}

// Raises text as it is, without the position prefix that luaL_error would add.
int raise(lua_State *L, const char *text)
{
    // lua_error does not return. The int result only lets a caller write "return raise(...)" to
    // end its own path.
    lua_pushstring(L, text);
    return lua_error(L);
}

// Raises text unless the function got exactly count arguments.
void expectArguments(lua_State *L, int count, const char *text)
{
    // An explicit nil counts as an argument, a missing one does not: set_persistent("x", nil)
    // passes a check for two and stores NaN, while set_persistent("x") is refused.
    if (lua_gettop(L) != count) {
        raise(L, text);
    }
}

QByteArray bytesAt(lua_State *L, int index)
{
    // The length comes from Lua, so zero bytes inside the text are kept. A number is turned into a
    // string in place on the stack; a value that is neither string nor number gives an empty
    // array.
    std::size_t length = 0;
    const char *text = lua_tolstring(L, index, &length);
    return text ? QByteArray(text, int(length)) : QByteArray();
}

} // namespace

// The script functions; each reaches the host through its one upvalue.
struct MeasurementScriptApi
{
    static MeasurementScript &host(lua_State *L)
    {
        // Works only in a closure made by pushFunction, which stores the host as upvalue 1. In a
        // function pushed without it there is no pointer to dereference.
        return *static_cast<MeasurementScript *>(lua_touserdata(L, lua_upvalueindex(1)));
    }

    static void pushFunction(lua_State *L, MeasurementScript *script, lua_CFunction function)
    {
        // A light userdata is a bare pointer that Lua neither owns nor frees, so the host has to
        // outlive every use of these closures.
        lua_pushlightuserdata(L, script);
        lua_pushcclosure(L, function, 1);
    }

    // The instrument; raises when the host has none.
    static ScriptedInstrument &instrument(lua_State *L, const MeasurementScript &script)
    {
        // raise leaves the function, so the dereference below is reached only with an instrument.
        // Callers may use the returned reference without a check of their own.
        if (!script.m_instrument) {
            raise(L, "Instrument not available");
        }
        return *script.m_instrument;
    }

    static int wait(lua_State *L) { return waitFor(L, false); }
    static int waitSync(lua_State *L) { return waitFor(L, true); }

    // Sets when the running coroutine wakes, then yields. wait counts from the current tick,
    // wait_sync from the coroutine's previous wake-up time, so that a loop does not drift with
    // late ticks. With a previous wake-up time of 12:00:00.000 and a tick at 12:00:00.300,
    // wait(1000) gives 12:00:01.300 and wait_sync(1000) gives 12:00:01.000.
    static int waitFor(lua_State *L, bool sync)
    {
        expectArguments(L, 1, "function accepts exacly one argument");
        // Read as a number: converting a huge one to an integer is undefined behaviour.
        double number = luaL_checknumber(L, 1);
        // NaN has to be caught first: clamp would let it through, and converting it to an integer
        // is undefined. The upper bound is 316,224,000,000 ms, about 3.2e14 microseconds, far
        // inside 64 bits. The conversion below cuts fractions off, so 1.9 waits 1 ms.
        number = std::isnan(number) ? 0.0 : std::clamp(number, -kMaxWaitMs, kMaxWaitMs);
        const auto ms = std::int64_t(number);
        MeasurementScript &script = host(L);
        // A reference, not a copy: raise below may jump past C++ destructors, and a skipped one
        // would leave the shared count too high for good.
        const std::shared_ptr<LuaThread> &current = script.m_currentThread;
        // Refuses the main state and coroutines the script made itself. A yield from one of those
        // would return to the script's own resume and not to the host, which resumes only its own
        // coroutines.
        if (!current || current->thread != L) {
            return raise(L, "can not wait here");
        }
        const auto delay = boost::posix_time::microseconds(std::int64_t(ms) * 1000);
        current->wakeTime = (sync ? current->wakeTime : script.m_tickTime) + delay;
        // The offset must belong to the same reading of the clock as the wake-up time. wait starts
        // from this tick and takes the tick's offset; wait_sync builds on the old wake-up time and
        // so keeps the offset stored with it.
        if (!sync) {
            current->clockOffset = script.m_tickClockOffset;
        }
        return lua_yield(L, 0);
    }

    // Turns a 16-character pattern into a value and a mask, the leftmost character being bit 15.
    // '0' and '1' select their bit, 'x' leaves it out of the mask and so unchanged.
    // "1xxxxxxxxxxxxxx0" gives value 0x8000 and mask 0x8001.
    static int setDigout(lua_State *L)
    {
        expectArguments(L, 1, "function accepts exacly one argument");
        std::size_t length = 0;
        const char *pattern = luaL_checklstring(L, 1, &length);
        if (length != 16) {
            return raise(L, "Invalid number of digital output bits");
        }
        ScriptedInstrument &board = instrument(L, host(L));
        std::uint16_t value = 0;
        std::uint16_t mask = 0;
        for (int i = 0; i < 16; ++i) {
            const auto bit = std::uint16_t(1u << (15 - i));
            switch (pattern[i]) {
            case '0':
                mask |= bit;
                break;
            case '1':
                mask |= bit;
                value |= bit;
                break;
            case 'x':
                break;
            default:
                // Raised inside the loop, before the board is called, so a pattern with one bad
                // mark changes no output at all.
                lua_pushfstring(L, "Unknown bit mark '%c'", pattern[i]);
                return lua_error(L);
            }
        }
        return perform(L, [&] { board.setDigitalOutputs(value, mask); });
    }

    static int setMeasurementsValid(lua_State *L)
    {
        expectArguments(L, 1, "function accepts exacly one argument");
        ScriptedInstrument &board = instrument(L, host(L));
        // Lua's own truth rule applies: only nil and false count as false, so
        // set_measurements_valid(0) marks the measurements valid.
        const bool valid = lua_toboolean(L, 1);
        return perform(L, [&] { board.setMeasurementsValid(valid); });
    }

    // Parameter index of the name at stack index 1, or kRaise with the error pushed.
    static int parameterIndex(lua_State *L, const MeasurementScript &script)
    {
        // The guarded step's int normally counts Lua results; here it carries the index instead.
        // It must go through found, which raises the pushed error on kRaise, and must never be
        // returned to Lua as a result count.
        return runGuarded(L, [&] {
            const QByteArray name = bytesAt(L, 1);
            const int index = script.m_parameterIndex.value(name, -1);
            if (index < 0) {
                pushText(
                    L, QStringLiteral("Parameter %1 does not exist!").arg(QString::fromUtf8(name)));
                return kRaise;
            }
            return index;
        });
    }

    // Control-channel number of the name at stack index 1, or kRaise with the error pushed.
    static int controlChannel(lua_State *L, const MeasurementScript &script)
    {
        return runGuarded(L, [&] {
            const QByteArray name = bytesAt(L, 1);
            // The position in the list is the channel number, so the order given to
            // setControlNames matters. With a duplicate name the first channel wins. The
            // comparison is of exact bytes, case included.
            const int channel = script.m_controlNames.indexOf(name);
            if (channel < 0) {
                pushText(L, QStringLiteral("Parameter %1 is not a PID channel!")
                                .arg(QString::fromUtf8(name)));
                return kRaise;
            }
            return channel;
        });
    }

    // The index (or channel) that lookup found, raising its error when it found none.
    static int found(lua_State *L, int index) { return returnOrRaise(L, index); }

    // Reads the driver's current value by parameter name. The instrument is checked before the
    // name, so without one even an unknown name reports "Instrument not available".
    static int getPersistent(lua_State *L)
    {
        expectArguments(L, 1, "function accepts exacly one argument");
        luaL_checkstring(L, 1);
        const MeasurementScript &script = host(L);
        const ScriptedInstrument &board = instrument(L, script);
        const int index = found(L, parameterIndex(L, script));
        const auto &values = board.parameterValues();
        // The index comes from the host's name table, while the vector belongs to the driver. This
        // keeps a name whose index lies beyond the driver's values from reading outside the
        // vector.
        if (std::size_t(index) >= values.size()) {
            return raise(L, "Failed to retrieve persistent parameter.");
        }
        lua_pushnumber(L, values(std::size_t(index)));
        return 1;
    }

    static int setPersistent(lua_State *L)
    {
        expectArguments(L, 2, "function accepts exacly two arguments");
        luaL_checkstring(L, 1);
        // nil is the script's way to clear a parameter: it is stored as NaN. Anything else must be
        // a number or a string Lua can convert to one.
        const double value = lua_isnil(L, 2) ? Toval::kNaN : double(luaL_checknumber(L, 2));
        MeasurementScript &script = host(L);
        ScriptedInstrument &board = instrument(L, script);
        const int index = found(L, parameterIndex(L, script));
        return perform(L, [&] {
            // An index beyond the driver's values only logs a warning here and the script runs on,
            // whereas get_persistent raises an error in the same case.
            if (std::size_t(index) >= board.parameterValues().size()) {
                script.m_logger.log(Log::Level::Warning,
                                    QStringLiteral("Failed to update persistent parameter."));
            } else {
                board.setParameterValue(index, value);
            }
        });
    }

    static int setPidParameters(lua_State *L)
    {
        const int argc = lua_gettop(L);
        if (argc != 4 && argc != 5) {
            return raise(L, "function accepts 4 or 5 arguments");
        }
        luaL_checkstring(L, 1);
        const double kp = luaL_checknumber(L, 2);
        const double ki = luaL_checknumber(L, 3);
        const double kd = luaL_checknumber(L, 4);
        // The type test is strict: nil, or a string such as "5", counts as no initial output and
        // gives NaN, which the driver takes as the controlled parameter's current value. The three
        // gains above do accept numeric strings.
        const double initial =
            argc == 5 && lua_type(L, 5) == LUA_TNUMBER ? lua_tonumber(L, 5) : Toval::kNaN;
        const MeasurementScript &script = host(L);
        ScriptedInstrument &board = instrument(L, script);
        const int channel = found(L, controlChannel(L, script));
        return perform(L, [&] { board.setFeedbackParameters(channel, kp, ki, kd, initial); });
    }

    static int setLcdMessage(lua_State *L)
    {
        expectArguments(L, 1, "function accepts exacly one argument");
        luaL_checkstring(L, 1);
        const MeasurementScript &script = host(L);
        return perform(L, [&] {
            // Without an instrument the message is dropped silently, unlike in the functions that
            // go through instrument(). Arguments are still checked, so a wrong call fails either
            // way.
            if (script.m_instrument) {
                script.m_instrument->setLcdMessage(bytesAt(L, 1));
            }
        });
    }

    static int setAdcCoefs(lua_State *L)
    {
        expectArguments(L, 3, "function accepts exacly three arguments");
        const lua_Integer channel = luaL_checkinteger(L, 1);
        // One comparison covers both ends of the range: as an unsigned number, -1 becomes the
        // largest value and so fails the test against 15 as well.
        if (static_cast<std::make_unsigned_t<lua_Integer>>(channel) > 15) {
            return luaL_argerror(L, 1, "channel number must be in the range [0 .. 15]");
        }
        Dravik::AdcCoefficients coefficients;
        coefficients.offset = luaL_checknumber(L, 2);
        coefficients.gain = luaL_checknumber(L, 3);
        const MeasurementScript &script = host(L);
        return perform(L, [&] {
            if (script.m_instrument) {
                script.m_instrument->setAdcCoefs(int(channel), coefficients);
            }
        });
    }

    static int setSetting(lua_State *L)
    {
        expectArguments(L, 2, "function accepts exacly two arguments");
        luaL_checkstring(L, 1);
        ScriptedInstrument &board = instrument(L, host(L));
        // Changes one setting by copying the whole configuration, replacing or adding the named
        // entry and handing everything back. perform cannot be used, because the step itself has
        // to report kRaise for a refused configuration.
        return returnOrRaise(
            L, runGuarded(L, [&] {
                const QVariant value = LuaUtils::toVariant(L, 2);
                const QString name = QString::fromUtf8(bytesAt(L, 1));
                QVariantMap configuration = board.configuration();
                configuration.insert(name, value);
                // Caught here only to put "Configuration error:" before the message. Other
                // exceptions pass on to runGuarded.
                try {
                    board.setConfiguration(configuration);
                } catch (const ConfigurationError &e) {
                    pushText(L, QStringLiteral("Configuration error: %1").arg(e.message()));
                    return kRaise;
                }
                return 0;
            }));
    }

    static int setCookie(lua_State *L)
    {
        expectArguments(L, 1, "function accepts exactly 1 argument");
        const lua_Integer value = luaL_checkinteger(L, 1);
        // As with the ADC channel, the unsigned cast makes negative numbers fail the upper limit
        // too. The check precedes the conversion to int, which therefore cannot lose digits.
        if (static_cast<std::make_unsigned_t<lua_Integer>>(value) > 255) {
            return raise(L, "cookie value must be in the range from 0 to 255");
        }
        const MeasurementScript &script = host(L);
        return perform(L, [&] {
            if (script.m_instrument) {
                script.m_instrument->setCookie(int(value));
            }
        });
    }

    static int getCookie(lua_State *L)
    {
        expectArguments(L, 0, "function takes no arguments");
        const MeasurementScript &script = host(L);
        return returnOrRaise(L, runGuarded(L, [&] {
                                 // -2 is the value ScriptedInstrument::cookie gives without a
                                 // board, so a script sees one answer for both a missing
                                 // instrument and a missing board.
                                 lua_pushinteger(
                                     L, script.m_instrument ? script.m_instrument->cookie() : -2);
                                 return 1;
                             }));
    }

    static int secondsSincePowerOn(lua_State *L)
    {
        expectArguments(L, 0, "function takes no arguments");
        const MeasurementScript &script = host(L);
        // NaN stands for a missing instrument as well as for an unrecognised power-on. Comparisons
        // with it are false, so a script's "seconds < 60" does not hold in either case.
        lua_pushnumber(L, script.m_instrument ? script.m_instrument->secondsSincePowerOn()
                                              : Toval::kNaN);
        return 1;
    }

    // The control channel named at stack index 1 and the instrument, checked in this order.
    static int checkedChannel(lua_State *L, const MeasurementScript &script)
    {
        // The name is looked up first, so an unknown channel is reported even when there is no
        // instrument; set_pid_parameters checks the other way round.
        const int channel = found(L, controlChannel(L, script));
        // Called only for the error it raises. Once it returns, m_instrument is not null, which is
        // why the callers of checkedChannel dereference it without a test.
        instrument(L, script);
        return channel;
    }

    static int setPidRampLimit(lua_State *L)
    {
        const int argc = lua_gettop(L);
        if (argc != 1 && argc != 2) {
            return raise(L, "function accepts 1 or 2 arguments");
        }
        luaL_checkstring(L, 1);
        // The ramp is switched on only by a real number: set_pid_ramp_limit("x", 0.5) enables it
        // at 0.5, while a missing second argument, nil or the string "0.5" disables it and passes
        // NaN as the rate.
        const bool enable = argc == 2 && lua_type(L, 2) == LUA_TNUMBER;
        const double rate = enable ? lua_tonumber(L, 2) : Toval::kNaN;
        const MeasurementScript &script = host(L);
        const int channel = checkedChannel(L, script);
        return perform(L, [&] { script.m_instrument->setPidWarmUpRamp(channel, enable, rate); });
    }

    static int setPidOutputLimits(lua_State *L)
    {
        expectArguments(L, 3, "function accepts 3 arguments");
        luaL_checkstring(L, 1);
        const double lower = luaL_checknumber(L, 2);
        const double upper = luaL_checknumber(L, 3);
        const MeasurementScript &script = host(L);
        const int channel = checkedChannel(L, script);
        return perform(L, [&] { script.m_instrument->setPidOutputLimits(channel, lower, upper); });
    }

    static int finishWarmUp(lua_State *L)
    {
        expectArguments(L, 0, "function takes no arguments");
        const MeasurementScript &script = host(L);
        return perform(L, [&] {
            if (script.m_instrument) {
                script.m_instrument->finishWarmUp();
            }
        });
    }

    // Compiles a file of the package and runs it at once. Reading and compiling happen in a
    // guarded step because they use C++ objects; the code then runs outside it in lua_pcall, after
    // those objects are gone.
    static int loadPackfile(lua_State *L)
    {
        if (lua_gettop(L) != 1) {
            return raise(L, "function accepts exacly one argument");
        }
        luaL_checkstring(L, 1);
        MeasurementScript &script = host(L);
        const int loaded = runGuarded(L, [&] {
            const QString name = QString::fromUtf8(bytesAt(L, 1));
            if (!script.m_pack) {
                throw Toval::PackLoaderError(QStringLiteral("No instrument package"));
            }
            const QByteArray code = script.m_pack->readFile(name);
            // The leading "=" makes Lua show the name as it stands, so an error in a file foo.lua
            // reads "instrument/foo.lua:3: ..." and not as a quoted piece of source.
            const QByteArray chunkName = "=instrument/" + name.toUtf8();
            if (LuaUtils::loadText(L, code.constData(), std::size_t(code.size()),
                                   chunkName.constData()) != 0) {
                // loadText has left its error on top of the stack, which is where lua_error takes
                // it from below.
                return kRaise;
            }
            // Here 0 only means success. The compiled chunk stays on the stack for the call below,
            // so this result must not be returned to Lua as a count.
            return 0;
        });
        if (loaded == kRaise) {
            return lua_error(L);
        }
        // The chunk is on top; the handler goes below it.
        const int handler = pushScriptTraceback(L);
        if (handler) {
            lua_insert(L, -2);
        }
        // With a handler the stack is name, handler, chunk, so lua_gettop(L) - 1 is 2, the
        // handler's index; 0 means none. Values the file returns are dropped, so it acts only
        // through what it defines. A wait called while the file runs cannot yield across this C
        // call and raises an error.
        if (lua_pcall(L, 0, 0, handler ? lua_gettop(L) - 1 : 0) != 0) {
            return lua_error(L);
        }
        return 0;
    }

    struct Entry
    {
        const char *name;
        lua_CFunction function;
    };

    // Sets each function, with the host as its upvalue, as a field of the table at the
    // absolute or pseudo index table.
    template <std::size_t count>
    static void setFields(lua_State *L, MeasurementScript *script, int table,
                          const Entry (&entries)[count])
    {
        for (const Entry &entry : entries) {
            // The closure goes on top of the stack and shifts relative indices: -1 would now mean
            // the closure itself. Hence the table has to be given by an absolute or pseudo index.
            pushFunction(L, script, entry.function);
            lua_setfield(L, table, entry.name);
        }
    }

    static void installTable(lua_State *L, MeasurementScript *script)
    {
        const Entry entries[] = {
            {"wait", &wait},
            {"wait_sync", &waitSync},
            {"set_digout", &setDigout},
            {"set_measurements_valid", &setMeasurementsValid},
            {"get_persistent", &getPersistent},
            {"set_persistent", &setPersistent},
            {"set_pid_parameters", &setPidParameters},
            {"set_lcd_message", &setLcdMessage},
            {"set_adc_coefs", &setAdcCoefs},
            {"set_setting", &setSetting},
            {"set_cookie", &setCookie},
            {"get_cookie", &getCookie},
            {"seconds_since_power_on", &secondsSincePowerOn},
            {"set_pid_ramp_limit", &setPidRampLimit},
            {"set_pid_output_limits", &setPidOutputLimits},
            {"finish_warm_up", &finishWarmUp},
        };
        lua_newtable(L);
        // lua_setfield pops what it stores, so a second reference is pushed for the registry. Code
        // that reads the registry entry still finds this table after a script assigns something
        // else to the global tessaro.
        lua_pushvalue(L, -1);
        lua_setfield(L, LUA_REGISTRYINDEX, "tessaro");
        LuaUtils::pushLogFunction(L, QStringLiteral("script"));
        lua_setfield(L, -2, "log");
        setFields(L, script, lua_gettop(L), entries);
        lua_pushinteger(L, 2);
        lua_setfield(L, -2, "api_version");
        lua_setglobal(L, "tessaro");
    }

    // The older interface offers a smaller set as plain globals, without wait_sync or the cookie,
    // ADC and ramp functions. load_packfile is set up here and not in the tessaro table.
    static void installGlobals(lua_State *L, MeasurementScript *script)
    {
        const Entry entries[] = {
            {"load_packfile", &loadPackfile},
            {"wait", &wait},
            {"set_digout", &setDigout},
            {"set_measurements_valid", &setMeasurementsValid},
            {"get_persistent", &getPersistent},
            {"set_persistent", &setPersistent},
            {"set_pid_parameters", &setPidParameters},
            {"set_lcd_message", &setLcdMessage},
        };
        LuaUtils::pushLogFunction(L, QStringLiteral("script"));
        lua_setglobal(L, "log");
        // The globals' pseudo index does not move when closures are pushed, so it meets setFields'
        // condition without a table on the stack.
        setFields(L, script, LUA_GLOBALSINDEX, entries);
    }

    // Builds the script's surroundings in an empty state. The libraries come before the message
    // handler, because they provide the traceback function it is made from.
    static void setup(lua_State *L, MeasurementScript *script)
    {
        LuaUtils::pushRequire(L, script->m_pack);
        lua_setglobal(L, "require");
        LuaUtils::openScriptLibraries(L, kScriptTracebackKey);
        // Hook errors keep Lua's own message; the traceback is logged apart.
        lua_getfield(L, LUA_REGISTRYINDEX, kScriptTracebackKey);
        LuaUtils::installMessageHandler(L, -1);
        lua_pop(L, 1);

        // The two interfaces exclude each other: a state has either the tessaro table or the plain
        // globals, never both from here.
        if (script->m_apiVersion2) {
            installTable(L, script);
        } else {
            installGlobals(L, script);
        }

        // The host keeps raw pointers to the three views, so each is stored in the registry, where
        // the garbage collector cannot take it. The named view gets the address of
        // m_parameterIndex and no copy, so that member must stay in place while the state lives.
        script->m_diagnosticsView =
            LuaUtils::pushNamedVector(L, &script->m_parameterIndex, nullptr);
        lua_setfield(L, LUA_REGISTRYINDEX, "diagnostics_vector");
        script->m_currentsView = LuaUtils::pushVector(L, nullptr);
        lua_setfield(L, LUA_REGISTRYINDEX, "currents_vector");
        script->m_variancesView = LuaUtils::pushVector(L, nullptr);
        lua_setfield(L, LUA_REGISTRYINDEX, "variances_vector");
        // Remote clients run text here: no finaliser of theirs may hold the driver's thread.
        LuaUtils::lockFinalisers(L, {"named_vector_2", "vector"});
        // Lua collects a coroutine that nothing inside the state refers to, and the raw pointer in
        // LuaThread does not count as a reference. This table gives the host's coroutines a place
        // to be held.
        lua_newtable(L);
        lua_setfield(L, LUA_REGISTRYINDEX, "threads");
        // The hook function that started each coroutine, by coroutine name.
        lua_newtable(L);
        lua_setfield(L, LUA_REGISTRYINDEX, "thread_hooks");
    }
};

namespace {

// Shared text for the table below, which says for each function what bounds the work of one call.
// Functions present in both interfaces are listed once, under their tessaro name, since the same C
// function serves both.
constexpr char kBoardCommand[] = "one look-up; one board command, within the board's timeouts";

// The API's functions on the boundary of the budgeted state (LuaUtils::BoundedFunctions).
const LuaUtils::BoundedFunctions kApiFunctions{
    {"tessaro.wait", &MeasurementScriptApi::wait, "yields; constant work"},
    {"tessaro.wait_sync", &MeasurementScriptApi::waitSync, "yields; constant work"},
    {"tessaro.set_digout", &MeasurementScriptApi::setDigout, kBoardCommand},
    {"tessaro.set_measurements_valid", &MeasurementScriptApi::setMeasurementsValid,
     "constant work"},
    {"tessaro.get_persistent", &MeasurementScriptApi::getPersistent, "one look-up"},
    {"tessaro.set_persistent", &MeasurementScriptApi::setPersistent, "one look-up"},
    {"tessaro.set_pid_parameters", &MeasurementScriptApi::setPidParameters, kBoardCommand},
    {"tessaro.set_lcd_message", &MeasurementScriptApi::setLcdMessage,
     "copies its text (the board gets 32 bytes at most); one board command"},
    {"tessaro.set_adc_coefs", &MeasurementScriptApi::setAdcCoefs, kBoardCommand},
    {"tessaro.set_setting", &MeasurementScriptApi::setSetting,
     "converts its value (a __tostring runs under the budget); copies and applies the "
     "instrument's configuration"},
    {"tessaro.set_cookie", &MeasurementScriptApi::setCookie, kBoardCommand},
    {"tessaro.get_cookie", &MeasurementScriptApi::getCookie, "constant work"},
    {"tessaro.seconds_since_power_on", &MeasurementScriptApi::secondsSincePowerOn, "constant work"},
    {"tessaro.set_pid_ramp_limit", &MeasurementScriptApi::setPidRampLimit, kBoardCommand},
    {"tessaro.set_pid_output_limits", &MeasurementScriptApi::setPidOutputLimits, kBoardCommand},
    {"tessaro.finish_warm_up", &MeasurementScriptApi::finishWarmUp,
     "once: one log line and one board command"},
    {"load_packfile", &MeasurementScriptApi::loadPackfile,
     "reads one package file; its code runs under the budget"},
};

} // namespace

// Expects the host as a light userdata in argument 1 and must run in a protected call: a failure
// leaves as a Lua error, and without protection Lua would end the program. The pointer is read
// before the stack is emptied.
int setupMeasurementScriptState(lua_State *L)
{
    auto *script = static_cast<MeasurementScript *>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    return perform(L, [&] { MeasurementScriptApi::setup(L, script); });
}

// Returns 0 when there is no handler to push. A caller must test this before it counts stack
// positions, as loadPackfile does.
int pushScriptTraceback(lua_State *L)
{
    return LuaUtils::pushMessageHandler(L);
}

} // namespace Spectrometer
