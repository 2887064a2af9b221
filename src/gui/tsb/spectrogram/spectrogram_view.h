#pragma once

// The browser's spectrogram view: one spectrogram row per visible spectrum kind, each with its
// size axis, under a tool row with the kind selection, the options (colormap, gap filling,
// background, smoothing) and the colour limits around a colour bar. Saved as type "spectrogram".

#include "gui/tsb/core/colormap.h"
#include "gui/tsb/multi_plot_view.h"
#include "gui/tsb/spectrogram/spectrogram_plot.h"
#include "gui/tsb/view_factory.h"

#include <QHash>
#include <QPair>
#include <QPointer>
#include <QSet>

#include <utility>

class ExpSpinBox;
class QAction;
class QActionGroup;
class QDoubleSpinBox;
class QFrame;
class QLabel;
class QToolButton;

class QTimer;

namespace Tsb {

class Colorbar;
class SpectraSelectionWidget;
class VerticalScaleWidget;

// Where the colour range of the central 95 % of a histogram over [-20, 20] in 4000 bins lies:
// (lower, upper) as base-10 logarithms in steps of 0.01; nothing to fit when lower >= upper or
// the histogram is empty.
[[nodiscard]] std::pair<double, double> fittedColorLimits(const std::vector<std::int64_t> &total);

// The limits that fit the values a spectrogram shows in colour, from two such histograms: of the
// values well above their uncertainty, and of all positive values. The first is fitted when it
// holds at least half of the shown values, so that a little noise does not stretch the range;
// otherwise the second, since values mostly within their uncertainty (a block measured before
// any offsets, an instrument at rest) are what the plot shows.
[[nodiscard]] std::pair<double, double> shownColorLimits(const std::vector<std::int64_t> &certain,
                                                         const std::vector<std::int64_t> &shown);

// Whether limits fitted to the data in view differ enough from those in force for an automatic
// fit to replace them: by more than a factor of two at either end. Smaller changes, as every
// new block brings, leave the colours alone.
[[nodiscard]] bool colorLimitsMoved(std::pair<double, double> inForce,
                                    std::pair<double, double> fitted);

class SpectrogramView final : public MultiPlotView<SpectrogramPlot>, public SpectrogramControls
{
    Q_OBJECT

public:
    using Row = QPair<QPointer<VerticalScaleWidget>, QPointer<SpectrogramPlot>>;

    explicit SpectrogramView(QWidget *parent = nullptr);

    [[nodiscard]] QVariant settings() const override;
    void restoreSettings(QVariant settings) override;
    void setUiInfo(std::shared_ptr<UiInfo> uiInfo) override;
    void showSpectrum(SpectMath::SpectrumInfoPointer kind) override;
    // An unknown or the current name changes nothing.
    void setColormap(const QString &name);

    [[nodiscard]] const QList<Row> &rows() const { return m_rows; }
    [[nodiscard]] const QString &colormapName() const { return m_colormapName; }
    [[nodiscard]] double colorLower() const { return m_lower; }
    [[nodiscard]] double colorUpper() const { return m_upper; }
    [[nodiscard]] Colorbar *colorbar() const { return m_colorbar; }
    [[nodiscard]] ExpSpinBox *lowSpin() const { return m_lowSpin; }
    [[nodiscard]] ExpSpinBox *highSpin() const { return m_highSpin; }
    [[nodiscard]] QFrame *emptyFrame() const { return m_emptyFrame; }
    [[nodiscard]] const QSet<QString> &visibleSpectra() const { return m_visible; }
    // Fits the colour scale to the data in view as soon as there is data to fit, and again
    // whenever the data in view has moved away from the limits (colorLimitsMoved), checked every
    // `checkMs`; for a new view whose limits nobody chose. Each row's final spectra are fitted;
    // a row without final spectra in view brings its provisional ones (of a block waiting for
    // its offsets) instead. So a view of kinds measured one after the other ends fitted to all
    // of them, and blocks whose level falls far below the first ones still show in colour. A
    // limit chosen by the user (typed, dragged on the colour bar, fitted on request or
    // restored) ends it. The checks run only after the store announced a change or the time
    // scale moved: with nothing new the view wakes nobody.
    void fitOnceDataArrives(int checkMs = 1000);
    [[nodiscard]] bool fitPending() const { return m_fitFollows; }
    // Whether a check is due: the fit follows and something changed since the last one.
    [[nodiscard]] bool fitCheckDue() const { return m_fitTimer && m_fitTimer->isActive(); }
    void setDatastore(QObject *datastore) override;
    void setTimeScale(TimeScale timescale) override;
    // The user chose the colour limits: typed them or moved them on the colour bar, here or in
    // the window setup restored. Fits and defaults are no choice: data opened later is shown
    // with limits fitted to it unless the user chose them.
    [[nodiscard]] bool colorLimitsSetByHand() const { return m_limitsByHand; }
    // The unit of the colour scale beside the limit boxes: the concentration unit of the kinds
    // shown, several joined where they differ; empty without rows.
    [[nodiscard]] QString colorUnitText() const;
    // The least height at which every row shows its whole name and three lines of axis labels.
    [[nodiscard]] int readableHeight() const override;

signals:
    void smoothingChanged(double d);
    void requestColorLimits(double low, double high);

public slots:
    void fitScale() override;
    // As fitScale, over every spectrum of the rows' kinds, in view or not: for data just opened,
    // before the time axis and the rows have their places. False when there is nothing to fit.
    bool fitScaleToAllData();
    void setVisibleSpectra(QSet<QString> set);
    void setSmoothingEnabled(bool b);
    void showSettingsForm(bool show);
    void showSettingsForm();
    // Base-10 logarithms; both must be finite.
    void setColorLimits(double low, double high);
    void lowSpinBoxChanged(double v);
    void highSpinBoxChanged(double v);
    void updateRows();
    void highlightValue(double logv);

private:
    void addRow();
    void setUpRow(const Row &row, const SpectMath::SpectrumInfoPointer &kind);
    void colorLimitsFromSpinBoxes();
    void updateUnitLabel();
    // fitScale and fitScaleToAllData: fits every value, in view or all; false when there is
    // nothing to fit.
    bool fitColorsToData(bool allData);
    // One check of fitOnceDataArrives.
    void fitToFirstData();
    // The timer's tick: one check when something changed, else the checks rest.
    void fitCheck();
    // Something the fit reads changed: a check is due.
    void fitInputChanged();
    // The limits that fit the rows' values in view (or all with `allData`); with `finalFirst`, a
    // row's provisional spectra count only when it has no final ones in view, and then only
    // their values well above their uncertainty. NaN when there is nothing to fit.
    [[nodiscard]] std::pair<double, double> limitsForValues(bool finalFirst,
                                                            bool allData = false) const;
    // Limits chosen otherwise than by fitOnceDataArrives end it.
    void cancelPendingFit();
    // Base-10 logarithms the plots draw with.
    [[nodiscard]] std::pair<double, double> colorLimitsInForce() const;

    std::shared_ptr<UiInfo> m_uiInfo;
    QWidget *m_toolRow = nullptr;
    QToolButton *m_spectrogramButton = nullptr;
    QToolButton *m_optionsButton = nullptr;
    QLabel *m_smoothingLabel = nullptr;
    QDoubleSpinBox *m_smoothingSpin = nullptr;
    ExpSpinBox *m_lowSpin = nullptr;
    ExpSpinBox *m_highSpin = nullptr;
    QLabel *m_unitLabel = nullptr;
    Colorbar *m_colorbar = nullptr;
    QAction *m_fillGapsAction = nullptr;
    QAction *m_whiteBackgroundAction = nullptr;
    QAction *m_smoothingAction = nullptr;
    QActionGroup *m_colormapGroup = nullptr;
    QFrame *m_emptyFrame = nullptr;
    QList<Row> m_rows;
    QSet<QString> m_visible;
    Colormap::ColorFunction m_colormap;
    QString m_colormapName;
    bool m_smoothingEnabled = false;
    SpectraSelectionWidget *m_selection = nullptr;
    QMetaObject::Connection m_smoothingConnection;
    QTimer *m_fitTimer = nullptr;
    // fitOnceDataArrives follows the data, and something changed since its last check.
    bool m_fitFollows = false;
    bool m_fitChanged = false;
    QMetaObject::Connection m_storeUpdated;
    QMetaObject::Connection m_storeBatch;
    QMetaObject::Connection m_storeRemoved;
    // fitOnceDataArrives has set limits at least once.
    bool m_autoFitted = false;
    // While fitOnceDataArrives sets the limits: every other change of them cancels it.
    bool m_fitting = false;
    // See colorLimitsSetByHand.
    bool m_limitsByHand = false;
    // Base-10 logarithms, and the values the spin boxes show; NaN until first set.
    double m_lower;
    double m_upper;
    double m_low;
    double m_high;
};

} // namespace Tsb
