/*
 * Registers the compiled-in resources once, through a function-local static, and builds an icon
 * from whichever of its 16 and 22 pixel images exist. Loading registers first, so callers need no
 * set-up of their own.
 */
#include "gui/icons/icons.h"

#include "toval/logger.h"

#include <QDebug>

// Q_INIT_RESOURCE must be expanded outside any namespace.
static void registerBundle()
{
    Q_INIT_RESOURCE(resources);
    Q_INIT_RESOURCE(icons);
}

void initResources()
{
    static const bool registered = (registerBundle(), true);
    Q_UNUSED(registered)
}

QIcon loadIcon(const QString &name)
{
    initResources();
    QIcon icon;
    for (const int size : {16, 22}) {
        icon.addFile(QStringLiteral(":%1-%2.png").arg(name).arg(size));
    }
    if (icon.availableSizes().isEmpty()) {
        LOG_TRACE() << "icon not found" << name;
        return QIcon();
    }
    return icon;
}
