// A program that ends with a file job its disk holds, as a window's layout write on a share that
// stopped answering. Its one argument is the file the job reads (on a disk whose reads the test
// holds). It says "teardown" on its standard output should its static objects be destroyed, then
// waits for the job: the test lets the disk answer then, and the job logs into a logger that the
// teardown has destroyed.

#include "toval/file_jobs.h"
#include "toval/logger.h"
#include "toval/program_end.h"

#include <boost/signals2/connection.hpp>

#include <QCoreApplication>
#include <QFile>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

std::atomic<bool> jobEnded{false};

// Defined before the logger's own statics are made, so destroyed after them.
struct TeardownWatch
{
    ~TeardownWatch()
    {
        std::fputs("teardown\n", stdout);
        std::fflush(stdout);
        for (int i = 0; i < 600 && !jobEnded.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
} teardownWatch;

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        return 2;
    }
    Log::rootLogger()->addListener([](const Log::Entry &entry) {
        std::fprintf(stderr, "%d %s\n", entry.level, entry.message.toUtf8().constData());
    });
    Log::Logger logger(Log::rootLogger(), QStringLiteral("main"));
    const QString path = QFile::decodeName(argv[1]);
    Toval::FileJobs::post(nullptr, path, [path] {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray content = file.readAll();
            Log::Logger(Log::rootLogger(), QStringLiteral("job"))
                .log(Log::Level::Notice, QStringLiteral("read %1 bytes").arg(content.size()));
        }
        jobEnded = true;
    });
    return Toval::ProgramEnd::run(0, 0, logger, 500);
}
