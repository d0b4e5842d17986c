#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** A plug-in that answers a host as little as a plug-in can: it renders
    silence, takes and makes no MIDI, has no editor and no tail, one unnamed
    program and an empty state, and describes itself by its name and its
    channel counts. The test plug-ins and benchmark nodes derive from it and
    override only where they differ, so that what a test plug-in does is what
    its own class says. */
class SilentPlugin : public juce::AudioPluginInstance
{
public:
    SilentPlugin (const BusesProperties& buses, const juce::String& name);

    void fillInPluginDescription (juce::PluginDescription& description) const override;
    const juce::String getName() const override;

    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    using juce::AudioPluginInstance::processBlock;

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

    void getStateInformation (juce::MemoryBlock& destination) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

private:
    const juce::String pluginName;
};
