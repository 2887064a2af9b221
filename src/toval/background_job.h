#pragma once

// A long piece of work (reading files, writing or exporting a store) run on a thread of its own,
// so that the GUI thread keeps its one event loop: progress and the end come back as signals on
// the job's thread, and a cancel is a flag the work reads where it can stop.

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace Toval {

class BackgroundJob final : public QObject
{
    Q_OBJECT

public:
    // What the work sees of its job; safe to use from the work's thread only.
    class Control
    {
    public:
        // True once cancel() was called (or the job is being destroyed): the work should stop
        // at its next safe point.
        [[nodiscard]] bool isCancelRequested() const;
        // Queued to the job's thread in the order of the calls.
        void progress(int value, const QString &text = QString());

    private:
        friend class BackgroundJob;
        struct Shared;
        explicit Control(std::shared_ptr<Shared> shared);
        std::shared_ptr<Shared> m_shared;
    };

    enum class End
    {
        Done,
        // The work returned after a cancel was asked for.
        Cancelled,
        // The work threw; errorText() holds the exception's text.
        Failed
    };
    Q_ENUM(End)

    using Work = std::function<void(Control &)>;

    explicit BackgroundJob(Work work, QObject *parent = nullptr);
    // A job still running is cancelled and waited for: the work must read the flag often and
    // must never wait for the job's thread, or this blocks.
    ~BackgroundJob() override;
    BackgroundJob(const BackgroundJob &) = delete;
    BackgroundJob &operator=(const BackgroundJob &) = delete;

    // Starts the work on a new thread; once only.
    void start();
    void cancel();

    [[nodiscard]] bool isRunning() const { return m_running; }
    [[nodiscard]] bool isCancelRequested() const;
    // Valid once finished was emitted.
    [[nodiscard]] End end() const { return m_end; }
    [[nodiscard]] const QString &errorText() const { return m_errorText; }

signals:
    void started();
    void progress(int value, const QString &text);
    // After every progress of the work, on the job's thread; the job may be deleted from here.
    void finished(Toval::BackgroundJob::End end, const QString &errorText);

private:
    void workEnded(End end, const QString &errorText);

    Work m_work;
    std::shared_ptr<Control::Shared> m_shared;
    std::thread m_thread;
    bool m_started = false;
    bool m_running = false;
    End m_end = End::Done;
    QString m_errorText;
};

} // namespace Toval
