/*
 * Builds the inputs of the processing tests and collects their outputs. A TestPackage lays out a
 * package with the chosen script, and the KelmarDefinition read from it goes to both settingsFor()
 * and sample(), so that variant numbers and variable indexes agree with that package. RecordSink
 * and LogCapture then gather what the processor emits and what is logged, for the test to compare
 * afterwards. The variants raw, block and one per period are numbered by position, so definition()
 * and settingsFor() must be given the same list of periods.
 */
#pragma once

// Shared helpers of the Kelmar processing tests: the fixture package copied with a chosen
// dataproc_init.lua, samples built from named values, and capture of records and log entries.

#include "measurement/dataproc/dataproc.h"
#include "measurement/runtime/kelmar_definition.h"
#include "measurement/next_dataproc/next_dataproc.h"
#include "measurement/runtime/tests/kelmar_package.h"
#include "toval/logger.h"
#include "toval/node.h"
#include "toval/pack_loader.h"

#include <gtest/gtest.h>

#include <boost/signals2/connection.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <QMap>

#include <memory>
#include <utility>
#include <mutex>
#include <vector>

namespace KelmarFixture {

using namespace Spectrometer;
namespace pt = boost::posix_time;

inline QString scriptPath(const QString &name)
{
    // The compiler joins the folder and the literal into one string, so TESSARO_TEST_DATA_DIR has
    // to be defined as a string literal.
    return QStringLiteral(TESSARO_TEST_DATA_DIR "/kelmar_dataproc/") + name;
}

// A second group "neg" of one electrometer beside the fixture's "pos".
const QByteArray kTwoGroupVariables = "u_pos: {desc: Positive voltage, unit: V, size: 2}\n"
                                      "i_pos: {desc: Positive raw current, unit: fA, size: 2}\n"
                                      "t_pos: {desc: Positive duration, unit: s, size: 2}\n"
                                      "u_neg: {desc: Negative voltage, unit: V, size: 1}\n"
                                      "i_neg: {desc: Negative raw current, unit: fA, size: 1}\n"
                                      "t_neg: {desc: Negative duration, unit: s, size: 1}\n";
// Each entry's size equals the size of its three variables and the number of its names: 2 for pos,
// 1 for neg. The literals join into one line per entry, since only the second of each pair ends in
// a newline.
const QByteArray kTwoGroups =
    "- {id: pos, size: 2, voltages_var: u_pos, raw_currents_var: i_pos, durations_var: t_pos,"
    " names: [pos1, pos2]}\n"
    "- {id: neg, size: 1, voltages_var: u_neg, raw_currents_var: i_neg, durations_var: t_neg,"
    " names: [neg1]}\n";

// The fixture package in a temporary folder, with `script` (a file of the kelmar_dataproc
// fixtures) as dataproc_init.lua when given, and some files replaced.
class TestPackage
{
public:
    explicit TestPackage(const QString &script = QString(),
                         const QMap<QString, QByteArray> &changes = {})
        : m_package(withScript(script, changes))
    {
    }

    QString path() const { return m_package.path(); }

    // The definition with the variants raw, block and one per period, as the setup makes them.
    KelmarDefinition definition(const std::vector<int> &periodSeconds = {}) const
    {
        KelmarDefinition definition = KelmarPackage::loadDefinition(path());
        // A reference into the metadata that the returned definition points to, so copies of that
        // definition show the appended variants too.
        auto &variants = definition.metadata->variants;
        variants.append({true, false, 0, QStringLiteral("raw"), QStringLiteral("Raw records")});
        variants.append(
            {false, true, 1, QStringLiteral("block"), QStringLiteral("Block average records")});
        // The third field is the variant's own position, read before the append. After raw at 0
        // and block at 1, the periods {60, 300} get 2 and 3 and the names "60s" and "300s".
        for (int seconds : periodSeconds) {
            variants.append({false, false, variants.size(), QStringLiteral("%1s").arg(seconds),
                             QStringLiteral("%1 s average records").arg(seconds)});
        }
        return definition;
    }

private:
    static QMap<QString, QByteArray> withScript(const QString &script,
                                                QMap<QString, QByteArray> changes)
    {
        // A dataproc_init.lua given in `changes` wins over `script`. With neither, the set is
        // passed on without that file.
        if (!script.isEmpty() && !changes.contains(QStringLiteral("dataproc_init.lua"))) {
            changes.insert(QStringLiteral("dataproc_init.lua"),
                           KelmarPackage::readAll(scriptPath(script)));
        }
        return changes;
    }

    KelmarPackage::ChangedPackage m_package;
};

inline DataprocSettings settingsFor(const KelmarDefinition &definition,
                                    const std::vector<int> &periodSeconds = {},
                                    std::vector<double> filter = {1.0})
{
    DataprocSettings settings;
    settings.recordMetadata = definition.metadata;
    settings.pack = definition.pack;
    // Positions in the list that TestPackage::definition() fills: raw at 0, block at 1.
    settings.rawVariant = 0;
    settings.blockVariant = 1;
    settings.tickFrequency = 1.0;
    // Sized first, because the elements are then assigned one by one.
    settings.filter.resize(filter.size());
    for (std::size_t k = 0; k < filter.size(); ++k) {
        settings.filter(k) = filter[k];
    }
    // Period variants follow raw and block, hence the offset of 2: the second period (p = 1)
    // belongs to variant 3.
    for (std::size_t p = 0; p < periodSeconds.size(); ++p) {
        settings.averagingPeriods.push_back(pt::seconds(periodSeconds[p]));
        settings.periodVariants.push_back(int(p) + 2);
    }
    return settings;
}

// A fixed moment, so that record times do not depend on when the test runs.
inline const pt::ptime kStart(boost::gregorian::date(2024, 3, 5), pt::hours(12));

inline pt::ptime at(double seconds)
{
    // Goes through whole microseconds, and the cast drops what is finer: at(0.25) is 250000
    // microseconds after kStart.
    return kStart + pt::microseconds(std::int64_t(seconds * 1e6));
}

// A sample carrying only the named variables, values in order.
inline PackedRawRecordPointer sample(const KelmarDefinition &definition, pt::ptime time, int opmode,
                                     const QMap<QString, std::vector<double>> &values,
                                     bool settled = true)
{
    auto record = std::make_shared<PackedRawRecord>();
    record->receivedTime = time;
    record->time = time;
    record->opmode = opmode;
    record->settled = settled;
    // QMap iterates in key order, so variables are added to the record sorted by name, not in the
    // order the test wrote them.
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        const auto variable = definition.variablesByName.value(it.key());
        if (!variable) {
            // An unknown name fails the test without ending the function, which must return a
            // record. The other variables are still filled in.
            ADD_FAILURE() << "no variable " << it.key().toStdString();
            continue;
        }
        const int index = record->addVariable(variable->index, variable->size);
        // Values beyond the variable's size are dropped: {1, 2, 3} for a variable of size 2 stores
        // 1 and 2. With fewer values, the remaining places keep what addVariable() left there.
        for (std::size_t k = 0; k < it.value().size() && int(k) < variable->size; ++k) {
            record->values[std::size_t(index) + k] = it.value()[k];
        }
    }
    return record;
}

// Records as the processor emits them.
struct RecordSink
{
    void attach(NextDataproc &processor)
    {
        // The processor is the context object, so the connection ends with it. The lambda holds
        // the sink's address, so the sink must stay in place for as long as the processor emits.
        QObject::connect(&processor, &Dataproc::newFullRecord, &processor,
                         [this](const FullRecordPointer &record) { fresh.push_back(record); });
        QObject::connect(&processor, &Dataproc::updatedFullRecord, &processor,
                         [this](const FullRecordPointer &record) { updated.push_back(record); });
    }

    static std::vector<FullRecordPointer> ofVariant(const std::vector<FullRecordPointer> &records,
                                                    int variant)
    {
        // Keeps the order of emission, so a test can compare by position.
        std::vector<FullRecordPointer> result;
        for (const auto &record : records) {
            if (record->head->variant == variant) {
                result.push_back(record);
            }
        }
        return result;
    }
    std::vector<FullRecordPointer> freshOf(int variant) const { return ofVariant(fresh, variant); }
    std::vector<FullRecordPointer> updatedOf(int variant) const
    {
        return ofVariant(updated, variant);
    }

    // Pointers, not copies: a record changed after it was emitted shows the change here too.
    std::vector<FullRecordPointer> fresh;
    std::vector<FullRecordPointer> updated;
};

// Log entries of the named sources while it exists.
class LogCapture
{
public:
    LogCapture()
    {
        // Takes entries of whatever source and level; messages() and has() do the filtering. The
        // lock is needed because the listener runs in the thread that logs.
        m_connection = Log::rootLogger()->addListener([this](const Log::Entry &entry) {
            const std::lock_guard<std::mutex> lock(m_mutex);
            entries.push_back({entry.level, entry.source, entry.message});
        });
    }
    // A plain signals2 connection does not disconnect when destroyed. Left connected, the listener
    // would write to an object that no longer exists.
    ~LogCapture() { m_connection.disconnect(); }

    struct Line
    {
        int level;
        QString source;
        QString message;
    };

    std::vector<QString> messages(const QString &source) const
    {
        std::vector<QString> result;
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (const Line &line : entries) {
            if (line.source == source) {
                result.push_back(line.message);
            }
        }
        return result;
    }
    bool has(int level, const QString &source, const QString &message) const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (const Line &line : entries) {
            if (line.level == level && line.source == source && line.message == message) {
                return true;
            }
        }
        return false;
    }

    // Written from any thread that logs; read once the work has ended.
    std::vector<Line> entries; // guarded by m_mutex while logging goes on

private:
    boost::signals2::connection m_connection;
    // Mutable so that the const readers can lock it. It also makes the class uncopyable, which
    // keeps the address held by the listener valid.
    mutable std::mutex m_mutex;
};

// Compares the text, not the flag object, so flags made separately match as well.
inline bool hasFlag(const FullRecord &record, const QString &text)
{
    for (const auto &flag : record.data->flags) {
        if (flag->text() == text) {
            return true;
        }
    }
    return false;
}

} // namespace KelmarFixture
