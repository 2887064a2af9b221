/*
 * Supplies the column side of a flat table from a fixed list of titles, and converts a header's
 * state to and from a one-entry map.
 */
#include "gui/recordviews/record_table.h"

#include <QHeaderView>

namespace RecordViews {

namespace {

const QString kHeaderStateKey = QStringLiteral("headerstate");

} // namespace

RecordTableModel::RecordTableModel(QStringList headerTexts, QObject *parent)
    : QAbstractTableModel(parent), m_headerTexts(std::move(headerTexts))
{
}

int RecordTableModel::columnCount(const QModelIndex &parent) const
{
    // A valid parent is a cell, and cells of a table have no children.
    return parent.isValid() ? 0 : m_headerTexts.size();
}

QVariant RecordTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= m_headerTexts.size()) {
        return QVariant();
    }
    return m_headerTexts.at(section);
}

QVariant saveHeaderState(const QHeaderView &header)
{
    return QVariantMap{{kHeaderStateKey, header.saveState().toHex()}};
}

void restoreHeaderState(QHeaderView &header, const QVariant &setup)
{
    // A value that comes back from storage as a string converts to bytes here too.
    const QByteArray hex = setup.toMap().value(kHeaderStateKey).toByteArray();
    header.restoreState(QByteArray::fromHex(hex));
}

} // namespace RecordViews

#include "moc_record_table.cpp"
