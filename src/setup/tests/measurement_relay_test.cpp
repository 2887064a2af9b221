#include "setup/measurement_relay.h"

#include "setup/measurement_setup.h"
#include "setup/tests/setup_fixture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

namespace {

using namespace Spectrometer;

QVariantList shortCycle()
{
    return QVariantList{QVariant(QVariantList{"ions", 2}), QVariant(QVariantList{"offset", 2})};
}

class MeasurementRelayTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetupFixture::registerMetaTypes();
        ASSERT_TRUE(m_dir.isValid());
        m_setup = std::make_unique<MeasurementSetup>(
            SetupFixture::copyDemo(m_dir, QStringLiteral("demo.measurementsetup"),
                                   {{QStringLiteral("sequence"), shortCycle()},
                                    {QStringLiteral("default_offset_duration"), 2}}),
            true);
    }

    QTemporaryDir m_dir;
    std::unique_ptr<MeasurementSetup> m_setup;
};

// A running demo's states and records arrive in the relay's thread as its own signals.
TEST_F(MeasurementRelayTest, ForwardsWhatTheComponentsSendIntoItsThread)
{
    SetupFixture::LogRecorder log;
    MeasurementRelay relay(*m_setup);
    // Every signal it carries matches its own.
    EXPECT_FALSE(log.atOrAbove(3).contains(QStringLiteral("Possible software bug")))
        << log.atOrAbove(3).toStdString();
    QSignalSpy states(&relay, &MeasurementRelay::instrumentStateChanged);
    QSignalSpy statuses(&relay, &MeasurementRelay::sequenceStatusChanged);
    QSignalSpy raw(&relay, &MeasurementRelay::rawRecordMeasured);
    QSignalSpy records(&relay, &MeasurementRelay::fullRecordAdded);
    QSignalSpy listening(&relay, &MeasurementRelay::remoteListeningChanged);
    QThread *deliveredIn = nullptr;
    QObject::connect(&relay, &MeasurementRelay::fullRecordAdded, &relay,
                     [&] { deliveredIn = QThread::currentThread(); });
    m_setup->start();
    // The raw record and the records made of it come from two threads: either may come first.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !records.isEmpty() && !raw.isEmpty(); }, 60'000));
    EXPECT_FALSE(states.isEmpty());
    EXPECT_FALSE(statuses.isEmpty());
    EXPECT_EQ(deliveredIn, QThread::currentThread());
    // The remote server, on a thread of its own, tells where its clients connect.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !listening.isEmpty(); }, 60'000));
    EXPECT_EQ(listening.last().first().value<RemoteListening>().localPath,
              m_setup->remoteServer()->listening().localPath);
    EXPECT_FALSE(m_setup->remoteServer()->listening().localPath.isEmpty());
    const auto record = records.first().first().value<FullRecordPointer>();
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->head);
    m_setup->stopAndWait();
}

// What the components sent before the relay went is never delivered: the next setup's window
// gets nothing of this one.
TEST_F(MeasurementRelayTest, DeliveriesStillQueuedDieWithTheRelay)
{
    auto relay = std::make_unique<MeasurementRelay>(*m_setup);
    int delivered = 0;
    QObject receiver;
    QObject::connect(relay.get(), &MeasurementRelay::rawRecordMeasured, &receiver,
                     [&] { ++delivered; });
    // Told in the instrument's thread after the relay's delivery is posted (connected later).
    QSemaphore sent;
    QObject::connect(
        m_setup->instrument(), &AbstractInstrument::measuredRecord, m_setup->instrument(),
        [&] { sent.release(); }, Qt::DirectConnection);
    m_setup->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return delivered > 0; }, 60'000));
    // Without handling events here, one more record is sent, so its delivery is queued.
    sent.acquire(sent.available());
    ASSERT_TRUE(sent.tryAcquire(1, 60'000));
    const int before = delivered;
    relay.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(delivered, before);
    m_setup->stopAndWait();
}

} // namespace
