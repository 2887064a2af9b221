/*
 * Sets a store, timer, time scale and current record on a view that holds one plot, then checks
 * that this plot has the store and scale and that a plot added afterwards has them too, along with
 * the record.
 */
#include "gui/tsb/multi_plot_view.h"

#include "gui/tsb/plot.h"
#include "gui/tsb/view_layout.h"

#include "data/store/tests/store_fixtures.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTimer>

namespace {

using namespace StoreFixtures;

class RowsView final : public Tsb::MultiPlotView<Tsb::Plot>
{
public:
    Tsb::Plot *addRow()
    {
        auto *plot = new Tsb::Plot(this);
        addPlot(plot);
        viewLayout()->addRow(nullptr, plot);
        return plot;
    }
};

TEST(MultiPlotView, HandsWhatItHoldsToEveryPlotAlsoToLaterOnes)
{
    Datastore store;
    store.addFullRecord(full(head(0, 10)));
    QTimer timer;
    RowsView view;
    Tsb::Plot *first = view.addRow();
    const TimeScale scale{at(0), 1'000'000, 0};
    view.setDatastore(&store);
    view.setUpdateTimer(&timer);
    view.setTimeScale(scale);
    view.setCurrentRecord(store.records.front());
    EXPECT_EQ(first->datastore(), &store);
    EXPECT_EQ(first->timeScale(), scale);

    // Nothing is set again after this row is added, so whatever it reports must come from what the
    // view kept.
    Tsb::Plot *second = view.addRow();
    EXPECT_EQ(second->datastore(), &store);
    EXPECT_EQ(second->timeScale(), scale);
    EXPECT_EQ(second->currentRecord(), store.records.front());

    // The rows' selections leave through the view.
    QSignalSpy chosen(&view, &Tsb::View::recordChosen);
    emit second->recordChosen(store.records.front());
    EXPECT_EQ(chosen.count(), 1);
}

} // namespace
