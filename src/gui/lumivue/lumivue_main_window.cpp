#include "gui/lumivue/lumivue_main_window.h"

#include "gui/lumivue/data_chooser_dialog.h"
#include "gui/lumivue/data_files.h"
#include "gui/common/window_setup/window_geometry.h"
#include "gui/lumivue/inverter_file_dialog.h"
#include "gui/lumivue/saveexport/data_export_dialog.h"
#include "gui/lumivue/saveexport/data_saver_dialog.h"
#include "gui/lumivue/saveexport/viewer_export.h"
#include "gui/lumivue/lumivue_info_window.h"
#include "data/export/data_exporter.h"
#include "data/reader/data_reading.h"

#include "gui/common/diagnosticstatus.h"
#include "gui/recordviews/report_view.h"
#include "data/store/comment_map.h"
#include "data/store/datastore.h"
#include "gui/icons/icons.h"
#include "data/store/ui_info.h"
#include "gui/tsb/scatter/scatter_settings.h"
#include "gui/tsb/spectrogram/spectrogram_view.h"
#include "gui/tsb/time_series_browser.h"
#include "gui/tsb/time_view.h"
#include "gui/tsb/view.h"

#include "spectra/inversion_queue.h"
#include "spectra/inverter_loader.h"
#include "toval/file_jobs.h"
#include "toval/logger.h"
#include "toval/termination_signals.h"

#include <QAction>
#include <QCoreApplication>
#include <QDebug>
#include <QFileDialog>
#include <QApplication>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QProgressDialog>
#include <QSettings>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>
#include <optional>

namespace {

const QString kProgramName = QStringLiteral("Lumivue");
constexpr int kHistoryLength = 20;
// The export updates its progress and looks for Cancel once per this many records.

const QString kAboutText = QStringLiteral(
    "<p>Lumivue shows and analyses data files measured with Tessaro: spectrograms and scatter "
    "plots of whole months, single records in detail, reinversion with other inverters, and "
    "export of chosen fields.</p>"
    "<p>Plots are drawn with the Qwt library; the icons follow the Tango icon set.</p>");

} // namespace

LumivueMainWindow::LumivueMainWindow(QWidget *parent, Qt::WindowFlags flags)
    : MainWindowBase(parent, flags)
{
    setApplicationInfo(kProgramName, kAboutText);
    setWindowTitle(kProgramName);
    m_viewMode = 0;
    initGui();
    createStatusLabel();
    m_ownSettings = new QSettings(
        programSettingsPath(QCoreApplication::applicationDirPath(), QStringLiteral("lumivue.conf")),
        QSettings::IniFormat, this);
    setSettings(m_ownSettings);
    restoreSettings(true);
    restoreDefaultGui();
    m_diagnosticStatus->setType(DiagnosticStatusDockWidget::ViewerType);
    connect(&m_reinversion, &ReinversionController::finished, this,
            &LumivueMainWindow::reinversionFinished);
    connect(&m_reinversion, &ReinversionController::queueStatus, this,
            &LumivueMainWindow::inversionQueueStatus);
    QMetaObject::invokeMethod(this, &LumivueMainWindow::installTerminationSignals,
                              Qt::QueuedConnection);
}

LumivueMainWindow::~LumivueMainWindow()
{
    abandonReading();
    setDatastore({});
    closeData();
    // A reinversion still running ends with the window; its results have nowhere to go.
    if (m_reinversion.queue()) {
        cancelReinvert();
    }
}

void LumivueMainWindow::handleArguments(const QStringList &positional)
{
    if (positional.isEmpty()) {
        return;
    }
    QVariantMap choice;
    choice.insert(QStringLiteral("folderName"), QDir(positional.at(0)).absolutePath());
    if (positional.size() > 1) {
        choice.insert(QStringLiteral("variant"), positional.at(1));
    }
    QMetaObject::invokeMethod(
        this, [this, choice] { showDataDirChoice(choice); }, Qt::QueuedConnection);
}

std::shared_ptr<Datastore> LumivueMainWindow::datastore(int dpVariantId)
{
    return dpVariantId == 0 ? currentDatastore() : nullptr;
}

// ---- Actions, menus, tool bar ----

void LumivueMainWindow::createActions()
{
    MainWindowBase::createActions();
    const auto makeAction = [this](const QString &text, const QString &icon) {
        auto *action =
            icon.isEmpty() ? new QAction(text, this) : new QAction(loadIcon(icon), text, this);
        return action;
    };
    m_openFolderAction = makeAction(tr("Open data folder..."), QStringLiteral("open-folder"));
    m_openFolderAction->setIconText(tr("Open folder"));
    m_openFolderAction->setShortcut(QKeySequence::Open);
    connect(m_openFolderAction, &QAction::triggered, this,
            qOverload<>(&LumivueMainWindow::showDataDirChoice));
    m_pickFilesAction =
        makeAction(tr("Manually select data files..."), QStringLiteral("open-many-files"));
    m_pickFilesAction->setIconText(tr("Manually select files"));
    connect(m_pickFilesAction, &QAction::triggered, this, &LumivueMainWindow::showDataFileChoice);
    m_reinvertAction = makeAction(tr("Reinvert..."), QStringLiteral("reinvert"));
    connect(m_reinvertAction, &QAction::triggered, this, &LumivueMainWindow::reinvert);
    m_cancelReinversionAction = makeAction(tr("Cancel reinversion"), QString());
    connect(m_cancelReinversionAction, &QAction::triggered, this,
            &LumivueMainWindow::cancelReinvert);
    m_saveDataAction = makeAction(tr("Save data..."), QStringLiteral("save-data"));
    connect(m_saveDataAction, &QAction::triggered, this, &LumivueMainWindow::saveData);
    m_exportDataAction = makeAction(tr("Export data..."), QStringLiteral("export-data"));
    connect(m_exportDataAction, &QAction::triggered, this, &LumivueMainWindow::showExportData);
    m_spectraInfoAction = makeAction(tr("Spectra info"), QStringLiteral("measurement-info"));
    m_spectraInfoAction->setIconText(tr("Spectra"));
    connect(m_spectraInfoAction, &QAction::triggered, this, &LumivueMainWindow::showInfoWindow);

    for (QAction *action :
         {m_reinvertAction, m_cancelReinversionAction, m_saveDataAction, m_exportDataAction}) {
        action->setEnabled(false);
    }
    m_followLastAction->setVisible(false);
    connect(m_uiInfo.get(), &UiInfo::configUpdated, this, &LumivueMainWindow::uiSetupUpdated);
}

void LumivueMainWindow::createMenus()
{
    MainWindowBase::createMenus();
    m_spectraMenu = new QMenu(tr("Spectra"), this);
    const QList<QAction *> bar = menuBar()->actions();
    menuBar()->insertMenu(bar.size() > 1 ? bar.at(1) : nullptr, m_spectraMenu);
    m_spectraMenu->addAction(m_reinvertAction);
    m_spectraMenu->addAction(m_cancelReinversionAction);
    m_spectraMenu->addAction(m_inversionStatsAction);

    QAction *first = m_fileMenu->actions().value(0);
    m_fileMenu->insertAction(first, m_openFolderAction);
    m_fileMenu->insertAction(first, m_pickFilesAction);
    m_fileMenu->insertSeparator(first);
    m_fileMenu->insertAction(first, m_exportDataAction);
    m_fileMenu->insertAction(first, m_saveDataAction);
    m_fileMenu->insertSeparator(first);
}

void LumivueMainWindow::createToolBars()
{
    MainWindowBase::createToolBars();
    QAction *first = m_toolBar->actions().value(0);
    m_toolBar->insertActions(first, {m_openFolderAction, m_spectraInfoAction, m_reinvertAction,
                                     m_saveDataAction, m_exportDataAction});
    if (first) {
        m_toolBar->insertSeparator(first);
    }
    m_toolBar->addSeparator();
    auto *addPlot = new QToolButton(m_toolBar);
    addPlot->setText(tr("Add plot"));
    addPlot->setIcon(loadIcon(QStringLiteral("add-plot")));
    addPlot->setPopupMode(QToolButton::InstantPopup);
    addPlot->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    auto *menu = new QMenu(addPlot);
    menu->addActions(m_browser->addPlotActions());
    addPlot->setMenu(menu);
    m_toolBar->addWidget(addPlot);
}

void LumivueMainWindow::createStatusLabel()
{
    m_rateLabel = new QLabel(statusBar());
    m_rateLabel->setSizePolicy(QSizePolicy::Maximum, m_rateLabel->sizePolicy().verticalPolicy());
    m_rateLabel->setAlignment(Qt::AlignRight | Qt::AlignHCenter | Qt::AlignVCenter);
    m_rateLabel->setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("0000 records/s")));
    m_rateLabel->setToolTip(
        tr("Data inversion rate in records per second\n(optionally also inversion queue length)"));
    statusBar()->addPermanentWidget(m_rateLabel, 1);
}

int LumivueMainWindow::statusMessageRight() const
{
    const int right = MainWindowBase::statusMessageRight();
    return m_rateLabel && m_rateLabel->isVisible() ? std::min(right, m_rateLabel->x() - 2) : right;
}

void LumivueMainWindow::installTerminationSignals()
{
    if (Toval::TerminationSignals *termination = Toval::TerminationSignals::instance()) {
        connect(termination, &Toval::TerminationSignals::received, this,
                &LumivueMainWindow::handleTerminationSignal, Qt::UniqueConnection);
    } else {
        m_logger.log(Log::Level::Warning,
                     QStringLiteral("Termination signals cannot be caught; a stopped viewer "
                                    "stores no layout."));
    }
}

void LumivueMainWindow::handleTerminationSignal(int signalNumber)
{
    m_logger.log(Log::Level::Info,
                 QStringLiteral("Shutdown requested (signal %1).").arg(signalNumber));
    // An open dialog ends first; the window closes once its loop has returned.
    if (QWidget *modal = QApplication::activeModalWidget()) {
        modal->close();
    }
    QTimer::singleShot(0, this, &QWidget::close);
}

void LumivueMainWindow::setDataActionsEnabled(bool enabled)
{
    m_spectraInfoAction->setEnabled(enabled);
    m_reinvertAction->setEnabled(enabled);
    m_saveDataAction->setEnabled(enabled);
    m_exportDataAction->setEnabled(enabled);
    m_cancelReinversionAction->setEnabled(false);
}

void LumivueMainWindow::uiSetupUpdated() {}

// ---- Opening and reading data ----

QStringList LumivueMainWindow::askDataFiles(QString *folder)
{
    QFileDialog dialog(nullptr, tr("Select files"));
    dialog.setFileMode(QFileDialog::ExistingFiles);
    const QString key = QStringLiteral("lastpathpickfiles");
    if (settings()->contains(key)) {
        dialog.setDirectory(settings()->value(key).toString());
    }
    if (dialog.exec() != QDialog::Accepted) {
        return {};
    }
    *folder = dialog.directory().path();
    return dialog.selectedFiles();
}

void LumivueMainWindow::showDataDirChoice()
{
    showDataDirChoice(QVariantMap());
}

void LumivueMainWindow::showDataDirChoice(QVariantMap newchoice)
{
    QVariantMap choice =
        newchoice.isEmpty() ? settings()->value(QStringLiteral("datachooser")).toMap() : newchoice;
    QStringList history = settings()->value(QStringLiteral("datachooserOldPaths")).toStringList();
    DataChooserDialog dialog(this);
    dialog.setFolderHistory(history);
    dialog.setChoice(choice);
    // What the dialog shows, for support and for checking the program from outside.
    const QVariantMap shown = dialog.choice();
    m_logger.log(Log::Level::Debug, QStringLiteral("Data chooser for folder '%1', variant '%2'")
                                        .arg(shown.value(QStringLiteral("folderName")).toString(),
                                             shown.value(QStringLiteral("variant")).toString()));
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    choice = dialog.choice();
    settings()->setValue(QStringLiteral("datachooser"), choice);
    const QString folder = choice.value(QStringLiteral("folderName")).toString();
    if (history.contains(folder)) {
        history.removeAll(folder);
    } else {
        while (history.size() > kHistoryLength - 1) {
            history.removeLast();
        }
    }
    history.prepend(folder);
    settings()->setValue(QStringLiteral("datachooserOldPaths"), history);
    readDataFolder(choice);
}

void LumivueMainWindow::readDataFolder(const QVariantMap &choice)
{
    if (refuseWhileReading()) {
        return;
    }
    const QString variant = choice.value(QStringLiteral("variant")).toString();
    m_readChoice = choice;
    startReading(QDir(choice.value(QStringLiteral("folderName")).toString()), TimeWindow(), variant,
                 variant, {}, [choice] { return lookUpChosenData(choice); });
}

void LumivueMainWindow::showDataFileChoice()
{
    if (refuseWhileReading()) {
        return;
    }
    QString folder;
    const QStringList chosen = askDataFiles(&folder);
    if (chosen.isEmpty()) {
        return;
    }
    // The folder the files are in, not the one the file dialog started in.
    folder = QFileInfo(chosen.front()).absolutePath();
    settings()->setValue(QStringLiteral("lastpathpickfiles"), folder);
    // A picture or an export among them is no day file: it is named, not read as data.
    QStringList files;
    QStringList others;
    QStringList otherPaths;
    for (const QString &path : chosen) {
        const QString name = QFileInfo(path).fileName();
        if (isDataFileName(name)) {
            files.append(path);
        } else {
            others.append(name);
            otherPaths.append(path);
        }
    }
    if (!others.isEmpty()) {
        const QString text = notDataFilesText(others, foldersOf(otherPaths));
        m_logger.log(Log::Level::Warning, text);
        showNotice(QMessageBox::Warning, text);
    }
    if (files.isEmpty()) {
        return;
    }
    m_readChoice.clear();
    readDataFiles(files, QDir(folder), TimeWindow(), QString(), QStringLiteral("unknown"));
}

// One reading: the disk's answer what to read, the job that reads, and what the window shows of
// it.
struct LumivueMainWindow::ReadRun
{
    quint64 id = 0;
    // Null while the disk is asked what to read.
    std::unique_ptr<DataReading> reading;
    QDir folder;
    LumivueMainWindow::TimeWindow window;
    QString variant;
    QString variantText;
    // Hand-picked files; a choice's files come with the lookup.
    QStringList files;
    DataLookup lookup;
    // What the window had stored of window setups as the lookup set out.
    MainWindowBase::SetupStoreMark setupMark;
    std::unique_ptr<QProgressDialog> progress;
    QProgressBar *bar = nullptr; // owned by progress
    bool cancelled = false;
};

bool LumivueMainWindow::refuseWhileReading()
{
    if (!isReading()) {
        return false;
    }
    if (m_read->cancelled) {
        // Cancelled, yet still in a read the disk does not answer.
        abandonReading();
        return false;
    }
    m_logger.log(Log::Level::Warning,
                 QStringLiteral("Data files are being read; the new choice is not read."));
    return true;
}

DataReading *LumivueMainWindow::reading() const
{
    return m_read ? m_read->reading.get() : nullptr;
}

void LumivueMainWindow::readDataFiles(QStringList files, const QDir &folder,
                                      const TimeWindow &window, const QString &variant,
                                      const QString &variantText)
{
    if (refuseWhileReading()) {
        return;
    }
    startReading(folder, window, variant, variantText, std::move(files),
                 [folder] { return lookUpWindowSetup(folder); });
}

void LumivueMainWindow::startReading(const QDir &folder, const TimeWindow &window,
                                     const QString &variant, const QString &variantText,
                                     QStringList files, std::function<DataLookup()> lookUp)
{
    // The data on screen stay until new records have been read: a choice that finds nothing, or
    // a reading cancelled before its first record, leaves the window as it was.
    auto run = std::make_unique<ReadRun>();
    run->id = ++m_readRuns;
    run->folder = folder;
    run->window = window;
    run->variant = variant;
    run->variantText = variantText;
    run->files = std::move(files);
    run->setupMark = setupStoreMark();

    run->progress = std::make_unique<QProgressDialog>();
    QProgressDialog &progress = *run->progress;
    progress.setWindowTitle(tr("Reading data files"));
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    progress.setMinimumDuration(0);
    progress.setModal(true);
    // The dialog's own setValue runs a nested event loop when it is modal: the bar is driven
    // directly instead.
    run->bar = new QProgressBar(&progress);
    progress.setBar(run->bar);
    progress.setLabel(new QLabel(&progress));
    progress.setMinimumWidth(
        WindowGeometry::titleFitWidth(QFontMetrics(QApplication::font("QMdiSubWindowTitleBar"))
                                          .horizontalAdvance(progress.windowTitle())));
    // A bar without a range moves to and fro: the folder has not answered yet.
    progress.setRange(0, 0);
    progress.setLabelText(tr("Looking into %1").arg(QDir::toNativeSeparators(folder.path())));
    m_logger.log(Log::Level::Debug, QStringLiteral("Looking into %1").arg(folder.path()));
    connect(&progress, &QProgressDialog::canceled, this, &LumivueMainWindow::cancelReading);
    const quint64 id = run->id;
    m_read = std::move(run);
    progress.show();
    // The comments are read with the lookup: the window then installs what was read without
    // asking the disk again.
    auto lookUpWithComments = [lookUp = std::move(lookUp), folder = folder.path(), variant] {
        DataLookup lookup = lookUp();
        if (lookup.failure.isEmpty() && !variant.isEmpty()) {
            lookup.comments = CommentMap::readFiles(folder, {variant});
        }
        return lookup;
    };
    Toval::FileJobs::post<DataLookup>(
        this, QString(), std::move(lookUpWithComments),
        [this, id](const DataLookup &lookup) { lookedUp(id, lookup); });
}

void LumivueMainWindow::lookedUp(quint64 run, const DataLookup &lookup)
{
    if (!m_read || m_read->id != run || m_read->cancelled) {
        return;
    }
    ReadRun &read = *m_read;
    if (!lookup.failure.isEmpty()) {
        // Not "nothing found": the folder may well hold the data.
        read.progress->hide();
        m_read.reset();
        m_logger.log(Log::Level::Error, lookup.failure);
        showNotice(QMessageBox::Warning, lookup.failure + QStringLiteral("\nNothing was read."));
        return;
    }
    for (const QString &finding : lookup.setupFindings) {
        m_logger.log(Log::Level::Debug, finding);
    }
    m_logger.log(Log::Level::Info,
                 QStringLiteral("Using window setup file: %1").arg(lookup.setupFile));
    read.lookup = lookup;
    QStringList files = m_readChoice.isEmpty() ? read.files : lookup.files;
    read.reading = std::make_unique<DataReading>(std::move(files), m_uiInfo->units,
                                                 read.window.begin, read.window.end);
    read.progress->setRange(0, static_cast<int>(read.reading->files().size()));
    connect(read.reading.get(), &DataReading::fileRead, this, &LumivueMainWindow::readProgress);
    connect(read.reading.get(), &DataReading::finished, this, &LumivueMainWindow::readFinished);
    if (!read.reading->files().isEmpty()) {
        announceFile(0);
    }
    read.reading->start();
}

void LumivueMainWindow::announceFile(int index)
{
    ReadRun &run = *m_read;
    const QString name = QFileInfo(run.reading->files().at(index)).fileName();
    const std::optional<std::int64_t> speed = run.reading->linesPerSecond();
    // Through the dialog, which widens itself for a longer text.
    run.progress->setLabelText(speed ? tr("Reading %1\nSpeed: %2 rows/s").arg(name).arg(*speed)
                                     : tr("Reading %1").arg(name));
    run.bar->setValue(index);
    m_logger.log(Log::Level::Info, QStringLiteral("Reading %1").arg(name));
}

void LumivueMainWindow::readProgress(int index)
{
    if (!m_read || !m_read->reading) {
        return;
    }
    ReadRun &run = *m_read;
    // Cancelled by the dialog's button, said then already; or through the dialog alone.
    if (run.progress->wasCanceled()) {
        cancelReading();
    }
    if (run.cancelled) {
        return;
    }
    if (index + 1 < run.reading->files().size()) {
        announceFile(index + 1);
    }
    run.reading->goOn(index);
}

void LumivueMainWindow::cancelReading()
{
    if (!m_read || m_read->cancelled) {
        return;
    }
    // The dialog hides itself; a read the disk does not answer keeps the reading going, but
    // not the window.
    m_read->cancelled = true;
    m_logger.log(Log::Level::Info, QStringLiteral("Data reading was cancelled by user."));
    if (m_read->reading) {
        m_read->reading->cancel();
        return;
    }
    // Cancelled before the disk said what to read: nothing was read, and its answer, should it
    // come, is dropped.
    m_read->progress->hide();
    m_read.reset();
    m_logger.log(Log::Level::Error, QStringLiteral("Nothing found"));
}

void LumivueMainWindow::abandonReading()
{
    if (!m_read) {
        return;
    }
    const std::unique_ptr<ReadRun> run = std::move(m_read);
    DataReading *reading = run->reading.release();
    if (!reading) {
        // Still asking the disk what to read: its answer is dropped.
        return;
    }
    reading->disconnect(this);
    reading->cancel();
    if (!reading->isRunning()) {
        delete reading;
        return;
    }
    // It stops after the file it is on, which may take as long as the disk does; it goes when
    // it has ended. Left running at the program's end, it is never deleted (so never waited for).
    connect(reading, &DataReading::finished, reading, &QObject::deleteLater);
}

void LumivueMainWindow::readFinished()
{
    if (!m_read || !m_read->reading) {
        return;
    }
    const std::unique_ptr<ReadRun> run = std::move(m_read);
    // The reading goes after the signal it is in; what it read is looked at before that.
    DataReading &reading = *run->reading.release();
    reading.deleteLater();
    run->progress->hide();
    const std::optional<std::int64_t> speed = reading.linesPerSecond();
    m_logger.log(
        Log::Level::Info,
        speed ? QStringLiteral("Finished reading data (average speed: %2 rows/s).").arg(*speed)
              : QStringLiteral("Finished reading data."));
    if (reading.end() == Toval::BackgroundJob::End::Failed) {
        m_logger.log(Log::Level::Error,
                     QStringLiteral("Reading data failed: %1").arg(reading.errorText()));
        return;
    }

    const FileReader &reader = reading.reader();
    std::shared_ptr<Datastore> read = reader.datastore();
    const QDir &folder = run->folder;
    const QStringList &files = reading.files();
    // Files a failing disk or share did not let be read whole: what is shown lacks their rest.
    const std::vector<FileReadFailure> &failures = reader.readFailures();
    QSet<QString> failed;
    for (const FileReadFailure &failure : failures) {
        failed.insert(failure.path);
    }
    const QString failuresText =
        failures.empty()
            ? QString()
            : QStringLiteral("%1 could not be read whole:\n%2\nFolder: %3")
                  .arg(failures.size() == 1 ? QStringLiteral("1 file")
                                            : QStringLiteral("%1 files").arg(failures.size()),
                       readFailuresText(failures), QDir::toNativeSeparators(folder.path()));
    if (!read || read->records.empty()) {
        m_logger.log(Log::Level::Error, QStringLiteral("Nothing found"));
        // The user cancelled knowingly; otherwise the window tells what was looked for and what
        // the folder holds, so that the next choice can be right.
        if (!reading.wasCancelled()) {
            // Every file read gave nothing: they are named like day files but hold no data, or
            // they could not be read (which is said with its reason).
            QStringList unread;
            for (const QString &path : files) {
                if (!failed.contains(path)) {
                    unread.append(QFileInfo(path).fileName());
                }
            }
            if (!unread.isEmpty()) {
                m_logger.log(
                    Log::Level::Warning,
                    QStringLiteral("No data in %1").arg(unread.join(QStringLiteral(", "))));
            }
            const QString text =
                m_readChoice.isEmpty()
                    ? nothingInChosenFilesText(static_cast<int>(files.size()), foldersOf(files))
                    : nothingFoundText(m_readChoice, run->lookup.held, run->lookup.folderKind,
                                       unread);
            m_logger.log(Log::Level::Info, text);
            showNotice(QMessageBox::Warning,
                       failuresText.isEmpty() ? text : text + QStringLiteral("\n") + failuresText);
        }
        return;
    }

    closeData();
    clearWindowSetup();
    m_dataStore = std::move(read);
    for (const SpectMath::SpectrumInfoPointer &kind : reader.spectrumInfos()) {
        if (!kind->inverter_name.isEmpty() && !m_madeWith.contains(kind->inverter_name)) {
            m_madeWith.append(kind->inverter_name);
        }
    }
    m_madeWith.sort();
    m_dataFolder = folder.path();
    // Hand-picked files may come from several folders: the title names each.
    QStringList folderNames;
    for (const QString &path : m_readChoice.isEmpty() ? foldersOf(files) : QStringList()) {
        folderNames.append(QDir(path).dirName());
    }
    setWindowTitle(QStringLiteral("%1 - %2").arg(
        folderNames.size() > 1 ? folderNames.join(QStringLiteral(", ")) : folder.dirName(),
        kProgramName));

    UiInfo::DataDescription description;
    description.metadata = reader.metadata();
    QVector<SpectMath::SpectrumInfoPointer> kinds;
    for (const SpectMath::SpectrumInfoPointer &kind : reader.spectrumInfos()) {
        kinds.append(kind);
    }
    description.spectra = UiInfo::sortedSpectra(kinds);
    m_uiInfo->setDataDescription(description);
    m_uiInfo->clearSpectrumComments();
    installData(*run);
    m_variantText = run->variantText;
    m_incompleteData = readFailuresSummary(failures);
    if (!failuresText.isEmpty()) {
        const QString text =
            QStringLiteral("The data shown are incomplete: %1\nThe records read before each "
                           "error are shown; a save or an export of these data holds only them.")
                .arg(failuresText);
        m_logger.log(Log::Level::Warning, text);
        showNotice(QMessageBox::Warning, text);
    }
}

void LumivueMainWindow::showNotice(int icon, const QString &text)
{
    if (m_notice) {
        m_notice->close();
    }
    m_notice = new QMessageBox(static_cast<QMessageBox::Icon>(icon), kProgramName, text,
                               QMessageBox::Ok, this);
    m_notice->setAttribute(Qt::WA_DeleteOnClose);
    // Room for a folder path on one line. The box wraps its text only when the text's least
    // width passes min(half the screen, 500 px), and a least width set here is what it
    // measures: below that bound, on a desktop screen, longer lines were cut off unwrapped.
    constexpr int kWrapsAbovePx = 500;
    m_notice->setStyleSheet(
        QStringLiteral("QLabel#qt_msgbox_label { min-width: %1px; }")
            .arg(std::max(fontMetrics().averageCharWidth() * 60, kWrapsAbovePx + 1)));
    // Window-modal without blocking: the program and its tests go on.
    m_notice->open();
}

void LumivueMainWindow::installData(const ReadRun &run)
{
    const QString &variant = run.variant;
    m_spectrumKinds.clear();
    for (const SpectMath::SpectrumInfoPointer &kind : qAsConst(m_uiInfo->description.spectra)) {
        m_spectrumKinds.insert(kind->opmode, kind);
    }
    for (const RecordPointer &record : m_dataStore->records) {
        m_diagnosticStatus->addRecord(record->head, record->data);
    }

    const std::shared_ptr<Spectrometer::RecordMetadata> &metadata = m_uiInfo->description.metadata;
    Spectrometer::DataprocVariant only;
    only.index = 0;
    only.name = variant;
    only.title = variant;
    metadata->variants = {only};

    delete m_commentMap;
    if (!variant.isEmpty()) {
        m_commentMap = new CommentMap(this);
        m_commentMap->setFolder(m_dataFolder);
        m_commentMap->setVariants(metadata->variants);
        QHash<int, QString> opmodeNames;
        for (int i = 0; i < metadata->opmodes.size(); ++i) {
            opmodeNames.insert(i, metadata->opmodes.at(i).name);
        }
        m_commentMap->setOpmodeNames(opmodeNames);
        // The viewer reads every row of the chosen files, so every comment day counts.
        m_commentMap->install(run.lookup.comments);
    }
    setCommentMap(m_commentMap);

    m_dataLoaded = true;
    setWindowSetupPath(run.lookup.setupFile);
    setDataActionsEnabled(true);
    setBrowsingEnabled(true);
    setDatastore(m_dataStore);
    removeOrphanedComments();
    m_reinversionCount = 0;
    restoreDataWindowSetup(run);
    // Times are written in the local time of the data from the start, not only once a record
    // has been picked.
    const RecordPointer &first = m_dataStore->records.front();
    m_browser->timeView()->setTimeOffset(
        first->head ? first->head->beginUtcOffset.total_microseconds() : 0);
    // The axis keeps the span fitted while the new views and docks take their places.
    fitTimescale();
}

void LumivueMainWindow::restoreDataWindowSetup(const ReadRun &run)
{
    const DataLookup &lookup = run.lookup;
    // Stored by this window as the data before were closed (the same folder read again), or
    // still being written when the lookup read the file: what it holds now, the read may be
    // older.
    if (const QVariantMap *stored = setupStoredSince(lookup.setupFile, run.setupMark)) {
        restoreWindowSetup(*stored, kAllButGeometry);
    } else if (!lookup.setupExists) {
        addStarterPlots();
    } else if (lookup.setupRead) {
        restoreWindowSetup(lookup.setup, kAllButGeometry);
    } else {
        m_logger.log(Log::Level::Warning, lookup.setupWarning);
    }
}

void LumivueMainWindow::fitRestoredColorScales(const QList<Tsb::SpectrogramView *> &spectrograms)
{
    for (Tsb::SpectrogramView *spectrogram : spectrograms) {
        spectrogram->fitScaleToAllData();
    }
}

void LumivueMainWindow::addStarterPlots()
{
    if (!m_browser->views().isEmpty()) {
        return;
    }
    m_browser->addOpmodePlot();
    // One spectrogram per opmode, with a plot for each of its kinds, as the measurement window
    // starts.
    const QList<QAction *> opmodes = m_browser->spectrogramMenu()->actions();
    for (QAction *entry : opmodes) {
        m_browser->addNewSpectrogramView(entry);
    }
    // The total concentration of every kind.
    Tsb::ScatterPlotSettings totals;
    for (const SpectMath::SpectrumInfoPointer &kind : qAsConst(m_uiInfo->description.spectra)) {
        totals.visibleSpectra.insert(kind->hash);
    }
    if (!totals.visibleSpectra.isEmpty()) {
        totals.type = Tsb::ScatterType::Fraction;
        totals.fractionScale = SpectMath::DistributionScale::Diameter;
        totals.totalConcentration = true;
        // No range until the user sets one: both limits at a diameter of 0.
        totals.smallerLimit =
            SpectMath::MobilityConverter().fromDiameter(0.0, SpectMath::Units::m());
        totals.largerLimit = totals.smallerLimit;
        m_browser->addNewScatterPlotView(static_cast<int>(Tsb::ScatterType::Fraction));
        m_browser->views().last()->restoreSettings(totals.toMap());
    }
    // Each was fitted to the part in view as it was made, before the axis shows all the data.
    QList<Tsb::SpectrogramView *> spectrograms;
    for (Tsb::View *view : m_browser->views()) {
        if (auto *spectrogram = qobject_cast<Tsb::SpectrogramView *>(view)) {
            spectrograms.append(spectrogram);
        }
    }
    fitRestoredColorScales(spectrograms);
    m_browser->fitViewsToHeight();
    // Where they do not all fit, the column starts at its top, not at the add-plot row that each
    // new view scrolls to.
    QTimer::singleShot(
        0, m_browser, [browser = m_browser, top = QPointer<Tsb::View>(m_browser->views().front())] {
            browser->scrollToView(top);
        });
}

void LumivueMainWindow::closeData()
{
    if (m_dataFolder.isNull()) {
        return;
    }
    m_dataFolder = QString();
    setWindowTitle(kProgramName);
    // What was said about saving, reinverting or exporting these data ends with them.
    statusBar()->clearMessage();
    if (m_exportDialog) {
        settings()->setValue(QStringLiteral("export_setup_path"), m_exportDialog->setupFolder);
        delete m_exportDialog;
    }
    if (m_autosaveAction->isChecked() && !windowSetupPath().isEmpty()) {
        // The data folder may be on a share that does not answer: written off the GUI thread.
        storeWindowSetupFileLater(windowSetupPath());
    }
    clearWindowSetup();
    // A reinversion of these records has nowhere left to deliver its spectra; one whose
    // inverters are still being looked up or read does not begin.
    m_inverterLookup = 0;
    if (m_reinversion.queue()) {
        cancelReinvert();
    }
    setDatastore({});
    // The form, the record views and the axis's UTC offset belong to the data going away.
    clearShownRecord();
    // A month of records takes about as long to free as to merge: the worker frees them while
    // the next data is read. Nothing here points into them any more (the views were cleared,
    // the browser let go); a store someone else still holds keeps its records.
    if (m_dataStore && m_dataStore.use_count() == 1) {
        m_releaser.release(m_dataStore->takeContents());
    }
    m_dataStore.reset();
    // Electrometer, variable and spectrum names of the data that went are shown no more.
    m_uiInfo->clearDataDescription();
    m_diagnosticStatus->clear();
    m_spectrumKinds.clear();
    m_partialKinds.clear();
    m_reinversionInverters.clear();
    m_madeWith.clear();
    m_incompleteData.clear();
    m_reportView->setInverters(m_reinversionInverters);
    m_dataLoaded = false;
    setBrowsingEnabled(false);
    if (m_infoWindow) {
        m_infoWindow->close();
        m_infoWindow->deleteLater();
    }
    setDataActionsEnabled(false);
}

// ---- Saving and exporting ----

void LumivueMainWindow::saveData()
{
    // A child of the window for this one save; deleted when it ends.
    auto *dialog = new DataSaverDialog(m_uiInfo->description.metadata, m_spectrumKinds, m_dataStore,
                                       m_variantText, this);
    dialog->setSourceFolder(m_dataFolder);
    dialog->setIncompleteData(m_incompleteData);
    if (m_commentMap) {
        dialog->setComments([map = m_commentMap](const Spectrometer::RecordHeadPointer &head) {
            return map ? map->comment(head) : QString();
        });
    }
    // What was written, or that it failed, goes to the log and the status bar as well as into
    // the dialog.
    connect(dialog, &DataSaverDialog::saved, this, [this](const SaveSummary &summary) {
        const int level = !summary.errors.isEmpty()                                  ? 3
                          : summary.files.isEmpty() || !summary.incomplete.isEmpty() ? 4
                                                                                     : 6;
        m_logger.log(level, summary.text());
        showStatusMessage(summary.text());
    });
    settings()->beginGroup(QStringLiteral("datasaver"));
    dialog->loadSettings(settings());
    settings()->endGroup();
    dialog->exec();
    m_variantText = dialog->variantText();
    settings()->beginGroup(QStringLiteral("datasaver"));
    dialog->saveSettings(settings());
    settings()->endGroup();
    if (dialog->isSaving()) {
        // Closed while its disk had not answered: it tells the save's end when it comes.
        connect(dialog, &DataSaverDialog::saved, dialog, &QObject::deleteLater);
        return;
    }
    delete dialog;
}

void LumivueMainWindow::showExportData()
{
    if (!m_exportDialog) {
        m_exportDialog = new DataExportDialog(m_uiInfo, this);
        m_exportDialog->setupFolder =
            settings()->value(QStringLiteral("export_setup_path")).toString();
        connect(m_exportDialog, &DataExportDialog::requestExport, this,
                &LumivueMainWindow::requestExport);
        connect(m_exportDialog, &DataExportDialog::requestTsbFields, this,
                &LumivueMainWindow::giveExportTsbSetup);
    }
    m_exportDialog->show();
}

void LumivueMainWindow::giveExportTsbSetup()
{
    if (!m_exportDialog || browser() == nullptr) {
        return;
    }
    appendFieldsFromViews(*m_exportDialog, browser()->saveViews());
}

void LumivueMainWindow::requestExport(QVariant setup)
{
    // What reached the files, or what failed, is said in the dialog and the status bar as well.
    exportStore(setup, *m_uiInfo, m_dataStore, m_logger, this,
                [this](const ExportSummary &summary, bool cancelled) {
                    QString text = summary.text();
                    if (!summary.failures.isEmpty()) {
                        text += QLatin1Char('\n') + summary.failures.join(QLatin1Char('\n'));
                    }
                    if (cancelled) {
                        text += QStringLiteral("\nThe export was cancelled.");
                    }
                    if (m_exportDialog) {
                        m_exportDialog->showExportResult(text, summary.ok() && !cancelled);
                    }
                    showStatusMessage(summary.text());
                });
}

// ---- Reinversion ----

QStringList LumivueMainWindow::askInverterFiles(const QString &startFolder,
                                                const QStringList &preselected)
{
    InverterFileDialog dialog(this, startFolder, preselected);
    if (dialog.exec() != QDialog::Accepted) {
        return {};
    }
    return dialog.selectedFiles();
}

bool LumivueMainWindow::askAbortReinversion()
{
    QMessageBox box(QMessageBox::Question, kProgramName, tr("An inversion already in progress."),
                    QMessageBox::Abort | QMessageBox::Cancel);
    box.setInformativeText(tr("Do you want to abort the current inversion?"));
    box.setDefaultButton(QMessageBox::Cancel);
    return box.exec() == QMessageBox::Abort;
}

QSet<QString> LumivueMainWindow::loadedOpmodes() const
{
    if (!m_dataStore) {
        return {};
    }
    return ReinversionController::loadedOpmodes(m_dataStore->records,
                                                m_uiInfo->description.metadata);
}

void LumivueMainWindow::reinvert()
{
    if (!m_dataLoaded) {
        m_logger.log(Log::Level::Warning, QStringLiteral("No data to invert!"));
        return;
    }
    if (m_reinversion.queue()) {
        if (askAbortReinversion()) {
            cancelReinvert();
        }
        return;
    }
    if (m_inverterLookup != 0) {
        // The disk has not answered the last one yet; its dialog comes when it does.
        showStatusMessage(stillLookingText());
        return;
    }
    if (!m_madeWith.isEmpty()) {
        m_logger.log(Log::Level::Info, QStringLiteral("The data were inverted with: %1")
                                           .arg(m_madeWith.join(QStringLiteral(", "))));
    }
    // The inverters of the data's own setup first: reinverting usually starts from them. The
    // data folder may be on a share that does not answer, so it is looked into off this thread.
    const quint64 lookup = m_inverterLookup = ++m_inverterLookups;
    Toval::FileJobs::post<DataInverters>(
        this, QString(),
        [folder = m_dataFolder, names = m_madeWith] {
            return findDataInverters(QDir(folder), names);
        },
        [this, lookup](const DataInverters &made) { offerInverters(lookup, made); });
}

QString LumivueMainWindow::stillLookingText() const
{
    return tr("Still looking for the inverters in %1").arg(QDir::toNativeSeparators(m_dataFolder));
}

void LumivueMainWindow::offerInverters(quint64 lookup, const DataInverters &made)
{
    if (lookup != m_inverterLookup) {
        return;
    }
    if (statusBar()->currentMessage() == stillLookingText()) {
        statusBar()->clearMessage();
    }
    const QString key = QStringLiteral("lastreinvpath");
    QString start = made.folder;
    if (start.isEmpty()) {
        start = settings()->value(key).toString();
    }
    if (start.isEmpty()) {
        start = m_dataFolder;
    }
    const QStringList paths =
        askInverterFiles(start, made.files.isEmpty() ? m_madeWith : made.files);
    if (lookup != m_inverterLookup) {
        // The data were closed while the dialog was open.
        return;
    }
    if (paths.isEmpty()) {
        m_inverterLookup = 0;
        return;
    }
    settings()->setValue(key, QFileInfo(paths.front()).absolutePath());
    Toval::FileJobs::post<InvertersRead>(
        this, QString(),
        [paths, units = m_uiInfo->units] {
            InvertersRead read;
            read.inverters = SpectMath::findInverters(paths, units, &read.errors);
            return read;
        },
        [this, lookup](const InvertersRead &read) { useInverters(lookup, read); });
}

void LumivueMainWindow::useInverters(quint64 lookup, const InvertersRead &read)
{
    if (lookup != m_inverterLookup) {
        return;
    }
    m_inverterLookup = 0;
    if (!m_dataLoaded || m_reinversion.queue()) {
        // The data were closed, or another run began, while the inverters were read.
        return;
    }
    const SpectMath::InverterMap &chosen = read.inverters;
    if (!read.errors.isEmpty()) {
        m_logger.log(Log::Level::Error, QStringLiteral("Errors reading inverters:\n") +
                                            read.errors.join(QLatin1Char('\n')));
        if (chosen.isEmpty()) {
            m_logger.log(Log::Level::Error, QStringLiteral("Reinversion failed!"));
            return;
        }
        m_logger.log(Log::Level::Warning,
                     QStringLiteral("Using the inverters that were loaded successfully."));
    }
    if (chosen.isEmpty()) {
        m_logger.log(Log::Level::Warning, QStringLiteral("No inverters!"));
        return;
    }
    try {
        const ReinversionController::Plan plan =
            ReinversionController::plan(chosen, loadedOpmodes(), *m_uiInfo, m_reinversionCount + 1);
        const SpectMath::InverterMap &used = plan.used;
        for (const SpectMath::InverterPointer &inverter : chosen) {
            m_uiInfo->setSpectrumComment(inverter->info, plan.comment);
        }
        // Reinverting with the inverters the data were made with replaces every kind: ordinary
        // work, said in one line.
        QStringList replacedNames;
        for (const ReinversionController::Plan::Replacement &replaced : plan.replaced) {
            replacedNames.append(replaced.existing->label());
            removeSpectrum(replaced.existing.get());
        }
        if (!replacedNames.isEmpty()) {
            m_logger.log(
                Log::Level::Info,
                QStringLiteral("Replacing %1 with the same hash: %2")
                    .arg(replacedNames.size() == 1
                             ? QStringLiteral("1 existing spectrum")
                             : QStringLiteral("%1 existing spectra").arg(replacedNames.size()),
                         replacedNames.join(QStringLiteral(", "))));
        }
        if (!plan.lackingGroup.isEmpty()) {
            m_logger.log(Log::Level::Warning,
                         QStringLiteral("Inverters left out, the data has no electrometer "
                                        "group for them: %1")
                             .arg(plan.lackingGroup.join(QStringLiteral(", "))));
        }
        for (auto it = used.cbegin(); it != used.cend(); ++it) {
            m_reinversionInverters.insert(it.key(), it.value());
        }
        m_reportView->setInverters(m_reinversionInverters);
        UiInfo::DataDescription description = m_uiInfo->description;
        description.spectra += UiInfo::sortedSpectra(SpectMath::spectrumInfoList(used));
        m_uiInfo->setDataDescription(description);
        const QMultiMap<QString, SpectMath::SpectrumInfoPointer> chosenKinds =
            SpectMath::spectrumInfoMap(chosen);
        for (auto it = chosenKinds.cbegin(); it != chosenKinds.cend(); ++it) {
            m_spectrumKinds.insert(it.key(), it.value());
        }
        ++m_reinversionCount;
        startReinversion(used);
    } catch (const ReinversionFailed &) {
        m_logger.log(Log::Level::Error, QStringLiteral("Reinversion failed!"));
    }
}

void LumivueMainWindow::startReinversion(const SpectMath::InverterMap &inverters)
{
    if (m_reinversion.queue()) {
        m_logger.log(Log::Level::Error,
                     QStringLiteral("Possible software bug: an inversion queue is already "
                                    "present."));
        throw ReinversionFailed();
    }
    m_logger.log(Log::Level::Info, QStringLiteral("Starting reinversion"));
    m_reinvertAction->setEnabled(true);
    m_cancelReinversionAction->setEnabled(true);
    // Saving or exporting now would write a mix of old and new spectra.
    m_saveDataAction->setEnabled(false);
    m_exportDataAction->setEnabled(false);
    m_reinversion.start(inverters, m_dataStore, m_uiInfo->description.metadata,
                        m_reinversionWorkers);
}

void LumivueMainWindow::reinversionFinished()
{
    // The queue ran dry before the last share: the rest is still to come.
    if (m_reinversion.isFeeding()) {
        return;
    }
    m_logger.log(Log::Level::Info, QStringLiteral("Reinversion finished!"));
    // The bar says the latest outcome, not an older failure.
    showStatusMessage(tr("Reinversion finished."));
    endReinversion();
}

void LumivueMainWindow::endReinversion()
{
    m_reinversion.end();
    m_rateLabel->clear();
    m_reinvertAction->setEnabled(m_dataLoaded);
    m_cancelReinversionAction->setEnabled(false);
    m_saveDataAction->setEnabled(m_dataLoaded);
    m_exportDataAction->setEnabled(m_dataLoaded);
}

void LumivueMainWindow::cancelReinvert()
{
    if (!m_reinversion.queue()) {
        m_reinvertAction->setEnabled(m_dataLoaded);
        m_cancelReinversionAction->setEnabled(false);
        return;
    }
    // Counted before the run's inverters are forgotten; a cancelled run is no finished one.
    reportCancelledReinversion(m_reinversion.cancel());
    endReinversion();
}

void LumivueMainWindow::reportCancelledReinversion(
    const ReinversionController::CancelSummary &summary)
{
    for (const auto &[kind, count] : summary.partial) {
        m_partialKinds[kind] = count;
    }
    m_logger.log(Log::Level::Warning, summary.text);
    showStatusMessage(summary.text);
    if (m_infoWindow) {
        m_infoWindow->setPartialKinds(m_partialKinds);
    }
}

void LumivueMainWindow::inversionQueueStatus(int length, int speed)
{
    m_rateLabel->setText(length < 1 ? tr("%1 records/s").arg(speed)
                                    : tr("%1 records/s (%2 in queue)").arg(speed).arg(length));
}

void LumivueMainWindow::removeSpectrum(const SpectMath::SpectrumInfo *spectrumptr)
{
    if (m_reinversion.queue()) {
        cancelReinvert();
        m_logger.log(Log::Level::Error,
                     QStringLiteral("Can't remove spectrum while reinversion in progress!"));
        return;
    }
    UiInfo::DataDescription description = m_uiInfo->description;
    const auto found =
        std::find_if(description.spectra.begin(), description.spectra.end(),
                     [spectrumptr](const auto &kind) { return kind.get() == spectrumptr; });
    if (found == description.spectra.end()) {
        return;
    }
    const SpectMath::SpectrumInfoPointer kind = *found;
    m_logger.log(Log::Level::Info,
                 QStringLiteral("Removing spectrum '%1' from memory.").arg(kind->label()));
    if (m_dataStore) {
        m_dataStore->removeSpectrum(kind);
    }
    for (auto it = m_reinversionInverters.begin(); it != m_reinversionInverters.end();) {
        if ((*it)->info == kind) {
            LOG_TRACE() << "removed from invmap";
            it = m_reinversionInverters.erase(it);
        } else {
            ++it;
        }
    }
    m_reportView->setInverters(m_reinversionInverters);
    if (m_partialKinds.erase(kind) != 0 && m_infoWindow) {
        m_infoWindow->setPartialKinds(m_partialKinds);
    }
    description.spectra.erase(found);
    m_uiInfo->setDataDescription(description);
    for (auto it = m_spectrumKinds.begin(); it != m_spectrumKinds.end();) {
        it = (it.value() == kind) ? m_spectrumKinds.erase(it) : std::next(it);
    }
}

void LumivueMainWindow::showInfoWindow()
{
    if (m_infoWindow) {
        m_infoWindow->close();
        m_infoWindow->deleteLater();
    }
    m_infoWindow = new LumivueInfoWindow(m_uiInfo, this);
    m_infoWindow->setPartialKinds(m_partialKinds);
    connect(m_infoWindow, &LumivueInfoWindow::requestSpectrumRemove, this,
            &LumivueMainWindow::removeSpectrum);
    m_infoWindow->show();
}

#include "moc_lumivue_main_window.cpp"
