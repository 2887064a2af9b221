#pragma once

// The one way the programs list a folder (inverters, packages, data folders, window setups): over
// opendir and readdir with errno checked, so that a folder that could not be read is told apart
// from an empty one (QDir gives an empty list for both). A failure that may pass (an I/O error of
// a network share, say) is tried again a few times, briefly, as a failed read would be; then it
// is told with the system's reason.

#include <QString>
#include <QStringList>
#include <QVector>

namespace Toval {

struct FolderEntry
{
    enum class Kind
    {
        File,
        Folder,
        // A pipe, a device, a socket, or a link to nothing.
        Other,
    };

    QString name;
    // What the entry leads to, links followed.
    Kind kind = Kind::Other;
    bool isLink = false;

    [[nodiscard]] bool isFile() const { return kind == Kind::File; }
    [[nodiscard]] bool isFolder() const { return kind == Kind::Folder; }
};

struct FolderListing
{
    // Read order, or by name when asked; "." and ".." are never listed.
    QVector<FolderEntry> entries;
    // The errno of the last attempt; 0 when the folder was listed.
    int error = 0;

    [[nodiscard]] bool isListed() const { return error == 0; }
    // The system's reason ("Input/output error"); empty when listed.
    [[nodiscard]] QString reason() const;
    // "Could not list the folder \"<folder>\": <reason>"; empty when listed.
    [[nodiscard]] QString failure(const QString &folder) const;
    [[nodiscard]] QStringList names() const;
};

struct ListOptions
{
    // Names that begin with "." too.
    bool hidden = false;
    // Sorted by name (ignoring case when asked) rather than in the order the disk gives.
    bool sorted = false;
    bool ignoreCase = false;
    // Wildcard patterns (QDir's: "*.windowsetup") of the names to keep; empty: every name.
    QStringList patterns;
    // Patterns match ignoring case, as QDir's name filters do, unless asked.
    bool matchCase = false;
};

// How often a disk call that failed with an error that may pass (isTransientError) is made in
// all, a listing or a read of the setup's load, and the pause between two attempts.
constexpr int kDiskAttempts = 3;
constexpr int kDiskRetryMs = 100;

// Whether an error number (errno) may be gone at the next attempt: an I/O error of a disk or a
// share, a stale handle, a timeout. A name that is not there, or not ours to read, stays so.
bool isTransientError(int code);

// Lists `folder` (the working folder when empty); on failure the entries are those of the last
// attempt before its error. Waits kDiskRetryMs between attempts: never on a thread that a window
// or a measurement waits on.
FolderListing listFolder(const QString &folder, const ListOptions &options = {});

} // namespace Toval
