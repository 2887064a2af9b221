#pragma once

// The data-file reader's exceptions. Both carry one message and are thrown by value; the reader
// turns them into warnings that name the file and its rows.

#include "toval/errors.h"

// A header block cannot be used; the rows after it up to the next header block are skipped.
class FileReaderError final : public Toval::TextError
{
public:
    using Toval::TextError::TextError;
};

// One older-family header line or one field of a row cannot be read.
class ValueParsingError final : public Toval::TextError
{
public:
    using Toval::TextError::TextError;
};
