#include "gui/lumivue/inverter_file_dialog.h"

#include "support/picture.h"
#include "support/small_screen.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTemporaryDir>

namespace {

// Reinvert's question on a 1024 x 600 screen: within its free area with its buttons inside, and
// the data's own inverters already in its file-name box.
TEST(InverterFileDialog, FitsASmallScreenWithTheDataInvertersNamed)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QWidget parent;
    parent.show();
    InverterFileDialog dialog(&parent, dir.path(),
                              {QStringLiteral("ions.inverter"), QStringLiteral("particles.kvix")});
    EXPECT_EQ(dialog.fileMode(), QFileDialog::ExistingFiles);
    EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Open inverters"));
    TestSupport::expectFitsSmallScreen(dialog);
    const auto *fileName = dialog.findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(fileName, nullptr) << "not Qt's own dialog";
    EXPECT_EQ(fileName->text(), QStringLiteral("\"ions.inverter\" \"particles.kvix\""));
    TestSupport::savePicture(dialog, QStringLiteral("inverter_file_dialog"));
}

} // namespace
