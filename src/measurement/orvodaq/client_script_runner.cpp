/*
 * Serves one client's script code in a helper process: a loop takes the driver's numbered requests
 * one at a time, runs each in the Lua state and answers it with one "done". While a request runs,
 * the same object is the script's instrument, so an operation the script calls becomes an ask sent
 * up the channel, and the call blocks until the reply is read. Names the client's state lacks are
 * fetched the same way and cached until the next request. A "start" must succeed before other
 * requests do any work. A lost channel or a message out of step ends the process on the spot.
 */
#include "measurement/orvodaq/client_script_runner.h"

#include "measurement/orvodaq/client_script_protocol.h"
#include "measurement/orvodaq/errors.h"
#include "measurement/orvodaq/client_script_host.h"
#include "scripthost/hook_call.h"
#include "scripthost/lua_protected.h"
#include "helperprocess/script_process.h"
#include "scripthost/script_value.h"
#include "toval/logger.h"
#include "toval/pack_copy.h"
#include "toval/pack_loader.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/signals2/connection.hpp>

#include <QCoreApplication>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

// gcc says a sanitizer by a macro, clang by __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TESSARO_SANITIZED_HELPER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
#define TESSARO_SANITIZED_HELPER 1
#endif
#endif
#ifndef TESSARO_SANITIZED_HELPER
#define TESSARO_SANITIZED_HELPER 0
#endif

namespace {

using namespace Spectrometer;
namespace Message = Spectrometer::ClientScriptMessage;
namespace pt = boost::posix_time;

// Zero point of the times on the channel: a count of 1500000 is half past the first second of that
// day.
const pt::ptime kCalendarStart(boost::gregorian::date(1970, 1, 1));

pt::ptime timeAt(const QVariant &value)
{
    return kCalendarStart + pt::microseconds(value.toLongLong());
}

// No value means the offset is unknown, which differs from 0: it becomes not_a_date_time, the same
// mark ClientScriptHost uses as its default.
pt::time_duration offsetAt(const QVariant &value)
{
    return value.isValid() ? pt::microseconds(value.toLongLong())
                           : pt::time_duration(pt::not_a_date_time);
}

// Takes what the channel carried without complaint: an item that is no number becomes 0, and a
// value that is no list gives an empty vector.
LuaUtils::Values valuesIn(const QVariant &value)
{
    const QVariantList list = value.toList();
    LuaUtils::Values values(std::size_t(list.size()));
    for (int i = 0; i < list.size(); ++i) {
        values[std::size_t(i)] = list[i].toDouble();
    }
    return values;
}

QVariantList valueList(const LuaUtils::Values &values)
{
    QVariantList list;
    list.reserve(int(values.size()));
    for (double value : values) {
        list.append(value);
    }
    return list;
}

// Registry table of the copies of the setup's values read since the last message of the driver.
const char *const kSetupCopies = "setup_copies";

class Runner;
// Lua calls plain functions that carry no object, so readSetupValue and callSetupFunction reach
// the channel through this. It is set before the loop starts and so before any state exists.
Runner *g_runner = nullptr;

class Runner final : public ScriptedInstrument
{
public:
    Runner(int fd, std::function<void(lua_State *)> extraFunctions)
        : m_channel(fd), m_extraFunctions(std::move(extraFunctions))
    {
    }

    // Returns only when the channel closes between requests; a loss or a broken protocol inside a
    // request leaves through _Exit instead.
    int exec()
    {
        for (;;) {
            QByteArray bytes;
            if (m_channel.receive(&bytes, std::nullopt) !=
                HelperProcess::MessageChannel::Status::Message) {
                return 0; // the driver has gone
            }
            handle(HelperProcess::unpackMessage(bytes));
        }
    }

    // Asks the driver and waits for its answer; MeasurementScriptError with the driver's text
    // when it refused. The driver sends nothing else meanwhile: anything else ends the helper.
    QVariant ask(const QString &what, const QVariantList &arguments)
    {
        // Packed and measured before the count moves on: an ask that is never sent must not use up
        // a number. If ask 5 is too large, m_asks stays 4 and the next ask is number 5 again.
        const QByteArray packed =
            HelperProcess::packMessage(Message::Ask{m_asks + 1, what, arguments}.toMessage());
        if (packed.size() > HelperProcess::MessageChannel::kMaxMessageBytes) {
            throw MeasurementScriptError(tooLarge(QStringLiteral("its arguments"), packed.size()));
        }
        const qulonglong number = ++m_asks;
        sendPacked(packed);
        QByteArray bytes;
        if (m_channel.receive(&bytes, std::nullopt) !=
            HelperProcess::MessageChannel::Status::Message) {
            // _Exit and not a return or an exception: script code is still running below this
            // call, and nothing could carry it on without the driver. No destructors run. Status 0
            // stands for a driver that has gone, 3 for a broken protocol.
            std::_Exit(0);
        }
        const std::optional<Message::Reply> reply =
            Message::Reply::from(HelperProcess::unpackMessage(bytes));
        // Asks do not overlap, since each waits here for its answer, so the next message has to be
        // the reply with this very number.
        if (!reply || reply->number != number) {
            std::_Exit(3);
        }
        if (!reply->ok) {
            throw MeasurementScriptError(reply->value.toString());
        }
        return reply->value;
    }

    void send(const QVariantList &message) { sendPacked(HelperProcess::packMessage(message)); }

    // A line of the helper's host or its client's code, for the driver to log.
    void log(const Log::Entry &entry)
    {
        // Holds back the one line that says a hook was switched off at its budget and notes the
        // fact for handle, which reports the field in "done". The test for an empty m_overrunLine
        // matters: any text ends with an empty one, so outside a hook the last condition would let
        // every "Script hook " error through to be swallowed.
        if (!m_overrunLine.isEmpty() && entry.level == int(Log::Level::Error) &&
            entry.message.startsWith(QLatin1String("Script hook ")) &&
            entry.message.endsWith(m_overrunLine)) {
            m_overran = true;
            return;
        }
        send(Message::LogLine{entry.level, entry.message}.toMessage());
    }

    // A failed send is treated like a closed channel and does not return, so callers need no
    // check.
    void sendPacked(const QByteArray &message)
    {
        if (!m_channel.send(message, std::nullopt)) {
            std::_Exit(0);
        }
    }

    // The first argument opens the sentence and has to be a plural, as in "the results are too
    // large to send".
    static QString tooLarge(const QString &what, qint64 bytes)
    {
        return QStringLiteral("%1 are too large to send: %2 bytes, more than the %3 a message "
                              "may carry")
            .arg(what)
            .arg(bytes)
            .arg(HelperProcess::MessageChannel::kMaxMessageBytes);
    }

    // ScriptedInstrument: every operation is the driver's.
    void finishWarmUp() override { ask(QStringLiteral("finish_warm_up"), {}); }
    void setAdcCoefs(int channel, Dravik::AdcCoefficients coefficients) override
    {
        ask(QStringLiteral("set_adc_coefs"), {channel, coefficients.offset, coefficients.gain});
    }
    void setPidOutputLimits(int channel, double lower, double upper) override
    {
        ask(QStringLiteral("set_pid_output_limits"), {channel, lower, upper});
    }
    // The ask carries the script function's name, which is not the method's: here
    // set_pid_ramp_limit, and set_pid_parameters for setFeedbackParameters. The driver knows the
    // operation by that text alone.
    void setPidWarmUpRamp(int channel, bool enable, double rate) override
    {
        ask(QStringLiteral("set_pid_ramp_limit"), {channel, enable, rate});
    }
    void setFeedbackParameters(int channel, double kp, double ki, double kd,
                               double initialOutput) override
    {
        ask(QStringLiteral("set_pid_parameters"), {channel, kp, ki, kd, initialOutput});
    }
    void setCookie(int value) override { ask(QStringLiteral("set_cookie"), {value}); }
    int cookie() override { return ask(QStringLiteral("get_cookie"), {}).toInt(); }
    // Both words travel as int, 0 to 65535, and the driver's answer is cut back to 16 bits.
    std::uint16_t setDigitalOutputs(std::uint16_t value, std::uint16_t mask) override
    {
        return std::uint16_t(ask(QStringLiteral("set_digout"), {int(value), int(mask)}).toInt());
    }
    void setLcdMessage(const QByteArray &text) override
    {
        ask(QStringLiteral("set_lcd_message"), {text});
    }
    void setMeasurementsValid(bool valid) override
    {
        ask(QStringLiteral("set_measurements_valid"), {valid});
    }
    // Asks the driver at each call, which moves the ask count and so needs the const_cast. The
    // answer is stored in a member because a reference is returned; the next call overwrites it,
    // so a caller that wants the old values must copy them first.
    const boost::numeric::ublas::vector<double> &parameterValues() const override
    {
        m_parameterValues =
            valuesIn(const_cast<Runner *>(this)->ask(QStringLiteral("parameter_values"), {}));
        return m_parameterValues;
    }
    void setParameterValue(int index, double value) override
    {
        ask(QStringLiteral("set_parameter_value"), {index, value});
    }
    double secondsSincePowerOn() const override
    {
        return const_cast<Runner *>(this)
            ->ask(QStringLiteral("seconds_since_power_on"), {})
            .toDouble();
    }
    QVariantMap configuration() const override
    {
        return const_cast<Runner *>(this)->ask(QStringLiteral("configuration"), {}).toMap();
    }
    void setConfiguration(const QVariantMap &configuration) override
    {
        ask(QStringLiteral("set_configuration"), {configuration});
    }

private:
    // A request of the driver; anything else (or one whose number is not the next) ends the
    // helper: the two sides no longer agree on what is answered.
    void handle(const QVariantList &message)
    {
        const QString kind = message.value(0).toString();
        const qulonglong number = Message::numberIn(message);
        // numberIn gives 0 for a missing or malformed number, and the expected number is at least
        // 1, so such a message fails here too. After request 7 only 8 is accepted.
        if (number != m_requests + 1) {
            std::_Exit(3);
        }
        m_requests = number;
        if (kind == Message::kStart && message.size() == 11) {
            start(number, message);
            return;
        }
        const bool isHook = kind == Message::kRaw || kind == Message::kBlock ||
                            kind == Message::kOpmode || kind == Message::kBegin ||
                            kind == Message::kTick || kind == Message::kStop ||
                            kind == Message::kAbandon;
        // A "start" with the wrong number of values also ends up here, as it is neither a run nor
        // a hook.
        if (!(kind == Message::kRun && message.size() == 5) && !isHook) {
            std::_Exit(3);
        }
        // The state is missing before the first "start" and after one that failed. The request is
        // still answered, so both sides keep counting alike.
        if (!m_script) {
            send(Message::Done::of(number, true, QStringLiteral("no script state")).toMessage());
            return;
        }
        QStringList hooksBefore;
        if (isHook) {
            // The budget the driver gives this call: the helper ends the hook there itself.
            const std::chrono::milliseconds budget(message.value(2).toLongLong());
            m_script->setHookBudget(budget);
            hooksBefore = m_script->hooksSet();
            // The host's line for a hook it switches off at this budget is the driver's to say,
            // once, under its policy for all clients' hooks.
            m_overrunLine = QStringLiteral(" (set by %1) exceeded its time budget of %2 and was "
                                           "switched off")
                                .arg(m_ownerName, LuaUtils::HookCalls::budgetText(budget));
            m_overran = false;
        }
        // The request must see the setup's values as they are now, not copies fetched for an
        // earlier one.
        dropCopies();
        Message::Done done = Message::Done::of(number);
        try {
            if (kind == Message::kRun) {
                done.result = m_script->runScript(
                    message.value(2).toByteArray(), message.value(3).toByteArray(),
                    std::chrono::milliseconds(message.value(4).toLongLong()));
            } else if (kind == Message::kRaw) {
                // The hook changes the values in place, so the whole record goes back even when no
                // hook touched it. If the hook call throws, the error text takes the place of the
                // result.
                LuaUtils::Values values = valuesIn(message.value(3));
                m_script->onRawRecord(values);
                done.result = valueList(values);
            } else if (kind == Message::kBlock) {
                m_script->onBlockValues(message.value(3).toInt(), valuesIn(message.value(4)),
                                        valuesIn(message.value(5)));
            } else if (kind == Message::kOpmode) {
                m_script->onOpmodeChange(timeAt(message.value(3)), message.value(5).toString(),
                                         message.value(6).toString(), offsetAt(message.value(4)));
            } else if (kind == Message::kBegin) {
                m_script->onMeasurementStart(timeAt(message.value(3)), message.value(5).toBool(),
                                             offsetAt(message.value(4)));
            } else if (kind == Message::kTick) {
                m_script->resumeThreads(timeAt(message.value(3)), offsetAt(message.value(4)));
            } else if (kind == Message::kAbandon) {
                m_script->abandonThread(message.value(3).toString().toUtf8());
            } else {
                // Only "stop" is left here: the checks above let no other kind through.
                m_script->stopThreads();
            }
        } catch (const MeasurementScriptError &e) {
            // An error of the client's code fails this one request; the helper and its state stay
            // ready for the next.
            done.failed = true;
            done.result = e.message();
        }
        // Dropped again before measuring, so that copies of the setup's values do not count as
        // data the client keeps.
        dropCopies();
        // The rough count includes garbage, so when it is within the limit the live data is too,
        // and the costly full collections can be skipped. With a limit of 1000000, a rough 900000
        // leaves kept at -1. A rough 1200000 is measured: if 400000 are live and the empty state
        // held 300000, kept is 100000.
        if (kind == Message::kRun || roughBytes() > m_keptPart) {
            // keptBytes collects fully; what the collection freed goes back to the system, so
            // that the helper holds what its client keeps, not what its code once used.
            done.kept = m_script->keptBytes();
            giveBackMemory();
        }
        done.hooks = m_script->hooksSet();
        done.coroutineWaits = m_script->hasWaitingThreads();
        // A hook may also be gone because the client's code removed it, so the lists are compared
        // only when the host logged an overrun. With A and B set before and only B after,
        // switchedOff holds A.
        if (isHook && m_overran) {
            for (const QString &field : hooksBefore) {
                if (!done.hooks.contains(field)) {
                    done.switchedOff.append(field);
                }
            }
        }
        // From here on, log passes every line to the driver again.
        m_overrunLine.clear();
        QByteArray packed = HelperProcess::packMessage(done.toMessage());
        // The driver must get its "done" in any case, so a result that does not fit gives way to a
        // short error text. The code has run by then: "failed" does not mean that its effects,
        // such as hooks it set, were undone.
        if (packed.size() > HelperProcess::MessageChannel::kMaxMessageBytes) {
            done.failed = true;
            done.result = tooLarge(QStringLiteral("the results"), packed.size());
            packed = HelperProcess::packMessage(done.toMessage());
        }
        sendPacked(packed);
    }

    // What the state holds now, garbage included: cheap, read after every hook.
    std::int64_t roughBytes() const
    {
        lua_State *L = m_script ? m_script->luaState() : nullptr;
        if (!L) {
            return 0;
        }
        // Lua gives the count in two parts, whole kilobytes and the bytes left over: 300 and 512
        // make 307712.
        return std::int64_t(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 + lua_gc(L, LUA_GCCOUNTB, 0);
    }

    // free alone may leave memory in the process's heap. malloc_trim belongs to glibc; with
    // another C library this does nothing.
    static void giveBackMemory()
    {
#if defined(__GLIBC__)
        ::malloc_trim(0);
#endif
    }

    // Builds the state from the driver's settings and answers with "done" whether or not that
    // worked. A failure removes the state, and later requests are told that there is none. A
    // repeated "start" replaces the earlier state with all its client set.
    void start(qulonglong number, const QVariantList &message)
    {
        // The setup's copy of the package, read from memory; or the location of a package to
        // open.
        const QVariant package = message.value(3);
        std::shared_ptr<Toval::PackLoader> pack = Toval::PackCopy::fromVariant(package);
        try {
            const QString packagePath =
                package.userType() == QMetaType::QString ? package.toString() : QString();
            // A null pack means the value was no copy. It is then taken as a path if it is a text;
            // an empty path leaves the client without a package, which is no error.
            if (!pack && !packagePath.isEmpty()) {
                pack = Toval::openPack(packagePath);
            }
        } catch (const Toval::Exception &) {
            pack.reset(); // require and load_packfile then say that there is no package
        }
        m_script = std::make_unique<ClientScriptHost>(pack);
        m_script->setInstrument(this);
        const auto names = [](const QVariant &value) {
            QVector<QString> list;
            for (const QString &name : value.toStringList()) {
                list.append(name);
            }
            return list;
        };
        m_script->setOpmodeNames(names(message.value(4)));
        m_script->setParameterNames(names(message.value(5)));
        m_script->setControlNames(names(message.value(6)));
        m_ownerName = message.value(7).toString();
        m_script->setOwnerName(m_ownerName);
        m_script->setHookBudget(std::chrono::milliseconds(message.value(8).toInt()));
        bool failed = false;
        QVariant result;
        try {
            // initEmpty comes first because it makes the state that installSetupCopies works on.
            // It also measures the empty state, so what the extra functions and fallbacks add
            // afterwards counts towards keptBytes.
            m_script->initEmpty(message.value(2).toBool(),
                                std::size_t(message.value(9).toLongLong()));
            installSetupCopies();
        } catch (const MeasurementScriptError &e) {
            failed = true;
            result = e.message();
            m_script.reset();
        }
        m_keptPart = message.value(10).toLongLong();
        send(Message::Done::of(number, failed, result).toMessage());
    }

    // Names the client's state lacks are read from the setup's: _G's __index and, with the
    // tessaro table, its __index give copies (asked of the driver once per message).
    void installSetupCopies()
    {
        lua_State *L = m_script->luaState();
        // Run through protectedCall because creating tables can raise a Lua error, for instance at
        // the memory ceiling, and an error outside protected mode makes Lua end the process.
        auto install = [this](lua_State *S) {
            lua_newtable(S);
            lua_setfield(S, LUA_REGISTRYINDEX, kSetupCopies);
            const auto fallback = [S](int table, const QString &kind) {
                // The index passed in must stay valid while values are pushed: a pseudo-index or
                // an absolute one, never one counted from the top. That is why the tessaro table
                // is passed as lua_gettop and not as -1.
                if (lua_getmetatable(S, table)) {
                    lua_pop(S, 1);
                    return; // the library's own; not replaced
                }
                lua_newtable(S);
                LuaUtils::pushText(S, kind);
                lua_pushcclosure(S, &readSetupValue, 1);
                lua_setfield(S, -2, "__index");
                lua_setmetatable(S, table);
            };
            // Called before the fallbacks are in place, so that a global these functions look up
            // and do not find is not asked of the driver through them, and a metatable they give
            // _G is kept.
            if (m_extraFunctions) {
                m_extraFunctions(S);
            }
            fallback(LUA_GLOBALSINDEX, Message::kGlobal);
            lua_getfield(S, LUA_REGISTRYINDEX, "tessaro");
            if (lua_istable(S, -1)) {
                fallback(lua_gettop(S), Message::kTessaroField);
            }
            lua_pop(S, 1);
        };
        if (LuaUtils::protectedCall(L, install) != 0) {
            const QString text = LuaUtils::errorText(L, -1);
            lua_pop(L, 1);
            throw MeasurementScriptError(text);
        }
    }

    void dropCopies()
    {
        lua_State *L = m_script ? m_script->luaState() : nullptr;
        if (!L) {
            return;
        }
        // Replaces the table and does not remove it, since readSetupValue indexes it unchecked.
        // Should there be no memory for the new one, the error is popped and the old copies stay.
        auto drop = [](lua_State *S) {
            lua_newtable(S);
            lua_setfield(S, LUA_REGISTRYINDEX, kSetupCopies);
        };
        if (LuaUtils::protectedCall(L, drop) != 0) {
            lua_pop(L, 1);
        }
    }

    // __index(table, key): the setup's value of that name (upvalue 1: "global" or "tessaro").
    static int readSetupValue(lua_State *L)
    {
        // lua_type and not lua_isstring, which accepts numbers as well: reading _G[1] gives nil
        // without a message to the driver.
        if (lua_type(L, 2) != LUA_TSTRING) {
            return 0;
        }
        // Fixes the stack height, as the code below relies on the copies being at 3 and those of
        // this kind at 4.
        lua_settop(L, 2);
        lua_getfield(L, LUA_REGISTRYINDEX, kSetupCopies); // 3
        lua_pushvalue(L, lua_upvalueindex(1));
        lua_rawget(L, 3); // 4: copies of this kind
        // Copies are kept apart by kind, so that a global and a field of tessaro with the same
        // name do not mix. The new table is pushed a second time because rawset consumes one, and
        // the other must stay at 4.
        if (lua_isnil(L, 4)) {
            lua_pop(L, 1);
            lua_newtable(L);
            lua_pushvalue(L, lua_upvalueindex(1));
            lua_pushvalue(L, 4);
            lua_rawset(L, 3);
        }
        lua_pushvalue(L, 2);
        lua_rawget(L, 4);
        // Nil means not asked yet, or asked and nil in the setup: a nil leaves no trace in the
        // table, so a name the setup lacks is asked again at every read.
        if (!lua_isnil(L, -1)) {
            return 1;
        }
        lua_pop(L, 1);
        // A C++ exception must not pass through Lua's C frames, so a refusal by the driver is
        // caught in runGuarded. lua_error follows only after the lambda's objects are destroyed,
        // since its jump would skip their destructors.
        const int results = LuaUtils::runGuarded(L, [L] {
            const QVariant copy =
                g_runner->ask(QString::fromUtf8(lua_tostring(L, lua_upvalueindex(1))),
                              {QByteArray(lua_tostring(L, 2), int(lua_objlen(L, 2)))});
            LuaUtils::pushCopy(L, copy, &pushSetupFunction);
            return 1;
        });
        if (results == LuaUtils::kRaise) {
            return lua_error(L);
        }
        // Stored in the cache and not in _G itself: there the copy would stay, and the client
        // would go on reading a stale value after the next dropCopies.
        lua_pushvalue(L, 2);
        lua_pushvalue(L, -2);
        lua_rawset(L, 4);
        return 1;
    }

    // Makes a setup function callable here as a closure that holds just its number. A Lua number
    // is a double, exact for whole numbers up to 2^53.
    static void pushSetupFunction(lua_State *L, qint64 reference)
    {
        lua_pushnumber(L, double(reference));
        lua_pushcclosure(L, &callSetupFunction, 1);
    }

    // A function of the setup's script: called in the setup's state by the driver, with copies
    // of the arguments; its results come back as copies.
    static int callSetupFunction(lua_State *L)
    {
        const int results = LuaUtils::runGuarded(L, [L] {
            QVariantList arguments;
            const int count = lua_gettop(L);
            for (int i = 1; i <= count; ++i) {
                // Functions among the arguments go through referenceOfSetupFunction: one that came
                // from the setup travels back as its number, another fails the call.
                arguments.append(LuaUtils::copyValue(L, i, &referenceOfSetupFunction));
            }
            const QVariantList values =
                g_runner->ask(Message::kCall, {lua_tonumber(L, lua_upvalueindex(1)), arguments})
                    .toList();
            // The arguments are copied by now; clearing them leaves the results alone on the
            // stack, as the returned count requires.
            lua_settop(L, 0);
            // Lua promises a C function only 20 free slots, so a longer list of results needs its
            // room reserved.
            luaL_checkstack(L, values.size() + 1, "too many results");
            for (const QVariant &value : values) {
                LuaUtils::pushCopy(L, value, &pushSetupFunction);
            }
            return int(values.size());
        });
        return LuaUtils::returnOrRaise(L, results);
    }

    // Reads the function on top of the stack and leaves the stack as it was. A setup function is
    // known by its C function, and its upvalue is the number pushSetupFunction stored, so 7 comes
    // back as 7. The client's own functions exist only in this process and have no number the
    // driver could call.
    static qint64 referenceOfSetupFunction(lua_State *L)
    {
        if (lua_tocfunction(L, -1) == &callSetupFunction) {
            lua_getupvalue(L, -1, 1);
            const qint64 reference = qint64(lua_tonumber(L, -1));
            lua_pop(L, 1);
            return reference;
        }
        throw MeasurementScriptError(
            QStringLiteral("a function of the client cannot be handed to the setup's"));
    }

    HelperProcess::MessageChannel m_channel;
    std::function<void(lua_State *)> m_extraFunctions;
    std::unique_ptr<ClientScriptHost> m_script;
    mutable LuaUtils::Values m_parameterValues;
    // The driver's requests and the helper's asks so far.
    qulonglong m_requests = 0;
    qulonglong m_asks = 0;
    // Kept beside the host's copy because handle needs it to build m_overrunLine, which must match
    // the host's wording letter for letter.
    QString m_ownerName;
    // While a hook runs: the end of the line its host logs when it switches the hook off at its
    // budget, and whether it did.
    QString m_overrunLine;
    bool m_overran = false;
    // Past this many bytes in the state after a hook, its "done" says what the state keeps.
    std::int64_t m_keptPart = std::numeric_limits<std::int64_t>::max();
};

} // namespace

namespace Spectrometer {

// Entry of the helper program. The first argument either selects the launcher or is a process
// number for prepareScriptHelper. Returns 2 without an argument, otherwise what the launcher or
// the loop returns.
int clientScriptHelperMain(int argc, char *argv[],
                           const std::function<void(lua_State *)> &extraFunctions)
{
    if (argc < 2) {
        return 2;
    }
    if (std::strcmp(argv[1], HelperProcess::ScriptProcess::kLauncherArgument) == 0) {
        return HelperProcess::runScriptLauncher(argv[0]);
    }
    HelperProcess::prepareScriptHelper(pid_t(std::atoll(argv[1])));
#if !TESSARO_SANITIZED_HELPER
    // A hard bound of the process's memory beside the state's own ceiling: a C call that allocates
    // outside Lua's allocator meets it too. (The sanitizers reserve terabytes of shadow memory.)
    const rlimit memory{rlim_t(1) << 30, rlim_t(1) << 30};
    ::setrlimit(RLIMIT_AS, &memory);
#endif
    QCoreApplication application(argc, argv);
    Runner runner(HelperProcess::ScriptProcess::kChannelFd, extraFunctions);
    // Set before the loop, as the first "start" may already run code that asks the driver.
    g_runner = &runner;
    // Added before the loop too, so that lines logged while a state is being built reach the
    // driver.
    Log::rootLogger()->addListener([&runner](const Log::Entry &entry) { runner.log(entry); });
    return runner.exec();
}

} // namespace Spectrometer
