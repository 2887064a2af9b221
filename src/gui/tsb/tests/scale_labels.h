#pragma once

// Checks that the names drawn on value axes are shown whole, for the tests of the browser and of
// the windows around it.

#include "gui/tsb/vertical_scale_widget.h"

#include <QFontMetricsF>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace TsbTest {

// The label is wrapped into the left 70 % of the axis' contents less a 5 px inset, and clipped
// there: it shows whole when each of its words fits that column, so that lines break at spaces
// only. Advances are fractional, as the painter lays text out.
inline bool showsLabelWhole(const Tsb::VerticalScaleWidget &scale)
{
    const int column = static_cast<int>(scale.contentsRect().width() * 0.7 - 5);
    const QFontMetricsF metrics(scale.font());
    const QStringList words =
        scale.label().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    return std::all_of(words.begin(), words.end(), [&](const QString &word) {
        return metrics.horizontalAdvance(word) <= column;
    });
}

// The icon and the wrapped label end inside the axis' contents, as drawn: 5 px in, or under the
// icon, the lines of the label, 5 px to spare.
inline bool showsLabelToItsEnd(const Tsb::VerticalScaleWidget &scale)
{
    const QRect contents = scale.contentsRect();
    const int column = static_cast<int>(contents.width() * 0.7 - 5);
    const int top = scale.icon().isNull() ? 5 : scale.icon().height() + 9;
    const int lines =
        scale.fontMetrics()
            .boundingRect(QRect(0, 0, column, 10'000), Qt::TextWordWrap, scale.label())
            .height();
    return top + lines + 5 <= contents.height();
}

// The labels of the shown axes under root whose last lines are cut off at the bottom.
inline QStringList shortScaleLabels(const QWidget &root)
{
    QStringList cut;
    for (const auto *scale : root.findChildren<Tsb::VerticalScaleWidget *>()) {
        if (scale->isVisible() && !scale->label().isEmpty() && !showsLabelToItsEnd(*scale)) {
            cut.append(scale->label());
        }
    }
    return cut;
}

// The labels of the shown axes under root that are cut.
inline QStringList cutScaleLabels(const QWidget &root)
{
    QStringList cut;
    for (const auto *scale : root.findChildren<Tsb::VerticalScaleWidget *>()) {
        if (scale->isVisible() && !scale->label().isEmpty() && !showsLabelWhole(*scale)) {
            cut.append(scale->label());
        }
    }
    return cut;
}

} // namespace TsbTest
