// The demo setups of examples/, loaded and run headless as the measurement program runs them:
// the Orvo demo in simulation and the Kelmar demo against the kelmar-sim program on loopback.
// Records must reach the day files and a remote client on the local socket, and stopping must
// end every thread with the last records written.

#include "data/store/ui_info.h"
#include "integration/road_support.h"
#include "records/full_record.h"
#include "setup/measurement_setup.h"
#include "setup/package_check.h"
#include "setup/setup_file.h"
#include "setup/tests/setup_fixture.h"
#include "remoteserver/tests/remote_client.h"
#include "support/qt_print.h"
#include "support/thread_names.h"
#include "toval/pack_loader.h"
#include "toval/yaml.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QSemaphore>
#include <QSignalSpy>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <memory>

namespace {

using namespace Spectrometer;

using SetupFixture::kExamples;
using TestSupport::threadNames;
constexpr int kDemoRunLimitMs = 60'000;

// True once none of the setup's threads (and no inversion worker) is left; ended threads leave
// the process a little after they finish.
bool setupThreadsEnded()
{
    const QStringList setupThreads{"instrument", "dataproc", "fileoutput", "remote"};
    return QTest::qWaitFor(
        [&] {
            for (const QString &name : threadNames()) {
                if (setupThreads.contains(name) || name.startsWith(QLatin1String("inversion-"))) {
                    return false;
                }
            }
            return true;
        },
        5000);
}

// Watches one loaded setup from the test's thread: final block records and averaged data pushed
// to a remote client.
class DemoRun
{
public:
    explicit DemoRun(MeasurementSetup &setup) : m_setup(setup)
    {
        QObject::connect(
            setup.dataproc(), &Dataproc::updatedFullRecord, &m_context,
            [this](const FullRecordPointer &record) {
                if (record->head->variant == m_setup.blockVariant()) {
                    m_finalBlocks.insert(record->head.get());
                }
            },
            Qt::QueuedConnection);
        QObject::connect(
            setup.dataproc(), &Dataproc::newFullRecord, &m_context,
            [this](const FullRecordPointer &record) {
                if (record->head->variant == m_setup.blockVariant() && record->data->provisional) {
                    m_provisionalBlocks.insert(record->head.get());
                }
            },
            Qt::QueuedConnection);
    }

    // Connects to the setup's local socket (clients there start logged in) and asks for the
    // averaged data.
    void connectClient()
    {
        const QString name =
            QStringLiteral("tessaro-") + QFileInfo(m_setup.setupFileName()).completeBaseName();
        ASSERT_TRUE(waitUntil(
            [&] {
                m_client = RemoteClient::local(name);
                return m_client->isConnected();
            },
            10'000));
        EXPECT_EQ(m_client->readGreeting(), QByteArray("KTVLM/4.0\r\n"));
        m_client->request(QStringLiteral("set_stream_settings"),
                          {{QStringLiteral("stream_avg_data"), true}}, 1);
        EXPECT_EQ(m_client->nextReply().value(QStringLiteral("result")), QVariant("ok"));
    }

    // Reads pushes until one "avg_data" arrives.
    bool receivesAveragedData()
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < kDemoRunLimitMs) {
            const QVariantMap message = m_client->next(1000).toMap();
            if (message.value(QStringLiteral("method")) == QVariant("avg_data")) {
                return true;
            }
        }
        return false;
    }

    int finalBlocks() const { return m_finalBlocks.size(); }
    // Block records seen as provisional and not yet as final: the ones a stop finalises.
    int pendingBlocks() const { return (m_provisionalBlocks - m_finalBlocks).size(); }

private:
    MeasurementSetup &m_setup;
    QObject m_context;
    QSet<const RecordHead *> m_finalBlocks;
    QSet<const RecordHead *> m_provisionalBlocks;
    std::unique_ptr<RemoteClient> m_client;
};

void expectDayFiles(const QString &folder, int finalBlocks)
{
    const auto records =
        RoadSupport::shapeOf(RoadSupport::dayFileLines(folder, QStringLiteral("-block.records")));
    EXPECT_EQ(records.title, QByteArray("# Tessaro records"));
    // Every final block record reached the file, the ones finalised by the stop as well.
    EXPECT_EQ(records.dataLines, finalBlocks);
    EXPECT_EQ(records.malformedLines, 0);
    const auto spectra = RoadSupport::shapeOf(
        RoadSupport::dayFileLines(folder, QStringLiteral("-block-ions.spectra")));
    EXPECT_GE(spectra.dataLines, 1);
    EXPECT_EQ(spectra.malformedLines, 0);
}

bool spectraReachTheFile(const MeasurementSetup &setup)
{
    return QTest::qWaitFor(
        [&] {
            return RoadSupport::shapeOf(
                       RoadSupport::dayFileLines(setup.dataFolder(),
                                                 QStringLiteral("-block-ions.spectra")))
                       .dataLines > 0;
        },
        kDemoRunLimitMs);
}

// Starts the setup, follows it until records reach a remote client and spectra reach the day
// files, stops it and checks that the files hold every final block record.
void runUntilSpectraThenStop(MeasurementSetup &setup)
{
    DemoRun run(setup);
    setup.start();
    // The threads are seen by name, so the check after the stop means something.
    EXPECT_TRUE(QTest::qWaitFor([] { return threadNames().contains("instrument"); }, 5000));
    // The inversion workers start a little later than the component threads.
    EXPECT_TRUE(QTest::qWaitFor([] { return threadNames().contains("inversion-0"); }, 5000))
        << threadNames().join(' ').toStdString();
    run.connectClient();
    EXPECT_TRUE(run.receivesAveragedData());
    EXPECT_TRUE(spectraReachTheFile(setup));
    setup.stopAndWait();
    QCoreApplication::processEvents(); // the watcher's last queued calls
    expectDayFiles(setup.dataFolder(), run.finalBlocks());
}

TEST(DemoSetups, DemoPackagesMatchTheirSignatures)
{
    for (const QString &package : {QStringLiteral("orvo-demo"), QStringLiteral("kelmar-demo")}) {
        SCOPED_TRACE(package.toStdString());
        const PackageCheck check =
            checkPackageSignatures(Toval::openPack(QDir(kExamples).filePath(package)));
        EXPECT_TRUE(check.ok) << check.report.toStdString();
        EXPECT_FALSE(check.header.isEmpty());
    }
}

TEST(DemoSetups, VariableGridLayoutsFitTheirInstruments)
{
    SetupFixture::registerMetaTypes();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Loaded but never started, the Kelmar driver needs no instrument.
    const QString setups[] = {QStringLiteral("demo.measurementsetup"),
                              QStringLiteral("kelmar-demo.measurementsetup")};
    for (const QString &demo : setups) {
        SCOPED_TRACE(demo.toStdString());
        MeasurementSetup setup(SetupFixture::copyDemo(dir, demo, {}), true);
        const auto layouts =
            UiInfo::loadVarGridLayouts(setup.recordMetadata(), setup.instrumentPackage());
        ASSERT_EQ(layouts.size(), 1);
        EXPECT_EQ(layouts.first()->name, QStringLiteral("Demo"));
    }
}

TEST(DemoSetups, EveryOpmodeFillsEveryAverageTheDemoOffers)
{
    // An average is made within one opmode: a period longer than the opmodes leaves its store
    // and its day file empty for ever.
    for (const char *demo : {"demo.measurementsetup", "kelmar-demo.measurementsetup"}) {
        SCOPED_TRACE(demo);
        const QVariantMap setup =
            Toval::readYamlFile(QDir(kExamples).filePath(QLatin1String(demo))).value(0).toMap();
        const QVariantList periods = setup.value("averaging_periods").toList();
        ASSERT_FALSE(periods.isEmpty());
        int shortest = std::numeric_limits<int>::max();
        for (const QVariant &step : setup.value("measurement").toMap().value("sequence").toList()) {
            if (step.toList().value(0).toString() != QLatin1String("offset")) {
                shortest = std::min(shortest, step.toList().value(1).toInt());
            }
        }
        ASSERT_LT(shortest, std::numeric_limits<int>::max());
        // The first samples of an opmode settle; a few seconds are left for them.
        for (const QVariant &period : periods) {
            EXPECT_LE(period.toInt() + 5, shortest) << period.toInt();
        }
        for (const QVariant &saved :
             setup.value("output").toMap().value("save_averages").toList()) {
            EXPECT_TRUE(periods.contains(saved)) << saved.toInt();
        }
    }
}

// Qt's warnings while it exists, from any thread (an object left on a thread that has ended
// says so when it is used).
class QtWarnings
{
public:
    QtWarnings() { s_previous = qInstallMessageHandler(&QtWarnings::handle); }
    ~QtWarnings() { qInstallMessageHandler(s_previous); }
    QtWarnings(const QtWarnings &) = delete;
    QtWarnings &operator=(const QtWarnings &) = delete;

    static QStringList lines()
    {
        const QMutexLocker lock(&s_mutex);
        return s_lines;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (type != QtDebugMsg && type != QtInfoMsg) {
            const QMutexLocker lock(&s_mutex);
            s_lines << message;
        }
        if (s_previous) {
            s_previous(type, context, message);
        }
    }

    static inline QtMessageHandler s_previous = nullptr;
    static inline QMutex s_mutex;
    static inline QStringList s_lines; // guarded by s_mutex
};

// Built on a thread of its own and handed to this one, as the measurement window loads a setup.
std::unique_ptr<MeasurementSetup> buildAside(const QString &file, bool simulate)
{
    std::unique_ptr<MeasurementSetup> setup;
    QThread *owner = QThread::currentThread();
    std::unique_ptr<QThread> builder(QThread::create([&] {
        setup = std::make_unique<MeasurementSetup>(file, simulate);
        setup->handOverTo(owner);
    }));
    builder->start();
    builder->wait();
    return setup;
}

TEST(DemoSetups, OrvoDemoRunsInSimulation)
{
    SetupFixture::registerMetaTypes();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A simulated run announces itself with a warning; anything else is a problem.
    RoadSupport::LogProblems problems([](const Log::Entry &entry) {
        return entry.message == QStringLiteral("Running simulated measurement.");
    });
    ASSERT_TRUE(setupThreadsEnded()) << threadNames().join(' ').toStdString();
    const QString file = SetupFixture::copyDemo(
        dir, QStringLiteral("demo.measurementsetup"),
        {{QStringLiteral("sequence"),
          QVariantList{QVariantList{"ions", 6}, QVariantList{"offset", 3}}}});
    {
        MeasurementSetup setup(file, true);
        EXPECT_TRUE(setup.signatureOk());
        EXPECT_TRUE(setup.instrumentSetupName().startsWith(QStringLiteral(" Tessaro demo")));
        runUntilSpectraThenStop(setup);
        EXPECT_EQ(setup.dataFolder(), dir.filePath(QStringLiteral("data-sim")));
    }
    EXPECT_TRUE(setupThreadsEnded()) << threadNames().join(' ').toStdString();
    EXPECT_TRUE(problems.text().isEmpty()) << problems.text().toStdString();
    // The package's measurement script ran: it holds the heater, a persistent parameter.
    QFile state(dir.filePath(QFileInfo(file).completeBaseName() + QStringLiteral("-sim.state")));
    ASSERT_TRUE(state.open(QIODevice::ReadOnly));
    EXPECT_TRUE(state.readAll().contains("heater=2.5"));
}

TEST(DemoSetups, RecordsADataProcessorFinalisesAfterTheStopWaitStillReachTheFile)
{
    // The data processor ends only after stop has given up waiting for it, as on a loaded
    // machine: the block records it finalises as it ends must still be written.
    SetupFixture::registerMetaTypes();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    RoadSupport::LogProblems problems([](const Log::Entry &entry) {
        return entry.message == QStringLiteral("Running simulated measurement.") ||
               entry.message.startsWith(
                   QStringLiteral("Possible software bug: Unable to stop components ("));
    });
    const QString file = SetupFixture::copyDemo(
        dir, QStringLiteral("demo.measurementsetup"),
        {{QStringLiteral("sequence"),
          QVariantList{QVariantList{"ions", 6}, QVariantList{"offset", 6}}}});
    {
        MeasurementSetup setup(file, true);
        DemoRun run(setup);
        setup.start();
        ASSERT_TRUE(spectraReachTheFile(setup));
        // A block waits for the offsets after it (6 s): one the stop has to finalise.
        ASSERT_TRUE(QTest::qWaitFor([&] { return run.pendingBlocks() > 0; }, kDemoRunLimitMs));
        const int finalBeforeStop = run.finalBlocks();

        // The processor's thread is held past the stop's wait (well within its grace).
        constexpr int kStopWaitMs = 200;
        constexpr int kHeldMs = 800;
        QSemaphore held;
        QMetaObject::invokeMethod(
            setup.dataproc(), [&held] { held.tryAcquire(1, 10'000); }, Qt::QueuedConnection);
        QObject context;
        QTimer::singleShot(kHeldMs, &context, [&held] { held.release(); });
        setup.setComponentStopMs(kStopWaitMs);
        // The timer above runs while the stop waits.
        QSignalSpy stopped(&setup, &MeasurementSetup::stopped);
        setup.stop();
        ASSERT_TRUE(stopped.wait(kDemoRunLimitMs));
        QCoreApplication::processEvents(); // the watcher's last queued calls
        EXPECT_GT(run.finalBlocks(), finalBeforeStop);
        expectDayFiles(setup.dataFolder(), run.finalBlocks());
    }
    EXPECT_TRUE(setupThreadsEnded()) << threadNames().join(' ').toStdString();
    EXPECT_TRUE(problems.text().isEmpty()) << problems.text().toStdString();
}

TEST(DemoSetups, KelmarDemoRunsAgainstTheSimulator)
{
    SetupFixture::registerMetaTypes();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());

    QProcess simulator;
    simulator.start(QStringLiteral(KELMAR_SIM_PROGRAM),
                    {QStringLiteral("--package"),
                     QDir(kExamples).filePath(QStringLiteral("kelmar-demo")),
                     QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--udp-port"),
                     QStringLiteral("0")});
    ASSERT_TRUE(simulator.waitForStarted());
    ASSERT_TRUE(QTest::qWaitFor([&] { return simulator.canReadLine(); }, 10'000))
        << simulator.readAllStandardError().toStdString();
    const QByteArray tcpLine = simulator.readLine().trimmed();
    ASSERT_TRUE(tcpLine.startsWith("tcp ")) << tcpLine.toStdString();
    const QString address = QStringLiteral("127.0.0.1:") + QString::fromLatin1(tcpLine.mid(4));

    RoadSupport::LogProblems problems;
    ASSERT_TRUE(setupThreadsEnded()) << threadNames().join(' ').toStdString();
    const QString file = SetupFixture::copyDemo(
        dir, QStringLiteral("kelmar-demo.measurementsetup"),
        {{QStringLiteral("address"), address},
         {QStringLiteral("sequence"),
          QVariantList{QVariantList{"ions", 3}, QVariantList{"offset", 2}}}});
    const QtWarnings warnings;
    {
        // Built elsewhere, as the program builds it; the Orvo demo is built here.
        const std::unique_ptr<MeasurementSetup> built = buildAside(file, false);
        ASSERT_TRUE(built);
        MeasurementSetup &setup = *built;
        EXPECT_EQ(setup.family(), MeasurementSetup::Kelmar);
        EXPECT_TRUE(setup.signatureOk());
        runUntilSpectraThenStop(setup);
        EXPECT_EQ(setup.dataFolder(), dir.filePath(QStringLiteral("kelmar-data")));
    }
    EXPECT_TRUE(QtWarnings::lines().isEmpty()) << QtWarnings::lines().join('\n').toStdString();
    EXPECT_TRUE(setupThreadsEnded()) << threadNames().join(' ').toStdString();
    EXPECT_TRUE(problems.text().isEmpty()) << problems.text().toStdString();
    simulator.terminate();
    EXPECT_TRUE(simulator.waitForFinished());
}

} // namespace

namespace {

// The targets a command line builds: every name after `--target` of a `cmake --build` line;
// "*" for a build of everything.
QStringList targetsBuiltBy(const QString &line)
{
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (!words.contains(QStringLiteral("cmake")) || !words.contains(QStringLiteral("--build"))) {
        return {};
    }
    const qsizetype at = words.indexOf(QStringLiteral("--target"));
    if (at < 0) {
        return {QStringLiteral("*")};
    }
    QStringList targets;
    for (qsizetype i = at + 1; i < words.size() && !words[i].startsWith(QLatin1Char('-')); ++i) {
        targets.append(words[i]);
    }
    return targets;
}

QStringList fileLines(const QString &path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
}

} // namespace

// A user on a fresh clone types the README's commands in the order shown: every program it
// runs out of build/ was built by a command before it (scripts/demo, or a cmake --build line).
TEST(DemoSetups, ReadmeBuildsEveryProgramBeforeItRuns)
{
    const QDir source(QStringLiteral(TESSARO_SOURCE_DIR));
    QStringList demoBuilds;
    for (const QString &line : fileLines(source.filePath(QStringLiteral("scripts/demo")))) {
        demoBuilds += targetsBuiltBy(line);
    }
    ASSERT_FALSE(demoBuilds.isEmpty()) << "scripts/demo builds nothing";

    QSet<QString> built;
    int programsRun = 0;
    for (const QString &line : fileLines(source.filePath(QStringLiteral("README.md")))) {
        if (!line.startsWith(QStringLiteral("    "))) {
            continue;
        }
        const QString command = line.trimmed();
        if (command.contains(QStringLiteral("scripts/demo")) ||
            command.startsWith(QStringLiteral("scripts/test"))) {
            for (const QString &target : command.contains(QStringLiteral("scripts/demo"))
                                             ? demoBuilds
                                             : QStringList{QStringLiteral("*")}) {
                built.insert(target);
            }
        }
        for (const QString &target : targetsBuiltBy(command)) {
            built.insert(target);
        }
        const QString program = command.section(QLatin1Char(' '), 0, 0);
        if (program.startsWith(QStringLiteral("build/"))) {
            ++programsRun;
            const QString target = QFileInfo(program).fileName();
            EXPECT_TRUE(built.contains(target) || built.contains(QStringLiteral("*")))
                << "README runs " << program.toStdString() << " before a command builds it";
        }
    }
    EXPECT_GT(programsRun, 0);
}

// What the README says of the demo's cycle is what the demo's setup runs: each opmode for its
// own duration.
TEST(DemoSetups, ReadmeGivesTheDemoCycleAsTheSetupRunsIt)
{
    const QDir source(QStringLiteral(TESSARO_SOURCE_DIR));
    const QString readme =
        fileLines(source.filePath(QStringLiteral("README.md"))).join(QLatin1Char(' '));
    const QVariantMap setup = Spectrometer::readYamlFile(
        QDir(kExamples).filePath(QStringLiteral("demo.measurementsetup")));
    const QVariantList sequence = setup.value(QStringLiteral("measurement"))
                                      .toMap()
                                      .value(QStringLiteral("sequence"))
                                      .toList();
    ASSERT_FALSE(sequence.isEmpty());
    for (const QVariant &step : sequence) {
        const QVariantList pair = step.toList();
        ASSERT_EQ(pair.size(), 2);
        const QString said =
            QStringLiteral("%1 for %2 s").arg(pair[0].toString()).arg(pair[1].toInt());
        EXPECT_TRUE(readme.contains(said)) << "README does not say \"" << said.toStdString() << '"';
    }
}
