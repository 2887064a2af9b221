#pragma once

// What a plot's colours stand for: a colour swatch and a name for each, as the spectrogram rows
// and the spectra list show a kind, laid out left to right and wrapped into rows as wide as the
// legend is given.

#include <QColor>
#include <QSet>
#include <QString>
#include <QVector>
#include <QWidget>

class UiInfo;

namespace Tsb {

struct LegendEntry
{
    QColor colour;
    QString text;

    bool operator==(const LegendEntry &other) const
    {
        return colour == other.colour && text == other.text;
    }
};

// The opmodes of the data in their colours, in opmode order.
[[nodiscard]] QVector<LegendEntry> opmodeLegend(const UiInfo &uiInfo);
// The spectrum kinds of the data whose hashes are given, in their colours, in the kinds' order.
[[nodiscard]] QVector<LegendEntry> spectraLegend(const UiInfo &uiInfo, const QSet<QString> &hashes);

class Legend final : public QWidget
{
    Q_OBJECT

public:
    explicit Legend(QWidget *parent = nullptr);

    void setEntries(const QVector<LegendEntry> &entries);
    [[nodiscard]] const QVector<LegendEntry> &entries() const { return m_entries; }
    // The rows the entries take at a width.
    [[nodiscard]] int rowsAt(int width) const;

    // Every entry in one row; as high as the rows the present width takes.
    [[nodiscard]] QSize sizeHint() const override;
    // The widest entry.
    [[nodiscard]] QSize minimumSizeHint() const override;
    [[nodiscard]] bool hasHeightForWidth() const override { return true; }
    [[nodiscard]] int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    [[nodiscard]] std::vector<int> entryWidths() const;

    QVector<LegendEntry> m_entries;
};

} // namespace Tsb
