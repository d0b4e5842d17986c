#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <memory>

class PluginChildProcess;

/** A plug-in that runs in a child process of its own (vellix-plugin-host),
    seen by the rack as an ordinary plug-in instance.

    The child loads the plug-in through JUCE's formats and renders it on
    request. Audio, MIDI and the play head's position pass through shared
    memory sized when prepared, with one wake-up each way per block; neither
    side allocates or waits on a lock on its audio path. Everything else
    (buses, state, programs, latency, tail, the editor window) goes through
    a control pipe, off the audio thread.

    A child that crashes, or that has not answered for a while, is stopped:
    from then on the instance renders silence, getStateInformation hands out
    the last state it knew, and onStopped is called on the message thread.
    A block the child does not finish by its deadline (a share of the
    block's duration) is rendered as silence; the block after it is not
    waited for while the child is still busy.

    Every answer of the child is bounded before it is used: sizes, channel
    counts, finite numbers. */
class IsolatedPlugin : public juce::AudioPluginInstance
{
public:
    /** Why the child no longer plays. */
    enum class Stop
    {
        none,
        crashed,      // the child process ended
        notAnswering, // the child stopped answering and was killed
    };

    /** Starts a child, loads `description` in it and waits for its answer.
        Blocks for as long as the plug-in takes to load: never call it on the
        audio thread. Returns null with `error` set when the child cannot be
        started, the plug-in does not load, or the child dies or hangs while
        loading. `lv2Folders` are searched for LV2 plug-ins besides the
        standard folders, as the rack's own format manager searches them. */
    static std::unique_ptr<IsolatedPlugin> create (const juce::File& hostExecutable,
                                                   const juce::PluginDescription& description,
                                                   double sampleRate, int blockSize,
                                                   juce::String& error,
                                                   const juce::Array<juce::File>& lv2Folders = {});

    ~IsolatedPlugin() override;

    //==============================================================================
    /** The render in two halves, so that several children can work at once:
        startBlock copies the block's audio and MIDI in and wakes the child;
        finishBlock waits until the child has answered or the deadline has
        passed, and copies its output back (silence when it did not answer in
        time, or was never woken because it is stopped or still busy).
        Rendering non-realtime (setNonRealtime), the deadline is the time
        after which the child counts as hung, so an offline render loses no
        block to a slow child.
        Audio thread; `buffer` is the same in both calls. processBlock is the
        two in a row. */
    void startBlock (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi) noexcept;
    void finishBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) noexcept;

    /** Blocks rendered as silence because the child had not answered by the
        deadline or was still busy with an older block. Any thread. */
    int missedBlocks() const noexcept;

    /** Why the child stopped; Stop::none while it plays. Any thread. */
    Stop stopReason() const noexcept;

    /** What the tile says of a stopped plug-in, e.g. "Plug-in stopped: it
        crashed". Empty while it plays. */
    juce::String stopMessage() const;

    /** The plug-in's state as last known: the newest that getStateInformation
        fetched or setStateInformation gave. A stopped child is restarted from
        it. Message thread. */
    juce::MemoryBlock lastKnownState() const;

    /** Called on the message thread once the child has stopped. */
    std::function<void()> onStopped;

    /** Wraps the child's plug-in in a StereoAdapter inside the child (with a
        second instance for the right side of a mono effect, restored from
        the same state), so that this instance becomes a plain stereo effect.
        Message thread, before prepareToPlay. */
    bool adaptToStereo();

    //==============================================================================
    // The editor lives in the child: a top-level window of its own, titled as
    // the rack's editor windows are. A plug-in without an editor of its own
    // is shown through a generic editor of its parameters.

    /** Shows (or brings to front) the editor window. Returns the window's
        native handle (an X11 window id on Linux) or 0 when the plug-in has
        nothing to show. Message thread. */
    juce::uint64 showEditor (const juce::String& title);

    /** Hides the editor window. Message thread. */
    void hideEditor();

    /** Called on the message thread when the user closes the child's editor
        window; the window stays until hideEditor, so that its picture can
        still be taken. */
    std::function<void()> onEditorCloseRequested;

    /** True from a showEditor that showed a window until hideEditor: the
        plug-in may be edited in it. Message thread. */
    bool isEditorShown() const noexcept;

    //==============================================================================
    const juce::String getName() const override;
    void fillInPluginDescription (juce::PluginDescription& description) const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioPluginInstance::processBlock;
    void reset() override;
    void setNonRealtime (bool isNonRealtime) noexcept override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    /** The editor is the child's window (showEditor): no component here. */
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

private:
    explicit IsolatedPlugin (std::unique_ptr<PluginChildProcess> child, const BusesProperties& buses);

    std::unique_ptr<PluginChildProcess> child;
    bool adaptedToStereo = false;
    bool editorShown = false; // message thread

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (IsolatedPlugin)
};
