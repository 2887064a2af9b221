/*
 * Works out, from the changes of a store, which record to show and whether to redraw. Additions
 * and arriving spectra go through recordChanged, which keeps two facts between calls: the last
 * followed record, and whether the shown one has its spectra. It does not set the shown record
 * itself, so the caller must pass an answer's record to setShownRecord before the next change, or
 * later comparisons use the old one. jump only reads this state and steps through the store.
 */
#include "gui/common/following/record_follower.h"

#include "data/store/datastore.h"
#include "data/store/record.h"
#include "data/store/ui_info.h"

#include <algorithm>

RecordFollower::RecordFollower(std::shared_ptr<const UiInfo> uiInfo) : m_uiInfo(std::move(uiInfo))
{
}

void RecordFollower::setDatastore(std::shared_ptr<Datastore> store)
{
    m_store = std::move(store);
    m_lastFollowed.reset();
    // With this flag off, the next averaged record added is shown at once when following, instead
    // of waiting for its spectra.
    m_shownHasSpectra = false;
}

std::shared_ptr<Record> RecordFollower::setFollowing(bool following)
{
    m_following = following;
    return following ? m_lastFollowed : nullptr;
}

void RecordFollower::clear()
{
    m_shown.reset();
    m_lastFollowed.reset();
    m_shownHasSpectra = false;
}

RecordFollower::Answer RecordFollower::recordChanged(const std::shared_ptr<Record> &record,
                                                     int flags)
{
    Answer answer;
    if (!record) {
        return answer;
    }
    // An addition is tested first, so a change that carries kSpectraChanged as well is handled as
    // an addition.
    if (flags & Datastore::kAdded) {
        Spectrometer::DataprocVariant variant;
        Spectrometer::OpmodeInfo opmode;
        if (const auto &metadata = m_uiInfo->description.metadata; metadata && record->head) {
            variant = metadata->variant(record->head->variant);
            opmode = metadata->opmode(record->head->opmode);
        }
        if (variant.block && opmode.isOffset) {
            // Offset blocks of the diagnostic variant are never followed.
        } else if (variant.raw) {
            // Raw records do not wait for spectra and leave m_lastFollowed alone, so switching
            // following on later does not bring one back.
            if (m_following) {
                answer.show = record;
            }
        } else {
            if (!m_shownHasSpectra) {
                if (m_following) {
                    answer.show = record;
                }
            } else if (m_shown != m_lastFollowed) {
                // A is shown with spectra, B was added but got none, and now C comes: C is shown
                // without waiting, so the view falls at most one record behind.
                if (m_following) {
                    answer.show = record;
                }
                m_shownHasSpectra = false;
            }
            // Else the shown record keeps its spectra on screen until the new record's arrive.
            m_lastFollowed = record;
        }
    } else if (flags & Datastore::kSpectraChanged) {
        // The spectra the view waited for: A is shown with its own, B was added since, and B's
        // arrival switches to B. The flag stays set, as B has spectra too.
        if (m_shownHasSpectra && record == m_lastFollowed) {
            if (m_following) {
                answer.show = record;
            }
            // New spectra of a record already on screen (a reinversion) are drawn too.
            answer.redraw = record == m_shown;
        } else if (record == m_shown) {
            // From here on the next averaged record added has to wait for its spectra.
            m_shownHasSpectra = true;
            answer.redraw = true;
        }
    } else if (record == m_shown) {
        answer.redraw = true;
    }
    return answer;
}

bool RecordFollower::concerns(const std::shared_ptr<Record> &record, int flags) const
{
    // Every addition passes, even with following off, because recordChanged must still update
    // m_lastFollowed.
    return (flags & Datastore::kAdded) || record == m_shown || record == m_lastFollowed;
}

std::shared_ptr<Record> RecordFollower::jump(int command, std::int64_t viewBeginUs,
                                             std::int64_t viewEndUs) const
{
    // The range check relies on the enum's numbers being consecutive, and it leaves only
    // kPreviousInOpmode for the default branch below.
    if (command < kNextRecord || command > kPreviousInOpmode || !m_store) {
        return nullptr;
    }
    if (!m_shown || !m_shown->head) {
        return startRecord(command, viewBeginUs, viewEndUs);
    }
    const int opmode = m_shown->head->opmode;
    std::shared_ptr<Record> next;
    switch (command) {
    case kNextRecord:
        next = m_store->stepRecord(m_shown, 1);
        break;
    case kPreviousRecord:
        next = m_store->stepRecord(m_shown, -1);
        break;
    case kNextInOpmode:
        next = m_store->stepRecordInOpmode(m_shown, 1, opmode);
        break;
    default:
        next = m_store->stepRecordInOpmode(m_shown, -1, opmode);
        break;
    }
    if (!next) {
        // The shown record is not one of this store's.
        return startRecord(command, viewBeginUs, viewEndUs);
    }
    // The store stops at its ends, where the shown record comes back.
    return next == m_shown ? nullptr : next;
}

std::shared_ptr<Record> RecordFollower::startRecord(int command, std::int64_t viewBeginUs,
                                                    std::int64_t viewEndUs) const
{
    const Datastore::RecordList &records = m_store->records;
    if (records.empty()) {
        return nullptr;
    }
    // The records are in the order of their middles.
    const auto from = std::partition_point(
        records.begin(), records.end(),
        [viewBeginUs](const std::shared_ptr<Record> &r) { return r->middleUs < viewBeginUs; });
    // Searching on from `from` keeps `to` from ending up before it, even for a reversed span such
    // as the default 0 to -1. Both span ends count: middles at 30, 90, 150, 210 and 270 s with a
    // span of 90 to 210 s give 90 as the first and 210 as the last.
    const auto to =
        std::partition_point(from, records.end(), [viewEndUs](const std::shared_ptr<Record> &r) {
            return r->middleUs <= viewEndUs;
        });
    if (from == to) {
        return records.back();
    }
    const bool forward = command == kNextRecord || command == kNextInOpmode;
    // `to` is one past the last match, and to - 1 is valid because the range is not empty here.
    return forward ? *from : *(to - 1);
}
