#include "toval/background_job.h"

#include "toval/errors.h"

#include <QMetaObject>

#include <pthread.h>

#include <stdexcept>

namespace Toval {

struct BackgroundJob::Control::Shared
{
    std::atomic<bool> cancelRequested{false};
    // Outlives the work: the job's destructor waits for the work's thread, and calls posted to
    // it after that are dropped with the object.
    BackgroundJob *job = nullptr;
};

BackgroundJob::Control::Control(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

bool BackgroundJob::Control::isCancelRequested() const
{
    return m_shared->cancelRequested.load();
}

void BackgroundJob::Control::progress(int value, const QString &text)
{
    BackgroundJob *job = m_shared->job;
    // Posted events to one receiver keep their order, so the work's progress and its end
    // arrive as they were sent.
    QMetaObject::invokeMethod(
        job, [job, value, text] { emit job->progress(value, text); }, Qt::QueuedConnection);
}

BackgroundJob::BackgroundJob(Work work, QObject *parent)
    : QObject(parent), m_work(std::move(work)), m_shared(std::make_shared<Control::Shared>())
{
    m_shared->job = this;
    qRegisterMetaType<Toval::BackgroundJob::End>();
}

BackgroundJob::~BackgroundJob()
{
    m_shared->cancelRequested = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    // Events the work posted after this point are dropped with the object.
}

void BackgroundJob::start()
{
    if (m_started) {
        throw std::logic_error("BackgroundJob::start called twice");
    }
    m_started = true;
    m_running = true;
    emit started();
    m_thread = std::thread([this, shared = m_shared, work = m_work] {
        ::pthread_setname_np(::pthread_self(), "background-job");
        Control control(shared);
        End end = End::Done;
        QString error;
        try {
            work(control);
            if (control.isCancelRequested()) {
                end = End::Cancelled;
            }
        } catch (const std::exception &e) {
            end = End::Failed;
            error = Toval::errorText(e);
        } catch (...) {
            end = End::Failed;
            error = QStringLiteral("Unknown error");
        }
        // `this` is alive here: its destructor joins this thread before it goes.
        QMetaObject::invokeMethod(
            this, [this, end, error] { workEnded(end, error); }, Qt::QueuedConnection);
    });
}

void BackgroundJob::cancel()
{
    m_shared->cancelRequested = true;
}

bool BackgroundJob::isCancelRequested() const
{
    return m_shared->cancelRequested.load();
}

void BackgroundJob::workEnded(End end, const QString &errorText)
{
    if (m_thread.joinable()) {
        m_thread.join();
    }
    m_running = false;
    m_end = end;
    m_errorText = errorText;
    emit finished(end, errorText);
}

} // namespace Toval
