#pragma once

// The one way in for files that come from outside (a folder another account may write, a
// package, a name listed a moment ago): only a regular file is opened, no open waits on a pipe or
// acts on a device, a link never leads out of the folder it must stay in, and what is read is
// bounded. Each refusal is worded once, here.

#include <QByteArray>
#include <QFile>
#include <QIODevice>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>

namespace Toval {

// A file descriptor that closes itself; moved, never copied.
class FileDescriptor final
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor &&other) noexcept : m_fd(other.release()) {}
    FileDescriptor &operator=(FileDescriptor &&other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] bool isOpen() const { return m_fd >= 0; }
    // Gives up the descriptor without closing it; -1 when none is held.
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // Closes the held descriptor (if any) and holds fd instead.
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

// Where a link at the name (or on the way to it) may lead.
enum class LinkRule
{
    Follow,      // anywhere (a name the user chose, a day file listed through a link)
    Refuse,      // nowhere: the name itself must not be a link (a lock file, which is replaced)
    InsideFolder // only to somewhere inside OpenOptions::folder (the files of a package)
};

struct OpenOptions
{
    // O_RDONLY, O_WRONLY or O_RDWR, with O_CREAT, O_EXCL or O_APPEND as the caller needs. The
    // opener adds O_NONBLOCK (cleared once the file is known to be regular), O_NOCTTY and
    // O_CLOEXEC; truncating is the caller's affair, after its own checks.
    int access = O_RDONLY;
    mode_t createMode = 0666;
    LinkRule links = LinkRule::Follow;
    // For LinkRule::InsideFolder: the folder the name and every link on its way must stay in.
    QString folder;
    // The most bytes the caller will read; a larger file is refused unread. -1: no bound (a
    // caller that reads in blocks of its own).
    qint64 maxBytes = -1;
};

// A regular file opened through Toval::openRegularFile, or why it was not.
class RegularFile final
{
public:
    // What was found in place of a regular file that may be opened.
    enum class Refusal
    {
        None,
        System, // the system refused (missing, no permission, ...): errorCode()
        Pipe,
        Device, // a character or block device
        Folder,
        Socket,
        Link,    // a link where none may be
        LinkOut, // a link that leads out of the folder
        DanglingLink,
        TooLarge, // larger than OpenOptions::maxBytes
        Other     // any other kind of file
    };

    RegularFile() = default;

    [[nodiscard]] bool isOpen() const { return m_fd.isOpen(); }
    [[nodiscard]] int handle() const { return m_fd.get(); }
    // The file as fstat saw it after the open.
    [[nodiscard]] const struct stat &info() const { return m_info; }
    [[nodiscard]] const QString &path() const { return m_path; }
    [[nodiscard]] Refusal refusal() const { return m_refusal; }
    // errno of a Refusal::System; else 0.
    [[nodiscard]] int errorCode() const { return m_errorCode; }
    // What the name is, or the system's words, without the name: "it is a pipe, not a regular
    // file"; empty while nothing was refused.
    [[nodiscard]] const QString &reason() const { return m_reason; }
    // The refusal naming the file: "Cannot open '<path>': <reason>".
    [[nodiscard]] QString message() const;
    // A caller's own text for a failed open, followed by ": <reason>" when the name is no file
    // that may be read (a pipe, a device, a link out, too large); as it stands when the system
    // refused, whose words such texts stand for.
    [[nodiscard]] QString explained(const QString &text) const;
    // The reason given for a refusal that needs no figures (not System or TooLarge).
    [[nodiscard]] static QString reasonFor(Refusal refusal);
    // What a file of this kind (st_mode) is refused as; None for a regular file.
    [[nodiscard]] static Refusal refusalFor(mode_t mode);

    // Everything from the current position, at most OpenOptions::maxBytes in all: a file grown
    // past the bound since the open is refused (TooLarge) rather than read on. False (with
    // refusal and reason set, the file closed) when it cannot be read.
    bool readAll(QByteArray *content);
    // At most maxSize bytes from the current position into data, for a caller that reads in
    // blocks (and bounds the total itself): the count read, 0 at the end, -1 (with refusal and
    // reason set, the file closed) when it cannot be read.
    qint64 read(char *data, qint64 maxSize);
    // Hands the descriptor to file (which then closes it); false with reason set when QFile
    // refuses it.
    bool moveInto(QFile &file, QIODevice::OpenMode mode);
    // Gives up the descriptor to a caller that keeps it.
    FileDescriptor takeDescriptor() { return std::move(m_fd); }
    void close() { m_fd.reset(); }

private:
    friend RegularFile openRegularFile(const QString &path, const OpenOptions &options);

    void refuse(Refusal refusal, int errorCode = 0);

    FileDescriptor m_fd;
    struct stat m_info = {};
    QString m_path;
    qint64 m_maxBytes = -1;
    Refusal m_refusal = Refusal::None;
    int m_errorCode = 0;
    QString m_reason;
};

// Opens path for what options.access asks, only when it is a regular file within the rules of
// options. Never waits for the other end of a pipe and never reads or acts on a device.
RegularFile openRegularFile(const QString &path, const OpenOptions &options = {});

// The whole content of the regular file at path, read through openRegularFile; false with
// *failure (when given) naming the file and what it is.
bool readRegularFile(const QString &path, const OpenOptions &options, QByteArray *content,
                     QString *failure = nullptr);

// Whether path, every link on its way resolved, lies inside folder (resolved alike); false when
// either cannot be resolved (a link to nothing among them).
bool isInsideFolder(const QString &path, const QString &folder);

// The names of the files in a folder as QDir::Files lists them (regular files and links to them,
// no hidden ones), by name ignoring case, through listFolder (folder_listing.h): a folder that
// cannot be read, tried again, is told apart from an empty one: false with *failure (when given)
// holding the system's reason, and *names what was listed before the failure.
bool listFiles(const QString &folder, QStringList *names, QString *failure = nullptr);

} // namespace Toval
