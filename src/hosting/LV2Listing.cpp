#include "hosting/LV2Listing.h"

#include <map>
#include <set>
#include <utility>

// The LV2 listing reads bundles through the copy of lilv that comes with
// JUCE's LV2 host, which is there only where JUCE hosts LV2; elsewhere there
// is nothing to list.
#if JUCE_PLUGINHOST_LV2
extern "C"
{
#include <lilv/lilv.h>
}

namespace
{
    const juce::String formatName ("LV2");

    /** An LV2 bundle changes with its folder (files added or removed) or its
        Turtle files (edited in place). */
    juce::String lv2Stamp (const juce::File& bundle)
    {
        auto latest = bundle.getLastModificationTime().toMilliseconds();

        for (const auto& entry : juce::RangedDirectoryIterator (bundle, false, "*.ttl", juce::File::findFiles))
            latest = juce::jmax (latest, entry.getModificationTime().toMilliseconds());

        return juce::String (latest);
    }

    /** Every plug-in URI in the LV2 folders with the cache key of the bundle
        it came from, read from the bundles' manifests only. */
    std::vector<std::pair<juce::String, juce::String>> lv2PluginBundles (const juce::Array<juce::File>& folders)
    {
        juce::StringArray paths;

        for (const auto& folder : folders)
            if (folder.isDirectory())
                paths.add (folder.getFullPathName());

        std::vector<std::pair<juce::String, juce::String>> result;

        // With no path lilv would fall back to the system's own LV2 path.
        if (paths.isEmpty())
            return result;

        auto* world = lilv_world_new();

        if (world == nullptr)
            return result;

        auto* lv2Path = lilv_new_string (world, paths.joinIntoString (":").toRawUTF8());
        lilv_world_set_option (world, LILV_OPTION_LV2_PATH, lv2Path);
        lilv_node_free (lv2Path);
        lilv_world_load_all (world);

        const auto* plugins = lilv_world_get_all_plugins (world);

        LILV_FOREACH (plugins, i, plugins)
        {
            const auto* plugin = lilv_plugins_get (plugins, i);
            const auto* uri = lilv_node_as_uri (lilv_plugin_get_uri (plugin));
            const auto* bundleUri = lilv_node_as_uri (lilv_plugin_get_bundle_uri (plugin));

            if (uri == nullptr || bundleUri == nullptr)
                continue;

            if (char* bundlePath = lilv_file_uri_parse (bundleUri, nullptr))
            {
                result.emplace_back (juce::String::fromUTF8 (uri),
                                     PluginDescriptionCache::keyFor (formatName, juce::File (juce::String::fromUTF8 (bundlePath))));
                lilv_free (bundlePath);
            }
        }

        lilv_world_free (world);
        return result;
    }
}
#endif

LV2Listing::LV2Listing (juce::Array<juce::File> foldersToList, std::function<bool()> stop)
    : folders (std::move (foldersToList)), shouldStop (std::move (stop))
{
}

bool LV2Listing::stopRequested() const
{
    return shouldStop != nullptr && shouldStop();
}

void LV2Listing::list (PluginDescriptionCache& cache, std::vector<juce::PluginDescription>& out) const
{
#if ! JUCE_PLUGINHOST_LV2
    juce::ignoreUnused (cache, out);
#else
    struct Bundle
    {
        juce::String key, stamp;
    };

    std::vector<Bundle> bundles;
    std::set<juce::String> seen;

    for (const auto& folder : folders)
    {
        for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findDirectories))
        {
            const auto bundle = entry.getFile();

            if (! bundle.getChildFile ("manifest.ttl").existsAsFile())
                continue;

            const auto key = PluginDescriptionCache::keyFor (formatName, bundle);

            if (seen.insert (key).second)
                bundles.push_back ({ key, lv2Stamp (bundle) });
        }
    }

    std::set<juce::String> changed;

    for (const auto& bundle : bundles)
        if (! cache.reuse (bundle.key, bundle.stamp))
            changed.insert (bundle.key);

    if (! changed.empty() && ! stopRequested())
    {
        // Only the changed bundles are described: that reads their plug-ins'
        // Turtle files, which is what takes the time. The format has read its
        // default folders when it was made; reading them again would only
        // make lilv warn about every plug-in it reloads.
        juce::LV2PluginFormat format;
        const auto defaults = format.getDefaultLocationsToSearch();
        juce::FileSearchPath otherFolders;

        for (const auto& folder : folders)
        {
            bool isDefault = false;

            for (int i = 0; i < defaults.getNumPaths(); ++i)
                isDefault = isDefault || defaults[i] == folder;

            if (! isDefault)
                otherFolders.add (folder);
        }

        if (otherFolders.getNumPaths() > 0)
            format.searchPathsForPlugins (otherFolders, true, false);

        std::map<juce::String, PluginDescriptionCache::Entry> described;

        for (const auto& bundle : bundles)
            if (changed.count (bundle.key) != 0)
                described[bundle.key] = { bundle.stamp, false, {} };

        bool stopped = false;

        for (const auto& [uri, key] : lv2PluginBundles (folders))
        {
            if (changed.count (key) == 0)
                continue;

            // Describing one plug-in takes a moment, all of them can take
            // seconds: a stop is heeded between plug-ins.
            if (stopRequested())
            {
                stopped = true;
                break;
            }

            juce::OwnedArray<juce::PluginDescription> found;
            format.findAllTypesForFile (found, uri);

            auto& entry = described[key];

            for (const auto* description : found)
                entry.plugins.push_back (*description);
        }

        // A bundle cut short must not be cached as if it held only what was
        // described of it.
        if (! stopped)
            for (auto& [key, entry] : described)
                cache.store (key, std::move (entry));
    }

    for (const auto& bundle : bundles)
        if (const auto* entry = cache.find (bundle.key))
            out.insert (out.end(), entry->plugins.begin(), entry->plugins.end());
#endif
}
