#include "app/program_entry.h"

#include "gui/common/mainwindowbase.h"
#include "gui/icons/icons.h"
#include "records/full_record.h"
#include "spectra/spectrum.h"
#include "toval/logger.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <clocale>
#include <csignal>

void prepareProcess(void (*registerInstrumentTypes)())
{
    // Numbers in files and protocols are read and written with a decimal point in every locale.
    std::setlocale(LC_NUMERIC, "C");
    // Strings compare byte by byte in every locale. A script's string comparison is one Lua
    // instruction that calls strcoll, which under a desktop locale's collation costs a hundred
    // times a byte comparison, far beyond what the scripts' instruction budget can see. Nothing
    // here collates by the C library: names shown to users are sorted by the toolkit (ICU).
    std::setlocale(LC_COLLATE, "C");
    // A write past a file-size limit (a service manager's or an administrator's) fails with
    // EFBIG, said and counted as the file system's own limit is, instead of ending the process
    // without a word. A write into a closed pipe or socket (the console piped into a pager that
    // quit, a client gone) fails with EPIPE the same way.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    initResources();
    Log::registerMetaType();
    registerRecordMetaTypes();
    if (registerInstrumentTypes != nullptr) {
        registerInstrumentTypes();
    }
    SpectMath::registerSpectrumMetaTypes();
    registerViewerMetaTypes();
}

QIcon programIcon(const QString &name)
{
    QIcon icon;
    for (const int size : {16, 22, 32, 48, 100}) {
        icon.addFile(QStringLiteral(":%1-%2.png").arg(name).arg(size), QSize(), QIcon::Normal,
                     QIcon::Off);
    }
    return icon;
}

void armScreenshot(QWidget *window)
{
    const QString path = qEnvironmentVariable("TESSARO_SCREENSHOT");
    if (path.isEmpty()) {
        return;
    }
    bool ok = false;
    int delayMs = qEnvironmentVariableIntValue("TESSARO_SCREENSHOT_DELAY_MS", &ok);
    if (!ok || delayMs < 0) {
        delayMs = 15'000;
    }
    const QPointer<QWidget> shown(window);
    QTimer::singleShot(delayMs, window, [shown, path] {
        Log::Logger logger(Log::rootLogger(), QStringLiteral("main"));
        QScreen *screen = shown ? shown->screen() : QGuiApplication::primaryScreen();
        if (!shown || !screen) {
            return;
        }
        const bool saved = screen->grabWindow(0).save(path, "PNG");
        const QRect frame = shown->frameGeometry();
        const QRect available = screen->availableGeometry();
        logger.log(saved ? Log::Level::Notice : Log::Level::Error,
                   QStringLiteral("Screenshot %1 %2: window %3x%4 at %5,%6, screen %7x%8")
                       .arg(saved ? QStringLiteral("saved to") : QStringLiteral("failed for"), path)
                       .arg(frame.width())
                       .arg(frame.height())
                       .arg(frame.x())
                       .arg(frame.y())
                       .arg(available.width())
                       .arg(available.height()));
    });
}
