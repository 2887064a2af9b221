/*
 * Plays the controller board on the master side of a pseudo-terminal, so that a Device can open
 * the slave path like a serial port. One thread polls the line and a wake pipe, decodes bytes into
 * commands, answers them, and streams results by the clock once measurement has begun. Public
 * calls arrive from other threads and share the state under m_mutex; those that can bring a result
 * forward also wake the thread, which may be sleeping without limit. If a line rate is set, bytes
 * in both directions wait in queues until their crossing time; otherwise they pass at once. A PING
 * frame resynchronises the codec and ends measurement in any state.
 */
#include "measurement/dravik/sim/board_simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace Dravik {

namespace {

// Matched against the last eight raw bytes in handleByte, so it must stay the complete frame, not
// just the text. Its first seven bytes add up to 0x132, whose low byte is the closing 0x32.
const QByteArray kPingFrame = QByteArray::fromHex("00040050494e4732");
// The sample sent for a slot that was never given a value: half of the 24-bit range.
constexpr int kMidScale = 0x800000;
constexpr int kMaxCount = 255;

constexpr int kRefuseUnknown = -1;
constexpr int kRefuseLength = -2;
constexpr int kRefuseLevel = -3;

void appendU32(QByteArray &out, std::uint32_t value)
{
    // Most significant byte first: 0x00010203 is appended as 00 01 02 03.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.append(static_cast<char>((value >> shift) & 0xFF));
    }
}

// Goes through an unsigned type because char may be signed: a byte 0xFF must read as 255, not -1.
int byteAt(const QByteArray &data, int i)
{
    return static_cast<std::uint8_t>(data.at(i));
}

} // namespace

// The time-outs are process-wide, so the previous ones are remembered here and put back on
// destruction. Nested objects must end in reverse order, or an inner one's values outlive it.
ScopedDeviceTimeouts::ScopedDeviceTimeouts(Device::Timeouts timeouts)
    : m_previous(Device::timeouts())
{
    Device::setTimeouts(timeouts);
}

ScopedDeviceTimeouts::~ScopedDeviceTimeouts()
{
    Device::setTimeouts(m_previous);
}

BoardSimulator::BoardSimulator(BoardSettings settings, Log::Logger *logger)
    : m_logger(logger), m_settings(std::move(settings))
{
    // Raw mode keeps the terminal layer from echoing bytes or translating them, which would spoil
    // binary frames.
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&m_masterFd, &m_slaveFd, nullptr, &raw, nullptr) != 0) {
        throw std::runtime_error(std::string("openpty failed: ") + std::strerror(errno));
    }
    char name[128] = {};
    ptsname_r(m_masterFd, name, sizeof name);
    m_slavePath = name;
    // Writes must not block: they happen on the board's thread with m_mutex held, so a host that
    // stops reading would otherwise freeze every public call. The slave descriptor stays open here
    // too, so that the master sees no hang-up when the host closes its end.
    fcntl(m_masterFd, F_SETFL, fcntl(m_masterFd, F_GETFL) | O_NONBLOCK);
    fcntl(m_masterFd, F_SETFD, FD_CLOEXEC);
    fcntl(m_slaveFd, F_SETFD, FD_CLOEXEC);

    int wake[2] = {-1, -1};
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(m_masterFd);
        ::close(m_slaveFd);
        throw std::runtime_error(std::string("pipe2 failed: ") + std::strerror(errno));
    }
    m_wakeRead = wake[0];
    m_wakeWrite = wake[1];
    // Started last, because run() uses both the terminal and the pipe from its first turn.
    m_thread = std::thread(&BoardSimulator::run, this);
}

BoardSimulator::~BoardSimulator()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    // The flag alone would go unnoticed while the thread sleeps in poll. The descriptors are
    // closed only after the join, since the thread uses them until it returns.
    wake();
    m_thread.join();
    ::close(m_wakeRead);
    ::close(m_wakeWrite);
    ::close(m_masterFd);
    ::close(m_slaveFd);
}

QString BoardSimulator::slavePath() const
{
    return QString::fromStdString(m_slavePath);
}

BoardSettings BoardSimulator::settings() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_settings;
}

QVector<ProcessedCommand> BoardSimulator::processedCommands() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_processed;
}

// Counts over the whole history, so commands processed before the call are included: with count 2
// and one already there, it waits for one more. Refused commands count as well. Returns false if
// the limit passes first.
bool BoardSimulator::waitForCommands(std::uint8_t command, int count,
                                     std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_commandProcessed.wait_for(lock, limit, [&] {
        const auto matches = std::count_if(
            m_processed.cbegin(), m_processed.cend(), [command](const ProcessedCommand &c) {
                return !c.payload.isEmpty() && std::uint8_t(c.payload.at(0)) == command;
            });
        return matches >= count;
    });
}

int BoardSimulator::pingCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pings;
}

int BoardSimulator::framingErrorCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_framingErrors;
}

int BoardSimulator::resultCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_results;
}

bool BoardSimulator::isMeasuring() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_measuring;
}

QMap<int, std::uint16_t> BoardSimulator::dacCodes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dacCodes;
}

std::uint8_t BoardSimulator::encoderSum() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_codec.encoderSum();
}

void BoardSimulator::setSampleValue(int slot, std::uint32_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A result carries three bytes per sample, so higher bits are cut off: 0x1000005 becomes 5.
    m_samples[slot] = value & 0xFFFFFF;
}

void BoardSimulator::setMute(bool mute)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mute = mute;
}

void BoardSimulator::setGarbageBeforePong(const QByteArray &bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_garbageBeforePong = bytes;
}

void BoardSimulator::setPongDelay(std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pongDelay = delay;
}

void BoardSimulator::injectFrameFault(FrameFault fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_frameFault = fault;
}

void BoardSimulator::refuseNextCommand(int code)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refuseNext = true;
    m_refusalCode = code;
}

void BoardSimulator::dropNextAck()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dropNextAck = true;
}

void BoardSimulator::shortenNextResult()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_shortenNextResult = true;
}

void BoardSimulator::reportNextProcessedCount(int count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reportedCountOverride = std::clamp(count, 0, kMaxCount);
}

void BoardSimulator::ignoreCommands(bool ignore)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ignoreCommands = ignore;
}

void BoardSimulator::replaceNextFrame(const QByteArray &payload)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replacementPayload = payload;
}

// Zero silences the board at once, a positive number allows that many more results, and any
// negative number lifts the limit. When silence ends, the results that fell due during it are
// skipped; otherwise they would go out as a burst.
void BoardSimulator::goSilentAfter(int results)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const bool wasSilent = m_resultsBeforeSilence == 0;
        m_resultsBeforeSilence = results < 0 ? -1 : results;
        if (wasSilent && m_resultsBeforeSilence != 0) {
            skipMissedResults(Clock::now());
        }
    }
    wake();
}

void BoardSimulator::holdResults(bool hold)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_holdResults && !hold) {
            skipMissedResults(Clock::now());
        }
        m_holdResults = hold;
    }
    wake();
}

void BoardSimulator::wake()
{
    const char byte = 1;
    // A failed write may be ignored: if the pipe is full, the bytes waiting in it already wake the
    // thread.
    [[maybe_unused]] const auto written = ::write(m_wakeWrite, &byte, 1);
}

bool BoardSimulator::resultsDue() const
{
    return m_measuring && m_resultsBeforeSilence != 0 && !m_holdResults;
}

std::chrono::nanoseconds BoardSimulator::period() const
{
    // At least 1 ms, because sendDueResults divides by the period and skipMissedResults advances
    // by it until it passes the present.
    return std::chrono::milliseconds(std::max(1, m_settings.resultPeriodMs));
}

// The 16-bit tick counter at a given moment, counted on from the anchor and wrapping at 65536.
// With a clock frequency of 16,000,000 there are 250,000 ticks per second, so one second after an
// anchor of 0 the counter reads 250,000 - 3 × 65,536 = 53,392.
std::uint16_t BoardSimulator::counterAt(Clock::time_point at) const
{
    // Whole seconds and the rest apart, so that days of running cannot overflow the product.
    constexpr std::int64_t kNsPerSecond = 1'000'000'000;
    const std::int64_t elapsedNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(at - m_counterAnchorTime).count();
    const auto tickFrequency = static_cast<std::int64_t>(m_settings.clockFrequency >> 6);
    const std::int64_t seconds = elapsedNs / kNsPerSecond;
    const std::int64_t restNs = elapsedNs % kNsPerSecond;
    const std::int64_t ticks = seconds * tickFrequency + restNs * tickFrequency / kNsPerSecond;
    return static_cast<std::uint16_t>(m_counterAnchor + static_cast<std::uint64_t>(ticks));
}

void BoardSimulator::skipMissedResults(Clock::time_point now)
{
    // The board's clock ran on; what fell due meanwhile was never sent and is lost.
    while (m_nextResult <= now) {
        // Whole periods are added rather than starting afresh from now, so that later results keep
        // their place in the original rhythm.
        m_nextResult += period();
    }
}

void BoardSimulator::sendDueResults(Clock::time_point now)
{
    if (!resultsDue() || now < m_nextResult) {
        return;
    }
    // The one at m_nextResult counts too: with a period of 10 ms and a thread 35 ms late, 3 + 1 =
    // 4 results are due.
    const auto due = (now - m_nextResult) / period() + 1;
    // A frame: begin byte, two length bytes, the payload with an inserted sum per 16 bytes, the
    // end byte.
    const int payloadBytes = 4 + 3 * (m_measuredChannels + m_controlChannels);
    // With four channels the payload is 4 + 12 = 16 bytes, and the frame 16 + 1 + 4 = 21.
    const int frameBytes = payloadBytes + payloadBytes / 16 + 4;
    const std::int64_t buffered = std::max(1, kOutputBufferBytes / frameBytes);
    // Only the newest results that fit the buffer are sent; older ones are passed over. Those
    // neither use up the allowance of goSilentAfter nor clear the processed count, which the next
    // result sent then reports.
    if (due > buffered) {
        m_nextResult += (due - buffered) * period();
    }
    // resultsDue() is asked again each time because sendResult may use up the last result allowed
    // before silence. Each counter is taken at the due time, not the sending time, so a late
    // thread does not distort it.
    while (resultsDue() && m_nextResult <= now) {
        std::uint16_t counter = counterAt(m_nextResult);
        if (m_nextCounter >= 0) {
            counter = static_cast<std::uint16_t>(m_nextCounter);
            // Moving the anchor makes later counters continue from the forced one: after 65,530,
            // with 2,500 ticks per period, the next is 68,030 - 65,536 = 2,494.
            m_counterAnchor = counter;
            m_counterAnchorTime = m_nextResult;
            m_nextCounter = -1;
        }
        sendResult(counter);
        m_nextResult += period();
    }
}

void BoardSimulator::setNextCounter(std::uint16_t counter)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nextCounter = counter;
}

void BoardSimulator::addVoltageJump(int slot, int delta, int afterResults)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jumps.append({slot, delta, afterResults});
}

void BoardSimulator::run()
{
    for (;;) {
        int timeoutMs = -1;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop) {
                return;
            }
            // Worked out under the lock, but the poll runs without it so that public calls can get
            // in. A change made between the two is not missed, because its wake byte stays in the
            // pipe and ends the poll at once.
            timeoutMs = msUntilNextEvent();
        }

        pollfd fds[2] = {{m_masterFd, POLLIN, 0}, {m_wakeRead, POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeoutMs);
        if (ready < 0 && errno != EINTR) {
            return;
        }
        if (fds[1].revents & POLLIN) {
            char drain[16];
            while (::read(m_wakeRead, drain, sizeof drain) > 0) {
            }
        }
        if (fds[0].revents & POLLIN) {
            char buffer[4096];
            // A failed read gives -1, with which both loops below do nothing.
            const ssize_t n = ::read(m_masterFd, buffer, sizeof buffer);
            std::lock_guard<std::mutex> lock(m_mutex);
            if (lineIsPaced()) {
                receiveBytes(buffer, static_cast<int>(n), Clock::now());
            } else {
                for (ssize_t i = 0; i < n; ++i) {
                    handleByte(static_cast<std::uint8_t>(buffer[i]));
                }
            }
        }

        std::lock_guard<std::mutex> lock(m_mutex);
        const Clock::time_point now = Clock::now();
        // Arrived bytes come first, as each sends the results due before it and is then handled.
        // Results still due follow, and last come the outgoing bytes whose crossing time has
        // passed.
        deliverArrivedBytes(now);
        sendDueResults(now);
        flushSentBytes(now);
    }
}

// The wait until the next result falls due or the next byte has crossed the line; -1: none.
int BoardSimulator::msUntilNextEvent() const
{
    std::optional<Clock::time_point> next;
    const auto consider = [&next](Clock::time_point at) {
        if (!next || at < *next) {
            next = at;
        }
    };
    if (resultsDue()) {
        consider(m_nextResult);
    }
    if (!m_inbound.empty()) {
        consider(m_inbound.front().at);
    }
    if (!m_outbound.empty()) {
        consider(m_outbound.front().at);
    }
    if (!next) {
        return -1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now());
    // The cast drops the fraction, so one is added to avoid waking too early and spinning: 2.7 ms
    // left gives 3. An event 5 ms overdue gives 0.
    return static_cast<int>(std::max<std::int64_t>(0, left.count() + 1));
}

bool BoardSimulator::lineIsPaced() const
{
    // Zero or less means no pacing. byteTime() divides by the rate and may be called only when
    // this holds.
    return m_settings.lineBytesPerSecond > 0;
}

// Rounded up, so that the line never carries more than its rate.
std::chrono::nanoseconds BoardSimulator::byteTime() const
{
    constexpr std::int64_t kNsPerSecond = 1'000'000'000;
    const std::int64_t rate = m_settings.lineBytesPerSecond;
    // At 11,520 bytes per second the exact time is 86,805.6 ns, so 86,806 is used.
    return std::chrono::nanoseconds((kNsPerSecond + rate - 1) / rate);
}

// Bytes the host wrote start across the line when the board's thread reads them, or when the
// bytes before them have crossed, whichever is later.
void BoardSimulator::receiveBytes(const char *bytes, int count, Clock::time_point readAt)
{
    for (int i = 0; i < count; ++i) {
        // With a byte time of 100 µs, three bytes read together on an idle line arrive 100, 200
        // and 300 µs after the read. These times never go back, so the front of the queue is
        // always the next to arrive.
        m_inboundFreeAt = std::max(m_inboundFreeAt, readAt) + byteTime();
        m_inbound.push_back({m_inboundFreeAt, static_cast<std::uint8_t>(bytes[i])});
    }
}

void BoardSimulator::deliverArrivedBytes(Clock::time_point now)
{
    while (!m_inbound.empty() && m_inbound.front().at <= now) {
        // Results due before this byte came were made without it, even when the board's thread
        // runs late.
        sendDueResults(m_inbound.front().at);
        const std::uint8_t byte = m_inbound.front().byte;
        m_inbound.pop_front();
        handleByte(byte);
    }
}

void BoardSimulator::flushSentBytes(Clock::time_point now)
{
    QByteArray crossed;
    while (!m_outbound.empty() && m_outbound.front().at <= now) {
        crossed.append(static_cast<char>(m_outbound.front().byte));
        m_outbound.pop_front();
    }
    if (!crossed.isEmpty()) {
        writeToHost(crossed);
    }
}

void BoardSimulator::handleByte(std::uint8_t byte)
{
    // Muted bytes reach neither the window nor the decoder, so a frame cut by muting is not made
    // up afterwards.
    if (m_mute) {
        return;
    }
    m_window.append(static_cast<char>(byte));
    if (m_window.size() > kPingFrame.size()) {
        m_window.remove(0, 1);
    }
    if (m_codec.decoderState() == 0) {
        m_frameBegin = byte;
    }
    const int result = m_codec.decode(byte);
    // The window slides over the raw bytes, so PING is recognised even when the decoder is in the
    // middle of another packet. Returning here keeps its last byte from being reported as a
    // framing error or handled as a command.
    if (m_window == kPingFrame) {
        resynchronise();
        return;
    }
    if (result == PacketCodec::kDecodeError) {
        ++m_framingErrors;
        log(Log::Level::Warning, QStringLiteral("Framing error: %1").arg(m_codec.errorText()));
    } else if (result == PacketCodec::kPacketComplete) {
        handleCommand(m_codec.payload(), m_frameBegin);
    }
}

void BoardSimulator::resynchronise()
{
    ++m_pings;
    m_measuring = false;
    m_processedSinceResult = 0;
    m_window.clear();
    m_codec.resetDecoder();
    // The PING is decoded again after the reset, leaving the decoder as if this frame had been its
    // first. The encoder is reset too, making PONG the first frame it encodes. Channel counts and
    // DAC codes survive.
    for (const char c : kPingFrame) {
        m_codec.decode(static_cast<std::uint8_t>(c));
    }
    m_codec.resetEncoder();
    log(Log::Level::Debug, QStringLiteral("PING"));
    if (m_pongDelay.count() > 0) {
        // Under the lock on purpose: a stalled board does nothing else either.
        std::this_thread::sleep_for(m_pongDelay);
    }
    if (!m_garbageBeforePong.isEmpty()) {
        writeBytes(m_garbageBeforePong);
    }
    writeBytes(m_codec.encode(QByteArrayLiteral("PONG")));
}

void BoardSimulator::handleCommand(const QByteArray &payload, std::uint8_t beginByte)
{
    if (m_measuring && m_ignoreCommands) {
        log(Log::Level::Debug, QStringLiteral("Command ignored"));
        return;
    }
    // Recorded before it is judged, so refused commands appear in the history too. The lock is
    // still held at the notification, so a waiting caller resumes only after the command has been
    // dealt with.
    m_processed.append({payload, beginByte, m_measuring});
    m_commandProcessed.notify_all();
    log(Log::Level::Debug,
        QStringLiteral("Command %1").arg(QString::fromLatin1(payload.toHex(' '))));

    const int level = static_cast<int>(m_settings.firmwareLevel);
    const int n = payload.size();
    const int command = byteAt(payload, 0);
    int refusal = 0;
    switch (command) {
    case 1:
        refusal = n == 3 ? 0 : kRefuseLength;
        break;
    case 2:
        refusal = n == 4 ? 0 : kRefuseLength;
        break;
    case 4:
        refusal = n == 3 ? 0 : kRefuseLength;
        break;
    case 5:
    case 8:
        refusal = n == 1 ? 0 : kRefuseLength;
        break;
    case 6:
        refusal = (n == 3 && byteAt(payload, 1) == 1) || (n == 4 && byteAt(payload, 1) == 3)
                      ? 0
                      : kRefuseLength;
        break;
    case 7:
        refusal = n == 4 ? 0 : kRefuseLength;
        break;
    case 12:
        refusal = level >= 2 ? kRefuseLevel : (n == 23 ? 0 : kRefuseLength);
        break;
    case 13:
        // Three bytes per control channel after the command byte: two channels need 7 bytes. The
        // count is the one set by command 1.
        refusal = n == 3 * m_controlChannels + 1 ? 0 : kRefuseLength;
        break;
    case 15:
        refusal = n == 2 ? 0 : kRefuseLength;
        break;
    case 18:
        refusal = level < 2 ? kRefuseLevel : (n == 34 ? 0 : kRefuseLength);
        break;
    case 19:
        refusal = level < 2 ? kRefuseLevel : (n <= 33 ? 0 : kRefuseLength);
        break;
    case 20:
        refusal = level < 5 ? kRefuseLevel : (n == 2 ? 0 : kRefuseLength);
        break;
    case 21:
        refusal = level < 5 ? kRefuseLevel : (n == 7 ? 0 : kRefuseLength);
        break;
    case 22:
        refusal = level < 5 ? kRefuseLevel : (n == 10 ? 0 : kRefuseLength);
        break;
    default:
        refusal = kRefuseUnknown;
        break;
    }
    // Overrides the verdict above, whatever it was. While measuring no refusal is sent, so there
    // it only keeps a command 7 from changing its DAC code.
    if (m_refuseNext) {
        m_refuseNext = false;
        refusal = m_refusalCode;
    }

    if (m_measuring) {
        // Nothing is answered while streaming; the next result reports the command.
        ++m_processedSinceResult;
        if (refusal == 0 && command == 7) {
            m_dacCodes[byteAt(payload, 1)] =
                static_cast<std::uint16_t>((byteAt(payload, 2) << 8) | byteAt(payload, 3));
        }
        return;
    }
    if (refusal != 0) {
        refuse(refusal);
        return;
    }

    switch (command) {
    case 1:
        m_measuredChannels = byteAt(payload, 1);
        m_controlChannels = byteAt(payload, 2);
        break;
    case 7:
        m_dacCodes[byteAt(payload, 1)] =
            static_cast<std::uint16_t>((byteAt(payload, 2) << 8) | byteAt(payload, 3));
        break;
    case 15:
        answerInfo(static_cast<std::uint8_t>(byteAt(payload, 1)));
        // The information reply is an answer in itself; falling through would add an
        // acknowledgement at every firmware level.
        return;
    case 20:
        m_settings.powerOnRegister = byteAt(payload, 1);
        break;
    default:
        break;
    }
    acknowledge();
    // Measurement begins after the acknowledgement is sent, so that frame precedes the first
    // result, which falls due a full period later. It begins even when the acknowledgement was
    // dropped on request.
    if (command == 8) {
        m_measuring = true;
        m_processedSinceResult = 0;
        m_nextResult = Clock::now() + period();
    }
}

void BoardSimulator::answerInfo(std::uint8_t item)
{
    const std::uint32_t level = m_settings.firmwareLevel;
    QByteArray reply;
    reply.append(static_cast<char>(8));
    reply.append(static_cast<char>(item));
    switch (item) {
    case 1:
        appendU32(reply, level);
        break;
    case 2:
        appendU32(reply, m_settings.clockFrequency);
        break;
    case 3:
    case 4:
        if (level < 3) {
            refuse(kRefuseLevel);
            return;
        }
        appendU32(reply, item == 3 ? m_settings.lastErrorCode : m_settings.lastErrorData);
        break;
    case 5:
        // The name exists at level 4 alone, while item 6 needs level 5 or more. A refusal discards
        // the reply begun above.
        if (level != 4) {
            refuse(kRefuseLevel);
            return;
        }
        reply.append(m_settings.name);
        break;
    case 6:
        if (level < 5) {
            refuse(kRefuseLevel);
            return;
        }
        appendU32(reply, m_settings.lastErrorCode);
        appendU32(reply, m_settings.lastErrorData);
        reply.append(static_cast<char>(m_settings.powerOnRegister & 0xFF));
        break;
    default:
        refuse(kRefuseUnknown);
        return;
    }
    sendFrame(reply);
    // Level 1 follows the data with a separate acknowledgement; higher levels send the data alone.
    if (level == 1) {
        acknowledge();
    }
}

void BoardSimulator::acknowledge()
{
    if (m_dropNextAck) {
        m_dropNextAck = false;
        log(Log::Level::Info, QStringLiteral("Acknowledgement dropped"));
        return;
    }
    sendFrame(QByteArray(1, static_cast<char>(1)));
}

void BoardSimulator::refuse(int code)
{
    QByteArray reply;
    reply.append(static_cast<char>(2));
    // Sent as a signed byte: -1 goes out as 0xFF and -3 as 0xFD.
    reply.append(static_cast<char>(static_cast<std::int8_t>(code)));
    sendFrame(reply);
}

void BoardSimulator::sendResult(std::uint16_t counter)
{
    if (m_resultsBeforeSilence > 0) {
        --m_resultsBeforeSilence;
    }
    // Runs backwards so that removing an entry does not shift those still to be visited. A jump
    // with afterResults 0 already shows in this result, one with 2 in the third.
    for (int i = m_jumps.size() - 1; i >= 0; --i) {
        Jump &jump = m_jumps[i];
        if (jump.afterResults <= 0) {
            const std::uint32_t old = m_samples.value(jump.slot, kMidScale);
            // The jump changes the stored sample for good and wraps within 24 bits: 0x800000 with
            // delta -1 becomes 0x7FFFFF, and 0xFFFFFF with delta 1 becomes 0.
            m_samples[jump.slot] = static_cast<std::uint32_t>(old + jump.delta) & 0xFFFFFF;
            m_jumps.remove(i);
        } else {
            --jump.afterResults;
        }
    }

    QByteArray payload;
    payload.append(static_cast<char>(3));
    payload.append(static_cast<char>(counter >> 8));
    payload.append(static_cast<char>(counter & 0xFF));
    for (int slot = 0; slot < m_measuredChannels + m_controlChannels; ++slot) {
        const std::uint32_t sample = m_samples.value(slot, kMidScale);
        payload.append(static_cast<char>((sample >> 16) & 0xFF));
        payload.append(static_cast<char>((sample >> 8) & 0xFF));
        payload.append(static_cast<char>(sample & 0xFF));
    }
    if (m_shortenNextResult) {
        m_shortenNextResult = false;
        // Cut before the count is appended, so the last byte is still the count and the payload is
        // one byte short.
        payload.chop(1);
    }
    const int count = std::min(m_processedSinceResult, kMaxCount);
    // What does not fit in one byte is left for the next result: 300 commands are reported as 255
    // and then 45. An override changes only the number sent; the real count is deducted all the
    // same.
    m_processedSinceResult -= count;
    if (m_reportedCountOverride >= 0) {
        payload.append(static_cast<char>(m_reportedCountOverride));
        m_reportedCountOverride = -1;
    } else {
        payload.append(static_cast<char>(count));
    }
    sendFrame(payload);

    ++m_results;
}

void BoardSimulator::sendFrame(const QByteArray &payload)
{
    QByteArray frame;
    if (m_replacementPayload.isEmpty()) {
        frame = m_codec.encode(payload);
    } else {
        frame = m_codec.encode(m_replacementPayload);
        m_replacementPayload.clear();
    }
    bool corrupted = false;
    switch (m_frameFault) {
    case FrameFault::BadBeginSum:
        frame[0] = static_cast<char>(frame.at(0) + 1);
        corrupted = true;
        break;
    case FrameFault::BadInsertedSum:
        // Only frames with more than 13 payload bytes hold an inserted sum, at offset 16.
        if (frame.size() > 17) {
            frame[16] = static_cast<char>(frame.at(16) + 1);
            corrupted = true;
        }
        break;
    case FrameFault::BadEndSum:
        frame[frame.size() - 1] = static_cast<char>(frame.at(frame.size() - 1) + 1);
        corrupted = true;
        break;
    case FrameFault::None:
        break;
    }
    // A fault is used up only once it has struck, so BadInsertedSum stays armed through frames too
    // short for it. The codec then starts again from its reset state in both directions.
    if (corrupted) {
        m_frameFault = FrameFault::None;
        m_codec.resetEncoder();
        m_codec.resetDecoder();
        log(Log::Level::Info, QStringLiteral("Sent a frame with a corrupted sum"));
    }
    writeBytes(frame);
}

void BoardSimulator::writeBytes(const QByteArray &bytes)
{
    if (!lineIsPaced()) {
        writeToHost(bytes);
        return;
    }
    // Only queued here, for flushSentBytes to write once the crossing time has passed. No wake is
    // needed, since the board's own thread is the caller.
    const Clock::time_point now = Clock::now();
    for (const char c : bytes) {
        m_outboundFreeAt = std::max(m_outboundFreeAt, now) + byteTime();
        m_outbound.push_back({m_outboundFreeAt, static_cast<std::uint8_t>(c)});
    }
}

void BoardSimulator::writeToHost(const QByteArray &bytes)
{
    int offset = 0;
    while (offset < bytes.size()) {
        const ssize_t n = ::write(m_masterFd, bytes.constData() + offset,
                                  static_cast<size_t>(bytes.size() - offset));
        if (n > 0) {
            // The terminal may take only part of the bytes; the loop goes on with the rest.
            offset += static_cast<int>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // Nobody reads the line (the host is gone or stalled): the rest is lost, as on a
            // serial line.
            log(Log::Level::Warning,
                QStringLiteral("Output dropped: %1 bytes").arg(bytes.size() - offset));
            return;
        }
    }
}

// Called with m_mutex held, so a logger must not call back into the simulator's locking methods,
// or it would deadlock. Without a logger, messages are dropped.
void BoardSimulator::log(Log::Level level, const QString &message)
{
    if (m_logger) {
        m_logger->log(level, message);
    }
}

} // namespace Dravik
