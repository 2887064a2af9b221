#pragma once

// A simulated Kelmar instrument: listens on TCP and, when named, on a local socket, greets each
// client, answers every request of the link, streams records, log lines and state values, and
// answers discovery datagrams. Runs in the thread that creates it, from its event loop.
//
// What the instrument does where the driver leaves the choice to it:
// - The clock counts nanoseconds of the computer's monotonic clock plus an offset; a restart
//   starts it again near zero, as a rebooted instrument would.
// - Control: the first client that sends "request_control" while nobody controls the instrument
//   gets it: the reply says has_control true and a "control_changed" notification with an id
//   follows. A later client is told who controls it. Control ends when its client disconnects.
// - "set_opmode" and "set_var" need control (else an error reply "Not in control"). An opmode
//   change marks the next two records as not settled and sends a "log" notification with an id.
// - Records: one 0x81 message per recordPeriodMs to each client that asked for "raw", holding every
//   variable of the metadata. Values: raw currents (names starting "i_") around 100 fA, voltages
//   ("u_") near 0 V, durations ("t_") the record period in seconds, "pressure" about 1013 hPa,
//   "flow" about 2 l/min, anything else about 1. Every tenth record a "state_values" notification
//   goes to clients that asked for "statevalues"; its "opmode" value carries the time the opmode
//   began.
// - "set_store_last_values" with an unknown name gets an error reply; "get_last_values" answers
//   with a 0x82 message of the current values of the stored list.
// - Requests it does not know get an error reply "Unknown method".

#include "measurement/runtime/kelmar_definition.h"
#include "wire/frame.h"

#include <QByteArray>
#include <QHostAddress>
#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QTimer>
#include <QUdpSocket>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <list>
#include <vector>

namespace Spectrometer {

struct KelmarSimVariable
{
    QString id;
    int wireIndex = 0;
    qlonglong size = 1; // as announced in the metadata (fault injection may make it absurd)
};

struct KelmarSimSettings
{
    QString instrumentId;
    QStringList opmodes;
    std::vector<KelmarSimVariable> variables;
    int recordPeriodMs = 100;
    QHostAddress address = QHostAddress::LocalHost;
    quint16 tcpPort = 0; // 0: any free port
    QString localName;   // local-socket name or path; empty: none
    bool discovery = true;
    quint16 udpPort = 0; // discovery port; 0: any free port

    // The definition's opmodes and raw variables, wire indexes counting from 1 in name order.
    static KelmarSimSettings fromDefinition(const KelmarDefinition &definition);
};

enum class GreetingFault
{
    None,
    Split,          // the first 7 bytes, then the rest 50 ms later
    Late,           // after greetingDelayMs
    Wrong,          // wrongGreeting instead
    Silent,         // nothing at all
    WithFrame,      // the greeting and a "log" notification frame in one write
    SplitWithFrame, // "KVLM/4.0\r", then "\n" and a "log" notification frame in one write
};

class KelmarSimulator final : public QObject
{
    Q_OBJECT

public:
    // Throws std::runtime_error when a listener cannot be opened.
    explicit KelmarSimulator(KelmarSimSettings settings, QObject *parent = nullptr);
    ~KelmarSimulator() override;

    quint16 tcpPort() const;
    quint16 udpPort() const;
    QString localServerName() const;
    const std::vector<KelmarSimVariable> &settingsVariables() const { return m_settings.variables; }
    std::int64_t clockNs() const;
    const QString &currentOpmode() const { return m_opmode; }
    QVariantMap variables() const { return m_vars; }
    // Every request received, in order.
    const QVector<QVariantMap> &requests() const { return m_requests; }
    // The clock the last record was stamped with (ns); valid from the first recordSent on.
    std::int64_t lastRecordClockNs() const { return m_lastRecordClockNs; }

    // Fault injection. Greeting faults apply to connections accepted afterwards.
    void setGreetingFault(GreetingFault fault, int delayMs = 0,
                          const QByteArray &wrongGreeting = QByteArrayLiteral("KVLM/3.0\r\n"));
    void setMute(bool mute); // no replies, notifications or records
    // While held, every frame for a client waits; on release all go out in one write, as a
    // client whose program was frozen finds them queued when it runs again.
    void setHeld(bool held);
    void corruptNextMessage();               // the next JSON message sent is cut in half
    void setInstrumentId(const QString &id); // as reported by "get_metadata"
    void setAnnouncedSize(const QString &variable, qlonglong size);
    void setRecordsEnabled(bool enabled);
    void jumpClock(std::int64_t ns); // the clock jumps by ns from now on
    void takeControlByOther(const QString &name, const QString &host);
    void giveControlBack(); // to the client that last asked for it
    // Closes every connection and starts the clock again near zero; listeners stay open.
    void restartInstrument();

    // Sent as they are to every greeted client, for malformed messages.
    void sendFrame(const QByteArray &payload);
    void sendRawBytes(const QByteArray &bytes);
    void sendNotification(const QString &method, const QVariant &params, int id = -1);
    // A 0x81 message of the current values at the current clock.
    QByteArray makeRecord(std::int64_t recordClockNs, int opmodeIndex, bool settled) const;

signals:
    void requestReceived(QVariantMap request);
    void clientConnected();
    void clientDisconnected();
    void recordSent();

private:
    struct Session
    {
        QPointer<QIODevice> socket;
        Wire::FrameReader reader;
        bool greeted = false;
        bool raw = false;
        bool log = false;
        bool stateValues = false;
        bool wantsControl = false;
        QString name;
        QString host;
        int notificationId = 0;
        QByteArray held; // frames waiting while the simulator holds its output
    };

    void accept(QIODevice *socket);
    void greet(Session *session);
    // The frame of a "log" notification with the text "greeted", sent with a greeting.
    static QByteArray greetingLogFrame();
    void readFrom(QIODevice *socket);
    void closed(QIODevice *socket);
    Session *sessionOf(QIODevice *socket);
    void handleRequest(Session &session, const QVariantMap &request);
    void reply(Session &session, const QVariant &id, const QVariant &result);
    void replyError(Session &session, const QVariant &id, const QString &message);
    void sendJson(Session &session, const QVariantMap &message);
    void sendPayload(Session &session, const QByteArray &payload);
    void notify(Session &session, const QString &method, const QVariant &params, bool withId);
    void grantControl(Session &session);
    void sendRecord();
    void answerDiscovery();
    QVariantList stateValues() const;
    std::vector<double> valuesOf(const KelmarSimVariable &variable) const;

    KelmarSimSettings m_settings;
    QTcpServer m_tcpServer;
    QLocalServer m_localServer;
    QUdpSocket m_udpSocket;
    QTimer m_recordTimer;
    std::list<Session> m_sessions;
    Session *m_controller = nullptr; // one of m_sessions, or null
    QString m_otherController;       // name of a controller outside this simulator
    QString m_otherHost;
    std::int64_t m_clockOffsetNs = 0;
    std::int64_t m_bootNs = 0;
    QString m_opmode;
    std::int64_t m_opmodeSinceNs = 0; // instrument clock when m_opmode began
    int m_unsettledRecords = 0;
    int m_recordsSent = 0;
    std::int64_t m_lastRecordClockNs = 0;
    QVariantMap m_vars;
    QStringList m_storedNames;
    QVector<QVariantMap> m_requests;

    GreetingFault m_greetingFault = GreetingFault::None;
    int m_greetingDelayMs = 0;
    QByteArray m_wrongGreeting;
    bool m_mute = false;
    bool m_held = false;
    bool m_corruptNext = false;
    QString m_reportedId;
    QMap<QString, qlonglong> m_announcedSizes;
};

} // namespace Spectrometer
