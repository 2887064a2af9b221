#include "gui/recordviews/spectra_view.h"

#include "gui/recordviews/spectra_view_dialog.h"
#include "record_fixture.h"
#include "support/picture.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <qwt_scale_widget.h>
#include <qwt_text.h>
#include <qwt_text_label.h>

#include <QAbstractButton>
#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QFontMetrics>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>

#include <string>

namespace RecordViews {
namespace {

using namespace RecordFixture;
using SpectMath::DistributionScale;
using SpectMath::DistributionType;

class SpectraViewTest : public ::testing::Test
{
protected:
    SpectraViewTest() : view(fixture.uiInfo)
    {
        view.resize(400, 600);
        view.show();
    }

    // An "ions" record with a particles and an ions spectrum, in that arrival order.
    RecordPointer recordWithTwoKinds(boost::posix_time::ptime end = at(300))
    {
        const RecordPointer record = fixture.addRecord(data(), 0, end);
        fixture.attach(record, {spectrum(fixture.particles, 1000), spectrum(fixture.ionsPos, 200)});
        return record;
    }

    int layoutPosition(const QString &key)
    {
        return view.plotLayout()->indexOf(view.plots().value(key));
    }

    Measurement fixture;
    SpectraView view;
};

TEST_F(SpectraViewTest, OnePlotPerKindInNameOrder)
{
    view.showRecord(recordWithTwoKinds());
    ASSERT_EQ(view.plots().keys(),
              (QStringList{QStringLiteral("ions pos"), QStringLiteral("particles")}));
    EXPECT_EQ(layoutPosition(QStringLiteral("ions pos")), 0);
    EXPECT_EQ(layoutPosition(QStringLiteral("particles")), 1);
    for (ResultPlot *plot : view.plots()) {
        EXPECT_TRUE(plot->isVisible());
        EXPECT_EQ(plot->entries().size(), 1);
    }
}

TEST_F(SpectraViewTest, PlotsOfMissingKindsAreHiddenNotDeleted)
{
    view.showRecord(recordWithTwoKinds());
    ResultPlot *ions = view.plots().value(QStringLiteral("ions pos"));
    const RecordPointer next = fixture.addRecord(data(), 0, at(600));
    fixture.attach(next, {spectrum(fixture.particles, 500)});
    view.showRecord(next);
    EXPECT_EQ(view.plots().value(QStringLiteral("ions pos")), ions);
    EXPECT_FALSE(ions->isVisible());
    EXPECT_FALSE(ions->hasEntries());

    view.showRecord(nullptr);
    EXPECT_FALSE(view.plots().value(QStringLiteral("particles"))->isVisible());
}

TEST_F(SpectraViewTest, SinglePlotModeDrawsAllSpectraUnderTheOpmode)
{
    view.showRecord(recordWithTwoKinds());
    view.setSinglePlot(true);
    ResultPlot *single = view.plots().value(QStringLiteral("ions"));
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(single->entries().size(), 2);
    EXPECT_EQ(single->title().text(), QStringLiteral("particles"));
    EXPECT_FALSE(view.plots().value(QStringLiteral("particles"))->isVisible());
}

TEST_F(SpectraViewTest, NewSetupDeletesThePlots)
{
    view.showRecord(recordWithTwoKinds());
    view.updateSetup();
    EXPECT_TRUE(view.plots().isEmpty());
    view.showRecord(view.record());
    EXPECT_EQ(view.plots().size(), 2);
}

TEST_F(SpectraViewTest, LayoutRunsAlongTheLongerSide)
{
    view.showRecord(recordWithTwoKinds());
    view.resize(700, 300);
    QApplication::processEvents();
    EXPECT_EQ(view.plotLayout()->direction(), QBoxLayout::LeftToRight);
    view.resize(300, 700);
    QApplication::processEvents();
    EXPECT_EQ(view.plotLayout()->direction(), QBoxLayout::TopToBottom);
}

// Docked small, as on a 1024x600 screen, each plot keeps a readable size: the view scrolls down
// rather than squeeze the plots or put them side by side in a narrow dock.
TEST_F(SpectraViewTest, SmallDocksScrollReadablePlots)
{
    view.showRecord(recordWithTwoKinds());
    view.show();
    for (const QSize &docked : {QSize(210, 200), QSize(330, 220)}) {
        SCOPED_TRACE(docked.width());
        view.resize(docked);
        QApplication::processEvents();
        EXPECT_EQ(view.plotLayout()->direction(), QBoxLayout::TopToBottom);
        ASSERT_EQ(view.plots().size(), 2);
        for (ResultPlot *plot : view.plots()) {
            const int line = plot->fontMetrics().height();
            EXPECT_GE(plot->height(), 11 * line);
            EXPECT_GE(plot->axisWidget(QwtPlot::yLeft)->height(), 4 * line);
        }
    }
    TestSupport::savePicture(view, QStringLiteral("spectra_view_small_dock"));
}

// The dock of the measurement window and of the viewer at 1024x600 (about 385 x 160) stood two
// plots side by side though it was too short for either: the vertical scroll bar took the width
// they had just fitted in, and the view scrolled both ways, the second plot and its title cut at
// the right edge. Across the sizes a dock gets, the plots never scroll sideways, each shown plot
// and its title lie whole within the view's width, and a short dock stands them side by side only
// where each gets twice its minimum width.
TEST_F(SpectraViewTest, ShownPlotsAndTheirTitlesFitTheDocksWidth)
{
    const RecordPointer record = fixture.addRecord(data(), 1, at(300));
    fixture.attach(record, {spectrum(kind("particles neg", "C"), 1000),
                            spectrum(kind("particles pos", "D"), 2000)});
    view.showRecord(record);
    auto *scrollArea = view.findChild<QScrollArea *>();
    ASSERT_NE(scrollArea, nullptr);
    // In units of a plot's minimum size, which follows the font; the tool bar's height on top.
    const QSize least = view.plots().first()->minimumSize();
    const int bar = view.height() - scrollArea->height();
    const auto dock = [&](double plotWidths, double plotHeights) {
        return QSize(static_cast<int>(plotWidths * least.width()),
                     bar + static_cast<int>(plotHeights * least.height()));
    };
    struct Case
    {
        QSize dock;
        QBoxLayout::Direction direction;
    };
    // Too short for a plot and two minimum widths wide, as at 1024x600; a little wider and
    // taller; room for both across; short and wide; tall and narrow.
    for (const Case &c : {Case{dock(2.04, 0.7), QBoxLayout::TopToBottom},
                          Case{dock(3, 0.9), QBoxLayout::TopToBottom},
                          Case{dock(2.15, 1.2), QBoxLayout::LeftToRight},
                          Case{dock(4.5, 0.8), QBoxLayout::LeftToRight},
                          Case{dock(1.5, 3), QBoxLayout::TopToBottom}}) {
        SCOPED_TRACE(std::to_string(c.dock.width()) + "x" + std::to_string(c.dock.height()));
        view.resize(c.dock);
        QApplication::processEvents();
        EXPECT_EQ(view.plotLayout()->direction(), c.direction);
        EXPECT_FALSE(scrollArea->horizontalScrollBar()->isVisible());
        QWidget *viewport = scrollArea->viewport();
        for (ResultPlot *plot : view.plots()) {
            ASSERT_TRUE(plot->isVisible());
            const QRect title(plot->titleLabel()->mapTo(viewport, QPoint(0, 0)),
                              plot->titleLabel()->size());
            EXPECT_GE(title.left(), 0);
            EXPECT_LE(title.right(), viewport->width() - 1);
            EXPECT_GE(title.width(), wholeTitleWidth(*plot));
            EXPECT_GE(plot->width(), 11 * plot->fontMetrics().height());
        }
    }
    view.resize(dock(2.04, 0.7));
    QApplication::processEvents();
    TestSupport::savePicture(view, QStringLiteral("spectra_view_short_dock"));
}

// A dock taller than one plot but too short for two one below the other (the measurement
// window's at 1366x768) showed the top of the second plot with its axis title cut at the view's
// bottom edge. Whatever the height, each plot in view at the top is whole, and scrolling to the
// end shows the last one whole.
TEST_F(SpectraViewTest, StackedPlotsAreNeverCutAtTheViewsBottomEdge)
{
    const RecordPointer record = fixture.addRecord(data(), 1, at(300));
    fixture.attach(record, {spectrum(kind("particles neg", "C"), 1000),
                            spectrum(kind("particles pos", "D"), 2000)});
    view.showRecord(record);
    auto *scrollArea = view.findChild<QScrollArea *>();
    ASSERT_NE(scrollArea, nullptr);
    const QSize least = view.plots().first()->minimumSize();
    const int bar = view.height() - scrollArea->height();
    for (const double plotHeights : {1.2, 1.5, 1.9, 2.6}) {
        SCOPED_TRACE(plotHeights);
        view.resize(static_cast<int>(1.2 * least.width()),
                    bar + static_cast<int>(plotHeights * least.height()));
        // The plots' new heights reach the scroll range over a few layout requests.
        for (int pass = 0; pass < 3; ++pass) {
            QApplication::processEvents();
        }
        ASSERT_EQ(view.plotLayout()->direction(), QBoxLayout::TopToBottom);
        QWidget *viewport = scrollArea->viewport();
        for (const int scroll : {scrollArea->verticalScrollBar()->minimum(),
                                 scrollArea->verticalScrollBar()->maximum()}) {
            scrollArea->verticalScrollBar()->setValue(scroll);
            QApplication::processEvents();
            int whole = 0;
            for (ResultPlot *plot : view.plots()) {
                const QRect inView(plot->mapTo(viewport, QPoint(0, 0)), plot->size());
                const QRect seen = inView.intersected(viewport->rect());
                EXPECT_TRUE(seen.isEmpty() || seen == inView)
                    << "scrolled to " << scroll << ": " << seen.height() << " of "
                    << inView.height() << " px shown";
                whole += seen == inView ? 1 : 0;
            }
            EXPECT_GE(whole, 1);
        }
    }
}

TEST_F(SpectraViewTest, ClipboardHoldsEachSpectrumUnderItsTitle)
{
    const RecordPointer record = recordWithTwoKinds();
    const QString text = spectraClipboardText(record.get(), *view.options(), *fixture.uiInfo);
    const QStringList lines = text.split(QLatin1Char('\n'));
    // Two blocks of four lines, the last ending with a line break.
    ASSERT_EQ(lines.size(), 10) << text.toStdString();
    EXPECT_EQ(lines.at(9), QString());
    EXPECT_EQ(lines.at(0), QStringLiteral("### ions pos at 06. May 2024 12:00:00 - 12:05:00 ###"));
    EXPECT_TRUE(lines.at(1).startsWith(QStringLiteral("mobility (cm^2/s/V)\t0.32\t")));
    EXPECT_EQ(lines.at(1).count(QLatin1Char('\t')), 10);
    EXPECT_TRUE(lines.at(2).startsWith(QStringLiteral("number concentration density (cm^-3)\t")));
    EXPECT_TRUE(lines.at(3).startsWith(QStringLiteral("uncertainty (cm^-3)\t")));
    // The block ends with a line break and the parts are joined by another: one empty line.
    EXPECT_EQ(lines.at(4), QString());
    EXPECT_EQ(lines.at(5), QStringLiteral("### particles at 06. May 2024 12:00:00 - 12:05:00 ###"));
    EXPECT_TRUE(lines.at(6).startsWith(QStringLiteral("radius (nm)\t1\t")));

    PlotOptions fraction;
    fraction.distributionType = DistributionType::Fraction;
    fraction.horizontalQuantityAuto = false;
    fraction.horizontalQuantity = DistributionScale::Diameter;
    fraction.verticalQuantity = SpectMath::ConcentrationType::Volume;
    const QStringList bins =
        spectraClipboardText(record.get(), fraction, *fixture.uiInfo).split(QLatin1Char('\n'));
    EXPECT_TRUE(bins.at(1).startsWith(QStringLiteral("diameter bins (nm)\t")));
    EXPECT_EQ(bins.at(1).count(QLatin1Char('\t')), 10);
    EXPECT_TRUE(bins.at(2).startsWith(QStringLiteral("fraction volume concentration (cm^-3)\t")));
    EXPECT_EQ(bins.at(2).count(QLatin1Char('\t')), 9);
}

TEST_F(SpectraViewTest, ClipboardMarksFailedInversionsAndOpenEnds)
{
    const RecordPointer record =
        fixture.addRecord(data(), 0, boost::posix_time::ptime(boost::posix_time::not_a_date_time));
    auto failed = spectrum(fixture.ionsPos, 100);
    failed->status = 3;
    fixture.attach(record, {failed});
    EXPECT_EQ(spectraClipboardText(record.get(), *view.options(), *fixture.uiInfo),
              QStringLiteral("### ions pos at 06. May 2024 12:00:00 ###\n# Inversion failed\n"));
    EXPECT_EQ(spectraClipboardText(nullptr, *view.options(), *fixture.uiInfo),
              QStringLiteral("No data"));

    view.copySpectraToClipboard();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("No data"));
}

TEST_F(SpectraViewTest, WindowSetupRoundTripsAndKeepsOptionsForUnknownNames)
{
    view.setDistributionType(DistributionType::Fraction);
    view.setHorizontalQuantity(false, DistributionScale::Mobility);
    view.setHorizontalQuantity(true, DistributionScale::Radius);
    view.setSmoothingCoef(0.7);
    view.setSinglePlot(true);
    const QVariantMap saved = view.saveWindowSetup().toMap();
    EXPECT_EQ(saved.value(QStringLiteral("distribution_type")),
              QVariant(QStringLiteral("fraction")));
    EXPECT_EQ(saved.value(QStringLiteral("horizontal_quantity")),
              QVariant(QStringLiteral("mobility")));
    EXPECT_EQ(saved.value(QStringLiteral("horizontal_quantity_auto")), QVariant(true));
    EXPECT_EQ(saved.value(QStringLiteral("vertical_quantity")), QVariant(QStringLiteral("number")));
    EXPECT_EQ(saved.value(QStringLiteral("smoothing_coef")), QVariant(0.7));
    EXPECT_EQ(saved.value(QStringLiteral("single_plot")), QVariant(true));
    EXPECT_EQ(saved.value(QStringLiteral("vertical_scale_log")), QVariant(true));

    SpectraView other(fixture.uiInfo);
    other.restoreWindowSetup(
        QVariantMap{{QStringLiteral("vertical_quantity"), QStringLiteral("volumes")},
                    {QStringLiteral("smoothing_coef"), QStringLiteral("much")}});
    EXPECT_EQ(other.options()->verticalQuantity, SpectMath::ConcentrationType::Number);
    EXPECT_EQ(other.options()->smoothingCoef, 0.0);

    other.restoreWindowSetup(saved);
    EXPECT_EQ(other.saveWindowSetup().toMap(), saved);
}

TEST_F(SpectraViewTest, RestoringRedrawsThePlotsWithTheNewOptions)
{
    view.showRecord(recordWithTwoKinds());
    view.restoreWindowSetup(
        QVariantMap{{QStringLiteral("distribution_type"), QStringLiteral("fraction")},
                    {QStringLiteral("vertical_scale_log"), false}});
    for (ResultPlot *plot : view.plots()) {
        ASSERT_EQ(plot->entries().size(), 1);
        EXPECT_NE(plot->entries().front().valueHistogram, nullptr);
        EXPECT_FALSE(plot->verticalLogEngine());
    }
}

TEST_F(SpectraViewTest, DialogIsMadeOnceAndDrivesTheOptions)
{
    view.showRecord(recordWithTwoKinds());
    view.setSmoothingCoef(1.2);
    view.showDialog();
    SpectraViewDialog *dialog = view.dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->smoothingSlider()->value(), 12);

    dialog->findChild<QAbstractButton *>(QStringLiteral("fractionDistrRadio"))->click();
    dialog->findChild<QAbstractButton *>(QStringLiteral("mobilityAxisRadio"))->click();
    dialog->findChild<QAbstractButton *>(QStringLiteral("plotsSingleRadio"))->click();
    EXPECT_EQ(view.options()->distributionType, DistributionType::Fraction);
    EXPECT_FALSE(view.options()->horizontalQuantityAuto);
    EXPECT_EQ(view.options()->horizontalQuantity, DistributionScale::Mobility);
    EXPECT_TRUE(view.singlePlot());
    EXPECT_NE(view.plots().value(QStringLiteral("ions"))->entries().front().valueHistogram,
              nullptr);

    dialog->findChild<QAbstractButton *>(QStringLiteral("autoAxisRadio"))->click();
    EXPECT_TRUE(view.options()->horizontalQuantityAuto);
    EXPECT_EQ(view.options()->horizontalQuantity, DistributionScale::Mobility);

    dialog->hide();
    view.showDialog();
    EXPECT_EQ(view.dialog(), dialog);
    EXPECT_TRUE(dialog->isVisible());
}

TEST_F(SpectraViewTest, Pictures)
{
    view.resize(760, 340);
    view.showRecord(recordWithTwoKinds());
    QApplication::processEvents();
    EXPECT_FALSE(TestSupport::savePicture(view, QStringLiteral("spectra_view_separate")).isEmpty());

    // As docked in the default arrangement on 1366x768 and 1920x1080 screens.
    for (const QSize &docked : {QSize(320, 400), QSize(470, 600)}) {
        view.resize(docked);
        QApplication::processEvents();
        // Every axis title reads along its axis in two lines at most, broken before its unit only.
        for (ResultPlot *plot : view.plots()) {
            for (const int axis : {QwtPlot::xBottom, QwtPlot::yLeft}) {
                QwtText title = plot->axisTitle(axis);
                title.setText(title.text().remove(QChar(0x2060)));
                const QFontMetrics metrics(title.font());
                const QwtScaleWidget *scale = plot->axisWidget(axis);
                const int length = axis == QwtPlot::yLeft ? scale->height() : scale->width();
                const std::string where = title.text().toStdString() + " at " +
                                          std::to_string(docked.width()) + "x" +
                                          std::to_string(docked.height());
                EXPECT_LE(metrics.horizontalAdvance(title.text()), 2 * length) << where;
                EXPECT_TRUE(title.renderFlags() & Qt::TextWordWrap) << where;
                for (const QString &word : title.text().split(QLatin1Char(' '))) {
                    EXPECT_LE(metrics.horizontalAdvance(word), length) << where;
                }
            }
        }
        EXPECT_FALSE(TestSupport::savePicture(view, QStringLiteral("spectra_view_docked_%1x%2")
                                                        .arg(docked.width())
                                                        .arg(docked.height()))
                         .isEmpty());
    }

    view.resize(420, 520);
    view.setSinglePlot(true);
    view.setHorizontalQuantity(false, DistributionScale::Diameter);
    QApplication::processEvents();
    EXPECT_FALSE(TestSupport::savePicture(view, QStringLiteral("spectra_view_single")).isEmpty());

    view.showDialog();
    EXPECT_FALSE(
        TestSupport::savePicture(*view.dialog(), QStringLiteral("spectra_view_dialog")).isEmpty());
}

} // namespace
} // namespace RecordViews
