#pragma once

// Reads of an instrument package made as file jobs by the threads the measurement waits on (a
// script reloaded while measuring): the package's disk may stop answering, and the thread must
// measure on meanwhile, say that it waits, and take the text once it comes. A reload reads the
// whole package anew (PackCopy), so that the reloaded script's require finds the package as the
// disk holds it then, and never reads the disk itself.

#include "toval/file_jobs.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

namespace Toval {

class PackLoader;

// A package file read whole on one thread for use on another: its bytes, or why it was not read.
struct PackFileText
{
    QByteArray bytes;
    // Null when it was read.
    QString error;
    // The package read anew with the text, when the read took a copy (packFileRead): the script
    // run from the text reads its other files from it.
    std::shared_ptr<PackLoader> pack;

    [[nodiscard]] bool isRead() const { return error.isNull(); }
};

// How to read one file of a package elsewhere: the function to call on the file job's thread, and
// the lane its reads keep their order on. No function: nothing to read.
struct PackFileRead
{
    QString lane;
    std::function<PackFileText()> read;
};

// The lane of the reads of a package (of its folder or archive): reads one after another.
QString packLane(const PackLoader *pack);
// Reads `relativePath` of `pack` (which may be shared between threads); "No instrument package"
// without one.
PackFileText readPackFileText(const std::shared_ptr<PackLoader> &pack, const QString &relativePath);
// Reads the whole package anew (PackCopy::retake of `pack`) and `relativePath` from that copy,
// which comes with the text; an error of the copy is the text's error.
PackFileRead packFileRead(std::shared_ptr<PackLoader> pack, const QString &relativePath);

// Runs `work` as a file job on `lane` and `answer` with its result on the receiver's thread, as
// FileJobs::post does. A job not answered within `silentMs` is said once on the receiver's thread,
// say(seconds waited, false); once such a job is answered, say(seconds waited, true) comes before
// the answer.
template <typename Result>
void postWatchedFileJob(QObject *receiver, const QString &lane, std::function<Result()> work,
                        std::function<void(Result)> answer, int silentMs,
                        std::function<void(qint64 seconds, bool answered)> say)
{
    struct Waiting
    {
        bool answered = false;
        bool said = false;
        QElapsedTimer since;
    };
    auto waiting = std::make_shared<Waiting>();
    waiting->since.start();
    QTimer::singleShot(silentMs, receiver, [waiting, say] {
        if (!waiting->answered) {
            waiting->said = true;
            say(waiting->since.elapsed() / 1000, false);
        }
    });
    FileJobs::postRead<Result>(receiver, lane, std::move(work),
                               [waiting, say, answer = std::move(answer)](Result result) {
                                   waiting->answered = true;
                                   if (waiting->said) {
                                       say(waiting->since.elapsed() / 1000, true);
                                   }
                                   answer(std::move(result));
                               });
}

} // namespace Toval
