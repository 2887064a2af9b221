#include "gui/tsb/core/spectrogram_render.h"

#include "data/store/tests/store_fixtures.h"
#include "spectra/inversion.h"
#include "support/image_diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace {

using namespace StoreFixtures;
using Tsb::SpectrogramStyle;

constexpr double kRenderInf = std::numeric_limits<double>::infinity();

// A kind of three radii, records in a real store, one second per column from at(0), and a
// white 100 x 4 image: interval 0 (points 0-1) covers rows 2 and 3, interval 1 rows 0 and 1.
struct Strips
{
    Strips()
    {
        SpectMath::SpectrumInfo info;
        info.name = QStringLiteral("particles");
        info.x_scale = SpectMath::DistributionScale::Radius;
        info.radius_points = {1, 2, 4};
        info.updateAxes();
        info.fillDefaults();
        kind = std::make_shared<const SpectMath::SpectrumInfo>(info);
        style.points = 3;
        style.lower = 1;
        style.upper = 3;
        style.colormap = Colormap::colormapByIndex(0);
        image.fill(Qt::white);
    }

    void add(double beginS, double endS, std::vector<double> values = {10, 100, 1000},
             int status = SpectMath::Spectrum::kStatusComputed, double sdFactor = 0)
    {
        const auto h = head(beginS, endS);
        store.addFullRecord(full(h));
        auto s = spectrum(kind);
        s->values.resize(values.size());
        s->covariance = SpectMath::Spectrum::BandedMatrix(values.size(), values.size(), 1, 1);
        for (std::size_t i = 0; i < values.size(); ++i) {
            s->values[i] = values[i];
            s->covariance(i, i) = std::pow(sdFactor * values[i], 2);
        }
        s->status = status;
        store.addSpectra(spectra(h, {s}));
    }

    void render(int x0 = 0, int x1 = 100)
    {
        Tsb::renderSpectrogram(*store.spectra.value(kind), scale, style, image, 0, x0, x1);
    }

    bool painted(int x) const { return image.pixel(x, 0) != qRgb(255, 255, 255); }

    // The painted columns as [first, end) runs.
    std::vector<std::pair<int, int>> runs() const
    {
        std::vector<std::pair<int, int>> out;
        for (int x = 0; x < image.width(); ++x) {
            if (painted(x) && (x == 0 || !painted(x - 1))) {
                out.push_back({x, x + 1});
            } else if (painted(x)) {
                out.back().second = x + 1;
            }
        }
        return out;
    }

    SpectMath::SpectrumInfoPointer kind;
    Datastore store;
    TimeScale scale{at(0), 1'000'000, 0};
    SpectrogramStyle style;
    QImage image{100, 4, QImage::Format_RGB32};
};

using Runs = std::vector<std::pair<int, int>>;

struct GapCase
{
    const char *name;
    double period; // seconds from one 10 s record to the next
    bool fill;
    Runs expected; // worked by hand from the gap rule
};

const GapCase kGaps[] = {
    // 6 px gaps: inner strips take 3 px each side and meet; the outer ones take 1 px inwards
    // (their other side has no neighbour), which leaves 2 px open next to them.
    {"six_px", 16, true, {{0, 11}, {13, 61}, {63, 74}}},
    // 14 px gaps: 10 - 7 = 3 px each side, 8 px stay open.
    {"fourteen_px", 24, true, {{0, 11}, {21, 37}, {45, 61}, {69, 85}, {95, 100}}},
    // 20 px gaps stay open.
    {"twenty_px", 30, true, {{0, 10}, {30, 40}, {60, 70}, {90, 100}}},
    {"six_px_unfilled", 16, false, {{0, 10}, {16, 26}, {32, 42}, {48, 58}, {64, 74}}},
};

class GapFilling : public ::testing::TestWithParam<GapCase>
{
};

TEST_P(GapFilling, WidensStripsOverSmallGaps)
{
    const GapCase &c = GetParam();
    Strips s;
    for (int i = 0; i < 5; ++i) {
        s.add(i * c.period, i * c.period + 10);
    }
    s.style.fillGaps = c.fill;
    s.render();
    EXPECT_EQ(s.runs(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Gaps, GapFilling, ::testing::ValuesIn(kGaps),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(SpectrogramRender, OneSidedGapGetsOnePixel)
{
    Strips s;
    // Touching neighbours on the left (d = 0), a 6 px gap on the right.
    s.add(0, 10);
    s.add(10, 20);
    s.add(26, 36);
    s.render();
    // The middle strip: L = 0, R = min(3, 0 + 1) = 1.
    EXPECT_TRUE(s.painted(20));
    EXPECT_FALSE(s.painted(21));
}

TEST(SpectrogramRender, ColoursRunFromPointToPointUpwards)
{
    Strips s;
    s.add(0, 10, {10, 100, 1000});
    s.render();
    const Colormap::ColorFunction &jet = s.style.colormap;
    // Interval 1 (100 → 1000): its top row shows point 2 (t = 1), the row below half-way.
    EXPECT_EQ(s.image.pixel(5, 0), jet(1.0));
    EXPECT_EQ(s.image.pixel(5, 1), jet(0.75));
    EXPECT_EQ(s.image.pixel(5, 2), jet(0.5));
    EXPECT_EQ(s.image.pixel(5, 3), jet(0.25));
    // Reversed: the last value at the bottom.
    s.image.fill(Qt::white);
    s.style.reversed = true;
    s.render();
    EXPECT_EQ(s.image.pixel(5, 0), jet(0.0));
    EXPECT_EQ(s.image.pixel(5, 3), jet(0.75));
}

TEST(SpectrogramRender, NegativeValueColoursBothIntervalsAtTheLowEnd)
{
    Strips s;
    s.add(0, 10, {100, -1, 1000});
    // 0 becomes -infinity, which the colormap clamps to its low end as well.
    s.add(20, 30, {0, 100, 100});
    s.render();
    const QRgb low = s.style.colormap(0);
    for (int y = 0; y < 4; ++y) {
        EXPECT_EQ(s.image.pixel(5, y), low) << y;
    }
    EXPECT_EQ(s.image.pixel(25, 3), s.style.colormap(-kRenderInf));
    EXPECT_EQ(s.image.pixel(25, 3), low);
}

TEST(SpectrogramRender, SkipsSpectraThatDoNotFitTheKind)
{
    Strips s;
    s.add(0, 10, {10, 100});
    s.add(20, 30, {10, 100, 1000}, 2);
    s.add(40, 50);
    s.style.fillGaps = false;
    s.render();
    EXPECT_EQ(s.runs(), (Runs{{40, 50}}));
}

TEST(SpectrogramRender, SkipsAStripEndingInsideTheOneBefore)
{
    Strips s;
    s.add(0, 20, {10, 10, 10});
    // Later in the store (middle 13 s) but ending inside the first strip.
    s.add(12, 14, {1000, 1000, 1000});
    s.style.fillGaps = false;
    s.render();
    EXPECT_EQ(s.runs(), (Runs{{0, 20}}));
    EXPECT_EQ(s.image.pixel(13, 0), s.image.pixel(5, 0));
}

// A short record inside a long one is hidden by it; the record after them gets its gaps from
// its own neighbours in the index, the hidden one included.
TEST(SpectrogramRender, StripAfterAHiddenOneTakesItsOwnNeighbours)
{
    Strips s;
    s.image = QImage(120, 4, QImage::Format_RGB32);
    s.image.fill(Qt::white);
    s.add(0, 60, {10, 10, 10});
    // Later in the index (middle 31.5 s), ending far inside the first strip.
    s.add(31, 32, {1000, 1000, 1000});
    s.add(70, 80, {100, 100, 100});
    s.render(0, 120);
    // The first strip gives up half of its overlap with the next (14.5 px) on both sides; the
    // last one's gap of 38 px to the hidden one stays open.
    EXPECT_EQ(s.runs(), (Runs{{14, 46}, {70, 80}}));
}

// A strip ending inside the long one before it still reaches beyond that one's end by its
// share of the gap to the next strip.
TEST(SpectrogramRender, StripInsideALongOneReachesIntoTheGapAfterIt)
{
    Strips s;
    s.add(0, 40, {10, 10, 10});
    s.add(21, 22, {10, 10, 10});
    s.add(22.5, 30.4, {1000, 1000, 1000});
    s.add(33, 34, {10, 10, 10});
    s.render();
    // The long strip gives up 9.5 px of its end to the overlap with the next; the third takes
    // 1.25 px of the 2.6 px gap after it.
    EXPECT_EQ(s.runs(), (Runs{{9, 34}}));
    EXPECT_EQ(s.image.pixel(31, 0), s.image.pixel(25, 0));
    EXPECT_NE(s.image.pixel(31, 0), s.image.pixel(15, 0));
}

// As above, with the strip at the end of a whole block of entries that the long strip hides
// (EntryTimes::kBlock): the block is not passed over.
TEST(SpectrogramRender, BlockOfHiddenStripsKeepsOneReachingIntoTheGapAfterIt)
{
    Strips s;
    s.add(0, 40, {10, 10, 10});
    // Index entries 1 to 126, all ending before 21.3 s.
    for (int k = 0; k < 126; ++k) {
        s.add(20 + k * 0.01, 20.005 + k * 0.01, {10, 10, 10});
    }
    s.add(22.5, 29.4, {1000, 1000, 1000});
    s.add(33, 34, {10, 10, 10});
    Tsb::EntryTimes kept;
    const Datastore::SpectrumIndex &index = *s.store.spectra.value(s.kind);
    kept.update(s.store, index);
    ASSERT_EQ(index.at(127).beginUs, microsSinceEpoch(at(22.5)));
    Tsb::renderSpectrogram(index, s.scale, s.style, s.image, 0, 0, 100, &kept);
    EXPECT_EQ(s.runs(), (Runs{{9, 31}, {32, 34}}));
    EXPECT_EQ(s.image.pixel(30, 0), s.image.pixel(25, 0));
    EXPECT_NE(s.image.pixel(25, 0), s.image.pixel(15, 0));
}

// The times kept beside the index follow it through appended records, a record inserted among
// the others and the oldest records trimmed from a full store, and draw what the entries draw.
TEST(SpectrogramRender, TimesBesideTheIndexDrawAsTheEntries)
{
    Strips s;
    s.store.maxRecords = 6;
    Tsb::EntryTimes kept;
    const auto expectSameDrawing = [&](const char *step) {
        SCOPED_TRACE(step);
        const Datastore::SpectrumIndex &index = *s.store.spectra.value(s.kind);
        const std::vector<Tsb::EntryTimes::Times> &times = kept.update(s.store, index);
        ASSERT_EQ(times.size(), index.size());
        std::int64_t reach = std::numeric_limits<std::int64_t>::min();
        for (std::size_t i = 0; i < index.size(); ++i) {
            EXPECT_EQ(times[i].beginUs, index[i].beginUs) << i;
            EXPECT_EQ(times[i].endUs, index[i].endUs) << i;
            reach = std::max({reach, index[i].endUs,
                              i + 1 < index.size() ? index[i + 1].beginUs : index[i].endUs});
        }
        ASSERT_EQ(kept.blockReach().size(), 1u);
        EXPECT_EQ(kept.blockReach()[0], reach);
        s.image.fill(Qt::white);
        s.render();
        const QImage fromEntries = s.image.copy();
        s.image.fill(Qt::white);
        Tsb::renderSpectrogram(index, s.scale, s.style, s.image, 0, 0, 100, &kept);
        EXPECT_EQ(s.image, fromEntries);
        EXPECT_FALSE(s.runs().empty());
    };
    s.add(0, 10, {10, 10, 10});
    s.add(12, 20, {100, 100, 100});
    s.add(25, 30, {1000, 1000, 1000});
    expectSameDrawing("first");
    s.add(40, 50, {10, 100, 1000});
    expectSameDrawing("appended");
    s.add(31, 36, {1000, 100, 10});
    expectSameDrawing("inserted");
    s.add(60, 70);
    s.add(80, 90, {20, 20, 20});
    ASSERT_EQ(s.store.records.front()->head->beginTime, at(12)) << "the oldest record trimmed";
    expectSameDrawing("trimmed");
}

// Every entry's strip worked out in index order, by the gap rule alone: a strip takes its
// share of the gaps to its neighbours (each side at most one pixel more than the other), gets
// one column when it rounds to none, and is left out when it ends at or before the right edge
// of the last strip drawn or its spectrum is not drawn. Writes stay inside scale columns
// [x0, x1). Plain styles only: no smoothing, not reversed, values above zero.
void referenceRender(const Datastore::SpectrumIndex &index, const TimeScale &scale,
                     const SpectrogramStyle &style, QImage &image, int xOffset, int x0, int x1)
{
    const auto share = [](double d) { return d < 10 ? d * 0.5 : d < 20 ? 10 - d * 0.5 : 0; };
    const std::int64_t originUs = microsSinceEpoch(scale.origin);
    const auto column = [&](std::int64_t us) {
        return static_cast<double>(us - originUs) / static_cast<double>(scale.ticksPerPixel) +
               static_cast<double>(scale.originPixel);
    };
    const int width = image.width();
    const int height = image.height();
    const int intervals = style.points - 1;
    std::int64_t lastRight = 0;
    for (std::size_t i = 0; i < index.size(); ++i) {
        const SpectrumRecord &e = index[i];
        const bool hasNext = i + 1 < index.size();
        double left =
            style.fillGaps && i > 0 ? share(column(e.beginUs) - column(index[i - 1].endUs)) : 0;
        double right =
            style.fillGaps && hasNext ? share(column(index[i + 1].beginUs) - column(e.endUs)) : 0;
        left = std::min(left, right + 1);
        right = std::min(right, left + 1);
        std::int64_t l = std::llround(column(e.beginUs) - left + xOffset);
        std::int64_t r = std::llround(column(e.endUs) + right + xOffset);
        if (r == l) {
            ++r;
        }
        l = std::max<std::int64_t>(l, 0);
        r = std::min<std::int64_t>(r, width);
        const SpectMath::Spectrum *s = e.spectrum.get();
        if (l >= width || r <= lastRight || l >= r || !s ||
            s->status != SpectMath::Spectrum::kStatusComputed ||
            s->values.size() != static_cast<std::size_t>(style.points)) {
            continue;
        }
        lastRight = r;
        std::vector<double> v(s->values.begin(), s->values.end());
        for (double &value : v) {
            value = std::log10(value);
        }
        for (std::int64_t x = std::max<std::int64_t>(l, x0 + xOffset);
             x < std::min<std::int64_t>(r, x1 + xOffset); ++x) {
            for (int k = 0; k < intervals; ++k) {
                const int top = height - ((k + 1) * height) / intervals;
                const int rows = height - (k * height) / intervals - top;
                const double t0 = (v[k] - style.lower) / (style.upper - style.lower);
                const double t1 = (v[k + 1] - style.lower) / (style.upper - style.lower);
                for (int row = 0; row < rows; ++row) {
                    image.setPixel(
                        static_cast<int>(x), top + row,
                        style.colormap(t1 + (static_cast<double>(row) / rows) * (t0 - t1)));
                }
            }
        }
    }
}

struct DenseCase
{
    const char *name;
    // Each record ends where the next begins.
    bool contiguous;
    std::int64_t ticksPerPixel;
    bool fill;
    // Image column = scale column + xOffset; scale columns [x0, x1) are drawn.
    int xOffset;
    int x0;
    int x1;
};

const DenseCase kDense[] = {
    {"hundreds_a_column", false, 100'000'000, true, 0, 0, 100},
    {"hundreds_a_column_unfilled", false, 100'000'000, false, 0, 0, 100},
    {"a_few_a_column", false, 2'000'000, true, 0, 0, 100},
    {"a_few_a_column_unfilled", false, 2'000'000, false, 0, 0, 100},
    {"contiguous", true, 100'000'000, true, 0, 0, 100},
    {"contiguous_shifted_part", true, 100'000'000, true, -37, 40, 130},
    {"shifted_part", false, 10'000'000, true, -37, 40, 130},
};

class DenseRuns : public ::testing::TestWithParam<DenseCase>
{
};

// Thirty thousand records of uneven lengths, gaps and overlaps, some long, some with a spectrum
// that is not drawn: the strips drawn, from the entries and from the times beside them, keep
// every pixel of the picture drawn when every entry's strip is worked out.
TEST_P(DenseRuns, DrawAsWhenEveryStripWasWorkedOut)
{
    const DenseCase &c = GetParam();
    Strips s;
    s.store.limited = false;
    std::mt19937 random(43);
    std::int64_t beginUs = 0;
    for (int i = 0; i < 30'000; ++i) {
        const std::uint32_t r = random();
        if (!c.contiguous) {
            beginUs += 1'000 + r % 600'000;
        }
        std::int64_t lengthUs = 1 + (r >> 8) % 900'000;
        if ((r >> 28) == 0) {
            lengthUs *= 40;
        }
        if (c.contiguous) {
            lengthUs = 1'000 + random() % 600'000;
        }
        const double v = 1 + static_cast<double>((r >> 12) % 1000);
        s.add(static_cast<double>(beginUs) / 1e6, static_cast<double>(beginUs + lengthUs) / 1e6,
              {v, 2 * v, 1000 / v}, (r >> 24) % 16 == 0 ? 1 : SpectMath::Spectrum::kStatusComputed);
        if (c.contiguous) {
            beginUs += lengthUs;
        }
    }
    s.scale = TimeScale{at(0), c.ticksPerPixel, 0};
    s.style.fillGaps = c.fill;
    const Datastore::SpectrumIndex &index = *s.store.spectra.value(s.kind);
    Tsb::EntryTimes kept;
    kept.update(s.store, index);
    const Tsb::EntryTimes *const readings[] = {nullptr, &kept};
    QImage expected = s.image.copy();
    expected.fill(Qt::white);
    referenceRender(index, s.scale, s.style, expected, c.xOffset, c.x0, c.x1);
    for (const Tsb::EntryTimes *withTimes : readings) {
        s.image.fill(Qt::white);
        Tsb::renderSpectrogram(index, s.scale, s.style, s.image, c.xOffset, c.x0, c.x1, withTimes);
        EXPECT_TRUE(TestSupport::samePixels(s.image, expected))
            << (withTimes ? "times" : "entries");
    }
    EXPECT_FALSE(s.runs().empty());
}

INSTANTIATE_TEST_SUITE_P(Scales, DenseRuns, ::testing::ValuesIn(kDense),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(SpectrogramRender, WritesOnlyTheColumnsAskedFor)
{
    Strips s;
    s.add(0, 50);
    s.render(10, 20);
    EXPECT_EQ(s.runs(), (Runs{{10, 20}}));
}

TEST(SpectrogramRender, BackgroundIsADarkenedLowEnd)
{
    EXPECT_EQ(Tsb::spectrogramBackground(Colormap::colormapByIndex(0), false), qRgb(4, 4, 68));
    EXPECT_EQ(Tsb::spectrogramBackground(Colormap::colormapByIndex(0), true), qRgb(255, 255, 255));
    EXPECT_EQ(Tsb::spectrogramBackground({}, false), qRgb(255, 255, 255));
}

TEST(SpectrogramHistogram, CountsLogValuesIntoBinsWithOverflowAtBothEnds)
{
    Strips s;
    // Over [0, 4] in 4 bins: 100 → bin 2, 150 → bin 3, 0.001 → bin 0, 1e6 → bin 5.
    s.add(0, 10, {100, 150, 0.001});
    s.add(10, 20, {1e6, -1, 100});
    // Below half its standard deviation: left out.
    s.add(20, 30, {100, 100, 100}, SpectMath::Spectrum::kStatusComputed, 3);
    // Drawing skips a failed inversion: so does the histogram.
    s.add(30, 40, {100, 100, 100}, 3);
    const auto h =
        Tsb::spectrogramHistogram(*s.store.spectra.value(s.kind), s.scale, s.style, 100, 0, 4, 4);
    EXPECT_EQ(h, (std::vector<std::int64_t>{1, 0, 2, 1, 0, 1}));
}

// A strong block just off the left edge must not set the range that Fit takes from these
// counts; one whose strip reaches into view through a filled gap is on screen and counts.
TEST(SpectrogramHistogram, CountsOnlyStripsOnScreen)
{
    const std::vector<double> faint = {1e-3, 1e-3, 1e-3}; // bin 0
    const std::vector<double> weak = {100, 100, 100};     // bin 2
    const std::vector<double> strong = {1e6, 1e6, 1e6};   // bin 5
    struct Case
    {
        const char *name;
        double strongEndS;                  // runs from 10 s; the view's column 0 is at 25 s
        std::vector<std::int64_t> expected; // worked by hand from the gap rule
    };
    // The strong strip takes 1 px of the 2 px gap to the faint block on its left, so at most
    // 2 px of the gap to the weak block at column 5 on its right.
    const Case cases[] = {
        // Ends at column -10, plus 2 px: off screen.
        {"far_left", 15, {0, 0, 6, 0, 0, 0}},
        // Ends at column -2.2, inside the two spare columns that drawing looks at: to -0.2.
        {"two_columns_left", 22.8, {0, 0, 6, 0, 0, 0}},
        // Ends at column -1, plus 2 px: its strip covers column 0.
        {"reaching_in", 24, {0, 0, 6, 0, 0, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Strips s;
        s.scale = TimeScale{at(0), 1'000'000, -25};
        s.add(0, 8, faint);
        s.add(10, c.strongEndS, strong);
        s.add(30, 40, weak);
        s.add(40, 50, weak);
        EXPECT_EQ(Tsb::spectrogramHistogram(*s.store.spectra.value(s.kind), s.scale, s.style, 100,
                                            0, 4, 4),
                  c.expected);
    }
}

// Data just opened are fitted before the axis shows them: every entry counts, in view or not,
// by the same rules of value, uncertainty and status.
TEST(SpectrogramHistogram, OfAllCountsEveryEntryWhereverItLies)
{
    Strips s;
    s.scale = TimeScale{at(0), 1'000'000, -25};
    s.add(0, 8, {1e-3, 1e-3, 1e-3}); // bin 0, left of the view
    s.add(10, 20, {1e6, 1e6, 1e6});  // bin 5, left of the view
    s.add(30, 40, {100, 100, 100});  // bin 2, in view
    s.add(300, 310, {150, 150, -1}); // bin 3, right of the view
    s.add(320, 330, {100, 100, 100}, SpectMath::Spectrum::kStatusComputed, 3); // too uncertain
    s.add(340, 350, {100, 100, 100}, 3);                                       // failed
    const auto &index = *s.store.spectra.value(s.kind);
    EXPECT_EQ(Tsb::spectrogramHistogram(index, s.scale, s.style, 100, 0, 4, 4),
              (std::vector<std::int64_t>{0, 0, 3, 0, 0, 0}));
    EXPECT_EQ(Tsb::spectrogramHistogramOfAll(index, s.style, 0, 4, 4),
              (std::vector<std::int64_t>{3, 0, 3, 2, 0, 3}));
    EXPECT_EQ(Tsb::spectrogramHistogramOfAll(index, s.style, 0, 4, 4, false, true),
              (std::vector<std::int64_t>{3, 0, 6, 2, 0, 3}));
}

// Over a long index the counts come from entries spread evenly over all of it, so that a fit to
// all data stays quick and still sees its first and last parts alike.
TEST(SpectrogramHistogram, OfALongIndexCountsEntriesSpreadOverAllOfIt)
{
    Strips s;
    s.store.limited = false; // as the viewer's
    s.scale = TimeScale{at(0), 1'000'000, -25};
    const int entries = int(Tsb::kMostSpectraCounted) * 2 + 10;
    for (int i = 0; i < entries; ++i) {
        // The first half in bin 2, the second in bin 3.
        const double value = i < entries / 2 ? 100.0 : 1000.0;
        s.add(10 * i, 10 * i + 8, {value, value, value});
    }
    const std::vector<std::int64_t> h =
        Tsb::spectrogramHistogramOfAll(*s.store.spectra.value(s.kind), s.style, 0, 4, 4);
    EXPECT_LE(h[2] + h[3], 3 * std::int64_t(Tsb::kMostSpectraCounted));
    EXPECT_NEAR(double(h[2]) / double(h[3]), 1.0, 0.01);
}

} // namespace

namespace {

TEST(SpectrogramRender, SmoothingSpreadsASpike)
{
    Strips s;
    s.add(0, 10, {10, 1000, 10});
    s.style.fillGaps = false;
    s.render();
    const QRgb bottomPlain = s.image.pixel(5, 3);
    // Row vector times matrix: the middle point's weight flows to its neighbours.
    s.style.smoothing = Inversion::smoothingMatrix(3, 3);
    std::vector<std::int64_t> plain =
        Tsb::spectrogramHistogram(*s.store.spectra.value(s.kind), s.scale,
                                  SpectrogramStyle{3, false, 1, 3, {}, true, {}}, 100, 0, 4, 4);
    std::vector<std::int64_t> smoothed =
        Tsb::spectrogramHistogram(*s.store.spectra.value(s.kind), s.scale, s.style, 100, 0, 4, 4);
    EXPECT_EQ(plain, (std::vector<std::int64_t>{0, 2, 0, 1, 0, 0}));
    EXPECT_NE(smoothed, plain);
    s.image.fill(Qt::white);
    s.render();
    EXPECT_NE(s.image.pixel(5, 3), bottomPlain);
}

} // namespace
