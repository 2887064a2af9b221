/*
 * Turns a recorded inversion into HTML after the numerics have run. The weights of the points are
 * worked out first; one table then lists the first solution and the solution after each removal,
 * each with its weighted total. When the trace holds a reverse calculation, a second table sets
 * the measured currents beside the calculated ones.
 */
#include "spectra/inversion_report.h"

#include <boost/numeric/ublas/matrix_expression.hpp>

#include <limits>
#include <locale>
#include <sstream>

namespace Inversion {

namespace {

// The total of a solution on the output grid; NaN when the weights do not fit it.
double total(const Vector &solution, const Vector &weights)
{
    if (weights.size() != solution.size()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < solution.size(); ++i) {
        sum += solution(i) * weights(i);
    }
    return sum;
}

} // namespace

std::string reportOf(const Parameters &parameters, const Vector &currents, const Trace &trace)
{
    const Parameters &par = parameters;
    const std::size_t p = par.instrument_matrix.size2();
    // The weights of the intermediate points: the output grid's carried back through the
    // post-transform.
    Vector totalWeights;
    if (par.posttransform.size1() > 0) {
        // A row (1, 0.5) of the post-transform against output weights (0.2, 0.4) gives its point
        // the weight 0.4. If the sizes disagree, totalWeights stays empty and the total of a
        // non-empty solution prints as NaN, while the rest of the report is still written.
        if (par.posttransform.size1() == p &&
            par.posttransform.size2() == par.total_weights.size()) {
            totalWeights = boost::numeric::ublas::prod(par.posttransform, par.total_weights);
        }
    } else {
        totalWeights = par.total_weights;
    }

    std::ostringstream html;
    // Keeps the decimal point and leaves out digit grouping, whatever the global locale is.
    html.imbue(std::locale::classic());
    html << "<h4>Negative concentration removal</h4><table cellpadding='1'>";
    html << "<tr><th>vpar</th><td></td>";
    for (std::size_t i = 0; i < p; ++i) {
        html << "<td>" << trace.vpar(i) << "</td>";
    }
    html << "</tr><tr><th>i</th><td><b>" << total(trace.first, totalWeights) << "</b></td>";
    for (std::size_t i = 0; i < p; ++i) {
        html << "<td>" << trace.first(i) << "</td>";
    }
    html << "</tr>";
    for (std::size_t step = 0; step < trace.removals.size(); ++step) {
        const Trace::Removal &removal = trace.removals[step];
        html << "<tr><th>" << step + 1 << "</th><td><b>" << total(removal.x, totalWeights)
             << "</b></td>";
        for (std::size_t i = 0; i < p; ++i) {
            // A removed point keeps its column, since x is read at all p indices; red marks only
            // the point taken out in this step.
            if (i == removal.removed) {
                html << "<td><font color='red'>" << removal.x(i) << "</font></td>";
            } else {
                html << "<td>" << removal.x(i) << "</td>";
            }
        }
        html << "</tr>";
    }
    if (!trace.reversed) {
        html << "</table>";
        return html.str();
    }

    // The row count comes from the calculated vector, so currents must have at least as many
    // elements.
    const std::size_t m = trace.calculated.size();
    html << "</table><br><h4>Reverse calculation</h4><table cellpadding='1'>"
         << "<tr><th>elm.</th><th>measured</th><th>calculated</th></tr>";
    double sumMeasured = 0.0;
    double sumCalculated = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        html << "<tr><td>" << i << "</td><td>" << currents(i) << "</td><td>" << trace.calculated(i)
             << "</td></tr>";
        sumMeasured += currents(i);
        sumCalculated += trace.calculated(i);
    }
    html << "<tr><th>sum</th><td>" << sumMeasured << "</td><td>" << sumCalculated
         << "</td></tr></table>";
    return html.str();
}

} // namespace Inversion
