/*
 * Drives one instrument over a TCP or local socket: finds it, checks its greeting and identity,
 * then exchanges JSON messages and binary records in frames. A connection passes through
 * connectDevice, socketConnected, readGreeting, greetingAccepted and handleMetadata, the last of
 * which enters Measuring; a failure closes the socket and arms the reconnect timer through
 * attemptFailed or restartAfter. Incoming frames go to dispatchMessage, which routes replies by
 * id, notifications by name and binary frames by type byte. Records are dated through m_clock,
 * held briefly in m_heldRecords to be put in time order, then emitted. Configuration is taken
 * under m_configMutex and brought into force by syncSettings.
 */
#include "measurement/kelmar/kelmar_instrument.h"

#include "measurement/kelmar/kelmar_protocol.h"
#include "measurement/runtime/kelmar_definition.h"
#include "measurement/runtime/varstore.h"
#include "toval/errors.h"
#include "toval/logger.h"
#include "toval/time_text.h"
#include "toval/user_name.h"
#include "version/software_version.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <QCoreApplication>
#include <QDateTime>
#include <QHostInfo>
#include <QMetaObject>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QTcpSocket>

#include <algorithm>
#include <limits>

namespace Spectrometer {

using boost::posix_time::ptime;

namespace {

const QString kId = QStringLiteral("id");
const QString kMethod = QStringLiteral("method");
const QString kParams = QStringLiteral("params");
const QString kResult = QStringLiteral("result");
const QString kError = QStringLiteral("error");
const QString kMessage = QStringLiteral("message");

} // namespace

KelmarInstrument::KelmarInstrument(KelmarInstrumentSettings settings, QObject *parent)
    : AbstractInstrument(parent), m_logger(Log::rootLogger(), QStringLiteral("instrument")),
      m_settings(std::move(settings)), m_reconnectTimer(this), m_watchdogTimer(this),
      m_greetingTimer(this), m_discoveryTimer(this), m_deviceLogWindowEnd(this),
      m_offerWindowEnd(this)
{
    // The reconnect, offer window, log window and greeting timers fire once per start. The
    // watchdog and discovery timers are left repeating, as they tick for as long as a connection
    // or a search lasts.
    m_reconnectTimer.setSingleShot(true);
    m_offerWindowEnd.setSingleShot(true);
    connect(&m_offerWindowEnd, &QTimer::timeout, this, &KelmarInstrument::endOfferWindow);
    m_deviceLogWindowEnd.setSingleShot(true);
    connect(&m_deviceLogWindowEnd, &QTimer::timeout, this, &KelmarInstrument::endDeviceLogWindow);
    m_greetingTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &KelmarInstrument::connectDevice);
    connect(&m_watchdogTimer, &QTimer::timeout, this, &KelmarInstrument::timeoutTick);
    connect(&m_greetingTimer, &QTimer::timeout, this, &KelmarInstrument::greetingTimeout);
    connect(&m_discoveryTimer, &QTimer::timeout, this, &KelmarInstrument::broadcastDiscover);
    setTuning(KelmarLinkTuning());

    // dispatchMessage looks up a message's method in this table. A method that has no entry is
    // traced and otherwise ignored, without an acknowledgement.
    m_notificationHandlers.insert(QStringLiteral("record"),
                                  &KelmarInstrument::onRecordNotification);
    m_notificationHandlers.insert(QStringLiteral("log"), &KelmarInstrument::onLogNotification);
    m_notificationHandlers.insert(QStringLiteral("control_changed"),
                                  &KelmarInstrument::onControlChanged);
    m_notificationHandlers.insert(QStringLiteral("state_values"), &KelmarInstrument::onStateValues);
}

KelmarInstrument::~KelmarInstrument() = default;

// The two repeating timers take their intervals here. The single-shot timers are given their delay
// at each start, so they follow a new tuning from their next start on.
void KelmarInstrument::setTuning(KelmarLinkTuning tuning)
{
    m_tuning = std::move(tuning);
    m_watchdogTimer.setInterval(m_tuning.watchdogPeriodMs);
    m_discoveryTimer.setInterval(m_tuning.discoveryPeriodMs);
}

void KelmarInstrument::setComputerClock(Toval::ComputerClock clock)
{
    m_computerClock = std::move(clock);
    // The runner holds its own copy of the clock inside the function it was given, so an existing
    // runner must be handed the new one. A runner created later gets it in syncSettings.
    if (m_runner) {
        m_runner->setClock([clock = m_computerClock] { return clock.read().calendar; });
    }
}

// ---- configuration ------------------------------------------------------------------------

QVariantMap KelmarInstrument::configuration() const
{
    // This is the configuration last accepted, which may be ahead of m_linkSettings until
    // syncSettings has run.
    QMutexLocker lock(&m_configMutex);
    return m_configuration;
}

// Compares and sets in one locked step: with checkExpected, a caller whose `expected` is out of
// date gets false and changes nothing, so two editors cannot overwrite each other unnoticed. That
// check comes before the test for an unchanged configuration, so an outdated caller is told so
// even when its new map equals the current one.
bool KelmarInstrument::setConfiguration(const QVariantMap &configuration, bool checkExpected,
                                        const QVariantMap &expected)
{
    {
        QMutexLocker lock(&m_configMutex);
        if (checkExpected && expected != m_configuration) {
            return false;
        }
        if (configuration == m_configuration) {
            return true;
        }
        // Parsed into a copy first, so a configuration that fails leaves the previous one in force.
        KelmarLinkSettings parsed = m_pendingLinkSettings;
        parseLinkSettings(parsed, configuration, m_settings.opmodes);
        m_pendingLinkSettings = parsed;
        m_configuration = configuration;
    }
    // On this object's own thread the call runs at once, from another thread it is queued to this
    // object's thread. The block above has released m_configMutex by now, which a direct call
    // needs because syncSettings locks it again.
    QMetaObject::invokeMethod(this, &KelmarInstrument::syncSettings, Qt::AutoConnection);
    return true;
}

// Brings the pending settings into force and acts on what differs from the old ones: a new
// sequence goes to the runner, a new address or discovery choice restarts the connection. If two
// configurations were set before the first queued call ran, that call takes the later one and the
// second call finds no difference.
void KelmarInstrument::syncSettings()
{
    KelmarLinkSettings old;
    {
        QMutexLocker lock(&m_configMutex);
        old = m_linkSettings;
        m_linkSettings = m_pendingLinkSettings;
    }
    bool runnerReconfigured = false;
    if (old.sequence != m_linkSettings.sequence) {
        if (!old.sequence.empty() && !m_linkSettings.sequence.empty()) {
            QStringList steps;
            for (const OpmodeCycleStep &step : m_linkSettings.sequence) {
                steps
                    << QStringLiteral("%1 %2s").arg(step.opmode).arg(step.duration.total_seconds());
            }
            m_logger.log(Log::Level::Info, QStringLiteral("New measurement sequence: ") +
                                               steps.join(QStringLiteral(", ")));
        }
        // The runner exists just as long as there is a sequence: it is made for the first one,
        // kept when one sequence replaces another, and deleted when the sequence becomes empty.
        // That is why its users test m_runner first.
        if (!m_linkSettings.sequence.empty()) {
            if (!m_runner) {
                m_runner = new OpmodeRunner(this);
                m_runner->setClock([clock = m_computerClock] { return clock.read().calendar; });
                connect(m_runner.data(), &OpmodeRunner::requestOpmode, this,
                        &KelmarInstrument::startOpmode);
                connect(m_runner.data(), &OpmodeRunner::statusChanged, this,
                        &KelmarInstrument::setOpmodeStatus);
            }
            // This hands over the new steps; the restart that makes a running cycle begin with
            // them follows at the end, provided the connection stays and this session has control.
            m_runner->setCycle(OpmodeCycle(m_linkSettings.sequence));
            runnerReconfigured = true;
        } else if (m_runner) {
            delete m_runner.data();
        }
    }
    const bool connectionChanged =
        old.address != m_linkSettings.address || old.autoDiscover != m_linkSettings.autoDiscover;
    if (connectionChanged && !old.address.isEmpty()) {
        m_logger.log(Log::Level::Info,
                     QStringLiteral("Changing instrument connection to '%1' (was '%2')")
                         .arg(m_linkSettings.address, old.address));
    }
    // While stopped, the settings just wait: connectDevice reads m_linkSettings when start is
    // called.
    if (m_state == InstrumentState::Stopped) {
        return;
    }
    // Going through Stopped lets start pass its own guard and gives the new address a fresh start
    // time and attempt count. The runner needs no restart in this branch, since it is started
    // again when the new connection gains control. A change of the sequence alone keeps the socket
    // open.
    if (connectionChanged) {
        stop();
        start();
    } else if (runnerReconfigured && m_runner && m_hasControl) {
        m_runner->stop();
        m_runner->start();
    }
}

// Serves the runner's requestOpmode signal. A request made before the metadata is accepted, or
// without control, is dropped and not kept for later.
void KelmarInstrument::startOpmode(const QString &opmodeName)
{
    if (m_state != InstrumentState::Measuring || !m_hasControl) {
        return;
    }
    // The empty handler differs from having none: it puts the id into m_pendingReplies, so the
    // reply is consumed there, and an error in it does not reach the "Device response error"
    // warning of dispatchMessage.
    request(
        QStringLiteral("set_opmode"), QVariantMap{{QStringLiteral("name"), opmodeName}},
        [](unsigned, const QVariantMap &) {}, ReplyLife::Once);
}

// Publishes the runner's status as state values that share one time stamp. The begin and end of
// the cycle step are given in seconds relative to that stamp, negative when they lie in the past.
void KelmarInstrument::setOpmodeStatus(OpmodeStatus status)
{
    const ptime now = m_computerClock.read().calendar;
    const auto relative = [&now](const ptime &t) {
        // A time that is not an ordinary one has no distance from now, so an invalid value is sent
        // in its place.
        if (t.is_special()) {
            return QVariant();
        }
        // The integer division cuts to whole milliseconds before the conversion to seconds:
        // 1,234,567 µs ahead becomes 1234 ms and then 1.234.
        return QVariant(double((t - now).total_microseconds() / 1000) / 1000.0);
    };
    StateValueList values;
    values.push_back({QStringLiteral("cycle_opmode"), status.opmode, QString(), now});
    values.push_back({QStringLiteral("cycle_begin"), relative(status.begin), QString(), now});
    values.push_back({QStringLiteral("cycle_end"), relative(status.end), QString(), now});
    values.push_back({QStringLiteral("cycle_is_forced"), status.forced, QString(), now});
    values.push_back(
        {QStringLiteral("cycle_offset_disabled"), status.offsetDisabled, QString(), now});
    emit newStateValues(values);
}

void KelmarInstrument::setOffsetDisabled(bool a)
{
    if (m_runner) {
        m_runner->setOffsetDisabled(a);
    }
}

void KelmarInstrument::forceOffset()
{
    if (m_runner) {
        m_runner->forceOffset();
    }
}

// start does nothing when the measurement already runs. The runner is told at once, even while the
// connection is still being made; the opmodes it requests get through startOpmode once the state
// is Measuring and control is held. Without a configured sequence there is no runner, and the call
// just starts the connection.
void KelmarInstrument::measureSingleMode(const QString &opmodeName, int seconds)
{
    start();
    if (m_runner) {
        m_runner->measureSingleMode(opmodeName, seconds);
    }
}

void KelmarInstrument::measureSequence()
{
    start();
    if (m_runner) {
        m_runner->measureSequence();
    }
}

// ---- connection life cycle ----------------------------------------------------------------

void KelmarInstrument::setState(InstrumentState state)
{
    // Signalled on a change alone, so repeated attempts that stay in Connecting raise no further
    // signal.
    if (m_state != state) {
        m_state = state;
        emit stateChanged(state);
    }
}

// Closes the connection and arms the next attempt. disconnectDevice has to come first because it
// reads the old state: it logs "Device disconnected" when the state was not yet Connecting, and so
// stays quiet for attempts that never reached Measuring.
void KelmarInstrument::restartAfter(int delayMs)
{
    disconnectDevice();
    setState(InstrumentState::Connecting);
    m_reconnectTimer.start(delayMs);
}

// True from the moment a discovered address is being connected to until handleMetadata enters
// Measuring. connectDevice clears m_attemptAddress at the start of an attempt and fills it again
// on the discovery path alone, so a configured address never counts.
bool KelmarInstrument::attemptingDiscovered() const
{
    return m_state == InstrumentState::Connecting && m_linkSettings.autoDiscover &&
           m_linkSettings.connectionType == KelmarLinkSettings::Tcp && !m_attemptAddress.isNull();
}

// Ends an attempt like restartAfter, but shortens the wait when discovery knows another address to
// try, so that one dead address does not hold up the others.
void KelmarInstrument::attemptFailed(int delayMs)
{
    if (attemptingDiscovered() &&
        std::any_of(m_candidates.begin(), m_candidates.end(),
                    [this](const Candidate &c) { return c.hostAddress != m_attemptAddress; })) {
        const qint64 spent = m_attemptStarted.isValid() ? m_attemptStarted.elapsed() : 0;
        // The time already spent on the attempt counts towards the pause, with offerDelayMs as the
        // least wait and the caller's delay as the most. If offerDelayMs were 100,
        // socketErrorDelayMs 1000 and the caller's delay 5000, an attempt that failed after 300 ms
        // would wait 700 ms, and one that took 4000 ms would wait 100 ms.
        delayMs = int(std::min<qint64>(
            delayMs, std::max<qint64>(m_tuning.offerDelayMs, m_tuning.socketErrorDelayMs - spent)));
    }
    restartAfter(delayMs);
}

void KelmarInstrument::start()
{
    if (m_state != InstrumentState::Stopped) {
        return;
    }
    m_logger.log(Log::Level::Notice, QStringLiteral("Starting measurement"));
    // connectionFailure uses this as the "since" time of a failure. It is taken before the first
    // attempt, which may fail at once.
    m_startTime = m_computerClock.read().calendar;
    m_attempts.reset();
    // The state must be set before the call below, because connectDevice refuses to work in any
    // state but Connecting.
    setState(InstrumentState::Connecting);
    connectDevice();
}

// Ends the run in an order that matters: the two windows are closed first so that their summaries
// of dropped lines and ignored offers still get logged, and Stopped is set last because
// disconnectDevice returns at once in that state and would leave the socket open. Records still
// held are discarded, not emitted.
void KelmarInstrument::stop()
{
    if (m_state == InstrumentState::Stopped) {
        return;
    }
    m_reconnectTimer.stop();
    endDeviceLogWindow();
    endOfferWindow();
    m_logger.log(Log::Level::Notice, QStringLiteral("Measurements stopped"));
    disconnectDevice();
    // disconnectDevice leaves the search running, since it should go on between failed attempts.
    // Here it has to end as well.
    m_discoveryTimer.stop();
    setState(InstrumentState::Stopped);
}

// Makes one attempt, called by start and by the reconnect timer. It ends either with a socket that
// is connecting or, when discovery has no candidate yet, with none; in that case the next offer
// arms the reconnect timer and leads back here.
void KelmarInstrument::connectDevice()
{
    if (m_state != InstrumentState::Connecting) {
        m_logger.log(Log::Level::Debug,
                     QStringLiteral("Program error: trying to connect when it should not"));
        return;
    }
    resetMetadata();
    // The instrument's clock may have restarted since the last connection, so the old relation
    // must not date new records. Until the first sample arrives, toPcTime gives not-a-date-time.
    m_clock.reset();
    // Control belongs to a connection and has to be granted anew by a control_changed message.
    m_hasControl = false;
    m_silentTicks = 0;
    // The watchdog runs from here on even when no socket is opened below, so a search that finds
    // nothing is also reported and retried.
    m_watchdogTimer.start();
    m_reconnectTimer.stop();
    if (m_socket) {
        return;
    }
    m_inGreeting = false;
    m_greeted = false;
    m_attemptAddress.clear();
    if (m_linkSettings.connectionType == KelmarLinkSettings::Local) {
        auto *socket = new QLocalSocket(this);
        connect(socket, &QLocalSocket::connected, this, &KelmarInstrument::socketConnected);
        connect(socket, &QLocalSocket::disconnected, this, &KelmarInstrument::socketDisconnected);
        connect(socket, &QLocalSocket::errorOccurred, this, &KelmarInstrument::socketError);
        connect(socket, &QIODevice::readyRead, this, &KelmarInstrument::socketReadyRead);
        // Set before connecting: a local socket may connect or fail inside connectToServer, and
        // the slots called then read m_socket.
        m_socket = socket;
        logAttempt(QStringLiteral("Connecting to local socket %1").arg(m_linkSettings.address));
        socket->connectToServer(m_linkSettings.address, QIODevice::ReadWrite);
        return;
    }
    if (m_linkSettings.connectionType != KelmarLinkSettings::Tcp) {
        return;
    }
    QString host;
    quint16 port = 0;
    if (m_linkSettings.autoDiscover) {
        // The search goes on in parallel with the attempts and does nothing here if it already
        // runs. pruneCandidates then moves the candidate whose turn it is to the front, where the
        // code below takes it.
        startDiscovery();
        pruneCandidates();
        if (m_candidates.empty()) {
            return;
        }
        Candidate &candidate = m_candidates.front();
        // The score counts attempts without a sign of life: an offer or accepted metadata sets it
        // back to 0. After ten attempts it stands at -10 and the candidate stays; the eleventh
        // makes it -11, and the next pruneCandidates removes the candidate unless it is the
        // current one.
        candidate.score -= 1;
        host = displayAddress(candidate.hostAddress);
        port = candidate.port;
    } else {
        const QString &address = m_linkSettings.address;
        // The text is split at its last colon, so "spectro:5000" gives host "spectro" and port
        // 5000, while "spectro" alone takes the default port. A port text that is no number up to
        // 65535 reads as 0.
        const int colon = address.lastIndexOf(QLatin1Char(':'));
        if (colon < 0) {
            host = address;
            port = m_tuning.defaultPort;
        } else {
            host = address.left(colon);
            port = address.mid(colon + 1).toUShort();
        }
    }
    auto *socket = new QTcpSocket(this);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    connect(socket, &QTcpSocket::connected, this, &KelmarInstrument::socketConnected);
    connect(socket, &QTcpSocket::disconnected, this, &KelmarInstrument::socketDisconnected);
    connect(socket, &QTcpSocket::errorOccurred, this, &KelmarInstrument::socketError);
    connect(socket, &QIODevice::readyRead, this, &KelmarInstrument::socketReadyRead);
    m_socket = socket;
    logAttempt(QStringLiteral("Connecting to %1:%2").arg(host).arg(port));
    if (m_linkSettings.autoDiscover) {
        // The address as received, even when it is shown in IPv4 form.
        m_attemptAddress = m_candidates.front().hostAddress;
        m_attemptStarted.start();
        socket->connectToHost(m_attemptAddress, port, QIODevice::ReadWrite);
        // An offer may name an address that swallows connection attempts, or that greets and
        // then says nothing; the next candidate must not wait for the watchdog.
        m_greetingTimer.start(m_tuning.greetingTimeoutMs);
    } else {
        socket->connectToHost(host, port, QIODevice::ReadWrite);
    }
}

void KelmarInstrument::logAttempt(const QString &text)
{
    // The text names the place; the other attempts of a run there are counted, not logged.
    const int attempt = m_attempts.next(text);
    if (ConnectionAttempts::isSaid(attempt)) {
        m_logger.log(Log::Level::Info,
                     attempt == 1 ? text
                                  : QStringLiteral("%1 (attempt %2)").arg(text).arg(attempt));
    }
}

// Closes the socket and drops what belonged to the connection, without changing the state or
// arming a new attempt; the callers do that. The discovery and reconnect timers are left as they
// are.
void KelmarInstrument::disconnectDevice()
{
    if (m_state == InstrumentState::Stopped) {
        return;
    }
    if (m_runner) {
        m_runner->stop();
    }
    // No reply can come any more for these requests. Their handlers go too, including the ping
    // handler that was to last as long as the connection.
    m_pendingReplies.clear();
    m_watchdogTimer.stop();
    m_greetingTimer.stop();
    m_inGreeting = false;
    m_greeted = false;
    if (m_socket) {
        QIODevice *socket = m_socket.data();
        // The signals are cut before the abort, because aborting an open socket emits
        // disconnected, which would lead through socketDisconnected and attemptFailed back into
        // this method.
        socket->disconnect(this);
        if (auto *tcp = qobject_cast<QTcpSocket *>(socket)) {
            tcp->abort();
        } else if (auto *local = qobject_cast<QLocalSocket *>(socket)) {
            local->abort();
        }
        // Deferred: a socket signal being handled must not lose its sender under it.
        socket->deleteLater();
        // Cleared at once although the socket is deleted later: the loops in socketReadyRead and
        // readGreeting test m_socket to see that the connection is gone.
        m_socket.clear();
        if (m_state != InstrumentState::Connecting) {
            m_logger.log(Log::Level::Info, QStringLiteral("Device disconnected"));
        }
        resetMetadata();
    }
    // An invalid value says that it is unknown who has control, which is neither true nor false.
    emitControlling(QVariant());
}

// Forgets what holds for one connection: the tables that translate the instrument's own indices,
// the records waiting to be sorted, which are dropped without being emitted, and the count that
// limits the log to one malformed record.
void KelmarInstrument::resetMetadata()
{
    m_opmodeTable.clear();
    m_variableTable.clear();
    m_heldRecords.clear();
    m_malformedRecords = 0;
}

void KelmarInstrument::socketConnected()
{
    LOG_TRACE() << QStringLiteral("socket connected");
    // An open connection ends the search, whoever has answered. If it fails, the next
    // connectDevice finds the timer stopped and searches again.
    m_discoveryTimer.stop();
    m_greeting.clear();
    m_inGreeting = true;
    // Starts the full time anew. For a discovered address the timer already ran while connecting,
    // so the connection and the greeting have a deadline of their own.
    m_greetingTimer.start(m_tuning.greetingTimeoutMs);
    // Bytes that arrived with the connection may hold the greeting and the first frames.
    socketReadyRead();
}

// One timer serves three stages, told apart by the flags: connected with the greeting incomplete,
// not yet connected, and greeted without accepted metadata. The last two arise for discovered
// addresses, for which the timer starts before connecting and runs on after the greeting.
void KelmarInstrument::greetingTimeout()
{
    if (m_inGreeting) {
        attemptFailed(m_tuning.greetingTimeoutDelayMs);
        return;
    }
    if (m_socket && !m_greeted && m_state == InstrumentState::Connecting) {
        connectionFailure(QStringLiteral("Socket error: Connection timed out"));
        attemptFailed(m_tuning.socketErrorDelayMs);
        return;
    }
    // A discovered address has the same deadline to greet and name itself as the instrument.
    if (m_socket && m_greeted && attemptingDiscovered()) {
        connectionFailure(QStringLiteral("No metadata from instrument"));
        attemptFailed(m_tuning.watchdogDelayMs);
    }
}

void KelmarInstrument::readGreeting()
{
    // The greeting is read up to its line end and no further: the instrument may send its
    // first frames in the same packet, and those bytes belong to the frame reader.
    while (m_socket && m_socket->bytesAvailable() > 0 && !m_greeting.endsWith("\r\n") &&
           m_greeting.size() < kMaxGreetingBytes) {
        // Peeking leaves the bytes in the socket until it is known how many belong to the
        // greeting. The limit keeps m_greeting from growing beyond kMaxGreetingBytes.
        const QByteArray ahead = m_socket->peek(
            std::min<qint64>(m_socket->bytesAvailable(), kMaxGreetingBytes - m_greeting.size()));
        qsizetype take = ahead.size();
        // The line end may be split between two packets: with "\r" already taken and "\n" next,
        // exactly one byte is missing. Searching the new bytes for "\r\n" would miss it and take
        // bytes of the first frame as well.
        if (m_greeting.endsWith('\r') && ahead.startsWith('\n')) {
            take = 1;
        } else if (const qsizetype end = ahead.indexOf("\r\n"); end >= 0) {
            // With "\r\n" found at position 5, 7 bytes are taken and the rest stays for the frame
            // reader. Without a line end, all the bytes seen are taken.
            take = end + 2;
        }
        const QByteArray bytes = take > 0 ? m_socket->read(take) : QByteArray();
        if (bytes.isEmpty()) {
            connectionFailure(QStringLiteral("Read error"));
            attemptFailed(m_tuning.greetingFailureDelayMs);
            return;
        }
        m_greeting.append(bytes);
    }
    // An incomplete greeting waits for the next readyRead. One that has reached the size limit
    // without a line end goes on to the comparison instead, so a peer cannot keep the driver
    // collecting bytes.
    if (!m_greeting.endsWith("\r\n") && m_greeting.size() < kMaxGreetingBytes) {
        return;
    }
    // For a discovered address the timer runs on: the same deadline covers the metadata, and
    // handleMetadata stops it.
    if (!attemptingDiscovered()) {
        m_greetingTimer.stop();
    }
    m_inGreeting = false;
    if (m_greeting == KelmarProtocol::kGreeting) {
        greetingAccepted();
        return;
    }
    LOG_TRACE() << QStringLiteral("response ") + QString::fromLatin1(m_greeting.toHex(' '));
    connectionFailure(QStringLiteral("Device not supported"));
    attemptFailed(m_tuning.greetingFailureDelayMs);
}

void KelmarInstrument::greetingAccepted()
{
    m_greeted = true;
    m_greeting.clear();
    // Drops any part of a frame left from the previous connection, which would otherwise be joined
    // to the first bytes of this one.
    m_frameReader.reset();
    QVariantMap clientInfo;
    const QString user = Toval::currentUserName();
    if (!user.isEmpty()) {
        clientInfo.insert(QStringLiteral("user"), user);
    }
    clientInfo.insert(QStringLiteral("host"), QHostInfo::localHostName());
    clientInfo.insert(QStringLiteral("application"), QCoreApplication::applicationName());
    clientInfo.insert(QStringLiteral("version"), softwareVersion());
    clientInfo.insert(QStringLiteral("pid"), qlonglong(QCoreApplication::applicationPid()));
    request(QStringLiteral("set_client_info"), clientInfo);
    // This handler stays registered after its first reply, so each further reply the instrument
    // sends under the same id gives m_clock another sample. It is requested ahead of the state
    // values, whose times are converted by that clock.
    sendPing(ReplyLife::UntilClosed);
    request(QStringLiteral("get_metadata"), QVariant(),
            [this](unsigned, const QVariantMap &reply) { handleMetadata(reply); });
    request(QStringLiteral("get_state_values"), QVariant(), [this](unsigned, const QVariantMap &r) {
        emit newStateValues(readStateValues(r.value(kResult).toList()));
    });
}

// The greeting and the frames share this entry. After the greeting is accepted the loop goes on in
// the same call, because bytes that have already arrived raise no new readyRead.
void KelmarInstrument::socketReadyRead()
{
    if (m_inGreeting) {
        readGreeting();
    }
    // A dispatched message may close the connection, which clears m_socket.
    while (m_greeted && m_socket && m_socket->bytesAvailable() > 0) {
        // Without a complete frame the method waits for more bytes.
        if (!m_frameReader.readFrom(*m_socket)) {
            return;
        }
        dispatchMessage(m_frameReader.takeFrame());
    }
}

void KelmarInstrument::socketDisconnected()
{
    LOG_TRACE() << QStringLiteral("socket disconnected event");
    attemptFailed(m_tuning.socketErrorDelayMs);
}

void KelmarInstrument::socketError()
{
    // The text is read first, because attemptFailed closes the socket and clears m_socket. It also
    // cuts the socket's signals, so a disconnected signal that follows the error does not count as
    // a second failure.
    const QString text = m_socket ? m_socket->errorString() : QStringLiteral("unknown error");
    connectionFailure(QStringLiteral("Socket error: %1").arg(text));
    attemptFailed(m_tuning.socketErrorDelayMs);
}

// Keeps two counts in watchdog ticks: m_ticksSinceSent, zeroed by writeFrame, decides when to send
// a ping, and m_silentTicks, zeroed by any frame in dispatchMessage, decides when to give up.
// keepAliveTicks must be the smaller limit by enough for a ping's reply to arrive, or an idle
// connection would be dropped.
void KelmarInstrument::timeoutTick()
{
    // An idle but healthy instrument must not be dropped: its "ping" reply is a sign of life.
    if (m_greeted && ++m_ticksSinceSent >= m_tuning.keepAliveTicks) {
        sendPing(ReplyLife::Once);
    }
    if (++m_silentTicks < m_tuning.watchdogTicks) {
        return;
    }
    // The reconnect timer can already be running when discovery had no candidate and an offer has
    // just come in. The attempt it stands for should not be reported as a failure or put off.
    if (!m_reconnectTimer.isActive()) {
        m_logger.log(Log::Level::Error,
                     QStringLiteral("No response from instrument for 10 seconds. Reconnecting."));
        emit connectionFailed(QStringLiteral("No response from instrument for 10 seconds"));
        attemptFailed(m_tuning.watchdogDelayMs);
    }
    m_silentTicks = 0;
}

// Emits the signal each time but keeps the log short. The first failure is logged, repeats of the
// same text are counted, and a different text closes the old count with a summary and starts a new
// one.
void KelmarInstrument::connectionFailure(const QString &text)
{
    emit connectionFailed(text);
    if (m_failureCount == 0) {
        m_failureText = text;
        m_failureSince = m_startTime;
        m_logger.log(Log::Level::Error, QStringLiteral("Connection failure: %1").arg(text));
        m_failureCount = 1;
        return;
    }
    if (text != m_failureText) {
        m_logger.log(Log::Level::Info,
                     QStringLiteral("Cleared connection failure: %1 (repeated %2 times since %3)")
                         .arg(m_failureText)
                         .arg(m_failureCount)
                         .arg(timeToText(m_failureSince)));
        m_failureText = text;
        m_logger.log(Log::Level::Error, QStringLiteral("New connection failure: %1").arg(text));
        m_failureCount = 1;
        return;
    }
    // The count is tested before it is raised: at the 101st failure with the same text it stands
    // at 100, so that one is logged, and then the 201st.
    if (m_failureCount % 100 == 0) {
        m_logger.log(Log::Level::Warning, QStringLiteral("Connection failure: %1 (since %2)")
                                              .arg(text, timeToText(m_failureSince)));
    }
    ++m_failureCount;
}

void KelmarInstrument::clearConnectionFailure()
{
    // A failure that happened once was already logged in full, so the summary is written from two
    // on. handleMetadata calls this, since a greeting alone does not prove that the right
    // instrument answered.
    if (m_failureCount >= 2) {
        m_logger.log(Log::Level::Info,
                     QStringLiteral("Cleared connection failure: %1 (repeated %2 times since %3)")
                         .arg(m_failureText)
                         .arg(m_failureCount)
                         .arg(timeToText(m_failureSince)));
    }
    m_failureText.clear();
    m_failureCount = 0;
}

// ---- messages -----------------------------------------------------------------------------

bool KelmarInstrument::sendMessage(const QVariant &message, Wire::DoubleDigits digits)
{
    QByteArray text;
    Wire::JsonWriteOptions options;
    options.digits = digits;
    // A message that cannot be serialized costs the connection: restartAfter closes it and empties
    // m_pendingReplies. After a false result the caller can no longer count on an open socket.
    if (!Wire::writeJson(message, text, options)) {
        m_logger.log(Log::Level::Error, QStringLiteral("Failed to serialize outgoing message!"));
        restartAfter(m_tuning.protocolFailureDelayMs);
        return false;
    }
    writeFrame(text);
    return true;
}

void KelmarInstrument::writeFrame(const QByteArray &payload)
{
    if (!m_socket) {
        m_logger.log(Log::Level::Error,
                     QStringLiteral("Program error: sending data to device while disconnected."));
        return;
    }
    if (payload.size() > Wire::kMaxFramePayload) {
        return;
    }
    // The payload follows only if both header bytes were accepted. Otherwise the instrument would
    // read the first payload bytes as a frame length and lose its place in the stream.
    if (m_socket->write(Wire::frameHeader(payload.size())) == 2) {
        m_socket->write(payload);
    }
    // Any frame sent puts off the next keep-alive ping.
    m_ticksSinceSent = 0;
}

// A notification that carries an id asks for a reply under that id; one without an id gets none.
void KelmarInstrument::acknowledge(const QVariantMap &notification)
{
    const auto id = notification.find(kId);
    if (id == notification.end() || !id->isValid()) {
        return;
    }
    sendMessage(QVariantMap{{kId, *id}, {kResult, QStringLiteral("ok")}});
}

// Sends a request and returns its id. The ids run on across connections, so a new request does not
// take the id of one from the connection before.
unsigned KelmarInstrument::request(const QString &method, const QVariant &params,
                                   ReplyHandler handler, ReplyLife life, Wire::DoubleDigits digits)
{
    const unsigned id = ++m_nextId;
    QVariantMap message{{kId, id}, {kMethod, method}};
    // An invalid `params` leaves the member out of the message, which differs from sending a null.
    if (params.isValid()) {
        message.insert(kParams, params);
    }
    if (handler) {
        // Registered before sending, so the handler is in place however soon the reply comes, and
        // taken out again if the message could not be sent.
        m_pendingReplies.insert(id, PendingReply{std::move(handler), life});
    }
    if (!sendMessage(message, digits)) {
        m_pendingReplies.remove(id);
    }
    return id;
}

// The reply serves twice: as a frame it resets the watchdog's count, and its result, the
// instrument's clock in nanoseconds, is a sample for m_clock.
void KelmarInstrument::sendPing(ReplyLife life)
{
    request(
        QStringLiteral("ping"), QVariant(),
        [this](unsigned, const QVariantMap &reply) {
            const QVariant result = reply.value(kResult);
            bool ok = false;
            const qlonglong clock = result.toLongLong(&ok);
            // A text such as "123" would also convert to a number, so strings are refused by type.
            // A result that is no number leaves the clock as it was.
            if (ok && result.userType() != QMetaType::QString) {
                syncClock(clock, m_computerClock.read());
            }
        },
        life);
}

void KelmarInstrument::dispatchMessage(const QByteArray &payload)
{
    // Any frame counts as a sign of life, even one that turns out to be unreadable.
    m_silentTicks = 0;
    // The top bit of the first byte separates the two kinds of frame. JSON text starts with an
    // ASCII character, such as "{" which is 0x7B, where that bit is clear; the binary type bytes
    // have it set.
    if (!payload.isEmpty() && (static_cast<std::uint8_t>(payload[0]) & 0x80)) {
        const auto type = static_cast<std::uint8_t>(payload[0]);
        if (type == KelmarProtocol::kRecordType) {
            handleRecord(payload);
        } else if (type == KelmarProtocol::kLastValuesType) {
            handleLastValues(payload);
        } else {
            m_logger.log(Log::Level::Warning,
                         QStringLiteral("Received unknown binary message %1").arg(type, 0, 16));
        }
        return;
    }
    // A valid text that is not an object reads as an empty object: a reply without an id.
    QVariant parsed;
    if (!Wire::readJson(payload, parsed)) {
        m_logger.log(Log::Level::Warning, QStringLiteral("Received corrupted message"));
        LOG_TRACE() << QStringLiteral("corrupted message ") + QString::fromUtf8(payload.left(200));
        // Text that is not JSON leaves nothing to rely on in the rest of the stream, so the
        // connection is closed and made anew.
        attemptFailed(m_tuning.protocolFailureDelayMs);
        return;
    }
    const QVariantMap message = parsed.toMap();
    const QVariant method = message.value(kMethod);
    // A message without a method is a reply and is matched by its id; one with a method is a
    // notification from the instrument.
    if (!method.isValid()) {
        const unsigned id = message.value(kId).toUInt();
        const auto pending = m_pendingReplies.find(id);
        if (pending != m_pendingReplies.end()) {
            // A copy: the handler may clear the table by closing the connection.
            const ReplyHandler call = pending->handler;
            // Erased before the handler runs, because the handler may send requests or close the
            // connection, which changes the table and leaves the iterator invalid.
            if (pending->life == ReplyLife::Once) {
                m_pendingReplies.erase(pending);
            }
            call(id, message);
        } else if (message.contains(kError)) {
            m_logger.log(Log::Level::Warning,
                         QStringLiteral("Device response error: %1")
                             .arg(message.value(kError).toMap().value(kMessage).toString()));
        }
        return;
    }
    const QString name = method.toString();
    const auto handler = m_notificationHandlers.constFind(name);
    if (handler == m_notificationHandlers.constEnd()) {
        LOG_TRACE() << QStringLiteral("unknown method called: ") + name;
        return;
    }
    (this->**handler)(message);
}

// Decides whether this is the configured instrument and, if so, completes the connection: marks
// the address as current, builds the tables that translate wire indices, asks for control, enters
// Measuring and starts the streams. The tables have to be ready before the streams are requested,
// since handleRecord reads each record through them.
void KelmarInstrument::handleMetadata(const QVariantMap &reply)
{
    const QVariantMap result = reply.value(kResult).toMap();
    const QString found = result.value(QStringLiteral("instrument_id")).toString();
    // A wrong instrument is refused before any state is taken over. A discovered address keeps its
    // lowered score, so it drops out after enough attempts unless it sends further offers for the
    // configured id.
    if (found != m_settings.instrumentId) {
        m_logger.log(Log::Level::Error,
                     QStringLiteral("Invalid instrument. Found \"%1\". Expected \"%2\".")
                         .arg(found, m_settings.instrumentId));
        attemptFailed(m_tuning.protocolFailureDelayMs);
        return;
    }
    if (m_linkSettings.autoDiscover && m_linkSettings.connectionType == KelmarLinkSettings::Tcp &&
        !m_attemptAddress.isNull()) {
        // The instrument last connected to is the one that named itself as the configured
        // instrument, not any address that merely sent the greeting: a host that greets and then
        // stays silent must not take the instrument's every other attempt.
        // By address: the candidate tried may have left the list while its attempt ran.
        auto tried =
            std::find_if(m_candidates.begin(), m_candidates.end(),
                         [this](const Candidate &c) { return c.hostAddress == m_attemptAddress; });
        if (tried == m_candidates.end()) {
            if (int(m_candidates.size()) >= kMaxCandidates) {
                m_candidates.pop_back();
            }
            tried =
                m_candidates.insert(m_candidates.begin(),
                                    Candidate{m_tuning.instrumentPort, m_attemptAddress, 0, false});
        }
        // At most one candidate is current. That mark protects it from being pruned or displaced
        // and gives it every other attempt in pruneCandidates.
        for (Candidate &candidate : m_candidates) {
            candidate.current = false;
        }
        tried->current = true;
        tried->score = 0;
        m_greetingTimer.stop();
    }
    resetMetadata();
    // The position in this table is the index a record carries. An opmode the settings do not know
    // still takes a place, as -1, or all later ones would shift: if the instrument lists A, X, B
    // and the settings hold A as 0 and B as 1, the table is 0, -1, 1, and a record with index 2 is
    // B.
    for (const QString &name : result.value(QStringLiteral("opmodes")).toStringList()) {
        int index = -1;
        for (const OpmodeInfo &opmode : m_settings.opmodes) {
            if (opmode.name == name) {
                index = opmode.index;
                break;
            }
        }
        m_opmodeTable.append(index);
    }
    // A block carries its variable's values in one frame after the 19-byte record header and the
    // 2-byte index, which bounds the size any variable can have.
    constexpr int kMaxVariableSize =
        (Wire::kMaxFramePayload - KelmarProtocol::kRecordHeaderSize - 2) / 8;
    static_assert(kMaxVariableSize == kMaxKelmarVariableSize,
                  "the package's variables are bounded by the same frame");
    for (const QVariant &entry : result.value(QStringLiteral("variables")).toList()) {
        const QVariantMap variable = entry.toMap();
        const QString name = variable.value(kId).toString();
        const int wire = variable.value(QStringLiteral("index")).toInt();
        bool sizeOk = false;
        const qlonglong size = variable.value(QStringLiteral("size")).toLongLong(&sizeOk);
        if (!sizeOk || size < 1 || size > kMaxVariableSize) {
            // Records that carry it are dropped: its block cannot be skipped safely.
            m_logger.log(Log::Level::Warning,
                         QStringLiteral("Refused variable \"%1\": size %2 does not fit a record")
                             .arg(name, variable.value(QStringLiteral("size")).toString()));
            // An earlier entry of the list may have used the same index. It has to go as well, or
            // blocks under this index would be read with its size.
            m_variableTable.remove(wire);
            continue;
        }
        // The settings' own variable is used only if the sizes agree, since its size tells how
        // many values a block holds.
        const auto known = m_settings.variables.find(name);
        if (known != m_settings.variables.end() && (*known)->size == size) {
            m_variableTable.insert(wire, *known);
            continue;
        }
        m_logger.log(Log::Level::Warning,
                     known != m_settings.variables.end()
                         ? QStringLiteral("Invalid variable size \"%1\"").arg(name)
                         : QStringLiteral("Unknown variable \"%1\"").arg(name));
        auto stranger = std::make_shared<SystemVariable>();
        stranger->name = name;
        stranger->index = -1;
        stranger->size = static_cast<int>(size);
        m_variableTable.insert(wire, stranger);
    }
    clearConnectionFailure();
    m_attempts.reset();
    m_logger.log(Log::Level::Info, QStringLiteral("Connection successful!"));
    if (m_settings.requestControl) {
        request(
            QStringLiteral("request_control"), QVariant(), [this](unsigned, const QVariantMap &r) {
                const QVariantMap res = r.value(kResult).toMap();
                const auto h = res.find(QStringLiteral("has_control"));
                // The reply only explains who else holds control. It does not set m_hasControl,
                // which becomes true through a control_changed message.
                if (h != res.end() && h->isValid() && !h->toBool()) {
                    if (res.contains(QStringLiteral("controlling_name"))) {
                        m_logger.log(
                            Log::Level::Warning,
                            QStringLiteral("Instrument is controlled by %1 from %2")
                                .arg(res.value(QStringLiteral("controlling_name")).toString(),
                                     res.value(QStringLiteral("controlling_host")).toString()));
                    } else {
                        m_logger.log(Log::Level::Warning,
                                     QStringLiteral("Instrument is controlled by another session"));
                    }
                }
                // Publishes the flag as it stands now, which a control_changed message may already
                // have changed before this reply came.
                emitControlling(m_hasControl);
            });
    }
    // The request above closes the connection if it cannot be serialized. Entering Measuring then
    // would cancel the pending attempt, as connectDevice works in the Connecting state alone.
    if (!m_socket) {
        return;
    }
    setState(InstrumentState::Measuring);
    m_streamLog = true;
    m_streamStateValues = true;
    m_streamRaw = !m_settings.noRawStream;
    QVariantList streams;
    if (m_streamRaw) {
        streams << QStringLiteral("raw");
    }
    streams << QStringLiteral("log") << QStringLiteral("statevalues");
    request(QStringLiteral("set_stream"), QVariantMap{{QStringLiteral("streams"), streams}},
            [](unsigned, const QVariantMap &r) {
                QByteArray text;
                Wire::writeJson(r, text);
                LOG_TRACE() << QStringLiteral("start streaming response ") +
                                   QString::fromUtf8(text);
            });
}

// ---- records and clock ----------------------------------------------------------------------

void KelmarInstrument::syncClock(std::int64_t instrumentClock, const Toval::ClockReading &now)
{
    // The text is empty for an ordinary sample, for the first one that merely anchors the clock,
    // and for a deviating one that is set aside. In these cases the held records keep their place.
    const QString text = m_clock.sync(instrumentClock, now.calendar, now.calendarMinusSteady);
    if (text.isEmpty()) {
        return;
    }
    m_logger.log(Log::Level::Info, text);
    // The clock was re-anchored or moved by a step of the computer's: the records held were
    // stamped under the relation before, and the next ones may lie before them. They leave
    // first, as they are, or one held past a step back would wait for records newer than itself
    // that only come once the clock has caught up again.
    releaseHeldRecords(ptime(boost::posix_time::pos_infin));
}

void KelmarInstrument::malformedRecord(const QString &reason)
{
    // One line per connection: a broken instrument would otherwise fill the log.
    if (m_malformedRecords++ == 0) {
        m_logger.log(Log::Level::Warning,
                     QStringLiteral("Dropped malformed record: %1").arg(reason));
    }
}

namespace {

__extension__ typedef __int128 WideNs;

QString seconds(WideNs ns)
{
    return QString::number(double(ns) / 1e9, 'f', 3);
}

} // namespace

// Returns why a record's time cannot be right, or an empty text if it is plausible. The two
// instrument clock values in the header are compared first, which needs no relation between the
// clocks; the converted time is then compared with the computer's clock.
QString KelmarInstrument::implausibleRecordTime(const KelmarProtocol::RecordHeader &header,
                                                const ptime &t, const ptime &now) const
{
    // Both clock values may be anything the instrument sends: differences in 128 bits.
    const WideNs sinceSent = WideNs(header.recordClockNs) - WideNs(header.sentClockNs);
    if (sinceSent > kRecordAfterSendNs) {
        return QStringLiteral("its time lies %1 s after it was sent").arg(seconds(sinceSent));
    }
    if (-sinceSent > kRecordBehindNs) {
        return QStringLiteral("its time lies %1 s before it was sent").arg(seconds(-sinceSent));
    }
    // Tested before the subtraction below, which has no meaningful result for a special time.
    if (t.is_not_a_date_time()) {
        return QStringLiteral("its time cannot be placed on the computer's clock");
    }
    const std::int64_t aheadUs = (t - now).total_microseconds();
    if (aheadUs > kRecordAheadUs) {
        return QStringLiteral("its time %1 lies %2 s ahead of the computer's clock")
            .arg(timeToText(t), seconds(WideNs(aheadUs) * 1000));
    }
    // The microseconds are negated and brought to nanoseconds to match the limit: a record 3 s old
    // has aheadUs = -3,000,000, which becomes 3,000,000,000 ns.
    if (-WideNs(aheadUs) * 1000 > kRecordBehindNs) {
        return QStringLiteral("its time %1 lies %2 s behind the computer's clock")
            .arg(timeToText(t), seconds(-WideNs(aheadUs) * 1000));
    }
    return QString();
}

// Logs at most one refusal per kRefusalLogPeriodMs, the first one at once. If four follow within
// the period they are just counted, and the next after it is logged with "4 more refused", the
// count of five less the one being reported.
void KelmarInstrument::refuseRecord(const QString &reason)
{
    ++m_unloggedRefusals;
    if (m_refusalLogged.isValid() && m_refusalLogged.elapsed() < kRefusalLogPeriodMs) {
        return;
    }
    const QString earlier = m_unloggedRefusals > 1
                                ? QStringLiteral(" (%1 more refused for their time before it)")
                                      .arg(m_unloggedRefusals - 1)
                                : QString();
    m_logger.log(Log::Level::Warning,
                 QStringLiteral("Refused a record from the instrument: %1%2").arg(reason, earlier));
    m_unloggedRefusals = 0;
    m_refusalLogged.start();
}

// Called when a record is accepted, so that refusals counted since the last line are reported even
// if no further refusal comes to carry them.
void KelmarInstrument::logOpenRefusals()
{
    if (m_unloggedRefusals == 0) {
        return;
    }
    m_logger.log(Log::Level::Warning,
                 QStringLiteral("Refused %1 more records from the instrument for their time")
                     .arg(m_unloggedRefusals));
    m_unloggedRefusals = 0;
    m_refusalLogged.start();
}

void KelmarInstrument::handleRecord(const QByteArray &payload)
{
    // Read before anything else, so it lies as close as possible to the arrival. The same reading
    // feeds the clock and the plausibility test, which must not see two different times.
    const Toval::ClockReading reading = m_computerClock.read();
    const ptime now = reading.calendar;
    KelmarProtocol::RecordHeader header;
    if (!KelmarProtocol::readRecordHeader(payload, header)) {
        malformedRecord(QStringLiteral("%1 bytes, shorter than its header").arg(payload.size()));
        return;
    }
    auto record = std::make_shared<PackedRawRecord>();
    record->opmode = 0;
    record->reserve(payload.size() / 8);
    // The clock is fed before it converts: the first record of a connection may arrive before any
    // ping reply and would otherwise find no anchor. If the relation moves, this call also sends
    // out the records held under the old one before the new record joins them.
    syncClock(header.sentClockNs, reading);
    const ptime t = m_clock.toPcTime(header.recordClockNs);
    record->receivedTime = t;
    record->time = t;
    // An index beyond the table and an opmode unknown to the settings both give -1. The record is
    // still passed on; it is not dropped for that.
    record->opmode =
        header.opmodeIndex < m_opmodeTable.size() ? m_opmodeTable.at(header.opmodeIndex) : -1;
    if (record->opmode == -1) {
        LOG_TRACE() << QStringLiteral("invalid opmode %1").arg(header.opmodeIndex);
    }
    record->settled = header.settled;
    int wire = -1;
    switch (KelmarProtocol::readRecordBlocks(payload, m_variableTable, *record, &wire)) {
    case KelmarProtocol::BlockResult::Ok:
        break;
    case KelmarProtocol::BlockResult::UnknownVariable:
        LOG_TRACE() << QStringLiteral("invalid variable id %1").arg(wire);
        return;
    case KelmarProtocol::BlockResult::Overrun:
        malformedRecord(QStringLiteral("a variable block runs past the end of its %1 bytes")
                            .arg(payload.size()));
        return;
    }
    // Tested before the record enters the map, because a record's time sets the cutoff for the
    // others: one far in the future would push out all the held records and undo the sorting.
    const QString implausible = implausibleRecordTime(header, t, now);
    if (!implausible.isEmpty()) {
        refuseRecord(implausible);
        return;
    }
    logOpenRefusals();
    m_heldRecords.emplace(t, record);
    // Bounds the memory when records arrive without their times moving on. The oldest leaves
    // early, and it is taken out before the signal, as a receiver may stop the driver and empty
    // the map.
    if (m_heldRecords.size() > kMaxHeldRecords) {
        const PackedRawRecordPointer oldest = m_heldRecords.begin()->second;
        m_heldRecords.erase(m_heldRecords.begin());
        emit gotPackedRecord(oldest);
    }
    // Records are held for one second of record time so that late ones can be put in order. With
    // records at 10.0 s and 10.4 s held, one at 11.2 s sets the cutoff to 10.2 s and releases the
    // first alone.
    releaseHeldRecords(t - boost::posix_time::seconds(1));
}

// Emits the held records older than `cutoff`, oldest first. A cutoff of plus infinity empties the
// map.
void KelmarInstrument::releaseHeldRecords(const ptime &cutoff)
{
    // Each pair of neighbours is compared once, when the earlier of the two is released.
    std::vector<PackedRawRecordPointer> released;
    PackedRawRecordPointer previous;
    auto it = m_heldRecords.begin();
    for (; it != m_heldRecords.end(); ++it) {
        const PackedRawRecord &record = *it->second;
        if (previous &&
            (previous->opmode != record.opmode || previous->settled != record.settled)) {
            LOG_TRACE() << QStringLiteral("record state change %1 %2")
                               .arg(record.opmode)
                               .arg(record.settled);
            // The condition around this has found a difference in opmode or in the settled flag.
            // With both records settled it must be the opmode, so it changed without an unsettled
            // record in between.
            if (previous->settled && record.settled) {
                m_logger.log(Log::Level::Warning,
                             QStringLiteral("Record opmode chaged without settling: %1 -> %2")
                                 .arg(previous->opmode)
                                 .arg(record.opmode));
            }
        }
        // The test comes after the comparison above, so the last record released is still compared
        // with the first one that stays.
        if (it->first >= cutoff) {
            break;
        }
        released.push_back(it->second);
        previous = it->second;
    }
    // Taken out of the map before any is emitted: a receiver may stop the driver, which empties it.
    m_heldRecords.erase(m_heldRecords.begin(), it);
    for (const PackedRawRecordPointer &record : released) {
        emit gotPackedRecord(record);
    }
}

// ---- control, state values, variables, last values ----------------------------------------

void KelmarInstrument::emitControlling(const QVariant &value)
{
    emit newStateValues(
        StateValueList{{QStringLiteral("i_am_controlling"), value, QString(), ptime()}});
}

void KelmarInstrument::onRecordNotification(const QVariantMap &message)
{
    // The measured data arrives in the binary frames that handleRecord reads; this text message
    // needs nothing but its reply.
    acknowledge(message);
}

void KelmarInstrument::onLogNotification(const QVariantMap &message)
{
    const QVariantMap params = message.value(kParams).toMap();
    const QString text = params.value(QStringLiteral("text")).toString();
    if (text.isEmpty()) {
        return;
    }
    // Acknowledged before the limit is applied, so the instrument gets its reply even for lines
    // that are dropped below.
    acknowledge(message);
    // An instrument that floods its log would otherwise fill the day log: a window of limited
    // lines starts with the first line after the last window ended.
    if (!m_deviceLogWindow.isValid() ||
        m_deviceLogWindow.elapsed() >= qint64(m_tuning.deviceLogWindowMs)) {
        endDeviceLogWindow();
        m_deviceLogWindow.start();
    }
    if (m_deviceLogLinesInWindow >= m_tuning.deviceLogLines) {
        // The first dropped line arms a timer for the rest of the window, so the summary appears
        // even if the instrument falls silent. In a window of 10,000 ms with 4,000 ms gone, it
        // fires after 6,000 ms.
        if (m_deviceLogDropped++ == 0) {
            m_deviceLogWindowEnd.start(int(std::max<qint64>(0, qint64(m_tuning.deviceLogWindowMs) -
                                                                   m_deviceLogWindow.elapsed())));
        }
        return;
    }
    ++m_deviceLogLinesInWindow;
    Log::Entry entry;
    entry.level = Log::levelFromName(params.value(QStringLiteral("level")).toString());
    entry.source = params.value(QStringLiteral("source")).toString().left(kMaxDeviceLogChars);
    entry.message =
        text.size() > kMaxDeviceLogChars
            ? text.left(kMaxDeviceLogChars) +
                  QStringLiteral(" [%1 more characters cut]").arg(text.size() - kMaxDeviceLogChars)
            : text;
    entry.time = QDateTime::currentDateTime();
    emit newDeviceLogEntry(entry);
}

// Closes the window and reports the dropped lines, if there were any. It is called by the timer,
// by the first line after the window, and by stop; since it resets the count, a second call
// reports nothing.
void KelmarInstrument::endDeviceLogWindow()
{
    m_deviceLogWindowEnd.stop();
    // The count and the elapsed time are copied before the reset below, as the summary needs both
    // and an invalid timer has no elapsed time.
    const int dropped = m_deviceLogDropped;
    const qint64 windowMs = m_deviceLogWindow.isValid() ? m_deviceLogWindow.elapsed() : 0;
    m_deviceLogWindow.invalidate();
    m_deviceLogLinesInWindow = 0;
    m_deviceLogDropped = 0;
    if (dropped == 0) {
        return;
    }
    Log::Entry entry;
    entry.level = Log::levelNumber(Log::Level::Warning);
    entry.source = QStringLiteral("instrument");
    entry.message = QStringLiteral("Dropped %1 log lines from the instrument: more than %2 in %3 s")
                        .arg(dropped)
                        .arg(m_tuning.deviceLogLines)
                        .arg(double(windowMs) / 1000.0, 0, 'f', 1);
    entry.time = QDateTime::currentDateTime();
    emit newDeviceLogEntry(entry);
}

// The one place where m_hasControl becomes true. A message without has_control changes nothing,
// and repeated messages are filtered so that the signals mark real changes.
void KelmarInstrument::onControlChanged(const QVariantMap &message)
{
    acknowledge(message);
    const QVariantMap params = message.value(kParams).toMap();
    const QVariant has = params.value(QStringLiteral("has_control"));
    if (!has.isValid()) {
        return;
    }
    const QString name = params.value(QStringLiteral("controlling_name")).toString();
    const QString host = params.value(QStringLiteral("controlling_host")).toString();
    const bool named = params.contains(QStringLiteral("controlling_name"));
    if (has.toBool()) {
        // A repeated grant is ignored; acting on it would send all variables again and start the
        // runner once more.
        if (m_hasControl) {
            return;
        }
        m_logger.log(Log::Level::Notice,
                     QStringLiteral("Instrument is now controlled by this session"));
        // Set before onControlGained, because sendVariables and startOpmode do nothing without it.
        m_hasControl = true;
        onControlGained();
        emitControlling(true);
        emit controlStatusChanged(true);
        return;
    }
    if (!m_hasControl) {
        if (named) {
            m_logger.log(Log::Level::Warning,
                         QStringLiteral("Instrument is controlled by %1 from %2").arg(name, host));
        }
        return;
    }
    // The runner is stopped while control is still marked as held; it starts again when control
    // comes back.
    if (m_runner) {
        m_runner->stop();
    }
    m_hasControl = false;
    emitControlling(false);
    emit controlStatusChanged(false);
    m_logger.log(Log::Level::Warning,
                 named ? QStringLiteral("Instrument control lost to %1 from %2").arg(name, host)
                       : QStringLiteral("Instrument control lost"));
}

void KelmarInstrument::onControlGained()
{
    // The stored values go out before the runner starts, so the instrument has its settings before
    // the first opmode is requested. This also makes up for changes that sendVariables dropped
    // while control was missing.
    if (m_varStore) {
        sendVariables(m_varStore->values());
    }
    if (m_runner) {
        m_runner->start();
    }
}

void KelmarInstrument::onStateValues(const QVariantMap &message)
{
    emit newStateValues(readStateValues(message.value(kParams).toList()));
}

// The times in the list are instrument nanoseconds and are converted by m_clock, which gives
// not-a-date-time until it has its first sample. Entries without a time share one reading of the
// computer's clock.
StateValueList KelmarInstrument::readStateValues(const QVariantList &list) const
{
    StateValueList values;
    values.reserve(std::size_t(list.size()));
    const ptime now = m_computerClock.read().calendar;
    for (const QVariant &element : list) {
        const QVariantMap map = element.toMap();
        StateValue value;
        value.value = map.value(QStringLiteral("value"));
        value.name = map.value(QStringLiteral("name")).toString();
        value.type = map.value(QStringLiteral("type")).toString();
        const auto time = map.find(QStringLiteral("time"));
        value.time = time != map.end() ? m_clock.toPcTime(time->toLongLong()) : now;
        values.push_back(value);
    }
    return values;
}

void KelmarInstrument::requestVariable(const QString &name, const QVariant &value)
{
    sendVariables(QVariantMap{{name, value}});
}

void KelmarInstrument::sendVariables(const QVariantMap &variables)
{
    // Without control or a connection the values are dropped here and not queued.
    if (!m_hasControl || !m_socket) {
        return;
    }
    // A setting must reach the instrument as it was set, so doubles keep every digit they need.
    request(
        QStringLiteral("set_var"), variables, [](unsigned, const QVariantMap &) {}, ReplyLife::Once,
        Wire::DoubleDigits::RoundTrip);
    QByteArray text;
    Wire::JsonWriteOptions options;
    options.digits = Wire::DoubleDigits::RoundTrip;
    if (Wire::writeJson(variables, text, options)) {
        m_logger.log(Log::Level::Debug,
                     QStringLiteral("Set variables: %1").arg(QString::fromUtf8(text)));
    }
}

// Replaces the store whose changes are sent on. The old one is disconnected first so that its
// changes no longer reach the instrument. Values already in the new store are not sent here but
// the next time control is gained.
void KelmarInstrument::setVarStore(std::shared_ptr<VarStore> store)
{
    if (m_varStore) {
        m_varStore->disconnect(this);
    }
    m_varStore = std::move(store);
    if (m_varStore) {
        connect(m_varStore.get(), &VarStore::valueChanged, this,
                &KelmarInstrument::requestVariable);
    }
}

// Chooses the variables whose last values the instrument should keep. Names missing from the
// settings are left out of the request and of `list` alike, so the two keep the same order, which
// later assigns the values to their variables.
void KelmarInstrument::reqSetStoreLastValues(const QStringList &variables)
{
    std::vector<std::shared_ptr<SystemVariable>> list;
    QVariantList names;
    for (const QString &name : variables) {
        const auto it = m_settings.variables.find(name);
        if (it != m_settings.variables.end()) {
            list.push_back(*it);
            names << name;
        }
    }
    request(QStringLiteral("set_store_last_values"), names,
            [this, list](unsigned, const QVariantMap &reply) {
                if (reply.contains(kError)) {
                    m_logger.log(Log::Level::Error,
                                 QStringLiteral("Instrument set_store_last_values error: %1")
                                     .arg(reply.value(kError).toMap().value(kMessage).toString()));
                    return;
                }
                m_logger.log(Log::Level::Info,
                             QStringLiteral("Command set_store_last_values successful!"));
                // The values of all variables lie one after another: sizes 3 and 1 give four
                // places, the first three for the first variable. They start as NaN, which marks a
                // value not yet received.
                std::size_t count = 0;
                for (const auto &variable : list) {
                    count += std::size_t(std::max(variable->size, 0));
                }
                // The layout changes after the instrument has confirmed it, and all three members
                // change under one lock, so lastValues never returns values that belong to another
                // list.
                QMutexLocker lock(&m_lastValueMutex);
                m_lastValueVariables = list;
                m_lastValueOpmode = -1;
                m_lastValues.assign(count, std::numeric_limits<double>::quiet_NaN());
            });
}

void KelmarInstrument::requestLastValues()
{
    // The values themselves come as a binary frame, which dispatchMessage hands to
    // handleLastValues.
    request(QStringLiteral("get_last_values"));
}

void KelmarInstrument::handleLastValues(const QByteArray &payload)
{
    const qsizetype length = payload.size();
    {
        QMutexLocker lock(&m_lastValueMutex);
        if (length < KelmarProtocol::kLastValuesHeaderSize) {
            m_logger.log(Log::Level::Warning, QStringLiteral("Too short last value record"));
        } else {
            // Byte 5 of the header holds the opmode's wire index, translated by the same table as
            // for records, with -1 for an unknown one.
            const int k = static_cast<std::uint8_t>(payload[5]);
            m_lastValueOpmode = k < m_opmodeTable.size() ? m_opmodeTable.at(k) : -1;
            std::size_t filled = 0;
            for (; filled < m_lastValues.size(); ++filled) {
                const qsizetype offset =
                    KelmarProtocol::kLastValuesHeaderSize + 8 * qsizetype(filled);
                // A short payload ends the filling at the last whole value. The places after it
                // keep what they held before.
                if (length < offset + 8) {
                    m_logger.log(Log::Level::Warning,
                                 QStringLiteral("Too short last value record"));
                    break;
                }
                m_lastValues[filled] = KelmarProtocol::readDouble(payload, int(offset));
            }
            // Reached after a complete filling with bytes left over, or after a short one that
            // ended with part of a value; both leave a payload longer than the values read.
            if (KelmarProtocol::kLastValuesHeaderSize + 8 * qsizetype(filled) < length) {
                m_logger.log(Log::Level::Warning, QStringLiteral("Too long last value record"));
            }
        }
    }
    // Emitted after the lock is released, so a receiver that calls lastValues directly does not
    // wait for a mutex its own thread holds. It is emitted for a record that was too short as
    // well.
    emit lastValueReceived();
}

KelmarInstrument::LastValues KelmarInstrument::lastValues() const
{
    // The three members are copied under one lock, so they belong to the same request and frame.
    QMutexLocker lock(&m_lastValueMutex);
    return LastValues{m_lastValueVariables, m_lastValues, m_lastValueOpmode};
}

// ---- discovery ----------------------------------------------------------------------------

QString KelmarInstrument::displayAddress(const QHostAddress &address)
{
    bool isV4 = false;
    // An IPv4 sender may be reported in its IPv6-mapped form; this shows it in the familiar dotted
    // form. True IPv6 addresses are shown unchanged.
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

quint16 KelmarInstrument::discoveryLocalPort() const
{
    return m_discoverySocket ? m_discoverySocket->localPort() : 0;
}

void KelmarInstrument::startDiscovery()
{
    // A running timer means that the search is already on, so repeated calls from connectDevice
    // send no extra broadcast.
    if (m_discoveryTimer.isActive() || m_state != InstrumentState::Connecting) {
        return;
    }
    if (!m_discoverySocket) {
        m_discoverySocket = new QUdpSocket(this);
        // The configured port is preferred. If it is taken, port 0 lets the system choose a free
        // one, and offers sent back to the sender's port still arrive.
        if (!m_discoverySocket->bind(QHostAddress::Any, m_tuning.discoveryListenPort,
                                     QAbstractSocket::DontShareAddress) &&
            !m_discoverySocket->bind(QHostAddress::Any, 0, QAbstractSocket::DontShareAddress)) {
            m_logger.log(Log::Level::Warning,
                         QStringLiteral("Instument discovery will fail! Unable to listen for "
                                        "incoming messages."));
        }
        connect(m_discoverySocket.data(), &QUdpSocket::readyRead, this,
                &KelmarInstrument::processDiscoverDatagram);
    }
    m_discoveryTimer.start();
    // The timer first fires after a full period, so the first broadcast is sent by hand.
    broadcastDiscover();
}

void KelmarInstrument::broadcastDiscover()
{
    QList<QHostAddress> targets;
    // The tuning may supply the targets itself. Otherwise the interfaces are read anew for each
    // broadcast, so a network that comes up during the search is included.
    if (m_tuning.broadcastTargets) {
        targets = m_tuning.broadcastTargets();
    } else {
        for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
            if (!(interface.flags() & QNetworkInterface::CanBroadcast)) {
                continue;
            }
            for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
                if (!entry.broadcast().isNull()) {
                    LOG_TRACE() << QStringLiteral("broadcast %1 %2")
                                       .arg(interface.name(), entry.broadcast().toString());
                    targets << entry.broadcast();
                }
            }
        }
    }
    QStringList shown;
    for (const QHostAddress &target : targets) {
        if (m_discoverySocket) {
            m_discoverySocket->writeDatagram(KelmarProtocol::kDiscover, target,
                                             m_tuning.discoveryPort);
        }
        shown << target.toString();
    }
    m_logger.log(Log::Level::Info,
                 QStringLiteral("Searching for %1 on the local network: %2 (%3)")
                     .arg(m_settings.instrumentId, shown.join(QStringLiteral(", ")))
                     .arg(discoveryLocalPort()));
}

void KelmarInstrument::processDiscoverDatagram()
{
    // All waiting datagrams are read in one go, because a UDP socket does not signal again while
    // datagrams are left unread.
    while (m_discoverySocket && m_discoverySocket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_discoverySocket->receiveDatagram();
        const QByteArray data = datagram.data();
        if (!data.startsWith(KelmarProtocol::kOffer)) {
            continue;
        }
        QVariant offer;
        // An offer is the kOffer prefix followed by a JSON object. One that cannot be read or
        // names another instrument is passed over without a log line.
        if (!Wire::readJson(data.mid(KelmarProtocol::kOffer.size()), offer) ||
            offer.toMap().value(QStringLiteral("instrument_id")).toString() !=
                m_settings.instrumentId) {
            continue;
        }
        const QHostAddress sender = datagram.senderAddress();
        const auto known =
            std::find_if(m_candidates.begin(), m_candidates.end(),
                         [&sender](const Candidate &c) { return c.hostAddress == sender; });
        if (known != m_candidates.end()) {
            // A known address proves itself alive and gets its full number of attempts back. It
            // does not count against the limit on new addresses.
            known->score = 0;
            if (!m_reconnectTimer.isActive() && !m_socket &&
                m_state == InstrumentState::Connecting) {
                m_reconnectTimer.start(m_tuning.offerDelayMs);
            }
            continue;
        }
        // Asked before room is made in the list, so a flood of offers from new addresses can
        // displace no more than kMaxNewCandidates entries per window.
        if (!admitNewCandidate()) {
            continue;
        }
        if (int(m_candidates.size()) >= kMaxCandidates) {
            // The list is full: the worst candidate that is not in use makes room.
            auto worst = m_candidates.end();
            for (auto it = m_candidates.begin(); it != m_candidates.end(); ++it) {
                // The strict comparison keeps the first of equals: with scores 0, -3, -5, -5 the
                // first -5 is removed.
                if (!it->current && (worst == m_candidates.end() || it->score < worst->score)) {
                    worst = it;
                }
            }
            if (worst == m_candidates.end()) {
                continue;
            }
            m_candidates.erase(worst);
        }
        // Behind every candidate waiting for its turn: the front is the one tried last.
        m_candidates.insert(m_candidates.empty() ? m_candidates.end()
                                                 : std::next(m_candidates.begin()),
                            Candidate{m_tuning.instrumentPort, sender, 0, false});
        // A pending attempt is never postponed: the new candidate waits for its turn.
        if (m_state == InstrumentState::Connecting && !m_reconnectTimer.isActive() && !m_socket) {
            m_reconnectTimer.start(m_tuning.offerDelayMs);
        }
        m_logger.log(Log::Level::Info, QStringLiteral("Found %1 at address %2")
                                           .arg(m_settings.instrumentId, displayAddress(sender)));
    }
}

// Drops the candidates that have used up their attempts and moves the one to be tried next to the
// front, where connectDevice takes it.
void KelmarInstrument::pruneCandidates()
{
    m_candidates.remove_if([](const Candidate &c) { return c.score < -10 && !c.current; });
    if (m_candidates.size() >= 2) {
        // The list is a ring read from the back: the front was tried last. The instrument last
        // connected to takes every other attempt, however many others offer themselves.
        const auto current = std::find_if(m_candidates.begin(), m_candidates.end(),
                                          [](const Candidate &c) { return c.current; });
        // With A, B, C and none current, the back moves to the front each time: C, then B, then A.
        // With A current and just tried, the order is C, A, B, A.
        const auto next = current != m_candidates.end() && !m_lastTriedCurrent
                              ? current
                              : std::prev(m_candidates.end());
        m_candidates.splice(m_candidates.begin(), m_candidates, next);
    }
    // Remembered for the next call, since the front is the one about to be tried. This is what
    // makes the current candidate alternate with the others.
    m_lastTriedCurrent = !m_candidates.empty() && m_candidates.front().current;
}

// Limits how many new addresses are taken per window. A window opens with the first new address
// after the last one ended, so quiet times do not save up a larger allowance.
bool KelmarInstrument::admitNewCandidate()
{
    if (!m_offerWindow.isValid() ||
        m_offerWindow.elapsed() >= qint64(m_tuning.newCandidateWindowMs)) {
        endOfferWindow();
        m_offerWindow.start();
    }
    if (m_newCandidatesInWindow < kMaxNewCandidates) {
        ++m_newCandidatesInWindow;
        return true;
    }
    // The first offer ignored arms a timer for the rest of the window, so the summary is logged
    // even if no further offer comes.
    if (m_offersIgnored++ == 0) {
        m_offerWindowEnd.start(int(
            std::max<qint64>(0, qint64(m_tuning.newCandidateWindowMs) - m_offerWindow.elapsed())));
    }
    return false;
}

// Closes the window, then logs how many offers were ignored. stop may call it early, so the log
// gives the time that really passed, not the configured length.
void KelmarInstrument::endOfferWindow()
{
    m_offerWindowEnd.stop();
    const int ignored = m_offersIgnored;
    const qint64 windowMs = m_offerWindow.isValid() ? m_offerWindow.elapsed() : 0;
    m_offerWindow.invalidate();
    m_newCandidatesInWindow = 0;
    m_offersIgnored = 0;
    if (ignored == 0) {
        return;
    }
    m_logger.log(Log::Level::Warning,
                 QStringLiteral("Ignored %1 offers for %2 from new addresses: more than %3 new "
                                "addresses in %4 s")
                     .arg(ignored)
                     .arg(m_settings.instrumentId)
                     .arg(kMaxNewCandidates)
                     .arg(double(windowMs) / 1000.0, 0, 'f', 1));
}

} // namespace Spectrometer

#include "moc_kelmar_instrument.cpp"
