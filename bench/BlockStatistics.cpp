#include "BlockStatistics.h"

#include <algorithm>
#include <cmath>
#include <utility>

BlockStatistics::BlockStatistics (std::vector<double> values)
    : sorted (std::move (values))
{
    for (const auto value : sorted)
        sum += value;

    std::sort (sorted.begin(), sorted.end());
}

double BlockStatistics::percentile (double fraction) const
{
    if (sorted.empty())
        return 0.0;

    // fraction · n is often meant to be a whole number (0.99 · 1000) but comes
    // out a hair above it in binary, which would round the rank up by one.
    const auto rank = std::ceil (fraction * (double) sorted.size() - 1.0e-9);
    const auto index = std::clamp (rank - 1.0, 0.0, (double) sorted.size() - 1.0);
    return sorted[(size_t) index];
}

double BlockStatistics::median() const { return percentile (0.5); }
// clang-format off
double BlockStatistics::worst() const   { return sorted.empty() ? 0.0 : sorted.back(); }
double BlockStatistics::total() const   { return sum; }
double BlockStatistics::mean() const    { return sorted.empty() ? 0.0 : sum / (double) sorted.size(); }
size_t BlockStatistics::count() const   { return sorted.size(); }
// clang-format on
