/*
 * Turns each TCP or local connection into a Session and serves it from the event loop. Incoming
 * bytes pass through readFrom and the session's frame reader to handleRequest; answers and
 * notifications go through sendJson to sendPayload, which applies the greeting check, muting and
 * holding. The record timer drives sendRecord, whose binary records take the same sendPayload
 * gate, while greetings, sendFrame and sendRawBytes write straight to the socket. Sessions share
 * one opmode, one variable map and one controller pointer, which has to be reset whenever its
 * session leaves m_sessions.
 */
#include "measurement/kelmar/sim/kelmar_simulator.h"

#include "measurement/kelmar/kelmar_protocol.h"
#include "toval/computer_clock.h"
#include "wire/json.h"

#include <QLocalSocket>
#include <QNetworkDatagram>
#include <QTcpSocket>

#include <chrono>
#include <cmath>
#include <stdexcept>

namespace Spectrometer {

namespace {

// An instrument's clock runs on while the computer sleeps, as the steady clock does.
std::int64_t steadyNs()
{
    // No duration_cast here: the result is in nanoseconds only as long as the clock's own duration
    // ticks in them.
    return Toval::SteadyClock::now().time_since_epoch().count();
}

// The clock of a freshly booted instrument starts here rather than at zero.
constexpr std::int64_t kBootClockNs = 1'000'000'000;
// Start value of the countdown in m_unsettledRecords.
constexpr int kUnsettledAfterSwitch = 2;

} // namespace

// Dereferences definition.metadata and the variable entries unchecked, so they must be set.
KelmarSimSettings KelmarSimSettings::fromDefinition(const KelmarDefinition &definition)
{
    KelmarSimSettings settings;
    settings.instrumentId = definition.instrumentId;
    for (const OpmodeInfo &opmode : definition.metadata->opmodes) {
        settings.opmodes << opmode.name;
    }
    int wire = 1;
    for (auto it = definition.variablesByName.begin(); it != definition.variablesByName.end();
         ++it) {
        // Indexes follow the iteration order, so a variable added to the definition shifts the
        // index of those that come after it.
        settings.variables.push_back({it.key(), wire++, (*it)->size});
    }
    return settings;
}

// m_reportedId is copied from m_settings because the parameter has been moved from by then; this
// relies on m_settings being declared before it.
KelmarSimulator::KelmarSimulator(KelmarSimSettings settings, QObject *parent)
    : QObject(parent), m_settings(std::move(settings)), m_tcpServer(this), m_localServer(this),
      m_udpSocket(this), m_recordTimer(this), m_bootNs(steadyNs()),
      m_reportedId(m_settings.instrumentId)
{
    if (!m_tcpServer.listen(m_settings.address, m_settings.tcpPort)) {
        throw std::runtime_error("cannot listen on TCP port " + std::to_string(m_settings.tcpPort) +
                                 ": " + m_tcpServer.errorString().toStdString());
    }
    connect(&m_tcpServer, &QTcpServer::newConnection, this, [this] {
        // One newConnection signal may stand for several waiting clients, so the queue is drained
        // until it returns null.
        while (QTcpSocket *socket = m_tcpServer.nextPendingConnection()) {
            accept(socket);
        }
    });
    if (!m_settings.localName.isEmpty()) {
        // Limits the socket to the user running the process; it takes effect only if set before
        // listen().
        m_localServer.setSocketOptions(QLocalServer::UserAccessOption);
        if (!m_localServer.listen(m_settings.localName)) {
            throw std::runtime_error("cannot listen on local socket " +
                                     m_settings.localName.toStdString() + ": " +
                                     m_localServer.errorString().toStdString());
        }
        connect(&m_localServer, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket *socket = m_localServer.nextPendingConnection()) {
                accept(socket);
            }
        });
    }
    if (m_settings.discovery) {
        if (!m_udpSocket.bind(m_settings.address, m_settings.udpPort)) {
            throw std::runtime_error("cannot bind UDP port " + std::to_string(m_settings.udpPort));
        }
        connect(&m_udpSocket, &QUdpSocket::readyRead, this, &KelmarSimulator::answerDiscovery);
    }
    // Without opmodes m_opmode stays empty, and the index lookups clamp the resulting -1 to 0.
    if (!m_settings.opmodes.isEmpty()) {
        m_opmode = m_settings.opmodes.front();
    }
    m_opmodeSinceNs = clockNs();
    m_recordTimer.setInterval(m_settings.recordPeriodMs);
    connect(&m_recordTimer, &QTimer::timeout, this, &KelmarSimulator::sendRecord);
    m_recordTimer.start();
}

KelmarSimulator::~KelmarSimulator()
{
    // The sockets are children of this object and outlive m_sessions, so their signals are cut
    // here before a late one can reach closed() or readFrom() on destroyed members.
    for (Session &session : m_sessions) {
        if (session.socket) {
            session.socket->disconnect(this);
        }
    }
}

quint16 KelmarSimulator::tcpPort() const
{
    // The port actually bound, which is how a caller learns it when the settings asked for 0.
    return m_tcpServer.serverPort();
}

quint16 KelmarSimulator::udpPort() const
{
    return m_udpSocket.localPort();
}

QString KelmarSimulator::localServerName() const
{
    return m_localServer.fullServerName();
}

std::int64_t KelmarSimulator::clockNs() const
{
    // Example: 5 s after boot the clock reads 5e9 + 1e9 = 6e9; after jumpClock(2e9) it would read
    // 8e9 at that moment.
    return steadyNs() - m_bootNs + kBootClockNs + m_clockOffsetNs;
}

// The fault stays in force for later connections until it is set again. delayMs matters only for
// Late and wrongGreeting only for Wrong.
void KelmarSimulator::setGreetingFault(GreetingFault fault, int delayMs,
                                       const QByteArray &wrongGreeting)
{
    m_greetingFault = fault;
    m_greetingDelayMs = delayMs;
    m_wrongGreeting = wrongGreeting;
}

// Output stopped by muting is dropped, not queued, so it does not appear after unmuting. Requests
// are still read, recorded and handled.
void KelmarSimulator::setMute(bool mute)
{
    m_mute = mute;
}

// Holding affects what passes through sendPayload. Frames keep their order because they are
// appended to one buffer per session, and that buffer is written in a single call on release.
void KelmarSimulator::setHeld(bool held)
{
    m_held = held;
    if (held) {
        return;
    }
    for (Session &session : m_sessions) {
        if (session.socket && !session.held.isEmpty()) {
            session.socket->write(session.held);
        }
        // Cleared even when the socket is gone, so that a later release cannot send old frames
        // again.
        session.held.clear();
    }
}

// One-shot: sendJson clears the flag with the first JSON message it serialises, whichever client
// that is for. Binary records bypass sendJson and do not use it up.
void KelmarSimulator::corruptNextMessage()
{
    m_corruptNext = true;
}

// Also changes the id given in discovery offers; m_settings keeps the configured one.
void KelmarSimulator::setInstrumentId(const QString &id)
{
    m_reportedId = id;
}

// Overrides the size in the "get_metadata" reply alone. Records and last values still use the size
// from the settings, so the two can be made to disagree.
void KelmarSimulator::setAnnouncedSize(const QString &variable, qlonglong size)
{
    m_announcedSizes.insert(variable, size);
}

// Stopping the timer also stops the periodic "state_values", which sendRecord sends. Enabling
// while it already runs restarts the current interval.
void KelmarSimulator::setRecordsEnabled(bool enabled)
{
    if (enabled) {
        m_recordTimer.start();
    } else {
        m_recordTimer.stop();
    }
}

void KelmarSimulator::jumpClock(std::int64_t ns)
{
    m_clockOffsetNs += ns;
    // Moves with the clock so that the time spent in the opmode is unchanged: clock 6e9 and start
    // 1e9 become 9e9 and 4e9 after a jump of 3e9, still 5 s apart. The uptime does jump.
    m_opmodeSinceNs += ns;
}

// The name must not be empty, since handleRequest recognises an outside controller by a non-empty
// name. The displaced session keeps wantsControl, which lets giveControlBack find it.
void KelmarSimulator::takeControlByOther(const QString &name, const QString &host)
{
    m_otherController = name;
    m_otherHost = host;
    if (m_controller) {
        notify(*m_controller, QStringLiteral("control_changed"),
               QVariantMap{{QStringLiteral("has_control"), false},
                           {QStringLiteral("controlling_name"), name},
                           {QStringLiteral("controlling_host"), host}},
               true);
        m_controller = nullptr;
    }
}

void KelmarSimulator::giveControlBack()
{
    m_otherController.clear();
    m_otherHost.clear();
    // Sessions are stored in the order they connected, so the reverse walk picks the newest
    // connection that has wantsControl set. If there is none, control stays free until the next
    // "request_control".
    for (auto it = m_sessions.rbegin(); it != m_sessions.rend(); ++it) {
        if (it->wantsControl) {
            grantControl(*it);
            return;
        }
    }
}

// The opmode, an outside controller, the injected faults, the request log and the record counter
// survive the restart; the set variables and the stored name list do not.
void KelmarSimulator::restartInstrument()
{
    // Swapping the list out first means that sessionOf finds nothing while the sockets are being
    // closed.
    std::list<Session> sessions;
    sessions.swap(m_sessions);
    m_controller = nullptr;
    for (Session &session : sessions) {
        if (session.socket) {
            // Disconnected before close() so that closed() does not run; clientDisconnected is
            // therefore not emitted for these clients.
            session.socket->disconnect(this);
            session.socket->close();
            session.socket->deleteLater();
        }
    }
    m_bootNs = steadyNs();
    m_clockOffsetNs = 0;
    // Has to follow the two assignments above, because clockNs() is computed from both.
    m_opmodeSinceNs = clockNs();
    m_vars.clear();
    m_storedNames.clear();
}

void KelmarSimulator::accept(QIODevice *socket)
{
    // A std::list keeps the addresses of its elements when others are added or erased, which
    // m_controller and the Session references depend on.
    m_sessions.emplace_back();
    Session &session = m_sessions.back();
    session.socket = socket;
    // Takes the socket over from the server that created it, so its lifetime is tied to the
    // simulator.
    socket->setParent(this);
    connect(socket, &QIODevice::readyRead, this, [this, socket] { readFrom(socket); });
    // QIODevice has no disconnected signal, so the concrete socket type must be found to connect
    // it.
    if (auto *tcp = qobject_cast<QTcpSocket *>(socket)) {
        connect(tcp, &QTcpSocket::disconnected, this, [this, socket] { closed(socket); });
    } else if (auto *local = qobject_cast<QLocalSocket *>(socket)) {
        connect(local, &QLocalSocket::disconnected, this, [this, socket] { closed(socket); });
    }
    emit clientConnected();
    switch (m_greetingFault) {
    case GreetingFault::None:
        greet(&session);
        break;
    case GreetingFault::Split:
        socket->write(KelmarProtocol::kGreeting.left(7));
        // The socket is the timer's context, so the call is dropped if the socket is destroyed
        // first. The session is looked up again because it may have gone meanwhile; until greeted
        // is set, sendPayload lets no frame slip between the two halves.
        QTimer::singleShot(50, socket, [this, socket] {
            socket->write(KelmarProtocol::kGreeting.mid(7));
            if (Session *s = sessionOf(socket)) {
                s->greeted = true;
            }
        });
        break;
    case GreetingFault::Late:
        QTimer::singleShot(m_greetingDelayMs, socket, [this, socket] {
            if (Session *s = sessionOf(socket)) {
                greet(s);
            }
        });
        break;
    case GreetingFault::Wrong:
        // greeted stays false here and for Silent, so such a client gets no replies or records,
        // though its requests are still read and recorded.
        socket->write(m_wrongGreeting);
        break;
    case GreetingFault::Silent:
        break;
    case GreetingFault::WithFrame:
        // A single write makes it likely that the client reads the greeting and the first frame
        // together, and so has to keep the bytes after the greeting.
        socket->write(KelmarProtocol::kGreeting + greetingLogFrame());
        session.greeted = true;
        break;
    case GreetingFault::SplitWithFrame: {
        // Leaves just the last byte for the second write: the 10-byte greeting is cut at 9,
        // between "\r" and "\n".
        const int cut = int(KelmarProtocol::kGreeting.size()) - 1;
        socket->write(KelmarProtocol::kGreeting.left(cut));
        QTimer::singleShot(50, socket, [this, socket, cut] {
            socket->write(KelmarProtocol::kGreeting.mid(cut) + greetingLogFrame());
            if (Session *s = sessionOf(socket)) {
                s->greeted = true;
            }
        });
        break;
    }
    }
}

// Builds the frame by hand, without an id, since it must be joined to greeting bytes and so cannot
// go through notify and sendPayload.
QByteArray KelmarSimulator::greetingLogFrame()
{
    QByteArray text;
    const QVariantMap message{{QStringLiteral("method"), QStringLiteral("log")},
                              {QStringLiteral("params"),
                               QVariantMap{{QStringLiteral("text"), QStringLiteral("greeted")}}}};
    Wire::writeJson(message, text);
    return Wire::frameHeader(int(text.size())) + text;
}

// Writes directly, so a greeting goes out even while muted or held. Setting greeted opens
// sendPayload for this session.
void KelmarSimulator::greet(Session *session)
{
    session->socket->write(KelmarProtocol::kGreeting);
    session->greeted = true;
}

// Returns null once the session has been removed. Delayed callbacks hold the socket and come here
// rather than keeping a Session pointer.
KelmarSimulator::Session *KelmarSimulator::sessionOf(QIODevice *socket)
{
    for (Session &session : m_sessions) {
        if (session.socket == socket) {
            return &session;
        }
    }
    return nullptr;
}

void KelmarSimulator::closed(QIODevice *socket)
{
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
        if (it->socket == socket) {
            // The pointer must be reset before the erase, or it would dangle. Control is not
            // passed on; the next "request_control" can take it.
            if (m_controller == &*it) {
                m_controller = nullptr;
            }
            m_sessions.erase(it);
            break;
        }
    }
    // This runs inside a signal of the socket itself, so deletion has to wait for the event loop.
    socket->deleteLater();
    emit clientDisconnected();
}

void KelmarSimulator::readFrom(QIODevice *socket)
{
    Session *session = sessionOf(socket);
    if (!session) {
        return;
    }
    // One readyRead may bring several frames, so the loop goes on until the reader has no complete
    // one left.
    while (session->socket && session->reader.readFrom(*session->socket)) {
        const QByteArray payload = session->reader.takeFrame();
        QVariant message;
        // Payloads that are not a JSON object are skipped without a reply and do not appear in
        // requests().
        if (!Wire::readJson(payload, message) || message.userType() != QMetaType::QVariantMap) {
            continue;
        }
        const QVariantMap request = message.toMap();
        m_requests.push_back(request);
        // Emitted before the request is handled, so a directly connected slot can still change the
        // fault settings that apply to its reply.
        emit requestReceived(request);
        handleRequest(*session, request);
        session = sessionOf(socket); // a handler may have closed it
        if (!session) {
            return;
        }
    }
}

// Branches send their own reply, echoing the request's id. The exception is "get_last_values",
// whose answer is a binary message without one.
void KelmarSimulator::handleRequest(Session &session, const QVariantMap &request)
{
    if (!request.contains(QStringLiteral("method"))) {
        return; // an acknowledgement
    }
    const QVariant id = request.value(QStringLiteral("id"));
    const QString method = request.value(QStringLiteral("method")).toString();
    const QVariant params = request.value(QStringLiteral("params"));
    if (method == QLatin1String("set_client_info")) {
        session.name = params.toMap().value(QStringLiteral("user")).toString();
        session.host = params.toMap().value(QStringLiteral("host")).toString();
        reply(session, id, QStringLiteral("ok"));
    } else if (method == QLatin1String("ping")) {
        reply(session, id, qlonglong(clockNs()));
    } else if (method == QLatin1String("get_metadata")) {
        QVariantList variables;
        for (const KelmarSimVariable &variable : m_settings.variables) {
            variables << QVariantMap{
                {QStringLiteral("id"), variable.id},
                {QStringLiteral("index"), variable.wireIndex},
                {QStringLiteral("size"), m_announcedSizes.value(variable.id, variable.size)}};
        }
        reply(session, id,
              QVariantMap{{QStringLiteral("instrument_id"), m_reportedId},
                          {QStringLiteral("opmodes"), m_settings.opmodes},
                          {QStringLiteral("variables"), variables}});
    } else if (method == QLatin1String("get_state_values")) {
        reply(session, id, stateValues());
    } else if (method == QLatin1String("request_control")) {
        session.wantsControl = true;
        if (!m_controller && m_otherController.isEmpty()) {
            reply(session, id, QVariantMap{{QStringLiteral("has_control"), true}});
            grantControl(session);
        } else {
            // If there is no outside controller, m_controller is set here, because the test above
            // failed; that makes the dereferences below valid. A client that already has control
            // gets has_control true and its own name.
            const bool other = !m_otherController.isEmpty();
            reply(session, id,
                  QVariantMap{{QStringLiteral("has_control"), m_controller == &session},
                              {QStringLiteral("controlling_name"),
                               other ? m_otherController : m_controller->name},
                              {QStringLiteral("controlling_host"),
                               other ? m_otherHost : m_controller->host}});
        }
    } else if (method == QLatin1String("set_stream")) {
        // The list replaces the earlier choice: after "raw" and "log", a request with "raw" alone
        // turns the log off.
        const QStringList streams = params.toMap().value(QStringLiteral("streams")).toStringList();
        session.raw = streams.contains(QStringLiteral("raw"));
        session.log = streams.contains(QStringLiteral("log"));
        session.stateValues = streams.contains(QStringLiteral("statevalues"));
        reply(session, id, QStringLiteral("ok"));
    } else if (method == QLatin1String("set_opmode")) {
        const QString name = params.toMap().value(QStringLiteral("name")).toString();
        if (m_controller != &session) {
            replyError(session, id, QStringLiteral("Not in control"));
        } else if (!m_settings.opmodes.contains(name)) {
            replyError(session, id, QStringLiteral("Unknown opmode %1").arg(name));
        } else {
            // Asking for the current opmode again keeps its start time and leaves the records
            // settled, but is still answered with ok and logged.
            if (name != m_opmode) {
                m_opmode = name;
                m_opmodeSinceNs = clockNs();
                m_unsettledRecords = kUnsettledAfterSwitch;
            }
            reply(session, id, QStringLiteral("ok"));
            for (Session &other : m_sessions) {
                if (other.log) {
                    notify(other, QStringLiteral("log"),
                           QVariantMap{{QStringLiteral("text"),
                                        QStringLiteral("Opmode changed to %1").arg(name)},
                                       {QStringLiteral("level"), QStringLiteral("info")},
                                       {QStringLiteral("source"), QStringLiteral("opmode")}},
                           true);
                }
            }
        }
    } else if (method == QLatin1String("set_var")) {
        if (m_controller != &session) {
            replyError(session, id, QStringLiteral("Not in control"));
        } else {
            const QVariantMap vars = params.toMap();
            // Merges into the earlier values. Names are not checked against the known variables,
            // and the values do not influence the simulated measurements.
            for (auto it = vars.begin(); it != vars.end(); ++it) {
                m_vars.insert(it.key(), it.value());
            }
            reply(session, id, QStringLiteral("ok"));
        }
    } else if (method == QLatin1String("set_store_last_values")) {
        const QStringList names = params.toStringList();
        // The whole list is checked before anything is stored, so a rejected request leaves the
        // previous list in place. An empty list is accepted and clears it.
        for (const QString &name : names) {
            const bool known =
                std::any_of(m_settings.variables.begin(), m_settings.variables.end(),
                            [&name](const KelmarSimVariable &v) { return v.id == name; });
            if (!known) {
                replyError(session, id, QStringLiteral("Unknown variable %1").arg(name));
                return;
            }
        }
        m_storedNames = names;
        reply(session, id, QStringLiteral("ok"));
    } else if (method == QLatin1String("get_last_values")) {
        // The header is zero-filled except for the type in byte 0 and the opmode index in byte 5,
        // which has room for values up to 255.
        QByteArray payload(KelmarProtocol::kLastValuesHeaderSize, '\0');
        payload[0] = static_cast<char>(KelmarProtocol::kLastValuesType);
        payload[5] = static_cast<char>(std::max(0, int(m_settings.opmodes.indexOf(m_opmode))));
        // Values follow the order of the stored names, not that of the metadata, with as many
        // doubles per name as the variable has elements. A name listed twice is sent twice.
        for (const QString &name : m_storedNames) {
            for (const KelmarSimVariable &variable : m_settings.variables) {
                if (variable.id == name) {
                    for (double v : valuesOf(variable)) {
                        KelmarProtocol::appendDouble(payload, v);
                    }
                }
            }
        }
        sendPayload(session, payload);
    } else {
        replyError(session, id, QStringLiteral("Unknown method"));
    }
}

void KelmarSimulator::grantControl(Session &session)
{
    // The previous holder is told before the pointer changes. A session that already has control
    // is not sent a loss notice.
    if (m_controller && m_controller != &session) {
        notify(*m_controller, QStringLiteral("control_changed"),
               QVariantMap{{QStringLiteral("has_control"), false},
                           {QStringLiteral("controlling_name"), session.name},
                           {QStringLiteral("controlling_host"), session.host}},
               true);
    }
    m_controller = &session;
    notify(session, QStringLiteral("control_changed"),
           QVariantMap{{QStringLiteral("has_control"), true},
                       {QStringLiteral("controlling_name"), session.name},
                       {QStringLiteral("controlling_host"), session.host}},
           true);
}

void KelmarSimulator::reply(Session &session, const QVariant &id, const QVariant &result)
{
    sendJson(session, QVariantMap{{QStringLiteral("id"), id}, {QStringLiteral("result"), result}});
}

void KelmarSimulator::replyError(Session &session, const QVariant &id, const QString &message)
{
    sendJson(session, QVariantMap{{QStringLiteral("id"), id},
                                  {QStringLiteral("error"),
                                   QVariantMap{{QStringLiteral("message"), message}}}});
}

void KelmarSimulator::notify(Session &session, const QString &method, const QVariant &params,
                             bool withId)
{
    QVariantMap message{{QStringLiteral("method"), method}, {QStringLiteral("params"), params}};
    if (withId) {
        // Ids count per session and start at 1. The client's acknowledgement carries no method,
        // and handleRequest ignores it.
        message.insert(QStringLiteral("id"), ++session.notificationId);
    }
    sendJson(session, message);
}

void KelmarSimulator::sendJson(Session &session, const QVariantMap &message)
{
    QByteArray text;
    if (!Wire::writeJson(message, text)) {
        return;
    }
    if (m_corruptNext) {
        m_corruptNext = false;
        // Cut before framing, so the frame header matches the shortened text and only the JSON is
        // broken: 40 bytes go out as a valid frame of 20.
        text = text.left(text.size() / 2);
    }
    sendPayload(session, text);
}

// Common gate for JSON and binary messages. What arrives while muted or before the greeting is
// lost, whereas held frames wait in the session. A payload that encodeFrame rejects is dropped
// silently.
void KelmarSimulator::sendPayload(Session &session, const QByteArray &payload)
{
    if (m_mute || !session.socket || !session.greeted) {
        return;
    }
    if (const auto frame = Wire::encodeFrame(payload)) {
        if (m_held) {
            session.held.append(*frame);
        } else {
            session.socket->write(*frame);
        }
    }
}

// Bypasses sendPayload, so muting and holding do not apply, and these bytes can overtake frames
// still held.
void KelmarSimulator::sendFrame(const QByteArray &payload)
{
    for (Session &session : m_sessions) {
        if (session.socket && session.greeted) {
            session.socket->write(Wire::frameHeader(payload.size()) + payload);
        }
    }
}

// Adds no frame header, so the caller can send broken or partial framing.
void KelmarSimulator::sendRawBytes(const QByteArray &bytes)
{
    for (Session &session : m_sessions) {
        if (session.socket && session.greeted) {
            session.socket->write(bytes);
        }
    }
}

// A negative id leaves the field out. The given id goes to all clients alike and does not advance
// their own counters. Muting, holding and corruption apply as for other JSON messages.
void KelmarSimulator::sendNotification(const QString &method, const QVariant &params, int id)
{
    for (Session &session : m_sessions) {
        QVariantMap message{{QStringLiteral("method"), method}, {QStringLiteral("params"), params}};
        if (id >= 0) {
            message.insert(QStringLiteral("id"), id);
        }
        sendJson(session, message);
    }
}

std::vector<double> KelmarSimulator::valuesOf(const KelmarSimVariable &variable) const
{
    // The phase advances by 0.1 per record, so a full swing takes about 63 records. The counter
    // grows after a record is sent, so "get_last_values" returns what the next record will hold.
    const double phase = double(m_recordsSent) / 10.0;
    // Guards the allocation against absurd sizes: a negative size gives an empty vector, a huge
    // one 8191 values.
    const int size = int(std::clamp<qlonglong>(variable.size, 0, 8191));
    std::vector<double> values(std::size_t(size), 1.0);
    for (int i = 0; i < size; ++i) {
        double &v = values[std::size_t(i)];
        if (variable.id.startsWith(QLatin1String("i_"))) {
            // Channels are 10 apart so that they can be told from one another: element 2 swings
            // between 115 and 125.
            v = 100.0 + 10.0 * i + 5.0 * std::sin(phase + i);
        } else if (variable.id.startsWith(QLatin1String("u_"))) {
            v = 1e-4 * std::sin(phase + i);
        } else if (variable.id.startsWith(QLatin1String("t_"))) {
            v = m_settings.recordPeriodMs / 1000.0;
        } else if (variable.id == QLatin1String("pressure")) {
            v = 1013.25 + 0.5 * std::sin(phase);
        } else if (variable.id == QLatin1String("flow")) {
            v = 2.0 + 0.01 * std::sin(phase);
        }
    }
    return values;
}

// The sending time is read here, while the record time comes from the caller, so a test can build
// a record that looks old or out of order.
QByteArray KelmarSimulator::makeRecord(std::int64_t recordClockNs, int opmodeIndex,
                                       bool settled) const
{
    KelmarProtocol::RecordHeader header;
    header.sentClockNs = clockNs();
    header.recordClockNs = recordClockNs;
    header.opmodeIndex = opmodeIndex;
    header.settled = settled;
    std::vector<KelmarProtocol::RecordBlock> blocks;
    for (const KelmarSimVariable &variable : m_settings.variables) {
        blocks.push_back({variable.wireIndex, valuesOf(variable)});
    }
    return KelmarProtocol::encodeRecord(header, blocks);
}

void KelmarSimulator::sendRecord()
{
    // Returns before any counter moves, so muted periods use up neither unsettled records nor
    // state rounds.
    if (m_mute) {
        return;
    }
    const int opmodeIndex = std::max(0, int(m_settings.opmodes.indexOf(m_opmode)));
    // Read before the countdown: after a switch the counter goes 2, 1, 0, giving two unsettled
    // records and then a settled one.
    const bool settled = m_unsettledRecords == 0;
    if (m_unsettledRecords > 0) {
        --m_unsettledRecords;
    }
    m_lastRecordClockNs = clockNs();
    const QByteArray record = makeRecord(m_lastRecordClockNs, opmodeIndex, settled);
    // True for counts 0, 10, 20 and so on, so the very first record is also a state round.
    const bool stateRound = m_recordsSent % 10 == 0;
    for (Session &session : m_sessions) {
        if (session.raw) {
            sendPayload(session, record);
        }
        if (stateRound && session.stateValues) {
            notify(session, QStringLiteral("state_values"), stateValues(), false);
        }
    }
    // Raised after the loop so that all clients see the same round, and before the signal so that
    // its slots see the finished state.
    ++m_recordsSent;
    emit recordSent();
}

QVariantList KelmarSimulator::stateValues() const
{
    // Uptime is in seconds and excludes the boot offset: a clock of 6e9 gives 5.0.
    return QVariantList{
        QVariantMap{{QStringLiteral("name"), QStringLiteral("opmode")},
                    {QStringLiteral("value"), m_opmode},
                    {QStringLiteral("type"), QStringLiteral("string")},
                    // When the opmode began: the status bar shows the time since then.
                    {QStringLiteral("time"), qlonglong(m_opmodeSinceNs)}},
        QVariantMap{{QStringLiteral("name"), QStringLiteral("uptime")},
                    {QStringLiteral("value"), double(clockNs() - kBootClockNs) / 1e9}},
    };
}

void KelmarSimulator::answerDiscovery()
{
    while (m_udpSocket.hasPendingDatagrams()) {
        // The datagram is taken off the queue before the checks, so muted or foreign ones are
        // discarded; QUdpSocket does not signal readyRead again while one is left unread.
        const QNetworkDatagram datagram = m_udpSocket.receiveDatagram();
        if (m_mute || datagram.data() != KelmarProtocol::kDiscover) {
            continue;
        }
        QByteArray offer;
        Wire::writeJson(QVariantMap{{QStringLiteral("instrument_id"), m_reportedId}}, offer);
        m_udpSocket.writeDatagram(KelmarProtocol::kOffer + offer, datagram.senderAddress(),
                                  quint16(datagram.senderPort()));
    }
}

} // namespace Spectrometer

#include "moc_kelmar_simulator.cpp"
