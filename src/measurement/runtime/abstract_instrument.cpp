/*
 * Supplies the do-nothing behaviour that a driver inherits for each operation it does not
 * override: it reports Stopped, has an empty configuration, accepts any new one and ignores
 * commands. Two free functions serve the signals: one folds a batch of state values into a map,
 * the other registers the signal types with Qt.
 */
#include "measurement/runtime/abstract_instrument.h"

#include <QAtomicInt>

namespace Spectrometer {

namespace {

QAtomicInt s_nextId(0);

} // namespace

AbstractInstrument::AbstractInstrument(QObject *parent) : QObject(parent) {}

AbstractInstrument::~AbstractInstrument() = default;

InstrumentState AbstractInstrument::state() const
{
    return InstrumentState::Stopped;
}

int AbstractInstrument::newId()
{
    // The fetch returns the value before the addition, so the first id is 0, and being atomic it
    // gives no two threads the same id.
    return s_nextId.fetchAndAddOrdered(1);
}

QVariantMap AbstractInstrument::configuration() const
{
    return QVariantMap();
}

bool AbstractInstrument::setConfiguration(const QVariantMap &, bool, const QVariantMap &)
{
    return true;
}

ScriptableInstrument *AbstractInstrument::scriptable()
{
    return nullptr;
}

void AbstractInstrument::start() {}

void AbstractInstrument::stop() {}

void AbstractInstrument::setOffsetDisabled(bool) {}

void AbstractInstrument::forceOffset() {}

void AbstractInstrument::measureSingleMode(const QString &, int) {}

void AbstractInstrument::measureSingleMode(const QString &opmodeName)
{
    // Goes through the virtual overload, so a driver that overrides only that one handles both.
    measureSingleMode(opmodeName, -1);
}

void AbstractInstrument::measureSequence() {}

void AbstractInstrument::requestVariable(const QString &, const QVariant &) {}

std::set<QString> mergeStateValues(std::map<QString, StateValue> &current,
                                   const StateValueList &batch)
{
    std::set<QString> touched;
    for (const StateValue &value : batch) {
        if (value.value.isValid()) {
            current[value.name] = value;
        } else {
            current.erase(value.name);
        }
        // Removed names are reported too, even when they were not stored.
        touched.insert(value.name);
    }
    return touched;
}

void registerMeasurementMetaTypes()
{
    // Qt finds the types of queued arguments by name, so these texts must match the qualified
    // spelling in the signal declarations.
    qRegisterMetaType<Spectrometer::OpmodeStatus>("Spectrometer::OpmodeStatus");
    qRegisterMetaType<Spectrometer::InstrumentState>("Spectrometer::InstrumentState");
    qRegisterMetaType<Spectrometer::RawRecordPointer>("Spectrometer::RawRecordPointer");
    qRegisterMetaType<Spectrometer::PackedRawRecordPointer>("Spectrometer::PackedRawRecordPointer");
    qRegisterMetaType<Spectrometer::StateValueList>("Spectrometer::StateValueList");
}

} // namespace Spectrometer

#include "moc_abstract_instrument.cpp"
