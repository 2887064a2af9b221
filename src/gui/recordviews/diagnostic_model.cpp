/*
 * Turns a filter text into a list of parameter indices and serves those parameters as a flat table
 * of names and values. A row is resolved in two steps: the visible list gives the parameter index,
 * and that index then addresses both the metadata and the record's values. Metadata has to be set
 * before a record, because a record that arrives without metadata is ignored.
 */
#include "gui/recordviews/diagnostic_model.h"

#include "data/store/record.h"

#include <cmath>

namespace {

const QChar kMinusSign(0x2212);

bool containsWord(const Spectrometer::SystemVariable &parameter, const QString &name,
                  const QString &word)
{
    return name.contains(word, Qt::CaseInsensitive) ||
           parameter.unit.contains(word, Qt::CaseInsensitive) ||
           parameter.name.contains(word, Qt::CaseInsensitive);
}

} // namespace

QVector<int> filterParameters(const Spectrometer::RecordMetadata *metadata, const QString &filter)
{
    QVector<int> visible;
    if (!metadata) {
        return visible;
    }
    const QStringList words = filter.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (int p = 0; p < metadata->parameters.size(); ++p) {
        const auto &parameter = metadata->parameters.at(p);
        if (!parameter) {
            continue;
        }
        QString name = parameter->desc;
        // Lets a typed "-" match names written with U+2212. The copy is changed, so the displayed
        // name keeps its own sign.
        name.replace(kMinusSign, QLatin1Char('-'));
        bool excluded = false;
        for (const QString &word : words) {
            if (word.startsWith(QLatin1Char('!'))) {
                const QString rest = word.mid(1);
                // A lone "!" excludes nothing, so the list does not go empty while a negated word
                // is still being typed.
                excluded = !rest.isEmpty() && containsWord(*parameter, name, rest);
            } else {
                excluded = !containsWord(*parameter, name, word);
            }
            if (excluded) {
                break;
            }
        }
        if (!excluded) {
            visible.append(p);
        }
    }
    return visible;
}

DiagnosticModel::DiagnosticModel(QObject *parent)
    : RecordViews::RecordTableModel({QStringLiteral("Name"), QStringLiteral("Value")}, parent),
      m_roles{Qt::DisplayRole, Qt::TextAlignmentRole}
{
}

void DiagnosticModel::setMetadata(const std::shared_ptr<Spectrometer::RecordMetadata> &metadata,
                                  const QVector<int> &visible)
{
    // Skipping the reset when nothing changed spares attached views the loss of their selection
    // and current row.
    if (metadata == m_metadata && visible == m_visible) {
        return;
    }
    beginResetModel();
    m_visible = visible;
    if (metadata != m_metadata) {
        m_record.reset();
        m_metadata = metadata;
        m_parameterCount = m_metadata ? m_metadata->parameters.size() : 0;
    }
    endResetModel();
}

void DiagnosticModel::setRecord(const std::shared_ptr<Record> &record)
{
    if (!m_metadata) {
        return;
    }
    m_record = record;
    // A record without data passes this check and is kept; its values then show as blank.
    if (m_record && m_record->data &&
        m_record->data->params.size() != static_cast<std::size_t>(m_parameterCount)) {
        m_record.reset();
    }
    // With no rows, size() - 1 would be -1 and the range would have no valid end. Only the value
    // column depends on the record.
    if (!m_visible.isEmpty()) {
        emit dataChanged(index(0, 1), index(m_visible.size() - 1, 1), m_roles);
    }
}

int DiagnosticModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() || !m_metadata ? 0 : m_visible.size();
}

QVariant DiagnosticModel::data(const QModelIndex &index, int role) const
{
    if (!m_metadata || !index.isValid() || index.row() >= m_visible.size()) {
        return QVariant();
    }
    const int p = m_visible.at(index.row());
    // value() gives a null pointer for an index outside the list, so one check covers both that
    // and an empty entry.
    const auto parameter = m_metadata->parameters.value(p);
    if (!parameter) {
        return QVariant();
    }
    switch (role) {
    case Qt::DisplayRole:
        if (index.column() == 0) {
            return parameter->unit.isEmpty()
                       ? parameter->desc
                       : QStringLiteral("%1 (%2)").arg(parameter->desc, parameter->unit);
        }
        if (m_record && m_record->data &&
            static_cast<std::size_t>(p) < m_record->data->params.size()) {
            const double value = m_record->data->params[static_cast<std::size_t>(p)];
            if (!std::isnan(value)) {
                // Five significant digits: 1234.567 gives "1234.6" and 123456 gives "1.2346e+05".
                // NaN leaves the cell empty.
                return QString::number(value, 'g', 5);
            }
        }
        return QVariant();
    case Qt::TextAlignmentRole:
        return index.column() == 0 ? int(Qt::AlignLeft) : int(Qt::AlignRight);
    // The key is returned for either column; DiagnosticView uses it to identify the parameter
    // behind an index.
    case Qt::UserRole:
        return parameter->name;
    default:
        return QVariant();
    }
}

#include "moc_diagnostic_model.cpp"
