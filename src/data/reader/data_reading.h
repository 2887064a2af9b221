#pragma once

// One reading of data files off the owner's thread: a background job reads the files in path
// order into one store, and after each file asks its owner, on the owner's thread, whether to go
// on. The job waits for the answer, so that a cancel stops before the next file and the log
// keeps the order of one thread.

#include "data/reader/file_reader.h"
#include "toval/background_job.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// What the viewer says of files that were not read whole (a failing disk or share), one per line
// (the first few; the rest counted): "<name>: read error after row <n> (<reason>)" or "<name>:
// not opened (<reason>)". Empty when there are none.
QString readFailuresText(const std::vector<FileReadFailure> &failures);

// The same in a few words for a sentence: "20240301-10s.records could not be read after row
// 2644 (Input/output error)", or "3 files could not be read whole (the first: ...)".
QString readFailuresSummary(const std::vector<FileReadFailure> &failures);

class DataReading final : public QObject
{
    Q_OBJECT

public:
    // The files are read sorted by full path, case-sensitively; rows of [begin, end] (both
    // inclusive) only. The units are copied: the job reads nothing its owner may change.
    DataReading(QStringList files, const SpectMath::UnitDictionary &units,
                const boost::posix_time::ptime &begin, const boost::posix_time::ptime &end,
                QObject *parent = nullptr);
    // A reading still running stops after the file it is on and is waited for.
    ~DataReading() override;
    DataReading(const DataReading &) = delete;
    DataReading &operator=(const DataReading &) = delete;

    // Starts the job; once only. Worker threads read the next files whole while the job merges
    // them: one fewer than the processors, at least one.
    void start();
    // The answer to fileRead(index): the job goes on with the next file.
    void goOn(int index);
    // The job stops after the file it is on (at once when it waits for an answer); what was read
    // so far stays and is the reader's.
    void cancel();

    // In the order they are read.
    [[nodiscard]] const QStringList &files() const { return m_files; }
    [[nodiscard]] bool isRunning() const;
    [[nodiscard]] bool wasCancelled() const { return m_cancelled; }
    // Lines of the files announced so far (header and comment lines included).
    [[nodiscard]] std::int64_t linesRead() const { return m_linesRead; }
    // Lines read per second of the system clock since start() (integer division of lines by
    // whole milliseconds, times 1000); none while no line was read or no millisecond passed.
    [[nodiscard]] std::optional<std::int64_t> linesPerSecond() const;
    // Valid once finished() was emitted.
    [[nodiscard]] Toval::BackgroundJob::End end() const { return m_end; }
    [[nodiscard]] const QString &errorText() const { return m_errorText; }
    // What was read; to be looked at only once finished() was emitted. Its records are padded
    // to the final vector sizes.
    [[nodiscard]] const FileReader &reader() const { return *m_reader; }

signals:
    // File `index` has been read with `lines` lines; the job waits for goOn(index) or cancel().
    void fileRead(int index, int lines);
    // After the last fileRead; the reading may be deleted later, not from here.
    void finished();

private:
    struct Handshake;

    void jobProgress(int index);
    void jobFinished(Toval::BackgroundJob::End end, const QString &errorText);

    QStringList m_files;
    // Read on the job's thread only until the job has ended; its store is new, seen by no one.
    std::unique_ptr<FileReader> m_reader;
    std::unique_ptr<Handshake> m_handshake;
    // Destroyed before the handshake and the reader that its work uses.
    std::unique_ptr<Toval::BackgroundJob> m_job;
    std::int64_t m_startUs = 0;
    std::int64_t m_linesRead = 0;
    bool m_cancelled = false;
    Toval::BackgroundJob::End m_end = Toval::BackgroundJob::End::Done;
    QString m_errorText;
};
