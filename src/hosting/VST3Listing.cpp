/*
 * Lists the VST3 plug-ins below the configured folders by finding every .vst3 bundle, describing
 * it from its moduleinfo.json when that yields a result, and otherwise reusing a cache entry or
 * handing the bundle to the scan helper on two threads. Each cache entry is keyed by bundle and
 * stamped with the newest modification time of the bundle's folders and binaries. Failed entries
 * also carry the program version, and timed-out ones also carry the run mark, so they stop
 * matching after another version or a new run. The run mark is process-wide and mutex-guarded. It
 * is read when a listing is constructed, so startNewRun only affects listings made afterwards.
 */
#include "hosting/VST3Listing.h"

#include <mutex>
#include "hosting/RegularFile.h"
#include "hosting/VST3ModuleInfo.h"

#include <atomic>
#include <thread>

namespace
{
    const juce::String formatName ("VST3");

    juce::int64 modified (const juce::File& file)
    {
        return file.getLastModificationTime().toMilliseconds();
    }

    /** A VST3 bundle changes with its folders, its binaries or its moduleinfo.json. */
    juce::String vst3Stamp (const juce::File& bundle)
    {
        const auto contents = bundle.getChildFile ("Contents");
        auto latest = juce::jmax (modified (bundle), modified (contents),
                                  modified (contents.getChildFile ("Resources/moduleinfo.json")));

        // Only architecture folders named "*-linux" and the files directly inside each are looked
        // at, so a change to a binary there moves the stamp.
        for (const auto& entry : juce::RangedDirectoryIterator (contents, false, "*-linux", juce::File::findDirectories))
        {
            latest = juce::jmax (latest, entry.getModificationTime().toMilliseconds());

            for (const auto& binary : juce::RangedDirectoryIterator (entry.getFile(), false, "*", juce::File::findFiles))
                latest = juce::jmax (latest, binary.getModificationTime().toMilliseconds());
        }

        return juce::String (latest);
    }

    void findVST3Bundles (const juce::File& directory, int depth, juce::Array<juce::File>& bundles)
    {
        // The top folder is searched at depth 0. A folder reached at depth 7 is still searched,
        // and one at depth 8 is not. A .vst3 folder is never searched inside, and
        // addIfNotAlreadyThere keeps a bundle reachable from overlapping folders to one entry.
        if (depth > VST3Listing::maximumDepth)
            return;

        for (const auto& entry : juce::RangedDirectoryIterator (directory, false, "*", juce::File::findDirectories))
        {
            const auto child = entry.getFile();

            if (child.hasFileExtension ("vst3"))
                bundles.addIfNotAlreadyThere (child);
            else if (! child.isSymbolicLink()) // keeps a linked folder from looping
                findVST3Bundles (child, depth + 1, bundles);
        }
    }
}

VST3Listing::VST3Listing (juce::Array<juce::File> foldersToList, PluginScanClient scanHelper, juce::String programVersion,
                          juce::String run)
    : folders (std::move (foldersToList)), helper (std::move (scanHelper)), version (std::move (programVersion)),
      runMark (std::move (run))
{
}

namespace
{
    struct RunMark
    {
        std::mutex lock;
        // Created on first use of sharedRunMark as a random 64-bit value in hex.
        juce::String mark = juce::String::toHexString (juce::Random().nextInt64());
    };

    RunMark& sharedRunMark()
    {
        static RunMark mark;
        return mark;
    }
}

juce::String VST3Listing::currentRun()
{
    auto& run = sharedRunMark();
    const std::lock_guard<std::mutex> guard (run.lock);
    return run.mark;
}

void VST3Listing::startNewRun()
{
    auto& run = sharedRunMark();
    const std::lock_guard<std::mutex> guard (run.lock);
    run.mark = juce::String::toHexString (juce::Random().nextInt64());
}

juce::String VST3Listing::currentVersion()
{
    return VELLIX_VERSION_STRING;
}

void VST3Listing::list (PluginDescriptionCache& cache, std::vector<juce::PluginDescription>& out) const
{
    juce::Array<juce::File> bundles;

    for (const auto& folder : folders)
        if (folder.isDirectory())
            findVST3Bundles (folder, 0, bundles);

    struct Pending
    {
        juce::File bundle;
        juce::String key, stamp;
        PluginScanClient::Examination result;
    };

    std::vector<Pending> pending;
    std::vector<juce::String> order;

    for (const auto& bundle : bundles)
    {
        const auto moduleInfo = bundle.getChildFile ("Contents/Resources/moduleinfo.json");

        if (juce::MemoryBlock bytes; RegularFile::read (moduleInfo, VST3ModuleInfo::maximumFileSize, bytes))
        {
            // A present but empty list still counts as described, so such a bundle is neither
            // examined nor looked up in the cache. Described bundles are not added to order, so
            // their plug-ins come before all cached ones in the output.
            if (auto described = VST3ModuleInfo::read (juce::String::createStringFromData (bytes.getData(), (int) bytes.getSize()), bundle))
            {
                out.insert (out.end(), described->begin(), described->end());
                continue;
            }
        }

        const auto key = PluginDescriptionCache::keyFor (formatName, bundle);
        const auto stamp = vst3Stamp (bundle);
        order.push_back (key);

        // A failure is kept with the version that saw it; one cached before
        // failures carried a version is tried again once.
        const auto failedStamp = stamp + " " + version;
        const auto timedOutStamp = failedStamp + " timed out in " + runMark;
        // An entry matching the bare stamp is used only when it is not marked failed, so a failure
        // stored without a version is examined again once. Otherwise only a failure stamped for
        // this version, or a timeout stamped for this run, is accepted. For example, stamp "123",
        // version "1.2" and run "ab" give "123 1.2" and "123 1.2 timed out in ab".
        const bool reused = cache.reuse (key, stamp) ? ! cache.find (key)->failed
                                                     : cache.reuse (key, failedStamp) || cache.reuse (key, timedOutStamp);

        if (! reused)
            pending.push_back ({ bundle, key, stamp, {} });
    }

    // Without its helper nothing can be examined; that is no answer about
    // the bundles, so nothing is cached for them.
    if (! pending.empty() && helper.isAvailable())
    {
        std::atomic<size_t> next { 0 };
        const auto examine = [&] {
            // Each thread takes the next index from the shared atomic, so every pending bundle is
            // examined at most once. When a stop is requested, both threads leave the remaining
            // items with their default result.
            for (auto i = next++; i < pending.size() && ! helper.stopRequested(); i = next++)
                pending[i].result = helper.examine (pending[i].bundle);
        };

        // Two at a time: a hanging bundle does not hold up all the others.
        std::thread second (examine);
        // The calling thread is the second worker. The join must come before the results are read.
        examine();
        second.join();

        for (auto& item : pending)
        {
            // An item the helper did not run on gives no answer, so nothing is stored and the
            // bundle stays absent from the output.
            if (! item.result.ran)
                continue;

            auto& plugins = item.result.plugins;
            const auto failedStamp = item.stamp + " " + version;

            if (plugins.has_value())
                cache.store (item.key, { item.stamp, false, std::move (*plugins) });
            else if (item.result.timedOut)
                cache.store (item.key, { failedStamp + " timed out in " + runMark, true, {} });
            else
                cache.store (item.key, { failedStamp, true, {} });
        }
    }

    // Each key is looked up again so that reused and newly stored entries both come out in bundle
    // order. Failed entries hold no plug-ins and add nothing.
    for (const auto& key : order)
        if (const auto* entry = cache.find (key))
            out.insert (out.end(), entry->plugins.begin(), entry->plugins.end());
}
