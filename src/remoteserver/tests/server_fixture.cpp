/*
 * Sets up a remote server that listens on TCP and on a local socket, hands tests connected clients
 * and gives back what was logged. SetUp() only configures the server; startServer() has to run
 * before a client is asked for, because the TCP port is known only from then on. A listener on the
 * root logger fills m_log, and log() copies it out under the same mutex.
 */
#include "server_fixture.h"

#include "measurement/runtime/abstract_instrument.h"
#include "remoteserver/user_info_source.h"

#include <boost/signals2/connection.hpp>

using namespace Spectrometer;

void ServerFixture::SetUp()
{
    registerMeasurementMetaTypes();
    registerRecordMetaTypes();
    Log::registerMetaType();
    ASSERT_TRUE(m_dir.isValid());
    m_localName = m_dir.filePath(QStringLiteral("tessaro-test"));
    m_users = std::make_shared<SimpleUserInfoSource>(QStringLiteral("guest"),
                                                     QString::fromLatin1(kPassword));
    m_logConnection = Log::rootLogger()->addListener([this](const Log::Entry &entry) {
        std::lock_guard<std::mutex> lock(m_logMutex);
        m_log << entry.message;
    });
    m_server = std::make_unique<RemoteServer>();
    m_server->setRecordMetadata(metadata());
    m_server->setLocalServerName(m_localName);
    // Port 0 makes the system choose a free port, so test runs beside each other do not collide;
    // tcpPort() tells which one it was.
    m_server->setTcpAddress(QHostAddress::LocalHost, 0);
    m_server->setUserInfoSource(m_users);
}

// A failed ASSERT leaves only this method, not the test that called it, which runs on unless it
// looks at HasFatalFailure().
void ServerFixture::startServer()
{
    m_server->start();
    ASSERT_NE(m_server->tcpPort(), 0);
    ASSERT_FALSE(m_server->localServerFullName().isEmpty());
}

void ServerFixture::TearDown()
{
    // The server goes first, so that what it logs while shutting down still reaches m_log. The
    // disconnect has to follow, since a plain signals2 connection does not cut itself when
    // destroyed and the listener would keep a dangling this.
    m_server.reset();
    m_logConnection.disconnect();
}

std::shared_ptr<RecordMetadata> ServerFixture::metadata()
{
    auto metadata = std::make_shared<RecordMetadata>();
    metadata->instrumentConfiguration = QStringLiteral("test");
    metadata->totalElectrometers = 2;
    metadata->electrometerNames = {QStringLiteral("e1"), QStringLiteral("e2")};
    const auto variable = [](const char *name, const QString &desc, const QString &unit,
                             int index) {
        auto v = std::make_shared<SystemVariable>();
        v->name = QString::fromLatin1(name);
        v->desc = desc;
        v->unit = unit;
        v->index = index;
        return v;
    };
    metadata->parameters = {variable("flow", QStringLiteral("Sample flow"), "l/min", 0),
                            variable("temp", QStringLiteral("Temperature"), "°C", 1)};
    metadata->opmodes = {{0, QStringLiteral("ions"), false},
                         {1, QStringLiteral("particles"), false},
                         {2, QStringLiteral("offset"), true}};
    metadata->electrometerGroups = {{QStringLiteral("neg"), {0, 1}},
                                    {QStringLiteral("pos"), {1, 2}}};
    metadata->variants = {{true, false, 0, QStringLiteral("raw"), QString()},
                          {false, true, 1, QStringLiteral("block"), QString()},
                          {false, false, 2, QStringLiteral("10s"), QString()}};
    return metadata;
}

std::unique_ptr<RemoteClient> ServerFixture::tcpClient()
{
    auto client = RemoteClient::tcp(m_server->tcpPort());
    // Takes the greeting off the connection, so that the test's first read gets the answer to its
    // own request.
    EXPECT_EQ(client->readGreeting(), QByteArray("KTVLM/4.0\r\n"));
    return client;
}

std::unique_ptr<RemoteClient> ServerFixture::localClient()
{
    auto client = RemoteClient::local(m_localName);
    EXPECT_EQ(client->readGreeting(), QByteArray("KTVLM/4.0\r\n"));
    return client;
}

std::unique_ptr<RemoteClient> ServerFixture::loggedInTcpClient()
{
    auto client = tcpClient();
    client->request(QStringLiteral("login"), {{QStringLiteral("password"), kPassword}}, 1);
    EXPECT_EQ(client->nextText(), QByteArray(R"({"id":1,"result":"success"})"));
    return client;
}

RemoteSession *ServerFixture::newestSession(int count)
{
    // count is the number of sessions in all: for a second client pass 2, as 1 is already met by
    // the first and may give back its session.
    waitUntil([&] { return m_server->sessions().size() >= count; });
    const auto sessions = m_server->sessions();
    if (sessions.isEmpty()) {
        return nullptr;
    }
    // A slow machine must not slip a tick of the session's own timer between the test's ticks.
    sessions.last()->stopTickTimer();
    return sessions.last();
}

QStringList ServerFixture::log()
{
    std::lock_guard<std::mutex> lock(m_logMutex);
    return m_log;
}
