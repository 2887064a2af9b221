#pragma once

// Which records the comments of a comment map are about, without widgets: the record a row of
// the comment list stands for, and the comments whose record the data no longer hold.

#include "data/store/comment_map.h"
#include "data/store/record.h"

#include <functional>
#include <memory>

class Datastore;

// The store of a data-processing variant; null where the window has none.
using StoreOfVariant = std::function<std::shared_ptr<Datastore>(int variant)>;

struct CommentedRecord
{
    int variant = 0;
    // Null when there is none.
    std::shared_ptr<Record> record;
};

// The record the comment in row `index` of the map's list is about, and its variant; no record
// when the row is outside the list or no store holds the record.
CommentedRecord commentedRecord(const CommentMap &map, int index, const StoreOfVariant &storeOf);

// Forgets the comments whose record no store holds (the data went, or the store let it go).
void forgetOrphanedComments(CommentMap &map, const StoreOfVariant &storeOf);
