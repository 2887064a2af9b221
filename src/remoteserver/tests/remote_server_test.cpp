/*
 * Runs a real server and connects real clients to it over loopback TCP and Unix domain sockets,
 * then checks the exact replies, pushed frames and log lines. A test sets up the server held by
 * the fixture, starts it, talks to it through clients and reads the outcome from three places: the
 * bytes a client receives, the server's own state, and the log. Server and clients mostly share
 * one thread, so a result that depends on the event loop is awaited with waitUntil or a blocking
 * client call before it is checked. Limits come from the server's constants, while the expected
 * log texts spell the numbers out, so changing a limit means changing those texts too.
 */
#include "remoteserver/remote_server.h"

#include "remoteserver/file_user_info_source.h"
#include "server_fixture.h"
#include "support/scoped_env.h"
#include "support/qt_print.h"
#include "toval/event_loop_thread.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <random>

namespace {

using namespace Spectrometer;
namespace pt = boost::posix_time;

// GoogleTest builds a new fixture object for each test, so a limit or period that one test changes
// on m_server does not carry over to the next.
class Server : public ServerFixture
{
};

TEST_F(Server, ListensOnceOnBothTransportsWithAnOwnerOnlyLocalSocket)
{
    // The second start finds the server already listening and must change nothing: a repeated bind
    // or announcement would raise the counts below from 1 to 2.
    startServer();
    m_server->start();
    EXPECT_EQ(logged(QStringLiteral("Listening for remote connections on 127.0.0.1:%1")
                         .arg(m_server->tcpPort())),
              1);
    EXPECT_EQ(
        logged(QStringLiteral("Remote clients on this computer connect to the local socket %1")
                   .arg(m_localName)),
        1);
    // What the window shows: the socket's path and the TCP address.
    const RemoteListening listening = m_server->listening();
    EXPECT_EQ(listening.localName, m_localName);
    EXPECT_EQ(listening.localPath, m_localName);
    EXPECT_EQ(listening.localProblem, QString());
    EXPECT_TRUE(listening.tcpEnabled);
    EXPECT_EQ(listening.tcpAddress, QStringLiteral("127.0.0.1:%1").arg(m_server->tcpPort()));
    EXPECT_EQ(listening.tcpProblem, QString());
    // The mask holds the group's and everybody else's rights. An empty intersection with the
    // file's permissions means that only the owner can open the socket, whatever the owner's own
    // bits are.
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                      QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    EXPECT_EQ(QFileInfo(m_localName).permissions() & others, QFile::Permissions());
    auto tcp = tcpClient();
    auto local = localClient();
    EXPECT_EQ(logged(QStringLiteral("Incoming connection from 127.0.0.1")), 1);
    EXPECT_EQ(logged(QStringLiteral("Incoming connection to local socket")), 1);
    // The local client sent no login request. A local connection counts as logged in from the
    // start, which is why other tests can send requests straight after localClient().
    EXPECT_EQ(logged(QStringLiteral("local logged in")), 1);

    // Open sessions stay when the server stops listening; a new start listens again.
    QSignalSpy changed(m_server.get(), &RemoteServer::listeningChanged);
    // stop() closes the listeners only. It reports the change in one signal, whose argument must
    // equal what listening() returns afterwards, so that a receiver in another thread can rely on
    // the argument alone.
    m_server->stop();
    EXPECT_EQ(m_server->tcpPort(), 0);
    ASSERT_EQ(changed.size(), 1);
    const auto stopped = changed.at(0).at(0).value<RemoteListening>();
    EXPECT_EQ(stopped.localPath, QString());
    EXPECT_EQ(stopped.tcpAddress, QString());
    EXPECT_EQ(stopped, m_server->listening());
    // Sent over the connection opened before stop(): the reply shows that its session is still
    // being served although nothing listens any more.
    local->request(QStringLiteral("set_stream_settings"), {}, 1);
    EXPECT_EQ(local->nextText(), QByteArray(R"({"id":1,"result":"ok"})"));
    startServer();
}

// A socket file with nobody listening on it, as a crashed program leaves it.
bool makeStaleSocket(const QString &path)
{
    // If socket() fails it gives -1, bind() then fails on that too, and the caller sees false in
    // both cases.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    // The address was zeroed above and one byte is held back from the copy, so the path stays
    // null-terminated. A longer path would be cut off and the socket file would lie under another
    // name.
    std::strncpy(address.sun_path, name.constData(), sizeof(address.sun_path) - 1);
    // bind() is what creates the file. With no listen() a connection attempt is refused, and
    // close() does not remove the file, which together make the stale state.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

// Three things can be in the way at the socket's path, and the server must tell them apart: a dead
// socket is replaced, a socket somebody listens on is left alone, and an ordinary file is neither
// replaced nor changed.
TEST_F(Server, TakesOverAStaleSocketButNeverALiveProgramsName)
{
    ASSERT_TRUE(makeStaleSocket(m_localName));
    startServer();
    auto client = localClient();
    // Destroying the server frees the name; otherwise the QLocalServer below could not listen on
    // it.
    m_server.reset();

    QLocalServer live;
    ASSERT_TRUE(live.listen(m_localName));
    m_server = std::make_unique<RemoteServer>();
    m_server->setLocalServerName(m_localName);
    m_server->start();
    // An empty full name is how the server tells that it has no local socket. start() itself
    // returns normally and the reason goes to the log.
    EXPECT_TRUE(m_server->localServerFullName().isEmpty());
    EXPECT_EQ(logged(QStringLiteral("Failed to listen on socket %1: another program is "
                                    "listening on it")
                         .arg(m_localName)),
              1);
    // The client connects by the same name and must arrive at the other program, whose socket is
    // still in place.
    auto other = RemoteClient::local(m_localName);
    EXPECT_TRUE(waitUntil([&] { return live.hasPendingConnections(); }));

    const QString plainFile = m_dir.filePath(QStringLiteral("notes"));
    QFile file(plainFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("kept");
    file.close();
    m_server = std::make_unique<RemoteServer>();
    m_server->setLocalServerName(plainFile);
    m_server->start();
    EXPECT_TRUE(m_server->localServerFullName().isEmpty());
    EXPECT_EQ(logged(QStringLiteral("Failed to listen on socket %1: a file that is not a socket "
                                    "is in the way")
                         .arg(plainFile)),
              1);
    // Reading the content back shows more than that the file exists: a server that had deleted and
    // created it again, or truncated it, would lose the four bytes.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("kept"));
}

TEST_F(Server, ASecondServerOnTheNameNeitherTakesItNorShowsUpInTheFirstOnesLog)
{
    startServer();
    RemoteServer second;
    second.setLocalServerName(m_localName);
    QSignalSpy changed(&second, &RemoteServer::listeningChanged);
    second.start();
    EXPECT_TRUE(second.localServerFullName().isEmpty());
    // Both servers live in this test's process, so the process id named as the holder of the
    // socket is our own.
    const QString clash = QStringLiteral("another program (process %1) is listening on it")
                              .arg(QCoreApplication::applicationPid());
    EXPECT_EQ(logged(QStringLiteral("Failed to listen on socket %1: %2").arg(m_localName, clash)),
              1);
    // Said to the window as well, whose operator would otherwise not learn that this program's
    // clients reach the other one.
    ASSERT_EQ(changed.size(), 1);
    const auto told = changed.at(0).at(0).value<RemoteListening>();
    EXPECT_EQ(told.localName, m_localName);
    EXPECT_EQ(told.localPath, QString());
    EXPECT_EQ(told.localProblem, clash);
    // No TCP address or user source was set on this server, and it reports TCP as not enabled
    // rather than as a problem.
    EXPECT_FALSE(told.tcpEnabled);
    EXPECT_EQ(second.listening(), told);
    // The first one still serves, and sees only the client's connection.
    auto client = localClient();
    // Still 1 after the second server's failed start: however that server found out that the name
    // is in use, it left no connection line in the first one's log. The one line counted belongs
    // to the client just opened.
    EXPECT_EQ(logged(QStringLiteral("Incoming connection to local socket")), 1);
    EXPECT_EQ(logged(QStringLiteral("local session started")), 1);

    // Once the first one stops, the name is free for the next start.
    m_server->stop();
    second.stop();
    second.start();
    EXPECT_EQ(second.localServerFullName(), m_localName);
    EXPECT_EQ(second.listening().localPath, m_localName);
    EXPECT_EQ(second.listening().localProblem, QString());
}

TEST_F(Server, PlainNamesLieInThePrivateRuntimeFolderWhereNoOtherAccountListensFirst)
{
    // The folders are declared before the environment guards. Destruction runs in reverse, so the
    // variables are restored before the folders they point to are removed.
    QTemporaryDir runtime;
    QTemporaryDir shared;
    const TestSupport::ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    const TestSupport::ScopedEnv tmpEnv("TMPDIR", QFile::encodeName(shared.path()));
    const QString name = QStringLiteral("tessaro-demo");
    // Another account listening first under the name in the shared temporary folder.
    QLocalServer impostor;
    // Qt places a plain name under QDir::tempPath(), which follows TMPDIR, so this socket lands in
    // the shared folder. The next line checks that, as the test would prove nothing if it lay
    // elsewhere.
    ASSERT_TRUE(impostor.listen(name));
    ASSERT_TRUE(impostor.fullServerName().startsWith(shared.path()));

    m_server = std::make_unique<RemoteServer>();
    m_server->setLocalServerName(name);
    m_server->start();
    const QString path = QDir(runtime.path()).filePath(name);
    EXPECT_EQ(m_server->localServerFullName(), path);
    EXPECT_EQ(
        logged(QStringLiteral("Remote clients on this computer connect to the local socket %1")
                   .arg(path)),
        1);
    // A client finds the server by the same rule; the impostor gets nobody.
    auto client = RemoteClient::local(name);
    // Getting the greeting shows that the client reached our server, since the impostor accepts at
    // most a pending connection and sends nothing.
    EXPECT_EQ(client->readGreeting(), QByteArray("KTVLM/4.0\r\n"));
    EXPECT_FALSE(impostor.hasPendingConnections());
    // Client and server go before the environment changes below, so the next server works out its
    // folder afresh and nothing is left over from the first choice.
    client.reset();
    m_server.reset();

    // Without a private runtime folder: a folder of our own in the temporary folder, and when
    // that is not private, another one beside it that is, where clients find the server too.
    const TestSupport::ScopedEnv noRuntime("XDG_RUNTIME_DIR", QByteArray());
    // With user id 1000 the first choice is "tessaro-1000" in the temporary folder, and the
    // replacement is a folder whose name begins with "tessaro-1000.".
    const QString fallback =
        QDir(shared.path()).filePath(QStringLiteral("tessaro-%1").arg(::geteuid()));
    ASSERT_TRUE(QDir().mkdir(fallback));
    // The mode passed at creation is cut by the umask, so it is set again here: the log line below
    // names 777 exactly.
    ASSERT_EQ(::chmod(QFile::encodeName(fallback).constData(), 0777), 0);
    m_server = std::make_unique<RemoteServer>();
    m_server->setLocalServerName(name);
    m_server->start();
    const QString secondChoice = QFileInfo(m_server->localServerFullName()).path();
    EXPECT_TRUE(secondChoice.startsWith(fallback + QLatin1Char('.'))) << secondChoice.toStdString();
    EXPECT_EQ(logged(QStringLiteral("The folder %1 is not private: its mode is 777, not 700. Local "
                                    "sockets and their locks are in %2 instead, where this user's "
                                    "clients find them")
                         .arg(fallback, secondChoice)),
              1);
    // The client is given the plain name only, not the folder. It has to come to the replacement
    // folder by itself, with the same environment as the server.
    EXPECT_EQ(RemoteClient::local(name)->readGreeting(), QByteArray("KTVLM/4.0\r\n"));
}

// Another account makes the folder that the program would take in the shared temporary folder
// first (XDG_RUNTIME_DIR unset, as under cron or ssh): the program must serve its local socket all
// the same, and in the same place after a restart.
TEST_F(Server, ServesItsLocalSocketWhateverAnotherAccountMadeInTheTemporaryFolder)
{
    if (::geteuid() != 0) {
        // Files owned by another user can be made only with root's rights. Without them the test
        // is skipped, not failed.
        GTEST_SKIP() << "needs root, to act as another account through runuser";
    }
    const QString runuser = QStandardPaths::findExecutable(QStringLiteral("runuser"));
    if (runuser.isEmpty()) {
        GTEST_SKIP() << "runuser is not installed";
    }
    // The fixture's server is not used here, as the loop below creates one for each start.
    m_server.reset();
    QTemporaryDir shared;
    ASSERT_TRUE(shared.isValid());
    // Open to every account, as /tmp is.
    ASSERT_EQ(::chmod(QFile::encodeName(shared.path()).constData(), 01777), 0);
    const TestSupport::ScopedEnv noRuntime("XDG_RUNTIME_DIR", QByteArray());
    const TestSupport::ScopedEnv tmpEnv("TMPDIR", QFile::encodeName(shared.path()));
    const QString taken =
        QDir(shared.path()).filePath(QStringLiteral("tessaro-%1").arg(::geteuid()));
    // Two folders are made: the server's first choice, and one beside it that looks like a
    // replacement made earlier. Both have mode 0700, so their owner is the only thing that gives
    // them away.
    for (const QString &path : {taken, taken + QStringLiteral(".aaaaaa")}) {
        QProcess mkdir;
        mkdir.start(runuser,
                    {QStringLiteral("-u"), QStringLiteral("nobody"), QStringLiteral("--"),
                     QStringLiteral("mkdir"), QStringLiteral("-m"), QStringLiteral("0700"), path});
        ASSERT_TRUE(mkdir.waitForFinished(30'000));
        ASSERT_EQ(mkdir.exitCode(), 0) << mkdir.readAllStandardError().toStdString();
    }
    // The number is read from the folder itself, because the id of "nobody" differs between
    // systems. It appears in the expected log line.
    const uint nobody = QFileInfo(taken).ownerId();
    ASSERT_NE(nobody, ::geteuid());

    const QString name = QStringLiteral("tessaro-squatted");
    QString folder;
    // The first pass makes the server choose a folder and remembers it. The second pass stands for
    // a restart and must come to the same folder, or clients that work out the place on their own
    // would look in the wrong one.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        m_server = std::make_unique<RemoteServer>();
        m_server->setLocalServerName(name);
        m_server->start();
        const QString path = m_server->localServerFullName();
        ASSERT_FALSE(path.isEmpty()) << log().join(QLatin1Char(10)).toStdString();
        if (folder.isEmpty()) {
            folder = QFileInfo(path).path();
        }
        EXPECT_EQ(QFileInfo(path).path(), folder);
        EXPECT_TRUE(folder.startsWith(taken + QLatin1Char('.'))) << folder.toStdString();
        // The lookalike also begins with the expected prefix, so the check above would accept it.
        // This one and the owner check rule it out.
        EXPECT_NE(folder, taken + QStringLiteral(".aaaaaa"));
        EXPECT_EQ(QFileInfo(folder).ownerId(), ::geteuid());
        auto client = RemoteClient::local(name);
        EXPECT_EQ(client->readGreeting(), QByteArray("KTVLM/4.0\r\n"));
        client.reset();
        // The server must be gone before the next pass, which listens on the same name again.
        m_server.reset();
    }
    // Counted over both starts: the warning about the folder comes once, not once for each start.
    EXPECT_EQ(logged(QStringLiteral("The folder %1 is not private: it belongs to user id %2. Local "
                                    "sockets and their locks are in %3 instead, where this user's "
                                    "clients find them")
                         .arg(taken)
                         .arg(nobody)
                         .arg(folder)),
              1);
}

TEST_F(Server, RetriesTcpUntilThePortIsFree)
{
    QTcpServer blocker;
    // No port is given, so the system picks a free one. The server is then told to use exactly
    // that port, which is sure to be taken.
    ASSERT_TRUE(blocker.listen(QHostAddress::LocalHost));
    const quint16 port = blocker.serverPort();
    m_server->setTcpAddress(QHostAddress::LocalHost, port);
    // A short pause between attempts keeps the test quick, as it has to see at least three
    // failures and then a success.
    m_server->setTcpRetryMs(100);
    m_server->start();
    // The first attempt happens inside start(), so its failure can be checked at once, without
    // running the event loop. No retry has been able to run yet, hence exactly one line.
    EXPECT_EQ(m_server->tcpPort(), 0);
    // The line ends with the system's reason, which differs between platforms, so only the part
    // before it is matched.
    EXPECT_EQ(log()
                  .filter(QStringLiteral("Failed to listen for remote connections on "
                                         "127.0.0.1:%1: ")
                              .arg(port))
                  .size(),
              1);
    EXPECT_FALSE(m_server->listening().tcpProblem.isEmpty());
    EXPECT_EQ(m_server->listening().tcpAddress, QString());
    // One attempt after another while the port is taken.
    EXPECT_TRUE(
        waitUntil([&] { return log().filter(QStringLiteral("Failed to listen")).size() >= 3; }));
    blocker.close();
    // Nobody calls start() again: the next retry finds the port free, and success has to clear the
    // problem text and fill in the address.
    EXPECT_TRUE(waitUntil([&] { return m_server->tcpPort() == port; }));
    EXPECT_EQ(m_server->listening().tcpProblem, QString());
    EXPECT_EQ(m_server->listening().tcpAddress, QStringLiteral("127.0.0.1:%1").arg(port));
}

// An empty password closes TCP altogether instead of letting anybody in with no password. The
// local socket does not depend on it, so the local client at the end still connects.
TEST_F(Server, EmptyPasswordKeepsTcpClosed)
{
    m_server->setUserInfoSource(
        std::make_shared<SimpleUserInfoSource>(QStringLiteral("guest"), QString()));
    m_server->start();
    EXPECT_EQ(m_server->tcpPort(), 0);
    EXPECT_EQ(logged(QStringLiteral("The remote access password is empty. So remote access is "
                                    "disabled.")),
              1);
    auto local = localClient();
}

TEST_F(Server, WarnsAtStartAboutPlainPasswordsInTheUsersFile)
{
    const QString users = m_dir.filePath(QStringLiteral("users"));
    QFile file(users);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray("guest:") + kPassword + "\n");
    file.close();
    m_server->setUserInfoSource(std::make_shared<FileUserInfoSource>(users));
    startServer();
    // Matched by its beginning, since the line may go on after this sentence. The warning is for
    // the operator only: the login below works with the plain password.
    EXPECT_EQ(
        log()
            .filter(
                QStringLiteral("User-password file '%1' holds passwords in plain text.").arg(users))
            .size(),
        1);
    auto client = loggedInTcpClient();
}

// Connected and greeted from the given loopback address, or null when the server refused it.
std::unique_ptr<RemoteClient> greetedFrom(quint16 port, const QString &address)
{
    auto client = RemoteClient::tcpFrom(port, address);
    if (client->readGreeting() != QByteArray("KTVLM/4.0\r\n")) {
        // A refusal means that no greeting came and the connection was closed as well. A
        // connection left open without a greeting fails here, though the function still returns
        // null.
        EXPECT_TRUE(client->waitForDisconnect());
        return nullptr;
    }
    return client;
}

TEST_F(Server, IdleConnectionsWithoutLoginNeverLockOutLocalOrLoggedInClients)
{
    // A minute is far longer than the test runs, so no connection is old enough to be closed for
    // another one from its own address until the period is set to 0 further down.
    m_server->setLoginGraceMs(60000);
    startServer();
    const quint16 port = m_server->tcpPort();
    std::vector<std::unique_ptr<RemoteClient>> idle;
    // One address holds at most four connections that have not logged in.
    for (int i = 0; i < RemoteServer::kMaxUnauthenticatedPerPeer; ++i) {
        idle.push_back(greetedFrom(port, QStringLiteral("127.0.0.2")));
        ASSERT_TRUE(idle.back());
    }
    // The fifth connection from this address is refused, and the four young ones stay.
    EXPECT_FALSE(greetedFrom(port, QStringLiteral("127.0.0.2")));
    EXPECT_EQ(logged(QStringLiteral("Refused a connection from 127.0.0.2: 4 connections from it "
                                    "have not logged in")),
              1);
    // All addresses together hold at most eight: a full room closes, however young, the oldest
    // silent connection of the address holding most, so a newcomer is never held back and a
    // client that logs in at once is not closed by the next ones.
    for (int i = 0; i < RemoteServer::kMaxUnauthenticatedPerPeer; ++i) {
        idle.push_back(greetedFrom(port, QStringLiteral("127.0.0.3")));
        ASSERT_TRUE(idle.back());
    }
    auto first = greetedFrom(port, QStringLiteral("127.0.0.4"));
    ASSERT_TRUE(first);
    EXPECT_TRUE(idle.front()->waitForDisconnect());
    idle.erase(idle.begin());
    EXPECT_EQ(
        log()
            .filter(QStringLiteral("Closed a connection from 127.0.0.2 that had not logged in"))
            .size(),
        1);

    // Local clients have a room of their own.
    std::vector<std::unique_ptr<RemoteClient>> locals;
    for (int i = 0; i < RemoteServer::kMaxLocalSessions; ++i) {
        locals.push_back(localClient());
    }
    // Local sessions have a limit too. Over it, the connection is closed without a greeting, as
    // over TCP.
    auto refusedLocal = RemoteClient::local(m_localName);
    EXPECT_TRUE(refusedLocal->readGreeting().isEmpty());
    EXPECT_TRUE(refusedLocal->waitForDisconnect());
    locals.pop_back();
    // The server learns of the closed client only when its event loop runs. Connecting before that
    // would meet the full room again.
    EXPECT_TRUE(waitUntil([&] {
        int local = 0;
        for (RemoteSession *session : m_server->sessions()) {
            local += session->isLocal();
        }
        return local < RemoteServer::kMaxLocalSessions;
    }));
    auto local = localClient();
    local->request(QStringLiteral("set_stream_settings"), {}, 1);
    EXPECT_EQ(local->nextText(), QByteArray(R"({"id":1,"result":"ok"})"));

    // Once they are old enough, an address at its limit closes its oldest silent connection for
    // a new one.
    m_server->setLoginGraceMs(0);
    auto newcomer = greetedFrom(port, QStringLiteral("127.0.0.3"));
    ASSERT_TRUE(newcomer);
    // The first of 127.0.0.3, after the three left of 127.0.0.2.
    EXPECT_TRUE(idle[RemoteServer::kMaxUnauthenticatedPerPeer - 1]->waitForDisconnect());
    EXPECT_TRUE(
        log()
            .filter(QStringLiteral("Closed a connection from 127.0.0.3 that had not logged in"))
            .size() == 1);
    newcomer->request(QStringLiteral("login"), {{QStringLiteral("password"), kPassword}}, 1);
    EXPECT_EQ(newcomer->nextText(), QByteArray(R"({"id":1,"result":"success"})"));
}

// Eight addresses, each with one young silent connection, fill the room: a newcomer closes none
// of them (each may be a client about to log in), waits for its place, not greeted, and takes
// the first that comes free, before connections that came after it.
TEST_F(Server, ANewcomerWaitsForAPlaceInARoomOfOneConnectionPerAddress)
{
    m_server->setLoginGraceMs(60000);
    startServer();
    const quint16 port = m_server->tcpPort();
    std::vector<std::unique_ptr<RemoteClient>> idle;
    for (int i = 0; i < RemoteServer::kMaxUnauthenticated; ++i) {
        idle.push_back(greetedFrom(port, QStringLiteral("127.0.%1.1").arg(10 + i)));
        ASSERT_TRUE(idle.back());
    }
    auto first = RemoteClient::tcpFrom(port, QStringLiteral("127.0.40.1"));
    // Waiting for the count to reach 1 before the second client connects fixes the order of
    // arrival, on which the rest of the test depends.
    ASSERT_TRUE(waitUntil([&] { return m_server->waitingConnections() == 1; }));
    auto second = RemoteClient::tcpFrom(port, QStringLiteral("127.0.41.1"));
    ASSERT_TRUE(waitUntil([&] { return m_server->waitingConnections() == 2; }));
    // The short timeout bounds the check that nothing arrives. A waiting connection is open but is
    // not a session, so the session count stays at the limit.
    EXPECT_TRUE(first->readGreeting(200).isEmpty());
    EXPECT_EQ(m_server->sessions().size(), RemoteServer::kMaxUnauthenticated);
    EXPECT_TRUE(log().filter(QStringLiteral("to make room for a new one")).isEmpty());

    idle.front().reset();
    EXPECT_EQ(first->readGreeting(), QByteArray("KTVLM/4.0\r\n"));
    EXPECT_EQ(m_server->waitingConnections(), 1);
    // Logging in takes the client out of the group that has not logged in. That frees a place
    // although its connection stays open.
    first->request(QStringLiteral("login"), {{QStringLiteral("password"), kPassword}}, 1);
    EXPECT_EQ(first->nextText(), QByteArray(R"({"id":1,"result":"success"})"));
    // The logged-in client's place goes to the next waiting one.
    EXPECT_EQ(second->readGreeting(), QByteArray("KTVLM/4.0\r\n"));
    EXPECT_EQ(m_server->waitingConnections(), 0);
}

TEST_F(Server, ConnectionFloodsAndChattyRequestsAddBoundedLinesToTheLog)
{
    startServer();
    const int extra = 5;
    for (int i = 0; i < RemoteServer::kMaxLoggedConnectionsPerPeer + extra; ++i) {
        auto client = greetedFrom(m_server->tcpPort(), QStringLiteral("127.0.0.5"));
        ASSERT_TRUE(client);
        client->sendText("not json");
        // Text that is not JSON makes the server close the connection. Waiting for that keeps one
        // connection at a time open, so the limit for silent connections from one address does not
        // come into play.
        EXPECT_TRUE(client->waitForDisconnect());
    }
    EXPECT_EQ(logged(QStringLiteral("Incoming connection from 127.0.0.5")),
              RemoteServer::kMaxLoggedConnectionsPerPeer);
    EXPECT_EQ(logged(QStringLiteral("127.0.0.5 session started")),
              RemoteServer::kMaxLoggedConnectionsPerPeer);
    EXPECT_EQ(logged(QStringLiteral("Received invalid message")),
              RemoteServer::kMaxLoggedConnectionsPerPeer);
    // The rest in one line when the period ends: a short one from here on.
    m_server->setFailureLogPeriodMs(50);
    EXPECT_TRUE(waitUntil([&] {
        return log()
                   .filter(
                       QStringLiteral("127.0.0.5 connected %1 more times in the last").arg(extra))
                   .size() == 1;
    }));

    auto local = localClient();
    const int requests = RemoteSessionBase::kMaxRequestLogLines + 10;
    for (int i = 0; i < requests; ++i) {
        local->request(QStringLiteral("set_stream_settings"), {}, i);
        // Reading each reply before the next request shows that requests past the log limit are
        // still answered: only their log lines are left out.
        EXPECT_EQ(local->nextReply().value(QStringLiteral("result")), QVariant("ok"));
    }
    EXPECT_EQ(logged(QStringLiteral("Stream raw: 0, Stream avg: 0")),
              RemoteSessionBase::kMaxRequestLogLines);
    // The count of omitted lines is written when the session ends, so the client has to disconnect
    // first. Ten requests were sent beyond the limit, hence "10 more".
    local.reset();
    EXPECT_TRUE(waitUntil([&] {
        return logged(QStringLiteral("local: 10 more log lines of this session's requests left "
                                     "out")) == 1;
    }));
}

TEST_F(Server, RefusesTcpConnectionsBeyondTheSessionLimit)
{
    startServer();
    std::vector<std::unique_ptr<RemoteClient>> clients;
    for (int i = 0; i < RemoteServer::kMaxSessions; ++i) {
        // The clients log in because connections without a login run into their own, lower limit
        // long before 32.
        clients.push_back(loggedInTcpClient());
    }
    auto refused = RemoteClient::tcp(m_server->tcpPort());
    EXPECT_TRUE(refused->readGreeting().isEmpty());
    EXPECT_TRUE(refused->waitForDisconnect());
    EXPECT_EQ(logged(QStringLiteral("Refused a connection from 127.0.0.1: 32 sessions are open")),
              1);
    EXPECT_EQ(m_server->sessions().size(), RemoteServer::kMaxSessions);
    // Local sessions do not count against the TCP limit: this one gets in as the 33rd session.
    auto local = localClient();

    clients.pop_back();
    // After the close, 31 TCP sessions and the local one are left, 32 in total. One more TCP
    // client is admitted, so the local session takes no TCP place.
    EXPECT_TRUE(
        waitUntil([&] { return m_server->sessions().size() <= RemoteServer::kMaxSessions; }));
    auto admitted = tcpClient();
}

TEST_F(Server, OneOfSeveralAccountsHoldsOnlyItsShareOfTheSessions)
{
    const QString users = m_dir.filePath(QStringLiteral("users"));
    QFile file(users);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("alice:a-Pa55word\nbob:b-Pa55word\n");
    file.close();
    m_server->setUserInfoSource(std::make_shared<FileUserInfoSource>(users));
    startServer();
    const auto login = [&](const char *user, const char *password) {
        auto client = tcpClient();
        client->request(
            QStringLiteral("login"),
            {{QStringLiteral("username"), user}, {QStringLiteral("password"), password}}, 1);
        // The reply is returned rather than checked here, since the callers expect different ones.
        // The client goes with it, because destroying it would close the session that is being
        // counted.
        const QByteArray reply = client->nextText();
        return std::make_pair(std::move(client), reply);
    };
    const QByteArray success = R"({"id":1,"result":"success"})";
    std::vector<std::unique_ptr<RemoteClient>> clients;
    for (int i = 0; i < RemoteServer::kMaxSessionsPerAccount; ++i) {
        auto [client, reply] = login("alice", "a-Pa55word");
        ASSERT_EQ(reply, success) << i;
        clients.push_back(std::move(client));
    }
    // Her next login is right but finds her share taken: refused, and the connection closes.
    auto [refused, reply] = login("alice", "a-Pa55word");
    // The password was right, so the error names the real reason instead of a failed login.
    EXPECT_EQ(reply, QByteArray(R"({"error":{"message":"24 sessions are open for this user; try )"
                                R"(again later"},"id":1})"));
    EXPECT_TRUE(refused->waitForDisconnect());
    EXPECT_EQ(logged(QStringLiteral("Refused a login from 127.0.0.1 as alice: 24 sessions are "
                                    "open for that user")),
              1);
    // Another user logs in in the places kept.
    for (int i = RemoteServer::kMaxSessionsPerAccount; i < RemoteServer::kMaxSessions; ++i) {
        auto [client, bobReply] = login("bob", "b-Pa55word");
        ASSERT_EQ(bobReply, success) << i;
        clients.push_back(std::move(client));
    }
    // Once one of hers closes, she has a place again.
    clients.front().reset();
    EXPECT_TRUE(
        waitUntil([&] { return m_server->sessions().size() < RemoteServer::kMaxSessions; }));
    EXPECT_EQ(login("alice", "a-Pa55word").second, success);
}

FullRecordPointer fullRecord(int variant, int opmode,
                             std::vector<std::shared_ptr<RecordFlag>> flags)
{
    // Times are stored in UTC with a separate offset for each end. The begin time 07:08:09.012345
    // with +2 h is written as 09:08:09.012345+02:00, and the end time 07:08:19.5 with -5:30 as
    // 01:38:19.500000-05:30.
    auto head = std::make_shared<RecordHead>();
    head->beginTime =
        pt::ptime(boost::gregorian::date(2024, 3, 5), pt::time_duration(7, 8, 9, 12345));
    head->endTime =
        pt::ptime(boost::gregorian::date(2024, 3, 5), pt::time_duration(7, 8, 19, 500000));
    head->beginUtcOffset = pt::hours(2);
    head->endUtcOffset = -(pt::hours(5) + pt::minutes(30));
    head->variant = variant;
    head->opmode = opmode;
    auto data = std::make_shared<RecordData>();
    const auto vector = [](std::initializer_list<double> values) {
        boost::numeric::ublas::vector<double> v(values.size());
        std::copy(values.begin(), values.end(), v.begin());
        return v;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The values are picked for how numbers are written. Six significant digits turn 12345.67 into
    // 12345.7 and 21.123456789 into 21.1235, 1e6 becomes 1e+06, and whole numbers keep a ".0". NaN
    // and infinities appear as bare words, which strict JSON does not have.
    data->cur = vector({1.0, nan});
    data->curvar = vector({0.5, 1e-20});
    data->rawcur = vector({1e6, -inf});
    data->params = vector({3.0, 21.123456789});
    data->volt = vector({12345.67, 0.1});
    data->flags = std::move(flags);
    return std::make_shared<FullRecord>(FullRecord{head, data});
}

RawRecordPointer rawRecord()
{
    auto record = std::make_shared<RawRecord>(2, 2);
    // The wire carries milliseconds, and the rest is cut off, not rounded: .999999 s gives
    // ...489999, where rounding would carry into the next second.
    record->receivedTime =
        pt::ptime(boost::gregorian::date(2024, 3, 5), pt::time_duration(7, 8, 9, 999999));
    // Half a millisecond before 1970: cut towards zero, to 0.
    record->time =
        pt::ptime(boost::gregorian::date(1969, 12, 31), pt::time_duration(23, 59, 59, 999500));
    record->duration = 1.0;
    record->opmode = 2;
    record->hasSettled = true;
    // Only electrometer 0 gets a value and a valid bit. Electrometer 1 therefore goes out as NaN,
    // and its index is listed in invalid_electrometers.
    record->electrometers[0] = 1.5;
    record->electrometerValid.setBit(0);
    record->currents[0] = 2.0;
    record->currents[1] = 3.0;
    record->currentValid.fill(true);
    record->diagnostics[0] = 0.25;
    record->diagnostics[1] = 100.0;
    return record;
}

TEST_F(Server, PushesRecordsAndStatusToTheSessionsThatWantThem)
{
    startServer();
    auto streaming = loggedInTcpClient();
    // Both streams are asked for here. The local client of another test sets no stream and has
    // them logged as 0, so a session gets records only on request.
    streaming->request(
        QStringLiteral("set_stream_settings"),
        {{QStringLiteral("stream_raw_data"), true}, {QStringLiteral("stream_avg_data"), true}}, 2);
    EXPECT_EQ(streaming->nextText(), QByteArray(R"({"id":2,"result":"ok"})"));
    auto anonymous = tcpClient(); // not logged in: the status only

    const auto drift = std::make_shared<RecordFlag>(QStringLiteral("drift"));
    const auto hot = std::make_shared<RecordFlag>(QStringLiteral("message: hot\ntype: warning"));
    m_server->newFullRecord(fullRecord(2, 1, {drift, hot}));
    auto perSample = fullRecord(0, 0, {});
    // A record marked perSample is not sent on: the next frame the client reads after the first
    // avg_data is raw_data.
    perSample->head->perSample = true;
    m_server->newFullRecord(perSample);
    m_server->newRawRecord(rawRecord());
    OpmodeStatus status;
    status.opmode = QStringLiteral("particles");
    m_server->newMeasurementStatus(status);
    // Another flag object with a known text shares its index; a new text gets the next one.
    m_server->newFullRecord(fullRecord(7, -1,
                                       {std::make_shared<RecordFlag>(QStringLiteral("drift")),
                                        std::make_shared<RecordFlag>(QStringLiteral("x"))}));

    // Keys come out in alphabetical order, so the whole frame can be compared as bytes. A new
    // field changes this text at its place in the alphabet, not at the end.
    EXPECT_EQ(streaming->nextText(),
              QByteArray(R"({"method":"avg_data","params":{)"
                         R"("begin_time":"2024-03-05 09:08:09.012345+02:00","current":[1.0,NaN],)"
                         R"("current_variance":[0.5,1e-20],"dp_variant":"10s",)"
                         R"("electrometer_voltage":[12345.7,0.1],)"
                         R"("end_time":"2024-03-05 01:38:19.500000-05:30","flags":[0,1],)"
                         R"("is_final":true,"opmode":"particles","parameters":[3.0,21.1235],)"
                         R"("raw_current":[1e+06,-Infinity]}})"));
    EXPECT_EQ(streaming->nextText(),
              QByteArray(R"({"method":"raw_data","params":{"currents":[2.0,3.0],)"
                         R"("diagnostics":[0.25,100.0],"duration":1.0,)"
                         R"("electrometers":[1.5,NaN],"has_settled":true,)"
                         R"("invalid_currents":[],"invalid_electrometers":[1],"opmode_id":2,)"
                         R"("received_utimestamp":1709622489999,"utimestamp":0}})"));
    const QByteArray statusText =
        R"({"method":"measurement_status","params":{"opmode":"particles"}})";
    EXPECT_EQ(streaming->nextText(), statusText);
    const QByteArray second = streaming->nextText();
    EXPECT_TRUE(second.contains(R"("dp_variant":"",)")) << second.toStdString();
    EXPECT_TRUE(second.contains(R"("flags":[0,2],)")) << second.toStdString();
    EXPECT_TRUE(second.contains(R"("opmode":"",)")) << second.toStdString();

    EXPECT_EQ(anonymous->nextText(), statusText);
    // Without a login the session got the status and none of the records, though they were pushed
    // before and after it.
    EXPECT_FALSE(anonymous->hasBufferedFrame());

    streaming->sendText(
        R"({"method":"get_diagnostic_flags","params":{"indices":[2,0,1,3,-1]},"id":3})");
    // Answers come in the order asked. Indices outside the table, 3 and -1 here, give an empty
    // text and not an error, so the positions still match the request.
    EXPECT_EQ(streaming->nextText(),
              QByteArray(R"({"id":3,"result":["x","drift","message: hot\ntype: warning","",""]})"));
    streaming->sendText(R"({"method":"get_diagnostic_flags","params":{"indices":[]},"id":4})");
    EXPECT_EQ(streaming->nextText(), QByteArray(R"({"id":4,"result":[]})"));
}

TEST_F(Server, DropsAPushTooLongForOneFrameAndKeepsTheSessions)
{
    startServer();
    auto client = localClient();
    client->request(QStringLiteral("set_stream_settings"),
                    {{QStringLiteral("stream_raw_data"), true}}, 1);
    EXPECT_EQ(client->nextText(), QByteArray(R"({"id":1,"result":"ok"})"));
    // About 80,000 bytes of text against the 65,535 that a two-byte length can express. The push
    // is logged and dropped, and the next record arriving shows that the stream was not broken by
    // half a frame.
    m_server->newRawRecord(std::make_shared<RawRecord>(0, 20000)); // 20000 × "NaN,"
    EXPECT_EQ(logged(QStringLiteral("Failed to serialize raw records message.")), 1);
    m_server->newRawRecord(rawRecord());
    EXPECT_TRUE(client->nextText().startsWith(R"({"method":"raw_data")"));
}

// The avg_data frame written straight from the record holds the bytes the JSON writer makes of
// its QVariant tree: odd names, missing and non-finite values, provisional records, times that
// are not date-times, numbers of every magnitude, and records too long for one frame.
TEST_F(Server, WritesTheAvgDataFrameAsTheJsonWriterDoes)
{
    RecordMetadata metadata;
    // The names hold what a JSON writer has to escape or encode with care: quotes, a tab, a
    // backslash, a control character, a line separator, and a character that takes two UTF-16
    // units.
    metadata.opmodes = {{0, QStringLiteral("ions \"neg\"\t\u00e5/\\"), false},
                        {1, QStringLiteral("\x01offset\u2028"), true}};
    metadata.variants = {{false, false, 0, QStringLiteral("10s"), QString()},
                         {false, true, 1, QStringLiteral("bl\nock \U0001F600"), QString()}};
    std::vector<FullRecordPointer> records;
    const auto drift = std::make_shared<RecordFlag>(QStringLiteral("drift"));
    // A missing flag between two uses of the same one: both writers must treat the gap alike and
    // give the repeated flag the same index.
    records.push_back(fullRecord(0, 0, {drift, nullptr, drift}));
    records.push_back(fullRecord(1, 1, {}));
    records.back()->data->provisional = true;
    // Variant 5 and opmode -1 do not occur in the metadata above, so both names have to fall back
    // in the same way.
    records.push_back(fullRecord(5, -1, {std::make_shared<RecordFlag>(QStringLiteral("x"))}));
    records.back()->head->beginTime = pt::not_a_date_time;
    records.back()->head->endTime = pt::pos_infin;
    records.push_back(fullRecord(0, 1, {}));
    records.back()->data->cur.resize(0);
    records.back()->data->params.resize(0);
    // The fixed seed gives the same numbers on every run, so a failure can be repeated.
    std::mt19937_64 random(7);
    // The range goes past both ends of a double: 10 to the power -320 is subnormal, and from about
    // 308.3 upwards the result is infinity.
    std::uniform_real_distribution<double> exponent(-320.0, 310.0);
    records.push_back(fullRecord(1, 0, {drift}));
    for (auto *values : {&records.back()->data->cur, &records.back()->data->rawcur}) {
        values->resize(500);
        for (double &v : *values) {
            v = (random() % 2 ? -1.0 : 1.0) * std::pow(10.0, exponent(random));
        }
    }
    records.push_back(fullRecord(0, 0, {}));
    // At four bytes for "1.5," this vector alone takes about 80,000 bytes.
    records.back()->data->volt.resize(20000); // far more than a frame holds
    std::fill(records.back()->data->volt.begin(), records.back()->data->volt.end(), 1.5);

    // One table for each writer. With a shared one, the second writer would find the flags already
    // entered by the first, and a difference in how they hand out indices would go unseen.
    FlagTable treeFlags;
    FlagTable frameFlags;
    for (std::size_t k = 0; k < records.size(); ++k) {
        SCOPED_TRACE(k);
        const QByteArray expected = m_server->frameMessage(pushMessage(
            QStringLiteral("avg_data"), avgDataParams(*records[k], metadata, treeFlags)));
        EXPECT_EQ(avgDataFrame(*records[k], metadata, frameFlags), expected);
        // Only the last record is too long, and both writers answer that with an empty frame.
        // Checking it here keeps the comparison above from passing because two frames were empty
        // by mistake.
        EXPECT_EQ(expected.isEmpty(), k + 1 == records.size());
    }
    EXPECT_EQ(frameFlags.size(), treeFlags.size());
}

TEST_F(Server, FramesAMessageOnlyWhenItFits)
{
    const QByteArray frame = m_server->frameMessage(
        QVariantMap{{QStringLiteral("b"), 1.0}, {QStringLiteral("a"), true}});
    // Two bytes of length, high byte first, then the text: 0x0012 is 18, the length of the compact
    // JSON. The explicit size of 20 is needed because the first byte is zero and would end a C
    // string. The map sorts "a" before "b".
    EXPECT_EQ(frame, QByteArray("\x00\x12{\"a\":true,\"b\":1.0}", 20));
    Log::Entry entry;
    entry.level = 3;
    entry.source = QStringLiteral("main/remoteserver");
    entry.message = QStringLiteral("boom");
    entry.time = QDateTime(QDate(2024, 3, 5), QTime(9, 8, 9, 500), Qt::LocalTime);
    // mid(2) skips the length. The time is written in local time without an offset, and its half
    // second is dropped.
    EXPECT_EQ(m_server->frameMessage(logEntryMessage(entry)).mid(2),
              QByteArray(R"({"level":3,"source":"main/remoteserver","text":"boom",)"
                         R"("time":"2024-03-05T09:08:09"})"));
    // The two quotes count as well: 65,534 + 2 = 65,536 is one too many for the length field,
    // while 65,533 + 2 = 65,535 is the largest that fits, written as ff ff.
    EXPECT_TRUE(m_server->frameMessage(QString(65534, QLatin1Char('x'))).isEmpty());
    EXPECT_EQ(m_server->frameMessage(QString(65533, QLatin1Char('x'))).left(2),
              QByteArray("\xff\xff"));
}

TEST_F(Server, RunsOnAThreadOfItsOwnFedThroughQueuedCalls)
{
    Toval::EventLoopThread thread;
    // The fixture gives up ownership, because from here on the server belongs to another thread
    // and must be destroyed there, not by the fixture in this one.
    RemoteServer *server = m_server.release();
    // Moved before the thread starts and before the server does, so that its sockets and timers
    // are created in the new thread when the queued start runs.
    server->moveToThread(&thread);
    thread.start();
    QMetaObject::invokeMethod(server, "start", Qt::QueuedConnection);
    std::unique_ptr<RemoteClient> client;
    // start is only queued, so the socket may not exist yet. Each round makes a new client until
    // one connects.
    ASSERT_TRUE(waitUntil([&] {
        client = RemoteClient::local(m_localName);
        return client->isConnected();
    }));
    EXPECT_EQ(client->readGreeting(), QByteArray("KTVLM/4.0\r\n"));
    client->request(QStringLiteral("set_stream_settings"),
                    {{QStringLiteral("stream_avg_data"), true}}, 1);
    EXPECT_EQ(client->nextText(), QByteArray(R"({"id":1,"result":"ok"})"));
    // Calls made by name match argument types by their spelling, so the type is written with its
    // namespace although the using directive above would allow the short form.
    QMetaObject::invokeMethod(server, "newFullRecord", Qt::QueuedConnection,
                              Q_ARG(Spectrometer::FullRecordPointer, fullRecord(1, 0, {})));
    EXPECT_TRUE(client->nextText().startsWith(R"({"method":"avg_data","params":{)"));
    // deleteLater runs in the server's own thread. The client seeing the disconnect shows that the
    // deletion has happened, and only then is the event loop stopped; stopped earlier, it might
    // not get to the queued call.
    QMetaObject::invokeMethod(server, "deleteLater", Qt::QueuedConnection);
    EXPECT_TRUE(client->waitForDisconnect());
    EXPECT_TRUE(thread.quitAndWait());
}

} // namespace
