#pragma once

// Writes the daily data files (raw data, records, diagnostics, currents, spectra) and the program
// log. Every record becomes lines at once; each line is flushed, and a day file stays open and
// write-locked until a line of another day or new settings close it. Records and spectra go to
// the day file of their local date (begin time plus its own UTC offset), raw data by the
// samples' UTC time, the program log by the entries' local time.

#include "records/records.h"
#include "spectra/spectrum.h"
#include "spectra/spectrum_info.h"
#include "toval/locked_file.h"
#include "toval/logger.h"
#include "toval/errors.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMultiMap>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <sys/types.h>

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
        std::shared_ptr<RecordMetadata> metadata;
        // Per opmode name, the spectrum kinds to write.
        QMultiMap<QString, SpectMath::SpectrumInfoPointer> spectra;
        // formatTime format of the begin and end time cells.
        QString timeFormat = QStringLiteral("%Y-%m-%d %H:%M:%s");
    };

    // One kind of day file: its name template, its header block and the open day's file.
    class File
    {
    public:
        File(QString fileNameTemplate, QList<QByteArray> header);
        virtual ~File();
        File(const File &) = delete;
        File &operator=(const File &) = delete;

        // Makes the day file of `time` the open one: reopens on another day, creating the folder,
        // locking the file for writing and checking its header. Throws FileOutputError.
        void prepare(const boost::posix_time::ptime &time);
        // Appends the line and a line feed and flushes. Throws FileOutputError.
        void writeLine(const QByteArray &line);
        // Appends bytes that already end with their line feed and flushes, without a copy.
        // Throws FileOutputError.
        void writeEndedLine(const QByteArray &bytes);
        // The "flags" cell; declares texts new to the open file first. An empty list gives an
        // empty cell and opens nothing. Throws FileOutputError.
        QByteArray flagsCell(const boost::posix_time::ptime &time,
                             const std::vector<std::shared_ptr<RecordFlag>> &flags);
        // Closes and unlocks the open file, if any.
        void release();

        QString fileNameTemplate;
        // Without line ends.
        QList<QByteArray> header;
        // False: the header block is appended at every opening.
        bool checkHeader = true;
        // Null while no day file is open.
        std::shared_ptr<Toval::LockedFile> lockedFile;
        // Identifier to UTF-8 text, declared since the file was opened.
        QHash<QByteArray, QByteArray> declaredFlags;
        // Where set-aside cut lines and replaced files are reported; null reports nothing.
        // Owned by the writer.
        Log::Logger *logger = nullptr;
        // The program log's own file: notices that every opening or failed write could repeat
        // are not reported, as each would come back to it as a line to write.
        bool isProgramLog = false;

        // The writer's steady clock in milliseconds; null: the system's. Owned by the writer.
        const std::function<std::int64_t()> *clockMs = nullptr;

    protected:
        virtual void writeHeader();

    private:
        // How a file ended when this object last closed it, so that reopening it (lines that
        // alternate between two days) reads only what others appended since.
        struct KnownEnd
        {
            qint64 size = 0;
            int matchCount = 0;
            // The file it was: another file at the name is read afresh.
            dev_t device = 0;
            ino_t inode = 0;
        };

        // The open file is empty or its last byte is a line feed.
        bool endsWithLineFeed();
        // Just after the open file's last line feed; 0 when it has none.
        qint64 lastLineEnd();
        // A last line without its line feed (a kill, a full disk, another program) would read
        // back as a whole row with a cut number: it is appended to "<name>.torn" beside the file,
        // at most as many bytes as a line can have, and only then cut from the file. When the
        // side file cannot take it, its start goes into the program log and it is cut all the
        // same. Throws FileOutputError, leaving the file as it was, when the file cannot be read
        // or cut.
        void setAsideCutLine();
        // After a failed write: cuts what of `bytes` reached the file, and nothing else.
        void dropOwnPartialWrite(const QByteArray &bytes);
        // Logs the cut lines dropped and not yet said, if any.
        void reportDropped();
        // The file name of `time`; formatted once per day when the template names days only.
        QString fileNameFor(const boost::posix_time::ptime &time);
        // Opens the day file `name`: creates its folder, sets its cut line aside, checks its
        // header. Throws FileOutputError.
        void open(const QString &name);
        // Creates the folder, opens and locks `name` and makes it the open file, empty of what
        // the last one declared. Throws FileOutputError.
        void openLocked(const QString &name);
        // When the open file is a copy of the gone one (renamed over it), where the copy ends
        // within the gone one's `goneEnd` bytes; else -1.
        qint64 copyEndOfGone(Toval::LockedFile &gone, qint64 goneEnd);
        std::int64_t nowMs() const;
        // Whether the open file is still the one at its name (not removed, not moved away);
        // when it is, the lines kept since the last look are let go.
        bool confirm();
        // After the open file was found gone from its name: opens the file at the name anew
        // and writes into it what the gone one got since it was last seen, after the flag
        // declarations those lines need. A copy of the gone file put at the name (renamed over
        // it by a sync tool or an editor) is continued: only what it lacks is written. Throws
        // FileOutputError.
        void reopenAndRewrite();
        // Bytes other than header blocks are kept until the file is confirmed at its name.
        void writeBytes(const QByteArray &bytes, bool keepUntilConfirmed = true);
        // Closes the open file without remembering how it ended.
        void forget();
        [[noreturn]] void fail(const QString &message, const QString &reason);

        QString m_openName;
        // nowMs() when the open file was last seen at its name.
        std::int64_t m_confirmedMs = 0;
        // What was written into the open file since then.
        QByteArray m_unconfirmed;
        // Where the open file ended after this object's last write.
        qint64 m_end = 0;
        // Flag text to the identifier its cells carry in the open file.
        QHash<QString, QByteArray> m_flagIdentifiers;
        QHash<QString, KnownEnd> m_knownEnds;
        // Lines of this object cut back after failed writes and not yet said, their bytes, and
        // when they were last said.
        static constexpr std::int64_t kNeverSaid = std::numeric_limits<std::int64_t>::min();
        qint64 m_droppedLines = 0;
        qint64 m_droppedBytes = 0;
        std::int64_t m_droppedSaidMs = kNeverSaid;
        // The last day's name and the template it came from.
        QString m_dayNameTemplate;
        boost::gregorian::date m_nameDay;
        QString m_dayName;
    };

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

    // Applies the settings at once, in the constructing thread; opens no file yet.
    explicit PlainFileOutput(Settings settings, QObject *parent = nullptr);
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
        // Lines lost since the failure began.
        qint64 lost = 0;
        std::int64_t reportedMs = 0;
    };
    // Logs the repeats not yet reported, if any, and counts afresh.
    void reportRepeats(Failure &failure);

    Log::Logger m_logger;
    QMutex m_mutex;
    Settings m_settings; // guarded by m_mutex

    // The rest belongs to the writer's thread.
    std::shared_ptr<RecordMetadata> m_metadata;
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
    QString m_shownReason;
    QString m_shownMessage;
    std::function<std::int64_t()> m_clockMs;
};

} // namespace Spectrometer
