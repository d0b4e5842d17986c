#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <memory>

/** The memory a plug-in host child renders through, mapped by VELLIX and by
    the child: a header with the two futex words, the block's audio
    (processed in place, as processBlock does), and its MIDI in and out.

    VELLIX creates it when it prepares the plug-in, sized for the prepared
    block and the channels of the negotiated buses, and hands its name to
    the child, which opens it; the name is removed once both have it.

    A block goes: VELLIX writes the audio, MIDI, position and numSamples and
    then advances `request` and wakes the child; the child renders, writes
    the output and the latency it reports, and sets `answer` to
    `request` and wakes VELLIX. The futexes are shared ones, since the two
    sides are different processes. */
class RenderBlock
{
public:
    /** The play head's position, as plain values. */
    struct Position
    {
        std::int32_t valid = 0; // the rack gave one at all
        std::int32_t isPlaying = 0, isRecording = 0, isLooping = 0;
        std::int32_t hasTimeInSamples = 0, hasTimeInSeconds = 0, hasBpm = 0, hasTimeSignature = 0;
        std::int32_t hasPpqPosition = 0, hasPpqPositionOfLastBarStart = 0, hasLoopPoints = 0, hasBarCount = 0;
        std::int32_t timeSignatureNumerator = 4, timeSignatureDenominator = 4;
        std::int64_t timeInSamples = 0, barCount = 0;
        double timeInSeconds = 0.0, bpm = 120.0, ppqPosition = 0.0, ppqPositionOfLastBarStart = 0.0;
        double loopStart = 0.0, loopEnd = 0.0;

        static Position from (const juce::Optional<juce::AudioPlayHead::PositionInfo>& info) noexcept;
        juce::Optional<juce::AudioPlayHead::PositionInfo> toInfo() const noexcept;
    };

    struct MidiEvent
    {
        std::int32_t samplePosition;
        std::int32_t size;
        std::uint8_t data[16]; // longer messages (system exclusive) are not carried
    };

    struct Header
    {
        std::atomic<std::uint32_t> request; // futex: the newest block asked for
        std::atomic<std::uint32_t> answer;  // futex: the newest block rendered
        std::int32_t channels, maximumSamples, midiCapacity;
        std::int32_t numSamples;
        std::int32_t midiInCount, midiOutCount;
        Position position;
        std::atomic<std::int32_t> latency; // written by the child after each block; -1 before the first
    };

    /** Creates and maps a new block (VELLIX's side). Null when the system has
        no room for it. */
    static std::unique_ptr<RenderBlock> create (int channels, int maximumSamples, int midiCapacity);

    /** Opens and maps a block by name (the child's side); null when it is
        missing or not of these dimensions. */
    static std::unique_ptr<RenderBlock> open (const juce::String& name, int channels, int maximumSamples, int midiCapacity);

    ~RenderBlock();

    const juce::String& name() const noexcept { return blockName; }

    /** Removes the name; the mappings stay. */
    void unlink();

    Header& header() noexcept { return *reinterpret_cast<Header*> (memory); }
    float* channel (int index) noexcept;
    MidiEvent* midiIn() noexcept;
    MidiEvent* midiOut() noexcept;

    int channels() const noexcept { return numChannels; }
    int maximumSamples() const noexcept { return maxSamples; }
    int midiCapacity() const noexcept { return maxEvents; }

    /** Wakes whoever waits on `word`. */
    static void wake (std::atomic<std::uint32_t>& word) noexcept;

    /** Waits while `word` holds `expected`, at most timeoutNs; returns at
        once when it holds something else. May return early. */
    static void wait (std::atomic<std::uint32_t>& word, std::uint32_t expected, std::int64_t timeoutNs) noexcept;

    static constexpr int maximumChannels = 128;
    static constexpr int maximumBlockSamples = 1 << 16;

private:
    RenderBlock (juce::String name, void* memory, size_t size, int channels, int maximumSamples, int midiCapacity, bool owner);

    static size_t sizeFor (int channels, int maximumSamples, int midiCapacity) noexcept;
    size_t audioOffset() const noexcept;

    juce::String blockName;
    void* memory;
    size_t size;
    int numChannels, maxSamples, maxEvents;
    bool linked;

    JUCE_DECLARE_NON_COPYABLE (RenderBlock)
};
