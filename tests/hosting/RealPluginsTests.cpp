// Third-party LV2 plug-ins from Debian (scripts/install-deps.sh installs them
// when VELLIX_WITH_TEST_PLUGINS=1): loaded by URI, played, changed, saved and
// restored through the whole rack. Slow and dependent on what is installed.

#include "LoadingTestSupport.h"

#include <iostream>

using namespace loading;

namespace
{
    // A plug-in to test, given by its LV2 URI and the rack slot it is loaded into.
    struct RealPlugIn
    {
        const char* uri;
        // The timing test treats a slot below ChainProcessor::numLayers as an instrument layer
        // that must sound; any other slot is an effect that only has to survive rendering.
        int slot;
    };

    // The round trip uses these two: an instrument in slot 0 and an effect in slot 4.
    const RealPlugIn jx10 { "http://drobilla.net/plugins/mda/JX10", 0 };
    const RealPlugIn mdaDelay { "http://drobilla.net/plugins/mda/Delay", 4 };

    // Loaded one after another into the same processor. Several entries share slot 4 or 5, which
    // works because each plug-in is cleared from its slot before the next one loads.
    const RealPlugIn timed[] = {
        jx10,
        { "http://drobilla.net/plugins/mda/EPiano", 1 },
        { "http://calf.sourceforge.net/plugins/Monosynth", 2 },
        mdaDelay,
        { "http://calf.sourceforge.net/plugins/Reverb", 5 },
        { "https://github.com/michaelwillis/dragonfly-reverb", 4 },
        { "http://gareus.org/oss/lv2/fil4#stereo", 5 },
        { "http://lsp-plug.in/plugins/lv2/comp_delay_stereo", 4 },
    };

    /** Renders blocks through the whole rack, a note-on in the first; the peak. */
    float playNote (ChainProcessor& processor, int blocks, int blockSize)
    {
        // Starts at zero, so a rack that writes nothing returns 0 and fails every "greater than"
        // check on the peak.
        float peak = 0.0f;

        for (int b = 0; b < blocks; ++b)
        {
            // Each block gets a new, cleared buffer, so the peak measures only what the rack wrote
            // into that block.
            juce::AudioBuffer<float> buffer (2, blockSize);
            buffer.clear();
            juce::MidiBuffer midi;

            // Only the first block carries a note-on, at sample 0, and no note-off follows, so the
            // note stays held for all the later blocks.
            if (b == 0)
                midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.9f), 0);

            processor.processBlock (buffer, midi);
            // Only channel 0 is measured; the right channel does not affect the result.
            peak = juce::jmax (peak, buffer.getMagnitude (0, blockSize));
        }

        return peak;
    }

    /** The first continuous parameter, so that a value survives a round trip
        without being rounded to a step. Looks at the first few only: some
        plug-ins expose thousands. */
    int continuousParameter (juce::AudioPluginInstance& instance)
    {
        const auto& parameters = instance.getParameters();

        // Scans at most the first 64 parameters and returns -1 if none qualifies, which the
        // callers assert against. The step test matters because a stepped value would be rounded:
        // with 10 steps, 0.23 would come back as 0.2, which is 0.03 away and far outside the
        // 1.0e-3 tolerance used after the restore.
        for (int i = 0; i < juce::jmin (64, parameters.size()); ++i)
            if (! parameters[i]->isDiscrete() && ! parameters[i]->isBoolean()
                && parameters[i]->getNumSteps() > 1000)
                return i;

        return -1;
    }

    juce::PluginDescription describeLv2 (ChainProcessor& processor, const char* uri)
    {
        // Returns a description with an empty fileOrIdentifier when the URI is not found; the
        // callers treat that as "not installed".
        return describe (processor.formatManager, "LV2", uri);
    }
}

TEST (RealPlugins, AnInstrumentAndAnEffectPlayAndComeBackWithTheirParameters)
{
    // Declared outside the inner block because the first processor is destroyed before the
    // restore, so the restored rack shares no instances with it.
    juce::MemoryBlock saved;
    juce::PluginDescription instrument, effect;
    // -1 until continuousParameter finds a suitable parameter.
    int instrumentParameter = -1, effectParameter = -1;
    float instrumentValue = 0.0f, effectValue = 0.0f;

    {
        ChainProcessor processor;
        instrument = describeLv2 (processor, jx10.uri);
        effect = describeLv2 (processor, mdaDelay.uri);
        // ASSERT ends the test at once when mda-lv2 is missing, instead of failing later on null
        // slots.
        ASSERT_TRUE (instrument.fileOrIdentifier.isNotEmpty()) << "mda-lv2 is not installed";
        ASSERT_TRUE (effect.fileOrIdentifier.isNotEmpty()) << "mda-lv2 is not installed";
        EXPECT_TRUE (instrument.isInstrument);
        EXPECT_FALSE (effect.isInstrument);

        processor.prepareToPlay (48000.0, 512);
        // The fourth argument is true here, and after settling the layer reports showEditor; the
        // restored layer below reports false.
        processor.load (jx10.slot, instrument, {}, true, {});
        processor.load (mdaDelay.slot, effect, {}, true, {});
        // Loads finish asynchronously, so settle is asserted before either slot is inspected.
        ASSERT_TRUE (settle (processor));

        const auto layer = viewSlot (processor, jx10.slot);
        const auto fx = viewSlot (processor, mdaDelay.slot);
        ASSERT_NE (layer.hosted, nullptr) << layer.message;
        ASSERT_NE (fx.hosted, nullptr) << fx.message;
        EXPECT_TRUE (layer.showEditor);

        instrumentParameter = continuousParameter (*layer.hosted->instance);
        effectParameter = continuousParameter (*fx.hosted->instance);
        ASSERT_GE (instrumentParameter, 0);
        ASSERT_GE (effectParameter, 0);

        auto* p = layer.hosted->instance->getParameters()[instrumentParameter];
        // Chooses a value on the other side of 0.5 from the current one, so the restored value
        // cannot match only because it was never changed. For example, a current value of 0.8
        // gives 0.23.
        instrumentValue = p->getValue() > 0.5f ? 0.23f : 0.77f;
        p->setValueNotifyingHost (instrumentValue);

        auto* q = fx.hosted->instance->getParameters()[effectParameter];
        effectValue = q->getValue() > 0.5f ? 0.31f : 0.69f;
        q->setValueNotifyingHost (effectValue);

        // Through the layer, its gain, the delay and the master: not silent.
        EXPECT_GT (playNote (processor, 20, 512), 1.0e-3f);

        // Checked after the restore to show the rack's own state travels along with the plug-ins'
        // states.
        processor.changeProgramName (0, "Real sound");
        juce::MemoryBlock block;
        processor.getStateInformation (block);
        saved = block;
        processor.releaseResources();
    }

    ChainProcessor restored;
    // The restored rack is not prepared before its state is applied; it is prepared only later, at
    // a different rate.
    restored.setStateInformation (saved.getData(), (int) saved.getSize());
    ASSERT_TRUE (settle (restored));

    EXPECT_EQ (restored.getProgramName (0), "Real sound");
    const auto layer = viewSlot (restored, jx10.slot);
    const auto fx = viewSlot (restored, mdaDelay.slot);
    ASSERT_NE (layer.hosted, nullptr) << layer.message;
    ASSERT_NE (fx.hosted, nullptr) << fx.message;
    // Restoring the state does not bring back the editor-shown flag set by the original load.
    EXPECT_FALSE (layer.showEditor);

    EXPECT_EQ (layer.description.fileOrIdentifier, instrument.fileOrIdentifier);
    EXPECT_EQ (layer.description.name, instrument.name);
    EXPECT_EQ (layer.description.pluginFormatName, "LV2");
    EXPECT_EQ (fx.description.fileOrIdentifier, effect.fileOrIdentifier);
    EXPECT_EQ (fx.description.name, effect.name);

    // The parameter indices found on the first instances are reused, which relies on a restored
    // plug-in exposing its parameters in the same order.
    EXPECT_NEAR (layer.hosted->instance->getParameters()[instrumentParameter]->getValue(), instrumentValue, 1.0e-3f);
    EXPECT_NEAR (fx.hosted->instance->getParameters()[effectParameter]->getValue(), effectValue, 1.0e-3f);

    // A different rate and block size than the save was made with; 40 × 256 = 10240 samples, the
    // same length as the 20 × 512 rendered before.
    restored.prepareToPlay (44100.0, 256);
    EXPECT_GT (playNote (restored, 40, 256), 1.0e-3f);
    restored.releaseResources();
}

TEST (RealPlugins, EachInstalledPlugInLoadsIntoItsSlotInMeasuredTime)
{
    // Building the rack is timed separately, so the per-plug-in times below exclude it.
    const auto constructionStart = juce::Time::getMillisecondCounterHiRes();
    ChainProcessor processor;
    const auto construction = juce::Time::getMillisecondCounterHiRes() - constructionStart;
    std::cout << "[ timing ] rack construction (formats, LV2 world): " << juce::String (construction, 1) << " ms\n";

    processor.prepareToPlay (48000.0, 512);

    for (const auto& plugIn : timed)
    {
        SCOPED_TRACE (plugIn.uri);
        const auto description = describeLv2 (processor, plugIn.uri);

        // A missing plug-in fails the test but does not stop it; the remaining entries are still
        // measured.
        if (description.fileOrIdentifier.isEmpty())
        {
            ADD_FAILURE() << "not installed: " << plugIn.uri;
            continue;
        }

        // The first load includes opening the plug-in's library; the second
        // shows the cost of creating and installing an instance alone.
        double times[2] = {};

        // Two loads into the same slot: the second replaces the first instance, after the
        // plug-in's library was already opened by the first load.
        for (auto& elapsed : times)
        {
            const auto start = juce::Time::getMillisecondCounterHiRes();
            processor.load (plugIn.slot, description, {}, false, {});
            // settle's result is ignored here; the slot's loading flag is asserted instead, and
            // that assertion aborts the whole test.
            settle (processor);
            elapsed = juce::Time::getMillisecondCounterHiRes() - start;
            ASSERT_FALSE (isLoading (processor, plugIn.slot));
        }

        const auto view = viewSlot (processor, plugIn.slot);
        EXPECT_NE (view.hosted, nullptr) << view.message;
        EXPECT_TRUE (view.message.isEmpty()) << view.message;

        std::cout << "[ timing ] " << description.name << " (" << plugIn.uri << ") into slot " << plugIn.slot
                  << ": first " << juce::String (times[0], 1) << " ms, again " << juce::String (times[1], 1) << " ms\n";
        ::testing::Test::RecordProperty (description.name.toStdString(), juce::String (times[0], 1).toStdString());

        // An instrument sounds through the rack; an effect on its own only has
        // to survive rendering.
        const auto peak = playNote (processor, 8, 512);

        // Effects get no level check, because a lone effect with no instrument in front of it may
        // stay silent.
        if (plugIn.slot < ChainProcessor::numLayers)
        {
            EXPECT_GT (peak, 1.0e-4f);
        }

        // Cleared before the next entry loads, some of which reuse this slot; pumpFor (20) lets
        // the message loop run in between.
        processor.clear (plugIn.slot);
        pumpFor (20);
    }

    processor.releaseResources();
}
