#pragma once

// The measurement window's own actions: their texts, icons and shortcuts, the control menu and
// the single-mode menu of the loaded setup's opmodes, and which of them a state enables.

#include <QMetaType>
#include <QString>

#include <QList>

class QAction;
class QMenu;
class QWidget;

namespace Spectrometer {
struct RecordMetadata;
}

// The data of each duration entry of the single-mode menu.
struct OpmodeStep
{
    int seconds = 0; // -1: until told otherwise
    QString opmode;
};

Q_DECLARE_METATYPE(OpmodeStep)

// What the enabled states of the measurement window's actions depend on.
struct TessaroWindowState
{
    bool setupLoaded = false;
    // The instrument's last reported state is connecting, paused or measuring.
    bool measuring = false;
    // A load or an unload is in progress.
    bool busy = false;
};

// Which of the measurement window's actions are enabled. Check marks and the visibility of the
// reload actions are set elsewhere.
struct TessaroActionStates
{
    bool newSetup = false;
    bool openSetup = false;
    bool start = false;
    bool stop = false;
    bool advanced = false;
    bool userScript = false;
    bool forceOffset = false;
    bool runSingle = false;
    bool disableOffset = false;
    bool backToNormal = false;
    bool info = false;
    bool parameters = false;
    bool lumivue = false;
    bool shortcut = false;
    bool liveSetup = false;
    bool modifySetup = false;
    bool reloadMeasurementScript = false;
    bool reloadDataprocScript = false;
};

// A setup that is being loaded or unloaded gives the states of none: its controls come when the
// load is complete and go when the unload begins, so that states its stopping instrument still
// reports enable nothing.
[[nodiscard]] TessaroActionStates actionStates(const TessaroWindowState &state);

// The actions, children of the window that makes them; the window connects them.
struct TessaroActions
{
    explicit TessaroActions(QWidget *window);

    // Enables each action as `enabled` says.
    void apply(const TessaroActionStates &enabled) const;
    // The action with that text (the texts are unique); null when none.
    [[nodiscard]] QAction *byText(const QString &text) const;
    // "&Control": start, stop, the advanced controls, the offset and single-mode commands and
    // the scripts.
    [[nodiscard]] QMenu *makeControlMenu(QWidget *parent) const;
    // One submenu per opmode of `metadata` (none when null) with its durations, then "Back to
    // normal".
    void rebuildSingleModeMenu(const Spectrometer::RecordMetadata *metadata) const;
    void clearSingleModeMenu() const;

    QAction *newSetup = nullptr;
    QAction *openSetup = nullptr;
    QAction *start = nullptr;
    QAction *stop = nullptr;
    QAction *advanced = nullptr;
    QAction *userScript = nullptr;
    QAction *forceOffset = nullptr;
    QAction *runSingle = nullptr;
    QAction *disableOffset = nullptr;
    QAction *backToNormal = nullptr;
    QAction *info = nullptr;
    QAction *parameters = nullptr;
    QAction *lumivue = nullptr;
    QAction *shortcut = nullptr;
    QAction *liveSetup = nullptr;
    QAction *modifySetup = nullptr;
    QAction *reloadMeasurementScript = nullptr;
    QAction *reloadDataprocScript = nullptr;
    // The menu of runSingle.
    QMenu *singleModeMenu = nullptr;
    QList<QAction *> all;
};
