/*
 * Opens a TCP or local connection to a server on the same machine and exchanges length-prefixed
 * JSON frames with it. Incoming bytes gather in m_buffer, and readGreeting() and nextText() take
 * them off its front; next() and nextReply() build on nextText(). The greeting has no length
 * prefix, so it must be read before the first frame, or its bytes would pass for a length. Waits
 * for data go through waitUntil(), whose nested event loop keeps other objects of the thread
 * working meanwhile.
 */
#include "remote_client.h"

#include "remoteserver/local_socket_path.h"
#include "wire/json.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTimer>

std::unique_ptr<RemoteClient> RemoteClient::tcp(quint16 port)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QHostAddress::LocalHost, port);
    socket->waitForConnected(kWaitMs);
    return std::make_unique<RemoteClient>(std::move(socket));
}

std::unique_ptr<RemoteClient> RemoteClient::tcpFrom(quint16 port, const QString &sourceAddress)
{
    auto socket = std::make_unique<QTcpSocket>();
    connectFrom(*socket, port, sourceAddress);
    socket->waitForConnected(kWaitMs);
    return std::make_unique<RemoteClient>(std::move(socket));
}

void RemoteClient::connectFrom(QTcpSocket &socket, quint16 port, const QString &sourceAddress)
{
    const QHostAddress source(sourceAddress);
    socket.bind(source);
    socket.connectToHost(source.protocol() == QAbstractSocket::IPv6Protocol
                             ? QHostAddress::LocalHostIPv6
                             : QHostAddress::LocalHost,
                         port);
}

std::unique_ptr<RemoteClient> RemoteClient::local(const QString &name)
{
    auto socket = std::make_unique<QLocalSocket>();
    // Where the server puts a name, so clients find it by the same rule.
    socket->connectToServer(Spectrometer::localSocketPath(name));
    socket->waitForConnected(kWaitMs);
    return std::make_unique<RemoteClient>(std::move(socket));
}

RemoteClient::RemoteClient(std::unique_ptr<QIODevice> socket) : m_socket(std::move(socket))
{
    // The flag is set once and never cleared. Changes before this point are not seen, so a
    // connection that failed earlier shows only in isConnected().
    QObject::connect(m_socket.get(), &QIODevice::aboutToClose, [this] { m_disconnected = true; });
    if (auto *tcp = qobject_cast<QTcpSocket *>(m_socket.get())) {
        QObject::connect(tcp, &QTcpSocket::disconnected, [this] { m_disconnected = true; });
    } else if (auto *local = qobject_cast<QLocalSocket *>(m_socket.get())) {
        QObject::connect(local, &QLocalSocket::disconnected, [this] { m_disconnected = true; });
    }
}

RemoteClient::~RemoteClient()
{
    // Drops the signal connections, not the network connection: the socket closes while the
    // members are being destroyed, and the lambdas above would then write to this object.
    m_socket->disconnect();
}

bool RemoteClient::isConnected() const
{
    if (auto *tcp = qobject_cast<QTcpSocket *>(m_socket.get())) {
        return tcp->state() == QAbstractSocket::ConnectedState;
    }
    if (auto *local = qobject_cast<QLocalSocket *>(m_socket.get())) {
        return local->state() == QLocalSocket::ConnectedState;
    }
    return false;
}

bool RemoteClient::waitForBytes(int count, int waitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (true) {
        // Reading comes before the checks for time and disconnection, so bytes that arrived just
        // before a close still count, and a wait of 0 ms still takes what is there.
        m_buffer.append(m_socket->readAll());
        if (m_buffer.size() >= count) {
            return true;
        }
        const qint64 left = waitMs - timer.elapsed();
        if (left <= 0 || m_disconnected) {
            return false;
        }
        // Also ends when the server closes the connection, which brings no readyRead.
        waitUntil([this] { return m_socket->bytesAvailable() > 0 || m_disconnected; }, int(left));
    }
}

void RemoteClient::setReading(bool on)
{
    // Qt reads into its own buffer whenever the event loop runs; a one-byte buffer stops that.
    const qint64 size = on ? 0 : 1;
    // To Qt a size of 0 means no limit.
    if (auto *tcp = qobject_cast<QTcpSocket *>(m_socket.get())) {
        tcp->setReadBufferSize(size);
    } else if (auto *local = qobject_cast<QLocalSocket *>(m_socket.get())) {
        local->setReadBufferSize(size);
    }
}

QByteArray RemoteClient::readGreeting(int waitMs)
{
    if (!waitForBytes(11, waitMs)) {
        return {};
    }
    const QByteArray greeting = m_buffer.left(11);
    m_buffer.remove(0, 11);
    return greeting;
}

void RemoteClient::sendRaw(const QByteArray &bytes)
{
    m_socket->write(bytes);
}

QByteArray RemoteClient::frame(const QByteArray &json)
{
    QByteArray bytes;
    // 300 bytes (0x012C) give the prefix 0x01 0x2C. Two bytes hold at most 65535, so the text must
    // not be longer.
    bytes.append(char((json.size() >> 8) & 0xff));
    bytes.append(char(json.size() & 0xff));
    bytes.append(json);
    return bytes;
}

void RemoteClient::sendText(const QByteArray &json)
{
    sendRaw(frame(json));
}

void RemoteClient::request(const QString &method, const QVariantMap &params, const QVariant &id)
{
    QVariantMap message{{QStringLiteral("method"), method}};
    if (!params.isEmpty()) {
        message.insert(QStringLiteral("params"), params);
    }
    if (id.isValid()) {
        message.insert(QStringLiteral("id"), id);
    }
    QByteArray text;
    Wire::writeJson(message, text);
    sendText(text);
}

bool RemoteClient::hasBufferedFrame()
{
    m_buffer.append(m_socket->readAll());
    if (m_buffer.size() < 2) {
        return false;
    }
    // The uchar casts keep bytes from 0x80 up from turning negative where char is signed.
    const int length = (uchar(m_buffer[0]) << 8) | uchar(m_buffer[1]);
    return m_buffer.size() >= 2 + length;
}

QByteArray RemoteClient::nextText(int waitMs)
{
    QElapsedTimer timer;
    timer.start();
    // Nothing leaves m_buffer until the whole frame is there, so after a timeout a later call can
    // still complete it.
    if (!waitForBytes(2, waitMs)) {
        return {};
    }
    const int length = (uchar(m_buffer[0]) << 8) | uchar(m_buffer[1]);
    if (!waitForBytes(2 + length, int(std::max<qint64>(0, waitMs - timer.elapsed())))) {
        return {};
    }
    QByteArray text = m_buffer.mid(2, length);
    m_buffer.remove(0, 2 + length);
    // Null is kept for "no frame", so a frame of length 0 must come back empty but not null.
    if (text.isNull()) {
        text = QByteArray("");
    }
    return text;
}

QVariant RemoteClient::next(int waitMs)
{
    const QByteArray text = nextText(waitMs);
    QVariant value;
    // A frame that does not parse is already consumed and gives the same invalid result as a
    // timeout.
    if (text.isNull() || !Wire::readJson(text, value)) {
        return {};
    }
    return value;
}

QVariantMap RemoteClient::nextReply(int waitMs)
{
    QElapsedTimer timer;
    timer.start();
    // All the frames share one time budget. Pushes passed over here are dropped, and later calls
    // will not return them.
    while (timer.elapsed() <= waitMs) {
        const QVariant value = next(int(waitMs - timer.elapsed()));
        if (!value.isValid()) {
            return {};
        }
        const QVariantMap map = value.toMap();
        if (!map.contains(QStringLiteral("method"))) {
            return map;
        }
    }
    return {};
}

bool RemoteClient::waitForDisconnect(int waitMs)
{
    return waitUntil(
        [this] {
            // Qt stops reading a socket whose limited read buffer is full, so emptying it at each
            // check lets a close be noticed.
            m_buffer.append(m_socket->readAll());
            return m_disconnected;
        },
        waitMs);
}

// The condition is polled and checked once more at the end, so it must bear repeated calls and
// stay true once met. If it holds at the start, no events run.
bool waitUntil(const std::function<bool()> &done, int waitMs)
{
    if (done()) {
        return true;
    }
    QElapsedTimer timer;
    timer.start();
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || timer.hasExpired(waitMs)) {
            loop.quit();
        }
    });
    poll.start();
    loop.exec();
    return done();
}
