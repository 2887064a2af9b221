#pragma once

// The viewer's reading of data files, without widgets: asks the disk off the GUI thread what to
// read (the files of a choice, the window setup and the comments beside them), reads the files
// on a DataReading that waits after each file for the go-on, and at its end hands over what was
// read, or tells why nothing was. One reading at a time; the window shows its progress and
// installs what it read. GUI thread only.

#include "gui/lumivue/core/data_files.h"

#include "data/reader/data_reading.h"
#include "data/store/comment_map.h"
#include "spectra/spectrum_info.h"
#include "spectra/unit.h"
#include "toval/latest_request.h"
#include "toval/logger.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QDir>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <vector>

class Datastore;

namespace Spectrometer {
struct RecordMetadata;
}

class ViewerReading final : public QObject
{
    Q_OBJECT

public:
    // The rows of one reading; begin and end are both inclusive.
    struct TimeWindow
    {
        boost::posix_time::ptime begin{boost::posix_time::neg_infin};
        boost::posix_time::ptime end{boost::posix_time::pos_infin};
    };

    // What to read.
    struct Request
    {
        QDir folder;
        TimeWindow window;
        QString variant;
        QString variantText;
        // Hand-picked files; a choice's files come with the lookup.
        QStringList files;
        // The data chooser's choice; empty for hand-picked files.
        QVariantMap choice;
        // Asks the disk what to read; runs off the GUI thread.
        std::function<DataLookup()> lookUp;
    };

    // A reading that read records.
    struct Read
    {
        std::shared_ptr<Datastore> store;
        std::shared_ptr<Spectrometer::RecordMetadata> metadata;
        std::vector<SpectMath::SpectrumInfoPointer> kinds;
        // The inverters that made the spectra read, by name, sorted.
        QStringList madeWith;
        Request request;
        DataLookup lookup;
        // The folder names the window's title gives: each folder of hand-picked files from
        // several, else the folder's.
        QString titleFolders;
        // readFailuresSummary of the files not read whole; empty when every file was.
        QString incompleteData;
        // What the window says of those files; empty when there are none.
        QString incompleteNotice;
    };

    // Logs into `logger`, which outlives the reading.
    explicit ViewerReading(Log::Logger &logger, QObject *parent = nullptr);
    // Abandons a reading still running.
    ~ViewerReading() override;
    ViewerReading(const ViewerReading &) = delete;
    ViewerReading &operator=(const ViewerReading &) = delete;

    // A reading has started and not ended.
    [[nodiscard]] bool isRunning() const { return m_run != nullptr; }
    // The running reading's job; null between readings, and while the disk is asked what to read.
    [[nodiscard]] DataReading *reading() const;
    // Logs a warning and returns true while a reading runs; a reading cancelled that still
    // waits for its disk is let go instead, so the next request is read.
    bool refuse();
    // Asks the disk what to read, off the GUI thread, with the comments of the variant read; the
    // reading goes on when it has answered. Only between readings.
    void start(Request request, const SpectMath::UnitDictionary &units);
    // Asked after each file read, before it goes on: true stops the reading as cancel does.
    void setCancelAsked(std::function<bool()> asked) { m_cancelAsked = std::move(asked); }
    // The user's cancel: said at once; the reading stops after the file it is on and what it
    // read is handed over when it ends. Cancelled before the disk said what to read, nothing is
    // read and its answer is dropped.
    void cancel();
    // Stops a running reading without waiting for it (a hung disk would hold the window): it
    // ends on its own and is deleted then; nothing of it is handed over.
    void abandon();

signals:
    // The disk could not list the folder: `failure` says so.
    void lookupFailed(const QString &failure);
    // The files to read are known.
    void filesKnown(int count);
    // File `index` is being read; `label` says so with the speed so far.
    void fileAnnounced(int index, const QString &label);
    // The reading went (ended, failed or cancelled before its files): its progress goes.
    void ended();
    // The reading read no record. `notice` says what was looked for and what the folder holds;
    // empty when the user cancelled knowingly.
    void nothingRead(const QString &notice);
    void finished(const ViewerReading::Read &read);

private:
    struct Run;
    void lookedUp(quint64 request, const DataLookup &lookup);
    void announceFile(int index);
    void fileRead(int index);
    void readingEnded();
    // Logs why nothing was read and says it (nothingRead).
    void reportNothingRead(const Run &run, const DataReading &reading, const QString &failuresText);

    Log::Logger &m_logger;
    std::unique_ptr<Run> m_run;
    // The lookup of the running reading; its answer is dropped once the reading went.
    Toval::LatestRequest m_lookup;
    std::function<bool()> m_cancelAsked;
};

// The comments of the variant read, for data of `metadata` in `folder`; null without a variant.
// A child of `parent`.
CommentMap *makeCommentMap(const QString &folder, const QString &variant,
                           const Spectrometer::RecordMetadata &metadata,
                           const CommentMap::Comments &comments, QObject *parent);
