#include "measurement/orvodaq/client_scripts.h"

#include "measurement/orvodaq/client_script_protocol.h"
#include "measurement/orvodaq/errors.h"
#include "measurement/orvodaq/measurement_script.h"
#include "scripthost/lua_protected.h"
#include "scripthost/script_call.h"
#include "scripthost/script_process.h"
#include "scripthost/script_value.h"
#include "toval/errors.h"
#include "toval/pack_copy.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <QCoreApplication>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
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

// Registry table of the setup's state: by client number, a table of the setup's functions that
// client holds copies of (number -> function, function -> number).
const char *const kFunctionsOfClients = "client_functions";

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
void throwOnFailure(const QVariantList &done)
{
    if (!done.isEmpty() && done.value(1).toBool()) {
        throw MeasurementScriptError(done.value(2).toString());
    }
}

// In protected mode: the number a client calls the setup's function on the stack top by, made on
// first use; one per function, kept in the client's table of the setup's registry, which goes
// with the client. -1 for a C function: the library's and the script API's, of which the client
// has its own, under its own bounds.
qint64 referenceOfSetupFunction(lua_State *S, double client, int *functions)
{
    const int function = lua_gettop(S);
    if (lua_iscfunction(S, function)) {
        return -1;
    }
    lua_getfield(S, LUA_REGISTRYINDEX, kFunctionsOfClients);
    lua_pushnumber(S, client);
    lua_rawget(S, -2);
    const int table = lua_gettop(S);
    lua_pushvalue(S, function);
    lua_rawget(S, table);
    if (lua_isnumber(S, -1)) {
        const qint64 known = qint64(lua_tonumber(S, -1));
        lua_settop(S, function);
        return known;
    }
    if (*functions >= 4096) {
        lua_settop(S, function);
        throw LuaUtils::LuaError(
            QStringLiteral("the client holds copies of 4096 functions of the setup already"));
    }
    const int number = ++*functions;
    lua_pushvalue(S, function);
    lua_pushnumber(S, number);
    lua_rawset(S, table);
    lua_pushvalue(S, function);
    lua_rawseti(S, table, number);
    lua_settop(S, function);
    return number;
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
    quint64 id = 0;
    QString name;
    QString account;
    std::unique_ptr<LuaUtils::ScriptProcess> process;
    QSocketNotifier *notifier = nullptr; // owned by the ClientScripts
    QTimer *deadline = nullptr;          // owned by the ClientScripts
    bool busy = false;
    // The driver waits for its hook: a script of it waits for the hook's end.
    bool inHook = false;
    bool gone = false;
    bool waiting = false;
    Job current;
    QQueue<Job> jobs;
    QStringList hooks;
    std::int64_t kept = 0;
    // What its log lines may take in the message being handled, and took.
    ScriptLogAllowance::Grant grant;
    qint64 lines = 0;
    qint64 bytes = 0;
    qint64 droppedLines = 0;
    qint64 droppedBytes = 0;
    // Its requests' time within the second that began at windowStart.
    std::chrono::nanoseconds windowStart{0};
    std::chrono::nanoseconds requestTime{0};
    bool postponed = false;
    // The setup's script was reloaded while its script ran: the interpreter ends after it.
    bool endAfterRun = false;
    int functions = 0; // of the setup's, that it holds copies of
    // Coroutines to drop before its next tick (abandonThreads while its script ran).
    QStringList abandon;
};

ClientScripts::ClientScripts(QObject *parent)
    : QObject(parent), m_logger(Log::rootLogger(), QStringLiteral("script"))
{
}

ClientScripts::~ClientScripts()
{
    for (auto &entry : m_clients) {
        Client &client = *entry.second;
        if (client.process) {
            client.process->kill();
        }
        if (client.busy && client.current.answer) {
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
    const QString beside =
        QCoreApplication::applicationDirPath() + QStringLiteral("/tessaro-script-client");
    if (QFileInfo(beside).isExecutable()) {
        return beside;
    }
#ifdef TESSARO_SCRIPT_CLIENT
    return QStringLiteral(TESSARO_SCRIPT_CLIENT);
#else
    return beside;
#endif
}

void ClientScripts::setSetup(const Setup &setup)
{
    m_setup = setup;
    if (!m_launcherAsked) {
        // The helpers' launcher starts now, while no client waits for it.
        LuaUtils::ScriptProcess::prepare(program());
        m_launcherAsked = true;
    }
}

qint64 ClientScripts::processOf(quint64 client) const
{
    const auto found = m_clients.find(client);
    if (found == m_clients.end() || !found->second->process) {
        return -1;
    }
    return found->second->process->pid();
}

ClientScripts::Client *ClientScripts::clientFor(quint64 id, const QString &name,
                                                const QString &account, QString *error)
{
    auto found = m_clients.find(id);
    if (found == m_clients.end()) {
        auto made = std::make_unique<Client>();
        made->id = id;
        found = m_clients.emplace(id, std::move(made)).first;
    }
    Client &client = *found->second;
    client.name = name;
    client.account = account;
    if (client.process) {
        return &client;
    }
    const auto deadline = HelperClock::now() + kStartBound;
    client.process = LuaUtils::ScriptProcess::start(program(), {}, deadline, error);
    if (!client.process) {
        return nullptr;
    }
    const QVariantList start{Message::kStart,
                             m_setup.apiVersion2,
                             packageForHelper(m_setup.package),
                             m_setup.opmodeNames,
                             m_setup.parameterNames,
                             m_setup.controlNames,
                             name,
                             int(m_hookBudget.count()),
                             qint64(kStateCeiling)};
    LuaUtils::MessageChannel &channel = client.process->channel();
    QVariantList done;
    if (channel.send(LuaUtils::packMessage(start), deadline)) {
        QByteArray bytes;
        while (done.isEmpty() &&
               channel.receive(&bytes, deadline) == LuaUtils::MessageChannel::Status::Message) {
            handle(client, LuaUtils::unpackMessage(bytes), &done);
        }
    }
    if (done.isEmpty() || done.value(1).toBool()) {
        *error =
            done.isEmpty()
                ? QStringLiteral("it did not start within %1 s").arg(kStartBound.count() / 1000)
                : done.value(2).toString();
        client.process.reset();
        return nullptr;
    }
    client.notifier =
        new QSocketNotifier(client.process->channel().fd(), QSocketNotifier::Read, this);
    connect(client.notifier, &QSocketNotifier::activated, this, [this, id] {
        const auto it = m_clients.find(id);
        if (it != m_clients.end()) {
            readMessages(*it->second);
        }
    });
    client.deadline = new QTimer(this);
    client.deadline->setSingleShot(true);
    connect(client.deadline, &QTimer::timeout, this, [this, id] {
        const auto it = m_clients.find(id);
        if (it == m_clients.end() || !it->second->busy) {
            return;
        }
        Client &late = *it->second;
        Job job = std::move(late.current);
        late.current = Job();
        late.busy = false;
        end(late, QStringLiteral("The script of %1 did not end within its budget of %2 and the "
                                 "grace of %3 s: its interpreter was ended")
                      .arg(late.name, LuaUtils::HookShare::budgetText(job.budget))
                      .arg(kGrace.count() / 1000));
        if (job.answer) {
            job.answer(true, QStringLiteral("script exceeded its time budget of %1")
                                 .arg(LuaUtils::HookShare::budgetText(job.budget)));
        }
        continueWith(id);
    });
    return &client;
}

void ClientScripts::run(quint64 id, const QString &name, const QString &account,
                        const QByteArray &code, std::chrono::milliseconds budget, Answer answer)
{
    QString error;
    Client *client = clientFor(id, name, account, &error);
    if (!client) {
        answer(
            true,
            QStringLiteral("The client's script interpreter could not be started (%1)").arg(error));
        return;
    }
    Job job{code, budget, std::move(answer)};
    if (client->busy || client->inHook || !client->jobs.isEmpty()) {
        if (client->jobs.size() >= kMaxWaitingScripts) {
            job.answer(true, QStringLiteral("Too many scripts are waiting"));
            return;
        }
        client->jobs.enqueue(std::move(job));
        return;
    }
    client->current = std::move(job);
    startRun(*client);
}

void ClientScripts::startRun(Client &client)
{
    client.busy = true;
    client.grant = m_logAllowance.available(client.name);
    const QVariantList message{Message::kRun, client.current.code, QByteArray(),
                               int(client.current.budget.count())};
    client.deadline->start(
        int(std::min<qint64>((client.current.budget + kGrace).count(), INT_MAX)));
    if (!client.process->channel().send(LuaUtils::packMessage(message),
                                        HelperClock::now() + kGrace)) {
        client.deadline->start(0); // ends it as an overrun
        return;
    }
    client.notifier->setEnabled(true);
    // The driver's thread reads its notifier only between two reads of the board: a script that
    // ends at once is taken at once, within a short wait whose total is bounded, so that its
    // answer does not wait for the next read.
    const std::chrono::nanoseconds now = steadyNow();
    if (now - m_quickWindowStart >= std::chrono::seconds(1)) {
        m_quickWindowStart = now;
        m_quickWaited = std::chrono::nanoseconds(0);
    }
    if (m_quickWaited >= kQuickWaitShare) {
        return;
    }
    const auto deadline = HelperClock::now() + kQuickWait;
    QByteArray bytes;
    while (client.process && client.busy &&
           client.process->channel().receive(&bytes, deadline) ==
               LuaUtils::MessageChannel::Status::Message) {
        QVariantList done;
        handle(client, LuaUtils::unpackMessage(bytes), &done);
        if (!done.isEmpty()) {
            m_quickWaited += steadyNow() - now;
            finishRun(client, done);
            return; // the client may be gone
        }
    }
    m_quickWaited += steadyNow() - now;
}

void ClientScripts::readMessages(Client &client)
{
    if (!client.process || client.postponed) {
        return;
    }
    const quint64 id = client.id;
    for (;;) {
        QByteArray bytes;
        const auto status = client.process->channel().receive(&bytes, HelperClock::now());
        if (status == LuaUtils::MessageChannel::Status::Timeout) {
            return;
        }
        if (status == LuaUtils::MessageChannel::Status::Closed) {
            const bool wasBusy = client.busy;
            Job job = std::move(client.current);
            client.current = Job();
            client.busy = false;
            client.deadline->stop();
            end(client, QStringLiteral("The script interpreter of %1 ended").arg(client.name));
            if (wasBusy && job.answer) {
                job.answer(true, QStringLiteral("The client's script interpreter ended"));
            }
            continueWith(id);
            return;
        }
        QVariantList done;
        const std::chrono::nanoseconds started = steadyNow();
        handle(client, LuaUtils::unpackMessage(bytes), &done);
        if (!done.isEmpty()) {
            finishRun(client, done);
            return; // the client may be gone
        }
        // Its requests take at most their share of every second of the driver's thread.
        const std::chrono::nanoseconds now = steadyNow();
        if (now - client.windowStart >= std::chrono::seconds(1)) {
            client.windowStart = now;
            client.requestTime = std::chrono::nanoseconds(0);
        }
        client.requestTime += now - started;
        if (client.requestTime >= kRequestShare) {
            client.postponed = true;
            client.notifier->setEnabled(false);
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                client.windowStart + std::chrono::seconds(1) - now);
            QTimer::singleShot(std::max<qint64>(1, wait.count()), this, [this, id] {
                const auto it = m_clients.find(id);
                if (it == m_clients.end() || !it->second->process) {
                    return;
                }
                it->second->postponed = false;
                it->second->notifier->setEnabled(true);
                readMessages(*it->second);
            });
            return;
        }
    }
}

bool ClientScripts::handle(Client &client, const QVariantList &message, QVariantList *done)
{
    const QString kind = message.value(0).toString();
    if (kind == Message::kDone) {
        *done = message;
        return true;
    }
    if (kind == Message::kLog) {
        logLine(client, message.value(1).toInt(), message.value(2).toString());
        return true;
    }
    if (kind != Message::kAsk) {
        return false;
    }
    QVariantList reply;
    try {
        const QVariant value =
            answerAsk(client, message.value(1).toString(), message.value(2).toList());
        reply = {Message::kReply, true, value};
    } catch (const Toval::TextError &e) {
        reply = {Message::kReply, false, e.message()};
    } catch (const std::exception &e) {
        reply = {Message::kReply, false, QString::fromLocal8Bit(e.what())};
    }
    if (client.process) {
        client.process->channel().send(LuaUtils::packMessage(reply), HelperClock::now() + kGrace);
    }
    return true;
}

void ClientScripts::finishRun(Client &client, const QVariantList &done)
{
    const quint64 id = client.id;
    client.busy = false;
    client.deadline->stop();
    Job job = std::move(client.current);
    client.current = Job();
    noteDone(client, done);
    settleLog(client);
    const bool endNow = std::exchange(client.endAfterRun, false);
    bool failed = done.value(1).toBool();
    QVariant result = done.value(2);
    const std::int64_t kept = done.value(4).toLongLong();
    if (kept >= 0) {
        client.kept = kept;
        QString refused;
        std::int64_t limit = 0;
        if (kept > kClientKeptBytes) {
            refused = QStringLiteral("a client may keep");
            limit = kClientKeptBytes;
        } else if (keptBy(client.account) > kAccountKeptBytes) {
            refused = QStringLiteral("the sessions of one account may keep");
            limit = kAccountKeptBytes;
        } else if (keptTotal() > kTotalKeptBytes) {
            refused = QStringLiteral("all clients together may keep");
            limit = kTotalKeptBytes;
        }
        if (!refused.isEmpty()) {
            // The script that takes the client over its share is the one refused, and what the
            // client keeps goes, so that nothing it left stands in another client's way.
            end(client, QStringLiteral("Script of %1 refused: its variables and hooks held %2 MB "
                                       "after it, more than the %3 MB %4, and were cleared")
                            .arg(client.name)
                            .arg(wholeMegabytes(kept))
                            .arg(limit / kBytesInMegabyte)
                            .arg(refused));
            failed = true;
            result = QStringLiteral("script state full for this client: its variables and hooks "
                                    "held %1 MB after the script, more than the %2 MB %3, and "
                                    "were cleared")
                         .arg(wholeMegabytes(kept))
                         .arg(limit / kBytesInMegabyte)
                         .arg(refused);
        }
    }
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
    if (client.jobs.isEmpty()) {
        if (client.gone) {
            remove(id);
        }
        return;
    }
    client.current = client.jobs.dequeue();
    QString error;
    if (clientFor(id, client.name, client.account, &error)) {
        startRun(client);
        return;
    }
    Job refused = std::move(client.current);
    client.current = Job();
    refused.answer(
        true,
        QStringLiteral("The client's script interpreter could not be started (%1)").arg(error));
}

void ClientScripts::noteDone(Client &client, const QVariantList &done)
{
    client.waiting = done.value(5).toBool();
    const QStringList hooks = done.value(3).toStringList();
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

QVariantList ClientScripts::call(Client &client, const QByteArray &field,
                                 const QVariantList &message)
{
    if (!client.process || client.busy || client.inHook) {
        // Its chunk runs, or its hook does (one that an ask answered meanwhile makes the driver
        // call again): the helper reads no other message meanwhile, so the hook waits for none.
        return {};
    }
    const std::chrono::milliseconds budget =
        m_share.callBudget(m_hookBudget, LuaUtils::HookShare::SetBy::Client);
    const std::chrono::nanoseconds started = m_share.now();
    const auto deadline = HelperClock::now() + budget + kGrace;
    client.grant = m_logAllowance.available(client.name);
    QVariantList done;
    if (client.process->channel().send(LuaUtils::packMessage(message), deadline)) {
        // Hooks do not nest: one waited for inside another's wait (an ask of the outer client
        // that calls a hook) serves no one else.
        const quint64 outer = std::exchange(m_waitedFor, client.id);
        client.inHook = true;
        QByteArray bytes;
        while (done.isEmpty() && client.process) {
            const auto slice = std::min(deadline, HelperClock::now() + kServeSlice);
            const auto status = client.process->channel().receive(&bytes, slice);
            if (status == LuaUtils::MessageChannel::Status::Message) {
                handle(client, LuaUtils::unpackMessage(bytes), &done);
                continue;
            }
            if (status == LuaUtils::MessageChannel::Status::Closed ||
                HelperClock::now() >= deadline) {
                break;
            }
            if (outer == 0) {
                serveOthers(client.id);
            }
        }
        client.inHook = false;
        m_waitedFor = outer;
        if (outer == 0) {
            afterHook(client.id);
        }
    }
    if (done.value(1).toBool() && !admitLine(client, done.value(2).toString())) {
        // The driver logs the failure of a hook: past the client's allowance it goes unreported,
        // counted in the summary, so that a hook that fails on every record cannot grow the log
        // at the pace of the records.
        done[1] = false;
        done[2] = QVariant();
    }
    settleLog(client);
    QString hook = m_setup.apiVersion2 ? QStringLiteral("tessaro.") + QString::fromUtf8(field)
                                       : QString::fromUtf8(olderGlobal(field) ? olderGlobal(field)
                                                                              : field.constData());
    hook += QStringLiteral(" (set by %1)").arg(client.name);
    const QByteArray key = field + '@' + QByteArray::number(client.id);
    if (done.isEmpty()) {
        // Its time counts against every client's hooks: a client that sets hooks from one session
        // after another, each to overrun once, soon finds the share spent.
        m_share.endCall(key, started, true, LuaUtils::HookShare::SetBy::Client);
        end(client, LuaUtils::HookShare::overBudgetText(hook, budget));
        return {};
    }
    noteDone(client, done);
    const QByteArray heaviest =
        m_share.endCall(key, started, false, LuaUtils::HookShare::SetBy::Client);
    if (!heaviest.isEmpty()) {
        const quint64 owner = heaviest.mid(heaviest.indexOf('@') + 1).toULongLong();
        const auto it = m_clients.find(owner);
        if (it != m_clients.end()) {
            const QByteArray heavyField = heaviest.left(heaviest.indexOf('@'));
            QString name = m_setup.apiVersion2
                               ? QStringLiteral("tessaro.") + QString::fromUtf8(heavyField)
                               : QString::fromUtf8(heavyField);
            name += QStringLiteral(" (set by %1)").arg(it->second->name);
            const bool report =
                m_share.reportSwitchOff(heaviest, LuaUtils::HookShare::SetBy::Client);
            end(*it->second, report ? LuaUtils::HookShare::switchedOffText(name) : QString());
        }
        if (owner == client.id) {
            return {};
        }
    }
    return done;
}

void ClientScripts::serveOthers(quint64 waitedFor)
{
    if (m_setup.requests) {
        QCoreApplication::sendPostedEvents(m_setup.requests, QEvent::MetaCall);
    }
    std::vector<quint64> running;
    for (const auto &entry : m_clients) {
        if (entry.first != waitedFor && entry.second->busy) {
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
        this,
        [this, waitedFor] {
            const auto it = m_clients.find(waitedFor);
            if (it != m_clients.end() && !it->second->busy && !it->second->inHook) {
                continueWith(waitedFor);
            }
        },
        Qt::QueuedConnection);
}

void ClientScripts::end(Client &client, const QString &why)
{
    if (!why.isEmpty()) {
        m_logger.log(Log::Level::Error, why);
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
    if (client.deadline && !client.busy) {
        client.deadline->stop();
    }
    for (const QString &field : client.hooks) {
        m_hookSetters[field.toUtf8()].removeAll(client.id);
    }
    client.hooks.clear();
    client.waiting = false;
    client.abandon.clear();
    client.kept = 0;
    client.postponed = false;
    client.endAfterRun = false;
    dropReferences(client.id);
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
    end(*it->second, QString());
    if (it->second->deadline) {
        it->second->deadline->deleteLater();
    }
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
    if (it->second->busy || it->second->inHook || !it->second->jobs.isEmpty()) {
        it->second->gone = true; // after its running script or hook
        return;
    }
    remove(id);
}

void ClientScripts::endAll(const QString &why)
{
    bool said = false;
    for (auto &entry : m_clients) {
        Client &client = *entry.second;
        if (!client.process) {
            continue;
        }
        if (!said && !why.isEmpty()) {
            m_logger.log(Log::Level::Info, why);
            said = true;
        }
        if (client.busy) {
            // Its running script ends as it would have, within its bound; the interpreter then.
            client.endAfterRun = true;
            continue;
        }
        end(client, QString());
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
    const QVariantList done = call(*client, "on_raw_record", {Message::kRaw, listOfValues(values)});
    throwOnFailure(done);
    if (done.isEmpty()) {
        return;
    }
    // Its changes apply only when it answered within its bound.
    const QVariantList changed = done.value(2).toList();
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
        throwOnFailure(
            call(*client, "on_block_record",
                 {Message::kBlock, opmode, listOfValues(currents), listOfValues(variances)}));
    }
}

void ClientScripts::onOpmodeChange(pt::ptime time, pt::time_duration offset,
                                   const QString &previous, const QString &next)
{
    if (Client *client = hookClient("on_opmode_change")) {
        throwOnFailure(
            call(*client, "on_opmode_change",
                 {Message::kOpmode, microsecondsOf(time), microsecondsOf(offset), previous, next}));
    }
}

void ClientScripts::onMeasurementStart(pt::ptime time, pt::time_duration offset, bool warmingUp)
{
    if (Client *client = hookClient("on_measurement_start")) {
        throwOnFailure(
            call(*client, "on_measurement_start",
                 {Message::kBegin, microsecondsOf(time), microsecondsOf(offset), warmingUp}));
    }
}

void ClientScripts::resumeThreads(pt::ptime time, pt::time_duration offset)
{
    std::vector<quint64> waiting;
    for (const auto &entry : m_clients) {
        if (entry.second->waiting && entry.second->process && !entry.second->busy) {
            waiting.push_back(entry.first);
        }
    }
    for (quint64 id : waiting) {
        const auto it = m_clients.find(id);
        if (it != m_clients.end()) {
            for (const QString &name : std::exchange(it->second->abandon, QStringList())) {
                call(*it->second, "on_opmode_change", {Message::kAbandon, name});
            }
            // A coroutine runs on the hook of the opmode or the start that made it.
            call(*it->second, "on_opmode_change",
                 {Message::kTick, microsecondsOf(time), microsecondsOf(offset)});
        }
    }
}

void ClientScripts::stopThreads()
{
    // By number: a client may go while another's wait serves the rest.
    std::vector<quint64> waiting;
    for (const auto &entry : m_clients) {
        waiting.push_back(entry.first);
    }
    for (const quint64 id : waiting) {
        const auto it = m_clients.find(id);
        if (it == m_clients.end()) {
            continue;
        }
        Client &client = *it->second;
        if (client.waiting && client.process && !client.busy) {
            call(client, "on_opmode_change", {Message::kStop});
        }
    }
}

void ClientScripts::abandonThreads(const QString &name)
{
    std::vector<quint64> waiting;
    for (const auto &entry : m_clients) {
        if (entry.second->waiting && entry.second->process) {
            waiting.push_back(entry.first);
        }
    }
    for (const quint64 id : waiting) {
        const auto it = m_clients.find(id);
        if (it == m_clients.end()) {
            continue;
        }
        Client &client = *it->second;
        client.abandon.removeAll(name);
        if (client.busy || client.inHook) {
            client.abandon.append(name);
            continue;
        }
        call(client, "on_opmode_change", {Message::kAbandon, name});
    }
}

QVariant ClientScripts::answerAsk(Client &client, const QString &what, const QVariantList &args)
{
    if (what == Message::kGlobal || what == Message::kTessaroField) {
        return copyOfSetupValue(client, what, args.value(0).toByteArray());
    }
    if (what == Message::kCall) {
        return callSetupFunction(client, args.value(0).toLongLong(), args.value(1).toList());
    }
    ScriptedInstrument *board = m_setup.instrument;
    if (!board) {
        throw MeasurementScriptError(QStringLiteral("Instrument not available"));
    }
    const auto number = [&args](int i) { return args.value(i).toDouble(); };
    const auto integer = [&args](int i) { return args.value(i).toInt(); };
    if (what == QLatin1String("finish_warm_up")) {
        board->finishWarmUp();
    } else if (what == QLatin1String("set_adc_coefs")) {
        Dravik::AdcCoefficients coefficients;
        coefficients.offset = number(1);
        coefficients.gain = number(2);
        board->setAdcCoefs(integer(0), coefficients);
    } else if (what == QLatin1String("set_pid_output_limits")) {
        board->setPidOutputLimits(integer(0), number(1), number(2));
    } else if (what == QLatin1String("set_pid_ramp_limit")) {
        board->setPidWarmUpRamp(integer(0), args.value(1).toBool(), number(2));
    } else if (what == QLatin1String("set_pid_parameters")) {
        board->setFeedbackParameters(integer(0), number(1), number(2), number(3), number(4));
    } else if (what == QLatin1String("set_cookie")) {
        board->setCookie(integer(0));
    } else if (what == QLatin1String("get_cookie")) {
        return board->cookie();
    } else if (what == QLatin1String("set_digout")) {
        return int(board->setDigitalOutputs(std::uint16_t(integer(0)), std::uint16_t(integer(1))));
    } else if (what == QLatin1String("set_lcd_message")) {
        board->setLcdMessage(args.value(0).toByteArray());
    } else if (what == QLatin1String("set_measurements_valid")) {
        board->setMeasurementsValid(args.value(0).toBool());
    } else if (what == QLatin1String("parameter_values")) {
        return listOfValues(board->parameterValues());
    } else if (what == QLatin1String("set_parameter_value")) {
        board->setParameterValue(integer(0), number(1));
    } else if (what == QLatin1String("seconds_since_power_on")) {
        return board->secondsSincePowerOn();
    } else if (what == QLatin1String("configuration")) {
        return board->configuration();
    } else if (what == QLatin1String("set_configuration")) {
        board->setConfiguration(args.value(0).toMap());
    } else {
        throw MeasurementScriptError(QStringLiteral("Unknown request '%1'").arg(what));
    }
    (void)client;
    return QVariant();
}

QVariant ClientScripts::copyOfSetupValue(Client &client, const QString &kind,
                                         const QByteArray &name)
{
    lua_State *L = m_setup.script ? m_setup.script->luaState() : nullptr;
    if (!L) {
        return QVariant();
    }
    const double id = double(client.id);
    int &functions = client.functions;
    QVariant copy;
    const auto reference = [id, &functions](lua_State *S) {
        return referenceOfSetupFunction(S, id, &functions);
    };
    auto read = [&](lua_State *S) {
        // The client's table of functions, made before the copy, which then allocates little.
        lua_getfield(S, LUA_REGISTRYINDEX, kFunctionsOfClients);
        if (!lua_istable(S, -1)) {
            lua_pop(S, 1);
            lua_newtable(S);
            lua_pushvalue(S, -1);
            lua_setfield(S, LUA_REGISTRYINDEX, kFunctionsOfClients);
        }
        lua_pushnumber(S, id);
        lua_rawget(S, -2);
        if (lua_isnil(S, -1)) {
            lua_pop(S, 1);
            lua_pushnumber(S, id);
            lua_newtable(S);
            lua_rawset(S, -3);
        } else {
            lua_pop(S, 1);
        }
        lua_settop(S, 0);
        if (kind == Message::kGlobal) {
            lua_pushlstring(S, name.constData(), size_t(name.size()));
            lua_rawget(S, LUA_GLOBALSINDEX);
        } else {
            lua_getfield(S, LUA_REGISTRYINDEX, "tessaro");
            if (!lua_istable(S, -1)) {
                return;
            }
            lua_pushlstring(S, name.constData(), size_t(name.size()));
            lua_rawget(S, -2);
        }
        copy = LuaUtils::copyValue(S, -1, reference);
    };
    if (LuaUtils::protectedCall(L, read) != 0) {
        const QString text = LuaUtils::errorText(L, -1);
        lua_pop(L, 1);
        throw MeasurementScriptError(
            QStringLiteral("cannot read the setup's '%1': %2").arg(QString::fromUtf8(name), text));
    }
    return copy;
}

QVariant ClientScripts::callSetupFunction(Client &client, qint64 reference,
                                          const QVariantList &arguments)
{
    lua_State *L = m_setup.script ? m_setup.script->luaState() : nullptr;
    if (!L) {
        throw MeasurementScriptError(QStringLiteral("the setup's script is not loaded"));
    }
    const double id = double(client.id);
    int &functions = client.functions;
    const auto refuse = [](lua_State *S, qint64) {
        luaL_error(S, "a function of the client cannot be handed to the setup's");
    };
    QVariantList results;
    QString failure;
    LuaUtils::ScriptCall call(L, m_hookBudget, "a function of the setup's script");
    auto body = [&](lua_State *S) {
        lua_getfield(S, LUA_REGISTRYINDEX, kFunctionsOfClients);
        if (!lua_istable(S, -1)) {
            luaL_error(S, "no such function of the setup's");
        }
        lua_pushnumber(S, id);
        lua_rawget(S, -2);
        if (!lua_istable(S, -1)) {
            luaL_error(S, "no such function of the setup's");
        }
        lua_rawgeti(S, -1, int(reference));
        if (!lua_isfunction(S, -1)) {
            luaL_error(S, "no such function of the setup's");
        }
        const int base = lua_gettop(S);
        luaL_checkstack(S, arguments.size() + 8, "too many arguments");
        for (const QVariant &argument : arguments) {
            LuaUtils::pushCopy(S, argument, refuse);
        }
        if (call.pcall(S, int(arguments.size()), LUA_MULTRET, 0) != 0) {
            return;
        }
        const int top = lua_gettop(S);
        const auto keep = [id, &functions](lua_State *R) {
            return referenceOfSetupFunction(R, id, &functions);
        };
        for (int i = base; i <= top; ++i) {
            results.append(LuaUtils::copyValue(S, i, keep));
        }
    };
    const int called = LuaUtils::protectedCall(L, body);
    call.end();
    if (called != 0) {
        failure = LuaUtils::errorText(L, -1);
        lua_pop(L, 1);
    } else if (call.overran()) {
        failure = QStringLiteral("a function of the setup's script exceeded its time budget of %1")
                      .arg(LuaUtils::HookShare::budgetText(m_hookBudget));
    } else if (!call.error().isNull()) {
        failure = call.error();
    }
    if (!failure.isNull()) {
        throw MeasurementScriptError(failure);
    }
    return results;
}

void ClientScripts::dropReferences(quint64 client)
{
    lua_State *L = m_setup.script ? m_setup.script->luaState() : nullptr;
    if (!L) {
        return;
    }
    const double id = double(client);
    auto drop = [id](lua_State *S) {
        lua_getfield(S, LUA_REGISTRYINDEX, kFunctionsOfClients);
        if (lua_istable(S, -1)) {
            lua_pushnumber(S, id);
            lua_pushnil(S);
            lua_rawset(S, -3);
        }
    };
    if (LuaUtils::protectedCall(L, drop) != 0) {
        lua_pop(L, 1);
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
