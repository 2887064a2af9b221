/*
 * Checks how ExportSetup completes a setup from YAML or any QVariant, and how setups travel to and
 * from disk. Most tests pass a YAML snippet to loaded(), which parses it and normalizes the first
 * document against two known hashes, and then pick out the part they check with general() or
 * onlyField(). Two table-driven suites cover single keys of the general section and of a
 * concentration field. The plain tests cover defaults, filtering of fields, the file round trip
 * and the messages of ExportSetupError.
 */
#include "data/export/export_setup.h"

#include "toval/yaml.h"

#include "export_test_support.h"

#include "support/error_message.h"
#include "support/qt_print.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Normalization keeps only spectra named here; the expected lists hold them in this order,
// whatever the order in the YAML.
const QStringList kKnown = {QStringLiteral("Paaa"), QStringLiteral("Pbbb")};

QVariantMap loaded(const QByteArray &yaml)
{
    // Text without any document gives an empty list, so an invalid variant is normalized instead
    // of calling front() on nothing.
    const QVariantList documents = Toval::readYaml(yaml);
    return ExportSetup::normalized(documents.isEmpty() ? QVariant() : documents.front(), kKnown);
}

QVariantMap general(const QVariantMap &setup)
{
    return setup.value(QStringLiteral("general")).toMap();
}

QVariantMap onlyField(const QVariantMap &setup)
{
    const QVariantList fields = setup.value(QStringLiteral("fields")).toList();
    // A non-fatal EXPECT, as gtest's ASSERT macros need a function returning void. On an empty
    // list value(0) then gives an invalid variant and so an empty map, not an access out of range.
    EXPECT_EQ(fields.size(), 1);
    return fields.value(0).toMap();
}

TEST(ExportSetupLoad, NothingGivesTheDefaults)
{
    // Compared as a whole map, so an extra key in the general section fails the test just as a
    // missing one does.
    QVariantMap expectedGeneral{
        {QStringLiteral("output_file"), QString()},
        {QStringLiteral("file_name_add_date"), false},
        {QStringLiteral("file_name_add_opmode"), false},
        {QStringLiteral("field_separator"), QStringLiteral("\t")},
        {QStringLiteral("time_format"), QStringLiteral("%Y-%m-%d %H:%M:%s")},
        {QStringLiteral("time_zone"), QStringLiteral("local")},
    };
    for (const QVariant &setup : {QVariant(), QVariant(QStringLiteral("text")),
                                  QVariant(QVariantList{1, 2}), QVariant(QVariantMap())}) {
        // All four inputs run through the same checks; the trace tells which one failed, with a
        // label of its own for the variant that has no type.
        SCOPED_TRACE(setup.typeName() ? setup.typeName() : "invalid");
        const QVariantMap result = ExportSetup::normalized(setup, kKnown);
        EXPECT_EQ(general(result), expectedGeneral);
        EXPECT_EQ(result.value(QStringLiteral("fields")), QVariant(QVariantList()));
        EXPECT_EQ(result.value(QStringLiteral("tessaro_data_export_version")), QVariant(1));
    }
}

// One row of the table: a whole YAML document, the key to look up in its general section and the
// value expected after normalizing.
struct GeneralCase
{
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char *name;
    QByteArray yaml;
    const char *key;
    QVariant expected;
};

class GeneralLoad : public ::testing::TestWithParam<GeneralCase>
{
};

TEST_P(GeneralLoad, HoldsWhatTheFormShows)
{
    const GeneralCase &c = GetParam();
    EXPECT_EQ(general(loaded(c.yaml)).value(QLatin1String(c.key)), c.expected);
}

// Choices must match exactly: '|' falls back to the tab and UTC to local, while ', ' and utc are
// kept. The time format is free text and stays even when empty. A list in place of the general map
// counts as no settings at all.
const GeneralCase kGeneralCases[] = {
    {"unknown_separator", "general: {field_separator: '|'}", "field_separator",
     QStringLiteral("\t")},
    {"comma_blank_separator", "general: {field_separator: ', '}", "field_separator",
     QStringLiteral(", ")},
    {"zone_in_upper_case", "general: {time_zone: UTC}", "time_zone", QStringLiteral("local")},
    {"zone_utc", "general: {time_zone: utc}", "time_zone", QStringLiteral("utc")},
    {"any_time_format_kept", "general: {time_format: 'x %z'}", "time_format",
     QStringLiteral("x %z")},
    {"empty_time_format_kept", "general: {time_format: ''}", "time_format", QString("")},
    {"general_not_a_map", "general: [1, 2]", "time_zone", QStringLiteral("local")},
    {"date_flag", "general: {file_name_add_date: true}", "file_name_add_date", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, GeneralLoad, ::testing::ValuesIn(kGeneralCases),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

// Like GeneralCase, but the YAML is only a "key: value" fragment that must be valid inside a flow
// mapping.
struct FieldCase
{
    const char *name;
    QByteArray field;
    const char *key;
    QVariant expected;
};

class FieldLoad : public ::testing::TestWithParam<FieldCase>
{
};

TEST_P(FieldLoad, HoldsWhatTheFormShows)
{
    const FieldCase &c = GetParam();
    // The fragment "material_density: 500" becomes "fields: [{type: concentration,
    // material_density: 500}]". The type has to be there, since an entry without it is dropped and
    // onlyField() would find none.
    const QVariantMap field = onlyField(loaded("fields: [{type: concentration, " + c.field + "}]"));
    EXPECT_EQ(field.value(QLatin1String(c.key)), c.expected);
}

// Numbers are brought into range: the decade count into 1 to 99 (-3 gives 1, 250 gives 99), the
// density into 0 to 99.99 with two decimals (1.234 gives 1.23). Text where a number belongs gives
// 0. Unknown choices fall back to the default, and mobility_custom is a choice for the decade
// scale but not for the custom one. Repeated hashes are merged.
const FieldCase kFieldCases[] = {
    {"decade_number_zero", "decade_fractions_number: 0", "decade_fractions_number", 1},
    {"decade_number_negative", "decade_fractions_number: -3", "decade_fractions_number", 1},
    {"decade_number_large", "decade_fractions_number: 250", "decade_fractions_number", 99},
    {"decade_number_kept", "decade_fractions_number: 12", "decade_fractions_number", 12},
    {"density_rounded", "material_density: 1.234", "material_density", 1.23},
    {"density_clamped", "material_density: 500", "material_density", 99.99},
    {"density_negative", "material_density: -2", "material_density", 0.0},
    {"density_not_a_number", "material_density: heavy", "material_density", 0.0},
    {"decade_to_rounded", "decade_fractions_to: 12.34567", "decade_fractions_to", 12.3457},
    {"decade_to_above_100_nm", "decade_fractions_to: 1000", "decade_fractions_to", 1000.0},
    {"decade_from_small_mobility", "decade_fractions_from: 0.0032", "decade_fractions_from",
     0.0032},
    {"type_case_differs", "concentration_type: Volume", "concentration_type",
     QStringLiteral("number")},
    {"type_mass", "concentration_type: mass", "concentration_type", QStringLiteral("mass")},
    {"type_radius_not_offered", "concentration_type: radius", "concentration_type",
     QStringLiteral("number")},
    {"decade_scale_custom", "decade_fractions_scale: mobility_custom", "decade_fractions_scale",
     QStringLiteral("mobility_custom")},
    {"decade_scale_unknown", "decade_fractions_scale: radius", "decade_fractions_scale",
     QStringLiteral("diameter")},
    {"custom_scale_custom_not_offered", "custom_fractions_scale: mobility_custom",
     "custom_fractions_scale", QStringLiteral("diameter")},
    {"unknown_hashes_dropped", "spectra: [Pzzz, Pbbb, Paaa, Pbbb]", "spectra",
     QStringList{QStringLiteral("Paaa"), QStringLiteral("Pbbb")}},
    {"custom_data_kept", "custom_fractions_data: \"1 3 10\\n20 30\"", "custom_fractions_data",
     QStringLiteral("1 3 10\n20 30")},
};

INSTANTIATE_TEST_SUITE_P(Cases, FieldLoad, ::testing::ValuesIn(kFieldCases),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

TEST(ExportSetupLoad, KeepsOnlyConcentrationFieldsWithEveryKey)
{
    // Only the third entry survives: the first differs in case, 7 is not a map and the last has no
    // type.
    const QVariantMap setup =
        loaded("fields: [{type: Concentration}, 7, {type: concentration}, {spectra: [Paaa]}]\n"
               "tessaro_data_export_version: 5\n");
    const QVariantMap field = onlyField(setup);
    EXPECT_EQ(field, ExportTest::defaultConcentrationField());
    // The 5 in the input is not carried over; the result states the version of the form it was
    // normalized to.
    EXPECT_EQ(setup.value(QStringLiteral("tessaro_data_export_version")), QVariant(1));
}

TEST(ExportSetupFile, WritesAndReadsBackTheFirstDocument)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.exportsetup"));
    QVariantMap setup = ExportSetup::normalized(QVariant(), kKnown);
    QVariantMap field = ExportSetup::normalizedField(QVariant(), kKnown);
    field.insert(QStringLiteral("spectra"), QStringList{QStringLiteral("Pbbb")});
    // Values that normalizing leaves alone: Pbbb is a known hash and 1.25 has two decimals. With
    // 1.234 the setup read back would hold 1.23 and differ from the one written.
    field.insert(QStringLiteral("material_density"), 1.25);
    setup.insert(QStringLiteral("fields"), QVariantList{field});
    ExportSetup::writeFile(path, setup);
    EXPECT_EQ(ExportSetup::normalized(ExportSetup::readFile(path), kKnown), setup);

    QFile two(dir.filePath(QStringLiteral("two.exportsetup")));
    ASSERT_TRUE(two.open(QIODevice::WriteOnly));
    // The first document says utc because local is also the default, and would not show that the
    // document was read.
    two.write("general: {time_zone: utc}\n---\ngeneral: {time_zone: local}\n");
    // Closed first, so that the buffered bytes are on disk when readFile opens the same path.
    two.close();
    EXPECT_EQ(general(ExportSetup::normalized(ExportSetup::readFile(two.fileName()), kKnown))
                  .value(QStringLiteral("time_zone")),
              QVariant(QStringLiteral("utc")));

    // An empty file is no error: it reads as an invalid variant, which normalized() turns into the
    // defaults.
    QFile none(dir.filePath(QStringLiteral("none.exportsetup")));
    ASSERT_TRUE(none.open(QIODevice::WriteOnly));
    none.close();
    EXPECT_FALSE(ExportSetup::readFile(none.fileName()).isValid());
}

TEST(ExportSetupFile, ReportsFilesThatCannotBeUsed)
{
    QTemporaryDir dir;
    const QString missing = dir.filePath(QStringLiteral("missing.exportsetup"));
    const QString bad = dir.filePath(QStringLiteral("bad.exportsetup"));
    QFile file(bad);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("general: [unclosed\n");
    file.close();
    // The parent folders do not exist, so opening fails whatever rights the user running the test
    // has; writeFile is expected not to create them.
    const QString unwritable = dir.filePath(QStringLiteral("no/such/folder/x.exportsetup"));

    EXPECT_EQ(TestSupport::messageOf<ExportSetupError>([&] { ExportSetup::readFile(missing); }),
              QStringLiteral("Failed to open file %1.").arg(missing));
    // Only the start is compared, as the reason after the colon depends on the YAML parser's
    // wording.
    EXPECT_TRUE(TestSupport::messageOf<ExportSetupError>([&] {
                    ExportSetup::readFile(bad);
                }).startsWith(QStringLiteral("Failed to read setup from file %1: ").arg(bad)));
    EXPECT_EQ(TestSupport::messageOf<ExportSetupError>(
                  [&] { ExportSetup::writeFile(unwritable, QVariantMap()); }),
              QStringLiteral("Failed to open file %1 for writing.").arg(unwritable));
}

} // namespace
