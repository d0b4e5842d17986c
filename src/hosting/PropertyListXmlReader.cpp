/*
 * Parses an XML property list with one cursor, pos, over the byte buffer; each method leaves pos
 * just after what it used. read skips a UTF-8 byte order mark and leading markup, then takes
 * either a plist element holding one value or a bare value. readValue recurses through dict and
 * array elements. readTag reads one tag and skips its attributes. readText gathers character data,
 * decoding references and CDATA, and checks the result is UTF-8. Depth and value count are limited
 * by the shared base class.
 */
#include "hosting/PropertyListXmlReader.h"

#include <cstring>
#include <limits>

namespace
{
    bool isXmlSpace (char c) noexcept
    {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    }

    // Only ASCII letters, digits and _ : - . are taken as name characters.
    bool isNameCharacter (char c) noexcept
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '_' || c == ':' || c == '-' || c == '.';
    }

    /** Text from bytes that claim to be UTF-8; false when they are not. */
    bool utf8ToString (const std::string& bytes, juce::String& out)
    {
        if (bytes.empty())
        {
            out = {};
            return true;
        }

        // NUL bytes are refused as well as invalid UTF-8, so a NUL written literally in the text
        // is not accepted.
        if (std::memchr (bytes.data(), 0, bytes.size()) != nullptr
            || ! juce::CharPointer_UTF8::isValidString (bytes.data(), (int) bytes.size()))
            return false;

        out = juce::String::fromUTF8 (bytes.data(), (int) bytes.size());
        return true;
    }

    /** Decimal or 0x-hexadecimal, optionally signed, as written in XML lists.
        Values up to 2^64 - 1 are kept (wrapped into the signed type). */
    bool parseInteger (const juce::String& text, juce::int64& out)
    {
        auto s = text.trim();
        bool negative = false;

        if (s.startsWithChar ('-') || s.startsWithChar ('+'))
        {
            negative = s[0] == '-';
            s = s.substring (1);
        }

        int base = 10;

        if (s.startsWithIgnoreCase ("0x"))
        {
            base = 16;
            s = s.substring (2);
        }

        if (s.isEmpty())
            return false;

        juce::uint64 value = 0;

        for (auto p = s.getCharPointer(); ! p.isEmpty(); ++p)
        {
            const auto digit = juce::CharacterFunctions::getHexDigitValue (*p);

            // getHexDigitValue also accepts a to f, so checking against base refuses them in
            // decimal text.
            if (digit < 0 || digit >= base)
                return false;

            // Refuses before multiplying whenever value * base + digit would pass 2^64 - 1.
            if (value > (std::numeric_limits<juce::uint64>::max() - (juce::uint64) digit) / (juce::uint64) base)
                return false;

            value = value * (juce::uint64) base + (juce::uint64) digit;
        }

        if (negative)
        {
            // A negative value may reach 2^63, so "-9223372036854775808" is accepted.
            if (value > (juce::uint64) std::numeric_limits<juce::int64>::max() + 1)
                return false;

            out = (juce::int64) (0 - value);
            return true;
        }

        out = (juce::int64) value;
        return true;
    }

    // Accepts nan and infinity spellings in any case. Anything else must use only digits, signs,
    // points and exponent letters, with at least one digit, before getDoubleValue converts it.
    bool parseReal (const juce::String& text, double& out)
    {
        const auto s = text.trim();
        const auto lower = s.toLowerCase();

        // clang-format off
        if (lower == "nan")                                         { out = std::numeric_limits<double>::quiet_NaN(); return true; }
        if (lower == "inf" || lower == "infinity"
             || lower == "+inf" || lower == "+infinity")            { out = std::numeric_limits<double>::infinity(); return true; }
        if (lower == "-inf" || lower == "-infinity")                { out = -std::numeric_limits<double>::infinity(); return true; }
        // clang-format on

        if (s.isEmpty() || ! s.containsOnly ("0123456789+-.eE") || ! s.containsAnyOf ("0123456789"))
            return false;

        out = s.getDoubleValue();
        return true;
    }
}

//==============================================================================
bool PropertyListXmlReader::read (PropertyList& result)
{
    // These three bytes are the UTF-8 byte order mark.
    if (startsWith ("\xef\xbb\xbf"))
        pos += 3;

    if (! skipMarkup())
        return false;

    Tag tag;

    if (! readTag (tag) || tag.closing)
        return false;

    if (tag.name == "plist")
    {
        // A self-closing plist holds no value and is refused.
        if (tag.selfClosing || ! skipMarkup())
            return false;

        Tag valueTag;

        // Exactly one value must sit inside plist, followed only by markup and then </plist>.
        if (! readTag (valueTag) || valueTag.closing || ! readValue (valueTag, result, 0))
            return false;

        Tag end;

        if (! skipMarkup() || ! readTag (end) || ! end.closing || end.name != "plist")
            return false;
    }
    else if (! readValue (tag, result, 0))
    {
        return false;
    }

    // Only whitespace, comments, processing instructions or declarations may follow the value.
    return skipMarkup() && pos >= size;
}

bool PropertyListXmlReader::startsWith (const char* text) const noexcept
{
    const auto length = std::strlen (text);
    // pos never passes size, so size - pos cannot wrap.
    return size - pos >= length && std::memcmp (data + pos, text, length) == 0;
}

// Leaves pos just after the terminator. When the terminator is not found, pos ends at size and the
// result is false.
bool PropertyListXmlReader::skipPast (const char* terminator) noexcept
{
    const auto length = std::strlen (terminator);

    for (; pos < size; ++pos)
    {
        if (startsWith (terminator))
        {
            pos += length;
            return true;
        }
    }

    return false;
}

// Tracks quotes and brackets so that a '>' inside the internal subset or a quoted string does not
// end the declaration, as in <!DOCTYPE x [ <!ENTITY e "a>b"> ]>.
bool PropertyListXmlReader::skipDoctype() noexcept
{
    int brackets = 0;
    char quote = 0;

    for (; pos < size; ++pos)
    {
        const auto c = data[pos];

        // clang-format off
        if (quote != 0)                  { if (c == quote) quote = 0; }
        else if (c == '"' || c == '\'')  { quote = c; }
        else if (c == '[')               { ++brackets; }
        else if (c == ']')               { --brackets; }
        // clang-format on
        else if (c == '>' && brackets <= 0)
        {
            ++pos;
            return true;
        }
    }

    return false;
}

// Repeats until none of the skippable forms follows, leaving pos on the '<' of a real tag or at
// the end.
bool PropertyListXmlReader::skipMarkup() noexcept
{
    for (;;)
    {
        while (pos < size && isXmlSpace (data[pos]))
            ++pos;

        if (startsWith ("<!--"))
        {
            // Skipping the four opening characters first means the dashes of "<!--" cannot also
            // close the comment, so "<!-->" stays open.
            pos += 4;

            if (! skipPast ("-->"))
                return false;
        }
        else if (startsWith ("<?"))
        {
            if (! skipPast ("?>"))
                return false;
        }
        else if (startsWith ("<!DOCTYPE"))
        {
            if (! skipDoctype())
                return false;
        }
        else
        {
            return true;
        }
    }
}

// Reads the name, then skips attributes. A '/' makes the tag self-closing only when nothing but
// whitespace follows before '>'. In <a b/c>, the 'c' clears the flag, and a '/' inside quotes is
// ignored.
bool PropertyListXmlReader::readTag (Tag& tag)
{
    if (pos >= size || data[pos] != '<')
        return false;

    ++pos;
    // Resets the tag so nothing from an earlier tag carries over.
    tag = {};

    if (pos < size && data[pos] == '/')
    {
        tag.closing = true;
        ++pos;
    }

    while (pos < size && isNameCharacter (data[pos]))
        tag.name += data[pos++];

    if (tag.name.empty())
        return false;

    // Attributes carry nothing a value needs; skip them, quotes and all.
    char quote = 0;

    for (; pos < size; ++pos)
    {
        const auto c = data[pos];

        if (quote != 0)
        {
            if (c == quote)
                quote = 0;
        }
        else if (c == '"' || c == '\'')
        {
            quote = c;
        }
        else if (c == '<')
        {
            // A '<' outside quotes means the tag never closed, so the input is refused.
            return false;
        }
        else if (c == '>')
        {
            ++pos;
            // A tag that is both closing and self-closing, such as </x/>, is refused.
            return ! (tag.closing && tag.selfClosing);
        }
        else if (c == '/')
        {
            tag.selfClosing = true;
        }
        else if (! isXmlSpace (c))
        {
            tag.selfClosing = false;
        }
    }

    return false;
}

bool PropertyListXmlReader::readEntity (std::string& out)
{
    // Expects pos on '&'. The name may be at most 12 characters before ';'; anything longer or
    // unterminated is refused.
    const auto start = ++pos;

    while (pos < size && pos - start < 12 && data[pos] != ';')
        ++pos;

    if (pos >= size || data[pos] != ';')
        return false;

    const std::string name (data + start, pos - start);
    ++pos;

    if (name == "amp")
    {
        out += '&';
        return true;
    }
    if (name == "lt")
    {
        out += '<';
        return true;
    }
    if (name == "gt")
    {
        out += '>';
        return true;
    }
    if (name == "quot")
    {
        out += '"';
        return true;
    }
    if (name == "apos")
    {
        out += '\'';
        return true;
    }

    // Besides the five named references, only numeric ones are accepted: "&#65;" and "&#x41;" both
    // give 'A'.
    if (name.size() < 2 || name[0] != '#')
        return false;

    const bool hex = name[1] == 'x' || name[1] == 'X';
    const auto digits = name.substr (hex ? 2 : 1);

    if (digits.empty())
        return false;

    juce::uint32 codePoint = 0;

    for (auto c : digits)
    {
        const auto digit = juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (unsigned char) c);

        if (digit < 0 || digit >= (hex ? 16 : 10))
            return false;

        codePoint = codePoint * (hex ? 16u : 10u) + (juce::uint32) digit;

        // Checked after each digit, so codePoint never overflows however many digits follow;
        // leading zeros are fine.
        if (codePoint > 0x10ffff)
            return false;
    }

    // Zero and surrogates are refused here, so appendUtf8 only sees valid code points.
    if (! isValidCodePoint (codePoint))
        return false;

    appendUtf8 (out, codePoint);
    return true;
}

// Gathers raw bytes up to the closing tag. References are decoded to UTF-8 bytes, comments are
// dropped and CDATA is copied as written. Only then is the whole text checked as UTF-8.
bool PropertyListXmlReader::readText (const std::string& name, juce::String& result)
{
    std::string bytes;

    while (pos < size)
    {
        const auto c = data[pos];

        if (c == '&')
        {
            if (! readEntity (bytes))
                return false;
        }
        else if (c != '<')
        {
            bytes += c;
            ++pos;
        }
        else if (startsWith ("<!--"))
        {
            pos += 4;

            if (! skipPast ("-->"))
                return false;
        }
        else if (startsWith ("<![CDATA["))
        {
            pos += 9;
            const auto start = pos;

            if (! skipPast ("]]>"))
                return false;

            // pos is past "]]>", so the three terminator bytes are left out of the copy.
            bytes.append (data + start, pos - 3 - start);
        }
        else
        {
            Tag end;

            // Any tag other than the matching close tag, including a nested element, refuses the
            // value.
            if (! readTag (end) || ! end.closing || end.name != name)
                return false;

            return utf8ToString (bytes, result);
        }
    }

    return false;
}

bool PropertyListXmlReader::readContent (const Tag& tag, juce::String& result)
{
    // A self-closing element such as <string/> has empty content.
    if (tag.selfClosing)
    {
        result = {};
        return true;
    }

    return readText (tag.name, result);
}

bool PropertyListXmlReader::readValue (const Tag& tag, PropertyList& out, int depth)
{
    // Counts this value against the shared depth and value limits before anything is read.
    if (! enterValue (depth))
        return false;

    const auto& name = tag.name;

    if (name == "dict" || name == "array")
    {
        out = name == "dict" ? PropertyList::makeDictionary() : PropertyList::makeArray();

        if (tag.selfClosing)
            return true;

        for (;;)
        {
            if (! skipMarkup())
                return false;

            Tag next;

            if (! readTag (next))
                return false;

            // The closing tag must match the container, so <array></dict> is refused.
            if (next.closing)
                return next.name == name;

            juce::String key;

            if (out.isDictionary())
            {
                // In a dictionary each entry is a key element followed by its value element. The
                // tag after the key is read into next, and a closing tag there refuses the list.
                if (next.name != "key" || ! readContent (next, key) || ! skipMarkup() || ! readTag (next) || next.closing)
                    return false;
            }

            PropertyList element;

            if (! readValue (next, element, depth + 1))
                return false;

            if (out.isDictionary())
                out.set (key, std::move (element));
            else
                out.add (std::move (element));
        }
    }

    // Every scalar element reads its content the same way; only its interpretation differs below.
    juce::String content;

    if (! readContent (tag, content))
        return false;

    if (name == "string")
    {
        // String content is kept as is, with no trimming, unlike the other kinds.
        out = PropertyList::makeString (content);
        return true;
    }

    if (name == "integer")
    {
        juce::int64 value = 0;

        if (! parseInteger (content, value))
            return false;

        out = PropertyList::makeInteger (value);
        return true;
    }

    if (name == "real")
    {
        double value = 0.0;

        if (! parseReal (content, value))
            return false;

        out = PropertyList::makeReal (value);
        return true;
    }

    if (name == "true" || name == "false")
    {
        // true and false may contain only whitespace.
        if (content.trim().isNotEmpty())
            return false;

        out = PropertyList::makeBoolean (name == "true");
        return true;
    }

    if (name == "date")
    {
        // The date text is kept trimmed but not checked.
        out = PropertyList::makeDate (content.trim());
        return true;
    }

    if (name == "data")
    {
        juce::MemoryOutputStream decoded;

        // Whitespace is removed before decoding, so base64 may be wrapped across lines.
        if (! juce::Base64::convertFromBase64 (decoded, content.removeCharacters (" \t\r\n")))
            return false;

        out = PropertyList::makeData (decoded.getMemoryBlock());
        return true;
    }

    // Any other element name makes the list unreadable.
    return false;
}
