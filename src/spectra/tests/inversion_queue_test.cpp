/*
 * Tests InversionQueue from the outside, mostly by the signals it emits. record() numbers each
 * record in head->variant and builds its currents from the same number, and the identity inverters
 * pass these currents on as spectrum values, so a result shows both its record and its
 * electrometers. Jobs go to worker threads, but results arrive only while the test runs the event
 * loop in QSignalSpy::wait. Code between two waits therefore sees no new results, and several
 * tests count on that.
 */
#include "spectra/inversion_queue.h"

#include "spectra/tests/identity_instrument.h"
#include "spectra/tests/synthetic_instrument.h"

#include "support/qt_print.h"
#include "support/thread_names.h"

#include <boost/signals2/connection.hpp>

#include <gtest/gtest.h>

#include <QMutex>
#include <QMutexLocker>
#include <QSignalSpy>
#include <QStringList>
#include <QTimer>
#include <QThread>

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

using SpectMath::InversionQueue;
using SpectMath::SpectrumRecord;
using SpectMath::SpectrumRecordPointer;
using Spectrometer::FullRecordPointer;

namespace {

// Limit of one wait, not of a test: the loops start it anew for each signal they still need.
constexpr int kWaitMs = 5000;

// An identity inverter without regularisation: its spectrum is the currents it is given.
SpectMath::InverterPointer groupIdentityInverter(std::size_t n, const QString &name,
                                                 const QString &group)
{
    const Inversion::Parameters par = SpectraTest::plainIdentity(n);
    auto info = std::make_shared<SpectMath::SpectrumInfo>();
    info->name = name;
    info->opmode = QStringLiteral("ions");
    info->electrometer_group = group;
    info->mobility_points.assign(n, 1.0);
    info->radius_points.assign(n, 1.0);
    return std::make_shared<SpectMath::Inverter>(par, info);
}

// Opmodes "ions" (inverted pos and neg) and "offset" (no inverter); groups pos = 0..1,
// neg = 2..3, and "missing" only in the inverters.
struct QueueSetup
{
    QueueSetup()
    {
        // QSignalSpy stores arguments as QVariant and queued connections copy them, so the types
        // must be known before a queue or spy is made.
        SpectMath::registerSpectrumMetaTypes();
        Spectrometer::registerRecordMetaTypes();
        auto meta = std::make_shared<Spectrometer::RecordMetadata>();
        meta->totalElectrometers = 4;
        meta->opmodes = {{0, QStringLiteral("ions"), false}, {1, QStringLiteral("offset"), true}};
        meta->electrometerGroups.insert(QStringLiteral("pos"), {0, 2});
        meta->electrometerGroups.insert(QStringLiteral("neg"), {2, 4});
        metadata = meta;
        // Both inverters share one key, and lookups return the newest first, so the spectra come
        // as neg, then pos.
        inverters.insert(QStringLiteral("ions"), groupIdentityInverter(2, "ions pos", "pos"));
        inverters.insert(QStringLiteral("ions"), groupIdentityInverter(2, "ions neg", "neg"));
    }

    SpectMath::InverterMap inverters;
    std::shared_ptr<const Spectrometer::RecordMetadata> metadata;
};

FullRecordPointer record(int index, int opmode = 0, bool provisional = false,
                         bool perSample = false)
{
    auto r = std::make_shared<Spectrometer::FullRecord>();
    r->head = std::make_shared<Spectrometer::RecordHead>();
    r->head->opmode = opmode;
    r->head->variant = index; // tells the records apart
    r->head->perSample = perSample;
    r->data = std::make_shared<Spectrometer::RecordData>();
    r->data->provisional = provisional;
    r->data->cur = Inversion::Vector(4);
    r->data->curvar = Inversion::Vector(4, 1.0);
    for (int i = 0; i < 4; ++i) {
        // Record 3 gets 31, 32, 33, 34, so its pos spectrum is 31, 32 and its neg one 33, 34.
        // Records with different indexes share no current.
        r->data->cur(i) = 10.0 * index + i + 1;
    }
    return r;
}

SpectrumRecordPointer resultAt(const QSignalSpy &spy, int i)
{
    return spy.at(i).at(0).value<SpectrumRecordPointer>();
}

// Sorted, so a comparison ignores the order of arrival; a record delivered twice still shows as a
// repeated index.
QList<int> resultIndexes(const QSignalSpy &spy)
{
    QList<int> indexes;
    for (int i = 0; i < spy.size(); ++i) {
        indexes.append(resultAt(spy, i)->head->variant);
    }
    std::sort(indexes.begin(), indexes.end());
    return indexes;
}

// Collects the messages of the root logger while it lives.
class LogCapture
{
public:
    // Entries are stored as level and text, so "3 Inversion error: ..." is a message of level 3.
    // The lock allows messages from other threads while a test reads the list.
    LogCapture()
        : m_connection(Log::rootLogger()->addListener([this](const Log::Entry &entry) {
              QMutexLocker lock(&m_mutex);
              m_entries.append(QStringLiteral("%1 %2").arg(entry.level).arg(entry.message));
          }))
    {
    }
    // A plain signals2 connection does not disconnect when destroyed, and the listener holds this,
    // so it must be cut by hand.
    ~LogCapture() { m_connection.disconnect(); }

    QStringList entries()
    {
        QMutexLocker lock(&m_mutex);
        return m_entries;
    }

private:
    QMutex m_mutex;
    QStringList m_entries;
    // Declared last so that it is initialised last: the listener may be called as soon as it is
    // added and needs the mutex and the list.
    boost::signals2::connection m_connection;
};

// Makes every worker busy: the queue marks a worker busy as it hands out the job, and the
// results come back only through this thread's event loop.
QList<int> occupyAllWorkers(InversionQueue &queue, int firstIndex)
{
    QList<int> indexes;
    // Each worker can hold kMaxRunsInFlight runs, and a job added while there is room goes out at
    // once as a run of its own. This many jobs therefore fill the workers, and further ones stay
    // in the waiting list until the event loop runs. With 4 workers and 2 runs each, that would be
    // 8 jobs.
    for (int i = 0; i < queue.workerCount() * InversionQueue::kMaxRunsInFlight; ++i) {
        queue.addJob(record(firstIndex + i));
        indexes.append(firstIndex + i);
    }
    return indexes;
}

} // namespace

TEST(InversionQueue, InvertsEachRecordWithEveryInverterOfItsOpmode)
{
    QueueSetup setup;
    InversionQueue queue(setup.inverters, setup.metadata);
    EXPECT_EQ(queue.workerCount(), std::max(1, QThread::idealThreadCount()));
    QSignalSpy results(&queue, &InversionQueue::resultReady);
    QSignalSpy finished(&queue, &InversionQueue::finished);
    const int jobs = 3 * queue.workerCount() + 1;
    for (int i = 0; i < jobs; ++i) {
        queue.addJob(record(i));
    }
    // Checks the spy before each wait, because wait() looks only for signals emitted while it runs
    // and would time out on an earlier one.
    while (finished.isEmpty()) {
        ASSERT_TRUE(finished.wait(kWaitMs));
    }
    ASSERT_EQ(results.size(), jobs);
    // The jobs were added before the event loop ran, so the queue could not become idle in between
    // and finish twice.
    EXPECT_EQ(finished.size(), 1);
    for (int i = 0; i < results.size(); ++i) {
        const SpectrumRecordPointer r = resultAt(results, i);
        const double base = 10.0 * r->head->variant;
        ASSERT_EQ(r->spectra.size(), 2);
        EXPECT_FALSE(r->skip);
        // Map order: "ions neg" was inserted last and comes first.
        EXPECT_EQ(r->spectra[0]->info->name, "ions neg");
        // Index 0 of neg is electrometer 2, so record 4 gives 43; index 1 of pos is electrometer 1
        // and gives 42.
        EXPECT_EQ(r->spectra[0]->values(0), base + 3);
        EXPECT_EQ(r->spectra[1]->values(1), base + 2);
    }
    QList<int> expected;
    for (int i = 0; i < jobs; ++i) {
        expected.append(i);
    }
    EXPECT_EQ(resultIndexes(results), expected);
    // Its threads are named for their work, as ps, top and a debugger show them.
    const QStringList names = TestSupport::threadNames();
    for (int id = 0; id < queue.workerCount(); ++id) {
        EXPECT_TRUE(names.contains(QStringLiteral("inversion-%1").arg(id)))
            << names.join(' ').toStdString();
    }
}

// A backlog far longer than the workers take one at a time: it is handed out in runs.
TEST(InversionQueue, BacklogInRunsGivesEveryRecordItsOwnResultOnce)
{
    QueueSetup setup;
    InversionQueue queue(setup.inverters, setup.metadata);
    QSignalSpy results(&queue, &InversionQueue::resultReady);
    QSignalSpy finished(&queue, &InversionQueue::finished);
    const int jobs = 4 * InversionQueue::kMaxRunLength * queue.workerCount() + 7;
    for (int i = 0; i < jobs; ++i) {
        // Records 4, 9, 14 and so on have the opmode without inverters. Their empty results must
        // keep their place among the others.
        queue.addJob(record(i, i % 5 == 4 ? 1 : 0));
    }
    while (finished.isEmpty()) {
        ASSERT_TRUE(finished.wait(kWaitMs));
    }
    EXPECT_EQ(finished.size(), 1);
    ASSERT_EQ(results.size(), jobs);
    for (int i = 0; i < results.size(); ++i) {
        const SpectrumRecordPointer r = resultAt(results, i);
        const int index = r->head->variant;
        ASSERT_EQ(r->spectra.size(), index % 5 == 4 ? 0 : 2) << index;
        if (!r->spectra.isEmpty()) {
            EXPECT_EQ(r->spectra[1]->values(1), 10.0 * index + 2) << index;
        }
    }
    QList<int> expected;
    for (int i = 0; i < jobs; ++i) {
        expected.append(i);
    }
    // In the order the jobs were added, however the workers' runs overtook each other, so a
    // store receiving them appends.
    QList<int> arrived;
    for (int i = 0; i < results.size(); ++i) {
        arrived.append(resultAt(results, i)->head->variant);
    }
    EXPECT_EQ(arrived, expected);
}

// A run's results come as one batch before their single results; both in job order. The
// results outlive the queue and the runs they were made in.
TEST(InversionQueue, BatchesOfResultsComeInJobOrderBeforeTheirSingleResults)
{
    QueueSetup setup;
    // Held by pointer so that the queue can be destroyed before the results are read; the last
    // argument fixes three workers whatever the machine offers.
    auto queue = std::make_unique<InversionQueue>(setup.inverters, setup.metadata, nullptr, 3);
    EXPECT_EQ(queue->workerCount(), 3);
    QSignalSpy finished(queue.get(), &InversionQueue::finished);
    std::vector<SpectrumRecordPointer> batched;
    std::vector<int> singles;
    std::vector<std::size_t> batchEnds;
    QObject::connect(queue.get(), &InversionQueue::resultsReady,
                     [&](const QVector<SpectrumRecordPointer> &records) {
                         // On entry the singles of the earlier batches must be in. After a first
                         // batch of 3, both counts are 3 when the next one starts; a missing
                         // single would leave 2 against 3.
                         EXPECT_EQ(singles.size(), batched.size())
                             << "singles of a batch follow it";
                         EXPECT_LE(records.size(), InversionQueue::kMaxRunLength);
                         batched.insert(batched.end(), records.cbegin(), records.cend());
                         batchEnds.push_back(batched.size());
                     });
    QObject::connect(queue.get(), &InversionQueue::resultReady,
                     [&](const SpectrumRecordPointer &r) { singles.push_back(r->head->variant); });
    const int jobs = 5 * InversionQueue::kMaxRunLength * queue->workerCount() + 3;
    for (int i = 0; i < jobs; ++i) {
        queue->addJob(record(i, i % 7 == 6 ? 1 : 0));
    }
    while (finished.isEmpty()) {
        ASSERT_TRUE(finished.wait(kWaitMs));
    }
    // The workers and their runs are gone from here on, so reading the values below shows that the
    // results do not depend on them.
    queue.reset();
    ASSERT_EQ(batched.size(), std::size_t(jobs));
    EXPECT_GT(batchEnds.size(), 3u) << "a backlog goes out in runs";
    for (int i = 0; i < jobs; ++i) {
        const SpectrumRecord &r = *batched[std::size_t(i)];
        ASSERT_EQ(r.head->variant, i);
        EXPECT_EQ(singles[std::size_t(i)], i);
        ASSERT_EQ(r.spectra.size(), i % 7 == 6 ? 0 : 2) << i;
        if (!r.spectra.isEmpty()) {
            EXPECT_EQ(r.spectra[0]->values(0), 10.0 * i + 3) << i;
            EXPECT_EQ(r.spectra[1]->values(1), 10.0 * i + 2) << i;
        }
    }
}

// With only the batch signal connected the queue still runs to its end.
TEST(InversionQueue, BatchesAloneFinishTheBacklog)
{
    QueueSetup setup;
    InversionQueue queue(setup.inverters, setup.metadata);
    QSignalSpy finished(&queue, &InversionQueue::finished);
    int count = 0;
    // Without a context object the lambda runs in the emitting thread. That is this one, so count
    // needs no lock.
    QObject::connect(
        &queue, &InversionQueue::resultsReady,
        [&](const QVector<SpectrumRecordPointer> &records) { count += records.size(); });
    const int jobs = 3 * InversionQueue::kMaxRunLength * queue.workerCount() + 1;
    for (int i = 0; i < jobs; ++i) {
        queue.addJob(record(i));
    }
    while (finished.isEmpty()) {
        ASSERT_TRUE(finished.wait(kWaitMs));
    }
    EXPECT_EQ(count, jobs);
    EXPECT_TRUE(queue.isIdle());
}

// Runs are taken from the front, so what clear() leaves to finish is the oldest records.
TEST(InversionQueue, ClearDuringABacklogFinishesTheRunsHandedOut)
{
    QueueSetup setup;
    InversionQueue queue(setup.inverters, setup.metadata);
    QSignalSpy results(&queue, &InversionQueue::resultReady);
    QSignalSpy finished(&queue, &InversionQueue::finished);
    // Twenty full runs per worker must be more than are handed out before clear() is called, so
    // that some jobs are left to drop.
    const int jobs = 20 * InversionQueue::kMaxRunLength * queue.workerCount();
    for (int i = 0; i < jobs; ++i) {
        queue.addJob(record(i));
    }
    // Waits until results have come back, so that clear() falls in the middle of the work.
    while (results.size() <= 2 * queue.workerCount()) {
        ASSERT_TRUE(results.wait(kWaitMs));
    }
    queue.clear();
    EXPECT_EQ(queue.waitingJobs(), 0);
    while (finished.isEmpty()) {
        ASSERT_TRUE(finished.wait(kWaitMs));
    }
    EXPECT_EQ(finished.size(), 1);
    const QList<int> indexes = resultIndexes(results);
    ASSERT_LT(indexes.size(), jobs);
    for (int i = 0; i < indexes.size(); ++i) {
        ASSERT_EQ(indexes.at(i), i) << "each of the oldest records once";
    }
    // Here the timeout is the success: a late result would make wait() return true.
    EXPECT_FALSE(results.wait(100)) << "nothing after finished";
}

TEST(InversionQueue, ExceptionOfAReceiverStaysInsideTheSlot)
{
    QueueSetup setup;
    LogCapture log;
    InversionQueue queue(setup.inverters, setup.metadata);
    QSignalSpy results(&queue, &InversionQueue::resultReady);
    // A receiver called directly throws out of the result slot.
    QObject receiver;
    // Without a catch in the slot, the throw would pass through the emitted signal into Qt's event
    // loop, which does not support exceptions from handlers.
    QObject::connect(&queue, &InversionQueue::resultReady, &receiver,
                     [](const SpectrumRecordPointer &) { throw std::runtime_error("receiver"); });
    // Called by hand with no worker and no result: the slot still emits the signal, which is
    // enough to reach the throwing receiver.
    EXPECT_NO_THROW(queue.workerFinished(-1, nullptr));
    EXPECT_EQ(log.entries(),
              QStringList(QStringLiteral("3 Unexpected error in workerFinished: receiver")));

    // The queue goes on working; the result that reaches the throwing receiver is logged too.
    queue.addJob(record(0));
    // The spy was connected before the receiver, and Qt calls receivers in the order of
    // connection, so the spy has the result before the throw. wait() returns only after the slot
    // has ended, so its log entry is there as well.
    ASSERT_TRUE(results.wait(kWaitMs));
    EXPECT_EQ(log.entries().size(), 2);
}

TEST(InversionQueue, SkipsPerSampleRecordsAndHandlesOpmodesWithoutInverters)
{
    QueueSetup setup;
    LogCapture log;
    InversionQueue queue(setup.inverters, setup.metadata);
    QSignalSpy results(&queue, &InversionQueue::resultReady);
    QSignalSpy finished(&queue, &InversionQueue::finished);
    // The per-sample record gives no result at all, which is why four jobs make three results. As
    // results keep the job order, one for this record would have come first and shown up in the
    // indexes.
    queue.addJob(record(1, 0, false, true));
    queue.addJob(record(2, 1)); // offset: no inverter
    queue.addJob(record(3, 7)); // no such opmode
    queue.addJob(record(4, 0, true));
    while (results.size() < 3) {
        ASSERT_TRUE(results.wait(kWaitMs));
    }
    EXPECT_EQ(resultIndexes(results), (QList<int>{2, 3, 4}));
    for (int i = 0; i < results.size(); ++i) {
        const SpectrumRecordPointer r = resultAt(results, i);
        EXPECT_EQ(r->spectra.size(), r->head->variant == 4 ? 2 : 0);
        EXPECT_EQ(r->skip, r->head->variant == 4);
    }
    // The leading 7 is the log level, not the opmode index of record 3.
    EXPECT_TRUE(log.entries().contains("7 Possible software bug: invalid opmode index"));
}

TEST(InversionQueue, LogsInversionErrorsAndGoesOnWithTheNextInverter)
{
    QueueSetup setup;
    // Inserted last, so it is applied first; the two spectra that follow show that its failure
    // does not stop the others.
    setup.inverters.insert("ions", groupIdentityInverter(2, "ions x", "missing"));
    LogCapture log;
    InversionQueue queue(setup.inverters, setup.metadata);
    QSignalSpy results(&queue, &InversionQueue::resultReady);
    queue.addJob(record(1));
    ASSERT_TRUE(results.wait(kWaitMs));
    // The group the metadata lacks is the empty range: no spectrum from "ions x".
    EXPECT_EQ(resultAt(results, 0)->spectra.size(), 2);
    EXPECT_TRUE(log.entries().contains(
        "3 Inversion error: Instrument matrix does not match signal vector size"));
}

TEST(InversionQueue, FinalRecordDropsWaitingProvisionalOnes)
{
    QueueSetup setup;
    InversionQueue queue(setup.inverters, setup.metadata);
    QSignalSpy results(&queue, &InversionQueue::resultReady);
    QSignalSpy finished(&queue, &InversionQueue::finished);
    // With the workers full, the records added next stay in the list, and no event loop runs
    // before the counts below, so these are exact.
    QList<int> expected = occupyAllWorkers(queue, 100);
    queue.addJob(record(1, 0, true));
    queue.addJob(record(2, 0, true));
    queue.addJob(record(3, 0, true));
    EXPECT_EQ(queue.waitingJobs(), 3);
    // The final record removes the three waiting provisional ones and is itself the one that
    // waits.
    queue.addJob(record(4));
    EXPECT_EQ(queue.waitingJobs(), 1);
    while (finished.isEmpty()) {
        ASSERT_TRUE(finished.wait(kWaitMs));
    }
    // Goes to the front because resultIndexes sorts and the occupying records start at 100.
    expected.prepend(4);
    EXPECT_EQ(resultIndexes(results), expected);
}

TEST(InversionQueue, ClearKeepsRunningJobsAndThenFinishes)
{
    QueueSetup setup;
    InversionQueue queue(setup.inverters, setup.metadata);
    QSignalSpy results(&queue, &InversionQueue::resultReady);
    QSignalSpy finished(&queue, &InversionQueue::finished);
    const QList<int> running = occupyAllWorkers(queue, 0);
    // Neither record finds a free worker, so clear() removes both; the ones handed out before are
    // out of its reach and still deliver.
    queue.addJob(record(50));
    queue.addJob(record(51));
    queue.clear();
    EXPECT_EQ(queue.waitingJobs(), 0);
    while (finished.isEmpty()) {
        ASSERT_TRUE(finished.wait(kWaitMs));
    }
    EXPECT_EQ(resultIndexes(results), running);
    EXPECT_EQ(finished.size(), 1);
}

TEST(InversionQueue, DeleteWhenFinishedWaitsForBusyWorkers)
{
    QueueSetup setup;
    // Created with new because deleteWhenFinished destroys the queue; QPointer turns null when
    // that happens.
    QPointer<InversionQueue> idle = new InversionQueue(setup.inverters, setup.metadata);
    idle->deleteWhenFinished();
    EXPECT_TRUE(idle.isNull()) << "an idle queue goes at once";

    QPointer<InversionQueue> busy = new InversionQueue(setup.inverters, setup.metadata);
    QSignalSpy results(busy.data(), &InversionQueue::resultReady);
    QSignalSpy destroyed(busy.data(), &QObject::destroyed);
    busy->addJob(record(1));
    busy->deleteWhenFinished();
    // Its result needs the event loop, which has not run yet, so the queue must still exist.
    EXPECT_FALSE(busy.isNull());
    ASSERT_TRUE(destroyed.wait(kWaitMs));
    EXPECT_EQ(results.size(), 1);
    EXPECT_TRUE(busy.isNull());
}

TEST(InversionQueue, ReportsItsStatusEverySecondWhileBusyAndRestsWhenIdle)
{
    QueueSetup setup;
    InversionQueue queue(setup.inverters, setup.metadata);
    QSignalSpy status(&queue, &InversionQueue::queueStatus);
    QSignalSpy results(&queue, &InversionQueue::resultReady);
    queue.addJob(record(1));
    queue.addJob(record(2));
    while (results.size() < 2) {
        ASSERT_TRUE(results.wait(kWaitMs));
    }
    ASSERT_TRUE(status.wait(2000)); // the timer ticks at 1000 ms
    // The two results in the reports that follow them (a report may fall between them).
    while (true) {
        int finished = 0;
        for (const QList<QVariant> &report : status) {
            // The second argument counts the results since the previous report, so the sum over
            // the reports must reach 2, as 2 + 0 or 1 + 1.
            finished += report.at(1).toInt();
        }
        if (finished == 2) {
            break;
        }
        ASSERT_TRUE(status.wait(2000));
    }
    EXPECT_EQ(status.last().at(0).toInt(), 0);

    // Idle, it says so once and then rests: a stopped measurement's program does not wake
    // every second for it.
    while (status.last().at(1).toInt() != 0) {
        ASSERT_TRUE(status.wait(2000));
    }
    const QTimer *timer = queue.findChild<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_NE(timer, nullptr);
    EXPECT_FALSE(timer->isActive());
    // A job starts the reports again.
    queue.addJob(record(3));
    // Checked before the event loop runs again, so addJob itself must have started the timer.
    EXPECT_TRUE(timer->isActive());
    ASSERT_TRUE(results.wait(kWaitMs));
}

TEST(InversionQueue, DeadWorkerThreadsAreRemovedAndJobsThenDropped)
{
    QueueSetup setup;
    LogCapture log;
    InversionQueue queue(setup.inverters, setup.metadata);
    QSignalSpy results(&queue, &InversionQueue::resultReady);
    const int workers = queue.workerCount();
    for (QThread *thread : queue.findChildren<QThread *>()) {
        // Ends each thread's event loop from outside the queue, which leaves it with workers that
        // can no longer take a job.
        thread->quit();
        thread->wait();
    }
    queue.addJob(record(1));
    EXPECT_EQ(queue.workerCount(), 0);
    EXPECT_EQ(queue.waitingJobs(), 0);
    // One message for each removed worker, written during the single addJob call.
    EXPECT_EQ(
        log.entries().count(
            "3 Software bug: data inversion has stopped, because an inversion thread has died"),
        workers);
    EXPECT_FALSE(results.wait(200));
}

// Runs are inverted with the records of each inverter side by side in vector lanes: every
// spectrum keeps the bits the record gets alone, an inverter whose group does not fit logs its
// error for each record, and records of an opmode without inverters still get their result.
TEST(InversionQueue, RunsInvertedTogetherKeepTheBitsOfEachRecordAlone)
{
    SpectMath::registerSpectrumMetaTypes();
    Spectrometer::registerRecordMetaTypes();
    constexpr int kSignals = 6;
    auto meta = std::make_shared<Spectrometer::RecordMetadata>();
    meta->totalElectrometers = 2 * kSignals;
    meta->opmodes = {{0, QStringLiteral("ions"), false}, {1, QStringLiteral("offset"), true}};
    meta->electrometerGroups.insert(QStringLiteral("pos"), {0, kSignals});
    meta->electrometerGroups.insert(QStringLiteral("neg"), {kSignals, 2 * kSignals});
    // One signal short of the six the matrix is built for, so each inversion with this group
    // fails.
    meta->electrometerGroups.insert(QStringLiteral("short"), {0, kSignals - 1});
    const auto inverter = [](const QString &name, const QString &group) {
        Inversion::Parameters par;
        par.instrument_matrix = SyntheticInstrument::instrumentMatrix(kSignals, 5);
        auto info = std::make_shared<SpectMath::SpectrumInfo>();
        info->name = name;
        info->opmode = QStringLiteral("ions");
        info->electrometer_group = group;
        info->mobility_points.assign(5, 1.0);
        info->radius_points.assign(5, 1.0);
        return std::make_shared<SpectMath::Inverter>(par, info);
    };
    SpectMath::InverterMap inverters;
    inverters.insert(QStringLiteral("ions"), inverter("ions pos", "pos"));
    inverters.insert(QStringLiteral("ions"), inverter("ions short", "short"));
    inverters.insert(QStringLiteral("ions"), inverter("ions neg", "neg"));
    LogCapture log;
    InversionQueue queue(inverters, meta);
    QSignalSpy results(&queue, &InversionQueue::resultReady);
    QSignalSpy finished(&queue, &InversionQueue::finished);
    const int jobs = 2 * InversionQueue::kMaxRunLength * queue.workerCount() + 5;
    std::vector<FullRecordPointer> records;
    // A fixed start gives the same data in each run, so a failure can be repeated. The unsigned
    // arithmetic below wraps by definition.
    std::uint32_t state = 99u;
    for (int i = 0; i < jobs; ++i) {
        FullRecordPointer r = record(i, i % 11 == 10 ? 1 : 0);
        r->data->cur = Inversion::Vector(2 * kSignals);
        r->data->curvar = Inversion::Vector(2 * kSignals);
        for (int k = 0; k < 2 * kSignals; ++k) {
            state = state * 1664525u + 1013904223u;
            // The upper 24 bits divided by 2^24 lie in [0, 1), so unit lies in [-0.5, 0.5). The
            // factor below widens it: records with i % 7 == 0 get currents from 0 up to 100, those
            // with 6 from -300 up to 400, negative ones included.
            const double unit = double(state >> 8) / double(1u << 24) - 0.5;
            r->data->cur(k) = 50.0 + 100.0 * unit * (1 + i % 7);
            r->data->curvar(k) = 4.0 + k;
        }
        // Puts a NaN into single records between ordinary ones, at electrometer 3 for record 3 and
        // 4 for record 16, so a lane that disturbed its neighbours would show in their bits.
        if (i % 13 == 3) {
            r->data->cur(i % (2 * kSignals)) = std::nan("");
        }
        // Does the same with a zero variance: electrometer 5 of record 5, then 10 of record 22.
        if (i % 17 == 5) {
            r->data->curvar(i % (2 * kSignals)) = 0.0;
        }
        records.push_back(r);
        queue.addJob(r);
    }
    while (finished.isEmpty()) {
        ASSERT_TRUE(finished.wait(kWaitMs));
    }
    ASSERT_EQ(results.size(), jobs);
    // Compares bits, since == would call two identical NaNs different and 0.0 equal to -0.0.
    const auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    for (int i = 0; i < results.size(); ++i) {
        const SpectrumRecordPointer r = resultAt(results, i);
        const int index = r->head->variant;
        SCOPED_TRACE(index);
        const Spectrometer::RecordData &data = *records[std::size_t(index)]->data;
        if (index % 11 == 10) {
            EXPECT_EQ(r->spectra.size(), 0);
            continue;
        }
        // Map order: "ions neg" inserted last comes first; "ions short" gave no spectrum.
        ASSERT_EQ(r->spectra.size(), 2);
        // Newest first: index 0 is neg, 1 is short and 2 is pos, so 0 and 2 are the ones that gave
        // spectra.
        const auto &inverterList = inverters.values(QStringLiteral("ions"));
        const SpectMath::SpectrumPointer alone[] = {
            inverterList[0]->invert(data.cur, data.curvar, kSignals, 2 * kSignals),
            inverterList[2]->invert(data.cur, data.curvar, 0, kSignals)};
        for (int s = 0; s < 2; ++s) {
            const SpectMath::Spectrum &got = *r->spectra[s];
            // Compares pointers: both spectra must refer to the inverter's one description.
            EXPECT_EQ(got.info, alone[s]->info);
            EXPECT_EQ(got.status, alone[s]->status);
            ASSERT_EQ(got.values.size(), alone[s]->values.size());
            for (std::size_t k = 0; k < got.values.size(); ++k) {
                EXPECT_TRUE(same(got.values(k), alone[s]->values(k))) << k;
                EXPECT_TRUE(same(got.covariance(k, k), alone[s]->covariance(k, k))) << k;
            }
            EXPECT_TRUE(same(got.current_rms_error, alone[s]->current_rms_error));
        }
    }
    const int errors = static_cast<int>(log.entries().count(
        "3 Inversion error: Instrument matrix does not match signal vector size"));
    // Records 10, 21, 32 and so on have no inverters, which makes jobs / 11 rounded down: 3 of 37
    // jobs. Each of the others logs once for the short group; the direct calls above leave that
    // inverter out.
    EXPECT_EQ(errors, jobs - jobs / 11);
}
