// The setup's load on a disk that fails or does not answer (delayfs, fault_disk.h): a folder
// that cannot be listed is named, never taken for an empty one, and a file or folder that holds
// the load is named in the log within seconds, as the measurement's own folders are.

#include "setup/measurement_setup.h"
#include "setup/tests/measurement_setup_fixture.h"
#include "setup/tests/setup_fixture.h"
#include "support/error_message.h"
#include "support/fault_disk.h"
#include "support/hang_guard.h"
#include "support/qt_print.h"
#include "support/sanitized_build.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace {

using namespace Spectrometer;
using SetupFixture::LogRecorder;
using TestSupport::FaultDisk;

constexpr int kWarning = Log::levelNumber(Log::Level::Warning);
constexpr int kError = Log::levelNumber(Log::Level::Error);

class MeasurementSetupLoadTest : public SetupFixture::MeasurementSetupTest
{
};

TEST_F(MeasurementSetupLoadTest, AnInvertersFolderWithoutInvertersIsSaid)
{
    const QString empty = m_dir.filePath(QStringLiteral("inverters"));
    ASSERT_TRUE(QDir().mkpath(empty));
    SetupFixture::writeFile(empty + QStringLiteral("/notes.txt"), "no inverter here\n");
    LogRecorder log;
    const auto setup = load(orvoSetup({{"inverters", empty}}));
    EXPECT_TRUE(setup->spectrumInfos().isEmpty());
    EXPECT_TRUE(log.contains(kWarning, QStringLiteral("No inverter found in %1: no spectra will "
                                                      "be made")
                                           .arg(empty)))
        << log.atOrAbove(kWarning).toStdString();
}

// The Orvo setup with its inverters on a failing disk: a listing that fails once is tried again
// and costs nothing; one that keeps failing is named with the system's reason, and the setup
// says it makes no spectra.
TEST_F(MeasurementSetupLoadTest, AnInvertersFolderThatCannotBeListedIsNamed)
{
    FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    SetupFixture::copyFolder(SetupFixture::kInverters,
                             disk.backingPath() + QStringLiteral("/inverters"));
    const QString inverters = disk.path() + QStringLiteral("/inverters");
    {
        disk.inject(FaultDisk::Call::Readdir, FaultDisk::Fault::Eio, 1,
                    QStringLiteral("/inverters"));
        LogRecorder log;
        const auto setup = load(orvoSetup({{"inverters", inverters}}));
        EXPECT_EQ(setup->spectrumInfos().size(), 1);
        EXPECT_EQ(log.atOrAbove(kWarning), QString());
    }
    disk.clearRules();
    disk.injectFrom(FaultDisk::Call::Readdir, FaultDisk::Fault::Eio, 1,
                    QStringLiteral("/inverters"));
    LogRecorder log;
    const auto setup = load(orvoSetup({{"inverters", inverters}}));
    EXPECT_TRUE(setup->spectrumInfos().isEmpty());
    EXPECT_TRUE(log.contains(
        kError, QStringLiteral("Errors reading inverters:\nCould not list the folder \"%1\": "
                               "Input/output error")
                    .arg(inverters)))
        << log.atOrAbove(kWarning).toStdString();
    EXPECT_TRUE(log.contains(
        kWarning,
        QStringLiteral("No inverter found in %1: no spectra will be made").arg(inverters)));
}

// A package whose folder cannot be listed would run without its files: a listing that fails
// once is tried again; one that keeps failing fails the load, naming the folder and the reason.
TEST_F(MeasurementSetupLoadTest, APackageFolderThatCannotBeListedIsNamed)
{
    FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    SetupFixture::copyFolder(SetupFixture::kOrvoPackage,
                             disk.backingPath() + QStringLiteral("/package"));
    const QString package = disk.path() + QStringLiteral("/package");
    disk.inject(FaultDisk::Call::Readdir, FaultDisk::Fault::Eio, 1, QStringLiteral("/package"));
    EXPECT_NO_THROW(load(orvoSetup({{"spectrometer", package}})));
    disk.clearRules();
    disk.injectFrom(FaultDisk::Call::Readdir, FaultDisk::Fault::Eio, 1, QStringLiteral("/package"));
    EXPECT_EQ(loadError(orvoSetup({{"spectrometer", package}})),
              QStringLiteral("Could not list the folder \"%1\": Input/output error").arg(package));
}

// A setup file the disk fails to give is told as the I/O error it is, never as a file that does
// not exist or is no setup; a read that fails once is tried again.
TEST_F(MeasurementSetupLoadTest, ASetupFileThatCannotBeReadIsAnIoError)
{
    FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    const QString name = QStringLiteral("io.measurementsetup");
    SetupFixture::writeSetup(disk.backingPath() + QLatin1Char('/') + name, orvoSetup());
    const QString file = disk.path() + QLatin1Char('/') + name;
    const QString pattern = QLatin1Char('/') + name;
    disk.inject(FaultDisk::Call::Read, FaultDisk::Fault::Eio, 1, pattern);
    EXPECT_NO_THROW(MeasurementSetup(file, true));
    for (const FaultDisk::Call call : {FaultDisk::Call::Read, FaultDisk::Call::Getattr}) {
        SCOPED_TRACE(FaultDisk::callName(call));
        disk.clearRules();
        disk.injectFrom(call, FaultDisk::Fault::Eio, 1, pattern);
        EXPECT_EQ(TestSupport::messageOf<ConfigurationError>([&] { MeasurementSetup(file, true); }),
                  QStringLiteral("Could not open file '%1': Input/output error").arg(file));
        EXPECT_TRUE(setupFileMayExist(file));
    }
    disk.clearRules();
    EXPECT_FALSE(setupFileMayExist(disk.path() + QStringLiteral("/missing.measurementsetup")));
}

struct HeldPlace
{
    const char *name;
    // Below the disk; every call on it (and below it) is held from the start.
    const char *pattern;
    // The subject of the warning, %1 the disk.
    const char *subject;
};

class HeldLoad : public SetupFixture::MeasurementSetupTest,
                 public ::testing::WithParamInterface<HeldPlace>
{
};

// Every call on one of the load's files or folders held from the start: the load waits, and
// within seconds the log names what it waits for; once the disk answers, the load ends.
TEST_P(HeldLoad, NamesWhatTheLoadWaitsFor)
{
    const HeldPlace &place = GetParam();
    FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    SetupFixture::copyFolder(SetupFixture::kInverters,
                             disk.backingPath() + QStringLiteral("/inverters"));
    SetupFixture::copyFolder(SetupFixture::kOrvoPackage,
                             disk.backingPath() + QStringLiteral("/package"));
    const QString setupFile = SetupFixture::writeSetup(
        disk.backingPath() + QStringLiteral("/held.measurementsetup"),
        orvoSetup({{"spectrometer", disk.path() + QStringLiteral("/package")},
                   {"inverters", disk.path() + QStringLiteral("/inverters")}}));
    for (const FaultDisk::Call call : FaultDisk::allCalls()) {
        ASSERT_GE(disk.inject(FaultDisk::Rule{call, FaultDisk::Fault::Hang, 1, 0,
                                              QLatin1String(place.pattern), -1}),
                  0);
    }
    const QString subject = QString::fromLatin1(place.subject).arg(disk.path());
    const QString silence = QStringLiteral("%1 has not answered for 5 s").arg(subject);

    TestSupport::HangGuard guard(disk, std::chrono::minutes(2));
    LogRecorder log;
    std::unique_ptr<MeasurementSetup> setup;
    QString failure;
    QThread *home = QThread::currentThread();
    std::unique_ptr<QThread> loading(QThread::create([&] {
        try {
            setup = std::make_unique<MeasurementSetup>(
                disk.path() + QStringLiteral("/held.measurementsetup"), true);
            setup->handOverTo(home);
        } catch (const std::exception &e) {
            failure = Toval::errorText(e);
        }
    }));
    loading->start();
    const bool said = QTest::qWaitFor([&] { return log.contains(kWarning, silence); },
                                      15'000 * TestSupport::kTimeScale);
    EXPECT_TRUE(said) << log.atOrAbove(7).toStdString();
    EXPECT_FALSE(loading->isFinished()) << "the load did not wait for the disk";
    disk.clearRules();
    disk.release();
    ASSERT_TRUE(loading->wait(60'000 * TestSupport::kTimeScale));
    EXPECT_EQ(failure, QString());
    EXPECT_TRUE(setup);
    const std::vector<LogRecorder::Line> lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const LogRecorder::Line &line) {
        return line.message.startsWith(subject + QStringLiteral(" answered after "));
    }));
    EXPECT_FALSE(guard.hadToRelease());
}

INSTANTIATE_TEST_SUITE_P(
    Places, HeldLoad,
    ::testing::Values(HeldPlace{"setup_file", "/held.measurementsetup",
                                "The setup file %1/held.measurementsetup"},
                      HeldPlace{"package_folder", "/package*", "The package folder %1/package"},
                      HeldPlace{"inverters_folder", "/inverters*",
                                "The inverters folder %1/inverters"}),
    [](const ::testing::TestParamInfo<HeldPlace> &param) { return std::string(param.param.name); });

} // namespace
