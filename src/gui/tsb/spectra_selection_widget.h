#pragma once

// The popup list from which a view picks the spectrum kinds it shows: one row per described kind
// with its colour and title, any number selected, reported as a set of kind hashes.

#include <QPixmap>
#include <QSet>
#include <QWidget>

#include <memory>

class QItemSelection;
class QListView;
class QStandardItemModel;
class UiInfo;

namespace Tsb {

// A filled square of that colour with a one-pixel border darkened by factor 200.
[[nodiscard]] QPixmap colorSwatch(QSize size, QColor colour);

class SpectraSelectionWidget final : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kHashRole = Qt::UserRole + 1;

    explicit SpectraSelectionWidget(bool popup, QWidget *parent = nullptr);

    void setUiInfo(std::shared_ptr<UiInfo> uiInfo);
    // Shows the popup under the button's bottom-left corner, or hides it. The button first gets
    // a release: the popup takes the mouse, and the button would otherwise stay down.
    void showBelow(QWidget *button, bool show);
    [[nodiscard]] const QSet<QString> &selectedSpectra() const { return m_selected; }
    [[nodiscard]] QListView *listView() const { return m_list; }

signals:
    void visibilityChanged(bool visible);
    void selectionChanged(QSet<QString> set);

public slots:
    void updateSpectrumList();
    void setSelectedSpectra(QSet<QString> set);
    void modelSelectionChanged(const QItemSelection &selected, const QItemSelection &deselected);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void selectFromSet();

    QStandardItemModel *m_model = nullptr;
    QListView *m_list = nullptr;
    std::shared_ptr<UiInfo> m_uiInfo;
    QSet<QString> m_selected;
    bool m_updating = false;
};

} // namespace Tsb
