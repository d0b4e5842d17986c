#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <map>
#include <vector>

/** What examining plug-in bundles found, kept in a file so that a listing
    only examines the bundles that changed since the last one.

    The file holds a PLUGINCATALOGUE element (attribute "version") with one
    BUNDLE element per bundle: its "key" (format and bundle path), its
    "stamp" (from the bundle's modification times), "failed" when examining
    it crashed, hung or answered badly, and a PLUGIN element for each plug-in
    found in it. A file of another version, or one that cannot be read, is
    taken as empty.

    One listing uses one cache: it reads the file when made, collects the
    entries of the bundles that are still there, and save() replaces the
    file with exactly those. */
class PluginDescriptionCache
{
public:
    struct Entry
    {
        juce::String stamp;
        bool failed = false;
        std::vector<juce::PluginDescription> plugins;
    };

    /** The key of a bundle: its format's name and its path with links
        resolved, so that a bundle reached through a link is still one bundle. */
    static juce::String keyFor (const juce::String& formatName, const juce::File& bundle);

    /** Reads the entries the file holds. */
    explicit PluginDescriptionCache (juce::File file);

    /** Keeps the file's entry for the key when its stamp is still `stamp`;
        false when the bundle has to be examined. */
    bool reuse (const juce::String& key, const juce::String& stamp);

    /** Keeps a new entry for the key, replacing any other. */
    void store (const juce::String& key, Entry entry);

    /** The entry this listing keeps for the key, or nullptr. */
    const Entry* find (const juce::String& key) const;

    /** Writes the kept entries, whole or not at all, when they differ from
        what the file held: a bundle was examined, or one is gone. */
    void save() const;

private:
    using Entries = std::map<juce::String, Entry>; // keyed by format and bundle path

    juce::File file;
    Entries previous, kept;
    bool changed = false;
};
