// The Kelmar processor's persistent values with the state file on a failing disk (delayfs,
// fault_disk.h), the store on the test's thread as on the window's. A call the disk holds for
// ever: the processor goes on making block records, the held write is said, and the stop ends.
// A read error at the load: the saved values are kept, read again, and added to.

#include "measurement/next_dataproc/next_dataproc.h"
#include "measurement/runtime/varstore.h"
#include "toval/yaml.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <memory>

#include "kelmar_fixture.h"
#include "support/fault_disk.h"
#include "support/hang_guard.h"
#include "support/qt_print.h"
#include "support/settle_file_jobs.h"

using namespace Spectrometer;
using namespace KelmarFixture;
using TestSupport::FaultDisk;

namespace {

constexpr int kFaultIons = 0;
constexpr int kFaultOffset = 2;
constexpr int kFaultBlockVariant = 1;
const QString kStateName = QStringLiteral("/setup.state");
const QString kStore = QStringLiteral("persistent variables");

class StateFileFaults : public ::testing::Test
{
protected:
    QString stateFile() const { return m_disk.path() + kStateName; }
    QString behind() const { return m_disk.backingPath() + kStateName; }

    void seed(const QByteArray &content)
    {
        QFile file(behind());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    // The store as the setup makes it, then the processor with a script that adds every final
    // record to "finals".
    void start()
    {
        m_store = std::make_shared<VarStore>(
            stateFile(), QVector<QPair<QString, QString>>{
                             {QStringLiteral("finals"), QStringLiteral("Final records")}});
        m_package = std::make_unique<TestPackage>(QStringLiteral("amend.lua"));
        m_definition = m_package->definition();
        m_processor = std::make_unique<NextDataproc>(settingsFor(m_definition), m_definition);
        // Samples come a second apart by both clocks, as from an instrument.
        const auto now = [this] {
            return PendingClock::TimePoint(std::chrono::microseconds(std::llround(m_t * 1e6)));
        };
        m_processor->setClock(now);
        m_processor->setArrivalClock(now);
        m_processor->setVarStore(m_store);
        m_sink.attach(*m_processor);
    }

    // Three samples of ions, then three of the offset: the ions block before is made final and
    // the script counts it.
    void pushCycle()
    {
        for (const int opmode :
             {kFaultIons, kFaultIons, kFaultIons, kFaultOffset, kFaultOffset, kFaultOffset}) {
            m_t += 1.0;
            m_processor->pushPackedRecord(
                sample(m_definition, at(m_t), opmode,
                       {{QStringLiteral("i_pos"), {100.0 + m_t, 2.0 * m_t}},
                        {QStringLiteral("u_pos"), {1.0, 1.0}}}));
        }
    }

    int blockRecords() const { return int(m_sink.freshOf(kFaultBlockVariant).size()); }
    int finalBlocks() const { return int(m_sink.updatedOf(kFaultBlockVariant).size()); }

    bool said(const QString &prefix) const
    {
        for (const QString &message : m_log.messages(kStore)) {
            if (message.startsWith(prefix)) {
                return true;
            }
        }
        return false;
    }

    // The file's "finals" as the disk holds it, read behind the faults.
    double savedFinals() const
    {
        const QVariantList documents = Toval::readYamlFile(behind());
        return documents.value(0)
            .toMap()
            .value(QStringLiteral("finals"))
            .toList()
            .value(0, -1.0)
            .toDouble();
    }

    void stop()
    {
        m_processor.reset();
        m_store.reset();
    }

    FaultDisk m_disk;
    LogCapture m_log;
    std::unique_ptr<TestPackage> m_package;
    KelmarDefinition m_definition;
    RecordSink m_sink;
    double m_t = 0.0;
    std::shared_ptr<VarStore> m_store;
    std::unique_ptr<NextDataproc> m_processor;
};

class HeldStateFileCall : public StateFileFaults,
                          public ::testing::WithParamInterface<FaultDisk::Call>
{
};

// Every call of a kind on the state file's disk held for ever while the processor runs: no call
// of the processor or of its store waits for it. A call the keeper's write makes is
// said within seconds; at the stop the last values wait behind it, and reach the file once the
// disk answers.
TEST_P(HeldStateFileCall, NeitherStopsTheBlockRecordsNorGoesUnsaid)
{
    FAULT_DISK_OR_SKIP(m_disk);
    seed("finals: [500.0]\n");
    start();
    m_store->keeper()->setSilentMs(1000);
    pushCycle();
    pushCycle();
    TestSupport::settleFileJobs();
    ASSERT_GT(finalBlocks(), 0);
    ASSERT_EQ(savedFinals(), 500.0 + finalBlocks());

    // Every path of the disk: the setup's folder, the state file and its temporaries.
    const int rule = m_disk.injectFrom(GetParam(), FaultDisk::Fault::Hang, 1);
    TestSupport::HangGuard guard(m_disk, std::chrono::seconds(60));
    const int blocksBefore = blockRecords();
    const QString unanswered =
        QStringLiteral("The state file %1 has not been written for ").arg(stateFile());
    // Records a second apart by their times, a cycle every tenth of a second or so here; the
    // hold is said after a second.
    int cycles = 0;
    const bool held = QTest::qWaitFor(
        [&] {
            pushCycle();
            ++cycles;
            return cycles >= 30 && (m_disk.seen(rule) == 0 || said(unanswered));
        },
        30'000);
    EXPECT_TRUE(held) << m_disk.seen(rule) << " calls held\n"
                      << m_log.messages(kStore).size() << " store lines";
    // Two block records a cycle, ions and offset, each made final a cycle later and counted.
    EXPECT_EQ(blockRecords() - blocksBefore, 2 * cycles);
    EXPECT_EQ(m_store->value(QStringLiteral("finals")),
              QVariant(QVariantList{500.0 + finalBlocks()}));

    // The stop while the disk holds the call waits for nothing; the last values wait on the
    // file's lane for the disk.
    stop();
    EXPECT_FALSE(guard.hadToRelease()) << "the processor or its store waited for the disk";
    m_disk.clearRules();
    TestSupport::settleFileJobs();
    EXPECT_EQ(savedFinals(), 500.0 + finalBlocks());
}

INSTANTIATE_TEST_SUITE_P(Calls, HeldStateFileCall, ::testing::ValuesIn(FaultDisk::allCalls()),
                         [](const ::testing::TestParamInfo<FaultDisk::Call> &param) {
                             return std::string(FaultDisk::callName(param.param));
                         });

class UnreadStateFile : public StateFileFaults,
                        public ::testing::WithParamInterface<FaultDisk::Call>
{
};

// One read error at the load: the saved count is kept (a write meanwhile writes nothing), read
// again, takes the place of a value set meanwhile, and is added to.
TEST_P(UnreadStateFile, KeepsTheSavedValuesReadsThemAgainAndAddsToThem)
{
    FAULT_DISK_OR_SKIP(m_disk);
    const QByteArray saved = "finals: [500.0]\n";
    seed(saved);
    m_disk.inject(GetParam(), FaultDisk::Fault::Eio, 1, kStateName);
    start();
    EXPECT_TRUE(said(QStringLiteral("The saved values in %1 could not be read (%2); they are kept "
                                    "and read again at ")
                         .arg(stateFile(), QString::fromLocal8Bit(std::strerror(EIO)))))
        << m_log.messages(kStore).size() << " store lines";
    EXPECT_FALSE(m_store->value(QStringLiteral("finals")).isValid());

    // Set meanwhile, as from the parameter window: nothing is written over the unread file.
    QSignalSpy changes(m_store.get(), &VarStore::valueChanged);
    m_store->set(QStringLiteral("finals"), QVariantList{7.0});
    m_store->write();
    TestSupport::settleFileJobs();
    QFile file(behind());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), saved);

    m_store->keeper()->setRetryMs(100);
    m_store->write();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return said(QStringLiteral("The saved values in %1 were read").arg(stateFile())); },
        30'000));
    EXPECT_TRUE(said(QStringLiteral("Values set while the saved values in %1 could not be read "
                                    "were replaced by the saved ones: finals")
                         .arg(stateFile())));
    EXPECT_EQ(m_store->value(QStringLiteral("finals")), QVariant(QVariantList{500.0}));
    // The driver hears of it, and passes it on to the instrument.
    ASSERT_EQ(changes.size(), 2);
    EXPECT_EQ(changes.at(1).at(1), QVariant(QVariantList{500.0}));

    for (int i = 0; i < 5; ++i) {
        pushCycle();
    }
    const int finals = finalBlocks();
    ASSERT_GT(finals, 0);
    stop();
    TestSupport::settleFileJobs();
    // The destructor finalised what was pending: those finals count too.
    EXPECT_EQ(savedFinals(), 500.0 + finalBlocks()) << finals << " finals before the stop";
}

// A disk that never lets the file be read during the run: after the stop the file is as it was,
// and that the run's values were not saved is said.
TEST_P(UnreadStateFile, IsNeverWrittenOverWhileItCannotBeRead)
{
    FAULT_DISK_OR_SKIP(m_disk);
    const QByteArray saved = "finals: [500.0]\n";
    seed(saved);
    const int rule = m_disk.injectFrom(GetParam(), FaultDisk::Fault::Eio, 1, kStateName);
    start();
    m_store->keeper()->setRetryMs(100);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            pushCycle();
            return m_disk.seen(rule) >= 3;
        },
        30'000));
    EXPECT_GT(finalBlocks(), 0);
    stop();
    TestSupport::settleFileJobs();
    QFile file(behind());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), saved);
    EXPECT_TRUE(said(QStringLiteral("The values of this run were not saved: the saved values in "
                                    "%1 could not be read")
                         .arg(stateFile())));
}

INSTANTIATE_TEST_SUITE_P(Calls, UnreadStateFile,
                         ::testing::Values(FaultDisk::Call::Open, FaultDisk::Call::Read),
                         [](const ::testing::TestParamInfo<FaultDisk::Call> &param) {
                             return std::string(FaultDisk::callName(param.param));
                         });

} // namespace
