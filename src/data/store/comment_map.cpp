#include "data/store/comment_map.h"

#include "data/store/record.h"

#include "toval/atomic_file.h"
#include "toval/file_jobs.h"
#include "toval/file_lock.h"
#include "toval/regular_file.h"
#include "toval/time_text.h"

#include "datafiles/datafile_format.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPalette>
#include <QStandardItemModel>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <tuple>
#include <utility>

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

const QByteArray kHeader = QByteArrayLiteral("#Record comments");
const QString kSuffix = QStringLiteral(".comments");
// However busy the file is, a comment waits for it no longer than this many timeouts.
constexpr int kBusyWaitTimeouts = 10;
constexpr int kFieldCount = 4;
// Comments are a line each; a file larger than this is no comment file and is not read.
constexpr qint64 kMaxCommentFileBytes = qint64(64) << 20;
constexpr qint64 kMaxCommentLineBytes = CommentMap::kMaxLineBytes;
// Bytes of an over-long line passed over at a time.
constexpr qint64 kSkipBlockBytes = qint64(1) << 16;

enum class LineRead
{
    Line,
    TooLong, // passed over to its end
    End,
    Failed // a read failed (a failing disk or share): the file's error says why
};

// The next line of file, its "\n" included, into *line. A line of more than
// kMaxCommentLineBytes bytes (its line end, "\n" or "\r\n", not counted) is read to its end in
// blocks and given as TooLong, so that memory stays bounded whatever the file holds.
LineRead nextLine(QFile &file, QByteArray *line)
{
    // Room for the longest line and a "\r\n" after it.
    *line = file.readLine(kMaxCommentLineBytes + 3);
    if (line->isEmpty()) {
        // An empty read is the end only when nothing failed.
        return file.error() == QFileDevice::NoError ? LineRead::End : LineRead::Failed;
    }
    const bool whole = line->endsWith('\n') || file.atEnd();
    const qint64 textBytes =
        line->size() - (line->endsWith("\r\n") ? 2 : (line->endsWith('\n') ? 1 : 0));
    if (whole && textBytes <= kMaxCommentLineBytes) {
        return LineRead::Line;
    }
    line->clear();
    bool ended = whole;
    while (!ended) {
        const QByteArray rest = file.readLine(kSkipBlockBytes);
        if (rest.isEmpty() && file.error() != QFileDevice::NoError) {
            return LineRead::Failed;
        }
        ended = rest.isEmpty() || rest.endsWith('\n');
    }
    return LineRead::TooLong;
}

QStringList headerLabels()
{
    return {QStringLiteral("Time"), QString(), QStringLiteral("Comment")};
}

// "2024-03-05 23:59:00.000000+02:00": the local time and its offset; empty without a time.
QString timeField(const ptime &utc, const time_duration &offset)
{
    if (utc.is_special()) {
        return QString();
    }
    return formatTime(utc + offset, QStringLiteral("%Y-%m-%d %H:%M:%s")) + utcOffsetText(offset);
}

QByteArray stripCr(QByteArray line)
{
    if (line.endsWith('\n')) {
        line.chop(1);
    }
    if (line.endsWith('\r')) {
        line.chop(1);
    }
    return line;
}

// Begin, its offset and end of a comment line; false for a line with too few fields.
bool lineTimes(const QByteArray &line, ptime &begin, time_duration &offset, ptime &end)
{
    const QList<QByteArray> fields = line.split('\t');
    if (fields.size() < kFieldCount) {
        return false;
    }
    time_duration endOffset;
    parseTimeText(QString::fromUtf8(fields[0]), begin, offset);
    parseTimeText(QString::fromUtf8(fields[1]), end, endOffset);
    if (begin.is_special()) {
        offset = time_duration(0, 0, 0);
    }
    return true;
}

// Logs what the reads and writes of comment files meet; they may run on a thread of their own,
// and a write may outlive its map.
Log::Logger &writeLogger()
{
    static auto *logger = new Log::Logger(Log::rootLogger(), QStringLiteral("comments"));
    return *logger;
}

bool sameTime(const ptime &a, const ptime &b)
{
    return timeOrderKey(a) == timeOrderKey(b);
}

} // namespace

CommentMap::Key::Key(const Spectrometer::RecordHead &head)
    : Key(head.beginTime, head.endTime, head.beginUtcOffset, head.variant)
{
}

CommentMap::Key::Key(ptime beginTime, ptime endTime, time_duration beginUtcOffset,
                     int variantNumber)
    : begin(beginTime), end(endTime), beginOffset(beginUtcOffset), variant(variantNumber)
{
}

bool CommentMap::Key::operator==(const Key &other) const
{
    return sameTime(begin, other.begin) && sameTime(end, other.end) &&
           beginOffset == other.beginOffset && variant == other.variant;
}

bool CommentMap::Key::operator<(const Key &other) const
{
    return std::make_tuple(timeOrderKey(begin), timeOrderKey(end), beginOffset.ticks(), variant) <
           std::make_tuple(timeOrderKey(other.begin), timeOrderKey(other.end),
                           other.beginOffset.ticks(), other.variant);
}

CommentMap::CommentMap(QObject *parent)
    : QObject(parent), m_logger(Log::rootLogger(), QStringLiteral("comments")),
      m_model(new QStandardItemModel(0, 3, this))
{
    static const int keyType = qRegisterMetaType<Key>("Key");
    Q_UNUSED(keyType)
    m_model->setHorizontalHeaderLabels(headerLabels());
    // Made on this thread, before any lane logs through it.
    writeLogger();
    m_retry.setInterval(kLockRetryMs);
    connect(&m_retry, &QTimer::timeout, this, &CommentMap::retryWaiting);
}

CommentMap::~CommentMap()
{
    // A comment still waiting for its file gets one last try; what is not written is logged
    // with its text, so that nothing typed is lost unseen.
    // The writes still running end on their own; the program's end waits for them a while.
    for (auto it = m_waiting.cbegin(); it != m_waiting.cend(); ++it) {
        writeComment(*it->head, it->text, {});
    }
    m_model->clear();
}

void CommentMap::setFolder(const QString &folder)
{
    m_folder = folder;
}

void CommentMap::setVariants(const QVector<Spectrometer::DataprocVariant> &variants)
{
    m_variants = variants;
}

void CommentMap::setOpmodeNames(const QHash<int, QString> &names)
{
    m_opmodeNames = names;
}

QString CommentMap::variantName(int variant) const
{
    if (variant < 0 || variant >= m_variants.size()) {
        return QString();
    }
    return Spectrometer::DataFile::sanitizedNamePart(m_variants[variant].name);
}

void CommentMap::load(const ptime &begin, const ptime &end)
{
    QStringList names;
    for (const Spectrometer::DataprocVariant &variant : qAsConst(m_variants)) {
        names.append(variant.name);
    }
    install(readFiles(m_folder, names, begin, end));
}

CommentMap::Comments CommentMap::readFiles(const QString &folder, const QStringList &variantNames,
                                           const ptime &begin, const ptime &end)
{
    Comments comments;
    if (folder.isEmpty()) {
        return comments;
    }
    // One listing for every variant, so a folder that cannot be listed is said once.
    QStringList files;
    QString failure;
    if (!Toval::listFiles(folder, &files, &failure)) {
        // Read what was listed; the rest of the folder is unknown, and said.
        writeLogger().log(
            Log::Level::Error,
            QStringLiteral("Could not list the comment files in '%1': %2. Comments may "
                           "be missing.")
                .arg(folder, failure));
    }
    for (int i = 0; i < variantNames.size(); ++i) {
        readVariantFiles(comments, folder, files,
                         Spectrometer::DataFile::sanitizedNamePart(variantNames.at(i)), i, begin,
                         end);
    }
    return comments;
}

void CommentMap::install(Comments read)
{
    for (auto it = read.cbegin(); it != read.cend(); ++it) {
        m_comments.insert(it.key(), it.value());
    }
    // The files hold the state before the changes that failed to reach them; what the user
    // typed wins.
    for (auto it = m_unsaved.cbegin(); it != m_unsaved.cend(); ++it) {
        if (it->text.isEmpty()) {
            m_comments.remove(it.key());
        } else {
            m_comments.insert(it.key(), it->text);
        }
    }
    for (auto it = m_waiting.cbegin(); it != m_waiting.cend(); ++it) {
        if (it->text.isEmpty()) {
            m_comments.remove(it.key());
        } else {
            m_comments.insert(it.key(), it->text);
        }
    }
    resetModel();
    m_rows = m_comments.keys();
    std::stable_sort(m_rows.begin(), m_rows.end(), [](const Key &a, const Key &b) {
        return timeOrderKey(a.begin) < timeOrderKey(b.begin);
    });
    for (int row = 0; row < m_rows.size(); ++row) {
        appendRow(row, m_rows[row], m_comments.value(m_rows[row]));
    }
    for (auto it = m_unsaved.cbegin(); it != m_unsaved.cend(); ++it) {
        markRow(it.key());
    }
}

void CommentMap::readVariantFiles(Comments &comments, const QString &folder,
                                  const QStringList &files, const QString &name, int variant,
                                  const ptime &begin, const ptime &end)
{
    if (name.isEmpty()) {
        return;
    }
    // Matched by suffix rather than a wildcard pattern, so a variant name is never a pattern.
    const QString ending = QStringLiteral("-%1%2").arg(name, kSuffix);
    const QString first =
        begin.is_special() ? QString() : formatTime(begin, QStringLiteral("%Y%m%d"));
    const QString last = end.is_special() ? QString() : formatTime(end, QStringLiteral("%Y%m%d"));
    const QDir dir(folder);
    for (const QString &file : files) {
        if (!file.endsWith(ending)) {
            continue;
        }
        const QString day = file.left(file.size() - ending.size());
        if ((!first.isEmpty() && day < first) || (!last.isEmpty() && day > last)) {
            continue;
        }
        readFile(comments, dir.filePath(file), variant);
    }
}

void CommentMap::readFile(Comments &comments, const QString &path, int variant)
{
    QFile file(path);
    // Listed a moment ago; by now the name may be a pipe or a device, never to be read.
    Toval::OpenOptions options;
    options.maxBytes = kMaxCommentFileBytes;
    Toval::RegularFile opened = Toval::openRegularFile(path, options);
    if (!opened.isOpen() || !opened.moveInto(file, QIODevice::ReadOnly)) {
        // A name that cannot be opened, or is no file (a pipe, a device), is passed over in
        // silence; a file too large to be read holds comments the user will miss, so it is
        // named.
        if (opened.refusal() == Toval::RegularFile::Refusal::TooLarge) {
            writeLogger().log(Log::Level::Warning, opened.message());
        }
        return;
    }
    // Comments the user would miss are named: the file and the system's reason.
    const auto readFailed = [&](int lines) {
        writeLogger().log(
            Log::Level::Error,
            QStringLiteral("Failed to read '%1' after line %2: %3. The comments after it "
                           "are not shown.")
                .arg(path)
                .arg(lines)
                .arg(file.errorString()));
    };
    QByteArray line;
    const LineRead first = nextLine(file, &line);
    if (first == LineRead::Failed) {
        readFailed(0);
        return;
    }
    if (first != LineRead::Line || !stripCr(line).startsWith(kHeader)) {
        return;
    }
    int damaged = 0;
    int number = 1;
    for (LineRead read = nextLine(file, &line); read != LineRead::End;
         read = nextLine(file, &line)) {
        if (read == LineRead::Failed) {
            readFailed(number);
            break;
        }
        ++number;
        if (read == LineRead::TooLong) {
            writeLogger().log(
                Log::Level::Warning,
                QStringLiteral("Skipped line %1 of '%2': it holds more than the %3 bytes "
                               "a comment line may")
                    .arg(number)
                    .arg(path)
                    .arg(kMaxCommentLineBytes));
            continue;
        }
        line = stripCr(line);
        ptime begin;
        ptime end;
        time_duration offset;
        if (!lineTimes(line, begin, offset, end)) {
            ++damaged;
            continue;
        }
        const QByteArray text = line.split('\t').at(kFieldCount - 1);
        comments.insert(Key(begin, end, offset, variant),
                        unescapeText(QString::fromUtf8(text).trimmed()));
    }
    if (damaged > 0) {
        writeLogger().log(Log::Level::Warning,
                          QStringLiteral("Skipped %1 line(s) with too few fields in '%2'")
                              .arg(damaged)
                              .arg(path));
    }
}

void CommentMap::resetModel()
{
    m_model->clear();
    m_model->setColumnCount(3);
    m_model->setHorizontalHeaderLabels(headerLabels());
}

void CommentMap::appendRow(int row, const Key &key, const QString &text)
{
    // qGuiApp casts whatever application there is; under a plain QCoreApplication (a headless
    // reader) there is no palette to ask.
    const bool gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance()) != nullptr;
    const QPalette palette = gui ? QGuiApplication::palette() : QPalette();
    const QBrush dim = palette.brush(QPalette::Disabled, QPalette::WindowText);
    auto item = [](const QString &itemText) {
        auto *it = new QStandardItem(itemText);
        it->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        it->setTextAlignment(Qt::AlignLeft | Qt::AlignTop);
        return it;
    };
    QStandardItem *time =
        item(key.begin.is_special()
                 ? QString()
                 : formatTime(key.begin + key.beginOffset, QStringLiteral("%Y-%m-%d %H:%M:%S")));
    QStandardItem *variant =
        item(key.variant >= 0 && key.variant < m_variants.size() ? m_variants[key.variant].name
                                                                 : QString());
    time->setForeground(dim);
    variant->setForeground(dim);
    m_model->insertRow(row, {time, variant, item(text)});
}

QString CommentMap::comment(const Spectrometer::RecordHeadPointer &head) const
{
    return head ? m_comments.value(Key(*head)) : QString();
}

void CommentMap::setComment(Spectrometer::RecordHeadPointer head, QString comment)
{
    if (!head) {
        return;
    }
    const Key key(*head);
    const auto existing = m_comments.find(key);
    if (!comment.isEmpty() && existing == m_comments.end()) {
        m_comments.insert(key, comment);
        const auto at = std::find_if(m_rows.cbegin(), m_rows.cend(), [&](const Key &k) {
            return timeOrderKey(k.begin) >= timeOrderKey(key.begin);
        });
        const int row = static_cast<int>(at - m_rows.cbegin());
        m_rows.insert(row, key);
        appendRow(row, key, comment);
    } else if (!comment.isEmpty()) {
        *existing = comment;
        const int row = m_rows.indexOf(key);
        if (row >= 0) {
            m_model->item(row, 2)->setText(comment);
        }
    } else if (existing != m_comments.end()) {
        m_comments.erase(existing);
        const int row = m_rows.indexOf(key);
        if (row >= 0) {
            m_rows.removeAt(row);
            m_model->removeRow(row);
        }
    }
    save(head, comment);
}

void CommentMap::save(const Spectrometer::RecordHeadPointer &head, const QString &text)
{
    const Key key(*head);
    const auto waiting = m_waiting.find(key);
    if (waiting != m_waiting.end()) {
        // The newer text goes with the wait already running.
        waiting->head = head;
        waiting->text = text;
        ++waiting->version;
        return;
    }
    postSave(head, text);
}

void CommentMap::postSave(const Spectrometer::RecordHeadPointer &head, const QString &text)
{
    const Key key(*head);
    const quint64 generation = ++m_generation[key];
    ++m_writing[key];
    writeComment(*head, text, [this, head, text, key, generation](const Written &written) {
        if (--m_writing[key] <= 0) {
            m_writing.remove(key);
        }
        if (generation != m_generation.value(key)) {
            // A later change (or a forget) of this record decides its state.
            if (!written.busy && !written.error.isEmpty()) {
                emit saveFailed(written.error);
            }
        } else if (written.busy && !m_waiting.contains(key)) {
            Waiting entry{head, text, Toval::Stopwatch(), m_lockTimeoutMs, written.fileId};
            entry.waited.start();
            m_waiting.insert(key, entry);
            if (!m_retry.isActive()) {
                m_retry.start();
            }
        } else if (!written.busy) {
            noteOutcome(head, written.error);
        }
        emit savesChanged();
    });
}

void CommentMap::noteOutcome(const Spectrometer::RecordHeadPointer &head, const QString &error)
{
    noteSaved(head, error);
    if (error.isEmpty()) {
        retryUnsaved();
    } else {
        emit saveFailed(error);
    }
}

void CommentMap::retryWaiting()
{
    if (m_waiting.isEmpty()) {
        m_retry.stop();
        return;
    }
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
        if (it->trying) {
            continue;
        }
        it->trying = true;
        writeComment(*it->head, it->text,
                     [this, key = it.key(), version = it->version](const Written &written) {
                         noteRetried(key, version, written);
                     });
    }
}

void CommentMap::noteRetried(const Key &key, quint64 version, const Written &written)
{
    const auto it = m_waiting.find(key);
    if (it == m_waiting.end()) {
        // Forgotten meanwhile: its last try is its own.
        return;
    }
    it->trying = false;
    if (version != it->version) {
        // A newer text came meanwhile: the next round writes it.
        return;
    }
    if (written.busy) {
        // Each new version of the file shows the other writer is not stuck, so the wait
        // starts anew; the whole wait is capped.
        const qint64 waitedMs = it->waited.elapsed();
        if (written.fileId != it->fileId) {
            it->fileId = written.fileId;
            it->giveUpMs =
                std::min(waitedMs + m_lockTimeoutMs, qint64(m_lockTimeoutMs) * kBusyWaitTimeouts);
        }
        if (waitedMs < it->giveUpMs) {
            return;
        }
        m_logger.log(Log::Level::Error, written.error);
    }
    const Spectrometer::RecordHeadPointer head = it->head;
    m_waiting.erase(it);
    if (m_waiting.isEmpty()) {
        m_retry.stop();
    }
    noteOutcome(head, written.error);
    emit savesChanged();
}

QString CommentMap::saveError(const Spectrometer::RecordHeadPointer &head) const
{
    return head ? m_unsaved.value(Key(*head)).error : QString();
}

bool CommentMap::isSaving(const Spectrometer::RecordHeadPointer &head) const
{
    return head && (m_waiting.contains(Key(*head)) || m_writing.contains(Key(*head)));
}

void CommentMap::noteSaved(const Spectrometer::RecordHeadPointer &head, const QString &error)
{
    const Key key(*head);
    if (error.isEmpty()) {
        if (m_unsaved.remove(key) > 0) {
            markRow(key);
        }
        return;
    }
    m_unsaved.insert(key, Unsaved{head, error, m_comments.value(key)});
    markRow(key);
}

void CommentMap::markRow(const Key &key)
{
    const int row = m_rows.indexOf(key);
    if (row < 0) {
        return;
    }
    QStandardItem *text = m_model->item(row, 2);
    const auto unsaved = m_unsaved.constFind(key);
    if (unsaved == m_unsaved.cend()) {
        text->setData(QVariant(), Qt::ForegroundRole);
        text->setToolTip(QString());
        return;
    }
    text->setForeground(QBrush(QColor(0xc0, 0x00, 0x00)));
    text->setToolTip(QStringLiteral("Not saved: %1").arg(unsaved->error));
}

void CommentMap::retryUnsaved()
{
    // Each stays in the table until its write answers; a later change of the record decides
    // instead.
    for (auto it = m_unsaved.cbegin(); it != m_unsaved.cend(); ++it) {
        const Key key = it.key();
        if (m_rewriting.contains(key)) {
            continue;
        }
        m_rewriting.append(key);
        writeComment(*it->head, it->text,
                     [this, key, generation = m_generation.value(key)](const Written &written) {
                         m_rewriting.removeOne(key);
                         const auto unsaved = m_unsaved.constFind(key);
                         // Busy: it waits, as it was, for the next write that works.
                         if (!written.busy && unsaved != m_unsaved.cend() &&
                             generation == m_generation.value(key)) {
                             noteSaved(unsaved->head, written.error);
                         }
                         emit savesChanged();
                     });
    }
}

void CommentMap::forgetComment(Key key)
{
    const auto waiting = m_waiting.find(key);
    if (waiting != m_waiting.end()) {
        // Its unsaved state goes with it: one last try, as for any unsaved comment.
        m_unsaved.insert(key, Unsaved{waiting->head, QString(), waiting->text});
        m_waiting.erase(waiting);
    }
    const auto unsaved = m_unsaved.constFind(key);
    if (unsaved != m_unsaved.cend()) {
        writeComment(*unsaved->head, unsaved->text, {});
        m_unsaved.remove(key);
    }
    // The answers of its writes still running decide nothing now.
    ++m_generation[key];
    m_comments.remove(key);
    const int row = m_rows.indexOf(key);
    if (row >= 0) {
        m_rows.removeAt(row);
        m_model->removeRow(row);
    }
}

void CommentMap::writeComment(const Spectrometer::RecordHead &head, const QString &comment,
                              std::function<void(Written)> answer)
{
    const QString variant = variantName(head.variant);
    if (m_folder.isEmpty() || variant.isEmpty()) {
        if (answer) {
            answer(Written{});
        }
        return;
    }
    const Key key(head);
    const QString unsavedText =
        QStringLiteral("Comment of the record that began %1 was not saved: %2")
            .arg(timeField(key.begin, key.beginOffset),
                 comment.isEmpty() ? QStringLiteral("(removed)") : comment);
    auto answerAtOnce = [&](const QString &error, Log::Level level) {
        m_logger.log(level, error);
        if (answer) {
            answer(Written{error, false, QByteArray()});
        } else {
            m_logger.log(Log::Level::Error, unsavedText);
        }
    };
    const QByteArray prefix =
        (QStringList{timeField(head.beginTime, head.beginUtcOffset),
                     timeField(head.endTime, head.endUtcOffset), m_opmodeNames.value(head.opmode)}
             .join(QLatin1Char('\t')) +
         QLatin1Char('\t'))
            .toUtf8();
    const QByteArray newLine = prefix + escapeTextNoQuotes(comment).toUtf8() + '\n';
    if (newLine.size() - 1 > kMaxCommentLineBytes) {
        // Its line would be one the reader passes over: the comment stays in memory, marked.
        answerAtOnce(QStringLiteral("Comment not saved: its line would hold %1 bytes, more than "
                                    "the %2 a comment line may")
                         .arg(newLine.size() - 1)
                         .arg(kMaxCommentLineBytes),
                     Log::Level::Error);
        return;
    }
    if (head.beginTime.is_special()) {
        // No day file can hold it; the comment stays in memory.
        answerAtOnce(QStringLiteral("Comment of a record without begin time not saved"),
                     Log::Level::Warning);
        return;
    }
    const QString day = formatTime(head.beginTime + head.beginUtcOffset, QStringLiteral("%Y%m%d"));
    const QString path =
        QDir(m_folder).filePath(QStringLiteral("%1-%2%3").arg(day, variant, kSuffix));
    const QByteArray line = comment.isEmpty() ? QByteArray() : newLine;
    if (!answer) {
        Toval::FileJobs::post(nullptr, path, [path, key, line, unsavedText] {
            const Written written = writeFile(path, key, line);
            if (!written.error.isEmpty()) {
                if (written.busy) {
                    writeLogger().log(Log::Level::Error, written.error);
                }
                writeLogger().log(Log::Level::Error, unsavedText);
            }
        });
        return;
    }
    Toval::FileJobs::post<Written>(
        this, path, [path, key, line] { return writeFile(path, key, line); }, std::move(answer));
}

CommentMap::Written CommentMap::writeFile(const QString &path, const Key &key,
                                          const QByteArray &newLine)
{
    Log::Logger &logger = writeLogger();
    Toval::FileLock lock;
    switch (lock.tryLock(path)) {
    case Toval::FileLock::Result::Locked:
        break;
    case Toval::FileLock::Result::Busy: {
        const QString error =
            QStringLiteral("Failed to lock file '%1': %2").arg(path, lock.errorString());
        return Written{error, true, lock.busyFileId()};
    }
    case Toval::FileLock::Result::Failed: {
        const QString error =
            QStringLiteral("Failed to open file '%1': %2").arg(path, lock.errorString());
        logger.log(Log::Level::Error, error);
        return Written{error, false, QByteArray()};
    }
    }

    // The file is locked and still the one at the name: its size is the size read below. One
    // the reader would not read is not rewritten either.
    const qint64 oldSize = QFileInfo(path).size();
    if (oldSize > kMaxCommentFileBytes) {
        const QString error = QStringLiteral("Failed to read file '%1': it holds %2 bytes, more "
                                             "than the %3 a comment file may")
                                  .arg(path)
                                  .arg(oldSize)
                                  .arg(kMaxCommentFileBytes);
        logger.log(Log::Level::Error, error);
        return Written{error, false, QByteArray()};
    }
    bool readOk = false;
    const QByteArray oldContent = lock.readAll(&readOk);
    if (!readOk) {
        const QString error = QStringLiteral("Failed to read file '%1': %2")
                                  .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        logger.log(Log::Level::Error, error);
        return Written{error, false, QByteArray()};
    }
    QByteArray content;
    if (oldContent.isEmpty()) {
        content = kHeader + '\n';
        if (!newLine.isEmpty()) {
            content += newLine;
        }
    } else {
        bool replaced = false;
        for (int at = 0; at < oldContent.size();) {
            const int lineEnd = oldContent.indexOf('\n', at);
            const int next = lineEnd < 0 ? oldContent.size() : lineEnd + 1;
            QByteArray line = oldContent.mid(at, next - at);
            at = next;
            if (!line.endsWith('\n')) {
                line += '\n';
            }
            ptime begin;
            ptime end;
            time_duration offset;
            // Matched by begin and end only: another program may name the opmode differently.
            if (lineTimes(stripCr(line), begin, offset, end) &&
                Key(begin, end, offset, key.variant) == key) {
                if (!replaced && !newLine.isEmpty()) {
                    content += newLine;
                }
                replaced = true;
                continue;
            }
            content += line;
        }
        if (!replaced && !newLine.isEmpty()) {
            content += newLine;
        }
    }

    QString reason;
    if (Toval::writeFileAtomically(path, content, &reason)) {
        return Written{};
    }
    const QString error = QStringLiteral("Failed to write file '%1': %2").arg(path, reason);
    logger.log(Log::Level::Error, error);
    if (lock.createdFile()) {
        QFile::remove(path);
    }
    return Written{error, false, QByteArray()};
}

#include "moc_comment_map.cpp"
