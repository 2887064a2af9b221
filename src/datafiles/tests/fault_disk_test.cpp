// The failing disk the writer's tests run on: each kind of call fails when asked, at the call
// asked, and only there; reads fail even for bytes just written (no page cache between); a held
// call waits until let go.

#include "support/fault_disk.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <functional>
#include <future>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using TestSupport::FaultDisk;
using Call = FaultDisk::Call;
using Fault = FaultDisk::Fault;

// The disk, mounted, or the test skipped.
QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

// Writes `bytes` into a new file at `path` with plain calls; true when every call succeeded.
bool makeFile(const QString &path, const QByteArray &bytes)
{
    const int fd = ::open(native(path).constData(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    return ::close(fd) == 0 && written;
}

// One kind of call made once on a file "f" holding 100 bytes: the errno it ended with, 0 when
// it succeeded.
struct CallCase
{
    Call call;
    std::function<int(const QString &folder)> make;
};

int errnoOf(bool ok)
{
    return ok ? 0 : errno;
}

const CallCase kCalls[] = {
    {Call::Open,
     [](const QString &folder) {
         const int fd = ::open(native(folder + "/f").constData(), O_RDONLY);
         const int error = errnoOf(fd >= 0);
         if (fd >= 0) {
             ::close(fd);
         }
         return error;
     }},
    {Call::Read,
     [](const QString &folder) {
         const int fd = ::open(native(folder + "/f").constData(), O_RDONLY);
         char buffer[10];
         const int error = errnoOf(::pread(fd, buffer, sizeof buffer, 50) == 10);
         ::close(fd);
         return error;
     }},
    {Call::Write,
     [](const QString &folder) {
         const int fd = ::open(native(folder + "/f").constData(), O_WRONLY | O_APPEND);
         const int error = errnoOf(::write(fd, "line\n", 5) == 5);
         ::close(fd);
         return error;
     }},
    {Call::Flush,
     [](const QString &folder) {
         const int fd = ::open(native(folder + "/f").constData(), O_WRONLY | O_APPEND);
         return errnoOf(::close(fd) == 0);
     }},
    {Call::Fsync,
     [](const QString &folder) {
         const int fd = ::open(native(folder + "/f").constData(), O_WRONLY | O_APPEND);
         const int error = errnoOf(::fsync(fd) == 0);
         ::close(fd);
         return error;
     }},
    {Call::Rename,
     [](const QString &folder) {
         return errnoOf(
             ::rename(native(folder + "/f").constData(), native(folder + "/g").constData()) == 0);
     }},
    {Call::Getattr,
     [](const QString &folder) {
         struct stat info = {};
         return errnoOf(::stat(native(folder + "/f").constData(), &info) == 0);
     }},
    {Call::Truncate,
     [](const QString &folder) {
         const int fd = ::open(native(folder + "/f").constData(), O_WRONLY);
         const int error = errnoOf(::ftruncate(fd, 10) == 0);
         ::close(fd);
         return error;
     }},
    {Call::Unlink,
     [](const QString &folder) {
         return errnoOf(::unlink(native(folder + "/f").constData()) == 0);
     }},
    {Call::Mkdir,
     [](const QString &folder) {
         return errnoOf(::mkdir(native(folder + "/sub").constData(), 0755) == 0);
     }},
};

TEST(FaultDisk, EachKindOfCallFailsWithTheErrorAskedAndIsCounted)
{
    FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    int round = 0;
    // A fresh folder with a file "f" of 100 bytes.
    const auto fresh = [&] {
        const QString folder = disk.path() + QStringLiteral("/%1").arg(++round);
        EXPECT_EQ(::mkdir(native(folder).constData(), 0755), 0);
        EXPECT_TRUE(makeFile(folder + "/f", QByteArray(100, 'x')));
        return folder;
    };
    for (const CallCase &c : kCalls) {
        SCOPED_TRACE(FaultDisk::callName(c.call));
        // Once to count; then with the last call of the kind on that folder failing (the one
        // the case makes: lookups and opens come before it).
        const QString counted = fresh();
        disk.resetCalls();
        disk.clearRules();
        const int counter = disk.inject(c.call, Fault::Count, 1, counted + "/*");
        ASSERT_EQ(c.make(counted), 0);
        const quint64 calls = disk.seen(counter);
        ASSERT_GE(calls, 1u);
        EXPECT_GE(disk.calls(c.call), calls);
        for (const Fault fault : {Fault::Eio, Fault::Enospc}) {
            SCOPED_TRACE(FaultDisk::faultName(fault));
            const QString failed = fresh();
            disk.clearRules();
            disk.inject(c.call, fault, calls, failed + "/*");
            EXPECT_EQ(c.make(failed), fault == Fault::Eio ? EIO : ENOSPC);
        }
    }
}

TEST(FaultDisk, AReadFailsEvenForBytesJustWrittenAndOnlyFromTheOffsetAskedOn)
{
    FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    const QString name = disk.path() + QStringLiteral("/day.records");
    ASSERT_TRUE(makeFile(name, QByteArray(8192, 'x')));
    const int fd = ::open(native(name).constData(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buffer[100];
    // Read once, so a page cache would hold them.
    ASSERT_EQ(::pread(fd, buffer, sizeof buffer, 8000), 100);

    FaultDisk::Rule rule;
    rule.call = Call::Read;
    rule.fault = Fault::Eio;
    rule.pattern = QStringLiteral("*.records");
    rule.fromOffset = 4096;
    disk.inject(rule);
    EXPECT_EQ(::pread(fd, buffer, sizeof buffer, 0), 100) << "before the offset";
    errno = 0;
    EXPECT_EQ(::pread(fd, buffer, sizeof buffer, 8000), -1);
    EXPECT_EQ(errno, EIO);
    ::close(fd);

    ASSERT_TRUE(makeFile(disk.path() + QStringLiteral("/day.log"), QByteArray(8192, 'x')));
    const int other =
        ::open(native(disk.path() + QStringLiteral("/day.log")).constData(), O_RDONLY);
    EXPECT_EQ(::pread(other, buffer, sizeof buffer, 8000), 100) << "a name the pattern misses";
    ::close(other);
}

TEST(FaultDisk, AHeldCallWaitsUntilLetGoThenGoesOn)
{
    FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    const QString name = disk.path() + QStringLiteral("/f");
    ASSERT_TRUE(makeFile(name, QByteArray()));
    const int rule = disk.inject(Call::Write, Fault::Hang, 1);
    auto written = std::async(std::launch::async, [&] {
        const int fd = ::open(native(name).constData(), O_WRONLY | O_APPEND);
        const ssize_t count = ::write(fd, "line\n", 5);
        ::close(fd);
        return count;
    });
    // Held once delayfs has seen it.
    while (disk.seen(rule) < 1) {
        ASSERT_EQ(written.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout);
    }
    EXPECT_EQ(written.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    disk.release();
    EXPECT_EQ(written.get(), 5);
    QFile file(disk.backingPath() + QStringLiteral("/f"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "line\n");
}

} // namespace
