#include "gui/lumivue/saveexport/data_saver_dialog.h"

#include "gui/common/window_setup/window_geometry.h"
#include "datafiles/datafile_format.h"
#include "datafiles/plain_file_output.h"
#include "toval/file_jobs.h"
#include "toval/folder_listing.h"
#include "toval/logger.h"
#include "toval/regular_file.h"
#include "toval/time_text.h"
#include "data/store/record.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

constexpr int kRecordsPerStep = 100;
// A folder that answers within this is not said to be looked into, so that typing a path does
// not make the warning flicker.
constexpr int kLookingShownAfterMs = 300;

QString warningHtml(const QString &text)
{
    return QStringLiteral("<TABLE border=0><TR><TD><IMG SRC=\":warning-16.png\"></TD><TD "
                          "valign=middle>%1</TD></TR></TABLE>")
        .arg(text);
}

// The folder's path as the file system knows it, so that two spellings of one folder compare
// equal.
QString canonicalFolder(const QString &folder)
{
    const QFileInfo info(folder.isEmpty() ? QStringLiteral(".") : folder);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? info.absoluteFilePath() : canonical;
}

// The folder's entries, hidden ones too; a folder that is not there (or a path through a file)
// holds none. On failure *failure says the folder and the system's reason: a listing that failed
// tells nothing of the files there.
bool listEntries(const QString &folder, QVector<Toval::FolderEntry> *entries, QString *failure)
{
    const QString path = folder.isEmpty() ? QStringLiteral(".") : folder;
    Toval::ListOptions options;
    options.hidden = true;
    const Toval::FolderListing listing = Toval::listFolder(path, options);
    entries->clear();
    if (listing.isListed()) {
        *entries = listing.entries;
        return true;
    }
    if (listing.error == ENOENT || listing.error == ENOTDIR) {
        return true;
    }
    *failure = listing.failure(QDir::toNativeSeparators(path));
    return false;
}

// Name and size of every file in the folder, to tell afterwards which ones a save wrote; false
// with *failure set when the folder could not be listed.
bool fileSizes(const QString &folder, QHash<QString, qint64> *sizes, QString *failure)
{
    sizes->clear();
    QVector<Toval::FolderEntry> entries;
    if (!listEntries(folder, &entries, failure)) {
        return false;
    }
    const QDir dir(folder.isEmpty() ? QStringLiteral(".") : folder);
    for (const Toval::FolderEntry &entry : entries) {
        if (entry.isFile()) {
            sizes->insert(entry.name, QFileInfo(dir.filePath(entry.name)).size());
        }
    }
    return true;
}

constexpr int kNamedFiles = 6;

// The data lines of the file from byte `from` on: those that begin with their time (not a "#"
// header line, not the column line); -1 when it cannot be read.
qint64 dataLinesFrom(const QString &path, qint64 from)
{
    Toval::RegularFile file = Toval::openRegularFile(path);
    if (!file.isOpen() || ::lseek(file.handle(), off_t(from), SEEK_SET) < 0) {
        return -1;
    }
    qint64 lines = 0;
    bool atLineStart = true;
    bool counted = false;
    std::vector<char> block(std::size_t(1) << 16);
    for (;;) {
        const qint64 got = file.read(block.data(), qint64(block.size()));
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            return lines;
        }
        for (qint64 i = 0; i < got; ++i) {
            const char c = block[std::size_t(i)];
            if (atLineStart) {
                counted = c >= '0' && c <= '9';
            }
            if (c == '\n') {
                lines += counted ? 1 : 0;
                counted = false;
            }
            atLineStart = c == '\n';
        }
    }
}

// The writer's words for a failure of the measurement, whose data then are lost; a save writes a
// copy of data that stay loaded and in their day files, and loses none.
QString savedCopyFailure(const QString &writerMessage)
{
    const QLatin1String lost(" Data was lost!");
    return writerMessage.endsWith(lost) ? writerMessage.chopped(lost.size()) : writerMessage;
}

} // namespace

int SaveSummary::logLevel() const
{
    if (!errors.isEmpty()) {
        return 3;
    }
    return files.isEmpty() || !incomplete.isEmpty() ? 4 : 6;
}

QString SaveSummary::text() const
{
    const QString where = QDir::toNativeSeparators(folder.isEmpty() ? QStringLiteral(".") : folder);
    QStringList named = files.mid(0, kNamedFiles);
    if (files.size() > kNamedFiles) {
        named.append(QStringLiteral("%1 more").arg(files.size() - kNamedFiles));
    }
    const QString fileCount =
        files.size() == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(files.size());
    const QString recordCount =
        records == 1 ? QStringLiteral("1 record") : QStringLiteral("%1 records").arg(records);
    // Files the save made that nothing reached are gone again: no empty day file is left to
    // pass for a saved day.
    const QString removedText =
        removed.isEmpty()
            ? QString()
            : QStringLiteral(" %1 that nothing reached %2 removed: %3.")
                  .arg(removed.size() == 1 ? QStringLiteral("1 file it made")
                                           : QStringLiteral("%1 files it made").arg(removed.size()),
                       removed.size() == 1 ? QStringLiteral("was") : QStringLiteral("were"),
                       removed.join(QStringLiteral(", ")));
    const QString incompleteText =
        incomplete.isEmpty() ? QString()
                             : QStringLiteral(" The loaded data were incomplete (%1): the saved "
                                              "files lack what could not be read.")
                                   .arg(incomplete);
    if (!errors.isEmpty()) {
        const auto lines = [](qint64 count) {
            return count == 1 ? QStringLiteral("1 line") : QStringLiteral("%1 lines").arg(count);
        };
        QString lost;
        if (linesWritten >= 0 && linesLost > 0) {
            lost = QStringLiteral(", %1 of data written, %2 not")
                       .arg(lines(linesWritten), lines(linesLost));
        } else if (linesLost > 0) {
            lost = QStringLiteral(", %1 not written").arg(lines(linesLost));
        }
        return QStringLiteral("Saving into %1 failed: %2%3 %4 passed to the writer%5, %6 "
                              "written%7.%8%9")
            .arg(where, errors.front(),
                 errors.size() > 1 ? QStringLiteral(" (and %1 more errors).").arg(errors.size() - 1)
                                   : QStringLiteral("."),
                 recordCount, lost, fileCount,
                 named.isEmpty() ? QString()
                                 : QStringLiteral(" (%1)").arg(named.join(QStringLiteral(", "))),
                 removedText, incompleteText);
    }
    if (files.isEmpty()) {
        if (kinds.isEmpty() && !fullRecords) {
            return QStringLiteral("Nothing was written into %1: %2 passed, but no spectrum kind "
                                  "and no full records were chosen.")
                .arg(where, recordCount);
        }
        // Something was chosen, so the writer itself wrote nothing: the choice is not to blame.
        return QStringLiteral("Nothing was written into %1: %2 passed to the writer, but it "
                              "wrote no file. The program log says why.")
            .arg(where, recordCount);
    }
    QStringList quoted;
    for (const QString &kind : kinds) {
        quoted.append(QStringLiteral("\"%1\"").arg(kind));
    }
    const QString kindList = quoted.join(QStringLiteral(", "));
    // Full records start unchecked: the text says plainly which parts of the records went out.
    const QString what =
        !fullRecords
            ? QStringLiteral("the spectra of %1 (%2; no full records)").arg(recordCount, kindList)
        : kinds.isEmpty()
            ? QStringLiteral("the full records of %1 (no spectra)").arg(recordCount)
            : QStringLiteral("the full records and spectra of %1 (%2)").arg(recordCount, kindList);
    return QStringLiteral("Saved %1 into %2: %3 (%4).%5")
        .arg(what, where, fileCount, named.join(QStringLiteral(", ")), incompleteText);
}

bool saveMayTouchDataFiles(const QString &folder, const QString &sourceFolder,
                           const QString &variant, QString *failure)
{
    if (!sourceFolder.isEmpty() && canonicalFolder(folder) == canonicalFolder(sourceFolder)) {
        return true;
    }
    const QRegularExpression dayFile(
        QStringLiteral("^\\d{8}-%1[.-]")
            .arg(QRegularExpression::escape(Spectrometer::DataFile::sanitizedNamePart(variant))));
    QVector<Toval::FolderEntry> entries;
    QString listingFailure;
    if (!listEntries(folder, &entries, &listingFailure)) {
        // It may hold them.
        if (failure) {
            *failure = listingFailure;
        }
        return true;
    }
    for (const Toval::FolderEntry &entry : entries) {
        if (!entry.isFolder() && dayFile.match(entry.name).hasMatch()) {
            return true;
        }
    }
    return false;
}

DataSaverDialog::DataSaverDialog(std::shared_ptr<Spectrometer::RecordMetadata> metadata,
                                 SpectrumKinds kinds, std::shared_ptr<Datastore> store,
                                 const QString &variant, QWidget *parent)
    : QDialog(parent), m_metadata(std::move(metadata)), m_kinds(std::move(kinds)),
      m_store(std::move(store))
{
    setWindowTitle(QStringLiteral("Save data - Lumivue"));
    resize(456, 233);
    auto *layout = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    m_folderEdit = new QLineEdit(this);
    m_folderEdit->setObjectName(QStringLiteral("folderEdit"));
    m_chooseFolderButton = new QToolButton(this);
    m_chooseFolderButton->setObjectName(QStringLiteral("chooseFolderButton"));
    m_chooseFolderButton->setText(QStringLiteral("..."));
    auto *folderRow = new QHBoxLayout;
    folderRow->setSpacing(6);
    folderRow->addWidget(m_folderEdit);
    folderRow->addWidget(m_chooseFolderButton);
    auto *folderLabel = new QLabel(QStringLiteral("Output folder:"), this);
    folderLabel->setBuddy(m_folderEdit);
    form->addRow(folderLabel, folderRow);
    m_problemLabel = new QLabel(this);
    m_problemLabel->setObjectName(QStringLiteral("problemLabel"));
    m_problemLabel->setTextFormat(Qt::RichText);
    m_problemLabel->setWordWrap(false);
    form->addRow(QString(), m_problemLabel);
    m_variantLineEdit = new QLineEdit(variant, this);
    m_variantLineEdit->setObjectName(QStringLiteral("variantLineEdit"));
    form->addRow(QStringLiteral("Averaging variant:"), m_variantLineEdit);
    m_resultsTreeView = new QTreeView(this);
    m_resultsTreeView->setObjectName(QStringLiteral("resultsTreeView"));
    m_resultsTreeView->setHeaderHidden(true);
    m_resultsTreeView->setRootIsDecorated(true);
    form->addRow(QStringLiteral("Data:"), m_resultsTreeView);
    m_inversionVarsCheckBox = new QCheckBox(QStringLiteral("Save inversion variables"), this);
    m_inversionVarsCheckBox->setObjectName(QStringLiteral("saveInversionVarsCheckBox"));
    form->addRow(QString(), m_inversionVarsCheckBox);
    layout->addLayout(form);
    m_resultLabel = new QLabel(this);
    m_resultLabel->setObjectName(QStringLiteral("resultLabel"));
    m_resultLabel->setWordWrap(true);
    m_resultLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_resultLabel->hide();
    layout->addWidget(m_resultLabel);
    auto *bottom = new QHBoxLayout;
    m_progressBar = new QProgressBar(this);
    m_progressBar->setObjectName(QStringLiteral("progressBar"));
    m_progressBar->setFormat(QStringLiteral("%v/%m"));
    bottom->addWidget(m_progressBar, 1);
    m_buttonBox = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Close, this);
    m_buttonBox->setObjectName(QStringLiteral("buttonBox"));
    bottom->addWidget(m_buttonBox);
    layout->addLayout(bottom);
    setTabOrder(m_folderEdit, m_chooseFolderButton);
    setTabOrder(m_chooseFolderButton, m_buttonBox);

    // The warning comes and goes while a path is typed: its room is kept, at the width of the
    // longest warning, so nothing below it moves under the pointer.
    m_problemLabel->setText(
        warningHtml(QStringLiteral("Folder is not empty! Files may become corrupted.")));
    QSizePolicy problemPolicy = m_problemLabel->sizePolicy();
    problemPolicy.setRetainSizeWhenHidden(true);
    m_problemLabel->setSizePolicy(problemPolicy);
    m_problemLabel->hide();
    m_progressBar->hide();
    buildModel();
    m_resultsTreeView->setModel(&m_model);
    m_resultsTreeView->expandAll();
    // Every row in sight: a user must see what is about to be written.
    int rows = 0;
    for (int row = 0; row < m_model.rowCount(); ++row) {
        rows += 1 + m_model.item(row)->rowCount();
    }
    const int rowHeight =
        std::max(m_resultsTreeView->sizeHintForRow(0), m_resultsTreeView->fontMetrics().height());
    const int treeHeight = rows * rowHeight + 2 * m_resultsTreeView->frameWidth() + 4;
    m_resultsTreeView->setMinimumHeight(treeHeight);
    // A screen too low for every row keeps a few in sight and scrolls the rest, with room left
    // below for the summary of a save.
    const QScreen *shown = screen();
    const QRect available = shown ? shown->availableGeometry() : QRect();
    if (available.isValid()) {
        constexpr int kSummaryLines = 5;
        const int room = available.height() - WindowGeometry::kDialogFrameHeight -
                         (minimumSizeHint().height() - treeHeight) -
                         kSummaryLines * fontMetrics().lineSpacing();
        m_resultsTreeView->setMinimumHeight(
            std::clamp(room, std::min(treeHeight, 4 * rowHeight), treeHeight));
    }
    resize(WindowGeometry::dialogSize(
        QSize(std::max(width(), sizeHint().width()), std::max(height(), sizeHint().height())),
        minimumSizeHint(), available));

    m_confirm = [this](const QString &question) {
        return QMessageBox::question(this, windowTitle(), question,
                                     QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::No) == QMessageBox::Yes;
    };
    connect(m_buttonBox, &QDialogButtonBox::accepted, this, &DataSaverDialog::saveData);
    connect(m_buttonBox, &QDialogButtonBox::rejected, this, &DataSaverDialog::reject);
    connect(m_chooseFolderButton, &QToolButton::clicked, this,
            &DataSaverDialog::chooseFolderClicked);
    connect(m_folderEdit, &QLineEdit::textChanged, this, &DataSaverDialog::checkFolder);
    m_lookingShown.setSingleShot(true);
    m_lookingShown.setInterval(kLookingShownAfterMs);
    connect(&m_lookingShown, &QTimer::timeout, this, [this] {
        m_problemLabel->setText(warningHtml(QStringLiteral("Looking into the folder...")));
        m_problemLabel->show();
    });
    checkFolder(m_folderEdit->text());
}

void DataSaverDialog::buildModel()
{
    m_fullRecordsItem = new QStandardItem(QStringLiteral("Full records"));
    m_fullRecordsItem->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    m_fullRecordsItem->setCheckState(Qt::Unchecked);
    m_model.appendRow(m_fullRecordsItem);
    for (const QString &opmode : m_kinds.uniqueKeys()) {
        auto *opmodeItem =
            new QStandardItem(QStringLiteral("%1 opmode spectra").arg(capitalizeFirst(opmode)));
        opmodeItem->setFlags(Qt::ItemIsEnabled);
        m_model.appendRow(opmodeItem);
        const auto range = m_kinds.equal_range(opmode);
        for (auto it = range.first; it != range.second; ++it) {
            auto *kindItem = new QStandardItem((*it)->label());
            kindItem->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
            kindItem->setCheckState(Qt::Checked);
            opmodeItem->appendRow(kindItem);
            m_kindItems.insert(it->get(), kindItem);
        }
    }
}

void DataSaverDialog::loadSettings(QSettings *settings)
{
    m_folderEdit->setText(settings->value(QStringLiteral("folder")).toString());
}

void DataSaverDialog::saveSettings(QSettings *settings) const
{
    settings->setValue(QStringLiteral("folder"), m_folderEdit->text());
}

QString DataSaverDialog::variantText() const
{
    return m_variantLineEdit->text();
}

void DataSaverDialog::chooseFolderClicked()
{
    const QString folder = QFileDialog::getExistingDirectory(
        this, QStringLiteral("Choose folder for datafiles"), m_folderEdit->text());
    if (!folder.isEmpty()) {
        m_folderEdit->setText(folder);
    }
}

void DataSaverDialog::checkFolder(const QString &name)
{
    // An empty field would write into whatever folder the program was started in, which a user
    // of a window never chose: Save waits for a folder.
    QPushButton *save = m_buttonBox->button(QDialogButtonBox::Save);
    const quint64 request = m_folderCheck.begin();
    m_lookingShown.stop();
    if (name.trimmed().isEmpty()) {
        m_folderCheck.drop();
        m_problemLabel->setText(warningHtml(QStringLiteral("Choose an output folder.")));
        m_problemLabel->show();
        save->setEnabled(false);
        return;
    }
    save->setEnabled(true);
    // Looked into off the window's thread: the folder may be on a share that does not answer.
    m_lookingShown.start();
    Toval::FileJobs::post<FolderLook>(
        this, QString(),
        [name] {
            FolderLook look;
            look.exists = QDir(name).exists();
            if (look.exists) {
                QVector<Toval::FolderEntry> entries;
                if (listEntries(name, &entries, &look.failure)) {
                    for (const Toval::FolderEntry &entry : entries) {
                        look.entries.append(entry.name);
                    }
                }
                look.canonical = canonicalFolder(name);
            }
            return look;
        },
        [this, request](const FolderLook &look) { folderLooked(request, look); });
}

void DataSaverDialog::folderLooked(quint64 request, FolderLook look)
{
    // A path typed over since is looked into again; its answer is the one that counts.
    if (!m_folderCheck.end(request)) {
        return;
    }
    m_lookingShown.stop();
    QStringList &entries = look.entries;
    if (!look.failure.isEmpty()) {
        // Not taken for an empty folder: it may hold files a save would add to.
        m_problemLabel->setText(warningHtml(look.failure.toHtmlEscaped()));
        m_problemLabel->show();
    } else if (look.exists) {
        const QSet<QString> written = m_written.value(look.canonical);
        entries.erase(
            std::remove_if(entries.begin(), entries.end(),
                           [&written](const QString &entry) { return written.contains(entry); }),
            entries.end());
        const bool empty = entries.isEmpty();
        m_problemLabel->setText(
            warningHtml(QStringLiteral("Folder is not empty! Files may become corrupted.")));
        m_problemLabel->setVisible(!empty);
    } else {
        m_problemLabel->setText(
            warningHtml(QStringLiteral("Folder does not exist. It will be created.")));
        m_problemLabel->show();
    }
    emit folderChecked();
}

void DataSaverDialog::saveData()
{
    if (m_saving) {
        return;
    }
    const QString folder = m_folderEdit->text();
    if (!m_incompleteData.isEmpty() &&
        !m_confirm(QStringLiteral("The loaded data are incomplete: %1. The saved files will "
                                  "hold only the records that were read. Save anyway?")
                       .arg(m_incompleteData))) {
        return;
    }
    // From here the dialog is saving: it asks the folder first, off the window's thread (a share
    // may not answer), whether the save may touch data files there.
    m_saving = true;
    m_savingFolder = folder;
    m_savingVariant = variantText();
    m_buttonBox->setEnabled(false);
    struct Touch
    {
        bool may = false;
        QString failure;
    };
    Toval::FileJobs::post<Touch>(
        this, QString(),
        [folder, source = m_sourceFolder, variant = m_savingVariant] {
            Touch touch;
            touch.may = saveMayTouchDataFiles(folder, source, variant, &touch.failure);
            return touch;
        },
        [this](const Touch &touch) { startSaving(touch.may, touch.failure); });
}

void DataSaverDialog::startSaving(bool mayTouchDataFiles, const QString &listingFailure)
{
    const QString folder = m_savingFolder;
    const QString question =
        listingFailure.isEmpty()
            ? QStringLiteral("The folder %1 holds the loaded data or data files of the variant "
                             "\"%2\". Saving there adds lines to those files. Save anyway?")
                  .arg(QDir::toNativeSeparators(folder), m_savingVariant)
            : QStringLiteral("%1. The folder may hold data files of the variant \"%2\", and "
                             "saving there would add lines to them. Save anyway?")
                  .arg(listingFailure, m_savingVariant);
    if (mayTouchDataFiles && !m_confirm(question)) {
        m_saving = false;
        m_buttonBox->setEnabled(true);
        return;
    }
    m_lastSave = SaveSummary();
    m_lastSave.folder = folder;
    m_lastSave.incomplete = m_incompleteData;
    m_progressBar->setValue(0);
    m_progressBar->setMaximum(static_cast<int>(m_store->records.size()));
    m_progressBar->show();
    m_saveJob = startWriting();
}

std::unique_ptr<Toval::BackgroundJob> DataSaverDialog::startWriting()
{
    // QMultiMap::insert puts a later value of a key in front, so walking backwards keeps each
    // opmode's kinds (and the spectra files' columns) in the loaded order.
    SpectrumKinds chosen;
    for (auto it = m_kinds.cend(); it != m_kinds.cbegin();) {
        --it;
        const QStandardItem *item = m_kindItems.value(it.value().get());
        if (item != nullptr && item->checkState() == Qt::Checked) {
            chosen.insert(it.key(), it.value());
        }
    }
    const bool fullRecords = m_fullRecordsItem->checkState() == Qt::Checked;
    m_lastSave.fullRecords = fullRecords;
    for (auto it = chosen.cbegin(); it != chosen.cend(); ++it) {
        m_lastSave.kinds.append(it.value()->label());
    }

    Spectrometer::PlainFileOutput::Settings settings;
    settings.path = m_savingFolder;
    settings.fileNamePattern = QStringLiteral("%Y%m%d");
    Spectrometer::PlainFileOutput::VariantSettings variant;
    variant.name = m_savingVariant;
    variant.saveDiagnostics = false;
    variant.saveCurrents = false;
    variant.saveRecords = fullRecords;
    variant.saveSpectra = true;
    // Index 0: the data-file reader gives every loaded record that variant index.
    settings.variants.insert(0, variant);
    settings.saveRaw = false;
    settings.saveLog = true;
    settings.saveInversionVars = m_inversionVarsCheckBox->isChecked();
    settings.metadata = m_metadata;
    settings.spectra = chosen;
    settings.timeFormat = QStringLiteral("%Y-%m-%d %H:%M:%s");

    // Copies: a reinversion may replace the stored records' spectra while the job writes.
    auto records = std::make_shared<const Datastore::RecordList>(snapshotRecords(m_store->records));
    m_savedComments.clear();
    if (m_comments) {
        for (const RecordPointer &record : *records) {
            const QString comment = m_comments(record->head);
            if (!comment.isEmpty()) {
                m_savedComments.emplace_back(record->head, comment);
            }
        }
    }
    m_writeErrors = std::make_shared<WriteErrors>();
    auto job = std::make_unique<Toval::BackgroundJob>([settings, records, fullRecords,
                                                       writeErrors = m_writeErrors](
                                                          Toval::BackgroundJob::Control &control) {
        // Looked at here, not on the window's thread, which a slow share would hold.
        QHash<QString, qint64> before;
        QString beforeFailure;
        const bool beforeKnown = fileSizes(settings.path, &before, &beforeFailure);
        {
            const std::lock_guard<std::mutex> lock(writeErrors->mutex);
            writeErrors->sizesBefore = before;
            // Which files the save made and which ones grew cannot be told apart then.
            writeErrors->listingFailure = beforeFailure;
        }
        // This thread has no event loop: the writer collects the process's entries and
        // writes them into the folder's program log as it writes, and keeps its failures for
        // the summary.
        // Its failures lose no data: the summary says once that the copy failed.
        auto writer = std::make_unique<Spectrometer::PlainFileOutput>(
            settings, nullptr, Spectrometer::PlainFileOutput::LogDelivery::Collected,
            Spectrometer::PlainFileOutput::FailureSaying::KeptForCaller);
        int count = 0;
        for (const RecordPointer &record : *records) {
            writer->writeSpectra(*record->head, record->spectra, false);
            if (fullRecords && record->data) {
                writer->writeRecords(*record->head, *record->data);
            }
            ++count;
            if (count % kRecordsPerStep == 0) {
                control.progress(count);
            }
        }
        const QList<Spectrometer::PlainFileOutput::FailureReport> failures = writer->failures();
        // Closes the files, writing the last entries.
        writer.reset();
        // After a failure a file may hold its header and no line of data: what reached each
        // file is read back, and a file the save made that holds nothing saved goes again.
        QHash<QString, qint64> dataLines;
        QStringList removed;
        if (!failures.isEmpty()) {
            const QDir dir(settings.path.isEmpty() ? QStringLiteral(".") : settings.path);
            QHash<QString, qint64> after;
            QString afterFailure;
            (void)fileSizes(settings.path, &after, &afterFailure);
            for (auto it = after.cbegin(); it != after.cend(); ++it) {
                const qint64 old = before.value(it.key(), -1);
                if (it.value() <= std::max<qint64>(old, 0) && old >= 0) {
                    continue;
                }
                const qint64 lines =
                    dataLinesFrom(dir.filePath(it.key()), std::max<qint64>(old, 0));
                // Only a file known not to have been there before the save is its own.
                if (lines == 0 && old < 0 && beforeKnown && QFile::remove(dir.filePath(it.key()))) {
                    removed.append(it.key());
                } else if (lines >= 0) {
                    dataLines.insert(it.key(), lines);
                }
            }
        }
        const std::lock_guard<std::mutex> lock(writeErrors->mutex);
        for (const auto &failure : failures) {
            writeErrors->messages.append(savedCopyFailure(failure.message));
            // The program log's lines are no data handed over.
            if (!failure.programLog) {
                writeErrors->linesLost += failure.lost;
            }
        }
        writeErrors->dataLines = dataLines;
        writeErrors->removed = removed;
    });
    connect(job.get(), &Toval::BackgroundJob::progress, m_progressBar, &QProgressBar::setValue);
    connect(job.get(), &Toval::BackgroundJob::finished, this, &DataSaverDialog::writingFinished);
    job->start();
    return job;
}

void DataSaverDialog::writingFinished(Toval::BackgroundJob::End end, const QString &errorText)
{
    const QString folder = m_lastSave.folder;
    {
        const std::lock_guard<std::mutex> lock(m_writeErrors->mutex);
        m_sizesBefore = m_writeErrors->sizesBefore;
        m_lastSave.errors = m_writeErrors->messages;
        m_lastSave.linesLost = m_writeErrors->linesLost;
        m_dataLines = m_writeErrors->dataLines;
        m_lastSave.removed = m_writeErrors->removed;
        m_listingFailure = m_writeErrors->listingFailure;
    }
    if (end == Toval::BackgroundJob::End::Failed) {
        m_lastSave.errors.append(errorText);
    }
    // The job ends after this slot; deleting it from its own signal is allowed.
    m_saveJob.release()->deleteLater();
    // The comments go where their records went: nowhere when nothing was chosen.
    if (end != Toval::BackgroundJob::End::Failed &&
        (m_lastSave.fullRecords || !m_lastSave.kinds.isEmpty()) && !m_savedComments.empty()) {
        writeComments(folder);
    } else {
        countWritten(folder);
    }
    m_savedComments.clear();
}

void DataSaverDialog::countWritten(const QString &folder)
{
    struct Look
    {
        QHash<QString, qint64> sizes;
        QString failure;
        QString canonical;
    };
    Toval::FileJobs::post<Look>(
        this, QString(),
        [folder] {
            Look look;
            (void)fileSizes(folder, &look.sizes, &look.failure);
            look.canonical = canonicalFolder(folder);
            return look;
        },
        [this](const Look &look) { saveEnded(look.sizes, look.failure, look.canonical); });
}

void DataSaverDialog::saveEnded(const QHash<QString, qint64> &after, const QString &listingFailure,
                                const QString &canonical)
{

    const QHash<QString, qint64> sizesBefore = std::exchange(m_sizesBefore, {});
    const QHash<QString, qint64> dataLines = std::exchange(m_dataLines, {});
    // Written are the files that hold more than before: after a failure, more lines of data
    // (a header alone saves nothing); the comment files count by their size.
    if (!m_lastSave.errors.isEmpty()) {
        m_lastSave.linesWritten = 0;
    }
    // The files written are not known then: said, never taken for none.
    for (const QString &failure : {std::exchange(m_listingFailure, {}), listingFailure}) {
        if (!failure.isEmpty() && !m_lastSave.errors.contains(failure)) {
            m_lastSave.errors.append(failure);
        }
    }
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        if (it.value() <= std::max<qint64>(sizesBefore.value(it.key(), -1), 0)) {
            continue;
        }
        const auto counted = dataLines.constFind(it.key());
        if (counted == dataLines.cend() || it.key().endsWith(QLatin1String(".comments"))) {
            m_lastSave.files.append(it.key());
        } else if (counted.value() > 0) {
            m_lastSave.files.append(it.key());
            // The program log's lines are no saved data.
            if (!it.key().endsWith(QLatin1String(".log"))) {
                m_lastSave.linesWritten += counted.value();
            }
        }
    }
    m_lastSave.files.sort();
    m_lastSave.removed.sort();
    QSet<QString> &written = m_written[canonical];
    for (const QString &file : std::as_const(m_lastSave.files)) {
        written.insert(file);
    }
    m_lastSave.records = static_cast<int>(m_store->records.size());
    m_resultLabel->setText(m_lastSave.text());
    m_resultLabel->setStyleSheet(m_lastSave.ok() && m_lastSave.incomplete.isEmpty()
                                     ? QString()
                                     : QStringLiteral("QLabel { color: #a03000; }"));
    m_resultLabel->show();
    // The summary takes its room below the tree, never from it; a wrapped label tells its
    // height only for a width.
    const QMargins margins = layout()->contentsMargins();
    m_resultLabel->setMinimumHeight(
        m_resultLabel->heightForWidth(width() - margins.left() - margins.right()));
    layout()->activate();
    if (height() < minimumSizeHint().height()) {
        resize(width(), minimumSizeHint().height());
    }
    checkFolder(m_folderEdit->text());
    m_progressBar->hide();
    m_buttonBox->setEnabled(true);
    m_saving = false;
    emit saved(m_lastSave);
}

void DataSaverDialog::writeComments(const QString &folder)
{
    // A new map for every save: the folder or the variant may have changed since the last.
    delete m_commentWriter;
    m_commentWriter = new CommentMap(this);
    m_commentWriter->setFolder(folder.isEmpty() ? QStringLiteral(".") : folder);
    // The saved records keep the variant index the reader gave them, 0; the files take the
    // saved variant's name, as the data files do.
    Spectrometer::DataprocVariant saved;
    saved.index = 0;
    saved.name = m_savingVariant;
    saved.title = saved.name;
    m_commentWriter->setVariants({saved});
    QHash<int, QString> opmodeNames;
    for (int i = 0; i < m_metadata->opmodes.size(); ++i) {
        opmodeNames.insert(i, m_metadata->opmodes.at(i).name);
    }
    m_commentWriter->setOpmodeNames(opmodeNames);
    // The writes run off the window's thread; the files are counted once each has answered.
    m_commentsFailed =
        connect(m_commentWriter, &CommentMap::saveFailed, this,
                [this](const QString &message) { m_lastSave.errors.append(message); });
    for (const auto &[head, comment] : std::as_const(m_savedComments)) {
        m_commentWriter->setComment(head, comment);
    }
    // Answers come as events, so none is missed between the loop and here.
    m_commentsAnswered = connect(m_commentWriter, &CommentMap::savesChanged, this, [this, folder] {
        if (!m_commentWriter->isWriting()) {
            disconnect(m_commentsFailed);
            disconnect(m_commentsAnswered);
            countWritten(folder);
        }
    });
    if (!m_commentWriter->isWriting()) {
        disconnect(m_commentsFailed);
        disconnect(m_commentsAnswered);
        countWritten(folder);
    }
}

DataSaverDialog::~DataSaverDialog()
{
    // A save whose disk does not answer is not waited for: its job ends on its own and goes
    // then (left running at the program's end, it is never deleted, so never waited for).
    if (m_saveJob && m_saveJob->isRunning()) {
        Toval::BackgroundJob *job = m_saveJob.release();
        job->disconnect(this);
        connect(job, &Toval::BackgroundJob::finished, job, &QObject::deleteLater);
    }
}

bool DataSaverDialog::mayCloseWhileSaving()
{
    // Every record is still written; only the dialog goes out of the way of a slow or dead disk.
    return m_confirm(QStringLiteral("The save into %1 has not ended: the disk may not be "
                                    "answering. Close this dialog anyway? The save goes on and "
                                    "tells its end in the log.")
                         .arg(QDir::toNativeSeparators(m_savingFolder)));
}

void DataSaverDialog::reject()
{
    if (!m_saving || mayCloseWhileSaving()) {
        QDialog::reject();
    }
}

void DataSaverDialog::closeEvent(QCloseEvent *event)
{
    if (m_saving && !mayCloseWhileSaving()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

#include "moc_data_saver_dialog.cpp"
