#include "measurement/dravik/device.h"
#include "measurement/dravik/sim/board_simulator.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <chrono>

#include <signal.h>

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

struct FreezeCase
{
    const char *name;
    int periodMs;
    int freezeMs;
    bool resultsLost; // the freeze outlasts what the board's output buffer holds
};

// One measured channel: a result frame is 11 bytes, so the buffer holds 372 results.
const FreezeCase kFreezeCases[] = {
    {"buffered_results_come_late", 20, 1500, false},
    {"results_beyond_the_buffer_are_lost", 2, 1500, true},
};

class FrozenBoard : public ::testing::TestWithParam<FreezeCase>
{
};

// A real board's counter runs on its own oscillator whatever the computer does: a simulator
// frozen (SIGSTOP, as a machine too busy to run it) still reports in its counter the time
// that passed, and its results keep the board's spacing.
TEST_P(FrozenBoard, KeepsBoardTimeWithRealTime)
{
    const FreezeCase &c = GetParam();
    QProcess sim;
    sim.start(QStringLiteral(DRAVIK_SIM_PROGRAM),
              {QStringLiteral("--period"), QString::number(c.periodMs), QStringLiteral("--quiet")});
    ASSERT_TRUE(sim.waitForStarted(5000));
    ASSERT_TRUE(sim.waitForReadyRead(5000));
    const QString path = QString::fromLocal8Bit(sim.readLine()).trimmed();
    {
        const Dravik::ScopedDeviceTimeouts patience;
        Dravik::Device device(path, 3);
        ASSERT_EQ(device.tickFrequency(), 10'000u); // 0.1 ms per tick
        const int ticksPerResult = c.periodMs * 10;
        device.resetChannels(1, 0);
        device.startMeasurement();
        int last = device.getResult().values[0];
        QElapsedTimer sinceFirst;
        sinceFirst.start();

        ASSERT_EQ(::kill(static_cast<pid_t>(sim.processId()), SIGSTOP), 0);
        QThread::msleep(static_cast<unsigned long>(c.freezeMs)); // the freeze itself
        ASSERT_EQ(::kill(static_cast<pid_t>(sim.processId()), SIGCONT), 0);

        // The board's time catches up with the computer's once what it owes is read; a board
        // that lost its frozen time lags by the whole freeze for good. Read at most three
        // seconds' worth of results past the freeze; the host may read each a little late.
        constexpr qint64 kSlackMs = 500;
        std::int64_t ticks = 0;
        bool caughtUp = false;
        QVector<int> steps;
        const int limit = (c.freezeMs + 3000) / c.periodMs;
        for (int i = 0; i < limit && !caughtUp; ++i) {
            const int counter = device.getResult().values[0];
            const int step = (counter - last + 65536) % 65536;
            last = counter;
            ticks += step;
            if (step != ticksPerResult) {
                steps << step;
            }
            caughtUp = ticks / 10 >= sinceFirst.elapsed() - kSlackMs;
        }
        EXPECT_TRUE(caughtUp) << "board time " << ticks / 10 << " ms, real time "
                              << sinceFirst.elapsed() << " ms";
        EXPECT_LE(ticks / 10, sinceFirst.elapsed() + kSlackMs) << "the board ran ahead";
        if (c.resultsLost) {
            // The lost results show as a gap in the counter, a whole number of periods.
            ASSERT_FALSE(steps.isEmpty());
            for (const int step : steps) {
                EXPECT_EQ(step % ticksPerResult, 0) << step;
            }
        } else {
            EXPECT_TRUE(steps.isEmpty()) << "a result went missing";
        }
    }
    sim.terminate();
    ASSERT_TRUE(sim.waitForFinished(5000));
}

INSTANTIATE_TEST_SUITE_P(DravikSimProgram, FrozenBoard, ::testing::ValuesIn(kFreezeCases),
                         [](const ::testing::TestParamInfo<FreezeCase> &param) {
                             return std::string(param.param.name);
                         });

// A slow line, 1000 bytes per second, so that each byte takes a millisecond.
Dravik::BoardSettings slowLine()
{
    Dravik::BoardSettings settings;
    settings.firmwareLevel = 4;
    settings.name = QByteArray(200, 'N');
    settings.resultPeriodMs = 20;
    settings.lineBytesPerSecond = 1000;
    return settings;
}

TEST(BoardLineRate, CarriesTheHostsCommandsNoFasterThanTheRate)
{
    const Dravik::ScopedDeviceTimeouts patience;
    Dravik::BoardSimulator board(slowLine());
    Dravik::Device device(board.slavePath(), 3);
    device.resetChannels(1, 0);
    device.startMeasurement();

    // 50 commands of 8 bytes each: the last reaches the board 400 ms after the first is written,
    // and a result, made every 20 ms, finds at most 20 more bytes: 3 commands at most.
    constexpr int kCommands = 50;
    QElapsedTimer sinceWritten;
    sinceWritten.start();
    for (int i = 0; i < kCommands; ++i) {
        device.setDac(0, 1.0);
    }
    ASSERT_TRUE(board.waitForCommands(7, kCommands, std::chrono::minutes(1)));
    EXPECT_GE(sinceWritten.elapsed(), kCommands * 8);
    int confirmed = 0;
    int most = 0;
    for (int i = 0; i < 500 && confirmed < kCommands; ++i) {
        const int processed = device.getResult().values.last();
        confirmed += processed;
        most = std::max(most, processed);
    }
    EXPECT_EQ(confirmed, kCommands);
    EXPECT_LE(most, 3);
}

TEST(BoardLineRate, CarriesTheBoardsRepliesNoFasterThanTheRate)
{
    const Dravik::ScopedDeviceTimeouts patience;
    Dravik::BoardSimulator board(slowLine());
    Dravik::Device device(board.slavePath(), 3);
    // The request [15, 5] is a frame of 6 bytes; the reply [8, 5, 200 name bytes] one of
    // 202 + 12 inserted sums + 4 = 218 bytes.
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(device.getInfoData(5), QByteArray(200, 'N'));
    EXPECT_GE(timer.elapsed(), 6 + 218);
}

} // namespace
