#include "gui/common/mainwindowbase.h"

#include "gui/common/log_dock.h"

#include "gui/recordviews/diagnostic_view.h"
#include "gui/recordviews/electrometers_plot.h"
#include "gui/recordviews/electrometers_view.h"
#include "gui/recordviews/spectra_view.h"
#include "gui/recordviews/spectra_view_dialog.h"
#include "gui/recordviews/var_grid_view.h"

#include "gui/tsb/spectrogram/spectrogram_view.h"
#include "gui/tsb/time_series_browser.h"
#include "gui/tsb/view.h"

#include "data/store/ui_info.h"

#include <QAction>
#include <QFileDialog>
#include <QPointer>
#include <QSettings>
#include <QTimer>

#include <optional>

// The frame's window setups: what a setup holds of the window, restoring one (from a file, the
// built-in one), storing them off the window's thread, and the program settings.

namespace {

const QString kDefaultWindowSetup = QStringLiteral(":default-window-setup");

// The built-in window setup as the program holds it.
const QVariantMap &builtInSetup()
{
    static const QVariantMap setup = [] {
        QVariantMap read;
        QString warning;
        WindowSetupFiles::readFile(kDefaultWindowSetup, &read, &warning);
        return read;
    }();
    return setup;
}

// Whether a dock state is the built-in arrangement's as the program holds it, before any window
// sized its docks: the one a window saves while it shows the built-in arrangement fitted to a
// narrow screen.
bool isBuiltInState(const QByteArray &state)
{
    static const QByteArray builtIn = WindowSetupFiles::mainWindowSection(builtInSetup()).state;
    return !state.isEmpty() && state == builtIn;
}

} // namespace

QVariantMap MainWindowBase::saveWindowSetup()
{
    // Sections of the other program and of later versions survive.
    QVariantMap setup = m_lastWindowSetup;
    setup.insert(QStringLiteral("version"), WindowSetupFiles::kWindowSetupVersion);
    QVariantList plots = m_browser->saveViews().toList();
    if (m_unfittedMainWindow) {
        // The plots of a layout fitted to this window are saved no lower than they were
        // arranged; one the user made higher here keeps that height.
        for (int i = 0; i < plots.size() && i < m_unfittedPlotHeights.size(); ++i) {
            QVariantMap plot = plots.at(i).toMap();
            QVariantMap settings = plot.value(QStringLiteral("settings")).toMap();
            const auto &[type, arranged] = m_unfittedPlotHeights.at(i);
            if (type != plot.value(QStringLiteral("type")).toString() || arranged < 0 ||
                !settings.contains(kPlotHeightKey) ||
                settings.value(kPlotHeightKey).toInt() >= arranged) {
                continue;
            }
            settings.insert(kPlotHeightKey, arranged);
            plot.insert(QStringLiteral("settings"), settings);
            plots[i] = plot;
        }
    }
    setup.insert(QStringLiteral("timeseries"), plots);
    // The kinds the plots were arranged for: a kind the data brings later gets a plot where this
    // setup is restored, one the user chose not to plot does not.
    QStringList kinds;
    for (const auto &kind : m_uiInfo->description.spectra) {
        if (kind) {
            kinds.append(kind->hash);
        }
    }
    kinds.sort();
    setup.insert(QStringLiteral("spectrumKinds"), kinds);
    setup.insert(QStringLiteral("electrometersview"), m_electrometersView->saveWindowSetup());
    setup.insert(QStringLiteral("diagnosticview"), m_diagnosticView->saveWindowSetup());
    setup.insert(QStringLiteral("electrometersplot"), m_electrometersPlot->saveWindowSetup());
    setup.insert(QStringLiteral("spectraView"), m_spectraView->saveWindowSetup());
    setup.insert(QStringLiteral("vargridview"), m_varGridView->saveWindowSetup());
    WindowSetupFiles::MainWindowSection mainWindow;
    mainWindow.geometry = saveGeometry();
    mainWindow.state = saveState(WindowSetupFiles::kWindowSetupVersion);
    mainWindow.maximized = isMaximized();
    mainWindow.size = size();
    // A layout fitted to a smaller window is kept as it was arranged for the larger one.
    setup.insert(QStringLiteral("mainwindow"), m_unfittedMainWindow
                                                   ? *m_unfittedMainWindow
                                                   : WindowSetupFiles::toVariant(mainWindow));
    setup.insert(QStringLiteral("autosavesettings"), m_autosaveAction->isChecked());
    return setup;
}

void MainWindowBase::restoreWindowSetup(const QVariantMap &setup, int parts)
{
    m_lastWindowSetup = setup;
    if (WindowSetupFiles::isTooOld(setup)) {
        m_logger.log(Log::Level::Warning,
                     QStringLiteral("User-interface configuration file is too old."));
        return;
    }
    if (parts & kTimeSeriesPart) {
        m_browser->restoreViews(setup.value(QStringLiteral("timeseries")));
        // A setup without plots (the built-in one) leaves the window to make its own.
        if (setup.contains(QStringLiteral("timeseries"))) {
            completeRestoredPlots(setup);
        }
    }
    if (parts & kRecordViewsPart) {
        m_electrometersView->restoreWindowSetup(setup.value(QStringLiteral("electrometersview")));
        m_diagnosticView->restoreWindowSetup(setup.value(QStringLiteral("diagnosticview")));
        m_electrometersPlot->restoreWindowSetup(setup.value(QStringLiteral("electrometersplot")));
        m_spectraView->restoreWindowSetup(setup.value(QStringLiteral("spectraView")));
        m_varGridView->restoreWindowSetup(setup.value(QStringLiteral("vargridview")));
    }
    const WindowSetupFiles::MainWindowSection mainWindow =
        WindowSetupFiles::mainWindowSection(setup);
    if (parts & kGeometryPart) {
        restoreGeometryOnScreen(mainWindow.geometry);
    }
    if (parts & kStatePart) {
        // The restored columns have widths of their own.
        m_unfittedMainWindow.reset();
        m_leftWidthBeforeShrink = 0;
        m_rightWidthBeforeShrink = 0;
        if (!restoreState(mainWindow.state, WindowSetupFiles::kWindowSetupVersion)) {
            m_logger.log(Log::Level::Debug, QStringLiteral("Failed to restore window state. "));
        }
    }
    if (parts & kAutosavePart) {
        m_autosaveAction->setChecked(WindowSetupFiles::autosave(setup));
    }
    if ((parts & kStatePart) && isBuiltInState(mainWindow.state)) {
        // The built-in arrangement, from the program or from a file a narrow window saved it to:
        // its dock sizes are relative to the window it opens in, and so are the heights of the
        // plots that file holds, which grow to a larger window's browser as a first run's do.
        m_layoutFitPending = false;
        arrangeBuiltInDocks((parts & kTimeSeriesPart) &&
                            setup.contains(QStringLiteral("timeseries")));
    } else if (parts & kStatePart) {
        // After the main-window layout has given the restored docks their place.
        m_layoutFitPending = true;
        QTimer::singleShot(0, this, &MainWindowBase::fitRestoredLayout);
    }
    // A new arrangement may have moved the log.
    m_logDock->scrollToBottom();
}

namespace {

// The hashes of the spectrum kinds a window setup was arranged for: those it lists (setups of
// this version), else those its plots name. Null when it names none: an arrangement without
// plots of spectra, which is left as it is.
std::optional<QSet<QString>> kindsKnownTo(const QVariantMap &setup)
{
    const QString listKey = QStringLiteral("spectrumKinds");
    if (setup.contains(listKey)) {
        const QStringList listed = setup.value(listKey).toStringList();
        return QSet<QString>(listed.begin(), listed.end());
    }
    QSet<QString> named;
    for (const QVariant &plot : setup.value(QStringLiteral("timeseries")).toList()) {
        const QVariantMap settings = plot.toMap().value(QStringLiteral("settings")).toMap();
        for (const char *key : {"spectra", "visibleSpectra"}) {
            const QStringList kinds = settings.value(QLatin1String(key)).toStringList();
            named.unite(QSet<QString>(kinds.begin(), kinds.end()));
        }
    }
    return named.isEmpty() ? std::nullopt : std::optional<QSet<QString>>(named);
}

} // namespace

QVariant MainWindowBase::builtInMainWindowSection()
{
    return builtInSetup().value(QStringLiteral("mainwindow"));
}

void MainWindowBase::completeRestoredPlots(const QVariantMap &setup)
{
    const std::optional<QSet<QString>> known = kindsKnownTo(setup);
    const QSet<QString> shown = m_browser->kindsInSpectrograms();
    QSet<QString> unshown;
    QStringList names;
    for (const auto &kind : m_uiInfo->description.spectra) {
        if (known && kind && !shown.contains(kind->hash) && !known->contains(kind->hash)) {
            unshown.insert(kind->hash);
            names.append(m_uiInfo->spectrumTitle(kind));
        }
    }
    QList<Tsb::SpectrogramView *> toFit;
    for (Tsb::View *view : m_browser->views()) {
        auto *spectrogram = qobject_cast<Tsb::SpectrogramView *>(view);
        if (spectrogram && !spectrogram->colorLimitsSetByHand()) {
            toFit.append(spectrogram);
        }
    }
    if (!unshown.isEmpty()) {
        const QList<Tsb::View *> added = m_browser->addSpectrogramsFor(unshown);
        for (Tsb::View *view : added) {
            toFit.append(qobject_cast<Tsb::SpectrogramView *>(view));
        }
        // Once laid out, the new ones share the height the others leave free, each at least
        // high enough to show its row names whole.
        QList<QPointer<Tsb::View>> guarded(added.begin(), added.end());
        QTimer::singleShot(0, m_browser, [browser = m_browser, guarded] {
            QList<Tsb::View *> alive;
            for (const QPointer<Tsb::View> &view : guarded) {
                if (view) {
                    alive.append(view);
                }
            }
            browser->shareFreeHeight(alive);
            // In sight, as a plot added by hand is: below a full column it would show only its
            // tool row.
            if (!alive.isEmpty()) {
                browser->ensureViewVisible(alive.first());
            }
        });
        m_logger.log(Log::Level::Info,
                     QStringLiteral("The window setup has no plot of %1: spectrograms added.")
                         .arg(names.join(QStringLiteral(", "))));
    }
    toFit.removeAll(nullptr);
    fitRestoredColorScales(toFit);
}

void MainWindowBase::fitRestoredColorScales(const QList<Tsb::SpectrogramView *> &spectrograms)
{
    for (Tsb::SpectrogramView *spectrogram : spectrograms) {
        spectrogram->fitOnceDataArrives();
    }
}

bool MainWindowBase::storeWindowSetupFile(const QString &path)
{
    return m_windowSetupFiles.write(path, saveWindowSetup());
}

bool MainWindowBase::restoreWindowSetupFile(const QString &path, int parts)
{
    QVariantMap setup;
    if (!m_windowSetupFiles.read(path, &setup)) {
        return false;
    }
    restoreWindowSetup(setup, parts);
    return true;
}

void MainWindowBase::storeWindowSetupFileLater(const QString &path)
{
    m_setupStore.storeLater(path, saveWindowSetup());
}

MainWindowBase::SetupStoreMark MainWindowBase::setupStoreMark() const
{
    return m_setupStore.mark();
}

const QVariantMap *MainWindowBase::setupStoredSince(const QString &path,
                                                    const SetupStoreMark &mark) const
{
    return m_setupStore.storedSince(path, mark);
}

void MainWindowBase::storeGuiNow()
{
    if (!m_windowSetupPath.isEmpty()) {
        storeWindowSetupFileLater(m_windowSetupPath);
    }
}

void MainWindowBase::storeGuiCopy()
{
    const QString path =
        askSaveFileName(tr("Backup window setup"), WindowSetupFiles::lastFolder(m_settings),
                        WindowSetupFiles::fileFilter());
    if (path.isEmpty()) {
        return;
    }
    WindowSetupFiles::setLastFolder(m_settings, path);
    // A copy only: autosave keeps writing to the setup's own file.
    storeWindowSetupFileLater(path);
}

QString MainWindowBase::windowSetupLane(const QString &path)
{
    return WindowSetupStore::lane(path);
}

void MainWindowBase::restoreGuiAskFile()
{
    const QString path =
        askOpenFileName(tr("Restore window setup"), WindowSetupFiles::lastFolder(m_settings),
                        WindowSetupFiles::fileFilter());
    if (path.isEmpty()) {
        return;
    }
    WindowSetupFiles::setLastFolder(m_settings, path);
    // Read off the GUI thread, after what this window is still writing to the file; the layout
    // changes when it has answered.
    const quint64 request = m_restoreRequest.begin();
    readWindowSetupLater(path, [this, request](const WindowSetupRead &found) {
        if (m_restoreRequest.end(request)) {
            restoreAskedFile(found);
        }
    });
}

void MainWindowBase::readWindowSetupLater(const QString &path,
                                          std::function<void(const WindowSetupRead &)> answer)
{
    m_setupStore.readLater(path, std::move(answer));
}

void MainWindowBase::restoreAskedFile(const WindowSetupRead &found)
{
    // The file is read and checked before any plot goes, so a bad pick loses nothing.
    if (!found.read) {
        m_logger.log(Log::Level::Warning, found.warning);
        return;
    }
    const QVariantMap &setup = found.setup;
    if (WindowSetupFiles::isTooOld(setup)) {
        restoreWindowSetup(setup, kAllParts);
        return;
    }
    m_autosaveAction->setChecked(true);
    m_browser->deleteAllViews();
    restoreWindowSetup(setup, kAllParts);
}

void MainWindowBase::restoreDefaultGui()
{
    // A window too small to use or larger than its screen gets the default size as well.
    if (!isMaximized() && !isFullScreen() &&
        !WindowGeometry::fits(frameGeometry(), availableScreenGeometry())) {
        applyDefaultGeometry();
    }
    restoreWindowSetupFile(kDefaultWindowSetup, kDefaultLayoutParts);
}

void MainWindowBase::clearWindowSetup()
{
    m_autosaveAction->setChecked(true);
    m_browser->deleteAllViews();
}

QString MainWindowBase::askSaveFileName(const QString &title, const QString &folder,
                                        const QString &filter)
{
    return QFileDialog::getSaveFileName(this, title, folder, filter);
}

QString MainWindowBase::askOpenFileName(const QString &title, const QString &folder,
                                        const QString &filter)
{
    return QFileDialog::getOpenFileName(this, title, folder, filter);
}

void MainWindowBase::storeSettings()
{
    if (!m_settings) {
        return;
    }
    WindowSetupFiles::storeGeometry(*m_settings, saveGeometry());
}

void MainWindowBase::restoreSettings(bool restoreGeometryToo)
{
    if (m_settings) {
        WindowSetupFiles::discardOutdated(*m_settings);
        if (restoreGeometryToo) {
            restoreGeometryOnScreen(WindowSetupFiles::storedGeometry(*m_settings));
        }
    }
    setCorner(Qt::BottomLeftCorner, Qt::LeftDockWidgetArea);
    setCorner(Qt::BottomRightCorner, Qt::RightDockWidgetArea);
}
