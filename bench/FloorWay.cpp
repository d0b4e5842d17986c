/*
 * Runs the set's plug-ins with nothing around them. Each plug-in is prepared with the shared
 * transport and its own buffer. process runs the four instruments on a copy of the block's MIDI
 * and sums their first two channels into the output. It then passes that sum through each later
 * slot in turn, and each one's result replaces the output.
 */
#include "FloorWay.h"
#include "BenchSettings.h"

FloorWay::FloorWay (const PlugInSet& set, int blockSize, juce::AudioPlayHead& transport)
{
    constexpr auto sampleRate = BenchSettings::sampleRate;

    for (int i = 0; i < set.numSlots; ++i)
    {
        plugins.push_back (set.create (i));
        plugins.back()->setPlayHead (&transport);
        PlugInSet::negotiateBuses (*plugins.back(), i >= 4);
        plugins.back()->setRateAndBufferSizeDetails (sampleRate, blockSize);
        plugins.back()->prepareToPlay (sampleRate, blockSize);
        // The buffer has at least two channels, and as many as the plug-in reads or writes, so the
        // stereo copies below always find channels 0 and 1.
        buffers.emplace_back (juce::jmax (2, plugins.back()->getTotalNumOutputChannels(), plugins.back()->getTotalNumInputChannels()), blockSize);
    }

    // Reserves room in advance so that copying a block's events need not grow the buffers during
    // timing, as long as the events fit.
    layerMidi.ensureSize (65536);
    effectMidi.ensureSize (4096);
}

void FloorWay::process (juce::AudioBuffer<float>& output, const juce::MidiBuffer& midi)
{
    const int n = output.getNumSamples();
    output.clear();

    for (int i = 0; i < 4; ++i)
    {
        // A view over the prepared buffer, cut to this block's length, which may be shorter than
        // blockSize.
        juce::AudioBuffer<float> view (buffers[(size_t) i].getArrayOfWritePointers(), buffers[(size_t) i].getNumChannels(), n);
        view.clear();
        layerMidi.clear();
        // Each instrument gets a fresh copy, because processBlock receives the MIDI buffer as
        // non-const and may change it.
        layerMidi.addEvents (midi, 0, -1, 0);
        plugins[(size_t) i]->processBlock (view, layerMidi);
        output.addFrom (0, 0, view, 0, 0, n);
        output.addFrom (1, 0, view, 1, 0, n);
    }

    for (int i = 4; i < (int) plugins.size(); ++i)
    {
        juce::AudioBuffer<float> view (buffers[(size_t) i].getArrayOfWritePointers(), buffers[(size_t) i].getNumChannels(), n);
        view.clear();
        view.copyFrom (0, 0, output, 0, 0, n);
        view.copyFrom (1, 0, output, 1, 0, n);
        // Effects are given an empty MIDI buffer.
        effectMidi.clear();
        plugins[(size_t) i]->processBlock (view, effectMidi);
        output.copyFrom (0, 0, view, 0, 0, n);
        output.copyFrom (1, 0, view, 1, 0, n);
    }
}
