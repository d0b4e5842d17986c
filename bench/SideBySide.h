#pragma once

#include "Chords.h"
#include "FloorWay.h"
#include "GraphWay.h"
#include "PlugInSet.h"
#include "RackWay.h"
#include "Transport.h"

#include <array>
#include <vector>

/** One plug-in set at one block size, played three ways side by side, block
    by block on one rendering thread: the floor, the rack and the graph. */
class SideBySide
{
public:
    enum Way
    {
        floorWay,
        rackWay,
        graphWay,
        numWays
    };
    static constexpr const char* wayNames[numWays] = { "floor", "rack", "graph" };

    /** What one way measured in a run. */
    struct Timings
    {
        std::vector<double> blockMicros;
        long allocations = 0;        // on the rendering thread, inside the way's blocks
        double peakDifference = 0.0; // against the rack, for the graph
    };

    using Results = std::array<Timings, numWays>;

    /** Makes and prepares the three ways, each with plug-ins of its own. */
    SideBySide (const PlugInSet& set, int blockSize);

    /** Plays the chords for a whole run, rotating which way goes first so
        that none profits from the others warming the caches. */
    Results run (const Chords& chords);

    /** Whether the last run's rendering thread got real-time priority. */
    bool realTimePriority = false;

private:
    const int blockSize;
    Transport transport;
    FloorWay floor;
    RackWay rack;
    GraphWay graph;
};
