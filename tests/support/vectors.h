#pragma once

// ublas vectors written out as lists in tests.

#include <boost/numeric/ublas/vector.hpp>

#include <algorithm>
#include <initializer_list>

namespace TestSupport {

inline boost::numeric::ublas::vector<double> vec(std::initializer_list<double> values)
{
    boost::numeric::ublas::vector<double> result(values.size());
    std::copy(values.begin(), values.end(), result.begin());
    return result;
}

} // namespace TestSupport
