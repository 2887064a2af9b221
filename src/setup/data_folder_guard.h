#pragma once

// Keeps a data folder to one running measurement: takes the folder's lock at the start, looks
// periodically that the lock is still in the folder (taking it again when the folder was removed
// and made again), and gives the files way to another program that took the folder meanwhile,
// until that program has stopped. Lives in the GUI thread; every look at the folder, the taking
// of its lock and its release run on a thread of the guard's own (or, for a move, of its own),
// so that a disk that does not answer (a dead network share) holds neither the window nor the
// stop.

#include "toval/instance_lock.h"
#include "toval/logger.h"

#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class QThread;

namespace Spectrometer {

class DataFolderGuard final
{
public:
    // The file in a data folder whose lock a running measurement holds, naming the program (its
    // pid, host, setup file and start time).
    static constexpr const char *kLockFileName = ".tessaro.lock";
    // How often a running measurement checks that its data folder lock is still in the folder.
    static constexpr int kCheckMs = 5000;
    // How long release() waits for the lock to be given up before it goes on without (a disk
    // that does not answer keeps it until the guard's thread ends, at the latest the program).
    static constexpr int kReleaseWaitMs = 2000;
    // How long the start, or a move to another folder, waits for the folder's disk to answer the
    // taking of its lock: a dead network share holds the guard's thread, not the window.
    static constexpr int kAnswerWaitMs = 5000;

    // Called in the guard's (the GUI) thread with true when the files must give way (no record
    // may reach them, every file of the folder closed and unlocked), with false when they may be
    // written again. `at` is when the other program took the folder (true), or when it was taken
    // back (false): what was measured in between is the other program's to write.
    using HoldFiles = std::function<void(bool heldBack, const QDateTime &at)>;

    // The lock's text names setupFile. The guard is used from `owner`'s thread, whichever that is
    // at the time: its timer and the answers of its thread go with `owner` (null: the thread that
    // makes the guard).
    DataFolderGuard(const QString &setupFile, HoldFiles holdFiles, QObject *owner = nullptr);
    // Gives the lock up as release() does; a thread held by the disk is left to end by itself
    // (ComponentStopper::leaveRunning), never waited for.
    ~DataFolderGuard();
    DataFolderGuard(const DataFolderGuard &) = delete;
    DataFolderGuard &operator=(const DataFolderGuard &) = delete;

    // Takes the folder's lock into `lock`, on a thread of its own; ConfigurationError when another
    // program holds it or the lock cannot be taken in an existing folder (not writable, another
    // account's file, a pipe, a file system that refuses locks), naming the file, and when the
    // folder's disk has not answered within kAnswerWaitMs. A folder that cannot be made is used
    // without, with a warning, until check finds it.
    void lock(Toval::InstanceLock &lock, const QString &folder);
    // Takes `folder` (as lock does, on the guard's thread) and checks it every checkMs from now
    // on. A folder whose disk has not answered within kAnswerWaitMs is used without its lock,
    // with a warning, and locked (or given way) as soon as the disk answers.
    void start(const QString &folder);
    // No more checks, and the result of a check under way is dropped; the lock is kept until
    // release.
    void stopChecking();
    // Gives the lock up on the guard's thread; waits kReleaseWaitMs at most for it.
    void release();
    // A running measurement moves to the folder whose lock `lock` holds (see lock): the lock is
    // taken over (`lock` is left empty), the old folder's lock is given up on the guard's thread,
    // and files held back may be written again.
    void moveTo(const QString &folder, Toval::InstanceLock &lock);
    // The folder's name changed without a new lock (another name of the same folder), or
    // before the start.
    void setFolder(const QString &folder);
    // Sets the check's period (tests); a running check takes it at once.
    void setCheckMs(int ms);
    // Another program holds the folder: the files give way.
    [[nodiscard]] bool isHeldBack() const { return m_heldBack; }

    // While running: a lock whose file left the folder (the folder removed and made again, say),
    // or one not taken for want of a folder, is taken; when another program has taken the folder
    // meanwhile, the files give way until the folder is free again. Runs one check on the
    // guard's thread and waits for it (tests; the periodic checks never wait).
    void check();

    static QString folderInUseMessage(const QString &folder, const QMap<QString, QString> &holder);

private:
    // What the guard's thread holds and knows: the lock, the folder it checks.
    struct Keeper;
    struct Taking;
    // Takes the folder's lock as lock() says, in the calling thread.
    static void takeLock(Toval::InstanceLock &lock, const QString &folder, const QString &setupFile,
                         Log::Logger &logger);
    // What a check found for the files.
    enum class Outcome
    {
        None,
        GiveWay,
        TakeBack,
    };

    // Starts the guard's thread, handing it `lock`.
    void startThread(Toval::InstanceLock &lock);
    // Runs `job` on the guard's thread, in the order given.
    void post(std::function<void(Keeper &)> job);
    // A periodic check, unless one is under way.
    void checkLater();
    void apply(Outcome outcome, quint64 generation, const QDateTime &at);

    Log::Logger m_logger;
    QString m_setupFile;
    HoldFiles m_holdFiles;
    QString m_folder;
    // Shared with the jobs on the guard's thread, which outlive this object when the disk holds
    // them; null before the start.
    std::shared_ptr<Keeper> m_keeper;
    // The guard's thread and the object its jobs run in; null before the start.
    QThread *m_thread = nullptr;
    QObject *m_worker = nullptr;
    // Receives the checks' results in this thread; they are dropped once it is gone. The
    // owner's child.
    QObject m_context;
    // Runs checkLater while measuring; m_context's child.
    QTimer m_timer;
    int m_checkMs = kCheckMs;
    // A periodic check is under way on the guard's thread.
    bool m_checkPending = false;
    // Raised by stopChecking and moveTo: results of checks begun before are dropped.
    quint64 m_generation = 0;
    // Another program took the folder: the files give way.
    bool m_heldBack = false;
    bool m_released = false;
};

} // namespace Spectrometer
