#pragma once

// A remote client's session: greets the client, keeps its login state and stream switches (read
// by the server when it pushes data), and carries out the client's requests, calling the
// instrument by method name in the instrument's own thread where a request needs it.

#include "remoteserver/remote_session_base.h"

#include <QMap>
#include <QPointer>

namespace Spectrometer {

class RemoteServer;

class RemoteSession final : public RemoteSessionBase
{
    Q_OBJECT

public:
    // A TCP client that has not logged in within this many ticks is dropped.
    static constexpr int kLoginDeadlineTicks = 30;

    // `server` is the parent and outlives the session; `socket` is deleted by the server.
    RemoteSession(Spectrometer::RemoteServer *server, QIODevice *socket, const QString &name,
                  bool loggedIn);

    bool isLoggedIn() const { return m_loggedIn; }
    bool streamsRaw() const { return m_streamRaw; }
    bool streamsAvg() const { return m_streamAvg; }
    // No request switches it on: clients cannot ask for the program log yet.
    bool streamsLog() const { return m_streamLog; }

public slots:
    // The instrument's answer to a script; every session gets every answer and keeps its own.
    void scriptResponse(int id, bool error, QVariant result);

protected:
    void handleMethod(const QString &method, const QVariantMap &request) override;
    void onTick() override;

private:
    void handleLogin(const QVariant &id, const QVariantMap &params);
    void handleSetStreamSettings(const QVariant &id, const QVariantMap &params);
    void handleExecuteScript(const QVariant &id, bool hasId, const QVariantMap &params);
    void handleReloadMeasurementScript(const QVariant &id);
    void handleGetDiagnosticFlags(const QVariant &id, const QVariantMap &params);
    void handleGetDataInfo(const QVariant &id);

    bool m_streamRaw = false;
    bool m_streamLog = false;
    bool m_streamAvg = false;
    bool m_loggedIn = false;
    int m_ticksWithoutLogin = 0;
    QPointer<Spectrometer::RemoteServer> m_server;
    bool m_scriptResultsConnected = false;
    // Instrument script id to the client's request id.
    QMap<int, QVariant> m_pendingScripts;
};

} // namespace Spectrometer
