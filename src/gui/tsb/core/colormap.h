#pragma once

// Colormaps: a normalised position (0 the low end, 1 the high end) to an opaque QRgb. Six are
// offered by name; the threshold map wraps one to highlight everything above a marked value.

#include <QRgb>
#include <QStringList>

#include <array>
#include <functional>
#include <vector>

namespace Colormap {

// Empty when no colormap is set; callers test before calling.
using ColorFunction = std::function<QRgb(double)>;

// "jet", "hot", "viridis", "plasma", "inferno", "grayscale": the position is the index.
extern const QStringList colormapNames;

// A channel value in [0, 1] as a byte, truncating: 1.0 gives 255, 0.5 gives 127.
[[nodiscard]] int channelByte(double c);

// Piecewise-linear channels, each a list of (x, y0, y1): y0 is reached from below at x, y1
// leaves x upwards.
class LinearSegmentedColormap final
{
public:
    using Segments = std::vector<std::array<double, 3>>;

    LinearSegmentedColormap(Segments red, Segments green, Segments blue);
    QRgb operator()(double x) const;

private:
    static double channel(const Segments &segments, double x);

    Segments m_red;
    Segments m_green;
    Segments m_blue;
};

// A function sampled at n evenly spaced positions, read back by index: below 0 and NaN give the
// first entry, above 1 the last.
class CachedColormap final
{
public:
    CachedColormap(const ColorFunction &function, int n);
    explicit CachedColormap(const std::array<std::array<double, 3>, 256> &table);
    QRgb operator()(double x) const;

private:
    std::vector<QRgb> m_colors;
};

// Grey levels from black at 0 to white at 1; NaN is black.
QRgb grayscale(double x);

// The base colour pulled 70 % towards white above the threshold and towards black at or below it.
class ThresholdColormap final
{
public:
    ThresholdColormap(ColorFunction base, double threshold);
    QRgb operator()(double x) const;

private:
    ColorFunction m_base;
    double m_threshold;
    double m_weight = 0.3;
};

// A new colormap of that index of colormapNames; empty for any other index.
ColorFunction colormapByIndex(int index);

} // namespace Colormap
