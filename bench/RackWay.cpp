/*
 * Builds one rack for the bench and plays it. A set with no descriptions is installed slot by slot
 * from its factory; otherwise each slot goes through the rack's own loading, which is waited for
 * before the rack is prepared at the bench rate. process only forwards to processBlock.
 */
#include "RackWay.h"
#include "BenchSettings.h"
#include "support/InProcessPlugins.h"
#include "support/LoadSettling.h"

#include <cstdio>

RackWay::RackWay (const PlugInSet& set, int blockSize, juce::AudioPlayHead& transport, ChainProcessor::LayerThreads threads)
{
    rack.setPlayHead (&transport);
    rack.setLayerThreads (threads);

    if (set.descriptions.empty())
    {
        for (int i = 0; i < set.numSlots; ++i)
            installPlugin (rack, i, set.create (i));
    }
    else
    {
        for (int i = 0; i < set.numSlots; ++i)
            rack.load (i, set.descriptions[(size_t) i], {}, false, {});

        // Waits for the loads to settle; a slot still empty afterwards is only reported, and the
        // rack is prepared and played without it.
        loading::settle (rack, 30000);

        const juce::ScopedLock sl (rack.lock);

        for (int i = 0; i < set.numSlots; ++i)
            if (rack.slots[(size_t) i].hosted == nullptr)
                std::fprintf (stderr, "rack: slot %d did not load: %s\n", i, rack.slots[(size_t) i].message.toRawUTF8());
    }

    rack.prepareToPlay (BenchSettings::sampleRate, blockSize);
}

void RackWay::process (juce::AudioBuffer<float>& output, juce::MidiBuffer& midi)
{
    rack.processBlock (output, midi);
}
