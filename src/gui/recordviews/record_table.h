#pragma once

// What the diagnostic list and the electrometer table share: a table model with fixed column
// titles, and the header state kept in the window setup as hexadecimal text.

#include <QAbstractTableModel>
#include <QStringList>
#include <QVariant>

class QHeaderView;

namespace RecordViews {

class RecordTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    RecordTableModel(QStringList headerTexts, QObject *parent);

    // The number of header texts.
    [[nodiscard]] int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    // The header text, for horizontal orientation and the display role only.
    [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation,
                                      int role = Qt::DisplayRole) const override;

private:
    QStringList m_headerTexts;
};

// {"headerstate": the header's saved state as hexadecimal text}.
[[nodiscard]] QVariant saveHeaderState(const QHeaderView &header);
// Reads "headerstate" from the map (missing: empty, which Qt refuses and leaves the header).
void restoreHeaderState(QHeaderView &header, const QVariant &setup);

} // namespace RecordViews
