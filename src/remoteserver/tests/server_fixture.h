#pragma once

// A started remote server over a small measurement description: TCP on 127.0.0.1 (any port),
// a local socket in a temporary folder, user "guest" with password "s3cret-Pa55". Captures the log.

#include "remote_client.h"

#include "remoteserver/remote_server.h"
#include "remoteserver/remote_session.h"

#include <boost/signals2/connection.hpp>

#include <gtest/gtest.h>

#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <mutex>

class ServerFixture : public ::testing::Test
{
protected:
    static constexpr const char *kPassword = "s3cret-Pa55";

    void SetUp() override;
    void TearDown() override;

    // Two electrometers, two parameters, opmodes ions, particles and offset, two groups and the
    // variants raw, block and 10s.
    static std::shared_ptr<Spectrometer::RecordMetadata> metadata();

    // Configures and starts m_server; call again after changing the configuration.
    void startServer();
    // Connected and greeted, or null (with a test failure).
    std::unique_ptr<RemoteClient> tcpClient();
    std::unique_ptr<RemoteClient> localClient();
    std::unique_ptr<RemoteClient> loggedInTcpClient();
    // The session accepted last; waits for it to appear. From then on its ticks come only from
    // the test's calls to tick().
    Spectrometer::RemoteSession *newestSession(int count);

    QStringList log();
    int logged(const QString &message) { return log().count(message); }

    QTemporaryDir m_dir;
    QString m_localName;
    std::shared_ptr<Spectrometer::UserInfoSource> m_users;
    std::unique_ptr<Spectrometer::RemoteServer> m_server;

private:
    boost::signals2::connection m_logConnection;
    std::mutex m_logMutex;
    QStringList m_log; // guarded by m_logMutex
};
