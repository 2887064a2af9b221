// The writer's backlog counted by key and day, and named by the day files its lines are for.

#include "datafiles/writer_backlog.h"

#include "toval/time_text.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <QMutexLocker>

#include <algorithm>
#include <chrono>
#include <utility>

using boost::posix_time::ptime;

namespace Spectrometer {

namespace {

// A steady clock, because setting the system time would otherwise fake a silence or hide one.
qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Counts only towards what is left, not towards the waiting items and bytes, so such a line never
// leads to a drop. The matching taken() must then pass no bytes.
void WriterBacklog::queued(const QString &key, const boost::gregorian::date &day)
{
    QMutexLocker locker(&m_mutex);
    ++m_left[key][day];
}

WriterBacklog::Admission WriterBacklog::admit(const QString &key, const boost::gregorian::date &day,
                                              qint64 bytes)
{
    Admission admission;
    const qint64 now = steadyMs();
    QMutexLocker locker(&m_mutex);
    // With nothing waiting, the time since the last write is idleness, not silence, so the measure
    // starts again with this record.
    if (m_waitingItems == 0) {
        m_progressMs = now;
    }
    // Checked only as a record arrives, and said once until taken() clears the flag. At the
    // default limit of 5000 ms, a record coming 7200 ms after the last progress says "nothing for
    // 7 s".
    if (m_waitingItems > 0 && !m_silenceSaid && now - m_progressMs >= m_silentMs) {
        m_silenceSaid = true;
        admission.say = QStringLiteral("The file output has written nothing for %1 s: its disk "
                                       "does not answer; %2 wait to be written")
                            .arg((now - m_progressMs) / 1000)
                            .arg(countText(m_waitingItems, QStringLiteral("line or record"),
                                           QStringLiteral("lines and records")));
    }
    // An empty queue accepts a record of any size; otherwise one larger than the limit could never
    // be written. With a limit of 32 MB and 31.5 MB waiting, a record of 1 MB is dropped and one
    // of 0.4 MB still queued.
    if (m_waitingBytes + bytes > m_maxWaitingBytes && m_waitingItems > 0) {
        admission.queued = false;
        // Two tallies: the first keeps the running total for dropped(), the second is emptied each
        // time takeUnsaidDrops() hands it out.
        ++m_dropped[key][day];
        ++m_droppedUnsaid[key][day];
        m_unsaidDrops = true;
        if (!m_dropping) {
            m_dropping = true;
            admission.say =
                QStringLiteral("The file output's queue holds %1 MB while its disk does not "
                               "answer: from now on lines and records are dropped, and counted, "
                               "until it writes again")
                    .arg(double(m_waitingBytes) / (1 << 20), 0, 'f', 1);
        }
        return admission;
    }
    ++m_left[key][day];
    ++m_waitingItems;
    m_waitingBytes += bytes;
    return admission;
}

qint64 WriterBacklog::dropped() const
{
    QMutexLocker locker(&m_mutex);
    qint64 total = 0;
    for (auto it = m_dropped.cbegin(); it != m_dropped.cend(); ++it) {
        // As in left(): what has no file would not have been written anyway.
        if (m_files.contains(it.key())) {
            for (const auto &[day, lines] : it.value()) {
                total += lines;
            }
        }
    }
    return total;
}

// Listed and cleared under one lock, so a drop from another thread lands in this list or the next,
// never between them. Drops under a key without files are cleared unlisted.
QList<WriterBacklog::Left> WriterBacklog::takeUnsaidDrops()
{
    QMutexLocker locker(&m_mutex);
    QList<Left> drops = byFile(m_droppedUnsaid);
    m_droppedUnsaid.clear();
    m_unsaidDrops = false;
    return drops;
}

qint64 WriterBacklog::waitingBytes() const
{
    QMutexLocker locker(&m_mutex);
    return m_waitingBytes;
}

void WriterBacklog::setMaxWaitingBytes(qint64 bytes)
{
    QMutexLocker locker(&m_mutex);
    m_maxWaitingBytes = bytes;
}

void WriterBacklog::setSilentMs(qint64 ms)
{
    QMutexLocker locker(&m_mutex);
    m_silentMs = ms;
}

// `bytes` must be the amount given to admit(), and above zero, for the item to leave the waiting
// counts and count as progress against the silence.
void WriterBacklog::taken(const QString &key, const boost::gregorian::date &day, qint64 bytes)
{
    {
        QMutexLocker locker(&m_mutex);
        if (bytes > 0) {
            m_waitingItems = std::max<qint64>(0, m_waitingItems - 1);
            m_waitingBytes = std::max<qint64>(0, m_waitingBytes - bytes);
            m_progressMs = steadyMs();
            m_silenceSaid = false;
            // Drops stop being news once the queue has room again.
            if (m_waitingBytes <= m_maxWaitingBytes / 2) {
                // Reset at half the limit, not at the limit: from 32 MB the queue must fall to 16
                // MB, so one hovering near full does not announce its drops over and over.
                m_dropping = false;
            }
        }
        const auto it = m_left.find(key);
        if (it != m_left.end()) {
            const auto counted = it->find(day);
            if (counted != it->end() && --counted->second <= 0) {
                it->erase(counted);
            }
        }
    }
    // Atomic, so it needs no lock. It counts each call, also for lines that were never queued.
    ++m_taken;
}

qint64 WriterBacklog::left() const
{
    QMutexLocker locker(&m_mutex);
    qint64 total = 0;
    for (auto it = m_left.cbegin(); it != m_left.cend(); ++it) {
        // Records of a variant or opmode without files are taken and dropped: nothing to lose.
        if (m_files.contains(it.key())) {
            for (const auto &[day, lines] : it.value()) {
                total += lines;
            }
        }
    }
    return total;
}

QList<WriterBacklog::Left> WriterBacklog::leftByFile() const
{
    QMutexLocker locker(&m_mutex);
    return byFile(m_left);
}

// Called with m_mutex held.
QList<WriterBacklog::Left>
WriterBacklog::byFile(const QHash<QString, std::map<boost::gregorian::date, qint64>> &counts) const
{
    const ptime utcNow = boost::posix_time::microsec_clock::universal_time();
    const ptime localNow = boost::posix_time::microsec_clock::local_time();
    QList<Left> left;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        const auto files = m_files.constFind(it.key());
        if (files == m_files.cend()) {
            continue;
        }
        for (const auto &[day, lines] : it.value()) {
            if (lines <= 0) {
                continue;
            }
            // Each file of the key gets the full count: 3 records of a variant with two table
            // files make two entries of 3, while left() counts 3.
            for (const auto &[nameTemplate, utc] : *files) {
                // A known day stands for its midnight. Lines without a day take the present time,
                // in UTC or local time as the file is named.
                const ptime time = day.is_special() ? (utc ? utcNow : localNow) : ptime(day);
                left.append(Left{formatTime(time, nameTemplate), lines});
            }
        }
    }
    std::sort(left.begin(), left.end(),
              [](const Left &a, const Left &b) { return a.file < b.file; });
    return left;
}

// Counts are held by key, not by file name, so lines counted earlier are listed under the new
// templates. A key missing here vanishes from the totals but keeps its counts.
void WriterBacklog::setFiles(QHash<QString, QList<QPair<QString, bool>>> files)
{
    QMutexLocker locker(&m_mutex);
    m_files = std::move(files);
}

} // namespace Spectrometer
