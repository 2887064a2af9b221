/*
 * Shows one measurement record as a small form: date, times, mode, an editable comment, and notes
 * on the record's flags as links. A record handed in is drawn at once unless the comment field has
 * the focus; then it waits as the pending record until the edit ends. Focus events seen by the
 * event filter start and end an edit, and ending one stores the text under the record head noted
 * at its start before any waiting record replaces the text. A new comment map waits in the same
 * way and is taken up by the next redraw. Clicking a flag's link leads back to the flag through
 * its index in the record's data.
 */
#include "gui/common/record_form.h"

#include "gui/common/diagnosticstatus.h"
#include "data/store/comment_map.h"
#include "data/store/record.h"
#include "data/store/ui_info.h"
#include "toval/time_text.h"

#include <QEvent>
#include <QFocusEvent>
#include <QFormLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QLineEdit>
#include <QSpacerItem>
#include <QTextBrowser>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace {

// The class names must match those written by kFlagLines and by the provisional notes in redraw. A
// document's default style sheet applies to HTML set after it, so the constructor installs it
// before any notes are drawn.
const QString kFlagsStyleSheet =
    QStringLiteral("a { text-decoration: none; color: palette(window-text); } "
                   "a.info { color: palette(dark); } "
                   "a.failure { font-weight: bold; } "
                   "div.info { color: palette(dark); } "
                   "div { margin-bottom: 0.2em; } ");

// By flag type: note, warning, failure.
const QString kFlagLines[] = {
    QStringLiteral("<div><a href='%1' class='info'> %2</a></div>"),
    QStringLiteral("<div><a href='%1' class='warning'> %2</a></div>"),
    QStringLiteral("<div><a href='%1' class='failure'> %2</a></div>"),
};

// Adds a caption and a value label to the form and returns the value label, which shows "-" until
// a record fills it. Both are plain text, so markup characters in a value appear as they are. The
// parent owns both labels.
QLabel *addRow(QFormLayout *form, QWidget *parent, const char *labelName, const QString &text,
               const char *fieldName)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(labelName));
    label->setTextFormat(Qt::PlainText);
    label->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    auto *field = new QLabel(QStringLiteral("-"), parent);
    field->setObjectName(QLatin1String(fieldName));
    field->setTextFormat(Qt::PlainText);
    field->setWordWrap(false);
    form->addRow(label, field);
    return field;
}

} // namespace

// Gives an offset as signed hours, with minutes only when they are not zero: two hours give "+2",
// 19800 seconds are 330 minutes and give "+5:30". A zero offset gives an empty text, so the date
// label then reads "(UTC)".
QString shortUtcOffsetText(const boost::posix_time::time_duration &offset)
{
    const std::int64_t totalMinutes = offset.total_microseconds() / 1'000'000 / 60;
    if (offset.total_microseconds() == 0) {
        return QString();
    }
    const QString sign = totalMinutes < 0 ? QStringLiteral("-") : QStringLiteral("+");
    // The sign is already taken, so hours and minutes are split from the absolute value: -210
    // gives 3 and 30, hence "-3:30" and no second minus before the minutes.
    const std::int64_t m = std::llabs(totalMinutes);
    const std::int64_t h = m / 60;
    const std::int64_t r = m % 60;
    return r == 0 ? QStringLiteral("%1%2").arg(sign).arg(h)
                  : QStringLiteral("%1%2:%3").arg(sign).arg(h).arg(r);
}

RecordForm::RecordForm(std::shared_ptr<UiInfo> uiInfo, QWidget *parent)
    : QWidget(parent), m_uiInfo(std::move(uiInfo))
{
    setObjectName(QStringLiteral("RecordForm"));
    resize(267, 385);

    auto *verticalLayout = new QVBoxLayout(this);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    auto *formLayout = new QFormLayout();
    formLayout->setObjectName(QStringLiteral("formLayout"));
    formLayout->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
    formLayout->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    verticalLayout->addLayout(formLayout);

    m_dateLabel = addRow(formLayout, this, "label", QStringLiteral("Date:"), "dateLabel");
    m_beginTimeLabel =
        addRow(formLayout, this, "label_2", QStringLiteral("Begin:"), "beginTimeLabel");
    m_endTimeLabel = addRow(formLayout, this, "label_3", QStringLiteral("End:"), "endTimeLabel");
    m_opmodeLabel = addRow(formLayout, this, "label_4", QStringLiteral("Mode:"), "opmodeLabel");
    for (QLabel *label : {m_dateLabel, m_beginTimeLabel, m_endTimeLabel}) {
        label->setTextInteractionFlags(Qt::LinksAccessibleByKeyboard | Qt::LinksAccessibleByMouse |
                                       Qt::TextSelectableByMouse);
    }
    m_commentEdit = new QLineEdit(this);
    m_commentEdit->setObjectName(QStringLiteral("commentEdit"));
    m_commentEdit->setPlaceholderText(QStringLiteral("Add comment"));
    formLayout->addRow(m_commentEdit);
    m_commentError = new QLabel(this);
    m_commentError->setObjectName(QStringLiteral("commentError"));
    m_commentError->setTextFormat(Qt::PlainText);
    m_commentError->setWordWrap(true);
    m_commentError->setStyleSheet(QStringLiteral("QLabel { color: #c00000; }"));
    m_commentError->hide();
    formLayout->addRow(m_commentError);

    m_flagsText = new QTextBrowser(this);
    m_flagsText->setObjectName(QStringLiteral("flagsText"));
    // The notes take the form's free height, but ask for none: a text browser's own height hint
    // (a dozen lines) would make the dock ask for twice the height the form needs.
    QSizePolicy flagsPolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
    flagsPolicy.setVerticalStretch(1);
    m_flagsText->setSizePolicy(flagsPolicy);
    m_flagsText->setMinimumSize(0, 30);
    m_flagsText->setFrameShape(QFrame::NoFrame);
    m_flagsText->setLineWidth(0);
    m_flagsText->setAutoFillBackground(false);
    m_flagsText->viewport()->setAutoFillBackground(false);
    m_flagsText->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_flagsText->setLineWrapMode(QTextEdit::WidgetWidth);
    m_flagsText->setReadOnly(true);
    m_flagsText->setTextInteractionFlags(Qt::LinksAccessibleByKeyboard |
                                         Qt::LinksAccessibleByMouse);
    // The browser must not follow the links itself: their targets are bare flag indexes, not
    // documents. A click only emits anchorClicked, which flagClicked handles.
    m_flagsText->setOpenLinks(false);
    m_flagsText->setOpenExternalLinks(false);
    m_flagsText->setTabChangesFocus(true);
    m_flagsText->document()->setDefaultStyleSheet(kFlagsStyleSheet);
    verticalLayout->addWidget(m_flagsText);
    verticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));

    // Minimum widths come from sample texts in the current font, so the fields do not change width
    // when "-" gives way to a date or time.
    const QFontMetrics metrics(font());
    m_commentEdit->setMinimumHeight(metrics.height() + 6);
    m_dateLabel->setMinimumWidth(metrics.horizontalAdvance(QStringLiteral("0000-00-00 (UTC+00)")));
    const int timeWidth = metrics.horizontalAdvance(QStringLiteral("00:00:00.000"));
    m_beginTimeLabel->setMinimumWidth(timeWidth);
    m_endTimeLabel->setMinimumWidth(timeWidth);
    m_opmodeLabel->setMinimumWidth(metrics.horizontalAdvance(QStringLiteral("particlesxx")));

    // Runs before the event filter is installed, so setting up the empty form cannot count as the
    // end of an edit.
    clear();
    m_commentEdit->installEventFilter(this);
    // Return only drops the focus; the focus-out event then stores the comment, so both ways of
    // finishing share endEdit.
    connect(m_commentEdit, &QLineEdit::returnPressed, this, &RecordForm::clearEditFocus);
    connect(m_flagsText, &QTextBrowser::anchorClicked, this, &RecordForm::flagClicked);
    connect(m_uiInfo.get(), &UiInfo::configUpdated, this, &RecordForm::updateSetup);
}

RecordForm::~RecordForm()
{
    // A comment typed when the window closes is kept; the line edit's own focus change during
    // destruction must not reach a half-destroyed form.
    m_commentEdit->removeEventFilter(this);
    // The head is set only while an edit is under way. The text is stored directly rather than
    // through endEdit, which would also emit editEnded and might redraw.
    if (m_editHead && m_commentMap) {
        m_commentMap->setComment(m_editHead, m_commentEdit->text().trimmed());
    }
}

// Remembers the newest record in every case but draws it only when no comment is being typed. If
// several arrive during an edit, each replaces the one before, and endEdit shows the last.
void RecordForm::showRecord(std::shared_ptr<Record> record)
{
    m_pendingRecord = record;
    if (m_commentEdit->hasFocus()) {
        return;
    }
    m_record = std::move(record);
    redraw();
}

void RecordForm::setCommentMap(CommentMap *commentMap)
{
    // Only noted here; redraw makes it the current map. An edit under way is thus still stored in
    // the map its text was read from.
    m_nextCommentMap = commentMap;
    if (commentMap) {
        // A comment that waited for its file ends later: its note follows.
        connect(commentMap, &CommentMap::savesChanged, this, &RecordForm::refreshCommentError,
                Qt::UniqueConnection);
    }
}

void RecordForm::refreshCommentError()
{
    // Without a current map or a record on show there is nothing the note could belong to, so the
    // signal is ignored.
    if (m_commentMap && m_record && m_record->head) {
        showCommentError(m_record->head);
    }
}

void RecordForm::clear()
{
    // Disabling the field ends an edit: end it the usual way first, so the text is stored.
    clearEditFocus();
    for (QLabel *label : {m_dateLabel, m_beginTimeLabel, m_endTimeLabel, m_opmodeLabel}) {
        label->setText(QStringLiteral("-"));
    }
    m_commentEdit->clear();
    m_commentEdit->setEnabled(false);
    m_commentError->hide();
    m_flagsText->clear();
}

// An edit under way keeps its own head, so its comment is still stored when it ends, although both
// record pointers are dropped here. With both null, endEdit finds nothing waiting and does not
// redraw.
void RecordForm::updateSetup()
{
    // Records of the old setup are not shown again once an edit ends.
    m_record.reset();
    m_pendingRecord.reset();
    m_metadata = m_uiInfo->description.metadata;
}

void RecordForm::flagClicked(const QUrl &url)
{
    // The link's path is the index redraw wrote into it. It is parsed and checked against the
    // present flags, as the record may have been dropped or may have no data since the notes were
    // drawn.
    if (!m_record || !m_record->data) {
        return;
    }
    bool ok = false;
    const int position = url.path().toInt(&ok, 10);
    const auto &flags = m_record->data->flags;
    if (!ok || position < 0 || std::size_t(position) >= flags.size() || !flags[position]) {
        return;
    }
    requestFlagPlots(*m_uiInfo, *flags[std::size_t(position)]);
}

void RecordForm::clearEditFocus()
{
    m_commentEdit->clearFocus();
}

// Turns focus changes of the comment field into the start and end of an edit. The event is only
// watched: it goes on to the line edit, which needs it for its cursor and selection.
bool RecordForm::eventFilter(QObject *watched, QEvent *event)
{
    const bool focusChange = event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut;
    // The line edit's own context menu takes the focus for a moment; the edit goes on.
    if (watched == m_commentEdit && focusChange &&
        static_cast<QFocusEvent *>(event)->reason() != Qt::PopupFocusReason) {
        if (event->type() == QEvent::FocusIn) {
            // The head is kept apart from the shown record, because updateSetup may drop that
            // record before the edit ends.
            m_editHead = m_record ? m_record->head : nullptr;
            emit editStarted();
        } else if (event->type() == QEvent::FocusOut) {
            endEdit();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void RecordForm::endEdit()
{
    // Taking the head out first makes a nested or repeated call find none, so one edit is stored
    // once. The comment must be stored before the redraw below, which overwrites the text and may
    // switch the comment map.
    const Spectrometer::RecordHeadPointer head = std::exchange(m_editHead, nullptr);
    if (m_commentMap && head) {
        m_commentMap->setComment(head, m_commentEdit->text().trimmed());
        showCommentError(head);
    }
    emit editEnded();
    // Pointers are compared, so if the same record is still the newest, the form is left as it is.
    if (m_pendingRecord != m_record) {
        m_record = m_pendingRecord;
        redraw();
    }
}

void RecordForm::showCommentError(const Spectrometer::RecordHeadPointer &head)
{
    const QString error = m_commentMap ? m_commentMap->saveError(head) : QString();
    m_commentError->setText(error.isEmpty() ? QString()
                                            : QStringLiteral("Comment not saved: %1").arg(error));
    m_commentError->setVisible(!error.isEmpty());
    fitCommentError();
}

// A wrapped label's height depends on its width, so the height needed at the present width is set
// as the minimum, keeping a long message from being cut off. It is worked out again on each new
// text and each resize.
void RecordForm::fitCommentError()
{
    // Asks whether the label itself was hidden, not whether it is on screen, so the height is also
    // set while the form is not yet shown.
    if (m_commentError->isHidden()) {
        m_commentError->setMinimumHeight(0);
        return;
    }
    const int width =
        m_commentError->width() > 0 ? m_commentError->width() : contentsRect().width();
    m_commentError->setMinimumHeight(m_commentError->heightForWidth(width));
}

void RecordForm::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    fitCommentError();
}

// Fills every field from the current record, or clears the form if there is no record or head. It
// takes up the waiting comment map first, so the comment is read from the map a later edit will
// write to.
void RecordForm::redraw()
{
    m_commentMap = m_nextCommentMap;
    if (!m_record || !m_record->head) {
        clear();
        return;
    }
    const Spectrometer::RecordHead &head = *m_record->head;
    // Times are shifted by the offsets stored with the record, not by the computer's time zone.
    const boost::posix_time::ptime beginLocal = head.beginTime + head.beginUtcOffset;
    const boost::posix_time::ptime endLocal = head.endTime + head.endUtcOffset;
    QString date;
    // A special end time, such as not-a-date-time, cannot be formatted as a clock time. The begin
    // time then supplies the date and the End field, and Begin shows "n/a".
    if (head.endTime.is_special()) {
        date = formatTime(beginLocal, QStringLiteral("%Y-%m-%d"));
        m_beginTimeLabel->setText(QStringLiteral("n/a"));
        m_endTimeLabel->setText(formatTime(beginLocal, QStringLiteral("%H:%M:%3s")));
    } else {
        // The date is that of the end: a record from 23:59:00 to 00:01:00 carries the new day's
        // date.
        date = formatTime(endLocal, QStringLiteral("%Y-%m-%d"));
        m_beginTimeLabel->setText(formatTime(beginLocal, QStringLiteral("%H:%M:%3s")));
        m_endTimeLabel->setText(formatTime(endLocal, QStringLiteral("%H:%M:%3s")));
    }
    m_dateLabel->setText(
        QStringLiteral("%1 (UTC%2)").arg(date, shortUtcOffsetText(head.beginUtcOffset)));
    m_opmodeLabel->setText(m_metadata ? m_metadata->opmode(head.opmode).name : QString());

    if (m_commentMap) {
        m_commentEdit->setText(m_commentMap->comment(m_record->head));
        m_commentEdit->setEnabled(true);
        showCommentError(m_record->head);
    } else {
        // Without a map there is nowhere to store a comment, so the field is locked and "n/a"
        // cannot be edited.
        m_commentEdit->setEnabled(false);
        m_commentEdit->setText(QStringLiteral("n/a"));
    }

    QString lines;
    const Spectrometer::RecordData *recordData = m_record->data.get();
    // At most one provisional note is shown; the one on measurement results takes precedence. The
    // second can also appear for a record without data.
    if (recordData && recordData->provisional) {
        lines += QStringLiteral("<div class=\"info\">Measurement results are provisional</div>");
    } else if (m_record->skip) {
        lines += QStringLiteral("<div class=\"info\">Distribution estimates are provisional</div>");
    }
    if (recordData) {
        for (std::size_t i = 0; i < recordData->flags.size(); ++i) {
            const auto &flag = recordData->flags[i];
            if (!flag) {
                continue;
            }
            // Keeps the index within the three line templates: a type of 5 is shown as a failure,
            // -1 as a note.
            const int type = std::clamp(flag->type(), 0, 2);
            // The link holds the index in the full list, null entries included: if entry 0 is
            // null, the first line drawn links to 1. The message is escaped so that characters
            // such as "<" show as text.
            lines += kFlagLines[type].arg(QString::number(i), flag->message().toHtmlEscaped());
        }
    }
    m_flagsText->setHtml(
        lines.isEmpty() ? QString() : QStringLiteral("<html><body>%1</body></html>").arg(lines));
}

#include "moc_record_form.cpp"
