// The road of one record, headless: a simulated Orvo driver with its package scripts, the Orvo
// data processor, the inversion queue and the data-file writer, each on its own event-loop
// thread and wired with queued connections as a measurement setup wires them.

#include "measurement/abstract_instrument.h"
#include "measurement/old_dataproc.h"
#include "measurement/old_dataproc_factory.h"
#include "measurement/orvodaq/gvtn_loader.h"
#include "measurement/orvodaq/orvodaq_instrument.h"
#include "measurement/orvodaq/orvodaq_script_slots.h"
#include "measurement/plain_file_output.h"
#include "spectra/inversion_queue.h"
#include "spectra/inverter_loader.h"
#include "spectra/spectrum.h"
#include "support/qt_print.h"
#include "toval/event_loop_thread.h"
#include "toval/logger.h"
#include "toval/pack_loader.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

using namespace Spectrometer;

const QString kPackage = QStringLiteral(TESSARO_TEST_DATA_DIR "/scripts/orvo_e2e/package");
const QString kInverters = QStringLiteral(TESSARO_TEST_DATA_DIR "/scripts/orvo_e2e/inverters");
// Two full cycles of "ions" 10 s and "offset" 5 s always hold an ions block followed by the
// offset block that finalises it.
constexpr int kRunLimitMs = 40'000;

// The lines of the one file in folder whose name ends with suffix.
QList<QByteArray> dayFileLines(const QString &folder, const QString &suffix)
{
    const QStringList names =
        QDir(folder).entryList({QStringLiteral("*") + suffix}, QDir::Files, QDir::Name);
    if (names.isEmpty()) {
        return {};
    }
    QFile file(QDir(folder).filePath(names.first()));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QList<QByteArray> lines = file.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

struct DataFileShape
{
    QByteArray title;
    int columns = 0;
    int dataLines = 0;
    int malformedLines = 0; // data lines whose cell count differs from the column line's
    QList<QByteArray> flagDeclarations;
};

DataFileShape shapeOf(const QList<QByteArray> &lines)
{
    DataFileShape shape;
    if (lines.isEmpty()) {
        return shape;
    }
    shape.title = lines.first();
    for (const QByteArray &line : lines) {
        if (line.startsWith("# flag ")) {
            shape.flagDeclarations << line;
        }
        if (line.startsWith('#')) {
            continue;
        }
        const int cells = line.count('\t') + 1;
        if (shape.columns == 0) {
            shape.columns = cells; // the column line ends the header block
            continue;
        }
        ++shape.dataLines;
        if (cells != shape.columns) {
            ++shape.malformedLines;
        }
    }
    return shape;
}

TEST(OrvoEndToEnd, SimulatedRunWritesFinalBlockRecordsCurrentsAndSpectra)
{
    registerRecordMetaTypes();
    registerMeasurementMetaTypes();
    SpectMath::registerSpectrumMetaTypes();
    Log::registerMetaType();
    QTemporaryDir output;
    ASSERT_TRUE(output.isValid());

    QMutex logMutex;
    QStringList problems; // guarded by logMutex
    const auto logConnection = Log::rootLogger()->addListener([&](const Log::Entry &entry) {
        // A simulated run announces itself with a warning; anything else is a problem.
        if (entry.level <= 4 && entry.message != QStringLiteral("Running simulated measurement.")) {
            const QMutexLocker lock(&logMutex);
            problems << entry.source + QStringLiteral(": ") + entry.message;
        }
    });

    // The setup's part, by hand: package, metadata, variants, inverters.
    const auto pack = Toval::openPack(kPackage);
    GvtnLoader loader(pack);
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
    metadata->variants = {raw, block};

    OrvoDaqSettings settings = loader.settings;
    settings.simulate = true;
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
    fileSettings.spectra = SpectMath::spectrumInfoMap(inverters);
    PlainFileOutput::VariantSettings blockFiles;
    blockFiles.name = QStringLiteral("block");
    blockFiles.saveCurrents = true;
    fileSettings.variants.insert(1, blockFiles);

    // The components, each moved onto its thread.
    auto instrumentThread = std::make_unique<Toval::EventLoopThread>();
    auto processingThread = std::make_unique<Toval::EventLoopThread>();
    auto fileThread = std::make_unique<Toval::EventLoopThread>();

    auto *driver = new OrvoDaqInstrument(settings, metadata, pack);
    driver->setScriptFactory(measurementScriptFactory());
    OldDataproc *dataproc = dataprocFactory.create().release();
    auto *queue = new SpectMath::InversionQueue(inverters, metadata);
    auto *files = new PlainFileOutput(fileSettings);

    driver->moveToThread(instrumentThread.get());
    dataproc->moveToThread(processingThread.get());
    queue->moveToThread(processingThread.get());
    files->moveToThread(fileThread.get());

    const auto q = Qt::QueuedConnection;
    QObject::connect(driver, &AbstractInstrument::measuredRecord, dataproc,
                     &OldDataproc::pushRecord, q);
    QObject::connect(driver, &AbstractInstrument::streamBreak, dataproc, &OldDataproc::pushEnd, q);
    QObject::connect(dataproc, &Dataproc::newFullRecord, queue, &SpectMath::InversionQueue::addJob,
                     q);
    QObject::connect(dataproc, &Dataproc::updatedFullRecord, queue,
                     &SpectMath::InversionQueue::addJob, q);
    QObject::connect(dataproc, &Dataproc::newFullRecord, files, &PlainFileOutput::fullRecord, q);
    QObject::connect(dataproc, &Dataproc::updatedFullRecord, files, &PlainFileOutput::fullRecord,
                     q);
    QObject::connect(dataproc, &Dataproc::updatedFullRecord, driver,
                     &OrvoDaqInstrument::newDataRecord, q);
    QObject::connect(queue, &SpectMath::InversionQueue::resultReady, files,
                     &PlainFileOutput::spectra, q);

    // The test watches the road from the main thread.
    QObject watcher;
    int finalIonsBlocks = 0;
    int finalIonsSpectra = 0;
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

    instrumentThread->start(QThread::TimeCriticalPriority);
    processingThread->start(QThread::HighPriority);
    fileThread->start();

    QVariantMap measurement;
    measurement.insert(QStringLiteral("sequence"),
                       QVariantList{QVariantList{QStringLiteral("ions"), 10},
                                    QVariantList{QStringLiteral("offset"), 5}});
    measurement.insert(QStringLiteral("simulated_period"), 100);
    ASSERT_TRUE(driver->setConfiguration(measurement, false, QVariantMap()));
    QMetaObject::invokeMethod(driver, "start", q);

    EXPECT_TRUE(
        QTest::qWaitFor([&] { return finalIonsBlocks > 0 && finalIonsSpectra > 0; }, kRunLimitMs));

    // Stopping, in the order of unloading a setup: instrument, processor, queue, file output.
    QMetaObject::invokeMethod(driver, "stop", Qt::BlockingQueuedConnection);
    driver->deleteLater();
    EXPECT_TRUE(Toval::stopThread(std::move(instrumentThread)));
    dataproc->deleteLater();
    queue->deleteLater();
    EXPECT_TRUE(Toval::stopThread(std::move(processingThread)));
    files->deleteLater();
    EXPECT_TRUE(Toval::stopThread(std::move(fileThread)));
    logConnection.disconnect();

    {
        const QMutexLocker lock(&logMutex);
        EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
    }

    const DataFileShape records =
        shapeOf(dayFileLines(output.path(), QStringLiteral("-block.records")));
    EXPECT_EQ(records.title, QByteArray("# Tessaro records"));
    EXPECT_GE(records.dataLines, 1);
    EXPECT_EQ(records.malformedLines, 0);
    ASSERT_FALSE(records.flagDeclarations.isEmpty());
    EXPECT_TRUE(records.flagDeclarations.first().endsWith(
        ": {type: note, message: 'seen by the package script'}"))
        << records.flagDeclarations.first().toStdString();

    const DataFileShape currents =
        shapeOf(dayFileLines(output.path(), QStringLiteral("-block.currents")));
    EXPECT_EQ(currents.title, QByteArray("# Tessaro currents"));
    EXPECT_EQ(currents.dataLines, records.dataLines);
    EXPECT_EQ(currents.malformedLines, 0);

    const DataFileShape spectra =
        shapeOf(dayFileLines(output.path(), QStringLiteral("-block-ions.spectra")));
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
