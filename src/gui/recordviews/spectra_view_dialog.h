#pragma once

// The small tool window of the distribution plot: distribution and concentration type, axes,
// layout and smoothing. Every change goes out at once as a signal; the window hides itself when
// it loses activation and reopens where it was.

#include "spectra/spectrum_info.h"

#include <QRect>
#include <QWidget>

class QButtonGroup;
class QSlider;

namespace RecordViews {

class SpectraViewDialog final : public QWidget
{
    Q_OBJECT

public:
    // Button id of "Auto" in the horizontal quantity group.
    static constexpr int kAutoAxisId = -2;

    explicit SpectraViewDialog(QWidget *parent);

    // Setters for the initial state; they check buttons without emitting anything.
    void setConcentrationType(SpectMath::ConcentrationType type);
    void setHorizontalQuantity(bool autoscale, SpectMath::DistributionScale scale);
    void setVerticalScaleLog(bool log);
    void setDistributionType(SpectMath::DistributionType type);
    // The slider shows tenths.
    void setSmoothingCoef(double coef);
    void setSinglePlot(bool single);

    QButtonGroup *concentrationGroup() const { return m_concentrationGroup; }
    QSlider *smoothingSlider() const { return m_smoothingSlider; }

signals:
    void verticalScaleLogChanged(bool b);
    void horizontalQuantityChanged(bool autoscale, SpectMath::DistributionScale scale);
    void verticalQuantityChanged(SpectMath::ConcentrationType type);
    void distributionTypeChanged(SpectMath::DistributionType type);
    void smoothingCoefChanged(double);
    void singlePlotChanged(bool);

public slots:
    void verticalScaleLogComboChanged(int index);
    void horizontalQuantityComboChanged(int index);
    void verticalQuantityChanged(int type);
    void distributionTypeComboChanged(int index);
    void smoothingSliderChanged(int value);
    void singlePlotComboChanged(int index);

protected:
    void changeEvent(QEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    QButtonGroup *m_distributionGroup = nullptr;
    QButtonGroup *m_concentrationGroup = nullptr;
    QButtonGroup *m_verticalScaleGroup = nullptr;
    QButtonGroup *m_horizontalGroup = nullptr;
    QButtonGroup *m_layoutGroup = nullptr;
    QSlider *m_smoothingSlider = nullptr;
    QRect m_savedGeometry;
};

} // namespace RecordViews
