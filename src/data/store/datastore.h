#pragma once

// The time-ordered store of one data-processing variant's records, with a per-kind index of the
// spectra attached to them.

#include "data/store/record.h"

#include "spectra/spectrum.h"

#include "records/full_record.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QMap>
#include <QObject>
#include <QVector>

#include <cstdint>
#include <deque>
#include <memory>

class DatastoreLoader;

// Keeps records ordered by middle time, attaches spectra by head identity and announces every
// change through updated and removed. GUI thread only; producers reach it by queued signals.
// Records with equal middle times are told apart by their head everywhere. A DatastoreLoader
// fills it in bulk.
class Datastore : public QObject
{
    Q_OBJECT

public:
    using RecordList = std::deque<RecordPointer>;
    // A position in `records`.
    using Position = RecordList::iterator;
    // The entries of one spectrum kind, ordered by their record's time.
    using SpectrumIndex = std::deque<SpectrumRecord>;

    // Flags of `updated`.
    static constexpr int kAdded = 1;
    static constexpr int kDataChanged = 2;
    static constexpr int kSpectraChanged = 4;

    explicit Datastore(QObject *parent = nullptr);
    ~Datastore() override;

    // First position whose record time is not earlier than `time`; the end when none.
    Position lowerBound(const boost::posix_time::ptime &time);
    // Inserts a new record at `position` (trimming a full limited store first, which emits
    // `removed` only) and returns its position. The caller announces the record.
    Position insertRecord(Position position, const boost::posix_time::ptime &time,
                          const Spectrometer::RecordHeadPointer &head);
    // Files a record that insertRecord made in another store (which has let it go) as insertRecord
    // would file a new one of its time and head; its data and spectra come along, but spectra are
    // not entered in the index (insertSpectrum does that). The caller announces the record.
    Position adoptRecord(RecordPointer record);
    // Moves out the records and spectrum lists, leaving the store empty, so that whoever frees
    // the result (a ReleaseWorker, say) frees them.
    [[nodiscard]] std::shared_ptr<void> takeContents();

    // Files the spectrum under its kind; neither touches record->spectra nor emits.
    void insertSpectrum(const RecordPointer &record, const SpectMath::SpectrumPointer &spectrum);
    // Drops the kind's index and its spectra from every record (flags 4 per changed record).
    void removeSpectrum(const SpectMath::SpectrumInfoPointer &info);
    void removeSpectrum(const SpectMath::SpectrumInfo *info);

    // Index of the record holding this very head object; -1 when absent.
    [[nodiscard]] int indexOfHead(const Spectrometer::RecordHeadPointer &head) const;
    // Index of the record whose head has exactly this begin and end; -1 when absent.
    [[nodiscard]] int indexOfTimes(const boost::posix_time::ptime &begin,
                                   const boost::posix_time::ptime &end) const;
    // First index whose head begin is not earlier than t; the record count when none.
    [[nodiscard]] int indexAtOrAfter(const boost::posix_time::ptime &t) const;
    // Last index before lowerBound(t) whose effective end is not later than t; -1 when none.
    [[nodiscard]] int indexAtOrBefore(const boost::posix_time::ptime &t) const;

    // The record n positions away, clamped to the first and last record; the record itself for
    // n = 0; empty when the record is not stored.
    RecordPointer stepRecord(const RecordPointer &record, int n);
    // n records of that opmode away, else the farthest such record, else the record itself;
    // empty when the record is not stored (and n is not 0).
    RecordPointer stepRecordInOpmode(const RecordPointer &record, int n, int opmode);
    // The position of this very record object; the end when it is not stored.
    Position findRecord(const RecordPointer &record);

    // Ordered by Record::time (non-decreasing).
    RecordList records;
    int maxRecords = 1000;
    // Whether maxRecords applies; the viewer's stores keep every record.
    bool limited = true;
    // Per spectrum kind, keyed by the description's identity.
    QMap<SpectMath::SpectrumInfoPointer, std::shared_ptr<SpectrumIndex>> spectra;
    // Changes whenever an entry leaves a spectrum index, an index is dropped, or an entry goes
    // anywhere but to the end of its index; appending and replacing an entry's spectrum leave
    // it. Never the same for two stores, so a copy kept beside an index can tell when it may
    // just take the appended entries.
    [[nodiscard]] std::uint64_t indexRevision() const { return m_indexRevision; }

signals:
    // flags: kAdded (also when addFullRecord re-announces a stored record), kDataChanged,
    // kSpectraChanged.
    void updated(int index, std::shared_ptr<Record> record, int flags);
    // One announcement for records changed alike (never kAdded): what `updated` would say of
    // each record at `indices`, in the order they were filed (a record filed twice is there
    // twice). All indices are valid when it is emitted. From addSpectraBatch; every receiver of
    // `updated` takes this too.
    void recordsUpdated(const QVector<int> &indices, int flags);
    // Only from trimming: index 0, once per record, after it has left `records`.
    void removed(int index, std::shared_ptr<Record> record);

public slots:
    void addFullRecord(Spectrometer::FullRecordPointer full_record);
    void updateFullRecord(Spectrometer::FullRecordPointer full_record);
    // As addFullRecord, but a stored head equal in value only gets the new data (flags 2).
    void upsertFullRecord(Spectrometer::FullRecordPointer full_record);
    void replaceSpectra(SpectMath::SpectrumRecordPointer record);
    void addSpectra(SpectMath::SpectrumRecordPointer record);
    // addSpectra for each record in turn, a reinversion's results a run at a time, announced
    // as one recordsUpdated (flags 4) instead of an updated per record.
    void addSpectraBatch(QVector<SpectMath::SpectrumRecordPointer> batch);

private:
    friend class DatastoreLoader;

    // A record of this time and head, not filed yet.
    static RecordPointer newRecord(const boost::posix_time::ptime &time,
                                   const Spectrometer::RecordHeadPointer &head);
    // Files the entry in the index (or gives the record's entry the spectrum) and updates the
    // gaps; true when entries after it moved.
    static bool insertEntry(SpectrumIndex &index, const RecordPointer &record,
                            const SpectMath::SpectrumPointer &spectrum);
    void changeIndexRevision();
    Position placeRecord(Position position, RecordPointer record);

    std::uint64_t m_indexRevision = 0;
    // The loader that holds a load of this store, which files its records when it ends; null
    // when none. Only loaders look at it.
    DatastoreLoader *m_loader = nullptr;
    // Where indexOfHead last found a head; only a hint, checked before use.
    mutable std::size_t m_lastHeadIndex = 0;

    [[nodiscard]] std::size_t lowerBoundIndex(std::int64_t timeKey) const;
    // Index of the first record of time `timeKey` that satisfies pred; -1 when none.
    template <typename Pred> [[nodiscard]] int findAtTime(std::int64_t timeKey, Pred pred) const;
    void attachSpectra(const SpectMath::SpectrumRecordPointer &spectrumRecord, bool replace);
    // attachSpectra without announcing: the index of the record that took the spectra, else -1.
    int fileSpectra(const SpectMath::SpectrumRecordPointer &spectrumRecord, bool replace);
    void addOrUpsert(const Spectrometer::FullRecordPointer &fullRecord, bool byValue);
    void dropIndexEntries(const RecordPointer &record);
};

// begin + (end - begin) / 2, truncated toward zero to the microsecond; begin when end is not a
// date-time. Special durations are halved by boost's rules.
boost::posix_time::ptime recordMidTime(const boost::posix_time::ptime &begin,
                                       const boost::posix_time::ptime &end);
