/*
 * Finds a comment's record by asking for the store of its key's variant and searching that store
 * for the key's begin and end times. Both functions take a missing store and unmatched times alike
 * as no record.
 */
#include "gui/common/following/comment_records.h"

#include "data/store/datastore.h"

CommentedRecord commentedRecord(const CommentMap &map, int index, const StoreOfVariant &storeOf)
{
    if (index < 0 || index >= map.keys().size()) {
        return {};
    }
    const CommentMap::Key key = map.keys().at(index);
    const std::shared_ptr<Datastore> store = storeOf(key.variant);
    if (!store) {
        return {};
    }
    const int recordIndex = store->indexOfTimes(key.begin, key.end);
    if (recordIndex < 0) {
        return {};
    }
    return {key.variant, store->records.at(static_cast<std::size_t>(recordIndex))};
}

void forgetOrphanedComments(CommentMap &map, const StoreOfVariant &storeOf)
{
    // Keep a copy to loop over, since forgetComment takes keys out of the map.
    const QList<CommentMap::Key> keys = map.keys();
    for (const CommentMap::Key &key : keys) {
        const std::shared_ptr<Datastore> store = storeOf(key.variant);
        if (!store || store->indexOfTimes(key.begin, key.end) < 0) {
            map.forgetComment(key);
        }
    }
}
