/*
 * Pins down how text from a data file turns into numbers, times and lines. The number cases go
 * straight to parseNumberField, while the row tests hand one literal line to RowFields::parse with
 * a TimeTextCache and query the fields by position, counted from 0. The last test works on real
 * files in a temporary folder and drains a LineSource chunk by chunk until next returns false.
 */
#include "data/reader/line_source.h"
#include "data/reader/row_fields.h"

#include "reader_test_support.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <cmath>
#include <cstring>

namespace {

struct NumberCase
{
    const char *name;
    const char *text;
    bool converts;
    double value;
};

// A text that must not convert lists 0.0, the value the test starts from, so a failed conversion
// that leaves a partial result behind, such as 1.5 from "1.5V", fails too.
const NumberCase kNumbers[] = {
    {"plain", "1.5", true, 1.5},
    {"blanks_around", " \t-2e-14 ", true, -2e-14},
    {"leading_plus", "+3", true, 3.0},
    {"infinity", "inf", true, INFINITY},
    {"empty", "", false, 0.0},
    {"only_blanks", "   ", false, 0.0},
    {"letter", "x", false, 0.0},
    {"trailing_text", "1.5V", false, 0.0},
    {"decimal_comma", "1,5", false, 0.0},
    {"double_sign", "+-1", false, 0.0},
};

class NumberFields : public ::testing::TestWithParam<NumberCase>
{
};

TEST_P(NumberFields, ConvertsWholeFieldsOnly)
{
    const NumberCase &c = GetParam();
    double value = 0.0;
    EXPECT_EQ(parseNumberField(c.text, c.text + std::strlen(c.text), &value), c.converts);
    EXPECT_EQ(value, c.value);
}

// The name becomes part of the test's name, so each must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Texts, NumberFields, ::testing::ValuesIn(kNumbers),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

TEST(RowFields, CutsAtSeparatorAndKeepsEmptyFields)
{
    TimeTextCache times;
    RowFields row;
    row.parse("2024-03-01 10:00:00.5+02:00\t2024-03-01 10:00:10.5+02:00\tions\t\tnan\t 7 \r\n",
              '\t', times);
    ASSERT_EQ(row.size(), 6);
    // Times come back in UTC: 10:00:00.5 at +02:00 is 08:00:00.5.
    EXPECT_EQ(row.beginTime(), ReaderTest::at("2024-03-01 08:00:00.5"));
    EXPECT_EQ(row.endTime(), ReaderTest::at("2024-03-01 08:00:10.5"));
    EXPECT_EQ(row.endOffset(), boost::posix_time::hours(2));
    EXPECT_EQ(row.trimmed(2), QByteArray("ions"));
    // Field 3 is the empty text between two tabs: it keeps its place and reads as NaN without
    // being a number. Field 4, the text "nan", does count as one, so isNumber is what tells them
    // apart.
    EXPECT_TRUE(row.isBlank(3));
    EXPECT_TRUE(std::isnan(row.number(3)));
    EXPECT_FALSE(row.isNumber(3));
    EXPECT_TRUE(row.isNumber(4));
    EXPECT_EQ(row.number(5), 7.0);
}

TEST(RowFields, ImpossibleDateIsNoTime)
{
    TimeTextCache times;
    RowFields row;
    row.parse("2024-02-30 00:00:00.0,2024-13-01 00:00:00.0", ',', times);
    EXPECT_TRUE(row.beginTime().is_not_a_date_time());
    EXPECT_TRUE(row.endTime().is_not_a_date_time());
}

// Reads are sized by what the file still holds: lines that cross reads and a byte-order mark
// arrive whole, in small files and in files of many reads; a last line without a line feed (one
// being written) is held back and counted.
TEST(LineSource, ReadsWholeLinesOfSmallAndLargeFiles)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const int lineCount : {1, 3, 200'000}) {
        SCOPED_TRACE(lineCount);
        const QString path = dir.filePath(QStringLiteral("%1.records").arg(lineCount));
        QByteArray text = "\xEF\xBB\xBF# Tessaro records\r\n";
        for (int i = 0; i < lineCount; ++i) {
            text += "2024-03-01 10:00:00\tline " + QByteArray::number(i) + '\n';
        }
        text += "last line";
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        file.close();

        LineSource source(path);
        ASSERT_TRUE(source.open());
        std::vector<QByteArray> lines;
        LineChunk chunk;
        while (source.next(chunk)) {
            for (std::size_t i = 0; i < chunk.size(); ++i) {
                lines.push_back(chunk.line(i));
            }
        }
        // The header and the numbered lines, without the unfinished one: a lineCount of 1 gives 2
        // lines, and lines[1] is then also the last.
        ASSERT_EQ(lines.size(), std::size_t(lineCount) + 1);
        EXPECT_EQ(lines.front(), "# Tessaro records\n");
        EXPECT_EQ(lines[1], "2024-03-01 10:00:00\tline 0\n");
        EXPECT_EQ(lines[std::size_t(lineCount)],
                  "2024-03-01 10:00:00\tline " + QByteArray::number(lineCount - 1) + '\n');
        EXPECT_EQ(lines.back(),
                  "2024-03-01 10:00:00\tline " + QByteArray::number(lineCount - 1) + '\n');
        EXPECT_EQ(source.unterminatedBytes(), 9);
    }
}

} // namespace
