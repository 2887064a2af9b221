// Both programs as a user runs them, each on a display of its own under xvfb-run. The
// measurement program measures the demo in simulation and is then ended with SIGTERM as a
// service manager or a logout ends it: it must stop the measurement cleanly and leave complete
// day files behind. The viewer, given a data folder, must open its data chooser on that folder.

#include "app/tests/on_screen_process.h"
#include "app/tests/process_cpu.h"
#include "remoteserver/tests/remote_client.h"
#include "integration/road_support.h"
#include "setup/tests/setup_fixture.h"
#include "support/fault_disk.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <functional>
#include <iostream>
#include <memory>
#include <vector>
#include <locale.h>
#include <sys/types.h>

namespace {

constexpr int kRecordsWaitMs = 90'000;
constexpr int kExitWaitMs = 60'000;

// The process whose parent is `parent` and whose command name is `name`; 0 when none.
pid_t childNamed(qint64 parent, const QString &name)
{
    const QDir proc(QStringLiteral("/proc"));
    for (const QString &entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        const pid_t pid = entry.toInt(&isPid);
        if (!isPid) {
            continue;
        }
        QFile stat(proc.filePath(entry + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        // "pid (comm) state ppid ..."; comm may hold spaces, so split after its last ')'.
        const QByteArray text = stat.readAll();
        const int open = text.indexOf('(');
        const int close = text.lastIndexOf(')');
        if (open < 0 || close < open) {
            continue;
        }
        const QByteArray comm = text.mid(open + 1, close - open - 1);
        const QList<QByteArray> rest = text.mid(close + 2).split(' ');
        if (comm == name.toUtf8() && rest.size() > 1 && rest.at(1).toLongLong() == parent) {
            return pid;
        }
    }
    return 0;
}

int blockDataLines(const QString &folder)
{
    return RoadSupport::shapeOf(RoadSupport::dayFileLines(folder, QStringLiteral("-block.records")))
        .dataLines;
}

// xvfb-run with the program and its arguments, started in `folder` on the X server of xvfb-run
// rather than the tests' offscreen platform. Empty when xvfb-run is not installed.
// `screen` ("1920x1080") sets the virtual screen's size; `environment` adds variables.
QString startUnderXvfb(OnScreenProcess &program, const QString &folder,
                       const QStringList &arguments, const QString &screen = QString(),
                       const QMap<QString, QString> &environmentAdded = {})
{
    const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
    if (xvfbRun.isEmpty()) {
        return {};
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    for (auto it = environmentAdded.begin(); it != environmentAdded.end(); ++it) {
        environment.insert(it.key(), it.value());
    }
    program.setProcessEnvironment(environment);
    program.setWorkingDirectory(folder);
    program.setProcessChannelMode(QProcess::MergedChannels);
    QStringList options{QStringLiteral("-a")};
    if (!screen.isEmpty()) {
        options << QStringLiteral("-s") << QStringLiteral("-screen 0 %1x24").arg(screen);
    }
    program.startGrouped(xvfbRun, options + arguments);
    return xvfbRun;
}

bool endsWithNewline(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.readAll().endsWith('\n');
}

// The Orvo demo's setup in `dir`, with a sequence short enough that blocks close within seconds.
QString copyShortDemo(const QTemporaryDir &dir)
{
    return SetupFixture::copyDemo(
        dir, QStringLiteral("demo.measurementsetup"),
        {{QStringLiteral("sequence"),
          QVariantList{QVariantList{"ions", 4}, QVariantList{"particles", 4},
                       QVariantList{"offset", 3}}}});
}

TEST(MeasurementProgram, StopsCleanlyOnSigtermUnderXvfb)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString setupFile = copyShortDemo(dir);
    const QString dataFolder = dir.filePath(QStringLiteral("data-sim"));

    OnScreenProcess program;
    if (startUnderXvfb(program, dir.path(),
                       {QStringLiteral(TESSARO_PROGRAM), QStringLiteral("--simulate"),
                        QStringLiteral("--quickclose"), setupFile})
            .isEmpty()) {
        GTEST_SKIP() << "xvfb-run is not installed (scripts/setup installs it)";
    }
    ASSERT_TRUE(program.waitForStarted());

    const bool recordsArrived = QTest::qWaitFor(
        [&] { return blockDataLines(dataFolder) >= 2 || program.state() == QProcess::NotRunning; },
        kRecordsWaitMs);
    ASSERT_TRUE(recordsArrived && program.state() == QProcess::Running)
        << program.readAll().toStdString();

    const pid_t tessaro = childNamed(program.processId(), QStringLiteral("tessaro"));
    ASSERT_NE(tessaro, 0);
    ASSERT_EQ(::kill(tessaro, SIGTERM), 0);
    ASSERT_TRUE(program.waitForFinished(kExitWaitMs));
    const QString output = QString::fromUtf8(program.readAll());
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("Measurement setup unloaded")))
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("Program finished"))) << output.toStdString();
    EXPECT_FALSE(output.contains(QStringLiteral("Possible software bug"))) << output.toStdString();
    // The console carries the program's log down to info: no debug lines, no developer traces.
    const QRegularExpression debugLine(QStringLiteral("^\\[[0-9:.]+ debug "),
                                       QRegularExpression::MultilineOption);
    EXPECT_FALSE(output.contains(debugLine)) << output.toStdString();
    const QRegularExpression trace(
        QStringLiteral(
            "^(tick|measureSequence|missed switch by|lua memory|set channel|.*destroyed)"),
        QRegularExpression::MultilineOption);
    EXPECT_FALSE(output.contains(trace)) << output.toStdString();

    // Every day file ends with a whole line, and every data line has all its cells.
    const QStringList files = QDir(dataFolder).entryList(QDir::Files);
    EXPECT_TRUE(files.filter(QStringLiteral(".log")).size() == 1) << files.join(' ').toStdString();
    for (const QString &suffix : {QStringLiteral("-block.records"), QStringLiteral("-20s.records"),
                                  QStringLiteral("-block-ions.spectra")}) {
        const auto shape = RoadSupport::shapeOf(RoadSupport::dayFileLines(dataFolder, suffix));
        EXPECT_EQ(shape.malformedLines, 0) << suffix.toStdString();
    }
    EXPECT_GE(blockDataLines(dataFolder), 2);
    for (const QString &name : files) {
        EXPECT_TRUE(endsWithNewline(QDir(dataFolder).filePath(name))) << name.toStdString();
    }
    const QString stateFile =
        dir.filePath(QFileInfo(setupFile).completeBaseName() + QStringLiteral("-sim.state"));
    EXPECT_TRUE(QFileInfo(stateFile).isFile())
        << QDir(dir.path()).entryList().join(' ').toStdString();
}

// A disk that hangs in every close as the program ends (a dead network share, serving one call at
// a time), with the setup file and its data folder on it: the file output has written every line
// and waits in its close, the window setup beside the setup file cannot be written. SIGTERM still
// ends the program's work within a service manager's 90 s, with a last line that says the file
// output did not end and a failure status. (The process itself is gone only once the disk answers
// the call it waits in: the kernel waits for a call a file system has taken.)
TEST(MeasurementProgram, EndsWithAFailureStatusWhenTheDiskHangsInACloseUnderXvfb)
{
    using TestSupport::FaultDisk;
    FaultDisk disk(FaultDisk::Locks::Kept, FaultDisk::Serving::OneAtATime);
    if (!disk.isMounted()) {
        GTEST_SKIP() << "delayfs cannot mount here (scripts/setup installs FUSE 3)";
    }
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString setupFile =
        SetupFixture::writeSetup(disk.path() + QStringLiteral("/demo.measurementsetup"),
                                 Spectrometer::readYamlFile(copyShortDemo(dir)));
    // Read behind the disk: a look through it would wait as the program's would.
    const QString behind = disk.backingPath() + QStringLiteral("/data-sim");

    OnScreenProcess program;
    if (startUnderXvfb(program, dir.path(),
                       {QStringLiteral(TESSARO_PROGRAM), QStringLiteral("--simulate"),
                        QStringLiteral("--quickclose"), setupFile})
            .isEmpty()) {
        GTEST_SKIP() << "xvfb-run is not installed (scripts/setup installs it)";
    }
    ASSERT_TRUE(program.waitForStarted());
    const auto letGo = qScopeGuard([&] { disk.clearRules(); });
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return blockDataLines(behind) >= 2 || program.state() == QProcess::NotRunning; },
        kRecordsWaitMs));
    ASSERT_EQ(program.state(), QProcess::Running) << program.readAll().toStdString();

    disk.injectFrom(FaultDisk::Call::Flush, FaultDisk::Fault::Hang, 1);
    const pid_t tessaro = childNamed(program.processId(), QStringLiteral("tessaro"));
    ASSERT_NE(tessaro, 0);
    QElapsedTimer sinceSignal;
    sinceSignal.start();
    ASSERT_EQ(::kill(tessaro, SIGTERM), 0);
    QString output;
    // The last line, after the lines lost, if any: the disk serves one call at a time, so the
    // writes queued behind a held close are held too.
    static const QRegularExpression last(
        QStringLiteral("Program finished; (\\d+ (lines and records were|line or record was) not "
                       "written; )?the stop gave up on components that did not end, so what they "
                       "wrote last may not be on the disk"));
    const bool said = QTest::qWaitFor(
        [&] {
            output += QString::fromUtf8(program.readAll());
            return output.contains(last) || program.state() == QProcess::NotRunning;
        },
        120'000);
    EXPECT_TRUE(said && output.contains(last)) << output.toStdString();
    // A service manager kills a program that has not ended 90 s after SIGTERM.
    EXPECT_LT(sinceSignal.elapsed(), 90'000);
    EXPECT_TRUE(output.contains(QStringLiteral("The file output did not end within")) ||
                output.contains(QStringLiteral("The file output wrote nothing for")))
        << output.toStdString();

    // Let go, the process ends, with its failure status.
    disk.clearRules();
    ASSERT_TRUE(program.waitForFinished(kExitWaitMs));
    output += QString::fromUtf8(program.readAll());
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 1) << output.toStdString();
}

// A file-size limit set on the process (a service manager's LimitFSIZE, an administrator's
// prlimit): a write past it fails as on a file system's own limit, said and counted, and the
// program measures on instead of being ended by the signal without a word.
TEST(MeasurementProgram, MeasuresOnPastAFileSizeLimitAndSaysSoUnderXvfb)
{
    const QString prlimit = QStandardPaths::findExecutable(QStringLiteral("prlimit"));
    if (prlimit.isEmpty()) {
        GTEST_SKIP() << "prlimit is not installed";
    }
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString setupFile = copyShortDemo(dir);
    QVariantMap setup = Spectrometer::readYamlFile(setupFile);
    QVariantMap files = setup.value(QStringLiteral("output")).toMap();
    files.insert(QStringLiteral("save_raw"), true);
    setup.insert(QStringLiteral("output"), files);
    SetupFixture::writeSetup(setupFile, setup);
    const QString dataFolder = dir.filePath(QStringLiteral("data-sim"));

    // Raw rows come ten a second, some 300 bytes each: the raw file reaches the limit within
    // seconds, the other files much later.
    OnScreenProcess program;
    if (startUnderXvfb(program, dir.path(),
                       {prlimit, QStringLiteral("--fsize=40000"), QStringLiteral(TESSARO_PROGRAM),
                        QStringLiteral("--simulate"), QStringLiteral("--quickclose"), setupFile})
            .isEmpty()) {
        GTEST_SKIP() << "xvfb-run is not installed (scripts/setup installs it)";
    }
    ASSERT_TRUE(program.waitForStarted());
    QString output;
    const bool said = QTest::qWaitFor(
        [&] {
            output += QString::fromUtf8(program.readAll());
            return output.contains(QStringLiteral("File too large")) ||
                   program.state() == QProcess::NotRunning;
        },
        kRecordsWaitMs);
    ASSERT_TRUE(said && program.state() == QProcess::Running)
        << "exit code " << program.exitCode() << "\n"
        << output.toStdString();
    const int blocks = blockDataLines(dataFolder);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return blockDataLines(dataFolder) > blocks || program.state() != QProcess::Running; },
        kRecordsWaitMs));
    EXPECT_EQ(program.state(), QProcess::Running);

    const pid_t tessaro = childNamed(program.processId(), QStringLiteral("tessaro"));
    ASSERT_NE(tessaro, 0);
    ASSERT_EQ(::kill(tessaro, SIGTERM), 0);
    ASSERT_TRUE(program.waitForFinished(kExitWaitMs));
    output += QString::fromUtf8(program.readAll());
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << output.toStdString();
}

// A logged-in client's script that compares two 12 MiB strings without end, with the program
// under the locale of a user's desktop session and under C.UTF-8: a comparison is one script
// instruction, which calls the C library's collation. The script ends with the budget error, and
// the measurement loses no more than the remote script budget (5 s) plus 2 s: of the instrument
// thread's own work between two raw records, which a machine loaded with other work does not
// stretch as it stretches the time between them (10.6 s were seen beside a busy loop on every
// core). A comparison that ran on past the budget would work on in that thread.
TEST(MeasurementProgram, StringComparisonsOfAClientsScriptKeepToTheBudgetInEveryLocaleUnderXvfb)
{
    constexpr qint64 kScriptBudgetMs = 5000;
    QStringList missing;
    for (const char *locale : {"en_US.UTF-8", "C.UTF-8"}) {
        SCOPED_TRACE(locale);
        const locale_t available = ::newlocale(LC_ALL_MASK, locale, locale_t(nullptr));
        if (available == locale_t(nullptr)) {
            missing << QString::fromLatin1(locale);
            continue;
        }
        ::freelocale(available);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString setupFile = copyShortDemo(dir);
        OnScreenProcess program;
        if (startUnderXvfb(program, dir.path(),
                           {QStringLiteral(TESSARO_PROGRAM), QStringLiteral("--simulate"),
                            QStringLiteral("--quickclose"), setupFile},
                           QString(),
                           {{QStringLiteral("LANG"), QString::fromLatin1(locale)},
                            {QStringLiteral("LC_ALL"), QString::fromLatin1(locale)}})
                .isEmpty()) {
            GTEST_SKIP() << "xvfb-run is not installed (scripts/setup installs it)";
        }
        ASSERT_TRUE(program.waitForStarted());
        // Clients on the local socket start logged in.
        const QString socketName =
            QStringLiteral("tessaro-") + QFileInfo(setupFile).completeBaseName();
        std::unique_ptr<RemoteClient> client;
        const bool connected = QTest::qWaitFor(
            [&] {
                client = RemoteClient::local(socketName);
                return client->isConnected() || program.state() == QProcess::NotRunning;
            },
            kRecordsWaitMs);
        ASSERT_TRUE(connected && client->isConnected()) << program.readAll().toStdString();
        ASSERT_EQ(client->readGreeting(), QByteArray("KTVLM/4.0\r\n"));
        const pid_t tessaro = childNamed(program.processId(), QStringLiteral("tessaro"));
        ASSERT_NE(tessaro, 0);
        const QString instrumentStat = threadStatPath(tessaro, "instrument");
        ASSERT_FALSE(instrumentStat.isEmpty());
        client->request(QStringLiteral("set_stream_settings"),
                        {{QStringLiteral("stream_raw_data"), true}}, 1);

        // The raw records' times as they come, with the instrument thread's CPU time when each
        // came, and the reply to request `id` when it comes.
        std::vector<qint64> recordTimes;
        std::vector<double> instrumentCpu;
        QVariantMap reply;
        const auto readUntil = [&](const std::function<bool()> &done) {
            return QTest::qWaitFor(
                [&] {
                    while (client->hasBufferedFrame() || client->socket().bytesAvailable() > 0) {
                        const QVariantMap frame = client->next(1000).toMap();
                        if (frame.isEmpty()) {
                            break;
                        }
                        if (frame.value(QStringLiteral("method")) == QStringLiteral("raw_data")) {
                            recordTimes.push_back(frame.value(QStringLiteral("params"))
                                                      .toMap()
                                                      .value(QStringLiteral("utimestamp"))
                                                      .toLongLong());
                            instrumentCpu.push_back(statCpuSeconds(instrumentStat));
                        } else if (frame.value(QStringLiteral("id")).toInt() == 2) {
                            reply = frame;
                        }
                    }
                    return done() || program.state() == QProcess::NotRunning;
                },
                kRecordsWaitMs);
        };
        ASSERT_TRUE(readUntil([&] { return recordTimes.size() >= 5; }));
        const std::size_t before = recordTimes.size();
        // Two instructions a comparison, as many as can be between two looks at the clock.
        QByteArray script =
            "local a = ('x'):rep(3 * 2^22) local b = ('x'):rep(3 * 2^22 - 1) .. 'y' "
            "while true do ";
        for (int i = 0; i < 100; ++i) {
            script += "if a < b then end ";
        }
        script += "end";
        client->request(QStringLiteral("execute_script"), {{QStringLiteral("script"), script}}, 2);
        ASSERT_TRUE(readUntil([&] { return !reply.isEmpty(); }));
        // The records after the script, to see the gap close.
        const std::size_t answered = recordTimes.size();
        ASSERT_TRUE(readUntil([&] { return recordTimes.size() >= answered + 5; }));
        EXPECT_TRUE(reply.value(QStringLiteral("error"))
                        .toMap()
                        .value(QStringLiteral("message"))
                        .toString()
                        .startsWith(QStringLiteral("script exceeded its time budget of 5 s")))
            << QString::fromUtf8(QJsonDocument::fromVariant(reply).toJson()).toStdString();
        qint64 widestGapMs = 0;
        double widestWorkSeconds = 0;
        for (std::size_t i = before; i < recordTimes.size(); ++i) {
            widestGapMs = std::max(widestGapMs, recordTimes[i] - recordTimes[i - 1]);
            widestWorkSeconds =
                std::max(widestWorkSeconds, instrumentCpu[i] - instrumentCpu[i - 1]);
        }
        EXPECT_LT(widestWorkSeconds * 1000, kScriptBudgetMs + 2000);
        std::cout << locale << ": widest raw gap " << widestGapMs
                  << " ms, widest instrument work between two raw records "
                  << qRound(widestWorkSeconds * 1000) << " ms\n";

        ASSERT_EQ(::kill(tessaro, SIGTERM), 0);
        EXPECT_TRUE(program.waitForFinished(kExitWaitMs));
        EXPECT_EQ(program.exitCode(), 0);
    }
    if (!missing.isEmpty()) {
        GTEST_SKIP() << "the locales " << missing.join(QStringLiteral(", ")).toStdString()
                     << " are not installed (scripts/setup generates en_US.UTF-8)";
    }
}

// The demo as a new user starts it, on screens of common sizes: the window must open at most of
// the screen with no window setup refused, and a screenshot of it is saved under the build folder
// (<build>/pictures/program-<size>.png) to be looked at.
TEST(MeasurementProgram, DemoWindowCoversMostOfRealScreensUnderXvfb)
{
    const QRegularExpression shot(
        QStringLiteral("Screenshot saved to (\\S+): window (\\d+)x(\\d+) at (-?\\d+),(-?\\d+), "
                       "screen (\\d+)x(\\d+)"));
    const QString pictures = QStringLiteral(TESSARO_BINARY_DIR "/pictures");
    ASSERT_TRUE(QDir().mkpath(pictures));
    struct Run
    {
        QString size;
        QString picture;
        QTemporaryDir dir;
        OnScreenProcess program;
        QString output;
        QRegularExpressionMatch match;
    };
    // The three screens run side by side: each waits for records to arrive before its picture.
    // The delay counts from the window's showing, which three programs starting at once on a
    // loaded machine may reach late: the wait for the picture is the delay and a whole wait for
    // records after it.
    constexpr int kScreenshotDelayMs = 65'000;
    std::vector<std::unique_ptr<Run>> runs;
    for (const QString &size :
         {QStringLiteral("1366x768"), QStringLiteral("1920x1080"), QStringLiteral("2560x1440")}) {
        auto run = std::make_unique<Run>();
        run->size = size;
        ASSERT_TRUE(run->dir.isValid());
        const QString setupFile =
            SetupFixture::copyDemo(run->dir, QStringLiteral("demo.measurementsetup"), {});
        run->picture = QDir(pictures).filePath(QStringLiteral("program-%1.png").arg(size));
        QFile::remove(run->picture);
        if (startUnderXvfb(run->program, run->dir.path(),
                           {QStringLiteral(TESSARO_PROGRAM), QStringLiteral("--simulate"),
                            QStringLiteral("--quickclose"), setupFile},
                           size,
                           {{QStringLiteral("TESSARO_SCREENSHOT"), run->picture},
                            {QStringLiteral("TESSARO_SCREENSHOT_DELAY_MS"),
                             QString::number(kScreenshotDelayMs)}})
                .isEmpty()) {
            GTEST_SKIP() << "xvfb-run is not installed (scripts/setup installs it)";
        }
        ASSERT_TRUE(run->program.waitForStarted());
        runs.push_back(std::move(run));
    }
    for (const auto &run : runs) {
        SCOPED_TRACE(run->size.toStdString());
        const bool saved = QTest::qWaitFor(
            [&] {
                run->output += QString::fromUtf8(run->program.readAll());
                run->match = shot.match(run->output);
                return run->match.hasMatch() || run->program.state() == QProcess::NotRunning;
            },
            kScreenshotDelayMs + kRecordsWaitMs);
        EXPECT_TRUE(saved && run->match.hasMatch()) << run->output.toStdString();
        const pid_t tessaro = childNamed(run->program.processId(), QStringLiteral("tessaro"));
        if (tessaro != 0) {
            EXPECT_EQ(::kill(tessaro, SIGTERM), 0);
        }
    }
    for (const auto &run : runs) {
        SCOPED_TRACE(run->size.toStdString());
        // One ended while the others were still waiting is finished already.
        EXPECT_TRUE(run->program.state() == QProcess::NotRunning ||
                    run->program.waitForFinished(kExitWaitMs));
        EXPECT_EQ(run->program.exitCode(), 0);
        run->output += QString::fromUtf8(run->program.readAll());
        const QString &output = run->output;
        EXPECT_FALSE(output.contains(QStringLiteral("Failed to restore window geometry")))
            << output.toStdString();
        EXPECT_FALSE(output.contains(QStringLiteral("Failed to restore window state")))
            << output.toStdString();
        if (!run->match.hasMatch()) {
            continue;
        }
        const QRegularExpressionMatch &match = run->match;
        const QSize screen(match.captured(6).toInt(), match.captured(7).toInt());
        EXPECT_EQ(QStringLiteral("%1x%2").arg(screen.width()).arg(screen.height()), run->size);
        const QRect window(match.captured(4).toInt(), match.captured(5).toInt(),
                           match.captured(2).toInt(), match.captured(3).toInt());
        EXPECT_TRUE(QRect(QPoint(0, 0), screen).contains(window)) << output.toStdString();
        EXPECT_GE(window.width(), screen.width() * 8 / 10);
        EXPECT_GE(window.height(), screen.height() * 8 / 10);
        EXPECT_EQ(QImage(run->picture).size(), screen) << run->picture.toStdString();
    }
}

// Left alone, neither program may keep a core busy: the measurement program measuring the demo,
// the viewer without data and the viewer with its data chooser on the demo's data folder, side
// by side, each on a display of its own.
TEST(BothPrograms, IdleUnderFivePercentOfACoreUnderXvfb)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString setupFile = copyShortDemo(dir);
    const QString dataFolder = dir.filePath(QStringLiteral("data-sim"));
    struct Run
    {
        explicit Run(const char *runName) : name(runName) {}
        const char *name;
        OnScreenProcess program;
        pid_t pid = 0;
        double startSeconds = 0;
    };
    Run measuring{"tessaro measuring the demo"};
    Run empty{"lumivue without data"};
    Run chooser{"lumivue choosing the demo's data"};
    // The screen size at which a viewer without data was found busy.
    const QString screen = QStringLiteral("1366x768");
    if (startUnderXvfb(measuring.program, dir.path(),
                       {QStringLiteral(TESSARO_PROGRAM), QStringLiteral("--simulate"),
                        QStringLiteral("--quickclose"), setupFile},
                       screen)
            .isEmpty()) {
        GTEST_SKIP() << "xvfb-run is not installed (scripts/setup installs it)";
    }
    startUnderXvfb(empty.program, dir.path(), {QStringLiteral(LUMIVUE_PROGRAM)}, screen);
    ASSERT_TRUE(measuring.program.waitForStarted());
    ASSERT_TRUE(empty.program.waitForStarted());
    const bool recordsArrived = QTest::qWaitFor(
        [&] {
            return blockDataLines(dataFolder) >= 1 ||
                   measuring.program.state() == QProcess::NotRunning;
        },
        kRecordsWaitMs);
    ASSERT_TRUE(recordsArrived && measuring.program.state() == QProcess::Running)
        << measuring.program.readAll().toStdString();
    // The viewer says that its chooser is open in a debug line.
    startUnderXvfb(chooser.program, dir.path(), {QStringLiteral(LUMIVUE_PROGRAM), dataFolder},
                   screen, {{QStringLiteral("TESSARO_CONSOLE_LEVEL"), QStringLiteral("debug")}});
    ASSERT_TRUE(chooser.program.waitForStarted());

    QString chooserOutput;
    const bool chooserShown = QTest::qWaitFor(
        [&] {
            chooserOutput += QString::fromUtf8(chooser.program.readAll());
            return chooserOutput.contains(QStringLiteral("Data chooser for folder")) ||
                   chooser.program.state() == QProcess::NotRunning;
        },
        kRecordsWaitMs);
    ASSERT_TRUE(chooserShown && chooser.program.state() == QProcess::Running)
        << chooserOutput.toStdString();
    Run *runs[] = {&measuring, &empty, &chooser};
    for (Run *run : runs) {
        run->pid = childNamed(run->program.processId(),
                              QString::fromLatin1(run == &measuring ? "tessaro" : "lumivue"));
        ASSERT_NE(run->pid, 0) << run->name;
    }
    // Windows settle (first layouts, the chooser's scan of the folder) before the idle time.
    QTest::qWait(3000);
    for (Run *run : runs) {
        run->startSeconds = processCpuSeconds(run->pid);
    }
    constexpr double kIdleSeconds = 10;
    QTest::qWait(static_cast<int>(kIdleSeconds * 1000));
    for (Run *run : runs) {
        const double used = processCpuSeconds(run->pid) - run->startSeconds;
        EXPECT_LT(used, 0.05 * kIdleSeconds)
            << run->name << " used " << used << " s of CPU in " << kIdleSeconds << " s";
    }
    for (Run *run : runs) {
        EXPECT_EQ(::kill(run->pid, SIGTERM), 0) << run->name;
        EXPECT_TRUE(run->program.waitForFinished(kExitWaitMs)) << run->name;
    }
}

TEST(DemoCommand, WithoutADisplaySaysHowToRunOnAVirtualOne)
{
    QProcess demo;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        environment.remove(QLatin1String(name));
    }
    demo.setProcessEnvironment(environment);
    demo.setProcessChannelMode(QProcess::MergedChannels);
    demo.start(QStringLiteral(TESSARO_SOURCE_DIR "/scripts/demo"),
               {QStringLiteral("--quickclose")});
    ASSERT_TRUE(demo.waitForFinished(kExitWaitMs));
    const QString output = QString::fromUtf8(demo.readAll());
    EXPECT_EQ(demo.exitCode(), 2) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("no display found"))) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("xvfb-run -a -s \"-screen 0 1920x1080x24\" "
                                               "scripts/demo --quickclose")))
        << output.toStdString();
}

// The README's lines: the demo runs the measurement program on the demo setup, and its viewer
// line runs the viewer on the folder the demo measures into (never on the setup file).
TEST(DemoCommand, RunsTheProgramTheReadmeSays)
{
    const struct
    {
        const char *name;
        QStringList arguments;
        QString runs;
    } cases[] = {
        {"plain", {}, "build/src/app/tessaro --simulate examples/demo.measurementsetup"},
        {"quickclose",
         {"--quickclose"},
         "build/src/app/tessaro --simulate --quickclose examples/demo.measurementsetup"},
        {"own_setup", {"my.measurementsetup"}, "build/src/app/tessaro my.measurementsetup"},
        {"viewer", {"--lumivue"}, "build/src/app/lumivue examples/data-sim"},
        {"viewer_on_a_folder", {"--lumivue", "month"}, "build/src/app/lumivue month"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QProcess demo;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("TESSARO_DEMO_PRINT"), QStringLiteral("1"));
        demo.setProcessEnvironment(environment);
        demo.start(QStringLiteral(TESSARO_SOURCE_DIR "/scripts/demo"), c.arguments);
        ASSERT_TRUE(demo.waitForFinished(kExitWaitMs));
        EXPECT_EQ(demo.exitCode(), 0);
        EXPECT_EQ(QString::fromUtf8(demo.readAllStandardOutput()).trimmed(), c.runs);
    }
}

TEST(ViewerProgram, OpensTheDataChooserOnTheGivenFolderUnderXvfb)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("month")));
    OnScreenProcess program;
    // A relative folder: the chooser must show it made absolute, with the variant as typed. The
    // viewer says so in a debug line.
    if (startUnderXvfb(
            program, dir.path(),
            {QStringLiteral(LUMIVUE_PROGRAM), QStringLiteral("month"), QStringLiteral("10s")},
            QString(), {{QStringLiteral("TESSARO_CONSOLE_LEVEL"), QStringLiteral("debug")}})
            .isEmpty()) {
        GTEST_SKIP() << "xvfb-run is not installed (scripts/setup installs it)";
    }
    ASSERT_TRUE(program.waitForStarted());
    const QString expected = QStringLiteral("Data chooser for folder '%1', variant '10s'")
                                 .arg(QDir(dir.path()).filePath(QStringLiteral("month")));
    QString output;
    const bool shown = QTest::qWaitFor(
        [&] {
            output += QString::fromUtf8(program.readAll());
            return output.contains(expected) || program.state() == QProcess::NotRunning;
        },
        kRecordsWaitMs);
    ASSERT_TRUE(shown && program.state() == QProcess::Running) << output.toStdString();
    // The chooser is modal: nothing is read until the user accepts it.
    EXPECT_FALSE(output.contains(QStringLiteral("Reading "))) << output.toStdString();

    const pid_t lumivue = childNamed(program.processId(), QStringLiteral("lumivue"));
    ASSERT_NE(lumivue, 0);
    ASSERT_EQ(::kill(lumivue, SIGTERM), 0);
    ASSERT_TRUE(program.waitForFinished(kExitWaitMs));
}

} // namespace
