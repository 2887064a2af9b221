#pragma once

// What the end-to-end tests of both instrument families share: the meta types of the road, the
// log watch, the unloading order of the components and a look at the day files they wrote.

#include "measurement/runtime/abstract_instrument.h"
#include "measurement/dataproc/dataproc.h"
#include "datafiles/plain_file_output.h"
#include "records/full_record.h"
#include "spectra/inversion_queue.h"
#include "spectra/spectrum.h"
#include "toval/event_loop_thread.h"
#include "toval/logger.h"

#include <boost/signals2/connection.hpp>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QMutex>
#include <QStringList>

#include <functional>
#include <memory>

namespace RoadSupport {

inline void registerRoadMetaTypes()
{
    registerRecordMetaTypes();
    Spectrometer::registerMeasurementMetaTypes();
    SpectMath::registerSpectrumMetaTypes();
    Log::registerMetaType();
}

// Collects every warning or worse that `expected` does not accept, from any thread.
class LogProblems
{
public:
    explicit LogProblems(std::function<bool(const Log::Entry &)> expected = nullptr)
        : m_expected(std::move(expected))
    {
        m_connection = Log::rootLogger()->addListener([this](const Log::Entry &entry) {
            if (entry.level <= 4 && !(m_expected && m_expected(entry))) {
                const QMutexLocker lock(&m_mutex);
                m_problems << entry.source + QStringLiteral(": ") + entry.message;
            }
        });
    }
    ~LogProblems() { m_connection.disconnect(); }

    QString text() const
    {
        const QMutexLocker lock(&m_mutex);
        return m_problems.join(QLatin1Char('\n'));
    }

private:
    std::function<bool(const Log::Entry &)> m_expected;
    mutable QMutex m_mutex;
    QStringList m_problems; // guarded by m_mutex
    boost::signals2::connection m_connection;
};

// The components of one road, each living on its thread.
struct Road
{
    Spectrometer::AbstractInstrument *instrument = nullptr;
    Spectrometer::Dataproc *dataproc = nullptr;
    SpectMath::InversionQueue *queue = nullptr;
    Spectrometer::PlainFileOutput *files = nullptr;
    std::unique_ptr<Toval::EventLoopThread> instrumentThread;
    std::unique_ptr<Toval::EventLoopThread> processingThread;
    std::unique_ptr<Toval::EventLoopThread> fileThread;
};

// Moves the components onto new threads and wires the processor to the queue and the file output
// as a measurement setup does; the instrument's own signals are the caller's to connect. The
// threads are started by startRoad.
inline Road assembleRoad(Spectrometer::AbstractInstrument *instrument,
                         Spectrometer::Dataproc *dataproc, SpectMath::InversionQueue *queue,
                         Spectrometer::PlainFileOutput *files)
{
    Road road;
    road.instrument = instrument;
    road.dataproc = dataproc;
    road.queue = queue;
    road.files = files;
    road.instrumentThread = std::make_unique<Toval::EventLoopThread>();
    road.processingThread = std::make_unique<Toval::EventLoopThread>();
    road.fileThread = std::make_unique<Toval::EventLoopThread>();
    road.instrument->moveToThread(road.instrumentThread.get());
    road.dataproc->moveToThread(road.processingThread.get());
    road.queue->moveToThread(road.processingThread.get());
    road.files->moveToThread(road.fileThread.get());

    using Spectrometer::Dataproc;
    using Spectrometer::PlainFileOutput;
    const auto q = Qt::QueuedConnection;
    QObject::connect(road.dataproc, &Dataproc::newFullRecord, road.queue,
                     &SpectMath::InversionQueue::addJob, q);
    QObject::connect(road.dataproc, &Dataproc::updatedFullRecord, road.queue,
                     &SpectMath::InversionQueue::addJob, q);
    QObject::connect(road.dataproc, &Dataproc::newFullRecord, road.files,
                     &PlainFileOutput::fullRecord, q);
    QObject::connect(road.dataproc, &Dataproc::updatedFullRecord, road.files,
                     &PlainFileOutput::fullRecord, q);
    QObject::connect(road.queue, &SpectMath::InversionQueue::resultReady, road.files,
                     &PlainFileOutput::spectra, q);
    return road;
}

inline void startRoad(Road &road)
{
    road.instrumentThread->start(QThread::TimeCriticalPriority);
    road.processingThread->start(QThread::HighPriority);
    road.fileThread->start();
}

// Stops as unloading a setup does: instrument, processor and queue, file output, each thread
// ended only after the component before it in the data flow is gone.
inline void stopRoad(Road &road)
{
    QMetaObject::invokeMethod(road.instrument, "stop", Qt::BlockingQueuedConnection);
    road.instrument->deleteLater();
    EXPECT_TRUE(Toval::stopThread(std::move(road.instrumentThread)));
    road.dataproc->deleteLater();
    road.queue->deleteLater();
    EXPECT_TRUE(Toval::stopThread(std::move(road.processingThread)));
    road.files->deleteLater();
    EXPECT_TRUE(Toval::stopThread(std::move(road.fileThread)));
}

// The lines of the one file in folder whose name ends with suffix.
inline QList<QByteArray> dayFileLines(const QString &folder, const QString &suffix)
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

inline DataFileShape shapeOf(const QList<QByteArray> &lines)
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

} // namespace RoadSupport
