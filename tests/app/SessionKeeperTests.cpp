// Keeping the running rack on disk: which changes reach the file and how
// soon, that nothing is written while nothing changed, that a plug-in's
// unreported edits are caught while its editor is open, and what a write
// costs the message thread.

#include "app/SessionKeeper.h"
#include "hosting/IsolatedPlugin.h"
#include "hosting/LoadingTestSupport.h"
#include "library/SafeFileWriter.h"
#include "support/InProcessPlugins.h"
#include "support/LoadSettling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <thread>
#include <utility>

using loading::pumpUntil;

namespace
{
    /** A hosted plug-in's parameter: a plain value from 0 to 1. */
    class Level : public juce::AudioPluginInstance::HostedParameter
    {
    public:
        float getValue() const override { return value; }
        void setValue (float newValue) override { value = newValue; }
        float getDefaultValue() const override { return 0.5f; }
        juce::String getName (int) const override { return "Level"; }
        juce::String getLabel() const override { return {}; }
        float getValueForText (const juce::String& text) const override { return text.getFloatValue(); }
        juce::String getParameterID() const override { return "level"; }

    private:
        std::atomic<float> value { 0.5f };
    };

    /** A plug-in with one parameter and an editor, whose state also holds
        edits it never reports (as some plug-ins' own editors make). */
    class EditablePlugin : public SilentPlugin
    {
    public:
        explicit EditablePlugin (int stateSize = 16)
            : SilentPlugin (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true), "Editable"),
              padding ((size_t) stateSize, true)
        {
            auto parameter = std::make_unique<Level>();
            level = parameter.get();
            addHostedParameter (std::move (parameter));
        }

        void fillInPluginDescription (juce::PluginDescription& description) const override
        {
            SilentPlugin::fillInPluginDescription (description);
            description.pluginFormatName = "InProcess";
            description.fileOrIdentifier = "inprocess:Editable";
            description.isInstrument = true;
        }

        bool hasEditor() const override { return true; }
        juce::AudioProcessorEditor* createEditor() override { return new juce::GenericAudioProcessorEditor (*this); }

        void getStateInformation (juce::MemoryBlock& destination) override
        {
            const auto start = std::chrono::steady_clock::now();
            juce::MemoryOutputStream out (destination, false);
            out.writeFloat (level->getValue());
            out.writeInt (unreportedEdits.load());
            out.write (padding.getData(), padding.getSize());
            stateTime += std::chrono::steady_clock::now() - start;
        }

        Level* level = nullptr;
        std::atomic<int> unreportedEdits { 0 };
        juce::MemoryBlock padding;
        std::chrono::steady_clock::duration stateTime {};
    };

    juce::MemoryBlock stateOf (ChainProcessor& rack)
    {
        juce::MemoryBlock bytes;
        rack.getStateInformation (bytes);
        return bytes;
    }

    juce::MemoryBlock contentOf (const juce::File& file)
    {
        juce::MemoryBlock bytes;
        file.loadFileAsData (bytes);
        return bytes;
    }

    void setPlain (ChainProcessor& rack, const juce::String& id, float value)
    {
        auto* parameter = rack.parameters.getParameter (id);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    }

    const SessionKeeper::Timing quick { 20, 150, 600 };

    /** A rack with the editable plug-in in slot 0, kept in a file of its own. */
    struct KeptRack
    {
        KeptRack()
        {
            folder.createDirectory();
            plugin = &installPlugin (rack, 0, std::make_unique<EditablePlugin>());
        }

        ~KeptRack()
        {
            keeper = nullptr;
            folder.deleteRecursively();
        }

        void keep() { keeper = std::make_unique<SessionKeeper> (rack, file, quick); }

        /** Pumps the message loop until the file holds the rack as it stands. */
        bool heldOnDisk (int timeoutMs = 5000)
        {
            return pumpUntil ([this] { return file.existsAsFile() && contentOf (file) == stateOf (rack); }, timeoutMs);
        }

        void pumpFor (int ms)
        {
            pumpUntil ([] { return false; }, ms);
        }

        juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                .getNonexistentChildFile ("vellix-keeper", {}, false);
        juce::File file = folder.getChildFile ("VELLIX.session");
        ChainProcessor rack;
        EditablePlugin* plugin = nullptr;
        std::unique_ptr<SessionKeeper> keeper;
    };
}

TEST (SessionKeeper, EveryChangeTheRackCanSeeReachesTheFile)
{
    struct Row
    {
        const char* name;
        std::function<void (KeptRack&)> change;
    };

    const Row rows[] = {
        { "a layer muted", [] (KeptRack& k) { setPlain (k.rack, "mute1", 1.0f); } },
        { "the master level", [] (KeptRack& k) { setPlain (k.rack, "master", 1.2f); } },
        { "an effect bypassed", [] (KeptRack& k) { setPlain (k.rack, "bypass4", 1.0f); } },
        { "the frame finish", [] (KeptRack& k) { setPlain (k.rack, "frameTheme", 1.0f); } },
        { "the sound renamed", [] (KeptRack& k) { k.rack.changeProgramName (0, "Renamed"); } },
        { "the name a save sets", [] (KeptRack& k) { const juce::ScopedLock sl (k.rack.lock); k.rack.name = "Saved as"; } },
        { "a plug-in put in", [] (KeptRack& k) { installInstrument (k.rack, 2); } },
        { "a slot cleared", [] (KeptRack& k) { k.rack.clear (0); } },
        { "a sound applied", [] (KeptRack& k) {
             ChainProcessor other;
             other.changeProgramName (0, "Other sound");
             const auto bytes = stateOf (other);
             k.rack.setStateInformation (bytes.getData(), (int) bytes.getSize());
         } },
        // Hosted plug-ins report from whatever thread they like, the audio
        // thread included.
        { "a plug-in's parameter, from another thread", [] (KeptRack& k) { std::thread ([&k] { k.plugin->level->setValueNotifyingHost (0.9f); }).join(); } },
        { "a plug-in reporting a change, from another thread", [] (KeptRack& k) {
             ++k.plugin->unreportedEdits;
             std::thread ([&k] {
                 k.plugin->updateHostDisplay (juce::AudioProcessor::ChangeDetails().withNonParameterStateChanged (true));
             }).join();
         } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        KeptRack kept;
        kept.keep();

        // A first change gives the file something to differ from.
        kept.rack.changeProgramName (0, "Before");
        ASSERT_TRUE (kept.heldOnDisk());
        const auto before = contentOf (kept.file);

        const auto changed = juce::Time::getMillisecondCounter();
        row.change (kept);
        ASSERT_NE (stateOf (kept.rack), before) << "the change changes nothing";

        EXPECT_TRUE (kept.heldOnDisk()) << "not on disk 5 s after the change";
        const auto took = juce::Time::getMillisecondCounter() - changed;
        EXPECT_GE (took, (juce::uint32) quick.delayMs - 20) << "written before the delay";
    }
}

TEST (SessionKeeper, NothingIsWrittenWhileNothingChanged)
{
    KeptRack kept;
    kept.keep();

    // A rack untouched since the start leaves no file at all.
    kept.pumpFor (4 * quick.delayMs);
    EXPECT_FALSE (kept.file.exists());

    kept.rack.changeProgramName (0, "Kept");
    ASSERT_TRUE (kept.heldOnDisk());

    // A change undone before the write, and a plug-in that reports a change
    // its state does not show, leave the file as it is.
    ASSERT_TRUE (kept.file.setLastModificationTime (juce::Time (2000, 0, 1, 0, 0)));
    const auto marked = kept.file.getLastModificationTime();

    setPlain (kept.rack, "mute0", 1.0f);
    setPlain (kept.rack, "mute0", 0.0f);
    kept.plugin->updateHostDisplay();
    kept.pumpFor (4 * quick.delayMs);
    EXPECT_EQ (kept.file.getLastModificationTime(), marked);

    // Nor does an open editor in which nothing happens.
    std::unique_ptr<juce::AudioProcessorEditor> editor (kept.plugin->createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);
    kept.pumpFor (3 * quick.editorKeepMs);
    EXPECT_EQ (kept.file.getLastModificationTime(), marked);
    EXPECT_EQ (contentOf (kept.file), stateOf (kept.rack));
    editor = nullptr;
}

TEST (SessionKeeper, UnreportedEditsAreKeptWhileAnEditorIsOpen)
{
    KeptRack kept;
    kept.keep();
    kept.rack.changeProgramName (0, "Kept");
    ASSERT_TRUE (kept.heldOnDisk());
    const auto before = contentOf (kept.file);

    // Without an editor such an edit is not seen.
    ++kept.plugin->unreportedEdits;
    kept.pumpFor (2 * quick.editorKeepMs);
    EXPECT_EQ (contentOf (kept.file), before);

    std::unique_ptr<juce::AudioProcessorEditor> editor (kept.plugin->createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);
    const auto opened = juce::Time::getMillisecondCounter();
    EXPECT_TRUE (kept.heldOnDisk (5000));
    EXPECT_LE (juce::Time::getMillisecondCounter() - opened, (juce::uint32) (2 * quick.editorKeepMs + quick.delayMs + 500));

    ++kept.plugin->unreportedEdits;
    EXPECT_TRUE (kept.heldOnDisk (5000));
    editor = nullptr;
}

// A plug-in in a child process: the change it reports of itself comes
// through the child's control channel, and its editor is a window of the
// child, which this process's instance knows nothing of. Rendering changes
// the fixture's state (it counts its blocks) without reporting it: the
// edit a plug-in's own editor makes.
TEST (SessionKeeper, APlugInInAChildProcessIsKeptAsOneInThisProcess)
{
    struct Row
    {
        const char* name;
        const char* settings;
        bool openEditor;
    };

    const Row rows[] = {
        { "a change the plug-in reports", "reportChangeAfterBlocks=\"10\"", false },
        { "edits it never reports, while its editor is open", "", true },
    };

    const bool display = juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isNotEmpty();
    loading::installFixtureVst3Folder();

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);

        if (row.openEditor && ! display)
        {
            std::cout << "[ skipped \"" << row.name << "\": needs a display (run under scripts/headless.sh) ]" << std::endl;
            continue;
        }

        KeptRack kept;
        kept.rack.pluginLocations.pluginHost = juce::File (VELLIX_PLUGIN_HOST_PATH);
        kept.rack.isolatesPlugins = true;

        const auto description = loading::describe (kept.rack.formatManager, "VST3",
                                                    loading::fixtureVst3 ("FixtureInstrument").getFullPathName());
        ASSERT_TRUE (description.fileOrIdentifier.isNotEmpty()) << "fixture not built";
        kept.rack.load (1, description, loading::fixtureHostState (kept.rack.formatManager, description, row.settings), false, {});
        ASSERT_TRUE (loading::settle (kept.rack));
        auto* isolated = kept.rack.snapshot (false).slots[1].hosted->isolated;
        ASSERT_NE (isolated, nullptr);

        kept.keep();

        // Offline, so that no block is lost to a busy machine: the fixture
        // must render the blocks it counts. Starting to play is a change the
        // plug-in's format reports; what follows it is not.
        kept.rack.setNonRealtime (true);
        kept.rack.prepareToPlay (48000.0, 128);
        juce::AudioBuffer<float> buffer (2, 128);
        juce::MidiBuffer midi;
        const auto render = [&] {
            for (int b = 0; b < 8; ++b)
            {
                buffer.clear();
                kept.rack.processBlock (buffer, midi);
            }
        };

        render();
        ASSERT_TRUE (kept.heldOnDisk());
        const auto before = contentOf (kept.file);
        render();
        ASSERT_NE (stateOf (kept.rack), before) << "rendering changed nothing";

        if (row.openEditor)
        {
            kept.pumpFor (2 * quick.editorKeepMs);
            EXPECT_EQ (contentOf (kept.file), before) << "an unreported edit was seen with no editor open";
            ASSERT_NE (isolated->showEditor ("Fixture Instrument"), (juce::uint64) 0);
        }

        EXPECT_TRUE (kept.heldOnDisk()) << "not on disk 5 s after the change";

        if (row.openEditor)
            isolated->hideEditor();

        kept.keeper = nullptr;
        kept.rack.releaseResources();
    }
}

TEST (SessionKeeper, AFailedWriteIsTriedAgainAndLeavesTheFileWhole)
{
    KeptRack kept;
    kept.keep();
    kept.rack.changeProgramName (0, "Kept");
    ASSERT_TRUE (kept.heldOnDisk());
    const auto before = contentOf (kept.file);

    // A folder where the file should be: every write fails.
    ASSERT_TRUE (kept.file.deleteFile());
    ASSERT_TRUE (kept.file.createDirectory().wasOk());
    kept.rack.changeProgramName (0, "Blocked");
    kept.pumpFor (3 * quick.delayMs);
    EXPECT_TRUE (kept.file.isDirectory());

    ASSERT_TRUE (kept.file.deleteRecursively());
    EXPECT_TRUE (kept.heldOnDisk()) << "the write was not tried again";
    EXPECT_NE (contentOf (kept.file), before);
}

TEST (SessionKeeper, AWriteBlocksTheMessageThreadForAFewMilliseconds)
{
    // A full rack: six plug-ins with 64 KiB of state each and a preview of
    // the largest captured size, which is what a write encodes.
    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getNonexistentChildFile ("vellix-keeper", {}, false);
    ASSERT_TRUE (folder.createDirectory().wasOk());
    const auto file = folder.getChildFile ("VELLIX.session");

    ChainProcessor rack;
    std::vector<EditablePlugin*> plugins;

    for (int slot = 0; slot < ChainProcessor::numSlots; ++slot)
    {
        plugins.push_back (&installPlugin (rack, slot, std::make_unique<EditablePlugin> (64 * 1024)));

        juce::Image picture (juce::Image::RGB, 600, 400, true);
        juce::Graphics g (picture);
        g.setGradientFill (juce::ColourGradient (juce::Colours::darkgrey, 0, 0, juce::Colours::orange, 600, 400, false));
        g.fillAll();
        g.setColour (juce::Colours::white);
        g.drawText ("Plug-in " + juce::String (slot), picture.getBounds(), juce::Justification::centred);
        rack.setPreview (slot, rack.snapshot (false).slots[(size_t) slot].hosted, picture);
    }

    SessionKeeper keeper (rack, file, quick);
    std::vector<double> messageMs, threadMs, stateMs;
    size_t size = 0;

    const auto inPlugins = [&plugins] {
        std::chrono::steady_clock::duration sum {};

        for (auto* plugin : plugins)
            sum += std::exchange (plugin->stateTime, {});

        return sum;
    };

    const auto ms = [] (std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli> (d).count(); };

    for (int i = 0; i < 30; ++i)
    {
        // What the message thread spends: the copy and the hand-over.
        rack.changeProgramName (0, "Take " + juce::String (i));
        inPlugins();
        auto start = std::chrono::steady_clock::now();
        keeper.keepSoon();
        auto total = std::chrono::steady_clock::now() - start;
        const auto plugInsAnswering = inPlugins();
        messageMs.push_back (ms (total - plugInsAnswering));
        stateMs.push_back (ms (plugInsAnswering));
        ASSERT_TRUE (pumpUntil ([&] { return contentOf (file) == stateOf (rack); }, 5000));
        inPlugins();

        // What the keeper's thread spends on the same: encoding and writing.
        rack.changeProgramName (0, "Again " + juce::String (i));
        start = std::chrono::steady_clock::now();
        ASSERT_TRUE (keeper.keepNow().wasOk());
        total = std::chrono::steady_clock::now() - start;
        threadMs.push_back (ms (total - inPlugins()));
        size = (size_t) file.getSize();
    }

    for (auto* v : { &messageMs, &threadMs, &stateMs })
        std::sort (v->begin(), v->end());

    const auto at = [] (const std::vector<double>& v, double q) { return v[(size_t) (q * (double) (v.size() - 1))]; };

    std::cout << "[ keeping a rack of " << size / 1024 << " KiB, beyond the plug-ins' own state calls (median "
              << at (stateMs, 0.5) << " ms): the message thread is blocked for median " << at (messageMs, 0.5)
              << " ms, 90th percentile " << at (messageMs, 0.9) << " ms, worst " << messageMs.back()
              << " ms; the keeper's thread encodes and writes it in median " << at (threadMs, 0.5)
              << " ms, worst " << threadMs.back() << " ms ]" << std::endl;

    // Generous for a busy machine; the figures above are the measurement.
    EXPECT_LT (at (messageMs, 0.5), 5.0);
    folder.deleteRecursively();
}
