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

    // The most bytes of records that wait for the writer: while its disk does not answer they
    // would grow for as long as it hangs. Past it a record is dropped, counted by day file.
    static constexpr qint64 kMaxWaitingBytes = qint64(32) << 20;
    // How long the writer may take nothing while records wait before that is said.
    static constexpr qint64 kSilentMs = 5'000;

    struct Admission
    {
        bool queued = true;
        // A line for the program log, when there is news: the writer took nothing for a while,
        // or records are being dropped.
        QString say;
    };

    // Any thread. `day` is the date that names the line's file (the UTC date of a raw row, the
    // local date of the others); none counts under the day of the look.
    void queued(const QString &key, const boost::gregorian::date &day = {});
    // Any thread, as a record is sent: queued, and counted with its `bytes`, unless the records
    // waiting already hold kMaxWaitingBytes; then it is dropped and counted as dropped.
    Admission admit(const QString &key, const boost::gregorian::date &day, qint64 bytes);
    // The writer's thread, with the day (and bytes) it was queued under; a key never queued (a
    // direct call) is not counted.
    void taken(const QString &key, const boost::gregorian::date &day = {}, qint64 bytes = 0);
    // Records dropped since the writer was made, and per day file those not said yet (then
    // counted as said).
    [[nodiscard]] qint64 dropped() const;
    [[nodiscard]] bool hasUnsaidDrops() const { return m_unsaidDrops.load(); }
    QList<Left> takeUnsaidDrops();
    [[nodiscard]] qint64 waitingBytes() const;
    // Tests.
    void setMaxWaitingBytes(qint64 bytes);
    void setSilentMs(qint64 ms);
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
    // Guarded by m_mutex.
    QHash<QString, std::map<boost::gregorian::date, qint64>> m_dropped;
    QHash<QString, std::map<boost::gregorian::date, qint64>> m_droppedUnsaid;
    qint64 m_waitingBytes = 0;
    qint64 m_waitingItems = 0;
    qint64 m_maxWaitingBytes = kMaxWaitingBytes;
    qint64 m_silentMs = kSilentMs;
    // Steady milliseconds when the writer last took something, or when records began to wait.
    qint64 m_progressMs = 0;
    bool m_silenceSaid = false;
    bool m_dropping = false;
    std::atomic<bool> m_unsaidDrops{false};

    QList<Left>
    byFile(const QHash<QString, std::map<boost::gregorian::date, qint64>> &counts) const;
};

} // namespace Spectrometer
