#include "remoteserver/remote_session_base.h"

#include "server_fixture.h"
#include "support/qt_print.h"

#include <QCoreApplication>
#include <QSignalSpy>

namespace {

using namespace Spectrometer;

const QByteArray kParseError = R"({"error":{"message":"Could not parse message."}})";

class SessionTransport : public ServerFixture
{
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        startServer();
    }
};

TEST_F(SessionTransport, FramesSplitOrJoinedReadAsSingleFrames)
{
    for (const bool local : {false, true}) {
        SCOPED_TRACE(local ? "local" : "tcp");
        auto client = local ? localClient() : loggedInTcpClient();
        const QByteArray first =
            RemoteClient::frame(R"({"method":"set_stream_settings","id":"a"})");
        // Byte by byte: a lone length byte waits for the rest.
        for (const char byte : first) {
            client->sendRaw(QByteArray(1, byte));
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(client->nextText(), QByteArray(R"({"id":"a","result":"ok"})"));
        // Two frames in one write are answered in order.
        client->sendRaw(RemoteClient::frame(R"({"method":"set_stream_settings","id":2})") +
                        RemoteClient::frame(R"({"method":"set_stream_settings","id":3})"));
        EXPECT_EQ(client->nextText(), QByteArray(R"({"id":2,"result":"ok"})"));
        EXPECT_EQ(client->nextText(), QByteArray(R"({"id":3,"result":"ok"})"));
    }
}

struct HostileCase
{
    const char *name;
    QByteArray bytes;
};

const HostileCase kHostileCases[] = {
    {"zero_length_frame", RemoteClient::frame("")},
    {"not_json", RemoteClient::frame("hello")},
    // Nesting far beyond any request, in the largest frame there is.
    {"nested_brackets_64k", RemoteClient::frame(QByteArray(32767, '[') + QByteArray(32768, ']'))},
    // The surplus is read as the next frame, and that is no JSON.
    {"frame_longer_than_announced", RemoteClient::frame("{}") + QByteArray("\x00\x01x", 3)},
    {"trailing_garbage", RemoteClient::frame(R"({"method":"get_data_info"} x)")},
};

void PrintTo(const HostileCase &c, std::ostream *os)
{
    *os << c.name;
}

class HostilePeer : public SessionTransport, public ::testing::WithParamInterface<HostileCase>
{
};

TEST_P(HostilePeer, GetsParseErrorAndIsClosedWithoutReadingMore)
{
    auto client = localClient();
    client->sendRaw(GetParam().bytes + RemoteClient::frame(R"({"method":"get_data_info","id":9})"));
    EXPECT_EQ(client->nextText(), kParseError);
    EXPECT_TRUE(client->waitForDisconnect());
    EXPECT_FALSE(client->hasBufferedFrame()); // the request after it was never answered
    EXPECT_EQ(logged(QStringLiteral("Received invalid message")), 1);
    // The server goes on serving others.
    auto other = localClient();
    other->request(QStringLiteral("set_stream_settings"), {}, 1);
    EXPECT_EQ(other->nextText(), QByteArray(R"({"id":1,"result":"ok"})"));
}

INSTANTIATE_TEST_SUITE_P(Frames, HostilePeer, ::testing::ValuesIn(kHostileCases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(SessionTransport, MessagesWithoutMethodAreIgnored)
{
    auto client = localClient();
    for (const QByteArray &text : {QByteArray("[1,2]"), QByteArray("3"), QByteArray(R"({"id":4})"),
                                   QByteArray(R"({"method":null,"id":5})")}) {
        client->sendText(text);
    }
    client->sendText(R"({"method":"set_stream_settings","id":6})");
    EXPECT_EQ(client->nextText(), QByteArray(R"({"id":6,"result":"ok"})"));
}

TEST_F(SessionTransport, InvalidMethodLogsTheNameOnlyAtMostOncePerTick)
{
    auto client = localClient();
    RemoteSession *session = newestSession(1);
    ASSERT_NE(session, nullptr);
    // "login" is not a method of a local session; its password must not reach the log.
    client->sendText(R"({"method":"login","params":{"password":"hunter2"},"id":7})");
    EXPECT_EQ(client->nextText(), QByteArray(R"({"error":{"message":"Invalid method"},"id":7})"));
    client->sendText(R"({"method":"nope"})");
    EXPECT_EQ(client->nextText(), QByteArray(R"({"error":{"message":"Invalid method"}})"));
    session->tick();
    const QString longName = QString(70, QLatin1Char('m'));
    client->sendText(R"({"method":")" + longName.toUtf8() + R"(\nforged line","id":1})");
    EXPECT_EQ(client->nextText(), QByteArray(R"({"error":{"message":"Invalid method"},"id":1})"));

    const QStringList lines = log().filter(QStringLiteral("Invalid method called"));
    EXPECT_EQ(
        lines,
        QStringList(
            {QStringLiteral("Invalid method called: login"),
             QStringLiteral("Invalid method called: %1...").arg(QString(64, QLatin1Char('m')))}));
    for (const QString &line : log()) {
        EXPECT_FALSE(line.contains(QStringLiteral("hunter2"))) << line.toStdString();
    }
}

TEST_F(SessionTransport, ReplyTooLongForOneFrameBecomesAnErrorReply)
{
    auto client = localClient();
    // A reply {"id":<id>,"result":["",...]} of n empty texts is 3n + 17 bytes plus the id's
    // digits: 21838 texts give 65535 bytes with id 123 and 65536 with id 1234.
    const auto indices = [](int n) {
        QByteArray list = "[0";
        for (int i = 1; i < n; ++i) {
            list += ",0";
        }
        return list + "]";
    };
    const QByteArray request =
        R"({"method":"get_diagnostic_flags","params":{"indices":)" + indices(21838) + R"(},"id":)";
    client->sendText(request + "123}");
    client->sendText(request + "1234}");
    const QByteArray fits = client->nextText();
    ASSERT_EQ(fits.size(), 65535);
    EXPECT_TRUE(fits.startsWith(R"({"id":123,"result":["","",)"));
    EXPECT_EQ(client->nextText(),
              QByteArray(R"({"error":{"message":"Reply too long"},"id":1234})"));
    // The connection stays usable.
    client->request(QStringLiteral("set_stream_settings"), {}, 2);
    EXPECT_EQ(client->nextText(), QByteArray(R"({"id":2,"result":"ok"})"));
}

} // namespace

namespace {

// A raw record whose "raw_data" frame is about 50 KB.
RawRecordPointer bigRawRecord()
{
    auto record = std::make_shared<RawRecord>(2000, 2000);
    record->electrometers = boost::numeric::ublas::scalar_vector<double>(2000, 1.23457);
    record->currents = record->electrometers;
    record->diagnostics = record->electrometers;
    record->electrometerValid.fill(true);
    record->currentValid.fill(true);
    return record;
}

// Deletions posted outside an event loop (a session, then the socket its destruction releases).
void deleteDeferred()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

class FlowControl : public SessionTransport, public ::testing::WithParamInterface<bool>
{
protected:
    // Two sessions with raw streaming on; the second client never reads.
    void openSessions()
    {
        m_reader = GetParam() ? localClient() : loggedInTcpClient();
        m_stalled = GetParam() ? localClient() : loggedInTcpClient();
        m_stalledSession = newestSession(2);
        for (auto *client : {m_reader.get(), m_stalled.get()}) {
            client->request(QStringLiteral("set_stream_settings"),
                            {{QStringLiteral("stream_raw_data"), true}}, 1);
            ASSERT_EQ(client->nextText(), QByteArray(R"({"id":1,"result":"ok"})"));
        }
        m_stalled->setReading(false);
    }

    // Pushes records, each read by the reader, until `enough` holds; false after 2000.
    bool pushUntil(const std::function<bool()> &enough)
    {
        const RawRecordPointer record = bigRawRecord();
        for (int i = 0; i < 2000; ++i) {
            m_server->newRawRecord(record);
            if (!m_reader->nextText().startsWith(R"({"method":"raw_data")")) {
                return false;
            }
            if (enough()) {
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<RemoteClient> m_reader;
    std::unique_ptr<RemoteClient> m_stalled;
    QPointer<RemoteSession> m_stalledSession;
};

TEST_P(FlowControl, ClientHoldingTooMuchIsDroppedWhileOthersKeepReceiving)
{
    openSessions();
    ASSERT_TRUE(pushUntil([&] {
        deleteDeferred();
        return m_stalledSession.isNull();
    }));
    EXPECT_EQ(
        logged(QStringLiteral("Disconnecting because client is not receiving data fast enough")),
        1);
    m_stalled->setReading(true);
    EXPECT_TRUE(m_stalled->waitForDisconnect());
    m_server->newRawRecord(bigRawRecord());
    EXPECT_TRUE(m_reader->nextText().startsWith(R"({"method":"raw_data")"));
}

TEST_P(FlowControl, ClientTakingNothingForTenTicksIsDropped)
{
    openSessions();
    // Until the kernel holds all it will take and frames wait in the socket.
    ASSERT_TRUE(pushUntil([&] { return m_stalledSession->bytesInFlight() > 200'000; }));
    const QString message =
        QStringLiteral("Disconnecting because client has not received any data in 10 seconds");
    for (int i = 0; i < 9; ++i) {
        m_stalledSession->tick();
    }
    EXPECT_EQ(logged(message), 0);
    m_stalledSession->tick();
    deleteDeferred();
    EXPECT_EQ(logged(message), 1);
    EXPECT_TRUE(m_stalledSession.isNull());
    m_stalled->setReading(true);
    EXPECT_TRUE(m_stalled->waitForDisconnect());
}

INSTANTIATE_TEST_SUITE_P(Transports, FlowControl, ::testing::Values(false, true),
                         [](const auto &p) { return std::string(p.param ? "local" : "tcp"); });

// A device that takes at most `accept` bytes per write, or fails every write.
class ThrottledDevice final : public QIODevice
{
public:
    ThrottledDevice() { open(QIODevice::ReadWrite | QIODevice::Unbuffered); }
    bool isSequential() const override { return true; }

    qint64 accept = 0;
    bool fail = false;
    QByteArray written;

protected:
    qint64 readData(char *, qint64) override { return 0; }
    qint64 writeData(const char *data, qint64 size) override
    {
        if (fail) {
            return -1;
        }
        const qint64 n = std::min(size, accept);
        written.append(data, int(n));
        return n;
    }
};

class SessionQueue : public ServerFixture
{
protected:
    // A session writing to device; the device goes with the session.
    static QPointer<RemoteSessionBase> sessionOn(ThrottledDevice *device)
    {
        QPointer<RemoteSessionBase> session =
            new RemoteSessionBase(device, QStringLiteral("t"), nullptr);
        QObject::connect(session, &QObject::destroyed, device, &QObject::deleteLater);
        return session;
    }

    // The session has gone, once the deferred deletes are done, for not taking its data.
    void expectDroppedAsSlow(const QPointer<RemoteSessionBase> &session)
    {
        deleteDeferred();
        EXPECT_TRUE(session.isNull());
        EXPECT_EQ(logged(QStringLiteral(
                      "Disconnecting because client is not receiving data fast enough")),
                  1);
    }
};

TEST_F(SessionQueue, KeepsOrderAndCountsQueuedBytesAtEveryWrite)
{
    auto *device = new ThrottledDevice;
    QPointer<RemoteSessionBase> session = sessionOn(device);
    device->accept = 5;
    session->writeRaw("0123456789");
    session->writeRaw("ab"); // behind the queued rest, not written past it
    EXPECT_EQ(device->written, QByteArray("01234"));
    EXPECT_EQ(session->pendingBytes(), 7);
    EXPECT_EQ(session->bytesInFlight(), 5);
    session->socketDataWritten(5);
    EXPECT_EQ(device->written, QByteArray("0123456789"));
    session->socketDataWritten(5);
    EXPECT_EQ(device->written, QByteArray("0123456789ab"));
    EXPECT_EQ(session->pendingBytes(), 0);

    // Bytes the socket never took count as held: the hard limit applies at the write, not a
    // tick later.
    device->accept = 0;
    const qint64 held = session->bytesInFlight() + session->pendingBytes();
    session->writeRaw(QByteArray(int(RemoteSessionBase::kMaxBytesHeld - held), 'x'));
    deleteDeferred();
    ASSERT_FALSE(session.isNull());
    session->writeRaw("y");
    expectDroppedAsSlow(session);
}

// Over the soft limit, a client is judged by its pace at each tick: kept while it took more in
// the last ticks than it holds, dropped once it would not catch up.
TEST_F(SessionQueue, KeepsAClientThatCatchesUpAndDropsOneThatFallsBehind)
{
    auto *device = new ThrottledDevice;
    QPointer<RemoteSessionBase> session = sessionOn(device);
    device->accept = RemoteSessionBase::kMaxBytesHeld;
    const qint64 burst = 2 * RemoteSessionBase::kMaxBytesInFlight;
    session->writeRaw(QByteArray(int(2 * burst), 'x'));
    session->socketDataWritten(burst); // holds `burst` and took as much this tick
    session->tick();
    deleteDeferred();
    ASSERT_FALSE(session.isNull());
    // A trickle from here on: the burst it took keeps it for kCatchUpTicks ticks in all.
    for (int k = 1; k < RemoteSessionBase::kCatchUpTicks; ++k) {
        session->socketDataWritten(1);
        session->tick();
        deleteDeferred();
        ASSERT_FALSE(session.isNull()) << k;
    }
    session->socketDataWritten(1);
    session->tick();
    expectDroppedAsSlow(session);
}

// One that stops reading goes at the first tick over the soft limit with nothing taken since
// the tick before, however much it took before that.
TEST_F(SessionQueue, DropsAClientThatStopsReadingAtTheNextTick)
{
    auto *device = new ThrottledDevice;
    QPointer<RemoteSessionBase> session = sessionOn(device);
    device->accept = RemoteSessionBase::kMaxBytesHeld;
    session->writeRaw(QByteArray(int(4 * RemoteSessionBase::kMaxBytesInFlight), 'x'));
    session->socketDataWritten(3 * RemoteSessionBase::kMaxBytesInFlight);
    session->tick(); // holds less than the soft limit
    session->writeRaw(QByteArray(int(2 * RemoteSessionBase::kMaxBytesInFlight), 'x'));
    deleteDeferred();
    ASSERT_FALSE(session.isNull());
    session->tick();
    expectDroppedAsSlow(session);
}

TEST_F(SessionQueue, WriteErrorEndsSessionAndItsSocket)
{
    QPointer<ThrottledDevice> device = new ThrottledDevice;
    QPointer<RemoteSessionBase> session =
        new RemoteSessionBase(device, QStringLiteral("t"), nullptr);
    device->fail = true;
    session->writeRaw("x");
    EXPECT_EQ(session->socket(), nullptr);
    session->writeRaw("y"); // nothing to write to any more
    EXPECT_EQ(logged(QStringLiteral("Error writing data to socket")), 1);
    deleteDeferred();
    EXPECT_TRUE(session.isNull());
    EXPECT_TRUE(device.isNull());
}

} // namespace
