#pragma once

// Time stamps to text and back, and backslash escaping that keeps free texts on one line.
// Times are UTC ptime values with microsecond resolution; UTC offsets are separate durations.

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QString>

// Directives: %% %Y %m %d %j %H %M %S %f %s %Ns %W %u %a %A %b %B (see time_text.cpp).
// A not-a-date-time or infinite time gives "not-a-date-time", "+infinity" or "-infinity".
QString formatTime(const boost::posix_time::ptime &time, const QString &format);

// "%Y-%m-%d %H:%M:%s", e.g. 2024-03-05 07:08:09.012345.
QString timeToText(const boost::posix_time::ptime &time);

// formatTime plus %z, the offset as "+HH:MM" or "-HH:MM" (+00:00 for zero).
QString formatTimeWithOffset(const boost::posix_time::ptime &time,
                             const boost::posix_time::time_duration &offset, const QString &format);

// Local time minus UTC at the UTC time utc, under the platform's time zone rules (the C
// runtime's), before 1970 too. Throws std::runtime_error "could not convert calendar time to local
// time" for a special time or one the platform cannot convert. The one conversion of both data
// processors.
boost::posix_time::time_duration localUtcOffset(const boost::posix_time::ptime &utc);

// "+02:00", "-05:30"; empty for a zero offset. Seconds are cut towards zero.
QString utcOffsetText(const boost::posix_time::time_duration &offset);

// Reads "2024-03-05 07:08:09.012345" with an optional "+HH:MM"/"-HH:MM" suffix. A time with an
// offset comes out in UTC. A text that cannot be read, or names a date the calendar does not
// have, gives time = not-a-date-time; the offset is meaningful only for a valid time.
void parseTimeText(const QString &text, boost::posix_time::ptime &time,
                   boost::posix_time::time_duration &offset);

// Backslash escapes for \\, BEL, BS, TAB, VT, FF, LF, CR, and \" for double quotes. This is the
// escaping of the data and comment files: other characters stay as they are, so that every
// reader of those files gets the same text.
QString escapeText(const QString &text);
// As escapeText, but double quotes stay as they are.
QString escapeTextNoQuotes(const QString &text);
// The exact inverse of escapeTextNoQuotes; unknown escapes and a trailing backslash are kept.
QString unescapeText(const QString &text);
// The exact inverse of escapeText: as unescapeText, and \" gives a double quote.
QString unescapeQuotedText(const QString &text);
// For outside text in a log line: escapeTextNoQuotes, and every other C0 or C1 control, DEL,
// U+2028, U+2029 and the bidi controls (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) as
// \u and four lower-case hexadecimal digits. The result holds nothing that ends a line or changes
// how a terminal or an editor shows what follows.
QString escapeLogText(const QString &text);

// The text with its first character in upper case; an empty text is returned unchanged.
QString capitalizeFirst(QString text);

// A count with the noun that agrees with it: "1 record", "0 records", "2 records". Every text
// that says how many of something there were says it through here.
QString countText(qint64 count, const QString &singular, const QString &plural);
