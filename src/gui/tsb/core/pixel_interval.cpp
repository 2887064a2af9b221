/*
 * Interval arithmetic in which emptiness is a flag, not a width: bounds carry no meaning while it
 * is set.
 */
#include "gui/tsb/core/pixel_interval.h"

#include <algorithm>

namespace Tsb {

PixelInterval::PixelInterval(std::int64_t a, std::int64_t b)
    : m_empty(false), m_first(std::min(a, b)), m_last(std::max(a, b))
{
}

void PixelInterval::unite(const PixelInterval &other)
{
    if (other.m_empty) {
        return;
    }
    // After clear() the old bounds are still stored, so an empty interval takes both from other
    // without comparing.
    if (m_empty || other.m_first < m_first) {
        m_first = other.m_first;
    }
    if (m_empty || other.m_last > m_last) {
        m_last = other.m_last;
    }
    m_empty = false;
}

PixelInterval PixelInterval::intersected(std::int64_t lo, std::int64_t hi) const
{
    // Without this test the ordering constructor would turn disjoint ranges into the gap between
    // them: [0, 5) with lo 8, hi 9 would give [5, 8).
    if (m_empty || m_last < lo || hi < m_first) {
        return {};
    }
    return {std::max(m_first, lo), std::min(m_last, hi)};
}

PixelInterval PixelInterval::shifted(std::int64_t d) const
{
    if (m_empty) {
        return {};
    }
    return {m_first + d, m_last + d};
}

PixelInterval operator&(const PixelInterval &a, const PixelInterval &b)
{
    if (a.m_empty || b.m_empty) {
        return {};
    }
    return a.intersected(b.m_first, b.m_last);
}

PixelInterval operator|(const PixelInterval &a, const PixelInterval &b)
{
    PixelInterval hull = a;
    hull.unite(b);
    return hull;
}

bool PixelInterval::operator==(const PixelInterval &other) const
{
    // Two empty intervals are equal whatever bounds they still hold.
    if (m_empty || other.m_empty) {
        return m_empty == other.m_empty;
    }
    return m_first == other.m_first && m_last == other.m_last;
}

} // namespace Tsb
