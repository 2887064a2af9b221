#pragma once

// The "Electrometer signals" dock: one row per electrometer with its name, voltage, raw
// current, current and current error in the shown record; copies the whole record's
// electrometer data as comma-separated text and asks the time-series browser for plots.

#include "gui/recordviews/record_table.h"
#include "gui/recordviews/record_view.h"

#include "records/record_metadata.h"

#include <QSet>

class QAction;
class QItemSelectionModel;
class QTreeView;

// The record's electrometer data as the clipboard gets it: opmode, times, then one line per
// quantity with a cell per electrometer ("," alone for NaN or a missing entry).
QString electrometerClipboardText(const Record &record,
                                  const Spectrometer::RecordMetadata &metadata);

// One value of the table: three decimals from 0.1 up, three significant digits below (a demo's
// currents are about 1e-4 fA), "0" for zero of either sign, empty for NaN.
QString electrometerValueText(double value);

class ElectrometersModel final : public RecordViews::RecordTableModel
{
    Q_OBJECT

public:
    explicit ElectrometersModel(QObject *parent = nullptr);

    // Drops the shown record.
    void setMetadata(const std::shared_ptr<Spectrometer::RecordMetadata> &metadata);
    void setRecord(const std::shared_ptr<Record> &record);

    [[nodiscard]] int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    // Numbers as electrometerValueText writes them; an electrometer beyond a short vector has an
    // empty cell.
    [[nodiscard]] QVariant data(const QModelIndex &index,
                                int role = Qt::DisplayRole) const override;

private:
    std::shared_ptr<Record> m_record;
    std::shared_ptr<Spectrometer::RecordMetadata> m_metadata;
};

namespace RecordViews {

class ElectrometersView final : public RecordView
{
    Q_OBJECT

public:
    ElectrometersView(std::shared_ptr<UiInfo> uiInfo, QWidget *parent = nullptr,
                      Qt::WindowFlags flags = Qt::WindowFlags());

    [[nodiscard]] virtual QString settingsKey() const;

    [[nodiscard]] QVariant saveWindowSetup() const;
    // Columns "U (V)" and "Iraw (fA)" are shown whatever the stored state says, and every
    // column is widened to its contents when the stored widths would cut them.
    void restoreWindowSetup(const QVariant &setup);

    // The width the dock needs to show every shown column whole: the widest of its header, its
    // cells and a value of up to four digits before the point, with a vertical scroll bar where
    // the rows overflow.
    [[nodiscard]] int wholeTableWidth() const;

    [[nodiscard]] QTreeView *treeView() const { return m_treeView; }
    [[nodiscard]] ElectrometersModel *model() const { return m_model; }

public slots:
    // Without metadata or a shown record the clipboard stays as it is.
    void copyToClipboard();
    void selectParameter(const QModelIndex &newindex, const QModelIndex &oldindex);
    void activateChannel(const QModelIndex &index);
    void showSelectedPlots();
    void updateSetup() override;

    bool eventFilter(QObject *watched, QEvent *event) override;

protected:
    void updateView(std::shared_ptr<Record> record) override;

private:
    // Widens each shown column that the user has not narrowed by hand to its header and cells.
    // While the table is wider than its visible part, columns wider than their contents (and
    // not resized by hand) give back the excess, last column first, so that no column is cut.
    void fitColumnsToContents();
    void columnResized(int column, int oldSize, int newSize);

    QTreeView *m_treeView = nullptr;
    ElectrometersModel *m_model = nullptr; // child of the view
    QItemSelectionModel *m_selectionModel = nullptr;
    QAction *m_copyAction = nullptr;
    std::shared_ptr<Spectrometer::RecordMetadata> m_metadata;
    // Columns narrowed, or resized at all, by hand since the last window setup was restored.
    QSet<int> m_narrowedByHand;
    QSet<int> m_resizedByHand;
    bool m_sizingColumns = false;
};

} // namespace RecordViews
