#pragma once

// The interface through which the rest of the measurement program talks to an instrument driver,
// and the value types that it carries.

#include "measurement/runtime/opmode_cycle.h"
#include "records/packed_raw_record.h"
#include "records/raw_record.h"
#include "toval/logger.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <map>
#include <set>
#include <vector>

namespace Spectrometer {

class ScriptableInstrument;

// The status widget shows these as "Stopped", "Connecting", "Paused" and "Measuring".
enum class InstrumentState : int
{
    Stopped = 0,    // no measurement
    Connecting = 1, // started; connecting to or initialising the instrument
    Paused = 2,     // connected but not measuring
    Measuring = 3,
};

// One named status value of an instrument.
struct StateValue
{
    QString name;
    QVariant value;                // invalid: the value no longer exists
    QString type;                  // optional type text sent by the instrument; empty when none
    boost::posix_time::ptime time; // UTC, when the value was observed
};

using StateValueList = std::vector<StateValue>;

// Base of every instrument driver. Lives on an event-loop thread of its own; other threads use
// its slots through queued connections. The slots call the virtual operations, so a queued call
// reaches the driver's implementation.
class AbstractInstrument : public QObject
{
    Q_OBJECT

public:
    explicit AbstractInstrument(QObject *parent = nullptr);
    ~AbstractInstrument() override;

    virtual Spectrometer::InstrumentState state() const;
    // Unique within the process, shared by all instruments: 0, 1, 2, ... Any thread.
    virtual int newId();
    // Called directly from other threads; drivers guard their configuration with a mutex.
    virtual QVariantMap configuration() const;
    // False, changing nothing, when checkExpected is set and the current configuration differs
    // from `expected`.
    virtual bool setConfiguration(const QVariantMap &configuration, bool checkExpected,
                                  const QVariantMap &expected);
    // This instrument's scripts; null for an instrument that runs none. Any thread.
    virtual ScriptableInstrument *scriptable();

signals:
    void stateChanged(Spectrometer::InstrumentState state);
    void sequenceStatusChanged(Spectrometer::OpmodeStatus status);
    // One Orvo sample; the Orvo driver emits each one tick late (see OrvoDaqInstrument).
    void measuredRecord(Spectrometer::RawRecordPointer record);
    // One Kelmar sample; samples leave in time order.
    void gotPackedRecord(Spectrometer::PackedRawRecordPointer record);
    // Follows the last sample of an opmode period and of a measurement.
    void streamBreak();
    void newStateValues(Spectrometer::StateValueList list);
    void newDeviceLogEntry(Log::Entry entry);
    // An attempt to reach the instrument failed, and why; emitted at every failed attempt, also
    // when the reason is the same, so that a window learns it whenever it starts listening. The
    // state stays Connecting until the instrument is reached.
    void connectionFailed(QString reason);

public slots:
    virtual void start();
    virtual void stop();
    virtual void setOffsetDisabled(bool a);
    virtual void forceOffset();
    // A negative number of seconds means indefinitely.
    virtual void measureSingleMode(const QString &opmodeName, int seconds);
    void measureSingleMode(const QString &opmodeName);
    virtual void measureSequence();
    virtual void requestVariable(const QString &name, const QVariant &value);
};

// Applies a batch to the current values: a valid value is stored under its name, an invalid one
// removes the name. Returns every name the batch touched; the last value of a name wins.
std::set<QString> mergeStateValues(std::map<QString, Spectrometer::StateValue> &current,
                                   const Spectrometer::StateValueList &batch);

// Registers the types that the instruments' queued signals carry. Call once before any
// measurement component is created.
void registerMeasurementMetaTypes();

} // namespace Spectrometer

Q_DECLARE_METATYPE(Spectrometer::InstrumentState)
Q_DECLARE_METATYPE(Spectrometer::StateValueList)
