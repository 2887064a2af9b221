/*
 * Exercises ConcentrationFieldForm through its child widgets, its spectra menu and its settings
 * map. uiInfoWithLetterKinds() supplies the spectra that most forms here offer, while child() and
 * kindAction() reach into a form by object name and by spectrum hash. The FieldLoading cases each
 * load a map with one key and compare the same key in what settings() returns, so clamping,
 * rounding and fallbacks show as a difference between the two.
 */
#include "gui/lumivue/saveexport/concentration_field_form.h"

#include "data/export/tests/export_test_support.h"
#include "data/store/ui_info.h"

#include "support/qt_print.h"

#include "spectra/spectrum_info.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

namespace {

// Kinds named e, d, c, b, a (so the sorted order differs from the given one).
std::shared_ptr<UiInfo> uiInfoWithLetterKinds(int count)
{
    auto info = std::make_shared<UiInfo>();
    UiInfo::DataDescription description;
    for (int i = 0; i < count; ++i) {
        auto kind = std::make_shared<SpectMath::SpectrumInfo>();
        // Counts down from "e": a count of 3 gives e, d, c. Above 5 the names would run past "a"
        // to characters that are no letters.
        kind->name = QString(QChar(u'e' - i));
        kind->hash = QStringLiteral("hash-%1").arg(kind->name);
        description.spectra.append(kind);
    }
    info->setDataDescription(description);
    return info;
}

// Looks a spectrum up by the hash its menu item carries as data, so tests don't depend on menu
// positions. Null when no checkable item has that hash.
QAction *kindAction(ConcentrationFieldForm &form, const QString &hash)
{
    for (QAction *action : form.spectraButton()->menu()->actions()) {
        if (action->isCheckable() && action->data().toString() == hash) {
            return action;
        }
    }
    return nullptr;
}

// Both the class and the object name must match, so renaming a widget of the form breaks the tests
// that look it up here.
template <typename T> T *child(QWidget &form, const char *name)
{
    return form.findChild<T *>(QLatin1String(name));
}

TEST(ConcentrationFieldForm, NewFormHasTheDefaults)
{
    ConcentrationFieldForm form(uiInfoWithLetterKinds(2));
    EXPECT_EQ(form.spectraButton()->text(), QStringLiteral("None selected"));
    EXPECT_EQ(form.treeItemText(), QStringLiteral("number: no spectra"));
    EXPECT_FALSE(child<QDoubleSpinBox>(form, "densitySpinBox")->isEnabled());
    EXPECT_FALSE(child<QDoubleSpinBox>(form, "fromScaleSpinBox")->isEnabled());
    // The whole map is compared: a key added to the form's settings has to be added to these
    // shared defaults too.
    QVariantMap expected = ExportTest::defaultConcentrationField();
    // The form hands its chosen spectra over as a plain list.
    expected.insert(QStringLiteral("spectra"), QVariantList());
    EXPECT_EQ(form.settings().toMap(), expected);
}

TEST(ConcentrationFieldForm, TypeAndScaleChoicesEnableTheirWidgets)
{
    ConcentrationFieldForm form(uiInfoWithLetterKinds(1));
    QSignalSpy textChanged(&form, &ConcentrationFieldForm::treeItemTextChanged);
    auto *type = child<QComboBox>(form, "concentrationTypeComboBox");
    // Choices are found by their stored value, so neither the order nor the wording of the items
    // matters.
    type->setCurrentIndex(type->findData(QStringLiteral("mass")));
    EXPECT_TRUE(child<QDoubleSpinBox>(form, "densitySpinBox")->isEnabled());
    EXPECT_TRUE(child<QLabel>(form, "densityUnitLabel")->isEnabled());
    EXPECT_TRUE(form.treeItemText().startsWith(QStringLiteral("mass:")));
    // One change of the type must be reported once, not once for each widget that it enables.
    EXPECT_EQ(textChanged.count(), 1);
    // Leaving "mass" has to disable the density again, not just choosing it enable it.
    type->setCurrentIndex(type->findData(QStringLiteral("volume")));
    EXPECT_FALSE(child<QDoubleSpinBox>(form, "densitySpinBox")->isEnabled());

    auto *scale = child<QComboBox>(form, "decadeScaleTypeComboBox");
    scale->setCurrentIndex(scale->findData(QStringLiteral("mobility_custom")));
    EXPECT_TRUE(child<QDoubleSpinBox>(form, "toScaleSpinBox")->isEnabled());
    EXPECT_TRUE(child<QLabel>(form, "fromScaleLabel")->isEnabled());
    scale->setCurrentIndex(scale->findData(QStringLiteral("mobility")));
    EXPECT_FALSE(child<QDoubleSpinBox>(form, "toScaleSpinBox")->isEnabled());
}

TEST(ConcentrationFieldForm, SpectraMenuButtonAndTreeText)
{
    ConcentrationFieldForm form(uiInfoWithLetterKinds(5));
    const QList<QAction *> actions = form.spectraButton()->menu()->actions();
    // "Select all", the "Select none" item, a separator and the five kinds.
    ASSERT_EQ(actions.size(), 8);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("Select all"));
    EXPECT_TRUE(actions[2]->isSeparator());
    // The kinds were given as e to a, so "hash-a" in the first place shows that the menu sorts
    // them.
    EXPECT_EQ(actions[3]->data(), QStringLiteral("hash-a"));

    actions[0]->trigger();
    // The button names all five kinds, while the tree text stops after three and adds "...".
    EXPECT_EQ(form.spectraButton()->text(), QStringLiteral("a, b, c, d, e"));
    EXPECT_EQ(form.treeItemText(), QStringLiteral("number: a, b, c, ..."));
    actions[1]->trigger();
    EXPECT_EQ(form.treeItemText(), QStringLiteral("number: no spectra"));

    ConcentrationFieldForm bare(uiInfoWithLetterKinds(0));
    // Without kinds the two commands and the separator are still there.
    EXPECT_EQ(bare.spectraButton()->menu()->actions().size(), 3);
}

// Several kinds are ticked in one opening of the menu; "Select none" closes it.
TEST(ConcentrationFieldForm, SpectraMenuStaysOpenWhileTicking)
{
    ConcentrationFieldForm form(uiInfoWithLetterKinds(3));
    form.show();
    QMenu *menu = form.spectraButton()->menu();
    // popup() returns at once, unlike exec(), so the test can go on and click in the open menu.
    menu->popup(QPoint(0, 0));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
    for (const char *hash : {"hash-c", "hash-e"}) {
        QAction *action = kindAction(form, QLatin1String(hash));
        ASSERT_NE(action, nullptr);
        // A real click at the item's place is needed: trigger() on the action would tick it
        // without passing through the menu's own mouse handling, which is what could close it.
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
        EXPECT_TRUE(action->isChecked()) << hash;
        EXPECT_TRUE(menu->isVisible()) << "after ticking " << hash;
    }
    // The space key acts on the active item, so that one is set first. Ticking by key must keep
    // the menu open as well.
    menu->setActiveAction(kindAction(form, QStringLiteral("hash-d")));
    QTest::keyClick(menu, Qt::Key_Space);
    EXPECT_TRUE(kindAction(form, QStringLiteral("hash-d"))->isChecked());
    EXPECT_TRUE(menu->isVisible());
    // Ticked in the order c, e, d, but listed sorted.
    EXPECT_EQ(form.spectraButton()->text(), QStringLiteral("c, d, e"));

    QAction *none = menu->actions().at(1);
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(none).center());
    EXPECT_FALSE(menu->isVisible());
    EXPECT_EQ(form.spectraButton()->text(), QStringLiteral("None selected"));
}

TEST(ConcentrationFieldForm, LongButtonTextIsElided)
{
    auto info = std::make_shared<UiInfo>();
    UiInfo::DataDescription description;
    // Each name has 29 characters, so five of them joined are far too long for the button.
    for (int i = 0; i < 5; ++i) {
        auto kind = std::make_shared<SpectMath::SpectrumInfo>();
        kind->name = QStringLiteral("a rather long spectrum name %1").arg(i);
        kind->hash = QString::number(i);
        description.spectra.append(kind);
    }
    info->setDataDescription(description);
    ConcentrationFieldForm form(info);
    form.selectAllSpectra();
    const QString text = form.spectraButton()->text();
    // U+2026 is the single ellipsis character, not three dots. The width below is measured in
    // pixels with the button's own font.
    EXPECT_TRUE(text.endsWith(QChar(0x2026))) << text.toStdString();
    EXPECT_LE(QFontMetrics(form.spectraButton()->font()).horizontalAdvance(text), 200);
}

struct FieldLoadCase
{
    // Becomes part of the test's name, so it has to be unique and made of letters, digits and
    // underscores.
    const char *name;
    QVariantMap field;
    const char *key;
    QVariant expected;
};

class FieldLoading : public ::testing::TestWithParam<FieldLoadCase>
{
};

TEST_P(FieldLoading, IsLenient)
{
    const FieldLoadCase &c = GetParam();
    ConcentrationFieldForm form(uiInfoWithLetterKinds(2));
    form.loadSettings(c.field);
    EXPECT_EQ(form.settings().toMap().value(QLatin1String(c.key)), c.expected);
}

// Out of range numbers go to the nearest limit (0 to 1, 500 to 99), a density of 1.234 is rounded
// to 1.23, and unknown words fall back to "number" or "diameter". The scale limits 1000.0 and
// 0.0032 must come back unchanged, as must the line break in the custom data.
const FieldLoadCase kFieldLoadCases[] = {
    {"decade_number_one", {{"decade_fractions_number", 1}}, "decade_fractions_number", 1},
    {"decade_number_twelve", {{"decade_fractions_number", 12}}, "decade_fractions_number", 12},
    {"decade_number_zero", {{"decade_fractions_number", 0}}, "decade_fractions_number", 1},
    {"decade_number_large", {{"decade_fractions_number", 500}}, "decade_fractions_number", 99},
    {"unknown_type", {{"concentration_type", "radius"}}, "concentration_type", "number"},
    {"density_clamped", {{"material_density", 250.0}}, "material_density", 99.99},
    {"density_rounded", {{"material_density", 1.234}}, "material_density", 1.23},
    {"decade_to_above_100_nm", {{"decade_fractions_to", 1000.0}}, "decade_fractions_to", 1000.0},
    {"decade_from_small_mobility",
     {{"decade_fractions_from", 0.0032}},
     "decade_fractions_from",
     0.0032},
    {"unknown_custom_scale",
     {{"custom_fractions_scale", "radius"}},
     "custom_fractions_scale",
     "diameter"},
    {"unknown_hash_dropped",
     {{"spectra", QStringList{"hash-e", "not-loaded"}}},
     "spectra",
     QVariantList{QStringLiteral("hash-e")}},
    {"custom_data_kept",
     {{"custom_fractions_data", "1 3\n10"}},
     "custom_fractions_data",
     "1 3\n10"},
};

INSTANTIATE_TEST_SUITE_P(Maps, FieldLoading, ::testing::ValuesIn(kFieldLoadCases),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

// Loading has to enable the dependent widgets just as choosing by hand does. The second load, of
// an empty value, must disable them again and untick the spectrum left from the first.
TEST(ConcentrationFieldForm, LoadingMassWithACustomRangeEnablesBoth)
{
    ConcentrationFieldForm form(uiInfoWithLetterKinds(2));
    form.loadSettings(
        QVariantMap{{QStringLiteral("concentration_type"), QStringLiteral("mass")},
                    {QStringLiteral("decade_fractions_scale"), QStringLiteral("diameter_custom")},
                    {QStringLiteral("spectra"), QStringList{"hash-d"}}});
    EXPECT_TRUE(child<QDoubleSpinBox>(form, "densitySpinBox")->isEnabled());
    EXPECT_TRUE(child<QDoubleSpinBox>(form, "fromScaleSpinBox")->isEnabled());
    EXPECT_EQ(form.treeItemText(), QStringLiteral("mass: d"));
    EXPECT_TRUE(kindAction(form, QStringLiteral("hash-d"))->isChecked());
    form.loadSettings(QVariant());
    EXPECT_FALSE(child<QDoubleSpinBox>(form, "densitySpinBox")->isEnabled());
    EXPECT_FALSE(kindAction(form, QStringLiteral("hash-d"))->isChecked());
}

} // namespace
