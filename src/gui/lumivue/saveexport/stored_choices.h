#pragma once

// Combo boxes over the choices an export setup stores: each item shows a text and carries the
// stored value as its data.

#include <QStringList>

class QComboBox;
class QWidget;

// One item per stored value, shown as the text of the same index (the value itself where the
// texts run out).
QComboBox *storedChoiceBox(QWidget *parent, const QStringList &texts, const QStringList &stored);

// Selects the item that carries the stored value; the first item for a value it does not know.
void selectStored(QComboBox *box, const QString &value);
