#include "gui/common/following/comment_records.h"

#include "gui/recordviews/tests/record_fixture.h"

#include "data/store/datastore.h"
#include "records/full_record.h"

#include <gtest/gtest.h>

using namespace Spectrometer;

namespace {

constexpr int kAveraged = 1;

// Comments of a store's records and of records it no longer holds, as a window's comment list
// shows them.
class CommentRecords : public ::testing::Test
{
protected:
    CommentRecords()
    {
        for (int i = 0; i < 3; ++i) {
            auto full = std::make_shared<FullRecord>();
            full->head = std::make_shared<RecordHead>();
            full->head->beginTime = RecordFixture::at(60.0 * i);
            full->head->endTime = RecordFixture::at(60.0 * i + 60.0);
            full->head->variant = kAveraged;
            full->data = RecordFixture::data();
            store->addFullRecord(full);
        }
        CommentMap::Comments comments;
        // The second record's, one of a record the store never held, and one of another variant.
        comments.insert(key(60.0, kAveraged), QStringLiteral("second"));
        comments.insert(key(600.0, kAveraged), QStringLiteral("gone"));
        comments.insert(key(0.0, 0), QStringLiteral("raw"));
        map.install(comments);
    }

    static CommentMap::Key key(double begin, int variant)
    {
        return CommentMap::Key(RecordFixture::at(begin), RecordFixture::at(begin + 60.0),
                               boost::posix_time::hours(2), variant);
    }
    int rowOf(const CommentMap::Key &wanted) const { return map.keys().indexOf(wanted); }

    std::shared_ptr<Datastore> store = std::make_shared<Datastore>();
    CommentMap map;
    // Only the averaged variant has a store.
    StoreOfVariant storeOf = [this](int variant) {
        return variant == kAveraged ? store : std::shared_ptr<Datastore>();
    };
};

// A row stands for the record of its times in the store of its variant; a row outside the
// list, or of a record no store holds, for none.
TEST_F(CommentRecords, ARowStandsForTheRecordOfItsTimes)
{
    ASSERT_EQ(map.keys().size(), 3);
    const CommentedRecord second = commentedRecord(map, rowOf(key(60.0, kAveraged)), storeOf);
    ASSERT_NE(second.record, nullptr);
    EXPECT_EQ(second.record, store->records.at(1));
    EXPECT_EQ(second.variant, kAveraged);
    for (int row : {rowOf(key(600.0, kAveraged)), rowOf(key(0.0, 0)), -1, 3}) {
        EXPECT_EQ(commentedRecord(map, row, storeOf).record, nullptr) << row;
    }
}

// Comments whose record no store holds are forgotten; the others stay.
TEST_F(CommentRecords, CommentsOfRecordsNoStoreHoldsAreForgotten)
{
    forgetOrphanedComments(map, storeOf);
    EXPECT_EQ(map.keys(), QList<CommentMap::Key>{key(60.0, kAveraged)});
    forgetOrphanedComments(map, [](int) { return std::shared_ptr<Datastore>(); });
    EXPECT_TRUE(map.keys().isEmpty());
}

} // namespace
