#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>

/** One message on the control channel between VELLIX and a plug-in host
    child: a kind and a sequence of fields, written and read in the same
    order by both sides.

    On the wire a message is a 32-bit length followed by that many bytes.
    Whatever comes from the other side is bounded before use: the length
    against a cap, every field against the bytes left, every number and
    text against what the caller allows. A reader that meets anything else
    fails, and stays failed, so one check at the end of a message covers
    all its fields. */
class ControlMessage
{
public:
    enum class Kind : std::uint8_t
    {
        load = 1,
        supports,
        prepare,
        release,
        getState,
        setState,
        programName,
        setProgram,
        renameProgram,
        reset,
        nonRealtime,
        adaptToStereo,
        showEditor,
        hideEditor,
        closeRequested, // child to parent, unasked
        changed,        // child to parent, unasked: the plug-in reported a change of its state
        answer,
        failed,
    };

    /** A state may be this large; every other message is far smaller. */
    static constexpr std::uint32_t maximumSize = 80u * 1024u * 1024u;

    explicit ControlMessage (Kind kind);

    /** Reads a message's bytes (without the length); null when they do not
        start with a known kind. */
    static std::unique_ptr<ControlMessage> fromBytes (const void* data, size_t size);

    Kind kind() const noexcept { return messageKind; }

    //==============================================================================
    ControlMessage& addInt (int value);
    ControlMessage& addDouble (double value);
    ControlMessage& addBool (bool value);
    ControlMessage& addText (const juce::String& text);
    ControlMessage& addBlock (const void* data, size_t size);
    ControlMessage& addBlock (const juce::MemoryBlock& block) { return addBlock (block.getData(), block.getSize()); }

    /** A bus layout: per bus its channel types (none for a disabled bus). */
    ControlMessage& addChannelSet (const juce::AudioChannelSet& set);
    ControlMessage& addLayout (const juce::AudioProcessor::BusesLayout& layout);

    /** The length and the bytes, as they are written to the channel. */
    juce::MemoryBlock frame() const;

    //==============================================================================
    /** An int in [minimum, maximum]. */
    int readInt (int minimum, int maximum);

    /** A finite double in [minimum, maximum]. */
    double readDouble (double minimum, double maximum);

    bool readBool();

    /** Valid UTF-8 of at most maximumBytes. */
    juce::String readText (size_t maximumBytes);

    /** At most maximumBytes. */
    juce::MemoryBlock readBlock (size_t maximumBytes);

    /** At most maximumBuses buses of at most maximumBusChannels channels each. */
    juce::AudioChannelSet readChannelSet();
    juce::AudioProcessor::BusesLayout readLayout();

    static constexpr int maximumBuses = 32;
    static constexpr int maximumBusChannels = 64;

    /** Whether every read so far found what it asked for. */
    bool isValid() const noexcept { return valid; }

    /** Whether every byte has been read, and validly. */
    bool isComplete() const noexcept { return valid && position == bytes.getSize(); }

private:
    bool take (void* destination, size_t size);

    Kind messageKind;
    juce::MemoryBlock bytes; // the fields, after the kind
    size_t position = 0;
    bool valid = true;
};
