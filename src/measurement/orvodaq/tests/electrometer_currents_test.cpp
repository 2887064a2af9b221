/*
 * Feeds computeCurrents pairs of consecutive four-channel records and checks the currents, the
 * validity bits and the blanking that follows a voltage reset. Each case builds settings, a held
 * and a current record, and a vector of blanking end ticks, one per electrometer. The call writes
 * into both records and that vector, and returns the electrometers whose reset is newly detected.
 * Bit strings read from electrometer 0 on the left.
 */
#include "measurement/orvodaq/electrometer_currents.h"

#include "measurement/orvodaq/tests/orvodaq_test_support.h"

#include <boost/numeric/ublas/vector.hpp>

#include <gtest/gtest.h>

#include <QString>
#include <QVector>

#include <cmath>
#include <initializer_list>

using namespace Spectrometer;
using OrvoDaqTest::bits;

namespace {

constexpr double kInterval = 0.1; // seconds between the two records

// Four electrometers: 0 and 1 in group 1, 2 and 3 in group 0; factors 3, 2, 1, 0.5.
OrvoDaqSettings fourElectrometers()
{
    OrvoDaqSettings s;
    s.tickFrequency = 10000.0;
    const double factors[] = {3.0, 2.0, 1.0, 0.5};
    // The vector needs its size up front, because writing an element through operator() does not
    // grow it.
    s.electrometerFactors = boost::numeric::ublas::vector<double>(4);
    for (int i = 0; i < 4; ++i) {
        ElectrometerChannel channel;
        channel.index = i;
        s.electrometerChannels.append(channel);
        s.electrometerFactors(i) = factors[i];
    }
    // Entry i is the group of electrometer i, so this list must stay as long as the channel list.
    s.electrometerGroups = {1, 1, 0, 0};
    return s;
}

// Holds two consecutive records for one computeCurrents call. The held record starts with its
// voltage and current bits set, so a cleared bit there comes from the call. Each list may have at
// most four values, the size of the records.
struct Pair
{
    RawRecord held{4, 0};
    RawRecord current{4, 0};

    Pair(std::initializer_list<double> before, std::initializer_list<double> after,
         qint64 tickCount = 1000)
    {
        int i = 0;
        for (double v : before) {
            held.electrometers(i) = v;
            held.electrometerValid.setBit(i);
            held.currentValid.setBit(i);
            ++i;
        }
        i = 0;
        for (double v : after) {
            current.electrometers(i++) = v;
        }
        // The duration is fixed independently of tickCount: the first drives the currents, the
        // second places the record on the blanking time line.
        current.duration = kInterval;
        current.tickCount = tickCount;
    }
};

} // namespace

TEST(OrvoStep, CurrentsFromVoltageChangeOverInterval)
{
    OrvoDaqSettings s = fourElectrometers();
    // 2.999 V is just below the 3 V reset threshold, so it is a normal change.
    Pair p({0.0, 1.0, -1.0, 0.5}, {0.01, 1.0, 1.999, 0.49});
    QVector<qint64> blanked(4, 0);
    EXPECT_TRUE(computeCurrents(p.current, p.held, s, blanked).isEmpty());
    // factor × dV / 0.1 s: 3 × 0.01, 2 × 0, 1 × 2.999, 0.5 × −0.01, each over 0.1 s; 1e-9
    // covers the subtraction of the voltages.
    EXPECT_NEAR(p.current.currents(0), 0.3, 1e-9);
    EXPECT_NEAR(p.current.currents(1), 0.0, 1e-9);
    EXPECT_NEAR(p.current.currents(2), 29.99, 1e-9);
    EXPECT_NEAR(p.current.currents(3), -0.05, 1e-9);
    EXPECT_EQ(bits(p.current.electrometerValid), QStringLiteral("1111"));
    EXPECT_EQ(bits(p.current.currentValid), QStringLiteral("1111"));
}

// Follows one blanking vector through four record pairs, so the order of the calls matters: each
// later check depends on the end tick left by the earlier ones.
TEST(OrvoStep, ResetBlanksTheElectrometerAndItsGroupNeighbours)
{
    OrvoDaqSettings s = fourElectrometers();
    // A change of exactly 3.0 V already counts as a reset.
    Pair p({0.0, 0.0, 0.0, 0.0}, {0.0, 3.0, 0.0, 0.0}, 5000);
    QVector<qint64> blanked(4, 0);
    EXPECT_EQ(computeCurrents(p.current, p.held, s, blanked), QVector<int>{1});
    // Electrometer 2 sits next to 1 but in the other group.
    EXPECT_EQ(bits(p.current.electrometerValid), QStringLiteral("0011"));
    // The held record loses its bits too, so a reset invalidates both records around the jump, for
    // the whole group.
    EXPECT_EQ(bits(p.held.electrometerValid), QStringLiteral("0011"));
    EXPECT_EQ(bits(p.held.currentValid), QStringLiteral("0011"));
    EXPECT_EQ(bits(p.current.currentValid), QStringLiteral("0011"));
    // 10 s of 10 kHz board ticks after tick 5000.
    EXPECT_EQ(blanked[1], 105'000);

    // Inside the blanking time a normal change stays invalid, and a second reset extends the
    // time without being reported again.
    Pair later({0.0, 3.0, 0.0, 0.0}, {0.0, 3.1, 0.0, 0.0}, 50'000);
    later.held.electrometerValid.fill(true);
    EXPECT_TRUE(computeCurrents(later.current, later.held, s, blanked).isEmpty());
    // Only electrometer 1 is still blanked at tick 50000, since 105000 lies ahead. Its neighbour 0
    // is valid again, so the group is invalidated by the reset itself and not for the blanking
    // time.
    EXPECT_EQ(bits(later.current.electrometerValid), QStringLiteral("1011"));
    Pair again({0.0, 3.1, 0.0, 0.0}, {0.0, -1.0, 0.0, 0.0}, 60'000);
    EXPECT_TRUE(computeCurrents(again.current, again.held, s, blanked).isEmpty());
    // The drop from 3.1 V to −1.0 V is a second reset, and the end moves to 60000 + 10 × 10000 =
    // 160000. The returned list stays empty because electrometer 1 was already blanked.
    EXPECT_EQ(blanked[1], 160'000);

    // After the blanking time the electrometer is valid again.
    Pair after({0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 0.0}, 160'001);
    EXPECT_TRUE(computeCurrents(after.current, after.held, s, blanked).isEmpty());
    EXPECT_EQ(bits(after.current.electrometerValid), QStringLiteral("1111"));
}

// A NaN difference compares false with any threshold, so this case guards against a NaN voltage
// passing as a normal change. Electrometer 3 goes invalid with 2 because both are in group 0.
TEST(OrvoStep, NanVoltageCountsAsReset)
{
    OrvoDaqSettings s = fourElectrometers();
    Pair p({0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, std::nan(""), 0.0});
    QVector<qint64> blanked(4, 0);
    EXPECT_EQ(computeCurrents(p.current, p.held, s, blanked), QVector<int>{2});
    EXPECT_EQ(bits(p.current.electrometerValid), QStringLiteral("1100"));
}

TEST(OrvoStep, ElectrometersInNoGroupCountAsOneGroup)
{
    OrvoDaqSettings s = fourElectrometers();
    s.electrometerGroups = {0, 0, 1, 1};
    // The change is negative here: −3.5 V resets by its magnitude. Electrometer 1 is invalidated
    // along with 0 because both have group number 0.
    Pair p({0.0, 0.0, 0.0, 0.0}, {-3.5, 0.0, 0.0, 0.0});
    QVector<qint64> blanked(4, 0);
    computeCurrents(p.current, p.held, s, blanked);
    EXPECT_EQ(bits(p.current.electrometerValid), QStringLiteral("0011"));
}

TEST(OrvoStep, CounterThatDidNotAdvanceGivesNoCurrents)
{
    OrvoDaqSettings s = fourElectrometers();
    // Dividing the 0.1 V change by a zero interval would give infinity, and a NaN interval would
    // give NaN currents. Both must end with every current marked invalid.
    for (const double interval : {0.0, std::nan("")}) {
        SCOPED_TRACE(interval);
        Pair p({0.0, 0.0, 0.0, 0.0}, {0.1, 0.1, 0.1, 0.1});
        p.current.duration = interval;
        QVector<qint64> blanked(4, 0);
        computeCurrents(p.current, p.held, s, blanked);
        EXPECT_EQ(bits(p.current.currentValid), QStringLiteral("0000"));
        for (int i = 0; i < 4; ++i) {
            EXPECT_FALSE(std::isinf(p.current.currents(i)));
        }
    }
}

TEST(OrvoStep, BlankingEndIsTruncatedToWholeTicks)
{
    OrvoDaqSettings s = fourElectrometers();
    // 10 s at 1000.05 Hz is 10000.5 ticks; from tick 3 that ends at 10003.5, kept as 10003.
    s.tickFrequency = 1000.05;
    Pair p({0.0, 0.0, 0.0, 0.0}, {5.0, 0.0, 0.0, 0.0}, 3);
    QVector<qint64> blanked(4, 0);
    EXPECT_EQ(computeCurrents(p.current, p.held, s, blanked), QVector<int>{0});
    // Rounding to nearest could give 10004 here, so the half tick tells truncation apart from
    // rounding up.
    EXPECT_EQ(blanked[0], 10'003);
}
