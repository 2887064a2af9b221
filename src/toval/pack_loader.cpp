#include "toval/pack_loader.h"

#include "toval/folder_listing.h"
#include "toval/regular_file.h"

#include <private/qzipreader_p.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QThread>
#include <QtEndian>

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace Toval {

void checkConfined(const QString &relativePath)
{
    if (!isConfinedPath(relativePath)) {
        throw PackLoaderError(
            QStringLiteral("Path \"%1\" lies outside the pack").arg(relativePath));
    }
}

namespace {

// Zip fields are little-endian.
quint16 readU16(const QByteArray &bytes, int at)
{
    return qFromLittleEndian<quint16>(bytes.constData() + at);
}

quint32 readU32(const QByteArray &bytes, int at)
{
    return qFromLittleEndian<quint32>(bytes.constData() + at);
}

constexpr int kEndOfDirectorySize = 22;
constexpr int kCentralHeaderSize = 46;
constexpr int kLocalHeaderSize = 30;
constexpr quint16 kEncrypted = 0x0001;
constexpr quint16 kDataDescriptor = 0x0008;
constexpr quint16 kStored = 0;
constexpr quint16 kDeflated = 8;
// Deflate gives at most 1032 bytes for one byte of input (a run of equal bytes).
constexpr qint64 kMaxDeflateRatio = 1032;

// The central directory, walked as Qt's reader walks it (the end-of-directory record searched
// backwards through at most 64 KiB of comment, then its count of entries read from its offset,
// stopping at the first short or foreign one), so that its entries pair up with Qt's list.
QVector<ZipArchive::Entry> readCentralDirectory(QFile &file)
{
    QVector<ZipArchive::Entry> entries;
    const qint64 size = file.size();
    QByteArray end;
    for (int i = 0;; ++i) {
        const qint64 pos = size - kEndOfDirectorySize - i;
        if (pos < 0 || i > 0xFFFF) {
            return entries;
        }
        if (!file.seek(pos)) {
            return entries;
        }
        end = file.read(kEndOfDirectorySize);
        if (end.size() == kEndOfDirectorySize && readU32(end, 0) == 0x06054b50) {
            break;
        }
    }
    const quint32 start = readU32(end, 16);
    const int count = readU16(end, 10);
    if (!file.seek(start)) {
        return entries;
    }
    for (int i = 0; i < count; ++i) {
        const QByteArray header = file.read(kCentralHeaderSize);
        if (header.size() < kCentralHeaderSize || readU32(header, 0) != 0x02014b50) {
            break;
        }
        const int nameSize = readU16(header, 28);
        const qint64 variable = qint64(nameSize) + readU16(header, 30) + readU16(header, 32);
        const QByteArray rest = file.read(variable);
        if (rest.size() != variable) {
            break;
        }
        ZipArchive::Entry entry;
        // The name exactly as stored: Qt's reader strips leading "." and "/" and converts "\\",
        // which turns ".signature" into "signature" and "../x.lua" into "x.lua". Names without
        // the UTF-8 flag are read as UTF-8 too, the local encoding here.
        entry.name = QString::fromUtf8(rest.left(nameSize));
        entry.flags = readU16(header, 8);
        entry.method = readU16(header, 10);
        entry.crc = readU32(header, 16);
        entry.compressedSize = readU32(header, 20);
        entry.size = readU32(header, 24);
        entry.localOffset = readU32(header, 42);
        entries.append(entry);
    }
    return entries;
}

// The end-of-directory record, which even an empty archive has, in the last 22 bytes plus at
// most a 64 KiB comment.
bool endsWithDirectory(QFile &file)
{
    const qint64 tail = kEndOfDirectorySize + 0xFFFF;
    if (!file.seek(std::max<qint64>(0, file.size() - tail))) {
        return false;
    }
    return file.read(tail).contains(QByteArrayLiteral("PK\x05\x06"));
}

// Bytes read or inflated at a time: what one entry costs in memory beyond what its reader keeps.
constexpr qint64 kBlockBytes = qint64(1) << 16;

} // namespace

bool isConfinedPath(const QString &relativePath)
{
    const bool absolute =
        relativePath.startsWith(QLatin1Char('/')) || relativePath.startsWith(QLatin1Char('\\'));
    const QChar first = relativePath.isEmpty() ? QChar() : relativePath.at(0);
    const bool drive = relativePath.size() >= 2 && relativePath.at(1) == QLatin1Char(':') &&
                       first.unicode() < 128 && first.isLetter();
    const QString clean = QDir::cleanPath(relativePath);
    const bool leaves = clean == QLatin1String("..") || clean.startsWith(QLatin1String("../"));
    return !absolute && !drive && !leaves;
}

bool hasZipDirectory(const QString &path)
{
    RegularFile opened = openRegularFile(path);
    QFile file;
    return opened.isOpen() && opened.moveInto(file, QIODevice::ReadOnly) && endsWithDirectory(file);
}

PackLoader::~PackLoader() = default;

DirPackLoader::DirPackLoader(const QString &path) : m_path(path)
{
    location = path;
}

RegularFile DirPackLoader::open(const QString &relativePath, qint64 maxBytes) const
{
    checkConfined(relativePath);
    const QDir root(m_path);
    const QString absolute = root.absoluteFilePath(relativePath);
    // The folder may be one another account writes: a pipe must not hold the reader, a device
    // must not be read without end, and a link must not bring in a file from outside the pack.
    Toval::OpenOptions options;
    options.links = LinkRule::InsideFolder;
    options.folder = root.absolutePath();
    options.maxBytes = maxBytes;
    RegularFile file = openRegularFile(absolute, options);
    if (file.isOpen()) {
        return file;
    }
    if (file.refusal() == RegularFile::Refusal::System && file.errorCode() == ENOENT) {
        throw PackLoaderError(QStringLiteral("File \"%1\" does not exist").arg(absolute));
    }
    throw PackLoaderError(
        file.explained(QStringLiteral("Unable to open file \"%1\"").arg(absolute)));
}

QByteArray DirPackLoader::readFile(const QString &relativePath)
{
    QByteArray content;
    for (int attempt = 1;; ++attempt) {
        RegularFile file = open(relativePath, kMaxPackFileBytes);
        if (file.readAll(&content)) {
            return content;
        }
        const bool system = file.refusal() == RegularFile::Refusal::System;
        if (system && isTransientError(file.errorCode()) && attempt < kDiskAttempts) {
            QThread::msleep(kDiskRetryMs);
            continue;
        }
        const QString text = QStringLiteral("Unable to read file \"%1\"")
                                 .arg(QDir(m_path).absoluteFilePath(relativePath));
        throw PackLoaderError(system ? QStringLiteral("%1: %2").arg(text, file.reason())
                                     : file.explained(text));
    }
}

std::optional<FileDigest> DirPackLoader::digestFile(const QString &relativePath, qint64 maxBytes,
                                                    const StopRequest &stop)
{
    for (int attempt = 1;; ++attempt) {
        RegularFile file = open(relativePath, maxBytes);
        try {
            return digestOpened(file, relativePath, stop);
        } catch (const PackReadError &e) {
            // As readFile: a failure that may pass is tried again.
            if (isTransientError(e.code()) && attempt < kDiskAttempts) {
                QThread::msleep(kDiskRetryMs);
                continue;
            }
            throw PackLoaderError(e.message());
        }
    }
}

std::optional<FileDigest>
DirPackLoader::digestOpened(RegularFile &file, const QString &relativePath, const StopRequest &stop)
{
    const qint64 size = file.info().st_size;
    FileDigester digester(size);
    QByteArray block(int(kBlockBytes), Qt::Uninitialized);
    for (;;) {
        if (stop && stop()) {
            return std::nullopt;
        }
        const qint64 got = file.read(block.data(), block.size());
        if (got < 0) {
            const QString text = QStringLiteral("Unable to read file \"%1\"")
                                     .arg(QDir(m_path).absoluteFilePath(relativePath));
            if (file.refusal() == RegularFile::Refusal::System) {
                throw PackReadError(QStringLiteral("%1: %2").arg(text, file.reason()),
                                    file.errorCode());
            }
            throw PackLoaderError(file.explained(text));
        }
        if (got == 0) {
            break;
        }
        // The git blob id begins with the size: a file that grows or shrinks while it is read
        // has no digest.
        if (digester.added() + got > size) {
            break;
        }
        digester.addData(block.constData(), got);
    }
    if (digester.added() != size) {
        throw PackLoaderError(QStringLiteral("File \"%1\" changed while it was read")
                                  .arg(QDir(m_path).absoluteFilePath(relativePath)));
    }
    return digester.result();
}

bool DirPackLoader::exists(const QString &relativePath)
{
    checkConfined(relativePath);
    return QDir(m_path).exists(relativePath);
}

QStringList DirPackLoader::listFiles()
{
    const QString base = QDir::cleanPath(m_path) + QLatin1Char('/');
    QStringList result;
    QStringList queue{QString()};
    while (!queue.isEmpty()) {
        const QString folder = queue.takeFirst();
        // A folder that cannot be listed is named: the package would seem to lack its files.
        const FolderListing listing = listFolder(base + folder);
        if (!listing.isListed()) {
            throw PackLoaderError(listing.failure(QDir::cleanPath(base + folder)));
        }
        for (const FolderEntry &entry : listing.entries) {
            if (entry.isFile()) {
                result.append(folder + entry.name);
            } else if (entry.isFolder() && !entry.isLink) {
                queue.append(folder + entry.name + QLatin1Char('/'));
            }
        }
    }
    return result;
}

qint64 DirPackLoader::fileSize(const QString &relativePath)
{
    checkConfined(relativePath);
    const QFileInfo info(QDir(m_path).absoluteFilePath(relativePath));
    return info.isFile() ? info.size() : -1;
}

ZipArchive::ZipArchive(const QString &path, const OpenOptions &options) : m_path(path)
{
    // Opened once, here: Qt's reader would open the name as it finds it, and a pipe there would
    // hold the open for good and a device would be read without end.
    RegularFile archive = openRegularFile(path, options);
    if (!archive.isOpen() || !archive.moveInto(m_file, QIODevice::ReadOnly)) {
        throw PackLoaderError(
            archive.explained(QStringLiteral("Unable to open pack '%1'").arg(path)));
    }
    open();
}

ZipArchive::ZipArchive(RegularFile archive) : m_path(archive.path())
{
    if (!archive.isOpen() || !archive.moveInto(m_file, QIODevice::ReadOnly)) {
        throw PackLoaderError(
            archive.explained(QStringLiteral("Unable to open pack '%1'").arg(m_path)));
    }
    open();
}

void ZipArchive::open()
{
    // Qt's reader scans the archive lazily; ask for the entries first so that a file that is
    // not a zip archive shows in the status. It reads the descriptor opened above, never the
    // name again.
    // Qt's reader closes the device it was given: it gets one of its own on a copy of the
    // descriptor (which shares the file and its offset; every read here seeks first).
    QVector<QZipReader::FileInfo> infos;
    {
        QFile listed;
        FileDescriptor copy(::fcntl(m_file.handle(), F_DUPFD_CLOEXEC, 0));
        if (!copy.isOpen() ||
            !listed.open(copy.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            throw PackLoaderError(
                QStringLiteral("Unable to open pack '%1': %2").arg(m_path, systemErrorText(errno)));
        }
        copy.release();
        QZipReader reader(&listed);
        infos = reader.fileInfoList();
        // The reader only warns when it finds no central directory, so an empty list is checked
        // for the end-of-directory record that even an empty archive has.
        if (reader.status() != QZipReader::NoError ||
            (infos.isEmpty() && !endsWithDirectory(m_file))) {
            throw PackLoaderError(QStringLiteral("Unable to open pack '%1'").arg(m_path));
        }
    }
    m_directory = readCentralDirectory(m_file);
    if (m_directory.size() != infos.size()) {
        throw PackLoaderError(
            QStringLiteral("Unable to open pack '%1': its central directory is damaged")
                .arg(m_path));
    }
    for (int i = 0; i < m_directory.size(); ++i) {
        m_directory[i].isDir = infos.at(i).isDir;
        m_directory[i].isSymLink = infos.at(i).isSymLink;
    }
}

ZipArchive::~ZipArchive() = default;

QByteArray ZipArchive::read(int index, qint64 maxSize)
{
    QByteArray content;
    bool reserved = false;
    read(index, maxSize, [&](const char *data, qint64 size) {
        if (!reserved) {
            // The sizes are checked before the first block: no more than maxSize.
            content.reserve(int(m_directory.at(index).size));
            reserved = true;
        }
        content.append(data, int(size));
        return true;
    });
    return content;
}

bool ZipArchive::read(int index, qint64 maxSize,
                      const std::function<bool(const char *data, qint64 size)> &sink)
{
    const Entry &entry = m_directory.at(index);
    const auto damaged = [&](const QString &reason) {
        return PackLoaderError(QStringLiteral("Entry \"%1\" of pack '%2' is damaged: %3")
                                   .arg(entry.name, m_path, reason));
    };
    maxSize = std::min(maxSize, kMaxEntrySize);
    const auto tooLarge = [&](quint32 size) {
        return maxSize == kMaxEntrySize
                   ? QStringLiteral("it says it holds %1 bytes, more than a package file may")
                         .arg(size)
                   : QStringLiteral("it says it holds %1 bytes, more than the %2 such a file may")
                         .arg(size)
                         .arg(maxSize);
    };
    const qint64 archiveSize = m_file.size();
    if (entry.flags & kEncrypted) {
        throw damaged(QStringLiteral("it is encrypted"));
    }
    if (qint64(entry.localOffset) + kLocalHeaderSize > archiveSize) {
        throw damaged(QStringLiteral("its local header lies beyond the end of the archive"));
    }
    const QByteArray local = readAt(entry, entry.localOffset, kLocalHeaderSize);
    if (local.size() != kLocalHeaderSize || readU32(local, 0) != 0x04034b50) {
        throw damaged(QStringLiteral("its local header is missing"));
    }
    // With a data descriptor the local header may leave the sizes at zero; the central
    // directory's are then the ones that count.
    const quint32 localCompressed = readU32(local, 18);
    const quint32 localSize = readU32(local, 22);
    const bool localSizesGiven =
        !(readU16(local, 6) & kDataDescriptor) || localCompressed != 0 || localSize != 0;
    if (localSizesGiven && (localCompressed != entry.compressedSize || localSize != entry.size)) {
        throw damaged(QStringLiteral("its local header gives %1 compressed and %2 bytes, the "
                                     "central directory %3 and %4")
                          .arg(localCompressed)
                          .arg(localSize)
                          .arg(entry.compressedSize)
                          .arg(entry.size));
    }
    const int localNameSize = readU16(local, 26);
    const QByteArray localName =
        readAt(entry, qint64(entry.localOffset) + kLocalHeaderSize, localNameSize);
    if (QString::fromUtf8(localName) != entry.name) {
        throw damaged(
            QStringLiteral("its local header names it \"%1\"").arg(QString::fromUtf8(localName)));
    }
    const qint64 dataStart =
        qint64(entry.localOffset) + kLocalHeaderSize + localNameSize + readU16(local, 28);
    if (dataStart + entry.compressedSize > archiveSize) {
        throw damaged(QStringLiteral("its %1 bytes of data run past the end of the archive")
                          .arg(entry.compressedSize));
    }
    // Sizes are judged before any data is read, so that an entry that says it holds more than
    // the caller takes costs nothing.
    if (entry.method == kStored) {
        if (entry.compressedSize != entry.size) {
            throw damaged(QStringLiteral("it is stored with %1 bytes but says it holds %2")
                              .arg(entry.compressedSize)
                              .arg(entry.size));
        }
    } else if (entry.method == kDeflated) {
        if (qint64(entry.size) > qint64(entry.compressedSize) * kMaxDeflateRatio ||
            (entry.size > 0 && entry.compressedSize == 0)) {
            throw damaged(QStringLiteral("%1 compressed bytes cannot hold the %2 it says it holds")
                              .arg(entry.compressedSize)
                              .arg(entry.size));
        }
    } else {
        throw damaged(QStringLiteral("compression method %1 is not supported").arg(entry.method));
    }
    if (qint64(entry.size) > maxSize) {
        throw damaged(tooLarge(entry.size));
    }
    if (qint64(entry.compressedSize) > kMaxEntrySize) {
        throw damaged(tooLarge(entry.compressedSize));
    }
    QByteArray input(int(kBlockBytes), Qt::Uninitialized);
    qint64 inputLeft = entry.compressedSize;
    // The next block of the entry's stored or compressed data; the archive may have been
    // shortened since it was opened.
    const auto readInput = [&]() -> qint64 {
        const qint64 want = std::min<qint64>(inputLeft, input.size());
        const qint64 got =
            readAt(entry, dataStart + (entry.compressedSize - inputLeft), input.data(), want);
        if (got != want) {
            throw damaged(QStringLiteral("its data cannot be read"));
        }
        inputLeft -= got;
        return got;
    };
    uLong crc = crc32(0L, Z_NULL, 0);
    const auto deliver = [&](const char *data, qint64 size) {
        crc = crc32(crc, reinterpret_cast<const Bytef *>(data), uInt(size));
        return sink(data, size);
    };

    if (entry.method == kStored) {
        while (inputLeft > 0) {
            const qint64 got = readInput();
            if (!deliver(input.constData(), got)) {
                return false;
            }
        }
    } else {
        z_stream stream{};
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
            throw damaged(QStringLiteral("it cannot be inflated"));
        }
        // Ends the stream on every way out.
        const std::unique_ptr<z_stream, int (*)(z_stream *)> end(&stream, inflateEnd);
        QByteArray output(int(kBlockBytes), Qt::Uninitialized);
        qint64 produced = 0;
        int result = Z_OK;
        // Every pass takes input or gives output, or ends: at most one pass per block of either.
        while (result != Z_STREAM_END) {
            if (stream.avail_in == 0 && inputLeft > 0) {
                stream.avail_in = uInt(readInput());
                stream.next_in = reinterpret_cast<Bytef *>(input.data());
            }
            stream.next_out = reinterpret_cast<Bytef *>(output.data());
            stream.avail_out = uInt(output.size());
            result = inflate(&stream, Z_NO_FLUSH);
            if (result == Z_DATA_ERROR || result == Z_NEED_DICT || result == Z_STREAM_ERROR) {
                throw damaged(QStringLiteral("its compressed data is corrupt"));
            }
            if (result == Z_MEM_ERROR) {
                throw damaged(QStringLiteral("it cannot be inflated"));
            }
            const qint64 got = output.size() - qint64(stream.avail_out);
            if (produced + got > qint64(entry.size)) {
                throw damaged(
                    QStringLiteral("it holds more than the %1 bytes it says").arg(entry.size));
            }
            produced += got;
            if (!deliver(output.constData(), got)) {
                return false;
            }
            // No input left and none taken: the stream stops short of its end.
            if (result == Z_BUF_ERROR ||
                (got == 0 && stream.avail_in == 0 && inputLeft == 0 && result != Z_STREAM_END)) {
                throw damaged(QStringLiteral("its compressed data ends early"));
            }
        }
        if (produced != qint64(entry.size)) {
            throw damaged(QStringLiteral("it holds %1 bytes, not the %2 it says")
                              .arg(produced)
                              .arg(entry.size));
        }
    }
    if (crc != entry.crc) {
        throw damaged(QStringLiteral("its content does not match its checksum"));
    }
    return true;
}

qint64 ZipArchive::readAt(const Entry &entry, qint64 offset, char *data, qint64 size)
{
    // At an offset of its own: the descriptor's offset is shared with Qt's reader's copy.
    qint64 got = 0;
    while (got < size) {
        const ssize_t now =
            ::pread(m_file.handle(), data + got, std::size_t(size - got), off_t(offset + got));
        if (now < 0 && errno == EINTR) {
            continue;
        }
        if (now < 0) {
            const int code = errno;
            throw PackReadError(QStringLiteral("Entry \"%1\" of pack '%2' could not be read: %3")
                                    .arg(entry.name, m_path, systemErrorText(code)),
                                code);
        }
        if (now == 0) {
            break;
        }
        got += now;
    }
    return got;
}

QByteArray ZipArchive::readAt(const Entry &entry, qint64 offset, qint64 size)
{
    QByteArray bytes(int(size), Qt::Uninitialized);
    bytes.resize(int(readAt(entry, offset, bytes.data(), size)));
    return bytes;
}

ZipPackLoader::ZipPackLoader(const QString &path) : m_archive(path)
{
    location = path;
    const QVector<ZipArchive::Entry> &directory = m_archive.entries();
    m_entries.reserve(directory.size());
    for (int i = 0; i < directory.size(); ++i) {
        const QString &entryName = directory.at(i).name;
        const auto refused = [&](const QString &reason) {
            return PackLoaderError(
                QStringLiteral("Entry \"%1\" of pack '%2' %3").arg(entryName, path, reason));
        };
        // A "\\" separates folders in archives made on Windows; an entry named with one would
        // be one file here and another path there, so it is refused rather than guessed at.
        if (entryName.isEmpty() || entryName.contains(QLatin1Char('\\')) ||
            entryName.contains(QChar(0)) || !isConfinedPath(entryName)) {
            throw refused(QStringLiteral("lies outside the pack"));
        }
        // "a.lua", "./a.lua" and "sub/../a.lua" name one file; two entries for it would let a
        // reader and the signature check see different content.
        const QString key = QDir::cleanPath(entryName);
        if (m_byCleanName.contains(key)) {
            throw refused(QStringLiteral("appears more than once"));
        }
        m_byCleanName.insert(key, i);
        m_entries.append(entryName);
    }
}

ZipPackLoader::~ZipPackLoader() = default;

int ZipPackLoader::fileEntry(const QString &relativePath) const
{
    // "./a.yaml" or "sub/../a.yaml" name the same file in a folder pack.
    const auto found = m_byCleanName.constFind(QDir::cleanPath(relativePath));
    // A directory entry ("sub/") holds no file.
    if (found == m_byCleanName.constEnd() ||
        m_entries.at(found.value()).endsWith(QLatin1Char('/'))) {
        throw PackLoaderError(QStringLiteral("File \"%1\" does not exist").arg(relativePath));
    }
    return found.value();
}

QByteArray ZipPackLoader::readFile(const QString &relativePath)
{
    checkConfined(relativePath);
    // As a folder pack's file is read: a failure that may pass is tried again.
    for (int attempt = 1;; ++attempt) {
        try {
            QMutexLocker lock(&m_mutex);
            return m_archive.read(fileEntry(relativePath), kMaxPackFileBytes);
        } catch (const PackReadError &e) {
            if (isTransientError(e.code()) && attempt < kDiskAttempts) {
                QThread::msleep(kDiskRetryMs);
                continue;
            }
            throw PackLoaderError(QStringLiteral("Unable to read file \"%1/%2\": %3")
                                      .arg(location, relativePath, systemErrorText(e.code())));
        }
    }
}

std::optional<FileDigest> ZipPackLoader::digestFile(const QString &relativePath, qint64 maxBytes,
                                                    const StopRequest &stop)
{
    checkConfined(relativePath);
    for (int attempt = 1;; ++attempt) {
        try {
            QMutexLocker lock(&m_mutex);
            const int entry = fileEntry(relativePath);
            if (stop && stop()) {
                return std::nullopt;
            }
            // The entry is read whole before it counts: its size and CRC are checked at its end.
            FileDigester digester(m_archive.entries().at(entry).size);
            const bool whole = m_archive.read(entry, maxBytes, [&](const char *data, qint64 size) {
                digester.addData(data, size);
                return !(stop && stop());
            });
            if (!whole) {
                return std::nullopt;
            }
            return digester.result();
        } catch (const PackReadError &e) {
            if (isTransientError(e.code()) && attempt < kDiskAttempts) {
                QThread::msleep(kDiskRetryMs);
                continue;
            }
            throw PackLoaderError(QStringLiteral("Unable to read file \"%1/%2\": %3")
                                      .arg(location, relativePath, systemErrorText(e.code())));
        }
    }
}

qint64 ZipPackLoader::fileSize(const QString &relativePath)
{
    checkConfined(relativePath);
    QMutexLocker lock(&m_mutex);
    const auto found = m_byCleanName.constFind(QDir::cleanPath(relativePath));
    if (found == m_byCleanName.constEnd() ||
        m_entries.at(found.value()).endsWith(QLatin1Char('/'))) {
        return -1;
    }
    return m_archive.entries().at(found.value()).size;
}

bool ZipPackLoader::exists(const QString &relativePath)
{
    checkConfined(relativePath);
    QMutexLocker lock(&m_mutex);
    return m_entries.contains(relativePath);
}

QStringList ZipPackLoader::listFiles()
{
    QMutexLocker lock(&m_mutex);
    return m_entries;
}

std::shared_ptr<PackLoader> openPack(const QString &path)
{
    // Only a name that is not there is not found; an I/O error is said as one, tried again
    // first when it may pass.
    const QByteArray native = QFile::encodeName(path);
    struct stat info = {};
    int code = 0;
    for (int attempt = 1; attempt <= kDiskAttempts; ++attempt) {
        code = ::stat(native.constData(), &info) == 0 ? 0 : errno;
        if (code == 0 || !isTransientError(code)) {
            break;
        }
        if (attempt < kDiskAttempts) {
            QThread::msleep(kDiskRetryMs);
        }
    }
    if (code == ENOENT || code == ENOTDIR) {
        throw PackLoaderError(QStringLiteral("Could not find \"%1\"").arg(path));
    }
    if (code != 0) {
        throw PackLoaderError(
            QStringLiteral("Could not open \"%1\": %2").arg(path, systemErrorText(code)));
    }
    if (S_ISDIR(info.st_mode)) {
        return std::make_shared<DirPackLoader>(path);
    }
    return std::make_shared<ZipPackLoader>(path);
}

FileDigest PackLoader::digestFile(const QString &relativePath)
{
    // Without a stop the digest always comes back.
    return *digestFile(relativePath, kMaxPackBytes, StopRequest());
}

std::optional<FileDigest> PackLoader::digestFile(const QString &relativePath, qint64 maxBytes,
                                                 const StopRequest &stop)
{
    if (stop && stop()) {
        return std::nullopt;
    }
    const qint64 size = fileSize(relativePath);
    if (size > maxBytes) {
        throw PackLoaderError(QStringLiteral("File \"%1\" holds %2 bytes, more than the %3 that "
                                             "may be read")
                                  .arg(relativePath)
                                  .arg(size)
                                  .arg(maxBytes));
    }
    return FileDigest(readFile(relativePath));
}

FileDigest::FileDigest(const QByteArray &content)
{
    FileDigester digester(content.size());
    digester.addData(content.constData(), content.size());
    *this = digester.result();
}

FileDigester::FileDigester(qint64 size) : m_size(size)
{
    m_git.addData(QByteArrayLiteral("blob ") + QByteArray::number(size) + '\0');
}

void FileDigester::addData(const char *data, qint64 size)
{
    m_sha1.addData(data, int(size));
    m_git.addData(data, int(size));
    m_added += size;
}

FileDigest FileDigester::result() const
{
    FileDigest digest;
    digest.size = m_size;
    digest.sha1 = m_sha1.result().toHex();
    digest.gitSha1 = m_git.result().toHex();
    return digest;
}

bool FileDigest::operator==(const FileDigest &other) const
{
    return size == other.size && sha1 == other.sha1 && gitSha1 == other.gitSha1;
}

} // namespace Toval
