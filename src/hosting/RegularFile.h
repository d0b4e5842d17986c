#pragma once

#include <juce_core/juce_core.h>

/** Reading files whose names come from folders anyone can write to (sounds,
    indexes, settings, caches). Only a regular file is read: a FIFO would
    block the reading thread until some other program wrote to it, a device
    may never end, and a socket cannot be opened at all. The file is opened
    without waiting and checked again once open, so nothing swapped in after
    the first look can block either. */
class RegularFile
{
public:
    /** True when the path (links followed) names a regular file. */
    static bool isRegular (const juce::File& file);

    /** The whole file when it is a regular file of at most maxBytes bytes;
        a failure saying why (and an empty block) otherwise or when reading
        fails. */
    static juce::Result read (const juce::File& file, juce::int64 maxBytes, juce::MemoryBlock& result);
};
