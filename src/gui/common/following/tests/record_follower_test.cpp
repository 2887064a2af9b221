/*
 * Drives a RecordFollower through a real Datastore: the tests add or change records, the store's
 * signals carry the changes to recordChanged, and the fixture applies each answer as a window
 * would. The event cases compare the shown and last followed records by name after a whole script,
 * while the other tests count shows and redraws or call jump directly. Records lie one minute
 * apart, so the expected positions in the jump tests follow from their index.
 */
#include "gui/common/following/record_follower.h"

#include "gui/common/following/tests/follow_cases.h"
#include "gui/recordviews/tests/record_fixture.h"

#include "data/store/datastore.h"
#include "data/store/record.h"
#include "data/store/ui_info.h"

#include <gtest/gtest.h>

#include <QObject>

#include <vector>

using namespace Spectrometer;
using namespace FollowCases;

namespace {

std::shared_ptr<UiInfo> followedUiInfo()
{
    // The variants and opmodes have to be in place before records are added, since recordChanged
    // looks up those of each added record's head.
    auto uiInfo = std::make_shared<UiInfo>();
    UiInfo::DataDescription description;
    description.metadata = FollowCases::metadata();
    uiInfo->setDataDescription(description);
    return uiInfo;
}

// A follower wired to its store as a window wires it: what it answers is shown, and user choices
// switch following off.
class Follow : public ::testing::Test
{
protected:
    Follow()
    {
        // Sender and context live in the same thread, so the lambdas run inside the store's emit.
        // By the time a store call that emits returns, its answers have been applied and a test
        // can check the result on the next line.
        follower.setDatastore(store);
        QObject::connect(store.get(), &Datastore::updated, &context,
                         [this](int, const RecordPointer &record, int flags) {
                             apply(follower.recordChanged(record, flags));
                         });
        QObject::connect(store.get(), &Datastore::recordsUpdated, &context,
                         [this](const QVector<int> &indices, int flags) {
                             for (int index : indices) {
                                 const RecordPointer &record =
                                     store->records.at(static_cast<std::size_t>(index));
                                 // Ask for each index in turn, not for all beforehand: applying
                                 // one answer can change the shown record, and with it what
                                 // concerns the follower next.
                                 if (follower.concerns(record, flags)) {
                                     apply(follower.recordChanged(record, flags));
                                 }
                             }
                         });
    }

    void apply(const RecordFollower::Answer &answer)
    {
        // Setting the shown record closes the loop, because recordChanged compares the next change
        // with it. Only records shown through an answer are counted; choose does not add to shows.
        if (answer.show) {
            follower.setShownRecord(answer.show);
            ++shows;
        }
        if (answer.redraw) {
            ++redraws;
        }
    }

    // What the window does with a record the user picks.
    void choose(const RecordPointer &record)
    {
        (void)follower.setFollowing(false);
        follower.setShownRecord(record);
    }

    // A record of the variant, one minute after the previous one.
    RecordPointer add(int variant, int opmode = 0)
    {
        auto full = std::make_shared<FullRecord>();
        full->head = std::make_shared<RecordHead>();
        // Record i spans 60 i to 60 i + 60 s, so records are added in time order and their middles
        // are a minute apart.
        full->head->beginTime = RecordFixture::at(60.0 * m_next);
        full->head->endTime = RecordFixture::at(60.0 * m_next + 60.0);
        full->head->variant = variant;
        full->head->opmode = opmode;
        full->data = RecordFixture::data();
        ++m_next;
        store->addFullRecord(full);
        // The follower compares Record pointers, so tests need the store's own object, not one
        // built here. With following on, it may already be the shown record when this returns.
        return store->records.at(static_cast<std::size_t>(store->indexOfHead(full->head)));
    }

    SpectMath::SpectrumRecordPointer spectraOf(const RecordPointer &record) const
    {
        auto result = std::make_shared<SpectMath::SpectrumRecord>();
        // Sharing the head is what ties the spectra to the stored record.
        result->head = record->head;
        result->spectra = {RecordFixture::spectrum(m_kind, 1000.0)};
        return result;
    }

    void updateData(const RecordPointer &record)
    {
        auto full = std::make_shared<FullRecord>();
        // The same head with fresh data changes the stored record instead of adding one. The
        // follower then redraws the record if it is shown, but does not switch to it.
        full->head = record->head;
        full->data = RecordFixture::data();
        store->updateFullRecord(full);
    }

    // Declaration order matters: uiInfo has to exist before the follower that is built from it,
    // and context is destroyed before the store, which ends the connections first.
    std::shared_ptr<UiInfo> uiInfo = followedUiInfo();
    std::shared_ptr<Datastore> store = std::make_shared<Datastore>();
    RecordFollower follower{uiInfo};
    QObject context;
    int shows = 0;
    int redraws = 0;
    SpectMath::SpectrumInfoPointer m_kind = RecordFixture::kind("ions pos", "A");
    int m_next = 0;
};

// Plays the follow cases on the follower alone.
class Following : public Follow, public ::testing::WithParamInterface<FollowCase>
{
public:
    using Follow::add;
    using Follow::choose;
    using Follow::updateData;

    // setFollowing only returns the record to show, so it is wrapped in an answer; apply ignores a
    // null one.
    void switchOn() { apply({follower.setFollowing(true), false}); }
    void fileSpectra(const RecordPointer &record) { store->replaceSpectra(spectraOf(record)); }
    void fileSpectraBatch(const std::vector<RecordPointer> &records)
    {
        QVector<SpectMath::SpectrumRecordPointer> batch;
        for (const RecordPointer &record : records) {
            batch.push_back(spectraOf(record));
        }
        // One store call for the whole batch, where fileSpectra makes a call for each record.
        store->addSpectraBatch(batch);
    }
    // Nothing to wait for, as the signals are handled directly.
    void settle() {}
};

// As an example, "+A sA +B sB" with following on: A is shown when added, sA marks its spectra as
// present, +B only makes B the last followed record, and sB switches to it. Both names end as "B".
TEST_P(Following, ShowsAndRemembersTheRightRecord)
{
    const FollowCase &c = GetParam();
    // The starting state is set before any record exists, so this shows nothing.
    apply({follower.setFollowing(c.following), false});

    FollowScript script;
    script.play(c, *this);
    EXPECT_EQ(script.nameOf(follower.shownRecord()), QLatin1String(c.shown));
    EXPECT_EQ(script.nameOf(follower.lastFollowedRecord()), QLatin1String(c.lastFollowed));
    EXPECT_EQ(follower.isFollowing(), c.followingAfter);
}

INSTANTIATE_TEST_SUITE_P(Events, Following, ::testing::ValuesIn(kFollowCases), caseName);

// Following is off at first, so neither addition is shown; b becomes the last followed record
// while a is the chosen one. New spectra and new data of a give the two redraws, and the same
// changes of b give none.
TEST_F(Follow, ChangesOfTheShownRecordRedrawItAndOthersNothing)
{
    const RecordPointer a = add(kAveraged);
    const RecordPointer b = add(kAveraged);
    choose(a);
    store->replaceSpectra(spectraOf(a));
    updateData(a);
    EXPECT_EQ(redraws, 2);
    store->replaceSpectra(spectraOf(b));
    updateData(b);
    EXPECT_EQ(redraws, 2);
    EXPECT_EQ(shows, 0);
    const RecordPointer raw = add(kRaw);
    EXPECT_EQ(follower.lastFollowedRecord(), b);
    EXPECT_TRUE(follower.concerns(b, Datastore::kSpectraChanged));
    EXPECT_FALSE(follower.concerns(raw, Datastore::kSpectraChanged));
    EXPECT_TRUE(follower.concerns(raw, Datastore::kAdded));

    // A reinversion of the record that is both shown and last followed redraws it in place.
    follower.setShownRecord(b);
    // The third redraw comes with following off. Switching it on shows b without a redraw, and the
    // next spectra bring the fourth.
    store->replaceSpectra(spectraOf(b));
    apply({follower.setFollowing(true), false});
    store->replaceSpectra(spectraOf(b));
    EXPECT_EQ(redraws, 4);
    EXPECT_EQ(follower.shownRecord(), b);
}

TEST_F(Follow, ANewStoreOrClearingForgetsWhatWasFollowed)
{
    apply({follower.setFollowing(true), false});
    const RecordPointer a = add(kAveraged);
    ASSERT_EQ(follower.shownRecord(), a);
    follower.setDatastore(std::make_shared<Datastore>());
    EXPECT_EQ(follower.lastFollowedRecord(), nullptr);
    EXPECT_EQ(follower.shownRecord(), a) << "the shown record stays until another is shown";
    // Following was already on, but each such call returns the last followed record, and
    // setDatastore has dropped it.
    EXPECT_EQ(follower.setFollowing(true), nullptr);

    // The fixture's signals are connected to this store alone, so the next addition reaches the
    // follower through it.
    follower.setDatastore(store);
    add(kAveraged);
    follower.clear();
    EXPECT_EQ(follower.shownRecord(), nullptr);
    EXPECT_EQ(follower.lastFollowedRecord(), nullptr);
    // Clearing drops the records but not the user's choice to follow.
    EXPECT_TRUE(follower.isFollowing());
}

TEST_F(Follow, AnEmptyStoreGivesNothingToShowOrStepTo)
{
    EXPECT_EQ(follower.setFollowing(true), nullptr);
    for (int command : {0, 1, 2, 3}) {
        EXPECT_EQ(follower.jump(command), nullptr);
    }
    // A null record is turned away before its head is read, even when announced as an addition.
    EXPECT_EQ(follower.recordChanged(nullptr, Datastore::kAdded).show, nullptr);
    EXPECT_EQ(follower.lastFollowedRecord(), nullptr);
}

// ---- Jumps ----

class Jumps : public Follow
{
protected:
    Jumps()
    {
        // Neighbours differ in opmode: records 0, 2 and 4 have opmode 0, records 1 and 3 have
        // opmode 1. A plain step and a step within the opmode therefore lead to different records.
        for (int opmode : {0, 1, 0, 1, 0}) {
            records.push_back(add(kAveraged, opmode));
        }
    }

    std::vector<RecordPointer> records;
};

TEST_F(Jumps, StepsThroughTheStoreAndWithinTheOpmode)
{
    const struct
    {
        int command;
        int expected; // -1: no record to show
    } cases[] = {{RecordFollower::kNextRecord, 3},
                 {RecordFollower::kPreviousRecord, 1},
                 {RecordFollower::kNextInOpmode, 4},
                 {RecordFollower::kPreviousInOpmode, 0},
                 {4, -1},
                 {-1, -1}};
    // Record 2 has two neighbours on each side, so all four commands have somewhere to go.
    follower.setShownRecord(records[2]);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(follower.jump(c.command),
                  c.expected < 0 ? nullptr : records[static_cast<std::size_t>(c.expected)]);
    }
}

TEST_F(Jumps, WithNothingChosenTheKeysStartOnScreenElseAtTheLastRecord)
{
    // Record i spans [60 i, 60 i + 60] s, its middle at 60 i + 30 s.
    const auto us = [](double seconds) { return microsSinceEpoch(RecordFixture::at(seconds)); };
    // The middles lie at 30, 90, 150, 210 and 270 s. A span of 60 to 220 s holds those of records
    // 1 to 3, and 90 to 210 s holds the same three because both ends count. Between 100 and 140 s
    // there is none, so both directions fall back to the last record, 4.
    const struct
    {
        const char *name;
        std::int64_t beginUs, endUs;
        int forward, backward; // the record each direction starts at
    } cases[] = {
        {"span_holds_middles_of_1_to_3", us(60), us(220), 1, 3},
        {"span_edges_on_middles", us(90), us(210), 1, 3},
        {"span_after_every_record", us(1000), us(2000), 4, 4},
        {"span_between_two_middles", us(100), us(140), 4, 4},
        {"no_span", 0, -1, 4, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (int command : {RecordFollower::kNextRecord, RecordFollower::kNextInOpmode}) {
            EXPECT_EQ(follower.jump(command, c.beginUs, c.endUs), records[std::size_t(c.forward)]);
        }
        for (int command : {RecordFollower::kPreviousRecord, RecordFollower::kPreviousInOpmode}) {
            EXPECT_EQ(follower.jump(command, c.beginUs, c.endUs), records[std::size_t(c.backward)]);
        }
    }
    // A record shown from another store (a variant switched since) is no place to step from.
    auto stranger = std::make_shared<Record>();
    // It has the head of record 2 but is another object. A step from record 2 would give record 3;
    // the expected record 1 shows that the jump started from the span instead.
    stranger->head = records[2]->head;
    follower.setShownRecord(stranger);
    EXPECT_EQ(follower.jump(RecordFollower::kNextRecord, us(60), us(220)), records[1]);
}

TEST_F(Jumps, NothingAtTheEndsWithoutAShownRecordOrAStore)
{
    EXPECT_EQ(follower.jump(4), nullptr) << "no such command";
    // At an end the store hands back the shown record itself, which jump turns into null.
    follower.setShownRecord(records[4]);
    EXPECT_EQ(follower.jump(RecordFollower::kNextRecord), nullptr);
    EXPECT_EQ(follower.jump(RecordFollower::kNextInOpmode), nullptr);
    follower.setShownRecord(records[0]);
    EXPECT_EQ(follower.jump(RecordFollower::kPreviousRecord), nullptr);
    EXPECT_EQ(follower.jump(RecordFollower::kPreviousInOpmode), nullptr);
    // Alone in its opmode at the front: the opmode steps have nowhere to go either.
    follower.setShownRecord(records[1]);
    // Record 0 comes before it but has another opmode, so only the step within the opmode ends
    // here.
    EXPECT_EQ(follower.jump(RecordFollower::kPreviousInOpmode), nullptr);

    // Record 1 is still the shown one. The empty store cannot step from it, and the fallback to a
    // starting record finds nothing either.
    follower.setDatastore(std::make_shared<Datastore>());
    for (int command : {0, 1, 2, 3}) {
        EXPECT_EQ(follower.jump(command), nullptr) << "a record of another store";
    }
    follower.setDatastore(nullptr);
    EXPECT_EQ(follower.jump(RecordFollower::kPreviousRecord), nullptr) << "no store";
}

TEST_F(Jumps, AJumpEndsFollowingAndSwitchingItOnReturnsToTheNewest)
{
    // Following was off while the five records were added, yet the last of them was remembered and
    // is shown now.
    apply({follower.setFollowing(true), false});
    ASSERT_EQ(follower.shownRecord(), records[4]);

    choose(follower.jump(RecordFollower::kPreviousRecord));
    EXPECT_EQ(follower.shownRecord(), records[3]);
    EXPECT_FALSE(follower.isFollowing());
    const RecordPointer newest = add(kAveraged);
    EXPECT_EQ(follower.shownRecord(), records[3]) << "following is off";
    EXPECT_EQ(follower.lastFollowedRecord(), newest);

    apply({follower.setFollowing(true), false});
    EXPECT_EQ(follower.shownRecord(), newest);
    // No spectra are filed in this test, so the shown record has none to keep on screen and the
    // next one replaces it at once.
    const RecordPointer next = add(kAveraged);
    EXPECT_EQ(follower.shownRecord(), next);
}

} // namespace
