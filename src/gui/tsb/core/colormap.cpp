/*
 * Turns a position from 0 to 1 into an RGB colour through one of six maps. colormapByIndex hands
 * out a callable: two maps are sampled once from line segments into a table, three are converted
 * from 256-row tables, and grayscale is computed directly. Table lookups then only scale and
 * index, with positions outside the range held at the end colours. ThresholdColormap wraps such a
 * callable and shifts its result towards white or black.
 */
#include "gui/tsb/core/colormap.h"

#include "gui/tsb/core/colormap_tables.h"

#include <algorithm>
#include <cmath>

namespace Colormap {

namespace {

// matplotlib's published segment data for the maps of the same names.
const LinearSegmentedColormap
    kJet({{0, 0, 0}, {0.35, 0, 0}, {0.66, 1, 1}, {0.89, 1, 1}, {1, 0.5, 0.5}},
         {{0, 0, 0}, {0.125, 0, 0}, {0.375, 1, 1}, {0.64, 1, 1}, {0.91, 0, 0}, {1, 0, 0}},
         {{0, 0.5, 0.5}, {0.11, 1, 1}, {0.34, 1, 1}, {0.65, 0, 0}, {1, 0, 0}});

const LinearSegmentedColormap kHot({{0, 0.0416, 0.0416}, {0.365079, 1, 1}, {1, 1, 1}},
                                   {{0, 0, 0}, {0.365079, 0, 0}, {0.746032, 1, 1}, {1, 1, 1}},
                                   {{0, 0, 0}, {0.746032, 0, 0}, {1, 1, 1}});

constexpr int kSegmentCacheSize = 1000;

} // namespace

// The order must match the cases in colormapByIndex, which selects by position in this list.
const QStringList colormapNames = {QStringLiteral("jet"),     QStringLiteral("hot"),
                                   QStringLiteral("viridis"), QStringLiteral("plasma"),
                                   QStringLiteral("inferno"), QStringLiteral("grayscale")};

// Truncates instead of rounding: 0.5 gives 127.
int channelByte(double c)
{
    return static_cast<int>(std::clamp(c, 0.0, 1.0) * 255);
}

LinearSegmentedColormap::LinearSegmentedColormap(Segments red, Segments green, Segments blue)
    : m_red(std::move(red)), m_green(std::move(green)), m_blue(std::move(blue))
{
}

// Rows are {position, value reached from the left, value leaving to the right}, sorted by position
// and not empty. For jet's red at 0.5, the rows at 0.35 and 0.66 give 0.15 / 0.31, about 0.484,
// which becomes byte 123.
double LinearSegmentedColormap::channel(const Segments &segments, double x)
{
    if (x < segments.front()[0]) {
        return segments.front()[1];
    }
    if (x >= segments.back()[0]) {
        return segments.back()[2];
    }
    for (std::size_t j = 1; j < segments.size(); ++j) {
        if (segments[j][0] > x) {
            const auto &a = segments[j - 1];
            const auto &b = segments[j];
            return (b[1] - a[2]) * (x - a[0]) / (b[0] - a[0]) + a[2];
        }
    }
    // Only NaN gets here.
    return segments.front()[1];
}

QRgb LinearSegmentedColormap::operator()(double x) const
{
    return qRgb(channelByte(channel(m_red, x)), channelByte(channel(m_green, x)),
                channelByte(channel(m_blue, x)));
}

// Samples both ends, so n must be at least 2: with n = 1000 the step is 1/999 and the last entry
// is at exactly 1.
CachedColormap::CachedColormap(const ColorFunction &function, int n)
{
    m_colors.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        m_colors.push_back(function(static_cast<double>(i) / static_cast<double>(n - 1)));
    }
}

CachedColormap::CachedColormap(const std::array<std::array<double, 3>, 256> &table)
{
    m_colors.reserve(table.size());
    for (const auto &row : table) {
        m_colors.push_back(qRgb(channelByte(row[0]), channelByte(row[1]), channelByte(row[2])));
    }
}

QRgb CachedColormap::operator()(double x) const
{
    // Clamped as a double: far-off and infinite positions never reach an integer conversion.
    const double last = static_cast<double>(m_colors.size() - 1);
    const double i = std::isnan(x) ? 0.0 : std::clamp(std::trunc(last * x), 0.0, last);
    return m_colors[static_cast<std::size_t>(i)];
}

QRgb grayscale(double x)
{
    const double v = std::isnan(x) ? 0.0 : std::clamp(std::trunc(x * 255), 0.0, 255.0);
    const int g = static_cast<int>(v);
    return qRgb(g, g, g);
}

ThresholdColormap::ThresholdColormap(ColorFunction base, double threshold)
    : m_base(std::move(base)), m_threshold(threshold)
{
}

QRgb ThresholdColormap::operator()(double x) const
{
    const QRgb c = m_base(x);
    // A position equal to the threshold, or NaN, fails the comparison and is pulled towards black.
    const double k = x > m_threshold ? 255 : 0;
    const auto pull = [&](int channel) {
        return static_cast<int>(channel * m_weight + (1 - m_weight) * k);
    };
    return qRgb(pull(qRed(c)), pull(qGreen(c)), pull(qBlue(c)));
}

ColorFunction colormapByIndex(int index)
{
    switch (index) {
    case 0:
        return CachedColormap(kJet, kSegmentCacheSize);
    case 1:
        return CachedColormap(kHot, kSegmentCacheSize);
    case 2:
        return CachedColormap(kViridisTable);
    case 3:
        return CachedColormap(kPlasmaTable);
    case 4:
        return CachedColormap(kInfernoTable);
    case 5:
        return grayscale;
    default:
        // An unknown index yields an empty function, so callers must test the result before
        // calling it.
        return {};
    }
}

} // namespace Colormap
