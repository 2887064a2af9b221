/*
 * Checks that a list of record comments, sorted or not, reports rows of its source model and not
 * rows on screen. The fixture puts three commented records into a comment map, gives the map's
 * model to the view and shows it. The tests then click, use the keyboard, remove a comment or drop
 * the model, and read the selection signal or the view's own model. Begin times, variants and
 * texts sort differently, so a mix-up of the two row numbers shows.
 */
#include "gui/common/comment_view.h"

#include "data/store/comment_map.h"

#include "support/picture.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>

namespace {

class CommentViewTest : public ::testing::Test
{
protected:
    CommentViewTest()
    {
        QVector<Spectrometer::DataprocVariant> variants(3);
        variants[0].name = QStringLiteral("raw");
        variants[1].name = QStringLiteral("block");
        variants[2].name = QStringLiteral("10s");
        comments.setVariants(variants);
        // Source rows by begin: 0 "zeta", 1 "alpha", 2 "mid".
        add("2024-03-05 08:00:00", 1, "zeta: filter changed, flow back to 54 l/min afterwards");
        add("2024-03-05 09:30:00", 2, "alpha");
        add("2024-03-05 12:15:00", 0, "mid");
        view.setCommentModel(comments.model());
        view.resize(420, 160);
        view.show();
    }

    void add(const char *begin, int variant, const char *text)
    {
        auto head = std::make_shared<Spectrometer::RecordHead>();
        head->beginTime = boost::posix_time::time_from_string(begin);
        head->endTime = head->beginTime + boost::posix_time::seconds(10);
        head->variant = variant;
        heads.push_back(head);
        comments.setComment(head, QString::fromUtf8(text));
    }

    // Centre of the row shown at screen position `row`.
    QPoint rowCentre(int row) const
    {
        return view.visualRect(view.model()->index(row, 2)).center();
    }

    // Declared before the view and so destroyed after it, because the view works on the model this
    // object hands out.
    CommentMap comments;
    CommentView view;
    std::vector<Spectrometer::RecordHeadPointer> heads;
};

TEST_F(CommentViewTest, ClickOnASortedRowReportsTheSourceRow)
{
    TestSupport::savePicture(view, QStringLiteral("comment_view"));
    view.sortByColumn(2, Qt::AscendingOrder); // alpha, mid, zeta
    QSignalSpy selected(&view, &CommentView::commentSelected);

    // Sorted by text, zeta is on screen row 2 but has source row 0, so a view that reported its
    // own row would give 2.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, rowCentre(2));
    // The first click can report both through the moved current row and through the click itself,
    // so only the last value is compared.
    ASSERT_GE(selected.count(), 1);
    EXPECT_EQ(selected.last()[0].toInt(), 0) << "zeta is source row 0";

    // The same row again: reported again through the click.
    selected.clear();
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, rowCentre(2));
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ(selected[0][0].toInt(), 0);

    // Keyboard navigation moves the current row.
    selected.clear();
    QTest::keyClick(view.viewport(), Qt::Key_Up);
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ(selected[0][0].toInt(), 2) << "mid is source row 2";
}

TEST_F(CommentViewTest, RemovingTheCurrentCommentLeavesNoCurrentRow)
{
    // alpha has the middle begin time, so by time it is row 1 in either direction.
    view.setCurrentIndex(view.model()->index(1, 0));
    QSignalSpy selected(&view, &CommentView::commentSelected);
    comments.setComment(heads[1], QString());
    EXPECT_FALSE(view.currentIndex().isValid());
    EXPECT_EQ(selected.count(), 0);
    EXPECT_EQ(view.model()->rowCount(), 2);
}

TEST_F(CommentViewTest, NullModelEmptiesTheView)
{
    view.setCommentModel(nullptr);
    // The view's model is still asked for its rows here, so a null comment model must not leave
    // the view without a model.
    EXPECT_EQ(view.model()->rowCount(), 0);
}

TEST_F(CommentViewTest, ViewIsAFlatRowList)
{
    EXPECT_FALSE(view.rootIsDecorated());
    EXPECT_TRUE(view.isSortingEnabled());
    EXPECT_EQ(view.selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(view.model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Time"));
}

} // namespace
