// Audio-thread code apart from the constructor and tailSamplesOf: nothing
// here allocates, waits or logs once the rack is built.

#include "rack/PersistingRack.h"
#include "rack/Hosted.h"

#include <cmath>

namespace
{
    // True only when the slot's buffer has every channel and at least `numSamples` frames; render
    // skips a slot otherwise rather than write past its buffer.
    bool fits (ChainProcessor::Hosted& hosted, int numSamples) noexcept
    {
        return hosted.bufferHoldsEveryChannel() && numSamples <= hosted.buffer.getNumSamples();
    }
}

namespace
{
    // Keeps the older rack only while its chain still rings and its depth is below
    // mostRacksRinging. For example, an older rack at depth 1 is kept and the new one gets depth
    // 2. One at depth 2 is dropped, so the new one starts again at depth 1.
    std::shared_ptr<PersistingRack> stillRinging (std::shared_ptr<PersistingRack> rack, int depth)
    {
        return rack != nullptr && ! rack->hasEnded() && depth < PersistingRack::mostRacksRinging ? rack : nullptr;
    }
}

// `depth` reads `older`, which is only valid because `older` is declared before `depth` in the
// class.
PersistingRack::PersistingRack (const RenderPlan& playing, const Settings& settingsToUse, int tailSamples,
                                std::shared_ptr<PersistingRack> olderRack)
    : slots (playing.slots), settings (settingsToUse), remaining (tailSamples),
      older (stillRinging (olderRack, olderRack != nullptr ? olderRack->depth : 0)),
      depth (older != nullptr ? older->depth + 1 : 1)
{
    // Room for every key and pedal held at the switch let go in one
    // sub-block, so that the render never has to grow a buffer.
    constexpr size_t mostReleases = 16 * 128 + 16;
    // 16 * 128 + 16 = 2064 events at 16 bytes each reserves 33024 bytes per buffer, so addEvent in
    // render stays within what is reserved here.
    constexpr size_t bytesPerEvent = 16;
    // At least one frame. render ignores any call with more samples than this buffer holds.
    mix.setSize (2, juce::jmax (1, playing.blockSize));
    releases.ensureSize (mostReleases * bytesPerEvent);
    layerMidi.ensureSize (mostReleases * bytesPerEvent);
    effectMidi.ensureSize (256);
}

// Layers sound side by side, so only the longest layer tail counts; effects are in series, so
// their tails add. For example, layers of 2 s and 3 s with effects of 1 s and 0.5 s give 4.5 s,
// which is 216000 samples at 48 kHz, plus the latency. Negative reports count as zero.
int PersistingRack::tailSamplesOf (const RenderPlan& plan, double sampleRate, int latency)
{
    double longestLayer = 0.0, effects = 0.0;

    for (int i = 0; i < ChainProcessor::numSlots; ++i)
    {
        if (const auto& hosted = plan.slots[(size_t) i].hosted)
        {
            const double tail = juce::jmax (0.0, hosted->instance->getTailLengthSeconds());

            if (i < ChainProcessor::numLayers)
                longestLayer = juce::jmax (longestLayer, tail);
            else
                effects += tail;
        }
    }

    // A plug-in that reports an endless tail (or nonsense) still ends.
    auto seconds = longestLayer + effects;

    // An infinite total, or one over ten seconds, is cut to longestTailSeconds.
    if (! std::isfinite (seconds) || seconds > longestTailSeconds)
        seconds = longestTailSeconds;

    // ceil rounds a partial sample up, and a negative latency adds nothing.
    return (int) std::ceil (seconds * sampleRate) + juce::jmax (0, latency);
}

void PersistingRack::begin (const HeldNotes& heldAtSwitch, const std::array<KeyZone, ChainProcessor::numLayers>& layerZones) noexcept
{
    held = heldAtSwitch;
    zones = layerZones;
    begun = true;
}

// Marks this rack ended first, then walks down the chain, so every older rack stops rendering too.
void PersistingRack::silence() noexcept
{
    ended.store (true, std::memory_order_release);

    if (older != nullptr)
        older->silence();
}

// True only when the whole chain has ended, so stillRinging keeps a rack whose older rack still
// rings.
bool PersistingRack::hasEnded() const noexcept
{
    return ended.load (std::memory_order_acquire) && (older == nullptr || older->hasEnded());
}

// The older rack renders first, into the same output, even when this one has ended or rejects
// `numSamples`.
void PersistingRack::render (const juce::MidiBuffer& midi, juce::AudioBuffer<float>& output, int numSamples) noexcept
{
    if (older != nullptr)
        older->render (midi, output, numSamples);

    if (ended.load (std::memory_order_relaxed) || numSamples < 1 || numSamples > mix.getNumSamples())
        return;

    // Nothing held and the tail played (or none to play): it has ended
    // before this sub-block.
    if (! held.any() && remaining <= 0)
    {
        // The rack ends without writing any output, and every later call returns at the check
        // above.
        ended.store (true, std::memory_order_release);
        return;
    }

    // Only events that `held` accepts as releases of its own keys and pedals are kept; all other
    // MIDI is never heard here.
    releases.clear();

    for (const auto metadata : midi)
        if (held.release (metadata.data, metadata.numBytes))
            releases.addEvent (metadata.data, metadata.numBytes, metadata.samplePosition);

    // Wraps `mix`'s own channels for `numSamples`, so nothing is allocated per block.
    juce::AudioBuffer<float> sum (mix.getArrayOfWritePointers(), 2, numSamples);
    sum.clear();

    for (int i = 0; i < ChainProcessor::numLayers; ++i)
    {
        const auto& entry = slots[(size_t) i];
        auto* hosted = entry.hosted.get();

        if (hosted == nullptr || ! fits (*hosted, numSamples))
            continue;

        auto& plugin = *hosted->instance;
        auto view = hosted->view (numSamples);
        view.clear();
        layerMidi.clear();
        zones[(size_t) i].filter (releases, layerMidi, settings.zones[(size_t) i]);
        plugin.processBlock (view, layerMidi);

        // A mono plug-in writes channel 0 only; copying it to channel 1 keeps it from sounding on
        // the left alone.
        if (plugin.getBusCount (false) > 0 && plugin.getChannelCountOfBus (false, 0) == 1 && ! view.hasBeenCleared())
            view.copyFrom (1, 0, view, 0, 0, numSamples);

        // Zeroing non-finite output stops a NaN or infinity from spreading through the sum and the
        // effects.
        if (! ChainProcessor::Hosted::isFinite (view, numSamples))
            view.clear();

        auto& align = *entry.alignDelay;

        // The layer is delayed to line up with the others, and `align.out` is then mixed instead
        // of `view`.
        if (align.delay > 0)
            align.process (view.getReadPointer (0), view.getReadPointer (1), numSamples);

        const auto& aligned = align.delay > 0 ? align.out : view;
        sum.addFrom (0, 0, aligned, 0, 0, numSamples, settings.left[(size_t) i]);
        sum.addFrom (1, 0, aligned, 1, 0, numSamples, settings.right[(size_t) i]);
    }

    for (int i = ChainProcessor::numLayers; i < ChainProcessor::numSlots; ++i)
    {
        const auto& entry = slots[(size_t) i];
        auto* hosted = entry.hosted.get();

        if (hosted == nullptr)
            continue;

        auto& plugin = *hosted->instance;
        auto& dry = *entry.latencyDelay;

        // The dry line is fed before the fits check, so it advances every block even when the
        // effect itself is skipped.
        if (dry.delay > 0)
            dry.process (sum.getReadPointer (0), sum.getReadPointer (1), numSamples);

        if (! fits (*hosted, numSamples))
            continue;

        auto view = hosted->view (numSamples);
        view.clear();
        view.copyFrom (0, 0, sum, 0, 0, numSamples);
        view.copyFrom (1, 0, sum, 1, 0, numSamples);
        effectMidi.clear();
        plugin.processBlock (view, effectMidi);

        if (! ChainProcessor::Hosted::isFinite (view, numSamples))
            view.clear();

        const bool bypassed = settings.bypassed[(size_t) i];

        // Bypassed with no latency to match: `sum` is left as it is, and the dry signal passes
        // straight on.
        if (bypassed && dry.delay == 0)
            continue;

        // Bypassed with latency: the delayed dry signal stands in, so the timing matches the
        // effect's output.
        const auto& source = bypassed ? dry.out : view;
        sum.copyFrom (0, 0, source, 0, 0, numSamples);
        sum.copyFrom (1, 0, source, 1, 0, numSamples);
    }

    output.addFrom (0, 0, sum, 0, 0, numSamples, settings.master);
    output.addFrom (1, 0, sum, 1, 0, numSamples, settings.master);

    // The tail counts from the sub-block in which the last held note and
    // pedal let go.
    if (! held.any())
        remaining -= numSamples;
}
