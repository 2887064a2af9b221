#pragma once

#include "gui/tsb/core/time_scale.h"

#include <QImage>
#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace Tsb {

// Draws the 8-pixel point markers and the arrows at the edges. Into the plot's own image the
// pixels are written directly (a million records in view are several million pixels); anywhere
// else, and for pens that are not plain opaque one-pixel pens, through the painter.
class ScatterMarkers final
{
public:
    ScatterMarkers(QPainter *painter, int height, bool emphasis, int x0, int x1)
        : m_painter(painter), m_height(height), m_emphasis(emphasis)
    {
        QPaintDevice *device = painter->device();
        if (!emphasis && device && device->devType() == QInternal::Image &&
            painter->transform().isIdentity()) {
            auto *image = static_cast<QImage *>(device);
            if (image->format() == QImage::Format_ARGB32_Premultiplied ||
                image->format() == QImage::Format_RGB32) {
                // The painter has already detached the image: bits() does not copy it.
                m_bits = image->bits();
                m_bytesPerLine = image->bytesPerLine();
                m_x0 = std::max(x0, 0);
                m_x1 = std::min(x1, image->width());
                m_rows = std::min(height, image->height());
            }
        }
    }

    // The common case stays inline: a pen seen before, written directly. A value on an edge of
    // the view (0 on an axis from 0 lies at y = height) is in view: its marker is drawn whole,
    // moved inside by at most two pixels, never taken for the arrow of a value beyond the edge.
    void point(double x, double y, const QPen &pen)
    {
        if (y >= 0 && y <= m_height && m_height >= 3) {
            y = std::clamp(y, 1.0, m_height - 2.0);
        }
        if (!m_emphasis && &pen != m_pen) {
            usePen(pen);
        }
        if (!m_direct || !directMarker(x, y)) {
            anyPoint(x, y, pen);
        }
    }

    // A value a logarithmic axis cannot show (zero or negative): a cross of 5 x 5 pixels just
    // above the lower edge, told apart from the arrow there that marks a value below the view.
    void notOnLogAxis(double x, const QPen &pen)
    {
        const double y = m_height - 4;
        if (m_emphasis) {
            m_painter->setPen(Qt::black);
            m_painter->setBrush(Qt::white);
            m_painter->drawRect(clampedInt<int>(x - 4), clampedInt<int>(y - 4), 8, 8);
        }
        if (&pen != m_pen) {
            usePen(pen);
        }
        QPoint points[9];
        int n = 0;
        for (int d = -2; d <= 2; ++d) {
            points[n++] = QPoint(clampedInt<int>(x + d), clampedInt<int>(y + d));
            if (d != 0) {
                points[n++] = QPoint(clampedInt<int>(x + d), clampedInt<int>(y - d));
            }
        }
        put(points, n, pen);
    }

    [[nodiscard]] int height() const { return m_height; }

private:
    // The eight pixels written straight into the image when they lie well inside its columns
    // and rows; false otherwise. Away from the top-left edges truncating x - 1 equals
    // truncating x, minus one: one conversion per coordinate. The colour is read once: the
    // pixels written could otherwise be taken for this object's own fields.
    bool directMarker(double x, double y)
    {
        if (!(x >= 1 && y >= 1 && y <= m_height - 1)) {
            return false;
        }
        const int ix = clampedInt<int>(x);
        const int iy = static_cast<int>(y);
        if (ix - 1 < m_x0 || ix + 1 >= m_x1 || iy + 1 >= m_rows) {
            return false;
        }
        const QRgb rgb = m_rgb;
        auto *row = reinterpret_cast<QRgb *>(m_bits + (iy - 1) * m_bytesPerLine) + ix;
        row[-1] = rgb, row[0] = rgb, row[1] = rgb;
        row = reinterpret_cast<QRgb *>(reinterpret_cast<uchar *>(row) + m_bytesPerLine);
        row[-1] = rgb, row[1] = rgb;
        row = reinterpret_cast<QRgb *>(reinterpret_cast<uchar *>(row) + m_bytesPerLine);
        row[-1] = rgb, row[0] = rgb, row[1] = rgb;
        return true;
    }

    // What a pen resolves to, from the last few pens seen: series of records in alternating
    // opmodes change pens at every point.
    void usePen(const QPen &pen)
    {
        m_pen = &pen;
        for (const Resolved &r : m_resolved) {
            if (r.pen == &pen) {
                m_direct = r.direct;
                m_rgb = r.rgb;
                return;
            }
        }
        const QColor colour = pen.color();
        m_direct =
            m_bits && colour.alpha() == 255 && pen.widthF() <= 1.0 && pen.style() == Qt::SolidLine;
        m_rgb = colour.rgba();
        m_resolved[m_nextResolved] = {&pen, m_direct, m_rgb};
        m_nextResolved = (m_nextResolved + 1) % std::size(m_resolved);
    }

    void anyPoint(double x, double y, const QPen &pen)
    {
        if (m_emphasis) {
            m_painter->setPen(Qt::black);
            m_painter->setBrush(Qt::white);
            m_painter->drawRect(clampedInt<int>(x - 3),
                                clampedInt<int>(std::max(std::min(y, double(m_height)), -1.0) - 3),
                                6, 6);
        }
        if (&pen != m_pen) {
            usePen(pen);
            if (m_direct && directMarker(x, y)) {
                return;
            }
        }
        QPoint points[8];
        int n = 0;
        const auto at = [&](double px, double py) {
            points[n++] = QPoint(clampedInt<int>(px), clampedInt<int>(py));
        };
        if (y >= 0 && y <= m_height - 1) {
            at(x - 1, y - 1), at(x, y - 1), at(x + 1, y - 1), at(x - 1, y), at(x + 1, y);
            at(x - 1, y + 1), at(x, y + 1), at(x + 1, y + 1);
        } else if (y < 0) {
            at(x, 0), at(x - 1, 1), at(x, 1), at(x + 1, 1);
        } else if (y > m_height - 1) {
            at(x, m_height - 1), at(x - 1, m_height - 2), at(x, m_height - 2),
                at(x + 1, m_height - 2);
        } else {
            return; // NaN
        }
        put(points, n, pen);
    }

    // Writes the pixels in the resolved pen's colour.
    void put(const QPoint *points, int n, const QPen &pen)
    {
        if (m_direct) {
            for (int i = 0; i < n; ++i) {
                const QPoint &p = points[i];
                if (p.x() >= m_x0 && p.x() < m_x1 && p.y() >= 0 && p.y() < m_rows) {
                    reinterpret_cast<QRgb *>(m_bits + p.y() * m_bytesPerLine)[p.x()] = m_rgb;
                }
            }
            return;
        }
        m_painter->setPen(pen);
        m_painter->drawPoints(points, n);
    }

    QPainter *m_painter;
    uchar *m_bits = nullptr;
    qsizetype m_bytesPerLine = 0;
    int m_height;
    bool m_emphasis;
    int m_x0 = 0;
    int m_x1 = 0;
    int m_rows = 0;
    // The pen of the previous point (owned by the plot) and what it resolved to.
    const QPen *m_pen = nullptr;
    bool m_direct = false;
    QRgb m_rgb = 0;
    struct Resolved
    {
        const QPen *pen = nullptr;
        bool direct = false;
        QRgb rgb = 0;
    };
    Resolved m_resolved[4];
    std::size_t m_nextResolved = 0;
};

} // namespace Tsb
