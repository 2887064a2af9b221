/*
 * Builds a settings window from five radio groups and a slider, and turns each user choice into a
 * typed signal. Button ids carry the meaning in both directions: setters cast a value to an id and
 * check that button, and the slots cast the clicked id back to the enum or flag that goes out. The
 * radio setters stay silent because the groups are connected through idClicked, which programmatic
 * checking doesn't trigger. Losing activation closes the window, hiding it stores its geometry,
 * and the next show puts that geometry back.
 */
#include "gui/recordviews/spectra_view_dialog.h"

#include <QButtonGroup>
#include <QEvent>
#include <QFormLayout>
#include <QRadioButton>
#include <QSlider>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace RecordViews {

namespace {

// Describes one radio button. The id is the number the slots later cast back, so it must equal the
// enum's value, or 0 and 1 for a flag.
struct RadioSpec
{
    const char *objectName;
    const char *text;
    int id;
};

// One radio button per entry, stacked in a box that becomes the form row's field.
QButtonGroup *addGroup(QWidget *owner, QFormLayout *form, const QString &label,
                       std::initializer_list<RadioSpec> buttons, bool spacerAfter)
{
    // All radio buttons share the dialog as parent, and Qt makes such siblings exclude each other.
    // Giving each row its own group keeps a choice in one row from clearing another row.
    auto *group = new QButtonGroup(owner);
    group->setExclusive(true);
    auto *box = new QVBoxLayout;
    for (const RadioSpec &spec : buttons) {
        auto *radio = new QRadioButton(QString::fromUtf8(spec.text), owner);
        radio->setObjectName(QString::fromLatin1(spec.objectName));
        group->addButton(radio, spec.id);
        box->addWidget(radio);
    }
    form->addRow(label, box);
    if (spacerAfter) {
        form->addItem(new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Fixed));
    }
    return group;
}

// Checks the button of the id; with no such button none is checked.
void checkId(QButtonGroup *group, int id)
{
    if (QAbstractButton *button = group->button(id)) {
        button->setChecked(true);
        return;
    }
    // Reached when no button has the id: a concentration type with value 1, for example, has none,
    // as the ids there are 0, 2, 3 and 4. An exclusive group refuses to uncheck its checked
    // button, so exclusivity is lifted for that one call and then restored.
    if (QAbstractButton *checked = group->checkedButton()) {
        group->setExclusive(false);
        checked->setChecked(false);
        group->setExclusive(true);
    }
}

} // namespace

// Creates the groups first, then checks the defaults, and connects last. The defaults are density,
// number, logarithmic, auto axis and single plot; the slider stays at its minimum, 0.
SpectraViewDialog::SpectraViewDialog(QWidget *parent) : QWidget(parent, Qt::Dialog)
{
    setObjectName(QStringLiteral("RecordViews__SpectraViewDialog"));
    setWindowTitle(QStringLiteral("Distribution plot settings"));
    resize(358, 447);

    auto *form = new QFormLayout(this);
    form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    m_distributionGroup = addGroup(this, form, QStringLiteral("Distribution type:"),
                                   {{"densityDistrRadio", "Density distribution", 0},
                                    {"fractionDistrRadio", "Fraction distribution", 1}},
                                   true);
    // The ids skip 1, so they are not positions in the list. Reordering the buttons is harmless,
    // renumbering them changes the type that is emitted.
    m_concentrationGroup = addGroup(this, form, QStringLiteral("Concentration type:"),
                                    {{"numberConcRadio", "Number", 0},
                                     {"diameterConcRadio", "Diameter", 2},
                                     {"surfaceConcRadio", "Surface", 3},
                                     {"volumeConcRadio", "Volume", 4}},
                                    true);
    m_verticalScaleGroup =
        addGroup(this, form, QStringLiteral("Vertical scale:"),
                 {{"linRadio", "Linear", 0}, {"logRadio", "Logarithmic", 1}}, true);
    // Auto needs an id that no scale uses and that is not -1, because addButton takes -1 as a
    // request to assign an id itself.
    m_horizontalGroup = addGroup(this, form, QStringLiteral("Horizontal quantity:"),
                                 {{"autoAxisRadio", "Auto", kAutoAxisId},
                                  {"diameterAxisRadio", "Diameter", 2},
                                  {"mobilityAxisRadio", "Mobility", 0}},
                                 true);
    m_layoutGroup = addGroup(this, form, QStringLiteral("Layout:"),
                             {{"plotsSingleRadio", "Single plot", 1},
                              {"plotsSeparateRadio", "Separate plots for spectra", 0}},
                             false);
    form->addItem(new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Fixed));

    m_smoothingSlider = new QSlider(Qt::Horizontal, this);
    m_smoothingSlider->setObjectName(QStringLiteral("smoothingSlider"));
    // Steps are tenths: 0 to 20 stands for coefficients from 0.0 to 2.0, with a tick every 0.5.
    m_smoothingSlider->setRange(0, 20);
    m_smoothingSlider->setTickPosition(QSlider::TicksBelow);
    m_smoothingSlider->setTickInterval(5);
    form->addRow(QStringLiteral("Smoothing:"), m_smoothingSlider);

    checkId(m_distributionGroup, 0);
    checkId(m_concentrationGroup, 0);
    checkId(m_verticalScaleGroup, 1);
    checkId(m_horizontalGroup, kAutoAxisId);
    checkId(m_layoutGroup, 1);

    const auto clicked = &QButtonGroup::idClicked;
    connect(m_distributionGroup, clicked, this, &SpectraViewDialog::distributionTypeComboChanged);
    // The name is shared by this int slot and the signal taking a ConcentrationType, so the
    // overload has to be picked explicitly.
    connect(m_concentrationGroup, clicked, this,
            qOverload<int>(&SpectraViewDialog::verticalQuantityChanged));
    connect(m_verticalScaleGroup, clicked, this, &SpectraViewDialog::verticalScaleLogComboChanged);
    connect(m_horizontalGroup, clicked, this, &SpectraViewDialog::horizontalQuantityComboChanged);
    connect(m_layoutGroup, clicked, this, &SpectraViewDialog::singlePlotComboChanged);
    // Unlike idClicked, valueChanged follows every change of the value, whether it comes from
    // dragging or from setValue.
    connect(m_smoothingSlider, &QSlider::valueChanged, this,
            &SpectraViewDialog::smoothingSliderChanged);
}

void SpectraViewDialog::setConcentrationType(SpectMath::ConcentrationType type)
{
    checkId(m_concentrationGroup, static_cast<int>(type));
}

// With autoscale on, the scale is ignored and Auto is checked. Otherwise a scale other than 0 or 2
// leaves the row without a checked button.
void SpectraViewDialog::setHorizontalQuantity(bool autoscale, SpectMath::DistributionScale scale)
{
    checkId(m_horizontalGroup, autoscale ? kAutoAxisId : static_cast<int>(scale));
}

void SpectraViewDialog::setVerticalScaleLog(bool log)
{
    checkId(m_verticalScaleGroup, log ? 1 : 0);
}

void SpectraViewDialog::setDistributionType(SpectMath::DistributionType type)
{
    checkId(m_distributionGroup, static_cast<int>(type));
}

// The cast drops anything below a tenth and the slider clamps to its range: 1.25 becomes 12, which
// reads back as 1.2, and 3.0 becomes 20.
void SpectraViewDialog::setSmoothingCoef(double coef)
{
    m_smoothingSlider->setValue(static_cast<int>(coef * 10.0));
}

void SpectraViewDialog::setSinglePlot(bool single)
{
    checkId(m_layoutGroup, single ? 1 : 0);
}

void SpectraViewDialog::verticalScaleLogComboChanged(int index)
{
    emit verticalScaleLogChanged(index != 0);
}

// The sign separates the two cases: Auto has the group's one negative id, and the other ids are
// scale values.
void SpectraViewDialog::horizontalQuantityComboChanged(int index)
{
    if (index < 0) {
        // The view keeps its fixed quantity for later; the scale is not read.
        emit horizontalQuantityChanged(true, SpectMath::DistributionScale::Radius);
        return;
    }
    emit horizontalQuantityChanged(false, static_cast<SpectMath::DistributionScale>(index));
}

void SpectraViewDialog::verticalQuantityChanged(int type)
{
    emit verticalQuantityChanged(static_cast<SpectMath::ConcentrationType>(type));
}

void SpectraViewDialog::distributionTypeComboChanged(int index)
{
    emit distributionTypeChanged(static_cast<SpectMath::DistributionType>(index));
}

void SpectraViewDialog::smoothingSliderChanged(int value)
{
    emit smoothingCoefChanged(value * 0.1);
}

void SpectraViewDialog::singlePlotComboChanged(int index)
{
    emit singlePlotChanged(index != 0);
}

void SpectraViewDialog::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // ActivationChange arrives both on gaining and on losing activation, so the second test is
    // needed; without it the window would close as soon as it became active.
    if (event->type() == QEvent::ActivationChange && !isActiveWindow()) {
        close();
    }
}

void SpectraViewDialog::hideEvent(QHideEvent *event)
{
    // Both geometry() and setGeometry() leave out the window frame, so repeated hiding and showing
    // doesn't shift the window by the frame's size.
    m_savedGeometry = geometry();
    QWidget::hideEvent(event);
}

void SpectraViewDialog::showEvent(QShowEvent *event)
{
    // The rectangle is null until the first hide, so the first show keeps the size set in the
    // constructor.
    if (!m_savedGeometry.isNull()) {
        setGeometry(m_savedGeometry);
    }
    QWidget::showEvent(event);
}

} // namespace RecordViews

#include "moc_spectra_view_dialog.cpp"
