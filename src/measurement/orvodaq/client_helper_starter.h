#pragma once

// Starts the helpers of clients' code off the driver's thread: one thread of its own takes the
// orders in turn, starts each helper through its launcher and sends it its first message, and
// hands the process (or why it could not be started) back on the receiver's thread by a queued
// call. The driver's thread never waits for a process.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class QObject;

namespace HelperProcess {
class ScriptProcess;
}

namespace Spectrometer {

class ClientHelperStarter final
{
public:
    // Called on the receiver's thread; process is null when it could not be started, with error.
    using Started = std::function<void(std::unique_ptr<HelperProcess::ScriptProcess> process,
                                       const QString &error)>;

    // receiver: whose thread the answers come on; not owned. Without it no answer comes.
    explicit ClientHelperStarter(QObject *receiver);
    // Waits for the start in progress (at most its bound); the orders not begun are dropped.
    ~ClientHelperStarter();
    ClientHelperStarter(const ClientHelperStarter &) = delete;
    ClientHelperStarter &operator=(const ClientHelperStarter &) = delete;

    // Starts program, sends it firstMessage, both within bound.
    void start(const QString &program, const QByteArray &firstMessage,
               std::chrono::milliseconds bound, Started started);

private:
    struct Order
    {
        QString program;
        QByteArray firstMessage;
        std::chrono::milliseconds bound{0};
        Started started;
    };

    void loop();

    // Not owned; alive while the thread runs (its owner ends this object first).
    QObject *m_receiver = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Order> m_orders; // guarded by m_mutex
    bool m_stopping = false;    // guarded by m_mutex
    std::thread m_thread;
};

} // namespace Spectrometer
