#pragma once

// The "Electrometer signal plot" dock: the shown record's current and raw current per channel,
// a band of plus and minus two standard deviations around zero, a hover marker naming the
// electrometer, and optional per-electrometer correction coefficients.

#include "gui/recordviews/record_view.h"

#include "records/full_record.h"

#include <qwt_samples.h>

#include <QPointF>
#include <QVector>

class PanZoomHelper;
class QwtPlot;
class QwtPlotCurve;
class QwtPlotIntervalCurve;
class QwtPlotMarker;

namespace RecordViews {

// What the plot draws for one record's data; x is the channel number (index + 1).
struct CurrentPlotSamples
{
    // -2 s .. +2 s around zero; an unknown variance gives an unbounded band.
    QVector<QwtIntervalSample> band;
    QVector<QPointF> current;
    QVector<QPointF> rawCurrent;
    bool anyCurrent = false;
    bool anyRawCurrent = false;
    // Correction was asked for but the coefficient count differs from the current count.
    bool mismatch = false;
};

// Multiplies current, raw current and variance alike by the coefficients when correcting.
// Entries beyond a short raw-current or variance vector are NaN.
CurrentPlotSamples currentPlotSamples(const Spectrometer::RecordData &data, bool useCorrection,
                                      const QVector<double> &coefficients);

// Splits at runs of white space and commas; false and the offending part when one is not a
// number. An empty text gives no coefficients.
bool parseCoefficients(const QString &text, QVector<double> &coefficients, QString &badPart);

class ElectrometersPlot final : public RecordView
{
    Q_OBJECT

public:
    ElectrometersPlot(std::shared_ptr<UiInfo> uiInfo, QWidget *parent = nullptr,
                      Qt::WindowFlags flags = Qt::WindowFlags());

    [[nodiscard]] virtual QString settingsKey() const;

    [[nodiscard]] QVariant saveWindowSetup() const;
    void restoreWindowSetup(const QVariant &setup);

    bool eventFilter(QObject *watched, QEvent *event) override;

    void setCoefficients(const QVector<double> &coefficients);
    [[nodiscard]] const QVector<double> &coefficients() const { return m_coefficients; }
    [[nodiscard]] bool useCorrection() const { return m_useCorrection; }
    [[nodiscard]] QwtPlot *plot() const { return m_plot; }
    [[nodiscard]] QwtPlotIntervalCurve *band() const { return m_band; }
    [[nodiscard]] QwtPlotCurve *currentCurve() const { return m_currentCurve; }
    [[nodiscard]] QwtPlotCurve *rawCurrentCurve() const { return m_rawCurve; }
    [[nodiscard]] QwtPlotMarker *marker() const { return m_marker; }

signals:
    void useCorrectionChanged(bool b);

public slots:
    void setUseCorrection(bool b);
    void showEditCoefficients();
    void updateSetup() override;

protected:
    void updateView(std::shared_ptr<Record> record) override;

private:
    QVector<QString> m_names;
    QwtPlot *m_plot = nullptr;              // the dock's widget
    QwtPlotIntervalCurve *m_band = nullptr; // attached to the plot, which owns it
    QwtPlotCurve *m_currentCurve = nullptr; // attached to the plot, which owns it
    QwtPlotCurve *m_rawCurve = nullptr;     // attached to the plot, which owns it
    PanZoomHelper *m_bottomPanZoom = nullptr;
    PanZoomHelper *m_leftPanZoom = nullptr;
    QwtPlotMarker *m_marker = nullptr; // attached to the plot, which owns it
    bool m_useCorrection = false;
    QVector<double> m_coefficients;
};

} // namespace RecordViews
