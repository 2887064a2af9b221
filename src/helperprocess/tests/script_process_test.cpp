// Helper processes as a host starts them: under the system's bounds, read back from the running
// helper; a call the filter forbids ends the helper or fails; no more than kMaxRunning at once;
// a launcher the host gave up on leaves the helpers it started to their sessions, and one whose
// host ends ends with them.
#include "helperprocess/confinement.h"
#include "helperprocess/script_process.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

// gcc says a sanitizer by a macro, clang by __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TESSARO_SANITIZED_TEST 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
#define TESSARO_SANITIZED_TEST 1
#endif
#endif
#ifndef TESSARO_SANITIZED_TEST
#define TESSARO_SANITIZED_TEST 0
#endif

namespace {

using HelperProcess::MessageChannel;
using HelperProcess::ScriptProcess;
using namespace std::chrono_literals;
namespace Confinement = HelperProcess::Confinement;

const QString kProgram = QStringLiteral(TEST_SCRIPT_HELPER);
// Generous: the sanitizers' trees start processes slowly on a loaded machine.
constexpr auto kPatience = 60s;

std::unique_ptr<ScriptProcess> startHelper(QString *error = nullptr)
{
    QString text;
    auto process =
        ScriptProcess::start(kProgram, {}, ScriptProcess::Clock::now() + kPatience, &text);
    if (error) {
        *error = text;
    }
    EXPECT_TRUE(process || error) << text.toStdString();
    return process;
}

// The next message of the helper; empty when its channel closed.
QVariantList nextMessage(ScriptProcess &process)
{
    QByteArray bytes;
    const auto status = process.channel().receive(&bytes, ScriptProcess::Clock::now() + kPatience);
    EXPECT_NE(status, MessageChannel::Status::Timeout);
    return status == MessageChannel::Status::Message ? HelperProcess::unpackMessage(bytes)
                                                     : QVariantList();
}

QVariantList ask(ScriptProcess &process, const QVariantList &message)
{
    if (!process.channel().send(HelperProcess::packMessage(message),
                                ScriptProcess::Clock::now() + kPatience)) {
        return {};
    }
    return nextMessage(process);
}

QByteArray procFile(pid_t pid, const char *name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The value after "key:" in /proc/<pid>/status.
QByteArray statusField(pid_t pid, const QByteArray &key)
{
    for (const QByteArray &line : procFile(pid, "status").split('\n')) {
        if (line.startsWith(key + ':')) {
            return line.mid(key.size() + 1).trimmed();
        }
    }
    return QByteArray();
}

// Soft and hard limit of a line of /proc/<pid>/limits ("Max open files  64  64  files").
QByteArray limitOf(pid_t pid, const QByteArray &name)
{
    for (const QByteArray &line : procFile(pid, "limits").split('\n')) {
        if (line.startsWith(name)) {
            const QList<QByteArray> fields = line.mid(name.size()).simplified().split(' ');
            return fields.value(0) + ' ' + fields.value(1);
        }
    }
    return QByteArray();
}

int niceOf(pid_t pid)
{
    // The fields after the name in parentheses; nice is the 19th field of the line.
    const QByteArray stat = procFile(pid, "stat");
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.value(19 - 3).toInt();
}

pid_t parentOf(pid_t pid)
{
    return pid_t(statusField(pid, "PPid").toInt());
}

// Gone, or ended and not yet reaped (whoever reaps an orphan is not the test's).
bool ended(pid_t pid)
{
    const QByteArray state = statusField(pid, "State");
    return state.isEmpty() || state.startsWith('Z') || state.startsWith('X');
}

template <typename Condition> bool waitFor(Condition condition)
{
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(ScriptProcess, HelperAndLauncherRunUnderTheSystemsBounds)
{
    const auto helper = startHelper();
    ASSERT_TRUE(helper);
    const pid_t pid = helper->pid();
    const pid_t launcher = parentOf(pid);
    ASSERT_GT(launcher, 1);
    // Once it answers it has set itself up.
    ASSERT_EQ(ask(*helper, {QStringLiteral("echo"), 1.5, QByteArray("x")}),
              (QVariantList{1.5, QByteArray("x")}));

    EXPECT_EQ(statusField(pid, "NoNewPrivs"), "1");
    EXPECT_EQ(statusField(pid, "Seccomp"), "2");
    EXPECT_EQ(limitOf(pid, "Max core file size"), "0 0");
    EXPECT_EQ(limitOf(pid, "Max open files"), "64 64");
    EXPECT_EQ(limitOf(pid, "Max cpu time"),
              QByteArray::number(qulonglong(Confinement::kProcessorSeconds)) + ' ' +
                  QByteArray::number(qulonglong(Confinement::kProcessorSeconds + 60)));
    EXPECT_FALSE(limitOf(pid, "Max processes").contains("unlimited"));
#if !TESSARO_SANITIZED_TEST
    EXPECT_EQ(limitOf(pid, "Max address space"), "1073741824 1073741824");
#endif
    EXPECT_EQ(procFile(pid, "oom_score_adj").trimmed(), "1000");
    EXPECT_EQ(niceOf(pid), std::min(::getpriority(PRIO_PROCESS, 0) + 10, 19));
    // The launcher's bounds are the helper's, without the filter: it starts them.
    EXPECT_EQ(statusField(launcher, "NoNewPrivs"), "1");
    EXPECT_EQ(statusField(launcher, "Seccomp"), "0");
    EXPECT_EQ(procFile(launcher, "oom_score_adj").trimmed(), "1000");
    EXPECT_EQ(niceOf(launcher), niceOf(pid));

    // What a helper needs still works under the filter.
    EXPECT_EQ(ask(*helper, {QStringLiteral("thread")}), QVariantList{QStringLiteral("ok")});
    EXPECT_EQ(ask(*helper, {QStringLiteral("read"), QStringLiteral("/proc/self/status")}),
              QVariantList{QStringLiteral("ok")});
}

TEST(ScriptProcess, ForbiddenCallsEndTheHelperOrFail)
{
    QTemporaryDir folder;
    const QString written = folder.filePath(QStringLiteral("written"));
    struct Case
    {
        const char *command;
        // 0: the filter ends the helper; else the errno the call fails with.
        int error;
    };
    const Case cases[] = {
        {"socket", 0},     {"exec", 0},
        {"fork", EPERM},   {"spawn", EPERM},
        {"write", EPERM},  {"kill-parent", EPERM},
        {"renice", EPERM}, {"raise-limit", EPERM},
        {"inject", EPERM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        const auto helper = startHelper();
        ASSERT_TRUE(helper);
        ASSERT_EQ(ask(*helper, {QLatin1String(c.command), written}),
                  QVariantList{QStringLiteral("calling")});
        const QVariantList after = nextMessage(*helper);
        if (c.error == 0) {
            EXPECT_EQ(after, QVariantList());
            continue;
        }
        EXPECT_EQ(after, (QVariantList{QStringLiteral("returned"), c.error}));
        EXPECT_EQ(ask(*helper, {QStringLiteral("echo"), 7}), QVariantList{7});
    }
    EXPECT_FALSE(QFile::exists(written));
}

TEST(ScriptProcess, AtMostMaxRunningHelpersRunAtOnce)
{
    std::vector<std::unique_ptr<ScriptProcess>> helpers;
    for (int i = 0; i < ScriptProcess::kMaxRunning; ++i) {
        helpers.push_back(startHelper());
        ASSERT_TRUE(helpers.back()) << i;
    }
    EXPECT_EQ(ScriptProcess::running(), ScriptProcess::kMaxRunning);
    QString error;
    EXPECT_FALSE(startHelper(&error));
    EXPECT_EQ(error, QStringLiteral("48 script helpers run already, as many as may run at once"));

    // One ended makes room for one.
    helpers.front()->kill();
    EXPECT_EQ(ScriptProcess::running(), ScriptProcess::kMaxRunning - 1);
    helpers.front() = startHelper();
    ASSERT_TRUE(helpers.front());
    EXPECT_EQ(ask(*helpers.front(), {QStringLiteral("echo"), 1}), QVariantList{1});
    helpers.pop_back();
    EXPECT_EQ(ScriptProcess::running(), ScriptProcess::kMaxRunning - 1);
}

TEST(ScriptProcess, ALauncherGivenUpLeavesItsHelpersToTheirSessions)
{
    const auto helper = startHelper();
    ASSERT_TRUE(helper);
    const pid_t launcher = parentOf(helper->pid());
    ASSERT_GT(launcher, 1);

    // A launcher that does not answer is given up at the start's deadline.
    ASSERT_EQ(::kill(launcher, SIGSTOP), 0);
    ASSERT_TRUE(waitFor([launcher] { return statusField(launcher, "State").startsWith('T'); }));
    QString error;
    EXPECT_FALSE(ScriptProcess::start(kProgram, {}, ScriptProcess::Clock::now() + 200ms, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("did not answer in time"))) << error.toStdString();

    // Resumed, it finds its channel closed and stays for the helper it started, which serves on.
    ASSERT_EQ(::kill(launcher, SIGCONT), 0);
    ASSERT_TRUE(waitFor([launcher] {
        return procFile(launcher, "comm").trimmed() == ScriptProcess::kLauncherLeftName;
    })) << procFile(launcher, "comm").constData();
    EXPECT_EQ(ask(*helper, {QStringLiteral("echo"), 2}), QVariantList{2});

    // It ends with the last of them; a new launcher serves the next start.
    helper->kill();
    EXPECT_TRUE(waitFor([launcher] { return procFile(launcher, "comm").isEmpty(); }));
    const auto next = startHelper();
    ASSERT_TRUE(next);
    EXPECT_NE(parentOf(next->pid()), launcher);
    EXPECT_EQ(ask(*next, {QStringLiteral("echo"), 3}), QVariantList{3});
}

TEST(ScriptProcess, AHostThatEndsTakesItsLauncherAndHelpersWithIt)
{
    // The host's helper hangs in a call that never returns: only its launcher's end ends it.
    QProcess host;
    host.start(kProgram, {QStringLiteral("--host")});
    ASSERT_TRUE(host.waitForStarted(60000));
    ASSERT_TRUE(host.waitForReadyRead(60000)) << host.readAllStandardError().constData();
    const pid_t helper = pid_t(host.readLine().trimmed().toLongLong());
    ASSERT_GT(helper, 1);
    const pid_t launcher = parentOf(helper);
    ASSERT_GT(launcher, 1);

    host.kill();
    ASSERT_TRUE(host.waitForFinished(60000));
    EXPECT_TRUE(waitFor([helper] { return ended(helper); }));
    EXPECT_TRUE(waitFor([launcher] { return ended(launcher); }));
}

} // namespace
