/*
 * Holds OrvoDaqStateFile against QSettings, and OrvoDaqInstrument against the state file that
 * keeps its diagnostic values between runs. The text tests give the same bytes to both readers and
 * ask for equal keys, numbers and texts, and after setNumber() for equal bytes. The driver tests
 * run a simulated instrument on a state file in a temporary folder and then look at the file and
 * the log. Saving goes through file jobs, so TestSupport::settleFileJobs() must come before a test
 * reads the file back or starts the next driver. Linux is required, for inotify and the device
 * numbers.
 */
#include "measurement/orvodaq/orvodaq_state_file.h"

#include "measurement/orvodaq/gvtn_loader.h"
#include "measurement/orvodaq/orvodaq_instrument.h"
#include "measurement/orvodaq/tests/orvodaq_test_support.h"
#include "toval/logger.h"

#include <boost/signals2/connection.hpp>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <cmath>
#include <mutex>

#include <sys/inotify.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/settle_file_jobs.h"
#include "support/qt_print.h"

using namespace Spectrometer;
using OrvoDaqTest::kFlowTargetIndex;
using OrvoDaqTest::kHeaterIndex;
using OrvoDaqTest::LogCapture;

namespace {

// A file that cannot be opened gives a null array, which compares equal to an empty one. A missing
// file and an empty file therefore look the same to callers.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces what the file held. The file is closed on return, so the bytes are there for another
// reader, and a short write counts as failure.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A copy of the file under a name QSettings has not met in this process: it keeps what it read
// and wrote of a file, and would answer from that rather than from the file.
QString freshCopy(const QString &path)
{
    // Counts over the whole process, so two copies of one path get different names, such as
    // a.state.copy1 and a.state.copy2.
    static int copies = 0;
    const QString copy = path + QStringLiteral(".copy%1").arg(++copies);
    // QFile::copy() refuses to overwrite, so a leftover of that name has to go first.
    QFile::remove(copy);
    return QFile::copy(path, copy) ? copy : QString();
}

// What QSettings reads under key, as the driver used it: a number when toDouble says ok.
std::optional<double> qtNumber(const QSettings &settings, const QString &key)
{
    const QVariant value = settings.value(key);
    bool ok = false;
    const double number = value.toDouble(&ok);
    return value.isValid() && ok ? std::optional<double>(number) : std::nullopt;
}

// Two absent numbers agree, and an absent one never equals a present one; that has to be settled
// before either is dereferenced. NaN counts as equal to NaN here, which plain == would deny.
bool sameNumber(const std::optional<double> &a, const std::optional<double> &b)
{
    if (!a || !b) {
        return !a && !b;
    }
    // Qt writes -0 as "0".
    return *a == *b || (std::isnan(*a) && std::isnan(*b));
}

// Gives each test a folder of its own, removed with its contents when the test ends. If the folder
// cannot be made, the ASSERT in SetUp() keeps the test body from running.
class StateFileTextTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString path(const QString &name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
};

// Values of every kind QSettings may have written into a state file, under keys that need its
// escapes and sections.
const QVector<QPair<QString, QVariant>> kStoredByQSettings = {
    {QStringLiteral("flow_target"), 1.5},
    {QStringLiteral("tenth"), 0.1},
    {QStringLiteral("tiny"), 1e-300},
    {QStringLiteral("huge"), -1.2345678901234567e300},
    {QStringLiteral("negative zero"), -0.0},
    {QStringLiteral("not a number"), std::nan("")},
    {QStringLiteral("infinite"), -HUGE_VAL},
    {QStringLiteral("whole"), 123456789012.0},
    {QStringLiteral("int"), 7},
    {QStringLiteral("text"), QStringLiteral("plain")},
    {QStringLiteral("separators"), QStringLiteral("a;b,c=d")},
    {QStringLiteral("blanks"), QStringLiteral("  both ends  ")},
    {QStringLiteral("escapes"), QStringLiteral("quote\" back\\ tab\t line\n bell\a")},
    {QStringLiteral("nul"), QString::fromUtf8("x\0"
                                              "1f",
                                              4)},
    {QStringLiteral("latin"), QString::fromUtf8("Temperatur \xC3\xBC"
                                                "ber 5 \xC2\xB0"
                                                "C")},
    {QStringLiteral("wide"), QString::fromUtf8("\xE2\x82\xAC\xF0\x9F\x98\x80"
                                               "a")},
    {QStringLiteral("at"), QStringLiteral("@home")},
    {QStringLiteral("empty"), QString()},
    {QStringLiteral("list"), QStringList{QStringLiteral("1"), QStringLiteral(" 2"), QString()}},
    {QStringLiteral("bytes"), QByteArray("\x01\xff"
                                         "9",
                                         3)},
    {QString::fromUtf8("key with spaces, % and \xC3\xA4\xE2\x82\xAC"), 2.0},
    {QStringLiteral("pump/target"), 3.25},
    {QStringLiteral("pump/deep/er key"), QStringLiteral("4")},
    {QStringLiteral("General/x"), 5.0},
    {QStringLiteral("general/y"), 6.0},
    {QStringLiteral("[odd]/z"), 8.0},
};

TEST_F(StateFileTextTest, ReadsEveryValueAsQSettingsReadsIt)
{
    const QString file = path(QStringLiteral("written.state"));
    {
        // The block matters: QSettings writes the file at the latest when it is destroyed, and the
        // bytes are read right after it.
        QSettings settings(file, QSettings::IniFormat);
        for (const auto &entry : kStoredByQSettings) {
            settings.setValue(entry.first, entry.second);
        }
    }
    const QSettings settings(freshCopy(file), QSettings::IniFormat);
    const OrvoDaqStateFile parsed = OrvoDaqStateFile::parse(readFile(file));
    EXPECT_EQ(parsed.damagedLines(), 0);
    QStringList qtKeys = settings.allKeys();
    // keys() is expected in sorted order, so the list from QSettings is put in the same order
    // before the two are compared.
    qtKeys.sort();
    EXPECT_EQ(parsed.keys(), qtKeys);
    for (const QString &key : qtKeys) {
        SCOPED_TRACE(key.toStdString());
        EXPECT_TRUE(sameNumber(parsed.number(key), qtNumber(settings, key)));
        const QVariant value = settings.value(key);
        if (value.userType() == QMetaType::QString) {
            EXPECT_EQ(parsed.text(key), value.toString());
        } else if (value.userType() == QMetaType::QVariantList) {
            EXPECT_EQ(parsed.text(key), value.toStringList().join(QStringLiteral(", ")));
        }
    }
}

// A state file as it was found, and the numbers then set in it: what is written must be byte for
// byte what QSettings writes after the same setValue calls, and read back the same by both.
struct WriteCase
{
    const char *name;
    // A null array means that no file exists, an empty one that a file of zero bytes does. The
    // cases "none" and "empty" differ in nothing else.
    QByteArray found;
};

// The test base class comes in through StateFileTextTest, so the parameter is added with
// WithParamInterface; TestWithParam would bring in a second ::testing::Test.
class StateFileWriteTest : public StateFileTextTest, public ::testing::WithParamInterface<WriteCase>
{
};

// Works in two rounds. First QSettings and OrvoDaqStateFile start from the same bytes, set the
// same numbers and must produce the same file. Then that file is read by both again, which shows
// that the output is free of damage even where the input was not.
TEST_P(StateFileWriteTest, WritesWhatQSettingsWrites)
{
    const QString theirs = path(QStringLiteral("theirs.state"));
    const QString ours = path(QStringLiteral("ours.state"));
    const QByteArray found = GetParam().found;
    if (!found.isNull()) {
        ASSERT_TRUE(writeFile(theirs, found));
    }
    // The driver's keys, in the order it sets them: a key the file may hold, one it may not,
    // one with blanks, a value that is none.
    const QVector<QPair<QString, double>> set = {
        {QStringLiteral("flow_target"), 0.1},    {QStringLiteral("heater"), 2.0 / 3.0},
        {QStringLiteral("sheath flow"), -1e-7},  {QStringLiteral("unknown"), std::nan("")},
        {QStringLiteral("negative zero"), -0.0}, {QStringLiteral("big"), 1e21}};
    bool qtFormatError = false;
    {
        QSettings settings(theirs, QSettings::IniFormat);
        // Taken before any value is set, so that it is the verdict on the bytes found; it is
        // compared with damagedLines() further down.
        qtFormatError = settings.status() == QSettings::FormatError;
        for (const auto &entry : set) {
            settings.setValue(entry.first, entry.second);
        }
        // Writes now rather than in the destructor, so that the status can still be asked for and
        // shown not to have turned into or out of a format error.
        settings.sync();
        ASSERT_EQ(settings.status() == QSettings::FormatError, qtFormatError);
    }
    OrvoDaqStateFile file = OrvoDaqStateFile::parse(found);
    EXPECT_EQ(file.damagedLines() > 0, qtFormatError);
    for (const auto &entry : set) {
        file.setNumber(entry.first, entry.second);
    }
    const QByteArray written = file.toBytes();
    EXPECT_EQ(written, readFile(theirs));

    // Read back by both, with every key of the file.
    ASSERT_TRUE(writeFile(ours, written));
    const QSettings settings(freshCopy(ours), QSettings::IniFormat);
    EXPECT_EQ(settings.status(), QSettings::NoError);
    const OrvoDaqStateFile reread = OrvoDaqStateFile::parse(written);
    EXPECT_EQ(reread.damagedLines(), 0);
    // Compared with the keys of the edited object, not with those of the bytes found, since
    // setNumber() may have added some.
    EXPECT_EQ(reread.keys(), file.keys());
    for (const QString &key : file.keys()) {
        SCOPED_TRACE(key.toStdString());
        EXPECT_TRUE(sameNumber(reread.number(key), file.number(key)));
        EXPECT_TRUE(sameNumber(qtNumber(settings, key), file.number(key)));
        EXPECT_EQ(reread.text(key), file.text(key));
    }
    // A number that was set must win over whatever the file held: in "value_not_a_number"
    // flow_target goes from abc to 0.1, and in "duplicates" both earlier heater lines lose to 2/3.
    for (const auto &entry : set) {
        EXPECT_TRUE(sameNumber(reread.number(entry.first), entry.second));
    }
}

// Its result is a test parameter, built before any fixture exists, so it cannot use a fixture's
// folder and makes its own. The bytes are read into the return value before that folder is
// deleted.
QByteArray writtenByQSettings()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("a.state"));
    {
        QSettings settings(file, QSettings::IniFormat);
        for (const auto &entry : kStoredByQSettings) {
            settings.setValue(entry.first, entry.second);
        }
    }
    return readFile(file);
}

// Expected output is not listed, because QSettings produces it while the test runs. A new case
// needs just a name and the bytes found. A literal given as bytes ends at its first NUL.
INSTANTIATE_TEST_SUITE_P(
    Files, StateFileWriteTest,
    ::testing::Values(
        WriteCase{"none", QByteArray()}, WriteCase{"empty", QByteArray("")},
        WriteCase{"ours", "[General]\nflow_target=1.5\nheater=2\n"},
        WriteCase{"written_by_qsettings", writtenByQSettings()},
        WriteCase{"other_keys_first", "[General]\nzeta=1\nalpha=\"x, y\"\nheater=4\n\n"
                                      "[pump]\nkp=0.5\n\n[%General]\nkept=yes\n"},
        WriteCase{"sections_before_general", "[b]\nx=1\n[a]\ny=2\n[General]\nheater=3\n"},
        WriteCase{"no_header", "heater=3\nother = spaced value \n"},
        WriteCase{"comments", "; made by hand\n[General]\nheater=3 ; the heater\n;flow=2\n"},
        WriteCase{"damaged_lines", "[General]\nheater=3\nthis line holds no setting\n"
                                   "[unclosed\nx=1\n=no key\n\"open quote=1\nend=2\n"},
        WriteCase{"duplicates", "[General]\nheater=1\nflow_target=9\nheater=2\n[s]\na=1\n"
                                "[t]\nb=2\n[s]\nc=3\n"},
        WriteCase{"escapes", "[General]\nk%20ey=1\n%U20ACuro=2\nbad%zz=3\nslash\\key=4\n"
                             "v=\"quoted; text\"\nw=a\\x41\\101\\q\\\n continued\n"},
        WriteCase{"crlf", "[General]\r\nheater=3\r\nflow_target=4\r\n"},
        WriteCase{"value_not_a_number", "[General]\nflow_target=abc\nheater=1,5\n"}),
    [](const ::testing::TestParamInfo<WriteCase> &param) { return std::string(param.param.name); });

TEST_F(StateFileTextTest, KeysOfHandEditsAreWrittenSoThatTheyReadBackTheSame)
{
    // Keys QSettings itself never writes: one that ends in "/" (QSettings would write a "\\"
    // that escapes the "="), one that starts with "/" beside one without (QSettings would write
    // both under one name), doubled slashes.
    const QByteArray text = "[s\\k]\n=1\n[General]\n\\x=2\nx=3\na\\\\b=4\n";
    // With the C++ escapes undone, four settings make three keys, as a backslash in a name stands
    // for a slash. The nameless entry in section s\k becomes "s/k/", a\\b becomes "a//b", and \x
    // and x both become "x", where the later value 3 stays.
    const OrvoDaqStateFile parsed = OrvoDaqStateFile::parse(text);
    EXPECT_EQ(parsed.damagedLines(), 0);
    EXPECT_EQ(parsed.keys(),
              (QStringList{QStringLiteral("a//b"), QStringLiteral("s/k/"), QStringLiteral("x")}));
    EXPECT_EQ(parsed.number(QStringLiteral("x")), 3.0);

    const QByteArray written = parsed.toBytes();
    const OrvoDaqStateFile reread = OrvoDaqStateFile::parse(written);
    EXPECT_EQ(reread.damagedLines(), 0);
    EXPECT_EQ(reread.keys(), parsed.keys());
    // QSettings meets this name here for the first time, so the file can be read in place without
    // freshCopy().
    const QString copy = path(QStringLiteral("hand.state"));
    ASSERT_TRUE(writeFile(copy, written));
    const QSettings settings(copy, QSettings::IniFormat);
    EXPECT_EQ(settings.status(), QSettings::NoError);
    QStringList qtKeys = settings.allKeys();
    qtKeys.sort();
    EXPECT_EQ(qtKeys, parsed.keys());
    for (const QString &key : parsed.keys()) {
        SCOPED_TRACE(key.toStdString());
        EXPECT_EQ(reread.text(key), parsed.text(key));
        // Asked for, a key is taken without doubled slashes, by both.
        EXPECT_EQ(settings.value(key).toString(), parsed.text(key).value_or(QString()));
    }
}

TEST_F(StateFileTextTest, AFileWithAByteOrderMarkIsReadAsUtf8AndKeepsIt)
{
    // The literal is split after \xBC because a hex escape takes in all hex digits that follow,
    // and the b of "ber" is one.
    const QString name = QString::fromUtf8("Temperatur \xC3\xBC"
                                           "ber 5 \xE2\x82\xAC");
    // The second round has no section header. Its keys must land in [General] all the same, and
    // the header appears in what is written.
    for (const QByteArray &header : {QByteArray("[General]\n"), QByteArray()}) {
        SCOPED_TRACE(header.toStdString());
        OrvoDaqStateFile file =
            OrvoDaqStateFile::parse("\xEF\xBB\xBF" + header + "heater=3\nname=" + name.toUtf8());
        EXPECT_EQ(file.damagedLines(), 0);
        EXPECT_EQ(file.keys(), (QStringList{QStringLiteral("heater"), QStringLiteral("name")}));
        EXPECT_EQ(file.number(QStringLiteral("heater")), 3.0);
        EXPECT_EQ(file.text(QStringLiteral("name")), name);

        file.setNumber(QStringLiteral("heater"), 4.5);
        const QByteArray written = file.toBytes();
        // Besides the changed number, the output has the mark back in front, the name still as
        // plain UTF-8 and not as escapes, and a final line feed that the input lacked.
        EXPECT_EQ(written, "\xEF\xBB\xBF[General]\nheater=4.5\nname=" + name.toUtf8() + '\n');
        // The header's size, 10 or 0, gives each round its own file name, so QSettings cannot
        // answer the second round from what it kept of the first.
        const QString copy = path(QStringLiteral("mark%1.state").arg(header.size()));
        ASSERT_TRUE(writeFile(copy, written));
        const QSettings settings(copy, QSettings::IniFormat);
        EXPECT_EQ(settings.value(QStringLiteral("heater")).toDouble(), 4.5);
        EXPECT_EQ(settings.value(QStringLiteral("name")).toString(), name);
    }
}

TEST_F(StateFileTextTest, CharactersWithoutAPlainUtf8FormAreEscapedInAUtf8File)
{
    // A byte-order mark after an escape (where a run of text starts, whose mark the reader drops)
    // and half of a character beyond 16 bits.
    const OrvoDaqStateFile file =
        OrvoDaqStateFile::parse("\xEF\xBB\xBF[General]\nmark=\\t\\xfeff\nhalf=\\xd800z\n");
    ASSERT_EQ(file.text(QStringLiteral("mark")), QString::fromUtf16(u"\t\uFEFF"));
    // The z is no hex digit and ends the escape, which leaves two code units: the lone 0xD800 and
    // the z.
    ASSERT_EQ(file.text(QStringLiteral("half"))->size(), 2);
    // UTF-8 has no form for a lone half of a pair, so written plainly it would come back as
    // another character. Equal texts after this round trip show that it was written as an escape.
    const OrvoDaqStateFile reread = OrvoDaqStateFile::parse(file.toBytes());
    EXPECT_EQ(reread.text(QStringLiteral("mark")), file.text(QStringLiteral("mark")));
    EXPECT_EQ(reread.text(QStringLiteral("half")), file.text(QStringLiteral("half")));
}

TEST_F(StateFileTextTest, NumbersAreWhatQSettingsReadsAsNumbers)
{
    // Each value under its own key; QSettings, reading the same file, is the judge.
    const QVector<QByteArray> values = {"1.5",        "-2e-3",
                                        " 3 ",        "\"4.5\"",
                                        "abc",        "",
                                        "1,5",        "nan",
                                        "inf",        "-inf",
                                        "0x10",       "1e400",
                                        "7 ; note",   "@Invalid()",
                                        "@String(8)", "@ByteArray(9)",
                                        "@@10",       "@Rect(1 2 3 4)",
                                        "1.5.2",      "\\x31\\x32",
                                        "1\\\n2",     "+5",
                                        "5e",         "\"\""};
    QByteArray text = "[General]\n";
    // The key carries the position in the list, so values.at(4), "abc", is stored as k4. The fixed
    // checks after the loop depend on this: a value put in ahead of them shifts their keys.
    for (int i = 0; i < values.size(); ++i) {
        text += "k" + QByteArray::number(i) + '=' + values.at(i) + '\n';
    }
    const QString file = path(QStringLiteral("values.state"));
    ASSERT_TRUE(writeFile(file, text));
    const QSettings settings(freshCopy(file), QSettings::IniFormat);
    const OrvoDaqStateFile parsed = OrvoDaqStateFile::parse(text);
    for (int i = 0; i < values.size(); ++i) {
        const QString key = QStringLiteral("k%1").arg(i);
        SCOPED_TRACE(values.at(i).toStdString());
        EXPECT_TRUE(sameNumber(parsed.number(key), qtNumber(settings, key)));
    }
    // The loop shows merely that the two readers agree, which they would also do if neither found
    // anything. These lines tie the result to known values.
    EXPECT_EQ(parsed.number(QStringLiteral("k0")), 1.5);
    EXPECT_EQ(parsed.number(QStringLiteral("k4")), std::nullopt);
    EXPECT_EQ(parsed.number(QStringLiteral("missing")), std::nullopt);
}

// Counts the opens of a file in a folder, as the system reports them.
class OpenCounter
{
public:
    // The file must exist already, because a watch cannot be set on a missing name; the counter is
    // then left inactive.
    explicit OpenCounter(const QString &path) : m_name(QFileInfo(path).fileName().toUtf8())
    {
        // Non-blocking, because take() reads until nothing is left and would otherwise wait for
        // the next event.
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // The system merges an event into the one before when both are the same. The file is
        // watched as well, so that an open of the file reported by the folder never directly
        // follows another.
        if (m_fd >= 0 &&
            (::inotify_add_watch(m_fd, QFile::encodeName(QFileInfo(path).path()).constData(),
                                 IN_OPEN) < 0 ||
             ::inotify_add_watch(m_fd, QFile::encodeName(path).constData(), IN_OPEN) < 0)) {
            ::close(m_fd);
            // Marks the counter as inactive and keeps the destructor from closing the descriptor a
            // second time.
            m_fd = -1;
        }
    }
    ~OpenCounter()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    // Has to be checked before counting: on an inactive counter take() returns 0, which looks just
    // like a file nobody opened.
    bool isActive() const { return m_fd >= 0; }

    // The opens reported since the last call. The events of calls already returned are queued.
    int take()
    {
        int count = 0;
        // Events are read in place through a cast, so the buffer needs the alignment of
        // inotify_event.
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t size = ::read(m_fd, buffer, sizeof buffer);
            if (size <= 0) {
                return count;
            }
            // One read can return several events but does not cut one in two, so stepping from
            // header to header ends exactly at size.
            for (ssize_t at = 0; at < size;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                // An event from the watch on the file itself has no name and a len of 0. Skipping
                // it means that an open seen by both watches counts once, and the name check drops
                // opens of other files in the folder.
                if (event->len > 0 && m_name == event->name) {
                    ++count;
                }
                // len covers the name together with its padding, so the next event starts right
                // behind it.
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    QByteArray m_name;
    int m_fd = -1;
};

class OrvoDaqStateFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        registerMeasurementMetaTypes();
        ASSERT_TRUE(m_dir.isValid());
        auto pack = Toval::openPack(OrvoDaqTest::kFixture);
        pack->name = QStringLiteral("orvo");
        m_pack = pack;
        const GvtnLoader loader(pack);
        m_settings = loader.settings;
        // Both fields are changed after the loader's settings were copied, as the assignment above
        // would overwrite them. The path lies in the temporary folder, so no test sees another's
        // state file.
        m_settings.simulate = true;
        m_settings.stateFile = m_dir.filePath(QStringLiteral("setup-sim.state"));
        m_metadata = std::make_shared<RecordMetadata>(loader.metadata);
    }

    // The state file is read in the constructor, so a test has to put it in place before calling
    // this. Records come every 10 ms, the shortest period the settings accept, and the single step
    // of 3600 s keeps a change of opmode out of the short test runs.
    std::unique_ptr<OrvoDaqInstrument> makeDriver()
    {
        auto driver = std::make_unique<OrvoDaqInstrument>(m_settings, m_metadata, m_pack);
        driver->setConfiguration(
            {{QStringLiteral("simulated_period"), 10},
             {QStringLiteral("sequence"),
              QVariantList{QVariant(QVariantList{QStringLiteral("ions"), 3600})}}},
            false, {});
        QCoreApplication::processEvents();
        return driver;
    }

    QTemporaryDir m_dir;
    std::shared_ptr<Toval::PackLoader> m_pack;
    OrvoDaqSettings m_settings;
    std::shared_ptr<RecordMetadata> m_metadata;
    // As a member it exists before the test body creates a driver, so messages logged while the
    // state file is first read are captured too.
    LogCapture m_log;
};

} // namespace

TEST_F(OrvoDaqStateFileTest, ValuesAndOtherKeysSurviveARestart)
{
    const QString stateFile = m_settings.stateFile;
    {
        // As the driver's QSettings left it, with a key and a section of someone else.
        QSettings before(stateFile, QSettings::IniFormat);
        before.setValue(QStringLiteral("flow_target"), 0.7);
        before.setValue(QStringLiteral("heater"), 1.25);
        before.setValue(QStringLiteral("note"), QStringLiteral("kept, as it was"));
        before.setValue(QStringLiteral("other/key"), 3);
    }
    {
        auto driver = makeDriver();
        EXPECT_EQ(driver->previousDiagValues()(kFlowTargetIndex), 0.7);
        EXPECT_EQ(driver->previousDiagValues()(kHeaterIndex), 1.25);
        // No save is asked for here. The values have to reach the file through the setter or the
        // end of the driver.
        driver->setPreviousDiagValue(kHeaterIndex, 0.1);
        driver->setPreviousDiagValue(kFlowTargetIndex, 1.0 / 3.0);
    }
    // Without this wait the second driver could read the file before the first one's values are in
    // it.
    TestSupport::settleFileJobs();
    {
        auto driver = makeDriver();
        EXPECT_EQ(driver->previousDiagValues()(kFlowTargetIndex), 1.0 / 3.0);
        EXPECT_EQ(driver->previousDiagValues()(kHeaterIndex), 0.1);
    }
    // A copy is needed because QSettings has already handled this path at the start of the test
    // and might answer from memory.
    const QSettings after(freshCopy(stateFile), QSettings::IniFormat);
    EXPECT_EQ(after.value(QStringLiteral("heater")).toDouble(), 0.1);
    EXPECT_EQ(after.value(QStringLiteral("flow_target")).toDouble(), 1.0 / 3.0);
    EXPECT_EQ(after.value(QStringLiteral("note")).toString(), QStringLiteral("kept, as it was"));
    EXPECT_EQ(after.value(QStringLiteral("other/key")).toInt(), 3);
    // Fixes the bytes as well: keys sorted within their section, the foreign key and section kept,
    // and 1/3 written with the 16 digits that read back as the same double.
    EXPECT_EQ(readFile(stateFile), "[General]\nflow_target=0.3333333333333333\nheater=0.1\n"
                                   "note=\"kept, as it was\"\n\n[other]\nkey=3\n");
    // No second state file may be left beside the real one. The copy made above ends in .copy and
    // a number, so the pattern does not match it.
    EXPECT_EQ(QDir(m_dir.path()).entryList({QStringLiteral("*.state")}, QDir::Files),
              QStringList{QStringLiteral("setup-sim.state")});
}

TEST_F(OrvoDaqStateFileTest, OpensTheStateFileOnceToReadItAndOnceToKeepItsOtherKeys)
{
    ASSERT_TRUE(writeFile(m_settings.stateFile, "[General]\nheater=1\nother=2\n"));
    OpenCounter opens(m_settings.stateFile);
    ASSERT_TRUE(opens.isActive());
    // Built directly rather than with makeDriver(), so that the opens counted next belong to the
    // constructor alone.
    OrvoDaqInstrument driver(m_settings, m_metadata, m_pack);
    // A name opened twice can be two files: the one checked and the one read.
    EXPECT_EQ(opens.take(), 1);
    EXPECT_EQ(driver.previousDiagValues()(kHeaterIndex), 1.0);

    driver.setPreviousDiagValue(kHeaterIndex, 2.0);
    driver.savePersistentValues();
    TestSupport::settleFileJobs();
    // Read once for its other keys; the new file is written under another name and renamed.
    EXPECT_EQ(opens.take(), 1);
    // Comes after the count, since readFile() opens the file as well. flow_target was not in the
    // file found; it is written with the 1.5 the driver holds when it has read no value.
    EXPECT_EQ(readFile(m_settings.stateFile), "[General]\nflow_target=1.5\nheater=2\nother=2\n");
}

// What may stand at the state file's name instead of a file.
struct NotAFile
{
    // Serves as the test name and also selects what the test creates. A name other than "pipe" or
    // "device" ends in the branch that makes a folder.
    const char *name;
    const char *reason;
};

class OrvoDaqNotAStateFileTest : public OrvoDaqStateFileTest,
                                 public ::testing::WithParamInterface<NotAFile>
{
};

TEST_P(OrvoDaqNotAStateFileTest, IsRefusedAtOnceAndTheMeasurementGoesOn)
{
    const QString stateFile = m_settings.stateFile;
    const QByteArray native = QFile::encodeName(stateFile);
    const QString kind = QString::fromLatin1(GetParam().name);
    if (kind == QLatin1String("pipe")) {
        ASSERT_EQ(::mkfifo(native.constData(), 0600), 0);
    } else if (kind == QLatin1String("device")) {
        // A link to the system's zero device, which a writer following links replaces with a
        // file when it may write in /dev: there a zero device of the test's own stands instead.
        const QByteArray zero = QFile::encodeName(m_dir.filePath(QStringLiteral("zero")));
        // Making a device node takes root's rights, while other users cannot replace anything in
        // /dev, so for them the link may point to the real device.
        if (::geteuid() == 0) {
            ASSERT_EQ(::mknod(zero.constData(), S_IFCHR | 0666, makedev(1, 5)), 0);
        }
        ASSERT_EQ(::symlink(::geteuid() == 0 ? zero.constData() : "/dev/zero", native.constData()),
                  0);
    } else {
        ASSERT_TRUE(QDir().mkdir(stateFile));
    }
    // lstat() describes the entry itself and stat() what a link leads to. For the pipe and the
    // folder the two are the same; for the device both the link and its target have to stay
    // untouched.
    struct stat before = {};
    ASSERT_EQ(::lstat(native.constData(), &before), 0);
    struct stat targetBefore = {};
    ASSERT_EQ(::stat(native.constData(), &targetBefore), 0);

    // A pipe opened to be read would wait here for a writer for good; a device would be read
    // without end.
    auto driver = makeDriver();
    EXPECT_TRUE(m_log.messages().contains(
        QStringLiteral("Cannot open '%1': %2").arg(stateFile, QLatin1String(GetParam().reason))))
        << m_log.messages().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(driver->previousDiagValues()(kFlowTargetIndex), 1.5);

    QSignalSpy records(driver.get(), &AbstractInstrument::measuredRecord);
    driver->start();
    // wait() runs the event loop, which lets the simulated records arrive. The loop ends at three
    // records, or as soon as 5 s pass without one, so a stalled driver fails the check below
    // instead of hanging.
    while (records.size() < 3 && records.wait(5000)) {
    }
    EXPECT_GE(records.size(), 3);
    // Gives the driver a changed value it would want to save, without which the checks for an
    // untouched entry would prove little.
    driver->setPreviousDiagValue(kHeaterIndex, 2.0);
    driver->stop();
    // The driver has to be gone before the jobs are settled, so that a write started by its
    // destructor would be seen too.
    driver.reset();
    TestSupport::settleFileJobs();

    // Nothing was written over it, and no write was tried.
    struct stat after = {};
    ASSERT_EQ(::lstat(native.constData(), &after), 0);
    // A write that puts a new file in place by renaming would show up here as another inode or
    // another file type.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    struct stat targetAfter = {};
    ASSERT_EQ(::stat(native.constData(), &targetAfter), 0);
    EXPECT_EQ(targetAfter.st_ino, targetBefore.st_ino);
    EXPECT_EQ(targetAfter.st_mode, targetBefore.st_mode);
    // The refusal at the start must also keep the driver from trying to save. The test after this
    // one expects such a message, because there the entry turned into a pipe after a good read.
    for (const QString &message : m_log.messages()) {
        EXPECT_FALSE(message.startsWith(QLatin1String("Unable to write state file")))
            << message.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, OrvoDaqNotAStateFileTest,
    ::testing::Values(NotAFile{"pipe", "it is a pipe, not a regular file"},
                      NotAFile{"device", "it is a device, not a regular file"},
                      NotAFile{"folder", "it is a folder, not a regular file"}),
    [](const ::testing::TestParamInfo<NotAFile> &param) { return std::string(param.param.name); });

TEST_F(OrvoDaqStateFileTest, APipeSwappedInBeforeASaveIsNotWrittenOver)
{
    ASSERT_TRUE(writeFile(m_settings.stateFile, "[General]\nheater=1\n"));
    // The driver reads a regular file here, so saving stays allowed; the name changes hands
    // afterwards, and the save itself has to notice.
    OrvoDaqInstrument driver(m_settings, m_metadata, m_pack);
    ASSERT_TRUE(QFile::remove(m_settings.stateFile));
    const QByteArray native = QFile::encodeName(m_settings.stateFile);
    ASSERT_EQ(::mkfifo(native.constData(), 0600), 0);

    driver.setPreviousDiagValue(kHeaterIndex, 2.0);
    driver.savePersistentValues();
    TestSupport::settleFileJobs();
    EXPECT_TRUE(m_log.messages().contains(
        QStringLiteral("Unable to write state file %1: it is a pipe, not a regular file")
            .arg(m_settings.stateFile)));
    struct stat after = {};
    ASSERT_EQ(::lstat(native.constData(), &after), 0);
    EXPECT_TRUE(S_ISFIFO(after.st_mode));

    // Once a file stands there again, the values are written.
    ASSERT_TRUE(QFile::remove(m_settings.stateFile));
    // No value is set again before this save, so the refused one must not have marked heater=2 as
    // already written.
    driver.savePersistentValues();
    TestSupport::settleFileJobs();
    EXPECT_EQ(readFile(m_settings.stateFile), "[General]\nflow_target=1.5\nheater=2\n");
}

// The damaged line stands between two good ones. Reading flow_target as 2.5 shows that the parser
// goes on after the damage, and the 1 that ends the message is the count of such lines.
TEST_F(OrvoDaqStateFileTest, DamagedLinesAreReportedAndTheRestIsRead)
{
    ASSERT_TRUE(writeFile(m_settings.stateFile,
                          "[General]\nheater=1.75\nthis holds no setting\nflow_target=2.5\n"));
    auto driver = makeDriver();
    EXPECT_EQ(driver->previousDiagValues()(kHeaterIndex), 1.75);
    EXPECT_EQ(driver->previousDiagValues()(kFlowTargetIndex), 2.5);
    EXPECT_TRUE(m_log.messages().contains(
        QStringLiteral("Lines of state file %1 that hold no setting, passed over: 1")
            .arg(m_settings.stateFile)));
}
