/*
 * Checks the text report on the RMS errors of the inversions in a store, with one row of quantiles
 * and a count for each kind of spectrum. StoreBuilder turns a list of error values into records
 * with one spectrum each, and the tests compare the whole report, padding included. They fix how
 * many values a kind needs for a row, which sorted values serve as quantiles, and the order of the
 * rows.
 */
#include "gui/common/inversion_statistics.h"

#include "data/store/datastore.h"

#include "gui/recordviews/tests/record_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "support/qt_print.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

SpectMath::SpectrumInfoPointer kindNamed(const char *name, const char *inverter,
                                         const char *comment = "")
{
    // A copy, so that setting the comment does not alter the kind the fixture made.
    auto info = std::make_shared<SpectMath::SpectrumInfo>(*RecordFixture::kind(name, inverter));
    info->comment = QString::fromLatin1(comment);
    return info;
}

// One record per error value, each with one spectrum of the kind carrying that RMS error.
class StoreBuilder
{
public:
    void add(const SpectMath::SpectrumInfoPointer &kind, const std::vector<double> &errors)
    {
        for (double error : errors) {
            auto full = std::make_shared<Spectrometer::FullRecord>();
            full->head = std::make_shared<Spectrometer::RecordHead>();
            // m_next runs on over all calls of add(), so the records follow each other minute by
            // minute and no two cover the same time: number 1 lasts from 60 s to 120 s.
            full->head->beginTime = RecordFixture::at(60.0 * m_next);
            full->head->endTime = RecordFixture::at(60.0 * m_next + 60.0);
            full->head->variant = 0;
            full->head->opmode = 0;
            full->data = RecordFixture::data();
            ++m_next;
            store.addFullRecord(full);
            auto spectrum = RecordFixture::spectrum(kind, 100.0);
            spectrum->current_rms_error = error;
            auto result = std::make_shared<SpectMath::SpectrumRecord>();
            result->head = full->head;
            result->spectra = {spectrum};
            store.addSpectra(result);
        }
    }

    Datastore store;

private:
    int m_next = 0;
};

// Without rows each column is just as wide as its name; a longer entry such as "second kind"
// widens it.
const QString kTitleAndHeader =
    QStringLiteral("Inversion statistics report:\n"
                   "dist_name | file_name | rms_q10 | rms_q50 | rms_q90 | count | \n");

TEST(InversionStatistics, StoreWithoutSpectraGivesTitleAndHeaderOnly)
{
    Datastore store;
    EXPECT_EQ(inversionStatisticsReport(store), kTitleAndHeader);
}

TEST(InversionStatistics, TenValuesGiveNoRowElevenGiveQuantilesAtOneFiveNine)
{
    StoreBuilder builder;
    // 11 known errors given out of order, plus NaNs that are not counted.
    builder.add(kindNamed("ions", "inv-a"), {0.011, kNaN, 0.003, 0.01, 0.002, 0.009, 0.004, 0.008,
                                             0.005, kNaN, 0.007, 0.006, 0.001});
    // Ten known values and a NaN: if the NaN counted, this kind would have eleven and get a row.
    builder.add(kindNamed("particles", "inv-b"), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, kNaN});
    // Sorted: 0.001 .. 0.011; indices 1, 5 and 9 hold 0.002, 0.006 and 0.010.
    EXPECT_EQ(inversionStatisticsReport(builder.store),
              QStringLiteral("Inversion statistics report:\n"
                             "dist_name | file_name | rms_q10 | rms_q50 | rms_q90 | count | \n"
                             "ions      | inv-a     | 0.002   | 0.006   | 0.01    | 11    | \n"));
}

TEST(InversionStatistics, RowsOrderedByFileNameDescendingAndCommentStandsInForInverter)
{
    StoreBuilder builder;
    std::vector<double> errors;
    for (int i = 1; i <= 20; ++i) {
        // Index k holds (k + 1) * 1e-7, so index 2 is 3e-7. The indices are the whole part of n
        // times 0.1, 0.5 and 0.9: 2, 10 and 18 for n = 20, and 1, 5 and 9 for n = 11.
        errors.push_back(i * 1.0e-7);
    }
    // All three kinds get the same errors, so the rows differ in their names only.
    builder.add(kindNamed("first", "a"), errors);
    builder.add(kindNamed("second kind", "b"), errors);
    // With an empty inverter name the comment fills the file_name column and also decides the
    // order: c-comment, b, a.
    builder.add(kindNamed("third", "", "c-comment"), errors);
    // n = 20: indices 2, 10 and 18 hold 3e-7, 1.1e-6 and 1.9e-6.
    EXPECT_EQ(inversionStatisticsReport(builder.store),
              QStringLiteral("Inversion statistics report:\n"
                             "dist_name   | file_name | rms_q10 | rms_q50 | rms_q90 | count | \n"
                             "third       | c-comment | 3e-07   | 1.1e-06 | 1.9e-06 | 20    | \n"
                             "second kind | b         | 3e-07   | 1.1e-06 | 1.9e-06 | 20    | \n"
                             "first       | a         | 3e-07   | 1.1e-06 | 1.9e-06 | 20    | \n"));
}

} // namespace
