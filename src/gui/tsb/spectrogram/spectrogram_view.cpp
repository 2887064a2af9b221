/*
 * Keeps one plot and one axis per visible spectrum kind and holds the colour limits that the
 * plots, the colour bar and the two limit boxes share. Kinds reach the rows through updateRows,
 * which matches m_visible against the UiInfo description and reuses rows by position. Limits come
 * from the bar, the boxes, saved settings or a histogram fit. They end in m_lower and m_upper and
 * go out to the plots through requestColorLimits. An optional timer refits them after store or
 * time scale changes until the limits are set some other way. The shared members are written
 * before the widgets are told, so that their answering signals find nothing left to change.
 */
#include "gui/tsb/spectrogram/spectrogram_view.h"

#include "gui/tsb/spectrogram/colorbar.h"
#include "gui/tsb/resizer.h"
#include "gui/tsb/spectra_selection_widget.h"
#include "gui/tsb/vertical_scale_widget.h"
#include "gui/tsb/view_layout.h"

#include "gui/recordviews/exp_spin_box.h"
#include "data/store/datastore.h"
#include "data/store/ui_info.h"
#include "toval/nan.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QTimer>
#include <QToolButton>

#include <cmath>
#include <numeric>

namespace Tsb {

namespace {

// Rows of the view's layout above the plot rows: the tool row and the empty-state frame.
constexpr int kRowsAbovePlots = 2;

ExpSpinBox *newLimitBox(QWidget *parent)
{
    auto *box = new ExpSpinBox(parent);
    box->setButtonSymbols(QAbstractSpinBox::NoButtons);
    // Colour limits are logarithms: only finite positive values mean anything.
    box->setPositiveOnly(true);
    // A limit is read whole or not at all: the colour bar beside it gives way first.
    box->setMinimumWidth(box->sizeHint().width());
    return box;
}

} // namespace

// Walks inwards from both ends until 2.5 % of the count is passed. Index k stands for k * 0.01 -
// 20. With 50 values at index 2100 and 50 at 2300, f is 2.5: the first loop stops at i = 2101 and
// gives 1.00, the second at j = 2299 and gives 2.99. With all values at index 1500 the result is
// -5.00 and -5.01, lower above upper, which callers read as nothing to fit.
std::pair<double, double> fittedColorLimits(const std::vector<std::int64_t> &total)
{
    std::int64_t count = 0;
    for (std::int64_t c : total) {
        count += c;
    }
    // An empty histogram has to leave here: f would be 0, neither loop would run, and the result
    // of -20.01 and 20.01 would pass the callers' test for lower < upper. The size check covers
    // index 4001, where the second loop starts.
    if (count < 1 || total.size() < 4002) {
        return {Toval::kNaN, Toval::kNaN};
    }
    const double f = 0.025 * static_cast<double>(count);
    int i = 0;
    double s = 0;
    // The index is advanced after its count is added, so the entry that reached f is i - 1 here
    // and j + 1 in the loop from the top.
    while (f > s && i < 4000) {
        s += static_cast<double>(total[static_cast<std::size_t>(i)]);
        ++i;
    }
    int j = 4001;
    s = 0;
    while (f > s && j > 0) {
        s += static_cast<double>(total[static_cast<std::size_t>(j)]);
        --j;
    }
    return {(i - 1) * 0.01 - 20, j * 0.01 - 20};
}

// With 50 certain values of 100 shown the certain ones are fitted, with 49 all the shown ones. Two
// empty histograms pass the test as 0 >= 0 and come back as NaN from fittedColorLimits.
std::pair<double, double> shownColorLimits(const std::vector<std::int64_t> &certain,
                                           const std::vector<std::int64_t> &shown)
{
    const std::int64_t certainCount =
        std::accumulate(certain.begin(), certain.end(), std::int64_t{0});
    const std::int64_t shownCount = std::accumulate(shown.begin(), shown.end(), std::int64_t{0});
    return fittedColorLimits(2 * certainCount >= shownCount ? certain : shown);
}

bool colorLimitsMoved(std::pair<double, double> inForce, std::pair<double, double> fitted)
{
    constexpr double kFactorTwo = 0.30103; // log10(2)
    // Written as a negated "within range" so that a NaN on either side counts as moved. From
    // limits (2, 4), a fit of (2.30, 4) leaves them alone and one of (2.31, 4) replaces them.
    return !(std::abs(fitted.first - inForce.first) <= kFactorTwo &&
             std::abs(fitted.second - inForce.second) <= kFactorTwo);
}

// The order matters: setColormap needs the colour bar and the filled action group, and the closing
// setColorLimits needs the bar and both limit boxes.
SpectrogramView::SpectrogramView(QWidget *parent)
    : MultiPlotView<SpectrogramPlot>(parent), m_lower(Toval::kNaN), m_upper(Toval::kNaN),
      m_low(Toval::kNaN), m_high(Toval::kNaN)
{
    m_selection = new SpectraSelectionWidget(true, this);

    m_toolRow = new QWidget(this);
    auto *tools = new QHBoxLayout(m_toolRow);
    tools->setContentsMargins(0, 0, 0, 0);
    m_spectrogramButton = new QToolButton(m_toolRow);
    m_spectrogramButton->setText(tr("Spectrogram"));
    m_spectrogramButton->setAutoRaise(true);
    m_spectrogramButton->setCheckable(true);
    connect(m_spectrogramButton, &QToolButton::pressed, this,
            qOverload<>(&SpectrogramView::showSettingsForm));

    m_optionsButton = new QToolButton(m_toolRow);
    m_optionsButton->setText(tr("Options"));
    m_optionsButton->setAutoRaise(true);
    m_optionsButton->setPopupMode(QToolButton::InstantPopup);
    auto *menu = new QMenu(m_optionsButton);
    QAction *fit = menu->addAction(tr("Fit colorscale"));
    connect(fit, &QAction::triggered, this, &SpectrogramView::fitScale);
    // This action and the white background one have no slot in the view: addRow reads their state
    // for a new plot and connects the plot to them directly.
    m_fillGapsAction = menu->addAction(tr("Fill gaps"));
    m_fillGapsAction->setCheckable(true);
    m_fillGapsAction->setChecked(true);
    m_fillGapsAction->setToolTip(tr("Fill gaps between records"));
    m_whiteBackgroundAction = menu->addAction(tr("White background"));
    m_whiteBackgroundAction->setCheckable(true);
    m_whiteBackgroundAction->setChecked(true);
    m_whiteBackgroundAction->setToolTip(tr("Show white background between records"));
    m_smoothingAction = menu->addAction(tr("Smoothing"));
    m_smoothingAction->setCheckable(true);
    m_smoothingAction->setToolTip(tr("Enable spectrum smoothing"));
    connect(m_smoothingAction, &QAction::toggled, this, &SpectrogramView::setSmoothingEnabled);
    menu->addSeparator();
    m_colormapGroup = new QActionGroup(this);
    m_colormapGroup->setExclusive(true);
    for (const QString &name : Colormap::colormapNames) {
        QAction *action = menu->addAction(name.left(1).toUpper() + name.mid(1));
        action->setCheckable(true);
        action->setData(name);
        m_colormapGroup->addAction(action);
    }
    connect(m_colormapGroup, &QActionGroup::triggered, this,
            [this](QAction *action) { setColormap(action->data().toString()); });
    m_optionsButton->setMenu(menu);

    m_smoothingLabel = new QLabel(tr("Smoothing:"), m_toolRow);
    m_smoothingSpin = new QDoubleSpinBox(m_toolRow);
    m_smoothingSpin->setDecimals(1);
    m_smoothingSpin->setSingleStep(0.1);
    m_smoothingSpin->setRange(0, 10);
    // Hidden until setSmoothingEnabled shows them, matching the unchecked action.
    m_smoothingLabel->hide();
    m_smoothingSpin->hide();

    tools->addWidget(m_spectrogramButton);
    tools->addWidget(m_optionsButton);
    tools->addWidget(m_smoothingLabel);
    tools->addWidget(m_smoothingSpin);
    tools->addStretch();
    auto *limits = new QHBoxLayout;
    limits->setSpacing(3);
    m_lowSpin = newLimitBox(m_toolRow);
    m_colorbar = new Colorbar(m_toolRow);
    m_highSpin = newLimitBox(m_toolRow);
    m_unitLabel = new QLabel(m_toolRow);
    m_unitLabel->hide();
    limits->addWidget(m_lowSpin);
    limits->addWidget(m_colorbar);
    limits->addWidget(m_highSpin);
    limits->addWidget(m_unitLabel);
    tools->addLayout(limits);
    connect(m_lowSpin, &ExpSpinBox::valueChanged, this, &SpectrogramView::lowSpinBoxChanged);
    connect(m_highSpin, &ExpSpinBox::valueChanged, this, &SpectrogramView::highSpinBoxChanged);
    connect(m_colorbar, &Colorbar::doubleClicked, this, &SpectrogramView::fitScale);
    connect(m_colorbar, &Colorbar::limitsChanged, this, &SpectrogramView::setColorLimits);
    // setColorLimits does not touch the by-hand mark, because fits and restored settings pass
    // through it too. An edit on the bar therefore sets the mark separately.
    connect(m_colorbar, &Colorbar::limitsEdited, this, [this] { m_limitsByHand = true; });
    connect(m_colorbar, &Colorbar::mouseMarkedValue, this, &SpectrogramView::highlightValue);

    setColormap(QStringLiteral("jet"));

    // The button's checked state follows the selection widget, so it also drops when the widget
    // closes by itself.
    connect(m_selection, &SpectraSelectionWidget::visibilityChanged, m_spectrogramButton,
            &QToolButton::setChecked);
    connect(m_selection, &SpectraSelectionWidget::selectionChanged, this,
            &SpectrogramView::setVisibleSpectra);

    m_emptyFrame = new QFrame(this);
    m_emptyFrame->setFrameShape(QFrame::StyledPanel);
    m_emptyFrame->setFrameShadow(QFrame::Plain);
    auto *resizer = new Resizer(this);
    resizer->setTarget(this);
    // Other methods count on this row order: the tool row is 0, the empty frame 1 and the resizer
    // last. addRow inserts just before the last row, and updateRows removes from kRowsAbovePlots
    // onwards.
    viewLayout()->addRow(m_toolRow, nullptr);
    viewLayout()->addRow(nullptr, m_emptyFrame);
    viewLayout()->addRow(resizer, nullptr);
    setFixedHeight(120);
    // The boxes show the limits in force from the start.
    setColorLimits(m_colorbar->lower(), m_colorbar->upper());
}

// Starts or restarts the automatic fit. Clearing m_autoFitted lets the next successful fit apply
// however small the difference, and setting m_fitChanged makes the first tick check data that is
// already there. The timer keeps checkMs as its interval, which fitInputChanged reuses when it
// starts the timer again.
void SpectrogramView::fitOnceDataArrives(int checkMs)
{
    if (!m_fitTimer) {
        m_fitTimer = new QTimer(this);
        connect(m_fitTimer, &QTimer::timeout, this, &SpectrogramView::fitCheck);
    }
    m_autoFitted = false;
    m_fitFollows = true;
    m_fitChanged = true;
    m_fitTimer->start(checkMs);
}

// Gathers the changes between two ticks into one fit. After a single change the first tick fits,
// the next finds the flag clear and stops the timer.
void SpectrogramView::fitCheck()
{
    if (!m_fitChanged) {
        m_fitTimer->stop();
        return;
    }
    // Cleared before the fit, so that a change announced while it runs is kept for the next tick.
    m_fitChanged = false;
    fitToFirstData();
}

void SpectrogramView::fitInputChanged()
{
    if (!m_fitFollows) {
        return;
    }
    m_fitChanged = true;
    // A running timer is left alone: restarting it on each change would put the tick off for as
    // long as changes arrive faster than the interval.
    if (m_fitTimer && !m_fitTimer->isActive()) {
        m_fitTimer->start();
    }
}

void SpectrogramView::setDatastore(QObject *datastore)
{
    // The lambdas are reachable only through these stored connections. Without dropping them the
    // former store would go on triggering fits, and setting the same store twice would connect it
    // twice.
    disconnect(m_storeUpdated);
    disconnect(m_storeBatch);
    disconnect(m_storeRemoved);
    MultiPlotView<SpectrogramPlot>::setDatastore(datastore);
    // Any other object, or null, leaves the view without store connections.
    if (auto *store = qobject_cast<Datastore *>(datastore)) {
        m_storeUpdated = connect(store, &Datastore::updated, this,
                                 [this](int, const std::shared_ptr<Record> &, int flags) {
                                     // Other kinds of update do not change what the histograms
                                     // count, so they wake no timer.
                                     if (flags & (Datastore::kAdded | Datastore::kSpectraChanged)) {
                                         fitInputChanged();
                                     }
                                 });
        m_storeBatch = connect(store, &Datastore::recordsUpdated, this,
                               [this](const QVector<int> &, int flags) {
                                   if (flags & (Datastore::kAdded | Datastore::kSpectraChanged)) {
                                       fitInputChanged();
                                   }
                               });
        m_storeRemoved = connect(store, &Datastore::removed, this, [this] { fitInputChanged(); });
    }
    // Changing the store is itself a change of the data in view, with no signal needed from the
    // new one.
    fitInputChanged();
}

void SpectrogramView::setTimeScale(TimeScale timescale)
{
    // Compared before the base class takes the new scale; afterwards the old one could not be told
    // from it.
    const bool moved = !(timescale == timeScale());
    MultiPlotView<SpectrogramPlot>::setTimeScale(timescale);
    if (moved) {
        fitInputChanged();
    }
}

// Sums the rows into two histograms and lets shownColorLimits choose. Say one row has 1000 final
// values, 600 of them certain, and another has no final ones but 300 certain provisional ones.
// Then shown holds 1300 and certain 900, and as 1800 >= 1300 the certain ones are fitted. Without
// a row that has a spectrum both stay empty and the result is NaN.
std::pair<double, double> SpectrogramView::limitsForValues(bool finalFirst, bool allData) const
{
    // 4002 entries, the least fittedColorLimits accepts for its 4000 bins.
    std::vector<std::int64_t> certain(4002, 0);
    std::vector<std::int64_t> shown(4002, 0);
    const auto add = [](std::vector<std::int64_t> &total, const std::vector<std::int64_t> &h) {
        for (std::size_t j = 0; j < total.size() && j < h.size(); ++j) {
            total[j] += h[j];
        }
    };
    for (const Row &row : m_rows) {
        SpectrogramPlot *plot = row.second;
        if (!plot || !plot->spectrum()) {
            continue;
        }
        // A row's final values; without `finalFirst` every value it shows. A row without final
        // values in view brings the provisional values well above their uncertainty: the rest
        // is noise of a block waiting for its offsets, soon replaced.
        const auto histogram = [plot, allData](bool finalOnly, bool uncertainToo) {
            return allData ? plot->histogramOfAll(-20, 20, 4000, finalOnly, uncertainToo)
                           : plot->histogram(-20, 20, 4000, finalOnly, uncertainToo);
        };
        std::vector<std::int64_t> all = histogram(finalFirst, true);
        if (finalFirst && std::accumulate(all.begin(), all.end(), std::int64_t(0)) == 0) {
            all = histogram(false, false);
            // Added to both sums: these values were already chosen as certain, and in shown alone
            // they would tip the balance towards the uncertain ones.
            add(shown, all);
            add(certain, all);
            continue;
        }
        add(shown, all);
        add(certain, histogram(finalFirst, false));
    }
    return shownColorLimits(certain, shown);
}

// The first successful fit applies unconditionally, later ones only when colorLimitsMoved agrees.
// Without data the limits are NaN, the comparison fails and m_autoFitted stays false, so the first
// real data is still fitted in full.
void SpectrogramView::fitToFirstData()
{
    const std::pair<double, double> fitted = limitsForValues(true);
    if (!(fitted.first < fitted.second)) {
        return;
    }
    if (m_autoFitted && !colorLimitsMoved(colorLimitsInForce(), fitted)) {
        return;
    }
    // The calls below can come back through setColorLimits and the spin box slots, which all call
    // cancelPendingFit. Without this flag the automatic fit would end itself with its first
    // result.
    m_fitting = true;
    m_colorbar->setLimits(fitted.first, fitted.second);
    // Limits the bar refuses (a range beyond its span) go to the plots all the same.
    if (m_colorbar->lower() != fitted.first || m_colorbar->upper() != fitted.second) {
        setColorLimits(fitted.first, fitted.second);
    }
    m_fitting = false;
    m_autoFitted = true;
    m_limitsByHand = false;
}

// Takes the tallest need among the rows and asks the layout for the view height that gives a row
// that much. Without rows the present height stands.
int SpectrogramView::readableHeight() const
{
    int row = 0;
    for (const Row &r : m_rows) {
        if (r.first) {
            row = std::max(row, r.first->readableHeight());
        }
    }
    return row > 0 ? viewLayout()->heightForRowHeight(row) : height();
}

// Clearing m_fitFollows is what makes it last: with the timer merely stopped, the next
// fitInputChanged would start it again. Another call of fitOnceDataArrives resumes the fit.
void SpectrogramView::cancelPendingFit()
{
    if (m_fitTimer && !m_fitting) {
        m_fitTimer->stop();
        m_fitFollows = false;
    }
}

void SpectrogramView::setUiInfo(std::shared_ptr<UiInfo> uiInfo)
{
    m_selection->setUiInfo(uiInfo);
    // Has to come before the assignment, which may release the last reference to the old object.
    // The rows are not rebuilt here but at the next updateRows.
    if (m_uiInfo) {
        disconnect(m_uiInfo.get(), &UiInfo::configUpdated, this, &SpectrogramView::updateRows);
    }
    m_uiInfo = std::move(uiInfo);
    if (m_uiInfo) {
        connect(m_uiInfo.get(), &UiInfo::configUpdated, this, &SpectrogramView::updateRows);
    }
}

void SpectrogramView::showSpectrum(SpectMath::SpectrumInfoPointer kind)
{
    if (!kind) {
        return;
    }
    // m_visible is changed before the selection widget is told, so that a selectionChanged in
    // answer finds an equal set in setVisibleSpectra and stops there.
    m_visible.insert(kind->hash);
    m_selection->setSelectedSpectra(m_visible);
    updateRows();
}

void SpectrogramView::setVisibleSpectra(QSet<QString> set)
{
    if (set == m_visible) {
        return;
    }
    m_visible = set;
    updateRows();
}

// The i-th visible kind, in the order of the description, goes to row i. With rows for A, B and C,
// hiding A gives rows 0 and 1 to B and C and deletes row 2. Without a UiInfo all rows go. Hashes
// in m_visible that match no kind stay there and get a row once the description holds them.
void SpectrogramView::updateRows()
{
    // The layout rests while rows change and is invalidated once at the end, instead of being
    // worked out for each step.
    viewLayout()->setEnabled(false);
    int i = 0;
    if (m_uiInfo) {
        for (const auto &kind : m_uiInfo->description.spectra) {
            if (!kind || !m_visible.contains(kind->hash)) {
                continue;
            }
            if (m_rows.size() <= i) {
                addRow();
            }
            setUpRow(m_rows.at(i), kind);
            ++i;
        }
    }
    // Surplus rows go from the end, so the remaining ones keep their index. The row leaves the
    // layout and the plot leaves the base class before the widgets are deleted, so neither is left
    // holding a dead pointer.
    while (m_rows.size() > i) {
        const int last = m_rows.size() - 1;
        viewLayout()->removeRow(kRowsAbovePlots + last);
        const Row row = m_rows.takeLast();
        removePlot(row.second.data());
        delete row.second.data();
        delete row.first.data();
    }
    m_emptyFrame->setVisible(m_rows.isEmpty());
    updateUnitLabel();
    viewLayout()->setEnabled(true);
    viewLayout()->invalidate();
}

QString SpectrogramView::colorUnitText() const
{
    QStringList units;
    for (const Row &row : m_rows) {
        if (row.second && row.second->spectrum()) {
            const QString unit = row.second->spectrum()->yunit.toString();
            if (!unit.isEmpty() && !units.contains(unit)) {
                units.append(unit);
            }
        }
    }
    return units.join(QStringLiteral(", "));
}

// Run at the end of updateRows, since the units depend on the spectra the rows have just been
// given.
void SpectrogramView::updateUnitLabel()
{
    const QString unit = colorUnitText();
    m_unitLabel->setText(unit);
    m_unitLabel->setVisible(!unit.isEmpty());
    const QString tip = unit.isEmpty() ? QString() : tr("Colour scale in %1").arg(unit);
    m_unitLabel->setToolTip(tip);
    m_colorbar->setToolTip(tip);
}

// A new plot needs both halves: the present state set directly, because signals sent earlier have
// passed it by, and the connections for later changes. The colormap has no signal; setColormap
// goes through m_rows instead.
void SpectrogramView::addRow()
{
    auto *plot = new SpectrogramPlot(this);
    addPlot(plot);
    plot->setColormap(m_colormap);
    const auto [lower, upper] = colorLimitsInForce();
    plot->setColorLimits(lower, upper);
    connect(this, &SpectrogramView::requestColorLimits, plot, &SpectrogramPlot::setColorLimits);
    plot->setFillGaps(m_fillGapsAction->isChecked());
    plot->setWhiteBackground(m_whiteBackgroundAction->isChecked());
    connect(m_fillGapsAction, &QAction::toggled, plot, &SpectrogramPlot::setFillGaps);
    connect(m_whiteBackgroundAction, &QAction::toggled, plot, &SpectrogramPlot::setWhiteBackground);
    connect(this, &SpectrogramView::smoothingChanged, plot, &SpectrogramPlot::setSmoothingCoef);
    plot->setSmoothingCoef(m_smoothingEnabled ? m_smoothingSpin->value() : 0.0);

    auto *scale = new VerticalScaleWidget(this);
    scale->setAppearLog(true);
    // A passing range; setUpRow sets the real one.
    scale->setMinMax(2, 1);
    scale->setReadOnly(true);
    connect(plot, &Plot::valueCursorChanged, scale, &VerticalScaleWidget::showCursor);
    plot->setMouseTracking(true);

    // Goes in just above the resizer and to the end of m_rows, so that m_rows index k stays layout
    // row kRowsAbovePlots + k, as the removal in updateRows expects.
    viewLayout()->insertRow(viewLayout()->rowCount() - 1, scale, plot);
    m_rows.append(Row(scale, plot));
    // Qt does not show a child created under an already visible parent by itself.
    scale->show();
    plot->show();
}

// Gives an existing row its kind. Only the first and last x points are read, so they must be the
// extremes of the range, and positive, since the axis limits are their logarithms.
void SpectrogramView::setUpRow(const Row &row, const SpectMath::SpectrumInfoPointer &kind)
{
    // Comes before the early returns, because a row that loses its spectrum changes the fit's
    // input too.
    fitInputChanged();
    VerticalScaleWidget *scale = row.first;
    SpectrogramPlot *plot = row.second;
    if (!scale || !plot) {
        return;
    }
    const std::vector<double> &xs = kind->xPoints();
    const std::size_t n = xs.size();
    if (n < 2) {
        // With a null spectrum the row is skipped by limitsForValues and colorUnitText, so an
        // invalid kind affects neither the limits nor the unit.
        plot->setSpectrum(nullptr, false);
        scale->setLabel(tr("Invalid spectrum"));
        scale->setMinMax(0, 1);
        return;
    }
    double a = xs.front();
    double b = xs.back();
    double bottom = 0;
    double top = 0;
    bool reversed = false;
    // reversed is true when the first point lies at the top of the axis. Mobilities from 0.01 to 1
    // put 1 at the bottom and 0.01 at the top, so the limits are 0 and -2 and reversed is true.
    // Other scales rising from 1e-9 to 1e-6 give -9 and -6, not reversed.
    if (kind->x_scale == SpectMath::DistributionScale::Mobility) {
        bottom = std::max(a, b);
        top = std::min(a, b);
        reversed = a <= b;
    } else {
        // The axis shows diameters, so radii are doubled: 5e-10 becomes 1e-9.
        if (kind->x_scale == SpectMath::DistributionScale::Radius) {
            a *= 2;
            b *= 2;
        }
        bottom = std::min(a, b);
        top = std::max(a, b);
        reversed = a >= b;
    }
    plot->setSpectrum(kind, reversed);
    const QString title = m_uiInfo ? m_uiInfo->spectrumTitle(kind) : kind->name;
    // The two-argument arg fills both places in one pass, so a "%2" inside the title stays plain
    // text.
    scale->setLabel(QStringLiteral("%1\n(%2)").arg(title, kind->xUnit().toString()));
    scale->setIcon(
        colorSwatch(QSize(8, 8), m_uiInfo ? m_uiInfo->spectrumColors.value(kind) : QColor()));
    // A mobility axis falls upwards: its limits go in as given, bottom first.
    scale->setMinMax(std::log10(bottom), std::log10(top));
    QString tip = tr("Distribution: %1").arg(title);
    if (!kind->comment.isEmpty()) {
        tip += tr("<br>Inverter: %1").arg(kind->comment.toHtmlEscaped());
    }
    scale->setToolTip(tip);
}

void SpectrogramView::setColormap(const QString &name)
{
    const int index = Colormap::colormapNames.indexOf(name);
    if (index < 0 || name == m_colormapName) {
        return;
    }
    m_colormapName = name;
    m_colormap = Colormap::colormapByIndex(index);
    for (const Row &row : m_rows) {
        if (row.second) {
            row.second->setColormap(m_colormap);
        }
    }
    m_colorbar->setColormap(m_colormap);
    // Brings the menu into line when the name came from settings. setChecked does not emit the
    // group's triggered, so this does not call back here.
    for (QAction *action : m_colormapGroup->actions()) {
        if (action->data().toString() == name) {
            action->setChecked(true);
        }
    }
}

// The meeting point for limits from the bar, fits and settings. It does not check that low is
// below high, nor does it touch m_limitsByHand; both are left to the callers.
void SpectrogramView::setColorLimits(double low, double high)
{
    if (!std::isfinite(low) || !std::isfinite(high)) {
        return;
    }
    if (low == m_lower && high == m_upper) {
        return;
    }
    // Placed after the equality test, so that an echo of the limits already in force does not end
    // the automatic fit.
    cancelPendingFit();
    // All four members are set before any widget is told. The boxes then report a value equal to
    // m_low or m_high and the bar a pair equal to m_lower and m_upper, and the slots return at
    // once. A low of 2 puts 100 in the box.
    m_lower = low;
    m_upper = high;
    m_low = std::pow(10.0, low);
    m_high = std::pow(10.0, high);
    m_lowSpin->setValue(m_low, true);
    m_highSpin->setValue(m_high, true);
    m_colorbar->setLimits(low, high);
    emit requestColorLimits(low, high);
}

std::pair<double, double> SpectrogramView::colorLimitsInForce() const
{
    // Limits typed more than the colour bar's range apart still go to the plots, so the view's
    // own pair is the one in force once it is set; until then the plots follow the bar.
    if (std::isfinite(m_lower) && std::isfinite(m_upper)) {
        return {m_lower, m_upper};
    }
    return {m_colorbar->lower(), m_colorbar->upper()};
}

// Leaves the boxes alone, so the text being typed is not rewritten. The signal is sent from here
// because an echo from the bar would find the limits unchanged in setColorLimits and go no
// further.
void SpectrogramView::colorLimitsFromSpinBoxes()
{
    m_colorbar->setLimits(m_lower, m_upper);
    emit requestColorLimits(m_lower, m_upper);
}

// With m_high at 1000, typing 100 gives a lower limit of 2, while 1000 or more is refused and the
// limits stay as they were.
void SpectrogramView::lowSpinBoxChanged(double v)
{
    cancelPendingFit();
    // Only finite positive values become logarithms; NaN limits compare false and refuse all.
    if (v == m_low || !(v < m_high) || !(v > 0) || !std::isfinite(v)) {
        return;
    }
    // The view's own changes reach here with the value it already holds.
    m_limitsByHand = true;
    m_low = v;
    m_lower = std::log10(v);
    colorLimitsFromSpinBoxes();
}

void SpectrogramView::highSpinBoxChanged(double v)
{
    cancelPendingFit();
    // The mirror of the low box: the value must lie above m_low, so the limits typed here cannot
    // cross or meet.
    if (v == m_high || !(v > m_low) || !(v > 0) || !std::isfinite(v)) {
        return;
    }
    m_limitsByHand = true;
    m_high = v;
    m_upper = std::log10(v);
    colorLimitsFromSpinBoxes();
}

// The spin box is connected to the plots only while smoothing is on; switching it off sends 0 but
// keeps the chosen coefficient in the box.
void SpectrogramView::setSmoothingEnabled(bool b)
{
    m_smoothingEnabled = b;
    m_smoothingLabel->setVisible(b);
    m_smoothingSpin->setVisible(b);
    // When the call does not come from the action, this changes its state and toggled runs the
    // slot once more inside this call. The nested run leaves a connection behind, which the
    // disconnect below removes, so one remains and not two.
    m_smoothingAction->setChecked(b);
    disconnect(m_smoothingConnection);
    if (b) {
        emit smoothingChanged(m_smoothingSpin->value());
        m_smoothingConnection =
            connect(m_smoothingSpin, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
                    &SpectrogramView::smoothingChanged);
    } else {
        emit smoothingChanged(0);
    }
}

// For the button's pressed signal, which carries no argument.
void SpectrogramView::showSettingsForm()
{
    showSettingsForm(true);
}

void SpectrogramView::showSettingsForm(bool show)
{
    m_selection->showBelow(m_spectrogramButton, show);
}

// The threshold is the value's place between the limits: with 2 and 4, a logv of 3 gives 0.5. It
// is built from m_colormap, which stays untouched, so marks do not pile up and a NaN brings the
// plain colours back.
void SpectrogramView::highlightValue(double logv)
{
    if (!m_colormap) {
        return;
    }
    Colormap::ColorFunction colormap = m_colormap;
    if (!std::isnan(logv)) {
        colormap = Colormap::ThresholdColormap(m_colormap, (logv - m_lower) / (m_upper - m_lower));
    }
    for (const Row &row : m_rows) {
        if (row.second) {
            row.second->setColormap(colormap);
        }
    }
    m_colorbar->setColormap(colormap);
    m_colorbar->markValue(logv);
}

void SpectrogramView::fitScale()
{
    fitColorsToData(false);
}

bool SpectrogramView::fitScaleToAllData()
{
    return fitColorsToData(true);
}

// Unlike fitToFirstData it takes provisional values along with final ones and applies the result
// however small the change. With nothing to fit, the limits and the by-hand mark stay as they are.
bool SpectrogramView::fitColorsToData(bool allData)
{
    const auto [lower, upper] = limitsForValues(false, allData);
    if (!(lower < upper)) {
        return false;
    }
    m_colorbar->setLimits(lower, upper);
    // A range wider than the bar's span still fits what is shown: the plots and boxes take it.
    setColorLimits(lower, upper);
    // Cleared after the limits are set, so that it holds whatever those calls led to.
    m_limitsByHand = false;
    return true;
}

QVariant SpectrogramView::settings() const
{
    QStringList spectra = m_visible.values();
    // A QSet has no fixed order; sorting keeps the saved list the same for the same selection.
    spectra.sort();
    // The limits in force, not the bar's, since the bar may have refused a wide range that the
    // plots use.
    const auto [lower, upper] = colorLimitsInForce();
    return QVariantMap{
        {QStringLiteral("height"), height()},
        {QStringLiteral("spectra"), spectra},
        {QStringLiteral("colorLower"), lower},
        {QStringLiteral("colorUpper"), upper},
        {QStringLiteral("colorLimitsByHand"), m_limitsByHand},
        {QStringLiteral("autoFillGaps"), m_fillGapsAction->isChecked()},
        {QStringLiteral("smoothingEnabled"), m_smoothingEnabled},
        {QStringLiteral("smoothingCoef"), m_smoothingSpin->value()},
        {QStringLiteral("colormap"), m_colormapName},
        {QStringLiteral("whiteBackground"), m_whiteBackgroundAction->isChecked()},
    };
}

// Keys that are absent reset their option to its default, except the height and the colour limits,
// which then stay as they are. The rows are built first; the options set after that reach them
// through the connections made in addRow.
void SpectrogramView::restoreSettings(QVariant settings)
{
    const QVariantMap map = settings.toMap();
    const auto value = [&](const char *key, const QVariant &fallback) {
        return map.value(QString::fromLatin1(key), fallback);
    };
    setUpdatesEnabled(false);
    const int height = value("height", 0).toInt();
    if (height > 0) {
        setFixedHeight(height);
    }
    const QStringList spectra = value("spectra", QStringList()).toStringList();
    m_visible = QSet<QString>(spectra.begin(), spectra.end());
    m_selection->setSelectedSpectra(m_visible);
    updateRows();
    if (map.contains(QStringLiteral("colorLower")) && map.contains(QStringLiteral("colorUpper"))) {
        const double lower = value("colorLower", Toval::kNaN).toDouble();
        const double upper = value("colorUpper", Toval::kNaN).toDouble();
        // Crossed, equal or NaN limits fail this test and leave both the present limits and the
        // by-hand mark alone.
        if (upper > lower) {
            setColorLimits(lower, upper);
            // Setups written before the choice was kept hold no mark: their limits count as
            // fitted, so that the data opened with them is fitted again.
            m_limitsByHand = value("colorLimitsByHand", false).toBool();
        }
    }
    m_fillGapsAction->setChecked(value("autoFillGaps", true).toBool());
    m_whiteBackgroundAction->setChecked(value("whiteBackground", true).toBool());
    // The coefficient goes in before smoothing is switched, so that setSmoothingEnabled sends the
    // restored value.
    m_smoothingSpin->setValue(value("smoothingCoef", 0.0).toDouble());
    setSmoothingEnabled(value("smoothingEnabled", false).toBool());
    setColormap(value("colormap", QStringLiteral("jet")).toString());
    setUpdatesEnabled(true);
}

} // namespace Tsb

#include "moc_spectrogram_view.cpp"
