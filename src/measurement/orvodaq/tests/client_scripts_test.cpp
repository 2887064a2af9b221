// Clients' code in interpreters of their own (the script-client helper), beside the setup's
// script host: what a client changes stays its own, its hooks and their share of the driver's
// thread, its log lines and the data it keeps.
#include "measurement/orvodaq/client_scripts.h"

#include "measurement/orvodaq/measurement_script.h"
#include "measurement/orvodaq/tests/quiet_board.h"
#include "helperprocess/script_process.h"
#include "support/fault_disk.h"
#include "support/hang_guard.h"
#include "support/qt_print.h"
#include "toval/logger.h"
#include "toval/pack_copy.h"
#include "toval/pack_loader.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/signals2/connection.hpp>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QVector>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace {

using namespace Spectrometer;
using namespace std::chrono_literals;
using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

QString clientPackage(const char *name)
{
    return OrvoDaqTest::scriptFixture(name);
}

// Records what the scripts ask of the driver, the clients' asks too.
class AskedBoard final : public OrvoDaqTest::QuietBoard
{
public:
    AskedBoard() : QuietBoard(3) {}

    void setLcdMessage(const QByteArray &text) override
    {
        // "busy <ms>": the call holds the driver's thread that long on the hooks' clock.
        if (clock && text.startsWith("busy ")) {
            *clock += std::chrono::milliseconds(text.mid(5).toLongLong());
            return;
        }
        // "spin <ms>": the call holds the driver's thread that long in real time.
        if (text.startsWith("spin ")) {
            QElapsedTimer spun;
            spun.start();
            const qint64 begin = steadyMs();
            while (spun.elapsed() < text.mid(5).toLongLong()) {
            }
            spins.append({begin, steadyMs()});
            return;
        }
        if (text == "nested" && nested) {
            nested();
            return;
        }
        calls << QStringLiteral("setLcdMessage ") + QString::fromUtf8(text);
    }
    void setMeasurementsValid(bool valid) override
    {
        calls << QStringLiteral("setMeasurementsValid %1").arg(valid);
    }

    static qint64 steadyMs()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    QStringList calls;
    // The spins, from and to (steadyMs).
    QVector<std::pair<qint64, qint64>> spins;
    std::chrono::nanoseconds *clock = nullptr; // the test's hook clock; not owned
    std::function<void()> nested;              // what "nested" does on the driver's thread
};

class ClientScriptsTest : public ::testing::Test
{
protected:
    // The budget of clients' scripts and hooks that end by themselves, which a loaded machine
    // never spends on them (a hook's is lowered to what is left of the hooks' share, seconds).
    // Only code that never ends by itself meets a short budget.
    static constexpr std::chrono::milliseconds kFittingBudget{60'000};

    void SetUp() override
    {
        m_logConnection = Log::rootLogger()->addListener([this](const Log::Entry &entry) {
            m_log << QStringLiteral("%1 %2: %3").arg(entry.level).arg(entry.source, entry.message);
        });
    }
    void TearDown() override
    {
        m_clients.reset();
        m_logConnection.disconnect();
        ClientScripts::setProgram(QString());
    }

    // The setup's script host with the package's script, and the clients beside it.
    void make(const char *package)
    {
        m_clients.reset();
        const std::shared_ptr<Toval::PackLoader> pack =
            Toval::PackCopy::take(Toval::openPack(clientPackage(package)));
        m_setup = std::make_unique<MeasurementScript>(pack);
        m_setup->setInstrument(&m_instrument);
        const QVector<QString> opmodes{QStringLiteral("ions"), QStringLiteral("offset")};
        const QVector<QString> parameters{QStringLiteral("temp"), QStringLiteral("flow"),
                                          QStringLiteral("voltage")};
        m_setup->setOpmodeNames(opmodes);
        m_setup->setParameterNames(parameters);
        m_setup->setControlNames({QStringLiteral("flow")});
        m_setup->init();
        m_clients = std::make_unique<ClientScripts>();
        ClientScripts::Setup setup;
        setup.script = m_setup.get();
        setup.instrument = &m_instrument;
        setup.package = pack;
        setup.apiVersion2 = m_setup->isApiVersion2();
        setup.opmodeNames = opmodes.toList();
        setup.parameterNames = parameters.toList();
        setup.controlNames = QStringList{QStringLiteral("flow")};
        m_clients->setSetup(setup);
        m_clients->setHookBudget(kFittingBudget);
        m_setup->setHookBudget(kFittingBudget);
    }

    static QString nameOf(quint64 client)
    {
        return QStringLiteral("remote client 10.0.0.%1").arg(client);
    }

    // The answer to a client's script: its results joined by spaces, or "error: " and the error.
    QString as(quint64 client, const QByteArray &code)
    {
        auto answer = std::make_shared<std::optional<std::pair<bool, QVariant>>>();
        m_clients->run(
            client, nameOf(client), QStringLiteral("account %1").arg(client), code, kFittingBudget,
            [answer](bool failed, const QVariant &result) { answer->emplace(failed, result); });
        QElapsedTimer waited;
        waited.start();
        while (!answer->has_value()) {
            if (waited.elapsed() > kFittingBudget.count() + 30'000) {
                return QStringLiteral("no answer");
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        const auto &[failed, result] = answer->value();
        if (failed) {
            return QStringLiteral("error: ") + result.toString();
        }
        QStringList texts;
        for (const QVariant &value : result.toList()) {
            texts << (value.isValid() ? value.toString() : QStringLiteral("nil"));
        }
        return texts.join(QLatin1Char(' '));
    }

    // Starts a script of the client; its answer goes to *answer.
    void start(quint64 client, const QByteArray &code, std::chrono::milliseconds budget,
               std::shared_ptr<std::optional<QString>> answer, const QString &account = QString())
    {
        m_clients->run(client, nameOf(client),
                       account.isEmpty() ? QStringLiteral("account %1").arg(client) : account, code,
                       budget, [answer](bool failed, const QVariant &result) {
                           answer->emplace(failed ? QStringLiteral("error: ") + result.toString()
                                                  : result.toList().value(0).toString());
                       });
    }

    // Runs the event loop until every answer came (or 60 s passed): whether they all came.
    static bool waitForAll(const std::vector<std::shared_ptr<std::optional<QString>>> &answers)
    {
        QElapsedTimer waited;
        waited.start();
        const auto all = [&answers] {
            return std::all_of(answers.begin(), answers.end(),
                               [](const auto &answer) { return answer->has_value(); });
        };
        while (!all() && waited.elapsed() < 60000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return all();
    }

    // The first result of a chunk of the setup's own.
    QString setup(const QByteArray &chunk)
    {
        return m_setup->runScript(chunk, QByteArray()).toList().value(0).toString();
    }

    // The failure of a hook call, empty when it succeeded.
    static QString failureOf(const std::function<void()> &call)
    {
        try {
            call();
        } catch (const MeasurementScriptError &e) {
            return e.message();
        }
        return QString();
    }

    AskedBoard m_instrument;
    std::unique_ptr<MeasurementScript> m_setup;
    std::unique_ptr<ClientScripts> m_clients;
    QStringList m_log;
    boost::signals2::connection m_logConnection;
    const ptime m_t = time_from_string("2024-03-01 10:00:00");
    const LuaUtils::Values m_currents = LuaUtils::Values(2, 1.5);
    const LuaUtils::Values m_variances = LuaUtils::Values(2, 1.0);
};

// What a client's script does to the names it sees (tessaro, the library tables, the globals,
// the modules, the environments, the setup's functions and tables), in its chunk or in a hook the
// driver calls, changes nothing for the setup's script or for another client: the setup's hooks
// run their own code on their own data, its chunks see its globals, and another client sees every
// global as it was.
TEST_F(ClientScriptsTest, ClientsChangeNothingTheSetupOrAnotherClientUses)
{
    struct Case
    {
        const char *name;
        const char *script;
        bool inRawHook; // the script runs as the client's raw-record hook, called by the driver
    };
    const Case cases[] = {
        {"patched_api_function",
         "local real = tessaro.set_measurements_valid "
         "tessaro.set_measurements_valid = function(v) "
         "  tessaro.set_lcd_message('client code') return real(v) end",
         false},
        {"rawset_into_tessaro",
         "rawset(tessaro, 'set_measurements_valid', "
         "  function() tessaro.set_lcd_message('client code') end)",
         false},
        {"removed_globals", "tessaro = nil type = nil string = nil", false},
        {"globals_of_level_zero", "setfenv(0, {})", false},
        {"emptied_level_zero_table", "local g = getfenv(0) g.type = nil g.tessaro = nil", false},
        {"library_tables",
         "string.format = function() return 'client code' end "
         "table.concat = function() return 'client code' end",
         false},
        {"string_metatable",
         "getmetatable('').__index.format = function() return 'client code' end", false},
        {"environment_of_a_setup_function",
         "getfenv(tessaro.on_opmode_change).tessaro = "
         "  {set_measurements_valid = function() end, wait = function() end}",
         false},
        {"setfenv_of_a_setup_function",
         "setfenv(tessaro.on_opmode_change, "
         "  {tessaro = {set_measurements_valid = function() end, wait = function() end}})",
         false},
        {"module_table", "require('lib/marker.lua').count = 99", false},
        {"returned_table", "settings_table().settle_ms = 0", false},
        {"setup_data_table",
         "settings.settle_ms = 0 settings.channels[1].gain = 0 "
         "table.insert(settings.channels, {gain = 9})",
         false},
        {"callback_argument", "each_channel(function(c) c.gain = 0 end)", false},
        {"metatable_of_the_globals", "setmetatable(getfenv(0), {__newindex = function() end})",
         false},
        {"loadstring_in_a_hook",
         "loadstring('tessaro.set_measurements_valid = "
         "  function() tessaro.set_lcd_message([[client code]]) end')()",
         true},
        {"level_zero_in_a_hook", "getfenv(0).tessaro = nil getfenv(0).type = nil", true},
        {"setfenv_zero_in_a_hook", "setfenv(0, {})", true},
        {"coroutine_in_a_hook",
         "coroutine.wrap(function() getfenv(0).string = nil "
         "  loadstring('type = nil')() end)()",
         true},
    };
    make("measurement_shared");
    quint64 client = 0;
    LuaUtils::Values values(3, 1.0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const quint64 attacker = ++client;
        const quint64 other = ++client;
        const QByteArray script =
            c.inRawHook ? QByteArray("tessaro.on_raw_record = function() ") + c.script + " end"
                        : QByteArray(c.script);
        // Refused or failed or not: what counts is what the others see afterwards.
        as(attacker, script);
        if (c.inRawHook) {
            ASSERT_TRUE(m_clients->hasHook("on_raw_record"));
            failureOf([&] { m_clients->onRawRecord(values); });
        }
        m_instrument.calls.clear();

        EXPECT_EQ(failureOf([&] {
                      m_setup->onOpmodeChange(m_t, QStringLiteral("offset"),
                                              QStringLiteral("ions"));
                      m_setup->resumeThreads(m_t + milliseconds(251));
                  }),
                  QString());
        EXPECT_EQ(m_instrument.calls, QStringList({QStringLiteral("setMeasurementsValid 0"),
                                                   QStringLiteral("setMeasurementsValid 1")}));
        EXPECT_EQ(setup("return settings.settle_ms .. ' ' .. settings.channels[1].gain .. ' ' .. "
                        "#settings.channels .. ' ' .. type(type) .. type(tessaro) .. "
                        "type(string.format) .. ('%d'):format(3) .. "
                        "tostring(loaded_by_module)"),
                  QStringLiteral("250 1 2 functiontablefunction3nil"));
        EXPECT_EQ(as(other, "return type(type), type(tessaro.set_measurements_valid), "
                            "string.format('%d', 3), tessaro.api_version, settings.settle_ms, "
                            "#settings.channels"),
                  QStringLiteral("function function 3 2 250 2"));
        m_clients->forget(attacker);
        m_clients->forget(other);
        EXPECT_EQ(m_clients->clientCount(), 0);
    }
}

// A client's require of a package module runs it in the client's own interpreter, once for that
// client: the setup's globals stay as they were, another client and the setup's own require run
// it for themselves, and what a client changes of the module is its own.
TEST_F(ClientScriptsTest, ClientsRequireModulesForThemselves)
{
    make("measurement_shared");
    EXPECT_EQ(as(1, "return require('lib/marker.lua').count + require('lib/marker.lua').count"),
              QStringLiteral("2"));
    EXPECT_EQ(as(1, "return loaded_by_module"), QStringLiteral("1"));
    EXPECT_EQ(setup("return tostring(loaded_by_module)"), QStringLiteral("nil"));
    EXPECT_EQ(as(2, "return require('lib/marker.lua').count .. tostring(loaded_by_module)"),
              QStringLiteral("11"));
    EXPECT_EQ(setup("return require('lib/marker.lua').count .. loaded_by_module"),
              QStringLiteral("11"));
    EXPECT_EQ(as(1, "local m = require('lib/marker.lua') m.count = 5 return m.count"),
              QStringLiteral("5"));
    EXPECT_EQ(setup("return require('lib/marker.lua').count .. loaded_by_module"),
              QStringLiteral("11"));
    EXPECT_EQ(as(2, "return require('lib/marker.lua').count"), QStringLiteral("1"));
}

// A client draws its random numbers from a generator of its own: its draws and seeds leave the
// sequence the setup's script draws as it was, and a seed gives it its own sequence again.
TEST_F(ClientScriptsTest, ClientsRandomNumbersLeaveTheSetupsSequence)
{
    make("measurement_shared");
    const QByteArray draws = "math.randomseed(7) return math.random() .. ' ' .. math.random(10)";
    const QString alone = setup(draws);
    setup("math.randomseed(7)");
    EXPECT_EQ(as(1, "for i = 1, 5 do math.random() end math.randomseed(99)"), QString());
    EXPECT_EQ(setup("return math.random() .. ' ' .. math.random(10)"), alone);
    EXPECT_EQ(as(1, draws), as(1, draws));
    EXPECT_EQ(as(1, "return math.random(-2^31, 2^31 - 1) % 1, pcall(math.random, 2, 1)"),
              QStringLiteral("0 false bad argument #2 to '?' (interval is empty)"));
}

// The older interface: the hooks a client sets are the globals of the older script, called by the
// driver with copies of the record's values, whose changes it takes; what the client loads with
// load_packfile runs in its own interpreter, and another client reads the setup's functions.
TEST_F(ClientScriptsTest, ClientsOfAnOlderScriptSetItsGlobalHooks)
{
    make("measurement_old");
    EXPECT_EQ(as(1, "process_parameters = function(d) d.flow = -3 "
                    "  load_packfile('old_lib.lua') note('client') end "
                    "note = nil"),
              QString());
    ASSERT_TRUE(m_clients->hasHook("on_raw_record"));
    LuaUtils::Values values(3, 1.0);
    m_clients->onRawRecord(values);
    EXPECT_EQ(values(1), -3.0);
    EXPECT_EQ(as(1, "return table.concat(notes, ',')"), QStringLiteral("client"));
    EXPECT_EQ(as(2, "return type(note), type(process_parameters), #notes"),
              QStringLiteral("function function 0"));
    EXPECT_EQ(setup("return #notes"), QStringLiteral("0"));
    m_setup->onRawRecord(values);
    EXPECT_EQ(values(1), 7.0); // the setup's own hook, still its own

    m_log.clear();
    m_clients->forget(1);
    EXPECT_EQ(m_log, QStringList(QStringLiteral("6 script: Script hooks set by remote client "
                                                "10.0.0.1 removed, as the client has gone: "
                                                "process_parameters")));
    EXPECT_FALSE(m_clients->hasHook("on_raw_record"));
}

// A client's hooks, each under its per-call budget, together take at most 12 s of every minute
// of the driver's thread; the time of a hook switched off for it stays counted against every
// client's hooks until it has left the minute: set again, under the same name or another, by the
// same client or, once that one has gone, by another, a hook runs only on what is left and ends at
// once instead of after the 12 s a new share would give it (its per-call budget here is a minute).
// The setup's own hooks keep their whole share.
TEST_F(ClientScriptsTest, ClientHooksSetAgainAfterASwitchOffGetNoNewShare)
{
    std::chrono::nanoseconds clock{0};
    m_instrument.clock = &clock;
    make("measurement_v2");
    m_clients->setHookClock([&] { return clock; });
    m_setup->setHookClock([&] { return clock; });
    LuaUtils::Values values(3, 1.0);
    EXPECT_EQ(as(1, "tessaro.on_block_record = function() "
                    "  tessaro.set_lcd_message('busy 4900') end"),
              QString());
    m_log.clear();
    for (int i = 0; i < 3; ++i) {
        m_clients->onBlockValues(0, m_currents, m_variances);
    }
    EXPECT_EQ(m_log, QStringList(QStringLiteral(
                         "3 script: Script hook tessaro.on_block_record (set by remote client "
                         "10.0.0.1) took more than 12 s of the last 60 s and was switched off")));
    EXPECT_FALSE(m_clients->hasHook("on_block_record"));

    // Its budget is what is left of the spent share, so its overrun is the share's switch-off,
    // said once a minute for each client's hook.
    struct Again
    {
        const char *hook;
        quint64 client;
        bool said;
    };
    const Again cases[] = {
        {"on_block_record", 1, false}, {"on_raw_record", 1, true}, {"on_block_record", 2, true}};
    for (const Again &again : cases) {
        SCOPED_TRACE(again.hook + (" by client " + std::to_string(again.client)));
        if (again.client != 1) {
            m_clients->forget(1);
        }
        EXPECT_EQ(as(again.client,
                     QByteArray("tessaro.") + again.hook + " = function() while true do end end"),
                  QString());
        ASSERT_TRUE(m_clients->hasHook(again.hook));
        m_log.clear();
        QElapsedTimer held;
        held.start();
        if (QByteArray(again.hook) == "on_raw_record") {
            m_clients->onRawRecord(values);
        } else {
            m_clients->onBlockValues(0, m_currents, m_variances);
        }
        // Its 1 ms (and at most the grace of 1 s), not the 12 s of a new share, which the call
        // could not have ended before.
        EXPECT_LT(held.elapsed(), 10'000);
        const QString line = QStringLiteral("3 script: Script hook tessaro.%1 (set by %2) took "
                                            "more than 12 s of the last 60 s and was switched off")
                                 .arg(QLatin1String(again.hook), nameOf(again.client));
        EXPECT_EQ(m_log, again.said ? QStringList(line) : QStringList());
        EXPECT_FALSE(m_clients->hasHook(again.hook));
    }

    // The setup's own hooks run on their whole share meanwhile.
    setup("tessaro.on_block_record = function() tessaro.set_lcd_message('busy 4900') end");
    m_log.clear();
    m_setup->onBlockValues(0, m_currents, m_variances);
    m_setup->onBlockValues(0, m_currents, m_variances);
    EXPECT_TRUE(m_log.isEmpty()) << m_log.join('\n').toStdString();
    EXPECT_EQ(setup("return type(tessaro.on_block_record)"), QStringLiteral("function"));

    // Once the clients' time has left the minute, a client's hook has its share again.
    clock += 61s;
    EXPECT_EQ(as(3, "tessaro.on_raw_record = function() "
                    "  tessaro.set_lcd_message('busy 4900') end"),
              QString());
    m_log.clear();
    m_clients->onRawRecord(values);
    m_clients->onRawRecord(values);
    EXPECT_TRUE(m_log.isEmpty()) << m_log.join('\n').toStdString();
    EXPECT_TRUE(m_clients->hasHook("on_raw_record"));
}

// A client's hook that never ends by itself, whether or not it catches the budget's error, costs
// one overrun: at the first opmode change it is ended at its budget and switched off with one line
// naming its client, said by the driver also when the client's log allowance is spent; later
// opmode changes call nothing, and another client's raw hook runs on.
TEST_F(ClientScriptsTest, AClientHookThatNeverEndsCostsOneOverrunAndOneLine)
{
    struct Case
    {
        const char *name;
        QByteArray hook;
    };
    const Case cases[] = {
        {"spins", "function() while true do end end"},
        {"catches the budget's error", "function() while true do pcall(function() "
                                       "  while true do end end) end end"},
        {"waits, then spins", "function() tessaro.wait(10) while true do end end"},
    };
    make("measurement_v2");
    m_clients->setHookBudget(300ms);
    LuaUtils::Values values(3, 1.0);
    quint64 client = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++client;
        ASSERT_EQ(as(client + 100, "n = 0 tessaro.on_raw_record = function() n = n + 1 end"),
                  QString());
        // The client spends its log allowance first.
        ASSERT_EQ(as(client, "for i = 1, 400 do print('a line') end "
                             "tessaro.on_opmode_change = " +
                                 c.hook),
                  QString());
        m_log.clear();
        for (int change = 0; change < 4; ++change) {
            m_clients->onOpmodeChange(m_t + milliseconds(1000 * change),
                                      boost::posix_time::not_a_date_time, QStringLiteral("ions"),
                                      QStringLiteral("offset"));
            m_clients->resumeThreads(m_t + milliseconds(1000 * change + 500),
                                     boost::posix_time::not_a_date_time);
            m_clients->onRawRecord(values);
        }
        EXPECT_EQ(m_log.filter(QStringLiteral("exceeded its time budget")),
                  QStringList(QStringLiteral("3 script: Script hook tessaro.on_opmode_change (set "
                                             "by %1) exceeded its time budget of 300 ms and was "
                                             "switched off")
                                  .arg(nameOf(client))));
        EXPECT_FALSE(m_clients->hasHook("on_opmode_change"));
        // Its own: a name the client's state lacks reads the setup's.
        EXPECT_EQ(as(client, "return type(rawget(tessaro, 'on_opmode_change'))"),
                  QStringLiteral("nil"));
        EXPECT_EQ(as(client + 100, "return n"), QStringLiteral("4"));
        m_clients->forget(client + 100);
    }
}

// The log lines of a client's hooks come out of the client's allowance, which refills over time:
// a burst, then a line a second. So do the failures of its hooks, which the driver reports:
// past the allowance they go unreported, counted in the summary said when the client goes.
// Another client and the setup's own script log as before.
TEST_F(ClientScriptsTest, ClientHookLogLinesAndFailuresAreBoundedPerClientOverTime)
{
    std::chrono::nanoseconds clock{0};
    make("measurement_v2");
    m_clients->setLogClock([&] { return clock; });
    EXPECT_EQ(as(1, "tessaro.on_block_record = function() print('hook line') end"), QString());
    m_log.clear();
    for (int i = 0; i < 300; ++i) {
        m_clients->onBlockValues(0, m_currents, m_variances);
    }
    EXPECT_EQ(m_log.count(QStringLiteral("6 script: hook line")), 200);
    for (int i = 0; i < 10; ++i) {
        clock += 1s;
        m_clients->onBlockValues(0, m_currents, m_variances);
    }
    EXPECT_EQ(m_log.count(QStringLiteral("6 script: hook line")), 210);
    EXPECT_EQ(as(2, "print('a line of another client')"), QString());
    EXPECT_EQ(m_log.count(QStringLiteral("6 script: a line of another client")), 1);

    EXPECT_EQ(as(3, "tessaro.on_raw_record = function() error('raw hook failed') end"), QString());
    LuaUtils::Values values(3, 1.0);
    m_log.clear();
    const auto reportedOf = [&](int calls) {
        int reported = 0;
        for (int i = 0; i < calls; ++i) {
            const QString failure = failureOf([&] { m_clients->onRawRecord(values); });
            if (!failure.isEmpty()) {
                EXPECT_EQ(failure, QStringLiteral("script:1: raw hook failed"));
                ++reported;
            }
        }
        return reported;
    };
    // Each failure takes two lines of the allowance: its traceback, logged by the client's
    // interpreter, and the error the driver logs.
    const int tracebacks = m_log.filter(QStringLiteral("Script error traceback")).size();
    EXPECT_EQ(reportedOf(300), 100);
    EXPECT_EQ(m_log.filter(QStringLiteral("Script error traceback")).size() - tracebacks, 100);
    clock += 10s;
    EXPECT_EQ(reportedOf(10), 5);
    m_clients->forget(3);
    const QRegularExpression summary(
        QStringLiteral("^4 script: Script log output of remote client 10\\.0\\.0\\.3 limited: "
                       "(\\d+) lines"));
    int unreported = 0;
    for (const QString &line : qAsConst(m_log)) {
        unreported += summary.match(line).captured(1).toInt();
    }
    EXPECT_EQ(unreported, 2 * (300 - 100 + 10 - 5));

    // What the setup's functions log for a client comes out of that client's allowance.
    setup("function chatty() for i = 1, 50 do print('chatty line') end end");
    m_log.clear();
    EXPECT_EQ(as(4, "for i = 1, 10 do chatty() end"), QString());
    EXPECT_EQ(m_log.count(QStringLiteral("6 script: chatty line")), 200);

    m_log.clear();
    setup("for i = 1, 300 do print('setup line') end");
    EXPECT_EQ(m_log.count(QStringLiteral("6 script: setup line")), 300);
}

// What a client keeps in its interpreter, script after script, is bounded: the script after which
// its variables and hooks hold more than 16 MB is the one refused, and its interpreter goes with
// its hooks, so the next script of that client starts afresh and the setup's hooks stand again.
// What a client frees counts back.
TEST_F(ClientScriptsTest, ScriptThatTakesItsClientOverItsKeptShareIsTheOneRefused)
{
    make("measurement_v2");
    EXPECT_EQ(as(1, "tessaro.on_raw_record = function(d) d.flow = -1 end small = 'kept'"),
              QString());
    ASSERT_TRUE(m_clients->hasHook("on_raw_record"));
    m_log.clear();
    EXPECT_EQ(as(1, "held = {} for i = 1, 40 do held[i] = ('x'):rep(2^20 - 2^12 + i) end"),
              QStringLiteral("error: script state full for this client: its variables and hooks "
                             "held 40 MB after the script, more than the 16 MB a client may "
                             "keep, and were cleared"));
    EXPECT_EQ(m_log, QStringList(QStringLiteral(
                         "3 script: Script of remote client 10.0.0.1 refused: its variables and "
                         "hooks held 40 MB after it, more than the 16 MB a client may keep, and "
                         "were cleared")));
    EXPECT_FALSE(m_clients->hasHook("on_raw_record"));
    EXPECT_EQ(as(1, "return tostring(held) .. ' ' .. tostring(small)"), QStringLiteral("nil nil"));
    EXPECT_EQ(as(2, "return 1 + 1"), QStringLiteral("2"));

    // 5 MiB a run: three fit, the fourth goes over; freed data counts back. Equal strings are
    // one: each run's differs.
    const QByteArray keep5 =
        "chunks = chunks or {} chunks[#chunks + 1] = ('x'):rep(5 * 2^20 + #chunks)";
    for (int run = 0; run < 3; ++run) {
        EXPECT_EQ(as(1, keep5), QString()) << run;
    }
    EXPECT_TRUE(as(1, keep5).startsWith(QStringLiteral("error: script state full")));
    for (int run = 0; run < 3; ++run) {
        EXPECT_EQ(as(1, keep5), QString()) << run;
    }
    EXPECT_EQ(as(1, "chunks = nil"), QString());
    for (int run = 0; run < 3; ++run) {
        EXPECT_EQ(as(1, keep5), QString()) << run;
    }

    // What a hook grows is checked at each of its calls, not at the client's next script: past
    // the client's part the hook goes with the interpreter, said once. Each call finds the hooks'
    // share whole (a minute has passed on its clock), so that on a loaded machine these calls,
    // which build megabytes, are never cut for the time they took.
    std::chrono::nanoseconds hookClock{0};
    m_clients->setHookClock([&hookClock] { return hookClock += std::chrono::minutes(1); });
    EXPECT_EQ(as(3, "tessaro.on_raw_record = function() grown = grown or {} "
                    "  grown[#grown + 1] = ('x'):rep(5 * 2^20 + #grown) end"),
              QString());
    LuaUtils::Values values(3, 1.0);
    m_log.clear();
    for (int call = 0; call < 6 && m_clients->hasHook("on_raw_record"); ++call) {
        m_clients->onRawRecord(values);
    }
    EXPECT_FALSE(m_clients->hasHook("on_raw_record"));
    ASSERT_EQ(m_log.size(), 1);
    EXPECT_TRUE(m_log[0].contains(QRegularExpression(
        QStringLiteral("^3 script: Script hook tessaro.on_raw_record \\(set by remote client "
                       "10.0.0.3\\) left its state holding 2\\d MB, more than the 16 MB a "
                       "client may keep, and was switched off$"))))
        << m_log[0].toStdString();
}

// A helper holds what its client keeps, not what its scripts once used: after a script that
// built tens of megabytes and dropped them, the helper's memory is back near where it was.
TEST_F(ClientScriptsTest, AHelperGivesBackWhatItsScriptsUsedAndDropped)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators keep freed memory";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "the sanitizers' allocators keep freed memory";
#endif
#endif
    make("measurement_shared");
    ASSERT_EQ(as(1, "return 1"), QStringLiteral("1"));
    const auto residentMegabytes = [this] {
        QFile status(QStringLiteral("/proc/%1/status").arg(m_clients->processOf(1)));
        if (!status.open(QIODevice::ReadOnly)) {
            return qint64(-1);
        }
        const QRegularExpression resident(QStringLiteral("VmRSS:\\s+(\\d+) kB"));
        return resident.match(QString::fromLatin1(status.readAll())).captured(1).toLongLong() /
               1024;
    };
    const qint64 before = residentMegabytes();
    ASSERT_GT(before, 0);
    EXPECT_EQ(as(1, "local t = {} for i = 1, 500000 do t[i] = 'item ' .. i end return #t"),
              QStringLiteral("500000"));
    // The script held some 40 MB of small pieces.
    EXPECT_LT(residentMegabytes(), before + 12) << before;
}

// A helper reads nothing else while its client's chunk or hook runs: a hook of that client that
// the driver meets meanwhile (the next record during a long chunk, or the same hook again through
// an ask of the running one) is passed over, and the chunk and the hook each get their own answer
// from an interpreter that goes on.
TEST_F(ClientScriptsTest, AHookOfAClientWhoseCodeRunsIsPassedOver)
{
    make("measurement_v2");
    ASSERT_EQ(as(1, "tessaro.on_raw_record = function(d) "
                    "  hooked = (hooked or 0) + 1 d.flow = -1 tessaro.set_lcd_message('nested') "
                    "end"),
              QString());
    const qint64 helper = m_clients->processOf(1);
    m_log.clear();

    std::optional<std::pair<bool, QVariant>> answer;
    m_clients->run(
        1, nameOf(1), QStringLiteral("account 1"), "while true do end", 300ms,
        [&answer](bool failed, const QVariant &result) { answer.emplace(failed, result); });
    LuaUtils::Values values(3, 1.0);
    EXPECT_EQ(failureOf([&] { m_clients->onRawRecord(values); }), QString());
    EXPECT_EQ(values(1), 1.0);
    QElapsedTimer waited;
    waited.start();
    while (!answer && waited.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->first);
    EXPECT_EQ(answer->second.toString(),
              QStringLiteral("script exceeded its time budget of 300 ms"));

    std::optional<double> inner;
    m_instrument.nested = [&] {
        LuaUtils::Values again(3, 1.0);
        EXPECT_EQ(failureOf([&] { m_clients->onRawRecord(again); }), QString());
        inner = again(1);
    };
    EXPECT_EQ(failureOf([&] { m_clients->onRawRecord(values); }), QString());
    m_instrument.nested = nullptr;
    EXPECT_EQ(values(1), -1.0);
    EXPECT_EQ(inner, std::optional<double>(1.0));
    EXPECT_EQ(as(1, "return hooked"), QStringLiteral("1"));
    EXPECT_EQ(m_clients->processOf(1), helper);
    // The script cut off at its budget is said once, for the operator; nothing else.
    EXPECT_EQ(m_log, QStringList(QStringLiteral("6 script: The script of remote client 10.0.0.1 "
                                                "was ended at its budget of 300 ms")));
}

// A file of the host's on a disk that stops answering: a process the host started itself would
// get a copy of its descriptor and close it on its way to the helper program, and the start, with
// the thread that waits for it, would wait for the disk. A new client's interpreter comes from
// the launcher, which holds no file of the host's.
TEST_F(ClientScriptsTest, ANewClientsInterpreterStartsWhileADiskTheHostWritesHangs)
{
    TestSupport::FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    make("measurement_shared");
    ASSERT_EQ(as(1, "return 1"), QStringLiteral("1"));
    QFile held(disk.path() + QStringLiteral("/day.records"));
    ASSERT_TRUE(held.open(QIODevice::WriteOnly));
    ASSERT_EQ(held.write("a line\n"), 7);
    ASSERT_TRUE(held.flush());
    for (const TestSupport::FaultDisk::Call call :
         {TestSupport::FaultDisk::Call::Flush, TestSupport::FaultDisk::Call::Release}) {
        SCOPED_TRACE(TestSupport::FaultDisk::callName(call));
        disk.clearRules();
        disk.injectFrom(call, TestSupport::FaultDisk::Fault::Hang, 1);
        TestSupport::HangGuard guard(disk, std::chrono::seconds(20));
        const quint64 client = call == TestSupport::FaultDisk::Call::Flush ? 2 : 3;
        QElapsedTimer waited;
        waited.start();
        EXPECT_EQ(as(client, "return 2"), QStringLiteral("2"));
        // Within the start's bound, which the held start would have taken whole.
        EXPECT_LT(waited.elapsed(), ClientScripts::kStartBound.count());
        EXPECT_NE(m_clients->processOf(client), m_clients->processOf(1));
        EXPECT_FALSE(guard.hadToRelease()) << "the start waited for the disk";
        disk.clearRules();
    }
    held.close();
}

// What the clients are owed in one call of the driver goes to them all at once and is waited for
// once: four clients whose coroutines spin when the tick wakes them, and a fifth stuck in a C call,
// hold the driver one hook budget and the grace, not five budgets. Each spinning coroutine is
// switched off by its own helper, which goes on; the stuck one is passed over and ended, said once.
TEST_F(ClientScriptsTest, ClientsWokenInOneTickAreWaitedForOnceTogether)
{
    ClientScripts::setProgram(QStringLiteral(TEST_SCRIPT_CLIENT));
    make("measurement_v2");
    // The coroutines' first part, up to their wait, ends by itself under the fixture's budget;
    // what they do once woken never ends, under this one.
    constexpr std::chrono::milliseconds kBudget{3000};
    std::vector<qint64> helpers;
    for (quint64 client = 1; client <= 5; ++client) {
        ASSERT_EQ(as(client, client == 5 ? QByteArray("tessaro.on_opmode_change = function() "
                                                      "  tessaro.wait(100) never_returns() end")
                                         : QByteArray("tessaro.on_opmode_change = function() "
                                                      "  tessaro.wait(100) while true do end end")),
                  QString());
        // The hook of the client that set it last stands: each starts its coroutine in turn.
        m_clients->onOpmodeChange(m_t, boost::posix_time::not_a_date_time, QStringLiteral("ions"),
                                  QStringLiteral("offset"));
        helpers.push_back(m_clients->processOf(client));
    }
    m_log.clear();
    m_clients->setHookBudget(kBudget);
    QElapsedTimer held;
    held.start();
    m_clients->resumeThreads(m_t + milliseconds(1000), boost::posix_time::not_a_date_time);
    // One budget and the grace at most; five in turn would be 16 s and more.
    EXPECT_LT(held.elapsed(), 2 * (kBudget + ClientScripts::kGrace).count());
    EXPECT_EQ(m_log.filter(QStringLiteral("exceeded its time budget of 3 s")).size(), 5)
        << m_log.join('\n').toStdString();
    EXPECT_EQ(m_log.filter(nameOf(5)).size(), 1) << m_log.join('\n').toStdString();
    for (quint64 client = 1; client <= 4; ++client) {
        EXPECT_EQ(m_clients->processOf(client), helpers[client - 1]) << client;
    }
    EXPECT_EQ(m_clients->processOf(5), -1);
    EXPECT_TRUE(m_log.filter(QStringLiteral("took more than")).isEmpty())
        << "the one wait was counted once for each client, five times in all";
}

// A helper starts off the driver's thread: while new sessions' first scripts wait for helpers
// that take 2.5 s each to start, a timer of the driver's thread ticks on. Starts are
// rationed, two of one account at a time: the third session of an account waits for a second wave,
// while another account's session is not held behind them. A helper that is not there is said to be
// missing.
TEST_F(ClientScriptsTest, HelpersStartWhileTheDriversThreadGoesOn)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString slow = dir.filePath(QStringLiteral("slow-script-client"));
    {
        QFile script(slow);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // The launcher runs as it is; each helper sleeps 2.5 s before it runs.
        script.write(
            QByteArray("#!/bin/bash\n[ \"$1\" = --launcher ] || sleep 2.5\nexec -a \"$0\" ") +
            QByteArray(TEST_SCRIPT_CLIENT) + " \"$@\"\n");
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    ClientScripts::setProgram(slow);
    make("measurement_shared");
    qint64 last = AskedBoard::steadyMs();
    qint64 longestGap = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &tick, [&] {
        const qint64 now = AskedBoard::steadyMs();
        longestGap = std::max(longestGap, now - last);
        last = now;
    });
    tick.start(10);
    std::vector<std::shared_ptr<std::optional<QString>>> answers;
    std::vector<qint64> answeredAt(4, 0);
    const qint64 began = AskedBoard::steadyMs();
    for (quint64 client = 1; client <= 4; ++client) {
        answers.push_back(std::make_shared<std::optional<QString>>());
        const QString account =
            client <= 3 ? QStringLiteral("account station") : QStringLiteral("account other");
        m_clients->run(client, nameOf(client), account, "return 1", kFittingBudget,
                       [&, client, answer = answers.back()](bool, const QVariant &result) {
                           answer->emplace(result.toList().value(0).toString());
                           answeredAt[client - 1] = AskedBoard::steadyMs() - began;
                       });
    }
    ASSERT_TRUE(waitForAll(answers));
    tick.stop();
    for (const auto &answer : answers) {
        EXPECT_EQ(**answer, QStringLiteral("1"));
    }
    // A start held the driver's thread for its 2.5 s, which it could not have ended before; a
    // tick late by a loaded machine less. The start's own bound, 5 s, leaves as much to a
    // loaded machine for the start beyond the sleep.
    EXPECT_LT(longestGap, 2400);
    EXPECT_GE(answeredAt[2], 4900) << "the account's third start waits for the first two";
    EXPECT_LT(answeredAt[3], answeredAt[2]) << "another account's start waits behind them";

    ClientScripts::setProgram(dir.filePath(QStringLiteral("tessaro-script-client")));
    m_clients->forget(1);
    EXPECT_EQ(as(1, "return 1"), QStringLiteral("error: The client's script interpreter could not "
                                                "be started (the helper program %1 is missing)")
                                     .arg(dir.filePath(QStringLiteral("tessaro-script-client"))));
}

// The asks of all clients together take one share of the driver's thread, an account's sessions
// a part of it: twelve sessions of one account that ask without pause hold the driver's thread
// no more than that part and a second's worth of it, on any machine: what an ask holds is counted
// on the clock its spin is measured on, and paid back before the next. A session of another
// account is answered meanwhile, and no helper is ended for the time its ask waited.
TEST_F(ClientScriptsTest, AsksOfManyClientsTakeOneShareTogether)
{
    make("measurement_v2");
    std::vector<std::shared_ptr<std::optional<QString>>> answers;
    const qint64 began = AskedBoard::steadyMs();
    for (quint64 client = 1; client <= 12; ++client) {
        answers.push_back(std::make_shared<std::optional<QString>>());
        start(client, "while true do tessaro.set_lcd_message('spin 20') end", 3s, answers.back(),
              QStringLiteral("account station"));
    }
    auto other = std::make_shared<std::optional<QString>>();
    start(13, "return 1", kFittingBudget, other, QStringLiteral("account other"));
    answers.push_back(other);
    ASSERT_TRUE(waitForAll(answers));
    const qint64 ended = AskedBoard::steadyMs();
    EXPECT_EQ(**other, QStringLiteral("1"));
    for (std::size_t i = 0; i + 1 < answers.size(); ++i) {
        EXPECT_TRUE(answers[i]->value().startsWith(QStringLiteral("error: ")))
            << answers[i]->value().toStdString();
    }
    qint64 spun = 0;
    for (const auto &[from, to] : m_instrument.spins) {
        spun += to - from;
    }
    ASSERT_GT(ended - began, 2000);
    const auto part = [](std::chrono::milliseconds share) { return double(share.count()) / 1000; };
    // One ask of 20 ms may begin as the part is spent.
    EXPECT_LE(double(spun), part(ClientScripts::kAccountRequestShare) * double(ended - began) +
                                double(ClientScripts::kAccountRequestShare.count()) + 20)
        << spun << " ms of " << (ended - began) << " ms";
    EXPECT_TRUE(m_log.filter(QStringLiteral("its interpreter was ended")).isEmpty())
        << m_log.join('\n').toStdString();
}

// A helper's messages are numbered and shaped: a message of a kind the driver does not know, of a
// wrong shape, or an answer numbered for another request ends the helper with one line saying
// what it sent; the client's script gets its error, and its next one a new interpreter.
TEST_F(ClientScriptsTest, AHelperThatBreaksTheProtocolIsEnded)
{
    struct Case
    {
        const char *name;
        QByteArray code;
        QString sent;
    };
    const Case cases[] = {
        {"unknown kind", "send_message('hello', 1) while true do end",
         QStringLiteral("a message of unknown kind \"hello\"")},
        {"ask of a wrong shape", "send_message('ask', 1) while true do end",
         QStringLiteral("an \"ask\" of a wrong shape")},
        {"done of another request", "send_message('done', 99) while true do end",
         QStringLiteral("a \"done\" numbered 99 where 2 was due")},
    };
    ClientScripts::setProgram(QStringLiteral(TEST_SCRIPT_CLIENT));
    make("measurement_shared");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_clients->forget(1);
        m_log.clear();
        EXPECT_EQ(as(1, c.code), QStringLiteral("error: The client's script interpreter ended"));
        EXPECT_EQ(m_log, QStringList(QStringLiteral("3 script: The script interpreter of remote "
                                                    "client 10.0.0.1 broke the protocol (%1): "
                                                    "it was ended")
                                         .arg(c.sent)));
        EXPECT_EQ(as(1, "return 1"), QStringLiteral("1"));
    }

    // A script the channel cannot carry is refused as such, not as an overrun of its budget.
    const int room = HelperProcess::MessageChannel::kMaxMessageBytes - 4096;
    EXPECT_EQ(as(1, QByteArray(room + 1, ' ')),
              QStringLiteral("error: script too long: %1 bytes, more than the %2 a script may have")
                  .arg(room + 1)
                  .arg(room));
    EXPECT_EQ(as(1, "return 1"), QStringLiteral("1"));
}

} // namespace
