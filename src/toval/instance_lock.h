#pragma once

// A lock that one running program holds for as long as it uses something (a data folder, a local
// socket name): an exclusive flock() on a small file whose text names the holder. The kernel
// releases the lock when the holder's descriptor closes, also when the program dies, so a crash
// leaves no stale lock behind; the file itself stays, since removing it would let a waiter lock
// the removed file while a newcomer locks a new one.

#include "toval/regular_file.h"

#include <QMap>
#include <QString>
#include <QVector>

#include <utility>

namespace Toval {

class InstanceLock final
{
public:
    enum class Result
    {
        Acquired,
        Held,  // another open descriptor holds it, in this process or another
        Failed // the file could not be opened or locked: see errorString
    };

    // Lines of "key=value" that the holder writes into the file.
    using Owner = QVector<std::pair<QString, QString>>;

    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    // Takes the lock on the file at path without waiting, creating the file (mode 0600) when it
    // is missing. A symbolic link or anything but a plain file at path is refused, and so is a
    // file this account cannot open for writing (Failed, naming the file's owner). A lock held
    // by a process whose account cannot write the folder is not honoured: a fresh file is put
    // in its place (see note). Once held, the file's text is replaced by the owner's lines. A
    // lock already held by this object is released first. Never blocks.
    Result acquire(const QString &path, const Owner &owner);
    // Gives the lock up; the file stays.
    void release();

    [[nodiscard]] bool isHeld() const { return m_fd.isOpen(); }
    [[nodiscard]] const QString &path() const { return m_path; }
    // Why the last acquire failed.
    [[nodiscard]] const QString &errorString() const { return m_error; }
    // After Failed: the file opened, but its file system does not support locks (a network
    // share mounted without them, say), so no permission would help.
    [[nodiscard]] bool isRefusedByFileSystem() const { return m_refusedByFileSystem; }
    // After Failed: the disk failed the call (an input/output error, a full disk or quota), a
    // fault that may pass, not a refusal that stays until someone changes something.
    [[nodiscard]] bool isDiskFault() const { return m_diskFault; }
    // After Held: what the holder wrote (empty when it has not written yet), with "pid" the
    // kernel's word for the holding process when it can be known (the file's text then only
    // when it names that process), and "user" its account when that is not this one.
    [[nodiscard]] const QMap<QString, QString> &holder() const { return m_holder; }
    // After Acquired: what was done to get the lock that is worth a log line; usually empty.
    [[nodiscard]] const QString &note() const { return m_note; }
    // Held, and the path still names the locked file (nobody removed it or its folder, or put
    // another file in its place).
    [[nodiscard]] bool isStillAtPath() const;

    // The account's name, else "uid N".
    static QString accountName(unsigned uid);

    // Swaps two locks, so a lock can be taken on a new file before the old one is given up.
    void swap(InstanceLock &other) noexcept;

private:
    Result lockHeldFile(int fd, quint64 device, quint64 inode, const QByteArray &native,
                        const Owner &owner);
    static void writeOwner(int fd, const Owner &owner);

    FileDescriptor m_fd;
    QString m_path;
    QString m_error;
    QMap<QString, QString> m_holder;
    QString m_note;
    bool m_refusedByFileSystem = false;
    bool m_diskFault = false;
};

} // namespace Toval
