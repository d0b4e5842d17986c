#include "hosting/UntrustedText.h"
#include "hosting/RegularFile.h"

#include <array>
#include <cstring>

namespace
{
    bool isContinuation (std::uint8_t byte) noexcept { return (byte & 0xc0) == 0x80; }
    bool isDecimal (juce::juce_wchar c) noexcept { return c >= '0' && c <= '9'; }

    bool isHex (juce::juce_wchar c) noexcept
    {
        return isDecimal (c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    // Entity names: ASCII letters, '_' and ':' first, then also digits, '.'
    // and '-'; and any non-ASCII byte, as XML allows most of Unicode there.
    bool isNameStart (juce::juce_wchar c) noexcept
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (c & 0x80) != 0;
    }

    bool isNameChar (juce::juce_wchar c) noexcept
    {
        return isNameStart (c) || isDecimal (c) || c == '.' || c == '-';
    }

    // What follows reads start tags exactly as JUCE 7.0.5's XmlDocument does,
    // so that the depth counted is never less than the depth it recurses to.
    // Where the two could differ, the element is counted as open.

    /** The first occurrence of `wanted` at or after `from`, or null. A plain
        loop rather than strstr: the sanitizers' strstr measures the whole
        rest of the text on every call, which made a check of a text with
        many tags take time in the square of its length in the instrumented
        builds (seconds for a sound of 750 KB). */
    const char* findText (const char* from, const char* wanted) noexcept
    {
        for (auto* p = from; *p != 0; ++p)
        {
            size_t i = 0;

            while (wanted[i] != 0 && p[i] == wanted[i])
                ++i;

            if (wanted[i] == 0)
                return p;
        }

        return nullptr;
    }

    // Skips to just after the terminator, or to the end of the text.
    const char* skipPast (const char* from, const char* terminator) noexcept
    {
        const auto* found = findText (from, terminator);
        return found != nullptr ? found + std::strlen (terminator) : from + std::strlen (from);
    }

    juce::juce_wchar characterAt (const char* p) noexcept { return *juce::CharPointer_UTF8 (const_cast<char*> (p)); }

    const char* afterCharacter (const char* p) noexcept
    {
        auto pointer = juce::CharPointer_UTF8 (const_cast<char*> (p));
        ++pointer;
        return pointer.getAddress();
    }

    // JUCE's names of elements and attributes.
    bool isXmlNameChar (juce::juce_wchar c) noexcept
    {
        if (c < 160)
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDecimal (c)
                || c == '_' || c == '-' || c == ':' || c == '.';

        return juce::CharacterFunctions::isLetterOrDigit (c);
    }

    const char* skipName (const char* p) noexcept
    {
        while (*p != 0 && isXmlNameChar (characterAt (p)))
            p = afterCharacter (p);

        return p;
    }

    // JUCE's "white space" inside markup: ASCII spaces, comments and
    // processing instructions.
    const char* skipSpace (const char* p) noexcept
    {
        for (;;)
        {
            while (*p == ' ' || (*p >= 9 && *p <= 13))
                ++p;

            if (std::strncmp (p, "<!--", 4) == 0)
                p = skipPast (p + 4, "-->");
            else if (p[0] == '<' && p[1] == '?')
                p = skipPast (p + 2, "?>");
            else
                return p;
        }
    }

    // Reads the start tag at `p` (its '<'); returns where the reading of
    // content goes on, and whether the element stays open for children. JUCE
    // reads only name="value" or name='value' between the name and the end of
    // the tag: anything else ends the element, childless, and what follows is
    // read as its parent's content, elements and all.
    const char* readStartTag (const char* p, bool& open) noexcept
    {
        open = true;
        p = skipSpace (p + 1);

        const auto* name = p;
        p = skipName (p);

        // JUCE then closes the parent instead; counting it open is safe.
        if (p == name)
            return p;

        for (;;)
        {
            p = skipSpace (p);

            if (*p == 0)
                return p;

            if (p[0] == '/' && p[1] == '>')
            {
                open = false;
                return p + 2;
            }

            if (*p == '>')
                return p + 1;

            open = false;

            if (! isXmlNameChar (characterAt (p)))
                return p;

            p = skipSpace (skipName (p));

            // JUCE reads the character it hoped was '=' before giving up on
            // the tag: a '<' read so is no markup ("x<![CDATA[" opens no
            // section, and what follows is content).
            if (*p != '=')
                return *p != 0 ? afterCharacter (p) : p;

            p = skipSpace (p + 1);

            if (*p != '"' && *p != '\'')
                return p;

            const auto* endOfValue = std::strchr (p + 1, *p);

            if (endOfValue == nullptr)
                return p + std::strlen (p);

            p = endOfValue + 1;
            open = true;
        }
    }
}

bool UntrustedText::isValidUtf8 (const void* data, size_t size) noexcept
{
    const auto* bytes = static_cast<const std::uint8_t*> (data);
    size_t i = 0;

    while (i < size)
    {
        const auto lead = bytes[i];

        if (lead == 0)
            return false;

        if (lead < 0x80)
        {
            // Sounds are mostly base-64 text: skip plain ASCII eight bytes at a
            // time, as long as none of them is zero or above 0x7f.
            ++i;

            for (std::uint64_t word; size - i >= 8; i += 8)
            {
                std::memcpy (&word, bytes + i, 8);

                const auto hasZero = (word - 0x0101010101010101ull) & ~word & 0x8080808080808080ull;

                if (((word & 0x8080808080808080ull) | hasZero) != 0)
                    break;
            }

            continue;
        }

        size_t extra = 0;
        std::uint32_t lowest = 0;
        std::uint32_t code = 0;

        // clang-format off
        if ((lead & 0xe0) == 0xc0)       { extra = 1; lowest = 0x80;    code = lead & 0x1fu; }
        else if ((lead & 0xf0) == 0xe0)  { extra = 2; lowest = 0x800;   code = lead & 0x0fu; }
        else if ((lead & 0xf8) == 0xf0)  { extra = 3; lowest = 0x10000; code = lead & 0x07u; }
        else                             return false;
        // clang-format on

        if (size - i - 1 < extra)
            return false;

        for (size_t k = 1; k <= extra; ++k)
        {
            if (! isContinuation (bytes[i + k]))
                return false;

            code = (code << 6) | (bytes[i + k] & 0x3fu);
        }

        if (code < lowest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return false;

        i += extra + 1;
    }

    return true;
}

bool UntrustedText::isValidUtf8 (const juce::String& text) noexcept
{
    const auto* raw = text.toRawUTF8();
    return isValidUtf8 (raw, std::strlen (raw));
}

bool UntrustedText::hasOnlyWellFormedReferences (const juce::String& text) noexcept
{
    // Searched by bytes: the markup that matters is ASCII, and the text
    // may not have been checked as UTF-8 yet.
    for (const auto* p = std::strchr (text.toRawUTF8(), '&'); p != nullptr; p = std::strchr (p, '&'))
    {
        const char* end = p + 1;

        if (*end == '#')
        {
            ++end;
            const bool hex = (*end == 'x' || *end == 'X');

            if (hex)
                ++end;

            const char* digits = end;
            std::uint32_t code = 0;

            while (hex ? isHex ((juce::juce_wchar) (unsigned char) *end) : isDecimal ((juce::juce_wchar) (unsigned char) *end))
            {
                const auto c = (juce::juce_wchar) (unsigned char) *end++;
                const auto digit = (std::uint32_t) (isDecimal (c) ? c - '0' : (c | 0x20) - 'a' + 10);
                code = code * (hex ? 16u : 10u) + digit;

                if (code > 0x10ffff)
                    return false;
            }

            if (end == digits || code == 0 || (code >= 0xd800 && code <= 0xdfff))
                return false;
        }
        else
        {
            if (! isNameStart ((juce::juce_wchar) (unsigned char) *end))
                return false;

            while (isNameChar ((juce::juce_wchar) (unsigned char) *end))
                ++end;
        }

        if (*end != ';')
            return false;

        p = end + 1;
    }

    return true;
}

bool UntrustedText::hasNoProcessingInstructionInElements (const juce::String& text) noexcept
{
    bool insideElements = false;

    for (const auto* p = std::strchr (text.toRawUTF8(), '<'); p != nullptr; p = std::strchr (p + 1, '<'))
    {
        if (p[1] == '?')
        {
            if (insideElements)
                return false;
        }
        else if (p[1] != '!')
        {
            insideElements = true;
        }
    }

    return true;
}

bool UntrustedText::hasNoDocumentTypeDeclaration (const juce::String& text) noexcept
{
    for (const auto* p = findText (text.toRawUTF8(), "<!"); p != nullptr; p = findText (p + 2, "<!"))
        if (std::strncmp (p + 2, "--", 2) != 0 && std::strncmp (p + 2, "[CDATA[", 7) != 0)
            return false;

    return true;
}

bool UntrustedText::hasShallowXmlNesting (const juce::String& text) noexcept
{
    int depth = 0;

    // Markup starts are found byte by byte (they are ASCII); start tags are
    // read as JUCE reads them.
    for (const auto* p = std::strchr (text.toRawUTF8(), '<'); p != nullptr; p = std::strchr (p, '<'))
    {
        if (std::strncmp (p, "<!--", 4) == 0)
        {
            p = skipPast (p + 4, "-->");
        }
        else if (std::strncmp (p, "<![CDATA[", 9) == 0)
        {
            p = skipPast (p + 9, "]]>");
        }
        else if (p[1] == '?')
        {
            p = skipPast (p + 2, "?>");
        }
        else if (p[1] == '!' || p[1] == '/')
        {
            if (p[1] == '/')
                depth = juce::jmax (0, depth - 1);

            p = skipPast (p + 2, ">");
        }
        else
        {
            if (++depth > maximumNesting)
                return false;

            auto open = false;
            p = readStartTag (p, open);

            if (! open)
                --depth;
        }
    }

    return true;
}

bool UntrustedText::isSoundTurtle (const void* data, size_t size) noexcept
{
    const auto* begin = static_cast<const char*> (data);

    if (begin == nullptr)
        return size == 0;

    if (const auto* zero = static_cast<const char*> (std::memchr (begin, 0, size)))
        size = (size_t) (zero - begin);

    if (! isValidUtf8 (begin, size))
        return false;

    const auto* end = begin + size;
    // What closes each open bracket, innermost last.
    std::array<char, maximumNesting> open {};
    size_t depth = 0;

    for (const auto* p = begin; p < end; ++p)
    {
        const auto c = *p;

        if (c == '#')
        {
            while (p < end && *p != '\n' && *p != '\r')
                ++p;
        }
        else if (c == '<')
        {
            // An IRI: no white space, no '<' and no quotes before its '>'.
            for (++p; p < end && *p != '>'; ++p)
                if (*p == '<' || *p == '"' || *p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')
                    return false;

            if (p == end)
                return false;
        }
        else if (c == '"' || c == '\'')
        {
            const bool isLong = end - p >= 3 && p[1] == c && p[2] == c;

            // An empty short string: two quotes and no third.
            if (! isLong && end - p >= 2 && p[1] == c)
            {
                ++p;
                continue;
            }

            p += isLong ? 3 : 1;
            bool closed = false;

            for (; p < end; ++p)
            {
                if (*p == '\\')
                {
                    if (++p == end)
                        return false;
                }
                else if (*p == c && (! isLong || (end - p >= 3 && p[1] == c && p[2] == c)))
                {
                    // A long string may end in one or two quotes of its own.
                    if (isLong)
                        while (end - p >= 4 && p[3] == c)
                            ++p;

                    p += isLong ? 2 : 0;
                    closed = true;
                    break;
                }
                else if (! isLong && (*p == '\n' || *p == '\r'))
                {
                    return false;
                }
            }

            if (! closed)
                return false;
        }
        else if (c == '\\')
        {
            // An escaped character of a prefixed name.
            if (++p == end)
                return false;
        }
        else if (c == '[' || c == '(')
        {
            if (depth == open.size())
                return false;

            open[depth++] = (c == '[' ? ']' : ')');
        }
        else if (c == ']' || c == ')')
        {
            if (depth == 0 || open[depth - 1] != c)
                return false;

            --depth;
        }
    }

    return depth == 0;
}

std::unique_ptr<juce::XmlElement> UntrustedText::parseXml (const juce::String& text)
{
    if (! isValidUtf8 (text))
        return {};

    return parseValidUtf8 (text);
}

std::unique_ptr<juce::XmlElement> UntrustedText::parseValidUtf8 (const juce::String& text)
{
    if (! hasOnlyWellFormedReferences (text) || ! hasNoProcessingInstructionInElements (text)
        || ! hasNoDocumentTypeDeclaration (text) || ! hasShallowXmlNesting (text))
        return {};

    // Made from the text alone, the document has no file to read external
    // entities from either.
    juce::XmlDocument document (text);
    return document.getDocumentElement();
}

std::unique_ptr<juce::XmlElement> UntrustedText::parseXml (const juce::File& file, juce::int64 maxBytes)
{
    juce::MemoryBlock bytes;

    if (! RegularFile::read (file, maxBytes, bytes))
        return {};

    const auto* text = static_cast<const char*> (bytes.getData());
    auto length = bytes.getSize();

    // A byte-order mark that an editor may have added says nothing more.
    if (length >= 3 && std::memcmp (text, "\xef\xbb\xbf", 3) == 0)
    {
        text += 3;
        length -= 3;
    }

    if (! isValidUtf8 (text, length))
        return {};

    return parseValidUtf8 (juce::String::fromUTF8 (text, (int) length));
}

std::unique_ptr<juce::XmlElement> UntrustedText::xmlFromBinary (const void* data, int sizeInBytes)
{
    // JUCE's wrapper: "VC2!" as a little-endian number, the text's length,
    // then the text (copyXmlToBinary adds a zero byte after it).
    constexpr juce::uint32 magic = 0x21324356;

    if (data == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (data) != magic)
        return {};

    const auto stored = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));

    if (stored <= 0)
        return {};

    const auto* text = static_cast<const char*> (data) + 8;
    auto length = (size_t) juce::jmin (sizeInBytes - 8, stored);

    // The text ends at its first zero byte, as JUCE reads it.
    if (const auto* zero = static_cast<const char*> (std::memchr (text, 0, length)))
        length = (size_t) (zero - text);

    if (! isValidUtf8 (text, length))
        return {};

    return parseValidUtf8 (juce::String::fromUTF8 (text, (int) length));
}
