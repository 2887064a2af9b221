#pragma once

// A data file's lines in chunks, with every data row already cut and converted for the family of
// its header block; and a set of worker threads that prepare the chunks of the files to be read
// next while the reader places the rows of the current one.

#include "gui/lumivue/recordparser/row_fields.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct LineChunk
{
    void clear();

    // Each with its line feed ("\r\n" read as "\n"); the last line of a file may lack it.
    std::vector<QByteArray> lines;
    // rows[i] is valid when hasRow[i]: lines not starting with "#" after a title line.
    std::vector<RowFields> rows;
    std::vector<char> hasRow;
};

// Reads a file in large blocks and cuts it into lines without holding more than a block.
class LineSource
{
public:
    static constexpr int kLinesPerChunk = 256;

    explicit LineSource(const QString &path);

    // False when the file cannot be opened.
    bool open();
    // The next lines of the file; false (and an empty chunk) at its end. A UTF-8 byte-order
    // mark at the start of the file is skipped.
    bool next(LineChunk &chunk);

private:
    bool readLine(QByteArray &line);

    QFile m_file;
    QByteArray m_buffer;
    int m_position = 0;
    bool m_atStart = true;
    bool m_atEnd = false;
    // Separator of the family of the last title line; 0 before any.
    char m_separator = 0;
    TimeTextCache m_times;
};

// Prepares the chunks of files in the given order on worker threads, at most a few chunks ahead
// per file, so memory stays bounded however large the files are.
class PrefetchedFiles
{
public:
    PrefetchedFiles(const QStringList &paths, int threads);
    ~PrefetchedFiles();
    PrefetchedFiles(const PrefetchedFiles &) = delete;
    PrefetchedFiles &operator=(const PrefetchedFiles &) = delete;

    // Waits until file `index` was tried; false when it could not be opened.
    bool opened(int index);
    // The file's next chunk, waiting for it; false at the end of the file.
    bool next(int index, LineChunk &chunk);

private:
    static constexpr std::size_t kChunksAhead = 4;

    struct FileQueue
    {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<LineChunk> chunks; // guarded by mutex
        bool tried = false;           // guarded by mutex
        bool opened = false;          // guarded by mutex
        bool done = false;            // guarded by mutex
    };

    void work();
    void produce(int index);

    QStringList m_paths;
    std::vector<std::unique_ptr<FileQueue>> m_queues;
    std::atomic<int> m_nextFile{0};
    std::atomic<bool> m_stopping{false};
    std::vector<std::thread> m_threads;
};
