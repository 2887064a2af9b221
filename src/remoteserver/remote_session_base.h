#pragma once

// One client connection of the remote server below the level of requests: reassembles frames,
// parses their JSON, hands each request to handleMethod, frames and writes replies and pushes,
// queues what the socket has not taken, and drops a client that does not keep up.

#include "toval/logger.h"
#include "wire/frame.h"

#include <QByteArray>
#include <QIODevice>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QVariantMap>

#include <array>

namespace Spectrometer {

class RemoteSessionBase : public QObject
{
    Q_OBJECT

public:
    enum State
    {
        kConstructing = 0,
        kOpen = 1,
        // Decided to close: nothing more is read, and the session goes once its output is out.
        kClosing = 2,
    };

    // Bytes held for a client: handed to the socket and not yet reported written, plus bytes
    // still queued here. Over kMaxBytesInFlight, a client is dropped at a tick when it took
    // nothing since the last tick or less in the last kCatchUpTicks ticks than it holds, so a
    // client that keeps reading rides out a burst; over kMaxBytesHeld it is dropped at once,
    // which bounds the memory a client can hold whatever its pace.
    static constexpr qint64 kMaxBytesInFlight = 2'000'000;
    static constexpr qint64 kMaxBytesHeld = 32'000'000;
    static constexpr int kCatchUpTicks = 10;
    static constexpr int kTickMs = 1000;
    static constexpr int kMaxStalledTicks = 10;
    static constexpr int kMaxLoggedMethodChars = 64;
    // Lines a session's requests may add to the log per minute (60 ticks); the rest are counted
    // and reported in one line at the end of the minute or of the session.
    static constexpr int kMaxRequestLogLines = 30;
    static constexpr int kRequestLogTicks = 60;

    // The socket is not owned (the server deletes it with the session); the parent is the server.
    // A quiet session logs neither its start and end nor why it was dropped (the server counts
    // connections that come too often from one address instead).
    RemoteSessionBase(QIODevice *socket, const QString &name, QObject *parent, bool quiet = false);
    ~RemoteSessionBase() override;

    const QString &name() const { return m_name; }
    int state() const { return m_state; }
    qint64 bytesInFlight() const { return m_bytesInFlight; }
    qint64 pendingBytes() const { return m_pending.size(); }
    // Null after a write error.
    QIODevice *socket() const { return m_socket; }
    // Decided to go (dropped): the server no longer counts it.
    bool isDropped() const { return m_dropped; }

    // {"id", "result"}; "id" only when valid. A reply too long for one frame is replaced by a
    // short error reply, so the client is never left waiting.
    void sendResult(const QVariant &id, const QVariant &result);
    // {"id", "error": {"message"}}; "id" only when valid.
    void sendError(const QVariant &id, const QVariant &message);
    // Serialises and frames; a message that cannot be serialised ends the session.
    void sendMessage(const QVariantMap &message);
    // Length bytes, then the payload; nothing at all for a payload over 65535 bytes.
    void writeFrame(const QByteArray &payload);
    // Writes bytes in order, queueing what the socket does not take. A client holding more than
    // kMaxBytesHeld is dropped at once.
    void writeRaw(const QByteArray &bytes);

public slots:
    void close();
    void readSocket();
    void socketDataWritten(qint64 size);
    // Once a second: drops a client that holds more than kMaxBytesInFlight and is not reading
    // at a pace that clears it (see kMaxBytesInFlight), or has taken nothing for ten ticks.
    void tick();
    // Ticks then come only from calls to tick(), so a test can count them exactly.
    void stopTickTimer() { m_tickTimer.stop(); }

protected:
    // Base version: error reply "Invalid method" and a rate-limited log line.
    virtual void handleMethod(const QString &method, const QVariantMap &request);
    // Runs at the end of every tick, for rules of derived sessions.
    virtual void onTick() {}
    // True while the session waits for something before it reads the next request; the input
    // stays in the socket until readSocket is called again.
    virtual bool readingPaused() const { return false; }

    Log::Logger &logger() { return m_logger; }
    // Logs a line caused by a client's request, within kMaxRequestLogLines per minute; nothing in
    // a quiet session.
    void logRequest(int level, const QString &text);
    void setState(State state) { m_state = state; }

public:
    // Logs at level 3 and deletes the session later; later calls log nothing more.
    void drop(const QString &reason);

protected:
private:
    void handleMessage(const QByteArray &payload);
    void sendReply(const QVariant &id, const QString &key, const QVariant &value);
    bool serialize(const QVariantMap &message, QByteArray &payload);
    // Writes the queue, as far as the socket takes it; false after a write error.
    bool writeToSocket(const QByteArray &bytes, qint64 &taken);
    void writeFailed();
    void checkBytesHeld();
    void reportLeftOutLines();

    Log::Logger m_logger;
    int m_state = kConstructing;
    QPointer<QIODevice> m_socket;
    QString m_name;
    QByteArray m_pending;
    Wire::FrameReader m_reader;
    QTimer m_tickTimer;
    qint64 m_bytesInFlight = 0;
    // Bytes the socket reported written in each of the last kCatchUpTicks ticks, and in this one.
    std::array<qint64, kCatchUpTicks> m_writtenPerTick{};
    int m_tickSlot = 0;
    qint64 m_writtenThisTick = 0;
    int m_stalledTicks = 0;
    bool m_dropped = false;
    // One invalid-method line per tick at most, so a client cannot flood the log.
    bool m_invalidMethodLogged = false;
    bool m_quiet = false;
    int m_requestLogLines = 0;
    int m_requestLinesLeftOut = 0;
    int m_requestLogTicks = 0;
};

} // namespace Spectrometer
