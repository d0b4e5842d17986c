#include "rack/ChainProcessor.h"
#include "rack/Hosted.h"
#include "rack/RenderPlanExchange.h"

// The audio device calls prepareToPlay and releaseResources only while it
// renders nothing, so the plug-ins of the playing plan may be prepared here.

void ChainProcessor::prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock)
{
    const juce::ScopedLock sl (lock);

    if (prepared)
        for (auto& slot : slots)
            if (slot.hosted != nullptr)
                slot.hosted->instance->releaseResources();

    sampleRate.store (newSampleRate);
    blockSize = juce::jmax (1, maximumExpectedSamplesPerBlock);
    prepared = true;

    blockMidi.ensureSize (65536);
    effectMidi.ensureSize (4096);

    for (auto& midi : layerMidi)
        midi.ensureSize (65536);

    for (auto& slot : slots)
        if (slot.hosted != nullptr)
            slot.hosted->prepare (newSampleRate, blockSize);

    // An incoming sound's plug-ins play at the new size when they take over;
    // the rack of the sound before, prepared for the old one, stops.
    for (auto& slot : incomingSlots)
        if (slot.hosted != nullptr)
            slot.hosted->prepare (newSampleRate, blockSize);

    persisting = nullptr;

    const int steps = (int) std::floor (newSampleRate * 0.02);
    const bool soloed = anySolo();

    for (int i = 0; i < numLayers; ++i)
    {
        const float gain = level (i, soloed);
        const float pan = rawValue ("pan" + juce::String (i));

        gainLeft[(size_t) i].reset (steps);
        gainRight[(size_t) i].reset (steps);
        gainLeft[(size_t) i].setCurrentAndTargetValue (panLeft (gain, pan));
        gainRight[(size_t) i].setCurrentAndTargetValue (panRight (gain, pan));
    }

    masterGain.reset (steps);
    masterGain.setCurrentAndTargetValue (rawValue ("master"));

    refreshLatency();

    // The workers run while the rack is prepared: the plan just published is
    // one they may render.
    workers->start (LayerWorkers::workersForThisMachine());
}

void ChainProcessor::releaseResources()
{
    const juce::ScopedLock sl (lock);

    prepared = false;
    persisting = nullptr;
    refreshLatency();
    workers->stop();

    for (auto& slot : slots)
        if (slot.hosted != nullptr)
            slot.hosted->instance->releaseResources();
}

void ChainProcessor::refreshLatency()
{
    // Layers run in parallel: each is delayed up to the slowest one. Effects run
    // in series, so their latencies add.
    int maxLayer = 0;

    for (int i = 0; i < numLayers; ++i)
        if (const auto& hosted = slots[(size_t) i].hosted)
            maxLayer = juce::jmax (maxLayer, hosted->latencyDelay->delay);

    int effects = 0;

    for (int i = numLayers; i < numSlots; ++i)
        if (const auto& hosted = slots[(size_t) i].hosted)
            effects += hosted->latencyDelay->delay;

    for (int i = 0; i < numLayers; ++i)
    {
        if (const auto& hosted = slots[(size_t) i].hosted)
        {
            const auto& align = *hosted->alignDelay;
            const int wanted = maxLayer - hosted->latencyDelay->delay;

            // Leaving an unchanged line alone keeps the audio in flight; a
            // changed one is a new line, since the old one may be playing.
            if (align.delay != wanted || align.blockSize != blockSize || align.out.getNumChannels() != 2)
            {
                auto line = std::make_shared<DelayLine>();
                line->prepare (wanted, blockSize);
                hosted->alignDelay = std::move (line);
            }
        }
    }

    auto plan = std::make_shared<RenderPlan>();
    plan->prepared = prepared;
    plan->blockSize = blockSize;
    plan->persisting = persisting;

    for (size_t i = 0; i < slots.size(); ++i)
        if (const auto& hosted = slots[i].hosted)
            plan->slots[i] = { hosted, hosted->latencyDelay, hosted->alignDelay };

    plans->publish (std::move (plan));
    stayBusy();

    const int total = maxLayer + effects;

    if (total != getLatencySamples())
        setLatencySamples (total);
}
