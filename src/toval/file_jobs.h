#pragma once

// File-system calls of a window that may not return for a long time (a data folder on a network
// share that stopped answering) run here, off the GUI thread. Each call is a piece of work on a
// lane: the pieces of one lane run one after another in the order they were posted (so the
// writes and reads of one file keep their order), different lanes run side by side on threads
// of their own. Nobody waits for a piece: its answer is queued to its receiver's thread and
// dropped when the receiver has gone; only the program's end waits, and for a bounded time.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace Toval {

class FileJobs final
{
public:
    FileJobs() = delete;

    // Runs `work` on `lane` (an empty lane is one of its own), then `answer` with its result on
    // the receiver's thread, unless the receiver has gone by then; without a receiver there is
    // no answer. Called on the receiver's thread. `work` runs on another thread and must copy
    // what it reads; an exception it throws ends that piece without an answer.
    template <typename Result>
    static void post(QObject *receiver, const QString &lane, std::function<Result()> work,
                     std::function<void(Result)> answer)
    {
        auto result = std::make_shared<std::optional<Result>>();
        postPiece(
            receiver, lane, [work = std::move(work), result] { result->emplace(work()); },
            [answer = std::move(answer), result] {
                if (answer && result->has_value()) {
                    answer(std::move(**result));
                }
            },
            Access::Writes);
    }
    // A piece without a result.
    static void post(QObject *receiver, const QString &lane, std::function<void()> work,
                     std::function<void()> answer = {})
    {
        postPiece(receiver, lane, std::move(work), std::move(answer), Access::Writes);
    }
    // As post, for work that only reads (a look into a folder, a package read): one cut short
    // by the program's end loses nothing of the user's.
    template <typename Result>
    static void postRead(QObject *receiver, const QString &lane, std::function<Result()> work,
                         std::function<void(Result)> answer)
    {
        auto result = std::make_shared<std::optional<Result>>();
        postPiece(
            receiver, lane, [work = std::move(work), result] { result->emplace(work()); },
            [answer = std::move(answer), result] {
                if (answer && result->has_value()) {
                    answer(std::move(**result));
                }
            },
            Access::Reads);
    }

    // Pieces posted and not yet ended (their answers not counted).
    [[nodiscard]] static int pending();
    // Those of them posted with postRead.
    [[nodiscard]] static int pendingReads();
    // Pieces posted since the program began.
    [[nodiscard]] static quint64 posted();
    // Waits until every piece posted so far has ended, at most `timeoutMs`; returns how many
    // had not. When none is left, no thread of a lane is either. Runs no event loop, so no
    // answer is given meanwhile.
    static int waitForAll(int timeoutMs);

    // How long the program's end waits for the files still being written: short beside the
    // 90 s a service manager gives a stopping program, which the measurement program's own stop
    // mostly takes.
    static constexpr int kProgramEndWaitMs = 10'000;

private:
    // What a piece may do to the disk: only read, or write too (what post assumes).
    enum class Access
    {
        Reads,
        Writes,
    };

    static void postPiece(QObject *receiver, const QString &lane, std::function<void()> work,
                          std::function<void()> answer, Access access);
};

} // namespace Toval
