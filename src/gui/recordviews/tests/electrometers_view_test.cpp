/*
 * Checks the electrometer table from its texts up to its column widths. The first tests compare
 * the clipboard text and the number format without a widget. The fixture tests show records in a
 * visible view and read the cells through its model, then follow selection, clipboard and saved
 * setup. The width tests restore the built-in default setup and use cutTexts to compare what each
 * cell needs with what it gets; they process events first, because the sizes are right only after
 * the layout has run.
 */
#include "gui/recordviews/electrometers_view.h"

#include "gui/icons/icons.h"
#include "record_fixture.h"
#include "support/picture.h"
#include "support/qt_print.h"

#include "toval/yaml.h"
#include "support/non_finite.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QHeaderView>
#include <QStyledItemDelegate>
#include <QItemSelectionModel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTreeView>

#include <limits>

namespace RecordViews {
namespace {

using namespace RecordFixture;

using TestSupport::kNaN;

// Three electrometers keep the expected texts short.
std::shared_ptr<Spectrometer::RecordMetadata> threeElectrometers()
{
    auto m = metadata();
    // The count and the number of names are changed together, so that there is one name for each
    // electrometer.
    m->totalElectrometers = 3;
    m->electrometerNames = {QStringLiteral("e1"), QStringLiteral("e2"), QStringLiteral("e3")};
    return m;
}

// Values for the number format: 1234567 and -0.000123456789 have more than six digits, and the
// middle current is NaN while its variance is a valid 9.
Spectrometer::RecordDataPointer threeChannels()
{
    auto d = std::make_shared<Spectrometer::RecordData>();
    d->volt = vec({1.5, 2, 1234567});
    d->cur = vec({12.5, kNaN, -0.000123456789});
    d->curvar = vec({4, 9, 0.25});
    d->rawcur = vec({14, 31, 1e-7});
    return d;
}

TEST(ElectrometerClipboard, WritesOneCellPerElectrometerAndEmptyCellsForNan)
{
    Measurement fixture;
    const auto m = threeElectrometers();
    const RecordPointer record = fixture.addRecord(threeChannels());
    // The second error cell is empty although variance 9 would give 3: without a current no error
    // is given. The others are one sigma, sqrt(4) = 2 and sqrt(0.25) = 0.5, and numbers are cut to
    // six significant digits.
    EXPECT_EQ(electrometerClipboardText(*record, *m),
              QStringLiteral("opmode,ions\n"
                             "begin_time,2024-05-06 12:00:00.000000+02:00,06. May 2024 12:00:00\n"
                             "end_time,2024-05-06 12:05:00.000000+02:00,06. May 2024 12:05:00\n"
                             "electrometer,e1,e2,e3\n"
                             "current,12.5,,-0.000123457\n"
                             "error,2,,0.5\n"
                             "voltage,1.5,2,1.23457e+06\n"
                             "raw_current,14,31,1e-07\n"));
}

// Before the first offset estimate the variances stand for the unknown offsets (a placeholder
// over the weights, the same size for every electrometer): no error is given for them.
Spectrometer::RecordDataPointer offsetsUnknown()
{
    auto d = threeChannels();
    // Finite on purpose: without the flag below, each error would read about 23250.
    d->curvar = vec({1e10 / 18.5, 1e10 / 18.5, 1e10 / 18.5});
    d->offsetsUnknown = true;
    return d;
}

TEST(ElectrometerClipboard, UnknownOffsetsLeaveTheErrorsEmpty)
{
    Measurement fixture;
    const RecordPointer record = fixture.addRecord(offsetsUnknown());
    const QString text = electrometerClipboardText(*record, *threeElectrometers());
    // The errors become three empty cells, so the line keeps its columns, and the currents are
    // written as usual.
    EXPECT_TRUE(text.contains(QStringLiteral("\ncurrent,12.5,,-0.000123457\nerror,,,\n")))
        << text.toStdString();
}

TEST(ElectrometerClipboard, OpenEndAndMissingDataLeaveTheirLinesOut)
{
    Measurement fixture;
    const auto m = threeElectrometers();
    const RecordPointer record =
        fixture.addRecord(nullptr, 5, boost::posix_time::ptime(boost::posix_time::not_a_date_time));
    // Without an end time the end_time line is missing altogether. Without data the four value
    // lines keep their names but have no cells, not even commas.
    EXPECT_EQ(electrometerClipboardText(*record, *m),
              QStringLiteral("opmode,\n"
                             "begin_time,2024-05-06 12:00:00.000000+02:00,06. May 2024 12:00:00\n"
                             "electrometer,e1,e2,e3\n"
                             "current\nerror\nvoltage\nraw_current\n"));
}

TEST(ElectrometerClipboard, ShortVectorsGiveEmptyCells)
{
    Measurement fixture;
    auto d = threeChannels();
    // One voltage and no raw current are left. Unlike a record without data, short vectors are
    // filled up with empty cells, so the columns still line up with the names.
    d->volt.resize(1);
    d->rawcur.resize(0);
    const RecordPointer record = fixture.addRecord(d);
    const QString text = electrometerClipboardText(*record, *threeElectrometers());
    EXPECT_TRUE(text.contains(QStringLiteral("\nvoltage,1.5,,\n")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("\nraw_current,,,\n")));
}

TEST(ElectrometerValueText, ShowsSignificantDigitsAndNoNegativeZero)
{
    struct Case
    {
        double value;
        const char *text;
    };
    // From 0.1 upwards the texts have three decimals, below that three significant digits. 0.09996
    // is below the limit and rounds to 0.1, so it reads 0.1 and not 0.100. Zero of either sign
    // reads 0, and NaN gives no text.
    const Case cases[] = {
        {12.5, "12.500"},
        {-70.0, "-70.000"},
        {0.1, "0.100"},
        {1.234e-4, "0.000123"},
        {-1.234e-4, "-0.000123"},
        {0.0456, "0.0456"},
        {-4.2e-7, "-4.2e-07"},
        {0.0, "0"},
        {-0.0, "0"},
        {0.09996, "0.1"},
        {kNaN, ""},
    };
    for (const Case &c : cases) {
        // All cases fail at the same place in the code; the trace tells which value it was.
        SCOPED_TRACE(c.value);
        EXPECT_EQ(electrometerValueText(c.value), QString::fromLatin1(c.text));
    }
}

class ElectrometersViewTest : public ::testing::Test
{
protected:
    // Unlike a test that needs finished geometry, the fixture does not process events; the width
    // tests do that themselves.
    ElectrometersViewTest() : view(fixture.uiInfo)
    {
        view.updateSetup();
        view.resize(380, 280);
        view.show();
    }

    // An invalid value also becomes an empty string here, so this cannot tell a cell without data
    // from one with empty text.
    QString cell(int r, int c) { return view.model()->data(view.model()->index(r, c)).toString(); }

    // Must stay above view, which takes uiInfo from it during construction.
    Measurement fixture;
    ElectrometersView view;
};

TEST_F(ElectrometersViewTest, RowsShowNameVoltageRawCurrentCurrentAndError)
{
    // The rows come from the electrometers and not from a record, so all eight exist before the
    // first one is shown.
    EXPECT_EQ(view.model()->rowCount(), 8);
    EXPECT_EQ(view.model()->headerData(4, Qt::Horizontal).toString(), QStringLiteral("Ierr (fA)"));
    // Checked on the model directly, because cell() would give an empty string for an empty text
    // as well.
    EXPECT_FALSE(view.model()->data(view.model()->index(0, 1)).isValid());

    auto d = data();
    d->cur[1] = kNaN;
    // Leaves variances for rows 0 to 5, so the last two rows have none.
    d->curvar.resize(6);
    view.showRecord(fixture.addRecord(d));
    EXPECT_EQ(cell(0, 0), QStringLiteral("pos1"));
    EXPECT_EQ(cell(0, 1), QStringLiteral("10.500"));
    EXPECT_EQ(cell(0, 2), QStringLiteral("14.000"));
    EXPECT_EQ(cell(0, 3), QStringLiteral("12.500"));
    // The error is one sigma, the square root of variance 4.
    EXPECT_EQ(cell(0, 4), QStringLiteral("2.000"));
    EXPECT_EQ(cell(1, 3), QString());
    EXPECT_EQ(cell(7, 4), QString()); // beyond the short variance vector
    // The electrometer index is available from any column under UserRole, here row 5 through
    // column 2.
    EXPECT_EQ(view.model()->data(view.model()->index(5, 2), Qt::UserRole).toInt(), 5);
}

TEST_F(ElectrometersViewTest, UnknownOffsetsShowNoErrorUntilTheyAreKnown)
{
    auto unknown = data();
    for (double &v : unknown->curvar) {
        // A finite value, which would show up as a large error if the flag were ignored.
        v = 1e10 / 21.5;
    }
    unknown->offsetsUnknown = true;
    view.showRecord(fixture.addRecord(unknown));
    for (int r = 0; r < 8; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(cell(r, 4), QString());
    }
    EXPECT_EQ(cell(0, 3), QStringLiteral("12.500")) << "the currents stay";

    // The next record with known offsets brings the errors back, so nothing of the earlier flag
    // may stay in the view.
    view.showRecord(fixture.addRecord(data()));
    EXPECT_EQ(cell(0, 4), QStringLiteral("2.000"));
}

TEST_F(ElectrometersViewTest, CopyNeedsARecord)
{
    // The clipboard is shared by the whole application. A known text makes it visible whether the
    // copy without a record wrote anything.
    QApplication::clipboard()->setText(QStringLiteral("untouched"));
    view.copyToClipboard();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("untouched"));
    view.showRecord(fixture.addRecord(data()));
    view.copyToClipboard();
    EXPECT_TRUE(QApplication::clipboard()->text().startsWith(QStringLiteral("opmode,ions\n")));
}

TEST_F(ElectrometersViewTest, PlottingSelectedRowsClearsTheSelectionAndTheUiVariable)
{
    QItemSelectionModel *selection = view.treeView()->selectionModel();
    // Makes row 2 both current and selected. The variable in uiInfo holds this row number.
    selection->setCurrentIndex(view.model()->index(2, 0),
                               QItemSelectionModel::Select | QItemSelectionModel::Rows);
    EXPECT_EQ(fixture.uiInfo->variables.value(QStringLiteral("elmview_selected_parameter")),
              QVariant(2));
    // Adds row 6 to the selection; without a clear flag row 2 stays selected, so two plots are
    // due.
    selection->select(view.model()->index(6, 0),
                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QSignalSpy requests(fixture.uiInfo.get(), &UiInfo::requestElectrometerScatterplot);
    view.showSelectedPlots();
    // One request for each selected row. Afterwards the selection is empty and the variable is
    // removed, not merely reset to another value.
    ASSERT_EQ(requests.count(), 2);
    EXPECT_TRUE(selection->selectedRows().isEmpty());
    EXPECT_FALSE(fixture.uiInfo->variables.contains(QStringLiteral("elmview_selected_parameter")));

    // Activating a cell uses its row, 4, whichever column was hit.
    view.activateChannel(view.model()->index(4, 2));
    EXPECT_EQ(requests.last().at(0).toInt(), 4);
}

TEST_F(ElectrometersViewTest, RestoringShowsVoltageAndRawCurrentAgain)
{
    QHeaderView *header = view.treeView()->header();
    header->hideSection(1);
    header->hideSection(2);
    header->hideSection(4);
    const QVariant saved = view.saveWindowSetup();
    // Shown again before the restore, so that a hidden column 4 afterwards proves that the saved
    // state was applied.
    header->showSection(4);
    view.restoreWindowSetup(saved);
    // Columns 1 and 2 were saved as hidden and yet come back visible; column 4 keeps its saved
    // state.
    EXPECT_FALSE(header->isSectionHidden(1));
    EXPECT_FALSE(header->isSectionHidden(2));
    EXPECT_TRUE(header->isSectionHidden(4));
}

// The section the built-in default window setup holds for this table.
QVariant defaultSetup()
{
    // Called before the resource path is opened, so that the built-in files are registered by
    // then.
    initResources();
    QFile resource(QStringLiteral(":default-window-setup"));
    if (!resource.open(QIODevice::ReadOnly)) {
        // The caller sees an empty value instead of an error, which is why the test asserts on
        // headerstate before it relies on the setup.
        return {};
    }
    return Toval::readYaml(resource.readAll()).value(0).toMap().value("electrometersview");
}

// Cells (and header texts) whose text the table would cut.
QStringList cutTexts(const QTreeView &tree)
{
    QStringList cut;
    const QHeaderView *header = tree.header();
    const QAbstractItemModel *model = tree.model();
    for (int c = 0; c < model->columnCount(); ++c) {
        // The header text is checked apart from the cells, since a column can be wide enough for
        // its numbers and still cut its title.
        if (header->sectionSizeHint(c) > header->sectionSize(c)) {
            cut << model->headerData(c, Qt::Horizontal).toString();
        }
        for (int r = 0; r < model->rowCount(); ++r) {
            const QModelIndex index = model->index(r, c);
            QStyleOptionViewItem option;
            option.initFrom(&tree);
            option.rect = tree.visualRect(index);
            option.features |= QStyleOptionViewItem::HasDisplay;
            // Asks the delegate that paints the cell how much room its text needs and compares
            // that with the width of the cell in the tree.
            if (tree.itemDelegate()->sizeHint(option, index).width() > option.rect.width()) {
                cut << index.data().toString();
            }
        }
    }
    return cut;
}

Spectrometer::RecordDataPointer negativeVoltages()
{
    auto d = data();
    for (std::size_t i = 4; i < d->volt.size(); ++i) {
        // Rows 4 to 7 become -40 to -70; the minus sign makes these texts wider.
        d->volt[i] = -10.0 * static_cast<double>(i);
    }
    d->rawcur[7] = -1234.5;
    return d;
}

TEST_F(ElectrometersViewTest, TheDefaultSetupCutsNoNameOrNumber)
{
    const QVariant setup = defaultSetup();
    // With a missing resource or section the restore would have nothing to apply, and the width
    // checks would say nothing about the default setup.
    ASSERT_TRUE(setup.toMap().contains("headerstate"));
    // Restored before and after the record arrives.
    view.restoreWindowSetup(setup);
    view.showRecord(fixture.addRecord(negativeVoltages()));
    QApplication::processEvents();
    EXPECT_EQ(cell(7, 1), QStringLiteral("-70.000"));
    EXPECT_EQ(cutTexts(*view.treeView()), QStringList());
    EXPECT_FALSE(TestSupport::savePicture(view, QStringLiteral("electrometers_view_default_setup"))
                     .isEmpty());

    // The same in the other order: the record is shown first and the setup restored after it. The
    // widths must fit either way.
    ElectrometersView later(fixture.uiInfo);
    later.resize(380, 280);
    later.show();
    later.updateSetup();
    later.showRecord(fixture.addRecord(negativeVoltages()));
    later.restoreWindowSetup(setup);
    QApplication::processEvents();
    EXPECT_EQ(cutTexts(*later.treeView()), QStringList());
}

// Values as small as the demo's, of either sign.
Spectrometer::RecordDataPointer demoValues()
{
    auto d = data();
    for (std::size_t i = 0; i < d->cur.size(); ++i) {
        // Even rows get a negative voltage and raw current with a positive current, odd rows the
        // reverse, so each of these columns holds both signs. Texts such as -0.000172 are longer
        // than most ordinary values.
        const double sign = i % 2 == 0 ? -1.0 : 1.0;
        d->volt[i] = sign * 1.72e-4;
        d->rawcur[i] = sign * 1.68e-4;
        d->cur[i] = -sign * 1.46e-4;
        d->curvar[i] = 1.5e-6;
    }
    return d;
}

TEST_F(ElectrometersViewTest, TheDefaultSetupFitsTheLastColumnIntoADock)
{
    // As docked at 1366x768: no column, the last one included, runs past the visible part.
    view.resize(345, 280);
    view.restoreWindowSetup(defaultSetup());
    view.showRecord(fixture.addRecord(demoValues()));
    QApplication::processEvents();
    QTreeView *tree = view.treeView();
    const QHeaderView *header = tree->header();
    // The sum over the columns of the wider of header and cells. With a viewport of 340 and
    // contents of 360 the columns may take 360, but not more.
    int contents = 0;
    for (int c = 0; c < header->count(); ++c) {
        // sizeHintForColumn is protected in QTreeView but public in its base class; through the
        // cast the call still reaches the tree's own version.
        contents += std::max(header->sectionSizeHint(c),
                             static_cast<QAbstractItemView *>(tree)->sizeHintForColumn(c));
    }
    // Columns are no wider than their contents where the dock is too narrow for the setup.
    EXPECT_LE(header->length(), std::max(tree->viewport()->width(), contents));
    EXPECT_EQ(cutTexts(*tree), QStringList());
    EXPECT_FALSE(
        TestSupport::savePicture(view, QStringLiteral("electrometers_view_demo_values")).isEmpty());
}

// The width a window gives the dock when it arranges itself, before any record has arrived:
// the values that come later fit, and so does the scroll bar of a dock lower than its rows.
TEST_F(ElectrometersViewTest, WholeTableWidthHoldsTheColumnsAndTheValuesToCome)
{
    // Starts narrow, so that a width merely taken over from the current size would fail the checks
    // below.
    view.resize(200, 120);
    view.restoreWindowSetup(defaultSetup());
    QApplication::processEvents();
    // The height of 120 is too low for eight rows, so the vertical scroll bar takes its share of
    // the width asked for.
    view.resize(view.wholeTableWidth(), 120);
    QTreeView *tree = view.treeView();
    // The second set of values arrives without another resize: the width was chosen before either
    // was known.
    for (const auto &values : {negativeVoltages(), demoValues()}) {
        view.showRecord(fixture.addRecord(values));
        QApplication::processEvents();
        // Makes sure that the scroll bar really is there, since otherwise its width would not be
        // tested.
        EXPECT_TRUE(tree->verticalScrollBar()->isVisible());
        EXPECT_FALSE(tree->horizontalScrollBar()->isVisible());
        EXPECT_LE(tree->header()->length(), tree->viewport()->width());
        EXPECT_EQ(cutTexts(*tree), QStringList());
    }
}

TEST_F(ElectrometersViewTest, ColumnsKeepTheUsersWidths)
{
    view.showRecord(fixture.addRecord(negativeVoltages()));
    QHeaderView *header = view.treeView()->header();
    // Wider than the contents: kept through a save and a restore.
    header->resizeSection(3, 200);
    // A second view has no widths set by hand, so the 200 can only come from the saved setup.
    ElectrometersView other(fixture.uiInfo);
    other.updateSetup();
    other.restoreWindowSetup(view.saveWindowSetup());
    EXPECT_EQ(other.treeView()->header()->sectionSize(3), 200);
    // Narrowed by hand: the next record does not widen it again.
    const int narrow = header->minimumSectionSize();
    // Guards the test: if the column were already at its minimum, the resize would change nothing.
    ASSERT_LT(narrow, header->sectionSize(2));
    header->resizeSection(2, narrow);
    // The same wide values again: fitting columns to their contents must not override a width the
    // user has set.
    view.showRecord(fixture.addRecord(negativeVoltages()));
    EXPECT_EQ(header->sectionSize(2), narrow);
}

TEST_F(ElectrometersViewTest, Picture)
{
    auto d = data();
    // Puts one empty current cell into the picture.
    d->cur[5] = kNaN;
    view.showRecord(fixture.addRecord(d));
    EXPECT_FALSE(TestSupport::savePicture(view, QStringLiteral("electrometers_view")).isEmpty());
}

} // namespace
} // namespace RecordViews
