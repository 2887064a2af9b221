#pragma once

// SIGTERM, SIGINT and SIGHUP as a Qt signal in the main thread. The handler only writes the signal
// number into a self-pipe; a socket notifier reads it in the event loop, where the program can
// stop (a measurement as cleanly as at a desktop shutdown, a simulator by quitting its loop).

#include <QObject>
#include <QSocketNotifier>

#include <memory>

namespace Toval {

class TerminationSignals final : public QObject
{
    Q_OBJECT

public:
    // The process-wide instance, made (and the handlers installed) at the first call; call it in
    // the main thread. Null when the pipe or a handler could not be set up.
    static TerminationSignals *instance();
    // True once one of the signals has arrived (after instance() installed the handlers), and
    // from then on: the process is asked to end. Work that holds the main thread, so that the
    // event loop cannot deliver received(), asks it to end early. Safe from any thread.
    static bool requested();

    ~TerminationSignals() override;

signals:
    void received(int signalNumber);

private:
    TerminationSignals(int readFd, QObject *parent);
    void readPipe();

    int m_readFd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace Toval
