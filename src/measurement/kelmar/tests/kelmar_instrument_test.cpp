#include "measurement/kelmar/kelmar_instrument.h"

#include "measurement/kelmar/kelmar_protocol.h"
#include "measurement/kelmar/tests/kelmar_link_fixture.h"
#include "support/qt_print.h"
#include "version/software_version.h"
#include "wire/json.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>

#include <cmath>
#include <limits>

namespace {

using namespace KelmarLinkFixture;
using boost::posix_time::ptime;

class KelmarLink : public LinkTest
{
protected:
    std::vector<PackedRawRecordPointer> m_records;

    void collectRecords()
    {
        QObject::connect(m_driver.get(), &AbstractInstrument::gotPackedRecord, m_driver.get(),
                         [this](const PackedRawRecordPointer &r) { m_records.push_back(r); });
    }

    // Ends the driver and the simulator of a case before the next one, with what they left.
    void startOver()
    {
        m_driver.reset();
        m_sim.reset();
        m_records.clear();
        m_log.clear();
    }

    // Connects and waits until the driver measures with its tables built and its clock anchored.
    void connectQuietly(KelmarLinkTuning tuning = fastTuning())
    {
        startSim().setRecordsEnabled(false);
        makeDriver({}, std::move(tuning));
        collectRecords();
        m_driver->start();
        ASSERT_TRUE(waitForState(InstrumentState::Measuring));
        // Control comes last: the simulator sends nothing unasked after it.
        ASSERT_TRUE(
            waitFor([&] { return m_driver->clock().isAnchored() && m_driver->hasControl(); }));
    }
};

TEST_F(KelmarLink, HandshakeThenRecordsInTimeOrder)
{
    startSim();
    makeDriver();
    collectRecords();
    QSignalSpy states(m_driver.get(), &AbstractInstrument::stateChanged);
    m_driver->start();
    ASSERT_TRUE(waitFor([&] { return m_records.size() >= 5; }));

    // The four requests after the greeting, in order, ids counting from 2.
    const auto &requests = m_sim->requests();
    ASSERT_GE(requests.size(), 6);
    const QStringList expected{"set_client_info", "ping", "get_metadata", "get_state_values"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(requests[i].value("method").toString(), expected[i]);
        EXPECT_EQ(requests[i].value("id").toInt(), i + 2);
    }
    EXPECT_FALSE(requests[1].contains("params")) << "methods without parameters send none";
    EXPECT_EQ(requests[0].value("params").toMap().value("pid").toLongLong(),
              QCoreApplication::applicationPid());
    EXPECT_EQ(requests[0].value("params").toMap().value("version").toString(),
              Spectrometer::softwareVersion())
        << "the program's version, never an empty one";
    EXPECT_FALSE(Spectrometer::softwareVersion().isEmpty());
    EXPECT_EQ(requestsOf("request_control").size(), 1);
    ASSERT_EQ(requestsOf("set_stream").size(), 1);
    EXPECT_EQ(requestsOf("set_stream")[0].value("params").toMap().value("streams").toStringList(),
              (QStringList{"raw", "log", "statevalues"}));

    ASSERT_EQ(states.size(), 2);
    EXPECT_EQ(states[0][0].value<InstrumentState>(), InstrumentState::Connecting);
    EXPECT_EQ(states[1][0].value<InstrumentState>(), InstrumentState::Measuring);
    EXPECT_EQ(logCount("Connection successful!"), 1);
    EXPECT_EQ(m_driver->opmodeTable(), (QVector<int>{0, 1, 2}));
    EXPECT_EQ(m_driver->variableTable().size(), m_definition.variables.size());

    // Every definition variable's values, in the simulator's plausible ranges.
    std::size_t values = 0;
    for (const auto &v : m_definition.variables) {
        values += std::size_t(v->size);
    }
    for (std::size_t i = 0; i < m_records.size(); ++i) {
        const PackedRawRecord &r = *m_records[i];
        EXPECT_EQ(r.values.size(), values);
        EXPECT_EQ(r.opmode, 0);
        EXPECT_EQ(r.time, r.receivedTime);
        const int flow = r.variableIndex(m_definition.variablesByName["flow"]->index);
        ASSERT_GE(flow, 0);
        EXPECT_NEAR(r.values[std::size_t(flow)], 2.0, 0.02); // the simulator's 2 ± 0.01 l/min
        if (i > 0) {
            EXPECT_LT(m_records[i - 1]->time, r.time);
        }
    }
    // The newest record is about one second old at most when it leaves: the holding time.
    const ptime now = boost::posix_time::microsec_clock::universal_time();
    EXPECT_LT(now - m_records.back()->time, boost::posix_time::seconds(2));
    EXPECT_GT(now - m_records.back()->time, boost::posix_time::milliseconds(900));
}

TEST_F(KelmarLink, ConnectsOverALocalSocket)
{
    QTemporaryDir dir;
    auto settings = simSettings();
    settings.localName = dir.filePath("kelmar.sock");
    startSim(settings);
    makeDriver({{"connection_type", "local"}, {"address", settings.localName}});
    m_driver->start();
    ASSERT_TRUE(waitForState(InstrumentState::Measuring));
    EXPECT_EQ(logCount(QStringLiteral("Connecting to local socket %1").arg(settings.localName)), 1);
}

struct GreetingCase
{
    const char *name;
    GreetingFault fault;
    int delayMs;
    QByteArray wrong;
    bool accepted;
    const char *failure;    // logged once however often it repeats; null: nothing logged
    bool withFrame = false; // a "log" notification frame follows the greeting
};

class Greeting : public LinkTest, public ::testing::WithParamInterface<GreetingCase>
{
};

TEST_P(Greeting, AcceptsOnlyTheExactLine)
{
    const GreetingCase &c = GetParam();
    startSim().setGreetingFault(c.fault, c.delayMs, c.wrong);
    QSignalSpy connections(m_sim.get(), &KelmarSimulator::clientConnected);
    makeDriver();
    QSignalSpy deviceLog(m_driver.get(), &KelmarInstrument::newDeviceLogEntry);
    m_driver->start();
    if (c.accepted) {
        ASSERT_TRUE(waitForState(InstrumentState::Measuring));
        EXPECT_EQ(logCount("Connection failure"), 0);
        if (c.withFrame) {
            // The frame that came in the greeting's packet reached the frame reader whole.
            ASSERT_TRUE(waitFor([&] { return !deviceLog.isEmpty(); }));
            EXPECT_EQ(deviceLog.first().first().value<Log::Entry>().message, "greeted");
            EXPECT_EQ(logCount("Received corrupted message"), 0);
        }
        EXPECT_EQ(connections.size(), 1);
        return;
    }
    // Three attempts, none accepted.
    ASSERT_TRUE(waitFor([&] { return connections.size() >= 3; }));
    EXPECT_EQ(m_driver->state(), InstrumentState::Connecting);
    EXPECT_EQ(logCount("Connection successful!"), 0);
    if (c.failure) {
        EXPECT_EQ(logCount(QStringLiteral("Connection failure: %1").arg(c.failure)), 1);
        EXPECT_EQ(levelOf("Connection failure"), 3);
    } else {
        EXPECT_EQ(logCount("Connection failure"), 0);
        EXPECT_EQ(logCount("No response"), 0);
    }
}

const GreetingCase kGreetings[] = {
    {"split_seven_and_three", GreetingFault::Split, 0, {}, true, nullptr},
    {"late_within_deadline", GreetingFault::Late, 100, {}, true, nullptr},
    {"other_version", GreetingFault::Wrong, 0, "KVLM/3.0\r\n", false, "Device not supported"},
    {"long_line_without_end", GreetingFault::Wrong, 0, QByteArray(300, 'x'), false,
     "Device not supported"},
    {"frame_in_the_greeting_write", GreetingFault::WithFrame, 0, {}, true, nullptr, true},
    {"split_at_the_line_feed_then_a_frame",
     GreetingFault::SplitWithFrame,
     0,
     {},
     true,
     nullptr,
     true},
    {"never_greets", GreetingFault::Silent, 0, {}, false, nullptr},
    {"later_than_deadline", GreetingFault::Late, 600, {}, false, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, Greeting, ::testing::ValuesIn(kGreetings),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(KelmarLink, FrameInPiecesIsDispatchedOnceComplete)
{
    // No keep-alive ping while the pieces arrive: the simulator's reply to one would land in the
    // middle of the hand-cut frame, and a loaded machine stretches the pauses between pieces.
    KelmarLinkTuning quiet = fastTuning();
    quiet.keepAliveTicks = 1000;
    quiet.watchdogTicks = 1000;
    connectQuietly(quiet);
    QSignalSpy entries(m_driver.get(), &AbstractInstrument::newDeviceLogEntry);
    QByteArray text;
    ASSERT_TRUE(
        Wire::writeJson(QVariantMap{{"method", "log"},
                                    {"id", 77},
                                    {"params", QVariantMap{{"text", QString(300, QLatin1Char('a'))},
                                                           {"level", "warning"},
                                                           {"source", "pump"}}}},
                        text));
    const QByteArray frame = *Wire::encodeFrame(text);
    // The header byte by byte, then the payload in three chunks.
    m_sim->sendRawBytes(frame.left(1));
    QTest::qWait(20);
    m_sim->sendRawBytes(frame.mid(1, 1));
    const int third = text.size() / 3;
    for (int i = 0; i < 3; ++i) {
        QTest::qWait(20);
        EXPECT_EQ(entries.size(), 0);
        m_sim->sendRawBytes(frame.mid(2 + i * third, i == 2 ? -1 : third));
    }
    ASSERT_TRUE(waitFor([&] { return entries.size() == 1; }));
    const auto entry = entries[0][0].value<Log::Entry>();
    EXPECT_EQ(entry.message.size(), 300);
    EXPECT_EQ(entry.level, 4);
    EXPECT_EQ(entry.source, QStringLiteral("pump"));
    // Acknowledged with the notification's id.
    ASSERT_TRUE(waitFor([&] {
        for (const QVariantMap &r : m_sim->requests()) {
            if (r.value("id").toInt() == 77 && r.value("result").toString() == "ok") {
                return true;
            }
        }
        return false;
    }));
}

TEST_F(KelmarLink, WatchdogRestartsASilentLinkAndKeepAliveSpares_an_idle_one)
{
    connectQuietly();
    // No records: only the keep-alive pings and their replies keep the link up. Five pings, three
    // ticks apart, outlast the watchdog's ten silent ticks however slowly the ticks come.
    const int pings = requestsOf("ping").size();
    ASSERT_TRUE(waitFor([&] { return requestsOf("ping").size() >= pings + 5; }));
    EXPECT_EQ(m_driver->state(), InstrumentState::Measuring);
    EXPECT_EQ(logCount("No response"), 0);
    // The handshake's handlers stay; those of the keep-alive pings go with their replies.
    EXPECT_LE(m_driver->pendingReplyCount(), 6);

    m_sim->setMute(true);
    ASSERT_TRUE(waitFor([&] { return logCount("No response") > 0; }));
    EXPECT_EQ(levelOf("No response from instrument for 10 seconds. Reconnecting."), 3);
    EXPECT_NE(m_driver->state(), InstrumentState::Measuring);
    m_sim->setMute(false);
    ASSERT_TRUE(waitForState(InstrumentState::Measuring));
}

TEST_F(KelmarLink, WrongInstrumentIsRefused)
{
    startSim().setInstrumentId("kelmar-other");
    QSignalSpy connections(m_sim.get(), &KelmarSimulator::clientConnected);
    makeDriver();
    m_driver->start();
    ASSERT_TRUE(waitFor([&] {
        return logCount(
                   "Invalid instrument. Found \"kelmar-other\". Expected \"kelmar-test-01\".") == 2;
    }));
    EXPECT_EQ(logCount("Connection successful!"), 0);
    EXPECT_EQ(requestsOf("set_stream").size(), 0);
    EXPECT_EQ(m_driver->state(), InstrumentState::Connecting);
}

TEST_F(KelmarLink, MetadataTablesAndRefusedSizes)
{
    auto settings = simSettings();
    settings.opmodes = QStringList{"ions", "particles", "dust"};
    startSim(settings);
    m_sim->setAnnouncedSize("flow", 2);      // the definition says 1
    m_sim->setAnnouncedSize("pressure", -5); // impossible
    makeDriver();
    collectRecords();
    m_driver->start();
    ASSERT_TRUE(waitForState(InstrumentState::Measuring));
    EXPECT_EQ(m_driver->opmodeTable(), (QVector<int>{0, 1, -1}));
    EXPECT_EQ(logCount("Invalid variable size \"flow\""), 1);
    EXPECT_EQ(logCount("Refused variable \"pressure\": size -5 does not fit a record"), 1);
    EXPECT_EQ(m_driver->variableTable().size(), m_definition.variables.size() - 1);
    EXPECT_FALSE(m_driver->variableTable().contains(wireOf("pressure")));
    EXPECT_EQ(m_driver->variableTable().value(wireOf("flow"))->index, -1) << "flow is skipped";
    EXPECT_EQ(m_driver->variableTable().value(wireOf("flow"))->size, 2);
    // Every record carries a pressure block, which can no longer be read: none is emitted.
    QTest::qWait(1500);
    EXPECT_TRUE(m_records.empty());
}

TEST_F(KelmarLink, HugeAnnouncedSizeIsRefused)
{
    startSim().setAnnouncedSize("flow", 1'000'000'000);
    makeDriver();
    m_driver->start();
    ASSERT_TRUE(waitForState(InstrumentState::Measuring));
    EXPECT_EQ(logCount("Refused variable \"flow\": size 1000000000 does not fit a record"), 1);
}

TEST_F(KelmarLink, RecordsAreHeldOneSecondAndReleasedInOrder)
{
    connectQuietly();
    const std::int64_t c = m_sim->clockNs();
    // Half a second apart, later one first; both leave once a record 1 s newer arrives.
    m_sim->sendFrame(m_sim->makeRecord(c + 500'000'000, 0, true));
    m_sim->sendFrame(m_sim->makeRecord(c, 0, true));
    QTest::qWait(100);
    EXPECT_TRUE(m_records.empty());
    m_sim->sendFrame(m_sim->makeRecord(c + 1'600'000'000, 0, true));
    ASSERT_TRUE(waitFor([&] { return m_records.size() == 2; }));
    // Each record is converted with the clock offset of its arrival; a ping answered between
    // the two may move the offset's running mean by the loopback's jitter (a few ms at most).
    EXPECT_NEAR((m_records[1]->time - m_records[0]->time).total_milliseconds(), 500, 5);
    EXPECT_EQ(m_records[0]->opmode, 0);
}

TEST_F(KelmarLink, HoldingMapReleasesItsOldestBeyondItsCap)
{
    connectQuietly();
    // Each record is older than the one before, so none is ever a second older than the newest
    // and none leaves by age.
    const std::int64_t c = m_sim->clockNs();
    const int count = int(KelmarInstrument::kMaxHeldRecords) + 1;
    QByteArray frames;
    for (int i = 0; i < count; ++i) {
        frames += *Wire::encodeFrame(
            KelmarProtocol::encodeRecord({c, c - std::int64_t(i) * 1'000'000, 0, true}, {}));
    }
    m_sim->sendRawBytes(frames);
    ASSERT_TRUE(waitFor([&] { return m_records.size() == 1; }, 60'000));
    QTest::qWait(100);
    ASSERT_EQ(m_records.size(), 1u);
    // The oldest of them, the last one sent, 10 s before the first; the offset moves by a few µs
    // per record meanwhile, far less than the 1 ms spacing.
    const ptime first = m_driver->clock().toPcTime(c);
    EXPECT_NEAR(double((first - m_records[0]->time).total_microseconds()), 10'000'000.0, 1000.0);
}

// Every record emitted lies between `from` and a few seconds from now.
::testing::AssertionResult allTimesBetween(const std::vector<PackedRawRecordPointer> &records,
                                           const ptime &from)
{
    const ptime until =
        boost::posix_time::microsec_clock::universal_time() + boost::posix_time::seconds(5);
    for (const auto &r : records) {
        if (r->time.is_not_a_date_time() || r->time < from || r->time > until) {
            return ::testing::AssertionFailure()
                   << "record at " << boost::posix_time::to_simple_string(r->time);
        }
    }
    return ::testing::AssertionSuccess();
}

TEST_F(KelmarLink, RecordsWithImplausibleTimesAreRefusedAndLoggedOnce)
{
    connectQuietly();
    const ptime start =
        boost::posix_time::microsec_clock::universal_time() - boost::posix_time::seconds(10);
    constexpr std::int64_t kSecond = 1'000'000'000;
    constexpr std::int64_t kTenYears = 10LL * 365 * 24 * 3600 * kSecond;
    const std::int64_t c = m_sim->clockNs();
    const std::pair<std::int64_t, std::int64_t> hostile[] = {
        // (sent, record) on the instrument clock
        {c, c + kTenYears},
        {c, c - kTenYears},
        {c, c + 3 * kSecond},
        {c, c - 2 * 3600 * kSecond},
        {c, std::numeric_limits<std::int64_t>::max()},
        {c + kTenYears, c + kTenYears},
    };
    QByteArray frames;
    for (const auto &[sent, record] : hostile) {
        frames += *Wire::encodeFrame(KelmarProtocol::encodeRecord({sent, record, 0, true}, {}));
    }
    // Then good records, sent together, up to 1.9 s old.
    for (int i = 0; i < 20; ++i) {
        frames += *Wire::encodeFrame(
            KelmarProtocol::encodeRecord({c, c - (19 - i) * kSecond / 10, 0, true}, {}));
    }
    m_sim->sendRawBytes(frames);
    ASSERT_TRUE(waitFor([&] { return m_records.size() >= 9; }));
    EXPECT_TRUE(allTimesBetween(m_records, start));
    EXPECT_EQ(logCount("Refused"), 2);
    EXPECT_EQ(logCount("Refused a record from the instrument: its time lies 315360000.000 s "
                       "after it was sent"),
              1);
    EXPECT_EQ(logCount("Refused 5 more records from the instrument for their time"), 1);
    EXPECT_EQ(levelOf("Refused"), 4);
}

TEST_F(KelmarLink, ClockJumpAheadFilesNoRecordInTheFuture)
{
    startSim();
    makeDriver();
    collectRecords();
    const ptime start = boost::posix_time::microsec_clock::universal_time();
    m_driver->start();
    ASSERT_TRUE(waitFor([&] { return m_records.size() >= 2; }));
    m_sim->jumpClock(10LL * 365 * 24 * 3600 * 1'000'000'000);
    ASSERT_TRUE(waitFor([&] { return logCount("Synchronizing") == 1; }));
    const std::size_t before = m_records.size();
    ASSERT_TRUE(waitFor([&] { return m_records.size() > before + 3; }));
    EXPECT_TRUE(allTimesBetween(m_records, start));
    EXPECT_EQ(logCount("Refused a record from the instrument"), 1);
    // The records made during the strikes before re-anchoring (pings count as strikes too).
    EXPECT_EQ(logCount("Refused "), 2);
}

TEST_F(KelmarLink, UnsettledOpmodeChangeWarnsOnlyWhenBothSettled)
{
    connectQuietly();
    // Records are measured before they are sent: the series ends before the send clock.
    const std::int64_t c = m_sim->clockNs() - 5'000'000'000;
    const auto send = [&](double seconds, int opmode, bool settled) {
        m_sim->sendFrame(m_sim->makeRecord(c + std::int64_t(seconds * 1e9), opmode, settled));
    };
    // Settled opmode 0, then settled opmode 1: the warning comes as the first one leaves.
    send(0.0, 0, true);
    send(0.1, 1, true);
    send(1.05, 1, true);
    ASSERT_TRUE(waitFor([&] { return m_records.size() == 1; }));
    EXPECT_EQ(logCount("Record opmode chaged without settling: 0 -> 1"), 1);
    // A record that has not settled between two opmodes: no warning.
    send(1.2, 0, false);
    send(1.3, 1, true);
    send(2.4, 1, true);
    ASSERT_TRUE(waitFor([&] { return m_records.size() == 5; }));
    EXPECT_EQ(logCount("Record opmode chaged"), 1);
    // Opmode index 200 is beyond the table: opmode -1, still a settled change.
    send(3.5, 200, true);
    send(4.6, 1, false);
    ASSERT_TRUE(waitFor([&] { return m_records.size() == 7; }));
    EXPECT_EQ(m_records[6]->opmode, -1);
    EXPECT_EQ(logCount("Record opmode chaged without settling: 1 -> -1"), 1);
}

TEST_F(KelmarLink, MalformedBinaryMessagesAreDropped)
{
    connectQuietly();
    const std::int64_t c = m_sim->clockNs();
    const QByteArray good = m_sim->makeRecord(c, 0, true);
    QByteArray unknownIndex =
        KelmarProtocol::encodeRecord({c, c + 100'000'000, 0, true}, {{999, {1.0}}});
    m_sim->sendFrame(good.left(2));               // shorter than the header
    m_sim->sendFrame(good.left(good.size() - 3)); // last block overruns the frame
    m_sim->sendFrame(unknownIndex);
    m_sim->sendFrame(QByteArray::fromHex("83"));
    m_sim->sendFrame(QByteArray::fromHex("80010203"));
    m_sim->sendFrame(KelmarProtocol::encodeRecord({c, c + 200'000'000, 0, true}, {}));
    m_sim->sendFrame(m_sim->makeRecord(c + 1'300'000'000, 0, true));
    ASSERT_TRUE(waitFor([&] { return m_records.size() == 1; }));
    EXPECT_TRUE(m_records[0]->values.empty()) << "the 19-byte record";
    EXPECT_EQ(logCount("Dropped malformed record: 2 bytes, shorter than its header"), 1);
    EXPECT_EQ(logCount("Dropped malformed record"), 1) << "one line per connection";
    EXPECT_EQ(logCount("Received unknown binary message 83"), 1);
    EXPECT_EQ(logCount("Received unknown binary message 80"), 1);
    EXPECT_EQ(m_driver->state(), InstrumentState::Measuring);
}

TEST_F(KelmarLink, FloodOfInstrumentLogLinesIsLimitedAndCounted)
{
    KelmarLinkTuning tuning = fastTuning();
    tuning.deviceLogLines = 5;
    tuning.deviceLogWindowMs = 400;
    connectQuietly(tuning);
    QSignalSpy entries(m_driver.get(), &AbstractInstrument::newDeviceLogEntry);
    constexpr int kFlood = 300;
    const QString long2k = QString(2000, QLatin1Char('x'));
    QElapsedTimer flooding;
    flooding.start();
    for (int i = 0; i < kFlood; ++i) {
        m_sim->sendNotification("log", QVariantMap{{"text", QStringLiteral("%1 ").arg(i) + long2k},
                                                   {"level", "info"},
                                                   {"source", "flood"}});
    }
    const auto messages = [&] {
        QStringList found;
        for (const auto &args : entries) {
            found << args[0].value<Log::Entry>().message;
        }
        return found;
    };
    // However slowly the lines arrive (and so in however many windows), each is shown or counted
    // once; a window drops lines only after showing five, and ends with the count of the rest.
    const QRegularExpression droppedLine(
        QStringLiteral("^Dropped (\\d+) log lines from the instrument: more than 5 in "));
    const auto accounted = [&](const QStringList &lines) {
        int count = 0;
        for (const QString &line : lines) {
            const auto match = droppedLine.match(line);
            count += match.hasMatch() ? match.captured(1).toInt() : 1;
        }
        return count;
    };
    ASSERT_TRUE(waitFor([&] { return accounted(messages()) >= kFlood; }, 30'000));
    const qint64 floodMs = flooding.elapsed();
    const QStringList lines = messages();
    EXPECT_EQ(accounted(lines), kFlood);
    int shownSinceCount = 0;
    int shown = 0;
    int counts = 0;
    for (const QString &line : lines) {
        if (droppedLine.match(line).hasMatch()) {
            ++counts;
            EXPECT_GE(shownSinceCount, 5);
            shownSinceCount = 0;
            continue;
        }
        ++shown;
        ++shownSinceCount;
        const QString sent = line.section(QLatin1Char(' '), 0, 0) + QLatin1Char(' ') + long2k;
        EXPECT_EQ(line, sent.left(1000) +
                            QStringLiteral(" [%1 more characters cut]").arg(sent.size() - 1000));
    }
    EXPECT_GE(counts, 1);
    // Five in each window the flood lasted.
    EXPECT_LE(shown, 5 * (floodMs / tuning.deviceLogWindowMs + 1)) << floodMs << " ms";

    // The next window takes lines again.
    QTest::qWait(tuning.deviceLogWindowMs);
    m_sim->sendNotification("log", QVariantMap{{"text", "after the flood"}});
    ASSERT_TRUE(waitFor([&] { return messages().contains(QStringLiteral("after the flood")); }));
}

TEST_F(KelmarLink, CorruptedJsonRestartsTheLink)
{
    connectQuietly();
    QSignalSpy connections(m_sim.get(), &KelmarSimulator::clientConnected);
    m_sim->corruptNextMessage();
    m_sim->sendNotification("log", QVariantMap{{"text", "x"}});
    ASSERT_TRUE(waitFor([&] { return logCount("Received corrupted message") == 1; }));
    EXPECT_EQ(m_driver->state(), InstrumentState::Connecting);
    ASSERT_TRUE(waitForState(InstrumentState::Measuring));
    EXPECT_EQ(connections.size(), 1);

    m_sim->sendFrame(QByteArray()); // an empty frame is a corrupted message too
    ASSERT_TRUE(waitFor([&] { return logCount("Received corrupted message") == 2; }));
}

TEST_F(KelmarLink, RepliesNotificationsAndUnmatchedErrors)
{
    connectQuietly();
    // An unmatched error reply, a reply without error, a method: null object (a reply), an
    // unknown notification, and state values without and with a time.
    m_sim->sendFrame(R"({"id":9999,"error":{"message":"bad thing"}})");
    m_sim->sendFrame(R"({"id":9998,"result":1})");
    m_sim->sendFrame(R"({"id":9997,"method":null,"error":{"message":"null method"}})");
    m_sim->sendFrame(R"({"method":"mystery","params":{}})");
    m_sim->sendFrame("[1,2]"); // valid JSON, no object: a reply without an id
    QSignalSpy values(m_driver.get(), &AbstractInstrument::newStateValues);
    // Ten seconds ago on the instrument's clock, so that a time taken at arrival would show.
    const std::int64_t c = m_sim->clockNs() - 10'000'000'000;
    m_sim->sendFrame(QByteArrayLiteral(R"({"method":"state_values","id":5,"params":[)") +
                     R"({"name":"a","value":1.5},{"name":"b","value":"x","type":"string","time":)" +
                     QByteArray::number(qlonglong(c)) + "}]}");
    ASSERT_TRUE(waitFor([&] { return values.size() == 1; }));
    const auto list = values[0][0].value<StateValueList>();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, QStringLiteral("a"));
    EXPECT_EQ(list[0].value.toDouble(), 1.5);
    EXPECT_FALSE(list[0].time.is_not_a_date_time());
    EXPECT_EQ(list[1].type, QStringLiteral("string"));
    // Converted with the clock offset of its arrival; pings answered since may have moved the
    // offset's running mean by the loopback's jitter, which a loaded machine makes tens of ms.
    EXPECT_LT(std::abs((list[1].time - m_driver->clock().toPcTime(c)).total_milliseconds()), 500);
    EXPECT_EQ(logCount("Device response error: bad thing"), 1);
    EXPECT_EQ(logCount("Device response error: null method"), 1);
    EXPECT_EQ(levelOf("Device response error"), 4);
    EXPECT_EQ(logCount("Received corrupted message"), 0);
    EXPECT_EQ(m_driver->state(), InstrumentState::Measuring);
    for (const QVariantMap &r : m_sim->requests()) {
        EXPECT_FALSE(r.value("id").toInt() == 5 && r.contains("result"))
            << "state values are never acknowledged";
    }
}

TEST_F(KelmarLink, ReconnectsAfterTheInstrumentGoesAway)
{
    startSim();
    const quint16 port = m_sim->tcpPort();
    makeDriver();
    collectRecords();
    m_driver->start();
    ASSERT_TRUE(waitForState(InstrumentState::Measuring));
    const int lastId = m_sim->requests().last().value("id").toInt();

    m_sim.reset(); // the instrument is gone
    ASSERT_TRUE(waitForState(InstrumentState::Connecting));
    ASSERT_TRUE(waitFor([&] { return logCount("Connection failure: Socket error") == 1; }));
    QTest::qWait(300); // repeated failures are counted, not logged
    EXPECT_EQ(logCount("Connection failure"), 1);

    auto settings = simSettings();
    settings.tcpPort = port;
    startSim(settings);
    ASSERT_TRUE(waitForState(InstrumentState::Measuring));
    EXPECT_GT(m_sim->requests().first().value("id").toInt(), lastId) << "ids never restart";
    // Closed, then refused: the second text replaces the first, and the success clears it.
    EXPECT_EQ(logCount("New connection failure: Socket error"), 1);
    EXPECT_EQ(logCount("Cleared connection failure: Socket error"), 2);
    const std::size_t before = m_records.size();
    ASSERT_TRUE(waitFor([&] { return m_records.size() > before + 3; }));
}

// An instrument that stays away: of its attempts only the 1st, 10th and 100th say "Connecting
// to" in the program log (and so in the log dock and the day log); each failed attempt tells its
// reason to whoever shows it.
TEST_F(KelmarLink, AttemptsToReachAnAbsentInstrumentAreSaidAtGrowingIntervals)
{
    QTcpServer gone;
    ASSERT_TRUE(gone.listen(QHostAddress::LocalHost));
    const quint16 port = gone.serverPort();
    gone.close(); // refused from now on
    makeDriver({{"address", QStringLiteral("127.0.0.1:%1").arg(port)}, {"auto_discover", false}});
    QStringList reasons;
    QObject::connect(m_driver.get(), &AbstractInstrument::connectionFailed, m_driver.get(),
                     [&reasons](const QString &reason) { reasons << reason; });
    m_driver->start();
    const QString attempt = QStringLiteral("Connecting to 127.0.0.1:%1").arg(port);
    // Each failed attempt is one reason.
    ASSERT_TRUE(waitFor([&] { return reasons.size() > 100; }, 60'000));
    m_driver->stop();

    QStringList said;
    {
        const std::lock_guard<std::mutex> lock(m_logMutex);
        for (const Log::Entry &entry : m_log) {
            if (entry.message.startsWith(attempt)) {
                said << entry.message;
                EXPECT_EQ(entry.level, Log::levelNumber(Log::Level::Info));
            }
        }
    }
    ASSERT_LT(reasons.size(), 999);
    EXPECT_EQ(said, (QStringList{attempt, attempt + QStringLiteral(" (attempt 10)"),
                                 attempt + QStringLiteral(" (attempt 100)")}));
    EXPECT_EQ(reasons.first(), QStringLiteral("Socket error: Connection refused"));
    EXPECT_EQ(reasons.last(), reasons.first());
}

TEST_F(KelmarLink, InstrumentRestartReanchorsTheClock)
{
    startSim();
    makeDriver();
    collectRecords();
    m_driver->start();
    ASSERT_TRUE(waitFor([&] { return m_records.size() >= 2; }));
    m_sim->restartInstrument(); // the clock starts again near its boot value
    ASSERT_TRUE(waitForState(InstrumentState::Connecting));
    ASSERT_TRUE(waitForState(InstrumentState::Measuring));
    const std::size_t before = m_records.size();
    ASSERT_TRUE(waitFor([&] { return m_records.size() > before + 3; }));
    const ptime now = boost::posix_time::microsec_clock::universal_time();
    EXPECT_LT(now - m_records.back()->time, boost::posix_time::seconds(2));
}

TEST_F(KelmarLink, ClockJumpReanchorsAfterTenStrikes)
{
    startSim();
    makeDriver();
    collectRecords();
    m_driver->start();
    ASSERT_TRUE(waitFor([&] { return m_driver->clock().samples() > 12; }));
    m_sim->jumpClock(-30'000'000'000);
    ASSERT_TRUE(waitFor([&] { return logCount("Synchronizing") == 1; }));
    EXPECT_EQ(levelOf("Synchronizing"), 6);
    // Records made during the strikes keep the old offset; those after the new anchor are
    // stamped with the present again.
    EXPECT_TRUE(waitFor([&] {
        const ptime now = boost::posix_time::microsec_clock::universal_time();
        return !m_records.empty() &&
               now - m_records.back()->time < boost::posix_time::milliseconds(1500);
    }));
}

// The program that reads the instrument stops for a while (a suspended laptop, a paused virtual
// machine, swap): the instrument goes on measuring and the records wait in the link, to be read
// in one burst. The simulator holds its output to make that burst. The records keep the
// instrument's own spacing, in order, and the clock is not re-anchored: nothing stepped.
TEST_F(KelmarLink, RecordsReadInABurstAfterAFreezeKeepTheInstrumentSpacing)
{
    struct Case
    {
        const char *name;
        int periodMs;
        int heldRecords;
    };
    const Case cases[] = {
        {"two_seconds_of_50_ms_records", 50, 40},
        {"six_seconds_of_50_ms_records", 50, 120},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        KelmarSimSettings settings = simSettings();
        settings.recordPeriodMs = c.periodMs;
        startSim(settings).setRecordsEnabled(false);
        KelmarLinkTuning tuning = fastTuning();
        tuning.watchdogPeriodMs = 3000; // thirty silent seconds, far longer than any hold here
        makeDriver({}, tuning);
        collectRecords();
        m_driver->start();
        ASSERT_TRUE(waitFor([&] { return m_driver->hasControl(); }));

        // The clock each record was stamped with.
        std::vector<std::int64_t> clocks;
        QObject::connect(m_sim.get(), &KelmarSimulator::recordSent, m_sim.get(),
                         [&] { clocks.push_back(m_sim->lastRecordClockNs()); });
        m_sim->setRecordsEnabled(true);
        // The first samples of a connection settle the mean; the freeze comes after them.
        ASSERT_TRUE(waitFor([&] { return m_driver->clock().samples() > 20; }));
        const std::size_t settledFrom = clocks.size();
        m_sim->setHeld(true);
        const std::size_t heldFrom = clocks.size();
        ASSERT_TRUE(waitFor([&] { return clocks.size() >= heldFrom + c.heldRecords; }, 30000));
        m_sim->setHeld(false);
        ASSERT_TRUE(
            waitFor([&] { return m_records.size() >= heldFrom + c.heldRecords + 30; }, 30000));

        EXPECT_EQ(logCount("Synchronizing"), 0);
        ASSERT_LE(m_records.size(), clocks.size());
        for (std::size_t i = settledFrom + 1; i < m_records.size(); ++i) {
            const std::int64_t instrumentUs = (clocks[i] - clocks[i - 1]) / 1000;
            const std::int64_t recordUs =
                (m_records[i]->time - m_records[i - 1]->time).total_microseconds();
            // Twice the clock's slew bound of 1/20: the bound counts the spacing of the clocks
            // the records were sent at, a moment after they were stamped.
            ASSERT_NEAR(double(recordUs), double(instrumentUs), instrumentUs / 10.0)
                << "record " << i << " of " << m_records.size() << ", held from " << heldFrom;
        }
    }
}

// The computer's clock is set back or ahead while records stream in, as an administrator or time
// synchronisation does: the calendar clock steps, the boot clock runs on. Every record the
// instrument sends is kept, with the instrument's own spacing, except between the last record
// before the step and the first after it, which lie apart by the step.
TEST_F(KelmarLink, ComputerClockStepKeepsEveryRecordAndTheirSpacing)
{
    struct Case
    {
        const char *name;
        boost::posix_time::time_duration step;
    };
    const Case cases[] = {
        {"back_an_hour", boost::posix_time::hours(-1)},
        {"back_thirty_seconds", boost::posix_time::seconds(-30)},
        {"ahead_an_hour", boost::posix_time::hours(1)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        startSim().setRecordsEnabled(false);
        makeDriver();
        boost::posix_time::time_duration shift = boost::posix_time::seconds(0);
        m_driver->setComputerClock(Toval::ComputerClock([&shift] {
            Toval::ClockReading reading = Toval::ComputerClock::readSystem();
            reading.calendar += shift;
            if (!reading.calendarMinusSteady.is_special()) {
                reading.calendarMinusSteady += shift;
            }
            return reading;
        }));
        collectRecords();
        m_driver->start();
        ASSERT_TRUE(waitFor([&] { return m_driver->hasControl(); }));
        std::vector<std::int64_t> clocks; // each record's own clock, in the order sent
        QObject::connect(m_sim.get(), &KelmarSimulator::recordSent, m_sim.get(),
                         [&] { clocks.push_back(m_sim->lastRecordClockNs()); });
        m_sim->setRecordsEnabled(true);
        // The first samples of a connection settle the mean; the step comes after them, once
        // records have left the holding map.
        ASSERT_TRUE(waitFor([&] { return m_driver->clock().samples() > 20; }));
        const std::size_t settledFrom = clocks.size();
        ASSERT_TRUE(waitFor([&] { return m_records.size() > settledFrom + 10; }, 30000));
        shift = c.step;
        const std::size_t stepAt = clocks.size();
        ASSERT_TRUE(waitFor([&] { return clocks.size() >= stepAt + 60; }, 30000));
        // The last records leave once one more than a second newer comes; the link keeps the
        // order in which they were sent.
        m_sim->setRecordsEnabled(false);
        const std::int64_t last = m_sim->clockNs();
        m_sim->sendFrame(m_sim->makeRecord(last + 1'500'000'000, 0, true));
        EXPECT_TRUE(waitFor([&] { return m_records.size() >= clocks.size(); }))
            << m_records.size() << " of " << clocks.size() << " records";

        EXPECT_EQ(logCount("Refused"), 0);
        EXPECT_EQ(logCount("Synchronizing"), 1);
        EXPECT_EQ(logCount(QStringLiteral("Synchronizing %1 ms: the computer's clock was set")
                               .arg(c.step.total_milliseconds())),
                  1);
        EXPECT_EQ(m_records.size(), clocks.size());
        if (m_records.size() != clocks.size()) {
            continue; // records lost: the spacing cannot be matched record by record
        }
        int steps = 0;
        for (std::size_t i = settledFrom + 1; i < m_records.size(); ++i) {
            const std::int64_t instrumentUs = (clocks[i] - clocks[i - 1]) / 1000;
            const std::int64_t recordUs =
                (m_records[i]->time - m_records[i - 1]->time).total_microseconds();
            // Twice the clock's slew bound of 1/20 of the spacing.
            if (std::abs(recordUs - instrumentUs) <= instrumentUs / 10) {
                continue;
            }
            ++steps;
            EXPECT_NEAR(double(recordUs - instrumentUs), double(c.step.total_microseconds()),
                        double(instrumentUs / 10))
                << "record " << i << " of " << m_records.size() << ", step after " << stepAt;
        }
        EXPECT_EQ(steps, 1);
    }
}

TEST_F(KelmarLink, StopEndsEverything)
{
    startSim().setGreetingFault(GreetingFault::Wrong);
    QSignalSpy connections(m_sim.get(), &KelmarSimulator::clientConnected);
    makeDriver();
    m_driver->start();
    ASSERT_TRUE(waitFor([&] { return connections.size() == 1; }));
    QTest::qWait(20);
    m_driver->stop(); // a reconnection is pending
    EXPECT_EQ(m_driver->state(), InstrumentState::Stopped);
    QTest::qWait(500);
    EXPECT_EQ(connections.size(), 1);
    EXPECT_EQ(logCount("Measurements stopped"), 1);
}

} // namespace
