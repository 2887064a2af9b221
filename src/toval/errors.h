#pragma once

// The utility library's exceptions. Each carries one text message and is thrown by value.

#include <QByteArray>
#include <QString>

#include <exception>

namespace Toval {

// An exception that carries one text message. Errors of other modules that stand outside the
// Toval::Exception family derive from it directly, so catching Toval::Exception does not catch
// them.
class TextError : public std::exception
{
public:
    explicit TextError(QString message);

    const QString &message() const noexcept { return m_message; }
    const char *what() const noexcept override;

private:
    QString m_message;
    QByteArray m_utf8;
};

// Base of the library's exceptions and of the configuration errors built on them.
class Exception : public TextError
{
public:
    using TextError::TextError;
};

// A YAML text could not be read or written. With a source name the message is "(source) text".
class YamlError : public Exception
{
public:
    explicit YamlError(const QString &message, const QString &sourceName = QString());
};

// A YAML file could not be read at all (no such file, an I/O error): no fault of its text.
class YamlFileError : public YamlError
{
public:
    using YamlError::YamlError;
};

// A pack (folder or zip archive) or one of its files could not be read.
class PackLoaderError : public Exception
{
public:
    using Exception::Exception;
};

// The system failed a read of a pack's file (an I/O error of its disk, say): no fault of the pack,
// and one that may pass (isTransientError) at the next attempt.
class PackReadError : public PackLoaderError
{
public:
    PackReadError(const QString &message, int code) : PackLoaderError(message), m_code(code) {}

    // The errno of the failed call.
    int code() const { return m_code; }

private:
    int m_code = 0;
};

// The text of any exception for a log line or a window: a TextError's message as it is, another
// exception's what() read as UTF-8.
QString errorText(const std::exception &e);

// The system's text for an error number (errno), in the local encoding.
QString systemErrorText(int code);

} // namespace Toval

// A YAML node could not be used as asked; the message names the node's place in its file.
class NodeError : public Toval::Exception
{
public:
    using Toval::Exception::Exception;
};

class NodeTypeError : public NodeError
{
public:
    using NodeError::NodeError;
};

class NodeMissingError : public NodeError
{
public:
    using NodeError::NodeError;
};

namespace Spectrometer {

// A setup, package or configuration cannot be used; the message says what and where.
class ConfigurationError : public Toval::Exception
{
public:
    using Toval::Exception::Exception;
};

} // namespace Spectrometer
