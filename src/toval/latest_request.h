#pragma once

// The answer to the latest request of one kind. A window asks a disk something off its thread
// (FileJobs), and the user may ask again, or close what was asked about, before the answer came:
// only the answer to the last question still open is used, every earlier one is dropped. While a
// request is open it may have a text that says what is awaited ("still looking"), shown where
// the user asks again meanwhile. A member of the receiver of the answers; its thread only.

#include "toval/file_jobs.h"

#include <QObject>
#include <QString>

#include <functional>
#include <utility>

namespace Toval {

class LatestRequest final
{
public:
    // Starts a request and returns its number; the answer of any earlier one is dropped from now
    // on. `waitingText` says what is awaited until the request ends.
    quint64 begin(QString waitingText = {})
    {
        m_open = ++m_count;
        m_waitingText = std::move(waitingText);
        return m_open;
    }
    // A request was begun and has not ended.
    [[nodiscard]] bool isOpen() const { return m_open != 0; }
    // `request` is the latest one and has not ended: its answer is to be used.
    [[nodiscard]] bool isLatest(quint64 request) const { return request != 0 && request == m_open; }
    // What the open request awaits; empty when none is open.
    [[nodiscard]] const QString &waitingText() const { return m_waitingText; }
    // Ends the open request: its answer, should it come, is dropped.
    void drop()
    {
        m_open = 0;
        m_waitingText.clear();
    }
    // Ends `request` when it is the latest one, as its answer came; false (nothing ends) for any
    // other, whose answer is to be dropped.
    bool end(quint64 request)
    {
        if (!isLatest(request)) {
            return false;
        }
        drop();
        return true;
    }

    // Begins a request, runs `work` (which only reads) on a file-job lane (FileJobs::postRead)
    // and `answer` with its result on the receiver's thread, unless the request ended or a later
    // one began first.
    // The request stays open through `answer`: a flow of several steps passes the number on
    // and ends it (end or drop) at its last step.
    template <typename Result>
    quint64 post(QObject *receiver, const QString &lane, std::function<Result()> work,
                 std::function<void(quint64, Result)> answer, QString waitingText = {})
    {
        const quint64 request = begin(std::move(waitingText));
        FileJobs::postRead<Result>(receiver, lane, std::move(work),
                                   [this, request, answer = std::move(answer)](Result result) {
                                       if (isLatest(request)) {
                                           answer(request, std::move(result));
                                       }
                                   });
        return request;
    }

private:
    quint64 m_count = 0;
    // The latest request while it is open; 0 when none is.
    quint64 m_open = 0;
    QString m_waitingText;
};

} // namespace Toval
