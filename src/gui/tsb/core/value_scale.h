#pragma once

// The vertical mapping between values and pixel rows of the browser's plots, and the tick marks
// of a linear or decade axis over it. No widgets: the vertical scale widget only paints them.

#include <QRect>
#include <QString>

#include <vector>

// A linear mapping of values to pixels counted upwards from the bottom of a drawing area. On a
// decade axis the values are decimal exponents. A default-constructed scale is invalid.
struct ValueScale
{
    ValueScale() = default;
    // Valid whatever the numbers are.
    ValueScale(double v, double perPixel, double p)
        : valid(true), value(v), valuePerPixel(perPixel), pixel(p)
    {
    }

    // p counted from the bottom.
    [[nodiscard]] double valueAt(double p) const { return (p - pixel) * valuePerPixel + value; }
    // Counted from the bottom; a drawing area of height H puts it at row H minus this.
    [[nodiscard]] double pixelOf(double v) const { return (v - value) / valuePerPixel + pixel; }
    // Valid, and none of the three numbers infinite or NaN.
    [[nodiscard]] bool isFinite() const;

    // Both invalid, or both valid with equal numbers.
    bool operator==(const ValueScale &other) const;
    bool operator!=(const ValueScale &other) const { return !(*this == other); }

    bool valid = false;
    double value = 0.0;
    double valuePerPixel = 0.0;
    double pixel = 0.0;
};

namespace Tsb {

// One mark on the vertical axis: its row from the top of the drawing area, its text (empty for
// a mark without one) and whether it is a minor (grey) mark.
struct ScaleTick
{
    int y = 0;
    QString text;
    bool minor = false;
};

// Ticks of a linear axis between the limits, one step of 1, 2 or 5 times a power of ten about
// every 1.5 lines; empty when the limits or the step are not finite.
[[nodiscard]] std::vector<ScaleTick> linearTicks(const ValueScale &scale, double minimum,
                                                 double maximum, int height, int lineHeight);

// Ticks of a decade axis whose limits are exponents: one labelled mark per decade (or per
// several, when decades are too close for a label each), one decade beyond each limit, and
// minor marks from 2 to 9 (and finer) inside the drawing area where there is room.
[[nodiscard]] std::vector<ScaleTick> logTicks(const ValueScale &scale, double minimum,
                                              double maximum, int height, int lineHeight);

// A tick's label placed on the axis: the top row of its line and its text.
struct PlacedLabel
{
    int top = 0;
    QString text;
};

// The labels of `ticks` on an axis `height` rows tall with lines `lineHeight` high: each centred
// on its tick and moved inside at the ends (never cut), left out where it would overlap a label
// already placed or its tick lies off the axis. Where fewer than two fit but the axis has room
// for two lines, the values at its ends (`topText`, `bottomText`) are added where they fit, so
// a short axis still reads.
[[nodiscard]] std::vector<PlacedLabel> placeScaleLabels(const std::vector<ScaleTick> &ticks,
                                                        int height, int lineHeight,
                                                        const QString &topText,
                                                        const QString &bottomText);

// The labels that stay readable beside a read-out covering rows [bandTop, bandBottom): those
// whose line meets the band are left out, so that no label shows under or through the read-out.
[[nodiscard]] std::vector<PlacedLabel> labelsBesideBand(const std::vector<PlacedLabel> &labels,
                                                        int lineHeight, int bandTop,
                                                        int bandBottom);

// Where the read-out of the value at a cursor row goes, in the rows and columns of a drawing area
// `areaWidth` x `areaHeight`: a band of `size` at the right edge, centred on `cursorRow` and
// moved inside the area at its ends, so that it always meets the cursor's row. A title under it
// gives way while the cursor is there: a read-out away from its row is read as another row's.
[[nodiscard]] QRect readoutBand(int areaWidth, int areaHeight, int cursorRow, QSize size);

// The read-out of the value at a row: 10^value with three significant digits on a decade axis,
// else fixed with as many decimals as one pixel resolves (at most 12).
[[nodiscard]] QString cursorText(const ValueScale &scale, double value, bool appearLog);

} // namespace Tsb
