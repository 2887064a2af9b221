#pragma once

// The browser's view of one quantity over time: a scatter plot with its value axis, a property
// bar choosing what is plotted (electrometer current, record variable, fraction concentration or
// inversion parameter), the spectra popup and a resizer. Saved as type "scatterplot".

#include "gui/tsb/scatter/scatter_plot.h"
#include "gui/tsb/single_plot_view.h"
#include "gui/tsb/view_factory.h"

#include "spectra/mobility_converter.h"
#include "spectra/unit.h"

#include <QPointer>
#include <QSet>

class ExpSpinBox;
class QAction;
class QComboBox;
class QToolButton;

namespace Tsb {

class Legend;
class SpectraSelectionWidget;
class TitleButton;
class VerticalScaleWidget;

class ScatterPlotView final : public SinglePlotView<ScatterPlot>, public ScatterPlotControls
{
    Q_OBJECT

public:
    explicit ScatterPlotView(QWidget *parent = nullptr);

    [[nodiscard]] QVariant settings() const override;
    void restoreSettings(QVariant settings) override;
    void setUiInfo(std::shared_ptr<UiInfo> uiInfo) override;

    [[nodiscard]] const ScatterPlotSettings &plotSettings() const { return m_plotSettings; }
    [[nodiscard]] VerticalScaleWidget *verticalScale() const { return m_verticalScale; }
    [[nodiscard]] SpectraSelectionWidget *spectraSelection() const { return m_spectraSelection; }
    [[nodiscard]] QWidget *propertyBar() const { return m_propertyBar; }
    // The least height at which the axis shows its title and three lines of labels below the
    // property bar, with the rows its legend wraps into at the present width.
    [[nodiscard]] int readableHeight() const override;
    // In the property bar: the kinds shown in their colours, or the opmodes where the colours
    // are theirs (currents, variables).
    [[nodiscard]] Legend *legend() const { return m_legend; }
    [[nodiscard]] QComboBox *fractionScaleCombo() const { return m_fractionScaleCombo; }
    [[nodiscard]] ExpSpinBox *smallerLimitSpin() const { return m_smallerLimitSpin; }
    [[nodiscard]] ExpSpinBox *largerLimitSpin() const { return m_largerLimitSpin; }
    [[nodiscard]] QString typeText() const;
    // The limit as the spin boxes show it for the current range scale.
    [[nodiscard]] double displayValue(const SpectMath::MobilitySize &size) const;
    // A size from a value in the spin boxes' unit; NaN values for a scale without controls.
    [[nodiscard]] SpectMath::MobilitySize sizeFromDisplay(double v) const;

public slots:
    void showType(int type) override;
    void setElectrometerSelection(int ch) override;
    void setDiagnosticSelection(const QString &channelName) override;
    void setFractionSmallerLimit(double v);
    void setFractionLargerLimit(double v);
    void setFractionLimits(SpectMath::MobilitySize smaller, SpectMath::MobilitySize larger);
    void setFractionScale(SpectMath::DistributionScale scale);
    void fitScale() override;
    void setPropertiesVisible(bool b) override;
    void setVisibleSpectra(QSet<QString> set);
    void setSpectrumParameter(int parameter);
    void reloadSetup();
    void diagnosticComboChanged(int index);
    void electrometerComboChanged(int index);
    void fractionScaleComboChanged(int index);
    void spectrumParameterComboChanged(int index);
    void setDatalabelsEnabled(bool b);
    void concentrationTypeComboChanged(int index);
    void showRawCurrents(bool b);
    void showProcessedCurrents(bool b);
    void showElectrometerNoise(bool b);
    void showSettingsForm(bool show);
    void showSettingsForm();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    // A property bar that wraps into another row takes it from the plot: the view then grows
    // where the axis would no longer show its title whole.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void keepReadable();
    void applySettings();
    void updateLegend();
    void showKind(ScatterType type);
    // The visible set of a restored map, kept valid and shown in the spectra popup.
    void restoreVisibleSpectra(const QSet<QString> &visible);
    // The kind of the settings' type.
    [[nodiscard]] const ScatterKind &kind() const;
    void showControlsFor(const ScatterKind &shown);
    [[nodiscard]] ScatterAxisTexts axisTexts() const;
    void updateAxisLabel();
    void updateElectrometerLabel();
    void updateFractionControls();
    void keepVisibleSpectraValid();
    void storeRawCurrents(bool b);
    void storeProcessedCurrents(bool b);

    VerticalScaleWidget *m_verticalScale = nullptr;
    QWidget *m_propertyBar = nullptr;
    QToolButton *m_typeButton = nullptr;
    QComboBox *m_electrometerCombo = nullptr;
    QComboBox *m_diagnosticCombo = nullptr;
    QToolButton *m_spectraButton = nullptr;
    QComboBox *m_fractionScaleCombo = nullptr;
    ExpSpinBox *m_smallerLimitSpin = nullptr;
    ExpSpinBox *m_largerLimitSpin = nullptr;
    QComboBox *m_concentrationTypeCombo = nullptr;
    QComboBox *m_spectrumParameterCombo = nullptr;
    Legend *m_legend = nullptr;
    TitleButton *m_propertiesButton = nullptr;
    SpectraSelectionWidget *m_spectraSelection = nullptr;
    QAction *m_fitScaleAction = nullptr;
    QAction *m_datalabelsAction = nullptr;
    QAction *m_showPropertiesAction = nullptr;
    QAction *m_rawCurrentsAction = nullptr;
    QAction *m_processedCurrentsAction = nullptr;
    QAction *m_noiseAction = nullptr;
    QAction *m_optionsSeparator = nullptr;
    QStringList m_parameterNames;
    std::shared_ptr<UiInfo> m_uiInfo;
    SpectMath::MobilityConverter m_mobilityConverter;
    SpectMath::Unit m_diameterDisplayUnit = SpectMath::Units::nm();
    SpectMath::Unit m_mobilityDisplayUnit = SpectMath::Units::cm2PerVs();
    ScatterPlotSettings m_plotSettings;
};

} // namespace Tsb
