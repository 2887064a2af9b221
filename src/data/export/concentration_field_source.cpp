/*
 * Turns one concentration field of an export setup into pairs of value and deviation columns for
 * the chosen spectrum kinds. The constructor runs readField to check the settings, then
 * addSpectrum per chosen kind, which appends header pairs and weight vectors in step: total first,
 * then decade fractions, then custom ones. For a record, groupNumbers applies the weights to its
 * spectrum, and values or appendCells turns the numbers into text. Headers and cells are matched
 * by position alone, so groups and their weight vectors must keep the order of m_headers.
 */
#include "data/export/concentration_field_source.h"

#include "datafiles/datafile_format.h"
#include "spectra/spectrum.h"
#include "toval/logger.h"

#include <QLocale>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

using SpectMath::DistributionScale;

namespace {

// More fractions than this cannot be meant; it also keeps a huge number per decade from
// building millions of columns.
constexpr double kMaxDecadeFractions = 10000.0;

// Shared by headers, error texts and the cells of values(), so a limit reads the same in a column
// name as in the log.
QString numberText(double value)
{
    return QString::fromLatin1(Spectrometer::DataFile::numberCell(value));
}

// Has to name the same units in which sizeFromValue reads its numbers, since the headers show both
// side by side.
QString scaleUnitText(DistributionScale scale)
{
    return scale == DistributionScale::Mobility ? SpectMath::Units::cm2PerVs().text
                                                : SpectMath::Units::nm().text;
}

// A value on the decade or custom axis (cm²/V/s for mobility, nm otherwise) as a size of the kind.
SpectMath::MobilitySize sizeFromValue(const SpectMath::SpectrumInfo &kind, DistributionScale scale,
                                      double value)
{
    switch (scale) {
    case DistributionScale::Mobility:
        return kind.converter.fromMobility(value, SpectMath::Units::cm2PerVs());
    case DistributionScale::Radius:
        // The converter is given a diameter, so a radius is doubled first: 25 nm goes in as 50 nm.
        return kind.converter.fromDiameter(2.0 * value, SpectMath::Units::nm());
    case DistributionScale::Diameter:
        break;
    }
    return kind.converter.fromDiameter(value, SpectMath::Units::nm());
}

// Makes two sizes comparable even if they carry different diameter units: 50 with a unit scale of
// 1e-9 gives 5e-8.
double diameterInMetres(const SpectMath::MobilitySize &size)
{
    return size.diameter * size.diameterUnit.scale;
}

// Decade boundaries run until one exceeds `to`; only this range lets that loop end soon.
bool isUsableDecadeRange(double from, double to, int number)
{
    // The last test bounds the number of fractions: 1 to 1000 with 16 per decade is 16 * 3 = 48.
    // It stands last because the ratio and its logarithm need limits already known to be finite,
    // positive and in order.
    return number >= 1 && std::isfinite(from) && std::isfinite(to) && from > 0.0 && from < to &&
           number * std::log10(to / from) <= kMaxDecadeFractions;
}

QString decadeRangeError(double from, double to, int number)
{
    return QStringLiteral("Invalid decade fraction range %1 - %2 with %3 fractions per decade.")
        .arg(numberText(from), numberText(to))
        .arg(number);
}

} // namespace

// If readField fails, no group or header exists yet, so the field stays without columns. Groups
// follow the order of the spectrum table, not the order in which the field lists its hashes; null
// entries of the table are passed over.
ConcentrationFieldSource::ConcentrationFieldSource(
    const QVector<SpectMath::SpectrumInfoPointer> &spectrumTable, const QVariant &field)
{
    Log::Logger logger(Log::rootLogger(), QStringLiteral("dataexport"));
    const QVariantMap map = field.toMap();
    if (!readField(map, logger)) {
        return;
    }
    const QStringList chosen = map.value(QStringLiteral("spectra")).toStringList();
    for (const auto &kind : spectrumTable) {
        if (kind && chosen.contains(kind->hash)) {
            addSpectrum(kind, logger);
        }
    }
}

// A bad decade or custom setting is logged and switches off just that part, while the others still
// give columns. An unknown concentration type makes the whole field fail, because no weights can
// be computed without it.
bool ConcentrationFieldSource::readField(const QVariantMap &field, Log::Logger &logger)
{
    m_total = field.value(QStringLiteral("total_concentration_enabled")).toBool();
    m_decade = field.value(QStringLiteral("decade_fractions_enabled")).toBool();
    if (m_decade) {
        const QString scale = field.value(QStringLiteral("decade_fractions_scale")).toString();
        if (scale == QLatin1String("mobility") || scale == QLatin1String("mobility_custom")) {
            m_decadeScale = DistributionScale::Mobility;
        } else if (scale == QLatin1String("diameter") ||
                   scale == QLatin1String("diameter_custom")) {
            m_decadeScale = DistributionScale::Diameter;
        } else {
            logger.log(Log::Level::Error,
                       QStringLiteral("Invalid decade fraction scale '%1'.").arg(scale));
            m_decade = false;
        }
        // With the suffix the range is the field's own from and to; without it addSpectrum derives
        // a range for each kind from its points.
        m_decadeCustomRange = scale.endsWith(QLatin1String("_custom"));
    }
    if (m_decade) {
        m_decadeFrom = field.value(QStringLiteral("decade_fractions_from")).toDouble();
        m_decadeTo = field.value(QStringLiteral("decade_fractions_to")).toDouble();
        m_decadeNumber = field.value(QStringLiteral("decade_fractions_number")).toInt();
        // An automatic range is not known here, so just the number per decade can be tested;
        // addSpectrum tests the range once it has one.
        const bool usable = m_decadeCustomRange
                                ? isUsableDecadeRange(m_decadeFrom, m_decadeTo, m_decadeNumber)
                                : m_decadeNumber >= 1;
        if (!usable) {
            logger.log(Log::Level::Error,
                       decadeRangeError(m_decadeFrom, m_decadeTo, m_decadeNumber));
            m_decade = false;
        }
    }

    m_custom = field.value(QStringLiteral("custom_fractions_enabled")).toBool();
    if (m_custom) {
        const QRegularExpression blanks(QStringLiteral("\\s+"));
        const QStringList lines = field.value(QStringLiteral("custom_fractions_data"))
                                      .toString()
                                      .split(QLatin1Char('\n'));
        // Neighbouring limits on a line form fractions that share a boundary: "10 20 50" gives
        // (10, 20) and (20, 50). Each line starts a new chain, so the last limit of one is not
        // joined to the first of the next, and a line with a single limit gives no fraction.
        for (const QString &line : lines) {
            bool hasPrevious = false;
            double previous = 0.0;
            for (const QString &token : line.trimmed().split(blanks)) {
                bool ok = false;
                const double limit = QLocale::c().toDouble(token, &ok);
                if (!ok) {
                    logger.log(Log::Level::Error,
                               QStringLiteral("Invalid custom limit '%1'.").arg(token));
                    // The bad token is dropped without breaking the chain: "10 x 50" still gives
                    // (10, 50).
                    continue;
                }
                if (hasPrevious) {
                    m_customLimits.emplace_back(previous, limit);
                }
                previous = limit;
                hasPrevious = true;
            }
        }
        const QString scale = field.value(QStringLiteral("custom_fractions_scale")).toString();
        if (scale == QLatin1String("mobility")) {
            m_customScale = DistributionScale::Mobility;
        } else if (scale == QLatin1String("diameter")) {
            m_customScale = DistributionScale::Diameter;
        } else {
            logger.log(Log::Level::Error,
                       QStringLiteral("Invalid custom fraction scale '%1'.").arg(scale));
            m_custom = false;
            m_customLimits.clear();
        }
    }

    const QString typeText = field.value(QStringLiteral("concentration_type")).toString();
    bool known = true;
    m_concentrationType = SpectMath::concentrationTypeFromName(typeText, &known);
    if (!known) {
        // "mass" is not a type of the spectrum library. It is computed as a volume concentration,
        // with m_mass telling addSpectrum to apply the density, while the headers keep the word
        // "mass".
        if (typeText != QLatin1String("mass")) {
            return false;
        }
        m_concentrationType = SpectMath::ConcentrationType::Volume;
        m_mass = true;
        m_materialDensity = field.value(QStringLiteral("material_density")).toDouble();
    }
    m_concentrationTypeText = typeText;
    return true;
}

// Builds the columns of one kind. Whatever adds a weight vector here must add exactly two headers,
// value then deviation, or the cells of all later columns shift against their names.
void ConcentrationFieldSource::addSpectrum(const SpectMath::SpectrumInfoPointer &kind,
                                           Log::Logger &logger)
{
    ColumnGroup group;
    group.kind = kind;
    const SpectMath::Unit unit = kind->concentrationUnit(m_concentrationType);
    QString unitText = unit.toString();
    if (m_mass) {
        // g/cm³ × 1000 is kg/m³, and the volume concentration in SI is m³/m³: kg/m³ = mg/cm³.
        group.factor = m_materialDensity * 1000.0 * unit.scale;
        unitText = QStringLiteral("mg/cm^3");
    }
    const QString label = kind->label();

    if (m_total) {
        // Two default-constructed sizes in place of limits ask for the weights of the total.
        addWeights(group, kind->fractionWeights(SpectMath::MobilitySize(),
                                                SpectMath::MobilitySize(), m_concentrationType));
        m_headers.append(
            QStringLiteral("%1 total %2 (%3)").arg(label, m_concentrationTypeText, unitText));
        m_headers.append(QStringLiteral("%1 total %2 stddev (%3)")
                             .arg(label, m_concentrationTypeText, unitText));
    }

    if (m_decade) {
        double from = m_decadeFrom;
        double to = m_decadeTo;
        bool usable = true;
        if (!m_decadeCustomRange) {
            // The smallest and the largest point, whatever the stored order (mobilities fall
            // as diameters grow), in the unit the fractions are written in.
            const SpectMath::Unit &target = m_decadeScale == DistributionScale::Mobility
                                                ? SpectMath::Units::cm2PerVs()
                                                : SpectMath::Units::nm();
            // Ratio of the kind's own unit to the header unit; points stored in metres would get
            // 1e9 for nm.
            const double toTarget = (kind->unitOf(m_decadeScale) / target).scale;
            double smallest = INFINITY;
            double largest = -INFINITY;
            for (double point : kind->points(m_decadeScale)) {
                smallest = std::min(smallest, point * toTarget);
                largest = std::max(largest, point * toTarget);
            }
            // Widens the range to whole decades: points from 2.5 to 800 nm give 10^0 = 1 and 10^3
            // = 1000. A kind without points leaves the infinities in place, which the check below
            // rejects.
            from = std::pow(10.0, std::floor(std::log10(smallest)));
            to = std::pow(10.0, std::ceil(std::log10(largest)));
            usable = isUsableDecadeRange(from, to, m_decadeNumber);
            // The kind loses just its decade columns; its total and custom fractions, and the
            // other kinds, are not affected.
            if (!usable) {
                logger.log(Log::Level::Error,
                           QStringLiteral("%1 (%2)").arg(decadeRangeError(from, to, m_decadeNumber),
                                                         label));
            }
        }
        // With from 10, to 100 and 4 per decade the boundaries are 10, 17.8, 31.6, 56.2 and 100,
        // hence four fractions; the next upper boundary, 178, ends the loop.
        for (int k = 0; usable; ++k) {
            // The exponent is divided in single precision, as the boundaries always were.
            const auto boundary = [&](int i) {
                // At i equal to the number per decade the quotient is exactly 1, so a whole decade
                // ends on its power of ten. Each boundary is computed from the start rather than
                // from the one before, so rounding does not add up and neighbours share the same
                // value.
                return from * std::pow(10.0, double(float(i) / float(m_decadeNumber)));
            };
            const double lower = boundary(k);
            const double upper = boundary(k + 1);
            // Fractions are not shortened to fit: from 10 to 50 with 4 per decade, the one from
            // 31.6 to 56.2 is left out.
            if (upper > to) {
                break;
            }
            addFraction(group, label, unitText, m_decadeScale, lower, upper);
        }
    }

    if (m_custom) {
        // Comes after the decade fractions because the name check in addFraction can find a clash
        // just with headers already appended.
        for (const auto &[lower, upper] : m_customLimits) {
            addFraction(group, label, unitText, m_customScale, lower, upper, true);
        }
    }
    m_groups.append(group);
}

// Appends one header pair and one weight vector. The header shows the limits as given, while the
// weights are computed from the limits ordered by diameter.
void ConcentrationFieldSource::addFraction(ColumnGroup &group, const QString &label,
                                           const QString &unitText, DistributionScale scale,
                                           double lower, double upper, bool custom)
{
    const QString lowerText = numberText(lower);
    const QString upperText = numberText(upper);
    const QString scaleText = scaleUnitText(scale);
    // The plain names stay as they always were; a custom fraction whose name a decade fraction
    // (or an earlier custom one) already has is marked "custom", then numbered, so that no two
    // columns of a file share a name.
    QString type = m_concentrationTypeText;
    // For type "number" the names tried are "number", "number custom", "number custom 2", "number
    // custom 3" and so on. Only the value header is looked up; the deviation header then takes
    // over the type found.
    for (int n = 1;; ++n) {
        const QString value = QStringLiteral("%1 %2 %3 - %4 %5 (%6)")
                                  .arg(label, type, lowerText, upperText, scaleText, unitText);
        if (!custom || !m_headers.contains(value)) {
            break;
        }
        type = n == 1 ? QStringLiteral("%1 custom").arg(m_concentrationTypeText)
                      : QStringLiteral("%1 custom %2").arg(m_concentrationTypeText).arg(n);
    }
    m_headers.append(QStringLiteral("%1 %2 %3 - %4 %5 (%6)")
                         .arg(label, type, lowerText, upperText, scaleText, unitText));
    m_headers.append(QStringLiteral("%1 %2 stddev %3 - %4 %5 (%6)")
                         .arg(label, type, lowerText, upperText, scaleText, unitText));
    // A mobility limit names the smaller particle by its larger number: order by diameter, so
    // that limits give the same fraction in either order.
    SpectMath::MobilitySize smaller = sizeFromValue(*group.kind, scale, lower);
    SpectMath::MobilitySize larger = sizeFromValue(*group.kind, scale, upper);
    // Mobility limits 0.1 and 1 arrive with the larger particle first and are swapped here;
    // diameters given in rising order stay as they are.
    if (diameterInMetres(smaller) > diameterInMetres(larger)) {
        std::swap(smaller, larger);
    }
    addWeights(group, group.kind->fractionWeights(smaller, larger, m_concentrationType));
}

// Stores the weights with the span groupNumbers may restrict its sum to. Both vectors grow
// together, as they are read by the same column index.
void ConcentrationFieldSource::addWeights(ColumnGroup &group, std::vector<double> weights)
{
    std::size_t first = 0;
    std::size_t last = weights.size();
    // Weights 0, 0, 0.4, 1, 0.2, 0 give the span [2, 5); zeros between non-zero weights stay
    // inside. If all are 0, first runs to the end and the span is empty, so the sum is 0.
    while (first < last && weights[first] == 0.0) {
        ++first;
    }
    while (last > first && weights[last - 1] == 0.0) {
        --last;
    }
    group.spans.emplace_back(first, last);
    group.weights.push_back(std::move(weights));
}

QStringList ConcentrationFieldSource::headers() const
{
    return m_headers;
}

// On false, numbers may still hold the results of an earlier group or record, so callers must not
// read it then. On success it holds two numbers per weight vector, value before deviation, as in
// the headers.
bool ConcentrationFieldSource::groupNumbers(const ColumnGroup &group, const Record &record,
                                            std::vector<double> &numbers) const
{
    const SpectMath::SpectrumPointer spectrum = record.spectrum(group.kind);
    if (!spectrum || spectrum->status != SpectMath::Spectrum::kStatusComputed) {
        return false;
    }
    const std::size_t n = spectrum->values.size();
    // A spectrum that does not fit its kind's points has no cells to give.
    if (!group.weights.empty() && group.weights.front().size() != n) {
        return false;
    }
    // Kept between calls so that a long export does not allocate per record.
    thread_local std::vector<double> sigma;
    // Points without a diagonal entry in the covariance keep NaN, so their deviation shows as
    // unknown instead of being counted as 0.
    sigma.assign(n, std::nan(""));
    const auto &covariance = spectrum->covariance;
    for (std::size_t i = 0; i < n && i < covariance.size1() && i < covariance.size2(); ++i) {
        sigma[i] = std::sqrt(covariance(i, i));
    }
    // A fraction covers a few points; the others may be skipped unless a value that is not
    // finite would turn its zero weight into NaN.
    const bool allFinite =
        std::all_of(spectrum->values.begin(), spectrum->values.end(),
                    [](double v) { return std::isfinite(v); }) &&
        std::all_of(sigma.begin(), sigma.end(), [](double v) { return std::isfinite(v); });
    numbers.clear();
    for (std::size_t column = 0; column < group.weights.size(); ++column) {
        const std::vector<double> &w = group.weights[column];
        // One NaN among the values or deviations makes the columns of this group run over all
        // points, so a point outside the fraction still shows in the sum as NaN.
        const std::size_t first = allFinite ? group.spans[column].first : 0;
        const std::size_t last = allFinite ? group.spans[column].second : n;
        double value = 0.0;
        double deviation = 0.0;
        for (std::size_t i = first; i < last; ++i) {
            value += spectrum->values[i] * w[i];
            // Deviations add linearly, not as squares: two points with deviations 3 and 4 and
            // weights of 1 give 7. Covariances between points do not enter.
            deviation += sigma[i] * w[i];
        }
        numbers.push_back(value * group.factor);
        numbers.push_back(deviation * group.factor);
    }
    return true;
}

// Gives as many cells as headers() has names, for a null record too, so columns stay aligned.
QStringList ConcentrationFieldSource::values(const RecordPointer &record) const
{
    QStringList cells;
    std::vector<double> numbers;
    for (const ColumnGroup &group : m_groups) {
        if (record && groupNumbers(group, *record, numbers)) {
            for (double number : numbers) {
                cells.append(numberText(number));
            }
        } else {
            // Two empty cells per weight vector, for the value and its deviation.
            for (std::size_t i = 0; i < 2 * group.weights.size(); ++i) {
                cells.append(QString());
            }
        }
    }
    return cells;
}

// Appends the same columns as values(), straight into the row's bytes. A separator goes before
// each cell because the row already holds the caller's leading columns. The result tells whether a
// group had numbers; DataExporter drops a row for which no source had any.
bool ConcentrationFieldSource::appendCells(const RecordPointer &record, const QByteArray &separator,
                                           QByteArray &row) const
{
    bool any = false;
    // Capacity is kept from record to record; per thread, because a const method may run in
    // several at once.
    thread_local std::vector<double> numbers;
    for (const ColumnGroup &group : m_groups) {
        if (record && groupNumbers(group, *record, numbers)) {
            for (double number : numbers) {
                row += separator;
                Spectrometer::DataFile::appendNumberCell(row, number);
            }
            // A group without weight vectors succeeds with no numbers and must not count as data.
            any = any || !numbers.empty();
        } else {
            // Bare separators keep the place of the missing cells, so later groups stay under
            // their own headers.
            for (std::size_t i = 0; i < 2 * group.weights.size(); ++i) {
                row += separator;
            }
        }
    }
    return any;
}
