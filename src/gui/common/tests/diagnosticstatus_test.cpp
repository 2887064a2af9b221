/*
 * Checks the dock that gathers the flags of incoming records into a table, with ages in the live
 * type and record counts in the viewer type, and the functions that word the ages and the summary.
 * Records go in through addRecord(), which only queues a redraw; settle() runs the event loop and
 * counts the redraws by the status messages they send. The tests then read the table through
 * rows() and the last message through summary(). The dock takes its time from m_now, so ages are
 * exact and a test can move time on.
 */
#include "gui/common/diagnosticstatus.h"

#include "gui/icons/icons.h"
#include "data/store/ui_info.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <QApplication>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextBrowser>

#include "support/picture.h"
#include "support/qt_print.h"

using namespace Spectrometer;
using boost::posix_time::minutes;
using boost::posix_time::ptime;
using boost::posix_time::seconds;

namespace {

const ptime kNow(boost::gregorian::date(2026, 3, 14), boost::posix_time::hours(12));

// A plain text becomes the message of a notice; the form in braces can also set type, vars and
// elms.
std::shared_ptr<RecordFlag> flag(const char *text)
{
    return std::make_shared<RecordFlag>(QString::fromUtf8(text));
}

RecordHeadPointer headEnding(const ptime &end)
{
    auto head = std::make_shared<RecordHead>();
    head->beginTime = end - seconds(10);
    head->endTime = end;
    return head;
}

RecordDataPointer dataWith(std::vector<std::shared_ptr<RecordFlag>> flags)
{
    auto data = std::make_shared<RecordData>();
    data->flags = std::move(flags);
    return data;
}

// The table rows as "class|message|right cell", in order.
QStringList rows(const QString &html)
{
    // The class is optional: a row without one gives an empty first field, as in "|Flow low|1
    // record". The lazy groups end at the first closing tags, so neighbouring rows do not run
    // together. A row of another shape is skipped without an error, so a change of the markup
    // shows up as missing rows.
    static const QRegularExpression row(
        QStringLiteral("<tr(?: class='(\\w+)')?><td><a href='\\d+/flag'><img src='[^']*'>(.*?)"
                       "</a></td><td align='right'[^>]*>(.*?)</td></tr>"));
    QStringList out;
    for (auto it = row.globalMatch(html); it.hasNext();) {
        const auto m = it.next();
        // The arg() with three texts fills all places in one pass, so a percent sign and digit
        // inside a message are not taken for a place.
        out << QStringLiteral("%1|%2|%3").arg(m.captured(1), m.captured(2), m.captured(3));
    }
    return out;
}

class DiagnosticStatusTest : public ::testing::Test
{
protected:
    DiagnosticStatusTest()
        : m_ui(std::make_shared<UiInfo>()), m_dock(m_ui),
          m_messages(&m_dock, &DiagnosticStatusDockWidget::statusMessageChanged)
    {
        m_dock.setClock([this] { return m_now; });
        // Runs whatever the construction queued and forgets its messages, so that the tests count
        // redraws from zero.
        QApplication::processEvents();
        m_messages.clear();
    }

    // Runs the queued redraws; returns how many ran.
    int settle()
    {
        // Each redraw sends one status message, so the growth of the spy is the number of redraws.
        // Several changes before one call share a single redraw.
        const int before = m_messages.size();
        QApplication::processEvents();
        return m_messages.size() - before;
    }

    // Needs a redraw since the constructor cleared the spy: last() must not be called on an empty
    // list.
    QString summary() const { return m_messages.last().at(0).toString(); }

    // The order of these members matters: the dock is built from m_ui and the spy from the dock,
    // and the dock's clock reads m_now, which therefore has to outlive it.
    ptime m_now = kNow;
    std::shared_ptr<UiInfo> m_ui;
    DiagnosticStatusDockWidget m_dock;
    QSignalSpy m_messages;
};

} // namespace

TEST(FlagAgeText, CountsWholeMinutesThenHours)
{
    const struct
    {
        std::int64_t seconds;
        const char *text;
    } cases[] = {
        {0, "0 minutes ago"},       {59, "0 minutes ago"},       {60, "1 minute ago"},
        {119, "1 minute ago"},      {120, "2 minutes ago"},      {3599, "59 minutes ago"},
        {3600, "1:00 hours ago"},   {95 * 60, "1:35 hours ago"}, {-120, "0 minutes ago"},
        {86399, "23:59 hours ago"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seconds);
        // The function takes microseconds. Minutes are cut, not rounded: 59 s is still 0 and 119 s
        // is 1. From 3600 s on the form is hours and minutes, so 95 * 60 s gives 1:35, and a flag
        // from the future (-120 s) counts as 0 minutes old.
        EXPECT_EQ(flagAgeText(c.seconds * 1'000'000), QString::fromUtf8(c.text));
    }
}

TEST(DiagnosticSummary, ListsFailuresWarningsAndNoticesWithPlurals)
{
    const struct
    {
        int notes, warnings, failures;
        const char *text;
    } cases[] = {
        {0, 0, 0, "<font color='black'>ok</font>"},
        {0, 3, 1,
         "<font color='darkred'><b>1 failure</b></font> <font color='darkred'>3 warnings</font>"},
        {1, 1, 2,
         "<font color='darkred'><b>2 failures</b></font> <font color='darkred'>1 warning</font> "
         "<font color='black'>1 notice</font>"},
        {2, 0, 0, "<font color='black'>2 notices</font>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The counts go in as notes, warnings, failures but come out with the failures first. A
        // zero count leaves its part out, and "ok" appears when all three are zero.
        EXPECT_EQ(diagnosticSummary(c.notes, c.warnings, c.failures), QString::fromUtf8(c.text));
    }
}

TEST_F(DiagnosticStatusTest, LiveLinesAreDimmedAfterTenMinutesAndDroppedAfterADay)
{
    const auto nineMinutes = flag("{message: Flow low, type: warning}");
    const auto tenMinutes = flag("Offset drift");
    const auto oneDay = flag("{message: Heater failed, type: failure}");
    m_dock.addRecord(headEnding(kNow - minutes(9)), dataWith({nineMinutes}));
    // Both limits belong to the later state: exactly ten minutes is already dimmed, and exactly 24
    // hours is already dropped.
    m_dock.addRecord(headEnding(kNow - minutes(10)), dataWith({tenMinutes}));
    m_dock.addRecord(headEnding(kNow - boost::posix_time::hours(24)), dataWith({oneDay}));
    EXPECT_EQ(settle(), 1);
    EXPECT_EQ(rows(m_dock.html()),
              (QStringList{"normal|Flow low|9 minutes ago", "dimmed|Offset drift|10 minutes ago"}));
    // The dimmed notice is still in the table but no longer in the live summary.
    EXPECT_EQ(summary(), QStringLiteral("<font color='darkred'>1 warning</font>"));

    // The dropped entry starts again from a count of 1.
    m_dock.addRecord(headEnding(kNow - minutes(1)), dataWith({oneDay}));
    m_dock.setType(DiagnosticStatusDockWidget::ViewerType);
    settle();
    EXPECT_EQ(rows(m_dock.html()), (QStringList{"|Offset drift|1 record", "|Heater failed|1 record",
                                                "|Flow low|1 record"}));
    // In the viewer type age plays no part, so the summary counts the ten-minute-old notice as
    // well.
    EXPECT_EQ(summary(), QStringLiteral("<font color='darkred'><b>1 failure</b></font> "
                                        "<font color='darkred'>1 warning</font> "
                                        "<font color='black'>1 notice</font>"));
}

TEST_F(DiagnosticStatusTest, KeepsTheLatestTimeAndCountsEveryRecord)
{
    const auto f = flag("Pressure high");
    m_dock.addRecord(headEnding(kNow - minutes(3)), dataWith({f}));
    EXPECT_EQ(settle(), 1);
    // Older, then without flags: neither asks for a redraw.
    m_dock.addRecord(headEnding(kNow - minutes(30)), dataWith({f}));
    m_dock.addRecord(headEnding(kNow), dataWith({}));
    EXPECT_EQ(settle(), 0);

    // Redraws at once, without the event loop. The age stays at 3 minutes, since neither the older
    // record nor the one without flags may change the latest time of this flag.
    m_dock.updateViewNow();
    EXPECT_EQ(rows(m_dock.html()), QStringList{"normal|Pressure high|3 minutes ago"});
    // Two calls before the event loop runs still give one redraw. The count is 2: the older record
    // is counted although it asked for no redraw, and the record without flags is not.
    m_dock.setType(DiagnosticStatusDockWidget::ViewerType);
    m_dock.setType(DiagnosticStatusDockWidget::ViewerType);
    EXPECT_EQ(settle(), 1);
    EXPECT_EQ(rows(m_dock.html()), QStringList{"|Pressure high|2 records"});
}

TEST_F(DiagnosticStatusTest, FlagsAreTheirObjectsAndSortTiesByMessage)
{
    // Equal texts in two objects are two entries; ties put the greater message first.
    const auto a1 = flag("alpha");
    const auto a2 = flag("alpha");
    const auto b = flag("beta");
    m_dock.setType(DiagnosticStatusDockWidget::ViewerType);
    // With the next call a2 has two records, a1 and b one each. The higher count comes first, then
    // beta stands before the remaining alpha.
    m_dock.addRecord(headEnding(kNow), dataWith({a1, a2, b}));
    m_dock.addRecord(headEnding(kNow), dataWith({a2}));
    settle();
    EXPECT_EQ(rows(m_dock.html()),
              (QStringList{"|alpha|2 records", "|beta|1 record", "|alpha|1 record"}));
}

TEST_F(DiagnosticStatusTest, MessagesAreEscaped)
{
    // The outer quotes belong to the notation of the flag text and are not part of the message.
    // rows() returns the raw HTML, so the entities are visible here.
    m_dock.addRecord(headEnding(kNow), dataWith({flag("\"a < b & c\"")}));
    settle();
    EXPECT_EQ(rows(m_dock.html()), QStringList{"normal|a &lt; b &amp; c|0 minutes ago"});
}

TEST_F(DiagnosticStatusTest, ALinkAsksForTheFlagItsVariablesAndElectrometers)
{
    const auto f = flag("{message: Flow low, type: warning, vars: [flow, temp], elms: [1, x, 3]}");
    m_dock.addRecord(headEnding(kNow), dataWith({f}));
    settle();
    const auto match =
        QRegularExpression(QStringLiteral("href='(\\d+)/flag'")).match(m_dock.html());
    ASSERT_TRUE(match.hasMatch());
    // The whole 64-bit address travels through the link.
    EXPECT_EQ(match.captured(1).toULongLong(), quint64(reinterpret_cast<quintptr>(f.get())));

    QSignalSpy flags(m_ui.get(), &UiInfo::requestFlagPlot);
    QSignalSpy vars(m_ui.get(), &UiInfo::requestVariableScatterplot);
    QSignalSpy elms(m_ui.get(), &UiInfo::requestElectrometerScatterplot);
    const QString link = match.captured(1);
    // These are a wrong word, a missing number, a trailing slash and a number that is no flag's
    // address. The number counts only if the dock holds a flag with that address.
    for (const QString &bad : {link + QStringLiteral("/other"), QStringLiteral("/flag"),
                               link + QStringLiteral("/flag/"), QStringLiteral("12/flag")}) {
        m_dock.flagBrowserClicked(QUrl(bad));
    }
    EXPECT_EQ(flags.size() + vars.size() + elms.size(), 0);

    // Goes through the browser's own signal, so the connection to the dock is tested too. Each
    // entry of vars and elms gives its own request, in order; the x in [1, x, 3] is no number and
    // gives none.
    emit m_dock.browser()->anchorClicked(QUrl(link + QStringLiteral("/flag")));
    ASSERT_EQ(flags.size(), 1);
    EXPECT_EQ(flags.at(0).at(0).toString(), f->text());
    ASSERT_EQ(vars.size(), 2);
    EXPECT_EQ(vars.at(0).at(0).toString(), QStringLiteral("flow"));
    EXPECT_EQ(vars.at(1).at(0).toString(), QStringLiteral("temp"));
    ASSERT_EQ(elms.size(), 2);
    EXPECT_EQ(elms.at(0).at(0).toInt(), 1);
    EXPECT_EQ(elms.at(1).at(0).toInt(), 3);

    // After a clear the old link leads nowhere, even before the redraw.
    m_dock.clear();
    // f still lives here, so the link fails because the dock has let go of the flag, not because
    // the object is gone.
    m_dock.flagBrowserClicked(QUrl(link + QStringLiteral("/flag")));
    EXPECT_EQ(flags.size(), 1);
}

TEST_F(DiagnosticStatusTest, RedrawKeepsTheScrollPosition)
{
    m_dock.resize(300, 120);
    m_dock.show();
    std::vector<std::shared_ptr<RecordFlag>> flags;
    for (int i = 0; i < 30; ++i) {
        flags.push_back(std::make_shared<RecordFlag>(QStringLiteral("flag %1").arg(i)));
    }
    m_dock.addRecord(headEnding(kNow), dataWith(flags));
    settle();
    QScrollBar *bar = m_dock.browser()->verticalScrollBar();
    // With a smaller range setValue(20) would be clamped and the comparisons below would fail for
    // the wrong reason.
    ASSERT_GT(bar->maximum(), 20);
    bar->setValue(20);
    m_dock.updateViewNow(); // unchanged table
    EXPECT_EQ(bar->value(), 20);
    // Now the text of every row differs, so this redraw cannot leave the old table in place as the
    // one before could.
    m_now += minutes(2); // every age changes
    m_dock.updateViewNow();
    EXPECT_EQ(bar->value(), 20);
    EXPECT_TRUE(m_dock.html().contains(QStringLiteral("2 minutes ago")));
}

TEST_F(DiagnosticStatusTest, RefreshesEveryMinuteOnlyWithADataDescription)
{
    EXPECT_FALSE(m_dock.refreshTimer().isActive());
    UiInfo::DataDescription description;
    description.metadata = std::make_shared<RecordMetadata>();
    m_ui->setDataDescription(description);
    EXPECT_TRUE(m_dock.refreshTimer().isActive());
    // One minute is the step in which the shown ages change.
    EXPECT_EQ(m_dock.refreshTimer().interval(), 60000);
    m_ui->clearDataDescription();
    EXPECT_FALSE(m_dock.refreshTimer().isActive());
}

TEST_F(DiagnosticStatusTest, Picture)
{
    initResources(); // the program entry registers the icons
    m_dock.resize(420, 200);
    // The four records show the different looks: a fresh warning, a failure of 95 minutes, dimmed
    // and written as 1:35 hours, a dimmed notice of 14 minutes, and a failure of 20 seconds that
    // reads 0 minutes.
    m_dock.addRecord(headEnding(kNow - minutes(2)),
                     dataWith({flag("{message: Sample flow below 1.2 l/min, type: warning}")}));
    m_dock.addRecord(headEnding(kNow - minutes(95)),
                     dataWith({flag("{message: Corona charger current lost, type: failure}")}));
    m_dock.addRecord(headEnding(kNow - minutes(14)), dataWith({flag("Offset currents drift")}));
    m_dock.addRecord(headEnding(kNow - seconds(20)),
                     dataWith({flag("{message: Electrometer 5 saturated, type: failure}")}));
    settle();
    EXPECT_FALSE(
        TestSupport::savePicture(m_dock, QStringLiteral("diagnostic_status_dock")).isEmpty());
}
