#pragma once

// A spin box for values over many decades: the arrows step by a fixed number of steps per
// decade (multiplying by 10^(1/n)), and the user may type any number.

#include <QAbstractSpinBox>

#include <limits>

class QDoubleValidator;

// base x 10^(offset / stepsPerDecade); a negative base steps towards larger values as well.
[[nodiscard]] double expStepValue(double base, int offset, int stepsPerDecade);

class ExpSpinBox : public QAbstractSpinBox
{
    Q_OBJECT
    Q_PROPERTY(double value READ value WRITE setValue NOTIFY valueChanged USER true)

public:
    explicit ExpSpinBox(QWidget *parent = nullptr);

    [[nodiscard]] double value() const { return m_value; }

    // Significant digits and QString::number format of the text; the text is not rewritten.
    void setPrecision(int precision) { m_precision = precision; }
    void setFormatChar(char format) { m_formatChar = format; }
    // Restarts stepping from the current value; n < 1 is ignored.
    void setStepsPerDecade(int n);
    // The width of this text is added to the size hint.
    void setWidthText(const QString &text);
    // For limits of a log scale: typed or stepped values must then be above zero. Non-finite
    // numbers are never taken from the user.
    void setPositiveOnly(bool on) { m_positiveOnly = on; }

    [[nodiscard]] QSize sizeHint() const override;
    QValidator::State validate(QString &input, int &pos) const override;
    void fixup(QString &input) const override;
    void stepBy(int steps) override;

signals:
    void valueChanged(double v);

public slots:
    // With changeBase, stepping restarts from v.
    void setValue(double v, bool changeBase);
    void setValue(double v);
    void textEdited(const QString &text);

protected:
    [[nodiscard]] StepEnabled stepEnabled() const override;
    // Empty on purpose: the base class would rewrite the text the user typed.
    void showEvent(QShowEvent *event) override;

private:
    [[nodiscard]] bool accepts(double v) const;

    double m_value = 1.0;
    double m_shownValue = std::numeric_limits<double>::quiet_NaN();
    double m_stepBase = 1.0;
    int m_stepOffset = 0;
    bool m_updating = false;
    QDoubleValidator *m_validator = nullptr; // child of the spin box
    int m_stepsPerDecade = 10;
    int m_precision = 2;
    char m_formatChar = 'g';
    int m_width = 0;
    bool m_positiveOnly = false;
};
