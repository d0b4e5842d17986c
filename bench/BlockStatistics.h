#pragma once

#include <cstddef>
#include <vector>

/** The figures every benchmark prints of a series of per-block measurements
    (times, or loads as a share of the block period): mean, total, median,
    a percentile and the worst, all by the one definition below, so that the
    benchmarks' figures compare.

    Percentiles are nearest-rank: the p-th percentile of n values is the
    smallest value that at least p·n of them do not exceed, the ceil(p·n)-th
    smallest (the smallest for p = 0). It is always a measured value, never
    an interpolation between two; the median is the 50th percentile, so of an
    even count it is the lower of the two middle values; the 100th percentile
    is the worst. An empty series gives 0 for every figure. */
class BlockStatistics
{
public:
    explicit BlockStatistics (std::vector<double> values = {});

    /** `fraction` from 0 to 1: 0.99 for the 99th percentile. */
    double percentile (double fraction) const;
    double median() const;
    double worst() const;
    double total() const;
    double mean() const;
    size_t count() const;

private:
    std::vector<double> sorted;
    double sum = 0.0;
};
