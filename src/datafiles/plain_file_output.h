#pragma once

// Writes the daily data files (raw data, records, diagnostics, currents, spectra) and the program
// log. Every record becomes lines at once; each line is flushed, and a day file stays open and
// write-locked until a line of another day or new settings close it. Records and spectra go to
// the day file of their local date (begin time plus its own UTC offset), raw data by the
// samples' UTC time, the program log by the entries' local time.

#include "datafiles/writer_backlog.h"
#include "records/records.h"
#include "spectra/spectrum.h"
#include "spectra/spectrum_info.h"
#include "toval/logger.h"
#include "toval/errors.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMultiMap>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

// A data file could not be prepared or written; the message says which and what was lost, the
// reason what the system said ("No space left on device").
class FileOutputError final : public Toval::TextError
{
public:
    explicit FileOutputError(QString message, QString reason = QString())
        : Toval::TextError(std::move(message)), m_reason(std::move(reason))
    {
    }

    const QString &reason() const noexcept { return m_reason; }

private:
    QString m_reason;
};

namespace Spectrometer {

class PlainFileOutput : public QObject
{
    Q_OBJECT

public:
    struct VariantSettings
    {
        // The variant's part of the file names.
        QString name;
        bool saveDiagnostics = false;
        bool saveCurrents = false;
        bool saveRecords = true;
        bool saveSpectra = true;
    };

    struct Settings
    {
        // Output folder.
        QString path;
        // formatTime pattern of the day part of file names.
        QString fileNamePattern = QStringLiteral("%Y%m%d");
        // By the variant index records carry in their head.
        QHash<int, VariantSettings> variants;
        bool saveRaw = false;
        bool saveLog = true;
        bool saveInversionVars = false;
        // While null, nothing at all is written.
        std::shared_ptr<const RecordMetadata> metadata;
        // Per opmode name, the spectrum kinds to write.
        QMultiMap<QString, SpectMath::SpectrumInfoPointer> spectra;
        // formatTime format of the begin and end time cells.
        QString timeFormat = QStringLiteral("%Y-%m-%d %H:%M:%s");
    };

    // One kind of day file (day_file.h).
    class File;

    struct SpectraFile
    {
        std::shared_ptr<File> file;
        // In column order.
        QList<SpectMath::SpectrumInfoPointer> spectrumInfos;
    };

    struct StdFiles
    {
        VariantSettings settings;
        // Null when the kind is not written.
        std::shared_ptr<File> diagnostics;
        std::shared_ptr<File> currents;
        std::shared_ptr<File> records;
        // By the opmode number records carry.
        QMap<int, std::shared_ptr<SpectraFile>> spectraFiles;
    };

    // How the entries of the process reach the program log.
    enum class LogDelivery
    {
        // Queued to the writer's thread (the measurement program's writer, on an event loop).
        Queued,
        // Collected from every thread and written by the writer's thread at each write call and
        // as it goes: for a writer on a thread without an event loop (the viewer's save).
        Collected,
    };

    // A failure of one file kind since the writer was made: its first message, the system's
    // reason and the lines it lost, in all and by the day file they were for (its path).
    struct FailureReport
    {
        QString message;
        QString reason;
        qint64 lost = 0;
        QMap<QString, qint64> lostByFile;
        // The program log's: its lines are the process's entries, not lines handed to the
        // writer.
        bool programLog = false;
    };

    // Who says the writer's failures.
    enum class FailureSaying
    {
        // The writer logs each as it comes: its lines are the measurement's data, now lost.
        Logged,
        // The writer only keeps them for failures(): it writes a copy of data kept elsewhere
        // (the viewer's save), which loses none, and its caller says once that the copy failed.
        KeptForCaller,
    };

    // Applies the settings at once, in the constructing thread; opens no file yet.
    explicit PlainFileOutput(Settings settings, QObject *parent = nullptr,
                             LogDelivery logDelivery = LogDelivery::Queued,
                             FailureSaying failureSaying = FailureSaying::Logged);
    ~PlainFileOutput() override;

    // Callable from any thread; the settings take effect when the writer's thread applies them.
    void setSettings(const Settings &settings);

    // Each writes one line into the record's file of its kind, if that file is written; a file
    // error is logged, never thrown.
    void writeRecords(const RecordHead &head, const RecordData &data);
    // Writes provisional records too.
    void writeDiagnostics(const RecordHead &head, const RecordData &data);
    void writeCurrents(const RecordHead &head, const RecordData &data);
    void writeSpectra(const RecordHead &head, const SpectMath::SpectrumPointerList &spectra,
                      bool skip);

    // The YAML header lines of a map; a map that cannot be written gives one error line and a
    // warning.
    QList<QByteArray> headerLines(const QVariantMap &map);

    // Milliseconds of a steady clock, for spacing the summaries of repeated failures.
    void setClock(std::function<std::int64_t()> clockMs);

    // Shared with the senders and the stop; lives as long as its last holder.
    [[nodiscard]] std::shared_ptr<WriterBacklog> backlog() const { return m_backlog; }
    // Queues a sender's signal to a slot of this writer and counts each record in the backlog as
    // it is sent, in the sender's thread. Both connections are this writer's: disconnecting the
    // sender from the writer removes both.
    template <typename Sender, typename Record>
    void connectSource(const Sender *sender, void (Sender::*signal)(Record),
                       void (PlainFileOutput::*slot)(Record))
    {
        const std::shared_ptr<WriterBacklog> counted = m_backlog;
        QObject::connect(
            sender, signal, this,
            [this, counted, slot](const Record &record) {
                // Counted before it is queued, so that it is never taken before it was counted;
                // while the disk hangs the queue is bounded: past the bound a record is dropped
                // and counted by day file.
                const WriterBacklog::Admission admission =
                    counted->admit(backlogKey(record), backlogDay(record), backlogBytes(record));
                if (!admission.say.isEmpty()) {
                    sayFromSender(admission.say);
                }
                if (admission.queued) {
                    QMetaObject::invokeMethod(
                        this, [this, slot, record] { (this->*slot)(record); },
                        Qt::QueuedConnection);
                }
            },
            Qt::DirectConnection);
    }
    // Callable from any thread, in order with what is queued to the writer. Held back, the writer
    // closes and unlocks every file of its folder and writes nothing (the lines of the program log
    // are counted and the count said when it goes on); let go, it opens the files again as lines
    // come. `at` is when another program took the folder (held), or when it was taken back: what
    // was measured in between (records finalised later, their spectra, raw rows) is never written,
    // as the other program's files hold its own records of that time; it is counted and said.
    void setHeldBack(bool held, const QDateTime &at);
    // Runs at once in the writer's thread, queued from any other. While waiting (a measurement
    // whose data folder is not taken yet), the program log's entries are kept (the latest
    // kMaxKeptEntries) and nothing is written; they are written once it waits no more. A writer
    // that never goes on (its measurement refused the folder) writes and loses nothing.
    void setWaiting(bool waiting);
    static constexpr int kMaxKeptEntries = 10'000;
    // Every failure since the writer was made, oldest first. The writer's thread only.
    [[nodiscard]] QList<FailureReport> failures() const;

    // The backlog's key of what a slot takes.
    static QString backlogKey(const RawRecordPointer &record);
    static QString backlogKey(const FullRecordPointer &record);
    static QString backlogKey(const SpectMath::SpectrumRecordPointer &record);
    // What a record waiting for a slot holds in memory, about.
    static qint64 backlogBytes(const RawRecordPointer &record);
    static qint64 backlogBytes(const FullRecordPointer &record);
    static qint64 backlogBytes(const SpectMath::SpectrumRecordPointer &record);
    // The date that names the file a slot's line goes into; none for a record of no time.
    static boost::gregorian::date backlogDay(const RawRecordPointer &record);
    static boost::gregorian::date backlogDay(const FullRecordPointer &record);
    static boost::gregorian::date backlogDay(const SpectMath::SpectrumRecordPointer &record);

signals:
    // Whether lines are being lost: empty texts while every data file writes; else the system's
    // reason and the whole error of the longest-lasting failure. Emitted on change only; the
    // measurement window shows it in its status bar.
    void writeFailureChanged(QString reason, QString message);

public slots:
    void rawRecord(Spectrometer::RawRecordPointer record);
    void fullRecord(Spectrometer::FullRecordPointer record);
    void spectra(SpectMath::SpectrumRecordPointer record);
    void addLogEntry(Log::Entry msg);
    void applySettings();

private:
    // Any thread: a line of the writer's about its queue (the logger is safe from any thread).
    void sayFromSender(const QString &text) { m_logger.log(Log::Level::Error, text); }
    // The writer's thread: a line about its failures, logged; a copy's go only into its own
    // program log, with the entries collected for it.
    void sayFailure(Log::Level level, const QString &text);
    // The writer's thread: the records dropped while its disk did not answer, by day file.
    void sayDrops();
    // Repeats of one failure are summarised at most this often.
    static constexpr std::int64_t kRepeatReportMs = 60'000;

    // Milliseconds of the steady clock the writer uses unless given another.
    static std::int64_t steadyClockMs();
    void holdBack(bool held, const QDateTime &at);
    void wait(bool waiting);
    // Whether a line of that time was measured while another program had the folder; counts it
    // and says so at the first.
    bool givenAway(const boost::posix_time::ptime &begin, const boost::posix_time::ptime &end);
    void writeLogEntry(const Log::Entry &entry);
    // Collected delivery: writes the entries collected since the last call.
    void writeCollectedLog();
    QList<QByteArray> headerBlock(const QByteArray &title, QVariantMap map, const QString &fileType,
                                  const QByteArray &columnLine);
    std::shared_ptr<StdFiles> variantFilesFor(const RecordHead &head) const;
    // Empties m_line for the next line.
    void startLine();
    void reportMalformedSpectrum(const SpectMath::SpectrumInfoPointer &kind,
                                 const SpectMath::Spectrum &spectrum);
    // Prepares the day file of `time`, lets `build` fill m_line (with its line feed) and writes
    // it. Throws FileOutputError.
    template <typename Build>
    void writeChecked(File &file, const boost::posix_time::ptime &time, Build &&build);
    // Runs one file kind's preparing and writing; a FileOutputError is counted against the file
    // and logged (repeats summarised), any other exception by the safety net.
    template <typename Step> void guarded(const File &file, Step &&step);
    void noteFailure(const File &file, const FileOutputError &error);
    void noteCloseFailure(const File &file, const QString &message, const QString &reason);
    void noteWritten(const File &file);
    void reportForgottenFailures();
    void updateWriteFailure();

    // A file kind whose lines are being lost.
    struct Failure
    {
        QString message;
        QString reason;
        // Order in which failures began; the oldest one is shown.
        std::uint64_t sequence = 0;
        // Identical failures since the last line that reported them.
        qint64 unreported = 0;
        // Lines lost since the failure began, and by the day file they were for.
        qint64 lost = 0;
        QMap<QString, qint64> lostByFile;
        std::int64_t reportedMs = 0;
        // Its entry in m_failureReports.
        int report = -1;
    };
    // Logs the repeats not yet reported, if any, and counts afresh.
    void reportRepeats(Failure &failure);

    Log::Logger m_logger;
    std::shared_ptr<WriterBacklog> m_backlog = std::make_shared<WriterBacklog>();
    QMutex m_mutex;
    Settings m_settings; // guarded by m_mutex
    // Set once at construction.
    bool m_logsFailures = true;

    // The rest belongs to the writer's thread.
    std::shared_ptr<const RecordMetadata> m_metadata;
    QString m_timeFormat;
    // The data line being built; reused so that its capacity stays.
    QByteArray m_line;
    bool m_saveInversionVars = false;
    std::shared_ptr<File> m_rawFile;
    std::shared_ptr<File> m_logFile;
    QHash<int, std::shared_ptr<StdFiles>> m_variantFiles;
    // Kinds whose malformed spectra were already reported since the settings were applied.
    QSet<const SpectMath::SpectrumInfo *> m_reportedKinds;
    // By the failing file kind; the keys point into the files above.
    QHash<const File *, Failure> m_failures;
    std::uint64_t m_failureSequence = 0;
    // The program log's failure last reported; empty while it writes.
    QString m_logFailure;
    // Program log lines lost since it last wrote, and its entry in m_failureReports.
    qint64 m_logLost = 0;
    int m_logReport = -1;
    QString m_shownReason;
    QString m_shownMessage;
    std::function<std::int64_t()> m_clockMs;
    // Every failure that began, in order; the lost counts follow m_failures.
    QList<FailureReport> m_failureReports;
    bool m_heldBack = false;
    // Lines not written while held back.
    qint64 m_heldBackLines = 0;
    // The program log's entries kept while waiting, and those beyond kMaxKeptEntries.
    bool m_waiting = false;
    QList<Log::Entry> m_keptEntries;
    qint64 m_keptDropped = 0;
    // When another program took the folder, while held back (UTC).
    boost::posix_time::ptime m_heldSince;
    // Times (UTC) in which another program had the folder, the newest last.
    QList<QPair<boost::posix_time::ptime, boost::posix_time::ptime>> m_givenAway;
    // Lines of those times not written since the writer was made.
    qint64 m_givenAwayLines = 0;
    // Collected delivery: the entries and the root logger's listener that collects them.
    struct LogCollector;
    std::unique_ptr<LogCollector> m_logCollector;
};

} // namespace Spectrometer
