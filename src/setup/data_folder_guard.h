#pragma once

// Keeps a data folder to one running measurement: takes the folder's lock at the start, looks
// periodically that the lock is still in the folder (taking it again when the folder was removed
// and made again), and gives the files way to another program that took the folder meanwhile,
// until that program has stopped. Lives in the GUI thread.

#include "toval/instance_lock.h"
#include "toval/logger.h"

#include <QMap>
#include <QString>
#include <QTimer>

#include <functional>

namespace Spectrometer {

class DataFolderGuard final
{
public:
    // The file in a data folder whose lock a running measurement holds, naming the program (its
    // pid, host, setup file and start time).
    static constexpr const char *kLockFileName = ".tessaro.lock";
    // How often a running measurement checks that its data folder lock is still in the folder.
    static constexpr int kCheckMs = 5000;

    // Called with true when the files must give way (no record may reach them, every file of
    // the folder closed and unlocked), with false when they may be written again.
    using HoldFiles = std::function<void(bool heldBack)>;

    // The lock's text names setupFile.
    DataFolderGuard(const QString &setupFile, HoldFiles holdFiles);
    DataFolderGuard(const DataFolderGuard &) = delete;
    DataFolderGuard &operator=(const DataFolderGuard &) = delete;

    // Takes the folder's lock into `lock`; ConfigurationError when another program holds it or
    // the lock cannot be taken in an existing folder (not writable, another account's file, a
    // pipe, a file system that refuses locks), naming the file. A folder that cannot be made is
    // used without, with a warning, until check finds it.
    void lock(Toval::InstanceLock &lock, const QString &folder);
    // Takes `folder` (as lock does) and checks it every checkMs from now on.
    void start(const QString &folder);
    // No more checks; the lock is kept until release.
    void stopChecking();
    // Gives the lock up.
    void release();
    // A running measurement moves to the folder whose lock `lock` holds (see lock): the old
    // folder's lock goes with `lock`, and files held back may be written again.
    void moveTo(const QString &folder, Toval::InstanceLock &lock);
    // The folder's name changed without a new lock (another name of the same folder), or
    // before the start.
    void setFolder(const QString &folder) { m_folder = folder; }
    // Sets the check's period (tests); a running check takes it at once.
    void setCheckMs(int ms);
    // Another program holds the folder: the files give way.
    [[nodiscard]] bool isHeldBack() const { return m_heldBack; }

    // While running: a lock whose file left the folder (the folder removed and made again, say),
    // or one not taken for want of a folder, is taken; when another program has taken the folder
    // meanwhile, the files give way until the folder is free again.
    void check();

    static QString folderInUseMessage(const QString &folder, const QMap<QString, QString> &holder);

private:
    [[nodiscard]] Toval::InstanceLock::Owner owner() const;
    void giveWay(const QMap<QString, QString> &holder);
    void takeBack();

    Log::Logger m_logger;
    QString m_setupFile;
    HoldFiles m_holdFiles;
    QString m_folder;
    Toval::InstanceLock m_lock;
    // Runs check while measuring.
    QTimer m_timer;
    int m_checkMs = kCheckMs;
    // The lock's file was found gone and not yet taken again.
    bool m_lockAway = false;
    // Another program took the folder: the files give way.
    bool m_heldBack = false;
    // The last failure to take the lock again, logged once.
    QString m_lockError;
};

} // namespace Spectrometer
