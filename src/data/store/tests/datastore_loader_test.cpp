#include "data/store/datastore_loader.h"

#include "data/store/datastore.h"

#include "store_fixtures.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace StoreFixtures;

class LoaderTest : public ::testing::Test
{
protected:
    LoaderTest()
    {
        store.limited = false;
        recordEvents(store, events);
    }

    // The beginnings of the stored records, in store order, in seconds.
    std::vector<double> beginnings() const
    {
        std::vector<double> seconds;
        for (const RecordPointer &r : store.records) {
            seconds.push_back(double((r->head->beginTime - at(0)).total_microseconds()) / 1e6);
        }
        return seconds;
    }

    Datastore store;
    std::vector<Event> events;
};

// As the file reader places a row: the record of its middle time, else a new one.
RecordPointer rowRecord(DatastoreLoader &load, double begin, double end)
{
    const auto h = head(begin, end);
    const ptime t = recordMidTime(h->beginTime, h->endTime);
    RecordPointer found = load.find(t);
    return found ? found : load.insertRecord(t, h);
}

RecordPointer rowRecord(DatastoreLoader &load, double begin)
{
    return rowRecord(load, begin, begin + 10);
}

TEST_F(LoaderTest, FindsByTimeAndFilesSortedAtTheEnd)
{
    store.addFullRecord(full(head(0, 10)));
    const RecordPointer stored = store.records.front();
    events.clear();
    DatastoreLoader load(store);
    // One file of even slots, one of odd slots, then a file of every slot.
    for (double begin : {20.0, 40.0, 60.0}) {
        rowRecord(load, begin);
    }
    for (double begin : {10.0, 30.0, 50.0}) {
        rowRecord(load, begin);
    }
    for (double begin : {0.0, 10.0, 20.0, 30.0, 40.0, 50.0, 60.0}) {
        rowRecord(load, begin);
    }
    EXPECT_EQ(load.find(stored->time), stored) << "a stored record is found as well";
    EXPECT_EQ(beginnings(), std::vector<double>{0}) << "the store is untouched until the end";

    load.end();
    EXPECT_EQ(beginnings(), (std::vector<double>{0, 10, 20, 30, 40, 50, 60}));
    EXPECT_EQ(store.records.front(), stored);
    EXPECT_TRUE(events.empty()) << "filing announces nothing";

    // Ended, the loader goes on in order into the store.
    rowRecord(load, 5);
    EXPECT_EQ(beginnings(), (std::vector<double>{0, 5, 10, 20, 30, 40, 50, 60}));
    load.end();
    EXPECT_EQ(store.records.size(), 8u);
}

// The store has no mode: while a loader lives, every operation sees the store as it was,
// ordered, and the loader's end files its records among whatever the store took meanwhile.
TEST_F(LoaderTest, StoreWorksAsAlwaysWhileALoaderLives)
{
    const auto ions = kind(QStringLiteral("ions"));
    store.addFullRecord(full(head(30, 40)));
    events.clear();
    auto load = std::make_unique<DatastoreLoader>(store);
    const RecordPointer loaded = rowRecord(*load, 20);
    rowRecord(*load, 10);
    const auto early = spectrum(ions);
    load->insertSpectrum(loaded, early);
    // Equal middle times to a stored record: told apart by head, filed after it.
    const RecordPointer sameTime = rowRecord(*load, 31, 39);
    EXPECT_EQ(sameTime, store.records.front()) << "found by time, not by head";
    const RecordPointer twin = load->insertRecord(store.records.front()->time, head(32, 38));

    const auto h = head(1, 2);
    store.addFullRecord(full(h));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].index, 0);
    EXPECT_EQ(events[0].flags, Datastore::kAdded);
    EXPECT_EQ(beginnings(), (std::vector<double>{1, 30}));
    EXPECT_EQ(store.indexOfHead(loaded->head), -1);
    EXPECT_FALSE(store.spectra.contains(ions));
    store.addSpectra(spectra(h, {spectrum(ions)}));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].index, 0);
    EXPECT_EQ(events[1].flags, Datastore::kSpectraChanged);
    ASSERT_EQ(store.spectra[ions]->size(), 1u);

    load.reset();
    EXPECT_EQ(beginnings(), (std::vector<double>{1, 10, 20, 30, 32}));
    EXPECT_EQ(store.records[4], twin);
    EXPECT_EQ(store.indexOfHead(twin->head), 4);
    EXPECT_EQ(store.indexOfHead(loaded->head), 2);
    const Datastore::SpectrumIndex &index = *store.spectra[ions];
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[0].record->head, h);
    EXPECT_EQ(index[1].spectrum, early);
    // Middles 1.5 s and 25 s apart.
    EXPECT_EQ(index[1].gap, 23'500'000);
    EXPECT_EQ(events.size(), 2u) << "filing announces nothing";
}

// The file reader's rows: records in the order of their files, each with the spectra of its
// kinds; `begin` in tens of seconds.
struct LoadCase
{
    const char *name;
    std::vector<int> stored; // rows filed before the load
    std::vector<int> rows;
    // Worked out from where each entry goes in its index: one by one, and loaded (where the
    // store held entries of the kind before, the loaded ones go in sorted).
    bool insertingChanges;
    bool loadingChanges;
};

const LoadCase kLoads[] = {
    {"in_time_order", {}, {0, 1, 2, 3, 4}, false, false},
    {"two_opmode_files_then_records", {}, {0, 2, 4, 1, 3, 0, 1, 2, 3, 4}, true, true},
    {"later_file_before_earlier", {}, {3, 4, 0, 1, 2}, true, true},
    {"around_stored_spectra", {2}, {0, 4, 1, 3, 2}, true, true},
    {"after_stored_spectra", {0}, {3, 1, 2}, true, false},
};

void PrintTo(const LoadCase &c, std::ostream *os)
{
    *os << c.name;
}

class LoaderMatchesInserting : public ::testing::TestWithParam<LoadCase>
{
};

// Loading files the same records and index entries, gaps included, as inserting each in order
// would, and the index revision changes exactly when it would.
TEST_P(LoaderMatchesInserting, RecordsIndexAndRevision)
{
    const LoadCase &c = GetParam();
    const auto ions = kind(QStringLiteral("ions"));
    const auto particles = kind(QStringLiteral("particles"));
    Datastore inserted;
    inserted.limited = false;
    Datastore loadedStore;
    loadedStore.limited = false;
    const auto row = [](int r) { return head(10.0 * r, 10.0 * r + 7 + r % 2); };
    for (const int r : c.stored) {
        const auto h = row(r);
        const SpectMath::SpectrumPointerList both{spectrum(ions), spectrum(particles)};
        for (Datastore *store : {&inserted, &loadedStore}) {
            store->addFullRecord(full(h));
            store->addSpectra(spectra(h, both));
        }
    }
    const std::uint64_t insertedBefore = inserted.indexRevision();
    const std::uint64_t loadedBefore = loadedStore.indexRevision();
    {
        DatastoreLoader load(loadedStore);
        for (const int r : c.rows) {
            const auto h = row(r);
            const ptime t = recordMidTime(h->beginTime, h->endTime);
            auto p = inserted.lowerBound(t);
            if (p == inserted.records.end() || (*p)->time != t) {
                p = inserted.insertRecord(p, t, h);
            }
            RecordPointer loaded = load.find(t);
            if (!loaded) {
                loaded = load.insertRecord(t, h);
            }
            for (const auto &info : {ions, particles}) {
                const auto s = spectrum(info);
                inserted.insertSpectrum(*p, s);
                load.insertSpectrum(loaded, s);
            }
        }
    }
    ASSERT_EQ(loadedStore.records.size(), inserted.records.size());
    for (std::size_t i = 0; i < inserted.records.size(); ++i) {
        EXPECT_EQ(loadedStore.records[i]->time, inserted.records[i]->time) << "record " << i;
    }
    for (const auto &info : {ions, particles}) {
        const auto &want = *inserted.spectra[info];
        const auto &got = *loadedStore.spectra[info];
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(testing::Message() << info->name.toStdString() << " entry " << i);
            EXPECT_EQ(got[i].record->time, want[i].record->time);
            EXPECT_EQ(got[i].spectrum, want[i].spectrum);
            EXPECT_EQ(got[i].gap, want[i].gap);
            EXPECT_EQ(got[i].beginUs, want[i].beginUs);
            EXPECT_EQ(got[i].endUs, want[i].endUs);
            EXPECT_EQ(got[i].timeKey, want[i].timeKey);
        }
    }
    EXPECT_EQ(inserted.indexRevision() != insertedBefore, c.insertingChanges);
    EXPECT_EQ(loadedStore.indexRevision() != loadedBefore, c.loadingChanges);
}

INSTANTIATE_TEST_SUITE_P(Loads, LoaderMatchesInserting, ::testing::ValuesIn(kLoads),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

// A reader that fails half-way through its files must still leave every record it loaded, in
// order: the load ends as the exception leaves its scope.
TEST_F(LoaderTest, EndedByAnExceptionLeavesTheStoreSortedAndWhole)
{
    store.addFullRecord(full(head(30, 40)));
    events.clear();
    EXPECT_THROW(
        {
            DatastoreLoader load(store);
            for (double begin : {50.0, 10.0, 40.0, 0.0, 20.0}) {
                rowRecord(load, begin);
            }
            throw std::runtime_error("disk gone");
        },
        std::runtime_error);
    EXPECT_EQ(beginnings(), (std::vector<double>{0, 10, 20, 30, 40, 50}));
    // Ordered inserts find their place again.
    const auto h = head(25, 35);
    const ptime t = recordMidTime(h->beginTime, h->endTime);
    store.insertRecord(store.lowerBound(t), t, h);
    EXPECT_EQ(beginnings(), (std::vector<double>{0, 10, 20, 25, 30, 40, 50}));
    EXPECT_TRUE(events.empty());
}

// A limited store trims as it takes records, which needs them in order: its loader files each
// at once, trimming as inserting does.
TEST_F(LoaderTest, LimitedStoreIsLoadedInOrderAtOnce)
{
    store.limited = true;
    store.maxRecords = 2;
    DatastoreLoader load(store);
    rowRecord(load, 20);
    rowRecord(load, 0);
    EXPECT_EQ(beginnings(), (std::vector<double>{0, 20}));
    EXPECT_TRUE(events.empty());
    rowRecord(load, 10);
    EXPECT_EQ(beginnings(), (std::vector<double>{10, 20}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, 'r');
    EXPECT_EQ(load.find(at(15)), store.records.front());
    const auto s = spectrum(kind(QStringLiteral("ions")));
    load.insertSpectrum(store.records.front(), s);
    EXPECT_EQ(store.spectra[s->info]->size(), 1u);
}

// A reading inside another joins the other's load: it sees that load's records, and only the
// first loader files them.
TEST_F(LoaderTest, LoaderOfAStoreUnderALoadJoinsIt)
{
    auto outer = std::make_unique<DatastoreLoader>(store);
    const RecordPointer first = rowRecord(*outer, 20);
    {
        DatastoreLoader inner(store);
        EXPECT_EQ(inner.find(first->time), first);
        const RecordPointer second = rowRecord(inner, 0);
        EXPECT_EQ(outer->find(second->time), second);
        inner.insertSpectrum(second, spectrum(kind(QStringLiteral("ions"))));
    }
    EXPECT_TRUE(store.records.empty());
    EXPECT_TRUE(store.spectra.isEmpty());
    outer.reset();
    EXPECT_EQ(beginnings(), (std::vector<double>{0, 20}));
    EXPECT_EQ(store.spectra.size(), 1);
    // The store takes a new load once the first has ended.
    DatastoreLoader next(store);
    rowRecord(next, 10);
    EXPECT_EQ(store.records.size(), 2u);
    next.end();
    EXPECT_EQ(beginnings(), (std::vector<double>{0, 10, 20}));
}

// A store freed under a live loader leaves the loader nothing to file.
TEST(StoreLoad, OutlivedByItsLoaderFilesNothing)
{
    auto store = std::make_unique<Datastore>();
    store->limited = false;
    DatastoreLoader load(*store);
    rowRecord(load, 0);
    store.reset();
    load.end();
}

} // namespace
