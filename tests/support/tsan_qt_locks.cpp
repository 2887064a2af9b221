// Linked into each test program of the ThreadSanitizer tree only (TESSARO_TSAN).
//
// Qt as Debian ships it is not built with ThreadSanitizer. QMutex::lock and unlock, the contended
// path of QBasicMutex, QWaitCondition's wait and QThreadPool's hand-off of a job run inside
// libQt5Core, unseen, so data that this project guards with a QMutex, or hands to a pool's
// thread, looked unguarded. These definitions stand in front of Qt's for the calls this program
// makes (the program's own symbols come first), call Qt's own and tell the checker what they did:
// a lock acquires the mutex, an unlock releases it, a job starts after it was handed over. The
// mutex's uncontended path is inline and already seen as atomic operations on the same address.

#include <QDeadlineTimer>
#include <QMutex>
#include <QRunnable>
#include <QThreadPool>
#include <QWaitCondition>

#include <dlfcn.h>

#include <cstdlib>
#include <functional>
#include <utility>

extern "C" void __tsan_acquire(void *address);
extern "C" void __tsan_release(void *address);

namespace {

// Qt's own definition of a function that this file defines too.
template <typename Function> Function qtOwn(const char *mangled)
{
    void *found = dlsym(RTLD_NEXT, mangled);
    if (!found) {
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

} // namespace

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto own = qtOwn<void (*)(QMutex *)>("_ZN6QMutex4lockEv");
    own(this);
    __tsan_acquire(this);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto own = qtOwn<bool (*)(QMutex *, int)>("_ZN6QMutex7tryLockEi");
    const bool locked = own(this, timeout);
    if (locked) {
        __tsan_acquire(this);
    }
    return locked;
}

void QMutex::unlock() noexcept
{
    static const auto own = qtOwn<void (*)(QMutex *)>("_ZN6QMutex6unlockEv");
    __tsan_release(this);
    own(this);
}

void QBasicMutex::lockInternal() QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto own = qtOwn<void (*)(QBasicMutex *)>("_ZN11QBasicMutex12lockInternalEv");
    own(this);
    __tsan_acquire(this);
}

bool QBasicMutex::lockInternal(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto own = qtOwn<bool (*)(QBasicMutex *, int)>("_ZN11QBasicMutex12lockInternalEi");
    const bool locked = own(this, timeout);
    if (locked) {
        __tsan_acquire(this);
    }
    return locked;
}

void QBasicMutex::unlockInternal() noexcept
{
    static const auto own = qtOwn<void (*)(QBasicMutex *)>("_ZN11QBasicMutex14unlockInternalEv");
    __tsan_release(this);
    own(this);
}

// The wait lets the mutex go and takes it again inside Qt.
bool QWaitCondition::wait(QMutex *lockedMutex, QDeadlineTimer deadline)
{
    static const auto own = qtOwn<bool (*)(QWaitCondition *, QMutex *, QDeadlineTimer)>(
        "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    __tsan_release(lockedMutex);
    const bool woken = own(this, lockedMutex, deadline);
    __tsan_acquire(lockedMutex);
    return woken;
}

bool QWaitCondition::wait(QMutex *lockedMutex, unsigned long time)
{
    static const auto own = qtOwn<bool (*)(QWaitCondition *, QMutex *, unsigned long)>(
        "_ZN14QWaitCondition4waitEP6QMutexm");
    __tsan_release(lockedMutex);
    const bool woken = own(this, lockedMutex, time);
    __tsan_acquire(lockedMutex);
    return woken;
}

namespace {

// A job as this program's own runnable: every write to it happens here, before it is handed
// over, and its run starts by taking that hand-over.
class HandedOverJob final : public QRunnable
{
public:
    explicit HandedOverJob(std::function<void()> job) : m_job(std::move(job)) {}

    void run() override
    {
        __tsan_acquire(this);
        m_job();
    }

private:
    std::function<void()> m_job;
};

} // namespace

void QThreadPool::start(std::function<void()> functionToRun, int priority)
{
    auto *job = new HandedOverJob(std::move(functionToRun));
    __tsan_release(job);
    start(static_cast<QRunnable *>(job), priority);
}
