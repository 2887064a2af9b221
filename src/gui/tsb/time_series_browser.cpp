/*
 * Stacks plot views in a scrolling column under a shared time header and keeps them in step. The
 * header's time view holds the scale: views ask it to pan or zoom, and its timeScaleChanged signal
 * carries the result back to them. New views join through addView(), which places, wires and fills
 * them, and they leave the list through their own destroyed signal, so closing a view means
 * deleting it. The methods near the end divide the viewport's height among the views, using their
 * current heights and readable minimums.
 */
#include "gui/tsb/time_series_browser.h"

#include "gui/tsb/header.h"
#include "gui/tsb/opmode_view.h"
#include "gui/tsb/spectrogram/spectrogram_view.h"
#include "gui/tsb/time_view.h"
#include "gui/tsb/view.h"
#include "gui/tsb/view_factory.h"
#include "gui/tsb/view_holder.h"
#include "gui/tsb/view_layout.h"
#include "gui/tsb/core/update_delayer.h"

#include "gui/icons/icons.h"
#include "data/store/record.h"
#include "data/store/ui_info.h"

#include "toval/time_text.h"

#include <QAction>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMap>
#include <QMenu>
#include <QPointer>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace Tsb {

namespace {

constexpr int kUpdateIntervalMs = 500;
// The add-plot row and the stretch below the views.
constexpr int kTrailingItems = 2;
// Margins around a widget scrolled into view.
constexpr int kScrollMargin = 50;

} // namespace

TimeSeriesBrowser::TimeSeriesBrowser(std::shared_ptr<UiInfo> uiInfo, QWidget *parent)
    : QWidget(parent), m_uiInfo(std::move(uiInfo))
{
    m_updateTimer.setInterval(kUpdateIntervalMs);
    // Before any plot's delayer: it sees who was busy during the period that ends.
    connect(&m_updateTimer, &QTimer::timeout, this, &TimeSeriesBrowser::restUpdateTimerWhenIdle);
    m_updateTimer.start();

    m_header = new Header(this);
    connect(timeView(), &TimeView::followStepsChanged, this,
            &TimeSeriesBrowser::timeViewFollowStepsChanged);
    connect(this, &TimeSeriesBrowser::timeCursorChanged, timeView(), &TimeView::setTimeCursor);

    m_scrollArea = new QScrollArea(this);
    m_scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_scrollArea->setWidgetResizable(true);

    m_mainLayout = new QVBoxLayout(this);
    m_mainLayout->setContentsMargins(0, 0, 0, 0);
    m_mainLayout->setSpacing(0);
    m_mainLayout->addWidget(m_header);
    m_mainLayout->addWidget(m_scrollArea);

    m_viewHolder = new ViewHolder;
    m_scrollArea->setWidget(m_viewHolder);
    const int f = style()->pixelMetric(QStyle::PM_DefaultFrameWidth);
    // Insets the header by the style's frame width so that its columns line up with the views,
    // which sit inside the scroll area's frame.
    m_header->setContentsMargins(f, 0, f, 0);

    buildAddPlotRow();
    m_viewHolder->boxLayout()->addWidget(m_addPlotRow);
    m_viewHolder->boxLayout()->addStretch();
    // Has to match the two items just added, the row and the stretch; addView() counts back from
    // the end by the same number.
    m_viewHolder->setTrailingCount(kTrailingItems);

    connect(m_uiInfo.get(), &UiInfo::configUpdated, this, &TimeSeriesBrowser::reloadUiSetup);
    connect(m_uiInfo.get(), &UiInfo::requestElectrometerScatterplot, this,
            &TimeSeriesBrowser::addElectrometerPlot);
    connect(m_uiInfo.get(), &UiInfo::requestFlagPlot, this, &TimeSeriesBrowser::addFlagPlot);
    connect(m_uiInfo.get(), &UiInfo::requestVariableScatterplot, this,
            &TimeSeriesBrowser::addDiagnosticPlot);
    reloadUiSetup();
}

// Left to ~QWidget(), the children would be deleted after this class's own members, m_views and
// m_updateTimer among them, had already been destroyed.
TimeSeriesBrowser::~TimeSeriesBrowser()
{
    // The views go first, while the list that their destruction updates and the timer that their
    // plots listen to still exist.
    delete m_viewHolder;
}

void TimeSeriesBrowser::buildAddPlotRow()
{
    m_addPlotRow = new QWidget(m_viewHolder);
    auto *rowLayout = new QHBoxLayout(m_addPlotRow);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(0);
    auto *button = new QToolButton(m_addPlotRow);
    button->setText(tr("Add plot"));
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    button->setPopupMode(QToolButton::InstantPopup);
    rowLayout->addStretch();
    rowLayout->addWidget(button);
    rowLayout->addStretch();

    auto *menu = new QMenu(button);
    m_spectrogramMenu = new QMenu(tr("Spectrogram"), menu);
    // The submenu reports the chosen entry, which carries its spectra's hashes as data. The
    // overload is named because one without arguments exists as well.
    connect(m_spectrogramMenu, &QMenu::triggered, this,
            qOverload<QAction *>(&TimeSeriesBrowser::addNewSpectrogramView));

    auto *spectrogram =
        new QAction(loadIcon(QStringLiteral("spectrogram")), tr("Spectrogram"), this);
    spectrogram->setMenu(m_spectrogramMenu);
    m_addPlotActions.append(spectrogram);
    // The type is the number handed to showType(), so the menu's order is independent of the
    // numbering: the first entry passes 2 and the second 0.
    const struct
    {
        const char *text;
        int type;
    } scatterEntries[] = {
        {"Fraction concentration", 2},
        {"Electrometer current", 0},
        {"Variable", 1},
        {"Inversion parameter", 3},
    };
    for (const auto &entry : scatterEntries) {
        auto *action = new QAction(tr(entry.text), this);
        const int type = entry.type;
        connect(action, &QAction::triggered, this, [this, type] { addNewScatterPlotView(type); });
        m_addPlotActions.append(action);
    }
    auto *opmode = new QAction(tr("Operating mode"), this);
    connect(opmode, &QAction::triggered, this, &TimeSeriesBrowser::addNewOpmodeView);
    m_addPlotActions.append(opmode);
    menu->addActions(m_addPlotActions);
    button->setMenu(menu);

    auto *autoscale = new QAction(tr("Autoscale all plots"), this);
    connect(autoscale, &QAction::triggered, this, &TimeSeriesBrowser::allFitScale);
    auto *closeAll = new QAction(loadIcon(QStringLiteral("remove")), tr("Close all plots"), this);
    connect(closeAll, &QAction::triggered, this, &TimeSeriesBrowser::closeAllViews);
    m_plotActions = {autoscale, closeAll};
}

TimeView *TimeSeriesBrowser::timeView() const
{
    return m_header->timeView();
}

void TimeSeriesBrowser::addView(View *view)
{
    QVBoxLayout *column = m_viewHolder->boxLayout();
    view->setParent(m_viewHolder);
    // Inserts above the add-plot row and the stretch. With three views the column counts 5 items,
    // so the new view goes in at index 3, right after the last view.
    column->insertWidget(column->count() - kTrailingItems, view);
    view->show();
    view->setLeftMargin(m_header->leftMargin());

    connect(m_header, &Header::leftMarginChanged, view, &View::setLeftMargin);
    connect(timeView(), &TimeView::timeScaleChanged, view, &View::setTimeScale);
    connect(view, &QObject::destroyed, this, &TimeSeriesBrowser::viewDestroyed);
    connect(view, &View::recordChosen, this, &TimeSeriesBrowser::recordChosen);
    connect(view, &View::requestPan, timeView(), &TimeView::pan);
    connect(view, &View::requestZoom, timeView(), &TimeView::changeZoom);
    connect(view, &View::requestCloseBelow, this, &TimeSeriesBrowser::closeViewsBelow);
    connect(view, &View::requestDisableAutoscroll, this, &TimeSeriesBrowser::setDisableAutoscroll);
    connect(view, &View::timeCursorChange, this, &TimeSeriesBrowser::setTimeCursor);
    // Connects a signal to the view's signal, which is itself connected to setTimeCursor() above.
    // The cursor therefore comes back here once, and the comparison with m_timeCursor ends the
    // loop.
    connect(this, &TimeSeriesBrowser::timeCursorChanged, view, &View::timeCursorChange);
    m_views.append(view);
    view->installEventFilter(this);

    // The signals connected above deliver later changes only, so the view is handed the current
    // timer, scale, UI info and datastore directly.
    view->setUpdateTimer(&m_updateTimer);
    view->setTimeScale(timeView()->timeScale());
    view->setUiInfo(m_uiInfo);
    view->setDatastore(m_datastore.data());
    fitMarginToViewNames();
}

// Takes the largest need among the views, so that one margin suits them all: needs of 80, 0 and
// 120 give 120. The header then passes a changed margin on through leftMarginChanged. Without
// views the minimum falls back to 0.
void TimeSeriesBrowser::fitMarginToViewNames()
{
    int margin = 0;
    for (const View *view : qAsConst(m_views)) {
        margin = std::max(margin, view->viewLayout()->minimumLeftMargin());
    }
    m_header->setMinimumLeftMargin(margin);
}

void TimeSeriesBrowser::deleteAllViews()
{
    setUpdatesEnabled(false);
    // Works on a copy because each delete runs viewDestroyed() at once, which removes the view
    // from m_views while this loop is still going.
    const QList<View *> views = m_views;
    for (View *view : views) {
        delete view;
    }
    setUpdatesEnabled(true);
}

// Walks the layout rather than m_views, because the list is in order of adding while the layout
// holds the order on screen. The add-plot row and the stretch cast to null, and an empty type name
// skips an item before its settings are read.
QVariant TimeSeriesBrowser::saveViews() const
{
    QVariantList list;
    const QVBoxLayout *column = m_viewHolder->boxLayout();
    for (int i = 0; i < column->count(); ++i) {
        const auto *view = qobject_cast<const View *>(column->itemAt(i)->widget());
        const QString type = viewTypeName(view);
        if (type.isEmpty()) {
            continue;
        }
        QVariantMap entry{{QStringLiteral("type"), type}};
        const QVariant settings = view->settings();
        if (settings.isValid()) {
            entry.insert(QStringLiteral("settings"), settings);
        }
        list.append(entry);
    }
    return list;
}

void TimeSeriesBrowser::restoreViews(const QVariant &setup)
{
    // A value that does not convert to a list gives an empty one, so the present views are then
    // removed and nothing replaces them.
    const QVariantList list = setup.toList();
    setUpdatesEnabled(false);
    const QList<View *> views = m_views;
    for (View *view : views) {
        delete view;
    }
    for (const QVariant &element : list) {
        const QVariantMap map = element.toMap();
        View *view = newView(map.value(QStringLiteral("type")).toString(), m_viewHolder);
        if (!view) {
            continue;
        }
        addView(view);
        // Settings follow addView() so that they are applied to a view that already has its UI
        // info and datastore. A missing key yields an invalid QVariant, the counterpart of what
        // saveViews() leaves out.
        view->restoreSettings(map.value(QStringLiteral("settings")));
    }
    setUpdatesEnabled(true);
}

void TimeSeriesBrowser::setDatastore(QObject *datastore)
{
    m_datastore = datastore;
    for (View *view : m_views) {
        view->setDatastore(datastore);
    }
}

// The pointer is compared with the list before use, so one that is not a current view is ignored.
// Deletion waits for the event loop, which lets a view ask for its own closing from inside its own
// code; until then it stays in m_views.
void TimeSeriesBrowser::closeView(View *view)
{
    if (m_views.contains(view)) {
        view->deleteLater();
    }
}

void TimeSeriesBrowser::closeAllViews()
{
    for (View *view : m_views) {
        view->deleteLater();
    }
}

void TimeSeriesBrowser::closeViewsBelow(View *view)
{
    const QVBoxLayout *column = m_viewHolder->boxLayout();
    bool below = false;
    for (int i = 0; i < column->count(); ++i) {
        auto *item = qobject_cast<View *>(column->itemAt(i)->widget());
        // Turns true at the given view itself and stays true, so that view closes together with
        // those under it: for A, B, C, D and the argument B, the last three go. A view that is not
        // in the column closes nothing.
        below = below || (item && item == view);
        if (below && item) {
            item->deleteLater();
        }
    }
}

void TimeSeriesBrowser::addOpmodePlot()
{
    auto *view = new OpmodeView(m_viewHolder);
    addView(view);
    ensureViewVisible(view);
}

void TimeSeriesBrowser::addFlagPlot(QString flagData)
{
    auto *view = new OpmodeView(m_viewHolder);
    view->showFlag(flagData);
    addView(view);
    ensureViewVisible(view);
}

ScatterPlotControls *TimeSeriesBrowser::addScatterPlotView()
{
    View *view = newView(QStringLiteral("scatterplot"), m_viewHolder);
    // The factory returns a View, and the controls are a separate interface reached by a cast. A
    // view without them is deleted before it joins the column, and callers get null.
    auto *controls = dynamic_cast<ScatterPlotControls *>(view);
    if (!controls) {
        delete view;
        return nullptr;
    }
    addView(view);
    return controls;
}

void TimeSeriesBrowser::addElectrometerPlot(int channelNumber)
{
    if (ScatterPlotControls *controls = addScatterPlotView()) {
        controls->setElectrometerSelection(channelNumber);
        // The number matches the table in buildAddPlotRow(): 0 is the electrometer current entry
        // here, and 1 is the variable entry in addDiagnosticPlot().
        controls->showType(0);
        controls->setPropertiesVisible(false);
        ensureViewVisible(dynamic_cast<View *>(controls));
    }
}

void TimeSeriesBrowser::addDiagnosticPlot(QString channelName)
{
    if (ScatterPlotControls *controls = addScatterPlotView()) {
        controls->setDiagnosticSelection(channelName);
        controls->showType(1);
        controls->setPropertiesVisible(false);
        ensureViewVisible(dynamic_cast<View *>(controls));
    }
}

void TimeSeriesBrowser::ensureViewVisible(QWidget *widget)
{
    widget->show();
    queueScrollTo(widget);
}

void TimeSeriesBrowser::queueScrollTo(QWidget *widget)
{
    // After the layout has placed the widget; a view closed before then is skipped.
    QTimer::singleShot(0, this,
                       [this, target = QPointer<QWidget>(widget)] { scrollToView(target); });
}

void TimeSeriesBrowser::scrollToView(QWidget *view)
{
    if (view) {
        m_scrollArea->ensureWidgetVisible(view, kScrollMargin, kScrollMargin);
    }
}

void TimeSeriesBrowser::selectRecord(std::shared_ptr<Record> record)
{
    if (record == m_currentRecord) {
        return;
    }
    if (!m_disableAutoscroll && record && record->head) {
        timeView()->scrollIntoView(record->head->beginTime, effectiveEnd(*record->head));
    }
    // Stored before the views and listeners hear of it, so a call that comes back with the same
    // record returns at the top. A null record clears the selection in the views without
    // scrolling.
    m_currentRecord = record;
    for (View *view : m_views) {
        view->setCurrentRecord(record);
    }
    emit recordChosen(record);
}

void TimeSeriesBrowser::setDisableAutoscroll(bool b)
{
    m_disableAutoscroll = b;
}

void TimeSeriesBrowser::allFitScale()
{
    for (View *view : m_views) {
        view->fitScale();
    }
}

void TimeSeriesBrowser::viewDestroyed(QObject *object)
{
    // The object is no longer a View here: compare addresses only.
    for (int i = m_views.size() - 1; i >= 0; --i) {
        if (static_cast<QObject *>(m_views.at(i)) == object) {
            m_views.removeAt(i);
        }
    }
    // Runs after the removal because it dereferences the listed views. The one that has gone may
    // have been the one that needed the widest margin.
    fitMarginToViewNames();
}

void TimeSeriesBrowser::timeViewFollowStepsChanged(bool steps)
{
    // The update timer keeps running while the axis follows the present moment: a follow step
    // scrolls by whole columns, which redraws only the uncovered ones, so record updates still
    // need the timer to reach the screen within one period at every zoom.
    if (steps && !m_updateTimer.isActive()) {
        m_updateTimer.start();
    }
}

void TimeSeriesBrowser::restUpdateTimerWhenIdle()
{
    if (timeView()->followSteps()) {
        return;
    }
    // Each tick woke the program twice a second with nothing to draw; the next repaint request
    // starts the timer again.
    const QList<UpdateDelayer *> delayers = findChildren<UpdateDelayer *>();
    // Searches the browser's whole widget tree, so a delayer must be its descendant to keep the
    // timer running. For an empty list all_of() is true, and the timer rests as well.
    if (std::all_of(delayers.cbegin(), delayers.cend(),
                    [](const UpdateDelayer *delayer) { return delayer->isIdle(); })) {
        m_updateTimer.stop();
    }
}

void TimeSeriesBrowser::addNewOpmodeView()
{
    addView(new OpmodeView(m_viewHolder));
    showAddPlotRow();
}

void TimeSeriesBrowser::showAddPlotRow()
{
    m_addPlotRow->show();
    queueScrollTo(m_addPlotRow);
}

void TimeSeriesBrowser::addNewScatterPlotView(int type)
{
    if (ScatterPlotControls *controls = addScatterPlotView()) {
        controls->showType(type);
        dynamic_cast<View *>(controls)->fitScale();
        showAddPlotRow();
    }
}

SpectrogramControls *TimeSeriesBrowser::addSpectrogramView()
{
    View *view = newView(QStringLiteral("spectrogram"), m_viewHolder);
    auto *controls = dynamic_cast<SpectrogramControls *>(view);
    if (!controls) {
        delete view;
        return nullptr;
    }
    addView(view);
    return controls;
}

void TimeSeriesBrowser::addNewSpectrogramView(QAction *action)
{
    if (SpectrogramControls *controls = addSpectrogramView()) {
        const QStringList hashes = action ? action->data().toStringList() : QStringList();
        for (const QString &hash : hashes) {
            controls->showSpectrum(m_uiInfo->spectraByHash.value(hash));
        }
        dynamic_cast<View *>(controls)->fitScale();
        showAddPlotRow();
    }
}

void TimeSeriesBrowser::addNewSpectrogramView()
{
    if (SpectrogramControls *controls = addSpectrogramView()) {
        // With exactly one kind of spectrum there is nothing to choose, so it is shown at once;
        // otherwise the new view starts without one.
        if (m_uiInfo->description.spectra.size() == 1) {
            controls->showSpectrum(m_uiInfo->description.spectra.first());
            dynamic_cast<View *>(controls)->fitScale();
        }
        showAddPlotRow();
    }
}

QSet<QString> TimeSeriesBrowser::kindsInSpectrograms() const
{
    QSet<QString> shown;
    for (const View *view : m_views) {
        if (const auto *spectrogram = qobject_cast<const SpectrogramView *>(view)) {
            shown.unite(spectrogram->visibleSpectra());
        }
    }
    return shown;
}

// Makes one view per opmode, not per hash: two wanted kinds of one opmode and one of another give
// two views. Hashes without a matching kind are passed over, and the views made are returned for
// the caller to arrange.
QList<View *> TimeSeriesBrowser::addSpectrogramsFor(const QSet<QString> &hashes)
{
    // By opmode, in the order of the add-plot menu's entries.
    QMap<QString, QList<SpectMath::SpectrumInfoPointer>> byOpmode;
    for (const auto &kind : m_uiInfo->description.spectra) {
        if (kind && hashes.contains(kind->hash)) {
            byOpmode[kind->opmode].append(kind);
        }
    }
    QList<View *> added;
    for (const QList<SpectMath::SpectrumInfoPointer> &kinds : qAsConst(byOpmode)) {
        SpectrogramControls *controls = addSpectrogramView();
        if (!controls) {
            break;
        }
        for (const SpectMath::SpectrumInfoPointer &kind : kinds) {
            controls->showSpectrum(kind);
        }
        auto *view = dynamic_cast<View *>(controls);
        view->fitScale();
        added.append(view);
    }
    return added;
}

void TimeSeriesBrowser::reloadUiSetup()
{
    m_spectrogramMenu->clear();
    if (!m_uiInfo) {
        return;
    }
    // One entry per opmode, carrying hashes rather than pointers. addNewSpectrogramView() looks
    // them up in spectraByHash when the entry is chosen, so it uses the information present at
    // that moment.
    QMap<QString, QStringList> hashesByOpmode;
    for (const auto &kind : m_uiInfo->description.spectra) {
        if (kind) {
            hashesByOpmode[kind->opmode].append(kind->hash);
        }
    }
    for (auto it = hashesByOpmode.cbegin(); it != hashesByOpmode.cend(); ++it) {
        QAction *entry = m_spectrogramMenu->addAction(capitalizeFirst(it.key()));
        entry->setData(it.value());
    }
}

void TimeSeriesBrowser::setTimeCursor(bool on, int pos)
{
    // With the cursor off the position is dropped, so two "off" calls at different positions
    // compare equal and the second emits nothing.
    const std::optional<int> cursor = on ? std::optional<int>(pos) : std::nullopt;
    if (cursor == m_timeCursor) {
        return;
    }
    m_timeCursor = cursor;
    emit timeCursorChanged(on, pos);
}

// A step in scales by 0.9 and a step out by 1 / 0.9, so equal numbers of both cancel: n = 2 gives
// 0.81 and n = -1 about 1.11. The zoom is centred on the current record's middle, even when that
// is outside the view, or else on the middle of the axis.
void TimeSeriesBrowser::zoomStep(int n)
{
    const double factor = n >= 0 ? std::pow(0.9, n) : std::pow(1 / 0.9, -n);
    const TimeScale scale = timeView()->timeScale();
    int centre = timeView()->contentsRect().width() / 2;
    if (m_currentRecord) {
        centre = clampedInt<int>(scale.pixelAtF(m_currentRecord->middleTime));
    }
    timeView()->changeZoom(factor, centre);
}

bool TimeSeriesBrowser::eventFilter(QObject *watched, QEvent *event)
{
    // A label or an icon that changes its width, or a row shown or hidden, posts a layout request
    // to its view.
    if (event->type() == QEvent::LayoutRequest) {
        fitMarginToViewNames();
    }
    // The filter just watches: the base class returns false, so the view still receives its layout
    // request.
    return QWidget::eventFilter(watched, event);
}

void TimeSeriesBrowser::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Plus) {
        zoomStep(1);
    } else if (event->key() == Qt::Key_Minus) {
        zoomStep(-1);
    } else {
        QWidget::keyPressEvent(event);
    }
}

void TimeSeriesBrowser::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::EnabledChange) {
        // Actions are not widgets and do not follow their parent's enabled state, so they are
        // switched here along with the browser.
        for (QAction *action : m_addPlotActions + m_plotActions) {
            action->setEnabled(isEnabled());
        }
    }
    QWidget::changeEvent(event);
}

} // namespace Tsb

namespace Tsb {

// Fills an empty browser and leaves an existing arrangement alone. It triggers the submenu's
// entries as a click would, so reloadUiSetup() must have filled the submenu first; without entries
// just the operating-mode plot is added.
void TimeSeriesBrowser::addStarterPlots()
{
    if (!views().isEmpty()) {
        return;
    }
    addOpmodePlot();
    // One spectrogram per opmode with spectra: the entries of the add-plot menu's submenu.
    for (QAction *addPlot : addPlotActions()) {
        if (addPlot->menu()) {
            const QList<QAction *> entries = addPlot->menu()->actions();
            for (QAction *entry : entries) {
                entry->trigger();
            }
        }
    }
    // The spectrograms share the browser's height once the new arrangement is laid out.
    QList<View *> spectrograms;
    for (View *view : views()) {
        if (auto *spectrogram = qobject_cast<SpectrogramView *>(view)) {
            spectrograms.append(view);
            // Their colours fit the measured values from the first spectra on and follow them.
            spectrogram->fitOnceDataArrives();
        }
    }
    QTimer::singleShot(0, this, [this, spectrograms] { shareFreeHeight(spectrograms); });
}

// Adds an equal share of the unused viewport height to the given views. With 800 pixels visible,
// 500 used and two views growing, each gets 150 more. When nothing is free the share is 0, but a
// view may still be raised to its readable height.
void TimeSeriesBrowser::shareFreeHeight(const QList<View *> &growing)
{
    if (growing.isEmpty()) {
        return;
    }
    QVBoxLayout *column = m_viewHolder->boxLayout();
    const QMargins margins = column->contentsMargins();
    int used = margins.top() + margins.bottom() + m_addPlotRow->sizeHint().height();
    for (const View *view : qAsConst(m_views)) {
        // setFixedHeight() also sets the minimum height, so a positive minimum tells the size a
        // view was given. Without one, the size hint stands in for it.
        used += view->minimumHeight() > 0 ? view->minimumHeight() : view->sizeHint().height();
        used += column->spacing();
    }
    const int free = m_scrollArea->viewport()->height() - used;
    const int share = std::max(free, 0) / static_cast<int>(growing.size());
    for (View *view : growing) {
        // addStarterPlots() queues this call with a list of pointers, and a view may be closed
        // before it runs. Such a view is no longer in m_views and must not be touched.
        if (m_views.contains(view)) {
            int height =
                (view->minimumHeight() > 0 ? view->minimumHeight() : view->height()) + share;
            // A view never gets less than shows its row names and axis titles whole: on a low
            // screen the column scrolls rather than cut them.
            height = std::max(height, view->readableHeight());
            if (height != view->height()) {
                view->setFixedHeight(height);
            }
        }
    }
}

// Works in two passes: an estimate divides the free height by weight, then the real size hint of
// the column shows how much of the growth has to come off again. No view ends lower than it was on
// entry, since its present height is part of its floor; shrinkViewsToHeight() is the method that
// goes below it.
void TimeSeriesBrowser::fitViewsToHeight()
{
    const QVBoxLayout *column = m_viewHolder->boxLayout();
    const int visible = m_scrollArea->viewport()->height();
    // The add-plot row stays in sight under the last view.
    int free = visible - column->contentsMargins().top() - column->contentsMargins().bottom();
    for (int i = 0; i < column->count(); ++i) {
        // The stretch is a layout item without a widget, so it takes nothing off here; the
        // add-plot row does.
        if (QWidget *widget = column->itemAt(i)->widget();
            widget && !qobject_cast<View *>(widget)) {
            free -= widget->sizeHint().height();
        }
    }
    // Operating-mode strips keep their one line; spectrograms of two kinds weigh twice a plot.
    QList<QPair<View *, int>> growing;
    int weights = 0;
    for (View *view : qAsConst(m_views)) {
        free -= column->spacing();
        if (qobject_cast<OpmodeView *>(view)) {
            free -= view->height();
            continue;
        }
        const int weight = qobject_cast<SpectrogramView *>(view) ? 2 : 1;
        growing.append({view, weight});
        weights += weight;
    }
    // With nothing but operating-mode strips there is no view to grow, and the weights would be a
    // zero divisor below.
    if (weights == 0) {
        return;
    }
    // Each grown view remembers how much it grew beyond its floor; only that comes off again
    // below.
    QList<QPair<View *, int>> grown;
    for (const auto &[view, weight] : qAsConst(growing)) {
        const int floor = std::max(view->height(), view->readableHeight());
        // With 600 free and weights 2 and 1 the portions are 400 and 200. If the first view's
        // floor is 450 it takes 450 while the second still gets 200, so the sum runs 50 over; the
        // portions are not worked out again, and the cutting pass below takes up the difference.
        const int height = std::max(floor, std::max(free, 0) * weight / weights);
        if (height != view->height()) {
            view->setFixedHeight(height);
        }
        if (height > floor) {
            grown.append({view, height - floor});
        }
    }
    // What the estimate above missed (frames, a row's own margins) comes off the views that
    // grew, the most grown first, so the whole column shows without scrolling where the
    // spectrograms' floors leave room for it.
    m_viewHolder->boxLayout()->activate();
    // activate() comes first so that the hint reflects the heights just set rather than the
    // previous arrangement.
    int over = m_viewHolder->sizeHint().height() - visible;
    std::sort(grown.begin(), grown.end(),
              [](const auto &a, const auto &b) { return a.second > b.second; });
    for (const auto &[view, growth] : qAsConst(grown)) {
        if (over <= 0) {
            break;
        }
        // Limited to the view's own growth, so its floor holds. In the example above, a second
        // view with a floor of 100 grew by 100 and gives back 50, ending at 150. Whatever is still
        // over after the last view is left to scrolling.
        const int cut = std::min(over, growth);
        view->setFixedHeight(view->height() - cut);
        over -= cut;
    }
}

// Takes the overrun off the views in proportion to what they have above their floors, so tall
// views give up more than those close to their minimum. Operating-mode strips are left alone, and
// a column that already fits is not changed.
void TimeSeriesBrowser::shrinkViewsToHeight()
{
    m_viewHolder->boxLayout()->activate();
    int over = m_viewHolder->sizeHint().height() - m_scrollArea->viewport()->height();
    if (over <= 0) {
        return;
    }
    QList<QPair<View *, int>> excess;
    int total = 0;
    for (View *view : qAsConst(m_views)) {
        if (qobject_cast<OpmodeView *>(view)) {
            continue;
        }
        // An invalid minimumSizeHint() has a height of -1; the 0 keeps the floor from going
        // negative and the excess from being overstated.
        const int floor = std::max({view->minimumSizeHint().height(), 0, view->readableHeight()});
        if (view->height() > floor) {
            excess.append({view, view->height() - floor});
            total += view->height() - floor;
        }
    }
    // Every view considered is at its floor already. The column keeps scrolling, and the division
    // by total below is avoided.
    if (total == 0) {
        return;
    }
    // Capped at the total excess, which also keeps each proportional cut within its own view's
    // excess.
    const int wanted = std::min(over, total);
    int cutSoFar = 0;
    // For excesses of 100, 50 and 50 and an overrun of 75, the cuts are 37 and 18 after rounding
    // down, and the last view takes 75 - 55 = 20. The product is formed in 64 bits because two
    // pixel counts multiplied could exceed an int.
    for (int i = 0; i < excess.size(); ++i) {
        const auto &[view, spare] = excess.at(i);
        // The last takes what rounding left, within its own excess.
        const int cut = i + 1 == excess.size()
                            ? std::min(spare, wanted - cutSoFar)
                            : static_cast<int>(static_cast<qint64>(wanted) * spare / total);
        view->setFixedHeight(view->height() - cut);
        cutSoFar += cut;
    }
}

} // namespace Tsb

#include "moc_time_series_browser.cpp"
