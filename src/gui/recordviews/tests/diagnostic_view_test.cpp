/*
 * Tests the parameter filter as a plain function, then the diagnostic view and its model through a
 * shown widget. The filter cases come from a table and compare lists of parameter indices. The
 * view tests share a fixture that starts without a record; a test that needs values changes a copy
 * of the sample data, adds it as a record and shows it. Results are read from the model, the
 * selection, the clipboard and signal spies. Row numbers refer to the filtered list, so they equal
 * parameter indices only while nothing is filtered out.
 */
#include "gui/recordviews/diagnostic_view.h"

#include "gui/recordviews/diagnostic_model.h"
#include "record_fixture.h"
#include "support/picture.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QTreeView>

#include <limits>

namespace RecordViews {
namespace {

using namespace RecordFixture;

// Parameters of the fixture: 0 temp.mean "Sample temperature" °C, 1 flow.mean "Sample flow"
// l/min, 2 pressure "Air pressure" hPa, 3 hv "Corona voltage" V, 4 drift "Offset − drift" fA/s.
struct FilterCase
{
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    const char *filter;
    // Expected parameter indices in metadata order; the comparison is sensitive to order.
    QVector<int> visible;
};

// Words are separated by spaces and must all match, each in the name, unit or key. For "sample
// !l/min", "sample" leaves 0 and 1, and the excluded unit then removes 1, so {0} remains. For
// "!mean !V", the keys of 0 and 1 contain "mean" and the unit of 3 is V, which leaves {2, 4}.
const FilterCase kFilters[] = {
    {"empty_shows_all", "", {0, 1, 2, 3, 4}},
    {"spaces_only_show_all", "   ", {0, 1, 2, 3, 4}},
    {"word_in_the_name_ignoring_case", "SAMPLE", {0, 1}},
    {"word_in_the_unit", "hpa", {2}},
    {"word_in_the_key", "mean", {0, 1}},
    {"every_word_must_match", "sample flow", {1}},
    {"bang_word_excludes", "sample !l/min", {0}},
    {"bang_word_checks_the_unit_and_key_too", "!mean !V", {2, 4}},
    {"lone_bang_is_skipped", "! air", {2}},
    {"hyphen_finds_the_unicode_minus", "offset - drift", {4}},
    {"hyphenated_word_finds_the_unicode_minus", "t-d !x", {}},
    {"no_match", "humidity", {}},
};

// Empty, but needed: it ties the suite name used by TEST_P to the type of the table's entries.
class ParameterFilter : public ::testing::TestWithParam<FilterCase>
{
};

TEST_P(ParameterFilter, KeepsTheMatchingParametersInOrder)
{
    const FilterCase &c = GetParam();
    const auto m = metadata();
    // The filter goes through the UTF-8 conversion that the table's literals need; the result is
    // compared as a whole, so extra, absent or reordered indices all fail.
    EXPECT_EQ(filterParameters(m.get(), QString::fromUtf8(c.filter)), c.visible);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParameterFilter, ::testing::ValuesIn(kFilters),
                         [](const auto &p) { return std::string(p.param.name); });

// A plain TEST may reuse the suite name, because the instantiated cases run under the prefix
// "Cases/". Null metadata must give an empty list even for the empty filter, which otherwise shows
// everything.
TEST(ParameterFilter, NoMetadataShowsNothing)
{
    EXPECT_TRUE(filterParameters(nullptr, QString()).isEmpty());
}

// Gives each test a new view that is set up and shown but has no record yet. Several tests rely on
// that state to check what happens without values.
class DiagnosticViewTest : public ::testing::Test
{
protected:
    DiagnosticViewTest() : view(fixture.uiInfo)
    {
        view.updateSetup();
        view.resize(320, 260);
        view.show();
    }

    QItemSelectionModel *selection() { return view.treeView()->selectionModel(); }

    // Adds to the selection instead of replacing it, and extends each index to the full row so
    // that selectedRows() counts it. The current index is left alone; tests that need one call
    // setCurrentIndex themselves.
    void selectRows(std::initializer_list<int> rows)
    {
        for (int row : rows) {
            selection()->select(view.model()->index(row, 0),
                                QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }

    // Must stay declared before the view: the view is constructed from its uiInfo, and members are
    // destroyed in reverse order, so the view goes first.
    Measurement fixture;
    DiagnosticView view;
};

TEST_F(DiagnosticViewTest, ModelShowsNamesWithUnitsAndValues)
{
    DiagnosticModel &model = *view.model();
    EXPECT_EQ(model.headerData(1, Qt::Horizontal).toString(), QStringLiteral("Value"));
    EXPECT_EQ(model.data(model.index(0, 0)).toString(), QStringLiteral("Sample temperature (°C)"));
    // Names are available without a record, values are not.
    EXPECT_FALSE(model.data(model.index(0, 1)).isValid());

    auto d = data();
    // A NaN parameter must show as an empty cell, not as the text "nan"; row 3 is checked for this
    // below.
    d->params[3] = std::numeric_limits<double>::quiet_NaN();
    view.showRecord(fixture.addRecord(d));
    EXPECT_EQ(model.data(model.index(0, 1)).toString(), QStringLiteral("21.456"));
    EXPECT_EQ(model.data(model.index(2, 1)).toString(),
              QStringLiteral("1013.3")); // a tie rounds up;
    EXPECT_FALSE(model.data(model.index(3, 1)).isValid());
    EXPECT_EQ(model.data(model.index(1, 1), Qt::TextAlignmentRole).toInt(), int(Qt::AlignRight));
    EXPECT_EQ(model.data(model.index(1, 0), Qt::UserRole).toString(), QStringLiteral("flow.mean"));
}

// Three values against five parameters in the metadata make the record unusable as a whole. Even
// row 0, which does have a value, stays empty, and the model reports no record.
TEST_F(DiagnosticViewTest, ShortParameterVectorLeavesTheValuesEmpty)
{
    auto d = data();
    d->params.resize(3);
    view.showRecord(fixture.addRecord(d));
    EXPECT_FALSE(view.model()->data(view.model()->index(0, 1)).isValid());
    EXPECT_EQ(view.model()->record(), nullptr);
}

TEST_F(DiagnosticViewTest, SelectionSurvivesAFilterChange)
{
    selectRows({1, 2});
    // Removes parameter 0, so the selected parameters 1 and 2 move up to rows 0 and 1. The
    // selection has to follow the parameters, not the row numbers.
    view.filterEdit()->setText(QStringLiteral("!temp"));
    EXPECT_EQ(view.visibleParameters(), (QVector<int>{1, 2, 3, 4}));
    QVector<int> rows;
    for (const QModelIndex &index : selection()->selectedRows()) {
        rows.append(index.row());
    }
    // The order of selectedRows() is not something to rely on, so the rows are sorted before the
    // comparison.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (QVector<int>{0, 1}));
    EXPECT_FALSE(view.clearButton()->isHidden());

    view.clearFilter();
    EXPECT_TRUE(view.filterEdit()->text().isEmpty());
    EXPECT_TRUE(view.clearButton()->isHidden());
    EXPECT_EQ(selection()->selectedRows().size(), 2);
}

TEST_F(DiagnosticViewTest, CtrlReturnRequestsAPlotPerVisibleParameter)
{
    view.setFilter(QStringLiteral("sample"));
    QSignalSpy requests(fixture.uiInfo.get(), &UiInfo::requestVariableScatterplot);
    // Neither plain Return nor Ctrl+Shift+Return may trigger plots; only the exact Ctrl+Return
    // does. The filter leaves two parameters, hence two requests, in row order and carrying the
    // keys.
    QTest::keyClick(view.filterEdit(), Qt::Key_Return);
    QTest::keyClick(view.filterEdit(), Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(requests.count(), 0);
    QTest::keyClick(view.filterEdit(), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_EQ(requests.count(), 2);
    EXPECT_EQ(requests.at(0).at(0).toString(), QStringLiteral("temp.mean"));
    EXPECT_EQ(requests.at(1).at(0).toString(), QStringLiteral("flow.mean"));
}

TEST_F(DiagnosticViewTest, PlottingSelectedRowsClearsTheSelectionAndTheUiVariable)
{
    // Making a row current is what stores its key in the shared UI variables. Row 4 is then added
    // with select(), which gives two selected rows and so two plot requests.
    selection()->setCurrentIndex(view.model()->index(2, 0),
                                 QItemSelectionModel::Select | QItemSelectionModel::Rows);
    EXPECT_EQ(fixture.uiInfo->variables.value(QStringLiteral("diagview_selected_parameter")),
              QVariant(QStringLiteral("pressure")));
    selectRows({4});
    QSignalSpy requests(fixture.uiInfo.get(), &UiInfo::requestVariableScatterplot);
    view.showSelectedPlots();
    EXPECT_EQ(requests.count(), 2);
    EXPECT_TRUE(selection()->selectedRows().isEmpty());
    EXPECT_FALSE(fixture.uiInfo->variables.contains(QStringLiteral("diagview_selected_parameter")));
}

TEST_F(DiagnosticViewTest, CopiesSelectedValuesOnlyWithARecord)
{
    // The clipboard is shared by the whole process, so a known text is put there first; finding it
    // unchanged proves that copying without a record writes nothing.
    QApplication::clipboard()->setText(QStringLiteral("untouched"));
    selectRows({0, 3});
    EXPECT_FALSE(view.copyAction()->isEnabled());
    view.copyParameterValues();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("untouched"));

    auto d = data();
    d->params[3] = std::numeric_limits<double>::quiet_NaN();
    view.showRecord(fixture.addRecord(d));
    EXPECT_TRUE(view.copyAction()->isEnabled());
    // Selecting the rows again makes the check independent of whether showing a record keeps the
    // selection. The NaN value leaves its column empty, but the tab before it stays, so each line
    // keeps three columns.
    selectRows({0, 3});
    view.copyParameterValues();
    EXPECT_EQ(QApplication::clipboard()->text(),
              QStringLiteral("Sample temperature\t°C\t21.456\nCorona voltage\tV\t\n"));
}

TEST_F(DiagnosticViewTest, MeanParameterAsksForAValueAndEmitsTheShortName)
{
    view.setMode(1);
    EXPECT_TRUE(view.requestAction()->isVisible());
    QSignalSpy requested(&view, &DiagnosticView::requestVariable);

    // The key "pressure" has no ".mean" ending, so no dialog may appear. The key "flow.mean" below
    // opens one, and the signal carries "flow" without the ending.
    selection()->setCurrentIndex(view.model()->index(2, 0), QItemSelectionModel::Select);
    view.showRequestVariable();
    EXPECT_EQ(view.findChild<QInputDialog *>(), nullptr);

    selection()->setCurrentIndex(view.model()->index(1, 0), QItemSelectionModel::Select);
    view.showRequestVariable();
    // The call returns while the dialog is still open as a child of the view, which lets the test
    // fill it in and accept it.
    auto *dialog = view.findChild<QInputDialog *>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->labelText(),
              QStringLiteral("Enter the requested value for variable \"Sample flow\":"));
    dialog->setDoubleValue(2.5);
    dialog->accept();
    ASSERT_EQ(requested.count(), 1);
    EXPECT_EQ(requested.at(0).at(0).toString(), QStringLiteral("flow"));
    EXPECT_EQ(requested.at(0).at(1).toList(), (QVariantList{2.5}));

    view.setMode(0);
    EXPECT_FALSE(view.requestAction()->isVisible());
}

TEST_F(DiagnosticViewTest, HeaderStateRoundTripsAsHexText)
{
    view.treeView()->header()->resizeSection(0, 150);
    const QVariant saved = view.saveWindowSetup();
    EXPECT_EQ(saved.toMap().value(QStringLiteral("headerstate")).userType(), QMetaType::QByteArray);
    // Moves the width away from the saved 150, so that the last check can pass only if restoring
    // really applies the state.
    view.treeView()->header()->resizeSection(0, 60);
    view.restoreWindowSetup(saved);
    EXPECT_EQ(view.treeView()->header()->sectionSize(0), 150);
}

// Names show whole where the dock is wide enough, with room for a value beside them; a narrow
// dock narrows the names, not the values; a width set by hand stays.
TEST_F(DiagnosticViewTest, NameColumnFitsTheNamesAndLeavesRoomForValues)
{
    view.showRecord(fixture.addRecord(data()));
    QHeaderView *header = view.treeView()->header();
    // QTreeView declares sizeHintForColumn as protected, while the base class has it public; the
    // cast makes the call possible and still reaches the tree's override.
    const int names = static_cast<QAbstractItemView *>(view.treeView())->sizeHintForColumn(0);
    ASSERT_GT(names, 0);
    const int value = view.fontMetrics().horizontalAdvance(QStringLiteral("-0000.0000"));
    // The first width has room for whole names and a value, the second is too tight for both.
    for (const int width : {names + 2 * value + 60, names + value}) {
        SCOPED_TRACE(width);
        view.resize(width, 260);
        // Lets pending resize and layout events run before the viewport is measured.
        QApplication::processEvents();
        const int room = view.treeView()->viewport()->width();
        // The name column takes what the names need, at most the room left after a value and 12
        // pixels, and at least 60. With names of 150, a value of 70 and room for 200, it gets 118.
        EXPECT_EQ(header->sectionSize(0), std::max(60, std::min(names, room - value - 12)));
        EXPECT_LE(header->sectionSize(0) + value, room);
    }
    // From here the width counts as set by hand: it must stay 75 even in a view wide enough to
    // show the names whole.
    header->resizeSection(0, 75);
    view.resize(names + 2 * value + 60, 300);
    QApplication::processEvents();
    EXPECT_EQ(header->sectionSize(0), 75);
}

// Renders the view with parameter 3 filtered out and checks only that savePicture returns
// something non-empty; the image itself is not compared here.
TEST_F(DiagnosticViewTest, Picture)
{
    view.showRecord(fixture.addRecord(data()));
    view.setFilter(QStringLiteral("!hv"));
    EXPECT_FALSE(TestSupport::savePicture(view, QStringLiteral("diagnostic_view")).isEmpty());
}

} // namespace
} // namespace RecordViews
