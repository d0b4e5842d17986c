#pragma once

#include "hosting/PropertyList.h"
#include "hosting/PropertyListReader.h"

#include <vector>

/** Reads a property list in its binary encoding ("bplist00"): a trailer that
    locates the offset table, and objects that refer to each other by index.
    Every offset, count and reference is checked against the bytes; a cycle
    of references, more text than the budget allows or an unknown object
    makes the whole list unreadable. */
class PropertyListBinaryReader : private PropertyListReader
{
public:
    PropertyListBinaryReader (const juce::uint8* bytes, size_t numBytes) : data (bytes), size (numBytes) {}

    /** The list's value; false when the bytes are not a readable list. */
    bool read (PropertyList& result);

private:
    // Strings and data of all objects together, counted once per place
    // they are referenced from.
    static constexpr juce::uint64 maximumTextBytes = 64 * 1024 * 1024;

    const juce::uint8* data;
    size_t size;
    juce::uint64 offsetSize = 0, refSize = 0, offsetTable = 0, objectCount = 0;
    std::vector<bool> onPath;
    juce::uint64 textBytesLeft = maximumTextBytes;

    static juce::uint64 bigEndian (const juce::uint8* p, size_t numBytes) noexcept;

    /** Whether [start, start + count * unit) lies inside the object area. */
    bool fits (juce::uint64 start, juce::uint64 count, juce::uint64 unit) const noexcept;

    bool readRef (juce::uint64 at, juce::uint64& ref) const noexcept;

    /** A length: the low nibble, or an integer object after the marker. */
    bool readCount (juce::uint64 offset, juce::uint64& count, juce::uint64& next) const noexcept;

    bool readObject (juce::uint64 ref, PropertyList& out, int depth);

    double realAt (juce::uint64 at, juce::uint64 numBytes) const noexcept;

    static juce::String asciiText (const juce::uint8* p, size_t count);

    static juce::String utf16Text (const juce::uint8* p, size_t count);
};
