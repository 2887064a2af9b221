#pragma once

// A data file's lines in chunks, each data row marked with the separator of its header block's
// family and then cut and converted.

#include "data/reader/row_fields.h"
#include "toval/regular_file.h"

#include <QByteArray>
#include <QString>

#include <vector>

struct LineChunk
{
    void clear();
    // Cuts and converts every marked line into rows.
    void convertRows(TimeTextCache &times);

    std::size_t size() const { return separators.size(); }
    const char *lineBegin(std::size_t i) const { return text.data() + starts[i]; }
    int lineSize(std::size_t i) const { return int(starts[i + 1] - starts[i]); }
    QByteArray line(std::size_t i) const { return QByteArray(lineBegin(i), lineSize(i)); }

    // The lines one after another, each with its line feed ("\r\n" read as "\n"). One buffer, kept
    // over the chunks, so cutting a file allocates nothing per line (a vector: moving or swapping
    // chunks keeps the rows' pointers valid).
    std::vector<char> text;
    // Line i spans [starts[i], starts[i + 1]) of text; one more entry than lines.
    std::vector<std::size_t> starts;
    // Per line: the separator of its family for a data row (a line not starting with "#" after
    // a title line), else 0.
    std::vector<char> separators;
    // rows[i] is valid for the lines with a separator, once converted; they point into text.
    std::vector<RowFields> rows;
};

// Reads a file in large blocks and cuts it into lines without holding more than a block.
class LineSource
{
public:
    static constexpr int kLinesPerChunk = 1024;
    // Far more than any line the writer makes (a row of a few hundred columns holds some
    // kilobytes); a longer line is no row and is passed over unread, so that a damaged file
    // (a run of bytes without a line feed) costs no more memory than this.
    static constexpr qint64 kMaxLineBytes = qint64(16) << 20;
    // Over-long lines whose rows are kept for the warnings; the rest are counted.
    static constexpr int kMaxNamedOverlongLines = 100;

    explicit LineSource(const QString &path);

    // False when the file cannot be opened (see openFailure).
    bool open();
    // After a failed open: "Failed to open '<path>'", followed by what the name is when it is no
    // regular file ("it is a pipe, not a regular file").
    const QString &openFailure() const { return m_openFailure; }
    // After a failed open: the system's reason or what the name is, without the name.
    const QString &openReason() const { return m_file.reason(); }
    // The next lines of the file, rows marked but not converted; false (and an empty chunk) at
    // its end or at a read error (see readFailure). A UTF-8 byte-order mark at the start of the
    // file is skipped, and so is a last line without a line feed (see unterminatedBytes).
    bool next(LineChunk &chunk);
    // Once next returned false: the bytes after the file's last line feed, which no line returned
    // holds; 0 when the file ends with a line feed or the reading failed.
    qint64 unterminatedBytes() const { return m_unterminatedBytes; }
    // Once next returned false: the system's reason when a read failed ("Input/output error"),
    // empty when the file was read to its end. The lines before the failure were given whole;
    // the bytes after the last line feed read before it are dropped.
    const QString &readFailure() const { return m_readFailure; }
    // The lines given before the failure (or the end).
    qint64 linesGiven() const { return m_lines; }
    // The 1-based rows of the lines longer than kMaxLineBytes passed over so far (at most
    // kMaxNamedOverlongLines of them; overlongLineCount counts all). Each is given to next as an
    // empty line, so that the rows after it keep their numbers.
    const std::vector<qint64> &overlongRows() const { return m_overlongRows; }
    qint64 overlongLineCount() const { return m_overlongLines; }

private:
    // Appends the next line to the chunk's text; false at the end of the file or a read error.
    bool readLine(std::vector<char> &text);
    // Appends up to `bytes` of the file to `buffer`: false at the end of the file or at a read
    // error, which ends the reading (m_readFailure).
    bool readBlock(QByteArray &buffer, qint64 bytes);
    // Passes over the rest of a line longer than kMaxLineBytes to its line feed, giving an empty
    // line in its place; m_position is -1 when the file ended (or failed) first.
    void skipOverlongLine(std::vector<char> &text);
    // Counts an over-long line and gives the empty line that holds its row.
    void markOverlong(std::vector<char> &text);

    QString m_path;
    // Read through its own checked read: an error is told apart from the end of the file.
    Toval::RegularFile m_file;
    QString m_openFailure;
    QString m_readFailure;
    qint64 m_bytesRead = 0;
    QByteArray m_buffer;
    int m_position = 0;
    bool m_atStart = true;
    bool m_atEnd = false;
    qint64 m_unterminatedBytes = 0;
    // Lines given so far.
    qint64 m_lines = 0;
    std::vector<qint64> m_overlongRows;
    qint64 m_overlongLines = 0;
    // Separator of the family of the last title line; 0 before any.
    char m_separator = 0;
};
