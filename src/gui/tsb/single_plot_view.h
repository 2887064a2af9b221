#pragma once

// A view around exactly one plot, which the derived view creates in its constructor, connects
// with connectPlot and places in a row of its layout. Store, timer, scale and current record
// pass straight through to the plot.

#include "gui/tsb/view.h"

#include <QPointer>

namespace Tsb {

template <typename P> class SinglePlotView : public View
{
public:
    explicit SinglePlotView(QWidget *parent = nullptr) : View(parent) {}

    void setDatastore(QObject *datastore) override
    {
        if (m_plot) {
            m_plot->setDatastore(datastore);
        }
    }
    void setUpdateTimer(QTimer *timer) override
    {
        if (m_plot) {
            m_plot->setUpdateTimer(timer);
        }
    }
    void setTimeScale(TimeScale timescale) override
    {
        if (m_plot) {
            m_plot->setTimeScale(timescale);
        }
    }
    void setCurrentRecord(std::shared_ptr<Record> record) override
    {
        if (m_plot) {
            m_plot->setCurrentRecord(std::move(record));
        }
    }

    [[nodiscard]] P *plot() const { return m_plot.data(); }

protected:
    // The plot is a child of this view.
    void setPlot(P *plot) { m_plot = plot; }

private:
    QPointer<P> m_plot;
};

} // namespace Tsb
