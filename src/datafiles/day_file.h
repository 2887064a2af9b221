#pragma once

// One kind of day file of the writer: its name template, header block and open day's file,
// locked for writing; opens the day's file as lines come, checks its header, declares the flags
// its lines name, and finds what others did to it (a cut last line, a removal, a copy).

#include "datafiles/plain_file_output.h"
#include "toval/locked_file.h"
#include "toval/logger.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include <sys/types.h>

namespace Spectrometer {

class PlainFileOutput::File
{
public:
    File(QString fileNameTemplate, QList<QByteArray> header);
    virtual ~File();
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    // Makes the day file of `time` the open one: reopens on another day, creating the folder,
    // locking the file for writing and checking its header. Throws FileOutputError.
    void prepare(const boost::posix_time::ptime &time);
    // Appends the line and a line feed and flushes. Throws FileOutputError.
    void writeLine(const QByteArray &line);
    // Appends bytes that already end with their line feed and flushes, without a copy.
    // Throws FileOutputError.
    void writeEndedLine(const QByteArray &bytes);
    // The "flags" cell; declares texts new to the open file first. An empty list gives an
    // empty cell and opens nothing. Throws FileOutputError.
    QByteArray flagsCell(const boost::posix_time::ptime &time,
                         const std::vector<std::shared_ptr<RecordFlag>> &flags);
    // Closes and unlocks the open file, if any; a close that fails is said (and counted by
    // the writer).
    void release();
    // Closes and unlocks the open file without writing again what it got since it was last
    // seen at its name: the folder is another program's now.
    void letGo();
    // The name of the day file the last line was for.
    [[nodiscard]] const QString &preparedName() const { return m_preparedName; }

    QString fileNameTemplate;
    // Without line ends.
    QList<QByteArray> header;
    // False: the header block is appended at every opening.
    bool checkHeader = true;
    // Null while no day file is open.
    std::shared_ptr<Toval::LockedFile> lockedFile;
    // Identifier to UTF-8 text, declared since the file was opened.
    QHash<QByteArray, QByteArray> declaredFlags;
    // Where set-aside cut lines and replaced files are reported; null reports nothing.
    // Owned by the writer.
    Log::Logger *logger = nullptr;
    // The program log's own file: notices that every opening or failed write could repeat
    // are not reported, as each would come back to it as a line to write.
    bool isProgramLog = false;

    // The writer's steady clock in milliseconds; null: the system's. Owned by the writer.
    const std::function<std::int64_t()> *clockMs = nullptr;
    // Counts a failed close among its failures; null: the close is only logged. Owns this.
    PlainFileOutput *writer = nullptr;

protected:
    virtual void writeHeader();

private:
    // Reopened day files remembered per File; only two names alternate in practice (around
    // midnight), so a small table is enough.
    static constexpr int kMaxKnownEnds = 8;
    // Bytes read at a time when looking back for the last line feed.
    static constexpr qint64 kTailBlock = 4096;
    // How often an open day file is looked for at its name.
    static constexpr std::int64_t kConfirmEveryMs = 1000;
    // Lines kept for writing again, should their file turn out removed, before it is looked for
    // sooner (a fast writer, such as the viewer's save).
    static constexpr int kMaxUnconfirmedBytes = 1 << 20;
    // How often a file that shrinks while its tail is read is looked at again.
    static constexpr int kShrinkLooks = 3;
    // Bytes read at a time when following a file forwards.
    static constexpr qint64 kReadBlock = 65536;
    // What of a cut last line is set aside at most. The longest lines written here are spectra
    // lines: per size point of each kind a value and its deviation, each a tab and at most 13
    // characters ("-1.23457e-308"), so 100,000 size points in all stay under 3 MiB; the other
    // data lines have a few cells per electrometer. Anything longer is no data line of this
    // program's (only a program log entry of several MiB would lose its end), and copying it
    // whole would let a file put at a day file's name fill the disk.
    static constexpr qint64 kMaxSetAsideBytes = 4 << 20;
    // What of a cut last line goes into the program log when its side file cannot be made: its
    // first cells (times, opmode) tell which line it was, and a log entry is also shown in the
    // window and sent to remote clients.
    static constexpr int kMaxLoggedCutBytes = 1024;

    // How a file ended when this object last closed it, so that reopening it (lines that
    // alternate between two days) reads only what others appended since.
    struct KnownEnd
    {
        qint64 size = 0;
        int matchCount = 0;
        // The file it was: another file at the name is read afresh.
        dev_t device = 0;
        ino_t inode = 0;
    };

    // The open file is empty or its last byte is a line feed.
    bool endsWithLineFeed();
    // Just after the open file's last line feed, 0 when it has none; *size is the size it was
    // found in. Throws FileOutputError, naming the file, when its tail cannot be read.
    qint64 lastLineEnd(qint64 *size);
    // A last line without its line feed (a kill, a full disk, another program) would read
    // back as a whole row with a cut number: it is appended to "<name>.torn" beside the file,
    // at most as many bytes as a line can have, and only then cut from the file. When the
    // side file cannot take it, its start goes into the program log and it is cut all the
    // same. Returns where the file ends then. Throws FileOutputError, leaving the file as it
    // was, when the file cannot be read or cut.
    qint64 setAsideCutLine();
    // After a failed write: cuts what of `bytes` reached the file, and nothing else; true
    // when the file provably ends where this object's last line ended.
    bool dropOwnPartialWrite(const QByteArray &bytes);
    // Logs the cut lines dropped and not yet said, if any.
    void reportDropped();
    // The file name of `time`; formatted once per day when the template names days only.
    QString fileNameFor(const boost::posix_time::ptime &time);
    // Opens the day file `name`: creates its folder, sets its cut line aside, checks its
    // header. Throws FileOutputError.
    void open(const QString &name);
    // Creates the folder, opens and locks `name` and makes it the open file, empty of what
    // the last one declared. Throws FileOutputError.
    void openLocked(const QString &name);
    // When the open file is a copy of the gone one (renamed over it), where the copy ends
    // within the gone one's `goneEnd` bytes; else -1.
    qint64 copyEndOfGone(Toval::LockedFile &gone, qint64 goneEnd);
    std::int64_t nowMs() const;
    // Whether the open file is still the one at its name (not removed, not moved away);
    // when it is, the lines kept since the last look are let go.
    Toval::LockedFile::Place confirm();
    // After the open file was found gone from its name: opens the file at the name anew
    // and writes into it what the gone one got since it was last seen, after the flag
    // declarations those lines need. A copy of the gone file put at the name (renamed over
    // it by a sync tool or an editor) is continued: only what it lacks is written. Throws
    // FileOutputError.
    void reopenAndRewrite();
    // Bytes other than header blocks are kept until the file is confirmed at its name.
    void writeBytes(const QByteArray &bytes, bool keepUntilConfirmed = true);
    // Closes the open file without remembering how it ended.
    void forget();
    [[noreturn]] void fail(QString message, QString reason);

    QString m_openName;
    QString m_preparedName;
    // nowMs() when the open file was last seen at its name.
    std::int64_t m_confirmedMs = 0;
    // What was written into the open file since then.
    QByteArray m_unconfirmed;
    // Where the open file ended after this object's last write.
    qint64 m_end = 0;
    // Flag text to the identifier its cells carry in the open file.
    QHash<QString, QByteArray> m_flagIdentifiers;
    QHash<QString, KnownEnd> m_knownEnds;
    // Lines of this object cut back after failed writes and not yet said, their bytes, and
    // when they were last said.
    static constexpr std::int64_t kNeverSaid = std::numeric_limits<std::int64_t>::min();
    qint64 m_droppedLines = 0;
    qint64 m_droppedBytes = 0;
    std::int64_t m_droppedSaidMs = kNeverSaid;
    // The last day's name and the template it came from.
    QString m_dayNameTemplate;
    boost::gregorian::date m_nameDay;
    QString m_dayName;
};

} // namespace Spectrometer
