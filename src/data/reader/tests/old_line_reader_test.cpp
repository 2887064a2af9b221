/*
 * Checks the reader for comma-separated files whose "#" lines describe groups of columns in plain
 * text. The constructor walks the header lines, registers opmodes, parameters, electrometers and
 * spectra in the shared context, and gives each group a value reader with a starting column; the
 * last line must be the row of column names. readLine then splits a row and lets those value
 * readers fill the record for its time. Unusable groups are logged and skipped without shifting
 * later columns, a malformed header throws FileReaderError, and row faults collect in errors.
 */
#include "data/reader/old_line_reader.h"

#include "reader_test_support.h"
#include "support/error_message.h"

#include <gtest/gtest.h>

#include <cmath>

using ReaderTest::LogCapture;

namespace {

// Keeps the shared state alive for the readers, so it must be declared before them. Calling make
// twice on one context imitates loading two files.
struct OldReaderContext : ReaderTest::TestContext
{
    // Header lines after the title, one per "\n".
    std::unique_ptr<OldLineReader> make(const QByteArray &lines)
    {
        QList<QByteArray> list;
        // A trailing newline leaves an empty last element, which then stands in the place of the
        // column line; the no_column_line case relies on this.
        for (const QByteArray &line : lines.split('\n')) {
            list.append(line.trimmed());
        }
        return std::make_unique<OldLineReader>(list, &context);
    }
};

// Three mobility points, which take six columns in a row: three values, then three deviations.
const char *const kSpectrum =
    "#Result spectrum: \"ions pos\" density num (1/cm^3), mob (cm^2/s/V) 1.0, 0.5, 0.25";

// A header with either its error text or the layout it must give.
struct OldHeaderCase
{
    const char *name;
    QByteArray lines;
    QString error;
    int columns;
    // Where each value reader starts.
    QList<int> firsts;
};

class OldHeaders : public ::testing::TestWithParam<OldHeaderCase>
{
};

// The start columns are compared as well as the total, because a group of the wrong width could be
// hidden by another in the sum while every later group read the wrong cells.
TEST_P(OldHeaders, LaysOutColumnsOrRefuses)
{
    const OldHeaderCase &c = GetParam();
    OldReaderContext context;
    if (!c.error.isEmpty()) {
        EXPECT_EQ(TestSupport::messageOf<FileReaderError>([&] { context.make(c.lines); }), c.error);
        return;
    }
    const auto reader = context.make(c.lines);
    EXPECT_EQ(reader->columnCount(), c.columns);
    QList<int> firsts;
    for (const auto &valueReader : reader->valueReaders()) {
        firsts.append(valueReader->firstColumn);
    }
    EXPECT_EQ(firsts, c.firsts);
}

// In the first case two diagnostics start at 3, one value with its voltage at 5, four currents
// with deviations at 7, four raw currents at 15 and the spectrum at 19, ending at 25 columns. The
// opmode and unknown lines take no columns. When the third name is not opmode, data starts at
// column 2 instead of 3.
const OldHeaderCase kOldHeaders[] = {
    {"every_kind_of_line",
     QByteArray("#Operating modes: ions, offset\n#Diagnostics: a, \"b\"\n"
                "#Diagnostic values and voltages: c\n#Electrometer currents: 4 (pos 0 1, neg 2 3)\n"
                "#Raw electrometer currents: 4\n#Something else\n") +
         kSpectrum + "\nbegintime,endtime,opmode",
     {},
     3 + 2 + 2 + 8 + 4 + 6,
     {3, 5, 7, 15, 19}},
    {"third_column_not_opmode", "#Diagnostics: a\nbegintime,endtime,a", {}, 3, {2}},
    {"column_line_with_underscore",
     "#Diagnostics: a\nbegin_time,end_time,a",
     QStringLiteral("Header row does not start with \"begintime,endtime\""),
     0,
     {}},
    {"two_column_names",
     "#Diagnostics: a\nbegintime,endtime",
     QStringLiteral("The header row (first after the \"#...\") contains wrong number of elements"),
     0,
     {}},
    {"no_column_line",
     "#Diagnostics: a\n",
     QStringLiteral("The header row (first after the \"#...\") contains wrong number of elements"),
     0,
     {}},
    {"electrometer_line_without_count",
     "#Electrometer currents: many\nbegintime,endtime,opmode",
     QStringLiteral("Failed to understand header: Electrometer currents header line"),
     0,
     {}},
    {"spectrum_line_without_quotes",
     "#Result spectrum: ions density num (1/cm^3), mob (nm) 1\nbegintime,endtime,opmode",
     QStringLiteral("Failed to understand header: Spectrum header line"),
     0,
     {}},
};

INSTANTIATE_TEST_SUITE_P(Headers, OldHeaders, ::testing::ValuesIn(kOldHeaders),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

// The empty opmode name keeps its place, so offset has index 2 and rows can still be matched by
// position. Parameter a appears in both diagnostic lines but is registered once; its voltage
// becomes a separate parameter, sens_a. Group ends are inclusive in the text and exclusive when
// stored, so "pos 0 9" becomes (0, 10). Group x reaches channel 50 of 20 and is left out with a
// warning.
TEST(OldLineReader, RegistersParametersOpmodesAndGroups)
{
    OldReaderContext context;
    LogCapture log;
    context.make(
        "#Possible operating modes: ions, , offset\n"
        "#Diagnostics: a, \"b\"\n#Diagnostic values and voltages: a, c\n"
        "#Electrometer currents: 20 (pos 0 9, neg 10 19, x 5 50)\nbegintime,endtime,opmode");
    const auto &metadata = *context.context.metadata;
    EXPECT_EQ(context.context.opmodeNames,
              (QStringList{QStringLiteral("ions"), QString(), QStringLiteral("offset")}));
    EXPECT_TRUE(metadata.opmodes[2].isOffset);
    EXPECT_EQ(context.context.parameterNames,
              (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("sens_a"),
                           QStringLiteral("c"), QStringLiteral("sens_c")}));
    EXPECT_EQ(metadata.parameters[2]->desc, QStringLiteral("Sensor a"));
    EXPECT_EQ(metadata.parameters[2]->unit, QStringLiteral("V"));
    EXPECT_EQ(metadata.electrometerGroups.value(QStringLiteral("pos")), qMakePair(0, 10));
    EXPECT_EQ(metadata.electrometerGroups.value(QStringLiteral("neg")), qMakePair(10, 20));
    EXPECT_FALSE(metadata.electrometerGroups.contains(QStringLiteral("x")));
    EXPECT_EQ(metadata.electrometerNames.last(), QStringLiteral("19"));
    EXPECT_EQ(log.warnings(QStringLiteral("oldLineReader")),
              QStringList{QStringLiteral("Invalid electrometer channel group 'x'")});
}

TEST(OldLineReader, GroupsThatCannotBeReadBecomeSkippedColumns)
{
    OldReaderContext context;
    LogCapture log;
    // Sets the electrometer count to 20, so that the 30 in the next header conflicts with it.
    context.make("#Electrometer currents: 20\nbegintime,endtime,opmode");
    const auto reader = context.make(
        QByteArray("#Electrometer currents: 30\n#Raw electrometer currents: 30\n"
                   "#Result spectrum: \"a\" integral num (1/cm^3), mob (cm^2/s/V) 1, 2, 3, 4, 5, "
                   "6, 7, 8, 9, 10, 11\n"
                   "#Result spectrum: \"b\" density num (1/cm^3), mob (cm^2/s/V) 1, z\n"
                   "#Result spectrum: \"c\" density num (furlong), mob (cm^2/s/V) 1\n") +
        "begintime,endtime,opmode");
    // Skipped groups keep their width, or whatever follows would be read from the wrong cells. 30
    // currents with deviations take 60 columns and 30 raw currents take 30. Spectrum b counts its
    // unreadable point z too, giving 4, and c takes 2.
    EXPECT_EQ(reader->columnCount(), 3 + 60 + 30 + 20 + 4 + 2);
    EXPECT_EQ(log.warnings(QStringLiteral("oldLineReader")),
              (QStringList{QStringLiteral("Electrometer current count not equal to previous "
                                          "value.  Electrometer fields will be ignored in this "
                                          "file."),
                           QStringLiteral("Electrometer current count not equal to previous "
                                          "value.  Electrometer fields will be ignored in this "
                                          "file."),
                           QStringLiteral("Not nd spectrum will be ignored"),
                           QStringLiteral("Spectrum header: z is not a number"),
                           QStringLiteral("Unit parsing error: Unknown unit 'furlong'"),
                           QStringLiteral("Spectrum will be ignored")}));
}

// Points pass through float before being stored as double, so the expected value is
// double(1.2e-9f), which differs from the double 1.2e-9. Comparing with the plain literal would
// fail. The header has no hash of its own, so the stored one must equal what computeHash gives.
TEST(OldLineReader, SpectrumPointsAreSinglePrecision)
{
    OldReaderContext context;
    context.make("#Result spectrum: \"ions pos\" dif num (1/cm^3), rad (nm) 1.2e-9, "
                 "2\nbegintime,endtime,opmode");
    ASSERT_EQ(context.context.spectrumInfos.size(), 1);
    const auto &info = *context.context.spectrumInfos.first();
    EXPECT_EQ(info.radius_points[0], double(1.2e-9f));
    EXPECT_EQ(info.x_scale, SpectMath::DistributionScale::Radius);
    EXPECT_EQ(info.hash, QString::fromUtf8(info.computeHash()));
}

// The layout is 3 leading columns, 1 parameter, 4 for two currents and their deviations, 2 raw
// currents and 6 for the spectrum: 16 fields.
TEST(OldLineReader, ReadsRowsIntoRecords)
{
    OldReaderContext context;
    const auto reader = context.make(QByteArray("#Operating modes: ions, offset\n#Diagnostics: t\n"
                                                "#Electrometer currents: 2\n"
                                                "#Raw electrometer currents: 2\n") +
                                     kSpectrum + "\nbegintime,endtime,opmode");
    // The blank after the comma is deliberate input: the end time must be read in spite of it.
    const QByteArray time = "2024-03-01 00:00:00.0, 2024-03-01 00:00:10.0";
    EXPECT_FALSE(reader->readLine(time + ",offset,21,1,2,3,4,,6,1,2,3,0.1,0.2,0.3\n"));
    const Record &record = *context.record(0);
    EXPECT_EQ(record.head->opmode, 1);
    EXPECT_EQ(record.opmode, 1) << "the plots draw by the record's copy";
    EXPECT_EQ(record.data->params[0], 21.0);
    EXPECT_EQ(record.data->cur[1], 2.0);
    // This format gives deviations, which are squared into variances: the second one, 4, becomes
    // 16. The tab-separated currents files hold the variance itself.
    EXPECT_EQ(record.data->curvar[1], 16.0);
    EXPECT_TRUE(std::isnan(record.data->rawcur[0]));
    ASSERT_EQ(record.spectra.size(), 1);
    EXPECT_EQ(record.spectra[0]->values[2], 3.0);

    // Same time again: the opmode stays, an unreadable spectrum value is a row message and the
    // other groups are still read.
    EXPECT_TRUE(reader->readLine(time + ",ions,22,1,2,3,4,5,6,1,x,3,0.1,0.2,0.3\n"));
    EXPECT_EQ(reader->errors, QStringList{QStringLiteral("'x' is not a floating point number")});
    EXPECT_EQ(record.head->opmode, 1);
    // The repeated row overwrites the parameter, 21 becoming 22, in the same record, while its
    // unreadable spectrum is not added and the earlier one remains.
    EXPECT_EQ(record.data->params[0], 22.0);
    EXPECT_EQ(record.spectra.size(), 1);
    reader->errors.clear();

    // An empty value drops the row's spectrum silently; an unknown opmode stays -1.
    EXPECT_FALSE(reader->readLine(
        "2024-03-01 00:00:10.0,2024-03-01 00:00:20.0,zero,1,1,2,3,4,5,6,1,,3,0.1,0.2,0.3\n"));
    // Unlike the tab-separated reader, this one does not add a name it meets for the first time in
    // a row.
    EXPECT_EQ(context.record(1)->head->opmode, -1);
    EXPECT_TRUE(context.record(1)->spectra.isEmpty());

    // Exact field counts: one more is refused, and so is a comment line among the rows.
    EXPECT_TRUE(reader->readLine(time + ",ions,22,1,2,3,4,5,6,1,2,3,0.1,0.2,0.3,extra\n"));
    EXPECT_TRUE(reader->readLine("# note\n"));
    // The note has no comma and so counts as one field. Both messages are present because errors
    // was last cleared before the previous row, which added none.
    EXPECT_EQ(reader->errors, (QStringList{QStringLiteral("17 fields found, 16 expected"),
                                           QStringLiteral("1 field found, 16 expected")}));
}

} // namespace
