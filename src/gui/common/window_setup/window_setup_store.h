#pragma once

// The window-setup files a window writes and reads off its thread, for folders that may be on a
// share that does not answer. Each write and read runs on the file's lane (FileJobs), so what a
// window writes and reads of one file keeps its order; the answers go to the window's thread and
// are dropped once it has gone. The store remembers the last setup each file was given and
// whether it is still being written, so that a read that set out before it can be told older
// than what the file holds (or is about to). No widgets; the window's thread only.

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <functional>

class WindowSetupStore final
{
public:
    // What a read of a window-setup file found.
    struct Read
    {
        bool read = false;
        // Nothing is at the name (read is false then).
        bool missing = false;
        QVariantMap setup;
        // Why it was not read.
        QString warning;
    };
    // Which setups the store has written: taken before a file is read, it tells whether the
    // window wrote the file since, or was still writing it then.
    struct Mark
    {
        quint64 stores = 0;
        QSet<QString> writing;
    };

    // Answers go to `window`, on its thread, and are dropped once it has gone.
    explicit WindowSetupStore(QObject *window) : m_window(window) {}

    // The file-job lane of a window-setup file: what any window writes and reads of one file
    // keeps its order there.
    static QString lane(const QString &path);
    // Writes `setup` to the file and returns at once; a failure is logged as a warning by the
    // write itself (the window may have gone by then), and leaves the old file.
    void storeLater(const QString &path, const QVariantMap &setup);
    // Reads the file after what the store still writes to it, and gives what it found to
    // `answer`.
    void readLater(const QString &path, std::function<void(const Read &)> answer);
    [[nodiscard]] Mark mark() const;
    // The setup stored to `path` after `mark` was taken, or being written then; null when none.
    [[nodiscard]] const QVariantMap *storedSince(const QString &path, const Mark &mark) const;

private:
    struct Stored
    {
        QVariantMap setup;
        quint64 store = 0;
        // Writes of it that have not answered yet.
        int writing = 0;
    };
    QObject *m_window;
    // By path, the last setup each file was given.
    QHash<QString, Stored> m_stored;
    quint64 m_stores = 0;
};
