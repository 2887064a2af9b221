/*
 * Cuts data files into chunks of lines on worker threads, ahead of the reader that takes them. A
 * worker claims the next file index, runs a LineSource over that file and puts the chunks into the
 * file's own queue, from which the reader takes them with next(). Both sides wait on the queue's
 * one condition variable: the reader for a chunk or the end, the worker for room.
 */
#include "gui/lumivue/recordparser/line_source.h"

#include <cstring>

namespace {

constexpr qint64 kBlockBytes = 1 << 20;

// A result of 0 means the line is no title, and the separator in force then stays.
char separatorOfTitle(const QByteArray &line)
{
    if (line.startsWith("# Tessaro")) {
        return '\t';
    }
    if (line.startsWith("#Only records") || line.startsWith("#All measured")) {
        return ',';
    }
    return 0;
}

} // namespace

// Leaves rows as they are for the next fill to overwrite, so old entries can remain beside cleared
// flags.
void LineChunk::clear()
{
    lines.clear();
    hasRow.clear();
}

LineSource::LineSource(const QString &path) : m_file(path) {}

bool LineSource::open()
{
    return m_file.open(QIODevice::ReadOnly);
}

bool LineSource::readLine(QByteArray &line)
{
    while (true) {
        const char *data = m_buffer.constData();
        const int size = m_buffer.size();
        const void *hit = std::memchr(data + m_position, '\n', std::size_t(size - m_position));
        if (hit) {
            // For an empty line end equals m_position, and the test below then avoids reading the
            // byte before the line.
            const int end = int(static_cast<const char *>(hit) - data);
            // Text mode: "\r\n" is read as "\n".
            if (end > m_position && data[end - 1] == '\r') {
                line = QByteArray(data + m_position, end - 1 - m_position);
                line += '\n';
            } else {
                line = QByteArray(data + m_position, end + 1 - m_position);
            }
            m_position = end + 1;
            return true;
        }
        if (m_atEnd) {
            if (m_position < size) {
                line = QByteArray(data + m_position, size - m_position);
                m_position = size;
                return true;
            }
            return false;
        }
        // Only the start of an unfinished line is left after this; data is stale from here and is
        // fetched again at the top of the loop.
        m_buffer.remove(0, m_position);
        m_position = 0;
        const QByteArray block = m_file.read(kBlockBytes);
        if (block.isEmpty()) {
            m_atEnd = true;
        } else {
            m_buffer += block;
            if (m_atStart) {
                m_atStart = false;
                // Left in place, the mark would keep the first line from starting with "#".
                if (m_buffer.startsWith("\xEF\xBB\xBF")) {
                    m_buffer.remove(0, 3);
                }
            }
        }
    }
}

bool LineSource::next(LineChunk &chunk)
{
    chunk.clear();
    QByteArray line;
    // The count is tested first, because a line read for a full chunk would be lost.
    while (int(chunk.lines.size()) < kLinesPerChunk && readLine(line)) {
        bool hasRow = false;
        if (line.startsWith('#')) {
            if (const char separator = separatorOfTitle(line)) {
                m_separator = separator;
            }
        } else if (m_separator != 0) {
            // After three header lines, the first row has index 3 and brings rows to 4 entries.
            const std::size_t at = chunk.lines.size();
            if (chunk.rows.size() <= at) {
                chunk.rows.resize(at + 1);
            }
            chunk.rows[at].parse(line, m_separator, m_times);
            hasRow = true;
        }
        chunk.lines.push_back(std::move(line));
        chunk.hasRow.push_back(hasRow ? 1 : 0);
    }
    return !chunk.lines.empty();
}

PrefetchedFiles::PrefetchedFiles(const QStringList &paths, int threads) : m_paths(paths)
{
    // Workers index this vector without a lock, so it is complete before the first thread starts.
    for (int i = 0; i < paths.size(); ++i) {
        m_queues.push_back(std::make_unique<FileQueue>());
    }
    const int count = std::max(1, std::min(threads, int(paths.size())));
    for (int i = 0; i < count; ++i) {
        m_threads.emplace_back([this] { work(); });
    }
}

PrefetchedFiles::~PrefetchedFiles()
{
    // Set before each lock is taken: a worker that tested the old value is already waiting when
    // notified, and so cannot miss the wake-up.
    m_stopping = true;
    for (const auto &queue : m_queues) {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->changed.notify_all();
    }
    for (std::thread &thread : m_threads) {
        thread.join();
    }
}

bool PrefetchedFiles::opened(int index)
{
    FileQueue &queue = *m_queues[std::size_t(index)];
    std::unique_lock<std::mutex> lock(queue.mutex);
    queue.changed.wait(lock, [&] { return queue.tried; });
    return queue.opened;
}

// Queued chunks are handed out before done counts. Files should be drained in list order: with one
// thread, waiting for file 1 while file 0 still has a full queue would never end.
bool PrefetchedFiles::next(int index, LineChunk &chunk)
{
    FileQueue &queue = *m_queues[std::size_t(index)];
    std::unique_lock<std::mutex> lock(queue.mutex);
    queue.changed.wait(lock, [&] { return !queue.chunks.empty() || queue.done; });
    if (queue.chunks.empty()) {
        return false;
    }
    chunk = std::move(queue.chunks.front());
    queue.chunks.pop_front();
    queue.changed.notify_all();
    return true;
}

void PrefetchedFiles::work()
{
    while (!m_stopping) {
        const int index = m_nextFile++;
        if (index >= m_paths.size()) {
            return;
        }
        produce(index);
    }
}

void PrefetchedFiles::produce(int index)
{
    FileQueue &queue = *m_queues[std::size_t(index)];
    LineSource source(m_paths.at(index));
    const bool isOpen = source.open();
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        queue.tried = true;
        queue.opened = isOpen;
        queue.done = !isOpen;
        queue.changed.notify_all();
    }
    if (!isOpen) {
        return;
    }
    LineChunk chunk;
    while (!m_stopping && source.next(chunk)) {
        std::unique_lock<std::mutex> lock(queue.mutex);
        queue.changed.wait(lock,
                           [&] { return queue.chunks.size() < kChunksAhead || m_stopping; });
        queue.chunks.push_back(std::move(chunk));
        chunk = LineChunk();
        queue.changed.notify_all();
    }
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.done = true;
    queue.changed.notify_all();
}
