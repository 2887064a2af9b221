/*
 * Drives a window that lists chosen variables of a VarStore, one row each, and sets or clears
 * their values. The fixture declares three variables in a store but hands just two to the window,
 * so the third shows that changes of unlisted variables leave the table alone. The tests work
 * through the table model, the buttons and the QInputDialog the window opens, then compare the
 * store with the cells. A last test uses a window that was given no store.
 */
#include "gui/tessaro/parameter_adjust_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDoubleSpinBox>
#include <QInputDialog>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include "support/picture.h"
#include "support/qt_print.h"

using Spectrometer::VarStore;

namespace {

TEST(ParameterValueText, ShowsOneNumberNotSetOrUnknown)
{
    struct Case
    {
        const char *name;
        QVariant value;
        QString text;
    };
    // A number is shown when the value is a list of exactly one element, to six significant
    // digits: 123456789 becomes 1.23457e+08. An empty list means "not set"; a bare 3.0 outside a
    // list is as unknown as no value.
    const Case cases[] = {
        {"one_value", QVariantList{2.5}, "2.5"},
        {"six_digits", QVariantList{123456789}, "1.23457e+08"},
        {"empty_list", QVariantList{}, "not set"},
        {"missing", QVariant(), "unknown"},
        {"two_values", QVariantList{1, 2}, "unknown"},
        {"not_a_list", QVariant(3.0), "unknown"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parameterValueText(c.value), c.text);
    }
}

// A real store over a state file in a temporary folder, with three declared variables, two of
// them adjustable in the window.
class ParameterWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_store = std::make_shared<VarStore>(
            m_dir.filePath(QStringLiteral("s.state")),
            QVector<QPair<QString, QString>>{
                {"flow", "Sample flow"}, {"hv", "High voltage"}, {"hidden", "Hidden"}});
        // Set before the window gets the store, so the first values must come from reading it, not
        // from a change signal. "hv" is left without a value on purpose: its row has to start as
        // "unknown".
        m_store->set(QStringLiteral("flow"), QVariantList{2.5});
        m_store->set(QStringLiteral("hidden"), QVariantList{1.0});
        m_window.setVarStore(m_store, {{"flow", "Sample flow"}, {"hv", "High voltage"}});
    }

    QTreeView *view() { return m_window.findChild<QTreeView *>(QStringLiteral("treeView")); }
    QAbstractItemModel *model() { return view()->model(); }
    QString cell(int row, int column) { return model()->index(row, column).data().toString(); }
    QPushButton *button(const char *name)
    {
        return m_window.findChild<QPushButton *>(QLatin1String(name));
    }
    void selectRow(int row)
    {
        view()->selectionModel()->select(model()->index(row, 0),
                                         QItemSelectionModel::ClearAndSelect |
                                             QItemSelectionModel::Rows);
    }
    // The newest input dialog, or null when there is none. A closed dialog can remain a child
    // until it is deleted, hence the last one and not the first.
    QInputDialog *openDialog()
    {
        const auto dialogs = m_window.findChildren<QInputDialog *>();
        return dialogs.isEmpty() ? nullptr : dialogs.last();
    }

    // Members are destroyed in reverse order: the window goes first, then the store, and the
    // folder with the state file last.
    QTemporaryDir m_dir;
    std::shared_ptr<VarStore> m_store;
    ParameterAdjustWindow m_window;
};

TEST_F(ParameterWindow, ShowsTheAdjustableVariablesWithTheirValues)
{
    ASSERT_EQ(model()->rowCount(), 2);
    EXPECT_EQ(model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Variable"));
    EXPECT_EQ(cell(0, 0), QStringLiteral("Sample flow"));
    EXPECT_EQ(cell(0, 1), QStringLiteral("2.5"));
    EXPECT_EQ(cell(1, 0), QStringLiteral("High voltage"));
    EXPECT_EQ(cell(1, 1), QStringLiteral("unknown"));
    EXPECT_EQ(m_window.windowTitle(), QStringLiteral("Adjust parameters"));
    EXPECT_FALSE(button("setButton")->isEnabled());
    EXPECT_FALSE(button("clearButton")->isEnabled());

    m_window.resize(668, 368);
    TestSupport::savePicture(m_window, QStringLiteral("parameter_adjust_window"));
}

TEST_F(ParameterWindow, FollowsStoreChangesOfItsOwnRowsOnly)
{
    // The cells are read right after these calls with no event loop between, so a change has to
    // reach the table within set().
    m_store->set(QStringLiteral("hv"), QVariantList{123456789});
    m_store->set(QStringLiteral("hidden"), QVariantList{7.0});
    // Not declared: not stored, but announced; it has no row.
    m_store->set(QStringLiteral("unknown_key"), QVariantList{1.0});
    EXPECT_EQ(cell(0, 1), QStringLiteral("2.5"));
    EXPECT_EQ(cell(1, 1), QStringLiteral("1.23457e+08"));
    EXPECT_EQ(model()->rowCount(), 2);
}

TEST_F(ParameterWindow, ClearWritesAnEmptyListForTheSelectedRow)
{
    selectRow(0);
    EXPECT_TRUE(button("clearButton")->isEnabled());
    EXPECT_EQ(m_window.selectedVariable(),
              (ParameterAdjustWindow::Variable{"flow", "Sample flow"}));
    button("clearButton")->click();
    // Cleared is not the same as never set: the store now holds an empty list, while "hv" below
    // still gives an invalid QVariant.
    EXPECT_EQ(m_store->value(QStringLiteral("flow")), QVariant(QVariantList{}));
    EXPECT_EQ(cell(0, 1), QStringLiteral("not set"));

    view()->selectionModel()->clearSelection();
    EXPECT_FALSE(button("clearButton")->isEnabled());
    m_window.clearValue(); // nothing selected: nothing changes
    EXPECT_EQ(m_store->value(QStringLiteral("hv")), QVariant());
}

TEST_F(ParameterWindow, ValueDialogStartsAtTheValueAndWritesOnlyWhenAccepted)
{
    selectRow(0);
    // Returns with the dialog still open; a blocking dialog would hang the test here.
    m_window.setValue();
    QInputDialog *dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->labelText(),
              QStringLiteral("Enter the requested value for variable \"Sample flow\":"));
    EXPECT_DOUBLE_EQ(dialog->doubleValue(), 2.5);
    EXPECT_DOUBLE_EQ(dialog->doubleMaximum(), 1e12);
    EXPECT_DOUBLE_EQ(dialog->doubleMinimum(), -1e12);
    EXPECT_EQ(dialog->doubleDecimals(), 6);
    dialog->reject();
    QApplication::processEvents();
    EXPECT_EQ(m_store->value(QStringLiteral("flow")), QVariant(QVariantList{2.5}));

    // Activating the row of a variable without a value: the dialog's own start value.
    m_window.itemActivated(model()->index(1, 1));
    dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_DOUBLE_EQ(dialog->doubleValue(), 0.0);
    dialog->setDoubleValue(5);
    dialog->accept();
    // Accepting writes the number as a list of one, the form that the table can show: 5 is stored
    // as {5.0} and appears as "5".
    EXPECT_EQ(m_store->value(QStringLiteral("hv")), QVariant(QVariantList{5.0}));
    EXPECT_EQ(cell(1, 1), QStringLiteral("5"));
}

TEST(ParameterWindowUnbound, HasOnlyTheHeaderAndDoesNothing)
{
    ParameterAdjustWindow window;
    const auto *view = window.findChild<QTreeView *>(QStringLiteral("treeView"));
    EXPECT_EQ(view->model()->rowCount(), 0);
    EXPECT_EQ(view->model()->columnCount(), 2);
    // Without a store or a selection both calls must return quietly, and no dialog may open.
    window.setValue();
    window.clearValue();
    EXPECT_TRUE(window.findChildren<QInputDialog *>().isEmpty());
}

} // namespace
