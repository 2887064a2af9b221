#pragma once

// The central widget of both main windows: the time axis above a scrolling column of views that
// draw the current store's records over the shared time scale. It creates, wires, saves and
// restores the views, relays record selection and the time cursor, and hands every view the
// store, the UI configuration and one shared 500 ms update timer.

#include "gui/tsb/core/time_scale.h"

#include <QList>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QVariant>
#include <QWidget>

#include <memory>
#include <optional>

class QAction;
class QMenu;
class QScrollArea;
class QVBoxLayout;
class UiInfo;
struct Record;

namespace Tsb {

class Header;
class ScatterPlotControls;
class SpectrogramControls;
class TimeView;
class View;
class ViewHolder;

class TimeSeriesBrowser final : public QWidget
{
    Q_OBJECT

public:
    // uiInfo must not be null.
    TimeSeriesBrowser(std::shared_ptr<UiInfo> uiInfo, QWidget *parent = nullptr);
    ~TimeSeriesBrowser() override;

    // Places the view above the add-plot row, wires it and hands it the store, timer, scale and
    // UI configuration.
    void addView(View *view);
    // Deletes every view at once (before a new window setup is loaded).
    void deleteAllViews();
    // The "timeseries" window-setup list, top to bottom as shown.
    [[nodiscard]] QVariant saveViews() const;
    // Replaces every view by those of the list; unknown types are skipped.
    void restoreViews(const QVariant &setup);
    // A Datastore, or null.
    void setDatastore(QObject *datastore);
    [[nodiscard]] QList<QAction *> addPlotActions() const { return m_addPlotActions; }
    [[nodiscard]] QList<QAction *> plotActions() const { return m_plotActions; }
    [[nodiscard]] TimeView *timeView() const;
    [[nodiscard]] Header *header() const { return m_header; }
    [[nodiscard]] QList<View *> views() const { return m_views; }
    [[nodiscard]] QMenu *spectrogramMenu() const { return m_spectrogramMenu; }
    [[nodiscard]] QTimer *updateTimer() { return &m_updateTimer; }
    // The hashes of the spectrum kinds that some spectrogram view shows.
    [[nodiscard]] QSet<QString> kindsInSpectrograms() const;
    // For the kinds of the UI configuration whose hashes are given: one spectrogram per opmode
    // below the other views, as the add-plot menu makes it, its colours fitted to the data in
    // view. The views added, top to bottom.
    QList<View *> addSpectrogramsFor(const QSet<QString> &hashes);
    // Shares the height the column leaves free on screen equally among `growing` (views of this
    // browser), so that a new arrangement fills the visible area; a spectrogram gets at least
    // the height that shows its row names whole.
    void shareFreeHeight(const QList<View *> &growing);
    // A browser without views gets the opmode strip and a spectrogram per opmode with spectra
    // (the add-plot menu's entries), which fit their colours to the data from its first spectra
    // on and share the free height once laid out: a first run shows its data at once.
    void addStarterPlots();
    // Lays the views out to the visible height of the column, the add-plot row still in sight
    // below them: operating-mode strips keep their height, every other view grows, a
    // spectrogram twice as much as a plot. No view shrinks below its present height, nor a
    // spectrogram below the height that shows its row names whole; where those floors do not
    // fit, the column scrolls.
    void fitViewsToHeight();
    // Where the column is higher than its visible height (a layout arranged on a larger
    // screen), the views above their floors give up their excess, each in proportion to it,
    // until the column fits or each is at its floor: a spectrogram's is the height that shows
    // its row names whole, another plot's its minimum size; operating-mode strips keep their
    // line. So a small screen shows more than one spectrogram row.
    void shrinkViewsToHeight();

signals:
    void recordChosen(std::shared_ptr<Record> record);
    void timeCursorChanged(bool on, int pos);

public slots:
    void closeView(Tsb::View *view);
    void closeAllViews();
    void closeViewsBelow(Tsb::View *view);
    void addOpmodePlot();
    void addFlagPlot(QString flagData);
    void addElectrometerPlot(int channelNumber);
    void addDiagnosticPlot(QString channelName);
    void ensureViewVisible(QWidget *widget);
    void selectRecord(std::shared_ptr<Record> record);
    void setDisableAutoscroll(bool b);
    void allFitScale();
    void viewDestroyed(QObject *object);
    void scrollToView(QWidget *view);
    void timeViewFollowStepsChanged(bool steps);
    void addNewOpmodeView();
    void addNewScatterPlotView(int type);
    void addNewSpectrogramView();
    void addNewSpectrogramView(QAction *action);
    void reloadUiSetup();
    void setTimeCursor(bool on, int pos);

protected:
    // Refits the left margin whenever a view's layout changes, as its names may have.
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // Stops the update timer once no plot holds a repaint and the axis does not follow now.
    void restUpdateTimerWhenIdle();
    void buildAddPlotRow();
    // A new view of that kind, added; null while its class is not built into the program.
    ScatterPlotControls *addScatterPlotView();
    SpectrogramControls *addSpectrogramView();
    void showAddPlotRow();
    // The margin becomes at least as wide as the widest view name needs.
    void fitMarginToViewNames();
    void queueScrollTo(QWidget *widget);
    void zoomStep(int n);

    std::shared_ptr<UiInfo> m_uiInfo;
    Header *m_header = nullptr;
    QScrollArea *m_scrollArea = nullptr;
    QVBoxLayout *m_mainLayout = nullptr;
    ViewHolder *m_viewHolder = nullptr;
    QWidget *m_addPlotRow = nullptr;
    QMenu *m_spectrogramMenu = nullptr;
    QList<View *> m_views;
    QPointer<QObject> m_datastore;
    std::shared_ptr<Record> m_currentRecord;
    QTimer m_updateTimer;
    QList<QAction *> m_addPlotActions;
    QList<QAction *> m_plotActions;
    std::optional<int> m_timeCursor;
    bool m_disableAutoscroll = false;
};

} // namespace Tsb
