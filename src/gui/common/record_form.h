#pragma once

// The "Selected record" form: date with UTC offset, begin and end time, opmode, the notes about
// the record (provisional results, flags as links) and its comment. While the user edits the
// comment, newly selected records are held back so that the edit is not disturbed.

#include "records/full_record.h"
#include "records/record_metadata.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <memory>

class QLabel;
class QLineEdit;
class QTextBrowser;
class CommentMap;
class UiInfo;
struct Record;

// The UTC offset as the form shows it: "" for 0, "+2", "+5:30", "-3:30" (whole minutes).
QString shortUtcOffsetText(const boost::posix_time::time_duration &offset);

class RecordForm final : public QWidget
{
    Q_OBJECT

public:
    RecordForm(std::shared_ptr<UiInfo> uiInfo, QWidget *parent = nullptr);
    ~RecordForm() override;

    // The record shown now; a record selected during a comment edit waits until it ends.
    const std::shared_ptr<Record> &shownRecord() const { return m_record; }

signals:
    void editStarted();
    void editEnded();

public slots:
    void showRecord(std::shared_ptr<Record> record);
    // Takes effect with the next record shown.
    void setCommentMap(CommentMap *commentMap);
    void clear();
    void updateSetup();
    void flagClicked(const QUrl &url);
    void clearEditFocus();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void redraw();
    void endEdit();
    // Shows why the record's comment did not reach its file, or hides the note.
    void showCommentError(const Spectrometer::RecordHeadPointer &head);
    // The same for the shown record, once a comment that waited for its file is done.
    void refreshCommentError();
    // A wrapped note tells its height only for a width: the form keeps room for all its lines.
    void fitCommentError();

    std::shared_ptr<UiInfo> m_uiInfo;
    std::shared_ptr<Spectrometer::RecordMetadata> m_metadata;
    std::shared_ptr<Record> m_record;
    std::shared_ptr<Record> m_pendingRecord;
    // The record whose comment is being edited: a setup change during the edit must not send
    // the text to another record.
    Spectrometer::RecordHeadPointer m_editHead;
    QPointer<CommentMap> m_commentMap;
    QPointer<CommentMap> m_nextCommentMap;

    // Owned by this widget through its layouts.
    QLabel *m_dateLabel = nullptr;
    QLabel *m_beginTimeLabel = nullptr;
    QLabel *m_endTimeLabel = nullptr;
    QLabel *m_opmodeLabel = nullptr;
    QLineEdit *m_commentEdit = nullptr;
    QLabel *m_commentError = nullptr;
    QTextBrowser *m_flagsText = nullptr;
};
