/*
 * Most of this instance's calls are forwarded to a PluginChildProcess. create starts the child,
 * sends it a load request and builds the buses from the info it answers with. Queries such as
 * name, latency, tail, MIDI flags and program count read the child's cached info. Actions such as
 * reset, programs, state, layouts and the editor go as ControlMessage requests with a quick or
 * slow timeout. Audio goes through the child's startBlock and finishBlock. The state last fetched
 * or given is kept in the child under its stateLock, so it is still there after the child has
 * stopped.
 */
#include "hosting/IsolatedPlugin.h"
#include "hosting/ControlMessage.h"
#include "hosting/PluginChildProcess.h"
#include "hosting/RenderBlock.h"

#include <mutex>

namespace
{
    // Caps a state in both directions: what getStateInformation accepts from the child and what
    // setStateInformation sends. It stays below ControlMessage::maximumSize (80 MiB), which leaves
    // room for the message's other bytes.
    constexpr size_t maximumStateBytes = 64 * 1024 * 1024;
}

//==============================================================================
std::unique_ptr<IsolatedPlugin> IsolatedPlugin::create (const juce::File& hostExecutable,
                                                        const juce::PluginDescription& description,
                                                        double sampleRate, int blockSize, juce::String& error,
                                                        const juce::Array<juce::File>& lv2Folders)
{
    auto child = PluginChildProcess::start (hostExecutable, error);

    if (child == nullptr)
        return nullptr;

    // The LV2 format inside the child searches only the standard folders
    // unless it is told of others.
    juce::FileSearchPath lv2Path;

    for (const auto& folder : lv2Folders)
        lv2Path.add (folder);

    ControlMessage load (ControlMessage::Kind::load);
    // The child reads these fields in this order. A sample rate of 0 or less is sent as 44100, and
    // the block size is clamped to [1, RenderBlock::maximumBlockSamples], so a block size of 0 is
    // sent as 1.
    load.addText (description.createXml()->toString (juce::XmlElement::TextFormat().singleLine()))
        .addDouble (sampleRate > 0.0 ? sampleRate : 44100.0)
        .addInt (juce::jlimit (1, RenderBlock::maximumBlockSamples, blockSize))
        .addText (lv2Path.toString());

    juce::String failure;
    auto answer = child->request (load, PluginChildProcess::slowRequestMs, &failure);

    // An answer whose info does not read validly counts as a failed load, the same as no answer at
    // all.
    if (answer == nullptr || ! child->readInfo (*answer))
    {
        // The child's own failure text wins; only without it is a message made from why the child
        // stopped.
        if (failure.isNotEmpty())
            error = failure;
        else if (child->stopReason() == Stop::notAnswering)
            error = "The plug-in did not finish loading in time: " + description.name;
        else
            error = "The plug-in host stopped while loading " + description.name;

        return nullptr;
    }

    // The buses must exist before construction, since AudioPluginInstance takes them in its
    // constructor; the latency can only be set on the built instance.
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

IsolatedPlugin::IsolatedPlugin (std::unique_ptr<PluginChildProcess> childToUse, const BusesProperties& buses)
    : juce::AudioPluginInstance (buses), child (std::move (childToUse))
{
    // The destructor clears this pointer before it releases the child, so the pointer never
    // outlives this instance.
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
    // The play head is read here on the audio thread and handed to the child; with no play head
    // the position stays empty.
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
    // The answer holds a bool and then the refreshed info, read in that order. A refusal or bad
    // info leaves this instance's layout as it was.
    auto answer = child->request (ControlMessage (ControlMessage::Kind::adaptToStereo), PluginChildProcess::slowRequestMs);

    if (answer == nullptr)
        return false;

    const bool adapted = answer->readBool();

    if (! child->readInfo (*answer) || ! adapted)
        return false;

    // The stand-in keeps its buses; the ones beyond the main pair stay off,
    // as the adapter in the child has none.
    auto layout = getBusesLayout();

    // Example: two inputs and one output become a stereo input, a disabled input and a stereo
    // output.
    for (auto* buses : { &layout.inputBuses, &layout.outputBuses })
        for (int i = 0; i < buses->size(); ++i)
            buses->getReference (i) = i == 0 ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::disabled();

    // This is set before setBusesLayout because setBusesLayout consults isBusesLayoutSupported.
    // With the flag set, that check tests this pattern locally instead of asking the child.
    adaptedToStereo = true;
    return setBusesLayout (layout);
}

//==============================================================================
juce::uint64 IsolatedPlugin::showEditor (const juce::String& title)
{
    auto answer = child->request (ControlMessage (ControlMessage::Kind::showEditor).addText (title), PluginChildProcess::slowRequestMs);

    if (answer == nullptr)
        return 0;

    // The handle comes as decimal text of at most 32 bytes. For example, "48234567" gives that
    // window id, while "-5" or "0x1f" gives 0. An empty text gives 0, because getLargeIntValue of
    // it is 0.
    const auto handle = answer->readText (32);
    const auto window = answer->isComplete() && handle.containsOnly ("0123456789") ? (juce::uint64) handle.getLargeIntValue() : 0;
    // Once set, the flag stays set until hideEditor; a later answer of 0 does not clear it.
    editorShown = editorShown || window != 0;
    return window;
}

void IsolatedPlugin::hideEditor()
{
    // The flag is cleared before the request, so it is false even when the child does not answer.
    editorShown = false;
    child->request (ControlMessage (ControlMessage::Kind::hideEditor), PluginChildProcess::quickRequestMs);
}

bool IsolatedPlugin::isEditorShown() const noexcept
{
    return editorShown;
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
    // The shared memory is sized for the wider side, e.g. 2 inputs and 6 outputs give 6 channels.
    // The latency is refreshed only when prepare succeeds; otherwise the earlier value stays.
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
    child->request (ControlMessage (ControlMessage::Kind::reset), PluginChildProcess::quickRequestMs);
}

void IsolatedPlugin::setNonRealtime (bool isNonRealtime) noexcept
{
    juce::AudioPluginInstance::setNonRealtime (isNonRealtime);
    // The flag is set on the child object directly, so the render deadline changes even if the
    // request below fails or times out.
    child->offline = isNonRealtime;
    child->request (ControlMessage (ControlMessage::Kind::nonRealtime).addBool (isNonRealtime), PluginChildProcess::quickRequestMs);
}

bool IsolatedPlugin::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    if (adaptedToStereo)
    {
        // After adaptToStereo, only stereo on each side's first bus with all other buses disabled
        // is accepted: exactly the layout adaptToStereo set.
        for (const auto* buses : { &layouts.inputBuses, &layouts.outputBuses })
            for (int i = 0; i < buses->size(); ++i)
                if (buses->getReference (i) != (i == 0 ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::disabled()))
                    return false;

        return true;
    }

    // No answer counts as unsupported, and so does an answer with leftover or missing bytes.
    auto answer = child->request (ControlMessage (ControlMessage::Kind::supports).addLayout (layouts), PluginChildProcess::quickRequestMs);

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
    // The answer carries refreshed info, so getCurrentProgram, which reads that info, reflects the
    // change.
    if (auto answer = child->request (ControlMessage (ControlMessage::Kind::setProgram).addInt (index), PluginChildProcess::slowRequestMs))
        child->readInfo (*answer);
}

const juce::String IsolatedPlugin::getProgramName (int index)
{
    auto answer = child->request (ControlMessage (ControlMessage::Kind::programName).addInt (index), PluginChildProcess::quickRequestMs);

    if (answer == nullptr)
        return {};

    const auto name = answer->readText (1024);
    return answer->isComplete() ? name : juce::String();
}

void IsolatedPlugin::changeProgramName (int index, const juce::String& newName)
{
    // The name is cut to 256 characters before sending.
    child->request (ControlMessage (ControlMessage::Kind::renameProgram).addInt (index).addText (newName.substring (0, 256)),
                    PluginChildProcess::quickRequestMs);
}

void IsolatedPlugin::getStateInformation (juce::MemoryBlock& destData)
{
    // A malformed answer is treated as a crash: the child is stopped and the earlier state stays.
    // With no answer at all, the earlier state stays too.
    if (auto answer = child->request (ControlMessage (ControlMessage::Kind::getState), PluginChildProcess::slowRequestMs))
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

    // The caller always gets the last known state, so a failed fetch still returns something
    // restorable.
    destData = lastKnownState();
}

void IsolatedPlugin::setStateInformation (const void* data, int sizeInBytes)
{
    // A null, negative or oversized state is dropped without touching the stored state or the
    // child.
    if (data == nullptr || sizeInBytes < 0 || (size_t) sizeInBytes > maximumStateBytes)
        return;

    {
        const std::lock_guard<std::mutex> guard (child->stateLock);
        // The state is stored before it is sent, so a child that stops while applying it is
        // restarted from this state.
        child->lastState.replaceAll (data, (size_t) sizeInBytes);
    }

    ControlMessage message (ControlMessage::Kind::setState);
    message.addBlock (data, (size_t) sizeInBytes);

    if (auto answer = child->request (message, PluginChildProcess::slowRequestMs))
        child->readInfo (*answer);
}
