/*
 * Checks how a Datastore keeps its records ordered by middle time while an index of spectra per
 * kind stays in step with them. Records enter through addFullRecord, upsertFullRecord or
 * insertRecord, spectra through addSpectra, replaceSpectra, addSpectraBatch or insertSpectrum, and
 * the tests compare the outcome in the record list, the index and the announced signals. The
 * fixture shares one store and one event log within a test, and filling the store empties that
 * log, so later counts cover only the calls under test. Heads are kept and handed back to the
 * store because the head object is what tells apart records of equal times.
 */
#include "data/store/datastore.h"
#include "data/store/release_worker.h"

#include "store_fixtures.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <functional>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace {

using namespace StoreFixtures;
using boost::posix_time::microseconds;

// Starts listening before the first record is filed, so a test that skips fill() sees its
// announcements from the very first one.
class StoreTest : public ::testing::Test
{
protected:
    StoreTest() { recordEvents(store, events); }

    // Adds records [0,10), [10,20), ... with the given opmodes.
    std::vector<Spectrometer::RecordHeadPointer> fill(const std::vector<int> &opmodes)
    {
        // The spans adjoin, so record i has its middle at 10 i + 5 seconds and, in a store that
        // was empty and did not trim, stands at index i. The tests rely on heads[i] and
        // store.records[i] being the same record.
        std::vector<Spectrometer::RecordHeadPointer> heads;
        for (std::size_t i = 0; i < opmodes.size(); ++i) {
            heads.push_back(head(10.0 * i, 10.0 * i + 10, opmodes[i]));
            store.addFullRecord(full(heads.back()));
        }
        // Without this the kAdded events of the setup would shift the event numbers that the tests
        // check.
        events.clear();
        return heads;
    }

    // The store keeps the limit switch it was constructed with. The trimming tests set maxRecords
    // alone and so depend on that switch being on by default.
    Datastore store;
    std::vector<Event> events;
};

// The middle time is the sort key of the records, so its rounding is pinned down to the
// microsecond. A span of 3 µs gives an offset of 1, and one of -3 µs gives -1, where rounding down
// would give -2. A missing end yields the begin itself, while an infinite end stays infinite.
TEST(RecordMidTime, HalvesTheSpanTowardZero)
{
    const ptime b = at(100);
    struct Case
    {
        const char *name;
        ptime begin, end, expected;
    };
    const Case cases[] = {
        {"even", b, b + microseconds(10), b + microseconds(5)},
        {"odd_truncates", b, b + microseconds(3), b + microseconds(1)},
        {"end_before_begin_truncates_toward_zero", b, b - microseconds(3), b - microseconds(1)},
        {"no_end", b, ptime(), b},
        {"infinite_end", b, ptime(boost::posix_time::pos_infin),
         ptime(boost::posix_time::pos_infin)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recordMidTime(c.begin, c.end), c.expected);
    }
}

// The integer fields must agree with the ptime fields, rounding included: a span of 3 µs puts the
// middle at begin + 1 in both forms.
TEST_F(StoreTest, NewRecordCarriesItsMicrosecondTimes)
{
    const auto h = head(0, 3e-6);
    store.addFullRecord(full(h));
    const Record &r = *store.records.front();
    EXPECT_EQ(r.beginUs, microsSinceEpoch(at(0)));
    EXPECT_EQ(r.endUs, r.beginUs + 3);
    EXPECT_EQ(r.middleUs, r.beginUs + 1);
    EXPECT_EQ(r.middleTime, at(0) + microseconds(1));
    EXPECT_EQ(r.time, at(0) + microseconds(1));
    EXPECT_FALSE(r.skip);
    EXPECT_TRUE(r.spectra.isEmpty());

    // The end passed here is thrown away on the next line; only the begin of 50 s matters.
    auto open = head(50, 0);
    open->endTime = ptime();
    store.addFullRecord(full(open));
    const Record &o = *store.records.back();
    // A record without an end counts as 1 µs long. Half of that truncates to 0, so its middle
    // falls on its begin and it is sorted by its begin.
    EXPECT_EQ(o.endUs, o.beginUs + 1);
    EXPECT_EQ(o.middleUs, o.beginUs);
    EXPECT_EQ(o.time, at(50));
    EXPECT_EQ(o.middleTime, at(50));
}

// Filing the same head again finds the stored record and inserts nothing, yet the announcement
// still says kAdded. Listeners must therefore not count kAdded events to learn the number of
// records.
TEST_F(StoreTest, SameFullRecordTwiceKeepsOneRecordAndAnnouncesItTwice)
{
    const auto f = full(head(0, 10));
    store.addFullRecord(f);
    store.addFullRecord(f);
    ASSERT_EQ(store.records.size(), 1u);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].flags, Datastore::kAdded);
    EXPECT_EQ(events[1].flags, Datastore::kAdded);
    EXPECT_EQ(events[1].record, store.records.front());
    EXPECT_EQ(store.records.front()->data, f->data);
}

// The three heads share the middle time of 5 s, so time alone cannot pick the right record. A new
// record goes in at the lower bound of its time, which reverses the order of arrival to c, b, a.
TEST_F(StoreTest, EqualTimesAreToldApartByHead)
{
    const auto a = head(0, 10);
    const auto b = head(0, 10); // same times, another object
    const auto c = head(2, 8);  // another span with the same middle time
    store.addFullRecord(full(a));
    store.addFullRecord(full(b));
    store.addFullRecord(full(c));
    ASSERT_EQ(store.records.size(), 3u);
    EXPECT_EQ(store.records[0]->head, c) << "a new record goes before those of its time";
    EXPECT_EQ(store.records[1]->head, b);
    EXPECT_EQ(store.records[2]->head, a);

    // Re-adding, updates and spectra all reach a record that is not the first of its time.
    events.clear();
    // One object serves both calls, so the check of the data pointer further down holds whichever
    // of the two stored it last.
    const auto aFull = full(a);
    store.addFullRecord(aFull);
    store.updateFullRecord(aFull);
    const auto ions = kind(QStringLiteral("ions"));
    store.addSpectra(spectra(a, {spectrum(ions)}));
    store.addSpectra(spectra(b, {spectrum(ions)}));
    ASSERT_EQ(store.records.size(), 3u);
    ASSERT_EQ(events.size(), 4u);
    // The add, the update and the first addSpectra all concern a, which stands last at index 2. A
    // search that stopped at the first record of 5 s would report index 0.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].index, 2);
        EXPECT_EQ(events[i].record->head, a);
    }
    EXPECT_EQ(events[2].flags, Datastore::kSpectraChanged);
    EXPECT_EQ(events[3].record->head, b);
    EXPECT_EQ(store.records[2]->data, aFull->data);
    EXPECT_EQ(store.records[2]->spectra.size(), 1);
    EXPECT_EQ(store.records[1]->spectra.size(), 1);
    EXPECT_EQ(store.spectra[ions]->size(), 2u);

    EXPECT_EQ(store.indexOfHead(a), 2);
    // A lookup by times compares begin and end, not the middle: 2 to 8 s finds c at 0. For 0 to 10
    // s both b and a match, and the first of them, at index 1, is returned.
    EXPECT_EQ(store.indexOfTimes(at(2), at(8)), 0);
    EXPECT_EQ(store.indexOfTimes(at(0), at(10)), 1);
    EXPECT_EQ(store.findRecord(store.records[2]) - store.records.begin(), 2);
}

// Upserting compares heads by value, unlike updateFullRecord, which wants the very same head
// object. This lets data from a separately built but equal head reach the stored record.
TEST_F(StoreTest, UpsertReplacesDataOfAnEqualHeadAndInsertsOtherwise)
{
    const auto stored = head(0, 10);
    store.addFullRecord(full(stored));
    events.clear();

    // A copy, so that only the values can match and not the pointer.
    const auto equal = std::make_shared<Spectrometer::RecordHead>(*stored);
    const auto update = full(equal);
    store.upsertFullRecord(update);
    ASSERT_EQ(store.records.size(), 1u);
    EXPECT_EQ(store.records[0]->head, stored) << "the stored head stays";
    EXPECT_EQ(store.records[0]->data, update->data);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].flags, Datastore::kDataChanged);

    // The times are still equal. One differing field of the head is enough to make it another
    // record, which is then inserted and announced as added.
    auto perSample = std::make_shared<Spectrometer::RecordHead>(*stored);
    perSample->perSample = true;
    store.upsertFullRecord(full(perSample));
    EXPECT_EQ(store.records.size(), 2u);
    EXPECT_EQ(events.back().flags, Datastore::kAdded);
}

// An update or a set of spectra cannot create a record: without a stored head to attach to, it is
// dropped, with no event and no index entry. Null pointers are accepted and dropped in the same
// way.
TEST_F(StoreTest, UpdatesAndSpectraForUnknownHeadsAreIgnored)
{
    fill({0, 0});
    const auto ions = kind(QStringLiteral("ions"));
    store.addSpectra(spectra(store.records[0]->head, {spectrum(ions)}));
    events.clear();

    // Equal in value to the first head but another object, so a lookup by times would wrongly
    // attach to record 0.
    const auto stranger = head(0, 10); // same times as the first record
    store.updateFullRecord(full(stranger));
    store.addSpectra(spectra(stranger, {spectrum(ions)}));
    store.replaceSpectra(spectra(stranger, {spectrum(ions)}));
    store.addFullRecord(nullptr);
    store.updateFullRecord(nullptr);
    store.addSpectra(nullptr);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(store.spectra[ions]->size(), 1u);
}

TEST_F(StoreTest, SpectraAreAppendedOrReplacedAndCarryTheSkipFlag)
{
    const auto heads = fill({0});
    const auto ions = kind(QStringLiteral("ions"));
    const auto particles = kind(QStringLiteral("particles"));
    const auto s1 = spectrum(ions);
    const auto s2 = spectrum(particles);
    store.addSpectra(spectra(heads[0], {s1}, true));
    store.addSpectra(spectra(heads[0], {s2}));
    const RecordPointer r = store.records[0];
    EXPECT_EQ(r->spectra, (SpectMath::SpectrumPointerList{s1, s2}));
    // The flag follows the spectra filed last and does not accumulate: the first call set it, the
    // second, filed without it, cleared it.
    EXPECT_FALSE(r->skip);

    // Replacing swaps the record's whole list, but in the index it touches just the kinds the new
    // list holds. Here s3 takes the place of s1 under ions, while the entry for s2 remains
    // although the record no longer lists it.
    const auto s3 = spectrum(ions);
    store.replaceSpectra(spectra(heads[0], {s3}, true));
    EXPECT_EQ(r->spectra, SpectMath::SpectrumPointerList{s3});
    EXPECT_TRUE(r->skip);
    ASSERT_EQ(store.spectra[ions]->size(), 1u);
    EXPECT_EQ(store.spectra[ions]->front().spectrum, s3) << "one entry per record and kind";
    EXPECT_EQ(store.spectra[particles]->size(), 1u) << "a kind the new list lacks stays indexed";
}

// A spectrum record goes to several threads at once (the window's store, the data-file writer):
// filing its spectra only reads it. A range-for over its list, shared with the copy the store
// keeps, gave the list a storage of its own, a write into the record while the writer's thread
// read the same list: the window then walked from one storage towards the end of the other, and
// the program ended with a segmentation fault soon after the demo's start.
TEST_F(StoreTest, FilingSpectraLeavesThePublishedRecordAsItWas)
{
    // Checked at compile time: the pointer type handed around must point to a const record.
    static_assert(std::is_const_v<SpectMath::SpectrumRecordPointer::element_type>,
                  "a published spectrum record gives no way to change it");
    const auto heads = fill({0, 0, 0});
    const auto ions = kind(QStringLiteral("ions"));
    struct Case
    {
        const char *name;
        std::function<void(const SpectMath::SpectrumRecordPointer &)> file;
    };
    // Each way of filing gets a record of its own, still without spectra, so that even the
    // appending ones end up with a list equal to the published one.
    const Case cases[] = {
        {"replace", [&](const auto &record) { store.replaceSpectra(record); }},
        {"add", [&](const auto &record) { store.addSpectra(record); }},
        {"batch", [&](const auto &record) { store.addSpectraBatch({record}); }},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Two spectra of one kind make the list longer than the single index entry they lead to,
        // and the record must still keep both.
        const SpectMath::SpectrumRecordPointer published =
            spectra(heads[std::size_t(i)], {spectrum(ions), spectrum(ions)});
        // The address is taken with constData because a non-const access could itself detach a
        // shared Qt list and so cause the very change being looked for.
        const SpectMath::SpectrumPointer *storage = published->spectra.constData();
        c.file(published);
        EXPECT_EQ(published->spectra.constData(), storage) << "the published list was written to";
        EXPECT_EQ(store.records[std::size_t(i)]->spectra, published->spectra);
        ++i;
    }
}

// A batch is addSpectra for each of its records in turn, unknown heads and empty pointers
// skipped, announced once: the indices of the records attached, in the order filed.
TEST_F(StoreTest, BatchOfSpectraAttachesEachRecordAsAddSpectraDoes)
{
    const auto heads = fill({0, 0, 0});
    const auto ions = kind(QStringLiteral("ions"));
    const auto s0 = spectrum(ions);
    const auto s2 = spectrum(ions);
    std::vector<std::pair<QVector<int>, int>> batches;
    // The batch announces through recordsUpdated, which the event log does not show, so it needs a
    // listener of its own.
    QObject::connect(
        &store, &Datastore::recordsUpdated, &store,
        [&](const QVector<int> &indices, int flags) { batches.emplace_back(indices, flags); });
    // Of the five items, the null pointer and the unknown head are passed over. The record for
    // heads[1] has an empty list, yet it still counts as filed: index 1 is announced and its skip
    // flag would be taken over.
    store.addSpectraBatch({spectra(heads[0], {s0}, true), nullptr,
                           spectra(head(0, 10), {spectrum(ions)}), spectra(heads[1], {}),
                           spectra(heads[2], {s2})});
    EXPECT_TRUE(events.empty()) << "no announcement per record";
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].first, (QVector<int>{0, 1, 2}));
    EXPECT_EQ(batches[0].second, Datastore::kSpectraChanged);
    EXPECT_EQ(store.records[0]->spectra, SpectMath::SpectrumPointerList{s0});
    EXPECT_TRUE(store.records[0]->skip);
    EXPECT_TRUE(store.records[1]->spectra.isEmpty());
    EXPECT_EQ(store.records[2]->spectra, SpectMath::SpectrumPointerList{s2});
    ASSERT_EQ(store.spectra[ions]->size(), 2u);
    EXPECT_EQ(store.spectra[ions]->back().spectrum, s2);

    // A record filed twice is announced twice, and a batch that files nothing announces nothing.
    store.addSpectraBatch(
        {spectra(heads[1], {spectrum(ions)}), spectra(heads[0], {}), spectra(heads[1], {})});
    // Just the first item brought a spectrum, so the two entries become three. The items with
    // empty lists add nothing to the index and remove nothing from it.
    EXPECT_EQ(store.spectra[ions]->size(), 3u);
    store.addSpectraBatch({nullptr, spectra(head(0, 10), {spectrum(ions)})});
    // The second call had nothing to attach, so the count rises from one to two and not to three.
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[1].first, (QVector<int>{1, 0, 1}));
    EXPECT_TRUE(events.empty());

    // A single record is still announced on its own.
    store.addSpectra(spectra(heads[2], {spectrum(ions)}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].index, 2);
    EXPECT_EQ(events[0].flags, Datastore::kSpectraChanged);
    EXPECT_EQ(batches.size(), 2u);
}

// A batch's spectra may carry the store index their record had when its job was made: it is
// used only where that record still stands, else the record is looked up by its head.
TEST_F(StoreTest, BatchTrustsAStoreIndexOnlyWhereItsRecordStillStands)
{
    const auto heads = fill({0, 0, 0});
    const auto ions = kind(QStringLiteral("ions"));
    std::vector<QVector<int>> batches;
    QObject::connect(&store, &Datastore::recordsUpdated, &store,
                     [&](const QVector<int> &indices, int) { batches.push_back(indices); });
    std::vector<SpectMath::SpectrumPointer> given;
    // Remembers the spectra in the order of the calls. A braced list is evaluated from left to
    // right, so given[i] belongs to item i of the batch, not to store index i.
    const auto hinted = [&](const Spectrometer::RecordHeadPointer &h, int index) {
        given.push_back(spectrum(ions));
        auto r = spectra(h, {given.back()});
        // The index has to be set here, while the record can still be changed; once passed on as a
        // published record it is const.
        r->storeIndex = index;
        return r;
    };
    // Right, pointing at another record, past the end, and for a head the store lacks.
    store.addSpectraBatch(
        {hinted(heads[0], 0), hinted(heads[2], 1), hinted(heads[1], 7), hinted(head(0, 10), 0)});
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0], (QVector<int>{0, 2, 1}));
    EXPECT_EQ(store.records[0]->spectra, SpectMath::SpectrumPointerList{given[0]});
    EXPECT_EQ(store.records[1]->spectra, SpectMath::SpectrumPointerList{given[2]});
    EXPECT_EQ(store.records[2]->spectra, SpectMath::SpectrumPointerList{given[1]});

    // Records came in before the run's records while it ran: every hint is one place behind.
    const auto early = head(-10, 0);
    // The new record goes to the front and moves the others up by one. Hint 0 now names this
    // record, so trusting it unchecked would put the spectra of heads[0] on the wrong one.
    store.addFullRecord(full(early));
    ASSERT_EQ(store.records[0]->head, early);
    given.clear();
    store.addSpectraBatch({hinted(heads[0], 0), hinted(heads[1], 1), hinted(heads[2], 2)});
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[1], (QVector<int>{1, 2, 3}));
    EXPECT_TRUE(store.records[0]->spectra.isEmpty());
    for (int i = 0; i < 3; ++i) {
        // The first batch already gave these records one spectrum, hence the check of the last and
        // a count of two.
        EXPECT_EQ(store.records[std::size_t(i) + 1]->spectra.back(), given[std::size_t(i)]) << i;
        EXPECT_EQ(store.records[std::size_t(i) + 1]->spectra.size(), 2);
    }
    // The second spectrum of a record replaces its index entry, so there are still three entries
    // for six spectra.
    ASSERT_EQ(store.spectra[ions]->size(), 3u);
    EXPECT_EQ(store.spectra[ions]->back().spectrum, given[2]);
}

// What a store held lives on in what takeContents gave, freed by a worker thread; the store is
// left empty, and its index revision tells views so.
TEST_F(StoreTest, ContentsTakenAreFreedByTheReleaseWorker)
{
    // Freeing is observed through weak pointers, which do not keep the objects alive themselves.
    // Any shared pointer left in the test would make the final checks fail.
    fill({0, 0});
    store.addSpectra(spectra(store.records[1]->head, {spectrum(kind(QStringLiteral("ions")))}));
    events.clear(); // the announcements hold the record too
    const std::weak_ptr<Record> record = store.records[1];
    const std::weak_ptr<SpectMath::Spectrum> kept = store.records[1]->spectra.front();
    const std::uint64_t revision = store.indexRevision();
    ReleaseWorker worker;
    // Ownership passes straight from the store to the worker, with no named variable here that
    // would hold on to the contents.
    worker.release(store.takeContents());
    EXPECT_TRUE(store.records.empty());
    EXPECT_TRUE(store.spectra.isEmpty());
    EXPECT_NE(store.indexRevision(), revision);
    // The release runs on another thread, so the pointers may be tested for expiry only after the
    // worker has gone idle.
    worker.waitIdle();
    EXPECT_TRUE(record.expired());
    EXPECT_TRUE(kept.expired());
    // The store takes records again; an empty hand-over is nothing.
    store.addFullRecord(full(head(0, 10)));
    EXPECT_EQ(store.records.size(), 1u);
    worker.release(nullptr);
    worker.waitIdle();
}

// The gap of an entry is the distance in microseconds between its record's middle time and that of
// its nearest neighbour in the same index, or -1 while it is alone. Inserting an entry must
// therefore also correct the entries beside it.
TEST_F(StoreTest, GapsShrinkToTheNearestNeighbour)
{
    const auto heads = fill({0, 0, 0, 0, 0, 0, 0});
    const auto ions = kind(QStringLiteral("ions"));
    auto gaps = [&] {
        std::vector<std::int64_t> g;
        for (const SpectrumRecord &e : *store.spectra[ions]) {
            g.push_back(e.gap);
        }
        return g;
    };
    store.insertSpectrum(store.records[0], spectrum(ions));
    EXPECT_EQ(gaps(), (std::vector<std::int64_t>{-1}));
    store.insertSpectrum(store.records[6], spectrum(ions));
    EXPECT_EQ(gaps(), (std::vector<std::int64_t>{60'000'000, 60'000'000}));
    // Middles are at 5, 25 and 65 s. The new entry is 20 s from the first and 40 s from the last,
    // so it takes 20; the first shrinks from 60 to 20 and the last from 60 to 40.
    store.insertSpectrum(store.records[2], spectrum(ions));
    EXPECT_EQ(gaps(), (std::vector<std::int64_t>{20'000'000, 20'000'000, 40'000'000}));
    EXPECT_TRUE(store.records[2]->spectra.isEmpty()) << "the index only";
}

// Spectra come in runs of consecutive records that finish out of order, some far back.
TEST_F(StoreTest, SpectraInAnyOrderKeepTheIndexInTimeOrderOncePerRecord)
{
    const auto heads = fill(std::vector<int>(40, 0));
    const auto ions = kind(QStringLiteral("ions"));
    // The runs of four make the index insert at its front, at its end and between entries already
    // there, starting with records 8 to 11, then 4 to 7.
    const std::vector<std::vector<int>> orders = {
        {8,  9,  10, 11, 4,  5,  6,  7,  0,  1,  2,  3,  36, 37, 38, 39, 12, 13, 14, 15,
         24, 25, 26, 27, 16, 17, 18, 19, 20, 21, 22, 23, 32, 33, 34, 35, 28, 29, 30, 31},
        // Again in reverse: every spectrum replaces that of its record at the front.
        {39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20,
         19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1,  0}};
    for (const auto &order : orders) {
        for (const int i : order) {
            store.addSpectra(spectra(heads[std::size_t(i)], {spectrum(ions)}));
        }
        const Datastore::SpectrumIndex &index = *store.spectra[ions];
        // Checked after both passes: the second files 40 more spectra, but each replaces the entry
        // of its record, so the size does not grow.
        ASSERT_EQ(index.size(), 40u);
        for (std::size_t i = 0; i < index.size(); ++i) {
            EXPECT_EQ(index[i].record, store.records[i]) << i;
            EXPECT_EQ(index[i].spectrum, store.records[i]->spectra.back()) << i;
        }
    }
}

// Room is made before the new record goes in. Listeners thus hear of the removal first, and the
// index in the following announcement is the one the record has once trimming is done.
TEST_F(StoreTest, TrimmingRemovesTheOldestBeforeAnnouncingTheNewRecord)
{
    store.maxRecords = 3;
    const auto heads = fill({0, 0, 0});
    const auto ions = kind(QStringLiteral("ions"));
    for (const auto &h : heads) {
        store.addSpectra(spectra(h, {spectrum(ions)}));
    }
    // Held here because the store lets go of the record when it trims, and the removal event is
    // compared with it afterwards.
    const RecordPointer oldest = store.records[0];
    events.clear();

    store.addFullRecord(full(head(30, 40)));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, 'r');
    EXPECT_EQ(events[0].index, 0);
    EXPECT_EQ(events[0].record, oldest);
    EXPECT_EQ(events[1].kind, 'u');
    // Index 2, not 3: the oldest of three records left before the fourth was placed. Its index
    // entry left too, and the new record has no spectra yet, so two entries remain.
    EXPECT_EQ(events[1].index, 2);
    EXPECT_EQ(store.records.size(), 3u);
    ASSERT_EQ(store.spectra[ions]->size(), 2u);
    EXPECT_EQ(store.spectra[ions]->front().record, store.records[0]);

    // Older than every stored record: still inserted, at the front.
    events.clear();
    // If trimming came after the insertion, this record would be the oldest and be thrown out at
    // once. Since it comes first, another record is removed and this one stays.
    store.addFullRecord(full(head(-100, -90)));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].index, 0);
    EXPECT_EQ(store.records.front()->head->beginTime, at(-100));
}

// The records stand as b, a with the same middle of 5 s, so the third record pushes out b. Its
// index entry must be found by record and not by time, or the spectrum of a could be dropped
// instead.
TEST_F(StoreTest, TrimmingKeepsSpectraOfAnotherRecordOfTheSameTime)
{
    store.maxRecords = 2;
    const auto a = head(0, 10);
    const auto b = head(2, 8); // same middle time, inserted before a
    store.addFullRecord(full(a));
    store.addFullRecord(full(b));
    const auto ions = kind(QStringLiteral("ions"));
    store.addSpectra(spectra(a, {spectrum(ions)}));
    store.addSpectra(spectra(b, {spectrum(ions)}));

    store.addFullRecord(full(head(10, 20)));
    ASSERT_EQ(store.records.size(), 2u);
    EXPECT_EQ(store.records[0]->head, a);
    ASSERT_EQ(store.spectra[ions]->size(), 1u);
    EXPECT_EQ(store.spectra[ions]->front().record->head, a);
}

// A limit of zero or below means no limit, not an empty store, even with limiting switched on.
TEST_F(StoreTest, UnlimitedOrZeroLimitNeverTrims)
{
    struct Case
    {
        const char *name;
        int maxRecords;
        bool limited;
    };
    for (const Case c : {Case{"unlimited", 2, false}, Case{"zero_limit", 0, true},
                         Case{"negative_limit", -1, true}}) {
        SCOPED_TRACE(c.name);
        // A store per case, so that records and settings do not carry over from one row to the
        // next.
        Datastore s;
        s.maxRecords = c.maxRecords;
        s.limited = c.limited;
        QSignalSpy removed(&s, &Datastore::removed);
        for (int i = 0; i < 5; ++i) {
            s.addFullRecord(full(head(i, i + 1)));
        }
        EXPECT_EQ(s.records.size(), 5u);
        EXPECT_EQ(removed.count(), 0);
    }
}

// Here the caller chooses the place, so insertRecord keeps the order only if lowerBound was asked
// for the same middle time that is then passed on.
TEST_F(StoreTest, OutOfOrderRecordsAreKeptInTimeOrder)
{
    for (double begin : {50.0, 10.0, 30.0, 0.0, 40.0, 20.0}) {
        const auto h = head(begin, begin + 10);
        store.insertRecord(store.lowerBound(recordMidTime(h->beginTime, h->endTime)),
                           recordMidTime(h->beginTime, h->endTime), h);
    }
    ASSERT_EQ(store.records.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(store.records[i]->head->beginTime, at(10.0 * i));
    }
    EXPECT_TRUE(events.empty()) << "insertRecord leaves announcing to its caller";
}

// Records that lack the kind are left alone and not announced: record 2 holds particles only, so
// the one event is for record 0.
TEST_F(StoreTest, RemoveSpectrumDropsTheKindAndAnnouncesChangedRecords)
{
    const auto heads = fill({0, 0, 0});
    const auto ions = kind(QStringLiteral("ions"));
    const auto particles = kind(QStringLiteral("particles"));
    store.addSpectra(spectra(heads[0], {spectrum(ions), spectrum(particles)}));
    store.addSpectra(spectra(heads[2], {spectrum(particles)}));
    events.clear();

    store.removeSpectrum(ions);
    EXPECT_FALSE(store.spectra.contains(ions));
    EXPECT_TRUE(store.spectra.contains(particles));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].index, 0);
    EXPECT_EQ(events[0].flags, Datastore::kSpectraChanged);
    EXPECT_EQ(store.records[0]->spectra.size(), 1);
    EXPECT_EQ(store.records[0]->spectra[0]->info, particles);
}

TEST_F(StoreTest, EntryTimesFollowTheStoreThroughEveryChange)
{
    // Each kind's entries must be exactly the stored records holding a spectrum of that kind,
    // in store order, each with its record's begin and effective end.
    const auto ions = kind(QStringLiteral("ions"));
    const auto particles = kind(QStringLiteral("particles"));
    const auto inStep = [&](const char *step) {
        SCOPED_TRACE(step);
        for (const auto &k : {ions, particles}) {
            std::vector<RecordPointer> expected;
            for (const RecordPointer &r : store.records) {
                if (r->spectrum(k)) {
                    expected.push_back(r);
                }
            }
            std::vector<RecordPointer> indexed;
            // A kind without an entry has no index to dereference. It then passes only if no
            // stored record holds a spectrum of it.
            if (store.spectra.contains(k)) {
                for (const SpectrumRecord &e : *store.spectra.value(k)) {
                    indexed.push_back(e.record);
                    EXPECT_EQ(e.beginUs, microsSinceEpoch(e.record->head->beginTime));
                    EXPECT_EQ(e.endUs, microsSinceEpoch(effectiveEnd(*e.record->head)));
                    EXPECT_EQ(e.spectrum, e.record->spectrum(k));
                }
            }
            EXPECT_EQ(indexed, expected) << k->name.toStdString();
        }
    };
    // Four records fit exactly, so nothing is trimmed until the fifth is added further down.
    store.maxRecords = 4;
    const auto a = head(0, 10);
    const auto b = head(20, 30);
    const auto c = head(10, 20); // lands between a and b
    auto open = head(40, 50);
    open->endTime = ptime(); // no end: effective end is begin + 1 us
    for (const auto &h : {a, b, c, open}) {
        store.addFullRecord(full(h));
        store.addSpectra(spectra(h, {spectrum(ions), spectrum(particles)}));
    }
    inStep("added out of order");
    ASSERT_EQ(store.spectra[ions]->size(), 4u);
    // Filed as a, b, c, open but sorted by middle as a, c, b, open, with middles at 5, 15, 25 and
    // 40 s; position 1 is therefore c, which begins at 10 s.
    EXPECT_EQ(store.spectra[ions]->at(1).beginUs, microsSinceEpoch(at(10)));
    EXPECT_EQ(store.spectra[ions]->back().endUs, microsSinceEpoch(at(40)) + 1);

    store.replaceSpectra(spectra(c, {spectrum(ions), spectrum(particles)}));
    store.updateFullRecord(full(b));
    // This head equals b in value, so the data is updated in place. An insertion here would exceed
    // the limit and trim a too early.
    store.upsertFullRecord(full(head(20, 30)));
    inStep("spectra replaced, data updated");

    // The fifth record pushes out a, which must vanish from both kinds. The ions index then starts
    // with c, and the new record, given particles only, must not show up in it.
    store.addFullRecord(full(head(50, 60)));
    store.addSpectra(spectra(store.records.back()->head, {spectrum(particles)}));
    inStep("trimmed");
    EXPECT_EQ(store.spectra[ions]->front().beginUs, microsSinceEpoch(at(10)));

    store.removeSpectrum(ions);
    inStep("kind removed");
    // The entries are those of c, b, open and the record at 50 s; dropping ions does not disturb
    // them.
    EXPECT_EQ(store.spectra[particles]->size(), 4u);
}

// Without records, "after" gives 0, which equals the size, and "before" gives -1. Callers must
// check for both before using the result as an index. A null record is accepted and leads to end()
// or null.
TEST_F(StoreTest, IndexHelpersOnAnEmptyStore)
{
    const auto h = head(0, 10);
    EXPECT_EQ(store.lowerBound(at(5)), store.records.end());
    EXPECT_EQ(store.indexAtOrAfter(at(5)), 0);
    EXPECT_EQ(store.indexAtOrBefore(at(5)), -1);
    EXPECT_EQ(store.indexOfHead(h), -1);
    EXPECT_EQ(store.indexOfTimes(at(0), at(10)), -1);
    EXPECT_EQ(store.findRecord(nullptr), store.records.end());
    EXPECT_EQ(store.stepRecord(nullptr, 1), nullptr);
    EXPECT_EQ(store.stepRecordInOpmode(nullptr, -1, 0), nullptr);
}

// "After" is the first record whose begin is at or past the time, "before" the last whose
// effective end is at or before it. A record that contains the time is neither: at 15 s record 1
// is passed over, giving 2 and 0. At 10 s the shared boundary counts for both sides, giving 1 and
// 0.
TEST_F(StoreTest, IndexAtOrAfterAndBeforeUseBeginAndEffectiveEnd)
{
    fill({0, 0, 0}); // [0,10) [10,20) [20,30)
    auto open = head(40, 0);
    open->endTime = ptime();
    store.addFullRecord(full(open)); // index 3, effective end 40 s + 1 µs

    struct Case
    {
        const char *name;
        ptime t;
        int after, before;
    };
    // The open record ends at 40 s + 1 µs, so at exactly that time it is already "before", while
    // "after" returns 4, the size. An invalid time is treated as later than all records.
    const Case cases[] = {
        {"before_all", at(-5), 0, -1},
        {"at_a_begin", at(10), 1, 0},
        {"inside_a_record", at(15), 2, 0},
        {"at_an_end", at(20), 2, 1},
        {"after_the_bounded_ones", at(35), 3, 2},
        {"just_past_an_open_record", at(40) + microseconds(1), 4, 3},
        {"far_after", at(100), 4, 3},
        {"not_a_date_time", ptime(), 4, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(store.indexAtOrAfter(c.t), c.after);
        EXPECT_EQ(store.indexAtOrBefore(c.t), c.before);
    }
}

// Begin and end must both match, and a missing end is found by asking for a missing end. The right
// begin with an end of 11 instead of 10 s finds nothing.
TEST_F(StoreTest, IndexOfTimesMatchesMissingEnds)
{
    fill({0});
    auto open = head(40, 0);
    open->endTime = ptime();
    store.addFullRecord(full(open));
    EXPECT_EQ(store.indexOfTimes(at(40), ptime()), 1);
    EXPECT_EQ(store.indexOfTimes(at(0), at(10)), 0);
    EXPECT_EQ(store.indexOfTimes(at(0), at(11)), -1);
}

TEST_F(StoreTest, StepRecordClampsAtBothEnds)
{
    fill({0, 0, 0, 0, 0});
    // A copy with equal contents but another address: stepping looks for the stored object itself,
    // not for an equal one.
    const RecordPointer foreign = std::make_shared<Record>(*store.records[1]);
    struct Case
    {
        const char *name;
        RecordPointer from;
        int n;
        RecordPointer expected;
    };
    // A step beyond the list stops at its end: 3 + 5 gives 4, and 1 - 10 gives 0. The extreme int
    // values must clamp too instead of overflowing. A step of zero returns the given record even
    // if it is not stored.
    const Case cases[] = {
        {"forward", store.records[1], 2, store.records[3]},
        {"past_the_end", store.records[3], 5, store.records[4]},
        {"past_the_start", store.records[1], -10, store.records[0]},
        {"zero_returns_the_record", foreign, 0, foreign},
        {"not_stored", foreign, 1, nullptr},
        {"huge_step", store.records[0], std::numeric_limits<int>::max(), store.records[4]},
        {"huge_negative_step", store.records[4], std::numeric_limits<int>::min(), store.records[0]},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(store.stepRecord(c.from, c.n), c.expected);
    }
}

// Opmode 1 stands at 0, 2 and 5, opmode 0 at 1, 3, 4 and 6. Two steps back from 6 in opmode 0 pass
// 4 and reach 3. With too few matches the farthest one is returned, and with none the starting
// record, whatever its own opmode.
TEST_F(StoreTest, StepRecordInOpmodeCountsOnlyThatOpmode)
{
    fill({1, 0, 1, 0, 0, 1, 0});
    const auto &r = store.records;
    struct Case
    {
        const char *name;
        RecordPointer from;
        int n, opmode;
        RecordPointer expected;
    };
    const Case cases[] = {
        {"next_of_opmode", r[0], 1, 1, r[2]},
        {"two_of_opmode", r[0], 2, 1, r[5]},
        {"farthest_when_too_few", r[0], 5, 1, r[5]},
        {"backwards", r[6], -2, 0, r[3]},
        {"no_match_keeps_the_record", r[6], 1, 1, r[6]},
        {"unknown_opmode", r[3], -3, 7, r[3]},
        {"zero", r[3], 0, 1, r[3]},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(store.stepRecordInOpmode(c.from, c.n, c.opmode), c.expected);
    }
}

TEST_F(StoreTest, SignalsReachListenersThroughQueuedConnections)
{
    // The spy stores signal arguments as QVariants, so reading the pointer back requires Qt's
    // meta-type system to know RecordPointer. Queued connections need the same to copy their
    // arguments.
    QSignalSpy updated(&store, &Datastore::updated);
    store.addFullRecord(full(head(0, 10)));
    ASSERT_EQ(updated.count(), 1);
    EXPECT_EQ(updated[0][1].value<RecordPointer>(), store.records[0]);
}

} // namespace
