// Days of a station in simulated time, through the whole headless road of either family and
// back through the viewer's reader: local midnights, UTC midnights, the changes to and from
// summer time, a month end and a year end. The time zone is the process's own (TZ); ctest runs
// this program in several zones.

#include "integration/day_road.h"
#include "integration/road_support.h"
#include "data/reader/file_reader.h"
#include "data/store/datastore.h"
#include "spectra/unit.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <vector>

namespace {

using namespace DayRoad;
namespace greg = boost::gregorian;

const pt::ptime kEpoch(greg::date(1970, 1, 1));
// Of the default cycle: 700 + 600 + 300 s.
constexpr int kCycleSeconds = 1600;

std::string text(const pt::ptime &t)
{
    return timeToText(t).toStdString();
}

std::int64_t us(const pt::ptime &t)
{
    return (t - kEpoch).total_microseconds();
}

// The instants in [from, to) at which the zone's offset from UTC changes, to the minute.
std::vector<pt::ptime> offsetJumps(const pt::ptime &from, const pt::ptime &to)
{
    std::vector<pt::ptime> jumps;
    for (pt::ptime t = from; t < to; t += pt::hours(1)) {
        if (localUtcOffset(t) == localUtcOffset(t + pt::hours(1))) {
            continue;
        }
        for (pt::ptime m = t + pt::minutes(1); m <= t + pt::hours(1); m += pt::minutes(1)) {
            if (localUtcOffset(m) != localUtcOffset(t)) {
                jumps.push_back(m);
                break;
            }
        }
    }
    return jumps;
}

// The UTC instants of the local midnights in (from, to).
std::vector<pt::ptime> localMidnights(const pt::ptime &from, const pt::ptime &to)
{
    std::vector<pt::ptime> midnights;
    for (pt::ptime t = from; t < to; t += pt::minutes(30)) {
        const pt::ptime next = t + pt::minutes(30);
        if ((t + localUtcOffset(t)).date() != (next + localUtcOffset(next)).date()) {
            for (pt::ptime m = t + pt::minutes(1); m <= next; m += pt::minutes(1)) {
                if ((m + localUtcOffset(m)).date() != (t + localUtcOffset(t)).date()) {
                    midnights.push_back(m);
                    break;
                }
            }
        }
    }
    return midnights;
}

struct Scenario
{
    QString name;
    pt::ptime from;
    pt::ptime to;
};

// In this process's zone: three days around the first change of offset of 2026 (or around a
// month end where the zone has no summer time), a day and a half around the second change, and
// a day and a half across the year end.
std::vector<Scenario> scenarios()
{
    const pt::ptime year(greg::date(2026, 1, 1));
    const std::vector<pt::ptime> jumps = offsetJumps(year, year + pt::hours(24 * 365));
    std::vector<Scenario> list;
    if (jumps.empty()) {
        const pt::ptime monthEnd(greg::date(2026, 3, 1));
        list.push_back(
            {QStringLiteral("month end"), monthEnd - pt::hours(36), monthEnd + pt::hours(36)});
    }
    for (std::size_t k = 0; k < jumps.size() && k < 2; ++k) {
        const pt::ptime hour(jumps[k].date(), pt::hours(jumps[k].time_of_day().hours()));
        const pt::time_duration half = pt::hours(k == 0 ? 36 : 18);
        const bool autumn = localUtcOffset(jumps[k]) < localUtcOffset(jumps[k] - pt::hours(1));
        list.push_back(
            {autumn ? QStringLiteral("end of summer time") : QStringLiteral("start of summer time"),
             hour - half, hour + half});
    }
    const pt::ptime newYear(greg::date(2027, 1, 1));
    list.push_back({QStringLiteral("year end"), newYear - pt::hours(24), newYear + pt::hours(12)});
    return list;
}

struct DataLine
{
    pt::ptime begin; // UTC
    pt::ptime end;
    pt::time_duration beginOffset;
    pt::time_duration endOffset;
    QString localBegin; // the cell as written
};

struct DayFile
{
    QString path;
    greg::date date;
    QString variant;
    QString opmode; // spectra files only
    QString kind;
    std::vector<DataLine> lines;
};

// Every records, currents, diagnostics and spectra file of the folder, with its data lines.
std::vector<DayFile> readDayFiles(const QString &folder)
{
    static const QRegularExpression name(QStringLiteral(
        "^(\\d{8})-([^-.]+)(?:-([^.]+))?\\.(records|currents|diagnostics|spectra)$"));
    std::vector<DayFile> files;
    for (const QString &entry : QDir(folder).entryList(QDir::Files, QDir::Name)) {
        const QRegularExpressionMatch match = name.match(entry);
        if (!match.hasMatch()) {
            continue;
        }
        DayFile file;
        file.path = QDir(folder).filePath(entry);
        file.date = greg::from_undelimited_string(match.captured(1).toStdString());
        file.variant = match.captured(2);
        file.opmode = match.captured(3);
        file.kind = match.captured(4);
        QFile f(file.path);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << file.path.toStdString();
        for (const QByteArray &raw : f.readAll().split('\n')) {
            if (raw.isEmpty() || raw.startsWith('#') || raw.startsWith("begin_time")) {
                continue;
            }
            const QList<QByteArray> cells = raw.split('\t');
            DataLine line;
            line.localBegin = QString::fromUtf8(cells.value(0));
            parseTimeText(line.localBegin, line.begin, line.beginOffset);
            parseTimeText(QString::fromUtf8(cells.value(1)), line.end, line.endOffset);
            EXPECT_FALSE(line.begin.is_special())
                << entry.toStdString() << ": " << raw.toStdString();
            file.lines.push_back(line);
        }
        files.push_back(std::move(file));
    }
    return files;
}

class DayRoadTest : public ::testing::TestWithParam<Family>
{
protected:
    static void SetUpTestSuite()
    {
        RoadSupport::registerRoadMetaTypes();
        // The runner and the processors trace every switch and block to the debug output: some
        // thousand lines a day. Warnings still pass.
        s_previousHandler = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext &context, const QString &message) {
                if (type != QtDebugMsg && s_previousHandler) {
                    s_previousHandler(type, context, message);
                }
            });
    }
    static void TearDownTestSuite() { qInstallMessageHandler(s_previousHandler); }

    static inline QtMessageHandler s_previousHandler = nullptr;
};

// The checks of one run; the files are in `folder`.
void checkRun(Station &station, const QString &folder, const Scenario &scenario)
{
    const Emitted &emitted = station.emitted();
    const QString periodName = station.periodVariantName();
    const auto variantName = [&](int variant) {
        return variant == 1 ? QStringLiteral("block") : periodName;
    };
    const std::vector<pt::ptime> jumps = offsetJumps(scenario.from - pt::hours(1), scenario.to);
    const std::vector<pt::ptime> midnights = localMidnights(scenario.from, scenario.to);
    ASSERT_GE(midnights.size(), 1U);

    // Averages never span an opmode switch (forced or not: every settled sample inside an
    // average was measured in its opmode) or a change of the UTC offset.
    const std::vector<Fed> &fed = station.fed();
    const auto sampleAt = [&](const pt::ptime &t) {
        return std::lower_bound(fed.begin(), fed.end(), t,
                                [](const Fed &f, const pt::ptime &time) { return f.time < time; });
    };
    std::map<QString, std::set<std::int64_t>> finalBegins; // variant -> begins
    std::map<QString, std::set<std::int64_t>> spectraBegins;
    int ions = -1;
    for (const OpmodeInfo &opmode : station.metadata()->opmodes) {
        if (opmode.name == QStringLiteral("ions")) {
            ions = opmode.index;
        }
    }
    for (const FullRecordPointer &record : emitted.finals) {
        const RecordHead &head = *record->head;
        EXPECT_TRUE(finalBegins[variantName(head.variant)].insert(us(head.beginTime)).second)
            << "two final records begin at " << text(head.beginTime);
        for (auto f = sampleAt(head.beginTime); f != fed.end() && f->time <= head.endTime; ++f) {
            EXPECT_TRUE(!f->settled || f->opmode == head.opmode)
                << variantName(head.variant).toStdString() + " average " << text(head.beginTime)
                << " to " << text(head.endTime) << " spans the switch at " << text(f->time);
        }
        for (const pt::ptime &jump : jumps) {
            EXPECT_FALSE(head.beginTime < jump && jump <= head.endTime)
                << variantName(head.variant).toStdString() + " average " << text(head.beginTime)
                << " to " << text(head.endTime) << " spans the offset change at " << text(jump);
        }
        EXPECT_EQ(head.beginUtcOffset, localUtcOffset(head.beginTime)) << text(head.beginTime);
        EXPECT_EQ(head.endUtcOffset, localUtcOffset(head.endTime)) << text(head.endTime);
    }
    for (const SpectMath::SpectrumRecordPointer &result : emitted.spectra) {
        if (result->head->opmode == ions) {
            spectraBegins[variantName(result->head->variant)].insert(us(result->head->beginTime));
        }
    }
    ASSERT_FALSE(finalBegins[QStringLiteral("block")].empty());
    ASSERT_FALSE(finalBegins[periodName].empty());
    ASSERT_FALSE(spectraBegins[QStringLiteral("block")].empty());

    // Each record is in the file of its own local date, exactly once, with the offset of its
    // time; records files keep time order, through the repeated hour too.
    std::map<QString, std::set<std::int64_t>> written; // kind/variant/opmode -> begins
    int repeatedHourLines = 0;
    for (const DayFile &file : readDayFiles(folder)) {
        const QString key =
            file.kind + QLatin1Char('/') + file.variant + QLatin1Char('/') + file.opmode;
        std::int64_t previous = std::numeric_limits<std::int64_t>::min();
        for (const DataLine &line : file.lines) {
            EXPECT_EQ((line.begin + line.beginOffset).date(), file.date)
                << line.localBegin.toStdString() << " in " << file.path.toStdString();
            EXPECT_EQ(line.beginOffset, localUtcOffset(line.begin))
                << line.localBegin.toStdString();
            EXPECT_EQ(line.endOffset, localUtcOffset(line.end)) << line.localBegin.toStdString();
            EXPECT_TRUE(written[key].insert(us(line.begin)).second)
                << line.localBegin.toStdString() << " twice in the " << key.toStdString()
                << " files";
            if (file.kind != QStringLiteral("spectra")) {
                // Inversion results may come back out of order; everything else is in order.
                EXPECT_GT(us(line.begin), previous)
                    << line.localBegin.toStdString() << " in " << file.path.toStdString();
                previous = us(line.begin);
            }
            for (const pt::ptime &jump : jumps) {
                const pt::time_duration step =
                    localUtcOffset(jump - pt::hours(1)) - localUtcOffset(jump);
                if (step.is_negative() || step.total_seconds() == 0) {
                    continue; // the local hour repeats only when the offset falls
                }
                if (jump - step <= line.begin && line.begin < jump + step) {
                    ++repeatedHourLines;
                }
            }
        }
    }
    for (const QString &variant : {QStringLiteral("block"), periodName}) {
        EXPECT_EQ(written[QStringLiteral("records/") + variant + QLatin1Char('/')],
                  finalBegins[variant])
            << "records files of " << variant.toStdString();
        EXPECT_EQ(written[QStringLiteral("spectra/") + variant + QStringLiteral("/ions")],
                  spectraBegins[variant])
            << "spectra files of " << variant.toStdString();
    }
    EXPECT_EQ(written[QStringLiteral("currents/block/")], finalBegins[QStringLiteral("block")]);
    EXPECT_EQ(written[QStringLiteral("diagnostics/block/")], finalBegins[QStringLiteral("block")]);
    const bool autumn = std::any_of(jumps.begin(), jumps.end(), [](const pt::ptime &jump) {
        return localUtcOffset(jump) < localUtcOffset(jump - pt::hours(1));
    });
    if (autumn) {
        // Both passes through the repeated hour were measured and written.
        EXPECT_GT(repeatedHourLines, 20);
    }

    // Both sides of every local midnight: block averages that begin within half an hour before
    // it in the earlier day's file, and within half an hour after it in the later day's file.
    for (const pt::ptime &midnight : midnights) {
        const auto &blocks = written[QStringLiteral("records/block/")];
        const auto before = blocks.lower_bound(us(midnight - pt::minutes(30)));
        const auto after = blocks.lower_bound(us(midnight));
        EXPECT_TRUE(before != blocks.end() && *before < us(midnight))
            << "no block before the local midnight at " << text(midnight);
        EXPECT_TRUE(after != blocks.end() && *after < us(midnight + pt::minutes(30)))
            << "no block after the local midnight at " << text(midnight);
        // A block that runs across midnight is written once, to the day it began. The cycle
        // switches at every UTC midnight and at some local ones.
        if (midnight.time_of_day().total_seconds() % kCycleSeconds == 0) {
            continue;
        }
        EXPECT_TRUE(std::any_of(emitted.finals.begin(), emitted.finals.end(),
                                [&](const FullRecordPointer &record) {
                                    return record->head->variant == 1 &&
                                           record->head->beginTime < midnight &&
                                           midnight <= record->head->endTime;
                                }))
            << "no block across the local midnight at " << text(midnight);
    }

    // The cycle switches at the same UTC times on every whole day without a forced offset.
    std::map<greg::date, std::set<std::int64_t>> switchTimes;
    std::set<greg::date> forcedDays;
    for (const Switch &s : station.switches()) {
        if (s.forced) {
            forcedDays.insert(s.at.date());
            continue;
        }
        switchTimes[s.begin.date()].insert(s.begin.time_of_day().total_microseconds());
    }
    const std::set<std::int64_t> *reference = nullptr;
    for (greg::date day = (scenario.from + pt::hours(24)).date();
         pt::ptime(day + greg::days(1)) <= scenario.to; day += greg::days(1)) {
        if (forcedDays.count(day) || forcedDays.count(day - greg::days(1))) {
            continue;
        }
        const std::set<std::int64_t> &times = switchTimes[day];
        EXPECT_EQ(times.size(), 3U * 54U) << "switches on " << greg::to_iso_extended_string(day);
        if (reference) {
            EXPECT_EQ(times, *reference) << "switches on " << greg::to_iso_extended_string(day);
        }
        reference = &times;
    }
}

// The simulated log entries, each in the log file of its local date exactly once.
void checkLog(const QString &folder, const std::vector<pt::ptime> &entries)
{
    std::map<QString, int> seen; // message -> count
    std::map<QString, greg::date> dayOf;
    for (const QString &entry : QDir(folder).entryList({QStringLiteral("*.log")}, QDir::Files)) {
        QFile file(QDir(folder).filePath(entry));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const greg::date date = greg::from_undelimited_string(entry.left(8).toStdString());
        for (const QByteArray &line : file.readAll().split('\n')) {
            const int at = line.indexOf("\tsimulated entry ");
            if (at < 0) {
                continue;
            }
            const QString message = QString::fromUtf8(line.mid(at + 1));
            ++seen[message];
            dayOf[message] = date;
        }
    }
    for (const pt::ptime &t : entries) {
        const QString message = QStringLiteral("simulated entry %1").arg(us(t));
        EXPECT_EQ(seen[message], 1) << message.toStdString();
        EXPECT_EQ(dayOf[message], (t + localUtcOffset(t)).date()) << text(t);
    }
}

// Orvo raw data files go by the samples' own (UTC) time stamps, each sample once.
void checkRawData(const QString &folder, std::uint64_t samples)
{
    std::set<QByteArray> times;
    for (const QString &entry :
         QDir(folder).entryList({QStringLiteral("*.rawdata")}, QDir::Files)) {
        QFile file(QDir(folder).filePath(entry));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray date = entry.left(8).toLatin1();
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.isEmpty() || line.startsWith('#') || line.startsWith("time\t")) {
                continue;
            }
            const QByteArray time = line.left(line.indexOf('\t'));
            EXPECT_EQ(QByteArray(time.left(4) + time.mid(5, 2) + time.mid(8, 2)), date)
                << time.toStdString();
            EXPECT_TRUE(times.insert(time).second) << time.toStdString();
        }
    }
    EXPECT_EQ(times.size(), samples);
}

// The viewer's reader takes every file of a variant back without a warning, with the records
// and spectra that left the road.
void checkReader(Station &station, const QString &folder, int variant)
{
    const QString name = variant == 1 ? QStringLiteral("block") : station.periodVariantName();
    QStringList paths;
    for (const QString &entry :
         QDir(folder).entryList({QStringLiteral("*-") + name + QStringLiteral(".*"),
                                 QStringLiteral("*-") + name + QStringLiteral("-*.spectra")},
                                QDir::Files, QDir::Name)) {
        paths << QDir(folder).filePath(entry);
    }
    ASSERT_FALSE(paths.isEmpty());
    RoadSupport::LogProblems problems;
    FileReader reader(SpectMath::standardUnits(), pt::ptime(pt::neg_infin),
                      pt::ptime(pt::pos_infin));
    reader.readFiles(paths, 2);
    reader.padRecords();
    EXPECT_TRUE(problems.text().isEmpty()) << problems.text().toStdString();

    const std::shared_ptr<Datastore> store = reader.datastore();
    int finals = 0;
    for (const FullRecordPointer &record : station.emitted().finals) {
        if (record->head->variant != variant) {
            continue;
        }
        ++finals;
        const RecordHead &head = *record->head;
        const int index = store->indexOfTimes(head.beginTime, head.endTime);
        ASSERT_GE(index, 0) << "no record read back at " << text(head.beginTime);
        const Record &read = *store->records[std::size_t(index)];
        EXPECT_EQ(read.head->beginUtcOffset, head.beginUtcOffset);
        EXPECT_EQ(read.head->endUtcOffset, head.endUtcOffset);
        EXPECT_EQ(read.head->opmode, head.opmode);
        ASSERT_TRUE(read.data);
        for (std::size_t i = 0; i < record->data->cur.size(); ++i) {
            const double expected = record->data->cur(i);
            const double got = i < read.data->cur.size() ? read.data->cur(i) : std::nan("");
            if (std::isnan(expected)) {
                EXPECT_TRUE(std::isnan(got));
            } else {
                EXPECT_NEAR(got, expected, 1e-5 * std::abs(expected) + 1e-12)
                    << "current " << i << " at " << text(head.beginTime);
            }
        }
    }
    EXPECT_EQ(int(store->records.size()), finals);

    for (const SpectMath::SpectrumRecordPointer &result : station.emitted().spectra) {
        if (result->head->variant != variant || result->spectra.isEmpty()) {
            continue;
        }
        const int index = store->indexOfTimes(result->head->beginTime, result->head->endTime);
        ASSERT_GE(index, 0);
        const Record &read = *store->records[std::size_t(index)];
        ASSERT_EQ(read.spectra.size(), 1) << text(result->head->beginTime);
        const auto &expected = result->spectra.first()->values;
        const auto &got = read.spectra.first()->values;
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t k = 0; k < got.size(); ++k) {
            if (std::isnan(expected(k))) {
                EXPECT_TRUE(std::isnan(got(k)));
            } else {
                EXPECT_NEAR(got(k), expected(k), 1e-5 * std::abs(expected(k)) + 1e-300);
            }
        }
    }
}

TEST_P(DayRoadTest, DaysAcrossMidnightsAndClockChangesReachTheirDayFiles)
{
    for (const Scenario &scenario : scenarios()) {
        SCOPED_TRACE(scenario.name.toStdString() + " " + timeToText(scenario.from).toStdString());
        QTemporaryDir output;
        ASSERT_TRUE(output.isValid());
        RoadSupport::LogProblems problems;

        StationConfig config;
        config.family = GetParam();
        config.outputDir = output.path();
        Station station(config);
        // One forced offset measurement late in the run.
        const pt::ptime forcedAt = scenario.to - pt::hours(5) + pt::seconds(3);
        bool forced = false;
        std::vector<pt::ptime> logged;
        pt::ptime nextLog = scenario.from;
        station.run(
            scenario.from + pt::milliseconds(100), scenario.to, pt::seconds(10),
            [&](const pt::ptime &t) {
                if (!forced && !(t < forcedAt)) {
                    station.forceOffset();
                    forced = true;
                }
                // An entry half a second on either side of every half hour.
                while (nextLog <= t) {
                    for (const auto shift : {pt::milliseconds(-500), pt::milliseconds(500)}) {
                        const pt::ptime at = nextLog + shift;
                        station.logAt(at, QStringLiteral("simulated entry %1").arg(us(at)));
                        logged.push_back(at);
                    }
                    nextLog += pt::minutes(30);
                }
            });
        ASSERT_TRUE(station.stop());
        EXPECT_EQ(station.decodeFailures(), 0);
        EXPECT_TRUE(problems.text().isEmpty()) << problems.text().toStdString();
        ASSERT_TRUE(std::any_of(station.switches().begin(), station.switches().end(),
                                [](const Switch &s) { return s.forced; }));

        checkRun(station, output.path(), scenario);
        checkLog(output.path(), logged);
        if (GetParam() == Family::Orvo) {
            checkRawData(output.path(), station.samplesFed());
        }
        checkReader(station, output.path(), 1);
        checkReader(station, output.path(), station.periodVariant());
    }
}

INSTANTIATE_TEST_SUITE_P(Families, DayRoadTest, ::testing::Values(Family::Orvo, Family::Kelmar),
                         [](const auto &caseInfo) {
                             return std::string(caseInfo.param == Family::Orvo ? "Orvo" : "Kelmar");
                         });

} // namespace
