#pragma once

// The pages of the export dialog that edit one exported field each.

#include <QMap>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <memory>

class QAction;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class UiInfo;

// What the export dialog sees of a field's page.
class ExportFieldForm
{
public:
    virtual ~ExportFieldForm() = default;

    virtual QWidget *widget() = 0;
    // The field map of the export setup.
    [[nodiscard]] virtual QVariant settings() const = 0;
    // Lenient: missing keys take defaults, unknown choices the first entry, unknown spectrum
    // kinds are dropped.
    virtual void loadSettings(const QVariant &field) = 0;
    // The field's text in the dialog's tree.
    [[nodiscard]] virtual QString treeItemText() const = 0;
};

// Edits a "concentration" field: spectrum kinds, concentration type and density, total, decade
// and custom fractions. The spectrum menu lists the kinds the UiInfo holds at construction.
class ConcentrationFieldForm final : public QWidget, public ExportFieldForm
{
    Q_OBJECT

public:
    ConcentrationFieldForm(std::shared_ptr<UiInfo> uiInfo, QWidget *parent = nullptr);

    QWidget *widget() override { return this; }
    [[nodiscard]] QVariant settings() const override;
    void loadSettings(const QVariant &field) override;
    [[nodiscard]] QString treeItemText() const override;

    [[nodiscard]] QPushButton *spectraButton() const { return m_spectraButton; }

signals:
    void treeItemTextChanged();

public slots:
    void typeComboChanged(int index);
    void decadeScaleComboChanged(int index);
    void updateSpectraButtonText();
    void selectAllSpectra();
    void deselectAllSpectra();

private:
    // Sorted case-sensitively.
    [[nodiscard]] QStringList checkedSpectrumTitles() const;

    std::shared_ptr<UiInfo> m_uiInfo;
    // By spectrum hash; the actions are children of the form.
    QMap<QString, QAction *> m_spectrumActions;
    // Children of the form.
    QPushButton *m_spectraButton = nullptr;
    QComboBox *m_concentrationTypeComboBox = nullptr;
    QLabel *m_densityLabel = nullptr;
    QDoubleSpinBox *m_densitySpinBox = nullptr;
    QLabel *m_densityUnitLabel = nullptr;
    QCheckBox *m_totalConcentrationCheckBox = nullptr;
    QGroupBox *m_decadeGroupBox = nullptr;
    QSpinBox *m_decadeSpinBox = nullptr;
    QComboBox *m_decadeScaleTypeComboBox = nullptr;
    QLabel *m_fromScaleLabel = nullptr;
    QDoubleSpinBox *m_fromScaleSpinBox = nullptr;
    QLabel *m_toScaleLabel = nullptr;
    QDoubleSpinBox *m_toScaleSpinBox = nullptr;
    QGroupBox *m_customFractionsGroupBox = nullptr;
    QComboBox *m_customScaleComboBox = nullptr;
    QPlainTextEdit *m_customFractionsTextEdit = nullptr;
};
