#pragma once

// The controller-board link's exceptions. Each carries one text message and is thrown by value.

#include "toval/errors.h"

namespace Dravik {

// Any failure of the link or of a board command; the driver treats it as a failed connection.
class Error : public Toval::TextError
{
public:
    using Toval::TextError::TextError;
};

// A framing error met while receiving, "decoder text [bytes read in hex]". It never leaves the
// device: every command turns it into an Error naming the command.
class DecodingError : public Toval::TextError
{
public:
    using Toval::TextError::TextError;
};

} // namespace Dravik
