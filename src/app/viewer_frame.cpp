/*
 * Sets up the viewer's main window on MainWindowBase, with the interface built before the stored
 * settings are attached and restored, and logs command-line arguments when there are some.
 */
#include "app/viewer_frame.h"

#include <QCoreApplication>
#include <QSettings>

ViewerFrame::ViewerFrame(QWidget *parent) : MainWindowBase(parent)
{
    setApplicationInfo(QStringLiteral("Lumivue"),
                       QStringLiteral("<p>Program for viewing data of aerosol and ion "
                                      "spectrometers.</p>"));
    m_viewMode = 0;
    initGui();
    // The frame is the parent of the QSettings object and so deletes it.
    setSettings(new QSettings(
        programSettingsPath(QCoreApplication::applicationDirPath(), QStringLiteral("lumivue.conf")),
        QSettings::IniFormat, this));
    restoreSettings(true);
}

void ViewerFrame::handleArguments(const QStringList &arguments)
{
    if (!arguments.isEmpty()) {
        m_logger.log(5, QStringLiteral("Opening data from the command line is not available "
                                       "yet: %1")
                            .arg(arguments.join(QLatin1Char(' '))));
    }
}
