// Reading with worker threads (each file read on its own, then merged) leaves exactly the store,
// metadata and warnings that reading the same files one after another leaves.

#include "data/reader/file_reader.h"

#include "reader_test_support.h"

#include "day_files/day_file_generator.h"

#include <boost/signals2/connection.hpp>

#include <gtest/gtest.h>

#include <QHash>
#include <QTextStream>

#include <cstring>
#include <map>

using ReaderTest::Folder;
using ReaderTest::recordsHeader;

namespace {

// Every warning of any reader, with its source, in order.
class AllWarnings
{
public:
    AllWarnings()
    {
        // The workers log from their own threads.
        m_connection = Log::rootLogger()->addListener([this](Log::Entry entry) {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.append(
                QStringLiteral("%1 %2: %3").arg(entry.level).arg(entry.source, entry.message));
        });
    }
    ~AllWarnings() { m_connection.disconnect(); }
    QStringList lines() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_lines; // guarded by m_mutex
    boost::signals2::connection m_connection;
};

QString bits(double value)
{
    std::uint64_t raw = 0;
    std::memcpy(&raw, &value, sizeof raw);
    return QString::number(raw, 16);
}

QString bits(const boost::numeric::ublas::vector<double> &values)
{
    QStringList parts;
    for (const double value : values) {
        parts.append(bits(value));
    }
    return QStringLiteral("[%1]").arg(parts.join(QLatin1Char(' ')));
}

// Objects shared between records (flags, spectrum kinds) are named by the order in which they
// are first met, so that a dump shows sharing without addresses.
class Identities
{
public:
    int of(const void *object)
    {
        const auto it = m_ids.find(object);
        if (it != m_ids.end()) {
            return it->second;
        }
        const int id = int(m_ids.size());
        m_ids.emplace(object, id);
        return id;
    }

private:
    std::map<const void *, int> m_ids;
};

// Everything the reader leaves: records with heads, values (bit for bit, sizes included), flags,
// spectra; the spectrum index; metadata and spectrum kinds; line counts.
QString dump(const FileReader &reader, const std::vector<int> &lines)
{
    QString text;
    QTextStream out(&text);
    Identities ids;
    const Datastore &store = *reader.datastore();
    std::map<const Record *, std::size_t> position;
    for (std::size_t i = 0; i < store.records.size(); ++i) {
        const Record &r = *store.records[i];
        position[&r] = i;
        const auto &h = *r.head;
        out << "record " << i << ' ' << QString::fromStdString(to_simple_string(r.time)) << ' '
            << r.beginUs << ' ' << r.endUs << ' ' << r.middleUs << ' '
            << QString::fromStdString(to_simple_string(r.middleTime)) << " opmode " << r.opmode
            << '/' << h.opmode << " skip " << r.skip << " marks " << r.loadMarks << " head "
            << QString::fromStdString(to_simple_string(h.beginTime)) << ' '
            << QString::fromStdString(to_simple_string(h.endTime)) << ' '
            << QString::fromStdString(to_simple_string(h.beginUtcOffset)) << ' '
            << QString::fromStdString(to_simple_string(h.endUtcOffset)) << ' ' << h.variant << '\n';
        const auto &d = *r.data;
        out << "  data " << d.provisional << " volt " << bits(d.volt) << " params "
            << bits(d.params) << " cur " << bits(d.cur) << " curvar " << bits(d.curvar)
            << " rawcur " << bits(d.rawcur) << '\n';
        for (const auto &flag : d.flags) {
            out << "  flag " << ids.of(flag.get()) << ' ' << flag->text() << '\n';
        }
        for (const auto &s : r.spectra) {
            out << "  spectrum " << ids.of(s.get()) << " kind " << ids.of(s->info.get()) << ' '
                << s->info->hash << " status " << s->status << ' ' << bits(s->values) << " cov "
                << s->covariance.size1() << 'x' << s->covariance.size2() << ' ';
            for (std::size_t k = 0; k < s->covariance.size1(); ++k) {
                out << bits(s->covariance(k, k)) << ' ';
            }
            out << bits(s->current_rms_error) << ' ' << bits(s->current_mean_abs_error) << ' '
                << bits(s->current_total_error) << '\n';
        }
    }
    // The store keys its index by address: taken here by hash.
    std::map<QString, const Datastore::SpectrumIndex *> indexes;
    for (auto it = store.spectra.cbegin(); it != store.spectra.cend(); ++it) {
        indexes[it.key()->hash] = it.value().get();
    }
    for (const auto &[hash, index] : indexes) {
        out << "index " << hash << '\n';
        for (const SpectrumRecord &e : *index) {
            out << "  " << position.at(e.record.get()) << ' ' << ids.of(e.spectrum.get()) << ' '
                << e.gap << ' ' << e.beginUs << ' ' << e.endUs << ' ' << e.timeKey << '\n';
        }
    }
    const auto &m = *reader.metadata();
    out << "electrometers " << m.totalElectrometers << ' '
        << QStringList(m.electrometerNames.begin(), m.electrometerNames.end()).join(',') << '\n';
    for (auto it = m.electrometerGroups.cbegin(); it != m.electrometerGroups.cend(); ++it) {
        out << "group " << it.key() << ' ' << it.value().first << ' ' << it.value().second << '\n';
    }
    for (const auto &p : m.parameters) {
        out << "parameter " << p->index << ' ' << p->name << ' ' << p->desc << ' ' << p->unit
            << '\n';
    }
    for (const auto &o : m.opmodes) {
        out << "opmode " << o.index << ' ' << o.name << ' ' << o.isOffset << '\n';
    }
    for (const auto &kind : reader.spectrumInfos()) {
        out << "kind " << ids.of(kind.get()) << ' ' << kind->hash << ' ' << kind->name << '\n';
    }
    out << "lines";
    for (const int n : lines) {
        out << ' ' << n;
    }
    out << '\n';
    return text;
}

struct Outcome
{
    QString store;
    QStringList warnings;
};

Outcome readWith(const QStringList &files, int threads, bool pad = true)
{
    AllWarnings warnings;
    auto reader = ReaderTest::openReader();
    const std::vector<int> lines = reader->readFiles(files, threads);
    if (pad) {
        reader->padRecords();
    }
    return {dump(*reader, lines), warnings.lines()};
}

void expectSameAsInTurn(const QStringList &files, bool pad = true)
{
    const Outcome inTurn = readWith(files, 0, pad);
    for (const int threads : {1, 3, 8}) {
        SCOPED_TRACE(threads);
        const Outcome workers = readWith(files, threads, pad);
        EXPECT_EQ(workers.warnings, inTurn.warnings);
        // Compared line by line, so that a difference shows where it is.
        const QStringList got = workers.store.split(QLatin1Char('\n'));
        const QStringList want = inTurn.store.split(QLatin1Char('\n'));
        ASSERT_EQ(got.size(), want.size());
        for (int i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i], want[i]) << "line " << i;
        }
    }
}

QByteArray timeText(const boost::posix_time::ptime &time)
{
    return QByteArray::fromStdString(boost::posix_time::to_iso_extended_string(time))
               .replace('T', ' ') +
           ".0";
}

// Rows of 10 s from `first` on, each with its own values; `rest` follows the opmode column.
QByteArray rows(int first, int count, const char *opmode, int columns, const char *flags = "")
{
    QByteArray text;
    for (int i = first; i < first + count; ++i) {
        const auto begin =
            ReaderTest::at("2024-03-01 00:00:00") + boost::posix_time::seconds(10 * i);
        const auto end = begin + boost::posix_time::seconds(10);
        text += timeText(begin) + "\t" + timeText(end) + "\t" + opmode;
        for (int c = 0; c < columns; ++c) {
            text += "\t" + (c == 2 && i % 5 == 0 ? QByteArray("nan")
                                                 : QByteArray::number(i * 10 + c + 0.25));
        }
        text += "\t";
        text += flags;
        text += "\n";
    }
    return text;
}

QByteArray withParameters(const QByteArray &header, const char *list, const char *columns)
{
    QByteArray text = header;
    return text.replace("[p]", list).replace("\tp\tflags", columns);
}

TEST(FileWorkers, DayFilesOfEveryKind)
{
    Folder folder;
    DayFiles::Options options;
    options.folder = folder.path();
    options.seconds = 3 * 3600;
    options.diagnostics = true;
    options.currents = true;
    options.flagEvery = 7;
    DayFiles::Result written = DayFiles::writeDayFiles(options);
    // Another day: more files than workers, each kind again.
    options.firstDay += boost::gregorian::days(1);
    written.files += DayFiles::writeDayFiles(options).files;
    options.firstDay += boost::gregorian::days(1);
    written.files += DayFiles::writeDayFiles(options).files;
    ASSERT_GE(written.files.size(), 15);
    expectSameAsInTurn(written.files);
}

// Context that grows after the workers have settled, rows that meet records of earlier files,
// a row time twice in one file, row and header errors, an older-family file, a file that cannot
// be opened, new flags: read in turn or by workers, the same store and the same warnings.
TEST(FileWorkers, MixedFilesGiveTheStoreOfReadingInTurn)
{
    Folder folder;
    const QByteArray flags = "# flag 1: warm\n# flag 2: \"cold\"\n";
    QStringList files;
    for (int f = 0; f < 10; ++f) {
        files.append(folder.write(QStringLiteral("a%1.records").arg(f),
                                  recordsHeader() + rows(f * 20, 20, "ions", 5, f % 3 ? "" : "1")));
    }
    // Diagnostics with a parameter not known yet, over the records of the first files.
    const QByteArray diagnostics = "# Tessaro diagnostics\n"
                                   "# opmodes: [particles]\n"
                                   "# total electrometers: 1\n"
                                   "# electrometer names: [e0]\n"
                                   "# parameters: [q, p]\n"
                                   "# \n"
                                   "begin_time\tend_time\topmode\tvolt_0\tq\tp\n";
    files.append(folder.write("b.diagnostics", diagnostics + rows(5, 30, "particles", 3)));
    for (int f = 10; f < 14; ++f) {
        files.append(folder.write(QStringLiteral("c%1.records").arg(f),
                                  recordsHeader() + flags +
                                      rows(f * 20, 20, "ions", 5, f % 2 ? "2" : "1!2")));
    }
    files.append(folder.write("d.sig", "#Only records\n"
                                       "#Operating modes: ions, offset\n"
                                       "#Diagnostics: t\n"
                                       "begintime,endtime,opmode,t\n"
                                       "2024-03-01 00:00:00.0,2024-03-01 00:00:10.0,offset,21.5\n"
                                       "2024-03-01 00:50:00.0,2024-03-01 00:50:10.0,offset,2\n"));
    files.append(folder.path() + QStringLiteral("/missing.records"));
    // A parameter more, rows over earlier records, a time twice, a bad row and a new flag.
    files.append(folder.write(
        "e.records", withParameters(recordsHeader(), "[p, extra]", "\tp\textra\tflags") +
                         "# flag 3: new\n" + rows(40, 10, "ions", 6, "3") + rows(45, 3, "ions", 6) +
                         "2024-03-01 00:00:00.0\tx\n" + rows(300, 5, "zero", 6, "9")));
    files.append(folder.write("f.records",
                              "# Tessaro records\nbegin_time\tend_time\n" + rows(0, 3, "ions", 5)));
    // Two header blocks, the second after a header that ends unexpectedly.
    files.append(folder.write("g.records", recordsHeader() + rows(400, 5, "ions", 5) +
                                               "# Tessaro records\n# opmodes: [ions]\n"
                                               "# total electrometers: 1\n"
                                               "# electrometer names: [e0]\n"
                                               "# parameters: [p]\n# \n" +
                                               rows(405, 5, "ions", 5)));
    for (int f = 21; f < 30; ++f) {
        files.append(folder.write(QStringLiteral("h%1.records").arg(f),
                                  recordsHeader() + rows(f * 20 + 10, 20, "offset", 5)));
    }
    expectSameAsInTurn(files);
    // Without the final padding, each record keeps the sizes of the files that touched it.
    expectSameAsInTurn(files, false);
}

// Files read in turn while workers convert their rows ahead: older-family files of many chunks
// (more than are ever in flight), with a run of bad rows across a chunk edge, a second header
// block and rows over the records of an earlier file; the same store and warnings as one thread.
TEST(FileWorkers, LongFilesReadInTurnOverManyChunks)
{
    Folder folder;
    const QByteArray header = "#All measured values\n"
                              "#Operating modes: ions, offset\n"
                              "#Diagnostics: t, u\n"
                              "#Electrometer currents: 2 (pos 0 0, neg 1 1)\n"
                              "begintime,endtime,opmode,t,u,c0,v0,c1,v1\n";
    const auto oldRows = [](int first, int count) {
        QByteArray text;
        for (int i = first; i < first + count; ++i) {
            const auto begin =
                ReaderTest::at("2024-03-01 00:00:00") + boost::posix_time::seconds(10 * i);
            text += timeText(begin) + "," + timeText(begin + boost::posix_time::seconds(10)) +
                    (i % 7 ? ",ions" : ",offset");
            // The rows around the first chunk edge lack a field; a row far on has a word.
            const int fields = i >= 1015 && i <= 1025 ? 5 : 6;
            for (int c = 0; c < fields; ++c) {
                text += "," + (i == 14995 && c == 1 ? QByteArray("warm")
                                                    : QByteArray::number(i * 0.5 + c));
            }
            text += "\n";
        }
        return text;
    };
    QStringList files;
    files.append(folder.write("a.records", recordsHeader() + rows(0, 50, "ions", 5)));
    files.append(folder.write("b.sig", header + oldRows(0, 25'000)));
    files.append(folder.write("c.sig", header + oldRows(25'000, 3000) +
                                           "#Only records\n#Diagnostics: t\nbegintime,endtime,t\n" +
                                           "2024-03-04 00:00:00.0,2024-03-04 00:00:10.0,4\n"));
    files.append(folder.write("d.records", recordsHeader() + rows(27'990, 30, "ions", 5)));
    const QStringList warnings = readWith(files, 0).warnings;
    EXPECT_TRUE(warnings.contains(
        QStringLiteral("4 filereader: File b.sig, rows 1021 to 1031: 8 fields found, 9 expected")))
        << warnings.join(QLatin1Char('\n')).toStdString();
    expectSameAsInTurn(files);
}

// A file read ahead from a settled context whose second header block writes other parameters
// than its first: its pass gives up at the header change, after a run of bad rows, and the file
// is read again in turn; its warnings are logged once, in row order, and files read ahead after
// it from the older copy still merge.
TEST(FileWorkers, HeaderChangeMidFileAfterFilesReadAhead)
{
    Folder folder;
    QStringList files;
    for (int f = 0; f < 6; ++f) {
        files.append(folder.write(QStringLiteral("a%1.records").arg(f),
                                  recordsHeader() + rows(f * 20, 20, "ions", 5)));
    }
    files.append(
        folder.write("b.records", recordsHeader() + rows(10, 5, "ions", 5) +
                                      "2024-03-01 00:10:00.0\tx\n" + "2024-03-01 00:10:10.0\tx\n" +
                                      withParameters(recordsHeader(), "[q, p]", "\tq\tp\tflags") +
                                      rows(12, 6, "offset", 6) + "2024-03-01 00:10:20.0\tx\n"));
    for (int f = 6; f < 12; ++f) {
        files.append(folder.write(QStringLiteral("c%1.records").arg(f),
                                  recordsHeader() + rows(f * 20 + 5, 20, "ions", 5)));
    }
    const QStringList warnings = readWith(files, 0).warnings;
    EXPECT_TRUE(warnings.contains(
        QStringLiteral("4 filereader: File b.records, rows 13 to 14: 2 fields found, 9 expected")))
        << warnings.join(QLatin1Char('\n')).toStdString();
    expectSameAsInTurn(files);
}

// Stopping after a file that was read in turn (an older-family one) while workers read later
// files ahead: the store holds the files up to the stop, as reading only those in turn leaves.
TEST(FileWorkers, StopAfterAFileReadInTurn)
{
    Folder folder;
    QStringList files;
    for (int f = 0; f < 4; ++f) {
        files.append(folder.write(QStringLiteral("a%1.records").arg(f),
                                  recordsHeader() + rows(f * 20, 20, "ions", 5)));
    }
    files.append(folder.write("b.sig", "#Only records\n"
                                       "#Operating modes: ions, offset\n"
                                       "#Diagnostics: t\n"
                                       "begintime,endtime,opmode,t\n"
                                       "2024-03-01 00:00:00.0,2024-03-01 00:00:10.0,offset,2\n"
                                       "2024-03-01 00:50:00.0,2024-03-01 00:50:10.0,offset,3\n"));
    for (int f = 4; f < 12; ++f) {
        files.append(folder.write(QStringLiteral("c%1.records").arg(f),
                                  recordsHeader() + rows(f * 20, 20, "ions", 5)));
    }
    const int stop = 4;
    const Outcome before = readWith(files.mid(0, stop + 1), 0);
    for (const int threads : {1, 3, 8}) {
        SCOPED_TRACE(threads);
        AllWarnings warnings;
        auto reader = ReaderTest::openReader();
        const std::vector<int> lines =
            reader->readFiles(files, threads, [&](int index, int) { return index < stop; });
        reader->padRecords();
        EXPECT_EQ(lines.size(), std::size_t(stop + 1));
        EXPECT_EQ(dump(*reader, lines), before.store);
        EXPECT_EQ(warnings.lines(), before.warnings);
    }
}

// Without workers every file is read in turn by readFiles itself: a file that cannot be opened is
// logged once and counted 0, and a stop holds, as reading the same files one by one leaves.
TEST(FileWorkers, WithoutWorkersAsReadingFileByFile)
{
    Folder folder;
    QStringList files{folder.path() + QStringLiteral("/missing.records")};
    for (int f = 0; f < 4; ++f) {
        files.append(folder.write(QStringLiteral("a%1.records").arg(f),
                                  recordsHeader() + rows(f * 10, 20, "ions", 5)));
    }
    const int stop = 2;
    Outcome byFile;
    {
        AllWarnings warnings;
        auto reader = ReaderTest::openReader();
        std::vector<int> lines;
        for (int i = 0; i <= stop; ++i) {
            lines.push_back(reader->readFile(files[i]));
        }
        reader->padRecords();
        byFile = {dump(*reader, lines), warnings.lines()};
    }
    AllWarnings warnings;
    auto reader = ReaderTest::openReader();
    const std::vector<int> lines =
        reader->readFiles(files, 0, [&](int index, int) { return index < stop; });
    reader->padRecords();
    EXPECT_EQ(lines, (std::vector<int>{0, 27, 27}));
    EXPECT_EQ(dump(*reader, lines), byFile.store);
    EXPECT_EQ(warnings.lines(), byFile.warnings);
    EXPECT_EQ(warnings.lines().size(), 1);
}

} // namespace
