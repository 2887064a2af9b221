#pragma once

// One inverted spectrum with its covariance, the errors of the reverse calculation and a status,
// and the spectrum record that carries the spectra of one full record.

#include "spectra/spectrum_info.h"

#include "records/full_record.h"

#include <boost/numeric/ublas/banded.hpp>
#include <boost/numeric/ublas/matrix.hpp>
#include <boost/numeric/ublas/vector.hpp>

#include <QMetaType>
#include <QVector>

#include <cstdint>
#include <limits>
#include <memory>

namespace SpectMath {

// Built in a local by the inverter, then published through SpectrumPointer and never changed.
class Spectrum
{
public:
    using Vector = boost::numeric::ublas::vector<double>;
    using Matrix = boost::numeric::ublas::matrix<double>;
    using BandedMatrix = boost::numeric::ublas::banded_matrix<double>;

    static constexpr std::int32_t kStatusComputed = 0;
    static constexpr std::int32_t kStatusNotComputed = 1;

    // A description is set, the status is 0 and there is one value per radius point.
    [[nodiscard]] bool isValid() const;

    // Values and deviations for plotting and export, multiplied by the concentration factor of
    // each point's radius (density) or of each interval's geometric mean radius (fraction).
    // Deviations without a covariance entry are NaN; fractions that cannot be computed are NaN.
    void distribution(DistributionType distributionType, ConcentrationType concentrationType,
                      Vector &outValues, Vector &outDeviations) const;

    // Concentration and its deviation in each interval between neighbouring points (n - 1 of
    // them), positive on a descending grid. Returns false, writes a debug trace and leaves the
    // outputs untouched when the covariance is not n x n or the points do not fit the values.
    bool getFractions(Vector &outValues, Vector &outDeviations) const;

    // A copy with values M v and, in mode 0, covariance M C M^T kept to three diagonals; in mode
    // 1 the covariance is kept. Any other mode, or M not n x n, gives empty values and covariance.
    // An invalid spectrum is copied unchanged. The result's status is always 1.
    [[nodiscard]] Spectrum transformed(const Matrix &matrix, int mode) const;

    // One value per size point, per unit of the description's x axis, in its yunit.
    Vector values;
    // Main diagonal and one diagonal on each side.
    BandedMatrix covariance;
    double current_rms_error = std::numeric_limits<double>::quiet_NaN();
    double current_mean_abs_error = std::numeric_limits<double>::quiet_NaN();
    double current_total_error = std::numeric_limits<double>::quiet_NaN();
    // 0 computed, 1 not computed, 2 to 4 inversion failures.
    std::int32_t status = kStatusNotComputed;
    SpectrumInfoPointer info;
};

using SpectrumPointer = std::shared_ptr<Spectrum>;
using SpectrumPointerList = QVector<SpectrumPointer>;

// The spectra computed from one full record, with that record's head. Filled by the inverter
// before it is published, then read on several threads at once (the window's store, the data-file
// writer): only through a SpectrumRecordPointer, which gives no way to change it. Reads through a
// changeable record write too: a range-for or begin() on `spectra`, a list shared with a copy,
// gives that list a storage of its own while another thread may read the same list.
struct SpectrumRecord
{
    Spectrometer::RecordHeadPointer head;
    // One per inverter of the record's opmode, in the order the inverters were applied.
    SpectrumPointerList spectra;
    // The record's data was provisional; the data-file writer skips such spectra.
    bool skip = false;
    // The full record's store index hint, passed on.
    int storeIndex = -1;
};

using SpectrumRecordPointer = std::shared_ptr<const SpectrumRecord>;

// Registers "SpectMath::SpectrumPointerList" and "SpectMath::SpectrumRecordPointer" for queued
// connections; called once by the program entry.
void registerSpectrumMetaTypes();

} // namespace SpectMath

Q_DECLARE_METATYPE(SpectMath::SpectrumPointerList)
Q_DECLARE_METATYPE(SpectMath::SpectrumRecordPointer)
