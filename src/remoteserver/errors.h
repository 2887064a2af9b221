#pragma once

// The remote server's own exceptions. Each carries one text message and is thrown by value.

#include "toval/errors.h"

namespace Spectrometer {

// A user-information source could not answer a lookup (e.g. its users file cannot be opened).
class UserInfoException : public Toval::TextError
{
public:
    using Toval::TextError::TextError;
};

} // namespace Spectrometer
