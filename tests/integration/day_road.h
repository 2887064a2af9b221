#pragma once

// A station's road in simulated time, headless and much faster than real time: the opmode
// runner on a simulated clock, samples of either family made for the runner's opmode at times
// that the caller chooses, the data processor (its pending clock on the same simulated time),
// the inversion queue and the data-file writer, each on its own event-loop thread and wired
// with queued connections as a measurement setup wires them. Samples are handed over as fast as
// the processor takes them: the feeder waits for the processor and the writer after every
// batch, never for a clock. Shared by the integration test and the month-long benchmark.
//
// Orvo samples are what the driver's simulation makes (voltages, currents with validity bits,
// two diagnostics, ticks of the instrument clock); Kelmar samples are encoded as the instrument
// sends its 0x81 record messages and decoded through the link's record reader and the Kelmar
// clock, as the driver does.

#include "measurement/dataproc/dataproc.h"
#include "measurement/kelmar/kelmar_clock.h"
#include "measurement/kelmar/kelmar_protocol.h"
#include "measurement/runtime/kelmar_definition.h"
#include "measurement/next_dataproc/next_dataproc.h"
#include "measurement/dataproc/old_dataproc.h"
#include "measurement/dataproc/old_dataproc_factory.h"
#include "measurement/runtime/opmode_runner.h"
#include "measurement/orvodaq/gvtn_loader.h"
#include "datafiles/plain_file_output.h"
#include "records/full_record.h"
#include "measurement/runtime/tests/kelmar_package.h"
#include "spectra/inversion_queue.h"
#include "spectra/inverter_loader.h"
#include "spectra/spectrum.h"
#include "toval/event_loop_thread.h"
#include "toval/logger.h"
#include "toval/pack_loader.h"
#include "toval/time_text.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QMetaObject>
#include <QMutex>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace DayRoad {

namespace pt = boost::posix_time;
using namespace Spectrometer;

enum class Family
{
    Orvo,
    Kelmar,
};

inline const char *familyName(Family family)
{
    return family == Family::Orvo ? "orvo" : "kelmar";
}

inline QString orvoPackage()
{
    return QStringLiteral(TESSARO_TEST_DATA_DIR "/scripts/orvo_e2e/package");
}

// The two-electrometer "ions" inverter of the "pos" group fits both families' fixtures.
inline QString inverterFolder()
{
    return QStringLiteral(TESSARO_TEST_DATA_DIR "/scripts/orvo_e2e/inverters");
}

// The Kelmar fixture's processing script flags every final block record, so that records files
// carry flag declarations across the days too.
inline const QByteArray kKelmarScript =
    "function tessaro.on_final_record(rec, vars)\n"
    "    if rec.is_block then\n"
    "        rec:add_flag(\"{type: note, message: 'final block'}\")\n"
    "    end\n"
    "end\n";

// Ions, particles and offset for 700, 600 and 300 s: 54 cycles a day from UTC midnight, with
// switches that fall neither on local midnights nor on the hours at which summer time begins or
// ends, so that blocks run across both.
inline std::vector<OpmodeCycleStep> defaultCycle()
{
    return {{QStringLiteral("ions"), pt::seconds(700), false},
            {QStringLiteral("particles"), pt::seconds(600), false},
            {QStringLiteral("offset"), pt::seconds(300), true}};
}

struct StationConfig
{
    Family family = Family::Orvo;
    QString outputDir;
    std::vector<OpmodeCycleStep> cycle = defaultCycle();
    int averagingSeconds = 120;
    // Seconds of the offset measurement that forceOffset asks for.
    int forcedOffsetSeconds = 120;
    // Samples per batch between two waits for the processor and the writer.
    int batch = 400;
};

// One cycle or forced switch, as the runner published it.
struct Switch
{
    pt::ptime at; // the runner's clock when it asked for the opmode
    pt::ptime begin;
    pt::ptime end;
    QString opmode;
    bool forced = false;
};

// One sample handed to the processor.
struct Fed
{
    pt::ptime time;
    int opmode = -1;
    bool settled = false;
};

// What left the processor final, and the spectra of final records, as the files must hold them.
struct Emitted
{
    std::vector<FullRecordPointer> finals;
    std::vector<SpectMath::SpectrumRecordPointer> spectra;
};

class Station
{
public:
    explicit Station(StationConfig config) : m_config(std::move(config))
    {
        QStringList errors;
        m_inverters =
            SpectMath::findInverters(inverterFolder(), SpectMath::standardUnits(), &errors);
        if (!errors.isEmpty()) {
            throw std::runtime_error(errors.join(QLatin1Char('\n')).toStdString());
        }
        if (m_config.family == Family::Orvo) {
            buildOrvo();
        } else {
            buildKelmar();
        }
        m_periodVariant = 2;

        PlainFileOutput::Settings files;
        files.path = m_config.outputDir;
        files.metadata = m_metadata;
        files.spectra = SpectMath::spectrumInfoMap(m_inverters);
        files.saveRaw = m_config.family == Family::Orvo;
        PlainFileOutput::VariantSettings block;
        block.name = QStringLiteral("block");
        block.saveCurrents = true;
        block.saveDiagnostics = true;
        files.variants.insert(1, block);
        PlainFileOutput::VariantSettings period;
        period.name = QStringLiteral("%1s").arg(m_config.averagingSeconds);
        files.variants.insert(m_periodVariant, period);

        m_queue = new SpectMath::InversionQueue(m_inverters, m_metadata);
        m_files = new PlainFileOutput(files);
        // Pending averages age on the simulated time of the sample being processed.
        const PendingClock::Clock clock = [this] {
            return Spectrometer::PendingClock::TimePoint(
                std::chrono::microseconds(m_processorClockUs.load()));
        };
        if (auto *orvo = qobject_cast<OldDataproc *>(m_dataproc)) {
            orvo->setClock(clock);
        } else if (auto *kelmar = qobject_cast<NextDataproc *>(m_dataproc)) {
            kelmar->setClock(clock);
        }

        m_processingThread = std::make_unique<Toval::EventLoopThread>();
        m_fileThread = std::make_unique<Toval::EventLoopThread>();
        m_dataproc->moveToThread(m_processingThread.get());
        m_queue->moveToThread(m_processingThread.get());
        m_files->moveToThread(m_fileThread.get());
        const auto q = Qt::QueuedConnection;
        QObject::connect(m_dataproc, &Dataproc::newFullRecord, m_queue,
                         &SpectMath::InversionQueue::addJob, q);
        QObject::connect(m_dataproc, &Dataproc::updatedFullRecord, m_queue,
                         &SpectMath::InversionQueue::addJob, q);
        QObject::connect(m_dataproc, &Dataproc::newFullRecord, m_files,
                         &PlainFileOutput::fullRecord, q);
        QObject::connect(m_dataproc, &Dataproc::updatedFullRecord, m_files,
                         &PlainFileOutput::fullRecord, q);
        QObject::connect(m_queue, &SpectMath::InversionQueue::resultReady, m_files,
                         &PlainFileOutput::spectra, q);
        // The watch, on the emitting threads.
        QObject::connect(
            m_dataproc, &Dataproc::updatedFullRecord, m_dataproc,
            [this](const FullRecordPointer &record) {
                ++m_allFinals;
                if (!isSaved(record->head->variant)) {
                    return;
                }
                const QMutexLocker lock(&m_mutex);
                ++m_finalCount;
                ++m_finalsByVariant[record->head->variant];
                if (m_keepEmitted) {
                    m_emitted.finals.push_back(record);
                }
            },
            Qt::DirectConnection);
        QObject::connect(
            m_queue, &SpectMath::InversionQueue::resultReady, m_queue,
            [this](const SpectMath::SpectrumRecordPointer &record) {
                if (record->skip) {
                    return;
                }
                const QMutexLocker lock(&m_mutex);
                ++m_finalResults;
                if (m_keepEmitted && isSaved(record->head->variant)) {
                    m_emitted.spectra.push_back(record);
                }
            },
            Qt::DirectConnection);

        m_runner.setClock([this] { return m_now; });
        for (const OpmodeCycleStep &step : m_config.cycle) {
            if (step.isOffset) {
                m_runner.setOffsetOpmode(step.opmode, m_config.forcedOffsetSeconds);
            }
        }
        QObject::connect(
            &m_runner, &OpmodeRunner::requestOpmode, &m_runner,
            [this](const QString &opmode) { m_opmode = m_opmodeIndexes.value(opmode, -1); });
        // A tick publishes the status also when nothing changed; a switch has a new begin.
        QObject::connect(&m_runner, &OpmodeRunner::statusChanged, &m_runner,
                         [this](const OpmodeStatus &status) {
                             m_nextTick = status.end;
                             if (m_switches.empty() || m_switches.back().begin != status.begin ||
                                 m_switches.back().opmode != status.opmode) {
                                 if (!m_keepEmitted) {
                                     m_switches.clear(); // a long run keeps the last one only
                                 }
                                 m_switches.push_back({m_now, status.begin, status.end,
                                                       status.opmode, status.forced});
                             }
                         });

        m_processingThread->start(QThread::HighPriority);
        m_fileThread->start();
    }

    ~Station() { stop(); }

    Station(const Station &) = delete;
    Station &operator=(const Station &) = delete;

    // Keeps every final record and spectrum for the checks; a long run only counts them.
    void keepEmitted(bool keep) { m_keepEmitted = keep; }

    // Samples at `from` and then every `step`, and one more 0.1 s before each whole minute, up
    // to `to` (exclusive). `before` runs on the feeding thread before each sample, with the
    // runner's clock already at the sample's time.
    void run(pt::ptime from, pt::ptime to, pt::time_duration step,
             const std::function<void(const pt::ptime &)> &before = {})
    {
        int inBatch = 0;
        pt::ptime t = from;
        while (t < to) {
            feed(t, before);
            const pt::ptime next = t + step;
            // The minute's last sample, 0.1 s before it: with samples at x.1 s that puts one
            // sample 0.1 s on either side of every whole minute, so of every local midnight.
            const pt::ptime minute(next.date(),
                                   pt::minutes(next.time_of_day().total_seconds() / 60));
            const pt::ptime lastOfMinute = minute - pt::milliseconds(100);
            if (t < lastOfMinute && lastOfMinute < next && lastOfMinute < to) {
                feed(lastOfMinute, before);
                ++inBatch;
            }
            t = next;
            if (++inBatch >= m_config.batch) {
                drain();
                inBatch = 0;
            }
        }
        drain();
    }

    // Asks the runner for a forced offset measurement now (the feeding thread's time).
    void forceOffset() { m_runner.forceOffset(); }

    // A log entry stamped with a simulated time, written as the root logger's entries are.
    void logAt(const pt::ptime &utc, const QString &message)
    {
        Log::Entry entry;
        entry.level = 6;
        entry.source = QStringLiteral("simulation");
        entry.message = message;
        static const pt::ptime epoch(boost::gregorian::date(1970, 1, 1));
        entry.time = QDateTime::fromMSecsSinceEpoch((utc - epoch).total_milliseconds());
        QMetaObject::invokeMethod(m_files, "addLogEntry", Qt::QueuedConnection,
                                  Q_ARG(Log::Entry, entry));
    }

    // Waits until the processor has taken every sample handed to it, the queue has inverted
    // every final record and the writer has written what reached it, so that a fast feed never
    // builds a backlog that a real instrument's pace would not.
    void drain()
    {
        QMetaObject::invokeMethod(
            m_dataproc, [] {}, Qt::BlockingQueuedConnection);
        waitForInversions(QDeadlineTimer(120'000));
        QMetaObject::invokeMethod(
            m_files, [] {}, Qt::BlockingQueuedConnection);
    }

    // Ends the road as unloading a setup does: the processor finalises what is pending (with the
    // note flag), the queue inverts every final record, then the writer closes its files.
    // Returns false when the queue did not finish in time.
    bool stop()
    {
        if (!m_processingThread) {
            return true;
        }
        Dataproc *dataproc = m_dataproc;
        m_dataproc = nullptr;
        QMetaObject::invokeMethod(
            dataproc, [dataproc] { delete dataproc; }, Qt::BlockingQueuedConnection);
        const bool done = waitForInversions(QDeadlineTimer(120'000));
        m_queue->deleteLater();
        Toval::stopThread(std::move(m_processingThread));
        m_files->deleteLater();
        Toval::stopThread(std::move(m_fileThread));
        return done;
    }

    // After stop.
    const Emitted &emitted() const { return m_emitted; }
    int finalCount() const { return m_finalCount; }
    int finalCount(int variant) const { return m_finalsByVariant.value(variant); }
    const std::vector<Switch> &switches() const { return m_switches; }
    const std::shared_ptr<RecordMetadata> &metadata() const { return m_metadata; }
    int periodVariant() const { return m_periodVariant; }
    QString periodVariantName() const
    {
        return QStringLiteral("%1s").arg(m_config.averagingSeconds);
    }
    std::uint64_t samplesFed() const { return m_samplesFed; }
    // Kelmar messages the record reader refused; none are expected.
    int decodeFailures() const { return m_decodeFailures; }
    // In time order; kept with the emitted records.
    const std::vector<Fed> &fed() const { return m_fed; }

private:
    // Every final record gives one result that is not skipped; provisional jobs may be dropped
    // by the queue but final ones never are. False when the deadline passed first.
    bool waitForInversions(QDeadlineTimer deadline)
    {
        while (true) {
            QMetaObject::invokeMethod(
                m_queue, [] {}, Qt::BlockingQueuedConnection);
            {
                const QMutexLocker lock(&m_mutex);
                if (m_finalResults >= m_allFinals.load()) {
                    return true;
                }
            }
            if (deadline.hasExpired()) {
                return false;
            }
            QThread::msleep(1);
        }
    }

    bool isSaved(int variant) const { return variant == 1 || variant == m_periodVariant; }

    void buildOrvo()
    {
        const auto pack = Toval::openPack(orvoPackage());
        GvtnLoader loader(pack);
        m_metadata = std::make_shared<RecordMetadata>(loader.metadata);
        m_metadata->instrumentConfiguration = QStringLiteral("orvo_e2e");
        appendVariants();
        m_tickFrequency = loader.settings.tickFrequency;
        m_electrometers = m_metadata->totalElectrometers;
        m_parameters = m_metadata->parameters.size();
        OldDataprocFactory factory;
        factory.setPackLoader(pack);
        factory.setMetadata(m_metadata);
        factory.setTickFrequency(m_tickFrequency);
        factory.setRawVariant(0);
        factory.setBlockVariant(1);
        factory.addAveragingVariant(2, m_config.averagingSeconds);
        m_dataproc = factory.create().release();
        indexOpmodes();
    }

    void buildKelmar()
    {
        m_package = std::make_unique<KelmarPackage::ChangedPackage>(
            QMap<QString, QByteArray>{{QStringLiteral("dataproc_init.lua"), kKelmarScript}});
        m_definition = KelmarPackage::loadDefinition(m_package->path());
        m_metadata = m_definition.metadata;
        appendVariants();
        DataprocSettings settings;
        settings.recordMetadata = m_metadata;
        settings.pack = m_definition.pack;
        settings.rawVariant = 0;
        settings.blockVariant = 1;
        settings.tickFrequency = 0.0;
        settings.filter.resize(3);
        settings.filter(0) = 1.0;
        settings.filter(1) = 2.0;
        settings.filter(2) = 1.0;
        settings.averagingPeriods.push_back(pt::seconds(m_config.averagingSeconds));
        settings.periodVariants.push_back(2);
        m_dataproc = new NextDataproc(settings, m_definition);
        // Wire indexes as the instrument announces them: from 1, in name order.
        int wire = 1;
        for (auto it = m_definition.variablesByName.cbegin();
             it != m_definition.variablesByName.cend(); ++it) {
            m_wireVariables.insert(wire, *it);
            m_wireNames.insert(wire, it.key());
            ++wire;
        }
        indexOpmodes();
    }

    void appendVariants()
    {
        auto &variants = m_metadata->variants;
        variants.clear();
        variants.append({true, false, 0, QStringLiteral("raw"), QStringLiteral("Raw records")});
        variants.append(
            {false, true, 1, QStringLiteral("block"), QStringLiteral("Block average records")});
        variants.append({false, false, 2, QStringLiteral("%1s").arg(m_config.averagingSeconds),
                         QStringLiteral("%1 s average records").arg(m_config.averagingSeconds)});
    }

    void indexOpmodes()
    {
        for (const OpmodeInfo &opmode : m_metadata->opmodes) {
            m_opmodeIndexes.insert(opmode.name, opmode.index);
        }
    }

    void feed(const pt::ptime &t, const std::function<void(const pt::ptime &)> &before)
    {
        m_now = t;
        if (!m_runner.isRunning()) {
            // The schedule is placed at the clock's time when the cycle is set.
            m_runner.setCycle(OpmodeCycle(m_config.cycle));
            m_runner.start();
        } else if (!m_nextTick.is_special() && !(t < m_nextTick)) {
            m_runner.tick();
        }
        if (before) {
            before(t);
        }
        // The instrument marks the first sample after a switch as not settled.
        const bool settled = m_lastOpmode == m_opmode;
        m_lastOpmode = m_opmode;
        const std::int64_t us = (t - kEpoch).total_microseconds();
        if (m_config.family == Family::Orvo) {
            RawRecordPointer sample = orvoSample(t, settled);
            Dataproc *dataproc = m_dataproc;
            QMetaObject::invokeMethod(
                m_dataproc,
                [this, dataproc, sample, us] {
                    m_processorClockUs = us;
                    dataproc->pushRecord(sample);
                },
                Qt::QueuedConnection);
            PlainFileOutput *files = m_files;
            QMetaObject::invokeMethod(
                m_files, [files, sample] { files->rawRecord(sample); }, Qt::QueuedConnection);
        } else {
            PackedRawRecordPointer sample = kelmarSample(t, settled);
            if (!sample) {
                ++m_decodeFailures;
                return;
            }
            Dataproc *dataproc = m_dataproc;
            QMetaObject::invokeMethod(
                m_dataproc,
                [this, dataproc, sample, us] {
                    m_processorClockUs = us;
                    dataproc->pushPackedRecord(sample);
                },
                Qt::QueuedConnection);
        }
        ++m_samplesFed;
        m_lastSample = t;
        if (m_keepEmitted) {
            m_fed.push_back({t, m_opmode, settled});
        }
    }

    // A current in fA that drifts slowly and differs per electrometer, with an offset part.
    static double currentAt(double seconds, int electrometer)
    {
        return 40.0 + 10.0 * electrometer + 5.0 * std::sin(seconds / 900.0 + electrometer) +
               0.5 * std::sin(seconds * 0.37 + 3.0 * electrometer);
    }

    RawRecordPointer orvoSample(const pt::ptime &t, bool settled)
    {
        auto r = std::make_shared<RawRecord>(m_electrometers, m_parameters);
        const double s = double((t - kEpoch).total_microseconds()) / 1e6;
        r->time = t;
        r->receivedTime = t;
        r->duration = m_lastSample.is_special()
                          ? std::nan("")
                          : double((t - m_lastSample).total_microseconds()) / 1e6;
        r->tickCount = std::int64_t(
            std::llround(double((t - m_origin).total_microseconds()) / 1e6 * m_tickFrequency));
        r->opmode = m_opmode;
        r->hasSettled = settled;
        for (int i = 0; i < m_electrometers; ++i) {
            r->electrometers(std::size_t(i)) = 0.01 * std::sin(s * 0.11 + i);
            r->electrometerValid.setBit(i);
            r->currents(std::size_t(i)) = currentAt(s, i);
            r->currentValid.setBit(i);
        }
        for (int p = 0; p < m_parameters; ++p) {
            r->diagnostics(std::size_t(p)) = 20.0 + p + std::sin(s / 600.0 + p);
        }
        return r;
    }

    PackedRawRecordPointer kelmarSample(const pt::ptime &t, bool settled)
    {
        const double s = double((t - kEpoch).total_microseconds()) / 1e6;
        // The instrument's clock counts nanoseconds since its boot, in step with the computer's.
        const std::int64_t clockNs = (t - m_origin).total_microseconds() * 1000 + kBootNs;
        KelmarProtocol::RecordHeader header;
        header.sentClockNs = clockNs;
        header.recordClockNs = clockNs;
        header.opmodeIndex = m_opmode;
        header.settled = settled;
        std::vector<KelmarProtocol::RecordBlock> blocks;
        for (auto it = m_wireVariables.cbegin(); it != m_wireVariables.cend(); ++it) {
            const QString &name = m_wireNames.value(it.key());
            std::vector<double> values(std::size_t((*it)->size));
            for (std::size_t k = 0; k < values.size(); ++k) {
                if (name.startsWith(QLatin1String("i_"))) {
                    values[k] = currentAt(s, int(k));
                } else if (name.startsWith(QLatin1String("u_"))) {
                    values[k] = 0.01 * std::sin(s * 0.11 + double(k));
                } else if (name.startsWith(QLatin1String("t_"))) {
                    values[k] = 10.0;
                } else {
                    values[k] = 1000.0 + std::sin(s / 600.0);
                }
            }
            blocks.push_back({it.key(), std::move(values)});
        }
        const QByteArray payload = KelmarProtocol::encodeRecord(header, blocks);

        // What the driver does with the message, received at the simulated time.
        KelmarProtocol::RecordHeader read;
        if (!KelmarProtocol::readRecordHeader(payload, read)) {
            return {};
        }
        m_clock.sync(read.sentClockNs, t);
        auto record = std::make_shared<PackedRawRecord>();
        record->reserve(payload.size() / 8);
        record->time = record->receivedTime = m_clock.toPcTime(read.recordClockNs);
        record->opmode = read.opmodeIndex;
        record->settled = read.settled;
        if (KelmarProtocol::readRecordBlocks(payload, m_wireVariables, *record) !=
            KelmarProtocol::BlockResult::Ok) {
            return {};
        }
        return record;
    }

    static constexpr std::int64_t kBootNs = 5'000'000'000;
    inline static const pt::ptime kEpoch{boost::gregorian::date(1970, 1, 1)};

    StationConfig m_config;
    SpectMath::InverterMap m_inverters;
    std::shared_ptr<RecordMetadata> m_metadata;
    std::unique_ptr<KelmarPackage::ChangedPackage> m_package;
    KelmarDefinition m_definition;
    QHash<int, std::shared_ptr<SystemVariable>> m_wireVariables;
    QHash<int, QString> m_wireNames;
    KelmarClock m_clock;
    QHash<QString, int> m_opmodeIndexes;
    int m_electrometers = 0;
    int m_parameters = 0;
    double m_tickFrequency = 1.0;
    int m_periodVariant = 2;

    Dataproc *m_dataproc = nullptr;
    SpectMath::InversionQueue *m_queue = nullptr;
    PlainFileOutput *m_files = nullptr;
    std::unique_ptr<Toval::EventLoopThread> m_processingThread;
    std::unique_ptr<Toval::EventLoopThread> m_fileThread;
    std::atomic<std::int64_t> m_processorClockUs{0};

    // Feeding thread only.
    OpmodeRunner m_runner;
    pt::ptime m_now;
    pt::ptime m_nextTick;
    pt::ptime m_origin{boost::gregorian::date(2000, 1, 1)};
    pt::ptime m_lastSample;
    int m_opmode = -1;
    int m_lastOpmode = -1;
    std::vector<Switch> m_switches;
    std::uint64_t m_samplesFed = 0;
    int m_decodeFailures = 0;
    std::vector<Fed> m_fed;

    mutable QMutex m_mutex;
    std::atomic<bool> m_keepEmitted{true};
    Emitted m_emitted;                 // guarded by m_mutex
    int m_finalCount = 0;              // guarded by m_mutex
    QHash<int, int> m_finalsByVariant; // guarded by m_mutex
    int m_finalResults = 0;            // guarded by m_mutex
    std::atomic<int> m_allFinals{0};
};

} // namespace DayRoad
