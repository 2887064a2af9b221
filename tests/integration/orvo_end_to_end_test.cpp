// The road of one record, headless: a simulated Orvo driver with its package scripts, the Orvo
// data processor, the inversion queue and the data-file writer, each on its own event-loop
// thread and wired with queued connections as a measurement setup wires them.

#include "integration/road_support.h"
#include "measurement/runtime/abstract_instrument.h"
#include "measurement/dataproc/old_dataproc.h"
#include "measurement/dataproc/old_dataproc_factory.h"
#include "measurement/orvodaq/gvtn_loader.h"
#include "measurement/orvodaq/orvodaq_instrument.h"
#include "measurement/orvodaq/orvodaq_script_slots.h"
#include "datafiles/plain_file_output.h"
#include "setup/tests/setup_fixture.h"
#include "spectra/inversion_queue.h"
#include "spectra/inverter_loader.h"
#include "spectra/spectrum.h"
#include "support/qt_print.h"
#include "toval/event_loop_thread.h"
#include "toval/logger.h"
#include "toval/pack_loader.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

using namespace Spectrometer;

// Runs a complete measurement in simulation and judges it by what ends up on disk. Records travel
// from the driver to the data processor over queued signals, and processed records go back to the
// driver as well as on down the road. The main thread only counts finished ions blocks and ions
// spectra, and stops the road once it has one of each or the time runs out. After that the
// records, currents, spectra and state files are read back and checked. One metadata object is
// shared by all the components, so it must be complete before the first of them is built.
const QString kPackage = QStringLiteral(TESSARO_TEST_DATA_DIR "/scripts/orvo_e2e/package");
using SetupFixture::kInverters;
// Two full cycles of "ions" 10 s and "offset" 5 s always hold an ions block followed by the
// offset block that finalises it.
constexpr int kRunLimitMs = 40'000;

TEST(OrvoEndToEnd, SimulatedRunWritesFinalBlockRecordsCurrentsAndSpectra)
{
    // Queued connections copy their arguments through Qt's meta-type system, so the record types
    // must be known before any signal is sent across threads.
    RoadSupport::registerRoadMetaTypes();
    QTemporaryDir output;
    ASSERT_TRUE(output.isValid());

    // A simulated run announces itself with a warning; anything else is a problem.
    RoadSupport::LogProblems problems([](const Log::Entry &entry) {
        // The whole text must match: a simulation warning with any other wording counts as a
        // problem and fails the check after the run.
        return entry.message == QStringLiteral("Running simulated measurement.");
    });

    // The setup's part, by hand: package, metadata, variants, inverters.
    const auto pack = Toval::openPack(kPackage);
    GvtnLoader loader(pack);
    // A copy of the loader's metadata, so the configuration name and variants set here leave the
    // loader's own untouched.
    auto metadata = std::make_shared<RecordMetadata>(loader.metadata);
    metadata->instrumentConfiguration = QStringLiteral("orvo_e2e");
    DataprocVariant raw;
    raw.raw = true;
    raw.index = 0;
    raw.name = QStringLiteral("raw");
    raw.title = QStringLiteral("Raw data");
    DataprocVariant block;
    block.block = true;
    block.index = 1;
    block.name = QStringLiteral("block");
    block.title = QStringLiteral("Block averages");
    // Each variant's position in this list equals its index, raw 0 and block 1. The same numbers
    // recur in setRawVariant(0), setBlockVariant(1), the file settings key and the watcher's
    // filter, so they must change together.
    metadata->variants = {raw, block};

    OrvoDaqSettings settings = loader.settings;
    settings.simulate = true;
    // Inside the temporary directory, so no run starts from the state of an earlier one.
    settings.stateFile = output.filePath(QStringLiteral("e2e-sim.state"));

    QStringList inverterErrors;
    const SpectMath::InverterMap inverters =
        SpectMath::findInverters(kInverters, SpectMath::standardUnits(), &inverterErrors);
    ASSERT_TRUE(inverterErrors.isEmpty()) << inverterErrors.join(QLatin1Char('\n')).toStdString();
    ASSERT_EQ(inverters.size(), 1);

    OldDataprocFactory dataprocFactory;
    dataprocFactory.setPackLoader(pack);
    dataprocFactory.setMetadata(metadata);
    dataprocFactory.setTickFrequency(settings.tickFrequency);
    dataprocFactory.setRawVariant(0);
    dataprocFactory.setBlockVariant(1);

    PlainFileOutput::Settings fileSettings;
    fileSettings.path = output.path();
    fileSettings.metadata = metadata;
    // Taken from the same inverter map the queue gets, so the writer describes the spectra that
    // the queue computes.
    fileSettings.spectra = SpectMath::spectrumInfoMap(inverters);
    PlainFileOutput::VariantSettings blockFiles;
    blockFiles.name = QStringLiteral("block");
    blockFiles.saveCurrents = true;
    fileSettings.variants.insert(1, blockFiles);

    // The components, each moved onto its thread.
    auto *driver = new OrvoDaqInstrument(settings, metadata, pack);
    driver->setScriptFactory(measurementScriptFactory());
    // release() gives up the smart pointer's ownership, so the processor is handed to the road as
    // a raw pointer like the other three.
    OldDataproc *dataproc = dataprocFactory.create().release();
    auto *queue = new SpectMath::InversionQueue(inverters, metadata);
    auto *files = new PlainFileOutput(fileSettings);
    RoadSupport::Road road = RoadSupport::assembleRoad(driver, dataproc, queue, files);

    const auto q = Qt::QueuedConnection;
    QObject::connect(driver, &AbstractInstrument::measuredRecord, dataproc,
                     &OldDataproc::pushRecord, q);
    QObject::connect(driver, &AbstractInstrument::streamBreak, dataproc, &OldDataproc::pushEnd, q);
    QObject::connect(dataproc, &Dataproc::updatedFullRecord, driver,
                     &OrvoDaqInstrument::newDataRecord, q);

    // The test watches the road from the main thread.
    QObject watcher;
    // The watcher lives in the main thread and its connections are queued, so both counters are
    // changed and read in that thread alone and need no lock.
    int finalIonsBlocks = 0;
    int finalIonsSpectra = 0;
    // Records carry the opmode as an index, so the name is looked up once. Without an "ions"
    // opmode this stays -1.
    int ions = -1;
    for (const OpmodeInfo &opmode : metadata->opmodes) {
        if (opmode.name == QStringLiteral("ions")) {
            ions = opmode.index;
        }
    }
    QObject::connect(
        dataproc, &Dataproc::updatedFullRecord, &watcher,
        [&](const FullRecordPointer &record) {
            if (record->head->variant == 1 && record->head->opmode == ions) {
                ++finalIonsBlocks;
            }
        },
        q);
    QObject::connect(
        queue, &SpectMath::InversionQueue::resultReady, &watcher,
        [&](const SpectMath::SpectrumRecordPointer &record) {
            if (!record->skip && record->head->opmode == ions && !record->spectra.isEmpty()) {
                ++finalIonsSpectra;
            }
        },
        q);

    RoadSupport::startRoad(road);

    QVariantMap measurement;
    measurement.insert(QStringLiteral("sequence"),
                       QVariantList{QVariantList{QStringLiteral("ions"), 10},
                                    QVariantList{QStringLiteral("offset"), 5}});
    measurement.insert(QStringLiteral("simulated_period"), 100);
    // Called directly because the result is needed here; start is queued behind it to run in the
    // driver's own thread.
    ASSERT_TRUE(driver->setConfiguration(measurement, false, QVariantMap()));
    QMetaObject::invokeMethod(driver, "start", q);

    // qWaitFor keeps processing events, without which the queued counters would never move. A
    // timeout is an EXPECT, so the road is still stopped. The limit leaves 10 s beyond two cycles
    // of 15 s.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return finalIonsBlocks > 0 && finalIonsSpectra > 0; }, kRunLimitMs));

    RoadSupport::stopRoad(road);
    EXPECT_TRUE(problems.text().isEmpty()) << problems.text().toStdString();

    const RoadSupport::DataFileShape records = RoadSupport::shapeOf(
        RoadSupport::dayFileLines(output.path(), QStringLiteral("-block.records")));
    EXPECT_EQ(records.title, QByteArray("# Tessaro records"));
    EXPECT_GE(records.dataLines, 1);
    EXPECT_EQ(records.malformedLines, 0);
    // An ASSERT, because first() below needs a non-empty list.
    ASSERT_FALSE(records.flagDeclarations.isEmpty());
    EXPECT_TRUE(records.flagDeclarations.first().endsWith(
        ": {type: note, message: 'seen by the package script'}"))
        << records.flagDeclarations.first().toStdString();

    const RoadSupport::DataFileShape currents = RoadSupport::shapeOf(
        RoadSupport::dayFileLines(output.path(), QStringLiteral("-block.currents")));
    EXPECT_EQ(currents.title, QByteArray("# Tessaro currents"));
    // Each block record has its line of currents: three record lines call for three currents
    // lines.
    EXPECT_EQ(currents.dataLines, records.dataLines);
    EXPECT_EQ(currents.malformedLines, 0);

    const RoadSupport::DataFileShape spectra = RoadSupport::shapeOf(
        RoadSupport::dayFileLines(output.path(), QStringLiteral("-block-ions.spectra")));
    EXPECT_EQ(spectra.title, QByteArray("# Tessaro spectra"));
    EXPECT_GE(spectra.dataLines, 1);
    EXPECT_EQ(spectra.malformedLines, 0);

    // The measurement script ran: it set the heater, a persistent parameter, and the state file
    // kept it.
    QFile state(settings.stateFile);
    ASSERT_TRUE(state.open(QIODevice::ReadOnly));
    EXPECT_TRUE(state.readAll().contains("heater=2.5"));
}

} // namespace
