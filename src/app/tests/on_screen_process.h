#pragma once

// A program the tests start under xvfb-run. xvfb-run runs the X server and the program as its
// children, and QProcess ends only xvfb-run itself: a test that failed before it stopped the
// program would leave both running. Started through setsid, xvfb-run leads a process group of
// its own, which goes whole with this object.

#include <QProcess>
#include <QString>
#include <QStringList>

#include <csignal>

class OnScreenProcess final : public QProcess
{
public:
    OnScreenProcess()
    {
        connect(this, &QProcess::started, this, [this] { m_group = processId(); });
    }
    ~OnScreenProcess() override
    {
        if (m_group > 0) {
            ::kill(-static_cast<pid_t>(m_group), SIGKILL);
        }
        if (state() != QProcess::NotRunning) {
            waitForFinished();
        }
    }
    OnScreenProcess(const OnScreenProcess &) = delete;
    OnScreenProcess &operator=(const OnScreenProcess &) = delete;

    // Starts the command as the leader of a new process group. processId() is the command's.
    void startGrouped(const QString &command, const QStringList &arguments)
    {
        start(QStringLiteral("setsid"), QStringList{QStringLiteral("-w"), command} + arguments);
    }

private:
    qint64 m_group = 0;
};
