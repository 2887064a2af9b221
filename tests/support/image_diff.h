/*
 * Returns a gtest assertion result that carries its own failure text: sizes are checked first,
 * then both pictures are brought to one pixel format and scanned once.
 */
#pragma once

// Compares two pictures pixel by pixel; a failure names the first pixel that differs (row by
// row from the top left), both colours and how many pixels differ in all.

#include <QImage>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace TestSupport {

inline ::testing::AssertionResult samePixels(const QImage &actual, const QImage &expected)
{
    // The scan below takes its bounds from one picture only, so unequal sizes must end here. Two
    // null images are both 0 x 0 and compare equal.
    if (actual.size() != expected.size()) {
        return ::testing::AssertionFailure()
               << "size " << actual.width() << " x " << actual.height() << ", expected "
               << expected.width() << " x " << expected.height();
    }
    // In this format each pixel is one 32-bit QRgb, which the casts below rely on; pictures stored
    // in different formats then compare by colour and alpha.
    const QImage a = actual.convertToFormat(QImage::Format_ARGB32);
    const QImage e = expected.convertToFormat(QImage::Format_ARGB32);
    int firstX = -1;
    int firstY = -1;
    long differing = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto *lineA = reinterpret_cast<const QRgb *>(a.constScanLine(y));
        const auto *lineE = reinterpret_cast<const QRgb *>(e.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            if (lineA[x] != lineE[x]) {
                // The count before the increment is 0 only at the first difference.
                if (differing++ == 0) {
                    firstX = x;
                    firstY = y;
                }
            }
        }
    }
    if (differing == 0) {
        return ::testing::AssertionSuccess();
    }
    const auto hex = [](QRgb c) {
        char text[12];
        // Alpha comes first: opaque red prints as #ffff0000, 10 bytes with the terminator.
        std::snprintf(text, sizeof text, "#%08x", static_cast<unsigned>(c));
        return std::string(text);
    };
    return ::testing::AssertionFailure()
           << "pixel (" << firstX << ", " << firstY << ") is " << hex(a.pixel(firstX, firstY))
           << ", expected " << hex(e.pixel(firstX, firstY)) << " (" << differing << " of "
           << a.width() * a.height() << " pixels differ)";
}

} // namespace TestSupport
