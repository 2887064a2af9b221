#pragma once

// The table behind the diagnostic list: one row per visible record parameter with its value in
// the shown record.

#include "gui/recordviews/record_table.h"

#include "records/record_metadata.h"

#include <QVector>

#include <memory>

struct Record;

// The parameter indices a filter keeps, in metadata order. Words are separated by spaces; a
// word must occur (ignoring case) in the human-readable name, the unit or the key, and a word
// starting with "!" must occur in none of them. U+2212 in names reads as "-". Empty filter: all.
QVector<int> filterParameters(const Spectrometer::RecordMetadata *metadata, const QString &filter);

class DiagnosticModel final : public RecordViews::RecordTableModel
{
    Q_OBJECT

public:
    explicit DiagnosticModel(QObject *parent = nullptr);

    // Row r shows parameter visible[r]. A new metadata drops the shown record.
    void setMetadata(const std::shared_ptr<Spectrometer::RecordMetadata> &metadata,
                     const QVector<int> &visible);
    // A record whose parameter count differs from the metadata's is not shown.
    void setRecord(const std::shared_ptr<Record> &record);
    [[nodiscard]] const std::shared_ptr<Record> &record() const { return m_record; }

    [[nodiscard]] int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index,
                                int role = Qt::DisplayRole) const override;

private:
    std::shared_ptr<Record> m_record;
    int m_parameterCount = 0;
    std::shared_ptr<Spectrometer::RecordMetadata> m_metadata;
    QVector<int> m_visible;
    QVector<int> m_roles;
};
