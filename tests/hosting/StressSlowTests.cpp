// The rack under a storm of requests while it plays: a thread renders blocks
// as the audio device would, and the message thread loads, clears, restores,
// captures previews, moves parameters and presses PANIC at random, with
// in-process plug-ins that sometimes fail and whose creations finish late and
// out of order.

#include "LoadingTestSupport.h"
#include "hosting/StereoAdapter.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <thread>

using namespace loading;

namespace
{
    /** Every instance the stress format creates, and who destroyed it. */
    struct Ledger
    {
        // Instances can be created and destroyed on different threads, so every counter below is
        // read and written only under this mutex.
        std::mutex mutex;
        int created = 0;
        // Maps each instance id to how many times its destructor ran; the test expects one entry
        // per created instance, each with a count of exactly 1.
        std::map<int, int> destructions;
        std::vector<int> destroyedWhileRendering;
        // Set by the rendering thread before its first block, then compared against the current
        // thread in each destructor.
        std::atomic<std::thread::id> renderThread {};

        static Ledger& get()
        {
            // A function-local static, so every StressInstance and the test body share one ledger.
            static Ledger ledger;
            return ledger;
        }
    };

    class StressInstance : public FakeInstance
    {
    public:
        explicit StressInstance (const juce::String& kindToUse) : FakeInstance (kindToUse)
        {
            auto& ledger = Ledger::get();
            const std::lock_guard<std::mutex> guard (ledger.mutex);
            // Ids are handed out by pre-increment under the lock, so they run 1, 2, 3… with no
            // duplicates.
            id = ++ledger.created;
        }

        ~StressInstance() override
        {
            auto& ledger = Ledger::get();
            const std::lock_guard<std::mutex> guard (ledger.mutex);
            ++ledger.destructions[id];

            // Any destructor that runs on the rendering thread is recorded here; the test requires
            // this list to end up empty.
            if (std::this_thread::get_id() == ledger.renderThread.load())
                ledger.destroyedWhileRendering.push_back (id);
        }

        void fillInPluginDescription (juce::PluginDescription& d) const override
        {
            FakeInstance::fillInPluginDescription (d);
            // The identifier follows the same "stress:<kind>" form that stress() builds and
            // requestsOf() parses back.
            d.pluginFormatName = "Stress";
            d.fileOrIdentifier = "stress:" + kind;
        }

        int id = 0;
    };

    /** Creates StressInstances; about half of the creations are held back and
        finished later, in any order, as slow plug-ins would. */
    class StressFormat : public InProcessFormat
    {
    public:
        explicit StressFormat (std::mt19937& randomToUse) : InProcessFormat ("Stress", "stress"), random (randomToUse) {}

        /** Finishes up to `count` held creations, picked at random. */
        void release (size_t count)
        {
            // Stops after `count` completions or when nothing is held, whichever comes first; a
            // count of 0 finishes nothing.
            while (count-- > 0 && ! held().empty())
            {
                // A uniform pick among the held requests makes them finish in a random order
                // rather than in the order they were made.
                const auto index = std::uniform_int_distribution<size_t> (0, held().size() - 1) (random);
                auto request = std::move (held()[index]);
                // The request is removed before it is completed, so each held creation is finished
                // exactly once.
                held().erase (held().begin() + (std::ptrdiff_t) index);
                complete (request);
            }
        }

        /** Held creations outlive the format: the last ones finish after the
            processor is gone. */
        static std::vector<HeldCompletion>& held()
        {
            // Static storage outlives the format that the format manager owns, which is why the
            // test clears it before it starts.
            static std::vector<HeldCompletion> requests;
            return requests;
        }

        static void complete (HeldCompletion& request)
        {
            // Only the first "stress:" is stripped, so "stress:latency:64" yields the kind
            // "latency:64".
            const auto kind = request.description.fileOrIdentifier.fromFirstOccurrenceOf ("stress:", false, false);

            // The "fail" kind answers with no instance and an error message, like a plug-in that
            // crashes while loading.
            if (kind == "fail")
                request.callback (nullptr, "Plug-in crashed while loading");
            else
                request.callback (std::make_unique<StressInstance> (kind), {});
        }

    protected:
        void createPluginInstance (const juce::PluginDescription& description, double, int,
                                   PluginCreationCallback callback) override
        {
            HeldCompletion request { description, std::move (callback) };

            // Draws from the test's shared generator, so with the same seed the same creations are
            // held back.
            if (std::bernoulli_distribution (0.5) (random))
                held().push_back (std::move (request));
            else
                complete (request);
        }

    private:
        // This is a reference to the test's generator. It is used only from the message thread,
        // which keeps runs with one seed repeatable.
        std::mt19937& random;
    };

    juce::PluginDescription stress (const juce::String& kind)
    {
        juce::PluginDescription d;
        d.name = "Stress " + kind;
        d.pluginFormatName = "Stress";
        d.fileOrIdentifier = "stress:" + kind;
        // Only kinds that start with "effect" are marked as effects, so "fail" and the latency
        // kinds count as instruments.
        d.isInstrument = ! kind.startsWith ("effect");
        return d;
    }

    /** What the last request asked a slot to hold. */
    struct Request
    {
        // An empty state goes with an empty kind.
        juce::String kind; // empty: cleared
        juce::MemoryBlock state;
    };

    /** Whether a plug-in of this kind is installed in this slot. */
    bool installs (const juce::String& kind, int slot)
    {
        if (kind == "fail")
            return false;

        const bool effect = kind.startsWith ("effect");
        // Slots below numLayers accept instruments and the rest accept effects. For example,
        // "effect" in slot 0 gives false, and "latency:64" in an effect slot also gives false.
        return slot < ChainProcessor::numLayers ? ! effect : effect;
    }

    /** The requests a saved rack makes of each slot. */
    std::array<Request, ChainProcessor::numSlots> requestsOf (const juce::MemoryBlock& saved)
    {
        std::array<Request, ChainProcessor::numSlots> result;
        const auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());

        // Slots with no PLUGIN child keep their default Request, which is the same as a cleared
        // slot.
        for (auto* slot : xml->getChildWithTagNameIterator ("SLOT"))
        {
            if (auto* plugin = slot->getChildByName ("PLUGIN"))
            {
                auto& request = result[(size_t) slot->getIntAttribute ("index")];
                request.kind = plugin->getStringAttribute ("file").fromFirstOccurrenceOf ("stress:", false, false);
                // The STATE text is base64 and decodes to the state bytes that the slot should
                // restore.
                request.state.fromBase64Encoding (slot->getChildElementAllSubText ("STATE", {}));
            }
        }

        return result;
    }
}

// The test passes when the rack settles with every slot matching the last request made of it,
// renders only finite samples, and destroys every instance exactly once and never on the rendering
// thread.
TEST (RackStressSlow, RandomRequestsWhilePlayingLeaveTheLastRequestInEverySlotAndEveryInstanceDiesOnceOffTheAudioThread)
{
    // VELLIX_STRESS_SEED repeats a run that failed (its seed is in the trace).
    const auto* seedText = std::getenv ("VELLIX_STRESS_SEED");
    // The seed is read as a base-10 number from the environment. Without it, the current time in
    // milliseconds is truncated to unsigned.
    const auto seed = seedText != nullptr ? (unsigned) std::strtoul (seedText, nullptr, 10)
                                          : (unsigned) juce::Time::currentTimeMillis();
    SCOPED_TRACE ("seed " + std::to_string (seed));
    std::mt19937 random (seed);
    // Both helpers draw from the message thread's generator; the rendering thread has its own,
    // seeded with seed + 1, so the two threads never share one.
    auto chance = [&] (double p) { return std::bernoulli_distribution (p) (random); };
    auto pick = [&] (int n) { return std::uniform_int_distribution<int> (0, n - 1) (random); };

    auto& ledger = Ledger::get();
    // Clears creations left held by any earlier run in the same process.
    StressFormat::held().clear();

    const juce::StringArray kinds { "synth", "synthMonoOnly", "synthDiscrete", "latency:64", "latency:300",
                                    "effect", "effectDiscrete", "effectMonoOnly", "fail" };

    auto processor = std::make_unique<ChainProcessor>();
    // The format manager takes ownership of the raw pointer, so `format` stays valid only while
    // the processor lives.
    auto* format = new StressFormat (random);
    processor->formatManager.addFormat (format);

    constexpr int blockSize = 256;
    processor->setPlayConfigDetails (0, 2, 48000.0, blockSize);
    processor->prepareToPlay (48000.0, blockSize);

    std::atomic<bool> rendering { true };
    std::atomic<int> blocks { 0 };
    std::atomic<bool> badSample { false };

    std::thread audio ([&] {
        // The thread is recorded before the first block so the ledger can catch destruction on the
        // rendering thread from the start.
        ledger.renderThread = std::this_thread::get_id();
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        std::mt19937 audioRandom (seed + 1);
        int note = 60;

        while (rendering.load())
        {
            // Block lengths run from 1 to 256; for example, a draw of 511 gives 511 % 256 + 1 =
            // 256.
            const int length = 1 + (int) (audioRandom() % blockSize);
            // The last argument avoids reallocating, so shrinking and regrowing within the 256
            // samples allocated at construction reuses the same memory.
            buffer.setSize (2, length, false, false, true);
            buffer.clear();
            midi.clear();

            // On about one block in three, the current note is released at sample 0 and a new note
            // in 36–83 starts mid-block. A pitch-wheel value in 0–16383 arrives on the last
            // sample.
            if (audioRandom() % 3 == 0)
            {
                midi.addEvent (juce::MidiMessage::noteOff (1, note), 0);
                note = 36 + (int) (audioRandom() % 48);
                midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), length / 2);
                midi.addEvent (juce::MidiMessage::pitchWheel (1, (int) (audioRandom() % 16384)), length - 1);
            }

            processor->processBlock (buffer, midi);

            // Any NaN or infinity in either channel raises the flag; the loop keeps rendering, and
            // the flag is checked after the join.
            for (int channel = 0; channel < 2; ++channel)
                for (int i = 0; i < length; ++i)
                    if (! std::isfinite (buffer.getSample (channel, i)))
                        badSample = true;

            ++blocks;
        }
    });

    // Holds the last request made of each slot, which is the end state the checks expect.
    std::array<Request, ChainProcessor::numSlots> last;
    std::vector<juce::MemoryBlock> savedRacks;
    const auto& parameters = processor->getParameters();
    juce::Image picture (juce::Image::RGB, 8, 8, true);

    std::map<juce::String, int> operations;
    // The storm runs for 12 seconds or 40000 operations, whichever ends first.
    const auto end = juce::Time::getMillisecondCounter() + 12000;
    int total = 0;

    while (juce::Time::getMillisecondCounter() < end && total < 40000)
    {
        const int slot = pick (ChainProcessor::numSlots);
        // `what` splits as follows: 0–29 load, 30–39 clear, 40–45 getState, 46–51 setState, 52–59
        // setPreview, 60–77 parameter, 78–80 panic, and 81–99 release. With no saved rack yet,
        // 46–51 falls through to setPreview.
        const int what = pick (100);
        ++total;

        if (what < 30)
        {
            const auto kind = kinds[pick (kinds.size())];
            // `total` makes each state unique, so the final check can tell which of several loads
            // into one slot won.
            const auto state = bytes (kind + " state " + juce::String (total));
            juce::MemoryBlock preview;

            if (chance (0.3))
            {
                juce::MemoryOutputStream png;
                juce::PNGImageFormat().writeImageToStream (picture, png);
                preview = png.getMemoryBlock();
            }

            processor->load (slot, stress (kind), state, chance (0.2), preview);
            // The request is recorded even when the kind cannot install in this slot; installs()
            // sorts those cases out at the end.
            last[(size_t) slot] = { kind, state };
            ++operations["load"];
        }
        else if (what < 40)
        {
            processor->clear (slot);
            last[(size_t) slot] = {};
            ++operations["clear"];
        }
        else if (what < 46)
        {
            juce::MemoryBlock saved;
            processor->getStateInformation (saved);
            savedRacks.push_back (saved);
            ++operations["getState"];
        }
        else if (what < 52 && ! savedRacks.empty())
        {
            const auto& saved = savedRacks[(size_t) pick ((int) savedRacks.size())];
            processor->setStateInformation (saved.getData(), (int) saved.getSize());
            // Restoring a saved rack replaces the expectation for every slot at once.
            last = requestsOf (saved);
            ++operations["setState"];
        }
        else if (what < 60)
        {
            // A capture that arrives for the plug-in now in the slot, or for
            // one that has since been replaced.
            auto hosted = viewSlot (*processor, slot).hosted;

            // In 30% of captures, the plug-in comes from a random slot, so the preview may name a
            // plug-in that this slot no longer hosts.
            if (chance (0.3))
                hosted = viewSlot (*processor, pick (ChainProcessor::numSlots)).hosted;

            // Changing one pixel each time makes every capture differ from the last.
            picture.setPixelAt (pick (8), pick (8), juce::Colour ((juce::uint32) random()));
            processor->setPreview (slot, hosted, picture);
            ++operations["setPreview"];
        }
        else if (what < 78)
        {
            auto* parameter = parameters[pick (parameters.size())];
            parameter->setValueNotifyingHost (std::uniform_real_distribution<float> (0.0f, 1.0f) (random));
            ++operations["parameter"];
        }
        else if (what < 81)
        {
            processor->panicRequest.store (true);
            ++operations["panic"];
        }
        else
        {
            // Finishes 0 to 3 held creations.
            format->release ((size_t) pick (4));
            ++operations["releaseHeld"];
        }

        // Every eighth operation pumps the message loop briefly, so posted requests are delivered
        // while the storm goes on.
        if (total % 8 == 0)
            pumpFor (1);
    }

    // The format is asked for an instance only when the message loop delivers
    // the request that load() posted, so the last loads may reach it after
    // any one release, and half of them are held in turn. Everything held is
    // released until every slot has its answer and nothing is held.
    // No ASSERT from here until the rendering thread is joined: returning
    // with it still running would end the whole test program.
    EXPECT_TRUE (pumpUntil ([&] {
        // Each pass finishes everything held, including creations that arrived since the last
        // pass.
        format->release (StressFormat::held().size());
        // Settling means no slot is loading and nothing is held; the wait gives up after 60000.
        return ! processor->anyLoading() && StressFormat::held().empty();
    },
                            60000))
        << StressFormat::held().size() << " creations still held";

    for (int i = 0; i < ChainProcessor::numSlots; ++i)
    {
        const auto slot = viewSlot (*processor, i);
        const auto& request = last[(size_t) i];
        SCOPED_TRACE ("slot " + std::to_string (i) + " asked for '" + request.kind.toStdString() + "'");

        EXPECT_FALSE (slot.loading);

        // A cleared slot must host nothing and keep no description.
        if (request.kind.isEmpty())
        {
            EXPECT_EQ (slot.hosted, nullptr);
            EXPECT_TRUE (slot.description.fileOrIdentifier.isEmpty());
        }
        else if (installs (request.kind, i))
        {
            EXPECT_NE (slot.hosted, nullptr) << slot.message;
            EXPECT_TRUE (slot.message.isEmpty()) << slot.message;

            // A null `hosted` gives a null pointer here, so the dynamic_cast below fails and the
            // slot is reported as missing its instance.
            auto* played = slot.hosted != nullptr ? &StereoAdapter::editedInstance (*slot.hosted->instance) : nullptr;

            if (auto* instance = dynamic_cast<FakeInstance*> (played))
            {
                // Both kind and state must come from the last request, even when an earlier
                // creation finished later.
                EXPECT_EQ (instance->kind, request.kind);
                EXPECT_EQ (instance->state, request.state);
            }
            else
            {
                ADD_FAILURE() << "no fixture instance in the slot";
            }
        }
        else
        {
            // A refused or failed request leaves what played before, if anything.
            EXPECT_FALSE (slot.message.isEmpty());

            // With nothing playing, the slot still names the plug-in it was asked for.
            if (slot.hosted == nullptr)
            {
                EXPECT_EQ (slot.description.fileOrIdentifier, "stress:" + request.kind);
            }
        }
    }

    // The rendering thread must stop and be joined before the processor is destroyed, or
    // processBlock could run on a freed object.
    rendering = false;
    audio.join();
    processor->releaseResources();
    processor = nullptr;
    // Pumping after destruction lets work posted during teardown run before the ledger is read.
    pumpFor (20);

    std::cout << "[ stress   ] " << total << " requests, " << blocks.load() << " blocks rendered:";

    for (const auto& [name, count] : operations)
        std::cout << " " << name << "=" << count;

    std::cout << std::endl;

    const std::lock_guard<std::mutex> guard (ledger.mutex);
    std::cout << "[ stress   ] instances created " << ledger.created
              << ", destroyed " << ledger.destructions.size() << std::endl;

    EXPECT_GT (blocks.load(), 100);
    EXPECT_FALSE (badSample.load());
    EXPECT_GT (ledger.created, 100);
    // Together with the loop below, this means each created instance was destroyed exactly once.
    EXPECT_EQ ((int) ledger.destructions.size(), ledger.created);

    for (const auto& [id, count] : ledger.destructions)
        EXPECT_EQ (count, 1) << "instance " << id;

    EXPECT_TRUE (ledger.destroyedWhileRendering.empty()) << ledger.destroyedWhileRendering.size()
                                                         << " instances were destroyed on the audio thread";
    // Everything held must have been finished, so no creation callback is left waiting on the
    // destroyed processor.
    EXPECT_TRUE (StressFormat::held().empty());
}
