/*
 * Scans a folder tree for Audio Unit bundles and turns each acceptable component in a bundle's
 * Info.plist into a PluginDescription. readAudioUnitFolder starts readFolder at depth 0, which
 * recurses through subfolders and hands each ".component" bundle to readBundle to append
 * descriptions. The collected list is then sorted by name, and later entries with an already seen
 * fileOrIdentifier are dropped. sortCatalogue is shared with the other catalogue code.
 */
#include "hosting/AUFolderCatalogue.h"
#include "hosting/PropertyList.h"

#include <algorithm>
#include <set>

namespace
{
    /** A dictionary entry as text. A number is a four-character code stored
        as an integer, so it reads as its four bytes, most significant first. */
    juce::String value (const PropertyList& dictionary, const juce::String& key)
    {
        const auto& entry = dictionary[key];

        if (entry.isNumber())
        {
            const auto code = entry.getUnsignedValue();
            // Each cast keeps the low byte of its shift, so a code of 0x41424344 becomes the bytes
            // 0x41, 0x42, 0x43, 0x44 and then a terminator.
            const char bytes[] { (char) (code >> 24), (char) (code >> 16), (char) (code >> 8), (char) code, 0 };

            // Like text made from a C string: it ends at the first zero byte,
            // and bytes that are not UTF-8 give no text at all.
            const auto length = (int) std::strlen (bytes);

            if (! juce::CharPointer_UTF8::isValidString (bytes, length))
                return {};

            return juce::String::fromUTF8 (bytes, length);
        }

        // A missing key gives empty text, and an existing non-number gives its own text.
        return entry.exists() ? entry.getText() : juce::String();
    }

    bool isAccepted (const juce::String& type, bool instruments)
    {
        // Any other type, including an empty one from a missing key, is rejected for both
        // catalogues.
        return instruments ? type == "aumu"
                           : (type == "aufx" || type == "aumf");
    }

    void readBundle (const juce::File& bundle, std::vector<juce::PluginDescription>& out, bool instruments)
    {
        const auto plist = PropertyList::readFile (bundle.getChildFile ("Contents/Info.plist"));

        // A missing or unreadable plist, a root that is not a dictionary, or the excluded bundle
        // identifier skips the whole bundle.
        if (! plist.isDictionary() || value (plist, "CFBundleIdentifier") == vellixBundleIdentifier)
            return;

        const auto& components = plist["AudioComponents"];

        if (! components.isArray())
            return;

        for (const auto& component : components.getElements())
        {
            if (! component.isDictionary())
                continue;

            const auto type = value (component, "type");
            const auto subtype = value (component, "subtype");
            const auto manufacturer = value (component, "manufacturer");

            // Requiring exactly four characters also rejects codes cut short by a zero byte or
            // emptied by invalid UTF-8.
            if (! isAccepted (type, instruments) || subtype.length() != 4 || manufacturer.length() != 4)
                continue;

            const auto fullName = value (component, "name");
            const auto colon = fullName.indexOfChar (':');

            juce::PluginDescription description;
            // For "Maker: Pad", the name is "Pad" and the manufacturer is "Maker". Without a
            // colon, the whole text is the name and the manufacturer falls back to the
            // four-character code.
            description.name = colon >= 0 ? fullName.substring (colon + 1).trim() : fullName;
            description.descriptiveName = description.name;
            description.pluginFormatName = "AudioUnit";
            description.manufacturerName = colon >= 0 ? fullName.substring (0, colon).trim() : manufacturer;
            // Gives, for example, "AudioUnit:Synths/aumu,abcd,wxyz". This identifier is also the
            // key for removing duplicates.
            description.fileOrIdentifier = juce::String (instruments ? "AudioUnit:Synths/" : "AudioUnit:Effects/")
                + type + "," + subtype + "," + manufacturer;
            description.isInstrument = instruments;
            description.numInputChannels = instruments ? 0 : 2;
            description.numOutputChannels = 2;

            // Components without a name, or whose name contains the excluded word in any case, are
            // skipped.
            if (description.name.isNotEmpty() && ! description.name.containsIgnoreCase ("VELLIX"))
                out.push_back (std::move (description));
        }
    }

    void readFolder (const juce::File& directory, int depth, std::vector<juce::PluginDescription>& out, bool instruments)
    {
        // The top folder is depth 0: seven levels at most.
        if (depth > 6)
            return;

        // Only directories are listed, because bundles are directories, and only one level at a
        // time, so that the recursion below controls depth and links.
        for (const auto& entry : juce::RangedDirectoryIterator (directory, false, "*", juce::File::findDirectories,
                                                                juce::File::FollowSymlinks::yes))
        {
            const auto child = entry.getFile();
            const bool isBundle = child.hasFileExtension ("component");

            // Links to bundles are read; links to other folders are not
            // followed, which rules out loops.
            if (child.isSymbolicLink() && ! isBundle)
                continue;

            if (isBundle)
                readBundle (child, out, instruments);
            else
                readFolder (child, depth + 1, out, instruments);
        }
    }
}

void sortCatalogue (std::vector<juce::PluginDescription>& catalogue)
{
    // compareNatural without case sensitivity puts "Pad 2" before "Pad 10". The stable sort keeps
    // discovery order among equal names.
    std::stable_sort (catalogue.begin(), catalogue.end(), [] (const auto& a, const auto& b) {
        return a.name.compareNatural (b.name, false) < 0;
    });
}

std::vector<juce::PluginDescription> readAudioUnitFolder (const juce::File& folder, bool instruments)
{
    std::vector<juce::PluginDescription> found;

    if (folder.isDirectory())
        readFolder (folder, 0, found, instruments);

    sortCatalogue (found);

    // Because this runs after sorting, the entry kept for a duplicate identifier is the one whose
    // name sorts first.
    std::set<juce::String> seen;
    std::vector<juce::PluginDescription> result;

    for (auto& description : found)
        if (seen.insert (description.fileOrIdentifier).second)
            result.push_back (std::move (description));

    return result;
}
