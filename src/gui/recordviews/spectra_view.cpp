/*
 * Shows a record's spectra in a dock, one plot per kind name or all in a single plot, with buttons
 * for copying and settings. A new record enters through updateView, which empties the plots, sorts
 * the spectra into them, creates plots where needed, hides those left empty and has arrangePlots
 * choose the direction. The plots share one PlotOptions object: a setter changes it, then each
 * plot redraws itself from the spectra it already holds. The clipboard text is built from the
 * record and the same options, without going through the plots.
 */
#include "gui/recordviews/spectra_view.h"

#include "gui/recordviews/spectra_view_dialog.h"
#include "gui/icons/icons.h"
#include "data/store/record.h"
#include "data/store/ui_info.h"

#include "toval/time_text.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QTextStream>
#include <QToolButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace RecordViews {

namespace {

using SpectMath::DistributionScale;
using SpectMath::DistributionType;

// Keys of the map that saveWindowSetup writes and restoreWindowSetup reads. Changing one loses
// that setting from setups saved earlier.
const QString kDistributionType = QStringLiteral("distribution_type");
const QString kVerticalQuantity = QStringLiteral("vertical_quantity");
const QString kHorizontalQuantity = QStringLiteral("horizontal_quantity");
const QString kHorizontalAuto = QStringLiteral("horizontal_quantity_auto");
const QString kVerticalLog = QStringLiteral("vertical_scale_log");
const QString kSmoothing = QStringLiteral("smoothing_coef");
const QString kSinglePlot = QStringLiteral("single_plot");

const QString kLongTime = QStringLiteral("%d. %B %Y %H:%M:%S");

// Each end is shifted by its own UTC offset, as the two may differ. The end is given as a clock
// time without a date; a record without an end time yields its begin alone, and without a head the
// text is empty.
QString timeText(const Spectrometer::RecordHead *head)
{
    if (!head) {
        return QString();
    }
    const QString begin = formatTime(head->beginTime + head->beginUtcOffset, kLongTime);
    if (head->endTime.is_not_a_date_time()) {
        return begin;
    }
    return QStringLiteral("%1 - %2").arg(
        begin, formatTime(head->endTime + head->endUtcOffset, QStringLiteral("%H:%M:%S")));
}

// The tabs let a row paste into a spreadsheet as one cell per value. Numbers take QTextStream's
// default of six significant digits: 1234567 is written as 1.23457e+06.
void writeRow(QTextStream &out, const QString &label, const ResultVector &values)
{
    out << label;
    for (const double value : values) {
        out << '\t' << value;
    }
    out << '\n';
}

// Three rows: the points, the values and their uncertainties. The numbers come straight from
// distribution(), without the plots' smoothing or their replacements for a log axis. The kind is
// dereferenced here; spectraClipboardText passes only spectra that have one.
QString spectrumBlock(const SpectMath::Spectrum &spectrum, const PlotOptions &options)
{
    if (!spectrum.isValid()) {
        return QStringLiteral("# Inversion failed\n");
    }
    const SpectMath::SpectrumInfo &kind = *spectrum.info;
    const DistributionScale scale =
        options.horizontalQuantityAuto ? kind.x_scale : options.horizontalQuantity;
    const std::vector<double> points = kind.points(scale);
    ResultVector x(points.size());
    std::copy(points.begin(), points.end(), x.begin());
    ResultVector values;
    ResultVector uncertainties;
    spectrum.distribution(options.distributionType, options.verticalQuantity, values,
                          uncertainties);
    const QString scaleName = SpectMath::distributionScaleName(scale);
    const QString xUnit = kind.unitOf(scale).toString();
    const QString valueUnit = kind.yunit.toString();
    const QString concentration = SpectMath::concentrationTypeName(options.verticalQuantity);

    QString block;
    QTextStream out(&block);
    if (options.distributionType == DistributionType::Fraction) {
        writeRow(out, QStringLiteral("%1 bins (%2)").arg(scaleName, xUnit), x);
        writeRow(out,
                 QStringLiteral("fraction %1 concentration (%2)").arg(concentration, valueUnit),
                 values);
    } else {
        writeRow(out, QStringLiteral("%1 (%2)").arg(scaleName, xUnit), x);
        writeRow(out, QStringLiteral("%1 concentration density (%2)").arg(concentration, valueUnit),
                 values);
    }
    writeRow(out, QStringLiteral("uncertainty (%1)").arg(valueUnit), uncertainties);
    return block;
}

} // namespace

// Each block ends with a newline and the parts are joined by another, so a title stands directly
// above its rows and a blank line separates one spectrum from the next.
QString spectraClipboardText(const Record *record, const PlotOptions &options, const UiInfo &uiInfo)
{
    if (!record) {
        return QStringLiteral("No data");
    }
    QVector<SpectMath::SpectrumPointer> spectra;
    for (const SpectMath::SpectrumPointer &spectrum : record->spectra) {
        // Every attached spectrum is expected to have a kind; one without cannot be titled.
        if (spectrum && spectrum->info) {
            spectra.append(spectrum);
        }
    }
    // Stable, so spectra of equal kind keep the record's order. The comparison dereferences both
    // kinds, which the filter above makes possible. Only the local list of pointers is sorted, not
    // the record.
    std::stable_sort(spectra.begin(), spectra.end(),
                     [](const SpectMath::SpectrumPointer &a, const SpectMath::SpectrumPointer &b) {
                         return *a->info < *b->info;
                     });
    const QString time = timeText(record->head.get());
    QStringList parts;
    for (const SpectMath::SpectrumPointer &spectrum : qAsConst(spectra)) {
        parts.append(
            QStringLiteral("### %1 at %2 ###").arg(uiInfo.spectrumTitle(spectrum->info), time));
        parts.append(spectrumBlock(*spectrum, options));
    }
    return parts.join(QLatin1Char('\n'));
}

SpectraView::SpectraView(std::shared_ptr<UiInfo> uiInfo, QWidget *parent, Qt::WindowFlags flags)
    : RecordView(std::move(uiInfo), parent, flags), m_options(std::make_shared<PlotOptions>())
{
    // Asks the base class, because the parameter of the same name has already been moved from.
    m_options->uiInfo = this->uiInfo();
    setWindowTitle(QStringLiteral("Distribution plot"));

    m_inner = new QWidget(this);
    m_inner->setMinimumSize(150, 150);
    m_innerLayout = new QVBoxLayout(m_inner);
    m_innerLayout->setContentsMargins(0, 0, 0, 0);

    m_toolBar = new QWidget(m_inner);
    auto *toolLayout = new QHBoxLayout(m_toolBar);
    toolLayout->setSpacing(0);
    toolLayout->setContentsMargins(0, 0, 0, 0);
    auto *copyAction = new QAction(loadIcon(QStringLiteral("clipboard-copy")),
                                   QStringLiteral("Copy to clipboard"), this);
    copyAction->setIconText(QStringLiteral("Copy"));
    connect(copyAction, &QAction::triggered, this, &SpectraView::copySpectraToClipboard);
    auto *settingsAction =
        new QAction(loadIcon(QStringLiteral("settings")), QStringLiteral("Settings"), this);
    connect(settingsAction, &QAction::triggered, this, &SpectraView::showDialog);
    for (QAction *action : {copyAction, settingsAction}) {
        auto *button = new QToolButton(m_toolBar);
        button->setDefaultAction(action);
        button->setAutoRaise(true);
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setFocusPolicy(Qt::NoFocus);
        toolLayout->addWidget(button);
    }
    toolLayout->addStretch();

    // Plots keep a readable size; a dock too small for all of them scrolls.
    m_scrollArea = new QScrollArea(m_inner);
    m_scrollArea->setFrameShape(QFrame::NoFrame);
    // The inner widget follows the view's size and outgrows it only when the plots' minimum sizes
    // demand it. Those minimums therefore decide when scroll bars appear.
    m_scrollArea->setWidgetResizable(true);
    m_plotsWidget = new QWidget(m_scrollArea);
    m_plotLayout = new QBoxLayout(QBoxLayout::TopToBottom, m_plotsWidget);
    m_plotLayout->setContentsMargins(0, 0, 0, 0);
    m_scrollArea->setWidget(m_plotsWidget);
    m_innerLayout->addWidget(m_toolBar, 0, Qt::AlignTop);
    m_innerLayout->addWidget(m_scrollArea, 1);
    setWidget(m_inner);
}

QSize SpectraView::minimumPlotSize(const ResultPlot *plot) const
{
    // Room for the title, the horizontal axis with its labels and a two-line title, and four
    // lines of vertical axis: a vertical title of two lines reads beside it. A long title widens
    // the plot to show it whole, with a line's height to spare for the plot's margins.
    const int line = fontMetrics().height();
    const int title = plot ? static_cast<int>(std::ceil(wholeTitleWidth(*plot))) + line : 0;
    // With a line height of 16 pixels, 11 lines are 176: a plot with a short title needs 180 by
    // 176. A title 230 pixels wide raises the width to 230 + 16 = 246. A null plot gives the size
    // without a title.
    return {std::max({180, 11 * line, title}), std::max(150, 11 * line)};
}

// The direction and the heights of the plots depend on the view's size, so they are chosen again
// on each resize.
void SpectraView::resizeEvent(QResizeEvent *event)
{
    RecordView::resizeEvent(event);
    arrangePlots();
}

void SpectraView::arrangePlots()
{
    int shown = 0;
    QSize least;
    for (const ResultPlot *plot : qAsConst(m_plots)) {
        // isHidden() tells whether the plot itself was hidden. isVisible() would also be false
        // while the dock is off screen, and the plots would then not be counted.
        if (!plot->isHidden()) {
            ++shown;
            // Takes the largest width and the largest height separately: 180 by 176 and 246 by 150
            // give 246 by 176, which any shown plot fits into.
            least = least.expandedTo(minimumPlotSize(plot));
        }
    }
    // Along the longer side, but side by side only where the plots fit across at their minimum
    // width: narrower, the view would scroll sideways and cut their titles and axes. Where the
    // dock is too short for one plot, the view scrolls down whatever the direction, and the
    // plots stand side by side only where each still gets twice its minimum width; else each
    // takes the whole width, one below the other.
    const QSize area = m_scrollArea->size();
    bool across = area.height() < area.width();
    if (across && shown > 1) {
        // A style may report -1 when it has no single spacing; a negative gap must not reduce the
        // width needed.
        const int spacing = std::max(0, m_plotLayout->spacing());
        const auto widthAcross = [&](int plotWidth) {
            return shown * plotWidth + (shown - 1) * spacing;
        };
        if (area.height() >= least.height()) {
            // Two plots of 246 pixels with a spacing of 6 need 2 * 246 + 6 = 498.
            across = area.width() >= widthAcross(least.width());
        } else {
            const int bar = m_scrollArea->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr,
                                                               m_scrollArea);
            // The view will scroll down here, so the vertical bar's width is taken off first. The
            // same two plots, with a bar of 16 pixels, need 2 * 492 + 6 + 16 = 1006.
            across = area.width() - bar >= widthAcross(2 * least.width());
        }
    }
    m_plotLayout->setDirection(across ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    // One below the other in a view too short for all of them, each plot is as high as the view:
    // the view shows whole plots, never the top of the next one with its axis title cut off.
    const int spacing = std::max(0, m_plotLayout->spacing());
    // Two plots of 176 with a spacing of 6 need 358. A view 300 high makes each plot 300 high; one
    // 400 high shows both, so they keep their own minimum and share the spare room. A view lower
    // than 176 cannot show a whole plot, and they keep their own minimum too.
    const bool pages = !across && shown > 1 && area.height() >= least.height() &&
                       area.height() < shown * least.height() + (shown - 1) * spacing;
    for (ResultPlot *plot : qAsConst(m_plots)) {
        const int own = minimumPlotSize(plot).height();
        plot->setMinimumHeight(pages ? std::max(own, area.height()) : own);
    }
}

void SpectraView::updateView(std::shared_ptr<Record> record)
{
    // Holds back painting and the outer layout while plots are emptied, added and hidden. Both are
    // switched on again at the end, so an early return in between would leave the view frozen.
    setUpdatesEnabled(false);
    m_innerLayout->setEnabled(false);
    for (ResultPlot *plot : qAsConst(m_plots)) {
        // Plots are emptied, not deleted, so an axis the user has panned or zoomed stays as it is
        // for the next record.
        plot->clear();
    }
    if (record) {
        const auto metadata = uiInfo() ? uiInfo()->description.metadata : nullptr;
        const QString opmode =
            metadata && record->head ? metadata->opmode(record->head->opmode).name : QString();
        for (const SpectMath::SpectrumPointer &spectrum : record->spectra) {
            if (!spectrum || !spectrum->info) {
                continue;
            }
            // Spectra with the same key share a plot. In a single plot the first spectrum drawn
            // sets the title, the axis titles and the horizontal quantity for all of them.
            const QString key = m_singlePlot ? opmode : spectrum->info->name;
            ResultPlot *plot = m_plots.value(key);
            if (!plot) {
                plot = new ResultPlot(m_options, m_plotsWidget);
                QSizePolicy policy = plot->sizePolicy();
                // Equal stretch in both directions lets the layout divide spare room evenly among
                // the plots.
                policy.setHorizontalStretch(1);
                policy.setVerticalStretch(1);
                plot->setSizePolicy(policy);
                m_plots.insert(key, plot);
                // The plot takes the same place in the layout as in m_plots, so the order on
                // screen does not depend on which spectrum came first. It must already be in
                // m_plots for find() to give its place.
                m_plotLayout->insertWidget(
                    static_cast<int>(std::distance(m_plots.begin(), m_plots.find(key))), plot);
            }
            plot->addSpectrum(spectrum);
            // Comes after addSpectrum, which sets the title that the minimum width is measured
            // from.
            plot->setMinimumSize(minimumPlotSize(plot));
            plot->show();
        }
    }
    for (ResultPlot *plot : qAsConst(m_plots)) {
        // A plot shown above can still be empty, since addSpectrum skips invalid spectra; it is
        // hidden again here. Hidden plots stay in m_plots for later records.
        if (record && plot->hasEntries()) {
            plot->rescale();
        } else {
            plot->hide();
        }
    }
    // The shown plots and their titles decide whether they fit side by side.
    arrangePlots();
    m_innerLayout->setEnabled(true);
    setUpdatesEnabled(true);
}

// Removes the plots altogether, so those named after an earlier setup do not linger. Deleting a
// widget also takes it out of its layout, and clearing the map drops the dead pointers. The next
// updateView creates the plots it needs.
void SpectraView::updateSetup()
{
    qDeleteAll(m_plots);
    m_plots.clear();
}

// While a setup is being restored this does nothing, so the five setters called there lead to one
// redraw instead of five.
void SpectraView::redrawPlots()
{
    if (m_restoring) {
        return;
    }
    for (ResultPlot *plot : qAsConst(m_plots)) {
        plot->redraw();
    }
}

void SpectraView::setDistributionType(DistributionType type)
{
    m_options->distributionType = type;
    redrawPlots();
}

void SpectraView::setVerticalQuantity(SpectMath::ConcentrationType type)
{
    m_options->verticalQuantity = type;
    redrawPlots();
}

void SpectraView::setVerticalScaleLog(bool b)
{
    m_options->verticalScaleLog = b;
    redrawPlots();
}

void SpectraView::setSmoothingCoef(double coef)
{
    m_options->smoothingCoef = coef;
    redrawPlots();
}

// With autoscale set, each plot takes the quantity from its spectrum's kind and the passed scale
// is ignored, which keeps the last fixed choice for later.
void SpectraView::setHorizontalQuantity(bool autoscale, DistributionScale scale)
{
    m_options->horizontalQuantityAuto = autoscale;
    if (!autoscale) {
        m_options->horizontalQuantity = scale;
    }
    redrawPlots();
}

// The mode changes the keys, so the spectra must be sorted into plots again; a redraw would leave
// each spectrum where it is.
void SpectraView::setSinglePlot(bool b)
{
    m_singlePlot = b;
    updateView(record());
}

void SpectraView::showDialog()
{
    if (m_dialog) {
        m_dialog->show();
        return;
    }
    auto *dialog = new SpectraViewDialog(this);
    // The dialog gets the current settings before its signals are connected, so filling it cannot
    // call the setters and redraw the plots.
    dialog->setConcentrationType(m_options->verticalQuantity);
    dialog->setHorizontalQuantity(m_options->horizontalQuantityAuto, m_options->horizontalQuantity);
    dialog->setVerticalScaleLog(m_options->verticalScaleLog);
    dialog->setDistributionType(m_options->distributionType);
    dialog->setSmoothingCoef(m_options->smoothingCoef);
    dialog->setSinglePlot(m_singlePlot);
    connect(dialog, &SpectraViewDialog::distributionTypeChanged, this,
            &SpectraView::setDistributionType);
    connect(dialog, &SpectraViewDialog::horizontalQuantityChanged, this,
            &SpectraView::setHorizontalQuantity);
    connect(dialog,
            qOverload<SpectMath::ConcentrationType>(&SpectraViewDialog::verticalQuantityChanged),
            this, &SpectraView::setVerticalQuantity);
    connect(dialog, &SpectraViewDialog::verticalScaleLogChanged, this,
            &SpectraView::setVerticalScaleLog);
    connect(dialog, &SpectraViewDialog::smoothingCoefChanged, this, &SpectraView::setSmoothingCoef);
    connect(dialog, &SpectraViewDialog::singlePlotChanged, this, &SpectraView::setSinglePlot);
    m_dialog = dialog;
    dialog->show();
}

void SpectraView::copySpectraToClipboard()
{
    // Stands in when the view has no UiInfo, since the text function takes a reference.
    const UiInfo empty;
    QApplication::clipboard()->setText(
        spectraClipboardText(record().get(), *m_options, uiInfo() ? *uiInfo() : empty));
}

// The choices are stored by name, so a saved setup does not depend on the numeric values of the
// enums. The names must stay readable by the matching FromName functions.
QVariant SpectraView::saveWindowSetup() const
{
    return QVariantMap{
        {kDistributionType, SpectMath::distributionTypeName(m_options->distributionType)},
        {kVerticalQuantity, SpectMath::concentrationTypeName(m_options->verticalQuantity)},
        {kHorizontalQuantity, SpectMath::distributionScaleName(m_options->horizontalQuantity)},
        {kHorizontalAuto, m_options->horizontalQuantityAuto},
        {kVerticalLog, m_options->verticalScaleLog},
        {kSmoothing, m_options->smoothingCoef},
        {kSinglePlot, m_singlePlot},
    };
}

void SpectraView::restoreWindowSetup(const QVariant &setup)
{
    const QVariantMap map = setup.toMap();
    m_restoring = true;
    setDistributionType(SpectMath::distributionTypeFromName(map.value(kDistributionType).toString(),
                                                            nullptr, m_options->distributionType));
    setVerticalQuantity(SpectMath::concentrationTypeFromName(
        map.value(kVerticalQuantity).toString(), nullptr, m_options->verticalQuantity));
    // A missing key falls back to the setting in use, here and for the log scale below.
    const bool automatic = map.value(kHorizontalAuto, m_options->horizontalQuantityAuto).toBool();
    // The fixed quantity is restored even while automatic, for when the user turns it off.
    m_options->horizontalQuantity = SpectMath::distributionScaleFromName(
        map.value(kHorizontalQuantity).toString(), nullptr, m_options->horizontalQuantity);
    setHorizontalQuantity(automatic, m_options->horizontalQuantity);
    setVerticalScaleLog(map.value(kVerticalLog, m_options->verticalScaleLog).toBool());
    bool numeric = false;
    // A missing or non-numeric entry converts to 0, which would mean no smoothing. The flag tells
    // it from a stored 0, and the coefficient in use is then kept.
    const double smoothing = map.value(kSmoothing).toDouble(&numeric);
    setSmoothingCoef(numeric ? smoothing : m_options->smoothingCoef);
    m_singlePlot = map.value(kSinglePlot, m_singlePlot).toBool();
    // Must be cleared before the redraw below, which would otherwise return at once.
    m_restoring = false;
    redrawPlots();
}

} // namespace RecordViews

#include "moc_spectra_view.cpp"
