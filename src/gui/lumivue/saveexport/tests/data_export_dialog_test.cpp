/*
 * Tests DataExportDialog from the outside and, at the end, exportFieldsFromViews(), which turns
 * plot views into export fields without a dialog. In the dialog's tree, top-level item 0 is the
 * general page and item 1 holds the fields, each with its position counted from 1 as user data.
 * The tests change a setup through applySetup(), the pages or the move and remove calls, then
 * compare getSetup(), the tree texts and the labels, so that tree, pages and setup are checked
 * against each other.
 */
#include "gui/lumivue/saveexport/data_export_dialog.h"

#include "data/export/export_setup.h"
#include "gui/lumivue/saveexport/general_export_settings_form.h"
#include "gui/lumivue/saveexport/tsb_export_fields.h"
#include "data/store/ui_info.h"

#include "support/picture.h"
#include "support/qt_print.h"
#include "support/small_screen.h"

#include "spectra/spectrum_info.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QHeaderView>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QShortcut>
#include <QAbstractButton>
#include <QCheckBox>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTreeWidget>

namespace {

std::shared_ptr<UiInfo> uiInfoWithPolarityKinds()
{
    auto info = std::make_shared<UiInfo>();
    UiInfo::DataDescription description;
    for (const char *name : {"ions pos", "ions neg", "particles pos"}) {
        auto kind = std::make_shared<SpectMath::SpectrumInfo>();
        kind->name = QLatin1String(name);
        // The hash follows from the name: "ions pos" becomes "hash-ions-pos". Tests write these
        // hashes out, so a renamed kind needs its hash changed there too.
        kind->hash = QStringLiteral("hash-%1").arg(kind->name).replace(QLatin1Char(' '), '-');
        description.spectra.append(kind);
    }
    info->setDataDescription(description);
    return info;
}

// Gives just three keys and leaves the rest to the dialog's defaults. The type "volume" differs
// from the "number" of a newly added field, so a text with "volume" must come from this map. The
// field type is free, to let tests pass ones that should be refused.
QVariantMap field(const char *type, QStringList spectra = {})
{
    return {{QStringLiteral("type"), QLatin1String(type)},
            {QStringLiteral("concentration_type"), QStringLiteral("volume")},
            {QStringLiteral("spectra"), spectra}};
}

// Goes through getSetup(), so it sees what the dialog would save or export, not the map that was
// applied.
QVariantList fieldsOf(const DataExportDialog &dialog)
{
    return dialog.getSetup().toMap().value(ExportSetup::kFields).toList();
}

// Gives texts such as "1 number: no spectra". The number is the position stored in the item, not
// the loop index, so numbers left stale after a move or removal make a comparison fail.
QStringList fieldItemTexts(const DataExportDialog &dialog)
{
    QStringList texts;
    const QTreeWidgetItem *fields = dialog.treeWidget()->topLevelItem(1);
    for (int i = 0; i < fields->childCount(); ++i) {
        texts.append(QStringLiteral("%1 %2")
                         .arg(fields->child(i)->data(0, Qt::UserRole).toInt())
                         .arg(fields->child(i)->text(0)));
    }
    return texts;
}

// Each test gets a new fixture and so a new dialog with no fields.
class DataExportDialogTest : public ::testing::Test
{
protected:
    // Three fields told apart by their concentration type.
    void addThreeFields()
    {
        // The fields end up at positions 1 number, 2 surface and 3 mass. They are kept in m_fields
        // so that a test can apply them again.
        for (const char *type : {"number", "surface", "mass"}) {
            QVariantMap f = field("concentration");
            f.insert(QStringLiteral("concentration_type"), QLatin1String(type));
            m_fields.append(f);
        }
        m_dialog.applySetup(QVariantMap{{ExportSetup::kFields, m_fields}});
    }
    // The order of the fields in the setup, told by their concentration types.
    QStringList types() const
    {
        QStringList out;
        for (const QVariant &f : fieldsOf(m_dialog)) {
            out.append(f.toMap().value(QStringLiteral("concentration_type")).toString());
        }
        return out;
    }
    // Takes a position counted from 1, as the tree items store it; child() counts from 0. Making
    // the item current also brings up the field's page.
    void selectField(int position)
    {
        m_dialog.treeWidget()->setCurrentItem(
            m_dialog.treeWidget()->topLevelItem(1)->child(position - 1));
    }

    DataExportDialog m_dialog{uiInfoWithPolarityKinds()};
    QVariantList m_fields;
};

TEST_F(DataExportDialogTest, NewDialogShowsTheGeneralPage)
{
    EXPECT_EQ(m_dialog.treeWidget()->currentItem()->text(0),
              QStringLiteral("General export settings"));
    EXPECT_EQ(m_dialog.titleLabel()->text(), QStringLiteral("Export settings"));
    EXPECT_EQ(m_dialog.currentPage(), m_dialog.generalForm());
    // The dialog isn't shown in this test, so isVisible() would be false for every child.
    // isHidden() tells whether the button itself was hidden.
    EXPECT_TRUE(m_dialog.upButton()->isHidden());
    EXPECT_EQ(m_dialog.treeWidget()->topLevelItem(1)->childCount(), 0);
    const QVariantMap setup = m_dialog.getSetup().toMap();
    EXPECT_EQ(setup.value(ExportSetup::kVersion), 1);
    EXPECT_EQ(setup.value(ExportSetup::kFields), QVariantList());
}

TEST_F(DataExportDialogTest, AddingFieldsShowsTheNewPage)
{
    m_dialog.addConcentrationsFields();
    m_dialog.addConcentrationsFields();
    EXPECT_EQ(fieldItemTexts(m_dialog),
              (QStringList{"1 number: no spectra", "2 number: no spectra"}));
    // The field added last becomes the current one.
    EXPECT_EQ(m_dialog.treeWidget()->currentItem()->data(0, Qt::UserRole), 2);
    EXPECT_EQ(m_dialog.titleLabel()->text(), QStringLiteral("Concentrations"));
    EXPECT_FALSE(m_dialog.upButton()->isHidden());
    EXPECT_NE(m_dialog.currentPage(), m_dialog.generalForm());
    // The tree follows the form.
    m_dialog.applySetup(QVariantMap{{ExportSetup::kFields, QVariantList{field("concentration")}}});
    EXPECT_EQ(fieldItemTexts(m_dialog), QStringList{"1 volume: no spectra"});
}

// The window kept an old export's error while its settings changed, and Esc did not close it.
// The outcome stays while the setup is the one exported and goes with the first change, of the
// general settings or of a field; Esc closes the window as it closes a dialog.
TEST_F(DataExportDialogTest, AnOldOutcomeGoesWithAChangeAndEscCloses)
{
    m_dialog.applySetup(QVariantMap{
        {ExportSetup::kFields, QVariantList{field("concentration", {"hash-ions-pos"})}}});
    // Without a name findChild() returns the first match it meets. The form creates its output
    // group before the format group, so this is the output file and not the edit inside the time
    // format box.
    m_dialog.generalForm()->findChild<QLineEdit *>()->setText(QStringLiteral("out.txt"));
    selectField(1);
    // Gives the field something to export. With the path and the spectrum set above, nothing is
    // missing any more and runExport() emits its request.
    m_dialog.currentPage()->findChild<QCheckBox *>()->setChecked(true);
    QSignalSpy asked(&m_dialog, &DataExportDialog::requestExport);
    m_dialog.show();
    m_dialog.runExport();
    ASSERT_EQ(asked.size(), 1) << m_dialog.problemLabel()->text().toStdString();
    m_dialog.showExportResult(QStringLiteral("Export failed: disk full."), false);
    EXPECT_FALSE(m_dialog.resultLabel()->isHidden());
    // Checking again without a change must not clear the outcome.
    m_dialog.checkSetup();
    EXPECT_FALSE(m_dialog.resultLabel()->isHidden()) << "the setup is the one exported";

    m_dialog.generalForm()->findChild<QLineEdit *>()->setText(QStringLiteral("other.txt"));
    EXPECT_TRUE(m_dialog.resultLabel()->isHidden());

    // Exports once more, so that an outcome is on show for the changed setup before a field is
    // touched.
    m_dialog.runExport();
    m_dialog.showExportResult(QStringLiteral("Export failed: disk full."), false);
    selectField(1);
    // Toggles the first checkable button of the page, whatever its state, which is sure to be a
    // change. One is enough, hence the break.
    for (QWidget *editor : m_dialog.currentPage()->findChildren<QWidget *>()) {
        if (auto *box = qobject_cast<QAbstractButton *>(editor); box && box->isCheckable()) {
            box->toggle();
            break;
        }
    }
    EXPECT_TRUE(m_dialog.resultLabel()->isHidden());

    auto *escape = m_dialog.findChild<QShortcut *>();
    ASSERT_NE(escape, nullptr);
    EXPECT_EQ(escape->key(), QKeySequence(QKeySequence::Cancel));
    // Emitting the signal directly spares the test a real key press, which would need the window
    // to have the focus.
    emit escape->activated();
    EXPECT_FALSE(m_dialog.isVisible());
}

TEST_F(DataExportDialogTest, MovingFields)
{
    addThreeFields();
    selectField(1);
    // The first field can't go further up, so the order stays.
    m_dialog.moveFieldUp();
    EXPECT_EQ(types(), (QStringList{"number", "surface", "mass"}));
    m_dialog.moveFieldDown();
    EXPECT_EQ(types(), (QStringList{"surface", "number", "mass"}));
    // The moved field remains the current one, so repeated moves keep acting on the same field,
    // while the position numbers follow the new order.
    EXPECT_EQ(m_dialog.treeWidget()->currentItem()->text(0), QStringLiteral("number: no spectra"));
    EXPECT_EQ(fieldItemTexts(m_dialog),
              (QStringList{"1 surface: no spectra", "2 number: no spectra", "3 mass: no spectra"}));
    selectField(3);
    // The last field can't go further down.
    m_dialog.moveFieldDown();
    EXPECT_EQ(types(), (QStringList{"surface", "number", "mass"}));
}

TEST_F(DataExportDialogTest, RemovingFields)
{
    addThreeFields();
    // With the general page current there is no field to remove, and the call must do nothing.
    m_dialog.treeWidget()->setCurrentItem(m_dialog.treeWidget()->topLevelItem(0));
    m_dialog.removeField();
    EXPECT_EQ(types().size(), 3);

    selectField(2);
    m_dialog.removeField();
    EXPECT_EQ(types(), (QStringList{"number", "mass"}));
    // After the second of three fields is removed, the one before it becomes current.
    EXPECT_EQ(m_dialog.treeWidget()->currentItem()->text(0), QStringLiteral("number: no spectra"));
    EXPECT_EQ(fieldItemTexts(m_dialog),
              (QStringList{"1 number: no spectra", "2 mass: no spectra"}));
    selectField(1);
    // The first call removes "number" and must make "mass" current in its place, or the second
    // call would find no field to remove. With no field left, the general page comes back.
    m_dialog.removeField();
    m_dialog.removeField();
    EXPECT_EQ(types(), QStringList());
    EXPECT_EQ(m_dialog.treeWidget()->currentItem()->text(0),
              QStringLiteral("General export settings"));
    EXPECT_TRUE(m_dialog.upButton()->isHidden());
    EXPECT_EQ(m_dialog.currentPage(), m_dialog.generalForm());
}

TEST_F(DataExportDialogTest, ResetRestoresTheDefaults)
{
    addThreeFields();
    m_dialog.applySetup(QVariantMap{
        {ExportSetup::kGeneral, QVariantMap{{QStringLiteral("output_file"), QStringLiteral("x")}}},
        {ExportSetup::kFields, m_fields}});
    m_dialog.resetSetup();
    // The expected setup is what ExportSetup makes of an empty value, so the defaults aren't
    // repeated here.
    EXPECT_EQ(m_dialog.getSetup().toMap(), ExportSetup::normalized(QVariant(), {}));
    EXPECT_EQ(m_dialog.titleLabel()->text(), QStringLiteral("Export settings"));
}

TEST_F(DataExportDialogTest, ApplyingKeepsOnlyConcentrationFields)
{
    m_dialog.addConcentrationsFields();
    // Of these four entries the first alone stays. The others have a different type, are no map,
    // or spell the type with a capital, which shows that case matters. The field added before is
    // replaced and not kept next to the new one.
    m_dialog.applySetup(QVariantMap{
        {ExportSetup::kFields,
         QVariantList{field("concentration", {"hash-ions-neg", "unknown"}), field("other"),
                      QStringLiteral("not a map"), field("Concentration")}}});
    const QVariantList fields = fieldsOf(m_dialog);
    ASSERT_EQ(fields.size(), 1);
    // A hash that the loaded data doesn't know is dropped from the field, which itself stays.
    EXPECT_EQ(fields[0].toMap().value(QStringLiteral("spectra")),
              QVariantList{QStringLiteral("hash-ions-neg")});
    EXPECT_EQ(m_dialog.treeWidget()->currentItem()->text(0),
              QStringLiteral("General export settings"));
}

TEST_F(DataExportDialogTest, SavedSetupLoadsBackTheSame)
{
    QTemporaryDir dir;
    QVariantMap f = field("concentration", {"hash-ions-pos", "hash-particles-pos"});
    f.insert(QStringLiteral("decade_fractions_to"), 1000.0);
    f.insert(QStringLiteral("custom_fractions_data"), QStringLiteral("1 3\n10"));
    // The values are chosen to be easily spoiled by a text file: a separator that ends in a space,
    // and custom data with a line break.
    m_dialog.applySetup(QVariantMap{
        {ExportSetup::kGeneral,
         QVariantMap{{QStringLiteral("output_file"), dir.filePath(QStringLiteral("out.txt"))},
                     {QStringLiteral("field_separator"), QStringLiteral("; ")}}},
        {ExportSetup::kFields, QVariantList{f, field("concentration")}}});
    const QVariant saved = m_dialog.getSetup();
    const QString file = dir.filePath(QStringLiteral("a.exportsetup"));
    // An empty string means success; otherwise the text is the error to show.
    EXPECT_EQ(m_dialog.saveSetupToFile(file), QString());
    // Saving also makes the file's folder the dialog's setup folder.
    EXPECT_EQ(m_dialog.setupFolder, dir.path());

    // The second dialog needs the same kinds, because hashes it doesn't know would be dropped on
    // loading.
    DataExportDialog other(uiInfoWithPolarityKinds());
    EXPECT_EQ(other.loadSetupFromFile(file), QString());
    QVariantMap loaded = other.getSetup().toMap();
    QVariantMap expected = saved.toMap();
    // The order of a field's spectra carries no meaning.
    const auto sortSpectra = [](QVariantMap &setup) {
        QVariantList fields = setup.value(ExportSetup::kFields).toList();
        for (QVariant &fieldValue : fields) {
            QVariantMap m = fieldValue.toMap();
            // toStringList() also turns a plain list into a string list, so both setups hold the
            // same type when they are compared.
            QStringList spectra = m.value(QStringLiteral("spectra")).toStringList();
            spectra.sort();
            m.insert(QStringLiteral("spectra"), spectra);
            // The maps and lists taken out of a QVariant are copies, so the change has to be
            // written back at each level.
            fieldValue = m;
        }
        setup.insert(ExportSetup::kFields, fields);
    };
    sortSpectra(loaded);
    sortSpectra(expected);
    EXPECT_EQ(loaded, expected);
}

TEST_F(DataExportDialogTest, FileErrorsAreReportedAndChangeNothing)
{
    QTemporaryDir dir;
    addThreeFields();
    const QVariant before = m_dialog.getSetup();

    const QString broken = dir.filePath(QStringLiteral("broken.exportsetup"));
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The bracket is left open, so the file can be opened but not parsed.
    file.write("general: [unclosed\n");
    file.close();
    const QString readError = m_dialog.loadSetupFromFile(broken);
    // Just the start is compared, because the reason that follows depends on the parser.
    EXPECT_TRUE(
        readError.startsWith(QStringLiteral("Failed to read setup from file %1: ").arg(broken)))
        << readError.toStdString();
    // A failed load must leave the three fields in place, not a half applied setup.
    EXPECT_EQ(m_dialog.getSetup(), before);

    const QString missing = dir.filePath(QStringLiteral("missing.exportsetup"));
    EXPECT_EQ(m_dialog.loadSetupFromFile(missing),
              QStringLiteral("Failed to open file %1.").arg(missing));

    // A write that fails is shown, not swallowed.
    const QString unwritable = dir.filePath(QStringLiteral("no/such/folder/a.exportsetup"));
    // The folders don't exist, so opening the file for writing fails.
    EXPECT_EQ(m_dialog.saveSetupToFile(unwritable),
              QStringLiteral("Failed to open file %1 for writing.").arg(unwritable));
}

TEST_F(DataExportDialogTest, ExportEmitsTheSetupAndStaysOpen)
{
    addThreeFields();
    // A setup that can write something.
    QVariantMap setup = m_dialog.getSetup().toMap();
    // The fields from addThreeFields() have no spectra. Completing the first is enough for Export
    // to be enabled.
    QVariantList fields = setup.value(ExportSetup::kFields).toList();
    QVariantMap first = fields.at(0).toMap();
    first.insert(QStringLiteral("spectra"), QStringList{QStringLiteral("hash-ions-pos")});
    first.insert(QStringLiteral("total_concentration_enabled"), true);
    fields[0] = first;
    setup.insert(ExportSetup::kFields, fields);
    setup.insert(ExportSetup::kGeneral,
                 QVariantMap{{QStringLiteral("output_file"), QStringLiteral("/tmp/out.txt")}});
    m_dialog.applySetup(setup);
    m_dialog.show();
    QSignalSpy spy(&m_dialog, &DataExportDialog::requestExport);
    // Two clicks have to give two requests: the dialog neither closes nor blocks after the first.
    m_dialog.exportButton()->click();
    m_dialog.exportButton()->click();
    ASSERT_EQ(spy.count(), 2);
    // The second request carries the complete setup as the dialog holds it.
    EXPECT_EQ(spy.at(1).at(0).value<QVariant>(), m_dialog.getSetup());
    EXPECT_TRUE(m_dialog.isVisible());
    // Closing just hides the dialog; its fields are still there when it is shown again.
    m_dialog.close();
    m_dialog.show();
    EXPECT_EQ(types().size(), 3);
}

// What keeps an export from writing anything is said in the dialog before Export is pressed,
// and Export waits until nothing is missing; typing an output file or choosing spectra updates
// it at once.
TEST_F(DataExportDialogTest, SaysWhatIsMissingAndExportsOnlyWhenNothingIs)
{
    // Has spectra but no total concentration or fractions, so there is nothing to write for it
    // yet. withTotal adds that last part.
    QVariantMap withSpectra = field("concentration", {QStringLiteral("hash-ions-pos")});
    QVariantMap withTotal = withSpectra;
    withTotal.insert(QStringLiteral("total_concentration_enabled"), true);
    const QVariantMap output{{QStringLiteral("output_file"), QStringLiteral("/tmp/out.txt")}};
    // Each row is a setup and the sentence expected for it. The "ready" row also holds an
    // incomplete field, to show that one complete field is enough.
    const struct
    {
        const char *name;
        QVariantMap general;
        QVariantList fields;
        const char *missing; // empty: Export may run
    } cases[] = {
        {"nothing", {}, {}, "Choose an output file and add a field."},
        {"no_field", output, {}, "Add a field."},
        {"no_output_file", {}, {withTotal}, "Choose an output file."},
        {"field_without_spectra",
         output,
         {field("concentration")},
         "Choose the spectra of a field."},
        {"field_without_a_part",
         output,
         {withSpectra},
         "Choose what a field exports (total concentration or fractions)."},
        {"ready", output, {field("concentration"), withTotal}, ""},
    };
    // Shown before the loop, because isVisible() is true for a label just while its window is
    // shown.
    m_dialog.show();
    QSignalSpy spy(&m_dialog, &DataExportDialog::requestExport);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both parts are given each time, so nothing of the case before carries over.
        m_dialog.applySetup(
            QVariantMap{{ExportSetup::kGeneral, c.general}, {ExportSetup::kFields, c.fields}});
        const QString missing = QLatin1String(c.missing);
        EXPECT_EQ(m_dialog.problemLabel()->isVisible(), !missing.isEmpty());
        if (!missing.isEmpty()) {
            EXPECT_TRUE(m_dialog.problemLabel()->text().contains(missing))
                << m_dialog.problemLabel()->text().toStdString();
            // As tall as its text: the pages keep the rest of the dialog.
            QCoreApplication::processEvents();
            QLabel *label = m_dialog.problemLabel();
            // Allows 4 pixels over the height that the text needs at the label's present width.
            EXPECT_LE(label->height(), label->heightForWidth(label->width()) + 4);
        }
        EXPECT_EQ(m_dialog.exportButton()->isEnabled(), missing.isEmpty());
        spy.clear();
        // Calls the slot directly, past the disabled button: it must refuse an incomplete setup by
        // itself.
        m_dialog.runExport();
        EXPECT_EQ(spy.count(), missing.isEmpty() ? 1 : 0);
    }
    // Typed away and back.
    auto *outputEdit =
        m_dialog.generalForm()->findChild<QLineEdit *>(QStringLiteral("outputFileEdit"));
    ASSERT_NE(outputEdit, nullptr);
    // The last case left a complete setup, so the cleared path is now the one thing missing. The
    // edit's change alone has to update the label and the button, without another applySetup().
    outputEdit->clear();
    EXPECT_TRUE(m_dialog.problemLabel()->isVisible());
    EXPECT_FALSE(m_dialog.exportButton()->isEnabled());
    outputEdit->setText(QStringLiteral("/tmp/again.txt"));
    EXPECT_FALSE(m_dialog.problemLabel()->isVisible());
    EXPECT_TRUE(m_dialog.exportButton()->isEnabled());
}

TEST_F(DataExportDialogTest, Picture)
{
    QVariantMap f = field("concentration", {"hash-ions-pos", "hash-ions-neg"});
    f.insert(QStringLiteral("total_concentration_enabled"), true);
    f.insert(QStringLiteral("custom_fractions_enabled"), true);
    f.insert(QStringLiteral("custom_fractions_data"), QStringLiteral("1 3 10"));
    // A name with two dots and the date asked for makes the general page show its preview,
    // "ions-yyyymmdd.export.txt".
    m_dialog.applySetup(QVariantMap{
        {ExportSetup::kGeneral, QVariantMap{{QStringLiteral("output_file"),
                                             QStringLiteral("/data/export/ions.export.txt")},
                                            {QStringLiteral("file_name_add_date"), true}}},
        {ExportSetup::kFields, QVariantList{f, field("concentration")}}});
    m_dialog.resize(661, 621);
    m_dialog.show();
    QCoreApplication::processEvents();
    // Every name whole: two fields that differ only at the end must not look the same.
    QTreeWidget *tree = m_dialog.treeWidget();
    // Walks the top-level items and the fields below them.
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        const QRect shown = tree->visualItemRect(*it);
        // The delegate's margins on both sides come on top of the text.
        const int needed = tree->fontMetrics().horizontalAdvance((*it)->text(0)) + 8;
        // The column has to hold the text after the item's indent. With an indent of 40 and a text
        // of 100 pixels, for instance, it must be at least 148 wide.
        EXPECT_GE(tree->header()->sectionSize(0) - shown.left(), needed)
            << (*it)->text(0).toStdString();
        // The text must also end inside the viewport, or it would be readable only after
        // scrolling.
        EXPECT_LE(shown.left() + needed, tree->viewport()->width()) << (*it)->text(0).toStdString();
    }
    EXPECT_FALSE(
        TestSupport::savePicture(m_dialog, QStringLiteral("export_dialog_general")).isEmpty());
    selectField(1);
    EXPECT_FALSE(
        TestSupport::savePicture(m_dialog, QStringLiteral("export_dialog_field")).isEmpty());
}

// The dialog keeps the size it was shown with whatever the fields hold, so its buttons never
// move under the pointer; a field text too long for the tree's share is whole in its tool tip.
TEST_F(DataExportDialogTest, KeepsItsWidthAsFieldsChange)
{
    m_dialog.show();
    QCoreApplication::processEvents();
    // Taken after the events are processed, when the first layout has settled.
    const QSize size = m_dialog.size();
    const QPoint exportAt = m_dialog.findChild<QPushButton *>(QStringLiteral("exportButton"))
                                ->mapTo(&m_dialog, QPoint(0, 0));
    // Lets pending layout work finish, then compares both the dialog's size and the button's
    // place, since a button can move inside a dialog of unchanged size. The step's name tells
    // which change failed.
    const auto expectSameWidth = [&](const char *step) {
        QCoreApplication::processEvents();
        EXPECT_EQ(m_dialog.size(), size) << step;
        EXPECT_EQ(m_dialog.findChild<QPushButton *>(QStringLiteral("exportButton"))
                      ->mapTo(&m_dialog, QPoint(0, 0)),
                  exportAt)
            << step;
    };
    m_dialog.addConcentrationsFields();
    expectSameWidth("a field added");
    // Names all three kinds, for a tree text that is as long as this data allows.
    QVariantMap f =
        field("concentration", {"hash-ions-pos", "hash-ions-neg", "hash-particles-pos"});
    f.insert(QStringLiteral("total_concentration_enabled"), true);
    m_dialog.applySetup(
        QVariantMap{{ExportSetup::kFields, QVariantList{f, field("concentration")}}});
    expectSameWidth("a long field text");
    selectField(1);
    expectSameWidth("a field page shown");
    m_dialog.addConcentrationsFields();
    m_dialog.addConcentrationsFields();
    expectSameWidth("more fields");
    selectField(1);
    m_dialog.treeWidget()->setCurrentItem(m_dialog.treeWidget()->topLevelItem(0));
    expectSameWidth("back to the general page");
    const QTreeWidgetItem *first = m_dialog.treeWidget()->topLevelItem(1)->child(0);
    // The tree may cut a long text short, so the tool tip has to repeat it in full.
    EXPECT_EQ(first->toolTip(0), first->text(0));
}

// Ticking a spectrum gives the field a longer tree text; the page under the pointer stays.
TEST_F(DataExportDialogTest, ThePageStaysPutWhenAFieldGetsASpectrumName)
{
    m_dialog.show();
    m_dialog.addConcentrationsFields();
    QCoreApplication::processEvents();
    QWidget *page = m_dialog.currentPage();
    // Measured in the dialog's coordinates, so a tree that grows and pushes the page aside would
    // show here.
    const QPoint before = page->mapTo(&m_dialog, QPoint(0, 0));
    auto *spectra = page->findChild<QPushButton *>(QStringLiteral("spectraButton"));
    ASSERT_NE(spectra, nullptr);
    // Ticks one kind after another, skipping the items that can't be checked. The position is
    // compared after each, because every tick changes the tree text.
    for (QAction *action : spectra->menu()->actions()) {
        if (action->isCheckable()) {
            action->trigger();
            QCoreApplication::processEvents();
            EXPECT_EQ(page->mapTo(&m_dialog, QPoint(0, 0)), before) << action->text().toStdString();
        }
    }
    const QTreeWidgetItem *item = m_dialog.treeWidget()->topLevelItem(1)->child(0);
    EXPECT_EQ(item->toolTip(0), item->text(0));
}

// On a 1024 x 600 screen the dialog opens within the free area and can be made that small; its
// page scrolls and the buttons stay inside the dialog.
TEST_F(DataExportDialogTest, FitsASmallScreen)
{
    // Makes a field page current, so the size is tested with that page and not the general one.
    m_dialog.addConcentrationsFields();
    TestSupport::expectFitsSmallScreen(m_dialog);
}

// A view as exportFieldsFromViews() takes it: the outer type is the kind of view, the inner one
// the kind of plot. The limits' keys start with the scale, so "diameter" gives
// "diameterSmallerLimit" and "diameterLargerLimit".
QVariantMap fractionPlotWithLimits(const char *scale, double lower, double upper, bool total)
{
    const QString s = QLatin1String(scale);
    return {{QStringLiteral("type"), QStringLiteral("scatterplot")},
            {QStringLiteral("settings"),
             QVariantMap{{QStringLiteral("type"), QStringLiteral("fraction")},
                         {QStringLiteral("visibleSpectra"), QStringList{"hash-ions-pos"}},
                         {QStringLiteral("fractionScale"), s},
                         {QStringLiteral("concentrationType"), QStringLiteral("surface")},
                         {QStringLiteral("%1SmallerLimit").arg(s), lower},
                         {QStringLiteral("%1LargerLimit").arg(s), upper},
                         {QStringLiteral("totalConcentration"), total}}}};
}

struct PlotCase
{
    const char *name;
    const char *scale;
    double lower, upper; // SI units, as the browser keeps them
    bool total;
    // The expected custom fractions: both limits in export units with a space between them.
    const char *data;
};

// Diameters go from metres to nanometres (1e-08 gives 10) and mobilities from square metres to
// square centimetres (0.0001 gives 1). The third case shows the rounding to six significant
// digits: 12.3456789 becomes 12.3457.
const PlotCase kPlotCases[] = {
    {"diameter_in_nm", "diameter", 1e-08, 2.5e-06, true, "10 2500"},
    {"mobility_in_cm2", "mobility", 0.0001, 0.0002, false, "1 2"},
    {"six_digits", "diameter", 1.23456789e-8, 3e-7, false, "12.3457 300"},
};

class PlotToField : public ::testing::TestWithParam<PlotCase>
{
};

// A plot shows either the total or the part between its limits, so one flag is the opposite of the
// other. The limits are carried over in both cases. Comparing the whole map also catches keys that
// shouldn't be there.
TEST_P(PlotToField, LimitsInExportUnits)
{
    const PlotCase &c = GetParam();
    const QVariantList fields = exportFieldsFromViews(
        QVariantList{fractionPlotWithLimits(c.scale, c.lower, c.upper, c.total)});
    ASSERT_EQ(fields.size(), 1);
    const QVariantMap expected{{QStringLiteral("type"), QStringLiteral("concentration")},
                               {QStringLiteral("spectra"), QStringList{"hash-ions-pos"}},
                               {QStringLiteral("concentration_type"), QStringLiteral("surface")},
                               {QStringLiteral("total_concentration_enabled"), c.total},
                               {QStringLiteral("decade_fractions_enabled"), false},
                               {QStringLiteral("custom_fractions_enabled"), !c.total},
                               {QStringLiteral("custom_fractions_scale"), QLatin1String(c.scale)},
                               {QStringLiteral("custom_fractions_data"), QLatin1String(c.data)}};
    EXPECT_EQ(fields[0].toMap(), expected);
}

INSTANTIATE_TEST_SUITE_P(Plots, PlotToField, ::testing::ValuesIn(kPlotCases),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

TEST(PlotToField, OnlyFractionScatterPlotsInLayoutOrder)
{
    // Has valid limits and is a scatter plot too; just its inner type differs, so that type must
    // be what rules it out.
    QVariantMap electrometer = fractionPlotWithLimits("diameter", 1e-9, 2e-9, false);
    QVariantMap settings = electrometer.value(QStringLiteral("settings")).toMap();
    settings.insert(QStringLiteral("type"), QStringLiteral("electrometer"));
    electrometer.insert(QStringLiteral("settings"), settings);
    // The two fraction plots stand among other views, mobility before diameter, and the fields
    // must come out in that order.
    const QVariantList views{QVariantMap{{QStringLiteral("type"), QStringLiteral("spectrogram")}},
                             fractionPlotWithLimits("mobility", 0.0001, 0.0002, false),
                             QVariantMap{{QStringLiteral("type"), QStringLiteral("opmode")}},
                             electrometer, fractionPlotWithLimits("diameter", 1e-9, 2e-9, false)};
    const QVariantList fields = exportFieldsFromViews(views);
    ASSERT_EQ(fields.size(), 2);
    EXPECT_EQ(fields[0].toMap().value(QStringLiteral("custom_fractions_scale")),
              QStringLiteral("mobility"));
    EXPECT_EQ(fields[1].toMap().value(QStringLiteral("custom_fractions_data")),
              QStringLiteral("1 2"));
    // Views without a fraction plot give an empty list, not a field with defaults.
    EXPECT_TRUE(exportFieldsFromViews(QVariantList{views[0]}).isEmpty());
}

} // namespace
