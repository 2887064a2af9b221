#include "gui/lumivue/data_chooser_dialog.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QDateEdit>
#include <QDateTime>
#include <QRadioButton>
#include <QToolButton>

#include "support/picture.h"
#include "support/qt_print.h"

namespace {

class AnsweredChooser final : public DataChooserDialog
{
public:
    QString answer;
    QString askedStart;

protected:
    QString askFolder(const QString &start) override
    {
        askedStart = start;
        return answer;
    }
};

template <typename T> T *child(const QWidget &w, const char *name)
{
    T *found = w.findChild<T *>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

TEST(DataChooserDialog, EmptyChoiceGivesDefaults)
{
    AnsweredChooser dialog;
    dialog.setChoice({});
    const QVariantMap c = dialog.choice();
    const QDateTime today(QDate::currentDate(), QTime(0, 0));
    EXPECT_EQ(c.value("folderName").toString(), QString());
    EXPECT_EQ(c.value("variant").toString(), QStringLiteral("block"));
    EXPECT_EQ(c.value("beginTime").toDateTime(), today);
    EXPECT_EQ(c.value("endTime").toDateTime(), today);
    EXPECT_FALSE(c.value("limitBegin").toBool());
    EXPECT_FALSE(c.value("limitEnd").toBool());
    EXPECT_FALSE(c.value("legacyFiles").toBool());
    EXPECT_FALSE(child<QDateEdit>(dialog, "beginTimeEdit")->isEnabled());
    EXPECT_FALSE(child<QDateEdit>(dialog, "endTimeEdit")->isEnabled());
    EXPECT_TRUE(child<QRadioButton>(dialog, "averagingVariantRadioButton")->isChecked());
    dialog.resize(dialog.sizeHint());
    TestSupport::savePicture(dialog, QStringLiteral("data_chooser_dialog"));
}

TEST(DataChooserDialog, ChoiceRoundTripsAndTypedVariantStaysAsTyped)
{
    AnsweredChooser dialog;
    dialog.setFolderHistory({QStringLiteral("/b"), QStringLiteral("/a")});
    const QVariantMap in{{"folderName", QStringLiteral("/data/x")},
                         {"beginTime", QDateTime(QDate(2015, 3, 1), QTime(0, 0))},
                         {"endTime", QDateTime(QDate(2015, 3, 9), QTime(0, 0))},
                         {"limitBegin", true},
                         {"limitEnd", true},
                         {"variant", QStringLiteral("60s")},
                         {"legacyFiles", false}};
    dialog.setChoice(in);
    EXPECT_EQ(dialog.choice(), in);
    EXPECT_EQ(child<QComboBox>(dialog, "folderNameComboBox")->count(), 2);
    EXPECT_TRUE(child<QDateEdit>(dialog, "beginTimeEdit")->isEnabled());
}

TEST(DataChooserDialog, LegacyFilesDisableTheVariantButKeepItsText)
{
    AnsweredChooser dialog;
    dialog.setChoice({{"variant", QStringLiteral("10s")}});
    auto *variant = child<QComboBox>(dialog, "variantComboBox");
    child<QRadioButton>(dialog, "legacyFilesRadioButton")->setChecked(true);
    EXPECT_FALSE(variant->isEnabled());
    EXPECT_FALSE(child<QRadioButton>(dialog, "averagingVariantRadioButton")->isChecked());
    EXPECT_TRUE(dialog.choice().value("legacyFiles").toBool());
    EXPECT_EQ(dialog.choice().value("variant").toString(), QStringLiteral("10s"));
    child<QRadioButton>(dialog, "averagingVariantRadioButton")->setChecked(true);
    EXPECT_TRUE(variant->isEnabled());
    EXPECT_FALSE(dialog.choice().value("legacyFiles").toBool());
}

TEST(DataChooserDialog, QuickRanges)
{
    AnsweredChooser dialog;
    const QDateTime old(QDate(2015, 3, 1), QTime(0, 0));
    dialog.setChoice({{"beginTime", old}, {"endTime", old}, {"limitEnd", true}});
    child<QToolButton>(dialog, "timespan7dButton")->click();
    QVariantMap c = dialog.choice();
    const QDate today = QDate::currentDate();
    EXPECT_EQ(c.value("beginTime").toDateTime().date(), today.addDays(-7));
    EXPECT_EQ(c.value("endTime").toDateTime().date(), today);
    EXPECT_TRUE(c.value("limitBegin").toBool());
    EXPECT_FALSE(c.value("limitEnd").toBool());
    child<QToolButton>(dialog, "timespan30dButton")->click();
    EXPECT_EQ(dialog.choice().value("beginTime").toDateTime().date(), today.addDays(-30));

    child<QToolButton>(dialog, "allTimespanButton")->click();
    c = dialog.choice();
    EXPECT_FALSE(c.value("limitBegin").toBool());
    EXPECT_FALSE(c.value("limitEnd").toBool());
    EXPECT_EQ(c.value("beginTime").toDateTime().date(), today.addDays(-30));
}

TEST(DataChooserDialog, FolderDialogStartsAtTheTextAndCancelKeepsIt)
{
    AnsweredChooser dialog;
    dialog.setChoice({{"folderName", QStringLiteral("/data/old")}});
    dialog.chooseFolderClicked();
    EXPECT_EQ(dialog.askedStart, QStringLiteral("/data/old"));
    EXPECT_EQ(dialog.choice().value("folderName").toString(), QStringLiteral("/data/old"));
    dialog.answer = QStringLiteral("/data/new");
    dialog.chooseFolderClicked();
    EXPECT_EQ(dialog.choice().value("folderName").toString(), QStringLiteral("/data/new"));
}

} // namespace
