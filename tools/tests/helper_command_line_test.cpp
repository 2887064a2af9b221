// Every helper program answers "--help" with its usage and refuses what it does not know, without
// touching the folder it runs in.

#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

namespace {

// Runs the helper programs as child processes and checks exit code, output streams and working
// folder together. The fixture's run() starts a program inside a temporary folder and returns a
// Finished, and leftBehind() then shows whether the program wrote anything there. One test covers
// the help options for every listed program, the other a table of command lines that must be
// refused.
struct Finished
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

const char *const kPrograms[] = {MAKE_DAY_FILES_PROGRAM, SIGN_PACKAGE_PROGRAM, KELMAR_SIM_PROGRAM,
                                 DRAVIK_SIM_PROGRAM};

class HelperCommandLine : public ::testing::Test
{
protected:
    // A fatal failure here keeps the test body from running without a usable folder.
    void SetUp() override { ASSERT_TRUE(m_cwd.isValid()); }

    // Runs the program in an empty folder; a program that starts serving is ended after 10 s.
    Finished run(const char *program, const QStringList &arguments)
    {
        QProcess process;
        process.setWorkingDirectory(m_cwd.path());
        process.start(QString::fromUtf8(program), arguments);
        EXPECT_TRUE(process.waitForStarted(5000));
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(5000);
            ADD_FAILURE() << program << " did not end";
        }
        // A crashed or killed program gives -1, which matches neither the 0 nor the 2 that the
        // tests expect. Its output is still returned, so the failure messages can show it.
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                process.readAllStandardOutput(), process.readAllStandardError()};
    }

    QStringList leftBehind() const
    {
        // Hidden entries count too, so a stray ".signature" would be noticed; "." and ".." are
        // left out because they would keep the list from ever being empty.
        return QDir(m_cwd.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    // Each test gets its own folder, but all runs within a test share it, so a file left by one
    // run also fails the checks of the later ones.
    QTemporaryDir m_cwd;
};

TEST_F(HelperCommandLine, HelpPrintsTheUsageAndDoesNothingElse)
{
    for (const char *program : kPrograms) {
        for (const char *help : {"--help", "-h"}) {
            SCOPED_TRACE(std::string(program) + " " + help);
            const Finished r = run(program, {QString::fromLatin1(help)});
            EXPECT_EQ(r.exitCode, 0);
            EXPECT_TRUE(r.out.startsWith("Usage: ")) << r.out.toStdString();
            EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
            EXPECT_TRUE(leftBehind().isEmpty()) << leftBehind().join(' ').toStdString();
        }
    }
}

TEST_F(HelperCommandLine, UnknownOptionsAndStrayArgumentsAreRefusedWithTheUsage)
{
    struct Case
    {
        const char *program;
        QStringList arguments;
        // Only a part of the expected stderr text, so a program may put its name in front.
        const char *error;
    };
    // Relative names such as "out" resolve inside the temporary folder. "diagnostic" is one letter
    // short of an accepted word and must be refused before any day file is written.
    const Case cases[] = {
        {MAKE_DAY_FILES_PROGRAM, {"--bogus"}, "Unknown option 'bogus'."},
        {MAKE_DAY_FILES_PROGRAM, {"-x", "out"}, "Unknown option 'x'."},
        {MAKE_DAY_FILES_PROGRAM, {}, "Missing arguments."},
        {MAKE_DAY_FILES_PROGRAM, {"out", "10s", "two"}, "invalid number of days 'two'"},
        {MAKE_DAY_FILES_PROGRAM, {"out", "10s", "1", "diagnostic"}, "unexpected argument"},
        {SIGN_PACKAGE_PROGRAM, {"--bogus", "."}, "Unknown option 'bogus'."},
        {SIGN_PACKAGE_PROGRAM, {}, "Missing arguments."},
        {SIGN_PACKAGE_PROGRAM, {"no-such-folder"}, "'no-such-folder' is not a folder"},
        {KELMAR_SIM_PROGRAM, {"--bogus"}, "Unknown option 'bogus'."},
        {KELMAR_SIM_PROGRAM, {"--package"}, "Missing value after '--package'."},
        {KELMAR_SIM_PROGRAM, {"--package", "p", "extra"}, "Unexpected argument 'extra'."},
        {KELMAR_SIM_PROGRAM, {"--port", "0"}, "--package is required"},
        {DRAVIK_SIM_PROGRAM, {"--bogus"}, "Unknown option 'bogus'."},
        {DRAVIK_SIM_PROGRAM, {"extra"}, "Unexpected argument 'extra'."},
        {DRAVIK_SIM_PROGRAM, {"--period", "0"}, "invalid option value"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.arguments.join(' ').toStdString());
        const Finished r = run(c.program, c.arguments);
        // 2 is the code for a refused command line; a 1 from make-day-files or sign-package would
        // mean that the work had begun and failed.
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
        EXPECT_TRUE(r.err.contains(c.error)) << r.err.toStdString();
        // The leading newline requires the usage to start on a line of its own after the error
        // message.
        EXPECT_TRUE(r.err.contains("\nUsage: ")) << r.err.toStdString();
        EXPECT_TRUE(leftBehind().isEmpty()) << leftBehind().join(' ').toStdString();
    }
}

} // namespace
