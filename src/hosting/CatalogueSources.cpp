/*
 * Lists the picker's catalogues. The constructor keeps only the format manager's Audio Unit
 * formats. list either reads a folder directly, or combines the registered components with bundles
 * from the component folders and, when there is no Audio Unit format, with the installed-plug-in
 * catalogue. It then sorts both lists.
 */
#include "hosting/CatalogueSources.h"
#include "hosting/AUFolderCatalogue.h"
#include "hosting/PluginCatalogue.h"

#include <algorithm>

namespace
{
    /** The registered instruments (or effects) of an Audio Unit format.
        Generators, panners, mixers and MIDI processors are left out. */
    void addRegistered (juce::AudioPluginFormat& format, const juce::StringArray& identifiers, bool instruments,
                        std::vector<juce::PluginDescription>& list)
    {
        for (const auto& identifier : identifiers)
        {
            // The substring test decides the catalogue, so identifiers containing neither
            // "Synths/" nor "Effects/" appear in neither list.
            if (! identifier.contains (instruments ? "Synths/" : "Effects/"))
                continue;

            const auto pluginName = format.getNameOfPluginFromIdentifier (identifier);

            if (pluginName.containsIgnoreCase ("VELLIX"))
                continue;

            juce::PluginDescription description;
            description.name = pluginName;
            description.descriptiveName = pluginName;
            description.pluginFormatName = format.getName();
            description.fileOrIdentifier = identifier;
            description.isInstrument = instruments;
            description.numInputChannels = instruments ? 0 : 2;
            description.numOutputChannels = 2;
            list.push_back (std::move (description));
        }
    }

    /** The registry lacks manufacturer names; the bundles' property lists have them. */
    void mergeComponentFolder (const juce::File& componentFolder, bool instruments, std::vector<juce::PluginDescription>& list)
    {
        for (auto& entry : readAudioUnitFolder (componentFolder, instruments))
        {
            // A bundle entry matches only when its built identifier equals a listed identifier
            // exactly. Otherwise it is appended as a new entry.
            const auto known = std::find_if (list.begin(), list.end(), [&] (const auto& d) {
                return d.fileOrIdentifier == entry.fileOrIdentifier;
            });

            // A known entry keeps its registered name; only an empty manufacturer is filled in.
            if (known == list.end())
                list.push_back (std::move (entry));
            else if (known->manufacturerName.isEmpty())
                known->manufacturerName = entry.manufacturerName;
        }
    }
}

CatalogueSources::CatalogueSources (const juce::AudioPluginFormatManager& formats, PluginLocations where)
    : locations (std::move (where))
{
    // Formats are chosen by name, so the vector may be empty, which selects the fallback below.
    for (auto* format : formats.getFormats())
        if (format->getName() == "AudioUnit")
            audioUnitFormats.push_back (format);
}

CatalogueSources::Lists CatalogueSources::list (const juce::File& folder, std::function<bool()> shouldStop) const
{
    // An existing folder returns at once. shouldStop, the registry and the component folders are
    // not used on this path.
    if (folder.isDirectory())
        return { readAudioUnitFolder (folder, true), readAudioUnitFolder (folder, false) };

    Lists lists;

    for (auto* format : audioUnitFormats)
    {
        // One identifier list feeds both catalogues, each filtered by its own substring.
        const auto identifiers = format->searchPathsForPlugins ({}, false, false);
        addRegistered (*format, identifiers, true, lists.instruments);
        addRegistered (*format, identifiers, false, lists.effects);
    }

    for (const auto& componentFolder : locations.componentFolders)
    {
        mergeComponentFolder (componentFolder, true, lists.instruments);
        mergeComponentFolder (componentFolder, false, lists.effects);
    }

    // Without Audio Units the picker offers the installed VST3 and LV2 plug-ins.
    if (audioUnitFormats.empty())
    {
        // shouldStop is consulted only on this path. isForSynthLayers sends each description to
        // the instrument or the effect list.
        for (auto& description : PluginCatalogue (locations, std::move (shouldStop)).listInstalled())
            if (! description.name.containsIgnoreCase ("VELLIX"))
                (PluginCatalogue::isForSynthLayers (description) ? lists.instruments : lists.effects).push_back (std::move (description));
    }

    // The stable sort leaves registered entries ahead of appended folder entries that have the
    // same name.
    sortCatalogue (lists.instruments);
    sortCatalogue (lists.effects);
    return lists;
}
