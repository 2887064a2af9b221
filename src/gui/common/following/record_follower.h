#pragma once

// Decides which record a main window shows: it follows the newest record of the current store
// while following is on, waiting for the spectra of averaged records so that the views do not
// flicker between a record without and one with its size distributions, and steps through the
// store by record or by opmode. No widgets: the window shows what it answers.

#include <cstdint>
#include <memory>

class Datastore;
class UiInfo;
struct Record;

class RecordFollower final
{
public:
    // The commands of jump.
    enum JumpCommand : int
    {
        kNextRecord = 0,
        kPreviousRecord = 1,
        kNextInOpmode = 2,
        kPreviousInOpmode = 3,
    };

    // What the window does after a change of the store: show `show` when it is set (switching
    // nothing off: the change is not the user's), redraw the views of the shown record when
    // `redraw` is set.
    struct Answer
    {
        std::shared_ptr<Record> show;
        bool redraw = false;
    };

    // The record metadata (variants, opmodes) is read from uiInfo, which must not be null.
    explicit RecordFollower(std::shared_ptr<const UiInfo> uiInfo);

    // The store whose records are followed (may be empty). Forgets the last followed record and
    // whether the shown record has its spectra; the shown record stays.
    void setDatastore(std::shared_ptr<Datastore> store);
    [[nodiscard]] const std::shared_ptr<Datastore> &datastore() const { return m_store; }

    [[nodiscard]] bool isFollowing() const { return m_following; }
    // The record to show now: the last followed one when following comes on, else none.
    [[nodiscard]] std::shared_ptr<Record> setFollowing(bool following);

    // The record the window shows, whoever chose it.
    void setShownRecord(std::shared_ptr<Record> record) { m_shown = std::move(record); }
    [[nodiscard]] const std::shared_ptr<Record> &shownRecord() const { return m_shown; }
    // The newest averaged record seen while records were added; raw records and the offset
    // records of the diagnostic variant never become it.
    [[nodiscard]] const std::shared_ptr<Record> &lastFollowedRecord() const
    {
        return m_lastFollowed;
    }
    // Forgets the shown and the last followed record (data closed or replaced).
    void clear();

    // A store announcement (Datastore::updated's flags) of one record.
    [[nodiscard]] Answer recordChanged(const std::shared_ptr<Record> &record, int flags);
    // Whether recordChanged can answer anything for this record: a change other than an
    // addition matters only to the shown and the last followed record.
    [[nodiscard]] bool concerns(const std::shared_ptr<Record> &record, int flags) const;

    // The record a command leads to from the shown one; none for another command number,
    // without a store, and at either end of the store. While no record of the store is shown
    // (none chosen yet, or one of another store), a command shows where it starts: a forward
    // command the first record whose middle lies in [viewBeginUs, viewEndUs] (microseconds
    // since the epoch, the span on screen), a backward one the last such record, and either
    // the store's last record when none lies there.
    [[nodiscard]] std::shared_ptr<Record> jump(int command, std::int64_t viewBeginUs = 0,
                                               std::int64_t viewEndUs = -1) const;

private:
    [[nodiscard]] std::shared_ptr<Record> startRecord(int command, std::int64_t viewBeginUs,
                                                      std::int64_t viewEndUs) const;

    std::shared_ptr<const UiInfo> m_uiInfo;
    std::shared_ptr<Datastore> m_store;
    std::shared_ptr<Record> m_shown;
    std::shared_ptr<Record> m_lastFollowed;
    bool m_following = false;
    bool m_shownHasSpectra = false;
};
