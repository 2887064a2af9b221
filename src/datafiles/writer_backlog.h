#pragma once

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include <QHash>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QString>

#include <atomic>
#include <map>

namespace Spectrometer {

// What the writer has yet to write, told across threads: the senders count what they queue to it
// as they send, the writer what it has taken. The stop waits on it while the writer makes
// progress, and names from it per file what a disk that took nothing more kept from the files.
class WriterBacklog final
{
public:
    // Lines left for one day file.
    struct Left
    {
        // The file's name for the day of its lines (today's for lines of no known day).
        QString file;
        qint64 lines = 0;
    };

    static QString rawKey() { return QStringLiteral("raw"); }
    static QString logKey() { return QStringLiteral("log"); }
    // A full record of the variant: one line in each table file the variant writes.
    static QString recordsKey(int variant) { return QStringLiteral("records %1").arg(variant); }
    static QString spectraKey(int variant, int opmode)
    {
        return QStringLiteral("spectra %1 %2").arg(variant).arg(opmode);
    }

    // Any thread. `day` is the date that names the line's file (the UTC date of a raw row, the
    // local date of the others); none counts under the day of the look.
    void queued(const QString &key, const boost::gregorian::date &day = {});
    // The writer's thread, with the day it was queued under; a key never queued (a direct call)
    // is not counted.
    void taken(const QString &key, const boost::gregorian::date &day = {});
    // Items taken since the writer was made; grows while the writer makes progress.
    [[nodiscard]] quint64 takenCount() const { return m_taken.load(); }
    // Only what goes into a file: records of a variant or opmode without files are not counted.
    [[nodiscard]] qint64 left() const;
    // Per day file; files with nothing left are not listed.
    [[nodiscard]] QList<Left> leftByFile() const;
    // The writer's thread, at every new setting: per key the name templates of its files, each
    // with whether it is named by UTC time (raw data) rather than local time.
    void setFiles(QHash<QString, QList<QPair<QString, bool>>> files);

private:
    mutable QMutex m_mutex;
    // By key, by day.
    QHash<QString, std::map<boost::gregorian::date, qint64>> m_left; // guarded by m_mutex
    QHash<QString, QList<QPair<QString, bool>>> m_files;             // guarded by m_mutex
    std::atomic<quint64> m_taken{0};
};

} // namespace Spectrometer
