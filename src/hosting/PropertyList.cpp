/*
 * Reads property lists and holds one parsed value each. readFile reads at most maximumFileSize
 * bytes through RegularFile, and parse sends them to the binary or the XML reader by their first
 * bytes. A value is a tagged union: kind decides which of text, integer, real, bytes, keys and
 * elements means anything, and booleans live in integer as 1 or 0. A dictionary keeps keys and
 * elements side by side, appended together by set, so keys[i] names elements[i].
 */
#include "hosting/PropertyList.h"
#include "hosting/PropertyListBinaryReader.h"
#include "hosting/PropertyListXmlReader.h"
#include "hosting/RegularFile.h"

#include <cmath>
#include <cstring>

namespace
{
    const PropertyList& missingValue()
    {
        // One shared missing value lets operator[] return a reference for any absent key or
        // non-dictionary; it is built on first use.
        static const PropertyList missing;
        return missing;
    }
}

//==============================================================================
PropertyList PropertyList::readFile (const juce::File& file)
{
    juce::MemoryBlock bytes;

    // An empty file counts as unreadable, like a missing or oversized one.
    if (! RegularFile::read (file, maximumFileSize, bytes) || bytes.isEmpty())
        return {};

    return parse (bytes.getData(), bytes.getSize());
}

PropertyList PropertyList::parse (const void* data, size_t size)
{
    PropertyList result;

    if (data == nullptr || size == 0)
        return result;

    // Only bytes starting "bplist" go to the binary reader; anything else, including input shorter
    // than six bytes, goes to the XML reader.
    const bool ok = size >= 6 && std::memcmp (data, "bplist", 6) == 0
        ? PropertyListBinaryReader (static_cast<const juce::uint8*> (data), size).read (result)
        : PropertyListXmlReader (static_cast<const char*> (data), size).read (result);

    // Returning a fresh value drops whatever the reader had filled in before it failed, so a list
    // is never half-read.
    if (! ok)
        return {};

    return result;
}

const PropertyList& PropertyList::operator[] (const juce::String& key) const
{
    // The last of several equal keys wins, as it would when a dictionary is
    // filled in file order.
    if (kind == Kind::dictionary)
        for (auto i = keys.size(); --i >= 0;)
            if (keys[i] == key)
                return elements[(size_t) i];

    return missingValue();
}

juce::uint32 PropertyList::getUnsignedValue() const noexcept
{
    switch (kind)
    {
        case Kind::integer:
        case Kind::boolean:
            // Going through uint64 keeps the low 32 bits: -1 becomes 4294967295 and 4294967301
            // (2^32 + 5) becomes 5.
            return (juce::uint32) (juce::uint64) integer;

        case Kind::real:
        {
            if (std::isnan (real))
                return 0;

            // Clamping keeps the double inside int64's range before the conversion; 1e20 becomes
            // 9.2e18, and -1.5 truncates to -1, then wraps to 4294967295.
            const auto clamped = juce::jlimit (-9.2e18, 9.2e18, real);
            return (juce::uint32) (juce::uint64) (juce::int64) clamped;
        }

        case Kind::missing:
        case Kind::dictionary:
        case Kind::array:
        case Kind::string:
        case Kind::date:
        case Kind::data:
            break;
    }

    return 0;
}

juce::String PropertyList::getText() const
{
    switch (kind)
    {
        case Kind::string:
        case Kind::date:
            return text;

        // clang-format off
        case Kind::integer:   return juce::String (integer);
        case Kind::real:      return juce::String (real);
        case Kind::boolean:   return integer != 0 ? "1" : "0";
        // Bytes print as hex without separators, so 0x01 0xff gives "<01ff>".
        case Kind::data:      return "<" + juce::String::toHexString (bytes.getData(), (int) bytes.getSize(), 0) + ">";
            // clang-format on

        case Kind::array:
        {
            juce::StringArray parts;

            for (const auto& element : elements)
                parts.add (element.getText());

            return "(" + parts.joinIntoString (", ") + ")";
        }

        case Kind::dictionary:
        {
            juce::StringArray parts;

            // A dictionary with a = 1 and b = [x, y] gives "{a = 1; b = (x, y);}", duplicates
            // shown in insertion order.
            for (int i = 0; i < keys.size(); ++i)
                parts.add (keys[i] + " = " + elements[(size_t) i].getText() + ";");

            return "{" + parts.joinIntoString (" ") + "}";
        }

        case Kind::missing:
            break;
    }

    return {};
}

//==============================================================================
PropertyList PropertyList::makeString (const juce::String& value)
{
    PropertyList result;
    result.kind = Kind::string;
    result.text = value;
    return result;
}

PropertyList PropertyList::makeInteger (juce::int64 value)
{
    PropertyList result;
    result.kind = Kind::integer;
    result.integer = value;
    return result;
}

PropertyList PropertyList::makeReal (double value)
{
    PropertyList result;
    result.kind = Kind::real;
    result.real = value;
    return result;
}

PropertyList PropertyList::makeBoolean (bool value)
{
    PropertyList result;
    result.kind = Kind::boolean;
    result.integer = value ? 1 : 0;
    return result;
}

PropertyList PropertyList::makeDate (const juce::String& value)
{
    PropertyList result;
    result.kind = Kind::date;
    result.text = value;
    return result;
}

PropertyList PropertyList::makeData (const juce::MemoryBlock& value)
{
    PropertyList result;
    result.kind = Kind::data;
    result.bytes = value;
    return result;
}

PropertyList PropertyList::makeArray()
{
    PropertyList result;
    result.kind = Kind::array;
    return result;
}

PropertyList PropertyList::makeDictionary()
{
    PropertyList result;
    result.kind = Kind::dictionary;
    return result;
}

void PropertyList::add (PropertyList element)
{
    // Adding to anything but an array is ignored without notice, as set is for non-dictionaries.
    if (kind == Kind::array)
        elements.push_back (std::move (element));
}

void PropertyList::set (const juce::String& key, PropertyList value)
{
    // Equal keys are kept; lookups take the last. Replacing here would make
    // reading a large dictionary quadratic.
    if (kind != Kind::dictionary)
        return;

    keys.add (key);
    elements.push_back (std::move (value));
}
