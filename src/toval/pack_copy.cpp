/*
 * Holds a package's files in memory and answers the PackLoader calls from there. take() lists the
 * source, reads each file within the count and byte bounds, and files its bytes or its error under
 * the cleaned path; fromVariant() rebuilds the same state from what toVariant() packed. Both fill
 * the copy before handing it out, and the reading methods afterwards only look things up. The
 * source is kept for digests of files the copy cannot answer itself and for retake().
 */
#include "toval/pack_copy.h"

#include "toval/errors.h"
#include "toval/folder_listing.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace Toval {

namespace {

QString packName(const PackLoader &pack)
{
    return pack.location.isEmpty() ? pack.name : pack.location;
}

// What marks the value of a copy sent to another process.
const QString kCopyMark = QStringLiteral("package copy");

// An error without text still counts as one.
QString errorOf(const PackLoaderError &e)
{
    // File::error and the callers take a null text to mean "was read", so a null message must
    // become an empty, non-null one.
    return e.message().isNull() ? QStringLiteral("") : e.message();
}

// Every file a folder pack may read: those it lists and its hidden ones (".signature"), in the
// folders it lists (no links, no hidden folders: a package kept in a working copy of a version
// control system holds its history there). A folder that cannot be listed is an error naming it:
// a copy without its files would run another package.
QStringList filesOfFolder(const QString &folder)
{
    const QString base = QDir::cleanPath(folder) + QLatin1Char('/');
    ListOptions options;
    options.hidden = true;
    options.sorted = true;
    QStringList result;
    // The first entry, an empty path, is the package folder itself. Later ones end in "/", so that
    // names are simply appended: "lib/" and "a.lua" give "lib/a.lua", relative to the package.
    QStringList queue{QString()};
    while (!queue.isEmpty()) {
        const QString sub = queue.takeFirst();
        const FolderListing listing = listFolder(base + sub, options);
        if (!listing.isListed()) {
            throw PackLoaderError(listing.failure(QDir::cleanPath(base + sub)));
        }
        for (const FolderEntry &entry : listing.entries) {
            // Asking for hidden entries brings hidden folders too, so those are dropped here while
            // hidden files stay. Leaving out linked folders also keeps a link to a parent from
            // making the walk endless.
            if (entry.isFile()) {
                result.append(sub + entry.name);
            } else if (entry.isFolder() && !entry.isLink &&
                       !entry.name.startsWith(QLatin1Char('.'))) {
                queue.append(sub + entry.name + QLatin1Char('/'));
            }
        }
    }
    return result;
}

} // namespace

PackCopy::PackCopy(std::shared_ptr<PackLoader> source) : m_source(std::move(source))
{
    // fromVariant() passes no source and fills the fields itself.
    if (!m_source) {
        return;
    }
    name = m_source->name;
    location = m_source->location;
    // A non-empty m_folder is how the other methods tell a folder pack from any other. A PackCopy
    // given as source would fail this cast and lose its folder, which is why retake() unwraps it.
    if (dynamic_cast<DirPackLoader *>(m_source.get())) {
        m_folder = m_source->location;
    }
}

QVariant PackCopy::toVariant() const
{
    QVariantMap files;
    for (auto it = m_files.cbegin(); it != m_files.cend(); ++it) {
        // fromVariant() reads these five by position, so the order must change in both places
        // together. The flag travels beside the error text so that a failure with an empty text is
        // still known as a failure.
        files.insert(it.key(), QVariantList{it->bytes, !it->error.isNull(), it->error, it->size,
                                            it->tooLarge});
    }
    return QVariantMap{
        {QStringLiteral("kind"), kCopyMark},
        {QStringLiteral("name"), name},
        {QStringLiteral("location"), location},
        {QStringLiteral("folder"), m_folder},
        {QStringLiteral("listed"), m_listed},
        {QStringLiteral("folders"), QStringList(m_folders.cbegin(), m_folders.cend())},
        {QStringLiteral("files"), files}};
}

std::shared_ptr<PackCopy> PackCopy::fromVariant(const QVariant &value)
{
    const QVariantMap map = value.toMap();
    // toVariant() gives a map with the mark; anything else is no copy. The type is tested too, as
    // toMap() turns other types into an empty map or converts them.
    if (value.userType() != QMetaType::QVariantMap ||
        map.value(QStringLiteral("kind")).toString() != kCopyMark) {
        return nullptr;
    }
    std::shared_ptr<PackCopy> copy(new PackCopy(nullptr));
    copy->name = map.value(QStringLiteral("name")).toString();
    copy->location = map.value(QStringLiteral("location")).toString();
    copy->m_folder = map.value(QStringLiteral("folder")).toString();
    copy->m_listed = map.value(QStringLiteral("listed")).toStringList();
    for (const QString &folder : map.value(QStringLiteral("folders")).toStringList()) {
        copy->m_folders.insert(folder);
    }
    const QVariantMap files = map.value(QStringLiteral("files")).toMap();
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QVariantList fields = it.value().toList();
        File file;
        file.bytes = fields.value(0).toByteArray();
        if (fields.value(1).toBool()) {
            const QString error = fields.value(2).toString();
            // The flag decides that reading failed; a text that arrives null is made non-null so
            // that readFile() still throws.
            file.error = error.isNull() ? QStringLiteral("") : error;
        }
        file.size = fields.value(3).toLongLong();
        file.tooLarge = fields.value(4).toBool();
        // Counted before the entry is moved into the hash, which would leave its bytes empty.
        copy->m_bytesHeld += file.bytes.size();
        copy->m_files.insert(it.key(), std::move(file));
    }
    return copy;
}

std::shared_ptr<PackCopy> PackCopy::take(std::shared_ptr<PackLoader> source,
                                         const StopRequest &stop)
{
    if (!source) {
        throw PackLoaderError(QStringLiteral("No instrument package"));
    }
    std::shared_ptr<PackCopy> copy(new PackCopy(std::move(source)));
    // `source` has been moved from; the reference stays good because the copy owns the loader.
    PackLoader &from = *copy->m_source;
    // Kept just as given for listFiles(), while the files read may be more: a folder pack's hidden
    // files are added by the walk.
    copy->m_listed = from.listFiles();
    QStringList files;
    if (copy->m_folder.isEmpty()) {
        for (const QString &path : copy->m_listed) {
            // A zip pack lists its folders as "sub/"; they hold nothing to read.
            if (!path.endsWith(QLatin1Char('/'))) {
                files.append(path);
            }
        }
    } else {
        files = filesOfFolder(copy->m_folder);
    }
    // Checked before the first read, so an oversized package costs only its listing.
    if (files.size() > kMaxPackFiles) {
        throw PackLoaderError(QStringLiteral("Unable to read pack '%1' into memory: it holds %2 "
                                             "files, more than the %3 a package may hold")
                                  .arg(packName(from))
                                  .arg(files.size())
                                  .arg(kMaxPackFiles));
    }
    // Only builds the error; the two callers below throw it, one with the size announced, one with
    // the bytes really read.
    const auto beyond = [&](const QString &path, qint64 size) {
        return PackLoaderError(QStringLiteral("Unable to read pack '%1' into memory: its file "
                                              "\"%2\" (%3 bytes) takes it past the %4 bytes that "
                                              "the files of a package may hold")
                                   .arg(packName(from), path)
                                   .arg(size)
                                   .arg(kMaxPackCopyBytes));
    };
    for (const QString &path : files) {
        if (stop && stop()) {
            return nullptr;
        }
        File file;
        // May be -1 for no file; the max() below keeps that from lowering the sum.
        file.size = from.fileSize(path);
        // Judged by the size first, so that a package gone wrong costs no memory; a file of
        // more than kMaxPackFileBytes is refused unread below.
        if (file.size <= kMaxPackFileBytes &&
            copy->m_bytesHeld + std::max<qint64>(0, file.size) > kMaxPackCopyBytes) {
            // Reaching the bound exactly is allowed: with 16777000 bytes held, a file of 216 makes
            // 16777216 and passes, one of 217 ends here.
            throw beyond(path, file.size);
        }
        try {
            file.bytes = from.readFile(path);
            // After a good read the size is that of the bytes held, so fileSize() and readFile()
            // agree. After a failed one the announced size stays.
            file.size = file.bytes.size();
        } catch (const PackLoaderError &e) {
            // One unreadable file does not end the copy: its error is kept for readFile().
            // tooLarge marks those whose digest must come from the source.
            file.bytes.clear();
            file.error = errorOf(e);
            file.tooLarge = file.size > kMaxPackFileBytes;
        }
        // The file may have grown since its size was taken.
        if (copy->m_bytesHeld + file.bytes.size() > kMaxPackCopyBytes) {
            throw beyond(path, file.bytes.size());
        }
        copy->m_bytesHeld += file.bytes.size();
        // find() cleans its argument in the same way, so "./lib//a.lua" and "lib/a.lua" meet the
        // same entry.
        const QString key = QDir::cleanPath(path);
        copy->m_files.insert(key, std::move(file));
        if (!copy->m_folder.isEmpty()) {
            // Adds each parent folder: "a/b/c.lua" gives "a/b" (slash at 3), then "a" (slash at
            // 1). The loop must end at 0, since lastIndexOf() takes a start of -1 as the end of
            // the text and would begin again.
            for (int slash = key.lastIndexOf(QLatin1Char('/')); slash > 0;
                 slash = key.lastIndexOf(QLatin1Char('/'), slash - 1)) {
                copy->m_folders.insert(key.left(slash));
            }
        }
    }
    // What a folder pack says when a folder is read as a file, as it says it.
    for (const QString &folder : std::as_const(copy->m_folders)) {
        if (stop && stop()) {
            return nullptr;
        }
        if (copy->m_files.contains(folder)) {
            continue;
        }
        File file;
        try {
            (void)from.readFile(folder);
            // Reached when the source read the folder without complaint. The entry gets an error
            // either way, so readFile() of a folder throws while exists() finds it.
            file.error = QStringLiteral("Unable to open file \"%1\"")
                             .arg(QDir(copy->m_folder).absoluteFilePath(folder));
        } catch (const PackLoaderError &e) {
            file.error = errorOf(e);
        }
        copy->m_files.insert(folder, std::move(file));
    }
    return copy;
}

std::shared_ptr<PackCopy> PackCopy::retake(const std::shared_ptr<PackLoader> &pack)
{
    // Copying a copy would only repeat its old bytes. With a null pack, or a copy without a
    // source, take() gets null and throws.
    const auto *copy = dynamic_cast<const PackCopy *>(pack.get());
    return take(copy ? copy->source() : pack);
}

const PackCopy::File *PackCopy::find(const QString &relativePath) const
{
    // The pointer leads into m_files and lives no longer than the copy.
    const auto found = m_files.constFind(QDir::cleanPath(relativePath));
    return found == m_files.constEnd() ? nullptr : &found.value();
}

PackLoaderError PackCopy::missing(const QString &relativePath) const
{
    return PackLoaderError(QStringLiteral("File \"%1\" does not exist")
                               .arg(m_folder.isEmpty()
                                        ? relativePath
                                        : QDir(m_folder).absoluteFilePath(relativePath)));
}

QByteArray PackCopy::readFile(const QString &relativePath)
{
    checkConfined(relativePath);
    const File *file = find(relativePath);
    if (!file) {
        throw missing(relativePath);
    }
    // Must be isNull(), not isEmpty(): an empty text is still an error.
    if (!file->error.isNull()) {
        throw PackLoaderError(file->error);
    }
    return file->bytes;
}

bool PackCopy::exists(const QString &relativePath)
{
    checkConfined(relativePath);
    if (m_folder.isEmpty()) {
        // A zip pack knows the names its archive gives, exactly.
        return m_listed.contains(relativePath);
    }
    // An entry with an error counts as existing, as do the folders take() entered.
    return find(relativePath) != nullptr;
}

QStringList PackCopy::listFiles()
{
    return m_listed;
}

qint64 PackCopy::fileSize(const QString &relativePath)
{
    checkConfined(relativePath);
    const File *file = find(relativePath);
    return file ? file->size : -1;
}

std::optional<FileDigest> PackCopy::digestFile(const QString &relativePath, qint64 maxBytes,
                                               const StopRequest &stop)
{
    checkConfined(relativePath);
    const File *file = find(relativePath);
    if (!file) {
        throw missing(relativePath);
    }
    // Not held, or more than the caller takes: the source refuses or digests it as it does.
    if (m_source && (file->tooLarge || (file->error.isNull() && file->bytes.size() > maxBytes))) {
        return m_source->digestFile(relativePath, maxBytes, stop);
    }
    if (file->tooLarge) {
        throw PackLoaderError(file->error);
    }
    if (!file->error.isNull()) {
        throw PackLoaderError(file->error);
    }
    if (stop && stop()) {
        // No value means stopped; a missing or unreadable file throws instead.
        return std::nullopt;
    }
    // Made from the held bytes, so it describes exactly what readFile() returns.
    return FileDigest(file->bytes);
}

} // namespace Toval
