// Test main for widget modules: a QApplication on the offscreen platform unless told otherwise.
#include "toval/logger.h"
#include "toval/program_end.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>

#include <clocale>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (!std::getenv("QT_QPA_PLATFORM")) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication app(argc, argv);
    // As the programs do (prepareProcess): numbers with a decimal point, strings compared byte
    // by byte, whatever the environment's locale.
    std::setlocale(LC_NUMERIC, "C");
    std::setlocale(LC_COLLATE, "C");
    QLocale::setDefault(QLocale::c());
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // As the programs end: nothing a test left running meets the teardown.
    Log::Logger logger(Log::rootLogger(), QStringLiteral("main"));
    return Toval::ProgramEnd::run(result, 0, logger);
}
