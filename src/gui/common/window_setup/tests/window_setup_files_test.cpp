/*
 * Checks the reading, writing and interpreting of window setups and program settings against real
 * files in temporary folders. The fixture tests share a folder, a logger and the list of messages
 * it emitted, so a test can ask both what a call returned and what the user would be told. The
 * tests of version, main window section and autosave work on maps in memory and need no fixture.
 * The last test replaces the temporary folder with a disk that fails chosen calls, and expects the
 * old file to survive each failure.
 */
#include "gui/common/window_setup/window_setup_files.h"

#include "toval/logger.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>

#include "support/fault_disk.h"
#include "support/qt_print.h"

namespace {

// Each test gets a fresh instance, so neither files nor collected warnings pass from one test to
// the next.
class SetupFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test works with a
        // folder that was not created.
        ASSERT_TRUE(dir.isValid());
        // The direct connection runs the lambda inside the log call itself: warnings is filled by
        // the time read or write returns, with no event loop. The list takes entries of every
        // level, so an empty list means that nothing at all was logged.
        QObject::connect(
            &logger, &Log::Logger::newEntry, &logger,
            [this](const Log::Entry &e) { warnings.append(e.message); }, Qt::DirectConnection);
    }

    QString path(const QString &name) const { return dir.filePath(name); }
    // The file is flushed and closed by its destructor, so the text is on disk when the helper
    // returns. A failed open fails the test but returns only from this helper; the caller goes on.
    void writeText(const QString &name, const QByteArray &text) const
    {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    QTemporaryDir dir;
    Log::Logger logger{Log::rootLogger(), QStringLiteral("test")};
    WindowSetupFiles files{logger};
    QStringList warnings;
};

TEST_F(SetupFiles, WrittenSetupReadsBackWithItsSectionsAndNumbers)
{
    // The values cover a number inside a map inside a list, a bool in a nested section and a
    // double as small as 0.00001, which a rounded text form would lose.
    const QVariantMap setup{
        {"version", 2},
        {"timeseries", QVariantList{QVariantMap{{"type", "fraction"}, {"height", 180}}}},
        {"tessaro", QVariantMap{{"advancedControl", false}}},
        {"scale", 1.0e-05},
    };
    ASSERT_TRUE(files.write(path("a.windowsetup"), setup));
    QVariantMap back;
    ASSERT_TRUE(files.read(path("a.windowsetup"), &back));
    EXPECT_EQ(back, setup);
    EXPECT_TRUE(warnings.isEmpty());
    // Only the temporary's rename touched the folder.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"a.windowsetup"});
}

TEST_F(SetupFiles, ReadGivesTheFirstDocumentAndEmptyForAnEmptyFile)
{
    // The separator starts a second document; reading must give version 2 from the first and
    // ignore the 7.
    writeText("two.windowsetup", "version: 2\n---\nversion: 7\n");
    writeText("empty.windowsetup", "");
    // The stale key shows that a successful read replaces the map instead of merging into it.
    QVariantMap setup{{"stale", 1}};
    ASSERT_TRUE(files.read(path("two.windowsetup"), &setup));
    EXPECT_EQ(setup, (QVariantMap{{"version", 2}}));
    ASSERT_TRUE(files.read(path("empty.windowsetup"), &setup));
    EXPECT_TRUE(setup.isEmpty());
}

// A file that cannot be read leaves the map as it was and says which file and why.
TEST_F(SetupFiles, UnreadableFilesAreWarnings)
{
    // The bracket is never closed, so the file opens but does not parse: this reaches the second
    // way to fail, the missing file the first.
    writeText("bad.windowsetup", "version: [2\n");
    const QVariantMap before{{"version", 2}};
    QVariantMap setup = before;
    EXPECT_FALSE(files.read(path("missing.windowsetup"), &setup));
    EXPECT_FALSE(files.read(path("bad.windowsetup"), &setup));
    EXPECT_EQ(setup, before);
    ASSERT_EQ(warnings.size(), 2);
    // For a missing file the message is expected whole, with nothing after the name.
    EXPECT_EQ(warnings.at(0), QStringLiteral("Failed to open interface setup file '%1'")
                                  .arg(path("missing.windowsetup")));
    // Only the start is compared, because the parser's own explanation follows it.
    EXPECT_TRUE(
        warnings.at(1).startsWith(QStringLiteral("Failed to understand interface setup file '%1': ")
                                      .arg(path("bad.windowsetup"))))
        << warnings.at(1).toStdString();
}

// A write that fails is a warning naming the file, and what stood there stays.
TEST_F(SetupFiles, FailedWriteKeepsWhatWasThere)
{
    // A folder with something in it stands at the target name, so the finished file cannot be
    // renamed over it.
    ASSERT_TRUE(QDir(dir.path()).mkdir("taken.windowsetup"));
    writeText("taken.windowsetup/inside", "kept");
    EXPECT_FALSE(files.write(path("taken.windowsetup"), {{"version", 2}}));
    // The parent folder does not exist, and writing is expected to fail rather than create it.
    EXPECT_FALSE(files.write(path("no/such/folder.windowsetup"), {{"version", 2}}));
    EXPECT_TRUE(QFileInfo(path("taken.windowsetup/inside")).isFile());
    ASSERT_EQ(warnings.size(), 2);
    EXPECT_TRUE(warnings.at(0).startsWith(QStringLiteral("Failed to write interface setup file "
                                                         "'%1': ")
                                              .arg(path("taken.windowsetup"))))
        << warnings.at(0).toStdString();
    EXPECT_TRUE(warnings.at(1).startsWith(QStringLiteral("Failed to write interface setup file "
                                                         "'%1': ")
                                              .arg(path("no/such/folder.windowsetup"))));
}

TEST(WindowSetupSections, VersionsBeforeTwoAreTooOld)
{
    // A missing version is not the same as version 0: the first is accepted, the second is too
    // old.
    const struct
    {
        const char *name;
        QVariantMap setup;
        bool tooOld;
    } cases[] = {
        {"no_version", {}, false},
        {"version_0", {{"version", 0}}, true},
        {"version_1", {{"version", 1}}, true},
        {"version_2", {{"version", 2}}, false},
        {"later_version", {{"version", 3}}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WindowSetupFiles::isTooOld(c.setup), c.tooOld);
    }
}

TEST(WindowSetupSections, MainWindowSectionIsHexTextAndAutosaveIsOnUnlessSaidOff)
{
    WindowSetupFiles::MainWindowSection section;
    // The explicit length keeps the trailing zero byte, which must show up as the final "00" of
    // the hex text; a length taken from the string would stop before it.
    section.geometry = QByteArray("\x01\xd9\xd0\xcb\x00", 5);
    section.state = QByteArray("\xff\x00", 2);
    section.maximized = true;
    section.size = QSize(1366, 705);
    const QVariantMap map = WindowSetupFiles::toVariant(section);
    EXPECT_EQ(map, (QVariantMap{{"geometry", "01d9d0cb00"},
                                {"state", "ff00"},
                                {"maximized", true},
                                {"width", 1366},
                                {"height", 705}}));
    // The map holds only the section's own keys, so it is put under "mainwindow" before it is read
    // back.
    const WindowSetupFiles::MainWindowSection back =
        WindowSetupFiles::mainWindowSection({{"mainwindow", map}});
    EXPECT_EQ(back.geometry, section.geometry);
    EXPECT_EQ(back.state, section.state);
    EXPECT_TRUE(back.maximized);
    EXPECT_EQ(back.size, section.size);
    const WindowSetupFiles::MainWindowSection none = WindowSetupFiles::mainWindowSection({});
    EXPECT_TRUE(none.geometry.isEmpty());
    EXPECT_TRUE(none.state.isEmpty());
    EXPECT_FALSE(none.maximized);
    // Sections of earlier versions say no size; one that is not a size is none either.
    EXPECT_FALSE(none.size.isValid());
    // In turn the height is missing, the width is not a number and the width is zero. The last
    // needs its own check, as QSize counts 0 x 705 as valid though empty.
    for (const QVariantMap &sizeKeys :
         {QVariantMap{{"width", 1366}}, QVariantMap{{"width", "wide"}, {"height", 705}},
          QVariantMap{{"width", 0}, {"height", 705}}}) {
        EXPECT_FALSE(WindowSetupFiles::mainWindowSection({{"mainwindow", sizeKeys}}).size.isValid())
            << sizeKeys.value("width").toString().toStdString();
    }

    EXPECT_TRUE(WindowSetupFiles::autosave({}));
    EXPECT_FALSE(WindowSetupFiles::autosave({{"autosavesettings", false}}));
    EXPECT_TRUE(WindowSetupFiles::autosave({{"autosavesettings", true}}));
}

TEST_F(SetupFiles, SettingsBeforeVersionThreeAreDiscarded)
{
    for (const int version : {0, 2, 3, 4}) {
        SCOPED_TRACE(version);
        // Each version has its own file, so a cleared or kept key cannot come from the round
        // before.
        QSettings settings(path(QStringLiteral("v%1.conf").arg(version)), QSettings::IniFormat);
        // Version 0 stands for settings without the key, which count as outdated.
        if (version != 0) {
            settings.setValue("version", version);
        }
        settings.setValue("lastpath", "/somewhere");
        // Version 4 is kept like 3: settings from a later version are not thrown away.
        const bool old = version < 3;
        EXPECT_EQ(WindowSetupFiles::discardOutdated(settings), old);
        EXPECT_EQ(settings.contains("lastpath"), !old);
    }
}

TEST_F(SetupFiles, SettingsKeepVersionGeometryAndTheLastFolder)
{
    QSettings settings(path("tessaro.conf"), QSettings::IniFormat);
    WindowSetupFiles::storeGeometry(settings, QByteArray("\x01\x02", 2));
    EXPECT_EQ(settings.value("version"), QVariant(3));
    EXPECT_EQ(WindowSetupFiles::storedGeometry(settings), QByteArray("\x01\x02", 2));
    // Storing the geometry also wrote the version, so these settings now count as current.
    EXPECT_FALSE(WindowSetupFiles::discardOutdated(settings));

    EXPECT_EQ(WindowSetupFiles::lastFolder(&settings), QString());
    // The folder "layouts" is never created: the last folder is worked out from the path's text
    // alone.
    WindowSetupFiles::setLastFolder(&settings, path("layouts/a.windowsetup"));
    EXPECT_EQ(WindowSetupFiles::lastFolder(&settings), path("layouts"));
    EXPECT_EQ(settings.value("windowsetuppath").toString(), path("layouts"));
    // Without settings, storing does nothing and reading gives an empty string.
    WindowSetupFiles::setLastFolder(nullptr, path("x.windowsetup"));
    EXPECT_EQ(WindowSetupFiles::lastFolder(nullptr), QString());
}

TEST(ProgramSettingsPath, BesideTheProgramWhenWritableElseInTheUserFolder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    EXPECT_EQ(programSettingsPath(dir.path(), "tessaro.conf"), dir.filePath("tessaro.conf"));
    // The folder "gone" does not exist, so it is not writable and the user's folder is chosen
    // instead. That folder must exist afterwards, though no settings file is created in it.
    const QString elsewhere = programSettingsPath(dir.filePath("gone"), "tessaro.conf");
    EXPECT_EQ(QFileInfo(elsewhere).fileName(), QStringLiteral("tessaro.conf"));
    EXPECT_TRUE(QFileInfo(QFileInfo(elsewhere).path()).isDir());
    EXPECT_FALSE(elsewhere.startsWith(dir.path()));
}

// A disk that fails the sync or the close of the new file may have kept only part of it: the
// failure is said and the old window setup stays as it was, no temporary left beside it.
TEST_F(SetupFiles, AFailedSyncOrCloseIsSaidAndKeepsTheOldFile)
{
    using TestSupport::FaultDisk;
    FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    const QString file = disk.path() + QStringLiteral("/a.windowsetup");
    const QVariantMap old{{"version", 2}, {"scale", 1.0}};
    // The good file is written before any fault is set, so there is an old setup to lose.
    ASSERT_TRUE(files.write(file, old));
    const struct
    {
        const char *name;
        FaultDisk::Call call;
        FaultDisk::Fault fault;
        // The errno whose text the warning must end with.
        int error;
    } cases[] = {
        {"sync", FaultDisk::Call::Fsync, FaultDisk::Fault::Eio, EIO},
        {"close", FaultDisk::Call::Flush, FaultDisk::Fault::Eio, EIO},
        {"close_full", FaultDisk::Call::Flush, FaultDisk::Fault::Enospc, ENOSPC},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The list is compared whole below, so a warning left from the previous case would fail
        // this one.
        warnings.clear();
        disk.clearRules();
        // The temporary beside the file, never the file itself (which the write never opens).
        disk.inject(c.call, c.fault, 1, QStringLiteral("/a.windowsetup.*"));
        // The new scale is 2.0 against the old 1.0, so reading the file back tells which of the
        // two stands there.
        EXPECT_FALSE(files.write(file, QVariantMap{{"version", 2}, {"scale", 2.0}}));
        EXPECT_EQ(warnings,
                  QStringList{QStringLiteral("Failed to write interface setup file "
                                             "'%1': %2")
                                  .arg(file, QString::fromLocal8Bit(std::strerror(c.error)))});
        // The faults are lifted first, so that the check of the old file cannot fail through them.
        disk.clearRules();
        QVariantMap back;
        ASSERT_TRUE(files.read(file, &back));
        EXPECT_EQ(back, old);
        EXPECT_EQ(QDir(disk.path()).entryList(QDir::Files), QStringList{"a.windowsetup"});
    }
}

} // namespace
