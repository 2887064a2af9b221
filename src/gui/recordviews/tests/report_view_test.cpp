/*
 * Checks the text that explains a record's inversion and the dock that shows it. The first tests
 * call the report function directly, with inverters keyed by opmode name; the later ones drive the
 * view through show, showRecord and its button. In a visible view a new record clears the old text
 * and offers the button, and clicking it fills in the report and hides the button.
 */
#include "gui/recordviews/report_view.h"

#include "record_fixture.h"
#include "spectra/tests/identity_instrument.h"

#include <gtest/gtest.h>

#include <QTextEdit>
#include <QToolButton>

namespace RecordViews {
namespace {

using namespace RecordFixture;

// n must equal the number of currents in the kind's electrometer group, 4 for "ions pos", or the
// inversion throws.
SpectMath::InverterPointer identityInverter(std::size_t n,
                                            const SpectMath::SpectrumInfoPointer &kind)
{
    return std::make_shared<const SpectMath::Inverter>(SpectraTest::plainIdentity(n), kind);
}

class ReportTest : public ::testing::Test
{
protected:
    Measurement fixture;
};

TEST_F(ReportTest, ExplainsWhatIsMissing)
{
    const RecordPointer withData = fixture.addRecord(data());
    SpectMath::InverterMap none;

    UiInfo empty;
    EXPECT_EQ(inversionReport(*withData, empty, none), QString());

    const RecordPointer withoutData = fixture.addRecord(nullptr, 0, at(600));
    EXPECT_EQ(inversionReport(*withoutData, *fixture.uiInfo, none),
              QStringLiteral("Record does not have currents."));

    // The fixture defines opmodes 0 to 2, so 7 has no entry.
    const RecordPointer badOpmode = fixture.addRecord(data(), 7, at(900));
    EXPECT_EQ(inversionReport(*badOpmode, *fixture.uiInfo, none),
              QStringLiteral("Record has invalid opmode."));

    EXPECT_EQ(inversionReport(*withData, *fixture.uiInfo, none),
              QStringLiteral(
                  "<h3>No results</h3><p>No inverters for the selected record are available.</p>"));
}

TEST_F(ReportTest, AThrowingInverterIsReportedAndTheNextFollows)
{
    const RecordPointer record = fixture.addRecord(data());
    SpectMath::InverterMap inverters;
    // The last inserted comes first: the three-electrometer model meets the four currents of
    // the "pos" group and throws.
    inverters.insert(QStringLiteral("ions"), identityInverter(4, fixture.ionsPos));
    inverters.insert(QStringLiteral("ions"), identityInverter(3, fixture.ionsPos));

    const QString report = inversionReport(*record, *fixture.uiInfo, inverters);
    const QString failed = QStringLiteral(
        "<h2>ions pos</h2><p>Inversion error: Instrument matrix does not match signal vector "
        "size</p><h2>ions pos</h2>");
    // The second heading straight after the message shows that the loop went on; the length check
    // then asks for some text under it.
    ASSERT_TRUE(report.startsWith(failed)) << report.toStdString();
    EXPECT_GT(report.size(), failed.size());
    EXPECT_EQ(report.count(QStringLiteral("Inversion error")), 1);
}

TEST_F(ReportTest, HiddenDockRemembersAndDrawsWhenShown)
{
    ReportView view(fixture.uiInfo);
    const RecordPointer record = fixture.addRecord(data());
    view.textEdit()->setPlainText(QStringLiteral("old report"));
    view.showRecord(record);
    EXPECT_EQ(view.textEdit()->toPlainText(), QStringLiteral("old report"));
    // isHidden reports the button's own flag and not whether its parent is visible, so it also
    // tells something before the dock is shown.
    EXPECT_TRUE(view.analyzeButton()->isHidden());

    view.show();
    EXPECT_TRUE(view.textEdit()->toPlainText().isEmpty());
    EXPECT_FALSE(view.analyzeButton()->isHidden());

    view.showRecord(nullptr);
    EXPECT_TRUE(view.analyzeButton()->isHidden());
}

TEST_F(ReportTest, ClickingShowsTheReportAndDoesNothingWithoutARecord)
{
    ReportView view(fixture.uiInfo);
    view.show();
    view.showCurrentReport();
    EXPECT_TRUE(view.textEdit()->toPlainText().isEmpty());

    view.showRecord(fixture.addRecord(data()));
    view.analyzeButton()->click();
    EXPECT_TRUE(view.analyzeButton()->isHidden());
    // The view was given no inverters, so even a record with currents ends in this message. Read
    // as plain text it has no tags, and heading and paragraph become two lines.
    EXPECT_EQ(view.textEdit()->toPlainText(),
              QStringLiteral("No results\nNo inverters for the selected record are available."));
}

} // namespace
} // namespace RecordViews
