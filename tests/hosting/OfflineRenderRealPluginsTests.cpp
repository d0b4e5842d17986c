// vellix-render over Debian's LV2 plug-ins (scripts/install-deps.sh installs
// them when VELLIX_WITH_TEST_PLUGINS=1): a real synthesizer through a real
// delay, rendered by the built tool.

#include "OfflineRenderTestSupport.h"

using namespace loading;
using namespace offline;

TEST (OfflineRenderRealPlugins, ChordsOnARealSynthesizerThroughARealDelayRenderAtFullLength)
{
    // The test is skipped, not failed, when the render tool or the LV2 bundles are absent.
    if (! renderTool().existsAsFile())
        GTEST_SKIP() << "vellix-render not built";

    if (! juce::File ("/usr/lib/lv2/mda.lv2").exists())
        GTEST_SKIP() << "mda-lv2 (scripts/install-deps.sh with VELLIX_WITH_TEST_PLUGINS=1) not installed";

    Scratch scratch;
    juce::AudioPluginFormatManager manager;
    // The default formats include LV2 only where JUCE was built with LV2 hosting.
    manager.addDefaultFormats();

    const auto jx10 = describe (manager, "LV2", "http://drobilla.net/plugins/mda/JX10");
    const auto delay = describe (manager, "LV2", "http://drobilla.net/plugins/mda/Delay");
    // An empty identifier means describe did not find the plug-in under that URI.
    ASSERT_TRUE (jx10.fileOrIdentifier.isNotEmpty());
    ASSERT_TRUE (delay.fileOrIdentifier.isNotEmpty());

    const auto sound = scratch.file ("jx10.vellix");
    // The synthesizer goes into slot 0 and the delay into slot 4.
    writeSound (sound, { { 0, jx10, {} }, { 4, delay, {} } });

    // Two chords from two tracks, the first starting at 0.2 s.
    const auto midi = scratch.file ("chords.mid");
    writeMidi (midi, { { 0, 0.2, 0.8, 60, 0.8f }, { 0, 0.2, 0.8, 64, 0.8f }, { 0, 0.2, 0.8, 67, 0.8f }, { 1, 1.0, 1.5, 57, 0.8f }, { 1, 1.0, 1.5, 60, 0.8f }, { 1, 1.0, 1.5, 64, 0.8f } });

    const auto output = scratch.file ("chords.wav");
    const auto run = runRender ({ sound.getFullPathName(), midi.getFullPathName(), output.getFullPathName(),
                                  "--rate", "44100", "--block", "256", "--tail", "1" },
                                scratch.file ("home"));
    // The tool's output is attached so a failing exit code shows why.
    ASSERT_EQ (run.exitCode, 0) << run.output;
    EXPECT_FALSE (run.output.contains ("rendering without")) << run.output;

    const auto wav = readWav (output);
    ASSERT_EQ (wav.audio.getNumChannels(), 2);
    // The length is the last note's end plus the tail: 1.5 s × 44100 = 66150 samples, plus 1 s =
    // 44100, giving 110250.
    EXPECT_EQ (wav.audio.getNumSamples(), (int) (1.5 * 44100) + 44100);

    // Nothing before the first chord; each chord sounds; the delay's echoes
    // carry on into the tail.
    EXPECT_LT (wav.audio.getMagnitude (0, 8000), 1.0e-4f);

    for (const auto& [name, from, to] : { std::tuple { "first chord", 0.25, 0.75 },
                                          std::tuple { "second chord", 1.05, 1.45 },
                                          std::tuple { "tail", 1.6, 2.4 } })
    {
        // Each window is turned into sample positions: the first chord's window starts at 0.25 ×
        // 44100 = 11025 and lasts 0.5 × 44100 = 22050 samples.
        const auto start = (int) (from * 44100);
        const auto length = (int) ((to - from) * 44100);
        // Both channels must carry sound; the tail window starts after the last note ends at 1.5
        // s, so only the delay's echoes can fill it.
        EXPECT_GT (wav.audio.getRMSLevel (0, start, length), 0.001f) << name;
        EXPECT_GT (wav.audio.getRMSLevel (1, start, length), 0.001f) << name;
    }

    // No sample in channel 0 may exceed full scale.
    EXPECT_LE (wav.audio.getMagnitude (0, wav.audio.getNumSamples()), 1.0f);
}
