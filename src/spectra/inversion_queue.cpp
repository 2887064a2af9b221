#include "spectra/inversion_queue.h"

#include "toval/safety_net.h"

#include <QMetaObject>

#include <algorithm>
#include <exception>

namespace SpectMath {

namespace {

constexpr int kStatusIntervalMs = 1000;
constexpr unsigned long kThreadStopWaitMs = 5000;

} // namespace

InversionWorker::InversionWorker(int id, InversionQueue *queue) : m_id(id), m_queue(queue) {}

void InversionWorker::start(Spectrometer::FullRecordPointer job)
{
    SpectrumRecordPointer result;
    try {
        result = invert(*job);
    } catch (const std::exception &e) {
        // Nothing may leave a slot; the record still gets its (empty) result.
        m_queue->m_logger.log(3, QStringLiteral("Inversion error: %1").arg(QString::fromUtf8(e.what())));
        result = std::make_shared<SpectrumRecord>();
        result->head = job->head;
        result->skip = job->data->provisional;
    }
    InversionQueue *queue = m_queue;
    const int id = m_id;
    QMetaObject::invokeMethod(
        queue, [queue, id, result] { queue->workerFinished(id, result); }, Qt::QueuedConnection);
}

SpectrumRecordPointer InversionWorker::invert(const Spectrometer::FullRecord &job) const
{
    auto result = std::make_shared<SpectrumRecord>();
    result->head = job.head;
    result->skip = job.data->provisional;

    const Spectrometer::RecordMetadata &metadata = *m_queue->m_metadata;
    const int opmode = job.head->opmode;
    if (opmode < 0 || opmode >= metadata.opmodes.size()) {
        m_queue->m_logger.log(7, QStringLiteral("Possible software bug: invalid opmode index"));
        return result;
    }
    const QString &name = metadata.opmodes.at(opmode).name;
    const InverterMap &inverters = m_queue->m_inverters;
    const Spectrometer::RecordData &data = *job.data;
    for (auto it = inverters.constFind(name); it != inverters.cend() && it.key() == name; ++it) {
        const Inverter &inverter = **it;
        try {
            const QString &group = inverter.info->electrometer_group;
            if (group.isEmpty()) {
                result->spectra.append(inverter.invert(data.cur, data.curvar));
            } else {
                const QPair<int, int> range = metadata.electrometerGroups.value(group, {0, 0});
                result->spectra.append(
                    inverter.invert(data.cur, data.curvar, range.first, range.second));
            }
        } catch (const Inversion::InversionException &e) {
            m_queue->m_logger.log(
                3, QStringLiteral("Inversion error: %1").arg(QString::fromStdString(e.what())));
        }
    }
    return result;
}

InversionQueue::InversionQueue(InverterMap inverters,
                               std::shared_ptr<const Spectrometer::RecordMetadata> metadata,
                               QObject *parent)
    : QObject(parent)
    , m_inverters(std::move(inverters))
    , m_metadata(std::move(metadata))
    , m_logger(Log::rootLogger(), QStringLiteral("inversion"))
    , m_statusTimer(this)
{
    const int count = std::max(1, QThread::idealThreadCount());
    for (int id = 0; id < count; ++id) {
        auto *thread = new QThread(this);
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
            m_logger.log(4, QStringLiteral(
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
    return static_cast<int>(
        std::count_if(m_workers.cbegin(), m_workers.cend(), [](const auto &w) { return !w.isNull(); }));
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
    // An idle worker first; otherwise a busy one takes the job as its next.
    InversionWorker *worker = findWorker(1);
    if (!worker && !m_workers.isEmpty()) {
        worker = findWorker(kMaxJobsInFlight);
    }
    if (worker) {
        startWorker(worker, job);
        return;
    }
    if (m_workers.isEmpty()) {
        return;
    }
    m_jobs.push_back(job);
    if (!job->data->provisional) {
        while (m_jobs.front()->data->provisional) {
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
            m_logger.log(7, QStringLiteral(
                                "Possible software bug: A inversion worker has been deleted unexpectedly"));
            continue;
        }
        if (!worker->thread()->isRunning()) {
            delete worker.data();
            removedWorker = true;
            m_logger.log(3, QStringLiteral("Software bug: data inversion has stopped, because an "
                                           "inversion thread has died"));
            continue;
        }
        if (worker->m_jobsInFlight < maxInFlight) {
            found = worker;
            break;
        }
    }
    if (removedWorker) {
        m_workers.erase(std::remove_if(m_workers.begin(), m_workers.end(),
                                       [](const auto &w) { return w.isNull(); }),
                        m_workers.end());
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
    Toval::runSafely(m_logger, "workerFinished", [&] { takeResult(id, record); });
}

void InversionQueue::takeResult(int id, const SpectMath::SpectrumRecordPointer &record)
{
    const bool jobWaiting = !m_jobs.empty();
    InversionWorker *worker = nullptr;
    for (const QPointer<InversionWorker> &candidate : qAsConst(m_workers)) {
        if (candidate && candidate->m_id == id) {
            worker = candidate;
            break;
        }
    }
    if (worker) {
        --worker->m_jobsInFlight;
        if (jobWaiting) {
            const Spectrometer::FullRecordPointer job = m_jobs.front();
            m_jobs.pop_front();
            startWorker(worker, job);
        }
    }
    ++m_finishedCount;
    emit resultReady(record);
    if (!jobWaiting && !anyWorkerBusy()) {
        emit finished();
    }
}

void InversionQueue::statusUpdateTimeout()
{
    emit queueStatus(waitingJobs(), m_finishedCount);
    m_finishedCount = 0;
}

void InversionQueue::startWorker(InversionWorker *worker, const Spectrometer::FullRecordPointer &job)
{
    ++worker->m_jobsInFlight;
    QMetaObject::invokeMethod(
        worker, [worker, job] { worker->start(job); }, Qt::QueuedConnection);
}

bool InversionQueue::anyWorkerBusy() const
{
    return std::any_of(m_workers.cbegin(), m_workers.cend(),
                       [](const QPointer<InversionWorker> &w) { return w && w->m_jobsInFlight > 0; });
}

} // namespace SpectMath
