#include "gui/common/log_dock.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextDocument>

namespace {

const QString kStyleSheet = QStringLiteral("pre { font-family: monospace; } "
                                           ".log-emergency { color: red; font-weight: bold; } "
                                           ".log-alert { color: red; font-weight: bold; } "
                                           ".log-critical { color: red; font-weight: bold; } "
                                           ".log-error { color: red; } "
                                           ".log-warning { color: darkred; } "
                                           ".log-notice { font-weight: bold; } "
                                           ".log-info { } "
                                           ".log-debug { color: gray; } "
                                           ".date { color: gray; } ");

// "[hh:mm:ss.zzz] " is 15 wide: continuation lines start under the message.
const QString kContinuation = QStringLiteral("\n") + QString(15, QLatin1Char(' '));

// Error and worse carry their level name in the bracket; debug entries are not shown.
constexpr int kLastLevelWithName = Log::levelNumber(Log::Level::Error);
constexpr int kLastShownLevel = Log::levelNumber(Log::Level::Info);

} // namespace

LogDock::LogDock(QWidget *parent, Qt::WindowFlags flags)
    : QDockWidget(parent, flags), m_text(new QPlainTextEdit(this))
{
    m_text->setReadOnly(true);
    m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_text->setMaximumBlockCount(kMaxBlocks);
    m_text->document()->setDefaultStyleSheet(kStyleSheet);
    setWidget(m_text);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    // Following is the user's choice, read from where the user leaves the scroll bar. A range
    // that grows (a new line, a smaller dock, a layout while hidden) leaves the value behind the
    // end without the user moving it, so the range change brings a following view back down.
    QScrollBar *bar = m_text->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, &LogDock::noteScrollPosition);
    // A page step by a click beside the handle moves the view without a value change signal;
    // the slider position has its new place when the action is told.
    connect(bar, &QScrollBar::actionTriggered, this,
            [this, bar] { noteScrollPosition(bar->sliderPosition()); });
    connect(bar, &QScrollBar::rangeChanged, this, &LogDock::keepFollowing);
}

void LogDock::addEntry(Log::Entry entry)
{
    QString timeText;
    if (entry.time.date() == m_lastDate) {
        timeText = entry.time.toString(QStringLiteral("hh:mm:ss.zzz"));
    } else {
        timeText = entry.time.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
        m_lastDate = entry.time.date();
    }
    if (entry.level > kLastShownLevel) {
        return;
    }

    const QString message = entry.message.replace(QLatin1Char('\n'), kContinuation).toHtmlEscaped();
    const QString level = Log::levelName(entry.level);
    if (entry.level <= kLastLevelWithName) {
        m_text->appendHtml(QStringLiteral("<pre class='log-%2'><b>[%1 %2]</b> %3</pre>")
                               .arg(timeText, level, message));
    } else {
        m_text->appendHtml(QStringLiteral("<pre class='log-%2'><b>[%1]</b> %3</pre>")
                               .arg(timeText, level, message));
    }
    // An error is never left below the view: it brings the view to the end and following back.
    if (m_following || entry.level <= kLastLevelWithName) {
        scrollToBottom();
    }
}

void LogDock::scrollToBottom()
{
    m_following = true;
    QScrollBar *bar = m_text->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void LogDock::noteScrollPosition(int value)
{
    if (!m_movingToEnd) {
        m_following = value >= m_text->verticalScrollBar()->maximum();
    }
}

void LogDock::keepFollowing(int /*minimum*/, int maximum)
{
    if (m_following) {
        m_movingToEnd = true;
        m_text->verticalScrollBar()->setValue(maximum);
        m_movingToEnd = false;
    }
}

#include "moc_log_dock.cpp"
