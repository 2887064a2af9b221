#pragma once

// A simulated controller board on a pseudo-terminal pair: the host opens slavePath() like any
// serial device, and the board answers on the master side from a thread of its own.
//
// What the board does where the host side leaves the choice to the board:
// - Identification: getInfo items 1 and 2 at every level, items 3 and 4 from level 3, item 5 (the
//   name) at level 4 only, item 6 (error code, error data, power-on register) from level 5. At
//   level 1 every getInfo reply is followed by an acknowledgement.
// - Results: one per resultPeriodMs (100 ms unless configured) after startMeasurement has been
//   acknowledged, on a fixed grid of the monotonic clock. The 16-bit tick counter is the board's
//   own clock: it follows the monotonic clock at tickFrequency whatever the board sends, so each
//   result carries the ticks of the moment it was due (tickFrequency × resultPeriodMs / 1000 per
//   period), wrapping at 65536. Samples are mid-scale (0x800000) unless set.
// - A board thread held off the processor sends the results it owes late, in a burst, with the
//   counters of the moments they were due, as a board's output buffer would. What does not fit
//   that buffer (kOutputBufferBytes), and every result due while the board is held or silent, is
//   lost: the next result's counter shows the gap, as on a real line.
// - The first result carries counter 0 unless setNextCounter says otherwise; from there the
//   counter keeps running, across PINGs and restarts of the measurement too.
// - Processed-command count: every command received in measurement mode after startMeasurement,
//   including refused ones, counts once in the next result; more than 255 carry over.
// - Refusal codes (sent as signed bytes): -1 unknown command, -2 wrong payload length, -3 not
//   supported by the configured firmware level.
// - A PING frame seen in the received bytes in any state restarts both running sums, stops the
//   result stream, leaves measurement mode and is answered by PONG. A frame that would hold
//   those 8 bytes inside its payload resynchronises the board too.
// - After sending a frame with a corrupted sum (fault injection) the board restarts both its sums,
//   as the host does when it meets that error.
// - Other framing errors in what the host sends are logged and counted; the decoder restarts.
// - Line rate (off unless set): the bytes the host writes reach the board's decoder one after
//   another at that rate, from the moment the board's thread read them off the pseudo-terminal,
//   and a result falls due before or after each of them as its moment says; the bytes the board
//   sends leave it at that rate from the moment they were sent. A board that sends more than the
//   line carries falls further behind; nothing is dropped for it.

#include "measurement/dravik/codec.h"
#include "measurement/dravik/device.h"
#include "toval/logger.h"

#include <QByteArray>
#include <QMap>
#include <QVector>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace Dravik {

struct BoardSettings
{
    std::uint32_t firmwareLevel = 5;
    std::uint32_t clockFrequency = 640'000; // Hz; the tick frequency is a 64th of it
    QByteArray name = QByteArrayLiteral("ORVO-SIM");
    std::uint32_t lastErrorCode = 0;
    std::uint32_t lastErrorData = 0;
    int powerOnRegister = 0x5A;
    int resultPeriodMs = 100;
    // The serial line's rate in bytes per second both ways: a tenth of the baud rate with one
    // start and one stop bit per byte. 0: bytes pass at once, as the pseudo-terminal carries them.
    int lineBytesPerSecond = 0;
};

// A command frame the board decoded and handled (acknowledged, refused or counted).
struct ProcessedCommand
{
    QByteArray payload;
    std::uint8_t beginByte = 0; // the frame's begin byte: the host's running sum before it
    bool duringMeasurement = false;
};

// Corruptions of the next frame the board sends.
enum class FrameFault
{
    None,
    BadBeginSum,
    BadInsertedSum,
    BadEndSum
};

// The devices' timeouts while it lives; the previous ones come back at its end. By default the
// patient ones: a test then waits for this board's answers, not for a time, since the board's
// thread and the host may each be held off the processor for seconds on a loaded machine. A
// test of the program's own time-outs passes Device::Timeouts() for the part that awaits one.
class ScopedDeviceTimeouts final
{
public:
    // Ends only a wait the board never answers, so that a faulty test fails instead of hanging.
    static constexpr int kPatientMs = 60'000;

    explicit ScopedDeviceTimeouts(Device::Timeouts timeouts = {kPatientMs, kPatientMs});
    ~ScopedDeviceTimeouts();

    ScopedDeviceTimeouts(const ScopedDeviceTimeouts &) = delete;
    ScopedDeviceTimeouts &operator=(const ScopedDeviceTimeouts &) = delete;

private:
    Device::Timeouts m_previous;
};

// Thread-safe: every public method may be called from any thread while the board runs.
class BoardSimulator final
{
public:
    // The results a starved board still sends late: what a small controller's output buffer
    // holds. Results owed beyond it are lost.
    static constexpr int kOutputBufferBytes = 4096;

    // Opens the pseudo-terminal pair and starts the board's thread. Throws std::runtime_error when
    // no pair can be opened.
    explicit BoardSimulator(BoardSettings settings = BoardSettings(),
                            Log::Logger *logger = nullptr);
    ~BoardSimulator();

    BoardSimulator(const BoardSimulator &) = delete;
    BoardSimulator &operator=(const BoardSimulator &) = delete;

    // The device path for the host, e.g. "/dev/pts/3".
    QString slavePath() const;

    BoardSettings settings() const;
    QVector<ProcessedCommand> processedCommands() const;
    // Waits until the board has processed a command whose payload begins with `command`, `count`
    // of them in all, or until `limit` passes; returns whether they came. A host in measurement
    // mode does not await its commands, so a test that counts them on the board waits here.
    bool waitForCommands(std::uint8_t command, int count, std::chrono::milliseconds limit) const;
    int pingCount() const;
    int framingErrorCount() const;
    int resultCount() const;
    bool isMeasuring() const;
    // Last code received per DAC channel.
    QMap<int, std::uint16_t> dacCodes() const;
    std::uint8_t encoderSum() const;

    // The raw sample the board reports for a slot (24 bits used).
    void setSampleValue(int slot, std::uint32_t value);

    // Fault injection. Each one-shot fault applies to the next frame or command it fits.
    void setMute(bool mute);                            // answer nothing at all
    void setGarbageBeforePong(const QByteArray &bytes); // sent ahead of every PONG
    // A slow board: each PONG goes out this long after its PING was seen, and the board reads and
    // sends nothing else meanwhile, so a host that gave up waiting meets the answer later.
    void setPongDelay(std::chrono::milliseconds delay);
    void
    injectFrameFault(FrameFault fault); // BadInsertedSum waits for a frame long enough to have one
    void refuseNextCommand(int code);
    void dropNextAck();
    void shortenNextResult();                 // the result lacks its last sample byte
    void reportNextProcessedCount(int count); // the next result reports count, whatever was done
    // A board that stopped taking commands: while set, commands decoded in measurement mode are
    // neither done nor counted; results stream on.
    void ignoreCommands(bool ignore);
    // The next frame the board sends (a reply or a result, never PONG) carries this payload
    // instead; what the command did on the board stays done.
    void replaceNextFrame(const QByteArray &payload);
    // No results after that many more, commands still processed; a negative count streams again.
    void goSilentAfter(int results);
    // While held the board sends no results (commands are still processed and counted) and the
    // results due meanwhile are lost; released, the next result follows at the board's next
    // period. A test that must know which result a fault or
    // a count lands in holds the stream around it instead of racing the board's clock.
    void holdResults(bool hold);
    // The next result carries this counter; the board's clock runs on from it.
    void setNextCounter(std::uint16_t counter);
    void addVoltageJump(int slot, int delta, int afterResults); // a lasting step of delta counts

private:
    using Clock = std::chrono::steady_clock;

    // A byte on the line and the moment it has crossed it.
    struct LineByte
    {
        Clock::time_point at;
        std::uint8_t byte;
    };

    void run();
    bool lineIsPaced() const;
    std::chrono::nanoseconds byteTime() const;
    void receiveBytes(const char *bytes, int count, Clock::time_point readAt);
    void deliverArrivedBytes(Clock::time_point now);
    void flushSentBytes(Clock::time_point now);
    int msUntilNextEvent() const;
    bool resultsDue() const;
    std::chrono::nanoseconds period() const;
    std::uint16_t counterAt(Clock::time_point at) const;
    void skipMissedResults(Clock::time_point now);
    void sendDueResults(Clock::time_point now);
    void wake();
    void handleByte(std::uint8_t byte);
    void resynchronise();
    void handleCommand(const QByteArray &payload, std::uint8_t beginByte);
    void answerInfo(std::uint8_t item);
    void acknowledge();
    void refuse(int code);
    void sendResult(std::uint16_t counter);
    void sendFrame(const QByteArray &payload);
    void writeBytes(const QByteArray &bytes);
    void writeToHost(const QByteArray &bytes);
    void log(Log::Level level, const QString &message);

    int m_masterFd = -1;
    int m_slaveFd = -1; // held open so the master never sees a hang-up between host sessions
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
    std::string m_slavePath;
    Log::Logger *m_logger = nullptr; // not owned; may be null

    mutable std::mutex m_mutex; // guards everything below
    mutable std::condition_variable m_commandProcessed;
    BoardSettings m_settings;
    PacketCodec m_codec;
    QByteArray m_window; // the last 8 bytes received, for spotting PING in any state
    std::uint8_t m_frameBegin = 0;
    bool m_stop = false;
    bool m_measuring = false;
    int m_measuredChannels = 0;
    int m_controlChannels = 0;
    int m_processedSinceResult = 0;
    // The board's clock: the counter read counterAnchor at counterAnchorTime and has counted
    // tickFrequency ticks per second of the monotonic clock since.
    Clock::time_point m_counterAnchorTime = Clock::now();
    std::uint16_t m_counterAnchor = 0;
    int m_nextCounter = 0;          // the counter of the next result where set, else -1
    Clock::time_point m_nextResult; // when the next result is due
    QVector<ProcessedCommand> m_processed;
    QMap<int, std::uint32_t> m_samples;
    QMap<int, std::uint16_t> m_dacCodes;
    int m_pings = 0;
    int m_framingErrors = 0;
    int m_results = 0;
    bool m_mute = false;
    bool m_ignoreCommands = false;
    QByteArray m_garbageBeforePong;
    std::chrono::milliseconds m_pongDelay{0};
    FrameFault m_frameFault = FrameFault::None;
    bool m_refuseNext = false;
    int m_refusalCode = 0;
    bool m_dropNextAck = false;
    bool m_shortenNextResult = false;
    int m_reportedCountOverride = -1; // -1: report the true count
    QByteArray m_replacementPayload;
    int m_resultsBeforeSilence = -1; // -1: never silent
    bool m_holdResults = false;
    struct Jump
    {
        int slot;
        int delta;
        int afterResults;
    };
    QVector<Jump> m_jumps;
    // With a line rate: what the host wrote, still on its way to the decoder, and what the
    // board sent, still on its way to the host; each direction's line is free again at its
    // FreeAt moment.
    std::deque<LineByte> m_inbound;
    std::deque<LineByte> m_outbound;
    Clock::time_point m_inboundFreeAt;
    Clock::time_point m_outboundFreeAt;

    std::thread m_thread; // started last, joined first
};

} // namespace Dravik
