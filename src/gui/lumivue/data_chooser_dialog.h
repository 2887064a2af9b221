#pragma once

// The viewer's "Choose data" dialog: a data folder, the averaging variant or the old-style
// files, and optional first and last days. It reads and writes no settings: the viewer fills it
// and takes its choice as a map.

#include "gui/lumivue/core/data_files.h"

#include "toval/latest_request.h"

#include <QDialog>
#include <QList>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

class QAction;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDateEdit;
class QDialogButtonBox;
class QLabel;
class QRadioButton;
class QToolButton;

class DataChooserDialog : public QDialog
{
    Q_OBJECT

public:
    explicit DataChooserDialog(QWidget *parent = nullptr, Qt::WindowFlags flags = {});

    // Replaces the recent folders, newest first.
    void setFolderHistory(const QStringList &folders);
    // Missing keys take their defaults: no folder, today, no limits, "block", variant files. A
    // date whose limit is off shows the folder's first or last day of the chosen files instead,
    // when the folder holds any; without a variant, the folder's own is shown. What the folder
    // holds is looked up off the window's thread (a share may not answer): the variants and
    // days follow once it has answered.
    void setChoice(const QVariantMap &choice);
    [[nodiscard]] QVariantMap choice() const;
    // The chosen folder has not answered yet what it holds.
    [[nodiscard]] bool isLookingIntoFolder() const { return m_look.isOpen(); }
    // Said while the folder has not answered for a moment.
    [[nodiscard]] QLabel *lookingLabel() const { return m_lookingLabel; }
    // Says why the chosen folder could not be listed; hidden when it could.
    [[nodiscard]] QLabel *folderFailureLabel() const { return m_folderFailureLabel; }

signals:
    // What the chosen folder holds is known and shown.
    void folderLooked();

public slots:
    void chooseFolderClicked();
    void legacyFilesChanged(bool b);
    void setAllTimespan();
    void set7dTimespan();
    void set30dTimespan();
    void previousSelectionTriggered(QAction *action);

protected:
    // The folder dialog; empty when cancelled. Tests answer it themselves.
    virtual QString askFolder(const QString &start);

private:
    void setLastDays(int days);
    void folderChanged();
    // Asks what the chosen folder holds; with `adapt`, the variant shown may give way to one the
    // folder holds once it answers (unless the user chooses one first).
    void lookIntoFolder(bool adapt);
    // `failure` says why the folder could not be listed; empty when it could.
    void folderAnswered(quint64 request, const QString &folder, const QList<FolderVariant> &held,
                        const QString &failure);
    // The variant or the file family changed by the user, not by the dialog.
    void lookForChanged();
    void updateOk();
    // What the chosen folder holds; empty when no existing folder is chosen, or while it has not
    // answered.
    [[nodiscard]] QList<FolderVariant> heldInFolder() const;
    // The variant box offers the folder's variants; with `adapt`, a variant or file family the
    // folder lacks gives way to one it holds.
    void showFolderVariants(bool adapt);
    // The dates whose limit is off move to the first and last day of the chosen files in the
    // folder, so that a limit switched on starts from the data, not from today.
    void showFolderDays();

    QComboBox *m_folderNameComboBox = nullptr;
    QToolButton *m_chooseFolderButton = nullptr;
    QRadioButton *m_averagingVariantRadioButton = nullptr;
    QRadioButton *m_legacyFilesRadioButton = nullptr;
    QButtonGroup *m_lookForGroup = nullptr;
    QComboBox *m_variantComboBox = nullptr;
    QCheckBox *m_limitBeginCheckBox = nullptr;
    QCheckBox *m_limitEndCheckBox = nullptr;
    QDateEdit *m_beginTimeEdit = nullptr;
    QDateEdit *m_endTimeEdit = nullptr;
    QToolButton *m_allTimespanButton = nullptr;
    QToolButton *m_timespan7dButton = nullptr;
    QToolButton *m_timespan30dButton = nullptr;
    QDialogButtonBox *m_buttonBox = nullptr;
    QLabel *m_lookingLabel = nullptr;
    QLabel *m_folderFailureLabel = nullptr;
    bool m_filling = false;

    // What the folder m_heldFolder holds, once it has answered.
    QList<FolderVariant> m_held;
    QString m_heldFolder;
    // The folder's look; the answer to an earlier one, for a folder typed over since, is dropped.
    Toval::LatestRequest m_look;
    // Applied when the folder answers: adapting the variant, and "Last n days" (0: none) asked
    // before the folder's last day was known.
    bool m_adaptWhenAnswered = false;
    int m_lastDaysWhenAnswered = 0;
    // A folder that answers at once is not said to be looked into.
    QTimer m_lookingShown;
};
