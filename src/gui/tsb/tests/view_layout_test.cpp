/*
 * Places widgets through explicit setGeometry() calls and compares the rectangles they end up with
 * against worked numbers. The fixture gives its tests the same start: a title column and three
 * rows, one with a fixed-height item, one with a label beside a plot and one with a plot alone.
 * Tests then hide items, change margins or remove rows, and the geometry ones lay out again before
 * they read positions back.
 */
#include "gui/tsb/view_layout.h"

#include <gtest/gtest.h>

#include <QWidget>

namespace {

// A plain QWidget without a layout has an invalid size hint, so the fixed-height row needs a
// widget that states one.
class HintWidget final : public QWidget
{
public:
    HintWidget(QWidget *parent, int height) : QWidget(parent), m_height(height) {}
    QSize sizeHint() const override { return {50, m_height}; }

private:
    int m_height;
};

class ViewLayoutTest : public ::testing::Test
{
protected:
    ViewLayoutTest()
    {
        m_layout = new Tsb::ViewLayout(&m_view);
        m_layout->setSpacing(2);
        m_layout->setTitleWidget(m_title);
        m_layout->addRow(m_bar, nullptr);
        m_layout->addRow(m_label, m_plotA);
        m_layout->addRow(nullptr, m_plotB);
    }

    // Stays ahead of the widgets below: members are initialised in this order, and they take its
    // address as their parent. As parent it also deletes them.
    QWidget m_view;
    Tsb::ViewLayout *m_layout = nullptr;
    QWidget *m_title = new QWidget(&m_view);
    HintWidget *m_bar = new HintWidget(&m_view, 20);
    QWidget *m_label = new QWidget(&m_view);
    QWidget *m_plotA = new QWidget(&m_view);
    QWidget *m_plotB = new QWidget(&m_view);
};

TEST_F(ViewLayoutTest, FixedRowsTakeTheirHintAndPlotRowsShareTheRest)
{
    // 300 x 101 with spacing 2 and the default left margin of 100: title 16 wide, rows from 18,
    // right items from 100. The plot rows share 101 + 2 - (2 + 20) = 81: 38 and 39.
    m_layout->setGeometry(QRect(0, 0, 300, 101));
    EXPECT_EQ(m_title->geometry(), QRect(0, 0, 16, 101));
    EXPECT_EQ(m_bar->geometry(), QRect(18, 0, 282, 20));
    EXPECT_EQ(m_label->geometry(), QRect(18, 22, 80, 38));
    EXPECT_EQ(m_plotA->geometry(), QRect(100, 22, 200, 38));
    EXPECT_EQ(m_plotB->geometry(), QRect(100, 62, 200, 39)) << "the odd pixel goes last";
}

TEST_F(ViewLayoutTest, HeightForARowHeightGivesEveryPlotRowThatHeight)
{
    for (const int row : {1, 38, 57}) {
        SCOPED_TRACE(row);
        const int height = m_layout->heightForRowHeight(row);
        m_layout->setGeometry(QRect(0, 0, 300, height));
        EXPECT_EQ(m_plotA->geometry().height(), row);
        EXPECT_EQ(m_plotB->geometry().height(), row);
        // QRect::bottom() is top + height - 1. For row 38 the total is 20 + 2 + 38 + 2 + 38 = 100,
        // so the last plot ends at 99.
        EXPECT_EQ(m_plotB->geometry().bottom(), height - 1);
    }
    // A hidden row takes no room.
    m_bar->hide();
    m_layout->setGeometry(QRect(0, 0, 300, m_layout->heightForRowHeight(40)));
    EXPECT_EQ(m_plotB->geometry().height(), 40);
}

TEST_F(ViewLayoutTest, ASmallLeftMarginGivesLeftItemsNoWidth)
{
    m_layout->setLeftMargin(10);
    m_layout->setGeometry(QRect(0, 0, 300, 101));
    EXPECT_EQ(m_label->geometry().width(), 0);
    // Title 16, spacing 2, label 0 and spacing 2 make 20, which overrides the requested 10.
    EXPECT_EQ(m_plotA->geometry().left(), 20) << "right after the title column and spacing";
}

TEST_F(ViewLayoutTest, TheMinimumLeftMarginGivesTheWidestLeftItemItsMinimumWidth)
{
    // The bar beside no plot is full width anyway and needs no margin.
    m_bar->setMinimumWidth(250);
    m_label->setMinimumWidth(60);
    auto *wideButHidden = new QWidget(&m_view);
    wideButHidden->setMinimumWidth(200);
    wideButHidden->hide();
    m_layout->addRow(wideButHidden, new QWidget(&m_view));

    // Title 16, spacing 2 on either side of the label.
    EXPECT_EQ(m_layout->minimumLeftMargin(), 16 + 2 + 60 + 2);
    m_layout->setLeftMargin(m_layout->minimumLeftMargin());
    m_layout->setGeometry(QRect(0, 0, 300, 101));
    EXPECT_EQ(m_label->geometry().width(), 60);
    EXPECT_EQ(m_plotA->geometry().left(), 80);

    m_label->hide();
    EXPECT_EQ(m_layout->minimumLeftMargin(), 0) << "no shown left item beside a plot";
}

TEST_F(ViewLayoutTest, HiddenRowsGiveTheirHeightToThePlots)
{
    m_view.show();
    m_bar->hide();
    m_label->hide();
    m_layout->setGeometry(QRect(0, 0, 300, 100));
    // Without fixed rows the plots share 100 - 2 = 98, so 49 each, and the second starts at 49 + 2
    // = 51.
    EXPECT_EQ(m_plotA->geometry(), QRect(100, 0, 200, 49));
    EXPECT_EQ(m_plotB->geometry(), QRect(100, 51, 200, 49));
}

TEST_F(ViewLayoutTest, ItemsCountTitleThenEachRowLeftBeforeRight)
{
    ASSERT_EQ(m_layout->count(), 5);
    EXPECT_EQ(m_layout->itemAt(0)->widget(), m_title);
    EXPECT_EQ(m_layout->itemAt(1)->widget(), m_bar);
    EXPECT_EQ(m_layout->itemAt(2)->widget(), m_label);
    EXPECT_EQ(m_layout->itemAt(3)->widget(), m_plotA);
    EXPECT_EQ(m_layout->itemAt(4)->widget(), m_plotB);
    EXPECT_EQ(m_layout->itemAt(5), nullptr);

    // Taking a row's only item removes the row; taking one of two leaves the other.
    delete m_layout->takeAt(1);
    EXPECT_EQ(m_layout->rowCount(), 2);
    // Deleting a taken item frees the layout item and not its widget, so the label can go back in
    // through insertRow() below.
    delete m_layout->takeAt(1);
    EXPECT_EQ(m_layout->rowCount(), 2);
    EXPECT_EQ(m_layout->itemAt(1)->widget(), m_plotA);
    EXPECT_EQ(m_layout->count(), 3);

    // There is no row 7, and the call is expected to change nothing. Row 0 is by now the first
    // plot's, so its removal leaves the title and the second plot.
    m_layout->removeRow(7);
    m_layout->removeRow(0);
    EXPECT_EQ(m_layout->rowCount(), 1);
    EXPECT_EQ(m_layout->count(), 2);
    m_layout->insertRow(0, m_label, nullptr);
    EXPECT_EQ(m_layout->itemAt(1)->widget(), m_label);
}

} // namespace
