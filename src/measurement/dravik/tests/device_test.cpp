#include "measurement/dravik/device.h"

#include "measurement/dravik/sim/board_simulator.h"
#include "support/error_message.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <gtest/gtest.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QStringList>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

namespace {

using Dravik::BoardSettings;
using Dravik::BoardSimulator;
using Dravik::Device;
using Dravik::FrameFault;

// The probe ends at the first PONG, so tries the board does not need cost nothing; these cover
// the tests that keep the program's 100 ms wait for a PONG.
constexpr int kTries = 100;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

BoardSettings boardSettings(std::uint32_t level)
{
    BoardSettings settings;
    settings.firmwareLevel = level;
    settings.clockFrequency = 640'000; // tick frequency 10 kHz
    settings.lastErrorCode = 0xDEADBEEF;
    settings.lastErrorData = 7;
    settings.powerOnRegister = 0x5A;
    settings.name = QByteArrayLiteral("ORVO-7");
    settings.resultPeriodMs = 20; // 200 ticks per result
    return settings;
}

using TestSupport::messageOf;

QStringList payloadsHex(const QVector<Dravik::ProcessedCommand> &commands, int from = 0)
{
    QStringList out;
    for (int i = from; i < commands.size(); ++i) {
        out << QString::fromLatin1(commands[i].payload.toHex());
    }
    return out;
}

class DeviceTest : public ::testing::Test
{
protected:
    void connectBoard(std::uint32_t level = 5) { connectBoard(boardSettings(level)); }
    void connectBoard(const BoardSettings &settings)
    {
        m_board = std::make_unique<BoardSimulator>(settings);
        m_device = std::make_unique<Device>(m_board->slavePath(), kTries);
    }
    // Commands the board received after identification.
    QStringList commandsSince(int count) const
    {
        return payloadsHex(m_board->processedCommands(), count);
    }
    int commandCount() const { return m_board->processedCommands().size(); }

    // Every wait lasts until the board answers; a test of a time-out puts the program's own
    // timeouts in place around the wait that expires.
    Dravik::ScopedDeviceTimeouts m_patience;
    std::unique_ptr<BoardSimulator> m_board; // outlives the device
    std::unique_ptr<Device> m_device;
};

using Dravik::ScopedDeviceTimeouts;

struct LevelCase
{
    const char *name;
    std::uint32_t level;
    const char *queries; // the getInfo requests made while identifying
    bool ackAfterGetInfo;
    std::uint32_t errorCode;
    std::uint32_t errorData;
    int powerOnRegister;
    const char *deviceName;
    bool features; // power-on register, ramp and output limits
};

const LevelCase kLevels[] = {
    {"level1", 1, "0f01 0f02", true, 0, 0, -1, "", false},
    {"level2", 2, "0f01 0f02", false, 0, 0, -1, "", false},
    {"level3", 3, "0f01 0f02 0f03 0f04", false, 0xDEADBEEF, 7, -1, "", false},
    {"level4", 4, "0f01 0f02 0f03 0f04 0f05", false, 0xDEADBEEF, 7, -1, "ORVO-7", false},
    {"level5", 5, "0f01 0f02 0f06", false, 0xDEADBEEF, 7, 0x5A, "", true},
};

class Identification : public DeviceTest, public ::testing::WithParamInterface<LevelCase>
{
};

TEST_P(Identification, ReadsWhatTheFirmwareLevelOffers)
{
    const LevelCase &c = GetParam();
    connectBoard(c.level);
    EXPECT_EQ(m_device->firmwareLevel(), c.level);
    EXPECT_EQ(m_device->clockFrequency(), 640'000u);
    EXPECT_EQ(m_device->tickFrequency(), 10'000u);
    EXPECT_EQ(m_device->ackAfterGetInfo(), c.ackAfterGetInfo);
    EXPECT_EQ(m_device->lastErrorCode(), c.errorCode);
    EXPECT_EQ(m_device->lastErrorData(), c.errorData);
    EXPECT_EQ(m_device->powerOnRegister(), c.powerOnRegister);
    EXPECT_EQ(m_device->deviceName(), QByteArray(c.deviceName));
    EXPECT_EQ(m_device->hasPowerOnRegister(), c.features);
    EXPECT_EQ(m_device->hasRampLimit(), c.features);
    EXPECT_EQ(m_device->hasOutputLimits(), c.features);
    {
        // Found, the device waits as long as a command allows.
        const ScopedDeviceTimeouts program{Device::Timeouts()};
        EXPECT_EQ(m_device->timeoutMs(), 1000);
    }
    EXPECT_FALSE(m_device->isMeasuring());

    const auto commands = m_board->processedCommands();
    EXPECT_EQ(payloadsHex(commands).join(' '), QString::fromLatin1(c.queries));
    ASSERT_FALSE(commands.isEmpty());
    EXPECT_EQ(commands.first().beginByte, 0x32); // the running sum of "PING"
}

INSTANTIATE_TEST_SUITE_P(Levels, Identification, ::testing::ValuesIn(kLevels),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(DeviceTest, FindsTheBoardBehindGarbage)
{
    m_board = std::make_unique<BoardSimulator>(boardSettings(5));
    // Every PONG comes behind the garbage: a probe that refused it would never find the board.
    m_board->setGarbageBeforePong(QByteArray::fromHex("ff00123400040050"));
    m_device = std::make_unique<Device>(m_board->slavePath(), kTries);
    EXPECT_EQ(m_device->firmwareLevel(), 5u);
}

TEST_F(DeviceTest, IdentifiesPastPongsThatAnswerEarlierTriesLate)
{
    m_board = std::make_unique<BoardSimulator>(boardSettings(4));
    // Three times a try's 100 ms wait: the probe gives up on the first tries, takes a later try's
    // PONG, and the answers to the tries after it come while identification awaits its replies.
    m_board->setPongDelay(std::chrono::milliseconds(300));
    {
        const ScopedDeviceTimeouts program{Device::Timeouts()};
        m_device = std::make_unique<Device>(m_board->slavePath(), kTries);
    }
    EXPECT_EQ(m_device->firmwareLevel(), 4u);
    EXPECT_EQ(m_device->clockFrequency(), 640'000u);
    EXPECT_EQ(m_device->deviceName(), QByteArrayLiteral("ORVO-7"));
    EXPECT_EQ(payloadsHex(m_board->processedCommands()).join(' '),
              QStringLiteral("0f01 0f02 0f03 0f04 0f05"));

    // Both sums still in step: a command and a query after identification.
    m_device->resetChannels(2, 0);
    EXPECT_EQ(m_device->getInfo(2), 640'000u);
}

// A board held off the processor far longer than the program's 100 ms wait for a PONG: one try
// finds it all the same, because the test's timeouts wait for the answer.
TEST_F(DeviceTest, PatientTimeoutsWaitForALateAnswer)
{
    m_board = std::make_unique<BoardSimulator>(boardSettings(5));
    m_board->setPongDelay(std::chrono::milliseconds(1500));
    m_device = std::make_unique<Device>(m_board->slavePath(), 1);
    EXPECT_EQ(m_device->firmwareLevel(), 5u);
    EXPECT_EQ(m_board->pingCount(), 1);
}

TEST_F(DeviceTest, GivesUpOnASilentBoardAfterEveryTryAndReleasesThePort)
{
    m_board = std::make_unique<BoardSimulator>(boardSettings(5));
    m_board->setMute(true);
    {
        // The program's wait for a PONG; the byte wait of a found board a minute long.
        Device::Timeouts timeouts;
        timeouts.commandMs = 60'000;
        const ScopedDeviceTimeouts program{timeouts};
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(messageOf<Dravik::Error>([&] { Device(m_board->slavePath(), 2); }),
                  QStringLiteral("Device not responding."));
        // Each try waits 100 ms for an answer after its write, not the byte wait, which a try
        // that waited it could not have ended before.
        EXPECT_GE(timer.elapsed(), 2 * timeouts.probeAnswerMs);
        EXPECT_LT(timer.elapsed(), timeouts.commandMs);
    }

    m_board->setMute(false);
    Device device(m_board->slavePath(), 1);
    EXPECT_EQ(device.firmwareLevel(), 5u);
}

TEST_F(DeviceTest, ReportsAPortThatCannotBeOpened)
{
    const QString message =
        messageOf<Dravik::Error>([] { Device(QStringLiteral("/dev/dravik-absent"), 1); });
    EXPECT_EQ(message, QStringLiteral("Failed to open serial port /dev/dravik-absent: "
                                      "No such file or directory (code 1)"));
}

TEST_F(DeviceTest, NamesTheMissingAcknowledgementAfterTheFirstLevelOneReply)
{
    m_board = std::make_unique<BoardSimulator>(boardSettings(1));
    m_board->dropNextAck();
    const ScopedDeviceTimeouts program{Device::Timeouts()};
    EXPECT_EQ(messageOf<Dravik::Error>([&] { Device(m_board->slavePath(), kTries); }),
              QStringLiteral("Communication timeout (getFirmwareVersion)"));
}

TEST_F(DeviceTest, AwaitsAnAcknowledgementAfterEveryLevelOneGetInfo)
{
    connectBoard(1);
    EXPECT_EQ(m_device->getInfo(2), 640'000u);
    m_board->dropNextAck();
    const ScopedDeviceTimeouts program{Device::Timeouts()};
    EXPECT_EQ(messageOf<Dravik::Error>([&] { m_device->getInfo(2); }),
              QStringLiteral("Communication timeout (getInfo 2)"));
}

TEST_F(DeviceTest, SendsEachCommandsPayload)
{
    connectBoard(5);
    const int before = commandCount();

    m_device->resetChannels(2, 1);
    m_device->setChannel(0, 3, 4);
    m_device->setDigitalOutputs(0x1234);
    EXPECT_EQ(m_device->setDigitalOutputBits(0x00FF, 0x000F), 0x123F);
    EXPECT_EQ(m_device->digitalOutputs(), 0x123F);
    m_device->setFilter(127);
    m_device->setTimePadding(0x0102);
    m_device->setDac(1, 2.5);  // 32767.5 truncated
    m_device->setDac(1, 6.0);  // above 5 V: held at 65535
    m_device->setDac(1, -1.0); // below 0 V: held at 0
    m_device->setDac(1, kNaN);
    m_device->setControlChannel(0, 2, 1, 1.0, 0.5, -2.25, QStringLiteral("abc"), 2.5);
    m_device->setControlChannel(0, 2, 1, 1.0, 0.5, -2.25, QStringLiteral("A-label-of-20-chars"),
                                6.0);
    m_device->setControlTargets({0x1234}, {true});
    m_device->setLcdMessage(QByteArray(40, 'x'));
    m_device->setPowerOnRegister(0x1A5);
    EXPECT_EQ(m_device->powerOnRegister(), 0xA5);
    m_device->setControlRamp(0, 1, 0.5);
    m_device->periphInit();

    const QStringList expected = {
        "010201",
        "02000304",
        "041234",
        "04123f",
        "06017f",
        "05",
        "06030102",
        "07017fff",
        "0701ffff",
        "07010000",
        "07010000",
        // kp 1.0, ki 0.5, kd -2.25 as little-endian singles; 16-byte label; target 2.5 V
        "12000201"
        "0000803f"
        "0000003f"
        "000010c0"
        "61626320202020202020202020202020"
        "7fff",
        // label cut to 16 bytes; a target above 5 V is held at 65535
        "12000201"
        "0000803f"
        "0000003f"
        "000010c0"
        "412d6c6162656c2d6f662d32302d6368"
        "ffff",
        "0d001234",
        "13" + QString::fromLatin1(QByteArray(32, 'x').toHex()), // cut to 32 bytes
        "14a5",
        "150001"
        "0000003f",
        "05",
    };
    EXPECT_EQ(commandsSince(before), expected);
    EXPECT_EQ(m_board->dacCodes().value(1), 0);
}

TEST_F(DeviceTest, BuildsControlTargetsWithAbsentFlags)
{
    connectBoard(5);
    m_device->resetChannels(1, 3);
    const int before = commandCount();
    m_device->setControlTargets({0x1234, 0xFFFF, 0x00AB}, {true, false, true});
    EXPECT_EQ(commandsSince(before), QStringList{"0d"
                                                 "001234"
                                                 "010000"
                                                 "0000ab"});

    EXPECT_EQ(messageOf<Dravik::Error>([&] {
                  m_device->setControlTargets({1, 2}, {true, true});
              }),
              QStringLiteral("Invalid number of control channel targets."));
    EXPECT_EQ(messageOf<Dravik::Error>([&] {
                  m_device->setControlTargets({1, 2, 3}, {true, true});
              }),
              QStringLiteral("Invalid number of control channel targets."));
    EXPECT_EQ(commandCount(), before + 1);
}

TEST_F(DeviceTest, LimitsControlOutputsToTheDacRange)
{
    connectBoard(5);
    m_device->resetChannels(1, 1);
    struct Case
    {
        double lower, upper;
        const char *sent; // singles of limit × 65535 / 5, worked by hand
    };
    const Case cases[] = {
        {2, 9,
         "00cccc46"
         "00ff7f47"}, // 26214, 65535
        {4, 1,
         "00cc4c47"
         "00cc4c47"}, // 52428 twice
        {-1, 3,
         "00000000"
         "00991947"}, // 0, 39321
        {7, 9,
         "00ff7f47"
         "00ff7f47"}, // lower held at 5 V, upper raised only to it
        {-1, -2,
         "00000000"
         "00000000"}, // upper raised to the held lower 0 V
        {kNaN, kNaN,
         "00000000"
         "00ff7f47"}, // NaN: no limit on that side
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.lower << " " << c.upper);
        const int before = commandCount();
        m_device->setControlOutputLimits(0, c.lower, c.upper);
        EXPECT_EQ(commandsSince(before), QStringList{QStringLiteral("1600") + c.sent});
    }
}

TEST_F(DeviceTest, UsesTheOldCommandSetBelowLevelTwo)
{
    connectBoard(1);
    const int before = commandCount();
    m_device->setControlChannel(1, 0, 2, 1.0, 0.5, -2.25, QStringLiteral("longer"), 2.5);
    m_device->setLcdMessage("hello");
    m_device->setPowerOnRegister(3);
    EXPECT_EQ(commandsSince(before), QStringList{"0c010002"
                                                 "0000803f"
                                                 "0000003f"
                                                 "000010c0"
                                                 "6c6f6e6765"
                                                 "7fff"});
    EXPECT_EQ(m_device->powerOnRegister(), -1);
    EXPECT_EQ(messageOf<Dravik::Error>([&] { m_device->setControlRamp(0, 1, 1.0); }),
              QStringLiteral("Firmware does not support control channel ramp limiting."));
    EXPECT_EQ(messageOf<Dravik::Error>([&] { m_device->setControlOutputLimits(0, 1, 2); }),
              QStringLiteral("Firmware does not support control channel output limits."));
}

TEST_F(DeviceTest, ReportsEachWrongAcknowledgement)
{
    connectBoard(5);
    struct Case
    {
        const char *name;
        std::function<void(BoardSimulator &)> inject;
        QString message;
    };
    const Case cases[] = {
        {"refusal", [](BoardSimulator &b) { b.refuseNextCommand(-5); },
         QStringLiteral("Device error (setDac): code -5")},
        {"refusal_code_above_127", [](BoardSimulator &b) { b.refuseNextCommand(200); },
         QStringLiteral("Device error (setDac): code -56")},
        {"missing", [](BoardSimulator &b) { b.dropNextAck(); },
         QStringLiteral("Communication timeout (setDac)")},
        {"other_reply", [](BoardSimulator &b) { b.replaceNextFrame(QByteArray::fromHex("0102")); },
         QStringLiteral("Unexpected response from device (setDac)")},
        {"one_byte_refusal",
         [](BoardSimulator &b) { b.replaceNextFrame(QByteArray::fromHex("02")); },
         QStringLiteral("Unexpected response from device (setDac)")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.inject(*m_board);
        {
            // Only the missing acknowledgement runs into the wait.
            std::optional<ScopedDeviceTimeouts> program;
            if (c.message.startsWith(QStringLiteral("Communication timeout"))) {
                program.emplace(Device::Timeouts());
            }
            EXPECT_EQ(messageOf<Dravik::Error>([&] { m_device->setDac(0, 1.0); }), c.message);
        }
        m_device->setDac(0, 1.0); // the link carries on
    }
}

TEST_F(DeviceTest, RestartsBothSumsAfterAFramingErrorInAnAcknowledgement)
{
    connectBoard(5);
    struct Case
    {
        FrameFault fault;
        const char *text;
        int beginDelta; // corruption of the begin byte
        int endDelta;   // corruption of the end byte
    };
    const Case cases[] = {
        {FrameFault::BadEndSum, "Bad packet end checksum", 0, 1},
        // The rest of the broken frame is already there and shown (up to five more bytes).
        {FrameFault::BadBeginSum, "Bad packet begin checksum", 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        m_device->setDac(0, 1.0);
        const std::uint8_t sum = m_board->encoderSum();
        m_board->injectFrameFault(c.fault);
        // The acknowledgement frame: begin s, length 01 00, payload 01, end s + 2.
        QByteArray shown = QByteArray::fromHex("0001000100");
        shown[0] = static_cast<char>(sum + c.beginDelta);
        shown[4] = static_cast<char>(sum + 2 + c.endDelta);
        EXPECT_EQ(messageOf<Dravik::Error>([&] { m_device->setDac(0, 1.0); }),
                  QStringLiteral("Device communication failure (setDac): %1 [%2]")
                      .arg(QLatin1String(c.text), QString::fromLatin1(shown.toHex())));

        const int before = commandCount();
        m_device->setDac(0, 2.0);
        const auto commands = m_board->processedCommands();
        ASSERT_EQ(commands.size(), before + 1);
        EXPECT_EQ(commands.last().beginByte, 0);
    }
}

TEST_F(DeviceTest, ReportsABadInsertedSumWithItsPosition)
{
    BoardSettings settings = boardSettings(4);
    settings.name = QByteArray(20, 'A');
    connectBoard(settings);
    const std::uint8_t s = m_board->encoderSum();
    m_board->injectFrameFault(FrameFault::BadInsertedSum);
    // Reply [8, 5, 20 × 'A'] of 22 bytes. At offset 16 the sum is
    // s + 22 + 0 + 8 + 5 + 11 × 65 = s + 750 = s + 238 (mod 256); the board sends one more.
    const auto expected = static_cast<std::uint8_t>(s + 238);
    QByteArray shown;
    shown.append(static_cast<char>(s));
    shown.append(QByteArray::fromHex("16000805"));
    shown.append(QByteArray(11, 'A'));
    shown.append(static_cast<char>(expected + 1));
    shown.append(QByteArray(5, 'A')); // five of the bytes already there
    EXPECT_EQ(messageOf<Dravik::Error>([&] { m_device->getInfoData(5); }),
              QStringLiteral("Device communication failure (getInfo): Bad checksum at byte 17 "
                             "(%1 instead of %2), received 13 of 22 bytes [%3]")
                  .arg(expected + 1)
                  .arg(expected)
                  .arg(QString::fromLatin1(shown.toHex())));
    EXPECT_EQ(m_device->getInfoData(5), QByteArray(20, 'A'));
}

TEST_F(DeviceTest, RefusesWrongInformationReplies)
{
    connectBoard(5);
    m_board->replaceNextFrame(QByteArray::fromHex("0803000000"));
    EXPECT_EQ(messageOf<Dravik::Error>([&] { m_device->getInfo(3); }),
              QStringLiteral("Invalid response (getInfo 3)"));
    m_board->replaceNextFrame(QByteArray::fromHex("080200000000"));
    EXPECT_EQ(messageOf<Dravik::Error>([&] { m_device->getInfo(1); }),
              QStringLiteral("Invalid response (getInfo 1)"));
    m_board->replaceNextFrame(QByteArray::fromHex("020f"));
    EXPECT_EQ(messageOf<Dravik::Error>([&] { m_device->getInfoData(9); }),
              QStringLiteral("Invalid response (getInfo 9)"));
    m_board->replaceNextFrame(QByteArray::fromHex("0806010203"));
    EXPECT_EQ(messageOf<Dravik::Error>([&] { m_device->getResetInfo(); }),
              QStringLiteral("Invalid response (getResetInfo) 3"));
    m_board->injectFrameFault(FrameFault::BadEndSum);
    EXPECT_TRUE(messageOf<Dravik::Error>([&] { m_device->getInfo(1); })
                    .startsWith(QStringLiteral(
                        "Device communication failure (getInfo): Bad packet end checksum [")));
    EXPECT_EQ(m_device->getInfo(1), 5u);
    EXPECT_EQ(m_device->getResetInfo().toHex(), QByteArray("deadbeef000000075a"));
}

class MeasurementTest : public DeviceTest
{
protected:
    // Two measured channels and one control channel.
    void startMeasuring(std::uint32_t level = 5)
    {
        connectBoard(level);
        m_device->resetChannels(2, 1);
        m_device->startMeasurement();
    }
    // The board streams results on its own clock, so results sent before a fault was injected
    // may still wait on the line: reads results until one fails and returns its error (and how
    // long that last read took).
    QString firstResultError(qint64 *lastReadMs = nullptr)
    {
        return firstResultError([] {}, lastReadMs);
    }
    // As above, running beforeEachRead ahead of every read.
    QString firstResultError(const std::function<void()> &beforeEachRead,
                             qint64 *lastReadMs = nullptr)
    {
        for (int i = 0; i < 500; ++i) {
            beforeEachRead();
            QElapsedTimer timer;
            timer.start();
            const auto message =
                TestSupport::messageIfThrown<Dravik::Error>([&] { m_device->getResult(); });
            if (message) {
                if (lastReadMs) {
                    *lastReadMs = timer.elapsed();
                }
                return *message;
            }
        }
        ADD_FAILURE() << "every result read";
        return QStringLiteral("no error");
    }
};

TEST_F(MeasurementTest, RefusesResultsBeforeMeasurementMode)
{
    connectBoard(5);
    EXPECT_EQ(messageOf<Dravik::Error>([&] { m_device->getResult(); }),
              QStringLiteral("getResult() called while device not in measurement mode"));
}

TEST_F(MeasurementTest, ReadsAStreamOfResults)
{
    m_board = std::make_unique<BoardSimulator>(boardSettings(5));
    m_board->setSampleValue(0, 0x123456);
    m_board->setSampleValue(2, 0xFFFFFF);
    m_device = std::make_unique<Device>(m_board->slavePath(), kTries);
    m_device->resetChannels(2, 1);
    m_device->startMeasurement();
    EXPECT_TRUE(m_device->isMeasuring());
    EXPECT_EQ(m_device->pendingCommands(), 0);

    const auto before = boost::posix_time::microsec_clock::universal_time();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Dravik::Result r = m_device->getResult();
        // 20 ms at 10 kHz: the counter advances 200 ticks per result.
        EXPECT_EQ(r.values, (QVector<int>{200 * i, 0x123456, 0x800000, 0xFFFFFF, 0}));
        EXPECT_GE(r.taken.calendar, before);
    }

    // Commands are counted instead of awaited until a result reports them processed.
    m_device->setDac(0, 1.0);
    m_device->setDigitalOutputs(3);
    EXPECT_EQ(m_device->pendingCommands(), 2);
    int reported = 0;
    // Results already on the line report nothing: read until both commands are confirmed.
    for (int i = 0; i < 500 && reported < 2; ++i) {
        reported += m_device->getResult().values.last();
    }
    EXPECT_EQ(reported, 2);
    EXPECT_EQ(m_device->pendingCommands(), 0);
    EXPECT_EQ(m_board->dacCodes().value(0), 13107);

    EXPECT_EQ(messageOf<Dravik::Error>([&] { m_device->getInfo(1); }),
              QStringLiteral("Command not available during measurement mode."));
    EXPECT_EQ(messageOf<Dravik::Error>([&] { m_device->getInfoData(5); }),
              QStringLiteral("Command not available during measurement mode."));
    const int commands = commandCount();
    m_device->startMeasurement(); // already measuring: nothing is sent
    m_device->getResult();
    EXPECT_EQ(commandCount(), commands);
}

TEST_F(MeasurementTest, PassesTheCounterWrapAndAVoltageJumpThrough)
{
    m_board = std::make_unique<BoardSimulator>(boardSettings(5));
    m_board->setNextCounter(65400);
    m_board->addVoltageJump(1, -0x1000, 2);
    m_device = std::make_unique<Device>(m_board->slavePath(), kTries);
    m_device->resetChannels(2, 1);
    m_device->startMeasurement();
    QVector<int> counters;
    QVector<int> samples;
    for (int i = 0; i < 4; ++i) {
        const Dravik::Result r = m_device->getResult();
        counters << r.values[0];
        samples << r.values[2];
    }
    EXPECT_EQ(counters, (QVector<int>{65400, 64, 264, 464})); // 65600 − 65536 = 64
    EXPECT_EQ(samples, (QVector<int>{0x800000, 0x800000, 0x7FF000, 0x7FF000}));
}

TEST_F(MeasurementTest, ReportsEachBrokenResult)
{
    startMeasuring();
    m_device->getResult();

    m_board->shortenNextResult();
    EXPECT_EQ(firstResultError(),
              QStringLiteral("Wrong number of channels measured (unpackResult)"));
    m_board->replaceNextFrame(QByteArray::fromHex("0300000000000000000000000000"));
    EXPECT_EQ(firstResultError(),
              QStringLiteral("Wrong number of channels measured (unpackResult)"));
    m_board->replaceNextFrame(QByteArray::fromHex("01"));
    EXPECT_EQ(firstResultError(), QStringLiteral("Unexpected response from device (unpackResult)"));
    // The broken frame is the last until the host has met it: a host held off the processor
    // meanwhile would otherwise find the board's next results behind it and read them away with
    // the broken frame's rest.
    m_board->holdResults(true);
    m_board->injectFrameFault(FrameFault::BadEndSum);
    m_board->goSilentAfter(1);
    m_board->holdResults(false);
    EXPECT_TRUE(firstResultError().startsWith(
        QStringLiteral("Device communication failure (getResult): Bad packet end checksum [")));
    m_board->goSilentAfter(-1);
    EXPECT_EQ(m_device->getResult().values.size(), 5); // both sides restarted their sums

    m_board->goSilentAfter(1);
    const ScopedDeviceTimeouts program{Device::Timeouts()};
    qint64 waitedMs = 0;
    EXPECT_EQ(firstResultError(&waitedMs), QStringLiteral("Device not responding (unpackResult)"));
    EXPECT_GE(waitedMs, 1000 - 20); // the byte wait is 1 s; timers may round down a tick
}

TEST_F(MeasurementTest, FailsWhenMoreThanAHundredCommandsStayUnconfirmed)
{
    for (const int reported : {50, 49}) {
        SCOPED_TRACE(reported);
        m_device.reset();
        m_board = std::make_unique<BoardSimulator>(boardSettings(5));
        m_device = std::make_unique<Device>(m_board->slavePath(), kTries);
        m_device->resetChannels(1, 0);
        m_board->holdResults(true); // the first result comes after all 150 commands
        m_device->startMeasurement();
        for (int i = 0; i < 150; ++i) {
            m_device->setDac(0, 1.0);
        }
        EXPECT_EQ(m_device->pendingCommands(), 150);
        m_board->reportNextProcessedCount(reported);
        m_board->holdResults(false);
        if (reported == 50) {
            EXPECT_EQ(m_device->getResult().values.last(), 50);
            EXPECT_EQ(m_device->pendingCommands(), 100);
            // Ten results, 180 ms of the board's time: past the 104 ms a line at 115200 baud
            // takes to carry the 150 commands, after which every one of them counts.
            for (int i = 0; i < 10; ++i) {
                EXPECT_EQ(m_device->getResult().values.last(), 0);
            }
        } else {
            // The first result read once the line could have carried all 150 commands.
            EXPECT_EQ(firstResultError(), QStringLiteral("Device not receiving commands."));
        }
    }
}

TEST_F(MeasurementTest, FailsWhenTheBoardStopsTakingCommands)
{
    // Bytes at once on the pseudo-terminal, and at the pace of a line at 115200 baud.
    for (const int lineRate : {0, 11'520}) {
        SCOPED_TRACE(lineRate);
        m_device.reset();
        BoardSettings settings = boardSettings(5);
        settings.lineBytesPerSecond = lineRate;
        connectBoard(settings);
        m_device->resetChannels(2, 1);
        m_device->startMeasurement();
        m_device->getResult();
        m_board->ignoreCommands(true);
        int sent = 0;
        const QString error = firstResultError([&] {
            m_device->setDac(0, 1.0); // one command per result, as the driver sends its targets
            ++sent;
        });
        EXPECT_EQ(error, QStringLiteral("Device not receiving commands."));
        EXPECT_GT(sent, 100);
        EXPECT_EQ(m_device->pendingCommands(), sent);
    }
}

TEST_F(MeasurementTest, AHostBehindOnResultsKeepsItsCommandsCounted)
{
    startMeasuring();
    m_device->getResult();
    // The host is held off while the board makes four seconds of results; they wait on the line
    // and were all made before the commands the host sends while it reads them.
    const int made = m_board->resultCount();
    while (m_board->resultCount() < made + 200) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int confirmed = 0;
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        m_device->setDac(0, 1.0);
        ASSERT_NO_THROW(confirmed += m_device->getResult().values.last());
    }
    EXPECT_EQ(confirmed, 0);
    // Results made after the commands reached the board confirm every one of them.
    for (int i = 0; i < 500 && m_device->pendingCommands() > 0; ++i) {
        confirmed += m_device->getResult().values.last();
    }
    EXPECT_EQ(confirmed, 200);
    EXPECT_EQ(m_device->pendingCommands(), 0);
}

// At 115200 baud the line carries about 11.5 bytes a millisecond. A host that catches up a
// backlog of results sends a command per result in a burst that takes the line a few hundred
// milliseconds to carry; results the board makes meanwhile report only the commands that have
// reached it.
TEST_F(MeasurementTest, CommandsStillOnTheLineAreNotTakenForMissingOnes)
{
    BoardSettings settings = boardSettings(5);
    settings.lineBytesPerSecond = 11'520;
    connectBoard(settings);
    m_device->resetChannels(2, 1);
    m_device->startMeasurement();
    m_device->getResult();
    // Five seconds of results wait on the line while the host is held off.
    constexpr int kBacklog = 250;
    const int made = m_board->resultCount();
    while (m_board->resultCount() < made + kBacklog) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The backlog, then two seconds of results read as they come, with a control target per
    // result as the driver sends them: 8 bytes each, so the burst takes the line 174 ms.
    constexpr int kInPace = 100;
    int confirmed = 0;
    for (int i = 0; i < kBacklog + kInPace; ++i) {
        m_device->setControlTargets({0x1234}, {true});
        const auto error = TestSupport::messageIfThrown<Dravik::Error>(
            [&] { confirmed += m_device->getResult().values.last(); });
        ASSERT_FALSE(error) << error->toStdString() << " at read " << i << ": " << confirmed
                            << " of " << i + 1 << " commands confirmed before it, "
                            << m_device->pendingCommands() << " unconfirmed after it";
    }
    for (int i = 0; i < 500 && m_device->pendingCommands() > 0; ++i) {
        confirmed += m_device->getResult().values.last();
    }
    EXPECT_EQ(confirmed, kBacklog + kInPace);
    EXPECT_EQ(m_device->pendingCommands(), 0);
}

TEST_F(MeasurementTest, ANewProbeStopsTheStreamAndResynchronises)
{
    startMeasuring();
    m_device->setDac(0, 1.0); // leaves the sums in the middle of the stream
    m_device->getResult();
    m_device.reset();
    ASSERT_TRUE(m_board->isMeasuring());

    m_device = std::make_unique<Device>(m_board->slavePath(), kTries);
    EXPECT_FALSE(m_board->isMeasuring());
    EXPECT_GE(m_board->pingCount(), 2); // more when a try's answer came late
    m_device->resetChannels(1, 0);
    m_device->startMeasurement();
    EXPECT_EQ(m_device->getResult().values.size(), 3);
}

TEST_F(DeviceTest, ConvertsAdcCountsToVolts)
{
    connectBoard(5);
    struct Case
    {
        std::uint32_t raw;
        std::uint8_t channel;
        double volts; // worked by hand
    };
    const Case cases[] = {
        {1638, 4, 0.0},                          // (1638 / 3276 − 0.5) × 10
        {4095, 4, 7.5},                          // (1.25 − 0.5) × 10
        {1638, 4 | 8, 0.0},                      // bit value 4 wins over 8
        {32768, 8, 0.0},                         // 32768 / 65536 × 10 − 5
        {0, 8, -5.0},       {0, 0, -5.0},        // 24-bit
        {16777215, 0, 5.0}, {16777215, 19, 5.0}, // channel 19: 24-bit, never calibrated
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.raw << " on " << int(c.channel));
        EXPECT_NEAR(m_device->adcToVolts(c.raw, c.channel), c.volts, 1e-12); // rounding only
    }

    m_device->setAdcCoefficients(3, {0.1, 2.0});
    m_device->setAdcCoefficients(19, {0.1, 2.0}); // only warned about
    EXPECT_NEAR(m_device->adcToVolts(16777215, 3), 2 * 5.0 + 0.1, 1e-12);
    EXPECT_NEAR(m_device->adcToVolts(16777215, 19), 5.0, 1e-12);
    EXPECT_NEAR(m_device->adcToVolts(16777215, 2), 5.0, 1e-12);

    EXPECT_NEAR(Device::dacToVolts(65535), 5.0, 1e-12);
    EXPECT_NEAR(Device::dacToVolts(32767), 2.49996185, 1e-8); // 32767 × 5 / 65535, 8 digits
}

TEST_F(DeviceTest, ConvertsVoltsToCodesWithinTheChannelRange)
{
    connectBoard(5);
    struct Case
    {
        double volts;
        std::uint8_t channel;
        std::uint32_t code; // worked by hand
    };
    const Case cases[] = {
        {0.0, 4, 1638},                        // (0 + 0.5) × 0.8 × 4095 = 1638
        {7.5, 4, 4095},     {9.0, 4, 4095},    // above the 12-bit range: held
        {-6.0, 4, 0},       {0.0, 8, 32768},   // (0 + 5) / 10 × 65536
        {2.5, 8, 49152},    {5.0, 8, 65535},   // 65536 is out of the 16-bit range
        {-5.0, 8, 0},       {0.0, 0, 8388607}, // 0.5 × 16777215, truncated
        {6.0, 0, 16777215}, {kNaN, 8, 0},      {std::numeric_limits<double>::infinity(), 8, 65535},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.volts << " on " << int(c.channel));
        EXPECT_EQ(m_device->voltsToAdc(c.volts, c.channel), c.code);
    }
    m_device->setAdcCoefficients(8, {1.0, 2.0});
    EXPECT_EQ(m_device->voltsToAdc(1.0 + 2 * 2.5, 8), 49152u); // (6 − 1) / 2 = 2.5 V
}

} // namespace
