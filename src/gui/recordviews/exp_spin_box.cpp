/*
 * Turns arrow clicks, typed text and setValue calls into one value and one text. A step is
 * computed from a base value and a step count rather than from the last result, so rounding does
 * not add up over many clicks. Both stepBy and textEdited pass a candidate through accepts before
 * setValue stores it, emits valueChanged and, if needed, rewrites the text.
 */
#include "gui/recordviews/exp_spin_box.h"

#include <QDoubleValidator>
#include <QFontMetrics>
#include <QLineEdit>

#include <cmath>

double expStepValue(double base, int offset, int stepsPerDecade)
{
    // A negative base needs the opposite exponent: with 10 steps per decade, ten steps up take 1
    // to 10, but -1 to -0.1.
    const double perDecade = base < 0 ? -stepsPerDecade : stepsPerDecade;
    return std::pow(10.0, offset / perDecade) * base;
}

ExpSpinBox::ExpSpinBox(QWidget *parent)
    : QAbstractSpinBox(parent), m_validator(new QDoubleValidator(this))
{
    connect(lineEdit(), &QLineEdit::textEdited, this, &ExpSpinBox::textEdited);
    setValue(1.0, true);
    m_width = fontMetrics().horizontalAdvance(QStringLiteral("1.000e00"));
    updateGeometry();
}

void ExpSpinBox::setStepsPerDecade(int n)
{
    // Steps are counted modulo this number, so it must be at least one.
    if (n == m_stepsPerDecade || n < 1) {
        return;
    }
    m_stepsPerDecade = n;
    m_stepOffset = 0;
    m_stepBase = m_value;
}

void ExpSpinBox::setWidthText(const QString &text)
{
    m_width = fontMetrics().horizontalAdvance(text);
    updateGeometry();
}

bool ExpSpinBox::accepts(double v) const
{
    return std::isfinite(v) && v >= m_validator->bottom() && v <= m_validator->top() &&
           (!m_positiveOnly || v > 0.0);
}

void ExpSpinBox::setValue(double v, bool changeBase)
{
    if (m_value != v && !(std::isnan(m_value) && std::isnan(v))) {
        m_value = v;
        if (changeBase) {
            m_stepOffset = 0;
            m_stepBase = v;
        }
        emit valueChanged(v);
    }
    // Compared separately from m_value: the initial NaN differs from every number, so the
    // constructor's setValue(1.0) writes the text although m_value is already 1.0.
    if (m_shownValue != v) {
        m_shownValue = v;
        m_updating = true;
        lineEdit()->setText(QString::number(v, m_formatChar, m_precision));
        m_updating = false;
    }
}

void ExpSpinBox::setValue(double v)
{
    setValue(v, true);
}

void ExpSpinBox::textEdited(const QString &text)
{
    if (m_updating) {
        return;
    }
    bool ok = false;
    const double number = text.toDouble(&ok);
    if (ok && accepts(number)) {
        // The typed text stays as the user wrote it.
        m_shownValue = number;
        setValue(number, true);
    }
}

QValidator::State ExpSpinBox::validate(QString &input, int &pos) const
{
    if (m_updating) {
        return QValidator::Acceptable;
    }
    return m_validator->validate(input, pos);
}

void ExpSpinBox::fixup(QString &input) const
{
    input = input.isEmpty() ? QStringLiteral("1.0") : QString::number(m_shownValue, 'g', 6);
}

void ExpSpinBox::stepBy(int steps)
{
    const int n = m_stepOffset + steps;
    const double next = expStepValue(m_stepBase, n, m_stepsPerDecade);
    if (!accepts(next)) {
        return;
    }
    // After a whole number of decades the result becomes the new base and the count returns to
    // zero.
    if (n % m_stepsPerDecade == 0) {
        setValue(next, true);
    } else {
        m_stepOffset = n;
        setValue(next, false);
    }
}

QAbstractSpinBox::StepEnabled ExpSpinBox::stepEnabled() const
{
    // Both arrows stay enabled; stepBy itself ignores a step whose result is not accepted.
    return StepUpEnabled | StepDownEnabled;
}

void ExpSpinBox::showEvent(QShowEvent *) {}

QSize ExpSpinBox::sizeHint() const
{
    return QAbstractSpinBox::sizeHint() + QSize(m_width, 0);
}

#include "moc_exp_spin_box.cpp"
