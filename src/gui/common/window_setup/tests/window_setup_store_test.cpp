#include "gui/common/window_setup/window_setup_store.h"

#include "gui/common/window_setup/window_setup_files.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "support/qt_print.h"
#include "support/settle_file_jobs.h"

namespace {

QVariantMap layout(int plots)
{
    return {{QStringLiteral("version"), WindowSetupFiles::kWindowSetupVersion},
            {QStringLiteral("plots"), plots}};
}

// A read posted after a write of the same file reads what was written; a mark taken before a
// store, or while it was being written, tells the stored setup newer than a read that set out
// then; one taken once the write answered does not.
TEST(WindowSetupStore, ReadsKeepTheOrderOfWritesAndMarksTellWhatIsNewer)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("data.windowsetup"));
    QObject window;
    WindowSetupStore store(&window);

    const WindowSetupStore::Mark before = store.mark();
    store.storeLater(path, layout(2));
    const WindowSetupStore::Mark whileWriting = store.mark();
    EXPECT_TRUE(whileWriting.writing.contains(path));
    WindowSetupStore::Read found;
    bool answered = false;
    store.readLater(path, [&](const WindowSetupStore::Read &read) {
        found = read;
        answered = true;
    });
    TestSupport::settleFileJobs();
    ASSERT_TRUE(answered);
    EXPECT_TRUE(found.read) << found.warning.toStdString();
    EXPECT_EQ(found.setup.value(QStringLiteral("plots")).toInt(), 2);

    for (const WindowSetupStore::Mark &mark : {before, whileWriting}) {
        const QVariantMap *stored = store.storedSince(path, mark);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->value(QStringLiteral("plots")).toInt(), 2);
    }
    const WindowSetupStore::Mark after = store.mark();
    EXPECT_TRUE(after.writing.isEmpty());
    EXPECT_EQ(store.storedSince(path, after), nullptr);
    EXPECT_EQ(store.storedSince(dir.filePath(QStringLiteral("other")), before), nullptr);
    EXPECT_EQ(WindowSetupStore::lane(path),
              WindowSetupStore::lane(dir.path() + "/./data.windowsetup"));

    // Nothing at the name: not read, and said missing.
    store.readLater(dir.filePath(QStringLiteral("none.windowsetup")),
                    [&](const WindowSetupStore::Read &read) { found = read; });
    TestSupport::settleFileJobs();
    EXPECT_FALSE(found.read);
    EXPECT_TRUE(found.missing);
}

// The answers of a window that went are dropped; its write still reaches the file.
TEST(WindowSetupStore, TheAnswersOfAWindowThatWentAreDropped)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("data.windowsetup"));
    bool answered = false;
    {
        QObject window;
        WindowSetupStore store(&window);
        store.storeLater(path, layout(3));
        store.readLater(path, [&](const WindowSetupStore::Read &) { answered = true; });
    }
    TestSupport::settleFileJobs();
    EXPECT_FALSE(answered);
    QVariantMap setup;
    QString warning;
    ASSERT_TRUE(WindowSetupFiles::readFile(path, &setup, &warning)) << warning.toStdString();
    EXPECT_EQ(setup.value(QStringLiteral("plots")).toInt(), 3);
}

} // namespace
