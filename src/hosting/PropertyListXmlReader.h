#pragma once

#include "hosting/PropertyList.h"
#include "hosting/PropertyListReader.h"

#include <string>

/** Reads a property list in its XML encoding: the plist element (or a bare
    value) with dict, array, key, string, integer, real, true, false, date
    and data elements. Markup it does not need (comments, processing
    instructions, a document type declaration, attributes) is skipped; any
    other element, a malformed tag or reference, text that is not UTF-8 or
    anything after the value makes the whole list unreadable. */
class PropertyListXmlReader : private PropertyListReader
{
public:
    PropertyListXmlReader (const char* bytes, size_t numBytes) : data (bytes), size (numBytes) {}

    /** The list's value; false when the bytes are not a readable list. */
    bool read (PropertyList& result);

private:
    struct Tag
    {
        std::string name;
        bool closing = false;
        bool selfClosing = false;
    };

    const char* data;
    size_t size;
    size_t pos = 0;

    bool startsWith (const char* text) const noexcept;

    bool skipPast (const char* terminator) noexcept;

    /** A document type declaration, including an internal subset in brackets. */
    bool skipDoctype() noexcept;

    /** Whitespace, comments, processing instructions and declarations. */
    bool skipMarkup() noexcept;

    bool readTag (Tag& tag);

    bool readEntity (std::string& out);

    /** Character data up to the closing tag of `name`. */
    bool readText (const std::string& name, juce::String& result);

    bool readContent (const Tag& tag, juce::String& result);

    bool readValue (const Tag& tag, PropertyList& out, int depth);
};
