#include "BenchReport.h"
#include "BenchSettings.h"

#include <cstdio>

namespace
{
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

void BenchReport::printHeading() const
{
    std::printf ("vellix-bench: %.0f Hz, %.0f s of chords on every layer per run; times per block in microseconds\n",
                 BenchSettings::sampleRate, BenchSettings::secondsPerRun);
    std::printf ("machine: %d cores, %s\n\n", juce::SystemStats::getNumCpus(), cpuModel().toRawUTF8());
}

void BenchReport::printTableHead() const
{
    std::printf ("\n%-8s %5s  %-5s %9s %9s %9s %10s %7s\n", "plug-ins", "block", "way", "median", "p99", "worst", "total ms", "allocs");
}

void BenchReport::add (const juce::String& set, int blockSize, const SideBySide::Results& results)
{
    Row row;
    row.set = set;
    row.block = blockSize;
    row.peakDifference = results[SideBySide::graphWay].peakDifference;

    for (int w = 0; w < SideBySide::numWays; ++w)
    {
        const auto& timings = results[(size_t) w];
        row.times[(size_t) w] = BlockStatistics (timings.blockMicros);
        row.allocations[(size_t) w] = timings.allocations;

        const auto& t = row.times[(size_t) w];
        std::printf ("%-8s %5d  %-5s %9.2f %9.2f %9.2f %10.1f %7ld\n", set.toRawUTF8(), blockSize, SideBySide::wayNames[w],
                     t.median(), t.percentile (0.99), t.worst(), t.total() / 1000.0, timings.allocations);
    }

    std::fflush (stdout);
    rows.push_back (std::move (row));
}

void BenchReport::printSummary (bool realTimePriority) const
{
    std::printf ("\nrendering thread: %s\n", realTimePriority ? "real-time priority (SCHED_FIFO)" : "normal priority (no right to real-time)");
    std::printf ("allocations counted on the rendering thread inside each way's block; those of the floor are the plug-ins' own\n");
    std::printf ("\nratios (median per block; total time in brackets)\n");
    std::printf ("%-8s %5s  %-19s %-19s %-13s %s\n", "plug-ins", "block", "rack / graph", "rack / floor", "rack p99/med", "|rack - graph|");

    juce::StringArray missed;

    for (const auto& row : rows)
    {
        const auto& floor = row.times[SideBySide::floorWay];
        const auto& rack = row.times[SideBySide::rackWay];
        const auto& graph = row.times[SideBySide::graphWay];
        const auto rackGraph = rack.median() / graph.median();
        const auto rackFloor = rack.median() / floor.median();
        const auto spread = rack.percentile (0.99) / rack.median();
        const auto where = row.set + " at " + juce::String (row.block);

        std::printf ("%-8s %5d  %5.3f (%5.3f)       %5.3f (%5.3f)       %5.2f         %.2g\n", row.set.toRawUTF8(), row.block,
                     rackGraph, rack.total() / graph.total(), rackFloor, rack.total() / floor.total(), spread,
                     row.peakDifference);

        if (rackGraph > 1.0)
            missed.add ("rack/graph " + juce::String (rackGraph, 4) + " " + where);

        const auto rackAllocations = row.allocations[SideBySide::rackWay];
        const auto floorAllocations = row.allocations[SideBySide::floorWay];

        if (rackAllocations > floorAllocations)
            missed.add ("rack allocated " + juce::String (rackAllocations - floorAllocations) + " " + where);

        if (row.set == "real" && row.block == 512 && rackFloor > 1.03)
            missed.add ("rack/floor " + juce::String (rackFloor, 3) + " " + where);

        if (row.set == "trivial" && spread > 2.0)
            missed.add ("rack p99/median " + juce::String (spread, 2) + " " + where);
    }

    std::printf ("\ntargets (rack/graph <= 1 everywhere; real rack/floor <= 1.03 at 512; trivial rack p99 <= 2 x median; "
                 "no allocation beyond the plug-ins' own): %s\n",
                 missed.isEmpty() ? "met" : ("missed: " + missed.joinIntoString ("; ")).toRawUTF8());
}
