#pragma once

// One plot of the distribution view: inverted spectra as size distributions on a logarithmic
// size axis that always runs from small to large, as value and dotted uncertainty curves
// (density) or outline histograms (fraction), autoscaled unless the user pans or zooms an axis.

#include "gui/recordviews/result_data.h"

#include "spectra/inversion.h"
#include "spectra/spectrum.h"
#include "spectra/spectrum_info.h"

#include <qwt_plot.h>
#include <qwt_plot_layout.h>

#include <QList>
#include <QVector>

#include <limits>
#include <memory>

class PanZoomHelper;
class QwtPlotHistogram;
class UiInfo;

namespace RecordViews {

class DiscontinuousPlotCurve;

// Shared by the distribution view and all its plots.
struct PlotOptions
{
    SpectMath::DistributionType distributionType = SpectMath::DistributionType::Density;
    bool verticalScaleLog = true;
    bool horizontalQuantityAuto = true;
    SpectMath::DistributionScale horizontalQuantity = SpectMath::DistributionScale::Diameter;
    SpectMath::ConcentrationType verticalQuantity = SpectMath::ConcentrationType::Number;
    // Source of the spectrum colours; may be empty.
    std::shared_ptr<UiInfo> uiInfo;
    // 0 is no smoothing.
    double smoothingCoef = 0.0;
};

// The value range a spectrum's distribution needs, NaN ends when unknown.
struct ValueRange
{
    double min = std::numeric_limits<double>::quiet_NaN();
    double max = std::numeric_limits<double>::quiet_NaN();
};

// On a log scale a value below a thousandth of its uncertainty cannot be shown: it becomes a gap
// (density) or sits at the double epsilon (fraction). The range runs from the smallest positive
// uncertainty to the largest value or uncertainty; on a linear scale over the values. Non-finite
// numbers never enter the range.
ValueRange distributionRange(ResultVector &values, const ResultVector &uncertainties, bool logScale,
                             SpectMath::DistributionType type);

// The horizontal quantity a kind is drawn on: radius is always shown as diameter.
SpectMath::DistributionScale plottedScale(const PlotOptions &options,
                                          const SpectMath::SpectrumInfo &kind);

// The top of the autoscaled vertical axis for a data range: room above the largest value, so
// that a peak is not drawn on the plot's top frame. A log axis goes a factor of two higher, a
// linear one 5 % of the range.
[[nodiscard]] double verticalAxisTop(double min, double max, bool logScale);

// Major ticks of a log axis over [lower, upper] (both > 0) for a range that holds fewer than two
// decades: 1, 2 and 5 times the powers of ten inside it (or every whole multiple where those are
// fewer than two), so that the axis reads at two labelled ticks at least. Empty when the decades
// alone give two or more, or the range is not a positive finite one.
// At most `maxTicks` of them: where 1, 2 and 5 give more, 1 and 5 or 1 and 3 are tried.
[[nodiscard]] QList<double> shortLogAxisTicks(double lower, double upper,
                                              int maxTicks = std::numeric_limits<int>::max());

// An axis title "quantity (unit)" that a line may break only at the space before the unit: a
// short axis wraps it into the quantity over the unit, never inside either (Qt would break after
// the "/" of "dn/dlogD" or of a unit such as "1/cm^3").
[[nodiscard]] QString axisTitleText(const QString &quantity, const QString &unit);

// The width, in pixels, the plot's title label needs to show its text whole; 0 without a title.
[[nodiscard]] double wholeTitleWidth(const QwtPlot &plot);

// Qwt centres the title over the canvas alone where one vertical axis is shown, and cuts a title
// wider than that canvas at both ends. With this layout a title that does not fit over the
// canvas takes the room it needs, as near the canvas's middle as the plot's own width allows.
class WholeTitleLayout final : public QwtPlotLayout
{
public:
    void activate(const QwtPlot *plot, const QRectF &rect, Options options) override;
};

class ResultPlot final : public QwtPlot
{
    Q_OBJECT

public:
    // The items of one added spectrum; only the pair of its distribution type is attached.
    struct Entry
    {
        std::shared_ptr<DiscontinuousPlotCurve> valueCurve;
        std::shared_ptr<DiscontinuousPlotCurve> uncertaintyCurve;
        std::shared_ptr<QwtPlotHistogram> valueHistogram;
        std::shared_ptr<QwtPlotHistogram> uncertaintyHistogram;
        SpectMath::SpectrumPointer spectrum;
    };

    ResultPlot(std::shared_ptr<PlotOptions> options, QWidget *parent = nullptr);
    ~ResultPlot() override;

    // Invalid spectra (failed inversion, too few values) are not drawn.
    void addSpectrum(const SpectMath::SpectrumPointer &spectrum);
    void clear();
    // Draws the entries again after an options change.
    void redraw();
    // Applies the data range to each autoscaled axis whose range is known.
    void rescale();
    [[nodiscard]] bool hasEntries() const { return !m_entries.isEmpty(); }

    [[nodiscard]] const QVector<Entry> &entries() const { return m_entries; }
    [[nodiscard]] ValueRange verticalRange() const { return m_vertical; }
    [[nodiscard]] ValueRange horizontalRange() const { return m_horizontal; }
    [[nodiscard]] bool verticalAutoscale() const { return m_verticalAutoscale; }
    [[nodiscard]] bool horizontalAutoscale() const { return m_horizontalAutoscale; }
    [[nodiscard]] bool verticalLogEngine() const { return m_verticalLogEngine; }

public slots:
    void setVerticalAutoscale(bool b);
    void setHorizontalAutoscale(bool b);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void setKind(const SpectMath::SpectrumInfoPointer &kind);
    [[nodiscard]] bool applyVertical();
    [[nodiscard]] bool applyHorizontal();
    [[nodiscard]] SpectMath::Spectrum smoothed(const SpectMath::Spectrum &spectrum);

    bool m_verticalLogEngine = false;
    QVector<Entry> m_entries;
    SpectMath::SpectrumInfoPointer m_kind;
    SpectMath::DistributionScale m_quantity = SpectMath::DistributionScale::Diameter;
    std::shared_ptr<PlotOptions> m_options;
    PanZoomHelper *m_leftPanZoom = nullptr;   // child of the plot
    PanZoomHelper *m_bottomPanZoom = nullptr; // child of the plot
    bool m_verticalAutoscale = true;
    bool m_horizontalAutoscale = true;
    ValueRange m_vertical;
    ValueRange m_horizontal;
    double m_smoothingCoef = 0.0;
    Inversion::Matrix m_smoothingMatrix;
};

} // namespace RecordViews
