#include "setup/component_stopper.h"

#include "spectra/inversion_queue.h"
#include "toval/left_running.h"
#include "toval/time_text.h"

#include <QMetaObject>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace Spectrometer {

// Counts the ends of components and threads, told in their own threads.
struct StopWake
{
    std::mutex mutex;
    std::condition_variable condition;
    // Guarded by mutex.
    quint64 count = 0;

    void notify()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ++count;
        }
        condition.notify_all();
    }
};

namespace {

// Empties the owner's typed handle and returns the component as a plain QObject.
QPointer<QObject> letGo(ComponentStopper::Component &component)
{
    const QPointer<QObject> object = component.object;
    component.object.clear();
    if (component.letGo) {
        component.letGo();
    }
    return object;
}

} // namespace

ComponentStopper::ComponentStopper()
    : m_logger(Log::rootLogger(), QStringLiteral("configuration")), m_timer(this),
      m_wake(std::make_shared<StopWake>())
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &ComponentStopper::advance);
}

ComponentStopper::~ComponentStopper()
{
    if (isStopping()) {
        stopAndWait();
    }
}

void ComponentStopper::adoptThread(QThread *thread, ThreadRole role)
{
    m_threads.append(thread);
    if (role == ThreadRole::FileOutput) {
        m_fileOutputThread = thread;
    }
    const std::shared_ptr<StopWake> wake = m_wake;
    connect(
        thread, &QThread::finished, thread, [wake] { wake->notify(); }, Qt::DirectConnection);
    connect(thread, &QThread::finished, this, &ComponentStopper::advance, Qt::QueuedConnection);
}

void ComponentStopper::stop(const Components &components)
{
    if (isStopping()) {
        return;
    }
    m_components = components;
    m_phase = Phase::Instrument;
    m_clock.start();
    m_limitMs = m_componentStopMs;
    m_receiversDeleted = false;
    m_writerBacklog = components.writerBacklog;
    m_writerTakenSeen = m_writerBacklog ? m_writerBacklog->takenCount() : 0;
    m_writerProgressMs = 0;
    m_writerWaitSaid = false;
    m_writerGivenUp = false;
    m_linesLostAtStop = 0;
    // Each component leaves its typed handle before it is deleted, and the stop follows it as a
    // plain QObject from then on: one deleted on its own thread is no longer of its type while
    // its destructors run there, so neither the stop's steps nor an accessor called from an
    // event handled meanwhile may reach it through its type.
    m_instrument = components.instrument.object;
    m_dataproc = components.dataproc.object;
    m_queue = components.queue.object;
    m_fileOutput = components.fileOutput.object;
    m_remoteServer = components.remoteServer.object;
    const std::shared_ptr<StopWake> wake = m_wake;
    for (QObject *component : {m_instrument.data(), m_dataproc.data(), m_queue.data(),
                               m_fileOutput.data(), m_remoteServer.data()}) {
        if (!component) {
            continue;
        }
        // Told in the component's own thread, as it goes (stopAndWait), and queued to this
        // thread for the next step: a step never runs inside another one.
        QObject::connect(
            component, &QObject::destroyed, component, [wake] { wake->notify(); },
            Qt::DirectConnection);
        QObject::connect(component, &QObject::destroyed, this, &ComponentStopper::advance,
                         Qt::QueuedConnection);
    }
    deleteInstrument();
    advance();
}

void ComponentStopper::stopAndWait()
{
    const std::shared_ptr<StopWake> wake = m_wake;
    while (isStopping()) {
        quint64 seen = 0;
        {
            const std::lock_guard<std::mutex> lock(wake->mutex);
            seen = wake->count;
        }
        // A component that ends after this step looked at it counts past `seen`.
        advance();
        if (!isStopping()) {
            break;
        }
        const qint64 leftMs = std::max<qint64>(0, m_limitMs - m_clock.elapsed());
        if (m_phase == Phase::Threads) {
            for (const QPointer<QThread> &thread : qAsConst(m_threads)) {
                if (thread) {
                    thread->wait(static_cast<unsigned long>(
                        std::max<qint64>(0, m_limitMs - m_clock.elapsed())));
                }
            }
            continue;
        }
        std::unique_lock<std::mutex> lock(wake->mutex);
        wake->condition.wait_for(lock, std::chrono::milliseconds(leftMs),
                                 [&] { return wake->count != seen; });
    }
}

bool ComponentStopper::recordSendersAlive() const
{
    return !m_instrument.isNull() || !m_dataproc.isNull();
}

bool ComponentStopper::receiversAlive() const
{
    return !m_fileOutput.isNull() || !m_remoteServer.isNull();
}

void ComponentStopper::deleteInstrument()
{
    const QPointer<QObject> instrument = letGo(m_components.instrument);
    QObject *dataproc = m_dataproc.data();
    if (!instrument || !dataproc || dataproc->thread() == instrument->thread()) {
        deleteComponent(instrument);
        return;
    }
    // A receiver whose destruction begins on its thread while its sender emits a queued signal to
    // it on another thread can be left with Qt's copy of the connection's slot (the sanitizers'
    // leak report). The processor cuts its connections to the instrument between two of its own
    // emissions, on its thread, and only then is the instrument deleted; the processor goes only
    // after the instrument, so the call is never dropped with it.
    QMetaObject::invokeMethod(
        dataproc,
        [dataproc, instrument] {
            if (instrument) {
                QObject::disconnect(dataproc, nullptr, instrument.data(), nullptr);
            }
            deleteComponent(instrument);
        },
        Qt::QueuedConnection);
}

void ComponentStopper::deleteQueue()
{
    const QPointer<QObject> queue = letGo(m_components.queue);
    if (!queue) {
        return;
    }
    auto *inversions = qobject_cast<SpectMath::InversionQueue *>(queue.data());
    if (!inversions || queue->thread() == QThread::currentThread()) {
        deleteComponent(queue);
        return;
    }
    // The queue goes once its workers are idle, so the last records are still inverted.
    QMetaObject::invokeMethod(inversions, &SpectMath::InversionQueue::deleteWhenFinished,
                              Qt::QueuedConnection);
}

void ComponentStopper::deleteReceivers()
{
    if (m_receiversDeleted) {
        return;
    }
    m_receiversDeleted = true;
    deleteComponent(letGo(m_components.remoteServer));
    deleteComponent(letGo(m_components.fileOutput));
}

void ComponentStopper::quitThreads()
{
    m_phase = Phase::Threads;
    m_limitMs = m_clock.elapsed() + kThreadStopMs;
    for (const QPointer<QThread> &thread : qAsConst(m_threads)) {
        if (thread) {
            thread->quit();
        }
    }
}

void ComponentStopper::advance()
{
    const bool late = m_clock.isValid() && m_clock.elapsed() >= m_limitMs;
    switch (m_phase) {
    case Phase::None:
        return;
    case Phase::Instrument:
        if (!m_instrument.isNull() && !late) {
            break;
        }
        m_phase = Phase::Dataproc;
        deleteComponent(letGo(m_components.dataproc));
        return advance();
    case Phase::Dataproc:
        if (!m_dataproc.isNull() && !late) {
            break;
        }
        m_phase = Phase::Queue;
        deleteQueue();
        return advance();
    case Phase::Queue:
        if (!m_queue.isNull() && !late) {
            break;
        }
        m_phase = Phase::Components;
        // The file output and the remote server go only once the instrument and the data
        // processor are gone: a record those finalise as they end is queued to the receivers,
        // and a receiver deleted first (or whose thread ends first) drops it.
        if (!recordSendersAlive()) {
            deleteReceivers();
        }
        if (recordSendersAlive() || !m_queue.isNull() || receiversAlive()) {
            m_logger.log(Log::Level::Info, QStringLiteral("Waiting for components to stop"));
        }
        return advance();
    case Phase::Components:
        if ((recordSendersAlive() || !m_queue.isNull() || receiversAlive()) && !late) {
            break;
        }
        if (!recordSendersAlive() && !receiversAlive()) {
            quitThreads();
            return advance();
        }
        if (waitForWriter()) {
            break;
        }
        if (m_writerGivenUp) {
            // Reported with what it kept: no software fault, and nothing left to wait for.
            quitThreads();
            return advance();
        }
        reportLateComponents();
        return advance();
    case Phase::Grace:
        // A late sender (the inversion queue too, with the spectra of the last records) still
        // reaches the receivers, and they still take what is queued to them before their threads
        // end; a sender that never ends loses its last records.
        if ((recordSendersAlive() || !m_queue.isNull()) && !late) {
            break;
        }
        deleteReceivers();
        if (receiversAlive() && (!late || waitForWriter())) {
            break;
        }
        quitThreads();
        return advance();
    case Phase::Threads:
        if (advanceThreads(late)) {
            return;
        }
        break;
    }
    // Waiting: the next step comes with a component's end or with the phase's limit; a thread
    // says it finished a moment before it has.
    qint64 waitMs = std::max<qint64>(0, m_limitMs - m_clock.elapsed());
    if (m_phase == Phase::Threads) {
        waitMs = std::min<qint64>(waitMs, kPollMs);
    }
    m_timer.start(int(waitMs));
}

void ComponentStopper::reportLateComponents()
{
    QStringList names;
    const std::pair<bool, QString> alive[] = {
        {!m_instrument.isNull(), QStringLiteral("instrument")},
        {!m_dataproc.isNull(), QStringLiteral("dataproc")},
        {!m_queue.isNull(), QStringLiteral("inversionqueue")},
        {!m_fileOutput.isNull(), QStringLiteral("fileoutput")},
        {!m_remoteServer.isNull(), QStringLiteral("remote")},
    };
    for (const auto &[isAlive, name] : alive) {
        if (isAlive) {
            names << name;
        }
    }
    m_logger.log(Log::Level::Error,
                 QStringLiteral("Possible software bug: Unable to stop components (%1)")
                     .arg(names.join(QStringLiteral(", "))));
    m_phase = Phase::Grace;
    m_limitMs = m_clock.elapsed() + kComponentGraceMs;
}

bool ComponentStopper::advanceThreads(bool late)
{
    for (auto it = m_threads.begin(); it != m_threads.end();) {
        if (m_writerGivenUp && !it->isNull() && *it == m_fileOutputThread) {
            // Still inside a write the disk does not finish, and destroying a running thread
            // would abort the program: it deletes itself should the disk let it end.
            // The writer goes in the thread's end, after finished(): only wait() says it is gone.
            leaveRunning(it->data());
            it = m_threads.erase(it);
        } else if (it->isNull()) {
            it = m_threads.erase(it);
        } else if ((*it)->isFinished()) {
            delete it->data();
            it = m_threads.erase(it);
        } else {
            ++it;
        }
    }
    if (!m_threads.isEmpty() && !late) {
        return false;
    }
    for (const QPointer<QThread> &thread : qAsConst(m_threads)) {
        if (thread) {
            // Destroying a running thread would abort the program: it is left to end by itself
            // (a component held in a call a disk does not finish, say), and the program ends
            // without tearing down what it may still use.
            m_logger.log(Log::Level::Error,
                         QStringLiteral("Possible software bug: Failed to kill a thread"));
            leaveRunning(thread.data());
        }
    }
    m_threads.clear();
    finish();
    return true;
}

bool ComponentStopper::waitForWriter()
{
    if (m_writerGivenUp || !m_writerBacklog || m_fileOutput.isNull() || recordSendersAlive() ||
        !m_queue.isNull() || !m_remoteServer.isNull()) {
        return false;
    }
    const qint64 now = m_clock.elapsed();
    const quint64 taken = m_writerBacklog->takenCount();
    if (taken != m_writerTakenSeen) {
        m_writerTakenSeen = taken;
        m_writerProgressMs = now;
    }
    if (now >= m_writerDrainMs) {
        // The disk takes lines, but too slowly: what is left would hold the stop past the time
        // a service manager gives it.
        giveUpOnWriter(QStringLiteral("The file output did not write what it held within %1 s "
                                      "of the stop; the stop gave up on %2 lines and records it "
                                      "still held.")
                           .arg(m_writerDrainMs / 1000.0));
        return false;
    }
    if (now - m_writerProgressMs < m_writerStallMs) {
        if (!m_writerWaitSaid) {
            m_writerWaitSaid = true;
            const qint64 left = m_writerBacklog->left();
            m_logger.log(Log::Level::Notice,
                         left > 0
                             ? QStringLiteral("Waiting for the file output: %1 %2 left to "
                                              "write")
                                   .arg(countText(left, QStringLiteral("line or record"),
                                                  QStringLiteral("lines and records")))
                                   .arg(left == 1 ? QStringLiteral("is") : QStringLiteral("are"))
                             : QStringLiteral("Waiting for the file output to close its "
                                              "files"));
        }
        m_limitMs = std::min<qint64>(
            {now + kWriterPollMs, m_writerProgressMs + m_writerStallMs, qint64(m_writerDrainMs)});
        return true;
    }
    // The disk took nothing for the whole bound: what is queued would hold the program for as
    // long as the disk hangs.
    giveUpOnWriter(QStringLiteral("The file output wrote nothing for %1 s; the stop gave up on %2 "
                                  "lines and records it still held.")
                       .arg(m_writerStallMs / 1000.0));
    return false;
}

void ComponentStopper::giveUpOnWriter(const QString &reason)
{
    // Counted here, since the writer cannot write it (nor this report into the program log,
    // which goes through it).
    m_writerGivenUp = true;
    const QList<WriterBacklog::Left> left = m_writerBacklog->leftByFile();
    for (const WriterBacklog::Left &file : left) {
        m_logger.log(
            Log::Level::Error,
            QStringLiteral("The stop gave up on the file output: %1 not written into "
                           "\"%2\". Data was lost!")
                .arg(countText(file.lines, QStringLiteral("line"), QStringLiteral("lines")))
                .arg(file.file));
    }
    m_linesLostAtStop = m_writerBacklog->left();
    if (m_linesLostAtStop == 0) {
        // It took every line: it hangs in a close (or in the write of its last line), where a
        // share may yet say that it kept nothing.
        m_logger.log(Log::Level::Error,
                     QStringLiteral("The file output did not end within %1 s of its last line "
                                    "(a close or a write the disk does not finish); the stop gave "
                                    "up on it, and what it wrote last may not be on the disk.")
                         .arg((m_clock.elapsed() - m_writerProgressMs + 500) / 1000));
        return;
    }
    m_logger.log(Log::Level::Error, reason.arg(m_linesLostAtStop));
}

void ComponentStopper::leaveRunning(QThread *thread, const QString &what)
{
    Toval::LeftRunning::leave(thread, Toval::LeftRunning::Loss::Writes, what);
}

int ComponentStopper::threadsLeftRunning()
{
    return Toval::LeftRunning::threadsRunning(Toval::LeftRunning::Loss::Writes);
}

void ComponentStopper::leaveReading(QThread *thread)
{
    Toval::LeftRunning::leave(
        thread, Toval::LeftRunning::Loss::Nothing,
        QStringLiteral("the load of a measurement setup had not ended (its files did not answer)"));
}

int ComponentStopper::readersLeftRunning()
{
    return Toval::LeftRunning::threadsRunning(Toval::LeftRunning::Loss::Nothing);
}

void ComponentStopper::finish()
{
    m_timer.stop();
    m_phase = Phase::None;
    if (m_writerBacklog) {
        // Records dropped while the disk did not answer and the queue was full are lost as
        // surely as those the stop gave up on; those the writer did not say yet are said here.
        for (const WriterBacklog::Left &file : m_writerBacklog->takeUnsaidDrops()) {
            m_logger.log(
                Log::Level::Error,
                QStringLiteral("File output: %1 for \"%2\" %3 dropped while its disk "
                               "did not answer. Data was lost!")
                    .arg(countText(file.lines, QStringLiteral("line"), QStringLiteral("lines")))
                    .arg(file.file)
                    .arg(file.lines == 1 ? QStringLiteral("was") : QStringLiteral("were")));
        }
        m_linesLostAtStop += m_writerBacklog->dropped();
    }
    emit stopped();
}

void deleteComponent(QPointer<QObject> object)
{
    if (!object) {
        return;
    }
    if (object->thread() == QThread::currentThread()) {
        delete object.data();
    } else {
        object->deleteLater();
    }
}

} // namespace Spectrometer
