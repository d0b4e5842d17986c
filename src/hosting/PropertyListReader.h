#pragma once

#include <juce_core/juce_core.h>

#include <string>

/** What the XML and the binary property-list readers share: the limits that
    keep untrusted input from costing more than any bundle's Info.plist could,
    and the code-point helpers both encodings need. */
class PropertyListReader
{
protected:
    // Nesting deeper than this is refused: it keeps the recursive readers'
    // stack use small whatever the input says.
    static constexpr int maximumDepth = 256;

    // A binary list may reference one object from many places; building a
    // tree from it could otherwise multiply a small file into a huge one.
    static constexpr int maximumValues = 1 << 18;

    /** Counts one more value read at `depth`; false once the input nests
        deeper or holds more values than the limits allow. */
    bool enterValue (int depth) noexcept;

    static bool isValidCodePoint (juce::uint32 c) noexcept;

    static void appendUtf8 (std::string& out, juce::uint32 codePoint);

private:
    int valuesLeft = maximumValues;
};
