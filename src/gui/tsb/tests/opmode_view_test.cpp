#include "gui/tsb/opmode_view.h"

#include "gui/tsb/legend.h"
#include "gui/tsb/view_layout.h"

#include "data/store/tests/store_fixtures.h"
#include "data/store/ui_info.h"

#include "support/image_diff.h"
#include "support/picture.h"
#include "tsb_fixtures.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using namespace StoreFixtures;

const QColor kLightButter(225, 207, 127);  // tangoButter3 lightened: c * 0.5 + 127
const QColor kLightScarlet(209, 127, 127); // tangoScarletRed3 lightened
const QColor kUnflagged(238, 238, 236);

// Ten columns per second. Records: [0,10) offset with data and a flag, [10,20) ions, [20,30)
// offset without data, [30,40) ions whose spectra came from provisional data, [40,50) an opmode
// without a colour, and one from 60 s without an end time.
class OpmodeViewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto flagged = full(head(0, 10, 0));
        flagged->data->flags.push_back(
            std::make_shared<Spectrometer::RecordFlag>(QStringLiteral("calibration")));
        m_store.addFullRecord(flagged);
        m_store.addFullRecord(full(head(10, 20, 1)));
        auto noData = full(head(20, 30, 0));
        noData->data.reset();
        m_store.addFullRecord(noData);
        const auto provisional = head(30, 40, 1);
        m_store.addFullRecord(full(provisional));
        m_store.replaceSpectra(spectra(provisional, {}, true));
        m_store.addFullRecord(full(head(40, 50, 7)));
        auto open = head(60, 60, 0);
        open->endTime = ptime();
        m_store.addFullRecord(full(open));

        m_view.resize(900, 60);
        // Ticks only by hand: a request starts the timer, which must not fire on its own.
        m_timer.setInterval(3'600'000);
        m_view.setUpdateTimer(&m_timer);
        m_view.setTimeScale({at(0), 100'000, 0});
        m_view.setUiInfo(m_uiInfo);
        m_view.setDatastore(&m_store);
    }

    // The plot's cached image, in contents coordinates.
    QImage drawn()
    {
        m_view.show();
        QApplication::processEvents();
        m_view.plot()->repaint();
        return m_view.plot()->image();
    }

    // What a new strip, given the store afresh, draws at the view's scale.
    QImage freshlyDrawn()
    {
        Tsb::OpmodeView fresh;
        fresh.resize(900, 60);
        fresh.setTimeScale({at(0), 100'000, 0});
        fresh.setUiInfo(m_uiInfo);
        fresh.setDatastore(&m_store);
        fresh.show();
        QApplication::processEvents();
        fresh.plot()->repaint();
        return fresh.plot()->image();
    }

    std::shared_ptr<UiInfo> m_uiInfo = TsbTest::uiInfoWithOpmodes({"offset", "ions"});
    Datastore m_store;
    QTimer m_timer;
    Tsb::OpmodeView m_view;
};

TEST_F(OpmodeViewTest, ColoursBarsByOpmodeAndDrawsUnfinishedRecordsHalfHigh)
{
    const QImage image = drawn();
    ASSERT_FALSE(image.isNull());
    TestSupport::saveImage(image, QStringLiteral("tsb_opmode_strip"));
    const int mid = image.height() / 2;
    // Two pixels below the full bar's top edge: inside full bars, above half-height ones.
    const int top = image.height() / 2 - (image.height() - 3) / 2 + 2;
    EXPECT_EQ(image.pixelColor(50, mid), kLightButter);
    EXPECT_EQ(image.pixelColor(50, top), kLightButter);
    EXPECT_EQ(image.pixelColor(150, top), kLightScarlet);
    EXPECT_EQ(image.pixelColor(250, mid), QColor(Qt::white)) << "no data";
    EXPECT_EQ(image.pixelColor(250, top), QColor(Qt::white)) << "half height";
    EXPECT_EQ(image.pixelColor(350, top), QColor(Qt::white)) << "provisional spectra";
    EXPECT_EQ(image.pixelColor(450, mid), QColor(Qt::white)) << "unknown opmode: no fill";
    // Without an end time: a zero-width bar at its begin, outlined only.
    EXPECT_NE(image.pixelColor(599, mid), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(603, mid), QColor(Qt::white));
}

// The strip keeps what it draws of each record beside the store and follows the store's
// announced changes: records added at the end and in the middle, a record announced again,
// spectra from provisional data and the oldest record trimmed from a full store. It then draws
// what a strip given the store afresh draws.
TEST_F(OpmodeViewTest, FollowsAnnouncedChangesAsAFreshStripDraws)
{
    drawn();
    m_store.addFullRecord(full(head(70, 80, 1)));
    m_store.addFullRecord(full(head(50, 60, 1)));
    auto again = std::make_shared<Spectrometer::FullRecord>();
    again->head = m_store.records[2]->head;
    again->data = m_store.records[2]->data;
    m_store.addFullRecord(again);
    m_store.replaceSpectra(spectra(m_store.records[1]->head, {}, true));
    m_store.maxRecords = static_cast<int>(m_store.records.size());
    m_store.addFullRecord(full(head(62, 68, 0)));
    ASSERT_EQ(m_store.records.front()->head->beginTime, at(10)) << "the oldest record trimmed";
    m_view.plot()->requestFullRedraw();
    const QImage followed = drawn();
    EXPECT_EQ(followed, freshlyDrawn());

    const int mid = followed.height() / 2;
    const int top = followed.height() / 2 - (followed.height() - 3) / 2 + 2;
    EXPECT_EQ(followed.pixelColor(50, mid), QColor(Qt::white)) << "trimmed";
    EXPECT_EQ(followed.pixelColor(150, top), QColor(Qt::white)) << "provisional spectra";
    EXPECT_EQ(followed.pixelColor(550, top), kLightScarlet) << "added in the middle";
    EXPECT_EQ(followed.pixelColor(750, top), kLightScarlet) << "added at the end";
    EXPECT_EQ(followed.pixelColor(650, top), kLightButter) << "added to a full store";
}

// Spectra change whether a record's bar is full (provisional ones leave it empty): a single
// record's spectra and a reinversion's run, announced at once, redraw the bars they change
// without a full redraw, and the strip keeps what a strip given the store afresh draws.
TEST_F(OpmodeViewTest, SpectraAnnouncedAloneOrInARunDrawAsAFreshStrip)
{
    drawn();
    m_store.addSpectraBatch({spectra(m_store.records[1]->head, {}, true),
                             spectra(m_store.records[3]->head, {}, false)});
    QImage followed = drawn();
    const int top = followed.height() / 2 - (followed.height() - 3) / 2 + 2;
    EXPECT_EQ(followed.pixelColor(150, top), QColor(Qt::white)) << "provisional spectra";
    EXPECT_EQ(followed.pixelColor(350, top), kLightScarlet) << "final spectra";
    m_store.addSpectra(spectra(m_store.records[1]->head, {}, false));
    followed = drawn();
    EXPECT_EQ(followed.pixelColor(150, top), kLightScarlet) << "final spectra of one record";

    const QImage fresh = freshlyDrawn();
    // A bar's antialiased outline may touch the column beside a redrawn range; a full redraw of
    // the followed strip matches the fresh one.
    m_view.plot()->requestFullRedraw();
    EXPECT_EQ(drawn(), fresh);
}

TEST_F(OpmodeViewTest, OneMicrosecondPerColumnFarFromTheRecords)
{
    // The first record begins an hour right of the view: 3.6e9 columns away, nothing to draw.
    m_view.setTimeScale({at(-3600), 1, 0});
    QImage image = drawn();
    const int mid = image.height() / 2;
    EXPECT_EQ(image.pixelColor(0, mid), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(image.width() - 1, mid), QColor(Qt::white));
    // Inside a ten-second record: its bar covers every column.
    m_view.setTimeScale({at(5), 1, 0});
    image = drawn();
    EXPECT_EQ(image.pixelColor(0, mid), kLightButter);
    EXPECT_EQ(image.pixelColor(image.width() - 1, mid), kLightButter);
}

TEST_F(OpmodeViewTest, FlagStripColoursOnlyFlaggedRecords)
{
    m_view.showFlag(QStringLiteral("calibration"));
    const QImage image = drawn();
    TestSupport::saveImage(image, QStringLiteral("tsb_flag_strip"));
    const int top = image.height() / 2 - (image.height() - 3) / 2 + 2;
    EXPECT_EQ(image.pixelColor(50, top), kLightButter);
    EXPECT_EQ(image.pixelColor(150, top), kUnflagged) << "full height, neutral";
    EXPECT_EQ(image.pixelColor(250, top), kUnflagged) << "no data, no flags";
    EXPECT_EQ(m_view.toolTip(), QStringLiteral("calibration"));
    EXPECT_TRUE(TestSupport::savePicture(m_view, QStringLiteral("tsb_flag_view")).size() > 0);
}

TEST_F(OpmodeViewTest, WithoutColoursBarsUseTheDefaultPenAndNoFill)
{
    Tsb::OpmodeView view;
    view.resize(900, 60);
    view.setTimeScale({at(0), 100'000, 0});
    view.setDatastore(&m_store);
    view.show();
    QApplication::processEvents();
    view.plot()->repaint();
    const QImage image = view.plot()->image();
    EXPECT_EQ(image.pixelColor(50, image.height() / 2), QColor(Qt::white));
}

// The strip says what its colours stand for: each opmode's swatch and name above the bars, the
// bars keeping their one line; a flag's strip shows the flag's message there instead. Where the
// view is too narrow for one row the legend wraps and the view grows by its rows.
TEST_F(OpmodeViewTest, ALegendAboveTheStripNamesEachOpmodesColour)
{
    const QVector<Tsb::LegendEntry> expected{{m_uiInfo->opmodeColors.value(0), "offset"},
                                             {m_uiInfo->opmodeColors.value(1), "ions"}};
    ASSERT_TRUE(expected.at(0).colour.isValid());
    EXPECT_EQ(m_view.legend()->entries(), expected);
    drawn();
    const int line = m_view.fontMetrics().lineSpacing();
    EXPECT_FALSE(m_view.legend()->isHidden());
    EXPECT_LT(m_view.legend()->geometry().bottom(), m_view.plot()->geometry().top());
    EXPECT_EQ(m_view.plot()->contentsRect().height(), line);

    m_view.showFlag(QStringLiteral("calibration"));
    QApplication::processEvents();
    EXPECT_TRUE(m_view.legend()->isHidden());
    m_view.showOpmode();

    m_view.resize(m_view.legend()->minimumSizeHint().width() + Tsb::kTitleColumnWidth + 4,
                  m_view.height());
    QApplication::processEvents();
    EXPECT_EQ(m_view.legend()->rowsAt(m_view.legend()->width()), 2);
    EXPECT_EQ(m_view.legend()->height(), 2 * m_view.legend()->fontMetrics().height());
    EXPECT_EQ(m_view.plot()->contentsRect().height(), line) << "the strip keeps its line";
    TestSupport::savePicture(m_view, QStringLiteral("opmode_strip_legend_wrapped"));
}

TEST_F(OpmodeViewTest, SettingsNameTheStripAndItsFlag)
{
    EXPECT_EQ(m_view.settings().toMap(), (QVariantMap{{"type", "opmode"}}));
    m_view.showFlag(QStringLiteral("{message: drift, type: warning}"));
    EXPECT_EQ(m_view.settings().toMap(),
              (QVariantMap{{"type", "flag"}, {"flag", "{message: drift, type: warning}"}}));
    EXPECT_EQ(m_view.toolTip(), QStringLiteral("drift"));

    m_view.restoreSettings(QVariantMap{{"type", "bogus"}});
    EXPECT_EQ(m_view.settings().toMap().value("type"), QStringLiteral("flag")) << "unchanged";
    m_view.restoreSettings(QVariantMap{{"type", "opmode"}});
    EXPECT_EQ(m_view.settings().toMap(), (QVariantMap{{"type", "opmode"}}));
    EXPECT_EQ(m_view.toolTip(), QStringLiteral("Opmode"));
    m_view.restoreSettings(QVariantMap{{"type", "flag"}});
    EXPECT_EQ(m_view.settings().toMap(), (QVariantMap{{"type", "flag"}, {"flag", ""}}));
}

struct DenseStripCase
{
    const char *name;
    std::int64_t ticksPerPixel;
    // Columns scrolled by twice, back and forth: partial redraws of the columns uncovered.
    int scroll;
};

class DenseStrips : public ::testing::TestWithParam<DenseStripCase>
{
};

// Thirty thousand records of uneven lengths with gaps, overlaps and long ones, opmode runs that
// change every few records (one without a colour), records without data and with provisional
// spectra: the strip keeps its pixels, drawn whole and scrolled.
TEST_P(DenseStrips, KeepTheirPixelsDrawnWholeScrolledAndChanged)
{
    const DenseStripCase &c = GetParam();
    Datastore store;
    store.limited = false;
    std::mt19937 random(43);
    std::int64_t beginUs = 0;
    int opmode = 0;
    std::vector<Spectrometer::RecordHeadPointer> provisional;
    for (int i = 0; i < 30'000; ++i) {
        const std::uint32_t r = random();
        beginUs += (r % 8 == 0) ? 1 + r % 5'000'000 : 0;
        std::int64_t lengthUs = 1 + (r >> 8) % 900'000;
        if ((r >> 28) == 0) {
            lengthUs *= 40;
        }
        if ((r >> 4) % 6 == 0) {
            opmode = static_cast<int>((r >> 12) % 4);
        }
        auto h = head(static_cast<double>(beginUs) / 1e6,
                      static_cast<double>(beginUs + lengthUs) / 1e6, opmode);
        auto record = full(h);
        if ((r >> 20) % 8 == 0) {
            record->data.reset();
        } else if ((r >> 20) % 8 == 1) {
            provisional.push_back(h);
        }
        store.addFullRecord(record);
        beginUs += (r >> 24) % 4 == 0 ? lengthUs / 2 : lengthUs;
    }
    QVector<SpectMath::SpectrumRecordPointer> spectraRun;
    for (const auto &h : provisional) {
        spectraRun.append(spectra(h, {}, true));
    }
    store.addSpectraBatch(spectraRun);

    Tsb::OpmodeView view;
    QTimer timer;
    view.resize(900, 40);
    view.setUpdateTimer(&timer);
    view.setTimeScale({at(0), c.ticksPerPixel, 0});
    view.setUiInfo(TsbTest::uiInfoWithOpmodes({"offset", "ions", "particles"}));
    view.setDatastore(&store);
    view.show();
    const auto drawn = [&] {
        QApplication::processEvents();
        view.plot()->repaint();
        return view.plot()->image();
    };
    // The whole strip and its scrolled pictures, kept as images: a scrolled strip redraws only
    // the columns uncovered, and its pixels need not match a fresh drawing's.
    const auto expectStored = [&](const char *step) {
        SCOPED_TRACE(step);
        const QImage image = drawn();
        const QString path = QStringLiteral(TESSARO_TEST_DATA_DIR "/opmode_strips/%1_%2.png")
                                 .arg(QLatin1String(c.name), QLatin1String(step));
        const QImage stored(path);
        ASSERT_FALSE(stored.isNull()) << path.toStdString();
        EXPECT_TRUE(TestSupport::samePixels(image, stored)) << path.toStdString();
    };
    expectStored("whole");
    for (const int columns : {c.scroll, -c.scroll}) {
        TimeScale moved = view.plot()->timeScale();
        moved.origin += boost::posix_time::microseconds(columns * moved.ticksPerPixel);
        view.setTimeScale(moved);
        expectStored(columns > 0 ? "scrolled" : "scrolled_back");
    }
    // Changes followed beside the store: a record added in the middle, a run of final spectra.
    store.addFullRecord(full(head(1'000, 1'000.5, 2)));
    spectraRun.clear();
    for (std::size_t i = 0; i < provisional.size(); i += 2) {
        spectraRun.append(spectra(provisional[i], {}, false));
    }
    store.addSpectraBatch(spectraRun);
    view.plot()->requestFullRedraw();
    const QImage followed = drawn();
    // A new strip given the store draws what the strip followed.
    Tsb::OpmodeView fresh;
    fresh.resize(900, 40);
    fresh.setTimeScale(view.plot()->timeScale());
    fresh.setUiInfo(TsbTest::uiInfoWithOpmodes({"offset", "ions", "particles"}));
    fresh.setDatastore(&store);
    fresh.show();
    QApplication::processEvents();
    fresh.plot()->repaint();
    EXPECT_TRUE(TestSupport::samePixels(followed, fresh.plot()->image()));
}

const DenseStripCase kDenseStrips[] = {
    {"thousands_a_column", 1'000'000'000, 3},
    {"hundreds_a_column", 100'000'000, 37},
    {"a_few_a_column", 3'000'000, 301},
    {"about_one_a_column", 500'000, 5},
};

INSTANTIATE_TEST_SUITE_P(Scales, DenseStrips, ::testing::ValuesIn(kDenseStrips),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
