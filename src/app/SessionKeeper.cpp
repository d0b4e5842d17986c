#include "app/SessionKeeper.h"
#include "hosting/IsolatedPlugin.h"
#include "library/SafeFileWriter.h"
#include "rack/Hosted.h"

namespace
{
    /** Never 0, which stands for "not set". */
    juce::uint32 now()
    {
        return juce::jmax ((juce::uint32) 1, juce::Time::getMillisecondCounter());
    }
}

SessionKeeper::SessionKeeper (ChainProcessor& rackToKeep, juce::File fileToWrite, Timing timingToUse)
    : juce::Thread ("VELLIX session keeper"), rack (rackToKeep), file (std::move (fileToWrite)), timing (timingToUse)
{
    lastView = rack.snapshot (false);
    followPlugins (lastView);
    rack.addListener (this);
    startThread();
    startTimer (timing.tickMs);
}

SessionKeeper::SessionKeeper (ChainProcessor& rackToKeep, juce::File fileToWrite)
    : SessionKeeper (rackToKeep, std::move (fileToWrite), Timing())
{
}

SessionKeeper::~SessionKeeper()
{
    stopTimer();
    rack.removeListener (this);

    for (auto& entry : followed)
        if (! entry.hosted.expired())
            entry.instance->removeListener (this);

    // A copy already taken is still written: should the quit's own record of
    // the rack not reach the disk, this is what the next start recovers.
    signalThreadShouldExit();
    notify();
    stopThread (10000);
}

juce::File SessionKeeper::fileBeside (const juce::File& settingsFile)
{
    return settingsFile.getSiblingFile (settingsFile.getFileNameWithoutExtension() + ".session");
}

void SessionKeeper::audioProcessorParameterChanged (juce::AudioProcessor*, int, float)
{
    reported.store (true, std::memory_order_relaxed);
}

void SessionKeeper::audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&)
{
    reported.store (true, std::memory_order_relaxed);
}

bool SessionKeeper::followPlugins (const ChainProcessor::Snapshot& view)
{
    const auto inSlots = [&view] (const ChainProcessor::Hosted* hosted) {
        for (auto& slot : view.slots)
            if (slot.hosted.get() == hosted)
                return true;

        return false;
    };

    // A plug-in already destroyed took its listeners with it; one still
    // alive elsewhere (a render plan not yet released) is let go of here.
    for (auto entry = followed.begin(); entry != followed.end();)
    {
        const auto hosted = entry->hosted.lock();

        if (hosted != nullptr && inSlots (hosted.get()))
        {
            ++entry;
            continue;
        }

        if (hosted != nullptr)
            entry->instance->removeListener (this);

        entry = followed.erase (entry);
    }

    bool editorOpen = false;

    for (auto& slot : view.slots)
    {
        if (slot.hosted == nullptr)
            continue;

        auto* instance = slot.hosted->instance.get();
        // A plug-in in a child process has its editor there, in a window of
        // that process, and reports its changes through its stand-in here.
        const auto* isolated = slot.hosted->isolated;
        editorOpen = editorOpen || instance->getActiveEditor() != nullptr
            || (isolated != nullptr && isolated->isEditorShown());

        const auto known = std::any_of (followed.begin(), followed.end(),
                                        [instance] (const Followed& entry) { return entry.instance == instance; });

        if (! known)
        {
            instance->addListener (this);
            followed.push_back ({ slot.hosted, instance });
        }
    }

    return editorOpen;
}

bool SessionKeeper::slotsChanged (const ChainProcessor::Snapshot& view) const
{
    if (view.name != lastView.name)
        return true;

    for (size_t i = 0; i < view.slots.size(); ++i)
    {
        const auto& slot = view.slots[i];
        const auto& last = lastView.slots[i];

        if (slot.hosted != last.hosted || slot.loading != last.loading || slot.message != last.message)
            return true;
    }

    return false;
}

void SessionKeeper::timerCallback()
{
    const auto time = now();
    auto view = rack.snapshot (false);
    const bool editorOpen = followPlugins (view);

    bool changed = slotsChanged (view);
    lastView = std::move (view);
    changed = reported.exchange (false, std::memory_order_relaxed) || changed;

    if (! editorOpen)
        lastEditorLook = 0;
    else if (lastEditorLook == 0)
        lastEditorLook = time;
    else if (time - lastEditorLook >= (juce::uint32) timing.editorKeepMs)
    {
        lastEditorLook = time;

        // Nothing may have changed: the write below finds out and writes nothing then.
        if (unsavedSince == 0)
            unsavedSince = juce::jmax ((juce::uint32) 1, time - (juce::uint32) timing.delayMs);
    }

    if (changed && unsavedSince == 0)
        unsavedSince = time;

    // A failed write (a full disk) is tried again a delay later.
    if (writeFailed.exchange (false) && unsavedSince == 0)
        unsavedSince = time;

    if (unsavedSince != 0 && time - unsavedSince >= (juce::uint32) timing.delayMs)
    {
        unsavedSince = 0;
        keepSoon();
    }
}

void SessionKeeper::keepSoon()
{
    auto copy = std::make_unique<ChainProcessor::StateCopy> (rack.copyState());

    {
        // A copy the thread has not taken yet is older than this one; it is
        // freed once the lock is left.
        const juce::ScopedLock sl (pendingLock);
        std::swap (pending, copy);
    }

    notify();
}

juce::Result SessionKeeper::keepNow()
{
    return write (rack.copyState());
}

void SessionKeeper::run()
{
    for (;;)
    {
        std::unique_ptr<ChainProcessor::StateCopy> copy;

        {
            const juce::ScopedLock sl (pendingLock);
            copy = std::move (pending);
        }

        if (copy != nullptr)
        {
            if (write (*copy).failed())
                writeFailed = true;

            continue;
        }

        if (threadShouldExit())
            return;

        wait (-1);
    }
}

juce::Result SessionKeeper::write (const ChainProcessor::StateCopy& copy)
{
    juce::MemoryBlock bytes;
    ChainProcessor::writeState (copy, bytes);

    const juce::ScopedLock sl (writeLock);

    if (bytes == kept && file.existsAsFile())
        return juce::Result::ok();

    auto result = file.getParentDirectory().createDirectory();

    if (result.wasOk())
        result = SafeFileWriter::replace (file, bytes.getData(), bytes.getSize());

    if (result.wasOk())
        kept = std::move (bytes);

    return result;
}
