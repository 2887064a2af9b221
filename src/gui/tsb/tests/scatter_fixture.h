#pragma once

// Records for the scatter plots: the record views' measurement (eight electrometers, five
// variables, three opmodes, the "ions pos" and "particles" kinds) with ten-second records whose
// variables, currents and spectra follow simple curves over the run.

#include "gui/recordviews/tests/record_fixture.h"

#include <cmath>

namespace TsbTest {

struct ScatterRun : RecordFixture::Measurement
{
    // Record i spans [10 i, 10 i + 10] s after RecordFixture::at(0).
    RecordPointer add(int i, Spectrometer::RecordDataPointer recordData,
                      const SpectMath::SpectrumPointerList &spectra = {})
    {
        auto full = std::make_shared<Spectrometer::FullRecord>();
        full->head = std::make_shared<Spectrometer::RecordHead>();
        full->head->beginTime = RecordFixture::at(10.0 * i);
        full->head->endTime = RecordFixture::at(10.0 * i + 10);
        full->head->variant = 0;
        full->head->opmode = i / 6 % 2;
        full->data = std::move(recordData);
        store->addFullRecord(full);
        RecordPointer record =
            store->records.at(static_cast<std::size_t>(store->indexOfHead(full->head)));
        if (!spectra.isEmpty()) {
            attach(record, spectra);
        }
        return record;
    }

    // n records with a slow wave in every variable and current, spectra growing and shrinking.
    void fill(int n)
    {
        for (int i = 0; i < n; ++i) {
            const double wave = std::sin(i * 0.1);
            auto d = RecordFixture::data();
            for (std::size_t p = 0; p < d->params.size(); ++p) {
                d->params[p] *= 1.0 + 0.1 * wave;
            }
            for (std::size_t e = 0; e < d->cur.size(); ++e) {
                d->cur[e] += 5 * wave;
                d->rawcur[e] += 5 * wave + 2;
            }
            const double height = 1000 * std::pow(10.0, wave);
            add(i, d,
                {RecordFixture::spectrum(ionsPos, height),
                 RecordFixture::spectrum(particles, 3 * height)});
        }
    }
};

} // namespace TsbTest
