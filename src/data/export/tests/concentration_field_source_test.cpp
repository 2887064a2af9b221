/*
 * Checks the column names, cell values and logged messages of ConcentrationFieldSource. The
 * helpers field(), custom(), decade() and merged() put together small setup maps, which go to the
 * constructor without the load rules of ExportSetup, so values a form could not hold can be tried
 * too. Names are compared as whole texts, while cells are parsed back to numbers and compared with
 * integrals worked out by formula. Limits and scales are examined during construction, so a
 * LogCapture has to exist before the source whose messages it should hold.
 */
#include "data/export/concentration_field_source.h"

#include "export_test_support.h"

#include "support/qt_print.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <QSet>

#include <cmath>
#include <limits>

using ExportTest::diameterKind;
using ExportTest::LogCapture;
using ExportTest::makeRecord;
using ExportTest::mobilityKind;
using ExportTest::spectrumOf;

namespace {

// A concentration field over the given kinds; `extra` overrides or adds keys.
QVariantMap field(const QList<SpectMath::SpectrumInfoPointer> &kinds, const QVariantMap &extra)
{
    QStringList hashes;
    for (const auto &kind : kinds) {
        hashes.append(kind->hash);
    }
    QVariantMap map{{QStringLiteral("type"), QStringLiteral("concentration")},
                    {QStringLiteral("spectra"), hashes},
                    {QStringLiteral("concentration_type"), QStringLiteral("number")}};
    // Inserted last, so a case can replace the default "number" type as well as add keys.
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        map.insert(it.key(), it.value());
    }
    return map;
}

// Each line of `data` is a chain of limits: neighbours on a line bound one fraction, and nothing
// joins one line to the next.
QVariantMap custom(const char *scale, const char *data)
{
    return {{QStringLiteral("custom_fractions_enabled"), true},
            {QStringLiteral("custom_fractions_scale"), QLatin1String(scale)},
            {QStringLiteral("custom_fractions_data"), QLatin1String(data)}};
}

// `from` and `to` set the range for the "_custom" scales; the plain scales take theirs from the
// points of the spectrum kind, so those cases leave both at 0.
QVariantMap decade(const char *scale, int number, double from = 0, double to = 0)
{
    return {{QStringLiteral("decade_fractions_enabled"), true},
            {QStringLiteral("decade_fractions_scale"), QLatin1String(scale)},
            {QStringLiteral("decade_fractions_number"), number},
            {QStringLiteral("decade_fractions_from"), from},
            {QStringLiteral("decade_fractions_to"), to}};
}

// On a key found in both maps `b` wins. `a` is taken by value, so the caller's map stays as it
// was.
QVariantMap merged(QVariantMap a, const QVariantMap &b)
{
    for (auto it = b.begin(); it != b.end(); ++it) {
        a.insert(it.key(), it.value());
    }
    return a;
}

// The value columns only (every second header, the deviations left out).
QStringList valueHeaders(const ConcentrationFieldSource &source)
{
    QStringList result;
    const QStringList all = source.headers();
    // The step of two relies on each value being followed directly by its deviation, which
    // PairsEveryValueWithItsDeviation checks.
    for (int i = 0; i < all.size(); i += 2) {
        result.append(all[i]);
    }
    return result;
}

// Reads with the C locale, so a decimal point is understood whatever the system's locale is. An
// empty cell is no number and fails the test here.
std::vector<double> numbers(const QStringList &cells)
{
    std::vector<double> result;
    for (const QString &cell : cells) {
        bool ok = false;
        result.push_back(QLocale::c().toDouble(cell, &ok));
        EXPECT_TRUE(ok) << cell.toStdString();
    }
    return result;
}

struct HeaderCase
{
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    // Picks the kind: true for the "ions" one over mobilities, false for the "particles" one over
    // diameters.
    bool mobility;
    QVariantMap settings;
    QStringList expected;
};

class Headers : public ::testing::TestWithParam<HeaderCase>
{
};

TEST_P(Headers, NameEveryValueColumn)
{
    const HeaderCase &c = GetParam();
    const auto kind = c.mobility ? mobilityKind() : diameterKind();
    // Must come before the source: messages are logged while that is being built.
    LogCapture log;
    const ConcentrationFieldSource source({kind}, field({kind}, c.settings));
    EXPECT_EQ(valueHeaders(source), c.expected);
    // No case in this table may log anything, not even the unknown concentration type, which
    // quietly gives no columns.
    EXPECT_EQ(log.entries(), QStringList());
}

// Decade limits grow by 10^(1/n): with n = 2 from 1 they are 1, 3.16228, 10, 31.6228 and 100. A
// step that would pass the upper limit is left out, so 2 to 50 with n = 1 gives only 2 - 20, the
// next limit being 200. In custom text "1 2 5" gives 1 - 2 and 2 - 5, a lone "7" gives nothing,
// and "10 5" keeps its written order in the name.
const HeaderCase kHeaderCases[] = {
    {"total",
     false,
     {{QStringLiteral("total_concentration_enabled"), true}},
     {QStringLiteral("particles (inv) total number (1/cm^3)")}},
    {"decades_from_the_points_in_nm",
     false,
     decade("diameter", 1),
     {QStringLiteral("particles (inv) number 1 - 10 nm (1/cm^3)"),
      QStringLiteral("particles (inv) number 10 - 100 nm (1/cm^3)")}},
    // Mobilities are stored falling: the range still runs from the smallest to the largest.
    {"decades_from_falling_mobilities",
     true,
     decade("mobility", 1),
     {QStringLiteral("ions (inv) number 0.001 - 0.01 cm^2/s/V (1/cm^3)"),
      QStringLiteral("ions (inv) number 0.01 - 0.1 cm^2/s/V (1/cm^3)"),
      QStringLiteral("ions (inv) number 0.1 - 1 cm^2/s/V (1/cm^3)"),
      QStringLiteral("ions (inv) number 1 - 10 cm^2/s/V (1/cm^3)")}},
    {"decade_limits_in_six_digits",
     false,
     decade("diameter_custom", 2, 1, 100),
     {QStringLiteral("particles (inv) number 1 - 3.16228 nm (1/cm^3)"),
      QStringLiteral("particles (inv) number 3.16228 - 10 nm (1/cm^3)"),
      QStringLiteral("particles (inv) number 10 - 31.6228 nm (1/cm^3)"),
      QStringLiteral("particles (inv) number 31.6228 - 100 nm (1/cm^3)")}},
    {"decade_range_ends_before_a_partial_step",
     false,
     decade("diameter_custom", 1, 2, 50),
     {QStringLiteral("particles (inv) number 2 - 20 nm (1/cm^3)")}},
    {"custom_chains_per_line",
     true,
     custom("mobility", "1 2 5\n  10\t 20  "),
     {QStringLiteral("ions (inv) number 1 - 2 cm^2/s/V (1/cm^3)"),
      QStringLiteral("ions (inv) number 2 - 5 cm^2/s/V (1/cm^3)"),
      QStringLiteral("ions (inv) number 10 - 20 cm^2/s/V (1/cm^3)")}},
    {"custom_single_number_and_written_order",
     false,
     custom("diameter", "7\n10 5"),
     {QStringLiteral("particles (inv) number 10 - 5 nm (1/cm^3)")}},
    {"custom_small_limits",
     false,
     custom("diameter", "0.00001 1e6"),
     {QStringLiteral("particles (inv) number 1e-05 - 1e+06 nm (1/cm^3)")}},
    {"mass_unit",
     false,
     merged({{QStringLiteral("total_concentration_enabled"), true},
             {QStringLiteral("concentration_type"), QStringLiteral("mass")},
             {QStringLiteral("material_density"), 1.5}},
            {}),
     {QStringLiteral("particles (inv) total mass (mg/cm^3)")}},
    {"volume_unit",
     false,
     {{QStringLiteral("total_concentration_enabled"), true},
      {QStringLiteral("concentration_type"), QStringLiteral("volume")}},
     {QStringLiteral("particles (inv) total volume (nm^3*1/cm^3)")}},
    // The same limits as a decade fraction, and twice by hand: each column keeps its own name,
    // the decade one the plain name it always had.
    {"custom_limits_equal_to_decade_ones",
     false,
     merged(decade("diameter_custom", 1, 1, 100), custom("diameter", "1 10 100\n10 100")),
     {QStringLiteral("particles (inv) number 1 - 10 nm (1/cm^3)"),
      QStringLiteral("particles (inv) number 10 - 100 nm (1/cm^3)"),
      QStringLiteral("particles (inv) number custom 1 - 10 nm (1/cm^3)"),
      QStringLiteral("particles (inv) number custom 10 - 100 nm (1/cm^3)"),
      QStringLiteral("particles (inv) number custom 2 10 - 100 nm (1/cm^3)")}},
    {"unknown_type_gives_no_columns",
     false,
     {{QStringLiteral("total_concentration_enabled"), true},
      {QStringLiteral("concentration_type"), QStringLiteral("Number")}},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Headers, ::testing::ValuesIn(kHeaderCases),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

// The custom limit 3.16228 is not exactly the decade limit 10^0.5, but both print alike in six
// digits. Names therefore have to differ by their printed text, not by the numbers behind it.
TEST(ConcentrationFieldSource, NoTwoColumnsShareAName)
{
    const auto kind = diameterKind();
    const ConcentrationFieldSource source(
        {kind}, field({kind}, merged(decade("diameter_custom", 2, 1, 100),
                                     custom("diameter", "1 3.16228 10\n1 3.16228"))));
    const QStringList headers = source.headers();
    // Four decade fractions, two custom ones from the first line and one from the second make
    // seven values, each with a deviation: 14 headers.
    EXPECT_EQ(headers.size(), 2 * (4 + 2 + 1));
    // A set drops repeated names, so equal sizes mean that all names differ.
    EXPECT_EQ(QSet<QString>(headers.begin(), headers.end()).size(), headers.size());
    EXPECT_TRUE(headers.contains(
        QStringLiteral("particles (inv) number custom stddev 1 - 3.16228 nm (1/cm^3)")))
        << headers.join(QStringLiteral(" | ")).toStdString();
}

// Pins the order too: the total comes before the fractions although the map holds no such order,
// and "stddev" stands before the limits.
TEST(ConcentrationFieldSource, PairsEveryValueWithItsDeviation)
{
    const auto kind = diameterKind();
    const ConcentrationFieldSource source(
        {kind}, field({kind}, merged(decade("diameter", 1),
                                     {{QStringLiteral("total_concentration_enabled"), true}})));
    EXPECT_EQ(source.headers(),
              (QStringList{QStringLiteral("particles (inv) total number (1/cm^3)"),
                           QStringLiteral("particles (inv) total number stddev (1/cm^3)"),
                           QStringLiteral("particles (inv) number 1 - 10 nm (1/cm^3)"),
                           QStringLiteral("particles (inv) number stddev 1 - 10 nm (1/cm^3)"),
                           QStringLiteral("particles (inv) number 10 - 100 nm (1/cm^3)"),
                           QStringLiteral("particles (inv) number stddev 10 - 100 nm (1/cm^3)")}));
}

TEST(ConcentrationFieldSource, FollowsTheSpectrumTableOrder)
{
    const auto a = diameterKind(QStringLiteral("a"));
    const auto b = diameterKind(QStringLiteral("b"));
    const auto other = diameterKind(QStringLiteral("c"));
    // The table holds a, c, b and the field lists b, a. The columns come out as a, b: the table
    // decides the order, the field only which kinds take part, so c has none.
    const ConcentrationFieldSource source(
        {a, other, b}, field({b, a}, {{QStringLiteral("total_concentration_enabled"), true}}));
    EXPECT_EQ(valueHeaders(source), (QStringList{QStringLiteral("a (inv) total number (1/cm^3)"),
                                                 QStringLiteral("b (inv) total number (1/cm^3)")}));
}

// The distribution is linear in x = log10 of the axis point, which the trapezoidal weights
// integrate exactly: a fraction from x1 to x2 holds a (x2 - x1) + b (x2^2 - x1^2) / 2, and a
// constant deviation s gives s (x2 - x1).
constexpr double kA = 1000.0;
constexpr double kB = 200.0;
constexpr double kSigma = 30.0;

// From 0 to 1 this gives 1000 + 200 / 2 = 1100.
double linearIntegral(double x1, double x2)
{
    return kA * (x2 - x1) + kB * (x2 * x2 - x1 * x1) / 2.0;
}

// The density that linearIntegral() integrates; the two must keep the same kA and kB.
double linear(double x)
{
    return kA + kB * x;
}

// Cells are printed with six significant digits, hence the default tolerance.
void expectCells(const QStringList &cells, const std::vector<double> &expected,
                 double relativeTolerance = 1e-5)
{
    const std::vector<double> got = numbers(cells);
    // An assertion that stops here, since the loop indexes `expected` by the size of `got`.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        // The tolerance scales with the expected value: for 1100 it is 0.011. Rounding to six
        // digits is off by at most 5e-6 of the value, so 1e-5 leaves room. An expected value of 0
        // would demand an exact match.
        EXPECT_NEAR(got[i], expected[i], relativeTolerance * std::abs(expected[i])) << "cell " << i;
    }
}

TEST(ConcentrationFieldSource, TotalsAndFractionsOfAKnownDistribution)
{
    const auto kind = diameterKind();
    // Diameters 2 to 20 nm are radii 1 to 10 nm; the grid runs over radii 0.5 to 32 nm.
    const ConcentrationFieldSource source(
        {kind}, field({kind}, merged(custom("diameter", "2 20 1000"),
                                     {{QStringLiteral("total_concentration_enabled"), true}})));
    const auto record = makeRecord("2024-03-05 10:00:00", 0, {spectrumOf(kind, linear, kSigma)});
    // The total covers the whole grid, from x = -0.301 to 1.505: 1806.18 + 217.49 = 2023.67, with
    // a deviation of 30 * 1.806 = 54.19. The first fraction holds 1100. The second asks for radii
    // up to 500 nm but is cut at 32 nm, which leaves about 631.7.
    const double lo = std::log10(0.5);
    const double hi = std::log10(32.0);
    expectCells(source.values(record),
                {linearIntegral(lo, hi), kSigma * (hi - lo), linearIntegral(0.0, 1.0), kSigma * 1.0,
                 // The grid ends at 32 nm radius: the fraction holds only what lies on it.
                 linearIntegral(1.0, hi), kSigma * (hi - 1.0)});
}

TEST(ConcentrationFieldSource, MobilityLimitsInEitherOrder)
{
    const auto kind = mobilityKind();
    const auto record = makeRecord("2024-03-05 10:00:00", 0, {spectrumOf(kind, linear, kSigma)});
    const ConcentrationFieldSource ascending({kind}, field({kind}, custom("mobility", "0.1 1")));
    const ConcentrationFieldSource descending({kind}, field({kind}, custom("mobility", "1 0.1")));
    // Here x is the log10 of the mobility in cm^2/V/s, so 0.1 to 1 runs from -1 to 0: 1000 - 100 =
    // 900.
    expectCells(ascending.values(record), {linearIntegral(-1.0, 0.0), kSigma});
    // Compared as text, so the cells must be identical: the order of the limits shows in the
    // column name but changes neither the size nor the sign of the value.
    EXPECT_EQ(descending.values(record), ascending.values(record));

    // The same fraction given by the diameters of those mobilities.
    const double small = kind->converter.fromMobility(1.0, SpectMath::Units::cm2PerVs()).diameter;
    // A lower mobility belongs to a larger particle, so 0.1 gives the upper diameter.
    const double large = kind->converter.fromMobility(0.1, SpectMath::Units::cm2PerVs()).diameter;
    // The factor 1e9 turns metres into the nm of the diameter scale. Seventeen digits bring a
    // double back unchanged, so the text adds no error of its own.
    const QByteArray data =
        QByteArray::number(small * 1e9, 'g', 17) + ' ' + QByteArray::number(large * 1e9, 'g', 17);
    const ConcentrationFieldSource byDiameter({kind},
                                              field({kind}, custom("diameter", data.constData())));
    // The converter finds a size for a mobility within 0.1 %, which moves the limits a little.
    expectCells(byDiameter.values(record), {linearIntegral(-1.0, 0.0), kSigma}, 2e-3);
}

TEST(ConcentrationFieldSource, MassIsVolumeTimesDensity)
{
    const auto kind = diameterKind();
    const auto record = makeRecord("2024-03-05 10:00:00", 0, {spectrumOf(kind, linear, kSigma)});
    const QVariantMap total{{QStringLiteral("total_concentration_enabled"), true}};
    const ConcentrationFieldSource volume(
        {kind},
        field({kind},
              merged(total, {{QStringLiteral("concentration_type"), QStringLiteral("volume")}})));
    const ConcentrationFieldSource mass(
        {kind},
        field({kind}, merged(total, {{QStringLiteral("concentration_type"), QStringLiteral("mass")},
                                     {QStringLiteral("material_density"), 1.5}})));
    // Without a density key the density counts as 0, so the cells hold "0". They are not empty,
    // because the spectrum itself is valid.
    const ConcentrationFieldSource massWithoutDensity(
        {kind},
        field({kind},
              merged(total, {{QStringLiteral("concentration_type"), QStringLiteral("mass")}})));
    // nm^3/cm^3 is 1e-27 m^3 per 1e-6 m^3; 1.5 g/cm^3 is 1500 kg/m^3, and kg/m^3 is mg/cm^3.
    const std::vector<double> v = numbers(volume.values(record));
    expectCells(mass.values(record), {v[0] * 1500.0 * 1e-21, v[1] * 1500.0 * 1e-21});
    EXPECT_EQ(massWithoutDensity.values(record), (QStringList{"0", "0"}));
}

TEST(ConcentrationFieldSource, EmptyCellsWithoutAValidSpectrum)
{
    const auto ions = mobilityKind();
    const auto particles = diameterKind();
    const ConcentrationFieldSource source(
        {ions, particles},
        field({ions, particles}, {{QStringLiteral("total_concentration_enabled"), true}}));
    // Holds the same values as a good spectrum; only the last argument differs, so its empty cells
    // cannot come from the data.
    const auto failed = spectrumOf(particles, linear, kSigma, 2);
    auto shortSpectrum = spectrumOf(particles, linear, kSigma);
    // Only the values are cut to three, fewer than the kind has points. Such a spectrum must give
    // empty cells, not a sum over the part that is there.
    shortSpectrum->values.resize(3);

    const struct
    {
        const char *name;
        SpectMath::SpectrumPointerList spectra;
        // One entry per kind in table order: ions first, then particles.
        QList<bool> filled;
    } cases[] = {
        {"none", {}, {false, false}},
        {"only_ions", {spectrumOf(ions, linear)}, {true, false}},
        {"failed_inversion", {spectrumOf(ions, linear), failed}, {true, false}},
        {"values_short_of_the_points", {shortSpectrum}, {false, false}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList cells = source.values(makeRecord("2024-03-05 10:00:00", 0, c.spectra));
        // Two kinds with a value and a deviation each. Missing spectra leave cells empty but never
        // fewer, which keeps the columns in line with the headers; the loop below also indexes up
        // to 3.
        ASSERT_EQ(cells.size(), 4);
        for (int group = 0; group < 2; ++group) {
            // Kind 0 owns cells 0 and 1, kind 1 owns cells 2 and 3; a value and its deviation are
            // filled or empty together.
            EXPECT_EQ(!cells[2 * group].isEmpty(), c.filled[group]) << group;
            EXPECT_EQ(!cells[2 * group + 1].isEmpty(), c.filled[group]) << group;
        }
    }
}

TEST(ConcentrationFieldSource, ReportsBadLimitsAndGoesOn)
{
    const auto kind = diameterKind();
    // A bad word is reported and skipped while its chain goes on, so "1 x 2" still gives 1 - 2. A
    // final line break leaves an empty last line, which is reported as the limit '' but costs no
    // column. An unknown scale drops its fractions altogether, and "Diameter" is unknown because
    // the case of letters counts.
    const struct
    {
        const char *name;
        QVariantMap settings;
        QStringList headers;
        QStringList log;
    } cases[] = {
        {"word_between_limits",
         custom("diameter", "1 x 2"),
         {QStringLiteral("particles (inv) number 1 - 2 nm (1/cm^3)")},
         {QStringLiteral("3: Invalid custom limit 'x'.")}},
        {"final_line_break",
         custom("diameter", "1 2\n"),
         {QStringLiteral("particles (inv) number 1 - 2 nm (1/cm^3)")},
         {QStringLiteral("3: Invalid custom limit ''.")}},
        {"unknown_custom_scale",
         custom("radius", "1 2"),
         {},
         {QStringLiteral("3: Invalid custom fraction scale 'radius'.")}},
        {"unknown_decade_scale",
         decade("Diameter", 1),
         {},
         {QStringLiteral("3: Invalid decade fraction scale 'Diameter'.")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const ConcentrationFieldSource source({kind}, field({kind}, c.settings));
        EXPECT_EQ(valueHeaders(source), c.headers);
        EXPECT_EQ(log.entries(), c.log);
    }
}

// Each of these would keep the boundary loop from ever passing the upper limit.
TEST(ConcentrationFieldSource, DecadeRangesThatCannotEndGiveOneError)
{
    const auto kind = diameterKind();
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Multiplying by the step leaves 0 at 0 and takes -1 to -10, away from the limit, while every
    // comparison with nan is false. A million fractions per decade over 1 to 100 would end, but
    // only after two million columns. The case with 0 fractions uses the plain scale, and its
    // message shows the 0 - 0 of the settings, not the range of the points.
    const struct
    {
        const char *name;
        QVariantMap settings;
        QString log;
    } cases[] = {
        {"from_zero", decade("diameter_custom", 2, 0, 10),
         QStringLiteral("3: Invalid decade fraction range 0 - 10 with 2 fractions per decade.")},
        {"from_negative", decade("mobility_custom", 1, -1, 10),
         QStringLiteral("3: Invalid decade fraction range -1 - 10 with 1 fractions per decade.")},
        {"to_infinite", decade("diameter_custom", 1, 1, inf),
         QStringLiteral("3: Invalid decade fraction range 1 - inf with 1 fractions per decade.")},
        {"from_nan", decade("diameter_custom", 1, nan, 10),
         QStringLiteral("3: Invalid decade fraction range nan - 10 with 1 fractions per decade.")},
        {"from_above_to", decade("diameter_custom", 1, 10, 1),
         QStringLiteral("3: Invalid decade fraction range 10 - 1 with 1 fractions per decade.")},
        {"no_fractions_per_decade", decade("diameter", 0),
         QStringLiteral("3: Invalid decade fraction range 0 - 0 with 0 fractions per decade.")},
        {"millions_of_fractions", decade("diameter_custom", 1000000, 1, 100),
         QStringLiteral(
             "3: Invalid decade fraction range 1 - 100 with 1000000 fractions per decade.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // The total is enabled beside the bad range to show that only the decade fractions are
        // lost.
        const ConcentrationFieldSource source(
            {kind}, field({kind}, merged(c.settings,
                                         {{QStringLiteral("total_concentration_enabled"), true}})));
        EXPECT_EQ(valueHeaders(source),
                  QStringList{QStringLiteral("particles (inv) total number (1/cm^3)")});
        // Exactly one message per field, not one for each limit that was tried.
        EXPECT_EQ(log.entries(), QStringList{c.log});
    }

    // A kind without points has no range to divide.
    auto empty = std::make_shared<SpectMath::SpectrumInfo>(*kind);
    // `empty` is a copy, so clearing its points leaves `kind` as it was. Both lists go, so neither
    // scale has a point to start from.
    empty->radius_points.clear();
    empty->mobility_points.clear();
    LogCapture log;
    const ConcentrationFieldSource source({empty}, field({empty}, decade("diameter", 1)));
    EXPECT_EQ(source.headers(), QStringList());
    // Only the number of messages is checked here, not the wording.
    EXPECT_EQ(log.entries().size(), 1);
}

} // namespace
