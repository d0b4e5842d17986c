/*
 * Parses a binary property list held in a byte buffer into a PropertyList tree. read takes the
 * header and the 32-byte trailer, which give the width of offsets and references, the object
 * count, the top object and where the offset table starts. It then hands the top object to
 * readObject, which looks up each object's position in the offset table and recurses into arrays
 * and dictionaries. Every payload is bounded by fits to the object area before the offset table.
 * onPath refuses reference cycles, and textBytesLeft and the base class's value budget are spent
 * but never reset, so a second read on one reader starts with whatever budget the first left.
 */
#include "hosting/PropertyListBinaryReader.h"

#include <cmath>
#include <cstring>

namespace
{
    // Turns seconds since the 2001 reference date into juce::Time's ISO 8601 text. It shifts to
    // milliseconds since 1970, so 0 becomes 978307200000 ms.
    juce::String dateText (double secondsSince2001)
    {
        // Reference date of property lists: 2001-01-01 00:00:00 UTC.
        constexpr double referenceSeconds = 978307200.0;
        const auto ms = (secondsSince2001 + referenceSeconds) * 1000.0;

        // NaN and infinities cannot be cast to int64, and 1e15 ms (about 31,700 years) keeps the
        // cast in range; such dates become empty text rather than failing the list.
        if (! std::isfinite (ms) || std::abs (ms) > 1.0e15)
            return {};

        return juce::Time ((juce::int64) ms).toISO8601 (true);
    }
}

//==============================================================================
bool PropertyListBinaryReader::read (PropertyList& result)
{
    // The header is the 8 bytes "bplist00" and the trailer is the last 32 bytes.
    constexpr size_t headerSize = 8, trailerSize = 32;

    // At least one byte beyond the header and trailer is needed for an object, so a 40-byte buffer
    // is refused.
    if (size < headerSize + trailerSize + 1 || std::memcmp (data, "bplist00", headerSize) != 0)
        return false;

    // Trailer bytes 0 to 5 are not used. Byte 6 is the offset width, byte 7 the reference width,
    // and bytes 8, 16 and 24 start big-endian 8-byte fields.
    const auto* trailer = data + size - trailerSize;
    offsetSize = trailer[6];
    refSize = trailer[7];
    const auto numObjects = bigEndian (trailer + 8, 8);
    const auto topObject = bigEndian (trailer + 16, 8);
    offsetTable = bigEndian (trailer + 24, 8);

    // Both widths feed bigEndian, which builds a uint64, so they must be 1 to 8 bytes.
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8)
        return false;

    // Objects lie between the header and the offset table; the table ends
    // where the trailer starts.
    const auto tableSpace = (juce::uint64) (size - trailerSize);

    // The table must start after the header and end before the trailer, holding numObjects
    // entries. Division avoids overflow: with 68 bytes before the trailer, a table at 60 and
    // 2-byte offsets, at most 4 objects are allowed.
    if (offsetTable < headerSize || offsetTable >= tableSpace
        || numObjects == 0 || numObjects > (tableSpace - offsetTable) / offsetSize
        || topObject >= numObjects)
        return false;

    objectCount = numObjects;
    // One flag per object, set while a container is being read, so a container reached again
    // through its own children is refused.
    onPath.assign ((size_t) numObjects, false);
    return readObject (topObject, result, 0);
}

// Folds bytes most significant first; {0x01, 0x02} gives 0x0102 = 258. Callers keep numBytes
// between 1 and 8, and more than 8 would lose the leading bytes.
juce::uint64 PropertyListBinaryReader::bigEndian (const juce::uint8* p, size_t numBytes) noexcept
{
    juce::uint64 value = 0;

    for (size_t i = 0; i < numBytes; ++i)
        value = (value << 8) | p[i];

    return value;
}

bool PropertyListBinaryReader::fits (juce::uint64 start, juce::uint64 count, juce::uint64 unit) const noexcept
{
    // The object area ends at offsetTable, so no payload can run into the offset table or the
    // trailer. Dividing rather than multiplying keeps count * unit from overflowing: with start
    // 10, offsetTable 20 and unit 2, count may be at most 5.
    return start <= offsetTable && count <= (offsetTable - start) / unit;
}

bool PropertyListBinaryReader::readRef (juce::uint64 at, juce::uint64& ref) const noexcept
{
    // Callers have checked with fits that refSize bytes are there. Rejecting refs beyond the
    // object count keeps the later offset-table lookup inside the table.
    ref = bigEndian (data + at, (size_t) refSize);
    return ref < objectCount;
}

bool PropertyListBinaryReader::readCount (juce::uint64 offset, juce::uint64& count, juce::uint64& next) const noexcept
{
    // A low nibble of 0 to 14 is the count itself; 15 means an integer object with the count
    // follows the marker.
    const auto info = data[offset] & 0x0f;

    if (info != 0x0f)
    {
        count = (juce::uint64) info;
        next = offset + 1;
        return true;
    }

    if (! fits (offset + 1, 1, 1))
        return false;

    const auto marker = data[offset + 1];

    // Only an integer marker of 1, 2, 4 or 8 bytes is accepted. For example 0x5f 0x11 0x01 0x2c
    // gives count 300 and next = offset + 4.
    if ((marker & 0xf0) != 0x10 || (marker & 0x0f) > 3)
        return false;

    const auto numBytes = (juce::uint64) 1 << (marker & 0x0f);

    if (! fits (offset + 2, numBytes, 1))
        return false;

    count = bigEndian (data + offset + 2, (size_t) numBytes);
    next = offset + 2 + numBytes;
    return true;
}

bool PropertyListBinaryReader::readObject (juce::uint64 ref, PropertyList& out, int depth)
{
    // enterValue counts every visit, so an object referenced from many places is charged each
    // time. onPath is only set for containers, so scalars may be shared freely.
    if (! enterValue (depth) || onPath[(size_t) ref])
        return false;

    // ref is below objectCount (checked by read and readRef) and the table was checked to hold
    // that many entries, so this lookup stays inside the table.
    const auto offset = bigEndian (data + offsetTable + ref * offsetSize, (size_t) offsetSize);

    // An object must start in the area between the header and the offset table, which makes
    // data[offset] readable.
    if (offset < 8 || offset >= offsetTable)
        return false;

    const auto marker = data[offset];
    const auto info = marker & 0x0f;

    // The high nibble chooses the kind of object and the low nibble (info) its size or length.
    switch (marker >> 4)
    {
        case 0x0:
            // Only 0x08 (false) and 0x09 (true) are accepted in this group; other markers such as
            // 0x00 make the list unreadable.
            if (marker != 0x08 && marker != 0x09)
                return false;

            out = PropertyList::makeBoolean (marker == 0x09);
            return true;

        case 0x1:
        {
            // An integer takes 2^info bytes, from 1 (info 0) to 16 (info 4).
            if (info > 4)
                return false;

            const auto numBytes = (juce::uint64) 1 << info;

            if (! fits (offset + 1, numBytes, 1))
                return false;

            // 16-byte integers keep their low 64 bits; 1, 2 and 4 bytes are unsigned.
            const auto start = offset + 1 + (numBytes > 8 ? numBytes - 8 : 0);
            // An 8-byte value keeps its bits through the cast, so all 0xff bytes read as -1, while
            // a 1-byte 0xff reads as 255.
            out = PropertyList::makeInteger ((juce::int64) bigEndian (data + start, (size_t) juce::jmin<juce::uint64> (numBytes, 8)));
            return true;
        }

        case 0x2:
        {
            // info 2 is a 4-byte float and info 3 an 8-byte double.
            if (info != 2 && info != 3)
                return false;

            const auto numBytes = (juce::uint64) 1 << info;

            if (! fits (offset + 1, numBytes, 1))
                return false;

            out = PropertyList::makeReal (realAt (offset + 1, numBytes));
            return true;
        }

        case 0x3:
            // A date must be the 8-byte double form, in seconds since 2001; a value dateText
            // cannot convert becomes empty text.
            if (marker != 0x33 || ! fits (offset + 1, 8, 1))
                return false;

            out = PropertyList::makeDate (dateText (realAt (offset + 1, 8)));
            return true;

        case 0x4:
        case 0x5:
        case 0x6:
        {
            juce::uint64 count = 0, start = 0;
            // For UTF-16 text (high nibble 6) the count is in 2-byte code units, so unit is 2;
            // data and ASCII count single bytes.
            const juce::uint64 unit = (marker >> 4) == 0x6 ? 2 : 1;

            // fits has already bounded count * unit by the object area, so the product cannot
            // overflow. The budget is charged per reference, so a 1 KB string referenced 1000
            // times costs 1000 KB.
            if (! readCount (offset, count, start) || ! fits (start, count, unit)
                || count * unit > textBytesLeft)
                return false;

            textBytesLeft -= count * unit;

            const auto* p = data + start;

            if ((marker >> 4) == 0x4)
                out = PropertyList::makeData (juce::MemoryBlock (p, (size_t) count));
            else if ((marker >> 4) == 0x5)
                out = PropertyList::makeString (asciiText (p, (size_t) count));
            else
                out = PropertyList::makeString (utf16Text (p, (size_t) count));

            return true;
        }

        case 0x8:
            // A high nibble of 8 is read as an unsigned integer of info + 1 bytes; more than 8
            // bytes is refused.
            if (! fits (offset + 1, (juce::uint64) info + 1, 1) || info > 7)
                return false;

            out = PropertyList::makeInteger ((juce::int64) bigEndian (data + offset + 1, (size_t) info + 1));
            return true;

        case 0xa:
        case 0xc:
        case 0xd:
        {
            // High nibbles a and c are both read as arrays. A dictionary stores count key
            // references followed by count value references, so each entry takes two references.
            const bool isDictionary = (marker >> 4) == 0xd;
            juce::uint64 count = 0, start = 0;

            if (! readCount (offset, count, start)
                || ! fits (start, count, refSize * (isDictionary ? 2 : 1)))
                return false;

            out = isDictionary ? PropertyList::makeDictionary() : PropertyList::makeArray();
            // Set only once the container's own layout has been checked. On a failure it stays
            // set, but the whole read then returns false.
            onPath[(size_t) ref] = true;

            for (juce::uint64 i = 0; i < count; ++i)
            {
                juce::uint64 valueRef = 0;
                PropertyList element;

                // With count 3 and refSize 1, key i is at start + i and its value at start + 3 +
                // i.
                if (! readRef (start + (isDictionary ? count + i : i) * refSize, valueRef)
                    || ! readObject (valueRef, element, depth + 1))
                    return false;

                if (isDictionary)
                {
                    juce::uint64 keyRef = 0;
                    PropertyList key;

                    // The value is read before its key, and a key that is not a string refuses the
                    // list.
                    if (! readRef (start + i * refSize, keyRef)
                        || ! readObject (keyRef, key, depth + 1)
                        || key.getKind() != PropertyList::Kind::string)
                        return false;

                    out.set (key.getText(), std::move (element));
                }
                else
                {
                    out.add (std::move (element));
                }
            }

            // Cleared on the way out so the same container can still be shared by siblings; only a
            // path back to itself is refused.
            onPath[(size_t) ref] = false;
            return true;
        }

        default:
            // Other high nibbles, such as 7, 9, b, e and f, make the list unreadable.
            return false;
    }
}

double PropertyListBinaryReader::realAt (juce::uint64 at, juce::uint64 numBytes) const noexcept
{
    // The big-endian bytes become an integer whose bits are then copied into a float or double,
    // which gives the IEEE value independent of host byte order.
    const auto bits = bigEndian (data + at, (size_t) numBytes);

    if (numBytes == 4)
    {
        float value;
        const auto bits32 = (juce::uint32) bits;
        std::memcpy (&value, &bits32, sizeof (value));
        return value;
    }

    double value;
    std::memcpy (&value, &bits, sizeof (value));
    return value;
}

// Each byte becomes the character with that code point, so 0x80 to 0xff give U+0080 to U+00FF. NUL
// bytes are dropped.
juce::String PropertyListBinaryReader::asciiText (const juce::uint8* p, size_t count)
{
    juce::String result;
    result.preallocateBytes (count);

    for (size_t i = 0; i < count; ++i)
        if (p[i] != 0)
            result += (juce::juce_wchar) p[i];

    return result;
}

// Converts big-endian UTF-16 to UTF-8. A high surrogate followed by a low one forms one code
// point, so D83D DE00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1F600.
juce::String PropertyListBinaryReader::utf16Text (const juce::uint8* p, size_t count)
{
    std::string utf8;

    for (size_t i = 0; i < count; ++i)
    {
        juce::uint32 unit = ((juce::uint32) p[2 * i] << 8) | p[2 * i + 1];

        // The i + 1 < count check keeps the next unit's two bytes within the count * 2 bytes the
        // caller checked.
        if (unit >= 0xd800 && unit < 0xdc00 && i + 1 < count)
        {
            const juce::uint32 low = ((juce::uint32) p[2 * i + 2] << 8) | p[2 * i + 3];

            if (low >= 0xdc00 && low < 0xe000)
            {
                unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
                ++i;
            }
        }

        if (unit == 0)
            continue;

        // Unpaired surrogates fail isValidCodePoint and become U+FFFD; zero units were already
        // dropped.
        appendUtf8 (utf8, isValidCodePoint (unit) ? unit : 0xfffd);
    }

    return juce::String::fromUTF8 (utf8.data(), (int) utf8.size());
}
