/*
 * Checks a spin box that moves in equal steps on a logarithmic scale. The pure function
 * expStepValue is tested against a table of cases; the other tests work on the widget and its line
 * edit. Its value comes from a base and a count of steps, and typing or setting a number starts a
 * new base.
 */
#include "gui/recordviews/exp_spin_box.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <limits>

namespace {

struct StepCase
{
    // Becomes part of the test name, so it must be unique and consist of letters, digits and
    // underscores.
    const char *name;
    double base;
    int offset;
    int stepsPerDecade;
    double expected; // by hand: base x 10^(offset / steps)
};

const StepCase kSteps[] = {
    {"one_step_up_from_one", 1.0, 1, 10, 1.2589254117941673},
    {"a_decade_up", 1.0, 10, 10, 10.0},
    {"a_decade_down_in_twenty_steps", 1.0, -20, 20, 0.1},
    {"two_decades_up_from_three", 3.0, 20, 10, 300.0},
    {"zero_base_stays_zero", 0.0, 7, 10, 0.0},
    // A negative base steps towards larger values: one decade up from -10 is -1.
    {"negative_base_steps_up_towards_zero", -10.0, 10, 10, -1.0},
};

class ExpStep : public ::testing::TestWithParam<StepCase>
{
};

TEST_P(ExpStep, ComputesBaseTimesPowerOfTen)
{
    // The tolerance scales with the expected value, so for an expected 0 it is 0 and the result
    // must be exact.
    const StepCase &c = GetParam();
    // Relative 1e-15: a few ulps of pow and one product.
    EXPECT_NEAR(expStepValue(c.base, c.offset, c.stepsPerDecade), c.expected,
                std::abs(c.expected) * 1e-15);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExpStep, ::testing::ValuesIn(kSteps),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(ExpSpinBox, TenStepsUpReachExactlyTenAndRebase)
{
    ExpSpinBox box;
    box.stepBy(1);
    EXPECT_NEAR(box.value(), 1.2589254117941673, 1e-15);
    // Nine more steps complete the decade. The result must be exactly 10, which repeated
    // multiplication by a rounded 1.2589 could miss.
    for (int i = 0; i < 9; ++i) {
        box.stepBy(1);
    }
    EXPECT_EQ(box.value(), 10.0);
    // Rebased on 10: the next step is 10 x 10^0.1, not 1 x 10^1.1 computed from the old base.
    box.stepBy(1);
    EXPECT_NEAR(box.value(), 12.589254117941673, 1e-14);
}

TEST(ExpSpinBox, TwentyStepsPerDecadeDownFromOne)
{
    ExpSpinBox box;
    box.setStepsPerDecade(20);
    // 20 steps down at 20 per decade are one whole decade, from the initial 1 to 0.1.
    box.stepBy(-20);
    EXPECT_DOUBLE_EQ(box.value(), 0.1);
    EXPECT_EQ(box.findChild<QLineEdit *>()->text(), QStringLiteral("0.1"));
}

TEST(ExpSpinBox, ZeroStaysZero)
{
    ExpSpinBox box;
    box.setValue(0.0);
    // No power of ten moves zero, in either direction.
    box.stepBy(3);
    box.stepBy(-13);
    EXPECT_EQ(box.value(), 0.0);
}

TEST(ExpSpinBox, TypedNumberBecomesValueAndBaseAndKeepsItsText)
{
    ExpSpinBox box;
    QSignalSpy spy(&box, &ExpSpinBox::valueChanged);
    // Empties the field first, so that the keys are not added to the number already there.
    box.findChild<QLineEdit *>()->setText(QString());
    QTest::keyClicks(box.findChild<QLineEdit *>(), QStringLiteral("2.50"));
    EXPECT_EQ(box.value(), 2.5);
    // The text stays as typed; rewriting it to 2.5 would disturb the user in the middle of typing.
    EXPECT_EQ(box.findChild<QLineEdit *>()->text(), QStringLiteral("2.50"));
    EXPECT_EQ(spy.last().at(0).toDouble(), 2.5);
    // One decade up from the typed number, which shows that 2.5 has become the base.
    box.stepBy(10);
    EXPECT_DOUBLE_EQ(box.value(), 25.0);
}

TEST(ExpSpinBox, RefusesNonFiniteAndInPositiveModeNonPositiveNumbers)
{
    ExpSpinBox box;
    box.setPositiveOnly(true);
    // 1e999 is well formed but exceeds the range of a double. Each of these texts must leave the
    // initial 1 in place.
    for (const char *text : {"inf", "nan", "-1", "0", "1e999"}) {
        SCOPED_TRACE(text);
        box.textEdited(QString::fromLatin1(text));
        EXPECT_EQ(box.value(), 1.0);
    }
    box.textEdited(QStringLiteral("1e-3"));
    EXPECT_EQ(box.value(), 1e-3);
}

TEST(ExpSpinBox, StepThatOverflowsChangesNothing)
{
    ExpSpinBox box;
    box.setValue(1e300);
    // Ten decades up would be 1e310, above the largest double of about 1.8e308.
    box.stepBy(100);
    EXPECT_EQ(box.value(), 1e300);
}

TEST(ExpSpinBox, SettingNanTwiceEmitsOnce)
{
    ExpSpinBox box;
    QSignalSpy spy(&box, &ExpSpinBox::valueChanged);
    box.setValue(std::numeric_limits<double>::quiet_NaN());
    // NaN differs from itself, so a plain comparison would take this for a change and emit again.
    box.setValue(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(spy.count(), 1);
}

TEST(ExpSpinBox, FixupGivesOneOrTheShownValue)
{
    ExpSpinBox box;
    box.setValue(1234.56789);
    QString empty;
    // Empty text becomes 1.0 and not the current value; other unreadable text is replaced by the
    // value in six significant digits.
    box.fixup(empty);
    EXPECT_EQ(empty, QStringLiteral("1.0"));
    QString other = QStringLiteral("12x");
    box.fixup(other);
    EXPECT_EQ(other, QStringLiteral("1234.57"));
}

TEST(ExpSpinBox, ValuePropertyWritesLikeSetValue)
{
    ExpSpinBox box;
    // Leaves a step count of 3 behind. If the property kept it, ten more steps would give about
    // 99.8 instead of 50.
    box.stepBy(3);
    box.setProperty("value", 5.0);
    EXPECT_EQ(box.property("value").toDouble(), 5.0);
    box.stepBy(10);
    EXPECT_DOUBLE_EQ(box.value(), 50.0);
}

} // namespace
