#pragma once

// The start-up steps both programs share: the numeric locale, the compiled-in resources, the
// types that travel through queued signals, and the program icon.

#include <QIcon>
#include <QString>

// After the application object exists. The measurement program registers the instrument types
// as well.
void prepareProcess(bool measurementProgram);

// ":<name>-<size>.png" in the sizes 16, 22, 32, 48 and 100.
QIcon programIcon(const QString &name);
