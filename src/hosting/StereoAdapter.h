#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

/** Plays an effect whose buses are not a plain stereo pair as the stereo
    effect an FX slot renders, so that the render needs no case of its own.

    - A mono effect (one channel in, one out) runs twice, one instance for
      each side. The second starts from the first's state and follows the
      first's parameters; the first is the one that is edited and saved.
    - One input channel gets the two sides summed at half gain each, so that
      a signal heard equally on both sides keeps its level.
    - One output channel is heard on both sides.
    - Further input channels (side-chains, extra ports) get silence and
      further output channels are dropped.

    The adapter reports the larger latency and tail of its instances. Its
    buffers are sized in prepareToPlay; processBlock neither allocates nor
    locks. */
class StereoAdapter : public juce::AudioPluginInstance,
                      private juce::AudioProcessorListener
{
public:
    /** Wraps `first`, whose buses are already negotiated; `second` is the
        right side's instance of a mono effect, or null. */
    StereoAdapter (std::unique_ptr<juce::AudioPluginInstance> first,
                   std::unique_ptr<juce::AudioPluginInstance> second);
    ~StereoAdapter() override;

    /** Whether this instance needs a second one for the right side. */
    static bool needsSecondInstance (const juce::AudioPluginInstance& instance);

    /** The instance whose editor and state stand for `instance`: the first
        of an adapter, or `instance` itself. */
    static juce::AudioPluginInstance& editedInstance (juce::AudioPluginInstance& instance);

    /** The instance that is edited and saved. */
    juce::AudioPluginInstance& edited() noexcept { return *first; }

    /** The right side's instance of a mono effect, or null. */
    juce::AudioPluginInstance* rightSide() noexcept { return second.get(); }

    //==============================================================================
    const juce::String getName() const override;
    void fillInPluginDescription (juce::PluginDescription& description) const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioPluginInstance::processBlock;
    void reset() override;
    void setNonRealtime (bool isNonRealtime) noexcept override;
    void setPlayHead (juce::AudioPlayHead* newPlayHead) override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

private:
    void audioProcessorParameterChanged (juce::AudioProcessor* processor, int index, float newValue) override;
    void audioProcessorChanged (juce::AudioProcessor* processor, const juce::AudioProcessorListener::ChangeDetails& details) override;

    /** The larger latency of the instances becomes the adapter's own. */
    void refreshLatency();

    /** Feeds `numSamples` of the left and right side to `instance` through
        `work`, and leaves its main output in `work`'s first channels. */
    static void render (juce::AudioPluginInstance& instance, juce::AudioBuffer<float>& work,
                        const float* left, const float* right, int numSamples, juce::MidiBuffer& midi) noexcept;

    std::unique_ptr<juce::AudioPluginInstance> first, second;
    juce::AudioBuffer<float> firstWork, secondWork;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StereoAdapter)
};
