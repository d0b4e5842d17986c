/*
 * Each call builds a temporary CatalogueSources from the processor's formats and locations, and
 * returns one of its two lists.
 */
#include "rack/ChainProcessor.h"
#include "hosting/CatalogueSources.h"

std::vector<juce::PluginDescription> ChainProcessor::audioUnitCatalogue (const juce::File& folder, bool instruments)
{
    auto lists = CatalogueSources (formatManager, pluginLocations).list (folder);
    return std::move (instruments ? lists.instruments : lists.effects);
}
