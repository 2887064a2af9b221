#include "measurement/orvodaq/client_scripts.h"

#include "measurement/orvodaq/client_helper_starter.h"
#include "measurement/orvodaq/client_setup_bridge.h"
#include "measurement/orvodaq/client_script_protocol.h"
#include "measurement/orvodaq/errors.h"
#include "measurement/orvodaq/measurement_script.h"
#include "helperprocess/script_process.h"
#include "toval/errors.h"
#include "toval/pack_copy.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <QCoreApplication>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <utility>
#include <vector>

extern "C" {
#include <lua.h>
}

namespace Spectrometer {

namespace Message = ClientScriptMessage;
namespace pt = boost::posix_time;
using HelperClock = std::chrono::steady_clock;

namespace {

QString g_program;

const pt::ptime kUnixEpoch(boost::gregorian::date(1970, 1, 1));

QVariant microsecondsOf(pt::ptime time)
{
    return time.is_special() ? QVariant()
                             : QVariant(qint64((time - kUnixEpoch).total_microseconds()));
}

QVariant microsecondsOf(pt::time_duration offset)
{
    return offset.is_special() ? QVariant() : QVariant(qint64(offset.total_microseconds()));
}

QVariantList listOfValues(const LuaUtils::Values &values)
{
    QVariantList list;
    list.reserve(int(values.size()));
    for (double value : values) {
        list.append(value);
    }
    return list;
}

// The older global of each hook field.
const char *olderGlobal(const QByteArray &field)
{
    if (field == "on_opmode_change") {
        return "change_opmode";
    }
    if (field == "on_raw_record") {
        return "process_parameters";
    }
    if (field == "on_block_record") {
        return "new_block_currents";
    }
    return nullptr;
}

constexpr std::int64_t kBytesInMegabyte = std::int64_t(1) << 20;

std::int64_t wholeMegabytes(std::int64_t bytes)
{
    return (bytes + kBytesInMegabyte - 1) / kBytesInMegabyte;
}

std::chrono::nanoseconds steadyNow()
{
    return HelperClock::now().time_since_epoch();
}

// A hook of a client that failed fails as the setup's would, for the driver to say.
void throwOnFailure(const std::shared_ptr<ClientScriptMessage::Done> &done)
{
    if (done && done->failed) {
        throw MeasurementScriptError(done->result.toString());
    }
}

// The package as the helper takes it: a copy whole, so that the helper reads no disk while the
// driver waits for its start or its hooks; another pack by its location, which the helper opens.
QVariant packageForHelper(const std::shared_ptr<Toval::PackLoader> &package)
{
    if (const auto *copy = dynamic_cast<const Toval::PackCopy *>(package.get())) {
        return copy->toVariant();
    }
    return package ? package->location : QString();
}

} // namespace

struct ClientScripts::Client
{
    // What its helper does; one state, so that no two of them can hold at once.
    enum class State
    {
        NoHelper,
        WaitingToStart, // in the queue of starts
        Starting,       // handed to the starter, or started and not yet answered its "start"
        Idle,
        Running, // a chunk of it runs
        Hook,    // the driver waits for its hook
    };
    // What comes once nothing of it runs.
    enum class Then
    {
        GoOn,
        EndHelper, // the setup's script was reloaded meanwhile
        Remove,    // the client has gone
    };

    quint64 id = 0;
    QString name;
    QString account;
    State state = State::NoHelper;
    Then then = Then::GoOn;
    std::unique_ptr<HelperProcess::ScriptProcess> process;
    QSocketNotifier *notifier = nullptr; // owned by the ClientScripts
    // Bounds its start, and its running chunk. One for the client's life.
    QTimer deadline;
    // Its start; a start handed back for another generation is dropped.
    quint64 generation = 0;
    // Requests sent to its helper, and its asks answered: each message carries the next number.
    qulonglong requests = 0;
    qulonglong asks = 0;
    Job current;
    QQueue<Job> jobs;
    QStringList hooks;
    bool coroutineWaits = false;
    std::int64_t kept = 0;
    // What its log lines may take in the message being handled, and took.
    ScriptLogAllowance::Grant grant;
    qint64 lines = 0;
    qint64 bytes = 0;
    qint64 droppedLines = 0;
    qint64 droppedBytes = 0;
    // Its messages wait for the requests' share; what was left of its script's bound meanwhile.
    bool heldBack = false;
    std::optional<std::chrono::milliseconds> deadlineLeft;
    // An ask read as the share ran out, taken first when it allows again.
    std::optional<QVariantList> waitingAsk;
    int functions = 0; // of the setup's, that it holds copies of
    // Coroutines to drop before its next tick (abandonThreads while its code ran).
    QStringList abandon;

    bool runsCode() const { return state == State::Running || state == State::Hook; }
};

ClientScripts::ClientScripts(QObject *parent)
    : QObject(parent), m_logger(Log::rootLogger(), QStringLiteral("script")),
      m_hooks(
          m_logger, m_hookBudget,
          [this](lua_State *, const QByteArray &key) { switchOffHook(key); },
          LuaUtils::HookCalls::SetBy::Client),
      m_starter(std::make_unique<ClientHelperStarter>(this))
{
    m_hooks.setNames([this](const QByteArray &key) {
        const int at = key.indexOf('@');
        const QByteArray field = key.left(at);
        const auto it = m_clients.find(key.mid(at + 1).toULongLong());
        return it == m_clients.end() ? QString::fromUtf8(field) : hookName(field, *it->second);
    });
}

ClientScripts::~ClientScripts()
{
    m_starter.reset(); // no started process comes back after this
    for (auto &entry : m_clients) {
        Client &client = *entry.second;
        if (client.process) {
            client.process->kill();
        }
        if (client.state == Client::State::Running && client.current.answer) {
            client.current.answer(true, QStringLiteral("Program finished"));
        }
    }
}

void ClientScripts::setProgram(const QString &path)
{
    g_program = path;
}

QString ClientScripts::program()
{
    if (!g_program.isEmpty()) {
        return g_program;
    }
    const QString directory = QCoreApplication::applicationDirPath();
    const QString beside = directory + QStringLiteral("/tessaro-script-client");
#ifdef TESSARO_BUILD_DIR
    // A program of the build tree (the tests) finds the helper where the build put it; a copy of
    // the program elsewhere only beside it, and says that it is missing otherwise.
    const QString buildDir = QStringLiteral(TESSARO_BUILD_DIR);
    if (!QFileInfo(beside).isExecutable() &&
        (directory + QLatin1Char('/')).startsWith(buildDir + QLatin1Char('/'))) {
        return buildDir + QStringLiteral("/src/app/tessaro-script-client");
    }
#endif
    return beside;
}

void ClientScripts::setSetup(const Setup &setup)
{
    m_setup = setup;
    m_bridge.setSetup(setup.script, setup.instrument);
    if (!m_launcherAsked) {
        // The helpers' launcher starts now, while no client waits for it.
        HelperProcess::ScriptProcess::prepare(program());
        m_launcherAsked = true;
    }
}

qint64 ClientScripts::processOf(quint64 client) const
{
    const auto found = m_clients.find(client);
    if (found == m_clients.end() || !found->second->process ||
        found->second->state == Client::State::Starting) {
        return -1;
    }
    return found->second->process->pid();
}

ClientScripts::Client &ClientScripts::clientFor(quint64 id, const QString &name,
                                                const QString &account)
{
    auto found = m_clients.find(id);
    if (found == m_clients.end()) {
        auto made = std::make_unique<Client>();
        made->id = id;
        made->deadline.setSingleShot(true);
        connect(&made->deadline, &QTimer::timeout, this, [this, id] {
            const auto it = m_clients.find(id);
            if (it == m_clients.end()) {
                return;
            }
            Client &late = *it->second;
            if (late.state == Client::State::Starting) {
                failStart(
                    late,
                    QStringLiteral("it did not start within %1 s").arg(kStartBound.count() / 1000));
                return;
            }
            if (late.state != Client::State::Running) {
                return;
            }
            Job job = std::move(late.current);
            late.current = Job();
            late.state = Client::State::Idle;
            end(late, QStringLiteral("The script of %1 did not end within its budget of %2 and "
                                     "the grace of %3 s: its interpreter was ended")
                          .arg(late.name, LuaUtils::HookCalls::budgetText(job.budget))
                          .arg(kGrace.count() / 1000));
            if (job.answer) {
                job.answer(true, QStringLiteral("script exceeded its time budget of %1")
                                     .arg(LuaUtils::HookCalls::budgetText(job.budget)));
            }
            continueWith(id);
        });
        found = m_clients.emplace(id, std::move(made)).first;
    }
    Client &client = *found->second;
    client.name = name;
    client.account = account;
    return client;
}

bool ClientScripts::requestStart(Client &client)
{
    if (int(m_startQueue.size()) >= kMaxQueuedStarts) {
        return false;
    }
    client.state = Client::State::WaitingToStart;
    client.generation = ++m_generations;
    m_startQueue.push_back(client.id);
    dispatchStarts();
    return true;
}

void ClientScripts::dispatchStarts()
{
    for (auto it = m_startQueue.begin();
         it != m_startQueue.end() && m_startsInFlight < kStartsInFlight;) {
        const auto found = m_clients.find(*it);
        if (found == m_clients.end() || found->second->state != Client::State::WaitingToStart) {
            it = m_startQueue.erase(it);
            continue;
        }
        Client &client = *found->second;
        if (m_startsByAccount.value(client.account) >= kAccountStartsInFlight) {
            ++it;
            continue;
        }
        it = m_startQueue.erase(it);
        client.state = Client::State::Starting;
        ++m_startsInFlight;
        ++m_startsByAccount[client.account];
        const QString helper = program();
        if (!QFileInfo(helper).isExecutable()) {
            failStart(client, QStringLiteral("the helper program %1 is missing").arg(helper));
            return; // failStart dispatches again
        }
        client.requests = 1;
        client.asks = 0;
        const QVariantList start{Message::kStart,
                                 client.requests,
                                 m_setup.apiVersion2,
                                 packageForHelper(m_setup.package),
                                 m_setup.opmodeNames,
                                 m_setup.parameterNames,
                                 m_setup.controlNames,
                                 client.name,
                                 qint64(m_hookBudget.count()),
                                 qint64(kStateCeiling),
                                 qint64(kClientKeptBytes)};
        client.deadline.start(int(kStartBound.count()));
        const quint64 id = client.id;
        const quint64 generation = client.generation;
        m_starter->start(
            helper, HelperProcess::packMessage(start), kStartBound,
            [this, id, generation](std::unique_ptr<HelperProcess::ScriptProcess> process,
                                   const QString &error) {
                started(id, generation, std::move(process), error);
            });
    }
}

void ClientScripts::started(quint64 id, quint64 generation,
                            std::unique_ptr<HelperProcess::ScriptProcess> process,
                            const QString &error)
{
    const auto it = m_clients.find(id);
    if (it == m_clients.end() || it->second->generation != generation ||
        it->second->state != Client::State::Starting) {
        return; // the client went, or was ended, meanwhile: the process ends here
    }
    Client &client = *it->second;
    if (!process) {
        failStart(client, error);
        return;
    }
    client.process = std::move(process);
    client.notifier =
        new QSocketNotifier(client.process->channel().fd(), QSocketNotifier::Read, this);
    connect(client.notifier, &QSocketNotifier::activated, this, [this, id] {
        const auto found = m_clients.find(id);
        if (found != m_clients.end()) {
            readMessages(*found->second);
        }
    });
    readMessages(client);
}

void ClientScripts::leaveStart(Client &client)
{
    if (client.state != Client::State::Starting) {
        return;
    }
    client.state = Client::State::NoHelper;
    --m_startsInFlight;
    if (--m_startsByAccount[client.account] <= 0) {
        m_startsByAccount.remove(client.account);
    }
    client.deadline.stop();
}

void ClientScripts::failStart(Client &client, const QString &error)
{
    const quint64 id = client.id;
    leaveStart(client);
    end(client, QString());
    QQueue<Job> refused = std::exchange(client.jobs, QQueue<Job>());
    const bool gone = client.then == Client::Then::Remove;
    if (gone) {
        remove(id);
    }
    for (Job &job : refused) {
        if (job.answer) {
            job.answer(true,
                       QStringLiteral("The client's script interpreter could not be started (%1)")
                           .arg(error));
        }
    }
    QMetaObject::invokeMethod(this, &ClientScripts::dispatchStarts, Qt::QueuedConnection);
}

void ClientScripts::run(quint64 id, const QString &name, const QString &account,
                        const QByteArray &code, std::chrono::milliseconds budget, Answer answer)
{
    // Beyond what the channel carries the helper could never take it.
    const qint64 room = HelperProcess::MessageChannel::kMaxMessageBytes - 4096;
    if (code.size() > room) {
        answer(true, QStringLiteral("script too long: %1 bytes, more than the %2 a script may have")
                         .arg(code.size())
                         .arg(room));
        return;
    }
    Client &client = clientFor(id, name, account);
    Job job{code, budget, std::move(answer)};
    if (client.state == Client::State::Idle && client.jobs.isEmpty()) {
        client.current = std::move(job);
        startRun(client);
        return;
    }
    if (client.jobs.size() >= kMaxWaitingScripts) {
        job.answer(true, QStringLiteral("Too many scripts are waiting"));
        return;
    }
    // It waits for its helper, or for the code of its client that runs.
    client.jobs.enqueue(std::move(job));
    if (client.state == Client::State::NoHelper && !requestStart(client)) {
        failStart(client, QStringLiteral("too many interpreters are starting"));
    }
}

void ClientScripts::startRun(Client &client)
{
    client.state = Client::State::Running;
    client.deadlineLeft.reset();
    client.grant = m_logAllowance.available(client.name);
    const QVariantList message{Message::kRun, ++client.requests, client.current.code, QByteArray(),
                               qint64(client.current.budget.count())};
    client.deadline.start(int(std::min<qint64>((client.current.budget + kGrace).count(), INT_MAX)));
    if (!client.process->channel().send(HelperProcess::packMessage(message),
                                        HelperClock::now() + kGrace)) {
        client.deadline.start(0); // ends it as an overrun
        return;
    }
    client.notifier->setEnabled(!client.heldBack);
    // The driver's thread reads its notifier only between two reads of the board: a script that
    // ends at once is taken at once, within a short wait whose total is bounded, so that its
    // answer does not wait for the next read.
    const std::chrono::nanoseconds now = steadyNow();
    if (now - m_quickWindowStart >= std::chrono::seconds(1)) {
        m_quickWindowStart = now;
        m_quickWaited = std::chrono::nanoseconds(0);
    }
    if (m_quickWaited >= kQuickWaitShare || client.heldBack) {
        return;
    }
    const auto deadline = HelperClock::now() + kQuickWait;
    QByteArray bytes;
    const quint64 id = client.id;
    // An ask answered within the wait is counted in the requests' share as any other, paid back
    // before the account's next; the wait itself is bounded apart.
    while (client.process && client.state == Client::State::Running &&
           client.process->channel().receive(&bytes, deadline) ==
               HelperProcess::MessageChannel::Status::Message) {
        std::shared_ptr<Message::Done> done;
        QString why;
        const std::chrono::nanoseconds taking = steadyNow();
        const Read read = take(client, HelperProcess::unpackMessage(bytes), &done, &why);
        countRequest(client.account, steadyNow() - taking);
        if (read == Read::Broken) {
            m_quickWaited += steadyNow() - now;
            breach(client, why);
            continueWith(id);
            return;
        }
        if (read == Read::Done) {
            m_quickWaited += steadyNow() - now;
            finishRun(client, *done);
            return; // the client may be gone
        }
    }
    m_quickWaited += steadyNow() - now;
}

bool ClientScripts::requestShareLeft(const QString &account)
{
    return m_requestShare.allows(account);
}

void ClientScripts::countRequest(const QString &account, std::chrono::nanoseconds took)
{
    m_requestShare.spend(account, took);
}

void ClientScripts::holdBack(Client &client)
{
    // Its messages wait until the share allows them; the measurement does not.
    client.heldBack = true;
    client.notifier->setEnabled(false);
    if (client.state == Client::State::Running && client.deadline.isActive()) {
        // What its script waits for meanwhile is the share, not its own code: its bound waits
        // too, so that a helper waiting for an answer is not ended and started again for it.
        client.deadlineLeft = std::chrono::milliseconds(client.deadline.remainingTime());
        client.deadline.stop();
    }
    const quint64 id = client.id;
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(m_requestShare.untilAllowed(client.account));
    QTimer::singleShot(std::max<qint64>(1, wait.count() + 1), this, [this, id] {
        const auto it = m_clients.find(id);
        if (it == m_clients.end() || !it->second->heldBack || !it->second->process) {
            return;
        }
        if (!requestShareLeft(it->second->account)) {
            holdBack(*it->second);
            return;
        }
        readMessages(*it->second);
    });
}

void ClientScripts::readMessages(Client &client)
{
    if (!client.process) {
        return;
    }
    if (client.heldBack && (!requestShareLeft(client.account) || !client.notifier)) {
        return; // its release comes (holdBack); within a hook's wait, serveOthers looks again
    }
    if (client.heldBack) {
        client.heldBack = false;
        client.notifier->setEnabled(true);
        if (client.deadlineLeft && client.state == Client::State::Running) {
            client.deadline.start(int(std::max(*client.deadlineLeft, kGrace).count()));
        }
        client.deadlineLeft.reset();
    }
    const quint64 id = client.id;
    for (;;) {
        // A starting helper asks nothing: its answer is not held back. Past the share, one more
        // message is read: an answer or a log line is taken, an ask waits with its client.
        const bool spent =
            client.state != Client::State::Starting && !requestShareLeft(client.account);
        if (spent && client.waitingAsk) {
            holdBack(client);
            return;
        }
        QVariantList message;
        bool closed = false;
        if (client.waitingAsk) {
            message = std::move(*client.waitingAsk);
            client.waitingAsk.reset();
        } else {
            QByteArray bytes;
            // What has arrived, never waiting for the rest: a helper that writes slowly holds
            // only its own script.
            const std::chrono::nanoseconds reading = steadyNow();
            const auto status = client.process->channel().receive(&bytes, HelperClock::now());
            if (client.state != Client::State::Starting) {
                countRequest(client.account, steadyNow() - reading);
            }
            if (status == HelperProcess::MessageChannel::Status::Timeout) {
                if (spent) {
                    holdBack(client);
                }
                return;
            }
            closed = status == HelperProcess::MessageChannel::Status::Closed;
            if (!closed) {
                message = HelperProcess::unpackMessage(bytes);
                if (spent && message.value(0).toString() == Message::kAsk) {
                    client.waitingAsk = std::move(message);
                    holdBack(client);
                    return;
                }
            }
        }
        if (closed) {
            if (client.state == Client::State::Starting) {
                failStart(client, QStringLiteral("it ended as it started"));
                return;
            }
            const bool wasRunning = client.state == Client::State::Running;
            Job job = std::move(client.current);
            client.current = Job();
            client.state = Client::State::Idle;
            client.deadline.stop();
            end(client, QStringLiteral("The script interpreter of %1 ended").arg(client.name));
            if (wasRunning && job.answer) {
                job.answer(true, QStringLiteral("The client's script interpreter ended"));
            }
            continueWith(id);
            return;
        }
        std::shared_ptr<Message::Done> done;
        QString why;
        const std::chrono::nanoseconds started = steadyNow();
        const Read read = take(client, message, &done, &why);
        countRequest(client.account, steadyNow() - started);
        if (read == Read::Broken) {
            if (client.state == Client::State::Starting) {
                m_logger.log(Log::Level::Error,
                             QStringLiteral("The script interpreter of %1 broke the protocol: %2")
                                 .arg(client.name, why));
                failStart(client, why);
                return;
            }
            breach(client, why);
            continueWith(id);
            return;
        }
        if (read != Read::Done) {
            if (spent) {
                holdBack(client);
                return;
            }
            continue;
        }
        if (client.state == Client::State::Starting) {
            const bool failed = done->failed;
            if (failed) {
                failStart(client, done->result.toString());
                return;
            }
            leaveStart(client);
            client.state = Client::State::Idle;
            dispatchStarts();
            continueWith(id);
            return;
        }
        finishRun(client, *done);
        return; // the client may be gone
    }
}

ClientScripts::Read ClientScripts::take(Client &client, const QVariantList &message,
                                        std::shared_ptr<Message::Done> *done, QString *why)
{
    const QString kind = message.value(0).toString();
    if (kind == Message::kDone) {
        std::optional<Message::Done> read = Message::Done::from(message);
        if (!read) {
            *why = QStringLiteral("a \"done\" of a wrong shape");
            return Read::Broken;
        }
        if (read->number != client.requests ||
            !(client.runsCode() || client.state == Client::State::Starting)) {
            *why = QStringLiteral("a \"done\" numbered %1 where %2 was due")
                       .arg(read->number)
                       .arg(client.runsCode() || client.state == Client::State::Starting
                                ? client.requests
                                : 0);
            return Read::Broken;
        }
        *done = std::make_shared<Message::Done>(std::move(*read));
        return Read::Done;
    }
    if (kind == Message::kLog) {
        const std::optional<Message::LogLine> line = Message::LogLine::from(message);
        if (!line) {
            *why = QStringLiteral("a \"log\" of a wrong shape");
            return Read::Broken;
        }
        logLine(client, line->level, line->text);
        return Read::Message;
    }
    const std::optional<Message::Ask> ask = Message::Ask::from(message);
    if (!ask) {
        *why = kind == Message::kAsk
                   ? QStringLiteral("an \"ask\" of a wrong shape")
                   : QStringLiteral("a message of unknown kind \"%1\"").arg(kind.left(40));
        return Read::Broken;
    }
    if (ask->number != client.asks + 1 || !client.runsCode()) {
        *why = QStringLiteral("an \"ask\" numbered %1 where %2 was due")
                   .arg(ask->number)
                   .arg(client.runsCode() ? client.asks + 1 : 0);
        return Read::Broken;
    }
    client.asks = ask->number;
    Message::Reply reply{ask->number, false, QVariant()};
    ClientSetupBridge::Caller caller{client.id, &client.functions,
                                     client.grant.lines - client.lines,
                                     client.grant.bytes - client.bytes};
    try {
        reply.value = m_bridge.answer(caller, ask->what, ask->arguments);
        reply.ok = true;
    } catch (const Toval::TextError &e) {
        reply.value = e.message();
    } catch (const std::exception &e) {
        reply.value = QString::fromLocal8Bit(e.what());
    }
    // What the setup's functions logged for the client came out of its allowance.
    client.lines += caller.lines;
    client.bytes += caller.bytes;
    client.droppedLines += caller.droppedLines;
    client.droppedBytes += caller.droppedBytes;
    QByteArray packed = HelperProcess::packMessage(reply.toMessage());
    if (packed.size() > HelperProcess::MessageChannel::kMaxMessageBytes) {
        packed = HelperProcess::packMessage(
            Message::Reply{ask->number, false,
                           QStringLiteral("the answer is too large to copy: %1 bytes, more than "
                                          "the %2 a message may carry")
                               .arg(packed.size())
                               .arg(HelperProcess::MessageChannel::kMaxMessageBytes)}
                .toMessage());
    }
    if (client.process) {
        client.process->channel().send(packed, HelperClock::now() + kGrace);
    }
    return Read::Message;
}

void ClientScripts::breach(Client &client, const QString &why)
{
    Job job = std::move(client.current);
    client.current = Job();
    const bool wasRunning = client.state == Client::State::Running;
    if (client.state != Client::State::Hook) {
        client.state = Client::State::Idle;
    }
    client.deadline.stop();
    end(client, QStringLiteral("The script interpreter of %1 broke the protocol (%2): it was "
                               "ended")
                    .arg(client.name, why));
    if (wasRunning && job.answer) {
        job.answer(true, QStringLiteral("The client's script interpreter ended"));
    }
}

void ClientScripts::finishRun(Client &client, const Message::Done &done)
{
    const quint64 id = client.id;
    client.state = Client::State::Idle;
    client.deadline.stop();
    Job job = std::move(client.current);
    client.current = Job();
    noteDone(client, done);
    bool failed = done.failed;
    QVariant result = done.result;
    const QString overran = QStringLiteral("script exceeded its time budget of %1")
                                .arg(LuaUtils::HookCalls::budgetText(job.budget));
    if (failed && result.toString() == overran) {
        logLine(client, int(Log::Level::Info),
                QStringLiteral("The script of %1 was ended at its budget of %2")
                    .arg(client.name, LuaUtils::HookCalls::budgetText(job.budget)));
    }
    const bool endNow = client.then == Client::Then::EndHelper;
    if (endNow) {
        client.then = Client::Then::GoOn;
    }
    const std::int64_t kept = done.kept;
    if (kept >= 0) {
        client.kept = kept;
        std::int64_t limit = 0;
        const QString refused = keptOver(client, &limit);
        if (!refused.isEmpty()) {
            // The script that takes the client over its share is the one refused, and what the
            // client keeps goes, so that nothing it left stands in another client's way.
            const QString line = QStringLiteral("Script of %1 refused: its variables and hooks "
                                                "held %2 MB after it, more than the %3 MB %4, "
                                                "and were cleared")
                                     .arg(client.name)
                                     .arg(wholeMegabytes(kept))
                                     .arg(limit / kBytesInMegabyte)
                                     .arg(refused);
            end(client, admitLine(client, line) ? line : QString());
            failed = true;
            result = QStringLiteral("script state full for this client: its variables and hooks "
                                    "held %1 MB after the script, more than the %2 MB %3, and "
                                    "were cleared")
                         .arg(wholeMegabytes(kept))
                         .arg(limit / kBytesInMegabyte)
                         .arg(refused);
        }
    }
    settleLog(client);
    if (endNow) {
        end(client, QString());
    }
    if (job.answer) {
        job.answer(failed, result);
    }
    continueWith(id);
}

void ClientScripts::continueWith(quint64 id)
{
    const auto it = m_clients.find(id);
    if (it == m_clients.end()) {
        return;
    }
    Client &client = *it->second;
    if (client.runsCode() || client.state == Client::State::Starting ||
        client.state == Client::State::WaitingToStart) {
        return;
    }
    if (client.jobs.isEmpty()) {
        if (client.then == Client::Then::Remove) {
            remove(id);
        }
        return;
    }
    if (client.state == Client::State::NoHelper) {
        if (!requestStart(client)) {
            failStart(client, QStringLiteral("too many interpreters are starting"));
        }
        return;
    }
    client.current = client.jobs.dequeue();
    startRun(client);
}

void ClientScripts::noteDone(Client &client, const Message::Done &done)
{
    client.coroutineWaits = done.coroutineWaits;
    const QStringList &hooks = done.hooks;
    for (const QString &field : hooks) {
        if (!client.hooks.contains(field)) {
            QList<quint64> &setters = m_hookSetters[field.toUtf8()];
            setters.removeAll(client.id);
            setters.append(client.id);
        }
    }
    for (const QString &field : client.hooks) {
        if (!hooks.contains(field)) {
            m_hookSetters[field.toUtf8()].removeAll(client.id);
        }
    }
    client.hooks = hooks;
}

QString ClientScripts::hookName(const QByteArray &field, const Client &client) const
{
    QString hook = m_setup.apiVersion2 ? QStringLiteral("tessaro.") + QString::fromUtf8(field)
                                       : QString::fromUtf8(olderGlobal(field) ? olderGlobal(field)
                                                                              : field.constData());
    return hook + QStringLiteral(" (set by %1)").arg(client.name);
}

void ClientScripts::callHooks(std::vector<HookCall> &calls)
{
    using Status = HelperProcess::MessageChannel::Status;
    LuaUtils::HookWait wait(m_hooks);
    const std::chrono::milliseconds budget = wait.budget();
    const std::chrono::nanoseconds startedSteady = steadyNow();
    const auto deadline = HelperClock::now() + budget + kGrace;
    // Hooks do not nest: one called inside another's wait (an ask that calls a hook) serves no
    // one else.
    const bool outer = !std::exchange(m_inHookCall, true);
    struct Pending
    {
        HookCall *call;
        quint64 id;
        bool open = true;
        std::chrono::nanoseconds answeredAt{0};
        QString lost; // why it ended, when its helper ended or broke the protocol
    };
    std::vector<Pending> pending;
    for (HookCall &call : calls) {
        const auto it = m_clients.find(call.client);
        if (it == m_clients.end() || it->second->state != Client::State::Idle ||
            !it->second->process) {
            // Its chunk runs, or its hook does (one that an ask answered meanwhile makes the
            // driver call again): the helper reads no other message meanwhile.
            continue;
        }
        Client &client = *it->second;
        client.grant = m_logAllowance.available(client.name);
        QVariantList message{call.kind, ++client.requests, qint64(budget.count())};
        message += call.fields;
        client.state = Client::State::Hook;
        pending.push_back(Pending{&call, client.id, true, {}, QString()});
        if (!client.process->channel().send(HelperProcess::packMessage(message), deadline)) {
            pending.back().open = false;
            pending.back().lost =
                QStringLiteral("The script interpreter of %1 ended").arg(client.name);
        }
    }
    const auto openCount = [&pending] {
        return std::count_if(pending.begin(), pending.end(),
                             [](const Pending &p) { return p.open; });
    };
    while (openCount() > 0 && HelperClock::now() < deadline) {
        std::vector<pollfd> fds;
        std::vector<Pending *> polled;
        for (Pending &p : pending) {
            const auto it = m_clients.find(p.id);
            if (p.open && it != m_clients.end() && it->second->process) {
                fds.push_back(pollfd{it->second->process->channel().fd(), POLLIN, 0});
                polled.push_back(&p);
            }
        }
        const auto slice = std::min(deadline, HelperClock::now() + kServeSlice);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(slice - HelperClock::now());
        ::poll(fds.data(), nfds_t(fds.size()), int(std::max<qint64>(0, left.count())));
        for (Pending *p : polled) {
            const auto it = m_clients.find(p->id);
            if (it == m_clients.end() || !it->second->process) {
                p->open = false;
                continue;
            }
            Client &client = *it->second;
            QByteArray bytes;
            while (p->open) {
                const Status status = client.process->channel().receive(&bytes, HelperClock::now());
                if (status == Status::Timeout) {
                    break;
                }
                if (status == Status::Closed) {
                    p->open = false;
                    p->lost = QStringLiteral("The script interpreter of %1 ended").arg(client.name);
                    break;
                }
                QString why;
                if (take(client, HelperProcess::unpackMessage(bytes), &p->call->done, &why) ==
                    Read::Broken) {
                    p->open = false;
                    p->lost = QStringLiteral("The script interpreter of %1 broke the protocol "
                                             "(%2): it was ended")
                                  .arg(client.name, why);
                } else if (p->call->done) {
                    p->open = false;
                    p->answeredAt = wait.now();
                }
            }
        }
        if (outer && openCount() > 0) {
            serveOthers();
        }
    }
    if (outer) {
        m_inHookCall = false;
    }
    // The driver's thread they held is taken from what the clients' requests may have.
    countRequest(QString(), steadyNow() - startedSteady);
    // The whole wait counts once against the clients' hooks, shared among them by what each took
    // of it; one not answered took it all.
    const std::chrono::nanoseconds started = wait.started();
    const std::chrono::nanoseconds whole = wait.now() - started;
    std::chrono::nanoseconds sum{0};
    for (Pending &p : pending) {
        if (!p.call->done) {
            p.answeredAt = started + whole;
        }
        sum += p.answeredAt - started;
    }
    m_endedByPolicy.clear();
    for (Pending &p : pending) {
        const auto it = m_clients.find(p.id);
        const std::chrono::nanoseconds took = p.answeredAt - started;
        const std::chrono::nanoseconds part =
            sum > whole && sum.count() > 0
                ? std::chrono::nanoseconds(std::int64_t(double(whole.count()) *
                                                        double(took.count()) / double(sum.count())))
                : took;
        const QByteArray key = p.call->field + '@' + QByteArray::number(p.id);
        if (it == m_clients.end()) {
            wait.end(key, part, false);
            continue;
        }
        Client &client = *it->second;
        if (client.state == Client::State::Hook) {
            client.state = Client::State::Idle;
        }
        if (!p.lost.isEmpty()) {
            settleLog(client);
            end(client, p.lost);
            wait.end(key, part, false);
            continue;
        }
        if (!p.call->done) {
            // Passed over: its helper did not answer within the budget and the grace.
            settleLog(client);
            wait.end(key, part, true);
            end(client, QString());
            continue;
        }
        const QStringList switchedOff = p.call->done->switchedOff;
        settleHook(client, *p.call);
        if (switchedOff.isEmpty()) {
            wait.end(key, part, false);
        }
        // The helper ended the code of these at its budget and took them away; the policy says
        // so, once, and counts them.
        for (const QString &field : switchedOff) {
            wait.end(field.toUtf8() + '@' + QByteArray::number(p.id), part, true);
        }
        if (client.then == Client::Then::EndHelper) {
            end(client, QString()); // the setup's script was reloaded meanwhile
        }
    }
    // The results of a client whose helper the policy ended do not apply.
    for (HookCall &call : calls) {
        if (std::find(m_endedByPolicy.begin(), m_endedByPolicy.end(), call.client) !=
            m_endedByPolicy.end()) {
            call.done.reset();
        }
    }
    if (outer) {
        for (const Pending &p : pending) {
            afterHook(p.id);
        }
    }
}

void ClientScripts::switchOffHook(const QByteArray &key)
{
    const int at = key.indexOf('@');
    const auto it = m_clients.find(key.mid(at + 1).toULongLong());
    if (it == m_clients.end()) {
        return;
    }
    Client &client = *it->second;
    const QString field = QString::fromUtf8(key.left(at));
    if (!client.hooks.contains(field)) {
        return; // its helper took it away already
    }
    if (client.runsCode()) {
        // Its code runs: the helper can be told nothing until it has done.
        m_hookSetters[field.toUtf8()].removeAll(client.id);
        client.hooks.removeAll(field);
        return;
    }
    // Its helper still holds it, and has no way to drop one hook alone.
    end(client, QString());
    m_endedByPolicy.push_back(client.id);
}

void ClientScripts::settleHook(Client &client, HookCall &call)
{
    Message::Done &done = *call.done;
    if (done.failed && !admitLine(client, done.result.toString())) {
        // The driver logs the failure of a hook: past the client's allowance it goes unreported,
        // counted in the summary, so that a hook that fails on every record cannot grow the log
        // at the pace of the records.
        done.failed = false;
        done.result = QVariant();
    }
    settleLog(client);
    noteDone(client, done);
    if (done.kept < 0) {
        return;
    }
    client.kept = done.kept;
    std::int64_t limit = 0;
    const QString over = keptOver(client, &limit);
    if (!over.isEmpty()) {
        // What a hook grew is checked at its call, not at the client's next script.
        end(client, QStringLiteral("Script hook %1 left its state holding %2 MB, more than the "
                                   "%3 MB %4, and was switched off")
                        .arg(hookName(call.field, client))
                        .arg(wholeMegabytes(done.kept))
                        .arg(limit / kBytesInMegabyte)
                        .arg(over));
        call.done.reset();
    }
}

QString ClientScripts::keptOver(const Client &client, std::int64_t *limit) const
{
    if (client.kept > kClientKeptBytes) {
        *limit = kClientKeptBytes;
        return QStringLiteral("a client may keep");
    }
    if (keptBy(client.account) > kAccountKeptBytes) {
        *limit = kAccountKeptBytes;
        return QStringLiteral("the sessions of one account may keep");
    }
    if (keptTotal() > kTotalKeptBytes) {
        *limit = kTotalKeptBytes;
        return QStringLiteral("all clients together may keep");
    }
    return QString();
}

void ClientScripts::serveOthers()
{
    if (m_setup.requests) {
        QCoreApplication::sendPostedEvents(m_setup.requests, QEvent::MetaCall);
    }
    // The helpers the starter has handed back: their clients' first scripts go on too.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    std::vector<quint64> running;
    for (const auto &entry : m_clients) {
        const Client::State state = entry.second->state;
        // Timers do not fire within a hook's wait: one held back is looked at again here.
        if ((state == Client::State::Running || state == Client::State::Starting) &&
            (!entry.second->heldBack || requestShareLeft(entry.second->account))) {
            running.push_back(entry.first);
        }
    }
    for (const quint64 id : running) {
        const auto it = m_clients.find(id);
        if (it != m_clients.end()) {
            readMessages(*it->second);
        }
    }
}

void ClientScripts::afterHook(quint64 waitedFor)
{
    // Queued: the hook's caller goes on first, and the client may be removed meanwhile.
    QMetaObject::invokeMethod(
        this, [this, waitedFor] { continueWith(waitedFor); }, Qt::QueuedConnection);
}

void ClientScripts::end(Client &client, const QString &why)
{
    if (!why.isEmpty()) {
        m_logger.log(Log::Level::Error, why);
    }
    if (client.state == Client::State::Starting) {
        leaveStart(client);
        dispatchStarts();
    }
    if (client.state == Client::State::WaitingToStart) {
        client.state = Client::State::NoHelper;
    }
    if (client.process) {
        client.process->kill();
        client.process.reset();
    }
    if (client.notifier) {
        client.notifier->setEnabled(false);
        client.notifier->deleteLater();
        client.notifier = nullptr;
    }
    if (client.state == Client::State::Idle) {
        client.state = Client::State::NoHelper;
        client.deadline.stop();
    }
    for (const QString &field : client.hooks) {
        m_hookSetters[field.toUtf8()].removeAll(client.id);
    }
    client.hooks.clear();
    client.deadlineLeft.reset();
    client.waitingAsk.reset();
    client.coroutineWaits = false;
    client.abandon.clear();
    client.kept = 0;
    if (client.then == Client::Then::EndHelper) {
        client.then = Client::Then::GoOn;
    }
    m_bridge.dropReferences(client.id);
    client.functions = 0;
}

void ClientScripts::remove(quint64 id)
{
    const auto it = m_clients.find(id);
    if (it == m_clients.end()) {
        return;
    }
    if (!it->second->hooks.isEmpty()) {
        QStringList names;
        for (const QString &field : it->second->hooks) {
            const QByteArray name = field.toUtf8();
            names.append(
                m_setup.apiVersion2
                    ? QStringLiteral("tessaro.") + field
                    : QString::fromUtf8(olderGlobal(name) ? olderGlobal(name) : name.constData()));
        }
        m_logger.log(Log::Level::Info,
                     QStringLiteral("Script hooks set by %1 removed, as the client has gone: %2")
                         .arg(it->second->name, names.join(QStringLiteral(", "))));
    }
    if (it->second->state == Client::State::Running) {
        it->second->state = Client::State::Idle;
    }
    end(*it->second, QString());
    const QString summary = m_logAllowance.takeSummary(it->second->name, true);
    if (!summary.isEmpty()) {
        m_logger.log(Log::Level::Warning, summary);
    }
    m_clients.erase(it);
}

void ClientScripts::forget(quint64 id)
{
    const auto it = m_clients.find(id);
    if (it == m_clients.end()) {
        return;
    }
    Client &client = *it->second;
    if (client.runsCode() || !client.jobs.isEmpty()) {
        client.then = Client::Then::Remove; // after its running script or hook
        return;
    }
    remove(id);
}

void ClientScripts::endAll(const QString &why)
{
    bool said = false;
    // By number: a start that fails meanwhile may remove a client that has gone.
    std::vector<quint64> ids;
    for (const auto &entry : m_clients) {
        ids.push_back(entry.first);
    }
    for (const quint64 id : ids) {
        const auto it = m_clients.find(id);
        if (it == m_clients.end() || it->second->state == Client::State::NoHelper) {
            continue;
        }
        Client &client = *it->second;
        if (!said && !why.isEmpty()) {
            m_logger.log(Log::Level::Info, why);
            said = true;
        }
        if (client.runsCode()) {
            // Its running script ends as it would have, within its bound; the interpreter then.
            if (client.then == Client::Then::GoOn) {
                client.then = Client::Then::EndHelper;
            }
            continue;
        }
        end(client, QString());
        if (!client.jobs.isEmpty()) {
            continueWith(id); // its waiting scripts run in a new interpreter
        }
    }
}

bool ClientScripts::hasHook(const char *field) const
{
    return hookClient(field) != nullptr;
}

QString ClientScripts::hookOwner(const char *field) const
{
    const Client *client = hookClient(field);
    return client ? client->name : QString();
}

ClientScripts::Client *ClientScripts::hookClient(const char *field) const
{
    const auto setters = m_hookSetters.constFind(QByteArray(field));
    if (setters == m_hookSetters.constEnd() || setters->isEmpty()) {
        return nullptr;
    }
    const auto it = m_clients.find(setters->last());
    return it == m_clients.end() ? nullptr : it->second.get();
}

void ClientScripts::onRawRecord(LuaUtils::Values &values)
{
    Client *client = hookClient("on_raw_record");
    if (!client) {
        return;
    }
    std::vector<HookCall> calls{HookCall{
        client->id, "on_raw_record", Message::kRaw, {QVariant(listOfValues(values))}, nullptr}};
    callHooks(calls);
    if (!calls[0].done) {
        return;
    }
    throwOnFailure(calls[0].done);
    // Its changes apply only when it answered within its bound.
    const QVariantList changed = calls[0].done->result.toList();
    if (changed.size() == int(values.size())) {
        for (int i = 0; i < changed.size(); ++i) {
            values[std::size_t(i)] = changed[i].toDouble();
        }
    }
}

void ClientScripts::onBlockValues(int opmode, const LuaUtils::Values &currents,
                                  const LuaUtils::Values &variances)
{
    if (Client *client = hookClient("on_block_record")) {
        std::vector<HookCall> calls{
            HookCall{client->id,
                     "on_block_record",
                     Message::kBlock,
                     {opmode, listOfValues(currents), listOfValues(variances)},
                     nullptr}};
        callHooks(calls);
        throwOnFailure(calls[0].done);
    }
}

void ClientScripts::onOpmodeChange(pt::ptime time, pt::time_duration offset,
                                   const QString &previous, const QString &next)
{
    if (Client *client = hookClient("on_opmode_change")) {
        std::vector<HookCall> calls{
            HookCall{client->id,
                     "on_opmode_change",
                     Message::kOpmode,
                     {microsecondsOf(time), microsecondsOf(offset), previous, next},
                     nullptr}};
        callHooks(calls);
        throwOnFailure(calls[0].done);
    }
}

void ClientScripts::onMeasurementStart(pt::ptime time, pt::time_duration offset, bool warmingUp)
{
    if (Client *client = hookClient("on_measurement_start")) {
        std::vector<HookCall> calls{
            HookCall{client->id,
                     "on_measurement_start",
                     Message::kBegin,
                     {microsecondsOf(time), microsecondsOf(offset), warmingUp},
                     nullptr}};
        callHooks(calls);
        throwOnFailure(calls[0].done);
    }
}

void ClientScripts::resumeThreads(pt::ptime time, pt::time_duration offset)
{
    // Coroutines abandoned while their client's code ran are dropped first, every such client at
    // once: dropping one runs none of the client's code.
    for (;;) {
        std::vector<HookCall> drops;
        for (const auto &entry : m_clients) {
            Client &client = *entry.second;
            if (client.state == Client::State::Idle && !client.abandon.isEmpty()) {
                drops.push_back(HookCall{entry.first,
                                         "on_opmode_change",
                                         Message::kAbandon,
                                         {client.abandon.takeFirst()},
                                         nullptr});
            }
        }
        if (drops.empty()) {
            break;
        }
        callHooks(drops);
    }
    // Every client with a waiting coroutine at once, waited for together. A coroutine runs on the
    // hook of the opmode or the start that made it.
    std::vector<HookCall> calls;
    for (const auto &entry : m_clients) {
        if (entry.second->coroutineWaits && entry.second->state == Client::State::Idle) {
            calls.push_back(HookCall{entry.first,
                                     "on_opmode_change",
                                     Message::kTick,
                                     {microsecondsOf(time), microsecondsOf(offset)},
                                     nullptr});
        }
    }
    if (!calls.empty()) {
        callHooks(calls);
    }
}

void ClientScripts::stopThreads()
{
    std::vector<HookCall> calls;
    for (const auto &entry : m_clients) {
        if (entry.second->coroutineWaits && entry.second->state == Client::State::Idle) {
            calls.push_back(HookCall{entry.first, "on_opmode_change", Message::kStop, {}, nullptr});
        }
    }
    if (!calls.empty()) {
        callHooks(calls);
    }
}

void ClientScripts::abandonThreads(const QString &name)
{
    // Every client whose coroutine waits, at once; one whose code runs now drops it before its
    // next tick.
    std::vector<HookCall> calls;
    for (const auto &entry : m_clients) {
        Client &client = *entry.second;
        if (!client.coroutineWaits) {
            continue;
        }
        client.abandon.removeAll(name);
        if (client.runsCode()) {
            client.abandon.append(name);
        } else if (client.state == Client::State::Idle) {
            calls.push_back(
                HookCall{entry.first, "on_opmode_change", Message::kAbandon, {name}, nullptr});
        }
    }
    if (!calls.empty()) {
        callHooks(calls);
    }
}

void ClientScripts::logLine(Client &client, int level, const QString &text)
{
    if (admitLine(client, text)) {
        m_logger.log(level, text);
    }
}

bool ClientScripts::admitLine(Client &client, const QString &text)
{
    const qint64 size = text.toUtf8().size();
    if (client.lines < client.grant.lines && client.bytes + size <= client.grant.bytes) {
        ++client.lines;
        client.bytes += size;
        return true;
    }
    ++client.droppedLines;
    client.droppedBytes += size;
    return false;
}

void ClientScripts::settleLog(Client &client)
{
    if (client.lines == 0 && client.droppedLines == 0) {
        return;
    }
    m_logAllowance.spend(client.name, client.lines, client.bytes, client.droppedLines,
                         client.droppedBytes);
    client.lines = client.bytes = client.droppedLines = client.droppedBytes = 0;
    const QString summary = m_logAllowance.takeSummary(client.name);
    if (!summary.isEmpty()) {
        m_logger.log(Log::Level::Warning, summary);
    }
}

std::int64_t ClientScripts::keptBy(const QString &account) const
{
    std::int64_t kept = 0;
    for (const auto &entry : m_clients) {
        if (entry.second->account == account) {
            kept += entry.second->kept;
        }
    }
    return kept;
}

std::int64_t ClientScripts::keptTotal() const
{
    std::int64_t kept = 0;
    for (const auto &entry : m_clients) {
        kept += entry.second->kept;
    }
    return kept;
}

} // namespace Spectrometer
