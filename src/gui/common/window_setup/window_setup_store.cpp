/*
 * Hands the writing and reading of window-setup files to background file jobs and keeps, per path,
 * the last setup given and how many writes of it are unanswered. A caller takes mark() before
 * readLater() and asks storedSince() once the answer is there: a setup it returns is newer than
 * what the read may have found.
 */
#include "gui/common/window_setup/window_setup_store.h"

#include "gui/common/window_setup/window_setup_files.h"

#include "toval/file_jobs.h"
#include "toval/logger.h"

#include <QFileInfo>

QString WindowSetupStore::lane(const QString &path)
{
    return QStringLiteral("file:") + QFileInfo(path).absoluteFilePath();
}

void WindowSetupStore::storeLater(const QString &path, const QVariantMap &setup)
{
    Stored &stored = m_stored[path];
    stored.setup = setup;
    stored.store = ++m_stores;
    // A count and not a flag: after two stores of one path in quick succession it stays above zero
    // until both have answered.
    ++stored.writing;
    Toval::FileJobs::post(
        m_window, lane(path),
        [path, setup] {
            QString warning;
            if (!WindowSetupFiles::writeFile(path, setup, &warning)) {
                Log::Logger(Log::rootLogger(), QStringLiteral("gui"))
                    .log(Log::Level::Warning, warning);
            }
        },
        [this, path] { --m_stored[path].writing; });
}

void WindowSetupStore::readLater(const QString &path, std::function<void(const Read &)> answer)
{
    Toval::FileJobs::post<Read>(
        m_window, lane(path),
        [path] {
            Read found;
            found.read = WindowSetupFiles::readFile(path, &found.setup, &found.warning);
            found.missing = !found.read && !QFileInfo::exists(path);
            return found;
        },
        std::move(answer));
}

WindowSetupStore::Mark WindowSetupStore::mark() const
{
    Mark mark;
    mark.stores = m_stores;
    for (auto it = m_stored.cbegin(); it != m_stored.cend(); ++it) {
        if (it->writing > 0) {
            mark.writing.insert(it.key());
        }
    }
    return mark;
}

const QVariantMap *WindowSetupStore::storedSince(const QString &path, const Mark &mark) const
{
    const auto stored = m_stored.constFind(path);
    // For a mark at 5 stores, a setup numbered 6 counts as newer; one numbered 4 counts only if
    // its write was still pending when the mark was taken.
    if (stored == m_stored.cend() ||
        (stored->store <= mark.stores && !mark.writing.contains(path))) {
        return nullptr;
    }
    return &stored->setup;
}
