#pragma once

#include "Chords.h"
#include "PlugInSet.h"

#include <memory>
#include <vector>

/** The best any spreading of the layers can do on this machine: four of the
    floor's instruments rendered by one thread, against four more split two
    and two over two plain threads that never wait for each other. Both
    groups play the same stretch of chords from the same start, so that
    their work is the same to the note. What the second thread costs the
    first (shared caches, memory, the hypervisor) shows in the ratio of
    their wall times, with no waking or joining in it. */
class TwoThreadFloor
{
public:
    TwoThreadFloor (const PlugInSet& set, int blockSize, juce::AudioPlayHead& transport);

    /** Two threads' wall time over one thread's, the median of a few rounds
        that take turns; each round plays `secondsPerRound` of chords. */
    double measure (const Chords& chords, double secondsPerRound = 1.0);

    /** What the four instruments took per block on one thread in the last
        measure, in microseconds (the median round's). */
    double oneThreadMicrosPerBlock = 0.0;

private:
    const int blockSize;
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> instruments;
    std::vector<juce::AudioBuffer<float>> buffers;
    std::vector<juce::MidiBuffer> midi;
    std::vector<size_t> nextEvent;
    juce::int64 position = 0;

    static constexpr int perGroup = 4;

    /** Renders blocks [from, from + numBlocks) of the instruments in [first, last). */
    void render (int first, int last, juce::int64 from, int numBlocks, const Chords& chords);
};
