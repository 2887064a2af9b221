// The Kelmar link as a live driver receives it: a driver of the test package connects over a
// local socket to a peer that sends the input, piece by piece with the event loop running between
// the pieces: greetings whole, split or joined with the first frames, frames of JSON replies and
// notifications and binary records in any order, with any clock values.
//
// Input: one byte of flags, then pieces, each a length byte and that many bytes (a length of 0 is
// a pause: the events are processed once more). Flag bit 0: the peer first sends the exact
// greeting itself; bit 1: that greeting goes out joined with the first piece.
// The driver asks for "set_client_info", a "ping", "get_metadata" and "get_state_values" with the
// ids 2 to 5 on each connection (a fresh driver per input), so replies in the input can match.
#include "fuzz/fuzz_support.h"

#include "measurement/kelmar/kelmar_instrument.h"
#include "measurement/kelmar/kelmar_protocol.h"
#include "measurement/kelmar/kelmar_settings.h"
#include "measurement/runtime/kelmar_definition.h"
#include "records/record_metadata.h"
#include "toval/node.h"
#include "toval/pack_loader.h"

#include <QEventLoop>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <memory>

using namespace Spectrometer;

namespace {

struct Link
{
    QLocalServer server;
    KelmarInstrumentSettings settings;
    KelmarLinkTuning tuning;
    QVariantMap configuration;
};

Link &link()
{
    static Link *l = [] {
        Fuzz::ensureApplication();
        registerMeasurementMetaTypes();
        auto *created = new Link;
        const auto pack = Toval::openPack(QStringLiteral(TESSARO_TEST_DATA_DIR "/kelmar_package"));
        const NodeMap mainYaml = loadYamlNode(pack, QStringLiteral("main.yaml")).toMap();
        created->settings =
            KelmarInstrumentSettings::fromDefinition(loadKelmarDefinition(mainYaml, pack));
        // Time never decides anything within one input: the watchdog and the greeting deadline
        // are far away, and a refused connection is retried at once.
        created->tuning.watchdogPeriodMs = 60'000;
        created->tuning.greetingTimeoutMs = 60'000;
        created->tuning.socketErrorDelayMs = 0;
        created->tuning.greetingTimeoutDelayMs = 0;
        created->tuning.greetingFailureDelayMs = 0;
        created->tuning.protocolFailureDelayMs = 0;
        created->tuning.watchdogDelayMs = 0;
        created->tuning.discoveryListenPort = 0;
        const QString name = Fuzz::scratchDir() + QStringLiteral("/kelmar.sock");
        QLocalServer::removeServer(name);
        if (!created->server.listen(name)) {
            std::abort();
        }
        created->configuration = {{QStringLiteral("connection_type"), QStringLiteral("local")},
                                  {QStringLiteral("address"), name},
                                  {QStringLiteral("auto_discover"), false}};
        return created;
    }();
    return *l;
}

// Runs the event loop until the server has a connection waiting, at most `timeoutMs`.
bool waitForConnection(QLocalServer &server, int timeoutMs)
{
    if (server.hasPendingConnections()) {
        return true;
    }
    QEventLoop loop;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&server, &QLocalServer::newConnection, &loop, &QEventLoop::quit);
    guard.start(timeoutMs);
    loop.exec();
    return server.hasPendingConnections();
}

// Sends bytes and lets the driver take them; the driver's own requests are read and dropped.
void deliver(QLocalSocket &peer, const QByteArray &bytes)
{
    if (!bytes.isEmpty() && peer.state() == QLocalSocket::ConnectedState) {
        peer.write(bytes);
        peer.flush();
    }
    for (int i = 0; i < 2; ++i) {
        QCoreApplication::processEvents();
    }
    if (peer.state() == QLocalSocket::ConnectedState) {
        (void)peer.readAll();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    Link &l = link();
    auto driver = std::make_unique<KelmarInstrument>(l.settings);
    driver->setTuning(l.tuning);
    driver->setConfiguration(l.configuration, false, {});
    QCoreApplication::processEvents(); // the queued settings
    driver->start();
    if (!waitForConnection(l.server, 5000)) {
        // The driver must always connect to a listening peer.
        __builtin_trap();
    }
    std::unique_ptr<QLocalSocket> peer(l.server.nextPendingConnection());
    peer->setParent(nullptr);

    const std::uint8_t flags = data[0];
    std::size_t at = 1;
    QByteArray pending;
    if (flags & 1) {
        pending = KelmarProtocol::kGreeting;
        if (!(flags & 2)) {
            deliver(*peer, pending);
            pending.clear();
        }
    }
    while (at < size && peer->state() == QLocalSocket::ConnectedState) {
        const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
        ++at;
        pending += Fuzz::bytes(data + at, length);
        at += length;
        deliver(*peer, pending);
        pending.clear();
    }
    if (!pending.isEmpty()) {
        deliver(*peer, pending);
    }
    peer->abort();
    peer.reset();
    QCoreApplication::processEvents();
    driver.reset();
    // Connections the driver opened again after a refusal are dropped before the next input.
    while (l.server.hasPendingConnections()) {
        delete l.server.nextPendingConnection();
    }
    QCoreApplication::processEvents();
    return 0;
}
