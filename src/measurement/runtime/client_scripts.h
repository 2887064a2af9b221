#pragma once

// What an instrument that keeps script hooks offers the remote server besides its slots: scripts
// that name the client that sent them, and word that a client has gone, so that the hooks it set
// go with it. Called in the instrument's own thread; not part of the instrument's meta-object.

#include <QByteArray>
#include <QString>

namespace Spectrometer {

class ClientScripts
{
public:
    virtual ~ClientScripts() = default;

    // As the instrument's runScript(script, id), answered with its scriptResult; client is the
    // server's number for the client (never 0) and clientName its name in the log ("remote
    // client 127.0.0.1").
    virtual void runClientScript(const QByteArray &script, int id, quint64 client,
                                 const QString &clientName) = 0;
    // The client has gone, after every script of it that the server handed over.
    virtual void forgetClient(quint64 client) = 0;
};

} // namespace Spectrometer
