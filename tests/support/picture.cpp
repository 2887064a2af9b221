/*
 * A widget is shown and grabbed, and its image takes the same way to disk as one painted without a
 * widget.
 */
#include "support/picture.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QWidget>

namespace TestSupport {

QString picturesDir()
{
    const QString dir = QStringLiteral(TESSARO_BINARY_DIR "/pictures");
    // mkpath also succeeds for a folder that exists, so each call may ask again.
    QDir().mkpath(dir);
    return dir;
}

QString saveImage(const QImage &image, const QString &name)
{
    const QString path = picturesDir() + QLatin1Char('/') + name + QStringLiteral(".png");
    return image.save(path, "PNG") ? path : QString();
}

QString savePicture(QWidget &widget, const QString &name)
{
    widget.show();
    QApplication::processEvents();
    return saveImage(widget.grab().toImage(), name);
}

} // namespace TestSupport
