#include "gui/lumivue/core/viewer_reading.h"

#include "data/store/datastore.h"
#include "data/store/ui_info.h"
#include "toval/logger.h"

#include "day_files/day_file_generator.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <condition_variable>
#include <mutex>

#include "support/qt_print.h"
#include "support/settle_file_jobs.h"

namespace {

// A disk call held until the test lets it go, as a share that does not answer.
class Gate
{
public:
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    void waitEntered()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_entered; });
    }
    void open()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_open = false;
};

// A reading driven as the window drives it, with everything it said.
class ViewerReadingTest : public ::testing::Test
{
protected:
    ViewerReadingTest()
    {
        QObject::connect(
            &logger, &Log::Logger::newEntry, &logger,
            [this](const Log::Entry &entry) { log.append(entry); }, Qt::DirectConnection);
        QObject::connect(&reading, &ViewerReading::filesKnown,
                         [this](int count) { filesKnown = count; });
        QObject::connect(&reading, &ViewerReading::fileAnnounced,
                         [this](int, const QString &label) { labels.append(label); });
        QObject::connect(&reading, &ViewerReading::ended, [this] { ++ends; });
        QObject::connect(&reading, &ViewerReading::lookupFailed,
                         [this](const QString &text) { failure = text; });
        QObject::connect(&reading, &ViewerReading::nothingRead, [this](const QString &text) {
            nothing = text;
            done = true;
        });
        QObject::connect(&reading, &ViewerReading::finished, [this](const ViewerReading::Read &r) {
            read = r;
            done = true;
        });
    }
    ~ViewerReadingTest() override { TestSupport::waitForFileJobs(); }

    // Days of 10-s data in folder "data".
    QString writeDays(int days)
    {
        DayFiles::Options options;
        options.folder = dir.filePath(QStringLiteral("data"));
        options.seconds = 86400LL * days;
        filesWritten = static_cast<int>(DayFiles::writeDayFiles(options).files.size());
        return options.folder;
    }
    void startChoice(const QString &folder, const QString &variant)
    {
        const QVariantMap choice{{"folderName", folder}, {"variant", variant}};
        ViewerReading::Request request;
        request.folder = QDir(folder);
        request.variant = variant;
        request.variantText = variant;
        request.choice = choice;
        request.lookUp = [choice] { return lookUpChosenData(choice); };
        reading.start(std::move(request), UiInfo().units);
    }
    void waitDone()
    {
        while (!done) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
    }
    QStringList messages(int level) const
    {
        QStringList out;
        for (const Log::Entry &entry : log) {
            if (entry.level == level) {
                out.append(entry.message);
            }
        }
        return out;
    }

    QTemporaryDir dir;
    int filesWritten = 0;
    Log::Logger logger{QStringLiteral("test")};
    ViewerReading reading{logger};
    QList<Log::Entry> log;
    int filesKnown = -1;
    QStringList labels;
    int ends = 0;
    QString failure;
    QString nothing;
    ViewerReading::Read read;
    bool done = false;
};

// A choice is looked up, read file by file with each announced, and handed over whole: the
// records, their kinds and metadata, the folder for the title; one reading at a time.
TEST_F(ViewerReadingTest, AChoiceIsReadFileByFileAndHandedOver)
{
    const QString folder = writeDays(3);
    startChoice(folder, QStringLiteral("10s"));
    EXPECT_TRUE(reading.isRunning());
    EXPECT_TRUE(reading.refuse());
    EXPECT_TRUE(messages(4).contains(
        QStringLiteral("Data files are being read; the new choice is not read.")));
    waitDone();
    EXPECT_FALSE(reading.isRunning());
    EXPECT_EQ(filesKnown, filesWritten);
    ASSERT_EQ(labels.size(), filesWritten);
    EXPECT_TRUE(labels.front().startsWith(QStringLiteral("Reading ")));
    EXPECT_EQ(ends, 1);
    ASSERT_NE(read.store, nullptr);
    EXPECT_EQ(read.store->records.size(), std::size_t(3 * 8640));
    EXPECT_FALSE(read.kinds.empty());
    EXPECT_NE(read.metadata, nullptr);
    EXPECT_EQ(read.titleFolders, QStringLiteral("data"));
    EXPECT_TRUE(read.incompleteNotice.isEmpty());
    EXPECT_TRUE(nothing.isNull());
}

// A choice whose files hold nothing of its variant says what was looked for; a cancel asked
// after the first file stops the reading there, and what it read is still handed over.
TEST_F(ViewerReadingTest, NothingFoundIsSaidAndACancelKeepsWhatWasRead)
{
    const QString folder = writeDays(3);
    startChoice(folder, QStringLiteral("block"));
    waitDone();
    EXPECT_EQ(read.store, nullptr);
    EXPECT_FALSE(nothing.isEmpty());
    EXPECT_TRUE(messages(3).contains(QStringLiteral("Nothing found")));

    // Cancelled once the files of the first day are read.
    done = false;
    labels.clear();
    const int dayFiles = filesWritten / 3;
    reading.setCancelAsked([this, dayFiles] { return labels.size() >= dayFiles; });
    startChoice(folder, QStringLiteral("10s"));
    waitDone();
    EXPECT_EQ(labels.size(), dayFiles);
    ASSERT_NE(read.store, nullptr);
    EXPECT_EQ(read.store->records.size(), std::size_t(8640));
    EXPECT_TRUE(messages(6).contains(QStringLiteral("Data reading was cancelled by user.")));
}

// Cancelled while the disk has not said what to read, the reading ends at once and the disk's
// late answer is dropped; the next request is read, not refused.
TEST_F(ViewerReadingTest, ACancelBeforeTheDiskAnswersDropsItsAnswer)
{
    auto gate = std::make_shared<Gate>();
    ViewerReading::Request held;
    held.folder = QDir(dir.path());
    held.lookUp = [gate] {
        gate->wait();
        DataLookup lookup;
        lookup.failure = QStringLiteral("late answer");
        return lookup;
    };
    reading.start(std::move(held), {});
    gate->waitEntered();
    reading.cancel();
    EXPECT_FALSE(reading.isRunning());
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(messages(3).contains(QStringLiteral("Nothing found")));
    EXPECT_FALSE(reading.refuse());

    const QString folder = writeDays(1);
    startChoice(folder, QStringLiteral("10s"));
    gate->open();
    waitDone();
    EXPECT_TRUE(failure.isEmpty());
    ASSERT_NE(read.store, nullptr);
    EXPECT_EQ(ends, 2);
}

// The disk could not list the folder: said as such, not as nothing found.
TEST_F(ViewerReadingTest, AFolderThatCannotBeListedIsSaid)
{
    ViewerReading::Request request;
    request.folder = QDir(dir.path());
    request.lookUp = [] {
        DataLookup lookup;
        lookup.failure = QStringLiteral("The folder cannot be listed.");
        return lookup;
    };
    reading.start(std::move(request), {});
    while (reading.isRunning()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    EXPECT_EQ(failure, QStringLiteral("The folder cannot be listed."));
    EXPECT_EQ(ends, 1);
    EXPECT_FALSE(messages(3).contains(QStringLiteral("Nothing found")));
}

} // namespace
