/*
 * Runs a driver against a simulator over a local TCP connection and records what gets logged on
 * the way. Setup loads the definition that both sides' settings are derived from, so a test starts
 * the simulator first, then makes the driver, which by default takes its address from the running
 * simulator. The wait helpers then turn the event loop until a condition holds. After that, the
 * lookup helpers read the captured log and the simulator's received requests.
 */
#pragma once

// A Kelmar driver and a simulated instrument from the fixture package, both on the test's
// thread, with the link's delays shortened and the log captured.

#include "measurement/kelmar/kelmar_instrument.h"
#include "measurement/kelmar/sim/kelmar_simulator.h"
#include "measurement/runtime/tests/kelmar_package.h"
#include "toval/logger.h"

#include <boost/signals2/connection.hpp>

#include <gtest/gtest.h>

#include <QTest>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace KelmarLinkFixture {

using namespace Spectrometer;

// Ten silent ticks of 50 ms restart the link: 0.5 s instead of 10 s.
inline KelmarLinkTuning fastTuning()
{
    KelmarLinkTuning tuning;
    tuning.watchdogPeriodMs = 50;
    // 300 ms is six watchdog ticks, so a missing greeting times out before the ten silent ticks
    // (500 ms) have passed.
    tuning.greetingTimeoutMs = 300;
    tuning.socketErrorDelayMs = 50;
    tuning.greetingTimeoutDelayMs = 100;
    tuning.greetingFailureDelayMs = 150;
    tuning.protocolFailureDelayMs = 250;
    tuning.watchdogDelayMs = 20;
    tuning.offerDelayMs = 20;
    tuning.discoveryPeriodMs = 500;
    tuning.discoveryListenPort = 0;
    return tuning;
}

class LinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        registerMeasurementMetaTypes();
        Log::registerMetaType();
        m_definition = KelmarPackage::loadDefinition(KelmarPackage::fixtureDir());
        m_logConnection = Log::rootLogger()->addListener([this](const Log::Entry &entry) {
            const std::lock_guard<std::mutex> lock(m_logMutex);
            m_log.push_back(entry);
        });
    }

    void TearDown() override
    {
        // The driver goes before its peer, and the listener last, so messages logged during both
        // destructions are still captured. The listener holds this fixture's pointer and a plain
        // signals2 connection does not disconnect itself, so leaving it connected would let later
        // log entries write into a destroyed fixture.
        m_driver.reset();
        m_sim.reset();
        m_logConnection.disconnect();
    }

    KelmarSimSettings simSettings() const
    {
        auto settings = KelmarSimSettings::fromDefinition(m_definition);
        settings.recordPeriodMs = 50;
        return settings;
    }

    KelmarSimulator &startSim(KelmarSimSettings settings)
    {
        // A second call replaces the simulator, and references returned earlier dangle.
        m_sim = std::make_unique<KelmarSimulator>(std::move(settings));
        return *m_sim;
    }
    KelmarSimulator &startSim() { return startSim(simSettings()); }

    KelmarInstrumentSettings instrumentSettings() const
    {
        return KelmarInstrumentSettings::fromDefinition(m_definition);
    }

    // A driver that connects to the simulator's TCP port without discovery.
    KelmarInstrument &makeDriver(QVariantMap configuration = {},
                                 KelmarLinkTuning tuning = fastTuning())
    {
        return makeDriver(instrumentSettings(), std::move(configuration), std::move(tuning));
    }

    KelmarInstrument &makeDriver(KelmarInstrumentSettings settings, QVariantMap configuration,
                                 KelmarLinkTuning tuning)
    {
        // Only an empty configuration gets the local address, and that needs a started simulator.
        // A non-empty one is used as given, with nothing merged in, so it must carry its own
        // address.
        if (configuration.isEmpty()) {
            configuration = {{"address", QStringLiteral("127.0.0.1:%1").arg(m_sim->tcpPort())},
                             {"auto_discover", false}};
        }
        m_driver = std::make_unique<KelmarInstrument>(std::move(settings));
        m_driver->setTuning(std::move(tuning));
        m_driver->setConfiguration(configuration, false, {});
        // Queued calls run only when events are processed; without this the caller would get the
        // driver before its settings had been synced.
        QCoreApplication::processEvents(); // the queued syncSettings
        return *m_driver;
    }

    bool waitFor(const std::function<bool()> &condition, int timeoutMs = 5000)
    {
        return QTest::qWaitFor(condition, timeoutMs);
    }

    bool waitForState(InstrumentState state, int timeoutMs = 5000)
    {
        // The state is polled between rounds of event processing, so one that is entered and left
        // within a single round can be missed.
        return waitFor([&] { return m_driver->state() == state; }, timeoutMs);
    }

    // Log entries whose message starts with `prefix`.
    int logCount(const QString &prefix) const
    {
        int n = 0;
        const std::lock_guard<std::mutex> lock(m_logMutex);
        for (const Log::Entry &entry : m_log) {
            n += entry.message.startsWith(prefix) ? 1 : 0;
        }
        return n;
    }

    // The simulator's wire index of a definition variable.
    int wireOf(const QString &name) const
    {
        for (const KelmarSimVariable &v : m_sim->settingsVariables()) {
            if (v.id == name) {
                return v.wireIndex;
            }
        }
        // No variable has that id.
        return -1;
    }

    int levelOf(const QString &prefix) const
    {
        const std::lock_guard<std::mutex> lock(m_logMutex);
        for (const Log::Entry &entry : m_log) {
            if (entry.message.startsWith(prefix)) {
                // The first matching entry decides, even if later ones have another level; -2
                // means none matched.
                return entry.level;
            }
        }
        return -2;
    }

    // Requests the simulator received with this method.
    QVector<QVariantMap> requestsOf(const QString &method) const
    {
        // The result is a copy in the simulator's order, so call again after waiting to see newer
        // requests.
        QVector<QVariantMap> found;
        for (const QVariantMap &r : m_sim->requests()) {
            if (r.value("method").toString() == method) {
                found << r;
            }
        }
        return found;
    }

    KelmarDefinition m_definition;
    std::unique_ptr<KelmarSimulator> m_sim;
    std::unique_ptr<KelmarInstrument> m_driver;
    // Mutable so that the const log readers can lock it.
    mutable std::mutex m_logMutex;
    std::vector<Log::Entry> m_log; // guarded by m_logMutex
    boost::signals2::connection m_logConnection;
};

} // namespace KelmarLinkFixture
