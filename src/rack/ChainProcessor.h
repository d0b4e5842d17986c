#pragma once

#include "hosting/PluginLocations.h"
#include "rack/HeldNotes.h"
#include "rack/KeyboardQueue.h"
#include "rack/KeyZone.h"
#include "rack/LayerWorkers.h"
#include "rack/RenderMeter.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class PersistingRack;
class RenderPlanExchange;
struct RenderPlan;

/** The rack: four synth layers played in parallel by the same MIDI, then two
    effects in series, then a master level.

    Slots 0-3 are the synth layers, 4 and 5 the effects. Every read and write of
    the slots and the sound name happens under `lock`, which the audio thread
    never takes: it renders from a render plan (the hosted plug-ins with their
    buffers and delay lines) that the message thread builds beside it and
    publishes whole whenever the slots or the latencies change.

    The synth layers of a sub-block render side by side on the audio thread
    and the layer workers when that pays (LayerWorkers); the audio thread
    sums them in slot order either way, so the output does not depend on
    which thread rendered what.

    A sound opened while the rack is prepared loads beside the one playing
    (the incoming slots) and takes over whole, at one block boundary, once
    every plug-in of it has loaded or failed; the old rack then rings out
    under it (PersistingRack) until its held notes are released and its tail
    has played, and is released on the message thread.

    Lock order: a pending load's gate lock, then `lock`, then a hosted
    plug-in's play-head lock.
*/
class ChainProcessor : public juce::AudioProcessor,
                       public juce::Timer,
                       private LayerWorkers::Job
{
public:
    class Hosted;

    static constexpr int numSlots = 6;
    static constexpr int numLayers = 4;

    /** One rack slot. Moved, never copied. Every field is guarded by `lock`. */
    struct Slot
    {
        Slot() = default;
        Slot (Slot&&) = default;
        Slot& operator= (Slot&&) = default;
        Slot (const Slot&) = delete;
        Slot& operator= (const Slot&) = delete;

        std::shared_ptr<Hosted> hosted;
        juce::PluginDescription description;
        juce::MemoryBlock state;
        juce::MemoryBlock preview;
        bool showEditor = false;
        juce::String message;
        int generation = 0;
        bool loading = false;
        /** Its plug-in's child process has stopped; it renders silence until restarted. */
        bool stopped = false;
    };

    /** What the editor shows of one slot, copied in one go. */
    struct SlotView
    {
        std::shared_ptr<Hosted> hosted;
        bool loading = false;
        juce::String message;
        bool showEditor = false;
        /** Its plug-in's child process has stopped (restartStopped). */
        bool stopped = false;
    };

    /** One copy of everything the editor's poll shows. */
    struct Snapshot
    {
        std::array<SlotView, numSlots> slots;
        juce::String name;
        /** The sound opened while the rack plays that has not taken over
            yet; empty when none is being prepared. */
        juce::String pendingName;
    };

    /** Shared with pending asynchronous work, so that it can tell whether the
        processor still exists. `owner` becomes null when destruction begins. */
    struct Gate
    {
        juce::CriticalSection lock;
        ChainProcessor* owner = nullptr;
    };

    /** Builds the processor's editor. The rack's engine knows no user
        interface: the application gives each processor it creates the
        factory of its editor, and a processor without one has no editor to
        show (an offline render, an engine test). */
    using EditorFactory = std::function<juce::AudioProcessorEditor*(ChainProcessor&)>;

    ChainProcessor();
    ~ChainProcessor() override;

    /** Message thread, before the first createEditor call. */
    void setEditorFactory (EditorFactory factory);

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    /** Rendering offline, plug-ins in child processes are waited for in full
        instead of by a block's deadline; they are told, and so is every one
        loaded while it lasts. In-process plug-ins are not told, as before. */
    void setNonRealtime (bool isNonRealtime) noexcept override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    /** Everything a rack state holds, copied, with each plug-in's state
        already asked for: what getStateInformation encodes. */
    struct StateCopy
    {
        struct SlotCopy
        {
            juce::PluginDescription description; // no file or identifier: an empty slot
            juce::MemoryBlock state;
            juce::MemoryBlock preview;
        };

        juce::String name;
        float viewScale = 0.6f;
        std::unique_ptr<juce::XmlElement> parameters;
        std::array<SlotCopy, numSlots> slots;
    };

    /** The first half of getStateInformation, on the message thread: the
        slots copied under the rack lock, the plug-ins asked for their state
        outside it. */
    StateCopy copyState();

    /** The second half, on any thread: the rack-state bytes of a copy,
        exactly as getStateInformation writes them. Encoding a rack with
        large plug-in states and previews takes milliseconds, which a caller
        may spend elsewhere than on the message thread. */
    static void writeState (const StateCopy& copy, juce::MemoryBlock& destData);

    /** Whether rack-state bytes hold a rack nobody has touched: the initial
        sound name, no slot with a plug-in, and every parameter at its default.
        The view scale does not count, as it is no part of the sound. False
        for bytes that are not a rack state. */
    static bool isEmptyAtDefaults (const void* data, size_t numBytes);

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    //==============================================================================
    // Parameters
    static juce::AudioProcessorValueTreeState::ParameterLayout layout();

    /** The parameters of layout(), in its order, each at its default. */
    static std::vector<std::unique_ptr<juce::RangedAudioParameter>> parameterList();

    /** A layer's gain before panning: 0 when bypassed, muted or soloed out. */
    float level (int layer, bool anySoloed) const;

    /** Whether any synth layer is soloed. */
    bool anySolo() const;

    /** A layer's key zone as its parameters stand. */
    KeyZone::Settings zoneSettings (int layer) const noexcept;

    /** Linear balance: left = g (1 - p) for p > 0, right = g (1 + p) for p < 0. */
    static float panLeft (float gain, float pan) noexcept;
    static float panRight (float gain, float pan) noexcept;

    //==============================================================================
    // Latency compensation and the render plan; the caller holds `lock`.

    /** Aligns the layers to the slowest one and publishes a new render plan
        of the slots as they stand. */
    void refreshLatency();

    /** Releases the render plans, and with them the plug-ins, that the audio
        thread no longer renders. Message thread, without `lock`. */
    void releaseReplaced();

    /** The editor's view of the slots and the sound name, taken under one
        lock; a pending open-editor request of a slot that holds a plug-in is
        handed over (and cleared) with it when `takeEditorRequests` is set. */
    Snapshot snapshot (bool takeEditorRequests);

    //==============================================================================
    // Threads of the render

    /** How the synth layers of a sub-block are spread over threads: on the
        audio thread alone, with the layer workers, or (adaptive, the
        default) with the workers whenever the layers' measured cost covers
        waking them. */
    enum class LayerThreads
    {
        adaptive,
        serial,
        parallel
    };

    /** Any thread; the next sub-block follows it. */
    void setLayerThreads (LayerThreads threads) noexcept;

    /** How many layer workers run (none while the rack is not prepared). */
    int numLayerWorkers() const noexcept;

    /** Layers that a worker rendered instead of the audio thread, since the start. */
    long layersRenderedByWorkers() const noexcept;

    /** Sub-blocks whose layers were offered to the workers, since the start. */
    std::atomic<long> parallelSubBlocks { 0 };

    //==============================================================================
    // Program changes

    /** Whether a MIDI program change selects a sound instead of reaching the
        hosted plug-ins. Any thread; off unless the settings turn it on. */
    std::atomic<bool> programChangesSelectSounds { false };

    /** The program number of the latest program change that selects a sound
        and nobody has taken yet, or -1; hands it over once. Message thread:
        the render only leaves the number for it to find. */
    int takeProgramChange() noexcept;

    //==============================================================================
    // Loading (message thread)
    void load (int slot, juce::PluginDescription description, juce::MemoryBlock state,
               bool showEditor, juce::MemoryBlock preview);
    void clear (int slot);

    /** Loads a slot whose plug-in's child process stopped again, from the
        plug-in's last known state; the stopped one plays silence until the
        new one is in. False when the slot holds no stopped plug-in. */
    bool restartStopped (int slot);

    void setPreview (int slot, const std::shared_ptr<Hosted>& expected, const juce::Image& image);

    /** Whether a load of any slot, or an opened sound that has not taken
        over yet, has not finished. */
    bool anyLoading() const;

    /** Whether the rack of the sound before is still ringing out (until the
        message thread has released it). */
    bool oldSoundRinging() const;

    //==============================================================================
    // Preloaded sounds (message thread)
    //
    // Sounds the player is likely to open next are created, restored and
    // prepared beside the playing rack, and never rendered: opening one of
    // them takes over at the next block instead of after its plug-ins load.
    // Each is known by an identity that changes with its file (the caller's
    // choice: path, modification time and size), so that a changed file is
    // loaded again rather than a stale rack played.

    /** How many sounds may be kept preloaded at once. */
    static constexpr int maximumPreloaded = 8;

    /** How many sounds on each side of the current one in the sound menu
        the editor keeps preloaded: 0 keeps none. Set from the settings. */
    std::atomic<int> soundsPreloadedEachSide { 1 };

    /** Starts preparing the sound in rack-state bytes under `identity`; a
        sound kept under it already is left as it is. False when the bytes are
        not a rack state, the rack is not playing, or every place is taken. */
    bool preload (const juce::String& identity, const void* data, int sizeInBytes);

    /** Releases every preloaded sound whose identity `keep` does not hold. */
    void keepPreloaded (const juce::StringArray& keep);

    /** The identities of the sounds kept preloaded, loaded or still loading. */
    juce::StringArray preloadedSounds() const;

    /** Whether every plug-in of the preloaded sound has loaded or failed. */
    bool preloadReady (const juce::String& identity) const;

    /** Lets the preloaded sound take over, as an opened sound does once it
        is ready (which this one is); it is no longer kept preloaded. False,
        and nothing changes, when no ready sound is kept under `identity`
        or the rack was prepared differently since it was loaded. */
    bool openPreloaded (const juce::String& identity);

    //==============================================================================
    // Catalogue of the plug-ins the picker offers.
    std::vector<juce::PluginDescription> audioUnitCatalogue (const juce::File& folder, bool instruments);

    /** Where the catalogue looks for plug-ins when the library names no
        folder of its own: the standard locations unless changed. */
    PluginLocations pluginLocations = PluginLocations::standard();

    /** Whether plug-ins loaded from now on run each in a child process of
        pluginLocations.pluginHost (IsolatedPlugin), so that one that crashes
        or hangs stops alone; otherwise they run in this process. Message
        thread. The application turns it on unless its settings say not to;
        engine tools and tests choose for themselves. */
    bool isolatesPlugins = false;

    //==============================================================================
    // Data members, in this order; the rest of the rack uses these names.
    juce::MidiKeyboardState keyboardState;
    KeyboardQueue keyboardQueue { keyboardState };
    juce::MidiBuffer blockMidi;
    std::array<juce::MidiBuffer, numLayers> layerMidi; // one per layer: layers may render at once
    juce::MidiBuffer effectMidi;
    std::array<int, 16> pitchWheel;
    std::array<juce::LinearSmoothedValue<float>, numLayers> gainLeft;
    std::array<juce::LinearSmoothedValue<float>, numLayers> gainRight;
    juce::LinearSmoothedValue<float> masterGain;
    std::atomic<bool> panicRequest { false };
    juce::CriticalSection lock;
    std::array<Slot, numSlots> slots;
    juce::AudioPluginFormatManager formatManager;
    juce::AudioProcessorValueTreeState parameters;
    std::array<std::atomic<float>*, numSlots> bypassValues {};
    juce::String name { "Init sound" };
    std::atomic<double> sampleRate { 44100.0 };
    int blockSize = 512;
    bool prepared = false;
    std::atomic<float> viewScale { 0.6f };
    std::shared_ptr<Gate> gate;

    /** The render's load and lost blocks, for the status line. */
    RenderMeter meter;
    /** Blocks of each slot that held NaN or infinity and were silenced. */
    std::array<std::atomic<int>, numSlots> nonFiniteBlocks {};

    /** Follows latency changes of the hosted plug-ins and shows incoming
        notes on the keyboard: ten times a second for a while after the rack
        changed, twice a second once it has been quiet that long. */
    void timerCallback() override;

    /** How long the timer ticks fast after a change, and its two intervals. */
    static constexpr juce::uint32 busyMilliseconds = 3000;
    static constexpr int busyTickMilliseconds = 100, quietTickMilliseconds = 500;

private:
    /** Slots are addressed by a key: 0 to numSlots - 1 are the playing rack's,
        numSlots and up the same positions of the incoming sound's, and
        preloadedKey and up those of the preloaded sounds. */
    static constexpr int incomingKey = numSlots;
    Slot& slotAt (int key);

    /** Starts creating the plug-in of the slot with this key. */
    void request (int key, juce::PluginDescription description, juce::MemoryBlock state,
                  bool showEditor, juce::MemoryBlock preview);

    void finishLoad (int slot, int ticket, std::unique_ptr<juce::AudioPluginInstance> instance,
                     const juce::MemoryBlock& state, const juce::String& error,
                     bool showEditor, const juce::MemoryBlock& preview);

    /** A mono effect plays as two instances, one for each side: the second
        is created like the first and joins it in finishRightSide. */
    /** Creates a plug-in instance as the format manager would, in a child
        process when plug-ins are isolated; `completion` is called on the
        message thread. */
    void createInstance (const juce::PluginDescription& description, double rate, int size,
                         juce::AudioPluginFormat::PluginCreationCallback completion);
    std::unique_ptr<juce::ThreadPool> isolatedLoaders;

    void requestRightSide (int slot, int ticket, std::unique_ptr<juce::AudioPluginInstance> left,
                           const juce::MemoryBlock& state, bool showEditor, const juce::MemoryBlock& preview);
    void finishRightSide (int slot, int ticket, std::unique_ptr<juce::AudioPluginInstance> left,
                          std::unique_ptr<juce::AudioPluginInstance> right, const juce::MemoryBlock& state,
                          const juce::String& error, bool showEditor, const juce::MemoryBlock& preview);

    /** Prepares a negotiated instance and puts it into the slot, or records
        why the slot stays as it was. */
    void install (int slot, int ticket, std::unique_ptr<juce::AudioPluginInstance> instance,
                  const juce::String& message, const juce::MemoryBlock& state, const juce::String& error,
                  bool showEditor, const juce::MemoryBlock& preview);

    void applyState (const juce::XmlElement& document);

    /** The sound's name, view scale and parameters. */
    void applySettings (const juce::XmlElement& document);

    /** Starts loading the sound's plug-ins into the slots from `firstKey` on. */
    void loadSlots (const juce::XmlElement& document, int firstKey);

    /** Loads a sound beside the playing one, to take over once it is ready. */
    void switchTo (const juce::XmlElement& document);

    /** Lets the incoming sound take over, if every plug-in of it has loaded
        or failed. Message thread, without `lock`. */
    void takeOverIfReady();

    /** The rack state in bytes, read and brought up to date; null when the
        bytes are not one. */
    static std::shared_ptr<juce::XmlElement> readDocument (const void* data, int sizeInBytes);

    /** A sound loaded beside the playing one to take over at once when
        opened; guarded by `lock`. Its slots' keys start at
        preloadedKey + place * numSlots. */
    struct PreloadedSound
    {
        juce::String identity; // empty: the place is free
        std::unique_ptr<juce::XmlElement> document;
        std::array<Slot, numSlots> slots;
        double sampleRate = 0.0;
        int blockSize = 0;
    };

    static constexpr int preloadedKey = 2 * numSlots;
    std::array<PreloadedSound, maximumPreloaded> preloaded;

    /** The incoming sound while it loads, guarded by `lock`. */
    std::array<Slot, numSlots> incomingSlots;
    std::unique_ptr<juce::XmlElement> incomingDocument;
    bool switchPending = false;
    bool requestingIncoming = false; // its loads are still being started

    /** The rack ringing out, carried by every plan published while it is
        set; guarded by `lock`. */
    std::shared_ptr<PersistingRack> persisting;

    /** The latest program change that selects a sound, for the message
        thread to take; -1 when none is waiting. */
    std::atomic<int> programChangeRequest { -1 };

    /** Copies one sub-block of the incoming MIDI into blockMidi, keeping
        back the program changes that select sounds; audio thread. */
    void takeBlockMidi (const juce::MidiBuffer& midi, int start, int length) noexcept;

    /** What the MIDI played so far holds down; audio thread. */
    HeldNotes heldNotes;

    /** Replaces a slot's block of non-finite samples by silence and resets
        its plug-in once; audio thread. */
    void silenceNonFinite (int slot, Hosted& hosted, juce::AudioBuffer<float>& view, int numSamples) noexcept;

    std::unique_ptr<RenderPlanExchange> plans;

    /** Until when (on the millisecond counter) the timer ticks fast. Written
        by whichever thread changes the rack, under `lock`, or by the timer. */
    std::atomic<juce::uint32> busyUntil { 0 };
    void stayBusy() noexcept;

    /** The sub-block whose layers are being rendered: written by the audio
        thread before the layers open, read by whichever thread renders one. */
    struct OpenSubBlock
    {
        const RenderPlan* plan = nullptr;
        int length = 0;
        bool reset = false;
    };

    OpenSubBlock openSubBlock;

    /** What rendering each layer took, in seconds per sample, smoothed; written
        by the thread that rendered it, read by the audio thread after the join. */
    std::array<double, numLayers> layerCost {};

    std::atomic<LayerThreads> layerThreads { LayerThreads::adaptive };
    bool renderedInParallel = false;
    double predictedSpread = 0.0;  // seconds the last sub-block's layers were expected to take spread
    double parallelOverhead = 0.0; // seconds spreading took beyond that, smoothed
    std::unique_ptr<LayerWorkers> workers;

    /** One synth layer of the open sub-block, up to its aligned output; any
        thread that claimed it. */
    void renderLayer (int layer) noexcept override;

    /** The two ends of renderLayer around the plug-in's own render: the
        layer's buffer cleared and its MIDI gathered; then its output made
        stereo, checked and aligned. */
    void layerInput (int layer) noexcept;
    void layerOutput (int layer) noexcept;

    /** Whether the layers in `layers` are worth the workers for a sub-block of
        `length` samples. Audio thread. */
    bool rendersInParallel (unsigned layers, int numActive, int length) noexcept;

    EditorFactory editorFactory;

    /** What each layer hears of the MIDI, and the notes it sounds; audio thread. */
    std::array<KeyZone, numLayers> zones;
    std::array<std::array<std::atomic<float>*, 6>, numLayers> zoneValues {};

    /** The mixer parameters' values, looked up once: the render reads them
        every block, and a lookup by ID compares strings. */
    std::array<std::atomic<float>*, numLayers> volumeValues {}, panValues {}, muteValues {}, soloValues {};
    std::atomic<float>* masterValue = nullptr;

    /** Raw value of a parameter looked up by ID; 0 when the ID is unknown. */
    float rawValue (const juce::String& parameterID) const;

    /** Writes the gain targets of every layer and of the master from the
        current parameter values. */
    void updateGainTargets();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChainProcessor)
};
