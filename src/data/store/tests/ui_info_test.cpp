/*
 * Checks the colours, titles, variables and sort order that UiInfo derives or keeps, and the grid
 * layouts it reads from a YAML file in a package. The UiInfo tests feed in descriptions built with
 * StoreFixtures, then read the public tables and count signals with QSignalSpy. The layout tests
 * write YAML into a temporary directory, open it as a pack and compare either the parsed result or
 * the text of the exception. Many expected colours depend on the order of UiInfo's palettes, so
 * reordering those changes these tests too.
 */
#include "data/store/ui_info.h"

#include "store_fixtures.h"

#include "toval/errors.h"
#include "toval/pack_loader.h"

#include "support/error_message.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

namespace {

using namespace StoreFixtures;

std::shared_ptr<Spectrometer::RecordMetadata> metadataWithOpmodes(const QStringList &names)
{
    auto metadata = std::make_shared<Spectrometer::RecordMetadata>();
    for (int i = 0; i < names.size(); ++i) {
        metadata->opmodes.append({i, names[i], names[i] == QLatin1String("offset")});
    }
    return metadata;
}

TEST(UiInfo, OpmodeColoursAreFixedByNameAndWrapThePaletteForOthers)
{
    UiInfo ui;
    // Fixed names use up no palette entry: x and y get entries 0 and 1 although offset and ions
    // come before them.
    ui.setDataDescription(
        {metadataWithOpmodes({"offset", "ions", "x", "y", "particles", "alterch"}), {}, {}});
    EXPECT_EQ(ui.opmodeColors, (QVector<QColor>{tangoButter3, tangoScarletRed3, tangoPlum3,
                                                tangoChocolate3, tangoSkyBlue3, tangoChameleon3}));

    // The palette has 17 colours and none of these names, 19 with the one inserted below, is a
    // fixed one, so index 16 gets the last entry and index 17 starts again at entry 0.
    QStringList many;
    for (int i = 0; i < 18; ++i) {
        many << QStringLiteral("mode%1").arg(i);
    }
    many.insert(3, QStringLiteral("Offset")); // names compare case-sensitively
    ui.setDataDescription({metadataWithOpmodes(many), {}, {}});
    ASSERT_EQ(ui.opmodeColors.size(), 19);
    EXPECT_EQ(ui.opmodeColors[3], tangoButter2) << "fourth palette colour, not the offset colour";
    EXPECT_EQ(ui.opmodeColors[16], tangoOrange1);
    EXPECT_EQ(ui.opmodeColors[17], tangoPlum3) << "the 18th unknown name wraps";

    ui.clearDataDescription();
    EXPECT_TRUE(ui.opmodeColors.isEmpty());
}

TEST(UiInfo, SpectrumColoursPreferDefaultsThenTheLeastUsedPaletteColour)
{
    const auto ionsA = kind(QStringLiteral("ions pos"), QStringLiteral("A"));
    const auto ionsB = kind(QStringLiteral("ions pos"), QStringLiteral("B"));
    const auto particles = kind(QStringLiteral("particles"));
    const auto particlesNeg = kind(QStringLiteral("particles neg"));
    const auto other1 = kind(QStringLiteral("other"), QStringLiteral("1"));
    const auto other2 = kind(QStringLiteral("other"), QStringLiteral("2"));

    UiInfo ui;
    // The order of kinds matters, since each takes its colour with those before it already
    // counted. Spectrum colours need no metadata, hence the nullptr.
    ui.setDataDescription({nullptr, {ionsA, ionsB, particles, particlesNeg, other1, other2}, {}});
    struct Case
    {
        const char *name;
        SpectMath::SpectrumInfoPointer kind;
        QColor color;
    };
    // ionsA takes the default for "ions pos", so ionsB falls to the first pos entry. particlesNeg
    // has its own default, but particles already uses that same blue, so it gets the first neg
    // entry, plum. That leaves other1 with the second palette entry; other2 then skips orange,
    // taken by ionsB, and lands on the fourth.
    const Case cases[] = {
        {"default", ionsA, tangoScarletRed1},
        {"default_taken_first_free_pos", ionsB, tangoOrange3},
        {"own_default", particles, tangoSkyBlue3},
        {"default_already_used_first_free_neg", particlesNeg, tangoPlum3},
        {"palette_skips_used_plum", other1, tangoChocolate3},
        {"skips_colours_of_other_palettes_too", other2, tangoButter2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ui.spectrumColors.value(c.kind), c.color);
    }

    // Chosen colours survive rebuilds while the kind stays; vanished kinds are forgotten.
    QSignalSpy updated(&ui, &UiInfo::configUpdated);
    ui.setSpectrumColor(ionsB, Qt::black);
    EXPECT_EQ(updated.count(), 1);
    // ionsB now comes first and would win the default red if its black were not kept; ionsA still
    // holds that red from the first build.
    ui.setDataDescription({nullptr, {ionsB, ionsA}, {}});
    EXPECT_EQ(ui.spectrumColors.value(ionsB), QColor(Qt::black));
    EXPECT_EQ(ui.spectrumColors.value(ionsA), tangoScarletRed1);
    EXPECT_FALSE(ui.spectrumColors.contains(particles));
    EXPECT_EQ(updated.count(), 2);
}

TEST(UiInfo, DisplayNamesTagKindsThatShareAName)
{
    const auto single = kind(QStringLiteral("particles"), QStringLiteral("X"));
    const auto hashOnly1 = kind(QStringLiteral("ions"), {}, QStringLiteral("Pabc1111"));
    const auto hashOnly2 = kind(QStringLiteral("ions"), {}, QStringLiteral("Pabc2222"));
    const auto a1 = kind(QStringLiteral("ions pos"), QStringLiteral("A"), QStringLiteral("P1111"));
    const auto a2 = kind(QStringLiteral("ions pos"), QStringLiteral("A"), QStringLiteral("P2222"));
    auto commented = std::make_shared<SpectMath::SpectrumInfo>(*kind(QStringLiteral("ions pos")));
    commented->inverter_name.clear();
    commented->comment = QStringLiteral("fine");

    UiInfo ui;
    ui.setDataDescription({nullptr, {single, hashOnly1, a1, hashOnly2, a2, commented}, {}});
    struct Case
    {
        const char *name;
        SpectMath::SpectrumInfoPointer kind;
        QString title;
    };
    // Tags are chosen in list order: a1 takes A as it is, and a2 finds A already given and adds
    // the first four characters of its hash. Kinds with neither inverter name nor comment get the
    // bare hash tag, which is not made unique, so both ions kinds read the same.
    const Case cases[] = {
        {"alone", single, "particles"},
        {"hash_tags_even_when_equal_1", hashOnly1, "ions (Pabc)"},
        {"hash_tags_even_when_equal_2", hashOnly2, "ions (Pabc)"},
        {"inverter_name", a1, "ions pos (A)"},
        {"repeated_inverter_name_gets_hash", a2, "ions pos (A P222)"},
        {"comment_when_no_inverter_name", commented, "ions pos (fine)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ui.spectrumTitle(c.kind), c.title);
    }

    ui.setSpectrumComment(single, QStringLiteral("checked"));
    EXPECT_EQ(ui.spectrumTitle(single), QStringLiteral("particles checked"));
    ui.setSpectrumComment(single, QString());
    EXPECT_EQ(ui.spectrumTitle(single), QStringLiteral("particles"));
    ui.setSpectrumComment(a1, QStringLiteral("x"));
    ui.clearSpectrumComments();
    EXPECT_TRUE(ui.spectrumComments.isEmpty());
}

TEST(UiInfo, VariablesAnnounceOnlyChanges)
{
    UiInfo ui;
    QSignalSpy changed(&ui, &UiInfo::variableChanged);
    // An invalid QVariant means removal, so removing a name that was not set changes nothing and
    // must stay silent.
    ui.setVariable(QStringLiteral("unknown"), QVariant());
    EXPECT_EQ(changed.count(), 0);
    ui.setVariable(QStringLiteral("v"), 3);
    ui.setVariable(QStringLiteral("v"), 3);
    EXPECT_EQ(changed.count(), 1);
    ui.setVariable(QStringLiteral("v"), QVariant());
    EXPECT_EQ(changed.count(), 2);
    EXPECT_FALSE(ui.variables.contains(QStringLiteral("v")));
}

TEST(UiInfo, SortedSpectraIsStableByNameInverterAndHash)
{
    const auto b = kind(QStringLiteral("b"));
    const auto a2 = kind(QStringLiteral("a"), QStringLiteral("2"));
    const auto a1 = kind(QStringLiteral("a"), QStringLiteral("1"), QStringLiteral("P9"));
    // Equal to a1 in name, inverter and hash but a separate object. The expected vector compares
    // pointers, so it can tell whether the two kept their input order, a1twin first.
    const auto a1twin = kind(QStringLiteral("a"), QStringLiteral("1"), QStringLiteral("P9"));
    EXPECT_EQ(UiInfo::sortedSpectra({b, a1twin, a2, a1}),
              (QVector<SpectMath::SpectrumInfoPointer>{a1twin, a1, a2, b}));
}

// Gives each test its own temporary package directory and metadata with two parameters, flow at
// index 0 and temp at index 1, which the YAML may name as variables.
class VarGridLayouts : public ::testing::Test
{
protected:
    VarGridLayouts()
    {
        metadata = std::make_shared<Spectrometer::RecordMetadata>();
        for (const char *name : {"flow", "temp"}) {
            auto v = std::make_shared<Spectrometer::SystemVariable>();
            v->name = QString::fromLatin1(name);
            v->index = metadata->parameters.size();
            metadata->parameters.append(v);
        }
    }

    // A null array means that no file is written, which differs from writing an empty one. EXPECT
    // rather than ASSERT is used because ASSERT needs a function returning void.
    QVector<std::shared_ptr<VarGridLayout>> load(const QByteArray &yaml)
    {
        if (!yaml.isNull()) {
            // The file object dies at the end of this block, which flushes and closes it before
            // the pack is opened.
            QFile file(dir.filePath(QStringLiteral("var_grid_layouts.yaml")));
            EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(yaml);
        }
        auto pack = Toval::openPack(dir.path());
        // The name becomes the start of the paths in error messages, which keeps the temporary
        // directory's random name out of the expected texts.
        pack->name = QStringLiteral("pkg");
        return UiInfo::loadVarGridLayouts(metadata, pack);
    }

    QTemporaryDir dir;
    std::shared_ptr<Spectrometer::RecordMetadata> metadata;
};

// Shared by the tests for good and bad input. BadEntriesNameWhatAndWhere edits it by plain text
// replacement that changes every match, so the fragments it searches for should stay unique here.
const QByteArray kLayouts = R"(
cols:
  name: {title: Name, width_str: "Sample flow"}
  value: {title: Value, width: 80}
rows:
  flow:
    name: {text: Flow}
    value: {text: "%.2f / %.1f", variables: [flow, temp], align: right, font_weight: bold,
            color: "#ff0000"}
  empty:
    name: {text: "-", align: center, font_weight: normal, color: steelblue}
layouts:
  - {name: Main, rows: [flow, empty, flow], cols: [name, value]}
  - {name: Values, rows: [flow], cols: [value], first_column_is_header: false}
)";

TEST_F(VarGridLayouts, PackageWithoutTheFileHasNoLayouts)
{
    EXPECT_TRUE(load(QByteArray()).isEmpty());
}

TEST_F(VarGridLayouts, ReadsColumnsRowsAndLayoutsInFileOrder)
{
    const auto layouts = load(kLayouts);
    ASSERT_EQ(layouts.size(), 2);
    const VarGridLayout &main = *layouts[0];
    EXPECT_EQ(main.name, QStringLiteral("Main"));
    EXPECT_TRUE(main.firstColumnIsHeader);
    ASSERT_EQ(main.cols.size(), 2);
    EXPECT_EQ(main.cols[0].name, QStringLiteral("name"));
    EXPECT_EQ(main.cols[0].widthStr, QStringLiteral("Sample flow"));
    EXPECT_EQ(main.cols[0].width, 0);
    EXPECT_EQ(main.cols[1].width, 80);
    ASSERT_EQ(main.rows.size(), 3);
    EXPECT_EQ(main.rows[0], main.rows[2]) << "a row used twice is shared";

    const VarGridCell value = main.rows[0]->value(QStringLiteral("value"));
    EXPECT_EQ(value.text, QStringLiteral("%.2f / %.1f"));
    ASSERT_EQ(value.variables.size(), 2);
    EXPECT_EQ(value.variables[1], metadata->parameters[1]);
    // 2 is Qt::AlignRight and the 4 below is Qt::AlignHCenter; the 0 further down means that the
    // cell set no alignment.
    EXPECT_EQ(value.align, 2);
    EXPECT_TRUE(value.bold);
    EXPECT_EQ(value.color, QColor(255, 0, 0));

    const VarGridCell dash = main.rows[1]->value(QStringLiteral("name"));
    EXPECT_EQ(dash.align, 4);
    EXPECT_FALSE(dash.bold);
    EXPECT_EQ(dash.color, QColor(QStringLiteral("steelblue")));
    EXPECT_FALSE(main.rows[1]->contains(QStringLiteral("value")));
    EXPECT_EQ(main.rows[0]->value(QStringLiteral("name")).align, 0);
    EXPECT_FALSE(main.rows[0]->value(QStringLiteral("name")).color.isValid());

    EXPECT_FALSE(layouts[1]->firstColumnIsHeader);
}

// Bad values are configuration errors; missing keys and wrong types are the node's own errors.
TEST_F(VarGridLayouts, BadEntriesNameWhatAndWhere)
{
    enum class Raised
    {
        Configuration,
        Node
    };
    struct Case
    {
        const char *name;
        QByteArray from, to;
        Raised raised;
        QString message;
    };
    // A bad variable is reported at the whole list, while a bad row or column name is reported
    // with its index, here [1], because the loader takes the path of the single node. The text
    // removed for missing_title includes the comma, so the YAML still parses.
    const Case cases[] = {
        {"unknown_variable", "[flow, temp]", "[flow, pressure]", Raised::Configuration,
         "Invalid variable \"pressure\" specified at pkg/var_grid_layouts.yaml → rows → flow → "
         "value → variables"},
        {"bad_align", "align: right", "align: middle", Raised::Configuration,
         "Invalid value \"middle\" for pkg/var_grid_layouts.yaml → rows → flow → value → align"},
        {"bad_weight", "font_weight: bold", "font_weight: heavy", Raised::Configuration,
         "Invalid value \"heavy\" for pkg/var_grid_layouts.yaml → rows → flow → value → "
         "font_weight"},
        {"bad_color", "\"#ff0000\"", "\"#ff00\"", Raised::Configuration,
         "Invalid value \"#ff00\" for pkg/var_grid_layouts.yaml → rows → flow → value → color"},
        {"unknown_row", "[flow, empty, flow]", "[flow, nothing]", Raised::Configuration,
         "Invalid row \"nothing\" specified at pkg/var_grid_layouts.yaml → layouts → [0] → rows "
         "→ [1]"},
        {"unknown_column", "cols: [value]", "cols: [value, unit]", Raised::Configuration,
         "Invalid column \"unit\" specified at pkg/var_grid_layouts.yaml → layouts → [1] → cols "
         "→ [1]"},
        {"missing_title", "title: Value, ", "", Raised::Node,
         "'title' was not found at pkg/var_grid_layouts.yaml → cols → value"},
        {"missing_layouts", "layouts:", "other:", Raised::Node,
         "'layouts' was not found at pkg/var_grid_layouts.yaml"},
        {"width_not_a_number", "width: 80", "width: wide", Raised::Node,
         "'pkg/var_grid_layouts.yaml → cols → value → width' must be int, but was QString"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray yaml = kLayouts;
        // Stops if the fragment is no longer in kLayouts; the replacement would then do nothing
        // and the case would load valid input.
        ASSERT_GE(yaml.indexOf(c.from), 0);
        yaml.replace(c.from, c.to);
        const auto loadIt = [&] { load(yaml); };
        EXPECT_EQ(c.raised == Raised::Node
                      ? TestSupport::messageOf<NodeError>(loadIt)
                      : TestSupport::messageOf<Spectrometer::ConfigurationError>(loadIt),
                  c.message);
    }
}

} // namespace
