#include "rack/ChainProcessor.h"
#include "hosting/IsolatedPlugin.h"
#include "rack/Hosted.h"
#include "rack/PersistingRack.h"
#include "rack/RenderPlanExchange.h"

ChainProcessor::ChainProcessor()
    : juce::AudioProcessor (BusesProperties().withOutput ("Stereo output", juce::AudioChannelSet::stereo(), true)),
      parameters (*this, nullptr, "PARAMETERS", layout()),
      plans (std::make_unique<RenderPlanExchange>()),
      workers (std::make_unique<LayerWorkers> (static_cast<LayerWorkers::Job&> (*this)))
{
    pitchWheel.fill (8192);

    gate = std::make_shared<Gate>();
    formatManager.addDefaultFormats();
    gate->owner = this;

    for (int i = 0; i < numSlots; ++i)
        bypassValues[(size_t) i] = parameters.getRawParameterValue ("bypass" + juce::String (i));

    for (int i = 0; i < numLayers; ++i)
    {
        const auto digit = juce::String (i);
        volumeValues[(size_t) i] = parameters.getRawParameterValue ("volume" + digit);
        panValues[(size_t) i] = parameters.getRawParameterValue ("pan" + digit);
        muteValues[(size_t) i] = parameters.getRawParameterValue ("mute" + digit);
        soloValues[(size_t) i] = parameters.getRawParameterValue ("solo" + digit);

        const char* zoneIds[] = { "keyLow", "keyHigh", "velocityLow", "velocityHigh", "transpose", "channel" };

        for (size_t k = 0; k < std::size (zoneIds); ++k)
            zoneValues[(size_t) i][k] = parameters.getRawParameterValue (zoneIds[k] + digit);
    }

    masterValue = parameters.getRawParameterValue ("master");

    stayBusy();
    startTimer (busyTickMilliseconds);
}

ChainProcessor::~ChainProcessor()
{
    stopTimer();
    workers->stop();

    // A child that is still loading is waited for (its own timeout bounds
    // that); its answer finds no owner and goes with the gate.
    if (isolatedLoaders != nullptr)
        isolatedLoaders->removeAllJobs (false, 20000);

    {
        // Waits for a completion that is running; every later one finds no owner.
        const juce::ScopedLock sl (gate->lock);
        gate->owner = nullptr;
    }

    {
        const juce::ScopedLock sl (lock);

        for (auto& slot : slots)
            slot = Slot();

        for (auto& slot : incomingSlots)
            slot = Slot();

        for (auto& sound : preloaded)
            sound = PreloadedSound();

        switchPending = false;
        persisting = nullptr;
        refreshLatency();
    }

    releaseReplaced();
}

void ChainProcessor::setLayerThreads (LayerThreads threads) noexcept
{
    layerThreads.store (threads, std::memory_order_relaxed);
}

int ChainProcessor::numLayerWorkers() const noexcept
{
    return workers->numRunning();
}

long ChainProcessor::layersRenderedByWorkers() const noexcept
{
    return workers->layersByWorkers.load (std::memory_order_relaxed);
}

void ChainProcessor::setNonRealtime (bool isNonRealtime) noexcept
{
    juce::AudioProcessor::setNonRealtime (isNonRealtime);
    std::vector<std::shared_ptr<Hosted>> isolated;

    {
        const juce::ScopedLock sl (lock);

        const auto collect = [&isolated] (const Slot& slot) {
            if (slot.hosted != nullptr && slot.hosted->isolated != nullptr)
                isolated.push_back (slot.hosted);
        };

        for (const auto& slot : slots)
            collect (slot);

        for (const auto& slot : incomingSlots)
            collect (slot);

        for (const auto& sound : preloaded)
            for (const auto& slot : sound.slots)
                collect (slot);
    }

    // Each is a request to its child: outside the rack lock.
    for (const auto& hosted : isolated)
        hosted->isolated->setNonRealtime (isNonRealtime);
}

void ChainProcessor::releaseReplaced()
{
    plans->collect();
}

ChainProcessor::Snapshot ChainProcessor::snapshot (bool takeEditorRequests)
{
    Snapshot result;
    const juce::ScopedLock sl (lock);

    for (size_t i = 0; i < slots.size(); ++i)
    {
        auto& slot = slots[i];
        auto& view = result.slots[i];
        view.hosted = slot.hosted;
        view.loading = slot.loading;
        view.message = slot.message;
        view.stopped = slot.stopped;

        if (takeEditorRequests && slot.hosted != nullptr)
            view.showEditor = std::exchange (slot.showEditor, false);
    }

    result.name = name;

    if (switchPending && incomingDocument != nullptr)
        result.pendingName = incomingDocument->getStringAttribute ("name", "Init sound");

    return result;
}

int ChainProcessor::takeProgramChange() noexcept
{
    return programChangeRequest.exchange (-1, std::memory_order_acquire);
}

const juce::String ChainProcessor::getName() const { return "VELLIX"; }
// clang-format off
bool ChainProcessor::acceptsMidi() const             { return true; }
bool ChainProcessor::producesMidi() const            { return false; }
bool ChainProcessor::hasEditor() const               { return true; }
int ChainProcessor::getNumPrograms()                 { return 1; }
int ChainProcessor::getCurrentProgram()              { return 0; }
void ChainProcessor::setCurrentProgram (int)         {}
// clang-format on

void ChainProcessor::setEditorFactory (EditorFactory factory)
{
    editorFactory = std::move (factory);
}

juce::AudioProcessorEditor* ChainProcessor::createEditor()
{
    return editorFactory != nullptr ? editorFactory (*this) : nullptr;
}

const juce::String ChainProcessor::getProgramName (int)
{
    const juce::ScopedLock sl (lock);
    return name;
}

void ChainProcessor::changeProgramName (int, const juce::String& newName)
{
    const juce::ScopedLock sl (lock);
    name = newName;
}

double ChainProcessor::getTailLengthSeconds() const
{
    const juce::ScopedLock sl (lock);

    // Layers play in parallel, so the longest counts; effects are in series, so theirs add.
    double longestLayer = 0.0;

    for (int i = 0; i < numLayers; ++i)
        if (const auto& hosted = slots[(size_t) i].hosted)
            longestLayer = juce::jmax (longestLayer, hosted->instance->getTailLengthSeconds());

    double effects = 0.0;

    for (int i = numLayers; i < numSlots; ++i)
        if (const auto& hosted = slots[(size_t) i].hosted)
            effects += hosted->instance->getTailLengthSeconds();

    return longestLayer + effects;
}

bool ChainProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return layouts.getMainInputChannels() == 0
        && layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
}

void ChainProcessor::stayBusy() noexcept
{
    busyUntil.store (juce::Time::getMillisecondCounter() + busyMilliseconds, std::memory_order_relaxed);
}

void ChainProcessor::timerCallback()
{
    // The rack lock is only tried: a device preparing the rack from its own
    // thread must not stall the message thread, and the next tick follows.
    if (const juce::ScopedTryLock stl (lock); ! stl.isLocked())
    {
        stayBusy();
    }
    else
    {
        bool changed = false;

        for (auto& slot : slots)
        {
            if (auto* hosted = slot.hosted.get())
            {
                // A plug-in whose child process stopped says so on its tile,
                // which offers to start it again.
                if (auto* child = hosted->isolated;
                    child != nullptr && ! slot.stopped && child->stopReason() != IsolatedPlugin::Stop::none)
                {
                    slot.stopped = true;
                    slot.message = child->stopMessage();
                }

                const int latency = hosted->instance->getLatencySamples();

                // The new line is prepared beside the one playing and goes in
                // with the next plan.
                if (latency != hosted->latencyDelay->delay)
                {
                    auto line = std::make_shared<DelayLine>();
                    line->prepare (latency, blockSize);
                    hosted->latencyDelay = std::move (line);
                    changed = true;
                }
            }
        }

        // The sound before has rung out: its plug-ins go with the plans that held it.
        if (persisting != nullptr && persisting->hasEnded())
        {
            persisting = nullptr;
            changed = true;
        }

        // Ringing out is watched at the busy pace, so that its plug-ins do
        // not outlive it by a quiet tick.
        if (persisting != nullptr)
            stayBusy();

        if (changed)
            refreshLatency();
    }

    releaseReplaced();

    if (keyboardQueue.showIncomingNotes())
        stayBusy();

    // Plug-ins that change their latency without telling mostly do so soon
    // after a load, a new state or a new device setting, all of which
    // publish a plan; and notes coming in tend to come in runs. An idle rack
    // is looked at less often, which is most of the wake-ups it costs.
    const auto left = (juce::int32) (busyUntil.load (std::memory_order_relaxed) - juce::Time::getMillisecondCounter());
    const int interval = left > 0 ? busyTickMilliseconds : quietTickMilliseconds;

    if (getTimerInterval() != interval)
        startTimer (interval);
}
