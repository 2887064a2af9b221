#pragma once

// The remote server's open sessions in the order they were accepted, with the client number each
// is filed under, and the pushes that hand one frame to every session that wants it. Owns no
// session: the server makes and deletes them.

#include "remoteserver/remote_session.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QString>

#include <algorithm>
#include <utility>

namespace Spectrometer {

class SessionRegistry final
{
public:
    // Files the session under the next client number, which it is given (RemoteSession::clientId):
    // never 0 and never given twice in the server's life.
    quint64 add(RemoteSession *session);
    // Forgets the sessions that have gone.
    void removeGone();
    // Takes every entry out, gone ones too, for the server to delete what is left of them.
    QList<QPointer<RemoteSession>> takeAll() { return std::exchange(m_sessions, {}); }

    // Open sessions in the order they were accepted.
    QList<RemoteSession *> sessions() const;
    // Null when none was ever added.
    RemoteSession *newest() const
    {
        return m_sessions.isEmpty() ? nullptr : m_sessions.constLast().data();
    }
    // Local sessions that are not being dropped.
    int localSessions() const;
    // TCP sessions logged in as the user and not being dropped.
    int sessionsOf(const QString &user) const;

    // True when an open session wants what `wants` selects: records and log entries arrive
    // whether or not anyone streams them, so they are framed only then.
    template <typename Wants> bool isWanted(Wants wants) const
    {
        return std::any_of(m_sessions.cbegin(), m_sessions.cend(),
                           [&](const QPointer<RemoteSession> &s) { return s && wants(*s); });
    }
    // Hands the same frame to every session that wants it; false (sent to nobody) for an empty
    // frame, which is a message that could not be framed.
    template <typename Wants> bool push(const QByteArray &frame, Wants wants) const
    {
        if (frame.isEmpty()) {
            return false;
        }
        for (const QPointer<RemoteSession> &session : m_sessions) {
            if (session && wants(*session)) {
                session->writeRaw(frame);
            }
        }
        return true;
    }

private:
    QList<QPointer<RemoteSession>> m_sessions;
    quint64 m_lastClientId = 0;
};

} // namespace Spectrometer
