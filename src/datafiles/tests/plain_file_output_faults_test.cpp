// The writer on a failing disk (delayfs, fault_disk.h): every read, write, flush, truncate and
// open of its files may fail; none crashes it, none is taken for success, every lost line is
// counted and said with its file and the system's reason.

#include "datafiles/plain_file_output.h"

#include "datafiles/tests/record_heads.h"
#include "support/fault_disk.h"
#include "support/qt_print.h"
#include "support/vectors.h"

#include <gtest/gtest.h>

#include <boost/signals2/connection.hpp>

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <future>
#include <vector>

#include <unistd.h>

using namespace Spectrometer;
using MeasurementTest::headAt;
using TestSupport::FaultDisk;
using TestSupport::vec;
using Call = FaultDisk::Call;
using Fault = FaultDisk::Fault;

namespace {

std::shared_ptr<RecordMetadata> makeMetadata()
{
    auto metadata = std::make_shared<RecordMetadata>();
    metadata->instrumentConfiguration = QStringLiteral("orvo-7");
    metadata->totalElectrometers = 1;
    metadata->electrometerNames = {QStringLiteral("e0")};
    metadata->opmodes = {OpmodeInfo{0, QStringLiteral("ions"), false}};
    return metadata;
}

RecordData dataWith(double current)
{
    RecordData data;
    data.cur = vec({current});
    data.curvar = vec({0.25});
    data.rawcur = vec({current});
    data.volt = vec({1.5});
    return data;
}

class PlainFileOutputFaultsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!disk.isMounted()) {
            GTEST_SKIP() << "delayfs cannot mount here (scripts/setup installs FUSE 3)";
        }
        ASSERT_TRUE(QDir().mkpath(folder()));
        m_connection = Log::rootLogger()->addListener([this](const Log::Entry &entry) {
            if (entry.source == QStringLiteral("filewriter")) {
                log.push_back({entry.level, entry.message});
            }
        });
    }
    void TearDown() override { m_connection.disconnect(); }

    QString folder() const { return disk.path() + QStringLiteral("/data"); }
    // The same file behind the faults.
    QString backing(const QString &name) const
    {
        return disk.backingPath() + QStringLiteral("/data/") + name;
    }

    PlainFileOutput::Settings settings() const
    {
        PlainFileOutput::Settings result;
        result.path = folder();
        result.saveLog = false;
        result.metadata = makeMetadata();
        PlainFileOutput::VariantSettings block;
        block.name = QStringLiteral("block");
        result.variants.insert(0, block);
        return result;
    }

    static QByteArray content(const QString &name)
    {
        QFile file(name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Today's records file as an earlier run left it: its header block and `rows` lines.
    QByteArray earlierDayFile(int rows)
    {
        {
            PlainFileOutput earlier(settings());
            for (int i = 0; i < rows; ++i) {
                earlier.writeRecords(headAt(QStringLiteral("2024-03-05 06:00:%1")
                                                .arg(i, 2, 10, QLatin1Char('0'))
                                                .toLatin1()
                                                .constData(),
                                            0),
                                     dataWith(i));
            }
        }
        log.clear();
        return content(backing(kRecords));
    }

    static constexpr const char *kRecords = "20240305-block.records";

    FaultDisk disk;
    std::vector<std::pair<int, QString>> log;

private:
    boost::signals2::connection m_connection;
};

TEST_F(PlainFileOutputFaultsTest, ADayFileUnreadableAtItsTailIsSaidByNameAndLeftAsItWas)
{
    const QByteArray before = earlierDayFile(3);
    const QString name = folder() + QLatin1Char('/') + kRecords;
    FaultDisk::Rule tail;
    tail.call = Call::Read;
    tail.fault = Fault::Eio;
    tail.pattern = QStringLiteral("*.records");
    tail.fromOffset = before.size() - 1;
    const int rule = disk.inject(tail);

    PlainFileOutput writer(settings());
    QSignalSpy shown(&writer, &PlainFileOutput::writeFailureChanged);
    writer.writeRecords(headAt("2024-03-05 07:00:00", 0), dataWith(7.0));
    writer.writeRecords(headAt("2024-03-05 07:00:01", 0), dataWith(8.0));
    EXPECT_GE(disk.seen(rule), 2u) << "each line looked at the tail again";

    // Nothing appended after an end that could not be read.
    EXPECT_EQ(content(backing(kRecords)), before);
    const QString failure =
        QStringLiteral("Failed to read file \"%1\": Input/output error. Data was lost!").arg(name);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], std::make_pair(3, QStringLiteral("File output error: ") + failure));
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0], QVariantList({QStringLiteral("Input/output error"), failure}));
    ASSERT_EQ(writer.failures().size(), 1);
    EXPECT_EQ(writer.failures()[0].lost, 2);

    // Readable again, the next line goes on from the file's end and the loss is counted.
    disk.clearRules();
    writer.writeRecords(headAt("2024-03-05 07:00:02", 0), dataWith(9.0));
    const QByteArray after = content(backing(kRecords));
    ASSERT_TRUE(after.startsWith(before));
    EXPECT_TRUE(after.mid(before.size()).startsWith("2024-03-05 07:00:02.000000\t"))
        << after.mid(before.size()).toStdString();
    EXPECT_EQ(log.back(), std::make_pair(5, QStringLiteral("File output: writing into \"%1\" "
                                                           "again; 2 records were lost.")
                                                .arg(name)));
}

// The file gets shorter between the writer's look at its size and its read of the tail (another
// program cut it): the writer looks again at its new end, and writes on from there.
TEST_F(PlainFileOutputFaultsTest, ADayFileThatShrinksWhileItsTailIsReadIsLookedAtAgain)
{
    const QByteArray before = earlierDayFile(3);
    const int keep = before.lastIndexOf('\n', before.size() - 2) + 1;
    FaultDisk::Rule tail;
    tail.call = Call::Read;
    tail.fault = Fault::Hang;
    tail.first = 1;
    tail.last = 1;
    tail.pattern = QStringLiteral("*.records");
    tail.fromOffset = before.size() - 1;
    const int rule = disk.inject(tail);

    PlainFileOutput writer(settings());
    auto written = std::async(std::launch::async, [&] {
        writer.writeRecords(headAt("2024-03-05 07:00:00", 0), dataWith(7.0));
    });
    while (disk.seen(rule) < 1) {
        ASSERT_EQ(written.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout);
    }
    ASSERT_EQ(::truncate(QFile::encodeName(backing(kRecords)).constData(), keep), 0);
    disk.release();
    written.get();

    const QByteArray after = content(backing(kRecords));
    EXPECT_EQ(after.left(keep), before.left(keep));
    EXPECT_TRUE(after.mid(keep).startsWith("2024-03-05 07:00:00.000000\t"))
        << after.mid(keep).toStdString();
    EXPECT_TRUE(writer.failures().isEmpty()) << writer.failures()[0].message.toStdString();
}

} // namespace
