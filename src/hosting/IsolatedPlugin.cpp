#include "hosting/IsolatedPlugin.h"
#include "hosting/ControlChannel.h"
#include "hosting/RenderBlock.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
    using Clock = std::chrono::steady_clock;

    std::int64_t nowNs() noexcept
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now().time_since_epoch()).count();
    }

    // Loading and states may take long (a large sample library); nothing
    // else should.
    constexpr int slowRequestMs = 10000;
    constexpr int quickRequestMs = 3000;

    // A woken block unanswered for this long means the child hangs.
    constexpr std::int64_t hangNs = 1000000000;

    // What share of the prepared block's duration a block may take.
    constexpr double deadlineShare = 0.7;

    // The finishing side spins this often (a few microseconds) before it
    // sleeps on the futex: a child that answers at once costs no system call.
    constexpr int spinChecks = 256;

    inline void cpuPause() noexcept
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    constexpr int midiCapacity = 1024;
    constexpr size_t maximumStateBytes = 64 * 1024 * 1024;
}

//==============================================================================
/** VELLIX's side of one child process: starting it, the control channel, the
    watch thread, the render block and the stop. */
class IsolatedPlugin::Child
{
public:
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

    ~Child()
    {
        quitting = true;

        if (watcher.joinable())
            watcher.join();

        // Closing the channel ends a healthy child at once; a stuck one is killed.
        channel = nullptr;
        const auto giveUp = Clock::now() + std::chrono::milliseconds (200);

        while (! reaped && Clock::now() < giveUp)
        {
            if (::waitpid (pid, nullptr, WNOHANG) != 0)
                reaped = true;
            else
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }

        if (! reaped)
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, nullptr, 0);
        }
    }

    static std::unique_ptr<Child> start (const juce::File& executable, juce::String& error)
    {
        if (! executable.existsAsFile() || ::access (executable.getFullPathName().toRawUTF8(), X_OK) != 0)
        {
            error = "The plug-in host is missing: " + executable.getFullPathName();
            return nullptr;
        }

        // Close-on-exec: no other child started meanwhile may hold either end.
        int ends[2] {};

        if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        {
            error = "The plug-in host could not be started (no control channel)";
            return nullptr;
        }

        // A child that stops reading must not block a request for ever.
        timeval sendTimeout { slowRequestMs / 1000, 0 };
        ::setsockopt (ends[0], SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof (sendTimeout));

        constexpr int childDescriptor = 3;
        auto path = executable.getFullPathName().toStdString();
        auto descriptorText = std::to_string (childDescriptor);
        char* arguments[] = { path.data(), descriptorText.data(), nullptr };
        pid_t pid = -1;

        // dup2 onto itself would leave close-on-exec set.
        int childEnd = ends[1];

        if (childEnd == childDescriptor)
            childEnd = ::fcntl (ends[1], F_DUPFD_CLOEXEC, 10);

        posix_spawn_file_actions_t actions;
        bool started = false;

        if (childEnd >= 0 && posix_spawn_file_actions_init (&actions) == 0)
        {
            started = posix_spawn_file_actions_adddup2 (&actions, childEnd, childDescriptor) == 0
                && posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0
                && posix_spawn (&pid, path.c_str(), &actions, nullptr, arguments, environ) == 0;
            posix_spawn_file_actions_destroy (&actions);
        }

        if (childEnd != ends[1] && childEnd >= 0)
            ::close (childEnd);

        ::close (ends[1]);

        if (! started)
        {
            ::close (ends[0]);
            error = "The plug-in host could not be started: " + executable.getFullPathName();
            return nullptr;
        }

        auto child = std::unique_ptr<Child> (new Child (pid, ends[0]));
        child->watcher = std::thread ([raw = child.get()] { raw->watch(); });
        return child;
    }

    //==============================================================================
    /** Sends a request and waits for its answer, at most timeoutMs; null when
        the child failed it (then `error` says why), is stopped, or did not
        answer in time (then it is stopped). Not for the audio thread. */
    std::unique_ptr<ControlMessage> request (const ControlMessage& message, int timeoutMs, juce::String* error = nullptr)
    {
        const std::lock_guard<std::mutex> serialised (requesting);

        if (stopReason() != Stop::none)
            return nullptr;

        {
            const std::lock_guard<std::mutex> guard (answerLock);
            answers.clear();
        }

        if (! channel->send (message))
        {
            stop (Stop::crashed);
            return nullptr;
        }

        std::unique_lock<std::mutex> guard (answerLock);
        const bool answered = answerArrived.wait_for (guard, std::chrono::milliseconds (timeoutMs), [this] {
            return ! answers.empty() || stopReason() != Stop::none;
        });

        if (! answered)
        {
            guard.unlock();
            stop (Stop::notAnswering);
            return nullptr;
        }

        if (answers.empty())
            return nullptr;

        auto answer = std::move (answers.front());
        answers.pop_front();

        if (answer->kind() == ControlMessage::Kind::failed)
        {
            if (error != nullptr)
                *error = answer->readText (4096);

            return nullptr;
        }

        return answer;
    }

    /** Reads the plug-in's report from an answer; false (and the child is
        stopped) when it does not make sense. */
    bool readInfo (ControlMessage& answer)
    {
        Info read;
        read.name = answer.readText (1024);
        const auto descriptionText = answer.readText (64 * 1024);
        read.acceptsMidi = answer.readBool();
        read.producesMidi = answer.readBool();
        read.isMidiEffect = answer.readBool();
        read.hasEditor = answer.readBool();
        read.latency = answer.readInt (0, 1 << 24);
        const bool infiniteTail = answer.readBool();
        read.tail = answer.readDouble (0.0, 1.0e6);
        read.numPrograms = answer.readInt (0, 100000);
        read.currentProgram = answer.readInt (0, 100000);

        if (infiniteTail)
            read.tail = std::numeric_limits<double>::infinity();

        for (auto* buses : { &read.inputs, &read.outputs })
        {
            const int count = answer.readInt (0, ControlMessage::maximumBuses);

            for (int i = 0; i < count && answer.isValid(); ++i)
            {
                Bus bus;
                bus.name = answer.readText (256);
                bus.enabled = answer.readBool();
                bus.layout = answer.readChannelSet();
                buses->push_back (bus);
            }
        }

        const auto xml = juce::parseXML (descriptionText);

        if (! answer.isValid() || xml == nullptr || ! read.description.loadFromXml (*xml))
        {
            stop (Stop::crashed); // it misbehaved: nothing it says can be trusted any more
            return false;
        }

        const std::lock_guard<std::mutex> guard (infoLock);
        info = std::move (read);
        return true;
    }

    Info currentInfo() const
    {
        const std::lock_guard<std::mutex> guard (infoLock);
        return info;
    }

    //==============================================================================
    /** Ends the child for good; the first reason counts. Any thread but the
        audio thread. */
    void stop (Stop reason)
    {
        auto expected = Stop::none;

        if (! stopped.compare_exchange_strong (expected, reason))
            return;

        {
            const std::lock_guard<std::mutex> guard (reaping);
            ::kill (pid, SIGKILL);

            if (! reaped)
                ::waitpid (pid, nullptr, 0);

            reaped = true;
        }

        {
            // Under the lock, so that a request between its check and its wait
            // cannot miss the news.
            const std::lock_guard<std::mutex> guard (answerLock);
            answerArrived.notify_all();
        }

        juce::MessageManager::callAsync ([weak = std::weak_ptr<Alive> (alive)] {
            if (auto guard = weak.lock())
                if (auto* plugin = guard->owner; plugin != nullptr && plugin->onStopped != nullptr)
                    plugin->onStopped();
        });
    }

    Stop stopReason() const noexcept { return stopped.load(); }

    //==============================================================================
    bool prepare (double sampleRate, int blockSize, const BusesLayout& layout, int channels)
    {
        auto newBlock = RenderBlock::create (juce::jmax (1, channels), juce::jmax (1, blockSize), midiCapacity);

        if (newBlock == nullptr)
            return false;

        ControlMessage message (ControlMessage::Kind::prepare);
        message.addText (newBlock->name())
            .addInt (newBlock->channels())
            .addInt (newBlock->maximumSamples())
            .addInt (newBlock->midiCapacity())
            .addDouble (sampleRate)
            .addLayout (layout);

        auto answer = request (message, slowRequestMs);
        newBlock->unlink();

        if (answer == nullptr || ! readInfo (*answer))
            return false;

        {
            const std::lock_guard<std::mutex> guard (blockLock);
            held.assign ((size_t) newBlock->midiCapacity(), RenderBlock::MidiEvent {});
            numHeld = 0;
            block = std::move (newBlock);
            wokenAt = 0;
            latencyPosted = currentInfo().latency;
            busy = false;
            started = false;
        }

        deadlineNs = (std::int64_t) (deadlineShare * blockSize / sampleRate * 1.0e9);
        return true;
    }

    void release()
    {
        request (ControlMessage (ControlMessage::Kind::release), quickRequestMs);
        const std::lock_guard<std::mutex> guard (blockLock);
        block = nullptr;
    }

    //==============================================================================
    // Audio thread.

    void startBlock (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi,
                     const juce::Optional<juce::AudioPlayHead::PositionInfo>& position) noexcept
    {
        started = false;
        auto* rendering = block.get();
        const int numSamples = buffer.getNumSamples();

        if (rendering == nullptr || stopReason() != Stop::none || numSamples > rendering->maximumSamples())
            return;

        auto& header = rendering->header();

        // Still busy with an older block: it is not woken again, and this
        // block is silence. Its MIDI is held for the next block the child
        // takes, late rather than lost: a lost note-off would hang a note.
        if (header.answer.load (std::memory_order_acquire) != header.request.load (std::memory_order_relaxed))
        {
            busy = true;

            for (const auto metadata : midi)
                if (numHeld < (int) held.size() && fits (metadata))
                    held[(size_t) numHeld++] = eventOf (metadata, 0);

            return;
        }

        const int channels = rendering->channels();

        for (int c = 0; c < channels; ++c)
        {
            if (c < buffer.getNumChannels())
                juce::FloatVectorOperations::copy (rendering->channel (c), buffer.getReadPointer (c), numSamples);
            else
                juce::FloatVectorOperations::clear (rendering->channel (c), numSamples);
        }

        int events = 0;

        for (int i = 0; i < numHeld && events < rendering->midiCapacity(); ++i)
            rendering->midiIn()[events++] = held[(size_t) i];

        numHeld = 0;

        for (const auto metadata : midi)
        {
            if (events == rendering->midiCapacity())
                break;

            if (fits (metadata))
                rendering->midiIn()[events++] = eventOf (metadata, metadata.samplePosition);
        }

        header.numSamples = numSamples;
        header.midiInCount = events;
        header.position = RenderBlock::Position::from (position);

        startedAt = nowNs();
        wokenAt.store (startedAt);
        started = true;
        header.request.store (header.request.load (std::memory_order_relaxed) + 1, std::memory_order_release);
        RenderBlock::wake (header.request);
    }

    static bool fits (const juce::MidiMessageMetadata& metadata) noexcept
    {
        return metadata.numBytes >= 1 && metadata.numBytes <= (int) sizeof (RenderBlock::MidiEvent::data);
    }

    static RenderBlock::MidiEvent eventOf (const juce::MidiMessageMetadata& metadata, int samplePosition) noexcept
    {
        RenderBlock::MidiEvent event {};
        event.samplePosition = samplePosition;
        event.size = metadata.numBytes;
        std::memcpy (event.data, metadata.data, (size_t) metadata.numBytes);
        return event;
    }

    void finishBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) noexcept
    {
        auto* rendering = block.get();

        if (! started || rendering == nullptr)
        {
            if (busy)
                missed.fetch_add (1);

            busy = false;
            silence (buffer, midi);
            return;
        }

        started = false;
        auto& header = rendering->header();
        const auto requested = header.request.load (std::memory_order_relaxed);
        // Rendering offline, nobody waits for the block but the renderer:
        // only a child that hangs loses it.
        const auto deadline = startedAt + (offline.load (std::memory_order_relaxed) ? hangNs : deadlineNs);

        // A pause, not a yield: on a busy machine a yield can hand the core
        // to another process for a whole time slice.
        for (int i = 0; i < spinChecks && header.answer.load (std::memory_order_acquire) != requested; ++i)
            cpuPause();

        for (;;)
        {
            const auto answered = header.answer.load (std::memory_order_acquire);

            if (answered == requested || stopReason() != Stop::none)
                break;

            const auto left = deadline - nowNs();

            if (left <= 0)
                break;

            RenderBlock::wait (header.answer, answered, left);
        }

        if (header.answer.load (std::memory_order_acquire) != requested || stopReason() != Stop::none)
        {
            missed.fetch_add (1);
            silence (buffer, midi);
            return;
        }

        const int numSamples = buffer.getNumSamples();

        for (int c = 0; c < buffer.getNumChannels(); ++c)
        {
            if (c < rendering->channels())
                juce::FloatVectorOperations::copy (buffer.getWritePointer (c), rendering->channel (c), numSamples);
            else
                buffer.clear (c, 0, numSamples);
        }

        // The child's numbers are bounded before the buffer sees them.
        midi.clear();
        const int events = juce::jlimit (0, rendering->midiCapacity(), (int) header.midiOutCount);

        for (int i = 0; i < events; ++i)
        {
            const auto& event = rendering->midiOut()[i];
            midi.addEvent (event.data, juce::jlimit (1, (int) sizeof (event.data), (int) event.size),
                           juce::jlimit (0, juce::jmax (0, numSamples - 1), (int) event.samplePosition));
        }
    }

    static void silence (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) noexcept
    {
        buffer.clear();
        midi.clear();
    }

    //==============================================================================
    struct Alive
    {
        IsolatedPlugin* owner = nullptr;
    };

    std::shared_ptr<Alive> alive = std::make_shared<Alive>();
    std::atomic<int> latencyPosted { -1 };
    std::mutex requesting; // one control request at a time
    std::atomic<int> missed { 0 };
    std::atomic<bool> offline { false };

    juce::MemoryBlock lastState;
    mutable std::mutex stateLock;

private:
    Child (pid_t processId, int descriptor)
        : pid (processId), channel (std::make_unique<ControlChannel> (descriptor))
    {
    }

    /** The watch thread: takes the child's messages, notices its end, a hang
        and a new latency. */
    void watch()
    {
        std::vector<std::unique_ptr<ControlMessage>> messages;

        while (! quitting.load())
        {
            const auto received = channel->receive (messages, 5);

            if (received != ControlChannel::Received::more)
            {
                // The channel is done either way: a child that wrote garbage
                // is not trusted again.
                stop (Stop::crashed);
                wakeRender();
                break;
            }

            for (auto& message : messages)
            {
                if (message->kind() == ControlMessage::Kind::closeRequested)
                {
                    juce::MessageManager::callAsync ([weak = std::weak_ptr<Alive> (alive)] {
                        if (auto guard = weak.lock())
                            if (auto* plugin = guard->owner; plugin != nullptr && plugin->onEditorCloseRequested != nullptr)
                                plugin->onEditorCloseRequested();
                    });
                    continue;
                }

                {
                    const std::lock_guard<std::mutex> guard (answerLock);
                    answers.push_back (std::move (message));
                }

                answerArrived.notify_all();
            }

            messages.clear();
            lookAtRender();
        }
    }

    /** A block waiting for a child that has just stopped need not wait for
        its deadline. */
    void wakeRender()
    {
        const std::lock_guard<std::mutex> guard (blockLock);

        if (block != nullptr)
            RenderBlock::wake (block->header().answer);
    }

    void lookAtRender()
    {
        const std::lock_guard<std::mutex> guard (blockLock);

        if (block == nullptr || stopReason() != Stop::none)
            return;

        auto& header = block->header();
        const auto woken = wokenAt.load();

        if (woken != 0 && header.answer.load() != header.request.load() && nowNs() - woken > hangNs)
        {
            stop (Stop::notAnswering);
            RenderBlock::wake (header.answer);
            return;
        }

        // The child's number is bounded before the rack sees it; until its
        // first block it has said nothing beyond what prepare answered.
        const int reported = header.latency.load();

        if (reported < 0)
            return;

        const int latency = juce::jmin (1 << 24, reported);

        // The rack reads latencies on the message thread; it hears of a new
        // one there too.
        if (latency != latencyPosted.exchange (latency))
        {
            juce::MessageManager::callAsync ([weak = std::weak_ptr<Alive> (alive), latency] {
                if (auto guard = weak.lock())
                    if (auto* plugin = guard->owner)
                        plugin->setLatencySamples (latency);
            });
        }
    }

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

//==============================================================================
std::unique_ptr<IsolatedPlugin> IsolatedPlugin::create (const juce::File& hostExecutable,
                                                        const juce::PluginDescription& description,
                                                        double sampleRate, int blockSize, juce::String& error,
                                                        const juce::Array<juce::File>& lv2Folders)
{
    auto child = Child::start (hostExecutable, error);

    if (child == nullptr)
        return nullptr;

    // The LV2 format inside the child searches only the standard folders
    // unless it is told of others.
    juce::FileSearchPath lv2Path;

    for (const auto& folder : lv2Folders)
        lv2Path.add (folder);

    ControlMessage load (ControlMessage::Kind::load);
    load.addText (description.createXml()->toString (juce::XmlElement::TextFormat().singleLine()))
        .addDouble (sampleRate > 0.0 ? sampleRate : 44100.0)
        .addInt (juce::jlimit (1, RenderBlock::maximumBlockSamples, blockSize))
        .addText (lv2Path.toString());

    juce::String failure;
    auto answer = child->request (load, slowRequestMs, &failure);

    if (answer == nullptr || ! child->readInfo (*answer))
    {
        if (failure.isNotEmpty())
            error = failure;
        else if (child->stopReason() == Stop::notAnswering)
            error = "The plug-in did not finish loading in time: " + description.name;
        else
            error = "The plug-in host stopped while loading " + description.name;

        return nullptr;
    }

    const auto info = child->currentInfo();
    BusesProperties buses;

    for (const auto& bus : info.inputs)
        buses.addBus (true, bus.name, bus.layout, bus.enabled);

    for (const auto& bus : info.outputs)
        buses.addBus (false, bus.name, bus.layout, bus.enabled);

    auto plugin = std::unique_ptr<IsolatedPlugin> (new IsolatedPlugin (std::move (child), buses));
    plugin->setLatencySamples (info.latency);
    return plugin;
}

IsolatedPlugin::IsolatedPlugin (std::unique_ptr<Child> childToUse, const BusesProperties& buses)
    : juce::AudioPluginInstance (buses), child (std::move (childToUse))
{
    child->alive->owner = this;
}

IsolatedPlugin::~IsolatedPlugin()
{
    child->alive->owner = nullptr;
    child = nullptr;
}

int IsolatedPlugin::missedBlocks() const noexcept
{
    return child->missed.load();
}

//==============================================================================
void IsolatedPlugin::startBlock (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi) noexcept
{
    juce::Optional<juce::AudioPlayHead::PositionInfo> position;

    if (auto* head = getPlayHead())
        position = head->getPosition();

    child->startBlock (buffer, midi, position);
}

void IsolatedPlugin::finishBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) noexcept
{
    child->finishBlock (buffer, midi);
}

void IsolatedPlugin::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    startBlock (buffer, midi);
    finishBlock (buffer, midi);
}

IsolatedPlugin::Stop IsolatedPlugin::stopReason() const noexcept
{
    return child->stopReason();
}

juce::String IsolatedPlugin::stopMessage() const
{
    switch (stopReason())
    {
        case Stop::crashed:
            return "Plug-in stopped: it crashed";
        case Stop::notAnswering:
            return "Plug-in stopped: it stopped answering";
        case Stop::none:
        default:
            return {};
    }
}

juce::MemoryBlock IsolatedPlugin::lastKnownState() const
{
    const std::lock_guard<std::mutex> guard (child->stateLock);
    return child->lastState;
}

bool IsolatedPlugin::adaptToStereo()
{
    auto answer = child->request (ControlMessage (ControlMessage::Kind::adaptToStereo), slowRequestMs);

    if (answer == nullptr)
        return false;

    const bool adapted = answer->readBool();

    if (! child->readInfo (*answer) || ! adapted)
        return false;

    // The stand-in keeps its buses; the ones beyond the main pair stay off,
    // as the adapter in the child has none.
    auto layout = getBusesLayout();

    for (auto* buses : { &layout.inputBuses, &layout.outputBuses })
        for (int i = 0; i < buses->size(); ++i)
            buses->getReference (i) = i == 0 ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::disabled();

    adaptedToStereo = true;
    return setBusesLayout (layout);
}

//==============================================================================
juce::uint64 IsolatedPlugin::showEditor (const juce::String& title)
{
    auto answer = child->request (ControlMessage (ControlMessage::Kind::showEditor).addText (title), slowRequestMs);

    if (answer == nullptr)
        return 0;

    const auto handle = answer->readText (32);
    return answer->isComplete() && handle.containsOnly ("0123456789") ? (juce::uint64) handle.getLargeIntValue() : 0;
}

void IsolatedPlugin::hideEditor()
{
    child->request (ControlMessage (ControlMessage::Kind::hideEditor), quickRequestMs);
}

juce::AudioProcessorEditor* IsolatedPlugin::createEditor()
{
    return nullptr;
}

bool IsolatedPlugin::hasEditor() const
{
    return child->currentInfo().hasEditor;
}

//==============================================================================
const juce::String IsolatedPlugin::getName() const
{
    return child->currentInfo().name;
}

void IsolatedPlugin::fillInPluginDescription (juce::PluginDescription& description) const
{
    description = child->currentInfo().description;
}

void IsolatedPlugin::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    const int channels = juce::jmax (getTotalNumInputChannels(), getTotalNumOutputChannels());

    if (child->prepare (sampleRate, maximumExpectedSamplesPerBlock, getBusesLayout(), channels))
        setLatencySamples (child->currentInfo().latency);
}

void IsolatedPlugin::releaseResources()
{
    child->release();
}

void IsolatedPlugin::reset()
{
    child->request (ControlMessage (ControlMessage::Kind::reset), quickRequestMs);
}

void IsolatedPlugin::setNonRealtime (bool isNonRealtime) noexcept
{
    juce::AudioPluginInstance::setNonRealtime (isNonRealtime);
    child->offline = isNonRealtime;
    child->request (ControlMessage (ControlMessage::Kind::nonRealtime).addBool (isNonRealtime), quickRequestMs);
}

bool IsolatedPlugin::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    if (adaptedToStereo)
    {
        for (const auto* buses : { &layouts.inputBuses, &layouts.outputBuses })
            for (int i = 0; i < buses->size(); ++i)
                if (buses->getReference (i) != (i == 0 ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::disabled()))
                    return false;

        return true;
    }

    auto answer = child->request (ControlMessage (ControlMessage::Kind::supports).addLayout (layouts), quickRequestMs);

    if (answer == nullptr)
        return false;

    const bool supported = answer->readBool();
    return answer->isComplete() && supported;
}

double IsolatedPlugin::getTailLengthSeconds() const
{
    return child->currentInfo().tail;
}

bool IsolatedPlugin::acceptsMidi() const
{
    return child->currentInfo().acceptsMidi;
}

bool IsolatedPlugin::producesMidi() const
{
    return child->currentInfo().producesMidi;
}

bool IsolatedPlugin::isMidiEffect() const
{
    return child->currentInfo().isMidiEffect;
}

//==============================================================================
int IsolatedPlugin::getNumPrograms()
{
    return child->currentInfo().numPrograms;
}

int IsolatedPlugin::getCurrentProgram()
{
    return child->currentInfo().currentProgram;
}

void IsolatedPlugin::setCurrentProgram (int index)
{
    if (auto answer = child->request (ControlMessage (ControlMessage::Kind::setProgram).addInt (index), slowRequestMs))
        child->readInfo (*answer);
}

const juce::String IsolatedPlugin::getProgramName (int index)
{
    auto answer = child->request (ControlMessage (ControlMessage::Kind::programName).addInt (index), quickRequestMs);

    if (answer == nullptr)
        return {};

    const auto name = answer->readText (1024);
    return answer->isComplete() ? name : juce::String();
}

void IsolatedPlugin::changeProgramName (int index, const juce::String& newName)
{
    child->request (ControlMessage (ControlMessage::Kind::renameProgram).addInt (index).addText (newName.substring (0, 256)),
                    quickRequestMs);
}

void IsolatedPlugin::getStateInformation (juce::MemoryBlock& destData)
{
    if (auto answer = child->request (ControlMessage (ControlMessage::Kind::getState), slowRequestMs))
    {
        auto state = answer->readBlock (maximumStateBytes);

        if (answer->isComplete())
        {
            const std::lock_guard<std::mutex> guard (child->stateLock);
            child->lastState = std::move (state);
        }
        else
        {
            child->stop (Stop::crashed);
        }
    }

    destData = lastKnownState();
}

void IsolatedPlugin::setStateInformation (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes < 0 || (size_t) sizeInBytes > maximumStateBytes)
        return;

    {
        const std::lock_guard<std::mutex> guard (child->stateLock);
        child->lastState.replaceAll (data, (size_t) sizeInBytes);
    }

    ControlMessage message (ControlMessage::Kind::setState);
    message.addBlock (data, (size_t) sizeInBytes);

    if (auto answer = child->request (message, slowRequestMs))
        child->readInfo (*answer);
}
