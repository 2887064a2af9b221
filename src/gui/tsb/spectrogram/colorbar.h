#pragma once

// The colour-scale control of the spectrogram view: the colormap as a horizontal gradient between
// two limits (base-10 logarithms) with decade ticks and haloed labels. Dragging either half or
// the wheel moves one limit, the right button marks a value, a double click asks for a fit. The
// range upper - lower stays within [0, 20].

#include "gui/tsb/core/colormap.h"

#include <QColor>
#include <QFont>
#include <QFrame>

namespace Tsb {

// A decade tick of the bar: its x (half-pixel centred) and whether it is a major one.
struct ColorbarTick
{
    double x = 0;
    bool major = false;
};

// Tick positions over a bar w pixels wide; decades from floor(lower) below ceil(upper), minor
// ones at 2..9 of each.
[[nodiscard]] std::vector<ColorbarTick> colorbarTicks(double lower, double upper, int w);

// The labels (text and left edge, left to right) of the decades within [lower, upper] over a bar
// w pixels wide, with a function giving a text's width: each centred on its decade, moved inside
// at the ends of the bar, left out where it would touch a label placed before it. Where fewer
// than two decades are labelled, the ticks at 2 and 5 of a decade are, then the other ticks. No
// label is ever cut.
struct ColorbarLabel
{
    QString text;
    double left = 0;
};
[[nodiscard]] std::vector<ColorbarLabel>
colorbarLabels(double lower, double upper, int w,
               const std::function<double(const QString &)> &width);

// Whether a label over `background` is drawn light (white on a dark halo) rather than dark:
// true where the colour's luminance is below half, as on the dark blue end of a colormap.
[[nodiscard]] bool needsLightText(QRgb background);

class Colorbar final : public QFrame
{
    Q_OBJECT

public:
    explicit Colorbar(QWidget *parent = nullptr);

    [[nodiscard]] double lower() const { return m_lower; }
    [[nodiscard]] double upper() const { return m_upper; }
    [[nodiscard]] double markedValue() const { return m_marked; }
    void setColormap(Colormap::ColorFunction colormap);

    // As wide as a long scale reads well; where the header row has less room, the bar gives
    // way before the limit boxes beside it, down to room for a few labels.
    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

signals:
    void limitsChanged(double lower, double upper);
    // After limitsChanged, when the change came from the user (a drag or the wheel).
    void limitsEdited();
    void doubleClicked();
    void mouseMarkedValue(double value);

public slots:
    // Refused when upper - lower is not within [0, 20] (NaN included).
    void setLimits(double lower, double upper);
    void markValue(double v);

protected:
    bool event(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    // Stores and announces a pair within the allowed range that differs from the held one.
    bool apply(double lower, double upper);

    double m_lower = 1.0;
    double m_upper = 3.0;
    Colormap::ColorFunction m_colormap;
    double m_marked;
    QFont m_labelFont;
    bool m_dragging = false;
    bool m_dragUpper = false;
    int m_pressX = 0;
    double m_pressValue = 0;
    double m_pressLower = 0;
    double m_pressUpper = 0;
    double m_pressPerPixel = 0;
};

} // namespace Tsb
