/*
 * Runs one plug-in inside a child process on behalf of a controlling process. A reader thread
 * takes messages from the control channel and posts each to the message thread, where handle()
 * answers it with exactly one reply, either an answer or a failure. load must come first, and
 * every other request fails until an instance exists. prepare opens a shared render block and
 * starts a real-time thread that waits for each request counter bump, renders in place and
 * publishes the answer counter. Parameter and processor changes only set an atomic flag, which a
 * timer turns into at most one change notice per tick.
 */
#include "hosting/PluginHostChild.h"
#include "hosting/StereoAdapter.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <pthread.h>
#include <sched.h>

namespace
{
    // Upper bound passed to readText for the description XML and the LV2 folder list.
    constexpr int maximumTextBytes = 64 * 1024;
    // Upper bound for a plug-in state in either direction; 64 MiB also fits the int that
    // setStateInformation takes.
    constexpr size_t maximumStateBytes = 64 * 1024 * 1024;

    // A knob turned in the editor reports every step; VELLIX needs to hear
    // of it only once a while, and waits a moment before it saves anyway.
    constexpr int changeNoticeMs = 250;
}

//==============================================================================
/** The plug-in's editor in a window of its own. Its close button only tells
    VELLIX, which decides when it goes. */
class PluginHostChild::EditorWindow : public juce::DocumentWindow
{
public:
    // The window owns the editor once it is set as content, and setContentOwned with resizing
    // sizes the window to the editor before it is centred.
    EditorWindow (const juce::String& title, juce::AudioProcessorEditor* editor, ControlChannel& channelToUse)
        : juce::DocumentWindow (title, juce::Colours::black, juce::DocumentWindow::closeButton),
          channel (channelToUse)
    {
        setUsingNativeTitleBar (true);
        setContentOwned (editor, true);
        setResizable (editor->isResizable(), false);
        centreWithSize (getWidth(), getHeight());
        setVisible (true);
    }

    // The window is not deleted here; only a hideEditor request destroys it.
    void closeButtonPressed() override
    {
        channel.send (ControlMessage (ControlMessage::Kind::closeRequested));
    }

private:
    ControlChannel& channel;
};

//==============================================================================
PluginHostChild::PluginHostChild (int controlDescriptor) : channel (controlDescriptor)
{
    formats.addDefaultFormats();
    // Started in the body so that every member already exists before the first message can be
    // handled.
    reader = std::thread ([this] { readControl(); });
}

PluginHostChild::~PluginHostChild()
{
    // Never reached in practice: the process ends from readControl.
    stopTimer();
    stopRendering();
    // readControl never returns, so joining would block for ever.
    reader.detach();
}

void PluginHostChild::readControl()
{
    std::vector<std::unique_ptr<ControlMessage>> messages;

    for (;;)
    {
        const auto received = channel.receive (messages, 1000);

        // VELLIX has gone, or is not VELLIX: nothing here is worth a clean exit.
        if (received != ControlChannel::Received::more)
            std::_Exit (0);

        for (auto& message : messages)
        {
            // The host object lives until the process ends, so the bare
            // pointer stays good.
            std::shared_ptr<ControlMessage> shared (std::move (message));
            // callAsync takes a std::function, which must be copyable, so the unique_ptr is turned
            // into a shared_ptr before the lambda captures it.
            juce::MessageManager::callAsync ([this, shared] { handle (*shared); });
        }

        // Drops the emptied pointers so the next receive starts from an empty vector.
        messages.clear();
    }
}

// Field order here must match what the reader on the other side expects, and each value is clamped
// to a fixed range. A latency of -5 is sent as 0. A tail of +infinity sets the infinite flag and
// sends 0.0. A NaN or -infinity tail is not finite and sends 0.0, and a tail of 2e6 is sent as
// 1e6.
void PluginHostChild::addInfo (ControlMessage& answer)
{
    juce::PluginDescription description;
    instance->fillInPluginDescription (description);
    const auto tail = instance->getTailLengthSeconds();
    const bool infiniteTail = std::isinf (tail) && tail > 0.0;

    // An editor is reported when the plug-in has one or any parameters, matching showEditor's
    // generic fallback.
    answer.addText (instance->getName().substring (0, 1024))
        .addText (description.createXml()->toString (juce::XmlElement::TextFormat().singleLine()))
        .addBool (instance->acceptsMidi())
        .addBool (instance->producesMidi())
        .addBool (instance->isMidiEffect())
        .addBool (instance->hasEditor() || ! instance->getParameters().isEmpty())
        .addInt (juce::jlimit (0, 1 << 24, instance->getLatencySamples()))
        .addBool (infiniteTail)
        .addDouble (infiniteTail || ! std::isfinite (tail) ? 0.0 : juce::jlimit (0.0, 1.0e6, tail))
        .addInt (juce::jlimit (0, 100000, instance->getNumPrograms()))
        .addInt (juce::jlimit (0, 100000, instance->getCurrentProgram()));

    // Inputs first, then outputs, each as a count followed by name, enabled flag and layout per
    // bus.
    for (const bool isInput : { true, false })
    {
        // Buses past maximumBuses are left out of the answer.
        const int count = juce::jmin (ControlMessage::maximumBuses, instance->getBusCount (isInput));
        answer.addInt (count);

        for (int i = 0; i < count; ++i)
        {
            const auto* bus = instance->getBus (isInput, i);
            answer.addText (bus->getName().substring (0, 256))
                .addBool (bus->isEnabled())
                .addChannelSet (bus->isEnabled() ? bus->getCurrentLayout() : bus->getDefaultLayout());
        }
    }
}

// Each path sends exactly one message: fail() sends a failure and returns, and every case that
// breaks out of the switch sends `answer`.
void PluginHostChild::handle (ControlMessage& message)
{
    using Kind = ControlMessage::Kind;
    ControlMessage answer (Kind::answer);
    const auto fail = [this] (const juce::String& error) {
        channel.send (ControlMessage (Kind::failed).addText (error.substring (0, 4096)));
    };

    if (message.kind() == Kind::load)
    {
        // Fields are read in the order the sender wrote them; a bad or short read is only checked
        // afterwards, through isComplete().
        const auto xmlText = message.readText (maximumTextBytes);
        const auto sampleRate = message.readDouble (1.0, 1.0e6);
        const auto blockSize = message.readInt (1, RenderBlock::maximumBlockSamples);
        const auto lv2Folders = message.readText (maximumTextBytes);
        juce::PluginDescription description;
        const auto xml = juce::parseXML (xmlText);

        // A second load is refused, since one process hosts a single plug-in.
        if (! message.isComplete() || xml == nullptr || ! description.loadFromXml (*xml) || instance != nullptr)
            return fail ("The plug-in host was asked for something it does not understand");

        // The LV2 format searches the standard folders only.
        for (int i = 0; i < formats.getNumFormats(); ++i)
            if (lv2Folders.isNotEmpty() && formats.getFormat (i)->getName() == "LV2")
                formats.getFormat (i)->searchPathsForPlugins (juce::FileSearchPath (lv2Folders), false, false);

        juce::String error;
        // Recorded before creation so adaptToStereo can create a second instance with the same
        // figures.
        loadedRate = sampleRate;
        loadedBlockSize = blockSize;
        instance = formats.createPluginInstance (description, sampleRate, blockSize, error);

        if (instance == nullptr)
            return fail (error.isNotEmpty() ? error : juce::String ("Unable to load plug-in"));

        instance->setPlayHead (this);
        // Listened to for good: a stereo adapter keeps this instance as its first.
        instance->addListener (this);
        // The timer starts only once an instance exists, because timerCallback reads its current
        // program.
        startTimer (changeNoticeMs);
        addInfo (answer);
        channel.send (answer);
        return;
    }

    // Every other request needs a loaded plug-in.
    if (instance == nullptr)
        return fail ("No plug-in is loaded");

    switch (message.kind())
    {
        case Kind::supports:
        {
            const auto layout = message.readLayout();

            if (! message.isComplete())
                return fail ("Malformed layout");

            // Only asks; the instance's layout is left as it is.
            answer.addBool (instance->checkBusesLayoutSupported (layout));
            break;
        }
        case Kind::prepare:
            if (! prepare (message))
                return fail ("The plug-in host could not open the render block");

            // Sent after preparing, since latency and bus layouts can change then.
            addInfo (answer);
            break;
        case Kind::release:
            release();
            break;
        case Kind::getState:
        {
            juce::MemoryBlock state;
            instance->getStateInformation (state);

            // An oversized state is refused rather than partly sent.
            if (state.getSize() > maximumStateBytes)
                return fail ("The plug-in's state is too large");

            answer.addBlock (state);
            break;
        }
        case Kind::setState:
        {
            const auto state = message.readBlock (maximumStateBytes);

            if (! message.isComplete())
                return fail ("Malformed state");

            instance->setStateInformation (state.getData(), (int) state.getSize());
            // Restoring a state can change programs, latency or buses, so the info is sent again.
            addInfo (answer);
            break;
        }
        case Kind::programName:
        {
            const int index = message.readInt (0, 100000);
            // A malformed index still gets an answer, with empty text, instead of a failure.
            answer.addText (message.isComplete() ? instance->getProgramName (index).substring (0, 1024) : juce::String());
            break;
        }
        case Kind::setProgram:
        {
            const int index = message.readInt (0, 100000);

            if (message.isComplete())
                instance->setCurrentProgram (index);

            addInfo (answer);
            break;
        }
        case Kind::renameProgram:
        {
            const int index = message.readInt (0, 100000);
            const auto name = message.readText (1024);

            if (message.isComplete())
                instance->changeProgramName (index, name);

            break;
        }
        case Kind::reset:
            instance->reset();
            break;
        case Kind::nonRealtime:
        {
            const bool nonRealtime = message.readBool();

            if (message.isComplete())
                instance->setNonRealtime (nonRealtime);

            break;
        }
        case Kind::adaptToStereo:
            answer.addBool (adaptToStereo());
            addInfo (answer);
            break;
        case Kind::showEditor:
        {
            const auto title = message.readText (1024);
            // The native window handle travels as decimal text, and 0 when there is no editor or
            // the request was malformed.
            answer.addText (juce::String (message.isComplete() ? showEditor (title) : 0));
            break;
        }
        case Kind::hideEditor:
            // Destroying the window also destroys the editor it owns.
            window = nullptr;
            break;
        // These kinds are either handled above or only travel from this process to the controller.
        case Kind::load:
        case Kind::closeRequested:
        case Kind::changed:
        case Kind::answer:
        case Kind::failed:
        default:
            return fail ("Unexpected message");
    }

    channel.send (answer);
}

//==============================================================================
bool PluginHostChild::prepare (ControlMessage& message)
{
    // Read in the sender's order; nothing changes unless all six fields arrive complete.
    const auto name = message.readText (256);
    const int channels = message.readInt (0, RenderBlock::maximumChannels);
    const int maximumSamples = message.readInt (1, RenderBlock::maximumBlockSamples);
    const int midiCapacity = message.readInt (0, 65536);
    const double sampleRate = message.readDouble (1.0, 1.0e6);
    const auto layout = message.readLayout();

    if (! message.isComplete())
        return false;

    // The render thread uses the current block, so it is stopped before the block is replaced.
    stopRendering();
    block = RenderBlock::open (name, channels, maximumSamples, midiCapacity);

    // On failure the old block is already gone and no thread is rendering.
    if (block == nullptr)
        return false;

    // The adapter keeps its own stereo buses; anything else plays the layout
    // VELLIX negotiated with it.
    if (! adapted && layout != instance->getBusesLayout())
        instance->setBusesLayout (layout);

    // The rate and block size are set before prepareToPlay, so the plug-in sees them when it
    // prepares.
    instance->setRateAndBufferSizeDetails (sampleRate, maximumSamples);
    instance->prepareToPlay (sampleRate, maximumSamples);

    // At least one entry, so data() is usable even when zero channels are asked for.
    channelPointers.assign ((size_t) juce::jmax (1, channels), nullptr);

    for (int c = 0; c < channels; ++c)
        channelPointers[(size_t) c] = block->channel (c);

    // Reserves 24 bytes per event of capacity plus 256, for example 24,832 bytes for 1024 events,
    // before the render thread starts filling it.
    midi.ensureSize ((size_t) midiCapacity * 24 + 256);
    startRendering();
    return true;
}

void PluginHostChild::release()
{
    // Rendering stops before releaseResources, so processBlock never runs while the plug-in
    // releases.
    stopRendering();
    instance->releaseResources();
    block = nullptr;
}

bool PluginHostChild::adaptToStereo()
{
    // Repeated requests succeed without wrapping twice.
    if (adapted)
        return true;

    instance->disableNonMainBuses();
    std::unique_ptr<juce::AudioPluginInstance> second;

    if (StereoAdapter::needsSecondInstance (*instance))
    {
        juce::PluginDescription description;
        instance->fillInPluginDescription (description);
        juce::String error;
        // An instance that has not been prepared reports 0, so the figures from load are used
        // instead.
        second = formats.createPluginInstance (description, instance->getSampleRate() > 0 ? instance->getSampleRate() : loadedRate,
                                               instance->getBlockSize() > 0 ? instance->getBlockSize() : loadedBlockSize, error);

        // On failure the first instance stays unwrapped, with its non-main buses already disabled.
        if (second == nullptr)
            return false;

        // Both sides start from the state the first one has.
        juce::MemoryBlock state;
        instance->getStateInformation (state);

        if (! state.isEmpty())
            second->setStateInformation (state.getData(), (int) state.getSize());

        second->disableNonMainBuses();

        // Both sides must run the same layout, or the adapter is not built.
        if (second->getBusesLayout() != instance->getBusesLayout() && ! second->setBusesLayout (instance->getBusesLayout()))
            return false;

        second->setPlayHead (this);
    }

    // The adapter takes ownership of both instances and becomes what every later request talks to.
    instance = std::make_unique<StereoAdapter> (std::move (instance), std::move (second));
    // The adapter gets the same play head as the instances it wraps.
    instance->setPlayHead (this);
    adapted = true;
    return true;
}

juce::uint64 PluginHostChild::showEditor (const juce::String& title)
{
    // An open window is only retitled and brought to the front.
    if (window == nullptr)
    {
        juce::AudioProcessorEditor* editor = instance->hasEditor() ? instance->createEditorIfNeeded() : nullptr;

        // With no editor of its own but some parameters, the plug-in gets JUCE's generic editor.
        if (editor == nullptr && ! instance->getParameters().isEmpty())
            editor = new juce::GenericAudioProcessorEditor (*instance);

        if (editor == nullptr)
            return 0;

        window = std::make_unique<EditorWindow> (title, editor, channel);
    }

    window->setName (title);
    window->toFront (true);

    auto* peer = window->getPeer();
    // A window not yet on screen has no peer, and then 0 is returned.
    return peer != nullptr ? (juce::uint64) (juce::pointer_sized_uint) peer->getNativeHandle() : 0;
}

//==============================================================================
void PluginHostChild::startRendering()
{
    // Read before the thread starts: VELLIX may ask for its first block as
    // soon as prepare is answered, before the new thread has run at all.
    const auto answered = block->header().request.load (std::memory_order_acquire);
    // Set before the thread starts, so the render loop does not end at once.
    rendering = true;
    renderer = std::thread ([this, answered] {
        // Real-time priority where the system grants it; without, it still plays.
        sched_param parameters {};
        // Ten below the highest FIFO priority, but never under 1.
        parameters.sched_priority = juce::jmax (1, sched_get_priority_max (SCHED_FIFO) - 10);
        // The result is ignored, so the thread renders at normal priority when this is refused.
        pthread_setschedparam (pthread_self(), SCHED_FIFO, &parameters);
        render (answered);
    });
}

void PluginHostChild::stopRendering()
{
    // Cleared first, then the thread is woken, so its next check of the flag ends the loop.
    rendering = false;

    if (renderer.joinable())
    {
        if (block != nullptr)
            RenderBlock::wake (block->header().request);

        // After join no thread touches the block or the instance until rendering starts again.
        renderer.join();
    }
}

void PluginHostChild::render (std::uint32_t seen)
{
    auto& header = block->header();
    const int channels = block->channels();

    // The rack renders its plug-ins with denormals flushed to zero; so does
    // the child, or the same plug-in would sound (and cost) differently here.
    juce::ScopedNoDenormals noDenormals;

    while (rendering.load())
    {
        // Returns on a wake or at the timeout, so the loop re-checks `rendering` even without a
        // wake.
        RenderBlock::wait (header.request, seen, 100000000);
        const auto requested = header.request.load (std::memory_order_acquire);

        // A timeout or a wake with no new request renders nothing.
        if (requested == seen)
            continue;

        seen = requested;
        // Counts in the shared header are clamped to the block's capacity before use.
        const int numSamples = juce::jlimit (0, block->maximumSamples(), header.numSamples);
        const int numEvents = juce::jlimit (0, block->midiCapacity(), header.midiInCount);
        // Copied here so getPosition, called by the plug-in during processBlock, reads this
        // block's position.
        position = header.position;

        midi.clear();

        for (int i = 0; i < numEvents; ++i)
        {
            const auto& event = block->midiIn()[i];
            // The size is clamped to 1..data size and the position into the block; with 0 samples,
            // jmax(0, -1) is 0, so every event goes to position 0.
            midi.addEvent (event.data, juce::jlimit (1, (int) sizeof (event.data), event.size),
                           juce::jlimit (0, juce::jmax (0, numSamples - 1), event.samplePosition));
        }

        // The buffer points straight into the shared channels, so the plug-in processes them in
        // place.
        juce::AudioBuffer<float> buffer (channelPointers.data(), channels, numSamples);
        instance->processBlock (buffer, midi);

        int written = 0;

        for (const auto metadata : midi)
        {
            if (written == block->midiCapacity())
                break;

            // Events that do not fit an output slot are skipped, not truncated.
            if (metadata.numBytes < 1 || metadata.numBytes > (int) sizeof (RenderBlock::MidiEvent::data))
                continue;

            auto& event = block->midiOut()[written++];
            event.samplePosition = metadata.samplePosition;
            event.size = metadata.numBytes;
            std::memcpy (event.data, metadata.data, (size_t) metadata.numBytes);
        }

        header.midiOutCount = written;
        header.latency.store (instance->getLatencySamples());
        // Stored with release after the outputs and latency are written, so a reader that acquires
        // the answer sees them.
        header.answer.store (requested, std::memory_order_release);
        RenderBlock::wake (header.answer);
    }
}

juce::Optional<juce::AudioPlayHead::PositionInfo> PluginHostChild::getPosition() const
{
    // Called on the render thread, from inside processBlock.
    return position.toInfo();
}

//==============================================================================
void PluginHostChild::audioProcessorParameterChanged (juce::AudioProcessor*, int, float)
{
    // Only a flag is set, because this can run on the render thread.
    changed = true;
}

void PluginHostChild::audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&)
{
    changed = true;
}

void PluginHostChild::timerCallback()
{
    // exchange clears the flag while reading it, so changes arriving during a tick lead to one
    // notice, sent with the current program.
    if (changed.exchange (false))
        channel.send (ControlMessage (ControlMessage::Kind::changed).addInt (juce::jlimit (0, 100000, instance->getCurrentProgram())));
}
