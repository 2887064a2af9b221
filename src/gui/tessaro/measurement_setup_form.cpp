#include "gui/tessaro/measurement_setup_form.h"

#include "gui/common/window_setup/window_geometry.h"
#include "gui/icons/icons.h"
#include "gui/tessaro/relative_to_folder.h"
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

QLabel *heading(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

QLabel *italic(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    QFont font = label->font();
    font.setItalic(true);
    label->setFont(font);
    return label;
}

QVariantMap section(const QVariantMap &setup, const QString &key)
{
    return setup.value(key).toMap();
}

// A file's reads and writes keep their order on the lane of its path.
QString fileLane(const QString &path)
{
    return QStringLiteral("file:") + QFileInfo(path).absoluteFilePath();
}

struct SetupRead
{
    bool exists = false;
    QVariantMap setup;
    // Empty when the read succeeded.
    QString error;
};

struct DefaultsRead
{
    QVariantMap setup;
    QString error;
};

} // namespace

struct MeasurementSetupForm::Ui
{
    void setupUi(QDialog *dialog);

    QLineEdit *measurementFileEdit = nullptr;
    QComboBox *instrumentPackageCombo = nullptr;
    QLabel *addressLabel = nullptr;
    QComboBox *serialPortCombo = nullptr;
    QCheckBox *autoDiscoverCheckBox = nullptr;
    QLineEdit *sequenceEdit = nullptr;
    QLabel *sequenceLabel = nullptr;
    QLineEdit *averagingPeriodsEdit = nullptr;
    QLabel *averagingPeriodsLabel = nullptr;
    QComboBox *inversionPackageCombo = nullptr;
    QToolButton *inversionPackageButton = nullptr;
    QLineEdit *outputFolderEdit = nullptr;
    QToolButton *outputFolderButton = nullptr;
    QLabel *outputFolderInUseLabel = nullptr;
    QHBoxLayout *saveAveragesLayout = nullptr;
    QCheckBox *blockAverageCheckBox = nullptr;
    QCheckBox *saveRawCheckBox = nullptr;
    QLabel *statusLabel = nullptr;
    QLabel *errorLabel = nullptr;
    QDialogButtonBox *buttonBox = nullptr;
    QScrollArea *scrollArea = nullptr;
    QWidget *fields = nullptr; // the scroll area's widget
};

void MeasurementSetupForm::Ui::setupUi(QDialog *dialog)
{
    dialog->setObjectName(QStringLiteral("MeasurementSetupForm"));
    dialog->resize(426, 577);
    dialog->setWindowTitle(QStringLiteral("Measurement Setup"));
    auto *outer = new QVBoxLayout(dialog);
    // The fields scroll on a screen lower than they are; the error and the buttons stay below.
    scrollArea = new QScrollArea(dialog);
    scrollArea->setObjectName(QStringLiteral("scrollArea"));
    scrollArea->setWidgetResizable(true);
    scrollArea->setFrameShape(QFrame::NoFrame);
    scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    fields = new QWidget(scrollArea);
    auto *fieldsLayout = new QVBoxLayout(fields);
    fieldsLayout->setContentsMargins(0, 0, 0, 0);
    auto *grid = new QGridLayout;
    fieldsLayout->addLayout(grid);
    fieldsLayout->addStretch();
    outer->addWidget(scrollArea, 1);

    auto named = [](auto *widget, const char *name) {
        widget->setObjectName(QLatin1String(name));
        return widget;
    };
    auto combo = [&](const char *name) {
        auto *box = named(new QComboBox(dialog), name);
        box->setEditable(true);
        box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        return box;
    };
    auto spacer = [&](int row) {
        grid->addItem(new QSpacerItem(10, 10, QSizePolicy::Minimum, QSizePolicy::Fixed), row, 0);
    };
    auto field = [&](int row, const QString &label, QWidget *widget) {
        grid->addWidget(new QLabel(label, dialog), row, 1);
        grid->addWidget(widget, row, 2);
    };

    grid->addWidget(heading(QStringLiteral("General"), dialog), 0, 0, 1, 3);
    measurementFileEdit = named(new QLineEdit(dialog), "measurementFileEdit");
    measurementFileEdit->setReadOnly(true);
    field(1, QStringLiteral("Measurement setup file:"), measurementFileEdit);
    instrumentPackageCombo = combo("instrumentPackageCombo");
    field(2, QStringLiteral("Instrument package:"), instrumentPackageCombo);
    spacer(3);

    grid->addWidget(heading(QStringLiteral("Connection"), dialog), 4, 0, 1, 3);
    addressLabel = named(new QLabel(QStringLiteral("Connection:"), dialog), "addressLabel");
    serialPortCombo = combo("serialPortCombo");
    grid->addWidget(addressLabel, 5, 1);
    grid->addWidget(serialPortCombo, 5, 2);
    autoDiscoverCheckBox =
        named(new QCheckBox(QStringLiteral("Auto discover"), dialog), "autoDiscoverCheckBox");
    grid->addWidget(autoDiscoverCheckBox, 6, 2);
    spacer(7);

    grid->addWidget(heading(QStringLiteral("Measurement sequence"), dialog), 8, 0, 1, 3);
    sequenceEdit = named(new QLineEdit(dialog), "sequenceEdit");
    grid->addWidget(sequenceEdit, 9, 1, 1, 2);
    sequenceLabel = named(italic(QString(), dialog), "sequenceLabel");
    sequenceLabel->setTextFormat(Qt::RichText);
    sequenceLabel->setWordWrap(true);
    grid->addWidget(sequenceLabel, 10, 1, 1, 2);
    spacer(11);

    grid->addWidget(heading(QStringLiteral("Data processing"), dialog), 12, 0, 1, 3);
    averagingPeriodsEdit = named(new QLineEdit(dialog), "averagingPeriodsEdit");
    field(13, QStringLiteral("Averaging periods:"), averagingPeriodsEdit);
    averagingPeriodsLabel =
        named(italic(QStringLiteral("Periods in seconds, comma separated: e.g. 1, 10"), dialog),
              "averagingPeriodsLabel");
    averagingPeriodsLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(averagingPeriodsLabel, 14, 0, 1, 3);
    inversionPackageCombo = combo("inversionPackageCombo");
    inversionPackageButton = named(new QToolButton(dialog), "inversionPackageButton");
    inversionPackageButton->setText(QStringLiteral("..."));
    auto *inverterRow = new QHBoxLayout;
    inverterRow->addWidget(inversionPackageCombo);
    inverterRow->addWidget(inversionPackageButton);
    grid->addWidget(new QLabel(QStringLiteral("Inversion package"), dialog), 15, 1);
    grid->addLayout(inverterRow, 15, 2);
    spacer(16);

    grid->addWidget(heading(QStringLiteral("Output"), dialog), 17, 0, 1, 3);
    outputFolderEdit = named(new QLineEdit(dialog), "outputFolderEdit");
    outputFolderButton = named(new QToolButton(dialog), "outputFolderButton");
    outputFolderButton->setText(QStringLiteral("..."));
    auto *outputRow = new QHBoxLayout;
    outputRow->addWidget(outputFolderEdit);
    outputRow->addWidget(outputFolderButton);
    outputFolderInUseLabel = named(italic(QString(), dialog), "outputFolderInUseLabel");
    outputFolderInUseLabel->setTextFormat(Qt::PlainText);
    outputFolderInUseLabel->hide();
    auto *outputColumn = new QVBoxLayout;
    outputColumn->addLayout(outputRow);
    outputColumn->addWidget(outputFolderInUseLabel);
    grid->addWidget(new QLabel(QStringLiteral("Output data folder:"), dialog), 18, 1,
                    Qt::AlignLeft | Qt::AlignTop);
    grid->addLayout(outputColumn, 18, 2);
    saveAveragesLayout = new QHBoxLayout;
    saveAveragesLayout->setObjectName(QStringLiteral("saveAveragesLayout"));
    blockAverageCheckBox =
        named(new QCheckBox(QStringLiteral("Block"), dialog), "blockAverageCheckBox");
    blockAverageCheckBox->setChecked(true);
    saveAveragesLayout->addWidget(blockAverageCheckBox);
    saveAveragesLayout->addStretch();
    grid->addWidget(new QLabel(QStringLiteral("Save averages:"), dialog), 19, 1);
    grid->addLayout(saveAveragesLayout, 19, 2);
    saveRawCheckBox = named(
        new QCheckBox(QStringLiteral("Save raw data (very disk space hungry, don't use)"), dialog),
        "saveRawCheckBox");
    grid->addWidget(saveRawCheckBox, 20, 1, 1, 2);
    grid->setColumnStretch(2, 1);
    scrollArea->setWidget(fields);

    statusLabel = named(italic(QString(), dialog), "statusLabel");
    statusLabel->setTextFormat(Qt::PlainText);
    statusLabel->setWordWrap(true);
    statusLabel->hide();
    outer->addWidget(statusLabel);
    errorLabel = named(new QLabel(dialog), "errorLabel");
    errorLabel->setTextFormat(Qt::PlainText);
    errorLabel->setWordWrap(true);
    outer->addWidget(errorLabel);
    buttonBox = named(new QDialogButtonBox(dialog), "buttonBox");
    outer->addWidget(buttonBox);

    QWidget::setTabOrder(measurementFileEdit, instrumentPackageCombo);
    QWidget::setTabOrder(instrumentPackageCombo, serialPortCombo);
    QWidget::setTabOrder(serialPortCombo, sequenceEdit);
    QWidget::setTabOrder(sequenceEdit, averagingPeriodsEdit);
    QWidget::setTabOrder(averagingPeriodsEdit, inversionPackageCombo);
    QWidget::setTabOrder(inversionPackageCombo, inversionPackageButton);
    QWidget::setTabOrder(inversionPackageButton, outputFolderEdit);
    QWidget::setTabOrder(outputFolderEdit, outputFolderButton);
    QWidget::setTabOrder(outputFolderButton, blockAverageCheckBox);
    QWidget::setTabOrder(blockAverageCheckBox, saveRawCheckBox);
    QWidget::setTabOrder(saveRawCheckBox, buttonBox);
}

MeasurementSetupForm::MeasurementSetupForm(QWidget *parent)
    : QDialog(parent, Qt::Dialog), m_ui(std::make_unique<Ui>())
{
    m_ui->setupUi(this);
    // The sequence field's warning style names a compiled-in image.
    initResources();
    updateSequenceHelp();
    for (const QSerialPortInfo &port : QSerialPortInfo::availablePorts()) {
        m_serialPorts.append(port.portName());
    }
    // Kind 1 is the initial value, so fill the serial-port field by hand.
    m_ui->addressLabel->setText(QStringLiteral("Serial port:"));
    m_ui->autoDiscoverCheckBox->hide();
    m_ui->serialPortCombo->addItems(m_serialPorts);
    m_ui->serialPortCombo->setEnabled(true);

    m_packageTimer.setSingleShot(true);
    m_packageTimer.setInterval(kPackageDebounceMs);
    connect(&m_packageTimer, &QTimer::timeout, this, &MeasurementSetupForm::readInstrumentPackage);
    connect(m_ui->averagingPeriodsEdit, &QLineEdit::editingFinished, this,
            &MeasurementSetupForm::storeAveragingPeriods);
    connect(m_ui->sequenceEdit, &QLineEdit::editingFinished, this,
            &MeasurementSetupForm::storeSequence);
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

    m_confirmDefaults = [this](const QStringList &settings) {
        return QMessageBox::question(
                   this, QStringLiteral("Measurement Setup"),
                   QStringLiteral("The instrument package's default setup holds settings that "
                                  "reach beyond this measurement's folder:\n\n%1\n\nUse these "
                                  "defaults?")
                       .arg(settings.join(QLatin1Char('\n')))) == QMessageBox::Yes;
    };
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
    const QSize wanted(
        std::max(80 * fontMetrics().horizontalAdvance(QLatin1Char('x')), minimumSizeHint().width()),
        around + m_ui->fields->sizeHint().height() + 2 * area->frameWidth());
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
    const QString folder = setupFolder();
    const QString inUse =
        Spectrometer::MeasurementSetup::dataFolderFor(m_ui->outputFolderEdit->text(), folder, true);
    label->setText(QStringLiteral("In simulation the data go to: %1")
                       .arg(QDir::toNativeSeparators(relativeToFolder(folder, inUse))));
}

bool MeasurementSetupForm::isContentValid() const
{
    return m_sequenceValid && !m_readFailed && !isWaitingForRead();
}

void MeasurementSetupForm::setDefaultsConfirmation(std::function<bool(const QStringList &)> confirm)
{
    m_confirmDefaults = std::move(confirm);
}

bool MeasurementSetupForm::isWaitingForRead() const
{
    return m_reading || m_readingDefaults || (m_looking && m_lookGuarded);
}

bool MeasurementSetupForm::isWaitingForDisk() const
{
    return m_reading || m_readingDefaults || m_looking || m_savesPending > 0;
}

void MeasurementSetupForm::loadSetup(QString fileName)
{
    setFileName(fileName);
    const quint64 request = ++m_readRequest;
    m_reading = true;
    m_readingFile = fileName;
    m_errorGivenWhileReading = false;
    showPending();
    emitValidity();
    Toval::FileJobs::post<SetupRead>(
        this, fileLane(fileName),
        [fileName] {
            SetupRead read;
            read.exists = QFileInfo::exists(fileName);
            if (read.exists) {
                try {
                    read.setup = Spectrometer::readYamlFile(fileName);
                } catch (const Toval::Exception &e) {
                    read.error = e.message();
                }
            }
            return read;
        },
        [this, request](const SetupRead &read) {
            if (request != m_readRequest) {
                return;
            }
            m_reading = false;
            showPending();
            if (!read.exists) {
                emitValidity();
                return;
            }
            if (read.error.isEmpty()) {
                setSetup(read.setup);
                return;
            }
            LOG_TRACE() << "WARNING loadSetup failed:" << read.error;
            m_readFailed = true;
            if (!m_errorGivenWhileReading) {
                setError(read.error);
            }
            validate();
        });
}

void MeasurementSetupForm::setFileName(QString fileName)
{
    if (fileName != m_fileName) {
        m_fileName = fileName;
        if (m_ui->measurementFileEdit->text() != fileName) {
            m_ui->measurementFileEdit->setText(fileName);
        }
        // Another file: what the last one's read finds is no longer wanted.
        if (m_reading) {
            ++m_readRequest;
            m_reading = false;
        }
    }
    startFolderLook(true, true);
    showOutputFolderInUse();
}

void MeasurementSetupForm::setSetup(QVariantMap setup)
{
    m_setup = setup;
    m_readFailed = false;
    m_keepFieldTexts = true;
    const QVariantMap measurement = section(m_setup, kMeasurement);
    const QVariantMap output = section(m_setup, kOutput);
    // At once rather than debounced: the connection text below must win over the kind's items.
    setPackageText(m_setup.value(QStringLiteral("spectrometer")).toString());
    showSequence();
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
        const QSignalBlocker blocker(m_ui->instrumentPackageCombo);
        m_ui->instrumentPackageCombo->setEditText(text);
    }
    m_packageTimer.stop();
    startFolderLook(false, true);
}

void MeasurementSetupForm::setMeasurementLive(bool b)
{
    m_live = b;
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
    m_validOpmodes = list;
}

void MeasurementSetupForm::setError(QString error)
{
    if (m_reading && !error.isEmpty()) {
        m_errorGivenWhileReading = true;
    }
    m_ui->errorLabel->setText(error);
    m_ui->errorLabel->setVisible(!error.isEmpty());
}

void MeasurementSetupForm::loadDefaults()
{
    // The package may still be picked from the folder.
    if (m_looking && m_lookGuarded) {
        m_afterLook = AfterLook::LoadDefaults;
        return;
    }
    const QString text = m_ui->instrumentPackageCombo->currentText();
    if (text.isEmpty()) {
        setSetup(QVariantMap());
        return;
    }
    loadPackageDefaults(
        m_fileName, Spectrometer::resolveRelativePath(text, QFileInfo(m_fileName).absolutePath()));
}

void MeasurementSetupForm::loadPackageDefaults(const QString &setupFile, const QString &packagePath)
{
    const quint64 request = ++m_defaultsRequest;
    m_readingDefaults = true;
    m_defaultsPackage = packagePath;
    showPending();
    emitValidity();
    Toval::FileJobs::post<DefaultsRead>(
        this, fileLane(packagePath),
        [packagePath] {
            DefaultsRead read;
            try {
                const std::shared_ptr<Toval::PackLoader> pack = Toval::openPack(packagePath);
                const QString defaultsFile = QStringLiteral("default.measurementsetup");
                if (pack->exists(defaultsFile)) {
                    read.setup = Spectrometer::readYamlMap(pack->readFile(defaultsFile));
                }
            } catch (const Toval::Exception &e) {
                read.error = e.message();
            }
            return read;
        },
        [this, request, setupFile, packagePath](DefaultsRead read) {
            if (request != m_defaultsRequest) {
                return;
            }
            m_readingDefaults = false;
            showPending();
            emitValidity();
            if (!read.error.isEmpty()) {
                LOG_TRACE() << "WARNING Failed to make default setup"
                            << QStringLiteral("%1: %2").arg(packagePath, read.error);
                return;
            }
            const QStringList risky = riskyDefaultSettings(read.setup);
            if (!risky.isEmpty() && !(m_confirmDefaults && m_confirmDefaults(risky))) {
                return;
            }
            read.setup.insert(QStringLiteral("spectrometer"),
                              relativeToFolder(QFileInfo(setupFile).absolutePath(), packagePath));
            setSetup(read.setup);
            setFileName(setupFile);
        });
}

void MeasurementSetupForm::storeAveragingPeriods()
{
    const QVariantList periods = parseAveragingPeriods(m_ui->averagingPeriodsEdit->text());
    const QVariantList current = m_setup.value(QStringLiteral("averaging_periods")).toList();
    bool same = periods.size() == current.size();
    for (int i = 0; same && i < periods.size(); ++i) {
        same = containsPeriod({current[i]}, periods[i].toInt());
    }
    if (!same) {
        m_setup.insert(QStringLiteral("averaging_periods"), periods);
        showAveragingPeriods();
    }
}

void MeasurementSetupForm::storeSequence()
{
    const QVariantList sequence = parseSequence();
    if (!m_sequenceValid) {
        return;
    }
    QVariantMap measurement = section(m_setup, kMeasurement);
    measurement.insert(QStringLiteral("sequence"), sequence);
    m_setup.insert(kMeasurement, measurement);
    showSequence();
}

QVariantList MeasurementSetupForm::parseSequence()
{
    const SequenceParse parsed = parseSequenceText(m_ui->sequenceEdit->text(), m_validOpmodes);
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
    m_setup.insert(kMeasurement, measurement);
    storeSequence();

    QVariantMap output = section(m_setup, kOutput);
    output.insert(QStringLiteral("path"), m_ui->outputFolderEdit->text());
    output.insert(QStringLiteral("save_block_averages"), m_ui->blockAverageCheckBox->isChecked());
    std::vector<std::pair<int, bool>> boxes;
    for (const QCheckBox *box : qAsConst(m_periodBoxes)) {
        boxes.emplace_back(box->property(kPeriodProperty.toLatin1()).toInt(), box->isChecked());
    }
    output.insert(QStringLiteral("save_averages"),
                  mergeSaveAverages(output.value(QStringLiteral("save_averages")).toList(), boxes));
    output.insert(QStringLiteral("save_raw"), m_ui->saveRawCheckBox->isChecked());
    m_setup.insert(kOutput, output);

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
    emit applySetupRequested();
    return m_applyAnswer == ApplyAnswer::Accepted;
}

void MeasurementSetupForm::okClicked()
{
    if (requestApply()) {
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
    return postSave(AfterSave::Nothing);
}

bool MeasurementSetupForm::postSave(AfterSave after)
{
    if (m_readFailed || isWaitingForRead()) {
        return false;
    }
    storeSetup();
    // The fields as they are now: a later save posts its own, after this one on the lane.
    const QVariantMap setup = m_setup;
    const QString file = fileName();
    const quint64 generation = m_shownGeneration;
    ++m_savesPending;
    m_savingFile = file;
    showPending();
    Toval::FileJobs::post<QString>(
        this, fileLane(file),
        [setup, file] {
            try {
                Spectrometer::writeMeasurementSetupFile(setup, file);
            } catch (const Toval::Exception &e) {
                return e.message();
            }
            return QString();
        },
        [this, after, file, generation](const QString &error) {
            --m_savesPending;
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
            if (after == AfterSave::Load) {
                emit loadSetupRequested(file);
            } else if (after == AfterSave::Close) {
                close();
            }
        });
    return true;
}

void MeasurementSetupForm::saveSetupAs()
{
    const QString name = QFileDialog::getSaveFileName(
        this, QStringLiteral("New Measurement Setup File"), m_fileName, kSetupFilter);
    if (name.isEmpty()) {
        return;
    }
    setFileName(name);
    // The new folder's package may fill an empty package field first.
    if (m_looking && m_lookGuarded) {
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
    const QString name = QFileDialog::getSaveFileName(
        this, QStringLiteral("New or Existing Measurement Setup File"), m_fileName, kSetupFilter,
        nullptr, QFileDialog::DontConfirmOverwrite);
    if (!name.isEmpty()) {
        loadSetup(name);
    }
}

void MeasurementSetupForm::readInstrumentPackage()
{
    startFolderLook(false, false);
}

void MeasurementSetupForm::startFolderLook(bool pickFirstPackage, bool guarded)
{
    const quint64 request = ++m_lookRequest;
    const QString folder = setupFolder();
    const QString text = m_ui->instrumentPackageCombo->currentText();
    const bool listPackages = !m_fileName.isEmpty();
    m_looking = true;
    m_lookGuarded = guarded;
    m_lookingAt = text.isEmpty() ? folder : text;
    showPending();
    emitValidity();
    Toval::FileJobs::post<SetupFolderLook>(
        this, QStringLiteral("folder:") + folder,
        [folder, listPackages, text, pickFirstPackage] {
            return lookAtSetupFolder(folder, listPackages, text, pickFirstPackage);
        },
        [this, request, text](const SetupFolderLook &look) { showLook(request, text, look); });
}

void MeasurementSetupForm::showLook(quint64 request, const QString &askedText,
                                    const SetupFolderLook &look)
{
    if (request != m_lookRequest) {
        return;
    }
    m_looking = false;
    const bool keepFieldTexts = std::exchange(m_keepFieldTexts, false);
    showPending();
    QComboBox *combo = m_ui->instrumentPackageCombo;
    // Typed over meanwhile: the list stays useful, the rest waits for the look the typing starts.
    const bool typedOver = combo->currentText() != askedText;
    {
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
        if (look.inverters != m_inverterCandidates) {
            m_inverterCandidates = look.inverters;
            inverters->clear();
            inverters->addItems(look.inverters);
            if (!inverterText.isEmpty() || look.inverters.isEmpty() || keepFieldTexts) {
                inverters->setEditText(inverterText);
            } else {
                inverters->setCurrentIndex(0);
            }
        }
        const QString port = m_ui->serialPortCombo->currentText();
        if (look.connectionKind != m_connectionKind) {
            setConnectionKind(look.connectionKind);
            if (keepFieldTexts) {
                m_ui->serialPortCombo->setEditText(port);
            }
        }
    }
    emitValidity();
    const AfterLook after = std::exchange(m_afterLook, AfterLook::Nothing);
    if (after == AfterLook::LoadDefaults) {
        loadDefaults();
    } else if (after == AfterLook::Save) {
        saveSetup();
    }
}

void MeasurementSetupForm::showPending()
{
    QString text;
    if (m_savesPending > 0) {
        text = QStringLiteral("Saving %1...").arg(QDir::toNativeSeparators(m_savingFile));
    } else if (m_reading) {
        text = QStringLiteral("Reading %1...").arg(QDir::toNativeSeparators(m_readingFile));
    } else if (m_readingDefaults) {
        text = QStringLiteral("Reading the default setup of %1...")
                   .arg(QDir::toNativeSeparators(m_defaultsPackage));
    } else if (m_looking) {
        text = QStringLiteral("Looking for instrument packages and inverters in %1...")
                   .arg(QDir::toNativeSeparators(m_lookingAt));
    }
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
    ++m_shownGeneration;
    if (m_reading) {
        // The fields hold no read setup: saving them would overwrite the file.
        m_readFailed = true;
    }
    ++m_readRequest;
    ++m_defaultsRequest;
    ++m_lookRequest;
    m_reading = false;
    m_readingDefaults = false;
    m_looking = false;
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
    qDeleteAll(m_periodBoxes);
    m_periodBoxes.clear();
    const QVariantList saved =
        section(m_setup, kOutput).value(QStringLiteral("save_averages")).toList();
    QHBoxLayout *layout = m_ui->saveAveragesLayout;
    for (const QVariant &period : periods) {
        auto *box = new QCheckBox(period.toString(), this);
        box->setProperty(kPeriodProperty.toLatin1(), period);
        box->setChecked(containsPeriod(saved, period.toInt()));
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
        help += m_validOpmodes.contains(QStringLiteral("ions"))
                    ? QStringLiteral("<br>") + kExample
                    : QStringLiteral("<br>Sequence example: particles 120, offset 60");
    }
    if (m_sequenceValid) {
        m_ui->sequenceEdit->setStyleSheet(QString());
    } else {
        if (!m_sequenceError.isEmpty()) {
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
    if (kind == m_connectionKind) {
        return;
    }
    m_connectionKind = kind;
    QComboBox *field = m_ui->serialPortCombo;
    field->clear();
    if (kind == ConnectionKind::NetworkAddress) {
        m_ui->addressLabel->setText(QStringLiteral("Network address:"));
        m_ui->autoDiscoverCheckBox->show();
        field->setEnabled(!m_ui->autoDiscoverCheckBox->isChecked());
    } else {
        m_ui->addressLabel->setText(QStringLiteral("Serial port:"));
        m_ui->autoDiscoverCheckBox->hide();
        field->addItems(m_serialPorts);
        field->setEnabled(true);
    }
}

#include "moc_measurement_setup_form.cpp"
