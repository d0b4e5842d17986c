// Putting plug-ins into slots and taking them out. Every load carries a ticket
// (the slot's generation); only the newest request for a slot decides what it
// holds. The old plug-in keeps playing while a new one is created.

#include "rack/ChainProcessor.h"
#include "rack/Hosted.h"
#include "hosting/IsolatedPlugin.h"
#include "hosting/LoadFailureReason.h"
#include "hosting/PreviewImage.h"
#include "hosting/StereoAdapter.h"

#include <juce_graphics/juce_graphics.h>

#include <utility>

namespace
{
    /** An LV2 plug-in without port groups has a main bus of two discrete
        channels, which no request for stereo can match; it plays exactly as a
        stereo bus would, so it is taken as one. */
    bool hasTwoUnnamedChannels (const juce::AudioPluginInstance& instance, bool isInput)
    {
        const auto* bus = instance.getBus (isInput, 0);
        return bus != nullptr && bus->isEnabled() && bus->getCurrentLayout() == juce::AudioChannelSet::discreteChannels (2);
    }

    bool hasMainChannels (const juce::AudioPluginInstance& instance, bool isInput)
    {
        const auto* bus = instance.getBus (isInput, 0);
        return bus != nullptr && bus->isEnabled() && bus->getNumberOfChannels() > 0;
    }

    // Silent blocks a new plug-in renders before it joins the render.
    constexpr int warmUpBlocks = 4;
}

void ChainProcessor::load (int slotIndex, juce::PluginDescription description, juce::MemoryBlock state,
                           bool showEditor, juce::MemoryBlock preview)
{
    if (! juce::isPositiveAndBelow (slotIndex, numSlots))
    {
        jassertfalse;
        return;
    }

    // While an opened sound is on its way, a slot asked for now belongs to
    // it: it is the rack that will be playing.
    int key = slotIndex;
    {
        const juce::ScopedLock sl (lock);

        if (switchPending)
            key += incomingKey;
    }

    request (key, std::move (description), std::move (state), showEditor, std::move (preview));
}

ChainProcessor::Slot& ChainProcessor::slotAt (int key)
{
    if (key < incomingKey)
        return slots[(size_t) key];

    if (key < preloadedKey)
        return incomingSlots[(size_t) (key - incomingKey)];

    const int place = (key - preloadedKey) / numSlots;
    return preloaded[(size_t) place].slots[(size_t) ((key - preloadedKey) % numSlots)];
}

void ChainProcessor::request (int slotIndex, juce::PluginDescription description, juce::MemoryBlock state,
                              bool showEditor, juce::MemoryBlock preview)
{
    int ticket = 0;
    double rate = 0.0;
    int size = 0;

    {
        const juce::ScopedLock sl (lock);
        auto& slot = slotAt (slotIndex);

        ticket = ++slot.generation;
        slot.loading = true;
        slot.message.clear();

        // While a plug-in plays, the slot keeps describing it.
        if (slot.hosted == nullptr)
        {
            slot.description = description;
            slot.state = state;
            slot.preview = preview;
        }

        rate = sampleRate.load();
        size = blockSize;
    }

    auto completion = [requestGate = gate, slotIndex, ticket, state = std::move (state), showEditor,
                       preview = std::move (preview), description, lv2Folders = pluginLocations.lv2Folders] (
                          std::unique_ptr<juce::AudioPluginInstance> created, const juce::String& loaderError) mutable {
        auto instance = std::move (created);
        auto error = loaderError;

        // JUCE's texts for a library that does not open say nothing of why;
        // the dynamic loader does.
        if (instance == nullptr
            && (error.startsWith ("Unable to load") || error == "Plugin was located, but could not be opened"))
            error = LoadFailureReason::explain (description, error, lv2Folders);

        {
            const juce::ScopedLock gateLock (requestGate->lock);

            // An instance that finishLoad does not install dies as that call
            // ends, still inside the gate's lock.
            if (auto* owner = requestGate->owner)
                owner->finishLoad (slotIndex, ticket, std::move (instance), state, error, showEditor, preview);
        }

        // The processor is gone: this late instance is deleted outside the
        // gate's lock, touching nothing else.
        instance = nullptr;
    };

    createInstance (description, rate, size, std::move (completion));
}

void ChainProcessor::createInstance (const juce::PluginDescription& description, double rate, int size,
                                     juce::AudioPluginFormat::PluginCreationCallback completion)
{
    if (! isolatesPlugins)
    {
        formatManager.createPluginInstanceAsync (description, rate, size, std::move (completion));
        return;
    }

    // Starting a child and waiting for its plug-in to load takes as long as
    // the plug-in does; the message thread goes on meanwhile, and the answer
    // comes back to it as an in-process load's does.
    if (isolatedLoaders == nullptr)
        isolatedLoaders = std::make_unique<juce::ThreadPool> (2);

    isolatedLoaders->addJob ([host = pluginLocations.pluginHost, lv2Folders = pluginLocations.lv2Folders, description,
                              rate, size, completion = std::move (completion)]() mutable {
        juce::String error;
        auto created = std::make_shared<std::unique_ptr<juce::AudioPluginInstance>> (
            IsolatedPlugin::create (host, description, rate, size, error, lv2Folders));

        juce::MessageManager::callAsync ([created, error, completion = std::move (completion)]() mutable {
            completion (std::move (*created), error);
        });
    });
}

void ChainProcessor::finishLoad (int slotIndex, int ticket, std::unique_ptr<juce::AudioPluginInstance> instance,
                                 const juce::MemoryBlock& state, const juce::String& error,
                                 bool showEditor, const juce::MemoryBlock& preview)
{
    {
        const juce::ScopedLock sl (lock);

        if (slotAt (slotIndex).generation != ticket)
            return;
    }

    auto message = error;

    // Restore and examine the new plug-in without the rack lock, so that audio goes on.
    if (instance != nullptr)
    {
        if (! state.isEmpty())
            instance->setStateInformation (state.getData(), (int) state.getSize());

        instance->disableNonMainBuses();
        auto buses = instance->getBusesLayout();

        if (slotIndex % numSlots < numLayers)
        {
            // A generator plays without MIDI. LV2 says so of test tones and
            // drum machines that still have audio inputs; those hear the
            // layer's silence. Any other plug-in that hears audio and no MIDI
            // is an effect.
            const bool generator = ! instance->acceptsMidi()
                && (instance->getPluginDescription().isInstrument || ! hasMainChannels (*instance, true));

            if ((! instance->acceptsMidi() && ! generator) || buses.outputBuses.isEmpty())
            {
                message = "Choose a MIDI instrument for a synth layer";
            }
            else
            {
                for (auto& input : buses.inputBuses)
                    input = juce::AudioChannelSet::disabled();

                buses.outputBuses.getReference (0) = juce::AudioChannelSet::stereo();

                if (! instance->setBusesLayout (buses))
                {
                    buses.outputBuses.getReference (0) = juce::AudioChannelSet::mono();

                    // Otherwise the plug-in keeps the buses it has: the render
                    // clears the layer's buffer before each block, so inputs
                    // that stay hear silence; it plays the main output's first
                    // two channels (one is heard on both sides) and drops the
                    // rest.
                    if (! instance->setBusesLayout (buses) && ! hasMainChannels (*instance, false))
                        message = "Instrument needs a mono or stereo output";
                }
            }
        }
        else
        {
            if (instance->getPluginDescription().isInstrument
                || buses.inputBuses.isEmpty() || buses.outputBuses.isEmpty())
            {
                message = "Choose a stereo audio effect for FX";
            }
            else
            {
                buses.inputBuses.getReference (0) = juce::AudioChannelSet::stereo();
                buses.outputBuses.getReference (0) = juce::AudioChannelSet::stereo();

                if (! instance->setBusesLayout (buses)
                    && ! (hasTwoUnnamedChannels (*instance, true) && hasTwoUnnamedChannels (*instance, false)))
                {
                    // Any other layout plays through an adapter, in the buses
                    // the plug-in keeps.
                    if (! hasMainChannels (*instance, true) || ! hasMainChannels (*instance, false))
                        message = "Effect needs stereo input/output";
                    else if (auto* isolated = dynamic_cast<IsolatedPlugin*> (instance.get()))
                    {
                        // The child adapts it beside the plug-in, with the
                        // right side's instance of a mono effect there too.
                        if (! isolated->adaptToStereo())
                            message = "Effect needs stereo input/output";
                    }
                    else if (message.isEmpty() && StereoAdapter::needsSecondInstance (*instance))
                        return requestRightSide (slotIndex, ticket, std::move (instance), state, showEditor, preview);
                    else
                        instance = std::make_unique<StereoAdapter> (std::move (instance), nullptr);
                }
            }
        }
    }

    install (slotIndex, ticket, std::move (instance), message, state, error, showEditor, preview);
}

void ChainProcessor::requestRightSide (int slotIndex, int ticket, std::unique_ptr<juce::AudioPluginInstance> left,
                                       const juce::MemoryBlock& state, bool showEditor, const juce::MemoryBlock& preview)
{
    double rate = 0.0;
    int size = 0;
    {
        const juce::ScopedLock sl (lock);
        rate = sampleRate.load();
        size = blockSize;
    }

    const auto description = left->getPluginDescription();

    // The callback is copied by the format, so the left instance travels in a
    // shared holder; whoever runs last deletes what is left in it.
    auto holder = std::make_shared<std::unique_ptr<juce::AudioPluginInstance>> (std::move (left));

    auto completion = [requestGate = gate, slotIndex, ticket, holder, state, showEditor,
                       preview] (std::unique_ptr<juce::AudioPluginInstance> created, const juce::String& error) mutable {
        auto right = std::move (created);
        auto leftInstance = std::move (*holder);

        {
            const juce::ScopedLock gateLock (requestGate->lock);

            if (auto* owner = requestGate->owner)
                owner->finishRightSide (slotIndex, ticket, std::move (leftInstance), std::move (right),
                                        state, error, showEditor, preview);
        }

        right = nullptr;
        leftInstance = nullptr;
    };

    formatManager.createPluginInstanceAsync (description, rate, size, std::move (completion));
}

void ChainProcessor::finishRightSide (int slotIndex, int ticket, std::unique_ptr<juce::AudioPluginInstance> left,
                                      std::unique_ptr<juce::AudioPluginInstance> right, const juce::MemoryBlock& state,
                                      const juce::String& error, bool showEditor, const juce::MemoryBlock& preview)
{
    {
        const juce::ScopedLock sl (lock);

        if (slotAt (slotIndex).generation != ticket)
            return;
    }

    juce::String message;
    std::unique_ptr<juce::AudioPluginInstance> adapted;

    if (right == nullptr)
    {
        message = error.isNotEmpty() ? error : juce::String ("Unable to load effect");
    }
    else
    {
        // Both sides start from the state the left one was restored to.
        juce::MemoryBlock leftState;
        left->getStateInformation (leftState);

        if (! leftState.isEmpty())
            right->setStateInformation (leftState.getData(), (int) leftState.getSize());

        right->disableNonMainBuses();

        if (right->getBusesLayout() != left->getBusesLayout() && ! right->setBusesLayout (left->getBusesLayout()))
            message = "Effect needs stereo input/output";
        else
            adapted = std::make_unique<StereoAdapter> (std::move (left), std::move (right));
    }

    install (slotIndex, ticket, std::move (adapted), message, state, error, showEditor, preview);
}

void ChainProcessor::install (int slotIndex, int ticket, std::unique_ptr<juce::AudioPluginInstance> instance,
                              const juce::String& message, const juce::MemoryBlock& state, const juce::String& error,
                              bool showEditor, const juce::MemoryBlock& preview)
{
    // Everything slow happens before the rack lock: preparing, a few silent
    // blocks so that the plug-in's first blocks are not paid by the device,
    // and decoding the preview.
    std::shared_ptr<Hosted> hosted;
    double preparedRate = 0.0;
    int preparedBlockSize = 0;

    if (instance != nullptr && message.isEmpty())
    {
        bool isPrepared = false;
        {
            const juce::ScopedLock sl (lock);
            isPrepared = prepared;
            preparedRate = sampleRate.load();
            preparedBlockSize = blockSize;
        }

        hosted = std::make_shared<Hosted> (std::move (instance));

        if (hosted->isolated != nullptr && isNonRealtime())
            hosted->isolated->setNonRealtime (true);

        if (isPrepared)
        {
            hosted->prepare (preparedRate, preparedBlockSize);
            hosted->warmUp (warmUpBlocks);
        }
        else
        {
            preparedRate = 0.0;
        }

        // Any other picture counts as none; the stored bytes are kept.
        if (! preview.isEmpty())
            hosted->preview = PreviewImage::decode (preview);
    }

    // The replaced plug-in is released after the rack lock is left, once the
    // render no longer plays it.
    const bool incoming = slotIndex >= incomingKey && slotIndex < preloadedKey;
    const bool playing = slotIndex < incomingKey;
    {
        const juce::ScopedLock sl (lock);
        auto& slot = slotAt (slotIndex);

        if (slot.generation != ticket)
            return;

        slot.loading = false;

        if (hosted == nullptr)
        {
            slot.message = message.isNotEmpty() ? message
                : error.isNotEmpty()            ? error
                                                : juce::String ("Unable to load effect");
        }
        else
        {
            // The rack was prepared again (or released) while this one warmed up.
            if (prepared && (preparedRate != sampleRate.load() || preparedBlockSize != blockSize))
                hosted->prepare (sampleRate.load(), blockSize);
            else if (! prepared)
                hosted->latencyDelay->prepare (hosted->instance->getLatencySamples(), blockSize);

            // A tile that still shows the previous plug-in keeps it alive until it
            // has closed its editor.
            slot.hosted = hosted;
            slot.description = hosted->description;
            slot.state = state;
            slot.preview = preview;
            slot.showEditor = showEditor;
            slot.message.clear();
            slot.stopped = false;

            // An incoming or preloaded plug-in plays once its whole sound takes over.
            if (playing)
                refreshLatency();
        }
    }

    if (incoming)
        takeOverIfReady();

    releaseReplaced();
}

void ChainProcessor::clear (int slotIndex)
{
    if (! juce::isPositiveAndBelow (slotIndex, numSlots))
    {
        jassertfalse;
        return;
    }

    bool incoming = false;
    {
        const juce::ScopedLock sl (lock);

        // As with load: while an opened sound is on its way, the slot cleared
        // is the one of that sound.
        incoming = switchPending;
        auto& slot = incoming ? incomingSlots[(size_t) slotIndex] : slots[(size_t) slotIndex];

        ++slot.generation;
        slot.loading = false;
        slot.hosted = nullptr;
        slot.description = juce::PluginDescription();
        slot.state.reset();
        slot.preview.reset();
        slot.showEditor = false;
        slot.message.clear();
        slot.stopped = false;

        if (! incoming)
            refreshLatency();
    }

    // The sound may now have nothing left to wait for.
    if (incoming)
        takeOverIfReady();

    // The plug-in goes once the render has left it, outside the rack lock.
    releaseReplaced();
}

bool ChainProcessor::restartStopped (int slotIndex)
{
    if (! juce::isPositiveAndBelow (slotIndex, numSlots))
        return false;

    std::shared_ptr<Hosted> stopped;
    juce::PluginDescription description;
    juce::MemoryBlock preview;
    {
        const juce::ScopedLock sl (lock);
        const auto& slot = slots[(size_t) slotIndex];

        if (! slot.stopped || slot.hosted == nullptr || slot.hosted->isolated == nullptr)
            return false;

        stopped = slot.hosted;
        description = slot.description;
        preview = slot.preview;
    }

    // The stopped plug-in plays silence until the new one replaces it; if
    // the new one fails, the slot keeps the stopped one, and with it what
    // saving needs.
    request (slotIndex, description, stopped->isolated->lastKnownState(), false, preview);
    return true;
}

void ChainProcessor::setPreview (int slotIndex, const std::shared_ptr<Hosted>& expected, const juce::Image& image)
{
    if (! image.isValid() || ! juce::isPositiveAndBelow (slotIndex, numSlots))
        return;

    juce::MemoryOutputStream png (256);
    juce::PNGImageFormat().writeImageToStream (image, png);

    const juce::ScopedLock sl (lock);
    auto& slot = slots[(size_t) slotIndex];

    if (slot.hosted != nullptr && slot.hosted == expected)
    {
        slot.hosted->preview = image;
        slot.preview = png.getMemoryBlock();
    }
}

bool ChainProcessor::anyLoading() const
{
    const juce::ScopedLock sl (lock);

    if (switchPending)
        return true;

    for (const auto& slot : slots)
        if (slot.loading)
            return true;

    return false;
}
