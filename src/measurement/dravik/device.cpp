#include "measurement/dravik/device.h"

#include "toval/logger.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace Dravik {

namespace {

// The board's answer to "PING" when both sides have just restarted their sums.
const QByteArray kPongFrame = QByteArray::fromHex("000400504f4e4738");

// The pause that ends the probe's answer, and the most pauses' worth it collects.
constexpr int kProbeWaitMs = 100;
constexpr int kProbeMaxWaits = 100;
constexpr int kMaxPendingCommands = 100;
// Commands kept as possibly on the line: far more than a host catching up sends before it finds
// the line empty. One that never finds it empty no longer keeps up with the board; its oldest
// commands then count as reached, so that it neither grows without end nor has them excused.
constexpr std::size_t kMaxInTransit = 1 << 16;
// The line: each byte a start bit, 8 data bits and a stop bit.
constexpr qint32 kBaudRate = QSerialPort::Baud115200;
constexpr std::int64_t kBitsPerByte = 10;
constexpr int kDecodingErrorContextBytes = 5;
constexpr int kLcdMessageMaxBytes = 32;
constexpr double kDacFullScaleVolts = 5.0;
constexpr double kDacMaxCode = 65535.0;

enum Command : std::uint8_t
{
    kResetChannels = 1,
    kSetChannel = 2,
    kSetDigitalOutputs = 4,
    kPeriphInit = 5,
    kPeriphConfig = 6,
    kSetDac = 7,
    kStartMeasurement = 8,
    kSetControlChannelShortLabel = 12,
    kSetControlTargets = 13,
    kGetInfo = 15,
    kSetControlChannel = 18,
    kSetLcdMessage = 19,
    kSetPowerOnRegister = 20,
    kSetControlRamp = 21,
    kSetControlOutputLimits = 22,
};

enum Reply : std::uint8_t
{
    kAck = 1,
    kRefused = 2,
    kResult = 3,
    kInfo = 8
};

void appendU8(QByteArray &out, int value)
{
    out.append(static_cast<char>(static_cast<std::uint8_t>(value & 0xFF)));
}

void appendU16(QByteArray &out, unsigned value)
{
    appendU8(out, static_cast<int>((value >> 8) & 0xFF));
    appendU8(out, static_cast<int>(value & 0xFF));
}

// IEEE single precision, little-endian. NaN is never put on the wire (0 goes instead), and
// finite values beyond the single range are held at its ends.
void appendFloat32(QByteArray &out, double value)
{
    if (std::isnan(value)) {
        value = 0.0;
    } else if (std::isfinite(value)) {
        value = std::clamp(value, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX));
    }
    const auto single = static_cast<float>(value);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &single, sizeof bits);
    for (int i = 0; i < 4; ++i) {
        appendU8(out, static_cast<int>((bits >> (8 * i)) & 0xFF));
    }
}

std::uint32_t readU32(const QByteArray &data, int at)
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<std::uint8_t>(data.at(at + i));
    }
    return value;
}

// Clamps in floating point before the conversion, so out-of-range values hold at the range's
// ends instead of wrapping, and NaN becomes the bottom of the range.
std::uint32_t toCode(double value, double maxCode)
{
    if (std::isnan(value)) {
        return 0;
    }
    return static_cast<std::uint32_t>(std::clamp(value, 0.0, maxCode));
}

std::uint32_t voltsToDacCode(double volts)
{
    return toCode(volts / kDacFullScaleVolts * kDacMaxCode, kDacMaxCode);
}

std::atomic<int> probeAnswerWaitMs{Device::Timeouts().probeAnswerMs};
std::atomic<int> commandWaitMs{Device::Timeouts().commandMs};

} // namespace

void Device::setTimeouts(const Timeouts &timeouts)
{
    probeAnswerWaitMs = timeouts.probeAnswerMs;
    commandWaitMs = timeouts.commandMs;
}

Device::Timeouts Device::timeouts()
{
    return Timeouts{probeAnswerWaitMs, commandWaitMs};
}

int Device::timeoutMs() const
{
    return m_found ? commandWaitMs.load() : probeAnswerWaitMs.load();
}

Device::Device(const QString &portName, int tries, Toval::ComputerClock clock)
    : m_clock(std::move(clock))
{
    m_port.setPortName(portName);
    m_port.setParity(QSerialPort::NoParity);
    m_port.setBaudRate(kBaudRate, QSerialPort::AllDirections);
    m_port.setFlowControl(QSerialPort::NoFlowControl);
    if (!m_port.open(QIODevice::ReadWrite)) {
        throw Error(QStringLiteral("Failed to open serial port %1: %2 (code %3)")
                        .arg(portName, m_port.errorString())
                        .arg(static_cast<int>(m_port.error())));
    }
    probe(tries);
    identify();
}

Device::~Device()
{
    m_port.close();
}

void Device::probe(int tries)
{
    for (int attempt = 0; attempt < tries; ++attempt) {
        m_codec.resetEncoder();
        m_port.write(m_codec.encode(QByteArrayLiteral("PING")));
        m_port.waitForBytesWritten(timeoutMs());
        for (int wait = 0; wait < kProbeMaxWaits; ++wait) {
            if (!m_port.waitForReadyRead(wait == 0 ? timeoutMs() : kProbeWaitMs)) {
                break;
            }
        }
        const QByteArray received = m_port.readAll();
        if (received.endsWith(kPongFrame)) {
            followPong();
            return;
        }
    }
    m_port.close();
    throw Error(QStringLiteral("Device not responding."));
}

// The board restarts its sum for every PONG: feeding the fixed frame leaves the decoder's sum
// where the board's encoder is.
void Device::followPong()
{
    m_codec.resetDecoder();
    for (const char c : kPongFrame) {
        m_codec.decode(static_cast<std::uint8_t>(c));
    }
}

void Device::identify()
{
    m_found = true;
    m_firmwareLevel = getInfo(1);
    if (m_firmwareLevel == 1) {
        m_ackAfterGetInfo = true;
        awaitAck(QStringLiteral("getFirmwareVersion"));
    }
    m_clockFrequency = getInfo(2);
    m_tickFrequency = m_clockFrequency >> 6;

    m_powerOnRegister = -1;
    m_hasPowerOnRegister = false;
    m_hasRampLimit = false;
    m_hasOutputLimits = false;
    if (m_firmwareLevel >= 5) {
        const QByteArray reset = getResetInfo();
        m_lastErrorCode = readU32(reset, 0);
        m_lastErrorData = readU32(reset, 4);
        m_powerOnRegister = static_cast<std::uint8_t>(reset.at(8));
        m_hasPowerOnRegister = true;
        m_hasRampLimit = true;
        m_hasOutputLimits = true;
    } else if (m_firmwareLevel >= 3) {
        m_lastErrorCode = getInfo(3);
        m_lastErrorData = getInfo(4);
        if (m_firmwareLevel == 4) {
            m_deviceName = getInfoData(5);
        }
    } else {
        m_lastErrorCode = 0;
        m_lastErrorData = 0;
    }
}

void Device::sendPacket(const QByteArray &payload)
{
    const QByteArray frame = m_codec.encode(payload);
    m_port.write(frame);
    m_port.waitForBytesWritten(timeoutMs());
    // The line carries the bytes one after another; written ones wait in the system's and the
    // port's queues until those before them are through. Rounded up: never sooner than it can.
    constexpr std::int64_t kNsPerSecond = 1'000'000'000;
    const std::int64_t bits = frame.size() * kBitsPerByte;
    const std::chrono::nanoseconds carried((bits * kNsPerSecond + kBaudRate - 1) / kBaudRate);
    m_lineFreeAt = std::max(m_lineFreeAt, Toval::SteadyClock::now()) + carried;
}

QByteArray Device::receivePacket()
{
    QByteArray buffer;
    for (;;) {
        if (m_port.bytesAvailable() == 0 && !m_port.waitForReadyRead(timeoutMs())) {
            return {};
        }
        if (m_codec.decoderState() == 0 && skipLatePong()) {
            continue;
        }
        char c = 0;
        if (m_port.read(&c, 1) != 1) {
            return {};
        }
        buffer.append(c);
        const int result = m_codec.decode(static_cast<std::uint8_t>(c));
        if (result == PacketCodec::kPacketComplete) {
            return m_codec.payload();
        }
        if (result == PacketCodec::kDecodeError) {
            // "Available" includes what the system holds but the port has not fetched yet;
            // a zero wait fetches it without blocking.
            if (m_port.bytesAvailable() < kDecodingErrorContextBytes) {
                m_port.waitForReadyRead(0);
            }
            buffer.append(m_port.read(kDecodingErrorContextBytes));
            m_codec.resetEncoder();
            m_port.waitForReadyRead(0);
            m_port.readAll();
            throw DecodingError(QStringLiteral("%1 [%2]").arg(m_codec.errorText(),
                                                              QString::fromLatin1(buffer.toHex())));
        }
    }
}

// A PONG only ever answers a PING, and the board answers each PING it sees, in order. One that
// arrives after the probe answers an earlier try whose wait gave up before it came (a board or
// host held off the processor), and it comes ahead of the reply now awaited: taken for that reply
// its begin byte (the board's restarted sum, 0) breaks the framing. The board restarted its sum
// for it just as for the PONG the probe took, so the decoder restarts the same way and the reply
// that follows decodes. Returns whether such a frame was read away; anything else stays unread.
bool Device::skipLatePong()
{
    for (;;) {
        const QByteArray ahead = m_port.peek(kPongFrame.size());
        if (ahead.isEmpty() || !kPongFrame.startsWith(ahead)) {
            return false;
        }
        if (ahead.size() == kPongFrame.size()) {
            m_port.read(kPongFrame.size());
            followPong();
            return true;
        }
        // The start of a PONG: the rest is on its way, or this is the start of a broken frame,
        // which the decoder then reports as before.
        if (!m_port.waitForReadyRead(timeoutMs())) {
            return false;
        }
    }
}

void Device::awaitAck(const QString &name)
{
    if (m_measuring) {
        ++m_pendingCommands;
        if (m_inTransit.size() >= kMaxInTransit) {
            m_inTransit.pop_front();
        }
        m_inTransit.push_back(m_lineFreeAt);
        return;
    }
    QByteArray reply;
    try {
        reply = receivePacket();
    } catch (const DecodingError &e) {
        throw Error(QStringLiteral("Device communication failure (%1): %2").arg(name, e.message()));
    }
    if (reply.size() == 1 && static_cast<std::uint8_t>(reply.at(0)) == kAck) {
        return;
    }
    if (reply.isEmpty()) {
        throw Error(QStringLiteral("Communication timeout (%1)").arg(name));
    }
    if (reply.size() >= 2 && static_cast<std::uint8_t>(reply.at(0)) == kRefused) {
        throw Error(QStringLiteral("Device error (%1): code %2")
                        .arg(name)
                        .arg(static_cast<int>(static_cast<std::int8_t>(reply.at(1)))));
    }
    throw Error(QStringLiteral("Unexpected response from device (%1)").arg(name));
}

void Device::sendCommand(const QByteArray &payload, const QString &name)
{
    sendPacket(payload);
    awaitAck(name);
}

QByteArray Device::queryInfo(std::uint8_t item, bool numeric)
{
    if (m_measuring) {
        throw Error(QStringLiteral("Command not available during measurement mode."));
    }
    QByteArray request;
    appendU8(request, kGetInfo);
    appendU8(request, item);
    sendPacket(request);

    QByteArray reply;
    try {
        reply = receivePacket();
    } catch (const DecodingError &e) {
        throw Error(QStringLiteral("Device communication failure (getInfo): %1").arg(e.message()));
    }
    const bool headerOk = reply.size() >= 2 && static_cast<std::uint8_t>(reply.at(0)) == kInfo &&
                          static_cast<std::uint8_t>(reply.at(1)) == item;
    if (!headerOk || (numeric && reply.size() != 6)) {
        throw Error(QStringLiteral("Invalid response (getInfo %1)").arg(static_cast<int>(item)));
    }
    if (m_ackAfterGetInfo) {
        awaitAck(QStringLiteral("getInfo %1").arg(static_cast<int>(item)));
    }
    return reply.mid(2);
}

std::uint32_t Device::getInfo(std::uint8_t item)
{
    return readU32(queryInfo(item, true), 0);
}

QByteArray Device::getInfoData(std::uint8_t item)
{
    return queryInfo(item, false);
}

QByteArray Device::getResetInfo()
{
    QByteArray data = getInfoData(6);
    if (data.size() != 9) {
        throw Error(QStringLiteral("Invalid response (getResetInfo) %1").arg(data.size()));
    }
    return data;
}

void Device::resetChannels(int measured, int control)
{
    m_measurementChannels = measured;
    m_controlChannels = control;
    QByteArray payload;
    appendU8(payload, kResetChannels);
    appendU8(payload, measured);
    appendU8(payload, control);
    sendCommand(payload, QStringLiteral("resetChannels"));
}

void Device::setChannel(int slot, int selector, int channel)
{
    LOG_TRACE() << "set channel" << slot << selector << channel;
    QByteArray payload;
    appendU8(payload, kSetChannel);
    appendU8(payload, slot);
    appendU8(payload, selector);
    appendU8(payload, channel);
    sendCommand(payload, QStringLiteral("setChannel"));
}

void Device::setDigitalOutputs(std::uint16_t bits)
{
    m_digitalOutputs = bits;
    QByteArray payload;
    appendU8(payload, kSetDigitalOutputs);
    appendU16(payload, bits);
    sendCommand(payload, QStringLiteral("setDigitalOutputs"));
}

std::uint16_t Device::setDigitalOutputBits(std::uint16_t value, std::uint16_t mask)
{
    const auto bits = static_cast<std::uint16_t>((value & mask) | (m_digitalOutputs & ~mask));
    setDigitalOutputs(bits);
    return bits;
}

void Device::periphInit()
{
    QByteArray payload;
    appendU8(payload, kPeriphInit);
    sendCommand(payload, QStringLiteral("periphInit"));
}

void Device::setFilter(int value)
{
    QByteArray payload;
    appendU8(payload, kPeriphConfig);
    appendU8(payload, 1);
    appendU8(payload, value);
    sendCommand(payload, QStringLiteral("setFilter"));
    periphInit();
}

void Device::setTimePadding(std::uint16_t padding)
{
    QByteArray payload;
    appendU8(payload, kPeriphConfig);
    appendU8(payload, 3);
    appendU16(payload, padding);
    sendCommand(payload, QStringLiteral("setTimePadding"));
}

void Device::setDac(int channel, double volts)
{
    QByteArray payload;
    appendU8(payload, kSetDac);
    appendU8(payload, channel);
    appendU16(payload, voltsToDacCode(volts));
    sendCommand(payload, QStringLiteral("setDac"));
}

void Device::startMeasurement()
{
    if (m_measuring) {
        return;
    }
    QByteArray payload;
    appendU8(payload, kStartMeasurement);
    sendCommand(payload, QStringLiteral("startMeasurement"));
    m_pendingCommands = 0;
    m_inTransit.clear(); // the board makes no result before it has acknowledged the start
    m_measuring = true;
}

void Device::setControlChannel(int controlChannel, int inputSlot, int dacChannel, double kp,
                               double ki, double kd, const QString &label, double initialTarget)
{
    const bool longLabel = m_firmwareLevel >= 2;
    const int labelBytes = longLabel ? 16 : 5;
    QByteArray labelField = label.toLatin1().left(labelBytes);
    labelField.append(QByteArray(labelBytes - labelField.size(), ' '));

    QByteArray payload;
    appendU8(payload, longLabel ? kSetControlChannel : kSetControlChannelShortLabel);
    appendU8(payload, controlChannel);
    appendU8(payload, inputSlot);
    appendU8(payload, dacChannel);
    appendFloat32(payload, kp);
    appendFloat32(payload, ki);
    appendFloat32(payload, kd);
    payload.append(labelField);
    appendU16(payload, voltsToDacCode(initialTarget));
    sendCommand(payload, QStringLiteral("setControlChannel"));
}

void Device::setControlTargets(const QVector<std::uint16_t> &targets, const QVector<bool> &present)
{
    if (targets.size() != m_controlChannels || present.size() != m_controlChannels) {
        throw Error(QStringLiteral("Invalid number of control channel targets."));
    }
    QByteArray payload(3 * m_controlChannels + 1, '\0');
    payload[0] = static_cast<char>(kSetControlTargets);
    for (int i = 0; i < m_controlChannels; ++i) {
        if (present[i]) {
            payload[3 * i + 2] = static_cast<char>((targets[i] >> 8) & 0xFF);
            payload[3 * i + 3] = static_cast<char>(targets[i] & 0xFF);
        } else {
            payload[3 * i + 1] = 1;
        }
    }
    sendCommand(payload, QStringLiteral("setControlTargets"));
}

void Device::setLcdMessage(const QByteArray &message)
{
    if (m_firmwareLevel < 2) {
        return;
    }
    QByteArray payload;
    appendU8(payload, kSetLcdMessage);
    payload.append(message.left(kLcdMessageMaxBytes));
    sendCommand(payload, QStringLiteral("setLcdMessage"));
}

void Device::setPowerOnRegister(int value)
{
    if (!m_hasPowerOnRegister) {
        return;
    }
    QByteArray payload;
    appendU8(payload, kSetPowerOnRegister);
    appendU8(payload, value);
    sendPacket(payload);
    m_powerOnRegister = value & 0xFF;
    awaitAck(QStringLiteral("setPowerOnRegister"));
}

void Device::setControlRamp(int controlChannel, int enable, double rate)
{
    if (!m_hasRampLimit) {
        throw Error(QStringLiteral("Firmware does not support control channel ramp limiting."));
    }
    QByteArray payload;
    appendU8(payload, kSetControlRamp);
    appendU8(payload, controlChannel);
    appendU8(payload, enable);
    appendFloat32(payload, rate);
    sendCommand(payload, QStringLiteral("setControlRamp"));
}

void Device::setControlOutputLimits(int controlChannel, double lower, double upper)
{
    if (!m_hasOutputLimits) {
        throw Error(QStringLiteral("Firmware does not support control channel output limits."));
    }
    // A NaN limit means no limit on that side. The upper limit is raised to the held lower one,
    // so both sent values stay within 0..5 V and in order.
    const double lowerVolts = std::isnan(lower) ? 0.0 : std::clamp(lower, 0.0, kDacFullScaleVolts);
    const double upperVolts = std::isnan(upper)
                                  ? kDacFullScaleVolts
                                  : std::max(std::min(upper, kDacFullScaleVolts), lowerVolts);
    QByteArray payload;
    appendU8(payload, kSetControlOutputLimits);
    appendU8(payload, controlChannel);
    appendFloat32(payload, lowerVolts * kDacMaxCode / kDacFullScaleVolts);
    appendFloat32(payload, upperVolts * kDacMaxCode / kDacFullScaleVolts);
    sendCommand(payload, QStringLiteral("setControlOutputLimits"));
}

Result Device::getResult()
{
    if (!m_measuring) {
        throw Error(QStringLiteral("getResult() called while device not in measurement mode"));
    }
    noteCaughtUp();
    QByteArray packet;
    try {
        packet = receivePacket();
    } catch (const DecodingError &e) {
        throw Error(
            QStringLiteral("Device communication failure (getResult): %1").arg(e.message()));
    }
    if (packet.isEmpty()) {
        throw Error(QStringLiteral("Device not responding (unpackResult)"));
    }
    if (static_cast<std::uint8_t>(packet.at(0)) != kResult) {
        throw Error(QStringLiteral("Unexpected response from device (unpackResult)"));
    }
    const int channels = m_measurementChannels + m_controlChannels;
    if (packet.size() != 3 * channels + 4) {
        throw Error(QStringLiteral("Wrong number of channels measured (unpackResult)"));
    }

    const auto byteAt = [&packet](int i) {
        return static_cast<int>(static_cast<std::uint8_t>(packet.at(i)));
    };
    Result result;
    result.taken = m_clock.read();
    result.values.resize(channels + 2);
    result.values[0] = (byteAt(1) << 8) | byteAt(2);
    for (int j = 0; j < channels; ++j) {
        const int at = 3 + 3 * j;
        result.values[1 + j] = (byteAt(at) << 16) | (byteAt(at + 1) << 8) | byteAt(at + 2);
    }
    const int processed = byteAt(packet.size() - 1);
    result.values[channels + 1] = processed;

    // Only commands that had reached the board when this result was made can be missing from
    // it. At 115200 baud the line carries a byte in 87 us, so a burst of commands, such as a host
    // sends while it reads a backlog of results after being held off the processor, reaches the
    // board over the next few hundred milliseconds while the board goes on making results. A
    // command counts only once the host has found the line empty after the line could have
    // carried it, because results read after that moment were made after it. So only a board
    // that goes on leaving out commands it had the time to take is taken for one that stopped
    // taking them, after about a hundred of them. The board takes commands in order: the
    // unconfirmed ones are the latest and include every command not yet counted.
    // Not bounded here: a result's own time on the line, a USB adapter's latency and the board's
    // own delay make a result somewhat older than the moment the line was found empty; commands
    // carried meanwhile, one or two a millisecond, count as missing until the next result, well
    // within the hundred allowed.
    m_pendingCommands -= processed;
    if (m_pendingCommands - static_cast<int>(m_inTransit.size()) > kMaxPendingCommands) {
        throw Error(QStringLiteral("Device not receiving commands."));
    }
    noteCaughtUp();
    return result;
}

// When the line holds nothing, every result the board has made is read: any later one is made
// after every command the line had carried to the board by then. A result partly on the line
// counts as not read.
void Device::noteCaughtUp()
{
    const auto now = Toval::SteadyClock::now(); // before the line is seen empty
    if (m_port.bytesAvailable() == 0) {
        m_port.waitForReadyRead(0); // fetches what the system holds without blocking
    }
    if (m_port.bytesAvailable() == 0) {
        while (!m_inTransit.empty() && m_inTransit.front() <= now) {
            m_inTransit.pop_front();
        }
    }
}

void Device::setAdcCoefficients(unsigned channel, AdcCoefficients coefficients)
{
    if (channel >= m_adcCoefficients.size()) {
        LOG_TRACE() << "Invalid channel number";
        return;
    }
    m_adcCoefficients[channel] = coefficients;
}

double Device::adcToVolts(std::uint32_t raw, std::uint8_t channel) const
{
    double volts = 0.0;
    if (channel & 4) {
        volts = (raw / 3276.0 - 0.5) * 10.0;
    } else if (channel & 8) {
        volts = raw / 65536.0 * 10.0 - 5.0;
    } else {
        volts = (raw / 16777215.0 - 0.5) * 10.0;
    }
    if (channel < m_adcCoefficients.size()) {
        const AdcCoefficients &c = m_adcCoefficients[channel];
        volts = volts * c.gain + c.offset;
    }
    return volts;
}

std::uint32_t Device::voltsToAdc(double volts, std::uint8_t channel) const
{
    if (channel < m_adcCoefficients.size()) {
        const AdcCoefficients &c = m_adcCoefficients[channel];
        volts = (volts - c.offset) / c.gain;
    }
    if (channel & 4) {
        return toCode((volts / 10.0 + 0.5) * 0.8 * 4095.0, 4095.0);
    }
    if (channel & 8) {
        return toCode((volts + 5.0) / 10.0 * 65536.0, 65535.0);
    }
    // The 24-bit converter has no defined inverse on the board; this mirrors adcToVolts.
    return toCode((volts / 10.0 + 0.5) * 16777215.0, 16777215.0);
}

double Device::dacToVolts(std::uint32_t raw)
{
    return raw * kDacFullScaleVolts / kDacMaxCode;
}

} // namespace Dravik
