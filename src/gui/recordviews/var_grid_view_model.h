#pragma once

// The table behind the variable grid: one layout's cells, each a fixed text or a printf-style
// format over record parameters, red where a flag of the shown record names a cell's variable.

#include "data/store/var_grid_layout.h"

#include "records/record_metadata.h"

#include <QAbstractTableModel>
#include <QByteArray>
#include <QFont>
#include <QMap>
#include <QPair>
#include <QSet>
#include <QStringList>
#include <QVector>

#include <memory>

struct Record;

// One cell of the applied layout, with its look ready for the model's roles.
struct VarGridViewCell
{
    VarGridViewCell(const VarGridCell &cell, const QFont &font);

    // The text for the record: the fixed text, or the values formatted by the cell's format
    // (empty without record data; a format that fails shows its error instead).
    [[nodiscard]] QString displayText(const Record *record) const;

    QByteArray format;
    QString text;
    QVector<std::shared_ptr<Spectrometer::SystemVariable>> variables;
    int align = 0;
    QColor color;
    bool bold = false;
    QVariant font;
    QVariant brush;
    QVariant alignment;
};

class VarGridViewModel final : public QAbstractTableModel
{
    Q_OBJECT

public:
    using CellPosition = QPair<int, int>;

    explicit VarGridViewModel(QObject *parent = nullptr);

    // Rebuilds the table; either pointer may be empty, which empties it.
    void setLayout(const std::shared_ptr<Spectrometer::RecordMetadata> &metadata,
                   const std::shared_ptr<VarGridLayout> &layout, const QFont &font);
    void setRecord(const std::shared_ptr<Record> &record);

    // The cell at a table position, empty when there is none.
    [[nodiscard]] std::shared_ptr<VarGridViewCell> cell(int row, int column) const;

    [[nodiscard]] int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    [[nodiscard]] int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation,
                                      int role = Qt::DisplayRole) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index,
                                int role = Qt::DisplayRole) const override;

private:
    std::shared_ptr<Spectrometer::RecordMetadata> m_metadata;
    QVector<QVector<std::shared_ptr<VarGridViewCell>>> m_cells;
    QStringList m_columnTitles;
    std::shared_ptr<Record> m_record;
    QStringList m_rowTitles;
    QVector<int> m_changedRoles;
    QMultiMap<QString, CellPosition> m_variableCells;
    QSet<CellPosition> m_flaggedCells;
    QVariant m_flaggedBrush;
};
