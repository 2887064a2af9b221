// Loading a measurement setup without a window: the demo setups of examples/ opened in
// simulation, setups that cannot be read, and what the window would show for given parts.

#include "gui/tessaro/core/setup_load.h"

#include "data/store/comment_map.h"
#include "data/store/datastore.h"
#include "data/store/record.h"
#ifdef TESSARO_WITH_RECORD_VIEWS
#include "gui/recordviews/var_grid_view_model.h"
#endif
#include "setup/measurement_setup.h"
#include "setup/tests/setup_fixture.h"
#include "support/settle_file_jobs.h"
#include "toval/errors.h"
#include "toval/pack_loader.h"

#include "support/error_message.h"
#include "support/qt_print.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <QFile>
#include <QFont>
#include <QTemporaryDir>
#include <QThread>

#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>

// Qt's object hooks (the ones debugging tools use): every QObject made, and every one destroyed.
// No header of Qt's own declares them outside its private ones.
extern Q_DECL_IMPORT quintptr qtHookData[];

namespace {

using namespace SetupFixture;
using Spectrometer::ConfigurationError;
using Spectrometer::DataprocVariant;
using Spectrometer::RecordMetadata;
using TestSupport::messageOf;

// Compared word for word with the message of the ConfigurationError, so this text and the one
// thrown by SetupLoad have to change together.
const QString kTooFewVariants = QStringLiteral(
    "Possible software bug: At least raw data and block averages should be produced.");

// Numbers the variants by their place, so {kRaw, kTen, kBlock} get 0, 1 and 2. Writing through the
// metadata's own vector detaches it from the caller's list, so the constants below keep their -1
// and can be used in many lists.
std::shared_ptr<RecordMetadata> metadataOf(const QVector<DataprocVariant> &variants)
{
    auto metadata = std::make_shared<RecordMetadata>();
    metadata->variants = variants;
    for (int i = 0; i < metadata->variants.size(); ++i) {
        metadata->variants[i].index = i;
    }
    return metadata;
}

// The two flags mark raw data and block averages; an averaging period such as kTen has neither.
// The index of -1 holds only until metadataOf numbers the copy. The short name goes into file
// names, as in "20240304-block.comments".
const DataprocVariant kRaw{true, false, -1, QStringLiteral("raw"), QStringLiteral("Raw")};
const DataprocVariant kBlock{false, true, -1, QStringLiteral("block"), QStringLiteral("Block")};
const DataprocVariant kTen{false, false, -1, QStringLiteral("10s"), QStringLiteral("10 s")};

// Places in qtHookData where Qt looks for the callbacks. They follow the numbering of Qt's private
// hook header, which the compiler cannot check here, so they need a look when Qt is upgraded.
constexpr int kAddObjectHook = 3;
constexpr int kRemoveObjectHook = 4;

// The objects made on one thread that still live.
struct MadeObjects
{
    // Needed because Qt calls the hooks on whichever thread makes or destroys an object.
    std::mutex mutex;
    // Guarded by mutex.
    QThread *thread = nullptr;
    // Also guarded by mutex. The pointers are not owned; objectGone takes them out on destruction,
    // so that what remains can still be asked for its thread and class.
    std::set<QObject *> alive;
};

// The hooks are plain functions without a context argument, so they reach their state through this
// one object, made on first use.
MadeObjects &madeObjects()
{
    static MadeObjects made;
    return made;
}

// Qt calls this while the QObject is being constructed, when the derived class does not exist yet,
// so only the address is stored and nothing is asked of the object. Nothing is recorded while
// thread is null.
void objectMade(QObject *object)
{
    MadeObjects &made = madeObjects();
    const std::lock_guard<std::mutex> lock(made.mutex);
    if (made.thread && QThread::currentThread() == made.thread) {
        made.alive.insert(object);
    }
}

// Does not compare threads, since an object may be destroyed on another thread than the one that
// made it. Erasing an address that was never recorded does nothing.
void objectGone(QObject *object)
{
    MadeObjects &made = madeObjects();
    const std::lock_guard<std::mutex> lock(made.mutex);
    made.alive.erase(object);
}

// GoogleTest makes a new fixture for each test, so each one starts with an empty folder of its
// own.
class SetupLoadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Runs before any setup is opened, as Qt can queue a signal between threads only if it
        // knows the argument types.
        registerMetaTypes();
        // A fatal failure in SetUp keeps the test body from running, so no test writes to an
        // invalid folder.
        ASSERT_TRUE(m_dir.isValid());
    }

    // Deleted with its content when the fixture goes, which is after the locals of the test body,
    // so an open setup never loses its folder.
    QTemporaryDir m_dir;
};

struct DemoCase
{
    const char *name;
    const char *demo;
    // The number of titles is also the expected number of stores.
    QStringList titles; // declared by the setup: raw, block, then one per averaging period
};

// GoogleTest finds this by argument type and uses it in its reports; without it a row would be
// printed as raw bytes.
void PrintTo(const DemoCase &c, std::ostream *os)
{
    *os << c.name;
}

// Adds the parameter to the existing fixture, so the demo tests share its folder and its
// registration of types.
class DemoSetupLoad : public SetupLoadTest, public ::testing::WithParamInterface<DemoCase>
{
};

TEST_P(DemoSetupLoad, GivesTitleFilesBesideTheSetupAndOneStorePerVariant)
{
    const DemoCase &c = GetParam();
    // Files beside the setup are named after everything before its last dot, the title after
    // everything before its first.
    const QString file =
        writeSetup(m_dir.filePath(QStringLiteral("a.b.measurementsetup")),
                   Spectrometer::readYamlFile(copyDemo(m_dir, QString::fromLatin1(c.demo), {})));
    // The second argument asks for simulation, which isSimulated confirms below.
    const std::shared_ptr<Spectrometer::MeasurementSetup> setup = SetupLoad::openSetup(file, true);
    ASSERT_TRUE(setup);
    EXPECT_EQ(setup->state(), Spectrometer::MeasurementSetup::Loaded) << "nothing is started";
    EXPECT_TRUE(setup->isSimulated());

    const SetupLoad load(file, *setup);
    EXPECT_EQ(load.title(), QStringLiteral("A"));
    EXPECT_EQ(load.windowSetupPath(), m_dir.path() + QStringLiteral("/a.b.windowsetup"));
    EXPECT_EQ(load.userScriptPath(), m_dir.path() + QStringLiteral("/a.b.measurement.lua"));

    const UiInfo::DataDescription &description = load.description();
    // The window's own copy of what the components share: the window reads it through changeable
    // pointers, and a range-for over a list shared with a copy gives that list a storage of its
    // own, a write that must never reach a list the components' threads read.
    const std::shared_ptr<const Spectrometer::RecordMetadata> shared = setup->recordMetadata();
    // Both pointers are dereferenced from here on, so a null one has to end the test.
    ASSERT_TRUE(description.metadata && shared);
    EXPECT_NE(description.metadata.get(), shared.get());
    EXPECT_EQ(description.metadata->totalElectrometers, shared->totalElectrometers);
    EXPECT_EQ(description.metadata->electrometerNames, shared->electrometerNames);
    ASSERT_EQ(description.metadata->parameters.size(), shared->parameters.size());
    for (int i = 0; i < shared->parameters.size(); ++i) {
        ASSERT_TRUE(description.metadata->parameters[i] && shared->parameters[i]);
        // Copying the metadata alone would copy only the shared pointers and leave both sides on
        // the same parameter objects. Hence the addresses must differ while the names agree.
        EXPECT_NE(description.metadata->parameters[i].get(), shared->parameters[i].get());
        EXPECT_EQ(description.metadata->parameters[i]->name, shared->parameters[i]->name);
    }
    ASSERT_EQ(description.metadata->opmodes.size(), shared->opmodes.size());
    for (int i = 0; i < shared->opmodes.size(); ++i) {
        EXPECT_EQ(description.metadata->opmodes[i].name, shared->opmodes[i].name);
    }
    EXPECT_EQ(description.metadata->variants.size(), shared->variants.size());
    {
        // Lists a component keeps copies of, as the Orvo processor keeps the opmodes.
        const auto heldNames = shared->electrometerNames;
        const auto heldParameters = shared->parameters;
        const auto heldOpmodes = shared->opmodes;
        // Taking constData through a const list does not detach it, so these are the addresses the
        // components would read from. The copies held above raise the reference counts; without a
        // second holder a range-for would have nothing to detach from, and the check would prove
        // nothing.
        const QString *names = shared->electrometerNames.constData();
        const auto *parameters = shared->parameters.constData();
        const Spectrometer::OpmodeInfo *opmodes = shared->opmodes.constData();
        // Deliberately not const: only a loop over a changeable list can detach it, and that is
        // the case being tried.
        Spectrometer::RecordMetadata &window = *description.metadata;
        // Sums the lengths of the names so that the loops have a result; a total above 0 shows
        // that the lists were not all empty.
        int read = 0;
        for (const QString &name : window.electrometerNames) {
            read += name.size();
        }
        for (const auto &parameter : window.parameters) {
            read += parameter->name.size();
        }
        for (const Spectrometer::OpmodeInfo &opmode : window.opmodes) {
            read += opmode.name.size();
        }
        EXPECT_GT(read, 0);
        // Had the window been given the shared metadata itself, the loops above would have moved
        // these lists to new storage and the addresses would differ.
        EXPECT_EQ(shared->electrometerNames.constData(), names);
        EXPECT_EQ(shared->parameters.constData(), parameters);
        EXPECT_EQ(shared->opmodes.constData(), opmodes);
    }
    ASSERT_EQ(description.spectra.size(), setup->spectrumInfos().size());
    // Compares neighbours, so the spectra must be sorted by name, with equal names allowed.
    for (int i = 1; i < description.spectra.size(); ++i) {
        EXPECT_LE(description.spectra[i - 1]->name, description.spectra[i]->name) << "at " << i;
    }
    // Each demo package holds one layout, "Demo".
    ASSERT_EQ(description.varGridLayouts.size(), 1);
    EXPECT_EQ(description.varGridLayouts[0]->name, QStringLiteral("Demo"));

    EXPECT_EQ(load.storeTitles(), c.titles);
    // Fatal, because stores()[1] is used below.
    ASSERT_EQ(load.stores().size(), static_cast<std::size_t>(c.titles.size()));
    for (const auto &store : load.stores()) {
        ASSERT_TRUE(store);
        EXPECT_EQ(store->maxRecords, 2000);
        EXPECT_TRUE(store->records.empty());
    }
    // One store used for two variants would mix raw records with block averages.
    EXPECT_NE(load.stores()[0], load.stores()[1]);
    // The number is a place in stores(): raw is 0 and block is 1 in both demos.
    EXPECT_EQ(load.selectedStore(), 1) << "the block averages";
    // The map is null when there is no data folder, so this also shows that the output path of the
    // demo reached the load.
    EXPECT_TRUE(load.makeCommentMap()) << "the demo writes into a data folder";
}

#ifdef TESSARO_WITH_RECORD_VIEWS
// The record variable grid of each demo package shows every variable's own value: a record
// whose parameters each hold a value of their own (10 + their place in the metadata, found by
// name) gives each cell the values of the variables it names.
TEST_P(DemoSetupLoad, VariableGridShowsEachVariablesOwnValue)
{
    const DemoCase &c = GetParam();
    const QString file = copyDemo(m_dir, QString::fromLatin1(c.demo), {});
    const std::shared_ptr<Spectrometer::MeasurementSetup> setup = SetupLoad::openSetup(file, true);
    const SetupLoad load(file, *setup);
    const UiInfo::DataDescription &description = load.description();
    const auto &parameters = description.metadata->parameters;
    // The parameter at place 2 gets 12. The result of -1 belongs to no parameter, so a grid
    // variable unknown to the metadata gives an expected text that no stored value can match.
    const auto ownValue = [&parameters](const QString &name) {
        for (int i = 0; i < parameters.size(); ++i) {
            if (parameters[i]->name == name) {
                return 10.0 + i;
            }
        }
        return -1.0;
    };

    Record record;
    record.head = std::make_shared<Spectrometer::RecordHead>();
    auto data = std::make_shared<Spectrometer::RecordData>();
    // The size must be set before the loop writes by index.
    data->params.resize(std::size_t(parameters.size()));
    for (int i = 0; i < parameters.size(); ++i) {
        // Looks the value up by name instead of using i directly, so that the record and the
        // expected text follow one rule even if two parameters had the same name: both would get
        // the value of the first.
        data->params(std::size_t(i)) = ownValue(parameters[i]->name);
    }
    record.data = data;

    ASSERT_EQ(description.varGridLayouts.size(), 1);
    // Counted because a grid without variables would skip every comparison and still pass.
    int cellsWithValues = 0;
    for (const auto &row : description.varGridLayouts[0]->rows) {
        for (const VarGridCell &cell : *row) {
            // A cell without variables has no value to compare.
            if (cell.variables.isEmpty()) {
                continue;
            }
            ++cellsWithValues;
            QVector<double> values;
            for (const auto &variable : cell.variables) {
                // Keeps the order in which the cell names its variables, as the numbers are put
                // into its format in that order.
                values.append(ownValue(variable->name));
            }
            // The demos' formats take one or two numbers.
            const QString expected =
                values.size() == 1
                    ? QString::asprintf(cell.text.toUtf8().constData(), values[0])
                    : QString::asprintf(cell.text.toUtf8().constData(), values[0], values[1]);
            // The cell's text serves as a printf format for the expected string, so the view must
            // apply the same format to values it finds in the record by itself.
            EXPECT_EQ(VarGridViewCell(cell, QFont()).displayText(&record), expected)
                << cell.text.toStdString();
        }
    }
    EXPECT_GE(cellsWithValues, 3);
}
#endif

// The first demo declares two averaging periods and the second one, which makes four and three
// titles with raw and block.
const DemoCase kDemos[] = {
    {"orvo",
     "demo.measurementsetup",
     {"Raw records", "Block average records", "10 s average records", "20 s average records"}},
    {"kelmar",
     "kelmar-demo.measurementsetup",
     {"Raw records", "Block average records", "10 s average records"}},
};

// A setup is built on a thread of its own and handed to the window's: every object the load made
// there and did not delete goes with it, or its timers and queued calls would die with the load's
// thread. An object added to the setup later is found here, not by reading the hand-over.
TEST_P(DemoSetupLoad, HandsEveryObjectItMadeToTheWindowsThread)
{
    const QString file = writeSetup(
        m_dir.filePath(QStringLiteral("a.measurementsetup")),
        Spectrometer::readYamlFile(copyDemo(m_dir, QString::fromLatin1(GetParam().demo), {})));
    // Filled by the loading thread through a reference and read only after wait(), so it needs no
    // lock.
    SetupLoad::Opened opened;
    QThread *owner = QThread::currentThread();
    // The QThread object is made here, before recording begins, and belongs to this thread; only
    // its function runs on the new one. It therefore never counts among the objects of the load.
    const std::unique_ptr<QThread> loading(
        QThread::create([&] { opened = SetupLoad::open(file, true, owner); }));
    {
        // Has to happen before start(), or the first objects of the load would go unrecorded.
        // Clearing drops what an earlier demo may have left.
        const std::lock_guard<std::mutex> lock(madeObjects().mutex);
        madeObjects().thread = loading.get();
        madeObjects().alive.clear();
    }
    // Kept to be put back at the end. The test's hooks do not call these, so a tool that had
    // installed its own sees no objects in between.
    const quintptr addBefore = qtHookData[kAddObjectHook];
    const quintptr removeBefore = qtHookData[kRemoveObjectHook];
    qtHookData[kAddObjectHook] = reinterpret_cast<quintptr>(&objectMade);
    qtHookData[kRemoveObjectHook] = reinterpret_cast<quintptr>(&objectGone);
    loading->start();
    // Once the thread has ended, the objects it deleted itself have left the set, and an object
    // still tied to it is a real leftover.
    loading->wait();
    ASSERT_TRUE(opened.failure.isEmpty()) << opened.failure.toStdString();
    ASSERT_TRUE(opened.setup);
    {
        const std::lock_guard<std::mutex> lock(madeObjects().mutex);
        // Ends the recording; objectGone goes on removing objects that are destroyed later.
        madeObjects().thread = nullptr;
        EXPECT_FALSE(madeObjects().alive.empty()) << "the hooks saw nothing";
        // An object may stay off the window's thread only on a thread that runs on, where its
        // owner put it (the inversion queue's workers); the load's thread has ended.
        for (QObject *object : madeObjects().alive) {
            // A null thread is treated like an ended one: nothing would deliver timers or queued
            // calls to such an object.
            QThread *thread = object->thread();
            if (thread == owner || (thread && thread != loading.get() && thread->isRunning())) {
                continue;
            }
            // QObject::moveToThread takes the children along and refuses an object that has a
            // parent. The parent's class in the message thus tells whether the object itself was
            // forgotten or the tree it belongs to.
            const QObject *parent = object->parent();
            ADD_FAILURE() << (thread == loading.get() ? "left on the load's thread: "
                                                      : "left on an ended thread: ")
                          << object->metaObject()->className() << " \""
                          << object->objectName().toStdString() << "\" (parent "
                          << (parent ? parent->metaObject()->className() : "none") << ")";
        }
    }
    // The setup goes on this thread, as the window lets go of it.
    opened.load.reset();
    // Goes after the load that was made from it, and while the hooks are still in place, so the
    // set loses the destroyed objects.
    opened.setup.reset();
    qtHookData[kAddObjectHook] = addBefore;
    qtHookData[kRemoveObjectHook] = removeBefore;
    madeObjects().alive.clear();
}

// Runs the demo tests once per row and names them after the demo.
INSTANTIATE_TEST_SUITE_P(Demos, DemoSetupLoad, ::testing::ValuesIn(kDemos),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(SetupLoadTest, SetupThatCannotBeReadFailsWithTheSetupsMessage)
{
    // Starts from a setup that opens and changes one key, so the failure can only come from the
    // missing package. The absolute path makes the expected message independent of the setup's
    // folder.
    QVariantMap broken = Spectrometer::readYamlFile(copyDemo(m_dir, "demo.measurementsetup", {}));
    broken.insert(QStringLiteral("spectrometer"), m_dir.filePath("missing-package"));
    const QString file = writeSetup(m_dir.filePath("broken.measurementsetup"), broken);
    EXPECT_EQ(messageOf<ConfigurationError>([&] { (void)SetupLoad::openSetup(file, true); }),
              QStringLiteral("Could not find \"%1\"").arg(m_dir.filePath("missing-package")));
}

TEST_F(SetupLoadTest, InvalidGridLayoutOfThePackageFailsTheLoad)
{
    const QString package = m_dir.filePath(QStringLiteral("package"));
    // The whole package is copied and just the layout file replaced, so everything else in it
    // stays valid.
    copyFolder(kExamples + QStringLiteral("/orvo-demo"), package);
    // The layout names the row "nowhere" while rows is empty.
    writeFile(package + QStringLiteral("/var_grid_layouts.yaml"),
              "cols: {}\nrows: {}\nlayouts:\n  - {name: Demo, rows: [nowhere], cols: []}\n");
    const QString file = writeSetup(m_dir.filePath(QStringLiteral("demo.measurementsetup")),
                                    QVariantMap{{"spectrometer", package},
                                                {"inverters", kExamples + "/inverters"},
                                                {"output", QVariantMap{{"path", "data"}}}});
    // Outside messageOf on purpose: opening the setup must succeed, as the grid layouts are read
    // only when SetupLoad is constructed.
    const auto setup = SetupLoad::openSetup(file, true);
    // The message gives the way to the bad entry with places counted from 0, so the first row of
    // the first layout is "layouts → [0] → rows → [0]".
    EXPECT_EQ(messageOf<ConfigurationError>([&] { SetupLoad(file, *setup); }),
              QStringLiteral("Invalid row \"nowhere\" specified at %1/var_grid_layouts.yaml → "
                             "layouts → [0] → rows → [0]")
                  .arg(package));
}

TEST_F(SetupLoadTest, FewerThanTwoVariantsAreRefused)
{
    struct Case
    {
        const char *name;
        std::shared_ptr<RecordMetadata> metadata;
    };
    // Missing metadata has to give the same error as too few variants, instead of being
    // dereferenced.
    const Case cases[] = {
        {"no_metadata", nullptr},
        {"no_variant", metadataOf({})},
        {"raw_only", metadataOf({kRaw})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // This constructor takes the parts directly, so the rule can be tried without opening a
        // setup. Its last argument is the data folder, empty here.
        EXPECT_EQ(messageOf<ConfigurationError>([&] {
                      SetupLoad(QStringLiteral("/setups/a.measurementsetup"), c.metadata, {},
                                nullptr, QString());
                  }),
                  kTooFewVariants);
    }
    // Two variants are the smallest number accepted, and each gets its store.
    EXPECT_EQ(SetupLoad(QStringLiteral("/setups/a.measurementsetup"), metadataOf({kRaw, kBlock}),
                        {}, nullptr, QString())
                  .stores()
                  .size(),
              2u);
}

TEST_F(SetupLoadTest, FirstBlockVariantIsShownFirst)
{
    struct Case
    {
        const char *name;
        QVector<DataprocVariant> variants;
        // A place in stores(), or -1 if no variant is a block average.
        int selected;
    };
    // In "two_blocks" the blocks are at 2 and 3, and the first one wins. The flag decides and not
    // the position, as "block_first" shows with 0.
    const Case cases[] = {
        {"raw_block_ten", {kRaw, kBlock, kTen}, 1},
        {"block_first", {kBlock, kRaw}, 0},
        {"two_blocks", {kRaw, kTen, kBlock, kBlock}, 2},
        {"no_block", {kRaw, kTen}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const SetupLoad load(QStringLiteral("/setups/a.measurementsetup"), metadataOf(c.variants),
                             {}, nullptr, QString());
        EXPECT_EQ(load.selectedStore(), c.selected);
        EXPECT_EQ(load.stores().size(), static_cast<std::size_t>(c.variants.size()));
    }
}

TEST_F(SetupLoadTest, NamesFollowTheFileNameAsGiven)
{
    struct Case
    {
        const char *name;
        QString filename;
        QString title;
        QString windowSetup;
        QString userScript;
    };
    // A relative name stays relative and is not resolved against the working folder. A bare name
    // gets "./" because QFileInfo gives "." as its folder. The title's first letter is raised
    // beyond ASCII too, "ähm" to "Ähm", while the paths keep the spelling of the file.
    const Case cases[] = {
        {"absolute", "/setups/demo.measurementsetup", "Demo", "/setups/demo.windowsetup",
         "/setups/demo.measurement.lua"},
        {"dots", "/setups/a.b.measurementsetup", "A", "/setups/a.b.windowsetup",
         "/setups/a.b.measurement.lua"},
        {"relative", "setups/demo.measurementsetup", "Demo", "setups/demo.windowsetup",
         "setups/demo.measurement.lua"},
        {"bare", "demo.measurementsetup", "Demo", "./demo.windowsetup", "./demo.measurement.lua"},
        {"umlaut", "/setups/ähm.measurementsetup", "Ähm", "/setups/ähm.windowsetup",
         "/setups/ähm.measurement.lua"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const SetupLoad load(c.filename, metadataOf({kRaw, kBlock}), {}, nullptr, QString());
        EXPECT_EQ(load.title(), c.title);
        EXPECT_EQ(load.windowSetupPath(), c.windowSetup);
        EXPECT_EQ(load.userScriptPath(), c.userScript);
    }
}

TEST_F(SetupLoadTest, CommentMapWritesIntoTheDataFolderWithVariantAndOpmodeNames)
{
    auto metadata = metadataOf({kRaw, kBlock});
    // The names are found by index: opmode 1 of a record is "particles".
    metadata->opmodes = {{0, QStringLiteral("ions"), false},
                         {1, QStringLiteral("particles"), false}};
    EXPECT_FALSE(
        SetupLoad(QStringLiteral("/setups/a.measurementsetup"), metadata, {}, nullptr, QString())
            .makeCommentMap())
        << "no data folder, no comments";

    // A comment of an earlier run, in the same folder and for the same variant. It must not be
    // loaded, since no record of this run could belong to it.
    writeFile(m_dir.filePath(QStringLiteral("20240304-block.comments")),
              "#Record comments\n"
              "2024-03-04 10:00:00.000000\t2024-03-04 10:00:10.000000\tions\tearlier run\n");
    const SetupLoad load(QStringLiteral("/setups/a.measurementsetup"), metadata, {}, nullptr,
                         m_dir.path());
    const std::unique_ptr<CommentMap> comments = load.makeCommentMap();
    ASSERT_TRUE(comments);
    EXPECT_TRUE(comments->keys().isEmpty()) << "the stores hold only this run";
    auto head = std::make_shared<Spectrometer::RecordHead>();
    // One day after the earlier file. The begin time gives the file its date, so the comment goes
    // into a new 20240305 file and not behind the old entry.
    head->beginTime = boost::posix_time::time_from_string("2024-03-05 10:00:00");
    head->endTime = boost::posix_time::time_from_string("2024-03-05 10:00:10");
    // Place 1 in the metadata is kBlock, which puts "block" into the file name.
    head->variant = 1;
    head->opmode = 1;
    comments->setComment(head, QStringLiteral("seen"));
    // The file is written off the caller's thread.
    TestSupport::settleFileJobs();
    QFile written(m_dir.filePath(QStringLiteral("20240305-block.comments")));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    // The whole content is compared: the heading once, then begin, end, opmode name and comment
    // parted by tabs, with the times written to six decimals.
    EXPECT_EQ(written.readAll(),
              "#Record comments\n"
              "2024-03-05 10:00:00.000000\t2024-03-05 10:00:10.000000\tparticles\tseen\n");
}

} // namespace
