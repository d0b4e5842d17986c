#include "hosting/PluginChildProcess.h"
#include "hosting/ControlChannel.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <limits>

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

    // A woken block unanswered for this long means the child hangs.
    constexpr std::int64_t hangNs = 1000000000;

    // What share of the prepared block's duration a block may take.
    constexpr double deadlineShare = 0.7;

    // The finishing side spins for up to this long before it sleeps on the
    // futex. A thread asleep on a core that has gone idle takes tens of
    // microseconds to wake where the core has to be woken too (a virtual
    // machine's halted processor, a power-saving state), and a block costs
    // up to three such round trips; a child that answers within the spin is
    // seen at once. The children ask for a high real-time priority, so one
    // that needs this core takes it from the spin. Work longer than this is
    // worth the wake-up.
    constexpr std::int64_t spinNs = 300000;

    // Pauses between looks at the clock while spinning (a few microseconds).
    constexpr int pausesPerClockLook = 64;

    inline void cpuPause() noexcept
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    constexpr int midiCapacity = 1024;
}

PluginChildProcess::~PluginChildProcess()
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

std::unique_ptr<PluginChildProcess> PluginChildProcess::start (const juce::File& executable, juce::String& error)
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

    auto child = std::unique_ptr<PluginChildProcess> (new PluginChildProcess (pid, ends[0]));
    child->watcher = std::thread ([raw = child.get()] { raw->watch(); });
    return child;
}

//==============================================================================
std::unique_ptr<ControlMessage> PluginChildProcess::request (const ControlMessage& message, int timeoutMs, juce::String* error)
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

bool PluginChildProcess::readInfo (ControlMessage& answer)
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

PluginChildProcess::Info PluginChildProcess::currentInfo() const
{
    const std::lock_guard<std::mutex> guard (infoLock);
    return info;
}

//==============================================================================
void PluginChildProcess::stop (Stop reason)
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

    callOwner ([] (IsolatedPlugin& plugin) {
        if (plugin.onStopped != nullptr)
            plugin.onStopped();
    });
}

void PluginChildProcess::callOwner (std::function<void (IsolatedPlugin&)> call)
{
    juce::MessageManager::callAsync ([weak = std::weak_ptr<Alive> (alive), call = std::move (call)] {
        if (auto stillAlive = weak.lock())
            if (auto* plugin = stillAlive->owner)
                call (*plugin);
    });
}

//==============================================================================
bool PluginChildProcess::prepare (double sampleRate, int blockSize, const juce::AudioProcessor::BusesLayout& layout, int channels)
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

void PluginChildProcess::release()
{
    request (ControlMessage (ControlMessage::Kind::release), quickRequestMs);
    const std::lock_guard<std::mutex> guard (blockLock);
    block = nullptr;
}

//==============================================================================
// Audio thread.

void PluginChildProcess::startBlock (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi,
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

bool PluginChildProcess::fits (const juce::MidiMessageMetadata& metadata) noexcept
{
    return metadata.numBytes >= 1 && metadata.numBytes <= (int) sizeof (RenderBlock::MidiEvent::data);
}

RenderBlock::MidiEvent PluginChildProcess::eventOf (const juce::MidiMessageMetadata& metadata, int samplePosition) noexcept
{
    RenderBlock::MidiEvent event {};
    event.samplePosition = samplePosition;
    event.size = metadata.numBytes;
    std::memcpy (event.data, metadata.data, (size_t) metadata.numBytes);
    return event;
}

void PluginChildProcess::finishBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) noexcept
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
    const auto spinUntil = juce::jmin (deadline, nowNs() + spinNs);

    for (int i = 1; header.answer.load (std::memory_order_acquire) != requested; ++i)
    {
        cpuPause();

        if (i % pausesPerClockLook == 0 && nowNs() >= spinUntil)
            break;
    }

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

void PluginChildProcess::silence (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) noexcept
{
    buffer.clear();
    midi.clear();
}

//==============================================================================
PluginChildProcess::PluginChildProcess (pid_t processId, int descriptor)
    : pid (processId), channel (std::make_unique<ControlChannel> (descriptor))
{
}

void PluginChildProcess::watch()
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
                callOwner ([] (IsolatedPlugin& plugin) {
                    if (plugin.onEditorCloseRequested != nullptr)
                        plugin.onEditorCloseRequested();
                });
                continue;
            }

            if (message->kind() == ControlMessage::Kind::changed)
            {
                // The plug-in changed of itself, in its editor most often:
                // whoever keeps the sound must hear of it, as they would
                // from a plug-in in this process. Its program may be
                // another now.
                const int program = message->readInt (0, 100000);

                if (message->isComplete())
                {
                    const std::lock_guard<std::mutex> lock (infoLock);
                    info.currentProgram = juce::jmin (program, juce::jmax (0, info.numPrograms - 1));
                }

                callOwner ([] (IsolatedPlugin& plugin) {
                    plugin.updateHostDisplay (juce::AudioProcessor::ChangeDetails().withNonParameterStateChanged (true).withProgramChanged (true));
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

void PluginChildProcess::wakeRender()
{
    const std::lock_guard<std::mutex> guard (blockLock);

    if (block != nullptr)
        RenderBlock::wake (block->header().answer);
}

void PluginChildProcess::lookAtRender()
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
        callOwner ([latency] (IsolatedPlugin& plugin) { plugin.setLatencySamples (latency); });
    }
}
