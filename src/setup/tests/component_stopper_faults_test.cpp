// The stop on a failing disk (delayfs, fault_disk.h): the file output writes what it still holds
// and closes its files, the folder's lock is given up, while each call of a short stop in turn
// fails with EIO or ENOSPC, or hangs. The stop always ends; every line is in its file or counted
// as lost and said, by the file output or by the stop.

#include "setup/component_stopper.h"

#include "datafiles/plain_file_output.h"
#include "datafiles/tests/record_heads.h"
#include "setup/data_folder_guard.h"
#include "setup/tests/setup_fixture.h"
#include "support/fault_disk.h"
#include "support/qt_print.h"
#include "support/vectors.h"
#include "toval/event_loop_thread.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <future>
#include <map>
#include <memory>
#include <string>

namespace {

using namespace Spectrometer;
using SetupFixture::LogRecorder;
using TestSupport::FaultDisk;
using Call = FaultDisk::Call;
using Fault = FaultDisk::Fault;

// Sends records as a data processor does.
class RecordSender : public QObject
{
    Q_OBJECT

signals:
    void record(Spectrometer::FullRecordPointer record);
};

FullRecordPointer recordAt(int second)
{
    RecordHead head = MeasurementTest::headAt("2024-03-05 07:00:00", 0);
    head.beginTime += boost::posix_time::seconds(second);
    head.endTime = head.beginTime + boost::posix_time::seconds(1);
    RecordData data;
    data.cur = TestSupport::vec({1.0});
    data.curvar = TestSupport::vec({0.25});
    data.rawcur = TestSupport::vec({1.0});
    data.volt = TestSupport::vec({1.5});
    auto record = std::make_shared<FullRecord>();
    record->head = std::make_shared<RecordHead>(head);
    record->data = std::make_shared<RecordData>(data);
    return record;
}

// The end of one measurement's file output, in a folder of its own on the disk: kRecords records
// still queued to the file output as the stop begins, the folder's lock given up once the stop has
// ended.
class StopScenario
{
public:
    static constexpr int kRecords = 6;
    static constexpr int kStallMs = 300;

    StopScenario(FaultDisk &disk, const QString &name)
        : m_folder(disk.path() + QLatin1Char('/') + name),
          m_behind(disk.backingPath() + QLatin1Char('/') + name)
    {
    }

    QString folder() const { return m_folder; }

    // Runs the stop with `fault` armed as it begins; false when it did not end.
    bool run(const std::function<void()> &fault)
    {
        DataFolderGuard guard(m_folder + QStringLiteral(".measurementsetup"),
                              [](bool, const QDateTime &) {});
        guard.start(m_folder);
        PlainFileOutput::Settings settings;
        settings.path = m_folder;
        settings.saveLog = false;
        auto metadata = std::make_shared<RecordMetadata>();
        metadata->totalElectrometers = 1;
        metadata->electrometerNames = {QStringLiteral("e0")};
        metadata->opmodes = {OpmodeInfo{0, QStringLiteral("ions"), false}};
        settings.metadata = metadata;
        settings.variants.insert(0, PlainFileOutput::VariantSettings{QStringLiteral("block")});

        ComponentStopper stopper;
        stopper.setComponentStopMs(kStallMs);
        stopper.setWriterStallMs(kStallMs);
        auto *thread = new Toval::EventLoopThread();
        stopper.adoptThread(thread, ComponentStopper::ThreadRole::FileOutput);
        auto *writer = new PlainFileOutput(settings);
        const std::shared_ptr<WriterBacklog> backlog = writer->backlog();
        RecordSender sender;
        writer->connectSource(&sender, &RecordSender::record, &PlainFileOutput::fullRecord);
        writer->moveToThread(thread);
        thread->start();
        // The records wait in the queue behind a step the test lets go as the stop begins: the
        // stop opens the day file, writes them and closes it.
        std::promise<void> letGo;
        std::shared_future<void> lettingGo = letGo.get_future().share();
        QMetaObject::invokeMethod(
            writer, [lettingGo] { lettingGo.wait(); }, Qt::QueuedConnection);
        for (int i = 0; i < kRecords; ++i) {
            emit sender.record(recordAt(i));
        }
        fault();
        QSignalSpy stopped(&stopper, &ComponentStopper::stopped);
        stopper.stop({{}, {}, {}, {writer, {}}, {}, backlog});
        letGo.set_value();
        const bool ended = stopped.wait(60'000) || stopped.count() > 0;
        m_lostAtStop = stopper.linesLostAtStop();
        guard.release();
        return ended;
    }

    qint64 lostAtStop() const { return m_lostAtStop; }

    // Records of the stop in the records file (read behind the disk), each counted.
    std::map<QByteArray, int> written() const
    {
        std::map<QByteArray, int> found;
        QFile file(m_behind + QStringLiteral("/20240305-block.records"));
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : file.readAll().split('\n')) {
                if (line.startsWith("2024-03-05 07:00:0")) {
                    ++found[line.left(19)];
                }
            }
        }
        return found;
    }

    bool endsWithLineFeed() const
    {
        QFile file(m_behind + QStringLiteral("/20240305-block.records"));
        return !file.open(QIODevice::ReadOnly) || file.readAll().endsWith('\n');
    }

private:
    QString m_folder;
    QString m_behind;
    qint64 m_lostAtStop = 0;
};

// The lines the file output said it lost: each failure once as it began, its repeats summarised.
qint64 saidLost(const LogRecorder &log)
{
    static const QRegularExpression repeated(
        QStringLiteral("^File output error repeated (once|(\\d+) times): "));
    qint64 said = 0;
    for (const auto &line : log.lines()) {
        const auto repeat = repeated.match(line.message);
        if (repeat.hasMatch()) {
            said += repeat.captured(2).isEmpty() ? 1 : repeat.captured(2).toLongLong();
        } else if (line.message.startsWith(QLatin1String("File output error: ")) &&
                   !line.message.contains(QLatin1String("Failed to close file"))) {
            ++said;
        }
    }
    return said;
}

TEST(ComponentStopperFaults, EveryCallOfAStopFailingOrHangingInTurnEndsTheStopWithEveryLossSaid)
{
    FaultDisk disk;
    if (!disk.isMounted()) {
        GTEST_SKIP() << "delayfs cannot mount here (scripts/setup installs FUSE 3)";
    }
    int round = 0;
    // Once to count the calls of the stop.
    std::map<Call, quint64> calls;
    {
        StopScenario counted(disk, QStringLiteral("run%1").arg(++round));
        std::vector<std::pair<Call, int>> counters;
        ASSERT_TRUE(counted.run([&] {
            for (const Call call : FaultDisk::allCalls()) {
                counters.emplace_back(call, disk.inject(call, Fault::Count, 1,
                                                        counted.folder() + QStringLiteral("*")));
            }
        }));
        disk.clearRules();
        for (const auto &[call, rule] : counters) {
            calls[call] = disk.seen(rule);
        }
        EXPECT_EQ(counted.written().size(), std::size_t(StopScenario::kRecords));
        EXPECT_EQ(counted.lostAtStop(), 0);
    }
    EXPECT_GE(calls[Call::Write], quint64(StopScenario::kRecords));
    EXPECT_GE(calls[Call::Flush], 1u);

    for (const auto &[call, count] : calls) {
        const bool takesRoom = call == Call::Write || call == Call::Flush || call == Call::Fsync ||
                               call == Call::Open || call == Call::Mkdir || call == Call::Truncate;
        for (quint64 n = 1; n <= count; ++n) {
            for (const Fault fault : {Fault::Eio, Fault::Enospc, Fault::Hang}) {
                if (fault == Fault::Enospc && !takesRoom) {
                    continue;
                }
                const std::string what = std::string(FaultDisk::callName(call)) + " " +
                                         std::to_string(n) + " " + FaultDisk::faultName(fault);
                SCOPED_TRACE(what);
                LogRecorder log;
                StopScenario scenario(disk, QStringLiteral("run%1").arg(++round));
                // A structured binding is no variable a lambda may capture.
                const Call failing = call;
                const bool ended = scenario.run([&] {
                    disk.inject(failing, fault, n, scenario.folder() + QStringLiteral("*"));
                });
                // A held call is let go now: the thread the stop left behind ends by itself.
                disk.clearRules();
                EXPECT_TRUE(ended);
                ASSERT_TRUE(QTest::qWaitFor(
                    [] { return ComponentStopper::threadsLeftRunning() == 0; }, 60'000));

                qint64 found = 0;
                for (const auto &[first, times] : scenario.written()) {
                    EXPECT_EQ(times, 1) << "written twice: " << first.toStdString();
                    found += times;
                }
                const qint64 lost = saidLost(log) + scenario.lostAtStop();
                if (fault == Fault::Hang) {
                    // What the stop gave up on may still have been written once let go: it was
                    // counted as lost all the same, as the program ends without waiting for it.
                    EXPECT_GE(found + lost, StopScenario::kRecords)
                        << log.atOrAbove(3).toStdString();
                } else {
                    EXPECT_EQ(found + lost, StopScenario::kRecords)
                        << log.atOrAbove(3).toStdString();
                }
                EXPECT_TRUE(scenario.endsWithLineFeed());
            }
        }
    }
}

} // namespace

#include "component_stopper_faults_test.moc"
