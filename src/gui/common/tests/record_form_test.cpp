/*
 * Checks the record form from outside: tests hand it made-up records through showRecord, find its
 * labels, notes browser and comment field by object name, and compare the text on show. Clicked
 * flag links are followed to the plot requests that come out of the shared UiInfo. The comment
 * tests pair the form with a CommentMap over a temporary folder: focus starts an edit, Return or a
 * loss of focus ends it, and records selected in between wait. Writing to disk goes on apart from
 * the window, so a test about a failed save lets that work finish before it looks at the note.
 */
#include "gui/common/record_form.h"

#include "data/store/comment_map.h"
#include "data/store/record.h"
#include "data/store/ui_info.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>

#include "support/settle_file_jobs.h"
#include "support/picture.h"
#include "support/qt_print.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace Spectrometer;
using boost::posix_time::hours;
using boost::posix_time::minutes;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;

namespace {

// 21:58:30.250 is close enough to midnight that an offset of two hours carries a two-minute record
// into the next local day, and the quarter second shows whether milliseconds are kept.
const ptime kBegin(boost::gregorian::date(2026, 3, 14), time_duration(21, 58, 30, 250'000));

// Times are UTC and the offset is added for display. Both ends get the same offset, and the data
// part is present but empty, so a record has no flags until a test puts its own RecordData in. The
// default opmode 1 is "particles" in the fixture's list.
std::shared_ptr<Record> makeRecord(const ptime &begin, const ptime &end, time_duration offset,
                                   int opmode = 1)
{
    auto head = std::make_shared<RecordHead>();
    head->beginTime = begin;
    head->endTime = end;
    head->beginUtcOffset = offset;
    head->endUtcOffset = offset;
    head->opmode = opmode;
    head->variant = 0;
    auto record = std::make_shared<Record>();
    record->head = head;
    record->data = std::make_shared<RecordData>();
    return record;
}

// Records for neighbouring minutes touch without overlapping: recordAt(0) ends at 21:59:30.250,
// where recordAt(1) begins. Different begin times give them different heads, so their comments
// stay apart.
std::shared_ptr<Record> recordAt(int minute)
{
    return makeRecord(kBegin + minutes(minute), kBegin + minutes(minute + 1), hours(0));
}

// A comment store over a temporary data folder with the one variant of the test records.
void setUpComments(CommentMap &comments, const QTemporaryDir &dir)
{
    DataprocVariant block;
    block.block = true;
    // Has to match the variant 0 that makeRecord writes into the head, which is how a record finds
    // its comment file.
    block.index = 0;
    // Becomes part of the file name: a comment on a record of 14 March 2026 goes to
    // 20260314-block.comments, a path that later tests spell out.
    block.name = QStringLiteral("block");
    block.title = QStringLiteral("Block average records");
    comments.setFolder(dir.path());
    comments.setVariants({block});
}

// Gives each test a fresh form whose UiInfo knows three opmodes. The form starts without a comment
// store; tests that need one make it as a local with the form as parent. Such a local is destroyed
// at the end of the test body, before the form, and so leaves the parent's child list in time not
// to be deleted twice.
class RecordFormTest : public ::testing::Test
{
protected:
    RecordFormTest() : m_ui(std::make_shared<UiInfo>()), m_form(m_ui)
    {
        auto metadata = std::make_shared<RecordMetadata>();
        for (const char *name : {"ions", "particles", "offset"}) {
            OpmodeInfo opmode;
            // The size before the append is the next free position, so the indexes run 0, 1, 2 in
            // the order of the names.
            opmode.index = metadata->opmodes.size();
            opmode.name = QString::fromUtf8(name);
            metadata->opmodes.append(opmode);
        }
        UiInfo::DataDescription description;
        description.metadata = metadata;
        m_ui->setDataDescription(description);
    }

    // The result of findChild is used unchecked, so renaming a label in the form crashes the test
    // instead of failing an expectation.
    QString field(const char *name) const
    {
        return m_form.findChild<QLabel *>(QLatin1String(name))->text();
    }
    QLineEdit *commentEdit() const
    {
        return m_form.findChild<QLineEdit *>(QStringLiteral("commentEdit"));
    }
    // Returns the plain text, with links and markup gone and one line per note. A test that cares
    // about a link has to read the document's character format.
    QString flagsHtml() const
    {
        return m_form.findChild<QTextBrowser *>(QStringLiteral("flagsText"))->toPlainText();
    }

    // Gives the comment field the keyboard focus, as a click into it would.
    void focusComment()
    {
        m_form.show();
        QApplication::setActiveWindow(&m_form);
        commentEdit()->setFocus(Qt::MouseFocusReason);
        ASSERT_TRUE(commentEdit()->hasFocus());
    }

    QTemporaryDir m_dir;
    std::shared_ptr<UiInfo> m_ui;
    RecordForm m_form;
};

} // namespace

TEST(ShortUtcOffsetText, WritesSignHoursAndMinutesWithoutLeadingZeros)
{
    // A zero offset gives an empty text, which is why the form's date then reads "(UTC)" alone.
    // The negative half-hour case negates the whole sum: -(3 h + 30 min) is -3:30, while hours(-3)
    // + minutes(30) would be -2:30.
    const struct
    {
        time_duration offset;
        const char *text;
    } cases[] = {
        {hours(0), ""},
        {hours(2), "+2"},
        {hours(5) + minutes(30), "+5:30"},
        {-(hours(3) + minutes(30)), "-3:30"},
        {hours(-10), "-10"},
        {minutes(45), "+0:45"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shortUtcOffsetText(c.offset), QString::fromUtf8(c.text));
    }
}

TEST_F(RecordFormTest, ShowsLocalDateTimesAndOpmode)
{
    // The local times follow from UTC plus offset: 21:58:30.250 with +5:30 is 03:28:30.250 on the
    // 15th. That case has no end time, so the end reads "n/a" and the date falls back to the
    // begin's. Opmode 7 lies outside the three known ones and leaves the label empty.
    const struct
    {
        const char *name;
        std::shared_ptr<Record> record;
        const char *date, *begin, *end, *mode;
    } cases[] = {
        // Ends after local midnight: the date is the end's.
        {"utc_plus_two", makeRecord(kBegin, kBegin + minutes(2), hours(2)), "2026-03-15 (UTC+2)",
         "23:58:30.250", "00:00:30.250", "particles"},
        {"utc", makeRecord(kBegin, kBegin + minutes(2), hours(0), 2), "2026-03-14 (UTC)",
         "21:58:30.250", "22:00:30.250", "offset"},
        {"minus_three_thirty",
         makeRecord(kBegin, kBegin + minutes(2), -(hours(3) + minutes(30)), 0),
         "2026-03-14 (UTC-3:30)", "18:28:30.250", "18:30:30.250", "ions"},
        {"no_end", makeRecord(kBegin, ptime(), hours(5) + minutes(30)), "2026-03-15 (UTC+5:30)",
         "n/a", "03:28:30.250", "particles"},
        {"opmode_outside_the_list", makeRecord(kBegin, kBegin + minutes(2), hours(0), 7),
         "2026-03-14 (UTC)", "21:58:30.250", "22:00:30.250", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        m_form.showRecord(c.record);
        EXPECT_EQ(field("dateLabel"), QString::fromUtf8(c.date));
        EXPECT_EQ(field("beginTimeLabel"), QString::fromUtf8(c.begin));
        EXPECT_EQ(field("endTimeLabel"), QString::fromUtf8(c.end));
        EXPECT_EQ(field("opmodeLabel"), QString::fromUtf8(c.mode));
    }
    // No record is a valid state: the fields of the last one must not stay behind, and there is
    // nothing to comment on.
    m_form.showRecord(nullptr);
    EXPECT_EQ(field("dateLabel"), QStringLiteral("-"));
    EXPECT_FALSE(commentEdit()->isEnabled());
}

TEST_F(RecordFormTest, NotesShowProvisionalResultsThenFlagLinks)
{
    auto record = recordAt(0);
    auto data = std::make_shared<RecordData>();
    data->provisional = true;
    // The first flag is plain text with angle brackets, which must come out as typed and not be
    // taken for markup. The second is a structured one, of which only the message shows.
    data->flags = {std::make_shared<RecordFlag>(QStringLiteral("Offset <old>")),
                   std::make_shared<RecordFlag>(
                       QStringLiteral("{message: Flow low, type: warning, vars: [flow], "
                                      "elms: [2, x]}"))};
    record->data = data;
    record->skip = true; // provisional spectra too: only the first line shows
    m_form.showRecord(record);
    EXPECT_EQ(flagsHtml(),
              QStringLiteral("Measurement results are provisional\nOffset <old>\nFlow low"));
    // Each flag line links to its position in the record's list.
    QTextDocument *document = m_form.findChild<QTextBrowser *>()->document();
    QTextCursor flowLow = document->find(QStringLiteral("Flow low"));
    // The notice about provisional results stands above the flags but does not count: "Flow low"
    // is the third line, yet its link is 1, its index in the flag list.
    EXPECT_EQ(flowLow.charFormat().anchorHref(), QStringLiteral("1"));

    auto spectraOnly = recordAt(1);
    spectraOnly->skip = true;
    m_form.showRecord(spectraOnly);
    EXPECT_EQ(flagsHtml(), QStringLiteral("Distribution estimates are provisional"));
    // A record with nothing to report has to clear the notes of the one before.
    m_form.showRecord(recordAt(2));
    EXPECT_EQ(flagsHtml(), QString());
}

TEST_F(RecordFormTest, AFlagLinkAsksForItsPlots)
{
    auto record = recordAt(0);
    auto data = std::make_shared<RecordData>();
    data->flags = {std::make_shared<RecordFlag>(QStringLiteral("first")),
                   std::make_shared<RecordFlag>(QStringLiteral(
                       "{message: Flow low, type: failure, vars: [flow, rh], elms: [2, x, 0]}"))};
    record->data = data;
    m_form.showRecord(record);
    QSignalSpy flags(m_ui.get(), &UiInfo::requestFlagPlot);
    QSignalSpy vars(m_ui.get(), &UiInfo::requestVariableScatterplot);
    QSignalSpy elms(m_ui.get(), &UiInfo::requestElectrometerScatterplot);

    // With two flags only 0 and 1 are valid. "2" is one past the end and "-1" lies before the
    // start. QString::toInt gives 0 for "x", so without a check of its success flag that link
    // would open the first flag's plot.
    for (const char *bad : {"2", "-1", "x", ""}) {
        m_form.flagClicked(QUrl(QString::fromUtf8(bad)));
    }
    EXPECT_EQ(flags.size(), 0);

    // Goes through the browser's own signal, so the connection to the form is tested along with
    // the handler that the loop above called directly.
    emit m_form.findChild<QTextBrowser *>()->anchorClicked(QUrl(QStringLiteral("1")));
    ASSERT_EQ(flags.size(), 1);
    EXPECT_EQ(flags.at(0).at(0).toString(), data->flags[1]->text());
    ASSERT_EQ(vars.size(), 2);
    EXPECT_EQ(vars.at(1).at(0).toString(), QStringLiteral("rh"));
    // One click asks for the flag plot once and for a scatterplot per variable and per
    // electrometer. Of [2, x, 0] the unreadable x is passed over, while 0 is a proper electrometer
    // number and must survive.
    ASSERT_EQ(elms.size(), 2);
    EXPECT_EQ(elms.at(0).at(0).toInt(), 2);
    EXPECT_EQ(elms.at(1).at(0).toInt(), 0);

    // A new setup forgets the shown record: its links lead nowhere until the next one.
    m_ui->rebuild();
    // The same link worked a moment ago, so the count staying at 1 shows that the rebuild made the
    // difference.
    m_form.flagClicked(QUrl(QStringLiteral("1")));
    EXPECT_EQ(flags.size(), 1);
}

TEST_F(RecordFormTest, CommentNeedsACommentStore)
{
    m_form.showRecord(recordAt(0));
    EXPECT_FALSE(commentEdit()->isEnabled());
    EXPECT_EQ(commentEdit()->text(), QStringLiteral("n/a"));

    CommentMap comments(&m_form);
    setUpComments(comments, m_dir);
    auto record = recordAt(1);
    // Stored before the form has the store or the record, so the text on show can only have been
    // read by showRecord.
    comments.setComment(record->head, QStringLiteral("filter changed"));
    m_form.setCommentMap(&comments);
    m_form.showRecord(record);
    EXPECT_TRUE(commentEdit()->isEnabled());
    EXPECT_EQ(commentEdit()->text(), QStringLiteral("filter changed"));
}

TEST_F(RecordFormTest, RecordsWaitWhileTheCommentIsEdited)
{
    CommentMap comments(&m_form);
    setUpComments(comments, m_dir);
    m_form.setCommentMap(&comments);
    const auto first = recordAt(0);
    m_form.showRecord(first);
    // The spies must exist before the field gets the focus, since that alone starts the edit, with
    // no key pressed.
    QSignalSpy started(&m_form, &RecordForm::editStarted);
    QSignalSpy ended(&m_form, &RecordForm::editEnded);
    focusComment();
    EXPECT_EQ(started.size(), 1);

    QTest::keyClicks(commentEdit(), QStringLiteral("  pump noise "));
    // Two records arrive during the edit. Only the later one is kept waiting; recordAt(1) is
    // passed over for good.
    m_form.showRecord(recordAt(1));
    const auto last = recordAt(2);
    m_form.showRecord(last);
    EXPECT_EQ(commentEdit()->text(), QStringLiteral("  pump noise "));
    EXPECT_EQ(m_form.shownRecord(), first);

    // Return stores the trimmed text and lets the last selected record through.
    QTest::keyClick(commentEdit(), Qt::Key_Return);
    EXPECT_EQ(ended.size(), 1);
    // Read without waiting for the file jobs: the store answers with the new text at once, whether
    // or not it is on disk yet.
    EXPECT_EQ(comments.comment(first->head), QStringLiteral("pump noise"));
    EXPECT_EQ(m_form.shownRecord(), last);
    // recordAt(2) begins two minutes after 21:58:30.250, so the labels have moved on together with
    // shownRecord.
    EXPECT_EQ(field("beginTimeLabel"), QStringLiteral("22:00:30.250"));

    // The field's context menu does not end the edit.
    m_form.showRecord(first);
    focusComment();
    // Sent straight to the field, so the form sees a focus loss with the popup reason while the
    // widget really keeps its focus. The edit goes on: recordAt(3) has to wait and no second
    // editEnded comes.
    QFocusEvent popupOut(QEvent::FocusOut, Qt::PopupFocusReason);
    QApplication::sendEvent(commentEdit(), &popupOut);
    m_form.showRecord(recordAt(3));
    EXPECT_EQ(ended.size(), 1);
    EXPECT_EQ(m_form.shownRecord(), first);

    // Blanks only remove the comment.
    commentEdit()->setText(QStringLiteral("   "));
    // Ends the edit by taking the focus away, the other way out besides Return. Trimming leaves
    // nothing of the three blanks, and an empty text deletes the entry stored earlier.
    m_form.clearEditFocus();
    EXPECT_EQ(comments.comment(first->head), QString());
}

TEST_F(RecordFormTest, ACommentThatIsNotSavedSaysSoUnderTheField)
{
    CommentMap comments(&m_form);
    setUpComments(comments, m_dir);
    // The variants stay as set up; only the folder moves to one that does not exist. Opening a
    // file there fails, as creating a file does not create its folder.
    comments.setFolder(m_dir.filePath("missing"));
    m_form.setCommentMap(&comments);
    const auto first = recordAt(0);
    m_form.showRecord(first);
    focusComment();
    QTest::keyClicks(commentEdit(), QStringLiteral("pump noise"));
    QTest::keyClick(commentEdit(), Qt::Key_Return);
    // The comment is written off the window's thread; its note comes with the answer.
    TestSupport::settleFileJobs();

    const auto *error = m_form.findChild<QLabel *>(QStringLiteral("commentError"));
    ASSERT_NE(error, nullptr);
    // isVisible is true only if the window is shown too, which focusComment has seen to.
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(
        error->text(),
        QStringLiteral("Comment not saved: Failed to open file '%1': No such file or directory")
            .arg(m_dir.filePath("missing/20260314-block.comments")));
    // The typed text must survive the failure, or the user would have to write it again.
    EXPECT_EQ(commentEdit()->text(), QStringLiteral("pump noise"));
    EXPECT_FALSE(TestSupport::savePicture(m_form, QStringLiteral("record_form_unsaved")).isEmpty());

    // Another record has no such note; coming back shows it again until the comment is saved.
    m_form.showRecord(recordAt(1));
    EXPECT_FALSE(error->isVisible());
    m_form.showRecord(first);
    EXPECT_TRUE(error->isVisible());
    // With the folder in place the same comment can be saved. Return is pressed on unchanged text,
    // so the form must not skip the save because nothing was typed since the failure.
    ASSERT_TRUE(QDir().mkpath(m_dir.filePath("missing")));
    focusComment();
    QTest::keyClick(commentEdit(), Qt::Key_Return);
    TestSupport::settleFileJobs();
    EXPECT_FALSE(error->isVisible());
}

// In a narrow form (a small screen) the note wraps onto several lines, and every one shows.
TEST_F(RecordFormTest, ACommentNoteInANarrowFormShowsWhole)
{
    CommentMap comments(&m_form);
    setUpComments(comments, m_dir);
    comments.setFolder(m_dir.filePath("a folder that is not there"));
    m_form.setCommentMap(&comments);
    // Sized before the note exists, so the form starts without spare height that could hide a note
    // cut short.
    m_form.resize(220, m_form.minimumSizeHint().height());
    m_form.show();
    m_form.showRecord(recordAt(0));
    focusComment();
    QTest::keyClicks(commentEdit(), QStringLiteral("pump noise"));
    QTest::keyClick(commentEdit(), Qt::Key_Return);
    TestSupport::settleFileJobs();
    const auto *error = m_form.findChild<QLabel *>(QStringLiteral("commentError"));
    ASSERT_NE(error, nullptr);
    ASSERT_TRUE(error->isVisible());
    // The visible note has raised the minimum height. The form gets exactly that minimum again,
    // and the events must run so that the layout is applied before heights are measured.
    m_form.resize(220, m_form.minimumSizeHint().height());
    QCoreApplication::processEvents();
    // More than two line spacings proves that the text wrapped at this width; without that the
    // height check below would pass on a single line and show nothing.
    EXPECT_GT(error->heightForWidth(error->width()), 2 * error->fontMetrics().lineSpacing());
    EXPECT_GE(error->height(), error->heightForWidth(error->width()));
    m_form.hide();
}

// Another writer holds the comment file for longer than the comment may wait: the form is not
// held meanwhile, and the note comes once the wait has ended.
TEST_F(RecordFormTest, ACommentThatWaitsForItsFileDoesNotHoldTheForm)
{
    CommentMap comments(&m_form);
    setUpComments(comments, m_dir);
    // Short, so that the wait for the lock runs out soon after Return.
    comments.setLockTimeoutMs(50);
    const QString path = m_dir.filePath("20260314-block.comments");
    // flock locks belong to the open file description, not to the process. This separate open
    // therefore shuts out the store's own writer although both run in one program. The lock is
    // held until the descriptor is closed at the end.
    const int other = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    m_form.setCommentMap(&comments);
    const auto first = recordAt(0);
    m_form.showRecord(first);
    focusComment();
    QTest::keyClicks(commentEdit(), QStringLiteral("pump noise"));
    QTest::keyClick(commentEdit(), Qt::Key_Return);
    // Return has come back while the save is still pending, which is what keeps the window
    // responsive.
    EXPECT_TRUE(comments.isSaving(first->head));

    const auto *error = m_form.findChild<QLabel *>(QStringLiteral("commentError"));
    ASSERT_NE(error, nullptr);
    EXPECT_FALSE(error->isVisible());
    // qWaitFor runs the event loop, which the answer needs to reach the form. The 60 seconds are
    // only a ceiling for a slow machine; the wait ends as soon as the note shows.
    EXPECT_TRUE(QTest::qWaitFor([&] { return error->isVisible(); }, 60'000));
    EXPECT_EQ(error->text(),
              QStringLiteral("Comment not saved: Failed to lock file '%1': the file stays locked "
                             "by another writer")
                  .arg(path));
    EXPECT_EQ(commentEdit()->text(), QStringLiteral("pump noise"));
    ::close(other);
}

TEST_F(RecordFormTest, Picture)
{
    CommentMap comments(&m_form);
    setUpComments(comments, m_dir);
    // Local time runs from 23:58:30 to 00:03:30, so the picture has a record across midnight,
    // together with the provisional notice, a plain flag, a warning and a failure.
    auto record = makeRecord(kBegin, kBegin + minutes(5), hours(2));
    auto data = std::make_shared<RecordData>();
    data->provisional = true;
    data->flags = {
        std::make_shared<RecordFlag>(QStringLiteral("Offset currents taken 2 blocks ago")),
        std::make_shared<RecordFlag>(
            QStringLiteral("{message: Sample flow below 1.2 l/min, type: warning}")),
        std::make_shared<RecordFlag>(
            QStringLiteral("{message: Corona charger current lost, type: failure}")),
    };
    record->data = data;
    comments.setComment(record->head, QStringLiteral("Filter changed at 23:55"));
    m_form.setCommentMap(&comments);
    m_form.showRecord(record);
    EXPECT_FALSE(TestSupport::savePicture(m_form, QStringLiteral("record_form")).isEmpty());
}

TEST_F(RecordFormTest, ASetupChangeDuringAnEditKeepsTheCommentWithItsRecord)
{
    CommentMap comments(&m_form);
    setUpComments(comments, m_dir);
    m_form.setCommentMap(&comments);
    const auto edited = recordAt(0);
    m_form.showRecord(edited);
    focusComment();
    QTest::keyClicks(commentEdit(), QStringLiteral("inlet cleaned"));
    // The rebuild makes the form forget its shown record while text is still being typed. The edit
    // has to remember its own record: when it ends, the text goes to that one and not to the next,
    // which has been waiting.
    m_ui->rebuild();
    const auto next = recordAt(1);
    m_form.showRecord(next);
    m_form.clearEditFocus();
    EXPECT_EQ(comments.comment(edited->head), QStringLiteral("inlet cleaned"));
    EXPECT_EQ(m_form.shownRecord(), next);
}

// Works without the fixture because the form must be destroyed in the middle of the test. The
// store belongs to a separate owner, so it outlives the form and can be asked afterwards.
TEST(RecordForm, ClosingDuringAnEditKeepsTheComment)
{
    auto ui = std::make_shared<UiInfo>();
    QObject owner;
    auto *comments = new CommentMap(&owner);
    QTemporaryDir dir;
    setUpComments(*comments, dir);
    const auto record = recordAt(0);
    {
        RecordForm form(ui);
        form.setCommentMap(comments);
        form.showRecord(record);
        form.show();
        QApplication::setActiveWindow(&form);
        auto *edit = form.findChild<QLineEdit *>(QStringLiteral("commentEdit"));
        edit->setFocus(Qt::MouseFocusReason);
        ASSERT_TRUE(edit->hasFocus());
        // Neither Return nor clearEditFocus follows: leaving the block destroys the form in
        // mid-edit, and that alone has to hand the text to the store.
        QTest::keyClicks(edit, QStringLiteral("left running overnight"));
    }
    EXPECT_EQ(comments->comment(record->head), QStringLiteral("left running overnight"));
}
