#pragma once

// One loaded inverter: an inversion model with the description of the spectra it produces.
// Held by shared pointer in an InverterMap and never changed after it is made.

#include "spectra/inversion.h"
#include "spectra/spectrum.h"
#include "spectra/spectrum_info.h"

#include <QMultiMap>
#include <QString>

#include <memory>
#include <vector>

namespace SpectMath {

class Inverter
{
public:
    // Builds the model's smoothing matrices.
    Inverter(Inversion::Parameters parameters, SpectrumInfoPointer info);

    // Inverts the whole current vector. A failed inversion still gives a spectrum: NaN values of
    // the description's length, a NaN main diagonal as covariance and the failure's status.
    // The report, when given, receives the HTML account of the inversion.
    // Throws Inversion::InversionException on size mismatches.
    SpectrumPointer invert(const Inversion::Vector &currents, const Inversion::Vector &variances,
                           QString *report = nullptr) const;
    // The same over the electrometers first ... end - 1 only; both vectors must reach end
    // ("Invalid vector subrange" otherwise).
    SpectrumPointer invert(const Inversion::Vector &currents, const Inversion::Vector &variances,
                           int first, int end, QString *report = nullptr) const;
    // Spectra of count whole current vectors at once, several per vector register, each
    // bitwise the one invert gives. Throws Inversion::InversionException on size mismatches.
    std::vector<SpectrumPointer> invertMany(const Inversion::Vector *const *currents,
                                            const Inversion::Vector *const *variances,
                                            std::size_t count) const;

    const Inversion::Model model;
    const SpectrumInfoPointer info;

private:
    // A failed inversion's NaN values and covariance.
    void fillFailed(Spectrum &spectrum) const;
};

using InverterPointer = std::shared_ptr<const Inverter>;

// Loaded inverters by opmode; within one key the entry inserted last comes first.
using InverterMap = QMultiMap<QString, InverterPointer>;

} // namespace SpectMath
