/*
 * Pins down how a Record reports missing values, how it looks up a spectrum, what a snapshot still
 * shares with the record it came from, and how times are ordered, including the special ones. The
 * tests keep no common state: each builds its own records or times, mostly through StoreFixtures,
 * and then checks queries or free functions against them.
 */
#include "data/store/record.h"

#include "store_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace StoreFixtures;

TEST(Record, CurrentIsPresentOnlyInsideTheVectorAndNotNaN)
{
    Record record;
    EXPECT_FALSE(record.hasCurrent(0)) << "no data";

    auto data = std::make_shared<Spectrometer::RecordData>();
    data->cur.resize(3);
    data->cur[0] = 1.5;
    // NaN marks a sample as missing, whereas the infinity below still counts as present; a check
    // with std::isfinite would wrongly reject index 2.
    data->cur[1] = std::numeric_limits<double>::quiet_NaN();
    data->cur[2] = std::numeric_limits<double>::infinity();
    data->rawcur.resize(1);
    data->rawcur[0] = std::numeric_limits<double>::quiet_NaN();
    record.data = data;

    struct Case
    {
        int index;
        bool current;
    };
    for (const Case c :
         {Case{-1, false}, Case{0, true}, Case{1, false}, Case{2, true}, Case{3, false}}) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(record.hasCurrent(c.index), c.current);
    }
    EXPECT_FALSE(record.hasRawCurrent(0));
    EXPECT_FALSE(record.hasRawCurrent(1));
}

TEST(Record, SpectrumIsFoundByDescriptionIdentityNotEquality)
{
    const auto ions = kind(QStringLiteral("ions pos"), QStringLiteral("A"));
    // A copy with equal fields at another address. Its spectrum goes first in the list below, so a
    // lookup that compared contents would return that one instead of first.
    const auto twin = std::make_shared<SpectMath::SpectrumInfo>(*ions);
    Record record;
    const auto first = spectrum(ions);
    record.spectra = {spectrum(twin), first, spectrum(ions)};

    EXPECT_EQ(record.spectrum(ions), first);
    EXPECT_EQ(record.spectrum(ions.get()), first);
    EXPECT_EQ(record.spectrum(kind(QStringLiteral("particles"))), nullptr);
}

TEST(Record, SnapshotKeepsDataAndSpectraAsTheyWereWhenTaken)
{
    const auto ions = kind(QStringLiteral("ions pos"), QStringLiteral("A"));
    auto stored = std::make_shared<Record>();
    stored->data = std::make_shared<Spectrometer::RecordData>();
    const auto first = spectrum(ions);
    stored->spectra = {first};
    stored->middleUs = 42;
    const std::deque<RecordPointer> taken = snapshotRecords({stored});

    // The GUI thread replaces them in place, as a reinversion result does.
    stored->data = std::make_shared<Spectrometer::RecordData>();
    // Assigning new pointers does not touch the snapshot, which copied the Record but shares the
    // objects it pointed to.
    stored->spectra = {spectrum(ions), spectrum(ions)};

    ASSERT_EQ(taken.size(), 1u);
    EXPECT_NE(taken[0], stored);
    EXPECT_EQ(taken[0]->middleUs, 42);
    EXPECT_NE(taken[0]->data, stored->data);
    ASSERT_EQ(taken[0]->spectra.size(), 1);
    EXPECT_EQ(taken[0]->spectra[0], first);
}

TEST(Record, EffectiveEndIsOneMicrosecondAfterBeginWithoutEnd)
{
    Spectrometer::RecordHead h;
    h.beginTime = at(10);
    EXPECT_EQ(effectiveEnd(h), at(10) + boost::posix_time::microseconds(1));
    h.endTime = at(20);
    EXPECT_EQ(effectiveEnd(h), at(20));
}

TEST(Record, TimeOrderPutsNotADateTimeAfterRealTimesAndBeforePlusInfinity)
{
    const ptime real = at(0);
    const ptime nadt;
    const ptime plus(boost::posix_time::pos_infin);
    const ptime minus(boost::posix_time::neg_infin);
    EXPECT_LT(timeOrderKey(minus), timeOrderKey(real));
    // ptime's own operators call not_a_date_time neither less nor greater than a real time, which
    // would break sorting, so the key gives it a fixed place.
    EXPECT_LT(timeOrderKey(real), timeOrderKey(nadt));
    EXPECT_LT(timeOrderKey(nadt), timeOrderKey(plus));
    EXPECT_EQ(timeOrderKey(nadt), timeOrderKey(ptime()));
    EXPECT_EQ(microsSinceEpoch(at(0)), 1709596800LL * 1000000);
}

} // namespace
