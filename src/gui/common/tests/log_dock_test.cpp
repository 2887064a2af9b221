/*
 * Checks how a log dock turns entries into text, how many paragraphs it keeps and when its view
 * follows new entries. Entries with fixed times go straight into addEntry(), and the result is
 * read back from the text view. The view follows the end until the user scrolls away, and an error
 * brings it back to the end. A scroll range that changes through resizing or hiding must not be
 * taken for scrolling by the user, so those tests show the dock and let the event loop finish the
 * layout.
 */
#include "gui/common/log_dock.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>

#include "support/picture.h"
#include "support/qt_print.h"

namespace {

const QDate kDay(2026, 3, 14);

Log::Entry entry(int level, const QString &message, const QDateTime &time)
{
    Log::Entry e;
    e.level = level;
    e.source = QStringLiteral("main");
    e.message = message;
    e.time = time;
    return e;
}

Log::Entry entryAt(int level, const QString &message, const QDate &day, const QTime &clock)
{
    return entry(level, message, QDateTime(day, clock));
}

QStringList lines(const LogDock &dock)
{
    // toPlainText() also gives a line break inside a paragraph as a newline, so continuation lines
    // become items of their own.
    return dock.textView()->toPlainText().split(QLatin1Char('\n'));
}

// True when the view shows the document's last line whole.
bool showsLastLine(const LogDock &dock)
{
    const QPlainTextEdit *view = dock.textView();
    QTextCursor end(view->document());
    end.movePosition(QTextCursor::End);
    // Looks at where the end of the text really lies in the viewport. A scroll bar at its maximum
    // alone would not prove that the last line is visible whole.
    return view->viewport()->rect().contains(view->cursorRect(end));
}

} // namespace

TEST(LogDock, WritesTheDateOnTheFirstEntryOfEachDay)
{
    LogDock dock;
    // No entry came before, so this one carries the date; the milliseconds are padded to three
    // digits, 5 to "005".
    dock.addEntry(entryAt(6, QStringLiteral("first"), kDay, QTime(23, 59, 58, 5)));
    dock.addEntry(entryAt(4, QStringLiteral("same day"), kDay, QTime(23, 59, 59, 120)));
    dock.addEntry(entryAt(5, QStringLiteral("next day"), kDay.addDays(1), QTime(0, 0, 1)));
    // A hidden debug entry takes the date, so the first shown entry of that day has none.
    dock.addEntry(entryAt(7, QStringLiteral("debug"), kDay.addDays(2), QTime(0, 0, 0)));
    dock.addEntry(entryAt(6, QStringLiteral("after debug"), kDay.addDays(2), QTime(0, 0, 2)));

    EXPECT_EQ(lines(dock), (QStringList{
                               QStringLiteral("[2026-03-14 23:59:58.005] first"),
                               QStringLiteral("[23:59:59.120] same day"),
                               QStringLiteral("[2026-03-15 00:00:01.000] next day"),
                               QStringLiteral("[00:00:02.000] after debug"),
                           }));
}

TEST(LogDock, ErrorsNameTheirLevelAndContinuationLinesLineUp)
{
    LogDock dock;
    // The angle brackets and the ampersand must come out as typed and not be read as markup. The
    // second line is indented by the width of a bracket that holds only the time, not by that of
    // the longer one above it.
    dock.addEntry(entryAt(3, QStringLiteral("Failed <a&b>\nsecond line"), kDay, QTime(8, 0)));
    // A level outside the known range is called "unknown". Levels 4 to 6 in the test above show no
    // name at all.
    dock.addEntry(entryAt(-1, QStringLiteral("no level"), kDay, QTime(8, 0, 1)));
    dock.addEntry(entryAt(0, QStringLiteral("down"), kDay, QTime(8, 0, 2)));

    EXPECT_EQ(lines(dock), (QStringList{
                               QStringLiteral("[2026-03-14 08:00:00.000 error] Failed <a&b>"),
                               QStringLiteral("               second line"),
                               QStringLiteral("[08:00:01.000 unknown] no level"),
                               QStringLiteral("[08:00:02.000 emergency] down"),
                           }));

    // The bracket is bold and the error's style sheet rule makes it red.
    const QTextBlock first = dock.textView()->document()->firstBlock();
    QTextCursor cursor(first);
    // charFormat() describes the character before the cursor, so position 2 reads the first
    // character after the opening bracket.
    cursor.setPosition(first.position() + 2);
    EXPECT_EQ(cursor.charFormat().fontWeight(), QFont::Bold);
    EXPECT_EQ(cursor.charFormat().foreground().color(), QColor(Qt::red));
}

TEST(LogDock, KeepsTheNewestThousandParagraphs)
{
    LogDock dock;
    const QDateTime time(kDay, QTime(12, 0));
    // The loop runs one entry past the limit, so entry 0 is pushed out. It was the only one with
    // the date, which is why the first line left starts with the time alone.
    for (int i = 0; i <= LogDock::kMaxBlocks; ++i) {
        dock.addEntry(entry(6, QStringLiteral("entry %1").arg(i), time));
    }
    const QTextDocument *document = dock.textView()->document();
    EXPECT_EQ(document->blockCount(), LogDock::kMaxBlocks);
    EXPECT_EQ(document->firstBlock().text(), QStringLiteral("[12:00:00.000] entry 1"));
    EXPECT_EQ(document->lastBlock().text(),
              QStringLiteral("[12:00:00.000] entry %1").arg(LogDock::kMaxBlocks));
}

TEST(LogDock, FollowsNewEntriesOnlyFromTheBottom)
{
    LogDock dock;
    dock.resize(400, 150);
    dock.show();
    const QDateTime time(kDay, QTime(12, 0));
    for (int i = 0; i < 50; ++i) {
        dock.addEntry(entry(6, QStringLiteral("entry %1").arg(i), time));
    }
    QScrollBar *bar = dock.textView()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());

    bar->setValue(3);
    dock.addEntry(entry(6, QStringLiteral("while scrolled up"), time));
    EXPECT_EQ(bar->value(), 3);

    dock.scrollToBottom();
    // Remembered to prove that the range grew: otherwise the bar could stand at its maximum
    // without having followed anything.
    const int before = bar->maximum();
    dock.addEntry(entry(6, QStringLiteral("at the bottom again"), time));
    EXPECT_GT(bar->maximum(), before);
    EXPECT_EQ(bar->value(), bar->maximum());
}

// The scroll bar's maximum grows without the user when the dock gets smaller or is laid out
// while hidden; the view goes on following there.
TEST(LogDock, FollowsAfterTheDockIsResizedOrHidden)
{
    LogDock dock;
    dock.resize(400, 400);
    dock.show();
    const QDateTime time(kDay, QTime(12, 0));
    int n = 0;
    // The numbering goes on from call to call. The event loop runs afterwards so that waiting
    // layout and scroll bar changes are done before a check.
    const auto add = [&](int count, int level = 6) {
        for (int i = 0; i < count; ++i) {
            dock.addEntry(entry(level, QStringLiteral("entry %1").arg(n++), time));
        }
        QCoreApplication::processEvents();
    };
    add(60);
    ASSERT_TRUE(showsLastLine(dock));

    dock.resize(400, 120);
    QCoreApplication::processEvents();
    // The resize alone proves little; whether the view still follows shows with the next entry.
    add(1);
    EXPECT_TRUE(showsLastLine(dock)) << "after the dock got smaller";

    dock.hide();
    add(5);
    // Resized while hidden, so the new size and the five new lines meet the layout together when
    // the dock is shown again.
    dock.resize(400, 90);
    dock.show();
    QCoreApplication::processEvents();
    add(1);
    EXPECT_TRUE(showsLastLine(dock)) << "after lines came while hidden";

    // A taller view lowers the maximum and can pull the bar's value down with it, which is no
    // scrolling by the user either.
    dock.resize(400, 300);
    QCoreApplication::processEvents();
    add(1);
    EXPECT_TRUE(showsLastLine(dock)) << "after the dock got taller";
}

TEST(LogDock, StaysWhereTheUserScrolledButShowsErrors)
{
    LogDock dock;
    dock.resize(400, 150);
    dock.show();
    const QDateTime time(kDay, QTime(12, 0));
    for (int i = 0; i < 50; ++i) {
        dock.addEntry(entry(6, QStringLiteral("entry %1").arg(i), time));
    }
    QCoreApplication::processEvents();
    QScrollBar *bar = dock.textView()->verticalScrollBar();
    // Takes the way of a user's page step, with the actionTriggered signal that setValue() does
    // not send.
    bar->triggerAction(QAbstractSlider::SliderPageStepSub);
    const int away = bar->value();
    ASSERT_LT(away, bar->maximum());

    dock.resize(400, 120);
    QCoreApplication::processEvents();
    // The smaller dock and a warning, level 4, both leave the view where the user put it; only the
    // error at level 3 below moves it.
    dock.addEntry(entry(4, QStringLiteral("a warning"), time));
    EXPECT_EQ(bar->value(), away);
    EXPECT_FALSE(showsLastLine(dock));

    dock.addEntry(entry(3, QStringLiteral("Data was lost!"), time));
    EXPECT_TRUE(showsLastLine(dock));
    dock.addEntry(entry(6, QStringLiteral("after the error"), time));
    EXPECT_TRUE(showsLastLine(dock)) << "an error brings following back";
}

TEST(LogDock, Picture)
{
    LogDock dock;
    dock.setWindowTitle(QStringLiteral("Log"));
    dock.resize(620, 260);
    const QDate day(2026, 3, 14);
    // The entries cover the different looks: levels without a name, an error with a second line,
    // the more severe level 2, and a new day on which the date returns.
    dock.addEntry(entryAt(5, QStringLiteral("Program started"), day, QTime(9, 58, 1, 204)));
    dock.addEntry(entryAt(6, QStringLiteral("Loading measurement setup 'roof.measurementsetup'"),
                          day, QTime(9, 58, 1, 311)));
    dock.addEntry(entryAt(4, QStringLiteral("Instrument package signature does not match"), day,
                          QTime(9, 58, 2, 17)));
    dock.addEntry(entryAt(3,
                          QStringLiteral("File output error: disk full\nwhile writing "
                                         "20260314-block.records"),
                          day, QTime(10, 2, 40, 990)));
    dock.addEntry(
        entryAt(2, QStringLiteral("Dravik board stopped answering"), day, QTime(10, 3, 0, 0)));
    dock.addEntry(entryAt(6, QStringLiteral("Reconnected"), day.addDays(1), QTime(0, 0, 4, 500)));
    // Only the saving is checked; how the picture looks is left to the eye.
    EXPECT_FALSE(TestSupport::savePicture(dock, QStringLiteral("log_dock")).isEmpty());
}
