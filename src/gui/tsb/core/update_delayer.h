#pragma once

// Coalesces bursts of repaint requests on a shared timer: the first request after a quiet period
// repaints at once, the rest wait for the next tick, which repaints once for all of them.

#include <QObject>

class QTimer;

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
    // The caller has repainted: nothing is held any more.
    void clearPending() { m_pending = 0; }

signals:
    void triggerUpdate();

public slots:
    void tick();

private:
    // An immediate repaint has been let through since the last tick.
    bool m_throttled = false;
    int m_pending = 0;
};

} // namespace Tsb
