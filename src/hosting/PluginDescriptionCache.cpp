/*
 * Keeps what examining each plug-in bundle found, in an XML file shared between listings. The
 * constructor loads every BUNDLE into `previous`; reuse() copies a still-current entry from there
 * into `kept`, and store() puts a freshly examined entry into `kept` and marks the cache changed.
 * find() answers only from `kept`, and save() writes `kept` as the whole new file, so a bundle
 * neither reused nor stored drops out. The constructor comes first, then reuse or store for each
 * bundle, then one save at the end.
 */
#include "hosting/PluginDescriptionCache.h"
#include "hosting/UntrustedText.h"
#include "library/SafeFileWriter.h"

#include <cstdlib>

namespace
{
    constexpr const char* cacheTag = "PLUGINCATALOGUE";

    // Raised whenever what is cached is described differently, so an older
    // cache is read as empty instead of giving stale descriptions.
    constexpr int cacheVersion = 1;
}

// realpath with a null buffer returns memory from malloc, which is why std::free follows; when
// realpath fails, for example for a path that does not exist, the unresolved path is used.
juce::String PluginDescriptionCache::keyFor (const juce::String& formatName, const juce::File& bundle)
{
    auto path = bundle.getFullPathName();

    if (char* resolved = ::realpath (path.toRawUTF8(), nullptr))
    {
        path = juce::String::fromUTF8 (resolved);
        std::free (resolved);
    }

    // For format VST3 and bundle /usr/lib/vst3/A.vst3 the key is VST3:/usr/lib/vst3/A.vst3.
    return formatName + ":" + path;
}

PluginDescriptionCache::PluginDescriptionCache (juce::File cacheFile) : file (std::move (cacheFile))
{
    const auto document = UntrustedText::parseXml (file);

    // A missing, unparsable or differently versioned file leaves `previous` empty, so every bundle
    // gets examined again.
    if (document == nullptr || ! document->hasTagName (cacheTag) || document->getIntAttribute ("version") != cacheVersion)
        return;

    for (const auto* bundle : document->getChildWithTagNameIterator ("BUNDLE"))
    {
        Entry entry;
        entry.stamp = bundle->getStringAttribute ("stamp");
        entry.failed = bundle->getBoolAttribute ("failed");

        for (const auto* element : bundle->getChildWithTagNameIterator ("PLUGIN"))
        {
            juce::PluginDescription description;

            // A PLUGIN element that fails to load is dropped, and the rest of its bundle's entry
            // is kept.
            if (description.loadFromXml (*element))
                entry.plugins.push_back (std::move (description));
        }

        // A later BUNDLE with the same key replaces an earlier one.
        previous[bundle->getStringAttribute ("key")] = std::move (entry);
    }
}

bool PluginDescriptionCache::reuse (const juce::String& key, const juce::String& stamp)
{
    const auto found = previous.find (key);

    if (found == previous.end() || found->second.stamp != stamp)
        return false;

    // Copied rather than moved, so `previous` keeps its size for the comparison in save().
    kept[key] = found->second;
    return true;
}

void PluginDescriptionCache::store (const juce::String& key, Entry entry)
{
    kept[key] = std::move (entry);
    changed = true;
}

const PluginDescriptionCache::Entry* PluginDescriptionCache::find (const juce::String& key) const
{
    const auto found = kept.find (key);
    return found != kept.end() ? &found->second : nullptr;
}

void PluginDescriptionCache::save() const
{
    // reuse() only adds keys that `previous` has, so with no store equal sizes mean every earlier
    // bundle was reused; with 3 entries read and 2 reused, 2 differs from 3 and the file is
    // rewritten without the missing bundle.
    if (! changed && kept.size() == previous.size())
        return;

    juce::XmlElement document (cacheTag);
    document.setAttribute ("version", cacheVersion);

    for (const auto& [key, entry] : kept)
    {
        auto* bundle = document.createNewChildElement ("BUNDLE");
        bundle->setAttribute ("key", key);
        bundle->setAttribute ("stamp", entry.stamp);

        if (entry.failed)
            bundle->setAttribute ("failed", true);

        for (const auto& description : entry.plugins)
            bundle->addChildElement (description.createXml().release());
    }

    // Two processes listing at once must never leave a half-written cache.
    if (! file.getParentDirectory().createDirectory())
        return;

    juce::MemoryOutputStream bytes;
    document.writeTo (bytes);
    SafeFileWriter::replace (file, bytes.getData(), bytes.getDataSize());
}
