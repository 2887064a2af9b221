#pragma once

// A real slow disk for tests: the delayfs pass-through mounted on a folder of its own, every
// write() into it waiting as long as the test says (a network share, a failing stick), or without
// end while frozen; or one that refuses every lock (a share mounted without locks). Unmounted,
// and every waiting write let go, when it goes.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>

namespace TestSupport {

class SlowDisk
{
public:
    enum class Locks
    {
        Kept,
        // flock() and fcntl() locks fail with ENOLCK.
        Refused,
    };

    // Mounted below a temporary folder; isMounted() says whether it worked.
    explicit SlowDisk(int delayMs, Locks locks = Locks::Kept)
    {
#ifdef TESSARO_DELAYFS
        if (!m_dir.isValid() || !QDir().mkpath(backing()) || !QDir().mkpath(path())) {
            return;
        }
        setDelayMs(delayMs);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (locks == Locks::Refused) {
            environment.insert(QStringLiteral("DELAYFS_REFUSE_LOCKS"), QStringLiteral("1"));
        }
        // The program returns once the file system is mounted, serving it from the background.
        QProcess mount;
        mount.setProcessChannelMode(QProcess::ForwardedChannels);
        mount.setProcessEnvironment(environment);
        mount.start(
            QStringLiteral(TESSARO_DELAYFS),
            {backing(), control(), path(), QStringLiteral("-o"), QStringLiteral("auto_unmount")});
        m_mounted = mount.waitForFinished(-1) && mount.exitStatus() == QProcess::NormalExit &&
                    mount.exitCode() == 0 && isFuse(path());
#else
        (void)delayMs;
        (void)locks;
#endif
    }
    ~SlowDisk()
    {
        if (!m_mounted) {
            return;
        }
        setDelayMs(0);
        const QString fusermount = QStandardPaths::findExecutable(QStringLiteral("fusermount3"));
        if (fusermount.isEmpty() ||
            QProcess::execute(fusermount, {QStringLiteral("-u"), QStringLiteral("-z"), path()}) !=
                0) {
            ::umount2(QFile::encodeName(path()).constData(), MNT_DETACH);
        }
    }
    SlowDisk(const SlowDisk &) = delete;
    SlowDisk &operator=(const SlowDisk &) = delete;

    [[nodiscard]] bool isMounted() const
    {
        return m_mounted;
    }
    // The slow folder.
    [[nodiscard]] QString path() const
    {
        return m_dir.filePath(QStringLiteral("slow"));
    }
    // Every write from now on waits this long; a write already waiting takes the new value.
    void setDelayMs(int ms)
    {
        QFile file(control());
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            file.write(QByteArray::number(ms));
        }
    }
    // No write ends until the delay is set lower again.
    void freeze()
    {
        setDelayMs(1'000'000'000);
    }

private:
    [[nodiscard]] QString backing() const
    {
        return m_dir.filePath(QStringLiteral("backing"));
    }
    [[nodiscard]] QString control() const
    {
        return m_dir.filePath(QStringLiteral("delay-ms"));
    }
    static bool isFuse(const QString &folder)
    {
        struct statfs info = {};
        constexpr long kFuseSuperMagic = 0x65735546;
        return ::statfs(QFile::encodeName(folder).constData(), &info) == 0 &&
               long(info.f_type) == kFuseSuperMagic;
    }

    QTemporaryDir m_dir;
    bool m_mounted = false;
};

} // namespace TestSupport
