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

bool ChainProcessor::preload (const juce::String& identity, const void* data, int sizeInBytes)
{
    if (identity.isEmpty())
        return false;

    const auto document = readDocument (data, sizeInBytes);

    if (document == nullptr)
        return false;

    int place = -1;
    {
        const juce::ScopedLock sl (lock);

        // Only a playing rack prepares its plug-ins; a sound loaded for a
        // rack that plays nothing would have to be prepared when opened.
        if (! prepared)
            return false;

        for (int i = 0; i < maximumPreloaded; ++i)
        {
            if (preloaded[(size_t) i].identity == identity)
                return true;

            if (place < 0 && preloaded[(size_t) i].identity.isEmpty())
                place = i;
        }

        if (place < 0)
            return false;

        auto& sound = preloaded[(size_t) place];
        sound.identity = identity;
        sound.document = std::make_unique<juce::XmlElement> (*document);
        sound.sampleRate = sampleRate.load();
        sound.blockSize = blockSize;
    }

    loadSlots (*document, preloadedKey + place * numSlots);
    return true;
}

void ChainProcessor::keepPreloaded (const juce::StringArray& keep)
{
    // The released plug-ins were never rendered: they die here, on the
    // message thread, once the rack lock is left.
    std::vector<std::shared_ptr<Hosted>> released;
    {
        const juce::ScopedLock sl (lock);

        for (auto& sound : preloaded)
        {
            if (sound.identity.isEmpty() || keep.contains (sound.identity))
                continue;

            sound.identity.clear();
            sound.document = nullptr;

            for (auto& slot : sound.slots)
            {
                // A load still under way finds a newer generation and is dropped.
                const int generation = slot.generation + 1;

                if (slot.hosted != nullptr)
                    released.push_back (std::move (slot.hosted));

                slot = Slot();
                slot.generation = generation;
            }
        }
    }
}

juce::StringArray ChainProcessor::preloadedSounds() const
{
    juce::StringArray identities;
    const juce::ScopedLock sl (lock);

    for (const auto& sound : preloaded)
        if (sound.identity.isNotEmpty())
            identities.add (sound.identity);

    return identities;
}

bool ChainProcessor::preloadReady (const juce::String& identity) const
{
    const juce::ScopedLock sl (lock);

    for (const auto& sound : preloaded)
        if (sound.identity.isNotEmpty() && sound.identity == identity)
            return std::none_of (sound.slots.begin(), sound.slots.end(), [] (const auto& slot) { return slot.loading; });

    return false;
}

bool ChainProcessor::openPreloaded (const juce::String& identity)
{
    {
        const juce::ScopedLock sl (lock);

        auto found = std::find_if (preloaded.begin(), preloaded.end(), [&] (const auto& sound) {
            return sound.identity.isNotEmpty() && sound.identity == identity;
        });

        if (found == preloaded.end() || ! prepared || requestingIncoming)
            return false;

        auto& sound = *found;

        // Plug-ins prepared for another rate or block size would need
        // preparing again: such a sound is opened the ordinary way.
        if (sound.sampleRate != sampleRate.load() || sound.blockSize != blockSize)
            return false;

        for (const auto& slot : sound.slots)
            if (slot.loading)
                return false;

        // Whatever sound was still loading is given up for this one, as a
        // newer open gives up an older one.
        for (size_t i = 0; i < incomingSlots.size(); ++i)
        {
            const int generation = juce::jmax (incomingSlots[i].generation, sound.slots[i].generation) + 1;
            incomingSlots[i] = std::move (sound.slots[i]);
            incomingSlots[i].generation = generation;
            sound.slots[i] = Slot();
            sound.slots[i].generation = generation;
        }

        incomingDocument = std::move (sound.document);
        sound.identity.clear();
        switchPending = true;
    }

    takeOverIfReady();
    return true;
}
