#pragma once

// The Orvo driver's own exceptions. Each carries one text message and is thrown by value.

#include "toval/errors.h"

namespace Spectrometer {

// A measurement script failed; the message is what the script host reports.
class MeasurementScriptError : public Toval::TextError
{
public:
    using Toval::TextError::TextError;
};

} // namespace Spectrometer
