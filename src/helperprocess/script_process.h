#pragma once

// A helper process that runs script code for its host, and the channel between them: messages of
// at most kMaxMessageBytes over a stream socket, each a 4-byte big-endian length and its bytes.
// Whatever the code in the helper does (a C call that never returns, memory without end), the
// host waits for it no longer than it says, and ends it at once with SIGKILL: its memory and its
// CPU are given back, and nothing of it stays in the host.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>

namespace HelperProcess {

class MessageChannel final
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kMaxMessageBytes = 64 << 20;

    enum class Status
    {
        Message,
        Timeout,
        // The peer closed the socket, or sent what is no message (a length beyond the bound).
        Closed,
    };

    // Takes the descriptor over and makes it non-blocking.
    explicit MessageChannel(int fd);
    ~MessageChannel();
    MessageChannel(const MessageChannel &) = delete;
    MessageChannel &operator=(const MessageChannel &) = delete;

    int fd() const { return m_fd; }
    // Waits for the next whole message until deadline (nullopt: for ever; a past deadline: only
    // what has arrived already).
    Status receive(QByteArray *message, std::optional<Clock::time_point> deadline);
    // Sends one message; false when the peer has gone or took none of it until deadline.
    bool send(const QByteArray &message, std::optional<Clock::time_point> deadline);
    // Drops the connection; every later call fails at once.
    void close();

private:
    bool waitFor(short events, std::optional<Clock::time_point> deadline);
    // A whole message from m_in, if one is there.
    bool takeMessage(QByteArray *message, bool *broken);

    int m_fd = -1;
    QByteArray m_in;
};

// A message as a list of values: invalid (nothing), null, booleans, integers (int, or qint64 past
// int's range, quint64 past that), doubles, text (QString), bytes (QByteArray), lists and maps
// with text keys, nested at most kMaxMessageDepth deep and kMaxMessageValues in all. Integers,
// doubles, text and bytes stay apart; a string list comes back as a list of texts, a value of
// another kind as its text. A message is read by construction within these bounds, whatever its
// bytes claim.
//
// The depth leaves room for a copy of Lua tables nested as deep as the script host's
// LuaUtils::CopyLimits allows (two levels a table) inside a message's own lists.
inline constexpr int kMaxMessageDepth = 160;
inline constexpr int kMaxMessageValues = 1 << 20;

// Empty when the values are past the bounds or of a kind that has no text.
QByteArray packMessage(const QVariantList &values);
// A message that does not read back gives an empty list (a message always holds one value at
// least: its kind).
QVariantList unpackMessage(const QByteArray &message);
// The same, saying what was wrong and at which byte; false with *values empty when broken.
bool unpackMessage(const QByteArray &message, QVariantList *values, QString *error);

class ScriptProcess final
{
public:
    using Clock = std::chrono::steady_clock;
    // The helper's end of the channel, in the helper.
    static constexpr int kChannelFd = 3;
    // The first argument of a helper program started as the launcher of its helpers.
    static constexpr const char *kLauncherArgument = "--launcher";
    // The most helpers that run at once, of every program together.
    static constexpr int kMaxRunning = 48;
    // The name a launcher takes once its host has closed its channel (given it up, or ended):
    // it then starts nothing and ends when the last of the helpers it started has ended.
    static constexpr const char *kLauncherLeftName = "launcher-left";

    // Starts program with arguments, its end of a new socket pair as kChannelFd, its other
    // descriptors closed by the helper itself. Null with *error set when it could not be started
    // by deadline, or when kMaxRunning helpers run already.
    //
    // The helper is started by a launcher: the same program, started once by this process (see
    // prepare) and holding none of this process's files. A process started here would get a copy
    // of every descriptor this one has open, and its exec would close them on their disks: one
    // that does not answer would hold the start, and with it the thread that waits for it. The
    // launcher's own start is waited for on a thread of its own.
    static std::unique_ptr<ScriptProcess> start(const QString &program,
                                                const QStringList &arguments,
                                                Clock::time_point deadline, QString *error);
    // Starts program's launcher unless it runs, without waiting for it.
    static void prepare(const QString &program);
    // Helpers started and not yet ended (kill) or destroyed, of every program.
    static int running();
    // Ends the helper (SIGKILL) when it still runs.
    ~ScriptProcess();
    ScriptProcess(const ScriptProcess &) = delete;
    ScriptProcess &operator=(const ScriptProcess &) = delete;

    MessageChannel &channel() { return m_channel; }
    pid_t pid() const { return m_pid; }
    bool isRunning() const { return m_pid > 0; }
    // Ends the helper at once with SIGKILL and closes the channel. The launcher reaps it: a
    // helper the kernel cannot end at once (one inside a file system that does not answer) holds
    // no thread of its host.
    void kill();

private:
    ScriptProcess(pid_t pid, int pidFd, int fd);

    pid_t m_pid = -1;
    // Signals go through it: the helper's number may be another process's once it has been
    // reaped.
    int m_pidFd = -1;
    MessageChannel m_channel;
};

// In the helper, first thing in main: ends the helper when its host ends (the parent it was
// started by, hostPid), closes every descriptor above kChannelFd and installs the system-call
// filter of confinement.h (the helper's other bounds come from its launcher); a helper
// whose filter cannot be installed ends here.
void prepareScriptHelper(pid_t hostPid);

// The main of a helper program started with kLauncherArgument: starts the program's helpers on
// its host's requests (on kChannelFd), under the bounds of confinement.h, until the host
// closes the channel; then ends when they have. It ends at once, with its helpers, when the host
// ends.
int runScriptLauncher(const char *program);

} // namespace HelperProcess
