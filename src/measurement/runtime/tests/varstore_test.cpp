/*
 * Checks that VarStore loads the declared variables from a YAML state file, announces changes and
 * gets them back into the file. A store reads its file in the constructor, so a test writes the
 * file first, then builds the store, changes it and reads the file back with readBack(). write()
 * hands a copy of the values on and returns before the file is written, so settleFileJobs() has to
 * come before a check of the file or of the outcome of a write. The dirty flag links the two
 * sides: set() and remove() raise it, write() clears it, and a failed save raises it again.
 */
#include "measurement/runtime/varstore.h"

#include "toval/logger.h"
#include "toval/yaml.h"

#include <boost/signals2/connection.hpp>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>
#include <vector>

#include "support/qt_print.h"
#include "support/settle_file_jobs.h"

using namespace Spectrometer;

namespace {

// Pairs of id and label. The id is the key in the file and in set(); b is left out on purpose by
// the tests that need an undeclared variable.
const QVector<QPair<QString, QString>> kDeclared{
    {QStringLiteral("a"), QStringLiteral("Variable A")},
    {QStringLiteral("flow_gain"), QStringLiteral("Flow gain")},
};

class VarStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The listener below is connected before a test builds its store, so entries made while
        // loading are caught as well.
        ASSERT_TRUE(m_dir.isValid());
        m_connection = Log::rootLogger()->addListener([this](const Log::Entry &entry) {
            if (entry.source == QStringLiteral("persistent variables")) {
                m_log.push_back({entry.level, entry.message});
            }
        });
    }
    void TearDown() override { m_connection.disconnect(); }

    QString path(const QString &name = QStringLiteral("setup.state")) const
    {
        return m_dir.filePath(name);
    }
    // The file is closed and flushed when the helper returns, so a store built afterwards reads
    // the full content. WriteOnly truncates, so older content does not remain.
    void writeFile(const QByteArray &content, const QString &name = QStringLiteral("setup.state"))
    {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    QVariant readBack(const QString &name = QStringLiteral("setup.state")) const
    {
        const QVariantList documents = Toval::readYamlFile(path(name));
        // Gives an invalid value unless the file holds exactly one document, so an empty file
        // cannot pass for an empty map.
        return documents.size() == 1 ? documents.first() : QVariant();
    }

    // Belongs to the fixture and so outlives the stores, which are local to the tests and still
    // save in their destructors.
    QTemporaryDir m_dir;
    std::vector<std::pair<int, QString>> m_log;
    boost::signals2::connection m_connection;
};

} // namespace

// The key b is filtered out while parsing, so the store does not hold it and the next write drops
// it from the file. Loading by itself does not make the store dirty.
TEST_F(VarStoreTest, LoadsDeclaredVariablesOnlyAndWritesThemBack)
{
    writeFile("a: 1.5\nb: x\nflow_gain: [1, 2]\n");
    VarStore store(path(), kDeclared);
    EXPECT_EQ(store.values(), (QVariantMap{{QStringLiteral("a"), 1.5},
                                           {QStringLiteral("flow_gain"), QVariantList{1, 2}}}));
    EXPECT_FALSE(store.isDirty());

    store.set(QStringLiteral("a"), 3);
    store.write();
    TestSupport::settleFileJobs();
    EXPECT_EQ(readBack(),
              (QVariant(QVariantMap{{QStringLiteral("a"), 3},
                                    {QStringLiteral("flow_gain"), QVariantList{1, 2}}})));
}

// set() emits valueChanged whether or not the id is declared, but stores and marks dirty only for
// declared ones. It does not compare with the old value, so one call for b and two equal calls for
// a make three signals.
TEST_F(VarStoreTest, UndeclaredSetIsAnnouncedButNotStored)
{
    VarStore store(path(), kDeclared);
    QSignalSpy spy(&store, &VarStore::valueChanged);
    store.set(QStringLiteral("b"), 7);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toString(), QStringLiteral("b"));
    EXPECT_EQ(spy.at(0).at(1), QVariant(7));
    EXPECT_FALSE(store.value(QStringLiteral("b")).isValid());
    EXPECT_FALSE(store.isDirty());

    store.set(QStringLiteral("a"), 7);
    store.set(QStringLiteral("a"), 7); // unchanged values are announced too
    EXPECT_EQ(spy.count(), 3);
}

TEST_F(VarStoreTest, InvalidValueRemovesTheVariableFromTheFile)
{
    writeFile("a: 1\nflow_gain: 2\n");
    VarStore store(path(), kDeclared);
    // An invalid QVariant means "no value": set() removes the key and marks the store dirty, and
    // since the file is composed anew from the remaining values, a disappears from it.
    store.set(QStringLiteral("a"), QVariant());
    EXPECT_FALSE(store.value(QStringLiteral("a")).isValid());
    store.write();
    TestSupport::settleFileJobs();
    EXPECT_EQ(readBack(), QVariant(QVariantMap{{QStringLiteral("flow_gain"), 2}}));
}

TEST_F(VarStoreTest, MissingFileGivesEmptyStoreAndFirstWriteCreatesIt)
{
    VarStore store(path(), kDeclared);
    EXPECT_TRUE(store.values().isEmpty());
    store.write();
    TestSupport::settleFileJobs();
    EXPECT_FALSE(QFile::exists(path())); // nothing changed: nothing written

    // An empty list is a valid QVariant, so it is stored and written, unlike the invalid value
    // that removes a variable.
    store.set(QStringLiteral("flow_gain"), QVariantList()); // the parameter window's "cleared"
    store.write();
    TestSupport::settleFileJobs();
    EXPECT_EQ(readBack(), QVariant(QVariantMap{{QStringLiteral("flow_gain"), QVariantList()}}));

    // A second write without a change leaves the file alone.
    ASSERT_TRUE(QFile::remove(path()));
    store.write();
    TestSupport::settleFileJobs();
    EXPECT_FALSE(QFile::exists(path()));
}

// No write() is called here; the destructor itself hands the values to the keeper. A plain yes is
// a boolean in YAML 1.1, so the text also has to come back as the string that was set.
TEST_F(VarStoreTest, DestructorWritesPendingChanges)
{
    {
        VarStore store(path(), kDeclared);
        store.set(QStringLiteral("a"), QStringLiteral("yes"));
    }
    TestSupport::settleFileJobs();
    EXPECT_EQ(readBack(), QVariant(QVariantMap{{QStringLiteral("a"), QStringLiteral("yes")}}));
    VarStore again(path(), kDeclared);
    EXPECT_EQ(again.value(QStringLiteral("a")), QVariant(QStringLiteral("yes")));
}

// Whatever is wrong with the content, the parser returns no values instead of failing, and the
// store starts clean. In the last case the first document is a list, so the store stays empty
// although the second one holds a: 1.
TEST_F(VarStoreTest, UnusableFilesGiveAnEmptyStore)
{
    struct Case
    {
        const char *name;
        QByteArray content;
    };
    const Case cases[] = {
        {"empty_file", ""},
        {"list_at_root", "[1, 2]\n"},
        {"bad_yaml", "a: [1, 2\n"},
        {"two_documents_first_used", "--- [1]\n--- {a: 1}\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.content);
        VarStore store(path(), kDeclared);
        EXPECT_TRUE(store.values().isEmpty());
        EXPECT_FALSE(store.isDirty());
    }
}

// The folder does not exist, so the save fails. write() clears the dirty flag at once and the
// keeper's callback sets it again later, which is why the flag is checked after settling. The
// second write() therefore tries again, but adds no log entry.
TEST_F(VarStoreTest, FailedOpenKeepsTheStoreDirtyUntilAWriteSucceeds)
{
    const QString file = m_dir.filePath(QStringLiteral("missing/setup.state"));
    VarStore store(file, kDeclared);
    store.set(QStringLiteral("a"), 1);
    store.write();
    TestSupport::settleFileJobs();
    store.write();
    TestSupport::settleFileJobs();
    EXPECT_TRUE(store.isDirty());
    ASSERT_EQ(m_log.size(), 1u); // one entry for a run of failures
    EXPECT_EQ(m_log[0].first, 3);
    EXPECT_TRUE(
        m_log[0].second.startsWith(QStringLiteral("Unable to write state file %1: ").arg(file)));

    ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("missing")));
    // Nothing was set in between: the flag left by the failed save is enough for this write() to
    // save the value.
    store.write();
    TestSupport::settleFileJobs();
    EXPECT_FALSE(store.isDirty());
    EXPECT_EQ(readBack(QStringLiteral("missing/setup.state")),
              QVariant(QVariantMap{{QStringLiteral("a"), 1}}));
}

TEST_F(VarStoreTest, ValueYamlCannotHoldIsLoggedOnceAndTheOthersAreSaved)
{
    writeFile("a: 1\n");
    VarStore store(path(), kDeclared);
    // A map holding a null cannot be written as YAML.
    store.set(QStringLiteral("a"), QVariantMap{{QStringLiteral("x"), QVariant()}});
    store.set(QStringLiteral("flow_gain"), 3);
    store.write();
    TestSupport::settleFileJobs();
    // The refused value does not keep the store dirty. The whole map failed to serialize, so the
    // values were tried one by one; a was left out, its old 1 vanished from the file, and
    // flow_gain was saved.
    EXPECT_FALSE(store.isDirty());
    EXPECT_EQ(readBack(), QVariant(QVariantMap{{QStringLiteral("flow_gain"), 3}}));

    store.set(QStringLiteral("flow_gain"), 4);
    store.write();
    TestSupport::settleFileJobs();
    EXPECT_EQ(readBack(), QVariant(QVariantMap{{QStringLiteral("flow_gain"), 4}}));
    // The second write met the same bad value, which is still in the store, but the id was
    // remembered after the first warning and not logged again.
    ASSERT_EQ(m_log.size(), 1u);
    EXPECT_EQ(m_log[0].first, 4);
    EXPECT_TRUE(
        m_log[0].second.startsWith(QStringLiteral("Persistent variable a cannot be saved: ")))
        << m_log[0].second.toStdString();

    // With a value YAML can hold, a returns to the file beside the 4 set earlier. The folder
    // listing at the end shows that the writes left no other files behind.
    store.set(QStringLiteral("a"), 2);
    store.write();
    TestSupport::settleFileJobs();
    EXPECT_EQ(readBack(),
              QVariant(QVariantMap{{QStringLiteral("a"), 2}, {QStringLiteral("flow_gain"), 4}}));
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files),
              QStringList{QStringLiteral("setup.state")});
}

// Unlike set() with an invalid value, remove() does not look at the declared ids and emits
// nothing. Removing the last variable leaves a file with an empty map, not an empty or deleted
// file.
TEST_F(VarStoreTest, RemoveDropsAnyKeyWithoutASignal)
{
    writeFile("a: 1\n");
    VarStore store(path(), kDeclared);
    QSignalSpy spy(&store, &VarStore::valueChanged);
    store.remove(QStringLiteral("a"));
    EXPECT_TRUE(spy.isEmpty());
    EXPECT_TRUE(store.isDirty());
    store.write();
    TestSupport::settleFileJobs();
    EXPECT_EQ(readBack(), QVariant(QVariantMap()));
}
