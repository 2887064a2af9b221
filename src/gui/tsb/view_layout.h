#pragma once

// The layout of one view in the browser's column: a narrow title column at the left, then rows
// whose right items (the plots) start at the common left margin under the time axis. Rows with
// a right item share the height left over by the rows with only a left item.

#include <QLayout>
#include <QList>

namespace Tsb {

// Width of a view's title column, and the left margin of a new view's rows.
constexpr int kTitleColumnWidth = 16;
constexpr int kDefaultLeftMargin = 100;

class ViewLayout final : public QLayout
{
    Q_OBJECT

public:
    explicit ViewLayout(QWidget *parent = nullptr);
    ~ViewLayout() override;

    // Replaces (and deletes) the previous title item.
    void setTitleWidget(QWidget *widget);
    // Either widget may be null.
    void addRow(QWidget *left, QWidget *right);
    // Out-of-range indices are ignored.
    void insertRow(int index, QWidget *left, QWidget *right);
    void removeRow(int index);
    virtual int rowCount() const;
    // Pixels from the view's left edge to the right items.
    void setLeftMargin(int width);
    [[nodiscard]] int leftMargin() const { return m_leftMargin; }
    // The smallest left margin that gives every shown left item beside a right item its minimum
    // width; 0 without such rows.
    [[nodiscard]] int minimumLeftMargin() const;
    // The height that gives each shown row with a right item `rowHeight` pixels.
    [[nodiscard]] int heightForRowHeight(int rowHeight) const;

    // Appends a row with the item on the right.
    void addItem(QLayoutItem *item) override;
    // Item 0 is the title item; then each row's left item before its right item.
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    int count() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect &rect) override;

private:
    struct Row
    {
        QLayoutItem *left = nullptr;
        QLayoutItem *right = nullptr;
    };

    int m_itemCount = 0;
    QLayoutItem *m_title = nullptr;
    QList<Row> m_rows;
    int m_leftMargin = kDefaultLeftMargin;
};

} // namespace Tsb
