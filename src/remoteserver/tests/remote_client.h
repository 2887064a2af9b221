#pragma once

// A remote client for the tests, written from the protocol alone: reads the greeting, writes and
// reads frames of a 16-bit big-endian length and JSON text, over TCP or a local socket.

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>

class QTcpSocket;

class RemoteClient
{
public:
    // Past every bound of the program (a session's first script waits for its helper's start,
    // up to 20 s), so a loaded machine only slows a test; an answer that never comes fails it.
    static constexpr int kWaitMs = 30'000;

    // Connected (or failed; then isConnected() is false); nothing read yet.
    static std::unique_ptr<RemoteClient> tcp(quint16 port);
    // From another loopback address (127.0.0.2, ...), as a second computer would connect; to ::1
    // from an IPv6 address.
    static std::unique_ptr<RemoteClient> tcpFrom(quint16 port, const QString &sourceAddress);
    // Binds the socket to the address and starts connecting it to the port on the loopback of
    // the address's family, without waiting.
    static void connectFrom(QTcpSocket &socket, quint16 port, const QString &sourceAddress);
    static std::unique_ptr<RemoteClient> local(const QString &name);

    explicit RemoteClient(std::unique_ptr<QIODevice> socket);
    ~RemoteClient();

    QIODevice &socket() { return *m_socket; }
    bool isConnected() const;

    // Off: stops taking bytes from the connection, as a client that hangs would; what is sent to
    // it piles up in the kernel and then at the server.
    void setReading(bool on);

    // The first 11 bytes the server sends; empty after waitMs without them.
    QByteArray readGreeting(int waitMs = kWaitMs);
    // The frame of a text: its 16-bit big-endian length, then the text as given.
    static QByteArray frame(const QByteArray &json);
    // Frames a JSON text; the text is written as given.
    void sendText(const QByteArray &json);
    void sendRaw(const QByteArray &bytes);
    // One request {"method", "params", "id"}; params and id only when valid.
    void request(const QString &method, const QVariantMap &params = {}, const QVariant &id = {});

    // The payload of the next frame; a null array when none arrives within waitMs.
    QByteArray nextText(int waitMs = kWaitMs);
    // The next frame parsed; an invalid QVariant when none arrives.
    QVariant next(int waitMs = kWaitMs);
    // The next frame that is not a push ("method" member), i.e. a reply.
    QVariantMap nextReply(int waitMs = kWaitMs);
    // True when the server closes the connection within waitMs; frames still buffered are kept.
    bool waitForDisconnect(int waitMs = kWaitMs);
    // Whether a whole frame is already buffered, without waiting.
    bool hasBufferedFrame();

private:
    bool waitForBytes(int count, int waitMs);

    std::unique_ptr<QIODevice> m_socket;
    QByteArray m_buffer;
    bool m_disconnected = false;
};

// Runs the event loop until `done` holds or waitMs pass; true when it holds.
bool waitUntil(const std::function<bool()> &done, int waitMs = RemoteClient::kWaitMs);
