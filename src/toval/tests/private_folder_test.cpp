/*
 * Tests of how a private runtime folder is chosen: the one XDG_RUNTIME_DIR names if it is private,
 * else one named after the user in the temporary folder, else another beside that. The fixture
 * points TMPDIR at a folder of its own, and a test sets XDG_RUNTIME_DIR for the scope it needs.
 * Results depend on what is already on disk, so the cases in a loop build on the folders earlier
 * ones left.
 */
#include "toval/private_folder.h"

#include "support/file_mode.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using TestSupport::modeOf;
using TestSupport::ScopedEnv;

class PrivateFolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        ASSERT_TRUE(m_runtime.isValid());
        ::chmod(QFile::encodeName(m_runtime.path()).constData(), 0700);
    }

    // The name ends in the effective user id, for example "-1000", so accounts sharing a temporary
    // folder do not collide. It must match the name the code under test builds.
    QString fallback() const
    {
        return QDir::cleanPath(m_tmp.path()) + QStringLiteral("/tessaro-%1").arg(::geteuid());
    }

    // The order of these members matters: m_tmp must exist before its path goes into TMPDIR. Both
    // folders are made before the variable changes, so the runtime folder does not end up inside
    // m_tmp.
    QTemporaryDir m_tmp;
    QTemporaryDir m_runtime;
    ScopedEnv m_tmpdir{"TMPDIR", QFile::encodeName(m_tmp.path())};
};

TEST_F(PrivateFolder, TakesTheRuntimeFolderOnlyWhenItIsPrivate)
{
    {
        const ScopedEnv runtime("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        EXPECT_EQ(Toval::privateRuntimeFolder(), QDir::cleanPath(m_runtime.path()));
    }
    // Open to others, relative or unset: a folder of our own in the temporary folder instead,
    // made private.
    struct Case
    {
        const char *name;
        QByteArray runtime;
    };
    const Case cases[] = {
        {"open_to_others", QFile::encodeName(m_runtime.path())},
        {"relative", QByteArray("run/user")},
        {"unset", QByteArray()},
    };
    ::chmod(QFile::encodeName(m_runtime.path()).constData(), 0755);
    // The first case has the folder created; the later ones find it there and must accept it
    // again, since it belongs to the user and has mode 0700.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
        QString error;
        EXPECT_EQ(Toval::privateRuntimeFolder(&error), fallback());
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        EXPECT_EQ(modeOf(fallback()), 0700);
    }
}

TEST_F(PrivateFolder, TakesAnotherPrivateFolderWhenTheOwnOneIsNotPrivate)
{
    const ScopedEnv runtime("XDG_RUNTIME_DIR", QByteArray());
    const QString elsewhere = m_runtime.path();
    // Names beside it that are not private are passed over.
    const QString foreign = fallback() + QStringLiteral(".aaaaaa");
    ASSERT_TRUE(QDir().mkdir(foreign));
    ASSERT_EQ(::chmod(QFile::encodeName(foreign).constData(), 0755), 0);
    // The link leads to a folder that is itself private, so it has to be passed over for being a
    // link; a check that followed it would find nothing wrong.
    ASSERT_TRUE(QFile::link(elsewhere, fallback() + QStringLiteral(".aaaaab")));
    struct Case
    {
        const char *name;
        std::function<bool()> make;
    };
    const Case cases[] = {
        {"open_mode",
         [&] {
             return QDir().mkdir(fallback()) &&
                    ::chmod(QFile::encodeName(fallback()).constData(), 0777) == 0;
         }},
        // A link planted by another account to a folder it controls.
        {"symbolic_link", [&] { return QFile::link(elsewhere, fallback()); }},
        {"plain_file",
         [&] {
             QFile file(fallback());
             return file.open(QIODevice::WriteOnly);
         }},
        // Only root can hand a folder to another account; elsewhere this case cannot be made.
        {"other_owner",
         [&] {
             return QDir().mkdir(fallback()) &&
                    ::chmod(QFile::encodeName(fallback()).constData(), 0700) == 0 &&
                    ::chown(QFile::encodeName(fallback()).constData(), ::geteuid() + 4242,
                            ::getegid()) == 0;
         }},
    };
    QString chosen;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A file or link is removed first, and a folder is left for the next line. With the link
        // gone, the recursive removal cannot follow it and empty the folder it points to.
        QFile::remove(fallback());
        QDir(fallback()).removeRecursively();
        if (!c.make()) {
            EXPECT_STREQ(c.name, "other_owner") << "only that case may be impossible here";
            continue;
        }
        QString error;
        const QString folder = Toval::privateRuntimeFolder(&error);
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        EXPECT_TRUE(folder.startsWith(fallback() + QLatin1Char('.'))) << folder.toStdString();
        EXPECT_NE(folder, foreign);
        EXPECT_EQ(modeOf(folder), 0700);
        // Every later call, a client's as the server's, comes to the same folder.
        if (chosen.isEmpty()) {
            chosen = folder;
        }
        EXPECT_EQ(folder, chosen);
        EXPECT_EQ(Toval::privateRuntimeFolder(), chosen);
    }
    EXPECT_EQ(modeOf(elsewhere), 0700) << "the link's target is left as it was";
    EXPECT_EQ(modeOf(foreign), 0755);
}

} // namespace
