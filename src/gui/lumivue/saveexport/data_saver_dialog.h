#pragma once

// The viewer's "Save data" dialog: writes the records of a store back as daily data files
// through the measurement program's data-file writer, with the chosen kinds and variant name.

#include "data/store/comment_map.h"
#include "data/store/datastore.h"

#include "records/record_metadata.h"
#include "spectra/spectrum_info.h"
#include "toval/background_job.h"
#include "toval/latest_request.h"

#include <QDialog>
#include <QHash>
#include <QSet>
#include <QMap>
#include <QMultiMap>
#include <QStandardItemModel>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QSettings;
class QStandardItem;
class QToolButton;
class QTreeView;

// Whether saving into `folder` may mix new lines into data files already there: the folder is
// the one the data were loaded from, or it holds day files ("<8 digits>-<variant>." or
// "<8 digits>-<variant>-") of that variant.
// A folder that cannot be listed may hold them: true, with *failure (when given) naming the folder
// and the system's reason.
[[nodiscard]] bool saveMayTouchDataFiles(const QString &folder, const QString &sourceFolder,
                                         const QString &variant, QString *failure = nullptr);

// What one save wrote: the folder, the files that grew (so hold more than before), the records
// passed to the writer, what of them was chosen (full records, the labels of the spectrum
// kinds), the writer's errors with the lines they cost, the files the save made that nothing
// reached (removed again), and what the loaded data lacked when they were read.
struct SaveSummary
{
    QString folder;
    QStringList files;
    int records = 0;
    bool fullRecords = false;
    QStringList kinds;
    QStringList errors;
    // Lines the writer could not write (a full or failing disk).
    qint64 linesLost = 0;
    // After failures: the data lines that reached the written files (-1 when not counted: every
    // line the writer took reached them).
    qint64 linesWritten = -1;
    QStringList removed;
    // Which files of the loaded data could not be read whole; empty when none.
    QString incomplete;

    [[nodiscard]] bool ok() const { return errors.isEmpty() && !files.isEmpty(); }
    // One paragraph for the log and the dialog.
    [[nodiscard]] QString text() const;
    // The level text() is logged at: an error when the writer failed, a warning when nothing was
    // written or the data saved were incomplete, else information.
    [[nodiscard]] int logLevel() const;
};

class DataSaverDialog final : public QDialog
{
    Q_OBJECT

public:
    using SpectrumKinds = QMultiMap<QString, SpectMath::SpectrumInfoPointer>;
    // Asked before saving where saveMayTouchDataFiles holds; true goes on. The text names the
    // folder.
    using Confirmation = std::function<bool(const QString &question)>;

    DataSaverDialog(std::shared_ptr<Spectrometer::RecordMetadata> metadata, SpectrumKinds kinds,
                    std::shared_ptr<Datastore> store, const QString &variant,
                    QWidget *parent = nullptr);
    // A save still running goes on without the dialog and is not waited for.
    ~DataSaverDialog() override;

    void loadSettings(QSettings *settings);
    void saveSettings(QSettings *settings) const;
    [[nodiscard]] QString variantText() const;

    // The folder the shown data were read from (empty when unknown).
    void setSourceFolder(const QString &folder) { m_sourceFolder = folder; }
    // Which files of the shown data could not be read whole (empty: none). A save then asks
    // first, and its summary says that the saved files lack the rest.
    void setIncompleteData(const QString &what) { m_incompleteData = what; }
    // Replaces the question box (a question box by default).
    void setConfirmation(Confirmation confirmation) { m_confirm = std::move(confirmation); }
    // The comments of the shown records (empty text: none). A save writes the comments of the
    // records it saves into the comment files of the saved variant beside the data files.
    using CommentLookup = std::function<QString(const Spectrometer::RecordHeadPointer &head)>;
    void setComments(CommentLookup comments) { m_comments = std::move(comments); }

    [[nodiscard]] QLineEdit *folderEdit() const { return m_folderEdit; }
    [[nodiscard]] QLineEdit *variantLineEdit() const { return m_variantLineEdit; }
    [[nodiscard]] QLabel *problemLabel() const { return m_problemLabel; }
    [[nodiscard]] QProgressBar *progressBar() const { return m_progressBar; }
    [[nodiscard]] QCheckBox *saveInversionVarsCheckBox() const { return m_inversionVarsCheckBox; }
    [[nodiscard]] QStandardItemModel *model() { return &m_model; }
    [[nodiscard]] QStandardItem *fullRecordsItem() const { return m_fullRecordsItem; }
    [[nodiscard]] QStandardItem *kindItem(const SpectMath::SpectrumInfo *kind) const
    {
        return m_kindItems.value(kind);
    }
    [[nodiscard]] bool isSaving() const { return m_saving; }
    [[nodiscard]] const SaveSummary &lastSave() const { return m_lastSave; }
    [[nodiscard]] QLabel *resultLabel() const { return m_resultLabel; }
    [[nodiscard]] QTreeView *resultsTreeView() const { return m_resultsTreeView; }

signals:
    // After every save, with what it wrote.
    void saved(const SaveSummary &summary);
    // The folder typed has been looked into and the warning under it tells what it holds.
    void folderChecked();

public:
    // While saving, closes only when the user agrees (the confirmation): the save goes on.
    void reject() override;

public slots:
    void chooseFolderClicked();
    // Starts writing on a background job and returns; `saved` tells its end. Nothing happens
    // while a save runs.
    void saveData();
    void checkFolder(const QString &name);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    // What the job found, told by its thread as it ends; all guarded by mutex.
    struct WriteErrors
    {
        std::mutex mutex;
        // The folder's file sizes before the writer began.
        QHash<QString, qint64> sizesBefore;
        // The writer's failures and the lines they cost.
        QStringList messages;
        qint64 linesLost = 0;
        // After failures: the data lines each grown file gained, read back; the files the save
        // made that gained none, removed.
        QHash<QString, qint64> dataLines;
        QStringList removed;
        // The folder could not be listed before the writer began.
        QString listingFailure;
    };
    // What checkFolder found in the folder.
    struct FolderLook
    {
        bool exists = false;
        QStringList entries;
        // The folder exists but could not be listed.
        QString failure;
        QString canonical;
    };

    void buildModel();
    // The answer of checkFolder's look into the folder; dropped when another path was typed
    // since.
    void folderLooked(quint64 request, FolderLook look);
    // Asks when the save may touch data files there, then starts writing.
    // A folder that could not be listed (listingFailure) may hold data files: the question says
    // so.
    void startSaving(bool mayTouchDataFiles, const QString &listingFailure);
    bool mayCloseWhileSaving();
    // Starts writing the store's records as the dialog's choices say, on a job of its own.
    std::unique_ptr<Toval::BackgroundJob> startWriting();
    void writingFinished(Toval::BackgroundJob::End end, const QString &errorText);
    // Writes the comments gathered for the save into the folder's comment files, through a
    // comment map of that folder; its failures join the summary's errors. Then, once its
    // writes have answered, countWritten.
    void writeComments(const QString &folder);
    // Looks at what the folder holds now, off the window's thread (a share may not answer),
    // then ends the save with its summary.
    void countWritten(const QString &folder);
    void saveEnded(const QHash<QString, qint64> &after, const QString &listingFailure,
                   const QString &canonical);

    std::shared_ptr<Spectrometer::RecordMetadata> m_metadata;
    SpectrumKinds m_kinds;
    std::shared_ptr<Datastore> m_store;
    QStandardItemModel m_model;
    QStandardItem *m_fullRecordsItem = nullptr;                         // owned by the model
    QMap<const SpectMath::SpectrumInfo *, QStandardItem *> m_kindItems; // owned by the model
    QString m_sourceFolder;
    QString m_incompleteData;
    Confirmation m_confirm;
    CommentLookup m_comments;
    // While saving: the commented records of the save, with their comments.
    std::vector<std::pair<Spectrometer::RecordHeadPointer, QString>> m_savedComments;
    // The comment map of the last save's folder: a comment that waits for a file another
    // writer holds is written by it later.
    CommentMap *m_commentWriter = nullptr; // child of the dialog
    // The ended save's files before it and the data lines written into each, kept until its
    // files are counted.
    QHash<QString, qint64> m_sizesBefore;
    // Why the folder could not be listed before the save wrote; empty when it was.
    QString m_listingFailure;
    QHash<QString, qint64> m_dataLines;
    // The comment map's connections while the save's comments are written.
    QMetaObject::Connection m_commentsFailed;
    QMetaObject::Connection m_commentsAnswered;
    // Set from Save on, while the folder is asked, while the job writes and while its files
    // are counted.
    bool m_saving = false;
    // What the running save writes into, taken as Save was pressed.
    QString m_savingFolder;
    QString m_savingVariant;
    // The last folder check; an answer to an earlier one is dropped.
    Toval::LatestRequest m_folderCheck;
    // A folder that answers at once is not said to be looked into.
    QTimer m_lookingShown;
    SaveSummary m_lastSave;
    // While saving: the running job and what it found.
    // Never cancelled: every record is written, also after the dialog has gone.
    std::unique_ptr<Toval::BackgroundJob> m_saveJob;
    std::shared_ptr<WriteErrors> m_writeErrors;
    // The files this dialog wrote, by canonical folder: they are no stranger's files to warn of.
    QHash<QString, QSet<QString>> m_written;
    // Children of the dialog.
    QLineEdit *m_folderEdit = nullptr;
    QToolButton *m_chooseFolderButton = nullptr;
    QLabel *m_problemLabel = nullptr;
    QLabel *m_resultLabel = nullptr;
    QLineEdit *m_variantLineEdit = nullptr;
    QTreeView *m_resultsTreeView = nullptr;
    QCheckBox *m_inversionVarsCheckBox = nullptr;
    QProgressBar *m_progressBar = nullptr;
    QDialogButtonBox *m_buttonBox = nullptr;
};
