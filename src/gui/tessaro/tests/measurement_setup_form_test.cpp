/*
 * Exercises a dialog that edits a measurement setup, filling it from YAML files or ready-made
 * maps, driving its widgets and comparing widget state, emitted signals and the file left on disk.
 * Reads and writes run off the GUI thread, so a test calls settle() before it looks at their
 * outcome. The dialog has a file mode, where a save can be followed by a load request, and a live
 * mode, where a setup must be accepted before it is written. The later tests put the setup on a
 * disk that can be made to hang, and check that the event loop keeps turning and that late answers
 * are used or dropped correctly.
 */
#include "gui/tessaro/measurement_setup_form.h"

#include "setup/setup_file.h"
#include "setup/tests/setup_fixture.h"
#include "toval/yaml.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

#include "gui/tessaro/tests/file_contents.h"
#include "gui/tessaro/tests/settle_form.h"
#include "support/fault_disk.h"
#include "support/hang_guard.h"
#include "support/picture.h"
#include "support/qt_print.h"
#include "support/small_screen.h"

namespace {

using SetupFixture::kExamples;
using SetupFixture::kKelmarPackage;
using SetupFixture::writeFile;

using TessaroTest::readAll;

// Each test gets a fresh form and its own temporary folder, so no setup carries over from one test
// to another. m_dir is declared before m_form and is therefore destroyed after it, which keeps the
// folder in place for as long as the form exists.
class SetupForm : public ::testing::Test
{
protected:
    // Finds a widget by its Qt object name, so renaming one in the form shows up here at run time
    // and not when building. EXPECT is used because ASSERT returns no value and cannot stand in a
    // function that returns one; a missing widget is reported by name and the null goes back to
    // the caller.
    template <typename T> T *child(const char *name)
    {
        T *widget = m_form.findChild<T *>(QLatin1String(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    QLineEdit *edit(const char *name) { return child<QLineEdit>(name); }
    QComboBox *combo(const char *name) { return child<QComboBox>(name); }
    QCheckBox *check(const char *name) { return child<QCheckBox>(name); }
    // Labels without their mnemonic marks, in sorted order. The order of buttons in a
    // QDialogButtonBox follows the platform's style, so an unsorted list would make the
    // comparisons differ between desktops.
    QStringList buttonTexts()
    {
        QStringList texts;
        for (QAbstractButton *b : child<QDialogButtonBox>("buttonBox")->buttons()) {
            // text() returns a copy, so removing the ampersand leaves the button itself unchanged.
            texts.append(b->text().remove(QLatin1Char('&')));
        }
        texts.sort();
        return texts;
    }
    // Looks a button up by its visible label, because the set of buttons changes with the mode.
    // Callers fetch it again after a mode change and do not keep the pointer.
    QPushButton *button(const QString &text)
    {
        for (QAbstractButton *b : child<QDialogButtonBox>("buttonBox")->buttons()) {
            if (b->text().remove(QLatin1Char('&')) == text) {
                return qobject_cast<QPushButton *>(b);
            }
        }
        ADD_FAILURE() << "no button " << text.toStdString();
        return nullptr;
    }
    // The period check boxes after "Block", by label.
    QStringList periodBoxes()
    {
        QStringList labels;
        for (QCheckBox *box : m_form.findChildren<QCheckBox *>()) {
            // The dynamic property tells period boxes from the form's other check boxes, such as
            // auto discover and block average; a box that lacks it is skipped.
            if (box->property("averaging_period").isValid()) {
                labels.append(box->text());
            }
        }
        return labels;
    }
    // Only builds the path. The file need not exist, and several tests rely on it being absent at
    // first.
    QString setupPath(const char *name) { return m_dir.filePath(QLatin1String(name)); }
    // The form reads and writes its files off the thread: its answers are in once this returns.
    void settle() { TessaroTest::settleForm(m_form); }
    // Reads the file itself and not the form's copy, so a write that never happened cannot pass.
    // Call it after settle().
    QVariantMap saved(const QString &path) { return Spectrometer::readYamlFile(path); }
    // A missing section comes back as an empty map, so checks on its keys fail normally with an
    // invalid value.
    static QVariantMap section(const QVariantMap &map, const char *key)
    {
        return map.value(QLatin1String(key)).toMap();
    }

    QTemporaryDir m_dir;
    MeasurementSetupForm m_form;
};

TEST_F(SetupForm, ShowsAndSavesItsKeysAndKeepsAllOthers)
{
    const QString path = setupPath("station.measurementsetup");
    // The content mixes what the form edits with keys it must carry along untouched. It leaves out
    // auto_discover and save_block_averages, to check the states their boxes take without a stored
    // value, and includes the malformed pair [bad], which must be dropped while its neighbours
    // stay.
    writeFile(path, "spectrometer: none\n"
                    "inverters: inv\n"
                    "averaging_periods: [10, 60]\n"
                    "measurement:\n  serial_port: /dev/ttyS3\n  simulated_period: 100\n"
                    "  sequence: [[ions, 120], [bad], [offset, 60]]\n"
                    "output:\n  path: data\n  save_averages: [10, 300]\n  rotate: daily\n"
                    "remote:\n  enable: false\n");
    // loadSetup() only starts the read; the fields below hold the file's content after settle().
    m_form.loadSetup(path);
    settle();

    EXPECT_EQ(edit("measurementFileEdit")->text(), path);
    EXPECT_EQ(combo("serialPortCombo")->currentText(), QStringLiteral("/dev/ttyS3"));
    EXPECT_TRUE(check("autoDiscoverCheckBox")->isChecked());
    EXPECT_FALSE(check("blockAverageCheckBox")->isChecked());
    EXPECT_EQ(edit("sequenceEdit")->text(), QStringLiteral("ions 120, offset 60"));
    EXPECT_EQ(edit("averagingPeriodsEdit")->text(), QStringLiteral("10, 60"));
    // Boxes come from averaging_periods, 10 and 60, and not from save_averages, so 300 gets none.
    EXPECT_EQ(periodBoxes(), (QStringList{"10", "60"}));

    // Unchecking every period box drops 10 but keeps 300, which has no box.
    for (QCheckBox *box : m_form.findChildren<QCheckBox *>()) {
        if (box->property("averaging_period").isValid()) {
            box->setChecked(false);
        }
    }
    // True means that the save was started, not that it has finished, hence the settle() before
    // the file is read.
    ASSERT_TRUE(m_form.saveSetup());
    settle();
    const QVariantMap file = saved(path);
    const QVariantMap measurement = section(file, "measurement");
    // The port was read from serial_port alone, yet saving writes it under both keys.
    EXPECT_EQ(measurement.value("serial_port_win"), QVariant("/dev/ttyS3"));
    EXPECT_EQ(measurement.value("serial_port"), QVariant("/dev/ttyS3"));
    EXPECT_EQ(measurement.value("auto_discover"), QVariant(true));
    // simulated_period has no field checked here and must survive the round trip, as must rotate,
    // the remote section and inverters below. Building the saved map from the widgets alone would
    // lose them.
    EXPECT_EQ(measurement.value("simulated_period").toInt(), 100);
    EXPECT_EQ(measurement.value("sequence"),
              QVariant(QVariantList{QVariantList{"ions", 120}, QVariantList{"offset", 60}}));
    const QVariantMap output = section(file, "output");
    // save_averages was [10, 300]. 10 has a box, now unchecked, and goes; 60 was not in the list;
    // 300 has no box to speak for it and stays.
    EXPECT_EQ(output.value("save_averages"), QVariant(QVariantList{300}));
    EXPECT_EQ(output.value("save_block_averages"), QVariant(false));
    EXPECT_EQ(output.value("rotate"), QVariant("daily"));
    EXPECT_EQ(section(file, "remote").value("enable"), QVariant(false));
    EXPECT_EQ(file.value("inverters"), QVariant("inv"));
}

TEST_F(SetupForm, PeriodsTextIsCleanedAndRebuildsTheBoxes)
{
    m_form.setFileName(setupPath("p.measurementsetup"));
    // "x" is not a number and the second 10 is a duplicate, so four entries become [10, 60]. The
    // cleaned list must reach the setup, the text field and the boxes alike.
    edit("averagingPeriodsEdit")->setText(QStringLiteral("10, x, 10, 60"));
    // setText() does not emit editingFinished, so the storing step is called directly.
    m_form.storeAveragingPeriods();
    EXPECT_EQ(m_form.setup().value("averaging_periods"), QVariant(QVariantList{10, 60}));
    EXPECT_EQ(edit("averagingPeriodsEdit")->text(), QStringLiteral("10, 60"));
    EXPECT_EQ(periodBoxes(), (QStringList{"10", "60"}));
}

TEST_F(SetupForm, SequenceErrorsShowAndDisableSaving)
{
    m_form.setFileName(setupPath("q.measurementsetup"));
    settle();
    // Created after settle(), so that signals from naming the file are not counted as answers to
    // the typing below.
    QSignalSpy validity(&m_form, &MeasurementSetupForm::validityChanged);
    QLineEdit *sequence = edit("sequenceEdit");
    auto *help = child<QLabel>("sequenceLabel");

    struct Case
    {
        const char *text;
        bool valid;
        const char *error; // shown above the example, empty for none
    };
    // An empty field and a bad duration are explained in words. A pair that is merely unfinished,
    // such as "ions" or a trailing comma, blocks saving without a message, since the user may
    // still be typing.
    const Case cases[] = {
        {"", false, "Sequence is empty"},
        {"ions 120,", false, ""},
        {"ions", false, ""},
        {"ions 2m", false, "Invalid duration: 2m"},
        {"ions 120, offset 60", true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        sequence->clear();
        QTest::keyClicks(sequence, QLatin1String(c.text));
        // Typing an empty string sends no key events, and clearing a field that is already empty
        // changes nothing, so validation has to be asked for.
        if (QString(c.text).isEmpty()) {
            m_form.validate();
        }
        ASSERT_FALSE(validity.isEmpty());
        // One case can emit several signals, as the field is validated while it is being typed;
        // only the last one describes the finished text.
        EXPECT_EQ(validity.last().first().toBool(), c.valid);
        EXPECT_EQ(button("Save")->isEnabled(), c.valid);
        EXPECT_EQ(button("Run")->isEnabled(), c.valid);
        // The field carries a style sheet exactly while its text is invalid.
        EXPECT_EQ(sequence->styleSheet().isEmpty(), c.valid);
        // The red font tag must appear only when there is a message. This check covers the cases
        // without one, because the search for their empty text in the next check succeeds on any
        // label.
        EXPECT_EQ(help->text().contains(QStringLiteral("#880000")), *c.error != 0);
        EXPECT_TRUE(help->text().contains(QLatin1String(c.error)));
        EXPECT_TRUE(help->text().endsWith(
            QStringLiteral("Sequence example: ions 120, particles 120, offset 60")));
    }

    // Once the valid opmodes are known, both the check and the example follow them: "ions 120"
    // drops out of the example because ions is not in the list, and the other two pairs stay in
    // their order.
    m_form.setValidOpmodes({"particles", "offset"});
    sequence->clear();
    QTest::keyClicks(sequence, QStringLiteral("ions 10"));
    EXPECT_EQ(help->text(), QStringLiteral("<font color='#880000'>Invalid opmode: ions</font><br>"
                                           "Valid opmodes: particles, offset<br>Sequence example: "
                                           "particles 120, offset 60"));
}

TEST_F(SetupForm, SequenceIsStoredInNormalFormOnlyWhenValid)
{
    // The inner QVariant(...) keeps the list nested. With a single pair, plain braces could be
    // taken as a copy of the inner list, giving ["a", 5] in place of [["a", 5]].
    m_form.setSetup(
        {{"measurement", QVariantMap{{"sequence", QVariantList{QVariant(QVariantList{"a", 5})}}}}});
    edit("sequenceEdit")->setText(QStringLiteral("ions   120 ,  offset 60"));
    // Extra spaces around names, numbers and commas are collapsed, and the field is rewritten to
    // match what was stored.
    m_form.storeSequence();
    EXPECT_EQ(edit("sequenceEdit")->text(), QStringLiteral("ions 120, offset 60"));
    // "bad" has no duration and "x" is not a number, so nothing is stored. The setup keeps the
    // whole previous sequence and does not take over just the valid first pair.
    edit("sequenceEdit")->setText(QStringLiteral("ions 120, bad, offset x"));
    m_form.storeSequence();
    EXPECT_EQ(section(m_form.setup(), "measurement").value("sequence"),
              QVariant(QVariantList{QVariantList{"ions", 120}, QVariantList{"offset", 60}}));
}

TEST_F(SetupForm, FailedReadKeepsSaveAndRunDisabledAndTheFileUntouched)
{
    const QString path = setupPath("broken.measurementsetup");
    // The bracket opened on the first line is never closed, which makes the whole document
    // unreadable even though the second line holds a usable sequence.
    const QByteArray broken("spectrometer: [unclosed\nmeasurement: {sequence: [[ions, 10]]}\n");
    writeFile(path, broken);
    // Gives the form valid content first. Without it, the buttons could be disabled merely because
    // the sequence is empty, and the failed read would prove nothing.
    m_form.setSetup(
        {{"measurement", QVariantMap{{"sequence", QVariantList{QVariant(QVariantList{"a", 5})}}}}});
    QSignalSpy load(&m_form, &MeasurementSetupForm::loadSetupRequested);

    // As the window opens it after a failed load.
    m_form.loadSetup(path);
    m_form.setError(QStringLiteral("Loading measurement setup failed: bad YAML"));
    m_form.setMeasurementLive(false);
    // The read answers after the window has said why the load failed: its words stay.
    settle();

    EXPECT_TRUE(child<QLabel>("errorLabel")->isVisibleTo(&m_form));
    EXPECT_EQ(child<QLabel>("errorLabel")->text(),
              QStringLiteral("Loading measurement setup failed: bad YAML"));
    EXPECT_FALSE(button("Run")->isEnabled());
    EXPECT_FALSE(button("Save")->isEnabled());
    EXPECT_FALSE(button("Save as...")->isEnabled());
    // These calls go straight to the form's methods, past the disabled buttons, so each path to a
    // write has to refuse by itself.
    m_form.keyboardAcceptPressed();
    EXPECT_FALSE(m_form.saveSetup());
    m_form.runClicked();
    // Lets a write that was wrongly queued finish, so it would show in the comparison with the
    // original bytes.
    settle();
    EXPECT_EQ(load.count(), 0);
    EXPECT_EQ(readAll(path), broken);
    TestSupport::savePicture(m_form, QStringLiteral("measurement_setup_form_failed_read"));

    // New content (here the defaults of no package) makes saving possible again.
    combo("instrumentPackageCombo")->setEditText(QString());
    // The defaults replace the content whose read failed, which lifts the block; the sequence must
    // still be valid before Save is enabled.
    m_form.loadDefaults();
    edit("sequenceEdit")->setText(QStringLiteral("ions 10"));
    m_form.validate();
    settle();
    EXPECT_TRUE(button("Save")->isEnabled());
    m_form.keyboardAcceptPressed();
    settle();
    // Accepting by keyboard saves and then asks for the load, so the signal and the changed file
    // are expected together.
    EXPECT_EQ(load.count(), 1);
    EXPECT_NE(readAll(path), broken);
}

TEST_F(SetupForm, CtrlReturnDoesNothingWhileTheSequenceIsInvalid)
{
    const QString path = setupPath("k.measurementsetup");
    m_form.setFileName(path);
    m_form.setMeasurementLive(false);
    settle();
    m_form.show();
    m_form.activateWindow();
    // Keyboard shortcuts depend on the active window, so the test waits for activation before it
    // sends any keys.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&m_form));
    QSignalSpy load(&m_form, &MeasurementSetupForm::loadSetupRequested);
    QTest::keyClicks(edit("sequenceEdit"), QStringLiteral("ions"));
    QTest::keyClick(&m_form, Qt::Key_Return, Qt::ControlModifier);
    settle();
    EXPECT_EQ(load.count(), 0);
    EXPECT_FALSE(QFile::exists(path));

    // Typed after the "ions" already in the field, giving "ions 60", which is valid; the same
    // shortcut now saves and requests the load.
    QTest::keyClicks(edit("sequenceEdit"), QStringLiteral(" 60"));
    QTest::keyClick(&m_form, Qt::Key_Return, Qt::ControlModifier);
    settle();
    ASSERT_EQ(load.count(), 1);
    EXPECT_EQ(load.first().first().toString(), path);
    EXPECT_TRUE(QFile::exists(path));
}

TEST_F(SetupForm, LiveModeAppliesFirstAndSavesOnlyWhatWasAccepted)
{
    const QString path = setupPath("live.measurementsetup");
    const QVariantMap running{
        {"spectrometer", "pkg"},
        {"inverters", "inv"},
        {"averaging_periods", QVariantList{10, 60}},
        {"measurement",
         QVariantMap{{"sequence", QVariantList{QVariant(QVariantList{"ions", 10})}}}},
        {"output", QVariantMap{{"save_block_averages", true}}}};
    // Writes the running setup out first, so that the byte comparisons below can show that a
    // refused setup leaves the file alone.
    Spectrometer::writeMeasurementSetupFile(running, path);
    const QByteArray before = readAll(path);
    m_form.setFileName(path);
    m_form.setSetup(running);
    m_form.setMeasurementLive(true);
    m_form.show();
    settle();

    EXPECT_EQ(buttonTexts(), (QStringList{"Apply", "Cancel", "OK"}));
    // Values that cannot change during a running measurement are locked, while the sequence stays
    // editable.
    for (const char *name : {"measurementFileEdit", "averagingPeriodsEdit"}) {
        EXPECT_FALSE(edit(name)->isEnabled()) << name;
    }
    for (const char *name : {"instrumentPackageCombo", "inversionPackageCombo"}) {
        EXPECT_FALSE(combo(name)->isEnabled()) << name;
    }
    EXPECT_FALSE(check("blockAverageCheckBox")->isEnabled());
    EXPECT_TRUE(edit("sequenceEdit")->isEnabled());

    // The fixed fields are not written back even when their text changed.
    edit("averagingPeriodsEdit")->setText(QStringLiteral("5"));
    combo("instrumentPackageCombo")->setEditText(QStringLiteral("other"));
    // The only change that live mode should offer and, once accepted, save.
    edit("sequenceEdit")->setText(QStringLiteral("ions 30"));

    QString answer = QStringLiteral("Invalid opmode 'ions'");
    QVariantMap offered;
    // Plays the part of the running measurement. A non-empty answer refuses the setup with that
    // text and an empty one accepts it. The form's setup is captured at the moment of the request,
    // which shows what was offered and not what was saved later.
    QObject::connect(&m_form, &MeasurementSetupForm::applySetupRequested, &m_form, [&] {
        offered = m_form.setup();
        if (answer.isEmpty()) {
            m_form.applyAccepted();
        } else {
            m_form.applyRefused(answer);
        }
    });

    button("OK")->click();
    settle();
    // After a refusal OK behaves as if the dialog were still being edited: no write, the window
    // stays open and the reason is shown.
    EXPECT_EQ(readAll(path), before);
    EXPECT_TRUE(m_form.isVisible());
    EXPECT_EQ(child<QLabel>("errorLabel")->text(), answer);
    // The locked fields now read "5" and "other", but the offer still carries the running values.
    EXPECT_EQ(offered.value("averaging_periods"), QVariant(QVariantList{10, 60}));
    EXPECT_EQ(offered.value("spectrometer"), QVariant("pkg"));

    button("Apply")->click();
    settle();
    EXPECT_EQ(readAll(path), before);

    // From here on requests are accepted. Apply then writes the file, hides the earlier error and
    // leaves the dialog open, whereas OK also closes it.
    answer.clear();
    button("Apply")->click();
    settle();
    const QVariantMap file = saved(path);
    EXPECT_EQ(section(file, "measurement").value("sequence"),
              QVariant(QVariantList{QVariant(QVariantList{"ions", 30})}));
    EXPECT_EQ(file.value("averaging_periods"), QVariant(QVariantList{10, 60}));
    EXPECT_EQ(file.value("spectrometer"), QVariant("pkg"));
    EXPECT_EQ(section(file, "output").value("save_block_averages"), QVariant(true));
    EXPECT_FALSE(child<QLabel>("errorLabel")->isVisibleTo(&m_form));
    EXPECT_TRUE(m_form.isVisible());

    button("OK")->click();
    settle();
    EXPECT_FALSE(m_form.isVisible());
}

TEST_F(SetupForm, AFailedWriteIsShownAndRunsNothing)
{
    // The parent folders do not exist and are not created, so opening the file for writing fails.
    const QString path = setupPath("no/such/folder/w.measurementsetup");
    m_form.setFileName(path);
    m_form.setMeasurementLive(false);
    settle();
    QSignalSpy load(&m_form, &MeasurementSetupForm::loadSetupRequested);
    edit("sequenceEdit")->setText(QStringLiteral("ions 10"));
    m_form.validate();
    // Run saves first and asks for the load only if the write succeeded; otherwise a measurement
    // would be started from a file that is not there.
    button("Run")->click();
    settle();
    EXPECT_EQ(load.count(), 0);
    EXPECT_EQ(child<QLabel>("errorLabel")->text(),
              QStringLiteral("Failed to open measurement setup file for writing!"));
    // The "saving" status must go away on failure too, or the dialog would seem busy forever.
    EXPECT_FALSE(child<QLabel>("statusLabel")->isVisibleTo(&m_form));
    EXPECT_FALSE(QFile::exists(path));
}

TEST_F(SetupForm, FileModeButtons)
{
    m_form.setMeasurementLive(false);
    EXPECT_EQ(buttonTexts(),
              (QStringList{"Cancel", "Restore Defaults", "Run", "Save", "Save as..."}));
}

TEST_F(SetupForm, PackageTypeChoosesTheConnectionFieldAfterTypingSettles)
{
    const QString path = setupPath("c.measurementsetup");
    m_form.setFileName(path);
    m_form.setSetup({{"spectrometer", kKelmarPackage},
                     {"measurement", QVariantMap{{"serial_port_win", "10.0.0.7"}}}});
    settle();
    // Shown as soon as the package is read, and the stored address wins over the kind's empty list.
    EXPECT_EQ(m_form.connectionKind(), ConnectionKind::NetworkAddress);
    EXPECT_EQ(child<QLabel>("addressLabel")->text(), QStringLiteral("Network address:"));
    EXPECT_FALSE(check("autoDiscoverCheckBox")->isHidden());
    EXPECT_EQ(combo("serialPortCombo")->currentText(), QStringLiteral("10.0.0.7"));
    EXPECT_FALSE(combo("serialPortCombo")->isEnabled()); // auto discover is on
    check("autoDiscoverCheckBox")->setChecked(false);
    EXPECT_TRUE(combo("serialPortCombo")->isEnabled());

    // Typing "/" must not open the whole disk as a package; the kind changes after the pause.
    QComboBox *package = combo("instrumentPackageCombo");
    package->setEditText(QStringLiteral("/"));
    // Checked before the event loop runs again: setting the text alone must not change the kind.
    EXPECT_EQ(m_form.connectionKind(), ConnectionKind::NetworkAddress);
    // qWaitFor keeps processing events and returns as soon as the kind changes; 5000 ms is an
    // upper limit, not a fixed delay.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return m_form.connectionKind() == ConnectionKind::SerialPort; }, 5000));
    // "/" is no package, so none is held and the form falls back to a serial port, where auto
    // discover is not offered.
    EXPECT_EQ(m_form.pack(), nullptr);
    EXPECT_EQ(child<QLabel>("addressLabel")->text(), QStringLiteral("Serial port:"));
    EXPECT_TRUE(check("autoDiscoverCheckBox")->isHidden());

    package->setEditText(kKelmarPackage);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return m_form.connectionKind() == ConnectionKind::NetworkAddress; }, 5000));
    EXPECT_NE(m_form.pack(), nullptr);
}

TEST_F(SetupForm, RestoreDefaultsFillsFromThePackage)
{
    const QString path = setupPath("new.measurementsetup");
    m_form.setFileName(path);
    const QString package = QDir(kExamples).filePath(QStringLiteral("orvo-demo"));
    combo("instrumentPackageCombo")->setEditText(package);
    int asked = 0;
    // Counts the questions and would agree to each, so the zero expected below means that these
    // defaults raised none, not that they were refused.
    m_form.setDefaultsConfirmation([&](const QStringList &) { return ++asked, true; });
    m_form.loadDefaults();
    settle();
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(m_form.setup().value("spectrometer"), QVariant(package));
    EXPECT_EQ(edit("sequenceEdit")->text(), QStringLiteral("ions 20, particles 20, offset 10"));
    EXPECT_EQ(edit("averagingPeriodsEdit")->text(), QStringLiteral("10, 60"));
    EXPECT_EQ(edit("outputFolderEdit")->text(), QStringLiteral("data"));
    // Defaults replace the content but not the file it will be saved to.
    EXPECT_EQ(edit("measurementFileEdit")->text(), path);

    m_form.resize(m_form.width(), 620);
    TestSupport::savePicture(m_form, QStringLiteral("measurement_setup_form_file_mode"));
    m_form.setMeasurementLive(true);
    TestSupport::savePicture(m_form, QStringLiteral("measurement_setup_form_live_mode"));
}

TEST_F(SetupForm, DefaultsThatReachOutsideAreShownBeforeUse)
{
    const QString package = setupPath("risky_instrument");
    writeFile(package + "/main.yaml", "instrument_type: orvodaq\n");
    writeFile(package + "/default.measurementsetup", "measurement: {sequence: [[ions, 5]]}\n"
                                                     "output: {path: /srv/share}\n"
                                                     "remote: {enable: true, password: hunter2}\n");
    m_form.setFileName(setupPath("n.measurementsetup"));
    // A relative name, found because the package lies in the same folder as the setup file named
    // above.
    combo("instrumentPackageCombo")->setEditText(QStringLiteral("risky_instrument"));
    QStringList shown;
    bool accept = false;
    // Both locals are captured by reference, so changing accept later changes the answer to the
    // next question.
    m_form.setDefaultsConfirmation([&](const QStringList &lines) {
        shown = lines;
        return accept;
    });

    m_form.loadDefaults();
    settle();
    // Lists the settings that need consent, with the password masked so that the question does not
    // reveal it. The sequence is harmless and is not listed.
    EXPECT_EQ(shown, (QStringList{"remote → enable: true", "remote → password: ********",
                                  "output → path: /srv/share"}));
    // Refusing drops the defaults as a whole, the harmless sequence included.
    EXPECT_TRUE(edit("outputFolderEdit")->text().isEmpty());
    EXPECT_TRUE(edit("sequenceEdit")->text().isEmpty());

    accept = true;
    m_form.loadDefaults();
    settle();
    EXPECT_EQ(edit("outputFolderEdit")->text(), QStringLiteral("/srv/share"));
    EXPECT_EQ(m_form.setup().value("spectrometer"), QVariant("risky_instrument"));
}

} // namespace

namespace {

// The output field holds the setup's text ("data"); a simulation writes elsewhere, and the
// dialog names that folder, as the measurement computes it, while the text stays the setup's.
TEST_F(SetupForm, SimulationNamesTheFolderItWritesInto)
{
    const QString path = setupPath("station.measurementsetup");
    writeFile(path, "spectrometer: none\n"
                    "inverters: inv\n"
                    "output:\n  path: data\n");
    m_form.loadSetup(path);
    settle();
    QLabel *inUse = child<QLabel>("outputFolderInUseLabel");
    ASSERT_NE(inUse, nullptr);
    EXPECT_FALSE(inUse->isVisibleTo(&m_form));

    // The label follows the simulation switch and each edit of the folder at once, so no settle()
    // is needed.
    m_form.setSimulation(true);
    EXPECT_TRUE(inUse->isVisibleTo(&m_form));
    EXPECT_EQ(inUse->text(), QStringLiteral("In simulation the data go to: data-sim"));
    // "out/.." cancels out and the trailing slash is dropped, leaving "days", to which "-sim" is
    // added. Adding it to the raw text would name a folder inside "days/".
    edit("outputFolderEdit")->setText(QStringLiteral("out/../days/"));
    EXPECT_EQ(inUse->text(), QStringLiteral("In simulation the data go to: days-sim"));
    ASSERT_TRUE(m_form.saveSetup());
    settle();
    // The file keeps the text exactly as typed, neither cleaned nor with the suffix, so a later
    // real run uses the intended folder.
    EXPECT_EQ(section(saved(path), "output").value("path"), QVariant("out/../days/"));

    m_form.setSimulation(false);
    EXPECT_FALSE(inUse->isVisibleTo(&m_form));
}

} // namespace

namespace {

TEST_F(SetupForm, FitsASmallScreen)
{
    const QString path = setupPath("station.measurementsetup");
    writeFile(path, "spectrometer: none\n"
                    "inverters: inv\n"
                    "averaging_periods: [10, 60]\n"
                    "output:\n  path: data\n");
    m_form.loadSetup(path);
    settle();
    // An error line and the two period boxes take up extra height, so the fit is measured on a
    // fuller dialog.
    m_form.setError(QStringLiteral("A line of error text"));
    TestSupport::expectFitsSmallScreen(m_form);
}

} // namespace

namespace {

using TestSupport::FaultDisk;

// The event loop still turns: a dialog that waits for the disk on its thread never gets here.
void expectTheLoopTurns()
{
    bool ticked = false;
    // A zero timer fires on a coming pass of the loop. The loop below ends only after it has
    // fired, so the captured local is still alive then.
    QTimer::singleShot(0, [&] { ticked = true; });
    while (!ticked) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

// Returns once the rule has caught a call, so that the checks after it run while the disk really
// is holding. Events are processed in slices of up to 10 ms to let the form go on starting its
// work.
void waitUntilHeld(const FaultDisk &disk, int rule)
{
    while (disk.seen(rule) < 1) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

// Flattens the stored pairs into the form's own notation: [[ions, 5], [offset, 3]] gives "ions 5,
// offset 3". A missing section or sequence gives an empty string.
QString sequenceOf(const QString &path)
{
    const QVariantList sequence = Spectrometer::readYamlFile(path)
                                      .value(QStringLiteral("measurement"))
                                      .toMap()
                                      .value(QStringLiteral("sequence"))
                                      .toList();
    QStringList items;
    for (const QVariant &pair : sequence) {
        items.append(pair.toList().value(0).toString() + QLatin1Char(' ') +
                     pair.toList().value(1).toString());
    }
    return items.join(QStringLiteral(", "));
}

// The setup the fault-disk tests hold, "ions 5", and the pattern of its calls: the file and the
// temporary file a save writes beside it.
const QString kHeldSetupFiles = QStringLiteral("/held.measurementsetup*");

// Call it before a hang rule is set, because the file it opens matches the pattern of those rules.
QString writeHeldSetup(const FaultDisk &disk)
{
    const QString path = disk.path() + QStringLiteral("/held.measurementsetup");
    writeFile(path, "spectrometer: none\n"
                    "measurement:\n  sequence: [[ions, 5]]\n");
    return path;
}

// A setup on a share that stops answering: the dialog says it is reading or saving and goes on;
// what needs the answer waits for it.
TEST_F(SetupForm, ASetupFileThatIsNotAnsweredHoldsNeitherTheDialogNorItsButtons)
{
    FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    const QString path = writeHeldSetup(disk);
    QSignalSpy load(&m_form, &MeasurementSetupForm::loadSetupRequested);
    // Lets go of the held calls if the test gets stuck, so a dialog that blocks on the disk shows
    // up as a failed check and not as a run that never ends.
    TestSupport::HangGuard guard(disk);

    int rule = disk.injectFrom(FaultDisk::Call::Open, FaultDisk::Fault::Hang, 1, kHeldSetupFiles);
    m_form.loadSetup(path);
    m_form.setMeasurementLive(false);
    m_form.show();
    // Without this wait the checks could run before the read had reached the disk, and would then
    // say nothing about a held one.
    waitUntilHeld(disk, rule);
    expectTheLoopTurns();
    EXPECT_FALSE(guard.hadToRelease()) << "the dialog waited for the disk";
    QLabel *status = child<QLabel>("statusLabel");
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(status->isVisibleTo(&m_form));
    EXPECT_EQ(status->text(), QStringLiteral("Reading %1...").arg(path));
    EXPECT_FALSE(button("Run")->isEnabled());
    EXPECT_FALSE(button("Save")->isEnabled());
    EXPECT_FALSE(m_form.saveSetup()) << "a setup not read yet would overwrite the file";
    m_form.resize(m_form.width(), 620);
    TestSupport::savePicture(m_form, QStringLiteral("measurement_setup_form_reading"));
    // Must come before settle(), which waits for an answer that the held disk cannot give.
    disk.clearRules();
    settle();
    EXPECT_EQ(edit("sequenceEdit")->text(), QStringLiteral("ions 5"));
    EXPECT_FALSE(status->isVisibleTo(&m_form));
    EXPECT_TRUE(button("Run")->isEnabled());

    // A save held: the dialog goes on, a second save queues behind the first with the latest
    // fields, and Run asks for the load only once its own write has answered.
    rule = disk.injectFrom(FaultDisk::Call::Open, FaultDisk::Fault::Hang, 1, kHeldSetupFiles);
    edit("sequenceEdit")->setText(QStringLiteral("ions 7"));
    button("Save")->click();
    waitUntilHeld(disk, rule);
    expectTheLoopTurns();
    EXPECT_EQ(status->text(), QStringLiteral("Saving %1...").arg(path));
    edit("sequenceEdit")->setText(QStringLiteral("ions 8"));
    button("Run")->click();
    expectTheLoopTurns();
    EXPECT_EQ(load.count(), 0);
    // Read through the backing folder, because opening the file through the disk would itself be
    // caught by the rule. It still holds the first setup, so neither save has got through.
    EXPECT_EQ(sequenceOf(disk.backingPath() + QStringLiteral("/held.measurementsetup")),
              QStringLiteral("ions 5"));
    disk.clearRules();
    settle();
    // One request for two saves: plain Save asks for no load. The file ends with "ions 8", the
    // fields as they were when Run was clicked, since its write comes after the held "ions 7".
    ASSERT_EQ(load.count(), 1);
    EXPECT_EQ(load.first().first().toString(), path);
    EXPECT_EQ(sequenceOf(path), QStringLiteral("ions 8"));
    EXPECT_FALSE(status->isVisibleTo(&m_form));
    EXPECT_FALSE(guard.hadToRelease()) << "the dialog waited for the disk";
}

// Closed or deleted while its disk holds a read or a write: the close is not put off, the write
// still reaches the file, and what the answers were for (the fields, the load) is dropped.
TEST_F(SetupForm, ADialogClosedWhileItsDiskHoldsDropsTheAnswers)
{
    FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    const QString path = writeHeldSetup(disk);
    QSignalSpy load(&m_form, &MeasurementSetupForm::loadSetupRequested);
    TestSupport::HangGuard guard(disk);
    m_form.setMeasurementLive(false);
    // Read before any rule exists, so the form starts from valid content and Run is enabled.
    m_form.loadSetup(path);
    settle();
    m_form.show();

    int rule = disk.injectFrom(FaultDisk::Call::Open, FaultDisk::Fault::Hang, 1, kHeldSetupFiles);
    edit("sequenceEdit")->setText(QStringLiteral("ions 9"));
    button("Run")->click();
    waitUntilHeld(disk, rule);
    // close() returns true when the window accepted it, so the held write did not delay or veto
    // the closing.
    EXPECT_TRUE(m_form.close());
    disk.clearRules();
    settle();
    EXPECT_EQ(load.count(), 0) << "a load asked of a dialog that was closed";
    // Closing cancels the load but not the save that was already under way.
    EXPECT_EQ(sequenceOf(path), QStringLiteral("ions 9"));

    // A read held, then the dialog closed: the file's content never fills the closed dialog,
    // and without it nothing can be saved over the file.
    writeFile(path, "spectrometer: none\n"
                    "measurement:\n  sequence: [[offset, 3]]\n");
    rule = disk.injectFrom(FaultDisk::Call::Open, FaultDisk::Fault::Hang, 1, kHeldSetupFiles);
    m_form.show();
    m_form.loadSetup(path);
    waitUntilHeld(disk, rule);
    EXPECT_TRUE(m_form.close());
    disk.clearRules();
    settle();
    // The file now says "offset 3"; the field keeping "ions 9" shows that the late read was
    // dropped.
    EXPECT_EQ(edit("sequenceEdit")->text(), QStringLiteral("ions 9"));
    EXPECT_FALSE(m_form.isContentValid());
    EXPECT_FALSE(m_form.saveSetup());

    // Deleted while held: the answer finds no dialog.
    auto other = std::make_unique<MeasurementSetupForm>();
    rule = disk.injectFrom(FaultDisk::Call::Open, FaultDisk::Fault::Hang, 1, kHeldSetupFiles);
    other->loadSetup(path);
    waitUntilHeld(disk, rule);
    other.reset();
    disk.clearRules();
    // There is no form left to settle, so this waits for the file jobs themselves; the released
    // read must finish without touching the deleted dialog.
    TestSupport::settleFileJobs();
    EXPECT_FALSE(guard.hadToRelease()) << "the dialog waited for the disk";
}

} // namespace
