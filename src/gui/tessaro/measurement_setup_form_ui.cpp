/*
 * Builds the dialog's widget tree in a single pass and leaves pointers to the widgets that later
 * code reads or fills. A grid of labelled rows sits inside a scroll area, while the status line,
 * error line and button box are stacked below it, outside the scrolling part. Small local helpers
 * create, name and place the widgets, so row numbers in the grid are fixed by hand. No signal is
 * connected here.
 */
#include "gui/tessaro/measurement_setup_form_ui.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// font() gives a copy, so the changed font has to be set back. Starting from the label's own font
// changes only the weight and keeps family and size.
QLabel *heading(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

QLabel *italic(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    QFont font = label->font();
    font.setItalic(true);
    label->setFont(font);
    return label;
}

} // namespace

// Must run once, on a dialog that has no layout yet, before any widget pointer of the Ui is used.
// Qt's parent tree owns the widgets, so the pointers are valid only as long as the dialog lives.
void MeasurementSetupForm::Ui::setupUi(QDialog *dialog)
{
    dialog->setObjectName(QStringLiteral("MeasurementSetupForm"));
    dialog->resize(426, 577);
    dialog->setWindowTitle(QStringLiteral("Measurement Setup"));
    auto *outer = new QVBoxLayout(dialog);
    // The fields scroll on a screen lower than they are; the error and the buttons stay below.
    scrollArea = new QScrollArea(dialog);
    scrollArea->setObjectName(QStringLiteral("scrollArea"));
    // Lets the fields grow and shrink with the dialog's width; otherwise they would stay at their
    // size hint.
    scrollArea->setWidgetResizable(true);
    scrollArea->setFrameShape(QFrame::NoFrame);
    // With no horizontal bar, fields wider than the viewport are cut off on the right, so the
    // dialog must be wide enough for them.
    scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Widgets below are created with the dialog as parent, but move under this one when their
    // layout joins its layout tree.
    fields = new QWidget(scrollArea);
    auto *fieldsLayout = new QVBoxLayout(fields);
    fieldsLayout->setContentsMargins(0, 0, 0, 0);
    auto *grid = new QGridLayout;
    fieldsLayout->addLayout(grid);
    // Takes up spare height, so the rows stay together at the top instead of spreading apart.
    fieldsLayout->addStretch();
    outer->addWidget(scrollArea, 1);

    // Returns the pointer with its own type, so creating, naming and assigning a widget fit in one
    // expression.
    auto named = [](auto *widget, const char *name) {
        widget->setObjectName(QLatin1String(name));
        return widget;
    };
    auto combo = [&](const char *name) {
        auto *box = named(new QComboBox(dialog), name);
        box->setEditable(true);
        box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        return box;
    };
    // Besides the 10 pixel gap between sections, these items hold column 0 at least 10 pixels
    // wide, which indents the rows under their headings.
    auto spacer = [&](int row) {
        grid->addItem(new QSpacerItem(10, 10, QSizePolicy::Minimum, QSizePolicy::Fixed), row, 0);
    };
    // Keeps no pointer to the label it creates; a row whose label is needed later, such as
    // addressLabel, is placed by hand.
    auto field = [&](int row, const QString &label, QWidget *widget) {
        grid->addWidget(new QLabel(label, dialog), row, 1);
        grid->addWidget(widget, row, 2);
    };

    grid->addWidget(heading(QStringLiteral("General"), dialog), 0, 0, 1, 3);
    measurementFileEdit = named(new QLineEdit(dialog), "measurementFileEdit");
    measurementFileEdit->setReadOnly(true);
    field(1, QStringLiteral("Measurement setup file:"), measurementFileEdit);
    instrumentPackageCombo = combo("instrumentPackageCombo");
    field(2, QStringLiteral("Instrument package:"), instrumentPackageCombo);
    spacer(3);

    grid->addWidget(heading(QStringLiteral("Connection"), dialog), 4, 0, 1, 3);
    addressLabel = named(new QLabel(QStringLiteral("Connection:"), dialog), "addressLabel");
    serialPortCombo = combo("serialPortCombo");
    grid->addWidget(addressLabel, 5, 1);
    grid->addWidget(serialPortCombo, 5, 2);
    autoDiscoverCheckBox =
        named(new QCheckBox(QStringLiteral("Auto discover"), dialog), "autoDiscoverCheckBox");
    grid->addWidget(autoDiscoverCheckBox, 6, 2);
    spacer(7);

    grid->addWidget(heading(QStringLiteral("Measurement sequence"), dialog), 8, 0, 1, 3);
    sequenceEdit = named(new QLineEdit(dialog), "sequenceEdit");
    grid->addWidget(sequenceEdit, 9, 1, 1, 2);
    sequenceLabel = named(italic(QString(), dialog), "sequenceLabel");
    // Markup is interpreted here, so literal text containing < or & must be escaped before it is
    // set.
    sequenceLabel->setTextFormat(Qt::RichText);
    sequenceLabel->setWordWrap(true);
    grid->addWidget(sequenceLabel, 10, 1, 1, 2);
    spacer(11);

    grid->addWidget(heading(QStringLiteral("Data processing"), dialog), 12, 0, 1, 3);
    averagingPeriodsEdit = named(new QLineEdit(dialog), "averagingPeriodsEdit");
    field(13, QStringLiteral("Averaging periods:"), averagingPeriodsEdit);
    averagingPeriodsLabel =
        named(italic(QStringLiteral("Periods in seconds, comma separated: e.g. 1, 10"), dialog),
              "averagingPeriodsLabel");
    averagingPeriodsLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(averagingPeriodsLabel, 14, 0, 1, 3);
    inversionPackageCombo = combo("inversionPackageCombo");
    inversionPackageButton = named(new QToolButton(dialog), "inversionPackageButton");
    inversionPackageButton->setText(QStringLiteral("..."));
    auto *inverterRow = new QHBoxLayout;
    inverterRow->addWidget(inversionPackageCombo);
    inverterRow->addWidget(inversionPackageButton);
    grid->addWidget(new QLabel(QStringLiteral("Inversion package"), dialog), 15, 1);
    grid->addLayout(inverterRow, 15, 2);
    spacer(16);

    grid->addWidget(heading(QStringLiteral("Output"), dialog), 17, 0, 1, 3);
    outputFolderEdit = named(new QLineEdit(dialog), "outputFolderEdit");
    outputFolderButton = named(new QToolButton(dialog), "outputFolderButton");
    outputFolderButton->setText(QStringLiteral("..."));
    auto *outputRow = new QHBoxLayout;
    outputRow->addWidget(outputFolderEdit);
    outputRow->addWidget(outputFolderButton);
    outputFolderInUseLabel = named(italic(QString(), dialog), "outputFolderInUseLabel");
    // Shows a folder name character by character; the default format could take one for markup.
    outputFolderInUseLabel->setTextFormat(Qt::PlainText);
    // A hidden widget takes no room in the layout, so the row is one line high until this is
    // shown.
    outputFolderInUseLabel->hide();
    auto *outputColumn = new QVBoxLayout;
    outputColumn->addLayout(outputRow);
    outputColumn->addWidget(outputFolderInUseLabel);
    // Top alignment keeps the label beside the edit when the second line appears below it; it
    // would otherwise be centred on both.
    grid->addWidget(new QLabel(QStringLiteral("Output data folder:"), dialog), 18, 1,
                    Qt::AlignLeft | Qt::AlignTop);
    grid->addLayout(outputColumn, 18, 2);
    saveAveragesLayout = new QHBoxLayout;
    saveAveragesLayout->setObjectName(QStringLiteral("saveAveragesLayout"));
    blockAverageCheckBox =
        named(new QCheckBox(QStringLiteral("Block"), dialog), "blockAverageCheckBox");
    blockAverageCheckBox->setChecked(true);
    saveAveragesLayout->addWidget(blockAverageCheckBox);
    // Keeps the boxes to the left. The layout now holds Block at index 0 and this stretch at index
    // 1, so a further box has to be inserted at count() - 1 to stand next to the others; addWidget
    // would put it at the far right.
    saveAveragesLayout->addStretch();
    grid->addWidget(new QLabel(QStringLiteral("Save averages:"), dialog), 19, 1);
    grid->addLayout(saveAveragesLayout, 19, 2);
    saveRawCheckBox = named(
        new QCheckBox(QStringLiteral("Save raw data (very disk space hungry, don't use)"), dialog),
        "saveRawCheckBox");
    grid->addWidget(saveRawCheckBox, 20, 1, 1, 2);
    // Extra width goes to the input column alone; labels keep the width they need.
    grid->setColumnStretch(2, 1);
    // Called once the layout is filled, because a layout given to the widget after this call would
    // leave it unshown. The scroll area takes ownership of the widget.
    scrollArea->setWidget(fields);

    statusLabel = named(italic(QString(), dialog), "statusLabel");
    statusLabel->setTextFormat(Qt::PlainText);
    statusLabel->setWordWrap(true);
    statusLabel->hide();
    outer->addWidget(statusLabel);
    errorLabel = named(new QLabel(dialog), "errorLabel");
    errorLabel->setTextFormat(Qt::PlainText);
    errorLabel->setWordWrap(true);
    outer->addWidget(errorLabel);
    // Starts without buttons; they have to be added before the dialog can be accepted through it.
    buttonBox = named(new QDialogButtonBox(dialog), "buttonBox");
    outer->addWidget(buttonBox);

    // Each call moves its second widget directly behind its first, so the pairs must run from
    // front to back, each starting where the last ended. A new field needs its own link at the
    // right place in this chain.
    QWidget::setTabOrder(measurementFileEdit, instrumentPackageCombo);
    QWidget::setTabOrder(instrumentPackageCombo, serialPortCombo);
    QWidget::setTabOrder(serialPortCombo, sequenceEdit);
    QWidget::setTabOrder(sequenceEdit, averagingPeriodsEdit);
    QWidget::setTabOrder(averagingPeriodsEdit, inversionPackageCombo);
    QWidget::setTabOrder(inversionPackageCombo, inversionPackageButton);
    QWidget::setTabOrder(inversionPackageButton, outputFolderEdit);
    QWidget::setTabOrder(outputFolderEdit, outputFolderButton);
    QWidget::setTabOrder(outputFolderButton, blockAverageCheckBox);
    QWidget::setTabOrder(blockAverageCheckBox, saveRawCheckBox);
    QWidget::setTabOrder(saveRawCheckBox, buttonBox);
}
