#pragma once

#include "BlockStatistics.h"
#include "SideBySide.h"

#include <array>
#include <vector>

/** What vellix-bench prints: a heading, a line per set, block size and way
    as each is measured, then the ratios of the parallel rack against the
    serial one and of the serial rack against the graph and the floor, and
    whether the targets were met. */
class BenchReport
{
public:
    /** What a run plays, at which pace and on which machine. */
    void printHeading (SideBySide::Pace pace) const;

    /** The heads of the table of ways. */
    void printTableHead() const;

    /** Prints one set at one block size, a line per way, and keeps its
        figures for the summary. */
    void add (const juce::String& set, int blockSize, const SideBySide::Results& results);

    /** The two-thread floor (TwoThreadFloor) for the row just added: its
        ratio, and what the instruments took per block on one thread. */
    void addIdeal (double twoThreadsOverOne, double instrumentMicros);

    void printSummary (bool realTimePriority) const;

private:
    struct Row
    {
        juce::String set;
        int block = 0;
        std::array<BlockStatistics, SideBySide::numWays> times;
        std::array<long, SideBySide::numWays> allocations {};
        double peakDifference = 0.0;     // of the graph against the serial rack
        double parallelDifference = 0.0; // of the parallel rack against the serial one
        long parallelBlocks = 0;
        long workerLayers = 0;
        double ideal = 0.0; // two plain threads' wall time over one's, for the four instruments alone
        double bound = 0.0; // the least par/ser with the instruments spread that well, the rest as serial
    };

    std::vector<Row> rows;
};
