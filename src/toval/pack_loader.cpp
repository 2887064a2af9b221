#include "toval/pack_loader.h"

#include "toval/regular_file.h"

#include <private/qzipreader_p.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QtEndian>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace Toval {

namespace {

void checkConfined(const QString &relativePath)
{
    if (!isConfinedPath(relativePath)) {
        throw PackLoaderError(
            QStringLiteral("Path \"%1\" lies outside the pack").arg(relativePath));
    }
}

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
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const qint64 tail = 22 + 0xFFFF;
    file.seek(std::max<qint64>(0, file.size() - tail));
    return file.readAll().contains(QByteArrayLiteral("PK\x05\x06"));
}

PackLoader::~PackLoader() = default;

DirPackLoader::DirPackLoader(const QString &path) : m_path(path) {}

QByteArray DirPackLoader::readFile(const QString &relativePath)
{
    checkConfined(relativePath);
    const QDir root(m_path);
    const QString absolute = root.absoluteFilePath(relativePath);
    // The folder may be one another account writes: a pipe must not hold the reader, a device
    // must not be read without end, and a link must not bring in a file from outside the pack.
    Toval::OpenOptions options;
    options.links = LinkRule::InsideFolder;
    options.folder = root.absolutePath();
    options.maxBytes = kMaxPackFileBytes;
    RegularFile file = openRegularFile(absolute, options);
    QByteArray content;
    if (file.isOpen() && file.readAll(&content)) {
        return content;
    }
    if (file.refusal() == RegularFile::Refusal::System && file.errorCode() == ENOENT) {
        throw PackLoaderError(QStringLiteral("File \"%1\" does not exist").arg(absolute));
    }
    throw PackLoaderError(
        file.explained(QStringLiteral("Unable to open file \"%1\"").arg(absolute)));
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
        const QFileInfoList entries =
            QDir(base + folder)
                .entryInfoList(QDir::Dirs | QDir::Files | QDir::Drives | QDir::NoDotAndDotDot,
                               QDir::Unsorted);
        for (const QFileInfo &entry : entries) {
            if (entry.isFile()) {
                result.append(folder + entry.fileName());
            } else if (entry.isDir() && !entry.isSymLink()) {
                queue.append(folder + entry.fileName() + QLatin1Char('/'));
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

ZipArchive::ZipArchive(const QString &path) : m_path(path)
{
    // Qt's reader scans the archive lazily; ask for the entries first so that a file that is
    // not a zip archive shows in the status.
    QZipReader reader(path, QIODevice::ReadOnly);
    const QVector<QZipReader::FileInfo> infos = reader.fileInfoList();
    // The reader only warns when it finds no central directory, so an empty list is checked
    // for the end-of-directory record that even an empty archive has.
    if (reader.status() != QZipReader::NoError || (infos.isEmpty() && !hasZipDirectory(path))) {
        throw PackLoaderError(QStringLiteral("Unable to open pack '%1'").arg(path));
    }
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::ReadOnly)) {
        throw PackLoaderError(QStringLiteral("Unable to open pack '%1'").arg(path));
    }
    m_directory = readCentralDirectory(m_file);
    if (m_directory.size() != infos.size()) {
        throw PackLoaderError(
            QStringLiteral("Unable to open pack '%1': its central directory is damaged").arg(path));
    }
    for (int i = 0; i < m_directory.size(); ++i) {
        m_directory[i].isDir = infos.at(i).isDir;
        m_directory[i].isSymLink = infos.at(i).isSymLink;
    }
}

ZipArchive::~ZipArchive() = default;

QByteArray ZipArchive::read(int index, qint64 maxSize)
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
    QByteArray local;
    if (m_file.seek(entry.localOffset)) {
        local = m_file.read(kLocalHeaderSize);
    }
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
    const QByteArray localName = m_file.read(localNameSize);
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
    QByteArray compressed;
    if (m_file.seek(dataStart)) {
        compressed = m_file.read(entry.compressedSize);
    }
    if (compressed.size() != qint64(entry.compressedSize)) {
        throw damaged(QStringLiteral("its data cannot be read"));
    }

    QByteArray content;
    if (entry.method == kStored) {
        content = compressed;
    } else {
        // One inflate call over the whole input into exactly the announced size: it ends at the
        // end of the stream, when the output is full or when the input runs out, never loops.
        content.resize(int(entry.size));
        z_stream stream{};
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
            throw damaged(QStringLiteral("it cannot be inflated"));
        }
        stream.next_in = reinterpret_cast<Bytef *>(compressed.data());
        stream.avail_in = uInt(compressed.size());
        // A byte more than announced shows an entry that holds more than it says.
        QByteArray spare(1, '\0');
        stream.next_out = reinterpret_cast<Bytef *>(content.data());
        stream.avail_out = uInt(content.size());
        int result = inflate(&stream, Z_FINISH);
        if (result != Z_STREAM_END && stream.avail_out == 0 && result != Z_DATA_ERROR) {
            stream.next_out = reinterpret_cast<Bytef *>(spare.data());
            stream.avail_out = 1;
            result = inflate(&stream, Z_FINISH);
        }
        const qint64 produced = qint64(stream.total_out);
        inflateEnd(&stream);
        if (result == Z_DATA_ERROR || result == Z_NEED_DICT) {
            throw damaged(QStringLiteral("its compressed data is corrupt"));
        }
        if (produced > qint64(entry.size)) {
            throw damaged(
                QStringLiteral("it holds more than the %1 bytes it says").arg(entry.size));
        }
        if (result != Z_STREAM_END) {
            throw damaged(QStringLiteral("its compressed data ends early"));
        }
        if (produced != qint64(entry.size)) {
            throw damaged(QStringLiteral("it holds %1 bytes, not the %2 it says")
                              .arg(produced)
                              .arg(entry.size));
        }
    }
    const uLong crc =
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(content.constData()),
              uInt(content.size()));
    if (crc != entry.crc) {
        throw damaged(QStringLiteral("its content does not match its checksum"));
    }
    return content;
}

ZipPackLoader::ZipPackLoader(const QString &path) : m_archive(path)
{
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

QByteArray ZipPackLoader::readFile(const QString &relativePath)
{
    checkConfined(relativePath);
    QMutexLocker lock(&m_mutex);
    // "./a.yaml" or "sub/../a.yaml" name the same file in a folder pack.
    const auto found = m_byCleanName.constFind(QDir::cleanPath(relativePath));
    // A directory entry ("sub/") holds no file.
    if (found == m_byCleanName.constEnd() ||
        m_entries.at(found.value()).endsWith(QLatin1Char('/'))) {
        throw PackLoaderError(QStringLiteral("File \"%1\" does not exist").arg(relativePath));
    }
    return m_archive.read(found.value());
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
    const QFileInfo info(path);
    if (!info.exists()) {
        throw PackLoaderError(QStringLiteral("Could not find \"%1\"").arg(path));
    }
    if (info.isDir()) {
        return std::make_shared<DirPackLoader>(path);
    }
    // An archive is read through Qt's reader, which opens the name as it finds it: a pipe there
    // would hold the open for good and a device would be read without end.
    const RegularFile archive = openRegularFile(path);
    if (!archive.isOpen() && archive.refusal() != RegularFile::Refusal::System) {
        throw PackLoaderError(
            archive.explained(QStringLiteral("Unable to open pack '%1'").arg(path)));
    }
    return std::make_shared<ZipPackLoader>(path);
}

FileDigest::FileDigest(const QByteArray &content)
    : size(content.size()),
      sha1(QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex())
{
    QCryptographicHash git(QCryptographicHash::Sha1);
    git.addData(QByteArrayLiteral("blob ") + QByteArray::number(size) + '\0');
    git.addData(content);
    gitSha1 = git.result().toHex();
}

bool FileDigest::operator==(const FileDigest &other) const
{
    return size == other.size && sha1 == other.sha1 && gitSha1 == other.gitSha1;
}

} // namespace Toval
