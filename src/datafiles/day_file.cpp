// A day file opened, checked, written and closed: its folder made, its lock taken, its header
// block matched or written, the flags its lines name declared.

#include "datafiles/day_file.h"

#include "datafiles/datafile_format.h"
#include "toval/time_text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <utility>

#include <sys/stat.h>

using boost::posix_time::ptime;

namespace Spectrometer {

namespace {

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

} // namespace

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
    return clockMs && *clockMs ? (*clockMs)() : PlainFileOutput::steadyClockMs();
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
                writer->noteCloseFailure(*this, message, reason);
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

} // namespace Spectrometer
