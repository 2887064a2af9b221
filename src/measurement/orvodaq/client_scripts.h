#pragma once

// The code of remote clients, each client's in a Lua state of its own in a helper process of its
// own (tessaro-script-client), never on the driver's thread nor in the setup's state. A process,
// not a thread: a thread stuck inside a C call can only be abandoned, with its memory, while a
// process is ended at once with SIGKILL and gives back its memory and CPU.
//
// The driver waits for the clients no longer than a fixed bound: a chunk runs while the driver
// goes on (its answer comes when the helper has done, or the budget error once the budget and a
// grace have passed, when the helper is ended). What the clients are owed in one call of the
// driver (a hook, the waiting coroutines of every client, their stop) goes to all of them at once
// and is waited for once, for at most the hook budget and the grace together; the budget goes
// with the message and the helper ends its own code there, the grace is only for a helper that
// does not answer, which is then passed over, said once, and ended. Meanwhile the other clients'
// scripts go on: their run requests are taken, their asks answered, and their answers handed
// back. A helper starts off the driver's thread (ClientHelperStarter); a client's first script
// waits for it, the driver does not. What the client asks of the setup (the instrument's
// operations, copies of the setup's globals, calls of the setup's functions) comes as requests
// the driver answers on its thread, within one share of its time for all clients together.

#include "measurement/orvodaq/client_request_share.h"
#include "measurement/orvodaq/client_setup_bridge.h"
#include "measurement/orvodaq/script_log_allowance.h"
#include "scripthost/hook_call.h"
#include "scripthost/lua_library.h"
#include "toval/logger.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QQueue>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace HelperProcess {
class ScriptProcess;
}

namespace Toval {
class PackLoader;
}

class QSocketNotifier;
class QTimer;

namespace Spectrometer {

namespace ClientScriptMessage {
struct Done;
}
class ClientHelperStarter;
class MeasurementScript;
class ScriptedInstrument;

class ClientScripts final : public QObject
{
    Q_OBJECT

public:
    // Past its budget, a helper has this long to answer before it is ended.
    static constexpr std::chrono::milliseconds kGrace{1000};
    // A new helper has this long to start.
    // Starts run off the driver's thread, so a long bound costs the measurement nothing; only the
    // client's first answer waits for it (a helper runs at a lower priority than the program).
    static constexpr std::chrono::milliseconds kStartBound{20000};
    // The memory ceiling of a client's state, which holds inside C calls too.
    static constexpr std::int64_t kStateCeiling = std::int64_t(64) << 20;
    // Live data a client may keep in its state between scripts; an account's sessions together,
    // and all clients together, may keep kAccountKeptBytes and kTotalKeptBytes.
    static constexpr std::int64_t kClientKeptBytes = std::int64_t(16) << 20;
    static constexpr std::int64_t kAccountKeptBytes = std::int64_t(16) << 20;
    static constexpr std::int64_t kTotalKeptBytes = std::int64_t(64) << 20;
    // The clients' requests of the setup together may take this much of the driver's thread every
    // second, the sessions of one account kAccountRequestShare of it; past it their requests
    // wait until what they took is paid back (ClientRequestShare).
    static constexpr std::chrono::milliseconds kRequestShare{100};
    static constexpr std::chrono::milliseconds kAccountRequestShare{50};
    // Helpers starting at once, in all and of one account; at most kMaxQueuedStarts more wait.
    static constexpr int kStartsInFlight = 4;
    static constexpr int kAccountStartsInFlight = 2;
    static constexpr int kMaxQueuedStarts = 64;
    // At most this many scripts of one client wait for the one it runs.
    static constexpr int kMaxWaitingScripts = 8;
    // A script is waited for this long when it starts, so that one that ends at once is answered
    // at once; such waits take at most kQuickWaitShare of every second of the driver's thread.
    static constexpr std::chrono::milliseconds kQuickWait{5};
    static constexpr std::chrono::milliseconds kQuickWaitShare{20};
    // While a hook is waited for, the other clients are looked at this often.
    static constexpr std::chrono::milliseconds kServeSlice{10};

    using Answer = std::function<void(bool failed, const QVariant &result)>;

    // What the clients may reach of the setup: its script host (copies of its globals, calls of
    // its functions) and the instrument's operations. Not owned; both outlive this object.
    struct Setup
    {
        MeasurementScript *script = nullptr;
        ScriptedInstrument *instrument = nullptr;
        // The package the clients' require and load_packfile read. A copy (Toval::PackCopy) goes
        // to the helper whole, so that no helper reads the package's disk while the driver waits
        // for it; another pack goes by its location. May be null.
        std::shared_ptr<Toval::PackLoader> package;
        bool apiVersion2 = true;
        QStringList opmodeNames;
        QStringList parameterNames;
        QStringList controlNames;
        // Where the clients' run and forget requests are queued, on this object's thread: they
        // are delivered also while a hook is waited for. May be null.
        QObject *requests = nullptr;
    };

    explicit ClientScripts(QObject *parent = nullptr);
    ~ClientScripts() override;

    // The helper program: beside the running program, else where the build put it. For tests.
    static void setProgram(const QString &path);
    static QString program();

    void setSetup(const Setup &setup);
    void setHookBudget(std::chrono::milliseconds budget)
    {
        m_hookBudget = budget;
        m_hooks.setPerCallBudget(budget);
    }
    std::chrono::milliseconds hookBudget() const { return m_hookBudget; }
    // The clock on which the clients' hooks' share of the driver's thread is kept
    // (LuaUtils::HookCalls), and that of their log allowances. For tests; the defaults are the
    // steady and the monotonic clock.
    void setHookClock(LuaUtils::HookCalls::Clock clock) { m_hooks.setClock(std::move(clock)); }
    void setLogClock(ScriptLogAllowance::Clock clock) { m_logAllowance.setClock(std::move(clock)); }

    // Runs the client's code in its state under budget; answer is called once, later, on this
    // object's thread (also when the client has gone meanwhile). account: who logged in ("account
    // tessaro", "local account"); name: the client as the log names it.
    void run(quint64 client, const QString &name, const QString &account, const QByteArray &code,
             std::chrono::milliseconds budget, Answer answer);
    // The client has gone: its state ends (after its running script), its hooks with it.
    void forget(quint64 client);
    // Every client's state ends (the setup's script was reloaded), with one line saying why.
    void endAll(const QString &why);

    // Whether a client's hook stands in place of the setup's for that tessaro field.
    bool hasHook(const char *field) const;
    // The name of the client whose hook stands in place of the setup's for that tessaro field;
    // empty when none does.
    QString hookOwner(const char *field) const;
    // The hooks of clients; each call waits for all the clients it calls together at most the
    // hook budget and the grace.
    void onRawRecord(LuaUtils::Values &values);
    void onBlockValues(int opmode, const LuaUtils::Values &currents,
                       const LuaUtils::Values &variances);
    void onOpmodeChange(boost::posix_time::ptime time, boost::posix_time::time_duration offset,
                        const QString &previous, const QString &next);
    void onMeasurementStart(boost::posix_time::ptime time, boost::posix_time::time_duration offset,
                            bool warmingUp);
    void resumeThreads(boost::posix_time::ptime time, boost::posix_time::time_duration offset);
    void stopThreads();
    // Every client's coroutine of that name that still waits is dropped; a client whose script
    // runs now drops it before its next tick.
    void abandonThreads(const QString &name);

    int clientCount() const { return int(m_clients.size()); }
    // The helper's process number, -1 without one. For tests.
    qint64 processOf(quint64 client) const;

private:
    struct Client;
    struct Job
    {
        QByteArray code;
        std::chrono::milliseconds budget{0};
        Answer answer;
    };
    // One client's part of a hook call: what it is sent and what came of it.
    struct HookCall
    {
        quint64 client = 0;
        QByteArray field; // whose hook it stands for, in the lines and the share
        QString kind;
        QVariantList fields;
        // Filled in by callHooks: the answer, when one came within the bound.
        std::shared_ptr<ClientScriptMessage::Done> done;
    };
    enum class Read
    {
        Message,
        Done,
        Broken,
    };

    Client &clientFor(quint64 client, const QString &name, const QString &account);
    // Queues the start of the client's helper; false when too many wait already.
    bool requestStart(Client &client);
    // Hands the queued starts to the starter as far as the numbers in flight allow.
    void dispatchStarts();
    void started(quint64 client, quint64 generation,
                 std::unique_ptr<HelperProcess::ScriptProcess> process, const QString &error);
    // The start failed: the client's waiting scripts are answered with why.
    void failStart(Client &client, const QString &error);
    void leaveStart(Client &client);
    void startRun(Client &client);
    void readMessages(Client &client);
    // The client's messages wait until the requests' share allows them again.
    void holdBack(Client &client);
    // One message of the helper: an ask is answered, a log line logged; a "done" of the request
    // last sent is put in *done. Broken, with *why, when the message breaks the protocol.
    Read take(Client &client, const QVariantList &message,
              std::shared_ptr<ClientScriptMessage::Done> *done, QString *why);
    void breach(Client &client, const QString &why);
    void finishRun(Client &client, const ClientScriptMessage::Done &done);
    // After a run of the client ended: its next waiting script starts (in a new interpreter when
    // the last one was ended), or a client that has gone is removed.
    void continueWith(quint64 client);
    // Sends every call to its client at once and waits for them together at most the hook budget
    // (lowered to what is left of the hooks' share) and the grace. A client that does not answer
    // within it, or whose helper ended, is ended with one line. Meanwhile serves the other
    // clients.
    void callHooks(std::vector<HookCall> &calls);
    void settleHook(Client &client, HookCall &call);
    // The hooks' policy switched a client's hook off (its key: field@client): a helper that still
    // holds it is ended.
    void switchOffHook(const QByteArray &key);
    // Within a hook's wait: takes the queued run and forget requests and the messages of the
    // other clients' running scripts and starts.
    void serveOthers();
    // After a hook's wait: the scripts its client sent meanwhile run, or the client that has gone
    // meanwhile is removed.
    void afterHook(quint64 waitedFor);
    void noteDone(Client &client, const ClientScriptMessage::Done &done);
    // Ends the client's helper; its hooks go. why: the line to log, if any.
    void end(Client &client, const QString &why);
    void remove(quint64 client);
    // Whether the clients' requests, and those of this account, may take the driver's thread now;
    // counts what one took.
    bool requestShareLeft(const QString &account);
    void countRequest(const QString &account, std::chrono::nanoseconds took);
    QString hookName(const QByteArray &field, const Client &client) const;
    // The client whose hook of that field stands, null when none.
    Client *hookClient(const char *field) const;
    void logLine(Client &client, int level, const QString &text);
    // Counts a line of the client against what its allowance grants in the message being handled;
    // false, and counted as left out, when it has no room.
    static bool admitLine(Client &client, const QString &text);
    void settleLog(Client &client);
    std::int64_t keptBy(const QString &account) const;
    // What the client is over of the data it may keep ("a client may keep", ...), with the limit;
    // empty when within.
    QString keptOver(const Client &client, std::int64_t *limit) const;
    std::int64_t keptTotal() const;

    Log::Logger m_logger;
    Setup m_setup;
    // A hook call's wait is on: one within it (an ask that calls a hook) serves no one else.
    bool m_inHookCall = false;
    // Whether the helpers' launcher was asked for, at the first setup.
    bool m_launcherAsked = false;
    std::chrono::milliseconds m_hookBudget{5000};
    std::map<quint64, std::unique_ptr<Client>> m_clients;
    // Who set each hook, in the order they set it: the last one's stands.
    QHash<QByteArray, QList<quint64>> m_hookSetters;
    // The clients' hooks under one policy: one share of the driver's thread for all of them.
    LuaUtils::HookCalls m_hooks;
    // Answers the clients' asks of the setup.
    ClientSetupBridge m_bridge{m_logger, m_hooks};
    // Clients whose helper the policy ended within the hook call being settled.
    std::vector<quint64> m_endedByPolicy;
    // The quick waits of the second that began at m_quickWindowStart.
    std::chrono::nanoseconds m_quickWindowStart{0};
    std::chrono::nanoseconds m_quickWaited{0};
    ScriptLogAllowance m_logAllowance;
    // Clients whose helper waits to be started, in order; those in flight, in all and by account.
    std::deque<quint64> m_startQueue;
    int m_startsInFlight = 0;
    QHash<QString, int> m_startsByAccount;
    // The clients' requests' share of the driver's thread, hook waits included.
    ClientRequestShare m_requestShare{kRequestShare, kAccountRequestShare};
    quint64 m_generations = 0;
    std::unique_ptr<ClientHelperStarter> m_starter;
};

} // namespace Spectrometer
