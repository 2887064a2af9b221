#pragma once

// Drives an Orvo instrument through its Dravik controller board: connects and configures the
// board, makes one raw record per board result (emitted one step late), keeps the records' times
// in step with the board's clock, feeds the board's control targets and DAC outputs, keeps the
// persistent diagnostic values in an INI state file, reconnects after failures and can run on
// simulated data without hardware.

#include "measurement/dravik/device.h"
#include "measurement/runtime/opmode_switching_instrument.h"
#include "measurement/runtime/scriptable_instrument.h"
#include "measurement/runtime/varstore.h"
#include "measurement/orvodaq/orvodaq_settings.h"
#include "measurement/orvodaq/board_clock.h"
#include "measurement/orvodaq/orvodaq_state_keeper.h"
#include "measurement/orvodaq/settled_since.h"
#include "measurement/orvodaq/script_hooks.h"
#include "records/full_record.h"
#include "records/raw_record.h"
#include "records/record_metadata.h"
#include "toval/computer_clock.h"
#include "toval/pack_loader.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/numeric/ublas/vector.hpp>

#include <QByteArray>
#include <QMap>
#include <QMutex>
#include <QPair>
#include <QQueue>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QVector>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <random>

namespace Spectrometer {

class MeasurementScript;
class OrvoDaqScriptBinding;

class OrvoDaqInstrument : public OpmodeSwitchingInstrument, public ScriptableInstrument
{
    Q_OBJECT

public:
    // What the script can change about one control channel; sent again on every connection.
    struct ControlChannelState
    {
        double kp = 0.0;
        double ki = 0.0;
        double kd = 0.0;
        int dacChannel = 0;
        QString label;
        bool rampSet = false;
        bool limitsSet = false;
        double rampLimit = std::numeric_limits<double>::quiet_NaN();
        double outputLowerLimit = 0.0;
        double outputUpperLimit = 65535.0;
    };

    // Makes the script of a driver on its first start: by default the measurement-script host
    // over the driver's package (measurementScriptFactory). An empty factory or an empty result
    // means the driver measures without a script.
    using ScriptFactory = std::function<std::shared_ptr<ScriptHooks>(OrvoDaqInstrument &)>;

    OrvoDaqInstrument(const Spectrometer::OrvoDaqSettings &settings,
                      std::shared_ptr<Spectrometer::RecordMetadata> metadata,
                      std::shared_ptr<Toval::PackLoader> packLoader, QObject *parent = nullptr);
    ~OrvoDaqInstrument() override;

    // Any thread.
    QVariantMap configuration() const override;
    // Any thread. ConfigurationError for a bad "sequence", changing nothing. The new settings
    // are taken over by a queued syncConfiguration, also when called from the driver's own
    // thread, so a script never changes the settings under a running tick.
    bool setConfiguration(const QVariantMap &configuration, bool checkExpected,
                          const QVariantMap &expected) override;
    ScriptableInstrument *scriptable() override { return this; }
    QMetaObject::Connection connectScriptAnswers(QObject *context, ScriptAnswer answer) override;

    // Driver's thread, before the first start; replaces the default factory.
    void setScriptFactory(ScriptFactory factory);
    // Driver's thread, before the first start: where the driver, its board, its script's waits
    // and its opmode cycle read the computer's clocks (the system's unless set).
    void setComputerClock(Toval::ComputerClock clock);
    const Toval::ComputerClock &computerClock() const { return m_clock; }
    // Before the driver runs: the package's persistent parameters appear in `store` (a list of
    // one number, an empty list while a parameter has none) and follow it both ways: a value set
    // there is the parameter's value from the next record on (an empty list: the package's
    // default), and a value the script changes is set there. The driver's state file keeps them.
    void setVarStore(std::shared_ptr<Spectrometer::VarStore> store);

    // The rest is for the driver's thread only.
    const Spectrometer::OrvoDaqSettings &activeSettings() const { return m_active; }
    const std::shared_ptr<const Spectrometer::RecordMetadata> &metadata() const
    {
        return m_metadata;
    }
    const std::shared_ptr<Toval::PackLoader> &packLoader() const { return m_packLoader; }
    // The last value of every diagnostic parameter; NaN where none is known.
    const boost::numeric::ublas::vector<double> &previousDiagValues() const
    {
        return _previousDiagValues;
    }
    void setPreviousDiagValue(int index, double value);
    const QVector<ControlChannelState> &controlTable() const { return m_controlTable; }
    bool isWarmingUp() const { return m_warmingUp; }
    // The clocks when the instrument began to warm up; its calendar time is not-a-date-time
    // before that.
    const Toval::ClockReading &warmUpStart() const { return m_warmUpStart; }
    bool hasDevice() const { return bool(m_device); }
    // Writes the persistent values when they changed since the last write, as a file job: the
    // driver never waits for the state file's disk. A failed write is logged and retried at the
    // next save.
    void savePersistentValues();
    // The persistent parameters' values now, by name.
    QMap<QString, double> persistentValues() const;
    // The state file's keeper (tests set its bounds).
    Spectrometer::OrvoDaqStateKeeper &stateKeeper() { return *m_stateKeeper; }

    // What the measurement script asks of the board. Each keeps its value in the driver, so that
    // every connection sends it again, and sends it at once while a board is connected.
    // Board errors pass through.
    void finishWarmUp();
    void setAdcCoefs(int channel, Dravik::AdcCoefficients coefficients);
    void setPidOutputLimits(int channel, double lower, double upper);
    void setPidWarmUpRamp(int channel, bool enable, double rate);
    // A NaN initial output means the controlled parameter's last value.
    void setFeedbackParameters(int channel, double kp, double ki, double kd, double initialOutput);
    void setCookie(int value);
    // The board's power-on register, -1 for a board without it, -2 without a board.
    int cookie() const;
    // Returns the word sent; 0 in simulation and without a board.
    std::uint16_t setDigitalOutputs(std::uint16_t value, std::uint16_t mask);
    void setLcdMessage(const QByteArray &text);
    void setMeasurementsValid(bool valid);

    // A slot of the base; not declared again, so that the meta-object keeps the slots below.
    void startOpmode(const QString &opmodeName) override;

signals:
    // The answer to runScript(script, id).
    void scriptResult(int id, bool error, QVariant result);

public slots:
    // The data processor's final records; block averages go to the script's hook.
    void newDataRecord(Spectrometer::FullRecordPointer record);
    // The user's own script file; empty for none.
    void setUserScript(QString scriptName) override;
    // Runs script text in the measurement script's state under the hooks' budget; invalid on
    // failure (logged).
    QVariant runScript(QByteArray script);
    // For remote clients: runs in an interpreter of the client's own (ClientScripts), under a
    // time budget and a log limit, and answers with scriptResult. The measurement never waits for
    // it: the answer comes when the interpreter has done, or with the budget error once the
    // budget and a grace have passed.
    void runScript(QByteArray script, int id) override;
    void reloadScript() override;
    // Reads the user script as a file job and runs it once read, with tessaro.context set to
    // context ("init", "reload", "manual"), under the hooks' budget: one that does not end is
    // stopped with a warning. A missing one is said when the operator asked for it ("manual").
    void runUserScript(QByteArray context) override;
    void syncConfiguration();

public:
    // For the remote server: the client's code runs in its own interpreter, which ends (with the
    // hooks it set) when the client has gone, after its running script.
    void runClientScript(const QByteArray &script, int id, quint64 client,
                         const QString &clientName, const QString &account) override;
    void forgetClient(quint64 client) override;
    QObject *clientRequests() override { return m_clientRequests; }
    // As runUserScript(context); `ran` is called on this thread with true once the script ran to
    // its end, false when there is none, it could not be read or it failed (logged). A read the
    // disk does not answer within kUserScriptSilentMs is said, and waited for.
    void runUserScript(QByteArray context, std::function<void(bool ran)> ran) override;
    static constexpr int kUserScriptSilentMs = 5'000;

    // At most this many scripts of one client wait for the one it runs; more are answered with
    // an error at once.
    static constexpr int kMaxWaitingScripts = 8;
    // The time budget of runScript(script, id); the default is the script host's.
    void setRemoteScriptBudget(std::chrono::milliseconds budget);
    std::chrono::milliseconds remoteScriptBudget() const;

protected:
    void initializeMeasurement() override;
    void finishMeasurement() override;
    void measure() override;

private:
    // Scripts through runScript(script, id) belong to no client the server names.
    static constexpr qulonglong kUnnamedClient = std::numeric_limits<qulonglong>::max();

    // The user script's text, read: true when it ran to its end.
    bool runUserScriptCode(const QByteArray &context, const QString &path, const QByteArray &code);
    // The script's start hook, when the device is set up (after a reload or a late user script).
    void runStartHook();
    void setupDevice(int tries);
    void releaseDevice();
    void handleConnectionFailure(const QString &text);
    void resumeDueCoroutines();
    void measureStep();
    void readDeviceResult(Spectrometer::RawRecord &record);
    void simulateResult(Spectrometer::RawRecord &record);
    void sendControlTargets();
    // Emits the held record; it ends its block when endOfBlock says so or when an opmode switch
    // still waits for its block's last result.
    void emitHeldRecord(bool endOfBlock);
    // Gives a result measured before the last opmode switch, by its board time, the opmode
    // before it. computerTime: its time is the computer's, not the board's. Returns whether the
    // result joins the block of that opmode, which is then still open.
    bool labelBySwitch(Spectrometer::RawRecord &record, bool computerTime);
    void resetControlTable();
    void loadPersistentValues();
    // Sets in the variable store the persistent values that changed since they were last set.
    void publishPersistentValues();
    // A value set in the variable store for a persistent parameter; other keys and values that
    // are no list of one finite number (or an empty list) are passed over.
    void applyStoredValue(const QString &key, const QVariant &value);
    double previousDiagValue(int index) const;
    int randomDelayMs(std::int64_t baseUs);
    // The host behind the script pointer; null without one or with another kind of hooks.
    MeasurementScript *measurementScript() const;
    // The binding of the script host, null without one (a test's own hooks).
    OrvoDaqScriptBinding *scriptBinding() const;

    Spectrometer::OrvoDaqSettings m_configured;
    Spectrometer::OrvoDaqSettings m_pending; // guarded by m_mutex
    Spectrometer::OrvoDaqSettings m_active;
    QVariantMap m_configuration; // guarded by m_mutex
    mutable QMutex m_mutex;
    std::shared_ptr<const Spectrometer::RecordMetadata> m_metadata;
    std::shared_ptr<Toval::PackLoader> m_packLoader;
    std::shared_ptr<Dravik::Device> m_device;
    std::shared_ptr<ScriptHooks> m_script;
    ScriptFactory m_scriptFactory;
    bool m_simulate = false;
    QVector<ControlChannelState> m_controlTable;
    QMap<int, Dravik::AdcCoefficients> m_adcCoefficients;
    QString m_lastFailureText;
    int m_failureCount = 0;
    Toval::ComputerClock m_clock;
    // The clocks when the last connection attempt began.
    Toval::ClockReading m_attemptTime;
    boost::posix_time::ptime m_failingSince;
    Toval::ClockReading m_warmUpStart;
    bool m_warmingUp = true;
    bool m_measurementsValid = false;
    // Results measured before this moment (the end of the script's wait that set the flag) are
    // not settled, however late they are read.
    SettledSince m_settledSince;
    int m_opmodeIndex = -1;
    QString m_opmodeName;
    bool m_opmodeIsOffset = false;
    // The last opmode switch, by the computer's clock, and the opmode before it: results read
    // after the switch whose board time lies before it were measured in that opmode, waiting in
    // the line's buffer (not-a-date-time: every result read since was measured after it).
    boost::posix_time::ptime m_switchedAt;
    int m_opmodeBeforeSwitch = -1;
    // Whether the opmode before the switch measured settled values when it was left.
    bool m_settledBeforeSwitch = false;
    SettledSince m_settledSinceBeforeSwitch;
    // The block of the opmode before the switch is still open: the held record waits to end it
    // until the first result measured after the switch is read, so that the results the board
    // measured before the switch, still waiting in the line, join that block.
    bool m_blockEndPending = false;
    // The time of the last result read, also once it has left as the held record.
    boost::posix_time::ptime m_previousSampleTime;
    // The last sample, emitted one tick late: the next sample's integrator-reset check may still
    // invalidate its currents, and an opmode change or the measurement's end marks it as the
    // period's last.
    Spectrometer::RawRecordPointer m_heldRecord;
    QVector<qint64> m_resetBlankedUntil;
    QVector<double> m_controlTargets;
    boost::numeric::ublas::vector<double> _previousDiagValues;
    QString m_stateFilePath; // empty: no state file
    std::unique_ptr<OrvoDaqStateKeeper> m_stateKeeper;
    std::shared_ptr<Spectrometer::VarStore> m_varStore;
    QMap<QString, double> m_publishedValues; // as last set in m_varStore
    QMap<int, double> m_lastDacValues;
    int m_lastCounter = -1;
    qint64 m_tickCount = 0;
    // The steady time of the last result read.
    Toval::SteadyClock::time_point m_lastCounterReading;
    // Sample times of the board's results, and the computer's clocks when the last one was read.
    BoardClock m_boardClock;
    Toval::ClockReading m_readClock;
    // The last result was read late (logged once per run of late reads).
    bool m_readingLate = false;
    bool m_counterReadingValid = false;
    QByteArray m_lcdMessage;
    QString m_userScriptPath;
    std::atomic<qint64> m_remoteBudgetMs{5000}; // MeasurementScript::kRemoteBudget
    std::mt19937 m_random;
    // Where the server queues the clients' requests (a child: it moves with this object).
    QObject *m_clientRequests = new QObject(this);
};

} // namespace Spectrometer
