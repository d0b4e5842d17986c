// The audio thread's only entry into the rack. Nothing here allocates, waits
// on a lock, logs or releases a hosted plug-in: the render plays the newest
// render plan, whose buffers, delay lines and MIDI storage were sized on the
// message thread before it was published, and never takes the rack lock.
// The same holds for renderLayer on a layer worker: each layer has its own
// buffer, delay line, MIDI buffer and key zone, so layers render side by side
// and touch nothing of each other's.

#include "rack/ChainProcessor.h"
#include "hosting/IsolatedPlugin.h"
#include "rack/Hosted.h"
#include "rack/JackCycleMidi.h"
#include "rack/PersistingRack.h"
#include "rack/RenderPlanExchange.h"

#include <cmath>

namespace
{
    constexpr int pitchWheelCentre = 8192;
    constexpr int sustainPedal = 64;
    constexpr int resetAllControllers = 121;

    /** Multiplies `source` by a smoothed gain and adds it to `destination`; a
        gain that is not ramping is applied to the whole run at once. */
    void addWithGain (float* destination, const float* source, int numSamples,
                      juce::LinearSmoothedValue<float>& gain) noexcept
    {
        if (! gain.isSmoothing())
        {
            juce::FloatVectorOperations::addWithMultiply (destination, source, gain.getTargetValue(), numSamples);
            return;
        }

        for (int k = 0; k < numSamples; ++k)
            destination[k] += source[k] * gain.getNextValue();
    }

    void addReset (juce::MidiBuffer& midi) noexcept
    {
        for (int channel = 1; channel <= 16; ++channel)
        {
            midi.addEvent (juce::MidiMessage::controllerEvent (channel, sustainPedal, 0), 0);
            midi.addEvent (juce::MidiMessage::allNotesOff (channel), 0);
            midi.addEvent (juce::MidiMessage::pitchWheel (channel, pitchWheelCentre), 0);
        }
    }

    /** Leaves the plan at the end of the block, however the block ends. */
    struct PlanScope
    {
        explicit PlanScope (RenderPlanExchange& exchangeToUse) noexcept
            : exchange (exchangeToUse), plan (exchange.enter()) {}

        ~PlanScope() { exchange.leave(); }

        RenderPlanExchange& exchange;
        const RenderPlan& plan;
    };
}

void ChainProcessor::silenceNonFinite (int slotIndex, Hosted& hosted, juce::AudioBuffer<float>& view, int len) noexcept
{
    if (Hosted::isFinite (view, len))
    {
        hosted.nonFinite = false;
        return;
    }

    // A NaN in a feedback path would ruin the plug-in's sound for good, and
    // one in the mix would silence the whole rack: the block is dropped and
    // the plug-in reset, once for each run of such blocks.
    view.clear();
    nonFiniteBlocks[(size_t) slotIndex].fetch_add (1, std::memory_order_relaxed);

    if (! hosted.nonFinite)
    {
        hosted.nonFinite = true;
        hosted.instance->reset();
    }
}

void ChainProcessor::updateGainTargets()
{
    const bool soloed = anySolo();

    for (int i = 0; i < numLayers; ++i)
    {
        const float gain = level (i, soloed);
        const float pan = panValues[(size_t) i]->load (std::memory_order_relaxed);

        gainLeft[(size_t) i].setTargetValue (panLeft (gain, pan));
        gainRight[(size_t) i].setTargetValue (panRight (gain, pan));
    }

    masterGain.setTargetValue (masterValue->load (std::memory_order_relaxed));
}

void ChainProcessor::renderLayer (int i) noexcept
{
    const auto began = juce::Time::getHighResolutionTicks();
    auto& hosted = *openSubBlock.plan->slots[(size_t) i].hosted;
    auto view = hosted.view (openSubBlock.length);
    auto& midi = layerMidi[(size_t) i];

    layerInput (i);
    hosted.instance->processBlock (view, midi);
    layerOutput (i);

    if (const int len = openSubBlock.length; len >= 1)
    {
        const auto seconds = juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - began);
        auto& cost = layerCost[(size_t) i];
        cost += (seconds / len - cost) * 0.1;
    }
}

void ChainProcessor::layerInput (int i) noexcept
{
    auto& hosted = *openSubBlock.plan->slots[(size_t) i].hosted;
    const int len = openSubBlock.length;
    auto& midi = layerMidi[(size_t) i];

    auto view = hosted.view (len);
    view.clear();

    midi.clear();
    const auto zone = zoneSettings (i);
    auto& zoneNotes = zones[(size_t) i];

    if (std::exchange (hosted.releasePending, false))
    {
        addReset (midi);
        zoneNotes.forgetNotes();
    }

    if (hosted.syncPitchWheel.exchange (false, std::memory_order_relaxed))
    {
        // A new instrument starts with the pitch bend that is held now.
        for (int c = 0; c < 16; ++c)
            if (zone.hearsChannel (c + 1))
                midi.addEvent (juce::MidiMessage::pitchWheel (c + 1, pitchWheel[(size_t) c]), 0);
    }

    // A reset reaches every layer whatever its zone.
    if (openSubBlock.reset)
    {
        addReset (midi);
        zoneNotes.forgetNotes();
    }

    zoneNotes.filter (blockMidi, midi, zone);
}

void ChainProcessor::layerOutput (int i) noexcept
{
    const auto& entry = openSubBlock.plan->slots[(size_t) i];
    auto& hosted = *entry.hosted;
    auto& plugin = *hosted.instance;
    const int len = openSubBlock.length;
    auto view = hosted.view (len);

    // A mono instrument is heard on both sides.
    if (plugin.getBusCount (false) > 0
        && plugin.getChannelCountOfBus (false, 0) == 1
        && len >= 1
        && ! view.hasBeenCleared())
        view.copyFrom (1, 0, view, 0, 0, len);

    silenceNonFinite (i, hosted, view, len);

    // A line without delay would hand back its input unchanged; the slowest
    // layer's is such a line, so it is not run.
    if (auto& align = *entry.alignDelay; len >= 1 && align.delay > 0)
        align.process (view.getReadPointer (0), view.getReadPointer (1), len);
}

bool ChainProcessor::rendersInParallel (unsigned layers, int numActive, int len) noexcept
{
    const auto threads = layerThreads.load (std::memory_order_relaxed);
    const int numWorkers = workers->numRunning();
    predictedSpread = -1.0;

    if (threads == LayerThreads::serial || numWorkers == 0 || numActive == 0)
        return false;

    if (threads == LayerThreads::parallel)
        return true;

    if (numActive < 2)
    {
        renderedInParallel = false;
        return false;
    }

    // How long the layers would take spread as the workers spread them: the
    // audio thread takes them from the front at once, each worker from the
    // back once it is awake; plus what spreading took beyond that lately
    // (waking, joining, the layers slowing each other down). Parallel when
    // that beats one after another by a margin; once parallel, it stays so
    // while it beats it at all, so that a rack near the line does not switch
    // back and forth every block.
    std::array<double, numLayers> costs {};
    int numCosts = 0;
    double total = 0.0;

    for (int i = 0; i < numLayers; ++i)
    {
        if (((layers >> i) & 1u) != 0)
        {
            costs[(size_t) numCosts] = layerCost[(size_t) i] * len;
            total += costs[(size_t) numCosts++];
        }
    }

    std::array<double, LayerWorkers::maxLayers> freeAt {};
    const double wakeUp = workers->wakeUpSeconds();
    const int numThreads = juce::jmin (numActive, numWorkers + 1);

    for (int t = 1; t < numThreads; ++t)
        freeAt[(size_t) t] = wakeUp;

    int front = 0, back = numCosts - 1;

    while (front <= back)
    {
        int next = 0;

        for (int t = 1; t < numThreads; ++t)
            if (freeAt[(size_t) t] < freeAt[(size_t) next])
                next = t;

        freeAt[(size_t) next] += costs[(size_t) (next == 0 ? front++ : back--)];
    }

    double spread = 0.0;

    for (int t = 0; t < numThreads; ++t)
        spread = juce::jmax (spread, freeAt[(size_t) t]);

    predictedSpread = spread;
    const double margin = renderedInParallel ? 0.0 : 5.0e-6 + total * 0.03;
    renderedInParallel = spread + parallelOverhead + margin < total;

    // A long serial stretch forgets slow times of old, so that the workers
    // are tried again now and then.
    if (! renderedInParallel)
    {
        workers->forgetSlowWakeUps();
        parallelOverhead *= 0.999;
    }

    return renderedInParallel;
}

void ChainProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    const int numSamples = buffer.getNumSamples();

    // An empty block has no sample to put an event on: the on-screen
    // keyboard's events and a pending reset wait for the next block instead
    // of being used up here, where a lost note-off would leave a note hanging.
    if (numSamples == 0)
    {
        midi.clear();
        return;
    }

    const auto started = juce::Time::getHighResolutionTicks();

#if JUCE_JACK
    // JACK MIDI arrives with the cycle that plays it, already at its sample
    // positions: it joins here, on the thread and in the block it came with.
    if (const auto* jackMidi = juce::getJackMidiInputOfThisCycle())
        midi.addEvents (*jackMidi, 0, numSamples, 0);
#endif

    // MIDI in: the on-screen keyboard joins the incoming events.
    keyboardQueue.processNextMidiBuffer (midi, numSamples);

    const PlanScope scope (*plans);
    const auto& plan = scope.plan;
    const int subBlockSize = plan.blockSize;
    buffer.clear();

    if (! plan.prepared || buffer.getNumChannels() < 2)
    {
        // A lost block: its notes may be left hanging, so the next block resets them.
        midi.clear();
        panicRequest.store (true, std::memory_order_release);
        meter.lost();
        return;
    }

    // Transport: every hosted plug-in gets the host's position, or a default one.
    {
        juce::AudioPlayHead::PositionInfo position;

        if (auto* host = getPlayHead())
            if (auto hostPosition = host->getPosition())
                position = *hostPosition;

        for (const auto& entry : plan.slots)
        {
            if (auto* hosted = entry.hosted.get())
            {
                const juce::ScopedTryLock positionLock (hosted->playHead.lock);

                if (positionLock.isLocked())
                    hosted->playHead.position = position;
            }
        }
    }

    updateGainTargets();

    const bool reset = panicRequest.exchange (false);

    if (reset)
        pitchWheel.fill (pitchWheelCentre);

    // The first block of a sound that took over: what is held now stays with
    // the rack before, and the new one starts with nothing held.
    auto* ringing = plan.persisting.get();
    unsigned pedalsHeld = 0;

    if (ringing != nullptr && ! ringing->hasBegun())
    {
        ringing->begin (heldNotes, zones);

        // A pedal held over the switch holds the new sound's notes too.
        for (int c = 0; c < 16; ++c)
            if (heldNotes.isSustained (c))
                pedalsHeld |= 1u << c;

        heldNotes.clear();

        for (auto& zone : zones)
            zone.forgetNotes();
    }

    if (reset)
    {
        heldNotes.clear();
        pedalsHeld = 0;

        if (ringing != nullptr)
            ringing->silence();
    }

    for (int pos = 0; pos < numSamples; pos += subBlockSize)
    {
        const int len = juce::jmin (numSamples - pos, subBlockSize);

        // MIDI of this sub-block, starting at sample 0.
        blockMidi.clear();

        // A reset reaches every layer whatever its zone (renderLayer).
        const bool resetNow = reset && pos == 0;
        if (pos == 0)
            for (int c = 0; c < 16; ++c)
                if ((pedalsHeld >> c) & 1u)
                    blockMidi.addEvent (juce::MidiMessage::controllerEvent (c + 1, sustainPedal, 127), 0);

        takeBlockMidi (midi, pos, len);

        juce::AudioBuffer<float> mix (buffer.getArrayOfWritePointers(), 2, pos, len);

        // Synth layers: the ones that can play this sub-block render, maybe
        // on several threads, then are summed into the mix in slot order.
        unsigned active = 0;
        int numActive = 0;

        for (int i = 0; i < numLayers; ++i)
        {
            auto* hosted = plan.slots[(size_t) i].hosted.get();

            if (hosted == nullptr)
                continue;

            // A plug-in that grew more channels than its buffer is left out
            // alone; the notes it held are released when it plays again.
            if (! hosted->bufferHoldsEveryChannel())
            {
                hosted->releasePending = true;
                continue;
            }

            active |= 1u << i;
            ++numActive;
        }

        openSubBlock = { &plan, len, resetNow };

        // Layers hosted in child processes are all woken first and collected
        // after the rest, so that the children work together and beside the
        // layers rendered here: one round trip per sub-block, not one each.
        unsigned isolated = 0;

        for (int i = 0; i < numLayers; ++i)
        {
            if (((active >> i) & 1u) == 0)
                continue;

            if (auto* child = plan.slots[(size_t) i].hosted->isolated)
            {
                auto& hosted = *plan.slots[(size_t) i].hosted;
                auto view = hosted.view (len);
                layerInput (i);
                child->startBlock (view, layerMidi[(size_t) i]);
                isolated |= 1u << i;
            }
        }

        if (isolated != 0)
        {
            active &= ~isolated;
            numActive = 0;

            for (int i = 0; i < numLayers; ++i)
                numActive += (int) ((active >> i) & 1u);
        }

        if (rendersInParallel (active, numActive, len))
        {
            parallelSubBlocks.fetch_add (1, std::memory_order_relaxed);
            const auto spreadStarted = juce::Time::getHighResolutionTicks();
            workers->render (active);

            // Only a choice made by cost teaches what spreading costs. A
            // sub-block the system held up (another process, the host of a
            // virtual machine) says little about the next, and a few of them
            // close together must not make the rack render serially for
            // seconds: one raises the estimate by at most about as much as it
            // is plus a quarter of the spread, so that a lasting cost is
            // still taken up within some tens of sub-blocks.
            if (predictedSpread >= 0.0)
            {
                const auto took = juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - spreadStarted);
                const auto highest = 2.0 * juce::jmax (0.0, parallelOverhead) + 0.25 * predictedSpread + 10.0e-6;
                const auto beyond = juce::jlimit (-predictedSpread, highest, took - predictedSpread);
                parallelOverhead += (beyond - parallelOverhead) * 0.05;
            }
        }
        else
        {
            for (int i = 0; i < numLayers; ++i)
                if ((active >> i) & 1u)
                    renderLayer (i);
        }

        for (int i = 0; i < numLayers; ++i)
        {
            if (((isolated >> i) & 1u) == 0)
                continue;

            auto& hosted = *plan.slots[(size_t) i].hosted;
            auto view = hosted.view (len);
            hosted.isolated->finishBlock (view, layerMidi[(size_t) i]);
            layerOutput (i);
        }

        active |= isolated;

        for (int i = 0; i < numLayers && len >= 1; ++i)
        {
            if (((active >> i) & 1u) == 0)
                continue;

            const auto& entry = plan.slots[(size_t) i];
            const auto view = entry.hosted->view (len);
            const auto& align = *entry.alignDelay;
            const auto& aligned = align.delay > 0 ? align.out : view;

            addWithGain (mix.getWritePointer (0), aligned.getReadPointer (0), len, gainLeft[(size_t) i]);
            addWithGain (mix.getWritePointer (1), aligned.getReadPointer (1), len, gainRight[(size_t) i]);
        }

        // Effects, in series, each with a dry path delayed by its own latency.
        for (int i = numLayers; i < numSlots; ++i)
        {
            const auto& entry = plan.slots[(size_t) i];
            auto* hosted = entry.hosted.get();

            if (hosted == nullptr)
                continue;

            auto& plugin = *hosted->instance;
            auto& dry = *entry.latencyDelay;

            // Without latency the dry path is the mix itself, as it stands.
            if (len >= 1 && dry.delay > 0)
                dry.process (mix.getReadPointer (0), mix.getReadPointer (1), len);

            if (! hosted->bufferHoldsEveryChannel())
                continue;

            auto view = hosted->view (len);
            view.clear();
            view.copyFrom (0, 0, mix, 0, 0, len);
            view.copyFrom (1, 0, mix, 1, 0, len);

            effectMidi.clear();
            plugin.processBlock (view, effectMidi);
            silenceNonFinite (i, *hosted, view, len);

            const bool bypassed = bypassValues[(size_t) i]->load (std::memory_order_relaxed) > 0.5f;

            if (bypassed && dry.delay == 0)
                continue;

            const auto& source = bypassed ? dry.out : view;
            mix.copyFrom (0, 0, source, 0, 0, len);
            mix.copyFrom (1, 0, source, 1, 0, len);
        }

        // Remember pitch bends, so that an instrument installed later starts in tune.
        for (const auto metadata : blockMidi)
        {
            const auto* data = metadata.data;

            if (metadata.numBytes < 3)
                continue;

            const int status = data[0] & 0xf0;
            const int channel = data[0] & 0x0f;

            if (status == 0xe0)
                pitchWheel[(size_t) channel] = (data[1] & 0x7f) | ((data[2] & 0x7f) << 7);
            else if (status == 0xb0 && data[1] == resetAllControllers)
                pitchWheel[(size_t) channel] = pitchWheelCentre;
        }

        // Master level.
        if (masterGain.isSmoothing())
        {
            auto* left = mix.getWritePointer (0);
            auto* right = mix.getWritePointer (1);

            for (int k = 0; k < len; ++k)
            {
                const float gain = masterGain.getNextValue();
                left[k] *= gain;
                right[k] *= gain;
            }
        }
        else
        {
            mix.applyGain (masterGain.getTargetValue());
        }

        // The sound before rings out under this one.
        if (ringing != nullptr)
            ringing->render (blockMidi, mix, len);

        heldNotes.follow (blockMidi);
    }

    // The rack passes no MIDI on.
    midi.clear();
    meter.rendered (started, numSamples, sampleRate.load (std::memory_order_relaxed));
}

void ChainProcessor::takeBlockMidi (const juce::MidiBuffer& midi, int start, int length) noexcept
{
    if (! programChangesSelectSounds.load (std::memory_order_relaxed))
    {
        blockMidi.addEvents (midi, start, length, -start);
        return;
    }

    // The program change is kept from the plug-ins, which would otherwise
    // change their own programs under the sound it selects.
    for (auto it = midi.findNextSamplePosition (start); it != midi.cend(); ++it)
    {
        const auto metadata = *it;

        if (metadata.samplePosition >= start + length)
            break;

        if (metadata.numBytes == 2 && (metadata.data[0] & 0xf0) == 0xc0)
        {
            programChangeRequest.store (metadata.data[1] & 0x7f, std::memory_order_release);
            continue;
        }

        blockMidi.addEvent (metadata.data, metadata.numBytes, metadata.samplePosition - start);
    }
}
