/*
 * Checks the logger chain, the level names and the trace output. An entry climbs from the logger
 * it was given to towards the root, gaining the name of each named logger as a prefix, and is then
 * delivered from the root down, to listeners and through the newEntry signal. Several tests log
 * again from inside a listener, on the same or another thread, which works only if no lock is held
 * while listeners run. Deliveries through an event loop need registerMetaType() first and a
 * QCoreApplication, whose events the tests process by hand.
 */
#include "toval/logger.h"

#include <boost/signals2/connection.hpp>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QSignalSpy>
#include <QStringList>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Keeps the entries delivered to its slot.
class EntryReceiver : public QObject
{
    Q_OBJECT

public slots:
    void take(Log::Entry entry) { entries.push_back(entry); }

public:
    std::vector<Log::Entry> entries;
};

// One delivery: which logger's listener ran and the source it was shown. The order in the vector
// is the order of delivery.
struct Seen
{
    QString who;
    QString source;
};

TEST(Logger, ChainPrefixesSourcesAndDeliversTopDown)
{
    // Parents are declared before their children and so outlive them.
    Log::Logger root;
    Log::Logger a(&root, QStringLiteral("a"));
    Log::Logger b(&a, QStringLiteral("b"));

    std::vector<Seen> seen;
    for (auto [logger, who] : {std::pair{&root, "root"}, {&a, "a"}, {&b, "b"}}) {
        const QString name = QString::fromLatin1(who);
        // The name is copied into the listener, which outlives this pass of the loop; seen is
        // shared by reference.
        logger->addListener([&seen, name](Log::Entry e) { seen.push_back({name, e.source}); });
    }
    QSignalSpy rootSpy(&root, &Log::Logger::newEntry);
    QSignalSpy aSpy(&a, &Log::Logger::newEntry);
    QSignalSpy bSpy(&b, &Log::Logger::newEntry);

    b.log(Log::Level::Warning, QStringLiteral("hello"));

    ASSERT_EQ(seen.size(), 3u);
    // The source is "b" at b and becomes "a/b" at a; the root adds nothing. The root's listener
    // still comes first, so the whole climb is done before the first delivery.
    EXPECT_EQ(seen[0].who, "root");
    EXPECT_EQ(seen[0].source, "a/b");
    EXPECT_EQ(seen[1].who, "a");
    EXPECT_EQ(seen[1].source, "a/b");
    EXPECT_EQ(seen[2].who, "b");
    EXPECT_EQ(seen[2].source, "b");
    EXPECT_EQ(rootSpy.count(), 1);
    EXPECT_EQ(aSpy.count(), 1);
    EXPECT_EQ(bSpy.count(), 1);
    const auto entry = bSpy.at(0).at(0).value<Log::Entry>();
    EXPECT_EQ(entry.level, 4);
    EXPECT_EQ(entry.message, "hello");
}

TEST(Logger, EmptyNamesPassSourcesOn)
{
    Log::Logger p(nullptr, QStringLiteral("p"));
    Log::Logger unnamed(&p, QString());
    // A start value other than empty tells a listener that got an empty source from one that never
    // ran.
    QString atParent = QStringLiteral("unset");
    QString atChild = QStringLiteral("unset");
    p.addListener([&](Log::Entry e) { atParent = e.source; });
    unnamed.addListener([&](Log::Entry e) { atChild = e.source; });

    unnamed.log(Log::Level::Info, QStringLiteral("x"));

    EXPECT_EQ(atChild, "");
    // Not "p/": an empty source gets no separator.
    EXPECT_EQ(atParent, "p");
}

TEST(Logger, ForwardKeepsTheEntryTime)
{
    Log::Logger named(nullptr, QStringLiteral("n"));
    Log::Entry seen;
    named.addListener([&](Log::Entry e) { seen = e; });

    Log::Entry old;
    old.level = 3;
    // A time long past, so that an entry stamped anew on its way would show.
    old.time = QDateTime(QDate(2001, 2, 3), QTime(4, 5, 6));
    named.forward(old);

    EXPECT_EQ(seen.source, "n");
    EXPECT_EQ(seen.time, old.time);
    EXPECT_EQ(seen.level, 3);
}

TEST(Logger, ListenerThatLogsAgainDoesNotDeadlock)
{
    Log::Logger logger(nullptr, QStringLiteral("l"));
    int calls = 0;
    logger.addListener([&](Log::Entry e) {
        ++calls;
        // Only the first message logs again, so the nesting stops after two calls.
        if (e.message == "first") {
            logger.log(Log::Level::Info, QStringLiteral("second"));
        }
    });
    logger.log(Log::Level::Info, QStringLiteral("first"));
    EXPECT_EQ(calls, 2);
}

TEST(Logger, ListenerMayLogThroughAChildOfItsLogger)
{
    Log::Logger root(nullptr, QString());
    Log::Logger child(&root, QStringLiteral("c"));
    QStringList seen;
    root.addListener([&](Log::Entry e) {
        // Noted before the nested log() call, so the outer message stands first in the list.
        seen << e.source + QLatin1Char(':') + e.message;
        if (e.message == "first") {
            child.log(Log::Level::Info, QStringLiteral("second"));
        }
    });
    child.log(Log::Level::Info, QStringLiteral("first"));
    EXPECT_EQ(seen, QStringList({QStringLiteral("c:first"), QStringLiteral("c:second")}));
}

// A listener that hands work to another thread and waits for it, while that thread logs through
// the same chain: the logging thread must not find the chain locked.
TEST(Logger, ListenerMayWaitForALineLoggedByAnotherThread)
{
    Log::Logger root(nullptr, QString());
    Log::Logger child(&root, QStringLiteral("c"));
    std::mutex mutex;
    QStringList seen; // guarded by mutex
    std::thread helper;
    bool answered = false;
    root.addListener([&](Log::Entry e) {
        {
            // Freed before the wait below. The helper's line runs this same listener on its own
            // thread and needs the mutex, so holding it on would stall both.
            const std::lock_guard<std::mutex> lock(mutex);
            seen << e.message;
        }
        // The helper's own line ends here; otherwise it would start a further thread.
        if (e.message != "first") {
            return;
        }
        std::promise<void> logged;
        std::future<void> done = logged.get_future();
        // A promise can only be moved, and set_value() changes it, hence the init capture and
        // mutable.
        helper = std::thread([&child, logged = std::move(logged)]() mutable {
            child.log(Log::Level::Info, QStringLiteral("from another thread"));
            logged.set_value();
        });
        // Far beyond one log line on any machine; a chain held locked never answers. The thread
        // is joined once log() has returned, so a failure here ends instead of hanging.
        answered = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    });
    child.log(Log::Level::Info, QStringLiteral("first"));
    helper.join();
    EXPECT_TRUE(answered) << "the other thread's line waited for the listener";
    const std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen, QStringList({QStringLiteral("first"), QStringLiteral("from another thread")}));
}

TEST(Logger, QueuedReceiverGetsTheEntryFromItsEventLoop)
{
    // A queued connection stores a copy of the argument in the event, for which Qt must know the
    // type.
    Log::registerMetaType();
    Log::Logger logger(nullptr, QStringLiteral("q"));
    EntryReceiver receiver;
    ASSERT_TRUE(logger.connectQueued(&receiver, &EntryReceiver::take));
    logger.log(Log::Level::Notice, QStringLiteral("queued"));
    // Not during log(): the entry waits in the receiver's event queue.
    EXPECT_TRUE(receiver.entries.empty());
    QCoreApplication::processEvents();
    ASSERT_EQ(receiver.entries.size(), 1u);
    EXPECT_EQ(receiver.entries[0].level, 5);
    EXPECT_EQ(receiver.entries[0].source, QStringLiteral("q"));
    EXPECT_EQ(receiver.entries[0].message, QStringLiteral("queued"));
}

// A logger made on a thread that has ended (a setup's load) is the context of a connection: its
// entries reach the receiver from the program's main thread, not from a dead thread's queue.
TEST(Logger, LoggerMadeOnAThreadThatEndedStillDeliversToItsContext)
{
    Log::registerMetaType();
    std::unique_ptr<Log::Logger> logger;
    std::thread maker([&logger] {
        logger = std::make_unique<Log::Logger>(nullptr, QStringLiteral("made elsewhere"));
    });
    maker.join();
    // A QObject belongs at first to the thread that creates it, here one that has ended, so the
    // logger must have been moved to the main thread.
    ASSERT_EQ(logger->thread(), QCoreApplication::instance()->thread());
    QStringList seen;
    QObject::connect(logger.get(), &Log::Logger::newEntry, logger.get(),
                     [&seen](const Log::Entry &entry) { seen << entry.message; });
    // Emitted on a thread other than the context's, so Qt queues the call. The thread is already
    // joined when processEvents() runs the lambda here.
    std::thread([&logger] { logger->log(Log::Level::Notice, QStringLiteral("late")); }).join();
    QCoreApplication::processEvents();
    EXPECT_EQ(seen, QStringList{QStringLiteral("late")});
}

TEST(LogLevels, NamesAndNumbers)
{
    EXPECT_EQ(Log::levelName(0), "emergency");
    EXPECT_EQ(Log::levelName(7), "debug");
    for (int bad : {-1, 8, 9, 100}) {
        EXPECT_EQ(Log::levelName(bad), "unknown") << bad;
    }
    EXPECT_EQ(Log::levelFromName(QStringLiteral("warning")), 4);
    // Names are matched with their case; anything unknown gives -1.
    EXPECT_EQ(Log::levelFromName(QStringLiteral("Warning")), -1);
    EXPECT_EQ(Log::levelFromName(QString()), -1);
}

TEST(LogTrace, LocationIsTheFileNameAndLinePaddedToAColumn)
{
    const struct
    {
        const char *file;
        int line;
        // The location is filled up to 32 characters before the colon: 16 + 16 for
        // "spectrum.cpp(35)", 11 + 21 for "bare.cpp(7)". The third is 45 long and gets no padding.
        QString expected;
    } cases[] = {
        {"/src/spectra/spectrum.cpp", 35, QStringLiteral("spectrum.cpp(35)") + QString(16, ' ')},
        {"bare.cpp", 7, QStringLiteral("bare.cpp(7)") + QString(21, ' ')},
        // Never cut: a long name only pushes the colon further right.
        {"/a/a_source_file_with_a_very_long_name.cpp", 1234,
         QStringLiteral("a_source_file_with_a_very_long_name.cpp(1234)")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(Log::traceLocation(c.file, c.line), c.expected + QLatin1Char(':'));
    }
}

// Collects what Qt's debug output receives while installed.
QStringList g_debugLines;

// Qt takes a plain function pointer as message handler, which can capture nothing, so the lines go
// to a global list.
void collectDebug(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtDebugMsg) {
        g_debugLines << text;
    }
}

TEST(LogTrace, TracesAreOffUnlessTheirCategoryIsEnabled)
{
    g_debugLines.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectDebug);
    LOG_TRACE() << "hidden";
    QLoggingCategory::setFilterRules(QStringLiteral("tessaro.trace.debug=true"));
    LOG_TRACE() << "shown";
    // Filter rules hold for the whole process, so they are taken back, and the next trace must
    // vanish again.
    QLoggingCategory::setFilterRules(QString());
    LOG_TRACE() << "hidden again";
    // The old handler returns before the first assertion: an ASSERT that left the test earlier
    // would keep the collecting one installed for later tests.
    qInstallMessageHandler(previous);

    ASSERT_EQ(g_debugLines.size(), 1);
    // The line number is left out of the comparison, so edits above do not break the test.
    EXPECT_TRUE(g_debugLines.front().startsWith(QStringLiteral("logger_test.cpp(")));
    EXPECT_TRUE(g_debugLines.front().endsWith(QStringLiteral(": shown")));
}

TEST(Logger, RootLoggerIsTheDefaultParent)
{
    Log::Logger child(QStringLiteral("child"));
    EXPECT_EQ(child.parentLogger(), Log::rootLogger());
    EXPECT_TRUE(Log::rootLogger()->name().isEmpty());
}

} // namespace

#include "logger_test.moc"
