#pragma once

// Joins an Orvo driver with its measurement-script host. The driver calls the hooks through
// ScriptHooks; the script API acts on the driver through ScriptedInstrument. The driver's own
// script slots and device operations are defined in the matching .cpp.

#include "measurement/orvodaq/client_scripts.h"
#include "measurement/orvodaq/measurement_script.h"
#include "measurement/orvodaq/orvodaq_instrument.h"
#include "measurement/orvodaq/script_hooks.h"

#include "toval/logger.h"

#include <QByteArray>
#include <QHash>
#include <QPointer>
#include <QString>

namespace Spectrometer {

class OrvoDaqScriptBinding final : public ScriptHooks, public ScriptedInstrument
{
public:
    // Makes the host over the driver's package, with the driver's name lists.
    explicit OrvoDaqScriptBinding(OrvoDaqInstrument &driver);
    ~OrvoDaqScriptBinding() override;

    MeasurementScript &script() { return m_script; }
    // The interpreters of remote clients, made on first use on the calling thread (the
    // driver's), with what they may reach of the setup as it stands.
    ClientScripts &clients();
    // The budget of each hook call, the setup's and the clients', and of the setup's chunks
    // (the user script, the driver's runScript).
    void setHookBudget(std::chrono::milliseconds budget);
    // Says when a client's hook comes to stand in for a hook the setup's script has, and when
    // it stops doing so (the setup's own is then called again). Called at every tick and after
    // every client's script; a no-op while no client's hook stands.
    void noteStandIns();

    // The hooks run only while a Lua state exists; without one they do nothing, and the
    // scheduler reports the missing state once.
    void initialize() override;
    void stopCoroutines() override;
    void resumeCoroutines(const Toval::ClockReading &now) override;
    void onMeasurementStart(const Toval::ClockReading &now, bool warmingUp) override;
    void onOpmodeChange(const Toval::ClockReading &now, const QString &previous,
                        const QString &next) override;
    void onRawRecord(boost::numeric::ublas::vector<double> &diagnostics) override;
    void onBlockRecord(const Spectrometer::FullRecordPointer &record) override;

    void finishWarmUp() override;
    void setAdcCoefs(int channel, Dravik::AdcCoefficients coefficients) override;
    void setPidOutputLimits(int channel, double lower, double upper) override;
    void setPidWarmUpRamp(int channel, bool enable, double rate) override;
    void setFeedbackParameters(int channel, double kp, double ki, double kd,
                               double initialOutput) override;
    void setCookie(int value) override;
    int cookie() override;
    std::uint16_t setDigitalOutputs(std::uint16_t value, std::uint16_t mask) override;
    void setLcdMessage(const QByteArray &text) override;
    void setMeasurementsValid(bool valid) override;
    const boost::numeric::ublas::vector<double> &parameterValues() const override;
    void setParameterValue(int index, double value) override;
    double secondsSincePowerOn() const override;
    QVariantMap configuration() const override;
    void setConfiguration(const QVariantMap &configuration) override;

private:
    // The driver; MeasurementScriptError "Instrument not available" once it is gone, since a
    // copy of the shared pointer to this binding may outlive it.
    OrvoDaqInstrument &driver() const;
    // The hook as the setup's script names it ("tessaro.on_opmode_change", "change_opmode").
    QString hookText(const char *field) const;
    // At an opmode change: warns, once until records are settled again, when the opmode that
    // ends settled no record because a client's hook stood in for the setup's
    // on_opmode_change at its start.
    void noteUnsettledOpmode(const QString &ending);

    QPointer<OrvoDaqInstrument> m_driver; // owns this binding through its script pointer
    MeasurementScript m_script;
    QStringList m_opmodeNames;
    QStringList m_parameterNames;
    QStringList m_controlNames;
    std::unique_ptr<ClientScripts> m_clients;
    Log::Logger m_logger;
    // By hook field: the client whose hook was last said to stand in for the setup's.
    QHash<QByteArray, QString> m_standIns;
    // The client whose on_opmode_change ran in place of the setup's at the start of the opmode
    // that runs; empty when the setup's ran, or none.
    QString m_opmodeStandIn;
    // The measurement was set settled since the opmode began.
    bool m_settledInOpmode = false;
    bool m_unsettledSaid = false;
};

// The driver's script factory for real measurements: an OrvoDaqScriptBinding.
OrvoDaqInstrument::ScriptFactory measurementScriptFactory();

} // namespace Spectrometer
