/*
 * Words the messages about files that were not read whole, and runs a FileReader on a background
 * job in step with its owner. After each file the job stores the line count in the Handshake,
 * reports progress and sleeps; jobProgress fetches the count and emits fileRead, and goOn() or
 * cancel() wakes the job through Handshake::answer. Each fileRead needs one of these answers, or
 * the job waits until the object is destroyed.
 */
#include "data/reader/data_reading.h"

#include <QDateTime>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

std::int64_t nowUs()
{
    // Microseconds in steps of a thousand, from the system clock, which can be set back during a
    // reading.
    return QDateTime::currentMSecsSinceEpoch() * 1000;
}

// Failures named one by one; the rest are counted.
constexpr std::size_t kNamedFailures = 6;

QString failureText(const FileReadFailure &failure)
{
    const QString name = QFileInfo(failure.path).fileName();
    if (!failure.opened) {
        return QStringLiteral("%1: not opened (%2)").arg(name, failure.reason);
    }
    if (failure.rowsRead == 0) {
        return QStringLiteral("%1: read error at its start (%2)").arg(name, failure.reason);
    }
    return QStringLiteral("%1: read error after row %2 (%3)")
        .arg(name)
        .arg(failure.rowsRead)
        .arg(failure.reason);
}

} // namespace

// Eight failures give six lines and then "and 2 more".
QString readFailuresText(const std::vector<FileReadFailure> &failures)
{
    QStringList lines;
    for (std::size_t i = 0; i < failures.size() && i < kNamedFailures; ++i) {
        lines.append(failureText(failures[i]));
    }
    if (failures.size() > kNamedFailures) {
        lines.append(QStringLiteral("and %1 more").arg(failures.size() - kNamedFailures));
    }
    return lines.join(QLatin1Char('\n'));
}

QString readFailuresSummary(const std::vector<FileReadFailure> &failures)
{
    if (failures.empty()) {
        return QString();
    }
    const QString first = failureText(failures.front());
    return failures.size() == 1 ? first
                                : QStringLiteral("%1 files could not be read whole (the first, %2)")
                                      .arg(failures.size())
                                      .arg(first);
}

// What the job and the owner share about the files read so far.
struct DataReading::Handshake
{
    std::mutex mutex;
    std::condition_variable answered;
    // Guarded by mutex: the line counts of the files read, the last file the owner let pass, and
    // whether the job is to stop after the file it is on.
    std::vector<int> lineCounts;
    // No file has passed yet; indices start at 0.
    int passed = -1;
    bool stop = false;

    // Answers only add up: the -1 of a cancel leaves `passed` alone, and a goOn() that comes after
    // a cancel does not clear `stop`.
    void answer(int index, bool stopHere)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            passed = std::max(passed, index);
            stop = stop || stopHere;
        }
        answered.notify_all();
    }
};

DataReading::DataReading(QStringList files, const SpectMath::UnitDictionary &units,
                         const boost::posix_time::ptime &begin, const boost::posix_time::ptime &end,
                         QObject *parent)
    : QObject(parent), m_reader(std::make_unique<FileReader>(units, begin, end)),
      m_handshake(std::make_unique<Handshake>())
{
    // The index in fileRead and goOn counts in this sorted list, not in the caller's order.
    std::sort(files.begin(), files.end());
    m_files = std::move(files);
}

DataReading::~DataReading()
{
    // The job stops after its file, waited for before the handshake and the reader go.
    m_handshake->answer(-1, true);
    m_job.reset();
}

bool DataReading::isRunning() const
{
    return m_job && m_job->isRunning();
}

void DataReading::start()
{
    // The job is kept after it ends, so a second call does nothing even then.
    if (m_job) {
        return;
    }
    Handshake *handshake = m_handshake.get();
    FileReader *reader = m_reader.get();
    const QStringList files = m_files;
    const int threads = std::max(1, QThread::idealThreadCount() - 1);
    m_job = std::make_unique<Toval::BackgroundJob>(
        [handshake, reader, files, threads](Toval::BackgroundJob::Control &control) {
            reader->readFiles(files, threads, [&](int index, int lines) {
                std::unique_lock<std::mutex> lock(handshake->mutex);
                // Stored before the progress is reported, so that jobProgress finds an entry at
                // this index.
                handshake->lineCounts.push_back(lines);
                control.progress(index);
                // The condition is tested before sleeping, so an answer that came early is not
                // missed. Waiting releases the mutex, which answer() and jobProgress need.
                handshake->answered.wait(
                    lock, [&] { return handshake->passed >= index || handshake->stop; });
                return !handshake->stop;
            });
            // Runs after a stop too: records of early files may lack columns that a later file
            // added.
            reader->padRecords();
        });
    connect(m_job.get(), &Toval::BackgroundJob::progress, this, &DataReading::jobProgress);
    connect(m_job.get(), &Toval::BackgroundJob::finished, this, &DataReading::jobFinished);
    m_startUs = nowUs();
    m_job->start();
}

void DataReading::goOn(int index)
{
    m_handshake->answer(index, false);
}

void DataReading::cancel()
{
    m_cancelled = true;
    m_handshake->answer(-1, true);
}

std::optional<std::int64_t> DataReading::linesPerSecond() const
{
    const std::int64_t elapsedMs = (nowUs() - m_startUs) / 1000;
    // Also covers a clock that was set back.
    if (m_linesRead == 0 || elapsedMs <= 0) {
        return std::nullopt;
    }
    // Multiplied before dividing, so slow readings keep their rate: 50 lines in 200 ms give 250,
    // not 0.
    return m_linesRead * 1000 / elapsedMs;
}

void DataReading::jobProgress(int index)
{
    int lines = 0;
    {
        const std::lock_guard<std::mutex> lock(m_handshake->mutex);
        lines = m_handshake->lineCounts.at(static_cast<std::size_t>(index));
    }
    m_linesRead += lines;
    // Emitted with the mutex released, because a slot may call goOn() or cancel() directly, and
    // these lock it again.
    emit fileRead(index, lines);
}

void DataReading::jobFinished(Toval::BackgroundJob::End end, const QString &errorText)
{
    // Set before the signal, so that its slots can already read end() and errorText().
    m_end = end;
    m_errorText = errorText;
    emit finished();
}

#include "moc_data_reading.cpp"
