// vellix-bench: what the rack costs against the plug-ins it hosts.
//
// The same plug-ins (four instruments and, but for the heavy set, two
// effects) play the same chords
// four ways, side by side, block by block on one rendering thread
// (SideBySide), each block as soon as the last is done, or with "steady" at
// the pace of an audio device:
//   floor     the plug-ins called directly in a tight loop, their outputs
//             summed: what the plug-ins cost by themselves (FloorWay);
//   serial    ChainProcessor::processBlock, its layers on the rendering
//             thread alone (RackWay);
//   parallel  ChainProcessor::processBlock as it plays: its layers spread
//             over the rendering thread and its layer workers whenever the
//             rack judges that this pays (RackWay);
//   graph     a juce::AudioProcessorGraph that does the rack's job the way a
//             JUCE developer would build it: a gain/pan node per layer
//             smoothed over 20 ms, the layers summed, two effects in series,
//             a master gain node, and the graph's own latency compensation
//             (GraphWay).
// Once with trivial in-process plug-ins, once with Debian's LV2 plug-ins,
// once with four heavy LV2 instruments alone playing dense chords, at block sizes
// 64, 256 and 512; beside them, the ideal: the four instruments on two plain
// threads against one (TwoThreadFloor). Allocations on the rendering thread are
// counted per way by test support's allocation counter, which replaces the
// global allocation functions of this executable. The figures and the
// targets are printed by BenchReport, its percentiles those of
// BlockStatistics.

#include "BenchReport.h"
#include "BenchSettings.h"
#include "Chords.h"
#include "PlugInSet.h"
#include "SideBySide.h"
#include "Transport.h"
#include "TwoThreadFloor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <vector>

int main (int argc, char* argv[])
{
    // "trivial", "real" or "heavy" runs one set only, e.g. under callgrind;
    // "steady" paces the blocks as a device does (SideBySide::Pace).
    juce::String only;
    auto pace = SideBySide::Pace::rotating;

    for (int i = 1; i < argc; ++i)
    {
        const juce::String argument (argv[i]);

        if (argument == "steady")
            pace = SideBySide::Pace::steady;
        else if (only.isEmpty() && (argument == "trivial" || argument == "real" || argument == "heavy"))
            only = argument;
        else
        {
            std::fputs ("usage: vellix-bench [trivial|real|heavy] [steady]\n", stderr);
            return 2;
        }
    }

    juce::ScopedJuceInitialiser_GUI juce;
    const Chords chords, denseChords (true);
    BenchReport report;
    report.printHeading (pace);

    std::vector<PlugInSet> sets;
    PlugInSet real, heavy;

    if (only.isEmpty() || only == "trivial")
        sets.push_back (PlugInSet::trivial());

    if ((only.isEmpty() || only == "real") && PlugInSet::real (real))
        sets.push_back (real);

    if ((only.isEmpty() || only == "heavy") && PlugInSet::heavy (heavy))
        sets.push_back (heavy);

    report.printTableHead();
    bool realTimePriority = false;

    for (const auto& set : sets)
    {
        for (const int blockSize : BenchSettings::blockSizes)
        {
            SideBySide sideBySide (set, blockSize);
            const auto& played = set.denseChords ? denseChords : chords;
            report.add (set.name, blockSize, sideBySide.run (played, pace));
            realTimePriority = sideBySide.realTimePriority;

            Transport transport;
            TwoThreadFloor ideal (set, blockSize, transport);
            const auto twoOverOne = ideal.measure (played);
            report.addIdeal (twoOverOne, ideal.oneThreadMicrosPerBlock);
        }
    }

    report.printSummary (realTimePriority);
    return 0;
}
