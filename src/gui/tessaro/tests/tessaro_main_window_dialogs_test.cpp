// The measurement window's setup dialog, tool windows and shortcut over the demo setup of
// examples/ in simulation: the failed-load path, live changes applied before they are saved, the
// parameter and information windows, and the desktop launcher.

#include "gui/tessaro/tessaro_main_window.h"

#include "gui/tessaro/measurement_info_window.h"
#include "gui/tessaro/measurement_setup_form.h"
#include "gui/tessaro/parameter_adjust_window.h"
#include "data/store/datastore.h"
#include "data/store/record.h"
#include "data/store/ui_info.h"
#include "setup/measurement_setup.h"
#include "setup/tests/setup_fixture.h"

#include "gui/tessaro/tests/file_contents.h"
#include "gui/tessaro/tests/load_setup.h"
#include "gui/tessaro/tests/settle_form.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

namespace {

// Answers the file dialogs and the stop question without a person.
class DialogWindow final : public TessaroMainWindow
{
public:
    // The path each file dialog returns; empty stands for a cancelled dialog.
    QString fileAnswer;
    QStringList asked; // the titles of the file dialogs, in order
    QString lastStart;
    QString lastFilter;

protected:
    // Always yes, so that unloading or replacing a setup cannot wait on a modal question.
    bool askStopMeasurement() override { return true; }
    QString askSaveFileName(const QString &title, const QString &start,
                            const QString &filter) override
    {
        asked.append(title);
        lastStart = start;
        lastFilter = filter;
        return fileAnswer;
    }
    QString askOpenFileName(const QString &title, const QString &start,
                            const QString &filter) override
    {
        // Open and save dialogs share one answer and one record, so `asked` keeps the order across
        // both kinds.
        return askSaveFileName(title, start, filter);
    }
};

// Copies the demo into the test's folder with a cycle of 3 + 3 + 2 = 8, so that each opmode comes
// round soon, and returns the copy's path. The tests may rewrite that file freely.
QString demoWithShortSequence(const QTemporaryDir &dir)
{
    return SetupFixture::copyDemo(
        dir, QStringLiteral("demo.measurementsetup"),
        {{QStringLiteral("sequence"),
          QVariantList{QVariantList{"ions", 3}, QVariantList{"particles", 3},
                       QVariantList{"offset", 2}}}});
}

using TessaroTest::readAll;

class TessaroDialogsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetupFixture::registerMetaTypes();
        ASSERT_TRUE(m_dir.isValid());
        // Has to come before a setup is loaded, so that the measurement runs without a real
        // instrument.
        m_window.setSimulate(true);
    }
    // Null until the window has first opened its setup dialog; errorText() and button() need it to
    // exist.
    MeasurementSetupForm *form() { return m_window.findChild<MeasurementSetupForm *>(); }
    QString errorText()
    {
        return form()->findChild<QLabel *>(QStringLiteral("errorLabel"))->text();
    }
    QPushButton *button(const QString &text)
    {
        // Mnemonic marks are removed before comparing, so "&Run" is found as "Run". A missing
        // button is recorded with ADD_FAILURE because an ASSERT cannot be used in a function that
        // returns a value.
        for (QPushButton *b : form()->findChildren<QPushButton *>()) {
            if (b->text().remove(QLatin1Char('&')) == text) {
                return b;
            }
        }
        ADD_FAILURE() << "no button " << text.toStdString();
        return nullptr;
    }

    QTemporaryDir m_dir;
    // Declared before the window and so destroyed after it: the recorder is still there for what
    // the window logs while it is torn down.
    SetupFixture::LogRecorder m_log;
    DialogWindow m_window;
};

TEST_F(TessaroDialogsTest, FailedLoadOpensTheDialogOnTheFileWithItsError)
{
    // A missing file: only the log line.
    loadSetup(m_window, m_dir.filePath(QStringLiteral("none.measurementsetup")));
    EXPECT_EQ(form(), nullptr);

    const QString good = demoWithShortSequence(m_dir);
    QVariantMap setup = Spectrometer::readYamlFile(good);
    // Kept for later: the broken copy differs from the good setup in this one entry, and typing
    // the path back into the dialog must be enough to repair it.
    const QString package = setup.value(QStringLiteral("spectrometer")).toString();
    setup.insert(QStringLiteral("spectrometer"), m_dir.filePath(QStringLiteral("missing-package")));
    const QString broken =
        SetupFixture::writeSetup(m_dir.filePath(QStringLiteral("broken.measurementsetup")), setup);
    loadSetup(m_window, broken);
    ASSERT_FALSE(m_window.measurementSetup());
    ASSERT_NE(form(), nullptr);
    EXPECT_TRUE(form()->isVisible());
    // No setup was loaded, so the dialog edits a file and not a running measurement.
    EXPECT_FALSE(form()->isMeasurementLive());
    EXPECT_EQ(form()->fileName(), broken);
    // The dialog reads the file off the window's thread.
    TessaroTest::settleForm(*form());
    EXPECT_FALSE(errorText().isEmpty());
    // The dialog and the log must give the same reason: the level 3 line is the fixed prefix
    // followed by the label's text.
    EXPECT_TRUE(
        m_log.contains(3, QStringLiteral("Loading measurement setup failed: ") + errorText()))
        << m_log.atOrAbove(3).toStdString();

    // The user puts the package right and runs: the setup loads and the dialog closes clean.
    form()->findChild<QComboBox *>(QStringLiteral("instrumentPackageCombo"))->setEditText(package);
    // The load follows once the file is written.
    waitForLoadBegunBy(m_window, [&] {
        button(QStringLiteral("Run"))->click();
        // Settled inside the lambda, because Run first starts a write and the load begins only
        // after that has answered.
        TessaroTest::settleForm(*form());
    });
    ASSERT_TRUE(m_window.measurementSetup()) << m_log.atOrAbove(3).toStdString();
    EXPECT_FALSE(form()->isVisible());
    EXPECT_TRUE(errorText().isEmpty());
}

TEST_F(TessaroDialogsTest, LiveSettingsAreAppliedBeforeTheyAreSaved)
{
    const QString file = demoWithShortSequence(m_dir);
    loadSetup(m_window, file);
    ASSERT_TRUE(m_window.measurementSetup());
    // The bytes of the file, to show below that a refused Apply writes nothing at all.
    const QByteArray before = readAll(file);

    m_window.action(QStringLiteral("Settings..."))->trigger();
    ASSERT_NE(form(), nullptr);
    EXPECT_TRUE(form()->isMeasurementLive());
    TessaroTest::settleForm(*form());
    auto *sequence = form()->findChild<QLineEdit *>(QStringLiteral("sequenceEdit"));
    // One good step and one unknown opmode: the bad name must refuse the whole sequence, not just
    // its own step.
    sequence->setText(QStringLiteral("ions 3, bogus 3"));
    button(QStringLiteral("Apply"))->click();
    EXPECT_EQ(errorText(), QStringLiteral("Unknown opmode name: bogus"));
    EXPECT_EQ(readAll(file), before);

    sequence->setText(QStringLiteral("ions 4, offset 2"));
    button(QStringLiteral("OK"))->click();
    // OK saves off the window's thread, so the file may be compared only after this.
    TessaroTest::settleForm(*form());
    EXPECT_FALSE(form()->isVisible());
    // The text is parsed into name and duration pairs: "ions 4, offset 2" gives {ions, 4} and
    // {offset, 2}, and the earlier "particles" step is gone. The running setup and the file must
    // both hold this list.
    const QVariantList expected{QVariantList{"ions", 4}, QVariantList{"offset", 2}};
    EXPECT_EQ(m_window.measurementSetup()->setup()["measurement"].toMap()["sequence"].toList(),
              expected);
    EXPECT_EQ(Spectrometer::readYamlFile(file)["measurement"].toMap()["sequence"].toList(),
              expected);
}

TEST_F(TessaroDialogsTest, NewAndOpenSetupFillTheDialogWithoutLoading)
{
    m_window.fileAnswer.clear();
    m_window.action(QStringLiteral("Open setup..."))->trigger();
    // After a cancelled file dialog the setup dialog may be missing or hidden, but not on screen.
    EXPECT_TRUE(form() == nullptr || !form()->isVisible());

    const QString file = demoWithShortSequence(m_dir);
    m_window.fileAnswer = file;
    m_window.action(QStringLiteral("Open setup..."))->trigger();
    ASSERT_NE(form(), nullptr);
    EXPECT_TRUE(form()->isVisible());
    EXPECT_EQ(form()->fileName(), file);
    // Opening shows the file in the dialog; loading it is a separate step that has not been taken.
    EXPECT_FALSE(m_window.measurementSetup());

    const QString fresh = m_dir.filePath(QStringLiteral("fresh.measurementsetup"));
    m_window.fileAnswer = fresh;
    m_window.action(QStringLiteral("New setup..."))->trigger();
    EXPECT_EQ(m_window.asked.last(), QStringLiteral("New Measurement Setup File"));
    EXPECT_EQ(form()->fileName(), fresh);
    // The dialog has taken the new name, yet choosing a name creates no file on disk.
    EXPECT_FALSE(QFile::exists(fresh));
}

TEST_F(TessaroDialogsTest, ToolWindowsAreBuiltAfreshAndCloseAtUnloading)
{
    loadSetup(m_window, demoWithShortSequence(m_dir));
    ASSERT_TRUE(m_window.measurementSetup());
    m_window.action(QStringLiteral("Measurement info..."))->trigger();
    m_window.action(QStringLiteral("Adjust instrument parameters..."))->trigger();
    // A QPointer becomes null when its object is deleted, which lets the checks below tell a
    // destroyed window from one that is merely hidden.
    QPointer<MeasurementInfoWindow> info = m_window.findChild<MeasurementInfoWindow *>();
    QPointer<ParameterAdjustWindow> parameters = m_window.findChild<ParameterAdjustWindow *>();
    ASSERT_TRUE(info);
    ASSERT_TRUE(parameters);
    EXPECT_TRUE(info->isVisible());
    EXPECT_TRUE(parameters->isVisible());

    m_window.action(QStringLiteral("Measurement info..."))->trigger();
    // Objects given to deleteLater() go only when their DeferredDelete event is delivered. The
    // test runs outside an event loop, where processEvents() would leave them waiting, so these
    // events are sent explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(info);
    // Exactly one is left: the second trigger replaced the old window instead of adding another
    // beside it.
    EXPECT_EQ(m_window.findChildren<MeasurementInfoWindow *>().size(), 1);

    m_window.unloadConfiguration();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // `info` is already null from the rebuild, so the second information window is looked for
    // among the children.
    EXPECT_TRUE(m_window.findChildren<MeasurementInfoWindow *>().isEmpty());
    EXPECT_FALSE(parameters);
}

// The Orvo demo's package declares "flow_target" and "heater" persistent: the parameter window
// lists them with the instrument's values, a value set there reaches the instrument's records,
// and it is kept in the setup's state file.
TEST_F(TessaroDialogsTest, ParameterWindowAdjustsTheOrvoPackagesPersistentParameters)
{
    const QString file = demoWithShortSequence(m_dir);
    loadSetup(m_window, file);
    ASSERT_TRUE(m_window.measurementSetup());
    m_window.action(QStringLiteral("Adjust instrument parameters..."))->trigger();
    auto *parameters = m_window.findChild<ParameterAdjustWindow *>();
    ASSERT_NE(parameters, nullptr);
    // Belongs to the parameter window, so neither it nor the `cell` helper may be used after the
    // setup is unloaded, which closes that window.
    const QAbstractItemModel *table =
        parameters->findChild<QTreeView *>(QStringLiteral("treeView"))->model();
    const auto cell = [table](int row, int column) {
        return table->index(row, column).data().toString();
    };
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(cell(0, 0), QStringLiteral("Flow target (l/min)"));
    EXPECT_EQ(cell(0, 1), QStringLiteral("1.5")) << "the package's default";
    EXPECT_EQ(cell(1, 0), QStringLiteral("Heater (V)"));
    // The demo's measurement script sets the heater on every record.
    EXPECT_TRUE(QTest::qWaitFor([&] { return cell(1, 1) == QStringLiteral("2.5"); }, 30'000))
        << cell(1, 1).toStdString();

    // Cleared, a parameter goes back to the package's default; the heater has none.
    const std::shared_ptr<Spectrometer::VarStore> store = m_window.measurementSetup()->varStore();
    store->set(QStringLiteral("flow_target"), QVariantList{3.0});
    // The 3 has to be seen before the value is cleared; otherwise the 1.5 awaited next could be
    // the old cell that had never changed.
    EXPECT_TRUE(QTest::qWaitFor([&] { return cell(0, 1) == QStringLiteral("3"); }, 30'000));
    // An empty list is what the window's own Clear writes. With a running instrument the cell does
    // not stay at "not set": the package's default of 1.5 comes back.
    store->set(QStringLiteral("flow_target"), QVariantList{});
    EXPECT_TRUE(QTest::qWaitFor([&] { return cell(0, 1) == QStringLiteral("1.5"); }, 30'000))
        << cell(0, 1).toStdString();

    // 2.25 has an exact binary form, so the records and the state file can be compared with it by
    // ==.
    store->set(QStringLiteral("flow_target"), QVariantList{2.25});
    const auto &metadata = m_window.uiInfo()->description.metadata;
    const int flowTarget = metadata->parameterIndex(QStringLiteral("flow_target"));
    // The first store holds the raw records, one per sample, where a new value shows soonest. The
    // reference is good only while the setup is loaded, as unloading empties the window's stores.
    const Datastore &raw = *m_window.datastores()[0];
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            // Looks at the newest record alone, since older ones still carry the earlier targets.
            return !raw.records.empty() &&
                   raw.records.back()->data->params(std::size_t(flowTarget)) == 2.25;
        },
        30'000))
        << "the instrument's records never carried the value set";
    EXPECT_EQ(cell(0, 1), QStringLiteral("2.25"));
    // Settled: the records that follow set nothing more in the store.
    QSignalSpy changes(store.get(), &Spectrometer::VarStore::valueChanged);
    // Ten more records are awaited with the spy attached. If every record wrote its value back to
    // the store, the spy would count about ten changes; a single late echo of 2.25 is allowed.
    const std::size_t records = raw.records.size();
    ASSERT_TRUE(QTest::qWaitFor([&] { return raw.records.size() >= records + 10; }, 30'000));
    EXPECT_LE(changes.size(), 1) << "the value set comes back once at most";

    // Read before unloading, because the window gives up its setup there.
    const QString stateFile = m_window.measurementSetup()->stateFileName();
    m_window.unloadConfiguration();
    // The measurement's stop goes on after unloadConfiguration() has returned. The state file is
    // read once the log says that the setup is unloaded.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return m_log.contains(5, QStringLiteral("Measurement setup unloaded")); }, 30'000));
    QSettings state(stateFile, QSettings::IniFormat);
    EXPECT_EQ(state.value(QStringLiteral("flow_target")).toDouble(), 2.25);
}

TEST_F(TessaroDialogsTest, CreateShortcutWritesALauncherAndReportsFailures)
{
    const QString file = demoWithShortSequence(m_dir);
    loadSetup(m_window, file);
    ASSERT_TRUE(m_window.measurementSetup());

    // A cancelled dialog still records its title, start path and filter, so the proposal can be
    // checked without writing anything.
    m_window.fileAnswer.clear();
    m_window.action(QStringLiteral("Create shortcut..."))->trigger();
    EXPECT_EQ(m_window.asked.last(), QStringLiteral("Create Shortcut"));
    EXPECT_EQ(m_window.lastFilter, QStringLiteral("Shortcut (*.desktop)"));
    // On the desktop where there is one, else in the home folder; never inside the program's
    // own folders.
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    // For demo.measurementsetup the proposed name is "Run demo.desktop".
    const QString proposed = (QFileInfo(desktop).isDir() ? desktop : QDir::homePath()) +
                             QStringLiteral("/Run ") + QFileInfo(file).baseName() +
                             QStringLiteral(".desktop");
    EXPECT_EQ(m_window.lastStart, proposed);

    // The launcher starts the program as this one was started (simulated), and the window says
    // it was written.
    const QString written = m_dir.filePath(QFileInfo(proposed).fileName());
    m_window.fileAnswer = written;
    m_window.action(QStringLiteral("Create shortcut..."))->trigger();
    const QByteArray text = readAll(written);
    // Each argument is quoted on its own, and "--simulate" is there because this window simulates.
    // The setup is named without its folder, so the launcher also needs the Path line checked
    // below to find it.
    EXPECT_TRUE(
        text.contains(QStringLiteral("Exec=\"%1\" \"--simulate\" \"%2\"\n")
                          .arg(QCoreApplication::applicationFilePath(), QFileInfo(file).fileName())
                          .toUtf8()))
        << text.toStdString();
    EXPECT_TRUE(text.contains(("Path=" + QFileInfo(file).absolutePath() + "\n").toUtf8()));
    EXPECT_TRUE(m_log.contains(6, QStringLiteral("Shortcut written: %1").arg(written)));

    // The parent folders do not exist, so the write has to fail.
    m_window.fileAnswer = m_dir.filePath(QStringLiteral("no/such/folder/Run.desktop"));
    m_window.action(QStringLiteral("Create shortcut..."))->trigger();
    const QString failure =
        QStringLiteral("Failed to write shortcut file '%1': ").arg(m_window.fileAnswer);
    bool logged = false;
    // Compared by its beginning only: the reason after the colon is not fixed by this test.
    for (const auto &line : m_log.lines()) {
        logged |= line.level == 3 && line.message.startsWith(failure);
    }
    EXPECT_TRUE(logged) << m_log.atOrAbove(3).toStdString();
}

} // namespace
