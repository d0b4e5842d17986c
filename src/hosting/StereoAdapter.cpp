/*
 * Presents one or two plug-in instances to the host as a single stereo-in, stereo-out processor.
 * processBlock cuts the host's block into parts no longer than the prepared size and calls render
 * once per instance per part. render copies the inputs into that instance's work buffer and
 * processes it there in place; processBlock then copies the main output back to the left and right
 * channels. With a second instance, each side runs through its own instance in mono. Listener
 * callbacks keep the adapter's latency current and copy the first instance's parameter changes to
 * the second. Until prepareToPlay has sized firstWork, processBlock outputs silence.
 */
#include "hosting/StereoAdapter.h"

namespace
{
    int mainChannels (const juce::AudioProcessor& processor, bool isInput)
    {
        const auto* bus = processor.getBus (isInput, 0);
        // A missing or disabled bus counts as zero channels, which callers read as having no main
        // bus.
        return bus != nullptr && bus->isEnabled() ? bus->getNumberOfChannels() : 0;
    }
}

StereoAdapter::StereoAdapter (std::unique_ptr<juce::AudioPluginInstance> firstInstance,
                              std::unique_ptr<juce::AudioPluginInstance> secondInstance)
    : juce::AudioPluginInstance (BusesProperties()
                                     .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                     .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      first (std::move (firstInstance)),
      second (std::move (secondInstance))
{
    // Every method uses first without a null check; only second may be null.
    jassert (first != nullptr);
    first->addListener (this);

    if (second != nullptr)
        second->addListener (this);

    // Called here so the adapter reports its instances' latency before prepareToPlay runs.
    refreshLatency();
}

StereoAdapter::~StereoAdapter()
{
    // Listeners are removed in the body while both instances still exist; the unique_ptr members
    // destroy them afterwards.
    first->removeListener (this);

    if (second != nullptr)
        second->removeListener (this);
}

bool StereoAdapter::needsSecondInstance (const juce::AudioPluginInstance& instance)
{
    // Only one channel in and one out qualifies; for example, one in and two out does not.
    return mainChannels (instance, true) == 1 && mainChannels (instance, false) == 1;
}

juce::AudioPluginInstance& StereoAdapter::editedInstance (juce::AudioPluginInstance& instance)
{
    if (auto* adapter = dynamic_cast<StereoAdapter*> (&instance))
        return adapter->edited();

    return instance;
}

//==============================================================================
const juce::String StereoAdapter::getName() const
{
    return first->getName();
}

void StereoAdapter::fillInPluginDescription (juce::PluginDescription& description) const
{
    first->fillInPluginDescription (description);
}

void StereoAdapter::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    // At least one sample, so the part length in processBlock is never zero and its loop always
    // advances.
    const int size = juce::jmax (1, maximumExpectedSamplesPerBlock);

    const auto prepareOne = [&] (juce::AudioPluginInstance& instance, juce::AudioBuffer<float>& work) {
        instance.setRateAndBufferSizeDetails (sampleRate, size);
        instance.prepareToPlay (sampleRate, size);

        // The work buffer is processed in place, so it must hold every input and output channel,
        // side-chains included. For example, two main inputs, two side-chain inputs and two
        // outputs give four channels.
        const int channels = juce::jmax (1, instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels());
        work.setSize (channels, size);
        work.clear();
    };

    prepareOne (*first, firstWork);

    if (second != nullptr)
        prepareOne (*second, secondWork);

    // Preparing can change an instance's latency.
    refreshLatency();
}

void StereoAdapter::releaseResources()
{
    first->releaseResources();

    if (second != nullptr)
        second->releaseResources();
}

void StereoAdapter::reset()
{
    first->reset();

    if (second != nullptr)
        second->reset();
}

void StereoAdapter::setNonRealtime (bool isNonRealtime) noexcept
{
    juce::AudioPluginInstance::setNonRealtime (isNonRealtime);
    first->setNonRealtime (isNonRealtime);

    if (second != nullptr)
        second->setNonRealtime (isNonRealtime);
}

void StereoAdapter::setPlayHead (juce::AudioPlayHead* newPlayHead)
{
    juce::AudioPluginInstance::setPlayHead (newPlayHead);
    first->setPlayHead (newPlayHead);

    if (second != nullptr)
        second->setPlayHead (newPlayHead);
}

void StereoAdapter::render (juce::AudioPluginInstance& instance, juce::AudioBuffer<float>& work,
                            const float* left, const float* right, int numSamples, juce::MidiBuffer& midi) noexcept
{
    // A view over work's own channels with no allocation; clearing it first leaves extra input
    // channels silent and drops samples from the previous part.
    juce::AudioBuffer<float> view (work.getArrayOfWritePointers(), work.getNumChannels(), numSamples);
    view.clear();

    const int inputs = mainChannels (instance, true);

    if (inputs == 1)
    {
        if (right == nullptr)
        {
            view.copyFrom (0, 0, left, numSamples);
        }
        else
        {
            // A signal of 1.0 on both sides gives 0.5 + 0.5 = 1.0, so its level is kept.
            view.copyFrom (0, 0, left, numSamples, 0.5f);
            view.addFrom (0, 0, right, numSamples, 0.5f);
        }
    }
    else if (inputs >= 2)
    {
        view.copyFrom (0, 0, left, numSamples);
        // A mono source feeds both inputs.
        view.copyFrom (1, 0, right != nullptr ? right : left, numSamples);
    }

    instance.processBlock (view, midi);
}

void StereoAdapter::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // With fewer than two channels, or before prepareToPlay, the block is silenced.
    if (buffer.getNumChannels() < 2 || firstWork.getNumSamples() == 0)
    {
        buffer.clear();
        return;
    }

    auto* left = buffer.getWritePointer (0);
    auto* right = buffer.getWritePointer (1);
    // Parts have the prepared size. For example, a 1000-sample block prepared at 256 plays as 256,
    // 256, 256 and 232.
    const int chunk = firstWork.getNumSamples();

    // A block longer than the prepared size is played in prepared-size parts.
    for (int pos = 0; pos < buffer.getNumSamples(); pos += chunk)
    {
        const int len = juce::jmin (chunk, buffer.getNumSamples() - pos);

        if (second != nullptr)
        {
            render (*first, firstWork, left + pos, nullptr, len, midi);
            render (*second, secondWork, right + pos, nullptr, len, midi);
            // Outputs are written back only after both renders have copied their inputs from the
            // buffer, so the left side's input is intact when the second render reads the right.
            juce::FloatVectorOperations::copy (left + pos, firstWork.getReadPointer (0), len);
            juce::FloatVectorOperations::copy (right + pos, secondWork.getReadPointer (0), len);
            continue;
        }

        render (*first, firstWork, left + pos, right + pos, len, midi);

        // Only the first instance's outputs are checked here; this path runs only without a second
        // instance.
        const int outputs = mainChannels (*first, false);

        if (outputs == 0)
        {
            juce::FloatVectorOperations::clear (left + pos, len);
            juce::FloatVectorOperations::clear (right + pos, len);
            continue;
        }

        juce::FloatVectorOperations::copy (left + pos, firstWork.getReadPointer (0), len);
        // A single output channel is heard on both sides.
        juce::FloatVectorOperations::copy (right + pos, firstWork.getReadPointer (outputs >= 2 ? 1 : 0), len);
    }

    // Channels beyond the stereo pair are cleared over the whole block.
    for (int c = 2; c < buffer.getNumChannels(); ++c)
        buffer.clear (c, 0, buffer.getNumSamples());
}

double StereoAdapter::getTailLengthSeconds() const
{
    const double tail = first->getTailLengthSeconds();
    return second != nullptr ? juce::jmax (tail, second->getTailLengthSeconds()) : tail;
}

void StereoAdapter::refreshLatency()
{
    int latency = first->getLatencySamples();

    if (second != nullptr)
        latency = juce::jmax (latency, second->getLatencySamples());

    // Setting the latency only when it differs avoids sending listeners a notice when nothing
    // changed.
    if (latency != getLatencySamples())
        setLatencySamples (latency);
}

// clang-format off
bool StereoAdapter::acceptsMidi() const                  { return first->acceptsMidi(); }
bool StereoAdapter::producesMidi() const                 { return first->producesMidi(); }
bool StereoAdapter::hasEditor() const                    { return first->hasEditor(); }
int StereoAdapter::getNumPrograms()                      { return first->getNumPrograms(); }
int StereoAdapter::getCurrentProgram()                   { return first->getCurrentProgram(); }
const juce::String StereoAdapter::getProgramName (int i) { return first->getProgramName (i); }
// clang-format on

juce::AudioProcessorEditor* StereoAdapter::createEditor()
{
    // The editor belongs to the first instance; the second follows it through
    // the parameter notices.
    return first->createEditorIfNeeded();
}

void StereoAdapter::setCurrentProgram (int index)
{
    // Both instances get the program, so the two sides stay matched.
    first->setCurrentProgram (index);

    if (second != nullptr)
        second->setCurrentProgram (index);
}

void StereoAdapter::changeProgramName (int index, const juce::String& newName)
{
    first->changeProgramName (index, newName);
}

void StereoAdapter::getStateInformation (juce::MemoryBlock& destData)
{
    // Only the first instance's state is saved.
    first->getStateInformation (destData);
}

void StereoAdapter::setStateInformation (const void* data, int sizeInBytes)
{
    first->setStateInformation (data, sizeInBytes);

    // The second instance loads the same state, so it starts out matching the first.
    if (second != nullptr)
        second->setStateInformation (data, sizeInBytes);

    refreshLatency();
}

void StereoAdapter::audioProcessorParameterChanged (juce::AudioProcessor* processor, int index, float newValue)
{
    // Only the first instance's changes are copied. Notices from the second are ignored, so its
    // own setValue does not echo back.
    if (processor != first.get() || second == nullptr)
        return;

    const auto& parameters = second->getParameters();

    // The index is checked against the second instance's parameter list, and equal values are
    // skipped to avoid redundant sets.
    if (juce::isPositiveAndBelow (index, parameters.size()))
        if (auto* parameter = parameters[index]; parameter->getValue() != newValue)
            parameter->setValue (newValue);
}

void StereoAdapter::audioProcessorChanged (juce::AudioProcessor*, const juce::AudioProcessorListener::ChangeDetails& details)
{
    // A latency change in either instance updates the adapter's latency.
    if (details.latencyChanged)
        refreshLatency();
}
