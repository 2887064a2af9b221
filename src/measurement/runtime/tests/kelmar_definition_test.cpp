/*
 * Loads instrument packages from YAML files and checks the definition built from them, or the
 * error that ends the load. One test reads the fixture package as it stands; the others write a
 * changed copy to a temporary folder, load it and look at the effect of that change. The
 * definition links its parts by shared pointers, so many checks compare pointers to prove that two
 * places refer to the same object. The last test covers readSetting(), which needs no package.
 */
#include "measurement/runtime/kelmar_definition.h"

#include "measurement/runtime/tests/kelmar_package.h"
#include "toval/errors.h"

#include <gtest/gtest.h>

#include <QMap>

#include "support/error_message.h"
#include "support/qt_print.h"

using namespace Spectrometer;
using KelmarPackage::ChangedPackage;
using KelmarPackage::fixtureFile;

namespace {

const QString kFixture = KelmarPackage::fixtureDir();

// Starting text for variants of main.yaml. QByteArray::replace() edits in place, hence the
// QByteArray(kMain) copies below. It does nothing when the search text is not found, so rewording
// a line here can silently turn a test's change into no change.
const QByteArray kMain =
    "instrument_id: kelmar-test-01\n"
    "opmodes: [ions, particles, offset]\n"
    "offset_opmode: offset\n"
    "raw_variable_defs: [diagnostic_variables.yaml, electrometer_variables.yaml]\n"
    "electrometer_def: electrometers.yaml\n";

// One complete list entry ending in a newline, so that two of them joined form a valid list of two
// groups. The number of names has to equal size.
const QByteArray kGroup = "- id: pos\n  size: 2\n  voltages_var: u_pos\n  raw_currents_var: i_pos\n"
                          "  durations_var: t_pos\n  names: [pos1, pos2]\n";

} // namespace

TEST(KelmarDefinition, WorkedExamplePackage)
{
    const KelmarDefinition def = KelmarPackage::loadDefinition(kFixture);
    EXPECT_EQ(def.instrumentId, QStringLiteral("kelmar-test-01"));
    EXPECT_EQ(def.offsetOpmode, QStringLiteral("offset"));
    ASSERT_TRUE(def.metadata);
    const RecordMetadata &meta = *def.metadata;

    ASSERT_EQ(meta.opmodes.size(), 3);
    const char *opmodes[] = {"ions", "particles", "offset"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(meta.opmodes[i].name, QString::fromLatin1(opmodes[i]));
        EXPECT_EQ(meta.opmodes[i].index, i);
        // The flag comes from comparing the name with offset_opmode, here true for the third entry
        // only.
        EXPECT_EQ(meta.opmodes[i].isOffset, i == 2);
    }

    // Sorted by name: flow (0), i_pos (1), pressure (2), t_pos (3), u_pos (4).
    const char *variables[] = {"flow", "i_pos", "pressure", "t_pos", "u_pos"};
    const int sizes[] = {1, 2, 1, 2, 2};
    ASSERT_EQ(def.variables.size(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(def.variables[i]->name, QString::fromLatin1(variables[i]));
        EXPECT_EQ(def.variables[i]->index, i);
        EXPECT_EQ(def.variables[i]->size, sizes[i]);
        // Both containers must hold the same object, not equal copies.
        EXPECT_EQ(def.variablesByName.value(def.variables[i]->name), def.variables[i]);
    }

    ASSERT_EQ(def.groups.size(), 1);
    const ElectrometerGroupDef &pos = def.groups[0];
    EXPECT_EQ(pos.id, QStringLiteral("pos"));
    // The electrometers of a group form a half-open range in the numbering across all groups:
    // first 0 and end 2 cover electrometers 0 and 1.
    EXPECT_EQ(pos.first, 0);
    EXPECT_EQ(pos.end, 2);
    EXPECT_EQ(pos.voltagesVar, def.variables[4]);
    EXPECT_EQ(pos.rawCurrentsVar, def.variables[1]);
    EXPECT_EQ(pos.durationsVar, def.variables[3]);
    EXPECT_EQ(meta.totalElectrometers, 2);
    EXPECT_EQ(meta.electrometerNames,
              (QVector<QString>{QStringLiteral("pos1"), QStringLiteral("pos2")}));
    EXPECT_EQ(meta.electrometerGroups.value(QStringLiteral("pos")), qMakePair(0, 2));

    struct Parameter
    {
        const char *name;
        const char *desc;
        const char *unit;
    };
    const Parameter parameters[] = {{"flow.mean", "Sample flow", "l/min"},
                                    {"flow.stddev", "Sample flow stddev", "l/min"},
                                    {"pressure.mean", "Sample pressure", "hPa"},
                                    {"pressure.stddev", "Sample pressure stddev", "hPa"}};
    // Two parameters, mean and stddev, for each of flow and pressure. The variables that the
    // electrometer group refers to (i_pos, t_pos and u_pos) yield none.
    ASSERT_EQ(meta.parameters.size(), 4);
    EXPECT_EQ(meta.parameters, def.derivedVariables);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(meta.parameters[i]->name, QString::fromLatin1(parameters[i].name));
        EXPECT_EQ(meta.parameters[i]->desc, QString::fromLatin1(parameters[i].desc));
        EXPECT_EQ(meta.parameters[i]->unit, QString::fromLatin1(parameters[i].unit));
        EXPECT_EQ(meta.parameters[i]->index, i);
        EXPECT_EQ(def.derivedByName.value(meta.parameters[i]->name), meta.parameters[i]);
    }
    ASSERT_EQ(def.derivedSources.size(), 2);
    // Source 1 is pressure, whose results follow the two of flow: mean at parameter 2 and stddev
    // at parameter 3.
    EXPECT_EQ(def.derivedSources[1].source, def.variables[2]);
    EXPECT_EQ(def.derivedSources[1].mean, meta.parameters[2]);
    EXPECT_EQ(def.derivedSources[1].stddev, meta.parameters[3]);

    // Copying a definition shares the metadata and the variables instead of duplicating them, so
    // the pointers stay equal.
    const KelmarDefinition copy = def;
    EXPECT_EQ(copy.metadata, def.metadata);
    EXPECT_EQ(copy.variables[0], def.variables[0]);
}

TEST(KelmarDefinition, ConfigurationErrorsNameTheirPlace)
{
    struct Case
    {
        const char *name;
        // File name to full new content; fixture files not named here are copied unchanged.
        QMap<QString, QByteArray> files;
        const char *message;
    };
    // Each case breaks one rule, and the message must lead to the file and key at fault. For
    // group_size_zero the names are emptied as well, since otherwise the name count would not
    // match either. In the raw_currents and durations cases the variable is appended to a file
    // that already defines it, and the later entry counts: i_pos then has 3 values, and t_pos,
    // given without a size, falls back to 1. An empty opmode list is reported through
    // offset_opmode, because no name can match.
    const Case cases[] = {
        {"offset_not_an_opmode",
         {{"main.yaml", QByteArray(kMain).replace("offset_opmode: offset", "offset_opmode: zero")}},
         "Invalid offset opmode zero at kelmar/main.yaml → offset_opmode"},
        {"no_opmodes",
         {{"main.yaml", QByteArray(kMain).replace("[ions, particles, offset]", "[]")}},
         "Invalid offset opmode offset at kelmar/main.yaml → offset_opmode"},
        {"names_one_short",
         {{"electrometers.yaml", kGroup + QByteArray(kGroup).replace("[pos1, pos2]", "[neg1]")}},
         "Channel name count does not match electrometer count at kelmar/electrometers.yaml → [1]"},
        {"unknown_voltages_var",
         {{"electrometers.yaml",
           QByteArray(kGroup).replace("voltages_var: u_pos", "voltages_var: u_neg")}},
         "Invalid variable u_neg at kelmar/electrometers.yaml → [0] → voltages_var"},
        {"entry_without_unit",
         {{"diagnostic_variables.yaml", "pressure:\n  desc: Sample pressure\n"}},
         "'unit' was not found at kelmar/diagnostic_variables.yaml → pressure"},
        {"variable_size_zero",
         {{"diagnostic_variables.yaml", "flow: {desc: Flow, unit: l/min, size: 0}\n"}},
         "Invalid size 0 at kelmar/diagnostic_variables.yaml → flow → size"},
        // Sized the last-value buffer to 16 GB before it was refused.
        {"variable_size_two_billion",
         {{"diagnostic_variables.yaml", "flow: {desc: Flow, unit: l/min, size: 2000000000}\n"}},
         "Invalid size 2000000000 at kelmar/diagnostic_variables.yaml → flow → size"},
        {"variable_size_past_a_frame",
         {{"diagnostic_variables.yaml", "flow: {desc: Flow, unit: l/min, size: 8190}\n"}},
         "Invalid size 8190 at kelmar/diagnostic_variables.yaml → flow → size"},
        {"group_size_zero",
         {{"electrometers.yaml",
           QByteArray(kGroup).replace("size: 2", "size: 0").replace("[pos1, pos2]", "[]")}},
         "Invalid size 0 at kelmar/electrometers.yaml → [0] → size"},
        {"raw_currents_wrong_size",
         {{"electrometer_variables.yaml",
           fixtureFile(QStringLiteral("electrometer_variables.yaml")) +
               "i_pos: {desc: Current, unit: fA, size: 3}\n"}},
         "Variable i_pos has 3 values but the group has 2 electrometers at "
         "kelmar/electrometers.yaml → [0] → "
         "raw_currents_var"},
        {"durations_default_size",
         {{"electrometer_variables.yaml",
           fixtureFile(QStringLiteral("electrometer_variables.yaml")) +
               "t_pos: {desc: Duration, unit: s}\n"}},
         "Variable t_pos has 1 values but the group has 2 electrometers at "
         "kelmar/electrometers.yaml → [0] → "
         "durations_var"},
        {"variable_file_outside_package",
         {{"main.yaml",
           QByteArray(kMain).replace("[diagnostic_variables.yaml,", "[sub/../../x.yaml,")}},
         "File sub/../../x.yaml is outside the instrument package at kelmar/main.yaml → "
         "raw_variable_defs → [0]"},
        {"absolute_electrometer_file",
         {{"main.yaml", QByteArray(kMain).replace("electrometer_def: electrometers.yaml",
                                                  "electrometer_def: /etc/hosts")}},
         "File /etc/hosts is outside the instrument package at kelmar/main.yaml → "
         "electrometer_def"},
        {"missing_instrument_id",
         {{"main.yaml", QByteArray(kMain).replace("instrument_id: kelmar-test-01\n", "")}},
         "'instrument_id' was not found at kelmar/main.yaml"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Owns the temporary folder, so it has to live until the load below has ended.
        ChangedPackage package(c.files);
        // The expected text is decoded as UTF-8 because the arrows in the paths do not exist in
        // Latin-1.
        EXPECT_EQ(TestSupport::messageOf<Toval::Exception>(
                      [&] { KelmarPackage::loadDefinition(package.path()); }),
                  QString::fromUtf8(c.message));
    }
}

TEST(KelmarDefinition, UnreadableFilesEndTheLoad)
{
    {
        // main.yaml itself is valid but names a file that the package does not contain.
        ChangedPackage package(
            {{"main.yaml", QByteArray(kMain).replace("electrometers.yaml", "absent.yaml")}});
        EXPECT_THROW(KelmarPackage::loadDefinition(package.path()), Toval::PackLoaderError);
    }
    {
        // A mapping where a list of groups is expected.
        ChangedPackage package({{"electrometers.yaml", "pos: 1\n"}});
        EXPECT_THROW(KelmarPackage::loadDefinition(package.path()), NodeTypeError);
    }
    {
        // The "---" line splits the text into two YAML documents, each valid alone; a file with
        // more than one is refused.
        ChangedPackage package({{"electrometers.yaml", kGroup + "---\n" + kGroup}});
        EXPECT_THROW(KelmarPackage::loadDefinition(package.path()), NodeError);
    }
}

TEST(KelmarDefinition, OpmodeListedTwiceUnderTheOffsetNameGivesTwoOffsetOpmodes)
{
    // Opmodes are not made unique: each entry keeps its own index, and each one that bears the
    // offset name is flagged.
    ChangedPackage package({{"main.yaml", QByteArray(kMain).replace("[ions, particles, offset]",
                                                                    "[offset, ions, offset]")}});
    const KelmarDefinition def = KelmarPackage::loadDefinition(package.path());
    ASSERT_EQ(def.metadata->opmodes.size(), 3);
    EXPECT_TRUE(def.metadata->opmodes[0].isOffset);
    EXPECT_FALSE(def.metadata->opmodes[1].isOffset);
    EXPECT_TRUE(def.metadata->opmodes[2].isOffset);
    EXPECT_EQ(def.metadata->opmodes[2].index, 2);
}

TEST(KelmarDefinition, GroupsOfTheSameIdCountTwiceButKeepTheLastRange)
{
    // Only the names differ, so both groups have the id "pos". The group list and the totals keep
    // both, 2 + 2 = 4 electrometers, while the map keyed by id keeps the later range, 2 to 4. Code
    // that has to reach all groups must go through the list.
    ChangedPackage package({{"electrometers.yaml",
                             kGroup + QByteArray(kGroup).replace("[pos1, pos2]", "[pos3, pos4]")}});
    const KelmarDefinition def = KelmarPackage::loadDefinition(package.path());
    EXPECT_EQ(def.metadata->totalElectrometers, 4);
    EXPECT_EQ(def.metadata->electrometerNames.size(), 4);
    EXPECT_EQ(def.metadata->electrometerGroups.size(), 1);
    EXPECT_EQ(def.metadata->electrometerGroups.value(QStringLiteral("pos")), qMakePair(2, 4));
    ASSERT_EQ(def.groups.size(), 2);
    EXPECT_EQ(def.groups[1].first, 2);
}

TEST(KelmarDefinition, WithoutDiagnosticVariablesRecordsHaveNoParameters)
{
    // Dropping the file takes flow and pressure away and leaves i_pos, t_pos and u_pos. These feed
    // the electrometer group, so no parameter is derived, and the load still succeeds.
    ChangedPackage package(
        {{"main.yaml", QByteArray(kMain).replace("[diagnostic_variables.yaml, ", "[")}});
    const KelmarDefinition def = KelmarPackage::loadDefinition(package.path());
    EXPECT_EQ(def.variables.size(), 3);
    EXPECT_TRUE(def.metadata->parameters.isEmpty());
    EXPECT_TRUE(def.derivedSources.isEmpty());
}

TEST(KelmarDefinition, LaterVariableFileOverwritesAnEarlierDefinition)
{
    // flow is now defined in two files. The one read later replaces the whole definition, so the
    // count stays at 5, and the derived parameters take their descriptions from the new text.
    ChangedPackage package({{"electrometer_variables.yaml",
                             fixtureFile(QStringLiteral("electrometer_variables.yaml")) +
                                 "flow: {desc: Sheath flow, unit: m3/s}\n"}});
    const KelmarDefinition def = KelmarPackage::loadDefinition(package.path());
    EXPECT_EQ(def.variables.size(), 5);
    const auto flow = def.variablesByName.value(QStringLiteral("flow"));
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow->desc, QStringLiteral("Sheath flow"));
    EXPECT_EQ(flow->unit, QStringLiteral("m3/s"));
    EXPECT_EQ(def.metadata->parameters[1]->desc, QStringLiteral("Sheath flow stddev"));
}

TEST(ReadSetting, ReadsPresentKeysOnly)
{
    // The return value says whether the key is present, not whether its value could be converted.
    // An absent key leaves the target alone, which lets callers preset a default. "abc" is present
    // but is no number, so the call returns true and overwrites the 7 with 0.
    const QVariantMap settings{{QStringLiteral("port"), QStringLiteral("abc")},
                               {QStringLiteral("period"), 250}};
    int number = 7;
    EXPECT_FALSE(readSetting(settings, QStringLiteral("absent"), number));
    EXPECT_EQ(number, 7);
    EXPECT_TRUE(readSetting(settings, QStringLiteral("port"), number));
    EXPECT_EQ(number, 0);
    EXPECT_TRUE(readSetting(settings, QStringLiteral("period"), number));
    EXPECT_EQ(number, 250);

    QString text = QStringLiteral("keep");
    EXPECT_FALSE(readSetting(settings, QStringLiteral("absent"), text));
    EXPECT_EQ(text, QStringLiteral("keep"));
    // The stored integer is converted to the type of the target, giving "250".
    EXPECT_TRUE(readSetting(settings, QStringLiteral("period"), text));
    EXPECT_EQ(text, QStringLiteral("250"));
}
