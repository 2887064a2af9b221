// The exporter on a failing disk: every folder creation, lookup, open, truncation, write and close
// of a short export is failed in turn with EIO and with ENOSPC. Whatever fails, the run counts as
// exported only rows that are in the files, counts every other row as not exported, names each
// failed file with the system's reason, and leaves no file ending inside a row.

#include "data/export/data_exporter.h"

#include "export_test_support.h"

#include "support/fault_disk.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstring>

namespace {

using ExportTest::LogCapture;
using ExportTest::makeRecord;
using ExportTest::mobilityKind;
using ExportTest::spectrumOf;
using TestSupport::FaultDisk;
using Call = FaultDisk::Call;
using Fault = FaultDisk::Fault;

const SpectMath::SpectrumInfoPointer kExportedIons = mobilityKind();

std::shared_ptr<Spectrometer::RecordMetadata> exportMetadata()
{
    auto m = std::make_shared<Spectrometer::RecordMetadata>();
    for (const char *name : {"ions", "particles"}) {
        Spectrometer::OpmodeInfo opmode;
        opmode.index = m->opmodes.size();
        opmode.name = QLatin1String(name);
        m->opmodes.append(opmode);
    }
    return m;
}

// Rows of both opmodes into "<folder>/out/data-<opmode>.txt": two files, each written in several
// blocks.
constexpr int kRecords = 3000;

ExportSummary exportInto(const QString &folder)
{
    const QVariantMap general{
        {QStringLiteral("output_file"), folder + QStringLiteral("/out/data.txt")},
        {QStringLiteral("file_name_add_opmode"), true},
        {QStringLiteral("field_separator"), QStringLiteral("\t")},
        {QStringLiteral("time_format"), QStringLiteral("%Y-%m-%d %H:%M:%S")}};
    const QVariantMap field{{QStringLiteral("type"), QStringLiteral("concentration")},
                            {QStringLiteral("spectra"), QStringList{kExportedIons->hash}},
                            {QStringLiteral("concentration_type"), QStringLiteral("number")},
                            {QStringLiteral("total_concentration_enabled"), true}};
    DataExporter exporter(exportMetadata(), {kExportedIons},
                          QVariantMap{{QStringLiteral("general"), general},
                                      {QStringLiteral("fields"), QVariantList{field}}});
    const auto start = boost::posix_time::time_from_string("2024-03-05 00:00:00");
    for (int i = 0; i < kRecords; ++i) {
        const std::string begin =
            boost::posix_time::to_simple_string(start + boost::posix_time::seconds(10 * i));
        exporter.exportRecord(
            makeRecord(begin.c_str(), i % 2,
                       {spectrumOf(kExportedIons, [i](double x) { return 1.0 + x + i % 7; })}));
    }
    return exporter.finish();
}

// The rows in the files of a folder, checking that every file ends with a whole row.
int rowsIn(const QString &folder)
{
    int rows = 0;
    for (const QFileInfo &info : QDir(folder).entryInfoList(QDir::Files)) {
        QFile file(info.filePath());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        EXPECT_TRUE(content.endsWith('\n')) << info.fileName().toStdString() << " ends in a row";
        const QList<QByteArray> lines = content.split('\n');
        const int cells = lines.front().count('\t');
        for (int i = 1; i + 1 < lines.size(); ++i) {
            EXPECT_EQ(lines[i].count('\t'), cells) << info.fileName().toStdString() << " row " << i;
        }
        rows += std::max(0, int(lines.size()) - 2);
    }
    return rows;
}

TEST(DataExporterFaults, EveryFailedCallIsCountedAndSaidWithItsFileAndReason)
{
    FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    QTemporaryDir reference;
    const ExportSummary whole = exportInto(reference.path());
    ASSERT_TRUE(whole.ok());
    ASSERT_EQ(whole.files.size(), 2);
    const std::int64_t allRows = whole.rows;

    const QList<Call> kinds = {Call::Mkdir, Call::Getattr, Call::Open,   Call::Truncate,
                               Call::Write, Call::Flush,   Call::Release};
    int round = 0;
    const auto fresh = [&] {
        const QString name = QStringLiteral("run%1").arg(++round);
        EXPECT_TRUE(QDir(disk.backingPath()).mkdir(name));
        return name;
    };
    // How many calls of each kind one export makes below its folder.
    const QString counted = fresh();
    QList<int> counters;
    for (const Call call : kinds) {
        counters.append(disk.inject(call, Fault::Count, 1, QStringLiteral("/%1/*").arg(counted)));
    }
    ASSERT_TRUE(exportInto(disk.path() + QLatin1Char('/') + counted).ok());
    QList<quint64> counts;
    for (const int counter : counters) {
        counts.append(disk.seen(counter));
    }
    ASSERT_GE(counts.at(kinds.indexOf(Call::Write)), 4u);

    for (int k = 0; k < kinds.size(); ++k) {
        for (quint64 n = 1; n <= counts.at(k); ++n) {
            for (const Fault fault : {Fault::Eio, Fault::Enospc}) {
                const QString reason =
                    QString::fromLocal8Bit(std::strerror(fault == Fault::Eio ? EIO : ENOSPC));
                SCOPED_TRACE(QStringLiteral("%1 %2 of %3")
                                 .arg(QLatin1String(FaultDisk::callName(kinds[k])),
                                      QLatin1String(FaultDisk::faultName(fault)))
                                 .arg(n)
                                 .toStdString());
                const QString name = fresh();
                disk.clearRules();
                const int rule = disk.inject(kinds[k], fault, n, QStringLiteral("/%1/*").arg(name));
                LogCapture log;
                const ExportSummary summary = exportInto(disk.path() + QLatin1Char('/') + name);
                disk.clearRules();
                const bool fired = disk.seen(rule) >= n;
                const int present =
                    rowsIn(disk.backingPath() + QLatin1Char('/') + name + QStringLiteral("/out"));
                // Every row is counted once, as exported or not; none is said exported that is
                // not in a file.
                EXPECT_EQ(summary.rows + summary.rowsNotExported, allRows);
                EXPECT_LE(summary.rows, present);
                for (const QString &file : summary.files) {
                    EXPECT_TRUE(QFile::exists(file)) << file.toStdString();
                }
                if (summary.failures.isEmpty()) {
                    // Nothing said: nothing lost.
                    EXPECT_EQ(summary.rows, allRows);
                    EXPECT_EQ(present, allRows);
                    // A lookup the opener only looked with, or a close the kernel does not
                    // wait for, may fail unseen; a failed write, open or close may not.
                    EXPECT_FALSE(fired && (kinds[k] == Call::Write || kinds[k] == Call::Open ||
                                           kinds[k] == Call::Flush || kinds[k] == Call::Truncate))
                        << "a failure went unsaid";
                    continue;
                }
                EXPECT_TRUE(fired);
                EXPECT_GT(summary.rowsNotExported, 0);
                for (const QString &failure : summary.failures) {
                    EXPECT_TRUE(failure.contains(disk.path() + QLatin1Char('/') + name))
                        << failure.toStdString();
                    EXPECT_TRUE(failure.contains(reason)) << failure.toStdString();
                }
                // The closing line says the figures.
                ASSERT_FALSE(log.entries().isEmpty());
                EXPECT_EQ(log.entries().back(), QStringLiteral("3: ") + summary.text());
            }
        }
    }
}

} // namespace
