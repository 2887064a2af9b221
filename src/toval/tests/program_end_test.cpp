// The program's end: what it says and its status for what was lost or left running, and a file
// job held past the end's wait, in a program of its own on a disk that does not answer.

#include "toval/program_end.h"

#include "toval/file_jobs.h"
#include "toval/left_running.h"

#include "support/fault_disk.h"

#include <boost/signals2/connection.hpp>
#include <gtest/gtest.h>

#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QTest>
#include <QThread>

#include <future>
#include <mutex>
#include <vector>

namespace {

using Toval::LeftRunning;
using Toval::ProgramEnd;

constexpr int kLiveWaitMs = 60'000;

// The root logger's entries while it lives.
class LogLines
{
public:
    LogLines()
    {
        m_connection = Log::rootLogger()->addListener([this](const Log::Entry &entry) {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_entries.push_back(entry);
        });
    }
    ~LogLines() { m_connection.disconnect(); }
    bool contains(int level, const QString &message)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (const Log::Entry &entry : m_entries) {
            if (entry.level == level && entry.message == message) {
                return true;
            }
        }
        return false;
    }

private:
    std::mutex m_mutex;
    std::vector<Log::Entry> m_entries;
    boost::signals2::connection m_connection;
};

// A thread that runs until let go.
struct HeldThread
{
    std::promise<void> letGo;
    QPointer<QThread> thread;

    HeldThread()
    {
        std::shared_future<void> lettingGo = letGo.get_future().share();
        thread = QThread::create([lettingGo] { lettingGo.wait(); });
        thread->start();
    }
    // Until the thread has ended and been deleted.
    bool end()
    {
        letGo.set_value();
        return QTest::qWaitFor([&] { return thread.isNull(); }, kLiveWaitMs);
    }
};

const QString kGaveUp = QStringLiteral("the stop gave up on components that did not end, so what "
                                       "they wrote last may not be on the disk");
const QString kLoading =
    QStringLiteral("the load of a measurement setup had not ended (its files did not answer)");

// Lines given up on fail the program; work left running that writes fails it too, and the
// process then ends without tearing down what that work may still use; work that only reads
// fails nothing, but holds the teardown too.
// A file job that only reads (a package, a look into a folder) and is still held at the end loses
// nothing: it holds the teardown, but the end is no loss; one that may write is one.
TEST(ProgramEnd, AHeldReadIsNoLossAHeldWriteIs)
{
    LogLines lines;
    Log::Logger main(Log::rootLogger(), QStringLiteral("main"));
    std::promise<void> letGo;
    const std::shared_future<void> lettingGo = letGo.get_future().share();
    Toval::FileJobs::postRead<int>(nullptr, QString(),
                                   [lettingGo] {
                                       lettingGo.wait();
                                       return 0;
                                   },
                                   {});
    const ProgramEnd::Decision read = ProgramEnd::decide(0, main, 0);
    EXPECT_EQ(read.status, 0);
    EXPECT_FALSE(read.tearDown);
    EXPECT_TRUE(lines.contains(
        5, QStringLiteral(
               "Program finished; 1 file read(s) had not ended, their disk did not answer")));

    Toval::FileJobs::post(nullptr, QString(), [lettingGo] { lettingGo.wait(); });
    const ProgramEnd::Decision both = ProgramEnd::decide(0, main, 0);
    EXPECT_EQ(both.status, ProgramEnd::kLost);
    EXPECT_TRUE(lines.contains(
        3, QStringLiteral("Program finished; 1 file operation(s) had not ended, their disk did "
                          "not answer: layouts or comments written then may be lost; 1 file "
                          "read(s) had not ended, their disk did not answer")));
    letGo.set_value();
    EXPECT_EQ(Toval::FileJobs::waitForAll(kLiveWaitMs), 0);
    EXPECT_EQ(Toval::FileJobs::pendingReads(), 0);
}

TEST(ProgramEnd, SaysWhatWasLostAndWhatStillRuns)
{
    LogLines log;
    Log::Logger main(Log::rootLogger(), QStringLiteral("main"));
    ProgramEnd::Decision clean = ProgramEnd::decide(0, main, 0);
    EXPECT_EQ(clean.status, 0);
    EXPECT_TRUE(clean.tearDown);
    EXPECT_TRUE(log.contains(5, QStringLiteral("Program finished")));

    const ProgramEnd::Decision lost = ProgramEnd::decide(12, main, 0);
    EXPECT_EQ(lost.status, ProgramEnd::kLost);
    EXPECT_TRUE(lost.tearDown);
    EXPECT_TRUE(
        log.contains(3, QStringLiteral("Program finished; 12 lines and records were not written")));

    HeldThread writer;
    LeftRunning::leave(writer.thread, LeftRunning::Loss::Writes, kGaveUp);
    HeldThread reader;
    LeftRunning::leave(reader.thread, LeftRunning::Loss::Nothing, kLoading);
    std::shared_ptr<void> held = LeftRunning::hold(
        LeftRunning::Loss::Nothing, QStringLiteral("the data folder's lock was still being taken"));
    const struct
    {
        qint64 lines;
        int level;
        QString said;
    } cases[] = {
        {0, 3,
         QStringLiteral("Program finished; %1; %2; the data folder's lock was still being taken")
             .arg(kGaveUp, kLoading)},
        {3, 3,
         QStringLiteral("Program finished; 3 lines and records were not written; %1; %2; the "
                        "data folder's lock was still being taken")
             .arg(kGaveUp, kLoading)},
    };
    for (const auto &c : cases) {
        const ProgramEnd::Decision end = ProgramEnd::decide(c.lines, main, 0);
        EXPECT_EQ(end.status, ProgramEnd::kLost) << c.lines;
        EXPECT_FALSE(end.tearDown) << c.lines;
        EXPECT_TRUE(log.contains(c.level, c.said)) << c.said.toStdString();
    }

    // Once the writer has ended, only readers are left: nothing lost, but no teardown.
    ASSERT_TRUE(writer.end());
    const ProgramEnd::Decision reading = ProgramEnd::decide(0, main, 0);
    EXPECT_EQ(reading.status, 0);
    EXPECT_FALSE(reading.tearDown);
    EXPECT_TRUE(log.contains(
        5, QStringLiteral("Program finished; %1; the data folder's lock was still being taken")
               .arg(kLoading)));
    held.reset();
    ASSERT_TRUE(reader.end());
    EXPECT_TRUE(ProgramEnd::decide(0, main, 0).tearDown);
    EXPECT_EQ(ProgramEnd::finish({0, true}, 1), 1) << "a test program's failure stays its status";
}

// A file job its disk holds past the end's wait: the program says so and ends with status 1 at
// once, never tearing down under the job (which, once the disk answers, would log into the
// destroyed logger: a crash, or a report under the sanitizers).
TEST(ProgramEnd, AFileJobHeldPastTheWaitEndsTheProgramWithoutTeardown)
{
    TestSupport::FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    QFile file(disk.backingPath() + QStringLiteral("/layout.windowsetup"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("windows: []\n");
    file.close();
    disk.inject(TestSupport::FaultDisk::Call::Read, TestSupport::FaultDisk::Fault::Hang, 1,
                QStringLiteral("/layout.windowsetup"));

    QProcess child;
    child.start(QStringLiteral(TESSARO_PROGRAM_END_CHILD),
                {disk.path() + QStringLiteral("/layout.windowsetup")});
    ASSERT_TRUE(child.waitForStarted(kLiveWaitMs));
    // The disk answers once the program has said its end, or once its teardown is under way, as
    // it may at any time: a process cannot end before a call its disk holds returns.
    QByteArray out;
    QByteArray err;
    bool released = false;
    for (int waited = 0; !child.waitForFinished(100) && waited < kLiveWaitMs; waited += 100) {
        out += child.readAllStandardOutput();
        err += child.readAllStandardError();
        if (!released && (out.contains("teardown") || err.contains("Program finished"))) {
            disk.release();
            released = true;
        }
    }
    out += child.readAllStandardOutput();
    err += child.readAllStandardError();
    disk.release();
    ASSERT_EQ(child.state(), QProcess::NotRunning);
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << err.toStdString();
    EXPECT_EQ(child.exitCode(), ProgramEnd::kLost) << err.toStdString();
    EXPECT_FALSE(err.contains("read 12 bytes")) << "the job went on after the program's end";
    EXPECT_FALSE(out.contains("teardown")) << "the program tore down under a running file job";
    EXPECT_TRUE(err.contains(QByteArrayLiteral(
        "3 Program finished; 1 file operation(s) had not ended, their disk did not "
        "answer: layouts or comments written then may be lost")))
        << err.toStdString();
    EXPECT_FALSE(err.contains("Sanitizer")) << err.toStdString();
}

} // namespace
