/*
 * Builds the settings page for an export's output file, file name parts, separator, time format
 * and time zone, and turns it into a map and back. The widgets hold the whole state: settings()
 * reads them, and loadSettings() fills them from a map that ExportSetup has normalized first. A
 * change of the path or of a check box leads to updateFileNameLabel(), which hands the widget
 * values to exportFileNamePreview() and shows or hides the result. The constructor makes its
 * connections first and then loads an empty setup, so a new page starts from the defaults.
 */
#include "gui/lumivue/saveexport/general_export_settings_form.h"

#include "data/export/export_setup.h"
#include "gui/lumivue/saveexport/stored_choices.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Item 0 of the time format box. loadSettings() compares with it to decide whether to select that
// item.
const QString kPresetTimeFormat = QStringLiteral("%Y-%m-%d %H:%M:%s");

} // namespace

// Splits the bare file name at its first dot and puts the parts in between, date before opmode.
// With both asked for, "/data/ions.export.txt" gives
// "ions-<i>yyyymmdd</i>-<i>opmode</i>.export.txt"; the folder is left out.
QString exportFileNamePreview(const QString &outputFile, bool addDate, bool addOpmode)
{
    if (outputFile.isEmpty() || (!addDate && !addOpmode)) {
        return {};
    }
    const QString name = QFileInfo(outputFile).fileName();
    // -1 when the name has no dot: the parts then go at the end, so "out" with the date becomes
    // "out-<i>yyyymmdd</i>".
    const int dot = name.indexOf(QLatin1Char('.'));
    QString preview = dot < 0 ? name : name.left(dot);
    if (addDate) {
        preview += QStringLiteral("-<i>yyyymmdd</i>");
    }
    if (addOpmode) {
        preview += QStringLiteral("-<i>opmode</i>");
    }
    // The rest starts with the dot itself, so none has to be added. The test is >= 0 because a
    // name such as ".txt" has its dot at 0.
    if (dot >= 0) {
        preview += name.mid(dot);
    }
    return preview;
}

GeneralExportSettingsForm::GeneralExportSettingsForm(QWidget *parent) : QWidget(parent)
{
    setWindowTitle(QStringLiteral("Form"));
    resize(491, 498);
    auto *layout = new QVBoxLayout(this);

    auto *output = new QGroupBox(QStringLiteral("Output"), this);
    auto *outputLayout = new QFormLayout(output);
    m_outputFileEdit = new QLineEdit(output);
    m_outputFileEdit->setObjectName(QStringLiteral("outputFileEdit"));
    m_chooseFileButton = new QToolButton(output);
    m_chooseFileButton->setObjectName(QStringLiteral("chooseFileButton"));
    m_chooseFileButton->setText(QStringLiteral("..."));
    auto *fileRow = new QHBoxLayout;
    fileRow->addWidget(m_outputFileEdit);
    fileRow->addWidget(m_chooseFileButton);
    auto *fileLabel = new QLabel(QStringLiteral("Output file:"), output);
    fileLabel->setBuddy(m_outputFileEdit);
    outputLayout->addRow(fileLabel, fileRow);
    m_fileNameLabel = new QLabel(output);
    m_fileNameLabel->setObjectName(QStringLiteral("fileNameLabel"));
    // The preview marks its placeholders with <i> tags, which plain text would show literally.
    m_fileNameLabel->setTextFormat(Qt::RichText);
    // Its line is kept while it is hidden: the check boxes below must not move under the
    // pointer when a click on them shows the preview.
    QSizePolicy keepRoom = m_fileNameLabel->sizePolicy();
    keepRoom.setRetainSizeWhenHidden(true);
    m_fileNameLabel->setSizePolicy(keepRoom);
    // The label is still empty here, so its own size hint cannot be relied on to reserve a full
    // line of text.
    m_fileNameLabel->setMinimumHeight(m_fileNameLabel->fontMetrics().height());
    outputLayout->addRow(QString(), m_fileNameLabel);
    m_addDateCheckBox = new QCheckBox(QStringLiteral("Add record date to name"), output);
    m_addDateCheckBox->setObjectName(QStringLiteral("addDateCheckBox"));
    outputLayout->addRow(QString(), m_addDateCheckBox);
    m_addOpmodeCheckBox = new QCheckBox(QStringLiteral("Add record opmode to name"), output);
    m_addOpmodeCheckBox->setObjectName(QStringLiteral("addOpmodeCheckBox"));
    outputLayout->addRow(QString(), m_addOpmodeCheckBox);
    auto *warning = new QLabel(
        QStringLiteral(
            "Existing files will be truncated and overwritten without asking permission!"),
        output);
    QFont italic = warning->font();
    italic.setItalic(true);
    warning->setFont(italic);
    warning->setWordWrap(true);
    warning->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    outputLayout->addRow(QString(), warning);
    layout->addWidget(output);

    auto *format = new QGroupBox(QStringLiteral("Format"), this);
    auto *formatLayout = new QFormLayout(format);
    formatLayout->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
    // Texts and stored separators are paired by index, so the texts must stay in the order of
    // ExportSetup::fieldSeparators().
    m_fieldSeparatorComboBox =
        storedChoiceBox(format,
                        {QStringLiteral("Tab"), QStringLiteral(", + space"),
                         QStringLiteral("; + space"), QStringLiteral(","), QStringLiteral(";")},
                        ExportSetup::fieldSeparators());
    m_fieldSeparatorComboBox->setObjectName(QStringLiteral("fieldSeparatorComboBox"));
    m_timeFormatComboBox = new QComboBox(format);
    m_timeFormatComboBox->setObjectName(QStringLiteral("timeFormatComboBox"));
    // A format can be typed freely, which is why settings() takes this box's text and not an
    // item's data.
    m_timeFormatComboBox->setEditable(true);
    m_timeFormatComboBox->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_timeFormatComboBox->addItem(kPresetTimeFormat);
    m_timeZoneComboBox = new QComboBox(format);
    m_timeZoneComboBox->setObjectName(QStringLiteral("timeZoneComboBox"));
    // The second argument is what the setup stores; the first is just the text shown.
    m_timeZoneComboBox->addItem(QStringLiteral("Local"), QStringLiteral("local"));
    m_timeZoneComboBox->addItem(QStringLiteral("UTC"), QStringLiteral("utc"));
    const std::pair<const char *, QWidget *> rows[] = {
        {"Field separator:", m_fieldSeparatorComboBox},
        {"Time format:", m_timeFormatComboBox},
        {"Time zone:", m_timeZoneComboBox}};
    for (const auto &[text, field] : rows) {
        auto *label = new QLabel(QLatin1String(text), format);
        label->setBuddy(field);
        formatLayout->addRow(label, field);
    }
    layout->addWidget(format);
    layout->addStretch(1);

    // Each call puts its second widget right after its first, so the pairs have to form one chain
    // in the order of the page.
    setTabOrder(m_outputFileEdit, m_chooseFileButton);
    setTabOrder(m_chooseFileButton, m_addDateCheckBox);
    setTabOrder(m_addDateCheckBox, m_addOpmodeCheckBox);
    setTabOrder(m_addOpmodeCheckBox, m_fieldSeparatorComboBox);
    setTabOrder(m_fieldSeparatorComboBox, m_timeFormatComboBox);
    setTabOrder(m_timeFormatComboBox, m_timeZoneComboBox);

    connect(m_chooseFileButton, &QToolButton::clicked, this,
            &GeneralExportSettingsForm::chooseFile);
    connect(m_addDateCheckBox, &QCheckBox::toggled, this,
            &GeneralExportSettingsForm::updateFileNameLabel);
    connect(m_addOpmodeCheckBox, &QCheckBox::toggled, this,
            &GeneralExportSettingsForm::updateFileNameLabel);
    // Slots run in the order they were connected: the preview is already up to date when
    // outputFileChanged() goes out.
    connect(m_outputFileEdit, &QLineEdit::textChanged, this,
            &GeneralExportSettingsForm::updateFileNameLabel);
    connect(m_outputFileEdit, &QLineEdit::textChanged, this,
            &GeneralExportSettingsForm::outputFileChanged);
    loadSettings(QVariant());
    // The setters signal just real changes. If the defaults equal what the new widgets hold,
    // nothing has updated the label yet, and it would stay visible though empty.
    updateFileNameLabel();
}

QVariant GeneralExportSettingsForm::settings() const
{
    return QVariantMap{{QStringLiteral("output_file"), m_outputFileEdit->text()},
                       {QStringLiteral("file_name_add_date"), m_addDateCheckBox->isChecked()},
                       {QStringLiteral("file_name_add_opmode"), m_addOpmodeCheckBox->isChecked()},
                       {QStringLiteral("field_separator"), m_fieldSeparatorComboBox->currentData()},
                       {QStringLiteral("time_format"), m_timeFormatComboBox->currentText()},
                       {QStringLiteral("time_zone"), m_timeZoneComboBox->currentData()}};
}

// A new path emits outputFileChanged() at once, while the widgets set after it still hold their
// old values; a listener that reads settings() at that moment gets a mix of both.
void GeneralExportSettingsForm::loadSettings(const QVariant &general)
{
    const QVariantMap map = ExportSetup::normalizedGeneral(general);
    m_outputFileEdit->setText(map.value(QStringLiteral("output_file")).toString());
    m_addDateCheckBox->setChecked(map.value(QStringLiteral("file_name_add_date")).toBool());
    m_addOpmodeCheckBox->setChecked(map.value(QStringLiteral("file_name_add_opmode")).toBool());
    selectStored(m_fieldSeparatorComboBox, map.value(QStringLiteral("field_separator")).toString());
    const QString timeFormat = map.value(QStringLiteral("time_format")).toString();
    // setEditText() below replaces the text but not the current index, so the preset has to be
    // selected here. A format of one's own is shown without becoming an item of the list.
    if (timeFormat == kPresetTimeFormat) {
        m_timeFormatComboBox->setCurrentIndex(0);
    }
    m_timeFormatComboBox->setEditText(timeFormat);
    selectStored(m_timeZoneComboBox, map.value(QStringLiteral("time_zone")).toString());
}

// Cancelling the file dialog returns an empty name and leaves the path as it was. A chosen name
// goes through the line edit, so the preview and outputFileChanged() follow as they do for typing.
void GeneralExportSettingsForm::chooseFile()
{
    const QString current = m_outputFileEdit->text();
    // The dialog opens in the folder of the present path; a relative path is resolved against the
    // working directory.
    const QString folder = current.isEmpty() ? QString() : QFileInfo(current).absolutePath();
    const QString name =
        QFileDialog::getSaveFileName(this, QStringLiteral("Choose output file"), folder);
    if (!name.isEmpty()) {
        m_outputFileEdit->setText(name);
    }
}

// An empty preview hides the label, whose line stays reserved by the size policy set in the
// constructor.
void GeneralExportSettingsForm::updateFileNameLabel()
{
    const QString preview = exportFileNamePreview(
        m_outputFileEdit->text(), m_addDateCheckBox->isChecked(), m_addOpmodeCheckBox->isChecked());
    m_fileNameLabel->setText(preview);
    m_fileNameLabel->setVisible(!preview.isEmpty());
}

#include "moc_general_export_settings_form.cpp"
