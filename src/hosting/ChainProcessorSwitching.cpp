// Opening a sound while the rack plays: the new sound's plug-ins are created,
// restored, prepared and warmed up in the incoming slots, off the audio thread
// and outside the playing plan; the playing rack goes on meanwhile. Once each
// has loaded or failed, the whole new rack is published in one plan, which
// also carries the old rack to ring out under it.

#include "rack/ChainProcessor.h"
#include "rack/Hosted.h"
#include "rack/PersistingRack.h"
#include "rack/RenderPlanExchange.h"

#include <algorithm>

void ChainProcessor::switchTo (const juce::XmlElement& document)
{
    {
        const juce::ScopedLock sl (lock);

        // A sound still loading from an earlier request is given up: its late
        // plug-ins find a newer generation and are dropped.
        for (auto& slot : incomingSlots)
        {
            const int generation = slot.generation + 1;
            slot = Slot();
            slot.generation = generation;
        }

        incomingDocument = std::make_unique<juce::XmlElement> (document);
        switchPending = true;

        // A format may finish a load before request() returns: the sound
        // takes over only once every load of it has been started.
        requestingIncoming = true;
    }

    loadSlots (document, incomingKey);

    {
        const juce::ScopedLock sl (lock);
        requestingIncoming = false;
    }

    takeOverIfReady();
}

void ChainProcessor::takeOverIfReady()
{
    std::unique_ptr<juce::XmlElement> document;
    {
        const juce::ScopedLock sl (lock);

        if (! switchPending || requestingIncoming)
            return;

        for (const auto& slot : incomingSlots)
            if (slot.loading)
                return;

        document = std::move (incomingDocument);
        switchPending = false;
    }

    // The old rack rings out with the mixer it had; the new sound's
    // parameters are in place before its plan is published.
    PersistingRack::Settings old;
    const bool soloed = anySolo();

    for (int i = 0; i < numLayers; ++i)
    {
        const float gain = level (i, soloed);
        const float pan = panValues[(size_t) i]->load (std::memory_order_relaxed);
        old.left[(size_t) i] = panLeft (gain, pan);
        old.right[(size_t) i] = panRight (gain, pan);
        old.zones[(size_t) i] = zoneSettings (i);
    }

    for (int i = 0; i < numSlots; ++i)
        old.bypassed[(size_t) i] = bypassValues[(size_t) i]->load (std::memory_order_relaxed) > 0.5f;

    old.master = masterValue->load (std::memory_order_relaxed);

    applySettings (*document);

    {
        const juce::ScopedLock sl (lock);

        // A plain open of another sound (the rack was released meanwhile)
        // superseded this one.
        if (switchPending)
            return;

        const auto playing = plans->newest();
        const int tail = PersistingRack::tailSamplesOf (*playing, sampleRate.load(), getLatencySamples());
        const bool anyPlugIn = std::any_of (playing->slots.begin(), playing->slots.end(),
                                            [] (const auto& entry) { return entry.hosted != nullptr; });
        persisting = prepared && anyPlugIn ? std::make_shared<PersistingRack> (*playing, old, tail, persisting) : nullptr;

        for (size_t i = 0; i < slots.size(); ++i)
        {
            // Loads still pending for the old slots are outdated by the new generation.
            const int generation = juce::jmax (slots[i].generation, incomingSlots[i].generation) + 1;
            slots[i] = std::move (incomingSlots[i]);
            slots[i].generation = generation;
            incomingSlots[i] = Slot();
            incomingSlots[i].generation = generation;
        }

        refreshLatency();
    }

    // The plans of the old rack go once the audio thread has left them; its
    // plug-ins stay with the ringing rack.
    releaseReplaced();
}

bool ChainProcessor::oldSoundRinging() const
{
    const juce::ScopedLock sl (lock);
    return persisting != nullptr;
}
