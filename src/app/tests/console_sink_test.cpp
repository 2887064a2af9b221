#include "app/console_sink.h"

#include <gtest/gtest.h>

namespace {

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
    EXPECT_EQ(consoleLine(entryAt(3, "main/gui", "first\nsecond\nthird")),
              QByteArray("[14:03:07.250 error main/gui] first\n\tsecond\n\tthird"));
}

TEST(ConsoleSink, WritesUtf8)
{
    EXPECT_EQ(consoleLine(entryAt(6, "µ", "Ångström")),
              QByteArray("[14:03:07.250 info \xc2\xb5] \xc3\x85ngstr\xc3\xb6m"));
}

} // namespace
