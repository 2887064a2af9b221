// The measurement window with the demo setup of examples/ measured in simulation: records and
// spectra arriving live, the instrument commands, a second setup loaded over the first, and
// closing with and without the stop question.

#include "gui/tessaro/tessaro_main_window.h"

#include "data/store/datastore.h"
#include "data/store/record.h"
#include "data/store/ui_info.h"
#include "gui/common/tests/dock_titles.h"
#include "gui/common/window_setup/window_geometry.h"
#include "gui/recordviews/electrometers_view.h"
#include "gui/tessaro/measurement_setup_form.h"
#include "gui/tessaro/tessaro_status_widget.h"
#include "gui/tsb/tests/scale_labels.h"
#include "gui/tsb/time_series_browser.h"
#include "gui/tsb/time_view.h"
#include "setup/measurement_setup.h"
#include "setup/tests/setup_fixture.h"
#include "toval/termination_signals.h"
#include "toval/time_text.h"
#include "toval/utc_now.h"

#include "gui/tsb/time_series_browser.h"

#include "gui/tessaro/tests/load_setup.h"
#include "support/fault_disk.h"
#include "support/hang_guard.h"
#include "support/picture.h"
#include "support/qt_print.h"
#include "support/settle_file_jobs.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSettings>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QTreeView>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using Spectrometer::OpmodeStatus;
using Spectrometer::RecordHead;

constexpr int kLiveWaitMs = 60'000;
constexpr int kCommandWaitMs = 20'000;

// Answers the stop question as the test says and records the programs it would start.
class TestWindow final : public TessaroMainWindow
{
public:
    bool stopAnswer = true;
    int questions = 0;
    QStringList started;

protected:
    bool askStopMeasurement() override
    {
        ++questions;
        return stopAnswer;
    }
    bool startDetached(const QString &program, const QStringList &arguments,
                       const QString &) override
    {
        started = QStringList{program} + arguments;
        return true;
    }
};

QVariantList cycle(std::initializer_list<std::pair<const char *, int>> steps)
{
    QVariantList list;
    for (const auto &step : steps) {
        list << QVariant(QVariantList{QString::fromLatin1(step.first), step.second});
    }
    return list;
}

// The demo with a short cycle, so that records and spectra come within seconds.
QString shortDemo(const QTemporaryDir &dir, const QVariantMap &extra = {})
{
    QVariantMap measurement{
        {QStringLiteral("sequence"), cycle({{"ions", 3}, {"particles", 3}, {"offset", 2}})},
        {QStringLiteral("default_offset_duration"), 2},
    };
    for (auto it = extra.cbegin(); it != extra.cend(); ++it) {
        measurement.insert(it.key(), it.value());
    }
    return SetupFixture::copyDemo(dir, QStringLiteral("demo.measurementsetup"), measurement);
}

QString withPeriods(const QString &setupFile, const QVariantList &periods)
{
    QVariantMap setup = Spectrometer::readYamlFile(setupFile);
    setup.insert(QStringLiteral("averaging_periods"), periods);
    QVariantMap output = setup.value(QStringLiteral("output")).toMap();
    output.insert(QStringLiteral("save_averages"), QVariantList());
    setup.insert(QStringLiteral("output"), output);
    return SetupFixture::writeSetup(setupFile, setup);
}

// The newest record of the store that is no offset block.
RecordPointer newestMeasured(const TessaroMainWindow &window, const Datastore &store)
{
    const auto &metadata = window.uiInfo()->description.metadata;
    for (auto it = store.records.rbegin(); it != store.records.rend(); ++it) {
        if ((*it)->head && !metadata->opmode((*it)->head->opmode).isOffset) {
            return *it;
        }
    }
    return {};
}

// The sequence statuses the instrument reports, collected in the test's thread.
class StatusLog
{
public:
    explicit StatusLog(Spectrometer::AbstractInstrument *instrument)
    {
        QObject::connect(
            instrument, &Spectrometer::AbstractInstrument::sequenceStatusChanged, &m_context,
            [this](const OpmodeStatus &status) { m_statuses.push_back(status); },
            Qt::QueuedConnection);
    }
    // Waits for a status after `from` that passes `test`; its position, -1 on timeout.
    template <typename Test> int waitFor(std::size_t from, Test test)
    {
        int found = -1;
        [[maybe_unused]] const bool seen = QTest::qWaitFor(
            [&] {
                for (std::size_t i = from; i < m_statuses.size(); ++i) {
                    if (test(m_statuses[i])) {
                        found = static_cast<int>(i);
                        return true;
                    }
                }
                return false;
            },
            kCommandWaitMs);
        return found;
    }
    std::size_t size() const { return m_statuses.size(); }

private:
    QObject m_context;
    std::vector<OpmodeStatus> m_statuses;
};

QAction *singleModeEntry(const TessaroMainWindow &window, const QString &opmode,
                         const QString &duration)
{
    for (QAction *entry : window.singleModeMenu()->actions()) {
        if (entry->menu() && entry->text() == opmode) {
            for (QAction *step : entry->menu()->actions()) {
                if (step->text() == duration) {
                    return step;
                }
            }
        }
    }
    return nullptr;
}

bool statusShows(const TessaroMainWindow &window, const QString &text)
{
    for (const QLabel *label : window.statusWidget()->findChildren<QLabel *>()) {
        if (label->text() == text) {
            return true;
        }
    }
    return false;
}

// True when the selector's text field, at its current size, holds each of its titles unelided.
bool showsEveryTitleWhole(const QComboBox &selector)
{
    QStyleOptionComboBox option;
    option.initFrom(&selector);
    option.frame = true;
    const QRect field = selector.style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                         QStyle::SC_ComboBoxEditField, &selector);
    for (int i = 0; i < selector.count(); ++i) {
        if (selector.fontMetrics().horizontalAdvance(selector.itemText(i)) > field.width()) {
            return false;
        }
    }
    return selector.count() > 0;
}

class TessaroWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetupFixture::registerMetaTypes();
        ASSERT_TRUE(m_dir.isValid());
    }

    QTemporaryDir m_dir;
    SetupFixture::LogRecorder m_log;
};

TEST_F(TessaroWindowTest, MeasuresTheDemoLiveAndFollowsTheCommands)
{
    const QString setupFile = shortDemo(m_dir);
    const QString dataFolder = m_dir.filePath(QStringLiteral("data-sim"));
    auto window = std::make_unique<TestWindow>();
    window->resize(1400, 900);
    window->show();
    window->setSimulate(true);
    loadSetup(*window, setupFile);
    ASSERT_TRUE(window->measurementSetup()) << m_log.atOrAbove(3).toStdString();

    const QString title = capitalizeFirst(QFileInfo(setupFile).baseName());
    EXPECT_EQ(window->windowTitle(), title + QStringLiteral(" - Tessaro"));
    // raw, block, 10s, 20s; the block store is shown.
    ASSERT_EQ(window->datastores().size(), 4u);
    EXPECT_EQ(window->storeSelector()->count(), 4);
    EXPECT_EQ(window->storeSelector()->currentIndex(), 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return showsEveryTitleWhole(*window->storeSelector()); }))
        << "the selector's text field is narrower than its longest title";
    EXPECT_EQ(window->currentDatastore(), window->datastores()[1]);
    EXPECT_EQ(window->userScriptPath(), m_dir.filePath(QFileInfo(setupFile).completeBaseName() +
                                                       QStringLiteral(".measurement.lua")));
    EXPECT_TRUE(window->action("Open Lumivue")->isEnabled());

    // Records with spectra arrive and the newest measured one is on screen.
    const Datastore &block = *window->datastores()[1];
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const RecordPointer newest = newestMeasured(*window, block);
            return newest && !newest->spectra.isEmpty() && window->shownRecord() == newest;
        },
        kLiveWaitMs))
        << "block records: " << block.records.size();
    EXPECT_TRUE(window->isMeasuring());
    EXPECT_FALSE(window->action("Start measurement")->isEnabled());
    EXPECT_TRUE(window->action("Stop measurement")->isEnabled());
    EXPECT_TRUE(statusShows(*window, QStringLiteral("Measuring")));
    EXPECT_FALSE(window->datastores()[0]->records.empty()) << "no per-sample records";
    EXPECT_EQ(m_log.atOrAbove(3), QString());

    StatusLog statuses(window->measurementSetup()->instrument());
    window->action("Force offset measurement")->trigger();
    EXPECT_GE(statuses.waitFor(0,
                               [](const OpmodeStatus &s) {
                                   return s.opmode == QLatin1String("offset") && s.forced;
                               }),
              0);

    // Particles until told otherwise, then the sequence again.
    QAction *particles =
        singleModeEntry(*window, QStringLiteral("Particles"), QStringLiteral("indefinitely"));
    ASSERT_NE(particles, nullptr);
    std::size_t from = statuses.size();
    particles->trigger();
    const int single = statuses.waitFor(from, [](const OpmodeStatus &s) {
        return s.opmode == QLatin1String("particles") && s.forced && s.end.is_not_a_date_time();
    });
    EXPECT_GE(single, 0);
    // The Orvo driver reports no "cycle_is_forced": the check mark follows its sequence.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->action("Run single mode")->isChecked(); },
                                kCommandWaitMs));
    from = statuses.size();
    window->action("Back to normal")->trigger();
    EXPECT_GE(statuses.waitFor(from, [](const OpmodeStatus &s) { return !s.forced; }), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->action("Run single mode")->isChecked(); },
                                kCommandWaitMs));

    // The user script marks the window once the instrument has run it, not when it failed.
    EXPECT_FALSE(window->isCustomScriptRun());
    SetupFixture::writeFile(window->userScriptPath(), "error('tessaro test failure')\n");
    window->action("Execute user script")->trigger();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return m_log.atOrAbove(3).contains(QStringLiteral("tessaro test failure")); },
        kCommandWaitMs));
    QCoreApplication::processEvents();
    EXPECT_FALSE(window->isCustomScriptRun()) << "a script that failed is not active";
    SetupFixture::writeFile(window->userScriptPath(), "tessaro_test_mark = 1\n");
    window->action("Execute user script")->trigger();
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->isCustomScriptRun(); }, kCommandWaitMs));
    EXPECT_TRUE(window->hasInfoAttention());
    EXPECT_TRUE(m_log.contains(
        6, QStringLiteral("Running user script '%1'").arg(window->userScriptPath())));

    window->runLumivue();
    EXPECT_EQ(window->started,
              (QStringList{QCoreApplication::applicationFilePath(), "--lumivue", dataFolder}));

    // An offset block has been averaged, so the records are final.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (const RecordPointer &record : block.records) {
                if (window->uiInfo()->description.metadata->opmode(record->head->opmode).isOffset) {
                    return true;
                }
            }
            return false;
        },
        kLiveWaitMs));

    EXPECT_TRUE(QTest::qWaitFor([&] { return TsbTest::cutScaleLabels(*window).isEmpty(); }))
        << "cut view names: "
        << TsbTest::cutScaleLabels(*window).join(QStringLiteral(" | ")).toStdString();
    TestSupport::savePicture(*window, QStringLiteral("tessaro_main_window"));
    // The default arrangement as it opens on a 1366x768 screen: most of it.
    window->resize(WindowGeometry::defaultGeometry(QRect(0, 0, 1366, 768)).size());
    ASSERT_TRUE(window->restoreWindowSetupFile(QStringLiteral(":default-window-setup"),
                                               MainWindowBase::kDefaultLayoutParts));
    EXPECT_TRUE(QTest::qWaitFor([&] { return TsbTest::cutScaleLabels(*window).isEmpty(); }))
        << "cut view names: "
        << TsbTest::cutScaleLabels(*window).join(QStringLiteral(" | ")).toStdString();
    EXPECT_GE(window->centralWidget()->width(), window->width() * 4 / 10);
    TestSupport::savePicture(*window, QStringLiteral("tessaro_main_window_1229x691"));

    // Simulation closes without a question, once the stop has ended: the last records reach the
    // files. A second close meanwhile waits for the same stop.
    const QPointer<Spectrometer::MeasurementSetup> stopping = window->measurementSetup().get();
    EXPECT_FALSE(window->close()) << "closed before the stop had ended";
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->measurementSetup());
    ASSERT_TRUE(stopping);
    EXPECT_TRUE(stopping->isStopping());
    EXPECT_FALSE(window->close());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, kLiveWaitMs));
    EXPECT_TRUE(stopping.isNull());
    EXPECT_EQ(window->questions, 0);
    int unloaded = 0;
    for (const auto &line : m_log.lines()) {
        unloaded += line.level == 5 && line.message == QStringLiteral("Measurement setup unloaded");
    }
    EXPECT_EQ(unloaded, 1);
    for (const auto &line : m_log.lines()) {
        EXPECT_FALSE(line.message.contains(QStringLiteral("Possible software bug")))
            << line.message.toStdString();
    }
    // Records, spectra and the program log; which opmode's spectra are final by now depends on
    // where the cycle stood.
    const QStringList files = QDir(dataFolder).entryList(QDir::Files);
    for (const QString &pattern : {QStringLiteral("*-block.records"),
                                   QStringLiteral("*-block-*.spectra"), QStringLiteral("*.log")}) {
        EXPECT_FALSE(QDir(dataFolder).entryList({pattern}, QDir::Files).isEmpty())
            << pattern.toStdString() << ": " << files.join(' ').toStdString();
    }
    const QString windowSetup =
        m_dir.filePath(QFileInfo(setupFile).completeBaseName() + QStringLiteral(".windowsetup"));
    EXPECT_TRUE(QFileInfo(windowSetup).isFile());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Tessaro"));
    EXPECT_TRUE(window->datastores().empty());
    EXPECT_EQ(window->storeSelector()->count(), 0);
}

TEST_F(TessaroWindowTest, SecondSetupGetsNoRecordOfTheFirst)
{
    const QString first = shortDemo(m_dir);
    const QString second = withPeriods(shortDemo(m_dir), {5});
    TestWindow window;
    window.setSimulate(true);
    loadSetup(window, first);
    ASSERT_EQ(window.datastores().size(), 4u);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !window.datastores()[0]->records.empty(); }, kLiveWaitMs));

    const boost::posix_time::ptime secondLoaded = Toval::utcNow();
    // The second setup loads once the first one's stop has ended.
    loadSetup(window, second);
    EXPECT_FALSE(window.measurementSetup());
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.measurementSetup() != nullptr; }, kLiveWaitMs));
    EXPECT_EQ(window.measurementSetup()->setupFileName(), second);
    // raw, block, 5s: the first setup's "60s" records would have no store here.
    ASSERT_EQ(window.datastores().size(), 3u);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return window.datastores()[1]->records.size() >= 2; }, kLiveWaitMs));
    for (const auto &store : window.datastores()) {
        for (const RecordPointer &record : store->records) {
            EXPECT_GE(record->head->beginTime, secondLoaded)
                << "a record of the first setup reached the second's stores";
        }
    }
    EXPECT_FALSE(m_log.contains(
        7, QStringLiteral("Possible software bug: Record with invalid averaging type received")));

    // A record that names no store goes nowhere, with a note for the developer.
    for (const int variant : {-1, 3}) {
        auto head = std::make_shared<RecordHead>();
        head->variant = variant;
        head->beginTime = head->endTime = Toval::utcNow();
        auto record = std::make_shared<Spectrometer::FullRecord>();
        record->head = head;
        record->data = std::make_shared<Spectrometer::RecordData>();
        std::vector<std::size_t> sizes;
        for (const auto &store : window.datastores()) {
            sizes.push_back(store->records.size());
        }
        window.controller().addFullRecord(record);
        EXPECT_TRUE(m_log.contains(
            7,
            QStringLiteral("Possible software bug: Record with invalid averaging type received")));
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            EXPECT_LE(window.datastores()[i]->records.size(), sizes[i] + 1)
                << "variant " << variant;
            EXPECT_EQ(window.datastores()[i]->indexOfHead(head), -1) << "variant " << variant;
        }
    }

    // One submenu per opmode with the seven durations, then "Back to normal".
    const QList<QAction *> entries = window.singleModeMenu()->actions();
    ASSERT_EQ(entries.size(), 5);
    QStringList titles;
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(entries[i]->menu(), nullptr);
        titles << entries[i]->text();
        EXPECT_EQ(entries[i]->menu()->actions().size(), 7);
    }
    EXPECT_EQ(titles, (QStringList{"Ions", "Particles", "Offset"}));
    EXPECT_TRUE(entries[3]->isSeparator());
    EXPECT_EQ(entries[4], window.action("Back to normal"));
    const OpmodeStep fiveMinutes =
        singleModeEntry(window, "Ions", "5 minutes")->data().value<OpmodeStep>();
    EXPECT_EQ(fiveMinutes.opmode, QStringLiteral("ions"));
    EXPECT_EQ(fiveMinutes.seconds, 300);
    EXPECT_EQ(singleModeEntry(window, "Offset", "indefinitely")->data().value<OpmodeStep>().seconds,
              -1);

    // The window's own section of the window setup.
    window.selectDatastore(2);
    window.action("Show advanced controls")->setChecked(true);
    EXPECT_EQ(window.saveWindowSetup().value("tessaro"),
              QVariant(QVariantMap{{"advancedControl", true}, {"selectedDatastore", 2}}));
    EXPECT_TRUE(window.action("Reload measurement script")->isVisible());
    for (const int outside : {7, -1}) {
        window.restoreWindowSetup(
            {{"tessaro", QVariantMap{{"advancedControl", true}, {"selectedDatastore", outside}}}},
            0);
        EXPECT_EQ(window.currentDatastore(), window.datastores()[2]) << outside;
    }
    window.restoreWindowSetup({{"version", 2}}, 0);
    EXPECT_FALSE(window.action("Show advanced controls")->isChecked());
    EXPECT_FALSE(window.action("Reload measurement script")->isVisible());
    EXPECT_EQ(window.currentDatastore(), window.datastores()[1]);
    EXPECT_EQ(window.storeSelector()->currentIndex(), 1);

    window.unloadConfiguration();
}

TEST_F(TessaroWindowTest, AsksBeforeStoppingARealMeasurementUntilTheDesktopCommits)
{
    // Not simulated: the serial port is missing, so the instrument keeps connecting, which is a
    // running measurement all the same.
    const QString setupFile =
        shortDemo(m_dir, {{QStringLiteral("serial_port"), m_dir.filePath("no-such-tty")}});
    TestWindow window;
    window.show();
    loadSetup(window, setupFile);
    ASSERT_TRUE(window.measurementSetup());
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isMeasuring(); }, kCommandWaitMs));

    window.stopAnswer = false;
    EXPECT_FALSE(window.close());
    EXPECT_EQ(window.questions, 1);
    EXPECT_TRUE(window.measurementSetup()) << "the measurement goes on";
    EXPECT_TRUE(window.isVisible());
    // The geometry is stored even when the user goes on measuring.
    EXPECT_TRUE(window.settings()->contains(QStringLiteral("MainWindow/geometry")));

    // SIGTERM takes the desktop's commit path: the window closes without asking. The signal's
    // mark lasts the process's life (every later load would stop as the program ending), so it
    // is raised in a process of its own; the child says which check failed.
    // Without the handler the signal would end the test program.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const auto fail = [](const char *what) {
                std::fprintf(stderr, "failed: %s\n", what);
                std::_Exit(1);
            };
            if (Toval::TerminationSignals::instance() == nullptr) {
                fail("no handler");
            }
            window.controller().installUnixSignalHandler();
            ::raise(SIGTERM);
            if (!QTest::qWaitFor([&] { return !window.isVisible(); }, kCommandWaitMs)) {
                fail("the window stays open");
            }
            if (!m_log.contains(6,
                                QStringLiteral("Shutdown requested (signal %1).").arg(SIGTERM))) {
                fail("no shutdown line");
            }
            if (!window.isCommitRequested()) {
                fail("no commit request");
            }
            if (window.questions != 1) {
                fail("a question after a commit request");
            }
            if (window.measurementSetup()) {
                fail("the setup stays loaded");
            }
            if (!m_log.contains(5, QStringLiteral("Measurement setup unloaded"))) {
                fail("no unload line");
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    window.stopAnswer = true;
    window.unloadConfiguration();
}

// Ctrl+X, beside the copy key, the menu's "Stop measurement" and loading another setup ask as
// closing does: a real measurement goes on when the user says so, and stops only on "Stop
// measurement".
TEST_F(TessaroWindowTest, StopByKeyMenuOrAnotherSetupAsksAsClosingDoes)
{
    // Not simulated: the serial port is missing, so the instrument keeps connecting.
    const QString setupFile =
        shortDemo(m_dir, {{QStringLiteral("serial_port"), m_dir.filePath("no-such-tty")}});
    TestWindow window;
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    loadSetup(window, setupFile);
    ASSERT_TRUE(window.measurementSetup());
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isMeasuring(); }, kCommandWaitMs));
    Spectrometer::AbstractInstrument *instrument = window.measurementSetup()->instrument();

    window.stopAnswer = false;
    QTest::keyClick(&window, Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(window.questions, 1);
    window.action("Stop measurement")->trigger();
    EXPECT_EQ(window.questions, 2);
    // A stop, had one been sent, would have reached the instrument before this call.
    Spectrometer::InstrumentState state = Spectrometer::InstrumentState::Stopped;
    QMetaObject::invokeMethod(
        instrument, [&] { state = instrument->state(); }, Qt::BlockingQueuedConnection);
    EXPECT_NE(state, Spectrometer::InstrumentState::Stopped) << "the measurement goes on";
    EXPECT_TRUE(window.isMeasuring());

    const Spectrometer::MeasurementSetup *running = window.measurementSetup().get();
    loadSetup(window, shortDemo(m_dir));
    EXPECT_EQ(window.questions, 3);
    EXPECT_EQ(window.measurementSetup().get(), running) << "the running setup stays loaded";
    EXPECT_TRUE(window.isMeasuring());

    window.stopAnswer = true;
    QTest::keyClick(&window, Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(window.questions, 4);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window.isMeasuring(); }, kCommandWaitMs));
    EXPECT_TRUE(window.measurementSetup()) << "a stop keeps the setup loaded";
    EXPECT_TRUE(window.action("Start measurement")->isEnabled());
}

// A simulated measurement closes without a question, but Ctrl+X lies beside Ctrl+C: a stop by
// key asks there too, so a slip does not end the run.
TEST_F(TessaroWindowTest, StopByKeyAsksInSimulationToo)
{
    TestWindow window;
    window.setSimulate(true);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    loadSetup(window, shortDemo(m_dir));
    ASSERT_TRUE(window.measurementSetup()) << m_log.atOrAbove(3).toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isMeasuring(); }, kCommandWaitMs));

    window.stopAnswer = false;
    QTest::keyClick(&window, Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(window.questions, 1);
    EXPECT_TRUE(window.isMeasuring());

    window.stopAnswer = true;
    QTest::keyClick(&window, Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(window.questions, 2);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window.isMeasuring(); }, kCommandWaitMs));
}

// An instrument that cannot be reached: the status bar keeps why, with the time it began, while
// the log says the failure once; the mark goes with the stop.
TEST_F(TessaroWindowTest, StatusBarSaysWhyTheInstrumentIsNotReachable)
{
    const QString port = m_dir.filePath("no-such-tty");
    TestWindow window;
    window.show();
    loadSetup(window, shortDemo(m_dir, {{QStringLiteral("serial_port"), port}}));
    ASSERT_TRUE(window.measurementSetup());
    const auto *mark = window.statusWidget()->findChild<QLabel *>("unreachableLabel");
    ASSERT_NE(mark, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return mark->isVisible(); }, kCommandWaitMs));
    const QRegularExpression said(
        QStringLiteral("^Instrument not reachable since \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d: "
                       "(.*%1.*)$")
            .arg(QRegularExpression::escape(port)));
    const QRegularExpressionMatch match = said.match(mark->text());
    ASSERT_TRUE(match.hasMatch()) << mark->text().toStdString();
    EXPECT_TRUE(m_log.contains(3, QStringLiteral("Connection failure: ") + match.captured(1)))
        << m_log.atOrAbove(3).toStdString();

    window.stopAnswer = true;
    window.action("Stop measurement")->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isMeasuring(); }, kCommandWaitMs));
    EXPECT_FALSE(mark->isVisible());
}

// The data lines of the block averages' day files in `folder`.
int blockFileLines(const QString &folder)
{
    int lines = 0;
    for (const QFileInfo &file :
         QDir(folder).entryInfoList({QStringLiteral("*-block.records")}, QDir::Files)) {
        QFile records(file.filePath());
        if (!records.open(QIODevice::ReadOnly)) {
            continue;
        }
        for (const QByteArray &line : records.readAll().split('\n')) {
            lines += !line.isEmpty() && !line.startsWith('#') && !line.startsWith("begin_time");
        }
    }
    return lines;
}

// After a stop, the averages measured since the last offset block are final on screen and in
// the day files at once: no offset block follows a stopped measurement.
TEST_F(TessaroWindowTest, StopWritesTheAveragesMeasuredSinceTheLastOffset)
{
    TestWindow window;
    window.setSimulate(true);
    loadSetup(window, shortDemo(m_dir));
    ASSERT_TRUE(window.measurementSetup()) << m_log.atOrAbove(3).toStdString();
    const QString dataFolder = window.measurementSetup()->dataFolder();
    const Datastore &block = *window.datastores()[1];
    const auto &metadata = window.uiInfo()->description.metadata;
    const auto waitingForAnOffset = [&] {
        bool offsetSeen = false;
        for (const RecordPointer &record : block.records) {
            offsetSeen = offsetSeen || metadata->opmode(record->head->opmode).isOffset;
            if (offsetSeen && record->data && record->data->provisional &&
                !metadata->opmode(record->head->opmode).isOffset) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(QTest::qWaitFor(waitingForAnOffset, kLiveWaitMs));

    window.action("Stop measurement")->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isMeasuring(); }, kCommandWaitMs));
    const auto allFinal = [&] {
        for (const RecordPointer &record : block.records) {
            if (!record->data || record->data->provisional) {
                return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(QTest::qWaitFor(allFinal, kLiveWaitMs)) << "averages wait for an offset block";
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return blockFileLines(dataFolder) == int(block.records.size()); }, kLiveWaitMs))
        << blockFileLines(dataFolder) << " lines for " << block.records.size() << " averages";
    EXPECT_TRUE(window.measurementSetup()) << "a stop keeps the setup loaded";
}

TEST_F(TessaroWindowTest, FailedLoadLeavesTheWindowAsWithoutASetup)
{
    TestWindow window;
    window.setSimulate(true);
    // Files beside the setup are named after everything before its last dot, the title after
    // everything before its first.
    const QString setupFile = SetupFixture::writeSetup(
        m_dir.filePath("a.b.measurementsetup"), Spectrometer::readYamlFile(shortDemo(m_dir)));
    loadSetup(window, setupFile);
    ASSERT_TRUE(window.measurementSetup());
    // Its layout comes once the folder has answered; only a layout that came is written back.
    TestSupport::settleFileJobs();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("A - Tessaro"));
    EXPECT_EQ(window.userScriptPath(), m_dir.path() + QStringLiteral("/a.b.measurement.lua"));
    EXPECT_EQ(window.windowSetupPath(), m_dir.path() + QStringLiteral("/a.b.windowsetup"));
    EXPECT_FALSE(window.hasInfoAttention()) << "the demo package is signed";

    // A package that does not exist: the first setup is unloaded, the second one fails.
    QVariantMap broken = Spectrometer::readYamlFile(setupFile);
    broken.insert(QStringLiteral("spectrometer"), m_dir.filePath("missing-package"));
    const QString brokenFile =
        SetupFixture::writeSetup(m_dir.filePath("broken.measurementsetup"), broken);
    loadSetup(window, brokenFile);

    const auto failed = [&] {
        for (const auto &line : m_log.lines()) {
            if (line.level == 3 &&
                line.message.startsWith(QStringLiteral("Loading measurement setup failed: "))) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(QTest::qWaitFor(failed, kLiveWaitMs)) << m_log.atOrAbove(3).toStdString();
    EXPECT_FALSE(window.measurementSetup());
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tessaro"));
    EXPECT_TRUE(window.datastores().empty());
    EXPECT_FALSE(window.uiInfo()->description.metadata);
    for (const char *text :
         {"Start measurement", "Stop measurement", "Run single mode", "Force offset measurement",
          "Execute user script", "Open Lumivue", "Measurement info...", "Settings..."}) {
        EXPECT_FALSE(window.action(QString::fromLatin1(text))->isEnabled()) << text;
    }
    EXPECT_TRUE(window.action("Open setup...")->isEnabled());
    // The status bar says so: the reset to no setup cleared the words it had just been given.
    const auto *other = window.findChild<QLabel *>(QStringLiteral("otherLabel"));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->text(), QStringLiteral("Setup not loaded: the setup window says why"));
    // Until that window is closed (Cancel).
    auto *form = window.findChild<MeasurementSetupForm *>();
    ASSERT_NE(form, nullptr);
    ASSERT_TRUE(form->isVisible());
    form->reject();
    EXPECT_EQ(other->text(), QString());
    // The first setup's window setup was written beside it at its unloading.
    EXPECT_TRUE(QFileInfo(m_dir.filePath("a.b.windowsetup")).isFile());
}

TEST_F(TessaroWindowTest, RefusesToMeasureIntoAFolderAnotherMeasurementWritesAndSaysWhich)
{
    // Another program measuring into the data folder of the same setup.
    const QString setupFile = shortDemo(m_dir);
    Spectrometer::MeasurementSetup other(setupFile, true);
    other.start();

    TestWindow window;
    window.setSimulate(true);
    loadSetup(window, setupFile);
    EXPECT_FALSE(window.measurementSetup());
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tessaro"));
    const QString refusal =
        QStringLiteral("The data folder %1 is in use by another measurement program (process %2, "
                       "setup %3, since ")
            .arg(other.dataFolder())
            .arg(QCoreApplication::applicationPid())
            .arg(setupFile);
    bool logged = false;
    for (const auto &line : m_log.lines()) {
        logged |=
            line.level == 3 &&
            line.message.startsWith(QStringLiteral("Loading measurement setup failed: ") + refusal);
    }
    EXPECT_TRUE(logged) << m_log.atOrAbove(3).toStdString();
    const auto saidLoaded = [&] {
        int count = 0;
        for (const auto &line : m_log.lines()) {
            count +=
                line.message.startsWith(QStringLiteral("Measurement setup loaded from ")) ? 1 : 0;
        }
        return count;
    };
    EXPECT_EQ(saidLoaded(), 0) << "a refused setup was never loaded";
    // The setup dialog opens on the setup with the refusal as its error.
    auto *form = window.findChild<MeasurementSetupForm *>();
    ASSERT_TRUE(form);
    EXPECT_TRUE(
        form->findChild<QLabel *>(QStringLiteral("errorLabel"))->text().startsWith(refusal));
    TestSupport::savePicture(*form, QStringLiteral("tessaro_window_data_folder_in_use"));

    // Once the other one has stopped, the same setup measures.
    other.stopAndWait();
    loadSetup(window, setupFile);
    ASSERT_TRUE(window.measurementSetup());
    EXPECT_EQ(window.measurementSetup()->state(), Spectrometer::MeasurementSetup::Running);
    EXPECT_EQ(saidLoaded(), 1);
    window.unloadConfiguration();
}

TEST_F(TessaroWindowTest, ChangedPackageRunsWithTheInformationMarkedUntilUnloading)
{
    const QString package = m_dir.filePath("orvo-demo");
    SetupFixture::copyFolder(QStringLiteral(TESSARO_SOURCE_DIR "/examples/orvo-demo"), package);
    QFile changed(QDir(package).filePath("measurement_init.lua"));
    ASSERT_TRUE(changed.open(QIODevice::Append));
    changed.write("-- changed after signing\n");
    changed.close();
    QVariantMap setup = Spectrometer::readYamlFile(shortDemo(m_dir));
    setup.insert(QStringLiteral("spectrometer"), package);
    const QString setupFile =
        SetupFixture::writeSetup(m_dir.filePath("changed.measurementsetup"), setup);

    TestWindow window;
    window.setSimulate(true);
    loadSetup(window, setupFile);
    ASSERT_TRUE(window.measurementSetup()) << m_log.atOrAbove(3).toStdString();
    EXPECT_FALSE(window.measurementSetup()->signatureOk());
    EXPECT_TRUE(window.hasInfoAttention());
    window.unloadConfiguration();
    EXPECT_FALSE(window.hasInfoAttention());
}

QAction *frameAction(const TessaroMainWindow &window, const QString &text)
{
    for (QAction *a : window.findChildren<QAction *>()) {
        if (a->text() == text) {
            return a;
        }
    }
    return nullptr;
}

TEST_F(TessaroWindowTest, StartsWithTheControlsOfAWindowWithoutASetup)
{
    TestWindow window;
    QStringList menus;
    for (QAction *menu : window.menuBar()->actions()) {
        menus << menu->text();
    }
    EXPECT_EQ(menus,
              (QStringList{"&File", "&Timeseries", "&Control", "&View", "&Window", "&Help"}));
    for (const char *text :
         {"New setup...", "Open setup...", "Show advanced controls", "Disable offset mode"}) {
        EXPECT_TRUE(window.action(text)->isEnabled()) << text;
    }
    for (const char *text :
         {"Modify setup...", "Settings...", "Adjust instrument parameters...",
          "Measurement info...", "Open Lumivue", "Create shortcut...", "Start measurement",
          "Stop measurement", "Force offset measurement", "Run single mode", "Execute user script",
          "Reload measurement script", "Reload data processing script"}) {
        EXPECT_FALSE(window.action(text)->isEnabled()) << text;
    }
    EXPECT_FALSE(window.action("Reload measurement script")->isVisible());
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tessaro"));

    // Unloading without a setup does nothing.
    window.unloadConfiguration();
    EXPECT_FALSE(m_log.contains(5, QStringLiteral("Measurement setup unloaded")));
}

TEST_F(TessaroWindowTest, ShowsTheInversionLoad)
{
    TestWindow window;
    const struct
    {
        int length;
        const char *shown;
    } loads[] = {{10, ""}, {11, "Inverting 7 rec/s (11 in queue)"}, {0, ""}};
    for (const auto &load : loads) {
        window.inversionQueueStatus(load.length, 7);
        const QString text = QString::fromLatin1(load.shown);
        EXPECT_TRUE(text.isEmpty() || statusShows(window, text)) << load.length;
        EXPECT_EQ(statusShows(window, QStringLiteral("Inverting 7 rec/s (11 in queue)")),
                  !text.isEmpty())
            << load.length;
    }
}

TEST_F(TessaroWindowTest, DataFolderThatCannotBeWrittenIsMarkedUntilWritingWorksAgain)
{
    const QString setupFile = shortDemo(m_dir);
    // A plain file where the data folder should be: no day file can be made.
    const QString dataFolder = m_dir.filePath(QStringLiteral("data-sim"));
    {
        QFile blocker(dataFolder);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    auto window = std::make_unique<TestWindow>();
    window->resize(1366, 768);
    window->show();
    window->setSimulate(true);
    loadSetup(*window, setupFile);
    ASSERT_TRUE(window->measurementSetup()) << m_log.atOrAbove(3).toStdString();

    const auto *mark = window->statusWidget()->findChild<QLabel *>("writeFailureLabel");
    ASSERT_NE(mark, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return mark->isVisible(); }, kLiveWaitMs));
    EXPECT_EQ(mark->text(), QStringLiteral("Data not saved: Not a directory"));
    EXPECT_EQ(mark->toolTip(),
              QStringLiteral("Failed to create path \"%1\": Not a directory. Data was lost!")
                  .arg(dataFolder));
    EXPECT_TRUE(statusShows(*window, QStringLiteral("Measuring")));
    TestSupport::savePicture(*window, QStringLiteral("tessaro_write_failure"));

    ASSERT_TRUE(QFile::remove(dataFolder));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !mark->isVisible(); }, kLiveWaitMs));
    bool writingAgain = false;
    for (const auto &line : m_log.lines()) {
        writingAgain = writingAgain ||
                       (line.level == 5 &&
                        line.message.startsWith("File output: writing into \"" + dataFolder + "/"));
    }
    EXPECT_TRUE(writingAgain) << m_log.atOrAbove(5).toStdString();
}

TEST_F(TessaroWindowTest, ASetupOfTheSameNameMeasuringElsewhereIsSaidInTheStatusBar)
{
    // Two setup files of one name in two folders: one local socket name between them.
    const QString first = shortDemo(m_dir);
    ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("elsewhere")));
    const QString second =
        m_dir.filePath(QStringLiteral("elsewhere/") + QFileInfo(first).fileName());
    ASSERT_TRUE(QFile::copy(first, second));
    Spectrometer::MeasurementSetup other(first, true);
    other.start();

    TestWindow window;
    window.setSimulate(true);
    loadSetup(window, second);
    ASSERT_TRUE(window.measurementSetup()) << m_log.atOrAbove(3).toStdString();
    const auto *mark = window.statusWidget()->findChild<QLabel *>("remoteProblemLabel");
    ASSERT_NE(mark, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !mark->text().isEmpty(); }, kLiveWaitMs));
    EXPECT_EQ(mark->text(),
              QStringLiteral("Local socket tessaro-%1 not served: another program (process %2) "
                             "is listening on it")
                  .arg(QFileInfo(first).completeBaseName())
                  .arg(QCoreApplication::applicationPid()));
    EXPECT_TRUE(
        mark->toolTip().contains(QStringLiteral("give one of the setup files another name")));
    EXPECT_FALSE(mark->isHidden());
    EXPECT_TRUE(window.hasInfoAttention());
    // The other one keeps its socket.
    EXPECT_FALSE(other.remoteServer()->listening().localPath.isEmpty());

    window.unloadConfiguration();
    EXPECT_TRUE(mark->isHidden());
    EXPECT_TRUE(mark->text().isEmpty());
    EXPECT_FALSE(window.hasInfoAttention());
    other.stopAndWait();
}

TEST_F(TessaroWindowTest, FollowingResumesThreeHundredTicksAfterTheLastPick)
{
    TestWindow window;
    QAction *follow = frameAction(window, QStringLiteral("Select latest record"));
    ASSERT_NE(follow, nullptr);

    // Nothing counts down: the window does not tick.
    EXPECT_FALSE(window.isStatusTicking());
    // A pick while following is off and no countdown runs starts none.
    window.implicitDisableFollowLast();
    EXPECT_EQ(window.followLastCountdown(), -1);
    EXPECT_FALSE(window.isStatusTicking());

    follow->setChecked(true);
    window.implicitDisableFollowLast();
    EXPECT_FALSE(follow->isChecked());
    EXPECT_TRUE(window.isStatusTicking());
    for (int tick = 0; tick < 150; ++tick) {
        window.updateStatus();
    }
    // A further pick starts the countdown again.
    window.implicitDisableFollowLast();
    EXPECT_EQ(window.followLastCountdown(), 300);
    for (int tick = 1; tick < 300; ++tick) {
        window.updateStatus();
    }
    EXPECT_FALSE(follow->isChecked());
    window.updateStatus();
    EXPECT_TRUE(follow->isChecked());
    EXPECT_EQ(window.followLastCountdown(), -1);
    EXPECT_FALSE(window.isStatusTicking());

    // Switching following on by hand ends a running countdown.
    window.implicitDisableFollowLast();
    EXPECT_TRUE(window.isStatusTicking());
    follow->setChecked(true);
    EXPECT_EQ(window.followLastCountdown(), -1);
    EXPECT_FALSE(window.isStatusTicking());
}

// The window's actions by text, with the field of TessaroActionStates that enables each.
const std::pair<const char *, bool TessaroActionStates::*> kActionFields[] = {
    {"New setup...", &TessaroActionStates::newSetup},
    {"Open setup...", &TessaroActionStates::openSetup},
    {"Start measurement", &TessaroActionStates::start},
    {"Stop measurement", &TessaroActionStates::stop},
    {"Show advanced controls", &TessaroActionStates::advanced},
    {"Execute user script", &TessaroActionStates::userScript},
    {"Force offset measurement", &TessaroActionStates::forceOffset},
    {"Run single mode", &TessaroActionStates::runSingle},
    {"Disable offset mode", &TessaroActionStates::disableOffset},
    {"Back to normal", &TessaroActionStates::backToNormal},
    {"Measurement info...", &TessaroActionStates::info},
    {"Adjust instrument parameters...", &TessaroActionStates::parameters},
    {"Open Lumivue", &TessaroActionStates::lumivue},
    {"Create shortcut...", &TessaroActionStates::shortcut},
    {"Settings...", &TessaroActionStates::liveSetup},
    {"Modify setup...", &TessaroActionStates::modifySetup},
    {"Reload measurement script", &TessaroActionStates::reloadMeasurementScript},
    {"Reload data processing script", &TessaroActionStates::reloadDataprocScript},
};

// Enabled whatever the window's state.
const QStringList kAlwaysEnabled{"New setup...", "Open setup...", "Show advanced controls",
                                 "Disable offset mode", "Back to normal"};
// Enabled while a setup is loaded, whatever its instrument reports.
const QStringList kWhileLoaded{"Modify setup...",
                               "Settings...",
                               "Adjust instrument parameters...",
                               "Measurement info...",
                               "Open Lumivue",
                               "Create shortcut...",
                               "Run single mode",
                               "Execute user script",
                               "Reload measurement script",
                               "Reload data processing script"};
const QStringList kStopped = kAlwaysEnabled + kWhileLoaded + QStringList{"Start measurement"};
const QStringList kMeasuring =
    kAlwaysEnabled + kWhileLoaded + QStringList{"Stop measurement", "Force offset measurement"};

QStringList sorted(QStringList texts)
{
    texts.sort();
    return texts;
}

struct ActionStateCase
{
    const char *name;
    TessaroWindowState state;
    QStringList enabled;
};

const ActionStateCase kStateCases[] = {
    {"no_setup", {false, false, false}, kAlwaysEnabled},
    // A late state from an unloaded setup's instrument enables nothing.
    {"no_setup_told_measuring", {false, true, false}, kAlwaysEnabled},
    {"loaded_and_stopped", {true, false, false}, kStopped},
    {"loaded_and_measuring", {true, true, false}, kMeasuring},
    // While a setup is loaded or unloaded its controls are off, whatever it reports.
    {"loading_or_unloading", {true, false, true}, kAlwaysEnabled},
    {"unloading_while_measuring", {true, true, true}, kAlwaysEnabled},
    {"busy_without_a_setup", {false, false, true}, kAlwaysEnabled},
};

class ActionStates : public ::testing::TestWithParam<ActionStateCase>
{
};

TEST_P(ActionStates, EnableTheActionsOfThatState)
{
    const ActionStateCase &c = GetParam();
    const TessaroActionStates states = actionStates(c.state);
    QStringList enabled;
    for (const auto &[text, field] : kActionFields) {
        if (states.*field) {
            enabled << QString::fromLatin1(text);
        }
    }
    EXPECT_EQ(sorted(enabled), sorted(c.enabled));
}

INSTANTIATE_TEST_SUITE_P(Cases, ActionStates, ::testing::ValuesIn(kStateCases),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

// The texts of the window's enabled actions; the reload actions count as the user sees them with
// the advanced controls shown.
QStringList enabledActions(const TessaroMainWindow &window)
{
    QAction *advanced = window.action("Show advanced controls");
    const bool shown = advanced->isChecked();
    advanced->setChecked(true);
    QStringList enabled;
    for (const auto &entry : kActionFields) {
        QAction *a = window.action(QString::fromLatin1(entry.first));
        EXPECT_NE(a, nullptr) << entry.first;
        if (a && a->isEnabled()) {
            enabled << a->text();
        }
    }
    advanced->setChecked(shown);
    return sorted(enabled);
}

// The controls follow the instrument's states through a measurement, and unloading a running
// measurement leaves none of them on, whatever the stopping instrument reports meanwhile.
TEST_F(TessaroWindowTest, ControlsFollowTheInstrumentAndGoWithTheSetup)
{
    TestWindow window;
    window.setSimulate(true);
    EXPECT_EQ(enabledActions(window), sorted(kAlwaysEnabled));

    loadSetup(window, shortDemo(m_dir));
    ASSERT_TRUE(window.measurementSetup()) << m_log.atOrAbove(3).toStdString();
    EXPECT_EQ(enabledActions(window), sorted(kStopped)) << "before the instrument reports";
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isMeasuring(); }, kCommandWaitMs));
    EXPECT_EQ(enabledActions(window), sorted(kMeasuring));

    Tsb::TimeView *axis = window.browser()->timeView();
    EXPECT_TRUE(axis->followSteps()) << "the axis follows the measurement's present";

    window.action("Stop measurement")->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isMeasuring(); }, kCommandWaitMs));
    EXPECT_EQ(window.questions, 1) << "a stop by menu asks, also in simulation";
    EXPECT_EQ(enabledActions(window), sorted(kStopped));
    // Stopped, the program does not wake to move the axis; the choice to follow stays.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !axis->followSteps(); }, kCommandWaitMs));
    EXPECT_TRUE(axis->followNow());
    window.action("Start measurement")->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isMeasuring(); }, kCommandWaitMs));
    EXPECT_EQ(enabledActions(window), sorted(kMeasuring));
    EXPECT_TRUE(axis->followSteps());

    window.unloadConfiguration();
    QCoreApplication::processEvents();
    EXPECT_FALSE(window.measurementSetup());
    EXPECT_EQ(enabledActions(window), sorted(kAlwaysEnabled));
}

// On a 1024 x 600 screen, as the default window there (most of the screen) and maximised, and on
// a laptop: the electrometer table with a record's values needs no horizontal scroll bar, and no
// dock's title is cut on its title bar or tab, while the plots keep 55 % of a window narrower
// than a laptop's and 40 % of a laptop's. In the font Qt gives a desktop without a theme
// (9 pt); the offscreen platform's own (12 pt) is a third larger.
TEST_F(TessaroWindowTest, DefaultArrangementShowsTheTableAndTitlesWholeOnASmallScreen)
{
    const QFont font = QApplication::font();
    QApplication::setFont(QFont(QStringLiteral("Sans Serif"), 9));
    const auto restoreFont = qScopeGuard([&] { QApplication::setFont(font); });
    TestWindow window;
    window.resize(WindowGeometry::defaultGeometry(QRect(0, 0, 1024, 600)).size());
    window.show();
    window.setSimulate(true);
    loadSetup(window, shortDemo(m_dir));
    ASSERT_TRUE(window.measurementSetup()) << m_log.atOrAbove(3).toStdString();
    const Datastore &block = *window.datastores()[1];
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const RecordPointer newest = newestMeasured(window, block);
            return newest && window.shownRecord() == newest;
        },
        kLiveWaitMs));
    auto *electrometers = window.findChild<RecordViews::ElectrometersView *>();
    ASSERT_NE(electrometers, nullptr);
    QTreeView *table = electrometers->treeView();
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return !table->model()->data(table->model()->index(0, 2)).toString().isEmpty();
    })) << "no raw current in the table";

    for (const QSize &size : {QSize(921, 540), QSize(1024, 600), QSize(1229, 691)}) {
        SCOPED_TRACE(size.width());
        window.resize(size);
        ASSERT_TRUE(window.restoreWindowSetupFile(QStringLiteral(":default-window-setup"),
                                                  MainWindowBase::kDefaultLayoutParts));
        // The arrangement and the table's columns settle in the event loop.
        QCoreApplication::processEvents();
        [[maybe_unused]] const bool settled = QTest::qWaitFor([&] {
            return table->header()->length() <= table->viewport()->width() &&
                   !table->horizontalScrollBar()->isVisible() && dockTabs(window).elided.isEmpty();
        });
        EXPECT_LE(table->header()->length(), table->viewport()->width());
        EXPECT_FALSE(table->horizontalScrollBar()->isVisible());
        EXPECT_EQ(dockTabs(window).elided, QStringList());
        EXPECT_EQ(elidedDockTitles(window), QStringList());
        // One side column below laptop width, two from it on.
        const bool narrow = size.width() < WindowGeometry::kLaptopWidth;
        EXPECT_GE(window.centralWidget()->width() * 100, window.width() * (narrow ? 55 : 40));
        // The plots keep most of the height too: the docks below them take a fifth of the
        // window and their title and tabs, so that a low screen shows the spectrograms' rows.
        EXPECT_GE(window.centralWidget()->height() * 100, window.height() * 60)
            << "bottom docks " << window.findChild<QDockWidget *>("logDock")->height();
        EXPECT_EQ(
            window.dockWidgetArea(window.findChild<QDockWidget *>(QStringLiteral("spectraView"))),
            narrow ? Qt::LeftDockWidgetArea : Qt::RightDockWidgetArea);
        TestSupport::savePicture(
            window,
            QStringLiteral("tessaro_main_window_%1x%2").arg(size.width()).arg(size.height()));
    }
}

// A setup whose folder holds the look for its layout file (a share that stopped answering): the
// load and the window go on, the layout comes once the folder answers, and an unload meanwhile
// writes no layout over the file it never read.
TEST_F(TessaroWindowTest, ALayoutFileThatIsNotAnsweredHoldsNeitherTheLoadNorTheWindow)
{
    TestSupport::FaultDisk disk;
    if (!disk.isMounted()) {
        GTEST_SKIP() << "delayfs cannot mount here (scripts/setup installs FUSE 3)";
    }
    const QString setupFile =
        SetupFixture::writeSetup(disk.path() + QStringLiteral("/held.measurementsetup"),
                                 Spectrometer::readYamlFile(shortDemo(m_dir)));
    TestWindow window;
    window.setSimulate(true);
    const int hang =
        disk.injectFrom(TestSupport::FaultDisk::Call::Getattr, TestSupport::FaultDisk::Fault::Hang,
                        1, QStringLiteral("/*.windowsetup*"));
    TestSupport::HangGuard guard(disk);
    loadSetup(window, setupFile);
    ASSERT_TRUE(window.measurementSetup());
    // The kernel may answer the look from what it still knows of the name, without the disk.
    while (disk.seen(hang) < 1 && window.browser()->views().isEmpty()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    if (disk.seen(hang) < 1) {
        GTEST_SKIP() << "the layout file was looked at without reaching the disk";
    }
    bool ticked = false;
    QTimer::singleShot(0, [&] { ticked = true; });
    while (!ticked) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    EXPECT_TRUE(window.browser()->views().isEmpty());

    // Unloaded before the layout came: no layout is written in place of the file not read.
    window.unloadConfiguration();
    EXPECT_FALSE(window.measurementSetup());
    disk.clearRules();
    TestSupport::settleFileJobs();
    EXPECT_FALSE(guard.hadToRelease()) << "the window waited for the disk";
    EXPECT_TRUE(window.browser()->views().isEmpty());
    EXPECT_FALSE(QFile::exists(disk.backingPath() + QStringLiteral("/held.windowsetup")));

    // Once the folder answers, the layout comes (the load follows the first setup's stop).
    loadSetup(window, setupFile);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(window.measurementSetup()); }, kLiveWaitMs));
    TestSupport::settleFileJobs();
    EXPECT_FALSE(window.browser()->views().isEmpty()) << "the default layout with its plots";
    window.unloadConfiguration();
}

// A setup whose own file is not answered (kept on a share that stopped answering): the window
// goes on while it loads, says so, and measures once the file comes; closed meanwhile, it closes
// at once and the load is dropped when its file comes.
TEST_F(TessaroWindowTest, ASetupWhoseFileIsNotAnsweredHoldsNeitherTheWindowNorItsClose)
{
    TestSupport::FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    const QString setupFile =
        SetupFixture::writeSetup(disk.path() + QStringLiteral("/held.measurementsetup"),
                                 Spectrometer::readYamlFile(shortDemo(m_dir)));
    const QString loading = QStringLiteral("Loading the measurement setup ") + setupFile;
    TestWindow window;
    window.setSimulate(true);
    TestSupport::HangGuard guard(disk);
    const auto holdTheFile = [&] {
        const int hang =
            disk.injectFrom(TestSupport::FaultDisk::Call::Open, TestSupport::FaultDisk::Fault::Hang,
                            1, QStringLiteral("/held.measurementsetup"));
        window.loadConfiguration(setupFile);
        while (disk.seen(hang) < 1) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
    };

    holdTheFile();
    bool ticked = false;
    QTimer::singleShot(0, [&] { ticked = true; });
    while (!ticked) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    EXPECT_TRUE(window.isLoadingSetup());
    EXPECT_TRUE(statusShows(window, loading));
    waitForLoadBegunBy(window, [&] { disk.clearRules(); });
    ASSERT_TRUE(window.measurementSetup()) << m_log.atOrAbove(3).toStdString();
    EXPECT_FALSE(statusShows(window, loading));
    // The next load follows the stop.
    window.unloadConfiguration();

    // Closed while the file is held: the close is not put off, and the load comes to nothing.
    // Each setup built logs its tick frequency last.
    const auto setupsBuilt = [&] {
        const std::vector<SetupFixture::LogRecorder::Line> lines = m_log.lines();
        return std::count_if(lines.begin(), lines.end(), [](const auto &line) {
            return line.message.startsWith(QStringLiteral("Tick freq: "));
        });
    };
    const auto builtBefore = setupsBuilt();
    holdTheFile();
    EXPECT_TRUE(window.close());
    EXPECT_FALSE(window.isLoadingSetup());
    disk.clearRules();
    ASSERT_TRUE(QTest::qWaitFor([&] { return setupsBuilt() > builtBefore; }, kLiveWaitMs));
    QTest::qWait(100);
    EXPECT_FALSE(window.measurementSetup());
    EXPECT_FALSE(guard.hadToRelease()) << "the window waited for the disk";
}

} // namespace
