/*
 * Runs the inversion core and returns each result as a new spectrum that shares the inverter's
 * description. The single and batch calls both end in fillFailed, which puts NaN over the whole
 * grid of a failed result. The subrange call cuts its inputs and passes them to the single call.
 */
#include "spectra/inverter.h"

#include "toval/nan.h"

#include <boost/numeric/ublas/vector_proxy.hpp>

#include <string>
#include <utility>

namespace SpectMath {

Inverter::Inverter(Inversion::Parameters parameters, SpectrumInfoPointer description)
    : model(std::move(parameters)), info(std::move(description))
{
}

// The status must be set before this runs. With three grid points, a failed spectrum gets three
// NaN values and a 3 by 3 covariance that stores only its diagonal, also NaN. Without a
// description the grid size is unknown, so the spectrum is left as it is.
void Inverter::fillFailed(Spectrum &spectrum) const
{
    if (spectrum.status != Spectrum::kStatusComputed && info) {
        const std::size_t n = info->xPoints().size();
        spectrum.values = Inversion::Vector(n, Toval::kNaN);
        spectrum.covariance = Inversion::BandedMatrix(n, n, 0, 0);
        for (std::size_t i = 0; i < n; ++i) {
            spectrum.covariance(i, i) = Toval::kNaN;
        }
    }
}

SpectrumPointer Inverter::invert(const Inversion::Vector &currents,
                                 const Inversion::Vector &variances, QString *report) const
{
    auto spectrum = std::make_shared<Spectrum>();
    spectrum->info = info;
    // The core replaces the text only once the first solution succeeded.
    std::string html = report ? report->toStdString() : std::string();
    model.invertRecord(currents, variances, *spectrum, report ? &html : nullptr);
    if (report) {
        *report = QString::fromStdString(html);
    }
    fillFailed(*spectrum);
    return spectrum;
}

std::vector<SpectrumPointer> Inverter::invertMany(const Inversion::Vector *const *currents,
                                                  const Inversion::Vector *const *variances,
                                                  std::size_t count) const
{
    std::vector<Inversion::Result> results(count);
    model.invertRecords(currents, variances, results.data(), count);
    std::vector<SpectrumPointer> spectra;
    spectra.reserve(count);
    // Results are taken by position, so spectrum i belongs to currents[i] and variances[i].
    for (Inversion::Result &result : results) {
        auto spectrum = std::make_shared<Spectrum>();
        spectrum->info = info;
        spectrum->status = result.status;
        // A failed result passes on only its status. kStatusOk must agree with
        // Spectrum::kStatusComputed, or fillFailed would overwrite the values moved in here with
        // NaN.
        if (result.status == Inversion::kStatusOk) {
            spectrum->values.swap(result.values);
            spectrum->covariance = std::move(result.covariance);
            spectrum->current_rms_error = result.current_rms_error;
            spectrum->current_mean_abs_error = result.current_mean_abs_error;
            spectrum->current_total_error = result.current_total_error;
        }
        fillFailed(*spectrum);
        spectra.push_back(std::move(spectrum));
    }
    return spectra;
}

SpectrumPointer Inverter::invert(const Inversion::Vector &currents,
                                 const Inversion::Vector &variances, int first, int end,
                                 QString *report) const
{
    // The range is half-open: 2 and 5 pick elements 2, 3 and 4, and equal bounds pass as an empty
    // range. After the first two tests end cannot be negative, so the casts keep its value.
    if (first < 0 || end < first || static_cast<std::size_t>(end) > currents.size() ||
        static_cast<std::size_t>(end) > variances.size()) {
        throw Inversion::InversionException("Invalid vector subrange");
    }
    using Range = boost::numeric::ublas::range;
    const Range range(static_cast<std::size_t>(first), static_cast<std::size_t>(end));
    // The cuts are copies because the single call takes whole vectors, not projections.
    const Inversion::Vector cut(boost::numeric::ublas::project(currents, range));
    const Inversion::Vector cutVariances(boost::numeric::ublas::project(variances, range));
    return invert(cut, cutVariances, report);
}

} // namespace SpectMath
