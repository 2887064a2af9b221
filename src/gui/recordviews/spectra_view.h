#pragma once

// The "Distribution plot" dock: the shown record's spectra as size distributions, one plot per
// spectrum kind or one per opmode, with a settings window and a copy of the spectra as text.

#include "gui/recordviews/record_view.h"
#include "gui/recordviews/result_plot.h"

#include <QMap>
#include <QPointer>
#include <QVariant>

class QBoxLayout;
class QScrollArea;
class QVBoxLayout;

namespace RecordViews {

class SpectraViewDialog;

// Tab-separated text of the record's spectra sorted by kind, each under a "### title at time ###"
// line; "No data" without a record.
QString spectraClipboardText(const Record *record, const PlotOptions &options,
                             const UiInfo &uiInfo);

class SpectraView final : public RecordView
{
    Q_OBJECT

public:
    SpectraView(std::shared_ptr<UiInfo> uiInfo, QWidget *parent = nullptr,
                Qt::WindowFlags flags = Qt::WindowFlags());

    // The options by name, the autoscale and log flags, smoothing and the layout.
    [[nodiscard]] QVariant saveWindowSetup() const;
    // Missing or unknown entries keep the current option; the plots are redrawn once, at the
    // end.
    void restoreWindowSetup(const QVariant &setup);

    [[nodiscard]] const QMap<QString, ResultPlot *> &plots() const { return m_plots; }
    [[nodiscard]] const std::shared_ptr<PlotOptions> &options() const { return m_options; }
    [[nodiscard]] bool singlePlot() const { return m_singlePlot; }
    [[nodiscard]] SpectraViewDialog *dialog() const { return m_dialog; }
    [[nodiscard]] QBoxLayout *plotLayout() const { return m_plotLayout; }

public slots:
    void copySpectraToClipboard();
    void setVerticalScaleLog(bool b);
    // The fixed quantity is kept while autoscale is on.
    void setHorizontalQuantity(bool autoscale, SpectMath::DistributionScale scale);
    void setVerticalQuantity(SpectMath::ConcentrationType type);
    void setDistributionType(SpectMath::DistributionType type);
    void setSmoothingCoef(double coef);
    void setSinglePlot(bool b);
    void showDialog();
    // Deletes every plot; the next record brings them back.
    void updateSetup() override;

protected:
    void updateView(std::shared_ptr<Record> record) override;
    void resizeEvent(QResizeEvent *event) override;
    // Below it a plot's titles and labels no longer fit: the view scrolls instead.
    [[nodiscard]] QSize minimumPlotSize(const ResultPlot *plot) const;

private:
    // Side by side or one below the other, as the shown plots fit the dock.
    void arrangePlots();
    // After an options change, unless a window setup is being restored.
    void redrawPlots();

    QMap<QString, ResultPlot *> m_plots; // children of the inner widget
    QWidget *m_inner = nullptr;
    QVBoxLayout *m_innerLayout = nullptr;
    QWidget *m_toolBar = nullptr;
    QBoxLayout *m_plotLayout = nullptr;
    QScrollArea *m_scrollArea = nullptr; // child of m_inner
    QWidget *m_plotsWidget = nullptr;    // the scroll area's widget, parent of the plots
    std::shared_ptr<PlotOptions> m_options;
    QPointer<SpectraViewDialog> m_dialog;
    bool m_restoring = false;
    bool m_singlePlot = false;
};

} // namespace RecordViews
