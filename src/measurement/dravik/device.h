#pragma once

// The measurement program's side of the serial link to an Orvo instrument's controller board.

#include "measurement/dravik/codec.h"
#include "measurement/dravik/errors.h"
#include "toval/computer_clock.h"

#include <QByteArray>
#include <QSerialPort>
#include <QString>
#include <QVector>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>

namespace Dravik {

// Calibration of one ADC channel: volts = uncalibrated volts × gain + offset.
struct AdcCoefficients
{
    double offset = 0.0;
    double gain = 1.0;
};

// One unpacked measurement result.
struct Result
{
    // The computer's clocks read as the packet was unpacked: the calendar time with the offset
    // that qualifies it, in one reading.
    Toval::ClockReading taken;
    // [0] the board's 16-bit tick counter; [1 .. m + n] raw samples, measured channels then
    // control channels; [m + n + 1] commands processed by the board since its previous result.
    QVector<int> values;
};

// Finds the board on a serial port (framed PING answered by PONG), reads its identification and
// offers one blocking method per board command. Belongs to one thread; every wait blocks it for
// at most timeoutMs per write and per byte awaited. Every failure is a Dravik::Error.
class Device final
{
public:
    // How long a device waits for the board. The program keeps the defaults, which suit a real
    // board; a test against the simulated board, whose thread a loaded machine may hold off the
    // processor for seconds, lengthens them so that it waits for the answer rather than for a
    // time.
    struct Timeouts
    {
        // After each PING of the probe: for the answer's first byte, and for the write. The
        // answer then ends at its first pause of 100 ms.
        int probeAnswerMs = 100;
        // Once the board is found: per write and per byte awaited.
        int commandMs = 1000;
    };
    // Process-wide, read at every wait.
    static void setTimeouts(const Timeouts &timeouts);
    static Timeouts timeouts();

    // Opens the port and probes the board up to tries times. On return the device is in
    // configuration mode: commands wait for their acknowledgement. Results are stamped from
    // `clock`.
    Device(const QString &portName, int tries, Toval::ComputerClock clock = {});
    ~Device();

    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    std::uint32_t firmwareLevel() const { return m_firmwareLevel; }
    std::uint32_t clockFrequency() const { return m_clockFrequency; }
    std::uint32_t tickFrequency() const { return m_tickFrequency; }
    std::uint32_t lastErrorCode() const { return m_lastErrorCode; }
    std::uint32_t lastErrorData() const { return m_lastErrorData; }
    // A byte, or -1 for a board without the register.
    int powerOnRegister() const { return m_powerOnRegister; }
    const QByteArray &deviceName() const { return m_deviceName; }
    bool hasPowerOnRegister() const { return m_hasPowerOnRegister; }
    bool hasRampLimit() const { return m_hasRampLimit; }
    bool hasOutputLimits() const { return m_hasOutputLimits; }
    bool ackAfterGetInfo() const { return m_ackAfterGetInfo; }

    int controlChannels() const { return m_controlChannels; }
    bool isMeasuring() const { return m_measuring; }
    int pendingCommands() const { return m_pendingCommands; }
    std::uint16_t digitalOutputs() const { return m_digitalOutputs; }
    // The wait of the present phase: the probe's until the board is found, then the commands'.
    int timeoutMs() const;

    // Queries; refused in measurement mode.
    std::uint32_t getInfo(std::uint8_t item);
    QByteArray getInfoData(std::uint8_t item);
    // Error code, error data (both 32-bit big-endian) and power-on register: exactly 9 bytes.
    QByteArray getResetInfo();

    void resetChannels(int measured, int control);
    void setChannel(int slot, int selector, int channel);
    void setDigitalOutputs(std::uint16_t bits);
    // Changes only the bits in mask; returns the word sent.
    std::uint16_t setDigitalOutputBits(std::uint16_t value, std::uint16_t mask);
    void periphInit();
    // Followed by periphInit once acknowledged.
    void setFilter(int value);
    void setTimePadding(std::uint16_t padding);
    // Volts 0 to 5 over codes 0 to 65535; values outside are held at the ends, NaN sends 0.
    void setDac(int channel, double volts);
    // Enters measurement mode for the rest of the device's life; no-op when already measuring.
    void startMeasurement();
    void setControlChannel(int controlChannel, int inputSlot, int dacChannel, double kp, double ki,
                           double kd, const QString &label, double initialTarget);
    // Both vectors need exactly controlChannels() elements; an absent target is left unchanged.
    void setControlTargets(const QVector<std::uint16_t> &targets, const QVector<bool> &present);
    // Firmware level 2 and above; at most 32 bytes are sent.
    void setLcdMessage(const QByteArray &message);
    // Only on boards with the register; otherwise nothing happens.
    void setPowerOnRegister(int value);
    void setControlRamp(int controlChannel, int enable, double rate);
    // Volts; the lower limit is held to 0..5 and the upper to lower..5.
    void setControlOutputLimits(int controlChannel, double lower, double upper);

    // Waits for the board's next result (measurement mode only).
    Result getResult();

    // Channels 0 to 15; any other channel is only warned about.
    void setAdcCoefficients(unsigned channel, AdcCoefficients coefficients);
    // The channel is the measured channel's chn byte: bit value 4 selects the 12-bit converter,
    // else bit value 8 the 16-bit one, else the 24-bit one; channels 16 and up are not calibrated.
    double adcToVolts(std::uint32_t raw, std::uint8_t channel) const;
    // Inverse of adcToVolts, held to the channel's code range; NaN gives 0.
    std::uint32_t voltsToAdc(double volts, std::uint8_t channel) const;
    static double dacToVolts(std::uint32_t raw);

private:
    void probe(int tries);
    void identify();
    void sendPacket(const QByteArray &payload);
    // Empty on time-out; throws DecodingError on a framing error.
    QByteArray receivePacket();
    bool skipLatePong();
    void noteCaughtUp();
    void followPong();
    void awaitAck(const QString &name);
    QByteArray queryInfo(std::uint8_t item, bool numeric);
    void sendCommand(const QByteArray &payload, const QString &name);

    Toval::ComputerClock m_clock;
    PacketCodec m_codec;
    QSerialPort m_port;
    int m_measurementChannels = 0;
    int m_controlChannels = 0;
    bool m_measuring = false;
    int m_pendingCommands = 0;
    // For each command sent in measurement mode that the line may not yet have carried to the
    // board when the host last found the line empty, the moment it has carried it; oldest first.
    // Results read since then may all have been made before these commands reached the board, so
    // they cannot yet be counted as unconfirmed. Holds at most the commands sent since the line
    // was last found empty and those then still on their way.
    std::deque<Toval::SteadyClock::time_point> m_inTransit;
    // When the line has carried every byte written so far.
    Toval::SteadyClock::time_point m_lineFreeAt;
    std::uint16_t m_digitalOutputs = 0;
    std::uint32_t m_firmwareLevel = 0;
    std::uint32_t m_clockFrequency = 0;
    std::uint32_t m_tickFrequency = 0;
    bool m_ackAfterGetInfo = false;
    std::uint32_t m_lastErrorCode = 0;
    std::uint32_t m_lastErrorData = 0;
    int m_powerOnRegister = -1;
    bool m_hasPowerOnRegister = false;
    bool m_hasRampLimit = false;
    bool m_hasOutputLimits = false;
    QByteArray m_deviceName;
    std::array<AdcCoefficients, 16> m_adcCoefficients{};
    bool m_found = false;
};

} // namespace Dravik
