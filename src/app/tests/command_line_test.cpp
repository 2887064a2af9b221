/*
 * Checks how arguments become mode flags and file names, and which setup file follows from them. A
 * table drives the parser alone; the later tests pass the parser's result on to initialSetupFile
 * with a temporary folder, so they don't depend on the directory they are run from.
 */
#include "app/command_line.h"

#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace {

// One row: the input and the whole expected result. `name` becomes part of the test's name, so it
// must be unique and hold only letters, digits and underscores.
struct ArgumentCase
{
    const char *name;
    QStringList arguments; // after the program name
    bool viewerMode;
    bool simulate;
    QStringList positional;
};

// Of "--lumivue" and "--tessaro" the later one wins. Matching is case-sensitive: "--Lumivue" is
// dropped as unknown and leaves viewerMode false.
const ArgumentCase kArguments[] = {
    {"nothing", {}, false, false, {}},
    {"lumivue_then_tessaro", {"--lumivue", "--tessaro"}, false, false, {}},
    {"tessaro_then_lumivue", {"--tessaro", "--lumivue"}, true, false, {}},
    {"simulate_with_viewer", {"--simulate", "--lumivue"}, true, true, {}},
    {"unknown_options_dropped",
     {"--quickclose", "-x", "--Lumivue", "a.measurementsetup"},
     false,
     false,
     {"a.measurementsetup"}},
    {"option_takes_no_value", {"--simulate", "a", "--lumivue", "b"}, true, true, {"a", "b"}},
    {"two_files_kept_in_order", {"first", "second"}, false, false, {"first", "second"}},
    {"single_dash_is_an_option", {"-"}, false, false, {}},
};

class Arguments : public ::testing::TestWithParam<ArgumentCase>
{
};

TEST_P(Arguments, ParsesAsTheTableSays)
{
    const ArgumentCase &c = GetParam();
    // The program name goes first, as in QCoreApplication::arguments(); the row "nothing" shows
    // that it must not turn up in `positional`.
    const CommandLine parsed = parseCommandLine(QStringList{"tessaro"} + c.arguments);
    EXPECT_EQ(parsed.viewerMode, c.viewerMode);
    EXPECT_EQ(parsed.simulate, c.simulate);
    EXPECT_EQ(parsed.positional, c.positional);
}

INSTANTIATE_TEST_SUITE_P(Table, Arguments, ::testing::ValuesIn(kArguments),
                         [](const auto &tc) { return std::string(tc.param.name); });

TEST(InitialSetupFile, FirstArgumentElseDefaultFileWhenItExists)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QDir folder(dir.path());
    EXPECT_EQ(initialSetupFile(parseCommandLine({"tessaro"}), folder), QString());

    // Opening for writing creates the file, and it stays empty: its existence alone decides. The
    // result is the bare name, without the folder's path.
    QFile file(folder.filePath("default.measurementsetup"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_EQ(initialSetupFile(parseCommandLine({"tessaro"}), folder),
              QStringLiteral("default.measurementsetup"));
    // Only the first file counts, and an argument wins over the default file.
    EXPECT_EQ(initialSetupFile(parseCommandLine({"tessaro", "--simulate", "a", "b"}), folder),
              QStringLiteral("a"));
}

TEST(InitialSetupFile, FolderNamedLikeTheDefaultIsNoSetup)
{
    QTemporaryDir dir;
    // A check for mere existence would accept this folder and return its name.
    ASSERT_TRUE(QDir(dir.path()).mkdir("default.measurementsetup"));
    EXPECT_EQ(initialSetupFile(parseCommandLine({"tessaro"}), QDir(dir.path())), QString());
}

} // namespace
