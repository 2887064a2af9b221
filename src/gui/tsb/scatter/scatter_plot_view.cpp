/*
 * Surrounds a ScatterPlot with a vertical scale, a bar of controls, menu actions and a legend,
 * through which the user chooses what is plotted. The choice lives in m_plotSettings: a setter
 * writes its part there, brings its control in step, relabels the axis and passes the whole struct
 * to the plot through applySettings. showKind switches the plotted quantity and shows the controls
 * that belong to it. A setter for a quantity not shown at the moment may just store its value,
 * which showKind applies later. reloadSetup refills the lists from the UiInfo, and settings and
 * restoreSettings carry the state to and from a map.
 */
#include "gui/tsb/scatter/scatter_plot_view.h"

#include "gui/tsb/legend.h"
#include "gui/tsb/resizer.h"
#include "gui/tsb/spectra_selection_widget.h"
#include "gui/tsb/title_button.h"
#include "gui/tsb/vertical_scale_widget.h"
#include "gui/tsb/view_layout.h"

#include "gui/recordviews/exp_spin_box.h"
#include "data/store/ui_info.h"
#include "toval/nan.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QToolButton>

#include <cmath>

using SpectMath::ConcentrationType;
using SpectMath::DistributionScale;
using SpectMath::MobilitySize;

namespace Tsb {

namespace {

// Selects the entry by its attached number. A number without an entry gives -1, which leaves the
// combo with nothing selected.
void selectData(QComboBox *combo, int data)
{
    combo->setCurrentIndex(combo->findData(data));
}

ExpSpinBox *newLimitSpin(QWidget *parent)
{
    auto *spin = new ExpSpinBox(parent);
    spin->setStepsPerDecade(20);
    spin->setPrecision(2);
    spin->setFormatChar('g');
    spin->setWidthText(QStringLiteral("0.00003"));
    spin->setPositiveOnly(true);
    return spin;
}

// Exact comparison of values and units: the same size in another unit counts as different, and so
// does a NaN compared with itself.
bool sameSize(const MobilitySize &a, const MobilitySize &b)
{
    return a.diameter == b.diameter && a.mobility == b.mobility &&
           a.diameterUnit == b.diameterUnit && a.mobilityUnit == b.mobilityUnit;
}

} // namespace

// Builds the controls, connects them, and then fills in the first settings and applies them. The
// settings come after the connections, and the layout rows last.
ScatterPlotView::ScatterPlotView(QWidget *parent) : SinglePlotView<ScatterPlot>(parent)
{
    auto *plot = new ScatterPlot(this);
    setPlot(plot);
    connectPlot(plot);
    plot->setSizePolicy(plot->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);

    m_verticalScale = new VerticalScaleWidget(this);
    auto *resizer = new Resizer(this);
    resizer->setTarget(this);
    connect(m_verticalScale, &VerticalScaleWidget::scaleChanged, plot, &ScatterPlot::setScale);
    connect(m_verticalScale, &VerticalScaleWidget::requestAutoscale, this,
            &ScatterPlotView::fitScale);
    connect(plot, &Plot::valueCursorChanged, m_verticalScale, &VerticalScaleWidget::showCursor);
    // The signal reports later changes, so the plot is given the starting scale by hand.
    plot->setScale(m_verticalScale->scale());
    // Delivers mouse moves without a pressed button, so that the cursor lines follow the pointer.
    plot->setMouseTracking(true);

    m_spectraSelection = new SpectraSelectionWidget(true, this);

    m_fitScaleAction = new QAction(tr("Fit vertical scale"), this);
    connect(m_fitScaleAction, &QAction::triggered, this, &ScatterPlotView::fitScale);
    m_datalabelsAction = new QAction(tr("Show selected value"), this);
    m_datalabelsAction->setStatusTip(tr("Show value label for selected record"));
    m_datalabelsAction->setCheckable(true);
    connect(m_datalabelsAction, &QAction::toggled, this, &ScatterPlotView::setDatalabelsEnabled);
    m_showPropertiesAction = new QAction(tr("Show properties"), this);
    m_showPropertiesAction->setCheckable(true);
    m_showPropertiesAction->setChecked(true);
    // Checked before it is connected, so the starting state calls nothing. Queued, so the change
    // of height runs from the event loop and not inside the action's own toggle.
    connect(m_showPropertiesAction, &QAction::toggled, this, &ScatterPlotView::setPropertiesVisible,
            Qt::QueuedConnection);
    m_rawCurrentsAction = new QAction(tr("Show raw currents"), this);
    m_rawCurrentsAction->setCheckable(true);
    m_rawCurrentsAction->setChecked(true);
    connect(m_rawCurrentsAction, &QAction::toggled, this, &ScatterPlotView::showRawCurrents);
    m_processedCurrentsAction = new QAction(tr("Show processed currents"), this);
    m_processedCurrentsAction->setCheckable(true);
    m_processedCurrentsAction->setChecked(true);
    connect(m_processedCurrentsAction, &QAction::toggled, this,
            &ScatterPlotView::showProcessedCurrents);
    m_noiseAction = new QAction(tr("Show noise level"), this);
    m_noiseAction->setCheckable(true);
    connect(m_noiseAction, &QAction::toggled, this, &ScatterPlotView::showElectrometerNoise);

    m_propertyBar = new QWidget(this);
    auto *bar = new QHBoxLayout(m_propertyBar);
    bar->setContentsMargins(0, 0, 0, 0);
    m_typeButton = new QToolButton(m_propertyBar);
    m_typeButton->setAutoRaise(true);
    m_typeButton->setText(tr("Options"));
    m_typeButton->setPopupMode(QToolButton::InstantPopup);
    auto *options = new QMenu(m_typeButton);
    options->addAction(m_fitScaleAction);
    options->addAction(m_datalabelsAction);
    m_optionsSeparator = options->addSeparator();
    options->addAction(m_rawCurrentsAction);
    options->addAction(m_processedCurrentsAction);
    options->addAction(m_noiseAction);
    m_typeButton->setMenu(options);
    m_electrometerCombo = new QComboBox(m_propertyBar);
    m_electrometerCombo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_diagnosticCombo = new QComboBox(m_propertyBar);
    m_diagnosticCombo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_spectraButton = new QToolButton(m_propertyBar);
    m_spectraButton->setAutoRaise(true);
    m_spectraButton->setCheckable(true);
    m_spectraButton->setText(tr("Spectra"));
    m_fractionScaleCombo = new QComboBox(m_propertyBar);
    // The attached numbers are those of DistributionScale, to which fractionScaleComboChanged
    // casts them back; -1 stands for the total and is no scale.
    m_fractionScaleCombo->addItem(QString::fromUtf8("Mobility range (cm\u00b2/V/s)"), 0);
    m_fractionScaleCombo->addItem(tr("Diameter range (nm)"), 2);
    m_fractionScaleCombo->addItem(tr("Total"), -1);
    m_smallerLimitSpin = newLimitSpin(m_propertyBar);
    m_largerLimitSpin = newLimitSpin(m_propertyBar);
    m_concentrationTypeCombo = new QComboBox(m_propertyBar);
    // The attached numbers are cast to ConcentrationType in concentrationTypeComboChanged, so they
    // must agree with that enumeration.
    m_concentrationTypeCombo->addItem(tr("Number"), 0);
    m_concentrationTypeCombo->addItem(tr("Diameter"), 2);
    m_concentrationTypeCombo->addItem(tr("Surface"), 3);
    m_concentrationTypeCombo->addItem(tr("Volume"), 4);
    m_spectrumParameterCombo = new QComboBox(m_propertyBar);
    for (int p : {BackErrorMeanSq, BackErrorMeanAvg, SumBackError}) {
        m_spectrumParameterCombo->addItem(spectrumParameterTitle(p), p);
    }
    m_legend = new Legend(m_propertyBar);
    // Lets eventFilter notice when the bar grows, for instance because the legend wraps into
    // another row.
    m_propertyBar->installEventFilter(this);
    for (QWidget *w : std::initializer_list<QWidget *>{
             m_typeButton, m_electrometerCombo, m_diagnosticCombo, m_spectraButton,
             m_fractionScaleCombo, m_smallerLimitSpin, m_largerLimitSpin, m_concentrationTypeCombo,
             m_spectrumParameterCombo}) {
        // On the legend's first row where it wraps into more.
        bar->addWidget(w, 0, Qt::AlignTop);
    }
    bar->addSpacing(6);
    bar->addWidget(m_legend, 1);
    m_propertiesButton = new TitleButton(this);
    m_propertiesButton->setText(QString::fromUtf8("\u00bb"));
    m_propertiesButton->setCheckable(true);
    m_propertiesButton->setChecked(true);
    addTitleWidget(m_propertiesButton);

    const QList<QAction *> baseActions = actions();
    // A null action makes insertActions append, which covers a base class without actions.
    QAction *before = baseActions.isEmpty() ? nullptr : baseActions.first();
    insertActions(before, {m_fitScaleAction, m_datalabelsAction, m_rawCurrentsAction,
                           m_processedCurrentsAction, m_noiseAction, newSeparator(this),
                           m_showPropertiesAction, newSeparator(this)});

    // The button's tick follows the visibility of the selection widget, whichever way that was
    // opened or closed.
    connect(m_spectraSelection, &SpectraSelectionWidget::visibilityChanged, m_spectraButton,
            &QToolButton::setChecked);
    connect(m_spectraSelection, &SpectraSelectionWidget::selectionChanged, this,
            &ScatterPlotView::setVisibleSpectra);
    connect(m_spectraButton, &QToolButton::pressed, this,
            qOverload<>(&ScatterPlotView::showSettingsForm));
    // The combos are connected by activated, which is emitted for a user's choice and not for
    // setCurrentIndex. The setters can therefore select an entry without being called again.
    connect(m_electrometerCombo, qOverload<int>(&QComboBox::activated), this,
            &ScatterPlotView::electrometerComboChanged);
    connect(m_diagnosticCombo, qOverload<int>(&QComboBox::activated), this,
            &ScatterPlotView::diagnosticComboChanged);
    connect(m_fractionScaleCombo, qOverload<int>(&QComboBox::activated), this,
            &ScatterPlotView::fractionScaleComboChanged);
    connect(m_concentrationTypeCombo, qOverload<int>(&QComboBox::activated), this,
            &ScatterPlotView::concentrationTypeComboChanged);
    connect(m_spectrumParameterCombo, qOverload<int>(&QComboBox::activated), this,
            &ScatterPlotView::spectrumParameterComboChanged);
    connect(m_smallerLimitSpin, &ExpSpinBox::valueChanged, this,
            &ScatterPlotView::setFractionSmallerLimit);
    connect(m_largerLimitSpin, &ExpSpinBox::valueChanged, this,
            &ScatterPlotView::setFractionLargerLimit);
    connect(m_propertiesButton, &QToolButton::toggled, this,
            &ScatterPlotView::setPropertiesVisible);

    // The type and the scale must be set first: sizeFromDisplay reads the scale to know that 0.1
    // and 100 are diameters, and kind() below reads the type.
    m_plotSettings.type = ScatterType::Fraction;
    m_plotSettings.fractionScale = DistributionScale::Diameter;
    m_plotSettings.smallerLimit = sizeFromDisplay(0.1);
    m_plotSettings.largerLimit = sizeFromDisplay(100.0);
    m_plotSettings.concentrationType = ConcentrationType::Number;
    m_plotSettings.spectrumParameter = BackErrorMeanSq;
    // Fractions are plotted as log10, so this spans concentrations from 0.1 to 1000. It stays
    // until fitScale finds values to fit.
    m_verticalScale->setMinMax(-1, 3);
    showControlsFor(kind());
    m_typeButton->setText(typeText());
    updateFractionControls();
    applySettings();
    fitScale();

    viewLayout()->addRow(m_propertyBar, nullptr);
    viewLayout()->addRow(m_verticalScale, plot);
    viewLayout()->addRow(resizer, nullptr);
    setFixedHeight(120);
}

// The height the whole view needs for the scale's row to get its readable height, with the other
// rows counted in.
int ScatterPlotView::readableHeight() const
{
    return viewLayout()->heightForRowHeight(m_verticalScale->readableHeight());
}

bool ScatterPlotView::eventFilter(QObject *watched, QEvent *event)
{
    // Growth of the bar takes room from the plot's row; a shrinking bar needs no answer.
    if (watched == m_propertyBar && event->type() == QEvent::Resize) {
        const auto *resize = static_cast<const QResizeEvent *>(event);
        if (resize->size().height() > resize->oldSize().height()) {
            // After the layout pass that resized the bar has placed every row.
            QMetaObject::invokeMethod(this, &ScatterPlotView::keepReadable, Qt::QueuedConnection);
        }
    }
    return SinglePlotView<ScatterPlot>::eventFilter(watched, event);
}

// Raises the height when it is too small and never lowers it, so a taller view keeps the height
// the user gave it.
void ScatterPlotView::keepReadable()
{
    const int least = readableHeight();
    if (height() < least) {
        setFixedHeight(least);
    }
}

QString ScatterPlotView::typeText() const
{
    return kind().title();
}

// Looked up from the settings at each call, so it follows as soon as m_plotSettings.type is
// written.
const ScatterKind &ScatterPlotView::kind() const
{
    return scatterKind(m_plotSettings.type);
}

// Takes the names from what the combos show, so a setter has to select its entry before it calls
// updateAxisLabel.
ScatterAxisTexts ScatterPlotView::axisTexts() const
{
    ScatterAxisTexts texts;
    texts.electrometer = m_electrometerCombo->currentText();
    texts.variable = m_diagnosticCombo->currentText();
    texts.smallerLimit = displayValue(m_plotSettings.smallerLimit);
    texts.largerLimit = displayValue(m_plotSettings.largerLimit);
    return texts;
}

void ScatterPlotView::updateAxisLabel()
{
    m_verticalScale->setLabel(kind().axisLabel(m_plotSettings, axisTexts()));
}

// Passes on the complete settings. ScatterPlot::setSettings redraws even when nothing differs, so
// callers that can be reached without a change test for that themselves.
void ScatterPlotView::applySettings()
{
    if (plot()) {
        plot()->setSettings(m_plotSettings);
    }
    updateLegend();
}

void ScatterPlotView::updateLegend()
{
    // Without a setup there are no colours to explain, and a kind with an empty key gets no
    // legend.
    if (!m_uiInfo || kind().key().isEmpty()) {
        m_legend->setEntries({});
        return;
    }
    m_legend->setEntries(kind().controls().spectra
                             ? spectraLegend(*m_uiInfo, m_plotSettings.visibleSpectra)
                             : opmodeLegend(*m_uiInfo));
}

// Takes the kind as an argument because showKind calls it before the new type is stored.
void ScatterPlotView::showControlsFor(const ScatterKind &shown)
{
    const ScatterControls c = shown.controls();
    m_fractionScaleCombo->setVisible(c.fraction);
    m_concentrationTypeCombo->setVisible(c.fraction);
    m_spectraButton->setVisible(c.spectra);
    m_verticalScale->setAppearLog(c.logScale);
    m_electrometerCombo->setVisible(c.electrometer);
    m_rawCurrentsAction->setVisible(c.electrometer);
    m_showPropertiesAction->setVisible(c.electrometer);
    m_optionsSeparator->setVisible(c.electrometer);
    m_noiseAction->setVisible(c.electrometer);
    m_processedCurrentsAction->setVisible(c.electrometer);
    m_diagnosticCombo->setVisible(c.variable);
    m_spectrumParameterCombo->setVisible(c.spectrumParameter);
    // The limits are hidden here but never shown: whether they appear also depends on the total,
    // which updateFractionControls decides.
    if (!c.fraction) {
        m_smallerLimitSpin->hide();
        m_largerLimitSpin->hide();
    }
}

void ScatterPlotView::showType(int type)
{
    showKind(scatterTypeFromNumber(type));
}

void ScatterPlotView::showKind(ScatterType type)
{
    const ScatterKind &shown = scatterKind(type);
    showControlsFor(shown);
    // Stored before the setters below run, since they stop early unless kind() is the one they
    // belong to.
    m_plotSettings.type = type;
    const ScatterControls c = shown.controls();
    // A kind without a key has no controls to bring up to date; the plot gets the new type and the
    // button keeps its text.
    if (shown.key().isEmpty()) {
        applySettings();
        return;
    }
    m_typeButton->setText(typeText());
    // Each control's setter labels the axis and hands the settings to the plot.
    if (c.electrometer) {
        setElectrometerSelection(m_plotSettings.electrometerNumber);
        // setElectrometerSelection leaves the scale alone, unlike the setters for variables and
        // spectrum parameters, which fit it themselves.
        fitScale();
    } else if (c.variable) {
        setDiagnosticSelection(m_plotSettings.parameterName);
    } else if (c.fraction) {
        updateFractionControls();
        applySettings();
        fitScale();
    } else if (c.spectrumParameter) {
        setSpectrumParameter(m_plotSettings.spectrumParameter);
    }
}

// Keeps the number even when the setup has no such channel. The combo is then empty, and
// reloadSetup tries the number again with the next setup.
void ScatterPlotView::setElectrometerSelection(int ch)
{
    m_plotSettings.electrometerNumber = ch;
    const auto &metadata = m_uiInfo ? m_uiInfo->description.metadata : nullptr;
    const bool valid = metadata && ch >= 0 && ch < metadata->totalElectrometers;
    m_electrometerCombo->setCurrentIndex(valid ? ch : -1);
    if (!kind().controls().electrometer) {
        return;
    }
    updateElectrometerLabel();
    applySettings();
}

void ScatterPlotView::updateElectrometerLabel()
{
    if (!kind().controls().electrometer) {
        return;
    }
    updateAxisLabel();
}

// Selects by name, so the choice survives a setup that lists its parameters in another order. An
// unknown name empties the combo but stays in the settings.
void ScatterPlotView::setDiagnosticSelection(const QString &channelName)
{
    m_plotSettings.parameterName = channelName;
    const int index = m_parameterNames.indexOf(channelName);
    m_diagnosticCombo->setCurrentIndex(index);
    if (!kind().controls().variable) {
        return;
    }
    updateAxisLabel();
    applySettings();
    // After applySettings, because the fit measures the values of what the plot is set to.
    fitScale();
}

void ScatterPlotView::setSpectrumParameter(int parameter)
{
    m_plotSettings.spectrumParameter = parameter;
    selectData(m_spectrumParameterCombo, parameter);
    if (!kind().controls().spectrumParameter) {
        return;
    }
    updateAxisLabel();
    applySettings();
    fitScale();
}

void ScatterPlotView::setVisibleSpectra(QSet<QString> set)
{
    // An unchanged set would cost a rebuild of the curves and a full redraw.
    if (set == m_plotSettings.visibleSpectra) {
        return;
    }
    m_plotSettings.visibleSpectra = set;
    updateFractionControls();
    applySettings();
}

void ScatterPlotView::setFractionScale(DistributionScale scale)
{
    // Choosing a scale also leaves the total, so choosing the scale that was set before is still a
    // change while the total is shown.
    if (!m_plotSettings.totalConcentration && scale == m_plotSettings.fractionScale) {
        return;
    }
    m_plotSettings.totalConcentration = false;
    m_plotSettings.fractionScale = scale;
    updateFractionControls();
    applySettings();
}

// Takes both limits together, so that a caller changing one passes the other as stored.
void ScatterPlotView::setFractionLimits(MobilitySize smaller, MobilitySize larger)
{
    if (sameSize(smaller, m_plotSettings.smallerLimit) &&
        sameSize(larger, m_plotSettings.largerLimit)) {
        return;
    }
    m_plotSettings.smallerLimit = smaller;
    m_plotSettings.largerLimit = larger;
    updateFractionControls();
    applySettings();
}

// Expresses a stored size in the unit and quantity the spin boxes show. If the stored unit has
// scale 1e-6 and the display unit 1e-9, a diameter of 0.1 is shown as 100 and as a radius of 50.
double ScatterPlotView::displayValue(const MobilitySize &size) const
{
    switch (m_plotSettings.fractionScale) {
    case DistributionScale::Mobility:
        // An equal unit is returned unscaled, so no rounding enters where the limit setters
        // compare for equality.
        return size.mobilityUnit == m_mobilityDisplayUnit
                   ? size.mobility
                   : size.mobility * size.mobilityUnit.scale / m_mobilityDisplayUnit.scale;
    case DistributionScale::Diameter:
        return size.diameter * size.diameterUnit.scale / m_diameterDisplayUnit.scale;
    case DistributionScale::Radius:
        return 0.5 * size.diameter * size.diameterUnit.scale / m_diameterDisplayUnit.scale;
    }
    return Toval::kNaN;
}

// The reverse of displayValue. The converter fills in the quantity that was not entered, so the
// result carries both diameter and mobility and can be shown on either scale afterwards.
MobilitySize ScatterPlotView::sizeFromDisplay(double v) const
{
    MobilitySize size;
    switch (m_plotSettings.fractionScale) {
    case DistributionScale::Radius:
    case DistributionScale::Diameter: {
        // Sizes are stored as diameters: a radius of 50 becomes 100.
        const double d = m_plotSettings.fractionScale == DistributionScale::Radius ? 2 * v : v;
        size = m_mobilityConverter.fromDiameter(d, m_diameterDisplayUnit);
        // The value is converted before its unit is overwritten, since the factor needs the old
        // unit.
        size.mobility = size.mobility * size.mobilityUnit.scale / m_mobilityDisplayUnit.scale;
        size.mobilityUnit = m_mobilityDisplayUnit;
        break;
    }
    case DistributionScale::Mobility:
        size = m_mobilityConverter.fromMobility(v, m_mobilityDisplayUnit);
        size.diameter = size.diameter * size.diameterUnit.scale / m_diameterDisplayUnit.scale;
        size.diameterUnit = m_diameterDisplayUnit;
        break;
    }
    return size;
}

void ScatterPlotView::setFractionSmallerLimit(double v)
{
    // A value equal to the one shown ends here, so a spin box reporting what it was just given
    // does not send the stored size through the converter again.
    if (v == displayValue(m_plotSettings.smallerLimit)) {
        return;
    }
    setFractionLimits(sizeFromDisplay(v), m_plotSettings.largerLimit);
}

void ScatterPlotView::setFractionLargerLimit(double v)
{
    if (v == displayValue(m_plotSettings.largerLimit)) {
        return;
    }
    setFractionLimits(m_plotSettings.smallerLimit, sizeFromDisplay(v));
}

// Brings the combos and spin boxes in step with the settings. They are updated even when another
// kind is shown; visibility and the axis label are touched for fractions alone.
void ScatterPlotView::updateFractionControls()
{
    if (m_plotSettings.totalConcentration) {
        selectData(m_fractionScaleCombo, -1);
    } else if (m_plotSettings.fractionScale == DistributionScale::Radius) {
        // The combo has no entry for radius, so the scale is changed to diameter. setFractionScale
        // calls back here with the new scale, which then fills in the controls, and the stored
        // limits stay the same: a radius of 50 is shown as a diameter of 100.
        setFractionScale(DistributionScale::Diameter);
        return;
    } else {
        selectData(m_fractionScaleCombo, static_cast<int>(m_plotSettings.fractionScale));
    }
    selectData(m_concentrationTypeCombo, static_cast<int>(m_plotSettings.concentrationType));
    const double smaller = displayValue(m_plotSettings.smallerLimit);
    const double larger = displayValue(m_plotSettings.largerLimit);
    m_smallerLimitSpin->setValue(smaller, true);
    m_largerLimitSpin->setValue(larger, true);
    if (!kind().controls().fraction) {
        return;
    }
    // The total has no limits to enter.
    m_smallerLimitSpin->setVisible(!m_plotSettings.totalConcentration);
    m_largerLimitSpin->setVisible(!m_plotSettings.totalConcentration);
    updateAxisLabel();
}

void ScatterPlotView::fitScale()
{
    if (!plot()) {
        return;
    }
    const auto [min, max] = plot()->visibleValueRange();
    // NaN means there is nothing to measure, and equal limits would give a scale without extent;
    // the present scale stays.
    if (std::isnan(min) || std::isnan(max) || min == max) {
        return;
    }
    const double m = (max - min) * 0.05;
    m_verticalScale->setMinMax(min - m, max + m);
}

void ScatterPlotView::setPropertiesVisible(bool b)
{
    // isHidden tells whether the bar itself was hidden, even while the window is not yet on
    // screen. The test also ends the calls that come back from setChecked below.
    if (m_propertyBar->isHidden() == !b) {
        return;
    }
    setUpdatesEnabled(false);
    // The view grows or shrinks by the bar and one gap of the layout, so the plot keeps its
    // height. A bar of 24 with a spacing of 2 turns 120 into 94 when it is hidden.
    const int delta = m_propertyBar->sizeHint().height() + viewLayout()->spacing();
    setFixedHeight(height() + (b ? delta : -delta));
    m_propertyBar->setVisible(b);
    m_showPropertiesAction->setChecked(b);
    m_propertiesButton->setChecked(b);
    setUpdatesEnabled(true);
}

// Makes sure that something can be seen. One known spectrum in the set is enough to leave it
// alone; otherwise the known ones are added, so {a} with b and c known becomes {a, b, c}, and an
// empty set becomes the full list.
void ScatterPlotView::keepVisibleSpectraValid()
{
    if (!m_uiInfo) {
        return;
    }
    QSet<QString> known;
    for (const auto &kind : m_uiInfo->description.spectra) {
        if (kind) {
            known.insert(kind->hash);
        }
    }
    if (!m_plotSettings.visibleSpectra.intersects(known)) {
        m_plotSettings.visibleSpectra.unite(known);
    }
}

// Refills the lists for a new or changed setup and selects the stored choices in them again. The
// settings outlive a setup without metadata, which just leaves the lists empty.
void ScatterPlotView::reloadSetup()
{
    m_electrometerCombo->clear();
    m_diagnosticCombo->clear();
    m_parameterNames.clear();
    const auto &metadata = m_uiInfo ? m_uiInfo->description.metadata : nullptr;
    if (!metadata) {
        return;
    }
    for (const QString &name : metadata->electrometerNames) {
        m_electrometerCombo->addItem(name);
    }
    for (const auto &variable : metadata->parameters) {
        // Skipped in the combo and in m_parameterNames alike, so that a position in one is a
        // position in the other. These positions are not indices into metadata->parameters.
        if (!variable) {
            continue;
        }
        m_diagnosticCombo->addItem(variable->unit.isEmpty() ? variable->desc
                                                            : QStringLiteral("%1 (%2)").arg(
                                                                  variable->desc, variable->unit));
        m_parameterNames.append(variable->name);
    }
    setDiagnosticSelection(m_plotSettings.parameterName);
    const int ch = m_plotSettings.electrometerNumber;
    m_electrometerCombo->setCurrentIndex(ch >= 0 && ch < metadata->totalElectrometers ? ch : -1);
    if (kind().controls().electrometer) {
        updateElectrometerLabel();
        applySettings();
    }
    // Before the selection widget is given the set, so that it ticks what will be drawn.
    keepVisibleSpectraValid();
    m_spectraSelection->setSelectedSpectra(m_plotSettings.visibleSpectra);
    updateFractionControls();
    applySettings();
}

void ScatterPlotView::setUiInfo(std::shared_ptr<UiInfo> uiInfo)
{
    if (plot()) {
        // The plot goes first, with a copy of the pointer that is moved from below. It thereby
        // also connects to configUpdated ahead of this view, so it has its new names and pens when
        // reloadSetup applies the settings.
        plot()->setUiInfo(uiInfo);
    }
    if (m_uiInfo) {
        disconnect(m_uiInfo.get(), nullptr, this, nullptr);
    }
    m_uiInfo = std::move(uiInfo);
    if (m_uiInfo) {
        connect(m_uiInfo.get(), &UiInfo::configUpdated, this, &ScatterPlotView::reloadSetup);
    }
    m_spectraSelection->setUiInfo(m_uiInfo);
    reloadSetup();
}

void ScatterPlotView::diagnosticComboChanged(int index)
{
    setDiagnosticSelection(m_parameterNames.value(index));
}

void ScatterPlotView::electrometerComboChanged(int index)
{
    setElectrometerSelection(index);
}

// Entries other than 0 and 2 mean the total. The fraction scale is kept beneath it, so the limits
// can still be converted and return unchanged when a scale is chosen again.
void ScatterPlotView::fractionScaleComboChanged(int index)
{
    const int scale = m_fractionScaleCombo->itemData(index).toInt();
    if (scale == 0 || scale == 2) {
        setFractionScale(static_cast<DistributionScale>(scale));
        return;
    }
    if (m_plotSettings.totalConcentration) {
        return;
    }
    m_plotSettings.totalConcentration = true;
    updateFractionControls();
    applySettings();
}

void ScatterPlotView::spectrumParameterComboChanged(int index)
{
    setSpectrumParameter(m_spectrumParameterCombo->itemData(index).toInt());
}

void ScatterPlotView::setDatalabelsEnabled(bool b)
{
    // Also ends the call that comes back from setChecked below, which finds the setting already
    // stored.
    if (b == m_plotSettings.datalabels) {
        return;
    }
    m_plotSettings.datalabels = b;
    applySettings();
    m_datalabelsAction->setChecked(b);
}

void ScatterPlotView::concentrationTypeComboChanged(int index)
{
    const auto type =
        static_cast<ConcentrationType>(m_concentrationTypeCombo->itemData(index).toInt());
    if (type == m_plotSettings.concentrationType) {
        return;
    }
    m_plotSettings.concentrationType = type;
    updateFractionControls();
    applySettings();
    // Another weighting can move the values far outside the present scale.
    fitScale();
}

// Used by the action's slot and by restoreSettings. When setChecked changes the tick, the slot
// calls this once more; that second call changes no tick, so it ends there.
void ScatterPlotView::storeRawCurrents(bool b)
{
    m_plotSettings.showRawCurrents = b;
    m_rawCurrentsAction->setChecked(b);
    updateElectrometerLabel();
    applySettings();
}

void ScatterPlotView::storeProcessedCurrents(bool b)
{
    m_plotSettings.showProcessedCurrents = b;
    m_processedCurrentsAction->setChecked(b);
    updateElectrometerLabel();
    applySettings();
}

void ScatterPlotView::showRawCurrents(bool b)
{
    storeRawCurrents(b);
}

void ScatterPlotView::showProcessedCurrents(bool b)
{
    storeProcessedCurrents(b);
}

void ScatterPlotView::showElectrometerNoise(bool b)
{
    m_plotSettings.showElectrometerNoise = b;
    // The two current actions are disabled while the noise is shown, but keep their ticks for when
    // it is switched off.
    m_rawCurrentsAction->setEnabled(!b);
    m_processedCurrentsAction->setEnabled(!b);
    m_noiseAction->setChecked(b);
    updateElectrometerLabel();
    applySettings();
}

void ScatterPlotView::showSettingsForm()
{
    showSettingsForm(true);
}

void ScatterPlotView::showSettingsForm(bool show)
{
    m_spectraSelection->showBelow(m_spectraButton, show);
}

void ScatterPlotView::keyPressEvent(QKeyEvent *event)
{
    // Handled here and not passed to the base class.
    if (event->key() == Qt::Key_R) {
        fitScale();
        return;
    }
    SinglePlotView<ScatterPlot>::keyPressEvent(event);
}

QVariant ScatterPlotView::settings() const
{
    QVariantMap map = m_plotSettings.toMap();
    map.insert(QStringLiteral("height"), height());
    // Asks whether the bar itself was hidden, so a view saved while its window is not shown still
    // records the user's choice.
    map.insert(QStringLiteral("propertiesVisible"), !m_propertyBar->isHidden());
    map.insert(QStringLiteral("scaleMax"), m_verticalScale->maximum());
    map.insert(QStringLiteral("scaleMin"), m_verticalScale->minimum());
    return map;
}

// Takes back what settings() saved. Frame and scale come first, then the values of the saved type,
// and showKind last, which shows that type with what was stored before it.
void ScatterPlotView::restoreSettings(QVariant settings)
{
    const QVariantMap map = settings.toMap();
    const auto value = [&](const char *key, const QVariant &fallback) {
        return map.value(QString::fromLatin1(key), fallback);
    };
    setUpdatesEnabled(false);
    // Before the height, because showing or hiding the bar changes the height by its own size. The
    // saved height already counts the bar in its saved state.
    setPropertiesVisible(value("propertiesVisible", true).toBool());
    const int height = value("height", 0).toInt();
    // A missing or zero height keeps the present one.
    if (height > 0) {
        setFixedHeight(height);
    }
    if (map.contains(QStringLiteral("scaleMin")) && map.contains(QStringLiteral("scaleMax"))) {
        // Limits out of order, or not numbers, would draw a scale without ticks and with
        // unbounded decimals: refused.
        const double min = value("scaleMin", Toval::kNaN).toDouble();
        const double max = value("scaleMax", Toval::kNaN).toDouble();
        if (std::isfinite(min) && std::isfinite(max) && min < max) {
            // showKind fits the scale again below, so these limits last as long as the plot has no
            // range of values to fit.
            m_verticalScale->setMinMax(min, max);
        }
    }
    // Through the controls' own setters, so that each shows its part before the type is shown.
    const ScatterPlotSettings restored = ScatterPlotSettings::fromMap(map, m_plotSettings);
    // The setters may still see the previous type here and then just store their value; showKind
    // applies it afterwards.
    switch (restored.type) {
    case ScatterType::Electrometer:
        setElectrometerSelection(restored.electrometerNumber);
        storeRawCurrents(restored.showRawCurrents);
        storeProcessedCurrents(restored.showProcessedCurrents);
        showElectrometerNoise(restored.showElectrometerNoise);
        break;
    case ScatterType::Variable:
        setDiagnosticSelection(restored.parameterName);
        break;
    case ScatterType::Fraction:
        restoreVisibleSpectra(restored.visibleSpectra);
        // Written directly, since showKind brings the fraction controls in step with it.
        m_plotSettings.concentrationType = restored.concentrationType;
        setFractionScale(restored.fractionScale);
        setFractionLimits(restored.smallerLimit, restored.largerLimit);
        // After the scale, which clears it.
        m_plotSettings.totalConcentration = restored.totalConcentration;
        break;
    case ScatterType::SpectrumParameter:
        restoreVisibleSpectra(restored.visibleSpectra);
        setSpectrumParameter(restored.spectrumParameter);
        break;
    case ScatterType::None:
        break;
    }
    // With no saved type the present one stays as it is.
    if (restored.type != ScatterType::None) {
        showKind(restored.type);
    }
    // Applies to every type. The setting is written before the tick, so setDatalabelsEnabled finds
    // no change when the action reports back.
    if (restored.datalabels != m_plotSettings.datalabels) {
        m_plotSettings.datalabels = restored.datalabels;
        applySettings();
        m_datalabelsAction->setChecked(restored.datalabels);
    }
    setUpdatesEnabled(true);
}

// Can run before there is a UiInfo: the set is then stored as it is, and reloadSetup checks it
// against the known spectra later.
void ScatterPlotView::restoreVisibleSpectra(const QSet<QString> &visible)
{
    m_plotSettings.visibleSpectra = visible;
    keepVisibleSpectraValid();
    m_spectraSelection->setSelectedSpectra(m_plotSettings.visibleSpectra);
}

} // namespace Tsb

#include "moc_scatter_plot_view.cpp"
