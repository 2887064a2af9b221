// Remote server speed: averaged records with 30 electrometers and 12 parameters pushed to 16
// logged-in local sessions (and TCP sessions on 127.0.0.1), clients reading on a thread of their
// own. Reports records per second through serialisation and writing (real time) and the cost per
// record on the server's thread (CPU time of the benchmark thread, which is the server's thread).
// Target: at least 40,000 records per second to 16 sessions, none dropped. Also: serialisation
// alone (as the server writes it, and through the general JSON writer), and one login check
// against a hashed users-file entry.

#include "remoteserver/file_user_info_source.h"
#include "remoteserver/remote_messages.h"
#include "remoteserver/remote_server.h"
#include "remoteserver/remote_session.h"
#include "remoteserver/user_info_source.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cmath>
#include <memory>

using namespace Spectrometer;

namespace {

namespace pt = boost::posix_time;

constexpr int kElectrometers = 30;
constexpr int kParameters = 12;
constexpr int kSessions = 16;

std::shared_ptr<RecordMetadata> benchMetadata()
{
    auto metadata = std::make_shared<RecordMetadata>();
    metadata->totalElectrometers = kElectrometers;
    for (int i = 0; i < kElectrometers; ++i) {
        metadata->electrometerNames.append(QStringLiteral("e%1").arg(i));
    }
    addNumberedParameters(*metadata, kParameters);
    metadata->opmodes = {{0, QStringLiteral("ions"), false}, {1, QStringLiteral("offset"), true}};
    metadata->variants = {{true, false, 0, QStringLiteral("raw"), QString()},
                          {false, true, 1, QStringLiteral("block"), QString()},
                          {false, false, 2, QStringLiteral("10s"), QString()}};
    return metadata;
}

// Values of the magnitudes a real record carries, each with six significant digits to write.
FullRecordPointer benchRecord()
{
    auto head = std::make_shared<RecordHead>();
    head->beginTime = pt::ptime(boost::gregorian::date(2024, 3, 5), pt::seconds(3600));
    head->endTime = head->beginTime + pt::seconds(10);
    head->beginUtcOffset = head->endUtcOffset = pt::hours(2);
    head->variant = 2;
    head->opmode = 0;
    auto data = std::make_shared<RecordData>();
    const auto fill = [](std::size_t n, double scale) {
        boost::numeric::ublas::vector<double> v(n);
        for (std::size_t i = 0; i < n; ++i) {
            v[i] = scale * (1.0 + 0.0123456 * double(i)) * std::sqrt(2.0);
        }
        return v;
    };
    data->cur = fill(kElectrometers, 1.2e-14);
    data->curvar = fill(kElectrometers, 3.4e-30);
    data->rawcur = fill(kElectrometers, 5.6e-13);
    data->volt = fill(kElectrometers, 123.456);
    data->params = fill(kParameters, 21.5);
    data->flags = {std::make_shared<RecordFlag>(QStringLiteral("drift")),
                   std::make_shared<RecordFlag>(QStringLiteral("message: hot\ntype: warning"))};
    return std::make_shared<FullRecord>(FullRecord{head, data});
}

// The frame as the server writes it, once per record for all sessions.
void BM_AvgDataSerialise(benchmark::State &state)
{
    const auto metadata = benchMetadata();
    const FullRecordPointer record = benchRecord();
    FlagTable flags;
    qint64 bytes = 0;
    for (auto _ : state) {
        const QByteArray frame = avgDataFrame(*record, *metadata, flags);
        bytes += frame.size();
        benchmark::DoNotOptimize(frame.constData());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["frame_bytes"] = double(bytes) / double(state.iterations());
}
BENCHMARK(BM_AvgDataSerialise);

// The same bytes through the QVariant tree and the general JSON writer.
void BM_AvgDataSerialiseTree(benchmark::State &state)
{
    const auto metadata = benchMetadata();
    const FullRecordPointer record = benchRecord();
    RemoteServer server;
    FlagTable flags;
    qint64 bytes = 0;
    for (auto _ : state) {
        const QByteArray frame = server.frameMessage(
            pushMessage(QStringLiteral("avg_data"), avgDataParams(*record, *metadata, flags)));
        bytes += frame.size();
        benchmark::DoNotOptimize(frame.constData());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["frame_bytes"] = double(bytes) / double(state.iterations());
}
BENCHMARK(BM_AvgDataSerialiseTree);

QByteArray frame(const QByteArray &payload)
{
    return QByteArray(1, char(payload.size() >> 8)) + char(payload.size() & 0xff) + payload;
}

// Clients on a thread of their own that ask for averaged data and then read and drop it all.
class Readers
{
public:
    Readers(bool tcp, quint16 port, const QString &localName)
    {
        m_context.moveToThread(&m_thread);
        m_thread.start();
        QMetaObject::invokeMethod(
            &m_context, [=] { connectNext(tcp, port, localName, 0); }, Qt::QueuedConnection);
    }
    ~Readers()
    {
        QMetaObject::invokeMethod(
            &m_context, [this] { qDeleteAll(m_context.children()); }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    qint64 bytes() const { return m_bytes; }

private:
    // Local clients connect all at once. TCP clients connect one after the other, each once the
    // one before has its first answer: the server admits only a few connections from one
    // address that have not logged in yet.
    void connectNext(bool tcp, quint16 port, const QString &localName, int index)
    {
        if (index >= kSessions) {
            return;
        }
        QIODevice *socket = nullptr;
        if (tcp) {
            auto *s = new QTcpSocket(&m_context);
            s->connectToHost(QHostAddress::LocalHost, port);
            socket = s;
        } else {
            auto *s = new QLocalSocket(&m_context);
            s->connectToServer(localName);
            socket = s;
        }
        auto next = std::make_shared<bool>(tcp);
        auto received = std::make_shared<qint64>(0);
        QObject::connect(socket, &QIODevice::readyRead, &m_context,
                         [this, socket, next, received, tcp, port, localName, index] {
                             const qint64 size = socket->readAll().size();
                             m_bytes += size;
                             *received += size;
                             // More than the 11-byte greeting: the login is answered.
                             if (*next && *received > 11) {
                                 *next = false;
                                 connectNext(tcp, port, localName, index + 1);
                             }
                         });
        // TCP clients log in first; the server reads both frames in order.
        if (tcp) {
            socket->write(frame(R"({"method":"login","params":{"password":"pw"}})"));
        }
        socket->write(
            frame(R"({"method":"set_stream_settings","params":{"stream_avg_data":true}})"));
        if (!tcp) {
            connectNext(tcp, port, localName, index + 1);
        }
    }

    QThread m_thread;
    QObject m_context;
    std::atomic<qint64> m_bytes{0};
};

// Runs the server's event loop until `done` holds; false after 10 s.
template <typename Done> bool serveUntil(Done done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.hasExpired(10'000)) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void BM_AvgDataToSessions(benchmark::State &state)
{
    const bool tcp = state.range(0) == 1;
    QTemporaryDir dir;
    RemoteServer server;
    server.setRecordMetadata(benchMetadata());
    server.setLocalServerName(dir.filePath(QStringLiteral("bench")));
    server.setTcpAddress(QHostAddress::LocalHost, 0);
    server.setUserInfoSource(
        std::make_shared<SimpleUserInfoSource>(QStringLiteral("guest"), QStringLiteral("pw")));
    server.start();
    Readers readers(tcp, server.tcpPort(), server.localServerFullName());
    const auto allStreaming = [&] {
        int streaming = 0;
        for (RemoteSession *session : server.sessions()) {
            streaming += session->streamsAvg() ? 1 : 0;
        }
        return streaming == kSessions;
    };
    if (!serveUntil(allStreaming)) {
        state.SkipWithError("sessions did not start streaming");
        return;
    }
    const FullRecordPointer record = benchRecord();
    FlagTable flags;
    const qint64 frameBytes =
        server
            .frameMessage(pushMessage(QStringLiteral("avg_data"),
                                      avgDataParams(*record, *benchMetadata(), flags)))
            .size();
    const qint64 startBytes = readers.bytes();
    QElapsedTimer wall;
    wall.start();
    qint64 pushed = 0;
    // Bytes the sessions may hold unread on average before the pushing waits for the readers: a
    // quarter of what the server lets one session queue, so that a reader a busy machine starves
    // slows the figure instead of being dropped.
    constexpr qint64 kBacklogBytes = 500'000 * kSessions;
    const auto backlog = [&] {
        return startBytes + pushed * frameBytes * kSessions - readers.bytes();
    };
    for (auto _ : state) {
        server.newFullRecord(record);
        // The server's thread also handles the sockets' write notifications.
        if (++pushed % 8 == 0) {
            QCoreApplication::processEvents();
            if (backlog() > kBacklogBytes) {
                // A reader that does not catch up is said after the loop, as a dropped session.
                serveUntil([&] { return backlog() < kBacklogBytes / 2; });
            }
        }
    }
    const qint64 expected = startBytes + pushed * frameBytes * kSessions;
    const bool drained = serveUntil([&] { return readers.bytes() >= expected; });
    const double seconds = double(wall.nsecsElapsed()) / 1e9;
    if (!drained || server.sessions().size() != kSessions) {
        state.SkipWithError("a session fell behind and was dropped");
        return;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["delivered_records_per_s"] = double(pushed) / seconds;
    state.counters["MB_per_s_all_sessions"] =
        double(pushed * frameBytes * kSessions) / seconds / 1e6;
}
BENCHMARK(BM_AvgDataToSessions)->ArgName("tcp")->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

void BM_HashedLoginCheck(benchmark::State &state)
{
    // A hash of the kind the users-file warning suggests (20,000 iterations); the server runs
    // the check on a worker thread.
    const QByteArray stored = "$pbkdf2-sha256$20000$MDEyMzQ1Njc4OWFiY2RlZg==$"
                              "S7OP32YUjdQDdOQMAaZJ8pfWNP86bHp6oNRgQWm6b2A=";
    for (auto _ : state) {
        if (!passwordMatches(stored, "PASSWORD")) {
            state.SkipWithError("the stored hash does not match");
            return;
        }
    }
}
BENCHMARK(BM_HashedLoginCheck)->Unit(benchmark::kMillisecond);

// A failed login against a users file with a plain, a malformed and a hashed entry, by the kind
// of entry the name has: the four times should agree, so the time tells no names.
void BM_FailedLoginCheck(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("users"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        state.SkipWithError("cannot write the users file");
        return;
    }
    file.write("plain:secret\nmalformed:$pbkdf2-sha256$x$y$z\nhashed:$pbkdf2-sha256$20000$"
               "MDEyMzQ1Njc4OWFiY2RlZg==$S7OP32YUjdQDdOQMAaZJ8pfWNP86bHp6oNRgQWm6b2A=\n");
    file.close();
    FileUserInfoSource source(path);
    const char *users[] = {"unknown", "plain", "malformed", "hashed"};
    const QByteArray user = users[state.range(0)];
    for (auto _ : state) {
        if (checkLogin(source.lookup(user), "wrong").admitted) {
            state.SkipWithError("a wrong password was admitted");
            return;
        }
    }
    state.SetLabel(user.toStdString());
}
BENCHMARK(BM_FailedLoginCheck)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

} // namespace

// The server, its sessions and the readers' sockets need a Qt application.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Log::registerMetaType();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
