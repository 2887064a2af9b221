#pragma once

// The file dialog Reinvert asks for inverter files with: one or more existing files of the
// inverter kinds, the data's own inverters named in its file-name box, sized to fit the free
// area of the screen it opens on.

#include <QFileDialog>
#include <QStringList>

class InverterFileDialog final : public QFileDialog
{
    Q_OBJECT

public:
    // `preselected` names files of the start folder to offer as chosen.
    InverterFileDialog(QWidget *parent, const QString &startFolder, const QStringList &preselected);
};
