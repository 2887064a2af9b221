#pragma once

// Coalesces bursts of repaint requests on a shared timer: the first request after a quiet period
// repaints at once, the rest wait for the next tick, which repaints once for all of them. A
// request finds the timer running or starts it; its owner may stop it once every delayer on it
// is idle, so that a program with nothing to draw does not wake.

#include <QObject>
#include <QPointer>
#include <QTimer>

namespace Tsb {

class UpdateDelayer final : public QObject
{
    Q_OBJECT

public:
    // The timer is shared and not owned.
    UpdateDelayer(QTimer *timer, QObject *parent);

    // True when the caller should repaint now; false when the request is held for the next tick.
    bool request();
    [[nodiscard]] int pending() const { return m_pending; }
    // Nothing held and no repaint let through since the last tick: the timer is not needed.
    [[nodiscard]] bool isIdle() const { return !m_throttled && m_pending == 0; }
    // The caller has repainted: nothing is held any more.
    void clearPending() { m_pending = 0; }

signals:
    void triggerUpdate();

public slots:
    void tick();

private:
    QPointer<QTimer> m_timer;
    // An immediate repaint has been let through since the last tick.
    bool m_throttled = false;
    int m_pending = 0;
};

} // namespace Tsb
