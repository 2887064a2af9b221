/*
 * Checks that BackgroundJob runs its work on a thread of its own and reports progress, end and
 * error text on the thread that made the job. The work receives a Control, through which it posts
 * progress and polls for cancellation; a test starts the job and then runs the event loop, which
 * delivers the signals to a lambda or a QSignalSpy. Values that one thread reads while the other
 * still works are atomic. The cases cover a normal end, a cancel, a thrown error, and deletion
 * during and after the work.
 */
#include "toval/background_job.h"

#include "toval/errors.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>

#include <pthread.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using Toval::BackgroundJob;

// Waits for the job's end through the event loop; no time bound beyond QSignalSpy's own.
void waitFinished(QSignalSpy &finished)
{
    // An end that the spy has already recorded is not waited for again. A timeout makes
    // ASSERT_TRUE leave this helper alone; the calling test carries on with its own checks.
    while (finished.isEmpty()) {
        ASSERT_TRUE(finished.wait());
    }
}

TEST(BackgroundJob, ProgressArrivesInOrderBeforeTheEndOnTheJobsThread)
{
    const QThread *guiThread = QThread::currentThread();
    std::atomic<const QThread *> workThread{nullptr};
    // Linux limits a thread's name to 16 bytes with its terminating null; "background-job" takes
    // 15 of them.
    char workThreadName[16] = {};
    BackgroundJob job([&](BackgroundJob::Control &control) {
        workThread = QThread::currentThread();
        ::pthread_getname_np(::pthread_self(), workThreadName, sizeof workThreadName);
        for (int i = 0; i < 500; ++i) {
            control.progress(i, QStringLiteral("step %1").arg(i));
        }
    });
    std::vector<int> values;
    QStringList texts;
    std::vector<const QThread *> progressThreads;
    bool endSeen = false;
    bool progressAfterEnd = false;
    QObject::connect(&job, &BackgroundJob::progress, &job, [&](int value, const QString &text) {
        values.push_back(value);
        texts.append(text);
        progressThreads.push_back(QThread::currentThread());
        // Once set, the flag stays set, so a single late progress among the 500 is enough to fail
        // the check below.
        progressAfterEnd = progressAfterEnd || endSeen;
    });
    QObject::connect(&job, &BackgroundJob::finished, &job, [&] { endSeen = true; });
    QSignalSpy started(&job, &BackgroundJob::started);
    QSignalSpy finished(&job, &BackgroundJob::finished);
    job.start();
    // No event loop has run since start(), so the signal must have been emitted inside that call.
    EXPECT_EQ(started.size(), 1);
    EXPECT_TRUE(job.isRunning());
    waitFinished(finished);

    EXPECT_NE(workThread.load(), guiThread);
    // Named for its job in ps, top and a debugger, not after the thread that started it.
    EXPECT_STREQ(workThreadName, "background-job");
    // An assertion rather than an expectation, because the loop below indexes the containers up to
    // 499.
    ASSERT_EQ(values.size(), 500u);
    for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(values[static_cast<std::size_t>(i)], i);
        ASSERT_EQ(texts[i], QStringLiteral("step %1").arg(i));
        ASSERT_EQ(progressThreads[static_cast<std::size_t>(i)], guiThread);
    }
    EXPECT_FALSE(progressAfterEnd);
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished[0][0].value<BackgroundJob::End>(), BackgroundJob::End::Done);
    EXPECT_EQ(finished[0][1].toString(), QString());
    EXPECT_FALSE(job.isRunning());
    EXPECT_EQ(job.end(), BackgroundJob::End::Done);
}

TEST(BackgroundJob, CancelIsAFlagTheWorkReads)
{
    std::atomic<bool> running{false};
    std::atomic<int> stepsAfterCancel{0};
    BackgroundJob job([&](BackgroundJob::Control &control) {
        running = true;
        // Runs until told; the test cancels only once the work is known to run.
        while (!control.isCancelRequested()) {
            QThread::yieldCurrentThread();
        }
        ++stepsAfterCancel;
    });
    QSignalSpy finished(&job, &BackgroundJob::finished);
    job.start();
    while (!running) {
        QThread::yieldCurrentThread();
    }
    EXPECT_FALSE(job.isCancelRequested());
    job.cancel();
    EXPECT_TRUE(job.isCancelRequested());
    waitFinished(finished);
    // The single step shows that cancel() did not stop the thread: the work saw the flag, left its
    // loop and ran to its own end. The job still ends as Cancelled, although the work returned
    // normally.
    EXPECT_EQ(stepsAfterCancel.load(), 1);
    EXPECT_EQ(job.end(), BackgroundJob::End::Cancelled);
    EXPECT_EQ(job.errorText(), QString());
}

TEST(BackgroundJob, AnExceptionInTheWorkEndsItAsFailedWithItsText)
{
    struct Case
    {
        const char *name;
        std::function<void()> thrower;
        QString text;
    };
    // The thrown int does not derive from std::exception and carries no text, hence the fixed
    // "Unknown error".
    const std::vector<Case> cases = {
        {"text error", [] { throw Toval::Exception(QStringLiteral("Cannot write \"ä.txt\"")); },
         QStringLiteral("Cannot write \"ä.txt\"")},
        {"std exception", [] { throw std::runtime_error("disk full"); },
         QStringLiteral("disk full")},
        {"anything else", [] { throw 7; }, QStringLiteral("Unknown error")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool progressSeen = false;
        // Capturing the case by reference is sound because the job is destroyed at the end of each
        // pass, before the loop moves on.
        BackgroundJob job([&c](BackgroundJob::Control &control) {
            control.progress(1);
            c.thrower();
        });
        QObject::connect(&job, &BackgroundJob::progress, &job, [&] { progressSeen = true; });
        QSignalSpy finished(&job, &BackgroundJob::finished);
        job.start();
        waitFinished(finished);
        EXPECT_TRUE(progressSeen);
        EXPECT_EQ(job.end(), BackgroundJob::End::Failed);
        EXPECT_EQ(job.errorText(), c.text);
        EXPECT_EQ(finished[0][1].toString(), c.text);
    }
}

TEST(BackgroundJob, DeletedWhileRunningCancelsAndWaitsForTheWork)
{
    std::atomic<bool> running{false};
    std::atomic<bool> workEnded{false};
    auto owner = std::make_unique<QObject>();
    bool finishedSeen = false;
    {
        auto job = std::make_unique<BackgroundJob>([&](BackgroundJob::Control &control) {
            running = true;
            int i = 0;
            while (!control.isCancelRequested()) {
                // Progress posted while the job is being destroyed must go nowhere.
                control.progress(++i);
            }
            control.progress(-1);
            workEnded = true;
        });
        // The context object is the owner, which outlives the job. With the job itself as context,
        // the connection would end with it, and a finished signal delivered late could go
        // unnoticed.
        QObject::connect(job.get(), &BackgroundJob::finished, owner.get(),
                         [&] { finishedSeen = true; });
        job->start();
        while (!running) {
            QThread::yieldCurrentThread();
        }
        // The destructor has to request the cancel, since the work loops until it sees one, and
        // has to wait for the work, since the lambda writes to locals of this test. That is why
        // workEnded must be true right after this line.
        job.reset();
        EXPECT_TRUE(workEnded);
    }
    // The events it posted are dropped with it, not delivered to freed memory.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(finishedSeen);
}

TEST(BackgroundJob, MayBeDeletedFromItsFinishedSignal)
{
    auto *job = new BackgroundJob([](BackgroundJob::Control &) {});
    QObject context;
    bool destroyed = false;
    QObject::connect(job, &QObject::destroyed, &context, [&] { destroyed = true; });
    QObject::connect(job, &BackgroundJob::finished, job, &QObject::deleteLater);
    QSignalSpy gone(job, &QObject::destroyed);
    job->start();
    // The deletion is deferred to the event loop, which runs inside gone.wait(). The lambda that
    // sets the flag was connected before the spy, so the flag is already true when the spy records
    // the signal and the loop ends without a second wait.
    while (!destroyed) {
        ASSERT_TRUE(gone.wait());
    }
}

} // namespace
