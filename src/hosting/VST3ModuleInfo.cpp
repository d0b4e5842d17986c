/*
 * Turns a bundle's moduleinfo.json into PluginDescriptions without loading the bundle. The text is
 * first checked for valid UTF-8 and shallow bracket nesting, and only then parsed by juce::JSON.
 * Every class entry whose category is "Audio Module Class" and that has a name and a 32-digit hex
 * CID becomes one description pointing at the bundle. Unusable text as a whole gives nullopt,
 * while bad entries are skipped one by one, so an empty list can be returned.
 */
#include "hosting/VST3ModuleInfo.h"
#include "hosting/UntrustedText.h"

#include <array>

namespace
{
    constexpr int maximumJsonNesting = 64;
    constexpr int maximumModuleInfoClasses = 4096;

    /** Nesting depth of JSON text, counted outside strings; the parser
        recurses once per level. */
    bool isNestingShallow (const juce::String& json)
    {
        // Only opening brackets are checked against the limit, and closing ones just count down. A
        // backslash inside a string makes the next byte ordinary, so \" does not end the string.
        // For example, {"a":[[1]]} reaches depth 3.
        int depth = 0;
        bool inString = false, escaped = false;

        // Byte by byte: every character that matters here is ASCII.
        for (const auto* p = json.toRawUTF8(); *p != 0; ++p)
        {
            const auto c = *p;

            if (inString)
            {
                // clang-format off
                if (escaped)          escaped = false;
                else if (c == '\\')   escaped = true;
                else if (c == '"')    inString = false;
                // clang-format on
            }
            else if (c == '"')
            {
                inString = true;
            }
            else if (c == '[' || c == '{')
            {
                if (++depth > maximumJsonNesting)
                    return false;
            }
            else if (c == ']' || c == '}')
            {
                --depth;
            }
        }

        return true;
    }

    /** The 16 bytes of a class ID written as 32 hexadecimal digits. */
    bool readClassId (const juce::String& text, std::array<juce::uint8, 16>& bytes)
    {
        const auto hex = text.trim();

        if (hex.length() != 32)
            return false;

        for (int i = 0; i < 16; ++i)
        {
            // getHexDigitValue gives a negative value for a non-hex character. The first digit
            // pair becomes byte 0, so "0A..." makes byte 0 equal to 10.
            const auto high = juce::CharacterFunctions::getHexDigitValue (hex[i * 2]);
            const auto low = juce::CharacterFunctions::getHexDigitValue (hex[i * 2 + 1]);

            if (high < 0 || low < 0)
                return false;

            bytes[(size_t) i] = (juce::uint8) ((high << 4) | low);
        }

        return true;
    }

    juce::String textOf (const juce::var& value)
    {
        // Non-string values such as a numeric Version count as absent.
        return value.isString() ? value.toString().trim() : juce::String();
    }
}

std::optional<std::vector<juce::PluginDescription>> VST3ModuleInfo::read (const juce::String& json, const juce::File& bundle)
{
    if (! UntrustedText::isValidUtf8 (json) || ! isNestingShallow (json))
        return std::nullopt;

    juce::var root;

    if (juce::JSON::parse (json, root).failed() || ! root.isObject())
        return std::nullopt;

    const auto& classes = root["Classes"];

    // More than 4096 classes refuses the whole file, not just the extra entries.
    if (! classes.isArray() || classes.size() > maximumModuleInfoClasses)
        return std::nullopt;

    const auto factoryVendor = textOf (root["Factory Info"]["Vendor"]);
    std::vector<juce::PluginDescription> result;

    for (const auto& entry : *classes.getArray())
    {
        if (! entry.isObject() || textOf (entry["Category"]) != "Audio Module Class")
            continue;

        std::array<juce::uint8, 16> id {};
        const auto name = textOf (entry["Name"]);

        // Without its class ID the format could not find the plug-in again.
        if (name.isEmpty() || ! readClassId (textOf (entry["CID"]), id))
            continue;

        juce::StringArray subCategories;
        const auto& sub = entry["Sub Categories"];

        if (sub.isArray())
        {
            for (const auto& item : *sub.getArray())
                if (item.isString())
                    subCategories.add (item.toString().trim());
        }
        else if (sub.isString())
        {
            // The string form is split on "|". The removal of empty strings below drops the pieces
            // left by "||" or a trailing "|".
            subCategories.addTokens (sub.toString(), "|", {});
        }

        subCategories.removeEmptyStrings();

        juce::PluginDescription description;
        description.name = name;
        description.descriptiveName = name;
        description.pluginFormatName = "VST3";
        description.fileOrIdentifier = bundle.getFullPathName();
        description.lastFileModTime = bundle.getLastModificationTime();
        description.manufacturerName = textOf (entry["Vendor"]);

        if (description.manufacturerName.isEmpty())
            description.manufacturerName = factoryVendor;

        description.version = textOf (entry["Version"]);
        description.category = subCategories.joinIntoString ("|");
        // The category is tested on the joined text, so "Instrument|Synth" makes an instrument
        // with 0 inputs and 2 outputs, and "Fx|Delay" an effect with 2 and 2. The channel counts
        // are not read from the file.
        description.isInstrument = description.category.containsIgnoreCase ("Instrument"); // as JUCE's format decides
        description.numInputChannels = description.isInstrument ? 0 : 2;
        description.numOutputChannels = 2;

        // The same hashes JUCE's VST3 format computes from the class ID, so
        // that it finds this class in the module when loading.
        juce::uint32 deprecatedUid = 0, uniqueId = 0;

        for (auto byte : id)
            deprecatedUid = deprecatedUid * 31 + (juce::uint32) static_cast<char> (byte);

        for (size_t i = 0; i < 16; i += 4)
            uniqueId = uniqueId * 31 + (((juce::uint32) id[i] << 24) | ((juce::uint32) id[i + 1] << 16) | ((juce::uint32) id[i + 2] << 8) | (juce::uint32) id[i + 3]);

        description.deprecatedUid = (int) deprecatedUid;
        description.uniqueId = (int) uniqueId;
        result.push_back (std::move (description));
    }

    return result;
}
