#pragma once

// A short weighted moving window over consecutive samples' electrometer values. Each push moves
// the window by one; the output then describes the sample at the window's centre, so the output
// lags the input by the centre index and keeps the input order.

#include "measurement/dataproc/block_sums.h"
#include "records/raw_record.h"
#include "toval/errors.h"

#include <boost/numeric/ublas/vector.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace Spectrometer {

// The window sums for one centre sample, one entry per value of a sample.
struct FilterOutput
{
    // Set by the filter and never cleared by it; a caller marks outputs it made itself.
    bool valid = true;
    // Sum of weight × value over the valid values in the window.
    boost::numeric::ublas::vector<double> weightedSum;
    // Left to the caller, which stores the offset-corrected weighted sums here.
    boost::numeric::ublas::vector<double> correctedSum;
    // Sum of the weights of the valid values in the window.
    boost::numeric::ublas::vector<double> weightSum;
};

// The currents of an Orvo sample as filter values: NaN where the validity bit is clear (or
// missing) and where the value itself is NaN. `values` is resized to `width`.
void filterValues(const RawRecord &record, int width, std::vector<double> &values);

// Record is the sample type kept in the window. The single-argument push reads the values from
// the record through filterValues (Orvo samples); the two-argument push takes them from the
// caller (NaN marks an invalid value).
template <typename Record> class RecordFilter
{
public:
    using RecordPointer = std::shared_ptr<Record>;

    // `weights` are the normalised weights, weight 0 for the newest sample; at least one.
    RecordFilter(const boost::numeric::ublas::vector<double> &weights, int width);

    // An empty record moves the window without adding a sample (used to drain the filter).
    void push(const RecordPointer &record);
    // Without values (nullptr) the slot's old values stay; they are never read for an empty
    // record.
    void push(const RecordPointer &record, const std::vector<double> *values);
    // As above with `count` values read from `values` (nullptr: none); values past `width` are
    // left out, missing ones are NaN.
    void push(const RecordPointer &record, const double *values, int count);

    // Number of samples in the window.
    int filled() const { return m_filled; }
    // The sample at the window's centre after the last push, or empty.
    const RecordPointer &current() const { return m_current; }
    // The sums of the last push that had a sample at the centre.
    const FilterOutput &output() const { return m_output; }
    // The values pushed with current(), `width` of them; meaningful only while current() is set.
    const std::vector<double> &currentValues() const { return m_values[m_currentSlot]; }

    int centre() const { return m_centre; }
    int length() const { return static_cast<int>(m_weights.size()); }
    int width() const { return m_width; }
    const boost::numeric::ublas::vector<double> &weights() const { return m_weights; }

private:
    void advance(const RecordPointer &record);
    void computeOutput();

    boost::numeric::ublas::vector<double> m_weights;
    int m_width = 0;
    int m_centre = 0;
    int m_position = 0;
    int m_filled = 0;
    int m_currentSlot = 0;
    std::vector<RecordPointer> m_records;
    std::vector<std::vector<double>> m_values;
    RecordPointer m_current;
    FilterOutput m_output;
};

template <typename Record>
RecordFilter<Record>::RecordFilter(const boost::numeric::ublas::vector<double> &weights, int width)
    : m_weights(weights), m_width(width < 0 ? 0 : width)
{
    const int n = static_cast<int>(m_weights.size());
    if (n < 1) {
        throw ConfigurationError(
            QStringLiteral("The weights of the data-processing 'filter' must not all be 0 and must "
                           "be finite numbers."));
    }
    m_centre = n - 1;
    double running = 0.0;
    for (int k = 0; k < n; ++k) {
        running += m_weights(k);
        if (running > 0.5) {
            m_centre = k;
            break;
        }
    }
    m_records.resize(n);
    m_values.assign(n, std::vector<double>(m_width, std::nan("")));
    m_output.weightedSum = boost::numeric::ublas::zero_vector<double>(m_width);
    m_output.correctedSum = boost::numeric::ublas::zero_vector<double>(m_width);
    m_output.weightSum = boost::numeric::ublas::zero_vector<double>(m_width);
}

template <typename Record> void RecordFilter<Record>::push(const RecordPointer &record)
{
    advance(record);
    if (record) {
        filterValues(*record, m_width, m_values[m_position]);
    }
    computeOutput();
}

template <typename Record>
void RecordFilter<Record>::push(const RecordPointer &record, const std::vector<double> *values)
{
    if (values) {
        push(record, values->data(), static_cast<int>(values->size()));
    } else {
        push(record, nullptr, 0);
    }
}

template <typename Record>
void RecordFilter<Record>::push(const RecordPointer &record, const double *values, int count)
{
    advance(record);
    if (values) {
        // Every slot holds `width` values from the start.
        double *slot = m_values[m_position].data();
        const int n = count < m_width ? (count < 0 ? 0 : count) : m_width;
        std::copy_n(values, n, slot);
        std::fill(slot + n, slot + m_width, std::nan(""));
    }
    computeOutput();
}

template <typename Record> void RecordFilter<Record>::advance(const RecordPointer &record)
{
    const int n = length();
    m_position = (m_position + 1) % n;
    if (record) {
        ++m_filled;
    }
    if (m_records[m_position]) {
        --m_filled;
    }
    m_records[m_position] = record;
}

template <typename Record> void RecordFilter<Record>::computeOutput()
{
    const int n = length();
    m_currentSlot = (m_position + n - m_centre) % n;
    m_current = m_records[m_currentSlot];
    if (!m_current) {
        return;
    }
    double *weighted = m_output.weightedSum.data().begin();
    double *weightSum = m_output.weightSum.data().begin();
    for (int i = 0; i < m_width; ++i) {
        weighted[i] = 0.0;
        weightSum[i] = 0.0;
    }
    for (int k = 0; k < n; ++k) {
        const int s = (m_position + n - k) % n;
        if (!m_records[s]) {
            continue;
        }
        addWeighted(weighted, weightSum, m_values[s].data(), m_weights(k), m_width);
    }
}

} // namespace Spectrometer
