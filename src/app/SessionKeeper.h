#pragma once

#include "rack/ChainProcessor.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <memory>
#include <vector>

/** Keeps the rack on disk while VELLIX runs, so that a kill or a crash
    inside a plug-in costs at most the last moments of it: a start that finds
    the file turns it into a recovered session, as it does the rack a normal
    quit leaves in the settings.

    The rack is written whole or not at all (through SafeFileWriter) about a
    second after the first change it can see: a slot loaded, cleared or
    filled by a sound, the sound name, one of the rack's own parameters, or a
    hosted plug-in reporting a change through JUCE's processor listener. A
    plug-in's own edits in its editor are not always reported, so while an
    editor is open (in this process, or a plug-in host's window) the rack is
    looked at every ten seconds as well. Nothing is
    written when the rack's bytes are those already on disk.

    The message thread only copies the rack (ChainProcessor::copyState, which
    never holds up the audio thread, and in which the plug-ins answer for
    their state); encoding it, comparing it with the file and writing it
    happen on a thread of the keeper's own. */
class SessionKeeper : private juce::Timer,
                      private juce::AudioProcessorListener,
                      private juce::Thread
{
public:
    struct Timing
    {
        int tickMs = 250;         // how often changes are looked for
        int delayMs = 500;        // from the first unsaved change to the write
        int editorKeepMs = 10000; // between looks while a plug-in editor is open
    };

    /** Starts keeping the rack in `file`; writes nothing until the rack changes. */
    SessionKeeper (ChainProcessor& rackToKeep, juce::File file, Timing timing);
    SessionKeeper (ChainProcessor& rackToKeep, juce::File file);

    /** Stops listening to the rack and its plug-ins and finishes a write
        under way or waiting. Message thread, before the rack goes. */
    ~SessionKeeper() override;

    /** Copies the rack and hands it to the keeper's thread, which writes it
        if it differs from what the file holds. Message thread. */
    void keepSoon();

    /** Writes the rack now, on this thread, if it differs from what the file
        holds; ok when the file holds the rack as it stands. Message thread. */
    juce::Result keepNow();

    /** The file beside the settings file in which the rack is kept. */
    static juce::File fileBeside (const juce::File& settingsFile);

private:
    void timerCallback() override;
    void run() override;

    /** Encodes the copy and writes it unless the file holds it already. */
    juce::Result write (const ChainProcessor::StateCopy& copy);

    // These two may come from any thread, the audio thread included: they
    // only set a flag.
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override;
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override;

    /** Listens to the plug-ins in the slots and to none that left them;
        true when any of them has its editor open. */
    bool followPlugins (const ChainProcessor::Snapshot& view);

    /** Whether the slots or the sound name differ from the last look. */
    bool slotsChanged (const ChainProcessor::Snapshot& view) const;

    struct Followed
    {
        std::weak_ptr<ChainProcessor::Hosted> hosted;
        juce::AudioPluginInstance* instance = nullptr;
    };

    ChainProcessor& rack;
    const juce::File file;
    const Timing timing;

    std::atomic<bool> reported { false };
    std::vector<Followed> followed;
    ChainProcessor::Snapshot lastView;

    // Handed from the message thread to the keeper's thread.
    juce::CriticalSection pendingLock;
    std::unique_ptr<ChainProcessor::StateCopy> pending;
    std::atomic<bool> writeFailed { false };

    // What the file holds; guarded by writeLock, held for a whole write.
    juce::CriticalSection writeLock;
    juce::MemoryBlock kept;

    juce::uint32 unsavedSince = 0; // 0 when nothing waits to be written
    juce::uint32 lastEditorLook = 0;

    JUCE_DECLARE_NON_COPYABLE (SessionKeeper)
};
