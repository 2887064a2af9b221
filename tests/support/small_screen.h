#pragma once

// Checks that a dialog is usable on a 1024 x 600 screen: the offscreen test screen is that low
// (800 x 600), so a dialog that opens within its free area and can be made that small fits.

#include "gui/common/window_setup/window_geometry.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QScreen>
#include <QWidget>

namespace TestSupport {

constexpr int kSmallScreenWidth = 1024;
constexpr int kSmallScreenHeight = 600;

// Opens the dialog, and checks its size, its least size and that every button of its button
// boxes lies inside it.
inline void expectFitsSmallScreen(QWidget &dialog)
{
    const QRect available = dialog.screen()->availableGeometry();
    ASSERT_LE(available.height(), kSmallScreenHeight)
        << "the test screen is taller than the case it stands for";
    dialog.show();
    QCoreApplication::processEvents();
    // The test screen is narrower than the case: widths are held against the case.
    EXPECT_LE(dialog.width() + WindowGeometry::kDialogFrameWidth, kSmallScreenWidth);
    EXPECT_LE(dialog.height() + WindowGeometry::kDialogFrameHeight, available.height());
    EXPECT_LE(dialog.minimumSizeHint().height() + WindowGeometry::kDialogFrameHeight,
              kSmallScreenHeight);
    EXPECT_LE(dialog.minimumSize().height() + WindowGeometry::kDialogFrameHeight,
              kSmallScreenHeight);
    int buttons = 0;
    for (const QDialogButtonBox *box : dialog.findChildren<QDialogButtonBox *>()) {
        for (QAbstractButton *button : box->buttons()) {
            if (button->isHidden()) {
                continue;
            }
            ++buttons;
            const QRect at(button->mapTo(&dialog, QPoint(0, 0)), button->size());
            EXPECT_TRUE(dialog.rect().contains(at)) << button->text().toStdString();
        }
    }
    EXPECT_GT(buttons, 0);
}

} // namespace TestSupport
