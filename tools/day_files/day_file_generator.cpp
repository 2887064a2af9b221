/*
 * Generates measurement records with made-up but repeatable contents and writes them through
 * PlainFileOutput. writeDayFiles first turns the variant into a record length, then builds the
 * metadata and spectrum kinds, and walks through cycles of ions, particles and offset. A running
 * record index, not a random generator with state, feeds the numbers: the same index and stream
 * give the same values in each run. Heads, data and spectra go to the writer and, on request, also
 * into the result, so what was written can be compared with what is read back. The folder is
 * listed last, after the writer is gone.
 */
#include "day_files/day_file_generator.h"

#include "datafiles/plain_file_output.h"
#include "toval/errors.h"
#include "toval/time_text.h"

#include <fmt/format.h>

#include <QDir>
#include <QFileInfo>

#include <charconv>
#include <cmath>
#include <limits>

using boost::posix_time::ptime;
using boost::posix_time::seconds;
using Spectrometer::RecordData;
using Spectrometer::RecordHead;

namespace DayFiles {

namespace {

constexpr int kIonsSeconds = 120;
constexpr int kParticlesSeconds = 120;
constexpr int kOffsetSeconds = 60;
// One cycle is 120 + 120 + 60 = 300 seconds, so a day of 86400 seconds holds 288 cycles.
constexpr int kCycleSeconds = kIonsSeconds + kParticlesSeconds + kOffsetSeconds;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A well-mixed 64-bit value of three counters (splitmix64 finaliser).
std::uint64_t mix(std::uint64_t a, std::uint64_t b, std::uint64_t c)
{
    // Each counter has its own multiplier, so swapping two of them gives another value. The
    // constants added to b and c keep a zero there from dropping out of the sum.
    std::uint64_t x = a * 0x9E3779B97F4A7C15ull ^
                      (b + 0x632BE59BD9B4E019ull) * 0xBF58476D1CE4E5B9ull ^
                      (c + 1) * 0x94D049BB133111EBull;
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A six-digit number "d.ddddde<exponent>" read back from its text, so that writing it with six
// significant digits and reading the cell gives the same double.
double sixDigits(std::uint64_t random, int exponent, bool negative = false)
{
    // The range 100000 to 999999 keeps the first digit from being zero. With random % 900000 =
    // 23456 and exponent -14 the text is "123456e-19", which is 1.23456e-14.
    const auto digits = 100000 + static_cast<int>(random % 900000);
    char text[32];
    // format_to_n writes no closing zero, so the end it returns is what bounds the text for
    // from_chars.
    const auto end =
        fmt::format_to_n(text, sizeof text, "{}{}e{}", negative ? "-" : "", digits, exponent - 5)
            .out;
    double value = 0.0;
    std::from_chars(text, end, value);
    return value;
}

// Fills a vector with values whose size lies between 1 and 10 times ten to the exponent. The
// stream number keeps the vectors of one record apart: two calls with the same record and stream
// repeat the same hash values. A nanEvery of 0 means no gaps.
boost::numeric::ublas::vector<double> numbers(std::uint64_t record, int stream, int count,
                                              int exponent, int nanEvery, bool signedValues)
{
    boost::numeric::ublas::vector<double> result(count);
    for (int i = 0; i < count; ++i) {
        const std::uint64_t random = mix(record, static_cast<std::uint64_t>(stream), i);
        // The gaps are drawn, not spaced evenly: about one value in nanEvery is missing. The shift
        // takes other bits than the plain remainder in sixDigits starts from, and the top bit
        // decides the sign.
        const bool isNaN = nanEvery > 0 && (random >> 40) % static_cast<unsigned>(nanEvery) == 0;
        result[i] = isNaN ? kNaN : sixDigits(random, exponent, signedValues && (random >> 63));
    }
    return result;
}

const QStringList &flagTexts()
{
    static const QStringList kTexts{
        QStringLiteral("{type: note, message: generated note}"),
        QStringLiteral("{type: warning, message: \"flow below 50 l/min\"}"),
        // Quoted by the writer: a line feed and a leading double quote.
        QStringLiteral("\"sensor\" says:\nrestart"),
    };
    return kTexts;
}

// Streams 0 to 4 belong to the record's own vectors; makeSpectrum starts at 10 so as not to repeat
// them. A new vector here needs a stream number of its own.
RecordData makeData(std::uint64_t index, int parameters, int flagEvery,
                    const std::vector<std::shared_ptr<Spectrometer::RecordFlag>> &flags)
{
    RecordData data;
    data.cur = numbers(index, 0, kElectrometers, -14, 41, true);
    data.curvar = numbers(index, 1, kElectrometers, -30, 0, false);
    data.rawcur = numbers(index, 2, kElectrometers, -14, 0, true);
    data.volt = numbers(index, 3, kElectrometers, -3, 53, true);
    data.params = numbers(index, 4, parameters, 2, 29, false);
    // The writer leaves the variance of a missing current empty.
    for (int i = 0; i < kElectrometers; ++i) {
        if (std::isnan(data.cur[i])) {
            data.curvar[i] = kNaN;
        }
    }
    // With flagEvery 10 and the three texts, record 0 gets the first and second flag, record 10
    // the second, record 20 the third, and record 30 starts over with two. Zero turns flags off
    // and also guards the remainder.
    if (flagEvery > 0 && index % static_cast<std::uint64_t>(flagEvery) == 0) {
        data.flags.push_back(flags[index / flagEvery % flags.size()]);
        if (index % (3ull * flagEvery) == 0) {
            data.flags.push_back(flags[(index / flagEvery + 1) % flags.size()]);
        }
    }
    return data;
}

SpectMath::SpectrumPointer makeSpectrum(const SpectMath::SpectrumInfoPointer &kind,
                                        std::uint64_t index, int stream)
{
    auto spectrum = std::make_shared<SpectMath::Spectrum>();
    spectrum->info = kind;
    // One in 50 failed: the writer leaves its cells empty.
    if (mix(index, stream, 1000) % 50 == 0) {
        spectrum->status = 2;
        // A failed spectrum has neither values nor covariance set, but it stays in the record's
        // list and is counted in Result::spectra.
        return spectrum;
    }
    spectrum->status = SpectMath::Spectrum::kStatusComputed;
    spectrum->values = numbers(index, 10 + stream, kPointsPerKind, 3, 0, true);
    const auto deviations = numbers(index, 20 + stream, kPointsPerKind, 2, 0, false);
    // No bands beside the diagonal: the points are uncorrelated, and each diagonal cell is a
    // squared deviation, so a deviation of 250 is stored as 62500.
    spectrum->covariance = SpectMath::Spectrum::BandedMatrix(kPointsPerKind, kPointsPerKind, 0, 0);
    for (int i = 0; i < kPointsPerKind; ++i) {
        spectrum->covariance(i, i) = deviations[i] * deviations[i];
    }
    return spectrum;
}

std::shared_ptr<SpectMath::SpectrumInfo> makeKind(const QString &name, bool mobility)
{
    static const SpectMath::UnitDictionary kUnits = SpectMath::standardUnits();
    auto kind = std::make_shared<SpectMath::SpectrumInfo>();
    kind->name = name;
    kind->inverter_name = QStringLiteral("generated");
    kind->yunit = SpectMath::parseUnit(QStringLiteral("1/cm^3"), kUnits);
    std::vector<double> points;
    for (int i = 0; i < kPointsPerKind; ++i) {
        // Mobilities 3.2 down to 0.0032 cm²/V/s, radii 0.5 to 20 nm.
        points.push_back(mobility ? 3.2 * std::pow(10.0, -3.0 * i / (kPointsPerKind - 1))
                                  : 0.5 * std::pow(40.0, double(i) / (kPointsPerKind - 1)));
    }
    if (mobility) {
        kind->x_scale = SpectMath::DistributionScale::Mobility;
        kind->mobility_points = points;
    } else {
        kind->x_scale = SpectMath::DistributionScale::Radius;
        kind->radius_points = points;
    }
    kind->updateAxes();
    kind->fillDefaults();
    return kind;
}

// Gives the record length of a variant such as "10s", or 0 for "block", where a record lasts its
// whole period. Throws for other texts.
int variantSeconds(const QString &variant)
{
    if (variant == QLatin1String("block")) {
        return 0;
    }
    QString digits = variant;
    digits.chop(1);
    bool ok = false;
    const int value = digits.toInt(&ok);
    // The length must fill each period exactly: "40s" divides 120 but not 60 and is refused, so 60
    // is the longest. The particles period needs no test while it is as long as the ions one.
    // Testing value < 1 first keeps "0s" from dividing by zero.
    if (!variant.endsWith(QLatin1Char('s')) || !ok || value < 1 || kIonsSeconds % value != 0 ||
        kOffsetSeconds % value != 0) {
        throw Toval::TextError(QStringLiteral("Unsupported variant %1").arg(variant));
    }
    return value;
}

} // namespace

std::shared_ptr<Spectrometer::RecordMetadata> makeMetadata(bool electrometerGroups, int parameters)
{
    auto metadata = std::make_shared<Spectrometer::RecordMetadata>();
    metadata->instrumentConfiguration = QStringLiteral("generated day files");
    metadata->totalElectrometers = kElectrometers;
    for (int i = 0; i < kElectrometers; ++i) {
        metadata->electrometerNames.append(QStringLiteral("el%1").arg(i + 1));
    }
    if (electrometerGroups) {
        metadata->electrometerGroups.insert(QStringLiteral("pos"), {0, kElectrometers / 2});
        metadata->electrometerGroups.insert(QStringLiteral("neg"),
                                            {kElectrometers / 2, kElectrometers});
    }
    static const char *const kNames[kParameters] = {
        "temperature", "pressure",    "humidity", "flow",
        "sample_flow", "sheath_flow", "hv_pos",   "hv_neg",
        "charger_pos", "charger_neg", "battery",  "board_temperature"};
    for (int i = 0; i < parameters; ++i) {
        auto parameter = std::make_shared<Spectrometer::SystemVariable>();
        // Parameters past the named ones are numbered from 1, so the one at i = kParameters is
        // "extra_1".
        parameter->name = i < kParameters ? QString::fromLatin1(kNames[i])
                                          : QStringLiteral("extra_%1").arg(i - kParameters + 1);
        parameter->desc = capitalizeFirst(parameter->name).replace(QLatin1Char('_'), ' ');
        // The units go by position, so the first two entries of kNames must stay temperature and
        // pressure.
        parameter->unit = i == 0   ? QStringLiteral("°C")
                          : i == 1 ? QStringLiteral("hPa")
                                   : QString();
        parameter->index = i;
        metadata->parameters.append(parameter);
    }
    // The numbers 0, 1 and 2 are the ones the period table in writeDayFiles puts into each head.
    metadata->opmodes = {{0, QStringLiteral("ions"), false},
                         {1, QStringLiteral("particles"), false},
                         {2, QStringLiteral("offset"), true}};
    return metadata;
}

// The order matters: writeDayFiles takes the first two as the ion kinds and the last two as the
// particle kinds.
QList<SpectMath::SpectrumInfoPointer> makeKinds()
{
    return {makeKind(QStringLiteral("ions neg"), true), makeKind(QStringLiteral("ions pos"), true),
            makeKind(QStringLiteral("particles neg"), false),
            makeKind(QStringLiteral("particles pos"), false)};
}

Result writeDayFiles(const Options &options)
{
    // Checked before the folder is made, so an unsupported variant leaves nothing on disk.
    const int step = variantSeconds(options.variant);
    if (!QDir().mkpath(options.folder)) {
        throw Toval::TextError(QStringLiteral("Cannot create %1").arg(options.folder));
    }

    const auto metadata = makeMetadata(options.electrometerGroups, options.parameters);
    const auto kinds = makeKinds();
    Spectrometer::PlainFileOutput::Settings settings;
    settings.path = options.folder;
    settings.saveLog = false;
    settings.metadata = metadata;
    Spectrometer::PlainFileOutput::VariantSettings variant;
    variant.name = options.variant;
    variant.saveDiagnostics = options.diagnostics;
    variant.saveCurrents = options.currents;
    variant.saveSpectra = options.spectra;
    // The key 0 is the variant number each head carries below.
    settings.variants.insert(0, variant);
    QList<SpectMath::SpectrumInfoPointer> ionKinds{kinds[0], kinds[1]};
    QList<SpectMath::SpectrumInfoPointer> particleKinds{kinds[2], kinds[3]};
    for (const auto &kind : kinds) {
        settings.spectra.insert(kind->opmode, kind);
    }

    // One flag object per text, shared by the records that carry it.
    std::vector<std::shared_ptr<Spectrometer::RecordFlag>> flags;
    for (const QString &text : flagTexts()) {
        flags.push_back(std::make_shared<Spectrometer::RecordFlag>(text));
    }

    Result result;
    {
        Spectrometer::PlainFileOutput writer(settings);
        const auto offset = boost::posix_time::hours(2);
        // firstDay is local time and the heads hold UTC: a first day starting at 00:00 gives a
        // first beginTime of 22:00 the evening before.
        const ptime start = options.firstDay - offset;
        std::uint64_t index = 0;
        for (std::int64_t cycle = 0; cycle * kCycleSeconds < options.seconds; ++cycle) {
            const struct
            {
                int opmode, begin, length;
            } periods[] = {{0, 0, kIonsSeconds},
                           {1, kIonsSeconds, kParticlesSeconds},
                           {2, kIonsSeconds + kParticlesSeconds, kOffsetSeconds}};
            for (const auto &period : periods) {
                const int length = step == 0 ? period.length : step;
                for (int at = 0; at < period.length; at += length) {
                    const std::int64_t second = cycle * kCycleSeconds + period.begin + at;
                    // Only the start is held against the limit, so the last record may end after
                    // it. With "block" and 130 seconds, ions start at 0 and particles at 120, the
                    // latter ending at 240; the offset period at 240 is left out.
                    if (second >= options.seconds) {
                        break;
                    }
                    auto head = std::make_shared<RecordHead>();
                    head->beginTime = start + seconds(second);
                    head->endTime = head->beginTime + seconds(length);
                    head->beginUtcOffset = offset;
                    head->endUtcOffset = offset;
                    head->variant = 0;
                    head->opmode = period.opmode;
                    auto data = std::make_shared<RecordData>(
                        makeData(index, options.parameters, options.flagEvery, flags));

                    SpectMath::SpectrumPointerList spectra;
                    // Offset periods have no spectra, only data.
                    if (period.opmode != 2 && options.spectra) {
                        const auto &opmodeKinds = period.opmode == 0 ? ionKinds : particleKinds;
                        for (int k = 0; k < opmodeKinds.size(); ++k) {
                            spectra.append(makeSpectrum(opmodeKinds[k], index, k));
                        }
                    }
                    writer.writeRecords(*head, *data);
                    writer.writeDiagnostics(*head, *data);
                    writer.writeCurrents(*head, *data);
                    if (!spectra.isEmpty()) {
                        writer.writeSpectra(*head, spectra, false);
                        result.spectra += spectra.size();
                    }
                    ++result.records;
                    if (options.keepRecords) {
                        // The kept entry shares the head and data just written. Each pass makes
                        // new ones, so later records do not change it.
                        result.kept.push_back({{head, data}, spectra});
                    }
                    ++index;
                }
            }
        }
    }

    // The writer's scope has ended, so whatever it wrote while being destroyed is in these sizes.
    // Files that were in the folder before the call are counted too.
    const QFileInfoList entries = QDir(options.folder).entryInfoList(QDir::Files, QDir::Name);
    for (const QFileInfo &entry : entries) {
        result.files.append(entry.absoluteFilePath());
        result.bytes += entry.size();
    }
    return result;
}

} // namespace DayFiles
