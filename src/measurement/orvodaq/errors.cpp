/*
 * Builds the script exception, keeping its text also as UTF-8.
 */
#include "measurement/orvodaq/errors.h"

#include <utility>

namespace Spectrometer {

MeasurementScriptError::MeasurementScriptError(QString message)
    : m_message(std::move(message)), m_utf8(m_message.toUtf8())
{
}

} // namespace Spectrometer
