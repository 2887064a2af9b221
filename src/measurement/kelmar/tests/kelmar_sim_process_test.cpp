// kelmar-sim as a program of its own, as it runs next to a measurement.

#include "measurement/kelmar/tests/kelmar_link_fixture.h"

#include <QProcess>

namespace {

using namespace KelmarLinkFixture;

// Starts the simulator as a separate process for each test, while the driver under test runs in
// this one.
class KelmarSimProgram : public LinkTest
{
protected:
    void TearDown() override
    {
        // Also reached after a failed assertion, when the program may still be running; it is
        // asked to end and given 5 s.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            m_process.waitForFinished(5000);
        }
        LinkTest::TearDown();
    }

    QProcess m_process;
};

TEST_F(KelmarSimProgram, DriverMeasuresFromTheProgram)
{
    // Port 0 leaves the choice of a free port to the system, so that tests do not collide. The
    // real number is read from the program's first line.
    m_process.start(QStringLiteral(KELMAR_SIM_PATH),
                    {"--package", KelmarPackage::fixtureDir(), "--port", "0", "--udp-port", "0",
                     "--period", "50"});
    ASSERT_TRUE(m_process.waitForStarted(5000));
    ASSERT_TRUE(waitFor([&] { return m_process.canReadLine(); }));
    const QByteArray first = m_process.readLine().trimmed(); // "tcp <port>"
    ASSERT_TRUE(first.startsWith("tcp ")) << first.toStdString();
    // Skips the four characters of "tcp ", so "tcp 40123" gives "40123".
    const QString port = QString::fromLatin1(first.mid(4));

    makeDriver({{"address", QStringLiteral("127.0.0.1:") + port}, {"auto_discover", false}});
    int records = 0;
    QObject::connect(m_driver.get(), &AbstractInstrument::gotPackedRecord, m_driver.get(),
                     [&records] { ++records; });
    m_driver->start();
    ASSERT_TRUE(waitForState(InstrumentState::Measuring));
    // Several records are awaited, so that one packet at the start is not enough to pass.
    ASSERT_TRUE(waitFor([&] { return records >= 3; }));
    EXPECT_TRUE(m_driver->hasControl());

    m_process.terminate();
    ASSERT_TRUE(m_process.waitForFinished(5000));
    EXPECT_EQ(m_process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_process.exitCode(), 0);
    // With its peer gone, the driver must go back to connecting.
    ASSERT_TRUE(waitForState(InstrumentState::Connecting));
}

TEST_F(KelmarSimProgram, FaultsChosenOnTheCommandLine)
{
    m_process.start(QStringLiteral(KELMAR_SIM_PATH),
                    {"--package", KelmarPackage::fixtureDir(), "--port", "0", "--udp-port", "0",
                     "--greeting", "wrong"});
    ASSERT_TRUE(m_process.waitForStarted(5000));
    ASSERT_TRUE(waitFor([&] { return m_process.canReadLine(); }));
    const QString port = QString::fromLatin1(m_process.readLine().trimmed().mid(4));
    makeDriver({{"address", QStringLiteral("127.0.0.1:") + port}, {"auto_discover", false}});
    m_driver->start();
    // The wrong greeting has to be logged as a device that is not supported.
    ASSERT_TRUE(waitFor([&] { return logCount("Connection failure: Device not supported") == 1; }));
}

TEST_F(KelmarSimProgram, RefusesBadArguments)
{
    // In turn: no package, an unknown greeting, a size without its number, and a port above 65535.
    const QList<QStringList> cases{
        {"--port", "0"},
        {"--package", KelmarPackage::fixtureDir(), "--greeting", "rude"},
        {"--package", KelmarPackage::fixtureDir(), "--announce-size", "flow"},
        {"--package", KelmarPackage::fixtureDir(), "--port", "70000"},
    };
    for (const QStringList &arguments : cases) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        m_process.start(QStringLiteral(KELMAR_SIM_PATH), arguments);
        // The program is expected to end by itself, so nothing terminates it here.
        ASSERT_TRUE(m_process.waitForFinished(5000));
        EXPECT_EQ(m_process.exitCode(), 2);
        EXPECT_FALSE(m_process.readAllStandardError().isEmpty());
    }
}

} // namespace
