// The frame's tests run under the programs' own application object, so its safety net is the
// one that delivers their events.
#include "gui/common/gui_application.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <clocale>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (!std::getenv("QT_QPA_PLATFORM")) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    GuiApplication app(argc, argv);
    // As the programs do (prepareProcess): numbers with a decimal point, strings compared byte
    // by byte, whatever the environment's locale.
    std::setlocale(LC_NUMERIC, "C");
    std::setlocale(LC_COLLATE, "C");
    QLocale::setDefault(QLocale::c());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
