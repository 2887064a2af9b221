#include "toval/logger.h"

#include <boost/signals2/signal.hpp>

#include <QCoreApplication>
#include <QHash>
#include <QThread>

#include <array>
#include <cstring>

namespace Log {
namespace {

const std::array<const char *, 8> kLevelNames = {"emergency", "alert",  "critical", "error",
                                                 "warning",   "notice", "info",     "debug"};

// Built during static initialisation, before anything can log.
const QHash<QString, int> kLevelsByName = [] {
    QHash<QString, int> levels;
    for (int i = 0; i < int(kLevelNames.size()); ++i) {
        levels.insert(QString::fromLatin1(kLevelNames[i]), i);
    }
    return levels;
}();

Logger s_rootLogger;

// A logger takes no events of its own: it belongs to the program's main thread, which outlives
// every other. One made on a thread that ends (a setup's load, a reader's pool thread) would
// otherwise leave whatever is queued to it, or uses it as a connection's context, on a dead
// thread, and would keep the object a setup hands over from going with it.
void settleOnMainThread(QObject *logger)
{
    const QCoreApplication *application = QCoreApplication::instance();
    if (application && logger->thread() != application->thread()) {
        logger->moveToThread(application->thread());
    }
}

} // namespace

struct Logger::Listeners
{
    boost::signals2::signal<void(Log::Entry)> signal;
};

Logger::Logger() : m_listeners(std::make_unique<Listeners>())
{
    settleOnMainThread(this);
}

Logger::Logger(const QString &name) : Logger(rootLogger(), name) {}

Logger::Logger(Logger *parent, const QString &name)
    : m_parent(parent), m_name(name), m_listeners(std::make_unique<Listeners>())
{
    settleOnMainThread(this);
}

Logger::~Logger() = default;

void Logger::log(int level, const QString &message)
{
    Entry entry;
    entry.level = level;
    entry.source = m_name;
    entry.message = message;
    deliver(entry);
}

void Logger::forward(Entry entry)
{
    if (!m_name.isEmpty()) {
        entry.source = entry.source.isEmpty() ? m_name : m_name + QLatin1Char('/') + entry.source;
    }
    deliver(entry);
}

void Logger::deliver(Entry &entry)
{
    // Nothing of this logger is locked here: the parent is fixed at construction, and the signal
    // takes a copy of its listener list under its own lock and calls them outside it. A lock held
    // over the chain would deadlock a listener that waits for a line logged by another thread,
    // and two threads logging through one logger's listeners in opposite directions.
    if (m_parent) {
        m_parent->forward(entry);
    }
    m_listeners->signal(entry);
    emit newEntry(entry);
}

boost::signals2::connection Logger::addListener(const std::function<void(Entry)> &listener)
{
    return m_listeners->signal.connect(listener);
}

Logger *rootLogger()
{
    return &s_rootLogger;
}

QString levelName(int level)
{
    if (level < 0 || level >= int(kLevelNames.size())) {
        return QStringLiteral("unknown");
    }
    return QString::fromLatin1(kLevelNames[level]);
}

int levelFromName(const QString &name)
{
    return kLevelsByName.value(name, -1);
}

void registerMetaType()
{
    qRegisterMetaType<Log::Entry>("Log::Entry");
}

QString traceLocation(const char *file, int line)
{
    const char *slash = std::strrchr(file, '/');
    const QString name = QString::fromUtf8(slash ? slash + 1 : file);
    return (name + QLatin1Char('(') + QString::number(line) + QLatin1Char(')')).leftJustified(32) +
           QLatin1Char(':');
}

Q_LOGGING_CATEGORY(traceCategory, "tessaro.trace", QtInfoMsg)

} // namespace Log

#include "moc_logger.cpp"
