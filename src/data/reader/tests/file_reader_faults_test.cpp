// The reader on a failing disk: a read, open or lookup that fails is said with its file and the
// system's reason, never taken for the end of the file; the rows before it are kept; nothing is
// blamed on the writer.

#include "data/reader/file_reader.h"

#include "reader_test_support.h"

#include "day_files/day_file_generator.h"
#include "support/fault_disk.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstring>

namespace {

using ReaderTest::LogCapture;
using ReaderTest::openReader;
using TestSupport::FaultDisk;
using Call = FaultDisk::Call;
using Fault = FaultDisk::Fault;

// The same files read where no fault can reach them.
struct Whole
{
    std::vector<int> lines;
    std::size_t records = 0;
    std::vector<boost::posix_time::ptime> middles;
};

Whole readWhole(const QStringList &paths)
{
    Whole whole;
    auto reader = openReader();
    whole.lines = reader->readFiles(paths, 0);
    reader->padRecords();
    whole.records = reader->datastore()->records.size();
    for (const RecordPointer &record : reader->datastore()->records) {
        whole.middles.push_back(record->time);
    }
    return whole;
}

QStringList under(const QString &folder, const QStringList &paths)
{
    QStringList moved;
    for (const QString &path : paths) {
        moved.append(QDir(folder).filePath(QFileInfo(path).fileName()));
    }
    return moved;
}

QString reasonOf(Fault fault)
{
    return QString::fromLocal8Bit(std::strerror(fault == Fault::Eio ? EIO : ENOSPC));
}

// A day of 10-s records whose file cannot be read from 4 MiB on (a failing disk or share): the
// records before the failure are read, the reading names the file, the rows it holds of it and
// the system's reason, and says nothing of an incomplete last line.
TEST(FileReaderFaults, ReadErrorInTheMiddleKeepsTheRowsBeforeItAndSaysSo)
{
    FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    DayFiles::Options options;
    options.folder = disk.backingPath();
    options.spectra = false;
    const DayFiles::Result written = DayFiles::writeDayFiles(options);
    const QStringList records = written.files.filter(QStringLiteral(".records"));
    ASSERT_EQ(records.size(), 1);
    ASSERT_EQ(written.records, 8640);
    const Whole whole = readWhole(records);
    ASSERT_EQ(whole.records, 8640u);
    const int headerLines = whole.lines.at(0) - 8640;
    const QString path = under(disk.path(), records).front();
    constexpr qint64 kFailFrom = qint64(4) << 20;
    ASSERT_GT(QFileInfo(path).size(), kFailFrom);

    for (const int threads : {0, 3}) {
        SCOPED_TRACE(threads);
        disk.clearRules();
        FaultDisk::Rule rule;
        rule.call = Call::Read;
        rule.fault = Fault::Eio;
        rule.pattern = QStringLiteral("*.records");
        rule.fromOffset = kFailFrom;
        disk.inject(rule);
        LogCapture log;
        auto reader = openReader();
        const std::vector<int> lines = reader->readFiles({path}, threads);
        ASSERT_EQ(lines.size(), 1u);
        const int rows = lines.front();
        const int read = rows - headerLines;
        EXPECT_GT(read, 0);
        EXPECT_LT(read, 8640);
        EXPECT_EQ(log.warnings(), QStringList());
        EXPECT_EQ(log.errors(), QStringList{QStringLiteral("Failed to read '%1' after row %2: "
                                                           "Input/output error. The rest of the "
                                                           "file was not read.")
                                                .arg(path)
                                                .arg(rows)});
        ASSERT_EQ(reader->readFailures().size(), 1u);
        EXPECT_EQ(reader->readFailures().front().rowsRead, rows);
        // Exactly the records of the rows before the failure, as a whole reading has them.
        const auto &store = reader->datastore()->records;
        ASSERT_EQ(store.size(), std::size_t(read));
        EXPECT_EQ(store.front()->time, whole.middles.front());
        EXPECT_EQ(store.back()->time, whole.middles.at(std::size_t(read) - 1));
        // The rows read lie before the failing bytes.
        QFile backing(records.front());
        ASSERT_TRUE(backing.open(QIODevice::ReadOnly));
        qint64 bytes = 0;
        for (int i = 0; i < rows; ++i) {
            bytes += backing.readLine().size();
        }
        EXPECT_LE(bytes, kFailFrom);
    }
}

// Every open, lookup, read and close the reading of a short day (a records file and two spectra
// files) makes is failed in turn, with EIO and with ENOSPC: each reading ends, names the file that
// failed with the system's reason, reads the other files whole, and keeps of the failed one only
// rows it read; a failed close of a file only read loses nothing.
TEST(FileReaderFaults, EveryFailedCallIsSaidWithItsFileAndReason)
{
    FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    DayFiles::Options options;
    options.folder = disk.backingPath();
    options.seconds = 600;
    options.flagEvery = 7;
    const DayFiles::Result written = DayFiles::writeDayFiles(options);
    ASSERT_EQ(written.files.size(), 3);
    const Whole whole = readWhole(written.files);
    const QStringList paths = under(disk.path(), written.files);
    const QList<Call> kinds = {Call::Open, Call::Getattr, Call::Read, Call::Flush, Call::Release};

    int runs = 0;
    for (const QString &path : paths) {
        const QString name = QFileInfo(path).fileName();
        const QString pattern = QStringLiteral("*/") + name;
        // How many calls of each kind reach this file in one reading.
        disk.clearRules();
        QList<int> counters;
        for (const Call call : kinds) {
            counters.append(disk.inject(call, Fault::Count, 1, pattern));
        }
        openReader()->readFiles(paths, 0);
        QList<quint64> counts;
        for (const int counter : counters) {
            counts.append(disk.seen(counter));
        }
        ASSERT_GE(counts.at(kinds.indexOf(Call::Read)), 1u) << name.toStdString();

        for (int k = 0; k < kinds.size(); ++k) {
            for (quint64 n = 1; n <= counts.at(k); ++n) {
                for (const Fault fault : {Fault::Eio, Fault::Enospc}) {
                    SCOPED_TRACE(QStringLiteral("%1: %2 %3 of %4")
                                     .arg(name, QLatin1String(FaultDisk::callName(kinds[k])),
                                          QLatin1String(FaultDisk::faultName(fault)))
                                     .arg(n)
                                     .toStdString());
                    disk.clearRules();
                    const int rule = disk.inject(kinds[k], fault, n, pattern);
                    LogCapture log;
                    auto reader = openReader();
                    const std::vector<int> lines = reader->readFiles(paths, 0);
                    reader->padRecords();
                    ++runs;
                    const bool fired = disk.seen(rule) >= n;
                    const auto &failures = reader->readFailures();
                    for (const QString &warning : log.warnings()) {
                        EXPECT_FALSE(warning.contains(QStringLiteral("Incomplete last line")))
                            << warning.toStdString();
                    }
                    // A failed open or read always costs rows; a failed lookup may be one the
                    // opener only looked with before it opened; a failed close of a file only
                    // read costs nothing.
                    const bool costsRows =
                        fired && (kinds[k] == Call::Open || kinds[k] == Call::Read);
                    if (failures.empty()) {
                        EXPECT_FALSE(costsRows);
                        // Nothing said: nothing lost.
                        EXPECT_EQ(lines, whole.lines);
                        EXPECT_EQ(reader->datastore()->records.size(), whole.records);
                        EXPECT_EQ(log.errors(), QStringList());
                        continue;
                    }
                    EXPECT_TRUE(fired);
                    ASSERT_EQ(failures.size(), 1u);
                    EXPECT_EQ(failures.front().path, path);
                    EXPECT_EQ(failures.front().reason, reasonOf(fault));
                    EXPECT_EQ(log.errors().size() + log.warnings().filter(path).size(), 1)
                        << log.errors().join('\n').toStdString();
                    for (int f = 0; f < paths.size(); ++f) {
                        if (paths[f] == path) {
                            // A read that fails after the last row (the one that would find
                            // the end) leaves no row unread, yet the end was never seen.
                            EXPECT_LE(lines.at(std::size_t(f)), whole.lines.at(std::size_t(f)));
                            EXPECT_EQ(failures.front().rowsRead, lines.at(std::size_t(f)));
                        } else {
                            EXPECT_EQ(lines.at(std::size_t(f)), whole.lines.at(std::size_t(f)));
                        }
                    }
                    EXPECT_LE(reader->datastore()->records.size(), whole.records);
                }
            }
        }
    }
    EXPECT_GT(runs, 20);
}

} // namespace
