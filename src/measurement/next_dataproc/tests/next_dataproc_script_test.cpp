/*
 * Runs a NextDataprocScript with small Lua scripts and checks what comes back: the lines logged,
 * the amended record and the NextDataprocScriptError thrown. A test loads a script from a
 * TestPackage, then hands block records to callRecordHook(), where the record's provisional flag
 * decides which hook is called. Lines written by a script arrive under the source "script", the
 * host's own under "dp_script". The last tests hold a hook to its time budget and its memory
 * limit, where an overrun is logged and the hook removed instead of an error being thrown.
 */
#include "measurement/next_dataproc/next_dataproc_script.h"

#include "measurement/runtime/varstore.h"
#include "scripthost/hook_share.h"
#include "toval/pack_copy.h"
#include "toval/pack_file_job.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <QTemporaryDir>

#include "kelmar_fixture.h"
#include "support/error_message.h"
#include "support/qt_print.h"

using namespace Spectrometer;
using namespace KelmarFixture;

namespace {

// Holds one host with its package and log capture. GoogleTest makes a new object for each test, so
// no Lua state or log line passes from one test to the next.
class ScriptHostTest : public ::testing::Test
{
protected:
    // Loads `script` as the package's dataproc_init.lua; false when loading threw.
    void load(const QString &script)
    {
        m_package = std::make_unique<TestPackage>(script);
        m_definition = m_package->definition();
        // Metadata and pack come before load(), which reads the script from the pack and publishes
        // the record description to it while the script runs.
        m_host.setMetadata(m_definition.metadata);
        m_host.setPack(m_definition.pack);
        m_host.load();
    }

    QString loadError(const QString &script)
    {
        // What load() has set stays set after the throw, so a test can go on to question m_host
        // and m_definition.
        return TestSupport::messageOf<NextDataprocScriptError>([&] { load(script); });
    }

    // A block record of the ions opmode over 10 s with currents 1 and 2, standard deviations 2
    // and 3, raw currents 5 and 6 and a mean pressure of 1013.
    FullRecordPointer blockRecord(bool provisional) const
    {
        // Needs a definition loaded before, as the parameters are sized and found through its
        // metadata. Each call makes a new head and new data, so what a hook changes in one record
        // does not show in the next.
        auto head = std::make_shared<RecordHead>();
        // The block variant, second in the list that TestPackage::definition() fills.
        head->variant = 1;
        head->opmode = 0;
        head->beginTime = at(0);
        head->endTime = at(10);
        auto data = std::make_shared<RecordData>();
        data->provisional = provisional;
        data->cur = boost::numeric::ublas::vector<double>(2);
        data->cur(0) = 1;
        data->cur(1) = 2;
        // Variances, of which the script sees the square roots: 4 gives 2 and 9 gives 3.
        data->curvar = boost::numeric::ublas::vector<double>(2);
        data->curvar(0) = 4;
        data->curvar(1) = 9;
        data->rawcur = boost::numeric::ublas::vector<double>(2);
        data->rawcur(0) = 5;
        data->rawcur(1) = 6;
        data->volt = boost::numeric::ublas::vector<double>(2, 0.0);
        data->params = boost::numeric::ublas::vector<double>(
            std::size_t(m_definition.metadata->parameters.size()), 0.0);
        // Looked up by name because the position depends on the parameters of the package; the
        // others stay 0.
        data->params(std::size_t(
            m_definition.metadata->parameterIndex(QStringLiteral("pressure.mean")))) = 1013;
        return std::make_shared<FullRecord>(FullRecord{head, data});
    }

    QString hookError(const FullRecordPointer &record)
    {
        return TestSupport::messageOf<NextDataprocScriptError>(
            [&] { m_host.callRecordHook(record); });
    }

    // Declared first and therefore destroyed last: the capture listens before the host exists and
    // until after it is gone. The host, declared last, goes before the package and definition it
    // was given.
    LogCapture m_log;
    std::unique_ptr<TestPackage> m_package;
    KelmarDefinition m_definition;
    NextDataprocScript m_host;
};

} // namespace

TEST_F(ScriptHostTest, PublishesTheRecordDescriptionWithoutFileGlobals)
{
    // The script logs while it is being loaded, so no record is needed to get the lines.
    ASSERT_NO_THROW(load(QStringLiteral("table_info.lua")));
    EXPECT_EQ(m_log.messages(QStringLiteral("script")),
              (std::vector<QString>{QStringLiteral("num_elm=2 first=pos1 second=pos2"),
                                    QStringLiteral("pressure.mean=Sample pressure [hPa]"),
                                    QStringLiteral("dofile=nil loadfile=nil")}));
}

TEST_F(ScriptHostTest, ReadsAndSetsPersistentVariables)
{
    // The store is set before load() because persistent.lua does its work while loading, not in a
    // hook.
    QTemporaryDir dir;
    auto store = std::make_shared<VarStore>(
        dir.filePath(QStringLiteral("setup.state")),
        QVector<QPair<QString, QString>>{{QStringLiteral("gain"), QStringLiteral("Gain")},
                                         {QStringLiteral("label"), QStringLiteral("Label")}});
    // A text, which the script can't be given: it reads nil, and the host logs a line naming the
    // variable.
    store->set(QStringLiteral("label"), QStringLiteral("high"));
    m_host.setVarStore(store);

    ASSERT_NO_THROW(load(QStringLiteral("persistent.lua")));

    // The texts are compared letter for letter, so a change of wording in the host has to be made
    // here as well.
    EXPECT_EQ(
        m_log.messages(QStringLiteral("script")),
        (std::vector<QString>{QStringLiteral("after set=2.5"), QStringLiteral("after clear=nil"),
                              QStringLiteral("undeclared=nil"), QStringLiteral("text=nil"),
                              QStringLiteral("one argument=function accepts exacly two arguments"),
                              QStringLiteral("no argument=function accepts exacly one argument"),
                              QStringLiteral("text value=false")}));
    EXPECT_TRUE(m_log.has(4, QStringLiteral("dp_script"),
                          QStringLiteral("Script can't represent variable \"label\" value")));
    // A number set by the script is kept as a list of one element. The value was 2.5, then
    // cleared, and ends as 4.
    EXPECT_EQ(store->value(QStringLiteral("gain")), QVariant(QVariantList{4.0}));
}

TEST_F(ScriptHostTest, WithoutVarStoreVariablesAreNil)
{
    ASSERT_NO_THROW(load(QStringLiteral("persistent.lua")));
    const auto lines = m_log.messages(QStringLiteral("script"));
    // front() on an empty vector is undefined, so the test must stop here if nothing was logged.
    ASSERT_FALSE(lines.empty());
    // The same script logs "after set=2.5" when there is a store: without one, setting a variable
    // raises no error but keeps nothing.
    EXPECT_EQ(lines.front(), QStringLiteral("after set=nil"));
}

TEST_F(ScriptHostTest, MissingScriptKeepsStateWithoutHooks)
{
    // With no script name the package is left without a dataproc_init.lua, and load() throws.
    const QString loadMessage = loadError(QString());
    const QString packMessage = TestSupport::messageOf<Toval::PackLoaderError>(
        [&] { m_definition.pack->readFile(QStringLiteral("dataproc_init.lua")); });
    // Two empty texts would also compare equal, so this makes sure first that reading the file
    // really fails.
    EXPECT_FALSE(packMessage.isEmpty());
    EXPECT_EQ(loadMessage, packMessage);
    // The throw does not undo the state: it exists without hooks, and a record passes through
    // without an error.
    EXPECT_TRUE(m_host.hasState());
    EXPECT_NO_THROW(m_host.callRecordHook(blockRecord(true)));
}

TEST_F(ScriptHostTest, ScriptThatFailsToLoadLeavesNoState)
{
    const QString loadMessage = loadError(QStringLiteral("syntax_error.lua"));
    EXPECT_TRUE(loadMessage.startsWith(QStringLiteral("instrument/dataproc_init.lua:1:")))
        << loadMessage.toStdString();
    EXPECT_FALSE(m_host.hasState());
    // Unlike after a missing script there is no state at all here, and the call has to return
    // without touching one.
    EXPECT_NO_THROW(m_host.callRecordHook(blockRecord(true)));
}

TEST_F(ScriptHostTest, RecordHandleAnswersItsKeys)
{
    ASSERT_NO_THROW(load(QStringLiteral("record_keys.lua")));
    // The first record is provisional and reaches on_record, the second is final and reaches
    // on_final_record. Each hook logs two lines, hence the four below.
    EXPECT_NO_THROW(m_host.callRecordHook(blockRecord(true)));
    EXPECT_NO_THROW(m_host.callRecordHook(blockRecord(false)));

    const auto lines = m_log.messages(QStringLiteral("script"));
    ASSERT_EQ(lines.size(), 4u);
    // Electrometers count from 0, so elm1 is the second one: current 2, standard deviation 3 from
    // the variance 9, raw current 6. The duration 10 is the end time less the begin time.
    EXPECT_EQ(lines[0], QStringLiteral("new opmode=ions block=true final=false variant=block "
                                       "duration=10 elm1=2,3,6 unknown=nil pressure=1013"));
    // Only the beginning and the end are compared; the wording between them is left open.
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("elm out of range: bad argument #2")))
        << lines[1].toStdString();
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("(invalid variable name)")));
    EXPECT_EQ(lines[2], QStringLiteral("final opmode=ions block=true final=true variant=block "
                                       "duration=10 elm1=2,3,6 unknown=nil pressure=1013"));
}

// A record function given a value of another kind raises Lua's own argument error.
TEST_F(ScriptHostTest, RecordFunctionsRefuseValuesOfAnotherKind)
{
    ASSERT_NO_THROW(load(QStringLiteral("foreign_handles.lua")));
    // The script catches the errors itself and logs them, so the call must not throw.
    EXPECT_NO_THROW(m_host.callRecordHook(blockRecord(true)));
    // A record handle and a current handle are both userdata to Lua, so the functions have to tell
    // them apart by more than Lua's own type. The last line shows that the right handle still
    // works afterwards.
    EXPECT_EQ(m_log.messages(QStringLiteral("script")),
              (std::vector<QString>{
                  QStringLiteral("elm on vars: bad argument #1 to '?' (block_record expected, got "
                                 "userdata)"),
                  QStringLiteral("elm on table: bad argument #1 to '?' (block_record expected, got "
                                 "table)"),
                  QStringLiteral("current on rec: bad argument #1 to '?' (block_record_current "
                                 "expected, got userdata)"),
                  QStringLiteral("current 1: 2")}));
}

// The script's modules come from the package as it was read: changed on the disk, they reach the
// script once it is reloaded, which reads the package anew.
TEST_F(ScriptHostTest, ModulesAreThoseOfTheLastReadOfThePackage)
{
    // Set up by hand instead of through load(), because the test needs the folder's path to change
    // a file in it later.
    const TestPackage package(
        QString(), {{QStringLiteral("dataproc_init.lua"), "function tessaro.on_final_record(rec)\n"
                                                          "  tessaro.log(require('m.lua'))\n"
                                                          "end\n"},
                    {QStringLiteral("m.lua"), "return 'first'"}});
    m_definition = package.definition();
    m_host.setMetadata(m_definition.metadata);
    m_host.setPack(Toval::PackCopy::take(m_definition.pack));
    m_host.load();
    // Changed after load() but before the first hook call, and so before the script has asked for
    // the module.
    QFile module(package.path() + QStringLiteral("/m.lua"));
    ASSERT_TRUE(module.open(QIODevice::WriteOnly | QIODevice::Truncate));
    module.write("return 'second'");
    module.close();

    // require runs inside the hook, so this is the first time the module is fetched. It gives
    // 'first' although the disk already says 'second'.
    m_host.callRecordHook(blockRecord(false));
    const Toval::PackFileRead reload = m_host.scriptRead();
    // The reload makes a new Lua state as well. Lua keeps the result of require, so in the old
    // state the module would stay 'first' even with the package read anew.
    m_host.load(reload.read());
    m_host.callRecordHook(blockRecord(false));
    EXPECT_EQ(m_log.messages(QStringLiteral("script")),
              (std::vector<QString>{QStringLiteral("first"), QStringLiteral("second")}));
}

TEST_F(ScriptHostTest, HookForProvisionalRecordsIsOptional)
{
    ASSERT_NO_THROW(load(QStringLiteral("final_only.lua")));
    // The provisional record goes first, so the empty log shows that it passed without a hook and
    // without an error.
    m_host.callRecordHook(blockRecord(true));
    EXPECT_TRUE(m_log.messages(QStringLiteral("script")).empty());
    m_host.callRecordHook(blockRecord(false));
    EXPECT_EQ(m_log.messages(QStringLiteral("script")),
              std::vector<QString>{QStringLiteral("final block")});
}

// Hooks are looked up afresh, raw, at every record: one defined or removed by the script while it
// runs is called or left out from the next record on, and a metatable on the table is not run.
TEST_F(ScriptHostTest, HooksDefinedAndRemovedAtRunTimeAreFoundRaw)
{
    // Four records give two lines. The first finds no on_record, even though the table has a
    // metatable; the final one is logged; of the last two provisional ones just one finds the
    // hook.
    ASSERT_NO_THROW(load(QStringLiteral("late_hooks.lua")));
    m_host.callRecordHook(blockRecord(true));
    EXPECT_TRUE(m_log.messages(QStringLiteral("script")).empty());
    m_host.callRecordHook(blockRecord(false));
    m_host.callRecordHook(blockRecord(true));
    m_host.callRecordHook(blockRecord(true));
    EXPECT_EQ(
        m_log.messages(QStringLiteral("script")),
        (std::vector<QString>{QStringLiteral("final block"), QStringLiteral("provisional block")}));
}

TEST_F(ScriptHostTest, HookChangesRecordAndSharesFlagObjects)
{
    ASSERT_NO_THROW(load(QStringLiteral("amend.lua")));
    const auto first = blockRecord(true);
    const auto second = blockRecord(true);
    m_host.callRecordHook(first);
    m_host.callRecordHook(second);

    // blockRecord() set this current to 1 and the pressure to 1013, so both new values come from
    // the hook.
    EXPECT_EQ(first->data->cur(0), -1.0);
    const int pressure = m_definition.metadata->parameterIndex(QStringLiteral("pressure.mean"));
    EXPECT_EQ(first->data->params(std::size_t(pressure)), 42.0);
    // The sizes are asserted, not just expected, because the lines below index the lists.
    ASSERT_EQ(first->data->flags.size(), 1u);
    ASSERT_EQ(second->data->flags.size(), 1u);
    // Compares the addresses held by the shared pointers: both records carry the same flag object,
    // not two with equal text.
    EXPECT_EQ(first->data->flags[0], second->data->flags[0]);
    EXPECT_EQ(first->data->flags[0]->type(), RecordFlag::kWarning);
}

TEST_F(ScriptHostTest, HandleKeptPastItsHookCannotChangeTheRecord)
{
    ASSERT_NO_THROW(load(QStringLiteral("kept_handle.lua")));
    const auto kept = blockRecord(true);
    // This call lets the script keep the handle; the next one, for another record, tries to use
    // it.
    m_host.callRecordHook(kept);
    m_host.callRecordHook(blockRecord(true));

    const QString readOnly =
        QStringLiteral("record can not be changed after its hook has returned");
    // The position Lua puts before an error's text. The numbers passed below are lines of
    // kept_handle.lua, so moving code in that script means changing them here.
    const auto line = [](int n) {
        return QStringLiteral("instrument/dataproc_init.lua:%1: ").arg(n);
    };
    // Each refused change leaves its own line, and the script goes on after it. The last line
    // shows that reading through the kept handle still works: the current is 1.
    EXPECT_EQ(m_log.messages(QStringLiteral("script")),
              (std::vector<QString>{QStringLiteral("kept current: ") + line(8) + readOnly,
                                    QStringLiteral("kept handle current: ") + line(10) + readOnly,
                                    QStringLiteral("kept add_flag: ") + line(12) + readOnly,
                                    QStringLiteral("kept vars: ") + line(14) +
                                        QStringLiteral("value not available"),
                                    QStringLiteral("kept reads 1 nil")}));
    // The values blockRecord() gave: none of the attempts got through to the record.
    EXPECT_EQ(kept->data->cur(0), 1.0);
    EXPECT_EQ(kept->data->cur(1), 2.0);
    EXPECT_TRUE(kept->data->flags.empty());
}

TEST_F(ScriptHostTest, HookErrorsBecomeScriptErrorsWithTheirText)
{
    ASSERT_NO_THROW(load(QStringLiteral("failing_hook.lua")));
    const QString provisional = hookError(blockRecord(true));
    // Only the beginning is compared, because a stack traceback follows the message. The error
    // object's text further down comes without one and is compared whole.
    EXPECT_TRUE(provisional.startsWith(QStringLiteral("instrument/dataproc_init.lua:3: boom")))
        << provisional.toStdString();
    EXPECT_TRUE(provisional.contains(QStringLiteral("stack traceback")));
    // An error object's __tostring gives the text.
    EXPECT_EQ(hookError(blockRecord(false)), QStringLiteral("custom error object"));
}

TEST_F(ScriptHostTest, FailingTostringOfAnErrorObjectIsContained)
{
    ASSERT_NO_THROW(load(QStringLiteral("bad_tostring.lua")));
    // When __tostring itself fails, the host falls back to a text naming only the Lua type of the
    // error object.
    const QString message = hookError(blockRecord(true));
    EXPECT_EQ(message, QStringLiteral("(error object is a table value)"));
    // The state stays usable.
    EXPECT_TRUE(m_host.hasState());
    // A hook that fails is not switched off: the second record reaches it again and gets the same
    // error.
    EXPECT_EQ(hookError(blockRecord(true)), QStringLiteral("(error object is a table value)"));
}

// The error's text is taken within the hook's budget: a __tostring that never ends ends with the
// budget, and the hook is switched off as any hook that overran.
TEST_F(ScriptHostTest, LoopingTostringOfAnErrorObjectEndsWithTheBudget)
{
    ASSERT_NO_THROW(load(QStringLiteral("looping_tostring.lua")));
    // Set after loading, which has a budget of its own. 100 ms in place of 5 s keeps the test
    // short, and the figure appears in the expected line.
    m_host.setHookBudget(std::chrono::milliseconds(100));
    // Running over the budget is logged, not thrown, unlike the hook errors in the tests above.
    EXPECT_NO_THROW(m_host.callRecordHook(blockRecord(true)));
    EXPECT_NO_THROW(m_host.callRecordHook(blockRecord(true)));
    const QString off = QStringLiteral(
        "Script hook on_record exceeded its time budget of 100 ms and was switched off");
    EXPECT_TRUE(m_log.has(3, QStringLiteral("dp_script"), off));
    const std::vector<QString> lines = m_log.messages(QStringLiteral("dp_script"));
    // Two records but one line: the second finds the hook gone from the table and passes at once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), off), 1);
}

// A hook that keeps data across its calls, each call well within its budget, is switched off by
// the call after which the state holds more than 64 MB beyond what it held once its script had
// loaded, with one line, and the records go on without it. What only the hook held (its upvalues,
// the locals of a coroutine it resumes) is given back; data it left in a global stays.
TEST_F(ScriptHostTest, HookThatKeepsMemoryAcrossCallsIsSwitchedOffWithOneLine)
{
    // One script that holds on to its data, and whether dropping the hook frees it. The strings
    // the scripts build are about 2^23 bytes (8 MiB) each and get one byte shorter every time, so
    // no two are equal and none can be stored as one with another.
    struct Case
    {
        const char *name;
        const char *script;
        bool keptAfter; // its data stays in a global
    };
    // Each call keeps 24 MiB in three strings: the third call goes over.
    const Case cases[] = {
        {"upvalue",
         "local keep = {}\n"
         "function tessaro.on_record(rec)\n"
         "  for j = 1, 3 do keep[#keep + 1] = ('x'):rep(2^23 - #keep) end\n"
         "  rec:add_flag('kept ' .. #keep)\n"
         "end\n",
         false},
        {"global",
         "function tessaro.on_record(rec)\n"
         "  held = held or {}\n"
         "  for j = 1, 3 do held[#held + 1] = ('x'):rep(2^23 - #held) end\n"
         "  rec:add_flag('kept ' .. #held)\n"
         "end\n",
         true},
        {"coroutine",
         "local co = coroutine.create(function()\n"
         "  local keep = {}\n"
         "  while true do\n"
         "    for j = 1, 3 do keep[#keep + 1] = ('x'):rep(2^23 - #keep) end\n"
         "    coroutine.yield(#keep)\n"
         "  end\n"
         "end)\n"
         "function tessaro.on_record(rec)\n"
         "  local ok, kept = coroutine.resume(co)\n"
         "  assert(ok, kept)\n"
         "  rec:add_flag('kept ' .. kept)\n"
         "end\n",
         false},
    };
    // The host's error lines: a block record's hook call also logs the heap at debug level.
    const auto errorLines = [this] {
        std::vector<QString> lines;
        for (const LogCapture::Line &entry : m_log.entries) {
            // Reads the entries directly, since messages() does not tell levels apart.
            if (entry.source == QLatin1String("dp_script") &&
                entry.level == int(Log::Level::Error)) {
                lines.push_back(entry.message);
            }
        }
        return lines;
    };
    // Two calls hold 48 MB, under the limit; the third makes it 72. The pattern allows up to 75
    // for what the state needs besides the strings.
    const QRegularExpression line(
        QStringLiteral("^Script hook on_record left the script state holding 7[2-5] MB more than "
                       "at its start, over the 64 MB allowed, and was switched off$"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_package = std::make_unique<TestPackage>(
            QString(), QMap<QString, QByteArray>{{QStringLiteral("dataproc_init.lua"), c.script}});
        m_definition = m_package->definition();
        m_host.setMetadata(m_definition.metadata);
        m_host.setPack(m_definition.pack);
        // The same host serves the three cases: load() makes a new state, so the hook switched off
        // in the case before is defined again.
        ASSERT_NO_THROW(m_host.load());
        // What is looked at is memory, not time: a busy machine may slow the calls down to all
        // the share allows, on a share clock that stands still.
        m_host.setHookClock([] { return std::chrono::nanoseconds(0); });
        m_host.setHookBudget(
            std::chrono::duration_cast<std::chrono::milliseconds>(LuaUtils::HookCalls::kAllowance));
        // Taken after the script has run but before the first hook call, so the difference at the
        // end counts only what the calls left behind.
        const int loaded = m_host.memoryUsed();
        // Drops the lines of the case before, which would upset the counts below.
        m_log.entries.clear();
        for (int call = 0; call < 5; ++call) {
            SCOPED_TRACE(call);
            const FullRecordPointer record = blockRecord(true);
            EXPECT_NO_THROW(m_host.callRecordHook(record));
            // Calls 0 and 1 stay under the limit, call 2 goes over and logs the line, and calls 3
            // and 4 must not add another.
            EXPECT_EQ(errorLines().size(), call < 2 ? 0u : 1u);
            // The call that goes over still ran to its end; after it the hook is gone.
            EXPECT_EQ(record->data->flags.size(), call < 3 ? 1u : 0u);
        }
        const std::vector<QString> lines = errorLines();
        // Stops here on a wrong count, as front() needs at least one line.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(line.match(lines.front()).hasMatch()) << lines.front().toStdString();
        const int keptAfter = m_host.memoryUsed() - loaded;
        if (c.keptAfter) {
            // The nine strings stay reachable through the global: 9 * 2^23 - 36 = 75497436 bytes,
            // above the 67108864 of 64 MiB.
            EXPECT_GT(keptAfter, 64 << 20);
        } else {
            // With the hook removed nothing refers to the strings any more, and their memory must
            // already have been collected; less than 1 MiB may remain.
            EXPECT_LT(keptAfter, 1 << 20);
        }
    }
}
