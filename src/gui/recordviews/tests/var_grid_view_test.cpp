/*
 * Checks the variable grid at two levels: the table model on its own, and the widget that fills it
 * from an instrument description. Small builders make cells, rows and a four-row layout, and the
 * model fixture applies that layout before each test, so records come later through setRecord. The
 * widget tests create the view first and then change the description, which makes the view rebuild
 * its menu and table. Expected texts and positions depend on the parameter order and values of the
 * shared record fixture.
 */
#include "gui/recordviews/var_grid_view.h"

#include "gui/recordviews/var_grid_view_model.h"
#include "record_fixture.h"
#include "support/picture.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QBrush>
#include <QFont>
#include <QHeaderView>
#include <QSignalSpy>
#include <QTableView>

#include <limits>

namespace RecordViews {
namespace {

using namespace RecordFixture;

// The parameters are positions in the metadata's parameter list, and their order is the order in
// which the format consumes them. With none given, the text is fixed and is not treated as a
// format. An align of 0 sets no horizontal flag.
VarGridCell cell(const char *text, std::initializer_list<int> parameters = {}, int align = 0,
                 QColor color = QColor(), bool bold = false)
{
    const auto m = metadata();
    VarGridCell c;
    // The text holds "°", so it has to be read as UTF-8.
    c.text = QString::fromUtf8(text);
    for (int p : parameters) {
        c.variables.append(m->parameters.at(p));
    }
    c.align = align;
    c.color = color;
    c.bold = bold;
    return c;
}

// A column left out of the list has no entry in the row, which the model turns into an empty cell.
std::shared_ptr<VarGridRow> row(std::initializer_list<std::pair<const char *, VarGridCell>> cells)
{
    auto r = std::make_shared<VarGridRow>();
    for (const auto &entry : cells) {
        r->insert(QString::fromLatin1(entry.first), entry.second);
    }
    return r;
}

// Three layout columns, the first a header: two table columns "Value" and "Note".
std::shared_ptr<VarGridLayout> sampleLayout(const char *name = "Main")
{
    auto layout = std::make_shared<VarGridLayout>();
    layout->name = QString::fromLatin1(name);
    // The Value column takes its width from a sample string and the Note column from the number
    // 90. The layout's header flag stays at its default, and the tests count on that default
    // making "name" the row titles.
    layout->cols = {
        {QStringLiteral("name"), QStringLiteral("Name"), QString(), 0},
        {QStringLiteral("value"), QStringLiteral("Value"), QStringLiteral("0000.00 hPa"), 0},
        {QStringLiteral("note"), QStringLiteral("Note"), QString(), 90}};
    // The third row fails on purpose: "%d" meets a floating-point value, and the second format
    // asks for two values but gets one. The last row has no note, so table position (3, 1) is
    // empty.
    layout->rows = {
        row({{"name", cell("Temperature")},
             {"value", cell("%.1f °C", {0}, 2, QColor(Qt::darkGreen), true)},
             {"note", cell("%.0f / %.0f", {0, 2})}}),
        row({{"name", cell("Flow")}, {"value", cell("%.1f", {1})}, {"note", cell("fixed text")}}),
        // No header cell: the titles of later rows move up.
        row({{"value", cell("%d", {2})}, {"note", cell("%.1f %.1f", {1})}}),
        row({{"name", cell("Pressure")}, {"value", cell("%.2f hPa", {2})}}),
    };
    return layout;
}

class VarGridModelTest : public ::testing::Test
{
protected:
    // A default font is enough here, because the tests look at the bold flag and not at sizes.
    VarGridModelTest() { model.setLayout(metadata(), sampleLayout(), QFont()); }

    QString text(int r, int c) { return model.data(model.index(r, c)).toString(); }

    Measurement fixture;
    VarGridViewModel model;
};

TEST_F(VarGridModelTest, HeaderColumnBecomesRowTitles)
{
    EXPECT_EQ(model.rowCount(), 4);
    EXPECT_EQ(model.columnCount(), 2);
    EXPECT_EQ(model.headerData(0, Qt::Horizontal).toString(), QStringLiteral("Value"));
    EXPECT_EQ(model.headerData(1, Qt::Vertical).toString(), QStringLiteral("Flow"));
    // Three titles serve four rows. The title list holds Temperature, Flow and Pressure, so
    // section 2 shows "Pressure" although that cell stands in row 3, and section 3 lies past the
    // end and gives an empty string.
    EXPECT_EQ(model.headerData(2, Qt::Vertical).toString(), QStringLiteral("Pressure"));
    EXPECT_EQ(model.headerData(3, Qt::Vertical).toString(), QString());
}

TEST_F(VarGridModelTest, CellsFormatTheRecordValues)
{
    EXPECT_EQ(text(0, 0), QString()); // no record yet
    EXPECT_EQ(text(1, 1), QStringLiteral("fixed text"));

    auto d = data();
    // Parameter 1 is the flow, shown at (1, 0). Not-a-number must come out as text and not as an
    // error.
    d->params[1] = std::numeric_limits<double>::quiet_NaN();
    model.setRecord(fixture.addRecord(d));
    // The temperature lies just below 21.5: one decimal rounds it up to 21.5, while no decimals in
    // the next cell round it down to 21.
    EXPECT_EQ(text(0, 0), QStringLiteral("21.5 °C"));
    EXPECT_EQ(text(0, 1), QStringLiteral("21 / 1013"));
    EXPECT_EQ(text(1, 0), QStringLiteral("nan"));
    EXPECT_EQ(text(3, 0), QStringLiteral("1013.25 hPa"));
    // Formats the formatter refuses show their error instead of breaking the paint.
    EXPECT_TRUE(text(2, 0).startsWith(QStringLiteral("Format error: ")))
        << text(2, 0).toStdString();
    EXPECT_TRUE(text(2, 1).startsWith(QStringLiteral("Format error: ")))
        << text(2, 1).toStdString();
    // An empty cell has no value at all.
    EXPECT_FALSE(model.data(model.index(3, 1)).isValid());
}

TEST_F(VarGridModelTest, RolesCarryTheCellLook)
{
    const QModelIndex styled = model.index(0, 0);
    // The cell was built with align 2, which is Qt::AlignRight; the model adds the vertical
    // centring.
    EXPECT_EQ(model.data(styled, Qt::TextAlignmentRole).toInt(),
              int(Qt::AlignRight | Qt::AlignVCenter));
    EXPECT_TRUE(model.data(styled, Qt::FontRole).value<QFont>().bold());
    EXPECT_EQ(model.data(styled, Qt::ForegroundRole).value<QBrush>().color(),
              QColor(Qt::darkGreen));
    const QModelIndex plain = model.index(1, 0);
    EXPECT_EQ(model.data(plain, Qt::TextAlignmentRole).toInt(), int(Qt::AlignVCenter));
    // An invalid value leaves the choice to the table's own font and colour.
    EXPECT_FALSE(model.data(plain, Qt::FontRole).isValid());
    EXPECT_FALSE(model.data(plain, Qt::ForegroundRole).isValid());
}

TEST_F(VarGridModelTest, FlaggedVariablesTurnTheirCellsRedUntilTheNextRecord)
{
    auto d = data();
    // temp.mean is parameter 0, used by both cells of row 0. One flag therefore has to colour two
    // cells, one of which has a green of its own that red must override.
    d->flags.push_back(std::make_shared<Spectrometer::RecordFlag>(
        QStringLiteral("{message: warm, type: warning, vars: [temp.mean]}")));
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    model.setRecord(fixture.addRecord(d));
    ASSERT_EQ(changed.count(), 1);
    // The second signal argument is the bottom right corner. One signal covers the whole 4 by 2
    // table, so cells that lose their flag are repainted too.
    EXPECT_EQ(changed.at(0).at(1).toModelIndex(), model.index(3, 1));

    const QColor red(QStringLiteral("red"));
    EXPECT_EQ(model.data(model.index(0, 0), Qt::ForegroundRole).value<QBrush>().color(), red);
    EXPECT_EQ(model.data(model.index(0, 1), Qt::ForegroundRole).value<QBrush>().color(), red);
    EXPECT_FALSE(model.data(model.index(1, 0), Qt::ForegroundRole).isValid());

    // A record without the flag must give the cells their own look back: green for the first, none
    // for the second.
    model.setRecord(fixture.addRecord(data(), 0, at(600)));
    EXPECT_EQ(model.data(model.index(0, 0), Qt::ForegroundRole).value<QBrush>().color(),
              QColor(Qt::darkGreen));
    EXPECT_FALSE(model.data(model.index(0, 1), Qt::ForegroundRole).isValid());
}

TEST_F(VarGridModelTest, WithoutMetadataTheModelIsEmpty)
{
    // The layout is still given, so this shows that missing metadata alone empties the table. With
    // no rows, index(0, 0) is itself invalid.
    model.setLayout(nullptr, sampleLayout(), QFont());
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_FALSE(model.data(model.index(0, 0)).isValid());
}

class VarGridViewTest : public ::testing::Test
{
protected:
    void describe(QVector<std::shared_ptr<VarGridLayout>> layouts)
    {
        // Works on a copy, so that the metadata and the rest of the description stay as the
        // fixture made them and only the layouts change.
        UiInfo::DataDescription description = fixture.uiInfo->description;
        description.varGridLayouts = std::move(layouts);
        fixture.uiInfo->setDataDescription(description);
    }

    Measurement fixture;
};

TEST_F(VarGridViewTest, LayoutMenuAppliesLayoutsAndKeepsTheChoiceAcrossSetups)
{
    VarGridView view(fixture.uiInfo);
    describe({sampleLayout("Main"), sampleLayout("Other")});
    ASSERT_EQ(view.layoutActions().size(), 2);
    EXPECT_EQ(view.currentLayoutIndex(), 0);
    EXPECT_TRUE(view.layoutActions().at(0)->isChecked());
    // Table column 1 is layout column 2, "note", because the header column is not counted.
    EXPECT_EQ(view.tableView()->columnWidth(1), 90);

    // Triggering goes the way of a menu click, through the action group to selectLayout.
    view.layoutActions().at(1)->trigger();
    EXPECT_EQ(view.currentLayoutIndex(), 1);
    EXPECT_EQ(view.saveWindowSetup().toMap().value(QStringLiteral("selected_layout")).toString(),
              QStringLiteral("Other"));

    // A new setup offering a layout of that name applies it again.
    describe({sampleLayout("First"), sampleLayout("Other"), sampleLayout("Last")});
    EXPECT_EQ(view.currentLayoutIndex(), 1);
    EXPECT_TRUE(view.layoutActions().at(1)->isChecked());

    view.restoreWindowSetup(
        QVariantMap{{QStringLiteral("selected_layout"), QStringLiteral("Last")}});
    EXPECT_EQ(view.currentLayoutIndex(), 2);
    // A setup without a name goes back to the first layout.
    view.restoreWindowSetup(QVariantMap());
    EXPECT_EQ(view.currentLayoutIndex(), 0);
}

TEST_F(VarGridViewTest, DoubleClickAsksForPlotsOfTheCellVariablesOnly)
{
    VarGridView view(fixture.uiInfo);
    describe({sampleLayout()});
    QSignalSpy requests(fixture.uiInfo.get(), &UiInfo::requestVariableScatterplot);
    // Cell (0, 1) is built from parameters 0 and 2, so it asks for two plots, in that order.
    view.activateParameter(view.model()->index(0, 1));
    ASSERT_EQ(requests.count(), 2);
    EXPECT_EQ(requests.at(0).at(0).toString(), QStringLiteral("temp.mean"));
    EXPECT_EQ(requests.at(1).at(0).toString(), QStringLiteral("pressure"));
    view.activateParameter(view.model()->index(1, 1)); // fixed text
    view.activateParameter(view.model()->index(3, 1)); // empty
    // The count stays at 2: a fixed text has no variables, and an empty position has no cell.
    EXPECT_EQ(requests.count(), 2);
}

TEST_F(VarGridViewTest, Picture)
{
    VarGridView view(fixture.uiInfo);
    auto layout = sampleLayout();
    // sampleLayout builds a new layout on each call, so removing a row here does not touch other
    // tests. The three rows left all have a title, so titles and rows line up.
    layout->rows.remove(2); // the one with broken formats and no title
    describe({layout});
    auto d = data();
    // flow.mean colours the Flow value red in the picture.
    d->flags.push_back(std::make_shared<Spectrometer::RecordFlag>(
        QStringLiteral("{message: low flow, vars: [flow.mean]}")));
    view.resize(360, 200);
    view.show();
    view.showRecord(fixture.addRecord(d));
    // Every value shows whole: no column is narrower than its widest cell.
    QTableView *table = view.tableView();
    for (int c = 0; c < view.model()->columnCount(); ++c) {
        for (int r = 0; r < view.model()->rowCount(); ++r) {
            const QString text = view.model()->index(r, c).data().toString();
            const int needed = table->fontMetrics().horizontalAdvance(text);
            EXPECT_GE(table->columnWidth(c), needed) << text.toStdString();
        }
    }
    EXPECT_FALSE(TestSupport::savePicture(view, QStringLiteral("var_grid_view")).isEmpty());
}

} // namespace
} // namespace RecordViews
