/*
 * Checks the conversions between times, offsets and text, and the escaping of text for files and
 * for log lines. Most of it is tables: a struct describes a case, an array holds the cases, and a
 * parameterized test runs once for each row, named after it. Plain tests cover what does not fit a
 * table, such as the system's names for days, special times and the zone rules. Writing and
 * reading are also checked against each other, for times with an offset and for both kinds of
 * escaped text. A new case is mostly a new row, whose name must be unique in its table.
 */
#include "toval/time_text.h"

#include "support/qt_print.h"
#include "support/time_zone.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <QLocale>

#include <stdexcept>
#include <string>

namespace {

using boost::posix_time::hours;
using boost::posix_time::minutes;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;
using boost::posix_time::time_from_string;

// A Tuesday; day 65 of the leap year 2024; ISO week 10 (Monday 4 March starts it).
const ptime kTuesday = time_from_string("2024-03-05 07:08:09.012345");

// One time, one format and the exact text expected. The time is read with time_from_string, not
// with the parser tested further down, so a fault there cannot hide one here.
struct FormatCase
{
    const char *name;
    const char *time;
    const char *format;
    const char *expected;
};

// A number before "s" sets the decimals and rounds half up, while "S" gives whole seconds. With
// "%3s", 09.012500 becomes 09.013 and 09.999600 carries to 10.000; with "%1s", 01.250000 becomes
// 01.3, still with two digits before the point. A directive that is unknown or cut off stays as
// written, its width included. The week is the ISO week, so 1 January 2021 lies in week 53, and
// Sunday is day 0.
const FormatCase kFormats[] = {
    {"default_format", "2024-03-05 07:08:09.012345", "%Y-%m-%d %H:%M:%s",
     "2024-03-05 07:08:09.012345"},
    {"whole_seconds", "2024-03-05 07:08:09.012345", "%Y-%m-%d %H:%M:%S", "2024-03-05 07:08:09"},
    {"daily_file_name", "2024-03-05 07:08:09.012345", "%Y%m%d", "20240305"},
    {"three_decimals", "2024-03-05 07:08:09.012345", "%H:%M:%3s", "07:08:09.012"},
    {"rounds_half_up", "2024-03-05 07:08:09.012500", "%3s", "09.013"},
    {"rounds_into_next_second", "2024-03-05 07:08:09.999600", "%3s", "10.000"},
    {"one_decimal_padded_to_four", "2024-03-05 07:08:01.250000", "%1s", "01.3"},
    {"more_decimals_than_microseconds", "2024-03-05 07:08:09.012345", "%8s", "09.01234500"},
    {"microseconds", "2024-03-05 07:08:09.000042", "%f", "000042"},
    {"day_of_year", "2024-03-05 07:08:09", "%j", "065"},
    {"first_day_of_year", "2024-01-01 00:00:00", "%j", "001"},
    {"last_day_of_leap_year", "2024-12-31 00:00:00", "%j", "366"},
    {"iso_week", "2024-03-05 07:08:09", "%W", "10"},
    {"iso_week_53_of_previous_year", "2021-01-01 00:00:00", "%W", "53"},
    {"sunday_is_zero", "2024-03-03 12:00:00", "%u", "0"},
    {"tuesday_is_two", "2024-03-05 12:00:00", "%u", "2"},
    {"saturday_is_six", "2024-03-09 12:00:00", "%u", "6"},
    {"percent_percent", "2024-03-05 07:08:09", "100%%", "100%"},
    {"trailing_percent", "2024-03-05 07:08:09", "%H%", "07%"},
    {"trailing_width", "2024-03-05 07:08:09", "%H%12", "07%12"},
    {"width_ignored_off_seconds", "2024-03-05 07:08:09", "%5H", "07"},
    {"unknown_letter_kept", "2024-03-05 07:08:09", "%q", "%q"},
    {"unknown_letter_keeps_width", "2024-03-05 07:08:09", "%4q", "%4q"},
    {"offset_is_no_directive_without_offset", "2024-03-05 07:08:09", "%z", "%z"},
    {"year_not_padded", "1900-01-01 00:00:00", "%Y", "1900"},
};

// The plain tests below that also carry this name do not use this fixture; the rows run under the
// prefix "Formats/", as a suite of their own.
class FormatTime : public ::testing::TestWithParam<FormatCase>
{
};

TEST_P(FormatTime, WritesTheDirectives)
{
    const FormatCase &c = GetParam();
    EXPECT_EQ(formatTime(time_from_string(c.time), QString::fromUtf8(c.format)),
              QString::fromUtf8(c.expected));
}

// The row's name becomes part of the test's name, so it may hold letters, digits and underscores
// only and must not repeat within the table. The same holds for the other tables here.
INSTANTIATE_TEST_SUITE_P(Formats, FormatTime, ::testing::ValuesIn(kFormats),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

TEST(LocalUtcOffset, FollowsTheZoneRulesAndRefusesSpecialTimes)
{
    // A POSIX rule instead of a zone name, so the result depends neither on the machine's zone nor
    // on its zone files: one hour ahead of UTC, two from the last Sunday of March to the last
    // Sunday of October.
    const TestSupport::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    using boost::posix_time::hours;
    using boost::posix_time::time_from_string;
    // The argument is UTC, not local time.
    EXPECT_EQ(localUtcOffset(time_from_string("2024-01-15 12:00:00")), hours(1));
    EXPECT_EQ(localUtcOffset(time_from_string("2024-07-15 12:00:00")), hours(2));
    // Microseconds do not matter; the change to summer time is at 01:00 UTC.
    EXPECT_EQ(localUtcOffset(time_from_string("2024-03-31 00:59:59.999999")), hours(1));
    // One microsecond after the time above: 02:00 local standard time is 01:00 UTC, and 31 March
    // is the last Sunday of that month in 2024.
    EXPECT_EQ(localUtcOffset(time_from_string("2024-03-31 01:00:00")), hours(2));
    // Lies before 1970, so its count of seconds since the epoch is negative.
    EXPECT_EQ(localUtcOffset(time_from_string("1960-01-01 00:00:00")), hours(1));
    // A default ptime is not-a-date-time. Neither value is a moment that a zone rule could be
    // applied to, so both must throw instead of giving some offset.
    for (const boost::posix_time::ptime special :
         {boost::posix_time::ptime(), boost::posix_time::ptime(boost::posix_time::pos_infin)}) {
        EXPECT_THROW(localUtcOffset(special), std::runtime_error);
    }
}

TEST(FormatTime, DefaultTextHasMicroseconds)
{
    // The same text as the first row of the format table gives for its written-out format.
    EXPECT_EQ(timeToText(kTuesday), "2024-03-05 07:08:09.012345");
}

TEST(FormatTime, NamesComeFromTheSystemLocale)
{
    const QLocale locale = QLocale::system();
    // Taken from QLocale, so the test holds in whatever language the machine is set to. Qt counts
    // days from Monday as 1, which makes Tuesday 2.
    const QString expected = locale.dayName(2, QLocale::ShortFormat) + QLatin1Char('|') +
                             locale.dayName(2, QLocale::LongFormat) + QLatin1Char('|') +
                             locale.monthName(3, QLocale::ShortFormat) + QLatin1Char('|') +
                             locale.monthName(3, QLocale::LongFormat);
    EXPECT_EQ(formatTime(kTuesday, QStringLiteral("%a|%A|%b|%B")), expected);
    // Sunday is 7 for QLocale but 0 for "%u", so the day name needs a number of its own; QLocale
    // has no name for day 0.
    EXPECT_EQ(formatTime(time_from_string("2024-03-03 00:00:00"), QStringLiteral("%A")),
              locale.dayName(7, QLocale::LongFormat));
}

TEST(FormatTime, SpecialTimesGiveTheirNames)
{
    // Special times have no year or hour to format, so the text is the name of the value.
    EXPECT_EQ(timeToText(ptime(boost::posix_time::not_a_date_time)), "not-a-date-time");
    EXPECT_EQ(timeToText(ptime(boost::posix_time::pos_infin)), "+infinity");
}

// One offset and its text in two forms, which differ around zero.
struct OffsetCase
{
    const char *name;
    time_duration offset;
    const char *utcOffset; // utcOffsetText
    const char *directive; // %z
};

// At zero utcOffsetText gives nothing, while "%z" gives "+00:00". Seconds are dropped, not
// rounded: minus 5:30:59 stays "-05:30". For minus 30 seconds utcOffsetText writes a plus sign and
// "%z" a minus. The row of minus half an hour has zero whole hours, so its sign cannot be taken
// from the hours.
const OffsetCase kOffsets[] = {
    {"zero", time_duration(0, 0, 0), "", "+00:00"},
    {"plus_two_hours", hours(2), "+02:00", "+02:00"},
    {"minus_three_and_a_half", -(hours(3) + minutes(30)), "-03:30", "-03:30"},
    {"minus_half_hour", minutes(-30), "-00:30", "-00:30"},
    {"seconds_cut_towards_zero", -(hours(5) + minutes(30) + seconds(59)), "-05:30", "-05:30"},
    {"under_a_minute", seconds(30), "+00:00", "+00:00"},
    {"under_a_minute_negative", seconds(-30), "+00:00", "-00:00"},
    {"fourteen_hours", hours(14), "+14:00", "+14:00"},
};

class OffsetText : public ::testing::TestWithParam<OffsetCase>
{
};

TEST_P(OffsetText, WritesSignHoursAndMinutes)
{
    const OffsetCase &c = GetParam();
    EXPECT_EQ(utcOffsetText(c.offset), QString::fromUtf8(c.utcOffset));
    // The clock stays at 07:08 for every offset: the time passed in is taken as local already, and
    // the offset is written but not applied.
    EXPECT_EQ(formatTimeWithOffset(kTuesday, c.offset, QStringLiteral("%H:%M %z")),
              QStringLiteral("07:08 ") + QString::fromUtf8(c.directive));
}

INSTANTIATE_TEST_SUITE_P(Offsets, OffsetText, ::testing::ValuesIn(kOffsets),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

// A text and what the parser must make of it: the moment in UTC and, apart from it, the offset the
// text carried.
struct ParseCase
{
    const char *name;
    const char *text;
    const char *utc; // nullptr: not-a-date-time
    // East of UTC is positive. Not looked at in the rows whose utc is nullptr.
    int offsetMinutes;
};

// The offset is subtracted to reach UTC: 07:08:09 with +02:00 is 05:08:09, and 07:08:09.25 with
// -05:30 is 12:38:09.25. The point is required but digits after it are not; "5" means 500000
// microseconds, and a seventh digit is cut. A suffix not shaped like "+02:00" is ignored, but one
// of that shape with a bad digit fails the text. Years run from 1400 to 9999, also after the
// offset is applied: 23:30 on the last day with -01:00 falls outside.
const ParseCase kParses[] = {
    {"microseconds", "2024-03-05 07:08:09.012345", "2024-03-05 07:08:09.012345", 0},
    {"short_fraction_scaled_up", "2024-03-05 07:08:09.5", "2024-03-05 07:08:09.500000", 0},
    {"long_fraction_truncated", "2024-03-05 07:08:09.1234567", "2024-03-05 07:08:09.123456", 0},
    {"empty_fraction", "2024-03-05 07:08:09.", "2024-03-05 07:08:09", 0},
    {"positive_offset_to_utc", "2024-03-05 07:08:09.000000+02:00", "2024-03-05 05:08:09", 120},
    {"negative_offset_to_utc", "2024-03-05 07:08:09.25-05:30", "2024-03-05 12:38:09.25", -330},
    {"offset_crosses_midnight", "2024-03-01 00:30:00.0+02:00", "2024-02-29 22:30:00", 120},
    {"hour_24_is_next_midnight", "2024-02-29 24:00:00.0", "2024-03-01 00:00:00", 0},
    {"suffix_of_other_length_ignored", "2024-03-05 07:08:09.0 UTC", "2024-03-05 07:08:09", 0},
    {"wrong_separator_in_suffix_ignored", "2024-03-05 07:08:09.0+02-00", "2024-03-05 07:08:09", 0},
    {"no_fraction_point", "2024-03-05 07:08:09", nullptr, 0},
    {"empty", "", nullptr, 0},
    {"wrong_date_separator", "2024/03/05 07:08:09.0", nullptr, 0},
    {"field_not_a_number", "2024-0x-05 07:08:09.0", nullptr, 0},
    {"fraction_beyond_int", "2024-03-05 07:08:09.12345678901", nullptr, 0},
    {"offset_not_a_number", "2024-03-05 07:08:09.0+0x:00", nullptr, 0},
    {"month_13", "2024-13-05 07:08:09.0", nullptr, 0},
    {"february_30", "2024-02-30 07:08:09.0", nullptr, 0},
    {"february_29_of_common_year", "2023-02-29 07:08:09.0", nullptr, 0},
    {"day_zero", "2024-03-00 07:08:09.0", nullptr, 0},
    {"year_before_calendar", "1399-12-31 07:08:09.0", nullptr, 0},
    {"offset_carries_past_calendar", "9999-12-31 23:30:00.0-01:00", nullptr, 0},
};

class ParseTime : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(ParseTime, ReadsUtcAndOffset)
{
    const ParseCase &c = GetParam();
    // Starts as a valid time, so a text that cannot be read passes only if the parser really sets
    // not-a-date-time. The 7 hours below are an offset that no row expects, which shows up an
    // offset left unset.
    ptime time = kTuesday;
    time_duration offset = hours(7);
    // Boost throws for dates such as month 13; the parser must turn that into not-a-date-time and
    // let nothing out.
    ASSERT_NO_THROW(parseTimeText(QString::fromUtf8(c.text), time, offset));
    if (!c.utc) {
        EXPECT_TRUE(time.is_not_a_date_time()) << boost::posix_time::to_simple_string(time);
        // For a text that failed, the offset is left unchecked.
        return;
    }
    EXPECT_EQ(time, time_from_string(c.utc));
    EXPECT_EQ(offset, minutes(c.offsetMinutes));
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseTime, ::testing::ValuesIn(kParses),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

TEST(ParseTime, ReadsBackWhatWasWritten)
{
    // The fractions sit at the edges: .999999 must not round up, and .000001 must keep its leading
    // zeros.
    for (const char *text : {"2024-03-05 07:08:09.012345", "1999-12-31 23:59:59.999999",
                             "2000-02-29 00:00:00.000001"}) {
        SCOPED_TRACE(text);
        const ptime written = time_from_string(text);
        // A negative offset with a half hour, so both its sign and its minutes have to survive.
        const time_duration offset = -(hours(9) + minutes(30));
        ptime read;
        time_duration readOffset;
        parseTimeText(
            formatTimeWithOffset(written + offset, offset, QStringLiteral("%Y-%m-%d %H:%M:%s%z")),
            read, readOffset);
        EXPECT_EQ(read, written);
        EXPECT_EQ(readOffset, offset);
    }
}

// One text and its two escaped forms, which differ in the double quote alone.
struct EscapeCase
{
    const char *name;
    QString text;
    QString escaped;         // escapeText
    QString escapedNoQuotes; // escapeTextNoQuotes
};

// A backslash is doubled, which keeps a path such as C:\new\table from being read back with a line
// feed and a tab in it. The last two rows show that other characters, and empty text, pass
// unchanged.
const EscapeCase kEscapes[] = {
    {"backslash_tab_quote", QStringLiteral("a\\b\t\"c"), QStringLiteral("a\\\\b\\t\\\"c"),
     QStringLiteral("a\\\\b\\t\"c")},
    {"every_control", QStringLiteral("\a\b\t\v\f\n\r"), QStringLiteral("\\a\\b\\t\\v\\f\\n\\r"),
     QStringLiteral("\\a\\b\\t\\v\\f\\n\\r")},
    {"escape_lookalike", QStringLiteral("C:\\new\\table"), QStringLiteral("C:\\\\new\\\\table"),
     QStringLiteral("C:\\\\new\\\\table")},
    {"trailing_backslash", QStringLiteral("end\\"), QStringLiteral("end\\\\"),
     QStringLiteral("end\\\\")},
    {"plain", QStringLiteral("µm ± 5 %"), QStringLiteral("µm ± 5 %"), QStringLiteral("µm ± 5 %")},
    {"empty", QString(), QString(), QString()},
};

class Escaping : public ::testing::TestWithParam<EscapeCase>
{
};

TEST_P(Escaping, EscapesAndReadsBack)
{
    const EscapeCase &c = GetParam();
    EXPECT_EQ(escapeText(c.text), c.escaped);
    EXPECT_EQ(escapeTextNoQuotes(c.text), c.escapedNoQuotes);
    // Each reader goes with its own writer: unescapeText leaves a backslash before a quote
    // standing, so it could not undo escapeText.
    EXPECT_EQ(unescapeText(c.escapedNoQuotes), c.text);
    EXPECT_EQ(unescapeQuotedText(c.escaped), c.text);
    // No raw line end is left, so the escaped text stays on one line.
    EXPECT_FALSE(c.escaped.contains(QLatin1Char('\n')) || c.escaped.contains(QLatin1Char('\r')));
}

INSTANTIATE_TEST_SUITE_P(Texts, Escaping, ::testing::ValuesIn(kEscapes),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

// Outside text in a log line: the file escapes, and \u codes for everything else that would end
// the line or change how a terminal shows it. Each case: text, expected.
struct LogEscapeCase
{
    const char *name;
    QString text;
    QString escaped;
};

const LogEscapeCase kLogEscapes[] = {
    {"file_escapes_quotes_kept", QStringLiteral("a\\b\t\n\"q\""),
     QStringLiteral("a\\\\b\\t\\n\"q\"")},
    // A NUL, a terminal colour sequence and DEL.
    {"other_c0_and_del",
     QStringLiteral("a") + QChar(0) + QChar(0x1b) + QStringLiteral("[31m") + QChar(0x7f),
     QStringLiteral("a\\u0000\\u001b[31m\\u007f")},
    // NEL ends a line for some readers; CSI starts a terminal sequence; NBSP is plain text.
    {"c1", QString(QChar(0x85)) + QChar(0x9b) + QChar(0xa0),
     QStringLiteral("\\u0085\\u009b") + QChar(0xa0)},
    {"line_separators_and_bidi",
     QString(QChar(0x2028)) + QChar(0x2029) + QChar(0x202e) + QChar(0x2066) + QChar(0x200f) +
         QChar(0x061c) + QStringLiteral("x"),
     QStringLiteral("\\u2028\\u2029\\u202e\\u2066\\u200f\\u061cx")},
    // A text that looks like a code stays told apart from one.
    {"code_lookalike", QStringLiteral("\\u2028"), QStringLiteral("\\\\u2028")},
};

class LogEscaping : public ::testing::TestWithParam<LogEscapeCase>
{
};

TEST_P(LogEscaping, LeavesNothingThatBreaksOrRecoloursALine)
{
    const LogEscapeCase &c = GetParam();
    EXPECT_EQ(escapeLogText(c.text), c.escaped);
    // Walks the expected text, which the line above has already compared with the result, so this
    // also guards the table against a row that lets such a character through.
    for (const QChar ch : c.escaped) {
        const char16_t u = ch.unicode();
        // Covers the C0 controls, DEL with the C1 controls, both line separators and the direction
        // marks 202a to 202e; NBSP at 0xa0 lies just outside. The marks 2066, 200f and 061c are
        // checked by the comparison with the table alone.
        EXPECT_FALSE(u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029 ||
                     (u >= 0x202a && u <= 0x202e))
            << "character " << int(u) << " left in " << c.escaped.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, LogEscaping, ::testing::ValuesIn(kLogEscapes),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

TEST(Unescaping, KeepsUnknownEscapesAndALoneTrailingBackslash)
{
    // An unknown pair keeps both its characters, so nothing is lost from text that was never
    // escaped.
    EXPECT_EQ(unescapeText(QStringLiteral("a\\qb")), QStringLiteral("a\\qb"));
    EXPECT_EQ(unescapeText(QStringLiteral("end\\")), QStringLiteral("end\\"));
    EXPECT_EQ(unescapeText(QStringLiteral("say \\\"hi\\\"")), QStringLiteral("say \\\"hi\\\""));
    // The two backslashes are taken as one pair first, so the "n" after them is a plain letter and
    // no line feed appears.
    EXPECT_EQ(unescapeText(QStringLiteral("\\\\n")), QStringLiteral("\\n"));
    // \u codes belong to log lines only: in a file they are text.
    EXPECT_EQ(unescapeText(QStringLiteral("\\u001b")), QStringLiteral("\\u001b"));
    EXPECT_EQ(unescapeQuotedText(QStringLiteral("say \\\"hi\\\"")), QStringLiteral("say \"hi\""));
}

TEST(CapitalizeFirst, UppercasesOnlyTheFirstCharacter)
{
    EXPECT_EQ(capitalizeFirst(QString()), QString());
    EXPECT_EQ(capitalizeFirst(QStringLiteral("dataproc error")), QStringLiteral("Dataproc error"));
    // The first letter lies outside ASCII, so a change of case limited to a to z would miss it.
    EXPECT_EQ(capitalizeFirst(QStringLiteral("ähm")), QStringLiteral("Ähm"));
    EXPECT_EQ(capitalizeFirst(QStringLiteral("1st")), QStringLiteral("1st"));
}

TEST(CountText, AgreesWithOneAndOnlyOne)
{
    const QString record = QStringLiteral("record");
    const QString records = QStringLiteral("records");
    EXPECT_EQ(countText(1, record, records), QStringLiteral("1 record"));
    // Eleven ends in the digit 1 and minus one has its magnitude, yet both take the plural. 1 <<
    // 40 is 1099511627776, which would come out wrong if the count passed through 32 bits.
    for (qint64 n : {qint64(0), qint64(2), qint64(-1), qint64(11), qint64(1) << 40}) {
        EXPECT_EQ(countText(n, record, records), QStringLiteral("%1 records").arg(n)) << n;
    }
}

} // namespace
