#include "measurement/dravik/device.h"
#include "measurement/dravik/sim/board_simulator.h"

#include <gtest/gtest.h>

#include <QProcess>

namespace {

// The program a developer runs by hand: it must print a path that a device can open.
TEST(DravikSimProgram, PrintsASlavePathThatADeviceCanProbe)
{
    QProcess sim;
    sim.start(QStringLiteral(DRAVIK_SIM_PROGRAM),
              {QStringLiteral("--level"), QStringLiteral("3"), QStringLiteral("--quiet")});
    ASSERT_TRUE(sim.waitForStarted(5000));
    ASSERT_TRUE(sim.waitForReadyRead(5000));
    const QString path = QString::fromLocal8Bit(sim.readLine()).trimmed();
    ASSERT_TRUE(path.startsWith(QStringLiteral("/dev/")));
    {
        const Dravik::ScopedDeviceTimeouts patience;
        Dravik::Device device(path, 3);
        EXPECT_EQ(device.firmwareLevel(), 3u);
        EXPECT_EQ(device.tickFrequency(), 10'000u);
    }
    sim.terminate();
    ASSERT_TRUE(sim.waitForFinished(5000));
    EXPECT_EQ(sim.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(sim.exitCode(), 0);
}

} // namespace
