#pragma once

// A half-open range of pixel columns [first, last), or empty. 64-bit, so the column of a record
// far from the origin at a fine scale never wraps.

#include <cstdint>

namespace Tsb {

class PixelInterval final
{
public:
    PixelInterval() = default;
    // Ordered: [min(a, b), max(a, b)).
    PixelInterval(std::int64_t a, std::int64_t b);

    [[nodiscard]] bool isEmpty() const { return m_empty; }
    [[nodiscard]] std::int64_t first() const { return m_first; }
    [[nodiscard]] std::int64_t last() const { return m_last; }

    void clear() { m_empty = true; }
    // The hull of both; nothing changes for an empty other.
    void unite(const PixelInterval &other);
    void unite(std::int64_t a, std::int64_t b) { unite(PixelInterval(a, b)); }
    // Empty when this is empty or lies wholly outside [lo, hi]; ranges that only touch give a
    // non-empty interval of width 0.
    [[nodiscard]] PixelInterval intersected(std::int64_t lo, std::int64_t hi) const;
    [[nodiscard]] PixelInterval shifted(std::int64_t d) const;

    // Empty when either is empty.
    friend PixelInterval operator&(const PixelInterval &a, const PixelInterval &b);
    // The hull; empty only when both are.
    friend PixelInterval operator|(const PixelInterval &a, const PixelInterval &b);
    bool operator==(const PixelInterval &other) const;

private:
    bool m_empty = true;
    std::int64_t m_first = 0;
    std::int64_t m_last = 0;
};

} // namespace Tsb
