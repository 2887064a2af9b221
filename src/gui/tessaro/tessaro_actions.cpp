/*
 * Creates the window's actions, decides which of them a state enables, and builds the control and
 * single-mode menus. The constructor fills the named members and the list that byText searches.
 * actionStates works out the flags from the state alone, without touching a widget, and apply
 * carries them to the actions. The duration entries of the single-mode menu carry an OpmodeStep as
 * data while "Back to normal" carries none, so one handler can tell them apart.
 */
#include "gui/tessaro/tessaro_actions.h"

#include "gui/icons/icons.h"
#include "records/record_metadata.h"
#include "toval/time_text.h"

#include <QAction>
#include <QCoreApplication>
#include <QKeySequence>
#include <QMenu>
#include <QVariant>
#include <QWidget>

#include <utility>

namespace {

// The texts belong to the measurement window.
QString tr(const char *text)
{
    // A free function has no class to take its translation context from, so the context is named
    // here.
    return QCoreApplication::translate("TessaroMainWindow", text);
}

struct SingleModeDuration
{
    const char *text;
    int seconds;
};

// The texts stay untranslated in this table, which is built before main runs;
// rebuildSingleModeMenu translates them when it makes the entries.
const SingleModeDuration kDurations[] = {
    {"10 seconds", 10}, {"30 seconds", 30},  {"1 minute", 60},     {"2 minutes", 120},
    {"5 minutes", 300}, {"10 minutes", 600}, {"indefinitely", -1},
};

} // namespace

TessaroActionStates actionStates(const TessaroWindowState &state)
{
    // Busy outweighs the rest: with a setup loaded, measuring and busy all true, this is false and
    // both start and stop are off.
    const bool loaded = state.setupLoaded && !state.busy;
    TessaroActionStates enabled;
    // Loading needs no setup; "Disable offset mode" reaches the instrument once one is loaded,
    // and "Back to normal" is reachable only through the single-mode menu of a loaded setup.
    enabled.newSetup = true;
    enabled.openSetup = true;
    enabled.advanced = true;
    enabled.disableOffset = true;
    enabled.backToNormal = true;
    // The list holds addresses, so the loop writes into `enabled` itself.
    for (bool *action :
         {&enabled.modifySetup, &enabled.liveSetup, &enabled.parameters, &enabled.info,
          &enabled.lumivue, &enabled.shortcut, &enabled.runSingle, &enabled.userScript,
          &enabled.reloadMeasurementScript, &enabled.reloadDataprocScript}) {
        *action = loaded;
    }
    // Start and stop exclude each other. A loaded, idle setup gives start only; once it measures,
    // start goes off and stop and forceOffset come on.
    enabled.start = loaded && !state.measuring;
    enabled.stop = loaded && state.measuring;
    enabled.forceOffset = loaded && state.measuring;
    return enabled;
}

TessaroActions::TessaroActions(QWidget *window)
{
    // The window becomes the parent and so the owner of the action. The icon text is the short
    // label for tool buttons; text() keeps the long form, which is the one byText compares.
    const auto make = [this, window](const QString &text, const char *icon,
                                     const QString &iconText = QString()) {
        auto *a = icon ? new QAction(loadIcon(QLatin1String(icon)), text, window)
                       : new QAction(text, window);
        if (!iconText.isEmpty()) {
            a->setIconText(iconText);
        }
        all << a;
        return a;
    };

    newSetup = make(tr("New setup..."), "new-setup");
    openSetup = make(tr("Open setup..."), "open-file");

    start = make(tr("Start measurement"), "run", tr("Start"));
    start->setShortcut(QKeySequence(QStringLiteral("Ctrl+G")));
    stop = make(tr("Stop measurement"), "stop", tr("Stop"));
    stop->setShortcut(QKeySequence(QStringLiteral("Ctrl+X")));

    advanced = make(tr("Show advanced controls"), "advanced-controls");
    advanced->setCheckable(true);

    userScript = make(tr("Execute user script"), "custom-script", tr("User script"));

    forceOffset = make(tr("Force offset measurement"), "force-offset", tr("Force offset"));
    forceOffset->setShortcut(QKeySequence(QStringLiteral("Ctrl+F")));

    runSingle = make(tr("Run single mode"), "run-single");
    runSingle->setCheckable(true);
    // The menu is made once and refilled for each setup, so connections to the menu itself stay
    // valid.
    singleModeMenu = new QMenu(window);
    runSingle->setMenu(singleModeMenu);

    disableOffset = make(tr("Disable offset mode"), "disable-offset", tr("Disable offset"));
    disableOffset->setCheckable(true);

    backToNormal = make(tr("Back to normal"), "back-to-normal");

    info = make(tr("Measurement info..."), "measurement-info", tr("Info"));
    parameters = make(tr("Adjust instrument parameters..."), "adjust-parameters", tr("Parameters"));
    lumivue = make(tr("Open Lumivue"), nullptr, tr("Lumivue"));
    shortcut = make(tr("Create shortcut..."), nullptr);
    liveSetup = make(tr("Settings..."), "measurement-setup", tr("Settings"));
    modifySetup = make(tr("Modify setup..."), "measurement-setup", tr("Modify setup"));
    reloadMeasurementScript = make(tr("Reload measurement script"), nullptr);
    reloadDataprocScript = make(tr("Reload data processing script"), nullptr);
}

void TessaroActions::apply(const TessaroActionStates &enabled) const
{
    // A new action needs a pair here as well as a flag. Left out, it would keep the enabled state
    // it has, and a QAction starts enabled.
    const std::pair<QAction *, bool> actions[] = {
        {newSetup, enabled.newSetup},
        {openSetup, enabled.openSetup},
        {start, enabled.start},
        {stop, enabled.stop},
        {advanced, enabled.advanced},
        {userScript, enabled.userScript},
        {forceOffset, enabled.forceOffset},
        {runSingle, enabled.runSingle},
        {disableOffset, enabled.disableOffset},
        {backToNormal, enabled.backToNormal},
        {info, enabled.info},
        {parameters, enabled.parameters},
        {lumivue, enabled.lumivue},
        {shortcut, enabled.shortcut},
        {liveSetup, enabled.liveSetup},
        {modifySetup, enabled.modifySetup},
        {reloadMeasurementScript, enabled.reloadMeasurementScript},
        {reloadDataprocScript, enabled.reloadDataprocScript},
    };
    for (const auto &[action, isEnabled] : actions) {
        action->setEnabled(isEnabled);
    }
}

QAction *TessaroActions::byText(const QString &text) const
{
    for (QAction *a : all) {
        // The whole translated text must match, dots included. In an untranslated program "Start
        // measurement" finds the start action and "Start" finds nothing.
        if (a->text() == text) {
            return a;
        }
    }
    return nullptr;
}

QMenu *TessaroActions::makeControlMenu(QWidget *parent) const
{
    // The menu belongs to `parent`, but the actions in it stay the window's. They are the same
    // objects as in the tool bar, so an enabled state shows in both places.
    auto *control = new QMenu(tr("&Control"), parent);
    control->addAction(start);
    control->addAction(stop);
    control->addSeparator();
    control->addAction(advanced);
    control->addSeparator();
    control->addAction(forceOffset);
    control->addAction(runSingle);
    control->addAction(disableOffset);
    control->addSeparator();
    control->addAction(userScript);
    control->addAction(reloadMeasurementScript);
    control->addAction(reloadDataprocScript);
    return control;
}

void TessaroActions::rebuildSingleModeMenu(const Spectrometer::RecordMetadata *metadata) const
{
    // Emptied first, so that loading one setup after another does not pile up submenus.
    clearSingleModeMenu();
    if (metadata) {
        for (const Spectrometer::OpmodeInfo &opmode : metadata->opmodes) {
            QMenu *submenu = singleModeMenu->addMenu(capitalizeFirst(opmode.name));
            for (const SingleModeDuration &duration : kDurations) {
                QAction *entry = submenu->addAction(tr(duration.text));
                // The capital letter is for display alone; the data keeps the opmode's own name.
                // "2 minutes" under an opmode named "ions" carries {120, "ions"}.
                entry->setData(QVariant::fromValue(OpmodeStep{duration.seconds, opmode.name}));
            }
        }
    }
    // Outside the condition, so the way back to the sequence is there even without metadata.
    singleModeMenu->addSeparator();
    singleModeMenu->addAction(backToNormal);
}

void TessaroActions::clearSingleModeMenu() const
{
    // The submenus are children of the menu; clear() leaves them behind.
    const QList<QMenu *> submenus = singleModeMenu->findChildren<QMenu *>();
    // clear() deletes only actions that the menu owns. "Back to normal" has the window as its
    // parent and survives to be added again.
    singleModeMenu->clear();
    // The duration entries are children of their submenus and go with them. The submenus hold no
    // further menus, so the recursive search lists none inside another and nothing is deleted
    // twice.
    qDeleteAll(submenus);
}
