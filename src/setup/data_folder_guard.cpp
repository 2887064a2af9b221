#include "setup/data_folder_guard.h"

#include "toval/errors.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QSysInfo>

#include <utility>

namespace Spectrometer {

DataFolderGuard::DataFolderGuard(const QString &setupFile, HoldFiles holdFiles)
    : m_logger(Log::rootLogger(), QStringLiteral("configuration")), m_setupFile(setupFile),
      m_holdFiles(std::move(holdFiles))
{
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { check(); });
}

Toval::InstanceLock::Owner DataFolderGuard::owner() const
{
    return {
        {QStringLiteral("pid"), QString::number(QCoreApplication::applicationPid())},
        {QStringLiteral("host"), QSysInfo::machineHostName()},
        {QStringLiteral("setup"), QFileInfo(m_setupFile).absoluteFilePath()},
        {QStringLiteral("since"),
         QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))},
    };
}

void DataFolderGuard::setCheckMs(int ms)
{
    m_checkMs = ms;
    if (m_timer.isActive()) {
        m_timer.start(ms);
    }
}

void DataFolderGuard::start(const QString &folder)
{
    m_folder = folder;
    lock(m_lock, folder);
    m_timer.start(m_checkMs);
}

void DataFolderGuard::stopChecking()
{
    m_timer.stop();
}

void DataFolderGuard::release()
{
    m_lock.release();
}

void DataFolderGuard::moveTo(const QString &folder, Toval::InstanceLock &lock)
{
    m_folder = folder;
    // The old folder's lock goes with `lock`.
    m_lock.swap(lock);
    m_lockAway = false;
    if (m_heldBack) {
        m_heldBack = false;
        m_holdFiles(false);
    }
}

void DataFolderGuard::lock(Toval::InstanceLock &lock, const QString &folder)
{
    // The day files carry no setup name, so two measurements on one folder would interleave
    // their records in the same files, or one would lose every record to the other's file locks.
    QDir().mkpath(folder);
    switch (lock.acquire(QDir(folder).filePath(QLatin1String(kLockFileName)), owner())) {
    case Toval::InstanceLock::Result::Acquired:
        if (!lock.note().isEmpty()) {
            m_logger.log(Log::Level::Warning,
                         QStringLiteral("Data folder lock: %1").arg(lock.note()));
        }
        return;
    case Toval::InstanceLock::Result::Failed:
        if (!QFileInfo(folder).isDir()) {
            // No folder, so no other program writes there either; the file output reports
            // what it cannot write, and the lock is taken once the folder is there (a disk
            // mounted late).
            m_logger.log(Log::Level::Warning,
                         QStringLiteral("Cannot lock the data folder (%1); it is locked as soon "
                                        "as the folder exists")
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

void DataFolderGuard::check()
{
    if (m_folder.isEmpty()) {
        return;
    }
    const QString path = QDir(m_folder).filePath(QLatin1String(kLockFileName));
    const bool held = m_lock.isHeld() && m_lock.path() == path;
    if (held && m_lock.isStillAtPath()) {
        return;
    }
    if (held && !m_lockAway) {
        m_lockAway = true;
        m_logger.log(Log::Level::Warning,
                     QStringLiteral("The data folder lock %1 is no longer in the data folder "
                                    "(removed, or the folder removed or replaced); taking it "
                                    "again")
                         .arg(path));
    }
    // The folder is not made here: the file output makes it again as it writes.
    if (!QFileInfo(m_folder).isDir()) {
        return;
    }
    Toval::InstanceLock lock;
    switch (lock.acquire(path, owner())) {
    case Toval::InstanceLock::Result::Acquired:
        // The old lock (on a file no longer there) goes with `lock`.
        m_lock.swap(lock);
        m_logger.log(Log::Level::Warning,
                     (m_lockAway ? QStringLiteral("Took the data folder lock %1 again")
                                 : QStringLiteral("Took the data folder lock %1"))
                         .arg(path));
        m_lockAway = false;
        m_lockError.clear();
        takeBack();
        return;
    case Toval::InstanceLock::Result::Failed:
        if (lock.errorString() != m_lockError) {
            m_lockError = lock.errorString();
            m_logger.log(Log::Level::Error,
                         (lock.isRefusedByFileSystem()
                              ? QStringLiteral("Cannot lock the data folder again (%1): its file "
                                               "system does not support file locks")
                              : QStringLiteral("Cannot lock the data folder again (%1)"))
                             .arg(m_lockError));
        }
        return;
    case Toval::InstanceLock::Result::Held:
        break;
    }
    giveWay(lock.holder());
}

void DataFolderGuard::takeBack()
{
    if (!m_heldBack) {
        return;
    }
    m_heldBack = false;
    // Before the first record that the connection queues.
    m_holdFiles(false);
    m_logger.log(Log::Level::Warning,
                 QStringLiteral("Writing data files into %1 again").arg(m_folder));
}

void DataFolderGuard::giveWay(const QMap<QString, QString> &holder)
{
    if (m_heldBack) {
        return;
    }
    // Two programs writing one folder would fight over its day files: this one, which lost the
    // folder, gives way. It goes on measuring (screen, remote clients) and takes the folder back
    // when the other program has stopped.
    m_heldBack = true;
    m_holdFiles(true);
    m_logger.log(Log::Level::Error,
                 QStringLiteral("%1. This measurement lost the folder's lock (the folder or "
                                "the lock file was removed) and writes no data files until "
                                "that program stops")
                     .arg(folderInUseMessage(m_folder, holder)));
}

} // namespace Spectrometer
