/*
 * Cuts a row into fields and converts them up front, leaving accessors that only look values up.
 * RowFields::parse notes where each field ends, then gives the bounds of each field to
 * parseNumberField and those of the first two to the caller's TimeTextCache. Trimming moves
 * pointers and copies nothing, so fields stay views into the line, which must outlive their use.
 * Parsing changes both the row's buffers and the cache, so threads must not share either while one
 * of them parses.
 */
#include "data/reader/row_fields.h"

#include "toval/time_text.h"
#include "toval/nan.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

void trim(const char *&begin, const char *&end)
{
    while (begin < end && isSpace(*begin)) {
        ++begin;
    }
    while (end > begin && isSpace(end[-1])) {
        --end;
    }
}

} // namespace

bool parseNumberField(const char *begin, const char *end, double *value)
{
    trim(begin, end);
    // from_chars takes no leading plus, which C's conversion allows.
    if (begin < end && *begin == '+' && end - begin > 1 && begin[1] != '-' && begin[1] != '+') {
        // A second sign keeps the plus in place, so "+-5" is refused instead of being read as -5.
        ++begin;
    }
    if (begin == end) {
        return false;
    }
    double result = 0.0;
    const auto [stop, error] = std::from_chars(begin, end, result);
    // A number followed by other text, such as "12x", stops short of the end and is refused;
    // "1e999" is refused as out of range.
    if (error != std::errc() || stop != end) {
        return false;
    }
    *value = result;
    return true;
}

void TimeTextCache::parse(const char *begin, const char *end, boost::posix_time::ptime &time,
                          boost::posix_time::time_duration &offset)
{
    trim(begin, end);
    const int length = int(end - begin);
    for (const Entry &entry : m_entries) {
        if (entry.text.size() == length &&
            std::memcmp(entry.text.constData(), begin, length) == 0) {
            time = entry.time;
            offset = entry.offset;
            return;
        }
    }
    parseTimeText(QString::fromLatin1(begin, length), time, offset);
    Entry &entry = m_entries[m_next];
    m_next = 1 - m_next;
    entry.text = QByteArray(begin, length);
    entry.time = time;
    entry.offset = offset;
}

void RowFields::parse(QByteArray line, char separator, TimeTextCache &times)
{
    m_own = std::move(line);
    parse(m_own.constData(), m_own.size(), separator, times);
}

void RowFields::parse(const char *line, int size, char separator, TimeTextCache &times)
{
    while (size > 0 && (line[size - 1] == '\n' || line[size - 1] == '\r')) {
        --size;
    }
    m_line = line;
    m_separator = separator;
    m_ends.clear();
    const char *data = line;
    const int length = size;
    int from = 0;
    while (true) {
        // A separator at the very end leaves a search over no bytes, which adds an empty last
        // field: "a," gives the ends 1 and 2. An empty line gives one empty field.
        const void *hit = std::memchr(data + from, separator, std::size_t(length - from));
        if (!hit) {
            m_ends.push_back(length);
            break;
        }
        const int at = int(static_cast<const char *>(hit) - data);
        m_ends.push_back(at);
        from = at + 1;
    }

    const std::size_t count = m_ends.size();
    m_numbers.resize(count);
    m_isNumber.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        double value = Toval::kNaN;
        m_isNumber[i] = parseNumberField(begin(int(i)), end(int(i)), &value) ? 1 : 0;
        m_numbers[i] = value;
    }

    // A reused row would otherwise keep the times of the line before when this one has fewer than
    // two fields.
    m_beginTime = boost::posix_time::ptime();
    m_endTime = boost::posix_time::ptime();
    m_beginOffset = m_endOffset = boost::posix_time::time_duration(0, 0, 0);
    if (count >= 2) {
        times.parse(begin(1), end(1), m_endTime, m_endOffset);
        times.parse(begin(0), end(0), m_beginTime, m_beginOffset);
    }
}

QByteArray RowFields::trimmed(int i) const
{
    const char *from = begin(i);
    const char *to = end(i);
    trim(from, to);
    return QByteArray(from, int(to - from));
}

bool RowFields::isBlank(int i) const
{
    const char *from = begin(i);
    const char *to = end(i);
    trim(from, to);
    return from == to;
}
