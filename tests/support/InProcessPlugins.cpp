/*
 * Implements the in-process test plug-ins. InProcessPlugin counts prepare, release and reset calls
 * and logs each block and its MIDI into vectors reserved in the constructor; logBlock stops
 * appending at capacity, so processing never reallocates. ImpulseInstrument turns note-ons into
 * absolute sample times and adds height at each one a block covers; DelayEffect writes its input
 * into a ring buffer sized in prepareToPlay and reads it back delay samples behind.
 */
#include "support/InProcessPlugins.h"

namespace
{
    // Enough for every test's blocks and MIDI; reserved once so that logging
    // never allocates on the rendering thread.
    constexpr size_t logCapacity = 1 << 16;
}

//==============================================================================
InProcessPlugin::InProcessPlugin (const BusesProperties& buses, const juce::String& name, bool isInstrument)
    : SilentPlugin (buses, name),
      instrument (isInstrument)
{
    blocks.reserve (logCapacity);
    midi.reserve (logCapacity);
}

void InProcessPlugin::fillInPluginDescription (juce::PluginDescription& description) const
{
    SilentPlugin::fillInPluginDescription (description);
    description.pluginFormatName = "InProcess";
    description.category = instrument ? "Synth" : "Effect";
    description.manufacturerName = "VELLIX tests";
    description.version = "1.0";
    description.fileOrIdentifier = "inprocess:" + getName();
    // Both identifiers come from the name's hash, so two plug-ins of the same name share them.
    description.uniqueId = description.deprecatedUid = getName().hashCode();
    description.isInstrument = instrument;
}

double InProcessPlugin::getTailLengthSeconds() const { return tail; }
bool InProcessPlugin::acceptsMidi() const { return instrument; }

void InProcessPlugin::prepareToPlay (double sampleRate, int maximumBlockSize)
{
    ++prepareCount;
    preparedSampleRate = sampleRate;
    preparedBlockSize = maximumBlockSize;
}

void InProcessPlugin::releaseResources()
{
    ++releaseCount;
}

void InProcessPlugin::reset()
{
    ++resetCount;
}

bool InProcessPlugin::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    if (acceptAnyLayout)
        return true;

    const auto output = layouts.getMainOutputChannelSet();
    const auto input = layouts.getMainInputChannelSet();

    // An instrument takes no input and gives mono or stereo; an effect accepts only stereo in and
    // stereo out.
    if (instrument)
        return input.isDisabled() && (output == juce::AudioChannelSet::mono() || output == juce::AudioChannelSet::stereo());

    return input == juce::AudioChannelSet::stereo() && output == juce::AudioChannelSet::stereo();
}

void InProcessPlugin::clearLogs() noexcept
{
    blocks.clear();
    midi.clear();
    blocksProcessed = 0;
}

// Builds a new vector and so allocates; it belongs on the test's thread, not inside a render.
std::vector<juce::MidiMessage> InProcessPlugin::midiOfBlock (int block) const
{
    std::vector<juce::MidiMessage> result;

    for (const auto& received : midi)
        if (received.block == block)
            result.push_back (received.message);

    return result;
}

void InProcessPlugin::logBlock (const juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midiMessages) noexcept
{
    // The block index advances even once the logs are full, so it always counts every processBlock
    // call.
    const int block = blocksProcessed++;

    // Comparing with capacity keeps push_back from reallocating; entries past the reserved size
    // are dropped.
    if (blocks.size() < blocks.capacity())
        blocks.push_back ({ buffer.getNumSamples(), buffer.getNumChannels() });

    for (const auto metadata : midiMessages)
        if (midi.size() < midi.capacity())
            midi.push_back ({ block, metadata.samplePosition, metadata.getMessage() });
}

//==============================================================================
ImpulseInstrument::ImpulseInstrument() : ImpulseInstrument (Options {}) {}

ImpulseInstrument::ImpulseInstrument (Options o)
    : InProcessPlugin (BusesProperties().withOutput ("Out", o.mono ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo(), true),
                       o.name, true),
      options (std::move (o))
{
    tail = options.tail;
    setLatencySamples (options.latency);
}

void ImpulseInstrument::prepareToPlay (double sampleRate, int maximumBlockSize)
{
    InProcessPlugin::prepareToPlay (sampleRate, maximumBlockSize);
    // Forgets impulses still pending and restarts the sample clock, so times count from this
    // preparation.
    numPending = 0;
    samplesRendered = 0;
}

void ImpulseInstrument::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages)
{
    logBlock (buffer, midiMessages);

    for (const auto metadata : midiMessages)
    {
        const auto message = metadata.getMessage();

        // Note-ons beyond the 256 pending slots are dropped. Example: latency 64, 1024 samples
        // already rendered, note at position 10 gives time 1098.
        if (message.isNoteOn() && (options.note < 0 || message.getNoteNumber() == options.note)
            && numPending < (int) pending.size())
            pending[(size_t) numPending++] = samplesRendered + metadata.samplePosition + getLatencySamples();
    }

    const int numSamples = buffer.getNumSamples();
    const int numOutputs = juce::jmin (getTotalNumOutputChannels(), buffer.getNumChannels());

    for (int i = 0; i < numPending;)
    {
        // Never negative, since each time is at least the clock when stored and is removed in the
        // block that reaches it. Continuing the example, 1098 − 1024 = 74, under a 512-sample
        // block, so the impulse lands at sample 74.
        const auto offset = pending[(size_t) i] - samplesRendered;

        if (offset < numSamples)
        {
            for (int channel = 0; channel < numOutputs; ++channel)
                buffer.setSample (channel, (int) offset, buffer.getSample (channel, (int) offset) + options.height);

            // Removes by moving the last entry into this place; i stays put so that moved entry is
            // checked too.
            pending[(size_t) i] = pending[(size_t) --numPending];
        }
        else
        {
            ++i;
        }
    }

    samplesRendered += numSamples;
}

//==============================================================================
DelayEffect::DelayEffect() : DelayEffect (Options {}) {}

DelayEffect::DelayEffect (Options o)
    : InProcessPlugin (BusesProperties().withInput ("In", juce::AudioChannelSet::stereo(), true).withOutput ("Out", juce::AudioChannelSet::stereo(), true),
                       o.name, false),
      gain (o.gain)
{
    tail = o.tail;
    setLatencySamples (o.latency);
}

void DelayEffect::prepareToPlay (double sampleRate, int maximumBlockSize)
{
    InProcessPlugin::prepareToPlay (sampleRate, maximumBlockSize);
    // One sample longer than the longest delay: with size 32769 and delay 32768 the read lands on
    // the oldest sample, written 32768 samples ago.
    ring.setSize (2, longestDelay + 1);
    ring.clear();
    writePos = 0;
}

void DelayEffect::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages)
{
    logBlock (buffer, midiMessages);

    // Before prepareToPlay the ring has no channels, so the block passes through untouched.
    if (ring.getNumChannels() < 2)
        return;

    // Read each block, so that a latency changed while running takes effect at once.
    const int delay = juce::jlimit (0, longestDelay, getLatencySamples());
    const int size = ring.getNumSamples();
    const float g = gain.load();
    const int channels = juce::jmin (2, buffer.getNumChannels());
    int position = writePos;

    for (int channel = 0; channel < channels; ++channel)
    {
        auto* samples = buffer.getWritePointer (channel);
        auto* stored = ring.getWritePointer (channel);
        // Every channel starts from the same write position, so both advance in step and the end
        // of the last one becomes the next block's start.
        position = writePos;

        for (int k = 0; k < buffer.getNumSamples(); ++k)
        {
            stored[position] = samples[k];
            // Example: size 32769, delay 100, position 50 reads index 32719, the sample written
            // 100 steps earlier; delay 0 reads the sample just stored.
            samples[k] = stored[(position - delay + size) % size] * g;
            position = (position + 1) % size;
        }
    }

    writePos = position;
}
