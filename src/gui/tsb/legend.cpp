/*
 * Builds and paints a colour key of small swatches with names that wrap into rows. opmodeLegend
 * and spectraLegend turn a UiInfo into entries, which setEntries stores in the widget. Measuring
 * and painting both place the entries through flowRows with the same widths, gap and line height,
 * so the height reported for a width matches the rows painted at it.
 */
#include "gui/tsb/legend.h"

#include "gui/tsb/core/flow_rows.h"
#include "gui/tsb/spectra_selection_widget.h"

#include "data/store/ui_info.h"

#include <QPainter>

#include <algorithm>

namespace Tsb {

namespace {

constexpr int kSwatch = 8;
// Between the swatch and its name, and between two entries.
constexpr int kSwatchGap = 3;
constexpr int kEntryGap = 8;

} // namespace

QVector<LegendEntry> opmodeLegend(const UiInfo &uiInfo)
{
    QVector<LegendEntry> entries;
    if (const auto &metadata = uiInfo.description.metadata) {
        for (int i = 0; i < metadata->opmodes.size(); ++i) {
            entries.append({uiInfo.opmodeColors.value(i), metadata->opmodes.at(i).name});
        }
    }
    return entries;
}

QVector<LegendEntry> spectraLegend(const UiInfo &uiInfo, const QSet<QString> &hashes)
{
    QVector<LegendEntry> entries;
    // The entries follow the order of the description, since a QSet has none of its own. Null
    // kinds and hashes without a matching kind add nothing.
    for (const auto &kind : uiInfo.description.spectra) {
        if (kind && hashes.contains(kind->hash)) {
            entries.append({uiInfo.spectrumColors.value(kind), uiInfo.spectrumTitle(kind)});
        }
    }
    return entries;
}

Legend::Legend(QWidget *parent) : QWidget(parent)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Layouts ask for heightForWidth only when the size policy says so.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void Legend::setEntries(const QVector<LegendEntry> &entries)
{
    if (entries == m_entries) {
        return;
    }
    m_entries = entries;
    QStringList names;
    for (const LegendEntry &entry : entries) {
        names.append(entry.text);
    }
    setToolTip(names.join(QLatin1Char('\n')));
    // The new names can change the hints, so the layout has to ask again; update() alone would
    // only repaint.
    updateGeometry();
    update();
}

std::vector<int> Legend::entryWidths() const
{
    std::vector<int> widths;
    for (const LegendEntry &entry : m_entries) {
        widths.push_back(kSwatch + kSwatchGap + fontMetrics().horizontalAdvance(entry.text));
    }
    return widths;
}

int Legend::rowsAt(int width) const
{
    const std::vector<QPoint> places =
        flowRows(entryWidths(), width, kEntryGap, fontMetrics().height());
    // The last entry gives the row count: at y 24 with lines of 12 it is in the third row.
    return places.empty() ? 0 : places.back().y() / fontMetrics().height() + 1;
}

QSize Legend::sizeHint() const
{
    const std::vector<int> widths = entryWidths();
    int oneRow = 0;
    for (const int w : widths) {
        // The gap goes only between entries: widths 30 and 40 give 78.
        oneRow += (oneRow > 0 ? kEntryGap : 0) + w;
    }
    // As high as the rows at the present width, for layouts that take a row's height from the
    // hint; one row before the legend has a width.
    const int rows = width() > 0 ? rowsAt(width()) : (widths.empty() ? 0 : 1);
    return {oneRow, rows * fontMetrics().height()};
}

QSize Legend::minimumSizeHint() const
{
    const std::vector<int> widths = entryWidths();
    // An empty legend has no widest entry, and the end iterator must not be dereferenced.
    const int widest = widths.empty() ? 0 : *std::max_element(widths.begin(), widths.end());
    return {widest, widths.empty() ? 0 : fontMetrics().height()};
}

int Legend::heightForWidth(int width) const
{
    return rowsAt(width) * fontMetrics().height();
}

void Legend::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const int line = fontMetrics().height();
    const std::vector<int> widths = entryWidths();
    const std::vector<QPoint> places = flowRows(widths, width(), kEntryGap, line);
    for (int i = 0; i < m_entries.size(); ++i) {
        const LegendEntry &entry = m_entries.at(i);
        // Needs one position per entry, in entry order; at() throws if flowRows returns fewer.
        const QPoint &at = places.at(static_cast<std::size_t>(i));
        painter.drawPixmap(at.x(), at.y() + (line - kSwatch) / 2,
                           colorSwatch(QSize(kSwatch, kSwatch), entry.colour));
        // Taking the swatch and its gap off the entry's width leaves the measured width of the
        // name.
        painter.drawText(QRect(at.x() + kSwatch + kSwatchGap, at.y(),
                               widths.at(static_cast<std::size_t>(i)) - kSwatch - kSwatchGap, line),
                         Qt::AlignLeft | Qt::AlignVCenter, entry.text);
    }
}

} // namespace Tsb

#include "moc_legend.cpp"
