#include "remoteserver/remote_session.h"

#include "measurement/orvodaq/gvtn_loader.h"
#include "measurement/orvodaq/measurement_script.h"
#include "measurement/orvodaq/orvodaq_instrument.h"
#include "measurement/orvodaq/orvodaq_script_slots.h"
#include "remoteserver/file_user_info_source.h"
#include "server_fixture.h"
#include "support/qt_print.h"
#include "toval/event_loop_thread.h"
#include "toval/pack_loader.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <stdexcept>
#include <utility>

namespace {

using namespace Spectrometer;

const QByteArray kInvalidMethod7 = R"({"error":{"message":"Invalid method"},"id":7})";
const QByteArray kLoginFailed = R"({"error":{"message":"Invalid username or password"},"id":1})";

class SessionRequests : public ServerFixture
{
};

struct LoginCase
{
    const char *name;
    QByteArray params;
    bool success;
};

const LoginCase kLoginCases[] = {
    {"right_password", R"({"username":"guest","password":"s3cret-Pa55"})", true},
    {"user_defaults_to_guest", R"({"password":"s3cret-Pa55"})", true},
    {"wrong_password", R"({"username":"guest","password":"S3CRET-PA55"})", false},
    {"user_name_case_counts", R"({"username":"Guest","password":"s3cret-Pa55"})", false},
    {"no_password", R"({})", false},
    {"password_not_text", R"({"password":["s3cret-Pa55"]})", false},
};

class Login : public SessionRequests, public ::testing::WithParamInterface<LoginCase>
{
};

TEST_P(Login, SucceedsOrClosesWithoutReadingFurther)
{
    const LoginCase &c = GetParam();
    startServer();
    auto client = tcpClient();
    // A second request in the same write: after a failed login it must not be read.
    client->sendText(R"({"method":"login","id":1,"params":)" + c.params + "}");
    client->sendText(R"({"method":"get_data_info","id":2})");
    if (c.success) {
        EXPECT_EQ(client->nextText(), QByteArray(R"({"id":1,"result":"success"})"));
        EXPECT_TRUE(client->nextText().startsWith(R"({"id":2,"result":{"dataproc_variants")"));
        EXPECT_EQ(logged(QStringLiteral("127.0.0.1 logged in as guest")), 1);
    } else {
        EXPECT_EQ(client->nextText(), kLoginFailed);
        EXPECT_TRUE(client->waitForDisconnect());
        EXPECT_FALSE(client->hasBufferedFrame());
        EXPECT_EQ(logged(QStringLiteral("127.0.0.1 sent invalid username/password")), 1);
    }
    for (const QString &line : log()) {
        EXPECT_FALSE(line.contains(QStringLiteral("s3cret-Pa55"), Qt::CaseInsensitive))
            << line.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Params, Login, ::testing::ValuesIn(kLoginCases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(SessionRequests, LoginFailsWithoutAUsableUserSourceWhileLocalSessionsWork)
{
    const QString missing = m_dir.filePath(QStringLiteral("missing-users"));
    m_server->setUserInfoSource(std::make_shared<FileUserInfoSource>(missing));
    startServer();
    auto client = tcpClient();
    client->request(QStringLiteral("login"), {{QStringLiteral("password"), kPassword}}, 1);
    EXPECT_EQ(client->nextText(), kLoginFailed);
    EXPECT_GE(logged(QStringLiteral("Unable to open user-password file '%1': No such file or "
                                    "directory")
                         .arg(missing)),
              1);

    m_server->setUserInfoSource(nullptr);
    auto second = tcpClient();
    second->request(QStringLiteral("login"), {{QStringLiteral("password"), kPassword}}, 1);
    EXPECT_EQ(second->nextText(), kLoginFailed);

    auto local = localClient();
    local->request(QStringLiteral("set_stream_settings"), {}, 1);
    EXPECT_EQ(local->nextText(), QByteArray(R"({"id":1,"result":"ok"})"));
}

// A source that fails in a way no source is expected to.
class BrokenSource final : public UserInfoSource
{
public:
    UserInfo lookup(const QByteArray &) override { throw std::runtime_error("disk on fire"); }
};

TEST_F(SessionRequests, RequestThatThrowsEndsOnlyItsSession)
{
    m_server->setUserInfoSource(std::make_shared<BrokenSource>());
    startServer();
    auto client = tcpClient();
    client->request(QStringLiteral("login"), {{QStringLiteral("password"), kPassword}}, 1);
    EXPECT_TRUE(client->waitForDisconnect());
    EXPECT_EQ(logged(QStringLiteral("127.0.0.1: request failed: disk on fire")), 1);
    auto local = localClient();
    local->request(QStringLiteral("set_stream_settings"), {}, 1);
    EXPECT_EQ(local->nextText(), QByteArray(R"({"id":1,"result":"ok"})"));
}

// Holds every lookup until released, as a slow password hash would.
class GateSource : public UserInfoSource
{
public:
    UserInfo lookup(const QByteArray &user) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_entered;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
        return m_inner.lookup(user);
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    int entered()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entered;
    }

private:
    SimpleUserInfoSource m_inner{QStringLiteral("guest"), QStringLiteral("s3cret-Pa55")};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    int m_entered = 0;
};

TEST_F(SessionRequests, PasswordChecksRunOffTheServerThreadWhileOthersAreServed)
{
    auto gate = std::make_shared<GateSource>();
    m_server->setUserInfoSource(gate);
    startServer();
    auto client = tcpClient();
    client->request(QStringLiteral("login"), {{QStringLiteral("password"), kPassword}}, 1);
    // Read only after the login is answered.
    client->request(QStringLiteral("set_stream_settings"), {}, 2);
    ASSERT_TRUE(waitUntil([&] { return gate->entered() == 1; }));
    auto local = localClient();
    local->request(QStringLiteral("set_stream_settings"), {}, 1);
    EXPECT_EQ(local->nextText(), QByteArray(R"({"id":1,"result":"ok"})"));
    EXPECT_FALSE(client->hasBufferedFrame());
    gate->open();
    EXPECT_EQ(client->nextText(), QByteArray(R"({"id":1,"result":"success"})"));
    EXPECT_EQ(client->nextText(), QByteArray(R"({"id":2,"result":"ok"})"));
}

TEST_F(SessionRequests, InputBehindALoginBeingCheckedWaitsInTheKernel)
{
    auto gate = std::make_shared<GateSource>();
    m_server->setUserInfoSource(gate);
    startServer();
    auto client = tcpClient();
    RemoteSession *session = newestSession(1);
    ASSERT_NE(session, nullptr);
    client->request(QStringLiteral("login"), {{QStringLiteral("password"), kPassword}}, 1);
    ASSERT_TRUE(waitUntil([&] { return gate->entered() == 1; }));
    // 16 MiB behind the login: a frame of 30,840 bytes of "x" after another, not JSON.
    client->sendRaw(QByteArray(16 * 1024 * 1024, 'x'));
    // Until the bytes stop moving: 40 polls of 5 ms in a row without change.
    qint64 last = -1;
    int still = 0;
    waitUntil(
        [&] {
            const qint64 left = client->socket().bytesToWrite();
            still = left == last ? still + 1 : 0;
            last = left;
            return still >= 40;
        },
        20000);
    ASSERT_NE(session->socket(), nullptr);
    EXPECT_LE(session->socket()->bytesAvailable(), RemoteServer::kMaxReadBufferBytes);
    EXPECT_GT(client->socket().bytesToWrite(), 0);
    // Once the login is answered the held input is read: not JSON, so the session ends. (The
    // replies may be lost to the reset that unread input causes, so the log tells.)
    gate->open();
    EXPECT_TRUE(client->waitForDisconnect(20000));
    EXPECT_EQ(logged(QStringLiteral("127.0.0.1 logged in as guest")), 1);
    EXPECT_EQ(logged(QStringLiteral("Received invalid message")), 1);
}

// A login whose client has gone before its check started is never checked and holds no place:
// hash work for nobody. A check that started runs to its end and counts for its address.
TEST_F(SessionRequests, ChecksOfClientsThatLeftCountOnceStartedAndOthersHoldNoPlace)
{
    auto gate = std::make_shared<GateSource>();
    // Whatever fails below, the held checks end, so the server can go.
    const std::shared_ptr<void> release(nullptr, [gate](void *) { gate->open(); });
    m_server->setUserInfoSource(gate);
    startServer();
    const quint16 port = m_server->tcpPort();
    const auto pending = [&] {
        const QList<RemoteSession *> sessions = m_server->sessions();
        return std::count_if(sessions.cbegin(), sessions.cend(),
                             [](RemoteSession *s) { return s->loginPending(); });
    };
    // One login from each of as many networks as the queue holds, each client gone as soon as
    // its login has arrived: the first two take both check threads, the others wait for one.
    for (int i = 1; i <= RemoteServer::kMaxLoginChecks; ++i) {
        auto client = RemoteClient::tcpFrom(port, QStringLiteral("127.0.%1.1").arg(10 + i));
        ASSERT_FALSE(client->readGreeting().isEmpty());
        client->request(QStringLiteral("login"), {{QStringLiteral("password"), "wrong"}}, 1);
        ASSERT_TRUE(waitUntil([&] { return pending() == 1; })) << i;
        client.reset();
        ASSERT_TRUE(waitUntil([&] { return m_server->sessions().isEmpty(); })) << i;
    }
    ASSERT_TRUE(waitUntil([&] { return gate->entered() == 2; }));
    auto honest = RemoteClient::tcpFrom(port, QStringLiteral("127.0.2.1"));
    ASSERT_FALSE(honest->readGreeting().isEmpty());
    honest->request(QStringLiteral("login"), {{QStringLiteral("password"), kPassword}}, 1);
    // The two running checks and the honest login waiting for a thread.
    ASSERT_TRUE(waitUntil([&] { return pending() == 1 && m_server->loginChecks() == 3; }))
        << m_server->loginChecks() << " logins being checked or waiting";
    gate->open();
    EXPECT_EQ(honest->nextText(), QByteArray(R"({"id":1,"result":"success"})"));
    ASSERT_TRUE(waitUntil([&] { return m_server->loginChecks() == 0; }, 20000));
    // The two checks that ran failed and count for their addresses though their clients have
    // gone; the rest never ran.
    for (int i = 1; i <= RemoteServer::kMaxLoginChecks; ++i) {
        EXPECT_EQ(logged(QStringLiteral("127.0.%1.1 sent invalid username/password").arg(10 + i)),
                  i <= 2 ? 1 : 0)
            << i;
    }
    EXPECT_EQ(gate->entered(), 3);
}

TEST_F(SessionRequests, RepeatedFailuresFromOneAddressAreDelayedAndSummarised)
{
    startServer();
    const auto attempt = [&](const char *password) {
        auto client = tcpClient();
        client->request(QStringLiteral("login"), {{QStringLiteral("password"), password}}, 1);
        QElapsedTimer timer;
        timer.start();
        const QByteArray reply = client->nextText(30000);
        return std::make_pair(reply, timer.elapsed());
    };
    EXPECT_EQ(attempt("wrong").first, kLoginFailed);
    EXPECT_EQ(attempt("wrong").first, kLoginFailed);
    // After two failures the address waits a second, for a right password as well, so the
    // delay does not tell which passwords are right.
    const auto delayed = attempt(kPassword);
    EXPECT_EQ(delayed.first, QByteArray(R"({"id":1,"result":"success"})"));
    EXPECT_GE(delayed.second, 900);
    // A success starts the count afresh.
    const auto fresh = attempt("wrong");
    EXPECT_EQ(fresh.first, kLoginFailed);
    EXPECT_EQ(logged(QStringLiteral("127.0.0.1 sent invalid username/password")), 1);
    // The rest in one line when the period ends, at the latest when the server goes.
    m_server.reset();
    EXPECT_EQ(log()
                  .filter(QStringLiteral("127.0.0.1 sent invalid username/password 2 more times "
                                         "in the last"))
                  .size(),
              1);
}

TEST_F(SessionRequests, MethodsAreGatedByLoginState)
{
    startServer();
    auto client = tcpClient();
    for (const char *method : {"set_stream_settings", "execute_script", "reload_measurement_script",
                               "get_diagnostic_flags", "get_data_info", "no_such_method"}) {
        SCOPED_TRACE(method);
        client->request(QString::fromLatin1(method), {}, 7);
        EXPECT_EQ(client->nextText(), kInvalidMethod7);
    }
    client->request(QStringLiteral("login"), {{QStringLiteral("password"), kPassword}}, 1);
    EXPECT_EQ(client->nextText(), QByteArray(R"({"id":1,"result":"success"})"));
    client->request(QStringLiteral("login"), {{QStringLiteral("password"), kPassword}}, 7);
    EXPECT_EQ(client->nextText(), kInvalidMethod7);

    auto local = localClient();
    local->request(QStringLiteral("login"), {{QStringLiteral("password"), kPassword}}, 7);
    EXPECT_EQ(local->nextText(), kInvalidMethod7);
}

TEST_F(SessionRequests, StreamSwitchesReadTruthValuesAndKeepWhatIsLeftOut)
{
    startServer();
    auto client = localClient();
    RemoteSession *session = newestSession(1);
    struct Step
    {
        QByteArray params;
        bool raw, avg;
    };
    const Step steps[] = {
        {R"({})", false, false},
        {R"({"stream_avg_data":true})", false, true},
        {R"({"stream_raw_data":"yes"})", true, true},
        {R"({"stream_raw_data":"false"})", false, true},
        {R"({"stream_raw_data":2.5,"stream_avg_data":0})", true, false},
        {R"({"stream_raw_data":"0"})", false, false},
        {R"({"stream_raw_data":"","stream_avg_data":"1"})", false, true},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.params.toStdString());
        client->sendText(R"({"method":"set_stream_settings","id":1,"params":)" + step.params + "}");
        EXPECT_EQ(client->nextText(), QByteArray(R"({"id":1,"result":"ok"})"));
        EXPECT_EQ(session->streamsRaw(), step.raw);
        EXPECT_EQ(session->streamsAvg(), step.avg);
    }
}

TEST_F(SessionRequests, DataInfoDescribesTheMeasurement)
{
    startServer();
    auto client = localClient();
    client->request(QStringLiteral("get_data_info"), {}, 1);
    EXPECT_EQ(client->nextText(),
              QByteArray(R"({"id":1,"result":{"dataproc_variants":["raw","block","10s"],)"
                         R"("electrometer_groups":{"neg":[0,0],"pos":[1,1]},)"
                         R"("electrometer_names":["e1","e2"],"instrument_variables":[)"
                         R"({"id":"flow","name":"Sample flow","unit":"l/min"},)"
                         R"({"id":"temp","name":"Temperature","unit":"°C"}],"opmodes":[)"
                         R"({"id":0,"name":"ions"},{"id":1,"name":"particles"},)"
                         R"({"id":2,"is_offset":true,"name":"offset"}]}})"));

    auto plain = metadata();
    plain->electrometerGroups.clear();
    m_server->setRecordMetadata(plain);
    client->request(QStringLiteral("get_data_info"), {}, 2);
    EXPECT_FALSE(client->nextText().contains("electrometer_groups"));
}

TEST_F(SessionRequests, TcpClientThatDoesNotLogInIsDroppedAfterThirtyTicks)
{
    startServer();
    // Not a client of this protocol at all: its bytes read as a frame that never completes.
    auto client = RemoteClient::tcp(m_server->tcpPort());
    client->sendRaw("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(client->readGreeting(), QByteArray("KTVLM/4.0\r\n"));
    QPointer<RemoteSession> session = newestSession(1);
    auto local = localClient();
    QPointer<RemoteSession> localSession = newestSession(2);
    for (int i = 0; i < RemoteSession::kLoginDeadlineTicks - 1; ++i) {
        session->tick();
        localSession->tick();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(session.isNull());
    session->tick();
    localSession->tick();
    EXPECT_TRUE(client->waitForDisconnect());
    EXPECT_TRUE(session.isNull());
    EXPECT_FALSE(localSession.isNull());
    EXPECT_EQ(logged(QStringLiteral("127.0.0.1 did not log in within 30 seconds")), 1);
}

// An Orvo driver in simulation over the script-slot test package, not started.
OrvoDaqInstrument *makeOrvoDriver(const QTemporaryDir &dir)
{
    const auto pack = Toval::openPack(QStringLiteral(TESSARO_TEST_DATA_DIR "/scripts/orvo_slots"));
    const GvtnLoader loader(pack);
    OrvoDaqSettings settings = loader.settings;
    settings.simulate = true;
    settings.stateFile = dir.filePath(QStringLiteral("sim.state"));
    auto *driver =
        new OrvoDaqInstrument(settings, std::make_shared<RecordMetadata>(loader.metadata), pack);
    driver->setScriptFactory(measurementScriptFactory());
    driver->setConfiguration({{QStringLiteral("sequence"),
                               QVariantList{QVariant(QVariantList{QStringLiteral("ions"), 3600})}}},
                             false, {});
    return driver;
}

TEST_F(SessionRequests, ScriptOnADriverWithoutScriptHostGetsAnErrorText)
{
    std::unique_ptr<OrvoDaqInstrument> driver(makeOrvoDriver(m_dir)); // never started
    m_server->setInstrument(driver.get());
    startServer();
    auto client = localClient();
    client->sendText(R"({"method":"execute_script","params":{"script":"return 1"},"id":1})");
    EXPECT_EQ(client->nextText(), QByteArray(R"({"error":{"message":"Scripts are not supported )"
                                             R"(by this instrument"},"id":1})"));
}

// The driver measuring in simulation on a thread of its own, as the measurement runs it.
class ScriptRequests : public ServerFixture
{
protected:
    // Scripts that must end by themselves run under the driver's own budget, of seconds, which a
    // loaded machine never spends on them; the endless ones, which only a budget ends, under a
    // short one where a test waits for their end.
    static constexpr std::chrono::milliseconds kBudget = MeasurementScript::kRemoteBudget;
    static constexpr std::chrono::milliseconds kEndlessBudget{200};

    void SetUp() override
    {
        ServerFixture::SetUp();
        m_driver = makeOrvoDriver(m_dir);
        bool measuring = false;
        QObject::connect(m_driver, &AbstractInstrument::stateChanged, &m_context,
                         [&](InstrumentState state) {
                             measuring = measuring || state == InstrumentState::Measuring;
                         });
        m_driver->moveToThread(&m_thread);
        m_thread.start();
        QMetaObject::invokeMethod(m_driver, "start", Qt::QueuedConnection);
        ASSERT_TRUE(waitUntil([&] { return measuring; }));
        m_server->setInstrument(m_driver.data());
        m_driver->setRemoteScriptBudget(kBudget);
        startServer();
    }

    void TearDown() override
    {
        ServerFixture::TearDown();
        QMetaObject::invokeMethod(m_driver, "deleteLater", Qt::QueuedConnection);
        m_thread.quitAndWait();
    }

    QObject m_context;
    Toval::EventLoopThread m_thread;
    QPointer<OrvoDaqInstrument> m_driver;
};

TEST_F(ScriptRequests, ScriptsAnswerTheirOwnRequestsWithResultOrError)
{
    auto client = loggedInTcpClient();
    auto other = localClient();
    client->sendText(R"({"method":"execute_script","params":{"script":"return 1+1, 'x'"},"id":0})");
    other->sendText(R"({"method":"execute_script","params":{"script":"return 3"},"id":0})");
    client->sendText(
        R"j({"method":"execute_script","params":{"script":"error('nope')"},"id":"e"})j");
    EXPECT_EQ(client->nextText(), QByteArray(R"({"id":0,"result":[2.0,"x"]})"));
    EXPECT_EQ(client->nextText(), QByteArray(R"({"error":{"message":"script:1: nope"},"id":"e"})"));
    // Without an id the script runs and nobody is answered.
    client->sendText(R"({"method":"execute_script","params":{"script":"ran = true"}})");
    client->sendText(R"({"method":"execute_script","params":{"script":"return ran"},"id":3})");
    EXPECT_EQ(client->nextText(), QByteArray(R"({"id":3,"result":[true]})"));
    EXPECT_EQ(other->nextText(), QByteArray(R"({"id":0,"result":[3.0]})"));
    EXPECT_FALSE(other->hasBufferedFrame());
}

TEST_F(ScriptRequests, QueueIsBoundedPerSessionAndInAllAndForgetsClosedSessions)
{
    const QByteArray endless = "while true do end";
    const auto send = [&](RemoteClient &client, int id) {
        client.request(QStringLiteral("execute_script"), {{QStringLiteral("script"), endless}}, id);
    };
    const QByteArray tooMany =
        R"({"error":{"message":"Too many scripts are waiting; try again later"},"id":3})";
    auto a = localClient();
    auto b = localClient();
    auto c = localClient();
    auto d = localClient();
    auto e = localClient();
    // The first scripts run under the driver's budget of seconds, so that none ends while the
    // queue fills however slowly this thread gets to send; the ones that wait start later under
    // a short one. Without an id: runs under the budget like any other, and takes a's running
    // place. Each session's first runs at once, in its own interpreter; one more of it waits.
    a->request(QStringLiteral("execute_script"), {{QStringLiteral("script"), endless}});
    send(*a, 2);
    send(*a, 3);
    EXPECT_EQ(a->nextText(), tooMany);
    for (auto *client : {b.get(), c.get(), d.get()}) {
        send(*client, 1);
        send(*client, 2);
    }
    // Four wait in all: a session's first still runs, its next finds no room.
    send(*e, 1);
    send(*e, 3);
    EXPECT_EQ(e->nextText(), tooMany);
    EXPECT_EQ(m_server->waitingScripts(), RemoteServer::kMaxWaitingScripts);
    // The first scripts have gone to the driver, which reads the budget as it takes each: once a
    // call through its queue has returned, it has taken them all.
    QMetaObject::invokeMethod(
        m_driver.data(), [] {}, Qt::BlockingQueuedConnection);
    m_driver->setRemoteScriptBudget(kEndlessBudget);
    // b goes: its waiting scripts go with it, and its running one at the latest at its budget.
    const int replyWaitMs = int(kBudget.count()) + 20'000;
    b.reset();
    EXPECT_TRUE(
        waitUntil([&] { return m_server->waitingScripts() < RemoteServer::kMaxWaitingScripts - 1; },
                  replyWaitMs));
    // c's first, under the long budget; a's second, after a's first has ended, under the short.
    const QString exceeded = QStringLiteral("script exceeded its time budget of %1");
    const std::pair<RemoteClient *, QString> ends[] = {
        {c.get(), exceeded.arg(QStringLiteral("%1 s").arg(kBudget.count() / 1000))},
        {a.get(), exceeded.arg(QStringLiteral("%1 ms").arg(kEndlessBudget.count()))}};
    for (const auto &[client, expected] : ends) {
        const QString message = client->nextReply(replyWaitMs)
                                    .value(QStringLiteral("error"))
                                    .toMap()
                                    .value(QStringLiteral("message"))
                                    .toString();
        EXPECT_TRUE(message.startsWith(expected)) << message.toStdString();
    }
    EXPECT_TRUE(waitUntil([&] { return m_server->waitingScripts() == 0; }, replyWaitMs));
    send(*a, 4);
    EXPECT_FALSE(a->nextReply(replyWaitMs).isEmpty());
}

TEST_F(ScriptRequests, EndlessScriptEndsWithItsBudgetWhileTheSessionGoesOn)
{
    // Every script from a client runs under the driver's budget, here a short one.
    m_driver->setRemoteScriptBudget(kEndlessBudget);
    auto client = localClient();
    client->sendText(R"({"method":"execute_script","params":{"script":"while true do end"},)"
                     R"("id":5})");
    client->request(QStringLiteral("set_stream_settings"), {}, 6);
    EXPECT_EQ(client->nextText(), QByteArray(R"({"id":6,"result":"ok"})"));
    const QVariantMap reply = client->next(8000).toMap();
    m_driver->setRemoteScriptBudget(kBudget);
    EXPECT_EQ(reply.value(QStringLiteral("id")), QVariant(5));
    EXPECT_TRUE(reply.value(QStringLiteral("error"))
                    .toMap()
                    .value(QStringLiteral("message"))
                    .toString()
                    .contains(QStringLiteral("script exceeded its time budget of")))
        << reply.value(QStringLiteral("error"))
               .toMap()
               .value(QStringLiteral("message"))
               .toString()
               .toStdString();
    // The instrument is still there for the next script.
    client->sendText(R"({"method":"execute_script","params":{"script":"return 1"},"id":7})");
    EXPECT_EQ(client->nextText(), QByteArray(R"({"id":7,"result":[1.0]})"));
}

// A client's hooks go with it, through the server to the measuring driver: once it has gone its
// raw-record hook runs no more, while another client's hook stays.
TEST_F(ScriptRequests, HooksOfAClientGoWhenItGoes)
{
    auto leaving = loggedInTcpClient();
    auto staying = localClient();
    int id = 0;
    const auto ask = [&](RemoteClient &client, const char *script) {
        client.request(QStringLiteral("execute_script"),
                       {{QStringLiteral("script"), QString::fromLatin1(script)}}, ++id);
        return client.nextReply(10000).value(QStringLiteral("result")).toList();
    };
    // Its count is its own variable, which no other client sees; each run also says so in the
    // log, which is where the hook is seen once the client has gone.
    EXPECT_EQ(ask(*leaving, "tessaro.on_raw_record = function() "
                            "hits = (hits or 0) + 1 print('raw hook of the leaving client ran') "
                            "end return 'set'"),
              QVariantList({QStringLiteral("set")}));
    EXPECT_EQ(ask(*staying, "tessaro.on_block_record = function() end return 'set'"),
              QVariantList({QStringLiteral("set")}));
    ASSERT_TRUE(waitUntil([&] { return ask(*leaving, "return hits or 0").value(0).toInt() > 0; }));
    EXPECT_EQ(ask(*staying, "return hits"), QVariantList({QVariant()}));
    const auto hookRuns = [&] {
        return int(log().filter(QStringLiteral("raw hook of the leaving client ran")).size());
    };

    leaving.reset();
    ASSERT_TRUE(waitUntil([&] {
        return logged(QStringLiteral("Script hooks set by remote client 127.0.0.1 removed, as "
                                     "the client has gone: tessaro.on_raw_record")) == 1;
    }));
    EXPECT_EQ(ask(*staying, "return type(tessaro.on_raw_record), type(tessaro.on_block_record)"),
              QVariantList({QStringLiteral("nil"), QStringLiteral("function")}));
    const int runs = hookRuns();
    EXPECT_GT(runs, 0);
    // Two more ticks at least: each script after another waits for one.
    ask(*staying, "return 1");
    ask(*staying, "return 1");
    EXPECT_EQ(hookRuns(), runs);
}

TEST_F(ScriptRequests, ReloadAnswersAtOnceAndReloadsInTheInstrument)
{
    auto client = localClient();
    client->request(QStringLiteral("reload_measurement_script"), {}, 1);
    EXPECT_EQ(client->nextText(), QByteArray(R"({"id":1,"result":"ok"})"));
    EXPECT_TRUE(waitUntil([&] { return logged(QStringLiteral("Reloading measurement script")); }));
}

TEST_F(ScriptRequests, ReloadFloodIsRefusedAtOnceAndReloadsOncePerSecondAtMost)
{
    auto client = localClient();
    auto other = loggedInTcpClient();
    constexpr int kFlood = 200;
    for (int id = 1; id <= kFlood; ++id) {
        (id % 2 ? client : other)->request(QStringLiteral("reload_measurement_script"), {}, id);
    }
    const QByteArray refused = R"({"error":{"message":"Too many reloads of the measurement )"
                               R"(script; try again later"},"id":)";
    EXPECT_EQ(client->nextText(), QByteArray(R"({"id":1,"result":"ok"})"));
    for (int id = 2; id <= kFlood; ++id) {
        EXPECT_EQ((id % 2 ? client : other)->nextText(), refused + QByteArray::number(id) + "}");
    }
    ASSERT_TRUE(waitUntil([&] { return logged(QStringLiteral("Reloading measurement script")); }));
    // A second later a reload is taken again; asked for every 100 ms until then.
    QByteArray reply;
    for (int id = kFlood + 1; id <= kFlood + 50 && !reply.contains("\"ok\""); ++id) {
        QElapsedTimer pause;
        pause.start();
        waitUntil([&] { return pause.elapsed() >= 100; });
        client->request(QStringLiteral("reload_measurement_script"), {}, id);
        reply = client->nextText();
    }
    EXPECT_TRUE(reply.contains("\"ok\"")) << reply.toStdString();
    EXPECT_TRUE(
        waitUntil([&] { return logged(QStringLiteral("Reloading measurement script")) == 2; }));
}

TEST_F(ScriptRequests, OutsideTextsReachTheLogEscapedOnOneLine)
{
    auto stranger = tcpClient();
    // A NUL, a terminal sequence that clears the screen and a line separator in a method name.
    stranger->sendText("{\"method\":\"m\\u0000\\u001b[2J\\u2028x\",\"id\":1}");
    EXPECT_EQ(stranger->nextText(), QByteArray(R"({"error":{"message":"Invalid method"},"id":1})"));
    auto client = localClient();
    client->request(QStringLiteral("execute_script"),
                    {{QStringLiteral("script"),
                      QStringLiteral("return 1 --[[\n2026-01-01 00:00:00.000\terror\tforged]]")}},
                    2);
    EXPECT_EQ(client->nextText(), QByteArray(R"({"id":2,"result":[1.0]})"));
    EXPECT_EQ(logged(QStringLiteral("Invalid method called: m\\u0000\\u001b[2J\\u2028x")), 1);
    EXPECT_EQ(
        logged(QStringLiteral(
            "Executing script: \"return 1 --[[\\n2026-01-01 00:00:00.000\\terror\\tforged]]\"")),
        1);
    for (const QString &line : log()) {
        for (const QChar ch : line) {
            EXPECT_FALSE(ch.unicode() < 0x20 || ch.unicode() == 0x2028) << line.toStdString();
        }
    }
}

TEST_F(SessionRequests, InstrumentWithoutScriptsAnswersWithAnError)
{
    AbstractInstrument instrument;
    m_server->setInstrument(&instrument);
    startServer();
    auto client = localClient();
    client->sendText(R"({"method":"execute_script","params":{"script":"return 1"},"id":1})");
    client->sendText(R"({"method":"execute_script","params":{"script":"return 1"}})");
    client->request(QStringLiteral("reload_measurement_script"), {}, 2);
    EXPECT_EQ(client->nextText(), QByteArray(R"({"error":{"message":"Scripts are not supported )"
                                             R"(by this instrument"},"id":1})"));
    EXPECT_EQ(client->nextText(), QByteArray(R"({"id":2,"result":"ok"})"));
}

} // namespace
