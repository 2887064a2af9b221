/*
 * Drives a RecordColumns from a real Datastore's signals and checks the index that takeChangedFrom
 * reports after each kind of change. The steps build on one another: each take resets the mark,
 * and records added earlier shift the indices expected later. With nothing changed, the result is
 * the number of entries.
 */
#include "gui/tsb/core/record_columns.h"

#include "data/store/record.h"
#include "data/store/tests/store_fixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using namespace StoreFixtures;

std::int64_t beginOf(const Record &record)
{
    return record.beginUs;
}

// The columns follow the store as a plot does, and tell from which entry on what a plot keeps
// about runs of entries is to be made again.
TEST(RecordColumns, TellTheFirstEntryChangedSinceAsked)
{
    Datastore store;
    store.limited = false;
    Tsb::RecordColumns<std::int64_t> columns;
    QObject::connect(&store, &Datastore::updated,
                     [&](int index, std::shared_ptr<Record> record, int flags) {
                         columns.updated(&store, index, record, flags, beginOf);
                     });
    QObject::connect(
        &store, &Datastore::recordsUpdated,
        [&](const QVector<int> &indices, int flags) { columns.updated(&store, indices, flags); });
    QObject::connect(&store, &Datastore::removed,
                     [&](int index, std::shared_ptr<Record>) { columns.removed(&store, index); });
    std::vector<Spectrometer::RecordHeadPointer> heads;
    for (int i = 0; i < 40; ++i) {
        heads.push_back(head(10.0 * i, 10.0 * i + 10));
        store.addFullRecord(full(heads.back()));
    }
    // Reading brings the entries up to date, so the steps below read before they ask for the mark.
    const auto read = [&] { return columns.entries(&store, 0, beginOf).size(); };

    EXPECT_EQ(read(), 40u);
    EXPECT_EQ(columns.takeChangedFrom(), 0u) << "read anew";
    EXPECT_EQ(columns.takeChangedFrom(), 40u) << "nothing since";

    store.addFullRecord(full(head(400, 410)));
    // Its middle, 155.5 s, lies between those of entries 15 (155 s) and 16 (165 s), so it becomes
    // entry 16. That is lower than the record appended just before, and the lower index is
    // reported.
    store.addFullRecord(full(head(155, 156)));
    read();
    EXPECT_EQ(columns.takeChangedFrom(), 16u) << "added in the middle";

    // The insertion at 16 moved heads[21] to entry 22 and heads[30] to 31; the lower one counts,
    // although it comes second in the batch.
    store.addSpectraBatch({spectra(heads[30], {}, true), spectra(heads[21], {}, true)});
    EXPECT_EQ(read(), 42u);
    EXPECT_EQ(columns.takeChangedFrom(), 22u) << "a run's entries, made when read";

    store.replaceSpectra(spectra(heads[35], {}, false));
    read();
    EXPECT_EQ(columns.takeChangedFrom(), 36u) << "one record announced again";

    store.maxRecords = 42;
    store.limited = true;
    // A 43rd record exceeds the limit of 42, and dropping the oldest moves every remaining entry
    // down by one, hence a change from 0.
    store.addFullRecord(full(head(420, 430)));
    EXPECT_EQ(read(), 42u);
    EXPECT_EQ(columns.takeChangedFrom(), 0u) << "the oldest trimmed";
}

} // namespace
