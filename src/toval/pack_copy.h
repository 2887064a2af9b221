#pragma once

// A package read once, whole, into memory: the scripts of a measurement read it at run time
// (require, load_packfile, a script's start), and the threads they run on must never wait for a
// disk that has stopped answering.

#include "toval/pack_loader.h"

#include <QHash>
#include <QSet>
#include <QVariant>

#include <memory>

namespace Toval {

// The most bytes of files a copy holds: instrument packages hold a few kilobytes of scripts and
// settings, so this is a bound on a package gone wrong, not on one in use.
constexpr qint64 kMaxPackCopyBytes = qint64(16) << 20;

// Every file of a package as it was when the copy was taken, answered from memory with the texts
// the package itself gives (a missing file, a file that could not be read, one too large to be
// read whole). Taken where waiting for the disk holds nothing that measures (a setup's loader, a
// file job); never changes afterwards, so it is safe to share between threads.
class PackCopy final : public PackLoader
{
public:
    // Reads every file `source` lists. PackLoaderError for a package of more than kMaxPackFiles
    // files, or of more than kMaxPackCopyBytes in files that may be read whole (naming the file
    // that passes the bound). `stop` (when set) is asked before each file: null once it says
    // true. A file that cannot be read keeps its error, given again by readFile.
    static std::shared_ptr<PackCopy> take(std::shared_ptr<PackLoader> source,
                                          const StopRequest &stop = {});
    // A new copy of what `pack` was copied from (of `pack` itself when it is no copy): the
    // package as its disk holds it now, for a script that is reloaded.
    static std::shared_ptr<PackCopy> retake(const std::shared_ptr<PackLoader> &pack);

    QByteArray readFile(const QString &relativePath) override;
    bool exists(const QString &relativePath) override;
    QStringList listFiles() override;
    qint64 fileSize(const QString &relativePath) override;
    using PackLoader::digestFile;
    // From memory for a file held; a file too large to be held is digested from the source, on
    // the caller's thread (a setup's loader checking the signature).
    std::optional<FileDigest> digestFile(const QString &relativePath, qint64 maxBytes,
                                         const StopRequest &stop) override;

    // The copy as one value for another process (a helper that runs clients' code), and the copy
    // that value gives there: null for a value that is no copy. That copy has no source: a file
    // too large to be held has no digest there, and a retake of it is an error.
    [[nodiscard]] QVariant toVariant() const;
    static std::shared_ptr<PackCopy> fromVariant(const QVariant &value);

    // The package the copy was read from; null for a copy made by fromVariant.
    [[nodiscard]] const std::shared_ptr<PackLoader> &source() const { return m_source; }
    // Bytes of file content held.
    [[nodiscard]] qint64 bytesHeld() const { return m_bytesHeld; }

private:
    explicit PackCopy(std::shared_ptr<PackLoader> source);

    struct File
    {
        QByteArray bytes;
        // Null when the file was read; else what reading it said.
        QString error;
        // The size the package gave before reading; -1 for no file.
        qint64 size = -1;
        // Refused unread for its size: its digest comes from the source.
        bool tooLarge = false;
    };

    // The entry of a path, or null.
    const File *find(const QString &relativePath) const;
    // What the source says of a path that names no file.
    PackLoaderError missing(const QString &relativePath) const;

    std::shared_ptr<PackLoader> m_source;
    // A folder pack names its files by absolute path in its errors; a zip pack by the path asked.
    QString m_folder;
    QStringList m_listed;         // as the source listed them
    QHash<QString, File> m_files; // by cleaned path
    QSet<QString> m_folders;      // cleaned paths of a folder pack's sub-folders
    qint64 m_bytesHeld = 0;
};

} // namespace Toval
