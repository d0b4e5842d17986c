#pragma once

#include "hosting/CatalogueSources.h"

#include <juce_core/juce_core.h>

#include <functional>

/** Lists the picker's catalogues on a thread of its own, so that the rack
    editor appears at once even when the scan helper has bundles to examine,
    and hands them over on the message thread.

    Destroying the loader stops the listing: a helper that is still running
    is killed, and what has been found so far is not handed over. */
class CatalogueLoader : private juce::Thread
{
public:
    using Loaded = std::function<void (CatalogueSources::Lists)>;

    /** Starts listing at once. `onLoaded` is called on the message thread
        once the listing is done, unless the loader has been stopped; it
        must itself check that its target is still there, since it may come
        after the loader has gone. */
    CatalogueLoader (CatalogueSources sources, juce::File libraryFolder, Loaded onLoaded);

    /** Stops the listing and waits for its thread; message thread. */
    ~CatalogueLoader() override;

private:
    void run() override;

    const CatalogueSources sources;
    const juce::File folder;
    Loaded loaded;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CatalogueLoader)
};
