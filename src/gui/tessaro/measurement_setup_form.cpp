/*
 * Edits a measurement setup, held in m_setup as a map, through the fields of a dialog. loadSetup
 * and loadDefaults read from disk and end in setSetup, which fills the fields; storeSetup merges
 * the fields back into the map, and postSave hands a copy to be written. Disk work goes through
 * m_files and answers in callbacks, so the state may have changed by the time one runs;
 * m_afterLook, m_keepFieldTexts and m_shownGeneration carry what a late answer must respect.
 * Saving depends on a valid sequence text, on no failed setup read and on no pending read,
 * announced by validityChanged. While a measurement is live, some fields are locked and the
 * buttons apply changes instead of running the setup.
 */
#include "gui/tessaro/measurement_setup_form.h"
#include "gui/tessaro/measurement_setup_form_ui.h"

#include "gui/common/window_setup/window_geometry.h"
#include "gui/icons/icons.h"
#include "gui/tessaro/core/relative_to_folder.h"
#include "setup/measurement_setup.h"
#include "setup/setup_file.h"
#include "toval/errors.h"
#include "toval/file_jobs.h"
#include "toval/logger.h"
#include "toval/pack_loader.h"

#include <QComboBox>
#include <QDebug>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSerialPortInfo>
#include <QShortcut>
#include <QSignalBlocker>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace {

const QString kMeasurement = QStringLiteral("measurement");
const QString kOutput = QStringLiteral("output");
const QString kPeriodProperty = QStringLiteral("averaging_period");
const QString kSetupFilter = QStringLiteral("Measurement Setup File (*.measurementsetup)");
const QString kExample = QStringLiteral("Sequence example: ions 120, particles 120, offset 60");

QVariantMap section(const QVariantMap &setup, const QString &key)
{
    // A missing key gives an empty map. The result is a copy: after changing it, the caller must
    // insert it into the setup again.
    return setup.value(key).toMap();
}

} // namespace

MeasurementSetupForm::MeasurementSetupForm(QWidget *parent)
    : QDialog(parent, Qt::Dialog), m_ui(std::make_unique<Ui>())
{
    m_ui->setupUi(this);
    // The sequence field's warning style names a compiled-in image.
    initResources();
    updateSequenceHelp();
    // The port names are listed once, here; setConnectionKind offers the same list whenever the
    // kind returns to a serial port.
    for (const QSerialPortInfo &port : QSerialPortInfo::availablePorts()) {
        m_serialPorts.append(port.portName());
    }
    // Kind 1 is the initial value, so fill the serial-port field by hand.
    m_ui->addressLabel->setText(QStringLiteral("Serial port:"));
    m_ui->autoDiscoverCheckBox->hide();
    m_ui->serialPortCombo->addItems(m_serialPorts);
    m_ui->serialPortCombo->setEnabled(true);

    // Each change of the text restarts this one timer, so the folder is looked at once the typing
    // has paused for kPackageDebounceMs.
    m_packageTimer.setSingleShot(true);
    m_packageTimer.setInterval(kPackageDebounceMs);
    connect(&m_packageTimer, &QTimer::timeout, this, &MeasurementSetupForm::readInstrumentPackage);
    connect(m_ui->averagingPeriodsEdit, &QLineEdit::editingFinished, this,
            &MeasurementSetupForm::storeAveragingPeriods);
    connect(m_ui->sequenceEdit, &QLineEdit::editingFinished, this,
            &MeasurementSetupForm::storeSequence);
    // textEdited comes from the user's typing only. Text set by showSequence does not trigger it,
    // which is why that method calls validate itself.
    connect(m_ui->sequenceEdit, &QLineEdit::textEdited, this, &MeasurementSetupForm::validate);
    // Typing a path opens each prefix ("/", "/home", ...) otherwise.
    connect(m_ui->instrumentPackageCombo, &QComboBox::editTextChanged, &m_packageTimer,
            qOverload<>(&QTimer::start));
    connect(m_ui->outputFolderButton, &QToolButton::clicked, this,
            &MeasurementSetupForm::chooseOutputPath);
    connect(m_ui->outputFolderEdit, &QLineEdit::textChanged, this,
            &MeasurementSetupForm::showOutputFolderInUse);
    connect(m_ui->inversionPackageButton, &QToolButton::clicked, this,
            &MeasurementSetupForm::chooseInverter);
    connect(m_ui->autoDiscoverCheckBox, &QCheckBox::toggled, this,
            &MeasurementSetupForm::setAutoDiscover);

    m_ui->errorLabel->hide();
    m_ui->errorLabel->setStyleSheet(QStringLiteral("color: red; font-weight: bold;"));
    auto *accept = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Return")), this);
    connect(accept, &QShortcut::activated, this, &MeasurementSetupForm::keyboardAcceptPressed);

    // The default answer is a question box; setDefaultsConfirmation can replace it, so that no box
    // has to appear.
    m_confirmDefaults = [this](const QStringList &settings) {
        return QMessageBox::question(
                   this, QStringLiteral("Measurement Setup"),
                   QStringLiteral("The instrument package's default setup holds settings that "
                                  "reach beyond this measurement's folder:\n\n%1\n\nUse these "
                                  "defaults?")
                       .arg(settings.join(QLatin1Char('\n')))) == QMessageBox::Yes;
    };
    // The buttons must exist before the dialog is measured, as they are part of its size hint.
    rebuildButtons();
    fitToScreen();
}

void MeasurementSetupForm::fitToScreen()
{
    // The fields never scroll sideways: the scroll area is as wide as they need.
    QScrollArea *area = m_ui->scrollArea;
    area->setMinimumWidth(m_ui->fields->minimumSizeHint().width() +
                          style()->pixelMetric(QStyle::PM_ScrollBarExtent) +
                          2 * area->frameWidth());
    // Whole where the screen has the room: a scroll area asks for less than its widget needs.
    const int around = sizeHint().height() - area->sizeHint().height();
    // The height is what surrounds the scroll area plus the full height of the fields. With a
    // dialog hint of 500 and an area hint of 300, 200 lie around it; fields of 450 and a frame of
    // 1 then ask for 652.
    const QSize wanted(
        std::max(80 * fontMetrics().horizontalAdvance(QLatin1Char('x')), minimumSizeHint().width()),
        around + m_ui->fields->sizeHint().height() + 2 * area->frameWidth());
    // There may be no screen; an empty rectangle then stands for the available space.
    const QScreen *shown = screen();
    resize(WindowGeometry::dialogSize(wanted, minimumSizeHint(),
                                      shown ? shown->availableGeometry() : QRect()));
}

MeasurementSetupForm::~MeasurementSetupForm() = default;

QString MeasurementSetupForm::fileName() const
{
    return m_ui->measurementFileEdit->text();
}

QString MeasurementSetupForm::setupFolder() const
{
    // Follows the text of the file field, not m_fileName, so the field must be up to date before
    // anyone asks for the folder.
    return QFileInfo(fileName()).absolutePath();
}

void MeasurementSetupForm::setSimulation(bool simulate)
{
    m_simulate = simulate;
    showOutputFolderInUse();
}

void MeasurementSetupForm::showOutputFolderInUse()
{
    QLabel *label = m_ui->outputFolderInUseLabel;
    label->setVisible(m_simulate);
    if (!m_simulate) {
        return;
    }
    // The result depends on the setup's folder, the output text and the simulation flag, so a
    // change of any of the three has to come back here.
    const QString folder = setupFolder();
    const QString inUse =
        Spectrometer::MeasurementSetup::dataFolderFor(m_ui->outputFolderEdit->text(), folder, true);
    label->setText(QStringLiteral("In simulation the data go to: %1")
                       .arg(QDir::toNativeSeparators(relativeToFolder(folder, inUse))));
}

bool MeasurementSetupForm::isContentValid() const
{
    // The one condition for the guarded buttons and the keyboard shortcut. A failed or unfinished
    // read counts as invalid because the fields then do not show what the file holds.
    return m_sequenceValid && !m_readFailed && !isWaitingForRead();
}

void MeasurementSetupForm::setDefaultsConfirmation(std::function<bool(const QStringList &)> confirm)
{
    m_confirmDefaults = std::move(confirm);
}

bool MeasurementSetupForm::isWaitingForRead() const
{
    return m_files.isWaitingForRead();
}

bool MeasurementSetupForm::isWaitingForDisk() const
{
    return m_files.isWaitingForDisk();
}

void MeasurementSetupForm::loadSetup(QString fileName)
{
    // Must come before readSetup: a changed name drops the setup read in progress, which would
    // otherwise be the one just started.
    setFileName(fileName);
    m_errorGivenWhileReading = false;
    m_files.readSetup(fileName, [this](const SetupFormFiles::SetupRead &read) {
        showPending();
        // A file that does not exist is a new setup, not an error; the fields keep what they show.
        if (!read.exists) {
            emitValidity();
            return;
        }
        if (read.error.isEmpty()) {
            setSetup(read.setup);
            return;
        }
        LOG_TRACE() << "WARNING loadSetup failed:" << read.error;
        // Blocks saving over a file that could not be read, until setSetup puts a complete setup
        // into the fields.
        m_readFailed = true;
        // A message given through setError during the read stays; the read's own error does not
        // replace it.
        if (!m_errorGivenWhileReading) {
            setError(read.error);
        }
        validate();
    });
    showPending();
    emitValidity();
}

void MeasurementSetupForm::setFileName(QString fileName)
{
    if (fileName != m_fileName) {
        m_fileName = fileName;
        if (m_ui->measurementFileEdit->text() != fileName) {
            m_ui->measurementFileEdit->setText(fileName);
        }
        // Another file: what the last one's read finds is no longer wanted.
        m_files.dropSetupRead();
    }
    // Runs even when the name is unchanged, and after the field is set, since the folder is taken
    // from there. The first package found may fill the field, and the look is guarded, so
    // loadDefaults and "Save as" wait for it.
    startFolderLook(true, true);
    showOutputFolderInUse();
}

void MeasurementSetupForm::setSetup(QVariantMap setup)
{
    // The whole map is kept, including keys without a field: storeSetup only inserts its own keys,
    // so the others survive a load and save.
    m_setup = setup;
    m_readFailed = false;
    // Set before setPackageText starts the look, whose answer would otherwise be free to replace
    // an empty inverter field or clear the port text.
    m_keepFieldTexts = true;
    const QVariantMap measurement = section(m_setup, kMeasurement);
    const QVariantMap output = section(m_setup, kOutput);
    // At once rather than debounced: the connection text below must win over the kind's items.
    setPackageText(m_setup.value(QStringLiteral("spectrometer")).toString());
    showSequence();
    // The presence of serial_port_win decides, even when its value is empty. storeSetup writes
    // that key, so after one save it takes precedence over serial_port.
    const QString port = measurement.contains(QStringLiteral("serial_port_win"))
                             ? measurement.value(QStringLiteral("serial_port_win")).toString()
                             : measurement.value(QStringLiteral("serial_port")).toString();
    m_ui->serialPortCombo->setEditText(port);
    m_ui->autoDiscoverCheckBox->setChecked(
        measurement.value(QStringLiteral("auto_discover"), true).toBool());
    showAveragingPeriods();
    m_ui->inversionPackageCombo->setEditText(m_setup.value(QStringLiteral("inverters")).toString());
    m_ui->outputFolderEdit->setText(output.value(QStringLiteral("path")).toString());
    m_ui->blockAverageCheckBox->setChecked(
        output.value(QStringLiteral("save_block_averages")).toBool());
    m_ui->saveRawCheckBox->setChecked(output.value(QStringLiteral("save_raw")).toBool());
    validate();
}

void MeasurementSetupForm::setPackageText(const QString &text)
{
    {
        // Blocked so that the change does not start the debounce timer. The timer is also stopped
        // below, as earlier typing may have left it running, and the look starts at once instead.
        const QSignalBlocker blocker(m_ui->instrumentPackageCombo);
        m_ui->instrumentPackageCombo->setEditText(text);
    }
    m_packageTimer.stop();
    startFolderLook(false, true);
}

void MeasurementSetupForm::setMeasurementLive(bool b)
{
    m_live = b;
    // The casts give the list one element type, which the loop needs. The sequence, address,
    // output folder and raw data fields are not in it and stay editable while live.
    for (QWidget *widget : {static_cast<QWidget *>(m_ui->measurementFileEdit),
                            static_cast<QWidget *>(m_ui->instrumentPackageCombo),
                            static_cast<QWidget *>(m_ui->averagingPeriodsEdit),
                            static_cast<QWidget *>(m_ui->inversionPackageCombo),
                            static_cast<QWidget *>(m_ui->inversionPackageButton),
                            static_cast<QWidget *>(m_ui->blockAverageCheckBox)}) {
        widget->setEnabled(!b);
    }
    rebuildButtons();
}

void MeasurementSetupForm::rebuildButtons()
{
    QDialogButtonBox *box = m_ui->buttonBox;
    // Deletes the old buttons and with them their connections, so the new set can be connected
    // without duplicates.
    box->clear();
    QList<QPushButton *> guarded;
    QPushButton *cancel = box->addButton(QDialogButtonBox::Cancel);
    connect(cancel, &QPushButton::clicked, this, &QWidget::close);
    if (m_live) {
        QPushButton *apply = box->addButton(QDialogButtonBox::Apply);
        connect(apply, &QPushButton::clicked, this, &MeasurementSetupForm::applyClicked);
        QPushButton *ok = box->addButton(QDialogButtonBox::Ok);
        connect(ok, &QPushButton::clicked, this, &MeasurementSetupForm::okClicked);
        guarded = {apply, ok};
    } else {
        QPushButton *run = box->addButton(QStringLiteral("Run"), QDialogButtonBox::AcceptRole);
        run->setObjectName(QStringLiteral("runButton"));
        run->setIcon(style()->standardIcon(QStyle::SP_DialogOkButton));
        connect(run, &QPushButton::clicked, this, &MeasurementSetupForm::runClicked);
        QPushButton *save = box->addButton(QDialogButtonBox::Save);
        connect(save, &QPushButton::clicked, this, &MeasurementSetupForm::saveSetup);
        QPushButton *saveAs =
            box->addButton(QStringLiteral("Save as..."), QDialogButtonBox::AcceptRole);
        saveAs->setObjectName(QStringLiteral("saveAsButton"));
        connect(saveAs, &QPushButton::clicked, this, &MeasurementSetupForm::saveSetupAs);
        QPushButton *defaults = box->addButton(QDialogButtonBox::RestoreDefaults);
        connect(defaults, &QPushButton::clicked, this, &MeasurementSetupForm::loadDefaults);
        // Cancel and the defaults button are left out: after a failed read, loading defaults is a
        // way back to valid content, because setSetup clears the failure.
        guarded = {run, save, saveAs};
    }
    for (QPushButton *button : guarded) {
        connect(this, &MeasurementSetupForm::validityChanged, button, &QPushButton::setEnabled);
        // New buttons follow the content now, so a failed read keeps Save and Run disabled.
        button->setEnabled(isContentValid());
    }
}

void MeasurementSetupForm::setValidOpmodes(QStringList list)
{
    // Nothing is parsed again here; the new list takes effect with the next validate or
    // updateSequenceHelp.
    m_validOpmodes = list;
}

void MeasurementSetupForm::setError(QString error)
{
    // Noted for the callback in loadSetup, so that a read finishing later does not cover this
    // message. An empty text clears and hides the label and is not noted.
    if (m_files.isReadingSetup() && !error.isEmpty()) {
        m_errorGivenWhileReading = true;
    }
    m_ui->errorLabel->setText(error);
    m_ui->errorLabel->setVisible(!error.isEmpty());
}

void MeasurementSetupForm::loadDefaults()
{
    // The package may still be picked from the folder.
    if (m_files.isLookGuarded()) {
        // Postponed: showLook calls this method again once the answer is in. Closing the dialog
        // forgets the request.
        m_afterLook = AfterLook::LoadDefaults;
        return;
    }
    const QString text = m_ui->instrumentPackageCombo->currentText();
    // Without a package there are no defaults to read, so the form is emptied.
    if (text.isEmpty()) {
        setSetup(QVariantMap());
        return;
    }
    loadPackageDefaults(
        m_fileName, Spectrometer::resolveRelativePath(text, QFileInfo(m_fileName).absolutePath()));
}

void MeasurementSetupForm::loadPackageDefaults(const QString &setupFile, const QString &packagePath)
{
    // The file and package are captured by value, as the fields may name others by the time the
    // read is done. A failed read is logged and leaves the fields as they were.
    m_files.readDefaults(
        packagePath, [this, setupFile, packagePath](SetupFormFiles::DefaultsRead read) {
            showPending();
            emitValidity();
            if (!read.error.isEmpty()) {
                LOG_TRACE() << "WARNING Failed to make default setup"
                            << QStringLiteral("%1: %2").arg(packagePath, read.error);
                return;
            }
            const QStringList risky = riskyDefaultSettings(read.setup);
            // With no confirmation function set, risky defaults are refused rather than accepted.
            if (!risky.isEmpty() && !(m_confirmDefaults && m_confirmDefaults(risky))) {
                return;
            }
            // Replaces whatever package the defaults name with the one they were read from,
            // relative to the setup's folder.
            read.setup.insert(QStringLiteral("spectrometer"),
                              relativeToFolder(QFileInfo(setupFile).absolutePath(), packagePath));
            setSetup(read.setup);
            setFileName(setupFile);
        });
    showPending();
    emitValidity();
}

void MeasurementSetupForm::storeAveragingPeriods()
{
    const QVariantList periods = parseAveragingPeriods(m_ui->averagingPeriodsEdit->text());
    const QVariantList current = m_setup.value(QStringLiteral("averaging_periods")).toList();
    bool same = periods.size() == current.size();
    for (int i = 0; same && i < periods.size(); ++i) {
        // Compares position by position through a list of one element, so order counts: "60, 10"
        // differs from "10, 60" and is stored.
        same = containsPeriod({current[i]}, periods[i].toInt());
    }
    // An unchanged list is left alone because showAveragingPeriods rebuilds the check boxes from
    // m_setup, which would undo ticks not stored yet.
    if (!same) {
        m_setup.insert(QStringLiteral("averaging_periods"), periods);
        showAveragingPeriods();
    }
}

void MeasurementSetupForm::storeSequence()
{
    const QVariantList sequence = parseSequence();
    // An invalid text is not stored: m_setup keeps the last valid sequence and the field keeps
    // what was typed, for correction.
    if (!m_sequenceValid) {
        return;
    }
    QVariantMap measurement = section(m_setup, kMeasurement);
    measurement.insert(QStringLiteral("sequence"), sequence);
    m_setup.insert(kMeasurement, measurement);
    // Writes the parsed pairs back in their standard form. Setting the text does not emit
    // editingFinished, so this does not call itself again.
    showSequence();
}

QVariantList MeasurementSetupForm::parseSequence()
{
    const SequenceParse parsed = parseSequenceText(m_ui->sequenceEdit->text(), m_validOpmodes);
    // Besides returning the pairs, this sets the validity and error that isContentValid and the
    // help text rely on, so it also runs just for that effect, in validate.
    m_sequenceValid = parsed.valid;
    m_sequenceError = parsed.error;
    updateSequenceHelp();
    return parsed.pairs;
}

void MeasurementSetupForm::storeSetup()
{
    QVariantMap measurement = section(m_setup, kMeasurement);
    measurement.insert(QStringLiteral("serial_port_win"), m_ui->serialPortCombo->currentText());
    measurement.insert(QStringLiteral("auto_discover"), m_ui->autoDiscoverCheckBox->isChecked());
    // Put back before storeSequence, which reads this section from m_setup afresh; inserting the
    // local copy afterwards would overwrite the new sequence.
    m_setup.insert(kMeasurement, measurement);
    storeSequence();

    QVariantMap output = section(m_setup, kOutput);
    output.insert(QStringLiteral("path"), m_ui->outputFolderEdit->text());
    output.insert(QStringLiteral("save_block_averages"), m_ui->blockAverageCheckBox->isChecked());
    std::vector<std::pair<int, bool>> boxes;
    // Each box carries its period as a property, set in showAveragingPeriods, so the number need
    // not be parsed from its label.
    for (const QCheckBox *box : qAsConst(m_periodBoxes)) {
        boxes.emplace_back(box->property(kPeriodProperty.toLatin1()).toInt(), box->isChecked());
    }
    output.insert(QStringLiteral("save_averages"),
                  mergeSaveAverages(output.value(QStringLiteral("save_averages")).toList(), boxes));
    output.insert(QStringLiteral("save_raw"), m_ui->saveRawCheckBox->isChecked());
    m_setup.insert(kOutput, output);

    // While live, the package, averaging periods and inverters keep the values already in m_setup.
    // The periods are stored after the output section because a changed list rebuilds the boxes
    // from save_averages, which must hold the current ticks by then.
    if (!m_live) {
        m_setup.insert(QStringLiteral("spectrometer"), m_ui->instrumentPackageCombo->currentText());
        storeAveragingPeriods();
        m_setup.insert(QStringLiteral("inverters"), m_ui->inversionPackageCombo->currentText());
    }
}

bool MeasurementSetupForm::requestApply()
{
    storeSetup();
    m_applyAnswer = ApplyAnswer::None;
    // The answer has to arrive during this emit: the receiver calls applyAccepted or applyRefused
    // before returning. Without a receiver, or over a queued connection, it stays None and counts
    // as not accepted.
    emit applySetupRequested();
    return m_applyAnswer == ApplyAnswer::Accepted;
}

void MeasurementSetupForm::okClicked()
{
    if (requestApply()) {
        // The dialog closes from the save's callback, after the file is written; if writing fails
        // it stays open and shows the error.
        postSave(AfterSave::Close);
    }
}

void MeasurementSetupForm::applyClicked()
{
    if (requestApply()) {
        saveSetup();
    }
}

void MeasurementSetupForm::applyAccepted()
{
    m_applyAnswer = ApplyAnswer::Accepted;
    setError(QString());
}

void MeasurementSetupForm::applyRefused(QString error)
{
    m_applyAnswer = ApplyAnswer::Refused;
    setError(error);
}

bool MeasurementSetupForm::saveSetup()
{
    // True means that the save was handed over, not that the file is written; a write error
    // arrives later through setError.
    return postSave(AfterSave::Nothing);
}

bool MeasurementSetupForm::postSave(AfterSave after)
{
    // The buttons are disabled in this state, but other callers such as showLook and hideEvent
    // come here without them, so it is checked again.
    if (m_readFailed || isWaitingForRead()) {
        return false;
    }
    storeSetup();
    // The fields as they are now: a later save posts its own, after this one on the lane.
    const QVariantMap setup = m_setup;
    const QString file = fileName();
    // Remembers which showing asked for the save, for the comparison in the callback.
    const quint64 generation = m_shownGeneration;
    m_files.save(setup, file, [this, after, file, generation](const QString &error) {
        showPending();
        if (!error.isEmpty()) {
            LOG_TRACE() << "WARNING Failed to save measurement setup" << file << error;
            setError(error);
            return;
        }
        // A dialog closed meanwhile was given up: no load, no close of a later showing.
        if (generation != m_shownGeneration) {
            return;
        }
        // The signal goes out only after a successful write, so a receiver that reads the file
        // finds these contents.
        if (after == AfterSave::Load) {
            emit loadSetupRequested(file);
        } else if (after == AfterSave::Close) {
            close();
        }
    });
    showPending();
    return true;
}

void MeasurementSetupForm::saveSetupAs()
{
    const QString name = QFileDialog::getSaveFileName(
        this, QStringLiteral("New Measurement Setup File"), m_fileName, kSetupFilter);
    if (name.isEmpty()) {
        return;
    }
    // Changes the form's file for good, before the save; postSave takes its target from the field
    // this sets. It also starts a guarded look, so the save usually follows from showLook.
    setFileName(name);
    // The new folder's package may fill an empty package field first.
    if (m_files.isLookGuarded()) {
        m_afterLook = AfterLook::Save;
        return;
    }
    saveSetup();
}

void MeasurementSetupForm::runClicked()
{
    postSave(AfterSave::Load);
}

void MeasurementSetupForm::keyboardAcceptPressed()
{
    // Stands for the Run or OK button, which is disabled while the content is invalid.
    if (!isContentValid()) {
        return;
    }
    if (m_live) {
        okClicked();
    } else {
        runClicked();
    }
}

void MeasurementSetupForm::chooseSetupFile()
{
    // Overwriting is not asked about because an existing file chosen here is loaded, not replaced.
    const QString name = QFileDialog::getSaveFileName(
        this, QStringLiteral("New or Existing Measurement Setup File"), m_fileName, kSetupFilter,
        nullptr, QFileDialog::DontConfirmOverwrite);
    if (!name.isEmpty()) {
        loadSetup(name);
    }
}

void MeasurementSetupForm::readInstrumentPackage()
{
    // Reached when the typing has paused: no package is picked, so a field just emptied by the
    // user stays empty, and the look is not guarded.
    startFolderLook(false, false);
}

void MeasurementSetupForm::startFolderLook(bool pickFirstPackage, bool guarded)
{
    const QString text = m_ui->instrumentPackageCombo->currentText();
    // The text asked about travels with the request, so that showLook can tell whether the field
    // has changed since.
    m_files.lookAtFolder(setupFolder(), !m_fileName.isEmpty(), text, pickFirstPackage, guarded,
                         [this, text](const SetupFolderLook &look) { showLook(text, look); });
    showPending();
    emitValidity();
}

void MeasurementSetupForm::showLook(const QString &askedText, const SetupFolderLook &look)
{
    // Read and cleared in one step, so the protection from setSetup covers one answer and later
    // looks may fill the fields again.
    const bool keepFieldTexts = std::exchange(m_keepFieldTexts, false);
    showPending();
    QComboBox *combo = m_ui->instrumentPackageCombo;
    // Typed over meanwhile: the list stays useful, the rest waits for the look the typing starts.
    const bool typedOver = combo->currentText() != askedText;
    {
        // Clearing and refilling would otherwise emit editTextChanged, restart the debounce timer
        // and lead from each look to the next without end.
        const QSignalBlocker blocker(combo);
        const QString text = typedOver ? combo->currentText() : look.packageText;
        combo->clear();
        combo->addItems(look.packages);
        combo->setEditText(text);
    }
    if (!typedOver) {
        m_pack = look.pack;
        QComboBox *inverters = m_ui->inversionPackageCombo;
        const QString inverterText = inverters->currentText();
        // The same candidates as before leave the field alone, including a choice made in it.
        if (look.inverters != m_inverterCandidates) {
            m_inverterCandidates = look.inverters;
            inverters->clear();
            inverters->addItems(look.inverters);
            // Adding items to an empty combo box selects the first, so the former text is put
            // back. The first candidate is taken only when the field was empty, there are
            // candidates and no setup was just shown; an empty inverter in a loaded setup thus
            // stays empty.
            if (!inverterText.isEmpty() || look.inverters.isEmpty() || keepFieldTexts) {
                inverters->setEditText(inverterText);
            } else {
                inverters->setCurrentIndex(0);
            }
        }
        // Taken before setConnectionKind, which clears the field. For a setup just loaded the text
        // is restored; otherwise an address of the old kind is dropped.
        const QString port = m_ui->serialPortCombo->currentText();
        if (look.connectionKind != m_connectionKind) {
            setConnectionKind(look.connectionKind);
            if (keepFieldTexts) {
                m_ui->serialPortCombo->setEditText(port);
            }
        }
    }
    emitValidity();
    // Reset before acting, as the action may start another look or postpone itself again; clearing
    // afterwards would lose that new request.
    const AfterLook after = std::exchange(m_afterLook, AfterLook::Nothing);
    if (after == AfterLook::LoadDefaults) {
        loadDefaults();
    } else if (after == AfterLook::Save) {
        saveSetup();
    }
}

void MeasurementSetupForm::showPending()
{
    const QString text = m_files.pendingText();
    m_ui->statusLabel->setText(text);
    m_ui->statusLabel->setVisible(!text.isEmpty());
}

void MeasurementSetupForm::emitValidity()
{
    emit validityChanged(isContentValid());
}

void MeasurementSetupForm::hideEvent(QHideEvent *event)
{
    QDialog::hideEvent(event);
    // A minimised dialog is still open; one closed gives up what it waits for.
    if (event->spontaneous()) {
        return;
    }
    // Outdates saves still on their way: one posted in showing 3 finds 4 here and neither loads
    // nor closes anything, although its file is still written.
    ++m_shownGeneration;
    if (m_files.isReadingSetup()) {
        // The fields hold no read setup: saving them would overwrite the file.
        m_readFailed = true;
    }
    // Comes after the isReadingSetup check, which asks about a read given up here, and before the
    // save below, which postSave refuses while a read is pending.
    m_files.dropReads();
    m_keepFieldTexts = false;
    // A "Save as" asked for is not lost: it goes without the package the look might have picked.
    if (std::exchange(m_afterLook, AfterLook::Nothing) == AfterLook::Save) {
        saveSetup();
    }
    showPending();
    emitValidity();
}

void MeasurementSetupForm::validate()
{
    // Parses first, so that the signal reports the text as it is now. emitValidity skips this
    // step, for changes that concern reads only.
    parseSequence();
    emit validityChanged(isContentValid());
}

void MeasurementSetupForm::chooseInverter()
{
    const QString start = Spectrometer::resolveRelativePath(
        m_ui->inversionPackageCombo->currentText(), setupFolder());
    const QString chosen = QFileDialog::getOpenFileName(
        this, QStringLiteral("Select Inversion Package"), start,
        QStringLiteral("Inverters (*.inverter *.kvix *.kvip *.invmap *.zip);;All files (*)"));
    if (!chosen.isEmpty()) {
        // Stored relative to the setup's folder, as the starting point above was resolved against
        // it. A cancelled dialog gives an empty name and leaves the field unchanged.
        m_ui->inversionPackageCombo->setEditText(relativeToFolder(setupFolder(), chosen));
    }
}

void MeasurementSetupForm::chooseOutputPath()
{
    const QString start =
        Spectrometer::resolveRelativePath(m_ui->outputFolderEdit->text(), setupFolder());
    const QString chosen = QFileDialog::getExistingDirectory(
        this, QStringLiteral("Select Output Folder"), start, QFileDialog::ShowDirsOnly);
    if (!chosen.isEmpty()) {
        m_ui->outputFolderEdit->setText(relativeToFolder(setupFolder(), chosen));
    }
}

void MeasurementSetupForm::setAutoDiscover(bool b)
{
    // Discovery concerns network addresses only; a serial port field stays enabled whatever the
    // hidden check box says. setConnectionKind applies the same rule when the kind changes.
    if (m_connectionKind == ConnectionKind::NetworkAddress) {
        m_ui->serialPortCombo->setEnabled(!b);
    }
}

void MeasurementSetupForm::showAveragingPeriods()
{
    const QVariantList periods = m_setup.value(QStringLiteral("averaging_periods")).toList();
    QStringList texts;
    for (const QVariant &period : periods) {
        texts.append(period.toString());
    }
    m_ui->averagingPeriodsEdit->setText(texts.join(QStringLiteral(", ")));
    // Deleting a box also takes it out of the layout. The list must be cleared with it, as
    // storeSetup goes through these pointers.
    qDeleteAll(m_periodBoxes);
    m_periodBoxes.clear();
    const QVariantList saved =
        section(m_setup, kOutput).value(QStringLiteral("save_averages")).toList();
    QHBoxLayout *layout = m_ui->saveAveragesLayout;
    for (const QVariant &period : periods) {
        auto *box = new QCheckBox(period.toString(), this);
        box->setProperty(kPeriodProperty.toLatin1(), period);
        box->setChecked(containsPeriod(saved, period.toInt()));
        // Goes in before the layout's last item, which therefore stays at the end: with three
        // items the box gets index 2. The layout must already hold one item.
        layout->insertWidget(layout->count() - 1, box);
        m_periodBoxes.append(box);
    }
}

void MeasurementSetupForm::showSequence()
{
    QStringList items;
    for (const QVariant &element :
         section(m_setup, kMeasurement).value(QStringLiteral("sequence")).toList()) {
        const QVariantList pair = element.toList();
        bool ok = false;
        // An element must be a pair with whole seconds: ["ions", 120] and ["offset", "60"] give
        // "ions 120, offset 60". Others are left out of the text, and so also out of m_setup once
        // the text is stored.
        const int seconds = pair.size() == 2 ? pair[1].toString().toInt(&ok, 10) : 0;
        if (ok) {
            items.append(QStringLiteral("%1 %2").arg(pair[0].toString()).arg(seconds));
        }
    }
    m_ui->sequenceEdit->setText(items.join(QStringLiteral(", ")));
    m_sequenceValid = true;
    validate();
}

void MeasurementSetupForm::updateSequenceHelp()
{
    QString help;
    if (m_validOpmodes.isEmpty()) {
        help = kExample;
    } else {
        help = QStringLiteral("Valid opmodes: %1").arg(m_validOpmodes.join(QStringLiteral(", ")));
        // The example should fit the instrument: the one with ions is shown only where "ions" is a
        // valid opmode, or where no list is known.
        help += m_validOpmodes.contains(QStringLiteral("ions"))
                    ? QStringLiteral("<br>") + kExample
                    : QStringLiteral("<br>Sequence example: particles 120, offset 60");
    }
    if (m_sequenceValid) {
        m_ui->sequenceEdit->setStyleSheet(QString());
    } else {
        if (!m_sequenceError.isEmpty()) {
            // The error is escaped because the label's text is rich text and the message may
            // repeat what the user typed. The general help stays below it.
            help = QStringLiteral("<font color='#880000'>%1</font><br>%2")
                       .arg(m_sequenceError.toHtmlEscaped(), help);
        }
        m_ui->sequenceEdit->setStyleSheet(
            QStringLiteral("background: url(:warning-12.png) no-repeat right center; "
                           "background-color: #FFFFDD;"));
    }
    m_ui->sequenceLabel->setText(help);
}

void MeasurementSetupForm::setConnectionKind(ConnectionKind kind)
{
    // Needed because the field is cleared below: a call with the same kind would wipe an address
    // already entered.
    if (kind == m_connectionKind) {
        return;
    }
    m_connectionKind = kind;
    QComboBox *field = m_ui->serialPortCombo;
    field->clear();
    if (kind == ConnectionKind::NetworkAddress) {
        m_ui->addressLabel->setText(QStringLiteral("Network address:"));
        m_ui->autoDiscoverCheckBox->show();
        // The address is locked while discovery is on. The check box is read directly, since its
        // toggled signal does not fire when the kind changes.
        field->setEnabled(!m_ui->autoDiscoverCheckBox->isChecked());
    } else {
        m_ui->addressLabel->setText(QStringLiteral("Serial port:"));
        m_ui->autoDiscoverCheckBox->hide();
        field->addItems(m_serialPorts);
        field->setEnabled(true);
    }
}

#include "moc_measurement_setup_form.cpp"
