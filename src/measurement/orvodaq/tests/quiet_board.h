#pragma once

// What the script hosts' tests give a script as its instrument: a board that does what it is
// asked and nothing, and the folder of the test packages.

#include "measurement/orvodaq/measurement_script.h"

#include <boost/numeric/ublas/vector.hpp>

#include <QLatin1String>
#include <QString>
#include <QVariantMap>

#include <cstddef>
#include <cstdint>

namespace OrvoDaqTest {

// A test package or script below the test data's scripts folder.
inline QString scriptFixture(const char *name)
{
    return QStringLiteral(TESSARO_TEST_DATA_DIR "/scripts/") + QLatin1String(name);
}

class QuietBoard : public Spectrometer::ScriptedInstrument
{
public:
    explicit QuietBoard(std::size_t parameters) : m_values(parameters, 0.0) {}

    void finishWarmUp() override {}
    void setAdcCoefs(int, Dravik::AdcCoefficients) override {}
    void setPidOutputLimits(int, double, double) override {}
    void setPidWarmUpRamp(int, bool, double) override {}
    void setFeedbackParameters(int, double, double, double, double) override {}
    void setCookie(int) override {}
    int cookie() override { return -2; }
    std::uint16_t setDigitalOutputs(std::uint16_t, std::uint16_t) override { return 0; }
    void setLcdMessage(const QByteArray &) override {}
    void setMeasurementsValid(bool) override {}
    const boost::numeric::ublas::vector<double> &parameterValues() const override
    {
        return m_values;
    }
    void setParameterValue(int, double) override {}
    double secondsSincePowerOn() const override { return 0.0; }
    QVariantMap configuration() const override { return {}; }
    void setConfiguration(const QVariantMap &) override {}

private:
    boost::numeric::ublas::vector<double> m_values;
};

} // namespace OrvoDaqTest
