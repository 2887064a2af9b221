#pragma once

// Inverts full records into spectrum records on worker threads, one per processor. Results
// arrive in the order the jobs were handed out, each carrying the head of its record, so that a
// store receiving them appends. A backlog is handed out in runs of records, one cross-thread
// call each way per run, so that a month of records keeps every core busy instead of the
// queue's thread. A run's spectrum records are made in one block by the worker that fills them,
// and what the worker allocated for a run and the receivers let go of travels back to it with
// its next run to be freed there: the threads do not free each other's memory, which would make
// them wait on each other's heap locks.

#include "spectra/inverter.h"
#include "spectra/spectrum.h"

#include "records/full_record.h"
#include "records/record_metadata.h"
#include "toval/logger.h"

#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QVector>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>

namespace SpectMath {

class InversionQueue;

// Inverts the records of a run on its own thread and hands their results back to its queue in
// one call, in the order of the run, together with the run's jobs: they were made on the
// queue's thread and are freed there, so the threads do not contend for each other's heaps.
class InversionWorker final : public QObject
{
    Q_OBJECT

public:
    // The queue owns the worker and outlives its thread.
    InversionWorker(int id, InversionQueue *queue);

    int id() const { return m_id; }

    using Run = QVector<Spectrometer::FullRecordPointer>;
    // Results of earlier runs of this worker that the queue has emitted.
    using Spent = QVector<QVector<SpectrumRecordPointer>>;

public slots:
    void start(Spectrometer::FullRecordPointer job);

private:
    friend class InversionQueue;

    // Runs handed out by the queue carry its sequence number; kUnsequenced results are
    // emitted as they come.
    static constexpr std::uint64_t kUnsequenced = ~std::uint64_t(0);
    void startRun(Run jobs, std::uint64_t sequence, Spent spent = {});
    // Never throws: a failed record still gets its (empty) result.
    SpectrumRecordPointer invertSafely(const Spectrometer::FullRecord &job) const;
    SpectrumRecordPointer invert(const Spectrometer::FullRecord &job) const;
    // The run's results with the jobs of each inverter inverted together, several records per
    // vector register; every result is the one invertSafely gives.
    QVector<SpectrumRecordPointer> invertRun(const Run &jobs) const;
    // One spectrum of the inverter from the group's electrometers (all for an empty group);
    // a size error is logged and gives no spectrum.
    SpectrumPointer invertLogged(const Inverter &inverter, const Spectrometer::RecordData &data,
                                 const QString &group, const QPair<int, int> &range) const;
    SpectrumPointer invertLogged(const Inverter &inverter, const Inversion::Vector &currents,
                                 const Inversion::Vector &variances) const;

    const int m_id;
    InversionQueue *const m_queue; // not owned
    // Runs handed to the worker whose results have not come back; read and written on the
    // queue's thread only. Zero means idle.
    int m_runsInFlight = 0;
};

// The inverter map and the metadata are read by the workers concurrently and must stay
// unchanged while the queue exists.
class InversionQueue final : public QObject
{
    Q_OBJECT

public:
    // workers: the number of worker threads; 0 for one per processor.
    InversionQueue(InverterMap inverters,
                   std::shared_ptr<const Spectrometer::RecordMetadata> metadata,
                   QObject *parent = nullptr, int workers = 0);
    // Waits for every worker thread to stop; a thread still inverting is waited for past the
    // 5 s warning rather than destroyed while it runs.
    ~InversionQueue() override;

    int workerCount() const;
    // A worker holds at most this many runs: the one it inverts and the next one, already in
    // its event queue, so it never idles while its results travel back to this thread. Jobs
    // handed to a worker count as running: clear() and final records leave them alone. A job
    // that addJob hands out directly is a run of its own.
    static constexpr int kMaxRunsInFlight = 2;
    // The longest run: a few milliseconds of inversions, so that clear() still takes effect
    // promptly and results reach their receivers in a steady stream.
    static constexpr int kMaxRunLength = 64;
    // Waiting jobs, not counting those being inverted.
    int waitingJobs() const { return static_cast<int>(m_jobs.size()); }
    // No job waiting and none being inverted.
    bool isIdle() const { return m_jobs.empty() && !anyWorkerBusy(); }

signals:
    void resultReady(SpectMath::SpectrumRecordPointer record);
    // The same results a run at a time, in the same order, emitted before their resultReady:
    // a receiver that files many results takes them in one call. Neither signal is emitted
    // while it has no receiver.
    void resultsReady(QVector<SpectMath::SpectrumRecordPointer> records);
    // Waiting jobs, and results emitted since the previous report; once a second from the start
    // and from each job on, until a report of an idle queue with nothing finished.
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
    // Results of one run, in the run's order; emitted once every run handed out before it has
    // come back.
    void takeResults(int id, std::uint64_t sequence, QVector<SpectrumRecordPointer> results);
    // Emits the results of the earliest runs that have all come back.
    void emitReadyResults();
    // Results of single jobs given back by workerFinished go straight out.
    void emitResults(const QVector<SpectrumRecordPointer> &results);
    // Hands the results of a worker's emitted run back to it with its next run.
    void giveBack(int id, QVector<SpectrumRecordPointer> results);
    // The first live worker with fewer than maxInFlight runs; dead workers are removed on the way.
    InversionWorker *findWorker(int maxInFlight);
    // Takes the next run from the front of the waiting jobs; the queue must not be empty.
    InversionWorker::Run takeRun();
    void startWorker(InversionWorker *worker, InversionWorker::Run jobs);
    bool anyWorkerBusy() const;

    const InverterMap m_inverters;
    const std::shared_ptr<const Spectrometer::RecordMetadata> m_metadata;
    Log::Logger m_logger;
    // A waiting job with its data's provisional flag, which handing out runs reads for every
    // job: kept here, it costs no visit to the record's data.
    struct WaitingJob
    {
        Spectrometer::FullRecordPointer job;
        bool provisional = false;
    };
    std::deque<WaitingJob> m_jobs;
    QVector<QPointer<InversionWorker>> m_workers;
    QVector<QThread *> m_threads; // children of the queue, one per worker id
    QTimer m_statusTimer;
    int m_finishedCount = 0;
    // Runs handed out and not emitted yet, by sequence number: a run's results wait here until
    // the runs before it have come back. A dead worker's runs count as back without results.
    struct PendingRun
    {
        int worker = 0;
        bool back = false;
        QVector<SpectrumRecordPointer> results;
    };
    std::map<std::uint64_t, PendingRun> m_pendingRuns;
    // Per worker id: emitted results on their way back to the worker that made them.
    std::map<int, InversionWorker::Spent> m_spent;
    std::uint64_t m_nextSequence = 0;
    // Guards against emitting from inside a receiver of resultReady.
    bool m_emitting = false;
};

} // namespace SpectMath
