// Test main for modules without widgets: a QCoreApplication so that event loops,
// timers and queued connections work inside tests.
#include "toval/logger.h"
#include "toval/program_end.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLocale>

#include <clocale>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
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
