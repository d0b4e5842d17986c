// vellix-bench: what the rack costs against the plug-ins it hosts.
//
// The same six plug-ins (four instruments, two effects) play the same chords
// three ways, side by side, block by block on one rendering thread
// (SideBySide):
//   floor  the plug-ins called directly in a tight loop, their outputs summed:
//          what the plug-ins cost by themselves (FloorWay);
//   rack   ChainProcessor::processBlock (RackWay);
//   graph  a juce::AudioProcessorGraph that does the rack's job the way a
//          JUCE developer would build it: a gain/pan node per layer smoothed
//          over 20 ms, the layers summed, two effects in series, a master
//          gain node, and the graph's own latency compensation (GraphWay).
// Once with trivial in-process plug-ins, once with Debian's LV2 plug-ins, at
// block sizes 64, 256 and 512. Allocations on the rendering thread are
// counted per way by test support's allocation counter, which replaces the
// global allocation functions of this executable. The figures and the
// targets are printed by BenchReport, its percentiles those of
// BlockStatistics.

#include "BenchReport.h"
#include "BenchSettings.h"
#include "Chords.h"
#include "PlugInSet.h"
#include "SideBySide.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <vector>

int main (int argc, char* argv[])
{
    // "trivial" or "real" runs one set only, e.g. under callgrind.
    const juce::String only = argc > 1 ? juce::String (argv[1]) : juce::String();

    if (only.isNotEmpty() && only != "trivial" && only != "real")
    {
        std::fputs ("usage: vellix-bench [trivial|real]\n", stderr);
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    const Chords chords;
    BenchReport report;
    report.printHeading();

    std::vector<PlugInSet> sets;
    PlugInSet real;

    if (only != "real")
        sets.push_back (PlugInSet::trivial());

    if (only != "trivial" && PlugInSet::real (real))
        sets.push_back (real);

    report.printTableHead();
    bool realTimePriority = false;

    for (const auto& set : sets)
    {
        for (const int blockSize : BenchSettings::blockSizes)
        {
            SideBySide sideBySide (set, blockSize);
            report.add (set.name, blockSize, sideBySide.run (chords));
            realTimePriority = sideBySide.realTimePriority;
        }
    }

    report.printSummary (realTimePriority);
    return 0;
}
