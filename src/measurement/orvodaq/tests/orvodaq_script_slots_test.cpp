#include "measurement/orvodaq/orvodaq_script_slots.h"

#include "measurement/dravik/sim/board_simulator.h"
#include "measurement/orvodaq/gvtn_loader.h"
#include "support/qt_print.h"
#include "toval/logger.h"
#include "scripthost/lua_limits.h"
#include "toval/pack_loader.h"

#include <boost/signals2/connection.hpp>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <cmath>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace {

using namespace Spectrometer;

const QString kPackage = QStringLiteral(TESSARO_TEST_DATA_DIR "/scripts/orvo_slots");

class OrvoDaqScriptSlotsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        registerMeasurementMetaTypes();
        ASSERT_TRUE(m_dir.isValid());
        m_pack = Toval::openPack(kPackage);
        const GvtnLoader loader(m_pack);
        m_settings = loader.settings;
        m_metadata = std::make_shared<RecordMetadata>(loader.metadata);
        m_connection = Log::rootLogger()->addListener([this](const Log::Entry &entry) {
            if (entry.source.startsWith(QLatin1String("instrument")) ||
                entry.source.startsWith(QLatin1String("script"))) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_log << entry.message;
            }
        });
    }
    void TearDown() override { m_connection.disconnect(); }

    QStringList log()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_log;
    }
    int logged(const QString &message) { return log().count(message); }

    std::unique_ptr<OrvoDaqInstrument> makeDriver(bool simulate, const QString &port = QString())
    {
        OrvoDaqSettings settings = m_settings;
        settings.simulate = simulate;
        settings.stateFile = m_dir.filePath(QStringLiteral("slots-sim.state"));
        // The measurement-script host comes from the driver's default factory.
        auto driver = std::make_unique<OrvoDaqInstrument>(settings, m_metadata, m_pack);
        driver->setConfiguration(
            {{QStringLiteral("serial_port"), port},
             {QStringLiteral("sequence"),
              QVariantList{QVariant(QVariantList{QStringLiteral("ions"), 3600})}}},
            false, {});
        QCoreApplication::processEvents();
        return driver;
    }

    // The first result of runScript(script, id): error flag and result.
    static std::pair<bool, QVariant> remote(OrvoDaqInstrument &driver, const QByteArray &script)
    {
        QSignalSpy results(&driver, &OrvoDaqInstrument::scriptResult);
        driver.runScript(script, 7);
        // A script after another one since the last tick waits for the next tick.
        if (results.isEmpty()) {
            results.wait(10000);
        }
        if (results.size() != 1 || results.at(0).at(0).toInt() != 7) {
            return {true, QStringLiteral("no answer")};
        }
        return {results.at(0).at(1).toBool(), results.at(0).at(2)};
    }

    static QString firstResult(OrvoDaqInstrument &driver, const QByteArray &script)
    {
        const QVariantList list = driver.runScript(script).toList();
        return list.isEmpty() ? QStringLiteral("(none)") : list.first().toString();
    }

    // Whether the user script ran to its end, once it has been read and run.
    static bool ranUserScript(OrvoDaqInstrument &driver, const QByteArray &context)
    {
        std::optional<bool> answer;
        driver.runUserScript(context, [&answer](bool ran) { answer = ran; });
        EXPECT_TRUE(waitUntil([&] { return answer.has_value(); }, 10000));
        return answer.value_or(false);
    }

    static bool waitUntil(const std::function<bool()> &done, int ms)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > ms) {
                return false;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    static bool waitUntilCount(QSignalSpy &spy, int count)
    {
        while (spy.size() < count) {
            if (!spy.wait(10000)) {
                return spy.size() >= count;
            }
        }
        return true;
    }

    QTemporaryDir m_dir;
    std::shared_ptr<Toval::PackLoader> m_pack;
    OrvoDaqSettings m_settings;
    std::shared_ptr<RecordMetadata> m_metadata;
    boost::signals2::connection m_connection;
    std::mutex m_mutex;
    QStringList m_log; // guarded by m_mutex
};

TEST_F(OrvoDaqScriptSlotsTest, RemoteScriptsAnswerWithResultOrError)
{
    auto driver = makeDriver(true);
    const auto before = remote(*driver, "return 1");
    EXPECT_TRUE(before.first);
    EXPECT_FALSE(before.second.isValid());

    driver->start();
    const auto ok = remote(*driver, "return tessaro.api_version, starts");
    EXPECT_FALSE(ok.first);
    EXPECT_EQ(ok.second.toList(), QVariantList({2.0, 1.0}));
    const auto failed = remote(*driver, "error('nope')");
    EXPECT_TRUE(failed.first);
    EXPECT_EQ(failed.second.toString(), QStringLiteral("script:1: nope"));
    // The plain form logs the error's own text.
    EXPECT_FALSE(driver->runScript("error('plain')").isValid());
    EXPECT_EQ(logged(QStringLiteral("script:1: plain")), 1);
    driver->stop();
}

// What the window and the remote server reach through the instrument interface alone.
TEST_F(OrvoDaqScriptSlotsTest, ScriptInterfaceRunsClientScriptsAndAnswersQueued)
{
    auto driver = makeDriver(true);
    driver->start();
    AbstractInstrument &instrument = *driver;
    ScriptableInstrument *scripts = instrument.scriptable();
    ASSERT_NE(scripts, nullptr);
    QObject receiver;
    std::vector<std::pair<int, QVariant>> answers;
    scripts->connectScriptAnswers(&receiver, [&](int id, bool error, const QVariant &result) {
        answers.emplace_back(error ? -id : id, result);
    });
    scripts->runClientScript("return 6 * 7", 11, 1, QStringLiteral("a local client"));
    EXPECT_TRUE(answers.empty()) << "answers are queued into the receiver's thread";
    ASSERT_TRUE(waitUntil([&] { return !answers.empty(); }, 10000));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].first, 11);
    EXPECT_EQ(answers[0].second.toList(), QVariantList({42.0}));
}

TEST_F(OrvoDaqScriptSlotsTest, RemoteScriptsWhileMeasuringRunOnePerTickUnderTheInjectedBudget)
{
    auto driver = makeDriver(true);
    driver->setRemoteScriptBudget(std::chrono::milliseconds(300));
    driver->start();
    ASSERT_EQ(driver->state(), InstrumentState::Measuring);
    QSignalSpy results(driver.get(), &OrvoDaqInstrument::scriptResult);
    QList<int> generations;
    QObject::connect(driver.get(), &OrvoDaqInstrument::scriptResult, driver.get(),
                     [&] { generations << driver->timerGeneration(); });
    // Three endless scripts handed over at once, as queued calls arrive after a long script.
    for (int id = 1; id <= 3; ++id) {
        driver->runScript("while true do end", id);
    }
    ASSERT_EQ(results.size(), 1);
    EXPECT_TRUE(results.at(0).at(2).toString().contains(
        QStringLiteral("script exceeded its time budget of 300 ms")));
    ASSERT_TRUE(waitUntilCount(results, 3));
    // A tick ran between any two of them.
    EXPECT_LT(generations[0], generations[1]);
    EXPECT_LT(generations[1], generations[2]);
    EXPECT_EQ(results.at(2).at(0).toInt(), 3);

    // Beyond the waiting room the answer comes at once.
    int waiting = 0;
    for (int id = 10; id < 10 + 2 * OrvoDaqInstrument::kMaxWaitingScripts; ++id) {
        const int before = results.size();
        driver->runScript("return 1", id);
        if (results.size() == before) {
            ++waiting;
        } else if (results.last().at(1).toBool()) {
            EXPECT_EQ(results.last().at(0).toInt(), id);
            EXPECT_EQ(results.last().at(2).toString(),
                      QStringLiteral("Too many scripts are waiting"));
            break;
        }
    }
    EXPECT_EQ(waiting, OrvoDaqInstrument::kMaxWaitingScripts);
    // Stopping runs what still waits: no client is left without an answer.
    const int answered = results.size();
    driver->stop();
    ASSERT_TRUE(waitUntilCount(results, answered + waiting));
}

TEST_F(OrvoDaqScriptSlotsTest, HooksAndCoroutinesAReplacedByAClientAreSwitchedOffAtTheirBudget)
{
    auto driver = makeDriver(true);
    driver->setRemoteScriptBudget(std::chrono::milliseconds(300));
    driver->start();
    QSignalSpy records(driver.get(), &OrvoDaqInstrument::measuredRecord);
    // Hooks that never end, left behind by a client's script.
    remote(*driver, "tessaro.on_raw_record = function() while true do end end "
                    "tessaro.on_opmode_change = function() while true do end end");
    const QString rawOff = QStringLiteral("Script hook tessaro.on_raw_record exceeded its time "
                                          "budget of 300 ms and was switched off");
    ASSERT_TRUE(waitUntil([&] { return logged(rawOff) == 1; }, 10000));
    const int before = records.size();
    ASSERT_TRUE(waitUntil([&] { return records.size() >= before + 3; }, 10000));
    // Once: the later records ran without it.
    EXPECT_EQ(logged(rawOff), 1);
    EXPECT_TRUE(log().filter(QStringLiteral("Diagnostic procedure error")).isEmpty());
    driver->measureSingleMode(QStringLiteral("particles"), 3600);
    EXPECT_TRUE(waitUntil(
        [&] {
            return logged(QStringLiteral("Script hook tessaro.on_opmode_change exceeded its time "
                                         "budget of 300 ms and was switched off")) == 1;
        },
        10000));
    EXPECT_EQ(remote(*driver, "return type(tessaro.on_raw_record), type(tessaro.on_opmode_change)")
                  .second.toList(),
              QVariantList({QStringLiteral("nil"), QStringLiteral("nil")}));
    // Lua runs finalisers with hooks off, so none may be made or changed: no newproxy, and the
    // views the hooks get hide their metatables.
    remote(*driver, "tessaro.on_raw_record = function(v) seen = getmetatable(v) end");
    const int replaced = records.size();
    ASSERT_TRUE(waitUntil([&] { return records.size() >= replaced + 2; }, 10000));
    EXPECT_EQ(remote(*driver, "return type(newproxy), type(seen)").second.toList(),
              QVariantList({QStringLiteral("nil"), QStringLiteral("boolean")}));
    QElapsedTimer reload;
    reload.start();
    driver->reloadScript();
    EXPECT_LT(reload.elapsed(), 5000);
    driver->stop();
}

TEST_F(OrvoDaqScriptSlotsTest, RemoteScriptLogsAtMostItsShareAndOneLineOnTheRest)
{
    auto driver = makeDriver(true);
    driver->start();
    const auto answer = remote(*driver, "for i = 1, 5000 do tessaro.log('line ' .. i) end "
                                        "return 'done'");
    EXPECT_EQ(answer.second.toList(), QVariantList({QStringLiteral("done")}));
    const QStringList lines = log().filter(QRegularExpression(QStringLiteral("^line \\d+$")));
    EXPECT_EQ(lines.size(), LuaUtils::LogLimitScope::kDefaultMaxLines);
    EXPECT_EQ(logged(QStringLiteral("Script log output of a remote client limited: %1 lines (%2 "
                                    "bytes) left out")
                         .arg(5000 - LuaUtils::LogLimitScope::kDefaultMaxLines)
                         .arg(43201)), // the bytes of "line 101" to "line 5000"
              1);
    // The share of a run is the client's: its allowance has room for the next run's lines.
    remote(*driver, "tessaro.log('again')");
    EXPECT_EQ(logged(QStringLiteral("again")), 1);
    driver->stop();
}

TEST_F(OrvoDaqScriptSlotsTest, UserScriptRunsWithItsContextAndKeepsItAfterAnError)
{
    const QString path = m_dir.filePath(QStringLiteral("setup.measurement.lua"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("seen = (seen or '') .. tessaro.context .. ';'\n"
               "if tessaro.context == 'manual' then error('manual run fails') end\n");
    file.close();
    auto driver = makeDriver(true);
    driver->setUserScript(path);

    driver->start();
    EXPECT_TRUE(waitUntil([&] { return firstResult(*driver, "return seen") == "init;"; }, 10000));
    EXPECT_EQ(firstResult(*driver, "return tessaro.context"), QString());
    EXPECT_EQ(logged(QStringLiteral("Running user script '%1'").arg(path)), 1);

    EXPECT_FALSE(ranUserScript(*driver, "manual")) << "the answer tells the failure";
    // Lua shortens long chunk names from the front.
    const QStringList errors = log().filter(QStringLiteral("Script error: "));
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].endsWith(QStringLiteral("setup.measurement.lua:2: manual run fails")))
        << errors[0].toStdString();
    EXPECT_EQ(firstResult(*driver, "return tessaro.context"), QStringLiteral("manual"));

    // A reload runs the package script afresh, then the user script with "reload".
    driver->reloadScript();
    EXPECT_TRUE(waitUntil([&] { return firstResult(*driver, "return seen") == "reload;"; }, 10000));
    EXPECT_TRUE(ranUserScript(*driver, "later")) << "one that ran to its end";
    driver->setUserScript(path + QStringLiteral(".missing"));
    EXPECT_FALSE(ranUserScript(*driver, "manual")) << "no script ran";
    driver->stop();
}

TEST_F(OrvoDaqScriptSlotsTest, PersistentValueSetByScriptSurvivesARestart)
{
    {
        auto driver = makeDriver(true);
        driver->start();
        EXPECT_EQ(firstResult(*driver, "return tessaro.get_persistent('flow_target')"),
                  QStringLiteral("1.5")); // the package's default
        driver->runScript("tessaro.set_persistent('flow_target', 3.25)");
        driver->stop();
    }
    auto driver = makeDriver(true);
    driver->start();
    EXPECT_EQ(firstResult(*driver, "return tessaro.get_persistent('flow_target')"),
              QStringLiteral("3.25"));
    driver->stop();
}

TEST_F(OrvoDaqScriptSlotsTest, SetSettingIsTakenOverAfterTheScriptReturns)
{
    auto driver = makeDriver(true);
    driver->start();

    EXPECT_EQ(firstResult(*driver, "tessaro.set_setting('simulated_period', 50) return 'set'"),
              QStringLiteral("set"));
    EXPECT_EQ(driver->configuration().value(QStringLiteral("simulated_period")).toInt(), 50);
    EXPECT_EQ(driver->activeSettings().simulatedPeriodMs, 100); // not under the running script
    QCoreApplication::processEvents();
    EXPECT_EQ(driver->activeSettings().simulatedPeriodMs, 50);

    EXPECT_EQ(firstResult(*driver, "local ok, e = pcall(tessaro.set_setting, 'sequence', 5) "
                                   "return e"),
              QStringLiteral("Configuration error: Total duration of measurement cycle is zero."));
    driver->stop();
}

TEST_F(OrvoDaqScriptSlotsTest, OperationsCheckChannelsAndKeepTheirValues)
{
    auto driver = makeDriver(true);
    const int channels = driver->controlTable().size();
    ASSERT_EQ(channels, 1);

    driver->setPidOutputLimits(-1, 0.5, 4.0);
    driver->setPidOutputLimits(channels, 0.5, 4.0);
    EXPECT_EQ(logged(QStringLiteral(
                  "Possible software bug: invalid channel number (setPidOutputLimits).")),
              2);
    EXPECT_FALSE(driver->controlTable()[0].limitsSet);

    driver->setPidWarmUpRamp(0, true, 5.0);
    driver->setPidWarmUpRamp(0, false, 7.0);
    EXPECT_FALSE(driver->controlTable()[0].rampSet);
    EXPECT_EQ(driver->controlTable()[0].rampLimit, 5.0); // a disabled ramp keeps its limit

    driver->finishWarmUp();
    driver->finishWarmUp();
    EXPECT_EQ(logged(QStringLiteral("Warm up finished.")), 1);
    EXPECT_FALSE(driver->isWarmingUp());

    const int before = log().size();
    EXPECT_EQ(driver->setDigitalOutputs(0xFFFF, 0xFFFF), 0); // simulation: nothing to set
    EXPECT_EQ(log().size(), before);
    EXPECT_EQ(driver->cookie(), -2);
}

TEST_F(OrvoDaqScriptSlotsTest, ScriptDrivesTheBoardsDigitalOutputsAndWarmUp)
{
    const Dravik::ScopedDeviceTimeouts patience;
    Dravik::BoardSettings board;
    board.resultPeriodMs = 20;
    board.powerOnRegister = 0; // a fresh power-on: the driver warms up
    Dravik::BoardSimulator simulator(board);
    auto driver = makeDriver(false, simulator.slavePath());

    driver->start();
    ASSERT_TRUE(driver->hasDevice());
    // on_measurement_start returned at once, which ends the warm-up and writes 2.
    EXPECT_EQ(logged(QStringLiteral("Warm up finished.")), 1);
    EXPECT_EQ(driver->cookie(), 2);

    int outputs = 0;
    for (const Dravik::ProcessedCommand &command : simulator.processedCommands()) {
        outputs += std::uint8_t(command.payload.at(0)) == 4 ? 1 : 0;
    }
    const int commands = simulator.processedCommands().size();
    EXPECT_TRUE(remote(*driver, "tessaro.set_digout('1x0xxxxxxxxxxxx1')").second.isValid());
    // A command sent while measuring is not awaited by the driver: the board is.
    EXPECT_TRUE(simulator.waitForCommands(
        4, outputs + 1, std::chrono::milliseconds(Dravik::ScopedDeviceTimeouts::kPatientMs)));
    const auto processed = simulator.processedCommands();
    ASSERT_EQ(processed.size(), commands + 1);
    EXPECT_EQ(processed.last().payload.toHex(), QByteArray("048001"));
    driver->stop();
}

} // namespace
