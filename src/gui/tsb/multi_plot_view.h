#pragma once

// A view around a list of plots of one class (the spectrogram rows). Store, timer, scale and
// current record are kept here and passed to every plot, also to plots added later.

#include "gui/tsb/view.h"

#include <QList>
#include <QPointer>
#include <QTimer>

namespace Tsb {

template <typename P> class MultiPlotView : public View
{
public:
    explicit MultiPlotView(QWidget *parent = nullptr) : View(parent) {}

    void setDatastore(QObject *datastore) override
    {
        m_datastore = datastore;
        for (const QPointer<P> &plot : m_plots) {
            if (plot) {
                plot->setDatastore(datastore);
            }
        }
    }
    void setUpdateTimer(QTimer *timer) override
    {
        m_timer = timer;
        for (const QPointer<P> &plot : m_plots) {
            if (plot) {
                plot->setUpdateTimer(timer);
            }
        }
    }
    void setTimeScale(TimeScale timescale) override
    {
        m_timeScale = timescale;
        for (const QPointer<P> &plot : m_plots) {
            if (plot) {
                plot->setTimeScale(timescale);
            }
        }
    }
    void setCurrentRecord(std::shared_ptr<Record> record) override
    {
        m_currentRecord = record;
        for (const QPointer<P> &plot : m_plots) {
            if (plot) {
                plot->setCurrentRecord(record);
            }
        }
    }

protected:
    // Hands the plot (a child of this view) what the view holds, in the browser's order, and
    // relays its signals; placing it in the layout is the derived view's part.
    void addPlot(P *plot)
    {
        m_plots.append(plot);
        connectPlot(plot);
        plot->setUpdateTimer(m_timer);
        plot->setTimeScale(m_timeScale);
        plot->setDatastore(m_datastore);
        plot->setCurrentRecord(m_currentRecord);
    }
    // Takes the plot off the list before its owner deletes it.
    void removePlot(P *plot) { m_plots.removeAll(QPointer<P>(plot)); }
    [[nodiscard]] const QList<QPointer<P>> &plots() const { return m_plots; }
    [[nodiscard]] QObject *datastore() const { return m_datastore.data(); }
    [[nodiscard]] const TimeScale &timeScale() const { return m_timeScale; }

private:
    QList<QPointer<P>> m_plots;
    QPointer<QObject> m_datastore;
    QPointer<QTimer> m_timer;
    TimeScale m_timeScale;
    std::shared_ptr<Record> m_currentRecord;
};

} // namespace Tsb
