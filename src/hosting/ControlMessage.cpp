/*
 * Builds a message from a kind byte and a payload of chained add calls, and reads the payload back
 * with read calls in the same order. frame() gives the wire form, and fromBytes rebuilds a message
 * from one frame's bytes without its length prefix. Reading advances a position. The first failed
 * read clears valid, after which every read fails and returns its fallback, so a caller can read
 * every field and check validity once. Values are stored in host byte order.
 */
#include "hosting/ControlMessage.h"

#include <cmath>
#include <cstring>

ControlMessage::ControlMessage (Kind kind) : messageKind (kind)
{
}

std::unique_ptr<ControlMessage> ControlMessage::fromBytes (const void* data, size_t size)
{
    if (size < 1 || size > maximumSize)
        return nullptr;

    const auto first = static_cast<const std::uint8_t*> (data)[0];

    // Any first byte outside the range from load to failed is refused.
    if (first < (std::uint8_t) Kind::load || first > (std::uint8_t) Kind::failed)
        return nullptr;

    auto message = std::make_unique<ControlMessage> ((Kind) first);
    // The stored payload excludes the kind byte.
    message->bytes.append (static_cast<const char*> (data) + 1, size - 1);
    return message;
}

ControlMessage& ControlMessage::addInt (int value)
{
    const auto word = (std::int32_t) value;
    bytes.append (&word, sizeof (word));
    return *this;
}

ControlMessage& ControlMessage::addDouble (double value)
{
    bytes.append (&value, sizeof (value));
    return *this;
}

ControlMessage& ControlMessage::addBool (bool value)
{
    const std::uint8_t byte = value ? 1 : 0;
    bytes.append (&byte, 1);
    return *this;
}

ControlMessage& ControlMessage::addText (const juce::String& text)
{
    return addBlock (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

ControlMessage& ControlMessage::addBlock (const void* data, size_t size)
{
    const auto length = (std::uint32_t) size;
    // Blocks and text carry a 32-bit length before their bytes; an empty block is just the length
    // 0.
    bytes.append (&length, sizeof (length));

    if (size > 0)
        bytes.append (data, size);

    return *this;
}

juce::MemoryBlock ControlMessage::frame() const
{
    // The length counts the kind byte: a message with one addInt has a 4-byte payload, so length
    // is 5 and the frame is 9 bytes.
    const auto length = (std::uint32_t) (bytes.getSize() + 1);
    const auto kind = (std::uint8_t) messageKind;
    juce::MemoryBlock result;
    result.append (&length, sizeof (length));
    result.append (&kind, 1);
    result.append (bytes.getData(), bytes.getSize());
    return result;
}

bool ControlMessage::take (void* destination, size_t size)
{
    // The subtraction cannot wrap, because position only advances past bytes that were checked to
    // be there.
    if (! valid || bytes.getSize() - position < size)
        return valid = false;

    std::memcpy (destination, static_cast<const char*> (bytes.getData()) + position, size);
    position += size;
    return true;
}

int ControlMessage::readInt (int minimum, int maximum)
{
    std::int32_t value = 0;

    // Any value outside the given bounds invalidates the message and returns minimum.
    if (! take (&value, sizeof (value)) || value < minimum || value > maximum)
    {
        valid = false;
        return minimum;
    }

    return (int) value;
}

double ControlMessage::readDouble (double minimum, double maximum)
{
    double value = 0.0;

    if (! take (&value, sizeof (value)) || ! std::isfinite (value) || value < minimum || value > maximum)
    {
        valid = false;
        return minimum;
    }

    return value;
}

bool ControlMessage::readBool()
{
    std::uint8_t value = 0;

    // Only 0 or 1 is accepted as a bool.
    if (! take (&value, 1) || value > 1)
        valid = false;

    return value == 1;
}

juce::MemoryBlock ControlMessage::readBlock (size_t maximumBytes)
{
    std::uint32_t length = 0;

    // The length is checked against the caller's cap and against the bytes left before anything is
    // copied.
    if (! take (&length, sizeof (length)) || length > maximumBytes || bytes.getSize() - position < length)
    {
        valid = false;
        return {};
    }

    juce::MemoryBlock block (static_cast<const char*> (bytes.getData()) + position, length);
    position += length;
    return block;
}

juce::String ControlMessage::readText (size_t maximumBytes)
{
    const auto block = readBlock (maximumBytes);

    if (! valid)
        return {};

    const auto* text = static_cast<const char*> (block.getData());

    // Bytes that are not valid UTF-8 invalidate the message.
    if (! juce::CharPointer_UTF8::isValidString (text, (int) block.getSize()))
    {
        valid = false;
        return {};
    }

    return juce::String::fromUTF8 (text, (int) block.getSize());
}

ControlMessage& ControlMessage::addChannelSet (const juce::AudioChannelSet& set)
{
    const auto types = set.getChannelTypes();
    addInt (types.size());

    for (auto type : types)
        addInt ((int) type);

    return *this;
}

ControlMessage& ControlMessage::addLayout (const juce::AudioProcessor::BusesLayout& layout)
{
    for (const auto* buses : { &layout.inputBuses, &layout.outputBuses })
    {
        addInt (buses->size());

        for (const auto& set : *buses)
            addChannelSet (set);
    }

    return *this;
}

juce::AudioChannelSet ControlMessage::readChannelSet()
{
    const int count = readInt (0, maximumBusChannels);
    juce::Array<juce::AudioChannelSet::ChannelType> types;

    // The loop stops at the first failed read.
    for (int i = 0; i < count && valid; ++i)
        types.add ((juce::AudioChannelSet::ChannelType) readInt (0, 1023));

    return valid ? juce::AudioChannelSet::channelSetWithChannels (types) : juce::AudioChannelSet();
}

juce::AudioProcessor::BusesLayout ControlMessage::readLayout()
{
    juce::AudioProcessor::BusesLayout layout;

    // Inputs come before outputs, each as a bus count followed by its channel sets, matching
    // addLayout.
    for (auto* buses : { &layout.inputBuses, &layout.outputBuses })
    {
        const int count = readInt (0, maximumBuses);

        for (int i = 0; i < count && valid; ++i)
            buses->add (readChannelSet());
    }

    return layout;
}
