#pragma once

// A data row cut into its fields once, with each field's number and the two time fields
// converted up front, so that the line readers only place values. Cutting and converting need no
// reading state, which lets worker threads do it for files read later.

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QByteArray>
#include <QString>

#include <vector>

// The number a field stands for: the text without white space at both ends, read as a C-locale
// double ("nan" and "inf" included). False, and *value untouched, for an empty text or one that
// is not wholly a number.
bool parseNumberField(const char *begin, const char *end, double *value);

// The last time texts read and what they gave, so that a row whose begin equals the previous
// row's end (as in every continuous measurement) is parsed once.
class TimeTextCache
{
public:
    void parse(const char *begin, const char *end, boost::posix_time::ptime &time,
               boost::posix_time::time_duration &offset);

private:
    struct Entry
    {
        QByteArray text;
        boost::posix_time::ptime time;
        boost::posix_time::time_duration offset;
    };
    Entry m_entries[2];
    int m_next = 0;
};

class RowFields
{
public:
    // Cuts a line (its line end removed first) at `separator` and converts the fields: each
    // number, NaN when a field is not one, and the begin (field 0) and end (field 1) times.
    void parse(QByteArray line, char separator, TimeTextCache &times);
    // The same for bytes the caller keeps unchanged while the row is used; nothing is copied.
    void parse(const char *line, int size, char separator, TimeTextCache &times);

    int size() const { return int(m_ends.size()); }
    char separator() const { return m_separator; }
    // The field's bytes as written.
    const char *begin(int i) const { return m_line + start(i); }
    const char *end(int i) const { return m_line + m_ends[std::size_t(i)]; }
    // The field's text without white space at both ends.
    QByteArray trimmed(int i) const;
    bool isBlank(int i) const;
    double number(int i) const { return m_numbers[std::size_t(i)]; }
    // Whether the field converted (a "nan" text converts; an empty field does not).
    bool isNumber(int i) const { return m_isNumber[std::size_t(i)] != 0; }

    // Not a date-time when the field is not a time text (or missing).
    const boost::posix_time::ptime &beginTime() const { return m_beginTime; }
    const boost::posix_time::ptime &endTime() const { return m_endTime; }
    const boost::posix_time::time_duration &beginOffset() const { return m_beginOffset; }
    const boost::posix_time::time_duration &endOffset() const { return m_endOffset; }

private:
    int start(int i) const { return i == 0 ? 0 : m_ends[std::size_t(i - 1)] + 1; }

    // The row's bytes: m_own's or the caller's.
    const char *m_line = nullptr;
    QByteArray m_own;
    char m_separator = '\t';
    // Field i spans [end of field i - 1 + 1, m_ends[i]).
    std::vector<int> m_ends;
    std::vector<double> m_numbers;
    std::vector<char> m_isNumber;
    boost::posix_time::ptime m_beginTime;
    boost::posix_time::ptime m_endTime;
    boost::posix_time::time_duration m_beginOffset;
    boost::posix_time::time_duration m_endOffset;
};
