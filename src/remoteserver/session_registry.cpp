/*
 * Holds the sessions through guarded pointers, so a deleted session leaves a null entry that the
 * listing and the counts skip until removeGone() takes it out.
 */
#include "remoteserver/session_registry.h"

namespace Spectrometer {

quint64 SessionRegistry::add(RemoteSession *session)
{
    // Incremented before use, so the first session gets 1.
    const quint64 client = ++m_lastClientId;
    session->setClientId(client);
    m_sessions.append(session);
    return client;
}

void SessionRegistry::removeGone()
{
    // A null pointer equals the entry of any deleted session.
    m_sessions.removeAll(QPointer<RemoteSession>());
}

QList<RemoteSession *> SessionRegistry::sessions() const
{
    // These raw pointers don't turn null when a session is deleted, so the list must not be kept.
    QList<RemoteSession *> open;
    for (const QPointer<RemoteSession> &session : m_sessions) {
        if (session) {
            open.append(session.data());
        }
    }
    return open;
}

int SessionRegistry::localSessions() const
{
    int local = 0;
    for (RemoteSession *session : sessions()) {
        local += session->isLocal() && !session->isDropped() ? 1 : 0;
    }
    return local;
}

int SessionRegistry::sessionsOf(const QString &user) const
{
    int count = 0;
    for (const QPointer<RemoteSession> &session : m_sessions) {
        // The null check comes first, as the later ones dereference the entry.
        count += session && !session->isLocal() && !session->isDropped() && session->isLoggedIn() &&
                         session->user() == user
                     ? 1
                     : 0;
    }
    return count;
}

} // namespace Spectrometer
