/*
 * Runs DataExporter over hand-made records into temporary folders and compares the files and the
 * captured log with exact expected text. Tests get their options from setupFor(), which lays their
 * own settings over shared defaults, and read the files back with lines(). An exporter writes its
 * last rows and its closing log line when it is finished or destroyed, so the tests end its scope
 * before they look at either. Failures are real ones from the system, such as a folder at a file's
 * name or a limit on file size. Header quoting and file names are checked from tables of cases,
 * without exporting a record.
 */
#include "data/export/data_exporter.h"

#include "export_test_support.h"

#include "support/not_a_file.h"
#include "support/qt_print.h"
#include "support/sanitized_build.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <fcntl.h>
#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using ExportTest::diameterKind;
using ExportTest::LogCapture;
using ExportTest::makeRecord;
using ExportTest::mobilityKind;
using ExportTest::spectrumOf;

namespace {

// Records refer to an opmode by its number here: 0 is "ions", 1 is "particles". Number 2 holds
// path characters on purpose, for the file name case that must stay inside the output folder, and
// a number past the end, such as 7, has no name.
std::shared_ptr<Spectrometer::RecordMetadata> metadata()
{
    auto m = std::make_shared<Spectrometer::RecordMetadata>();
    for (const char *name : {"ions", "particles", "../up/x"}) {
        Spectrometer::OpmodeInfo opmode;
        // The size is read before the append, so each index equals the entry's position in the
        // list.
        opmode.index = m->opmodes.size();
        opmode.name = QLatin1String(name);
        m->opmodes.append(opmode);
    }
    return m;
}

const SpectMath::SpectrumInfoPointer kIons = mobilityKind();
const SpectMath::SpectrumInfoPointer kParticles = diameterKind();
const QVector<SpectMath::SpectrumInfoPointer> kTable = {kIons, kParticles};

// The value function handed to spectrumOf(). A constant 1 makes each expected total depend on the
// width of the grid alone, so it can be worked out by hand.
double one(double)
{
    return 1.0;
}

// One field over two kinds gives four columns, a total and a stddev for each kind, in the order of
// the "spectra" list. A record that carries only one of the kinds leaves the other's two cells
// empty.
QVariantMap totalsField()
{
    return {{QStringLiteral("type"), QStringLiteral("concentration")},
            {QStringLiteral("spectra"), QStringList{kIons->hash, kParticles->hash}},
            {QStringLiteral("concentration_type"), QStringLiteral("number")},
            {QStringLiteral("total_concentration_enabled"), true}};
}

// Builds the nested map the exporter takes. Entries in general win over the defaults, because
// QVariantMap::insert() replaces the value of a key that is already there; passing "time_zone" as
// "utc", for example, displaces "local".
QVariantMap setupFor(const QString &outputFile, const QVariantMap &general = {},
                     const QVariantList &fields = {totalsField()})
{
    QVariantMap g{{QStringLiteral("output_file"), outputFile},
                  {QStringLiteral("field_separator"), QStringLiteral("\t")},
                  {QStringLiteral("time_format"), QStringLiteral("%Y-%m-%d %H:%M:%S")},
                  {QStringLiteral("time_zone"), QStringLiteral("local")}};
    for (auto it = general.begin(); it != general.end(); ++it) {
        g.insert(it.key(), it.value());
    }
    return {{QStringLiteral("general"), g}, {QStringLiteral("fields"), fields}};
}

// Splits a file into its lines and checks that it ends with a line break: "a\nb\n" splits into
// "a", "b" and an empty string, which is taken off. A file that cannot be opened gives the single
// entry "<missing>", so a comparison of text or of a size of 2 or more fails visibly.
QStringList lines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {QStringLiteral("<missing>")};
    }
    QStringList result = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    EXPECT_EQ(result.takeLast(), QString()) << "last line ends with a line break";
    return result;
}

// The header for the tab separator. No cell is quoted, since none of them holds a tab.
const QString kHeader = QStringLiteral(
    "begin time\tend time\topmode\tions (inv) total number (1/cm^3)\t"
    "ions (inv) total number stddev (1/cm^3)\tparticles (inv) total number (1/cm^3)\t"
    "particles (inv) total number stddev (1/cm^3)");

// One call of quoteField(): the separator and cell that go in, and the text that must come out.
struct QuoteCase
{
    const char *name;
    const char *separator;
    const char *cell;
    const char *expected;
};

class HeaderQuoting : public ::testing::TestWithParam<QuoteCase>
{
};

TEST_P(HeaderQuoting, QuotesCellsHoldingASeparatorCharacter)
{
    const QuoteCase &c = GetParam();
    EXPECT_EQ(DataExporter::quoteField(QString::fromUtf8(c.cell), QString::fromUtf8(c.separator)),
              QString::fromUtf8(c.expected));
}

// A cell is quoted when it holds any one character of the separator, not just the whole of it: ",
// " quotes "begin time" for its blank alone. Only a quoted cell has its inner quotes doubled, so
// say "x" stays as it is under ";". An empty separator has no characters to find and quotes
// nothing.
const QuoteCase kQuoteCases[] = {
    {"tab_leaves_blanks", "\t", "begin time", "begin time"},
    {"comma_blank_quotes_blanks", ", ", "begin time", "\"begin time\""},
    {"comma_blank_leaves_plain", ", ", "opmode", "opmode"},
    {"comma_in_header", ",", "a,b", "\"a,b\""},
    {"comma_leaves_blanks", ",", "a b", "a b"},
    {"quote_doubled", ",", "say \"x\",y", "\"say \"\"x\"\",y\""},
    {"quote_alone_stays", ";", "say \"x\"", "say \"x\""},
    {"empty_separator", "", "a, \"b\"", "a, \"b\""},
};

// The case's name becomes part of the test's name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, HeaderQuoting, ::testing::ValuesIn(kQuoteCases),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

// One record and the file name it must lead to. The begin time is in UTC, and offsetHours is what
// the record adds to it for local time.
struct NameCase
{
    const char *name;
    const char *outputFile;
    bool addDate;
    bool addOpmode;
    const char *timeZone;
    const char *begin;
    int offsetHours;
    int opmode;
    const char *expected;
};

class FileNames : public ::testing::TestWithParam<NameCase>
{
};

TEST_P(FileNames, InsertDateAndOpmodeAtTheFirstDot)
{
    const NameCase &c = GetParam();
    const DataExporter exporter(
        metadata(), kTable,
        setupFor(QLatin1String(c.outputFile),
                 {{QStringLiteral("file_name_add_date"), c.addDate},
                  {QStringLiteral("file_name_add_opmode"), c.addOpmode},
                  {QStringLiteral("time_zone"), QLatin1String(c.timeZone)}}));
    // The name is asked for directly and no record is exported, so relative paths such as
    // "out/data.csv" leave nothing in the working folder.
    EXPECT_EQ(exporter.outputFileName(*makeRecord(c.begin, c.opmode, {}, c.offsetHours)),
              QLatin1String(c.expected));
}

// The date goes in before the opmode, at the first dot after the last slash, or at the end if the
// name has no dot there. The day follows the time zone setting: 23:30 UTC at +2 hours is 01:30 on
// the 6th locally but still the 5th in UTC, and 01:00 at -5 hours is 20:00 on the 4th. An unknown
// opmode adds an empty name after its hyphen. In "../up/x" both dots and both slashes become
// underscores, which gives "___up_x".
const NameCase kNameCases[] = {
    {"flags_off", "out/data.2017.csv", false, false, "local", "2024-03-05 10:00:00", 2, 0,
     "out/data.2017.csv"},
    {"first_dot", "out/data.2017.csv", true, true, "local", "2024-03-05 10:00:00", 2, 0,
     "out/data-20240305-ions.2017.csv"},
    {"no_dot", "out/data", false, true, "local", "2024-03-05 10:00:00", 2, 1, "out/data-particles"},
    {"dot_in_folder_only", "out.d/data", true, false, "utc", "2024-03-05 10:00:00", 2, 1,
     "out.d/data-20240305"},
    {"local_next_day", "data.csv", true, false, "local", "2024-03-05 23:30:00", 2, 0,
     "data-20240306.csv"},
    {"utc_same_day", "data.csv", true, false, "utc", "2024-03-05 23:30:00", 2, 0,
     "data-20240305.csv"},
    {"west_of_utc", "data.csv", true, false, "local", "2024-03-05 01:00:00", -5, 0,
     "data-20240304.csv"},
    {"unknown_opmode", "data.csv", false, true, "local", "2024-03-05 10:00:00", 0, 7, "data-.csv"},
    {"opmode_from_a_file_cannot_leave_the_folder", "out/data.csv", false, true, "local",
     "2024-03-05 10:00:00", 0, 2, "out/data-___up_x.csv"},
};

INSTANTIATE_TEST_SUITE_P(Cases, FileNames, ::testing::ValuesIn(kNameCases),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

TEST(DataExporter, WritesOneRowPerRecordWithSomeFieldCell)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("export.txt"));
    // Declared outside the exporter's block, so it is still capturing when the exporter's
    // destructor logs the closing line.
    LogCapture log;
    {
        DataExporter exporter(metadata(), kTable,
                              setupFor(path, {{QStringLiteral("time_format"),
                                               QStringLiteral("%Y-%m-%d %H:%M:%S%z")}}));
        // 22:00 UTC at an offset of 2 hours is midnight of the next day, so the row shows that
        // both the date and the "%z" part follow the record's offset.
        exporter.exportRecord(makeRecord("2024-03-05 22:00:00", 0, {spectrumOf(kIons, one)}, 2));
        // Neither chosen kind: no row.
        exporter.exportRecord(makeRecord("2024-03-05 22:00:10", 1, {}, 2));
        // The extra 1.0 given to spectrumOf() comes out in the stddev column, here equal to the
        // total: log10(64) is 1.80618. Without it, as for the ions, the stddev is 0.
        exporter.exportRecord(
            makeRecord("2024-03-05 22:00:20", 1, {spectrumOf(kParticles, one, 1.0)}, 2));
    }
    // A constant distribution of 1 integrates to the width of the grid in decades:
    // log10(3.2 / 0.0032) = 3 for the ions, log10(32 / 0.5) for the particles.
    EXPECT_EQ(lines(path),
              (QStringList{kHeader,
                           "2024-03-06 00:00:00+02:00\t2024-03-06 00:00:10+02:00\tions\t3\t0\t\t",
                           "2024-03-06 00:00:20+02:00\t2024-03-06 00:00:30+02:00\tparticles\t\t\t"
                           "1.80618\t1.80618"}));
    // The record without a row counts neither as exported nor as lost. The number in front of an
    // entry tells outcomes apart: 6 here, 4 for a run that exported nothing, 3 for one with
    // failures.
    EXPECT_EQ(log.entries(), QStringList{QStringLiteral("6: Exported 2 rows to 1 file.")});
}

TEST(DataExporter, RecordWithoutEndTimeGetsAnEmptyEndCell)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("export.txt"));
    {
        DataExporter exporter(metadata(), kTable, setupFor(path));
        const auto record = makeRecord("2024-03-05 10:00:00", 0, {spectrumOf(kIons, one)});
        // The missing time must leave an empty cell with its separator still in place, or the
        // later cells would move one column to the left.
        record->head->endTime = boost::posix_time::ptime(boost::posix_time::not_a_date_time);
        exporter.exportRecord(record);
    }
    EXPECT_EQ(lines(path).value(1), QStringLiteral("2024-03-05 10:00:00\t\tions\t3\t0\t\t"));
}

TEST(DataExporter, SplitsFilesByOpmodeEachWithItsHeader)
{
    QTemporaryDir dir;
    // The folder "sub" does not exist yet; the exporter has to create it.
    const QString base = dir.filePath(QStringLiteral("sub/data"));
    const QVariantMap setup =
        setupFor(base, {{QStringLiteral("file_name_add_opmode"), true},
                        {QStringLiteral("field_separator"), QStringLiteral(", ")},
                        {QStringLiteral("time_zone"), QStringLiteral("utc")}});
    // Each run writes two ions rows and one particles row. If the second run appended instead of
    // truncating, the ions file would have six lines rather than three.
    for (int run = 0; run < 2; ++run) {
        DataExporter exporter(metadata(), kTable, setup);
        exporter.exportRecord(makeRecord("2024-03-05 10:00:00", 0, {spectrumOf(kIons, one)}, 2));
        exporter.exportRecord(
            makeRecord("2024-03-05 10:00:10", 1, {spectrumOf(kParticles, one)}, 2));
        exporter.exportRecord(makeRecord("2024-03-05 10:00:20", 0, {spectrumOf(kIons, one)}, 2));
    }
    // The second run truncated what the first wrote.
    const QStringList ions = lines(base + QStringLiteral("-ions"));
    // This must be an ASSERT, because the lines are indexed below and a short list would be read
    // past its end.
    ASSERT_EQ(ions.size(), 3);
    EXPECT_TRUE(ions[0].startsWith(
        QStringLiteral("\"begin time\", \"end time\", opmode, \"ions (inv) total number")));
    // The times hold a blank, which is a separator character here, yet stand unquoted: the quoting
    // seen in the header is not applied to the rows. The two empty cells at the end belong to the
    // particles. With "utc" the record's offset of 2 hours has no effect on the times.
    EXPECT_EQ(ions[1], QStringLiteral("2024-03-05 10:00:00, 2024-03-05 10:00:10, ions, 3, 0, , "));
    EXPECT_EQ(lines(base + QStringLiteral("-particles")).size(), 2);
}

TEST(DataExporter, WritesNoFileWithoutUsableFields)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("export.txt"));
    // Type names are matched with their case, so the capital letter makes this field unusable and
    // the setup behaves like one with no fields.
    const QVariantMap other{{QStringLiteral("type"), QStringLiteral("Concentration")}};
    for (const QVariantList &fields : {QVariantList(), QVariantList{other}}) {
        LogCapture log;
        {
            DataExporter exporter(metadata(), kTable, setupFor(path, {}, fields));
            exporter.exportRecord(makeRecord("2024-03-05 10:00:00", 0, {spectrumOf(kIons, one)}));
        }
        // Not even a header is written: without a usable field the file is never created.
        EXPECT_FALSE(QFile::exists(path));
        EXPECT_EQ(log.entries(), QStringList{QStringLiteral("4: Exported 0 rows to 0 files.")});
    }
}

TEST(DataExporter, FailedFilesAreReportedOnceAndOtherFilesGoOn)
{
    QTemporaryDir dir;
    // A plain file where the folder should be.
    const QString blocker = dir.filePath(QStringLiteral("blocker"));
    // The unnamed QFile is destroyed at the end of the statement, which closes it and leaves an
    // empty plain file behind.
    QFile(blocker).open(QIODevice::WriteOnly);
    QDir(dir.path()).mkdir(QStringLiteral("data-particles"));
    LogCapture log;
    {
        // Ions rows go below the blocker; particles rows meet a folder of their file's name.
        DataExporter exporter(metadata(), kTable,
                              setupFor(dir.filePath(QStringLiteral("data")),
                                       {{QStringLiteral("file_name_add_opmode"), true}}));
        // Declared second and so destroyed first, which puts its closing line before that of the
        // other exporter in the log.
        DataExporter below(metadata(), kTable,
                           setupFor(blocker + QStringLiteral("/data"),
                                    {{QStringLiteral("file_name_add_opmode"), true}}));
        // Each exporter gets two records for its failing file. The second must add no message of
        // its own, only raise the count of rows not exported to 2.
        for (int i = 0; i < 2; ++i) {
            below.exportRecord(makeRecord("2024-03-05 10:00:00", 0, {spectrumOf(kIons, one)}));
            exporter.exportRecord(
                makeRecord("2024-03-05 10:00:10", 1, {spectrumOf(kParticles, one)}));
        }
        exporter.exportRecord(makeRecord("2024-03-05 10:00:20", 0, {spectrumOf(kIons, one)}));
    }
    EXPECT_EQ(log.entries(),
              (QStringList{
                  QStringLiteral("3: Failed to create directory '%1'").arg(blocker),
                  QStringLiteral("3: Unable to open file '%1/data-ions'").arg(blocker),
                  QStringLiteral("3: Unable to open file '%1': it is a folder, not a regular file")
                      .arg(dir.filePath(QStringLiteral("data-particles"))),
                  // The rows meant for a file that failed are counted, not dropped unsaid.
                  QStringLiteral("3: Exported 0 rows to 0 files; 2 rows not exported (1 file "
                                 "failed)."),
                  QStringLiteral("3: Exported 1 row to 1 file; 2 rows not exported (1 file "
                                 "failed)."),
              }));
    // A header and one row: the particles file's failure did not stop the same exporter from
    // writing the ions file.
    EXPECT_EQ(lines(dir.filePath(QStringLiteral("data-ions"))).size(), 2);
}

TEST(DataExporter, EmptyOutputNameIsRefused)
{
    LogCapture log;
    {
        DataExporter exporter(metadata(), kTable, setupFor(QString()));
        exporter.exportRecord(makeRecord("2024-03-05 10:00:00", 0, {spectrumOf(kIons, one)}));
    }
    // With no name there is no file that failed, so the closing line has no count of rows not
    // exported.
    EXPECT_EQ(log.entries(),
              (QStringList{QStringLiteral("3: No output file given; nothing is exported."),
                           QStringLiteral("4: Exported 0 rows to 0 files.")}));
}

using TestSupport::NotAFileCase;

// Each case can put something other than a regular file at a path with make(), and holds in reason
// the words that must follow the file's name in the log.
class NotAFileAtTheName : public ::testing::TestWithParam<NotAFileCase>
{
};

// The ions file's name holds something else: it is refused at once, naming what it is, and the
// particles rows still go out. A writer that opened a pipe by name would wait for a reader for
// good, so the export runs on a thread of its own and a reader is put at the pipe's other end
// when no answer comes.
TEST_P(NotAFileAtTheName, IsRefusedAtOnceAndOtherFilesGoOn)
{
    QTemporaryDir dir;
    const QString ions = dir.filePath(QStringLiteral("data-ions"));
    ASSERT_TRUE(GetParam().make(ions));
    LogCapture log;
    // The launch policy is given so that the export surely starts on another thread. The exporter
    // lives inside the lambda, so once the future is ready the closing line has been logged and
    // the files are closed.
    auto exported = std::async(std::launch::async, [&] {
        DataExporter exporter(metadata(), kTable,
                              setupFor(dir.filePath(QStringLiteral("data")),
                                       {{QStringLiteral("file_name_add_opmode"), true}}));
        exporter.exportRecord(makeRecord("2024-03-05 10:00:00", 0, {spectrumOf(kIons, one)}));
        exporter.exportRecord(makeRecord("2024-03-05 10:00:10", 1, {spectrumOf(kParticles, one)}));
    });
    // Runs into the limit only if the export hangs. The limit is stretched by kTimeScale.
    if (exported.wait_for(std::chrono::seconds(20) * TestSupport::kTimeScale) !=
        std::future_status::ready) {
        // With O_NONBLOCK, opening a pipe for reading returns at once even with no writer, and a
        // writer blocked in its own open can then go on.
        const int reader = ::open(QFile::encodeName(ions).constData(), O_RDONLY | O_NONBLOCK);
        // The thread has to end before the test returns: it uses the test's local variables, and
        // the future's destructor would wait for it anyway. The reader stays open until then,
        // since writing to a pipe without a reader raises SIGPIPE.
        exported.wait();
        if (reader >= 0) {
            ::close(reader);
        }
        FAIL() << "the export waited at the name";
    }
    EXPECT_EQ(log.entries(), (QStringList{
                                 QStringLiteral("3: Unable to open file '%1': %2")
                                     .arg(ions, QLatin1String(GetParam().reason)),
                                 QStringLiteral("3: Exported 1 row to 1 file; 1 row not "
                                                "exported (1 file failed)."),
                             }));
    EXPECT_EQ(lines(dir.filePath(QStringLiteral("data-particles"))).size(), 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, NotAFileAtTheName, ::testing::ValuesIn(TestSupport::kNotAFileCases),
                         [](const auto &param) { return std::string(param.param.name); });

// Keeps files written by this process below a few bytes, so a write fails with "File too large"
// (the signal that would end the process instead is ignored meanwhile).
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        // The signal is ignored before the limit is lowered, so that no write can meet the limit
        // while the signal would still end the process.
        m_oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_old;
        // Only the soft limit is lowered. An unprivileged process cannot raise its hard limit
        // again, so lowering that one would make the destructor's restore fail.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undoes the constructor in reverse: the limit goes first and the signal's handler comes back
    // after it, so the two are never in force together.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        ::signal(SIGXFSZ, m_oldHandler);
    }
    // A copy would restore the old limit and handler a second time, perhaps while another object
    // still needs its own.
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    rlimit m_old = {};
    sighandler_t m_oldHandler = SIG_DFL;
};

// One row stays in the file's buffer until the end; 2000 rows overflow it during the run.
TEST(DataExporter, WriteErrorsAreLoggedOnce)
{
    for (const int rows : {1, 2000}) {
        SCOPED_TRACE(rows);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("data"));
        LogCapture log;
        {
            // 16 bytes do not even hold the header. The limit is declared before the exporter and
            // so outlives it, which makes the exporter's last flush fail under the limit too; that
            // is the only write of the run with one row.
            const FileSizeLimit limit(16);
            DataExporter exporter(metadata(), kTable, setupFor(path));
            for (int i = 0; i < rows; ++i) {
                exporter.exportRecord(
                    makeRecord("2024-03-05 10:00:00", 0, {spectrumOf(kIons, one)}));
            }
        }
        // The filter leaves out the closing line, which also starts with "3:". After the first
        // failed write, the remaining rows must log nothing more about the file.
        const QStringList failures = log.entries().filter(QStringLiteral("3: Failed to write"));
        ASSERT_EQ(failures.size(), 1) << log.entries().join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(
            failures[0].startsWith(QStringLiteral("3: Failed to write file '%1': ").arg(path)))
            << failures[0].toStdString();
    }
}

// A full disk cuts a file inside a row: the file keeps its whole rows and loses the cut one, and
// the run counts exactly the rows in the file, says the system's reason and counts the rest. The
// cut lands after 12.5 rows of 22 (inside a number, as in a run on a full tmpfs), and after 1500.5
// of 2000, which overflow the file's buffer during the run; with room for part of the header
// only, no row reaches the file, which is removed.
TEST(DataExporter, FullDiskKeepsWholeRowsAndCountsWhatReachedTheFile)
{
    struct Case
    {
        const char *name;
        int records;
        double roomInRows; // bytes the disk takes, in rows after the header (-0.5: half of it)
        int kept;
    };
    const Case cases[] = {
        {"cut_in_row_13_of_22", 22, 12.5, 12},
        {"cut_in_row_1501_of_2000", 2000, 1500.5, 1500},
        {"cut_in_the_header", 5, -0.5, 0},
    };
    // The log checks below expect a single closing line, so the exporter's destructor, which runs
    // after finish(), must not log another.
    const auto exportRows = [](const QString &path, int records) {
        DataExporter exporter(metadata(), kTable, setupFor(path));
        for (int i = 0; i < records; ++i) {
            // Record i begins 10 seconds after the one before it: i = 13 gives 10:02:10. Padding
            // to two digits keeps the rows equally long, which the sum for the room relies on.
            // After 360 records the times start again at 10:00:00.
            const QByteArray begin = QStringLiteral("2024-03-05 10:%1:%2")
                                         .arg(i / 6 % 60, 2, 10, QLatin1Char('0'))
                                         .arg(i % 6 * 10, 2, 10, QLatin1Char('0'))
                                         .toLatin1();
            exporter.exportRecord(makeRecord(begin.constData(), 0, {spectrumOf(kIons, one)}));
        }
        return exporter.finish();
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString reference = dir.filePath(QStringLiteral("whole"));
        // Run without a limit, to learn the exact lines and their lengths.
        exportRows(reference, c.records);
        const QStringList whole = lines(reference);
        ASSERT_EQ(whole.size(), c.records + 1);
        // Every row is as long as the first (times of equal length, equal values).
        const qint64 header = whole[0].toUtf8().size() + 1;
        const qint64 row = whole[1].toUtf8().size() + 1;
        // The limit counts bytes, including line breaks. With a header of 183 bytes and rows of
        // 51, 12.5 rows give 183 + 637 = 820, which ends 25 bytes into row 13. For -0.5 the sum is
        // 183 - 25 = 158, short of the whole header.
        const auto room = rlim_t(header + qint64(c.roomInRows * double(row)));

        const QString path = dir.filePath(QStringLiteral("data"));
        LogCapture log;
        ExportSummary summary;
        {
            // Lifted as soon as the export is over, so it covers the final flush and close but not
            // the checks that follow.
            const FileSizeLimit limit(room);
            summary = exportRows(path, c.records);
        }
        const QString reason = QStringLiteral("File too large");
        if (c.kept == 0) {
            EXPECT_FALSE(QFile::exists(path));
            EXPECT_EQ(log.entries(),
                      (QStringList{QStringLiteral("3: Failed to write file '%1': %2. The file was "
                                                  "removed: none of its rows reached it.")
                                       .arg(path, reason),
                                   QStringLiteral("3: Exported 0 rows to 0 files; %1 rows not "
                                                  "exported (1 file failed).")
                                       .arg(c.records)}));
        } else {
            // Equal to the start of the reference file, line for line; lines() also checks the
            // final line break, so no piece of the cut row may be left behind.
            EXPECT_EQ(lines(path), whole.mid(0, c.kept + 1));
            EXPECT_EQ(log.entries(),
                      (QStringList{QStringLiteral("3: Failed to write file '%1': %2. It holds the "
                                                  "header and %3 rows; the rest of its rows were "
                                                  "not exported.")
                                       .arg(path, reason)
                                       .arg(c.kept),
                                   QStringLiteral("3: Exported %1 rows to 1 file; %2 rows not "
                                                  "exported (1 file failed).")
                                       .arg(c.kept)
                                       .arg(c.records - c.kept)}));
        }
        EXPECT_EQ(summary.rows, c.kept);
        EXPECT_EQ(summary.rowsNotExported, c.records - c.kept);
        // A file that failed is still listed if it kept rows; one that was removed is not. The run
        // counts as failed either way.
        EXPECT_EQ(summary.files, c.kept > 0 ? QStringList{path} : QStringList());
        EXPECT_FALSE(summary.ok());
    }
}

} // namespace

// What the dialog shows at an export's end: the summary, each failure on a line, a cancel.
TEST(ExportSummary, TheResultNamesEachFailureAndACancel)
{
    ExportSummary summary;
    summary.rows = 12;
    summary.files = QStringList{QStringLiteral("/e/a.txt")};
    // Without failures or a cancel, the result is the summary's text and nothing else.
    EXPECT_EQ(summary.resultText(false), summary.text());
    summary.failures =
        QStringList{QStringLiteral("b.txt: disk full"), QStringLiteral("c.txt: gone")};
    summary.rowsNotExported = 3;
    // The failures follow in list order, each on its own line, and the cancel comes last. text()
    // is called again here because the summary has changed since the first check.
    EXPECT_EQ(summary.resultText(true),
              summary.text() + QStringLiteral("\nb.txt: disk full\nc.txt: gone\n"
                                              "The export was cancelled."));
}
