#pragma once

// The setup dialog's widgets, laid out in the dialog: the fields of the setup, the status and
// error lines and the buttons.

#include "gui/tessaro/measurement_setup_form.h"

class QComboBox;
class QDialogButtonBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QScrollArea;
class QToolButton;
class QWidget;

struct MeasurementSetupForm::Ui
{
    void setupUi(QDialog *dialog);

    QLineEdit *measurementFileEdit = nullptr;
    QComboBox *instrumentPackageCombo = nullptr;
    QLabel *addressLabel = nullptr;
    QComboBox *serialPortCombo = nullptr;
    QCheckBox *autoDiscoverCheckBox = nullptr;
    QLineEdit *sequenceEdit = nullptr;
    QLabel *sequenceLabel = nullptr;
    QLineEdit *averagingPeriodsEdit = nullptr;
    QLabel *averagingPeriodsLabel = nullptr;
    QComboBox *inversionPackageCombo = nullptr;
    QToolButton *inversionPackageButton = nullptr;
    QLineEdit *outputFolderEdit = nullptr;
    QToolButton *outputFolderButton = nullptr;
    QLabel *outputFolderInUseLabel = nullptr;
    QHBoxLayout *saveAveragesLayout = nullptr;
    QCheckBox *blockAverageCheckBox = nullptr;
    QCheckBox *saveRawCheckBox = nullptr;
    QLabel *statusLabel = nullptr;
    QLabel *errorLabel = nullptr;
    QDialogButtonBox *buttonBox = nullptr;
    QScrollArea *scrollArea = nullptr;
    QWidget *fields = nullptr; // the scroll area's widget
};
