#include "gui/lumivue/inverter_file_dialog.h"

#include "gui/common/window_setup/window_geometry.h"

#include <QGuiApplication>
#include <QScreen>

InverterFileDialog::InverterFileDialog(QWidget *parent, const QString &startFolder,
                                       const QStringList &preselected)
    : QFileDialog(parent, tr("Open inverters"), startFolder,
                  tr("Inverters (*.inverter *.kvix *.kvip *.invmap *.zip);;All files (*)"))
{
    setFileMode(QFileDialog::ExistingFiles);
    setAcceptMode(QFileDialog::AcceptOpen);
    if (!preselected.isEmpty()) {
        // The file-name box then says what the data were inverted with.
        QStringList quoted;
        for (const QString &name : preselected) {
            quoted.append(QStringLiteral("\"%1\"").arg(name));
        }
        selectFile(quoted.join(QLatin1Char(' ')));
    }
    // Qt's own dialog opens at the size its side bar, list and fields ask for, whatever the
    // screen; a native one ignores this.
    const QScreen *shown = parent ? parent->screen() : QGuiApplication::primaryScreen();
    resize(WindowGeometry::dialogSize(size(), minimumSizeHint(),
                                      shown ? shown->availableGeometry() : QRect()));
}
