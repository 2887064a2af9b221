#pragma once

// The dock that shows the program log: entries of level 0 to 6 as paragraphs styled by level,
// the newest 1000 kept, the view following new entries unless the user has scrolled away from
// the end; an error brings the view back to the end.

#include "toval/logger.h"

#include <QDate>
#include <QDockWidget>

class QPlainTextEdit;

class LogDock final : public QDockWidget
{
    Q_OBJECT

public:
    explicit LogDock(QWidget *parent = nullptr, Qt::WindowFlags flags = {});

    // The paragraphs kept; older ones drop off the top.
    static constexpr int kMaxBlocks = 1000;

    QPlainTextEdit *textView() const { return m_text; }

public slots:
    // Debug entries (level 7 and above) are not shown, but their date still counts for the
    // date written on the first entry of a day.
    void addEntry(Log::Entry entry);
    void scrollToBottom();

private:
    void noteScrollPosition(int value);
    void keepFollowing(int minimum, int maximum);

    QPlainTextEdit *m_text = nullptr; // owned by the dock as its widget
    QDate m_lastDate;
    bool m_following = true;    // false while the user keeps the view away from the end
    bool m_movingToEnd = false; // set while a range change moves the view, not the user
};
