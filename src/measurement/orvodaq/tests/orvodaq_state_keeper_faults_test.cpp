// The driver's state file on a failing disk (delayfs, fault_disk.h). A call of its write held as
// on a share that stopped answering: the driver measures on and says within seconds that the disk
// does not answer, and the values are written once it answers. A read that failed at the load:
// the saved values are kept (nothing is written over them), read again, and taken over.

#include "measurement/orvodaq/gvtn_loader.h"
#include "measurement/orvodaq/orvodaq_instrument.h"
#include "measurement/orvodaq/tests/orvodaq_test_support.h"
#include "support/fault_disk.h"
#include "support/hang_guard.h"
#include "support/qt_print.h"
#include "support/settle_file_jobs.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace {

using namespace Spectrometer;
using namespace OrvoDaqTest;
using TestSupport::FaultDisk;

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

class OrvoDaqStateKeeperFaultsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        registerMeasurementMetaTypes();
        auto pack = Toval::openPack(kFixture);
        pack->name = QStringLiteral("orvo");
        m_pack = pack;
        const GvtnLoader loader(pack);
        m_settings = loader.settings;
        m_settings.simulate = true;
        m_settings.stateFile = m_disk.path() + QStringLiteral("/setup-sim.state");
        m_metadata = std::make_shared<RecordMetadata>(loader.metadata);
    }

    std::unique_ptr<OrvoDaqInstrument> makeDriver()
    {
        auto driver = std::make_unique<OrvoDaqInstrument>(m_settings, m_metadata, m_pack);
        driver->setConfiguration(
            {{QStringLiteral("simulated_period"), 100},
             {QStringLiteral("sequence"),
              QVariantList{QVariant(QVariantList{QStringLiteral("ions"), 3600})}}},
            false, {});
        QCoreApplication::processEvents();
        return driver;
    }

    QString behind() const { return m_disk.backingPath() + QStringLiteral("/setup-sim.state"); }

    // Waits, handling events, until a logged line starts with `prefix`.
    bool waitForLine(const QString &prefix, int ms = 60'000)
    {
        return QTest::qWaitFor([&] { return m_log.count(prefix) > 0; }, ms);
    }

    FaultDisk m_disk;
    std::shared_ptr<Toval::PackLoader> m_pack;
    OrvoDaqSettings m_settings;
    std::shared_ptr<RecordMetadata> m_metadata;
    LogCapture m_log;
};

class HeldStateFileCall : public OrvoDaqStateKeeperFaultsTest,
                          public ::testing::WithParamInterface<FaultDisk::Call>
{
};

TEST_P(HeldStateFileCall, NeitherStopsTheMeasurementNorGoesUnsaid)
{
    FAULT_DISK_OR_SKIP(m_disk);
    {
        QFile seed(behind());
        ASSERT_TRUE(seed.open(QIODevice::WriteOnly));
        seed.write("[General]\nheater=1\nunrelated=7\n");
    }
    auto driver = makeDriver();
    ASSERT_EQ(driver->previousDiagValues()(kHeaterIndex), 1.0);
    // The held write is said after the keeper's 5 s: a driver held by it would miss ticks that
    // long, which stands apart from a tick a loaded machine delayed.
    driver->stateKeeper().setSilentMs(OrvoDaqStateKeeper::kSilentMs);

    // Every record's arrival, from the held save on.
    QElapsedTimer clock;
    clock.start();
    QList<qint64> arrivals;
    QObject context;
    QObject::connect(driver.get(), &AbstractInstrument::measuredRecord, &context,
                     [&] { arrivals.append(clock.elapsed()); });
    driver->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return arrivals.size() >= 3; }, 30'000));

    // The start's own save (the defaults of values the file lacked) is done.
    TestSupport::settleFileJobs();
    const QByteArray before = contentOf(behind());
    // The temporary's name begins with the state file's; a rename matches by either name.
    const int rule = m_disk.injectFrom(GetParam(), FaultDisk::Fault::Hang, 1,
                                       QStringLiteral("/setup-sim.state*"));
    TestSupport::HangGuard guard(m_disk, std::chrono::seconds(30));
    driver->setPreviousDiagValue(kHeaterIndex, 2.0);
    arrivals.clear();
    clock.restart();
    driver->savePersistentValues();
    EXPECT_TRUE(waitForLine(
        QStringLiteral("The state file %1 has not been written for ").arg(m_settings.stateFile)))
        << m_log.messages().join('\n').toStdString();
    EXPECT_GE(m_disk.seen(rule), 1U);
    // Measured on meanwhile, every tenth of a second; a loaded machine may delay a tick, never
    // by the held call's time.
    const qint64 heldFor = clock.elapsed();
    ASSERT_GE(arrivals.size(), 2);
    qint64 longestGap = std::max(arrivals.first(), heldFor - arrivals.last());
    for (int i = 1; i < arrivals.size(); ++i) {
        longestGap = std::max(longestGap, arrivals[i] - arrivals[i - 1]);
    }
    EXPECT_LT(longestGap, 4000) << "after " << heldFor << " ms held";
    EXPECT_FALSE(guard.hadToRelease()) << "the driver waited for the disk";
    EXPECT_EQ(contentOf(behind()), before);

    // The disk answers: the values are written, and that is said.
    m_disk.clearRules();
    EXPECT_TRUE(
        waitForLine(QStringLiteral("The state file %1 answered after ").arg(m_settings.stateFile)));
    driver->stop();
    driver.reset();
    TestSupport::settleFileJobs();
    const QSettings state(behind(), QSettings::IniFormat);
    EXPECT_EQ(state.value(QStringLiteral("heater")).toDouble(), 2.0);
    EXPECT_EQ(state.value(QStringLiteral("unrelated")).toInt(), 7);
}

INSTANTIATE_TEST_SUITE_P(Calls, HeldStateFileCall,
                         ::testing::Values(FaultDisk::Call::Open, FaultDisk::Call::Write,
                                           FaultDisk::Call::Fsync, FaultDisk::Call::Rename,
                                           FaultDisk::Call::Flush),
                         [](const ::testing::TestParamInfo<FaultDisk::Call> &param) {
                             return std::string(FaultDisk::callName(param.param));
                         });

class UnreadStateFile : public OrvoDaqStateKeeperFaultsTest,
                        public ::testing::WithParamInterface<FaultDisk::Call>
{
};

// A read error at the load, gone by the retry: the saved values are kept meanwhile (a save
// writes nothing), then read and measured with, and written back at the end with the run's.
TEST_P(UnreadStateFile, KeepsTheSavedValuesAndReadsThemAgain)
{
    FAULT_DISK_OR_SKIP(m_disk);
    const QByteArray saved = "[General]\nflow_target=1.75\nunrelated=7\n";
    {
        QFile seed(behind());
        ASSERT_TRUE(seed.open(QIODevice::WriteOnly));
        seed.write(saved);
    }
    m_disk.inject(GetParam(), FaultDisk::Fault::Eio, 1, QStringLiteral("/setup-sim.state"));
    auto driver = makeDriver();
    const QString line =
        QStringLiteral("The saved values in %1 could not be read (%2); they are kept and read "
                       "again at ")
            .arg(m_settings.stateFile, QString::fromLocal8Bit(std::strerror(EIO)));
    EXPECT_EQ(m_log.count(line), 1) << m_log.messages().join('\n').toStdString();
    EXPECT_EQ(driver->previousDiagValues()(kFlowTargetIndex), 1.5);

    driver->setPreviousDiagValue(kHeaterIndex, 2.0);
    driver->savePersistentValues();
    TestSupport::settleFileJobs();
    EXPECT_EQ(contentOf(behind()), saved);

    driver->stateKeeper().setRetryMs(100);
    driver->start();
    EXPECT_TRUE(
        waitForLine(QStringLiteral("The saved values in %1 were read").arg(m_settings.stateFile)));
    EXPECT_EQ(driver->previousDiagValues()(kFlowTargetIndex), 1.75);
    driver->stop();
    driver.reset();
    TestSupport::settleFileJobs();
    const QSettings state(behind(), QSettings::IniFormat);
    EXPECT_EQ(state.value(QStringLiteral("flow_target")).toDouble(), 1.75);
    EXPECT_EQ(state.value(QStringLiteral("heater")).toDouble(), 2.0);
    EXPECT_EQ(state.value(QStringLiteral("unrelated")).toInt(), 7);
}

// A disk that never lets the file be read during the run: after the stop the file is as it was.
TEST_P(UnreadStateFile, IsNeverWrittenOverWhileItCannotBeRead)
{
    FAULT_DISK_OR_SKIP(m_disk);
    const QByteArray saved = "[General]\nflow_target=1.75\nunrelated=7\n";
    {
        QFile seed(behind());
        ASSERT_TRUE(seed.open(QIODevice::WriteOnly));
        seed.write(saved);
    }
    const int rule =
        m_disk.injectFrom(GetParam(), FaultDisk::Fault::Eio, 1, QStringLiteral("/setup-sim.state"));
    auto driver = makeDriver();
    driver->stateKeeper().setRetryMs(100);
    driver->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_disk.seen(rule) >= 3; }, 30'000));
    driver->setPreviousDiagValue(kHeaterIndex, 2.0);
    driver->savePersistentValues();
    driver->stop();
    driver.reset();
    TestSupport::settleFileJobs();
    EXPECT_EQ(contentOf(behind()), saved);
    EXPECT_EQ(m_log.count(QStringLiteral("The values of this run were not saved: the saved "
                                         "values in %1 could not be read")
                              .arg(m_settings.stateFile)),
              1);
}

INSTANTIATE_TEST_SUITE_P(Calls, UnreadStateFile,
                         ::testing::Values(FaultDisk::Call::Open, FaultDisk::Call::Read),
                         [](const ::testing::TestParamInfo<FaultDisk::Call> &param) {
                             return std::string(FaultDisk::callName(param.param));
                         });

// The user script on a disk that holds its open or its read, at the first start and when the
// user runs it: the driver measures on, says within seconds that the disk does not answer, and
// runs the script once it has been read.
class HeldUserScript : public ::testing::TestWithParam<FaultDisk::Call>
{
};

TEST_P(HeldUserScript, IsRunOnceReadWhileTheDriverMeasuresOn)
{
    registerMeasurementMetaTypes();
    FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    const QString name = QStringLiteral("/setup.measurement.lua");
    {
        QFile script(disk.backingPath() + name);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("runs = (runs or '') .. tessaro.context .. ';'\n");
    }
    const auto pack = Toval::openPack(QStringLiteral(TESSARO_TEST_DATA_DIR "/scripts/orvo_slots"));
    const GvtnLoader loader(pack);
    OrvoDaqSettings settings = loader.settings;
    settings.simulate = true;
    auto driver = std::make_unique<OrvoDaqInstrument>(
        settings, std::make_shared<RecordMetadata>(loader.metadata), pack);
    driver->setConfiguration({{QStringLiteral("simulated_period"), 100},
                              {QStringLiteral("sequence"),
                               QVariantList{QVariant(QVariantList{QStringLiteral("ions"), 3600})}}},
                             false, {});
    QCoreApplication::processEvents();
    driver->setUserScript(disk.path() + name);
    const auto runs = [&] { return driver->runScript("return runs").toList().value(0).toString(); };
    LogCapture log;
    const QString unanswered =
        QStringLiteral("The user script '%1' has not been read for ").arg(disk.path() + name);

    QElapsedTimer clock;
    clock.start();
    QList<qint64> arrivals;
    QObject context;
    QObject::connect(driver.get(), &AbstractInstrument::measuredRecord, &context,
                     [&] { arrivals.append(clock.elapsed()); });
    const auto longestGap = [&] {
        qint64 longest = arrivals.value(0, clock.elapsed());
        for (int i = 1; i < arrivals.size(); ++i) {
            longest = std::max(longest, arrivals[i] - arrivals[i - 1]);
        }
        return std::max(longest, clock.elapsed() - arrivals.value(arrivals.size() - 1));
    };

    for (const QByteArray &stage : {QByteArray("init"), QByteArray("manual")}) {
        SCOPED_TRACE(stage.constData());
        const int rule = disk.injectFrom(GetParam(), FaultDisk::Fault::Hang, 1, name);
        TestSupport::HangGuard guard(disk, std::chrono::seconds(60));
        arrivals.clear();
        clock.restart();
        std::optional<bool> ran;
        const int said = log.count(unanswered);
        if (stage == "init") {
            driver->start();
        } else {
            driver->runUserScript(stage, [&](bool done) { ran = done; });
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return log.count(unanswered) > said; }, 30'000))
            << log.messages().join('\n').toStdString();
        EXPECT_GE(disk.seen(rule), 1U);
        // Measured on meanwhile, every tenth of a second: a driver held by the disk would have
        // missed the 5 s until the line.
        EXPECT_GE(arrivals.size(), 2);
        EXPECT_LT(longestGap(), 4000);
        EXPECT_FALSE(ran.has_value());

        disk.clearRules();
        EXPECT_TRUE(QTest::qWaitFor([&] { return runs().endsWith(stage + ';'); }, 30'000))
            << runs().toStdString();
        EXPECT_FALSE(guard.hadToRelease()) << "the driver waited for the disk";
        if (stage == "manual") {
            EXPECT_TRUE(QTest::qWaitFor([&] { return ran.has_value(); }, 10'000));
            EXPECT_TRUE(ran.value_or(false));
        }
        EXPECT_EQ(
            log.count(
                QStringLiteral("The user script '%1' was read after ").arg(disk.path() + name)),
            stage == "init" ? 1 : 2);
    }
    EXPECT_EQ(runs(), QStringLiteral("init;manual;"));
    driver->stop();
}

INSTANTIATE_TEST_SUITE_P(Calls, HeldUserScript,
                         ::testing::Values(FaultDisk::Call::Open, FaultDisk::Call::Read),
                         [](const ::testing::TestParamInfo<FaultDisk::Call> &param) {
                             return std::string(FaultDisk::callName(param.param));
                         });

// A reload of the package's script while the package's disk holds the script's open or read: the
// driver measures on with the script it has, says within seconds that the package has not been
// read, and reloads once it has been.
class HeldPackageScript : public ::testing::TestWithParam<FaultDisk::Call>
{
};

TEST_P(HeldPackageScript, IsReloadedOnceReadWhileTheOldOneRunsOn)
{
    registerMeasurementMetaTypes();
    FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    const QString source = QStringLiteral(TESSARO_TEST_DATA_DIR "/scripts/orvo_slots");
    ASSERT_TRUE(QDir().mkpath(disk.backingPath() + QStringLiteral("/pack")));
    for (const QString &file : QDir(source).entryList(QDir::Files)) {
        ASSERT_TRUE(
            QFile::copy(source + '/' + file, disk.backingPath() + QStringLiteral("/pack/") + file));
    }
    const auto pack = Toval::openPack(disk.path() + QStringLiteral("/pack"));
    const GvtnLoader loader(pack);
    OrvoDaqSettings settings = loader.settings;
    settings.simulate = true;
    auto driver = std::make_unique<OrvoDaqInstrument>(
        settings, std::make_shared<RecordMetadata>(loader.metadata), pack);
    driver->setConfiguration({{QStringLiteral("simulated_period"), 100},
                              {QStringLiteral("sequence"),
                               QVariantList{QVariant(QVariantList{QStringLiteral("ions"), 3600})}}},
                             false, {});
    QCoreApplication::processEvents();
    const auto result = [&](const QByteArray &code) {
        return driver->runScript(code).toList().value(0).toString();
    };
    LogCapture log;
    driver->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return result("return starts") == "1"; }, 30'000));
    // Only the state the package's script ran in holds it.
    result("marker = 'old'");

    QElapsedTimer clock;
    clock.start();
    QList<qint64> arrivals;
    QObject context;
    QObject::connect(driver.get(), &AbstractInstrument::measuredRecord, &context,
                     [&] { arrivals.append(clock.elapsed()); });
    const int rule = disk.injectFrom(GetParam(), FaultDisk::Fault::Hang, 1,
                                     QStringLiteral("/pack/measurement_init.lua"));
    TestSupport::HangGuard guard(disk, std::chrono::seconds(60));
    driver->reloadScript();
    const QString unanswered = QStringLiteral("The instrument package '%1' has not been read for ")
                                   .arg(disk.path() + QStringLiteral("/pack"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return log.count(unanswered) == 1; }, 30'000))
        << log.messages().join('\n').toStdString();
    EXPECT_GE(disk.seen(rule), 1U);
    // Measured on meanwhile, every tenth of a second, with the old script: a driver held by the
    // disk would have missed the 5 s until the line.
    EXPECT_GE(arrivals.size(), 2);
    qint64 longest = arrivals.value(0, clock.elapsed());
    for (int i = 1; i < arrivals.size(); ++i) {
        longest = std::max(longest, arrivals[i] - arrivals[i - 1]);
    }
    EXPECT_LT(std::max(longest, clock.elapsed() - arrivals.value(arrivals.size() - 1)), 4000);
    EXPECT_EQ(result("return marker"), QStringLiteral("old"));

    disk.clearRules();
    // A fresh state, in which the package's script ran.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return result("return marker") == QString() && result("return starts") != QString();
        },
        30'000))
        << result("return marker").toStdString();
    EXPECT_FALSE(guard.hadToRelease()) << "the driver waited for the disk";
    EXPECT_EQ(log.count(QStringLiteral("The instrument package '%1' was read after ")
                            .arg(disk.path() + QStringLiteral("/pack"))),
              1);
    EXPECT_EQ(log.count(unanswered), 1);
    driver->stop();
}

INSTANTIATE_TEST_SUITE_P(Calls, HeldPackageScript,
                         ::testing::Values(FaultDisk::Call::Open, FaultDisk::Call::Read),
                         [](const ::testing::TestParamInfo<FaultDisk::Call> &param) {
                             return std::string(FaultDisk::callName(param.param));
                         });

} // namespace
