/*
 * Drives the dialog through its real widgets, found by object name, and checks both directions of
 * its contract. Clicks and slider moves must come out as typed signals, recorded by QSignalSpy,
 * while values put in through the setters must show on the buttons without coming back as signals.
 * The later tests show the dialog as a window, with a parent widget, to check how it reacts to
 * losing activation and whether it fits a small screen. Each test builds its own dialog, so none
 * depends on state left by another.
 */
#include "gui/recordviews/spectra_view_dialog.h"

#include "support/picture.h"
#include "support/small_screen.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QEvent>
#include <QScreen>
#include <QSignalSpy>
#include <QSlider>

namespace RecordViews {
namespace {

using SpectMath::ConcentrationType;
using SpectMath::DistributionScale;
using SpectMath::DistributionType;

// Looks the button up by object name at run time, so renaming a widget in the dialog breaks these
// tests without a compile error. The name is added to the failure message to tell which lookup
// missed.
QAbstractButton *button(SpectraViewDialog &dialog, const char *name)
{
    auto *found = dialog.findChild<QAbstractButton *>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

TEST(SpectraViewDialog, StartsWithDensityNumberLogAutoSinglePlot)
{
    SpectraViewDialog dialog(nullptr);
    for (const char *name : {"densityDistrRadio", "numberConcRadio", "logRadio", "autoAxisRadio",
                             "plotsSingleRadio"}) {
        EXPECT_TRUE(button(dialog, name)->isChecked()) << name;
    }
    EXPECT_EQ(dialog.smoothingSlider()->value(), 0);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Distribution plot settings"));
}

TEST(SpectraViewDialog, ClicksEmitTheirChoice)
{
    SpectraViewDialog dialog(nullptr);
    QSignalSpy distribution(&dialog, &SpectraViewDialog::distributionTypeChanged);
    // The signal is overloaded, so qOverload has to pick the version that carries a
    // ConcentrationType.
    QSignalSpy concentration(
        &dialog, qOverload<ConcentrationType>(&SpectraViewDialog::verticalQuantityChanged));
    QSignalSpy scale(&dialog, &SpectraViewDialog::verticalScaleLogChanged);
    QSignalSpy horizontal(&dialog, &SpectraViewDialog::horizontalQuantityChanged);
    QSignalSpy single(&dialog, &SpectraViewDialog::singlePlotChanged);

    button(dialog, "fractionDistrRadio")->click();
    button(dialog, "surfaceConcRadio")->click();
    button(dialog, "linRadio")->click();
    button(dialog, "mobilityAxisRadio")->click();
    button(dialog, "plotsSeparateRadio")->click();

    // The counts are asserted, not just expected, because at(0) on an empty spy would read out of
    // range. A count of 1 also shows that the button losing its check in the same click sends no
    // signal of its own.
    ASSERT_EQ(distribution.count(), 1);
    EXPECT_EQ(distribution.at(0).at(0).value<DistributionType>(), DistributionType::Fraction);
    ASSERT_EQ(concentration.count(), 1);
    EXPECT_EQ(concentration.at(0).at(0).value<ConcentrationType>(), ConcentrationType::Surface);
    ASSERT_EQ(scale.count(), 1);
    EXPECT_FALSE(scale.at(0).at(0).toBool());
    ASSERT_EQ(horizontal.count(), 1);
    EXPECT_FALSE(horizontal.at(0).at(0).toBool());
    EXPECT_EQ(horizontal.at(0).at(1).value<DistributionScale>(), DistributionScale::Mobility);
    ASSERT_EQ(single.count(), 1);
    EXPECT_FALSE(single.at(0).at(0).toBool());

    // Going back to auto sends the same two-argument signal, now with true as its first argument.
    button(dialog, "autoAxisRadio")->click();
    ASSERT_EQ(horizontal.count(), 2);
    EXPECT_TRUE(horizontal.at(1).at(0).toBool());
}

TEST(SpectraViewDialog, SliderStepsAreTenths)
{
    SpectraViewDialog dialog(nullptr);
    QSignalSpy smoothing(&dialog, &SpectraViewDialog::smoothingCoefChanged);
    // A slider position of 7 is sent as 7 / 10 = 0.7.
    dialog.smoothingSlider()->setValue(7);
    ASSERT_EQ(smoothing.count(), 1);
    EXPECT_DOUBLE_EQ(smoothing.at(0).at(0).toDouble(), 0.7);
}

TEST(SpectraViewDialog, SettersCheckButtonsWithoutClickSignals)
{
    SpectraViewDialog dialog(nullptr);
    QSignalSpy distribution(&dialog, &SpectraViewDialog::distributionTypeChanged);
    QSignalSpy horizontal(&dialog, &SpectraViewDialog::horizontalQuantityChanged);
    dialog.setDistributionType(DistributionType::Fraction);
    dialog.setHorizontalQuantity(false, DistributionScale::Diameter);
    dialog.setVerticalScaleLog(false);
    dialog.setConcentrationType(ConcentrationType::Volume);
    dialog.setSinglePlot(false);
    // The reverse of the slider's signal: 1.5 becomes position 15.
    dialog.setSmoothingCoef(1.5);
    EXPECT_TRUE(button(dialog, "fractionDistrRadio")->isChecked());
    EXPECT_TRUE(button(dialog, "diameterAxisRadio")->isChecked());
    EXPECT_TRUE(button(dialog, "linRadio")->isChecked());
    EXPECT_TRUE(button(dialog, "volumeConcRadio")->isChecked());
    EXPECT_TRUE(button(dialog, "plotsSeparateRadio")->isChecked());
    EXPECT_EQ(dialog.smoothingSlider()->value(), 15);
    EXPECT_EQ(distribution.count(), 0);
    EXPECT_EQ(horizontal.count(), 0);

    // Radius has no button: none is checked rather than a wrong one.
    dialog.setConcentrationType(ConcentrationType::Radius);
    // Volume was checked just before, so a null result proves the old choice was cleared and not
    // merely left alone.
    EXPECT_EQ(dialog.concentrationGroup()->checkedButton(), nullptr);
}

TEST(SpectraViewDialog, LosingActivationHidesAndReopensInPlace)
{
    QWidget parent;
    parent.show();
    // The parent owns the dialog and deletes it at the end of the test.
    auto *dialog = new SpectraViewDialog(&parent);
    dialog->show();
    QApplication::processEvents();
    dialog->setGeometry(120, 130, 300, 420);
    const QRect placed = dialog->geometry();

    QWidget other;
    other.show();
    // The dialog must be active first, otherwise activating the other window would take nothing
    // away from it.
    QApplication::setActiveWindow(dialog);
    EXPECT_TRUE(dialog->isVisible());
    QApplication::setActiveWindow(&other);
    EXPECT_FALSE(dialog->isVisible());

    dialog->show();
    EXPECT_EQ(dialog->geometry(), placed);
}

// Every choice on a 1024 x 600 screen: the window within its free area with every label, button
// and the slider inside it.
TEST(SpectraViewDialog, FitsASmallScreenWithEveryControlInside)
{
    QWidget parent;
    parent.show();
    auto *dialog = new SpectraViewDialog(&parent);
    dialog->show();
    QApplication::processEvents();
    const QRect available = dialog->screen()->availableGeometry();
    // On a taller screen the checks below could pass without proving anything, so the test stops
    // here.
    ASSERT_LE(available.height(), TestSupport::kSmallScreenHeight);
    EXPECT_LE(dialog->width() + WindowGeometry::kDialogFrameWidth, TestSupport::kSmallScreenWidth);
    EXPECT_LE(dialog->height() + WindowGeometry::kDialogFrameHeight, available.height());
    // The layout's own minimum must fit too, not only the current size.
    EXPECT_LE(dialog->minimumSizeHint().height() + WindowGeometry::kDialogFrameHeight,
              available.height());
    const QList<QWidget *> controls = dialog->findChildren<QWidget *>();
    EXPECT_EQ(dialog->findChildren<QAbstractButton *>().size(), 13);
    for (const QWidget *control : controls) {
        // A nested widget's position is relative to its direct parent, so it is mapped to the
        // dialog before comparing.
        const QRect at(control->mapTo(dialog, QPoint(0, 0)), control->size());
        EXPECT_TRUE(dialog->rect().contains(at)) << control->objectName().toStdString();
    }
    TestSupport::savePicture(*dialog, QStringLiteral("spectra_view_dialog"));
}

} // namespace
} // namespace RecordViews
