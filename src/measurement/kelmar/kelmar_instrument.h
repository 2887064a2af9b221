#pragma once

// The driver of a Kelmar instrument: the framed JSON and binary link over TCP or a local socket,
// discovery over UDP, the record stream and its clock, control, variables and the opmode cycle.
// Lives on an event-loop thread of its own and never blocks it.

#include "measurement/runtime/abstract_instrument.h"
#include "measurement/runtime/connection_attempts.h"
#include "measurement/kelmar/kelmar_clock.h"
#include "measurement/kelmar/kelmar_protocol.h"
#include "measurement/kelmar/kelmar_settings.h"
#include "measurement/runtime/opmode_runner.h"
#include "toval/computer_clock.h"
#include "toval/logger.h"
#include "wire/frame.h"
#include "wire/json.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QAbstractSocket>
#include <QHash>
#include <QHostAddress>
#include <QIODevice>
#include <QLocalSocket>
#include <QMutex>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QUdpSocket>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <vector>

namespace Spectrometer {

class VarStore;

class KelmarInstrument : public AbstractInstrument
{
    Q_OBJECT

public:
    // At most this many records wait in the holding map; beyond it the oldest is released.
    static constexpr std::size_t kMaxHeldRecords = 10'000;
    // At most this many discovery candidates are kept, and at most kMaxNewCandidates addresses
    // become candidates in each window of KelmarLinkTuning::newCandidateWindowMs: offers from
    // ever new addresses neither fill the day log nor keep the list churning.
    static constexpr int kMaxCandidates = 8;
    static constexpr int kMaxNewCandidates = 8;
    // A greeting line longer than this is refused without waiting for its end.
    static constexpr int kMaxGreetingBytes = 256;

    // Record times are checked before a record is held, so that no record is filed under a day
    // it does not belong to. A record is measured before it is sent, so its time may lie at most
    // kRecordAfterSendNs after its send time on the instrument clock (slack for an instrument
    // that rounds), and at most kRecordBehindNs before it: a record an hour old when sent is no
    // live record, and the hour leaves room for records stamped at the start of long
    // integrations. On the computer's clock the converted time may lie at most kRecordAheadUs
    // ahead of the moment of receipt (the clock's own tolerance of 1 s for deviating samples
    // plus that slack) and at most kRecordBehindNs behind it. A time outside either window, or
    // one the clock cannot convert, refuses the record; the first refusal is logged at once,
    // later ones at most once per kRefusalLogPeriodMs with their count, and a count still open
    // when records are good again is logged then.
    static constexpr std::int64_t kRecordAfterSendNs = 2'000'000'000;
    static constexpr std::int64_t kRecordBehindNs = 3600LL * 1'000'000'000;
    static constexpr std::int64_t kRecordAheadUs = 5'000'000;
    static constexpr int kRefusalLogPeriodMs = 60'000;
    // A line of the instrument's log longer than this is cut, and says how much was cut.
    static constexpr int kMaxDeviceLogChars = 1000;

    struct Candidate
    {
        quint16 port = 0;
        QHostAddress hostAddress;
        int score = 0;
        bool current = false;
    };

    explicit KelmarInstrument(KelmarInstrumentSettings settings, QObject *parent = nullptr);
    ~KelmarInstrument() override;

    // Call before start; the defaults are the protocol's own delays and ports.
    void setTuning(KelmarLinkTuning tuning);
    // Where the driver and its opmode cycle read the computer's clocks (the system's unless
    // set); call before start. Tests set a clock that steps.
    void setComputerClock(Toval::ComputerClock clock);

    InstrumentState state() const override { return m_state; }
    QVariantMap configuration() const override;
    bool setConfiguration(const QVariantMap &configuration, bool checkExpected,
                          const QVariantMap &expected) override;

    // Each change of a stored variable is sent while this driver has control; the whole store
    // once on every gain of control.
    void setVarStore(std::shared_ptr<VarStore> store);

    // What the last stored-values message held; any thread.
    struct LastValues
    {
        std::vector<std::shared_ptr<SystemVariable>> variables;
        std::vector<double> values;
        int opmode = -1;
    };
    LastValues lastValues() const;

    // For tests and the status line; driver thread only.
    bool hasControl() const { return m_hasControl; }
    const QVector<int> &opmodeTable() const { return m_opmodeTable; }
    const QHash<int, std::shared_ptr<SystemVariable>> &variableTable() const
    {
        return m_variableTable;
    }
    const std::list<Candidate> &candidates() const { return m_candidates; }
    const KelmarClock &clock() const { return m_clock; }
    quint16 discoveryLocalPort() const;
    int pendingReplyCount() const { return m_pendingReplies.size(); }
    OpmodeRunner *runner() const { return m_runner; }

    // An IPv4-mapped IPv6 address in IPv4 form; any other as it is.
    static QString displayAddress(const QHostAddress &address);

signals:
    void lastValueReceived();
    void controlStatusChanged(bool haveControl);

public slots:
    void start() override;
    void stop() override;
    void setOffsetDisabled(bool a) override;
    void forceOffset() override;
    void measureSingleMode(const QString &opmodeName, int seconds) override;
    void measureSequence() override;
    void requestVariable(const QString &name, const QVariant &value) override;
    void requestLastValues();
    void connectDevice();
    void disconnectDevice();
    void socketConnected();
    void socketDisconnected();
    void socketReadyRead();
    // For both kinds of socket: the socket's own text says what went wrong.
    void socketError();
    void syncSettings();
    void startOpmode(const QString &opmodeName);
    void setOpmodeStatus(Spectrometer::OpmodeStatus status);
    void broadcastDiscover();
    void processDiscoverDatagram();
    void timeoutTick();
    void reqSetStoreLastValues(const QStringList &variables);

private:
    using ReplyHandler = std::function<void(unsigned id, const QVariantMap &reply)>;
    // Handlers stay until the connection closes; those of requests that repeat while a connection
    // lasts (keep-alive pings, opmode switches, variables) go with their reply, so the table does
    // not grow over months of one connection.
    enum class ReplyLife
    {
        UntilClosed,
        Once,
    };
    struct PendingReply
    {
        ReplyHandler handler;
        ReplyLife life = ReplyLife::UntilClosed;
    };
    using NotificationHandler = void (KelmarInstrument::*)(const QVariantMap &message);

    void setState(InstrumentState state);
    void restartAfter(int delayMs);
    // Ends a connection attempt that failed. The delay is for retrying the one configured
    // address; an address that only offered itself has not named itself as the instrument, so
    // while another candidate waits the next attempt follows at once, at most one a
    // socketErrorDelayMs.
    void attemptFailed(int delayMs);
    // Whether the attempt in progress is at a discovered address that has not yet named itself.
    bool attemptingDiscovered() const;
    void greetingTimeout();
    void readGreeting();
    void greetingAccepted();

    bool sendMessage(const QVariant &message, Wire::DoubleDigits digits = Wire::DoubleDigits::Six);
    void writeFrame(const QByteArray &payload);
    void acknowledge(const QVariantMap &notification);
    unsigned request(const QString &method, const QVariant &params = QVariant(),
                     ReplyHandler handler = nullptr, ReplyLife life = ReplyLife::UntilClosed,
                     Wire::DoubleDigits digits = Wire::DoubleDigits::Six);
    void sendPing(ReplyLife life);

    void dispatchMessage(const QByteArray &payload);
    void handleMetadata(const QVariantMap &reply);
    void resetMetadata();
    void connectionFailure(const QString &text);
    // One "Connecting to" line for the attempts ConnectionAttempts says.
    void logAttempt(const QString &text);
    void clearConnectionFailure();

    void handleRecord(const QByteArray &payload);
    void releaseHeldRecords(const boost::posix_time::ptime &cutoff);
    void syncClock(std::int64_t instrumentClock, const Toval::ClockReading &now);
    void malformedRecord(const QString &reason);
    // Why a record with these clock values, converted to t, cannot be filed; empty when it can.
    QString implausibleRecordTime(const KelmarProtocol::RecordHeader &header,
                                  const boost::posix_time::ptime &t,
                                  const boost::posix_time::ptime &now) const;
    void refuseRecord(const QString &reason);
    void logOpenRefusals();

    void handleLastValues(const QByteArray &payload);
    void onRecordNotification(const QVariantMap &message);
    void onLogNotification(const QVariantMap &message);
    // The line that counts the instrument's log lines dropped in the ended window, if any.
    void endDeviceLogWindow();
    void onControlChanged(const QVariantMap &message);
    void onStateValues(const QVariantMap &message);
    void onControlGained();
    void sendVariables(const QVariantMap &variables);
    StateValueList readStateValues(const QVariantList &list) const;
    void emitControlling(const QVariant &value);

    void startDiscovery();
    // Drops candidates that kept failing and brings the next one to try to the front: the
    // instrument last connected to on every other attempt, the others in turn between.
    void pruneCandidates();
    // Whether an offer from a new address may become a candidate in this window.
    bool admitNewCandidate();
    // The line that counts the offers ignored in the ended window, if any.
    void endOfferWindow();

    Log::Logger m_logger;
    const KelmarInstrumentSettings m_settings;
    KelmarLinkTuning m_tuning;
    InstrumentState m_state = InstrumentState::Stopped;

    QTimer m_reconnectTimer;
    QTimer m_watchdogTimer;
    QTimer m_greetingTimer;
    QTimer m_discoveryTimer;
    QTimer m_deviceLogWindowEnd;        // single shot: the end of a window with dropped lines
    Toval::Stopwatch m_deviceLogWindow; // since the first line of the window; invalid: none open
    int m_deviceLogLinesInWindow = 0;
    int m_deviceLogDropped = 0;
    int m_silentTicks = 0;
    int m_ticksSinceSent = 0;

    QPointer<QIODevice> m_socket; // a QLocalSocket or QTcpSocket, child of this driver
    bool m_inGreeting = false;
    bool m_greeted = false;
    QByteArray m_greeting;
    Wire::FrameReader m_frameReader;
    unsigned m_nextId = 1;
    QHash<unsigned, PendingReply> m_pendingReplies;
    QHash<QString, NotificationHandler> m_notificationHandlers;
    QVector<int> m_opmodeTable;
    QHash<int, std::shared_ptr<SystemVariable>> m_variableTable;
    int m_malformedRecords = 0; // this connection's; only the first is logged
    int m_unloggedRefusals = 0; // records refused for their time since the last line about them
    Toval::Stopwatch m_refusalLogged; // since the last line about refused records; invalid: none

    QString m_failureText;
    int m_failureCount = 0;
    // Since the instrument was last reached; of a run of attempts at one place only a few say
    // "Connecting to", at growing intervals.
    ConnectionAttempts m_attempts;
    boost::posix_time::ptime m_startTime;
    boost::posix_time::ptime m_failureSince;

    Toval::ComputerClock m_computerClock;
    KelmarClock m_clock;
    // By record time; each waits until a record one second newer has come, so that records leave
    // in time order. All leave at once when the clock is re-anchored or follows a step of the
    // computer's clock.
    std::map<boost::posix_time::ptime, PackedRawRecordPointer> m_heldRecords;

    mutable QMutex m_configMutex;
    QVariantMap m_configuration;              // guarded by m_configMutex
    KelmarLinkSettings m_pendingLinkSettings; // guarded by m_configMutex
    KelmarLinkSettings m_linkSettings;        // driver thread only
    QPointer<OpmodeRunner> m_runner;

    bool m_hasControl = false;
    bool m_streamLog = false;
    bool m_streamStateValues = false;
    bool m_streamRaw = false;
    std::shared_ptr<VarStore> m_varStore;

    mutable QMutex m_lastValueMutex;
    std::vector<std::shared_ptr<SystemVariable>>
        m_lastValueVariables;         // guarded by m_lastValueMutex
    std::vector<double> m_lastValues; // guarded by m_lastValueMutex
    int m_lastValueOpmode = -1;       // guarded by m_lastValueMutex

    QPointer<QUdpSocket> m_discoverySocket;
    std::list<Candidate> m_candidates;
    QHostAddress m_attemptAddress;     // the candidate of the connection attempt in progress
    Toval::Stopwatch m_attemptStarted; // since that attempt began
    bool m_lastTriedCurrent = false;
    QTimer m_offerWindowEnd;        // single shot: the end of a window with ignored offers
    Toval::Stopwatch m_offerWindow; // since the first new candidate of the window; invalid: none
    int m_newCandidatesInWindow = 0;
    int m_offersIgnored = 0;
};

} // namespace Spectrometer
