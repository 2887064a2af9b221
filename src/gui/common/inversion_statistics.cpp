/*
 * Turns the RMS errors of a store's spectra into a text table. One pass over the store collects
 * and sorts the errors of each kind and adds a row of strings; the rows are then sorted, measured
 * and joined. The widths need all rows first, so no text is written before the last row exists.
 */
#include "gui/common/inversion_statistics.h"

#include "data/store/datastore.h"

#include <QStringList>
#include <QVector>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Quantiles of fewer values say too little to be listed.
constexpr std::size_t kMinSpectra = 11;
constexpr int kReservedChars = 8000;

// Six significant digits: 0.01234567 becomes "0.0123457".
QString errorText(double value)
{
    return QString::number(value, 'g', 6);
}

} // namespace

QString inversionStatisticsReport(const Datastore &store)
{
    QVector<QStringList> rows;
    rows.append({QStringLiteral("dist_name"), QStringLiteral("file_name"),
                 QStringLiteral("rms_q10"), QStringLiteral("rms_q50"), QStringLiteral("rms_q90"),
                 QStringLiteral("count")});
    for (auto it = store.spectra.cbegin(); it != store.spectra.cend(); ++it) {
        std::vector<double> errors;
        if (it.value()) {
            errors.reserve(it.value()->size());
            for (const SpectrumRecord &entry : *it.value()) {
                // A NaN would break the ordering that std::sort relies on.
                if (entry.spectrum && !std::isnan(entry.spectrum->current_rms_error)) {
                    errors.push_back(entry.spectrum->current_rms_error);
                }
            }
        }
        const std::size_t n = errors.size();
        if (n < kMinSpectra) {
            continue;
        }
        // Once sorted, an index is a rank: 11 errors give elements 1, 5 and 9.
        std::sort(errors.begin(), errors.end());
        const SpectMath::SpectrumInfoPointer &kind = it.key();
        const QString fileName =
            kind->inverter_name.isEmpty() ? kind->comment : kind->inverter_name;
        // Integer division truncates 0.1 n, 0.5 n and 0.9 n exactly.
        rows.append({kind->name, fileName, errorText(errors[n / 10]), errorText(errors[n / 2]),
                     errorText(errors[9 * n / 10]), QString::number(n)});
    }

    // The header stays first, and kinds with equal file names keep the store's order. With no
    // kinds listed the range is empty.
    std::stable_sort(rows.begin() + 1, rows.end(),
                     [](const QStringList &a, const QStringList &b) { return a.at(1) > b.at(1); });

    // The header row always exists, so first() is valid.
    QVector<int> widths(rows.first().size(), 0);
    for (const QStringList &row : rows) {
        for (int column = 0; column < row.size(); ++column) {
            widths[column] = std::max(widths[column], static_cast<int>(row.at(column).size()));
        }
    }

    QString text;
    text.reserve(kReservedChars);
    text += QStringLiteral("Inversion statistics report:\n");
    for (const QStringList &row : rows) {
        for (int column = 0; column < row.size(); ++column) {
            text += row.at(column).leftJustified(widths[column]);
            text += QStringLiteral(" | ");
        }
        text += QLatin1Char('\n');
    }
    return text;
}
