#pragma once

// The dialog that creates or edits a measurement setup file and, while a measurement runs,
// changes the editable parts of the running setup. It keeps the whole setup map, shows the keys
// it knows and leaves the others untouched. It never starts, stops or changes a measurement
// itself: it asks the window through applySetupRequested and loadSetupRequested.

#include "gui/tessaro/setup_form_rules.h"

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
    // The sequence parses and the last read of the setup file did not fail.
    bool isContentValid() const;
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
    bool saveSetup();
    void saveSetupAs();
    void runClicked();
    void keyboardAcceptPressed();
    void chooseSetupFile();
    void findPossibleInstrumentPackages();
    void findPossibleInverters();
    void readInstrumentPackage();
    void openPack();
    void validate();
    void chooseInverter();
    void chooseOutputPath();
    void setAutoDiscover(bool b);
    // The window's answers to applySetupRequested.
    void applyAccepted();
    void applyRefused(QString error);

private:
    struct Ui;
    enum class ApplyAnswer
    {
        None,
        Accepted,
        Refused,
    };

    void showAveragingPeriods();
    void showSequence();
    void updateSequenceHelp();
    void setConnectionKind(ConnectionKind kind);
    void loadPackageDefaults(const QString &setupFile, const QString &packagePath);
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
    QStringList m_validOpmodes;
    QString m_sequenceError;
    // Owned by the dialog through saveAveragesLayout.
    QList<QCheckBox *> m_periodBoxes;
    std::shared_ptr<Toval::PackLoader> m_pack;
    QString m_packPath;
    QStringList m_inverterCandidates;
    QString m_inverterScanFolder;
    QString m_inverterScanPackage;
    bool m_inverterScanDone = false;
    QStringList m_serialPorts;
    ConnectionKind m_connectionKind = ConnectionKind::SerialPort;
    ApplyAnswer m_applyAnswer = ApplyAnswer::None;
    QTimer m_packageTimer;
    std::function<bool(const QStringList &)> m_confirmDefaults;
};
