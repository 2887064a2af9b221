#pragma once

// The dialog that creates or edits a measurement setup file and, while a measurement runs,
// changes the editable parts of the running setup. It keeps the whole setup map, shows the keys
// it knows and leaves the others untouched. It never starts, stops or changes a measurement
// itself: it asks the window through applySetupRequested and loadSetupRequested. Its reads and
// writes of the setup's files run off the window's thread: while one has not answered, the dialog
// says so and keeps the buttons that need it disabled.

#include "gui/tessaro/core/setup_form_files.h"
#include "gui/tessaro/core/setup_form_rules.h"

#include <QCheckBox>
#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>

namespace Toval {
class PackLoader;
}

class MeasurementSetupForm final : public QDialog
{
    Q_OBJECT

public:
    // How long typing in the package field waits before the package is looked at.
    static constexpr int kPackageDebounceMs = 400;

    explicit MeasurementSetupForm(QWidget *parent = nullptr);
    ~MeasurementSetupForm() override;

    QVariantMap setup() const { return m_setup; }
    QString fileName() const;
    QString setupFolder() const;
    bool isMeasurementLive() const { return m_live; }
    // The sequence parses, the last read of the setup file did not fail and no read that fills
    // the fields is still waiting for the disk.
    bool isContentValid() const;
    // A read that fills the fields (the setup file, the package's defaults, the folder's
    // packages) has not answered yet.
    bool isWaitingForRead() const;
    // Some read or write of the dialog's has not answered yet.
    bool isWaitingForDisk() const;
    ConnectionKind connectionKind() const { return m_connectionKind; }
    std::shared_ptr<Toval::PackLoader> pack() const { return m_pack; }

    // Asked before a package's default setup that brings remote access or an absolute output
    // folder is used, with one line per such setting; false keeps the fields as they were.
    // The default asks in a message box.
    void setDefaultsConfirmation(std::function<bool(const QStringList &)> confirm);
    // In simulation the data go beside the named folder ("<folder>-sim"): the dialog says where.
    void setSimulation(bool simulate);

signals:
    // OK and Apply: the window applies setup() to the running measurement and answers at once
    // with applyAccepted or applyRefused; the file is saved only after applyAccepted.
    void applySetupRequested();
    void validityChanged(bool b);
    void loadSetupRequested(QString filename);

public slots:
    // Reads the file off the window's thread; the fields follow when it has answered. A missing
    // file leaves the fields as they are.
    void loadSetup(QString fileName);
    void setFileName(QString fileName);
    void setSetup(QVariantMap setup);
    void setMeasurementLive(bool b);
    void setValidOpmodes(QStringList list);
    void setError(QString error);
    void loadDefaults();
    void storeAveragingPeriods();
    void storeSequence();
    QVariantList parseSequence();
    void storeSetup();
    void okClicked();
    void applyClicked();
    // Writes the fields to the file off the window's thread, after the writes asked before;
    // false when nothing was written (a failed or unfinished read). A failed write is shown.
    bool saveSetup();
    void saveSetupAs();
    void runClicked();
    void keyboardAcceptPressed();
    void chooseSetupFile();
    // Looks at the package the field names (after typing has settled).
    void readInstrumentPackage();
    void validate();
    void chooseInverter();
    void chooseOutputPath();
    void setAutoDiscover(bool b);
    // The window's answers to applySetupRequested.
    void applyAccepted();
    void applyRefused(QString error);

protected:
    // A dialog closed (or hidden) drops the answers it waits for.
    void hideEvent(QHideEvent *event) override;

private:
    struct Ui;
    enum class ApplyAnswer
    {
        None,
        Accepted,
        Refused,
    };
    // What a setup-folder look does beyond showing what it found.
    enum class AfterLook
    {
        Nothing,
        LoadDefaults,
        Save,
    };
    // What follows a write that succeeded.
    enum class AfterSave
    {
        Nothing,
        Load,
        Close,
    };

    void showAveragingPeriods();
    void showSequence();
    void updateSequenceHelp();
    void setConnectionKind(ConnectionKind kind);
    void loadPackageDefaults(const QString &setupFile, const QString &packagePath);
    // Lists the setup folder's packages and opens the package of the field off the window's
    // thread; `guarded` keeps saving off until it answers (it may change the fields).
    void startFolderLook(bool pickFirstPackage, bool guarded);
    void showLook(const QString &askedText, const SetupFolderLook &look);
    bool postSave(AfterSave after);
    // The pending reads and writes, said in the status line.
    void showPending();
    void emitValidity();
    void rebuildButtons();
    // storeSetup, then the apply request; true when the window accepted the setup.
    bool requestApply();
    void setPackageText(const QString &text);
    void showOutputFolderInUse();
    // Opens as large as the fields need, within the screen's free area.
    void fitToScreen();

    std::unique_ptr<Ui> m_ui;
    QString m_fileName;
    QVariantMap m_setup;
    bool m_live = false;
    bool m_simulate = false;
    bool m_sequenceValid = true;
    // The setup file could not be read: saving would overwrite it with other content.
    bool m_readFailed = false;
    // The reads and writes of the setup's files; each read's answer is taken only while its
    // request is the latest.
    SetupFormFiles m_files{this};
    // An error the window gave while the read was pending wins over the read's own.
    bool m_errorGivenWhileReading = false;
    AfterLook m_afterLook = AfterLook::Nothing;
    // The port and inverter texts of a setup just shown win over what its package look offers.
    bool m_keepFieldTexts = false;
    // Bumped when the dialog hides: what a write was to do afterwards no longer applies.
    quint64 m_shownGeneration = 0;
    QStringList m_validOpmodes;
    QString m_sequenceError;
    // Owned by the dialog through saveAveragesLayout.
    QList<QCheckBox *> m_periodBoxes;
    std::shared_ptr<Toval::PackLoader> m_pack;
    QStringList m_inverterCandidates;
    QStringList m_serialPorts;
    ConnectionKind m_connectionKind = ConnectionKind::SerialPort;
    ApplyAnswer m_applyAnswer = ApplyAnswer::None;
    QTimer m_packageTimer;
    std::function<bool(const QStringList &)> m_confirmDefaults;
};
