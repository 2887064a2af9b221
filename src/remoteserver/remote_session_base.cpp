/*
 * Turns socket input into requests and replies into framed output, with flow control in between.
 * readSocket passes each complete frame through handleMessage to the virtual handleMethod; answers
 * go back through writeFrame to writeRaw, which queues in m_pending what the socket refuses.
 * Writes raise m_bytesInFlight, socketDataWritten lowers it and refills the socket from the queue,
 * and tick judges the client by both amounts. The session ends itself with deleteLater, so its
 * methods can still run until the event loop deletes it; m_state and m_dropped tell them to stop
 * working by then.
 */
#include "remoteserver/remote_session_base.h"

#include "toval/time_text.h"
#include "wire/json.h"

#include <atomic>
#include <exception>

namespace Spectrometer {

namespace {

// Numbers the sessions' loggers across all servers and threads.
std::atomic<int> g_sessionCounter{0};

const QString kMessage = QStringLiteral("message");

} // namespace

RemoteSessionBase::RemoteSessionBase(QIODevice *socket, const QString &name, QObject *parent,
                                     bool quiet)
    : QObject(parent),
      m_logger(Log::rootLogger(), QStringLiteral("remote-%1").arg(g_sessionCounter++)),
      m_socket(socket), m_name(name), m_quiet(quiet)
{
    if (!m_quiet) {
        m_logger.log(Log::Level::Info, QStringLiteral("%1 session started").arg(m_name));
    }
    // Set before the signals are connected, so no slot runs while the state is still
    // kConstructing. A null socket is accepted: the session then ticks but reads and writes
    // nothing.
    m_state = kOpen;
    if (m_socket) {
        connect(m_socket, &QIODevice::readyRead, this, &RemoteSessionBase::readSocket);
        connect(m_socket, &QIODevice::bytesWritten, this, &RemoteSessionBase::socketDataWritten);
    }
    m_tickTimer.setInterval(kTickMs);
    connect(&m_tickTimer, &QTimer::timeout, this, &RemoteSessionBase::tick);
    m_tickTimer.start();
}

RemoteSessionBase::~RemoteSessionBase()
{
    // Reports the count of the unfinished minute, which no later tick would do. A quiet session
    // has counted nothing, so this logs nothing for it.
    reportLeftOutLines();
    if (!m_quiet) {
        m_logger.log(Log::Level::Info, QStringLiteral("%1 connection closed").arg(m_name));
    }
}

void RemoteSessionBase::logRequest(int level, const QString &text)
{
    if (m_quiet) {
        return;
    }
    // With a limit of 30, a client causing 35 lines in one period gets 30 logged and 5 counted for
    // the summary.
    if (m_requestLogLines < kMaxRequestLogLines) {
        ++m_requestLogLines;
        m_logger.log(level, text);
    } else {
        ++m_requestLinesLeftOut;
    }
}

void RemoteSessionBase::reportLeftOutLines()
{
    if (m_requestLinesLeftOut > 0) {
        m_logger.log(Log::Level::Warning,
                     QStringLiteral("%1: %2 more log lines of this session's requests left out")
                         .arg(m_name)
                         .arg(m_requestLinesLeftOut));
    }
    m_requestLinesLeftOut = 0;
    m_requestLogLines = 0;
}

void RemoteSessionBase::close()
{
    // The state changes first, so that anything the closing socket triggers already finds the
    // session closing and handles no further request.
    m_state = kClosing;
    if (m_socket) {
        m_socket->close();
    }
}

void RemoteSessionBase::readSocket()
{
    // The socket is tested on every turn because a request handled in the loop can end in a write
    // error, which clears m_socket.
    while (m_socket && m_socket->bytesAvailable() > 0) {
        if (m_state == kClosing || m_dropped) {
            // Read and forget: unread input would make the close a reset, which can destroy the
            // last reply before the client has read it.
            m_socket->skip(m_socket->bytesAvailable());
            return;
        }
        // Checked before each frame, since the request just handled may have started the wait.
        // Bytes left here raise no new readyRead by themselves, so whoever ends the wait has to
        // call readSocket again.
        if (readingPaused()) {
            return;
        }
        if (!m_reader.readFrom(*m_socket)) {
            return;
        }
        try {
            handleMessage(m_reader.takeFrame());
        } catch (const std::exception &e) {
            // A request that broke something is not retried: the client goes.
            drop(QStringLiteral("%1: request failed: %2")
                     .arg(m_name, escapeLogText(QString::fromUtf8(e.what()))));
        }
    }
}

void RemoteSessionBase::handleMessage(const QByteArray &payload)
{
    QVariant parsed;
    if (!Wire::readJson(payload, parsed)) {
        logRequest(3, QStringLiteral("Received invalid message"));
        // Closing is set before the error is sent, because the session is deleted from
        // socketDataWritten, which must find this state when the reply's bytes are reported.
        m_state = kClosing;
        sendMessage({{QStringLiteral("error"),
                      QVariantMap{{kMessage, QStringLiteral("Could not parse message.")}}}});
        return;
    }
    // Valid JSON that is not an object becomes an empty map, has no method, and is ignored without
    // a reply; the session stays open.
    const QVariantMap request =
        parsed.userType() == QMetaType::QVariantMap ? parsed.toMap() : QVariantMap();
    const QVariant method = request.value(QStringLiteral("method"));
    if (method.isValid() && !method.isNull()) {
        handleMethod(method.toString(), request);
    }
}

void RemoteSessionBase::handleMethod(const QString &method, const QVariantMap &request)
{
    // The error reply goes out for every invalid call; only the log line is limited, by a flag
    // that tick clears.
    sendError(request.value(QStringLiteral("id")), QStringLiteral("Invalid method"));
    if (m_invalidMethodLogged) {
        return;
    }
    m_invalidMethodLogged = true;
    // The method name only: the rest of the request may hold a password or a script.
    QString shown = escapeLogText(method.left(kMaxLoggedMethodChars));
    if (method.size() > kMaxLoggedMethodChars) {
        shown += QStringLiteral("...");
    }
    logRequest(4, QStringLiteral("Invalid method called: %1").arg(shown));
}

void RemoteSessionBase::sendResult(const QVariant &id, const QVariant &result)
{
    sendReply(id, QStringLiteral("result"), result);
}

void RemoteSessionBase::sendError(const QVariant &id, const QVariant &message)
{
    sendReply(id, QStringLiteral("error"), QVariantMap{{kMessage, message}});
}

void RemoteSessionBase::sendReply(const QVariant &id, const QString &key, const QVariant &value)
{
    QVariantMap reply{{key, value}};
    // A JSON null id counts as no id, so the reply then carries none.
    const bool hasId = id.isValid() && !id.isNull();
    if (hasId) {
        reply.insert(QStringLiteral("id"), id);
    }
    QByteArray payload;
    if (!serialize(reply, payload)) {
        return;
    }
    if (payload.size() > Wire::kMaxFramePayload) {
        m_logger.log(Log::Level::Error,
                     QStringLiteral("%1: a reply of %2 bytes is too long for one frame; "
                                    "sent an error reply instead")
                         .arg(m_name)
                         .arg(payload.size()));
        // The replacement keeps the request's id, so the client can match the error to the call it
        // waits for.
        QVariantMap error{
            {QStringLiteral("error"), QVariantMap{{kMessage, QStringLiteral("Reply too long")}}}};
        if (hasId) {
            error.insert(QStringLiteral("id"), id);
        }
        // A huge id could still not fit; writeFrame then sends nothing.
        if (!serialize(error, payload)) {
            return;
        }
    }
    writeFrame(payload);
}

bool RemoteSessionBase::serialize(const QVariantMap &message, QByteArray &payload)
{
    Wire::JsonWriteOptions options;
    options.sortKeys = true;
    if (!Wire::writeJson(message, payload, options)) {
        m_logger.log(Log::Level::Error, QStringLiteral("Failed to serialize outgoing message!"));
        // The session cannot go on after this; callers only have to return on false.
        deleteLater();
        return false;
    }
    return true;
}

void RemoteSessionBase::sendMessage(const QVariantMap &message)
{
    QByteArray payload;
    if (serialize(message, payload)) {
        writeFrame(payload);
    }
}

void RemoteSessionBase::writeFrame(const QByteArray &payload)
{
    if (!m_socket || payload.size() > Wire::kMaxFramePayload) {
        return;
    }
    // Header and payload are written separately but stay together: if the header is queued, the
    // payload joins the queue behind it, and if its write fails, m_socket is null and the payload
    // is skipped.
    writeRaw(Wire::frameHeader(payload.size()));
    writeRaw(payload);
}

void RemoteSessionBase::writeRaw(const QByteArray &bytes)
{
    if (!m_socket || !m_socket->isOpen() || m_dropped) {
        return;
    }
    // While older bytes wait, new ones must go behind them; writing directly would put them ahead
    // and break the framing.
    if (!m_pending.isEmpty()) {
        m_pending.append(bytes);
        checkBytesHeld();
        return;
    }
    qint64 taken = 0;
    if (!writeToSocket(bytes, taken)) {
        return;
    }
    // If the socket takes 600 of 1000 bytes, 600 count as in flight and the other 400 start the
    // queue.
    if (taken < bytes.size()) {
        m_pending = bytes.mid(int(taken));
    }
    checkBytesHeld();
}

bool RemoteSessionBase::writeToSocket(const QByteArray &bytes, qint64 &taken)
{
    taken = m_socket->write(bytes);
    if (taken < 0) {
        writeFailed();
        return false;
    }
    m_bytesInFlight += taken;
    return true;
}

void RemoteSessionBase::writeFailed()
{
    m_logger.log(Log::Level::Error, QStringLiteral("Error writing data to socket"));
    m_socket->deleteLater();
    // Cleared at once, as deleteLater leaves the socket alive for now and later writes must not
    // reach it.
    m_socket = nullptr;
    deleteLater();
}

void RemoteSessionBase::checkBytesHeld()
{
    if (m_bytesInFlight + m_pending.size() > kMaxBytesHeld) {
        drop(QStringLiteral("Disconnecting because client is not receiving data fast enough"));
    }
}

void RemoteSessionBase::socketDataWritten(qint64 size)
{
    if (!m_socket || !m_socket->isOpen()) {
        return;
    }
    m_bytesInFlight -= size;
    m_writtenThisTick += size;
    // Any progress restarts the stall count, so a slow client is not taken for a stuck one.
    m_stalledTicks = 0;
    if (!m_pending.isEmpty()) {
        qint64 taken = 0;
        if (!writeToSocket(m_pending, taken)) {
            return;
        }
        // Removed only after the write, which reads from this same buffer; what the socket did not
        // take stays in front for the next report.
        m_pending.remove(0, int(taken));
    }
    if (m_pending.isEmpty() && m_state == kClosing) {
        deleteLater();
    }
}

void RemoteSessionBase::tick()
{
    checkBytesHeld();
    const qint64 writtenThisTick = m_writtenThisTick;
    // A ring of the last ten ticks: the newest amount overwrites the oldest.
    m_writtenPerTick[std::size_t(m_tickSlot)] = writtenThisTick;
    m_tickSlot = (m_tickSlot + 1) % kCatchUpTicks;
    m_writtenThisTick = 0;
    const qint64 held = m_bytesInFlight + m_pending.size();
    qint64 recentlyWritten = 0;
    for (const qint64 written : m_writtenPerTick) {
        recentlyWritten += written;
    }
    // A client that took nothing since the last tick has stopped reading; one that reads is
    // kept while its pace would clear what it holds.
    if (held > kMaxBytesInFlight && (writtenThisTick == 0 || held > recentlyWritten)) {
        drop(QStringLiteral("Disconnecting because client is not receiving data fast enough"));
    }
    if (m_bytesInFlight > 0) {
        ++m_stalledTicks;
    }
    if (m_stalledTicks >= kMaxStalledTicks) {
        drop(QStringLiteral("Disconnecting because client has not received any data in 10 "
                            "seconds"));
    }
    m_invalidMethodLogged = false;
    if (++m_requestLogTicks >= kRequestLogTicks) {
        m_requestLogTicks = 0;
        reportLeftOutLines();
    }
    onTick();
}

void RemoteSessionBase::drop(const QString &reason)
{
    if (m_dropped) {
        return;
    }
    // Set at once, although deletion comes later: from here writeRaw sends nothing, readSocket
    // discards input, and a second drop does not log again.
    m_dropped = true;
    if (!m_quiet) {
        m_logger.log(Log::Level::Error, reason);
    }
    deleteLater();
}

} // namespace Spectrometer

#include "moc_remote_session_base.cpp"
