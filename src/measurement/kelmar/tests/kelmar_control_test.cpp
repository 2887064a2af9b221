// Control, variables, the opmode cycle, last values and discovery, against the simulator.

#include "measurement/kelmar/kelmar_instrument.h"

#include "measurement/kelmar/kelmar_protocol.h"
#include "measurement/kelmar/tests/kelmar_link_fixture.h"
#include "measurement/runtime/varstore.h"
#include "support/error_message.h"
#include "support/qt_print.h"
#include "toval/errors.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace KelmarLinkFixture;
using boost::posix_time::ptime;

const QVariantList kSequence{QVariantList{"ions", 20}, QVariantList{"offset", 10}};

class KelmarControl : public LinkTest
{
protected:
    QVariantMap configuration(QVariantList sequence = kSequence) const
    {
        return {{"address", QStringLiteral("127.0.0.1:%1").arg(m_sim->tcpPort())},
                {"auto_discover", false},
                {"sequence", sequence}};
    }

    // The values of "i_am_controlling" reported so far, in order.
    QVariantList controlling(const QSignalSpy &spy) const
    {
        QVariantList values;
        for (const auto &args : spy) {
            for (const StateValue &v : args[0].value<StateValueList>()) {
                if (v.name == QLatin1String("i_am_controlling")) {
                    values << v.value;
                }
            }
        }
        return values;
    }

    QTemporaryDir m_dir;
};

TEST_F(KelmarControl, GainingControlSendsTheStoreAndStartsTheCycle)
{
    startSim().setRecordsEnabled(false);
    auto store = std::make_shared<VarStore>(
        m_dir.filePath("state.yaml"),
        QVector<QPair<QString, QString>>{{"flow_set", "Flow"}, {"gain", "Gain"}});
    store->set("flow_set", 0.1);
    store->set("gain", 0.1234567);
    makeDriver(configuration());
    m_driver->setVarStore(store);
    QSignalSpy values(m_driver.get(), &AbstractInstrument::newStateValues);
    QSignalSpy control(m_driver.get(), &KelmarInstrument::controlStatusChanged);
    m_driver->start();
    ASSERT_TRUE(waitFor([&] { return requestsOf("set_opmode").size() == 1; }));

    EXPECT_EQ(requestsOf("set_opmode")[0].value("params").toMap().value("name").toString(),
              m_driver->runner()->cycle().opmode);
    ASSERT_EQ(requestsOf("set_var").size(), 1);
    // Every digit the settings need reaches the instrument.
    const QVariantMap sent = requestsOf("set_var")[0].value("params").toMap();
    EXPECT_EQ(sent.value("flow_set").toDouble(), 0.1);
    EXPECT_EQ(sent.value("gain").toDouble(), 0.1234567);
    EXPECT_EQ(logCount("Set variables: {\"flow_set\":0.1,\"gain\":0.1234567}"), 1);
    EXPECT_EQ(logCount("Instrument is now controlled by this session"), 1);
    ASSERT_EQ(control.size(), 1);
    EXPECT_TRUE(control[0][0].toBool());
    // Invalid at the connection attempt, false from the reply (the notification had not come
    // yet, or true from it), then true.
    const QVariantList reported = controlling(values);
    ASSERT_FALSE(reported.isEmpty());
    EXPECT_TRUE(reported.last().toBool());
    EXPECT_EQ(reported.count(QVariant(true)), 1);

    // A change of a stored variable travels at once.
    store->set("gain", 2.0);
    ASSERT_TRUE(waitFor([&] { return requestsOf("set_var").size() == 2; }));
    EXPECT_EQ(requestsOf("set_var")[1].value("params").toMap(), (QVariantMap{{"gain", 2.0}}));
    EXPECT_EQ(logCount("Set variables: {\"gain\":2.0}"), 1);

    // A message too long for one frame is not sent, and the stream stays intact.
    m_driver->requestVariable("label", QString(70'000, QLatin1Char('a')));
    m_driver->requestVariable("gain", 3.0);
    ASSERT_TRUE(waitFor([&] { return requestsOf("set_var").size() == 3; }));
    EXPECT_EQ(requestsOf("set_var")[2].value("params").toMap(), (QVariantMap{{"gain", 3.0}}));

    // The same notification again changes nothing.
    m_sim->sendNotification("control_changed", QVariantMap{{"has_control", true}}, 9090);
    ASSERT_TRUE(waitFor([&] {
        return std::any_of(m_sim->requests().begin(), m_sim->requests().end(),
                           [](const QVariantMap &r) { return r.value("id").toInt() == 9090; });
    }));
    EXPECT_EQ(control.size(), 1);
    EXPECT_EQ(logCount("Instrument is now controlled by this session"), 1);
}

TEST_F(KelmarControl, LosingControlStopsTheCycleAndTheVariables)
{
    startSim().setRecordsEnabled(false);
    makeDriver(configuration());
    QSignalSpy control(m_driver.get(), &KelmarInstrument::controlStatusChanged);
    m_driver->start();
    ASSERT_TRUE(waitFor([&] { return m_driver->hasControl(); }));
    ASSERT_TRUE(m_driver->runner()->isRunning());

    m_sim->takeControlByOther("operator", "lab-pc");
    ASSERT_TRUE(waitFor([&] { return !m_driver->hasControl(); }));
    EXPECT_EQ(logCount("Instrument control lost to operator from lab-pc"), 1);
    EXPECT_FALSE(m_driver->runner()->isRunning());
    ASSERT_EQ(control.size(), 2);
    EXPECT_FALSE(control[1][0].toBool());

    m_driver->requestVariable("gain", 3.0);
    m_driver->startOpmode("ions");
    QTest::qWait(100);
    EXPECT_EQ(requestsOf("set_var").size(), 0) << "nothing is sent without control";
    const int opmodeRequests = requestsOf("set_opmode").size();

    m_sim->giveControlBack();
    ASSERT_TRUE(waitFor([&] { return m_driver->hasControl(); }));
    EXPECT_TRUE(m_driver->runner()->isRunning());
    ASSERT_TRUE(waitFor([&] { return requestsOf("set_opmode").size() > opmodeRequests; }));
}

TEST_F(KelmarControl, AnotherControllerIsNamed)
{
    startSim().setRecordsEnabled(false);
    m_sim->takeControlByOther("operator", "lab-pc");
    makeDriver(configuration());
    QSignalSpy values(m_driver.get(), &AbstractInstrument::newStateValues);
    m_driver->start();
    ASSERT_TRUE(
        waitFor([&] { return logCount("Instrument is controlled by operator from lab-pc"); }));
    EXPECT_EQ(levelOf("Instrument is controlled by"), 4);
    ASSERT_TRUE(waitFor([&] { return controlling(values).contains(QVariant(false)); }));
    EXPECT_FALSE(m_driver->runner()->isRunning());
    EXPECT_EQ(requestsOf("set_opmode").size(), 0);
}

TEST_F(KelmarControl, SimulatorStampsTheOpmodeWithTheTimeItBegan)
{
    startSim();
    // One opmode all along: the cycle is anchored to midnight, so a shorter one could switch
    // within the test's two seconds and stamp a new beginning.
    makeDriver(configuration(QVariantList{QVariant(QVariantList{"ions", 3600})}));
    QSignalSpy values(m_driver.get(), &AbstractInstrument::newStateValues);
    const auto opmodeValues = [&] {
        std::vector<StateValue> found;
        for (const auto &args : values) {
            for (const StateValue &v : args[0].value<StateValueList>()) {
                if (v.name == QLatin1String("opmode")) {
                    found.push_back(v);
                }
            }
        }
        return found;
    };
    m_driver->start();
    ASSERT_TRUE(waitFor([&] { return requestsOf("set_opmode").size() == 1; }));
    const ptime switched = boost::posix_time::microsec_clock::universal_time();
    // State values come every tenth record (0.5 s): wait for one sent well after the switch.
    std::optional<std::size_t> countAtLateMoment;
    ASSERT_TRUE(waitFor([&] {
        const auto since = boost::posix_time::microsec_clock::universal_time() - switched;
        if (!countAtLateMoment && since > boost::posix_time::milliseconds(1200)) {
            countAtLateMoment = opmodeValues().size();
        }
        return countAtLateMoment && opmodeValues().size() > *countAtLateMoment;
    }));
    const StateValue last = opmodeValues().back();
    EXPECT_EQ(last.value.toString(), m_sim->currentOpmode());
    const auto age = boost::posix_time::microsec_clock::universal_time() - last.time;
    EXPECT_GT(age, boost::posix_time::milliseconds(1000)) << "stamped when sent, not when begun";
}

TEST_F(KelmarControl, CycleStatusBecomesStateValues)
{
    startSim().setRecordsEnabled(false);
    makeDriver(configuration());
    QSignalSpy values(m_driver.get(), &AbstractInstrument::newStateValues);
    const ptime now = boost::posix_time::microsec_clock::universal_time();
    OpmodeStatus status;
    status.opmode = "ions";
    status.begin = now - boost::posix_time::milliseconds(1500);
    status.end = now + boost::posix_time::milliseconds(28500);
    status.forced = true;
    m_driver->setOpmodeStatus(status);
    ASSERT_EQ(values.size(), 1);
    const auto list = values[0][0].value<StateValueList>();
    ASSERT_EQ(list.size(), 5u);
    const QStringList names{"cycle_opmode", "cycle_begin", "cycle_end", "cycle_is_forced",
                            "cycle_offset_disabled"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(list[std::size_t(i)].name, names[i]);
    }
    EXPECT_EQ(list[0].value.toString(), QStringLiteral("ions"));
    // A few milliseconds pass between building the status and emitting it.
    EXPECT_NEAR(list[1].value.toDouble(), -1.5, 0.05);
    EXPECT_NEAR(list[2].value.toDouble(), 28.5, 0.05);
    EXPECT_TRUE(list[3].value.toBool());
    EXPECT_FALSE(list[4].value.toBool());

    status.end = ptime();
    m_driver->setOpmodeStatus(status);
    EXPECT_FALSE(values[1][0].value<StateValueList>()[2].value.isValid());
}

TEST_F(KelmarControl, ConfigurationChangesWhileMeasuring)
{
    startSim().setRecordsEnabled(false);
    makeDriver(configuration());
    m_driver->start();
    ASSERT_TRUE(waitFor([&] { return m_driver->hasControl(); }));

    // Stale expectations change nothing; a bad cycle leaves the running one in force.
    EXPECT_FALSE(m_driver->setConfiguration(configuration({}), true, {{"x", 1}}));
    const QVariantMap running = m_driver->configuration();
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(TestSupport::messageOf<ConfigurationError>([&] {
                      m_driver->setConfiguration(configuration({QVariant(QVariantList{"dust", 5})}),
                                                 false, {});
                  }),
                  QStringLiteral("Unknown opmode name: dust"));
    }
    EXPECT_EQ(m_driver->configuration(), running);

    // A new cycle while in control restarts the runner with it.
    QSignalSpy status(m_driver->runner(), &OpmodeRunner::statusChanged);
    ASSERT_TRUE(m_driver->setConfiguration(
        configuration({QVariantList{"particles", 15}, QVariantList{"offset", 5}}), false, {}));
    ASSERT_TRUE(waitFor([&] { return logCount("New measurement sequence: ") == 1; }));
    EXPECT_EQ(logCount("New measurement sequence: particles 15s, offset 5s"), 1);
    EXPECT_GE(status.size(), 2); // stopped, then started
    EXPECT_TRUE(m_driver->runner()->isRunning());

    // A new address restarts the connection.
    QSignalSpy states(m_driver.get(), &AbstractInstrument::stateChanged);
    QVariantMap moved = m_driver->configuration();
    moved["address"] = QStringLiteral("localhost:%1").arg(m_sim->tcpPort());
    ASSERT_TRUE(m_driver->setConfiguration(moved, false, {}));
    ASSERT_TRUE(waitFor([&] { return logCount("Changing instrument connection to") == 1; }));
    EXPECT_EQ(logCount(QStringLiteral("Changing instrument connection to 'localhost:%1' (was "
                                      "'127.0.0.1:%1')")
                           .arg(m_sim->tcpPort())),
              1);
    ASSERT_TRUE(waitForState(InstrumentState::Measuring));
    ASSERT_GE(states.size(), 3);
    EXPECT_EQ(states[0][0].value<InstrumentState>(), InstrumentState::Stopped);

    // An empty cycle removes the runner.
    moved.remove("sequence");
    moved["sequence"] = QVariantList{};
    EXPECT_THROW(m_driver->setConfiguration(moved, false, {}), ConfigurationError);
}

TEST_F(KelmarControl, StoredLastValues)
{
    startSim().setRecordsEnabled(false);
    auto settings = instrumentSettings();
    auto ghost = std::make_shared<SystemVariable>();
    ghost->name = "ghost";
    ghost->size = 1;
    settings.variables.insert("ghost", ghost); // known here, not by the instrument
    makeDriver(settings, {}, fastTuning());
    m_driver->start();
    ASSERT_TRUE(waitFor([&] { return m_driver->hasControl(); }));

    m_driver->reqSetStoreLastValues({"ghost"});
    ASSERT_TRUE(waitFor([&] {
        return logCount("Instrument set_store_last_values error: Unknown variable ghost") == 1;
    }));
    EXPECT_TRUE(m_driver->lastValues().values.empty());

    // Sizes 1 and 2; unknown names are left out of the request.
    m_driver->reqSetStoreLastValues({"flow", "bogus", "u_pos"});
    ASSERT_TRUE(
        waitFor([&] { return logCount("Command set_store_last_values successful!") == 1; }));
    EXPECT_EQ(requestsOf("set_store_last_values").last().value("params").toStringList(),
              (QStringList{"flow", "u_pos"}));
    auto last = m_driver->lastValues();
    ASSERT_EQ(last.values.size(), 3u);
    EXPECT_TRUE(std::isnan(last.values[0]));

    QSignalSpy received(m_driver.get(), &KelmarInstrument::lastValueReceived);
    m_driver->requestLastValues();
    ASSERT_TRUE(received.wait(5000));
    last = m_driver->lastValues();
    EXPECT_NEAR(last.values[0], 2.0, 0.02); // the simulator's flow
    EXPECT_EQ(last.opmode, 0);
    EXPECT_EQ(logCount("Too"), 0);

    // Hand-made messages: 7 + 16 bytes fill two values, 7 + 40 bytes all three and are too long,
    // 7 + 20 bytes end inside a value.
    const auto message = [](int opmode, std::vector<double> values, int extraBytes) {
        QByteArray payload(KelmarProtocol::kLastValuesHeaderSize, '\0');
        payload[0] = char(KelmarProtocol::kLastValuesType);
        payload[5] = char(opmode);
        for (double v : values) {
            KelmarProtocol::appendDouble(payload, v);
        }
        return payload + QByteArray(extraBytes, '\x7f');
    };
    m_sim->sendFrame(message(1, {10, 11}, 0));
    ASSERT_TRUE(waitFor([&] { return received.size() == 2; }));
    EXPECT_EQ(logCount("Too short last value record"), 1);
    last = m_driver->lastValues();
    EXPECT_EQ(last.values[0], 10);
    EXPECT_EQ(last.values[1], 11);
    EXPECT_EQ(last.opmode, 1);
    EXPECT_FALSE(std::isnan(last.values[2])) << "a value not filled keeps its content";

    m_sim->sendFrame(message(9, {1, 2, 3, 4, 5}, 0));
    ASSERT_TRUE(waitFor([&] { return received.size() == 3; }));
    EXPECT_EQ(logCount("Too long last value record"), 1);
    EXPECT_EQ(m_driver->lastValues().values, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(m_driver->lastValues().opmode, -1);

    m_sim->sendFrame(message(0, {7, 8}, 4));
    ASSERT_TRUE(waitFor([&] { return received.size() == 4; }));
    EXPECT_EQ(logCount("Too short last value record"), 2);
    EXPECT_EQ(logCount("Too long last value record"), 2);

    m_sim->sendFrame(QByteArray::fromHex("8200"));
    ASSERT_TRUE(waitFor([&] { return received.size() == 5; }));
    EXPECT_EQ(logCount("Too short last value record"), 3);
}

class KelmarDiscovery : public LinkTest
{
protected:
    KelmarLinkTuning discoveryTuning(quint16 instrumentPort) const
    {
        KelmarLinkTuning tuning = fastTuning();
        tuning.broadcastTargets = [] { return QList<QHostAddress>{QHostAddress::LocalHost}; };
        tuning.discoveryPort = m_sim ? m_sim->udpPort() : 9; // 9: discard, nobody answers
        tuning.instrumentPort = instrumentPort;
        return tuning;
    }

    // An offer as an instrument at `from` would send it to the driver's discovery socket.
    void offer(const QHostAddress &from, const QByteArray &body)
    {
        QUdpSocket socket;
        ASSERT_TRUE(socket.bind(from, 0));
        socket.writeDatagram(KelmarProtocol::kOffer + body, QHostAddress::LocalHost,
                             m_driver->discoveryLocalPort());
    }

    // The instrument comes back on its own ports: it is measured again after the attempt under
    // way, at most one other, then its own address, which is then the current candidate.
    void expectBackAtItsOwnAddress(quint16 tcpPort, quint16 udpPort)
    {
        auto settings = simSettings();
        settings.tcpPort = tcpPort;
        settings.udpPort = udpPort;
        startSim(settings);
        const int attemptsBefore = logCount("Connecting to ");
        ASSERT_TRUE(waitForState(InstrumentState::Measuring, 30000));
        EXPECT_LE(logCount("Connecting to ") - attemptsBefore, 3);
        const auto current =
            std::find_if(m_driver->candidates().begin(), m_driver->candidates().end(),
                         [](const KelmarInstrument::Candidate &c) { return c.current; });
        ASSERT_NE(current, m_driver->candidates().end());
        EXPECT_EQ(KelmarInstrument::displayAddress(current->hostAddress),
                  QStringLiteral("127.0.0.1"));
    }
};

TEST_F(KelmarDiscovery, FindsTheSimulatorOnLoopback)
{
    startSim();
    makeDriver(instrumentSettings(), {{"auto_discover", true}}, discoveryTuning(m_sim->tcpPort()));
    m_driver->start();
    ASSERT_TRUE(waitForState(InstrumentState::Measuring));
    EXPECT_EQ(logCount("Found kelmar-test-01 at address 127.0.0.1"), 1);
    EXPECT_EQ(logCount(QStringLiteral("Searching for kelmar-test-01 on the local network: "
                                      "127.0.0.1 (%1)")
                           .arg(m_driver->discoveryLocalPort())),
              1);
    ASSERT_EQ(m_driver->candidates().size(), 1u);
    EXPECT_TRUE(m_driver->candidates().front().current);
    EXPECT_EQ(m_driver->candidates().front().score, 0);

    // An offer while measuring keeps the one candidate and starts no attempt.
    QSignalSpy connections(m_sim.get(), &KelmarSimulator::clientConnected);
    offer(QHostAddress::LocalHost, R"({"instrument_id":"kelmar-test-01"})");
    QTest::qWait(200);
    EXPECT_EQ(m_driver->candidates().size(), 1u);
    EXPECT_EQ(connections.size(), 0);
}

TEST_F(KelmarDiscovery, CandidatesRotateAndFailingOnesAreDropped)
{
    // Nothing listens on the instrument port: every attempt fails.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 deadPort = closed.serverPort();
    closed.close();
    makeDriver(instrumentSettings(), {{"auto_discover", true}}, discoveryTuning(deadPort));
    m_driver->start();
    ASSERT_NE(m_driver->discoveryLocalPort(), 0);

    offer(QHostAddress("127.0.0.2"), R"({"instrument_id":"kelmar-test-01"})");
    offer(QHostAddress("127.0.0.3"), R"({"instrument_id":"kelmar-test-01"})");
    offer(QHostAddress("127.0.0.4"), R"({"instrument_id":"another"})");
    offer(QHostAddress("127.0.0.5"), "{not json");
    offer(QHostAddress("127.0.0.6"), R"(KVLM/4.0 DISCOVER)");
    ASSERT_TRUE(waitFor([&] { return logCount("Found kelmar-test-01 at address 127.0.0.3"); }));
    EXPECT_EQ(logCount("Found kelmar-test-01"), 2);

    // Attempts alternate between the two, each lowering its score.
    ASSERT_TRUE(waitFor([&] { return logCount("Connecting to 127.0.0.2") >= 2; }));
    ASSERT_TRUE(waitFor([&] {
        return logCount("Connecting to 127.0.0.3") >= 2 && m_driver->candidates().size() == 2;
    }));
    // Both fall below -10 without an answer and leave the list.
    ASSERT_TRUE(waitFor([&] { return m_driver->candidates().empty(); }, 10000));
    EXPECT_EQ(logCount("Connecting to 127.0.0.2"), 11);
    EXPECT_EQ(logCount("Connecting to 127.0.0.3"), 11);
}

TEST_F(KelmarDiscovery, FallsBackToAFreePortWhenItsOwnIsTaken)
{
    QUdpSocket squatter;
    ASSERT_TRUE(squatter.bind(QHostAddress(QHostAddress::Any), 0));
    KelmarLinkTuning tuning = discoveryTuning(9);
    tuning.discoveryListenPort = squatter.localPort();
    makeDriver(instrumentSettings(), {{"auto_discover", true}}, tuning);
    m_driver->start();
    const quint16 port = m_driver->discoveryLocalPort();
    ASSERT_NE(port, 0);
    EXPECT_NE(port, squatter.localPort());
    EXPECT_EQ(logCount(QStringLiteral("Searching for kelmar-test-01 on the local network: "
                                      "127.0.0.1 (%1)")
                           .arg(port)),
              1);
}

TEST_F(KelmarDiscovery, KeepsAtMostEightCandidatesAndCountsTheOffersBeyond)
{
    KelmarLinkTuning tuning = discoveryTuning(9);
    tuning.newCandidateWindowMs = 2000;
    makeDriver(instrumentSettings(), {{"auto_discover", true}}, tuning);
    m_driver->start();
    for (int i = 2; i < 14; ++i) {
        offer(QHostAddress(QStringLiteral("127.0.0.%1").arg(i)),
              R"({"instrument_id":"kelmar-test-01"})");
    }
    // Eight new addresses in a window become candidates with a line each; the other four are
    // counted in one line when the window ends.
    ASSERT_TRUE(waitFor([&] { return logCount("Ignored ") == 1; }, 10000));
    EXPECT_EQ(logCount("Found kelmar-test-01"), KelmarInstrument::kMaxNewCandidates);
    EXPECT_EQ(logCount("Ignored 4 offers for kelmar-test-01 from new addresses: more than 8 new "
                       "addresses in "),
              1);
    EXPECT_EQ(levelOf("Ignored "), 4);
    EXPECT_EQ(m_driver->candidates().size(), std::size_t(KelmarInstrument::kMaxCandidates));
}

// The instrument is away for a moment while offers naming its id come from ever new addresses,
// many a second: the driver goes on trying the address it was last connected to, and connects
// again with the first attempt or the second after the instrument is back.
TEST_F(KelmarDiscovery, FloodOfOffersFromNewAddressesDoesNotKeepTheInstrumentAway)
{
    startSim();
    const quint16 tcpPort = m_sim->tcpPort();
    const quint16 udpPort = m_sim->udpPort();
    KelmarLinkTuning tuning = discoveryTuning(tcpPort);
    tuning.newCandidateWindowMs = 3'600'000; // one window for the whole test
    makeDriver(instrumentSettings(), {{"auto_discover", true}}, tuning);
    m_driver->start();
    ASSERT_TRUE(waitForState(InstrumentState::Measuring));

    m_sim.reset(); // a reboot, a cable
    ASSERT_TRUE(waitForState(InstrumentState::Connecting));
    quint32 sent = 0;
    QTimer flood;
    flood.setInterval(5);
    QObject::connect(&flood, &QTimer::timeout, &flood, [&] {
        ++sent;
        offer(QHostAddress(0x7f010000u + sent), R"({"instrument_id":"kelmar-test-01"})");
    });
    flood.start();
    ASSERT_TRUE(waitFor([&] { return sent >= 100 && logCount("Connecting to 127.1.") >= 2; }));

    ASSERT_NO_FATAL_FAILURE(expectBackAtItsOwnAddress(tcpPort, udpPort));
    flood.stop();
    // The instrument's own line and at most seven more in the window, however many offered.
    EXPECT_LE(logCount("Found kelmar-test-01"), KelmarInstrument::kMaxNewCandidates);
    EXPECT_LE(m_driver->candidates().size(), std::size_t(KelmarInstrument::kMaxCandidates));
}

// Hosts that offer themselves under the instrument's id and answer with the greeting, then stay
// silent: none of them is the instrument, so none may take the instrument's turns once it is back.
TEST_F(KelmarDiscovery, HostsThatOnlyGreetNeverStandInForTheInstrument)
{
    startSim();
    const quint16 tcpPort = m_sim->tcpPort();
    const quint16 udpPort = m_sim->udpPort();
    std::vector<std::unique_ptr<QTcpServer>> greeters;
    for (quint32 i = 1; i <= quint32(KelmarInstrument::kMaxNewCandidates) - 1; ++i) {
        auto server = std::make_unique<QTcpServer>();
        ASSERT_TRUE(server->listen(QHostAddress(0x7f010000u + i), tcpPort));
        QTcpServer *raw = server.get();
        QObject::connect(raw, &QTcpServer::newConnection, raw, [raw] {
            while (QTcpSocket *socket = raw->nextPendingConnection()) {
                socket->write(KelmarProtocol::kGreeting);
            }
        });
        greeters.push_back(std::move(server));
    }
    KelmarLinkTuning tuning = discoveryTuning(tcpPort);
    tuning.newCandidateWindowMs = 3'600'000;
    makeDriver(instrumentSettings(), {{"auto_discover", true}}, tuning);
    m_driver->start();
    ASSERT_TRUE(waitForState(InstrumentState::Measuring));

    m_sim.reset();
    ASSERT_TRUE(waitForState(InstrumentState::Connecting));
    for (quint32 i = 1; i <= greeters.size(); ++i) {
        offer(QHostAddress(0x7f010000u + i), R"({"instrument_id":"kelmar-test-01"})");
    }
    // Every greeter has been tried at least once.
    ASSERT_TRUE(
        waitFor([&] { return logCount("Connecting to 127.1.") >= int(greeters.size()); }, 30000));

    ASSERT_NO_FATAL_FAILURE(expectBackAtItsOwnAddress(tcpPort, udpPort));
}

// Hosts that offer themselves under the instrument's id but are not it: each kind of failure at a
// discovered address moves straight on to the next candidate. The delays meant for retrying the one
// configured address are an hour here, and the watchdog nearly a minute, so any attempt that waited
// for one of them would keep the instrument away past the test's patience.
enum class FakePeer
{
    Silent,    // accepts the connection and never answers
    GreetOnly, // sends the greeting, then nothing
    WrongId,   // greets and names another instrument
};

class KelmarDiscoveryFakes : public KelmarDiscovery, public ::testing::WithParamInterface<FakePeer>
{
};

TEST_P(KelmarDiscoveryFakes, FailedAttemptsAtOfferedAddressesMoveStraightOn)
{
    startSim();
    const quint16 tcpPort = m_sim->tcpPort();
    const quint16 udpPort = m_sim->udpPort();
    std::vector<std::unique_ptr<KelmarSimulator>> fakes;
    for (quint32 i = 1; i <= 3; ++i) {
        auto settings = simSettings();
        settings.address = QHostAddress(0x7f010000u + i);
        settings.tcpPort = tcpPort;
        settings.discovery = false;
        auto fake = std::make_unique<KelmarSimulator>(settings);
        switch (GetParam()) {
        case FakePeer::Silent:
            fake->setGreetingFault(GreetingFault::Silent);
            break;
        case FakePeer::GreetOnly:
            fake->setMute(true);
            break;
        case FakePeer::WrongId:
            fake->setInstrumentId(QStringLiteral("kelmar-test-99"));
            break;
        }
        fakes.push_back(std::move(fake));
    }
    KelmarLinkTuning tuning = discoveryTuning(tcpPort);
    tuning.newCandidateWindowMs = 3'600'000;
    tuning.greetingTimeoutMs = 1000;
    tuning.greetingTimeoutDelayMs = 3'600'000;
    tuning.greetingFailureDelayMs = 3'600'000;
    tuning.protocolFailureDelayMs = 3'600'000;
    tuning.watchdogTicks = 1000;
    makeDriver(instrumentSettings(), {{"auto_discover", true}}, tuning);
    m_driver->start();
    ASSERT_TRUE(waitForState(InstrumentState::Measuring));

    m_sim.reset();
    ASSERT_TRUE(waitForState(InstrumentState::Connecting));
    // The fakes keep offering themselves, as an instrument repeats its offers.
    QTimer offers;
    offers.setInterval(50);
    QObject::connect(&offers, &QTimer::timeout, &offers, [&] {
        for (quint32 i = 1; i <= fakes.size(); ++i) {
            offer(QHostAddress(0x7f010000u + i), R"({"instrument_id":"kelmar-test-01"})");
        }
    });
    offers.start();
    // Every fake has been tried, and the instrument's own address again after them.
    ASSERT_TRUE(
        waitFor([&] { return logCount("Connecting to 127.1.0.") >= int(fakes.size()); }, 30000));
    const int ownBefore = logCount("Connecting to 127.0.0.1");
    ASSERT_TRUE(waitFor([&] { return logCount("Connecting to 127.0.0.1") > ownBefore; }, 30000));

    ASSERT_NO_FATAL_FAILURE(expectBackAtItsOwnAddress(tcpPort, udpPort));
    offers.stop();
    EXPECT_EQ(logCount("No response from instrument for"), 0);
    if (GetParam() == FakePeer::WrongId) {
        EXPECT_GE(logCount("Invalid instrument. Found \"kelmar-test-99\". Expected "
                           "\"kelmar-test-01\"."),
                  int(fakes.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, KelmarDiscoveryFakes,
                         ::testing::Values(FakePeer::Silent, FakePeer::GreetOnly,
                                           FakePeer::WrongId),
                         [](const ::testing::TestParamInfo<FakePeer> &kind) {
                             switch (kind.param) {
                             case FakePeer::Silent:
                                 return std::string("Silent");
                             case FakePeer::GreetOnly:
                                 return std::string("GreetOnly");
                             case FakePeer::WrongId:
                                 return std::string("WrongId");
                             }
                             return std::string();
                         });

TEST(KelmarAddress, MappedIpv4IsShownPlain)
{
    EXPECT_EQ(KelmarInstrument::displayAddress(QHostAddress("::ffff:10.1.2.3")),
              QStringLiteral("10.1.2.3"));
    EXPECT_EQ(KelmarInstrument::displayAddress(QHostAddress("10.1.2.3")),
              QStringLiteral("10.1.2.3"));
    EXPECT_EQ(KelmarInstrument::displayAddress(QHostAddress("fe80::1")), QStringLiteral("fe80::1"));
}

} // namespace
