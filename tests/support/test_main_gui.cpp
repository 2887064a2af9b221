// Test main for widget modules: a QApplication on the offscreen platform unless told otherwise.
#include "toval/file_jobs.h"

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
    // As the programs do: no file job's thread outlives the application.
    Toval::FileJobs::waitForAll(Toval::FileJobs::kProgramEndWaitMs);
    return result;
}
