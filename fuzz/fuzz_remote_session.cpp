// Bytes a remote client sends to one session: frames of JSON requests (login, stream settings,
// scripts, flags, data info), before or after logging in. The session must answer or close,
// never crash, and never let a request through the login.
#include "fuzz/fuzz_support.h"

#include "remoteserver/remote_server.h"
#include "remoteserver/remote_session.h"
#include "remoteserver/user_info_source.h"

#include <QIODevice>

#include <algorithm>
#include <memory>

namespace {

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
    // The first byte says whether the session is already logged in (a local one) or not (TCP).
    const bool loggedIn = (data[0] & 1) != 0;
    ClientBytes socket(Fuzz::bytes(data + 1, size - 1));
    auto *session = new Spectrometer::RemoteSession(&server(), &socket, QStringLiteral("fuzz"),
                                                    loggedIn);
    session->readSocket();
    if (!loggedIn && session->isLoggedIn()) {
        // Only the right password logs in; the fuzzer finding it means something let it through.
        // (The dictionary does not hold it.)
        __builtin_trap();
    }
    QCoreApplication::processEvents();
    delete session;
    return 0;
}
