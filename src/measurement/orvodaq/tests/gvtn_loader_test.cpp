/*
 * Checks GvtnLoader, which turns a package's YAML configuration into the driver's settings and the
 * record metadata, against a fixture package and altered copies of it. A test that needs a
 * variation takes the fixture's text, edits a fragment, writes the result to a temporary package
 * folder and constructs the loader on that folder. Loading happens in the constructor, so a test
 * either reads the loader's two public results or expects the construction to throw. The tests of
 * valid input come first; a parameterized suite then swaps one fragment per case and compares the
 * complete error message, including the path to the offending setting.
 */
#include "measurement/orvodaq/gvtn_loader.h"

#include "measurement/orvodaq/tests/orvodaq_test_support.h"
#include "toval/errors.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <cmath>

#include "support/error_message.h"
#include "support/qt_print.h"

using namespace Spectrometer;
using OrvoDaqTest::kFixture;

namespace {

// The leading part of the paths in expected error messages: the pack name that namedPack() sets,
// then the file's name. It has to change together with that name. Further constants below are
// built from it, so it must stay defined above them.
const QString kFile = QStringLiteral("orvo/measurement_conf.yaml");
const QString kArrow = QStringLiteral(" \u2192 ");

// Gives an empty string when the fixture cannot be opened. The edits that follow then fail their
// check that the fragment is present, instead of passing on an empty configuration.
QString fixtureText()
{
    QFile file(kFixture + QStringLiteral("/measurement_conf.yaml"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Opens the folder under a fixed name. A temporary folder is called something else on each run,
// while the expected messages start with "orvo/", so the name is set before the loader sees the
// pack.
std::shared_ptr<Toval::PackLoader> namedPack(const QString &path)
{
    auto pack = Toval::openPack(path);
    pack->name = QStringLiteral("orvo");
    return pack;
}

// A package folder holding one configuration file with the given text.
class Package
{
public:
    // The folder exists before the body runs, because m_dir is a member. An empty file name leaves
    // the folder without a file. The QFile is closed, and so flushed, when its block ends, before
    // a test can call pack().
    Package(const QString &text, const QString &fileName = QStringLiteral("measurement_conf.yaml"))
    {
        QFile file(m_dir.filePath(fileName));
        if (!fileName.isEmpty() && file.open(QIODevice::WriteOnly)) {
            file.write(text.toUtf8());
        }
    }
    // Opens the folder anew at each call. The Package has to outlive the loading, since its
    // destructor removes the folder.
    std::shared_ptr<Toval::PackLoader> pack() const { return namedPack(m_dir.path()); }

private:
    QTemporaryDir m_dir;
};

// Swaps a fragment of the fixture's text, at each place where it occurs; an empty `to` deletes it.
// The presence check keeps a test from quietly running on an unchanged configuration after the
// fixture has been edited. It is not fatal: the test is marked as failed and goes on with the
// unaltered text.
QString replaced(const QString &from, const QString &to)
{
    QString text = fixtureText();
    EXPECT_TRUE(text.contains(from)) << from.toStdString();
    return text.replace(from, to);
}

// `name` `count` times, as the items of a YAML flow list.
QString repeated(const QString &name, int count)
{
    // With "flow" and 3 this gives "flow, flow, flow". The join puts no separator after the last
    // item, so the result fits between the brackets of a list; a count of 0 gives an empty string.
    QStringList names;
    for (int i = 0; i < count; ++i) {
        names.append(name);
    }
    return names.join(QStringLiteral(", "));
}

} // namespace

// Pins what a complete, valid configuration turns into. The expected numbers are those of the
// fixture file, so the two must be edited together. Sizes are asserted fatally ahead of the
// element checks, so that a short list ends the test instead of being read past its end.
TEST(GvtnLoader, ReadsTheFixturePackage)
{
    const GvtnLoader loader(namedPack(kFixture));
    // References into the loader, which must therefore live as long as they are used.
    const OrvoDaqSettings &s = loader.settings;
    const RecordMetadata &m = loader.metadata;

    EXPECT_EQ(s.generation, 2);
    EXPECT_EQ(s.tickFrequency, 10000.0);
    EXPECT_EQ(s.timePadding, 3);
    EXPECT_EQ(s.instrumentName, QStringLiteral("ORVO-SIM"));

    ASSERT_EQ(s.electrometerChannels.size(), 4);
    EXPECT_EQ(s.electrometerChannels[1].ext, 1);
    EXPECT_EQ(s.electrometerChannels[1].index, 1);
    EXPECT_EQ(m.totalElectrometers, 4);
    EXPECT_EQ(m.electrometerNames,
              (QVector<QString>{QStringLiteral("pos 1"), QStringLiteral("pos 2"),
                                QStringLiteral("neg 1"), QStringLiteral("neg 2")}));
    // capacity × corr from the file: 2 × 1.5, 2 × 1, 1 × 1, 1 × 0.5.
    ASSERT_EQ(s.electrometerFactors.size(), 4u);
    EXPECT_DOUBLE_EQ(s.electrometerFactors(0), 3.0);
    EXPECT_DOUBLE_EQ(s.electrometerFactors(3), 0.5);

    // "neg" sorts before "pos", so it is group 0.
    EXPECT_EQ(s.electrometerGroups, (QVector<int>{1, 1, 0, 0}));
    // The file gives a group by its first and last electrometer, both included, while the metadata
    // holds the end as one past the last: [0, 1] becomes (0, 2) and [2, 3] becomes (2, 4).
    EXPECT_EQ(m.electrometerGroups.value(QStringLiteral("pos")), qMakePair(0, 2));
    EXPECT_EQ(m.electrometerGroups.value(QStringLiteral("neg")), qMakePair(2, 4));

    ASSERT_EQ(m.opmodes.size(), 3);
    EXPECT_EQ(m.opmodes[2].name, QStringLiteral("offset"));
    EXPECT_TRUE(m.opmodes[2].isOffset);
    EXPECT_FALSE(m.opmodes[0].isOffset);
    // The same opmode is reachable in two ways: by position in the metadata, by name in the
    // settings. Both have to carry the offset mark.
    EXPECT_TRUE(s.opmodes.value(QStringLiteral("offset")).isOffset);
    EXPECT_EQ(s.opmodes.value(QStringLiteral("particles")).index, 1);
    EXPECT_EQ(s.offsetOpmode, QStringLiteral("offset"));

    ASSERT_EQ(m.parameters.size(), 7);
    EXPECT_EQ(m.parameters[1]->name, QStringLiteral("flow"));
    EXPECT_EQ(m.parameters[1]->desc, QStringLiteral("Sample flow"));
    EXPECT_EQ(m.parameters[1]->unit, QStringLiteral("l/min"));
    // Views read a record's value of a parameter at its index: its place in "use".
    const QStringList use{"temperature", "flow",     "flow_target", "pump",
                          "heater",      "interval", "ticks"};
    for (int i = 0; i < m.parameters.size(); ++i) {
        EXPECT_EQ(m.parameters[i]->name, use[i]);
        EXPECT_EQ(m.parameters[i]->index, i) << use[i].toStdString();
        EXPECT_EQ(m.parameters[i]->size, 1);
    }

    // The index of a persistent parameter is its place in "use", not its place in this shorter
    // list: flow_target is first here but has index 2.
    ASSERT_EQ(s.persistentParameters.size(), 2);
    EXPECT_EQ(s.persistentParameters[0].name, QStringLiteral("flow_target"));
    EXPECT_EQ(s.persistentParameters[0].index, 2);
    EXPECT_EQ(s.persistentParameters[0].defaultValue, 1.5);
    EXPECT_EQ(s.persistentParameters[1].name, QStringLiteral("heater"));
    // NaN compares unequal to itself, so EXPECT_EQ could not check this value.
    EXPECT_TRUE(std::isnan(s.persistentParameters[1].defaultValue));

    ASSERT_EQ(s.parameterChannels.size(), 2);
    EXPECT_EQ(s.parameterChannels[1].chn, 8);
    EXPECT_EQ(s.parameterChannels[1].mux, 2);
    EXPECT_EQ(s.parameterChannels[1].index, 1);

    ASSERT_EQ(s.controlChannels.size(), 1);
    const ControlChannel &pump = s.controlChannels[0];
    // A control channel mixes two numberings. Its own index and its target are places in "use"
    // (pump 3, flow_target 2), while its input is a place in the "measure" list. That is why an
    // input that is in use but not measured is refused in the error cases below.
    EXPECT_EQ(pump.index, 3);
    EXPECT_EQ(pump.input, 1); // "flow" is the second measured parameter
    EXPECT_EQ(pump.target, 2);
    EXPECT_EQ(pump.dac, 2);
    EXPECT_EQ(pump.label, QStringLiteral("Pump"));
    EXPECT_EQ(pump.kp, 1.0);
    EXPECT_EQ(pump.ki, 0.5);
    EXPECT_EQ(pump.kd, 0.25);

    ASSERT_EQ(s.dacOutputs.size(), 1);
    EXPECT_EQ(s.dacOutputs[0].index, 4);
    EXPECT_EQ(s.dacOutputs[0].dac, 3);
    // These two are also places in "use": interval is the sixth name and ticks the seventh,
    // counted from 0.
    EXPECT_EQ(s.timeParameter, 5);
    EXPECT_EQ(s.ticksParameter, 6);

    EXPECT_TRUE(m.instrumentConfiguration.isEmpty());
    EXPECT_TRUE(m.variants.isEmpty());
}

// Without the entry for index 2 the indices are 0, 1 and 3, and the count is the largest plus one,
// 4. The vectors by index keep a slot for the gap, with an empty name and a factor of 0, while the
// channel list holds just the three configured entries. The group [2, 3] remains valid because its
// upper index is still below 4.
TEST(GvtnLoader, ElectrometerIndicesWithAGapCountToTheLargest)
{
    const Package package(
        replaced(QStringLiteral("  - {index: 2, chn: 0, ext: 2, capacity: 1.0, corr: 1.0, name: "
                                "neg 1}\n"),
                 QString()));
    const GvtnLoader loader(package.pack());
    EXPECT_EQ(loader.metadata.totalElectrometers, 4);
    EXPECT_EQ(loader.metadata.electrometerNames.value(2), QString());
    EXPECT_EQ(loader.settings.electrometerFactors(2), 0.0);
    EXPECT_EQ(loader.settings.electrometerChannels.size(), 3);
}

// Index 254 gives a count of 255, the most the board can measure; 255 is refused in the error
// cases. The fixture also measures two parameters, so the limit on measured channels must count
// the four configured electrometers and not the 255 slots, or 255 + 2 would be refused here.
TEST(GvtnLoader, LastElectrometerIndexTheBoardCanMeasureIsAccepted)
{
    const Package package(
        replaced(QStringLiteral("{index: 3,"), QStringLiteral("{index: 254,"))
            .replace(QStringLiteral("neg: [2, 3]"), QStringLiteral("neg: [2, 254]")));
    const GvtnLoader loader(package.pack());
    EXPECT_EQ(loader.metadata.totalElectrometers, 255);
    EXPECT_EQ(loader.settings.electrometerFactors.size(), 255u);
    EXPECT_DOUBLE_EQ(loader.settings.electrometerFactors(254), 0.5);
}

// The upper index 3 is the last one below the count of 4, so this is the widest range the group
// condition admits. With one group left, its number is 0 for each electrometer.
TEST(GvtnLoader, GroupCoveringAllElectrometersIsAccepted)
{
    const Package package(replaced(QStringLiteral("  pos: [0, 1]\n  neg: [2, 3]\n"),
                                   QStringLiteral("  all: [0, 3]\n")));
    const GvtnLoader loader(package.pack());
    EXPECT_EQ(loader.metadata.electrometerGroups.value(QStringLiteral("all")), qMakePair(0, 4));
    EXPECT_EQ(loader.settings.electrometerGroups, (QVector<int>{0, 0, 0, 0}));
}

// Removes the optional lines together, so each default has to hold without the others. An absent
// parameter index becomes -1, since 0 is a valid place in "use". The "measure" list is untouched,
// hence the two parameter channels at the end.
TEST(GvtnLoader, OptionalKeysTakeTheirDefaults)
{
    QString text = fixtureText();
    for (const char *line :
         {"generation: 2\n", "time_padding: 3\n", "instrument_name: ORVO-SIM\n",
          "control: [pump]\n", "dac: [heater]\n", "time: interval\n", "ticks: ticks\n"}) {
        // A fatal check, so a line that the fixture no longer contains ends the test before a
        // default is compared with a value that is still set.
        ASSERT_TRUE(text.contains(QLatin1String(line))) << line;
        text.remove(QLatin1String(line));
    }
    const Package package(text);
    const GvtnLoader loader(package.pack());
    const OrvoDaqSettings &s = loader.settings;
    EXPECT_EQ(s.generation, 1);
    EXPECT_EQ(s.timePadding, 0);
    EXPECT_TRUE(s.instrumentName.isEmpty());
    EXPECT_TRUE(s.controlChannels.isEmpty());
    EXPECT_TRUE(s.dacOutputs.isEmpty());
    EXPECT_EQ(s.timeParameter, -1);
    EXPECT_EQ(s.ticksParameter, -1);
    EXPECT_EQ(s.parameterChannels.size(), 2);
}

// Channel, ext and mux numbers keep eight bits and the time padding sixteen: larger values wrap
// round and are neither clamped nor refused. An electrometer index out of range, by contrast, is
// an error.
TEST(GvtnLoader, WideValuesKeepTheirLowBits)
{
    QString text = replaced(QStringLiteral("{index: 0, chn: 0, ext: 0,"),
                            QStringLiteral("{index: 0, chn: 300, ext: 257,"));
    text.replace(QStringLiteral("time_padding: 3"), QStringLiteral("time_padding: 70000"));
    text.replace(QStringLiteral("measure: [8, 1]"), QStringLiteral("measure: [264, 513]"));
    const Package package(text);
    const GvtnLoader loader(package.pack());
    const OrvoDaqSettings &s = loader.settings;
    // 300 - 256, 257 - 256, 264 - 256, 513 - 2 × 256 and 70000 - 65536.
    EXPECT_EQ(s.electrometerChannels[0].chn, 44);
    EXPECT_EQ(s.electrometerChannels[0].ext, 1);
    EXPECT_EQ(s.parameterChannels[0].chn, 8);
    EXPECT_EQ(s.parameterChannels[0].mux, 1);
    EXPECT_EQ(s.timePadding, 4464);
}

// The folder holds the fixture's text under the older name alone, so a successful load shows that
// the loader falls back to it.
TEST(GvtnLoader, ReadsTheOlderFileNameWhenTheNewOneIsMissing)
{
    const Package package(fixtureText(), QStringLiteral("configuration.yaml"));
    const GvtnLoader loader(package.pack());
    EXPECT_EQ(loader.metadata.totalElectrometers, 4);
}

// The folder is not empty: it holds a YAML file of another name, which the loader must not pick up
// in place of the two it knows.
TEST(GvtnLoader, PackageWithoutEitherFileFailsWithTheReadError)
{
    const Package package(QString(), QStringLiteral("other.yaml"));
    EXPECT_THROW(GvtnLoader loader(package.pack()), Toval::PackLoaderError);
}

// One altered fragment and the message it must produce. The name becomes part of the test's name,
// so it must be unique within the suite and consist of letters, digits and underscores, as
// GoogleTest demands.
struct LoaderErrorCase
{
    const char *name;
    QString from;
    QString to;
    QString message;
};

class GvtnLoaderErrors : public ::testing::TestWithParam<LoaderErrorCase>
{
};

// The loader is constructed inside the callable, so that its exception reaches messageOf. The
// whole message is compared, so a change of wording or of the path in the loader has to be
// repeated in the cases.
TEST_P(GvtnLoaderErrors, NameTheProblem)
{
    const LoaderErrorCase &c = GetParam();
    const Package package(replaced(c.from, c.to));
    EXPECT_EQ(TestSupport::messageOf<Toval::Exception>([&] { GvtnLoader loader(package.pack()); }),
              c.message);
}

const QString kFormat4 = QStringLiteral("format: 4\n");
const QString kNegGroup = QStringLiteral("neg: [2, 3]");
const QString kCondition = QStringLiteral(
    "Condition 0 <= 'lower index' < 'upper index' < 'channel count' not met for group defined "
    "at '%1'");
// %1 takes the index and %2 the path, in that order of the arg() calls.
const QString kBeyondBoard =
    QStringLiteral("Electrometer index %1 is beyond the 255 channels the board can measure at %2");
// "[3]" is the entry's position in the list, counted from 0, not its index value: it stays [3]
// when a case sets that entry's index to 255.
const QString kIndex3Path = kFile + kArrow + QStringLiteral("electrometers") + kArrow +
                            QStringLiteral("[3]") + kArrow + QStringLiteral("index");
const QString kTicks = QStringLiteral("tick_frequency: 10000\n");
// The %1 left in the joined text is filled in by each case with the value as the message prints
// it, such as -10000, nan or inf.
const QString kInvalidTicks = QStringLiteral("Invalid tick frequency %1 at ") + kFile + kArrow +
                              QStringLiteral("tick_frequency");
const QString kNegPath = kFile + kArrow + QStringLiteral("groups") + kArrow + QStringLiteral("neg");

// Several cases sit just past a limit. A missing format is reported as 0. Repeated names count
// each time: 4 electrometers and 252 times "flow" make 256 channels, one over 255, and 256 times
// "pump" is one over for control. For the groups, [0, 4] fails because 4 is not below the count of
// 4, and [3, 3] because the lower index must be less than the upper, even though the upper one is
// included. The last argument names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, GvtnLoaderErrors,
    ::testing::Values(
        LoaderErrorCase{"missing_format", kFormat4, QString(),
                        QStringLiteral("Unsupported instrument file format: 0. (Supported min: 4, "
                                       "max: 4)")},
        LoaderErrorCase{"format_3", kFormat4, QStringLiteral("format: 3\n"),
                        QStringLiteral("Unsupported instrument file format: 3. (Supported min: 4, "
                                       "max: 4)")},
        LoaderErrorCase{"format_5", kFormat4, QStringLiteral("format: 5\n"),
                        QStringLiteral("Unsupported instrument file format: 5. (Supported min: 4, "
                                       "max: 4)")},
        LoaderErrorCase{"missing_tick_frequency", QStringLiteral("tick_frequency: 10000\n"),
                        QString(), QStringLiteral("'tick_frequency' was not found at ") + kFile},
        LoaderErrorCase{"negative_electrometer_index", QStringLiteral("{index: 3,"),
                        QStringLiteral("{index: -1,"),
                        QStringLiteral("Electrometer index must not be negative at ") + kFile +
                            kArrow + QStringLiteral("electrometers") + kArrow +
                            QStringLiteral("[3]") + kArrow + QStringLiteral("index")},
        LoaderErrorCase{"electrometer_index_past_the_board", QStringLiteral("{index: 3,"),
                        QStringLiteral("{index: 255,"), kBeyondBoard.arg(255).arg(kIndex3Path)},
        // Sized the record vectors to 2e9 entries before it was refused.
        LoaderErrorCase{"electrometer_index_two_billion", QStringLiteral("{index: 3,"),
                        QStringLiteral("{index: 2000000000,"),
                        kBeyondBoard.arg(2000000000).arg(kIndex3Path)},
        // index + 1 overflowed and a factor was written far past the vector.
        LoaderErrorCase{"electrometer_index_int_max", QStringLiteral("{index: 3,"),
                        QStringLiteral("{index: 2147483647,"),
                        kBeyondBoard.arg(2147483647).arg(kIndex3Path)},
        LoaderErrorCase{"measured_slots_past_the_board",
                        QStringLiteral("measure: [temperature, flow]"),
                        QStringLiteral("measure: [") + repeated(QStringLiteral("flow"), 252) +
                            QStringLiteral("]"),
                        QStringLiteral("The board measures at most 255 channels, but 4 "
                                       "electrometers and 252 parameters are configured at ") +
                            kFile + kArrow + QStringLiteral("measure")},
        LoaderErrorCase{"control_channels_past_the_board", QStringLiteral("control: [pump]"),
                        QStringLiteral("control: [") + repeated(QStringLiteral("pump"), 256) +
                            QStringLiteral("]"),
                        QStringLiteral("The board controls at most 255 channels, but 256 are "
                                       "configured at ") +
                            kFile + kArrow + QStringLiteral("control")},
        LoaderErrorCase{"tick_frequency_zero", kTicks, QStringLiteral("tick_frequency: 0\n"),
                        kInvalidTicks.arg(QStringLiteral("0"))},
        LoaderErrorCase{"tick_frequency_negative", kTicks,
                        QStringLiteral("tick_frequency: -10000\n"),
                        kInvalidTicks.arg(QStringLiteral("-10000"))},
        LoaderErrorCase{"tick_frequency_nan", kTicks, QStringLiteral("tick_frequency: .nan\n"),
                        kInvalidTicks.arg(QStringLiteral("nan"))},
        LoaderErrorCase{"tick_frequency_infinite", kTicks, QStringLiteral("tick_frequency: .inf\n"),
                        kInvalidTicks.arg(QStringLiteral("inf"))},
        LoaderErrorCase{"group_empty_range", kNegGroup, QStringLiteral("neg: [3, 3]"),
                        kCondition.arg(kNegPath)},
        LoaderErrorCase{"group_negative_lower", kNegGroup, QStringLiteral("neg: [-1, 2]"),
                        kCondition.arg(kNegPath)},
        LoaderErrorCase{"group_beyond_count", kNegGroup, QStringLiteral("neg: [0, 4]"),
                        kCondition.arg(kNegPath)},
        LoaderErrorCase{"group_one_element", kNegGroup, QStringLiteral("neg: [2]"),
                        QStringLiteral("Setting '%1' must be a list with two elements: [lower "
                                       "index, upper index]")
                            .arg(kNegPath)},
        LoaderErrorCase{"offset_opmode_unknown", QStringLiteral("offset_opmode: offset"),
                        QStringLiteral("offset_opmode: zero"),
                        QStringLiteral("Invalid offset opmode zero at ") + kFile + kArrow +
                            QStringLiteral("offset_opmode")},
        LoaderErrorCase{"use_without_definition", QStringLiteral("use: [temperature,"),
                        QStringLiteral("use: [pressure, temperature,"),
                        QStringLiteral("'pressure' was not found at ") + kFile + kArrow +
                            QStringLiteral("parameters")},
        LoaderErrorCase{"measure_not_in_use", QStringLiteral("measure: [temperature, flow]"),
                        QStringLiteral("measure: [temperature, pressure]"),
                        QStringLiteral("Unknown diagnostic parameter 'pressure' at ") + kFile +
                            kArrow + QStringLiteral("measure") + kArrow + QStringLiteral("[1]")},
        LoaderErrorCase{"measure_three_elements", QStringLiteral("measure: [8, 1]"),
                        QStringLiteral("measure: [1, 2, 3]"),
                        QStringLiteral("Setting '%1' must be a list with two elements: [chn, mux]")
                            .arg(kFile + kArrow + QStringLiteral("parameters") + kArrow +
                                 QStringLiteral("temperature") + kArrow +
                                 QStringLiteral("measure"))},
        LoaderErrorCase{"control_input_not_measured", QStringLiteral("input: flow"),
                        QStringLiteral("input: heater"),
                        QStringLiteral("Unknown diagnostic parameter 'heater' at ") + kFile +
                            kArrow + QStringLiteral("parameters") + kArrow +
                            QStringLiteral("pump") + kArrow + QStringLiteral("input")},
        LoaderErrorCase{"control_target_not_in_use", QStringLiteral("target: flow_target"),
                        QStringLiteral("target: setpoint"),
                        QStringLiteral("Unknown diagnostic parameter 'setpoint' at ") + kFile +
                            kArrow + QStringLiteral("parameters") + kArrow +
                            QStringLiteral("pump") + kArrow + QStringLiteral("target")},
        LoaderErrorCase{"dac_not_in_use", QStringLiteral("dac: [heater]"),
                        QStringLiteral("dac: [cooler]"),
                        QStringLiteral("Unknown diagnostic parameter 'cooler' at ") + kFile +
                            kArrow + QStringLiteral("dac") + kArrow + QStringLiteral("[0]")},
        LoaderErrorCase{"time_not_in_use", QStringLiteral("time: interval"),
                        QStringLiteral("time: duration"),
                        QStringLiteral("Unknown diagnostic parameter 'duration'")}),
    [](const auto &p) { return std::string(p.param.name); });
