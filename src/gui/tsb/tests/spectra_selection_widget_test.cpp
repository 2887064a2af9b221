/*
 * Tests the widget that lists spectrum kinds for selection, and the colour swatch helper. The
 * widget tests fill a UiInfo with numbered kinds, hand it to the widget, then drive the selection
 * either through setSelectedSpectra or through the list's own selection model. Results are read
 * back from both sides, as a set of kind hashes and as selected rows, since the two must agree.
 */
#include "gui/tsb/spectra_selection_widget.h"

#include "data/store/ui_info.h"

#include "data/store/tests/store_fixtures.h"

#include <gtest/gtest.h>

#include <QListView>
#include <QSignalSpy>
#include <QStandardItemModel>

namespace {

using Tsb::SpectraSelectionWidget;

// Row i of the list is expected to show spectra[i], so the tests use one index for both.
std::shared_ptr<UiInfo> uiInfoWithKinds(int count)
{
    auto info = std::make_shared<UiInfo>();
    UiInfo::DataDescription description;
    for (int i = 0; i < count; ++i) {
        description.spectra.append(StoreFixtures::kind(QStringLiteral("kind %1").arg(i)));
    }
    info->setDataDescription(description);
    return info;
}

TEST(ColorSwatch, IsAFilledSquareWithADarkerBorder)
{
    const QImage image = Tsb::colorSwatch(QSize(8, 8), Qt::red).toImage();
    // A factor of 200 halves the colour's brightness.
    const QRgb border = QColor(Qt::red).darker(200).rgb();
    const QRgb red = qRgb(255, 0, 0);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(image.pixel(i, 0), border) << i;
        EXPECT_EQ(image.pixel(i, 7), border) << i;
        EXPECT_EQ(image.pixel(0, i), border) << i;
        EXPECT_EQ(image.pixel(7, i), border) << i;
    }
    for (int y = 1; y < 7; ++y) {
        for (int x = 1; x < 7; ++x) {
            EXPECT_EQ(image.pixel(x, y), red) << x << "," << y;
        }
    }
}

TEST(SpectraSelectionWidget, ShowsAtMostEightRowsWithoutScrolling)
{
    SpectraSelectionWidget w(false);
    // Ten kinds exceed the limit of eight, so the height must stop at eight rows of font height
    // plus 4 pixels, while the model still holds all ten.
    w.setUiInfo(uiInfoWithKinds(10));
    EXPECT_EQ(w.listView()->model()->rowCount(), 10);
    const QMargins m = w.listView()->contentsMargins();
    EXPECT_EQ(w.height(), m.top() + m.bottom() + (w.fontMetrics().height() + 4) * 8);
    // The kind is named "kind 3"; the list shows it with a capital first letter.
    EXPECT_EQ(w.listView()->model()->index(3, 0).data().toString(), "Kind 3");
}

TEST(SpectraSelectionWidget, SelectsFromCodeWithOneAnnouncement)
{
    SpectraSelectionWidget w(false);
    const auto info = uiInfoWithKinds(3);
    w.setUiInfo(info);
    QSignalSpy changes(&w, &SpectraSelectionWidget::selectionChanged);
    const QSet<QString> set{info->description.spectra[1]->hash, QStringLiteral("Punknown")};
    w.setSelectedSpectra(set);
    // Setting an equal set again must emit nothing, hence the count of one below.
    w.setSelectedSpectra(set);
    ASSERT_EQ(changes.count(), 1);
    // The unknown hash stays in the set and selects no row.
    EXPECT_EQ(w.selectedSpectra(), set);
    const QModelIndexList rows = w.listView()->selectionModel()->selectedRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].row(), 1);
}

TEST(SpectraSelectionWidget, ClickingARowTogglesItsKind)
{
    SpectraSelectionWidget w(false);
    const auto info = uiInfoWithKinds(3);
    w.setUiInfo(info);
    QSignalSpy changes(&w, &SpectraSelectionWidget::selectionChanged);
    QItemSelectionModel *selection = w.listView()->selectionModel();
    const QModelIndex row2 = w.listView()->model()->index(2, 0);
    // Toggling through the selection model stands in for a mouse click; the signal must carry the
    // whole resulting set.
    selection->select(row2, QItemSelectionModel::Toggle);
    ASSERT_EQ(changes.count(), 1);
    EXPECT_EQ(changes[0][0].value<QSet<QString>>(),
              QSet<QString>{info->description.spectra[2]->hash});
    selection->select(row2, QItemSelectionModel::Toggle);
    EXPECT_TRUE(w.selectedSpectra().isEmpty());
}

TEST(SpectraSelectionWidget, ReappliesTheSelectionWhenTheKindsChange)
{
    SpectraSelectionWidget w(false);
    const auto info = uiInfoWithKinds(3);
    w.setUiInfo(info);
    w.setSelectedSpectra({info->description.spectra[0]->hash});
    QSignalSpy visible(&w, &SpectraSelectionWidget::visibilityChanged);
    auto description = info->description;
    // Prepending moves the selected kind from row 0 to row 1. The selection must follow the hash,
    // not the row number.
    description.spectra.prepend(StoreFixtures::kind(QStringLiteral("new")));
    info->setDataDescription(description);
    const QModelIndexList rows = w.listView()->selectionModel()->selectedRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].row(), 1);
    w.show();
    w.hide();
    // One signal for show and one for hide; the spy was already listening during the kinds change,
    // which must add none.
    EXPECT_EQ(visible.count(), 2);
}

} // namespace
