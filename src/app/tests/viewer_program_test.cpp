// The viewer as a user starts it on a week of day files, on a screen of its own under
// xvfb-run: the chooser is accepted with Return, the data are read, and the screen is pictured
// once it has settled. The screen comes from Xvfb's frame-buffer file, so no X tool is needed.

#include "app/tests/on_screen_process.h"
#include "app/tests/process_cpu.h"
#include "app/tests/x_display.h"

#include "day_files/day_file_generator.h"
#include "support/picture.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QSize>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <csignal>
#include <iostream>

namespace {

constexpr int kWaitMs = 120'000;

// The value of `name` in the environment of process `pid`.
QByteArray environmentOf(qint64 pid, const QByteArray &name)
{
    QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
    if (!environ.open(QIODevice::ReadOnly)) {
        return {};
    }
    for (const QByteArray &entry : environ.readAll().split('\0')) {
        if (entry.startsWith(name + '=')) {
            return entry.mid(name.size() + 1);
        }
    }
    return {};
}

// The process whose parent is `parent` and whose command line starts with `program`; 0 when none.
qint64 childRunning(qint64 parent, const QString &program)
{
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid) {
            continue;
        }
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!stat.open(QIODevice::ReadOnly) || !cmdline.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QByteArray text = stat.readAll();
        const QList<QByteArray> rest = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (rest.size() > 1 && rest.at(1).toLongLong() == parent &&
            cmdline.readAll().split('\0').value(0) == program.toUtf8()) {
            return pid;
        }
    }
    return 0;
}

// Xvfb's screen file (XWD: a big-endian header, then the pixels), 24-bit colour in 32-bit pixels.
QImage readScreen(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray bytes = file.readAll();
    if (bytes.size() < 100) {
        return {};
    }
    const auto field = [&bytes](int i) {
        return qFromBigEndian<quint32>(reinterpret_cast<const uchar *>(bytes.constData()) + 4 * i);
    };
    const quint32 headerSize = field(0);
    const int width = int(field(4));
    const int height = int(field(5));
    const quint32 byteOrder = field(7);
    const quint32 bitsPerPixel = field(11);
    const quint32 bytesPerLine = field(12);
    const quint32 colours = field(19);
    const qint64 start = qint64(headerSize) + qint64(colours) * 12;
    if (bitsPerPixel != 32 || width <= 0 || height <= 0 ||
        start + qint64(bytesPerLine) * height > bytes.size()) {
        return {};
    }
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        const auto *line =
            reinterpret_cast<const uchar *>(bytes.constData() + start + qint64(bytesPerLine) * y);
        auto *out = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const quint32 pixel = byteOrder == 0 ? qFromLittleEndian<quint32>(line + 4 * x)
                                                 : qFromBigEndian<quint32>(line + 4 * x);
            out[x] = 0xff000000u | (pixel & 0xffffffu);
        }
    }
    return image;
}

// Pixels of the colour map's dark blue end, which fills the spectrograms of the generated data.
int spectrogramPixels(const QImage &image)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            count += qBlue(line[x]) > 100 && qRed(line[x]) < 40 && qGreen(line[x]) < 40;
        }
    }
    return count;
}

class ViewerOnScreen : public ::testing::TestWithParam<QSize>
{
};

TEST_P(ViewerOnScreen, ReadsAWeekAndOpensWithStarterPlots)
{
    const QSize size = GetParam();
    const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
    if (xvfbRun.isEmpty()) {
        GTEST_SKIP() << "xvfb-run is not installed (scripts/setup installs it)";
    }
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    DayFiles::Options options;
    options.folder = dir.filePath(QStringLiteral("week"));
    options.seconds = 7 * 86400;
    const DayFiles::Result written = DayFiles::writeDayFiles(options);
    const QString screens = dir.filePath(QStringLiteral("screen"));
    ASSERT_TRUE(QDir().mkpath(screens));
    const QString sizeText = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());

    OnScreenProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    // The viewer's progress lines that the test waits for are debug lines.
    environment.insert(QStringLiteral("TESSARO_CONSOLE_LEVEL"), QStringLiteral("debug"));
    program.setProcessEnvironment(environment);
    program.setWorkingDirectory(dir.path());
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.startGrouped(xvfbRun,
                         {QStringLiteral("-a"), QStringLiteral("-s"),
                          QStringLiteral("-screen 0 %1x24 -fbdir %2").arg(sizeText, screens),
                          QStringLiteral(LUMIVUE_PROGRAM), options.folder, QStringLiteral("10s")});
    ASSERT_TRUE(program.waitForStarted());
    QString output;
    const auto outputHas = [&](const QString &text) {
        return QTest::qWaitFor(
                   [&] {
                       output += QString::fromUtf8(program.readAll());
                       return output.contains(text) || program.state() == QProcess::NotRunning;
                   },
                   kWaitMs) &&
               output.contains(text);
    };
    ASSERT_TRUE(outputHas(QStringLiteral("Data chooser for folder"))) << output.toStdString();

    const qint64 lumivue = childRunning(program.processId(), QStringLiteral(LUMIVUE_PROGRAM));
    ASSERT_NE(lumivue, 0);
    const std::string display = environmentOf(lumivue, "DISPLAY").toStdString();
    const std::string authority = environmentOf(lumivue, "XAUTHORITY").toStdString();
    ASSERT_FALSE(display.empty());

    // Return on the chooser, until it has been answered (the dialog may take focus late); not
    // after: a Return then would cancel the reading's progress.
    const bool accepted = QTest::qWaitFor(
        [&] {
            output += QString::fromUtf8(program.readAll());
            if (output.contains(QStringLiteral("Looking into "))) {
                return true;
            }
            XDisplay::pressReturn(display, authority);
            return program.state() == QProcess::NotRunning;
        },
        kWaitMs);
    ASSERT_TRUE(accepted && outputHas(QStringLiteral("Reading "))) << output.toStdString();
    ASSERT_TRUE(outputHas(QStringLiteral("Finished reading data"))) << output.toStdString();

    // The screen once the plots are drawn and two looks in a row are the same.
    const QString screenFile = QDir(screens).filePath(QStringLiteral("Xvfb_screen0"));
    QImage screen;
    const bool settled = QTest::qWaitFor(
        [&] {
            QTest::qWait(500);
            const QImage now = readScreen(screenFile);
            const bool same = !now.isNull() && now == screen && spectrogramPixels(now) > 2000;
            screen = now;
            return same;
        },
        kWaitMs);
    ASSERT_FALSE(screen.isNull());
    const QString picture =
        TestSupport::saveImage(screen, QStringLiteral("lumivue_program_week_%1").arg(sizeText));
    EXPECT_TRUE(settled) << "no settled screen with spectrograms; last one in "
                         << picture.toStdString();
    EXPECT_EQ(screen.size(), size);
    EXPECT_FALSE(output.contains(QStringLiteral("Nothing found"))) << output.toStdString();
    EXPECT_FALSE(output.contains(QStringLiteral("Possible software bug"))) << output.toStdString();
    EXPECT_GT(written.records, 0);

    // The main window stays on the screen.
    const std::vector<XDisplay::WindowBox> windows = XDisplay::mappedWindows(display, authority);
    ASSERT_FALSE(windows.empty());
    const XDisplay::WindowBox &main = windows.front();
    std::cerr << "main window " << main.width << "x" << main.height << " at " << main.x << ","
              << main.y << std::endl;
    EXPECT_GE(main.x, 0);
    EXPECT_GE(main.y, 0);
    EXPECT_LE(main.x + main.width, size.width());
    EXPECT_LE(main.y + main.height, size.height());

    // Left alone with its data, the viewer keeps no core busy.
    constexpr double kIdleSeconds = 10;
    const double before = processCpuSeconds(pid_t(lumivue));
    QTest::qWait(static_cast<int>(kIdleSeconds * 1000));
    const double used = processCpuSeconds(pid_t(lumivue)) - before;
    EXPECT_LT(used, 0.05 * kIdleSeconds) << used << " s of CPU in " << kIdleSeconds << " s";

    // SIGTERM ends it as a desktop logout does: the window closes, the data's layout is stored
    // beside them and the program says it has finished.
    const QString layout = QDir(options.folder).filePath(QStringLiteral("default.windowsetup"));
    ASSERT_FALSE(QFile::exists(layout));
    ASSERT_EQ(::kill(pid_t(lumivue), SIGTERM), 0);
    ASSERT_TRUE(program.waitForFinished(kWaitMs));
    output += QString::fromUtf8(program.readAll());
    EXPECT_TRUE(output.contains(QStringLiteral("Shutdown requested (signal %1).").arg(SIGTERM)))
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("Program finished"))) << output.toStdString();
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_TRUE(QFile::exists(layout));
}

INSTANTIATE_TEST_SUITE_P(Screens, ViewerOnScreen,
                         ::testing::Values(QSize(1920, 1080), QSize(1366, 768), QSize(1024, 600)),
                         [](const auto &caseInfo) {
                             return QStringLiteral("%1x%2")
                                 .arg(caseInfo.param.width())
                                 .arg(caseInfo.param.height())
                                 .toStdString();
                         });

} // namespace
