/*
 * Turns an inverted spectrum into plain value and deviation vectors, and applies linear transforms
 * to it. distribution takes densities straight from the values or interval concentrations from
 * getFractions, then scales both outputs by concentrationFactor at a radius. The grid is read from
 * the shared description, so info must be set and its point count must fit the values before
 * fractions can be formed. transformed builds a new spectrum and leaves the source as it was.
 */
#include "spectra/spectrum.h"

#include "toval/logger.h"
#include "toval/nan.h"

#include <boost/numeric/ublas/matrix_proxy.hpp>

#include <QDebug>

#include <algorithm>
#include <cmath>

namespace SpectMath {

namespace {

namespace ublas = boost::numeric::ublas;

} // namespace

bool Spectrum::isValid() const
{
    return info && status == kStatusComputed && values.size() == info->radius_points.size();
}

// Trapezoid rule on a log10 axis: the mean of two neighbours times the width in decades. Points 1
// and 10 with values 2 and 4 give a width of 1 and a fraction of 3. Deviations are averaged the
// same way, without the covariance between the two points.
bool Spectrum::getFractions(Vector &outValues, Vector &outDeviations) const
{
    if (!info) {
        LOG_TRACE() << "getFractions failed because the spectrum has no description";
        return false;
    }
    const std::size_t n = info->radius_points.size();
    if (covariance.size1() != n || covariance.size2() != n) {
        LOG_TRACE() << "getFractions failed because covariances size is" << covariance.size1()
                    << covariance.size2() << "instead of" << n;
        return false;
    }
    const std::vector<double> &points =
        info->x_scale == DistributionScale::Mobility ? info->mobility_points : info->radius_points;
    if (points.size() != n || values.size() != n) {
        LOG_TRACE() << "getFractions failed because values and points sizes are" << values.size()
                    << points.size() << "instead of" << n;
        return false;
    }

    // Guards the unsigned n - 1, which would wrap to a huge count for an empty grid.
    const std::size_t count = n > 0 ? n - 1 : 0;
    outValues.resize(count, true);
    outDeviations.resize(count, true);
    for (std::size_t i = 0; i < count; ++i) {
        const double width = std::log10(points[i + 1]) - std::log10(points[i]);
        const double deviationLeft = std::sqrt(covariance(i, i));
        const double deviationRight = std::sqrt(covariance(i + 1, i + 1));
        double fraction = (values[i] + values[i + 1]) / 2.0 * width;
        double deviation = (deviationLeft + deviationRight) / 2.0 * width;
        // A descending grid (mobility) has negative widths; fractions stay positive.
        if (width < 0.0) {
            fraction = -fraction;
            deviation = -deviation;
        }
        outValues[i] = fraction;
        outDeviations[i] = deviation;
    }
    return true;
}

void Spectrum::distribution(DistributionType distributionType, ConcentrationType concentrationType,
                            Vector &outValues, Vector &outDeviations) const
{
    if (!info) {
        outValues.resize(0, false);
        outDeviations.resize(0, false);
        return;
    }
    const std::vector<double> &radii = info->radius_points;
    // Gives NaN beyond the grid, since there may be more values than radii; only the number
    // concentration ignores the radius.
    const auto radiusAt = [&radii](std::size_t i) {
        return i < radii.size() ? radii[i] : Toval::kNaN;
    };

    std::vector<double> radius;
    if (distributionType == DistributionType::Fraction) {
        const std::size_t count = radii.size() > 0 ? radii.size() - 1 : 0;
        if (!getFractions(outValues, outDeviations)) {
            // Zeros would read as a measured concentration.
            outValues = ublas::scalar_vector<double>(count, Toval::kNaN);
            outDeviations = ublas::scalar_vector<double>(count, Toval::kNaN);
        }
        outValues.resize(count, true);
        outDeviations.resize(count, true);
        for (std::size_t i = 0; i < count; ++i) {
            // The geometric mean is the middle of the interval on a log axis: 1 and 100 give 10.
            radius.push_back(std::sqrt(radii[i] * radii[i + 1]));
        }
    } else {
        const std::size_t count = values.size();
        outValues = values;
        outDeviations.resize(count, false);
        for (std::size_t i = 0; i < count; ++i) {
            outDeviations[i] = i < covariance.size1() && i < covariance.size2()
                                   ? std::sqrt(covariance(i, i))
                                   : Toval::kNaN;
            radius.push_back(radiusAt(i));
        }
    }
    // Value and deviation scale alike, because the factor is a constant for each output.
    for (std::size_t i = 0; i < radius.size(); ++i) {
        const double factor = concentrationFactor(concentrationType, radius[i]);
        outValues[i] *= factor;
        outDeviations[i] *= factor;
    }
}

Spectrum Spectrum::transformed(const Matrix &matrix, int mode) const
{
    Spectrum result;
    // Status and errors keep their defaults, so isValid is false for the result and a second
    // transform would only copy it.
    result.info = info;
    const std::size_t n = values.size();
    if (!isValid() || n <= 1) {
        result.values = values;
        result.covariance = covariance;
        return result;
    }
    if (matrix.size1() != n || matrix.size2() != n || (mode != 0 && mode != 1)) {
        return result;
    }
    result.values = ublas::prod(matrix, values);
    if (mode == 1) {
        result.covariance = covariance;
        return result;
    }
    // The new values stay, but without a covariance distribution reports their density deviations
    // as NaN.
    if (covariance.size1() != n || covariance.size2() != n) {
        return result;
    }
    // The covariance of M v is M C M^T.
    const Matrix left = ublas::prod(matrix, Matrix(covariance));
    const Matrix full = ublas::prod(left, ublas::trans(matrix));
    // The full product is generally dense; only the main diagonal and its neighbours are stored.
    // With n = 4, row 0 keeps columns 0 and 1, and row 2 keeps 1 to 3.
    BandedMatrix band(n, n, 1, 1);
    band.clear();
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t first = i > 0 ? i - 1 : 0;
        const std::size_t last = std::min(n - 1, i + 1);
        for (std::size_t j = first; j <= last; ++j) {
            band(i, j) = full(i, j);
        }
    }
    result.covariance = std::move(band);
    return result;
}

void registerSpectrumMetaTypes()
{
    qRegisterMetaType<SpectrumPointerList>("SpectMath::SpectrumPointerList");
    qRegisterMetaType<SpectrumRecordPointer>("SpectMath::SpectrumRecordPointer");
}

} // namespace SpectMath
