/*
 * Holds each message both as QString and as UTF-8, so errorText can return a TextError's message
 * without decoding it again.
 */
#include "toval/errors.h"

#include <cstring>

namespace Toval {

// Converts the member, as the parameter is already moved from; m_message must stay declared before
// m_utf8.
TextError::TextError(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8()) {}

const char *TextError::what() const noexcept
{
    return m_utf8.constData();
}

YamlError::YamlError(const QString &message, const QString &sourceName)
    : Exception(sourceName.isEmpty() ? message : QStringLiteral("(%1) %2").arg(sourceName, message))
{
}

QString errorText(const std::exception &e)
{
    if (const auto *text = dynamic_cast<const TextError *>(&e)) {
        return text->message();
    }
    return QString::fromUtf8(e.what());
}

QString systemErrorText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

} // namespace Toval
