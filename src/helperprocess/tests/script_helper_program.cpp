// A helper program for the tests of helper processes: started as the launcher or as a helper, as
// the clients' helper is, it answers each message [command, ...] with one message:
//   echo, values...   the values back
//   thread            ["ok"] once a thread has run
//   read, path        ["ok"] or ["failed", errno] opening the file to read
//   then a call the filter may refuse or end the helper over: first ["calling"], then, if the
//   helper is still there, ["returned", errno of the call (0: it succeeded)]:
//   socket, exec, fork, write (a new file at the path given), kill-parent, renice, raise-limit,
//   spawn, inject (a key into the terminal)
//   hang              no answer: a call that never returns
// Started with --host, it is a host instead: starts one helper of its own program, has it hang,
// writes the helper's number on a line of its standard output and waits to be ended.

#include "helperprocess/script_process.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

extern char **environ;

namespace {

using HelperProcess::MessageChannel;
using namespace std::chrono_literals;

// The errno of a call that returned -1, else 0.
int errorOf(long result)
{
    return result < 0 ? errno : 0;
}

int forbiddenCall(const QString &command, const QVariantList &message)
{
    if (command == QLatin1String("socket")) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        return errorOf(fd);
    }
    if (command == QLatin1String("exec")) {
        char name[] = "true";
        char *argv[] = {name, nullptr};
        return errorOf(::execve("/bin/true", argv, environ));
    }
    if (command == QLatin1String("fork")) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::_exit(0);
        }
        return errorOf(child);
    }
    if (command == QLatin1String("spawn")) {
        char name[] = "true";
        char *argv[] = {name, nullptr};
        pid_t child = 0;
        return ::posix_spawn(&child, "/bin/true", nullptr, nullptr, argv, environ);
    }
    if (command == QLatin1String("write")) {
        const QByteArray path = message.value(1).toString().toLocal8Bit();
        return errorOf(::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    }
    if (command == QLatin1String("kill-parent")) {
        return errorOf(::kill(::getppid(), SIGCONT));
    }
    if (command == QLatin1String("inject")) {
        char key = 'x';
        return errorOf(::ioctl(STDIN_FILENO, TIOCSTI, &key));
    }
    if (command == QLatin1String("renice")) {
        return errorOf(::setpriority(PRIO_PROCESS, 0, 0));
    }
    if (command == QLatin1String("raise-limit")) {
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max = RLIM_INFINITY;
        return errorOf(::setrlimit(RLIMIT_NOFILE, &files));
    }
    return -1;
}

int runHost(const char *program)
{
    QString error;
    auto helper = HelperProcess::ScriptProcess::start(
        QString::fromLocal8Bit(program), {}, HelperProcess::ScriptProcess::Clock::now() + 60s,
        &error);
    if (!helper || !helper->channel().send(HelperProcess::packMessage({QStringLiteral("hang")}),
                                           std::nullopt)) {
        std::fprintf(stderr, "host: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    std::printf("%lld\n", static_cast<long long>(helper->pid()));
    std::fflush(stdout);
    for (;;) {
        ::pause();
    }
}

QVariantList answer(MessageChannel &channel, const QVariantList &message)
{
    const QString command = message.value(0).toString();
    if (command == QLatin1String("hang")) {
        for (;;) {
            ::pause();
        }
    }
    if (command == QLatin1String("echo")) {
        return message.mid(1);
    }
    if (command == QLatin1String("thread")) {
        bool ran = false;
        std::thread([&ran] { ran = true; }).join();
        return {ran ? QStringLiteral("ok") : QStringLiteral("failed")};
    }
    if (command == QLatin1String("read")) {
        const QByteArray path = message.value(1).toString().toLocal8Bit();
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return {QStringLiteral("failed"), errno};
        }
        ::close(fd);
        return {QStringLiteral("ok")};
    }
    channel.send(HelperProcess::packMessage({QStringLiteral("calling")}), std::nullopt);
    return {QStringLiteral("returned"), forbiddenCall(command, message)};
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        return 2;
    }
    if (std::strcmp(argv[1], HelperProcess::ScriptProcess::kLauncherArgument) == 0) {
        return HelperProcess::runScriptLauncher(argv[0]);
    }
    if (std::strcmp(argv[1], "--host") == 0) {
        return runHost(argv[0]);
    }
    HelperProcess::prepareScriptHelper(pid_t(std::atoll(argv[1])));
    MessageChannel channel(HelperProcess::ScriptProcess::kChannelFd);
    for (;;) {
        QByteArray bytes;
        if (channel.receive(&bytes, std::nullopt) != MessageChannel::Status::Message) {
            std::_Exit(0);
        }
        if (!channel.send(
                HelperProcess::packMessage(answer(channel, HelperProcess::unpackMessage(bytes))),
                std::nullopt)) {
            std::_Exit(0);
        }
    }
}
