/*
 * Drives the table window that lists spectrum kinds and checks that what the user does there ends
 * up in the shared UiInfo. The fixture fills a UiInfo with three kinds and builds the window on
 * it. Tests then write comments through the UiInfo and call rebuild() before they look at the
 * window's source model. Actions go the other way: select rows, set the prepared answer, call the
 * window's method, then read the comments or colours back from the UiInfo. Rows are named by their
 * source order throughout, which is also the order of the kinds in the description.
 */
#include "gui/lumivue/lumivue_info_window.h"

#include "data/store/ui_info.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <QItemSelectionModel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTest>
#include <QTreeView>

#include <memory>

#include "support/picture.h"
#include "support/qt_print.h"

namespace {

// Replaces the window's two questions with prepared answers, so that no test waits for a user. The
// answer must be set before the call that asks for it.
class AnsweredInfoWindow final : public LumivueInfoWindow
{
public:
    using LumivueInfoWindow::LumivueInfoWindow;
    QColor colorAnswer;
    QString commentAnswer;
    // False stands for a cancelled question. The text is handed over all the same, so the window
    // has to go by this flag and not by the text.
    bool commentOk = true;
    QString proposed;
    int asked = 0;

protected:
    QColor askColor(const QColor &, const QString &) override { return colorAnswer; }
    QString askComment(const QString &p, bool *ok) override
    {
        // Counts cancelled questions too, so a test can tell "asked and nothing written" from
        // "never asked".
        ++asked;
        proposed = p;
        *ok = commentOk;
        return commentAnswer;
    }
};

// Makes a new object on each call. The tests look comments and colours up by this pointer, so they
// use the fixture's own kinds and not a second one of the same name. The opmode is "ions" for all
// of them, "particles" included.
SpectMath::SpectrumInfoPointer kind(const QString &name, const QString &hash)
{
    auto info = std::make_shared<SpectMath::SpectrumInfo>();
    info->name = name;
    info->inverter_name = QStringLiteral("inv ") + name;
    info->hash = hash;
    info->opmode = QStringLiteral("ions");
    return info;
}

class InfoWindowTest : public ::testing::Test
{
protected:
    InfoWindowTest()
    {
        UiInfo::DataDescription d;
        d.metadata = std::make_shared<Spectrometer::RecordMetadata>();
        // The hashes sort differently from the rows: aa2222bb (row 1), bb3333cc (row 2), cc1111aa
        // (row 0). Sorting by id therefore visibly moves rows.
        d.spectra = {kind("ions neg", "cc1111aa"), kind("ions pos", "aa2222bb"),
                     kind("particles", "bb3333cc")};
        ui->setDataDescription(d);
        window = std::make_unique<AnsweredInfoWindow>(ui);
    }

    // Rows in the source model's order.
    void select(std::initializer_list<int> rows)
    {
        // The loop below only adds rows, so the rows of an earlier call would stay selected
        // without this.
        window->selectionModel()->clearSelection();
        for (int row : rows) {
            // The selection model works on the proxy's indexes, which differ from the source rows
            // once the table is sorted.
            window->selectionModel()->select(
                window->proxy()->mapFromSource(window->model()->index(row, 0)),
                QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }
    QPushButton *button(const char *name)
    {
        return window->findChild<QPushButton *>(QString::fromLatin1(name));
    }
    const SpectMath::SpectrumInfoPointer &k(int i) { return ui->description.spectra.at(i); }

    // Declared before the window: it exists when the constructor body fills it, and it is
    // destroyed after the window.
    std::shared_ptr<UiInfo> ui = std::make_shared<UiInfo>();
    std::unique_ptr<AnsweredInfoWindow> window;
};

TEST_F(InfoWindowTest, ButtonsFollowTheSelection)
{
    struct Case
    {
        std::initializer_list<int> rows;
        bool rename, color, discard;
    };
    // Renaming and deleting take one or more rows, while a colour needs exactly one: with rows 0
    // and 2 selected only the colour button is off.
    const Case cases[] = {
        {{}, false, false, false}, {{1}, true, true, true}, {{0, 2}, true, false, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rows.size());
        select(c.rows);
        EXPECT_EQ(button("renameButton")->isEnabled(), c.rename);
        EXPECT_EQ(button("colorButton")->isEnabled(), c.color);
        EXPECT_EQ(button("deleteButton")->isEnabled(), c.discard);
    }
}

TEST_F(InfoWindowTest, RowsShowNameCommentIdAndInverter)
{
    ui->setSpectrumComment(k(1), QStringLiteral("reinv-1"));
    ui->rebuild();
    const QStandardItemModel &m = *window->model();
    ASSERT_EQ(m.rowCount(), 3);
    EXPECT_EQ(m.item(1, 0)->text(), QStringLiteral("ions pos"));
    EXPECT_EQ(m.item(1, 1)->text(), QStringLiteral("reinv-1"));
    // The id column shows the first six characters of the hash: aa2222bb becomes aa2222.
    EXPECT_EQ(m.item(1, 2)->text(), QStringLiteral("aa2222"));
    EXPECT_EQ(m.item(1, 3)->text(), QStringLiteral("inv ions pos"));
    EXPECT_FALSE(m.item(1, 1)->isEditable());

    // Sorts the proxy by id, giving source rows 1, 2, 0, so "ions pos" comes first and "ions neg"
    // last.
    window->treeView()->sortByColumn(2, Qt::AscendingOrder);
    EXPECT_EQ(window->proxy()->index(0, 0).data().toString(), QStringLiteral("ions pos"));
    EXPECT_EQ(window->proxy()->index(2, 0).data().toString(), QStringLiteral("ions neg"));
    window->resize(668, 368);
    TestSupport::savePicture(*window, QStringLiteral("lumivue_info_window"));
}

// Two comments that differ only at their end must both read whole.
TEST_F(InfoWindowTest, ColumnsFitTheirWholeTexts)
{
    const QString longer =
        QStringLiteral("reinversion with the winter inverter of the roof station, second try");
    ui->setSpectrumComment(k(0), longer);
    ui->setSpectrumComment(k(1), longer + QStringLiteral(" B"));
    ui->rebuild();
    window->show();
    QCoreApplication::processEvents();
    QTreeView *tree = window->treeView();
    for (int column = 0; column < 4; ++column) {
        for (int row = 0; row < window->model()->rowCount(); ++row) {
            const QString text = window->model()->item(row, column)->text();
            EXPECT_GE(tree->columnWidth(column), tree->fontMetrics().horizontalAdvance(text))
                << text.toStdString();
        }
    }
    // The window widened for them, within the screen.
    EXPECT_GT(window->width(), 668);
}

// A table of short texts, 440 px wide, opened in a window of 1,330 px: the window is as wide as
// its columns' texts and the frame around them, or as its buttons where those are wider.
TEST_F(InfoWindowTest, AWindowOfShortTextsIsNoWiderThanItsTable)
{
    ui->rebuild();
    window->show();
    QCoreApplication::processEvents();
    QTreeView *tree = window->treeView();
    int texts = 0;
    for (int column = 0; column < 4; ++column) {
        // Starts from the header's text, since a column has to hold that as well as its cells.
        int widest = tree->fontMetrics().horizontalAdvance(
            window->model()->headerData(column, Qt::Horizontal).toString());
        for (int row = 0; row < window->model()->rowCount(); ++row) {
            widest = std::max(widest, tree->fontMetrics().horizontalAdvance(
                                          window->model()->item(row, column)->text()));
        }
        texts += widest;
    }
    // Room for cell and header padding (about 20 px a column), the swatch icon, the frame,
    // the scroll bar and the window's margins.
    const int room = 4 * 20 + 16 + 4 + 20 + 24;
    // The room adds up to 80 + 16 + 4 + 20 + 24 = 144 px beyond the summed texts.
    EXPECT_LE(window->width(), std::max(texts + room, window->minimumSizeHint().width()))
        << "texts " << texts;
    EXPECT_GE(window->width(), window->minimumSizeHint().width());
}

TEST_F(InfoWindowTest, MixedCommentsProposeNothingAndEmptyRemovesBoth)
{
    ui->setSpectrumComment(k(0), QStringLiteral("a"));
    ui->setSpectrumComment(k(2), QStringLiteral("b"));
    ui->rebuild();
    select({0, 2});
    window->commentAnswer = QStringLiteral("new");
    window->renameSpectrum();
    EXPECT_EQ(window->proposed, QString());
    EXPECT_EQ(ui->spectrumComments.value(k(0)), QStringLiteral("new"));
    EXPECT_EQ(ui->spectrumComments.value(k(2)), QStringLiteral("new"));
    // The rebuild kept the selection, so the same two kinds are renamed again.
    window->commentAnswer = QString();
    // An accepted empty text removes the entries instead of storing empty comments, unlike a
    // cancelled question, which leaves them alone.
    window->renameSpectrum();
    EXPECT_FALSE(ui->spectrumComments.contains(k(0)));
    EXPECT_FALSE(ui->spectrumComments.contains(k(2)));
}

TEST_F(InfoWindowTest, UnchangedCommentOrCancelWritesNothing)
{
    ui->setSpectrumComment(k(1), QStringLiteral("same"));
    ui->rebuild();
    select({1});
    // Created after the rebuild above, so it counts only what the two renames cause.
    QSignalSpy rebuilt(ui.get(), &UiInfo::configUpdated);
    window->commentAnswer = QStringLiteral("same");
    window->renameSpectrum();
    window->commentOk = false;
    window->commentAnswer = QStringLiteral("other");
    window->renameSpectrum();
    EXPECT_EQ(window->asked, 2);
    EXPECT_EQ(rebuilt.count(), 0);
    EXPECT_EQ(ui->spectrumComments.value(k(1)), QStringLiteral("same"));
}

TEST_F(InfoWindowTest, ColourChangeKeepsTheSelection)
{
    select({2});
    window->colorAnswer = QColor(Qt::red);
    window->changeSpectrumColor();
    EXPECT_EQ(ui->spectrumColors.value(k(2)), QColor(Qt::red));
    ASSERT_EQ(window->selectedSpectra().size(), 1);
    EXPECT_EQ(window->selectedSpectra().front(), k(2));
    const QIcon icon = window->model()->item(2, 0)->icon();
    // Samples the middle of the 8 x 8 swatch, away from its edges.
    EXPECT_EQ(icon.pixmap(8, 8).toImage().pixelColor(4, 4), QColor(Qt::red));
}

TEST_F(InfoWindowTest, EscClosesIt)
{
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    // Sent to the table and not to the window: Esc has to work from there too.
    QTest::keyClick(window->treeView(), Qt::Key_Escape);
    // Hidden at once; the fixture deletes it before its deferred deletion runs.
    EXPECT_FALSE(window->isVisible());
}

TEST_F(InfoWindowTest, DiscardRequestsEachSelectedKind)
{
    QList<const SpectMath::SpectrumInfo *> asked;
    QObject::connect(window.get(), &LumivueInfoWindow::requestSpectrumRemove, window.get(),
                     [&asked](const SpectMath::SpectrumInfo *info) { asked.append(info); });
    select({0, 1, 2});
    button("deleteButton")->click();
    ASSERT_EQ(asked.size(), 3);
    // Three requests that contain all three kinds mean one request for each, in whatever order
    // they came.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(asked.contains(k(i).get())) << i;
    }
}

} // namespace
