/*
 * Builds the text of the data files: title lines, YAML headers behind "# ", column lines and
 * tab-separated value lines, and reads back flag declarations and headers. The append functions
 * add to the caller's line, and the functions that return a line wrap them. A value line starts
 * with the head cells, after which each cell brings its own leading tab, so cells can be left
 * empty without moving their neighbours. Column lines and value lines are built by separate
 * functions that must walk the same groups in the same order. Number cells mostly go through
 * CellWriter, which owns the end of the line while it lives. Recent time, offset and opmode texts
 * are kept per thread.
 */
#include "datafiles/datafile_format.h"

#include "toval/errors.h"
#include "toval/six_digit_text.h"
#include "toval/time_text.h"
#include "toval/yaml.h"

#include "version/software_version.h"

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
#include <initializer_list>
#include <stdexcept>
#include <vector>

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

namespace Spectrometer::DataFile {

namespace {

constexpr char kTab = '\t';
// Lengths of the digest prefixes tried as flag identifiers. A SHA-1 digest has 40 hex digits, so
// 39 is the longest prefix short of the whole, which flagIdentifier handles after its loop.
constexpr int kMinFlagIdDigits = 2;
constexpr int kMaxFlagIdDigits = 39;

// A number cell is at most 13 bytes ("-1.23457e-308"); the digit copies below may write up to
// 8 bytes past the text, so each cell is given this much room before its bytes are written.
constexpr int kCellRoom = 32;

using SixDigitText::kDigitPairs;
using SixDigitText::pairBytes;
using SixDigitText::storeBytes;
using NumberTables = SixDigitText::Tables;

// writeNumber for what the short path leaves: kept out of line so that the common path needs
// no room for a call.
__attribute__((noinline)) char *writeOtherNumber(char *out, double value)
{
    // Qt's texts for zero (negative zero too), NaN (whatever its sign) and infinities.
    if (value == 0.0) {
        *out = '0';
        return out + 1;
    }
    if (std::isnan(value)) {
        std::memcpy(out, "nan", 3);
        return out + 3;
    }
    if (std::isinf(value)) {
        const int size = value < 0 ? 4 : 3;
        std::memcpy(out, value < 0 ? "-inf" : "inf", std::size_t(size));
        return out + size;
    }
    // Extreme exponents and near ties: Qt's own text is the reference.
    const QByteArray text = QByteArray::number(value, 'g', 6);
    // At most 24 bytes are copied, so a tab and the text stay within the cell's 32 bytes whatever
    // Qt returns.
    const int size = std::min(int(text.size()), kCellRoom - 8);
    std::memcpy(out, text.constData(), std::size_t(size));
    return out + size;
}

// 'g' 6 text of any value, with kCellRoom bytes at out; returns the end of the text.
__attribute__((always_inline)) inline char *writeNumber(char *out, double value,
                                                        const NumberTables &tables)
{
    // A null result means the short path left this value alone; the slow path then writes from the
    // same start.
    if (char *end = SixDigitText::write(out, value, tables)) {
        return end;
    }
    return writeOtherNumber(out, value);
}

// Writes a run of cells straight into a line's bytes: room for the longest cells is made once,
// and the line is cut back to what was written when the writer goes.
class CellWriter
{
public:
    // maxCells is a promise: no later write checks the room. It must not be negative, which would
    // shorten the line. Nothing else may change the line while the writer lives, because m_next
    // points into its buffer.
    CellWriter(QByteArray &line, int maxCells) : m_line(line)
    {
        const int begin = line.size();
        // A line of 40 bytes that is to get 6 cells grows to 40 + 6 * 32 = 232 bytes; the
        // destructor gives back what was not used.
        line.resize(begin + maxCells * kCellRoom);
        m_next = line.data() + begin;
    }
    // The distance from the start of the buffer to the write position is the line's true length.
    // This holds only while the buffer is the one taken in the constructor.
    ~CellWriter() { m_line.resize(int(m_next - m_line.constData())); }
    // A copy would cut the same line a second time, at its own write position.
    CellWriter(const CellWriter &) = delete;
    CellWriter &operator=(const CellWriter &) = delete;

    void tab() { *m_next++ = kTab; }
    void number(double value) { m_next = writeNumber(m_next, value, m_tables); }
    void tabbedNumber(double value)
    {
        tab();
        number(value);
    }
    // A column of number cells: a tab and the 'g' 6 text of each of the first `count` values;
    // only the tab where a value is missing, or NaN while emptyNaN is set, or where `shown` (when
    // given) is missing or NaN.
    struct Column
    {
        // Held by reference, so the vector has to outlive the call of columns().
        const boost::numeric::ublas::vector<double> &values;
        int count;
        bool emptyNaN;
        const boost::numeric::ublas::vector<double> *shown = nullptr;
    };

    // The cells of each column, one after the other. The texts of all columns are made first, a
    // run at a time (SixDigitText::makeRun), and only then copied in: the runs do not wait for
    // each other's copies, and the copies find their texts made.
    void columns(std::initializer_list<Column> list)
    {
        constexpr int kRun = SixDigitText::kRunSize;
        // Kept between calls and only ever grown, so later lines need no new allocation. Old texts
        // stay in it, and copyRun must read only entries made in the current call.
        thread_local std::vector<SixDigitText::Run> runs;
        std::size_t total = 0;
        for (const Column &column : list) {
            // Rounds up, so that a partly filled last run counts too: if a run held 8 values, 20
            // values would need (20 + 7) / 8 = 3 runs. A negative count needs none.
            total += std::size_t((std::max(column.count, 0) + kRun - 1) / kRun);
        }
        if (runs.size() < total) {
            runs.resize(total);
        }
        // Numbers the runs across all columns. Both passes must step it in the same way, also for
        // runs without a present value, since the copy pass finds a run by this number alone.
        std::size_t run = 0;
        for (const Column &column : list) {
            const int present = presentCount(column);
            for (int first = 0; first < column.count; first += kRun, ++run) {
                // A run that starts behind the last present value is not made. Its old texts
                // remain, but copyRun sees no present value there and writes tabs only.
                if (first < present) {
                    SixDigitText::makeRun(runs[run], &column.values[std::size_t(first)],
                                          std::min(kRun, present - first));
                }
            }
        }
        run = 0;
        for (const Column &column : list) {
            for (int first = 0; first < column.count; first += kRun, ++run) {
                copyRun(column, first, std::min(kRun, column.count - first), runs[run]);
            }
        }
    }

    // The number of values that really exist among the first `count`. A negative count is raised
    // to 0 before the conversion to an unsigned type, where it would become huge.
    static int presentCount(const Column &column)
    {
        return static_cast<int>(
            std::min<std::size_t>(column.values.size(), std::size_t(std::max(column.count, 0))));
    }

    // The cells of values first to first + size - 1 of a column, from their run. Blank cells
    // and copied texts take no branch; only the values the run leaves do (zero, non-finite,
    // extreme, near ties).
    void copyRun(const Column &column, int first, int size, const SixDigitText::Run &run)
    {
        const auto &values = column.values;
        const auto *shown = column.shown;
        // Negative when the run starts behind the end of the values. With 10 values, a count of 24
        // and runs of 8, the run at 8 has min(10, 16) - 8 = 2 values and then six bare tabs; the
        // run at 16 gets 10 - 16 = -6, so it is all tabs.
        const int present = std::min(presentCount(column), first + size) - first;
        // May be negative in the same way; each cell of the run is then blank.
        const int shownPresent = shown ? static_cast<int>(std::min<std::size_t>(
                                             shown->size(), std::size_t(first + size))) -
                                             first
                                       : size;
        // The write position stays in a register through the loop.
        char *next = m_next;
        for (int j = 0; j < present; ++j) {
            const auto index = static_cast<std::size_t>(first + j);
            const double value = values[index];
            bool blank = column.emptyNaN && std::isnan(value);
            if (shown) {
                // The size test comes first so that an element behind the end of `shown` is never
                // read.
                blank |= j >= shownPresent || std::isnan((*shown)[index]);
            }
            *next = kTab;
            // Copies the whole fixed-size slot, not just the text, so the copy does not depend on
            // the length. The surplus bytes are overwritten by the next cell or cut off by the
            // destructor, which is why every cell needs its spare room.
            std::memcpy(next + 1, run.texts[j], sizeof run.texts[j]);
            const int textSize = run.sizes[j];
            // A blank cell moves on by its tab alone, so the text just copied is overwritten.
            next += 1 + (blank ? 0 : textSize);
            // Size 0 marks a value for which the run made no text. It is written here, right
            // behind the tab that is already in place.
            if (__builtin_expect(!blank && textSize == 0, 0)) {
                next = writeOtherNumber(next, value);
            }
        }
        // Missing values: the tab alone.
        for (int j = std::max(present, 0); j < size; ++j) {
            *next++ = kTab;
        }
        // Without this store the next write would start over at the first cell, and the destructor
        // would cut these cells off.
        m_next = next;
    }

private:
    QByteArray &m_line;
    const NumberTables &m_tables = SixDigitText::tables();
    // The next byte to write, inside the line's buffer.
    char *m_next = nullptr;
};

void appendCell(QByteArray &line, const QByteArray &cell)
{
    line += kTab;
    line += cell;
}

// The 0.0 returned for a missing element is only a filler: callers have to look at *present to
// tell it from a real zero.
double valueAt(const boost::numeric::ublas::vector<double> &values, int i, bool *present)
{
    *present = i >= 0 && static_cast<std::size_t>(i) < values.size();
    return *present ? values[static_cast<std::size_t>(i)] : 0.0;
}

// The 'f' 9 text of values below 512 in magnitude: value * 1e9 then stays below 2^39, within
// 2^-15 of the exact product, so its nearest whole number gives the text unless the rest lies
// within 1e-3 of a half. Then, for values that round to zero (whose sign the general path
// decides) and for all others, nullptr is returned and nothing is written. Writes up to 22 bytes.
char *writeShortRawNumber(char *out, double value)
{
    const double magnitude = std::fabs(value);
    // Written as a negated comparison so that NaN, for which each comparison is false, leaves here
    // too.
    if (!(magnitude < 512.0)) {
        return nullptr;
    }
    // For -12.3456789 this gives 12345678900, which splits into integer 12 and decimals 345678900.
    // The decimals are written as the digit 3, then high 4567 and low 8900, so the text is
    // "-12.345678900".
    const double scaled = magnitude * 1e9;
    const auto whole = static_cast<std::uint64_t>(scaled);
    const double fraction = scaled - static_cast<double>(whole);
    // So close to a half, the rounding error of the product could tip the last digit either way.
    if (std::fabs(fraction - 0.5) < 1e-3) {
        return nullptr;
    }
    const std::uint64_t rounded = whole + (fraction > 0.5 ? 1 : 0);
    if (rounded == 0) {
        return nullptr;
    }
    char *next = out;
    *next = '-';
    // The minus sign is stored in any case but only stepped over for negative values; otherwise
    // the first digit replaces it.
    next += value < 0 ? 1 : 0;
    // Rounding can carry into the integer part: 511.9999999999 becomes 512.000000000, which still
    // fits the three digits handled below.
    const auto integer = static_cast<std::uint32_t>(rounded / 1'000'000'000u);
    if (integer >= 100) {
        *next++ = char('0' + integer / 100);
    }
    if (integer >= 10) {
        // With a hundreds digit already written, the pair supplies the leading zero: 105 gives "1"
        // and then "05".
        std::memcpy(next, kDigitPairs + 2 * (integer % 100), 2);
        next += 2;
    } else {
        *next++ = char('0' + integer);
    }
    const auto decimals = static_cast<std::uint32_t>(rounded % 1'000'000'000u);
    *next++ = '.';
    *next++ = char('0' + decimals / 100'000'000u);
    const std::uint32_t high = decimals % 100'000'000u / 10000;
    const std::uint32_t low = decimals % 10000;
    // The four pairs are stored together, the first in the lowest bytes: 4567 and 8900 give 45,
    // 67, 89 and 00.
    storeBytes(next, pairBytes(high / 100) | pairBytes(high % 100) << 16 |
                         pairBytes(low / 100) << 32 | pairBytes(low % 100) << 48);
    return next + 8;
}

// rawNumberCell's text appended to the line.
void appendRawNumberCell(QByteArray &line, double value)
{
    char text[24];
    if (const char *end = writeShortRawNumber(text, value)) {
        line.append(text, int(end - text));
        return;
    }
    if (std::isnan(value)) {
        line += "nan";
        return;
    }
    // fmt rounds exact ties to even where Qt rounds them away from zero. A tie at the tenth
    // decimal is a multiple of 2^-10, so only values whose v * 2^10 is whole take Qt's text.
    if (!std::isfinite(value) || std::ldexp(value, 10) == std::trunc(std::ldexp(value, 10))) {
        // An example is 2^-10 = 0.0009765625. The short path sees 976562.5, a half, and declines;
        // times 2^10 the value is 1, so Qt writes it as 0.000976563, where rounding to even would
        // give 0.000976562.
        line += QByteArray::number(value, 'f', 9);
        return;
    }
    // The largest finite values have 309 digits before the point.
    char buffer[400];
    const auto end = fmt::format_to_n(buffer, sizeof buffer, "{:.9f}", value).out;
    line.append(buffer, int(end - buffer));
}

// Fixed 9-decimal cell of element i, empty when missing.
void appendRawNumber(QByteArray &line, const boost::numeric::ublas::vector<double> &values, int i)
{
    // The tab is written even for a missing element, which keeps the later columns in place. An
    // element that is present but NaN is written as "nan", so the two cases stay apart in the
    // file.
    bool present = false;
    const double value = valueAt(values, i, &present);
    line += kTab;
    if (present) {
        appendRawNumberCell(line, value);
    }
}

// Currents, their variances and raw currents; a NaN current empties its variance too.
void appendCurrentCells(QByteArray &line, const RecordData &data, int electrometers)
{
    // Three cells for each electrometer. The clamp keeps a negative count from shortening the
    // line.
    CellWriter cells(line, 3 * std::max(electrometers, 0));
    // With currents 1.5 and NaN, variances 0.25 and 4, and raw currents 2 and 3, the cells are
    // "1.5", "", "0.25", "", "2" and "3". A NaN variance beside a valid current, or a NaN raw
    // current, is written as "nan".
    cells.columns({{data.cur, electrometers, true},
                   {data.curvar, electrometers, false, &data.cur},
                   {data.rawcur, electrometers, false}});
}

void appendDiagnosticCells(QByteArray &line, const RecordData &data, const RecordMetadata &metadata)
{
    // Voltages first, then parameters, in the order of appendDiagnosticColumns. NaN and missing
    // values both give empty cells here.
    CellWriter cells(line, std::max(metadata.totalElectrometers, 0) + metadata.parameters.size());
    cells.columns({{data.volt, metadata.totalElectrometers, true},
                   {data.params, metadata.parameters.size(), true}});
}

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
        // A null parameter still gets its tab, so the names behind it stay above their values.
        if (parameter) {
            line += parameter->name.toUtf8();
        }
    }
}

QByteArray headColumns()
{
    return QByteArrayLiteral("begin_time\tend_time\topmode");
}

// All currents, then all variances, then all raw currents, not three columns for each
// electrometer. appendCurrentCells writes its values in this order.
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

// Gives 40 lower-case hex digits, the same digits parseFlagDeclarationLine accepts in an
// identifier.
QByteArray hexDigest(const QByteArray &utf8Text)
{
    return QCryptographicHash::hash(utf8Text, QCryptographicHash::Sha1).toHex();
}

// A line break would split the declaration into two lines, and the reader drops a carriage return
// at the end. A leading quote would make the reader take the text for a quoted one; a quote
// further on does no harm.
bool needsQuoting(const QString &text)
{
    return text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r')) ||
           text.startsWith(QLatin1Char('"'));
}

// Removes one carriage return at most, so lines ending in CR LF compare and split like those
// ending in LF.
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

} // namespace

// Adds the text without a leading tab. NaN and infinities are written as words; leaving NaN out is
// up to the caller, as in numberCellOrEmpty.
void appendNumberCell(QByteArray &line, double value)
{
    CellWriter cells(line, 1);
    cells.number(value);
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
    // Reached only by a value that is not one of the enumerators.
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
    case Kind::Log:
        // Log files have no type name; the result is a null string.
        break;
    }
    return {};
}

// Makes a name usable as one part of a file name: "a/../b" becomes "a____b", the slashes by the
// loop and the two dots by the replacement after it. Single dots stay, and an empty name stays
// empty.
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

// Doubles each percent sign, so that a folder such as "50%" comes out unchanged when the date
// codes of the template are filled in.
QString literalForTemplate(const QString &text)
{
    QString result = text;
    result.replace(QLatin1Char('%'), QLatin1String("%%"));
    return result;
}

QString rawFileTemplate(const QString &folder, const QString &datePattern)
{
    // The date pattern is not escaped, since its percent codes must keep their meaning. Both texts
    // go into one arg() call: with chained calls, a place marker inside the folder could be taken
    // for one of the template's own.
    return QStringLiteral("%1/%2.rawdata").arg(literalForTemplate(folder), datePattern);
}

QString logFileTemplate(const QString &folder, const QString &datePattern)
{
    return QStringLiteral("%1/%2.log").arg(literalForTemplate(folder), datePattern);
}

QString variantBaseTemplate(const QString &folder, const QString &variant,
                            const QString &datePattern)
{
    // The markers are out of order because the date comes before the variant: folder "data",
    // variant "a/b" and pattern "%Y" give "data/%Y-a_b". Sanitizing the variant keeps it from
    // adding a folder level.
    return QStringLiteral("%1/%3-%2")
        .arg(literalForTemplate(folder), literalForTemplate(sanitizedNamePart(variant)),
             datePattern);
}

QString spectraFileTemplate(const QString &variantBase, const QString &opmode)
{
    // The base is already a template from variantBaseTemplate. Escaping it here as well would turn
    // its date codes into plain text, so only the opmode is escaped.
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
    // QVariantMap keeps its keys sorted, so the order of the inserts has no effect.
    QVariantMap map;
    map.insert(QStringLiteral("instrument configuration"), metadata.instrumentConfiguration);
    map.insert(QStringLiteral("software"), software);
    map.insert(QStringLiteral("opmodes"), opmodeNames(metadata));
    map.insert(QStringLiteral("total electrometers"), metadata.totalElectrometers);

    // The key is left out when there are no groups, whereas names and parameters are written even
    // as empty lists.
    if (!metadata.electrometerGroups.isEmpty()) {
        map.insert(QStringLiteral("electrometer groups"), metadata.electrometerGroupsInclusive());
    }

    QVariantList names;
    for (const QString &name : metadata.electrometerNames) {
        names.append(name);
    }
    map.insert(QStringLiteral("electrometer names"), names);

    QVariantList parameters;
    for (const auto &parameter : metadata.parameters) {
        // A null parameter leaves an empty map in the list, so an entry's position still equals
        // its parameter index.
        QVariantMap entry;
        if (parameter) {
            entry.insert(QStringLiteral("name"), parameter->name);
            entry.insert(QStringLiteral("humanname"), parameter->desc);
            entry.insert(QStringLiteral("unit"), parameter->unit);
        }
        parameters.append(entry);
    }
    map.insert(QStringLiteral("parameters"), parameters);
    return map;
}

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
    // The order of `kinds` also sets the order of the column groups in spectraColumnLine and
    // appendSpectraLine, so all three need the same list. No entry may be null.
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
    // The same three quantities, in the same order, that follow each kind's deviations in the
    // column and value lines.
    if (inversionVars) {
        map.insert(QStringLiteral("inversion_vars"),
                   QVariantList{QStringLiteral("current_rms_error"),
                                QStringLiteral("current_mean_abs_error"),
                                QStringLiteral("current_total_error")});
    }
    map.insert(QStringLiteral("file type"), fileTypeName(Kind::Spectra));
    return map;
}

// Gives one line for each line of the YAML text. A text ending in a newline therefore leaves a
// last line of just "# ". `ok` may be null.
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
        // The failure line is itself a comment, so it can be written in place of the header
        // without being taken for data. *ok is what tells the caller.
        return {QByteArrayLiteral("# ** Software error: failed to create headers **")};
    }
    QList<QByteArray> lines;
    for (const QByteArray &piece : yaml.split('\n')) {
        lines.append(QByteArrayLiteral("# ") + piece);
    }
    return lines;
}

// Has to agree with appendRawLine: voltages, then the single validity cell, then parameters.
// Unlike the record lines, a raw line has its own three leading columns.
QByteArray rawColumnLine(const RecordMetadata &metadata)
{
    QByteArray line = QByteArrayLiteral("time\topmode\tcomputertime");
    appendElectrometerColumns(line, "volt_", metadata.totalElectrometers);
    line += QByteArrayLiteral("\tvalidity_bitmap");
    appendParameterColumns(line, metadata);
    return line;
}

// The counterpart of appendRecordsLine: head, currents, diagnostics, flags. A column added to one
// must be added to the other at the same place.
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
        // A tab in the name would split the column title and shift every title behind it.
        name.replace(QLatin1Char('\t'), QLatin1Char('_'));
        const QByteArray utf8Name = name.toUtf8();
        const std::vector<double> &points = kind->xPoints();
        // All averages of a kind come before all its deviations, as appendSpectraLine writes them.
        // A point of 1.5 for the kind "x" gives "nd_avg(x, 1.5)"; points go through numberCell, so
        // they show six significant digits.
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
    // Only NaN gives an empty cell; infinities and zero are still written.
    if (!std::isnan(value)) {
        appendNumberCell(cell, value);
    }
    return cell;
}

QByteArray rawNumberCell(double value)
{
    QByteArray cell;
    appendRawNumberCell(cell, value);
    return cell;
}

namespace {

// formatTime's text of a local time in UTF-8. The usual format of the data files takes a short
// path: its date part made by formatTime itself once a day, the time of day digit by digit.
QByteArray localTimeText(const ptime &local, const QString &format)
{
    static const QString kUsualFormat = QStringLiteral("%Y-%m-%d %H:%M:%s");
    // Special times have no date and no time of day to take apart, and other formats may have any
    // layout, so both go to formatTime.
    if (local.is_special() || format != kUsualFormat) {
        return formatTime(local, format).toUtf8();
    }
    thread_local boost::gregorian::date lastDay;
    thread_local QByteArray lastDayText;
    const boost::gregorian::date day = local.date();
    // A null text marks the first use on this thread, when there is no day to compare with yet.
    if (lastDayText.isNull() || day != lastDay) {
        lastDayText = formatTime(ptime(day), QStringLiteral("%Y-%m-%d ")).toUtf8();
        lastDay = day;
    }
    constexpr std::int64_t kUsPerSecond = 1'000'000;
    constexpr std::int64_t kUsPerMinute = 60 * kUsPerSecond;
    constexpr std::int64_t kUsPerHour = 60 * kUsPerMinute;
    const std::int64_t dayUs = local.time_of_day().total_microseconds();
    // "07:08:09.012345"
    char text[15];
    // `value` must be 0 to 99, as it indexes the table of digit pairs directly. The divisions
    // below keep to that, because a time of day is less than 24 hours.
    const auto putPair = [&text](int at, std::int64_t value) {
        std::memcpy(text + at, kDigitPairs + 2 * value, 2);
    };
    // 07:08:09.012345 is 25689012345 microseconds into the day. Dividing gives hour 7, minute 8
    // and second 9, and leaves 12345 microseconds, which the last three pairs write as 01, 23 and
    // 45.
    putPair(0, dayUs / kUsPerHour);
    text[2] = ':';
    putPair(3, dayUs % kUsPerHour / kUsPerMinute);
    text[5] = ':';
    const std::int64_t secondUs = dayUs % kUsPerMinute;
    putPair(6, secondUs / kUsPerSecond);
    text[8] = '.';
    const std::int64_t micro = secondUs % kUsPerSecond;
    putPair(9, micro / 10000);
    putPair(11, micro / 100 % 100);
    putPair(13, micro % 100);
    QByteArray cell;
    // The 8 spare bytes are for the offset text that timeCell appends to this cell.
    cell.reserve(lastDayText.size() + int(sizeof text) + 8);
    cell += lastDayText;
    cell.append(text, int(sizeof text));
    return cell;
}

} // namespace

QByteArray timeCell(const ptime &time, const time_duration &offset, const QString &format)
{
    // The offset is added to reach local time: 10:00 with an offset of two hours is shown as
    // 12:00. If either value is special, the time is passed on as it is.
    const ptime local = time.is_special() || offset.is_special() ? time : time + offset;
    QByteArray cell = localTimeText(local, format);
    if (offset.is_special()) {
        cell += utcOffsetText(offset).toUtf8();
        return cell;
    }
    // The offset changes twice a year at most: its text is made again only then.
    thread_local time_duration lastOffset;
    thread_local QByteArray lastOffsetText;
    if (offset != lastOffset) {
        lastOffsetText = utcOffsetText(offset).toUtf8();
        lastOffset = offset;
    }
    cell += lastOffsetText;
    return cell;
}

namespace {

// The texts of the last two time cells of this thread. A record most often begins when the one
// before it ended, so its begin time cell is the last end time cell.
struct TimeCellMemo
{
    // The format belongs to the key because one thread may write files with different time
    // formats. An unused entry holds a special time, which appendTimeCell never looks up, so it
    // cannot match.
    struct Entry
    {
        ptime time;
        time_duration offset;
        QString format;
        QByteArray text;
    };
    Entry entries[2];
    // The entry to overwrite next. A hit leaves it alone. Times t0 and t1 fill entries 0 and 1;
    // the next record finds t1 in entry 1 and puts t2 in entry 0, and the one after finds t2 there
    // and replaces t1.
    int older = 0;
};

void appendTimeCell(QByteArray &line, const ptime &time, const time_duration &offset,
                    const QString &format)
{
    // Special values are left out: their comparisons are not plain equality.
    if (time.is_special() || offset.is_special()) {
        line += timeCell(time, offset, format);
        return;
    }
    thread_local TimeCellMemo memo;
    for (const TimeCellMemo::Entry &entry : memo.entries) {
        if (entry.time == time && entry.offset == offset && entry.format == format) {
            line += entry.text;
            return;
        }
    }
    TimeCellMemo::Entry &entry = memo.entries[memo.older];
    memo.older ^= 1;
    entry = {time, offset, format, timeCell(time, offset, format)};
    line += entry.text;
}

// The opmode name in UTF-8, converted again only when it changes.
void appendOpmodeName(QByteArray &line, const RecordMetadata &metadata, int opmode)
{
    thread_local QString lastName;
    thread_local QByteArray lastUtf8;
    // The name is compared, not the opmode number, so metadata that gives the same number another
    // name cannot get the old text.
    const QString name = metadata.opmode(opmode).name;
    if (name != lastName || lastUtf8.isNull()) {
        lastName = name;
        lastUtf8 = name.toUtf8();
    }
    line += lastUtf8;
}

} // namespace

// Adds begin time, end time and opmode with tabs between them only, matching headColumns. There is
// no tab at either end, since the cells that follow start with their own.
void appendHeadCells(QByteArray &line, const RecordHead &head, const RecordMetadata &metadata,
                     const QString &timeFormat)
{
    appendTimeCell(line, head.beginTime, head.beginUtcOffset, timeFormat);
    line += kTab;
    appendTimeCell(line, head.endTime, head.endUtcOffset, timeFormat);
    line += kTab;
    appendOpmodeName(line, metadata, head.opmode);
}

QByteArray rawLine(const RawRecord &record, const RecordMetadata &metadata)
{
    QByteArray line;
    appendRawLine(line, record, metadata);
    return line;
}

void appendRawLine(QByteArray &line, const RawRecord &record, const RecordMetadata &metadata)
{
    line += timeToText(record.time).toUtf8();
    line += kTab;
    appendOpmodeName(line, metadata, record.opmode);
    appendCell(line, timeToText(record.receivedTime).toUtf8());
    const int electrometers = metadata.totalElectrometers;
    for (int i = 0; i < electrometers; ++i) {
        appendRawNumber(line, record.electrometers, i);
    }
    line += kTab;
    for (int i = 0; i < electrometers; ++i) {
        // An electrometer without a bit counts as not valid. The size is tested first because
        // testBit needs an index in range. With three electrometers and the bits 1 and 0, the cell
        // is "100".
        line +=
            i < record.electrometerValid.size() && record.electrometerValid.testBit(i) ? '1' : '0';
    }
    // The metadata sets the number of cells: missing diagnostics are left empty and surplus ones
    // are not written, so the line keeps to rawColumnLine.
    for (int i = 0; i < metadata.parameters.size(); ++i) {
        appendRawNumber(line, record.diagnostics, i);
    }
}

void appendRecordsLine(QByteArray &line, const RecordHead &head, const RecordData &data,
                       const RecordMetadata &metadata, const QString &timeFormat,
                       const QByteArray &flagsCell)
{
    // An estimate for the final text: 64 bytes, plus 14 for each number, a tab and at most 13
    // characters. Four values for each electrometer are currents, variances, raw currents and
    // voltages, so 10 electrometers and 5 parameters reserve 64 + 14 * 45 = 694 bytes.
    line.reserve(line.size() + 64 +
                 14 * (4 * metadata.totalElectrometers + metadata.parameters.size()));
    appendHeadCells(line, head, metadata, timeFormat);
    appendCurrentCells(line, data, metadata.totalElectrometers);
    appendDiagnosticCells(line, data, metadata);
    // The flags are copied in as they are, so the caller must hand over a text without tabs or
    // line breaks.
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

void appendDiagnosticsLine(QByteArray &line, const RecordHead &head, const RecordData &data,
                           const RecordMetadata &metadata, const QString &timeFormat)
{
    appendHeadCells(line, head, metadata, timeFormat);
    appendDiagnosticCells(line, data, metadata);
}

QByteArray diagnosticsLine(const RecordHead &head, const RecordData &data,
                           const RecordMetadata &metadata, const QString &timeFormat)
{
    QByteArray line;
    appendDiagnosticsLine(line, head, data, metadata, timeFormat);
    return line;
}

void appendCurrentsLine(QByteArray &line, const RecordHead &head, const RecordData &data,
                        const RecordMetadata &metadata, const QString &timeFormat)
{
    appendHeadCells(line, head, metadata, timeFormat);
    appendCurrentCells(line, data, metadata.totalElectrometers);
}

QByteArray currentsLine(const RecordHead &head, const RecordData &data,
                        const RecordMetadata &metadata, const QString &timeFormat)
{
    QByteArray line;
    appendCurrentsLine(line, head, data, metadata, timeFormat);
    return line;
}

QByteArray spectraLine(const RecordHead &head, const SpectMath::SpectrumPointerList &spectra,
                       const QList<SpectMath::SpectrumInfoPointer> &kinds, bool inversionVars,
                       const RecordMetadata &metadata, const QString &timeFormat,
                       const MalformedSpectrumHandler &onMalformed)
{
    QByteArray line;
    appendSpectraLine(line, head, spectra, kinds, inversionVars, metadata, timeFormat, onMalformed);
    return line;
}

void appendSpectraLine(QByteArray &line, const RecordHead &head,
                       const SpectMath::SpectrumPointerList &spectra,
                       const QList<SpectMath::SpectrumInfoPointer> &kinds, bool inversionVars,
                       const RecordMetadata &metadata, const QString &timeFormat,
                       const MalformedSpectrumHandler &onMalformed)
{
    appendHeadCells(line, head, metadata, timeFormat);
    for (const auto &kind : kinds) {
        // The cells are counted by radius_points, the titles in spectraColumnLine by xPoints().
        // Both must have the same length for a line to fit its columns.
        const std::size_t points = kind->radius_points.size();
        const SpectMath::Spectrum *found = nullptr;
        for (const auto &spectrum : spectra) {
            // A spectrum belongs to a kind only if it shares the very same info object; an equal
            // name or hash is not enough.
            if (!spectrum || spectrum->info.get() != kind.get()) {
                continue;
            }
            if (spectrum->status == SpectMath::Spectrum::kStatusComputed) {
                if (spectrum->values.size() == points) {
                    found = spectrum.get();
                } else if (onMalformed) {
                    // A computed spectrum with the wrong number of values is reported, if there is
                    // a handler, and then treated as absent: its values would not fit the columns.
                    onMalformed(kind, *spectrum);
                }
            }
            // The first spectrum of the kind decides, even if it is not computed or malformed; a
            // later one of the same kind is not looked at.
            break;
        }
        if (!found) {
            // The group stays in the line as bare tabs, so that the next kind starts in its own
            // columns: 5 points with the inversion variables give 2 * 5 + 3 = 13 tabs.
            const std::size_t empty = 2 * points + (inversionVars ? 3 : 0);
            line += QByteArray(static_cast<int>(empty), kTab);
            continue;
        }
        // The three extra cells are asked for even without inversion variables; unused room is cut
        // when the writer goes at the end of this pass, before the next kind adds to the line.
        CellWriter cells(line, static_cast<int>(2 * points + 3));
        thread_local boost::numeric::ublas::vector<double> deviations;
        // The vector only grows and may be longer than this kind needs. The count passed to
        // columns() keeps leftovers of a larger kind out of the line.
        if (deviations.size() < points) {
            deviations.resize(points, false);
        }
        const auto &covariance = found->covariance;
        for (std::size_t i = 0; i < points; ++i) {
            // A covariance smaller than the values has no deviation for the rest.
            const double variance =
                i < covariance.size1() && i < covariance.size2() ? covariance(i, i) : std::nan("");
            // A missing or negative variance gives NaN, which is written as "nan" because emptyNaN
            // is not set. Empty cells thus stand only for a kind without a usable spectrum.
            deviations[i] = std::sqrt(variance);
        }
        cells.columns({{found->values, static_cast<int>(points), false},
                       {deviations, static_cast<int>(points), false}});
        if (inversionVars) {
            cells.tabbedNumber(found->current_rms_error);
            cells.tabbedNumber(found->current_mean_abs_error);
            cells.tabbedNumber(found->current_total_error);
        }
    }
}

QByteArray logLine(const Log::Entry &entry)
{
    QString message = entry.message;
    // Continuation lines begin with a tab, while an entry begins with its time, so a message of
    // several lines still reads as one entry: "a", newline, "b" becomes "a", newline, tab, "b".
    message.replace(QLatin1Char('\n'), QLatin1String("\n\t"));
    // All four texts go in with one arg() call, so a "%1" within a message stays as it is.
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
    // Milliseconds are dropped; the result has whole seconds.
    const std::time_t seconds = static_cast<std::time_t>(entry.time.toSecsSinceEpoch());
    std::tm local{};
    // localtime_r fills the caller's own structure, so threads do not share a result as they may
    // with localtime. It uses the system's time zone.
    if (!localtime_r(&seconds, &local)) {
        return ptime(boost::posix_time::not_a_date_time);
    }
    try {
        // tm counts years from 1900 and months from 0: 124 and 0 stand for January 2024.
        return ptime(boost::gregorian::date(static_cast<unsigned short>(local.tm_year + 1900),
                                            static_cast<unsigned short>(local.tm_mon + 1),
                                            static_cast<unsigned short>(local.tm_mday)),
                     time_duration(local.tm_hour, local.tm_min, local.tm_sec));
    } catch (const std::out_of_range &) {
        // Boost throws for a date outside the years it supports; the entry then has no local time,
        // as with an invalid one.
        return ptime(boost::posix_time::not_a_date_time);
    }
}

// `declared` maps identifiers to their texts and is not changed here: when *isNew is set, the
// caller has to add the pair, or the next text could get the same identifier. `isNew` must not be
// null.
QByteArray flagIdentifier(const QHash<QByteArray, QByteArray> &declared, const QByteArray &utf8Text,
                          bool *isNew)
{
    const QByteArray digest = hexDigest(utf8Text);
    for (int digits = kMinFlagIdDigits; digits <= kMaxFlagIdDigits; ++digits) {
        // Digests starting "a3f" and "a3c" show the growth: the text that comes first gets "a3",
        // the second finds that taken by another text and gets "a3c". Identifiers therefore depend
        // on the order of declaration.
        const QByteArray candidate = digest.left(digits);
        const auto it = declared.constFind(candidate);
        if (it == declared.cend()) {
            *isNew = true;
            return candidate;
        }
        // The same text was declared before, so its identifier is used again and needs no second
        // declaration.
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
    // Escapes are used only inside quotes. A backslash in an unquoted text is written as it is,
    // and the reader leaves it as it is.
    if (needsQuoting(text)) {
        line += '"' + escapeText(text).toUtf8() + '"';
    } else {
        line += text.toUtf8();
    }
    return line;
}

// The inverse of flagDeclarationLine. Both outputs are set only at the end, so they keep their old
// values when the line is refused.
bool parseFlagDeclarationLine(const QByteArray &line, QByteArray *identifier, QString *text)
{
    static const QByteArray kPrefix = QByteArrayLiteral("# flag ");
    QByteArray content = line;
    stripCarriageReturn(content);
    if (!content.startsWith(kPrefix)) {
        return false;
    }
    // The first ": " ends the identifier, so the text may contain more of them. In "# flag a3:
    // low" the prefix has 7 bytes, the separator is at 9, the identifier takes 2 bytes and the
    // text starts at 11.
    const int separator = content.indexOf(": ", kPrefix.size());
    // Covers both a missing separator, -1, and an empty identifier, where it directly follows the
    // prefix.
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
        // A lone quote both starts and ends with a quote, so the size has to be checked as well.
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

// Takes up a match with `count` lines already seen, limited to the header's length. The size is
// read from m_header because `header` has been moved from, so m_header must be declared before
// m_count.
HeaderMatcher::HeaderMatcher(QList<QByteArray> header, int count)
    : m_header(std::move(header)), m_count(std::clamp(count, 0, int(m_header.size())))
{
}

void HeaderMatcher::addLine(QByteArray line)
{
    // An empty header has no first line to compare with.
    if (m_header.isEmpty()) {
        return;
    }
    stripCarriageReturn(line);
    const int length = m_header.size();
    if (line == m_header.first()) {
        // The first header line starts the match again wherever it comes, even after a complete
        // one. For a header A, B, C, the lines A, B, A, B, C give the counts 1, 2, 1, 2, 3. The
        // first line must therefore not occur again within the header.
        m_count = 1;
    } else if (m_count > 0 && m_count < length) {
        // A line out of place drops the match to 0 until the first header line returns. A complete
        // match is not touched here, so the data lines that follow do not undo it.
        m_count = line == m_header.at(m_count) ? m_count + 1 : 0;
    }
}

// Neighbouring tabs give empty cells, so a cell's position is its column number: "a", tab, tab,
// "b" has three cells.
QList<QByteArray> splitCells(QByteArray line)
{
    stripCarriageReturn(line);
    return line.split(kTab);
}

} // namespace Spectrometer::DataFile
