// Test main for modules without widgets: a QCoreApplication so that event loops,
// timers and queued connections work inside tests.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLocale>

#include <clocale>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    QLocale::setDefault(QLocale::c());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
