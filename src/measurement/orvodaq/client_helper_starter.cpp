/*
 * Orders pass through a mutex-guarded queue to a single worker thread, which the first order
 * creates and which handles them oldest first. Launching and sending run with the mutex released,
 * so callers of start() do not wait behind a launch. The destructor raises the stop flag, wakes
 * the worker and joins it.
 */
#include "measurement/orvodaq/client_helper_starter.h"

#include "helperprocess/script_process.h"

#include <QMetaObject>
#include <QObject>

#include <pthread.h>

#include <utility>

namespace Spectrometer {

ClientHelperStarter::ClientHelperStarter(QObject *receiver) : m_receiver(receiver) {}

ClientHelperStarter::~ClientHelperStarter()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex, so the worker cannot miss it between testing its condition and
        // going to sleep.
        m_stopping = true;
        m_orders.clear();
    }
    m_wake.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void ClientHelperStarter::start(const QString &program, const QByteArray &firstMessage,
                                std::chrono::milliseconds bound, Started started)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_orders.push_back(Order{program, firstMessage, bound, std::move(started)});
        if (!m_thread.joinable()) {
            m_thread = std::thread([this] { loop(); });
        }
    }
    m_wake.notify_one();
}

void ClientHelperStarter::loop()
{
    ::pthread_setname_np(::pthread_self(), "helper-starter");
    for (;;) {
        Order order;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_orders.empty(); });
            // Tested before the queue is touched: on a stop the queue may be empty, and front()
            // would be undefined.
            if (m_stopping) {
                return;
            }
            order = std::move(m_orders.front());
            m_orders.pop_front();
        }
        // Counted from here, so time spent queued is free. Launch and send share it: with a bound
        // of 5 s, a launch taking 3 leaves the send 2.
        const auto deadline = HelperProcess::ScriptProcess::Clock::now() + order.bound;
        QString error;
        std::unique_ptr<HelperProcess::ScriptProcess> process =
            HelperProcess::ScriptProcess::start(order.program, {}, deadline, &error);
        if (process && !process->channel().send(order.firstMessage, deadline)) {
            // Leaves the receiver a null process alongside the error.
            process.reset();
            error = QStringLiteral("it did not take its start within %1 s")
                        .arg(order.bound.count() / 1000);
        }
        // Shared: a queued call's function is copied.
        auto holder =
            std::make_shared<std::unique_ptr<HelperProcess::ScriptProcess>>(std::move(process));
        if (m_receiver) {
            QMetaObject::invokeMethod(
                m_receiver,
                [holder, error, started = std::move(order.started)] {
                    started(std::move(*holder), error);
                },
                Qt::QueuedConnection);
        }
    }
}

} // namespace Spectrometer
