#pragma once

// The viewer's main window: opens a data folder or hand-picked data files into one record store,
// shows them in the frame's browser and record views, reinverts them with chosen inverters and
// removes spectrum kinds from memory.

#include "gui/common/mainwindowbase.h"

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

class DataReading;
struct DataInverters;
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
    // The rows of one reading; begin and end are both inclusive.
    struct TimeWindow
    {
        boost::posix_time::ptime begin{boost::posix_time::neg_infin};
        boost::posix_time::ptime end{boost::posix_time::pos_infin};
    };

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
    [[nodiscard]] bool isReading() const { return m_read != nullptr; }
    // The running reading; null between readings, and while the disk is asked what to read.
    [[nodiscard]] DataReading *reading() const;
    // A reinversion's inverters are being looked up, offered or read; it has not begun yet.
    [[nodiscard]] bool isLookingForInverters() const { return m_inverterLookup != 0; }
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
    struct ReadRun;
    // Logs a warning and returns true while a reading runs; a reading the user cancelled that
    // still waits for its disk is let go instead, so the next choice is read.
    bool refuseWhileReading();
    // Shows the reading's progress dialog and asks the disk, off the GUI thread, what to read
    // (`lookUp`); the reading goes on in lookedUp. `files` are those to read when the lookup
    // does not choose them (hand-picked files).
    void startReading(const QDir &folder, const TimeWindow &window, const QString &variant,
                      const QString &variantText, QStringList files,
                      std::function<DataLookup()> lookUp);
    // The disk's answer for reading `run`; dropped when that reading was cancelled or replaced.
    void lookedUp(quint64 run, const DataLookup &lookup);
    // Shows and logs that file `index` of the running reading is being read.
    void announceFile(int index);
    // The reading's question after file `index`: it goes on to the next file, announced, or
    // stops when the progress dialog was cancelled.
    void readProgress(int index);
    void readFinished();
    // Cancel in the progress dialog: said at once; the reading stops after the file it is on
    // and what it read is installed when it ends.
    void cancelReading();
    // Stops a running reading without waiting for it (a hung disk would hold the window): it
    // ends on its own and is deleted then; nothing of it is installed.
    void abandonReading();
    void installData(const ReadRun &run);
    // The window setup of the data: the one this window stored to its file since the lookup
    // read it (the same folder again), else the file as read, else starter plots.
    void restoreDataWindowSetup(const ReadRun &run);
    // Where the data have no window setup yet: the operating mode, a spectrogram per opmode and
    // the total concentrations, filling the height of the browser.
    void addStarterPlots();
    void setDataActionsEnabled(bool enabled);
    // Deletes the queue once its workers are done and returns the actions to data loaded.
    void endReinversion();
    // What the chosen inverter files held, read off the GUI thread.
    struct InvertersRead
    {
        SpectMath::InverterMap inverters;
        QStringList errors;
    };
    // The reinversion's steps after the disk answered: the data's own inverters found, then
    // the chosen ones read; each drops an answer to a lookup that is no longer the last one.
    void offerInverters(quint64 lookup, const DataInverters &made);
    // Said in the status bar when a reinversion is asked for while the last one's folder has not
    // answered; gone once it has.
    [[nodiscard]] QString stillLookingText() const;
    void useInverters(quint64 lookup, const InvertersRead &read);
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
    // The data-chooser choice being read; empty for hand-picked files.
    QVariantMap m_readChoice;
    // The running reading and its progress dialog; null between readings.
    std::unique_ptr<ReadRun> m_read;
    // Numbers the readings, so that the disk's answer to one that went is dropped.
    quint64 m_readRuns = 0;
    // Inverter names of the spectra read from the files, in name order.
    QStringList m_madeWith;
    // The reinversion whose inverters are being looked up, offered or read; 0 when none.
    quint64 m_inverterLookup = 0;
    quint64 m_inverterLookups = 0;
    // What of the loaded data's files could not be read whole (readFailuresSummary); empty when
    // every file was read to its end.
    QString m_incompleteData;
    // Owned by the window.
    QSettings *m_ownSettings = nullptr;
};
