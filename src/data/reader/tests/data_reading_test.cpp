// A reading of data files on its job: it reads in path order, asks after every file and waits
// for the answer, stops before the next file when cancelled, and ends cleanly when destroyed
// at any point.

#include "data/reader/data_reading.h"

#include "reader_test_support.h"

#include "day_files/day_file_generator.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>

namespace {

// Long enough for a machine loaded many times over; a wait ends at the signal, not at this.
constexpr int kWaitMs = 120000;

using boost::posix_time::neg_infin;
using boost::posix_time::pos_infin;
using boost::posix_time::ptime;

class DataReadingTest : public ::testing::Test
{
protected:
    // Days of block records beginning 1 March 2024 (local time, UTC+02:00): for each day its
    // two spectra files and its records file, in path order.
    QStringList writeDays(int days)
    {
        DayFiles::Options options;
        options.folder = dir.filePath(QStringLiteral("data"));
        options.variant = QStringLiteral("block");
        options.seconds = 86400LL * days;
        written = DayFiles::writeDayFiles(options);
        return written.files;
    }

    std::unique_ptr<DataReading> reading(QStringList files, const ptime &begin = ptime(neg_infin),
                                         const ptime &end = ptime(pos_infin)) const
    {
        return std::make_unique<DataReading>(std::move(files), SpectMath::standardUnits(), begin,
                                             end);
    }

    // Answers every question with go-on, except question `cancelAt` with a cancel, and waits
    // for the end.
    static void runToEnd(DataReading &reading, int cancelAt = -1)
    {
        QObject::connect(&reading, &DataReading::fileRead, &reading, [&reading, cancelAt](int i) {
            if (i == cancelAt) {
                reading.cancel();
            } else {
                reading.goOn(i);
            }
        });
        QSignalSpy finished(&reading, &DataReading::finished);
        reading.start();
        ASSERT_TRUE(finished.wait(kWaitMs));
        EXPECT_FALSE(reading.isRunning());
    }

    // What reading the files one after another with a reader of its own gives: the line count
    // of each file and the number of records.
    struct Reference
    {
        std::vector<int> lines;
        std::size_t records = 0;
    };
    static Reference readInTurn(const QStringList &files)
    {
        FileReader reader(SpectMath::standardUnits(), ptime(neg_infin), ptime(pos_infin));
        Reference out;
        out.lines = reader.readFiles(files, 0);
        reader.padRecords();
        out.records = reader.datastore() ? reader.datastore()->records.size() : 0;
        return out;
    }

    static std::size_t recordsRead(const DataReading &reading)
    {
        const auto store = reading.reader().datastore();
        return store ? store->records.size() : 0;
    }

    QTemporaryDir dir;
    DayFiles::Result written;
};

TEST_F(DataReadingTest, ReadsEveryFileInPathOrderAndAsksAfterEach)
{
    const QStringList files = writeDays(3);
    ASSERT_EQ(files.size(), 9);
    QStringList shuffled = files;
    std::reverse(shuffled.begin(), shuffled.end());
    const auto under = reading(shuffled);
    EXPECT_EQ(under->files(), files);
    EXPECT_EQ(under->linesPerSecond(), std::nullopt) << "nothing read yet";

    QSignalSpy asked(under.get(), &DataReading::fileRead);
    runToEnd(*under);
    const Reference reference = readInTurn(files);
    ASSERT_EQ(asked.size(), files.size());
    std::int64_t lines = 0;
    for (int i = 0; i < asked.size(); ++i) {
        EXPECT_EQ(asked.at(i).at(0).toInt(), i);
        EXPECT_EQ(asked.at(i).at(1).toInt(), reference.lines.at(std::size_t(i))) << i;
        lines += reference.lines.at(std::size_t(i));
    }
    EXPECT_EQ(under->linesRead(), lines);
    EXPECT_EQ(under->end(), Toval::BackgroundJob::End::Done);
    EXPECT_FALSE(under->wasCancelled());
    EXPECT_EQ(static_cast<std::int64_t>(recordsRead(*under)), written.records);
    EXPECT_EQ(recordsRead(*under), reference.records);
}

// The job waits at each question: a cancel given as the answer to file k leaves exactly the files
// up to k read, as reading those alone gives.
TEST_F(DataReadingTest, ACancelStopsBeforeTheNextFileAndKeepsWhatWasRead)
{
    const QStringList files = writeDays(3);
    const struct
    {
        const char *name;
        int cancelAt;
        bool beforeStart;
    } cases[] = {
        {"at_the_first_file", 0, false},
        {"half_way", 4, false},
        {"at_the_last_file", 8, false},
        {"before_the_start", -1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto under = reading(files);
        QSignalSpy asked(under.get(), &DataReading::fileRead);
        if (c.beforeStart) {
            under->cancel();
        }
        runToEnd(*under, c.cancelAt);
        const int read = c.beforeStart ? 1 : c.cancelAt + 1;
        EXPECT_EQ(asked.size(), read);
        EXPECT_TRUE(under->wasCancelled());
        EXPECT_EQ(under->end(), Toval::BackgroundJob::End::Done);
        EXPECT_EQ(recordsRead(*under), readInTurn(files.mid(0, read)).records);
    }
}

// Destroyed while its job reads or while the job waits for an answer: the job stops after its
// file and is waited for, with nothing left running.
TEST_F(DataReadingTest, DestroyedAtAnyPointEndsItsJob)
{
    const QStringList files = writeDays(3);
    {
        auto under = reading(files);
        under->start();
        EXPECT_TRUE(under->isRunning());
    }
    {
        auto under = reading(files);
        QSignalSpy asked(under.get(), &DataReading::fileRead);
        under->start();
        ASSERT_TRUE(asked.wait(kWaitMs));
        EXPECT_TRUE(under->isRunning()) << "waiting for the answer";
    }
    {
        auto under = reading(files);
        QSignalSpy asked(under.get(), &DataReading::fileRead);
        under->start();
        ASSERT_TRUE(asked.wait(kWaitMs));
        under->goOn(0);
    }
    reading(files);
}

// No files, a file that cannot be opened and files that hold no data: each file is still asked
// about, with its line count, and nothing is read.
TEST_F(DataReadingTest, FilesWithoutDataAreAskedAboutAndGiveNoRecords)
{
    ReaderTest::Folder folder;
    const QString junk =
        folder.write(QStringLiteral("20240301-10s.records"), "not a data file\nnor this\n");
    const QString empty = folder.write(QStringLiteral("20240302-10s.records"), "");
    const QString missing = folder.path() + QStringLiteral("/20240303-10s.records");
    const struct
    {
        const char *name;
        QStringList files;
        std::vector<int> lines;
    } cases[] = {
        {"no_files", {}, {}},
        {"not_data", {junk, empty}, {2, 0}},
        {"missing", {missing}, {0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto under = reading(c.files);
        QSignalSpy asked(under.get(), &DataReading::fileRead);
        runToEnd(*under);
        ASSERT_EQ(asked.size(), int(c.lines.size()));
        for (int i = 0; i < asked.size(); ++i) {
            EXPECT_EQ(asked.at(i).at(1).toInt(), c.lines.at(std::size_t(i))) << i;
        }
        EXPECT_EQ(recordsRead(*under), 0u);
        EXPECT_EQ(under->end(), Toval::BackgroundJob::End::Done);
    }
}

// The time window reaches the reader: only rows that overlap the window are read.
TEST_F(DataReadingTest, ReadsOnlyTheRowsOfItsWindow)
{
    const QStringList files = writeDays(3);
    const ptime begin = ReaderTest::at("2024-03-02 00:00:00");
    const ptime end = ReaderTest::at("2024-03-02 12:00:00");
    const auto under = reading(files, begin, end);
    runToEnd(*under);
    const std::size_t read = recordsRead(*under);
    EXPECT_GT(read, 0u);
    EXPECT_LT(read, readInTurn(files).records / 3);
    for (const RecordPointer &record : under->reader().datastore()->records) {
        EXPECT_GE(record->head->endTime, begin);
        EXPECT_LE(record->head->beginTime, end + boost::posix_time::microseconds(1));
    }
}

} // namespace
