/*
 * Implements SilentPlugin's answers: the constructor keeps the name, and every override except
 * fillInPluginDescription is a fixed constant, does nothing, or clears the buffer.
 * fillInPluginDescription sets only the names and channel counts, leaving every other field to the
 * caller or to a subclass such as InProcessPlugin, which calls it first and then adds the format,
 * category and identifiers.
 */
#include "support/SilentPlugin.h"

SilentPlugin::SilentPlugin (const BusesProperties& buses, const juce::String& name)
    : juce::AudioPluginInstance (buses),
      pluginName (name)
{
}

void SilentPlugin::fillInPluginDescription (juce::PluginDescription& description) const
{
    description.name = pluginName;
    description.descriptiveName = pluginName;
    // The counts are read from the current bus layout, so a description filled after a layout
    // change reflects the new one.
    description.numInputChannels = getTotalNumInputChannels();
    description.numOutputChannels = getTotalNumOutputChannels();
}

// clang-format off
const juce::String SilentPlugin::getName() const                            { return pluginName; }
void SilentPlugin::prepareToPlay (double, int)                              {}
void SilentPlugin::releaseResources()                                       {}
// Clearing silences the output and discards whatever input the buffer carried; the MIDI buffer is
// left as it came.
void SilentPlugin::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) { buffer.clear(); }
double SilentPlugin::getTailLengthSeconds() const                           { return 0.0; }
bool SilentPlugin::acceptsMidi() const                                      { return false; }
bool SilentPlugin::producesMidi() const                                     { return false; }
juce::AudioProcessorEditor* SilentPlugin::createEditor()                    { return nullptr; }
bool SilentPlugin::hasEditor() const                                        { return false; }
// One program at index 0, matching getCurrentProgram; requests to change or rename it are ignored.
int SilentPlugin::getNumPrograms()                                          { return 1; }
int SilentPlugin::getCurrentProgram()                                       { return 0; }
void SilentPlugin::setCurrentProgram (int)                                  {}
const juce::String SilentPlugin::getProgramName (int)                       { return {}; }
void SilentPlugin::changeProgramName (int, const juce::String&)             {}
// Nothing is written and any state given is ignored, so saving and restoring carries nothing over.
void SilentPlugin::getStateInformation (juce::MemoryBlock&)                 {}
void SilentPlugin::setStateInformation (const void*, int)                   {}
// clang-format on
