/*
 * Reads files from a temporary folder with FileReader and compares the store, the metadata, the
 * line counts and the logged messages with what was written. One group takes its files and
 * expected values from the day-file generator; the rest spell out small files by hand, mostly with
 * recordsHeader() and row(). That header takes seven lines, so the first data row is row 8 in
 * counts and warnings. Several tests run both with no threads and with some, since reading ahead
 * must change neither the result nor the messages. Where headers differ, padRecords() has to
 * follow the last file before parameter values are compared.
 */
#include "data/reader/file_reader.h"
#include "data/reader/line_source.h"

#include "reader_test_support.h"

#include "day_files/day_file_generator.h"

#include <gtest/gtest.h>

#include <QDir>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using ReaderTest::at;
using ReaderTest::Folder;
using ReaderTest::LogCapture;
using ReaderTest::openReader;
using ReaderTest::recordsHeader;

namespace {

// Equal values, NaN equal to NaN.
void expectSameValues(const boost::numeric::ublas::vector<double> &read,
                      const boost::numeric::ublas::vector<double> &written, const char *what)
{
    // The sizes must agree before the loop may index both vectors. A failed assertion returns from
    // this helper alone, so the caller goes on with its next check.
    ASSERT_EQ(read.size(), written.size()) << what;
    for (std::size_t i = 0; i < read.size(); ++i) {
        // NaN is unequal to itself, so a plain comparison would fail on a missing value that was
        // read back correctly.
        if (std::isnan(written[i])) {
            EXPECT_TRUE(std::isnan(read[i])) << what << " " << i;
        } else {
            EXPECT_EQ(read[i], written[i]) << what << " " << i;
        }
    }
}

// Flags are compared by text and in order, because the reader and the generator each hold flag
// objects of their own.
QStringList flagTexts(const Spectrometer::RecordData &data)
{
    QStringList texts;
    for (const auto &flag : data.flags) {
        texts.append(flag->text());
    }
    return texts;
}

// Every record, value, flag and computed spectrum the generator wrote is in the store.
void expectWrittenRecords(FileReader &reader, const DayFiles::Result &written)
{
    const auto &records = reader.datastore()->records;
    // `kept` holds records because the callers set keepRecords. One index walks both lists, so a
    // difference in number has to stop the check here.
    ASSERT_EQ(records.size(), written.kept.size());
    const auto metadata = reader.metadata();
    for (std::size_t r = 0; r < records.size(); ++r) {
        SCOPED_TRACE(r);
        const Record &record = *records[r];
        const auto &head = *written.kept[r].record.head;
        const auto &data = *written.kept[r].record.data;
        EXPECT_EQ(record.head->beginTime, head.beginTime);
        EXPECT_EQ(record.head->endTime, head.endTime);
        EXPECT_EQ(record.head->beginUtcOffset, head.beginUtcOffset);
        // Each opmode number is resolved through the metadata it belongs to and the names are
        // compared, so the two sides may number their opmodes differently.
        EXPECT_EQ(metadata->opmode(record.head->opmode).name,
                  DayFiles::makeMetadata()->opmode(head.opmode).name);
        // The plots draw by the record's own copy of its opmode.
        EXPECT_EQ(record.opmode, record.head->opmode);
        expectSameValues(record.data->cur, data.cur, "cur");
        expectSameValues(record.data->curvar, data.curvar, "curvar");
        expectSameValues(record.data->rawcur, data.rawcur, "rawcur");
        expectSameValues(record.data->volt, data.volt, "volt");
        expectSameValues(record.data->params, data.params, "params");
        EXPECT_EQ(flagTexts(*record.data), flagTexts(data));

        // The place in the record's own list of spectra, which has no entry for a failed
        // inversion: if the written ones are computed, failed, computed, the third is looked up at
        // place 1.
        int computed = 0;
        for (const auto &spectrum : written.kept[r].spectra) {
            if (spectrum->status != SpectMath::Spectrum::kStatusComputed) {
                continue;
            }
            ASSERT_LT(computed, record.spectra.size());
            const auto &got = *record.spectra[computed++];
            EXPECT_EQ(got.info->hash, spectrum->info->hash);
            EXPECT_TRUE(*got.info == *spectrum->info);
            expectSameValues(got.values, spectrum->values, "spectrum values");
            for (std::size_t i = 0; i < spectrum->values.size(); ++i) {
                // Of the covariance, the diagonal alone is compared, that is the variance of each
                // value.
                EXPECT_EQ(got.covariance(i, i), spectrum->covariance(i, i));
            }
        }
        // A failed inversion was written as empty cells and stays without a spectrum.
        EXPECT_EQ(record.spectra.size(), computed);
    }
}

// The parameter is the thread count given to readFiles.
class WriterReadBack : public ::testing::TestWithParam<int>
{
};

TEST_P(WriterReadBack, ReadsBackWhatTheWriterWrote)
{
    const int threads = GetParam();
    Folder folder;
    DayFiles::Options options;
    options.folder = folder.path();
    options.seconds = 3 * 300;
    options.diagnostics = true;
    options.currents = true;
    options.flagEvery = 7;
    options.keepRecords = true;
    const DayFiles::Result written = DayFiles::writeDayFiles(options);
    // A records file and two spectra files, plus one file each for the diagnostics and the
    // currents.
    ASSERT_EQ(written.files.size(), 5);

    LogCapture log;
    auto reader = openReader();
    const std::vector<int> lines = reader->readFiles(written.files, threads);
    // Brings records made under a shorter parameter list to the final length, so that the sizes
    // compared below agree.
    reader->padRecords();
    EXPECT_EQ(log.warnings(), QStringList());
    EXPECT_EQ(lines.size(), 5u);

    expectWrittenRecords(*reader, written);
    const auto metadata = reader->metadata();
    EXPECT_EQ(metadata->totalElectrometers, DayFiles::kElectrometers);
    EXPECT_EQ(metadata->instrumentConfiguration, QStringLiteral("generated day files"));
    EXPECT_EQ(metadata->electrometerNames, DayFiles::makeMetadata()->electrometerNames);
    EXPECT_EQ(metadata->electrometerGroups, DayFiles::makeMetadata()->electrometerGroups);
    ASSERT_EQ(metadata->parameters.size(), DayFiles::kParameters);
    EXPECT_EQ(metadata->parameters[0]->desc, QStringLiteral("Temperature"));
    EXPECT_EQ(metadata->parameters[0]->unit, QStringLiteral("°C"));
    ASSERT_EQ(metadata->opmodes.size(), 3);
    EXPECT_TRUE(metadata->opmodes[2].isOffset);
    EXPECT_EQ(reader->spectrumInfos().size(), 4u);
    // One flag object per text, however many rows and files carry it.
    const auto &records = reader->datastore()->records;
    // Both indices are multiples of flagEvery (7), so both records carry a flag. Comparing
    // addresses shows that they share one object, which equal texts would not.
    EXPECT_EQ(records[0]->data->flags[0].get(), records[21]->data->flags[0].get());
}

// The cases get names in place of parameter values. They are registered under the prefix
// "Threads/", which keeps them apart from the plain tests below that use the same suite name.
INSTANTIATE_TEST_SUITE_P(Threads, WriterReadBack, ::testing::Values(0, 3),
                         [](const auto &caseInfo) {
                             return caseInfo.param == 0 ? std::string("in_order")
                                                        : std::string("prefetched");
                         });

// Lines cut over several chunks and blocks, ended by "\r\n", the last one without its line
// end: every value reads as from the writer's own files, in order and prefetched.
TEST(WriterReadBack, WindowsLineEndsOverManyChunks)
{
    Folder folder;
    DayFiles::Options options;
    options.folder = folder.path();
    options.variant = QStringLiteral("1s");
    options.seconds = 3000;
    options.diagnostics = true;
    options.flagEvery = 7;
    options.keepRecords = true;
    const DayFiles::Result written = DayFiles::writeDayFiles(options);
    for (const QString &path : written.files) {
        // The file object ends with each pass of the loop, which flushes and closes the rewritten
        // file before a reader opens it.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QByteArray content = file.readAll();
        file.close();
        // The expected values were kept in memory when the files were written, so changing the
        // line ends on disk leaves them as they are. A carriage return left on a line would become
        // part of its last field.
        content.replace("\n", "\r\n");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }
    for (const int threads : {0, 3}) {
        SCOPED_TRACE(threads);
        LogCapture log;
        auto reader = openReader();
        reader->readFiles(written.files, threads);
        reader->padRecords();
        EXPECT_EQ(log.warnings(), QStringList());
        // Both thread counts are held against the same written records, so the two readings must
        // also agree with each other.
        expectWrittenRecords(*reader, written);
    }
}

TEST(WriterReadBack, ContinuedFileWithANewHeaderBlock)
{
    Folder folder;
    DayFiles::Options first;
    first.folder = folder.path();
    first.seconds = 300;
    first.spectra = false;
    first.keepRecords = true;
    const DayFiles::Result before = DayFiles::writeDayFiles(first);
    DayFiles::Options second = first;
    // One hour later is still the same day, so the second writing continues the file of the first
    // instead of starting another. The file then holds the first rows, a second header block and
    // the later rows.
    second.firstDay += boost::posix_time::hours(1);
    // The extra parameter makes the second header differ from the first, so the column layout
    // changes in the middle of the file.
    second.parameters = DayFiles::kParameters + 1;
    const DayFiles::Result after = DayFiles::writeDayFiles(second);
    ASSERT_EQ(after.files.size(), 1);

    LogCapture log;
    auto reader = openReader();
    // A single file is read, yet the records of both writings are expected from it.
    reader->readFile(after.files[0]);
    reader->padRecords();
    EXPECT_EQ(log.warnings(), QStringList());

    const auto &records = reader->datastore()->records;
    ASSERT_EQ(records.size(), before.kept.size() + after.kept.size());
    const auto &firstParams = records.front()->data->params;
    ASSERT_EQ(firstParams.size(), std::size_t(DayFiles::kParameters + 1));
    // The first rows had no column for the added parameter. With kParameters values of their own,
    // they are padded by one, and that last place holds NaN rather than zero.
    EXPECT_TRUE(std::isnan(firstParams[DayFiles::kParameters]));
    expectSameValues(records.back()->data->params, after.kept.back().record.data->params, "params");
    EXPECT_EQ(reader->metadata()->parameters.last()->name, QStringLiteral("extra_1"));
}

TEST(WriterReadBack, RecordsWithoutElectrometerGroups)
{
    Folder folder;
    DayFiles::Options options;
    options.folder = folder.path();
    options.seconds = 300;
    options.spectra = false;
    // The groups are left out of the header, so the electrometer count has to be found without
    // them.
    options.electrometerGroups = false;
    options.keepRecords = true;
    const DayFiles::Result written = DayFiles::writeDayFiles(options);

    LogCapture log;
    auto reader = openReader();
    reader->readFiles(written.files, 0);
    EXPECT_EQ(log.warnings(), QStringList());
    EXPECT_EQ(reader->metadata()->totalElectrometers, DayFiles::kElectrometers);
    // Missing groups stay an empty list; none are made up from the names or the count.
    EXPECT_TRUE(reader->metadata()->electrometerGroups.isEmpty());
    expectWrittenRecords(*reader, written);
}

// Builds one data row on 1 March 2024 from two times of day. The default rest gives cur 1, curvar
// 2, rawcur 3, volt 4 and p 5; its closing tab makes the empty flags field, which brings the row
// to the nine fields the header announces. An empty `end` leaves a date without a time, which is
// how a test gets an unreadable end time.
QByteArray row(const char *begin, const char *end, const char *rest = "ions\t1\t2\t3\t4\t5\t")
{
    return QByteArray("2024-03-01 ") + begin + "\t2024-03-01 " + end + "\t" + rest + "\n";
}

TEST(FileReader, CountsLinesAndSkipsRowsBeforeAnyHeader)
{
    Folder folder;
    LogCapture log;
    auto reader = openReader();
    // With no header yet, the two rows are counted as lines but give neither a record nor a
    // warning.
    EXPECT_EQ(reader->readFile(folder.write("rows.records", row("00:00:00.0", "00:00:10.0") +
                                                                row("00:00:10.0", "00:00:20.0"))),
              2);
    QByteArray content = recordsHeader();
    for (int i = 0; i < 100; ++i) {
        // The hundred rows share one begin and end, so they add 100 to the line count (7 + 100 =
        // 107) but make a single record.
        content += row("00:00:00.0", "00:00:10.0");
    }
    EXPECT_EQ(reader->readFile(folder.write("full.records", content)), 107);
    // A missing file returns 0 lines and leaves the record read before it in the store. It
    // accounts for the one warning expected from the three readings.
    EXPECT_EQ(reader->readFile(folder.path() + QStringLiteral("/missing.records")), 0);
    EXPECT_EQ(reader->datastore()->records.size(), 1u);
    EXPECT_EQ(
        log.warnings(),
        QStringList{QStringLiteral("Failed to open '%1/missing.records'").arg(folder.path())});
}

// Names, labels and notes in a header shape no column: one of another type than a text is passed
// over, and every row of the file is still read. A save used to write the instrument
// configuration of the first file it read; a file where that was "{}" lost all its rows.
TEST(FileReader, InformationalHeaderKeysOfAnotherTypeCostNoRows)
{
    Folder folder;
    LogCapture log;
    auto reader = openReader();
    // Each informational key holds a map or a list where a text is expected, or a list with such
    // an entry in it. The column line and the electrometer count stay well formed, since the rows
    // depend on them.
    QByteArray content =
        "# Tessaro records\n"
        "# instrument configuration: {}\n"
        "# opmodes: [ions, offset]\n"
        "# total electrometers: 1\n"
        "# electrometer names: [{a: 1}]\n"
        "# parameters: [{name: p, humanname: [x], unit: {u: 1}}]\n"
        "# \n"
        "begin_time\tend_time\topmode\tcur_0\tcurvar_0\trawcur_0\tvolt_0\tp\tflags\n";
    content += row("00:00:00.0", "00:00:10.0") + row("00:00:10.0", "00:00:20.0") +
               row("00:00:20.0", "00:00:30.0");
    // Eight header lines and three rows.
    EXPECT_EQ(reader->readFile(folder.write("info.records", content)), 11);
    reader->padRecords();
    EXPECT_EQ(log.warnings(), QStringList());
    EXPECT_EQ(reader->datastore()->records.size(), 3u);
    const auto metadata = reader->metadata();
    EXPECT_EQ(metadata->instrumentConfiguration, QString());
    // A name that is not a text is replaced by the electrometer's index, here "0", so the list
    // still has one name per electrometer.
    EXPECT_EQ(metadata->electrometerNames, QVector<QString>{QStringLiteral("0")});
    ASSERT_EQ(metadata->parameters.size(), 1);
    // The unusable human name falls back to the parameter's own name, while the unusable unit is
    // left empty.
    EXPECT_EQ(metadata->parameters[0]->desc, QStringLiteral("p"));
    EXPECT_EQ(metadata->parameters[0]->unit, QString());
}

// What another account may leave at a day file's name, or put there after the folder was listed,
// is read only when it is a regular file: a pipe is never waited on and a device never read
// without end. A link to a day file is read as the file, as the folder's listing lists it.
TEST(FileReader, ReadsOnlyRegularFilesAndNeverWaitsOnAPipe)
{
    Folder folder;
    const QString dayFile =
        folder.write("day.records", recordsHeader() + row("00:00:00.0", "00:00:10.0"));
    // This pipe stays in place for the whole test as the target of a link; the pipe case makes
    // another one under the day file's name.
    const QString fifo = folder.path() + QStringLiteral("/fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    // Each case puts something else at this one path and removes it at the end of its pass, so
    // that the next case can create its own.
    const QString name = folder.path() + QStringLiteral("/20240301.records");
    struct Case
    {
        const char *name;
        std::function<bool()> make;
        int lines;
        const char *what; // what the warning names the file as
    };
    // The linked day file gives 8 lines, seven of header and one row. Its description is empty
    // because no warning is expected for it. The other cases give no line and one warning that
    // names what was found.
    const Case cases[] = {
        {"named_pipe", [&] { return ::mkfifo(QFile::encodeName(name).constData(), 0644) == 0; }, 0,
         "a pipe"},
        {"link_to_a_pipe", [&] { return QFile::link(fifo, name); }, 0, "a pipe"},
        {"folder", [&] { return QDir().mkdir(name); }, 0, "a folder"},
        {"link_to_a_device", [&] { return QFile::link(QStringLiteral("/dev/zero"), name); }, 0,
         "a device"},
        {"link_to_a_day_file", [&] { return QFile::link(dayFile, name); }, 8, ""},
    };
    // From the start of the guard thread to its join, nothing may leave the loop body: destroying
    // a thread that has not been joined ends the whole program. The fatal assertions therefore
    // stand before and after that stretch.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.make());
        LogCapture log;
        auto reader = openReader();
        // Should the read wait on a pipe after all, a writer comes and goes so that the test
        // fails rather than hangs.
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
        bool released = false;
        std::thread guard([&] {
            std::unique_lock<std::mutex> lock(mutex);
            // Returns false only when two minutes pass without `done`, which means that the read
            // is still waiting. The predicate also covers a read that finished before this wait
            // began.
            if (!changed.wait_for(lock, std::chrono::minutes(2), [&] { return done; })) {
                released = true;
                for (const QString &pipe : {name, fifo}) {
                    // Opening a pipe for writing without blocking succeeds only if a reader has it
                    // open, and otherwise fails at once, so the guard cannot get stuck itself.
                    // Closing it again gives the waiting reader an end of file. Both paths are
                    // tried because the day file's name may be the pipe or a link to it.
                    const int fd = ::open(QFile::encodeName(pipe).constData(),
                                          O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0) {
                        ::close(fd);
                    }
                }
            }
        });
        const int lines = reader->readFile(name);
        {
            // Set under the lock, so the change cannot slip in between the guard's look at `done`
            // and its going to sleep, which would lose the wake-up.
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        changed.notify_all();
        // The guard writes `released` without the reader's thread taking part, so the value may be
        // looked at only after the join.
        guard.join();
        EXPECT_FALSE(released);
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(reader->datastore()->records.size(), c.lines ? 1u : 0u);
        EXPECT_EQ(log.warnings(),
                  c.lines ? QStringList()
                          : QStringList{QStringLiteral("Failed to open '%1': it is %2, not a "
                                                       "regular file")
                                            .arg(name, QString::fromLatin1(c.what))});
        // Removing a link takes away the link and leaves its target for later cases. A folder
        // cannot be removed as a file, hence the second call.
        ASSERT_TRUE(QFile::remove(name) || QDir().rmdir(name));
    }
}

TEST(FileReader, SkipsAByteOrderMark)
{
    Folder folder;
    auto reader = openReader();
    // The mark stands before the title's "#". The record shows that the title was still
    // recognised, since rows without a header give none.
    reader->readFile(folder.write("bom.records", "\xEF\xBB\xBF" + recordsHeader() +
                                                     row("00:00:00.0", "00:00:10.0")));
    EXPECT_EQ(reader->datastore()->records.size(), 1u);
}

// One file's content, the exact warnings in their order, and the number of records left in the
// store.
struct WarningCase
{
    const char *name;
    QByteArray content;
    QStringList warnings;
    int records;
};

// Two fields, the second of them no time. The expected warning speaks of the field count, so the
// count is judged before the times. The array of cases below uses this value while it is
// initialised, so it has to stay defined above it.
const QByteArray kBadRow = "2024-03-01 00:00:00.0\tx\n";

class ReaderWarnings : public ::testing::TestWithParam<WarningCase>
{
};

TEST_P(ReaderWarnings, ReportsWithFileAndRows)
{
    const WarningCase &c = GetParam();
    Folder folder;
    LogCapture log;
    auto reader = openReader();
    // The warnings name the file without its folder, so a fixed file name lets the expected texts
    // be written out in full.
    reader->readFile(folder.write(QStringLiteral("day.records"), c.content));
    EXPECT_EQ(log.warnings(), c.warnings);
    EXPECT_EQ(int(reader->datastore()->records.size()), c.records);
}

// Equal messages merge into a range from the first row to the last: bad rows 8, 10 and 11 with a
// good row 9 give "rows 8 to 11". A definition line or another message in between ends the run and
// starts a new one. Undefined flags give one message per row however many ids it has, and rows
// with different ids still merge. For the impossible date, the replaced text includes 00:00:10, so
// only the end time changes.
const WarningCase kWarnings[] = {
    {"equal_errors_merge_over_good_rows",
     recordsHeader() + kBadRow + row("00:00:00.0", "00:00:10.0") + kBadRow + kBadRow,
     {QStringLiteral("File day.records, rows 8 to 11: 2 fields found, 9 expected")},
     1},
    {"single_error",
     recordsHeader() + kBadRow,
     {QStringLiteral("File day.records, row 8: 2 fields found, 9 expected")},
     0},
    {"definition_line_ends_a_run",
     recordsHeader() + kBadRow + "# flag ab: note\n" + kBadRow,
     {QStringLiteral("File day.records, row 8: 2 fields found, 9 expected"),
      QStringLiteral("File day.records, row 10: 2 fields found, 9 expected")},
     0},
    {"other_message_ends_a_run",
     recordsHeader() + kBadRow + row("00:00:00.0", "", "ions\t1\t2\t3\t4\t5\t") + kBadRow,
     {QStringLiteral("File day.records, row 8: 2 fields found, 9 expected"),
      QStringLiteral("File day.records, row 9: Failed to read end time"),
      QStringLiteral("File day.records, row 10: 2 fields found, 9 expected")},
     0},
    {"undefined_flag_ids",
     recordsHeader() + row("00:00:00.0", "00:00:10.0", "ions\t1\t2\t3\t4\t5\t!ab!cd") +
         row("00:00:10.0", "00:00:20.0", "ions\t1\t2\t3\t4\t5\t!cd"),
     {QStringLiteral("File day.records, rows 8 to 9: Encounterend undefined flag ids")},
     2},
    {"unknown_kind",
     "# Tessaro raw data\n# \nbegin_time\tend_time\n" + row("00:00:00.0", "00:00:10.0"),
     {QStringLiteral("File day.records, header at rows 1 to 3: Unknown file. Subsequent data "
                     "rows will not be read.")},
     0},
    {"records_without_electrometer_count",
     "# Tessaro records\nbegin_time\tend_time\n",
     {QStringLiteral("File day.records, header at rows 1 to 2: Header does not describe "
                     "electrometers. Subsequent data rows will not be read.")},
     0},
    {"header_ended_unexpectedly",
     "# Tessaro records\n# opmodes: [ions]\n# total electrometers: 1\n"
     "# electrometer names: [e0]\n# parameters: [p]\n# \n" +
         row("00:00:00.0", "00:00:10.0") + row("00:00:10.0", "00:00:20.0"),
     {QStringLiteral("File day.records, row 7: Header ended unexpectedly. Trying to make sense of "
                     "it anyway.")},
     1},
    {"first_of_two_titles_dropped",
     "# Tessaro raw data\n" + recordsHeader() + row("00:00:00.0", "00:00:10.0"),
     {},
     1},
    {"impossible_date_is_a_row_error",
     recordsHeader() + row("00:00:00.0", "00:00:10.0").replace("03-01 00:00:10", "02-30 00:00:10"),
     {QStringLiteral("File day.records, row 8: Failed to read end time")},
     0},
};

// The case names become the test names, so each must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Files, ReaderWarnings, ::testing::ValuesIn(kWarnings),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

// The writer ends every line with a line feed; what follows the last one is a line being
// appended (or one a crash cut): it is skipped with one warning, and read whole once complete.
TEST(FileReader, IncompleteLastLineIsSkippedUntilItIsWhole)
{
    const QByteArray whole = row("00:00:10.0", "00:00:20.0", "ions\t1\t2\t3\t4\t0.0384997\t");
    // The cut falls inside the number and leaves 0.0384, which is itself a well-formed number.
    // Taking the piece as a row could therefore store a wrong value unnoticed.
    const QByteArray cut = whole.left(whole.indexOf("0.0384997") + int(std::strlen("0.0384")));
    for (const int threads : {0, 3}) {
        SCOPED_TRACE(threads);
        Folder folder;
        const QString path =
            folder.write("day.records", recordsHeader() + row("00:00:00.0", "00:00:10.0") + cut);
        {
            LogCapture log;
            auto reader = openReader();
            // The unfinished line is not counted, so 8 lines are reported although the warning
            // names row 9.
            EXPECT_EQ(reader->readFiles({path}, threads), std::vector<int>{8});
            EXPECT_EQ(log.warnings(),
                      QStringList{QStringLiteral("File day.records, row 9: Incomplete last line "
                                                 "skipped (%1 bytes without a line feed)")
                                      .arg(cut.size())});
            ASSERT_EQ(reader->datastore()->records.size(), 1u);
        }

        // Writes the same path again with the row complete. A new reader and a new log capture
        // follow, so nothing of the first reading can satisfy the checks.
        folder.write("day.records", recordsHeader() + row("00:00:00.0", "00:00:10.0") + whole);
        LogCapture log;
        auto reader = openReader();
        EXPECT_EQ(reader->readFiles({path}, threads), std::vector<int>{9});
        EXPECT_EQ(log.warnings(), QStringList());
        const auto &records = reader->datastore()->records;
        ASSERT_EQ(records.size(), 2u);
        // The full value, not the 0.0384 that the cut line ended with.
        EXPECT_EQ(records[1]->data->params(0), 0.0384997);
    }
}

// A read that fails (a failing disk or share) is no end of the file: the reader names the file
// and the system's reason in an error, keeps it among the files not read whole, and blames
// nothing on the writer. /proc/self/mem is a regular file whose read at offset 0 fails with EIO.
TEST(FileReader, ReadErrorIsAnErrorNamingTheFileNotItsEnd)
{
    for (const int threads : {0, 3}) {
        SCOPED_TRACE(threads);
        Folder folder;
        // A header without rows, placed before the failing file: its 7 lines show that a failure
        // leaves the count of its neighbour alone.
        const QString good = folder.write("20240301-block.flags", recordsHeader());
        const QString path = folder.path() + QStringLiteral("/20240301-block.records");
        // The link leads to a regular file, so it passes the check on the kind of file and the
        // failure comes from the read, not from the opening.
        ASSERT_TRUE(QFile::link(QStringLiteral("/proc/self/mem"), path));
        LogCapture log;
        auto reader = openReader();
        EXPECT_EQ(reader->readFiles({good, path}, threads), (std::vector<int>{7, 0}));
        EXPECT_EQ(log.warnings(), QStringList());
        const QString message =
            QStringLiteral("Failed to read '%1': Input/output error. Nothing of it was read.")
                .arg(path);
        // The failure is logged as an error, once, and the failure entry below carries the same
        // text.
        EXPECT_EQ(log.errors(), QStringList{message});
        ASSERT_EQ(reader->readFailures().size(), 1u);
        const FileReadFailure &failure = reader->readFailures().front();
        EXPECT_EQ(failure.path, path);
        // Tells a file that opened and then failed from one that could not be opened.
        EXPECT_TRUE(failure.opened);
        EXPECT_EQ(failure.rowsRead, 0);
        EXPECT_EQ(failure.reason, QStringLiteral("Input/output error"));
        EXPECT_EQ(failure.message, message);
    }
}

// A line longer than any row (a damaged file: a run of bytes without a line feed) is passed over
// unread with a warning naming its row; every record around it is read, the rows after it keep
// their numbers (the last line is row 12), and an over-long last line is an incomplete one.
TEST(FileReader, OverlongLineIsPassedOverAndTheRestIsRead)
{
    // One byte more than a line may hold. Digits alone would pass as a number, so it is the length
    // that rules the line out.
    const QByteArray junk(int(LineSource::kMaxLineBytes) + 1, '9');
    for (const int threads : {0, 3}) {
        SCOPED_TRACE(threads);
        Folder folder;
        // Rows 8 and 10 are good, row 9 is the long line, row 11 is "bad" and row 12 is the long
        // line again without a line feed.
        const QString path = folder.write(
            "day.records", recordsHeader() + row("00:00:00.0", "00:00:10.0") + junk + '\n' +
                               row("00:00:10.0", "00:00:20.0") + "bad\n" + junk);
        LogCapture log;
        auto reader = openReader();
        // The skipped row 9 counts as a line and the unfinished row 12 does not, which gives 11.
        EXPECT_EQ(reader->readFiles({path}, threads), std::vector<int>{11});
        const QStringList warnings = log.warnings();
        // Looked up in the list rather than compared with the whole of it, because the row "bad"
        // may bring a warning of its own.
        EXPECT_TRUE(warnings.contains(
            QStringLiteral("File day.records, row 9: Line skipped: it holds more than %1 bytes")
                .arg(LineSource::kMaxLineBytes)))
            << warnings.join('\n').toStdString();
        // The number of bytes is the full length of the line, although it is over the limit and
        // was not kept.
        EXPECT_TRUE(warnings.contains(QStringLiteral("File day.records, row 12: Incomplete last "
                                                     "line skipped (%1 bytes without a line "
                                                     "feed)")
                                          .arg(junk.size())))
            << warnings.join('\n').toStdString();
        EXPECT_EQ(reader->datastore()->records.size(), 2u);
    }
}

TEST(FileReader, TimeWindowEdgesAreInclusive)
{
    Folder folder;
    // Window 01:00:00 to 02:00:00; each row lasts 10 s.
    const QByteArray content = recordsHeader() + row("00:59:40.0", "00:59:59.999999") +
                               row("00:59:50.0", "01:00:00.0") + row("02:00:00.0", "02:00:10.0") +
                               row("02:00:00.000001", "02:00:10.000002") +
                               row("02:00:00.000002", "02:00:10.0");
    FileReader reader(SpectMath::standardUnits(), at("2024-03-01 01:00:00"),
                      at("2024-03-01 02:00:00"));
    reader.readFile(folder.write("day.records", content));
    const auto &records = reader.datastore()->records;
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]->head->endTime, at("2024-03-01 01:00:00"));
    EXPECT_EQ(records[1]->head->beginTime, at("2024-03-01 02:00:00"));
    // The end of the window has one microsecond of tolerance. This record also stays apart from
    // the one before it, although they begin only a microsecond apart.
    EXPECT_EQ(records[2]->head->beginTime, at("2024-03-01 02:00:00.000001"));
}

TEST(FileReader, RowsOfOneTimeFromSeveralFilesMakeOneRecord)
{
    Folder folder;
    // The parameters stand in the order q, p, while the first file has p alone. Values must
    // therefore be placed by name: a row here carries volt 9, q 8 and p 7.
    const QByteArray diagnostics = "# Tessaro diagnostics\n"
                                   "# opmodes: [particles]\n"
                                   "# total electrometers: 1\n"
                                   "# electrometer names: [e0]\n"
                                   "# parameters: [q, p]\n"
                                   "# \n"
                                   "begin_time\tend_time\topmode\tvolt_0\tq\tp\n" +
                                   row("00:00:00.0", "00:00:10.0", "particles\t9\t8\t7") +
                                   row("00:00:10.0", "00:00:20.0", "particles\t9\t8\t7");
    auto reader = openReader();
    reader->readFile(folder.write("a.records", recordsHeader() + row("00:00:00.0", "00:00:10.0")));
    reader->readFile(folder.write("b.diagnostics", diagnostics));
    // Both files are in by now, so the metadata knows p and q and the records can be brought to
    // two parameters.
    reader->padRecords();

    const auto &records = reader->datastore()->records;
    ASSERT_EQ(records.size(), 2u);
    // The first file's opmode stays; the second file's values join it.
    EXPECT_EQ(reader->metadata()->opmode(records[0]->head->opmode).name, QStringLiteral("ions"));
    // The second file has no such column, so the first file's value stays.
    EXPECT_EQ(records[0]->data->cur[0], 1.0);
    // Both files give this value, and the later file's 9 replaces the 4 read first.
    EXPECT_EQ(records[0]->data->volt[0], 9.0);
    // Place 0 belongs to p, which the first file introduced; its 5 is replaced by 7. The new
    // parameter q comes after it, at place 1.
    EXPECT_EQ(records[0]->data->params[0], 7.0);
    EXPECT_EQ(records[0]->data->params[1], 8.0);
    // The record only the later file gave was made before "q" was known to nothing; padded now.
    EXPECT_EQ(records[1]->data->params.size(), 2u);
    // No file gave a current for this time, so the value is NaN rather than zero.
    EXPECT_TRUE(std::isnan(records[1]->data->cur[0]));
    EXPECT_EQ(reader->metadata()->opmode(records[1]->head->opmode).name,
              QStringLiteral("particles"));
}

TEST(FileReader, PadsEarlierRecordsToParametersAddedLater)
{
    Folder folder;
    QByteArray later = recordsHeader();
    // Adds a parameter to both the list and the column line. The two texts must occur in the
    // shared header: a replacement that finds nothing changes nothing and raises no error, and the
    // ten-field row below would no longer fit.
    later.replace("[p]", "[p, extra]").replace("\tp\tflags", "\tp\textra\tflags");
    auto reader = openReader();
    reader->readFile(folder.write("a.records", recordsHeader() + row("00:00:00.0", "00:00:10.0")));
    reader->readFile(folder.write(
        "b.records", later + row("00:00:10.0", "00:00:20.0", "ions\t1\t2\t3\t4\t5\t6\t")));
    reader->padRecords();
    const auto &records = reader->datastore()->records;
    ASSERT_EQ(records.size(), 2u);
    // The first record was made with one parameter and has two after the padding, the second of
    // them NaN.
    ASSERT_EQ(records[0]->data->params.size(), 2u);
    EXPECT_TRUE(std::isnan(records[0]->data->params[1]));
    EXPECT_EQ(records[1]->data->params[1], 6.0);
}

TEST(FileReader, MixedFamiliesInOneFolder)
{
    Folder folder;
    // An older-family file with commas between its fields and one diagnostic, t. Its row covers
    // the same ten seconds as the newer file's row, so the two must join in one record.
    const QByteArray old = "#Only records\n"
                           "#Operating modes: ions, offset\n"
                           "#Diagnostics: t\n"
                           "begintime,endtime,opmode,t\n"
                           "2024-03-01 00:00:00.0,2024-03-01 00:00:10.0,offset,21.5\n";
    LogCapture log;
    auto reader = openReader();
    // A file that cannot be opened does not hold up the ones after it.
    reader->readFiles(
        {folder.path() + QStringLiteral("/missing.sig"), folder.write("20240301.sig", old),
         folder.write("20240301-10s.records", recordsHeader() + row("00:00:00.0", "00:00:10.0"))},
        2);
    reader->padRecords();
    const auto &records = reader->datastore()->records;
    ASSERT_EQ(records.size(), 1u);
    // The older file comes first in the list, so its opmode is kept over the "ions" of the newer
    // one.
    EXPECT_EQ(reader->metadata()->opmode(records[0]->head->opmode).name, QStringLiteral("offset"));
    // Parameters are numbered in the order in which the files bring them: t from the older file at
    // place 0, p from the newer one at place 1.
    EXPECT_EQ(records[0]->data->params[0], 21.5);
    EXPECT_EQ(records[0]->data->params[1], 5.0);
    EXPECT_EQ(records[0]->data->cur[0], 1.0);
    EXPECT_EQ(log.warnings(),
              QStringList{QStringLiteral("Failed to open '%1/missing.sig'").arg(folder.path())});
}

} // namespace

namespace {

TEST(FileReader, ProgressCanStopBetweenFiles)
{
    Folder folder;
    const QStringList files{
        folder.write("a.records", recordsHeader() + row("00:00:00.0", "00:00:10.0")),
        folder.write("b.records", recordsHeader() + row("00:00:10.0", "00:00:20.0"))};
    for (const int threads : {0, 2}) {
        SCOPED_TRACE(threads);
        auto reader = openReader();
        std::vector<int> seen;
        // The callback gets the file's index and its line count, 7 + 1 = 8. Returning false ends
        // the reading before the second file is taken up.
        const std::vector<int> lines = reader->readFiles(files, threads, [&](int index, int count) {
            seen.push_back(index);
            EXPECT_EQ(count, 8);
            return false;
        });
        // The result has one entry per file taken up, so it is shorter than the list of files
        // after a stop.
        EXPECT_EQ(lines, std::vector<int>{8});
        EXPECT_EQ(seen, std::vector<int>{0});
        // With two threads the second file may already have been read ahead, yet its record must
        // not reach the store.
        EXPECT_EQ(reader->datastore()->records.size(), 1u) << "a stop files what was loaded";
    }
}

} // namespace
