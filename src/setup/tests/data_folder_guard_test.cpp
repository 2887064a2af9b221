#include "setup/data_folder_guard.h"

#include "setup/tests/measurement_setup_fixture.h"

#include "remoteserver/tests/remote_client.h"
#include "support/error_message.h"
#include "support/fault_disk.h"
#include "support/hang_guard.h"
#include "support/foreign_account.h"
#include "support/qt_print.h"
#include "support/slow_disk.h"
#include "toval/errors.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace Spectrometer;
using namespace SetupFixture;

// The locks of whole measurements run through MeasurementSetup, which wires them.
class DataFolderGuardTest : public MeasurementSetupTest
{
};

// Guards alone, their checks called by the test: two programs' guards on one folder.
class FolderGuardAloneTest : public ::testing::Test
{
protected:
    // A guard for a setup of this name that records what its files are told.
    std::unique_ptr<DataFolderGuard> guard(const QString &setupName, std::vector<bool> &held)
    {
        return std::make_unique<DataFolderGuard>(
            m_dir.filePath(setupName),
            [&held](bool heldBack, const QDateTime &) { held.push_back(heldBack); });
    }

    QTemporaryDir m_dir;
    const QString m_folder = m_dir.filePath(QStringLiteral("data"));
};

TEST_F(FolderGuardAloneTest, GivesWayOnceToAnotherHolderAndTakesTheFolderBackWhenFree)
{
    LogRecorder log;
    std::vector<bool> firstHeld;
    std::vector<bool> secondHeld;
    const auto first = guard(QStringLiteral("first.measurementsetup"), firstHeld);
    first->start(m_folder);
    first->check();
    EXPECT_TRUE(firstHeld.empty()) << "its own lock in place: nothing to do";

    // The folder removed and made again; the second program takes it before the first looks.
    ASSERT_TRUE(QDir(m_folder).removeRecursively());
    ASSERT_TRUE(QDir().mkpath(m_folder));
    const auto second = guard(QStringLiteral("second.measurementsetup"), secondHeld);
    second->start(m_folder);
    first->check();
    first->check();
    EXPECT_EQ(firstHeld, std::vector<bool>{true}) << "gives way once";
    EXPECT_TRUE(first->isHeldBack());
    EXPECT_TRUE(secondHeld.empty());
    const QString lockFile = QDir(m_folder).filePath(QStringLiteral(".tessaro.lock"));
    EXPECT_TRUE(log.contains(4, QStringLiteral("The data folder lock %1 is no longer in the data "
                                               "folder (removed, or the folder removed or "
                                               "replaced); taking it again")
                                    .arg(lockFile)));
    const QString inUse =
        QStringLiteral("The data folder %1 is in use by another measurement program (process %2, "
                       "setup %3, since ")
            .arg(m_folder)
            .arg(QCoreApplication::applicationPid())
            .arg(m_dir.filePath(QStringLiteral("second.measurementsetup")));
    int givenWay = 0;
    for (const auto &line : log.lines()) {
        givenWay += line.level == 3 && line.message.startsWith(inUse) ? 1 : 0;
    }
    EXPECT_EQ(givenWay, 1) << log.atOrAbove(3).toStdString();

    second->release();
    first->check();
    EXPECT_EQ(firstHeld, (std::vector<bool>{true, false}));
    EXPECT_FALSE(first->isHeldBack());
    EXPECT_TRUE(
        log.contains(4, QStringLiteral("Took the data folder lock %1 again").arg(lockFile)));
    EXPECT_TRUE(log.contains(4, QStringLiteral("Writing data files into %1 again").arg(m_folder)));
    // Now the first holds it again.
    std::vector<bool> thirdHeld;
    const auto third = guard(QStringLiteral("third.measurementsetup"), thirdHeld);
    EXPECT_THROW(third->start(m_folder), ConfigurationError);
}

TEST_F(FolderGuardAloneTest, MovingToAnotherFolderFreesTheOldOneAndTakesTheFilesBack)
{
    std::vector<bool> held;
    const auto first = guard(QStringLiteral("first.measurementsetup"), held);
    first->start(m_folder);
    // Given way meanwhile (the old folder taken by another program).
    ASSERT_TRUE(QDir(m_folder).removeRecursively());
    ASSERT_TRUE(QDir().mkpath(m_folder));
    std::vector<bool> otherHeld;
    auto other = guard(QStringLiteral("other.measurementsetup"), otherHeld);
    other->start(m_folder);
    first->check();
    ASSERT_TRUE(first->isHeldBack());

    const QString next = m_dir.filePath(QStringLiteral("next"));
    Toval::InstanceLock lock;
    first->lock(lock, next);
    ASSERT_TRUE(lock.isHeld());
    first->moveTo(next, lock);
    EXPECT_EQ(held, (std::vector<bool>{true, false}));
    EXPECT_FALSE(first->isHeldBack());
    first->check();
    EXPECT_EQ(held.size(), 2u) << "the new folder's lock is in place";
    // The new folder's lock was taken over; the old one (on the file removed with it) was given
    // up on the guard's thread.
    EXPECT_FALSE(lock.isHeld());
    std::vector<bool> thirdHeld;
    const auto third = guard(QStringLiteral("third.measurementsetup"), thirdHeld);
    EXPECT_THROW(third->start(next), ConfigurationError);
}

// A data folder on a disk that does not answer (a dead network share): the start goes on without
// waiting for it, saying so; a move there is refused, saying why; once the disk answers the
// folder is locked as at any start.
TEST_F(FolderGuardAloneTest, AFolderWhoseDiskDoesNotAnswerHoldsNeitherTheStartNorAMove)
{
    using TestSupport::FaultDisk;
    FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    const QString folder = disk.path() + QStringLiteral("/data");
    const int hang = disk.injectFrom(FaultDisk::Call::Getattr, FaultDisk::Fault::Hang, 1,
                                     QStringLiteral("/data*"));
    TestSupport::HangGuard hangGuard(disk);
    LogRecorder log;
    std::vector<bool> held;
    const auto first = guard(QStringLiteral("first.measurementsetup"), held);
    first->start(folder);
    EXPECT_GE(disk.seen(hang), 1u);
    EXPECT_TRUE(log.contains(4, QStringLiteral("The data folder %1 did not answer within 5 s (its "
                                               "disk or network share does not answer): the "
                                               "measurement starts, and the folder is locked as "
                                               "soon as it answers")
                                    .arg(folder)))
        << log.atOrAbove(4).toStdString();

    std::vector<bool> otherHeld;
    const auto other = guard(QStringLiteral("other.measurementsetup"), otherHeld);
    Toval::InstanceLock lock;
    EXPECT_EQ(TestSupport::messageOf<ConfigurationError>([&] { other->lock(lock, folder); }),
              QStringLiteral("The data folder %1 did not answer within 5 s (its disk or network "
                             "share does not answer)")
                  .arg(folder));
    EXPECT_FALSE(lock.isHeld());
    EXPECT_FALSE(hangGuard.hadToRelease()) << "the start or the move waited for the disk";

    disk.clearRules();
    first->check();
    EXPECT_TRUE(held.empty());
    EXPECT_THROW(other->start(folder), ConfigurationError) << "the first one holds the folder";
}

// An input/output error or a full disk on the lock file's open is a fault that may pass, as a
// folder that does not answer is: the start goes on, says so with advice that fits, and the next
// check takes the lock once the disk takes the file.
TEST_F(FolderGuardAloneTest, ALockFileTheDiskFailsIsTakenOnceTheDiskTakesIt)
{
    using TestSupport::FaultDisk;
    FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    const struct
    {
        const char *name;
        FaultDisk::Fault fault;
        int error;
    } cases[] = {
        {"io_error", FaultDisk::Fault::Eio, EIO},
        {"disk_full", FaultDisk::Fault::Enospc, ENOSPC},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = disk.path() + QLatin1Char('/') + QLatin1String(c.name);
        const QString lockFile = folder + QStringLiteral("/.tessaro.lock");
        disk.clearRules();
        disk.inject(FaultDisk::Call::Open, c.fault, 1,
                    QStringLiteral("/%1/.tessaro.lock").arg(QLatin1String(c.name)));
        LogRecorder log;
        std::vector<bool> held;
        const auto first = guard(QStringLiteral("first.measurementsetup"), held);
        EXPECT_NO_THROW(first->start(folder));
        EXPECT_TRUE(log.contains(
            4, QStringLiteral("Cannot lock the data folder (%1: %2): its disk failed; the "
                              "measurement starts, and the folder is locked as soon as its disk "
                              "takes the lock file (check the disk or network share, and its "
                              "free space)")
                   .arg(lockFile, QString::fromLocal8Bit(std::strerror(c.error)))))
            << log.atOrAbove(4).toStdString();

        first->check();
        EXPECT_TRUE(log.contains(4, QStringLiteral("Took the data folder lock %1").arg(lockFile)))
            << log.atOrAbove(4).toStdString();
        EXPECT_TRUE(held.empty());
        std::vector<bool> otherHeld;
        const auto other = guard(QStringLiteral("other.measurementsetup"), otherHeld);
        EXPECT_THROW(other->start(folder), ConfigurationError) << "the first one holds the folder";
    }
}

TEST_F(DataFolderGuardTest, ASecondMeasurementOnTheDataFolderIsRefusedUntilTheFirstStops)
{
    LogRecorder log;
    const QVariantMap setup = orvoSetup({{"output", QVariantMap{{"save_raw", true}}}});
    const auto first = load(setup);
    first->start();
    const QString folder = first->dataFolder();
    ASSERT_TRUE(waitUntil([&] { return dayFileBytes(folder) > 0; }, 10'000));

    // Another setup file whose output is the same folder.
    const QString otherName = QStringLiteral("other-") + m_name;
    const auto second = load(setup, true, otherName);
    ASSERT_EQ(second->dataFolder(), folder);
    const QString refusal = TestSupport::messageOf<ConfigurationError>([&] { second->start(); });
    const QString expected =
        QStringLiteral("The data folder %1 is in use by another measurement program (process %2, "
                       "setup %3, since ")
            .arg(folder)
            .arg(QCoreApplication::applicationPid())
            .arg(m_dir.filePath(m_name));
    EXPECT_TRUE(refusal.startsWith(expected)) << refusal.toStdString();
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("since \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\)$"))
            .match(refusal)
            .hasMatch())
        << refusal.toStdString();
    EXPECT_EQ(second->state(), MeasurementSetup::Loaded);
    EXPECT_EQ(second->instrument()->thread(), QThread::currentThread()) << "nothing started";

    // The first one goes on writing, undisturbed by the refusal and the refused setup's end.
    second->stopAndWait();
    const qint64 before = dayFileBytes(folder);
    EXPECT_TRUE(waitUntil([&] { return dayFileBytes(folder) > before; }, 10'000));
    EXPECT_EQ(first->state(), MeasurementSetup::Running);

    first->stopAndWait();
    const auto third = load(setup, true, otherName);
    EXPECT_NO_THROW(third->start());
    EXPECT_EQ(third->state(), MeasurementSetup::Running);
    third->stopAndWait();
    // The refused program wrote nothing into the folder, so it lost nothing there.
    for (const auto &line : log.lines()) {
        EXPECT_FALSE(line.message.contains(QLatin1String("Data was lost!")))
            << line.message.toStdString();
    }
}

TEST_F(DataFolderGuardTest, ARunningMeasurementMovesOnlyToAFreeDataFolder)
{
    const auto running = load(orvoSetup());
    running->start();
    const auto other = load(orvoSetup({{"output", QVariantMap{{"path", "taken"}}}}), true,
                            QStringLiteral("other-") + m_name);
    other->start();

    // Into the folder the other measurement writes: refused, and nothing changes.
    const QVariantMap before = running->setup();
    QVariantMap edited = before;
    edited.insert("output", QVariantMap{{"path", "taken"}});
    edited.insert("comment", "not applied");
    EXPECT_THROW(running->applySetup(edited), ConfigurationError);
    EXPECT_EQ(running->setup(), before);
    EXPECT_EQ(running->dataFolder(), m_dir.filePath("data-sim"));

    // Into a free folder: taken, and the old one is free for another measurement.
    edited.insert("output", QVariantMap{{"path", "free"}});
    running->applySetup(edited);
    EXPECT_EQ(running->dataFolder(), m_dir.filePath("free-sim"));
    other->stopAndWait();
    const auto next = load(orvoSetup(), true, QStringLiteral("next-") + m_name);
    EXPECT_NO_THROW(next->start());
    const auto intoFree = load(orvoSetup({{"output", QVariantMap{{"path", "free"}}}}), true,
                               QStringLiteral("third-") + m_name);
    EXPECT_THROW(intoFree->start(), ConfigurationError);
    next->stopAndWait();
    running->stopAndWait();
}

TEST_F(DataFolderGuardTest, ADataFolderWhoseLockCannotBeTakenIsRefused)
{
    ASSERT_TRUE(QDir().mkpath(m_dir.filePath("piped-sim")));
    // A pipe at the lock's name must neither block the start nor be taken for a lock.
    const QString lockFile = m_dir.filePath("piped-sim/.tessaro.lock");
    ASSERT_EQ(::mkfifo(QFile::encodeName(lockFile).constData(), 0644), 0);
    const auto setup = load(orvoSetup({{"output", QVariantMap{{"path", "piped"}}}}));
    const QString refusal = TestSupport::messageOf<ConfigurationError>([&] { setup->start(); });
    EXPECT_EQ(refusal,
              QStringLiteral("Cannot lock the data folder (%1: it is a pipe, not a regular "
                             "file). Make the folder and that file writable for this account, or "
                             "remove the file when no measurement program uses the folder, then "
                             "start again")
                  .arg(lockFile));
    EXPECT_EQ(setup->state(), MeasurementSetup::Loaded);
    EXPECT_EQ(setup->instrument()->thread(), QThread::currentThread()) << "nothing started";
}

// A data folder on a disk mounted read-only: the lock file cannot be made, so the advice is to
// make the folder writable or choose another (there is no file to remove), and the refused
// measurement, which measured nothing, says no loss.
TEST_F(DataFolderGuardTest, AReadOnlyDataFolderIsRefusedWithTheRightAdviceAndNoLoss)
{
    using TestSupport::FaultDisk;
    FaultDisk disk;
    if (!disk.isMounted()) {
        GTEST_SKIP() << "delayfs cannot mount here (scripts/setup installs FUSE 3)";
    }
    LogRecorder log;
    ASSERT_TRUE(QDir().mkpath(disk.backingPath() + QStringLiteral("/data-sim")));
    for (const FaultDisk::Call call :
         {FaultDisk::Call::Open, FaultDisk::Call::Mkdir, FaultDisk::Call::Write}) {
        disk.injectFrom(call, FaultDisk::Fault::ReadOnly, 1, QStringLiteral("/data-sim*"));
    }
    const auto setup = load(orvoSetup({{"output", QVariantMap{{"path", disk.path() + "/data"}}}}));
    const QString refusal = TestSupport::messageOf<ConfigurationError>([&] { setup->start(); });
    EXPECT_EQ(refusal,
              QStringLiteral("Cannot lock the data folder (%1/data-sim/.tessaro.lock: Read-only "
                             "file system). Make the folder writable for this account, or choose "
                             "another data folder, then start again")
                  .arg(disk.path()));
    // What was logged until now reaches the refused measurement's file output.
    QCoreApplication::processEvents();
    setup->stopAndWait();
    for (const auto &line : log.lines()) {
        EXPECT_FALSE(line.message.contains(QLatin1String("Data was lost!")))
            << line.message.toStdString();
    }
}

// A data folder on a file system that refuses locks (a network share mounted without them): the
// refusal says so, rather than asking for permissions that would not help.
TEST_F(DataFolderGuardTest, AFileSystemWithoutLocksRefusesTheStartSayingSo)
{
    TestSupport::SlowDisk disk(0, TestSupport::SlowDisk::Locks::Refused);
    if (!disk.isMounted()) {
        GTEST_SKIP() << "delayfs cannot mount here (scripts/setup installs FUSE 3)";
    }
    const auto setup =
        load(orvoSetup({{"output", QVariantMap{{"path", disk.path() + QStringLiteral("/data")}}}}));
    const QString refusal = TestSupport::messageOf<ConfigurationError>([&] { setup->start(); });
    EXPECT_EQ(refusal,
              QStringLiteral("Cannot lock the data folder (%1/.tessaro.lock: No locks available). "
                             "Its file system does not support file locks (a network share "
                             "mounted without them, say): choose a data folder on a file system "
                             "that does, or mount the share with locks, then start again")
                  .arg(setup->dataFolder()));
    EXPECT_EQ(setup->state(), MeasurementSetup::Loaded);
    EXPECT_EQ(setup->instrument()->thread(), QThread::currentThread()) << "nothing started";
}

// Another account's program made the lock file (0600): this account cannot lock it, so it
// cannot know whether that program writes the folder.
TEST_F(DataFolderGuardTest, ALockFileOfAnotherAccountRefusesTheStart)
{
    const QString unavailable = TestSupport::foreignAccountUnavailable();
    if (!unavailable.isEmpty()) {
        GTEST_SKIP() << unavailable.toStdString();
    }
    ASSERT_EQ(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755), 0);
    ASSERT_TRUE(QDir().mkpath(m_dir.filePath("data-sim")));
    const QString lockFile = m_dir.filePath("data-sim/.tessaro.lock");
    writeFile(lockFile, "pid=1\n");
    ASSERT_EQ(::chmod(QFile::encodeName(lockFile).constData(), 0600), 0);
    const auto setup = load(orvoSetup());
    // This thread's file access becomes that of nobody (root's is that of the lock's owner);
    // the lock is tried before anything else of the start.
    ::setfsgid(TestSupport::kNobody);
    ::setfsuid(TestSupport::kNobody);
    const QString refusal = TestSupport::messageOf<ConfigurationError>([&] { setup->start(); });
    ::setfsuid(0);
    ::setfsgid(0);
    EXPECT_EQ(refusal,
              QStringLiteral("Cannot lock the data folder (%1 (owner root): Permission denied). "
                             "Make the folder and that file writable for this account, or remove "
                             "the file when no measurement program uses the folder, then start "
                             "again")
                  .arg(lockFile));
    EXPECT_EQ(setup->state(), MeasurementSetup::Loaded);
}

// A data folder that cannot be made yet (a disk mounted late): nobody else writes there either.
TEST_F(DataFolderGuardTest, ADataFolderThatCannotBeMadeIsLockedOnceItExists)
{
    LogRecorder log;
    writeFile(m_dir.filePath("plain"), "not a folder");
    const auto setup = load(orvoSetup({{"output", QVariantMap{{"path", "plain/data"}}}}));
    setup->setLockCheckMs(20);
    setup->start();
    EXPECT_EQ(setup->state(), MeasurementSetup::Running);
    const QString lockFile = m_dir.filePath("plain/data-sim/.tessaro.lock");
    EXPECT_TRUE(log.contains(4, QStringLiteral("Cannot lock the data folder (%1: Not a "
                                               "directory); it is locked as soon as the folder "
                                               "exists")
                                    .arg(lockFile)))
        << log.atOrAbove(4).toStdString();

    ASSERT_TRUE(QFile::remove(m_dir.filePath("plain")));
    ASSERT_TRUE(QDir().mkpath(m_dir.filePath("plain/data-sim")));
    EXPECT_TRUE(
        waitUntil([&] { return log.contains(4, "Took the data folder lock " + lockFile); }, 10'000))
        << log.atOrAbove(4).toStdString();
    const auto second = load(orvoSetup({{"output", QVariantMap{{"path", "plain/data"}}}}), true,
                             QStringLiteral("other-") + m_name);
    EXPECT_THROW(second->start(), ConfigurationError);
    second->stopAndWait();
    setup->stopAndWait();
}

// The data folder removed and made again while measuring: the lock went with the old folder.
TEST_F(DataFolderGuardTest, TheFolderLockFollowsItsFolder)
{
    LogRecorder log;
    const QVariantMap setup = orvoSetup();
    const auto first = load(setup);
    first->setLockCheckMs(20);
    first->start();
    const QString folder = first->dataFolder();
    const QString lockFile = QDir(folder).filePath(".tessaro.lock");
    // The running writer may put a new day file into the folder while it is being removed, as
    // it would under a user's rm -r: the removal is tried again until the folder is gone.
    ASSERT_TRUE(waitUntil([&] { return QDir(folder).removeRecursively(); }, 10'000));
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(waitUntil(
        [&] { return log.contains(4, "Took the data folder lock " + lockFile + " again"); },
        10'000))
        << log.atOrAbove(4).toStdString();
    EXPECT_TRUE(log.contains(4, QStringLiteral("The data folder lock %1 is no longer in the data "
                                               "folder (removed, or the folder removed or "
                                               "replaced); taking it again")
                                    .arg(lockFile)));
    const auto second = load(setup, true, QStringLiteral("other-") + m_name);
    EXPECT_THROW(second->start(), ConfigurationError) << "the first one holds the new folder";
    second->stopAndWait();
    first->stopAndWait();
}

// Another program took the re-made folder before this one noticed: this one gives way.
TEST_F(DataFolderGuardTest, AFolderTakenMeanwhileGetsNoRecordsUntilItIsFreeAgain)
{
    LogRecorder log;
    const QVariantMap setup = orvoSetup();
    const auto first = load(setup);
    first->start();
    const QString folder = first->dataFolder();
    ASSERT_TRUE(waitUntil([&] { return QDir(folder).removeRecursively(); }, 10'000));
    ASSERT_TRUE(QDir().mkpath(folder));
    const auto second = load(setup, true, QStringLiteral("other-") + m_name);
    second->start();
    first->setLockCheckMs(20);
    const QString heldBack =
        QStringLiteral("The data folder %1 is in use by another measurement program (process %2, "
                       "setup %3, since ")
            .arg(folder)
            .arg(QCoreApplication::applicationPid())
            .arg(m_dir.filePath(QStringLiteral("other-") + m_name));
    const auto loggedHeldBack = [&] {
        for (const auto &line : log.lines()) {
            if (line.level == 3 && line.message.startsWith(heldBack) &&
                line.message.endsWith(QLatin1String(". This measurement lost the folder's lock "
                                                    "(the folder or the lock file was removed) "
                                                    "and writes no data files until that "
                                                    "program stops"))) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(waitUntil(loggedHeldBack, 10'000)) << log.atOrAbove(4).toStdString();
    EXPECT_EQ(first->state(), MeasurementSetup::Running);

    second->stopAndWait();
    EXPECT_TRUE(waitUntil(
        [&] { return log.contains(4, "Writing data files into " + folder + " again"); }, 10'000))
        << log.atOrAbove(4).toStdString();
    first->stopAndWait();
}

// The folder removed and taken by a second program before this one noticed: giving way closes
// and unlocks every file of the folder, so the second program writes its lines again.
TEST_F(DataFolderGuardTest, GivingTheFolderWayReleasesItsFilesToTheOtherProgram)
{
    LogRecorder log;
    const QVariantMap setup = orvoSetup({{"output", QVariantMap{{"save_raw", true}}}});
    const auto first = load(setup);
    first->setLockCheckMs(3'600'000);
    first->start();
    const QString folder = first->dataFolder();
    ASSERT_TRUE(waitUntil([&] { return rawDataLines(folder) >= 2; }, 30'000));
    ASSERT_TRUE(waitUntil([&] { return QDir(folder).removeRecursively(); }, 10'000));
    // The first program writes on into new files at the same names, and keeps them locked.
    ASSERT_TRUE(waitUntil([&] { return rawDataLines(folder) >= 1; }, 30'000));

    const auto second = load(setup, true, QStringLiteral("other-") + m_name);
    QObject receiver;
    QStringList shownFailures;
    QObject::connect(second->fileOutput(), &PlainFileOutput::writeFailureChanged, &receiver,
                     [&shownFailures](const QString &, const QString &message) {
                         shownFailures.append(message);
                     });
    second->start();
    ASSERT_TRUE(waitUntil([&] { return !shownFailures.isEmpty(); }, 30'000))
        << log.atOrAbove(3).toStdString();
    EXPECT_TRUE(shownFailures.front().startsWith(QLatin1String("Failed to lock file")))
        << shownFailures.front().toStdString();

    first->setLockCheckMs(20);
    EXPECT_TRUE(waitUntil(
        [&] { return !shownFailures.isEmpty() && shownFailures.back().isEmpty(); }, 30'000))
        << shownFailures.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(first->state(), MeasurementSetup::Running);

    // Once the second program has stopped, the first takes the folder and its files again.
    second->stopAndWait();
    ASSERT_TRUE(waitUntil(
        [&] { return log.contains(4, "Writing data files into " + folder + " again"); }, 30'000))
        << log.atOrAbove(4).toStdString();
    const int before = rawDataLines(folder);
    EXPECT_TRUE(waitUntil([&] { return rawDataLines(folder) > before; }, 30'000));
    first->stopAndWait();
}

namespace {

// The begin and end (UTC, milliseconds) of every data line of the folder's block records files.
std::vector<std::pair<qint64, qint64>> blockRecordSpans(const QString &folder)
{
    static const QRegularExpression cell(QStringLiteral(
        "^(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3})\\d*([+-]\\d\\d:\\d\\d)?$"));
    const auto utcMs = [](const QString &text) {
        const auto match = cell.match(text);
        if (!match.hasMatch()) {
            return qint64(-1);
        }
        QDateTime time =
            QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        time.setTimeSpec(Qt::UTC);
        const QString offset = match.captured(2);
        const int offsetMinutes = offset.isEmpty()
                                      ? 0
                                      : (offset.mid(1, 2).toInt() * 60 + offset.mid(4, 2).toInt()) *
                                            (offset.startsWith('-') ? -1 : 1);
        return time.toMSecsSinceEpoch() - qint64(offsetMinutes) * 60'000;
    };
    std::vector<std::pair<qint64, qint64>> spans;
    for (const QFileInfo &info : QDir(folder).entryInfoList({QStringLiteral("*-block.records")})) {
        QFile file(info.filePath());
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        for (const QByteArray &line : file.readAll().split('\n')) {
            const QList<QByteArray> cells = line.split('\t');
            if (cells.size() > 2 && !line.startsWith('#') && !line.startsWith("begin_time")) {
                spans.emplace_back(utcMs(QString::fromUtf8(cells[0])),
                                   utcMs(QString::fromUtf8(cells[1])));
            }
        }
    }
    std::sort(spans.begin(), spans.end());
    return spans;
}

} // namespace

// The folder removed while the first program measures, and a second program started at once on
// it: the first gives way, then takes the folder back once the second has stopped. What the first
// measured meanwhile (averages finalised after the take-back among it) is not written over the
// second's records of that time: no two block records of the day file overlap.
TEST_F(DataFolderGuardTest, AfterAHandBackNoTwoBlockRecordsOfTheDayFileOverlap)
{
    LogRecorder log;
    // Blocks of 4 s and offsets of 2 s: an ions block is final 2 s after it ended.
    const QVariantMap setup = orvoSetup(
        {{"measurement", QVariantMap{{"sequence", QVariantList{QVariantList{"ions", 4},
                                                               QVariantList{"offset", 2}}},
                                     {"simulated_period", 100}}}});
    const auto first = load(setup);
    first->start();
    const QString folder = first->dataFolder();
    ASSERT_TRUE(waitUntil([&] { return blockRecordSpans(folder).size() >= 2; }, 60'000));
    ASSERT_TRUE(waitUntil([&] { return QDir(folder).removeRecursively(); }, 10'000));
    ASSERT_TRUE(QDir().mkpath(folder));
    const auto second = load(setup, true, QStringLiteral("other-") + m_name);
    second->start();
    first->setLockCheckMs(20);
    ASSERT_TRUE(waitUntil(
        [&] { return first->fileOutput() && blockRecordSpans(folder).size() >= 4; }, 60'000));
    second->stopAndWait();
    ASSERT_TRUE(waitUntil(
        [&] { return log.contains(4, "Writing data files into " + folder + " again"); }, 30'000))
        << log.atOrAbove(4).toStdString();
    // The first program's averages of the time it gave way come now, and its new ones after them.
    const std::size_t handedBack = blockRecordSpans(folder).size();
    ASSERT_TRUE(
        waitUntil([&] { return blockRecordSpans(folder).size() >= handedBack + 2; }, 60'000));
    first->stopAndWait();

    const auto spans = blockRecordSpans(folder);
    for (std::size_t i = 1; i < spans.size(); ++i) {
        EXPECT_LE(spans[i - 1].second, spans[i].first)
            << "record " << i << " begins at " << spans[i].first
            << " before the one before ends at " << spans[i - 1].second;
    }
    bool said = false;
    for (const auto &line : log.lines()) {
        said |= line.message.startsWith(QLatin1String("File output: lines measured between "));
    }
    EXPECT_TRUE(said) << log.atOrAbove(4).toStdString();
}

} // namespace
