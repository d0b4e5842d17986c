// vellix-stage-bench: does the rack's own work cost the player a block?
//
// Debian's LV2 plug-ins (mda JX10 and ePiano on the four layers, mda Delay,
// Dragonfly Room Reverb) hold a chord on a thread paced like an audio device
// (128 frames at 48 kHz, real-time priority where granted), with the rack
// editor open on the screen, while the message thread in turn
//   idle     does nothing but the editor's own timers,
//   save     saves the rack, a preview in every slot, once a second,
//   load     loads a plug-in into layer 4 once a second,
//   windows  opens a plug-in editor window and closes it again, once a second,
//   mixer    moves mixer parameters twenty times a second,
//   switch   opens the other of two sounds once a second (they differ in
//            layer 4) and strikes the chord again on the new one,
//   preload  the same, with the sounds either side of the current one in
//            the sound menu kept preloaded (the other is always one of them).
// Per phase: blocks rendered, blocks lost (rendered silent by the rack),
// held notes cut on layers 1-3 (a lost block resets every layer; the chord
// is struck again afterwards), blocks with no sound at all, the render's
// time as a share of the block period (mean, 99th percentile, worst) and
// blocks that ended after their period (a device would have glitched). The
// switch phases also tell the longest silence (in blocks) and the time from
// opening a sound to the end of its first block.
//
// With --isolated, each plug-in runs in a child process of its own, as
// VELLIX hosts them by default; "missed" then counts the blocks a child did
// not answer in time (its slot played silence for that block), which is a
// dropout as a lost block is.
//
//   vellix-stage-bench [--idle seconds] [--seconds per other phase] [--isolated]
//
// Needs a display (scripts/headless.sh provides one) and the test plug-ins
// (scripts/install-deps.sh with VELLIX_WITH_TEST_PLUGINS=1).

#include "editor/ChainEditor.h"
#include "hosting/IsolatedPlugin.h"
#include "rack/ChainProcessor.h"
#include "rack/Hosted.h"
#include "support/LoadSettling.h"
#include "BlockStatistics.h"
#include "InstalledPlugins.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <thread>
#include <vector>

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 128;
    constexpr int chord[] = { 48, 55, 60, 64 };
    constexpr int layersWatched = 3;

    using Clock = std::chrono::steady_clock;

    /** What the render thread measured in one phase. */
    struct PhaseFigures
    {
        std::vector<float> loads; // render time / block period, per block
        int lost = 0;
        int cutNotes = 0;
        int silent = 0;
        int late = 0;
        int longestSilence = 0;
    };

    /** How many blocks each plug-in in a child process has missed so far.
        Holding the instances keeps them apart from any loaded after. */
    using MissCounts = std::vector<std::pair<std::shared_ptr<ChainProcessor::Hosted>, int>>;

    MissCounts missCounts (ChainProcessor& rack)
    {
        MissCounts counts;
        const juce::ScopedLock sl (rack.lock);

        for (const auto& slot : rack.slots)
            if (slot.hosted != nullptr && slot.hosted->isolated != nullptr)
                counts.emplace_back (slot.hosted, slot.hosted->isolated->missedBlocks());

        return counts;
    }

    /** Blocks missed between two counts: those of the instances counted
        before, and all of those loaded since. */
    int missedBetween (const MissCounts& before, const MissCounts& after)
    {
        int missed = 0;

        for (const auto& [hosted, count] : before)
            missed += hosted->isolated->missedBlocks() - count;

        for (const auto& [hosted, count] : after)
            if (std::none_of (before.begin(), before.end(), [&hosted] (const auto& entry) { return entry.first == hosted; }))
                missed += count;

        return missed;
    }

    /** Plays the rack like an audio device: one block per period, the
        chord held from the first block, struck again after a reset. */
    class PacedDevice
    {
    public:
        explicit PacedDevice (ChainProcessor& rackToPlay) : rack (rackToPlay), buffer (2, blockSize)
        {
            midi.ensureSize (4096);
            thread = std::thread ([this] { run(); });
        }

        ~PacedDevice()
        {
            stop = true;
            thread.join();
        }

        /** Starts a new phase and returns the figures of the one before. */
        PhaseFigures nextPhase()
        {
            const std::lock_guard<std::mutex> guard (figuresLock);
            auto finished = std::move (figures);
            figures = {};
            figures.loads.reserve (200000);
            return finished;
        }

        std::atomic<bool> realTime { false };

        /** Releases the chord and strikes it again in the next block. */
        std::atomic<bool> restrike { false };

        /** Blocks rendered so far. */
        std::atomic<long> blocksRendered { 0 };

    private:
        void run()
        {
            sched_param parameters {};
            parameters.sched_priority = sched_get_priority_min (SCHED_FIFO) + 10;
            realTime = pthread_setschedparam (pthread_self(), SCHED_FIFO, &parameters) == 0;

            const auto period = std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (blockSize / sampleRate));
            auto next = Clock::now();
            bool strike = true;

            while (! stop)
            {
                next += period;
                std::this_thread::sleep_until (next);

                midi.clear();

                if (restrike.exchange (false))
                {
                    for (const int note : chord)
                        midi.addEvent (juce::MidiMessage::noteOff (1, note), 0);

                    strike = true;
                }

                if (std::exchange (strike, false))
                    for (const int note : chord)
                        midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), 0);

                const auto started = Clock::now();
                rack.processBlock (buffer, midi);
                const auto ended = Clock::now();
                ++blocksRendered;

                // A lost block leaves the reset for the next block, which cuts
                // every held note; the player strikes the chord again.
                const bool lost = rack.panicRequest.load();
                const bool silent = buffer.getMagnitude (0, blockSize) == 0.0f && buffer.getMagnitude (1, blockSize) == 0.0f;
                const auto load = (float) (std::chrono::duration<double> (ended - started).count()
                                           / std::chrono::duration<double> (period).count());

                {
                    const std::lock_guard<std::mutex> guard (figuresLock);

                    if (figures.loads.size() < figures.loads.capacity())
                        figures.loads.push_back (load);

                    if (lost)
                    {
                        ++figures.lost;

                        if (! reset)
                            figures.cutNotes += (int) std::size (chord) * layersWatched;
                    }

                    figures.silent += silent ? 1 : 0;
                    silentRun = silent ? silentRun + 1 : 0;
                    figures.longestSilence = std::max (figures.longestSilence, silentRun);

                    if (ended > next + period)
                        ++figures.late;
                }

                if (lost)
                {
                    reset = true;
                }
                else if (reset)
                {
                    reset = false;
                    strike = true;
                }

                // A device that fell behind starts again from now.
                if (ended > next + 4 * period)
                    next = Clock::now();
            }
        }

        ChainProcessor& rack;
        juce::AudioBuffer<float> buffer;
        juce::MidiBuffer midi;
        bool reset = false;
        int silentRun = 0;
        std::mutex figuresLock;
        PhaseFigures figures;
        std::atomic<bool> stop { false };
        std::thread thread;
    };

    class BenchWindow : public juce::DocumentWindow
    {
    public:
        BenchWindow() : juce::DocumentWindow ("VELLIX stage bench", juce::Colours::black, juce::DocumentWindow::allButtons) {}
        void closeButtonPressed() override {}
    };

    void pumpFor (double seconds, const std::function<void()>& every = {}, double interval = 1.0)
    {
        const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (seconds));
        auto nextAction = Clock::now();

        while (Clock::now() < end)
        {
            if (every && Clock::now() >= nextAction)
            {
                every();
                nextAction += std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (interval));
            }

            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }
    }

    /** A picture as large as a captured editor, busy enough that its PNG is
        as big as a real one. */
    juce::Image previewPicture (int seed)
    {
        juce::Image image (juce::Image::RGB, 600, 400, true);
        std::minstd_rand random ((unsigned) seed);

        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                image.setPixelAt (x, y, juce::Colour ((juce::uint8) (x + seed), (juce::uint8) (y * 2), (juce::uint8) (random() & 0x3f)));

        return image;
    }
}

int main (int argc, char* argv[])
{
    double idleSeconds = 60.0, phaseSeconds = 10.0;
    bool isolated = false;

    for (int i = 1; i < argc; ++i)
    {
        const juce::String option (argv[i]);

        if (option == "--isolated")
        {
            isolated = true;
            continue;
        }

        if (i + 1 >= argc)
            break;

        if (option == "--idle")
            idleSeconds = juce::jmax (1.0, juce::String (argv[++i]).getDoubleValue());
        else if (option == "--seconds")
            phaseSeconds = juce::jmax (1.0, juce::String (argv[++i]).getDoubleValue());
    }

    juce::ScopedJuceInitialiser_GUI juce;

    const auto folder = juce::File::createTempFile ("vellix-stage-bench");
    folder.createDirectory();

    int status = 0;
    {
        ChainProcessor rack;

        if (isolated)
        {
#ifdef VELLIX_PLUGIN_HOST_PATH
            rack.pluginLocations.pluginHost = juce::File (VELLIX_PLUGIN_HOST_PATH);
#endif
            if (! rack.pluginLocations.pluginHost.existsAsFile())
            {
                std::fputs ("vellix-plugin-host was not built\n", stderr);
                return 1;
            }

            rack.isolatesPlugins = true;
        }

        rack.prepareToPlay (sampleRate, blockSize);
        // Preloaded sounds only for the phase that measures them.
        rack.soundsPreloadedEachSide = 0;

        const juce::String uris[] = { "http://drobilla.net/plugins/mda/JX10", "http://drobilla.net/plugins/mda/EPiano",
                                      "http://drobilla.net/plugins/mda/JX10", "http://drobilla.net/plugins/mda/JX10",
                                      "http://drobilla.net/plugins/mda/Delay", "urn:dragonfly:room" };
        std::vector<juce::PluginDescription> descriptions;

        for (const auto& uri : uris)
        {
            descriptions.push_back (describeInstalledLv2 (rack.formatManager, uri));

            if (descriptions.back().fileOrIdentifier.isEmpty())
            {
                std::fprintf (stderr, "LV2 plug-in %s not installed (scripts/install-deps.sh with VELLIX_WITH_TEST_PLUGINS=1)\n",
                              uri.toRawUTF8());
                return 1;
            }
        }

        // Layers 1 to 3 hold the chord; layer 4 is the one reloaded.
        for (int i = 0; i < ChainProcessor::numSlots; ++i)
            rack.load (i, descriptions[(size_t) i], {}, false, {});

        loading::settle (rack, 120000);

        for (int i = 0; i < ChainProcessor::numSlots; ++i)
        {
            std::shared_ptr<ChainProcessor::Hosted> hosted;
            {
                const juce::ScopedLock sl (rack.lock);
                hosted = rack.slots[(size_t) i].hosted;
            }

            if (hosted == nullptr)
            {
                std::fprintf (stderr, "slot %d did not load\n", i);
                return 1;
            }

            rack.setPreview (i, hosted, previewPicture (i));
        }

        BenchWindow window;
        auto* editor = new ChainEditor (rack, folder);
        window.setContentOwned (editor, true);
        window.setVisible (true);
        pumpFor (0.5);

        juce::MemoryBlock state;
        rack.getStateInformation (state);
        std::printf ("rack (plug-ins %s): %s, %s, %s, %s; %s, %s; state %.2f MB with previews\n",
                     isolated ? "each in a child process" : "in this process",
                     descriptions[0].name.toRawUTF8(), descriptions[1].name.toRawUTF8(), descriptions[2].name.toRawUTF8(),
                     descriptions[3].name.toRawUTF8(), descriptions[4].name.toRawUTF8(), descriptions[5].name.toRawUTF8(),
                     (double) state.getSize() / 1.0e6);

        struct Phase
        {
            const char* name;
            double seconds;
            std::function<void()> action;
            double interval;
            std::function<void()> setUp = {};
        };

        int round = 0;
        std::minstd_rand random (5);
        const char* mixerIds[] = { "volume0", "pan1", "volume2", "pan0", "master", "volume1", "pan2", "volume3" };

        const Phase phases[] = {
            { "idle", idleSeconds, {}, 1.0 },
            { "save", phaseSeconds, [&] { editor->write (folder.getChildFile ("Stage " + juce::String (round++ % 3) + ".vellix")); }, 1.0 },
            { "load", phaseSeconds, [&] { rack.load (3, descriptions[(size_t) (++round % 2)], {}, false, {}); }, 1.0 },
            { "windows", phaseSeconds, [&] {
                 auto& tile = *editor->tiles[5];

                 if (tile.window == nullptr && tile.childWindow == 0)
                     tile.openEditor();
                 else
                     tile.preview (true);
             },
              1.0 },
            { "mixer", phaseSeconds, [&] {
                 auto* parameter = rack.parameters.getParameter (mixerIds[(size_t) (round++ % (int) std::size (mixerIds))]);
                 parameter->setValueNotifyingHost (0.3f + 0.4f * (float) (random() % 1000) / 999.0f);
             },
              0.05 },
        };

        // Two sounds for the switch phase, which differ in layer 4.
        const auto soundA = folder.getChildFile ("Switch A.vellix");
        const auto soundB = folder.getChildFile ("Switch B.vellix");
        editor->write (soundA);
        rack.load (3, descriptions[1], {}, false, {});
        loading::settle (rack, 120000);
        editor->write (soundB);
        editor->read (soundA);
        loading::settle (rack, 120000);

        PacedDevice device (rack);
        pumpFor (0.5);
        device.nextPhase();

        // The request is timed to the end of the first block the device
        // renders after the new sound took over.
        std::vector<double> coldTimes, preloadedTimes;
        int notPreloaded = 0;
        auto switchSound = [&] (std::vector<double>& times) {
            const auto target = round++ % 2 == 0 ? soundB : soundA;

            if (&times == &preloadedTimes && ! rack.preloadReady (ChainEditor::identityOf (target)))
                ++notPreloaded;

            // The sounds differ in layer 4: its plug-in changes in the same
            // step under the rack lock that publishes the new sound's plan,
            // which the device renders from its next block on. A watcher
            // sees it while the message thread may still be busy after it.
            const auto before = rack.snapshot (false).slots[3].hosted;
            const auto requested = Clock::now();
            const auto deadline = requested + std::chrono::seconds (20);
            auto firstBlockEnded = deadline;

            std::thread watcher ([&] {
                while (Clock::now() < deadline && rack.snapshot (false).slots[3].hosted == before)
                    std::this_thread::sleep_for (std::chrono::microseconds (100));

                const long published = device.blocksRendered.load();

                while (device.blocksRendered.load() == published && Clock::now() < deadline)
                    std::this_thread::sleep_for (std::chrono::microseconds (50));

                firstBlockEnded = Clock::now();
            });

            editor->read (target);

            while (rack.anyLoading() && Clock::now() < deadline)
                juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

            watcher.join();
            times.push_back (std::chrono::duration<double> (firstBlockEnded - requested).count());
            device.restrike = true;
        };

        // The earlier phases measure the rack without preloaded sounds.
        auto keepNeighbours = [&] (int eachSide) {
            rack.soundsPreloadedEachSide = eachSide;
            editor->refreshSounds();
            pumpFor (0.1);
            loading::settle (rack, 120000);
        };

        const Phase switching {
            "switch", phaseSeconds, [&] { switchSound (coldTimes); }, 1.0, [&] { keepNeighbours (0); }
        };
        const Phase preloadedSwitching {
            "preload", phaseSeconds, [&] { switchSound (preloadedTimes); }, 1.0, [&] {
                keepNeighbours (1);
                pumpFor (1.0); }
        };

        std::printf ("render thread: %s; %d frames at %.0f Hz (%.3f ms a block)\n\n",
                     device.realTime ? "real-time priority (SCHED_FIFO)" : "normal priority (no right to real-time)",
                     blockSize, sampleRate, 1000.0 * blockSize / sampleRate);
        std::printf ("%-8s %7s %8s %6s %9s %7s %10s %10s %10s %6s %7s\n", "phase", "seconds", "blocks", "lost",
                     "cut notes", "silent", "load mean", "load p99", "load worst", "late", "missed");

        std::vector<const Phase*> allPhases;

        for (const auto& phase : phases)
            allPhases.push_back (&phase);

        allPhases.push_back (&switching);
        allPhases.push_back (&preloadedSwitching);

        for (const auto* phasePointer : allPhases)
        {
            const auto& phase = *phasePointer;

            if (phase.setUp)
                phase.setUp();

            const auto countsBefore = missCounts (rack);
            pumpFor (phase.seconds, phase.action, phase.interval);
            const auto figures = device.nextPhase();
            const int missed = missedBetween (countsBefore, missCounts (rack));
            const BlockStatistics loads (std::vector<double> (figures.loads.begin(), figures.loads.end()));
            std::printf ("%-8s %7.0f %8zu %6d %9d %7d %9.1f%% %9.1f%% %9.1f%% %6d %7s\n", phase.name, phase.seconds,
                         loads.count(), figures.lost, figures.cutNotes, figures.silent, 100.0 * loads.mean(),
                         100.0 * loads.percentile (0.99), 100.0 * loads.worst(), figures.late,
                         isolated ? juce::String (missed).toRawUTF8() : "-");
            std::fflush (stdout);

            if (figures.lost > 0 || figures.cutNotes > 0 || missed > 0)
                status = 2;

            if (&phase == &switching || &phase == &preloadedSwitching)
            {
                const BlockStatistics times (&phase == &switching ? coldTimes : preloadedTimes);
                std::printf ("         switches %zu%s: longest silence %d blocks; request to new sound %.1f ms mean, "
                             "%.1f ms worst (%.1f blocks)\n",
                             times.count(), &phase == &switching ? " (cold)" : " (to a preloaded neighbour)",
                             figures.longestSilence, 1000.0 * times.mean(), 1000.0 * times.worst(),
                             times.worst() * sampleRate / blockSize);

                if (&phase == &preloadedSwitching && notPreloaded > 0)
                    std::printf ("         %d of them found the neighbour not preloaded yet\n", notPreloaded);

                if (figures.longestSilence > 1)
                    status = 2;
            }
        }

        for (auto& tile : editor->tiles)
            tile->disposeEditor();

        window.clearContentComponent();
    }

    folder.deleteRecursively();
    std::printf ("\ntarget: 0 lost blocks and 0 cut notes%s in every phase: %s\n", isolated ? " and 0 missed blocks" : "",
                 status == 0 ? "met" : "missed");
    return status;
}
