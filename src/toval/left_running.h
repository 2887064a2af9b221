#pragma once

// The one list of work the program has stopped waiting for: threads a stop gave up on, a setup's
// load its files still hold, the file jobs still running when the end's wait has passed. The
// program's end (ProgramEnd) reads it after its bounded waits: while anything in it still runs
// the process ends without tearing down, since that work may yet log or write into objects a
// teardown destroys.

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>

#include <memory>

namespace Toval {

class LeftRunning final
{
public:
    LeftRunning() = delete;

    // What may be lost when such work is cut short by the end of the process.
    enum class Loss
    {
        // It only reads (a setup's load): nothing of the user's is lost.
        Nothing,
        // It writes (a file output, a layout, a comment): what it wrote last may not be on the
        // disk.
        Writes,
    };

    // Leaves a thread (asked to end already) to end by itself: counted under `what` until it has
    // ended, then deleted by the event loop of the calling thread. `what` is the clause the
    // program's end says of it ("the load of a measurement setup had not ended (its files did not
    // answer)"). The calling thread is the one that reads the list (the GUI's), and owns the
    // thread object.
    static void leave(QThread *thread, Loss loss, const QString &what);

    // Counts work that nobody waits for (a thread of its own, detached) under `what` for as long
    // as the returned token lives: the work holds it, and lets it go as its last step. Any thread.
    [[nodiscard]] static std::shared_ptr<void> hold(Loss loss, const QString &what);

    // One kind of work still running.
    struct Entry
    {
        QString what;
        Loss loss = Loss::Nothing;
        int count = 0;
    };
    // What still runs: the threads left and the work held (by `what`), then the file jobs not
    // ended. Empty when nothing does. The thread that leaves threads.
    [[nodiscard]] static QList<Entry> running();
    // The threads left and the work held with that loss that still run. The thread that leaves
    // threads.
    [[nodiscard]] static int threadsRunning(Loss loss);
};

} // namespace Toval
