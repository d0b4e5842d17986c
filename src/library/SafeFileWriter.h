#pragma once

#include <juce_core/juce_core.h>

/** The one way VELLIX writes a file: sounds, the library index, settings,
    recovered sessions, the plug-in cache and the approved bundles.

    The bytes go to a hidden temporary file beside the target, which is
    flushed, checked and only then moved over the target. A failed or
    interrupted write (no permission, a full disk) leaves the previous file
    untouched and says what went wrong.

    JUCE's File::replaceWithData ignores a failed append and would move a
    truncated file into place, which must never happen to a saved sound. */
class SafeFileWriter
{
public:
    /** Replaces `target` as a whole with `numBytes` of `data`. */
    static juce::Result replace (const juce::File& target, const void* data, size_t numBytes);

    /** Replaces `target` as a whole with the text as UTF-8. */
    static juce::Result replace (const juce::File& target, const juce::String& text);
};
