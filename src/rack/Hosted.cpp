#include "rack/Hosted.h"

#include "hosting/IsolatedPlugin.h"

#include <cmath>

ChainProcessor::Hosted::Hosted (std::unique_ptr<juce::AudioPluginInstance> pluginInstance)
    : instance (std::move (pluginInstance)),
      isolated (dynamic_cast<IsolatedPlugin*> (instance.get())),
      latencyDelay (std::make_shared<DelayLine>()),
      alignDelay (std::make_shared<DelayLine>())
{
    jassert (instance != nullptr);
    description = instance->getPluginDescription();
    instance->setPlayHead (&playHead);
}

ChainProcessor::Hosted::~Hosted()
{
    // The play head is declared first so that it outlives the instance; detach
    // it anyway so that nothing can reach it during the instance's teardown.
    if (instance != nullptr)
        instance->setPlayHead (nullptr);
}

void ChainProcessor::Hosted::prepare (double newSampleRate, int newBlockSize)
{
    syncPitchWheel = true;

    instance->setRateAndBufferSizeDetails (newSampleRate, newBlockSize);
    instance->prepareToPlay (newSampleRate, newBlockSize);

    const int channels = juce::jmax (2, instance->getTotalNumInputChannels(),
                                     instance->getTotalNumOutputChannels());

    if (buffer.getNumChannels() != channels || buffer.getNumSamples() != newBlockSize)
        buffer.setSize (channels, newBlockSize);

    buffer.clear();

    auto line = std::make_shared<DelayLine>();
    line->prepare (instance->getLatencySamples(), newBlockSize);
    latencyDelay = std::move (line);
}

void ChainProcessor::Hosted::warmUp (int numBlocks)
{
    if (buffer.getNumSamples() == 0)
        return;

    juce::MidiBuffer noMidi;

    for (int i = 0; i < numBlocks; ++i)
    {
        buffer.clear();
        instance->processBlock (buffer, noMidi);
        noMidi.clear();
    }

    buffer.clear();
}

juce::AudioBuffer<float> ChainProcessor::Hosted::view (int numSamples) noexcept
{
    return { buffer.getArrayOfWritePointers(), buffer.getNumChannels(), numSamples };
}

bool ChainProcessor::Hosted::bufferHoldsEveryChannel() const noexcept
{
    return juce::jmax (instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels()) <= buffer.getNumChannels();
}

bool ChainProcessor::Hosted::isFinite (const juce::AudioBuffer<float>& view, int numSamples) noexcept
{
    for (int c = 0; c < 2; ++c)
    {
        const auto* samples = view.getReadPointer (c);

        for (int k = 0; k < numSamples; ++k)
            if (! std::isfinite (samples[k]))
                return false;
    }

    return true;
}
