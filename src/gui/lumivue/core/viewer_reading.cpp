#include "gui/lumivue/core/viewer_reading.h"

#include "data/reader/file_reader.h"
#include "data/store/datastore.h"
#include "records/record_metadata.h"

#include <QFileInfo>
#include <QSet>

#include <optional>

// One reading: the request, the disk's answer what to read and the job that reads.
struct ViewerReading::Run
{
    // The lookup's number (LatestRequest).
    quint64 asked = 0;
    // Null while the disk is asked what to read.
    std::unique_ptr<DataReading> reading;
    Request request;
    SpectMath::UnitDictionary units;
    DataLookup lookup;
    bool cancelled = false;
};

ViewerReading::ViewerReading(Log::Logger &logger, QObject *parent)
    : QObject(parent), m_logger(logger)
{
}

ViewerReading::~ViewerReading()
{
    abandon();
}

DataReading *ViewerReading::reading() const
{
    return m_run ? m_run->reading.get() : nullptr;
}

bool ViewerReading::refuse()
{
    if (!isRunning()) {
        return false;
    }
    if (m_run->cancelled) {
        // Cancelled, yet still in a read the disk does not answer.
        abandon();
        return false;
    }
    m_logger.log(Log::Level::Warning,
                 QStringLiteral("Data files are being read; the new choice is not read."));
    return true;
}

void ViewerReading::start(Request request, const SpectMath::UnitDictionary &units)
{
    auto run = std::make_unique<Run>();
    run->units = units;
    const QDir folder = request.folder;
    const QString variant = request.variant;
    // The comments are read with the lookup: the window then installs what was read without
    // asking the disk again.
    auto lookUpWithComments = [lookUp = std::move(request.lookUp), folder = folder.path(),
                               variant] {
        DataLookup lookup = lookUp();
        if (lookup.failure.isEmpty() && !variant.isEmpty()) {
            lookup.comments = CommentMap::readFiles(folder, {variant});
        }
        return lookup;
    };
    run->request = std::move(request);
    m_logger.log(Log::Level::Debug, QStringLiteral("Looking into %1").arg(folder.path()));
    m_run = std::move(run);
    m_run->asked = m_lookup.post<DataLookup>(
        this, QString(), std::move(lookUpWithComments),
        [this](quint64 lookup, const DataLookup &found) { lookedUp(lookup, found); });
}

void ViewerReading::lookedUp(quint64 request, const DataLookup &lookup)
{
    m_lookup.end(request);
    if (!m_run || m_run->asked != request || m_run->cancelled) {
        return;
    }
    Run &run = *m_run;
    if (!lookup.failure.isEmpty()) {
        // Not "nothing found": the folder may well hold the data.
        m_run.reset();
        emit ended();
        m_logger.log(Log::Level::Error, lookup.failure);
        emit lookupFailed(lookup.failure);
        return;
    }
    for (const QString &failure : lookup.setupFailures) {
        m_logger.log(Log::Level::Warning, failure);
    }
    for (const QString &finding : lookup.setupFindings) {
        m_logger.log(Log::Level::Debug, finding);
    }
    m_logger.log(Log::Level::Info,
                 QStringLiteral("Using window setup file: %1").arg(lookup.setupFile));
    run.lookup = lookup;
    QStringList files = run.request.choice.isEmpty() ? run.request.files : lookup.files;
    run.reading = std::make_unique<DataReading>(std::move(files), run.units,
                                                run.request.window.begin, run.request.window.end);
    emit filesKnown(static_cast<int>(run.reading->files().size()));
    connect(run.reading.get(), &DataReading::fileRead, this, &ViewerReading::fileRead);
    connect(run.reading.get(), &DataReading::finished, this, &ViewerReading::readingEnded);
    if (!run.reading->files().isEmpty()) {
        announceFile(0);
    }
    run.reading->start();
}

void ViewerReading::announceFile(int index)
{
    const DataReading &reading = *m_run->reading;
    const QString name = QFileInfo(reading.files().at(index)).fileName();
    const std::optional<std::int64_t> speed = reading.linesPerSecond();
    emit fileAnnounced(index, speed ? tr("Reading %1\nSpeed: %2 rows/s").arg(name).arg(*speed)
                                    : tr("Reading %1").arg(name));
    m_logger.log(Log::Level::Info, QStringLiteral("Reading %1").arg(name));
}

void ViewerReading::fileRead(int index)
{
    if (!m_run || !m_run->reading) {
        return;
    }
    // Cancelled through the window, said then already; or asked only now.
    if (m_cancelAsked && m_cancelAsked()) {
        cancel();
    }
    if (m_run->cancelled) {
        return;
    }
    if (index + 1 < m_run->reading->files().size()) {
        announceFile(index + 1);
    }
    m_run->reading->goOn(index);
}

void ViewerReading::cancel()
{
    if (!m_run || m_run->cancelled) {
        return;
    }
    // A read the disk does not answer keeps the reading going, but not the window.
    m_run->cancelled = true;
    m_logger.log(Log::Level::Info, QStringLiteral("Data reading was cancelled by user."));
    if (m_run->reading) {
        m_run->reading->cancel();
        return;
    }
    // Cancelled before the disk said what to read: nothing was read, and its answer, should it
    // come, is dropped.
    m_lookup.drop();
    m_run.reset();
    emit ended();
    m_logger.log(Log::Level::Error, QStringLiteral("Nothing found"));
}

void ViewerReading::abandon()
{
    if (!m_run) {
        return;
    }
    const std::unique_ptr<Run> run = std::move(m_run);
    DataReading *reading = run->reading.release();
    if (!reading) {
        // Still asking the disk what to read: its answer is dropped.
        m_lookup.drop();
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

void ViewerReading::readingEnded()
{
    if (!m_run || !m_run->reading) {
        return;
    }
    const std::unique_ptr<Run> run = std::move(m_run);
    // The reading goes after the signal it is in; what it read is looked at before that.
    DataReading &reading = *run->reading.release();
    reading.deleteLater();
    emit ended();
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
    const QDir &folder = run->request.folder;
    // Files a failing disk or share did not let be read whole: what is shown lacks their rest.
    const std::vector<FileReadFailure> &failures = reader.readFailures();
    const QString failuresText =
        failures.empty()
            ? QString()
            : QStringLiteral("%1 could not be read whole:\n%2\nFolder: %3")
                  .arg(failures.size() == 1 ? QStringLiteral("1 file")
                                            : QStringLiteral("%1 files").arg(failures.size()),
                       readFailuresText(failures), QDir::toNativeSeparators(folder.path()));
    Read read;
    read.store = reader.datastore();
    if (!read.store || read.store->records.empty()) {
        reportNothingRead(*run, reading, failuresText);
        return;
    }
    read.metadata = reader.metadata();
    read.kinds = reader.spectrumInfos();
    for (const SpectMath::SpectrumInfoPointer &kind : read.kinds) {
        if (!kind->inverter_name.isEmpty() && !read.madeWith.contains(kind->inverter_name)) {
            read.madeWith.append(kind->inverter_name);
        }
    }
    read.madeWith.sort();
    // Hand-picked files may come from several folders: the title names each.
    QStringList folderNames;
    for (const QString &path :
         run->request.choice.isEmpty() ? foldersOf(reading.files()) : QStringList()) {
        folderNames.append(QDir(path).dirName());
    }
    read.titleFolders =
        folderNames.size() > 1 ? folderNames.join(QStringLiteral(", ")) : folder.dirName();
    read.incompleteData = readFailuresSummary(failures);
    if (!failuresText.isEmpty()) {
        read.incompleteNotice =
            QStringLiteral("The data shown are incomplete: %1\nThe records read before each "
                           "error are shown; a save or an export of these data holds only them.")
                .arg(failuresText);
    }
    read.request = std::move(run->request);
    read.lookup = std::move(run->lookup);
    emit finished(read);
}

void ViewerReading::reportNothingRead(const Run &run, const DataReading &reading,
                                      const QString &failuresText)
{
    m_logger.log(Log::Level::Error, QStringLiteral("Nothing found"));
    // The user cancelled knowingly; otherwise the window tells what was looked for and what
    // the folder holds, so that the next choice can be right.
    if (reading.wasCancelled()) {
        emit nothingRead(QString());
        return;
    }
    const QStringList &files = reading.files();
    QSet<QString> failed;
    for (const FileReadFailure &failure : reading.reader().readFailures()) {
        failed.insert(failure.path);
    }
    // Every file read gave nothing: they are named like day files but hold no data, or they
    // could not be read (which is said with its reason).
    QStringList unread;
    for (const QString &path : files) {
        if (!failed.contains(path)) {
            unread.append(QFileInfo(path).fileName());
        }
    }
    if (!unread.isEmpty()) {
        m_logger.log(Log::Level::Warning,
                     QStringLiteral("No data in %1").arg(unread.join(QStringLiteral(", "))));
    }
    const QVariantMap &choice = run.request.choice;
    const QString text =
        choice.isEmpty()
            ? nothingInChosenFilesText(static_cast<int>(files.size()), foldersOf(files))
            : nothingFoundText(choice, run.lookup.held, run.lookup.folderKind, unread);
    m_logger.log(Log::Level::Info, text);
    emit nothingRead(failuresText.isEmpty() ? text : text + QStringLiteral("\n") + failuresText);
}

CommentMap *makeCommentMap(const QString &folder, const QString &variant,
                           const Spectrometer::RecordMetadata &metadata,
                           const CommentMap::Comments &comments, QObject *parent)
{
    if (variant.isEmpty()) {
        return nullptr;
    }
    auto *map = new CommentMap(parent);
    map->setFolder(folder);
    map->setVariants(metadata.variants);
    QHash<int, QString> opmodeNames;
    for (int i = 0; i < metadata.opmodes.size(); ++i) {
        opmodeNames.insert(i, metadata.opmodes.at(i).name);
    }
    map->setOpmodeNames(opmodeNames);
    // The viewer reads every row of the chosen files, so every comment day counts.
    map->install(comments);
    return map;
}
