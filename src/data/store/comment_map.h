#pragma once

// The comments users attach to processed records: kept per data folder in one file per day and
// variant, offered as an item model for the comment list.

#include "toval/computer_clock.h"
#include "toval/logger.h"

#include "records/full_record.h"
#include "records/record_metadata.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QHash>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <functional>

class QStandardItemModel;

// Reads and rewrites the "%1-%2.comments" files of one data folder. Rewrites are atomic and
// serialised with other writers (both programs may write one folder) by a lock on the file; they
// run on a Toval::FileJobs lane per file, so a disk that does not answer holds no caller and the
// writes of one file keep their order. GUI thread only.
class CommentMap : public QObject
{
    Q_OBJECT

public:
    // Identity of a commented record. Times are UTC; the offset is the begin's UTC offset.
    struct Key
    {
        Key() = default;
        explicit Key(const Spectrometer::RecordHead &head);
        Key(boost::posix_time::ptime beginTime, boost::posix_time::ptime endTime,
            boost::posix_time::time_duration beginUtcOffset, int variantNumber);

        bool operator==(const Key &other) const;
        bool operator!=(const Key &other) const { return !(*this == other); }
        // Any strict order; not-a-date-time sorts after real times.
        bool operator<(const Key &other) const;

        boost::posix_time::ptime begin;
        boost::posix_time::ptime end;
        boost::posix_time::time_duration beginOffset{0, 0, 0};
        int variant = -1;
    };

    explicit CommentMap(QObject *parent = nullptr);
    ~CommentMap() override;

    // While empty nothing is written.
    void setFolder(const QString &folder);
    // The variant number indexes the list; its name names the files.
    void setVariants(const QVector<Spectrometer::DataprocVariant> &variants);
    // Opmode number to the name written into comment lines.
    void setOpmodeNames(const QHash<int, QString> &names);

    // Reads the files of every variant (only days from begin's to end's date when given; an
    // open end reads all) into the comments and rebuilds the model sorted by begin.
    void load(const boost::posix_time::ptime &begin = boost::posix_time::ptime(),
              const boost::posix_time::ptime &end = boost::posix_time::ptime());

    using Comments = QMap<Key, QString>;
    // What load reads, for a caller that reads off this thread (a folder on a share that does
    // not answer would hold it): the files of the variants named (as setVariants names them),
    // numbered by their place in the list. Safe on any thread; what it cannot read it logs.
    [[nodiscard]] static Comments
    readFiles(const QString &folder, const QStringList &variantNames,
              const boost::posix_time::ptime &begin = boost::posix_time::ptime(),
              const boost::posix_time::ptime &end = boost::posix_time::ptime());
    // Takes comments readFiles read as the files' state, as load does with what it reads.
    void install(Comments read);

    // Three columns "Time", variant, "Comment"; row i is keys()[i].
    [[nodiscard]] QStandardItemModel *model() const { return m_model; }
    [[nodiscard]] const QList<Key> &keys() const { return m_rows; }
    // Empty when there is none or the head is null.
    [[nodiscard]] QString comment(const Spectrometer::RecordHeadPointer &head) const;
    // Why the last change of this record's comment did not reach its file; empty when it did
    // (or there was nothing to write, or it is still being saved). Such a comment is kept and
    // its row marked.
    [[nodiscard]] QString saveError(const Spectrometer::RecordHeadPointer &head) const;
    // The record's comment is being written or waits for another writer to let go of its file.
    [[nodiscard]] bool isSaving(const Spectrometer::RecordHeadPointer &head) const;
    // Writes posted and not yet answered (comments waiting for a file another writer holds not
    // counted): savesChanged follows each answer.
    [[nodiscard]] bool isWriting() const { return !m_writing.isEmpty() || !m_rewriting.isEmpty(); }
    // How long a comment waits for a file another writer holds: each new version of the file
    // the other writer puts in place starts the wait anew, up to ten times this in all
    // (kLockTimeoutMs unless set).
    void setLockTimeoutMs(int ms) { m_lockTimeoutMs = ms; }

    static constexpr int kLockTimeoutMs = 2000;
    // The most bytes of one line of a comment file (its line end not counted): far more than
    // any comment a person types, escaped, with its times and opmode. A longer line is passed
    // over with a warning naming the file and the line, the lines after it read as they are; a
    // comment whose line would be longer is not saved.
    static constexpr qint64 kMaxLineBytes = qint64(1) << 20;
    // How often a comment waiting for its file tries again.
    static constexpr int kLockRetryMs = 20;

signals:
    // A comment change did not reach its file; the message says which file and why.
    void saveFailed(QString message);
    // A write of a comment has been answered: saved, failed (see saveError) or set to wait for
    // its file.
    void savesChanged();

public slots:
    // Sets, changes or (empty text) removes the comment and rewrites its day file.
    void setComment(Spectrometer::RecordHeadPointer head, QString comment);
    // Memory only: the comment comes back at the next load. An unsaved comment is written once
    // more first, and logged with its text when that fails too, so that it is never lost unseen.
    void forgetComment(Key key);

private:
    // Reads the comment files of one variant among the files listed in folder.
    static void readVariantFiles(Comments &comments, const QString &folder,
                                 const QStringList &files, const QString &name, int variant,
                                 const boost::posix_time::ptime &begin,
                                 const boost::posix_time::ptime &end);
    static void readFile(Comments &comments, const QString &path, int variant);
    void appendRow(int row, const Key &key, const QString &text);
    void resetModel();
    // The outcome of one write of a comment file: an empty error on success, else the error,
    // already logged unless busy (another writer holds the file: try again later).
    struct Written
    {
        QString error;
        bool busy = false;
        // The version of the file the other writer held.
        QByteArray fileId;
    };
    // Writes the head's comment into its day file on that file's lane and gives the outcome to
    // `answer` on this thread, unless this map has gone by then. A comment no file can hold is
    // answered at once. Without `answer` the outcome is not waited for: a failure is logged with
    // the comment's text, so that nothing typed is lost unseen.
    void writeComment(const Spectrometer::RecordHead &head, const QString &comment,
                      std::function<void(Written)> answer);
    // The write itself, on the file's lane: `line` replaces the key's line of the file at path,
    // or removes it when empty.
    static Written writeFile(const QString &path, const Key &key, const QByteArray &line);
    // Posts the head's comment's write and notes its outcome.
    void postSave(const Spectrometer::RecordHeadPointer &head, const QString &text);
    // The answer to a write of a waiting comment posted at its `version`.
    void noteRetried(const Key &key, quint64 version, const Written &written);
    // Writes the key's comment now, or has it wait for its file when another writer holds it.
    void save(const Spectrometer::RecordHeadPointer &head, const QString &text);
    // Tries the waiting comments again; those waited long enough fail.
    void retryWaiting();
    // The outcome of a write that did not wait (or waited to its end).
    void noteOutcome(const Spectrometer::RecordHeadPointer &head, const QString &error);
    // Records the outcome of writing the key's comment and marks or unmarks its row.
    void noteSaved(const Spectrometer::RecordHeadPointer &head, const QString &error);
    void markRow(const Key &key);
    // Writes the comments that failed before, once a write has worked again.
    void retryUnsaved();
    [[nodiscard]] QString variantName(int variant) const;

    Log::Logger m_logger;
    QMap<Key, QString> m_comments;
    QList<Key> m_rows;
    QStandardItemModel *m_model = nullptr; // child of this map
    QString m_folder;
    QHash<int, QString> m_opmodeNames;
    QVector<Spectrometer::DataprocVariant> m_variants;

    struct Unsaved
    {
        Spectrometer::RecordHeadPointer head;
        QString error;
        // Empty for a removal.
        QString text;
    };
    // Comments (or removals) that did not reach their files.
    QMap<Key, Unsaved> m_unsaved;

    struct Waiting
    {
        Spectrometer::RecordHeadPointer head;
        // Empty for a removal.
        QString text;
        Toval::Stopwatch waited;
        qint64 giveUpMs = 0;
        // The version of the file the other writer held when last tried.
        QByteArray fileId;
        // Counts the texts given to this wait; a write is being tried while `trying`.
        quint64 version = 0;
        bool trying = false;
    };
    // Comments (or removals) waiting for another writer to let go of their files.
    QMap<Key, Waiting> m_waiting;
    QTimer m_retry;
    // Per record, counts the changes posted (and forgets): an answer to a write posted before
    // the latest change decides nothing but its own message.
    QMap<Key, quint64> m_generation;
    // Per record, writes posted and not yet answered.
    QMap<Key, int> m_writing;
    // Unsaved comments being written once more.
    QList<Key> m_rewriting;
    int m_lockTimeoutMs = kLockTimeoutMs;
};

Q_DECLARE_METATYPE(CommentMap::Key)
