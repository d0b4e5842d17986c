/*
 * Builds the inputs shared by the property-list and catalogue tests. A Node tree, made with str,
 * num, boolean, arr and dict, is rendered either as XML text by toXml or as binary bytes by
 * BinaryWriter and assembleBinary, and the two parse overloads hand either form to
 * PropertyList::parse, so one tree can be checked in both encodings. writeBundle stores such a
 * tree as a bundle's Contents/Info.plist, while component and infoPlist give the tree the shape of
 * an Info.plist with an AudioComponents array. TemporaryFolder and testLocations give each test
 * its own empty catalogue folders and cache file, and helperExecutable and scanFixtures expose
 * paths the build may define, empty when it does not.
 */
#pragma once

// What the property-list and catalogue tests share: a small tree that is
// written both as an XML and as a binary property list, component bundles
// made from such trees, and catalogue locations in temporary folders.

#include "hosting/PluginCatalogue.h"
#include "hosting/PropertyList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace juce
{
    // Readable failure messages.
    inline void PrintTo (const String& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
    // Google Test looks up PrintTo in the argument type's namespace, so these overloads make
    // failed comparisons print the text of a String, and a StringArray as its items joined with ",
    // ".
    inline void PrintTo (const StringArray& list, std::ostream* os) { *os << '[' << list.joinIntoString (", ").toStdString() << ']'; }
}

namespace catalogue
{
    //==============================================================================
    /** The built scan helper and the folder of the misbehaving bundles, for
        the suites the build tells where they are; empty otherwise. */
    inline juce::File helperExecutable()
    {
#ifdef VELLIX_PLUGIN_SCAN
        // The build defines the macro as a path string literal.
        return juce::File (VELLIX_PLUGIN_SCAN);
#else
        return {};
#endif
    }

    // Without the macro, this returns an empty File whose exists() is false, so SKIP_WITHOUT skips
    // the test.
    inline juce::File scanFixtures()
    {
#ifdef VELLIX_SCAN_FIXTURE_DIR
        return juce::File (VELLIX_SCAN_FIXTURE_DIR);
#else
        return {};
#endif
    }

    //==============================================================================
    /** A property-list value as the tests write it. */
    struct Node
    {
        // Which of the fields below carries the value.
        enum class Type
        {
            string,
            integer,
            boolean,
            array,
            dictionary
        };

        // text holds a string; number holds an integer, or 0 and 1 for a boolean; elements holds
        // an array's items; entries holds a dictionary as ordered pairs, so keys are written in
        // the order given and duplicates are kept.
        Type type = Type::string;
        std::string text;
        std::int64_t number = 0;
        std::vector<Node> elements;
        std::vector<std::pair<std::string, Node>> entries;
    };

    // clang-format off
    inline Node str (std::string text)            { Node n; n.text = std::move (text); return n; }
    inline Node num (std::int64_t value)          { Node n; n.type = Node::Type::integer; n.number = value; return n; }
    // Stored in number, as 1 or 0, which both writers test against zero.
    inline Node boolean (bool value)              { Node n; n.type = Node::Type::boolean; n.number = value ? 1 : 0; return n; }
    // clang-format on
    inline Node arr (std::vector<Node> elements)
    {
        Node n;
        n.type = Node::Type::array;
        n.elements = std::move (elements);
        return n;
    }
    inline Node dict (std::vector<std::pair<std::string, Node>> entries)
    {
        Node n;
        n.type = Node::Type::dictionary;
        n.entries = std::move (entries);
        return n;
    }

    // Only &, < and > are escaped; values are written only as element content, never in
    // attributes, so quotes stay as they are.
    inline std::string escapeXml (const std::string& text)
    {
        std::string out;

        for (auto c : text)
        {
            if (c == '&')
                out += "&amp;";
            else if (c == '<')
                out += "&lt;";
            else if (c == '>')
                out += "&gt;";
            else
                out += c;
        }

        return out;
    }

    // Renders recursively: arrays on one line, dictionaries with one tab-indented key and value
    // per line.
    inline std::string toXmlValue (const Node& node)
    {
        switch (node.type)
        {
            case Node::Type::string:
                return "<string>" + escapeXml (node.text) + "</string>";
            case Node::Type::integer:
                return "<integer>" + std::to_string (node.number) + "</integer>";
            case Node::Type::boolean:
                return node.number != 0 ? "<true/>" : "<false/>";
            case Node::Type::array:
            {
                std::string out = "<array>";

                for (const auto& e : node.elements)
                    out += toXmlValue (e);

                return out + "</array>";
            }
            case Node::Type::dictionary:
            {
                std::string out = "<dict>\n";

                for (const auto& [key, value] : node.entries)
                    out += "\t<key>" + escapeXml (key) + "</key>\n\t" + toXmlValue (value) + "\n";

                return out + "</dict>";
            }
        }

        // Reached only for a type value outside the enumerators.
        return {};
    }

    // Wraps the single root value in the XML declaration, the property-list DOCTYPE and a plist
    // element.
    inline std::string toXml (const Node& root)
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
               "<plist version=\"1.0\">\n"
            + toXmlValue (root) + "\n</plist>\n";
    }

    //==============================================================================
    using Bytes = std::vector<std::uint8_t>;

    // Writes the low numBytes bytes of value, most significant first; for example, 0x1234 with two
    // bytes gives 0x12 then 0x34, and higher bytes are dropped.
    inline void appendBigEndian (Bytes& out, std::uint64_t value, int numBytes)
    {
        for (int i = numBytes; --i >= 0;)
            out.push_back ((std::uint8_t) (value >> (8 * i)));
    }

    /** A binary property list from encoded objects: offset table and trailer. */
    inline Bytes assembleBinary (const std::vector<Bytes>& objects, std::uint64_t top = 0, int refSize = 2)
    {
        // Objects follow the eight-byte header in order, and each offset is measured from the
        // start of the data.
        Bytes out { 'b', 'p', 'l', 'i', 's', 't', '0', '0' };
        std::vector<std::uint64_t> offsets;

        for (const auto& object : objects)
        {
            offsets.push_back (out.size());
            out.insert (out.end(), object.begin(), object.end());
        }

        // Example: one three-byte object has offset 8, the table of 4-byte offsets starts at 11,
        // and the 32-byte trailer after it makes 47 bytes in all.
        const auto tableOffset = out.size();

        for (auto offset : offsets)
            appendBigEndian (out, offset, 4);

        // The trailer: six unused zero bytes, the offset size (4), the reference size, then the
        // object count, the top object index and the table offset as eight-byte values.
        out.insert (out.end(), 6, 0);
        out.push_back (4);
        out.push_back ((std::uint8_t) refSize);
        appendBigEndian (out, objects.size(), 8);
        appendBigEndian (out, top, 8);
        appendBigEndian (out, tableOffset, 8);
        return out;
    }

    /** Marker with a length: in the low nibble, or as an integer object after it. */
    inline void appendMarker (Bytes& out, std::uint8_t type, std::uint64_t count)
    {
        // Counts up to 14 go in the low nibble; for example, type 0x5 with 20 gives 0x5F, then
        // 0x11, 0x00, 0x14, the length always as a two-byte integer object.
        if (count < 15)
        {
            out.push_back ((std::uint8_t) (type << 4 | count));
            return;
        }

        out.push_back ((std::uint8_t) (type << 4 | 0x0f));
        out.push_back (0x11);
        appendBigEndian (out, count, 2);
    }

    struct BinaryWriter
    {
        // Objects are numbered by the order in which they are added, and references between them
        // are written refSize bytes wide.
        std::vector<Bytes> objects;
        int refSize = 2;

        std::uint64_t add (const Node& node)
        {
            // The slot is reserved before children are added, so a parent's index is lower than
            // its children's and the root gets 0, the top index toBinary passes. The encoding is
            // built in a local buffer and moved in at the end because the recursive calls grow
            // objects.
            const auto index = objects.size();
            objects.emplace_back();
            Bytes encoded;

            switch (node.type)
            {
                case Node::Type::string:
                {
                    // Text whose bytes are all below 0x80 is written as an ASCII string with its
                    // byte count; anything else becomes UTF-16 with its count of code units.
                    const bool ascii = std::all_of (node.text.begin(), node.text.end(), [] (char c) { return (unsigned char) c < 0x80; });

                    if (ascii)
                    {
                        appendMarker (encoded, 0x5, node.text.size());
                        encoded.insert (encoded.end(), node.text.begin(), node.text.end());
                    }
                    else
                    {
                        const auto text = juce::String::fromUTF8 (node.text.c_str());
                        const auto wide = text.toUTF16(); // points into `text`
                        std::vector<std::uint16_t> units;

                        // Copies code units up to the terminator, so a character outside the basic
                        // plane counts as two units.
                        for (auto p = wide.getAddress(); *p != 0; ++p)
                            units.push_back ((std::uint16_t) *p);

                        appendMarker (encoded, 0x6, units.size());

                        for (auto u : units)
                            appendBigEndian (encoded, u, 2);
                    }
                    break;
                }
                // Example: 200 becomes 0x10 0xC8, and 300 becomes 0x11 0x01 0x2C; a negative
                // number takes the last branch and is written as eight two's-complement bytes
                // through the unsigned cast.
                case Node::Type::integer:
                    // The smallest width that holds it, as writers do.
                    // clang-format off
                    if (node.number >= 0 && node.number < 0x100)              { encoded.push_back (0x10); appendBigEndian (encoded, (std::uint64_t) node.number, 1); }
                    else if (node.number >= 0 && node.number < 0x10000)       { encoded.push_back (0x11); appendBigEndian (encoded, (std::uint64_t) node.number, 2); }
                    else if (node.number >= 0 && node.number < 0x100000000LL) { encoded.push_back (0x12); appendBigEndian (encoded, (std::uint64_t) node.number, 4); }
                    else                                                        { encoded.push_back (0x13); appendBigEndian (encoded, (std::uint64_t) node.number, 8); }
                    // clang-format on
                    break;

                case Node::Type::boolean:
                    // A boolean is the single byte 0x09 for true or 0x08 for false.
                    encoded.push_back (node.number != 0 ? 0x09 : 0x08);
                    break;

                case Node::Type::array:
                {
                    std::vector<std::uint64_t> refs;

                    for (const auto& e : node.elements)
                        refs.push_back (add (e));

                    // The children are added before the marker, so their indices are known when
                    // the references are written.
                    appendMarker (encoded, 0xa, refs.size());

                    for (auto r : refs)
                        appendBigEndian (encoded, r, refSize);
                    break;
                }
                case Node::Type::dictionary:
                {
                    // Each key becomes a string object added just before its value; for example, {
                    // a: 1 } at index n puts "a" at n+1 and 1 at n+2, and all key references come
                    // before all value references.
                    std::vector<std::uint64_t> keyRefs, valueRefs;

                    for (const auto& [key, value] : node.entries)
                    {
                        keyRefs.push_back (add (str (key)));
                        valueRefs.push_back (add (value));
                    }

                    appendMarker (encoded, 0xd, keyRefs.size());

                    for (auto r : keyRefs)
                        appendBigEndian (encoded, r, refSize);

                    for (auto r : valueRefs)
                        appendBigEndian (encoded, r, refSize);
                    break;
                }
            }

            objects[index] = std::move (encoded);
            return index;
        }
    };

    inline Bytes toBinary (const Node& root)
    {
        BinaryWriter writer;
        writer.add (root);
        // Index 0 is the root, since the writer adds it first.
        return assembleBinary (writer.objects, 0, writer.refSize);
    }

    // Both overloads pass a pointer and a size, so text and bytes reach the same parser.
    inline PropertyList parse (const std::string& text) { return PropertyList::parse (text.data(), text.size()); }
    inline PropertyList parse (const Bytes& bytes) { return PropertyList::parse (bytes.data(), bytes.size()); }

    //==============================================================================
    /** A component entry of an Info.plist's "AudioComponents" array. */
    inline Node component (const std::string& type, const std::string& subtype, const std::string& manufacturer,
                           const std::string& name)
    {
        // A dictionary of four strings, in the order type, subtype, manufacturer, name.
        return dict ({ { "type", str (type) }, { "subtype", str (subtype) }, { "manufacturer", str (manufacturer) }, { "name", str (name) } });
    }

    inline Node infoPlist (std::vector<Node> components, const std::string& identifier = "com.example.plugin")
    {
        // The bundle identifier defaults to a placeholder; the components become the
        // AudioComponents array.
        return dict ({ { "CFBundleIdentifier", str (identifier) },
                       { "CFBundleName", str ("Example") },
                       { "AudioComponents", arr (std::move (components)) } });
    }

    /** Writes folder/name with Contents/Info.plist, in XML or binary form. */
    inline juce::File writeBundle (const juce::File& folder, const juce::String& name, const Node& plist, bool binary = false)
    {
        const auto bundle = folder.getChildFile (name);
        const auto file = bundle.getChildFile ("Contents/Info.plist");
        // EXPECT rather than ASSERT, because Google Test's ASSERT macros need a function returning
        // void; a failed step is recorded and the bundle path is still returned.
        EXPECT_TRUE (file.getParentDirectory().createDirectory());

        if (binary)
        {
            const auto bytes = toBinary (plist);
            EXPECT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));
        }
        else
        {
            EXPECT_TRUE (file.replaceWithText (toXml (plist)));
        }

        return bundle;
    }

    // Keeps the list's order, so tests comparing against a fixed array rely on the listing's own
    // order.
    inline juce::StringArray namesOf (const std::vector<juce::PluginDescription>& list)
    {
        juce::StringArray names;

        for (const auto& d : list)
            names.add (d.name);

        return names;
    }

    /** Names in alphabetical order, for listings whose order is not defined. */
    inline juce::StringArray sortedNames (const std::vector<juce::PluginDescription>& list)
    {
        auto names = namesOf (list);
        // true makes the sort ignore case.
        names.sort (true);
        return names;
    }

    // Returns the first entry with that exact name, as a pointer into the list that is valid only
    // while the list lives; nullptr when no entry matches.
    inline const juce::PluginDescription* findByName (const std::vector<juce::PluginDescription>& list, const juce::String& name)
    {
        for (const auto& d : list)
            if (d.name == name)
                return &d;

        return nullptr;
    }

    //==============================================================================
    /** A temporary folder, removed with everything in it. */
    struct TemporaryFolder
    {
        TemporaryFolder()
        {
            // The folder member is initialised before this body runs, so the random path already
            // exists to be created.
            EXPECT_TRUE (folder.createDirectory());
        }

        ~TemporaryFolder()
        {
            // false keeps symbolic links inside the folder from being followed while deleting.
            folder.deleteRecursively (false);
        }

        // Lets tests write temp / "vst3/Name.vst3" for a path inside the folder.
        juce::File operator/ (const juce::String& path) const { return folder.getChildFile (path); }

        // Random, so that tests running at once in other processes never meet.
        juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                .getChildFile ("vellix-catalogue-" + juce::String::toHexString (juce::Random().nextInt64()));
    };

    /** Catalogue locations in folders of the test (all empty to begin with,
        the cache in the test's own folder, no helper). */
    inline PluginLocations testLocations (const TemporaryFolder& temp)
    {
        // Every folder starts out uncreated and empty; the cache sits in a cache subfolder and the
        // helper path is never created, so any helper launch fails unless a test sets a real one.
        PluginLocations where;
        where.componentFolders = { temp / "components-system", temp / "components-user" };
        where.vst3Folders = { temp / "vst3" };
        where.lv2Folders = { temp / "lv2" };
        where.cacheFile = temp / "cache/PluginCatalogue.xml";
        where.scanHelper = temp / "no-helper";
        return where;
    }
}
