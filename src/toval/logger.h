#pragma once

// Hierarchical logging: every component logs through a named Log::Logger; entries travel up the
// parent chain to the process-wide root logger, each logger prefixing its name to the source.

#include <QDateTime>
#include <QDebug>
#include <QLoggingCategory>
#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

// What addListener returns; its callers include <boost/signals2/connection.hpp>. The signal itself
// lives in logger.cpp: its header took most of a second to parse in every file that logs.
namespace boost::signals2 {
class connection;
}

namespace Log {

// The levels by name, with syslog's numbers. The program logs at Error to Debug; the levels above
// come only from outside (an instrument's own log, a script), which is why an entry and
// Logger::log keep a plain int: a number from outside is logged as it came.
enum class Level : int
{
    Emergency = 0,
    Alert = 1,
    Critical = 2,
    Error = 3,
    Warning = 4,
    Notice = 5,
    Info = 6,
    Debug = 7,
};

constexpr int levelNumber(Level level)
{
    return static_cast<int>(level);
}

// One log record. Level -1 means unset; 0 (emergency) to 7 (debug) follow syslog.
struct Entry
{
    int level = -1;
    QString source;
    QString message;
    QDateTime time = QDateTime::currentDateTime();
};

// A named logger with an optional parent (not owned; it must outlive this logger). It lives on the
// program's main thread wherever it is made, so whatever it is the context of runs there.
// Direct listeners run synchronously in the logging thread, from several threads at once when
// several log, and no lock of a logger is held while they run: a listener guards its own state and
// may log. newEntry is for queued receivers.
class Logger : public QObject
{
    Q_OBJECT

public:
    Logger();
    explicit Logger(const QString &name);
    Logger(Logger *parent, const QString &name);
    ~Logger() override;

    const QString &name() const { return m_name; }
    Logger *parentLogger() const { return m_parent; }

    void log(int level, const QString &message);
    void log(Level level, const QString &message) { log(levelNumber(level), message); }
    // Logs an entry made elsewhere, keeping its level, message and time.
    void forward(Log::Entry entry);

    // The listener must not throw. Dropping the returned connection does not disconnect.
    boost::signals2::connection addListener(const std::function<void(Log::Entry)> &listener);

    // Connects newEntry to a slot of the receiver, queued into the receiver's thread.
    template <typename Receiver, typename Slot>
    bool connectQueued(const Receiver *receiver, Slot slot)
    {
        return bool(
            QObject::connect(this, &Logger::newEntry, receiver, slot, Qt::QueuedConnection));
    }

signals:
    void newEntry(Log::Entry entry);

private:
    void deliver(Log::Entry &entry);

    Logger *m_parent = nullptr; // not owned
    QString m_name;
    struct Listeners;
    std::unique_ptr<Listeners> m_listeners;
};

Logger *rootLogger();

// "emergency" .. "debug" for 0..7, "unknown" otherwise.
QString levelName(int level);
// The level whose name matches exactly (case-sensitive), -1 for none.
int levelFromName(const QString &name);

void registerMetaType();

// Developer traces go to Qt's debug output, not to the program log, each after its location:
// "file(line)" padded to 32 characters, then ":". Write them through LOG_TRACE() << ....
// They are off unless enabled with QT_LOGGING_RULES="tessaro.trace.debug=true": a program that
// measures for months must not fill its console or journal with them, and a disabled trace
// costs one check, not the text.
QString traceLocation(const char *file, int line);
const QLoggingCategory &traceCategory();

} // namespace Log

// qCDebug's own expansion, spelled out: its variadic form called with the category alone is an
// extension that clang's -Wpedantic reports at every use.
#define LOG_TRACE()                                                                                \
    for (bool logTraceEnabled = Log::traceCategory().isDebugEnabled(); logTraceEnabled;            \
         logTraceEnabled = false)                                                                  \
    QMessageLogger(QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC,                     \
                   Log::traceCategory().categoryName())                                            \
            .debug()                                                                               \
            .noquote()                                                                             \
        << Log::traceLocation(__FILE__, __LINE__)

namespace Log {

} // namespace Log

Q_DECLARE_METATYPE(Log::Entry)
