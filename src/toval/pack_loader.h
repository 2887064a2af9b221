#pragma once

// Uniform read access to a package of files held in a folder or a zip archive.
// Paths inside a pack are relative, with "/" separators.

#include "toval/errors.h"
#include "toval/regular_file.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <QFile>
#include <QHash>
#include <QVector>

#include <functional>
#include <memory>
#include <optional>

namespace Toval {

// The most bytes of a package file that is read whole (scripts, YAML files, the signature),
// judged by its size before it is read: the files of instrument packages hold a few kilobytes,
// and the tree read from a YAML text of the worst shape (a list of single digits) takes some 20
// times its size.
constexpr qint64 kMaxPackFileBytes = qint64(4) << 20;
// The most files a package holds, and bytes in all its files: thousands of times what an
// instrument package holds, so that checking every file's digest stays a matter of a second.
constexpr int kMaxPackFiles = 4096;
constexpr qint64 kMaxPackBytes = qint64(64) << 20;

struct FileDigest;

class PackLoader
{
public:
    virtual ~PackLoader();

    // The whole content of a file; PackLoaderError for a missing or unreadable file, for one
    // larger than kMaxPackFileBytes (refused unread, naming the file and the bound) and, in a
    // folder, for a name that is no regular file or a link out of the folder (naming what it
    // is).
    // readFile and exists refuse (PackLoaderError naming the path) absolute paths, drive
    // letters and paths that leave the pack once cleaned.
    virtual QByteArray readFile(const QString &relativePath) = 0;
    // True for sub-folders too (a zip pack knows them only as "sub/").
    virtual bool exists(const QString &relativePath) = 0;
    // Every file, sub-folders walked. PackLoaderError when a folder of it cannot be listed.
    virtual QStringList listFiles() = 0;
    // The size a file says it has, without reading it; -1 when the path names no file. Lets a
    // caller refuse a file by its size before reading it.
    virtual qint64 fileSize(const QString &relativePath) = 0;
    // Asked between the blocks of a long read; true ends the read.
    using StopRequest = std::function<bool()>;
    // The digest of a file of at most maxBytes (a larger one is refused unread), refused as
    // readFile refuses it otherwise. The loaders of this file read it in blocks, so that a large
    // file does not have to fit in memory at once, and ask `stop` (when set) before each block:
    // nothing comes back once it says true.
    virtual std::optional<FileDigest> digestFile(const QString &relativePath, qint64 maxBytes,
                                                 const StopRequest &stop);
    // The digest of a file of at most kMaxPackBytes.
    FileDigest digestFile(const QString &relativePath);

    // Display name put in front of file names in node paths; set once before sharing.
    QString name;
    // The folder or archive read, as it was given; empty for a pack of another kind.
    QString location;
};

class DirPackLoader final : public PackLoader
{
public:
    explicit DirPackLoader(const QString &path);

    QByteArray readFile(const QString &relativePath) override;
    bool exists(const QString &relativePath) override;
    QStringList listFiles() override;
    qint64 fileSize(const QString &relativePath) override;
    using PackLoader::digestFile;
    std::optional<FileDigest> digestFile(const QString &relativePath, qint64 maxBytes,
                                         const StopRequest &stop) override;

private:
    // The file opened for reading, or PackLoaderError naming it and what it is (a file of more
    // than maxBytes too).
    RegularFile open(const QString &relativePath, qint64 maxBytes) const;
    // The digest of the file opened; PackReadError when the system fails a read.
    std::optional<FileDigest> digestOpened(RegularFile &file, const QString &relativePath,
                                           const StopRequest &stop);

    QString m_path;
};

// The entries of one zip archive as its central directory lists them, each read with its sizes
// checked against its local header and the archive, inflated in bounded blocks and checked
// against its CRC, so that damage is an error naming the archive and the entry. The archive is
// opened once, through the opener of outside files; Qt's reader lists the entries from that
// descriptor (it decides which files are archives) and the data is read here. Not safe to share
// between threads.
class ZipArchive final
{
public:
    // What the central directory says of one entry.
    struct Entry
    {
        quint16 flags = 0;
        quint16 method = 0;
        quint32 crc = 0;
        quint32 compressedSize = 0;
        quint32 size = 0;
        quint32 localOffset = 0;
        // The entry's path exactly as the archive names it.
        QString name;
        // As Qt's reader reads the entry's attributes.
        bool isDir = false;
        bool isSymLink = false;
    };

    // PackLoaderError "Unable to open pack '%1'" for a file that is no zip archive, with
    // ": <what it is>" for a name that is no regular file that may be read (see
    // RegularFile::explained) and ": its central directory is damaged" when Qt's reader and the
    // directory disagree.
    explicit ZipArchive(const QString &path, const OpenOptions &options = {});
    // The archive already opened through openRegularFile.
    explicit ZipArchive(RegularFile archive);
    ~ZipArchive();
    ZipArchive(const ZipArchive &) = delete;
    ZipArchive &operator=(const ZipArchive &) = delete;

    const QString &path() const { return m_path; }
    const QVector<Entry> &entries() const { return m_directory; }

    // The content of one entry; PackLoaderError "Entry \"%1\" of pack '%2' is damaged: ..."
    // when its headers, sizes, data or CRC disagree, or when it says it holds more than
    // maxSize bytes (then nothing is inflated); PackReadError with the system's error when the
    // disk fails a read, which may pass at the next attempt.
    QByteArray read(int index, qint64 maxSize = kMaxEntrySize);
    // The same content handed to sink in blocks as it is inflated, with the same checks: after
    // a PackLoaderError, what sink was given is not the entry's content. Memory stays bounded by
    // the block size, whatever the entry holds. A sink that returns false ends the read at once,
    // and the result is false.
    bool read(int index, qint64 maxSize,
              const std::function<bool(const char *data, qint64 size)> &sink);

    // Far more than any file of a package; a byte array holds at most 2 GiB.
    static constexpr qint64 kMaxEntrySize = qint64(1) << 30;

private:
    void open();
    // Up to `size` bytes from `offset` into `data`, fewer at the archive's end: the count read.
    // PackReadError "Entry \"%1\" of pack '%2' could not be read: <reason>" when the system
    // fails the read.
    qint64 readAt(const Entry &entry, qint64 offset, char *data, qint64 size);
    QByteArray readAt(const Entry &entry, qint64 offset, qint64 size);

    QString m_path;
    QVector<Entry> m_directory;
    QFile m_file;
};

// Safe to share between threads: every use of the archive is serialised by a mutex.
// Entry paths are kept exactly as the archive stores them (".signature" stays ".signature"). An
// archive with an entry that would lie outside the pack (absolute, a drive letter, leaving it
// through "..", or a "\" in its name) or with two entries for one cleaned path is refused at
// opening with an error naming the entry. Entries are read through ZipArchive.
class ZipPackLoader final : public PackLoader
{
public:
    explicit ZipPackLoader(const QString &path);
    ~ZipPackLoader() override;

    QByteArray readFile(const QString &relativePath) override;
    bool exists(const QString &relativePath) override;
    QStringList listFiles() override;

    // The size the entry's central directory gives.
    qint64 fileSize(const QString &relativePath) override;
    using PackLoader::digestFile;
    std::optional<FileDigest> digestFile(const QString &relativePath, qint64 maxBytes,
                                         const StopRequest &stop) override;

private:
    // The index of the file entry `relativePath` names; throws when there is none. Called with
    // m_mutex held.
    int fileEntry(const QString &relativePath) const;

    ZipArchive m_archive;              // guarded by m_mutex
    QStringList m_entries;             // in the order of the archive; guarded by m_mutex
    QHash<QString, int> m_byCleanName; // cleaned entry path -> index; guarded by m_mutex
    QMutex m_mutex;
};

// A path named by a package's own files must stay inside the package: no absolute path, no
// drive letter, nothing that climbs above the root once "." and ".." are resolved. Only "/"
// separates folders here.
bool isConfinedPath(const QString &relativePath);
// PackLoaderError "Path "…" lies outside the pack" unless isConfinedPath: what every pack says of
// such a path.
void checkConfined(const QString &relativePath);

// True when the file ends with a zip central directory record (in the last 22 bytes plus at most
// a 64 KiB comment); Qt's reader accepts any readable file without one. The name is opened
// through openRegularFile: false for anything but a regular file.
bool hasZipDirectory(const QString &path);

// A folder gives a DirPackLoader, any other existing path a ZipPackLoader.
std::shared_ptr<PackLoader> openPack(const QString &path);

// Size, SHA-1 and git blob SHA-1 (both lower-case hex) of one file's bytes.
struct FileDigest
{
    FileDigest() = default;
    explicit FileDigest(const QByteArray &content);

    bool operator==(const FileDigest &other) const;
    bool operator!=(const FileDigest &other) const { return !(*this == other); }

    qint64 size = 0;
    QByteArray sha1;
    QByteArray gitSha1;
};

// A FileDigest taken block by block, of a file whose size is known before its first byte (the
// git blob id begins with it).
class FileDigester final
{
public:
    explicit FileDigester(qint64 size);

    void addData(const char *data, qint64 size);
    // Bytes added so far.
    [[nodiscard]] qint64 added() const { return m_added; }
    // The digest; the size is the one given at construction.
    [[nodiscard]] FileDigest result() const;

private:
    qint64 m_size = 0;
    qint64 m_added = 0;
    QCryptographicHash m_sha1{QCryptographicHash::Sha1};
    QCryptographicHash m_git{QCryptographicHash::Sha1};
};

} // namespace Toval
