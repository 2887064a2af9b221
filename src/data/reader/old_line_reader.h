#pragma once

// Reads one header block of an older-family data file ("#Only records" or "#All measured", one
// "#" line per group of columns, a comma-separated column line) and the rows after it.

#include "data/reader/file_reader.h"
#include "data/reader/row_fields.h"
#include "data/reader/value_reader.h"

#include "toval/logger.h"

#include <QByteArray>
#include <QList>

#include <memory>

class OldLineReader final : public LineReader
{
public:
    // `lines` are the header lines after the title, trimmed, the last being the column line (or
    // empty). Throws FileReaderError. `context` is owned by the FileReader and outlives this.
    OldLineReader(const QList<QByteArray> &lines, ReadContext *context);

    bool readLine(const QByteArray &line) override;
    bool readRow(RowFields &row) override;
    char rowSeparator() const override { return ','; }

    int columnCount() const { return m_columnCount; }
    const QList<std::shared_ptr<ValueReader>> &valueReaders() const { return m_valueReaders; }

private:
    void readOpmodeLine(const QString &text);
    std::shared_ptr<ValueReader> makeDiagnosticsReader(const QString &text, bool withVoltages);
    std::shared_ptr<ValueReader> makeElectrometersReader(const QString &text, bool raw);
    std::shared_ptr<ValueReader> makeSpectrumReader(const QString &text);
    int registerParameter(const QString &name, const QString &humanName, const QString &unit);
    void warn(const QString &message);

    Log::Logger m_logger;
    ReadContext *m_context; // owned by the FileReader
    QList<std::shared_ptr<ValueReader>> m_valueReaders;
    int m_columnCount = 0;
    bool m_opmodeColumn = false;
    TimeTextCache m_times;
};
