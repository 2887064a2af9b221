#pragma once

// Faults that need a second account on the machine: "nobody" holding a file lock, or this
// process's file access made that of "nobody" for one call. Both need root; tests skip without.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <pwd.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <unistd.h>

namespace TestSupport {

constexpr uid_t kNobody = 65534;

// Empty when the faults can be made here, else why not (for GTEST_SKIP).
inline QString foreignAccountUnavailable()
{
    if (::geteuid() != 0) {
        return QStringLiteral("needs root to act as the account nobody");
    }
    if (::access("/usr/sbin/runuser", X_OK) != 0 && ::access("/sbin/runuser", X_OK) != 0) {
        return QStringLiteral("runuser is missing");
    }
    if (::getpwuid(kNobody) == nullptr) {
        return QStringLiteral("there is no account nobody (uid 65534)");
    }
    return QString();
}

// Runs `flock` as nobody on a file it may only read, holding the lock through a read-only
// descriptor until destroyed. The lock's holder is the shell that `flock` starts, as nobody:
// killing `runuser` does not end it, so it is ended by its own process id.
class ForeignFlock
{
public:
    explicit ForeignFlock(const QString &path)
    {
        m_process.setProgram(QStringLiteral("runuser"));
        m_process.setArguments({QStringLiteral("-u"), QStringLiteral("nobody"),
                                QStringLiteral("--"), QStringLiteral("flock"), QStringLiteral("-n"),
                                path, QStringLiteral("sh"), QStringLiteral("-c"),
                                QStringLiteral("echo locked $$; exec sleep 600")});
        m_process.start();
        QByteArray said;
        while (m_process.state() != QProcess::NotRunning && !said.contains('\n')) {
            m_process.waitForReadyRead(1000);
            said += m_process.readAllStandardOutput();
        }
        if (said.startsWith("locked ")) {
            m_holder = static_cast<pid_t>(said.mid(7).trimmed().toLongLong());
        }
        m_locked = m_process.state() == QProcess::Running && m_holder > 0;
    }
    ~ForeignFlock()
    {
        if (m_holder > 0) {
            ::kill(m_holder, SIGKILL);
        }
        m_process.kill();
        m_process.waitForFinished();
    }
    ForeignFlock(const ForeignFlock &) = delete;
    ForeignFlock &operator=(const ForeignFlock &) = delete;

    [[nodiscard]] bool isLocked() const { return m_locked; }
    [[nodiscard]] qint64 pid() const { return m_process.processId(); }

private:
    QProcess m_process;
    pid_t m_holder = 0;
    bool m_locked = false;
};

// Runs fn on a thread whose file access is that of `uid` (setfsuid changes only the calling
// thread). False when fn had not returned after `patienceMs`: it is then blocked, and its thread
// is left to the end of the process.
inline bool runWithFileAccessOf(uid_t uid, const std::function<void()> &fn, int patienceMs = 60'000)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([uid, fn, done] {
        ::setfsgid(uid);
        ::setfsuid(uid);
        fn();
        ::setfsuid(0);
        ::setfsgid(0);
        done->set_value();
    }).detach();
    return finished.wait_for(std::chrono::milliseconds(patienceMs)) == std::future_status::ready;
}

} // namespace TestSupport
