#pragma once

// Saves a widget's picture as a PNG under the build folder, so a person can look at each view
// with its fixture data after a test run.

#include <QImage>
#include <QString>

class QWidget;

namespace TestSupport {

// Folder of the pictures: <build>/pictures, created on first use.
QString picturesDir();

// Lays the widget out at its current size (resize it first), grabs it offscreen and writes
// <build>/pictures/<name>.png. Returns the file path, empty when writing failed.
QString savePicture(QWidget &widget, const QString &name);

// The same for an image painted without a widget.
QString saveImage(const QImage &image, const QString &name);

} // namespace TestSupport
