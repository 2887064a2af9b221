/*
 * Shows voltage, raw current, current and its error per electrometer as a flat table, and writes
 * the same quantities as comma-separated text for the clipboard. Metadata decides the rows and has
 * to reach the model before a record, which then only changes the cell contents. Missing values
 * travel as NaN and end as blank cells. The view also manages the column widths:
 * fitColumnsToContents() runs after setup, record and size changes, and a shared flag separates
 * its own resizing from the user's, whose widths it respects. Selecting, double-clicking and the
 * context menu pass row numbers on as electrometer indexes.
 */
#include "gui/recordviews/electrometers_view.h"

#include "gui/recordviews/result_data.h"
#include "gui/icons/icons.h"
#include "data/store/record.h"
#include "data/store/ui_info.h"

#include "toval/time_text.h"
#include "toval/nan.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QHeaderView>
#include <QScrollBar>
#include <QStyle>
#include <QTextStream>
#include <QTreeView>

#include <algorithm>
#include <cmath>

namespace {

using Vector = boost::numeric::ublas::vector<double>;

// Name under which selectParameter() publishes the row of the current electrometer.
const QString kSelectedElectrometerVariable = QStringLiteral("elmview_selected_parameter");

// Negative rows reach no value either: as a size they lie past every end.
double at(const Vector &values, int i)
{
    return RecordViews::valueOrNan(values, static_cast<std::size_t>(i));
}

// "begin_time," and the local time twice: as data text with its offset and for reading.
void writeTimeLine(QTextStream &out, const char *label, const boost::posix_time::ptime &time,
                   const boost::posix_time::time_duration &offset)
{
    // Both texts are made from the shifted time: 10:00 with an offset of two hours appears as
    // 12:00 in each.
    const boost::posix_time::ptime local = time + offset;
    out << label << ',' << timeToText(local) << utcOffsetText(offset) << ','
        << formatTime(local, QStringLiteral("%d. %B %Y %H:%M:%S")) << '\n';
}

// One line of cells; `present` decides per electrometer whether the cell holds `value`.
template <typename Present, typename Value>
void writeCells(QTextStream &out, const char *label, std::size_t count, Present present,
                Value value)
{
    out << label;
    for (std::size_t i = 0; i < count; ++i) {
        // The comma is written even for an absent value, which keeps later cells under their
        // electrometer: 1.5, nothing and 2 come out as "1.5,,2" after the label's comma. Numbers
        // have QTextStream's default of six significant digits.
        out << ',';
        const int index = static_cast<int>(i);
        if (present(index)) {
            out << value(index);
        }
    }
    out << '\n';
}

} // namespace

// Builds lines that each start with a label: operating mode, times, electrometer names, then one
// line per quantity. Without a record head the mode is looked up as -1 and the time lines are left
// out.
QString electrometerClipboardText(const Record &record,
                                  const Spectrometer::RecordMetadata &metadata)
{
    QString text;
    QTextStream out(&text);
    const Spectrometer::RecordHead *head = record.head.get();
    out << "opmode," << metadata.opmode(head ? head->opmode : -1).name << '\n';
    if (head) {
        writeTimeLine(out, "begin_time", head->beginTime, head->beginUtcOffset);
        // A record without an end time gets no end_time line.
        if (!head->endTime.is_not_a_date_time()) {
            writeTimeLine(out, "end_time", head->endTime, head->endUtcOffset);
        }
    }
    out << "electrometer";
    for (const QString &name : metadata.electrometerNames) {
        out << ',' << name;
    }
    out << '\n';

    // The four labels are written even without data, so the text has its quantity lines in either
    // case.
    if (!record.data) {
        out << "current\nerror\nvoltage\nraw_current\n";
        return text;
    }
    const Spectrometer::RecordData &d = *record.data;
    const auto currentKnown = [&](int i) { return !std::isnan(at(d.cur, i)); };
    writeCells(out, "current", d.cur.size(), currentKnown, [&](int i) { return at(d.cur, i); });
    const auto variance = [&](int i) {
        return i < 0 ? Toval::kNaN : Spectrometer::measuredCurrentVariance(d, std::size_t(i));
    };
    // The error is the root of the variance, 0.5 for a variance of 0.25, and is written only
    // beside a known current.
    writeCells(
        out, "error", d.curvar.size(),
        [&](int i) { return currentKnown(i) && !std::isnan(variance(i)); },
        [&](int i) { return std::sqrt(variance(i)); });
    // Counted by the currents, like the raw currents below, so the lines have equally many cells;
    // a shorter voltage vector reads as NaN at its end and leaves blanks.
    writeCells(
        out, "voltage", d.cur.size(), [&](int i) { return !std::isnan(at(d.volt, i)); },
        [&](int i) { return at(d.volt, i); });
    writeCells(
        out, "raw_current", d.cur.size(), [&](int i) { return !std::isnan(at(d.rawcur, i)); },
        [&](int i) { return at(d.rawcur, i); });
    return text;
}

QString electrometerValueText(double value)
{
    if (std::isnan(value)) {
        return QString();
    }
    // Negative zero compares equal too, so it is shown without a sign.
    if (value == 0) {
        return QStringLiteral("0");
    }
    // Fixed decimals would round a small value to "0.000" or "-0.000".
    if (std::abs(value) >= 0.1) {
        return QString::number(value, 'f', 3);
    }
    return QString::number(value, 'g', 3);
}

// The order of the headings is binding: data(), setRecord() and the view's width code address the
// columns by the numbers 0 to 4.
ElectrometersModel::ElectrometersModel(QObject *parent)
    : RecordViews::RecordTableModel({QStringLiteral("#"), QStringLiteral("U (V)"),
                                     QStringLiteral("Iraw (fA)"), QStringLiteral("I (fA)"),
                                     QStringLiteral("Ierr (fA)")},
                                    parent)
{
}

// A full reset, because the number of rows may change. The record is dropped along with the old
// metadata, so values stay blank until setRecord() is called again.
void ElectrometersModel::setMetadata(const std::shared_ptr<Spectrometer::RecordMetadata> &metadata)
{
    beginResetModel();
    m_record.reset();
    m_metadata = metadata;
    endResetModel();
}

void ElectrometersModel::setRecord(const std::shared_ptr<Record> &record)
{
    // Without metadata there are no rows to fill, and the record is not kept for later.
    if (!m_metadata) {
        return;
    }
    m_record = record;
    // Only the value columns are announced, as the names depend on the metadata alone. Rows stay
    // in place, so selection and scroll position survive a change of record. An empty table has no
    // last row to build an index for.
    if (rowCount() > 0) {
        emit dataChanged(index(0, 1), index(rowCount() - 1, 4));
    }
}

int ElectrometersModel::rowCount(const QModelIndex &parent) const
{
    // Rows have no children; this answer for a valid parent keeps the tree view flat.
    return parent.isValid() || !m_metadata ? 0 : m_metadata->electrometerNames.size();
}

QVariant ElectrometersModel::data(const QModelIndex &index, int role) const
{
    if (!m_metadata || !index.isValid()) {
        return QVariant();
    }
    const int r = index.row();
    switch (role) {
    case Qt::DisplayRole: {
        if (index.column() == 0) {
            return m_metadata->electrometerNames.value(r);
        }
        if (index.column() > 4 || !m_record) {
            return QVariant();
        }
        // Stays NaN for a record without data, which gives blank cells.
        double value = Toval::kNaN;
        if (const Spectrometer::RecordData *d = m_record->data.get()) {
            switch (index.column()) {
            case 1:
                value = at(d->volt, r);
                break;
            case 2:
                value = at(d->rawcur, r);
                break;
            case 3:
                value = at(d->cur, r);
                break;
            default:
                // Blank while the offsets are unknown: the variance then stands for them, not
                // for the current's spread.
                if (r >= 0) {
                    value = std::sqrt(Spectrometer::measuredCurrentVariance(*d, std::size_t(r)));
                }
                break;
            }
        }
        return electrometerValueText(value);
    }
    case Qt::TextAlignmentRole:
        return index.column() == 0 ? int(Qt::AlignLeft) : int(Qt::AlignRight);
    // The row number is the same for every column, so it does not matter which cell of a row
    // became current.
    case Qt::UserRole:
        return r;
    default:
        return QVariant();
    }
}

namespace RecordViews {

ElectrometersView::ElectrometersView(std::shared_ptr<UiInfo> uiInfo, QWidget *parent,
                                     Qt::WindowFlags flags)
    : RecordView(std::move(uiInfo), parent, flags), m_model(new ElectrometersModel(this))
{
    setWindowTitle(QStringLiteral("Electrometer signals"));
    m_treeView = new QTreeView(this);
    setWidget(m_treeView);
    m_treeView->setRootIsDecorated(false);
    m_treeView->setModel(m_model);
    m_treeView->setIndentation(10);
    m_treeView->setAllColumnsShowFocus(true);
    m_treeView->setSelectionMode(QAbstractItemView::ExtendedSelection);

    auto *plotAction = new QAction(loadIcon(QStringLiteral("add-plot")),
                                   QStringLiteral("Plot selected electrometers"), m_treeView);
    connect(plotAction, &QAction::triggered, this, &ElectrometersView::showSelectedPlots);
    m_treeView->addAction(plotAction);
    m_copyAction = new QAction(loadIcon(QStringLiteral("clipboard-copy")),
                               QStringLiteral("Copy all currents to clipboard"), m_treeView);
    connect(m_copyAction, &QAction::triggered, this, &ElectrometersView::copyToClipboard);
    m_treeView->addAction(m_copyAction);
    m_treeView->setContextMenuPolicy(Qt::ActionsContextMenu);

    QHeaderView *header = m_treeView->header();
    // A stretched last column would take up spare width by itself and interfere with the widths
    // set below and in fitColumnsToContents().
    header->setStretchLastSection(false);
    const QFontMetrics metrics(font());
    header->resizeSection(0, metrics.horizontalAdvance(QStringLiteral("pos")) + 15);
    header->resizeSection(1, metrics.horizontalAdvance(QStringLiteral("00.000")) + 10);
    for (int column = 2; column <= 4; ++column) {
        header->resizeSection(column, metrics.horizontalAdvance(QStringLiteral("0000.000")) + 10);
    }

    // Connected after the starting widths are set; otherwise columnResized() would take them for
    // widths chosen by the user.
    connect(header, &QHeaderView::sectionResized, this, &ElectrometersView::columnResized);
    m_treeView->viewport()->installEventFilter(this);

    // Fetched after setModel(), which gives the view a new selection model. Setting another model
    // later would require fetching and connecting it again.
    m_selectionModel = m_treeView->selectionModel();
    connect(m_selectionModel, &QItemSelectionModel::currentChanged, this,
            &ElectrometersView::selectParameter);
    connect(m_treeView, &QTreeView::doubleClicked, this, &ElectrometersView::activateChannel);
}

QString ElectrometersView::settingsKey() const
{
    return QStringLiteral("electrometers");
}

void ElectrometersView::updateSetup()
{
    m_metadata = uiInfo() ? uiInfo()->description.metadata : nullptr;
    // The model needs the new names before the columns are fitted to them.
    m_model->setMetadata(m_metadata);
    m_treeView->expandAll();
    fitColumnsToContents();
}

void ElectrometersView::updateView(std::shared_ptr<Record> record)
{
    m_model->setRecord(record);
    fitColumnsToContents();
}

// Works in two passes: first it widens columns that are too narrow for their contents, then it
// takes back spare width if the table is wider than the viewport. Afterwards no column has been
// narrowed below its contents by this method, so some excess may remain.
void ElectrometersView::fitColumnsToContents()
{
    QHeaderView *header = m_treeView->header();
    // Makes columnResized() ignore the resizing done here; it has to be cleared at the end, or
    // later drags by the user would go unnoticed.
    m_sizingColumns = true;
    QVector<int> contents(header->count(), 0);
    for (int column = 0; column < header->count(); ++column) {
        if (header->isSectionHidden(column)) {
            continue;
        }
        // The cast is needed because QTreeView makes sizeHintForColumn() protected while the base
        // class has it public; the call is virtual and still reaches the tree view's version.
        contents[column] =
            std::max(header->sectionSizeHint(column),
                     static_cast<QAbstractItemView *>(m_treeView)->sizeHintForColumn(column));
        // Only a column narrowed by hand may stay too small. One that was widened by hand still
        // grows when its contents outgrow it.
        if (!m_narrowedByHand.contains(column) && header->sectionSize(column) < contents[column]) {
            header->resizeSection(column, contents[column]);
        }
    }
    // The visible width is known only once the table is shown.
    int excess = m_treeView->isVisible() ? header->length() - m_treeView->viewport()->width() : 0;
    // Goes from right to left. With an excess of 20, a last column 70 wide with contents of 55
    // gives 15, and the column before it gives the remaining 5 if it can. Columns sized by hand
    // keep their width.
    for (int column = header->count() - 1; column >= 0 && excess > 0; --column) {
        if (header->isSectionHidden(column) || m_resizedByHand.contains(column)) {
            continue;
        }
        const int spare = header->sectionSize(column) - contents[column];
        if (spare > 0) {
            const int given = std::min(spare, excess);
            header->resizeSection(column, header->sectionSize(column) - given);
            excess -= given;
        }
    }
    m_sizingColumns = false;
}

// Computes the width at which every visible column fits whole, from contents rather than present
// widths, except for columns sized by hand.
int ElectrometersView::wholeTableWidth() const
{
    const QHeaderView *header = m_treeView->header();
    // As the item delegate lays out a cell: the text and a margin each side.
    const int textMargin =
        style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, m_treeView) + 1;
    const int valueWidth =
        m_treeView->fontMetrics().horizontalAdvance(QStringLiteral("-0000.000")) + 2 * textMargin;
    int width = 0;
    for (int column = 0; column < header->count(); ++column) {
        if (header->isSectionHidden(column)) {
            continue;
        }
        if (m_resizedByHand.contains(column)) {
            width += header->sectionSize(column);
            continue;
        }
        int need =
            std::max(header->sectionSizeHint(column),
                     static_cast<QAbstractItemView *>(m_treeView)->sizeHintForColumn(column));
        // Value columns get room for a long negative number whatever the record holds, so the
        // result does not grow and shrink with ordinary values.
        if (column > 0) {
            need = std::max(need, valueWidth);
        }
        width += need;
    }
    const int rows = m_model->rowCount();
    const int rowsHeight =
        header->height() +
        (rows > 0 ? rows * static_cast<QAbstractItemView *>(m_treeView)->sizeHintForRow(0) : 0);
    // Counts the scroll bar also when it is not visible yet but the rows will need it: 24 rows of
    // 20 pixels and a header of 24 make 504, too much for a view 400 high.
    if (m_treeView->verticalScrollBar()->isVisible() || rowsHeight > m_treeView->height()) {
        width += style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_treeView);
    }
    return width + 2 * m_treeView->frameWidth();
}

void ElectrometersView::columnResized(int column, int oldSize, int newSize)
{
    if (m_sizingColumns) {
        return;
    }
    // Any manual change protects the column from giving up width; a narrowing also exempts it from
    // being widened. Widening it again later does not undo the second mark.
    m_resizedByHand.insert(column);
    if (newSize < oldSize) {
        m_narrowedByHand.insert(column);
    }
}

bool ElectrometersView::eventFilter(QObject *watched, QEvent *event)
{
    // Only narrows columns, so the resizes it causes come to rest.
    if (watched == m_treeView->viewport() && event->type() == QEvent::Resize) {
        // The excess is measured against the viewport's width, so a change of it calls for a new
        // fit.
        fitColumnsToContents();
    }
    return RecordView::eventFilter(watched, event);
}

void ElectrometersView::copyToClipboard()
{
    // With nothing to copy, the clipboard keeps its former contents.
    if (!m_metadata || !record()) {
        return;
    }
    QApplication::clipboard()->setText(electrometerClipboardText(*record(), *m_metadata));
}

// An invalid index, as after the selection model is cleared, sets the variable to an invalid
// QVariant, because data() returns that for it.
void ElectrometersView::selectParameter(const QModelIndex &newindex, const QModelIndex &)
{
    if (uiInfo()) {
        uiInfo()->setVariable(kSelectedElectrometerVariable, m_model->data(newindex, Qt::UserRole));
    }
}

void ElectrometersView::activateChannel(const QModelIndex &index)
{
    if (uiInfo() && index.isValid()) {
        emit uiInfo()->requestElectrometerScatterplot(index.row());
    }
}

// Requests one scatter plot per selected row, then clears the selection. Clearing also resets the
// current index, which calls selectParameter() with an invalid one.
void ElectrometersView::showSelectedPlots()
{
    if (uiInfo()) {
        for (const QModelIndex &index : m_selectionModel->selectedRows()) {
            emit uiInfo()->requestElectrometerScatterplot(index.row());
        }
    }
    m_selectionModel->clear();
}

QVariant ElectrometersView::saveWindowSetup() const
{
    return saveHeaderState(*m_treeView->header());
}

void ElectrometersView::restoreWindowSetup(const QVariant &setup)
{
    // The stored widths may come from a setup made for other names and numbers (the built-in
    // default among them): they are a starting point that is widened to what is shown.
    m_sizingColumns = true;
    restoreHeaderState(*m_treeView->header(), setup);
    // Voltage and raw current are shown even if the stored state had them hidden. showSection()
    // can report a size change, so it runs while the flag is still set.
    m_treeView->header()->showSection(1);
    m_treeView->header()->showSection(2);
    m_sizingColumns = false;
    // The marks belong to the widths just replaced. They must go before the fit, or columns once
    // narrowed by hand would not be widened to their contents.
    m_narrowedByHand.clear();
    m_resizedByHand.clear();
    fitColumnsToContents();
}

} // namespace RecordViews

#include "moc_electrometers_view.cpp"
