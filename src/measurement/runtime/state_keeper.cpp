#include "measurement/runtime/state_keeper.h"

#include "toval/atomic_file.h"
#include "toval/errors.h"
#include "toval/file_jobs.h"
#include "toval/regular_file.h"

#include <QThread>
#include <QTime>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <future>
#include <memory>

namespace Spectrometer {

namespace {

using Clock = std::chrono::steady_clock;

// A state file holds a line per persistent value; a larger file is not read.
constexpr qint64 kMaxStateFileBytes = qint64(16) << 20;
constexpr int kWatchMs = 1'000;

// The state file lies beside the setup, under a name the user chose: a link there is followed,
// but only to a regular file within the size bound.
Toval::RegularFile openStateFile(const QString &path)
{
    Toval::OpenOptions options;
    options.maxBytes = kMaxStateFileBytes;
    return Toval::openRegularFile(path, options);
}

// Nothing at the name: the state file is still to be written.
bool isMissing(const Toval::RegularFile &file)
{
    return file.refusal() == Toval::RegularFile::Refusal::System &&
           (file.errorCode() == ENOENT || file.errorCode() == ENOTDIR);
}

// The file read once, through the opener, or why not: a pipe at the name would hold the reader
// and a device would be read without end, and a second open by name could meet another file
// than the one checked. Missing is no failure: the bytes are then empty.
bool readOnce(const QString &path, QByteArray *bytes, Toval::RegularFile *opened)
{
    *opened = openStateFile(path);
    if (opened->isOpen() && opened->readAll(bytes)) {
        opened->close();
        return true;
    }
    bytes->clear();
    return isMissing(*opened);
}

} // namespace

StateKeeper::StateKeeper(QString path, StateFileFormat format, QObject *owner, Log::Logger *logger)
    : m_path(std::move(path)), m_format(std::move(format)), m_owner(owner), m_logger(logger)
{
}

StateKeeper::~StateKeeper()
{
    // The timer must not call into this keeper any more. It lives on the owner's thread; the
    // last owner of a shared store may end it on another, where it must not be touched.
    if (m_watch) {
        QObject::disconnect(m_watch, nullptr, nullptr, nullptr);
        if (m_watch->thread() == QThread::currentThread()) {
            delete m_watch;
        } else {
            m_watch->deleteLater();
        }
    }
}

StateKeeper::Reading StateKeeper::read(const QString &path, const StateFileFormat &format)
{
    Reading reading;
    Toval::RegularFile opened;
    QByteArray bytes;
    if (!readOnce(path, &bytes, &opened)) {
        reading.found = opened.refusal() == Toval::RegularFile::Refusal::System ? Found::Unread
                                                                                : Found::NotAFile;
        reading.reason = opened.reason();
        return reading;
    }
    try {
        StateFileFormat::Parsed parsed = format.parse(bytes);
        reading.values = std::move(parsed.values);
        reading.damagedLines = parsed.damagedLines;
    } catch (const std::exception &e) {
        // Bytes that were read but hold no values: the file is there to be written anew.
        reading.reason = Toval::errorText(e);
    }
    return reading;
}

StateKeeper::WriteResult StateKeeper::write(const QString &path, const StateFileFormat &format,
                                            const QVariantMap &values)
{
    // Where the file's other content is kept, it is read again, once, through the opener; where
    // it cannot be read (and is not just missing) nothing is written, so nothing another program
    // put there is lost.
    WriteResult result;
    QByteArray old;
    if (format.keepsOtherContent) {
        Toval::RegularFile opened;
        if (!readOnce(path, &old, &opened)) {
            result.error = opened.reason();
            return result;
        }
    }
    QByteArray bytes;
    try {
        bytes = format.compose(old, values);
    } catch (const std::exception &e) {
        result.error = Toval::errorText(e);
        return result;
    }
    // A new file synced to disk, then renamed over the old one: a failed write, sync or close
    // leaves the old values in place.
    result.written = Toval::writeFileAtomically(path, bytes, &result.error);
    return result;
}

StateKeeper::Reading StateKeeper::readAtLoad()
{
    if (m_path.isEmpty()) {
        return {};
    }
    // On the file's lane, waited for here (the loader's thread may wait for a disk): a write a
    // setup unloaded just before posted comes first, so its values are the ones read.
    auto done = std::make_shared<std::promise<Reading>>();
    std::future<Reading> answer = done->get_future();
    const QString path = m_path;
    const StateFileFormat format = m_format;
    Toval::FileJobs::post(nullptr, path,
                          [done, path, format] { done->set_value(read(path, format)); });
    Reading reading = answer.get();
    if (reading.damagedLines > 0) {
        m_logger->log(Log::Level::Warning,
                      QStringLiteral("Lines of state file %1 that hold no setting, passed over: %2")
                          .arg(m_path)
                          .arg(reading.damagedLines));
    }
    switch (reading.found) {
    case Found::Values:
        sayUnparsed(reading);
        m_saved = reading.values;
        break;
    case Found::Unread:
        // A disk that failed once (a share that is away, an I/O error) may answer later: the
        // values there are kept, not replaced by the defaults.
        m_unread = true;
        sayUnread(reading.reason);
        break;
    case Found::NotAFile:
        // Not a file the values may be kept in: the measurement goes on with the defaults, and
        // nothing is written over what stands at the name.
        sayNotAFile(reading.reason);
        break;
    }
    return reading;
}

void StateKeeper::sayUnread(const QString &reason)
{
    m_nextRead = Clock::now() + std::chrono::milliseconds(m_retryMs);
    m_logger->log(
        Log::Level::Error,
        QStringLiteral("The saved values in %1 could not be read (%2); they are kept "
                       "and read again at %3")
            .arg(m_path, reason,
                 QTime::currentTime().addMSecs(m_retryMs).toString(QStringLiteral("HH:mm:ss"))));
    m_retryMs = std::min(m_retryMs * 2, kLastRetryMs);
}

void StateKeeper::sayUnparsed(const Reading &reading)
{
    if (!reading.reason.isEmpty()) {
        m_logger->log(Log::Level::Warning,
                      QStringLiteral("The state file %1 holds no values that can be read: %2")
                          .arg(m_path, reading.reason));
    }
}

void StateKeeper::sayNotAFile(const QString &reason)
{
    m_logger->log(Log::Level::Warning, QStringLiteral("Cannot open '%1': %2").arg(m_path, reason));
    m_path.clear();
}

void StateKeeper::setRetryMs(int ms)
{
    m_firstRetryMs = m_retryMs = ms;
    m_nextRead = std::min(m_nextRead, Clock::now() + std::chrono::milliseconds(ms));
}

bool StateKeeper::differs(const QVariantMap &values) const
{
    return m_format.differs ? m_format.differs(m_saved, values) : m_saved != values;
}

qint64 StateKeeper::elapsedMs(Clock::time_point since) const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

void StateKeeper::armWatch()
{
    if (!m_owner) {
        return;
    }
    if (!m_watch) {
        // Made on the owner's thread, and ended with this keeper.
        m_watch = new QTimer;
        m_watch->setInterval(kWatchMs);
        QObject::connect(m_watch, &QTimer::timeout, m_watch, [this] { watch(); });
    }
    if (!m_watch->isActive()) {
        m_watch->start();
    }
}

void StateKeeper::save(const QVariantMap &values)
{
    if (m_path.isEmpty()) {
        return;
    }
    m_wanted = values;
    m_hasWanted = true;
    if (m_unread) {
        // Nothing is written over values that have not been read; the read is due in turn.
        armWatch();
        if (m_unsaved) {
            m_unsaved();
        }
        return;
    }
    if (!m_writeRunning && differs(values)) {
        startWrite();
    }
}

void StateKeeper::startWrite()
{
    m_writeRunning = true;
    m_writeBegan = Clock::now();
    m_silenceSaid = false;
    const QString path = m_path;
    const StateFileFormat format = m_format;
    const QVariantMap values = m_wanted;
    Toval::FileJobs::post<WriteResult>(
        m_owner, path, [path, format, values] { return write(path, format, values); },
        [this, values](const WriteResult &result) {
            if (result.written) {
                m_saved = values;
            }
            written(result);
        });
    armWatch();
}

void StateKeeper::written(const WriteResult &result)
{
    m_writeRunning = false;
    if (m_silenceSaid) {
        m_logger->log(Log::Level::Notice, QStringLiteral("The state file %1 answered after %2 s")
                                              .arg(m_path)
                                              .arg(elapsedMs(m_writeBegan) / 1000));
    }
    if (!result.written) {
        // The old file stays, and so do the values: the next save tries again. A run of failures
        // is said once, as saves may come every few seconds.
        if (!m_failing) {
            m_logger->log(
                Log::Level::Error,
                QStringLiteral("Unable to write state file %1: %2").arg(m_path, result.error));
            m_failing = true;
        }
        if (m_unsaved) {
            m_unsaved();
        }
        return;
    }
    if (m_failing) {
        m_logger->log(Log::Level::Notice,
                      QStringLiteral("The state file %1 was written again").arg(m_path));
        m_failing = false;
    }
    if (m_hasWanted && differs(m_wanted)) {
        startWrite();
    }
}

void StateKeeper::startRead()
{
    m_readRunning = true;
    const QString path = m_path;
    const StateFileFormat format = m_format;
    Toval::FileJobs::post<Reading>(
        m_owner, path, [path, format] { return read(path, format); },
        [this](const Reading &reading) { readAgain(reading); });
}

void StateKeeper::readAgain(const Reading &reading)
{
    m_readRunning = false;
    switch (reading.found) {
    case Found::Unread:
        sayUnread(reading.reason);
        return;
    case Found::NotAFile:
        sayNotAFile(reading.reason);
        return;
    case Found::Values:
        break;
    }
    sayUnparsed(reading);
    m_unread = false;
    m_retryMs = m_firstRetryMs;
    m_saved = reading.values;
    m_logger->log(Log::Level::Notice,
                  QStringLiteral("The saved values in %1 were read").arg(m_path));
    if (m_lateRead) {
        m_lateRead(reading.values);
    }
}

void StateKeeper::watch()
{
    if (m_writeRunning && !m_silenceSaid && elapsedMs(m_writeBegan) >= m_silentMs) {
        m_silenceSaid = true;
        m_logger->log(Log::Level::Error,
                      QStringLiteral("The state file %1 has not been written for %2 s: its disk "
                                     "does not answer")
                          .arg(m_path)
                          .arg(elapsedMs(m_writeBegan) / 1000));
    }
    if (m_unread && !m_readRunning && Clock::now() >= m_nextRead) {
        startRead();
    }
    if (!m_writeRunning && !m_unread && m_watch) {
        m_watch->stop();
    }
}

void StateKeeper::saveAtEnd(const QVariantMap &values)
{
    if (m_path.isEmpty()) {
        return;
    }
    if (m_unread) {
        m_logger->log(Log::Level::Error,
                      QStringLiteral("The values of this run were not saved: the saved values "
                                     "in %1 could not be read, and are kept")
                          .arg(m_path));
        return;
    }
    if (m_writeRunning && elapsedMs(m_writeBegan) >= m_silentMs) {
        m_logger->log(Log::Level::Error,
                      QStringLiteral("The state file %1 has not been written for %2 s: its disk "
                                     "does not answer. The values of this run are written once "
                                     "it answers, if the program is still running then")
                          .arg(m_path)
                          .arg(elapsedMs(m_writeBegan) / 1000));
    } else if (!m_writeRunning && !differs(values)) {
        return;
    }
    // Behind a write still on its way, on the same lane; nobody waits for the answer.
    const QString path = m_path;
    const StateFileFormat format = m_format;
    Toval::FileJobs::post(nullptr, path,
                          [path, format, values] { (void)write(path, format, values); });
}

} // namespace Spectrometer
