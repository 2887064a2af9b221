/*
 * Lets the user pick a data folder, the kind of files to read in it and an optional span of days,
 * and gives the pick back as a map. A new folder starts a look at the disk in a background job;
 * its answer then fits the variants, the dates and the OK button to what the folder holds. Looks
 * are numbered, so an answer overtaken by a newer request is dropped, while wishes made during the
 * wait are kept and applied with the answer. A flag marks the changes the dialog makes to its own
 * widgets, so that their signals are not taken for the user's.
 */
#include "gui/lumivue/data_chooser_dialog.h"

#include "gui/lumivue/core/data_files.h"

#include "toval/file_jobs.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QDateEdit>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpacerItem>
#include <QToolButton>

namespace {

// Year first, so a date typed from its first digit fills the sections from left to right; the "-"
// between them is the character TypedDateEdit::keyPressEvent looks for.
const QString kDateFormat = QStringLiteral("yyyy-MM-dd");
// A folder that answers within this is not said to be looked into, so that typing a path does
// not make the dialog flicker.
constexpr int kLookingShownAfterMs = 300;

// A date edit into which a whole date can be typed over a selection. The plain one takes the
// digits of a selection that spans sections in the wrong section (the year stays as it was), and
// after a section filled by its last digit moves on it takes the typed "-" as a second move.
class TypedDateEdit final : public QDateEdit
{
public:
    using QDateEdit::QDateEdit;

protected:
    // Corrects the section before a digit reaches the base class, swallows one "-" that would move
    // on twice, and leaves the other keys to the base class. Typing 2024-05-01 over a selected
    // date thus fills year, month and day, with or without the dashes.
    void keyPressEvent(QKeyEvent *event) override
    {
        const QString typed = event->text();
        const bool digit = !typed.isEmpty() && typed.at(0).isDigit();
        QLineEdit *edit = lineEdit();
        // Only a selection of the whole text counts; a single selected section is already the
        // right place for the digit. Selecting the first section makes the digit start the year.
        if (digit && edit->hasSelectedText() && edit->selectedText() == edit->text()) {
            setSelectedSection(sectionAt(0));
        }
        // After "2024" the edit already stands on the month, and a "-" passed on would skip to the
        // day. The flag is cleared here, so a second "-" does reach the base class.
        if (m_movedOnByDigit && typed == QLatin1String("-")) {
            m_movedOnByDigit = false;
            event->accept();
            return;
        }
        // Taken after the jump to the first section above, so that this jump does not count as the
        // digit having moved on.
        const int before = currentSectionIndex();
        QDateEdit::keyPressEvent(event);
        // Set anew by each key that gets this far: a digit that stays in its section, or a key
        // that is no digit, clears it.
        m_movedOnByDigit = digit && currentSectionIndex() != before;
    }
    void focusInEvent(QFocusEvent *event) override
    {
        // A digit typed before the focus left must not swallow a "-" typed after coming back.
        m_movedOnByDigit = false;
        QDateEdit::focusInEvent(event);
    }

private:
    // True only from a digit that moved the edit to the next section until the next key or the
    // next time the edit gets the focus.
    bool m_movedOnByDigit = false;
};

// Starts disabled to agree with its limit box, which starts unchecked: the box's toggled signal
// enables the edit, and that comes only when the box changes.
QDateEdit *makeDateEdit(const QString &name, QWidget *parent)
{
    auto *edit = new TypedDateEdit(parent);
    edit->setObjectName(name);
    edit->setDisplayFormat(kDateFormat);
    edit->setCalendarPopup(true);
    edit->setEnabled(false);
    return edit;
}

QToolButton *makeToolButton(const QString &name, const QString &text, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(name);
    button->setText(text);
    return button;
}

} // namespace

// Builds the widgets first and connects them last, so that the texts and checks set while building
// reach no handler and start no look at a folder.
DataChooserDialog::DataChooserDialog(QWidget *parent, Qt::WindowFlags flags)
    : QDialog(parent, flags)
{
    setObjectName(QStringLiteral("DataChooserDialog"));
    setWindowTitle(tr("Choose data - Lumivue"));
    setModal(true);
    resize(365, 347);

    auto *grid = new QGridLayout(this);
    grid->setObjectName(QStringLiteral("gridLayout_3"));
    grid->setColumnMinimumWidth(0, 10);

    auto *folderLabel = new QLabel(tr("Data folder:"), this);
    folderLabel->setObjectName(QStringLiteral("label_4"));
    grid->addWidget(folderLabel, 0, 0, 1, 2);
    auto *folderRow = new QHBoxLayout;
    folderRow->setObjectName(QStringLiteral("horizontalLayout"));
    m_folderNameComboBox = new QComboBox(this);
    m_folderNameComboBox->setObjectName(QStringLiteral("folderNameComboBox"));
    m_folderNameComboBox->setEditable(true);
    m_folderNameComboBox->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_chooseFolderButton =
        makeToolButton(QStringLiteral("chooseFolderButton"), QStringLiteral("..."), this);
    folderLabel->setBuddy(m_chooseFolderButton);
    folderRow->addWidget(m_folderNameComboBox);
    folderRow->addWidget(m_chooseFolderButton);
    grid->addLayout(folderRow, 2, 1);
    m_lookingLabel = new QLabel(tr("Looking into the folder..."), this);
    m_lookingLabel->setObjectName(QStringLiteral("lookingLabel"));
    m_lookingLabel->setEnabled(false);
    m_lookingLabel->hide();
    grid->addWidget(m_lookingLabel, 3, 1);
    // In the same place: the folder is either being looked into or has answered.
    m_folderFailureLabel = new QLabel(this);
    m_folderFailureLabel->setObjectName(QStringLiteral("folderFailureLabel"));
    m_folderFailureLabel->setWordWrap(true);
    // The text comes from outside the dialog; as plain text, a "<" in it is shown and not read as
    // markup.
    m_folderFailureLabel->setTextFormat(Qt::PlainText);
    m_folderFailureLabel->hide();
    grid->addWidget(m_folderFailureLabel, 3, 1);
    grid->addItem(new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Fixed), 4, 0);

    auto *lookForLabel = new QLabel(tr("Look for"), this);
    lookForLabel->setObjectName(QStringLiteral("label"));
    grid->addWidget(lookForLabel, 5, 0, 1, 2);
    auto *lookFor = new QGridLayout;
    lookFor->setObjectName(QStringLiteral("gridLayout_2"));
    m_averagingVariantRadioButton = new QRadioButton(tr("Averaging period"), this);
    m_averagingVariantRadioButton->setObjectName(QStringLiteral("averagingVariantRadioButton"));
    // Both radio buttons are children of the dialog; their exclusiveness is left to m_lookForGroup
    // rather than to the automatic rule for siblings.
    m_averagingVariantRadioButton->setAutoExclusive(false);
    m_variantComboBox = new QComboBox(this);
    m_variantComboBox->setObjectName(QStringLiteral("variantComboBox"));
    m_variantComboBox->setEditable(true);
    // Offered until the first look; showFolderVariants then replaces the list. The box stays
    // editable, so a variant outside the list can be typed.
    m_variantComboBox->addItems(
        {QStringLiteral("block"), QStringLiteral("10s"), QStringLiteral("1s")});
    m_variantComboBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_variantComboBox->setMinimumContentsLength(10);
    m_variantComboBox->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_legacyFilesRadioButton = new QRadioButton(tr("Old-style sig/log/qvt datafiles"), this);
    m_legacyFilesRadioButton->setObjectName(QStringLiteral("legacyFilesRadioButton"));
    m_legacyFilesRadioButton->setAutoExclusive(false);
    lookFor->addWidget(m_averagingVariantRadioButton, 0, 0);
    lookFor->addWidget(m_variantComboBox, 0, 1);
    lookFor->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 0, 2);
    lookFor->addWidget(m_legacyFilesRadioButton, 1, 0, 1, 3);
    grid->addLayout(lookFor, 6, 1);
    grid->addItem(new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Fixed), 8, 0);

    auto *limitLabel = new QLabel(tr("Limit time span"), this);
    limitLabel->setObjectName(QStringLiteral("label_2"));
    grid->addWidget(limitLabel, 9, 0, 1, 2);
    auto *limits = new QGridLayout;
    limits->setObjectName(QStringLiteral("gridLayout"));
    m_limitBeginCheckBox = new QCheckBox(tr("Start:"), this);
    m_limitBeginCheckBox->setObjectName(QStringLiteral("limitBeginCheckBox"));
    m_limitEndCheckBox = new QCheckBox(tr("End:"), this);
    m_limitEndCheckBox->setObjectName(QStringLiteral("limitEndCheckBox"));
    m_beginTimeEdit = makeDateEdit(QStringLiteral("beginTimeEdit"), this);
    m_endTimeEdit = makeDateEdit(QStringLiteral("endTimeEdit"), this);
    limits->addWidget(m_limitBeginCheckBox, 0, 0);
    limits->addWidget(m_beginTimeEdit, 0, 1);
    limits->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 0, 2);
    limits->addWidget(m_limitEndCheckBox, 1, 0);
    limits->addWidget(m_endTimeEdit, 1, 1);
    grid->addLayout(limits, 10, 1);

    auto *quick = new QHBoxLayout;
    quick->setObjectName(QStringLiteral("horizontalLayout_3"));
    auto *selectLabel = new QLabel(tr("Select:"), this);
    selectLabel->setObjectName(QStringLiteral("label_3"));
    m_allTimespanButton = makeToolButton(QStringLiteral("allTimespanButton"), tr("All"), this);
    m_timespan7dButton =
        makeToolButton(QStringLiteral("timespan7dButton"), tr("Last 7 days"), this);
    m_timespan30dButton =
        makeToolButton(QStringLiteral("timespan30dButton"), tr("Last 30 days"), this);
    quick->addWidget(selectLabel);
    quick->addWidget(m_allTimespanButton);
    quick->addWidget(m_timespan7dButton);
    quick->addWidget(m_timespan30dButton);
    quick->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    grid->addLayout(quick, 13, 1);
    grid->addItem(new QSpacerItem(20, 6, QSizePolicy::Minimum, QSizePolicy::Fixed), 15, 0);

    m_buttonBox =
        new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
    m_buttonBox->setObjectName(QStringLiteral("buttonBox"));
    grid->addWidget(m_buttonBox, 16, 0, 1, 2);
    setTabOrder(m_variantComboBox, m_buttonBox);

    m_lookForGroup = new QButtonGroup(this);
    m_lookForGroup->setExclusive(true);
    m_lookForGroup->addButton(m_averagingVariantRadioButton);
    m_lookForGroup->addButton(m_legacyFilesRadioButton);
    m_averagingVariantRadioButton->setChecked(true);

    connect(m_buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_chooseFolderButton, &QToolButton::clicked, this,
            &DataChooserDialog::chooseFolderClicked);
    // Listening to this one button is enough: the group is exclusive, so choosing the other button
    // toggles this one too.
    connect(m_legacyFilesRadioButton, &QRadioButton::toggled, this,
            &DataChooserDialog::legacyFilesChanged);
    connect(m_limitBeginCheckBox, &QCheckBox::toggled, m_beginTimeEdit, &QDateEdit::setEnabled);
    connect(m_limitEndCheckBox, &QCheckBox::toggled, m_endTimeEdit, &QDateEdit::setEnabled);
    connect(m_allTimespanButton, &QToolButton::clicked, this, &DataChooserDialog::setAllTimespan);
    connect(m_timespan7dButton, &QToolButton::clicked, this, &DataChooserDialog::set7dTimespan);
    connect(m_timespan30dButton, &QToolButton::clicked, this, &DataChooserDialog::set30dTimespan);
    // This signal comes for typed text, for a folder picked from the list and for setEditText
    // alike, which is why folderChanged has to check m_filling.
    connect(m_folderNameComboBox, &QComboBox::editTextChanged, this,
            &DataChooserDialog::folderChanged);
    connect(m_variantComboBox, &QComboBox::editTextChanged, this,
            &DataChooserDialog::showFolderDays);
    connect(m_legacyFilesRadioButton, &QRadioButton::toggled, this,
            &DataChooserDialog::showFolderDays);
    connect(m_variantComboBox, &QComboBox::editTextChanged, this,
            &DataChooserDialog::lookForChanged);
    connect(m_legacyFilesRadioButton, &QRadioButton::toggled, this,
            &DataChooserDialog::lookForChanged);
    // Dates the user set are not moved by a folder answering late.
    for (QCheckBox *limit : {m_limitBeginCheckBox, m_limitEndCheckBox}) {
        // The clicked signal comes from the user's click and not from setChecked, so boxes set by
        // setChoice or setLastDays do not count as the user's decision.
        connect(limit, &QCheckBox::clicked, this, [this] { m_lastDaysWhenAnswered = 0; });
    }
    for (QDateEdit *date : {m_beginTimeEdit, m_endTimeEdit}) {
        // Comes on Return or when the edit loses the focus, not when code calls setDate.
        connect(date, &QDateEdit::editingFinished, this, [this] { m_lastDaysWhenAnswered = 0; });
    }
    m_lookingShown.setSingleShot(true);
    m_lookingShown.setInterval(kLookingShownAfterMs);
    connect(&m_lookingShown, &QTimer::timeout, this,
            [this] { m_lookingLabel->setVisible(m_look.isOpen()); });

    adjustSize();
}

// Call it before setChoice: refilling the list also replaces the folder text. It does not set
// m_filling, so that change starts a look as a typed folder would.
void DataChooserDialog::setFolderHistory(const QStringList &folders)
{
    m_folderNameComboBox->clear();
    m_folderNameComboBox->addItems(folders);
}

// m_filling keeps the folder, variant and file family handlers quiet while the widgets are half
// filled; a single look at the end then covers the whole choice. The boxes still enable and
// disable their dates, since those connections do not pass through the flag.
void DataChooserDialog::setChoice(const QVariantMap &choice)
{
    m_filling = true;
    const QDate today = QDate::currentDate();
    const auto dateOf = [&](const QString &key) {
        const QDateTime t = choice.value(key).toDateTime();
        return t.isValid() ? t.date() : today;
    };
    m_folderNameComboBox->setEditText(choice.value(QStringLiteral("folderName")).toString());
    m_beginTimeEdit->setDate(dateOf(QStringLiteral("beginTime")));
    m_endTimeEdit->setDate(dateOf(QStringLiteral("endTime")));
    m_limitBeginCheckBox->setChecked(choice.value(QStringLiteral("limitBegin")).toBool());
    m_limitEndCheckBox->setChecked(choice.value(QStringLiteral("limitEnd")).toBool());
    QString variant = choice.value(QStringLiteral("variant")).toString();
    // A choice that names no variant (a folder given alone) takes one the folder holds.
    const bool variantGiven = !variant.isEmpty();
    if (!variantGiven) {
        variant = QStringLiteral("block");
    }
    m_variantComboBox->setEditText(variant);
    if (choice.value(QStringLiteral("legacyFiles")).toBool()) {
        m_legacyFilesRadioButton->setChecked(true);
    } else {
        m_averagingVariantRadioButton->setChecked(true);
    }
    m_filling = false;
    // A variant named by the choice stays even if the folder lacks it; only the assumed "block"
    // may give way.
    lookIntoFolder(!variantGiven);
}

// The user changed the folder, so the variant shown may give way to one the new folder holds.
// Typing a path starts a look for each character; only the newest one's answer is used.
void DataChooserDialog::folderChanged()
{
    if (m_filling) {
        return;
    }
    lookIntoFolder(true);
}

// Opens a new request and drops what was known of the previous folder before anything is shown,
// since heldInFolder and updateOk go by that state. The result arrives in folderAnswered.
void DataChooserDialog::lookIntoFolder(bool adapt)
{
    const QString folder = m_folderNameComboBox->currentText();
    const quint64 request = m_look.begin();
    m_held.clear();
    m_heldFolder.clear();
    // Both wishes belong to one look: a "Last 7 days" asked for the previous folder does not carry
    // over to this one.
    m_adaptWhenAnswered = adapt;
    m_lastDaysWhenAnswered = 0;
    // An empty text would be the working folder: no data folder is chosen yet.
    if (folder.isEmpty()) {
        // Answered on the spot through the same path, so the request is closed, the labels are
        // cleared and folderLooked is emitted before this call returns.
        folderAnswered(request, folder, {}, QString());
        return;
    }
    m_folderFailureLabel->hide();
    // Until it answers, the folder offers the usual variants.
    showFolderVariants(false);
    // Needs the open request and m_adaptWhenAnswered, both set above: OK goes off if the variant
    // is still to be adapted and stays on if it was given.
    updateOk();
    // Starting the timer again restarts its countdown: with keys 100 ms apart and no answer, the
    // label appears 300 ms after the last key. Once visible it stays until an answer counts,
    // instead of blinking at each key.
    if (!m_lookingLabel->isVisible()) {
        m_lookingShown.start();
    }
    struct Look
    {
        QList<FolderVariant> held;
        // Why the folder could not be listed; a folder that is not there holds nothing.
        QString failure;
    };
    // The first function runs off the GUI thread, so it holds only a copy of the path and touches
    // no widget. The second carries the request number back, so that folderAnswered can tell a
    // late answer from the current one.
    Toval::FileJobs::post<Look>(
        this, QString(),
        [folder] {
            Look look;
            const QDir dir(folder);
            if (dir.exists()) {
                look.held = folderVariants(dir, &look.failure);
            }
            return look;
        },
        [this, request, folder](const Look &look) {
            folderAnswered(request, folder, look.held, look.failure);
        });
}

// The order matters: closing the request and storing the result make heldInFolder return it, the
// variant is settled next, and the days are then looked up for that variant.
void DataChooserDialog::folderAnswered(quint64 request, const QString &folder,
                                       const QList<FolderVariant> &held, const QString &failure)
{
    // A folder typed over since asks again; its answer is the one that counts.
    if (!m_look.end(request)) {
        return;
    }
    m_lookingShown.stop();
    m_lookingLabel->hide();
    // A folder that could not be listed is no empty folder: the dialog says why, or the variant
    // it offers instead would send the user after the variant.
    m_folderFailureLabel->setText(failure);
    m_folderFailureLabel->setVisible(!failure.isEmpty());
    m_held = held;
    m_heldFolder = folder;
    showFolderVariants(m_adaptWhenAnswered);
    m_adaptWhenAnswered = false;
    updateOk();
    // Called here because showFolderVariants changes the widgets under m_filling, which keeps
    // their signals from updating the days.
    showFolderDays();
    if (m_lastDaysWhenAnswered > 0) {
        // Comes after showFolderDays, which would otherwise have the last word on the end date,
        // whose limit stays off. With the request closed, the days are now counted from the
        // folder's data.
        setLastDays(m_lastDaysWhenAnswered);
    }
    m_lastDaysWhenAnswered = 0;
    emit folderLooked();
}

void DataChooserDialog::lookForChanged()
{
    // The user's choice stands when the folder answers.
    if (!m_filling) {
        m_adaptWhenAnswered = false;
        updateOk();
    }
}

// Run it after each change to the request or to m_adaptWhenAnswered. With "10s" given, OK stays on
// during the look; with no variant given, it is off until the answer comes or the user changes the
// variant or the file family.
void DataChooserDialog::updateOk()
{
    // A variant still to be taken from the folder is not read as the usual one: OK waits for the
    // folder's answer, or for the user to choose the variant.
    m_buttonBox->button(QDialogButtonBox::Ok)
        ->setEnabled(!(m_look.isOpen() && m_adaptWhenAnswered));
}

// The result counts only for the exact text it was asked with: "/data" and "/data/" are different
// here. This also covers setChoice, which changes the text before it starts the new look.
QList<FolderVariant> DataChooserDialog::heldInFolder() const
{
    if (m_look.isOpen() || m_heldFolder != m_folderNameComboBox->currentText()) {
        return {};
    }
    return m_held;
}

void DataChooserDialog::showFolderVariants(bool adapt)
{
    const QList<FolderVariant> held = heldInFolder();
    // Read before clear(), which empties the edit text too; setEditText puts it back after the new
    // items are in, even if it is not among them.
    const QString typed = m_variantComboBox->currentText();
    VariantChoice shown{typed, m_legacyFilesRadioButton->isChecked()};
    if (adapt) {
        shown = choiceForFolder(held, shown);
    }
    // A plain flag, not a counter: it is off when this method returns, even if a caller had set
    // it.
    m_filling = true;
    m_variantComboBox->clear();
    m_variantComboBox->addItems(offeredVariants(held));
    m_variantComboBox->setEditText(shown.variant);
    if (shown.legacy) {
        m_legacyFilesRadioButton->setChecked(true);
    } else {
        m_averagingVariantRadioButton->setChecked(true);
    }
    m_filling = false;
}

// Moves only dates whose limit is off. With data from 2024-03-01 to 2024-03-20, Start checked at
// 2024-03-10 and End unchecked, the start stays and the end shows 2024-03-20.
void DataChooserDialog::showFolderDays()
{
    if (m_filling) {
        return;
    }
    const FolderVariant days = heldFor(heldInFolder(), m_legacyFilesRadioButton->isChecked(),
                                       m_variantComboBox->currentText());
    // With no days known for the chosen files there is no first or last day to show, so the dates
    // stay as they are.
    if (days.days < 1) {
        return;
    }
    if (!m_limitBeginCheckBox->isChecked()) {
        m_beginTimeEdit->setDate(days.first);
    }
    if (!m_limitEndCheckBox->isChecked()) {
        m_endTimeEdit->setDate(days.last);
    }
}

// Uses the keys setChoice reads, so a stored choice can be put back. Both dates are given even
// when their limit is off, so look at the flags first. Each is midnight at the start of its day:
// an end of 2024-03-20 means 00:00 on that day, not its last moment.
QVariantMap DataChooserDialog::choice() const
{
    return {
        {QStringLiteral("folderName"), m_folderNameComboBox->currentText()},
        {QStringLiteral("beginTime"), QDateTime(m_beginTimeEdit->date(), QTime(0, 0))},
        {QStringLiteral("endTime"), QDateTime(m_endTimeEdit->date(), QTime(0, 0))},
        {QStringLiteral("limitBegin"), m_limitBeginCheckBox->isChecked()},
        {QStringLiteral("limitEnd"), m_limitEndCheckBox->isChecked()},
        {QStringLiteral("variant"), m_variantComboBox->currentText()},
        {QStringLiteral("legacyFiles"), m_legacyFilesRadioButton->isChecked()},
    };
}

QString DataChooserDialog::askFolder(const QString &start)
{
    return QFileDialog::getExistingDirectory(this, tr("Choose folder with datafiles"), start,
                                             QFileDialog::ShowDirsOnly);
}

void DataChooserDialog::chooseFolderClicked()
{
    const QString folder = askFolder(m_folderNameComboBox->currentText());
    // Empty means cancelled and leaves the folder as it was. Setting the text is enough to start
    // the look, through folderChanged; choosing the same folder again changes no text and starts
    // none.
    if (!folder.isEmpty()) {
        m_folderNameComboBox->setEditText(folder);
    }
}

// The variant box is only disabled: its text stays, is still part of choice(), and is there again
// when the user switches back.
void DataChooserDialog::legacyFilesChanged(bool b)
{
    m_variantComboBox->setEnabled(!b);
}

void DataChooserDialog::setAllTimespan()
{
    // Otherwise a "Last n days" still waiting for the folder would switch the start limit on again
    // when the answer comes.
    m_lastDaysWhenAnswered = 0;
    m_limitBeginCheckBox->setChecked(false);
    m_limitEndCheckBox->setChecked(false);
}

void DataChooserDialog::set7dTimespan()
{
    setLastDays(7);
}

void DataChooserDialog::set30dTimespan()
{
    setLastDays(30);
}

// While a look is open, heldInFolder is empty and the count starts from today. If 30 is asked
// then, it is kept, and folderAnswered calls this again with 30; the request is closed by that
// time, so nothing is kept after the second pass.
void DataChooserDialog::setLastDays(int days)
{
    // The last days of the data, not of the calendar: a folder copied from an instrument
    // months ago still shows its last week.
    const DaySpan span = lastDays(heldFor(heldInFolder(), m_legacyFilesRadioButton->isChecked(),
                                          m_variantComboBox->currentText()),
                                  days, QDate::currentDate());
    m_beginTimeEdit->setDate(span.first);
    m_endTimeEdit->setDate(span.last);
    m_limitBeginCheckBox->setChecked(true);
    // Only the start is limited. The end date is shown, but data after it is not cut off.
    m_limitEndCheckBox->setChecked(false);
    // Counted from today while the folder has not told its last day: again once it has.
    m_lastDaysWhenAnswered = m_look.isOpen() ? days : 0;
}

// The action carries a map with the keys of choice(); one without data gives an empty map, which
// setChoice fills with its defaults.
void DataChooserDialog::previousSelectionTriggered(QAction *action)
{
    setChoice(action->data().toMap());
}

#include "moc_data_chooser_dialog.cpp"
