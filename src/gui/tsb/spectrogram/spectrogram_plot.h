#pragma once

// One row of the spectrogram view: the spectra of one kind over the browser's time axis, one
// vertical strip per record coloured by log10 of its values between two colour limits, strips
// widened over small gaps; and the histogram of the values in view for fitting the colours.

#include "gui/tsb/plot.h"
#include "gui/tsb/core/spectrogram_render.h"

#include "spectra/spectrum_info.h"

namespace Tsb {

class SpectrogramPlot final : public Plot
{
    Q_OBJECT

public:
    explicit SpectrogramPlot(QWidget *parent = nullptr);

    // An empty kind draws nothing.
    void setSpectrum(SpectMath::SpectrumInfoPointer kind, bool reversed);
    void setColormap(Colormap::ColorFunction colormap);
    [[nodiscard]] const SpectMath::SpectrumInfoPointer &spectrum() const { return m_kind; }
    [[nodiscard]] bool isReversed() const { return m_style.reversed; }
    [[nodiscard]] double colorLower() const { return m_style.lower; }
    [[nodiscard]] double colorUpper() const { return m_style.upper; }
    [[nodiscard]] bool fillGaps() const { return m_style.fillGaps; }
    [[nodiscard]] bool whiteBackground() const { return m_whiteBackground; }
    [[nodiscard]] double smoothingCoef() const { return m_smoothingCoef; }

    // bins + 2 counts of log10 of the values in view (see spectrogramHistogram for
    // `finalOnly` and `uncertainToo`).
    [[nodiscard]] std::vector<std::int64_t>
    histogram(double lo, double hi, int bins, bool finalOnly = false, bool uncertainToo = false);
    // The same over every spectrum of the kind, in view or not.
    [[nodiscard]] std::vector<std::int64_t> histogramOfAll(double lo, double hi, int bins,
                                                           bool finalOnly = false,
                                                           bool uncertainToo = false);

    PixelInterval dirtyRange(int index, const std::shared_ptr<Record> &record, int flags) override;
    PixelInterval batchDirtyRange(const QVector<int> &indices, int flags) override;
    PixelInterval recordPixelRange(const std::shared_ptr<Record> &record) override;
    std::shared_ptr<Record> findRecord(const boost::posix_time::ptime &time,
                                       int direction) override;

public slots:
    // Refused unless both are finite.
    void setColorLimits(double lower, double upper);
    void setFillGaps(bool b);
    void setSmoothingCoef(double v);
    void setWhiteBackground(bool b);

protected:
    void drawRange(QPainter *painter, int x0, int x1) override;
    void drawBackground(QPainter *painter, int x0, int x1) override;
    void drawOverlay(QPainter *painter) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    [[nodiscard]] const Datastore::SpectrumIndex *index() const;
    void prepareSmoothing();

    SpectMath::SpectrumInfoPointer m_kind;
    SpectrogramStyle m_style;
    bool m_whiteBackground = true;
    double m_smoothingCoef = 0;
    // The times of the shown kind's entries, kept beside its index for drawing.
    EntryTimes m_entryTimes;
};

} // namespace Tsb
