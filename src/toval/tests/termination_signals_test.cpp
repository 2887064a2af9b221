#include "toval/termination_signals.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <csignal>

namespace {

// Each signal arrives once, in order, as its own number; without the handlers any of them would
// end the test program.
TEST(TerminationSignals, DeliversEachSignalInTheEventLoop)
{
    Toval::TerminationSignals *termination = Toval::TerminationSignals::instance();
    ASSERT_NE(termination, nullptr);
    EXPECT_EQ(Toval::TerminationSignals::instance(), termination) << "one per process";
    QSignalSpy spy(termination, &Toval::TerminationSignals::received);

    for (const int signalNumber : {SIGTERM, SIGHUP, SIGINT}) {
        ASSERT_EQ(::raise(signalNumber), 0);
    }
    EXPECT_TRUE(spy.isEmpty()) << "only the event loop delivers";
    // Work that holds the event loop learns of it at once, without it.
    EXPECT_TRUE(Toval::TerminationSignals::requested());
    ASSERT_TRUE(spy.wait(5000));
    while (spy.count() < 3 && spy.wait(5000)) {
    }
    ASSERT_EQ(spy.count(), 3);
    EXPECT_EQ(spy.at(0).at(0).toInt(), SIGTERM);
    EXPECT_EQ(spy.at(1).at(0).toInt(), SIGHUP);
    EXPECT_EQ(spy.at(2).at(0).toInt(), SIGINT);
}

} // namespace
