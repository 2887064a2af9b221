#pragma once

// The Orvo driver's own exceptions. Each carries one text message and is thrown by value.

#include <QByteArray>
#include <QString>

#include <exception>

namespace Spectrometer {

// A measurement script failed; the message is what the script host reports.
class MeasurementScriptError : public std::exception
{
public:
    explicit MeasurementScriptError(QString message);

    const QString &message() const noexcept { return m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

} // namespace Spectrometer
