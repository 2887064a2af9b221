#include "gui/lumivue/lumivue_main_window.h"

#include "gui/lumivue/core/data_files.h"

#include "data/store/ui_info.h"
#include "gui/tsb/scatter/scatter_settings.h"
#include "gui/tsb/spectrogram/spectrogram_view.h"
#include "gui/tsb/time_series_browser.h"
#include "gui/tsb/view.h"

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QTimer>

// The viewer's plots for data it opens: the window setup stored beside the data, or the starter
// plots where there is none.

void LumivueMainWindow::restoreDataWindowSetup(const DataLookup &lookup)
{
    // Stored by this window as the data before were closed (the same folder read again), or
    // still being written when the lookup read the file: what it holds now, the read may be
    // older.
    if (const QVariantMap *stored = setupStoredSince(lookup.setupFile, m_readSetupMark)) {
        restoreWindowSetup(*stored, kAllButGeometry);
    } else if (!lookup.setupExists) {
        addStarterPlots();
    } else if (lookup.setupRead) {
        restoreWindowSetup(lookup.setup, kAllButGeometry);
    } else {
        m_logger.log(Log::Level::Warning, lookup.setupWarning);
    }
}

void LumivueMainWindow::fitRestoredColorScales(const QList<Tsb::SpectrogramView *> &spectrograms)
{
    for (Tsb::SpectrogramView *spectrogram : spectrograms) {
        spectrogram->fitScaleToAllData();
    }
}

void LumivueMainWindow::addStarterPlots()
{
    if (!m_browser->views().isEmpty()) {
        return;
    }
    m_browser->addOpmodePlot();
    // One spectrogram per opmode, with a plot for each of its kinds, as the measurement window
    // starts.
    const QList<QAction *> opmodes = m_browser->spectrogramMenu()->actions();
    for (QAction *entry : opmodes) {
        m_browser->addNewSpectrogramView(entry);
    }
    // The total concentration of every kind.
    Tsb::ScatterPlotSettings totals;
    for (const SpectMath::SpectrumInfoPointer &kind : qAsConst(m_uiInfo->description.spectra)) {
        totals.visibleSpectra.insert(kind->hash);
    }
    if (!totals.visibleSpectra.isEmpty()) {
        totals.type = Tsb::ScatterType::Fraction;
        totals.fractionScale = SpectMath::DistributionScale::Diameter;
        totals.totalConcentration = true;
        // No range until the user sets one: both limits at a diameter of 0.
        totals.smallerLimit =
            SpectMath::MobilityConverter().fromDiameter(0.0, SpectMath::Units::m());
        totals.largerLimit = totals.smallerLimit;
        m_browser->addNewScatterPlotView(static_cast<int>(Tsb::ScatterType::Fraction));
        m_browser->views().last()->restoreSettings(totals.toMap());
    }
    // Each was fitted to the part in view as it was made, before the axis shows all the data.
    QList<Tsb::SpectrogramView *> spectrograms;
    for (Tsb::View *view : m_browser->views()) {
        if (auto *spectrogram = qobject_cast<Tsb::SpectrogramView *>(view)) {
            spectrograms.append(spectrogram);
        }
    }
    fitRestoredColorScales(spectrograms);
    m_browser->fitViewsToHeight();
    // Where they do not all fit, the column starts at its top, not at the add-plot row that each
    // new view scrolls to.
    QTimer::singleShot(
        0, m_browser, [browser = m_browser, top = QPointer<Tsb::View>(m_browser->views().front())] {
            browser->scrollToView(top);
        });
}
