// The demo measuring in simulation with its setup, its state file and its data folder on a disk
// that stops answering (delayfs, fault_disk.h): every call of each kind in turn is held for a
// while, on every path of the disk, as a share that stops answering holds them. No thread the
// measurement waits on (the instrument's, the processor's with the inversion queue's, the remote
// server's) waits with it: raw records and averages keep coming every tenth of a second.

#include "setup/measurement_setup.h"
#include "setup/tests/setup_fixture.h"
#include "support/fault_disk.h"
#include "support/hang_guard.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

namespace {

using namespace Spectrometer;
using SetupFixture::LogRecorder;
using TestSupport::FaultDisk;

// How long each kind of call is held, and the longest pause of the records allowed meanwhile:
// the records come every 100 ms; a loaded machine may delay one, a held call would stop them
// for the whole hold.
constexpr int kHoldMs = 4'000;
constexpr qint64 kLongestGapMs = 2'000;

// Arrival times of what one signal sends, on the test's thread.
class Arrivals
{
public:
    void arrived(qint64 ms) { m_times.append(ms); }
    int count() const { return m_times.size(); }
    // The longest pause between `from` and `to` (the edges counting as arrivals).
    qint64 longestGap(qint64 from, qint64 to) const
    {
        qint64 last = from;
        qint64 longest = 0;
        for (const qint64 time : m_times) {
            if (time < from || time > to) {
                continue;
            }
            longest = std::max(longest, time - last);
            last = time;
        }
        return std::max(longest, to - last);
    }

private:
    QList<qint64> m_times;
};

TEST(MeasurementOnAHeldDisk, NoCallTheDiskHoldsStopsTheRecordsOfTheDemo)
{
    SetupFixture::registerMetaTypes();
    FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QVariantMap demo = Spectrometer::readYamlFile(
        SetupFixture::copyDemo(dir, QStringLiteral("demo.measurementsetup"),
                               {{QStringLiteral("sequence"),
                                 QVariantList{QVariantList{"ions", 2}, QVariantList{"particles", 2},
                                              QVariantList{"offset", 2}}}}));
    QVariantMap output = demo.value(QStringLiteral("output")).toMap();
    output.insert(QStringLiteral("save_raw"), true);
    demo.insert(QStringLiteral("output"), output);
    const QString setupFile =
        SetupFixture::writeSetup(disk.path() + QStringLiteral("/held.measurementsetup"), demo);

    LogRecorder log;
    auto setup = std::make_unique<MeasurementSetup>(setupFile, true);
    QElapsedTimer clock;
    clock.start();
    Arrivals raw;
    Arrivals averages;
    QObject context;
    QObject::connect(setup->instrument(), &AbstractInstrument::measuredRecord, &context,
                     [&] { raw.arrived(clock.elapsed()); });
    QObject::connect(setup->dataproc(), &Dataproc::newFullRecord, &context,
                     [&] { averages.arrived(clock.elapsed()); });
    setup->start();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return raw.count() >= 20 && averages.count() >= 20; }, 60'000));

    TestSupport::HangGuard guard(disk, std::chrono::minutes(5));
    double flowTarget = 1.5;
    for (const FaultDisk::Call call : FaultDisk::allCalls()) {
        SCOPED_TRACE(FaultDisk::callName(call));
        const int rule = disk.injectFrom(call, FaultDisk::Fault::Hang, 1);
        // A new value to keep: the state file is written at the next opmode switch.
        flowTarget += 0.25;
        setup->varStore()->set(QStringLiteral("flow_target"), QVariantList{flowTarget});
        const qint64 from = clock.elapsed();
        QTest::qWait(kHoldMs);
        const qint64 to = clock.elapsed();
        disk.clearRules();
        EXPECT_LT(raw.longestGap(from, to), kLongestGapMs) << disk.seen(rule) << " calls held";
        EXPECT_LT(averages.longestGap(from, to), kLongestGapMs) << disk.seen(rule) << " calls held";
        // The disk answers again for a while.
        QTest::qWait(1000);
    }
    EXPECT_FALSE(guard.hadToRelease()) << "a thread waited for the disk";
    setup->stopAndWait();
    EXPECT_EQ(setup->linesLostAtStop(), 0);
}

} // namespace
