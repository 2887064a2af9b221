#pragma once

// A processed record: a head (its identity) and its data, each shared by std::shared_ptr. A data
// processor builds both, lets its script change them, emits them and never changes them again.

#include "records/record_flag.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/numeric/ublas/vector.hpp>

#include <QMetaType>

#include <memory>
#include <vector>

namespace Spectrometer {

// Times are UTC; each offset is the local UTC offset at that time.
struct RecordHead
{
    boost::posix_time::ptime beginTime;
    boost::posix_time::ptime endTime;
    boost::posix_time::time_duration beginUtcOffset{0, 0, 0};
    boost::posix_time::time_duration endUtcOffset{0, 0, 0};
    // Index into RecordMetadata::variants.
    int variant = -1;
    // Index into RecordMetadata::opmodes.
    int opmode = -1;
    // Made from one raw sample; data files, the inversion queue and the average stream skip it.
    bool perSample = false;
};

// Equal in value: both times (a not-a-date-time equals another), both offsets, variant, opmode
// and the per-sample flag. Stores tell heads apart by object identity; this is for upserts.
bool operator==(const RecordHead &a, const RecordHead &b);
inline bool operator!=(const RecordHead &a, const RecordHead &b)
{
    return !(a == b);
}

using RecordHeadPointer = std::shared_ptr<RecordHead>;

// Per-electrometer vectors have one value per metadata electrometer, `params` one per metadata
// parameter; a value that cannot be computed is NaN.
struct RecordData
{
    // Mean electrometer voltage.
    boost::numeric::ublas::vector<double> volt;
    // Mean parameter values, in the order of RecordMetadata::parameters.
    boost::numeric::ublas::vector<double> params;
    // Offset-corrected electrometer current.
    boost::numeric::ublas::vector<double> cur;
    // Variance of `cur`.
    boost::numeric::ublas::vector<double> curvar;
    // Electrometer current before the offset correction.
    boost::numeric::ublas::vector<double> rawcur;
    // Set while a later, final record with the same head may still replace this one.
    bool provisional = false;
    // Set when the currents were averaged before any offset estimate existed: no offset was
    // subtracted, and `curvar` stands for the unknown offset (a placeholder variance over the
    // weights), not for a measured spread. Views show no error for such a record; data files do
    // not carry the mark and keep the numbers as they are.
    bool offsetsUnknown = false;
    // In the order they were added; one flag object may be shared by many records.
    std::vector<std::shared_ptr<RecordFlag>> flags;
};

using RecordDataPointer = std::shared_ptr<RecordData>;

// The variance of electrometer i's current as a measured spread: NaN while the record's offsets
// were unknown, past the end of `curvar`, and where `curvar` holds NaN. For what is shown; data
// files and clients get `curvar` itself.
double measuredCurrentVariance(const RecordData &data, std::size_t i);

// A default record holds two null pointers.
struct FullRecord
{
    std::shared_ptr<RecordHead> head;
    std::shared_ptr<RecordData> data;
    // Where the record stood in its store when it was handed out, or -1: a hint that travels
    // to the spectra computed from it, checked against the head before it is trusted.
    int storeIndex = -1;
};

using FullRecordPointer = std::shared_ptr<FullRecord>;

// Registers "Spectrometer::RecordHeadPointer" and "Spectrometer::FullRecordPointer" for queued
// connections. The program entry calls it once, before any such connection carries them.
void registerRecordMetaTypes();

} // namespace Spectrometer

// The program entry calls the registration unqualified as well.
using Spectrometer::registerRecordMetaTypes;

Q_DECLARE_METATYPE(Spectrometer::RecordHeadPointer)
Q_DECLARE_METATYPE(Spectrometer::FullRecordPointer)
