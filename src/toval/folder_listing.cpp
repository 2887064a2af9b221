/*
 * Reads a folder entry by entry into names and kinds, keeping the errno of a failed read beside
 * whatever was read. listFolder builds the name matcher once, then runs listOnce until it
 * succeeds, fails with an error that will not pass, or runs out of attempts. Sorting comes last,
 * on the entries of the final attempt. The stored errno is turned into text only when reason or
 * failure is called.
 */
#include "toval/folder_listing.h"

#include "toval/errors.h"

#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <sys/stat.h>

namespace Toval {

namespace {

// A mode taken from lstat on a link gives Other here; listOnce then replaces it with the kind of
// the link's target.
FolderEntry::Kind kindOfMode(mode_t mode)
{
    if (S_ISREG(mode)) {
        return FolderEntry::Kind::File;
    }
    if (S_ISDIR(mode)) {
        return FolderEntry::Kind::Folder;
    }
    return FolderEntry::Kind::Other;
}

// Holds the compiled patterns, so entries and repeated attempts share them; a name is kept when at
// least one matches.
struct Matcher
{
    Matcher(const QStringList &patterns, bool matchCase)
    {
        for (const QString &pattern : patterns) {
            // Anchored at both ends.
            expressions.append(
                QRegularExpression(QRegularExpression::wildcardToRegularExpression(pattern),
                                   matchCase ? QRegularExpression::NoPatternOption
                                             : QRegularExpression::CaseInsensitiveOption));
        }
    }
    bool matches(const QString &name) const
    {
        if (expressions.isEmpty()) {
            return true;
        }
        return std::any_of(
            expressions.begin(), expressions.end(),
            [&name](const QRegularExpression &e) { return e.match(name).hasMatch(); });
    }
    QVector<QRegularExpression> expressions;
};

// One attempt; the errno of its failure, 0 when listed.
int listOnce(const QByteArray &native, const ListOptions &options, const Matcher &matcher,
             QVector<FolderEntry> *entries)
{
    // A repeated attempt starts from nothing, or entries read before the last failure would appear
    // twice.
    entries->clear();
    DIR *dir = ::opendir(native.constData());
    if (!dir) {
        return errno;
    }
    int code = 0;
    for (;;) {
        // Only a null with errno set is an error; a null without one is the end.
        errno = 0;
        const struct dirent *entry = ::readdir(dir);
        if (!entry) {
            // Saved before closedir, which may change errno. Entries read before an error stay in
            // the list.
            code = errno;
            break;
        }
        const QByteArray name(entry->d_name);
        if (name == "." || name == ".." || (!options.hidden && name.startsWith('.'))) {
            continue;
        }
        FolderEntry found;
        found.name = QFile::decodeName(name);
        // Filtering comes before the switch, so a rejected name costs no lstat or stat.
        if (!matcher.matches(found.name)) {
            continue;
        }
        // d_type spares a system call for plain files and folders; links and file systems that do
        // not fill it in need one.
        switch (entry->d_type) {
        case DT_REG:
            found.kind = FolderEntry::Kind::File;
            break;
        case DT_DIR:
            found.kind = FolderEntry::Kind::Folder;
            break;
        case DT_LNK:
        case DT_UNKNOWN: {
            // Built from the raw bytes, not the decoded name, which may not convert back to the
            // same bytes.
            const QByteArray path = native + '/' + name;
            struct stat info = {};
            if (entry->d_type == DT_UNKNOWN) {
                // When lstat fails, for instance because the entry was just removed, it is still
                // listed, as Other and not a link.
                if (::lstat(path.constData(), &info) == 0) {
                    found.isLink = S_ISLNK(info.st_mode);
                    found.kind = kindOfMode(info.st_mode);
                }
            } else {
                found.isLink = true;
            }
            if (found.isLink) {
                // stat follows the link: one to a folder becomes Folder with isLink set, a
                // dangling one Other.
                found.kind = ::stat(path.constData(), &info) == 0 ? kindOfMode(info.st_mode)
                                                                  : FolderEntry::Kind::Other;
            }
            break;
        }
        default:
            found.kind = FolderEntry::Kind::Other;
            break;
        }
        entries->append(found);
    }
    ::closedir(dir);
    return code;
}

} // namespace

bool isTransientError(int code)
{
    switch (code) {
    case EIO:
    case EINTR:
    case EAGAIN:
    case EBUSY:
    case ENOMEM:
    case ESTALE:
    case ETIMEDOUT:
    case ECONNRESET:
    case ENOLINK:
        return true;
    default:
        return false;
    }
}

QString FolderListing::reason() const
{
    return error == 0 ? QString() : systemErrorText(error);
}

QString FolderListing::failure(const QString &folder) const
{
    // The two-argument arg replaces both places in one pass, so a folder name containing "%2"
    // stays intact.
    return error == 0
               ? QString()
               : QStringLiteral("Could not list the folder \"%1\": %2").arg(folder, reason());
}

QStringList FolderListing::names() const
{
    QStringList result;
    result.reserve(entries.size());
    for (const FolderEntry &entry : entries) {
        result.append(entry.name);
    }
    return result;
}

FolderListing listFolder(const QString &folder, const ListOptions &options)
{
    // opendir fails on an empty path, hence the ".".
    const QByteArray native = QFile::encodeName(folder.isEmpty() ? QStringLiteral(".") : folder);
    const Matcher matcher(options.patterns, options.matchCase);
    FolderListing listing;
    for (int attempt = 1; attempt <= kDiskAttempts; ++attempt) {
        listing.error = listOnce(native, options, matcher, &listing.entries);
        if (listing.error == 0 || !isTransientError(listing.error)) {
            break;
        }
        // No pause follows the last attempt: three attempts pause twice, 200 ms in all.
        if (attempt < kDiskAttempts) {
            QThread::msleep(kDiskRetryMs);
        }
    }
    if (options.sorted) {
        const Qt::CaseSensitivity sensitivity =
            options.ignoreCase ? Qt::CaseInsensitive : Qt::CaseSensitive;
        // Stable, so names equal under the comparison, such as "A" and "a" when ignoring case,
        // keep their read order.
        std::stable_sort(listing.entries.begin(), listing.entries.end(),
                         [sensitivity](const FolderEntry &a, const FolderEntry &b) {
                             return a.name.compare(b.name, sensitivity) < 0;
                         });
    }
    return listing;
}

} // namespace Toval
