#include "data/reader/line_source.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr qint64 kBlockBytes = 1 << 20;
constexpr qint64 kMinBlockBytes = 4096;

bool startsWith(const char *line, std::size_t size, const char *prefix)
{
    const std::size_t length = std::strlen(prefix);
    return size >= length && std::memcmp(line, prefix, length) == 0;
}

char separatorOfTitle(const char *line, std::size_t size)
{
    if (startsWith(line, size, "# Tessaro")) {
        return '\t';
    }
    if (startsWith(line, size, "#Only records") || startsWith(line, size, "#All measured")) {
        return ',';
    }
    return 0;
}

} // namespace

void LineChunk::clear()
{
    text.clear();
    starts.assign(1, 0);
    separators.clear();
}

void LineChunk::convertRows(TimeTextCache &times)
{
    if (rows.size() < size()) {
        rows.resize(size());
    }
    for (std::size_t i = 0; i < size(); ++i) {
        if (separators[i] != 0) {
            rows[i].parse(lineBegin(i), lineSize(i), separators[i], times);
        }
    }
}

LineSource::LineSource(const QString &path) : m_file(path) {}

bool LineSource::open()
{
    // Lines are cut from blocks read here; the device's own buffer would only copy them once more.
    return m_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

bool LineSource::readLine(std::vector<char> &text)
{
    while (true) {
        const char *data = m_buffer.constData();
        const int size = m_buffer.size();
        const void *hit = std::memchr(data + m_position, '\n', std::size_t(size - m_position));
        if (hit) {
            const int end = int(static_cast<const char *>(hit) - data);
            // Text mode: "\r\n" is read as "\n".
            if (end > m_position && data[end - 1] == '\r') {
                text.insert(text.end(), data + m_position, data + end - 1);
                text.push_back('\n');
            } else {
                text.insert(text.end(), data + m_position, data + end + 1);
            }
            m_position = end + 1;
            return true;
        }
        if (m_atEnd) {
            if (m_position < size) {
                text.insert(text.end(), data + m_position, data + size);
                m_position = size;
                return true;
            }
            return false;
        }
        m_buffer.remove(0, m_position);
        m_position = 0;
        // A read allocates the whole size it asks for: no more than the file still holds (a
        // small one at its end), so that small files cost little.
        const qint64 left = m_file.size() - m_file.pos();
        const QByteArray block = m_file.read(std::clamp<qint64>(left, kMinBlockBytes, kBlockBytes));
        if (block.isEmpty()) {
            m_atEnd = true;
        } else {
            m_buffer += block;
            if (m_atStart) {
                m_atStart = false;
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
    while (int(chunk.size()) < kLinesPerChunk && readLine(chunk.text)) {
        const std::size_t start = chunk.starts.back();
        char separator = 0;
        if (chunk.text[start] == '#') {
            const char *line = chunk.text.data() + start;
            if (const char title = separatorOfTitle(line, chunk.text.size() - start)) {
                m_separator = title;
            }
        } else {
            separator = m_separator;
        }
        chunk.starts.push_back(chunk.text.size());
        chunk.separators.push_back(separator);
    }
    return chunk.size() != 0;
}

PrefetchedFiles::PrefetchedFiles(const QStringList &paths, int threads)
    : m_paths(paths), m_tried(std::size_t(paths.size()), 0), m_opened(std::size_t(paths.size()), 0)
{
    m_threads.emplace_back([this] { cutFiles(); });
    for (int i = 0; i < std::max(1, threads); ++i) {
        m_threads.emplace_back([this] { convertChunks(); });
    }
}

PrefetchedFiles::~PrefetchedFiles()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    for (std::thread &thread : m_threads) {
        thread.join();
    }
}

bool PrefetchedFiles::opened(int index)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_tried[std::size_t(index)] != 0; });
    return m_opened[std::size_t(index)] != 0;
}

bool PrefetchedFiles::next(int index, LineChunk &chunk)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return !m_ordered.empty() && m_ordered.front()->file == index; });
    const std::shared_ptr<Slot> slot = m_ordered.front();
    // Rather than wait for a worker to be scheduled on a busy machine, the reading thread
    // converts the earliest chunks still queued itself, its own first.
    while (!slot->converted) {
        if (m_toConvert.empty()) {
            m_changed.wait(lock, [&] { return slot->converted || !m_toConvert.empty(); });
            continue;
        }
        const std::shared_ptr<Slot> queued = m_toConvert.front();
        m_toConvert.pop_front();
        lock.unlock();
        queued->chunk.convertRows(m_readerTimes);
        lock.lock();
        queued->converted = true;
        m_changed.notify_all();
    }
    m_ordered.pop_front();
    lock.unlock();
    m_changed.notify_all();
    if (slot->last) {
        return false;
    }
    std::swap(chunk, slot->chunk);
    // The rows' buffers are used again, so converting allocates nothing per row.
    lock.lock();
    m_spare.push_back(std::move(slot->chunk));
    return true;
}

void PrefetchedFiles::cutFiles()
{
    for (int index = 0; index < m_paths.size(); ++index) {
        LineSource source(m_paths.at(index));
        const bool isOpen = source.open();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_tried[std::size_t(index)] = 1;
            m_opened[std::size_t(index)] = isOpen ? 1 : 0;
        }
        m_changed.notify_all();
        while (true) {
            auto slot = std::make_shared<Slot>();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!m_spare.empty()) {
                    slot->chunk = std::move(m_spare.back());
                    m_spare.pop_back();
                }
            }
            slot->file = index;
            slot->last = !isOpen || !source.next(slot->chunk);
            slot->converted = slot->last;
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait(lock, [&] { return m_ordered.size() < kChunksAhead || m_stopping; });
            if (m_stopping) {
                return;
            }
            m_ordered.push_back(slot);
            if (!slot->last) {
                m_toConvert.push_back(slot);
            }
            lock.unlock();
            m_changed.notify_all();
            if (slot->last) {
                break;
            }
        }
    }
}

void PrefetchedFiles::convertChunks()
{
    TimeTextCache times;
    while (true) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_toConvert.empty() || m_stopping; });
        if (m_stopping) {
            return;
        }
        const std::shared_ptr<Slot> slot = m_toConvert.front();
        m_toConvert.pop_front();
        lock.unlock();
        slot->chunk.convertRows(times);
        lock.lock();
        slot->converted = true;
        lock.unlock();
        m_changed.notify_all();
    }
}
