// The writer's backlog counted by key and day, and named by the day files its lines are for.

#include "datafiles/writer_backlog.h"

#include "toval/time_text.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <QMutexLocker>

#include <algorithm>
#include <utility>

using boost::posix_time::ptime;

namespace Spectrometer {

void WriterBacklog::queued(const QString &key, const boost::gregorian::date &day)
{
    QMutexLocker locker(&m_mutex);
    ++m_left[key][day];
}

void WriterBacklog::taken(const QString &key, const boost::gregorian::date &day)
{
    {
        QMutexLocker locker(&m_mutex);
        const auto it = m_left.find(key);
        if (it != m_left.end()) {
            const auto counted = it->find(day);
            if (counted != it->end() && --counted->second <= 0) {
                it->erase(counted);
            }
        }
    }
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
    const ptime utcNow = boost::posix_time::microsec_clock::universal_time();
    const ptime localNow = boost::posix_time::microsec_clock::local_time();
    QList<Left> left;
    for (auto it = m_left.cbegin(); it != m_left.cend(); ++it) {
        const auto files = m_files.constFind(it.key());
        if (files == m_files.cend()) {
            continue;
        }
        for (const auto &[day, lines] : it.value()) {
            if (lines <= 0) {
                continue;
            }
            for (const auto &[nameTemplate, utc] : *files) {
                const ptime time = day.is_special() ? (utc ? utcNow : localNow) : ptime(day);
                left.append(Left{formatTime(time, nameTemplate), lines});
            }
        }
    }
    std::sort(left.begin(), left.end(),
              [](const Left &a, const Left &b) { return a.file < b.file; });
    return left;
}

void WriterBacklog::setFiles(QHash<QString, QList<QPair<QString, bool>>> files)
{
    QMutexLocker locker(&m_mutex);
    m_files = std::move(files);
}

} // namespace Spectrometer
