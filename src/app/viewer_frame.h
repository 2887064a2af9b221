#pragma once

// The viewer program's window for now: the frame with the viewer's title, icon and settings
// file, without data. The viewer's own window replaces it.

#include "gui/common/mainwindowbase.h"

#include <QStringList>

class ViewerFrame final : public MainWindowBase
{
    Q_OBJECT

public:
    explicit ViewerFrame(QWidget *parent = nullptr);

    // The data folder and the averaging variant of the command line; nothing is opened yet.
    void handleArguments(const QStringList &arguments);
};
