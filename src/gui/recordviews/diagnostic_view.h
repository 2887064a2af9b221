#pragma once

// The "Record variable list" dock: every record parameter with its value in the shown record,
// a word filter, plot requests to the time-series browser, copying to the clipboard and, in the
// measurement program, a request to set an averaged instrument variable.

#include "gui/recordviews/record_view.h"

#include <QModelIndex>
#include <QVariant>
#include <QVector>

class DiagnosticModel;
class QAction;
class QItemSelectionModel;
class QLineEdit;
class QToolButton;
class QTreeView;

namespace Spectrometer {
struct RecordMetadata;
}

namespace RecordViews {

class DiagnosticView final : public RecordView
{
    Q_OBJECT

public:
    DiagnosticView(std::shared_ptr<UiInfo> uiInfo, QWidget *parent = nullptr,
                   Qt::WindowFlags flags = Qt::WindowFlags());

    // The request action is shown only in the measurement program (mode 1).
    void setMode(int mode) override;

    [[nodiscard]] QVariant saveWindowSetup() const;
    void restoreWindowSetup(const QVariant &setup);

    [[nodiscard]] QTreeView *treeView() const { return m_treeView; }
    [[nodiscard]] DiagnosticModel *model() const { return m_model; }
    [[nodiscard]] QLineEdit *filterEdit() const { return m_filterEdit; }
    [[nodiscard]] QToolButton *clearButton() const { return m_clearButton; }
    [[nodiscard]] QAction *copyAction() const { return m_copyAction; }
    [[nodiscard]] QAction *requestAction() const { return m_requestAction; }
    [[nodiscard]] const QVector<int> &visibleParameters() const { return m_visible; }

    bool eventFilter(QObject *watched, QEvent *event) override;

signals:
    void requestVariable(QString name, QVariant value);

public slots:
    void selectParameter(const QModelIndex &newindex, const QModelIndex &oldindex);
    void activateParameter(const QModelIndex &index);
    void setFilter(const QString &filter);
    void clearFilter();
    void showSelectedPlots();
    void copyParameterValues();
    void showRequestVariable();
    void updateSetup() override;

protected:
    void updateView(std::shared_ptr<Record> record) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void applyFilter();
    // The names whole where the view is wide enough, and room left for a value beside them.
    void fitNameColumn();

    QTreeView *m_treeView = nullptr;
    DiagnosticModel *m_model = nullptr; // child of the view
    QItemSelectionModel *m_selectionModel = nullptr;
    QLineEdit *m_filterEdit = nullptr;
    QString m_filter;
    std::shared_ptr<Spectrometer::RecordMetadata> m_metadata;
    QVector<int> m_visible;
    QToolButton *m_clearButton = nullptr;
    QAction *m_copyAction = nullptr;
    QAction *m_requestAction = nullptr;
    // A width the user gave the name column stays.
    bool m_fittingNames = false;
    bool m_namesSizedByHand = false;
};

} // namespace RecordViews
