#include "gui/tsb/core/update_delayer.h"

#include <QTimer>

namespace Tsb {

UpdateDelayer::UpdateDelayer(QTimer *timer, QObject *parent) : QObject(parent)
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
