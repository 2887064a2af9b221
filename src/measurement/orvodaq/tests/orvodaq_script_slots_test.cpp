#include "measurement/orvodaq/orvodaq_script_slots.h"

#include "measurement/dravik/sim/board_simulator.h"
#include "measurement/orvodaq/client_scripts.h"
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
#include <QHash>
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
        // Clients' scripts and hooks that end by themselves run under a minute, which a loaded
        // machine never spends on them; a test of code that never ends sets a short budget.
        driver->setRemoteScriptBudget(std::chrono::seconds(60));
        QCoreApplication::processEvents();
        return driver;
    }

    // The first result of runScript(script, id): error flag and result.
    static std::pair<bool, QVariant> remote(OrvoDaqInstrument &driver, const QByteArray &script)
    {
        QSignalSpy results(&driver, &OrvoDaqInstrument::scriptResult);
        driver.runScript(script, 7);
        // A script after another one since the last tick waits for the next tick; a client's
        // first waits for its helper, which a loaded machine starts late.
        if (results.isEmpty()) {
            results.wait(60'000);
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

    // Runs code as client n ("remote client 10.0.0.<n>") and returns its results, or "error"
    // and the error's text.
    static QVariantList asClient(OrvoDaqInstrument &driver, quint64 client, const QByteArray &code)
    {
        static int nextId = 1000;
        const int id = ++nextId;
        QSignalSpy results(&driver, &OrvoDaqInstrument::scriptResult);
        static_cast<ScriptableInstrument &>(driver).runClientScript(
            code, id, client, QStringLiteral("remote client 10.0.0.%1").arg(client),
            QStringLiteral("account a%1").arg(client));
        for (;;) {
            for (const QList<QVariant> &result : results) {
                if (result.at(0).toInt() == id) {
                    return result.at(1).toBool()
                               ? QVariantList{QStringLiteral("error"), result.at(2)}
                               : result.at(2).toList();
                }
            }
            if (!results.wait(20000)) {
                return {QStringLiteral("no answer")};
            }
        }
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
    scripts->runClientScript("return 6 * 7", 11, 1, QStringLiteral("a local client"),
                             QStringLiteral("local account"));
    EXPECT_TRUE(answers.empty()) << "answers are queued into the receiver's thread";
    ASSERT_TRUE(waitUntil([&] { return !answers.empty(); }, 10000));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].first, 11);
    EXPECT_EQ(answers[0].second.toList(), QVariantList({42.0}));
}

TEST_F(OrvoDaqScriptSlotsTest, RemoteScriptsRunOneAfterAnotherWhileTheMeasurementGoesOn)
{
    auto driver = makeDriver(true);
    driver->setRemoteScriptBudget(std::chrono::milliseconds(300));
    driver->start();
    ASSERT_EQ(driver->state(), InstrumentState::Measuring);
    QSignalSpy results(driver.get(), &OrvoDaqInstrument::scriptResult);
    QSignalSpy records(driver.get(), &OrvoDaqInstrument::measuredRecord);
    // Three endless scripts handed over at once: the driver waits for none of them.
    for (int id = 1; id <= 3; ++id) {
        driver->runScript("while true do end", id);
    }
    EXPECT_TRUE(results.isEmpty());
    ASSERT_TRUE(waitUntilCount(results, 3));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(results.at(i).at(0).toInt(), i + 1);
        EXPECT_TRUE(results.at(i).at(1).toBool());
        EXPECT_EQ(results.at(i).at(2).toString(),
                  QStringLiteral("script exceeded its time budget of 300 ms"));
    }
    EXPECT_GE(records.size(), 3) << "the measurement went on while they ran";

    // Beyond the waiting room the answer comes at once.
    driver->runScript("while true do end", 9);
    int refused = 0;
    for (int id = 10; id < 12 + OrvoDaqInstrument::kMaxWaitingScripts; ++id) {
        const int before = results.size();
        driver->runScript("return 1", id);
        if (results.size() > before) {
            ++refused;
            EXPECT_EQ(results.last().at(0).toInt(), id);
            EXPECT_EQ(results.last().at(2).toString(),
                      QStringLiteral("Too many scripts are waiting"));
        }
    }
    EXPECT_EQ(refused, 2);
    // Every waiting script is answered, also after the stop.
    driver->stop();
    ASSERT_TRUE(waitUntilCount(results, 3 + 1 + OrvoDaqInstrument::kMaxWaitingScripts + 2));
}

TEST_F(OrvoDaqScriptSlotsTest, HooksAndCoroutinesAReplacedByAClientAreSwitchedOffAtTheirBudget)
{
    auto driver = makeDriver(true);
    // The hooks' budget is the remote one at the start: short, for hooks that never end. The
    // chunks, which end by themselves, then run under a minute.
    driver->setRemoteScriptBudget(std::chrono::milliseconds(300));
    driver->start();
    driver->setRemoteScriptBudget(std::chrono::seconds(60));
    QSignalSpy records(driver.get(), &OrvoDaqInstrument::measuredRecord);
    // Hooks that never end, left behind by a client's script.
    remote(*driver, "tessaro.on_raw_record = function() while true do end end "
                    "tessaro.on_opmode_change = function() while true do end end");
    const QString rawOff = QStringLiteral("Script hook tessaro.on_raw_record (set by a remote "
                                          "client) exceeded its time budget of 300 ms and was "
                                          "switched off");
    ASSERT_TRUE(waitUntil([&] { return logged(rawOff) == 1; }, 60'000));
    const int before = records.size();
    ASSERT_TRUE(waitUntil([&] { return records.size() >= before + 3; }, 10000));
    // Once: the later records ran without it.
    EXPECT_EQ(logged(rawOff), 1);
    EXPECT_TRUE(log().filter(QStringLiteral("Diagnostic procedure error")).isEmpty());
    driver->measureSingleMode(QStringLiteral("particles"), 3600);
    EXPECT_TRUE(waitUntil(
        [&] {
            return logged(QStringLiteral("Script hook tessaro.on_opmode_change (set by a remote "
                                         "client) exceeded its time budget of 300 ms and was "
                                         "switched off")) == 1;
        },
        10000));
    EXPECT_EQ(remote(*driver, "return type(tessaro.on_raw_record), type(tessaro.on_opmode_change)")
                  .second.toList(),
              QVariantList({QStringLiteral("nil"), QStringLiteral("nil")}));
    driver->stop();
    driver.reset();

    // Lua runs finalisers with hooks off, so none may be made or changed: no newproxy, and the
    // views the hooks get hide their metatables. The hook ends by itself: a driver whose hooks
    // have a budget of seconds.
    driver = makeDriver(true);
    driver->setRemoteScriptBudget(std::chrono::seconds(60));
    driver->start();
    QSignalSpy laterRecords(driver.get(), &OrvoDaqInstrument::measuredRecord);
    remote(*driver, "tessaro.on_raw_record = function(v) seen = getmetatable(v) end");
    const int replaced = laterRecords.size();
    ASSERT_TRUE(waitUntil([&] { return laterRecords.size() >= replaced + 2; }, 10000));
    EXPECT_EQ(remote(*driver, "return type(newproxy), type(seen)").second.toList(),
              QVariantList({QStringLiteral("nil"), QStringLiteral("boolean")}));
    // A reload hands the package's read to a file job and returns: a bound against a hang.
    QElapsedTimer reload;
    reload.start();
    driver->reloadScript();
    EXPECT_LT(reload.elapsed(), 30'000);
    driver->stop();
}

// A client's code that a budget inside its state cannot end, a C call that never returns or
// allocates without end, in a chunk and in a hook of each kind: the measurement goes on, the
// client is cut off within its bound, and another client is answered, while the driver waits for
// the hook too.
TEST_F(OrvoDaqScriptSlotsTest, AClientsCCallThatNeverReturnsHoldsNothingButItself)
{
    ClientScripts::setProgram(QStringLiteral(TEST_SCRIPT_CLIENT));
    m_metadata->variants = {DataprocVariant{true, false, 0, QStringLiteral("raw"), QString()},
                            DataprocVariant{false, true, 1, QStringLiteral("block"), QString()}};
    // Declared before the driver, which sends a record as it ends.
    QElapsedTimer clock;
    clock.start();
    QList<qint64> recordTimes;
    auto driver = makeDriver(true);
    // The budget of the hooks, taken at the start: four hooks that each hold the driver for it
    // and the grace fit in the hooks' share of a minute. The chunks that never end by themselves
    // run under a longer one, so that a chunk that held the driver (for 6 s) stands apart from a
    // tick a loaded machine delayed; those that end by themselves run under a minute.
    constexpr std::chrono::milliseconds kBudget{2000};
    constexpr std::chrono::milliseconds kEndlessChunkBudget{5000};
    constexpr std::chrono::milliseconds kFittingBudget{60'000};
    driver->setRemoteScriptBudget(kBudget);
    driver->start();
    ASSERT_EQ(driver->state(), InstrumentState::Measuring);
    driver->setRemoteScriptBudget(kFittingBudget);

    QObject::connect(driver.get(), &OrvoDaqInstrument::measuredRecord, driver.get(),
                     [&] { recordTimes << clock.elapsed(); });
    QSignalSpy results(driver.get(), &OrvoDaqInstrument::scriptResult);
    const auto answerOf = [&](int id) -> QVariantList {
        for (const QList<QVariant> &result : results) {
            if (result.at(0).toInt() == id) {
                return result;
            }
        }
        return {};
    };
    const auto longestGapSince = [&](qint64 since) {
        qint64 longest = 0;
        for (int i = 1; i < recordTimes.size(); ++i) {
            if (recordTimes[i] >= since) {
                longest = std::max(longest, recordTimes[i] - recordTimes[i - 1]);
            }
        }
        return longest;
    };
    ScriptableInstrument &scripts = *driver;
    int nextId = 100;
    // Another client's "return 1" is answered after each case.
    const auto otherClientAnswers = [&] {
        const int id = ++nextId;
        scripts.runClientScript("return 1", id, 2, QStringLiteral("remote client 10.0.0.2"),
                                QStringLiteral("account other"));
        return waitUntil([&] { return !answerOf(id).isEmpty(); }, 20000) &&
               answerOf(id).at(2).toList() == QVariantList({1.0});
    };

    struct Case
    {
        const char *name;
        QByteArray code;
        // Makes the driver call the hook; none for a chunk, which runs at once.
        std::function<void()> trigger;
        QString cutOff; // the line that says the client was cut off
        // The trigger waits for the hook on this thread: a request queued before it can only be
        // taken within that wait.
        bool waitsInTrigger = false;
    };
    const QString hookOff = QStringLiteral("Script hook tessaro.%1 (set by remote client "
                                           "10.0.0.1) exceeded its time budget of 2 s and was "
                                           "switched off");
    const QString chunkOff = QStringLiteral("The script of remote client 10.0.0.1 did not end "
                                            "within its budget of 5 s and the grace of 1 s: its "
                                            "interpreter was ended");
    const auto block = [&] {
        auto record = std::make_shared<FullRecord>();
        record->head = std::make_shared<RecordHead>();
        record->head->variant = 1;
        record->data = std::make_shared<RecordData>();
        driver->newDataRecord(record);
    };
    const std::vector<Case> cases = {
        {"chunk that never returns", "never_returns()", {}, chunkOff},
        {"chunk that allocates", "allocates_forever()", {}, chunkOff},
        {"raw-record hook", "tessaro.on_raw_record = function() never_returns() end", [] {},
         hookOff.arg(QLatin1String("on_raw_record"))},
        {"block-record hook", "tessaro.on_block_record = function() allocates_forever() end", block,
         hookOff.arg(QLatin1String("on_block_record")), true},
        {"opmode hook", "tessaro.on_opmode_change = function() never_returns() end",
         [&] { driver->measureSingleMode(QStringLiteral("particles"), 3600); },
         hookOff.arg(QLatin1String("on_opmode_change")), true},
        {"start hook", "tessaro.on_measurement_start = function() allocates_forever() end",
         [&] {
             driver->stop();
             driver->start();
         },
         hookOff.arg(QLatin1String("on_measurement_start")), true},
    };
    // Whether the line that cut off the first client had been said when the other client's
    // answer came.
    QHash<int, int> cutOffSaidAtAnswer;
    int duringId = 0;
    QString duringCutOff;
    QObject::connect(driver.get(), &OrvoDaqInstrument::scriptResult, driver.get(),
                     [&](int id, bool, const QVariant &) {
                         if (id == duringId) {
                             cutOffSaidAtAnswer[id] = logged(duringCutOff);
                         }
                     });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 started = clock.elapsed();
        // The two chunks are cut off with one line alike: each case waits for a line of its own.
        const int cutOffsBefore = logged(c.cutOff);
        const int id = ++nextId;
        // A chunk that sets a hook ends by itself; one that calls C never does.
        driver->setRemoteScriptBudget(c.trigger ? kFittingBudget : kEndlessChunkBudget);
        scripts.runClientScript(c.code, id, 1, QStringLiteral("remote client 10.0.0.1"),
                                QStringLiteral("account station"));
        driver->setRemoteScriptBudget(kFittingBudget);
        if (c.trigger) {
            // The chunk that sets the hook answers at once; then the driver calls it.
            ASSERT_TRUE(waitUntil([&] { return !answerOf(id).isEmpty(); }, 20000));
            EXPECT_FALSE(answerOf(id).at(1).toBool())
                << answerOf(id).at(2).toString().toStdString();
            if (c.waitsInTrigger) {
                // Queued as the server queues it, before the driver waits for the hook.
                duringId = ++nextId;
                duringCutOff = c.cutOff;
                QMetaObject::invokeMethod(
                    scripts.clientRequests(),
                    [&scripts, during = duringId] {
                        scripts.runClientScript("return 1", during, 2,
                                                QStringLiteral("remote client 10.0.0.2"),
                                                QStringLiteral("account other"));
                        // One that asks the board as well.
                        scripts.runClientScript("return tessaro.get_cookie() ~= nil", during + 1, 3,
                                                QStringLiteral("remote client 10.0.0.3"),
                                                QStringLiteral("account other"));
                    },
                    Qt::QueuedConnection);
                ++nextId;
            }
            c.trigger();
        }
        ASSERT_TRUE(waitUntil([&] { return logged(c.cutOff) == cutOffsBefore + 1; }, 30000));
        if (c.waitsInTrigger) {
            ASSERT_TRUE(waitUntil([&] { return !answerOf(duringId).isEmpty(); }, 20000));
            EXPECT_EQ(answerOf(duringId).at(2).toList(), QVariantList({1.0}));
            EXPECT_EQ(cutOffSaidAtAnswer.value(duringId, -1), 0)
                << "the other client waited for the hook's end";
            // Its ask of the board counts in the clients' share, which the hook's wait spends:
            // asked early in the wait it is answered within it, later it waits for the wait's end.
            ASSERT_TRUE(waitUntil([&] { return !answerOf(duringId + 1).isEmpty(); }, 20000));
            EXPECT_FALSE(answerOf(duringId + 1).at(1).toBool())
                << answerOf(duringId + 1).at(2).toString().toStdString();
            EXPECT_EQ(answerOf(duringId + 1).at(2).toList(), QVariantList({true}));
        }
        if (!c.trigger) {
            ASSERT_TRUE(waitUntil([&] { return !answerOf(id).isEmpty(); }, 20000));
            EXPECT_EQ(answerOf(id).at(2).toString(),
                      QStringLiteral("script exceeded its time budget of 5 s"));
        }
        EXPECT_TRUE(otherClientAnswers());
        const int before = recordTimes.size();
        ASSERT_TRUE(waitUntil([&] { return recordTimes.size() >= before + 5; }, 20000));
        // A chunk holds no record (had it held one, 6 s); a hook holds the driver for its budget
        // and the grace, 3 s, once (twice would be 6 s).
        EXPECT_LT(longestGapSince(started), c.trigger ? 5000 : 4000);
    }
    driver->stop();
    ClientScripts::setProgram(QString());
}

// A client's own interpreter reads copies of the setup's values, so that the length operator,
// unpack, table.concat and pairs see them as the setup does, calls the setup's functions with
// copies, and changes nothing of the setup's or of another client's.
TEST_F(OrvoDaqScriptSlotsTest, ClientsReadCopiesOfTheSetupAndCallItsFunctions)
{
    auto driver = makeDriver(true);
    driver->start();
    driver->runScript("setup_list = {10, 20, 30} "
                      "config = {name = 'x', nested = {1, 2}} config.self = config "
                      "function setup_sum(t) local s = 0 for _, v in ipairs(t) do s = s + v end "
                      "return s end "
                      "function setup_fails() error('the setup refuses') end");
    ScriptableInstrument &scripts = *driver;
    QSignalSpy results(driver.get(), &OrvoDaqInstrument::scriptResult);
    int nextId = 0;
    const auto as = [&](quint64 client, const QByteArray &code) -> QVariant {
        const int id = ++nextId;
        scripts.runClientScript(code, id, client,
                                QStringLiteral("remote client 10.0.0.%1").arg(client),
                                QStringLiteral("account a%1").arg(client));
        for (;;) {
            for (const QList<QVariant> &result : results) {
                if (result.at(0).toInt() == id) {
                    return result.at(2);
                }
            }
            if (!results.wait(20000)) {
                return QStringLiteral("no answer");
            }
        }
    };
    EXPECT_EQ(as(1, "local n = 0 for _ in pairs(config) do n = n + 1 end "
                    "return #setup_list, table.concat(setup_list, ','), "
                    "select('#', unpack(setup_list)), n, config.self.self.nested[2], "
                    "setup_sum({1, 2, 3}), setup_sum(setup_list)"),
              QVariant(QVariantList({3.0, QStringLiteral("10,20,30"), 3.0, 3.0, 2.0, 6.0, 60.0})));
    EXPECT_EQ(as(1, "return pcall(setup_sum, {function() end})"),
              QVariant(QVariantList(
                  {false, QStringLiteral("a function of the client cannot be handed to the "
                                         "setup's")})));
    EXPECT_EQ(as(1, "return pcall(setup_fails)").toList().value(1).toString(),
              QStringLiteral("script:1: the setup refuses"));
    // What a client writes is its own copy, gone at its next script; its own names stay its own.
    // The setup's C functions are not the client's to call: it has its own library.
    EXPECT_EQ(as(1, "setup_list[1] = 99 config.name = 'changed' mine = 1 tessaro.log = nil "
                    "return setup_list[1]"),
              QVariant(QVariantList({99.0})));
    EXPECT_EQ(as(1, "return setup_list[1], config.name, mine, type(tessaro.log)"),
              QVariant(QVariantList({10.0, QStringLiteral("x"), 1.0, QStringLiteral("nil")})));
    EXPECT_EQ(as(2, "return mine, type(tessaro.log)"),
              QVariant(QVariantList({QVariant(), QStringLiteral("function")})));
    EXPECT_EQ(driver->runScript("return setup_list[1], config.name, mine, type(tessaro.log)"),
              QVariant(QVariantList(
                  {10.0, QStringLiteral("x"), QVariant(), QStringLiteral("function")})));
    // Each script reads the setup as it stands.
    driver->runScript("setup_list[1] = 5");
    EXPECT_EQ(as(1, "return setup_list[1]"), QVariant(QVariantList({5.0})));
    driver->stop();
}

// A client's hook stands in place of the setup's hook of that name while the client is there,
// and sees the client's own variables; a hook the client sets from inside its hook reaches the
// driver too. Of hooks that several clients set, the last one's runs. When a client goes, its
// hooks go with one line, and the hook that stood before comes back: another client's, else the
// setup's own.
TEST_F(OrvoDaqScriptSlotsTest, HooksOfAClientStandForTheSetupsUntilItGoes)
{
    auto driver = makeDriver(true);
    driver->start();
    driver->runScript(
        "setup_raw = 0 function tessaro.on_raw_record() setup_raw = setup_raw + 1 end");
    ScriptableInstrument &scripts = *driver;
    QSignalSpy results(driver.get(), &OrvoDaqInstrument::scriptResult);
    QSignalSpy records(driver.get(), &OrvoDaqInstrument::measuredRecord);
    int nextId = 0;
    const auto as = [&](quint64 client, const QByteArray &code) -> QVariantList {
        const int id = ++nextId;
        scripts.runClientScript(code, id, client,
                                QStringLiteral("remote client 10.0.0.%1").arg(client),
                                QStringLiteral("account a%1").arg(client));
        for (;;) {
            for (const QList<QVariant> &result : results) {
                if (result.at(0).toInt() == id) {
                    return result.at(1).toBool()
                               ? QVariantList{QStringLiteral("error"), result.at(2)}
                               : result.at(2).toList();
                }
            }
            if (!results.wait(20000)) {
                return {QStringLiteral("no answer")};
            }
        }
    };
    const auto countOf = [&](quint64 client, const char *name) {
        return as(client, QByteArray("return ") + name + " or 0").value(0).toInt();
    };
    const auto setupRaw = [&] { return firstResult(*driver, "return setup_raw").toInt(); };
    const auto recordsPass = [&](int count) {
        const int before = records.size();
        return waitUntil([&] { return records.size() >= before + count; }, 20000);
    };
    ASSERT_TRUE(waitUntil([&] { return setupRaw() > 0; }, 20000));

    EXPECT_EQ(as(2, "function tessaro.on_raw_record() staying = (staying or 0) + 1 end"),
              QVariantList());
    EXPECT_EQ(as(1, "x = 41 function tessaro.on_raw_record() hits = (hits or 0) + x "
                    "  tessaro.on_measurement_start = function() end end "
                    "function tessaro.on_opmode_change() tessaro.wait(100000) end"),
              QVariantList());
    ASSERT_TRUE(waitUntil([&] { return countOf(1, "hits") > 0; }, 20000))
        << log().join('\n').toStdString();
    EXPECT_EQ(countOf(1, "hits") % 41, 0);
    EXPECT_EQ(as(2, "return tostring(x), tostring(hits)"),
              QVariantList({QStringLiteral("nil"), QStringLiteral("nil")}));
    driver->measureSingleMode(QStringLiteral("particles"), 3600);
    const int setupBefore = setupRaw();
    const int stayingBefore = countOf(2, "staying");
    ASSERT_TRUE(recordsPass(3));
    EXPECT_EQ(setupRaw(), setupBefore);
    EXPECT_EQ(countOf(2, "staying"), stayingBefore);

    scripts.forgetClient(1);
    EXPECT_TRUE(waitUntil(
        [&] {
            return logged(QStringLiteral("Script hooks set by remote client 10.0.0.1 removed, as "
                                         "the client has gone: tessaro.on_opmode_change, "
                                         "tessaro.on_measurement_start, "
                                         "tessaro.on_raw_record")) == 1;
        },
        20000))
        << log().join('\n').toStdString();
    EXPECT_TRUE(waitUntil([&] { return countOf(2, "staying") > stayingBefore; }, 20000))
        << log().join('\n').toStdString();
    EXPECT_EQ(setupRaw(), setupBefore);

    scripts.forgetClient(2);
    EXPECT_TRUE(waitUntil(
        [&] {
            return logged(QStringLiteral("Script hooks set by remote client 10.0.0.2 removed, as "
                                         "the client has gone: tessaro.on_raw_record")) == 1;
        },
        20000));
    EXPECT_TRUE(waitUntil([&] { return setupRaw() > setupBefore; }, 20000));
    driver->stop();
}

// Live data kept in clients' states between scripts is bounded per client, per account and for
// all clients together; the script that goes over is refused and its client's state cleared.
TEST_F(OrvoDaqScriptSlotsTest, KeptDataIsBoundedPerClientPerAccountAndInTotal)
{
    auto driver = makeDriver(true);
    driver->start();
    ScriptableInstrument &scripts = *driver;
    QSignalSpy results(driver.get(), &OrvoDaqInstrument::scriptResult);
    int nextId = 0;
    const auto as = [&](quint64 client, const QString &account, const QByteArray &code) {
        const int id = ++nextId;
        scripts.runClientScript(code, id, client, QStringLiteral("client %1").arg(client), account);
        for (;;) {
            for (const QList<QVariant> &result : results) {
                if (result.at(0).toInt() == id) {
                    return std::make_pair(result.at(1).toBool(), result.at(2));
                }
            }
            if (!results.wait(20000)) {
                return std::make_pair(true, QVariant(QStringLiteral("no answer")));
            }
        }
    };
    const auto refusal = [](int held, int limit, const char *who) {
        return QStringLiteral("script state full for this client: its variables and hooks held %1 "
                              "MB after the script, more than the %2 MB %3, and were cleared")
            .arg(held)
            .arg(limit)
            .arg(QLatin1String(who));
    };
    const QString one = QStringLiteral("account one");
    // Strings of about 1 MiB each, within the 64 MB of one run.
    auto answer = as(1, one, "keep = {} for i = 1, 20 do keep[i] = ('x'):rep(2^20 - 2^12 + i) end");
    EXPECT_TRUE(answer.first);
    EXPECT_EQ(answer.second.toString(), refusal(20, 16, "a client may keep"));
    EXPECT_EQ(as(1, one, "return keep").second, QVariant(QVariantList({QVariant()})));
    // Two sessions of one account.
    EXPECT_FALSE(
        as(1, one, "keep = {} for i = 1, 10 do keep[i] = ('x'):rep(2^20 - 2^12 + i) end").first);
    answer = as(2, one, "keep = {} for i = 1, 10 do keep[i] = ('y'):rep(2^20 - 2^12 + i) end");
    EXPECT_TRUE(answer.first);
    EXPECT_EQ(answer.second.toString(), refusal(10, 16, "the sessions of one account may keep"));
    // Five accounts together: 10 MB and three times 14 MB, then one more.
    for (quint64 client = 3; client <= 5; ++client) {
        EXPECT_FALSE(as(client, QStringLiteral("account %1").arg(client),
                        "keep = {} for i = 1, 14 do keep[i] = ('z'):rep(2^20 - 2^12 + i) end")
                         .first);
    }
    answer = as(6, QStringLiteral("account 6"),
                "keep = {} for i = 1, 14 do keep[i] = ('w'):rep(2^20 - 2^12 + i) end");
    EXPECT_TRUE(answer.first);
    EXPECT_EQ(answer.second.toString(), refusal(14, 64, "all clients together may keep"));
    // The others keep theirs.
    EXPECT_EQ(as(3, QStringLiteral("account 3"), "return #keep").second,
              QVariant(QVariantList({14.0})));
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
    // Left out by the client's own interpreter, which runs its scripts as a setup's own.
    EXPECT_EQ(logged(QStringLiteral("Script log output limited: %1 lines (%2 bytes) left out")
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
    // A missing one is said when the operator asks for it; at a start or reload a setup without
    // one is the common case.
    driver->setUserScript(path + QStringLiteral(".missing"));
    EXPECT_FALSE(ranUserScript(*driver, "reload"));
    EXPECT_FALSE(ranUserScript(*driver, "manual")) << "no script ran";
    EXPECT_EQ(logged(QStringLiteral("The user script '%1.missing' does not exist").arg(path)), 1);
    driver->setUserScript(QString());
    EXPECT_FALSE(ranUserScript(*driver, "manual"));
    EXPECT_EQ(logged(QStringLiteral("No user script is set for this setup")), 1);
    driver->stop();
}

// The operator's user script runs on the driver's thread under the hooks' budget: one that never
// ends is stopped with a warning, at the start and at each run the operator asks for, and the
// records keep coming.
TEST_F(OrvoDaqScriptSlotsTest, UserScriptThatNeverEndsIsStoppedAndTheMeasurementGoesOn)
{
    const QString path = m_dir.filePath(QStringLiteral("setup.measurement.lua"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("began = (began or 0) + 1 while true do end\n");
    file.close();
    auto driver = makeDriver(true);
    driver->setRemoteScriptBudget(std::chrono::milliseconds(300));
    driver->setUserScript(path);
    QSignalSpy records(driver.get(), &OrvoDaqInstrument::measuredRecord);
    const QString stopped =
        QStringLiteral("The user script '%1' did not end within 300 ms: it was stopped").arg(path);

    driver->start();
    ASSERT_TRUE(waitUntil([&] { return logged(stopped) == 1; }, 10000))
        << log().join('\n').toStdString();
    const int before = records.size();
    ASSERT_TRUE(waitUntilCount(records, before + 3));
    EXPECT_EQ(driver->state(), InstrumentState::Measuring);
    EXPECT_FALSE(ranUserScript(*driver, "manual"));
    EXPECT_EQ(logged(stopped), 2);
    // Read by a client, whose chunk runs under a minute: the setup's own chunks have the short
    // budget of the hooks.
    driver->setRemoteScriptBudget(std::chrono::seconds(60));
    EXPECT_EQ(asClient(*driver, 1, "return began"), QVariantList({2.0}));
    EXPECT_TRUE(log().filter(QStringLiteral("Script error")).isEmpty());
    const int after = records.size();
    ASSERT_TRUE(waitUntilCount(records, after + 3));
    driver->stop();
}

// An opmode change ends what every host's opmode hook still waits to do, the setup's and each
// client's, whichever hook stands: the setup's, then a client's, then another's set later, then
// the setup's again once both are dropped. Each hook waits as long; once the last one has gone
// on, the earlier ones, had they been kept, would have gone on before it.
TEST_F(OrvoDaqScriptSlotsTest, AnOpmodeChangeAbandonsEveryHostsWaitingOpmodeHook)
{
    auto driver = makeDriver(true);
    driver->start();
    ASSERT_EQ(driver->state(), InstrumentState::Measuring);
    // Long enough to outlast the client script between two changes on a loaded machine. Each
    // host marks a name of its own: a client reads a copy of the setup's where it has none.
    const auto waitThenMark = [](quint64 host) {
        const QByteArray late = "late" + QByteArray::number(host);
        return "function tessaro.on_opmode_change(_, now) tessaro.wait(5000) " + late + " = (" +
               late + " or '') .. now .. ';' end";
    };
    const auto lateOf = [&](quint64 host) {
        const QByteArray code = "return late" + QByteArray::number(host);
        const QVariantList late =
            host == 0 ? driver->runScript(code).toList() : asClient(*driver, host, code);
        return late.value(0).isValid() ? late.value(0).toString() : QStringLiteral("nil");
    };
    driver->runScript(waitThenMark(0));
    driver->measureSingleMode(QStringLiteral("particles"), 3600);
    EXPECT_EQ(asClient(*driver, 1, waitThenMark(1)), QVariantList());
    EXPECT_EQ(lateOf(0), QStringLiteral("nil")) << "the setup's still waits at the change";
    driver->measureSingleMode(QStringLiteral("ions"), 3600);
    EXPECT_EQ(asClient(*driver, 2, waitThenMark(2)), QVariantList());
    EXPECT_EQ(lateOf(1), QStringLiteral("nil"));
    driver->measureSingleMode(QStringLiteral("particles"), 3600);
    EXPECT_EQ(asClient(*driver, 2, "tessaro.on_opmode_change = nil"), QVariantList());
    EXPECT_EQ(asClient(*driver, 1, "tessaro.on_opmode_change = nil"), QVariantList());
    driver->measureSingleMode(QStringLiteral("ions"), 3600);

    ASSERT_TRUE(waitUntil([&] { return lateOf(0) != QStringLiteral("nil"); }, 30000));
    EXPECT_EQ(lateOf(0), QStringLiteral("ions;"));
    EXPECT_EQ(lateOf(1), QStringLiteral("nil"));
    EXPECT_EQ(lateOf(2), QStringLiteral("nil"));
    EXPECT_TRUE(log().filter(QStringLiteral("error")).isEmpty()) << log().join('\n').toStdString();
    driver->stop();
}

// A client whose own script runs at an opmode change cannot be told then: what its opmode hook
// still waits to do is dropped before its next tick, never run.
TEST_F(OrvoDaqScriptSlotsTest, AClientBusyAtAnOpmodeChangeDropsItsWaitingOpmodeHookAfterwards)
{
    auto driver = makeDriver(true);
    // The hook's first part and the chunks that end by themselves run under a minute; only the
    // endless chunk under a short budget.
    driver->setRemoteScriptBudget(std::chrono::seconds(60));
    driver->start();
    QSignalSpy records(driver.get(), &OrvoDaqInstrument::measuredRecord);
    EXPECT_EQ(asClient(*driver, 1,
                       "function tessaro.on_opmode_change() tessaro.wait(1500) late1 = 1 end"),
              QVariantList());
    driver->measureSingleMode(QStringLiteral("particles"), 3600);
    QSignalSpy results(driver.get(), &OrvoDaqInstrument::scriptResult);
    driver->setRemoteScriptBudget(std::chrono::milliseconds(1000));
    static_cast<ScriptableInstrument &>(*driver).runClientScript(
        "while true do end", 1, 1, QStringLiteral("remote client 10.0.0.1"),
        QStringLiteral("account a1"));
    driver->setRemoteScriptBudget(std::chrono::seconds(60));
    driver->measureSingleMode(QStringLiteral("ions"), 3600);
    ASSERT_TRUE(waitUntilCount(results, 1));
    EXPECT_EQ(results.at(0).at(2).toString(),
              QStringLiteral("script exceeded its time budget of 1 s"));
    // Ticks come no faster than one a simulated period: these end past the end of the wait.
    const int before = records.size();
    ASSERT_TRUE(
        waitUntilCount(records, before + 2000 / driver->activeSettings().simulatedPeriodMs));
    EXPECT_EQ(asClient(*driver, 1, "return tostring(late1)"),
              QVariantList({QStringLiteral("nil")}));
    driver->stop();
}

// A client's hook that stands in for a hook the setup has is said when it takes over and when it
// gives back; an opmode that settles no record because of it is warned of, once until one does.
TEST_F(OrvoDaqScriptSlotsTest, AClientsHookStandingInForTheSetupsIsSaid)
{
    auto driver = makeDriver(true);
    driver->start();
    QSignalSpy records(driver.get(), &OrvoDaqInstrument::measuredRecord);
    driver->runScript(
        "function tessaro.on_opmode_change() tessaro.set_measurements_valid(true) end");
    const QString takes = QStringLiteral("The hook tessaro.on_opmode_change set by remote client "
                                         "10.0.0.1 stands in for the setup's own, which is not "
                                         "called while it is set");
    const QString gives = QStringLiteral("The hook tessaro.on_opmode_change set by remote client "
                                         "10.0.0.1 is gone: the setup's own is called again");
    const auto unsettled = [](const char *opmode) {
        return QStringLiteral("No record was settled in opmode '%1': at its start the hook "
                              "tessaro.on_opmode_change set by remote client 10.0.0.1 ran in place "
                              "of the setup's own")
            .arg(QLatin1String(opmode));
    };
    const auto settledSince = [&](int first) {
        for (int i = first; i < records.size(); ++i) {
            if (records.at(i).at(0).value<RawRecordPointer>()->hasSettled) {
                return true;
            }
        }
        return false;
    };

    // A hook the setup does not have takes nothing over.
    asClient(*driver, 1,
             "function tessaro.on_block_record() end "
             "function tessaro.on_opmode_change() end");
    EXPECT_EQ(logged(takes), 1) << "said before the answer";
    EXPECT_TRUE(log().filter(QStringLiteral("on_block_record")).isEmpty());
    driver->measureSingleMode(QStringLiteral("particles"), 3600);
    int first = records.size();
    ASSERT_TRUE(waitUntilCount(records, first + 3));
    EXPECT_FALSE(settledSince(first));
    driver->measureSingleMode(QStringLiteral("ions"), 3600);
    EXPECT_EQ(logged(unsettled("particles")), 1);
    driver->measureSingleMode(QStringLiteral("particles"), 3600);
    driver->measureSingleMode(QStringLiteral("ions"), 3600);
    EXPECT_EQ(logged(unsettled("ions")), 0) << "once";

    asClient(*driver, 1, "tessaro.on_opmode_change = nil");
    EXPECT_EQ(logged(gives), 1);
    driver->measureSingleMode(QStringLiteral("particles"), 3600);
    first = records.size();
    ASSERT_TRUE(waitUntil([&] { return settledSince(first); }, 20000));
    driver->measureSingleMode(QStringLiteral("ions"), 3600);
    EXPECT_EQ(logged(unsettled("particles")), 1);
    EXPECT_EQ(logged(takes), 1);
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
    // The client's script runs beside the measurement, whose own commands go on meanwhile: one
    // output command came of it.
    QList<QByteArray> written;
    const auto processed = simulator.processedCommands();
    for (int i = commands; i < processed.size(); ++i) {
        if (std::uint8_t(processed[i].payload.at(0)) == 4) {
            written.append(processed[i].payload.toHex());
        }
    }
    EXPECT_EQ(written, QList<QByteArray>({QByteArray("048001")}));
    driver->stop();
}

} // namespace
