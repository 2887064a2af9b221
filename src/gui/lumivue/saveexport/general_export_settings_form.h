#pragma once

// The page of the export dialog that edits the "general" part of an export setup, with a live
// preview of the exported file names.

#include <QString>
#include <QVariant>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QToolButton;

// The preview of the file names an export writes (rich text, placeholders in italics): the date
// and opmode parts go before the first "." of the file name, as the exporter puts them. Empty
// when there is no output file or neither part is asked for (the preview is then hidden).
[[nodiscard]] QString exportFileNamePreview(const QString &outputFile, bool addDate,
                                            bool addOpmode);

class GeneralExportSettingsForm final : public QWidget
{
    Q_OBJECT

public:
    explicit GeneralExportSettingsForm(QWidget *parent = nullptr);

    // The "general" map of an export setup.
    [[nodiscard]] QVariant settings() const;
    // Lenient: missing keys take defaults, unknown choices the first entry.
    void loadSettings(const QVariant &general);

signals:
    // The output file's text changed (typed, chosen or loaded).
    void outputFileChanged();

public slots:
    void chooseFile();
    void updateFileNameLabel();

private:
    QLineEdit *m_outputFileEdit = nullptr; // children of the form
    QToolButton *m_chooseFileButton = nullptr;
    QLabel *m_fileNameLabel = nullptr;
    QCheckBox *m_addDateCheckBox = nullptr;
    QCheckBox *m_addOpmodeCheckBox = nullptr;
    QComboBox *m_fieldSeparatorComboBox = nullptr;
    QComboBox *m_timeFormatComboBox = nullptr;
    QComboBox *m_timeZoneComboBox = nullptr;
};
