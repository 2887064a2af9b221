/*
 * Checks how the status bar turns instrument states, state values, sequence status, diagnostics
 * and failure reasons into label texts. The tests feed the widget through its setters, find its
 * child labels by object name and read them back, so those object names are part of what is
 * tested. A table covers combinations of one state with one list of values, while separate tests
 * cover what depends on the order of calls, such as stopping, resetting or repeated failures. The
 * last test connects a simulated driver's signals to the same setters and waits for a measured
 * record.
 */
#include "gui/tessaro/tessaro_status_widget.h"

#include "measurement/orvodaq/gvtn_loader.h"
#include "measurement/orvodaq/orvodaq_instrument.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <QLabel>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include "support/picture.h"
#include "support/qt_print.h"

using namespace Spectrometer;
using boost::posix_time::ptime;
using boost::posix_time::seconds;

namespace {

// Fixed clock for the opmode text cases, so the expected ages are exact and do not depend on when
// the test runs.
const ptime kNow(boost::gregorian::date(2026, 3, 14), boost::posix_time::hours(10));

// The default time is not_a_date_time, which means the value carries no begin: the opmode then
// shows without an age, as "ions" instead of "ions 0:00".
StateValue value(const QString &name, const QVariant &v, const ptime &time = ptime())
{
    return StateValue{name, v, QString(), time};
}

// What the status bar shows: hidden labels read as empty.
struct Shown
{
    QString state;
    QString controller;
    QString opmode;
    // Records only whether the diagnostics label is visible; its text has its own test.
    bool diagnostics = false;
};

Shown shown(const TessaroStatusWidget &w)
{
    auto text = [&](const char *name) {
        const auto *label = w.findChild<QLabel *>(QLatin1String(name));
        // isVisibleTo asks whether the label would show if the widget did. The widgets here are
        // never shown, so isVisible() would be false for every label.
        return label->isVisibleTo(&w) ? label->text() : QString();
    };
    return {text("stateLabel"), text("controllerLabel"), text("opmodeLabel"),
            w.findChild<QLabel *>(QStringLiteral("diagnosticsLabel"))->isVisibleTo(&w)};
}

// Uses EXPECT for each field, so one wrong label does not hide the result of the others.
void expectShown(const TessaroStatusWidget &w, const Shown &expected)
{
    const Shown s = shown(w);
    EXPECT_EQ(s.state, expected.state);
    EXPECT_EQ(s.controller, expected.controller);
    EXPECT_EQ(s.opmode, expected.opmode);
    EXPECT_EQ(s.diagnostics, expected.diagnostics);
}

struct StatusStateCase
{
    // Becomes part of the test name, so it must be unique and made of letters, digits and
    // underscores.
    const char *name;
    InstrumentState state;
    // Applied in list order, so a later entry for the same name overrides an earlier one;
    // invalid_opmode_removes_it depends on that.
    StateValueList values;
    Shown expected;
};

// Control is assumed until a value says otherwise: with no i_am_controlling the state reads
// "Measuring" and the controller stays empty. A false value, or one that is no bool, adds
// "(passive)" and shows the controller's name, or "unknown" if there is no usable one.
const StatusStateCase kStates[] = {
    {"stopped_shows_no_parts", InstrumentState::Stopped, {}, {"Stopped", "", "", false}},
    {"connecting_hides_a_passive_controller",
     InstrumentState::Connecting,
     {value("i_am_controlling", false), value("controlling_name", "lab-pc")},
     {"Connecting", "", "", false}},
    {"paused", InstrumentState::Paused, {value("opmode", "ions")}, {"Paused", "", "", false}},
    {"measuring_without_control_values_is_in_control",
     InstrumentState::Measuring,
     {},
     {"Measuring", "", "unknown", true}},
    {"measuring_in_control",
     InstrumentState::Measuring,
     {value("i_am_controlling", true), value("controlling_name", "lab-pc")},
     {"Measuring", "", "unknown", true}},
    {"measuring_passive_names_the_controller",
     InstrumentState::Measuring,
     {value("i_am_controlling", false), value("controlling_name", "lab-pc"),
      value("opmode", "particles")},
     {"Measuring (passive)", "lab-pc", "particles", true}},
    {"passive_without_a_name_reads_unknown",
     InstrumentState::Measuring,
     {value("i_am_controlling", false)},
     {"Measuring (passive)", "unknown", "unknown", true}},
    {"control_that_is_no_bool_counts_as_passive",
     InstrumentState::Measuring,
     {value("i_am_controlling", QVariantMap{{"a", 1}}), value("controlling_name", QVariantMap{})},
     {"Measuring (passive)", "unknown", "unknown", true}},
    {"settling_opmode",
     InstrumentState::Measuring,
     {value("opmode", "particles"), value("is_settling", true)},
     {"Measuring", "", "particles settling", true}},
    {"invalid_opmode_removes_it",
     InstrumentState::Measuring,
     {value("opmode", "particles"), value("opmode", QVariant())},
     {"Measuring", "", "unknown", true}},
};

class StatusWidgetStates : public ::testing::TestWithParam<StatusStateCase>
{
};

} // namespace

TEST_P(StatusWidgetStates, ShowsStateControllerAndOpmode)
{
    const StatusStateCase &c = GetParam();
    TessaroStatusWidget widget;
    // Values go in before the state, so each case also requires that values received before a
    // measurement survive the change of state.
    widget.setStateValues(c.values);
    widget.setInstrumentState(c.state);
    expectShown(widget, c.expected);
    // The opmode time runs while the instrument is anything but stopped.
    EXPECT_EQ(widget.findChild<QTimer *>()->isActive(), c.state != InstrumentState::Stopped);
}

// The generator puts the case name in place of a running index, so a failing test ends in
// "/paused" and not "/2".
INSTANTIATE_TEST_SUITE_P(Cases, StatusWidgetStates, ::testing::ValuesIn(kStates),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

// After a stop the name and opmode are gone, yet the widget still knows that control was reported
// once. A missing i_am_controlling then reads as passive, not as in control.
TEST(TessaroStatusWidget, StopForgetsValuesButNotThatControlWasReported)
{
    TessaroStatusWidget widget;
    widget.setInstrumentState(InstrumentState::Measuring);
    widget.setStateValues({value("i_am_controlling", false), value("controlling_name", "lab-pc"),
                           value("opmode", "ions")});
    expectShown(widget, {"Measuring (passive)", "lab-pc", "ions", true});

    widget.setInstrumentState(InstrumentState::Stopped);
    // No values are sent between stop and restart, so the texts expected next can come only from
    // what the widget kept.
    widget.setInstrumentState(InstrumentState::Measuring);
    expectShown(widget, {"Measuring (passive)", "unknown", "unknown", true});

    // A newly loaded setup starts without that memory.
    widget.resetInstrument();
    // The reset by itself has to bring the display back to stopped; no state change is sent before
    // this check.
    expectShown(widget, {"Stopped", "", "", false});
    widget.setInstrumentState(InstrumentState::Measuring);
    expectShown(widget, {"Measuring", "", "unknown", true});
}

TEST(TessaroStatusWidget, DiagnosticSummaryIsALink)
{
    TessaroStatusWidget widget;
    widget.setDiagnosticStatus(QStringLiteral("<font color='black'>ok</font>"));
    auto *label = widget.findChild<QLabel *>(QStringLiteral("diagnosticsLabel"));
    EXPECT_EQ(label->text(), QStringLiteral("<a href='x' style='text-decoration:none'>"
                                            "<font color='black'>ok</font></a>"));
    QSignalSpy clicked(&widget, &TessaroStatusWidget::diagnosticStatusClicked);
    // Emitting the label's own signal stands in for a mouse click. Sender and receiver share a
    // thread, so the spy has its entry without an event loop.
    emit label->linkActivated(QStringLiteral("x"));
    EXPECT_EQ(clicked.size(), 1);
}

TEST(TessaroStatusWidget, WriteFailureMarkShowsTheReasonUntilCleared)
{
    TessaroStatusWidget widget;
    widget.setInstrumentState(InstrumentState::Measuring);
    const auto *mark = widget.findChild<QLabel *>(QStringLiteral("writeFailureLabel"));
    ASSERT_NE(mark, nullptr);
    // isHidden looks at the label's own flag, so it works although the parent window is never
    // shown.
    EXPECT_TRUE(mark->isHidden());

    const QString message = QStringLiteral(
        "Failed to write into file \"/data/20260314-block.records\": No space left on device. "
        "Data was lost!");
    widget.setWriteFailure(QStringLiteral("No space left on device"), message);
    EXPECT_FALSE(mark->isHidden());
    EXPECT_EQ(mark->text(), QStringLiteral("Data not saved: No space left on device"));
    EXPECT_EQ(mark->toolTip(), message);
    // The mark comes in addition to the normal display and must not displace state or opmode.
    expectShown(widget, {"Measuring", "", "unknown", true});

    // An empty reason is the signal that writing works again; the old tooltip has to go with the
    // mark.
    widget.setWriteFailure(QString(), QString());
    EXPECT_TRUE(mark->isHidden());
    EXPECT_EQ(mark->toolTip(), QString());
}

// While connecting, the reason the instrument cannot be reached stays on screen with the time of
// the spell's first failure; the latest reason replaces an older one; reaching the instrument or
// stopping clears it, and the next spell has its own time.
TEST(TessaroStatusWidget, SaysWhyTheInstrumentIsNotReachableWhileConnecting)
{
    TessaroStatusWidget widget;
    const auto *mark = widget.findChild<QLabel *>(QStringLiteral("unreachableLabel"));
    ASSERT_NE(mark, nullptr);
    const QDateTime first(QDate(2026, 3, 14), QTime(10, 0, 5));

    widget.setConnectionFailure(QStringLiteral("Socket error: Connection refused"), first);
    EXPECT_TRUE(mark->isHidden()) << "stopped: no measurement waits for the instrument";

    widget.setInstrumentState(InstrumentState::Connecting);
    widget.setConnectionFailure(QStringLiteral("Socket error: Connection refused"), first);
    // This failure is an hour later, at 11:00:05, but the text must keep 10:00:05 from the first
    // one and take over only the new reason.
    widget.setConnectionFailure(QStringLiteral("Socket error: Network unreachable"),
                                first.addSecs(3600));
    EXPECT_FALSE(mark->isHidden());
    EXPECT_EQ(mark->text(), QStringLiteral("Instrument not reachable since 2026-03-14 10:00:05: "
                                           "Socket error: Network unreachable"));
    expectShown(widget, {"Connecting", "", "", false});

    widget.setInstrumentState(InstrumentState::Measuring);
    EXPECT_TRUE(mark->isHidden());
    widget.setInstrumentState(InstrumentState::Connecting);
    EXPECT_TRUE(mark->isHidden()) << "a new spell says nothing before its first failure";
    // A day later than the first spell, so a begin time left over from that spell would show up as
    // the wrong date.
    widget.setConnectionFailure(QStringLiteral("Device not supported"), first.addDays(1));
    EXPECT_EQ(mark->text(), QStringLiteral("Instrument not reachable since 2026-03-15 10:00:05: "
                                           "Device not supported"));
    widget.setInstrumentState(InstrumentState::Stopped);
    EXPECT_TRUE(mark->isHidden());
}

// Renders a crowded bar to an image for viewing; the only thing checked is that a picture was
// saved.
TEST(TessaroStatusWidget, Picture)
{
    TessaroStatusWidget widget;
    widget.resize(1500, 24);
    widget.setInstrumentState(InstrumentState::Measuring);
    // The widget is not handed a clock, so the opmode's begin is set relative to the real UTC
    // time; 125 seconds ago reads as about 2:05.
    const ptime now = boost::posix_time::microsec_clock::universal_time();
    widget.setStateValues({value("i_am_controlling", false), value("controlling_name", "lab-pc"),
                           value("opmode", "particles", now - seconds(125)),
                           value("is_settling", true)});
    widget.setDiagnosticStatus(QStringLiteral(
        "<font color='darkred'><b>1 failure</b></font> <font color='darkred'>3 warnings</font>"));
    widget.setOtherStatus(QStringLiteral("Inversion: 2 waiting, 4 per second"));
    widget.setWriteFailure(QStringLiteral("Permission denied"),
                           QStringLiteral("Failed to open file \"/data/20260314.rawdata\": "
                                          "Permission denied. Data was lost!"));
    EXPECT_FALSE(
        TestSupport::savePicture(widget, QStringLiteral("tessaro_status_widget")).isEmpty());
}

TEST(OpmodeStatusText, AppendsMinutesAndSecondsSinceTheOpmodeBegan)
{
    struct Case
    {
        const char *name;
        StateValueList values;
        // Fallback source for the opmode, used when the state values contain none.
        OpmodeStatus sequence;
        QString expected;
    };
    OpmodeStatus offset;
    offset.opmode = QStringLiteral("offset");
    // 61 seconds before kNow gives 1:01. The settling flag still comes from the state values,
    // hence "offset 1:01 settling".
    offset.begin = kNow - seconds(61);
    // Minutes are not carried into hours, so 3600 seconds read 60:00, and a begin in the future is
    // held at 0:00.
    const Case cases[] = {
        {"nothing_known", {}, {}, "unknown"},
        {"value_without_time", {value("opmode", "ions")}, {}, "ions"},
        {"fifty_nine_seconds", {value("opmode", "ions", kNow - seconds(59))}, {}, "ions 0:59"},
        {"one_hour", {value("opmode", "ions", kNow - seconds(3600))}, {}, "ions 60:00"},
        {"two_minutes_five",
         {value("opmode", "particles", kNow - seconds(125))},
         {},
         "particles 2:05"},
        {"future_time_counts_as_none",
         {value("opmode", "ions", kNow + seconds(5))},
         {},
         "ions 0:00"},
        {"sequence_when_no_value", {value("is_settling", true)}, offset, "offset 1:01 settling"},
        {"value_wins_over_sequence",
         {value("opmode", "ions", kNow - seconds(2))},
         offset,
         "ions 0:02"},
        {"settling_false", {value("opmode", "ions"), value("is_settling", false)}, {}, "ions"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh map for each case, because merging adds to what is there and an earlier opmode
        // would win over the sequence.
        std::map<QString, StateValue> map;
        mergeStateValues(map, c.values);
        EXPECT_EQ(opmodeStatusText(map, c.sequence, kNow), c.expected);
    }
}

// The Orvo driver sends no state values at all: its sequence status must carry the display.
TEST(TessaroStatusWidget, SimulatedOrvoInstrumentShowsMeasuringInControlWithItsOpmode)
{
    // The signal spies store arguments through Qt's meta-type system, so the types are registered
    // before any spy is created.
    registerMeasurementMetaTypes();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto pack = Toval::openPack(QStringLiteral(TESSARO_TEST_DATA_DIR "/orvo_package"));
    const GvtnLoader loader(pack);
    OrvoDaqSettings settings = loader.settings;
    settings.simulate = true;
    // Keeps the driver's state file in the temporary directory. That directory is declared before
    // the driver and so outlives it.
    settings.stateFile = dir.filePath(QStringLiteral("setup-sim.state"));
    OrvoDaqInstrument driver(settings, std::make_shared<RecordMetadata>(loader.metadata), pack);
    driver.setConfiguration(
        {{QStringLiteral("simulated_period"), 10},
         {QStringLiteral("sequence"),
          QVariantList{QVariant(QVariantList{QStringLiteral("particles"), 3600})}}},
        false, {});

    TessaroStatusWidget widget;
    // The connections and spies are made before start(), so no early state change or record can be
    // missed.
    QObject::connect(&driver, &AbstractInstrument::stateChanged, &widget,
                     &TessaroStatusWidget::setInstrumentState);
    QObject::connect(&driver, &AbstractInstrument::sequenceStatusChanged, &widget,
                     &TessaroStatusWidget::setSequenceStatus);
    QObject::connect(&driver, &AbstractInstrument::newStateValues, &widget,
                     &TessaroStatusWidget::setStateValues);
    QSignalSpy records(&driver, &AbstractInstrument::measuredRecord);
    QSignalSpy values(&driver, &AbstractInstrument::newStateValues);
    driver.start();
    // Runs the event loop until the first record arrives, for at most five seconds.
    ASSERT_TRUE(records.wait(5000));
    const Shown measuring = shown(widget);
    EXPECT_EQ(measuring.state, QStringLiteral("Measuring"));
    EXPECT_EQ(measuring.controller, QString());
    // Accepts 0:00 to 0:09, since the age depends on how long the wait took.
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^particles 0:0\\d$")).match(measuring.opmode).hasMatch())
        << measuring.opmode.toStdString();
    driver.stop();
    // Confirms the premise: no state values came, so the opmode shown above was taken from the
    // sequence status.
    EXPECT_EQ(values.size(), 0);
    // No event loop is started here after stop(), so the Stopped state must have reached the
    // widget by the time that call returns.
    expectShown(widget, {"Stopped", "", "", false});
}
