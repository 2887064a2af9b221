/*
 * Checks the icon loader against the real bundle: known names give both sizes, unknown names give
 * a null icon, and the program and status images have the width their names promise. The last test
 * reads images directly, without loadIcon, and so has to register the bundle itself.
 */
#include "gui/icons/icons.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>

namespace {

TEST(Icons, BundledNamesLoadInBothSizes)
{
    for (const char *name : {"add-plot", "clipboard-copy", "clear-text", "settings", "remove",
                             "spectrogram", "exit", "measurement-info-attention", "arrow-up"}) {
        SCOPED_TRACE(name);
        const QIcon icon = loadIcon(QString::fromLatin1(name));
        EXPECT_EQ(icon.availableSizes(), (QList<QSize>{QSize(16, 16), QSize(22, 22)}));
    }
}

TEST(Icons, UnknownNameGivesAnEmptyIcon)
{
    // Docks without a picture of their own ask for names the bundle does not hold.
    EXPECT_TRUE(loadIcon(QStringLiteral("advanced-controls")).isNull());
    EXPECT_TRUE(loadIcon(QStringLiteral("comment-list")).isNull());
}

TEST(Icons, ProgramAndStatusImagesAreInTheBundle)
{
    initResources();
    for (const char *file : {":tessaro-100.png", ":lumivue-48.png", ":warning-12.png",
                             ":warning-16.png", ":info-12.png", ":critical-12.png"}) {
        SCOPED_TRACE(file);
        const QImage image(QString::fromLatin1(file));
        ASSERT_FALSE(image.isNull());
        // The expected width comes from the name: ":tessaro-100.png" leaves "100.png" after its
        // last hyphen, and the text before the dot gives 100.
        const QString stem = QString::fromLatin1(file).section('-', -1);
        EXPECT_EQ(image.width(), stem.left(stem.indexOf('.')).toInt());
    }
}

} // namespace
