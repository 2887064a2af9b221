#include "data/reader/line_source.h"

#include "toval/regular_file.h"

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

LineSource::LineSource(const QString &path) : m_path(path) {}

bool LineSource::open()
{
    // The name may have been replaced since the folder was listed: only a regular file is read
    // (a link is followed, as the folder's listing lists links to day files). Lines are cut from
    // blocks read here, straight from the descriptor.
    m_file = Toval::openRegularFile(m_path);
    if (m_file.isOpen()) {
        m_openFailure.clear();
        return true;
    }
    m_openFailure = m_file.explained(QStringLiteral("Failed to open '%1'").arg(m_path));
    return false;
}

bool LineSource::readBlock(QByteArray &buffer, qint64 bytes)
{
    if (!m_readFailure.isEmpty()) {
        return false;
    }
    const int old = buffer.size();
    buffer.resize(old + int(bytes));
    const qint64 got = m_file.read(buffer.data() + old, bytes);
    buffer.resize(old + int(std::max<qint64>(got, 0)));
    if (got < 0) {
        // A failing disk or share: what follows is unknown, never the end of the file.
        m_readFailure = m_file.reason();
        return false;
    }
    m_bytesRead += got;
    return got > 0;
}

bool LineSource::readLine(std::vector<char> &text)
{
    while (true) {
        const char *data = m_buffer.constData();
        const int size = m_buffer.size();
        const void *hit = std::memchr(data + m_position, '\n', std::size_t(size - m_position));
        if (hit) {
            const int end = int(static_cast<const char *>(hit) - data);
            if (end - m_position > kMaxLineBytes) {
                // Whole in the buffer already, but longer than any row: passed over as well.
                m_position = end + 1;
                markOverlong(text);
                return true;
            }
            // Text mode: "\r\n" is read as "\n".
            if (end > m_position && data[end - 1] == '\r') {
                text.insert(text.end(), data + m_position, data + end - 1);
                text.push_back('\n');
            } else {
                text.insert(text.end(), data + m_position, data + end + 1);
            }
            m_position = end + 1;
            ++m_lines;
            return true;
        }
        if (size - m_position > kMaxLineBytes) {
            skipOverlongLine(text);
            if (m_position < 0) {
                // It ran to the end of the file: an unfinished line, as any other.
                m_position = 0;
                return false;
            }
            return true;
        }
        if (m_atEnd) {
            // Every line the writer makes ends with a line feed: bytes after the last one are a
            // line still being written (or one a crash cut), never a row to read. After a read
            // error they are a line the error cut, which the failure accounts for.
            if (m_position < size && m_readFailure.isEmpty()) {
                m_unterminatedBytes = size - m_position;
                m_position = size;
            }
            return false;
        }
        m_buffer.remove(0, m_position);
        m_position = 0;
        // A read allocates the whole size it asks for: no more than the file held when opened
        // still holds (a small one at its end), so that small files cost little.
        const qint64 left = qint64(m_file.info().st_size) - m_bytesRead;
        if (!readBlock(m_buffer, std::clamp<qint64>(left, kMinBlockBytes, kBlockBytes))) {
            m_atEnd = true;
        } else {
            if (m_atStart) {
                m_atStart = false;
                if (m_buffer.startsWith("\xEF\xBB\xBF")) {
                    m_buffer.remove(0, 3);
                }
            }
        }
    }
}

void LineSource::skipOverlongLine(std::vector<char> &text)
{
    qint64 skipped = m_buffer.size() - m_position;
    m_buffer.clear();
    m_position = 0;
    QByteArray block;
    for (;;) {
        block.resize(0);
        if (!readBlock(block, kBlockBytes)) {
            m_atEnd = true;
            m_unterminatedBytes = m_readFailure.isEmpty() ? skipped : 0;
            m_position = -1;
            return;
        }
        const int end = block.indexOf('\n');
        if (end >= 0) {
            m_buffer = block.mid(end + 1);
            break;
        }
        skipped += block.size();
    }
    markOverlong(text);
}

void LineSource::markOverlong(std::vector<char> &text)
{
    ++m_lines;
    ++m_overlongLines;
    if (m_overlongRows.size() < std::size_t(kMaxNamedOverlongLines)) {
        m_overlongRows.push_back(m_lines);
    }
    text.push_back('\n');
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
