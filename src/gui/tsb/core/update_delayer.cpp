#include "gui/tsb/core/update_delayer.h"

#include <QTimer>

namespace Tsb {

UpdateDelayer::UpdateDelayer(QTimer *timer, QObject *parent) : QObject(parent), m_timer(timer)
{
    if (timer) {
        connect(timer, &QTimer::timeout, this, &UpdateDelayer::tick);
    }
}

bool UpdateDelayer::request()
{
    if (m_throttled) {
        ++m_pending;
        return false;
    }
    m_throttled = true;
    // The period that holds the next requests; start() would restart a running timer.
    if (m_timer && !m_timer->isActive()) {
        m_timer->start();
    }
    return true;
}

void UpdateDelayer::tick()
{
    if (m_pending != 0) {
        emit triggerUpdate();
    }
    m_throttled = false;
}

} // namespace Tsb

#include "moc_update_delayer.cpp"
