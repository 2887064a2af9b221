#pragma once

// The layouts of the variable grid that an instrument package offers in var_grid_layouts.yaml.

#include "records/record_metadata.h"

#include <QColor>
#include <QMap>
#include <QString>
#include <QVector>

#include <memory>

struct VarGridColumn
{
    // The column's key in the file.
    QString name;
    QString title;
    // A sample text whose width in the view's font becomes the column width; empty when absent.
    QString widthStr;
    // Pixels; 0 when absent.
    int width = 0;
};

struct VarGridCell
{
    // A literal text or a printf-style format filled from `variables`.
    QString text;
    // Record parameters, shared with the metadata, in format order.
    QVector<std::shared_ptr<Spectrometer::SystemVariable>> variables;
    // Qt horizontal alignment flags: 0 none, 1 left, 2 right, 4 centre.
    int align = 0;
    // Invalid when absent.
    QColor color;
    bool bold = false;
};

// Cells by column name; a row need not have a cell for every column.
using VarGridRow = QMap<QString, VarGridCell>;

struct VarGridLayout
{
    QString name;
    // In display order.
    QVector<VarGridColumn> cols;
    bool firstColumnIsHeader = true;
    // In display order; one row may appear in several layouts.
    QVector<std::shared_ptr<VarGridRow>> rows;
};
