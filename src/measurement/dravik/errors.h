#pragma once

// The controller-board link's exceptions. Each carries one text message and is thrown by value.

#include <QByteArray>
#include <QString>

#include <exception>

namespace Dravik {

// Any failure of the link or of a board command; the driver treats it as a failed connection.
class Error : public std::exception
{
public:
    explicit Error(QString message);

    const QString &message() const noexcept { return m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

// A framing error met while receiving, "decoder text [bytes read in hex]". It never leaves the
// device: every command turns it into an Error naming the command.
class DecodingError : public std::exception
{
public:
    explicit DecodingError(QString message);

    const QString &message() const noexcept { return m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

} // namespace Dravik
