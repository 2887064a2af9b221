#pragma once

// Series adapters that let Qwt items read a distribution held in ublas vectors: points for
// curves, bins between neighbouring edges for histograms.

#include <boost/numeric/ublas/vector.hpp>

#include <qwt_samples.h>
#include <qwt_series_data.h>

#include <QPointF>
#include <QRectF>

#include <cstddef>

namespace RecordViews {

using ResultVector = boost::numeric::ublas::vector<double>;

// values[i], or NaN when i lies past the end: a record may carry fewer values than its
// description names.
[[nodiscard]] double valueOrNan(const ResultVector &values, std::size_t i);

// The smallest rectangle around the finite values of x and y; non-finite values never reach an
// autoscaled axis. An invalid rectangle (width and height -1) when either has no finite value.
QRectF finiteBounds(const ResultVector &x, const ResultVector &y);

// Point i is (x[i], y[i]); the size is the length of x, so y must be at least as long.
class ResultData final : public QwtSeriesData<QPointF>
{
public:
    ResultData(const ResultVector &x, const ResultVector &y);

    [[nodiscard]] size_t size() const override { return m_x.size(); }
    [[nodiscard]] QPointF sample(size_t i) const override;
    [[nodiscard]] QRectF boundingRect() const override { return m_bounds; }

private:
    ResultVector m_x;
    ResultVector m_y;
    QRectF m_bounds;
};

// Bin i holds y[i] between the edges x[i] and x[i + 1], in either order; the size is the length
// of y, so x must hold one edge more.
class IntervalResultData final : public QwtSeriesData<QwtIntervalSample>
{
public:
    IntervalResultData(const ResultVector &x, const ResultVector &y);

    [[nodiscard]] size_t size() const override { return m_y.size(); }
    [[nodiscard]] QwtIntervalSample sample(size_t i) const override;
    [[nodiscard]] QRectF boundingRect() const override { return m_bounds; }

private:
    ResultVector m_x;
    ResultVector m_y;
    QRectF m_bounds;
};

} // namespace RecordViews
