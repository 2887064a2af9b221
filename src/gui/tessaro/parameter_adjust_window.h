#pragma once

// Shows the adjustable persistent variables of a running measurement with their values, and
// sets one to a number or clears it in the variable store. The store's change signal keeps the
// table current whoever changed a value.

#include "measurement/runtime/varstore.h"

#include <QMap>
#include <QModelIndex>
#include <QPair>
#include <QString>
#include <QVariant>
#include <QVector>
#include <QWidget>

#include <memory>

class QItemSelectionModel;
class QPushButton;
class QStandardItem;
class QStandardItemModel;
class QTreeView;

// The window's widgets, made by setupUi; owned by the widget they are put on.
struct ParameterAdjustForm
{
    void setupUi(QWidget *form);

    QTreeView *treeView = nullptr;
    QPushButton *setButton = nullptr;
    QPushButton *clearButton = nullptr;
    QPushButton *closeButton = nullptr;
};

// The value text of a table cell: [x] as x in 'g' format with 6 digits, [] as "not set", anything
// else (no value, several elements, no list) as "unknown".
QString parameterValueText(const QVariant &value);

class ParameterAdjustWindow final : public QWidget
{
    Q_OBJECT

public:
    using Variable = QPair<QString, QString>; // key in the store, title

    explicit ParameterAdjustWindow(QWidget *parent = nullptr);

    // Once per window.
    void setVarStore(std::shared_ptr<Spectrometer::VarStore> store,
                     const QVector<Variable> &adjustableVariables);
    // Two empty texts when the index carries no known key.
    Variable variableAt(const QModelIndex &index) const;
    Variable selectedVariable() const;
    // Opens a non-blocking value dialog; accepting writes [x] to the store.
    void editVariable(const Variable &variable);

public slots:
    void setValue();
    void clearValue();
    void updateModel();
    void selectionChanged();
    void valueChanged(QString name, QVariant value);
    void itemActivated(QModelIndex index);

private:
    void showValue(const QVariant &value, QStandardItem *item);

    std::shared_ptr<Spectrometer::VarStore> m_store;
    QVector<Variable> m_adjustableVariables;
    ParameterAdjustForm m_form;
    // Both owned by this window (Qt parent).
    QStandardItemModel *m_model = nullptr;
    QItemSelectionModel *m_selectionModel = nullptr;
    // Owned by m_model; forgotten at each rebuild.
    QMap<QString, QStandardItem *> m_valueItems;
};
