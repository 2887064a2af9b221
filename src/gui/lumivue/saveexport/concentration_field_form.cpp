/*
 * Builds a page of widgets for one concentration field of the export setup and turns it into a
 * QVariantMap and back. settings() reads the map from the widgets; loadSettings() has ExportSetup
 * normalize a map and then sets the widgets, whose change signals switch the dependent ones on or
 * off. The spectrum kinds are checkable actions of a menu, keyed by hash, and code that ticks them
 * itself calls updateSpectraButtonText() afterwards. Changes of the ticks, the concentration type,
 * the decade scale and the boxes of the three parts are announced by treeItemTextChanged, so that
 * the owner can fetch treeItemText() again.
 */
#include "gui/lumivue/saveexport/concentration_field_form.h"

#include "data/export/export_setup.h"
#include "data/store/ui_info.h"
#include "gui/lumivue/saveexport/stored_choices.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFontMetrics>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSet>
#include <QSpinBox>
#include <QVBoxLayout>

#include <iterator>

namespace {

// A menu whose check boxes are ticked one after another: a tick leaves it open; other entries
// ("Select all") close it as usual.
class CheckListMenu final : public QMenu
{
public:
    using QMenu::QMenu;

protected:
    // QMenu closes itself in its own release handler, so a release over a tickable entry must not
    // reach the base class. Releases elsewhere go on to QMenu.
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (tickWithoutClosing(actionAt(event->pos()))) {
            return;
        }
        QMenu::mouseReleaseEvent(event);
    }
    // The same for the keyboard: Space, Return and Enter tick the highlighted entry and leave the
    // menu open; other keys, and these three on a plain entry, are left to QMenu.
    void keyPressEvent(QKeyEvent *event) override
    {
        const int key = event->key();
        if ((key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) &&
            tickWithoutClosing(activeAction())) {
            return;
        }
        QMenu::keyPressEvent(event);
    }

private:
    // Returns true when the action was ticked here and the event is used up. No action under the
    // pointer, a separator, a plain entry or a disabled one gives false, and the caller falls back
    // to QMenu.
    bool tickWithoutClosing(QAction *action)
    {
        if (action == nullptr || !action->isCheckable() || !action->isEnabled()) {
            return false;
        }
        // trigger() and not setChecked(): it flips the tick and also makes the menu emit
        // triggered, which is what renews the button's text.
        action->trigger();
        return true;
    }
};

// Room for the joined titles on the button; a longer text is elided, so many ticked spectra do not
// widen the form.
constexpr int kButtonTextWidthPx = 200;
constexpr int kTreeTextSpectra = 3;

// QFormLayout sets a buddy itself only for rows added with a plain string. The rows here pass a
// finished label, so the buddy has to be set by hand.
QLabel *buddyLabel(const char *text, QWidget *buddy, QWidget *parent)
{
    auto *label = new QLabel(QString::fromUtf8(text), parent);
    label->setBuddy(buddy);
    return label;
}

} // namespace

// The order matters: the widgets and the spectrum actions come first, then the connections, and
// loadSettings() last, because it writes to the widgets and relies on their signals to update the
// dependent ones.
ConcentrationFieldForm::ConcentrationFieldForm(std::shared_ptr<UiInfo> uiInfo, QWidget *parent)
    : QWidget(parent), m_uiInfo(std::move(uiInfo))
{
    setWindowTitle(QStringLiteral("Form"));
    resize(613, 688);
    auto *layout = new QVBoxLayout(this);

    auto *top = new QFormLayout;
    m_spectraButton = new QPushButton(this);
    m_spectraButton->setObjectName(QStringLiteral("spectraButton"));
    m_spectraButton->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    top->addRow(buddyLabel("Spectra:", m_spectraButton, this), m_spectraButton);
    // The texts are for the user alone. settings() stores the item data, and typeComboChanged()
    // compares it with "mass", so a text can be reworded without touching stored setups, but the
    // two lists must stay in the same order.
    m_concentrationTypeComboBox = storedChoiceBox(
        this,
        {QStringLiteral("Number concentration"), QStringLiteral("Diameter concentration"),
         QStringLiteral("Surface concentration"), QStringLiteral("Volume concentration"),
         QStringLiteral("Mass concentration")},
        ExportSetup::concentrationTypes());
    m_concentrationTypeComboBox->setObjectName(QStringLiteral("concentrationTypeComboBox"));
    top->addRow(buddyLabel("Concentration type:", m_concentrationTypeComboBox, this),
                m_concentrationTypeComboBox);
    // Keeps Qt's default range of 0 to 99.99 with two decimals: a density of 1.234 set here is
    // held, and given back by settings(), as 1.23.
    m_densitySpinBox = new QDoubleSpinBox(this);
    m_densitySpinBox->setObjectName(QStringLiteral("densitySpinBox"));
    m_densityUnitLabel = new QLabel(QStringLiteral("g/cm³"), this);
    m_densityUnitLabel->setObjectName(QStringLiteral("densityUnitLabel"));
    m_densityUnitLabel->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    auto *densityRow = new QHBoxLayout;
    densityRow->addWidget(m_densitySpinBox);
    densityRow->addWidget(m_densityUnitLabel);
    m_densityLabel = buddyLabel("Material density:", m_densitySpinBox, this);
    m_densityLabel->setObjectName(QStringLiteral("densityLabel"));
    top->addRow(m_densityLabel, densityRow);
    layout->addLayout(top);

    auto *line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Raised);
    layout->addWidget(line);
    m_totalConcentrationCheckBox = new QCheckBox(QStringLiteral("Total concentration"), this);
    m_totalConcentrationCheckBox->setObjectName(QStringLiteral("totalConcentrationCheckBox"));
    layout->addWidget(m_totalConcentrationCheckBox);

    m_decadeGroupBox = new QGroupBox(QStringLiteral("Fractions per decade"), this);

    m_decadeGroupBox->setObjectName(QStringLiteral("decadeGroupBox"));
    // The check mark of the group is the stored decade_fractions_enabled; unchecking it also
    // disables the widgets inside, whose values settings() still stores.
    m_decadeGroupBox->setCheckable(true);
    auto *decadeLayout = new QFormLayout(m_decadeGroupBox);
    decadeLayout->setRowWrapPolicy(QFormLayout::WrapLongRows);
    m_decadeSpinBox = new QSpinBox(m_decadeGroupBox);
    m_decadeSpinBox->setObjectName(QStringLiteral("decadeSpinBox"));
    // A decade cannot be cut into zero parts. The upper end stays at the spin box's default of 99.
    m_decadeSpinBox->setMinimum(1);
    decadeLayout->addRow(buddyLabel("Fraction per decade:", m_decadeSpinBox, m_decadeGroupBox),
                         m_decadeSpinBox);
    // Two of the four scales have a range of their own. decadeScaleComboChanged() knows them by
    // the "_custom" ending of their stored value, not by their place in the list.
    m_decadeScaleTypeComboBox = storedChoiceBox(
        m_decadeGroupBox,
        {QStringLiteral("Diameter scale (nm)"), QStringLiteral("Mobility scale (cm²/V/s)"),
         QStringLiteral("Diameter scale (nm), custom range"),
         QStringLiteral("Mobility scale (cm²/V/s), custom range")},
        ExportSetup::decadeScales());
    m_decadeScaleTypeComboBox->setObjectName(QStringLiteral("decadeScaleTypeComboBox"));
    decadeLayout->addRow(buddyLabel("Fraction scale:", m_decadeScaleTypeComboBox, m_decadeGroupBox),
                         m_decadeScaleTypeComboBox);
    // Wider than the default 0 to 99.99: a range above 100 nm and small mobilities must fit.
    for (QDoubleSpinBox **box : {&m_fromScaleSpinBox, &m_toScaleSpinBox}) {
        *box = new QDoubleSpinBox(m_decadeGroupBox);
        (*box)->setDecimals(ExportSetup::kDecadeLimitDecimals);
        (*box)->setRange(0.0, ExportSetup::kMaxDecadeLimit);
    }
    m_fromScaleSpinBox->setObjectName(QStringLiteral("fromScaleSpinBox"));
    m_toScaleSpinBox->setObjectName(QStringLiteral("toScaleSpinBox"));
    m_fromScaleLabel = buddyLabel("From:", m_fromScaleSpinBox, m_decadeGroupBox);
    m_fromScaleLabel->setObjectName(QStringLiteral("fromScaleLabel"));
    decadeLayout->addRow(m_fromScaleLabel, m_fromScaleSpinBox);
    m_toScaleLabel = buddyLabel("To:", m_toScaleSpinBox, m_decadeGroupBox);
    m_toScaleLabel->setObjectName(QStringLiteral("toScaleLabel"));
    decadeLayout->addRow(m_toScaleLabel, m_toScaleSpinBox);
    layout->addWidget(m_decadeGroupBox);

    m_customFractionsGroupBox = new QGroupBox(QStringLiteral("Custom fractions"), this);

    m_customFractionsGroupBox->setObjectName(QStringLiteral("customFractionsGroupBox"));
    m_customFractionsGroupBox->setCheckable(true);
    auto *customLayout = new QVBoxLayout(m_customFractionsGroupBox);
    auto *customTop = new QFormLayout;
    m_customScaleComboBox =
        storedChoiceBox(m_customFractionsGroupBox,
                        {QStringLiteral("Diameter (nm)"), QStringLiteral("Mobility (cm²/V/s)")},
                        ExportSetup::customScales());
    m_customScaleComboBox->setObjectName(QStringLiteral("customScaleComboBox"));
    customTop->addRow(buddyLabel("Scale:", m_customScaleComboBox, m_customFractionsGroupBox),
                      m_customScaleComboBox);
    customLayout->addLayout(customTop);
    m_customFractionsTextEdit = new QPlainTextEdit(m_customFractionsGroupBox);
    m_customFractionsTextEdit->setObjectName(QStringLiteral("customFractionsTextEdit"));
    m_customFractionsTextEdit->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    customLayout->addWidget(m_customFractionsTextEdit);
    auto *hint = new QLabel(QStringLiteral("Give any number of fraction limits on one or more "
                                           "lines.\nLimits should be separated by spaces: e.g. "
                                           "\"1 3 10\""),
                            m_customFractionsGroupBox);
    QFont italic = hint->font();
    italic.setItalic(true);
    hint->setFont(italic);
    // Not wrapped: the text breaks its own lines, and a wrapped label inside the dialog's page
    // stack got too little height and lost its last line.
    hint->setWordWrap(false);
    customLayout->addWidget(hint);
    layout->addWidget(m_customFractionsGroupBox);
    layout->addStretch(1);

    // In the order of the layout from top to bottom. A widget added to the form needs its place
    // here too.
    QWidget *order[] = {m_spectraButton,           m_concentrationTypeComboBox,
                        m_densitySpinBox,          m_totalConcentrationCheckBox,
                        m_decadeGroupBox,          m_decadeSpinBox,
                        m_decadeScaleTypeComboBox, m_fromScaleSpinBox,
                        m_toScaleSpinBox,          m_customFractionsGroupBox,
                        m_customScaleComboBox,     m_customFractionsTextEdit};
    // setTabOrder() links two widgets at a time, so the pairs have to be set from first to last:
    // (0, 1), then (1, 2), up to (10, 11).
    for (std::size_t i = 1; i < std::size(order); ++i) {
        setTabOrder(order[i - 1], order[i]);
    }

    // The combo boxes signal only a change of index, so a box that loadSettings() leaves on its
    // present entry would never set these. They start disabled, which fits a type other than mass
    // and a scale without custom range. The casts give the braced list one element type.
    for (QWidget *w :
         {static_cast<QWidget *>(m_densityLabel), static_cast<QWidget *>(m_densitySpinBox),
          static_cast<QWidget *>(m_densityUnitLabel), static_cast<QWidget *>(m_fromScaleLabel),
          static_cast<QWidget *>(m_fromScaleSpinBox), static_cast<QWidget *>(m_toScaleLabel),
          static_cast<QWidget *>(m_toScaleSpinBox)}) {
        w->setEnabled(false);
    }

    auto *menu = new CheckListMenu(this);
    QAction *all = menu->addAction(QStringLiteral("Select all"));
    all->setData(1);
    connect(all, &QAction::triggered, this, &ConcentrationFieldForm::selectAllSpectra);
    QAction *none = menu->addAction(QStringLiteral("Select none"));
    none->setData(0);
    connect(none, &QAction::triggered, this, &ConcentrationFieldForm::deselectAllSpectra);
    menu->addSeparator();
    // The menu shows the kinds in the order of sortedSpectra(), whereas m_spectrumActions is a
    // QMap and runs through them by hash. Loops over the map therefore do not follow the menu.
    for (const UiInfo::SpectrumKind &kind : m_uiInfo->sortedSpectra()) {
        auto *action = new QAction(m_uiInfo->spectrumTitle(kind), this);
        action->setCheckable(true);
        // settings() reads the hash back from here; it is what a setup stores, as titles are only
        // for display.
        action->setData(kind->hash);
        menu->addAction(action);
        m_spectrumActions.insert(kind->hash, action);
    }
    m_spectraButton->setMenu(menu);
    // Emitted for each triggered entry, ticks included. setChecked() does not cause it, which is
    // why the methods that set ticks from code renew the text themselves.
    connect(menu, &QMenu::triggered, this, &ConcentrationFieldForm::updateSpectraButtonText);
    updateSpectraButtonText();

    connect(m_concentrationTypeComboBox, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &ConcentrationFieldForm::typeComboChanged);
    connect(m_decadeScaleTypeComboBox, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &ConcentrationFieldForm::decadeScaleComboChanged);
    // Signal to signal: the text in the tree names neither the total nor the fractions, but the
    // owner of the page takes the same signal as a cue to check the setup again.
    connect(m_totalConcentrationCheckBox, &QCheckBox::toggled, this,
            &ConcentrationFieldForm::treeItemTextChanged);
    connect(m_decadeGroupBox, &QGroupBox::toggled, this,
            &ConcentrationFieldForm::treeItemTextChanged);
    connect(m_customFractionsGroupBox, &QGroupBox::toggled, this,
            &ConcentrationFieldForm::treeItemTextChanged);
    // An invalid variant has no keys, so the page starts with the defaults of normalizedField(),
    // the same way as it takes a stored field.
    loadSettings(QVariant());
}

// Values of switched-off parts are stored as well, such as the density while the type is not mass,
// so they are still there when the part is switched on again. The hashes come out in the order of
// the map and not of ticking: equal ticks give equal lists, which a comparison of two setups
// relies on.
QVariant ConcentrationFieldForm::settings() const
{
    QVariantList spectra;
    for (QAction *action : m_spectrumActions) {
        if (action->isChecked()) {
            spectra.append(action->data().toString());
        }
    }
    return QVariantMap{
        {QStringLiteral("type"), ExportSetup::kConcentrationType},
        {QStringLiteral("spectra"), spectra},
        {QStringLiteral("concentration_type"), m_concentrationTypeComboBox->currentData()},
        {QStringLiteral("material_density"), m_densitySpinBox->value()},
        {QStringLiteral("total_concentration_enabled"), m_totalConcentrationCheckBox->isChecked()},
        {QStringLiteral("decade_fractions_enabled"), m_decadeGroupBox->isChecked()},
        {QStringLiteral("decade_fractions_number"), m_decadeSpinBox->value()},
        {QStringLiteral("decade_fractions_scale"), m_decadeScaleTypeComboBox->currentData()},
        {QStringLiteral("decade_fractions_from"), m_fromScaleSpinBox->value()},
        {QStringLiteral("decade_fractions_to"), m_toScaleSpinBox->value()},
        {QStringLiteral("custom_fractions_enabled"), m_customFractionsGroupBox->isChecked()},
        {QStringLiteral("custom_fractions_scale"), m_customScaleComboBox->currentData()},
        {QStringLiteral("custom_fractions_data"), m_customFractionsTextEdit->toPlainText()}};
}

// Replaces the whole state of the page. Widgets that change on the way emit their signals, so
// treeItemTextChanged can come several times, some of them while the page is half loaded.
void ConcentrationFieldForm::loadSettings(const QVariant &field)
{
    // Gets the hashes this form has actions for, so that spectra the data lack are dropped. The
    // lookup below depends on it: value() returns a null pointer for a hash that is not in the
    // map.
    const QVariantMap map = ExportSetup::normalizedField(field, m_spectrumActions.keys());
    // Cleared first, or ticks from before would be added to those of the loaded field.
    for (QAction *action : m_spectrumActions) {
        action->setChecked(false);
    }
    for (const QString &hash : map.value(QStringLiteral("spectra")).toStringList()) {
        m_spectrumActions.value(hash)->setChecked(true);
    }
    // setChecked() does not make the menu emit triggered, so the button's text would otherwise
    // stay as it was.
    updateSpectraButtonText();
    selectStored(m_concentrationTypeComboBox,
                 map.value(QStringLiteral("concentration_type")).toString());
    m_densitySpinBox->setValue(map.value(QStringLiteral("material_density")).toDouble());
    m_totalConcentrationCheckBox->setChecked(
        map.value(QStringLiteral("total_concentration_enabled")).toBool());
    m_decadeGroupBox->setChecked(map.value(QStringLiteral("decade_fractions_enabled")).toBool());
    selectStored(m_decadeScaleTypeComboBox,
                 map.value(QStringLiteral("decade_fractions_scale")).toString());
    m_decadeSpinBox->setValue(map.value(QStringLiteral("decade_fractions_number")).toInt());
    m_fromScaleSpinBox->setValue(map.value(QStringLiteral("decade_fractions_from")).toDouble());
    m_toScaleSpinBox->setValue(map.value(QStringLiteral("decade_fractions_to")).toDouble());
    m_customFractionsGroupBox->setChecked(
        map.value(QStringLiteral("custom_fractions_enabled")).toBool());
    selectStored(m_customScaleComboBox,
                 map.value(QStringLiteral("custom_fractions_scale")).toString());
    m_customFractionsTextEdit->setPlainText(
        map.value(QStringLiteral("custom_fractions_data")).toString());
}

// The map yields the titles by hash, an order that means nothing to the user, hence the sort.
// Being case-sensitive, it puts "Zeta" before "alpha".
QStringList ConcentrationFieldForm::checkedSpectrumTitles() const
{
    QStringList titles;
    for (QAction *action : m_spectrumActions) {
        if (action->isChecked()) {
            titles.append(action->text());
        }
    }
    titles.sort(Qt::CaseSensitive);
    return titles;
}

// Names at most three spectra: with A to E ticked and the type mass the text is "mass: A, B, C,
// ...", and with none ticked "mass: no spectra".
QString ConcentrationFieldForm::treeItemText() const
{
    QStringList titles = checkedSpectrumTitles();
    if (titles.size() > kTreeTextSpectra) {
        titles = titles.mid(0, kTreeTextSpectra);
        titles.append(QStringLiteral("..."));
    }
    const QString spectra =
        titles.isEmpty() ? QStringLiteral("no spectra") : titles.join(QStringLiteral(", "));
    // Both values go into one arg() call, which fills the places in a single pass: a "%2" inside a
    // spectrum title is left as it is. Chained calls would replace it.
    return QStringLiteral("%2: %1").arg(spectra,
                                        m_concentrationTypeComboBox->currentData().toString());
}

// The density counts for mass only. An index of -1 has no data and so disables the density too;
// its value is kept either way.
void ConcentrationFieldForm::typeComboChanged(int index)
{
    const bool mass =
        m_concentrationTypeComboBox->itemData(index).toString() == QLatin1String("mass");
    m_densityLabel->setEnabled(mass);
    m_densitySpinBox->setEnabled(mass);
    m_densityUnitLabel->setEnabled(mass);
    emit treeItemTextChanged();
}

// Works on the ending, so further custom scales need no change here as long as their stored value
// ends in "_custom".
void ConcentrationFieldForm::decadeScaleComboChanged(int index)
{
    const bool custom = m_decadeScaleTypeComboBox->itemData(index).toString().endsWith(
        QLatin1String("_custom"), Qt::CaseSensitive);
    m_fromScaleLabel->setEnabled(custom);
    m_fromScaleSpinBox->setEnabled(custom);
    m_toScaleLabel->setEnabled(custom);
    m_toScaleSpinBox->setEnabled(custom);
    emit treeItemTextChanged();
}

// Joins all the ticked titles, unlike the tree text with its three, and cuts them to the width the
// button has room for, measured in the button's own font. It emits the signal even if the text
// came out the same.
void ConcentrationFieldForm::updateSpectraButtonText()
{
    const QStringList titles = checkedSpectrumTitles();
    const QString text =
        titles.isEmpty() ? QStringLiteral("None selected") : titles.join(QStringLiteral(", "));
    m_spectraButton->setText(
        QFontMetrics(m_spectraButton->font()).elidedText(text, Qt::ElideRight, kButtonTextWidthPx));
    emit treeItemTextChanged();
}

// The actions' toggled signals are not connected, so the loop is silent and the text is renewed
// once at the end instead of once for each spectrum.
void ConcentrationFieldForm::selectAllSpectra()
{
    for (QAction *action : m_spectrumActions) {
        action->setChecked(true);
    }
    updateSpectraButtonText();
}

void ConcentrationFieldForm::deselectAllSpectra()
{
    for (QAction *action : m_spectrumActions) {
        action->setChecked(false);
    }
    updateSpectraButtonText();
}

#include "moc_concentration_field_form.cpp"
