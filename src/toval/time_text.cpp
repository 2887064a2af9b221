/*
 * Turns times into text and back, and escapes text for storage or logs. formatTime and
 * formatTimeWithOffset share one loop over % directives, which divides the clock fields out of the
 * microseconds since midnight in integer arithmetic. timeToText, with utcOffsetText behind it if
 * wanted, writes the fixed layout that parseTimeText reads. The escape functions share one pass
 * over the characters and the unescape functions another; escapeText pairs with
 * unescapeQuotedText, and escapeTextNoQuotes with unescapeText.
 */
#include "toval/time_text.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include <QLocale>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <stdexcept>

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

namespace {

// Widths beyond this only add zeros after the microseconds; the cap keeps a stray huge width
// from building a huge text.
constexpr int kMaxWidth = 64;
constexpr qint64 kUsPerSecond = 1'000'000;
constexpr qint64 kUsPerMinute = 60 * kUsPerSecond;
constexpr qint64 kUsPerHour = 60 * kUsPerMinute;

// QChar::isDigit would also accept the digits of other scripts.
bool isAsciiDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// The value's digits after zeros up to width, appended in place: time cells are written for
// every record, and a text per field would cost an allocation each.
void appendPadded(QString &text, qint64 value, int width)
{
    // The digit loop below needs a value that is not negative, because % would give negative
    // remainders.
    if (value < 0) {
        text += QString::number(value).rightJustified(width, QLatin1Char('0'));
        return;
    }
    char digits[20];
    int count = 0;
    // Digits come out lowest first and are written backwards below: 507 is stored as 7, 0, 5. The
    // condition is tested after the first round, so 0 still gives one digit.
    do {
        digits[count++] = char('0' + value % 10);
        value /= 10;
    } while (value > 0);
    for (int i = count; i < width; ++i) {
        text += QLatin1Char('0');
    }
    while (count > 0) {
        text += QLatin1Char(digits[--count]);
    }
}

QString padded(qint64 value, int width)
{
    QString text;
    appendPadded(text, value, width);
    return text;
}

qint64 powerOfTen(int exponent)
{
    qint64 value = 1;
    for (int i = 0; i < exponent; ++i) {
        value *= 10;
    }
    return value;
}

// The second within the minute with `digits` decimals, rounded half up, padded to digits + 3.
// Integer arithmetic so that 09.0125 rounds the way it reads.
QString secondsWithDigits(qint64 secondUs, int digits)
{
    QString text;
    if (digits < 6) {
        const qint64 divisor = powerOfTen(6 - digits);
        // Adding half the divisor makes the integer division round half up: 9012500 microseconds
        // with 3 digits give (9012500 + 500) / 1000 = 9013, split into 9.013 and padded to 09.013.
        const qint64 rounded = (secondUs + divisor / 2) / divisor;
        const qint64 scale = powerOfTen(digits);
        text = QString::number(rounded / scale);
        if (digits > 0) {
            text += QLatin1Char('.') + padded(rounded % scale, digits);
        }
    } else {
        // Microseconds are the finest unit here, so from 6 digits on nothing is rounded and zeros
        // fill the rest.
        text = QString::number(secondUs / kUsPerSecond) + QLatin1Char('.') +
               padded(secondUs % kUsPerSecond, 6) + QString(digits - 6, QLatin1Char('0'));
    }
    return text.rightJustified(digits + 3, QLatin1Char('0'));
}

QString offsetDirective(const time_duration &offset)
{
    // A special offset counts as zero and gives +00:00. Hours and minutes are split from the value
    // without its sign: -330 minutes give 5 and 30, so -05:30.
    const qint64 offsetUs = offset.is_special() ? 0 : offset.total_microseconds();
    const qint64 absUs = offsetUs < 0 ? -offsetUs : offsetUs;
    return QLatin1Char(offsetUs < 0 ? '-' : '+') + padded(absUs / kUsPerHour, 2) +
           QLatin1Char(':') + padded(absUs % kUsPerHour / kUsPerMinute, 2);
}

QString specialTimeText(const ptime &time)
{
    if (time.is_pos_infinity()) {
        return QStringLiteral("+infinity");
    }
    if (time.is_neg_infinity()) {
        return QStringLiteral("-infinity");
    }
    return QStringLiteral("not-a-date-time");
}

// offset is null for formatTime, where %z is not a directive.
QString formatImpl(const ptime &time, const QString &format, const time_duration *offset)
{
    // Special times have no calendar fields to take apart, so they leave first and the format is
    // ignored.
    if (time.is_special()) {
        return specialTimeText(time);
    }
    const boost::gregorian::date date = time.date();
    const auto ymd = date.year_month_day();
    // The clock directives are divided out of this count. For 13:05:09.25 it is 47109250000: 13
    // whole hours, a rest of 309250000 with 5 whole minutes, and 9250000 left as secondUs.
    const qint64 dayUs = time.time_of_day().total_microseconds();
    const qint64 secondUs = dayUs % kUsPerMinute;
    const int dayOfWeek = date.day_of_week().as_number(); // 0 = Sunday
    // Qt counts Monday as 1 and Sunday as 7, so only Sunday changes. %u prints the unconverted
    // number, with Sunday as 0.
    const int qtDayOfWeek = dayOfWeek == 0 ? 7 : dayOfWeek;

    QString result;
    result.reserve(format.size() * 2);
    const int size = format.size();
    int i = 0;
    while (i < size) {
        const QChar c = format.at(i);
        if (c != QLatin1Char('%')) {
            result += c;
            ++i;
            continue;
        }
        if (i + 1 == size) {
            result += c;
            break;
        }
        const int directiveBegin = i;
        int letterPos = i + 1;
        int width = 0;
        while (letterPos < size && isAsciiDigit(format.at(letterPos))) {
            // Capping at each digit also keeps a long run of digits from overflowing the int.
            width = std::min(kMaxWidth, width * 10 + format.at(letterPos).digitValue());
            ++letterPos;
        }
        // Tells %0s from %s, as width is 0 in both. Only %s makes use of the width.
        const bool hasWidth = letterPos > i + 1;
        if (letterPos == size) {
            result += format.midRef(directiveBegin);
            break;
        }
        // Set before the switch, so that the cases which copy a directive unchanged know where it
        // ends.
        i = letterPos + 1;
        switch (format.at(letterPos).unicode()) {
        case '%':
            result += QLatin1Char('%');
            break;
        case 'Y':
            appendPadded(result, int(ymd.year), 0);
            break;
        case 'm':
            appendPadded(result, ymd.month.as_number(), 2);
            break;
        case 'd':
            appendPadded(result, ymd.day.as_number(), 2);
            break;
        case 'j':
            appendPadded(result, date.day_of_year(), 3);
            break;
        case 'H':
            appendPadded(result, dayUs / kUsPerHour, 2);
            break;
        case 'M':
            appendPadded(result, dayUs % kUsPerHour / kUsPerMinute, 2);
            break;
        case 'S':
            appendPadded(result, secondUs / kUsPerSecond, 2);
            break;
        case 'f':
            appendPadded(result, dayUs % kUsPerSecond, 6);
            break;
        case 's':
            // The width of %s counts decimals: 9.25 seconds give 09.250 for %3s and 09.250000 for
            // %s.
            if (hasWidth) {
                result += secondsWithDigits(secondUs, width);
            } else {
                appendPadded(result, secondUs / kUsPerSecond, 2);
                result += QLatin1Char('.');
                appendPadded(result, secondUs % kUsPerSecond, 6);
            }
            break;
        case 'W':
            appendPadded(result, date.week_number(), 2);
            break;
        case 'u':
            result += QString::number(dayOfWeek);
            break;
        case 'a':
            // Names follow the system locale, so the same format can give different texts on
            // different machines.
            result += QLocale::system().dayName(qtDayOfWeek, QLocale::ShortFormat);
            break;
        case 'A':
            result += QLocale::system().dayName(qtDayOfWeek, QLocale::LongFormat);
            break;
        case 'b':
            result += QLocale::system().monthName(ymd.month.as_number(), QLocale::ShortFormat);
            break;
        case 'B':
            result += QLocale::system().monthName(ymd.month.as_number(), QLocale::LongFormat);
            break;
        case 'z':
            if (offset) {
                result += offsetDirective(*offset);
                break;
            }
            result += format.midRef(directiveBegin, i - directiveBegin);
            break;
        default:
            result += format.midRef(directiveBegin, i - directiveBegin);
            break;
        }
    }
    return result;
}

bool readInt(const QString &text, int pos, int length, int &value)
{
    bool ok = false;
    value = text.midRef(pos, length).toInt(&ok);
    return ok;
}

} // namespace

QString formatTime(const ptime &time, const QString &format)
{
    return formatImpl(time, format, nullptr);
}

QString timeToText(const ptime &time)
{
    // Special times come out as words instead, which parseTimeText reads as not_a_date_time.
    return formatTime(time, QStringLiteral("%Y-%m-%d %H:%M:%s"));
}

QString formatTimeWithOffset(const ptime &time, const time_duration &offset, const QString &format)
{
    // The offset only fills %z and is not added to the time, which must therefore be local
    // already.
    return formatImpl(time, format, &offset);
}

time_duration localUtcOffset(const ptime &utc)
{
    if (utc.is_special()) {
        throw std::runtime_error("could not convert calendar time to local time");
    }
    // Whole seconds since 1970, rounded down so that times before 1970 fall in their own second.
    static const ptime kEpoch(boost::gregorian::date(1970, 1, 1));
    const std::int64_t us = (utc - kEpoch).total_microseconds();
    // Plain division would cut towards zero. Here -1500000 gives -((1500000 + 999999) / 1000000) =
    // -2, while -1000000 stays at -1.
    const std::int64_t seconds = us >= 0 ? us / 1'000'000 : -((-us + 999'999) / 1'000'000);
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    // Unlike localtime, this fills the caller's own struct, so threads share no buffer. It returns
    // null when the year does not fit.
    if (!localtime_r(&t, &local)) {
        throw std::runtime_error("could not convert calendar time to local time");
    }
    // Seconds east of UTC at that very moment, summer time included.
    return boost::posix_time::seconds(local.tm_gmtoff);
}

QString utcOffsetText(const time_duration &offset)
{
    if (offset.is_special()) {
        return QString();
    }
    const qint64 totalUs = offset.total_microseconds();
    // A zero offset gives no suffix, and parseTimeText takes a missing suffix as zero again.
    if (totalUs == 0) {
        return QString();
    }
    // Both cuts go towards zero, as C++ integer division does.
    qint64 minutes = totalUs / kUsPerSecond / 60;
    QChar sign = QLatin1Char('+');
    if (minutes < 0) {
        sign = QLatin1Char('-');
        minutes = -minutes;
    }
    return QStringLiteral("%1%2:%3")
        .arg(sign)
        .arg(padded(minutes / 60, 2))
        .arg(padded(minutes % 60, 2));
}

// Reads "yyyy-mm-dd hh:mm:ss.ffffff" with an optional "+hh:mm" behind it and gives the time in
// UTC. Callers learn of a failure only by time being not_a_date_time, which is set up front for
// the early returns.
void parseTimeText(const QString &text, ptime &time, time_duration &offset)
{
    using namespace boost::posix_time;

    time = ptime(not_a_date_time);
    // The length test must come first, as at() needs the position to exist. The point is required,
    // digits after it are not. Returning here leaves offset as the caller passed it.
    if (text.size() <= 19 || text.at(4) != QLatin1Char('-') || text.at(7) != QLatin1Char('-') ||
        text.at(10) != QLatin1Char(' ') || text.at(13) != QLatin1Char(':') ||
        text.at(16) != QLatin1Char(':') || text.at(19) != QLatin1Char('.')) {
        return;
    }

    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (!readInt(text, 0, 4, year) || !readInt(text, 5, 2, month) || !readInt(text, 8, 2, day) ||
        !readInt(text, 11, 2, hour) || !readInt(text, 14, 2, minute) ||
        !readInt(text, 17, 2, second)) {
        offset = time_duration(0, 0, 0);
        return;
    }

    int fractionEnd = 20;
    while (fractionEnd < text.size() && isAsciiDigit(text.at(fractionEnd))) {
        ++fractionEnd;
    }
    const int fractionDigits = fractionEnd - 20;
    int fractionUs = 0;
    // A fraction whose digits do not fit an int makes the whole text unreadable.
    if (fractionDigits > 0 && !readInt(text, 20, fractionDigits, fractionUs)) {
        offset = time_duration(0, 0, 0);
        return;
    }
    // Brings the fraction to microseconds: digits past the sixth are cut, not rounded, so 1234567
    // becomes 123456, while 25 is filled up to 250000 below.
    for (int n = fractionDigits; n > 6; --n) {
        fractionUs /= 10;
    }
    for (int n = fractionDigits; n < 6; ++n) {
        fractionUs *= 10;
    }

    time_duration parsedOffset(0, 0, 0);
    // An offset is exactly the last six characters. Anything else after the fraction is passed
    // over and the time taken as UTC.
    if (text.size() - fractionEnd == 6) {
        const QChar sign = text.at(fractionEnd);
        if ((sign == QLatin1Char('+') || sign == QLatin1Char('-')) &&
            text.at(fractionEnd + 3) == QLatin1Char(':')) {
            int offsetHours = 0;
            int offsetMinutes = 0;
            if (!readInt(text, fractionEnd + 1, 2, offsetHours) ||
                !readInt(text, fractionEnd + 4, 2, offsetMinutes)) {
                offset = time_duration(0, 0, 0);
                return;
            }
            parsedOffset = hours(offsetHours) + minutes(offsetMinutes);
            // The sign covers hours and minutes together: -05:30 is -330 minutes, not -270.
            if (sign == QLatin1Char('-')) {
                parsedOffset = parsedOffset.invert_sign();
            }
        }
    }

    // The calendar throws std::out_of_range for a date it does not have; such a text is
    // unreadable like any other. Converting the result back catches a time of day or an offset
    // that carried the date out of the calendar's range.
    try {
        const boost::gregorian::date date(year, month, day);
        // Subtracting the offset turns local time into UTC: 12:00 with +02:00 becomes 10:00. The
        // clock fields are added as durations, so an hour of 25 carries into the next day.
        const ptime result = ptime(date, hours(hour) + minutes(minute) + seconds(second) +
                                             microseconds(fractionUs)) -
                             parsedOffset;
        (void)result.date().year_month_day();
        // Both results are set only after the last step that can throw.
        time = result;
        offset = parsedOffset;
    } catch (const std::out_of_range &) {
        time = ptime(not_a_date_time);
        offset = time_duration(0, 0, 0);
    }
}

namespace {

// Characters that would break a line, end it early in a terminal or reorder what it shows: C0
// and C1 controls, DEL, the Unicode line and paragraph separators and the bidi controls.
bool needsCodeEscape(char16_t c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
           (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

QString escapeWithoutQuotes(const QString &text, bool codes)
{
    QString result;
    result.reserve(text.size());
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        switch (c) {
        // Backslashes are doubled so that a backslash followed by n stays distinct from a line
        // break.
        case '\\':
            result += QLatin1String("\\\\");
            break;
        case 7:
            result += QLatin1String("\\a");
            break;
        case 8:
            result += QLatin1String("\\b");
            break;
        case '\t':
            result += QLatin1String("\\t");
            break;
        case 11:
            result += QLatin1String("\\v");
            break;
        case 12:
            result += QLatin1String("\\f");
            break;
        case '\n':
            result += QLatin1String("\\n");
            break;
        case '\r':
            result += QLatin1String("\\r");
            break;
        default:
            if (codes && needsCodeEscape(c)) {
                result += QStringLiteral("\\u%1").arg(unsigned(c), 4, 16, QLatin1Char('0'));
            } else {
                result += ch;
            }
        }
    }
    return result;
}

} // namespace

QString escapeText(const QString &text)
{
    // Quotes come last: escaped any earlier, their backslashes would be doubled as well.
    return escapeWithoutQuotes(text, false).replace(QLatin1Char('"'), QLatin1String("\\\""));
}

QString escapeTextNoQuotes(const QString &text)
{
    return escapeWithoutQuotes(text, false);
}

QString escapeLogText(const QString &text)
{
    return escapeWithoutQuotes(text, true);
}

namespace {

// Undoes the backslash escapes; with quotes also \" (the escapeText form). Any other escape and a
// trailing backslash are kept as they stand.
QString unescape(const QString &text, bool quotes)
{
    QString result;
    result.reserve(text.size());
    const int size = text.size();
    for (int i = 0; i < size; ++i) {
        const QChar c = text.at(i);
        if (c != QLatin1Char('\\') || i + 1 == size) {
            result += c;
            continue;
        }
        QChar replacement;
        switch (text.at(i + 1).unicode()) {
        case '\\':
            replacement = QLatin1Char('\\');
            break;
        case '"':
            if (!quotes) {
                // Only the backslash is copied; the next round then copies the quote as an
                // ordinary character.
                result += c;
                continue;
            }
            replacement = QLatin1Char('"');
            break;
        case 'a':
            replacement = QChar(7);
            break;
        case 'b':
            replacement = QChar(8);
            break;
        case 'f':
            replacement = QChar(12);
            break;
        case 'n':
            replacement = QLatin1Char('\n');
            break;
        case 'r':
            replacement = QLatin1Char('\r');
            break;
        case 't':
            replacement = QLatin1Char('\t');
            break;
        case 'v':
            replacement = QChar(11);
            break;
        default:
            result += c;
            continue;
        }
        result += replacement;
        // Skips the second character of the pair. Otherwise the second of two backslashes would
        // start an escape of its own.
        ++i;
    }
    return result;
}

} // namespace

QString unescapeText(const QString &text)
{
    return unescape(text, false);
}

QString unescapeQuotedText(const QString &text)
{
    return unescape(text, true);
}

QString capitalizeFirst(QString text)
{
    if (!text.isEmpty()) {
        text[0] = text.at(0).toUpper();
    }
    return text;
}

QString countText(qint64 count, const QString &singular, const QString &plural)
{
    // Only 1 takes the singular; 0 and negative counts take the plural.
    return QStringLiteral("%1 %2").arg(count).arg(count == 1 ? singular : plural);
}
