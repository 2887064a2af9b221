#pragma once

// The viewer's main window: opens a data folder or hand-picked data files into one record store,
// shows them in the frame's browser and record views, reinverts them with chosen inverters and
// removes spectrum kinds from memory.

#include "gui/common/mainwindowbase.h"

#include "gui/lumivue/core/inverter_choice.h"
#include "gui/lumivue/core/viewer_reading.h"
#include "gui/lumivue/lumivue_info_window.h"
#include "gui/lumivue/reinversion/reinversion_controller.h"
#include "gui/lumivue/saveexport/data_export_dialog.h"
#include "data/store/comment_map.h"
#include "data/store/release_worker.h"

#include "spectra/inversion_queue.h"
#include "spectra/inverter.h"
#include "spectra/spectrum_info.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QDir>
#include <QMap>
#include <QMessageBox>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QProgressBar;
class QProgressDialog;

class DataReading;
class Datastore;
struct DataLookup;

// Thrown inside the reinversion flow: a queue is already present.
struct ReinversionFailed
{
};

class LumivueMainWindow : public MainWindowBase
{
    Q_OBJECT

public:
    using TimeWindow = ViewerReading::TimeWindow;

    explicit LumivueMainWindow(QWidget *parent = nullptr, Qt::WindowFlags flags = {});
    ~LumivueMainWindow() override;

    // The command line's positional arguments: a data folder and optionally a variant open the
    // data chooser prefilled once the event loop runs; none opens nothing.
    void handleArguments(const QStringList &positional);

    std::shared_ptr<Datastore> datastore(int dpVariantId) override;

    // As readDataFiles, with the choice's files: the folder is listed off the GUI thread first.
    void readDataFolder(const QVariantMap &choice);
    // Starts reading the files on a background job and returns; a reading modal progress dialog
    // follows it. The window-setup file of the data is looked up and read off the GUI thread
    // first (the folder may be on a share that does not answer), and the files are read then.
    // At its end the data read are installed and variantText() becomes `variantText`; when
    // nothing was read the data already shown stay. Refused (logged) while another reading runs.
    void readDataFiles(QStringList files, const QDir &folder, const TimeWindow &window,
                       const QString &variant, const QString &variantText);
    // A reading started by readDataFiles or readDataFolder has not ended yet.
    [[nodiscard]] bool isReading() const { return m_reading.isRunning(); }
    // The running reading; null between readings, and while the disk is asked what to read.
    [[nodiscard]] DataReading *reading() const;
    // A reinversion's inverters are being looked up, offered or read; it has not begun yet.
    [[nodiscard]] bool isLookingForInverters() const { return m_inverterChoice.isOpen(); }
    // Throws ReinversionFailed.
    void startReinversion(const SpectMath::InverterMap &inverters);
    [[nodiscard]] QSet<QString> loadedOpmodes() const;

    [[nodiscard]] const QString &dataFolder() const { return m_dataFolder; }
    [[nodiscard]] bool isDataLoaded() const { return m_dataLoaded; }
    [[nodiscard]] const QString &variantText() const { return m_variantText; }
    // Which files of the loaded data could not be read whole; empty when none.
    [[nodiscard]] const QString &incompleteData() const { return m_incompleteData; }
    [[nodiscard]] const QMultiMap<QString, SpectMath::SpectrumInfoPointer> &spectrumKinds() const
    {
        return m_spectrumKinds;
    }
    [[nodiscard]] const SpectMath::InverterMap &reinversionInverters() const
    {
        return m_reinversionInverters;
    }
    // Kinds of a cancelled reinversion that not every record meant for them got, until they are
    // replaced or removed.
    [[nodiscard]] const LumivueInfoWindow::PartialKinds &partialKinds() const
    {
        return m_partialKinds;
    }
    [[nodiscard]] SpectMath::InversionQueue *inversionQueue() const
    {
        return m_reinversion.queue();
    }
    [[nodiscard]] LumivueInfoWindow *infoWindow() const { return m_infoWindow; }
    [[nodiscard]] CommentMap *commentMap() const { return m_commentMap; }
    [[nodiscard]] QLabel *rateLabel() const { return m_rateLabel; }
    [[nodiscard]] DataExportDialog *exportDialog() const { return m_exportDialog; }
    // The last message box that told the user what happened (nothing found, saved), or null.
    [[nodiscard]] QMessageBox *notice() const { return m_notice; }
    // Until the records of data closed so far are freed; the window waits for it as it goes.
    void waitForReleasedData() { m_releaser.waitIdle(); }
    // Worker threads of the next reinversions; 0 for one per processor.
    void setReinversionWorkers(int workers) { m_reinversionWorkers = workers; }

public slots:
    void showDataDirChoice(QVariantMap newchoice);
    void showDataDirChoice();
    void closeData();
    // Looks up the inverters of the data's own setup and offers them in the inverter file
    // dialog, then reads those chosen and starts reinverting with them; the disk is asked off
    // the GUI thread each time, so one that does not answer holds no window.
    void reinvert();
    void saveData();
    void showDataFileChoice();
    void reinversionFinished();
    void inversionQueueStatus(int length, int speed);
    void removeSpectrum(const SpectMath::SpectrumInfo *spectrumptr);
    void uiSetupUpdated();
    void cancelReinvert();
    void showExportData();
    void requestExport(QVariant setup);
    void giveExportTsbSetup();
    void showInfoWindow();

protected:
    void createMenus() override;
    void createActions() override;
    void createToolBars() override;
    // Before the inversion rate, where that is shown.
    [[nodiscard]] int statusMessageRight() const override;
    // The data are all there: each spectrogram is fitted to every spectrum of its kinds.
    void fitRestoredColorScales(const QList<Tsb::SpectrogramView *> &spectrograms) override;

    QAction *m_openFolderAction = nullptr;
    QAction *m_pickFilesAction = nullptr;
    QAction *m_reinvertAction = nullptr;
    QAction *m_saveDataAction = nullptr;
    QAction *m_cancelReinversionAction = nullptr;
    QAction *m_exportDataAction = nullptr;
    QAction *m_spectraInfoAction = nullptr;

private:
    // The user's answers. An empty list is a cancel.
    QStringList askDataFiles(QString *folder);
    // `preselected` names files of the start folder to offer as chosen.
    QStringList askInverterFiles(const QString &startFolder, const QStringList &preselected);
    // True when the running reinversion is to be aborted.
    bool askAbortReinversion();
    void createStatusLabel();
    // SIGTERM, SIGINT and SIGHUP close the window as a desktop logout does, once the event loop
    // runs: open dialogs first, then the window, which closes its data and stores their layout
    // as it goes.
    void installTerminationSignals();
    void handleTerminationSignal(int signalNumber);
    // A message box over the window that does not block; replaces the previous one.
    void showNotice(int icon, const QString &text);
    // Logs a warning and returns true while a reading runs; a reading the user cancelled that
    // still waits for its disk is let go instead, so the next choice is read.
    bool refuseWhileReading();
    // Shows the reading's progress dialog and starts the reading.
    void startReading(ViewerReading::Request request);
    // The reading's progress in its dialog, what it said, what it read.
    void connectReading();
    void installRead(const ViewerReading::Read &read);
    void installData(const ViewerReading::Read &read);
    // The window setup of the data: the one this window stored to its file since the lookup
    // read it (the same folder again), else the file as read, else starter plots.
    void restoreDataWindowSetup(const DataLookup &lookup);
    // Where the data have no window setup yet: the operating mode, a spectrogram per opmode and
    // the total concentrations, filling the height of the browser.
    void addStarterPlots();
    void setDataActionsEnabled(bool enabled);
    // Deletes the queue once its workers are done and returns the actions to data loaded.
    void endReinversion();
    // The reinversion's steps: the inverters are looked up, offered and read by the inverter
    // choice, and those chosen planned and started here.
    void connectInverterChoice();
    void useInverters(const SpectMath::InverterMap &chosen);
    // Logs and shows how many records a cancelled run reinverted, and marks its partial kinds.
    void reportCancelledReinversion(const ReinversionController::CancelSummary &summary);

    std::shared_ptr<Datastore> m_dataStore;
    // Frees the records of closed data off the GUI thread: each load hands it the closed data,
    // and its destructor waits until they are freed.
    ReleaseWorker m_releaser;
    QString m_dataFolder;
    bool m_dataLoaded = false;
    QMultiMap<QString, SpectMath::SpectrumInfoPointer> m_spectrumKinds;
    QString m_variantText;
    QPointer<CommentMap> m_commentMap;
    // Made on the first "Export data...", deleted when the data are closed.
    QPointer<DataExportDialog> m_exportDialog;
    ReinversionController m_reinversion;
    int m_reinversionCount = 0;
    int m_reinversionWorkers = 0;
    QLabel *m_rateLabel = nullptr;
    QMenu *m_spectraMenu = nullptr;
    SpectMath::InverterMap m_reinversionInverters;
    LumivueInfoWindow::PartialKinds m_partialKinds;
    QPointer<LumivueInfoWindow> m_infoWindow;
    QPointer<QMessageBox> m_notice;
    ViewerReading m_reading{m_logger};
    // The running reading's progress dialog and bar (a child of it); null between readings.
    std::unique_ptr<QProgressDialog> m_readProgress;
    QProgressBar *m_readBar = nullptr;
    // What the window had stored of window setups as the last reading's lookup set out.
    SetupStoreMark m_readSetupMark;
    // Inverter names of the spectra read from the files, in name order.
    QStringList m_madeWith;
    // The reinversion whose inverters are being looked up, offered or read; 0 when none.
    InverterChoice m_inverterChoice{m_logger,
                                    [this](const QString &start, const QStringList &preselected) {
                                        return askInverterFiles(start, preselected);
                                    }};
    // What of the loaded data's files could not be read whole (readFailuresSummary); empty when
    // every file was read to its end.
    QString m_incompleteData;
    // Owned by the window.
    QSettings *m_ownSettings = nullptr;
};
