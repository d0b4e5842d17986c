#include "editor/CatalogueLoader.h"

#include <juce_events/juce_events.h>

CatalogueLoader::CatalogueLoader (CatalogueSources sourcesToList, juce::File libraryFolder, Loaded onLoaded)
    : juce::Thread ("VELLIX catalogue"),
      sources (std::move (sourcesToList)),
      folder (std::move (libraryFolder)),
      loaded (std::move (onLoaded))
{
    startThread();
}

CatalogueLoader::~CatalogueLoader()
{
    // No time limit: the listing asks threadShouldExit() while the helper
    // runs and then kills it, so it ends soon; a thread killed by force
    // would leave behind whatever it held (lilv's world, a helper process).
    signalThreadShouldExit();
    stopThread (-1);
}

void CatalogueLoader::run()
{
    auto lists = sources.list (folder, [this] { return threadShouldExit(); });

    if (threadShouldExit())
        return;

    juce::MessageManager::callAsync ([deliver = std::move (loaded), lists = std::move (lists)]() mutable {
        deliver (std::move (lists));
    });
}
