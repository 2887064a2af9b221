/*
 * Fills combo boxes whose items pair a shown text with a stored value, and selects items by that
 * stored value.
 */
#include "gui/lumivue/saveexport/stored_choices.h"

#include <QComboBox>

#include <algorithm>

QComboBox *storedChoiceBox(QWidget *parent, const QStringList &texts, const QStringList &stored)
{
    auto *box = new QComboBox(parent);
    for (int i = 0; i < stored.size(); ++i) {
        box->addItem(texts.value(i, stored[i]), stored[i]);
    }
    return box;
}

void selectStored(QComboBox *box, const QString &value)
{
    // findData() gives -1 for an unknown value, which max() turns into the first item.
    box->setCurrentIndex(std::max(0, box->findData(value)));
}
