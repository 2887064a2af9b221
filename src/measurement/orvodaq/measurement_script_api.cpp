#include "measurement/orvodaq/measurement_script_api.h"

#include "measurement/orvodaq/measurement_script.h"
#include "toval/errors.h"
#include "toval/lua_utils.h"
#include "toval/pack_loader.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <cmath>
#include <limits>
#include <type_traits>

namespace Spectrometer {

const char kScriptTracebackKey[] = "tessaro.traceback";

namespace {

constexpr int kRaise = -1;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void pushText(lua_State *L, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    lua_pushlstring(L, utf8.constData(), std::size_t(utf8.size()));
}

// Lua raises errors with longjmp, which skips C++ destructors. Each function checks its
// arguments with the Lua API first, then does its C++ work inside body, which returns its
// number of results or kRaise with an error value pushed; the error is raised only after
// body's objects are gone. Exceptions of the driver and the board become that error value.
template <typename Body> int runGuarded(lua_State *L, Body &&body) noexcept
{
    try {
        return body();
    } catch (const Toval::Exception &e) {
        pushText(L, e.message());
    } catch (const MeasurementScriptError &e) {
        pushText(L, e.message());
    } catch (const Dravik::Error &e) {
        pushText(L, e.message());
    } catch (const LuaUtils::LuaError &e) {
        pushText(L, e.message());
    } catch (const std::exception &e) {
        lua_pushstring(L, e.what());
    } catch (...) {
        lua_pushliteral(L, "unknown C++ exception");
    }
    return kRaise;
}

// Raises text as it is, without the position prefix that luaL_error would add.
int raise(lua_State *L, const char *text)
{
    lua_pushstring(L, text);
    return lua_error(L);
}

int finish(lua_State *L, int results)
{
    return results == kRaise ? lua_error(L) : results;
}

QByteArray bytesAt(lua_State *L, int index)
{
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
        return *static_cast<MeasurementScript *>(lua_touserdata(L, lua_upvalueindex(1)));
    }

    static void pushFunction(lua_State *L, MeasurementScript *script, lua_CFunction function)
    {
        lua_pushlightuserdata(L, script);
        lua_pushcclosure(L, function, 1);
    }

    static int wait(lua_State *L) { return waitFor(L, false); }
    static int waitSync(lua_State *L) { return waitFor(L, true); }

    static int waitFor(lua_State *L, bool sync)
    {
        if (lua_gettop(L) != 1) {
            return raise(L, "function accepts exacly one argument");
        }
        const lua_Integer ms = luaL_checkinteger(L, 1);
        MeasurementScript &script = host(L);
        const std::shared_ptr<LuaThread> &current = script.m_currentThread;
        if (!current || current->thread != L) {
            return raise(L, "can not wait here");
        }
        const auto delay = boost::posix_time::microseconds(std::int64_t(ms) * 1000);
        current->wakeTime = (sync ? current->wakeTime : script.m_tickTime) + delay;
        return lua_yield(L, 0);
    }

    static int setDigout(lua_State *L)
    {
        if (lua_gettop(L) != 1) {
            return raise(L, "function accepts exacly one argument");
        }
        std::size_t length = 0;
        const char *pattern = luaL_checklstring(L, 1, &length);
        if (length != 16) {
            return raise(L, "Invalid number of digital output bits");
        }
        MeasurementScript &script = host(L);
        if (!script.m_instrument) {
            return raise(L, "Instrument not available");
        }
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
                lua_pushfstring(L, "Unknown bit mark '%c'", pattern[i]);
                return lua_error(L);
            }
        }
        return finish(L, runGuarded(L, [&] {
                          script.m_instrument->setDigitalOutputs(value, mask);
                          return 0;
                      }));
    }

    static int setMeasurementsValid(lua_State *L)
    {
        if (lua_gettop(L) != 1) {
            return raise(L, "function accepts exacly one argument");
        }
        MeasurementScript &script = host(L);
        if (!script.m_instrument) {
            return raise(L, "Instrument not available");
        }
        const bool valid = lua_toboolean(L, 1);
        return finish(L, runGuarded(L, [&] {
                          script.m_instrument->setMeasurementsValid(valid);
                          return 0;
                      }));
    }

    // Parameter index of the name at stack index 1, or kRaise with the error pushed.
    static int parameterIndex(lua_State *L, const MeasurementScript &script)
    {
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
            const int channel = script.m_controlNames.indexOf(name);
            if (channel < 0) {
                pushText(L, QStringLiteral("Parameter %1 is not a PID channel!")
                                .arg(QString::fromUtf8(name)));
                return kRaise;
            }
            return channel;
        });
    }

    static int getPersistent(lua_State *L)
    {
        if (lua_gettop(L) != 1) {
            return raise(L, "function accepts exacly one argument");
        }
        luaL_checkstring(L, 1);
        MeasurementScript &script = host(L);
        if (!script.m_instrument) {
            return raise(L, "Instrument not available");
        }
        const int index = parameterIndex(L, script);
        if (index == kRaise) {
            return lua_error(L);
        }
        const auto &values = script.m_instrument->parameterValues();
        if (std::size_t(index) >= values.size()) {
            return raise(L, "Failed to retrieve persistent parameter.");
        }
        lua_pushnumber(L, values(std::size_t(index)));
        return 1;
    }

    static int setPersistent(lua_State *L)
    {
        if (lua_gettop(L) != 2) {
            return raise(L, "function accepts exacly two arguments");
        }
        luaL_checkstring(L, 1);
        const double value = lua_isnil(L, 2) ? kNaN : double(luaL_checknumber(L, 2));
        MeasurementScript &script = host(L);
        if (!script.m_instrument) {
            return raise(L, "Instrument not available");
        }
        const int index = parameterIndex(L, script);
        if (index == kRaise) {
            return lua_error(L);
        }
        return finish(L, runGuarded(L, [&] {
                          if (std::size_t(index) >= script.m_instrument->parameterValues().size()) {
                              script.m_logger.log(
                                  4, QStringLiteral("Failed to update persistent parameter."));
                          } else {
                              script.m_instrument->setParameterValue(index, value);
                          }
                          return 0;
                      }));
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
        const double initial =
            argc == 5 && lua_type(L, 5) == LUA_TNUMBER ? lua_tonumber(L, 5) : kNaN;
        MeasurementScript &script = host(L);
        if (!script.m_instrument) {
            return raise(L, "Instrument not available");
        }
        const int channel = controlChannel(L, script);
        if (channel == kRaise) {
            return lua_error(L);
        }
        return finish(L, runGuarded(L, [&] {
                          script.m_instrument->setFeedbackParameters(channel, kp, ki, kd, initial);
                          return 0;
                      }));
    }

    static int setLcdMessage(lua_State *L)
    {
        if (lua_gettop(L) != 1) {
            return raise(L, "function accepts exacly one argument");
        }
        luaL_checkstring(L, 1);
        MeasurementScript &script = host(L);
        return finish(L, runGuarded(L, [&] {
                          if (script.m_instrument) {
                              script.m_instrument->setLcdMessage(bytesAt(L, 1));
                          }
                          return 0;
                      }));
    }

    static int setAdcCoefs(lua_State *L)
    {
        if (lua_gettop(L) != 3) {
            return raise(L, "function accepts exacly three arguments");
        }
        const lua_Integer channel = luaL_checkinteger(L, 1);
        if (static_cast<std::make_unsigned_t<lua_Integer>>(channel) > 15) {
            return luaL_argerror(L, 1, "channel number must be in the range [0 .. 15]");
        }
        Dravik::AdcCoefficients coefficients;
        coefficients.offset = luaL_checknumber(L, 2);
        coefficients.gain = luaL_checknumber(L, 3);
        MeasurementScript &script = host(L);
        return finish(L, runGuarded(L, [&] {
                          if (script.m_instrument) {
                              script.m_instrument->setAdcCoefs(int(channel), coefficients);
                          }
                          return 0;
                      }));
    }

    static int setSetting(lua_State *L)
    {
        if (lua_gettop(L) != 2) {
            return raise(L, "function accepts exacly two arguments");
        }
        luaL_checkstring(L, 1);
        MeasurementScript &script = host(L);
        if (!script.m_instrument) {
            return raise(L, "Instrument not available");
        }
        return finish(L, runGuarded(L, [&] {
                          const QVariant value = LuaUtils::toVariant(L, 2);
                          const QString name = QString::fromUtf8(bytesAt(L, 1));
                          QVariantMap configuration = script.m_instrument->configuration();
                          configuration.insert(name, value);
                          try {
                              script.m_instrument->setConfiguration(configuration);
                          } catch (const ConfigurationError &e) {
                              pushText(L,
                                       QStringLiteral("Configuration error: %1").arg(e.message()));
                              return kRaise;
                          }
                          return 0;
                      }));
    }

    static int setCookie(lua_State *L)
    {
        if (lua_gettop(L) != 1) {
            return raise(L, "function accepts exactly 1 argument");
        }
        const lua_Integer value = luaL_checkinteger(L, 1);
        if (static_cast<std::make_unsigned_t<lua_Integer>>(value) > 255) {
            return raise(L, "cookie value must be in the range from 0 to 255");
        }
        MeasurementScript &script = host(L);
        return finish(L, runGuarded(L, [&] {
                          if (script.m_instrument) {
                              script.m_instrument->setCookie(int(value));
                          }
                          return 0;
                      }));
    }

    static int getCookie(lua_State *L)
    {
        if (lua_gettop(L) != 0) {
            return raise(L, "function takes no arguments");
        }
        MeasurementScript &script = host(L);
        return finish(L, runGuarded(L, [&] {
                          lua_pushinteger(L,
                                          script.m_instrument ? script.m_instrument->cookie() : -2);
                          return 1;
                      }));
    }

    static int secondsSincePowerOn(lua_State *L)
    {
        if (lua_gettop(L) != 0) {
            return raise(L, "function takes no arguments");
        }
        MeasurementScript &script = host(L);
        lua_pushnumber(L, script.m_instrument ? script.m_instrument->secondsSincePowerOn() : kNaN);
        return 1;
    }

    static int setPidRampLimit(lua_State *L)
    {
        const int argc = lua_gettop(L);
        if (argc != 1 && argc != 2) {
            return raise(L, "function accepts 1 or 2 arguments");
        }
        luaL_checkstring(L, 1);
        const bool enable = argc == 2 && lua_type(L, 2) == LUA_TNUMBER;
        const double rate = enable ? lua_tonumber(L, 2) : kNaN;
        MeasurementScript &script = host(L);
        const int channel = controlChannel(L, script);
        if (channel == kRaise) {
            return lua_error(L);
        }
        if (!script.m_instrument) {
            return raise(L, "Instrument not available");
        }
        return finish(L, runGuarded(L, [&] {
                          script.m_instrument->setPidWarmUpRamp(channel, enable, rate);
                          return 0;
                      }));
    }

    static int setPidOutputLimits(lua_State *L)
    {
        if (lua_gettop(L) != 3) {
            return raise(L, "function accepts 3 arguments");
        }
        luaL_checkstring(L, 1);
        const double lower = luaL_checknumber(L, 2);
        const double upper = luaL_checknumber(L, 3);
        MeasurementScript &script = host(L);
        const int channel = controlChannel(L, script);
        if (channel == kRaise) {
            return lua_error(L);
        }
        if (!script.m_instrument) {
            return raise(L, "Instrument not available");
        }
        return finish(L, runGuarded(L, [&] {
                          script.m_instrument->setPidOutputLimits(channel, lower, upper);
                          return 0;
                      }));
    }

    static int finishWarmUp(lua_State *L)
    {
        if (lua_gettop(L) != 0) {
            return raise(L, "function takes no arguments");
        }
        MeasurementScript &script = host(L);
        return finish(L, runGuarded(L, [&] {
                          if (script.m_instrument) {
                              script.m_instrument->finishWarmUp();
                          }
                          return 0;
                      }));
    }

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
            const QByteArray chunkName = "=instrument/" + name.toUtf8();
            if (luaL_loadbuffer(L, code.constData(), std::size_t(code.size()),
                                chunkName.constData()) != 0) {
                return kRaise;
            }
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
        if (lua_pcall(L, 0, 0, handler ? lua_gettop(L) - 1 : 0) != 0) {
            return lua_error(L);
        }
        return 0;
    }

    static void setField(lua_State *L, MeasurementScript *script, const char *name,
                         lua_CFunction function)
    {
        pushFunction(L, script, function);
        lua_setfield(L, -2, name);
    }

    static void setGlobal(lua_State *L, MeasurementScript *script, const char *name,
                          lua_CFunction function)
    {
        pushFunction(L, script, function);
        lua_setglobal(L, name);
    }

    static void installTable(lua_State *L, MeasurementScript *script)
    {
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_setfield(L, LUA_REGISTRYINDEX, "tessaro");
        LuaUtils::pushLogFunction(L, QStringLiteral("script"));
        lua_setfield(L, -2, "log");
        setField(L, script, "wait", &wait);
        setField(L, script, "wait_sync", &waitSync);
        setField(L, script, "set_digout", &setDigout);
        setField(L, script, "set_measurements_valid", &setMeasurementsValid);
        setField(L, script, "get_persistent", &getPersistent);
        setField(L, script, "set_persistent", &setPersistent);
        setField(L, script, "set_pid_parameters", &setPidParameters);
        setField(L, script, "set_lcd_message", &setLcdMessage);
        setField(L, script, "set_adc_coefs", &setAdcCoefs);
        setField(L, script, "set_setting", &setSetting);
        setField(L, script, "set_cookie", &setCookie);
        setField(L, script, "get_cookie", &getCookie);
        setField(L, script, "seconds_since_power_on", &secondsSincePowerOn);
        setField(L, script, "set_pid_ramp_limit", &setPidRampLimit);
        setField(L, script, "set_pid_output_limits", &setPidOutputLimits);
        setField(L, script, "finish_warm_up", &finishWarmUp);
        lua_pushinteger(L, 2);
        lua_setfield(L, -2, "api_version");
        lua_setglobal(L, "tessaro");
    }

    static void installGlobals(lua_State *L, MeasurementScript *script)
    {
        LuaUtils::pushLogFunction(L, QStringLiteral("script"));
        lua_setglobal(L, "log");
        setGlobal(L, script, "load_packfile", &loadPackfile);
        setGlobal(L, script, "wait", &wait);
        setGlobal(L, script, "set_digout", &setDigout);
        setGlobal(L, script, "set_measurements_valid", &setMeasurementsValid);
        setGlobal(L, script, "get_persistent", &getPersistent);
        setGlobal(L, script, "set_persistent", &setPersistent);
        setGlobal(L, script, "set_pid_parameters", &setPidParameters);
        setGlobal(L, script, "set_lcd_message", &setLcdMessage);
    }

    static void setup(lua_State *L, MeasurementScript *script)
    {
        LuaUtils::pushRequire(L, script->m_pack);
        lua_setglobal(L, "require");
        const lua_CFunction libraries[] = {&luaopen_base, &luaopen_math, &luaopen_string,
                                           &luaopen_table, &luaopen_debug};
        for (const lua_CFunction open : libraries) {
            lua_pushcfunction(L, open);
            lua_call(L, 0, 0);
        }
        lua_getglobal(L, "debug");
        lua_getfield(L, -1, "traceback");
        lua_setfield(L, LUA_REGISTRYINDEX, kScriptTracebackKey);
        lua_pop(L, 1);
        lua_pushnil(L);
        lua_setglobal(L, "debug");
        LuaUtils::removeUnsafeGlobals(L);

        if (script->m_apiVersion2) {
            installTable(L, script);
        } else {
            installGlobals(L, script);
        }

        script->m_diagnosticsView =
            LuaUtils::pushNamedVector(L, &script->m_parameterIndex, nullptr);
        lua_setfield(L, LUA_REGISTRYINDEX, "diagnostics_vector");
        script->m_currentsView = LuaUtils::pushVector(L, nullptr);
        lua_setfield(L, LUA_REGISTRYINDEX, "currents_vector");
        script->m_variancesView = LuaUtils::pushVector(L, nullptr);
        lua_setfield(L, LUA_REGISTRYINDEX, "variances_vector");
        lua_newtable(L);
        lua_setfield(L, LUA_REGISTRYINDEX, "threads");
    }
};

int setupMeasurementScriptState(lua_State *L)
{
    auto *script = static_cast<MeasurementScript *>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    return finish(L, runGuarded(L, [&] {
                      MeasurementScriptApi::setup(L, script);
                      return 0;
                  }));
}

int pushScriptTraceback(lua_State *L)
{
    lua_getfield(L, LUA_REGISTRYINDEX, kScriptTracebackKey);
    if (lua_isfunction(L, -1)) {
        return lua_gettop(L);
    }
    lua_pop(L, 1);
    return 0;
}

} // namespace Spectrometer
