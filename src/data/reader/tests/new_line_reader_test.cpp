/*
 * Checks how the reader for tab-separated files with a YAML header turns header text into a column
 * layout, and data lines into records. Each reader is built from a title, which selects the kind
 * of file, and a header, which fixes the columns; rows then go through readLine, which returns
 * true when it has messages to report and leaves them in errors. Records, metadata, opmodes and
 * spectrum descriptions land in a context that several readers can share, so some cases build a
 * second reader on the same context to see how files are reconciled. Header faults surface as
 * FileReaderError, row faults as messages.
 */
#include "data/reader/new_line_reader.h"

#include "reader_test_support.h"
#include "support/error_message.h"

#include <gtest/gtest.h>

#include <cmath>

using ReaderTest::at;
using ReaderTest::LogCapture;

namespace {

// Owns the state that readers fill in. Declare it before any reader made from it, so that it is
// destroyed after them, since readers are handed a pointer to its context member.
struct Context : ReaderTest::TestContext
{
    // The header text as the file reader passes it: the "#" lines without their "#".
    std::unique_ptr<NewLineReader> make(const char *title, const QByteArray &lines)
    {
        QByteArray header;
        // Just the "#" goes; the blank after it stays, so positions in YAML errors count it. For
        // "# a: [1, 2" the bracket is at column 5 of " a: [1, 2", as the yaml_error case expects.
        for (const QByteArray &line : lines.split('\n')) {
            header += line.mid(1) + '\n';
        }
        return std::make_unique<NewLineReader>(title, header, &context);
    }
};

// Two electrometers with one group each. There is no newline at the end, so text appended to it
// has to begin with one. It must stay above kHeaders, whose initializers copy it: globals in one
// source file are initialized in order of definition.
const QByteArray kElectrometers = "# total electrometers: 2\n"
                                  "# electrometer names: [a, b]\n"
                                  "# electrometer groups: {pos: [0, 0], neg: [1, 1]}";

// One mobility spectrum. Points and hash can be varied separately, which lets
// RepeatedSpectrumHashes give different points the same hash.
QByteArray spectraHeader(const char *points, const char *hash = "P1")
{
    return QByteArray("# spectra:\n"
                      "# - {name: ions pos, xpoints: [") +
           points + "], xunit: cm^2/s/V, yunit: 1/cm^3, scale: mobility, hash: " + hash + "}";
}

// Supplies the three leading columns (begin, end, opmode) and the line end, so rest starts at the
// fourth column. The times are fixed.
QByteArray times(const char *rest)
{
    return QByteArray("2024-03-01 00:00:00.0\t2024-03-01 00:00:10.0\tions\t") + rest + "\n";
}

// One header and its outcome: either an error text or a column count.
struct HeaderCase
{
    const char *name;
    const char *title;
    QByteArray header;
    // Empty when the header is accepted.
    QString error;
    // Includes the three leading columns. Not looked at when error is set, so refused headers
    // carry 0.
    int columns;
};

class NewHeaders : public ::testing::TestWithParam<HeaderCase>
{
};

// Refusal happens while the reader is constructed, so the message is taken from make itself and no
// row is needed.
TEST_P(NewHeaders, CountsColumnsOrRefuses)
{
    const HeaderCase &c = GetParam();
    Context context;
    if (!c.error.isEmpty()) {
        EXPECT_EQ(TestSupport::messageOf<FileReaderError>([&] { context.make(c.title, c.header); }),
                  c.error);
        return;
    }
    EXPECT_EQ(context.make(c.title, c.header)->columnCount(), c.columns);
}

// Some counts worked out: currents has 3 leading columns plus 3 values for each of 2
// electrometers, 9 in all. Diagnostics has 3 + 2 electrometers + 1 parameter + 1 flag column = 7.
// In the spectra case each point takes two columns and each spectrum has its own set of the
// inversion variables: 3 + 2*16 + 2*20 + 2*3 = 81.
const HeaderCase kHeaders[] = {
    {"records_title_with_trailing_blank",
     "# Tessaro records \n",
     "# total electrometers: 10\n"
     "# electrometer names: [a, b, c, d, e, f, g, h, i, j]\n"
     "# parameters: [p1, p2, p3, p4, p5]",
     {},
     49},
    {"title_of_unknown_kind", "# Tessaro record\n", kElectrometers, QStringLiteral("Unknown file"),
     0},
    {"spectra_with_inversion_variables",
     "# Tessaro spectra\n",
     "# spectra:\n"
     "# - {name: a, xpoints: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16], xunit: nm,"
     " yunit: 1/cm^3, scale: radius}\n"
     "# - {name: b, xpoints: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,"
     " 20], xunit: nm, yunit: 1/cm^3, scale: radius}\n"
     "# inversion_vars: [current_rms_error, current_mean_abs_error, current_total_error]",
     {},
     81},
    {"currents", "# Tessaro currents\n", kElectrometers, {}, 9},
    {"diagnostics_with_flag_column",
     "# Tessaro diagnostics\n",
     kElectrometers + "\n# parameters: [p]\n# flags: [{type: warning, message: hot}]",
     {},
     7},
    {"flags", "# Tessaro flags\n", "# opmodes: [ions]", {}, 4},
    {"yaml_error", "# Tessaro records\n", "# a: [1, 2",
     QStringLiteral("Yaml error: (<header data>) parser error: while parsing a flow sequence at "
                    "line 1, column 5; did not find expected ',' or ']' at line 2, column 1"),
     0},
    {"not_a_map", "# Tessaro records\n", "# - 1", QStringLiteral("Header has bad structure"), 0},
    {"missing_required_key", "# Tessaro spectra\n", "# spectra: [{name: a}]",
     QStringLiteral("'xpoints' was not found at header → spectra → [0]"), 0},
    {"currents_without_electrometers", "# Tessaro currents\n", "# opmodes: [ions]",
     QStringLiteral("Header does not describe electrometers"), 0},
    {"diagnostics_without_parameters", "# Tessaro diagnostics\n", kElectrometers,
     QStringLiteral("Header does not describe electrometers or diagnostics"), 0},
    {"spectra_without_spectra", "# Tessaro spectra\n", kElectrometers,
     QStringLiteral("Header does not describe spectra"), 0},
    {"invalid_unit", "# Tessaro spectra\n",
     "# spectra: [{name: a, xpoints: [1], xunit: furlong, yunit: 1/cm^3, scale: radius}]",
     QStringLiteral("Invalid unit: Unknown unit 'furlong'"), 0},
    {"unknown_scale", "# Tessaro spectra\n",
     "# spectra: [{name: a, xpoints: [1], xunit: nm, yunit: 1/cm^3, scale: diameter}]",
     QStringLiteral("Unknown scale \"diameter\""), 0},
    {"negative_electrometer_count", "# Tessaro currents\n",
     "# total electrometers: -3\n# electrometer names: []",
     QStringLiteral("'header → total electrometers' must be a count from 0 to 100000, but was -3"),
     0},
    {"fewer_names_than_electrometers", "# Tessaro currents\n",
     "# total electrometers: 3\n# electrometer names: [a, b]",
     QStringLiteral("'header → electrometer names' must hold 3 names, but holds 2"), 0},
    {"group_beyond_the_electrometers", "# Tessaro currents\n",
     "# total electrometers: 2\n# electrometer names: [a, b]\n# electrometer groups: {x: [1, 2]}",
     QStringLiteral("'header → electrometer groups → x' must be [first, last] with 0 <= first <= "
                    "last < 2"),
     0},
};

// The case name becomes part of the test name, so it must be unique in the table and use just
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Headers, NewHeaders, ::testing::ValuesIn(kHeaders),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

// The second and third headers meet metadata left by the first, as when several files are loaded
// together. Groups are written with an inclusive last index but stored with an exclusive end: neg
// [1, 1] becomes the pair (1, 2).
TEST(NewLineReader, LaterHeadersMustAgreeOnElectrometers)
{
    Context context;
    context.make("# Tessaro currents", kElectrometers);
    EXPECT_EQ(context.context.metadata->electrometerGroups.value(QStringLiteral("neg")),
              qMakePair(1, 2));
    EXPECT_EQ(TestSupport::messageOf<FileReaderError>([&] {
                  context.make("# Tessaro currents",
                               "# total electrometers: 3\n# electrometer names: [a, b, c]");
              }),
              QStringLiteral("Electrometer count does not match previous value"));
    EXPECT_EQ(TestSupport::messageOf<FileReaderError>([&] {
                  context.make("# Tessaro currents",
                               "# total electrometers: 2\n# electrometer names: [a, b]\n"
                               "# electrometer groups: {pos: [0, 1]}");
              }),
              QStringLiteral("Different eletrometer groups"));
}

// The header asks for 9 fields. Ten are accepted, while eight give a message. The values show the
// column order: both currents, then both variances, then both raw currents. Variances are taken as
// written here, so the third value, 3, is curvar[0] unsquared.
TEST(NewLineReader, AcceptsOneExtraFieldOnly)
{
    Context context;
    const auto reader = context.make("# Tessaro currents", kElectrometers);
    EXPECT_FALSE(reader->readLine(times("1\t2\t3\t4\t5\t6\textra")));
    EXPECT_TRUE(reader->readLine(times("1\t2\t3\t4\t5")));
    EXPECT_EQ(reader->errors, QStringList{QStringLiteral("8 fields found, 9 expected")});
    const auto &data = *context.record(0)->data;
    EXPECT_EQ(data.cur[1], 2.0);
    EXPECT_EQ(data.curvar[0], 3.0);
    EXPECT_EQ(data.rawcur[1], 6.0);
}

// A row without a begin time takes its end time as the begin, so the record starts at 00:00:10.
// The empty first current becomes NaN rather than 0, which would look like a measurement.
TEST(NewLineReader, EmptyCellsAreNaNAndAnEmptyBeginIsTheEnd)
{
    Context context;
    const auto reader = context.make("# Tessaro currents", kElectrometers);
    EXPECT_FALSE(reader->readLine("\t2024-03-01 00:00:10.0\tions\t\t2\t3\t4\t5\t6\n"));
    const Record &record = *context.record(0);
    EXPECT_EQ(record.head->beginTime, at("2024-03-01 00:00:10"));
    EXPECT_TRUE(std::isnan(record.data->cur[0]));
}

// The header defines ions as index 0, so the unknown name is appended as index 1 and the record
// refers to that index.
TEST(NewLineReader, NewOpmodeNameInARowIsAdded)
{
    Context context;
    const auto reader = context.make("# Tessaro currents", "# opmodes: [ions]\n" + kElectrometers);
    reader->readLine(
        "2024-03-01 00:00:00.0\t2024-03-01 00:00:10.0\tcalibration\t1\t2\t3\t4\t5\t6\n");
    ASSERT_EQ(context.context.metadata->opmodes.size(), 2);
    EXPECT_EQ(context.context.metadata->opmodes[1].name, QStringLiteral("calibration"));
    EXPECT_EQ(context.record(0)->head->opmode, 1);
}

// A flag column text with the messages and flag texts it must produce.
struct FlagColumnCase
{
    const char *name;
    const char *column;
    QStringList messages;
    QStringList flags;
};

class FlagColumns : public ::testing::TestWithParam<FlagColumnCase>
{
};

// The column holds one character for each flag in the header, in the same order. The empty type of
// the second flag is read as "note", as the expected texts show.
TEST_P(FlagColumns, SetsFlagsAboveTheirThreshold)
{
    const FlagColumnCase &c = GetParam();
    Context context;
    const auto reader = context.make(
        "# Tessaro diagnostics", kElectrometers + "\n# parameters: [p]\n# flags:\n"
                                                  "# - {type: note, message: first, freq: 0}\n"
                                                  "# - {type: '', message: second, freq: 100}\n"
                                                  "# - {type: failure, message: third, freq: 255}");
    // The return value has to agree with the messages: true exactly when some are expected. Values
    // 1 and 2 fill the electrometer columns and 3 is the parameter, which must be read even when
    // the flag column is unusable.
    EXPECT_EQ(reader->readLine(times(QByteArray("1\t2\t3\t").append(c.column).constData())),
              !c.messages.isEmpty());
    EXPECT_EQ(reader->errors, c.messages);
    const auto &data = *context.record(0)->data;
    QStringList texts;
    for (const auto &flag : data.flags) {
        texts.append(flag->text());
    }
    EXPECT_EQ(texts, c.flags);
    EXPECT_EQ(data.params[0], 3.0);
}

// In "1F0" the first digit is above threshold 0, F passes 100 and 0 stays below 255, giving two
// flags. A lower-case f sets nothing and gives no message. "10" has two characters for three
// flags, so the whole column is dropped with a message.
const FlagColumnCase kFlagColumns[] = {
    {"upper_case_digits",
     "1F0",
     {},
     {QStringLiteral("{type: \"note\", message: \"first\"}"),
      QStringLiteral("{type: \"note\", message: \"second\"}")}},
    {"lower_case_is_skipped", "1f0", {}, {QStringLiteral("{type: \"note\", message: \"first\"}")}},
    {"wrong_length", "10", {QStringLiteral("Ignoring invalid flags data")}, {}},
};

INSTANTIATE_TEST_SUITE_P(Columns, FlagColumns, ::testing::ValuesIn(kFlagColumns),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

// Files of this kind define flags between the rows, so a definition has to come before the row
// that uses its id. Ids may be quoted or bare. Quoted text is unescaped, while other comment lines
// pass silently.
TEST(NewLineReader, FlagIdsFromDefinitionLines)
{
    Context context;
    const auto reader = context.make("# Tessaro flags", "# opmodes: [ions]");
    EXPECT_FALSE(reader->readLine("# flag \"ab\": plain note\n"));
    EXPECT_FALSE(reader->readLine("# flag cd: \"\\\"quoted\\\"\\nsecond line\"\n"));
    EXPECT_FALSE(reader->readLine("# a comment\n"));
    EXPECT_TRUE(reader->readLine("# flag without colon\n"));
    EXPECT_EQ(reader->errors, QStringList{QStringLiteral("Invalid flag definition line")});
    // Messages pile up across readLine calls until the caller clears them.
    reader->errors.clear();

    // The undefined id ef costs a message but not the row: ab and cd are still attached, in the
    // order written.
    EXPECT_TRUE(reader->readLine(times("!ab!ef!cd")));
    EXPECT_EQ(reader->errors, QStringList{QStringLiteral("Encounterend undefined flag ids")});
    const auto &flags = context.record(0)->data->flags;
    ASSERT_EQ(flags.size(), 2u);
    EXPECT_EQ(flags[0]->text(), QStringLiteral("plain note"));
    EXPECT_EQ(flags[1]->text(), QStringLiteral("\"quoted\"\nsecond line"));
}

// Two points and two inversion variables make 3 + 2 + 2 + 2 = 9 columns: values 10 and 20,
// deviations 3 and 4, then 0.5 and 9. Deviations are squared on the covariance diagonal, so 4
// gives 16.
TEST(NewLineReader, SpectraWithInversionVariablesAndEmptyCells)
{
    Context context;
    const auto reader =
        context.make("# Tessaro spectra",
                     spectraHeader("1.0, 0.5") + "\n# inversion_vars: [current_rms_error, other]");
    EXPECT_FALSE(reader->readLine(times("10\t20\t3\t4\t0.5\t9")));
    EXPECT_FALSE(
        reader->readLine("2024-03-01 00:00:10.0\t2024-03-01 00:00:20.0\tions\t\t\t\t\t\t\n"));

    const Record &first = *context.record(0);
    ASSERT_EQ(first.spectra.size(), 1);
    const auto &spectrum = *first.spectra[0];
    EXPECT_EQ(spectrum.status, SpectMath::Spectrum::kStatusComputed);
    EXPECT_EQ(spectrum.values[1], 20.0);
    EXPECT_EQ(spectrum.covariance(1, 1), 16.0);
    EXPECT_EQ(spectrum.current_rms_error, 0.5);
    EXPECT_EQ(context.context.datastore->spectra.value(spectrum.info)->size(), 1u);
    // A failed inversion is written as empty cells and stays without a spectrum.
    EXPECT_TRUE(context.record(1)->spectra.isEmpty());
}

// The inverter name and comment of a spectrum only describe it.
TEST(NewLineReader, SpectrumNotesOfAnotherTypeArePassedOver)
{
    Context context;
    const auto reader = context.make(
        "# Tessaro spectra",
        "# spectra:\n"
        "# - {name: ions pos, xpoints: [1, 2], xunit: cm^2/s/V, yunit: 1/cm^3, scale: mobility,"
        " inverter_name: {a: 1}, comment: [x]}");
    EXPECT_EQ(reader->columnCount(), 3 + 2 * 2);
    const auto info = context.context.spectrumInfos.first();
    EXPECT_EQ(info->inverter_name, QString());
    EXPECT_EQ(info->comment, QString());
}

// A known hash with equal points reuses the existing entry without a warning. With different
// points the new spectrum is stored under a suffixed key, "P1-1", and the old entry must keep its
// points because earlier records may refer to it.
TEST(NewLineReader, RepeatedSpectrumHashes)
{
    Context context;
    LogCapture log;
    const auto first = context.make("# Tessaro spectra", spectraHeader("1.0, 0.5"));
    const auto same = context.make("# Tessaro spectra", spectraHeader("1.0, 0.5"));
    EXPECT_EQ(context.context.spectrumInfos.size(), 1);
    const auto other = context.make("# Tessaro spectra", spectraHeader("1.0, 0.25"));
    EXPECT_EQ(context.context.spectrumInfos.keys(),
              (QList<QString>{QStringLiteral("P1"), QStringLiteral("P1-1")}));
    EXPECT_EQ(log.warnings(QStringLiteral("newLineReader")),
              QStringList{QStringLiteral("Found a different spectrum with a known hash.")});
    EXPECT_EQ(context.context.spectrumInfos.value(QStringLiteral("P1"))->mobility_points,
              (std::vector<double>{1.0, 0.5}));
}

// The texts spell units as a factor times SI base units. 1/cm^3 is 1e6/m^3. Since a volt is
// kg*m^2/(s^3*A), cm^2/s/V comes to 1e-4 s^2*A/kg; in "0.0001/kg*s^2*A" the division therefore
// applies to kg alone.
TEST(ParseUnitText, OlderScaleTextsReadAsNamedUnits)
{
    const auto units = SpectMath::standardUnits();
    EXPECT_EQ(parseUnitText(QStringLiteral("1e-09*m"), units).scale, 1e-9);
    EXPECT_EQ(parseUnitText(QStringLiteral("1e+06/m^3"), units).toString(),
              QStringLiteral("1/cm^3"));
    EXPECT_EQ(parseUnitText(QStringLiteral("0.0001/kg*s^2*A"), units).toString(),
              QStringLiteral("cm^2/s/V"));
}

} // namespace
