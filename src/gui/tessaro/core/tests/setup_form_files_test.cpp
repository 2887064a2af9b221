#include "gui/tessaro/core/setup_form_files.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include "support/qt_print.h"
#include "support/settle_file_jobs.h"

namespace {

// A write and a read of one file keep their order and what is awaited is said, the write
// first; only the latest read of a kind is answered, and a dropped one not at all, while every
// write is.
TEST(SetupFormFiles, ReadsAfterWritesAndOnlyTheLatestReadIsAnswered)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("a.measurementsetup"));
    const QString other = dir.filePath(QStringLiteral("b.measurementsetup"));
    QObject dialog;
    SetupFormFiles files(&dialog);
    EXPECT_FALSE(files.isWaitingForDisk());
    EXPECT_TRUE(files.pendingText().isEmpty());

    QString saveError = QStringLiteral("not answered");
    QVariantMap setup{{QStringLiteral("spectrometer"), QStringLiteral("pack.zip")}};
    files.save(setup, file, [&](const QString &error) { saveError = error; });
    EXPECT_EQ(files.pendingText(),
              QStringLiteral("Saving %1...").arg(QDir::toNativeSeparators(file)));
    EXPECT_FALSE(files.isWaitingForRead());

    QStringList answered;
    SetupFormFiles::SetupRead read;
    files.readSetup(other, [&](const SetupFormFiles::SetupRead &) { answered.append(other); });
    files.readSetup(file, [&](const SetupFormFiles::SetupRead &r) {
        answered.append(file);
        read = r;
    });
    EXPECT_TRUE(files.isWaitingForRead());
    files.dropSetupRead();
    files.readSetup(file, [&](const SetupFormFiles::SetupRead &r) {
        answered.append(QStringLiteral("again"));
        read = r;
    });
    TestSupport::settleFileJobs();
    EXPECT_TRUE(saveError.isEmpty()) << saveError.toStdString();
    EXPECT_EQ(answered, QStringList{QStringLiteral("again")});
    EXPECT_TRUE(read.exists);
    EXPECT_TRUE(read.error.isEmpty()) << read.error.toStdString();
    EXPECT_EQ(read.setup.value(QStringLiteral("spectrometer")).toString(),
              QStringLiteral("pack.zip"));
    EXPECT_FALSE(files.isWaitingForDisk());
    EXPECT_TRUE(files.pendingText().isEmpty());

    // The dialog closed: no read answers any more.
    bool lateAnswer = false;
    files.readSetup(other, [&](const SetupFormFiles::SetupRead &) { lateAnswer = true; });
    files.lookAtFolder(dir.path(), true, QString(), true, true,
                       [&](const SetupFolderLook &) { lateAnswer = true; });
    EXPECT_EQ(files.pendingText(),
              QStringLiteral("Reading %1...").arg(QDir::toNativeSeparators(other)));
    files.dropReads();
    EXPECT_FALSE(files.isWaitingForDisk());
    TestSupport::settleFileJobs();
    EXPECT_FALSE(lateAnswer);
}

// A missing setup file is no error; a package that does not open is one; a guarded look at the
// folder counts as a read that fills the fields until it answers.
TEST(SetupFormFiles, MissingFilesBadPackagesAndGuardedLooks)
{
    QTemporaryDir dir;
    QObject dialog;
    SetupFormFiles files(&dialog);
    SetupFormFiles::SetupRead read;
    read.exists = true;
    files.readSetup(dir.filePath(QStringLiteral("none.measurementsetup")),
                    [&](const SetupFormFiles::SetupRead &r) { read = r; });
    SetupFormFiles::DefaultsRead defaults;
    const QString package = dir.filePath(QStringLiteral("none.zip"));
    files.readDefaults(package, [&](SetupFormFiles::DefaultsRead r) { defaults = std::move(r); });
    TestSupport::settleFileJobs();
    EXPECT_FALSE(read.exists);
    EXPECT_TRUE(read.error.isEmpty());
    EXPECT_FALSE(defaults.error.isEmpty());

    bool looked = false;
    files.lookAtFolder(dir.path(), true, QString(), true, true, [&](const SetupFolderLook &look) {
        looked = true;
        EXPECT_TRUE(look.packages.isEmpty());
    });
    EXPECT_TRUE(files.isLookGuarded());
    EXPECT_TRUE(files.isWaitingForRead());
    EXPECT_EQ(files.pendingText(),
              QStringLiteral("Looking for instrument packages and inverters in %1...")
                  .arg(QDir::toNativeSeparators(dir.path())));
    TestSupport::settleFileJobs();
    EXPECT_TRUE(looked);
    EXPECT_FALSE(files.isWaitingForRead());
    files.lookAtFolder(dir.path(), false, QStringLiteral("pack"), false, false, {});
    EXPECT_TRUE(files.isLooking());
    EXPECT_FALSE(files.isWaitingForRead());
    files.dropReads();
    TestSupport::settleFileJobs();
}

} // namespace
