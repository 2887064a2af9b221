#pragma once

// Concentrations of chosen spectrum kinds as export columns: the total, fractions of equal width
// per decade of size or mobility, and fractions between given limits, each with a deviation.

#include "data/export/field_source.h"

#include "spectra/spectrum_info.h"

#include <QList>
#include <QString>
#include <QVariant>
#include <QVector>

#include <utility>
#include <vector>

namespace Log {
class Logger;
}

// One "concentration" field of an export setup. All weights are computed at construction; per
// record each cell is one inner product of weights with the record's spectrum of the kind.
class ConcentrationFieldSource final : public FieldSource
{
public:
    // Problems of the field are logged as errors by the logger "dataexport"; a field whose
    // concentration type is unknown yields no columns.
    ConcentrationFieldSource(const QVector<SpectMath::SpectrumInfoPointer> &spectrumTable,
                             const QVariant &field);

    [[nodiscard]] QStringList headers() const override;
    [[nodiscard]] QStringList values(const RecordPointer &record) const override;
    bool appendCells(const RecordPointer &record, const QByteArray &separator,
                     QByteArray &row) const override;

private:
    struct ColumnGroup
    {
        SpectMath::SpectrumInfoPointer kind;
        // 1, or the mass factor.
        double factor = 1.0;
        // One per value column, in header order; one weight per point of the kind.
        std::vector<std::vector<double>> weights;
        // Per weight vector, the points [first, last) outside which every weight is 0.
        std::vector<std::pair<std::size_t, std::size_t>> spans;
    };

    void addWeights(ColumnGroup &group, std::vector<double> weights);

    // False when the concentration type is unknown: the field then has no columns.
    bool readField(const QVariantMap &field, Log::Logger &logger);
    void addSpectrum(const SpectMath::SpectrumInfoPointer &kind, Log::Logger &logger);
    // Value and deviation per weight vector into `numbers`; false when the record has no valid
    // spectrum of the group's kind (its cells are then empty).
    bool groupNumbers(const ColumnGroup &group, const Record &record,
                      std::vector<double> &numbers) const;
    // Headers and weights of the fraction between two values of `scale` (nm or cm²/V/s).
    // A custom fraction's names are told apart from those already made.
    void addFraction(ColumnGroup &group, const QString &label, const QString &unitText,
                     SpectMath::DistributionScale scale, double lower, double upper,
                     bool custom = false);

    bool m_total = false;
    bool m_decade = false;
    bool m_custom = false;
    SpectMath::DistributionScale m_decadeScale = SpectMath::DistributionScale::Diameter;
    bool m_decadeCustomRange = false;
    double m_decadeFrom = 0.0;
    double m_decadeTo = 0.0;
    int m_decadeNumber = 0;
    SpectMath::ConcentrationType m_concentrationType = SpectMath::ConcentrationType::Number;
    // As the field gives it: the word written into the headers.
    QString m_concentrationTypeText;
    bool m_mass = false;
    // g/cm³
    double m_materialDensity = 0.0;
    // (lower, upper) in the written order, in the custom scale's unit.
    std::vector<std::pair<double, double>> m_customLimits;
    SpectMath::DistributionScale m_customScale = SpectMath::DistributionScale::Diameter;
    QStringList m_headers;
    QList<ColumnGroup> m_groups;
};
