// The writer's account of its failures: each file kind's failure said as it begins, its repeats
// summarised, the lines lost counted per day file and said when it writes again, and the longest
// failure shown in the window.

#include "datafiles/plain_file_output.h"
#include "toval/time_text.h"

#include "datafiles/day_file.h"

#include <QStringList>

#include <utility>

namespace Spectrometer {

// The clock must be set before the first failure, because noteFailure calls it unchecked. Only
// differences between readings are used, so its zero point is free, but the unit must be
// milliseconds.
void PlainFileOutput::setClock(std::function<std::int64_t()> clockMs)
{
    m_clockMs = std::move(clockMs);
}

// Counts one lost line and decides whether to log it. A first failure or a changed message is
// logged at once; the same message again only raises a count, said once kRepeatReportMs has
// passed. Three repeats inside that span and one past it give two log lines: the error, then
// "repeated 4 times".
void PlainFileOutput::noteFailure(const File &file, const FileOutputError &error)
{
    const std::int64_t now = m_clockMs();
    // Keyed by the File's address: an entry must go before its File does, or a new File at that
    // address would inherit the failure.
    auto it = m_failures.find(&file);
    if (it == m_failures.end()) {
        it = m_failures.insert(&file, Failure{});
        it->sequence = ++m_failureSequence;
    }
    Failure &failure = *it;
    ++failure.lost;
    ++failure.lostByFile[file.preparedName()];
    // A repeat adds to the report its message opened. A changed message skips this, and the report
    // appended below starts with this line as its first loss.
    if (failure.message == error.message()) {
        FailureReport &report = m_failureReports[failure.report];
        ++report.lost;
        ++report.lostByFile[file.preparedName()];
    }
    if (failure.message == error.message()) {
        ++failure.unreported;
        if (now - failure.reportedMs >= kRepeatReportMs) {
            reportRepeats(failure);
            failure.reportedMs = now;
        }
        return;
    }
    // Must come before the message is overwritten, or the pending repeats would be logged under
    // the new error.
    reportRepeats(failure);
    failure.message = error.message();
    failure.reason = error.reason();
    failure.unreported = 0;
    failure.reportedMs = now;
    // The size before the append is the index of the report added next: with two reports held it
    // is 2. It stays right only while reports are never removed or reordered.
    failure.report = int(m_failureReports.size());
    m_failureReports.append(
        FailureReport{error.message(), error.reason(), 1, {{file.preparedName(), 1}}, false});
    sayFailure(Log::Level::Error, QStringLiteral("File output error: %1").arg(error.message()));
    updateWriteFailure();
}

// Leaves m_failures alone, so the failure shown in the window stays and no later write announces a
// recovery for this one.
void PlainFileOutput::noteCloseFailure(const File &file, const QString &message,
                                       const QString &reason)
{
    // Once, at the close: no line is known to be lost, and none is counted.
    m_failureReports.append(FailureReport{message, reason, 0, {}, file.isProgramLog});
    sayFailure(Log::Level::Error, QStringLiteral("File output error: %1").arg(message));
}

void PlainFileOutput::reportRepeats(Failure &failure)
{
    if (failure.unreported == 0) {
        return;
    }
    const QString times = failure.unreported == 1
                              ? QStringLiteral("once")
                              : QStringLiteral("%1 times").arg(failure.unreported);
    sayFailure(Log::Level::Error,
               QStringLiteral("File output error repeated %1: %2").arg(times, failure.message));
    failure.unreported = 0;
}

void PlainFileOutput::noteWritten(const File &file)
{
    const auto it = m_failures.find(&file);
    if (it == m_failures.end()) {
        return;
    }
    reportRepeats(*it);
    const QString name = file.lockedFile ? file.lockedFile->fileName() : file.fileNameTemplate;
    // The short form fits only if every lost line was for the file now being written. With 5 lost
    // from one day's file and 2 from the next, the long form says 7 and lists both.
    if (it->lostByFile.size() <= 1 && it->lostByFile.contains(name)) {
        sayFailure(
            Log::Level::Notice,
            QStringLiteral("File output: writing into \"%1\" again; %2 %3 lost.")
                .arg(name)
                .arg(countText(it->lost, QStringLiteral("record"), QStringLiteral("records")))
                .arg(it->lost == 1 ? QStringLiteral("was") : QStringLiteral("were")));
    } else {
        // The failure went on across midnight (or another change of the day's file): each file
        // is told what it lacks.
        QStringList lost;
        for (auto byFile = it->lostByFile.cbegin(); byFile != it->lostByFile.cend(); ++byFile) {
            lost << QStringLiteral("%1 from \"%2\"").arg(byFile.value()).arg(byFile.key());
        }
        sayFailure(
            Log::Level::Notice,
            QStringLiteral("File output: writing into \"%1\" again; %2 %3 lost: %4.")
                .arg(name)
                .arg(countText(it->lost, QStringLiteral("record"), QStringLiteral("records")))
                .arg(it->lost == 1 ? QStringLiteral("was") : QStringLiteral("were"))
                .arg(lost.join(QStringLiteral(", "))));
    }
    // Erased before the update, so that the window moves on to the next oldest failure or is
    // emptied.
    m_failures.erase(it);
    updateWriteFailure();
}

void PlainFileOutput::reportForgottenFailures()
{
    for (Failure &failure : m_failures) {
        reportRepeats(failure);
        // No line reached the file after its failure, so no "writing into ... again" said the
        // count: it is said here, as the files go.
        QStringList lost;
        for (auto byFile = failure.lostByFile.cbegin(); byFile != failure.lostByFile.cend();
             ++byFile) {
            lost << QStringLiteral("%1 from \"%2\"").arg(byFile.value()).arg(byFile.key());
        }
        m_logger.log(Log::Level::Error,
                     QStringLiteral("File output: %1 records were lost, none written after the "
                                    "failure: %2.")
                         .arg(failure.lost)
                         .arg(lost.join(QStringLiteral(", "))));
    }
    m_failures.clear();
    // Zeroed as it is read, so a second call does not report the same lines again.
    if (m_logLost > 0) {
        const auto lost = std::exchange(m_logLost, 0);
        m_logger.log(Log::Level::Error,
                     QStringLiteral("File output: %1 of the program log %2 lost: %3")
                         .arg(countText(lost, QStringLiteral("line"), QStringLiteral("lines")))
                         .arg(lost == 1 ? QStringLiteral("was") : QStringLiteral("were"))
                         .arg(m_logFailure));
    }
    m_logFailure.clear();
}

// The window shows the failure with the lowest sequence, whatever order the container yields. A
// file keeps its sequence when its message changes, so it keeps its place and the new text is
// emitted.
void PlainFileOutput::updateWriteFailure()
{
    const Failure *oldest = nullptr;
    for (const Failure &failure : std::as_const(m_failures)) {
        if (!oldest || failure.sequence < oldest->sequence) {
            oldest = &failure;
        }
    }
    const QString reason = oldest ? oldest->reason : QString();
    const QString message = oldest ? oldest->message : QString();
    if (reason == m_shownReason && message == m_shownMessage) {
        return;
    }
    m_shownReason = reason;
    m_shownMessage = message;
    emit writeFailureChanged(reason, message);
}

// The whole history as a copy: reports stay after their file is written again.
QList<PlainFileOutput::FailureReport> PlainFileOutput::failures() const
{
    return m_failureReports;
}

} // namespace Spectrometer
