/*
 * Prints the benchmark's report to standard output as the run goes: a heading about the run and
 * the machine, a table head, then one line per way for each set and block size as add receives its
 * timings. Each add also keeps a Row of those figures. addIdeal fills in the two-thread ideal and
 * bound of the last row kept, so it must follow the add it belongs to. printSummary turns the kept
 * rows into ratios against the serial way, checks each against its target and lists every one
 * missed.
 */
#include "BenchReport.h"
#include "BenchSettings.h"
#include "rack/LayerWorkers.h"

#include <cstdio>

namespace
{
    // Returns what follows the first colon of the first /proc/cpuinfo line that starts with "model
    // name", trimmed. Where the file is absent or has no such line, no line matches and "unknown"
    // comes back.
    juce::String cpuModel()
    {
        juce::StringArray lines;
        lines.addLines (juce::File ("/proc/cpuinfo").loadFileAsString());

        for (const auto& line : lines)
            if (line.startsWith ("model name"))
                return line.fromFirstOccurrenceOf (":", false, false).trim();

        return "unknown";
    }
}

void BenchReport::printHeading (SideBySide::Pace pace) const
{
    std::printf ("vellix-bench: %.0f Hz, %.0f s of chords on every layer per run; times per block in microseconds\n",
                 BenchSettings::sampleRate, BenchSettings::secondsPerRun);
    const auto* paceName = pace == SideBySide::Pace::steady
        ? "steady (each way in a quarter of the block's time of its own, its blocks a block's time apart, as a device calls)"
        : "rotating (each block as soon as the last is done, the ways' order rotating)";
    std::printf ("pace: %s\n", paceName);
    std::printf ("machine: %d cores, %s\n\n", juce::SystemStats::getNumCpus(), cpuModel().toRawUTF8());
}

void BenchReport::printTableHead() const
{
    // The widths match those of the per-way lines printed by add, so the figures line up under
    // these heads.
    std::printf ("\n%-8s %5s  %-8s %9s %9s %9s %10s %7s\n", "plug-ins", "block", "way", "median", "p99", "worst", "total ms", "allocs");
}

void BenchReport::add (const juce::String& set, int blockSize, const SideBySide::Results& results)
{
    Row row;
    row.set = set;
    row.block = blockSize;
    // Both differences are kept because printSummary holds the parallel rack to bit-identity only
    // where the graph's difference shows that the plug-ins agree.
    row.peakDifference = results[SideBySide::graphWay].peakDifference;
    row.parallelDifference = results[SideBySide::parallelWay].peakDifference;
    row.parallelBlocks = results[SideBySide::parallelWay].parallelBlocks;
    row.workerLayers = results[SideBySide::parallelWay].workerLayers;

    for (int w = 0; w < SideBySide::numWays; ++w)
    {
        const auto& timings = results[(size_t) w];
        // The constructor takes its vector by value, so the row keeps its own sorted copy of the
        // block times.
        row.times[(size_t) w] = BlockStatistics (timings.blockMicros);
        row.allocations[(size_t) w] = timings.allocations;

        const auto& t = row.times[(size_t) w];
        std::printf ("%-8s %5d  %-8s %9.2f %9.2f %9.2f %10.1f %7ld\n", set.toRawUTF8(), blockSize, SideBySide::wayNames[w],
                     t.median(), t.percentile (0.99), t.worst(), t.total() / 1000.0, timings.allocations);
    }

    // Flushes so that each block size's lines appear while later ones are still being measured,
    // even when stdout is a pipe.
    std::fflush (stdout);
    rows.push_back (std::move (row));
}

void BenchReport::addIdeal (double twoThreadsOverOne, double instrumentMicros)
{
    // With no row there is nothing to attach the ideal to, so the call does nothing.
    if (rows.empty())
        return;

    // Only the instruments spread; the effects, the master and the rack's
    // own work stay on the rendering thread.
    auto& row = rows.back();
    const auto serial = row.times[SideBySide::serialWay].median();
    row.ideal = twoThreadsOverOne;
    // The serial median with only the instruments' share scaled by the two-thread ratio, over the
    // serial median: serial 100 µs, instruments 60 µs and ratio 0.55 give (100 - 60 · 0.45) / 100
    // = 0.73. jmax keeps a zero median from dividing by zero, and jlimit holds the result between
    // 0 and 1.
    row.bound = juce::jlimit (0.0, 1.0, (serial - instrumentMicros * (1.0 - twoThreadsOverOne)) / juce::jmax (1.0e-9, serial));
}

void BenchReport::printSummary (bool realTimePriority) const
{
    std::printf ("\nrendering thread: %s\n", realTimePriority ? "real-time priority (SCHED_FIFO)" : "normal priority (no right to real-time)");
    std::printf ("allocations counted on the rendering thread inside each way's block; those of the floor are the plug-ins' own\n");
    std::printf ("parallel: the rack as it plays, its layers spread over the rendering thread and %d worker(s) whenever it judges that this pays\n",
                 LayerWorkers::workersForThisMachine());
    std::printf ("\nratios (median per block; total time in brackets)\n");
    std::printf ("ideal: the four instruments alone on two plain threads that never wait for each other, wall time over one thread's "
                 "(median of 5 rounds); bound: par/ser if the rack's instruments spread as well and the rest (effects, master, the rack) "
                 "stayed serial: the least par/ser could be here\n");
    std::printf ("worker share: of the layers of the sub-blocks spread, the share a worker rendered\n");
    std::printf ("%-8s %5s  %-15s %-7s %-7s %-15s %-19s %-19s %-12s %-9s %-8s %s\n", "plug-ins", "block", "par/ser median", "ideal", "bound", "par/ser p99",
                 "serial / graph", "serial / floor", "ser p99/med", "par share", "worker", "|par - ser|  |graph - ser|");

    juce::StringArray missed;

    for (const auto& row : rows)
    {
        const auto& floor = row.times[SideBySide::floorWay];
        const auto& serial = row.times[SideBySide::serialWay];
        const auto& parallel = row.times[SideBySide::parallelWay];
        const auto& graph = row.times[SideBySide::graphWay];
        // Below 1 the parallel rack beat the serial one. rackGraph and rackFloor above 1 mean the
        // serial rack was slower than the graph or the floor.
        const auto parallelMedian = parallel.median() / serial.median();
        const auto parallelP99 = parallel.percentile (0.99) / serial.percentile (0.99);
        const auto rackGraph = serial.median() / graph.median();
        const auto rackFloor = serial.median() / floor.median();
        const auto spread = serial.percentile (0.99) / serial.median();
        // The blocks the parallel rack spread, over all the blocks it rendered. The count is at
        // least 1, so an empty series gives 0 instead of dividing by zero.
        const auto share = (double) row.parallelBlocks / (double) juce::jmax ((size_t) 1, parallel.count());
        // Every set has four instruments.
        const auto workerShare = (double) row.workerLayers / juce::jmax (1.0, 4.0 * (double) row.parallelBlocks);
        const auto where = row.set + " at " + juce::String (row.block);

        std::printf ("%-8s %5d  %5.3f           %5.3f   %5.3f   %5.3f           %5.3f (%5.3f)       %5.3f (%5.3f)       %5.2f        %5.2f     %5.2f    %-11.2g  %.2g\n",
                     row.set.toRawUTF8(), row.block, parallelMedian, row.ideal, row.bound, parallelP99, rackGraph, serial.total() / graph.total(),
                     rackFloor, serial.total() / floor.total(), spread, share, workerShare, row.parallelDifference, row.peakDifference);

        if (rackGraph > 1.0)
            missed.add ("serial/graph " + juce::String (rackGraph, 4) + " " + where);

        // The floor's allocations are the plug-ins' own, so only a rack way's excess over them
        // counts as missed.
        for (const auto way : { SideBySide::serialWay, SideBySide::parallelWay })
        {
            const auto rackAllocations = row.allocations[(size_t) way];
            const auto floorAllocations = row.allocations[SideBySide::floorWay];

            if (rackAllocations > floorAllocations)
                missed.add (juce::String (SideBySide::wayNames[way]) + " allocated " + juce::String (rackAllocations - floorAllocations) + " " + where);
        }

        // Two instances of a plug-in that is not deterministic (a free-running
        // LFO, noise) differ whatever renders them; the graph's difference
        // tells. Where the plug-ins agree, the parallel rack must to the bit.
        if (row.peakDifference < 1.0e-6 && row.parallelDifference != 0.0)
            missed.add ("parallel differs from serial by " + juce::String (row.parallelDifference) + " " + where);

        // The remaining targets apply per set: the floor ratio only to "real" at 512, the tail
        // spread only to "trivial", the strict parallel limits only to "heavy", and a 5 %
        // allowance for parallel over serial to every other set.
        if (row.set == "real" && row.block == 512 && rackFloor > 1.03)
            missed.add ("serial/floor " + juce::String (rackFloor, 3) + " " + where);

        if (row.set == "trivial" && spread > 2.0)
            missed.add ("serial p99/median " + juce::String (spread, 2) + " " + where);

        if (row.set == "heavy")
        {
            if (parallelMedian > 0.6)
                missed.add ("parallel/serial median " + juce::String (parallelMedian, 3) + " " + where);

            if (parallelP99 > 1.0)
                missed.add ("parallel/serial p99 " + juce::String (parallelP99, 3) + " " + where);
        }
        else if (parallelMedian > 1.05)
        {
            missed.add ("parallel/serial median " + juce::String (parallelMedian, 3) + " " + where);
        }
    }

    // Prints "met" only when no row missed a target. Otherwise every miss is listed, joined by
    // semicolons.
    std::printf ("\ntargets (serial/graph <= 1 everywhere; real serial/floor <= 1.03 at 512; trivial serial p99 <= 2 x median; "
                 "no allocation beyond the plug-ins' own; parallel sample-identical to serial where the graph agrees; heavy parallel median <= 0.6 x serial "
                 "and p99 <= serial; other sets parallel median <= 1.05 x serial): %s\n",
                 missed.isEmpty() ? "met" : ("missed: " + missed.joinIntoString ("; ")).toRawUTF8());
}
