/*
 * Checks InstanceLock, which holds a lock file for one program and writes key=value text about the
 * holder into it. Most tests let one side take the lock, through another InstanceLock, a forked
 * child or a ForeignFlock, then call acquire from the other side and check Acquired, Held or
 * Failed. After Held they read holder, and after Failed errorString. The forked children report
 * over a pipe once they are ready, so the parent never tries too early. Other tests cover files
 * that are replaced or removed, file systems that refuse locks, and accounts with fewer rights.
 */
#include "toval/instance_lock.h"

#include "support/file_mode.h"
#include "support/foreign_account.h"
#include "support/slow_disk.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using TestSupport::modeOf;
using Toval::InstanceLock;

// Gives empty bytes for a file that cannot be opened as well as for an empty one, so a loop can
// poll a path that may vanish. It takes no lock and can read a file that is held.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(InstanceLock, SecondHolderIsRefusedWithTheFirstOnesTextUntilReleased)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("folder.lock"));
    InstanceLock first;
    const QString pid = QString::number(::getpid());
    // A line break in a value must not split the holder's text into other keys.
    ASSERT_EQ(first.acquire(path, {{QStringLiteral("pid"), pid},
                                   {QStringLiteral("setup"), QStringLiteral("/a\nsince=never")}}),
              InstanceLock::Result::Acquired);
    EXPECT_TRUE(first.isHeld());

    // A second descriptor in the same process is refused as another program would be.
    InstanceLock second;
    EXPECT_EQ(second.acquire(path, {{QStringLiteral("pid"), QStringLiteral("42")}}),
              InstanceLock::Result::Held);
    EXPECT_FALSE(second.isHeld());
    // The line break in the value comes back as a space. Had it been written as it was, the text
    // would have parsed into a third key, since, with the value never.
    const QMap<QString, QString> expected{
        {QStringLiteral("pid"), pid}, {QStringLiteral("setup"), QStringLiteral("/a since=never")}};
    EXPECT_EQ(second.holder(), expected);

    first.release();
    EXPECT_FALSE(first.isHeld());
    EXPECT_TRUE(QFile::exists(path)) << "the file stays for the next holder";
    // The object that was refused can try again; it needs no reset after Held.
    ASSERT_EQ(second.acquire(path, {{QStringLiteral("pid"), QStringLiteral("42")}}),
              InstanceLock::Result::Acquired);
    // The new holder's text replaces the old one whole.
    EXPECT_EQ(contents(path), QByteArray("pid=42\n"));

    // Swapping hands the lock over without a moment unlocked.
    InstanceLock third;
    third.swap(second);
    EXPECT_TRUE(third.isHeld());
    EXPECT_FALSE(second.isHeld());
    // The first lock let go long ago, and second is now empty, so what refuses this try is the
    // lock that third took over.
    EXPECT_EQ(first.acquire(path, {}), InstanceLock::Result::Held);
}

TEST(InstanceLock, AHolderThatDiesLeavesTheLockFree)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("folder.lock"));
    // Encoded before the fork, so that the child has no need to allocate memory.
    const QByteArray native = QFile::encodeName(path);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Plain system calls only: the child of a threaded process.
        const int fd = ::open(native.constData(), O_RDWR | O_CREAT, 0644);
        // The byte is sent only after flock has returned, and tells whether it succeeded. Sent
        // earlier, it would let the parent race the child for the lock.
        const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
        [[maybe_unused]] const ssize_t n = ::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char ok = 0;
    // Waits for the child's byte. The parent has closed its own copy of the writing end, so a
    // child that dies early makes this return 0 instead of blocking for good.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, '1');

    InstanceLock lock;
    EXPECT_EQ(lock.acquire(path, {}), InstanceLock::Result::Held);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // kill only sends the signal. Once waitpid has returned, the child's descriptors are closed
    // and its flock is gone, so one try is enough.
    EXPECT_EQ(lock.acquire(path, {}), InstanceLock::Result::Acquired);
}

TEST(InstanceLock, ProgramsStartedByTheHolderDoNotKeepItAfterTheHolderDies)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("folder.lock"));
    // Carries the pid of the started program back to the test, which is not its parent and could
    // not learn it otherwise.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // The holder starts a program (as the measurement starts the viewer) and dies without
    // releasing the lock; the program it started lives on.
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        InstanceLock lock;
        // Stays -1 if the lock was not acquired or the second fork failed, and the check for a
        // positive pid in the test then stops it.
        pid_t started = -1;
        if (lock.acquire(path, {}) == InstanceLock::Result::Acquired) {
            // The new process shares the holder's open lock file, and a flock lasts until every
            // descriptor of that open file is closed. The death of the holder alone does not free
            // it.
            started = ::fork();
            if (started == 0) {
                ::execlp("sleep", "sleep", "30", static_cast<char *>(nullptr));
                ::_exit(127);
            }
        }
        // The _exit that follows runs no destructors, so the InstanceLock above gets no chance to
        // release.
        [[maybe_unused]] const ssize_t n = ::write(report[1], &started, sizeof started);
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t started = -1;
    ASSERT_EQ(::read(report[0], &started, sizeof started), ssize_t(sizeof started));
    ::close(report[0]);
    ::waitpid(holder, nullptr, 0);
    // By now waitpid has seen the holder end, so only the started program could still keep the
    // lock.
    ASSERT_GT(started, 0);
    // Until its exec, the started program is a copy of the holder with the holder's descriptors.
    const QString comm = QStringLiteral("/proc/%1/comm").arg(started);
    QElapsedTimer waited;
    waited.start();
    // Polls every 5 ms for at most 5 s. If exec fails, the program exits with 127, the name never
    // appears, and the assertion after the loop shows what was read instead.
    while (contents(comm) != "sleep\n" && waited.elapsed() < 5000) {
        QThread::msleep(5);
    }
    ASSERT_EQ(contents(comm), QByteArray("sleep\n"));

    // The kernel names the program before it closes the descriptors marked close-on-exec, so
    // the lock comes free a moment after the name changes; one kept across the exec would stay
    // taken for the program's 30 s.
    InstanceLock next;
    InstanceLock::Result result = next.acquire(path, {});
    // Restarted so that the wait for the lock has its full 5 s, whatever the wait for the name
    // used up. That is far less than the 30 s of the sleep, so its natural end cannot make the
    // test pass.
    waited.restart();
    while (result != InstanceLock::Result::Acquired && waited.elapsed() < 5000) {
        QThread::msleep(5);
        result = next.acquire(path, {});
    }
    EXPECT_EQ(result, InstanceLock::Result::Acquired);
    ::kill(started, SIGKILL);
    ::waitpid(started, nullptr, 0);
}

TEST(InstanceLock, OnlyAPlainFileIsLocked)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("precious"));
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Content to compare at the end: acquire writes the holder's text into the file it locks, and
    // must not do so through the link.
    file.write("kept");
    file.close();
    ASSERT_TRUE(QFile::link(target, dir.filePath(QStringLiteral("link.lock"))));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("folder.lock")));
    ASSERT_EQ(
        ::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("fifo.lock"))).constData(), 0600),
        0);

    // The path is kept in full, because the error must contain it as well as the reason.
    struct Case
    {
        const char *name;
        QString path;
        const char *error;
    };
    const Case cases[] = {
        {"symbolic_link", dir.filePath(QStringLiteral("link.lock")),
         ": it is a link, not a regular file"},
        {"folder", dir.filePath(QStringLiteral("folder.lock")),
         ": it is a folder, not a regular file"},
        {"fifo", dir.filePath(QStringLiteral("fifo.lock")), ": it is a pipe, not a regular file"},
        {"missing_folder", dir.filePath(QStringLiteral("missing/a.lock")), "No such file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InstanceLock lock;
        // The text is not empty, so an acquire that followed the link would leave "pid=1" in the
        // target.
        EXPECT_EQ(lock.acquire(c.path, {{QStringLiteral("pid"), QStringLiteral("1")}}),
                  InstanceLock::Result::Failed);
        EXPECT_FALSE(lock.isHeld());
        EXPECT_TRUE(lock.errorString().contains(c.path)) << lock.errorString().toStdString();
        EXPECT_TRUE(lock.errorString().contains(QLatin1String(c.error)))
            << lock.errorString().toStdString();
        // The flag is kept for file systems that refuse locks; a wrong kind of file or a missing
        // folder must not set it.
        EXPECT_FALSE(lock.isRefusedByFileSystem());
    }
    EXPECT_EQ(contents(target), QByteArray("kept"));
}

// A file system that refuses every lock (a network share mounted without them): the failure is
// told apart from one that a permission could mend.
TEST(InstanceLock, AFileSystemWithoutLocksIsToldApart)
{
    TestSupport::SlowDisk disk(0, TestSupport::SlowDisk::Locks::Refused);
    // Without the mount there is no disk that refuses locks, so the test is skipped and not
    // failed.
    if (!disk.isMounted()) {
        GTEST_SKIP() << "delayfs cannot mount here (scripts/setup installs FUSE 3)";
    }
    const QString path = disk.path() + QStringLiteral("/a.lock");
    InstanceLock lock;
    EXPECT_EQ(lock.acquire(path, {{QStringLiteral("pid"), QStringLiteral("1")}}),
              InstanceLock::Result::Failed);
    EXPECT_FALSE(lock.isHeld());
    EXPECT_TRUE(lock.isRefusedByFileSystem());
    // The text is the system's for ENOLCK, after the path of the lock file.
    EXPECT_EQ(lock.errorString(), path + QStringLiteral(": No locks available"));

    // The next acquire starts afresh.
    QTemporaryDir dir;
    // The same object is used on an ordinary folder, where success must also clear the flag left
    // by the refusal.
    EXPECT_EQ(lock.acquire(dir.filePath(QStringLiteral("b.lock")), {}),
              InstanceLock::Result::Acquired);
    EXPECT_FALSE(lock.isRefusedByFileSystem());
}

// The file that names a lock's holder says what the holder wrote: a pid in it may be anyone's.
TEST(InstanceLock, TheHoldersPidIsTheKernelsNotTheFiles)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("folder.lock"));
    const QByteArray native = QFile::encodeName(path);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(native.constData(), O_RDWR | O_CREAT, 0600);
        // The misleading text goes in before the lock is taken and before the parent hears of it,
        // so it is already there when the parent asks for the holder.
        const char ok =
            fd >= 0 && ::write(fd, "pid=1\nsetup=/x\n", 14) == 14 && ::flock(fd, LOCK_EX) == 0
                ? '1'
                : '0';
        [[maybe_unused]] const ssize_t n = ::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, '1');

    InstanceLock lock;
    EXPECT_EQ(lock.acquire(path, {}), InstanceLock::Result::Held);
    // Only the child's real pid is expected: the setup in the file is dropped along with the false
    // pid 1. In the first test the pid in the file is the holder's own, and there the setup is
    // kept.
    const QMap<QString, QString> expected{{QStringLiteral("pid"), QString::number(child)}};
    EXPECT_EQ(lock.holder(), expected);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(InstanceLock, NoticesWhenItsFileLeavesThePath)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("data"));
    // The lock file lies one level down, so its folder can be removed while the temporary folder
    // stays.
    const QString path = folder + QStringLiteral("/folder.lock");
    ASSERT_TRUE(QDir().mkpath(folder));
    InstanceLock lock;
    ASSERT_EQ(lock.acquire(path, {}), InstanceLock::Result::Acquired);
    EXPECT_TRUE(lock.isStillAtPath());
    // The folder removed and made again: the lock held is on a file no other program can find.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    // The open descriptor keeps the removed file and its lock alive, so holding the lock says
    // nothing about the path; that has to be asked for.
    EXPECT_FALSE(lock.isStillAtPath());
    ASSERT_TRUE(QDir().mkpath(folder));
    // The folder is back but has no lock file yet, so the path still does not lead to the file
    // that is held.
    EXPECT_FALSE(lock.isStillAtPath());
    InstanceLock newcomer;
    // Makes a new file at the path and locks it, which the lock on the removed file cannot
    // prevent: two objects now hold locks made for the same path.
    EXPECT_EQ(newcomer.acquire(path, {}), InstanceLock::Result::Acquired);
    EXPECT_TRUE(newcomer.isStillAtPath());
    // A fresh acquire goes by the file now at the path, which the newcomer holds, and not by the
    // lock this object had on the removed one.
    EXPECT_EQ(lock.acquire(path, {}), InstanceLock::Result::Held);
}

// A folder others may read but not write, as data folders usually are.
void makeReadableByOthers(const QTemporaryDir &dir)
{
    // A failed ASSERT returns from this helper only; the calling test records the failure but runs
    // on.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
}

TEST(InstanceLock, AnAccountThatMayOnlyReadTheFolderCannotHoldIt)
{
    const QString unavailable = TestSupport::foreignAccountUnavailable();
    if (!unavailable.isEmpty()) {
        GTEST_SKIP() << unavailable.toStdString();
    }
    QTemporaryDir dir;
    makeReadableByOthers(dir);
    const QString path = dir.filePath(QStringLiteral("folder.lock"));

    // Made 0600, and an older lock file of ours readable by others is made so.
    {
        InstanceLock lock;
        ASSERT_EQ(lock.acquire(path, {}), InstanceLock::Result::Acquired);
        // flock needs no more than an open descriptor, even a read-only one, so any account able
        // to read the file could hold it. Mode 0600 keeps other ordinary accounts from opening it.
        EXPECT_EQ(modeOf(path), 0600);
        // Loosened while held. The lock is released at the end of the block, and the next acquire
        // has to tighten the mode of a file it did not make.
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    }
    {
        InstanceLock lock;
        ASSERT_EQ(lock.acquire(path, {}), InstanceLock::Result::Acquired);
        EXPECT_EQ(modeOf(path), 0600);
    }

    // An old 0644 file locked by nobody through a read-only descriptor, its text claiming
    // another program: a fresh lock file takes its place.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    {
        // The block closes the file, which flushes the text before the other account locks it.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("pid=1\n");
    }
    // Stays in scope to the end, so nobody's lock on the old file is never given up. The acquire
    // below can succeed only on a different file.
    const TestSupport::ForeignFlock reader(path);
    ASSERT_TRUE(reader.isLocked());
    InstanceLock lock;
    ASSERT_EQ(lock.acquire(path, {{QStringLiteral("pid"), QStringLiteral("7")}}),
              InstanceLock::Result::Acquired)
        << lock.holder().value(QStringLiteral("pid")).toStdString();
    EXPECT_TRUE(lock.note().contains(QLatin1String(" of nobody, which cannot write the folder")))
        << lock.note().toStdString();
    // The lock must be on the file that now has the name, not on the one it replaced.
    EXPECT_TRUE(lock.isStillAtPath());
    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_EQ(contents(path), QByteArray("pid=7\n"));
    // Hidden names are listed too, so a temporary whose name starts with a dot would also be
    // noticed.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("folder.lock")})
        << "no temporary left";
}

TEST(InstanceLock, AnAccountThatMayWriteTheFolderHoldsItAndIsNamed)
{
    const QString unavailable = TestSupport::foreignAccountUnavailable();
    if (!unavailable.isEmpty()) {
        GTEST_SKIP() << unavailable.toStdString();
    }
    QTemporaryDir dir;
    // The one difference that matters from the test before: nobody may write this folder, so its
    // lock counts and the file is not replaced.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0777), 0);
    const QString path = dir.filePath(QStringLiteral("folder.lock"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("pid=1\n");
    }
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    const TestSupport::ForeignFlock writer(path);
    ASSERT_TRUE(writer.isLocked());
    InstanceLock lock;
    EXPECT_EQ(lock.acquire(path, {}), InstanceLock::Result::Held);
    // The key user is not in the file's text, which has only a pid; it comes from looking up who
    // holds the lock.
    EXPECT_EQ(lock.holder().value(QStringLiteral("user")), QStringLiteral("nobody"));
    EXPECT_NE(lock.holder().value(QStringLiteral("pid")), QStringLiteral("1"));
    // Needed beside the check above: value gives an empty string for a missing key, and that too
    // differs from "1".
    EXPECT_FALSE(lock.holder().value(QStringLiteral("pid")).isEmpty());
}

// Faults met by a program of an ordinary account (nobody here) in a folder of another one.
TEST(InstanceLock, ForeignFilesAreRefusedAtOnceWithTheFirstReason)
{
    const QString unavailable = TestSupport::foreignAccountUnavailable();
    if (!unavailable.isEmpty()) {
        GTEST_SKIP() << unavailable.toStdString();
    }
    QTemporaryDir dir;
    makeReadableByOthers(dir);
    const QString fifo = dir.filePath(QStringLiteral("fifo.lock"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    const QString foreign = dir.filePath(QStringLiteral("foreign.lock"));
    {
        QFile file(foreign);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // Mode 0600 shuts the other account out of an existing file, whereas the case of the new file
    // fails on the right to create one.
    ASSERT_EQ(::chmod(QFile::encodeName(foreign).constData(), 0600), 0);
    struct Case
    {
        const char *name;
        QString path;
        QString error;
    };
    // The owner is named only for the existing file that may not be opened. The pipe is told by
    // its kind although its mode also bars writing, and the missing file has no owner to name.
    const Case cases[] = {
        {"fifo_of_another_account", fifo,
         fifo + QStringLiteral(": it is a pipe, not a regular file")},
        {"file_of_another_account", foreign,
         foreign + QStringLiteral(" (owner root): Permission denied")},
        {"missing_in_a_folder_it_cannot_write", dir.filePath(QStringLiteral("new.lock")),
         dir.filePath(QStringLiteral("new.lock")) + QStringLiteral(": Permission denied")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as Acquired, which no case expects, so the check fails if the callback never sets
        // it.
        InstanceLock::Result result = InstanceLock::Result::Acquired;
        QString error;
        // The lock is made and destroyed inside the callback; only the result and a copy of the
        // text come out for the checks.
        const bool returned = TestSupport::runWithFileAccessOf(TestSupport::kNobody, [&] {
            InstanceLock lock;
            result = lock.acquire(c.path, {});
            error = lock.errorString();
        });
        ASSERT_TRUE(returned) << "acquire blocked";
        EXPECT_EQ(result, InstanceLock::Result::Failed);
        EXPECT_EQ(error, c.error);
    }
}

} // namespace
