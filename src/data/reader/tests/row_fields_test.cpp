#include "data/reader/row_fields.h"

#include "reader_test_support.h"

#include <gtest/gtest.h>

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

class NumberFields : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberFields, ConvertsWholeFieldsOnly)
{
    const NumberCase &c = GetParam();
    double value = 0.0;
    EXPECT_EQ(parseNumberField(c.text, c.text + std::strlen(c.text), &value), c.converts);
    EXPECT_EQ(value, c.value);
}

INSTANTIATE_TEST_SUITE_P(Texts, NumberFields, ::testing::ValuesIn(kNumbers),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

TEST(RowFields, CutsAtSeparatorAndKeepsEmptyFields)
{
    TimeTextCache times;
    RowFields row;
    row.parse("2024-03-01 10:00:00.5+02:00\t2024-03-01 10:00:10.5+02:00\tions\t\tnan\t 7 \r\n",
              '\t', times);
    ASSERT_EQ(row.size(), 6);
    EXPECT_EQ(row.beginTime(), ReaderTest::at("2024-03-01 08:00:00.5"));
    EXPECT_EQ(row.endTime(), ReaderTest::at("2024-03-01 08:00:10.5"));
    EXPECT_EQ(row.endOffset(), boost::posix_time::hours(2));
    EXPECT_EQ(row.trimmed(2), QByteArray("ions"));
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

} // namespace
