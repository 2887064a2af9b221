/*
 * Turns one layout and the current record into table data. setLayout converts each layout cell
 * into a VarGridViewCell with its look worked out in advance, and notes for each variable name
 * which positions use it. setRecord uses those notes to find the positions named by the record's
 * flags and then announces the whole table as changed. data() formats the text when a view asks
 * for it, from the record held at that moment. Metadata has to be set through setLayout first, as
 * setRecord ignores records without it.
 */
#include "gui/recordviews/var_grid_view_model.h"

#include "data/store/record.h"

#include <fmt/args.h>
#include <fmt/printf.h>

#include <QBrush>

namespace {

// Qt's vertical centring flag, combined with every cell's horizontal alignment.
constexpr int kVCenter = Qt::AlignVCenter;

} // namespace

// The font and brush stay invalid for a cell that is not bold or has no colour, which leaves the
// view its defaults. Alignment is always set: right alignment, 2, combined with vertical centring,
// 128, gives 130.
VarGridViewCell::VarGridViewCell(const VarGridCell &cell, const QFont &cellFont)
    : format(cell.text.toUtf8()), text(cell.text), variables(cell.variables), align(cell.align),
      color(cell.color), bold(cell.bold)
{
    if (bold) {
        QFont boldFont = cellFont;
        boldFont.setWeight(QFont::Bold);
        font = boldFont;
    }
    if (color.isValid()) {
        brush = QBrush(color);
    }
    alignment = align | kVCenter;
}

QString VarGridViewCell::displayText(const Record *record) const
{
    // A fixed text skips the formatter, so a percent sign in it is shown as it stands.
    if (variables.isEmpty()) {
        return text;
    }
    if (!record || !record->data) {
        return QString();
    }
    const auto &params = record->data->params;
    // The number of values is known only at run time, so they are collected in a dynamic list.
    fmt::dynamic_format_arg_store<fmt::printf_context> args;
    for (const auto &variable : variables) {
        // A record that the metadata does not describe has no value there.
        const bool known = variable && variable->index >= 0 &&
                           static_cast<std::size_t>(variable->index) < params.size();
        // Not-a-number fills the place of a missing value, so that the values after it still meet
        // their own conversions. All arguments are doubles, so a format needs conversions such as
        // "%.1f"; "%d" ends in the error text below.
        args.push_back(known ? params[static_cast<std::size_t>(variable->index)]
                             : std::numeric_limits<double>::quiet_NaN());
    }
    try {
        return QString::fromStdString(
            fmt::vsprintf(fmt::string_view(format.constData(), format.size()), args));
    } catch (const fmt::format_error &error) {
        // Painting must go on; the cell tells the package author what is wrong.
        return QStringLiteral("Format error: %1").arg(QString::fromUtf8(error.what()));
    }
}

// The list of changed roles leaves out the font, which depends on the layout and not on the
// record.
VarGridViewModel::VarGridViewModel(QObject *parent)
    : QAbstractTableModel(parent), m_changedRoles{Qt::DisplayRole, Qt::TextAlignmentRole,
                                                  Qt::ForegroundRole},
      m_flaggedBrush(QBrush(QColor(QStringLiteral("red"))))
{
}

void VarGridViewModel::setLayout(const std::shared_ptr<Spectrometer::RecordMetadata> &metadata,
                                 const std::shared_ptr<VarGridLayout> &layout, const QFont &font)
{
    // Views must not read the table while it is half built, so the whole rebuild stands between
    // the begin and end of the reset.
    beginResetModel();
    m_metadata = metadata;
    m_columnTitles.clear();
    m_cells.clear();
    m_variableCells.clear();
    m_rowTitles.clear();
    // These positions belong to the old grid and could point at other cells of the new one.
    m_flaggedCells.clear();
    if (m_metadata && layout) {
        const int header = layout->firstColumnIsHeader ? 1 : 0;
        for (int j = header; j < layout->cols.size(); ++j) {
            m_columnTitles.append(layout->cols.at(j).title);
        }
        const QString headerColumn =
            header && !layout->cols.isEmpty() ? layout->cols.first().name : QString();
        for (const auto &row : layout->rows) {
            const int r = m_cells.size();
            // Positions start as empty pointers and stay so where the row has no cell for a
            // column. The lower bound of 0 covers a layout with a header but no columns, where 0 -
            // 1 would give -1.
            QVector<std::shared_ptr<VarGridViewCell>> cells(
                std::max(0, static_cast<int>(layout->cols.size()) - header));
            if (row) {
                if (header && row->contains(headerColumn)) {
                    // Only rows with a header cell add a title, so the list can be shorter than
                    // the table and later titles then move up.
                    m_rowTitles.append(row->value(headerColumn).text);
                }
                for (int j = header; j < layout->cols.size(); ++j) {
                    const auto found = row->constFind(layout->cols.at(j).name);
                    if (found == row->constEnd()) {
                        continue;
                    }
                    cells[j - header] = std::make_shared<VarGridViewCell>(*found, font);
                    for (const auto &variable : found->variables) {
                        if (variable) {
                            // A variable may appear in several cells, so one name can lead to
                            // several positions. The column is counted without the header, as
                            // views count it.
                            m_variableCells.insert(variable->name, {r, j - header});
                        }
                    }
                }
            }
            // An empty row pointer still adds a row of empty cells.
            m_cells.append(cells);
        }
    }
    endResetModel();
}

void VarGridViewModel::setRecord(const std::shared_ptr<Record> &record)
{
    if (!m_metadata) {
        return;
    }
    m_record = record;
    m_flaggedCells.clear();
    if (m_record && m_record->data) {
        for (const auto &flag : m_record->data->flags) {
            if (!flag) {
                continue;
            }
            // A flag without "vars" gives an empty list and marks nothing.
            const QStringList names =
                flag->properties().value(QStringLiteral("vars")).toStringList();
            for (const QString &name : names) {
                // Entries with the same name lie next to each other in the multimap, so the walk
                // starts at the first and ends where the name changes.
                for (auto it = m_variableCells.constFind(name);
                     it != m_variableCells.constEnd() && it.key() == name; ++it) {
                    m_flaggedCells.insert(it.value());
                }
            }
        }
    }
    // An empty table has no corner cells to name in the signal.
    if (rowCount() > 0 && columnCount() > 0) {
        emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1), m_changedRoles);
    }
}

std::shared_ptr<VarGridViewCell> VarGridViewModel::cell(int row, int column) const
{
    // Callers need only test the pointer: it is empty both outside the table and where the layout
    // has no cell.
    if (row < 0 || row >= m_cells.size() || column < 0 || column >= m_cells.at(row).size()) {
        return nullptr;
    }
    return m_cells.at(row).at(column);
}

int VarGridViewModel::rowCount(const QModelIndex &parent) const
{
    // The table is flat, so a valid parent has no children.
    return parent.isValid() || !m_metadata ? 0 : m_cells.size();
}

int VarGridViewModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_columnTitles.size();
}

QVariant VarGridViewModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole) {
        return QVariant();
    }
    if (orientation == Qt::Horizontal) {
        return m_columnTitles.value(section);
    }
    // Without titles there is no value at all; with some, a row past the end of the list gets an
    // empty string.
    if (m_rowTitles.isEmpty()) {
        return QVariant();
    }
    return m_rowTitles.value(section);
}

QVariant VarGridViewModel::data(const QModelIndex &index, int role) const
{
    if (!m_metadata || !index.isValid()) {
        return QVariant();
    }
    const std::shared_ptr<VarGridViewCell> found = cell(index.row(), index.column());
    if (!found) {
        return QVariant();
    }
    switch (role) {
    case Qt::DisplayRole:
        return found->displayText(m_record.get());
    case Qt::FontRole:
        return found->font;
    case Qt::TextAlignmentRole:
        return found->alignment;
    case Qt::ForegroundRole:
        // A flag's red goes before the cell's own colour.
        return m_flaggedCells.contains({index.row(), index.column()}) ? m_flaggedBrush
                                                                      : found->brush;
    default:
        return QVariant();
    }
}

#include "moc_var_grid_view_model.cpp"
