#pragma once

#include "rack/HeldNotes.h"
#include "rack/KeyZone.h"
#include "rack/RenderPlan.h"

#include <array>
#include <atomic>

/** The rack a newly opened sound took over from, ringing out under it: the
    notes and sustain pedals held at the switch keep sounding on it until
    they are released, then its reported tail plays (ten seconds at most),
    and then it has ended. It hears nothing but those releases.

    Built on the message thread from the plan that was playing, with the
    mixer settings the old sound had; rendered by the audio thread only,
    which owns everything in it that changes; released on the message
    thread once it has ended, with the plans that hold it. */
class PersistingRack
{
public:
    /** The old sound's mixer, as it stood when the new one took over. */
    struct Settings
    {
        std::array<float, ChainProcessor::numLayers> left {}, right {};
        std::array<KeyZone::Settings, ChainProcessor::numLayers> zones {};
        std::array<bool, ChainProcessor::numSlots> bypassed {};
        float master = 1.0f;
    };

    static constexpr double longestTailSeconds = 10.0;

    /** `tailSamples` is how long it plays on once nothing is held. A rack
        still ringing from the switch before (`older`) rings on beside it,
        unless two already do: a player who switches again while holding a
        note keeps it, but the render never carries more than two old racks. */
    PersistingRack (const RenderPlan& playing, const Settings& settings, int tailSamples,
                    std::shared_ptr<PersistingRack> older);

    static constexpr int mostRacksRinging = 2;

    /** The tail of the plug-ins of a plan in samples: the longest layer's and
        the effects' added (they are in series), at most ten seconds, plus
        `latency` so that the sound in flight comes out. */
    static int tailSamplesOf (const RenderPlan& plan, double sampleRate, int latency);

    //==============================================================================
    // Audio thread

    /** Takes over what the rack held at the switch: the keys and pedals held,
        and the notes each layer sounds. */
    void begin (const HeldNotes& held, const std::array<KeyZone, ChainProcessor::numLayers>& layerZones) noexcept;

    bool hasBegun() const noexcept { return begun; }

    /** Renders `numSamples` (at most the plan's block size) and adds them to
        `output`'s first two channels; `midi` is the block's MIDI, of which
        only the releases of what is held here are heard. */
    void render (const juce::MidiBuffer& midi, juce::AudioBuffer<float>& output, int numSamples) noexcept;

    /** Ends it, and any older one, at once (panic): nothing more is rendered. */
    void silence() noexcept;

    //==============================================================================
    // Any thread

    /** Whether it and any older one have ended. */
    bool hasEnded() const noexcept;

private:
    std::array<RenderPlan::Entry, ChainProcessor::numSlots> slots;
    const Settings settings;

    // Audio thread only, sized here before the first block.
    juce::AudioBuffer<float> mix;
    juce::MidiBuffer releases, layerMidi, effectMidi;
    std::array<KeyZone, ChainProcessor::numLayers> zones;
    HeldNotes held;
    int remaining = 0;
    bool begun = false;

    std::atomic<bool> ended { false };
    const std::shared_ptr<PersistingRack> older;
    const int depth;

    JUCE_DECLARE_NON_COPYABLE (PersistingRack)
};
