// The road of one Kelmar sample, headless: the instrument simulator on loopback, the Kelmar driver
// (finding it by discovery and taking control), the Kelmar data processor with the package's
// script, the inversion queue and the data-file writer, each component on its own event-loop
// thread and wired with queued connections as a measurement setup wires them.

#include "integration/road_support.h"
#include "measurement/runtime/abstract_instrument.h"
#include "measurement/kelmar/kelmar_instrument.h"
#include "measurement/kelmar/sim/kelmar_simulator.h"
#include "measurement/next_dataproc/next_dataproc.h"
#include "measurement/next_dataproc/tests/kelmar_fixture.h"
#include "datafiles/plain_file_output.h"
#include "measurement/runtime/varstore.h"
#include "setup/tests/setup_fixture.h"
#include "spectra/inversion_queue.h"
#include "spectra/inverter_loader.h"
#include "spectra/spectrum.h"
#include "support/fault_disk.h"
#include "support/hang_guard.h"
#include "support/qt_print.h"
#include "support/sanitized_build.h"
#include "support/settle_file_jobs.h"
#include "toval/event_loop_thread.h"
#include "toval/logger.h"
#include "toval/yaml.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

namespace {

using namespace Spectrometer;
using TestSupport::FaultDisk;

// The two-electrometer "ions" inverter of the "pos" group fits the Kelmar fixture as well.
using SetupFixture::kInverters;
constexpr int kKelmarRunLimitMs = 40'000;

// The setup's part by hand (package with its script, variants, inverters, variable store), the
// instrument simulator found on loopback through the discovery seam, and the road on its threads.
class KelmarRoad
{
public:
    KelmarRoad(const QString &script, const QString &outputPath, const QString &stateFile)
        : package(script), definition(package.definition())
    {
        QStringList inverterErrors;
        const SpectMath::InverterMap inverters =
            SpectMath::findInverters(kInverters, SpectMath::standardUnits(), &inverterErrors);
        EXPECT_TRUE(inverterErrors.isEmpty())
            << inverterErrors.join(QLatin1Char('\n')).toStdString();

        PlainFileOutput::Settings fileSettings;
        fileSettings.path = outputPath;
        fileSettings.metadata = definition.metadata;
        fileSettings.spectra = SpectMath::spectrumInfoMap(inverters);
        PlainFileOutput::VariantSettings blockFiles;
        blockFiles.name = QStringLiteral("block");
        fileSettings.variants.insert(1, blockFiles);

        // On the test's thread, as on the window's.
        store = std::make_shared<VarStore>(
            stateFile, QVector<QPair<QString, QString>>{{"finals", "Final records"}});

        simSettings = KelmarSimSettings::fromDefinition(definition);
        sim = std::make_unique<KelmarSimulator>(simSettings);
        simSettings.tcpPort = sim->tcpPort();
        simSettings.udpPort = sim->udpPort();
        KelmarLinkTuning tuning;
        tuning.broadcastTargets = [] { return QList<QHostAddress>{QHostAddress::LocalHost}; };
        tuning.discoveryPort = sim->udpPort();
        tuning.instrumentPort = sim->tcpPort();
        tuning.discoveryListenPort = 0;
        tuning.discoveryPeriodMs = 500;
        tuning.socketErrorDelayMs = 200;

        driver = new KelmarInstrument(KelmarInstrumentSettings::fromDefinition(definition));
        driver->setTuning(tuning);
        driver->setVarStore(store);
        dataproc = new NextDataproc(KelmarFixture::settingsFor(definition), definition);
        dataproc->setVarStore(store);
        queue = new SpectMath::InversionQueue(inverters, definition.metadata);
        auto *files = new PlainFileOutput(fileSettings);
        road = RoadSupport::assembleRoad(driver, dataproc, queue, files);
        QObject::connect(driver, &AbstractInstrument::gotPackedRecord, dataproc,
                         &Dataproc::pushPackedRecord, Qt::QueuedConnection);
    }

    void start()
    {
        RoadSupport::startRoad(road);
        const QVariantMap measurement{
            {"auto_discover", true},
            {"sequence", QVariantList{QVariantList{"ions", 3}, QVariantList{"offset", 2}}}};
        ASSERT_TRUE(driver->setConfiguration(measurement, false, QVariantMap()));
        QMetaObject::invokeMethod(driver, "start", Qt::QueuedConnection);
    }
    void stop()
    {
        RoadSupport::stopRoad(road);
        QCoreApplication::processEvents(); // the watchers' last queued calls
    }

    const KelmarFixture::TestPackage package;
    const KelmarDefinition definition;
    std::shared_ptr<VarStore> store;
    KelmarSimSettings simSettings;
    std::unique_ptr<KelmarSimulator> sim;
    KelmarInstrument *driver = nullptr;
    NextDataproc *dataproc = nullptr;
    SpectMath::InversionQueue *queue = nullptr;
    RoadSupport::Road road;
};

class KelmarEndToEnd : public ::testing::TestWithParam<bool>
{
};

TEST_P(KelmarEndToEnd, SamplesTravelFromTheSimulatorToTheDayFiles)
{
    const bool restartInTheMiddle = GetParam();
    RoadSupport::registerRoadMetaTypes();
    QTemporaryDir output;
    ASSERT_TRUE(output.isValid());

    // The simulator going away is the point of the second run; anything else is a problem.
    RoadSupport::LogProblems problems([restartInTheMiddle](const Log::Entry &entry) {
        return restartInTheMiddle &&
               (entry.message.startsWith(QStringLiteral("Connection failure")) ||
                entry.message.startsWith(QStringLiteral("New connection failure")));
    });

    const QString stateFile = output.filePath(QStringLiteral("kelmar_e2e.state"));
    KelmarRoad run(QStringLiteral("count_finals.lua"), output.path(), stateFile);

    // The test watches the road from the main thread.
    QObject watcher;
    QSet<const RecordHead *> provisionalBlocks;
    QSet<const RecordHead *> finalBlocks;
    int finalIonsBlocks = 0;
    int ionsSpectra = 0;
    int controlGains = 0;
    const int ions = 0; // the fixture's first opmode
    const auto q = Qt::QueuedConnection;
    QObject::connect(
        run.dataproc, &Dataproc::newFullRecord, &watcher,
        [&](const FullRecordPointer &record) {
            if (record->head->variant == 1) {
                provisionalBlocks.insert(record->head.get());
            }
        },
        q);
    QObject::connect(
        run.dataproc, &Dataproc::updatedFullRecord, &watcher,
        [&](const FullRecordPointer &record) {
            if (record->head->variant == 1) {
                finalBlocks.insert(record->head.get());
                finalIonsBlocks += record->head->opmode == ions ? 1 : 0;
            }
        },
        q);
    QObject::connect(
        run.queue, &SpectMath::InversionQueue::resultReady, &watcher,
        [&](const SpectMath::SpectrumRecordPointer &record) {
            if (!record->skip && record->head->opmode == ions && !record->spectra.isEmpty()) {
                ++ionsSpectra;
            }
        },
        q);
    QObject::connect(
        run.driver, &KelmarInstrument::controlStatusChanged, &watcher,
        [&](bool has) { controlGains += has ? 1 : 0; }, q);

    run.start();

    if (restartInTheMiddle) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return finalIonsBlocks > 0; }, kKelmarRunLimitMs));
        run.sim.reset(); // the instrument goes away mid-cycle ...
        QTest::qWait(1500);
        run.sim = std::make_unique<KelmarSimulator>(run.simSettings); // ... and comes back
        const int blocksBefore = finalIonsBlocks;
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return controlGains >= 2 && finalIonsBlocks > blocksBefore; },
                            kKelmarRunLimitMs));
    }
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return finalIonsBlocks > 0 && ionsSpectra > 0; }, kKelmarRunLimitMs));
    const QVariantMap instrumentVariables = run.sim->variables();

    run.stop();
    EXPECT_TRUE(problems.text().isEmpty()) << problems.text().toStdString();

    EXPECT_EQ(controlGains, restartInTheMiddle ? 2 : 1);
    // Every block record that was begun was finalised: none is lost, not even across the gap.
    for (const RecordHead *head : provisionalBlocks) {
        EXPECT_TRUE(finalBlocks.contains(head));
    }
    const auto records = RoadSupport::shapeOf(
        RoadSupport::dayFileLines(output.path(), QStringLiteral("-block.records")));
    EXPECT_EQ(records.title, QByteArray("# Tessaro records"));
    EXPECT_EQ(records.dataLines, finalBlocks.size());
    EXPECT_EQ(records.malformedLines, 0);
    const auto spectra = RoadSupport::shapeOf(
        RoadSupport::dayFileLines(output.path(), QStringLiteral("-block-ions.spectra")));
    EXPECT_GE(spectra.dataLines, 1);
    EXPECT_EQ(spectra.malformedLines, 0);

    // The script counted final records in the store; the driver passed the count on.
    EXPECT_TRUE(instrumentVariables.contains(QStringLiteral("finals")));
    // The store's last write is a file job of its own.
    run.store.reset();
    TestSupport::settleFileJobs();
    QFile state(stateFile);
    ASSERT_TRUE(state.open(QIODevice::ReadOnly));
    EXPECT_TRUE(state.readAll().contains("finals"));
}

INSTANTIATE_TEST_SUITE_P(Runs, KelmarEndToEnd, ::testing::Values(false, true),
                         [](const auto &caseInfo) {
                             return std::string(caseInfo.param ? "SimulatorRestartsMidway"
                                                               : "Uninterrupted");
                         });

// The setup's state file on a disk that fails (delayfs, fault_disk.h), the data files on a good
// one. The simulator measures on; the store lives on the test's thread, as on the window's.
class KelmarStateFileFaults : public ::testing::Test
{
protected:
    void SetUp() override { RoadSupport::registerRoadMetaTypes(); }

    QString stateFile() const { return m_disk.path() + kStateName; }
    void seed(const QByteArray &content)
    {
        QFile file(m_disk.backingPath() + kStateName);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    // The count as the disk holds it, read behind the faults.
    double savedFinals() const
    {
        const QVariantList documents = Toval::readYamlFile(m_disk.backingPath() + kStateName);
        return documents.value(0)
            .toMap()
            .value(QStringLiteral("finals"))
            .toList()
            .value(0, -1.0)
            .toDouble();
    }
    bool said(const QString &prefix) const
    {
        for (const QString &message : m_log.messages(QStringLiteral("persistent variables"))) {
            if (message.startsWith(prefix)) {
                return true;
            }
        }
        return false;
    }
    // Counts the block records begun and made final, on the test's thread.
    void watch(const KelmarRoad &run)
    {
        QObject::connect(
            run.dataproc, &Dataproc::newFullRecord, &m_watcher,
            [this](const FullRecordPointer &record) {
                m_blocks += record->head->variant == 1 ? 1 : 0;
            },
            Qt::QueuedConnection);
        QObject::connect(
            run.dataproc, &Dataproc::updatedFullRecord, &m_watcher,
            [this](const FullRecordPointer &record) {
                m_finals += record->head->variant == 1 ? 1 : 0;
            },
            Qt::QueuedConnection);
    }

    const QString kStateName = QStringLiteral("/kelmar.state");
    FaultDisk m_disk;
    QTemporaryDir m_output;
    KelmarFixture::LogCapture m_log;
    QObject m_watcher;
    int m_blocks = 0;
    int m_finals = 0;
};

// The state file's write held for ever: the processor goes on making block records, the held
// write is said within seconds, the stop ends within its bound, and every block record reaches
// the day file. The last count reaches the state file once the disk answers.
TEST_F(KelmarStateFileFaults, AWriteHeldForEverStopsNeitherTheBlocksNorTheStop)
{
    FAULT_DISK_OR_SKIP(m_disk);
    ASSERT_TRUE(m_output.isValid());
    seed("finals: [500.0]\n");
    KelmarRoad run(QStringLiteral("add_finals.lua"), m_output.path(), stateFile());
    watch(run);
    run.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_finals > 0; }, kKelmarRunLimitMs));

    const int rule = m_disk.injectFrom(FaultDisk::Call::Write, FaultDisk::Fault::Hang, 1,
                                       kStateName + QLatin1Char('*'));
    TestSupport::HangGuard guard(m_disk, std::chrono::seconds(120));
    // The next final record changes the count, and its write is held.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_disk.seen(rule) > 0; }, kKelmarRunLimitMs));
    const int blocksHeld = m_blocks;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return said(
                QStringLiteral("The state file %1 has not been written for ").arg(stateFile()));
        },
        15'000 * TestSupport::kTimeScale));
    // A block every two or three seconds by the sequence.
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_blocks >= blocksHeld + 4; }, kKelmarRunLimitMs))
        << m_blocks - blocksHeld << " block records since the hold";

    run.stop();
    EXPECT_FALSE(guard.hadToRelease()) << "the road waited for the disk";
    const auto records = RoadSupport::shapeOf(
        RoadSupport::dayFileLines(m_output.path(), QStringLiteral("-block.records")));
    EXPECT_EQ(records.dataLines, m_finals);
    run.store.reset();
    EXPECT_FALSE(guard.hadToRelease()) << "the store's end waited for the disk";

    m_disk.clearRules();
    TestSupport::settleFileJobs();
    EXPECT_EQ(savedFinals(), 500.0 + m_finals);
}

// One read error as the setup loads: the saved count is kept, read again while measuring, and
// added to; no count begun anew takes its place.
TEST_F(KelmarStateFileFaults, OneFailedReadAtTheLoadKeepsTheSavedCount)
{
    FAULT_DISK_OR_SKIP(m_disk);
    ASSERT_TRUE(m_output.isValid());
    seed("finals: [500.0]\n");
    m_disk.inject(FaultDisk::Call::Open, FaultDisk::Fault::Eio, 1, kStateName);
    KelmarRoad run(QStringLiteral("add_finals.lua"), m_output.path(), stateFile());
    EXPECT_TRUE(said(QStringLiteral("The saved values in %1 could not be read").arg(stateFile())));
    watch(run);
    run.start();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return said(QStringLiteral("The saved values in %1 were read").arg(stateFile())); },
        kKelmarRunLimitMs));
    const int finalsBefore = m_finals;
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_finals >= finalsBefore + 2; }, kKelmarRunLimitMs));

    run.stop();
    run.store.reset();
    TestSupport::settleFileJobs();
    EXPECT_GE(savedFinals(), 502.0);
    EXPECT_LE(savedFinals(), 500.0 + m_finals);
}

// Each kind of call held in turn on every path of the state file's disk, a few seconds each,
// as a share that stops answering holds them, while a new value is to be kept: the samples keep
// coming every tenth of a second. A thread of the road, or the store's, that touched the disk
// would stop them for the whole hold.
TEST_F(KelmarStateFileFaults, NoCallTheDiskHoldsStopsTheSamples)
{
    FAULT_DISK_OR_SKIP(m_disk);
    ASSERT_TRUE(m_output.isValid());
    seed("finals: [500.0]\n");
    KelmarRoad run(QStringLiteral("add_finals.lua"), m_output.path(), stateFile());
    QElapsedTimer clock;
    clock.start();
    QList<qint64> samples;
    QObject::connect(
        run.dataproc, &Dataproc::newFullRecord, &m_watcher,
        [&](const FullRecordPointer &record) {
            if (record->head->variant == 0) {
                samples.append(clock.elapsed());
            }
        },
        Qt::QueuedConnection);
    // The longest pause between from and to, the edges counting as samples.
    const auto longestGap = [&](qint64 from, qint64 to) {
        qint64 last = from;
        qint64 longest = 0;
        for (const qint64 time : qAsConst(samples)) {
            if (time >= from && time <= to) {
                longest = std::max(longest, time - last);
                last = time;
            }
        }
        return std::max(longest, to - last);
    };
    run.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return samples.size() >= 20; }, kKelmarRunLimitMs));

    TestSupport::HangGuard guard(m_disk, std::chrono::minutes(5));
    double finals = 1000.0;
    for (const FaultDisk::Call call : FaultDisk::allCalls()) {
        SCOPED_TRACE(FaultDisk::callName(call));
        const int rule = m_disk.injectFrom(call, FaultDisk::Fault::Hang, 1);
        // Written after the next average, every few seconds.
        finals += 1.0;
        run.store->set(QStringLiteral("finals"), QVariantList{finals});
        // Held 6 s: a thread the disk held would miss the samples of all of it, twice the bound,
        // which leaves a loaded machine seconds of delay.
        const qint64 from = clock.elapsed();
        QTest::qWait(6000);
        const qint64 to = clock.elapsed();
        m_disk.clearRules();
        EXPECT_LT(longestGap(from, to), 3000) << m_disk.seen(rule) << " calls held";
        // The disk answers again for a while.
        QTest::qWait(1000);
    }
    EXPECT_FALSE(guard.hadToRelease()) << "a thread waited for the disk";
    run.stop();
    run.store.reset();
    TestSupport::settleFileJobs();
    EXPECT_GT(savedFinals(), finals);
}

} // namespace
