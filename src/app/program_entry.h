#pragma once

// The start-up steps both programs share: the numeric locale, the compiled-in resources, the
// types that travel through queued signals, and the program icon.

#include <QIcon>
#include <QString>

class QWidget;

// After the application object exists. The measurement program passes the registration of its
// instrument types, which runs between the record and the spectrum types; the viewer passes
// nullptr and so links none of the instrument runtime.
void prepareProcess(void (*registerInstrumentTypes)());

// ":<name>-<size>.png" in the sizes 16, 22, 32, 48 and 100.
QIcon programIcon(const QString &name);

// For the program tests on a virtual display: when the environment names a file in
// "TESSARO_SCREENSHOT", the whole screen is saved there as PNG
// "TESSARO_SCREENSHOT_DELAY_MS" (default 15000) after the start, and one log line tells the
// geometry of `window` and the free area of its screen. Nothing happens without the variable.
void armScreenshot(QWidget *window);
