// What others did to a day file, found as the writer goes on: a last line cut short (a kill, a
// full disk), its own line cut short by a failed write, the file removed, moved away or replaced
// by a copy while open.

#include "datafiles/day_file.h"

#include "datafiles/datafile_format.h"

#include <QSet>

#include <algorithm>
#include <utility>

namespace Spectrometer {

namespace {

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

} // namespace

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

} // namespace Spectrometer
