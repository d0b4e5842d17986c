/*
 * Lays out a block of POSIX shared memory through which two processes exchange audio, MIDI and
 * timing for rendering. The creating side makes a uniquely named object, sizes and maps it, and
 * builds the Header. The other side opens it by name with the same dimensions and maps it only if
 * the size matches exactly. The layout is the header rounded to 64 bytes, then the channels of
 * maxSamples floats each rounded to 64 bytes, then the MIDI input and output events. Position
 * flattens play head information into plain fields with has-flags. wait and wake sleep and signal
 * on 32-bit atomic words in the mapped memory.
 */
#include "hosting/RenderBlock.h"

#include <cerrno>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if JUCE_LINUX
#include <linux/futex.h>
#include <sys/syscall.h>
#endif

// A futex waits on the word's own memory, so the atomic must be lock-free and hold no lock inside
// one process.
static_assert (std::atomic<std::uint32_t>::is_always_lock_free,
               "the futex words live in memory shared by two processes");

namespace
{
    size_t roundUp (size_t size) noexcept
    {
        // Rounds up to a multiple of 64: 100 becomes 128 and 64 stays 64.
        return (size + 63) & ~(size_t) 63;
    }

    // Counts blocks made in this process so names made in one process differ.
    std::atomic<int> blocksMade { 0 };
}

RenderBlock::Position RenderBlock::Position::from (const juce::Optional<juce::AudioPlayHead::PositionInfo>& info) noexcept
{
    Position p;

    // Without information the result keeps valid at 0, which toInfo turns back into no
    // information.
    if (! info.hasValue())
        return p;

    p.valid = 1;
    p.isPlaying = info->getIsPlaying() ? 1 : 0;
    p.isRecording = info->getIsRecording() ? 1 : 0;
    p.isLooping = info->getIsLooping() ? 1 : 0;

    // Each optional field is copied with a flag marking it present, so a missing value survives
    // the trip through shared memory.
    if (auto v = info->getTimeInSamples())
        p.hasTimeInSamples = 1, p.timeInSamples = *v;

    if (auto v = info->getTimeInSeconds())
        p.hasTimeInSeconds = 1, p.timeInSeconds = *v;

    if (auto v = info->getBpm())
        p.hasBpm = 1, p.bpm = *v;

    if (auto v = info->getTimeSignature())
        p.hasTimeSignature = 1, p.timeSignatureNumerator = v->numerator, p.timeSignatureDenominator = v->denominator;

    if (auto v = info->getPpqPosition())
        p.hasPpqPosition = 1, p.ppqPosition = *v;

    if (auto v = info->getPpqPositionOfLastBarStart())
        p.hasPpqPositionOfLastBarStart = 1, p.ppqPositionOfLastBarStart = *v;

    if (auto v = info->getLoopPoints())
        p.hasLoopPoints = 1, p.loopStart = v->ppqStart, p.loopEnd = v->ppqEnd;

    if (auto v = info->getBarCount())
        p.hasBarCount = 1, p.barCount = *v;

    return p;
}

juce::Optional<juce::AudioPlayHead::PositionInfo> RenderBlock::Position::toInfo() const noexcept
{
    if (valid == 0)
        return {};

    juce::AudioPlayHead::PositionInfo info;
    info.setIsPlaying (isPlaying != 0);
    info.setIsRecording (isRecording != 0);
    info.setIsLooping (isLooping != 0);

    if (hasTimeInSamples != 0)
        info.setTimeInSamples (timeInSamples);

    if (hasTimeInSeconds != 0)
        info.setTimeInSeconds (timeInSeconds);

    if (hasBpm != 0)
        info.setBpm (bpm);

    if (hasTimeSignature != 0)
        info.setTimeSignature (juce::AudioPlayHead::TimeSignature { timeSignatureNumerator, timeSignatureDenominator });

    if (hasPpqPosition != 0)
        info.setPpqPosition (ppqPosition);

    if (hasPpqPositionOfLastBarStart != 0)
        info.setPpqPositionOfLastBarStart (ppqPositionOfLastBarStart);

    if (hasLoopPoints != 0)
        info.setLoopPoints (juce::AudioPlayHead::LoopPoints { loopStart, loopEnd });

    if (hasBarCount != 0)
        info.setBarCount (barCount);

    return info;
}

//==============================================================================
size_t RenderBlock::sizeFor (int channels, int maximumSamples, int midiCapacity) noexcept
{
    // Header and audio are each rounded to 64 bytes, followed by midiCapacity input and
    // midiCapacity output events. For example 2 channels of 512 samples take 2 * 512 * 4 = 4096
    // bytes, already a multiple of 64.
    return roundUp (sizeof (Header)) + roundUp ((size_t) channels * (size_t) maximumSamples * sizeof (float))
        + 2 * (size_t) midiCapacity * sizeof (MidiEvent);
}

size_t RenderBlock::audioOffset() const noexcept
{
    return roundUp (sizeof (Header));
}

RenderBlock::RenderBlock (juce::String nameToUse, void* mapped, size_t mappedSize, int channels, int maximumSamples,
                          int midiCapacity, bool owner)
    : blockName (std::move (nameToUse)), memory (mapped), size (mappedSize), numChannels (channels),
      maxSamples (maximumSamples), maxEvents (midiCapacity), linked (owner)
{
}

RenderBlock::~RenderBlock()
{
    // Only the name is removed; a process that already mapped the block keeps its mapping.
    unlink();
    ::munmap (memory, size);
}

void RenderBlock::unlink()
{
    // Only the creating side removes the name, and only once, so calling this again does nothing.
    if (linked)
        ::shm_unlink (blockName.toRawUTF8());

    linked = false;
}

std::unique_ptr<RenderBlock> RenderBlock::create (int channels, int maximumSamples, int midiCapacity)
{
    // The same limits apply in open, so both sides compute the same size from the same dimensions.
    if (channels < 0 || channels > maximumChannels || maximumSamples < 1 || maximumSamples > maximumBlockSamples
        || midiCapacity < 0 || midiCapacity > 65536)
        return nullptr;

    // The name joins the process id, this process's counter and a random hex value.
    const auto name = "/vellix-render-" + juce::String ((int) ::getpid()) + "-" + juce::String (++blocksMade)
        + "-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt());
    // O_EXCL fails if the name already exists, rather than sharing someone else's object, and mode
    // 0600 limits access to the same user.
    const int fd = ::shm_open (name.toRawUTF8(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);

    if (fd < 0)
        return nullptr;

    const auto size = sizeFor (channels, maximumSamples, midiCapacity);
    void* memory = MAP_FAILED;

    // The descriptor can be closed once mapped, because the mapping keeps the memory alive.
    if (::ftruncate (fd, (off_t) size) == 0)
        memory = ::mmap (nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);

    ::close (fd);

    // The name is removed when sizing or mapping fails, so nothing is left under it.
    if (memory == MAP_FAILED)
    {
        ::shm_unlink (name.toRawUTF8());
        return nullptr;
    }

    // The header is built in place at the start of the mapping, and its fields are then set one by
    // one. Latency starts at -1.
    auto* header = new (memory) Header();
    header->request = 0;
    header->answer = 0;
    header->channels = channels;
    header->maximumSamples = maximumSamples;
    header->midiCapacity = midiCapacity;
    header->numSamples = 0;
    header->midiInCount = 0;
    header->midiOutCount = 0;
    header->latency = -1;

    return std::unique_ptr<RenderBlock> (new RenderBlock (name, memory, size, channels, maximumSamples, midiCapacity, true));
}

std::unique_ptr<RenderBlock> RenderBlock::open (const juce::String& name, int channels, int maximumSamples, int midiCapacity)
{
    // Names must begin with the same prefix create uses, so open only attaches to objects of this
    // kind.
    if (channels < 0 || channels > maximumChannels || maximumSamples < 1 || maximumSamples > maximumBlockSamples
        || midiCapacity < 0 || midiCapacity > 65536 || ! name.startsWith ("/vellix-render-"))
        return nullptr;

    const int fd = ::shm_open (name.toRawUTF8(), O_RDWR | O_CLOEXEC, 0);

    if (fd < 0)
        return nullptr;

    const auto size = sizeFor (channels, maximumSamples, midiCapacity);
    struct stat info
    {};
    void* memory = MAP_FAILED;

    // The object must be exactly the size these dimensions give, so a block made with other
    // dimensions is refused rather than mapped short.
    if (::fstat (fd, &info) == 0 && (size_t) info.st_size == size)
        memory = ::mmap (nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);

    ::close (fd);

    if (memory == MAP_FAILED)
        return nullptr;

    // Not the owner, so destroying this side never removes the name.
    return std::unique_ptr<RenderBlock> (new RenderBlock (name, memory, size, channels, maximumSamples, midiCapacity, false));
}

float* RenderBlock::channel (int index) noexcept
{
    // index must be below the channel count; channel i starts i * maxSamples floats after the
    // header area.
    return reinterpret_cast<float*> (static_cast<char*> (memory) + audioOffset()) + (size_t) index * (size_t) maxSamples;
}

RenderBlock::MidiEvent* RenderBlock::midiIn() noexcept
{
    // MIDI input begins after the audio area, rounded to 64 bytes as in sizeFor.
    return reinterpret_cast<MidiEvent*> (static_cast<char*> (memory) + audioOffset()
                                         + roundUp ((size_t) numChannels * (size_t) maxSamples * sizeof (float)));
}

RenderBlock::MidiEvent* RenderBlock::midiOut() noexcept
{
    // The output events follow the maxEvents input events.
    return midiIn() + maxEvents;
}

// Wakes at most one waiter on the word. The futex is not marked private, so a waiter in the other
// process is woken too. The word must be changed before waking.
void RenderBlock::wake (std::atomic<std::uint32_t>& word) noexcept
{
#if JUCE_LINUX
    ::syscall (SYS_futex, reinterpret_cast<std::uint32_t*> (&word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
#else
    juce::ignoreUnused (word); // elsewhere the waiter polls (see wait)
#endif
}

void RenderBlock::wait (std::atomic<std::uint32_t>& word, std::uint32_t expected, std::int64_t timeoutNs) noexcept
{
    // Returns at once when no time is allowed or the word already differs from expected.
    if (timeoutNs <= 0 || word.load (std::memory_order_acquire) != expected)
        return;

#if JUCE_LINUX
    // Splits nanoseconds into seconds and the rest: 1500000000 ns gives {1, 500000000}. FUTEX_WAIT
    // sleeps only while the word still equals expected, so a wake between the check and the call
    // is not lost. It may still return early, so callers must check the word again.
    timespec timeout { (time_t) (timeoutNs / 1000000000), (long) (timeoutNs % 1000000000) };
    ::syscall (SYS_futex, reinterpret_cast<std::uint32_t*> (&word), FUTEX_WAIT, expected, &timeout, nullptr, 0);
#else
    // Another system needs its own wait on shared memory (a process-shared
    // semaphore, or os_sync_wait_on_address on macOS); until then, a short sleep.
    timespec pause { 0, (long) juce::jmin<std::int64_t> (timeoutNs, 100000) };
    ::nanosleep (&pause, nullptr);
#endif
}
