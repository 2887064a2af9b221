#pragma once

// Inverts full records into spectrum records on worker threads, one per processor. Results
// arrive in the order the workers finish them, each carrying the head of its record.

#include "spectra/inverter.h"
#include "spectra/spectrum.h"

#include "measurement/records/full_record.h"
#include "measurement/records/record_metadata.h"
#include "toval/logger.h"

#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QVector>

#include <deque>
#include <memory>

namespace SpectMath {

class InversionQueue;

// Inverts one record at a time on its own thread and hands the result back to its queue.
class InversionWorker final : public QObject
{
    Q_OBJECT

public:
    // The queue owns the worker and outlives its thread.
    InversionWorker(int id, InversionQueue *queue);

    int id() const { return m_id; }

public slots:
    void start(Spectrometer::FullRecordPointer job);

private:
    friend class InversionQueue;

    SpectrumRecordPointer invert(const Spectrometer::FullRecord &job) const;

    const int m_id;
    InversionQueue *const m_queue; // not owned
    // Jobs handed to the worker whose results have not come back; read and written on the
    // queue's thread only. Zero means idle.
    int m_jobsInFlight = 0;
};

// The inverter map and the metadata are read by the workers concurrently and must stay
// unchanged while the queue exists.
class InversionQueue final : public QObject
{
    Q_OBJECT

public:
    InversionQueue(InverterMap inverters,
                   std::shared_ptr<const Spectrometer::RecordMetadata> metadata,
                   QObject *parent = nullptr);
    // Waits for every worker thread to stop; a thread still inverting is waited for past the
    // 5 s warning rather than destroyed while it runs.
    ~InversionQueue() override;

    int workerCount() const;
    // A worker holds at most this many jobs: the one it inverts and the next one, already in
    // its event queue, so it never idles while its result travels back to this thread. Jobs
    // handed to a worker count as running: clear() and final records leave them alone.
    static constexpr int kMaxJobsInFlight = 2;
    // Waiting jobs, not counting those being inverted.
    int waitingJobs() const { return static_cast<int>(m_jobs.size()); }

signals:
    void resultReady(SpectMath::SpectrumRecordPointer record);
    // Waiting jobs, and results emitted since the previous report; once a second.
    void queueStatus(int waiting, int finished);
    // A worker found no job waiting and none is busy any more.
    void finished();

public slots:
    // Per-sample records are ignored. A final record drops the provisional ones waiting at the
    // front of the queue.
    void addJob(Spectrometer::FullRecordPointer job);
    // Drops the waiting jobs; running ones still deliver their results.
    void clear();
    // Deletes the queue now when no worker is busy, otherwise once it has finished.
    void deleteWhenFinished();
    void workerFinished(int id, SpectMath::SpectrumRecordPointer record);
    void statusUpdateTimeout();

private:
    friend class InversionWorker;

    // The bodies of addJob and workerFinished, which keep every exception inside the slot.
    void queueJob(const Spectrometer::FullRecordPointer &job);
    void takeResult(int id, const SpectMath::SpectrumRecordPointer &record);
    // The first live worker with fewer than maxInFlight jobs; dead workers are removed on the way.
    InversionWorker *findWorker(int maxInFlight);
    void startWorker(InversionWorker *worker, const Spectrometer::FullRecordPointer &job);
    bool anyWorkerBusy() const;

    const InverterMap m_inverters;
    const std::shared_ptr<const Spectrometer::RecordMetadata> m_metadata;
    Log::Logger m_logger;
    std::deque<Spectrometer::FullRecordPointer> m_jobs;
    QVector<QPointer<InversionWorker>> m_workers;
    QVector<QThread *> m_threads; // children of the queue, one per worker id
    QTimer m_statusTimer;
    int m_finishedCount = 0;
};

} // namespace SpectMath
