/*
 * Edits a whole export setup: a tree on the left lists the general settings and the fields, and a
 * stack on the right shows the page of the current row. m_fields holds the fields in order; each
 * field's row carries its 1-based place there, which must be renumbered when the list changes,
 * while -1 marks the general row. getSetup() gathers the pages into one map and applySetup()
 * rebuilds them from one. Edits on the pages lead to checkSetup(), which gates the Export button,
 * or straight to dropStaleResult(). runExport() writes nothing itself: it emits requestExport with
 * the setup.
 */
#include "gui/lumivue/saveexport/data_export_dialog.h"

#include "data/export/export_setup.h"
#include "gui/lumivue/saveexport/concentration_field_form.h"
#include "gui/lumivue/saveexport/general_export_settings_form.h"
#include "gui/common/window_setup/window_geometry.h"
#include "gui/icons/icons.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedLayout>
#include <QStyle>
#include <QToolButton>
#include <QHeaderView>
#include <QStyle>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QString kFilter = QStringLiteral("Data export settings (*.exportsetup);;All files (*)");
// The height of the tree's rows. The width is only a start: fitTreeToTexts() replaces it by that
// of each text.
const QSize kItemSize(22, 22);
constexpr int kTreeMinimumWidth = 190;
// The least of a page shown at once; the rest scrolls.
constexpr int kPageMinimumHeight = 160;

QToolButton *toolButton(const QString &icon, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setText(QStringLiteral("..."));
    button->setIcon(loadIcon(icon));
    return button;
}

} // namespace

// A plain QWidget with the dialog window flag: it opens as a window of its own, but closing by
// button or Esc has to be wired up here. The general row is made current only after its page is in
// the stack, and checkSetup() runs only when the labels, the Export button and the general form
// exist.
DataExportDialog::DataExportDialog(std::shared_ptr<UiInfo> uiInfo, QWidget *parent)
    : QWidget(parent, Qt::Dialog), m_uiInfo(std::move(uiInfo))
{
    setWindowTitle(QStringLiteral("Export data"));
    resize(661, 621);
    auto *layout = new QVBoxLayout(this);
    m_splitter = new QSplitter(Qt::Horizontal, this);
    QSplitter *splitter = m_splitter;
    // Dragging the divider cannot make the tree or the pages vanish.
    splitter->setChildrenCollapsible(false);

    auto *left = new QWidget(splitter);
    auto *leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    m_treeWidget = new QTreeWidget(left);
    m_treeWidget->setObjectName(QStringLiteral("treeWidget"));
    m_treeWidget->setColumnCount(1);
    m_treeWidget->setHeaderHidden(true);
    m_treeWidget->setRootIsDecorated(false);
    m_treeWidget->setExpandsOnDoubleClick(false);
    // The 1:5 stretch alone left "General export settings" and the field texts cut short; once
    // the dialog is shown, the tree gets the width of its texts from the splitter
    // (fitTreeToTexts), never as a minimum that would widen the dialog under the pointer.
    m_treeWidget->setMinimumWidth(kTreeMinimumWidth);
    // With the column as wide as its longest text and not stretched to the view, a text too long
    // for the tree brings up the horizontal scroll bar.
    m_treeWidget->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    m_treeWidget->header()->setStretchLastSection(false);
    m_treeWidget->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    leftLayout->addWidget(m_treeWidget);
    auto *addFieldsButton =
        new QPushButton(loadIcon(QStringLiteral("add-fields")), QStringLiteral("Add fields"), left);
    addFieldsButton->setObjectName(QStringLiteral("addFieldsButton"));
    addFieldsButton->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    leftLayout->addWidget(addFieldsButton);

    auto *right = new QWidget(splitter);
    auto *rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    auto *titleRow = new QFrame(right);
    titleRow->setFrameShape(QFrame::NoFrame);
    titleRow->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    auto *titleLayout = new QHBoxLayout(titleRow);
    m_titleLabel = new QLabel(QStringLiteral("TextLabel"), titleRow);
    m_titleLabel->setObjectName(QStringLiteral("titleLabel"));
    QFont bold = m_titleLabel->font();
    bold.setWeight(75);
    m_titleLabel->setFont(bold);
    titleLayout->addWidget(m_titleLabel, 1);
    m_upButton = toolButton(QStringLiteral("arrow-up"), titleRow);
    m_upButton->setObjectName(QStringLiteral("upButton"));
    m_downButton = toolButton(QStringLiteral("arrow-down"), titleRow);
    m_downButton->setObjectName(QStringLiteral("downButton"));
    m_removeButton = toolButton(QStringLiteral("remove"), titleRow);
    m_removeButton->setObjectName(QStringLiteral("removeButton"));
    for (QToolButton *button : {m_upButton, m_downButton, m_removeButton}) {
        // Hidden on the general page, yet holding their room: the pages below stay in place.
        QSizePolicy policy = button->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        button->setSizePolicy(policy);
        titleLayout->addWidget(button);
    }
    rightLayout->addWidget(titleRow);
    // The pages scroll where the screen is lower than they are: the buttons below stay on it.
    m_pageScroll = new QScrollArea(right);
    m_pageScroll->setObjectName(QStringLiteral("pageScrollArea"));
    // Lets the page area grow with the view; it still does not go below its minimum size, and
    // there the scrolling starts.
    m_pageScroll->setWidgetResizable(true);
    m_pageScroll->setFrameShape(QFrame::NoFrame);
    m_pageScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *pageArea = new QWidget(m_pageScroll);
    pageArea->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    m_pages = new QStackedLayout(pageArea);
    m_pageScroll->setWidget(pageArea);
    rightLayout->addWidget(m_pageScroll);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 5);
    layout->addWidget(splitter);

    // What keeps Export from writing anything, said before it is pressed, as the save dialog
    // says a missing folder; and what the last export wrote or failed to write.
    m_problemLabel = new QLabel(this);
    m_problemLabel->setObjectName(QStringLiteral("problemLabel"));
    m_problemLabel->setTextFormat(Qt::RichText);
    m_problemLabel->setWordWrap(true);
    m_problemLabel->hide();
    layout->addWidget(m_problemLabel);
    m_resultLabel = new QLabel(this);
    m_resultLabel->setObjectName(QStringLiteral("resultLabel"));
    m_resultLabel->setTextFormat(Qt::PlainText);
    m_resultLabel->setWordWrap(true);
    m_resultLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_resultLabel->hide();
    layout->addWidget(m_resultLabel);
    // The texts take the height they need; the fields and pages take the rest.
    layout->setStretchFactor(splitter, 1);

    m_buttonBox = new QDialogButtonBox(this);

    m_buttonBox->setObjectName(QStringLiteral("buttonBox"));
    m_buttonBox->addButton(QDialogButtonBox::Close);
    m_exportButton = m_buttonBox->addButton(QStringLiteral("Export"), QDialogButtonBox::AcceptRole);
    m_exportButton->setObjectName(QStringLiteral("exportButton"));
    m_exportButton->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
    QPushButton *reset = m_buttonBox->addButton(QDialogButtonBox::Reset);
    QPushButton *save =
        m_buttonBox->addButton(QStringLiteral("Save setup..."), QDialogButtonBox::ResetRole);
    QPushButton *load =
        m_buttonBox->addButton(QStringLiteral("Load setup..."), QDialogButtonBox::ResetRole);
    layout->addWidget(m_buttonBox);
    // Close has the reject role and so arrives as rejected. The reset role is shared by three
    // buttons, so these are told apart by their own clicked signals.
    connect(m_buttonBox, &QDialogButtonBox::rejected, this, &QWidget::close);
    connect(m_exportButton, &QPushButton::clicked, this, &DataExportDialog::runExport);
    connect(reset, &QPushButton::clicked, this, &DataExportDialog::resetSetup);
    connect(save, &QPushButton::clicked, this, &DataExportDialog::saveSetup);
    connect(load, &QPushButton::clicked, this, &DataExportDialog::loadSetup);

    setTabOrder(m_treeWidget, addFieldsButton);
    setTabOrder(addFieldsButton, m_upButton);
    setTabOrder(m_upButton, m_downButton);
    setTabOrder(m_downButton, m_removeButton);
    setTabOrder(m_removeButton, m_buttonBox);

    connect(m_upButton, &QToolButton::clicked, this, &DataExportDialog::moveFieldUp);
    connect(m_downButton, &QToolButton::clicked, this, &DataExportDialog::moveFieldDown);
    connect(m_removeButton, &QToolButton::clicked, this, &DataExportDialog::removeField);

    auto *menu = new QMenu(addFieldsButton);
    connect(menu->addAction(QStringLiteral("Add concentrations")), &QAction::triggered, this,
            &DataExportDialog::addConcentrationsFields);
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Add fields from timeseries plots")),
            &QAction::triggered, this, &DataExportDialog::requestTsbFields);
    addFieldsButton->setMenu(menu);

    m_generalItem = new QTreeWidgetItem(m_treeWidget, {QStringLiteral("General export settings")});
    m_generalItem->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    // Rows are told apart by this number: -1 is the general page, 1 and up are places in m_fields.
    // The "Fields" row gets none and reads as 0, which matches no page.
    m_generalItem->setData(0, Qt::UserRole, -1);
    m_generalItem->setSizeHint(0, kItemSize);
    m_fieldsItem = new QTreeWidgetItem(m_treeWidget, {QStringLiteral("Fields")});
    // A heading only: it cannot be selected and is drawn in the colour of disabled text, yet stays
    // enabled so that the rows under it can be used.
    m_fieldsItem->setFlags(Qt::ItemIsEnabled);
    m_fieldsItem->setForeground(0, palette().brush(QPalette::Disabled, QPalette::Text));
    m_fieldsItem->setSizeHint(0, kItemSize);
    m_fieldsItem->setExpanded(true);
    connect(m_treeWidget, &QTreeWidget::currentItemChanged, this,
            &DataExportDialog::treeCurrentItemChanged);

    m_generalForm = new GeneralExportSettingsForm(pageArea);
    // Must be the first page added: treeCurrentItemChanged() shows the general settings as index 0
    // of the stack.
    m_pages->addWidget(m_generalForm);
    connect(m_generalForm, &GeneralExportSettingsForm::outputFileChanged, this,
            &DataExportDialog::checkSetup);
    // Room for a field page from the start: the first field added never makes the dialog wider
    // or taller.
    {
        // A form made only to be measured and gone at the end of the block. expandedTo() takes the
        // larger value of each dimension: 400 x 300 and 350 x 600 give 400 x 600.
        const ConcentrationFieldForm probe(m_uiInfo);
        pageArea->setMinimumSize(
            m_generalForm->minimumSizeHint().expandedTo(probe.minimumSizeHint()));
    }
    // As wide as the pages with room for the vertical scroll bar: they scroll only up and down.
    m_pageScroll->setMinimumWidth(pageArea->minimumWidth() +
                                  style()->pixelMetric(QStyle::PM_ScrollBarExtent) +
                                  2 * m_pageScroll->frameWidth());
    m_pageScroll->setMinimumHeight(kPageMinimumHeight);
    // The first change of the current row: it shows the general page, replaces the placeholder
    // title and hides the three field buttons.
    m_treeWidget->setCurrentItem(m_generalItem);
    fitTreeToTexts();
    checkSetup();
    watchEdits(m_generalForm);
    // Esc closes the window, as it closes a dialog.
    auto *closeKey = new QShortcut(QKeySequence::Cancel, this);
    connect(closeKey, &QShortcut::activated, this, &QWidget::close);
    // Without a screen an empty rectangle is passed on.
    const QScreen *shown = screen();
    resize(WindowGeometry::dialogSize(size(), minimumSizeHint(),
                                      shown ? shown->availableGeometry() : QRect()));
}

// Each form belongs both to its entry's smart pointer and to a Qt parent, and each row both to its
// entry and to the tree. Deleting them first takes them out of their parents, which then do not
// delete them a second time.
DataExportDialog::~DataExportDialog()
{
    // The forms and items go before the widget tree that holds them.
    m_fields.clear();
}

// Lists the fields in the order of m_fields, which is that of the tree. runExport() keeps a copy
// of the result, and dropStaleResult() compares against it.
QVariant DataExportDialog::getSetup() const
{
    QVariantList fields;
    for (const FieldEntry &entry : m_fields) {
        fields.append(entry.form->settings());
    }
    return QVariantMap{{ExportSetup::kGeneral, m_generalForm->settings()},
                       {ExportSetup::kFields, fields},
                       {ExportSetup::kVersion, ExportSetup::kVersionNumber}};
}

// Replaces everything the dialog shows. An invalid variant becomes an empty map: the general form
// gets an invalid variant in turn and no field is added. Fields of another type than
// concentrations are skipped, so a later getSetup() does not contain them.
void DataExportDialog::applySetup(const QVariant &setup)
{
    const QVariantMap map = setup.toMap();
    m_generalForm->loadSettings(map.value(ExportSetup::kGeneral));
    removeAllFields();
    for (const QVariant &element : map.value(ExportSetup::kFields).toList()) {
        if (element.toMap().value(QStringLiteral("type")).toString() !=
            ExportSetup::kConcentrationType) {
            continue;
        }
        FieldEntry entry = createConcentrationField();
        // Taken before the entry is moved away; the form itself lives on in m_fields.
        ExportFieldForm *form = entry.form.get();
        appendField(std::move(entry));
        // Only after appendField(): updateFieldItemText() looks for the sender among m_fields, so
        // the signals of a form loaded earlier would find no entry and its row would keep the
        // default text.
        form->loadSettings(element);
    }
}

QWidget *DataExportDialog::currentPage() const
{
    return m_pages->currentWidget();
}

// Makes the row, the form and their connections, but does not file them. The row is in the tree at
// once with the number of the next free place, 3 when there are two fields, so the entry has to be
// appended before another one is created.
DataExportDialog::FieldEntry DataExportDialog::createConcentrationField()
{
    FieldEntry entry;
    auto *item = new QTreeWidgetItem(m_fieldsItem);
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    item->setSizeHint(0, kItemSize);
    item->setData(0, Qt::UserRole, m_fields.size() + 1);
    entry.item.reset(item);
    auto form = std::make_shared<ConcentrationFieldForm>(m_uiInfo, this);
    item->setText(0, form->treeItemText());
    connect(form.get(), &ConcentrationFieldForm::treeItemTextChanged, this,
            &DataExportDialog::updateFieldItemText);
    // The parts a field exports (total, decade and custom fractions) are switched by its boxes.
    for (QCheckBox *box : form->findChildren<QCheckBox *>()) {
        // Reaches the "Total concentration" box. The two fraction parts are checkable group boxes,
        // not QCheckBox, and get to checkSetup() through treeItemTextChanged and
        // updateFieldItemText().
        connect(box, &QCheckBox::toggled, this, &DataExportDialog::checkSetup);
    }
    entry.form = form;
    entry.title = QStringLiteral("Concentrations");
    return entry;
}

// Measures all rows and stores the width the tree would like in m_treeWanted. With share false a
// visible dialog only remembers that width; the splitter takes it up at the next sharing.
void DataExportDialog::fitTreeToTexts(bool share)
{
    int widest = 0;
    // The delegate's margins on both sides, and a character to spare for its text layout.
    const int textMargin =
        2 * (m_treeWidget->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 1) +
        m_treeWidget->fontMetrics().averageCharWidth();
    for (QTreeWidgetItemIterator it(m_treeWidget); *it; ++it) {
        int depth = 0;
        // Counts the levels above the row. Top rows have no indentation, as the root is not
        // decorated; a field is one level deep, so a text of 150 px with an indentation of 20
        // needs 170.
        for (const QTreeWidgetItem *parent = (*it)->parent(); parent; parent = parent->parent()) {
            ++depth;
        }
        // The rows keep their height; their width is that of the whole text, which the column
        // sized to its contents then takes.
        const int textWidth =
            m_treeWidget->fontMetrics().horizontalAdvance((*it)->text(0)) + textMargin;
        (*it)->setSizeHint(0, QSize(textWidth, kItemSize.height()));
        widest = std::max(widest, textWidth + depth * m_treeWidget->indentation());
    }
    // What the tree needs besides the text: its frame on both sides, room for a vertical scroll
    // bar and some margin.
    const int frame = 2 * m_treeWidget->frameWidth() +
                      m_treeWidget->style()->pixelMetric(QStyle::PM_ScrollBarExtent) +
                      4 * m_treeWidget->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 8;
    m_treeWanted = std::max(widest + frame, kTreeMinimumWidth);
    // The cap is half the dialog: at a width of 661 a wish of 400 gives 330. std::clamp() needs
    // its lower bound not to exceed the upper one, hence the std::max() for a very narrow dialog.
    if (!isVisible()) {
        // Not on screen yet: the dialog may still open wider for the texts it starts with.
        m_treeWidget->setMinimumWidth(
            std::clamp(m_treeWanted, kTreeMinimumWidth, std::max(kTreeMinimumWidth, width() / 2)));
        return;
    }
    if (share) {
        shareSplitter();
    }
}

// Divides the present width of the splitter anew without changing the total. With a total of 650,
// a wish of 260 and pages that need 420, the least of 260, 325 and 230 is taken: 230 for the tree,
// 420 for the pages. The tree's own minimum wins if even less were left.
void DataExportDialog::shareSplitter()
{
    const QList<int> sizes = m_splitter->sizes();
    const int total = sizes.value(0) + sizes.value(1);
    // Before the first layout the sizes are zero and there is nothing to share out.
    if (!isVisible() || total <= 0) {
        return;
    }
    // Up to half the dialog, and never below what the pages need: the splitter would otherwise
    // take the difference from the pages' minimum and widen the dialog.
    const int pagesMinimum = m_splitter->widget(1)->minimumSizeHint().width();
    const int tree = std::max(
        kTreeMinimumWidth, std::min({m_treeWanted, total / 2, std::max(0, total - pagesMinimum)}));
    if (tree != sizes.value(0)) {
        m_splitter->setSizes({tree, total - tree});
    }
}

// The splitter has its real sizes only once the dialog is shown, so the width found by
// fitTreeToTexts() before that is applied here.
void DataExportDialog::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    shareSplitter();
}

// Takes over an entry fresh from createConcentrationField(). The page goes into the stack without
// becoming the current one; selecting the row is left to the caller. The texts are measured and
// the setup checked after the entry is in the list, so both include it.
void DataExportDialog::appendField(FieldEntry entry)
{
    m_pages->addWidget(entry.form->widget());
    entry.item->setToolTip(0, entry.item->text(0));
    watchEdits(entry.form->widget());
    m_fields.append(std::move(entry));
    fitTreeToTexts();
    checkSetup();
}

// Connects whatever editors a page has without knowing their types: Qt marks the property a user
// edits and names its change signal. Spectrum ticks are actions and not widgets; they come in
// through updateFieldItemText() and checkSetup().
void DataExportDialog::watchEdits(QWidget *root)
{
    // The slot is looked up by name at run time. If it is renamed or no longer declared as a slot,
    // this still compiles, but the connections fail.
    const QMetaMethod drop =
        staticMetaObject.method(staticMetaObject.indexOfSlot("dropStaleResult()"));
    QList<QWidget *> editors = root->findChildren<QWidget *>();
    // findChildren() does not return the widget it is called on.
    editors.prepend(root);
    for (QWidget *editor : editors) {
        // A line's text, a box's check, a list's choice, a number: each editor's user property.
        const QMetaProperty value = editor->metaObject()->userProperty();
        if (value.isValid() && value.hasNotifySignal()) {
            connect(editor, value.notifySignal(), this, drop);
        }
    }
}

// Compares the setups instead of trusting the signal, so one that changed nothing leaves the
// message standing. After a real change it is hidden and does not come back when the change is
// undone. isHidden() asks about the label alone, where isVisible() would also be false while the
// whole dialog is hidden.
void DataExportDialog::dropStaleResult()
{
    if (!m_resultLabel->isHidden() && getSetup() != m_exportedSetup) {
        m_resultLabel->hide();
    }
}

// An empty text from missingForExport() means that the setup can be exported. Otherwise the text
// is shown and the Export button disabled. The text is escaped because the label takes rich text,
// where a "<" or "&" would be read as markup.
void DataExportDialog::checkSetup()
{
    const QString missing = ExportSetup::missingForExport(getSetup());
    m_problemLabel->setText(
        QStringLiteral("<TABLE border=0><TR><TD><IMG SRC=\":warning-16.png\"></TD><TD "
                       "valign=middle>%1</TD></TR></TABLE>")
            .arg(missing.toHtmlEscaped()));
    m_problemLabel->setVisible(!missing.isEmpty());
    m_exportButton->setEnabled(missing.isEmpty());
    dropStaleResult();
}

// The message stays until the setup differs from the one runExport() kept.
void DataExportDialog::showExportResult(const QString &text, bool ok)
{
    m_resultLabel->setText(text);
    m_resultLabel->setStyleSheet(ok ? QString() : QStringLiteral("QLabel { color: #a03000; }"));
    m_resultLabel->show();
}

void DataExportDialog::addConcentrationsFields()
{
    // Appended first: making the row current shows its page, and treeCurrentItemChanged() accepts
    // only numbers up to the size of m_fields.
    appendField(createConcentrationField());
    m_treeWidget->setCurrentItem(m_fields.back().item.get());
}

// Shows the page, title and buttons of the current row. While m_updating is set, the tree and
// m_fields are being changed and the numbers may not match, so the signal is ignored. The
// heading's 0 leaves the page shown before.
void DataExportDialog::treeCurrentItemChanged(QTreeWidgetItem *current, QTreeWidgetItem *)
{
    if (m_updating || current == nullptr) {
        return;
    }
    const int position = current->data(0, Qt::UserRole).toInt();
    if (position == -1) {
        m_pages->setCurrentIndex(0);
        m_titleLabel->setText(QStringLiteral("Export settings"));
        for (QToolButton *button : {m_upButton, m_downButton, m_removeButton}) {
            button->hide();
        }
    } else if (position >= 1 && position <= m_fields.size()) {
        const FieldEntry &entry = m_fields[position - 1];
        // By widget and not by number: moving a field changes its place in m_fields but not in the
        // stack.
        m_pages->setCurrentWidget(entry.form->widget());
        m_titleLabel->setText(entry.title);
        for (QToolButton *button : {m_upButton, m_downButton, m_removeButton}) {
            button->show();
        }
    }
}

// Gives -1 for the general row, 0 for the heading or no current row, and the 1-based place for a
// field. Callers have to check the range before using it as an index.
int DataExportDialog::currentPosition() const
{
    const QTreeWidgetItem *item = m_treeWidget->currentItem();
    return item == nullptr ? 0 : item->data(0, Qt::UserRole).toInt();
}

void DataExportDialog::renumberFields()
{
    for (int i = 0; i < m_fields.size(); ++i) {
        m_fields[i].item->setData(0, Qt::UserRole, i + 1);
    }
}

// Moves the current field by step places. The general row gives i = -2 and the heading -1, both
// refused. At the ends the clamp gives the old place: the first of three moved up has i = 0 and
// target = 0, and nothing happens.
void DataExportDialog::moveField(int step)
{
    const int i = currentPosition() - 1;
    if (i < 0 || i >= m_fields.size()) {
        return;
    }
    const int target = std::clamp(i + step, 0, static_cast<int>(m_fields.size()) - 1);
    if (target == i) {
        return;
    }
    m_fields.move(i, target);
    // Taking out the current row makes the tree pick another one, which would flip the page for a
    // moment. The moved row is made current again before the flag is cleared, so the page on show
    // stays right.
    m_updating = true;
    QTreeWidgetItem *item = m_fields[target].item.get();
    m_fieldsItem->removeChild(item);
    // After the removal target is the final index in both directions. With A, B, C and B moved
    // down, i = 1 and target = 2: A and C are left, and B goes in at 2, behind them.
    m_fieldsItem->insertChild(target, item);
    renumberFields();
    m_treeWidget->setCurrentItem(item);
    m_updating = false;
}

void DataExportDialog::moveFieldUp()
{
    moveField(-1);
}

void DataExportDialog::moveFieldDown()
{
    moveField(1);
}

// The entry taken out lives until the end of the method, so its row and page still exist while the
// selection moves on. The rows are renumbered before that, as the new current row is looked up by
// its number.
void DataExportDialog::removeField()
{
    const int p = currentPosition();
    if (p < 1 || p > m_fields.size()) {
        return;
    }
    FieldEntry removed = m_fields.takeAt(p - 1);
    renumberFields();
    if (m_fields.isEmpty()) {
        m_treeWidget->setCurrentItem(m_generalItem);
    } else {
        // Selects the field before the removed one, or the new first one. Removing the third of
        // four gives index 1, the second field; removing the first gives -1, clamped to 0.
        const int next = std::clamp(p - 2, 0, static_cast<int>(m_fields.size()) - 1);
        m_treeWidget->setCurrentItem(m_fields[next].item.get());
    }
    m_fieldsItem->removeChild(removed.item.get());
    checkSetup();
}

// Signals of the tree are held back until rows and entries are both gone, since in between the
// numbers point to entries about to be deleted.
void DataExportDialog::removeAllFields()
{
    m_updating = true;
    for (const FieldEntry &entry : m_fields) {
        m_fieldsItem->removeChild(entry.item.get());
    }
    m_treeWidget->setCurrentItem(m_generalItem);
    m_fields.clear();
    m_updating = false;
    // The stack falls back to the general form; the title and buttons follow it.
    treeCurrentItemChanged(m_generalItem, nullptr);
    checkSetup();
}

void DataExportDialog::resetSetup()
{
    applySetup(QVariant());
}

// Checks once more, so that the decision rests on the present state and not on that of the last
// edit.
void DataExportDialog::runExport()
{
    checkSetup();
    if (!m_exportButton->isEnabled()) {
        return;
    }
    // Kept before the signal is sent: a directly connected receiver runs inside the emit and may
    // already show its result, which is then measured against this setup.
    m_exportedSetup = getSetup();
    emit requestExport(m_exportedSetup);
}

// Finds the field by sender(), so it works only as a slot of a form's signal. The tool tip is
// renewed with the text.
void DataExportDialog::updateFieldItemText()
{
    for (const FieldEntry &entry : m_fields) {
        if (entry.form->widget() == sender()) {
            entry.item->setText(0, entry.form->treeItemText());
            entry.item->setToolTip(0, entry.item->text(0));
            checkSetup();
            // The user is working on this page: it stays where it is, and a text grown too
            // long for the tree is whole in its tool tip.
            fitTreeToTexts(false);
            return;
        }
    }
}

// Returns the error text, or an empty string on success. The folder is remembered before writing,
// so after a failure the next file dialog still opens there.
QString DataExportDialog::saveSetupToFile(const QString &fileName)
{
    setupFolder = QFileInfo(fileName).absolutePath();
    try {
        ExportSetup::writeFile(fileName, getSetup());
    } catch (const ExportSetupError &e) {
        return e.message();
    }
    return {};
}

// Returns like saveSetupToFile(). The file is read completely before anything is applied: if
// reading fails, the setup in the dialog stays as it was.
QString DataExportDialog::loadSetupFromFile(const QString &fileName)
{
    setupFolder = QFileInfo(fileName).absolutePath();
    QVariant setup;
    try {
        setup = ExportSetup::readFile(fileName);
    } catch (const ExportSetupError &e) {
        return e.message();
    }
    applySetup(setup);
    return {};
}

void DataExportDialog::showMessage(const QString &text)
{
    QMessageBox::critical(this, QStringLiteral("Data export"), text, QMessageBox::Ok);
}

void DataExportDialog::saveSetup()
{
    const QString fileName = QFileDialog::getSaveFileName(
        this, QStringLiteral("Save data export settings"), setupFolder, kFilter);
    // An empty name means that the file dialog was cancelled.
    if (fileName.isEmpty()) {
        return;
    }
    const QString error = saveSetupToFile(fileName);
    if (!error.isEmpty()) {
        showMessage(error);
    }
}

void DataExportDialog::loadSetup()
{
    const QString fileName = QFileDialog::getOpenFileName(
        this, QStringLiteral("Load data export settings"), setupFolder, kFilter);
    if (fileName.isEmpty()) {
        return;
    }
    const QString error = loadSetupFromFile(fileName);
    if (!error.isEmpty()) {
        showMessage(error);
    }
}

#include "moc_data_export_dialog.cpp"
