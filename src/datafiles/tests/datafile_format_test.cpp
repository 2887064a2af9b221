/*
 * Pins down the text of tab-separated measurement files: column names, data lines, comment
 * headers, file names, log lines and flag declarations. The tests build small records, mostly on
 * one shared metadata fixture, and compare the writers' output with literal strings or with a
 * reference text computed by Qt or formatTime. Where speed-ups such as remembered time cells or
 * numbers made in batches could change a result, fixed-seed random values are mixed with chosen
 * edge cases. What is written for machines to read back, namely the YAML header and the flag
 * lines, is also parsed again and compared with its input.
 */
#include "datafiles/datafile_format.h"

#include "datafiles/tests/record_heads.h"
#include "toval/time_text.h"
#include "toval/yaml.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <QProcess>
#include <QRegularExpression>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "support/non_finite.h"
#include "support/qt_print.h"
#include "support/vectors.h"

using namespace Spectrometer;
using namespace Spectrometer::DataFile;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using MeasurementTest::headAt;
using TestSupport::kInf;
using TestSupport::kNaN;
using TestSupport::vec;

namespace {

// Shared fixture with two electrometers, two parameters and two opmodes. Many expected strings
// depend on its exact names and order: opmode 0 prints as "ions" and 1 as "offset", so a change
// here breaks tests far below.
RecordMetadata twoElectrometers()
{
    RecordMetadata metadata;
    metadata.instrumentConfiguration = QStringLiteral("orvo-7");
    metadata.totalElectrometers = 2;
    metadata.electrometerNames = {QStringLiteral("e0"), QStringLiteral("e1")};
    for (const char *name : {"flow", "pressure"}) {
        auto parameter = std::make_shared<SystemVariable>();
        parameter->name = QString::fromLatin1(name);
        parameter->desc = QStringLiteral("Human ") + parameter->name;
        parameter->unit = QStringLiteral("u");
        // The size is read before the append, so the index equals the position in the list: flow
        // gets 0 and pressure 1.
        parameter->index = metadata.parameters.size();
        metadata.parameters.append(parameter);
    }
    metadata.opmodes = {OpmodeInfo{0, QStringLiteral("ions"), false},
                        OpmodeInfo{1, QStringLiteral("offset"), true}};
    return metadata;
}

// Boost's %s prints seconds with their fraction, which is why the expected times carry six
// decimals even for whole seconds.
const QString kTimeFormat = QStringLiteral("%Y-%m-%d %H:%M:%s");

} // namespace

TEST(DataFileColumns, NamesRunsInTheOrderOfEachKind)
{
    const RecordMetadata metadata = twoElectrometers();
    // A records line groups its cells by quantity and not by electrometer: both currents, then
    // both variances, raw currents and voltages, with the parameters next and the flags last. Raw
    // lines differ in that the validity bitmap stands between voltages and parameters.
    EXPECT_EQ(recordsColumnLine(metadata),
              "begin_time\tend_time\topmode\tcur_0\tcur_1\tcurvar_0\tcurvar_1\trawcur_0\trawcur_1"
              "\tvolt_0\tvolt_1\tflow\tpressure\tflags");
    EXPECT_EQ(rawColumnLine(metadata),
              "time\topmode\tcomputertime\tvolt_0\tvolt_1\tvalidity_bitmap\tflow\tpressure");
    EXPECT_EQ(diagnosticsColumnLine(metadata),
              "begin_time\tend_time\topmode\tvolt_0\tvolt_1\tflow\tpressure");
    EXPECT_EQ(currentsColumnLine(metadata), "begin_time\tend_time\topmode\tcur_0\tcur_1\tcurvar_0"
                                            "\tcurvar_1\trawcur_0\trawcur_1");
}

TEST(DataFileColumns, LeavesOutEmptyRuns)
{
    // Default metadata has no electrometers, parameters or opmodes, so a run of length zero must
    // leave neither a name nor a stray tab behind.
    RecordMetadata metadata;
    EXPECT_EQ(recordsColumnLine(metadata), "begin_time\tend_time\topmode\tflags");
    EXPECT_EQ(rawColumnLine(metadata), "time\topmode\tcomputertime\tvalidity_bitmap");

    RawRecord raw(0, 0);
    raw.time = time_from_string("2024-03-05 07:08:09");
    raw.receivedTime = raw.time;
    // Four cells, as in the raw column line above: the opmode matches nothing in the empty
    // metadata and the bitmap has no bits, so both are empty but keep their tabs.
    EXPECT_EQ(rawLine(raw, metadata), "2024-03-05 07:08:09.000000\t\t2024-03-05 07:08:09.000000\t");
}

TEST(DataFileLines, RecordsLineFollowsTheCellRules)
{
    const RecordMetadata metadata = twoElectrometers();
    RecordData data;
    // NaN is treated differently per column. A NaN current gives an empty cell and also empties
    // its variance, and NaN voltages and parameters are empty too, but a NaN raw current is
    // written as "nan". Infinity is a value like any other and prints as "inf".
    data.cur = vec({1.23456789e8, kNaN});
    data.curvar = vec({1e-5, 7.0}); // the second is hidden by its NaN current
    data.rawcur = vec({0.5, kNaN});
    data.volt = vec({kNaN, -2.5});
    data.params = vec({kInf, 1013.25});

    // The head's time is UTC and the line shows local time with the offset attached: 05:08:09 with
    // an offset of 2 hours reads 07:08:09+02:00. The end lies one second after the beginning.
    const QByteArray line = recordsLine(headAt("2024-03-05 05:08:09.012345", 2), data, metadata,
                                        kTimeFormat, QByteArrayLiteral("!2e!c5"));
    EXPECT_EQ(line, "2024-03-05 07:08:09.012345+02:00\t2024-03-05 07:08:10.012345+02:00\tions"
                    "\t1.23457e+08\t\t1e-05\t\t0.5\tnan\t\t-2.5\tinf\t1013.25\t!2e!c5");
    // Data and column lines are made by separate functions, so their cell counts are compared
    // directly: 3 head cells, 4 runs of 2, 2 parameters and the flags make 14.
    EXPECT_EQ(splitCells(line).size(), splitCells(recordsColumnLine(metadata)).size());
}

// The number cells of a line are made several at a time: every cell must still be Qt's text
// of its own value, in runs that end anywhere (37 electrometers, 5 parameters), with zeros,
// non-finite values, subnormals, ties and carries among them.
TEST(DataFileLines, EveryNumberCellOfALineIsQtsText)
{
    // NaN is not in this list; it can only come from the arbitrary bit patterns below. A value
    // such as 999999.5 matters because rounding to six digits carries it to 1e+06, which changes
    // the notation as well as the digits.
    const std::vector<double> special = {0.0,     -0.0,     kInf,     -kInf,       5e-324,
                                         -1e-310, 123456.5, -1234565, 9.999995e-3, 999999.5,
                                         1e300,   -1e-300,  0.0001,   1e-5,        -2.5};
    RecordMetadata metadata;
    metadata.totalElectrometers = 37;
    for (int p = 0; p < 5; ++p) {
        auto parameter = std::make_shared<SystemVariable>();
        parameter->name = QStringLiteral("p%1").arg(p);
        parameter->index = p;
        metadata.parameters.append(parameter);
    }
    metadata.opmodes = {OpmodeInfo{0, QStringLiteral("ions"), false}};
    std::uint64_t state = 0x2545f4914f6cdd1dull;
    // Picks the kind of value by position, so that special values, ordinary magnitudes and
    // arbitrary bit patterns sit side by side in one run. A batch is then seldom uniform, and one
    // odd value must not disturb its neighbours.
    const auto nextValue = [&](std::size_t i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        if (i % 3 == 0) {
            return special[state % special.size()];
        }
        // Measured magnitudes, or any bit pattern.
        double value = 0.0;
        // Copying the bytes reinterprets the 64 bits as a double without breaking the aliasing
        // rules, as a pointer cast would.
        std::memcpy(&value, &state, sizeof value);
        // The exponent runs from -30 to 9.99 in steps of 0.01 and the lowest bit sets the sign: a
        // remainder of 2500 gives 2500 / 100 - 30 = -5, so +1e-5.
        return i % 3 == 1
                   ? (state & 1 ? -1.0 : 1.0) * std::pow(10.0, double(state % 4000) / 100.0 - 30.0)
                   : value;
    };
    const auto qtCell = [](double value) { return QByteArray::number(value, 'g', 6); };
    for (int line = 0; line < 300; ++line) {
        RecordData data;
        for (auto *vector : {&data.cur, &data.curvar, &data.rawcur, &data.volt}) {
            vector->resize(37);
        }
        data.params.resize(5);
        // The counter runs on across the vectors. As 37 leaves a remainder of 1 when divided by 3,
        // the current, variance and raw current of one electrometer always get three different
        // kinds of value.
        std::size_t i = 0;
        for (auto *vector : {&data.cur, &data.curvar, &data.rawcur, &data.volt, &data.params}) {
            for (double &value : *vector) {
                value = nextValue(i++);
            }
        }
        // Expected cells are in column order without the head, so a cell's place can be computed:
        // variances start at 37, raw currents at 74, voltages at 111 and parameters at 148.
        QList<QByteArray> expected;
        for (std::size_t e = 0; e < 37; ++e) {
            expected.append(std::isnan(data.cur[e]) ? QByteArray() : qtCell(data.cur[e]));
        }
        for (std::size_t e = 0; e < 37; ++e) {
            // The variance is blanked by its current's NaN, not by its own: a NaN variance beside
            // a usable current is expected as the text "nan".
            expected.append(std::isnan(data.cur[e]) ? QByteArray() : qtCell(data.curvar[e]));
        }
        for (std::size_t e = 0; e < 37; ++e) {
            expected.append(qtCell(data.rawcur[e]));
        }
        for (const auto *vector : {&data.volt, &data.params}) {
            for (const double value : *vector) {
                expected.append(std::isnan(value) ? QByteArray() : qtCell(value));
            }
        }
        // One line in three is shortened after the expected cells were built from the full
        // vectors, so the cells that lose their value are blanked by hand. The variances keep
        // their 37 entries; those from 20 on must vanish only because their currents are gone.
        if (line % 3 == 1) {
            // Short vectors: a variance without its current, and values missing at the end.
            data.cur.resize(20);
            data.volt.resize(33);
            for (std::size_t e = 20; e < 37; ++e) {
                expected[int(e)] = QByteArray();
                expected[int(37 + e)] = QByteArray();
            }
            for (std::size_t e = 33; e < 37; ++e) {
                expected[int(3 * 37 + e)] = QByteArray();
            }
        }
        const QList<QByteArray> cells =
            recordsLine(headAt("2024-03-05 07:08:09", 0), data, metadata, kTimeFormat, {})
                .split('\t');
        // The 3 head cells and the flags cell frame 4 * 37 + 5 = 153 number cells, 157 in all. The
        // flags cell is empty here but still has its tab. Checking the count first keeps the
        // indexing below in range.
        ASSERT_EQ(cells.size(), 3 + expected.size() + 1);
        for (int c = 0; c < expected.size(); ++c) {
            ASSERT_EQ(cells[3 + c], expected[c]) << "cell " << c << " of line " << line;
        }
    }
}

TEST(DataFileLines, ShortVectorsGiveEmptyCellsNotOverreads)
{
    const RecordMetadata metadata = twoElectrometers();
    RecordData data;
    // Only the first electrometer has a current and a variance, and the other vectors stay empty.
    // A missing raw current gives an empty cell, unlike a NaN one, and the line still has its full
    // 14 cells.
    data.cur = vec({1.0});
    data.curvar = vec({2.0});
    const QByteArray line =
        recordsLine(headAt("2024-03-05 07:08:09", 0, -1), data, metadata, kTimeFormat, {});
    EXPECT_EQ(line, "2024-03-05 07:08:09.000000\t2024-03-05 07:08:10.000000\t\t1\t\t2\t\t\t\t\t\t"
                    "\t\t");
    EXPECT_EQ(splitCells(line).size(), splitCells(recordsColumnLine(metadata)).size());
}

TEST(DataFileLines, DiagnosticsAndCurrentsLines)
{
    const RecordMetadata metadata = twoElectrometers();
    RecordData data;
    data.cur = vec({kNaN, 3.0});
    data.curvar = vec({1.0, 0.25});
    data.rawcur = vec({kNaN, 4.0});
    data.volt = vec({1.5, kNaN});
    data.params = vec({kNaN, 2e-5});
    // An offset of -5 hours moves 07:08:09 to 02:08:09 local time. Opmode 1 gives "offset" in the
    // third cell.
    const RecordHead head = headAt("2024-03-05 07:08:09", -5, 1);
    EXPECT_EQ(diagnosticsLine(head, data, metadata, kTimeFormat),
              "2024-03-05 02:08:09.000000-05:00\t2024-03-05 02:08:10.000000-05:00\toffset\t1.5\t"
              "\t\t2e-05");
    // The first current is NaN, so its variance of 1.0 is not shown, while the raw current still
    // reads "nan". These are the rules of the records line, and the currents line must keep to
    // them as well.
    EXPECT_EQ(currentsLine(head, data, metadata, kTimeFormat),
              "2024-03-05 02:08:09.000000-05:00\t2024-03-05 02:08:10.000000-05:00\toffset\t\t3\t"
              "\t0.25\tnan\t4");
}

// Time cells are remembered from line to line: each head must still get the cells of its own
// times, offsets and format, also when only one of them changes.
TEST(DataFileLines, HeadCellsFollowEveryTimeOffsetAndFormat)
{
    // Not const like in the neighbouring tests, because an opmode is renamed at the end.
    RecordMetadata metadata = twoElectrometers();
    const QString minutes = QStringLiteral("%Y%m%d %H:%M");
    struct Step
    {
        const char *begin;
        int offsetHours;
        // A reference, so the format must outlive the steps; both strings used here do.
        const QString &format;
        int opmode;
    };
    // The order is what tests the memory. The second beginning is the first one's end, the third
    // step keeps the time but changes the offset, the fourth changes only the format, and the
    // fifth returns to the very first head. A cell remembered under too few of these keys would
    // show up as a stale text.
    const std::vector<Step> steps = {
        {"2024-03-05 07:08:09", 2, kTimeFormat, 0}, {"2024-03-05 07:08:10", 2, kTimeFormat, 0},
        {"2024-03-05 07:08:10", 3, kTimeFormat, 1}, {"2024-03-05 07:08:10", 3, minutes, 1},
        {"2024-03-05 07:08:09", 2, kTimeFormat, 0}, {"2024-03-05 07:08:11", 0, kTimeFormat, 0},
        {"2024-03-05 07:08:10", 3, kTimeFormat, 0}};
    for (const Step &step : steps) {
        SCOPED_TRACE(step.begin);
        const RecordHead head = headAt(step.begin, step.offsetHours, step.opmode);
        QByteArray line;
        // Appends the two time cells and the opmode with tabs between them but none after the
        // last, so callers add their own separator before the next cell.
        appendHeadCells(line, head, metadata, step.format);
        const auto cell = [&](const ptime &time) {
            return formatTime(time + head.beginUtcOffset, step.format) +
                   utcOffsetText(head.beginUtcOffset);
        };
        EXPECT_EQ(QString::fromUtf8(line), cell(head.beginTime) + '\t' + cell(head.endTime) + '\t' +
                                               metadata.opmode(step.opmode).name);
    }
    // Same metadata object and same opmode number, but a new name: the opmode text must come from
    // the metadata of this call and not from an earlier line.
    metadata.opmodes[0].name = QStringLiteral("renamed");
    QByteArray line;
    appendHeadCells(line, headAt("2024-03-05 07:08:09", 2), metadata, kTimeFormat);
    EXPECT_TRUE(line.endsWith("\trenamed"));
}

// Time cells of the usual format are written on a short path: they must read as formatTime's
// text over years, days, microseconds and offsets, around midnight and on leap days.
TEST(DataFileLines, TimeCellsOfTheUsualFormatAreFormatTimesText)
{
    // Noon on the first and the next-to-last day leaves room for the offsets below: Boost dates
    // run from 1400-01-01 to 9999-12-31, and a shift past either end would not give a valid time.
    std::vector<ptime> times = {time_from_string("2024-02-29 23:59:59.999999"),
                                time_from_string("2024-03-01 00:00:00"),
                                time_from_string("1900-01-01 00:00:00.000001"),
                                time_from_string("2099-12-31 23:59:59"),
                                time_from_string("1400-01-01 12:00:00.5"),
                                time_from_string("9999-12-30 12:00:00.999999")};
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < 20'000; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Within 200 years of 1950, to the microsecond; every tenth in the same day as the last.
        const auto us = static_cast<std::int64_t>(state % (200ull * 366 * 86400 * 1'000'000));
        // The step from the previous time is under 1,000 seconds, so a day that was just formatted
        // usually comes up again with another time of day. The first step builds on the last fixed
        // time and stays within the year 9999.
        times.push_back(i % 10 == 0 ? times.back() + boost::posix_time::microseconds(
                                                         std::int64_t(state % 1'000'000'000))
                                    : ptime(boost::gregorian::date(1950, 1, 1)) +
                                          boost::posix_time::microseconds(us));
    }
    // In minutes, so that an offset which is not a whole number of hours is covered: 345 is +05:45
    // and -300 is -05:00. Zero must give no offset text at all.
    for (const int offsetMinutes : {0, 120, -300, 345}) {
        const auto offset = boost::posix_time::minutes(offsetMinutes);
        for (const ptime &time : times) {
            ASSERT_EQ(timeCell(time, offset, kTimeFormat),
                      (formatTime(time + offset, kTimeFormat) + utcOffsetText(offset)).toUtf8())
                << boost::posix_time::to_simple_string(time);
        }
    }
}

TEST(DataFileLines, RawLineWritesNineDecimalsAndTheValidityBitmap)
{
    const RecordMetadata metadata = twoElectrometers();
    RawRecord raw(2, 2);
    raw.time = time_from_string("2024-03-05 07:08:09.5");
    raw.receivedTime = time_from_string("2024-03-05 07:08:09.625");
    raw.opmode = 1;
    raw.electrometers = vec({1.5, kNaN});
    // The bitmap prints bit 0 first with one digit per electrometer, so the set bit 0 and the
    // clear bit 1 read "10". The bitmap is separate from the values: the NaN voltage is still
    // written as "nan", where a records line would leave the cell empty.
    raw.electrometerValid.setBit(0);
    raw.diagnostics = vec({-kInf, 1.0 / 3.0});
    EXPECT_EQ(rawLine(raw, metadata),
              "2024-03-05 07:08:09.500000\toffset\t2024-03-05 07:08:09.625000\t1.500000000\tnan"
              "\t10\t-inf\t0.333333333");
}

TEST(DataFileCells, NumbersReadExactlyAsQtFormatsThem)
{
    // Qt's own 'g' 6 and 'f' 9 texts are the reference, including its rounding of exact ties
    // (123456.5 -> 123457) and "0" for negative zero.
    std::vector<double> values = {0.0,       -0.0,      123456.5, -123456.5, 1234565.0, 12345.25,
                                  0.1234565, 1.5e-17,   1e300,    5e-324,    1e21,      -1e-5,
                                  999999.5,  9999995.0, 2.5,      0.0000125, 1.0 / 3.0, 1024.0};
    std::uint64_t state = 88172645463325252ull;
    for (int i = 0; i < 20000; ++i) {
        // xorshift64: doubles from every exponent range, and every tenth one a short decimal.
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        double value = 0.0;
        std::memcpy(&value, &state, sizeof value);
        // Patterns with the highest exponent are infinities or NaN and are left out of this loop;
        // their texts are checked at the end against literals.
        if (!std::isfinite(value)) {
            continue;
        }
        if (i % 10 == 0) {
            // Dividing a whole number below 1e8 by a power of two is exact in a double, so the
            // value is a true finite decimal: 33 / 8 = 4.125. Random bit patterns hardly ever
            // produce one, yet only such values can be exact ties.
            value = double(state % 100000000) / double(1u << (state % 30));
        }
        values.push_back(value);
    }
    // Near ties and carries into the next power of ten at every scale.
    for (int k = -30; k <= 30; ++k) {
        // Six digits cut 1.234565 right at the 5, and 9.999995 lies at the border between 9.99999
        // and 10. Scaling by a power of ten is inexact and may land on either side, and the
        // neighbour nearer to zero adds the next double below.
        for (const double mantissa : {1.234565, 9.999995, 9.9999949, 1.0000005, 5.5555555, 1.0}) {
            values.push_back(mantissa * std::pow(10.0, k));
            values.push_back(-std::nextafter(mantissa * std::pow(10.0, k), 0.0));
        }
    }
    for (const double value : values) {
        SCOPED_TRACE(value);
        // The two functions have different formats: numberCell keeps six significant digits,
        // rawNumberCell nine decimals. An assertion stops at the first bad value, and the trace
        // above names it.
        ASSERT_EQ(numberCell(value), QString::number(value, 'g', 6).toLatin1());
        ASSERT_EQ(rawNumberCell(value), QString::number(value, 'f', 9).toLatin1());
    }
    EXPECT_EQ(numberCell(kNaN), "nan");
    EXPECT_EQ(numberCell(-kInf), "-inf");
    EXPECT_EQ(numberCellOrEmpty(kNaN), "");
    EXPECT_EQ(numberCellOrEmpty(-2.5), "-2.5");
}

namespace {

// xorshift64, so that a failure names a value that can be found again.
struct BitSource
{
    // The state must not start at zero, because the shifts and exclusive ors would then give zero
    // forever. The fixed seed makes each new BitSource repeat the same sequence.
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    std::uint64_t next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

// Each value's cell against Qt's text in that format; the first few differences are named.
void expectQtTexts(const std::vector<double> &values, QByteArray (*cell)(double), char format,
                   int precision)
{
    int mismatches = 0;
    for (const double value : values) {
        const QByteArray expected = QByteArray::number(value, format, precision);
        const QByteArray text = cell(value);
        // The counter rises only when the texts differ, since the right-hand side is not evaluated
        // otherwise. It goes on past ten, so the last line reports the full number without
        // flooding the output.
        if (text != expected && ++mismatches <= 10) {
            // Seventeen significant digits identify a double uniquely, so the printed value can be
            // pasted back to repeat the failure.
            ADD_FAILURE() << "value " << QByteArray::number(value, 'g', 17).constData() << ": "
                          << text.constData() << " instead of " << expected.constData();
        }
    }
    EXPECT_EQ(mismatches, 0) << "of " << values.size() << " values";
}

} // namespace

TEST(DataFileCells, NumberCellsMatchQtOverMillionsOfValues)
{
    BitSource bits;
    // The chosen values surround the points where the text changes form. With six digits, 'g'
    // switches to an exponent below 1e-4 and from 1e6 upwards, and rounding can push a value over
    // that limit: 999999.5 becomes 1e+06. The pair near 2.225e-308 is the largest subnormal and
    // the smallest normal number.
    std::vector<double> values = {0.0,
                                  -0.0,
                                  5e-324,
                                  -5e-324,
                                  2.2250738585072009e-308,
                                  2.2250738585072014e-308,
                                  1.7976931348623157e308,
                                  -1.7976931348623157e308,
                                  kNaN,
                                  -kNaN,
                                  kInf,
                                  -kInf,
                                  9.9995e-5,
                                  9.99995e-5,
                                  0.000999995,
                                  99999.95,
                                  999999.5,
                                  9999995.0,
                                  999999.4999,
                                  1e-5,
                                  1e-4,
                                  0.0001000005,
                                  1e6,
                                  1e5,
                                  1e289,
                                  1e-289,
                                  1e290,
                                  1e-290};
    // Every bit pattern is as likely: all exponents, subnormals, NaN payloads and both signs.
    for (int i = 0; i < 1'000'000; ++i) {
        const std::uint64_t pattern = bits.next();
        double value = 0.0;
        std::memcpy(&value, &pattern, sizeof value);
        values.push_back(value);
    }
    for (int k = -300; k <= 300; ++k) {
        // Powers of ten and their neighbours: the decimal exponent steps there, and 9.999995
        // carries into the next one.
        for (const double mantissa : {1.0, 9.999995, 9.9999949999, 9.99999500001, 1.000005}) {
            const double value = mantissa * std::pow(10.0, k);
            // Even the largest value here, about 1e301, lies below 1e308, so the third entry is
            // always the next double upwards.
            for (const double near :
                 {value, std::nextafter(value, 0.0), std::nextafter(value, 1e308)}) {
                values.push_back(near);
                values.push_back(-near);
            }
        }
        // Decimals just off a tie at the sixth digit, above and below.
        for (int j = 0; j < 100; ++j) {
            // Builds seven digits ending in 5, from 1,000,005 to 9,999,995, and scales them so
            // that the first digit stands at 10^k. A remainder of 23,456 gives 1,234,565, which
            // for k = 0 is 1.234565 and has its tie after the sixth digit.
            const double tie =
                double(1'000'005 + 10 * (bits.next() % 900'000)) * std::pow(10.0, k - 6);
            values.push_back(tie);
            values.push_back(std::nextafter(tie, 0.0));
            values.push_back(-std::nextafter(tie, 1e308));
        }
    }
    // Exact ties: q * 5^k * 2^(k - e) with q odd reads as the seven digits q * 5^e ending in 5,
    // which Qt rounds away from zero.
    for (int e = 1; e <= 9; ++e) {
        std::uint64_t fiveToE = 1;
        for (int i = 0; i < e; ++i) {
            fiveToE *= 5;
        }
        for (int j = 0; j < 2000; ++j) {
            // These bounds keep q * 5^e at seven digits. For e = 1 they are 200,000 and 1,999,999;
            // for e = 9, where 5^9 is 1,953,125, only 1 to 5 remain.
            const std::uint64_t low = (1'000'000 + fiveToE - 1) / fiveToE;
            const std::uint64_t high = 9'999'999 / fiveToE;
            if (low > high) {
                break;
            }
            // Setting the lowest bit makes q odd, so that q * 5^e ends in 5 and not in 0. The
            // upper bound is itself odd for each e used here, so q cannot be lifted past it. For
            // example, q = 246,913 with e = 1 and k = 0 gives 123456.5, which must read 123457.
            const std::uint64_t q = (low + bits.next() % (high - low + 1)) | 1;
            for (int k = 0; k <= 6; ++k) {
                double scaled = double(q);
                for (int i = 0; i < k; ++i) {
                    // Stays exact: q needs at most 21 bits and 5^6 needs 14, far below the 53 bits
                    // of a double. ldexp then changes only the exponent, so the tie is a true one,
                    // which multiplying by pow could not promise.
                    scaled *= 5.0;
                }
                values.push_back(std::ldexp(scaled, k - e));
                values.push_back(-std::ldexp(scaled, k - e));
            }
        }
    }
    // Whole numbers, whose ties at seven digits and more are exact too.
    for (int j = 0; j < 100'000; ++j) {
        // A shift of 11 to 60 leaves between 53 and 4 bits, so the number converts to a double
        // without rounding and its length varies widely.
        const std::uint64_t whole = bits.next() >> (11 + bits.next() % 50);
        values.push_back(double(whole));
        // Replaces the last digit by 5: 1,234,567 becomes 1,234,565, an exact tie when it has
        // seven digits.
        values.push_back(double(whole / 10 * 10 + 5));
    }

    expectQtTexts(values, numberCell, 'g', 6);
}

TEST(DataFileCells, RawNumberCellsMatchQtOverMillionsOfValues)
{
    BitSource bits;
    // With nine decimals the border lies at half of 1e-9: 4.9999e-10 rounds to zero, while
    // -5.0000001e-10 rounds to -0.000000001. The number 0.0009765625 is 2^-10, which has exactly
    // ten decimals and so is a true tie. The values ending in 9995 carry through a row of nines
    // into the whole part.
    std::vector<double> values = {0.0,
                                  -0.0,
                                  1e-10,
                                  -1e-10,
                                  4.9999e-10,
                                  -5.0000001e-10,
                                  511.9999999995,
                                  -511.9999999995,
                                  511.99999999949,
                                  512.0,
                                  999.9999999995,
                                  0.0009765625,
                                  -0.0009765625,
                                  0.5000000005,
                                  9.9999999995,
                                  99.9999999995};
    // The top 53 bits divided by 2^53 give an exact value from 0 up to but not including 1. Below,
    // 0.8 leads to the exponent -12 + 15 * 0.8 = 0 and so to the magnitude 1.
    const auto uniform = [&bits] { return double(bits.next() >> 11) / double(1ull << 53); };
    for (int i = 0; i < 400'000; ++i) {
        // Magnitudes from 1e-12 to 1e3, both signs: the common case.
        const double magnitude = std::pow(10.0, -12.0 + 15.0 * uniform());
        values.push_back(bits.next() & 1 ? -magnitude : magnitude);
    }
    for (int i = 0; i < 200'000; ++i) {
        // Just off a tie at the ninth decimal, and on it where the value is exact.
        const double tie = (double(bits.next() % 600'000'000'000ull) + 0.5) / 1e9;
        values.push_back(tie);
        values.push_back(-std::nextafter(tie, 0.0));
        values.push_back(std::nextafter(tie, 1e9));
        // The denominators run from 1 to 1024. An odd numerator over 1024 has ten decimals ending
        // in 5, an exact tie at the ninth; smaller denominators need at most nine decimals and
        // must print without rounding.
        values.push_back(double(bits.next() % 1'000'000) / double(1u << (bits.next() % 11)));
    }
    for (int i = 0; i < 20'000; ++i) {
        const std::uint64_t pattern = bits.next();
        // Large exponents are the point here: without an exponent in the format, a value near
        // 1e300 is written out with some 300 digits before the decimal point.
        double value = 0.0;
        std::memcpy(&value, &pattern, sizeof value);
        values.push_back(value);
    }
    expectQtTexts(values, rawNumberCell, 'f', 9);
}

namespace {

// Builds the description of one spectrum kind with one column per mobility point. Inverter name,
// hash and scale are the same for each kind made here, so two kinds differ only in name, points
// and pointer.
SpectMath::SpectrumInfoPointer kind(const char *name, std::vector<double> mobilities)
{
    auto info = std::make_shared<SpectMath::SpectrumInfo>();
    info->name = QString::fromUtf8(name);
    info->inverter_name = QStringLiteral("inv");
    info->mobility_points = mobilities;
    info->radius_points.assign(mobilities.size(), 1.0);
    info->x_scale = SpectMath::DistributionScale::Mobility;
    info->hash = QStringLiteral("Pabc");
    return info;
}

// Builds a computed spectrum whose covariance has the given variances on its diagonal. Passing
// fewer values than the kind has points is allowed, and one test uses that to make a malformed
// spectrum.
SpectMath::SpectrumPointer spectrumOf(const SpectMath::SpectrumInfoPointer &info,
                                      std::initializer_list<double> values,
                                      std::initializer_list<double> variances)
{
    auto spectrum = std::make_shared<SpectMath::Spectrum>();
    spectrum->info = info;
    spectrum->values = vec(values);
    spectrum->covariance =
        SpectMath::Spectrum::BandedMatrix(variances.size(), variances.size(), 1, 1);
    std::size_t i = 0;
    for (const double variance : variances) {
        // The caller passes variances, not deviations; the writer is expected to take the root of
        // the diagonal, so 4 shows up as 2.
        spectrum->covariance(i, i) = variance;
        ++i;
    }
    // Only a spectrum with this status gets its numbers written. Tests of failed spectra overwrite
    // it afterwards.
    spectrum->status = SpectMath::Spectrum::kStatusComputed;
    spectrum->current_rms_error = 0.125;
    spectrum->current_mean_abs_error = 0.5;
    spectrum->current_total_error = kNaN;
    return spectrum;
}

} // namespace

TEST(DataFileSpectra, ColumnsNameEachKindAndPoint)
{
    // A tab inside a kind's name would split the header cell and shift the columns after it, so it
    // is expected as an underscore.
    const auto a = kind("a\tb", {1.5, 2e-05});
    const auto c = kind("c", {1.23456789e-9});
    // Within a kind the averages of its points come first, then the deviations, and only then does
    // the next kind follow. With the last argument true, three error columns close each kind.
    EXPECT_EQ(spectraColumnLine({a, c}, false),
              "begin_time\tend_time\topmode\tnd_avg(a_b, 1.5)\tnd_avg(a_b, 2e-05)\tnd_std(a_b, 1.5)"
              "\tnd_std(a_b, 2e-05)\tnd_avg(c, 1.23457e-09)\tnd_std(c, 1.23457e-09)");
    EXPECT_EQ(spectraColumnLine({c}, true),
              "begin_time\tend_time\topmode\tnd_avg(c, 1.23457e-09)\tnd_std(c, 1.23457e-09)"
              "\tcurrent_rms_error(c)\tcurrent_mean_abs_error(c)\tcurrent_total_error(c)");
}

TEST(DataFileSpectra, WritesValuesAndDeviationsOrEmptyCellsPerKind)
{
    const RecordMetadata metadata = twoElectrometers();
    const auto a = kind("a", {1.0, 2.0});
    const auto c = kind("c", {3.0});
    const RecordHead head = headAt("2024-03-05 07:08:09", 0);
    const QByteArray prefix = "2024-03-05 07:08:09.000000\t2024-03-05 07:08:10.000000\tions";

    // sqrt(4) = 2, sqrt(2.25) = 1.5; kind c is missing from the record.
    const SpectMath::SpectrumPointerList spectra{spectrumOf(a, {100.0, kNaN}, {4.0, 2.25})};
    EXPECT_EQ(spectraLine(head, spectra, {a, c}, false, metadata, kTimeFormat),
              prefix + "\t100\tnan\t2\t1.5\t\t");
    // The missing kind c still takes up its columns: one average, one deviation and three errors
    // make five empty cells, against two without the errors. A NaN value or error inside a
    // computed spectrum is written as "nan", so it can be told from a missing one.
    EXPECT_EQ(spectraLine(head, spectra, {a, c}, true, metadata, kTimeFormat),
              prefix + "\t100\tnan\t2\t1.5\t0.125\t0.5\tnan\t\t\t\t\t");
    EXPECT_EQ(spectraLine(head, {}, {a}, false, metadata, kTimeFormat), prefix + "\t\t\t\t");

    // The list holds a failed spectrum followed by a computed one of the same kind. The cells stay
    // empty: the first spectrum of a kind decides, and a later one does not stand in for it.
    auto failed = spectrumOf(a, {1.0, 2.0}, {1.0, 1.0});
    failed->status = 2;
    EXPECT_EQ(spectraLine(head, {failed, spectra.first()}, {a}, false, metadata, kTimeFormat),
              prefix + "\t\t\t\t");
}

TEST(DataFileSpectra, MalformedSpectrumLeavesCellsEmptyAndIsReported)
{
    const RecordMetadata metadata = twoElectrometers();
    const auto a = kind("a", {1.0, 2.0});
    const RecordHead head = headAt("2024-03-05 07:08:09", 0);
    int reports = 0;
    // One value for a kind with two points. The status still says computed, so it is the wrong
    // length alone that empties the four cells and calls the callback, which receives the kind and
    // the offending spectrum.
    const QByteArray line = spectraLine(
        head, {spectrumOf(a, {1.0}, {1.0})}, {a}, false, metadata, kTimeFormat,
        [&](const SpectMath::SpectrumInfoPointer &reported, const SpectMath::Spectrum &spectrum) {
            ++reports;
            EXPECT_EQ(reported, a);
            EXPECT_EQ(spectrum.values.size(), 1u);
        });
    EXPECT_EQ(line, "2024-03-05 07:08:09.000000\t2024-03-05 07:08:10.000000\tions\t\t\t\t");
    EXPECT_EQ(reports, 1);
}

TEST(DataFileSpectra, HeaderDescribesKindsInColumnOrder)
{
    const RecordMetadata metadata = twoElectrometers();
    const auto a = kind("a", {1.5, 2.0});
    const QVariantMap map =
        spectraHeaderMap(QStringLiteral("ions"), metadata, {a}, true, QStringLiteral("Tessaro x"));
    EXPECT_EQ(map.value("common opmode").toString(), "ions");
    EXPECT_EQ(map.value("file type").toString(), "spectra");
    // The same names in the same order as the error columns of the spectra column line. Without
    // error columns the key is left out altogether, as the last check shows.
    EXPECT_EQ(map.value("inversion_vars").toStringList(),
              QStringList({"current_rms_error", "current_mean_abs_error", "current_total_error"}));
    const QVariantMap entry = map.value("spectra").toList().value(0).toMap();
    EXPECT_EQ(entry.value("name").toString(), "a");
    EXPECT_EQ(entry.value("scale").toString(), "mobility");
    EXPECT_EQ(entry.value("xpoints").toList(), QVariantList({1.5, 2.0}));
    EXPECT_EQ(entry.value("xunit").toString(), "cm^2/s/V");
    EXPECT_FALSE(spectraHeaderMap(QStringLiteral("ions"), metadata, {a}, false, QString())
                     .contains("inversion_vars"));
}

TEST(DataFileHeader, CommonMapReadsBackFromItsCommentLines)
{
    RecordMetadata metadata = twoElectrometers();
    metadata.electrometerGroups.insert(QStringLiteral("neg"), qMakePair(0, 2));
    const QVariantMap map = commonHeaderMap(metadata, QStringLiteral("Tessaro 20240305"));
    const QList<QByteArray> lines = yamlHeaderLines(map);
    ASSERT_FALSE(lines.isEmpty());
    // The bare marker closes the comment block; the column line follows it in a file, as the
    // header blocks in the matcher tests show.
    EXPECT_EQ(lines.last(), "# ");

    QByteArray yaml;
    for (const QByteArray &line : lines) {
        ASSERT_TRUE(line.startsWith("# "));
        // Dropping the two characters of the comment sign gives back plain YAML, with its
        // indentation intact.
        yaml += line.mid(2) + '\n';
    }
    const QVariantMap back = Toval::readYaml(yaml).value(0).toMap();
    EXPECT_EQ(back.value("instrument configuration").toString(), "orvo-7");
    EXPECT_EQ(back.value("total electrometers").toInt(), 2);
    EXPECT_EQ(back.value("opmodes").toStringList(), QStringList({"ions", "offset"}));
    EXPECT_EQ(back.value("electrometer names").toStringList(), QStringList({"e0", "e1"}));
    // The group [0, 2) is written as its first and last index.
    EXPECT_EQ(back.value("electrometer groups").toMap().value("neg").toList(),
              QVariantList({0, 1}));
    const QVariantMap flow = back.value("parameters").toList().value(0).toMap();
    EXPECT_EQ(flow.value("name").toString(), "flow");
    EXPECT_EQ(flow.value("humanname").toString(), "Human flow");
    EXPECT_EQ(flow.value("unit").toString(), "u");

    // Without groups the key is absent and not an empty map.
    EXPECT_FALSE(commonHeaderMap(twoElectrometers(), QString()).contains("electrometer groups"));
}

TEST(DataFileHeader, UnwritableMapGivesTheErrorLine)
{
    QVariantMap map;
    map.insert(QStringLiteral("bad"), QVariant());
    // Starts as true, so the check proves that the function itself reports the failure. A null
    // value cannot be written, and the result is then a single line that is still a comment for
    // readers of the file.
    bool ok = true;
    const QList<QByteArray> lines = yamlHeaderLines(map, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(lines, QList<QByteArray>{"# ** Software error: failed to create headers **"});
}

TEST(DataFileHeader, SoftwareTextNamesVersionRevisionAndDate)
{
    const QString text = softwareText();
    // The first group is the version and the second the full 40-digit revision; both are compared
    // with git's answers below.
    const QRegularExpressionMatch match =
        QRegularExpression(
            QStringLiteral("^Tessaro (\\S+) revision ([0-9a-f]{40}) date \\d{4}-\\d{2}-\\d{2} "
                           "\\d{2}:\\d{2}:\\d{2}$"))
            .match(text);
    ASSERT_TRUE(match.hasMatch()) << text.toStdString();

    // The build takes the values from the checkout it was configured in: the revision is one of
    // its commits, and the version that commit's date. Asked of that commit rather than of the
    // checkout's head, which may have moved on since the build.
    QProcess git;
    git.start(QStringLiteral("git"), {QStringLiteral("-C"), QStringLiteral(TESSARO_TEST_DATA_DIR),
                                      QStringLiteral("rev-parse"), QStringLiteral("--git-dir")});
    // If git cannot be started, waitForFinished returns false, and outside a repository git exits
    // with an error. Both cases skip the test, since there is nothing to compare with.
    if (!git.waitForFinished() || git.exitCode() != 0) {
        GTEST_SKIP() << "not built from a git checkout";
    }
    // Asks for the commit date in the form YYYYMMDD, which is the form of the version text. The
    // output ends with a line break, hence the trimming before the comparison.
    git.start(QStringLiteral("git"),
              {QStringLiteral("-C"), QStringLiteral(TESSARO_TEST_DATA_DIR), QStringLiteral("log"),
               QStringLiteral("-1"), QStringLiteral("--format=%cd"),
               QStringLiteral("--date=format:%Y%m%d"), match.captured(2)});
    ASSERT_TRUE(git.waitForFinished());
    EXPECT_EQ(git.exitCode(), 0) << "the revision is not a commit of this checkout: "
                                 << text.toStdString();
    EXPECT_EQ(QString::fromLatin1(git.readAllStandardOutput()).trimmed(), match.captured(1))
        << text.toStdString();
}

struct MatchCase
{
    // Becomes part of the test's name, so it must be unique and may hold only letters, digits and
    // underscores.
    const char *name;
    QList<QByteArray> lines;
    bool matches;
};

class HeaderMatching : public ::testing::TestWithParam<MatchCase>
{
};

TEST_P(HeaderMatching, FollowsTheLastHeaderBlock)
{
    // The block wanted includes the column line after the closing marker, so a file whose comments
    // agree but whose columns differ does not match. Lines go in one at a time in file order, and
    // the answer is asked for after the last.
    HeaderMatcher matcher({"# T", "# a: 1", "# ", "cols"});
    for (const QByteArray &line : GetParam().lines) {
        matcher.addLine(line);
    }
    EXPECT_EQ(matcher.matches(), GetParam().matches);
}

// A line "# T" starts a new block and discards the verdict on the earlier one, so only the last
// block counts. Data and flag comments after a complete block do not undo a match. A foreign line
// inside a block ends it for good: in the last case "# " and "cols" still follow the "x", but the
// match is not resumed.
const MatchCase kMatchCases[] = {
    {"empty_file", {}, false},
    {"same_block_then_data", {"# T", "# a: 1", "# ", "cols", "1\t2", "# flag ab: x"}, true},
    {"carriage_returns_ignored", {"# T\r", "# a: 1\r", "# \r", "cols\r", "1\r"}, true},
    {"changed_line", {"# T", "# a: 2", "# ", "cols"}, false},
    {"truncated_block", {"# T", "# a: 1", "# "}, false},
    {"old_matching_then_new_other", {"# T", "# a: 1", "# ", "cols", "# T", "# b"}, false},
    {"old_other_then_matching", {"# T", "# b", "x", "# T", "# a: 1", "# ", "cols", "5"}, true},
    {"interrupted_then_data", {"# T", "# a: 1", "x", "# ", "cols"}, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, HeaderMatching, ::testing::ValuesIn(kMatchCases),
                         [](const auto &testInfo) { return std::string(testInfo.param.name); });

TEST(DataFileNames, FolderVariantAndOpmodeAreLiteralAndSafe)
{
    const ptime day = time_from_string("2024-03-05 07:08:09");
    // The folder and the variant may contain percent signs that must survive formatTime, while the
    // date format must still be filled in. Left unescaped, "100%d" would turn into "10005" on this
    // day. In the variant the slash, colon, backslash and both dots each become an underscore,
    // which gives "a_b____".
    const QString base = variantBaseTemplate(
        QStringLiteral("/data/100%d"), QStringLiteral("a/b:..\\%Y"), QStringLiteral("%Y%m%d"));
    EXPECT_EQ(formatTime(day, base + QStringLiteral(".records")),
              "/data/100%d/20240305-a_b____%Y.records");
    EXPECT_EQ(formatTime(day, spectraFileTemplate(base, QStringLiteral("io\nns%m"))),
              "/data/100%d/20240305-a_b____%Y-io_ns%m.spectra");
    // Unlike a variant, the format may contain a slash, which places the file in a subfolder for
    // the year.
    EXPECT_EQ(formatTime(day, rawFileTemplate(QStringLiteral("d"), QStringLiteral("%Y/%m%d"))),
              "d/2024/0305.rawdata");
    EXPECT_EQ(formatTime(day, logFileTemplate(QStringLiteral("d%"), QStringLiteral("%Y%m%d"))),
              "d%/20240305.log");
    // Pairs of dots are replaced, so no ".." can remain in a path, but the single dot left over is
    // kept.
    EXPECT_EQ(sanitizedNamePart(QStringLiteral("...")), "__.");
    EXPECT_EQ(sanitizedNamePart(QStringLiteral("10s")), "10s");
}

TEST(DataFileLog, ContinuationLinesStartWithATab)
{
    Log::Entry entry;
    entry.level = 3;
    entry.source = QStringLiteral("script/measurement");
    entry.message = QStringLiteral("a\nb");
    entry.time = QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9, 12));
    // The tab after the line break marks the second line as part of the message, since an entry's
    // own first line begins with its date. Level 3 is written as "error" and the milliseconds are
    // padded to three digits.
    EXPECT_EQ(logLine(entry), "2024-03-05 07:08:09.012\terror\tscript/measurement\ta\n\tb");
}

TEST(DataFileFlags, IdentifierTakesTheShortestFreePrefix)
{
    // Digests worked out independently: SHA-1 "note 1" = 2eba..., "note 10" = 2e32...
    QHash<QByteArray, QByteArray> declared;
    bool isNew = false;
    EXPECT_EQ(flagIdentifier(declared, "note 1", &isNew), "2e");
    EXPECT_TRUE(isNew);
    // The test records the identifier itself before asking again. The same text then gets its old
    // identifier back and is not new, while "note 10", whose digest also begins with 2e, has to
    // take a third digit.
    declared.insert("2e", "note 1");
    EXPECT_EQ(flagIdentifier(declared, "note 1", &isNew), "2e");
    EXPECT_FALSE(isNew);
    EXPECT_EQ(flagIdentifier(declared, "note 10", &isNew), "2e3");
    EXPECT_TRUE(isNew);
}

TEST(DataFileFlags, TwoLineTextIsQuotedAndEscaped)
{
    EXPECT_EQ(flagDeclarationLine("e8", QStringLiteral("two\nlines")),
              "# flag e8: \"two\\nlines\"");
    // Quotes inside the text do not force quoting, so a one-line structured text stays readable as
    // it is.
    EXPECT_EQ(flagDeclarationLine("c5", QStringLiteral("{type: note, message: \"x\"}")),
              "# flag c5: {type: note, message: \"x\"}");
}

TEST(DataFileFlags, DeclarationsRoundTripExactly)
{
    // Each text could be misread if written bare: a leading quote looks like a quoted text, a
    // final carriage return like part of the line ending, and a backslash before an n like an
    // escape. The null string comes back as an empty one, which Qt treats as equal.
    const QString texts[] = {
        QStringLiteral("note"),
        QStringLiteral("two\nlines"),
        QStringLiteral("\"starts with a quote"),
        QStringLiteral("\"quoted\""),
        QStringLiteral("ends with cr\r"),
        QStringLiteral("back\\slash \\n \"q\"\ttab\nand \a\b\v\f"),
        QStringLiteral("  spaces  "),
        QString(),
        QStringLiteral("\"\\"),
        QString::fromUtf8("µm ≥ 5"),
    };
    for (const QString &text : texts) {
        SCOPED_TRACE(text.toStdString());
        const QByteArray line = flagDeclarationLine("ab12", text);
        EXPECT_EQ(line.count('\n'), 0);
        EXPECT_FALSE(line.contains('\r'));
        // The second form is the line as found in a file with carriage returns at its line ends;
        // the parser must drop that one without touching a carriage return that belongs to the
        // text.
        for (const QByteArray &stored : {line, line + '\r'}) {
            QByteArray id;
            QString back;
            ASSERT_TRUE(parseFlagDeclarationLine(stored, &id, &back));
            EXPECT_EQ(id, "ab12");
            EXPECT_EQ(back, text);
        }
    }
    QByteArray id;
    QString back;
    // Rejected in turn are an empty identifier, a longer word that merely begins with "flag",
    // capital letters in the identifier and a quoted text that is never closed.
    EXPECT_FALSE(parseFlagDeclarationLine("# flag : x", &id, &back));
    EXPECT_FALSE(parseFlagDeclarationLine("# flagged ab: x", &id, &back));
    EXPECT_FALSE(parseFlagDeclarationLine("# flag AB: x", &id, &back));
    EXPECT_FALSE(parseFlagDeclarationLine("# flag ab: \"open", &id, &back));
}
