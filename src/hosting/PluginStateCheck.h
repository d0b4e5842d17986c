#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** Plug-in state from a sound, checked before a plug-in format reads it.

    The formats hand the bytes to readers that trust them: JUCE's VST3 host
    reads its state through JUCE's XML reader (and a JUCE-built plug-in reads
    its own through another copy of it), and JUCE's LV2 host gives the text
    to the Turtle reader bundled with it. Both recurse once per level and
    walk malformed UTF-8 past its end. What VELLIX can recognise of these is
    checked the way UntrustedText checks files; anything else is left to the
    plug-in, as before. */
class PluginStateCheck
{
public:
    /** Empty when the format may be given the state; otherwise why not. */
    static juce::String refusal (const juce::PluginDescription& description, const juce::MemoryBlock& state);

    static constexpr const char* refusedMessage = "The sound's plug-in state is damaged";
};
