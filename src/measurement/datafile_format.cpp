/*
 * Turns records, spectra and log entries into the tab-separated text of the data files, builds
 * their headers and file name templates, and recognises headers and flag declarations when lines
 * are read back. A function that writes column titles and the one that writes the matching row
 * walk the same metadata in the same order, so a change to one needs the same change in the other.
 * Elements absent from a record become empty cells, which keeps later cells under their titles.
 * Measured values go through appendNumberCell or rawNumberCell, which choose between Qt's
 * formatter and other paths. HeaderMatcher alone carries changing state from call to call.
 */
#include "measurement/datafile_format.h"

#include "toval/errors.h"
#include "toval/time_text.h"
#include "toval/yaml.h"

#include "measurement/software_version.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include <fmt/format.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QVariantList>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <ctime>
#include <stdexcept>

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

namespace Spectrometer::DataFile {

namespace {

constexpr char kTab = '\t';
constexpr int kMinFlagIdDigits = 2;
// One less than the 40 hex digits of a SHA-1 digest; flagIdentifier falls back to the whole digest
// after this length.
constexpr int kMaxFlagIdDigits = 39;

// The tab goes before the cell, so the first cell of a line has to be appended without this
// function.
void appendCell(QByteArray &line, const QByteArray &cell)
{
    line += kTab;
    line += cell;
}

// An index outside the vector clears *present and yields 0.0, which callers must not take for a
// measured zero.
double valueAt(const boost::numeric::ublas::vector<double> &values, int i, bool *present)
{
    *present = i >= 0 && static_cast<std::size_t>(i) < values.size();
    return *present ? values[static_cast<std::size_t>(i)] : 0.0;
}

// 'g' 6 cell of element i, empty when missing or (with emptyNaN) NaN.
void appendNumber(QByteArray &line, const boost::numeric::ublas::vector<double> &values, int i,
                  bool emptyNaN)
{
    bool present = false;
    const double value = valueAt(values, i, &present);
    line += kTab;
    if (present && !(emptyNaN && std::isnan(value))) {
        appendNumberCell(line, value);
    }
}

// Fixed 9-decimal cell of element i, empty when missing.
void appendRawNumber(QByteArray &line, const boost::numeric::ublas::vector<double> &values, int i)
{
    bool present = false;
    const double value = valueAt(values, i, &present);
    line += kTab;
    if (present) {
        line += rawNumberCell(value);
    }
}

// Currents, their variances and raw currents; a NaN current empties its variance too.
void appendCurrentCells(QByteArray &line, const RecordData &data, int electrometers)
{
    // Three separate loops, because appendCurrentColumns titles all currents first, then all
    // variances, then all raw currents.
    for (int i = 0; i < electrometers; ++i) {
        appendNumber(line, data.cur, i, true);
    }
    for (int i = 0; i < electrometers; ++i) {
        bool present = false;
        const double current = valueAt(data.cur, i, &present);
        // The variance cell is also left empty when the current is missing altogether, not just
        // when it is NaN.
        if (present && !std::isnan(current)) {
            appendNumber(line, data.curvar, i, false);
        } else {
            line += kTab;
        }
    }
    for (int i = 0; i < electrometers; ++i) {
        // With emptyNaN false a NaN raw current is written as "nan", so it can be told from a
        // missing one, which leaves an empty cell.
        appendNumber(line, data.rawcur, i, false);
    }
}

// The number of cells follows the metadata, not the data vectors: a record with too few voltages
// or parameters still fills its columns, with empty cells at the end of each group.
void appendDiagnosticCells(QByteArray &line, const RecordData &data,
                           const RecordMetadata &metadata)
{
    for (int i = 0; i < metadata.totalElectrometers; ++i) {
        appendNumber(line, data.volt, i, true);
    }
    for (int i = 0; i < metadata.parameters.size(); ++i) {
        appendNumber(line, data.params, i, true);
    }
}

void appendTabbedNumber(QByteArray &line, double value)
{
    line += kTab;
    appendNumberCell(line, value);
}

// The tab precedes each title, as in the rows: prefix "volt_" with count 2 appends
// "\tvolt_0\tvolt_1".
void appendElectrometerColumns(QByteArray &line, const char *prefix, int count)
{
    for (int i = 0; i < count; ++i) {
        line += kTab;
        line += prefix;
        line += QByteArray::number(i);
    }
}

void appendParameterColumns(QByteArray &line, const RecordMetadata &metadata)
{
    for (const auto &parameter : metadata.parameters) {
        line += kTab;
        // A null parameter gets an empty title but keeps its tab, so the titles after it stay
        // above their values.
        if (parameter) {
            line += parameter->name.toUtf8();
        }
    }
}

QByteArray headColumns()
{
    return QByteArrayLiteral("begin_time\tend_time\topmode");
}

void appendCurrentColumns(QByteArray &line, const RecordMetadata &metadata)
{
    appendElectrometerColumns(line, "cur_", metadata.totalElectrometers);
    appendElectrometerColumns(line, "curvar_", metadata.totalElectrometers);
    appendElectrometerColumns(line, "rawcur_", metadata.totalElectrometers);
}

void appendDiagnosticColumns(QByteArray &line, const RecordMetadata &metadata)
{
    appendElectrometerColumns(line, "volt_", metadata.totalElectrometers);
    appendParameterColumns(line, metadata);
}

QByteArray hexDigest(const QByteArray &utf8Text)
{
    // toHex writes lower-case digits, the form parseFlagDeclarationLine accepts.
    return QCryptographicHash::hash(utf8Text, QCryptographicHash::Sha1).toHex();
}

// A declaration has to fit on one line, so line breaks force quoting. A leading quote does too,
// since the parser would otherwise take the plain text for a quoted one.
bool needsQuoting(const QString &text)
{
    return text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r')) ||
           text.startsWith(QLatin1Char('"'));
}

void stripCarriageReturn(QByteArray &line)
{
    if (line.endsWith('\r')) {
        line.chop(1);
    }
}

QVariantList opmodeNames(const RecordMetadata &metadata)
{
    QVariantList names;
    for (const OpmodeInfo &opmode : metadata.opmodes) {
        names.append(opmode.name);
    }
    return names;
}

QVariantList doubleList(const std::vector<double> &values)
{
    QVariantList list;
    list.reserve(static_cast<int>(values.size()));
    for (const double value : values) {
        list.append(value);
    }
    return list;
}

// fmt rounds exact decimal ties to even where Qt's text rounds them away from zero, and writes
// "-0" where Qt writes "0". A tie at the sixth significant digit needs an exactly representable
// 7-digit decimal: a whole number, or a fraction whose odd binary mantissa is below 10^7. Those
// few values take Qt's slower path, so every cell reads exactly as Qt would write it.
bool mayRoundDifferently(double value)
{
    // Read from the bits: value = mantissa * 2^exponent, whole when the exponent of its odd
    // part is not negative.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    std::uint64_t mantissa = bits & ((std::uint64_t(1) << 52) - 1);
    // Normal numbers have an implied top bit that is not stored; subnormals lack it. Both zeros
    // end here with true, which also keeps a zero away from __builtin_ctzll, undefined for 0.
    if (biased != 0) {
        mantissa |= std::uint64_t(1) << 52;
    } else if (mantissa == 0) {
        return true;
    }
    const int shift = __builtin_ctzll(mantissa);
    // 1075 is the exponent bias 1023 plus the 52 fraction bits. For 3.0 the sum is 1024 - 1075 +
    // 51 = 0, a whole number. For 2.5 it is 1024 - 1075 + 50 = -1, a fraction whose odd mantissa 5
    // then passes the test below.
    if ((biased != 0 ? biased : 1) - 1075 + shift >= 0) {
        return true;
    }
    return (mantissa >> shift) < 10'000'000u;
}

// Powers of ten for 10^-300 .. 10^310, each within one ulp.
const std::vector<double> &powersOfTen()
{
    // Built on the first call and constant from then on; the language makes that initialisation
    // safe across threads.
    static const std::vector<double> kPowers = [] {
        std::vector<double> powers;
        for (int k = -300; k <= 310; ++k) {
            powers.push_back(std::pow(10.0, k));
        }
        return powers;
    }();
    return kPowers;
}

// k is not checked and must lie in -300 .. 310. appendShortNumber stays inside because it first
// limits the magnitude to 1e-290 .. 1e290.
double powerOfTen(int k)
{
    return powersOfTen()[static_cast<std::size_t>(k + 300)];
}

// The 'g' 6 text without going through a general formatter: six digits from one scaling, which
// is off by a few 1e-10 at most. When the digit after the sixth lies that close to a half, the
// rounding direction is not certain and false is returned.
bool appendShortNumber(QByteArray &line, double value)
{
    // Thousands of times the scaling error, yet it sends only about two in a million evenly spread
    // fractions to the slower formatter.
    constexpr double kMargin = 1e-6;
    const double magnitude = std::fabs(value);
    // Written as a negated range so that a NaN, which fails both comparisons, is refused as well.
    if (!(magnitude >= 1e-290 && magnitude <= 1e290)) {
        return false;
    }
    // The decimal exponent from the binary one is the true one or one less; the check below
    // corrects it as it corrects any estimate.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &magnitude, sizeof bits);
    const int binary = static_cast<int>(bits >> 52) - 1023;
    // Rounding down matters for negative exponents: 0.3 has binary exponent -2, and floor(-0.602)
    // gives the true decimal exponent -1 where truncation would give 0.
    int exponent = static_cast<int>(std::floor(binary * 0.30102999566398120));
    // Scaling moves six digits before the point. 1234.5678 has binary exponent 10, so the estimate
    // is 3; times 10^2 it is 123456.78, which rounds to 123457 and is written "1234.57".
    double scaled = magnitude * powerOfTen(5 - exponent);
    if (scaled < 100000.0) {
        --exponent;
        scaled = magnitude * powerOfTen(5 - exponent);
    } else if (scaled >= 1000000.0) {
        // The case of an estimate one too low: 10.7 has binary exponent 3 and so estimate 0,
        // scales to 1070000, and is scaled again with exponent 1 to about 107000.
        ++exponent;
        scaled = magnitude * powerOfTen(5 - exponent);
    }
    // scaled lies in [1e5, 1e6): truncation is its floor.
    const double whole = static_cast<double>(static_cast<std::int64_t>(scaled));
    const double fraction = scaled - whole;
    if (std::fabs(fraction - 0.5) < kMargin) {
        return false;
    }
    auto digitsValue = static_cast<std::int64_t>(whole) + (fraction > 0.5 ? 1 : 0);
    // Rounding up can carry into a seventh digit: 999999.7 becomes 1000000, which is stored as
    // 100000 with the exponent one higher.
    if (digitsValue >= 1000000) {
        digitsValue /= 10;
        ++exponent;
    }
    // The loop below produces exactly six digits, so a number of another length must not reach it.
    if (digitsValue < 100000 || digitsValue > 999999) {
        return false;
    }

    char digits[6];
    for (int i = 5; i >= 0; --i) {
        digits[i] = char('0' + digitsValue % 10);
        digitsValue /= 10;
    }
    int significant = 6;
    // Trailing zeros are dropped as 'g' does, though one digit always stays. The array keeps the
    // dropped zeros, which the whole-number part below may still need.
    while (significant > 1 && digits[significant - 1] == '0') {
        --significant;
    }

    // Large enough for the longest result, such as "-1.23457e-100" with 13 characters; no
    // terminating zero is written, as the length is passed along.
    char text[24];
    int n = 0;
    if (value < 0) {
        text[n++] = '-';
    }
    // The choice has to use the exponent after rounding: 999999.7 rounds to 1e+06 and takes this
    // form, although it is below a million.
    if (exponent < -4 || exponent >= 6) {
        text[n++] = digits[0];
        if (significant > 1) {
            text[n++] = '.';
            for (int i = 1; i < significant; ++i) {
                text[n++] = digits[i];
            }
        }
        text[n++] = 'e';
        text[n++] = exponent < 0 ? '-' : '+';
        const int absExponent = exponent < 0 ? -exponent : exponent;
        // The exponent has at least two digits, and a third only from 100 on: "e-05", "e+12",
        // "e+100".
        if (absExponent >= 100) {
            text[n++] = char('0' + absExponent / 100);
        }
        text[n++] = char('0' + absExponent / 10 % 10);
        text[n++] = char('0' + absExponent % 10);
    } else if (exponent >= 0) {
        // Counts by the exponent, not by the significant digits: 120000.2 has digits 120000, of
        // which two are significant, but all six must be written.
        for (int i = 0; i <= exponent; ++i) {
            text[n++] = digits[i];
        }
        if (significant > exponent + 1) {
            text[n++] = '.';
            for (int i = exponent + 1; i < significant; ++i) {
                text[n++] = digits[i];
            }
        }
    } else {
        text[n++] = '0';
        text[n++] = '.';
        // Exponent -3 puts two zeros after the point: 0.00123 has significant digits 123 and
        // becomes "0.00123".
        for (int i = 0; i < -exponent - 1; ++i) {
            text[n++] = '0';
        }
        for (int i = 0; i < significant; ++i) {
            text[n++] = digits[i];
        }
    }
    line.append(text, n);
    return true;
}

} // namespace

// Tries the routes in order: Qt for infinities and for values that may be decimal ties, then the
// fast path, then fmt for what the fast path refuses. The tie test has to come first, because fmt
// and Qt agree only on what it lets through.
void appendNumberCell(QByteArray &line, double value)
{
    if (std::isnan(value)) {
        line += "nan";
        return;
    }
    if (!std::isfinite(value) || mayRoundDifferently(value)) {
        line += QByteArray::number(value, 'g', 6);
        return;
    }
    // A refusal leaves the line untouched, since the fast path appends its text only at its end;
    // the formatter below can then write the cell without clearing anything.
    if (appendShortNumber(line, value)) {
        return;
    }
    char buffer[32];
    const auto end = fmt::format_to_n(buffer, sizeof buffer, "{:.6g}", value).out;
    line.append(buffer, int(end - buffer));
}

QByteArray titleLine(Kind kind)
{
    switch (kind) {
    case Kind::Raw:
        return QByteArrayLiteral("# Tessaro raw data");
    case Kind::Records:
        return QByteArrayLiteral("# Tessaro records");
    case Kind::Diagnostics:
        return QByteArrayLiteral("# Tessaro diagnostics");
    case Kind::Currents:
        return QByteArrayLiteral("# Tessaro currents");
    case Kind::Spectra:
        return QByteArrayLiteral("# Tessaro spectra");
    case Kind::Log:
        return QByteArrayLiteral("# Tessaro program log");
    }
    return {};
}

QString fileTypeName(Kind kind)
{
    switch (kind) {
    case Kind::Raw:
        return QStringLiteral("raw");
    case Kind::Records:
        return QStringLiteral("records");
    case Kind::Diagnostics:
        return QStringLiteral("diagnostics");
    case Kind::Currents:
        return QStringLiteral("currents");
    case Kind::Spectra:
        return QStringLiteral("spectra");
    // The log has no type name and shares the empty result after the switch.
    case Kind::Log:
        break;
    }
    return {};
}

// Replaces character for character, so the length stays the same. Different names can end up
// equal: "a/b" and "a:b" both become "a_b".
QString sanitizedNamePart(const QString &name)
{
    QString result = name;
    for (QChar &c : result) {
        const ushort code = c.unicode();
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':') ||
            code < 0x20 || code == 0x7f || c.category() == QChar::Other_Control) {
            c = QLatin1Char('_');
        }
    }
    // Replacing pairs never leaves a new pair behind ("..." becomes "__.").
    result.replace(QLatin1String(".."), QLatin1String("__"));
    return result;
}

// Doubles percent signs so that literal text in a template is not read as a placeholder: "50%"
// becomes "50%%". It must be applied once, and not to the date pattern, whose placeholders have to
// keep working.
QString literalForTemplate(const QString &text)
{
    QString result = text;
    result.replace(QLatin1Char('%'), QLatin1String("%%"));
    return result;
}

QString rawFileTemplate(const QString &folder, const QString &datePattern)
{
    // Both values go into one arg call, which substitutes in a single pass. With chained calls a
    // "%2" inside the folder name would be replaced by the date pattern.
    return QStringLiteral("%1/%2.rawdata").arg(literalForTemplate(folder), datePattern);
}

QString logFileTemplate(const QString &folder, const QString &datePattern)
{
    return QStringLiteral("%1/%2.log").arg(literalForTemplate(folder), datePattern);
}

// The placeholders are out of order on purpose: the date pattern comes before the variant in the
// name, so folder "data" and variant "a/b" give "data/", the pattern and "-a_b".
QString variantBaseTemplate(const QString &folder, const QString &variant,
                            const QString &datePattern)
{
    return QStringLiteral("%1/%3-%2")
        .arg(literalForTemplate(folder), literalForTemplate(sanitizedNamePart(variant)),
             datePattern);
}

// variantBase is already a template and goes in unchanged; escaping it again would disable its
// date placeholders. Only the opmode is plain text here.
QString spectraFileTemplate(const QString &variantBase, const QString &opmode)
{
    return QStringLiteral("%1-%2.spectra")
        .arg(variantBase, literalForTemplate(sanitizedNamePart(opmode)));
}

QString softwareText()
{
    return QStringLiteral("Tessaro %1 revision %2 date %3")
        .arg(softwareVersion(), softwareRevision(), softwareBuildTime());
}

QVariantMap commonHeaderMap(const RecordMetadata &metadata, const QString &software)
{
    // The map sorts its keys, so the order of the inserts does not matter. Unlike
    // spectraHeaderMap, this function sets no "file type".
    QVariantMap map;
    map.insert(QStringLiteral("instrument configuration"), metadata.instrumentConfiguration);
    map.insert(QStringLiteral("software"), software);
    map.insert(QStringLiteral("opmodes"), opmodeNames(metadata));
    map.insert(QStringLiteral("total electrometers"), metadata.totalElectrometers);

    if (!metadata.electrometerGroups.isEmpty()) {
        QVariantMap groups;
        for (auto it = metadata.electrometerGroups.cbegin();
             it != metadata.electrometerGroups.cend(); ++it) {
            // The second number is written one lower, turning an exclusive end into an inclusive
            // last index: {0, 8} becomes [0, 7].
            groups.insert(it.key(), QVariantList{it.value().first, it.value().second - 1});
        }
        map.insert(QStringLiteral("electrometer groups"), groups);
    }

    QVariantList names;
    for (const QString &name : metadata.electrometerNames) {
        names.append(name);
    }
    map.insert(QStringLiteral("electrometer names"), names);

    QVariantList parameters;
    for (const auto &parameter : metadata.parameters) {
        QVariantMap entry;
        if (parameter) {
            entry.insert(QStringLiteral("name"), parameter->name);
            entry.insert(QStringLiteral("humanname"), parameter->desc);
            entry.insert(QStringLiteral("unit"), parameter->unit);
        }
        // A null parameter still adds an empty entry, so an entry's position in the list matches
        // its parameter column.
        parameters.append(entry);
    }
    map.insert(QStringLiteral("parameters"), parameters);
    return map;
}

// The entries of kinds must not be null, as they are dereferenced unchecked. Pass the same list in
// the same order to spectraColumnLine and spectraLine, or header, titles and values no longer
// agree.
QVariantMap spectraHeaderMap(const QString &opmodeName, const RecordMetadata &metadata,
                             const QList<SpectMath::SpectrumInfoPointer> &kinds, bool inversionVars,
                             const QString &software)
{
    QVariantMap map;
    map.insert(QStringLiteral("common opmode"), opmodeName);
    map.insert(QStringLiteral("instrument configuration"), metadata.instrumentConfiguration);
    map.insert(QStringLiteral("software"), software);
    map.insert(QStringLiteral("opmodes"), opmodeNames(metadata));

    QVariantList spectra;
    for (const auto &kind : kinds) {
        QVariantMap entry;
        entry.insert(QStringLiteral("comment"), kind->comment);
        entry.insert(QStringLiteral("hash"), kind->hash);
        entry.insert(QStringLiteral("inverter_name"), kind->inverter_name);
        entry.insert(QStringLiteral("name"), kind->name);
        entry.insert(QStringLiteral("scale"), SpectMath::distributionScaleName(kind->x_scale));
        entry.insert(QStringLiteral("xpoints"), doubleList(kind->xPoints()));
        entry.insert(QStringLiteral("xunit"), kind->unitOf(kind->x_scale).toString());
        entry.insert(QStringLiteral("yunit"), kind->yunit.toString());
        spectra.append(entry);
    }
    map.insert(QStringLiteral("spectra"), spectra);
    if (inversionVars) {
        // These names stand in the order in which spectraLine writes the three values.
        map.insert(QStringLiteral("inversion_vars"),
                   QVariantList{QStringLiteral("current_rms_error"),
                                QStringLiteral("current_mean_abs_error"),
                                QStringLiteral("current_total_error")});
    }
    map.insert(QStringLiteral("file type"), fileTypeName(Kind::Spectra));
    return map;
}

// ok may be null. When the map cannot be written as YAML, the result is a single comment line, so
// a caller that needs a usable header has to check ok.
QList<QByteArray> yamlHeaderLines(const QVariantMap &map, bool *ok)
{
    if (ok) {
        *ok = true;
    }
    QByteArray yaml;
    try {
        yaml = Toval::writeYaml(map);
    } catch (const Toval::YamlError &) {
        if (ok) {
            *ok = false;
        }
        return {QByteArrayLiteral("# ** Software error: failed to create headers **")};
    }
    QList<QByteArray> lines;
    for (const QByteArray &piece : yaml.split('\n')) {
        // Empty pieces get the prefix too, so a line break at the end of the YAML text yields a
        // last line holding just "# ".
        lines.append(QByteArrayLiteral("# ") + piece);
    }
    return lines;
}

QByteArray rawColumnLine(const RecordMetadata &metadata)
{
    QByteArray line = QByteArrayLiteral("time\topmode\tcomputertime");
    appendElectrometerColumns(line, "volt_", metadata.totalElectrometers);
    // The validity bits form one column between voltages and parameters; rawLine follows the same
    // order.
    line += QByteArrayLiteral("\tvalidity_bitmap");
    appendParameterColumns(line, metadata);
    return line;
}

QByteArray recordsColumnLine(const RecordMetadata &metadata)
{
    QByteArray line = headColumns();
    appendCurrentColumns(line, metadata);
    appendDiagnosticColumns(line, metadata);
    line += QByteArrayLiteral("\tflags");
    return line;
}

QByteArray diagnosticsColumnLine(const RecordMetadata &metadata)
{
    QByteArray line = headColumns();
    appendDiagnosticColumns(line, metadata);
    return line;
}

QByteArray currentsColumnLine(const RecordMetadata &metadata)
{
    QByteArray line = headColumns();
    appendCurrentColumns(line, metadata);
    return line;
}

QByteArray spectraColumnLine(const QList<SpectMath::SpectrumInfoPointer> &kinds, bool inversionVars)
{
    QByteArray line = headColumns();
    for (const auto &kind : kinds) {
        QString name = kind->name;
        // A tab inside the name would split the title into two cells and shift the titles after
        // it.
        name.replace(QLatin1Char('\t'), QLatin1Char('_'));
        const QByteArray utf8Name = name.toUtf8();
        const std::vector<double> &points = kind->xPoints();
        // The averages of all points come first, then all deviations, as in spectraLine. A point
        // 2.5 of kind "x" gives "nd_avg(x, 2.5)" and later "nd_std(x, 2.5)".
        for (const char *prefix : {"nd_avg(", "nd_std("}) {
            for (const double point : points) {
                line += kTab;
                line += prefix + utf8Name + ", " + numberCell(point) + ')';
            }
        }
        if (inversionVars) {
            for (const char *variable :
                 {"current_rms_error(", "current_mean_abs_error(", "current_total_error("}) {
                line += kTab;
                line += variable + utf8Name + ')';
            }
        }
    }
    return line;
}

QByteArray numberCell(double value)
{
    QByteArray cell;
    appendNumberCell(cell, value);
    return cell;
}

QByteArray numberCellOrEmpty(double value)
{
    QByteArray cell;
    if (!std::isnan(value)) {
        appendNumberCell(cell, value);
    }
    return cell;
}

QByteArray rawNumberCell(double value)
{
    if (std::isnan(value)) {
        return QByteArrayLiteral("nan");
    }
    // Exact ties at the tenth decimal need v * 2^10 to be whole; see appendNumberCell.
    if (!std::isfinite(value) || std::ldexp(value, 10) == std::trunc(std::ldexp(value, 10))) {
        // 1/1024 is 0.0009765625, a tie at the tenth decimal, and times 2^10 it is the whole
        // number 1. Whole numbers and zeros take this path as well, and so do values so large that
        // ldexp overflows, since both sides are then the same infinity.
        return QByteArray::number(value, 'f', 9);
    }
    fmt::memory_buffer buffer;
    fmt::format_to(std::back_inserter(buffer), "{:.9f}", value);
    return QByteArray(buffer.data(), int(buffer.size()));
}

QByteArray timeCell(const ptime &time, const time_duration &offset, const QString &format)
{
    // A special time, such as not_a_date_time, or a special offset leaves the time unshifted.
    // Otherwise 12:00 with an offset of two hours is shown as 14:00, followed by the offset's
    // text.
    const ptime local = time.is_special() || offset.is_special() ? time : time + offset;
    return (formatTime(local, format) + utcOffsetText(offset)).toUtf8();
}

// Has to come first on a line, since its first cell has no leading tab. The three cells match
// headColumns.
void appendHeadCells(QByteArray &line, const RecordHead &head, const RecordMetadata &metadata,
                     const QString &timeFormat)
{
    line += timeCell(head.beginTime, head.beginUtcOffset, timeFormat);
    appendCell(line, timeCell(head.endTime, head.endUtcOffset, timeFormat));
    appendCell(line, metadata.opmode(head.opmode).name.toUtf8());
}

QByteArray rawLine(const RawRecord &record, const RecordMetadata &metadata)
{
    QByteArray line = timeToText(record.time).toUtf8();
    appendCell(line, metadata.opmode(record.opmode).name.toUtf8());
    appendCell(line, timeToText(record.receivedTime).toUtf8());
    const int electrometers = metadata.totalElectrometers;
    for (int i = 0; i < electrometers; ++i) {
        appendRawNumber(line, record.electrometers, i);
    }
    line += kTab;
    // One character per electrometer, all in a single cell: with three electrometers of which 0
    // and 2 are valid it reads "101". Electrometers beyond the end of the bit array count as not
    // valid.
    for (int i = 0; i < electrometers; ++i) {
        line +=
            i < record.electrometerValid.size() && record.electrometerValid.testBit(i) ? '1' : '0';
    }
    for (int i = 0; i < metadata.parameters.size(); ++i) {
        appendRawNumber(line, record.diagnostics, i);
    }
    return line;
}

void appendRecordsLine(QByteArray &line, const RecordHead &head, const RecordData &data,
                       const RecordMetadata &metadata, const QString &timeFormat,
                       const QByteArray &flagsCell)
{
    // Room for 64 characters of head and 14 per number, the longest six-digit text plus its tab.
    // The 4 stands for currents, variances, raw currents and voltages. It is a hint to avoid
    // reallocation, so a longer line still works.
    line.reserve(line.size() + 64 +
                 14 * (4 * metadata.totalElectrometers + metadata.parameters.size()));
    appendHeadCells(line, head, metadata, timeFormat);
    appendCurrentCells(line, data, metadata.totalElectrometers);
    appendDiagnosticCells(line, data, metadata);
    appendCell(line, flagsCell);
}

QByteArray recordsLine(const RecordHead &head, const RecordData &data,
                       const RecordMetadata &metadata, const QString &timeFormat,
                       const QByteArray &flagsCell)
{
    QByteArray line;
    appendRecordsLine(line, head, data, metadata, timeFormat, flagsCell);
    return line;
}

QByteArray diagnosticsLine(const RecordHead &head, const RecordData &data,
                           const RecordMetadata &metadata, const QString &timeFormat)
{
    QByteArray line;
    appendHeadCells(line, head, metadata, timeFormat);
    appendDiagnosticCells(line, data, metadata);
    return line;
}

QByteArray currentsLine(const RecordHead &head, const RecordData &data,
                        const RecordMetadata &metadata, const QString &timeFormat)
{
    QByteArray line;
    appendHeadCells(line, head, metadata, timeFormat);
    appendCurrentCells(line, data, metadata.totalElectrometers);
    return line;
}

QByteArray spectraLine(const RecordHead &head, const SpectMath::SpectrumPointerList &spectra,
                       const QList<SpectMath::SpectrumInfoPointer> &kinds, bool inversionVars,
                       const RecordMetadata &metadata, const QString &timeFormat,
                       const MalformedSpectrumHandler &onMalformed)
{
    QByteArray line;
    appendHeadCells(line, head, metadata, timeFormat);
    for (const auto &kind : kinds) {
        // The cells are counted by radius_points but the titles by xPoints(), so the two must have
        // the same length for the columns to line up.
        const std::size_t points = kind->radius_points.size();
        const SpectMath::Spectrum *found = nullptr;
        for (const auto &spectrum : spectra) {
            // Spectra are matched by the identity of their info object; one with an equal name or
            // hash but another object is passed over.
            if (!spectrum || spectrum->info.get() != kind.get()) {
                continue;
            }
            if (spectrum->status == SpectMath::Spectrum::kStatusComputed) {
                if (spectrum->values.size() == points) {
                    found = spectrum.get();
                } else if (onMalformed) {
                    // The handler is optional. After it has run, the kind still gets empty cells
                    // below.
                    onMalformed(kind, *spectrum);
                }
            }
            // The first spectrum of this kind decides, even when it was not computed or has the
            // wrong size; a later one of the same kind is not looked at.
            break;
        }
        if (!found) {
            // Two cells per point and three for the inversion variables: 10 points with inversion
            // variables make 23 tabs, so the next kind starts in its own column.
            const std::size_t empty = 2 * points + (inversionVars ? 3 : 0);
            line += QByteArray(static_cast<int>(empty), kTab);
            continue;
        }
        for (std::size_t i = 0; i < points; ++i) {
            appendTabbedNumber(line, found->values[i]);
        }
        const auto &covariance = found->covariance;
        for (std::size_t i = 0; i < points; ++i) {
            // A covariance smaller than the values has no deviation for the rest.
            const double variance =
                i < covariance.size1() && i < covariance.size2() ? covariance(i, i) : std::nan("");
            // A NaN variance, or a negative one, whose root is NaN, is written as "nan" and not as
            // an empty cell.
            appendTabbedNumber(line, std::sqrt(variance));
        }
        if (inversionVars) {
            appendTabbedNumber(line, found->current_rms_error);
            appendTabbedNumber(line, found->current_mean_abs_error);
            appendTabbedNumber(line, found->current_total_error);
        }
    }
    return line;
}

QByteArray logLine(const Log::Entry &entry)
{
    QString message = entry.message;
    // A tab after each line break marks the following lines as part of the same message, as an
    // entry starts with its time instead.
    message.replace(QLatin1Char('\n'), QLatin1String("\n\t"));
    // A single arg call with all four texts leaves a "%1" inside the message as it is.
    return QStringLiteral("%1\t%2\t%3\t%4")
        .arg(entry.time.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")),
             Log::levelName(entry.level), entry.source, message)
        .toUtf8();
}

ptime logEntryLocalTime(const Log::Entry &entry)
{
    if (!entry.time.isValid()) {
        return ptime(boost::posix_time::not_a_date_time);
    }
    const std::time_t seconds = static_cast<std::time_t>(entry.time.toSecsSinceEpoch());
    std::tm local{};
    // Converts to the system's time zone into a caller's buffer, so concurrent calls do not share
    // a result. Milliseconds are lost, as the time was cut to seconds above.
    if (!localtime_r(&seconds, &local)) {
        return ptime(boost::posix_time::not_a_date_time);
    }
    try {
        // tm counts years from 1900 and months from 0. The date constructor throws a kind of
        // std::out_of_range for years it does not support, which ends as not_a_date_time.
        return ptime(boost::gregorian::date(static_cast<unsigned short>(local.tm_year + 1900),
                                            static_cast<unsigned short>(local.tm_mon + 1),
                                            static_cast<unsigned short>(local.tm_mday)),
                     time_duration(local.tm_hour, local.tm_min, local.tm_sec));
    } catch (const std::out_of_range &) {
        return ptime(boost::posix_time::not_a_date_time);
    }
}

// Uses the shortest free prefix of the text's digest. If the digest starts with "3fa" and "3f"
// already stands for another text, the result is "3fa". The table is not changed here: when *isNew
// is set, the caller must add the pair before asking for another text, or two texts could get the
// same identifier.
QByteArray flagIdentifier(const QHash<QByteArray, QByteArray> &declared, const QByteArray &utf8Text,
                          bool *isNew)
{
    const QByteArray digest = hexDigest(utf8Text);
    for (int digits = kMinFlagIdDigits; digits <= kMaxFlagIdDigits; ++digits) {
        const QByteArray candidate = digest.left(digits);
        const auto it = declared.constFind(candidate);
        if (it == declared.cend()) {
            *isNew = true;
            return candidate;
        }
        // The same text finds its earlier identifier again, because the search passes through the
        // same prefixes in the same order.
        if (it.value() == utf8Text) {
            *isNew = false;
            return candidate;
        }
    }
    // Only a full SHA-1 collision gets here; the whole digest is then declared again.
    const auto it = declared.constFind(digest);
    *isNew = it == declared.cend() || it.value() != utf8Text;
    return digest;
}

QByteArray flagDeclarationLine(const QByteArray &identifier, const QString &text)
{
    QByteArray line = QByteArrayLiteral("# flag ") + identifier + ": ";
    if (needsQuoting(text)) {
        // The quotes are added after escaping, and the parser takes them off before unescaping;
        // the two orders have to mirror each other.
        line += '"' + escapeText(text).toUtf8() + '"';
    } else {
        line += text.toUtf8();
    }
    return line;
}

// Reads "# flag 3f: Low flow" into "3f" and "Low flow". The outputs are written only on success,
// so they keep their old values when the line is no declaration.
bool parseFlagDeclarationLine(const QByteArray &line, QByteArray *identifier, QString *text)
{
    static const QByteArray kPrefix = QByteArrayLiteral("# flag ");
    QByteArray content = line;
    stripCarriageReturn(content);
    if (!content.startsWith(kPrefix)) {
        return false;
    }
    const int separator = content.indexOf(": ", kPrefix.size());
    // The search starts after the prefix, so equality means an empty identifier. The first ": "
    // separates the parts; further ones belong to the text.
    if (separator <= kPrefix.size()) {
        return false;
    }
    const QByteArray id = content.mid(kPrefix.size(), separator - kPrefix.size());
    for (const char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    const QByteArray value = content.mid(separator + 2);
    QString result;
    if (value.startsWith('"')) {
        // The size check rejects a lone quote, which would count as both the opening and the
        // closing one.
        if (value.size() < 2 || !value.endsWith('"')) {
            return false;
        }
        result = unescapeQuotedText(QString::fromUtf8(value.mid(1, value.size() - 2)));
    } else {
        result = QString::fromUtf8(value);
    }
    *identifier = id;
    *text = result;
    return true;
}

HeaderMatcher::HeaderMatcher(QList<QByteArray> header) : m_header(std::move(header)) {}

// m_count is computed from m_header, as the parameter has been moved from by then; the class must
// therefore declare m_header before m_count. The count is held between 0 and the header's length.
HeaderMatcher::HeaderMatcher(QList<QByteArray> header, int count)
    : m_header(std::move(header)), m_count(std::clamp(count, 0, int(m_header.size())))
{
}

// m_count is the number of header lines matched in a row. With header A, B, C the input A, B, A,
// B, C counts 1, 2, 1, 2, 3.
void HeaderMatcher::addLine(QByteArray line)
{
    // An empty list has no first line to compare with.
    if (m_header.isEmpty()) {
        return;
    }
    stripCarriageReturn(line);
    const int length = m_header.size();
    // Tested before the expected next line, so the first line restarts the match anywhere, even
    // after a complete one. A header must therefore not contain its first line again further down.
    if (line == m_header.first()) {
        m_count = 1;
    } else if (m_count > 0 && m_count < length) {
        // A wrong line in the middle drops the match to 0. Once the count has reached the full
        // length, other lines leave it alone, so data lines after the header do not undo it.
        m_count = line == m_header.at(m_count) ? m_count + 1 : 0;
    }
}

// Empty cells are kept, so positions match the columns: "a\t\tb" gives three cells.
QList<QByteArray> splitCells(QByteArray line)
{
    stripCarriageReturn(line);
    return line.split(kTab);
}

} // namespace Spectrometer::DataFile
