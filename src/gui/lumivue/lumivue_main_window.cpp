#include "gui/lumivue/lumivue_main_window.h"

#include "gui/lumivue/data_chooser_dialog.h"
#include "gui/lumivue/core/data_files.h"
#include "gui/lumivue/core/inverter_choice.h"
#include "gui/lumivue/core/viewer_reading.h"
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
    connectReading();
    connectInverterChoice();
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
    m_reading.abandon();
    m_readProgress.reset();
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
    // A day file given in place of its folder opens the folder on its variant.
    const QVariantMap choice =
        choiceForPath(positional.at(0), positional.size() > 1 ? positional.at(1) : QString());
    QMetaObject::invokeMethod(
        this, [this, choice] { showDataDirChoice(choice); }, Qt::QueuedConnection);
}

std::shared_ptr<Datastore> LumivueMainWindow::datastore(int dpVariantId)
{
    return dpVariantId == 0 ? currentDatastore() : nullptr;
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
    settings()->setValue(
        QStringLiteral("datachooserOldPaths"),
        withFolderFirst(history, choice.value(QStringLiteral("folderName")).toString()));
    readDataFolder(choice);
}

void LumivueMainWindow::readDataFolder(const QVariantMap &choice)
{
    if (refuseWhileReading()) {
        return;
    }
    const QString variant = choice.value(QStringLiteral("variant")).toString();
    startReading({QDir(choice.value(QStringLiteral("folderName")).toString()),
                  TimeWindow(),
                  variant,
                  variant,
                  {},
                  choice,
                  [choice] { return lookUpChosenData(choice); }});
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
    const ChosenFiles files = sortOutDataFiles(chosen);
    if (!files.notDataText.isEmpty()) {
        m_logger.log(Log::Level::Warning, files.notDataText);
        showNotice(QMessageBox::Warning, files.notDataText);
    }
    if (files.data.isEmpty()) {
        return;
    }
    readDataFiles(files.data, QDir(folder), TimeWindow(), QString(), QStringLiteral("unknown"));
}

bool LumivueMainWindow::refuseWhileReading()
{
    const bool refused = m_reading.refuse();
    if (!refused && !m_reading.isRunning()) {
        // A reading let go (cancelled, yet still in a read the disk does not answer).
        m_readProgress.reset();
    }
    return refused;
}

DataReading *LumivueMainWindow::reading() const
{
    return m_reading.reading();
}

void LumivueMainWindow::readDataFiles(QStringList files, const QDir &folder,
                                      const TimeWindow &window, const QString &variant,
                                      const QString &variantText)
{
    if (refuseWhileReading()) {
        return;
    }
    startReading({folder, window, variant, variantText, std::move(files), QVariantMap(),
                  [folder] { return lookUpWindowSetup(folder); }});
}

void LumivueMainWindow::startReading(ViewerReading::Request request)
{
    // The data on screen stay until new records have been read: a choice that finds nothing, or
    // a reading cancelled before its first record, leaves the window as it was.
    m_readSetupMark = setupStoreMark();
    m_readProgress = std::make_unique<QProgressDialog>();
    QProgressDialog &progress = *m_readProgress;
    progress.setWindowTitle(tr("Reading data files"));
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    progress.setMinimumDuration(0);
    progress.setModal(true);
    // The dialog's own setValue runs a nested event loop when it is modal: the bar is driven
    // directly instead.
    m_readBar = new QProgressBar(&progress);
    progress.setBar(m_readBar);
    progress.setLabel(new QLabel(&progress));
    progress.setMinimumWidth(
        WindowGeometry::titleFitWidth(QFontMetrics(QApplication::font("QMdiSubWindowTitleBar"))
                                          .horizontalAdvance(progress.windowTitle())));
    // A bar without a range moves to and fro: the folder has not answered yet.
    progress.setRange(0, 0);
    progress.setLabelText(
        tr("Looking into %1").arg(QDir::toNativeSeparators(request.folder.path())));
    connect(&progress, &QProgressDialog::canceled, &m_reading, &ViewerReading::cancel);
    m_reading.start(std::move(request), m_uiInfo->units);
    progress.show();
}

void LumivueMainWindow::connectReading()
{
    // Cancelled by the dialog's button, said then already; or through the dialog alone.
    m_reading.setCancelAsked([this] { return m_readProgress && m_readProgress->wasCanceled(); });
    connect(&m_reading, &ViewerReading::filesKnown, this,
            [this](int count) { m_readProgress->setRange(0, count); });
    connect(&m_reading, &ViewerReading::fileAnnounced, this,
            [this](int index, const QString &label) {
                // Through the dialog, which widens itself for a longer text.
                m_readProgress->setLabelText(label);
                m_readBar->setValue(index);
            });
    connect(&m_reading, &ViewerReading::ended, this, [this] {
        if (m_readProgress) {
            m_readProgress->hide();
            // Deleted once the signal it may be in has returned.
            m_readProgress.release()->deleteLater();
        }
    });
    connect(&m_reading, &ViewerReading::lookupFailed, this, [this](const QString &failure) {
        showNotice(QMessageBox::Warning, failure + QStringLiteral("\nNothing was read."));
    });
    connect(&m_reading, &ViewerReading::nothingRead, this, [this](const QString &notice) {
        if (!notice.isEmpty()) {
            showNotice(QMessageBox::Warning, notice);
        }
    });
    connect(&m_reading, &ViewerReading::finished, this, &LumivueMainWindow::installRead);
}

void LumivueMainWindow::installRead(const ViewerReading::Read &read)
{
    closeData();
    clearWindowSetup();
    m_dataStore = read.store;
    m_madeWith = read.madeWith;
    m_dataFolder = read.request.folder.path();
    setWindowTitle(QStringLiteral("%1 - %2").arg(read.titleFolders, kProgramName));

    UiInfo::DataDescription description;
    description.metadata = read.metadata;
    description.spectra = UiInfo::sortedSpectra(
        QVector<SpectMath::SpectrumInfoPointer>(read.kinds.begin(), read.kinds.end()));
    m_uiInfo->setDataDescription(description);
    m_uiInfo->clearSpectrumComments();
    installData(read);
    m_variantText = read.request.variantText;
    m_incompleteData = read.incompleteData;
    if (!read.incompleteNotice.isEmpty()) {
        m_logger.log(Log::Level::Warning, read.incompleteNotice);
        showNotice(QMessageBox::Warning, read.incompleteNotice);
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

void LumivueMainWindow::installData(const ViewerReading::Read &read)
{
    const QString &variant = read.request.variant;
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
    m_commentMap = makeCommentMap(m_dataFolder, variant, *metadata, read.lookup.comments, this);
    setCommentMap(m_commentMap);

    m_dataLoaded = true;
    setWindowSetupPath(read.lookup.setupFile);
    setDataActionsEnabled(true);
    setBrowsingEnabled(true);
    setDatastore(m_dataStore);
    removeOrphanedComments();
    m_reinversionCount = 0;
    restoreDataWindowSetup(read.lookup);
    // Times are written in the local time of the data from the start, not only once a record
    // has been picked.
    const RecordPointer &first = m_dataStore->records.front();
    m_browser->timeView()->setTimeOffset(
        first->head ? first->head->beginUtcOffset.total_microseconds() : 0);
    // The axis keeps the span fitted while the new views and docks take their places.
    fitTimescale();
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
    m_inverterChoice.drop();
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
        m_logger.log(summary.logLevel(), summary.text());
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
                    if (m_exportDialog) {
                        m_exportDialog->showExportResult(summary.resultText(cancelled),
                                                         summary.ok() && !cancelled);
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
    if (m_inverterChoice.isOpen()) {
        // The disk has not answered the last one yet; its dialog comes when it does.
        showStatusMessage(m_inverterChoice.waitingText());
        return;
    }
    if (!m_madeWith.isEmpty()) {
        m_logger.log(Log::Level::Info, QStringLiteral("The data were inverted with: %1")
                                           .arg(m_madeWith.join(QStringLiteral(", "))));
    }
    m_inverterChoice.lookUp(m_dataFolder, m_madeWith, m_uiInfo->units, settings());
}

void LumivueMainWindow::connectInverterChoice()
{
    m_inverterChoice.setWanted([this] { return m_dataLoaded && !m_reinversion.queue(); });
    connect(&m_inverterChoice, &InverterChoice::lookedUp, this, [this](const QString &waited) {
        if (statusBar()->currentMessage() == waited) {
            statusBar()->clearMessage();
        }
    });
    connect(&m_inverterChoice, &InverterChoice::chosen, this, &LumivueMainWindow::useInverters);
}

void LumivueMainWindow::useInverters(const SpectMath::InverterMap &chosen)
{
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
