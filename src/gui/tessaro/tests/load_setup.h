#pragma once

// Loads a setup in the measurement window as the user does, and waits until the load has ended
// (its files are read off the window's thread): the setup measuring, or its failure told. A call
// that begins no load (the running measurement kept, a load that waits for a stop) returns at
// once.

#include "gui/tessaro/tessaro_main_window.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <functional>

// Runs `begin`, which may load a setup (a button, an action), and waits for that load to end.
inline void waitForLoadBegunBy(TessaroMainWindow &window, const std::function<void()> &begin)
{
    QSignalSpy ended(&window, &TessaroMainWindow::setupLoadEnded);
    begin();
    if (window.isLoadingSetup()) {
        constexpr int kLoadWaitMs = 60'000;
        ASSERT_TRUE(QTest::qWaitFor([&] { return !ended.isEmpty(); }, kLoadWaitMs))
            << "the load never ended";
    }
}

inline void loadSetup(TessaroMainWindow &window, const QString &file)
{
    waitForLoadBegunBy(window, [&] { window.loadConfiguration(file); });
}
