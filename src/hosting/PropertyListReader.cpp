/*
 * Holds the limits and code-point helpers that the XML and binary readers share. Each reader
 * spends one value budget that never refills.
 */
#include "hosting/PropertyListReader.h"

bool PropertyListReader::enterValue (int depth) noexcept
{
    // Depth is checked first, so a refused depth does not spend a value. With maximumValues at
    // 262144, the 262145th call returns false.
    return depth <= maximumDepth && --valuesLeft >= 0;
}

bool PropertyListReader::isValidCodePoint (juce::uint32 c) noexcept
{
    // Accepts U+0001 to U+10FFFF except the surrogate range D800 to DFFF.
    return c > 0 && c <= 0x10ffff && (c < 0xd800 || c > 0xdfff);
}

// Encodes one code point as UTF-8 in 1 to 4 bytes; U+00E9 gives 0xc3 0xa9. Callers only pass code
// points that pass isValidCodePoint, or U+FFFD.
void PropertyListReader::appendUtf8 (std::string& out, juce::uint32 codePoint)
{
    if (codePoint < 0x80)
    {
        out += (char) codePoint;
    }
    else if (codePoint < 0x800)
    {
        out += (char) (0xc0 | (codePoint >> 6));
        out += (char) (0x80 | (codePoint & 0x3f));
    }
    else if (codePoint < 0x10000)
    {
        out += (char) (0xe0 | (codePoint >> 12));
        out += (char) (0x80 | ((codePoint >> 6) & 0x3f));
        out += (char) (0x80 | (codePoint & 0x3f));
    }
    else
    {
        out += (char) (0xf0 | (codePoint >> 18));
        out += (char) (0x80 | ((codePoint >> 12) & 0x3f));
        out += (char) (0x80 | ((codePoint >> 6) & 0x3f));
        out += (char) (0x80 | (codePoint & 0x3f));
    }
}
