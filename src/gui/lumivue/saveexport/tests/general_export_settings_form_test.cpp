/*
 * Checks the general export settings form at two levels. The file name preview is first tested as
 * a plain function of path and two flags, then through the form, where editing the widgets must
 * update both the preview label and the settings map. Loading is tested in the other direction: a
 * possibly incomplete map goes in, and the texts shown by the combo boxes are compared. The form
 * tests reach the child widgets by object name and build a new form for each case, so no state
 * carries over.
 */
#include "gui/lumivue/saveexport/general_export_settings_form.h"

#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QCoreApplication>
#include <QPoint>

namespace {

struct PreviewCase
{
    // Becomes the last part of the test's name, so it has to be unique within the table and use
    // only letters, digits and underscores.
    const char *name;
    const char *outputFile;
    bool addDate, addOpmode;
    const char *expected; // empty: the preview is hidden
};

// Only the last path component is searched for a dot. For "/a.b/result" the name is "result",
// which has none, so the date goes at its end; "data.export.txt" is split after "data", not before
// "txt".
const PreviewCase kPreviewCases[] = {
    {"date_before_first_dot", "/some/folder/data.export.txt", true, false,
     "data-<i>yyyymmdd</i>.export.txt"},
    {"date_and_opmode", "/some/folder/data.export.txt", true, true,
     "data-<i>yyyymmdd</i>-<i>opmode</i>.export.txt"},
    {"no_dot", "result", false, true, "result-<i>opmode</i>"},
    {"dot_in_folder_only", "/a.b/result", true, false, "result-<i>yyyymmdd</i>"},
    {"nothing_asked", "/some/folder/data.txt", false, false, ""},
    {"no_output_file", "", true, true, ""},
};

class FileNamePreview : public ::testing::TestWithParam<PreviewCase>
{
};

TEST_P(FileNamePreview, InsertsBeforeTheFirstDotOfTheName)
{
    const PreviewCase &c = GetParam();
    EXPECT_EQ(exportFileNamePreview(QString::fromUtf8(c.outputFile), c.addDate, c.addOpmode),
              QString::fromUtf8(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Names, FileNamePreview, ::testing::ValuesIn(kPreviewCases),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

struct Widgets
{
    // findChild gives null unless both the widget type and the object name match, so these strings
    // must change together with the names set in the form. The form keeps ownership, and the
    // pointers are valid only while it lives.
    explicit Widgets(GeneralExportSettingsForm &form)
        : output(form.findChild<QLineEdit *>(QStringLiteral("outputFileEdit"))),
          preview(form.findChild<QLabel *>(QStringLiteral("fileNameLabel"))),
          addDate(form.findChild<QCheckBox *>(QStringLiteral("addDateCheckBox"))),
          addOpmode(form.findChild<QCheckBox *>(QStringLiteral("addOpmodeCheckBox"))),
          separator(form.findChild<QComboBox *>(QStringLiteral("fieldSeparatorComboBox"))),
          timeFormat(form.findChild<QComboBox *>(QStringLiteral("timeFormatComboBox"))),
          timeZone(form.findChild<QComboBox *>(QStringLiteral("timeZoneComboBox")))
    {
    }
    QLineEdit *output;
    QLabel *preview;
    QCheckBox *addDate;
    QCheckBox *addOpmode;
    QComboBox *separator;
    QComboBox *timeFormat;
    QComboBox *timeZone;
};

TEST(GeneralExportSettingsForm, StartsWithTheDefaultsAndFollowsTheOutputField)
{
    GeneralExportSettingsForm form;
    const Widgets w(form);
    // The whole map is compared, so an additional or missing key fails too. The separator is
    // stored as the tab character itself, while the combo box shows the word "Tab".
    const QVariantMap defaults{{QStringLiteral("output_file"), QString()},
                               {QStringLiteral("file_name_add_date"), false},
                               {QStringLiteral("file_name_add_opmode"), false},
                               {QStringLiteral("field_separator"), QStringLiteral("\t")},
                               {QStringLiteral("time_format"), QStringLiteral("%Y-%m-%d %H:%M:%s")},
                               {QStringLiteral("time_zone"), QStringLiteral("local")}};
    EXPECT_EQ(form.settings().toMap(), defaults);
    EXPECT_EQ(w.separator->currentText(), QStringLiteral("Tab"));
    EXPECT_EQ(w.timeZone->currentText(), QStringLiteral("Local"));
    // isHidden() is used because this form is never shown: isVisible() would be false for the
    // label in either state.
    EXPECT_TRUE(w.preview->isHidden());

    w.output->setText(QStringLiteral("/tmp/data.export.txt"));
    w.addDate->setChecked(true);
    EXPECT_FALSE(w.preview->isHidden());
    EXPECT_EQ(w.preview->text(), QStringLiteral("data-<i>yyyymmdd</i>.export.txt"));
    // The date box is still checked here, so the empty output file alone must hide the preview.
    w.output->clear();
    EXPECT_TRUE(w.preview->isHidden());

    w.timeFormat->setEditText(QStringLiteral("%H:%M"));
    EXPECT_EQ(form.settings().toMap().value(QStringLiteral("time_format")),
              QStringLiteral("%H:%M"));
}

struct GeneralLoadCase
{
    const char *name;
    // Passed to loadSettings() as it is; keys left out must end up at their defaults.
    QVariantMap general;
    // The text displayed, not the stored value: ", " is shown as ", + space".
    const char *separatorShown;
    const char *timeFormat;
    const char *timeZoneShown;
};

class GeneralLoading : public ::testing::TestWithParam<GeneralLoadCase>
{
};

// A click on a check box shows the preview; the boxes stay where the pointer is.
TEST(GeneralExportSettingsForm, PreviewDoesNotMoveTheCheckBoxes)
{
    GeneralExportSettingsForm form;
    const Widgets w(form);
    // The positions mean something only after a real layout, hence showing the form and processing
    // events before each measurement.
    form.show();
    w.output->setText(QStringLiteral("/tmp/data.txt"));
    QCoreApplication::processEvents();
    // Fatal on purpose: if the label were already visible, the comparison below would pass without
    // testing anything.
    ASSERT_TRUE(w.preview->isHidden());
    const int dateTop = w.addDate->mapTo(&form, QPoint()).y();
    const int opmodeTop = w.addOpmode->mapTo(&form, QPoint()).y();
    w.addDate->setChecked(true);
    QCoreApplication::processEvents();
    ASSERT_FALSE(w.preview->isHidden());
    EXPECT_EQ(w.addDate->mapTo(&form, QPoint()).y(), dateTop);
    EXPECT_EQ(w.addOpmode->mapTo(&form, QPoint()).y(), opmodeTop);
    // The preview stands between the file name and the boxes, whole.
    EXPECT_GE(w.preview->height(), w.preview->sizeHint().height());
}

TEST_P(GeneralLoading, IsLenient)
{
    const GeneralLoadCase &c = GetParam();
    GeneralExportSettingsForm form;
    const Widgets w(form);
    // Leftover text shows that loading overwrites the field even when the map has no time_format;
    // the "empty" case then expects the default format.
    w.timeFormat->setEditText(QStringLiteral("typed before"));
    form.loadSettings(c.general);
    EXPECT_EQ(w.separator->currentText(), QString::fromUtf8(c.separatorShown));
    EXPECT_EQ(w.timeFormat->currentText(), QString::fromUtf8(c.timeFormat));
    EXPECT_EQ(w.timeZone->currentText(), QString::fromUtf8(c.timeZoneShown));
}

// A missing time_format gives the default, but one present and empty stays empty. Unknown
// separators fall back to Tab, and time zones match by exact case, so "utc" selects UTC while
// "UTC" ends at Local.
const GeneralLoadCase kGeneralLoadCases[] = {
    {"empty", {}, "Tab", "%Y-%m-%d %H:%M:%s", "Local"},
    {"comma_space", {{"field_separator", ", "}}, ", + space", "%Y-%m-%d %H:%M:%s", "Local"},
    {"unknown_separator", {{"field_separator", "|"}}, "Tab", "%Y-%m-%d %H:%M:%s", "Local"},
    {"empty_time_format", {{"time_format", ""}}, "Tab", "", "Local"},
    {"own_time_format", {{"time_format", "%H"}}, "Tab", "%H", "Local"},
    {"utc", {{"time_zone", "utc"}}, "Tab", "%Y-%m-%d %H:%M:%s", "UTC"},
    {"utc_case_differs", {{"time_zone", "UTC"}}, "Tab", "%Y-%m-%d %H:%M:%s", "Local"},
};

INSTANTIATE_TEST_SUITE_P(Maps, GeneralLoading, ::testing::ValuesIn(kGeneralLoadCases),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

} // namespace
