#pragma once

#include "hosting/ControlMessage.h"
#include "hosting/IsolatedPlugin.h"
#include "hosting/RenderBlock.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/types.h>

class ControlChannel;

/** VELLIX's side of one plug-in host child process, for an IsolatedPlugin:
    starting it, the control channel, the watch thread, the render block and
    the stop.

    The watch thread takes the child's messages and notices its end, a block
    it hangs on and a new latency; the owner hears of a stop, a closed editor
    window, a change the plug-in reported of itself and a new latency on the
    message thread, through `alive`. */
class PluginChildProcess
{
public:
    /** Why the child no longer plays: the reasons its IsolatedPlugin gives. */
    using Stop = IsolatedPlugin::Stop;

    /** How long a request may take before the child counts as not answering:
        loading and states may take long (a large sample library); nothing
        else should. */
    static constexpr int slowRequestMs = 10000;
    static constexpr int quickRequestMs = 3000;

    /** One bus of the child's plug-in. */
    struct Bus
    {
        juce::String name;
        bool enabled = false;
        juce::AudioChannelSet layout;
    };

    /** What the child reports of its plug-in. */
    struct Info
    {
        juce::String name;
        juce::PluginDescription description;
        bool acceptsMidi = false, producesMidi = false, isMidiEffect = false, hasEditor = false;
        int latency = 0;
        double tail = 0.0;
        int numPrograms = 0, currentProgram = 0;
        std::vector<Bus> inputs, outputs;
    };

    /** Ends the child: a healthy one at once when its channel closes, a
        stuck one is killed. */
    ~PluginChildProcess();

    /** Starts `executable` with its end of a new control channel and starts
        the watch thread. Returns null with `error` set when the executable is
        missing or cannot be started. */
    static std::unique_ptr<PluginChildProcess> start (const juce::File& executable, juce::String& error);

    //==============================================================================
    /** Sends a request and waits for its answer, at most timeoutMs; null when
        the child failed it (then `error` says why), is stopped, or did not
        answer in time (then it is stopped). Not for the audio thread. */
    std::unique_ptr<ControlMessage> request (const ControlMessage& message, int timeoutMs, juce::String* error = nullptr);

    /** Reads the plug-in's report from an answer; false (and the child is
        stopped) when it does not make sense. */
    bool readInfo (ControlMessage& answer);

    /** The plug-in's report as last read. Any thread but the audio thread. */
    Info currentInfo() const;

    //==============================================================================
    /** Ends the child for good; the first reason counts. Any thread but the
        audio thread. */
    void stop (Stop reason);

    /** Why the child stopped; Stop::none while it plays. Any thread. */
    Stop stopReason() const noexcept { return stopped.load(); }

    //==============================================================================
    /** Gives the child a new render block for this rate and block size, and
        reads its answer. False when there is no block or the child did not
        take it. Message thread, while the audio thread does not render. */
    bool prepare (double sampleRate, int blockSize, const juce::AudioProcessor::BusesLayout& layout, int channels);

    /** Tells the child to release its resources and drops the render block.
        Message thread, while the audio thread does not render. */
    void release();

    //==============================================================================
    /** The render's two halves (see IsolatedPlugin::startBlock and
        finishBlock). Audio thread. */
    void startBlock (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi,
                     const juce::Optional<juce::AudioPlayHead::PositionInfo>& position) noexcept;
    void finishBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) noexcept;

    //==============================================================================
    /** Who owns the child: messages posted to the message thread reach the
        owner only while it lives (it clears `owner` before it goes). */
    struct Alive
    {
        IsolatedPlugin* owner = nullptr;
    };

    /** Shared with the messages posted to the message thread. */
    std::shared_ptr<Alive> alive = std::make_shared<Alive>();

    /** Blocks rendered as silence. Any thread. */
    std::atomic<int> missed { 0 };

    /** Rendering non-realtime: a block's deadline is the hang limit. */
    std::atomic<bool> offline { false };

    /** The plug-in's state as last known, under stateLock. */
    juce::MemoryBlock lastState;
    mutable std::mutex stateLock;

private:
    PluginChildProcess (pid_t processId, int descriptor);

    static bool fits (const juce::MidiMessageMetadata& metadata) noexcept;
    static RenderBlock::MidiEvent eventOf (const juce::MidiMessageMetadata& metadata, int samplePosition) noexcept;
    static void silence (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) noexcept;

    /** The watch thread: takes the child's messages (answers, a closed
        editor window, a change the plug-in reported), notices its end, a
        hang and a new latency. */
    void watch();

    /** Calls `call` with the owner on the message thread, if the owner
        still lives by then. Not for the audio thread. */
    void callOwner (std::function<void (IsolatedPlugin&)> call);

    /** A block waiting for a child that has just stopped need not wait for
        its deadline. */
    void wakeRender();

    void lookAtRender();

    std::atomic<int> latencyPosted { -1 };
    std::mutex requesting; // one control request at a time

    const pid_t pid;
    std::unique_ptr<ControlChannel> channel;
    std::thread watcher;
    std::atomic<bool> quitting { false };
    std::atomic<Stop> stopped { Stop::none };
    std::mutex reaping;
    bool reaped = false;

    std::mutex answerLock;
    std::condition_variable answerArrived;
    std::deque<std::unique_ptr<ControlMessage>> answers;

    mutable std::mutex infoLock;
    Info info;

    // The block is changed only while the audio thread does not render
    // (prepare and release); the watch thread reads it under blockLock.
    std::mutex blockLock;
    std::unique_ptr<RenderBlock> block;
    std::atomic<std::int64_t> wokenAt { 0 };
    std::int64_t deadlineNs = 0;

    // Audio thread only.
    bool started = false, busy = false;
    // MIDI of blocks skipped while the child was busy, for the next one it takes.
    std::vector<RenderBlock::MidiEvent> held;
    int numHeld = 0;
    std::int64_t startedAt = 0;
};
