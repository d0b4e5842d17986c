#pragma once

#include "hosting/ControlChannel.h"
#include "hosting/RenderBlock.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

/** The plug-in's side of an isolated plug-in, inside vellix-plugin-host: it
    loads one plug-in through JUCE's formats, answers VELLIX's control
    messages on the message thread (where plug-ins expect most calls, and
    their editors), and renders on a thread of its own whenever VELLIX wakes
    it through the render block.

    It lives as long as the process: when VELLIX closes its end of the
    control channel, or sends something that is not a message, the process
    ends at once, without unloading the plug-in (some misbehave on the way
    out, and nobody is listening any more).

    A change the plug-in reports of itself (an edit in its editor, a new
    parameter value) is passed on to VELLIX unasked, at most a few times a
    second, so that VELLIX keeps the sound as it does for a plug-in in its
    own process. */
class PluginHostChild : private juce::AudioPlayHead,
                        private juce::AudioProcessorListener,
                        private juce::Timer
{
public:
    /** Takes over the control channel's descriptor and starts reading it. */
    explicit PluginHostChild (int controlDescriptor);
    ~PluginHostChild() override;

private:
    class EditorWindow;

    void readControl();
    void handle (ControlMessage& message);

    /** The plug-in's name, description, MIDI, editor, latency, tail, programs
        and buses, as VELLIX builds its stand-in from them. */
    void addInfo (ControlMessage& answer);

    bool prepare (ControlMessage& message);
    void release();
    bool adaptToStereo();
    juce::uint64 showEditor (const juce::String& title);

    void startRendering();
    void stopRendering();
    /** The render thread: renders each block asked for after `seen`. */
    void render (std::uint32_t seen);

    juce::Optional<PositionInfo> getPosition() const override;

    // Any thread, the render thread included: only noted here.
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override;
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override;
    /** Tells VELLIX of the changes noted since the last tick. */
    void timerCallback() override;

    ControlChannel channel;
    std::thread reader;

    juce::AudioPluginFormatManager formats;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    bool adapted = false;
    // What the plug-in was created for: a second instance for the right side
    // is created the same way, as some refuse a block size they cannot use.
    double loadedRate = 44100.0;
    int loadedBlockSize = 512;

    std::unique_ptr<RenderBlock> block;
    std::thread renderer;
    std::atomic<bool> rendering { false };
    std::vector<float*> channelPointers;
    juce::MidiBuffer midi;
    RenderBlock::Position position; // render thread only

    std::unique_ptr<EditorWindow> window;
    std::atomic<bool> changed { false };

    JUCE_DECLARE_NON_COPYABLE (PluginHostChild)
};
