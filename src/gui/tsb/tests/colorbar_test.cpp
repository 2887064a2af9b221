#include "gui/tsb/spectrogram/colorbar.h"

#include "gui/tsb/tests/input_events.h"

#include "support/picture.h"
#include "support/non_finite.h"

#include <gtest/gtest.h>

#include <tuple>

#include <QSignalSpy>

#include <cmath>
#include <limits>

namespace {

using Tsb::Colorbar;
using TsbTest::sendMouse;
using TsbTest::sendWheel;

using TestSupport::kInf;
using TestSupport::kNaN;

// A bar whose contents are 200 px wide.
struct Bar
{
    Bar()
    {
        bar.resize(200 + 2 * bar.frameWidth(), 24);
        bar.setColormap(Colormap::colormapByIndex(0));
        bar.show();
    }
    int left() const { return bar.contentsRect().left(); }

    Colorbar bar;
};

TEST(Colorbar, RefusesRangesOutsideZeroToTwenty)
{
    Bar b;
    QSignalSpy changes(&b.bar, &Colorbar::limitsChanged);
    b.bar.setLimits(2, 25);
    b.bar.setLimits(3, 2);
    b.bar.setLimits(kNaN, 2);
    b.bar.setLimits(-kInf, 2);
    b.bar.setLimits(1, 3);
    EXPECT_EQ(changes.count(), 0);
    b.bar.setLimits(-1, 19);
    ASSERT_EQ(changes.count(), 1);
    EXPECT_EQ(changes[0][0].toDouble(), -1);
    // A zero-width range is allowed.
    b.bar.setLimits(2, 2);
    EXPECT_EQ(changes.count(), 2);
}

TEST(ColorbarTicks, MajorTicksAtDecadesInsideTheBar)
{
    std::vector<double> major;
    int minor = 0;
    for (const Tsb::ColorbarTick &t : Tsb::colorbarTicks(1, 3, 200)) {
        if (t.major) {
            major.push_back(t.x);
        } else {
            ++minor;
        }
    }
    EXPECT_EQ(major, (std::vector<double>{-0.5, 99.5}));
    EXPECT_EQ(minor, 16);
}

TEST(ColorbarLabels, CentredOnTheirDecadesMovedInsideAtTheEndsNeverCut)
{
    const auto sixPerChar = [](const QString &s) { return 6.0 * s.size(); };
    const auto labels = Tsb::colorbarLabels(1, 3, 200, sixPerChar);
    ASSERT_EQ(labels.size(), 3u);
    EXPECT_EQ(labels[0].text, "10");
    EXPECT_EQ(labels[0].left, 0) << "moved inside, not cut to \"0\"";
    EXPECT_EQ(labels[1].text, "100");
    EXPECT_EQ(labels[1].left, 91);
    EXPECT_EQ(labels[2].text, "1000");
    EXPECT_EQ(labels[2].left, 176) << "moved inside, not cut to \"1\"";

    // Every label of every range lies whole inside the bar and clear of its neighbours.
    for (const auto &[lower, upper, w] :
         {std::tuple{1.0, 4.0, 60}, std::tuple{0.3, 4.7, 120}, std::tuple{-2.0, 6.0, 90},
          std::tuple{0.0, 20.0, 200}, std::tuple{1.0, 4.0, 20}}) {
        SCOPED_TRACE(QStringLiteral("%1..%2 on %3").arg(lower).arg(upper).arg(w).toStdString());
        double end = -1;
        for (const auto &label : Tsb::colorbarLabels(lower, upper, w, sixPerChar)) {
            EXPECT_GE(label.left, 0);
            EXPECT_LE(label.left + sixPerChar(label.text), w);
            EXPECT_GT(label.left, end);
            end = label.left + sixPerChar(label.text);
        }
    }
    // Too narrow for "10000": the upper end stays unlabelled rather than cut.
    const auto narrow = Tsb::colorbarLabels(1, 4, 60, sixPerChar);
    ASSERT_FALSE(narrow.empty());
    EXPECT_EQ(narrow.front().text, "10");
    // A range within a decade, or across one on a short bar, is labelled at the ticks between
    // the decades: 2 and 5 first, then the others where they leave room.
    const struct
    {
        const char *name;
        double lower, upper;
        int w;
        QStringList texts;
    } withinDecades[] = {
        // log10(0.0054) .. log10(0.0076): the fit of a day's particles.
        {"fitted_particles", -2.2676, -2.1192, 140, {"0.006", "0.007"}},
        // Two labels at 2 and 5 are enough: the other ticks stay unlabelled.
        {"two_to_nine", 0.3, 0.96, 200, {"2", "5"}},
        // 1 is labelled; 0.2 is in the range, 2 is not.
        {"across_one_decade", -0.75, 0.25, 200, {"0.2", "0.5", "1"}},
        {"too_short_for_more_than_one", 0.3, 0.96, 5, {}},
    };
    for (const auto &c : withinDecades) {
        SCOPED_TRACE(c.name);
        QStringList texts;
        double end = -4;
        for (const auto &label : Tsb::colorbarLabels(c.lower, c.upper, c.w, sixPerChar)) {
            texts.append(label.text);
            EXPECT_GE(label.left, end + 4) << label.text.toStdString();
            EXPECT_LE(label.left + sixPerChar(label.text), c.w);
            end = label.left + sixPerChar(label.text);
        }
        EXPECT_EQ(texts, c.texts);
    }
    // A zero-width range has nothing to label.
    EXPECT_TRUE(Tsb::colorbarLabels(2, 2, 200, [](const QString &) { return 10.0; }).empty());
    EXPECT_EQ(Tsb::colorbarLabels(0, 20, 200, [](const QString &) { return 10.0; })[1].text, "100");
}

TEST(Colorbar, DraggingEitherHalfMovesOneLimit)
{
    Bar b;
    QSignalSpy changes(&b.bar, &Colorbar::limitsChanged);
    // Press at 150 (upper half), move 50 left: upper' = 1 + 2 * 150 / 100 = 4.
    sendMouse(b.bar, QEvent::MouseButtonPress, {b.left() + 150, 10}, Qt::LeftButton,
              Qt::LeftButton);
    sendMouse(b.bar, QEvent::MouseMove, {b.left() + 100, 10}, Qt::NoButton, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(b.bar.lower(), 1);
    EXPECT_DOUBLE_EQ(b.bar.upper(), 4);
    // A move that would give a negative range changes nothing.
    sendMouse(b.bar, QEvent::MouseMove, {b.left() - 300, 10}, Qt::NoButton, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(b.bar.upper(), 4);
    sendMouse(b.bar, QEvent::MouseButtonRelease, {b.left() + 100, 10}, Qt::LeftButton,
              Qt::NoButton);
    EXPECT_EQ(changes.count(), 1);
    // Press at 50 (lower half) with limits 1..4, move 50 right:
    // lower' = 4 + (1 - 4) * 150 / (200 - 50 - 50) = -0.5.
    sendMouse(b.bar, QEvent::MouseButtonPress, {b.left() + 50, 10}, Qt::LeftButton, Qt::LeftButton);
    sendMouse(b.bar, QEvent::MouseMove, {b.left() + 100, 10}, Qt::NoButton, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(b.bar.lower(), -0.5);
    EXPECT_DOUBLE_EQ(b.bar.upper(), 4);
    sendMouse(b.bar, QEvent::MouseButtonRelease, {b.left() + 100, 10}, Qt::LeftButton,
              Qt::NoButton);
    // The middle column starts no drag.
    sendMouse(b.bar, QEvent::MouseButtonPress, {b.left() + 100, 10}, Qt::LeftButton,
              Qt::LeftButton);
    sendMouse(b.bar, QEvent::MouseMove, {b.left() + 150, 10}, Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(changes.count(), 2);
}

TEST(Colorbar, WheelNotchMovesTheLimitOfItsHalf)
{
    Bar b;
    sendWheel(b.bar, {b.left() + 20, 10}, 120);
    EXPECT_DOUBLE_EQ(b.bar.lower(), 1.02);
    sendWheel(b.bar, {b.left() + 180, 10}, -120);
    EXPECT_DOUBLE_EQ(b.bar.upper(), 2.98);
}

TEST(Colorbar, RightButtonMarksAndReleasesAValue)
{
    Bar b;
    QSignalSpy marks(&b.bar, &Colorbar::mouseMarkedValue);
    QSignalSpy fits(&b.bar, &Colorbar::doubleClicked);
    sendMouse(b.bar, QEvent::MouseButtonPress, {b.left() + 50, 10}, Qt::RightButton,
              Qt::RightButton);
    sendMouse(b.bar, QEvent::MouseMove, {b.left() + 100, 10}, Qt::NoButton, Qt::RightButton);
    sendMouse(b.bar, QEvent::MouseButtonRelease, {b.left() + 100, 10}, Qt::RightButton,
              Qt::NoButton);
    ASSERT_EQ(marks.count(), 3);
    EXPECT_DOUBLE_EQ(marks[0][0].toDouble(), 1.5);
    EXPECT_DOUBLE_EQ(marks[1][0].toDouble(), 2.0);
    EXPECT_TRUE(std::isnan(marks[2][0].toDouble()));
    sendMouse(b.bar, QEvent::MouseButtonDblClick, {b.left() + 100, 10}, Qt::LeftButton,
              Qt::LeftButton);
    EXPECT_EQ(fits.count(), 1);
}

TEST(ColorbarLabels, LightTextOverDarkColours)
{
    EXPECT_TRUE(Tsb::needsLightText(qRgb(0, 0, 128)));    // dark blue
    EXPECT_TRUE(Tsb::needsLightText(qRgb(0, 0, 255)));    // pure blue: luminance 0.07
    EXPECT_TRUE(Tsb::needsLightText(qRgb(128, 0, 0)));    // dark red
    EXPECT_FALSE(Tsb::needsLightText(qRgb(255, 255, 0))); // yellow
    EXPECT_FALSE(Tsb::needsLightText(qRgb(0, 200, 100))); // green: 0.60
    EXPECT_FALSE(Tsb::needsLightText(qRgb(255, 255, 255)));
}

TEST(Colorbar, PaintsTheGradientWithLabels)
{
    Bar b;
    b.bar.resize(320, 26);
    b.bar.setLimits(0, 4);
    const QImage image = b.bar.grab().toImage();
    // Between the labels of 10 and 100, above the ticks: column i shows colormap(i / w).
    const QRect r = b.bar.contentsRect();
    const int i = r.width() * 3 / 8;
    EXPECT_EQ(image.pixel(r.left() + i, r.top() + 1),
              Colormap::colormapByIndex(0)(static_cast<double>(i) / r.width()));
    EXPECT_FALSE(TestSupport::savePicture(b.bar, QStringLiteral("tsb_colorbar")).isEmpty());
    b.bar.markValue(2.5);
    EXPECT_FALSE(TestSupport::savePicture(b.bar, QStringLiteral("tsb_colorbar_marked")).isEmpty());
}

} // namespace
