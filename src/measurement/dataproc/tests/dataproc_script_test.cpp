/*
 * Runs Lua record hooks against a hand-made block of four samples and judges them by the flags and
 * values they leave in the record. The script packages are fixtures on disk or are written into a
 * temporary directory by the test. Metadata and pack go into one script object, which is loaded
 * and then called with a block and a subblock; the provisional mark in the subblock's data
 * separates the first emission from the final one. Log listeners catch what is reported on the
 * side, such as tracebacks. One test puts the script into a whole processor instead, and the last
 * two replace the clock of the hook limits.
 */
#include "measurement/dataproc/dataproc_script.h"

#include "measurement/dataproc/old_dataproc.h"
#include "support/error_message.h"
#include "support/non_finite.h"
#include "support/qt_print.h"
#include "scripthost/hook_share.h"
#include "toval/logger.h"
#include "toval/pack_copy.h"
#include "toval/pack_loader.h"

#include <boost/signals2/connection.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using namespace Spectrometer;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_from_string;
using TestSupport::kNaN;

// The directory macro has to expand to a string literal, because it is joined with "/scripts/" at
// compile time.
QString fixture(const char *name)
{
    return QStringLiteral(TESSARO_TEST_DATA_DIR "/scripts/") + QLatin1String(name);
}

// The names set here come back in the expected texts: opmode 0 reads as ions, variant 1 as block,
// and the second electrometer as e1. The indexes equal the positions in their lists, so a record
// can refer to an entry by number.
std::shared_ptr<RecordMetadata> makeMetadata()
{
    auto metadata = std::make_shared<RecordMetadata>();
    metadata->totalElectrometers = 2;
    metadata->electrometerNames = {QStringLiteral("e0"), QStringLiteral("e1")};
    int index = 0;
    for (const char *name : {"temp", "flow", "empty"}) {
        auto parameter = std::make_shared<SystemVariable>();
        parameter->name = QLatin1String(name);
        parameter->desc = QLatin1String(name) + QStringLiteral(" description");
        parameter->unit = QStringLiteral("K");
        // Gives temp 0, flow 1 and empty 2, the order in which SetUp() fills the diagnostics and
        // params vectors. A parameter added here needs a value in those vectors too.
        parameter->index = index++;
        metadata->parameters.append(parameter);
    }
    OpmodeInfo ions;
    ions.index = 0;
    ions.name = QStringLiteral("ions");
    OpmodeInfo offset;
    offset.index = 1;
    offset.name = QStringLiteral("offset");
    offset.isOffset = true;
    metadata->opmodes = {ions, offset};
    DataprocVariant raw;
    raw.raw = true;
    raw.index = 0;
    raw.name = QStringLiteral("raw");
    DataprocVariant block;
    block.block = true;
    block.index = 1;
    block.name = QStringLiteral("block");
    DataprocVariant tenSeconds;
    tenSeconds.index = 2;
    tenSeconds.name = QStringLiteral("10s");
    metadata->variants = {raw, block, tenSeconds};
    return metadata;
}

// Lets a test spell out a ublas vector in one expression. The vector gets its full size first,
// since writing to an element does not make it grow.
boost::numeric::ublas::vector<double> values(std::initializer_list<double> list)
{
    boost::numeric::ublas::vector<double> v(list.size());
    std::size_t i = 0;
    for (const double x : list) {
        v(i++) = x;
    }
    return v;
}

// Four samples: temp 4, 1, 3, 2; flow 1, NaN, 3, NaN; empty always NaN.
class DataprocScriptTest : public ::testing::Test
{
protected:
    // Builds the block and its first emission anew for each test, so flags or values changed by a
    // hook do not reach the next test.
    void SetUp() override
    {
        m_metadata = makeMetadata();
        m_block = std::make_shared<DataBlock>();
        m_block->opmode = 0;
        m_block->opmodeName = QStringLiteral("ions");
        const double temps[] = {4, 1, 3, 2};
        const double flows[] = {1, kNaN, 3, kNaN};
        for (int m = 0; m < 4; ++m) {
            auto sample = std::make_shared<RawRecord>(2, 3);
            // The samples lie at 1, 2, 3 and 4 s after the beginning of the block.
            sample->time = m_begin + seconds(m + 1);
            sample->opmode = 0;
            sample->diagnostics = values({temps[m], flows[m], kNaN});
            m_block->samples.push_back(sample);
        }
        m_first.head = std::make_shared<RecordHead>();
        m_first.head->beginTime = m_begin;
        // The odd 250 microseconds show that the duration reaches the script with its fraction: it
        // is printed as 3.000250.
        m_first.head->endTime = m_begin + seconds(3) + boost::posix_time::microseconds(250);
        m_first.head->variant = 1;
        m_first.head->opmode = 0;
        m_first.data = std::make_shared<RecordData>();
        // Marks the record as the first emission; finalOf() clears the mark in its copy.
        m_first.data->provisional = true;
        // The temp value is the mean of 4, 1, 3 and 2. The flow value is not the mean of its
        // samples; it is a plain number that a hook can double exactly, from 1.5 to 3.0.
        m_first.data->params = values({2.5, 1.5, kNaN});
        m_first.data->cur = values({1e-15, 2e-15});
        // Variances, with whole square roots: elm(0) reports the deviation of the first as 2.
        m_first.data->curvar = values({4.0, 9.0});
        m_first.data->rawcur = values({5.0, 6.0});
        m_first.begin = 0;
        // One past the last sample, so that the range 0 to 4 covers the whole block.
        m_first.end = 4;
    }

    // An exception from load() is not caught here and fails the test. Tests that expect loading to
    // fail do these steps themselves and go through loadError().
    void load(const QString &packPath)
    {
        m_script.setMetadata(m_metadata);
        m_script.setPack(Toval::openPack(packPath));
        m_script.load();
    }

    // The final emission as the processor makes it: a copy of the first data, not provisional.
    DataBlock::Subblock finalOf(const DataBlock::Subblock &first) const
    {
        DataBlock::Subblock final = first;
        // Copying the subblock copies the pointer to its data, so the record data is cloned before
        // the mark is changed; otherwise the first emission would turn final as well. The clone
        // starts with the flags already attached to the first, as pointers to the same flag
        // objects.
        final.data = std::make_shared<RecordData>(*first.data);
        final.data->provisional = false;
        return final;
    }

    // Keeps the order in which the flags were attached, so comparing the whole list also checks
    // order and count.
    static QStringList flagTexts(const RecordData &data)
    {
        QStringList texts;
        for (const auto &flag : data.flags) {
            texts << flag->text();
        }
        return texts;
    }

    std::shared_ptr<RecordMetadata> m_metadata;
    DataBlockPointer m_block;
    DataBlock::Subblock m_first;
    ptime m_begin = time_from_string("2024-03-01 10:00:00");
    DataprocScript m_script;
};

// The fixture script is called twice, as a processor would: once for the first emission and once
// for the final one made from it. The second call also tries to use what the script kept from the
// first, and has to be refused.
TEST_F(DataprocScriptTest, HooksChangeParametersAndAttachCachedFlags)
{
    load(fixture("dataproc_hooks"));
    m_script.callRecordHook(m_block, m_first);

    EXPECT_DOUBLE_EQ(m_first.data->params(1), 3.0);
    EXPECT_EQ(flagTexts(*m_first.data),
              QStringList({QStringLiteral("{type: warning, message: 'flow doubled'}"),
                           QStringLiteral("first false raw=4 opmode=ions variant=block block=true "
                                          "outliers=0 duration=3.000250")}));

    // Changed between the two calls so that the final text reads outliers=1 where the first read
    // outliers=0.
    m_block->outlierSamples = 1;
    // Taken after the first call, so the copy carries the doubled flow and two flags. The check
    // below therefore skips two entries and looks at those the final hook added.
    const DataBlock::Subblock final = finalOf(m_first);
    m_script.callRecordHook(m_block, final);

    // temp 4, 1, 3, 2: mean 2.5, population variance 5/4, so sd = sqrt(1.25) = 1.11803.
    EXPECT_EQ(
        flagTexts(*final.data).mid(2),
        QStringList({QStringLiteral("final true raw=4 opmode=ions variant=block block=true "
                                    "outliers=1 duration=3.000250"),
                     QStringLiteral("{type: warning, message: 'flow doubled'}"),
                     QStringLiteral("temp sd=1.11803 span=3"),
                     QStringLiteral("late flag refused: true instrument/dataproc_init.lua:24: "
                                    "record can not be changed "
                                    "after its hook has returned"),
                     QStringLiteral("kept vars refused: true instrument/dataproc_init.lua:26: "
                                    "value not available"),
                     QStringLiteral("kept opmode ions")}));
    // One flag object per text, shared by both emissions.
    EXPECT_EQ(final.data->flags[3].get(), m_first.data->flags[0].get());
    // The first emission is published: nothing later touched it.
    EXPECT_EQ(m_first.data->flags.size(), 2u);
    EXPECT_DOUBLE_EQ(m_first.data->params(1), 3.0);
}

// One row of the table below, run as a test of its own.
struct MethodCase
{
    // Becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits and underscores.
    const char *name;
    // Pasted behind a return in the generated script, so it may be a list with commas. Positions
    // without a value read nil.
    const char *expression;
    const char *expected;
};

// Each expression's values (up to three) are joined with spaces; failures read "error: ...".
const MethodCase kMethodCases[] = {
    {"percentiles_pick_sorted_values", "rec:var_percentile('temp', 0, 0.5, 1)", "1 3 4"},
    {"percentiles_without_p_return_nothing", "rec:var_percentile('temp')", "nil nil nil"},
    {"percentile_of_no_values_is_nan",
     "(function() local v = rec:var_percentile('empty', 0.5) return v ~= v end)()", "true nil nil"},
    {"percentile_outside_unit_range", "rec:var_percentile('temp', 1.5)",
     "error: instrument/dataproc_init.lua:2: bad argument #2 to 'var_percentile' (value must be in "
     "the range [0.0, 1.0])"},
    {"percentile_that_is_no_number", "rec:var_percentile('temp', 0.5, 'half')",
     "error: instrument/dataproc_init.lua:2: bad argument #3 to 'var_percentile' (value must be in "
     "the range [0.0, 1.0])"},
    {"stddev_leaves_nan_out", "rec:var_stddev('flow')", "1 nil nil"},
    {"stddev_of_unknown_parameter", "rec:var_stddev('nope')",
     "error: instrument/dataproc_init.lua:2: bad argument #1 to 'var_stddev' (invalid variable "
     "name)"},
    {"elm_gives_current_deviation_and_raw", "rec:elm(0)", "1e-15 2 5"},
    {"elm_past_the_last_electrometer", "rec:elm(2)",
     "error: instrument/dataproc_init.lua:2: bad argument #1 to 'elm' (invalid variable name)"},
    {"unknown_key_is_nil", "rec.no_such_key", "nil nil nil"},
    {"index_with_three_arguments", "getmetatable(rec).__index(rec, 'opmode', 3)",
     "error: instrument/dataproc_init.lua:2: function accepts exacly two argument"},
    {"script_sees_names_and_units", "tessaro.num_elm, tessaro.elm_names[1], tessaro.var_units.flow",
     "2 e1 K"},
    {"file_functions_are_gone", "dofile, loadfile, io", "nil nil nil"},
};

class DataprocScriptMethods : public DataprocScriptTest,
                              public ::testing::WithParamInterface<MethodCase>
{
};

// Writes a script around the expression and reads the outcome from the flag it attaches. The
// expression stands on the script's second line, hence the ":2:" in the expected errors; a line
// added above it would change them all.
TEST_P(DataprocScriptMethods, ReportsValuesOrErrors)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("dataproc_init.lua")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The pcall turns a failing expression into a flag text, so the hook itself ends normally and
    // callRecordHook() has nothing to throw. After a failure the message is in a.
    file.write(QByteArray("function tessaro.on_record(rec, vars)\n"
                          "  local ok, a, b, c = pcall(function() return ") +
               GetParam().expression +
               " end)\n"
               "  rec:add_flag(ok and (tostring(a) .. ' ' .. tostring(b) .. ' ' .. tostring(c))\n"
               "               or ('error: ' .. a))\n"
               "end\n");
    // Closing flushes the text to the disk before the package is read.
    file.close();
    load(dir.path());

    m_script.callRecordHook(m_block, m_first);

    EXPECT_EQ(flagTexts(*m_first.data), QStringList(QString::fromUtf8(GetParam().expected)));
}

INSTANTIATE_TEST_SUITE_P(Cases, DataprocScriptMethods, ::testing::ValuesIn(kMethodCases),
                         [](const auto &c) { return std::string(c.param.name); });

// Does the loading itself, so a check of isLoaded() that follows sees the state the failed attempt
// left behind.
QString loadError(DataprocScript &script)
{
    return TestSupport::messageOf<DataprocScriptError>([&] { script.load(); });
}

// A package without the script file reports an error, yet the script counts as loaded; with no
// hooks defined, a call leaves the record untouched. The syntax error in the next test differs, as
// it leaves nothing loaded.
TEST_F(DataprocScriptTest, MissingScriptKeepsStateWithoutHooks)
{
    QTemporaryDir dir;
    m_script.setMetadata(m_metadata);
    m_script.setPack(Toval::openPack(dir.path()));

    EXPECT_TRUE(loadError(m_script).contains(QStringLiteral("dataproc_init.lua")));
    EXPECT_TRUE(m_script.isLoaded());
    m_script.callRecordHook(m_block, m_first);
    EXPECT_TRUE(m_first.data->flags.empty());
}

TEST_F(DataprocScriptTest, SyntaxErrorLeavesNoState)
{
    m_script.setMetadata(m_metadata);
    m_script.setPack(Toval::openPack(fixture("dataproc_syntax_error")));

    // Compares the place alone, as the rest of the text is the Lua parser's own wording.
    EXPECT_TRUE(loadError(m_script).startsWith(QStringLiteral("instrument/dataproc_init.lua:3:")));
    EXPECT_FALSE(m_script.isLoaded());
    m_script.callRecordHook(m_block, m_first); // nothing to run, nothing thrown
}

TEST_F(DataprocScriptTest, RuntimeErrorInHookIsLuasMessageWithTracebackLoggedApart)
{
    load(fixture("dataproc_runtime_error"));
    QStringList debugLines;
    // The listener writes to a list of this test, so it has to be disconnected before that list
    // goes out of scope.
    const auto connection = Log::rootLogger()->addListener([&](const Log::Entry &entry) {
        // Takes the traceback entry by its level and source; other log lines would upset the count
        // of one below.
        if (entry.level == 7 && entry.source == QStringLiteral("dp_script")) {
            debugLines << entry.message;
        }
    });

    const QString message = TestSupport::messageOf<DataprocScriptError>(
        [&] { m_script.callRecordHook(m_block, m_first); });
    // Disconnected ahead of the ASSERT below, which leaves the test at once when it fails.
    connection.disconnect();
    EXPECT_EQ(message, QStringLiteral("instrument/dataproc_init.lua:2: cannot judge ions"));
    ASSERT_EQ(debugLines.size(), 1);
    EXPECT_TRUE(debugLines[0].startsWith(
        QStringLiteral("Script error traceback: stack traceback:\n\t[C]: in function 'error'")))
        << debugLines[0].toStdString();
    EXPECT_TRUE(debugLines[0].contains(QStringLiteral("in function 'inner'")));

    // A hook that failed does not stop later ones: the final hook of the same script still runs.
    // Its flag is alone in the list, so the failed call attached none.
    const DataBlock::Subblock final = finalOf(m_first);
    m_script.callRecordHook(m_block, final);
    EXPECT_EQ(flagTexts(*final.data), QStringList(QStringLiteral("final reached")));
}

// The script's modules come from the package as it was read: changed on the disk, they reach the
// script once it is reloaded, which reads the package anew.
TEST_F(DataprocScriptTest, ModulesAreThoseOfTheLastReadOfThePackage)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // An ASSERT returns without a value, which works as the lambda returns nothing. It leaves just
    // the lambda, not the test.
    const auto write = [&](const QString &name, const QByteArray &content) {
        // Opening a file for writing does not create missing directories, and lib/ does not exist
        // at first.
        QDir().mkpath(QFileInfo(dir.filePath(name)).path());
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    };
    // For n.lua, select(2, ...) skips the success mark of pcall and yields either the module's
    // value or the error message, so one flag shows both cases.
    write(QStringLiteral("dataproc_init.lua"),
          "function tessaro.on_final_record(rec)\n"
          "  rec:add_flag(require('lib/m.lua') .. ' ' .. select(2, pcall(require, 'lib/n.lua')))\n"
          "end\n");
    write(QStringLiteral("lib/m.lua"), "return 'first'");
    m_script.setMetadata(m_metadata);
    m_script.setPack(Toval::PackCopy::take(Toval::openPack(dir.path())));
    m_script.load();
    // Written after loading but before the hook has run, hence before the first require. If
    // modules were fetched from the disk on demand, the hook would already see 'second' and 'new'.
    write(QStringLiteral("lib/m.lua"), "return 'second'");
    write(QStringLiteral("lib/n.lua"), "return 'new'");

    const DataBlock::Subblock before = finalOf(m_first);
    m_script.callRecordHook(m_block, before);
    EXPECT_EQ(flagTexts(*before.data),
              QStringList(QStringLiteral("first File \"%1\" does not exist")
                              .arg(dir.filePath(QStringLiteral("lib/n.lua")))));

    // Reloading is split in two: the object from scriptRead() does the reading, and loadFrom()
    // takes its result. Both modules then have their new content, so no cached 'first' survives.
    const Toval::PackFileRead reload = m_script.scriptRead();
    m_script.loadFrom(reload.read());
    const DataBlock::Subblock after = finalOf(m_first);
    m_script.callRecordHook(m_block, after);
    EXPECT_EQ(flagTexts(*after.data), QStringList(QStringLiteral("second new")));
}

// The fixture has no hook for the first emission, and that call must pass without an error or a
// flag.
TEST_F(DataprocScriptTest, OnlyFinalHookRunsOnlyForFinalRecords)
{
    load(fixture("dataproc_final_only"));
    m_script.callRecordHook(m_block, m_first);
    const DataBlock::Subblock final = finalOf(m_first);
    m_script.callRecordHook(m_block, final);

    EXPECT_TRUE(m_first.data->flags.empty());
    EXPECT_EQ(flagTexts(*final.data), QStringList(QStringLiteral("final only")));
}

// The processor with the script's hooks: a failing hook is logged with its traceback and the
// averages are still emitted.
TEST_F(DataprocScriptTest, ProcessorLogsHookErrorsAndGoesOn)
{
    DataprocSettings settings;
    settings.setMetadata(m_metadata);
    settings.filter = values({1.0});
    settings.setTickFrequency(10'000);
    settings.setRawVariant(0);
    settings.setBlockVariant(1);
    // A script of its own instead of m_script, because the processor takes it over as a
    // unique_ptr. It is handed over without a call to load().
    auto script = std::make_unique<DataprocScript>();
    script->setMetadata(m_metadata);
    script->setPack(Toval::openPack(fixture("dataproc_runtime_error")));

    QStringList errors;
    const auto connection = Log::rootLogger()->addListener([&errors](const Log::Entry &entry) {
        if (entry.message.startsWith(QStringLiteral("Dataproc script error: "))) {
            errors << entry.message;
        }
    });
    std::vector<FullRecordPointer> firsts;
    std::vector<FullRecordPointer> finals;
    {
        // The processor lives in an inner block and is gone before the checks, while the lists its
        // signals fill are declared outside and outlive it.
        OldDataproc processor(settings);
        processor.setScriptHooks(std::move(script));
        QObject::connect(&processor, &Dataproc::newFullRecord,
                         [&firsts](const FullRecordPointer &r) {
                             // Leaves out the records made for single samples, so that firsts
                             // counts averages.
                             if (!r->head->perSample) {
                                 firsts.push_back(r);
                             }
                         });
        QObject::connect(&processor, &Dataproc::updatedFullRecord,
                         [&finals](const FullRecordPointer &r) { finals.push_back(r); });
        for (int m = 0; m < 5; ++m) {
            auto sample = std::make_shared<RawRecord>(2, 3);
            sample->time = m_begin + seconds(m);
            // Ticks and time must agree: at 10'000 ticks a second, sample 3 has tick 30'000 and
            // lies 3 s after the beginning.
            sample->tickCount = 10'000 * m;
            sample->duration = 1.0;
            sample->opmode = 0;
            sample->hasSettled = true;
            sample->electrometers = values({0.1, 0.2});
            sample->currents = values({1e-15, 2e-15});
            sample->electrometerValid.fill(true, 2);
            sample->currentValid.fill(true, 2);
            sample->diagnostics = values({20.0, 1.5, kNaN});
            processor.pushRecord(sample);
        }
        processor.pushEnd();
    }
    connection.disconnect();

    // These must stop the test on failure, since finals[0] and errors.first() below need an entry
    // to exist.
    ASSERT_EQ(firsts.size(), 1u);
    ASSERT_EQ(finals.size(), 1u);
    ASSERT_FALSE(errors.isEmpty());
    // Compares the first line and leaves open how many were logged.
    EXPECT_EQ(errors.first(),
              QStringLiteral("Dataproc script error: instrument/dataproc_init.lua:2: cannot judge "
                             "ions"));
    EXPECT_TRUE(flagTexts(*finals[0]->data).contains(QStringLiteral("final reached")));
}

} // namespace

// The record hooks together may take 12 s of every minute of the processor's thread (on the
// host's clock; here one that moves 4.9 s at each reading, so each call takes 4.9 s): the one
// that took most is switched off with one line, and the records go on without it.
TEST_F(DataprocScriptTest, HooksKeepToTheirShareOfEveryMinute)
{
    QStringList lines;
    const auto connection = Log::rootLogger()->addListener([&lines](const Log::Entry &entry) {
        // Takes entries of any level, so an empty list means the script source logged nothing at
        // all.
        if (entry.source == QLatin1String("dp_script")) {
            lines << entry.message;
        }
    });
    load(QStringLiteral(TESSARO_TEST_DATA_DIR "/scripts/dataproc_hooks"));
    std::chrono::nanoseconds clock{0};
    // The clock moves on by itself with each reading. Two calls cost 9.8 s and stay below 12 s;
    // the third brings 14.7 s and goes over. At two readings a call, six readings make 29.4 s, so
    // all three calls fall within one minute.
    m_script.setHookClock([&clock] { return clock += std::chrono::milliseconds(4900); });
    m_script.callRecordHook(m_block, m_first);
    m_script.callRecordHook(m_block, m_first);
    EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
    m_script.callRecordHook(m_block, m_first);
    EXPECT_EQ(lines, QStringList(QStringLiteral("Script hook on_record took more than 12 s of the "
                                                "last 60 s and was switched off")));
    // Both lists are emptied so that anything the fourth call adds would show.
    lines.clear();
    m_first.data->flags.clear();
    m_script.callRecordHook(m_block, m_first);
    EXPECT_TRUE(m_first.data->flags.empty());
    EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
    connection.disconnect();
}

namespace {

// A record hook that keeps data across its calls is switched off by the call after which the
// state holds more than 64 MB beyond what it held once its script loaded, with one line, and the
// records go on without it.
TEST_F(DataprocScriptTest, AHookThatKeepsMemoryAcrossCallsIsSwitchedOffWithOneLine)
{
    QStringList lines;
    const auto connection = Log::rootLogger()->addListener([&lines](const Log::Entry &entry) {
        if (entry.source == QLatin1String("dp_script")) {
            lines << entry.message;
        }
    });
    QTemporaryDir pack;
    ASSERT_TRUE(pack.isValid());
    // Every string is one byte shorter than the one before (8388608, 8388607 and so on). No two
    // are equal, so Lua can not keep them as one shared string, and the memory really grows.
    QFile script(pack.filePath(QStringLiteral("dataproc_init.lua")));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // 24 MiB in three strings a call: the third call goes over.
    script.write("local keep = {}\n"
                 "function tessaro.on_record(rec, vars)\n"
                 "  for j = 1, 3 do keep[#keep + 1] = ('x'):rep(2^23 - #keep) end\n"
                 "  rec:add_flag('kept ' .. #keep)\n"
                 "end\n");
    script.close();
    load(pack.path());
    // What is looked at is memory, not time: a busy machine may slow the calls down to all the
    // share allows, on a share clock that stands still.
    m_script.setHookClock([] { return std::chrono::nanoseconds(0); });
    m_script.setHookBudget(
        std::chrono::duration_cast<std::chrono::milliseconds>(LuaUtils::HookCalls::kAllowance));
    // Three strings of about 8 MiB are added in each call: 24 MiB after call 0, 48 after call 1,
    // and 72 after call 2, which exceeds 64 MB. The pattern below accepts 72 to 75, as 72 MiB are
    // 75.5 million bytes.
    for (int call = 0; call < 4; ++call) {
        SCOPED_TRACE(call);
        m_first.data->flags.clear();
        // Switching a hook off is reported in the log and is no error for the caller.
        EXPECT_NO_THROW(m_script.callRecordHook(m_block, m_first));
        EXPECT_EQ(lines.size(), call < 2 ? 0 : 1) << lines.join('\n').toStdString();
        // Call 2 still attaches its flag, because the memory is judged after the hook has
        // returned. Call 3 no longer runs it.
        EXPECT_EQ(flagTexts(*m_first.data).size(), call < 3 ? 1 : 0);
    }
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Script hook on_record left the script state "
                                                  "holding 7[2-5] MB more than at its start, "
                                                  "over the 64 MB allowed, and was switched off$"))
                    .match(lines.first())
                    .hasMatch())
        << lines.first().toStdString();
    connection.disconnect();
}

} // namespace
