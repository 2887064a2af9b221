/*
 * Checks how a shortcut to a measurement setup is named, filled in and written as a desktop entry.
 * The name and field tests compare plain values. The writing tests put a launcher into a temporary
 * folder and decode it with two small readers that undo the two layers of escaping in turn:
 * readEntry turns the file into keys and values, and execArgv splits the decoded Exec value into
 * arguments. What comes out must equal what went in.
 */
#include "gui/tessaro/desktop_launcher.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>

#include "gui/tessaro/tests/file_contents.h"
#include "support/qt_print.h"

namespace {

// A reader written from the Desktop Entry rules: string values unescape "\s \n \t \r \\";
// then Exec splits at blanks outside double quotes, a backslash inside quotes takes the next
// character literally, and "%%" is one "%".
QMap<QString, QString> readEntry(const QByteArray &file)
{
    QMap<QString, QString> keys;
    for (const QString &line : QString::fromUtf8(file).split(QLatin1Char('\n'))) {
        const int eq = line.indexOf(QLatin1Char('='));
        // Skips the group header and lines without "=". Only the first "=" divides key from value,
        // so a value may hold more of them.
        if (eq < 0 || line.startsWith(QLatin1Char('['))) {
            continue;
        }
        const QString raw = line.mid(eq + 1);
        QString value;
        for (int i = 0; i < raw.size(); ++i) {
            if (raw[i] == QLatin1Char('\\') && i + 1 < raw.size()) {
                // Consumes the backslash and the character after it as a pair, so in "\\n" the "n"
                // is not taken for a newline escape. A lone backslash at the end of the line is
                // kept.
                const QChar n = raw[++i];
                value += n == QLatin1Char('s')   ? QChar(' ')
                         : n == QLatin1Char('n') ? QChar('\n')
                         : n == QLatin1Char('t') ? QChar('\t')
                         : n == QLatin1Char('r') ? QChar('\r')
                                                 : n;
            } else {
                value += raw[i];
            }
        }
        keys.insert(line.left(eq), value);
    }
    return keys;
}

// Expects a value that readEntry has already unescaped. `any` records that an argument has begun,
// which keeps an empty quoted argument while runs of blanks add nothing. A single "%" is passed
// through as it stands.
QStringList execArgv(const QString &exec)
{
    QStringList argv;
    QString current;
    bool quoted = false;
    bool any = false;
    for (int i = 0; i < exec.size(); ++i) {
        const QChar c = exec[i];
        // Tested before the quote itself, so that an escaped quote does not end the quoted part.
        if (quoted && c == QLatin1Char('\\') && i + 1 < exec.size()) {
            current += exec[++i];
        } else if (c == QLatin1Char('"')) {
            quoted = !quoted;
            any = true;
        } else if (c == QLatin1Char(' ') && !quoted) {
            if (any) {
                argv.append(current);
            }
            current.clear();
            any = false;
        } else if (c == QLatin1Char('%') && i + 1 < exec.size() &&
                   exec[i + 1] == QLatin1Char('%')) {
            current += c;
            ++i;
            any = true;
        } else {
            current += c;
            any = true;
        }
    }
    // The last argument has no blank after it to close it.
    if (any) {
        argv.append(current);
    }
    return argv;
}

using TessaroTest::readAll;

// The order of preference is the desktop folder, then the home folder, then the setup's own
// folder; a folder that does not exist is passed over.
TEST(ShortcutName, IsRunAndTheSetupNameUpToTheFirstDot)
{
    EXPECT_EQ(proposedShortcutPath(QStringLiteral("/m/station.measurementsetup")),
              QStringLiteral("/m/Run station.desktop"));
    EXPECT_EQ(proposedShortcutPath(QStringLiteral("/m/a.b.measurementsetup")),
              QStringLiteral("/m/Run a.desktop"));
    // On the desktop where it exists; a desktop folder that is not there leaves it beside the
    // setup.
    QTemporaryDir desktop;
    EXPECT_EQ(proposedShortcutPath(QStringLiteral("/m/station.measurementsetup"), desktop.path()),
              desktop.filePath(QStringLiteral("Run station.desktop")));
    EXPECT_EQ(proposedShortcutPath(QStringLiteral("/m/station.measurementsetup"),
                                   desktop.filePath(QStringLiteral("missing"))),
              QStringLiteral("/m/Run station.desktop"));
    // An account without a desktop folder gets it in its home folder, not beside the setup
    // (which may lie in a program's own files).
    QTemporaryDir home;
    EXPECT_EQ(proposedShortcutPath(QStringLiteral("/m/station.measurementsetup"),
                                   desktop.filePath(QStringLiteral("missing")), home.path()),
              home.filePath(QStringLiteral("Run station.desktop")));
    EXPECT_EQ(proposedShortcutPath(QStringLiteral("/m/station.measurementsetup"), QString(),
                                   home.filePath(QStringLiteral("missing"))),
              QStringLiteral("/m/Run station.desktop"));
}

TEST(ShortcutFields, StartTheProgramInTheSetupFolderOnTheSetupFileName)
{
    // The shortcut lies in another folder than the setup, which shows that the working directory
    // comes from the setup and the name from the shortcut. The argument is a bare file name
    // because it is resolved in that working directory.
    const LauncherFields fields = setupShortcutFields(
        QStringLiteral("/m/station.measurementsetup"), QStringLiteral("/opt/tessaro/tessaro"),
        QStringLiteral("/home/u/Desktop/Run station.desktop"));
    EXPECT_EQ(fields.target, QStringLiteral("/opt/tessaro/tessaro"));
    EXPECT_EQ(fields.arguments, QStringList{"station.measurementsetup"});
    EXPECT_EQ(fields.workingDirectory, QStringLiteral("/m"));
    EXPECT_EQ(fields.name, QStringLiteral("Run station"));
    EXPECT_TRUE(fields.description.isEmpty());

    // The options the program runs with come before the setup.
    EXPECT_EQ(setupShortcutFields(QStringLiteral("/m/station.measurementsetup"),
                                  QStringLiteral("/opt/tessaro/tessaro"),
                                  QStringLiteral("/m/Run station.desktop"),
                                  QStringList{QStringLiteral("--simulate")})
                  .arguments,
              (QStringList{"--simulate", "station.measurementsetup"}));
}

TEST(DesktopLauncher, ReadsBackExactlyWhateverThePathsHold)
{
    QTemporaryDir dir;
    // The folder ends up in Path, which has no "%" or quoting rules of its own: "%d" must come
    // back without being doubled, unlike the "%" in the Exec arguments.
    const QString folder = dir.filePath(QStringLiteral("m \"q\" $HOME %d `x`"));
    const QString setup = QStringLiteral("a\\b\nnext 100%.measurementsetup");
    LauncherFields fields;
    fields.target = QStringLiteral("/opt/my tessaro/tes$aro");
    fields.arguments = QStringList{setup};
    fields.workingDirectory = folder;
    fields.name = QStringLiteral(" Run a\\b\nnext; x");
    const QString path = dir.filePath(QStringLiteral("Run a.desktop"));

    QString error;
    ASSERT_TRUE(writeDesktopLauncher(path, fields, &error)) << error.toStdString();
    const QByteArray text = readAll(path);
    ASSERT_TRUE(text.startsWith("[Desktop Entry]\n")) << text.toStdString();
    const auto keys = readEntry(text);
    EXPECT_EQ(keys.value("Type"), QStringLiteral("Application"));
    EXPECT_EQ(keys.value("Name"), fields.name);
    EXPECT_EQ(keys.value("Path"), folder);
    EXPECT_FALSE(keys.contains("Comment"));
    EXPECT_EQ(execArgv(keys.value("Exec")), (QStringList{fields.target, setup}));
    // One line per key: the newline in the setup name stays escaped.
    EXPECT_EQ(text.count('\n'), 7);
    // The quoted "$" and backslash as the rules write them, four backslashes for one.
    EXPECT_TRUE(
        text.contains(R"(Exec="/opt/my tessaro/tes\\$aro" "a\\\\b\nnext 100%%.measurementsetup")"))
        << text.toStdString();
    EXPECT_TRUE(QFileInfo(path).permissions() & QFileDevice::ExeOwner);
}

TEST(DesktopLauncher, ReportsFailureAndKeepsTheOldFile)
{
    QTemporaryDir dir;
    LauncherFields fields{QStringLiteral("/bin/tessaro"),
                          {QStringLiteral("s.measurementsetup")},
                          dir.path(),
                          QStringLiteral("Run s"),
                          QString()};
    QString error;
    // The folder is missing, so the file cannot be created. Only the start of the message is
    // compared, as the rest is the reason for the failure.
    const QString missing = dir.filePath(QStringLiteral("no/such/folder/Run s.desktop"));
    EXPECT_FALSE(writeDesktopLauncher(missing, fields, &error));
    EXPECT_TRUE(
        error.startsWith(QStringLiteral("Failed to write shortcut file '%1': ").arg(missing)))
        << error.toStdString();

    const QString path = dir.filePath(QStringLiteral("Run s.desktop"));
    ASSERT_TRUE(writeDesktopLauncher(path, fields));
    const QByteArray before = readAll(path);
    // The bell character has no escape among those readEntry knows, so the writer has to refuse
    // the name.
    fields.name = QStringLiteral("bell\a");
    // Emptied so that the text of the first failure cannot satisfy the check below.
    error.clear();
    EXPECT_FALSE(writeDesktopLauncher(path, fields, &error));
    EXPECT_FALSE(error.isEmpty());
    // Comparing the bytes shows that the refused write neither truncated nor replaced the earlier
    // launcher.
    EXPECT_EQ(readAll(path), before);
}

} // namespace
