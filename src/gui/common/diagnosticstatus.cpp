/*
 * Collects the flags of incoming records and shows them as a clickable table, with a one-line
 * summary sent out by signal. addRecord merges each flag into m_entries, and updateView queues one
 * rebuild for however many changes came before it. updateViewNow sorts the entries, drops expired
 * ones in the live modes, writes the HTML and emits the summary. A timer repeats this while a
 * configuration is loaded, because ages grow without new records. A click on a row leads back
 * through its link to the entry, whose plots are then requested from UiInfo.
 */
#include "gui/common/diagnosticstatus.h"

#include "data/store/record.h"
#include "data/store/ui_info.h"
#include "toval/logger.h"
#include "toval/time_text.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <QDebug>
#include <QScrollBar>
#include <QStringList>
#include <QTextBrowser>

#include <algorithm>
#include <vector>

using boost::posix_time::ptime;

namespace {

const QString kStatusStyleSheet =
    QStringLiteral("a { text-decoration: none; color: palette(window-text); } "
                   ".dimmed a { color: palette(mid); } "
                   ".dimmed .comment { color: palette(mid); } ");

// Flags seen within this time count in the summary; older ones are dimmed.
const boost::posix_time::seconds kRecent(600);
// Live flags not seen for this long are dropped.
const boost::posix_time::seconds kExpiry(86400);

QString icon(int flagType)
{
    switch (flagType) {
    case Spectrometer::RecordFlag::kNote:
        return QStringLiteral(":info-12.png");
    case Spectrometer::RecordFlag::kWarning:
        return QStringLiteral(":warning-12.png");
    case Spectrometer::RecordFlag::kFailure:
        return QStringLiteral(":critical-12.png");
    default:
        return QString();
    }
}

QString plural(int n)
{
    return n == 1 ? QString() : QStringLiteral("s");
}

} // namespace

// Requests the flag's own plot first, then one scatterplot for each name under "vars" and each
// index under "elms". A missing property gives an empty list and so no request.
void requestFlagPlots(UiInfo &uiInfo, const Spectrometer::RecordFlag &flag)
{
    emit uiInfo.requestFlagPlot(flag.text());
    const QVariantMap &data = flag.properties();
    for (const QString &name : data.value(QStringLiteral("vars")).toStringList()) {
        emit uiInfo.requestVariableScatterplot(name);
    }
    for (const QVariant &element : data.value(QStringLiteral("elms")).toList()) {
        bool ok = false;
        const int index = element.toInt(&ok);
        // Elements that do not convert to an integer are skipped; without the check they would ask
        // for electrometer 0.
        if (ok) {
            emit uiInfo.requestElectrometerScatterplot(index);
        }
    }
}

// Rounds down to whole minutes, and an end in the future counts as age 0. 59 s gives "0 minutes
// ago", and 3,900 s is 65 minutes, shown as "1:05 hours ago", with the minutes padded to two
// digits.
QString flagAgeText(std::int64_t ageUs)
{
    const std::int64_t minutes = std::max<std::int64_t>(ageUs, 0) / 1'000'000 / 60;
    if (minutes == 0) {
        return QStringLiteral("0 minutes ago");
    }
    if (minutes == 1) {
        return QStringLiteral("1 minute ago");
    }
    if (minutes < 60) {
        return QStringLiteral("%1 minutes ago").arg(minutes);
    }
    return QStringLiteral("%1:%2 hours ago")
        .arg(minutes / 60)
        .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

// Worst first, leaving out kinds with a zero count: 1 notice, 0 warnings and 2 failures read "2
// failures 1 notice". The result is rich text, so whatever shows it must render HTML.
QString diagnosticSummary(int notes, int warnings, int failures)
{
    if (notes == 0 && warnings == 0 && failures == 0) {
        return QStringLiteral("<font color='black'>ok</font>");
    }
    QStringList parts;
    if (failures != 0) {
        parts << QStringLiteral("<font color='darkred'><b>%1 failure%2</b></font>")
                     .arg(failures)
                     .arg(plural(failures));
    }
    if (warnings != 0) {
        parts << QStringLiteral("<font color='darkred'>%1 warning%2</font>")
                     .arg(warnings)
                     .arg(plural(warnings));
    }
    if (notes != 0) {
        parts << QStringLiteral("<font color='black'>%1 notice%2</font>")
                     .arg(notes)
                     .arg(plural(notes));
    }
    return parts.join(QLatin1Char(' '));
}

DiagnosticStatusDockWidget::DiagnosticStatusDockWidget(std::shared_ptr<UiInfo> uiInfo,
                                                       QWidget *parent)
    : QDockWidget(parent), m_timer(this), m_uiInfo(std::move(uiInfo)),
      m_browser(new QTextBrowser(this)),
      m_clock([] { return boost::posix_time::microsec_clock::universal_time(); })
{
    m_browser->setLineWrapMode(QTextEdit::NoWrap);
    // Links here are keys, not pages. With this off, the browser only emits anchorClicked and does
    // not try to load the target over the table.
    m_browser->setOpenLinks(false);
    m_browser->setOpenExternalLinks(false);
    m_browser->document()->setDefaultStyleSheet(kStatusStyleSheet);
    setWidget(m_browser);
    connect(m_browser, &QTextBrowser::anchorClicked, this,
            &DiagnosticStatusDockWidget::flagBrowserClicked);
    setWindowTitle(QStringLiteral("Diagnostic status"));
    // Only the interval is set here; updateSetup starts the timer once there is metadata.
    m_timer.setInterval(kRefreshMs);
    connect(&m_timer, &QTimer::timeout, this, &DiagnosticStatusDockWidget::updateViewNow);
    connect(m_uiInfo.get(), &UiInfo::configUpdated, this, &DiagnosticStatusDockWidget::updateSetup);
    clear();
}

DiagnosticStatusDockWidget::~DiagnosticStatusDockWidget()
{
    m_timer.stop();
}

// The function must not be empty, since each rebuild calls it, and its time must be on the same
// scale as the record ends it is compared with. The default is UTC.
void DiagnosticStatusDockWidget::setClock(std::function<ptime()> clock)
{
    m_clock = std::move(clock);
}

void DiagnosticStatusDockWidget::addRecord(Spectrometer::RecordHeadPointer head,
                                           Spectrometer::RecordDataPointer recordData)
{
    if (!head || !recordData) {
        return;
    }
    const ptime end = effectiveEnd(*head);
    bool changed = false;
    for (const auto &flag : recordData->flags) {
        if (!flag) {
            continue;
        }
        // The flag object's address is its identity, so records sharing one object share a row,
        // while equal texts in two objects make two rows. The entry holds the flag by shared
        // pointer, so the address cannot be reused while the entry exists.
        FlagEntry &entry = m_entries[Key(reinterpret_cast<quintptr>(flag.get()))];
        if (!entry.flag) {
            entry.flag = flag;
            // Records may come out of time order: lastTime starts at the first end seen and only
            // moves forward.
            entry.lastTime = end;
            changed = true;
        } else if (timeOrderKey(entry.lastTime) < timeOrderKey(end)) {
            entry.lastTime = end;
            changed = true;
        }
        ++entry.count;
    }
    if (changed) {
        updateView();
    }
}

void DiagnosticStatusDockWidget::clear()
{
    m_entries.clear();
    updateView();
}

void DiagnosticStatusDockWidget::setType(Type t)
{
    if (t != m_type) {
        m_type = t;
        updateView();
    }
}

// Many records added before the event loop runs again cause one rebuild, since calls made while
// one is pending return at once.
void DiagnosticStatusDockWidget::updateView()
{
    if (!m_updatePending) {
        m_updatePending = true;
        QMetaObject::invokeMethod(this, &DiagnosticStatusDockWidget::updateViewNow,
                                  Qt::QueuedConnection);
    }
}

void DiagnosticStatusDockWidget::updateViewNow()
{
    // Cleared first, so a change made during this rebuild, for instance by a receiver of the
    // signal below, queues another one.
    m_updatePending = false;
    // A copy, for two reasons: a hash cannot be sorted, and the loop below removes expired entries
    // from m_entries while it runs.
    std::vector<std::pair<Key, FlagEntry>> entries;
    entries.reserve(std::size_t(m_entries.size()));
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
        entries.emplace_back(it.key(), it.value());
    }
    // Live types put the latest flag first, the viewer type the most frequent. Ties fall back to
    // the message text, in descending order, so rows with different texts do not swap places
    // between rebuilds.
    const bool live = m_type != ViewerType;
    std::sort(entries.begin(), entries.end(), [live](const auto &a, const auto &b) {
        if (live) {
            const std::int64_t ta = timeOrderKey(a.second.lastTime);
            const std::int64_t tb = timeOrderKey(b.second.lastTime);
            if (ta != tb) {
                return ta > tb;
            }
        } else if (a.second.count != b.second.count) {
            return a.second.count > b.second.count;
        }
        return a.second.flag->message() > b.second.flag->message();
    });

    const ptime now = m_clock();
    const ptime recentLimit = now - kRecent;
    const ptime expiryLimit = now - kExpiry;
    int counts[3] = {0, 0, 0};
    auto countFlag = [&counts](int flagType) {
        // The flag type is the index into counts, so this keeps an unknown type out of the array.
        // Such a flag still gets its row, without an icon, but is missing from the summary.
        if (flagType >= 0 && flagType < 3) {
            ++counts[flagType];
        }
    };

    QString lines;
    for (const auto &[key, entry] : entries) {
        const int flagType = entry.flag->type();
        const QString message = entry.flag->message().toHtmlEscaped();
        if (live) {
            // Exactly 600 s old is no longer recent. A flag last seen 12 minutes ago is therefore
            // listed dimmed and left out of the summary.
            const bool recent = entry.lastTime > recentLimit;
            if (recent) {
                countFlag(flagType);
            }
            // Expiry deletes the entry itself, not just its row, so its count is lost and a later
            // sighting starts again at one. The viewer type never expires anything.
            if (entry.lastTime <= expiryLimit) {
                m_entries.remove(key);
                continue;
            }
            // All values go into one arg() call, which replaces the markers in a single pass;
            // chained calls would also replace a "%1" inside a flag's message. A special time has
            // no usable difference to now, so its age is given as 0.
            lines += QStringLiteral("<tr class='%4'><td><a href='%3/flag'><img src='%1'>%2</a>"
                                    "</td><td align='right'>%5</td></tr>")
                         .arg(icon(flagType), message, QString::number(key),
                              recent ? QStringLiteral("normal") : QStringLiteral("dimmed"),
                              flagAgeText(entry.lastTime.is_special()
                                              ? 0
                                              : (now - entry.lastTime).total_microseconds()));
        } else {
            countFlag(flagType);
            lines += QStringLiteral("<tr><td><a href='%3/flag'><img src='%1'>%2</a></td>"
                                    "<td align='right' class='comment'>%4</td></tr>")
                         .arg(icon(flagType), message, QString::number(key),
                              countText(entry.count, QStringLiteral("record"),
                                        QStringLiteral("records")));
        }
    }

    const QString html = QStringLiteral("<table width='100%'>%1</table>").arg(lines);
    // Setting the HTML rebuilds the document, so identical text is skipped, which keeps the user's
    // selection. When it did change, the scroll position is saved and put back.
    if (html != m_html) {
        m_html = html;
        QScrollBar *bar = m_browser->verticalScrollBar();
        const int scroll = bar->value();
        m_browser->setHtml(html);
        bar->setValue(scroll);
    }
    // Sent on each rebuild, even when the table stayed the same.
    emit statusMessageChanged(diagnosticSummary(counts[Spectrometer::RecordFlag::kNote],
                                                counts[Spectrometer::RecordFlag::kWarning],
                                                counts[Spectrometer::RecordFlag::kFailure]));
}

// Without metadata the timer stays stopped, and the table then changes only on request. The
// rebuild is direct here; one already queued still runs later and finds the same text unless
// something changed.
void DiagnosticStatusDockWidget::updateSetup()
{
    m_timer.stop();
    if (m_uiInfo->description.metadata) {
        m_timer.start();
    }
    updateViewNow();
}

void DiagnosticStatusDockWidget::flagBrowserClicked(const QUrl &url)
{
    // A row links to its key and the word "flag": "1234/flag" splits into "1234" and "flag".
    const QStringList parts = url.path().split(QLatin1Char('/'), Qt::KeepEmptyParts);
    if (parts.size() != 2) {
        LOG_TRACE() << "invalid parts size";
        return;
    }
    // The key is only looked up, never turned back into a pointer, so a link whose entry has since
    // expired or been cleared finds nothing and is ignored. Text that is not a number reads as 0,
    // which no entry has.
    const auto it = m_entries.constFind(parts[0].toULongLong(nullptr, 10));
    if (it == m_entries.cend() || parts[1] != QLatin1String("flag")) {
        return;
    }
    // A copy: a receiver may clear the dock before the last request is sent.
    const std::shared_ptr<Spectrometer::RecordFlag> flag = it->flag;
    requestFlagPlots(*m_uiInfo, *flag);
}

#include "moc_diagnosticstatus.cpp"
