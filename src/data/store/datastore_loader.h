#pragma once

// Fills a Datastore in bulk: records are gathered apart and filed into the store once, sorted.

#include "data/store/datastore.h"
#include "data/store/record.h"

#include "spectra/spectrum.h"

#include "records/records.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QMap>

#include <cstdint>
#include <memory>
#include <unordered_map>

// Loads records whose times interleave (one spectra file per opmode, then the records file)
// into an unlimited store without inserting in the middle of its records again and again: the
// loader appends them to a list of its own and files them, sorted once, at end() or when it is
// destroyed (by an exception too). Until then the store is untouched and stays ordered; its
// own operations may be used meanwhile. Filing emits nothing.
// A limited store, whose trimming needs records in order, is loaded in order at once; so is a
// store under a load already, through that load. The store must not be filled by anyone else
// with records of the loaded times while the loader lives.
class DatastoreLoader final
{
public:
    explicit DatastoreLoader(Datastore &store);
    ~DatastoreLoader();
    DatastoreLoader(const DatastoreLoader &) = delete;
    DatastoreLoader &operator=(const DatastoreLoader &) = delete;

    // The first record of exactly this time, filed in the store or loaded; null when none.
    [[nodiscard]] RecordPointer find(const boost::posix_time::ptime &time) const;
    // A new record of this time and head, made as Datastore::insertRecord makes one. The caller
    // announces it, if at all, once the load has ended.
    RecordPointer insertRecord(const boost::posix_time::ptime &time,
                               const Spectrometer::RecordHeadPointer &head);
    // Loads a record that insertRecord made for another store (which has let it go) as
    // Datastore::adoptRecord would file it; its spectra are not entered in the index.
    RecordPointer adoptRecord(RecordPointer record);
    // Enters the spectrum in an index of its kind as Datastore::insertSpectrum does, which the
    // end files into the store's; touches neither record->spectra nor emits.
    void insertSpectrum(const RecordPointer &record, const SpectMath::SpectrumPointer &spectrum);

    // Files the loaded records into the store, after its records of equal times and otherwise
    // in time order, then their index entries (an index the store lacks or holds empty is taken
    // whole; the index revision changes when an entry did not go to the end). Later calls do
    // nothing, and the loader goes on in order into the store. Throws std::bad_alloc when there
    // is no room to file them.
    void end();

private:
    friend class Datastore;

    // The loader that holds the store's load: this one, the store's live one, or null when
    // records go into the store in order.
    [[nodiscard]] const DatastoreLoader *holder() const;
    DatastoreLoader *holder();
    RecordPointer append(RecordPointer record);
    void sortLoaded();
    void fileIndexes();

    // One kind's entries as loaded.
    struct LoadedIndex
    {
        std::shared_ptr<Datastore::SpectrumIndex> entries;
        // An entry went before others.
        bool moved = false;
    };

    Datastore *m_store; // not owned; null once the store is gone
    // This loader holds the store's load (until it ends).
    bool m_holds = false;
    Datastore::RecordList m_records;
    // Time key to the index in m_records of the first record loaded with that time.
    std::unordered_map<std::int64_t, std::size_t> m_index;
    QMap<SpectMath::SpectrumInfoPointer, LoadedIndex> m_spectra;
};
