#include "setup/data_folder_guard.h"

#include "setup/component_stopper.h"
#include "toval/errors.h"
#include "toval/event_loop_thread.h"
#include "toval/left_running.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QSemaphore>
#include <QStringList>
#include <QSysInfo>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace Spectrometer {

namespace {

Toval::InstanceLock::Owner ownerFor(const QString &setupFile)
{
    return {
        {QStringLiteral("pid"), QString::number(QCoreApplication::applicationPid())},
        {QStringLiteral("host"), QSysInfo::machineHostName()},
        {QStringLiteral("setup"), QFileInfo(setupFile).absoluteFilePath()},
        {QStringLiteral("since"),
         QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))},
    };
}

// When the holder took the folder, by what it wrote into the lock (local time, whole seconds);
// now when it wrote nothing readable.
QDateTime heldSince(const QMap<QString, QString> &holder)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDateTime since = QDateTime::fromString(holder.value(QStringLiteral("since")),
                                                  QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    return since.isValid() && since.toUTC() <= now ? since.toUTC() : now;
}

} // namespace

// One taking of a folder's lock on another thread, waited for a bounded time: what it took and
// how it ended outlive the wait.
struct DataFolderGuard::Taking
{
    // The taking's thread: takes the lock into `into` as takeLock does, and says how it ended.
    void take(Toval::InstanceLock &into, const QString &folder, const QString &setupFile,
              Log::Logger &logger)
    {
        std::exception_ptr error;
        try {
            takeLock(into, folder, setupFile, logger);
        } catch (...) {
            error = std::current_exception();
        }
        const std::lock_guard<std::mutex> guard(mutex);
        failure = std::move(error);
        ended = true;
        changed.notify_all();
    }
    // The waiting thread: false when the taking has not ended within ms.
    bool waitForEnd(int ms)
    {
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, std::chrono::milliseconds(ms), [this] { return ended; });
    }
    // Once ended.
    void rethrowFailure() const
    {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    std::exception_ptr failure;
    // Taken by lock(); the guard's own when taken by start().
    Toval::InstanceLock lock;
};

struct DataFolderGuard::Keeper
{
    explicit Keeper(QString setup) : setupFile(std::move(setup)) {}

    // The guard's thread.
    Outcome check();

    Log::Logger logger{Log::rootLogger(), QStringLiteral("configuration")};
    const QString setupFile;

    // The rest belongs to the guard's thread.
    QString folder;
    Toval::InstanceLock lock;
    // The lock's file was found gone and not yet taken again.
    bool lockAway = false;
    // Another program took the folder: the files give way.
    bool heldBack = false;
    // When the files gave way or were taken back, as the last check found (UTC).
    QDateTime changedAt;
    // The last failure to take the lock again, logged once.
    QString lockError;

    // Where the results go; null once the guard has gone.
    std::mutex contextMutex;
    QObject *context = nullptr; // guarded by contextMutex; owned by the guard
};

DataFolderGuard::Outcome DataFolderGuard::Keeper::check()
{
    if (folder.isEmpty()) {
        return Outcome::None;
    }
    const QString path = QDir(folder).filePath(QLatin1String(kLockFileName));
    const bool held = lock.isHeld() && lock.path() == path;
    if (held && lock.isStillAtPath()) {
        return Outcome::None;
    }
    if (held && !lockAway) {
        lockAway = true;
        logger.log(Log::Level::Warning,
                   QStringLiteral("The data folder lock %1 is no longer in the data folder "
                                  "(removed, or the folder removed or replaced); taking it again")
                       .arg(path));
    }
    // The folder is not made here: the file output makes it again as it writes.
    if (!QFileInfo(folder).isDir()) {
        return Outcome::None;
    }
    Toval::InstanceLock taken;
    switch (taken.acquire(path, ownerFor(setupFile))) {
    case Toval::InstanceLock::Result::Acquired:
        // The old lock (on a file no longer there) goes with `taken`.
        lock.swap(taken);
        logger.log(Log::Level::Warning,
                   (lockAway ? QStringLiteral("Took the data folder lock %1 again")
                             : QStringLiteral("Took the data folder lock %1"))
                       .arg(path));
        lockAway = false;
        lockError.clear();
        if (!heldBack) {
            return Outcome::None;
        }
        heldBack = false;
        changedAt = QDateTime::currentDateTimeUtc();
        logger.log(Log::Level::Warning,
                   QStringLiteral("Writing data files into %1 again").arg(folder));
        return Outcome::TakeBack;
    case Toval::InstanceLock::Result::Failed:
        if (taken.errorString() != lockError) {
            lockError = taken.errorString();
            logger.log(Log::Level::Error,
                       (taken.isRefusedByFileSystem()
                            ? QStringLiteral("Cannot lock the data folder again (%1): its file "
                                             "system does not support file locks")
                            : QStringLiteral("Cannot lock the data folder again (%1)"))
                           .arg(lockError));
        }
        return Outcome::None;
    case Toval::InstanceLock::Result::Held:
        break;
    }
    if (heldBack) {
        return Outcome::None;
    }
    // Two programs writing one folder would fight over its day files: this one, which lost the
    // folder, gives way. It goes on measuring (screen, remote clients) and takes the folder back
    // when the other program has stopped.
    heldBack = true;
    changedAt = heldSince(taken.holder());
    logger.log(Log::Level::Error,
               QStringLiteral("%1. This measurement lost the folder's lock (the folder or the "
                              "lock file was removed) and writes no data files until that "
                              "program stops")
                   .arg(folderInUseMessage(folder, taken.holder())));
    return Outcome::GiveWay;
}

DataFolderGuard::DataFolderGuard(const QString &setupFile, HoldFiles holdFiles, QObject *owner)
    : m_logger(Log::rootLogger(), QStringLiteral("configuration")), m_setupFile(setupFile),
      m_holdFiles(std::move(holdFiles)), m_context(owner), m_timer(&m_context)
{
    QObject::connect(&m_timer, &QTimer::timeout, &m_context, [this] { checkLater(); });
}

DataFolderGuard::~DataFolderGuard()
{
    m_timer.stop();
    if (!m_thread) {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(m_keeper->contextMutex);
        m_keeper->context = nullptr;
    }
    if (!m_released) {
        post([](Keeper &keeper) { keeper.lock.release(); });
    }
    // The thread does what is queued to it, then ends, deleting the worker as it does; one the
    // disk holds is never waited for.
    QObject *worker = m_worker;
    QMetaObject::invokeMethod(
        m_worker,
        [worker] {
            worker->deleteLater();
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    if (m_thread->wait(kReleaseWaitMs)) {
        delete m_thread;
        return;
    }
    ComponentStopper::leaveRunning(
        m_thread, QStringLiteral("the data folder's lock was not let go (its disk did not "
                                 "answer)"));
}

void DataFolderGuard::setCheckMs(int ms)
{
    m_checkMs = ms;
    if (m_timer.isActive()) {
        m_timer.start(ms);
    }
}

void DataFolderGuard::setFolder(const QString &folder)
{
    m_folder = folder;
    if (m_worker) {
        post([folder](Keeper &keeper) { keeper.folder = folder; });
    }
}

void DataFolderGuard::start(const QString &folder)
{
    m_folder = folder;
    if (!m_worker) {
        Toval::InstanceLock none;
        startThread(none);
    } else {
        post([folder](Keeper &keeper) { keeper.folder = folder; });
    }
    // Taken on the guard's thread: a folder on a disk that does not answer holds that thread,
    // and the start only kAnswerWaitMs.
    auto taking = std::make_shared<Taking>();
    post([taking, folder](Keeper &keeper) {
        taking->take(keeper.lock, folder, keeper.setupFile, keeper.logger);
    });
    if (taking->waitForEnd(kAnswerWaitMs)) {
        taking->rethrowFailure();
    } else {
        // As for a folder that cannot be made yet: the checks that follow the lock's taking on
        // the guard's thread give the files way should another program hold the folder.
        m_logger.log(Log::Level::Warning,
                     QStringLiteral("The data folder %1 did not answer within %2 s (its disk or "
                                    "network share does not answer): the measurement starts, and "
                                    "the folder is locked as soon as it answers")
                         .arg(folder)
                         .arg(kAnswerWaitMs / 1000));
    }
    m_timer.start(m_checkMs);
}

void DataFolderGuard::startThread(Toval::InstanceLock &lock)
{
    m_keeper = std::make_shared<Keeper>(m_setupFile);
    m_keeper->folder = m_folder;
    m_keeper->lock.swap(lock);
    m_keeper->context = &m_context;
    auto *thread = new Toval::EventLoopThread();
    thread->setObjectName(QStringLiteral("folderguard"));
    m_thread = thread;
    m_worker = new QObject();
    m_worker->moveToThread(m_thread);
    m_thread->start();
}

void DataFolderGuard::post(std::function<void(Keeper &)> job)
{
    QMetaObject::invokeMethod(
        m_worker, [keeper = m_keeper, job = std::move(job)] { job(*keeper); },
        Qt::QueuedConnection);
}

void DataFolderGuard::stopChecking()
{
    m_timer.stop();
    ++m_generation;
}

void DataFolderGuard::release()
{
    stopChecking();
    if (!m_worker || m_released) {
        return;
    }
    m_released = true;
    const auto done = std::make_shared<QSemaphore>();
    post([done](Keeper &keeper) {
        keeper.lock.release();
        done->release();
    });
    if (!done->tryAcquire(1, kReleaseWaitMs)) {
        m_logger.log(Log::Level::Warning,
                     QStringLiteral("The data folder lock in %1 could not be given up within %2 s "
                                    "(the disk does not answer); it goes as soon as the disk "
                                    "answers, or with the program")
                         .arg(m_folder)
                         .arg(kReleaseWaitMs / 1000));
    }
}

void DataFolderGuard::moveTo(const QString &folder, Toval::InstanceLock &lock)
{
    m_folder = folder;
    ++m_generation;
    m_checkPending = false;
    auto taken = std::make_shared<Toval::InstanceLock>();
    taken->swap(lock);
    if (m_worker) {
        // The old folder's lock goes on the guard's thread: its disk may be the one that hangs.
        post([taken, folder](Keeper &keeper) {
            keeper.lock.swap(*taken);
            taken->release();
            keeper.folder = folder;
            keeper.lockAway = false;
            keeper.heldBack = false;
        });
    }
    if (m_heldBack) {
        m_heldBack = false;
        m_holdFiles(false, QDateTime::currentDateTimeUtc());
    }
}

void DataFolderGuard::checkLater()
{
    // One look at a time: looks at a disk that does not answer do not pile up.
    if (m_checkPending || !m_worker) {
        return;
    }
    m_checkPending = true;
    const quint64 generation = m_generation;
    post([this, generation](Keeper &keeper) {
        const Outcome outcome = keeper.check();
        const QDateTime at = keeper.changedAt;
        const std::lock_guard<std::mutex> lock(keeper.contextMutex);
        if (keeper.context) {
            // Delivered only while the guard (which owns the context) lives.
            QMetaObject::invokeMethod(
                keeper.context,
                [this, outcome, generation, at] {
                    if (generation == m_generation) {
                        m_checkPending = false;
                    }
                    apply(outcome, generation, at);
                },
                Qt::QueuedConnection);
        }
    });
}

void DataFolderGuard::check()
{
    if (!m_worker) {
        return;
    }
    std::promise<std::pair<Outcome, QDateTime>> result;
    std::future<std::pair<Outcome, QDateTime>> outcome = result.get_future();
    post([&result](Keeper &keeper) {
        const Outcome found = keeper.check();
        result.set_value({found, keeper.changedAt});
    });
    const auto [found, at] = outcome.get();
    apply(found, m_generation, at);
}

void DataFolderGuard::apply(Outcome outcome, quint64 generation, const QDateTime &at)
{
    // A check begun before a move or the stop looked at what no longer counts.
    if (generation != m_generation || outcome == Outcome::None) {
        return;
    }
    const bool heldBack = outcome == Outcome::GiveWay;
    if (heldBack == m_heldBack) {
        return;
    }
    m_heldBack = heldBack;
    // Taking back: before the first record that the connection queues.
    m_holdFiles(heldBack, at);
}

void DataFolderGuard::takeLock(Toval::InstanceLock &lock, const QString &folder,
                               const QString &setupFile, Log::Logger &logger)
{
    // The day files carry no setup name, so two measurements on one folder would interleave
    // their records in the same files, or one would lose every record to the other's file locks.
    QDir().mkpath(folder);
    switch (
        lock.acquire(QDir(folder).filePath(QLatin1String(kLockFileName)), ownerFor(setupFile))) {
    case Toval::InstanceLock::Result::Acquired:
        if (!lock.note().isEmpty()) {
            logger.log(Log::Level::Warning,
                       QStringLiteral("Data folder lock: %1").arg(lock.note()));
        }
        return;
    case Toval::InstanceLock::Result::Failed:
        if (!QFileInfo(folder).isDir()) {
            // No folder, so no other program writes there either; the file output reports
            // what it cannot write, and the lock is taken once the folder is there (a disk
            // mounted late).
            logger.log(Log::Level::Warning,
                       QStringLiteral("Cannot lock the data folder (%1); it is locked as soon "
                                      "as the folder exists")
                           .arg(lock.errorString()));
            return;
        }
        if (lock.isDiskFault()) {
            // A fault of the disk that may pass, as a folder that does not answer may: the
            // measurement starts, and the checks take the lock once the disk takes its file.
            logger.log(Log::Level::Warning,
                       QStringLiteral("Cannot lock the data folder (%1): its disk failed; the "
                                      "measurement starts, and the folder is locked as soon as "
                                      "its disk takes the lock file (check the disk or network "
                                      "share, and its free space)")
                           .arg(lock.errorString()));
            return;
        }
        if (lock.isRefusedByFileSystem()) {
            // No permission would help: nothing could keep a second program out of the folder.
            throw ConfigurationError(
                QStringLiteral("Cannot lock the data folder (%1). Its file system does not "
                               "support file locks (a network share mounted without them, say): "
                               "choose a data folder on a file system that does, or mount the "
                               "share with locks, then start again")
                    .arg(lock.errorString()));
        }
        // Measuring without the lock would let a second program write the same day files.
        if (!QFileInfo::exists(QDir(folder).filePath(QLatin1String(kLockFileName)))) {
            // Nothing to remove: the folder takes no file (read-only for this account, or on a
            // read-only disk).
            throw ConfigurationError(
                QStringLiteral("Cannot lock the data folder (%1). Make the folder writable for "
                               "this account, or choose another data folder, then start again")
                    .arg(lock.errorString()));
        }
        throw ConfigurationError(
            QStringLiteral("Cannot lock the data folder (%1). Make the folder and that file "
                           "writable for this account, or remove the file when no measurement "
                           "program uses the folder, then start again")
                .arg(lock.errorString()));
    case Toval::InstanceLock::Result::Held:
        break;
    }
    throw ConfigurationError(folderInUseMessage(folder, lock.holder()));
}

void DataFolderGuard::lock(Toval::InstanceLock &lock, const QString &folder)
{
    // On a thread of its own: a folder on a disk that does not answer holds that thread, never
    // the caller beyond kAnswerWaitMs. The lock it takes late goes with it.
    auto taking = std::make_shared<Taking>();
    // Counted until it has ended, so that the program does not tear down under it.
    std::shared_ptr<void> running = Toval::LeftRunning::hold(
        Toval::LeftRunning::Loss::Nothing,
        QStringLiteral("the data folder's lock was still being taken (its disk did not answer)"));
    std::thread([taking, folder, setupFile = m_setupFile, running = std::move(running)]() mutable {
        {
            Log::Logger logger(Log::rootLogger(), QStringLiteral("configuration"));
            taking->take(taking->lock, folder, setupFile, logger);
        }
        // A lock taken after the caller gave up is let go here (a close on that disk).
        taking.reset();
        running.reset();
    }).detach();
    if (!taking->waitForEnd(kAnswerWaitMs)) {
        throw ConfigurationError(QStringLiteral("The data folder %1 did not answer within %2 s "
                                                "(its disk or network share does not answer)")
                                     .arg(folder)
                                     .arg(kAnswerWaitMs / 1000));
    }
    taking->rethrowFailure();
    lock.swap(taking->lock);
}

QString DataFolderGuard::folderInUseMessage(const QString &folder,
                                            const QMap<QString, QString> &holder)
{
    QStringList about;
    if (!holder.value(QStringLiteral("pid")).isEmpty()) {
        QString process = QStringLiteral("process %1").arg(holder.value(QStringLiteral("pid")));
        const QString host = holder.value(QStringLiteral("host"));
        if (!host.isEmpty() && host != QSysInfo::machineHostName()) {
            process += QStringLiteral(" on %1").arg(host);
        }
        const QString user = holder.value(QStringLiteral("user"));
        if (!user.isEmpty()) {
            process += QStringLiteral(" of user %1").arg(user);
        }
        about << process;
    }
    for (const char *key : {"setup", "since"}) {
        const QString value = holder.value(QLatin1String(key));
        if (!value.isEmpty()) {
            about << QStringLiteral("%1 %2").arg(QLatin1String(key), value);
        }
    }
    QString message =
        QStringLiteral("The data folder %1 is in use by another measurement program").arg(folder);
    if (!about.isEmpty()) {
        message += QStringLiteral(" (%1)").arg(about.join(QStringLiteral(", ")));
    }
    return message;
}

} // namespace Spectrometer
