// Bytes a remote client sends to one session: frames of JSON requests (login, stream settings,
// scripts, flags, data info), before or after logging in, or behind a right login that is still
// being checked. The session must answer or close, never crash, and never let a request through
// the login.
#include "fuzz/fuzz_support.h"

#include "remoteserver/remote_server.h"
#include "remoteserver/remote_session.h"
#include "remoteserver/user_info_source.h"
#include "wire/frame.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QIODevice>
#include <QPointer>

#include <algorithm>
#include <memory>

namespace {

// The longest wait for a login answer; the session's own tick wakes the loop once a second.
constexpr qint64 kLoginAnswerMs = 2000;

// A connection whose peer has sent the whole input; whatever the session writes is dropped.
class ClientBytes final : public QIODevice
{
public:
    explicit ClientBytes(QByteArray input) : m_input(std::move(input))
    {
        open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override
    {
        return (m_input.size() - m_position) + QIODevice::bytesAvailable();
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = std::min<qint64>(maxSize, m_input.size() - m_position);
        std::copy_n(m_input.constData() + m_position, n, data);
        m_position += static_cast<int>(n);
        return n;
    }
    qint64 writeData(const char *, qint64 size) override { return size; }

private:
    QByteArray m_input;
    int m_position = 0;
};

Spectrometer::RemoteServer &server()
{
    static Spectrometer::RemoteServer *s = [] {
        Fuzz::ensureApplication();
        auto *created = new Spectrometer::RemoteServer;
        created->setUserInfoSource(std::make_shared<Spectrometer::SimpleUserInfoSource>(
            QStringLiteral("guest"), QStringLiteral("s3cret-Pa55")));
        return created;
    }();
    return *s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    // The first byte says whether the session is already logged in (a local one) or not (TCP),
    // and for TCP whether the client's bytes follow a login with the right password (so they
    // are read once that login has been answered).
    const bool loggedIn = (data[0] & 1) != 0;
    const bool rightLogin = !loggedIn && (data[0] & 2) != 0;
    QByteArray input;
    if (rightLogin) {
        static const QByteArray login = QByteArrayLiteral(
            R"({"id": 0, "method": "login", "params": {"password": "s3cret-Pa55"}})");
        input = Wire::frameHeader(login.size()) + login;
    }
    input += Fuzz::bytes(data + 1, size - 1);
    ClientBytes socket(input);
    // A peer name of its own for every input: the server delays the logins of an address that
    // keeps failing, and one name for all inputs would soon wait seconds for every answer.
    static quint64 inputs = 0;
    QPointer<Spectrometer::RemoteSession> session = new Spectrometer::RemoteSession(
        &server(), &socket, QStringLiteral("fuzz-%1").arg(++inputs), loggedIn);
    session->readSocket();
    // A login is checked on a worker thread and answered through the event loop; the requests
    // behind it are read only then. Wait for the answer, bounded, so that the logged-in paths are
    // fuzzed too and a lost answer shows as a slow input instead of a hang.
    QElapsedTimer waited;
    waited.start();
    QCoreApplication::processEvents();
    while (session && session->loginPending() && waited.elapsed() < kLoginAnswerMs) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::processEvents();
    }
    if (!loggedIn && !rightLogin && session && session->isLoggedIn()) {
        // Only the right password logs in; the fuzzer finding it means something let it through.
        // (The dictionary does not hold it.)
        __builtin_trap();
    }
    delete session.data();
    return 0;
}
