#include "spectra/inversion_queue.h"

#include "toval/safety_net.h"

#include <QMetaMethod>
#include <QMetaObject>

#include <boost/numeric/ublas/vector_proxy.hpp>

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <vector>

namespace SpectMath {

namespace {

constexpr int kStatusIntervalMs = 1000;
constexpr unsigned long kThreadStopWaitMs = 5000;

} // namespace

InversionWorker::InversionWorker(int id, InversionQueue *queue) : m_id(id), m_queue(queue) {}

void InversionWorker::start(Spectrometer::FullRecordPointer job)
{
    startRun(Run{std::move(job)}, kUnsequenced);
}

void InversionWorker::startRun(Run jobs, std::uint64_t sequence, Spent spent)
{
    // Made on this thread, so freed here while no other thread holds them.
    spent.clear();
    QVector<SpectrumRecordPointer> results;
    if (jobs.size() > 1) {
        try {
            results = invertRun(jobs);
        } catch (const std::exception &e) {
            // Nothing may leave a slot; the run is inverted again one record at a time.
            m_queue->m_logger.log(
                Log::Level::Error,
                QStringLiteral("Inversion error: %1").arg(QString::fromUtf8(e.what())));
            results.clear();
        }
    }
    if (results.isEmpty()) {
        results.reserve(jobs.size());
        for (const Spectrometer::FullRecordPointer &job : qAsConst(jobs)) {
            results.append(invertSafely(*job));
        }
    }
    InversionQueue *queue = m_queue;
    const int id = m_id;
    // The jobs travel back with the results and are freed on the queue's thread.
    QMetaObject::invokeMethod(
        queue,
        [queue, id, sequence, results = std::move(results), jobs = std::move(jobs)]() mutable {
            queue->takeResults(id, sequence, std::move(results));
            jobs.clear();
        },
        Qt::QueuedConnection);
}

QVector<SpectrumRecordPointer> InversionWorker::invertRun(const Run &jobs) const
{
    const Spectrometer::RecordMetadata &metadata = *m_queue->m_metadata;
    const InverterMap &inverters = m_queue->m_inverters;
    QVector<SpectrumRecordPointer> results;
    results.reserve(jobs.size());
    // The run's spectrum records in one block, which lives as long as any of them.
    const auto block = std::make_shared<std::vector<SpectrumRecord>>(std::size_t(jobs.size()));
    // The jobs' spectra one after another, each job's in the order of its inverters, from
    // firsts[i] to firsts[i + 1]; one left empty had an error. Flat, so that a run allocates
    // nothing per record here.
    std::vector<SpectrumPointer> spectra;
    spectra.reserve(std::size_t(jobs.size()) * 2);
    std::vector<std::size_t> firsts(std::size_t(jobs.size()) + 1, 0);
    // The jobs of each inverter, inverted together.
    struct Batch
    {
        std::vector<std::size_t> places; // in spectra
        std::vector<const Inversion::Vector *> currents;
        std::vector<const Inversion::Vector *> variances;
    };
    std::map<const Inverter *, Batch> batches;
    std::deque<Inversion::Vector> cuts; // keeps its elements in place
    for (int i = 0; i < jobs.size(); ++i) {
        const Spectrometer::FullRecord &job = *jobs.at(i);
        SpectrumRecord &result = (*block)[static_cast<std::size_t>(i)];
        result.head = job.head;
        result.skip = job.data->provisional;
        result.storeIndex = job.storeIndex;
        results.append(SpectrumRecordPointer(block, &result));
        firsts[std::size_t(i)] = spectra.size();
        const int opmode = job.head->opmode;
        if (opmode < 0 || opmode >= metadata.opmodes.size()) {
            m_queue->m_logger.log(Log::Level::Debug,
                                  QStringLiteral("Possible software bug: invalid opmode index"));
            continue;
        }
        const QString &name = metadata.opmodes.at(opmode).name;
        const Spectrometer::RecordData &data = *job.data;
        for (auto it = inverters.constFind(name); it != inverters.cend() && it.key() == name;
             ++it) {
            const Inverter &inverter = **it;
            const QString &group = inverter.info->electrometer_group;
            const QPair<int, int> range = group.isEmpty()
                                              ? QPair<int, int>(0, int(data.cur.size()))
                                              : metadata.electrometerGroups.value(group, {0, 0});
            const std::size_t signalCount = inverter.model.parameters().instrument_matrix.size1();
            const bool fits = range.first >= 0 && range.second >= range.first &&
                              std::size_t(range.second) <= data.cur.size() &&
                              std::size_t(range.second) <= data.curvar.size() &&
                              std::size_t(range.second - range.first) == signalCount;
            if (!fits) {
                // The error, if any, is the one a record alone gets.
                spectra.push_back(invertLogged(inverter, data, group, range));
                continue;
            }
            Batch &batch = batches[&inverter];
            batch.places.push_back(spectra.size());
            spectra.emplace_back();
            if (group.isEmpty()) {
                batch.currents.push_back(&data.cur);
                batch.variances.push_back(&data.curvar);
            } else {
                using Range = boost::numeric::ublas::range;
                const Range cut(std::size_t(range.first), std::size_t(range.second));
                cuts.emplace_back(boost::numeric::ublas::project(data.cur, cut));
                batch.currents.push_back(&cuts.back());
                cuts.emplace_back(boost::numeric::ublas::project(data.curvar, cut));
                batch.variances.push_back(&cuts.back());
            }
        }
    }
    firsts.back() = spectra.size();
    for (const auto &[inverter, batch] : batches) {
        const std::size_t count = batch.places.size();
        std::vector<SpectrumPointer> inverted;
        try {
            inverted = inverter->invertMany(batch.currents.data(), batch.variances.data(), count);
        } catch (const Inversion::InversionException &) {
            // A fault of the model itself: each record logs it as it would alone.
            inverted.clear();
            for (std::size_t k = 0; k < count; ++k) {
                inverted.push_back(
                    invertLogged(*inverter, *batch.currents[k], *batch.variances[k]));
            }
        }
        for (std::size_t k = 0; k < count; ++k) {
            spectra[batch.places[k]] = std::move(inverted[k]);
        }
    }
    for (std::size_t i = 0; i < std::size_t(jobs.size()); ++i) {
        const auto first = spectra.begin() + std::ptrdiff_t(firsts[i]);
        const auto end = spectra.begin() + std::ptrdiff_t(firsts[i + 1]);
        const auto count =
            std::count_if(first, end, [](const SpectrumPointer &s) { return bool(s); });
        if (count == 0) {
            continue;
        }
        SpectrumPointerList &list = (*block)[i].spectra;
        list.reserve(int(count));
        for (auto it = first; it != end; ++it) {
            if (*it) {
                list.append(std::move(*it));
            }
        }
    }
    return results;
}

SpectrumPointer InversionWorker::invertLogged(const Inverter &inverter,
                                              const Spectrometer::RecordData &data,
                                              const QString &group,
                                              const QPair<int, int> &range) const
{
    try {
        if (group.isEmpty()) {
            return inverter.invert(data.cur, data.curvar);
        }
        return inverter.invert(data.cur, data.curvar, range.first, range.second);
    } catch (const Inversion::InversionException &e) {
        m_queue->m_logger.log(
            Log::Level::Error,
            QStringLiteral("Inversion error: %1").arg(QString::fromStdString(e.what())));
    }
    return nullptr;
}

SpectrumPointer InversionWorker::invertLogged(const Inverter &inverter,
                                              const Inversion::Vector &currents,
                                              const Inversion::Vector &variances) const
{
    try {
        return inverter.invert(currents, variances);
    } catch (const Inversion::InversionException &e) {
        m_queue->m_logger.log(
            Log::Level::Error,
            QStringLiteral("Inversion error: %1").arg(QString::fromStdString(e.what())));
    }
    return nullptr;
}

SpectrumRecordPointer InversionWorker::invertSafely(const Spectrometer::FullRecord &job) const
{
    try {
        return invert(job);
    } catch (const std::exception &e) {
        // Nothing may leave a slot; the record still gets its (empty) result.
        m_queue->m_logger.log(
            Log::Level::Error,
            QStringLiteral("Inversion error: %1").arg(QString::fromUtf8(e.what())));
    }
    auto result = std::make_shared<SpectrumRecord>();
    result->head = job.head;
    result->skip = job.data->provisional;
    result->storeIndex = job.storeIndex;
    return result;
}

SpectrumRecordPointer InversionWorker::invert(const Spectrometer::FullRecord &job) const
{
    auto result = std::make_shared<SpectrumRecord>();
    result->head = job.head;
    result->skip = job.data->provisional;
    result->storeIndex = job.storeIndex;

    const Spectrometer::RecordMetadata &metadata = *m_queue->m_metadata;
    const int opmode = job.head->opmode;
    if (opmode < 0 || opmode >= metadata.opmodes.size()) {
        m_queue->m_logger.log(Log::Level::Debug,
                              QStringLiteral("Possible software bug: invalid opmode index"));
        return result;
    }
    const QString &name = metadata.opmodes.at(opmode).name;
    const InverterMap &inverters = m_queue->m_inverters;
    const Spectrometer::RecordData &data = *job.data;
    for (auto it = inverters.constFind(name); it != inverters.cend() && it.key() == name; ++it) {
        const Inverter &inverter = **it;
        const QString &group = inverter.info->electrometer_group;
        const QPair<int, int> range = metadata.electrometerGroups.value(group, {0, 0});
        if (SpectrumPointer spectrum = invertLogged(inverter, data, group, range)) {
            result->spectra.append(std::move(spectrum));
        }
    }
    return result;
}

InversionQueue::InversionQueue(InverterMap inverters,
                               std::shared_ptr<const Spectrometer::RecordMetadata> metadata,
                               QObject *parent, int workers)
    : QObject(parent), m_inverters(std::move(inverters)), m_metadata(std::move(metadata)),
      m_logger(Log::rootLogger(), QStringLiteral("inversion")), m_statusTimer(this)
{
    const int count = std::max(1, workers > 0 ? workers : QThread::idealThreadCount());
    for (int id = 0; id < count; ++id) {
        auto *thread = new QThread(this);
        // The system's name of the thread, as ps, top and a debugger show it.
        thread->setObjectName(QStringLiteral("inversion-%1").arg(id));
        auto *worker = new InversionWorker(id, this);
        worker->moveToThread(thread);
        m_threads.append(thread);
        m_workers.append(worker);
        thread->start(QThread::InheritPriority);
    }
    connect(&m_statusTimer, &QTimer::timeout, this, &InversionQueue::statusUpdateTimeout);
    m_statusTimer.start(kStatusIntervalMs);
}

InversionQueue::~InversionQueue()
{
    m_statusTimer.stop();
    for (QThread *thread : qAsConst(m_threads)) {
        thread->quit();
    }
    for (int i = 0; i < m_threads.size(); ++i) {
        QThread *thread = m_threads.at(i);
        if (!thread->wait(kThreadStopWaitMs)) {
            m_logger.log(Log::Level::Warning,
                         QStringLiteral(
                             "Possible software bug: failed to properly stop an inversion thread"));
            // Its inversion reads this queue's members; it ends, so wait for it.
            thread->wait();
        }
    }
    for (const QPointer<InversionWorker> &worker : qAsConst(m_workers)) {
        delete worker.data();
    }
}

int InversionQueue::workerCount() const
{
    return static_cast<int>(std::count_if(m_workers.cbegin(), m_workers.cend(),
                                          [](const auto &w) { return !w.isNull(); }));
}

void InversionQueue::addJob(Spectrometer::FullRecordPointer job)
{
    Toval::runSafely(m_logger, "addJob", [&] { queueJob(job); });
}

void InversionQueue::queueJob(const Spectrometer::FullRecordPointer &job)
{
    if (!job || !job->head || !job->data || job->head->perSample) {
        return;
    }
    // The reports, rested while the queue was idle, go on.
    if (!m_statusTimer.isActive()) {
        m_statusTimer.start(kStatusIntervalMs);
    }
    // While jobs wait, every worker holds all the runs it may (one that hands back a run takes
    // the next at once), so the search, which asks each worker's thread whether it still runs,
    // is left for when the backlog is gone: a month of records is added in one go.
    if (m_jobs.empty()) {
        // An idle worker first; otherwise a busy one takes the job as its next.
        InversionWorker *worker = findWorker(1);
        if (!worker && !m_workers.isEmpty()) {
            worker = findWorker(kMaxRunsInFlight);
        }
        if (worker) {
            startWorker(worker, InversionWorker::Run{job});
            return;
        }
        if (m_workers.isEmpty()) {
            return;
        }
    }
    m_jobs.push_back({job, job->data->provisional});
    if (!m_jobs.back().provisional) {
        while (m_jobs.front().provisional) {
            m_jobs.pop_front();
        }
    }
}

InversionWorker *InversionQueue::findWorker(int maxInFlight)
{
    bool removedWorker = false;
    InversionWorker *found = nullptr;
    for (QPointer<InversionWorker> &worker : m_workers) {
        if (worker.isNull()) {
            m_logger.log(
                Log::Level::Debug,
                QStringLiteral(
                    "Possible software bug: A inversion worker has been deleted unexpectedly"));
            continue;
        }
        if (!worker->thread()->isRunning()) {
            delete worker.data();
            removedWorker = true;
            m_logger.log(Log::Level::Error,
                         QStringLiteral("Software bug: data inversion has stopped, because an "
                                        "inversion thread has died"));
            // Its runs never come back; the runs after them must not wait for them.
            for (auto &pending : m_pendingRuns) {
                if (pending.second.worker == worker->m_id) {
                    pending.second.back = true;
                }
            }
            continue;
        }
        if (worker->m_runsInFlight < maxInFlight) {
            found = worker;
            break;
        }
    }
    if (removedWorker) {
        m_workers.erase(std::remove_if(m_workers.begin(), m_workers.end(),
                                       [](const auto &w) { return w.isNull(); }),
                        m_workers.end());
        emitReadyResults();
    }
    return found;
}

void InversionQueue::clear()
{
    m_jobs.clear();
}

void InversionQueue::deleteWhenFinished()
{
    if (anyWorkerBusy()) {
        connect(this, &InversionQueue::finished, this, &QObject::deleteLater, Qt::UniqueConnection);
    } else {
        delete this;
    }
}

void InversionQueue::workerFinished(int id, SpectMath::SpectrumRecordPointer record)
{
    takeResults(id, InversionWorker::kUnsequenced, QVector<SpectrumRecordPointer>{record});
}

void InversionQueue::takeResults(int id, std::uint64_t sequence,
                                 QVector<SpectrumRecordPointer> results)
{
    bool jobWaiting = false;
    Toval::runSafely(m_logger, "workerFinished", [&] {
        jobWaiting = !m_jobs.empty();
        for (const QPointer<InversionWorker> &worker : qAsConst(m_workers)) {
            if (worker && worker->m_id == id) {
                --worker->m_runsInFlight;
                if (jobWaiting) {
                    startWorker(worker, takeRun());
                }
                break;
            }
        }
    });
    // A receiver may end the queue (deleteWhenFinished on an idle queue deletes it at once).
    const QPointer<InversionQueue> self(this);
    if (sequence == InversionWorker::kUnsequenced) {
        emitResults(results);
    } else {
        const auto pending = m_pendingRuns.find(sequence);
        if (pending != m_pendingRuns.end()) {
            pending->second.back = true;
            pending->second.results = std::move(results);
        }
        emitReadyResults();
    }
    if (!self) {
        return;
    }
    if (!jobWaiting && !anyWorkerBusy() && m_pendingRuns.empty()) {
        Toval::runSafely(m_logger, "workerFinished", [&] { emit finished(); });
    }
}

void InversionQueue::emitReadyResults()
{
    // A receiver that runs an event loop may bring further runs back meanwhile: the outer call
    // emits them in turn.
    if (m_emitting) {
        return;
    }
    m_emitting = true;
    const QPointer<InversionQueue> self(this);
    while (!m_pendingRuns.empty() && m_pendingRuns.begin()->second.back) {
        const int worker = m_pendingRuns.begin()->second.worker;
        QVector<SpectrumRecordPointer> results = std::move(m_pendingRuns.begin()->second.results);
        m_pendingRuns.erase(m_pendingRuns.begin());
        emitResults(results);
        if (!self) {
            return;
        }
        giveBack(worker, std::move(results));
    }
    m_emitting = false;
}

void InversionQueue::emitResults(const QVector<SpectrumRecordPointer> &results)
{
    m_finishedCount += results.size();
    const QPointer<InversionQueue> self(this);
    if (!results.isEmpty() &&
        isSignalConnected(QMetaMethod::fromSignal(&InversionQueue::resultsReady))) {
        Toval::runSafely(m_logger, "workerFinished", [&] { emit resultsReady(results); });
        if (!self) {
            return;
        }
    }
    if (!isSignalConnected(QMetaMethod::fromSignal(&InversionQueue::resultReady))) {
        return;
    }
    for (const SpectrumRecordPointer &record : results) {
        // One receiver failing on one record costs the others nothing.
        Toval::runSafely(m_logger, "workerFinished", [&] { emit resultReady(record); });
        if (!self) {
            return;
        }
    }
}

void InversionQueue::giveBack(int id, QVector<SpectrumRecordPointer> results)
{
    if (results.isEmpty()) {
        return;
    }
    const bool alive =
        std::any_of(m_workers.cbegin(), m_workers.cend(),
                    [id](const QPointer<InversionWorker> &w) { return w && w->m_id == id; });
    // A dead worker's results are freed here.
    if (alive) {
        m_spent[id].append(std::move(results));
    }
}

InversionWorker::Run InversionQueue::takeRun()
{
    // A share of the backlog that leaves every worker a run in hand and one queued, so runs
    // shrink towards the end and the workers finish together; a live measurement, whose queue
    // is short, keeps handing out single records.
    const int workers = std::max(1, workerCount());
    const auto share = static_cast<int>(m_jobs.size() / (std::size_t(workers) * kMaxRunsInFlight));
    const int length = std::clamp(share, 1, kMaxRunLength);
    InversionWorker::Run run;
    run.reserve(length);
    const bool provisional = m_jobs.front().provisional;
    run.append(std::move(m_jobs.front().job));
    m_jobs.pop_front();
    // A run stops before a provisional record: left waiting, it can still be dropped by a final
    // record that arrives later.
    if (!provisional) {
        while (run.size() < length && !m_jobs.empty() && !m_jobs.front().provisional) {
            run.append(std::move(m_jobs.front().job));
            m_jobs.pop_front();
        }
    }
    return run;
}

void InversionQueue::statusUpdateTimeout()
{
    const int waiting = waitingJobs();
    const int finished = m_finishedCount;
    emit queueStatus(waiting, finished);
    m_finishedCount = 0;
    // Once an idle queue has said so, it does not wake the program every second to say it
    // again; the next job starts the reports.
    if (waiting == 0 && finished == 0 && isIdle()) {
        m_statusTimer.stop();
    }
}

void InversionQueue::startWorker(InversionWorker *worker, InversionWorker::Run jobs)
{
    const std::uint64_t sequence = m_nextSequence++;
    m_pendingRuns.emplace(sequence, PendingRun{worker->m_id, false, {}});
    ++worker->m_runsInFlight;
    InversionWorker::Spent spent;
    if (const auto found = m_spent.find(worker->m_id); found != m_spent.end()) {
        spent = std::move(found->second);
        m_spent.erase(found);
    }
    QMetaObject::invokeMethod(
        worker,
        [worker, sequence, jobs = std::move(jobs), spent = std::move(spent)]() mutable {
            worker->startRun(std::move(jobs), sequence, std::move(spent));
        },
        Qt::QueuedConnection);
}

bool InversionQueue::anyWorkerBusy() const
{
    return std::any_of(
        m_workers.cbegin(), m_workers.cend(),
        [](const QPointer<InversionWorker> &w) { return w && w->m_runsInFlight > 0; });
}

} // namespace SpectMath

#include "moc_inversion_queue.cpp"
