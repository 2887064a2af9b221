/*
 * Checks the console's text and its filter: consoleLine turns an entry into bytes, consoleLevel
 * turns a setting into a threshold, and showsOnConsole holds an entry against it. Smaller numbers
 * are more severe: 3 is error, 4 warning, 6 info and 7 debug.
 */
#include "app/console_sink.h"

#include <gtest/gtest.h>

namespace {

// The time is fixed so that tests can spell out the whole line; 14:03:07 and 250 ms print as
// "14:03:07.250", and the date is left out.
Log::Entry entryAt(int level, const QString &source, const QString &message)
{
    Log::Entry entry;
    entry.level = level;
    entry.source = source;
    entry.message = message;
    entry.time = QDateTime(QDate(2026, 3, 1), QTime(14, 3, 7, 250));
    return entry;
}

TEST(ConsoleSink, FormatsOneLinePerEntry)
{
    EXPECT_EQ(consoleLine(entryAt(4, "filewriter", "Disk full")),
              QByteArray("[14:03:07.250 warning filewriter] Disk full"));
}

TEST(ConsoleSink, IndentsContinuationLinesByATab)
{
    // The tab tells a continuation line from a new entry, which starts with "[".
    EXPECT_EQ(consoleLine(entryAt(3, "main/gui", "first\nsecond\nthird")),
              QByteArray("[14:03:07.250 error main/gui] first\n\tsecond\n\tthird"));
}

TEST(ConsoleSink, WritesUtf8)
{
    // Source and message are both encoded: "µ" becomes the two bytes c2 b5. A hex escape runs on
    // to the first character that is no hex digit, here "]", "n" and "m".
    EXPECT_EQ(consoleLine(entryAt(6, "µ", "Ångström")),
              QByteArray("[14:03:07.250 info \xc2\xb5] \xc3\x85ngstr\xc3\xb6m"));
}

// The console shows notices, warnings and errors and the program's info lines, not its debug
// lines, unless TESSARO_CONSOLE_LEVEL names another level by name or number.
TEST(ConsoleSink, ShowsInfoAndAboveUnlessTheEnvironmentSaysOtherwise)
{
    struct Case
    {
        const char *name;
        const char *setting;
        int level;
    };
    // Names count only in lower case and numbers only from 0 to 7, with nothing after them; other
    // text falls back to 6, so "7x" gives 6, not 7.
    const Case cases[] = {
        {"unset", "", 6},          {"debug_by_name", "debug", 7}, {"debug_by_number", "7", 7},
        {"warning", "warning", 4}, {"emergency", "0", 0},         {"unknown_name", "Debug", 6},
        {"beyond_debug", "8", 6},  {"negative", "-1", 6},         {"not_a_number", "7x", 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(consoleLevel(QString::fromLatin1(c.setting)), c.level);
    }

    // A null string must give the same default as the empty one in the table: 6 passes, 7 does
    // not.
    const int level = consoleLevel(QString());
    EXPECT_FALSE(showsOnConsole(entryAt(7, "sequence runner", "tick"), level));
    EXPECT_TRUE(showsOnConsole(entryAt(6, "gui", "Measurement setup loaded"), level));
    EXPECT_TRUE(showsOnConsole(entryAt(3, "gui", "failed"), level));
    // An entry logged without a level is shown whatever the setting.
    EXPECT_TRUE(showsOnConsole(entryAt(-1, "script", "print"), consoleLevel(QStringLiteral("0"))));
    // The entry hidden at the default level appears once the threshold is 7.
    EXPECT_TRUE(showsOnConsole(entryAt(7, "sequence runner", "tick"),
                               consoleLevel(QStringLiteral("debug"))));
}

} // namespace
