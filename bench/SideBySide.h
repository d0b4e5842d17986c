#pragma once

#include "Chords.h"
#include "FloorWay.h"
#include "GraphWay.h"
#include "PlugInSet.h"
#include "RackWay.h"
#include "Transport.h"

#include <array>
#include <vector>

/** One plug-in set at one block size, played four ways side by side, block
    by block on one rendering thread: the floor, the rack with its layers on
    the rendering thread alone (serial), the rack as it plays (parallel: its
    layers on its workers too, whenever it judges that this pays) and the
    graph. */
class SideBySide
{
public:
    enum Way
    {
        floorWay,
        serialWay,
        parallelWay,
        graphWay,
        numWays
    };
    static constexpr const char* wayNames[numWays] = { "floor", "serial", "parallel", "graph" };

    /** What one way measured in a run. */
    struct Timings
    {
        std::vector<double> blockMicros;
        long allocations = 0;        // on the rendering thread, inside the way's blocks
        double peakDifference = 0.0; // against the serial rack, for the parallel rack and the graph
        long parallelBlocks = 0;     // sub-blocks the parallel rack gave its workers
        long workerLayers = 0;       // layers of those that a worker, not the rendering thread, rendered
    };

    using Results = std::array<Timings, numWays>;

    /** Makes and prepares the four ways, each with plug-ins of its own. */
    SideBySide (const PlugInSet& set, int blockSize);

    /** How the ways take turns. Rotating: each block as soon as the last
        is done, which way goes first rotating so that none profits from the
        others warming the caches; a way's blocks then come after two or six
        of the others', in turn. Steady: the same order in every block, each
        way in a quarter of the block's time of its own, so that its blocks
        come one block's time apart, as an audio device calls a rack that
        plays. */
    enum class Pace
    {
        rotating,
        steady
    };

    /** Plays the chords for a whole run. */
    Results run (const Chords& chords, Pace pace = Pace::rotating);

    /** Whether the last run's rendering thread got real-time priority. */
    bool realTimePriority = false;

private:
    const int blockSize;
    Transport transport;
    FloorWay floor;
    RackWay serial;
    RackWay parallel;
    GraphWay graph;
};
