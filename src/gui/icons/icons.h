#pragma once

// Icons and images of the compiled-in resource bundle, addressed as ":<name>-<size>.png".

#include <QIcon>
#include <QString>

// Registers the bundle; safe to call more than once. loadIcon calls it itself.
void initResources();

// The icon of the images ":<name>-16.png" and ":<name>-22.png". A name without either image gives
// an empty icon and a "icon not found" line on the debug output.
QIcon loadIcon(const QString &name);
