/*
 * Checks the report on a loaded measurement, first as HTML text and then in its window. The report
 * tests fill a MeasurementInfo by hand and look for exact fragments in what measurementInfoHtml
 * returns; a table of cases also compares the lines on remote clients with the short problem text
 * for the status bar. The window tests load a real example setup, catch the links handed to the
 * desktop and close the window by key. Since the window deletes itself on close, each of them
 * either deletes it unclosed or watches it through a QPointer.
 */
#include "gui/tessaro/measurement_info_window.h"

#include "measurement/runtime/abstract_instrument.h"
#include "records/full_record.h"
#include "setup/measurement_setup.h"
#include "setup/setup_file.h"
#include "setup/tests/setup_fixture.h"
#include "spectra/spectrum.h"
#include "toval/yaml.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QUuid>

#include "support/picture.h"
#include "support/qt_print.h"

namespace {

using SetupFixture::kExamples;

// Makes a spectrum kind whose mobilities are 0.001 times the squares 1, 4, 9 and so on: twelve
// points run from 0.001 to 0.144. The radii are 1, 2, 3, so a report that printed the wrong axis
// would not match.
SpectMath::SpectrumInfoPointer kind(const QString &name, const QString &comment, int points)
{
    auto info = std::make_shared<SpectMath::SpectrumInfo>();
    info->name = name;
    info->inverter_name = QStringLiteral("inv");
    info->comment = comment;
    for (int i = 0; i < points; ++i) {
        info->mobility_points.push_back(0.001 * (i + 1) * (i + 1));
        info->radius_points.push_back(1.0 + i);
    }
    info->x_scale = SpectMath::DistributionScale::Mobility;
    info->hash = QStringLiteral("Pabcdef0123456789");
    return info;
}

// Puts markup characters into nearly every text the report shows, and a password into a nested
// map. The data folder is empty and the signature report has a blank line, which the tests below
// rely on. One spectrum kind has twelve points and no comment, the other three points and a
// comment.
MeasurementInfo hostileInfo(const QString &folder)
{
    MeasurementInfo info;
    info.setupFolder = folder + QStringLiteral("/<b>m'x</b>");
    info.setupFile = info.setupFolder + QStringLiteral("/s&t.measurementsetup");
    info.dataFolder = QString();
    info.setup = {{"remote", QVariantMap{{"password", "hunter2"}, {"port", 6666}}},
                  {"note", "<script>alert(1)</script>"}};
    info.packagePath = QStringLiteral("pkg<i>");
    info.signature = QStringLiteral("signed by <me>");
    info.signatureReport = QStringLiteral("main.yaml: changed\n\nlast & line");
    info.signatureOk = false;
    info.inverters = QStringLiteral("inv<ert>ers");
    info.spectrumInfos = {kind(QStringLiteral("ions<+>"), QString(), 12),
                          kind(QStringLiteral("particles"), QStringLiteral("c & c"), 3)};
    return info;
}

TEST(MeasurementInfoReport, EscapesEveryValueAndMasksPasswords)
{
    const QString html = measurementInfoHtml(hostileInfo(QStringLiteral("/tmp")), "", false);
    // Each fragment is specific to one input, because the report's own tags and styles rightly
    // contain "<" and ">".
    for (const char *raw : {"<b>m'x</b>", "<script>", "pkg<i>", "<me>", "inv<ert>ers", "ions<+>",
                            "c & c", "last & line", "hunter2", "s&t"}) {
        EXPECT_FALSE(html.contains(QLatin1String(raw))) << raw;
    }
    // The script text must still be there in escaped form; leaving the value out would pass the
    // loop above.
    EXPECT_TRUE(html.contains(QStringLiteral("&lt;script&gt;")));
    // The three spellings allow for the YAML writer quoting the mask with double quotes, single
    // quotes or not at all.
    EXPECT_TRUE(html.contains(QStringLiteral("password: &quot;********&quot;")) ||
                html.contains(QStringLiteral("password: '********'")) ||
                html.contains(QStringLiteral("password: ********")))
        << html.toStdString();
    // Links are absolute file URLs; the quote in the folder name cannot end the attribute.
    EXPECT_TRUE(html.contains(QStringLiteral(
        "<a href='file:///tmp/%3Cb%3Em&#39;x%3C/b%3E'>/tmp/&lt;b&gt;m'x&lt;/b&gt;</a>")))
        << html.toStdString();
    // No data folder and no script: empty links, not links to the working folder.
    EXPECT_TRUE(html.contains(
        QStringLiteral("<strong>Measurement data directory:</strong> <a href=''></a>\n\n")));
    EXPECT_TRUE(html.contains(
        QStringLiteral("<strong>Custom script:</strong> <a href=''></a> not present\n")));
}

TEST(MeasurementInfoReport, ShowsSignatureStateScriptAndSpectrumKinds)
{
    const MeasurementInfo info = hostileInfo(QStringLiteral("/tmp"));
    // The last argument says that the script is active; in the test above it is false and the path
    // empty, which reads "not present".
    const QString html = measurementInfoHtml(info, QStringLiteral("/m/s.measurement.lua"), true);
    EXPECT_TRUE(html.startsWith(QStringLiteral("<style>")));
    EXPECT_TRUE(html.endsWith(QStringLiteral("</pre>")));
    EXPECT_TRUE(html.contains(QStringLiteral("    <em>Files may have been modified!</em>\n")));
    // The report's lines, empty ones kept, each indented.
    EXPECT_TRUE(
        html.contains(QStringLiteral("    main.yaml: changed\n    \n    last &amp; line\n")));
    EXPECT_TRUE(html.contains(
        QStringLiteral("    <strong>Custom script:</strong> <a href='file:///m/s.measurement.lua'>"
                       "s.measurement.lua</a> <strong><em>active</em></strong>\n")));
    // Twelve points: continuation lines of 5, 5 and 2 values, each padded to 8 characters.
    const QString indent(17, QLatin1Char(' '));
    // A value fills 8 characters and one blank follows: "0.001" has five characters and so four
    // blanks after it, "0.1" has three and so six. The indent of 17 lines the values up below the
    // heading.
    EXPECT_TRUE(html.contains(QStringLiteral("         points: (12)\n") + indent +
                              QStringLiteral("0.001    0.004    0.009    0.016    0.025    \n") +
                              indent +
                              QStringLiteral("0.036    0.049    0.064    0.081    0.1      \n") +
                              indent + QStringLiteral("0.121    0.144    \n")))
        << html.toStdString();
    // Only the first eight characters of the hash are shown.
    EXPECT_TRUE(html.contains(QStringLiteral("         inverter hash: Pabcdef0\n")));
    // The comment line only for the kind that has one.
    EXPECT_EQ(html.count(QStringLiteral("inverter comment:")), 1);
    EXPECT_TRUE(html.contains(QStringLiteral("         inverter comment: c &amp; c\n")));

    // A copy that differs in the flag alone, so the warning is shown to depend on it and not on
    // the signature texts. The check looks for the bare word "modified", which therefore must not
    // occur elsewhere in the report.
    MeasurementInfo signedOk = info;
    signedOk.signatureOk = true;
    EXPECT_FALSE(measurementInfoHtml(signedOk, "", false).contains(QStringLiteral("modified")));
}

// One state of the remote server with both texts made from it, so that the report and the status
// bar are checked against the same input.
struct RemoteCase
{
    const char *name;
    Spectrometer::RemoteListening listening;
    const char *shown;   // the report's lines under "Remote clients:"
    const char *problem; // the status bar's text
};

// Has to stand before kRemoteCases: both are initialized at run time in the order of this file,
// and the table copies this string.
const QString kPid = QStringLiteral("another program (process 4711) is listening on it");

// The listening values read in order: socket name, path it is served at, why it is not served,
// whether TCP is on, the address listened on, the TCP error. An empty path or address with no
// error beside it means "not listening", which the status bar does not count as a problem; nor
// does it count TCP being off.
const RemoteCase kRemoteCases[] = {
    {"listening_on_both",
     {"tessaro-demo", "/run/user/1000/tessaro-demo", "", true, "127.0.0.1:6666", ""},
     "    local socket: /run/user/1000/tessaro-demo\n    TCP: 127.0.0.1:6666\n",
     ""},
    {"socket_of_another_program_and_tcp_off",
     {"tessaro-demo", "", kPid, false, "", ""},
     "    <em>local socket tessaro-demo not served: another program (process 4711) is listening "
     "on it</em>\n    TCP: off\n",
     "Local socket tessaro-demo not served: another program (process 4711) is listening on it"},
    {"tcp_port_taken",
     {"tessaro-<x>", "/tmp/tessaro-0/tessaro-<x>", "", true, "", "Address in use"},
     "    local socket: /tmp/tessaro-0/tessaro-&lt;x&gt;\n    <em>TCP not listening: Address in "
     "use</em> (trying again)\n",
     "TCP not listening: Address in use"},
    {"both_failing",
     {"tessaro-demo", "", kPid, true, "", "Address in use"},
     "    <em>local socket tessaro-demo not served: another program (process 4711) is listening "
     "on it</em>\n    <em>TCP not listening: Address in use</em> (trying again)\n",
     "Local socket tessaro-demo not served: another program (process 4711) is listening on it; "
     "TCP not listening: Address in use"},
    {"not_started_yet",
     {"tessaro-demo", "", "", true, "", ""},
     "    local socket tessaro-demo: not listening\n    TCP: not listening\n",
     ""},
};

class RemoteClientsReport : public ::testing::TestWithParam<RemoteCase>
{
};

TEST_P(RemoteClientsReport, SaysWhereClientsConnectOrWhyTheyCannot)
{
    // The expected lines are matched together with the heading before them and the start of the
    // next one, so an extra or missing line fails the case.
    const RemoteCase &c = GetParam();
    MeasurementInfo info;
    info.remote = c.listening;
    const QString html = measurementInfoHtml(info, QString(), false);
    EXPECT_TRUE(html.contains(QStringLiteral("<strong>Remote clients:</strong>\n") +
                              QString::fromUtf8(c.shown) + QStringLiteral("\n<strong>")))
        << html.toStdString();
    const RemoteClientsProblem problem = remoteClientsProblem(c.listening);
    EXPECT_EQ(problem.text, QString::fromUtf8(c.problem));
    // The tool tip has details exactly when there is a problem to tell.
    EXPECT_EQ(problem.details.isEmpty(), problem.text.isEmpty());
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, RemoteClientsReport, ::testing::ValuesIn(kRemoteCases),
                         [](const auto &test) { return std::string(test.param.name); });

TEST(MeasurementInfoWindow, ReportsALoadedDemoSetup)
{
    Spectrometer::registerRecordMetaTypes();
    Spectrometer::registerMeasurementMetaTypes();
    SpectMath::registerSpectrumMetaTypes();
    QTemporaryDir dir;
    QVariantMap setup = Spectrometer::readYamlFile(
        QDir(kExamples).filePath(QStringLiteral("demo.measurementsetup")));
    // The copy of the setup is written to a temporary folder, where the relative paths of the
    // example would lead nowhere; they are made absolute first.
    for (const QString &key : {QStringLiteral("spectrometer"), QStringLiteral("inverters")}) {
        setup.insert(key, QDir(kExamples).filePath(setup.value(key).toString()));
    }
    setup.insert(QStringLiteral("remote"),
                 QVariantMap{{"enable", true}, {"password", "hunter2"}, {"address", "127.0.0.1"}});
    // The local socket is named after the setup file, as the check further down shows. A random
    // part in the name keeps test runs side by side from sharing a socket name.
    const QString file = dir.filePath(QStringLiteral("info-%1.measurementsetup")
                                          .arg(QUuid::createUuid().toString(QUuid::Id128).left(8)));
    Spectrometer::writeMeasurementSetupFile(setup, file);
    auto loaded = std::make_shared<Spectrometer::MeasurementSetup>(file, true);

    // Created with new because the window deletes itself on close. This test never closes it and
    // so deletes it at the end.
    auto *window = new MeasurementInfoWindow(loaded, QStringLiteral("/m/x.measurement.lua"), false);
    loaded.reset(); // the window keeps nothing of the setup
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Tessaro measurement information"));
    EXPECT_TRUE(window->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(window->sizeHint(), QSize(800, 600));
    const QString text = window->findChild<QTextBrowser *>()->toPlainText();
    EXPECT_TRUE(
        text.contains(QStringLiteral("Inverters: ") + QDir(kExamples).filePath("inverters")));
    EXPECT_FALSE(text.contains(QStringLiteral("hunter2")));
    EXPECT_FALSE(text.contains(QStringLiteral("Files may have been modified!")));
    EXPECT_TRUE(text.contains(QStringLiteral("not present")));
    // Loaded, not started: the server has not listened yet.
    EXPECT_TRUE(text.contains(QStringLiteral("local socket tessaro-%1: not listening\n    TCP: not "
                                             "listening\n")
                                  .arg(QFileInfo(file).completeBaseName())))
        << text.toStdString();
    window->resize(800, 600);
    TestSupport::savePicture(*window, QStringLiteral("measurement_info_window"));
    auto *browser = window->findChild<QTextBrowser *>();
    // The report is longer than the window, so a second picture is taken with the view scrolled to
    // its end.
    browser->verticalScrollBar()->setValue(browser->verticalScrollBar()->maximum());
    TestSupport::savePicture(*window, QStringLiteral("measurement_info_window_end"));
    delete window;
}

// Stands in for the desktop: receives the links the window opens.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> urls;

public slots:
    // Has to be a slot: setUrlHandler is given the name "open" as a string and the call goes
    // through Qt's meta-object system.
    void open(const QUrl &url) { urls.append(url); }
};

TEST(MeasurementInfoWindow, OpensClickedLinksWithTheDesktop)
{
    UrlCatcher catcher;
    // The handler applies to the whole process and the catcher lives only as long as this test, so
    // it is unset again right after the click.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
    MeasurementInfo info;
    info.setupFile = QStringLiteral("/m/station.measurementsetup");
    auto *window = new MeasurementInfoWindow(info, QString(), false);
    auto *browser = window->findChild<QTextBrowser *>();
    EXPECT_FALSE(browser->openLinks());
    // Emits the browser's signal directly in place of a mouse click. The file need not exist,
    // since the catcher only records the URL.
    emit browser->anchorClicked(QUrl::fromLocalFile(info.setupFile));
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    EXPECT_EQ(catcher.urls, QList<QUrl>{QUrl::fromLocalFile(info.setupFile)});
    // The browser itself did not follow the link.
    EXPECT_TRUE(browser->toPlainText().startsWith(QStringLiteral("Measurement directory:")));
    delete window;
}

TEST(MeasurementInfoWindow, EscClosesIt)
{
    // The window is deleted on close, and a QPointer turns null then where a plain pointer would
    // dangle.
    QPointer<MeasurementInfoWindow> window =
        new MeasurementInfoWindow(MeasurementInfo(), {}, false);
    window->show();
    // The key press is sent only once the window is active, because shortcuts do not work in an
    // inactive one.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    // Sent to the text browser and not to the window, so the key must work while the focus is in
    // the text.
    QTest::keyClick(window->findChild<QTextBrowser *>(), Qt::Key_Escape);
    // Passes whether the window is merely hidden or already gone; the deletion may need a turn of
    // the event loop, which the next check waits for.
    EXPECT_FALSE(window && window->isVisible());
    QTRY_VERIFY(window.isNull()); // deleted on close
}

} // namespace

#include "measurement_info_window_test.moc"
