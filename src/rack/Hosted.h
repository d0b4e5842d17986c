#pragma once

#include "rack/ChainProcessor.h"
#include "rack/DelayLine.h"
#include "rack/RackPlayHead.h"

#include <juce_graphics/juce_graphics.h>

class IsolatedPlugin;

#include <atomic>
#include <memory>

/** A plug-in instance in a rack slot, with everything the render needs to run
    it without allocating. Always owned through std::shared_ptr, so that it is
    destroyed on the message thread by whoever lets it go last. */
class ChainProcessor::Hosted
{
public:
    explicit Hosted (std::unique_ptr<juce::AudioPluginInstance> pluginInstance);
    ~Hosted();

    /** Prepares the instance and sizes the render buffer and the latency delay
        line. Only for an instance the audio thread is not rendering: one not
        yet in a published plan, or any while the audio device is stopped. */
    void prepare (double newSampleRate, int newBlockSize);

    /** Renders a few silent blocks off the audio thread, so that whatever the
        plug-in does on its first blocks (allocating, building tables) is not
        paid inside a device callback. Same conditions as prepare. */
    void warmUp (int numBlocks);

    RackPlayHead playHead;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    /** The instance, when it runs in a child process; found once here so
        that the render needs no cast. */
    IsolatedPlugin* const isolated;
    juce::PluginDescription description;
    std::atomic<bool> syncPitchWheel { true };
    juce::Image preview;

    /** The delay lines of the newest plan. A line the audio thread may be
        running is never changed: a new delay is a new line, swapped in with
        the next plan, so audio in flight in an unchanged line goes on. */
    std::shared_ptr<DelayLine> latencyDelay;
    std::shared_ptr<DelayLine> alignDelay;

    juce::AudioBuffer<float> buffer;

    /** A view over the first `numSamples` of every channel of the render
        buffer; it borrows the channel pointers and allocates nothing. */
    juce::AudioBuffer<float> view (int numSamples) noexcept;

    /** Whether the render buffer has a channel for each of the instance's
        inputs and outputs (its layout may have changed since it was sized). */
    bool bufferHoldsEveryChannel() const noexcept;

    /** Whether the two channels the rack uses hold only finite samples. */
    static bool isFinite (const juce::AudioBuffer<float>& view, int numSamples) noexcept;

    // Written and read by the audio thread only.
    bool releasePending = false; // skipped for its channels: reset its notes when it plays again
    bool nonFinite = false;      // its last block was not finite and has been reset

private:
    JUCE_DECLARE_NON_COPYABLE (Hosted)
    JUCE_DECLARE_NON_MOVEABLE (Hosted)
};
