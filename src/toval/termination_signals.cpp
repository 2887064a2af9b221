#include "toval/termination_signals.h"

#include <QCoreApplication>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Written only before the handlers are installed; the handler reads it.
int g_writeFd = -1;
// Set by the handler: a lock-free atomic is safe to write there and to read from any thread.
std::atomic<bool> g_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void onTerminationSignal(int signalNumber)
{
    g_requested.store(true, std::memory_order_relaxed);
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // A full pipe already holds a wake-up; losing this byte loses nothing.
    [[maybe_unused]] const ssize_t written = ::write(g_writeFd, &byte, 1);
    errno = savedErrno;
}

bool installHandler(int signalNumber)
{
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(signalNumber, &action, nullptr) == 0;
}

} // namespace

namespace Toval {

TerminationSignals *TerminationSignals::instance()
{
    static TerminationSignals *theInstance = []() -> TerminationSignals * {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            return nullptr;
        }
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        g_writeFd = fds[1];
        // A child of the application, so it goes with it.
        auto *termination = new TerminationSignals(fds[0], QCoreApplication::instance());
        for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
            if (!installHandler(signalNumber)) {
                return nullptr;
            }
        }
        return termination;
    }();
    return theInstance;
}

bool TerminationSignals::requested()
{
    return g_requested.load(std::memory_order_relaxed);
}

TerminationSignals::TerminationSignals(int readFd, QObject *parent)
    : QObject(parent), m_readFd(readFd),
      m_notifier(std::make_unique<QSocketNotifier>(readFd, QSocketNotifier::Read))
{
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &TerminationSignals::readPipe);
}

TerminationSignals::~TerminationSignals()
{
    // The handlers stay installed and keep writing into the other end, which stays open; only
    // nobody reads any more.
    m_notifier.reset();
}

void TerminationSignals::readPipe()
{
    unsigned char bytes[16];
    ssize_t count = 0;
    while ((count = ::read(m_readFd, bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < count; ++i) {
            emit received(bytes[i]);
        }
    }
}

} // namespace Toval

#include "moc_termination_signals.cpp"
