/*
 * Puts a main window under a test's control. The test fills the map of stores; when a variant is
 * selected, the window notes its id and passes the matching store on to the base class. Questions
 * for a file name are answered from a preset string instead of a dialog that would block the run.
 * The accessors lend out the base's own pointers, and ownership stays with the window.
 */
#pragma once

// A window derived from the frame, as the programs derive theirs, that opens its inside to the
// tests: its stores by variant id, its file dialogs answered by the test, and its members.

#include "gui/common/mainwindowbase.h"

#include "data/store/datastore.h"

#include <QMap>
#include <QSettings>
#include <QString>

#include <memory>

class TestWindow final : public MainWindowBase
{
public:
    explicit TestWindow(int viewMode = 1)
    {
        setApplicationInfo(QStringLiteral("Testwin"), QStringLiteral("<p>For tests.</p>"));
        m_viewMode = viewMode;
        // Comes after the name and view mode are set. Overrides called from here already reach
        // this class, but the map of stores is still empty, so a lookup gives null.
        initGui();
    }

    std::shared_ptr<Datastore> datastore(int dpVariantId) override
    {
        // value() returns a null pointer for an unknown id and, unlike operator[], adds no entry.
        return stores.value(dpVariantId);
    }

    void selectDatastore(int dpVariantId) override
    {
        // Noted even if no store exists for the id, in which case the base is handed null.
        selectedVariants.append(dpVariantId);
        setDatastore(stores.value(dpVariantId));
    }

    QAction *followLastAction() const { return m_followLastAction; }
    QAction *followNowAction() const { return m_followNowAction; }
    QAction *fitTimescaleAction() const { return m_fitTimescaleAction; }
    QAction *autosaveAction() const { return m_autosaveAction; }
    QMenu *viewMenu() const { return m_viewMenu; }
    QToolBar *toolBar() const { return m_toolBar; }
    LogDock *logDock() const { return m_logDock; }
    RecordForm *recordForm() const { return m_recordForm; }
    QDockWidget *recordFormDock() const { return m_recordFormDock; }
    QDockWidget *commentDock() const { return m_commentDock; }
    CommentView *commentView() const { return m_commentView; }
    DiagnosticStatusDockWidget *diagnosticStatus() const { return m_diagnosticStatus; }
    const QList<RecordViews::RecordView *> &recordViews() const { return m_recordViews; }
    RecordViews::ElectrometersView *electrometersView() const { return m_electrometersView; }
    RecordViews::ElectrometersPlot *electrometersPlot() const { return m_electrometersPlot; }
    RecordViews::DiagnosticView *diagnosticView() const { return m_diagnosticView; }
    RecordViews::SpectraView *spectraView() const { return m_spectraView; }
    RecordViews::ReportView *reportView() const { return m_reportView; }
    RecordViews::VarGridView *varGridView() const { return m_varGridView; }

    QMap<int, std::shared_ptr<Datastore>> stores;
    QList<int> selectedVariants;
    // What the file dialogs answer; empty is a cancel.
    QString dialogAnswer;
    // Shared by both kinds of dialog, so it holds the folder of the latest question only.
    QString askedFolder;

protected:
    QString askSaveFileName(const QString &, const QString &folder, const QString &) override
    {
        askedFolder = folder;
        return dialogAnswer;
    }
    QString askOpenFileName(const QString &, const QString &folder, const QString &) override
    {
        askedFolder = folder;
        return dialogAnswer;
    }
};
