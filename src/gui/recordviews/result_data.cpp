/*
 * Copies ublas vectors into Qwt series and cuts the longer one, so that any index below size() can
 * be read without a check. The bounds are taken once, from the vectors as passed in, so values cut
 * off afterwards still count in them. Non-finite values stay in the samples and are left out of
 * the bounds only.
 */
#include "gui/recordviews/result_data.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace RecordViews {

namespace {

struct Extent
{
    double min = 0.0;
    double max = 0.0;
    bool found = false;
};

Extent finiteExtent(const ResultVector &values)
{
    Extent extent;
    for (const double value : values) {
        if (!std::isfinite(value)) {
            continue;
        }
        if (!extent.found) {
            extent = {value, value, true};
        } else {
            extent.min = std::min(extent.min, value);
            extent.max = std::max(extent.max, value);
        }
    }
    return extent;
}

} // namespace

double valueOrNan(const ResultVector &values, std::size_t i)
{
    return i < values.size() ? values[i] : std::numeric_limits<double>::quiet_NaN();
}

QRectF finiteBounds(const ResultVector &x, const ResultVector &y)
{
    const Extent ex = finiteExtent(x);
    const Extent ey = finiteExtent(y);
    if (!ex.found || !ey.found) {
        return QRectF(1.0, 1.0, -1.0, -1.0);
    }
    return QRectF(QPointF(ex.min, ey.min), QPointF(ex.max, ey.max));
}

ResultData::ResultData(const ResultVector &x, const ResultVector &y)
    : m_x(x), m_y(y), m_bounds(finiteBounds(x, y))
{
    // The curve reads one y per x.
    if (m_y.size() < m_x.size()) {
        // The flag keeps the remaining values: 5 x with 3 y leave points 0 to 2.
        m_x.resize(m_y.size(), true);
    }
}

QPointF ResultData::sample(size_t i) const
{
    return QPointF(m_x[i], m_y[i]);
}

IntervalResultData::IntervalResultData(const ResultVector &x, const ResultVector &y)
    : m_x(x), m_y(y), m_bounds(finiteBounds(x, y))
{
    // Each bin needs both of its edges.
    if (m_x.size() < m_y.size() + 1) {
        // 4 edges bound 3 bins, so of 6 values 3 remain. Without edges the unsigned size() - 1
        // would wrap.
        m_y.resize(m_x.empty() ? 0 : m_x.size() - 1, true);
    }
}

QwtIntervalSample IntervalResultData::sample(size_t i) const
{
    const double a = m_x[i];
    const double b = m_x[i + 1];
    return QwtIntervalSample(m_y[i], std::min(a, b), std::max(a, b));
}

} // namespace RecordViews
