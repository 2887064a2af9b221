// The Python client of examples/ and the page that explains it (docs/remote-clients.md), run
// against the Orvo demo in simulation: over the local socket it finds by the page's rule, and over
// TCP with a users-file entry made by the page's own one-liner. A change of the protocol, of where
// the socket lies or of the users file that the page does not follow fails here.

#include "integration/road_support.h"
#include "setup/measurement_setup.h"
#include "setup/setup_file.h"
#include "setup/tests/setup_fixture.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

using namespace Spectrometer;

using SetupFixture::kExamples;
// The example waits at most this long for its averages; the test a little longer.
constexpr int kClientTimeoutS = 90;
const QString kExamplePassword = QStringLiteral("correct horse");

struct ClientRun
{
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs a program to its end, handling this thread's events meanwhile.
ClientRun
runProgram(const QString &program, const QStringList &arguments,
           const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    ClientRun finished;
    if (!process.waitForStarted()) {
        finished.err = QStringLiteral("%1 did not start: %2").arg(program, process.errorString());
        return finished;
    }
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; },
                         (kClientTimeoutS + 30) * 1000)) {
        process.kill();
        process.waitForFinished();
    }
    finished.exitCode =
        process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -process.exitCode();
    finished.out = QString::fromUtf8(process.readAllStandardOutput());
    finished.err = QString::fromUtf8(process.readAllStandardError());
    return finished;
}

// The page's shell line that makes a hashed users-file entry for kExamplePassword.
QString hashOneLiner()
{
    QFile page(QStringLiteral(TESSARO_SOURCE_DIR "/docs/remote-clients.md"));
    if (!page.open(QIODevice::ReadOnly)) {
        return {};
    }
    for (const QString &line : QString::fromUtf8(page.readAll()).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("python3 -c '")) &&
            line.endsWith(QLatin1Char('\'') + kExamplePassword + QLatin1Char('\''))) {
            return line;
        }
    }
    return {};
}

QStringList exampleCommand(const QStringList &arguments)
{
    return QStringList{QStringLiteral(TESSARO_SOURCE_DIR "/examples/remote_client.py"),
                       QStringLiteral("--averages"), QStringLiteral("1"),
                       QStringLiteral("--timeout"), QString::number(kClientTimeoutS)} +
           arguments;
}

// What the example prints of the demo, whichever way it connected.
void expectDemoSeen(const ClientRun &run)
{
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    for (const QString &line :
         {QStringLiteral("opmodes: ions, particles, offset\n"),
          QStringLiteral("variants: raw, block, 10s, 20s\n"), QStringLiteral("electrometers: 8\n"),
          // The demo's measurement script holds the heater at 2.5.
          QStringLiteral("script returned: [2.0, 2.5]\n")}) {
        EXPECT_TRUE(run.out.contains(line)) << line.toStdString() << run.out.toStdString();
    }
    EXPECT_TRUE(run.out.contains(QRegularExpression(
        QStringLiteral("\navg_data (block|10s|20s) (ions|offset) \\d{4}-\\d\\d-\\d\\d "))))
        << run.out.toStdString();
}

TEST(RemoteClientExample, RunsAgainstTheDemoOverTheLocalSocketAndOverTcp)
{
    SetupFixture::registerMetaTypes();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());

    const QString oneLiner = hashOneLiner();
    ASSERT_FALSE(oneLiner.isEmpty()) << "no hash one-liner for the password in the page";
    const ClientRun hashed =
        runProgram(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), oneLiner});
    ASSERT_EQ(hashed.exitCode, 0) << hashed.err.toStdString();
    const QString hashEntry = hashed.out.trimmed();
    ASSERT_TRUE(hashEntry.startsWith(QLatin1String("$pbkdf2-sha256$20000$")))
        << hashEntry.toStdString();
    SetupFixture::writeFile(dir.filePath(QStringLiteral("users")),
                            "operator:" + hashEntry.toUtf8() + '\n');

    const QString file = SetupFixture::copyDemo(
        dir, QStringLiteral("demo.measurementsetup"),
        {{QStringLiteral("sequence"),
          QVariantList{QVariantList{"ions", 6}, QVariantList{"offset", 3}}}});
    QVariantMap setupMap = readYamlFile(file);
    setupMap.insert(QStringLiteral("remote"),
                    QVariantMap{{"address", "127.0.0.1"}, {"port", 0}, {"usersfile", "users"}});
    SetupFixture::writeSetup(file, setupMap);
    const QString setupName = QFileInfo(file).completeBaseName();

    SetupFixture::LogRecorder log;
    RoadSupport::LogProblems problems([](const Log::Entry &entry) {
        return entry.message == QStringLiteral("Running simulated measurement.");
    });
    {
        MeasurementSetup setup(file, true);
        setup.start();
        RemoteServer *server = setup.remoteServer();
        ASSERT_TRUE(server);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const RemoteListening listening = server->listening();
                return !listening.localPath.isEmpty() && !listening.tcpAddress.isEmpty();
            },
            10'000));
        const RemoteListening listening = server->listening();

        // The socket is found from the setup's name alone, as the page tells.
        const ClientRun local = runProgram(QStringLiteral("python3"),
                                           exampleCommand({QStringLiteral("--setup"), setupName}));
        expectDemoSeen(local);
        EXPECT_TRUE(
            local.out.startsWith(QStringLiteral("connected to %1\n").arg(listening.localPath)))
            << local.out.toStdString();
        // Where the operator reads it.
        EXPECT_TRUE(log.contains(
            6, QStringLiteral("Remote clients on this computer connect to the local socket %1")
                   .arg(listening.localPath)));
        EXPECT_TRUE(log.contains(6, QStringLiteral("remote_client.py was here")));

        QProcessEnvironment withPassword = QProcessEnvironment::systemEnvironment();
        withPassword.insert(QStringLiteral("TESSARO_PASSWORD"), kExamplePassword);
        const ClientRun tcp =
            runProgram(QStringLiteral("python3"),
                       exampleCommand({QStringLiteral("--tcp"), listening.tcpAddress,
                                       QStringLiteral("--user"), QStringLiteral("operator")}),
                       withPassword);
        expectDemoSeen(tcp);
        EXPECT_TRUE(tcp.out.startsWith(
            QStringLiteral("connected to %1 as operator\n").arg(listening.tcpAddress)))
            << tcp.out.toStdString();
        EXPECT_TRUE(log.contains(6, QStringLiteral("127.0.0.1 logged in as operator")));

        // A wrong password is refused with the server's message.
        withPassword.insert(QStringLiteral("TESSARO_PASSWORD"), QStringLiteral("wrong"));
        const ClientRun refused =
            runProgram(QStringLiteral("python3"),
                       exampleCommand({QStringLiteral("--tcp"), listening.tcpAddress,
                                       QStringLiteral("--user"), QStringLiteral("operator")}),
                       withPassword);
        EXPECT_NE(refused.exitCode, 0);
        EXPECT_TRUE(refused.err.contains(QStringLiteral("login: Invalid username or password")))
            << refused.err.toStdString();
        setup.stopAndWait();
    }
    // The failed login is the one problem logged.
    EXPECT_EQ(problems.text(), QStringLiteral("remoteserver: 127.0.0.1 sent invalid "
                                              "username/password"));
}

} // namespace
