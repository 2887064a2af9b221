/*
 * Keeps each exception's text beside its UTF-8 form, converted from the member because the
 * argument has been moved.
 */
#include "measurement/dravik/errors.h"

#include <utility>

namespace Dravik {

Error::Error(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8()) {}

DecodingError::DecodingError(QString message)
    : m_message(std::move(message)), m_utf8(m_message.toUtf8())
{
}

} // namespace Dravik
