#include "gui/common/mainwindowbase.h"

#include "gui/common/comment_view.h"
#include "gui/common/diagnosticstatus.h"
#include "gui/common/log_dock.h"
#include "gui/common/record_form.h"
#include "gui/common/following/tests/follow_cases.h"
#include "gui/common/tests/dock_titles.h"
#include "gui/common/tests/test_window.h"

#include "gui/recordviews/diagnostic_view.h"
#include "gui/recordviews/electrometers_plot.h"
#include "gui/recordviews/electrometers_view.h"
#include "gui/recordviews/record_view.h"
#include "gui/recordviews/report_view.h"
#include "gui/recordviews/result_plot.h"
#include "gui/recordviews/spectra_view.h"
#include "gui/recordviews/spectra_view_dialog.h"
#include "gui/recordviews/tests/record_fixture.h"
#include "gui/recordviews/var_grid_view.h"

#include "gui/tsb/header.h"
#include "gui/tsb/spectrogram/spectrogram_view.h"
#include "gui/tsb/time_series_browser.h"
#include "gui/tsb/time_view.h"
#include "gui/tsb/view.h"

#include "gui/common/window_setup/window_geometry.h"

#include "data/store/comment_map.h"
#include "data/store/datastore.h"
#include "data/store/record.h"
#include "data/store/ui_info.h"

#include "toval/atomic_file.h"
#include "toval/errors.h"
#include "toval/logger.h"
#include "toval/yaml.h"

#include <boost/signals2/connection.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <qwt_text_label.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDataStream>
#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QMutex>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionTab>
#include <QTabBar>
#include <QTemporaryDir>
#include <QToolBar>

#include <algorithm>
#include <functional>
#include <thread>

#include "support/error_message.h"
#include "support/picture.h"
#include "support/qt_print.h"
#include "support/settle_file_jobs.h"

using namespace Spectrometer;
using namespace FollowCases;

namespace {

// Collects every log entry of the process while it lives.
class LogCapture
{
public:
    LogCapture()
    {
        m_connection = Log::rootLogger()->addListener([this](Log::Entry entry) {
            QMutexLocker lock(&m_mutex);
            m_entries.append(entry);
        });
    }
    ~LogCapture() { m_connection.disconnect(); }

    QStringList messages(int level)
    {
        QMutexLocker lock(&m_mutex);
        QStringList result;
        for (const Log::Entry &entry : qAsConst(m_entries)) {
            if (entry.level == level) {
                result.append(entry.message);
            }
        }
        return result;
    }

private:
    boost::signals2::connection m_connection;
    QMutex m_mutex;
    QList<Log::Entry> m_entries;
};

// Counts the queued calls delivered to the window: each record-view update is one.
class QueuedCallCounter : public QObject
{
public:
    explicit QueuedCallCounter(QObject *watched) { watched->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::MetaCall) {
            ++count;
        }
        return false;
    }
};

void flushEvents()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

class Frame : public ::testing::Test
{
protected:
    Frame()
    {
        UiInfo::DataDescription description;
        description.metadata = FollowCases::metadata();
        m_kind = RecordFixture::kind("ions pos", "A");
        description.spectra = {m_kind};
        window.uiInfo()->setDataDescription(description);
        window.setBrowsingEnabled(true);
    }

    // A record of the variant, one minute after the previous one.
    RecordPointer add(Datastore &store, int variant, int opmode = 0)
    {
        auto full = std::make_shared<FullRecord>();
        full->head = std::make_shared<RecordHead>();
        full->head->beginTime = RecordFixture::at(60.0 * m_next);
        full->head->endTime = RecordFixture::at(60.0 * m_next + 60.0);
        full->head->beginUtcOffset = boost::posix_time::hours(2);
        full->head->endUtcOffset = boost::posix_time::hours(2);
        full->head->variant = variant;
        full->head->opmode = opmode;
        full->data = RecordFixture::data();
        ++m_next;
        store.addFullRecord(full);
        return store.records.at(static_cast<std::size_t>(store.indexOfHead(full->head)));
    }

    void attachSpectra(Datastore &store, const RecordPointer &record)
    {
        auto result = std::make_shared<SpectMath::SpectrumRecord>();
        result->head = record->head;
        result->spectra = {RecordFixture::spectrum(m_kind, 1000.0)};
        store.replaceSpectra(result);
    }

    void updateData(Datastore &store, const RecordPointer &record)
    {
        auto full = std::make_shared<FullRecord>();
        full->head = record->head;
        full->data = RecordFixture::data();
        store.updateFullRecord(full);
    }

    TestWindow window;
    SpectMath::SpectrumInfoPointer m_kind;
    int m_next = 0;
};

// ---- Following ----

// The follower's own tests play every case; these reach it through the action, the browser and
// the form.
class Following : public Frame, public ::testing::WithParamInterface<FollowCase>
{
public:
    void switchOn() { window.followLastAction()->setChecked(true); }
    RecordPointer add(int variant, int opmode) { return Frame::add(*store, variant, opmode); }
    void fileSpectra(const RecordPointer &record) { attachSpectra(*store, record); }
    void fileSpectraBatch(const std::vector<RecordPointer> &records)
    {
        QVector<SpectMath::SpectrumRecordPointer> batch;
        for (const RecordPointer &record : records) {
            auto result = std::make_shared<SpectMath::SpectrumRecord>();
            result->head = record->head;
            result->spectra = {RecordFixture::spectrum(m_kind, 1000.0)};
            batch.push_back(result);
        }
        store->addSpectraBatch(batch);
    }
    void updateData(const RecordPointer &record) { Frame::updateData(*store, record); }
    void choose(const RecordPointer &record) { window.showRecord(record); }
    void settle() { flushEvents(); }

    std::shared_ptr<Datastore> store = std::make_shared<Datastore>();
};

TEST_P(Following, ShowsAndRemembersTheRightRecord)
{
    const FollowCase &c = GetParam();
    window.setDatastore(store);
    window.followLastAction()->setChecked(c.following);

    FollowScript script;
    script.play(c, *this);
    EXPECT_EQ(script.nameOf(window.shownRecord()), QLatin1String(c.shown));
    EXPECT_EQ(script.nameOf(window.lastFollowedRecord()), QLatin1String(c.lastFollowed));
    EXPECT_EQ(window.followLastAction()->isChecked(), c.followingAfter);
    // The browser marks what the window shows, and the form shows it after the queued update.
    EXPECT_EQ(window.recordForm()->shownRecord(), window.shownRecord());
}

INSTANTIATE_TEST_SUITE_P(Events, Following,
                         ::testing::ValuesIn(followCasesNamed({
                             "averaged_switches_when_spectra_arrive",
                             "averaged_switching_on_shows_last_followed",
                             "user_choice_stops_following",
                             "raw_every_record_shown",
                             "block_offset_record_ignored",
                             "averaged_batch_brings_spectra_of_next",
                         })),
                         caseName);

TEST_F(Frame, ManyChangesInOnePassRedrawTheViewsOnce)
{
    auto store = std::make_shared<Datastore>();
    window.setDatastore(store);
    const RecordPointer a = add(*store, kAveraged);
    const RecordPointer b = add(*store, kAveraged);
    window.showRecord(a);
    flushEvents();
    QueuedCallCounter calls(&window);

    attachSpectra(*store, a);
    attachSpectra(*store, a);
    updateData(*store, a);
    flushEvents();
    EXPECT_EQ(calls.count, 1);
    for (RecordViews::RecordView *view : window.recordViews()) {
        EXPECT_EQ(view->record(), a) << view->objectName().toStdString();
    }

    // Following off: other records arriving or changing draw nothing.
    add(*store, kAveraged);
    attachSpectra(*store, b);
    updateData(*store, b);
    flushEvents();
    EXPECT_EQ(calls.count, 1);
}

TEST_F(Frame, NewSpectraOfTheFollowedRecordOnScreenAreDrawn)
{
    auto store = std::make_shared<Datastore>();
    window.setDatastore(store);
    window.followLastAction()->setChecked(true);
    const RecordPointer a = add(*store, kAveraged);
    attachSpectra(*store, a);
    flushEvents();
    QueuedCallCounter calls(&window);

    // A reinversion replaces the spectra of the record that is both shown and last followed.
    attachSpectra(*store, a);
    flushEvents();
    EXPECT_EQ(calls.count, 1);

    window.followLastAction()->setChecked(false);
    attachSpectra(*store, a);
    flushEvents();
    EXPECT_EQ(calls.count, 2);
}

TEST_F(Frame, PerSampleRecordReachesTheFormButNotTheRecordViews)
{
    auto store = std::make_shared<Datastore>();
    window.setDatastore(store);
    const RecordPointer averaged = add(*store, kAveraged);
    window.showRecord(averaged);
    flushEvents();

    auto full = std::make_shared<FullRecord>();
    full->head = std::make_shared<RecordHead>(*averaged->head);
    full->head->beginTime += boost::posix_time::hours(1);
    full->head->endTime += boost::posix_time::hours(1);
    full->head->perSample = true;
    full->data = RecordFixture::data();
    store->addFullRecord(full);
    const RecordPointer sample = store->records.back();
    window.showRecord(sample);
    flushEvents();

    EXPECT_EQ(window.recordForm()->shownRecord(), sample);
    for (RecordViews::RecordView *view : window.recordViews()) {
        EXPECT_EQ(view->record(), averaged) << view->objectName().toStdString();
    }
}

TEST_F(Frame, DeferredShowRunsOnceAndSwitchesFollowingOff)
{
    auto store = std::make_shared<Datastore>();
    window.setDatastore(store);
    window.followLastAction()->setChecked(true);
    const RecordPointer a = add(*store, kAveraged);
    const RecordPointer b = add(*store, kAveraged);
    flushEvents();
    ASSERT_EQ(window.shownRecord(), b);

    window.showRecordDelayed(a);
    window.showRecordDelayed(a);
    EXPECT_EQ(window.shownRecord(), b);
    flushEvents();
    EXPECT_EQ(window.shownRecord(), a);
    EXPECT_FALSE(window.followLastAction()->isChecked());
}

// ---- Keyboard navigation ----

class Jumps : public Frame
{
protected:
    Jumps()
    {
        window.setDatastore(store);
        for (int opmode : {0, 1, 0, 1, 0}) {
            records.push_back(add(*store, kAveraged, opmode));
        }
    }

    std::shared_ptr<Datastore> store = std::make_shared<Datastore>();
    std::vector<RecordPointer> records;
};

TEST_F(Jumps, ShortcutsReachTheCommands)
{
    window.showRecord(records[0]);
    for (QShortcut *shortcut : window.findChildren<QShortcut *>()) {
        if (shortcut->key() == QKeySequence(Qt::CTRL | Qt::Key_Right)) {
            emit shortcut->activated();
        }
    }
    EXPECT_EQ(window.shownRecord(), records[2]);
}

TEST_F(Jumps, NothingHappensAtTheEndsAndWithoutAShownRecordAKeyStarts)
{
    // Nothing chosen and no record in view: the key starts at the newest record.
    window.jumpRecord(RecordFollower::kNextInOpmode);
    EXPECT_EQ(window.shownRecord(), records[4]);
    window.showRecord(nullptr);

    // Switching following on shows the newest record; stepping past it keeps following on.
    window.followLastAction()->setChecked(true);
    ASSERT_EQ(window.shownRecord(), records[4]);
    window.jumpRecord(RecordFollower::kNextRecord);
    window.jumpRecord(RecordFollower::kNextInOpmode);
    EXPECT_EQ(window.shownRecord(), records[4]);
    EXPECT_TRUE(window.followLastAction()->isChecked());

    window.jumpRecord(RecordFollower::kPreviousRecord);
    EXPECT_EQ(window.shownRecord(), records[3]);
    EXPECT_FALSE(window.followLastAction()->isChecked());

    window.showRecord(records[0]);
    window.jumpRecord(RecordFollower::kPreviousRecord);
    window.jumpRecord(RecordFollower::kPreviousInOpmode);
    EXPECT_EQ(window.shownRecord(), records[0]);
}

TEST_F(Frame, RecordDroppedFromTheStoreStaysShownAndItsCommentGoes)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    auto store = std::make_shared<Datastore>();
    store->maxRecords = 3;
    window.stores.insert(kAveraged, store);
    window.setDatastore(store);
    CommentMap comments;
    comments.setFolder(folder.path());
    comments.setVariants(FollowCases::metadata()->variants);
    window.setCommentMap(&comments);

    const RecordPointer first = add(*store, kAveraged);
    add(*store, kAveraged);
    add(*store, kAveraged);
    comments.setComment(first->head, QStringLiteral("first one"));
    window.showRecord(first);
    const RecordPointer newest = add(*store, kAveraged);
    comments.setComment(newest->head, QStringLiteral("newest"));
    ASSERT_EQ(store->findRecord(first), store->records.end());
    ASSERT_EQ(comments.keys().size(), 2);
    const int firstRow = comments.keys().at(0).begin == first->head->beginTime ? 0 : 1;

    EXPECT_EQ(window.shownRecord(), first);
    // A key steps from no record the store lost: it starts in the store.
    window.jumpRecord(RecordFollower::kNextRecord);
    EXPECT_NE(store->findRecord(window.shownRecord()), store->records.end());
    window.showRecord(first);

    window.commentSelected(firstRow);
    window.commentSelected(57);
    EXPECT_EQ(window.shownRecord(), first);
    EXPECT_TRUE(window.selectedVariants.isEmpty());

    window.commentSelected(1 - firstRow);
    EXPECT_EQ(window.shownRecord(), newest);
    EXPECT_EQ(window.selectedVariants, QList<int>{kAveraged});

    window.removeOrphanedComments();
    ASSERT_EQ(comments.keys().size(), 1);
    EXPECT_EQ(comments.keys().at(0).begin, newest->head->beginTime);

    window.setCommentMap(nullptr);
    EXPECT_EQ(window.commentView()->model()->rowCount(), 0);
}

TEST_F(Frame, FirstStorePutsItsFirstRecordAtTheLeftEdgeLaterStoresKeepTheAxis)
{
    auto first = std::make_shared<Datastore>();
    const RecordPointer record = add(*first, kAveraged);
    window.setDatastore(first);
    const TimeScale scale = window.browser()->timeView()->timeScale();
    EXPECT_EQ(scale.origin, record->head->beginTime);
    EXPECT_EQ(scale.ticksPerPixel, 10'000'000);
    EXPECT_EQ(scale.originPixel, 10);

    auto second = std::make_shared<Datastore>();
    m_next = 1000;
    add(*second, kAveraged);
    window.setDatastore(second);
    EXPECT_EQ(window.browser()->timeView()->timeScale(), scale);
}

TEST_F(Frame, RecordWithAnotherUtcOffsetShiftsTheTimesOnTheAxis)
{
    auto store = std::make_shared<Datastore>();
    window.setDatastore(store);
    const RecordPointer summer = add(*store, kAveraged);
    window.showRecord(summer);
    EXPECT_EQ(window.browser()->timeView()->timeOffset(), 2 * 3'600'000'000LL);

    auto full = std::make_shared<FullRecord>();
    full->head = std::make_shared<RecordHead>(*summer->head);
    full->head->beginTime += boost::posix_time::hours(1);
    full->head->endTime += boost::posix_time::hours(1);
    full->head->beginUtcOffset = boost::posix_time::hours(1);
    full->data = RecordFixture::data();
    store->addFullRecord(full);
    window.jumpRecord(RecordFollower::kNextRecord);
    EXPECT_EQ(window.browser()->timeView()->timeOffset(), 3'600'000'000LL);
}

TEST_F(Frame, FitTimescaleFitsTheStoreAndEndsFollowingNow)
{
    auto store = std::make_shared<Datastore>();
    window.fitTimescale();
    const RecordPointer first = add(*store, kAveraged);
    add(*store, kAveraged);
    const RecordPointer last = add(*store, kAveraged);
    window.setDatastore(store);
    window.resize(1000, 700);
    window.show();
    flushEvents();
    window.followNowAction()->setChecked(true);
    ASSERT_TRUE(window.browser()->timeView()->followNow());

    window.fitTimescale();
    const TimeScale scale = window.browser()->timeView()->timeScale();
    EXPECT_FALSE(window.followNowAction()->isChecked());
    const int width = window.browser()->timeView()->width();
    // The three minutes fill the axis: its ends lie within a column of the records' ends.
    EXPECT_LE(scale.timeAt(0),
              first->head->beginTime + boost::posix_time::microseconds(scale.ticksPerPixel));
    EXPECT_GE(scale.timeAt(width) + boost::posix_time::microseconds(scale.ticksPerPixel),
              last->head->endTime);
    window.hide();
}

// ---- Frame ----

TEST_F(Frame, StartsWithBrowsingDisabledAndTheBaseMenus)
{
    TestWindow fresh;
    EXPECT_FALSE(fresh.followLastAction()->isEnabled());
    EXPECT_FALSE(fresh.browser()->isEnabled());
    fresh.setBrowsingEnabled(true);
    EXPECT_TRUE(fresh.followLastAction()->isEnabled());
    EXPECT_TRUE(fresh.browser()->isEnabled());

    QStringList titles;
    for (QAction *action : fresh.viewMenu()->actions()) {
        titles.append(action->isSeparator() ? QStringLiteral("|") : action->text());
    }
    EXPECT_EQ(titles,
              (QStringList{"Log", "Comment list", "|", "Selected record", "Record variable list",
                           "Record variables", "Electrometer signals", "Electrometer signal plot",
                           "Distribution plot", "Inversion report"}));
    EXPECT_EQ(fresh.browser()->header()->actions(),
              (QList<QAction *>{fresh.fitTimescaleAction(), fresh.followLastAction()}));
    QStringList timeseries;
    for (QAction *action : fresh.menuBar()->actions().at(1)->menu()->actions()) {
        timeseries.append(action->isSeparator() ? QStringLiteral("|") : action->text());
    }
    EXPECT_EQ(timeseries.mid(0, 4),
              (QStringList{"Select latest record", "Follow current moment", "Fit timescale", "|"}));
    EXPECT_EQ(timeseries.size(), 4 + fresh.browser()->addPlotActions().size() + 1 +
                                     fresh.browser()->plotActions().size());
    EXPECT_EQ(fresh.toolBar()->objectName(), QStringLiteral("toolBar"));
    EXPECT_TRUE(fresh.toolBar()->actions().isEmpty());

    const QRegularExpression about(QStringLiteral(
        "^<h1>Testwin</h1><p>version: \\d{8}<br>revision: [0-9a-f]{40}<br>build date: "
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d</p><p>For tests.</p>$"));
    EXPECT_TRUE(about.match(fresh.aboutText()).hasMatch()) << fresh.aboutText().toStdString();
}

// The desktop's quit key closes the window through the File menu's Quit, in both programs.
TEST(FrameKeys, CtrlQQuits)
{
    TestWindow window;
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    const QList<QAction *> file = window.menuBar()->actions().at(0)->menu()->actions();
    ASSERT_FALSE(file.isEmpty());
    EXPECT_EQ(file.last()->text(), QStringLiteral("&Quit"));
    EXPECT_TRUE(file.last()->shortcuts().contains(QKeySequence(Qt::CTRL | Qt::Key_Q)));
    QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_FALSE(window.isVisible());
}

TEST(FrameLifetime, DestructionLogsFinished)
{
    LogCapture log;
    {
        TestWindow window;
    }
    EXPECT_EQ(log.messages(5), QStringList{QStringLiteral("Finished")});
}

// The bottom tab bar's current tab text.
QString frontBottomTab(QMainWindow &window)
{
    for (QTabBar *bar : window.findChildren<QTabBar *>()) {
        for (int i = 0; i < bar->count(); ++i) {
            if (bar->tabText(i) == QLatin1String("Log")) {
                return bar->tabText(bar->currentIndex());
            }
        }
    }
    return {};
}

TEST_F(Frame, ErrorsFromAnyThreadRaiseTheLogDockWarningsDoNot)
{
    window.resize(1200, 900);
    window.show();
    window.diagnosticStatus()->show();
    window.diagnosticStatus()->raise();
    flushEvents();
    ASSERT_EQ(frontBottomTab(window), QStringLiteral("Diagnostic status"));

    Log::Logger worker(Log::rootLogger(), QStringLiteral("worker"));
    std::thread([&worker] {
        worker.log(Log::Level::Warning, QStringLiteral("just a warning"));
    }).join();
    flushEvents();
    EXPECT_EQ(frontBottomTab(window), QStringLiteral("Diagnostic status"));

    std::thread([&worker] { worker.log(Log::Level::Error, QStringLiteral("disk full")); }).join();
    flushEvents();
    EXPECT_EQ(frontBottomTab(window), QStringLiteral("Log"));
    window.hide();
}

TEST_F(Frame, StatisticsGoToTheLogOnlyWithAStore)
{
    LogCapture log;
    window.showInversionStats();
    EXPECT_TRUE(log.messages(6).isEmpty());
    window.setDatastore(std::make_shared<Datastore>());
    window.showInversionStats();
    EXPECT_EQ(log.messages(6),
              QStringList{QStringLiteral(
                  "Inversion statistics report:\n"
                  "dist_name | file_name | rms_q10 | rms_q50 | rms_q90 | count | \n")});
}

// ---- Window setups ----

class WindowSetups : public Frame
{
protected:
    QString path(const char *name) const { return m_dir.filePath(QLatin1String(name)); }

    static void write(const QString &path, const QByteArray &content)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    static QVariantMap read(const QString &path)
    {
        const QVariantList documents = Toval::readYamlFile(path);
        return documents.isEmpty() ? QVariantMap() : documents.first().toMap();
    }

    QTemporaryDir m_dir;
    LogCapture log;
};

TEST_F(WindowSetups, RoundTripKeepsUnknownKeysAndWritesVersionTwo)
{
    write(path("in.windowsetup"), "version: 2\n"
                                  "future_section: {depth: [1, 2]}\n"
                                  "tessaro: {advancedControl: true}\n"
                                  "timeseries: [{type: opmode}]\n"
                                  "autosavesettings: false\n"
                                  "mainwindow: {stale: 1}\n");
    ASSERT_TRUE(window.restoreWindowSetupFile(path("in.windowsetup"), MainWindowBase::kAllParts));
    EXPECT_EQ(window.browser()->views().size(), 1);
    EXPECT_FALSE(window.autosaveAction()->isChecked());

    ASSERT_TRUE(window.storeWindowSetupFile(path("out.windowsetup")));
    const QVariantMap saved = read(path("out.windowsetup"));
    EXPECT_EQ(saved.value("version"), QVariant(2));
    EXPECT_EQ(saved.value("future_section").toMap().value("depth"), QVariant(QVariantList{1, 2}));
    EXPECT_EQ(saved.value("tessaro").toMap().value("advancedControl"), QVariant(true));
    EXPECT_EQ(saved.value("timeseries").toList().size(), 1);
    EXPECT_EQ(saved.value("autosavesettings"), QVariant(false));
    const QVariantMap mainWindow = saved.value("mainwindow").toMap();
    EXPECT_EQ(mainWindow.keys(),
              (QStringList{"geometry", "height", "maximized", "state", "width"}));
    EXPECT_EQ(mainWindow.value("width").toInt(), window.width());
    EXPECT_EQ(mainWindow.value("height").toInt(), window.height());
    for (const char *key : {"electrometersview", "diagnosticview", "electrometersplot",
                            "spectraView", "vargridview"}) {
        EXPECT_TRUE(saved.contains(QLatin1String(key))) << key;
    }

    // What was written restores a window to the same arrangement.
    TestWindow other;
    ASSERT_TRUE(other.restoreWindowSetupFile(path("out.windowsetup"), MainWindowBase::kAllParts));
    EXPECT_EQ(other.browser()->views().size(), 1);
    EXPECT_EQ(other.saveWindowSetup().value("mainwindow").toMap().value("state"),
              mainWindow.value("state"));
}

TEST_F(WindowSetups, VersionOneIsRefusedButRemembered)
{
    window.browser()->addOpmodePlot();
    write(path("old.windowsetup"), "version: 1\n"
                                   "timeseries: []\n"
                                   "autosavesettings: false\n"
                                   "tessaro: {selectedDatastore: 2}\n");
    ASSERT_TRUE(window.restoreWindowSetupFile(path("old.windowsetup"), MainWindowBase::kAllParts));
    EXPECT_EQ(log.messages(4),
              QStringList{QStringLiteral("User-interface configuration file is too old.")});
    EXPECT_EQ(window.browser()->views().size(), 1);
    EXPECT_FALSE(window.autosaveAction()->isChecked());

    const QVariantMap saved = window.saveWindowSetup();
    EXPECT_EQ(saved.value("version"), QVariant(2));
    EXPECT_EQ(saved.value("tessaro").toMap().value("selectedDatastore"), QVariant(2));
}

TEST_F(WindowSetups, EmptyFileIsAppliedAsACurrentEmptyMap)
{
    window.browser()->addOpmodePlot();
    write(path("empty.windowsetup"), "");
    ASSERT_TRUE(
        window.restoreWindowSetupFile(path("empty.windowsetup"), MainWindowBase::kAllParts));
    EXPECT_TRUE(window.browser()->views().isEmpty());
    EXPECT_TRUE(window.autosaveAction()->isChecked());
    EXPECT_TRUE(log.messages(4).isEmpty());
    // No geometry leaves the window as it is; only the missing state is noted.
    EXPECT_EQ(log.messages(7), (QStringList{QStringLiteral("Failed to restore window state. ")}));
}

TEST_F(WindowSetups, UnreadableOrBrokenFilesChangeNothing)
{
    window.browser()->addOpmodePlot();
    EXPECT_FALSE(
        window.restoreWindowSetupFile(path("missing.windowsetup"), MainWindowBase::kAllParts));
    const QByteArray broken = "timeseries: [unclosed\n";
    write(path("broken.windowsetup"), broken);
    EXPECT_FALSE(
        window.restoreWindowSetupFile(path("broken.windowsetup"), MainWindowBase::kAllParts));
    const QString yamlMessage = TestSupport::messageOf<Toval::YamlError>(
        [&] { Toval::readYaml(broken, QStringLiteral("broken.windowsetup")); });
    ASSERT_FALSE(yamlMessage.isEmpty());
    EXPECT_EQ(log.messages(4),
              (QStringList{QStringLiteral("Failed to open interface setup file '%1'")
                               .arg(path("missing.windowsetup")),
                           QStringLiteral("Failed to understand interface setup file '%1': %2")
                               .arg(path("broken.windowsetup"), yamlMessage)}));
    EXPECT_EQ(window.browser()->views().size(), 1);
    EXPECT_TRUE(window.lastWindowSetup().isEmpty());
}

TEST_F(WindowSetups, EachPartOfTheMaskRestoresOnlyItsPart)
{
    // A source window that differs from a fresh one in every part.
    TestWindow source;
    source.resize(700, 520);
    source.browser()->addOpmodePlot();
    source.autosaveAction()->setChecked(false);
    source.diagnosticStatus()->show();
    source.electrometersPlot()->restoreWindowSetup(
        QVariantMap{{"coefficients", QVariantList{"1.5", "2", "3", "4", "5", "6", "7", "8"}},
                    {"useCoefficients", true}});
    const QVariantMap setup = source.saveWindowSetup();

    const struct
    {
        int part;
        bool geometry, state, views, plots, autosave;
    } cases[] = {
        {MainWindowBase::kGeometryPart, true, false, false, false, false},
        {MainWindowBase::kStatePart, false, true, false, false, false},
        {MainWindowBase::kRecordViewsPart, false, false, true, false, false},
        {MainWindowBase::kTimeSeriesPart, false, false, false, true, false},
        {MainWindowBase::kAutosavePart, false, false, false, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.part);
        TestWindow target;
        target.autosaveAction()->setChecked(true);
        const QSize freshSize = target.size();
        target.restoreWindowSetup(setup, c.part);
        EXPECT_EQ(target.size() == QSize(700, 520), c.geometry || freshSize == QSize(700, 520));
        EXPECT_EQ(!target.diagnosticStatus()->isHidden(), c.state);
        EXPECT_EQ(target.electrometersPlot()->saveWindowSetup() ==
                      source.electrometersPlot()->saveWindowSetup(),
                  c.views);
        EXPECT_EQ(target.browser()->views().size(), c.plots ? 1 : 0);
        EXPECT_EQ(target.autosaveAction()->isChecked(), !c.autosave);
    }
}

// A window setup saved for other data: a spectrogram is added for every kind of the data the
// setup was not arranged for, and spectrograms whose colours the user did not choose follow
// the data as new ones do (the measurement window's live data); chosen colours stay.
TEST_F(WindowSetups, RestoredPlotsGetNewKindsAndUnchosenColoursFollowTheData)
{
    const QString kind = m_kind->hash;
    const auto spectrograms = [this] {
        QList<Tsb::SpectrogramView *> found;
        for (Tsb::View *view : window.browser()->views()) {
            if (auto *spectrogram = qobject_cast<Tsb::SpectrogramView *>(view)) {
                found.append(spectrogram);
            }
        }
        return found;
    };
    const struct
    {
        const char *name;
        QByteArray setup;
        int spectrograms;
        bool followsTheData;
    } cases[] = {
        {"colours_of_other_data",
         "version: 2\ntimeseries: [{type: spectrogram, settings: {spectra: [" + kind.toUtf8() +
             "], colorLower: 1.0, colorUpper: 2.0}}]\n",
         1, true},
        {"colours_chosen_by_hand",
         "version: 2\ntimeseries: [{type: spectrogram, settings: {spectra: [" + kind.toUtf8() +
             "], colorLower: 1.0, colorUpper: 2.0, colorLimitsByHand: true}}]\n",
         1, false},
        // Arranged for another kind only: the data's kind gets a spectrogram of its own.
        {"kind_the_setup_never_saw",
         "version: 2\ntimeseries: [{type: opmode}, {type: spectrogram, settings: {spectra: "
         "[Pother], colorLower: 1.0, colorUpper: 2.0}}]\n",
         2, true},
        // The kind was there when the setup was saved and the user gave it no plot.
        {"kind_left_out_by_the_user",
         "version: 2\nspectrumKinds: [" + kind.toUtf8() + "]\ntimeseries: [{type: opmode}]\n", 0,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write(path("in.windowsetup"), c.setup);
        ASSERT_TRUE(
            window.restoreWindowSetupFile(path("in.windowsetup"), MainWindowBase::kAllParts));
        const QList<Tsb::SpectrogramView *> shown = spectrograms();
        ASSERT_EQ(shown.size(), c.spectrograms);
        EXPECT_EQ(window.browser()->kindsInSpectrograms().contains(kind), c.spectrograms > 0);
        for (Tsb::SpectrogramView *view : shown) {
            if (!view->visibleSpectra().contains(kind)) {
                continue;
            }
            EXPECT_EQ(view->fitPending(), c.followsTheData);
            EXPECT_EQ(view->colorLimitsSetByHand(), !c.followsTheData);
        }
        // The next save names the data's kinds.
        EXPECT_EQ(window.saveWindowSetup().value(QStringLiteral("spectrumKinds")).toStringList(),
                  QStringList{kind});
    }
}

TEST_F(WindowSetups, StateOfAWindowWithOtherDocksRestoresTheKnownOnes)
{
    QMainWindow stranger;
    stranger.setCentralWidget(new QWidget);
    for (const char *name : {"diagnosticStatus", "someOtherDock"}) {
        auto *dock = new QDockWidget(QLatin1String(name), &stranger);
        dock->setObjectName(QLatin1String(name));
        stranger.addDockWidget(Qt::RightDockWidgetArea, dock);
    }
    const QVariantMap setup{
        {"version", 2},
        {"mainwindow", QVariantMap{{"state", QString::fromLatin1(stranger.saveState(2).toHex())}}}};
    window.restoreWindowSetup(setup, MainWindowBase::kStatePart);
    EXPECT_FALSE(window.diagnosticStatus()->isHidden());
    EXPECT_EQ(window.dockWidgetArea(window.diagnosticStatus()), Qt::RightDockWidgetArea);
    EXPECT_TRUE(log.messages(7).isEmpty());
}

TEST_F(WindowSetups, RestoreLayoutChecksTheFileBeforeRemovingPlots)
{
    QSettings settings(path("test.conf"), QSettings::IniFormat);
    window.setSettings(&settings);
    window.browser()->addOpmodePlot();
    window.autosaveAction()->setChecked(false);

    window.dialogAnswer = QString();
    window.restoreGuiAskFile();
    TestSupport::settleFileJobs();
    EXPECT_EQ(window.browser()->views().size(), 1);

    write(path("broken.windowsetup"), "mainwindow: [\n");
    window.dialogAnswer = path("broken.windowsetup");
    window.restoreGuiAskFile();
    TestSupport::settleFileJobs();
    EXPECT_EQ(window.browser()->views().size(), 1);
    EXPECT_FALSE(window.autosaveAction()->isChecked());
    EXPECT_EQ(settings.value("windowsetuppath").toString(), m_dir.path());

    write(path("old.windowsetup"), "version: 1\n");
    window.dialogAnswer = path("old.windowsetup");
    window.restoreGuiAskFile();
    TestSupport::settleFileJobs();
    EXPECT_EQ(window.browser()->views().size(), 1);

    write(path("good.windowsetup"), "version: 2\nautosavesettings: false\n"
                                    "timeseries: [{type: opmode}, {type: opmode}]\n");
    window.dialogAnswer = path("good.windowsetup");
    window.restoreGuiAskFile();
    TestSupport::settleFileJobs();
    EXPECT_EQ(window.askedFolder, m_dir.path());
    EXPECT_EQ(window.browser()->views().size(), 2);
    // The file's own flag wins over the check the slot made first.
    EXPECT_FALSE(window.autosaveAction()->isChecked());
}

TEST_F(WindowSetups, LayoutCopyLeavesTheOwnPathForTheNextSave)
{
    QSettings settings(path("test.conf"), QSettings::IniFormat);
    window.setSettings(&settings);
    window.storeGuiNow();
    TestSupport::settleFileJobs();
    EXPECT_TRUE(QDir(m_dir.path()).entryList(QDir::Files).filter(".windowsetup").isEmpty());

    ASSERT_TRUE(QDir(m_dir.path()).mkdir("copies"));
    window.setWindowSetupPath(path("own.windowsetup"));
    window.dialogAnswer = path("copies/backup");
    window.storeGuiCopy();
    TestSupport::settleFileJobs();
    EXPECT_TRUE(QFile::exists(path("copies/backup")));
    EXPECT_EQ(settings.value("windowsetuppath").toString(), path("copies"));
    EXPECT_FALSE(QFile::exists(path("own.windowsetup")));

    window.storeGuiNow();
    TestSupport::settleFileJobs();
    EXPECT_TRUE(QFile::exists(path("own.windowsetup")));
}

TEST_F(WindowSetups, FailedWriteKeepsTheOldFileAndIsLogged)
{
    const QString target = path("no-such-folder/x.windowsetup");
    QString expectedError;
    ASSERT_FALSE(Toval::writeFileAtomically(target, "x", &expectedError));
    EXPECT_FALSE(window.storeWindowSetupFile(target));
    EXPECT_EQ(log.messages(4),
              QStringList{QStringLiteral("Failed to write interface setup file '%1': %2")
                              .arg(target, expectedError)});

    // A folder in the file's place cannot be replaced; the folder stays.
    ASSERT_TRUE(QDir(m_dir.path()).mkdir("taken.windowsetup"));
    EXPECT_FALSE(window.storeWindowSetupFile(path("taken.windowsetup")));
    EXPECT_TRUE(QFileInfo(path("taken.windowsetup")).isDir());
    EXPECT_TRUE(QDir(m_dir.path()).entryList(QDir::Files).isEmpty());
}

// The arrangement the built-in default describes, laid out on the frame. A test below writes
// what the frame saves from it to <build>/default-window-setup; resources/default-window-setup
// is a copy of that file.
void layOutDefaultArrangement(TestWindow &window)
{
    window.resize(1334, 964);
    window.move(0, 0);
    window.show();
    for (QDockWidget *dock :
         {static_cast<QDockWidget *>(window.electrometersView()),
          static_cast<QDockWidget *>(window.electrometersPlot()),
          static_cast<QDockWidget *>(window.diagnosticView()), window.recordFormDock(),
          static_cast<QDockWidget *>(window.spectraView()), window.commentDock(),
          static_cast<QDockWidget *>(window.diagnosticStatus()),
          static_cast<QDockWidget *>(window.logDock())}) {
        dock->show();
    }
    window.reportView()->hide();
    window.varGridView()->hide();
    window.electrometersView()->raise();
    window.logDock()->raise();
    flushEvents();
    // The left area is wide enough for the whole titles of its tabbed docks.
    int leftWidth = 349;
    for (QTabBar *bar : window.findChildren<QTabBar *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (bar->isVisible() && bar->geometry().right() < window.centralWidget()->x()) {
            leftWidth = std::max(leftWidth, bar->sizeHint().width());
        }
    }
    window.resizeDocks({window.electrometersView(), window.recordFormDock()}, {leftWidth, 282},
                       Qt::Horizontal);
    window.resizeDocks({window.logDock()}, {242}, Qt::Vertical);
    flushEvents();
}

TEST_F(WindowSetups, LaidOutDefaultArrangementIsWrittenForTheResource)
{
    TestWindow laidOut;
    layOutDefaultArrangement(laidOut);
    QVariantMap setup = laidOut.saveWindowSetup();
    for (const char *key : {"timeseries", "spectraView", "vargridview"}) {
        setup.remove(QLatin1String(key));
    }
    // No geometry: one saved on this screen is refused on a screen of another width, and the
    // frame sizes a first window from the screen it opens on.
    QVariantMap mainWindow = setup.value("mainwindow").toMap();
    mainWindow.remove("geometry");
    setup.insert("mainwindow", mainWindow);
    setup.insert("autosavesettings", true);
    setup.insert("tessaro", QVariantMap{{"advancedControl", false}, {"selectedDatastore", 1}});
    QFile file(QStringLiteral(TESSARO_BINARY_DIR "/default-window-setup"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(Toval::writeYaml(setup));
    laidOut.hide();
}

TEST_F(WindowSetups, BuiltInDefaultShowsWholeDockTabTitles)
{
    // Larger than the test screen, so the arrangement alone is restored, not the size: the
    // default window on a 1366x768 screen, and a larger one; arranged before the window shows
    // (as the viewer's constructor does) and after.
    for (const bool beforeShow : {true, false}) {
        for (const QSize &size : {QSize(1229, 691), QSize(1334, 964)}) {
            SCOPED_TRACE(size.width());
            SCOPED_TRACE(beforeShow);
            TestWindow sized;
            sized.resize(size);
            if (!beforeShow) {
                sized.show();
            }
            ASSERT_TRUE(sized.restoreWindowSetupFile(QStringLiteral(":default-window-setup"),
                                                     MainWindowBase::kDefaultLayoutParts));
            sized.show();
            flushEvents();
            const DockTabs tabs = dockTabs(sized);
            EXPECT_EQ(tabs.titles,
                      (QStringList{"Comment list", "Diagnostic status", "Electrometer signal plot",
                                   "Electrometer signals", "Log"}));
            EXPECT_EQ(tabs.elided, QStringList());
            EXPECT_EQ(elidedDockTitles(sized), QStringList());
            sized.hide();
        }
    }
}

TEST_F(WindowSetups, BuiltInDefaultArrangesTheDocksAndKeepsPlotsAndSize)
{
    window.setGeometry(10, 10, 780, 580);
    window.show();
    window.browser()->addOpmodePlot();
    window.autosaveAction()->setChecked(false);
    window.restoreDefaultGui();
    flushEvents();
    EXPECT_TRUE(log.messages(4).isEmpty());
    EXPECT_TRUE(log.messages(7).isEmpty());
    EXPECT_EQ(window.size(), QSize(780, 580)) << "a size that fits the screen stays";
    EXPECT_EQ(window.browser()->views().size(), 1);
    EXPECT_FALSE(window.autosaveAction()->isChecked());

    // Below laptop width one side column: the right column's docks below the electrometer
    // docks, as tabs with the record variable list, whose least height would otherwise set the
    // height of the docks below the plots.
    EXPECT_EQ(window.dockWidgetArea(window.electrometersView()), Qt::LeftDockWidgetArea);
    EXPECT_EQ(window.tabifiedDockWidgets(window.electrometersView()),
              QList<QDockWidget *>{window.electrometersPlot()});
    EXPECT_EQ(window.dockWidgetArea(window.recordFormDock()), Qt::LeftDockWidgetArea);
    EXPECT_EQ(window.dockWidgetArea(window.diagnosticView()), Qt::LeftDockWidgetArea);
    QList<QDockWidget *> tabs = window.tabifiedDockWidgets(window.spectraView());
    std::sort(tabs.begin(), tabs.end());
    QList<QDockWidget *> expectedTabs{window.recordFormDock(), window.diagnosticView()};
    std::sort(expectedTabs.begin(), expectedTabs.end());
    EXPECT_EQ(tabs, expectedTabs);
    EXPECT_LT(window.electrometersView()->y(), window.spectraView()->y());
    EXPECT_FALSE(window.spectraView()->visibleRegion().isEmpty()) << "the spectra in front";
    for (QDockWidget *dock : {static_cast<QDockWidget *>(window.logDock()), window.commentDock(),
                              static_cast<QDockWidget *>(window.diagnosticStatus())}) {
        EXPECT_EQ(window.dockWidgetArea(dock), Qt::BottomDockWidgetArea);
        EXPECT_FALSE(dock->isHidden()) << dock->objectName().toStdString();
    }
    EXPECT_TRUE(window.reportView()->isHidden());
    EXPECT_TRUE(window.varGridView()->isHidden());
    EXPECT_EQ(frontBottomTab(window), QStringLiteral("Log"));
    EXPECT_EQ(window.toolBarArea(window.toolBar()), Qt::TopToolBarArea);

    // From laptop width two columns, as the built-in setup holds them.
    window.resize(1334, 964);
    ASSERT_TRUE(window.restoreWindowSetupFile(QStringLiteral(":default-window-setup"),
                                              MainWindowBase::kDefaultLayoutParts));
    flushEvents();
    EXPECT_EQ(window.dockWidgetArea(window.electrometersView()), Qt::LeftDockWidgetArea);
    EXPECT_EQ(window.dockWidgetArea(window.diagnosticView()), Qt::LeftDockWidgetArea);
    EXPECT_EQ(window.tabifiedDockWidgets(window.electrometersView()),
              QList<QDockWidget *>{window.electrometersPlot()});
    EXPECT_EQ(window.dockWidgetArea(window.recordFormDock()), Qt::RightDockWidgetArea);
    EXPECT_EQ(window.dockWidgetArea(window.spectraView()), Qt::RightDockWidgetArea);
    EXPECT_LT(window.recordFormDock()->y(), window.spectraView()->y());
    EXPECT_LT(window.electrometersView()->y(), window.diagnosticView()->y());
    EXPECT_EQ(frontBottomTab(window), QStringLiteral("Log"));
    window.hide();

    // Its own keys, as a measurement window reads them.
    QFile resource(QStringLiteral(":default-window-setup"));
    ASSERT_TRUE(resource.open(QIODevice::ReadOnly));
    const QVariantMap setup = Toval::readYaml(resource.readAll()).value(0).toMap();
    EXPECT_EQ(setup.value("version"), QVariant(2));
    EXPECT_EQ(setup.value("tessaro"),
              QVariant(QVariantMap{{"advancedControl", false}, {"selectedDatastore", 1}}));
    EXPECT_FALSE(setup.contains("timeseries"));
}

// ---- The window on its screen ----

// A geometry as saveGeometry writes it, with the screen width it was saved on replaced.
QByteArray geometrySavedOnScreenOfWidth(QWidget &window, qint32 screenWidth)
{
    QByteArray geometry = window.saveGeometry();
    // Magic, version, frame and normal geometry, screen number, maximized and full-screen flags
    // come before the width.
    constexpr int kScreenWidthOffset = 4 + 2 + 2 + 16 + 16 + 4 + 1 + 1;
    QDataStream stream(&geometry, QIODevice::ReadWrite);
    stream.device()->seek(kScreenWidthOffset);
    stream << screenWidth;
    return geometry;
}

TEST_F(WindowSetups, FirstWindowAndTheBuiltInDefaultFitTheScreen)
{
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    TestWindow fresh;
    EXPECT_EQ(fresh.geometry(), WindowGeometry::defaultGeometry(available));
    ASSERT_TRUE(fresh.restoreWindowSetupFile(QStringLiteral(":default-window-setup"),
                                             MainWindowBase::kAllParts));
    EXPECT_EQ(fresh.geometry(), WindowGeometry::defaultGeometry(available));
    EXPECT_FALSE(log.messages(7).contains(QStringLiteral("Failed to restore window geometry.")));
    QFile resource(QStringLiteral(":default-window-setup"));
    ASSERT_TRUE(resource.open(QIODevice::ReadOnly));
    EXPECT_FALSE(Toval::readYaml(resource.readAll())
                     .value(0)
                     .toMap()
                     .value("mainwindow")
                     .toMap()
                     .contains("geometry"));
}

TEST_F(WindowSetups, SavedGeometryIsKeptOnlyWhereTheScreenCanShowIt)
{
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect fallback = WindowGeometry::defaultGeometry(available);
    TestWindow source;
    const struct
    {
        const char *what;
        QRect geometry;
        qint32 screenWidth; // 0: the screen it is restored on
        bool kept;
    } cases[] = {
        {"fits", QRect(20, 20, 700, 520), 0, true},
        {"saved on a wider screen", QRect(20, 20, 700, 520), 1920, false},
        {"larger than the screen", QRect(0, 0, 1337, 967), 0, false},
        {"too small to use", QRect(10, 10, 300, 200), 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        source.setGeometry(c.geometry);
        const QByteArray saved = c.screenWidth ? geometrySavedOnScreenOfWidth(source, c.screenWidth)
                                               : source.saveGeometry();
        TestWindow target;
        const QVariantMap setup{
            {"version", 2},
            {"mainwindow", QVariantMap{{"geometry", QString::fromLatin1(saved.toHex())}}}};
        target.restoreWindowSetup(setup, MainWindowBase::kGeometryPart);
        EXPECT_EQ(target.geometry(), c.kept ? c.geometry : fallback);
    }
}

TEST_F(WindowSetups, RestoreDefaultLayoutMendsABadSizeAndKeepsAGoodOne)
{
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    window.setGeometry(10, 10, 300, 200);
    window.restoreDefaultGui();
    EXPECT_EQ(window.geometry(), WindowGeometry::defaultGeometry(available));
    window.setGeometry(30, 30, 700, 500);
    window.restoreDefaultGui();
    EXPECT_EQ(window.geometry(), QRect(30, 30, 700, 500));
}

TEST_F(WindowSetups, BuiltInDefaultGivesTheBrowserAndThePlotTheRoom)
{
    window.resize(1334, 964);
    window.show();
    ASSERT_TRUE(window.restoreWindowSetupFile(QStringLiteral(":default-window-setup"),
                                              MainWindowBase::kDefaultLayoutParts));
    flushEvents();
    EXPECT_GE(window.centralWidget()->width(), window.width() * 4 / 10);
    EXPECT_GE(window.centralWidget()->height(), window.height() / 2);
    // The form takes the few lines it needs, the distribution plot the rest of the column.
    EXPECT_LT(window.recordFormDock()->height() * 2, window.spectraView()->height());
    EXPECT_GE(window.spectraView()->width(), 290);
    window.hide();
}

// The width of the widest shown dock of a side of the window; 0 when none.
int sideColumnWidth(const MainWindowBase &window, Qt::DockWidgetArea area)
{
    int widest = 0;
    for (QDockWidget *dock : window.findChildren<QDockWidget *>()) {
        // A dock behind another tab is parked outside the window with an old size.
        if (dock->isVisible() && !dock->isFloating() && window.dockWidgetArea(dock) == area &&
            dock->geometry().intersects(window.rect())) {
            widest = std::max(widest, dock->width());
        }
    }
    return widest;
}

// A layout autosaved in a large window (two wide side columns) restored in a small one squeezed
// the browser to a strip and cut the titles: it is fitted to the small window as the built-in
// arrangement would be, and the user is told so.
TEST_F(WindowSetups, ALayoutFromALargerWindowIsFittedToASmallOne)
{
    window.resize(1900, 1000);
    window.show();
    ASSERT_TRUE(window.restoreWindowSetupFile(QStringLiteral(":default-window-setup"),
                                              MainWindowBase::kDefaultLayoutParts));
    flushEvents();
    ASSERT_GT(sideColumnWidth(window, Qt::RightDockWidgetArea), 0);
    ASSERT_TRUE(window.storeWindowSetupFile(path("large.windowsetup")));
    window.hide();

    TestWindow small;
    small.resize(1000, 560);
    small.show();
    // The viewer restores everything but the geometry; a restore before the window shows waits
    // for it.
    ASSERT_TRUE(
        small.restoreWindowSetupFile(path("large.windowsetup"), MainWindowBase::kAllButGeometry));
    flushEvents();
    flushEvents();
    // As much room for the browser as the built-in arrangement gives it at this size.
    TestWindow reference;
    reference.resize(1000, 560);
    reference.show();
    ASSERT_TRUE(reference.restoreWindowSetupFile(QStringLiteral(":default-window-setup"),
                                                 MainWindowBase::kDefaultLayoutParts));
    flushEvents();
    flushEvents();
    EXPECT_GE(small.centralWidget()->width(), reference.centralWidget()->width() - 4)
        << small.centralWidget()->width() << " of " << small.width();
    reference.hide();
    EXPECT_EQ(sideColumnWidth(small, Qt::RightDockWidgetArea), 0);
    EXPECT_GT(sideColumnWidth(small, Qt::LeftDockWidgetArea), 0);
    EXPECT_EQ(log.messages(Log::levelNumber(Log::Level::Notice))
                  .filter(QStringLiteral("The saved layout was made for a larger window"))
                  .size(),
              1);
    small.hide();

    // Restored into a window as large as the one it was saved in, it stays as it was.
    TestWindow same;
    same.resize(1900, 1000);
    same.show();
    ASSERT_TRUE(
        same.restoreWindowSetupFile(path("large.windowsetup"), MainWindowBase::kAllButGeometry));
    flushEvents();
    flushEvents();
    EXPECT_GT(sideColumnWidth(same, Qt::RightDockWidgetArea), 0);
    EXPECT_EQ(log.messages(Log::levelNumber(Log::Level::Notice))
                  .filter(QStringLiteral("The saved layout was made for a larger window"))
                  .size(),
              1);
    same.hide();
}

// A layout fitted to a small window was autosaved fitted: the next start on the large screen
// opened the cramped arrangement without a word. The fitted window saves the layout as it was
// arranged, and the large window opens it so; once the user moves a dock in the small window,
// that arrangement is the one saved.
TEST_F(WindowSetups, ALayoutFittedToASmallWindowIsSavedAsItWasArranged)
{
    window.resize(1900, 1000);
    window.show();
    ASSERT_TRUE(window.restoreWindowSetupFile(QStringLiteral(":default-window-setup"),
                                              MainWindowBase::kDefaultLayoutParts));
    flushEvents();
    const int left = sideColumnWidth(window, Qt::LeftDockWidgetArea);
    const int right = sideColumnWidth(window, Qt::RightDockWidgetArea);
    ASSERT_GT(right, 0);
    // A plot as high as the large window's browser, which the small one's fit makes lower.
    window.browser()->addElectrometerPlot(1);
    window.browser()->views().front()->setFixedHeight(600);
    flushEvents();
    ASSERT_TRUE(window.storeWindowSetupFile(path("large.windowsetup")));
    window.hide();
    const QVariant arranged = read(path("large.windowsetup")).value(QStringLiteral("mainwindow"));
    const QVariant plots = read(path("large.windowsetup")).value(QStringLiteral("timeseries"));

    for (const int parts : {MainWindowBase::kAllButGeometry, MainWindowBase::kAllParts}) {
        SCOPED_TRACE(parts == MainWindowBase::kAllParts ? "with geometry" : "without geometry");
        TestWindow small;
        small.resize(1000, 560);
        small.show();
        ASSERT_TRUE(small.restoreWindowSetupFile(path("large.windowsetup"), parts));
        flushEvents();
        flushEvents();
        ASSERT_EQ(sideColumnWidth(small, Qt::RightDockWidgetArea), 0) << "not fitted";
        ASSERT_LT(small.browser()->views().front()->height(), 600) << "plot not fitted";
        // An autosave of the small window, and a second one.
        ASSERT_TRUE(small.storeWindowSetupFile(path("autosaved.windowsetup")));
        flushEvents();
        ASSERT_TRUE(small.storeWindowSetupFile(path("autosaved.windowsetup")));
        EXPECT_EQ(read(path("autosaved.windowsetup")).value(QStringLiteral("mainwindow")),
                  arranged);
        EXPECT_EQ(read(path("autosaved.windowsetup")).value(QStringLiteral("timeseries")), plots);
        small.hide();

        TestWindow large;
        large.resize(1900, 1000);
        large.show();
        ASSERT_TRUE(large.restoreWindowSetupFile(path("autosaved.windowsetup"),
                                                 MainWindowBase::kAllButGeometry));
        flushEvents();
        flushEvents();
        EXPECT_NEAR(sideColumnWidth(large, Qt::LeftDockWidgetArea), left, 2);
        EXPECT_NEAR(sideColumnWidth(large, Qt::RightDockWidgetArea), right, 2);
        EXPECT_EQ(large.browser()->views().front()->height(), 600);
        large.hide();
    }

    // The user arranges the fitted window: the arrangement is the user's now.
    TestWindow small;
    small.resize(1000, 560);
    small.show();
    ASSERT_TRUE(
        small.restoreWindowSetupFile(path("large.windowsetup"), MainWindowBase::kAllButGeometry));
    flushEvents();
    flushEvents();
    small.addDockWidget(Qt::RightDockWidgetArea, small.electrometersView());
    flushEvents();
    ASSERT_TRUE(small.storeWindowSetupFile(path("moved.windowsetup")));
    EXPECT_NE(read(path("moved.windowsetup")).value(QStringLiteral("mainwindow")), arranged);
    small.hide();
}

// A first run on a small screen, with no layout file yet, arranged the built-in layout for the
// small window (one side column) and autosaved that arrangement: the next run on a large screen
// opened it cramped. The small window saves the built-in arrangement, which each window arranges
// for itself, until the user moves a dock; then it saves the user's arrangement.
TEST_F(WindowSetups, AFirstRunInASmallWindowLeavesALargeOneItsOwnArrangement)
{
    const QString builtIn = QStringLiteral(":default-window-setup");
    const auto sizeOfTheNotice = [this] {
        return log.messages(Log::levelNumber(Log::Level::Notice))
            .filter(QStringLiteral("The saved layout was made for a larger window"))
            .size();
    };
    // What a first run arranges in a large window.
    TestWindow reference;
    reference.resize(1900, 1000);
    reference.show();
    ASSERT_TRUE(reference.restoreWindowSetupFile(builtIn, MainWindowBase::kAllParts));
    flushEvents();
    flushEvents();
    const int left = sideColumnWidth(reference, Qt::LeftDockWidgetArea);
    const int right = sideColumnWidth(reference, Qt::RightDockWidgetArea);
    ASSERT_GT(right, 0);
    reference.hide();
    QVariantMap builtInSetup;
    QString warning;
    ASSERT_TRUE(WindowSetupFiles::readFile(builtIn, &builtInSetup, &warning));
    const QVariant builtInSection = builtInSetup.value(QStringLiteral("mainwindow"));
    ASSERT_TRUE(builtInSection.isValid());

    // The measurement window loads a setup without a layout file once it is shown; the viewer
    // restores the built-in arrangement before it shows; the user restores it by hand.
    const struct
    {
        const char *what;
        bool beforeShow;
        std::function<bool(TestWindow &)> restore;
    } firstRuns[] = {
        {"setup without a layout file", false,
         [&](TestWindow &w) {
             return w.restoreWindowSetupFile(builtIn, MainWindowBase::kAllParts);
         }},
        {"viewer starting", true,
         [](TestWindow &w) {
             w.restoreDefaultGui();
             return true;
         }},
        {"Restore default layout", false,
         [](TestWindow &w) {
             w.restoreDefaultGui();
             return true;
         }},
    };
    for (const auto &run : firstRuns) {
        SCOPED_TRACE(run.what);
        int plotHeight = 0;
        const int noticesBefore = sizeOfTheNotice();
        {
            TestWindow small;
            small.resize(1000, 560);
            if (!run.beforeShow) {
                small.show();
            }
            ASSERT_TRUE(run.restore(small));
            small.show();
            flushEvents();
            flushEvents();
            ASSERT_EQ(sideColumnWidth(small, Qt::RightDockWidgetArea), 0) << "one side column";
            small.browser()->addElectrometerPlot(1);
            flushEvents();
            plotHeight = small.browser()->views().value(0)->height();
            // An autosave, and another after the window was made a little larger.
            ASSERT_TRUE(small.storeWindowSetupFile(path("first.windowsetup")));
            EXPECT_EQ(read(path("first.windowsetup")).value(QStringLiteral("mainwindow")),
                      builtInSection);
            small.resize(1020, 580);
            flushEvents();
            ASSERT_TRUE(small.storeWindowSetupFile(path("first.windowsetup")));
            EXPECT_EQ(read(path("first.windowsetup")).value(QStringLiteral("mainwindow")),
                      builtInSection);
            small.hide();
        }
        for (const int parts : {MainWindowBase::kAllButGeometry, MainWindowBase::kAllParts}) {
            TestWindow large;
            large.resize(1900, 1000);
            large.show();
            ASSERT_TRUE(large.restoreWindowSetupFile(path("first.windowsetup"), parts));
            flushEvents();
            flushEvents();
            EXPECT_EQ(large.size(), QSize(1900, 1000));
            EXPECT_NEAR(sideColumnWidth(large, Qt::LeftDockWidgetArea), left, 2);
            EXPECT_NEAR(sideColumnWidth(large, Qt::RightDockWidgetArea), right, 2);
            EXPECT_EQ(large.dockWidgetArea(large.spectraView()), Qt::RightDockWidgetArea);
            // The plot sized in the small window fills the larger browser, as a first run's do.
            ASSERT_EQ(large.browser()->views().size(), 1);
            EXPECT_GT(large.browser()->views().front()->height(), plotHeight + 100);
            large.hide();
        }
        // Opened in the small window again, it is arranged as at first, without a notice.
        TestWindow again;
        again.resize(1000, 560);
        again.show();
        ASSERT_TRUE(again.restoreWindowSetupFile(path("first.windowsetup"),
                                                 MainWindowBase::kAllButGeometry));
        flushEvents();
        flushEvents();
        EXPECT_EQ(sideColumnWidth(again, Qt::RightDockWidgetArea), 0);
        EXPECT_EQ(sizeOfTheNotice(), noticesBefore);

        // The user arranges the small window: that arrangement is the one saved.
        again.addDockWidget(Qt::RightDockWidgetArea, again.electrometersView());
        flushEvents();
        ASSERT_TRUE(again.storeWindowSetupFile(path("moved.windowsetup")));
        EXPECT_NE(read(path("moved.windowsetup")).value(QStringLiteral("mainwindow")),
                  builtInSection);
        again.hide();
    }
}

// On a laptop screen (a window of 1229 x 691 on 1366 x 768) the built-in arrangement's two
// columns leave the browser less than 58 % of the width: every layout restored there, the
// built-in one saved on the same screen included, was said to be made for a larger window and
// arranged again at each start. A layout that leaves the browser as much as the built-in one
// stays as it was saved, without a notice.
TEST_F(WindowSetups, ALayoutSavedOnALaptopScreenStaysAsItWasThere)
{
    const QSize laptop(1229, 691);
    window.resize(laptop);
    window.show();
    ASSERT_TRUE(window.restoreWindowSetupFile(QStringLiteral(":default-window-setup"),
                                              MainWindowBase::kDefaultLayoutParts));
    flushEvents();
    ASSERT_GT(sideColumnWidth(window, Qt::RightDockWidgetArea), 0);
    // The user widens the left column a little.
    window.resizeDocks({window.electrometersView()},
                       {sideColumnWidth(window, Qt::LeftDockWidgetArea) + 20}, Qt::Horizontal);
    flushEvents();
    const int left = sideColumnWidth(window, Qt::LeftDockWidgetArea);
    const int right = sideColumnWidth(window, Qt::RightDockWidgetArea);
    ASSERT_TRUE(window.storeWindowSetupFile(path("laptop.windowsetup")));
    window.hide();

    TestWindow again;
    again.resize(laptop);
    again.show();
    ASSERT_TRUE(
        again.restoreWindowSetupFile(path("laptop.windowsetup"), MainWindowBase::kAllButGeometry));
    flushEvents();
    flushEvents();
    EXPECT_NEAR(sideColumnWidth(again, Qt::LeftDockWidgetArea), left, 2);
    EXPECT_NEAR(sideColumnWidth(again, Qt::RightDockWidgetArea), right, 2);
    EXPECT_EQ(log.messages(Log::levelNumber(Log::Level::Notice))
                  .filter(QStringLiteral("The saved layout was made for a larger window"))
                  .size(),
              0);
    EXPECT_EQ(again.statusBar()->currentMessage(), QString());
    again.hide();
}

// Each shown distribution plot of the window, and its title, lies whole within the width of the
// dock's view, which does not scroll sideways.
void expectWholeDistributionPlots(const TestWindow &window, int expectedPlots)
{
    auto *scrollArea = window.spectraView()->findChild<QScrollArea *>();
    ASSERT_NE(scrollArea, nullptr);
    EXPECT_FALSE(scrollArea->horizontalScrollBar()->isVisible());
    const QWidget *viewport = scrollArea->viewport();
    int shown = 0;
    for (RecordViews::ResultPlot *plot : window.spectraView()->plots()) {
        if (!plot->isVisible()) {
            continue;
        }
        ++shown;
        SCOPED_TRACE(plot->title().text().toStdString());
        const QRect plotRect(plot->mapTo(viewport, QPoint(0, 0)), plot->size());
        EXPECT_GE(plotRect.left(), 0);
        EXPECT_LE(plotRect.right(), viewport->width() - 1);
        const QwtTextLabel *label = plot->titleLabel();
        const QRect title(label->mapTo(viewport, QPoint(0, 0)), label->size());
        EXPECT_GE(title.left(), 0);
        EXPECT_LE(title.right(), viewport->width() - 1);
        EXPECT_GE(title.width(), RecordViews::wholeTitleWidth(*plot));
    }
    EXPECT_EQ(shown, expectedPlots);
}

// A layout saved at 1920x1080 and opened at 1024x600 (a window of 921x540) put the distribution
// plots of a record with two spectra side by side in a dock too short for either: the view
// scrolled both ways, the second plot and its title cut at the dock's edge. Whatever the fitted
// layout gives the dock, each plot and its title read whole across.
TEST_F(WindowSetups, ALayoutFromALargeScreenShowsWholeDistributionPlotsOnASmallOne)
{
    const auto withTwoKinds = [](TestWindow &target, const std::shared_ptr<Datastore> &store) {
        UiInfo::DataDescription description;
        description.metadata = FollowCases::metadata();
        const SpectMath::SpectrumInfoPointer negative = RecordFixture::kind("ions neg", "N");
        const SpectMath::SpectrumInfoPointer positive = RecordFixture::kind("ions pos", "P");
        description.spectra = {negative, positive};
        target.uiInfo()->setDataDescription(description);
        target.setBrowsingEnabled(true);
        target.stores.insert(kBlock, store);
        target.setDatastore(store);
        return SpectMath::SpectrumPointerList{RecordFixture::spectrum(negative, 800.0),
                                              RecordFixture::spectrum(positive, 1000.0)};
    };
    // The docks of a small screen are sized in the desktop's font (9 pt, a line of 17 px under
    // X), not in the offscreen platform's 12 pt.
    const QFont saved = QApplication::font();
    QFont desktop = saved;
    desktop.setPointSize(9);
    QApplication::setFont(desktop);
    const auto restoreFont = qScopeGuard([&saved] { QApplication::setFont(saved); });
    auto store = std::make_shared<Datastore>();
    const SpectMath::SpectrumPointerList spectra = withTwoKinds(window, store);
    const RecordPointer record = add(*store, kBlock, 0);
    auto result = std::make_shared<SpectMath::SpectrumRecord>();
    result->head = record->head;
    result->spectra = spectra;
    store->replaceSpectra(result);

    window.resize(1800, 1000);
    window.show();
    ASSERT_TRUE(window.restoreWindowSetupFile(QStringLiteral(":default-window-setup"),
                                              MainWindowBase::kDefaultLayoutParts));
    window.showRecord(record);
    flushEvents();
    expectWholeDistributionPlots(window, 2);
    ASSERT_TRUE(window.storeWindowSetupFile(path("large.windowsetup")));
    window.hide();

    for (const QSize &size : {QSize(921, 540), QSize(1229, 691)}) {
        SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
        TestWindow small;
        withTwoKinds(small, store);
        small.resize(size);
        small.show();
        ASSERT_TRUE(small.restoreWindowSetupFile(path("large.windowsetup"),
                                                 MainWindowBase::kAllButGeometry));
        small.showRecord(record);
        flushEvents();
        flushEvents();
        expectWholeDistributionPlots(small, 2);
        if (size.width() == 921) {
            // The notice reads whole in the status bar.
            const QStatusBar *bar = small.statusBar();
            EXPECT_EQ(
                bar->currentMessage(),
                QStringLiteral("Layout fitted to this smaller window (Window > Restore default "
                               "layout gives the built-in one)."));
            EXPECT_LE(bar->fontMetrics().horizontalAdvance(bar->currentMessage()),
                      bar->width() - 18);
            EXPECT_TRUE(bar->toolTip().isEmpty());
            TestSupport::savePicture(small, QStringLiteral("main_window_large_layout_at_921x540"));
        }
        small.hide();
    }
}

// The selected-record form holds a few lines: a window made taller (a screen larger than the
// one the layout was made on, a maximised window) gives the room to the distribution plots
// below it, not to the form's empty space.
TEST_F(WindowSetups, ATallerWindowGivesItsHeightToThePlotsNotToTheRecordForm)
{
    window.resize(1334, 640);
    window.show();
    ASSERT_TRUE(window.restoreWindowSetupFile(QStringLiteral(":default-window-setup"),
                                              MainWindowBase::kDefaultLayoutParts));
    flushEvents();
    flushEvents();
    ASSERT_EQ(window.dockWidgetArea(window.recordFormDock()), Qt::RightDockWidgetArea);
    ASSERT_EQ(window.dockWidgetArea(window.spectraView()), Qt::RightDockWidgetArea);
    const int form = window.recordFormDock()->height();
    const int plots = window.spectraView()->height();
    // Docked anew without a size, the dock asks for no more than that either.
    EXPECT_LE(window.recordFormDock()->sizeHint().height(), form);
    window.resize(1334, 1000);
    flushEvents();
    flushEvents();
    EXPECT_EQ(window.recordFormDock()->height(), form);
    EXPECT_GT(window.spectraView()->height(), plots + 300);
    TestSupport::savePicture(window, QStringLiteral("frame_made_taller"));
    // Smaller again, the plots give the room back.
    window.resize(1334, 640);
    flushEvents();
    flushEvents();
    EXPECT_EQ(window.recordFormDock()->height(), form);
    EXPECT_EQ(window.spectraView()->height(), plots);
    // The user may still make the form taller, for a record with many flags.
    window.resizeDocks({window.recordFormDock(), window.spectraView()}, {form + 100, plots - 100},
                       Qt::Vertical);
    flushEvents();
    EXPECT_EQ(window.recordFormDock()->height(), form + 100);
    window.hide();
}

// A window shrunk to a small size narrows its side column so the browser keeps its share; grown
// back, the column stayed narrow (tab titles cut, the table scrolling sideways) until the user
// restored the default layout. It widens again as far as it was before.
TEST_F(WindowSetups, ASideColumnNarrowedByAShrinkWidensWhenTheWindowGrowsBack)
{
    const QSize size(921, 540);
    TestWindow reference;
    reference.resize(size);
    reference.show();
    ASSERT_TRUE(reference.restoreWindowSetupFile(QStringLiteral(":default-window-setup"),
                                                 MainWindowBase::kDefaultLayoutParts));
    flushEvents();
    flushEvents();
    // The electrometer docks are in front in the one side column.
    const int arranged = reference.electrometersView()->width();
    const DockTabs arrangedTabs = dockTabs(reference);
    reference.hide();

    // In one step, and step by step as a window edge dragged by the user.
    for (const int steps : {1, 4}) {
        SCOPED_TRACE(steps);
        TestWindow shrunk;
        shrunk.resize(size);
        shrunk.show();
        ASSERT_TRUE(shrunk.restoreWindowSetupFile(QStringLiteral(":default-window-setup"),
                                                  MainWindowBase::kDefaultLayoutParts));
        flushEvents();
        flushEvents();
        ASSERT_EQ(shrunk.electrometersView()->width(), arranged);
        for (int step = 1; step <= steps; ++step) {
            shrunk.resize(size.width() - step * (size.width() - 640) / steps,
                          size.height() - step * (size.height() - 400) / steps);
            flushEvents();
        }
        flushEvents();
        ASSERT_LT(shrunk.electrometersView()->width(), arranged - 40);
        for (int step = 1; step <= steps; ++step) {
            shrunk.resize(640 + step * (size.width() - 640) / steps,
                          400 + step * (size.height() - 400) / steps);
            flushEvents();
        }
        flushEvents();
        ASSERT_EQ(shrunk.size(), size);
        EXPECT_GE(shrunk.electrometersView()->width(), arranged - 2);
        EXPECT_EQ(dockTabs(shrunk).elided, arrangedTabs.elided);
        TestSupport::savePicture(shrunk, QStringLiteral("frame_grown_back_after_a_shrink"));
        shrunk.hide();
    }
}

// ---- Settings ----

TEST_F(WindowSetups, SettingsOfAnOlderVersionAreDiscarded)
{
    QSettings settings(path("old.conf"), QSettings::IniFormat);
    settings.setValue("version", 2);
    settings.setValue("lastpath", "/somewhere");
    settings.setValue("MainWindow/geometry", QByteArray("junk"));
    window.setSettings(&settings);
    window.restoreSettings(true);
    EXPECT_TRUE(settings.allKeys().isEmpty());
}

TEST_F(WindowSetups, ClosingStoresVersionAndGeometryWhichRestoreReads)
{
    QSettings settings(path("tessaro.conf"), QSettings::IniFormat);
    window.setSettings(&settings);
    window.resize(760, 560);
    QCloseEvent close;
    QCoreApplication::sendEvent(&window, &close);
    EXPECT_TRUE(close.isAccepted());
    EXPECT_EQ(settings.value("version"), QVariant(3));
    EXPECT_FALSE(settings.value("MainWindow/geometry").toByteArray().isEmpty());

    TestWindow next;
    next.setSettings(&settings);
    next.restoreSettings(true);
    EXPECT_EQ(next.size(), QSize(760, 560));
    EXPECT_EQ(next.corner(Qt::BottomLeftCorner), Qt::LeftDockWidgetArea);
    EXPECT_EQ(next.corner(Qt::BottomRightCorner), Qt::RightDockWidgetArea);
}

// ---- Picture ----

TEST_F(Frame, PictureWithRecordsTheBrowserAndEveryDock)
{
    auto store = std::make_shared<Datastore>();
    window.stores.insert(kBlock, store);
    for (int i = 0; i < 30; ++i) {
        const RecordPointer record = add(*store, kBlock, i % 3);
        if (i % 3 != kOffsetOpmode) {
            attachSpectra(*store, record);
        }
    }
    window.setDatastore(store);
    window.browser()->addOpmodePlot();
    TestWindow &w = window;
    layOutDefaultArrangement(w);
    window.reportView()->show();
    window.varGridView()->show();
    window.followLastAction()->setChecked(true);
    window.showRecord(store->records.at(16));
    for (const RecordPointer &record : store->records) {
        window.diagnosticStatus()->addRecord(record->head, record->data);
    }
    window.fitTimescale();
    flushEvents();
    Log::Logger(Log::rootLogger(), QStringLiteral("picture"))
        .log(Log::Level::Notice, QStringLiteral("Measuring"));
    flushEvents();
    EXPECT_FALSE(TestSupport::savePicture(window, QStringLiteral("main_window_frame")).isEmpty());
    window.hide();
}

} // namespace
