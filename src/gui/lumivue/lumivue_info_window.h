#pragma once

// The viewer's "Spectrum information" window: the spectrum kinds of the loaded data with their
// colour, comment, short id and inverter. Colours and comments go straight into the shared
// UiInfo; discarding a kind is only requested from the viewer window.

#include "gui/lumivue/reinversion/reinversion_controller.h"

#include "spectra/spectrum_info.h"

#include <QHash>
#include <QString>
#include <QWidget>

#include <map>
#include <memory>

class QItemSelectionModel;
class QPushButton;
class QSortFilterProxyModel;
class QStandardItemModel;
class QTreeView;
class UiInfo;

class LumivueInfoWindow : public QWidget
{
    Q_OBJECT

public:
    using PartialKinds = ReinversionController::PartialKinds;

    LumivueInfoWindow(std::shared_ptr<UiInfo> uiInfo, QWidget *parent = nullptr);

    // The kinds of the selected rows, in selection order.
    [[nodiscard]] QList<SpectMath::SpectrumInfoPointer> selectedSpectra() const;

    // Marks these kinds as partly reinverted.
    void setPartialKinds(const PartialKinds &kinds);

    [[nodiscard]] QTreeView *treeView() const { return m_treeView; }
    [[nodiscard]] QStandardItemModel *model() const { return m_model; }
    [[nodiscard]] QSortFilterProxyModel *proxy() const { return m_proxy; }
    [[nodiscard]] QItemSelectionModel *selectionModel() const { return m_selection; }

signals:
    void requestSpectrumRemove(const SpectMath::SpectrumInfo *spectrum);

public slots:
    void updateModel();
    void selectionChanged();
    void deleteSpectrum();
    void changeSpectrumColor();
    void renameSpectrum();

protected:
    // The standard dialogs; tests answer them. An invalid colour or a false *ok is a cancel.
    virtual QColor askColor(const QColor &current, const QString &title);
    virtual QString askComment(const QString &proposed, bool *ok);

private:
    // Widens the window, up to the screen, so the columns fit without scrolling.
    void fitWidthToColumns();

    std::shared_ptr<UiInfo> m_uiInfo;
    QTreeView *m_treeView = nullptr;
    QPushButton *m_renameButton = nullptr;
    QPushButton *m_colorButton = nullptr;
    QPushButton *m_deleteButton = nullptr;
    QPushButton *m_closeButton = nullptr;
    QStandardItemModel *m_model = nullptr;
    QSortFilterProxyModel *m_proxy = nullptr;
    QItemSelectionModel *m_selection = nullptr;
    // Key: the kind's address.
    QHash<quint64, SpectMath::SpectrumInfoPointer> m_kinds;
    PartialKinds m_partial;
};
