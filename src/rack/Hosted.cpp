#include "rack/Hosted.h"

#include "hosting/IsolatedPlugin.h"

#include <cstdint>
#include <cstring>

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
    // Every block of every slot is checked, so the check must cost next to
    // nothing: a float is infinite or NaN exactly when its exponent bits are
    // all set, and testing the bits of every sample with no early exit lets
    // the compiler run the loop on vectors, which a loop that stops at the
    // first bad sample would not.
    constexpr std::uint32_t exponent = 0x7f800000u;
    std::uint32_t nonFinite = 0;

    for (int c = 0; c < 2; ++c)
    {
        const auto* samples = view.getReadPointer (c);

        for (int k = 0; k < numSamples; ++k)
        {
            std::uint32_t bits;
            std::memcpy (&bits, samples + k, sizeof (bits));
            nonFinite |= (bits & exponent) == exponent ? ~0u : 0u;
        }
    }

    return nonFinite == 0;
}
