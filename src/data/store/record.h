#pragma once

// A processed record as the windows hold it, with the spectra attached to it, and the entry of
// a store's per-kind spectrum index.

#include "spectra/spectrum.h"

#include "records/full_record.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QMetaType>
#include <QVector>

#include <cstdint>
#include <deque>
#include <memory>

// One processed record in a Datastore. Only Datastore::insertRecord makes one; the head never
// changes, data and spectra are replaced in place on the GUI thread.
struct Record
{
    // The spectrum of that kind (compared by identity), else an empty pointer.
    [[nodiscard]] SpectMath::SpectrumPointer
    spectrum(const SpectMath::SpectrumInfoPointer &info) const;
    [[nodiscard]] SpectMath::SpectrumPointer spectrum(const SpectMath::SpectrumInfo *info) const;

    // Data is set, the index lies in the current vector and the value is not NaN (an infinite
    // current counts as present).
    [[nodiscard]] bool hasCurrent(int electrometer) const;
    // The same on the raw-current vector.
    [[nodiscard]] bool hasRawCurrent(int electrometer) const;

    // Ordering key: recordMidTime of the head's begin and end.
    boost::posix_time::ptime time;
    // Microseconds since 1970-01-01 00:00:00 UTC. A begin that is not a date-time reads as 0.
    std::int64_t beginUs = 0;
    // The effective end: beginUs + 1 when the head has no end.
    std::int64_t endUs = 0;
    // (beginUs + endUs) / 2, truncated toward zero.
    std::int64_t middleUs = 0;
    // Where the time-series browser places the record.
    boost::posix_time::ptime middleTime;
    Spectrometer::RecordHeadPointer head;
    // Empty until the first data arrives.
    Spectrometer::RecordDataPointer data;
    // In arrival order.
    QVector<SpectMath::SpectrumPointer> spectra;
    // The flag of the last spectrum record attached: its spectra came from provisional data.
    bool skip = false;
    // Scratch bits of the file reader while a record waits to be merged into a store; 0 once it
    // is stored.
    std::uint8_t loadMarks = 0;
    // The head's opmode, -1 without a head: a copy for drawing loops over every record, which
    // would otherwise fetch each head only for it.
    int opmode = -1;
};

using RecordPointer = std::shared_ptr<Record>;

// One entry of a store's per-kind spectrum index.
struct SpectrumRecord
{
    RecordPointer record;
    SpectMath::SpectrumPointer spectrum;
    // Microseconds from this entry's record middleUs to the nearest neighbouring entry of the
    // same kind; -1 while it has no neighbour. Gaps only shrink.
    std::int64_t gap = -1;
    // Copies of the record's beginUs and endUs (they never change), set by the store. A
    // spectrogram walks a million entries per redraw: reading the times here keeps that walk in
    // the index's own memory instead of fetching every record.
    std::int64_t beginUs = 0;
    std::int64_t endUs = 0;
    // timeOrderKey of the record's time, set by the store: searches for a place in the index
    // compare entries without fetching their records.
    std::int64_t timeKey = 0;
};

// The end used wherever a record needs one: the head's end, or begin + 1 µs when the head has
// none (records read from files may lack it).
boost::posix_time::ptime effectiveEnd(const Spectrometer::RecordHead &head);

// Microseconds since 1970-01-01 00:00:00; a time that is not a date-time gives 0.
std::int64_t microsSinceEpoch(const boost::posix_time::ptime &time);

// A total order on times by their tick count: not-a-date-time sorts after every real time (and
// before +infinity), and equals itself, unlike boost's own comparison.
std::int64_t timeOrderKey(const boost::posix_time::ptime &time);
// timeOrderKey of the record's time: what orders a store's records.
inline std::int64_t recordKey(const RecordPointer &record)
{
    return timeOrderKey(record->time);
}

// Copies of the records as they stand now (data and spectra shared, not copied): a job on another
// thread reads these while the GUI thread may replace a stored record's data or spectra.
std::deque<RecordPointer> snapshotRecords(const std::deque<RecordPointer> &records);

Q_DECLARE_METATYPE(RecordPointer)
