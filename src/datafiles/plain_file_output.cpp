#include "datafiles/plain_file_output.h"

#include "datafiles/datafile_format.h"
#include "toval/safety_net.h"
#include "toval/time_text.h"

#include <boost/signals2/connection.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QMutexLocker>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <utility>

#include <sys/stat.h>

using boost::posix_time::ptime;

namespace Spectrometer {

namespace {

// Reopened day files remembered per File; only two names alternate in practice (around
// midnight), so a small table is enough.
constexpr int kMaxKnownEnds = 8;

// The line buffer's first capacity; lines longer than that grow it once.
constexpr int kLineCapacity = 8192;

// Times in which another program had the folder that are remembered; a program gives its
// folder way only when it was removed and taken meanwhile, so a few are plenty.
constexpr int kMaxGivenAway = 16;

// Repeats of one failure are summarised at most this often.
constexpr std::int64_t kRepeatReportMs = 60'000;

// Bytes read at a time when looking back for the last line feed.
constexpr qint64 kTailBlock = 4096;

// How often an open day file is looked for at its name.
constexpr std::int64_t kConfirmEveryMs = 1000;
// Lines kept for writing again, should their file turn out removed, before it is looked for
// sooner (a fast writer, such as the viewer's save).
constexpr int kMaxUnconfirmedBytes = 1 << 20;

// How often a file that shrinks while its tail is read is looked at again.
constexpr int kShrinkLooks = 3;

// Bytes read at a time when following a file forwards.
constexpr qint64 kReadBlock = 65536;

// What of a cut last line is set aside at most. The longest lines written here are spectra lines:
// per size point of each kind a value and its deviation, each a tab and at most 13 characters
// ("-1.23457e-308"), so 100,000 size points in all stay under 3 MiB; the other data lines have a
// few cells per electrometer. Anything longer is no data line of this program's (only a program
// log entry of several MiB would lose its end), and copying it whole would let a file put at a
// day file's name fill the disk.
constexpr qint64 kMaxSetAsideBytes = 4 << 20;
// What of a cut last line goes into the program log when its side file cannot be made: its
// first cells (times, opmode) tell which line it was, and a log entry is also shown in the
// window and sent to remote clients.
constexpr int kMaxLoggedCutBytes = 1024;

std::int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Creates the folder with its missing parents; empty on success, else the system's reason for
// the first level that could not be looked at or made.
QString createFolder(const QString &path)
{
    const QString absolute = QDir::cleanPath(QDir(path).absolutePath());
    QStringList missing;
    QString existing = absolute;
    for (;;) {
        struct stat info = {};
        if (::stat(QFile::encodeName(existing).constData(), &info) == 0) {
            break;
        }
        // Only a level that is not there is made; one the disk cannot tell about stops here,
        // with the disk's own words.
        if (errno != ENOENT) {
            return qt_error_string(errno);
        }
        missing.prepend(existing);
        const QString parent = QFileInfo(existing).path();
        if (parent == existing) {
            break;
        }
        existing = parent;
    }
    for (const QString &level : missing) {
        const QByteArray native = QFile::encodeName(level);
        if (::mkdir(native.constData(), 0777) != 0 && errno != EEXIST) {
            return qt_error_string(errno);
        }
    }
    struct stat info = {};
    if (::stat(QFile::encodeName(absolute).constData(), &info) != 0) {
        return qt_error_string(errno);
    }
    return S_ISDIR(info.st_mode) ? QString() : qt_error_string(ENOTDIR);
}

// A template without time-of-day directives gives one name for a whole day.
bool namesDaysOnly(const QString &nameTemplate)
{
    const int size = nameTemplate.size();
    for (int i = 0; i < size; ++i) {
        if (nameTemplate.at(i) != QLatin1Char('%')) {
            continue;
        }
        int letter = i + 1;
        while (letter < size && nameTemplate.at(letter).isDigit()) {
            ++letter;
        }
        if (letter == size) {
            break;
        }
        switch (nameTemplate.at(letter).unicode()) {
        case 'H':
        case 'M':
        case 'S':
        case 'f':
        case 's':
            return false;
        default:
            break;
        }
        i = letter;
    }
    return true;
}

// Counts a queued item as taken once its slot is done with it: one the disk holds up is still
// left, and counted should the stop give up on it.
class TakenAtEnd
{
public:
    TakenAtEnd(WriterBacklog &backlog, QString key, const boost::gregorian::date &day)
        : m_backlog(backlog), m_key(std::move(key)), m_day(day)
    {
    }
    ~TakenAtEnd() { m_backlog.taken(m_key, m_day); }
    TakenAtEnd(const TakenAtEnd &) = delete;
    TakenAtEnd &operator=(const TakenAtEnd &) = delete;

private:
    WriterBacklog &m_backlog; // owned by the writer
    QString m_key;
    boost::gregorian::date m_day;
};

// Bytes of a file as printable text for a log line: tabs, line ends, backslashes and bytes that
// are no printable ASCII are escaped.
QString escapedBytes(const QByteArray &bytes)
{
    QString text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            text += QLatin1String("\\\\");
        } else if (byte == '\t') {
            text += QLatin1String("\\t");
        } else if (byte == '\n') {
            text += QLatin1String("\\n");
        } else if (byte >= 0x20 && byte < 0x7f) {
            text += QLatin1Char(c);
        } else {
            text += QStringLiteral("\\x%1").arg(byte, 2, 16, QLatin1Char('0'));
        }
    }
    return text;
}

// The flag identifiers that the data lines of `bytes` name in their flags cell (the last one),
// and those its own declaration lines declare.
void flagIdentifiersIn(const QByteArray &bytes, QSet<QByteArray> *named, QSet<QByteArray> *declared)
{
    for (const QByteArray &line : bytes.split('\n')) {
        if (line.startsWith('#')) {
            QByteArray identifier;
            QString text;
            if (DataFile::parseFlagDeclarationLine(line, &identifier, &text)) {
                declared->insert(identifier);
            }
            continue;
        }
        const QByteArray cell = line.mid(line.lastIndexOf('\t') + 1);
        if (!cell.startsWith('!')) {
            continue;
        }
        for (const QByteArray &identifier : cell.split('!')) {
            if (!identifier.isEmpty() && !declared->contains(identifier)) {
                named->insert(identifier);
            }
        }
    }
}

ptime localTime(const ptime &time, const boost::posix_time::time_duration &offset)
{
    return time.is_special() || offset.is_special() ? time : time + offset;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// WriterBacklog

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

// ---------------------------------------------------------------------------------------------
// File

PlainFileOutput::File::File(QString nameTemplate, QList<QByteArray> block)
    : fileNameTemplate(std::move(nameTemplate)), header(std::move(block))
{
}

PlainFileOutput::File::~File()
{
    release();
    reportDropped();
}

QString PlainFileOutput::File::fileNameFor(const ptime &time)
{
    if (time.is_special()) {
        return formatTime(time, fileNameTemplate);
    }
    const boost::gregorian::date day = time.date();
    if (day == m_nameDay && fileNameTemplate == m_dayNameTemplate) {
        return m_dayName;
    }
    QString name = formatTime(time, fileNameTemplate);
    if (namesDaysOnly(fileNameTemplate)) {
        m_dayNameTemplate = fileNameTemplate;
        m_nameDay = day;
        m_dayName = name;
    } else {
        m_nameDay = boost::gregorian::date();
    }
    return name;
}

void PlainFileOutput::File::prepare(const ptime &time)
{
    const QString name = fileNameFor(time);
    m_preparedName = name;
    // A special time names no day; its text would become a file in the working folder.
    if (time.is_special()) {
        throw FileOutputError(
            QStringLiteral("Failed to open file \"%1\". Data was lost!").arg(name),
            QStringLiteral("record without a time"));
    }
    if (lockedFile && lockedFile->isOpen() && m_openName == name) {
        // Looking the name up costs as much as writing a line: it is done once a second, and
        // the lines written in between are kept until it is done. A disk that cannot tell keeps
        // them until it can.
        if ((nowMs() - m_confirmedMs < kConfirmEveryMs &&
             m_unconfirmed.size() < kMaxUnconfirmedBytes) ||
            confirm() != Toval::LockedFile::Place::Gone) {
            return;
        }
        reopenAndRewrite();
        return;
    }
    release();
    open(name);
}

std::int64_t PlainFileOutput::File::nowMs() const
{
    return clockMs && *clockMs ? (*clockMs)() : steadyMs();
}

Toval::LockedFile::Place PlainFileOutput::File::confirm()
{
    if (!lockedFile) {
        return Toval::LockedFile::Place::Gone;
    }
    const Toval::LockedFile::Place place = lockedFile->place();
    if (place == Toval::LockedFile::Place::AtPath) {
        m_confirmedMs = nowMs();
        m_unconfirmed.clear();
    }
    return place;
}

void PlainFileOutput::File::reopenAndRewrite()
{
    const QString name = m_openName;
    const QByteArray unconfirmed = std::move(m_unconfirmed);
    m_unconfirmed.clear();
    const qint64 goneEnd = m_end;
    const QHash<QByteArray, QByteArray> goneDeclared = declaredFlags;
    const QHash<QString, QByteArray> goneIdentifiers = m_flagIdentifiers;
    // Still open: a copy put at the name (sync tools, editors) is told by comparing its bytes.
    const std::shared_ptr<Toval::LockedFile> gone = std::move(lockedFile);
    m_knownEnds.remove(name);
    const auto sayRemoved = [&] {
        if (logger) {
            logger->log(Log::Level::Error,
                        QStringLiteral("Data file \"%1\" was removed or moved away while being "
                                       "written; writing goes on in a new file at that name.")
                            .arg(name));
        }
    };
    try {
        openLocked(name);
        m_end = setAsideCutLine();
    } catch (const FileOutputError &) {
        gone->close();
        sayRemoved();
        throw;
    }
    const qint64 copyEnd = copyEndOfGone(*gone, goneEnd);
    if (copyEnd >= 0) {
        // The copy holds what the gone file held up to copyEnd: its declarations stand, and
        // only what reached the gone file after the copy was made is written again, read back
        // from the gone file (it may precede the last look, when the copy was made before it).
        QByteArray missing;
        if (copyEnd < goneEnd && !gone->readAt(copyEnd, goneEnd - copyEnd, &missing)) {
            missing.clear();
        }
        gone->close();
        if (missing.size() == goneEnd - copyEnd) {
            declaredFlags = goneDeclared;
            m_flagIdentifiers = goneIdentifiers;
            if (logger) {
                logger->log(Log::Level::Notice,
                            QStringLiteral("Data file \"%1\" was replaced by a copy while being "
                                           "written; writing goes on in the copy.")
                                .arg(name));
            }
            if (!missing.isEmpty()) {
                writeBytes(missing);
            }
            return;
        }
    }
    gone->close();

    // Removed or moved away, or its folder was: what was written since it was last seen at its
    // name went into a file nobody will read, so it goes into the new file again, after the
    // declarations of the flags its lines name that were declared before it.
    sayRemoved();
    try {
        writeHeader();
    } catch (const FileOutputError &) {
        forget();
        throw;
    }
    if (unconfirmed.isEmpty()) {
        return;
    }
    QByteArray again;
    QSet<QByteArray> declaredAgain;
    if (!goneDeclared.isEmpty()) {
        QSet<QByteArray> named;
        flagIdentifiersIn(unconfirmed, &named, &declaredAgain);
        for (auto it = goneDeclared.cbegin(); it != goneDeclared.cend(); ++it) {
            if (named.contains(it.key())) {
                again += DataFile::flagDeclarationLine(it.key(), QString::fromUtf8(it.value()));
                again += '\n';
                declaredAgain.insert(it.key());
            }
        }
    }
    again += unconfirmed;
    writeBytes(again);
    for (const QByteArray &identifier : std::as_const(declaredAgain)) {
        const auto text = goneDeclared.constFind(identifier);
        if (text != goneDeclared.cend()) {
            declaredFlags.insert(identifier, text.value());
        }
    }
}

qint64 PlainFileOutput::File::copyEndOfGone(Toval::LockedFile &gone, qint64 goneEnd)
{
    // Another file at the name is a copy of the gone one when its last block up to where the
    // gone one ends holds the same bytes; it ends at a line end (a cut line was set aside at
    // opening). A copy older than what is kept for writing again is taken as a new file.
    qint64 size = 0;
    if (!lockedFile->checkedSize(&size)) {
        return -1;
    }
    const qint64 end = std::min(size, goneEnd);
    const qint64 from = std::max<qint64>(0, end - kReadBlock);
    if (end <= from || goneEnd - end > kMaxUnconfirmedBytes) {
        return -1;
    }
    QByteArray mine;
    QByteArray theirs;
    if (!gone.readAt(from, end - from, &mine) || !lockedFile->readAt(from, end - from, &theirs) ||
        mine.size() != end - from || mine != theirs) {
        return -1;
    }
    return end;
}

void PlainFileOutput::File::openLocked(const QString &name)
{
    const QFileInfo info(name);
    if (!info.exists()) {
        const QDir folder = info.dir();
        if (!folder.exists()) {
            const QString reason = createFolder(folder.absolutePath());
            if (!reason.isEmpty()) {
                throw FileOutputError(
                    QStringLiteral("Failed to create path \"%1\": %2. Data was lost!")
                        .arg(folder.absolutePath(), reason),
                    reason);
            }
        }
    }

    auto file = std::make_shared<Toval::LockedFile>();
    // Appending: every write lands at the end, whoever else appended meanwhile. Unbuffered: a
    // line is flushed as soon as it is written anyway, and QFile's buffer would only copy it
    // once more before the same write(). Readable: the header check and the cut-line step read
    // through this descriptor, never by the name.
    if (!file->open(name, QIODevice::ReadWrite | QIODevice::Append | QIODevice::Unbuffered)) {
        if (file->lastFailure() == Toval::LockedFile::Failure::Locked) {
            throw FileOutputError(
                QStringLiteral("Failed to lock file \"%1\" for writing. Data was lost!").arg(name),
                file->reason());
        }
        throw FileOutputError(QStringLiteral("Failed to open file \"%1\": %2. Data was lost!")
                                  .arg(name, file->reason()),
                              file->reason());
    }
    lockedFile = std::move(file);
    m_openName = name;
    m_confirmedMs = nowMs();
    m_unconfirmed.clear();
    m_flagIdentifiers.clear();
    declaredFlags.clear();
    if (!lockedFile->holdsLock() && logger && !isProgramLog) {
        logger->log(Log::Level::Warning,
                    QStringLiteral("\"%1\" is locked by %2; its lines are written without "
                                   "the lock.")
                        .arg(m_openName, lockedFile->lockHolder()));
    }
}

void PlainFileOutput::File::open(const QString &name)
{
    openLocked(name);
    try {
        m_end = setAsideCutLine();
        writeHeader();
    } catch (const FileOutputError &) {
        forget();
        throw;
    }
}

void PlainFileOutput::File::writeHeader()
{
    declaredFlags.clear();
    if (!checkHeader || header.isEmpty()) {
        QByteArray block;
        // A line cut off by a crash or a failed write is ended first, so that what follows
        // starts a line of its own.
        if (!endsWithLineFeed()) {
            block += '\n';
        }
        for (const QByteArray &line : header) {
            block += line + '\n';
        }
        writeBytes(block, false);
        return;
    }

    // Just checked for a cut line.
    const qint64 size = m_end;
    DataFile::HeaderMatcher matcher(header);
    qint64 from = 0;
    const auto known = m_knownEnds.constFind(m_openName);
    if (known != m_knownEnds.cend() && known->size <= size &&
        known->device == lockedFile->device() && known->inode == lockedFile->inode()) {
        matcher = DataFile::HeaderMatcher(header, known->matchCount);
        from = known->size;
    }

    QByteArray pending;
    for (qint64 at = from; at < size;) {
        QByteArray block;
        if (!lockedFile->readAt(at, std::min(kReadBlock, size - at), &block) || block.isEmpty()) {
            // Whatever follows is unknown, so the header goes in again: a block too many reads
            // as well as one less, and the lines go on.
            if (logger && !isProgramLog) {
                logger->log(
                    Log::Level::Warning,
                    QStringLiteral("Could not read \"%1\" to compare its last header "
                                   "block (%2); a header block is written again")
                        .arg(m_openName, block.isEmpty() && lockedFile->reason().isEmpty()
                                             ? QStringLiteral("file shrank while being read")
                                             : lockedFile->reason()));
            }
            matcher = DataFile::HeaderMatcher(header);
            pending.clear();
            break;
        }
        at += block.size();
        pending += block;
        int start = 0;
        for (int feed = pending.indexOf('\n'); feed >= 0; feed = pending.indexOf('\n', start)) {
            matcher.addLine(pending.mid(start, feed - start));
            start = feed + 1;
        }
        pending.remove(0, start);
    }

    QByteArray block;
    if (!pending.isEmpty()) {
        matcher.addLine(pending);
        block += '\n';
    }
    if (!matcher.matches()) {
        for (const QByteArray &line : header) {
            block += line + '\n';
        }
    }
    if (!block.isEmpty()) {
        writeBytes(block, false);
    }
}

bool PlainFileOutput::File::endsWithLineFeed()
{
    const qint64 size = m_end;
    if (size == 0) {
        return true;
    }
    QByteArray last;
    // An unreadable end is taken as a whole line: the block is then written as it stands.
    if (!lockedFile->readAt(size - 1, 1, &last) || last.isEmpty()) {
        return true;
    }
    return last == "\n";
}

qint64 PlainFileOutput::File::lastLineEnd(qint64 *size)
{
    // A file cut shorter while its tail is read (another program, a tool) is looked at again from
    // its new end; one that keeps shrinking fails like a failed read.
    for (int look = 0;; ++look) {
        if (!lockedFile->checkedSize(size)) {
            const QString reason = lockedFile->reason();
            fail(QStringLiteral("Failed to read file \"%1\": %2. Data was lost!")
                     .arg(m_openName, reason),
                 reason);
        }
        bool shrank = false;
        // A line of ours ends within the first block; a longer run without line feeds (a file
        // that is no day file) is read in larger blocks.
        qint64 blockSize = kTailBlock;
        for (qint64 end = *size; end > 0 && !shrank; blockSize = kReadBlock) {
            const qint64 start = std::max<qint64>(0, end - blockSize);
            QByteArray block;
            if (!lockedFile->readAt(start, end - start, &block)) {
                const QString reason = lockedFile->reason();
                fail(QStringLiteral("Failed to read file \"%1\": %2. Data was lost!")
                         .arg(m_openName, reason),
                     reason);
            }
            if (block.size() != end - start) {
                shrank = true;
                break;
            }
            const int lastFeed = block.lastIndexOf('\n');
            if (lastFeed >= 0) {
                return start + lastFeed + 1;
            }
            end = start;
        }
        if (!shrank) {
            return 0;
        }
        if (look + 1 >= kShrinkLooks) {
            const QString reason = QStringLiteral("file shrank while being read");
            fail(QStringLiteral("Failed to read file \"%1\": %2. Data was lost!")
                     .arg(m_openName, reason),
                 reason);
        }
    }
}

qint64 PlainFileOutput::File::setAsideCutLine()
{
    qint64 size = 0;
    const qint64 keep = lastLineEnd(&size);
    if (keep == size) {
        return size;
    }
    // Not known to be ours: the bytes go next to the file before they leave it, at most as many
    // as a line can have.
    const qint64 cut = size - keep;
    const qint64 kept = std::min(cut, kMaxSetAsideBytes);
    const QString sideName = m_openName + QStringLiteral(".torn");
    Toval::LockedFile side;
    // Why the side file took nothing; the bytes then go into the program log, bounded.
    QString sideReason;
    qint64 sideStart = 0;
    if (!side.open(sideName, QIODevice::Append | QIODevice::Unbuffered) ||
        !side.checkedSize(&sideStart)) {
        sideReason = side.reason();
    }
    QByteArray start;
    QString reason;
    for (qint64 at = keep; at < keep + kept;) {
        QByteArray block;
        if (!lockedFile->readAt(at, std::min(kReadBlock, keep + kept - at), &block) ||
            block.isEmpty()) {
            reason = block.isEmpty() && lockedFile->reason().isEmpty()
                         ? QStringLiteral("file shrank while being read")
                         : lockedFile->reason();
            break;
        }
        at += block.size();
        if (start.size() < kMaxLoggedCutBytes) {
            start += block.left(kMaxLoggedCutBytes - start.size());
        }
        if (sideReason.isEmpty() && !side.write(block)) {
            sideReason = side.reason();
        }
        if (!sideReason.isEmpty() && start.size() >= kMaxLoggedCutBytes) {
            break;
        }
    }
    // Only what the side file holds once it is closed counts as set aside.
    if (reason.isEmpty() && sideReason.isEmpty() &&
        (!side.write("\n") || !side.flush() || !side.close())) {
        sideReason = side.reason();
    }
    if (reason.isEmpty() && !lockedFile->truncate(keep)) {
        reason = lockedFile->reason();
    }
    if (!reason.isEmpty() || !sideReason.isEmpty()) {
        // Half a copy would be set aside again, whole, at the next try.
        if (side.isOpen()) {
            side.truncate(sideStart);
        }
    }
    if (!reason.isEmpty()) {
        fail(QStringLiteral("Failed to set aside the cut last line of \"%1\" into \"%2\": %3. "
                            "Data was lost!")
                 .arg(m_openName, sideName, reason),
             reason);
    }
    side.close();
    // Whatever was remembered of this file's end no longer holds.
    m_knownEnds.remove(m_openName);
    if (!logger) {
        return keep;
    }
    if (!sideReason.isEmpty()) {
        // The day file goes on: a side file that cannot be made must not stop the lines.
        const QString dropped =
            cut > start.size()
                ? QStringLiteral(" (the other %1 bytes were dropped)").arg(cut - start.size())
                : QString();
        logger->log(Log::Level::Error,
                    QStringLiteral("Failed to set aside the cut last line of \"%1\" into \"%2\": "
                                   "%3. Cut %4 bytes from the file; they began: %5%6")
                        .arg(m_openName, sideName, sideReason)
                        .arg(cut)
                        .arg(escapedBytes(start), dropped));
    } else if (kept < cut) {
        logger->log(Log::Level::Warning,
                    QStringLiteral("Moved the first %1 bytes of a cut last line of %2 bytes from "
                                   "\"%3\" to \"%4\" and dropped the other %5: no line written "
                                   "here is that long")
                        .arg(kept)
                        .arg(cut)
                        .arg(m_openName, sideName)
                        .arg(cut - kept));
    } else {
        logger->log(Log::Level::Warning,
                    QStringLiteral("Moved %1 bytes of a cut last line from \"%2\" to \"%3\"")
                        .arg(cut)
                        .arg(m_openName, sideName));
    }
    return keep;
}

bool PlainFileOutput::File::dropOwnPartialWrite(const QByteArray &bytes)
{
    qint64 size = 0;
    if (!lockedFile->checkedSize(&size) || size < m_end) {
        return false;
    }
    if (size == m_end) {
        return true;
    }
    // Cut only what is provably the start of these bytes; anything else is set aside at the
    // next opening.
    QByteArray written;
    if (size - m_end > bytes.size() || !lockedFile->readAt(m_end, size - m_end, &written) ||
        !bytes.startsWith(written) || !lockedFile->truncate(m_end)) {
        return false;
    }
    m_knownEnds.remove(m_openName);
    if (!logger || isProgramLog) {
        return true;
    }
    // A full disk cuts every line: said at once, then summarised as the failures are.
    ++m_droppedLines;
    m_droppedBytes += written.size();
    const std::int64_t now = nowMs();
    if (m_droppedSaidMs == kNeverSaid || now - m_droppedSaidMs >= kRepeatReportMs) {
        reportDropped();
        m_droppedSaidMs = now;
    }
    return true;
}

void PlainFileOutput::File::reportDropped()
{
    if (m_droppedLines == 0 || !logger) {
        return;
    }
    const QString name = m_openName.isEmpty() ? fileNameTemplate : m_openName;
    if (m_droppedLines == 1) {
        logger->log(Log::Level::Warning,
                    QStringLiteral("Dropped %1 bytes of a cut last line from \"%2\"")
                        .arg(m_droppedBytes)
                        .arg(name));
    } else {
        logger->log(Log::Level::Warning,
                    QStringLiteral("Dropped %1 bytes of %2 cut last lines from \"%3\"")
                        .arg(m_droppedBytes)
                        .arg(m_droppedLines)
                        .arg(name));
    }
    m_droppedLines = 0;
    m_droppedBytes = 0;
}

void PlainFileOutput::File::writeLine(const QByteArray &line)
{
    QByteArray bytes;
    bytes.reserve(line.size() + 1);
    bytes += line;
    bytes += '\n';
    writeBytes(bytes);
}

void PlainFileOutput::File::writeEndedLine(const QByteArray &bytes)
{
    writeBytes(bytes);
}

void PlainFileOutput::File::writeBytes(const QByteArray &bytes, bool keepUntilConfirmed)
{
    if (!lockedFile || !lockedFile->isOpen()) {
        const QString reason = QStringLiteral("file not open");
        fail(QStringLiteral("Failed to write into file \"%1\": %2. Data was lost!")
                 .arg(m_openName, reason),
             reason);
    }
    if (!lockedFile->write(bytes) || !lockedFile->flush()) {
        const QString reason = lockedFile->reason();
        QString message = QStringLiteral("Failed to write into file \"%1\": %2. Data was lost!")
                              .arg(m_openName, reason);
        // Part of the line may have gone in: cut it away now, while the lock is still held.
        if (!dropOwnPartialWrite(bytes)) {
            fail(std::move(message), reason);
        }
        // The file ends where this object's last line ended: it stays open, and the next line
        // goes on from there (no new header block, no reading it again).
        throw FileOutputError(std::move(message), reason);
    }
    m_end += bytes.size();
    if (m_droppedLines > 0) {
        reportDropped();
    }
    if (keepUntilConfirmed) {
        m_unconfirmed += bytes;
    }
}

void PlainFileOutput::File::fail(QString message, QString reason)
{
    // Taken by value: the texts may come from the open file, which goes before they are thrown.
    // The file may still end inside a line (the cut failed): closing it without remembering its
    // end makes the next opening look at that end again.
    forget();
    throw FileOutputError(std::move(message), std::move(reason));
}

void PlainFileOutput::File::forget()
{
    m_knownEnds.remove(m_openName);
    if (lockedFile) {
        lockedFile->close();
    }
    lockedFile.reset();
}

QByteArray PlainFileOutput::File::flagsCell(const ptime &time,
                                            const std::vector<std::shared_ptr<RecordFlag>> &flags)
{
    QByteArray cell;
    if (flags.empty()) {
        return cell;
    }
    prepare(time);
    for (const auto &flag : flags) {
        if (!flag) {
            continue;
        }
        // A text keeps its identifier while the file stays open: declarations only add names.
        const auto known = m_flagIdentifiers.constFind(flag->text());
        if (known != m_flagIdentifiers.cend()) {
            cell += '!';
            cell += known.value();
            continue;
        }
        const QByteArray text = flag->text().toUtf8();
        bool isNew = false;
        const QByteArray identifier = DataFile::flagIdentifier(declaredFlags, text, &isNew);
        if (isNew) {
            writeLine(DataFile::flagDeclarationLine(identifier, flag->text()));
            declaredFlags.insert(identifier, text);
        }
        m_flagIdentifiers.insert(flag->text(), identifier);
        cell += '!';
        cell += identifier;
    }
    return cell;
}

void PlainFileOutput::File::release()
{
    // After a failed write nothing is open, and the next line tries again: a summary waits.
    if (lockedFile && lockedFile->isOpen()) {
        reportDropped();
    }
    if (lockedFile && lockedFile->isOpen() && !m_unconfirmed.isEmpty() &&
        confirm() == Toval::LockedFile::Place::Gone) {
        try {
            reopenAndRewrite();
        } catch (const FileOutputError &error) {
            if (logger && !isProgramLog) {
                logger->log(Log::Level::Error,
                            QStringLiteral("File output error: %1").arg(error.message()));
            }
        }
    }
    m_unconfirmed.clear();
    if (lockedFile && lockedFile->isOpen()) {
        if (checkHeader && !header.isEmpty()) {
            if (m_knownEnds.size() >= kMaxKnownEnds && !m_knownEnds.contains(m_openName)) {
                m_knownEnds.clear();
            }
            // Our own lines never start a header block, so the block checked or written at
            // opening is still the last one.
            // A file no longer at its name is not the one the name will open.
            qint64 size = 0;
            if (confirm() == Toval::LockedFile::Place::AtPath && lockedFile->checkedSize(&size)) {
                m_knownEnds.insert(m_openName, KnownEnd{size, int(header.size()),
                                                        lockedFile->device(), lockedFile->inode()});
            } else {
                m_knownEnds.remove(m_openName);
            }
        }
        if (!lockedFile->close()) {
            // The close may be the first the system says of lines it did not keep.
            m_knownEnds.remove(m_openName);
            const QString reason = lockedFile->reason();
            const QString message =
                QStringLiteral("Failed to close file \"%1\": %2. Data may have been lost!")
                    .arg(m_openName, reason);
            if (writer) {
                writer->noteCloseFailure(message, reason);
            } else if (logger) {
                logger->log(Log::Level::Error,
                            QStringLiteral("File output error: %1").arg(message));
            }
        }
    }
    lockedFile.reset();
}

void PlainFileOutput::File::letGo()
{
    m_unconfirmed.clear();
    release();
}

// ---------------------------------------------------------------------------------------------
// PlainFileOutput

struct PlainFileOutput::LogCollector
{
    struct Entries
    {
        QMutex mutex;
        QList<Log::Entry> list; // guarded by mutex
    };
    // Shared with the listener, which a logging thread may be running as the writer goes.
    std::shared_ptr<Entries> entries = std::make_shared<Entries>();
    boost::signals2::scoped_connection connection;
};

PlainFileOutput::PlainFileOutput(Settings settings, QObject *parent, LogDelivery logDelivery)
    : QObject(parent), m_logger(QStringLiteral("filewriter")), m_settings(std::move(settings)),
      m_clockMs(steadyMs)
{
    if (logDelivery == LogDelivery::Queued) {
        // Without the registration the queued connection fails and the program log stays empty.
        Log::registerMetaType();
        // Counted first, so that an entry is never taken before it was counted.
        const std::shared_ptr<WriterBacklog> counted = m_backlog;
        QObject::connect(
            Log::rootLogger(), &Log::Logger::newEntry, this,
            [counted](const Log::Entry &entry) {
                counted->queued(WriterBacklog::logKey(), DataFile::logEntryLocalTime(entry).date());
            },
            Qt::DirectConnection);
        Log::rootLogger()->connectQueued(this, &PlainFileOutput::addLogEntry);
    } else {
        m_logCollector = std::make_unique<LogCollector>();
        m_logCollector->connection = Log::rootLogger()->addListener(
            [entries = m_logCollector->entries](const Log::Entry &entry) {
                const QMutexLocker locker(&entries->mutex);
                entries->list.append(entry);
            });
    }
    applySettings();
}

PlainFileOutput::~PlainFileOutput()
{
    // What was queued after this object's deletion was (the stop's own log lines, a late record)
    // is written still; entries logged from here on are not queued to it any more.
    QObject::disconnect(Log::rootLogger(), nullptr, this, nullptr);
    if (thread() == QThread::currentThread()) {
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    }
    if (m_logCollector) {
        // The entries until now, this writer's last failures among them; those that writing
        // them logs are not written any more.
        m_logCollector->connection.disconnect();
        writeCollectedLog();
        writeCollectedLog();
    }
    if (m_givenAwayLines > 0) {
        m_logger.log(Log::Level::Warning,
                     QStringLiteral("File output: %1 lines measured while the data folder was in "
                                    "use by another measurement program were not written.")
                         .arg(m_givenAwayLines));
    }
    reportForgottenFailures();
    // Closing may write once more (a file found removed) and uses the clock and the logger,
    // which go with this object.
    m_variantFiles.clear();
    m_rawFile.reset();
    m_logFile.reset();
}

void PlainFileOutput::setSettings(const Settings &settings)
{
    {
        QMutexLocker locker(&m_mutex);
        m_settings = settings;
    }
    QMetaObject::invokeMethod(this, &PlainFileOutput::applySettings, Qt::AutoConnection);
}

QList<QByteArray> PlainFileOutput::headerLines(const QVariantMap &map)
{
    bool ok = true;
    QList<QByteArray> lines = DataFile::yamlHeaderLines(map, &ok);
    if (!ok) {
        m_logger.log(Log::Level::Warning, QStringLiteral("Failed to create output file headers."));
    }
    return lines;
}

QList<QByteArray> PlainFileOutput::headerBlock(const QByteArray &title, QVariantMap map,
                                               const QString &fileType,
                                               const QByteArray &columnLine)
{
    map.insert(QStringLiteral("file type"), fileType);
    QList<QByteArray> block{title};
    block += headerLines(map);
    block.append(columnLine);
    return block;
}

void PlainFileOutput::applySettings()
{
    Settings settings;
    {
        QMutexLocker locker(&m_mutex);
        settings = m_settings;
    }
    m_metadata = settings.metadata;
    m_timeFormat = settings.timeFormat;
    m_saveInversionVars = settings.saveInversionVars;
    m_reportedKinds.clear();

    // The failures belong to the files about to go; the next lines find out afresh.
    reportForgottenFailures();
    updateWriteFailure();
    m_rawFile.reset();
    m_logFile.reset();
    m_variantFiles.clear();

    if (!m_metadata) {
        m_backlog->setFiles({});
        return;
    }
    const RecordMetadata &metadata = *m_metadata;
    const QString software = DataFile::softwareText();
    const QVariantMap common = DataFile::commonHeaderMap(metadata, software);
    const QString &folder = settings.path;
    const QString &pattern = settings.fileNamePattern;

    using DataFile::Kind;
    if (settings.saveRaw) {
        m_rawFile = std::make_shared<File>(DataFile::rawFileTemplate(folder, pattern),
                                           headerBlock(DataFile::titleLine(Kind::Raw), common,
                                                       DataFile::fileTypeName(Kind::Raw),
                                                       DataFile::rawColumnLine(metadata)));
        m_rawFile->checkHeader = false;
        m_rawFile->logger = &m_logger;
        m_rawFile->clockMs = &m_clockMs;
        m_rawFile->writer = this;
    }
    if (settings.saveLog) {
        m_logFile = std::make_shared<File>(DataFile::logFileTemplate(folder, pattern),
                                           QList<QByteArray>{DataFile::titleLine(Kind::Log)});
        m_logFile->logger = &m_logger;
        m_logFile->clockMs = &m_clockMs;
        m_logFile->writer = this;
        m_logFile->isProgramLog = true;
    }

    for (auto it = settings.variants.cbegin(); it != settings.variants.cend(); ++it) {
        const VariantSettings &variant = it.value();
        auto files = std::make_shared<StdFiles>();
        files->settings = variant;
        QVariantMap map = common;
        map.insert(QStringLiteral("dataproc variant"), variant.name);
        const QString base = DataFile::variantBaseTemplate(folder, variant.name, pattern);
        // The variant's table files, each with its own header.
        struct TableFile
        {
            bool save;
            std::shared_ptr<File> StdFiles::*file;
            Kind kind;
            const char *suffix;
            QByteArray (*columnLine)(const RecordMetadata &);
        };
        const TableFile tables[] = {
            {variant.saveRecords, &StdFiles::records, Kind::Records, ".records",
             &DataFile::recordsColumnLine},
            {variant.saveDiagnostics, &StdFiles::diagnostics, Kind::Diagnostics, ".diagnostics",
             &DataFile::diagnosticsColumnLine},
            {variant.saveCurrents, &StdFiles::currents, Kind::Currents, ".currents",
             &DataFile::currentsColumnLine},
        };
        for (const TableFile &table : tables) {
            if (table.save) {
                (*files).*table.file = std::make_shared<File>(
                    base + QLatin1String(table.suffix),
                    headerBlock(DataFile::titleLine(table.kind), map,
                                DataFile::fileTypeName(table.kind), table.columnLine(metadata)));
            }
        }
        m_variantFiles.insert(it.key(), files);

        if (!variant.saveSpectra) {
            continue;
        }
        for (const OpmodeInfo &opmode : metadata.opmodes) {
            QList<SpectMath::SpectrumInfoPointer> kinds;
            for (const auto &kind : settings.spectra.values(opmode.name)) {
                if (kind) {
                    kinds.append(kind);
                }
            }
            if (kinds.isEmpty()) {
                continue;
            }
            std::sort(kinds.begin(), kinds.end(), SpectMath::spectrumInfoPointerLess);
            QList<QByteArray> header{DataFile::titleLine(Kind::Spectra)};
            header += headerLines(DataFile::spectraHeaderMap(opmode.name, metadata, kinds,
                                                             settings.saveInversionVars, software));
            header.append(DataFile::spectraColumnLine(kinds, settings.saveInversionVars));

            auto spectraFile = std::make_shared<SpectraFile>();
            spectraFile->file =
                std::make_shared<File>(DataFile::spectraFileTemplate(base, opmode.name), header);
            spectraFile->spectrumInfos = kinds;
            files->spectraFiles.insert(opmode.index, spectraFile);
        }
    }
    QHash<QString, QList<QPair<QString, bool>>> names;
    if (m_rawFile) {
        names[WriterBacklog::rawKey()].append({m_rawFile->fileNameTemplate, true});
    }
    if (m_logFile) {
        names[WriterBacklog::logKey()].append({m_logFile->fileNameTemplate, false});
    }
    for (auto it = m_variantFiles.cbegin(); it != m_variantFiles.cend(); ++it) {
        const StdFiles &files = **it;
        for (const auto &file : {files.records, files.diagnostics, files.currents}) {
            if (file) {
                file->logger = &m_logger;
                file->clockMs = &m_clockMs;
                file->writer = this;
                names[WriterBacklog::recordsKey(it.key())].append({file->fileNameTemplate, false});
            }
        }
        for (auto spectra = files.spectraFiles.cbegin(); spectra != files.spectraFiles.cend();
             ++spectra) {
            File &file = *spectra.value()->file;
            file.logger = &m_logger;
            file.clockMs = &m_clockMs;
            file.writer = this;
            names[WriterBacklog::spectraKey(it.key(), spectra.key())].append(
                {file.fileNameTemplate, false});
        }
    }
    m_backlog->setFiles(std::move(names));
}

template <typename Build>
void PlainFileOutput::writeChecked(File &file, const ptime &time, Build &&build)
{
    file.prepare(time);
    build();
    file.writeEndedLine(m_line);
}

template <typename Step> void PlainFileOutput::guarded(const File &file, Step &&step)
{
    if (m_heldBack) {
        ++m_heldBackLines;
        return;
    }
    Toval::runSafely(m_logger, "file output", [&] {
        try {
            step();
        } catch (const FileOutputError &error) {
            noteFailure(file, error);
            return;
        }
        if (!m_failures.isEmpty()) {
            noteWritten(file);
        }
    });
}

void PlainFileOutput::setClock(std::function<std::int64_t()> clockMs)
{
    m_clockMs = std::move(clockMs);
}

void PlainFileOutput::noteFailure(const File &file, const FileOutputError &error)
{
    const std::int64_t now = m_clockMs();
    auto it = m_failures.find(&file);
    if (it == m_failures.end()) {
        it = m_failures.insert(&file, Failure{});
        it->sequence = ++m_failureSequence;
    }
    Failure &failure = *it;
    ++failure.lost;
    ++failure.lostByFile[file.preparedName()];
    if (failure.report >= 0) {
        ++m_failureReports[failure.report].lost;
    }
    if (failure.message == error.message()) {
        ++failure.unreported;
        if (now - failure.reportedMs >= kRepeatReportMs) {
            reportRepeats(failure);
            failure.reportedMs = now;
        }
        return;
    }
    reportRepeats(failure);
    failure.message = error.message();
    failure.reason = error.reason();
    failure.unreported = 0;
    failure.reportedMs = now;
    failure.report = int(m_failureReports.size());
    m_failureReports.append(FailureReport{error.message(), error.reason(), 1});
    m_logger.log(Log::Level::Error, QStringLiteral("File output error: %1").arg(error.message()));
    updateWriteFailure();
}

void PlainFileOutput::noteCloseFailure(const QString &message, const QString &reason)
{
    // Once, at the close: no line is known to be lost, and none is counted.
    m_failureReports.append(FailureReport{message, reason, 0});
    m_logger.log(Log::Level::Error, QStringLiteral("File output error: %1").arg(message));
}

void PlainFileOutput::reportRepeats(Failure &failure)
{
    if (failure.unreported == 0) {
        return;
    }
    const QString times = failure.unreported == 1
                              ? QStringLiteral("once")
                              : QStringLiteral("%1 times").arg(failure.unreported);
    m_logger.log(Log::Level::Error,
                 QStringLiteral("File output error repeated %1: %2").arg(times, failure.message));
    failure.unreported = 0;
}

void PlainFileOutput::noteWritten(const File &file)
{
    const auto it = m_failures.find(&file);
    if (it == m_failures.end()) {
        return;
    }
    reportRepeats(*it);
    const QString name = file.lockedFile ? file.lockedFile->fileName() : file.fileNameTemplate;
    if (it->lostByFile.size() <= 1 && it->lostByFile.contains(name)) {
        m_logger.log(Log::Level::Notice,
                     QStringLiteral("File output: writing into \"%1\" again; %2 records were lost.")
                         .arg(name)
                         .arg(it->lost));
    } else {
        // The failure went on across midnight (or another change of the day's file): each file
        // is told what it lacks.
        QStringList lost;
        for (auto byFile = it->lostByFile.cbegin(); byFile != it->lostByFile.cend(); ++byFile) {
            lost << QStringLiteral("%1 from \"%2\"").arg(byFile.value()).arg(byFile.key());
        }
        m_logger.log(Log::Level::Notice,
                     QStringLiteral("File output: writing into \"%1\" again; %2 records were "
                                    "lost: %3.")
                         .arg(name)
                         .arg(it->lost)
                         .arg(lost.join(QStringLiteral(", "))));
    }
    m_failures.erase(it);
    updateWriteFailure();
}

void PlainFileOutput::reportForgottenFailures()
{
    for (Failure &failure : m_failures) {
        reportRepeats(failure);
    }
    m_failures.clear();
    if (m_logLost > 0) {
        m_logger.log(Log::Level::Error,
                     QStringLiteral("File output: %1 lines of the program log were lost: %2")
                         .arg(std::exchange(m_logLost, 0))
                         .arg(m_logFailure));
    }
    m_logFailure.clear();
}

void PlainFileOutput::updateWriteFailure()
{
    const Failure *oldest = nullptr;
    for (const Failure &failure : std::as_const(m_failures)) {
        if (!oldest || failure.sequence < oldest->sequence) {
            oldest = &failure;
        }
    }
    const QString reason = oldest ? oldest->reason : QString();
    const QString message = oldest ? oldest->message : QString();
    if (reason == m_shownReason && message == m_shownMessage) {
        return;
    }
    m_shownReason = reason;
    m_shownMessage = message;
    emit writeFailureChanged(reason, message);
}

void PlainFileOutput::startLine()
{
    // Emptied with its capacity kept: a buffer without reserved capacity would be freed.
    if (m_line.capacity() < kLineCapacity) {
        m_line.reserve(kLineCapacity);
    }
    m_line.resize(0);
}

std::shared_ptr<PlainFileOutput::StdFiles>
PlainFileOutput::variantFilesFor(const RecordHead &head) const
{
    return m_variantFiles.value(head.variant);
}

QList<PlainFileOutput::FailureReport> PlainFileOutput::failures() const
{
    return m_failureReports;
}

QString PlainFileOutput::backlogKey(const RawRecordPointer &)
{
    return WriterBacklog::rawKey();
}

QString PlainFileOutput::backlogKey(const FullRecordPointer &record)
{
    // Per-sample and provisional records are never written (fullRecord).
    if (!record || !record->head || !record->data || record->head->perSample ||
        record->data->provisional) {
        return WriterBacklog::recordsKey(-1);
    }
    return WriterBacklog::recordsKey(record->head->variant);
}

boost::gregorian::date PlainFileOutput::backlogDay(const RawRecordPointer &record)
{
    return record ? record->time.date() : boost::gregorian::date();
}

boost::gregorian::date PlainFileOutput::backlogDay(const FullRecordPointer &record)
{
    return record && record->head
               ? localTime(record->head->beginTime, record->head->beginUtcOffset).date()
               : boost::gregorian::date();
}

boost::gregorian::date PlainFileOutput::backlogDay(const SpectMath::SpectrumRecordPointer &record)
{
    return record && record->head
               ? localTime(record->head->beginTime, record->head->beginUtcOffset).date()
               : boost::gregorian::date();
}

QString PlainFileOutput::backlogKey(const SpectMath::SpectrumRecordPointer &record)
{
    return record && record->head && !record->skip
               ? WriterBacklog::spectraKey(record->head->variant, record->head->opmode)
               : WriterBacklog::spectraKey(-1, -1);
}

void PlainFileOutput::setHeldBack(bool held, const QDateTime &at)
{
    QMetaObject::invokeMethod(
        this, [this, held, at] { holdBack(held, at); }, Qt::QueuedConnection);
}

void PlainFileOutput::holdBack(bool held, const QDateTime &at)
{
    if (held == m_heldBack) {
        return;
    }
    const ptime atUtc = at.isValid() ? ptime(boost::gregorian::date(1970, 1, 1)) +
                                           boost::posix_time::milliseconds(at.toMSecsSinceEpoch())
                                     : boost::posix_time::microsec_clock::universal_time();
    if (held) {
        m_heldSince = atUtc;
        // The other program locks and writes these files now: none stays open here, and what
        // the removed files got since last seen is not written again into the other's files.
        m_heldBack = true;
        for (const auto &file : {m_rawFile, m_logFile}) {
            if (file) {
                file->letGo();
            }
        }
        for (const auto &files : std::as_const(m_variantFiles)) {
            for (const auto &file : {files->records, files->diagnostics, files->currents}) {
                if (file) {
                    file->letGo();
                }
            }
            for (const auto &spectraFile : std::as_const(files->spectraFiles)) {
                spectraFile->file->letGo();
            }
        }
        return;
    }
    m_heldBack = false;
    // Records of that time still come (finalised once the offsets around them are known, an hour
    // later at most): they are not written over the other program's.
    if (m_givenAway.size() >= kMaxGivenAway) {
        m_givenAway.removeFirst();
    }
    m_givenAway.append({m_heldSince, std::max(atUtc, m_heldSince)});
    if (m_heldBackLines > 0) {
        m_logger.log(Log::Level::Warning,
                     QStringLiteral("File output: %1 lines were not written while the data "
                                    "folder was in use by another measurement program.")
                         .arg(std::exchange(m_heldBackLines, 0)));
    }
}

void PlainFileOutput::setWaiting(bool waiting)
{
    QMetaObject::invokeMethod(
        this, [this, waiting] { wait(waiting); }, Qt::AutoConnection);
}

void PlainFileOutput::wait(bool waiting)
{
    if (waiting == m_waiting) {
        return;
    }
    m_waiting = waiting;
    if (waiting) {
        return;
    }
    for (const Log::Entry &entry : std::exchange(m_keptEntries, {})) {
        writeLogEntry(entry);
    }
    if (m_keptDropped > 0) {
        m_logger.log(Log::Level::Warning,
                     QStringLiteral("File output: the first %1 entries of the program log before "
                                    "the start were not written.")
                         .arg(std::exchange(m_keptDropped, 0)));
    }
}

bool PlainFileOutput::givenAway(const ptime &begin, const ptime &end)
{
    if (m_givenAway.isEmpty() || begin.is_special()) {
        return false;
    }
    const bool instant = end.is_special() || end <= begin;
    for (const auto &[from, until] : std::as_const(m_givenAway)) {
        // A record that only touches the time (ends as the other program took the folder) is
        // this program's; a raw row counts at its time.
        if (instant ? begin >= from && begin <= until : begin < until && end > from) {
            if (m_givenAwayLines++ == 0) {
                m_logger.log(Log::Level::Warning,
                             QStringLiteral("File output: lines measured between %1 and %2 UTC, "
                                            "while the data folder was in use by another "
                                            "measurement program, are not written; that "
                                            "program's files hold its own records of that time.")
                                 .arg(timeToText(from), timeToText(until)));
            }
            return true;
        }
    }
    return false;
}

void PlainFileOutput::rawRecord(RawRecordPointer record)
{
    const TakenAtEnd taken(*m_backlog, backlogKey(record), backlogDay(record));
    if (!m_rawFile || !m_metadata || !record || givenAway(record->time, record->time)) {
        return;
    }
    guarded(*m_rawFile, [&] {
        startLine();
        DataFile::appendRawLine(m_line, *record, *m_metadata);
        m_line += '\n';
        writeChecked(*m_rawFile, record->time, [] {});
    });
}

void PlainFileOutput::fullRecord(FullRecordPointer record)
{
    const TakenAtEnd taken(*m_backlog, backlogKey(record), backlogDay(record));
    if (!record || !record->head || !record->data) {
        return;
    }
    if (record->head->perSample || record->data->provisional) {
        return;
    }
    writeRecords(*record->head, *record->data);
    writeDiagnostics(*record->head, *record->data);
    writeCurrents(*record->head, *record->data);
}

void PlainFileOutput::writeRecords(const RecordHead &head, const RecordData &data)
{
    writeCollectedLog();
    if (data.provisional || !m_metadata) {
        return;
    }
    const auto files = variantFilesFor(head);
    if (!files || !files->records) {
        return;
    }
    if (givenAway(head.beginTime, head.endTime)) {
        return;
    }
    File &file = *files->records;
    const ptime time = localTime(head.beginTime, head.beginUtcOffset);
    guarded(file, [&] {
        // The declarations go into the file the line goes into: built again after a reopening.
        writeChecked(file, time, [&] {
            const QByteArray flags = file.flagsCell(time, data.flags);
            startLine();
            DataFile::appendRecordsLine(m_line, head, data, *m_metadata, m_timeFormat, flags);
            m_line += '\n';
        });
    });
}

void PlainFileOutput::writeDiagnostics(const RecordHead &head, const RecordData &data)
{
    if (!m_metadata) {
        return;
    }
    const auto files = variantFilesFor(head);
    if (!files || !files->diagnostics || givenAway(head.beginTime, head.endTime)) {
        return;
    }
    guarded(*files->diagnostics, [&] {
        startLine();
        DataFile::appendDiagnosticsLine(m_line, head, data, *m_metadata, m_timeFormat);
        m_line += '\n';
        writeChecked(*files->diagnostics, localTime(head.beginTime, head.beginUtcOffset), [] {});
    });
}

void PlainFileOutput::writeCurrents(const RecordHead &head, const RecordData &data)
{
    if (data.provisional || !m_metadata) {
        return;
    }
    const auto files = variantFilesFor(head);
    if (!files || !files->currents || givenAway(head.beginTime, head.endTime)) {
        return;
    }
    guarded(*files->currents, [&] {
        startLine();
        DataFile::appendCurrentsLine(m_line, head, data, *m_metadata, m_timeFormat);
        m_line += '\n';
        writeChecked(*files->currents, localTime(head.beginTime, head.beginUtcOffset), [] {});
    });
}

void PlainFileOutput::writeSpectra(const RecordHead &head,
                                   const SpectMath::SpectrumPointerList &spectra, bool skip)
{
    writeCollectedLog();
    if (skip || !m_metadata) {
        return;
    }
    const auto files = variantFilesFor(head);
    if (!files) {
        return;
    }
    const auto spectraFile = files->spectraFiles.value(head.opmode);
    if (!spectraFile || givenAway(head.beginTime, head.endTime)) {
        return;
    }
    guarded(*spectraFile->file, [&] {
        startLine();
        DataFile::appendSpectraLine(m_line, head, spectra, spectraFile->spectrumInfos,
                                    m_saveInversionVars, *m_metadata, m_timeFormat,
                                    [this](const SpectMath::SpectrumInfoPointer &kind,
                                           const SpectMath::Spectrum &spectrum) {
                                        reportMalformedSpectrum(kind, spectrum);
                                    });
        m_line += '\n';
        writeChecked(*spectraFile->file, localTime(head.beginTime, head.beginUtcOffset), [] {});
    });
}

void PlainFileOutput::reportMalformedSpectrum(const SpectMath::SpectrumInfoPointer &kind,
                                              const SpectMath::Spectrum &spectrum)
{
    if (m_reportedKinds.contains(kind.get())) {
        return;
    }
    m_reportedKinds.insert(kind.get());
    m_logger.log(Log::Level::Warning,
                 QStringLiteral("Spectrum \"%1\" has %2 values for %3 size points; its cells "
                                "are left empty.")
                     .arg(kind->name)
                     .arg(spectrum.values.size())
                     .arg(kind->radius_points.size()));
}

void PlainFileOutput::spectra(SpectMath::SpectrumRecordPointer record)
{
    const TakenAtEnd taken(*m_backlog, backlogKey(record), backlogDay(record));
    if (!record || !record->head) {
        return;
    }
    writeSpectra(*record->head, record->spectra, record->skip);
}

void PlainFileOutput::addLogEntry(Log::Entry msg)
{
    const TakenAtEnd taken(*m_backlog, WriterBacklog::logKey(),
                           DataFile::logEntryLocalTime(msg).date());
    writeLogEntry(msg);
}

void PlainFileOutput::writeCollectedLog()
{
    if (!m_logCollector) {
        return;
    }
    QList<Log::Entry> entries;
    {
        const QMutexLocker locker(&m_logCollector->entries->mutex);
        entries.swap(m_logCollector->entries->list);
    }
    // What writing these logs waits for the next call.
    for (const Log::Entry &entry : std::as_const(entries)) {
        writeLogEntry(entry);
    }
}

void PlainFileOutput::writeLogEntry(const Log::Entry &msg)
{
    if (!m_logFile) {
        return;
    }
    if (m_waiting) {
        // The latest are kept: they tell what led to the start.
        if (m_keptEntries.size() >= kMaxKeptEntries) {
            m_keptEntries.removeFirst();
            ++m_keptDropped;
        }
        m_keptEntries.append(msg);
        return;
    }
    if (m_heldBack) {
        ++m_heldBackLines;
        return;
    }
    // Its own line buffer: an entry logged while a data line is built must not empty m_line.
    QByteArray line = DataFile::logLine(msg);
    line += '\n';
    try {
        m_logFile->prepare(DataFile::logEntryLocalTime(msg));
        m_logFile->writeEndedLine(line);
    } catch (const FileOutputError &error) {
        // Said once when it begins: the report comes back here as an entry, fails the same way
        // and says nothing more. Nothing marks the status bar: an idle log would keep it marked
        // long after the cause has gone.
        // The lines lost are counted, and the count said once the log writes again or the
        // writer ends.
        ++m_logLost;
        if (error.message() != m_logFailure) {
            m_logFailure = error.message();
            m_logReport = int(m_failureReports.size());
            m_failureReports.append(FailureReport{error.message(), error.reason(), 0});
            m_logger.log(Log::Level::Error,
                         QStringLiteral("File output error: %1").arg(error.message()));
        }
        ++m_failureReports[m_logReport].lost;
        return;
    }
    m_logFailure.clear();
    if (m_logLost > 0) {
        m_logger.log(Log::Level::Notice,
                     QStringLiteral("File output: writing into \"%1\" again; %2 lines of the "
                                    "program log were lost.")
                         .arg(m_logFile->lockedFile ? m_logFile->lockedFile->fileName()
                                                    : m_logFile->fileNameTemplate)
                         .arg(std::exchange(m_logLost, 0)));
    }
}

} // namespace Spectrometer

#include "moc_plain_file_output.cpp"
