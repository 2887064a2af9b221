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
#include "support/qt_print.h"
#include "support/settle_file_jobs.h"
#include "toval/event_loop_thread.h"
#include "toval/logger.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

using namespace Spectrometer;

// The two-electrometer "ions" inverter of the "pos" group fits the Kelmar fixture as well.
using SetupFixture::kInverters;
constexpr int kKelmarRunLimitMs = 40'000;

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

    // The setup's part, by hand: package with its script, variants, inverters, variable store.
    const KelmarFixture::TestPackage package(QStringLiteral("count_finals.lua"));
    const KelmarDefinition definition = package.definition();
    const DataprocSettings dataprocSettings = KelmarFixture::settingsFor(definition);

    QStringList inverterErrors;
    const SpectMath::InverterMap inverters =
        SpectMath::findInverters(kInverters, SpectMath::standardUnits(), &inverterErrors);
    ASSERT_TRUE(inverterErrors.isEmpty()) << inverterErrors.join(QLatin1Char('\n')).toStdString();

    PlainFileOutput::Settings fileSettings;
    fileSettings.path = output.path();
    fileSettings.metadata = definition.metadata;
    fileSettings.spectra = SpectMath::spectrumInfoMap(inverters);
    PlainFileOutput::VariantSettings blockFiles;
    blockFiles.name = QStringLiteral("block");
    fileSettings.variants.insert(1, blockFiles);

    const QString stateFile = output.filePath(QStringLiteral("kelmar_e2e.state"));
    auto store = std::make_shared<VarStore>(
        stateFile, QVector<QPair<QString, QString>>{{"finals", "Final records"}});

    // The instrument, found on loopback through the discovery seam.
    auto simSettings = KelmarSimSettings::fromDefinition(definition);
    auto sim = std::make_unique<KelmarSimulator>(simSettings);
    const quint16 tcpPort = sim->tcpPort();
    simSettings.tcpPort = tcpPort;
    simSettings.udpPort = sim->udpPort();
    KelmarLinkTuning tuning;
    tuning.broadcastTargets = [] { return QList<QHostAddress>{QHostAddress::LocalHost}; };
    tuning.discoveryPort = sim->udpPort();
    tuning.instrumentPort = tcpPort;
    tuning.discoveryListenPort = 0;
    tuning.discoveryPeriodMs = 500;
    tuning.socketErrorDelayMs = 200;

    auto *driver = new KelmarInstrument(KelmarInstrumentSettings::fromDefinition(definition));
    driver->setTuning(tuning);
    driver->setVarStore(store);
    auto *dataproc = new NextDataproc(dataprocSettings, definition);
    dataproc->setVarStore(store);
    auto *queue = new SpectMath::InversionQueue(inverters, definition.metadata);
    auto *files = new PlainFileOutput(fileSettings);
    RoadSupport::Road road = RoadSupport::assembleRoad(driver, dataproc, queue, files);

    const auto q = Qt::QueuedConnection;
    QObject::connect(driver, &AbstractInstrument::gotPackedRecord, dataproc,
                     &Dataproc::pushPackedRecord, q);

    // The test watches the road from the main thread.
    QObject watcher;
    QSet<const RecordHead *> provisionalBlocks;
    QSet<const RecordHead *> finalBlocks;
    int finalIonsBlocks = 0;
    int ionsSpectra = 0;
    int controlGains = 0;
    const int ions = 0; // the fixture's first opmode
    QObject::connect(
        dataproc, &Dataproc::newFullRecord, &watcher,
        [&](const FullRecordPointer &record) {
            if (record->head->variant == 1) {
                provisionalBlocks.insert(record->head.get());
            }
        },
        q);
    QObject::connect(
        dataproc, &Dataproc::updatedFullRecord, &watcher,
        [&](const FullRecordPointer &record) {
            if (record->head->variant == 1) {
                finalBlocks.insert(record->head.get());
                finalIonsBlocks += record->head->opmode == ions ? 1 : 0;
            }
        },
        q);
    QObject::connect(
        queue, &SpectMath::InversionQueue::resultReady, &watcher,
        [&](const SpectMath::SpectrumRecordPointer &record) {
            if (!record->skip && record->head->opmode == ions && !record->spectra.isEmpty()) {
                ++ionsSpectra;
            }
        },
        q);
    QObject::connect(
        driver, &KelmarInstrument::controlStatusChanged, &watcher,
        [&](bool has) { controlGains += has ? 1 : 0; }, q);

    RoadSupport::startRoad(road);

    const QVariantMap measurement{
        {"auto_discover", true},
        {"sequence", QVariantList{QVariantList{"ions", 3}, QVariantList{"offset", 2}}}};
    ASSERT_TRUE(driver->setConfiguration(measurement, false, QVariantMap()));
    QMetaObject::invokeMethod(driver, "start", q);

    if (restartInTheMiddle) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return finalIonsBlocks > 0; }, kKelmarRunLimitMs));
        sim.reset(); // the instrument goes away mid-cycle ...
        QTest::qWait(1500);
        sim = std::make_unique<KelmarSimulator>(simSettings); // ... and comes back
        const int blocksBefore = finalIonsBlocks;
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return controlGains >= 2 && finalIonsBlocks > blocksBefore; },
                            kKelmarRunLimitMs));
    }
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return finalIonsBlocks > 0 && ionsSpectra > 0; }, kKelmarRunLimitMs));
    const QVariantMap instrumentVariables = sim->variables();

    RoadSupport::stopRoad(road);
    QCoreApplication::processEvents(); // the watcher's last queued calls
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
    store.reset();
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

} // namespace
