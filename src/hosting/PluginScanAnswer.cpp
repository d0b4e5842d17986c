/*
 * Turns a helper's list of plug-in descriptions into one XML line and back. write() emits a
 * PLUGINSCAN element holding one PLUGIN child per description, with the complete attribute; read()
 * accepts only an answer with that tag and the attribute set, and returns the descriptions that
 * load.
 */
#include "hosting/PluginScanAnswer.h"
#include "hosting/UntrustedText.h"

namespace
{
    constexpr const char* scanTag = "PLUGINSCAN";
}

juce::String PluginScanAnswer::write (const juce::OwnedArray<juce::PluginDescription>& found)
{
    juce::XmlElement document (scanTag);

    for (const auto* description : found)
        document.addChildElement (description->createXml().release());

    // Written last, so an answer cut short by a crash is never taken as complete.
    document.setAttribute ("complete", true);
    // Single-line output keeps the whole answer on one line of the helper's output.
    return document.toString (juce::XmlElement::TextFormat().singleLine());
}

std::optional<std::vector<juce::PluginDescription>> PluginScanAnswer::read (const juce::String& xml)
{
    const auto document = UntrustedText::parseXml (xml);

    // An empty or truncated answer lacks the complete attribute and yields nothing rather than an
    // empty list.
    if (document == nullptr || ! document->hasTagName (scanTag) || ! document->getBoolAttribute ("complete"))
        return std::nullopt;

    std::vector<juce::PluginDescription> result;

    for (const auto* element : document->getChildWithTagNameIterator ("PLUGIN"))
    {
        juce::PluginDescription description;

        // A PLUGIN element that fails to load is skipped, and the rest are still returned.
        if (description.loadFromXml (*element))
            result.push_back (std::move (description));
    }

    return result;
}
