#pragma once

// Stops the components of one measurement in the order of the data flow, each deleted in its own
// thread once the one before is gone, then ends their threads; waits for the file output while it
// still writes, and counts what it gives up on. Lives in the thread that stops (the GUI's).

#include "datafiles/plain_file_output.h"
#include "toval/computer_clock.h"
#include "toval/logger.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>

namespace Spectrometer {

struct StopWake;

class ComponentStopper final : public QObject
{
    Q_OBJECT

public:
    // One component as the stopper takes it: the object, and what empties its owner's typed
    // handle just before it is deleted (the owner's accessors then no longer reach it).
    struct Component
    {
        QPointer<QObject> object;
        std::function<void()> letGo;
    };

    // Each may be empty. The queue, when it is an inversion queue in another thread, goes once
    // its workers are idle, so the last records are still inverted.
    struct Components
    {
        Component instrument;
        Component dataproc;
        Component queue;
        Component fileOutput;
        Component remoteServer;
        // The file output's backlog; outlives the file output, which the stop may leave behind.
        std::shared_ptr<WriterBacklog> writerBacklog;
    };

    // How long the stop waits for the components, then for the late ones, and then for the
    // threads.
    static constexpr int kComponentStopMs = 5000;
    static constexpr int kComponentGraceMs = 2000;
    static constexpr int kThreadStopMs = 10'000;
    // How often the stop looks whether a thread that said it finished has ended.
    static constexpr int kPollMs = 100;
    // How long the stop waits for a file output that takes no line at all before it gives up on
    // the lines still queued (and counts them). Far longer than one slow write of a healthy
    // medium (a stick busy erasing, a network share that reconnects, a few seconds at most), and
    // short enough that the count is said before a service manager's stop timeout (90 s by
    // default) kills the program. While the file output takes lines, the stop waits on, up to
    // kWriterDrainMs.
    static constexpr int kWriterStallMs = 30'000;
    // How long after its beginning the stop waits at most for a file output that still takes
    // lines, but too slowly to write what it holds (a disk whose every write takes a large
    // fraction of a second, behind a long backlog). A service manager kills a program that has
    // not ended 90 s after asking it to (systemd's default); what is left of the stop then (the
    // other threads, kThreadStopMs at most) and the program's exit must fit before that, and the
    // count of what was given up must reach the log.
    static constexpr int kWriterDrainMs = 75'000;
    // How often the stop looks at the file output's progress while waiting for it.
    static constexpr int kWriterPollMs = 1000;

    // What the program's end says of the components a stop gave up on.
    static inline const QString kComponentsLeft =
        QStringLiteral("the stop gave up on components that did not end, so what they wrote last "
                       "may not be on the disk");

    ComponentStopper();
    // Stops and waits for the stop (stopAndWait) when one is running.
    ~ComponentStopper() override;
    ComponentStopper(const ComponentStopper &) = delete;
    ComponentStopper &operator=(const ComponentStopper &) = delete;

    // What a component thread carries, as far as the stop cares.
    enum class ThreadRole
    {
        Component,
        // The file output's: left to delete itself when the stop gives up on the file output.
        FileOutput,
    };

    // A thread that a component runs on, before it starts; the stopper ends it at the stop and
    // deletes it once it has ended.
    void adoptThread(QThread *thread, ThreadRole role = ThreadRole::Component);
    // Begins the stop and returns: deletes the instrument, the processor and the queue, each
    // once the one before is gone, then the remote server and the file output, so the last
    // records still reach the files. Then ends the threads. Driven by the components' ends and a
    // timer of the calling thread (about 17 s for the components and 10 s for the threads at
    // most, longer while the file output writes); it ends with stopped(), which comes at once
    // when nothing ran on another thread. A call while stopping does nothing.
    void stop(const Components &components);
    // The stop, waited for: blocks the calling thread without handling its events until the
    // stop has ended. Nothing the components do while ending needs the calling thread.
    void stopAndWait();
    // Between stop and stopped().
    [[nodiscard]] bool isStopping() const { return m_phase != Phase::None; }
    // After the stop: the file output is gone (not left behind in a write the disk does not
    // finish).
    [[nodiscard]] bool isFileOutputGone() const { return m_fileOutput.isNull(); }
    // How long stop waits for the components in all before it reports those left
    // (kComponentStopMs unless set).
    void setComponentStopMs(int ms) { m_componentStopMs = ms; }
    // Sets kWriterStallMs (tests).
    void setWriterStallMs(int ms) { m_writerStallMs = ms; }
    // Sets kWriterDrainMs (tests).
    void setWriterDrainMs(int ms) { m_writerDrainMs = ms; }
    // Lines and records the stop gave up on because the disk took none for kWriterStallMs, or
    // did not write them within kWriterDrainMs of the stop; 0 when every queued line was
    // written; with the lines dropped while the writer's queue was full.
    [[nodiscard]] qint64 linesLostAtStop() const { return m_linesLostAtStop; }
    // The threads that a stop of this process gave up on and that have not ended yet: file
    // outputs still inside a write or a close the disk does not finish, or closing their files
    // once it let go; folder guards inside a look at a hung disk. Such a thread cannot be waited
    // for: the program ends without tearing down what it may still use (the loggers) while one
    // runs. The stopping thread only.
    [[nodiscard]] static int threadsLeftRunning();
    // Leaves a thread that cannot be waited for to end by itself (asked to quit already); it is
    // counted by threadsLeftRunning (and the program's end, Toval::LeftRunning, says `what`) until
    // it has ended, then deleted. The stopping thread only.
    static void leaveRunning(QThread *thread, const QString &what = kComponentsLeft);
    // As leaveRunning, for a thread that only reads (a setup's load held by its disk): the
    // program does not tear down while it runs, but nothing of it is lost.
    static void leaveReading(QThread *thread);
    [[nodiscard]] static int readersLeftRunning();

signals:
    // The stop has ended: the components are gone (or reported), the threads ended.
    void stopped();

private:
    enum class Phase
    {
        None,
        Instrument,
        Dataproc,
        Queue,
        // All components asked to go; waiting for them within the components' limit.
        Components,
        // Some did not go in time: kComponentGraceMs more for the late ones.
        Grace,
        Threads,
    };

    // One step of the stop: moves on as far as the components and threads allow, then arms the
    // timer for the present phase's limit. Called by stop, on each component's or thread's end
    // and on the timer.
    void advance();
    // The threads' phase: deletes the threads that have ended; true once the stop has finished.
    bool advanceThreads(bool late);
    // Reports the components still alive at the components' limit and begins the grace.
    void reportLateComponents();
    // Deletes the instrument once the data processor, which hands it the final records, has let go
    // of it on its own thread.
    void deleteInstrument();
    void deleteQueue();
    // Deletes the remote server and the file output, once.
    void deleteReceivers();
    // Asks every component thread to end and gives them kThreadStopMs from now.
    void quitThreads();
    bool recordSendersAlive() const;
    bool receiversAlive() const;
    // Late in the stop with only the file output left: true while it still takes lines within
    // the drain's bound (the phase's limit is then moved to the next look); false once it took
    // none for m_writerStallMs or the bound has passed, after the lines left were counted and
    // reported.
    bool waitForWriter();
    // Counts and reports what the file output still holds; `reason` ends the summary line.
    void giveUpOnWriter(const QString &reason);
    void finish();

    Log::Logger m_logger;
    QList<QPointer<QThread>> m_threads;
    // The adopted thread of role FileOutput.
    QPointer<QThread> m_fileOutputThread;
    int m_componentStopMs = kComponentStopMs;
    int m_writerStallMs = kWriterStallMs;
    int m_writerDrainMs = kWriterDrainMs;
    std::shared_ptr<WriterBacklog> m_writerBacklog;
    // The backlog's taken count at the stop's last look, and when it last grew (m_clock).
    quint64 m_writerTakenSeen = 0;
    qint64 m_writerProgressMs = 0;
    bool m_writerWaitSaid = false;
    // The stop gave up on the file output.
    bool m_writerGivenUp = false;
    qint64 m_linesLostAtStop = 0;

    Phase m_phase = Phase::None;
    Toval::Stopwatch m_clock;
    // The present phase's limit, in ms on m_clock.
    qint64 m_limitMs = 0;
    // A child: it goes to the stopper's thread with it.
    QTimer m_timer;
    // The components as given to stop; each leaves it as it is deleted.
    Components m_components;
    // The components as plain objects from the start of the stop: their typed handles go as each
    // is deleted.
    QPointer<QObject> m_instrument;
    QPointer<QObject> m_dataproc;
    QPointer<QObject> m_queue;
    QPointer<QObject> m_fileOutput;
    QPointer<QObject> m_remoteServer;
    bool m_receiversDeleted = false;
    // Told by the components' threads as each component or thread ends; stopAndWait waits on it.
    std::shared_ptr<StopWake> m_wake;
};

// Deletes the object now when it lives in the calling thread, else in its own thread.
void deleteComponent(QPointer<QObject> object);

} // namespace Spectrometer
