#pragma once

// The frame of both main windows: the time-series browser in the middle, the record views, log,
// selected-record form, comment list and diagnostic status docks around it, record selection and
// live following, window-setup files and the program settings. Derived windows extend it through
// the virtual operations, called in a fixed order by initGui.

#include "gui/common/following/record_follower.h"
#include "gui/common/window_setup/window_geometry.h"
#include "gui/common/window_setup/window_setup_files.h"
#include "gui/common/window_setup/window_setup_store.h"

#include "toval/latest_request.h"

#include "toval/logger.h"

#include <QMainWindow>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QHash>
#include <QRect>
#include <QSet>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <memory>
#include <optional>

class QAction;
class QDockWidget;
class QMenu;
class QSettings;
class QToolBar;
class CommentMap;
class CommentView;
class Datastore;
class DiagnosticStatusDockWidget;
class LogDock;
class RecordForm;
class UiInfo;
struct Record;

namespace Tsb {
class SpectrogramView;
class TimeSeriesBrowser;
} // namespace Tsb

namespace RecordViews {
class DiagnosticView;
class ElectrometersPlot;
class ElectrometersView;
class RecordView;
class ReportView;
class SpectraView;
class VarGridView;
} // namespace RecordViews

// Registers "std::shared_ptr<Record>" and "std::shared_ptr<Spectrometer::RecordMetadata>" for
// queued connections; called once by the program entry.
void registerViewerMetaTypes();

class MainWindowBase : public QMainWindow
{
    Q_OBJECT

public:
    // Bits of the parts mask of restoreWindowSetup.
    enum WindowSetupPart : int
    {
        kGeometryPart = 0x01,
        kStatePart = 0x10,
        kRecordViewsPart = 0x20,
        kTimeSeriesPart = 0x40,
        kAutosavePart = 0x80,
    };
    // Everything (restoring a file, loading a setup's window setup).
    static constexpr int kAllParts = 0xf1;
    // Everything but the geometry (the viewer opening data).
    static constexpr int kAllButGeometry = 0xf0;
    // Dock arrangement and record views ("Restore default layout").
    static constexpr int kDefaultLayoutParts = 0x30;

    explicit MainWindowBase(QWidget *parent = nullptr, Qt::WindowFlags flags = {});
    ~MainWindowBase() override;

    // Called by the derived constructor before initGui: the display name, which is also the
    // title base, and the program's own part of the about text.
    void setApplicationInfo(const QString &name, const QString &aboutHtml);
    // Builds actions, time-view actions, docks, tool bars and menus through the virtual
    // operations; called once by the derived constructor, after setApplicationInfo and the
    // view mode.
    void initGui();

    virtual void storeSettings();
    virtual void restoreSettings(bool restoreGeometryToo);
    [[nodiscard]] virtual QVariantMap saveWindowSetup();
    virtual void restoreWindowSetup(const QVariantMap &setup, int parts);
    // The store of a data-processing variant id; none in the base.
    [[nodiscard]] virtual std::shared_ptr<Datastore> datastore(int dpVariantId);

    // The free area of the screen the window is on (or opens on).
    [[nodiscard]] QRect availableScreenGeometry() const;
    // Sizes the window to the default geometry of its screen.
    void applyDefaultGeometry();
    // Restores a saved geometry where this screen can show it; anything else (a geometry of
    // another screen, one that Qt refuses, one too small to use) gives the default geometry.
    // Empty `geometry` leaves the window as it is. False when the saved one was not kept.
    bool restoreGeometryOnScreen(const QByteArray &geometry);

    // Atomically; a failure is logged as a warning and leaves the old file. False on failure.
    bool storeWindowSetupFile(const QString &path);
    // The same off the GUI thread, for files in folders that may be on a share that does not
    // answer: returns at once; the writes of one file keep their order.
    void storeWindowSetupFileLater(const QString &path);
    // The file-job lane of a window-setup file: what any window writes and reads of one file
    // keeps its order there.
    static QString windowSetupLane(const QString &path);
    // What a read of a window-setup file found.
    using WindowSetupRead = WindowSetupStore::Read;
    // Reads the window-setup file off the GUI thread, on its lane (after what this window still
    // writes to it), and gives what it found to `answer` on this thread, unless the window has
    // gone by then.
    void readWindowSetupLater(const QString &path,
                              std::function<void(const WindowSetupRead &)> answer);
    // Which window setups this window has stored: taken before a file is read, it tells whether
    // the window wrote the file since, or was still writing it then.
    using SetupStoreMark = WindowSetupStore::Mark;
    [[nodiscard]] SetupStoreMark setupStoreMark() const;
    // The setup this window stored to `path` after `mark` was taken, or was writing to it then:
    // what the file holds (or is about to), where a read of it since the mark may be older. Null
    // when there is none.
    [[nodiscard]] const QVariantMap *setupStoredSince(const QString &path,
                                                      const SetupStoreMark &mark) const;
    // False (with a warning logged) when the file cannot be read or is not YAML; nothing changes
    // then.
    bool restoreWindowSetupFile(const QString &path, int parts);

    // The store whose records are shown and followed (may be empty).
    void setDatastore(std::shared_ptr<Datastore> store);
    // The comments of the loaded data folder (may be null).
    void setCommentMap(CommentMap *commentMap);
    // Queues one refresh of the form and the record views; calls before it runs add nothing.
    void scheduleRecordViewsUpdate();
    // Forgets the shown, pending and last followed record, empties the form and every record
    // view at once and writes the axis times in UTC again; for data that are closed or replaced.
    void clearShownRecord();

    // Owned by the derived window (usually as its child); may be null until it is set.
    void setSettings(QSettings *settings) { m_settings = settings; }
    [[nodiscard]] QSettings *settings() const { return m_settings; }
    void setWindowSetupPath(const QString &path) { m_windowSetupPath = path; }
    [[nodiscard]] const QString &windowSetupPath() const { return m_windowSetupPath; }
    [[nodiscard]] const QString &aboutText() const { return m_aboutText; }
    [[nodiscard]] const QString &displayName() const { return m_displayName; }
    [[nodiscard]] const QVariantMap &lastWindowSetup() const { return m_lastWindowSetup; }

    [[nodiscard]] const std::shared_ptr<UiInfo> &uiInfo() const { return m_uiInfo; }
    [[nodiscard]] Tsb::TimeSeriesBrowser *browser() const { return m_browser; }
    [[nodiscard]] const std::shared_ptr<Datastore> &currentDatastore() const
    {
        return m_follower.datastore();
    }
    [[nodiscard]] const std::shared_ptr<Record> &shownRecord() const
    {
        return m_follower.shownRecord();
    }
    [[nodiscard]] const std::shared_ptr<Record> &lastFollowedRecord() const
    {
        return m_follower.lastFollowedRecord();
    }

public slots:
    // Errors (level 3 and worse, or no level) bring the log dock to the front and alert the user.
    void addLogEntry(Log::Entry entry);
    void showAboutBox();
    void showRecord(std::shared_ptr<Record> record);
    void showRecordDelayed(std::shared_ptr<Record> record);
    // The follow-last action's toggled.
    virtual void setFollowLast(bool b);
    void fitTimescale();
    void clearWindowSetup();
    void restoreDefaultGui();
    // The follow-last action and the browser, together.
    void setBrowsingEnabled(bool b);
    void disableRecordChange();
    void enableRecordChange();
    void commentSelected(int index);
    void storeGuiNow();
    void storeGuiCopy();
    void restoreGuiAskFile();
    void recordUpdated(int index, std::shared_ptr<Record> record, int flags);
    // recordUpdated for each record of a batch the store announces at once.
    void recordsUpdated(const QVector<int> &indices, int flags);
    void recordRemoved(int index, std::shared_ptr<Record> record);
    void updateShownRecord();
    void updateRecordViewsNow();
    virtual void selectDatastore(int dpVariantId);
    void removeOrphanedComments();
    virtual void implicitDisableFollowLast();
    // A RecordFollower::JumpCommand from the record shortcuts.
    void jumpRecord(int cmd);
    void showInversionStats();

protected:
    void closeEvent(QCloseEvent *event) override;
    // A window made narrower takes the width from the dock columns as well as from the browser;
    // made wider again, it gives them back what it took.
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    // A separator between docks dragged by the user counts as the user's arrangement.
    bool event(QEvent *event) override;

    virtual void createMenus();
    virtual void createActions();
    virtual void createDockWidgets();
    virtual void createToolBars();
    virtual void addTimeViewActions();

    // The file dialogs of "Save layout copy...", "Restore layout..." and the measurement window's
    // "New setup...", "Open setup..." and "Create shortcut..."; empty when cancelled.
    // Shows the text in the status bar for timeoutMs (0: until replaced), cut with "…" in its
    // middle where it is longer than the room the bar paints messages in; the whole text is then
    // the bar's tool tip.
    void showStatusMessage(const QString &text, int timeoutMs = 0);
    // Where that room ends, in the bar's coordinates: 12 px before its right edge, or 2 px
    // before a permanent widget a derived window shows there.
    [[nodiscard]] virtual int statusMessageRight() const;
    virtual QString askSaveFileName(const QString &title, const QString &folder,
                                    const QString &filter);
    virtual QString askOpenFileName(const QString &title, const QString &folder,
                                    const QString &filter);
    // The spectrograms of a restored window setup whose colour limits the user did not choose,
    // and those added for kinds the setup did not know: their limits came from other data. Here
    // they fit themselves to the first data that arrives and follow it, as new views of the
    // measurement do.
    virtual void fitRestoredColorScales(const QList<Tsb::SpectrogramView *> &spectrograms);

    QString m_displayName;
    QString m_titleBase;
    QString m_aboutText;
    Log::Logger m_logger;
    QSettings *m_settings = nullptr; // owned by the derived window

    // Children of this window.
    QAction *m_aboutAction = nullptr;
    QAction *m_storeGuiAction = nullptr;
    QAction *m_storeGuiCopyAction = nullptr;
    QAction *m_restoreGuiAction = nullptr;
    QAction *m_autosaveAction = nullptr;
    QAction *m_restoreDefaultGuiAction = nullptr;
    QAction *m_inversionStatsAction = nullptr;
    QAction *m_followLastAction = nullptr;
    QAction *m_followNowAction = nullptr;
    QAction *m_fitTimescaleAction = nullptr;
    QMenu *m_fileMenu = nullptr;
    QMenu *m_viewMenu = nullptr;
    QAction *m_viewMenuSeparator = nullptr;
    QToolBar *m_toolBar = nullptr;

    Tsb::TimeSeriesBrowser *m_browser = nullptr;
    LogDock *m_logDock = nullptr;
    // Diagnostic view, variable grid, report, electrometers table, electrometers plot, spectra.
    QList<RecordViews::RecordView *> m_recordViews;
    RecordForm *m_recordForm = nullptr;
    QDockWidget *m_recordFormDock = nullptr;
    RecordViews::DiagnosticView *m_diagnosticView = nullptr;
    RecordViews::ElectrometersView *m_electrometersView = nullptr;
    RecordViews::SpectraView *m_spectraView = nullptr;
    RecordViews::ElectrometersPlot *m_electrometersPlot = nullptr;
    RecordViews::ReportView *m_reportView = nullptr;
    RecordViews::VarGridView *m_varGridView = nullptr;
    QDockWidget *m_commentDock = nullptr;
    CommentView *m_commentView = nullptr;
    // 1 in the measurement window, 0 in the viewer; set before initGui.
    int m_viewMode = 1;
    DiagnosticStatusDockWidget *m_diagnosticStatus = nullptr;

    std::shared_ptr<UiInfo> m_uiInfo;
    QString m_windowSetupPath;

private:
    void createLogDock();
    void createRecordShortcuts();
    // Shares the window between the docks of the default arrangement: the browser in the middle
    // gets more than half the width and most of the height, the selected-record form only the
    // height it needs.
    void arrangeDefaultDocksNow();
    // The built-in arrangement restored: arranged for this window (deferred to the event loop
    // while it is not shown). Where that gives a narrow window's one side column, the window
    // goes on saving the built-in arrangement until the user arranges the docks, so that a
    // larger screen arranges it for itself. With `growPlots`, the plots then grow to fill the
    // browser's height (those of such a saved setup were sized in the narrow window).
    void arrangeBuiltInDocks(bool growPlots);
    void arrangeBuiltInDocksNow(bool growPlots);
    // The built-in setup's "mainwindow" section as the program holds it.
    [[nodiscard]] static QVariant builtInMainWindowSection();
    // From now on, a dock the user moves, docks or floats ends the saving of an unfitted layout.
    void watchDocksArrangedByUser();
    // Narrows the side columns to their width in the default arrangement where the browser has
    // less than its part.
    void keepBrowserShare();
    // Widens the side columns keepBrowserShare narrowed, up to their width before it did and no
    // wider than the default arrangement makes them at this width.
    void widenNarrowedColumns();
    // A layout saved in a larger window squeezes the browser and cuts titles in a smaller one:
    // its docks are then arranged as the built-in arrangement arranges them, and the user told.
    void fitRestoredLayout();
    // A dock moved, docked or floated, or a separator dragged by the user: the fitted layout
    // becomes the one saved.
    void docksArrangedByUser();
    // After the plots of a window setup are restored: a spectrogram for each spectrum kind of
    // the data that no spectrogram shows and that the setup was not arranged for (kindsKnownTo
    // in the source), then fitRestoredColorScales.
    void completeRestoredPlots(const QVariantMap &setup);
    // Shows the record the follower chose: following stays as it is.
    void showFollowedRecord(std::shared_ptr<Record> record);
    // The width the left dock column needs to show its content whole: the titles of its docks
    // and tab groups, and the electrometer table's columns.
    [[nodiscard]] int leftColumnContentWidth() const;
    // Moves the docks of the right column below the electrometer docks, as tabs of one group
    // with the record variable list, so that a narrow window has one side column.
    void gatherSideDocksOnTheLeft();
    // A shown dock of `area` that is not floating, the one in front of its tab group where the
    // window is laid out; null when none.
    [[nodiscard]] QDockWidget *shownDockIn(Qt::DockWidgetArea area,
                                           QDockWidget *besides = nullptr) const;

    // Applies the window setup a "Restore layout..." read.
    void restoreAskedFile(const WindowSetupRead &found);

    WindowSetupFiles m_windowSetupFiles{m_logger};
    WindowSetupStore m_setupStore{this};
    // The last "Restore layout..." asked for; the answer of an earlier one is dropped.
    Toval::LatestRequest m_restoreRequest;
    QPointer<CommentMap> m_commentMap;
    // The current store, the shown and the last followed record, whether following is on.
    RecordFollower m_follower{m_uiInfo};
    std::shared_ptr<Record> m_pendingRecord;
    bool m_recordViewUpdateQueued = false;
    bool m_insideRecordUpdate = false;
    QVariantMap m_lastWindowSetup;
    // A restored layout waits for the window to be shown before it is fitted.
    bool m_layoutFitPending = false;
    // While the window shows a restored layout fitted to it, the main-window section (geometry
    // and dock state) of that layout as it was arranged: saved in place of the fitted one, so
    // that a larger screen opens the arrangement the user made. The built-in arrangement fitted
    // to a narrow window keeps the built-in section, which any window arranges anew for itself.
    // Dropped once the user arranges the docks or another layout is restored.
    std::optional<QVariant> m_unfittedMainWindow;
    // With it, the type and height of each plot of that layout as it was arranged, in order
    // (height -1 where it had none): a plot the fit made lower is saved at that height.
    QList<QPair<QString, int>> m_unfittedPlotHeights;
    // The key of a plot's height in its saved settings.
    static inline const QString kPlotHeightKey = QStringLiteral("height");
    // Set while the window fits or arranges its docks itself, whose moves are no arrangement of the
    // user.
    bool m_fittingLayout = false;
    // The dock state when a mouse button went down on the window itself (on a separator between
    // docks, say); empty otherwise.
    QByteArray m_stateAtPress;
    // The widths in pixels the left and right dock columns had before keepBrowserShare narrowed
    // them; 0 where it has not, or once they are as wide again or the docks are arranged anew.
    int m_leftWidthBeforeShrink = 0;
    int m_rightWidthBeforeShrink = 0;
};
