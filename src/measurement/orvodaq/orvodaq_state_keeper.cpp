/*
 * Puts a map of named numbers on top of the shared StateKeeper. The file-specific part is the set
 * of functions built by iniFormat and handed over once at construction: they read the named
 * numbers out of the bytes, merge new ones into the old text and tell whether anything changed.
 * The class's own methods translate between plain doubles and the QVariantMap the keeper works
 * with.
 */
#include "measurement/orvodaq/orvodaq_state_keeper.h"

#include "measurement/orvodaq/orvodaq_state_file.h"

#include <QVariant>

#include <cmath>
#include <optional>

namespace Spectrometer {

namespace {

bool sameStoredValue(double a, double b)
{
    // NaN never equals itself, so without the second test a NaN on both sides would count as a
    // change at every comparison.
    return a == b || (std::isnan(a) && std::isnan(b));
}

QVariantMap toVariants(const QMap<QString, double> &values)
{
    QVariantMap variants;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        variants.insert(it.key(), it.value());
    }
    return variants;
}

QMap<QString, double> toNumbers(const QVariantMap &values)
{
    QMap<QString, double> numbers;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        numbers.insert(it.key(), it.value().toDouble());
    }
    return numbers;
}

StateFileFormat iniFormat(const QStringList &names)
{
    StateFileFormat format;
    format.parse = [names](const QByteArray &bytes) {
        StateFileFormat::Parsed parsed;
        const OrvoDaqStateFile file = OrvoDaqStateFile::parse(bytes);
        parsed.damagedLines = file.damagedLines();
        // A name that is missing or unusable gets no entry rather than a zero, so the result may
        // hold fewer values than names.
        for (const QString &name : names) {
            const std::optional<double> stored = file.number(name);
            // A value that is not a number must not reach a DAC or a control loop.
            if (stored && std::isfinite(*stored)) {
                parsed.values.insert(name, *stored);
            }
        }
        return parsed;
    };
    // The file's other keys and sections are kept.
    format.keepsOtherContent = true;
    format.compose = [](const QByteArray &old, const QVariantMap &values) {
        // Starting from the old text leaves keys outside values as they were: a=1, b=2 with values
        // a=3 gives a=3, b=2.
        OrvoDaqStateFile file = OrvoDaqStateFile::parse(old);
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            file.setNumber(it.key(), it.value().toDouble());
        }
        return file.toBytes();
    };
    // Only the values asked for count; a value the file lacks is new.
    format.differs = [](const QVariantMap &saved, const QVariantMap &wanted) {
        // Saved a=1, b=2 against wanted a=1 is no difference; wanted a=1, c=0 is one, since c is
        // absent.
        for (auto it = wanted.cbegin(); it != wanted.cend(); ++it) {
            const auto stored = saved.constFind(it.key());
            if (stored == saved.cend() ||
                !sameStoredValue(stored.value().toDouble(), it.value().toDouble())) {
                return true;
            }
        }
        return false;
    };
    return format;
}

} // namespace

OrvoDaqStateKeeper::OrvoDaqStateKeeper(QString path, QStringList names, QObject *owner,
                                       Log::Logger *logger)
    : m_keeper(std::move(path), iniFormat(names), owner, logger)
{
}

OrvoDaqStateKeeper::Reading OrvoDaqStateKeeper::readAtLoad()
{
    const StateKeeper::Reading shared = m_keeper.readAtLoad();
    Reading reading;
    reading.found = shared.found;
    reading.values = toNumbers(shared.values);
    reading.damagedLines = shared.damagedLines;
    reading.reason = shared.reason;
    return reading;
}

void OrvoDaqStateKeeper::setLateRead(std::function<void(const QMap<QString, double> &)> lateRead)
{
    m_keeper.setLateRead([lateRead = std::move(lateRead)](const QVariantMap &saved) {
        // The wrapper handed over is never empty itself, so an empty lateRead has to be caught
        // here; calling it would throw.
        if (lateRead) {
            lateRead(toNumbers(saved));
        }
    });
}

void OrvoDaqStateKeeper::save(const QMap<QString, double> &values)
{
    m_keeper.save(toVariants(values));
}

void OrvoDaqStateKeeper::saveAtEnd(const QMap<QString, double> &values)
{
    m_keeper.saveAtEnd(toVariants(values));
}

} // namespace Spectrometer
