// vellix-render end to end: the built tool run as a child process over sounds
// made of the fixture plug-ins, whose instrument outputs its last note-on
// velocity while a note is held, delayed by a latency set through its state.
// That makes every note an exact rectangle in the WAV.

#include "OfflineRenderTestSupport.h"

#include <cmath>

#include <sys/stat.h>

using namespace loading;
using namespace offline;

namespace
{
    // Fixture for tests that run vellix-render as a child process; each test gets its own Scratch
    // folder, deleted when the fixture is destroyed, so files named alike in different tests never
    // meet.
    struct OfflineRenderTest : public ::testing::Test
    {
        // GTEST_SKIP inside SetUp stops the test body from running, so a build without the tool or
        // the fixture bundles reports skipped tests rather than failures.
        void SetUp() override
        {
            if (! renderTool().existsAsFile())
                GTEST_SKIP() << "vellix-render not built";

            if (! fixtureVst3 ("FixtureInstrument").exists() || ! fixtureVst3 ("FixtureEffect").exists())
                GTEST_SKIP() << "fixture plug-ins not built (tests/fixtures)";
        }

        // Describes a built fixture bundle through the formats registered in the constructor; an
        // empty fileOrIdentifier marks a bundle that could not be described, and EXPECT rather
        // than ASSERT lets the caller go on and fail later at load time with the slot's own
        // message.
        juce::PluginDescription fixture (const juce::String& product)
        {
            auto d = describe (manager, "VST3", fixtureVst3 (product).getFullPathName());
            EXPECT_TRUE (d.fileOrIdentifier.isNotEmpty()) << "cannot describe " << product;
            return d;
        }

        // Pairs a slot index with the fixture's description and a host state built from the
        // settings text, such as latency="100" tail="0.25", which is how each fixture's latency
        // and tail are chosen.
        SlotContent slot (int index, const juce::String& product, const juce::String& settings)
        {
            const auto description = fixture (product);
            return { index, description, fixtureHostState (manager, description, settings) };
        }

        /** A home folder whose approvals name the fixture bundles, as if the
            user had once chosen them from a tile. */
        juce::File approvedHome()
        {
            const auto home = scratch.file ("home");
            // The approvals file path is process-wide, so it is saved here and put back below;
            // without the restore, later tests in this process would read and write approvals
            // inside this test's scratch folder, which is deleted afterwards.
            const auto previous = PluginTrust::approvalsFile();
            // The path under home is where the tool looks once runRender sets HOME to home.
            PluginTrust::setApprovalsFile (home.getChildFile (".VELLIX/approved-plugins.txt"));
            PluginTrust::approve (fixtureVst3 ("FixtureInstrument"));
            PluginTrust::approve (fixtureVst3 ("FixtureEffect"));
            PluginTrust::setApprovalsFile (previous);
            return home;
        }

        /** Two layers of different latency and an effect with latency of its
            own; each reports a tail. The rack's latency is 100 + 37 samples,
            its tail 0.25 + 0.5 s. */
        juce::File layeredSound()
        {
            const auto file = scratch.file ("layered.vellix");
            // Slots 0 and 1 are the two instrument layers and slot 4 the effect; the layers'
            // latencies of 100 and 20 samples differ, so the step check in the first test fails
            // unless the render lines them up.
            writeSound (file, { slot (0, "FixtureInstrument", "latency=\"100\" tail=\"0.25\""), slot (1, "FixtureInstrument", "latency=\"20\""), slot (4, "FixtureEffect", "latency=\"37\" tail=\"0.5\"") });
            return file;
        }

        /** One note on each of two tracks. */
        juce::File twoTrackMidi()
        {
            const auto file = scratch.file ("two tracks.mid");
            // Track 0 sounds from 0.25 to 0.5 s and track 1 from 0.75 to 1 s, both at velocity
            // 0.5; at 1920 ticks a second that is ticks 480 to 960 and 1440 to 1920, and the last
            // note-off at 1 s sets the MIDI part's length.
            writeMidi (file, { { 0, 0.25, 0.5, 60, 0.5f }, { 1, 0.75, 1.0, 64, 0.5f } });
            return file;
        }

        // Declared before scratch, so it is destroyed after it; the constructor registers the
        // default formats before any test calls fixture.
        juce::AudioPluginFormatManager manager;
        Scratch scratch;

        OfflineRenderTest() { manager.addDefaultFormats(); }
    };

    // Rounds to the nearest sample: 0.25 s at 44100 Hz is 11025, and 0.75 s at 44100 Hz is 33075.
    juce::int64 samplesOf (double seconds, double rate)
    {
        return (juce::int64) std::llround (seconds * rate);
    }
}

TEST_F (OfflineRenderTest, NotesOfEveryTrackLandAtTheirOwnTimesWhateverTheLatencyRateAndBlockSize)
{
    const auto sound = layeredSound();
    const auto midi = twoTrackMidi();
    const auto home = approvedHome();

    struct Case
    {
        double rate;
        int block;
    };

    // Blocks smaller than the rack's latency, odd ones, and ones that do not
    // divide a second.
    for (const auto& c : { Case { 48000.0, 512 }, Case { 44100.0, 64 }, Case { 96000.0, 1000 }, Case { 48000.0, 7 } })
    {
        // All four cases share the same assertions, so the trace labels each failure with its rate
        // and block size.
        SCOPED_TRACE ("rate " + std::to_string (c.rate) + ", block " + std::to_string (c.block));
        const auto output = scratch.file ("out.wav");
        // Deleted before each run so a WAV left by the previous case cannot pass for this one's
        // output.
        output.deleteFile();

        const auto run = runRender ({ sound.getFullPathName(), midi.getFullPathName(), output.getFullPathName(),
                                      "--rate", juce::String (c.rate), "--block", juce::String (c.block) },
                                    home);
        ASSERT_EQ (run.exitCode, 0) << run.output;
        // Text containing "rendering without" would mean a plug-in was refused or a state dropped,
        // which would leave the rectangles checked below wrong.
        EXPECT_FALSE (run.output.contains ("rendering without")) << run.output;
        // 1.750 s is the MIDI part's 1 s plus the rack's 0.75 s tail, whatever the rate.
        EXPECT_TRUE (run.output.contains ("Rendered 1.750 s")) << run.output;
        EXPECT_TRUE (run.output.contains ("dBFS")) << run.output;
        // runRender captures the tool's output through a pipe, so a progress bar printed there
        // would land in the captured text.
        EXPECT_FALSE (run.output.contains ("Rendering [")) << "a progress bar on a pipe: " << run.output;

        const auto wav = readWav (output);
        EXPECT_EQ (wav.sampleRate, c.rate);
        EXPECT_EQ (wav.bitsPerSample, 24u);
        ASSERT_EQ (wav.audio.getNumChannels(), 2);

        // The MIDI part ends with the last note-off at 1 s; the tail follows.
        EXPECT_EQ (wav.audio.getNumSamples(), samplesOf (1.0, c.rate) + samplesOf (0.75, c.rate));

        // The note times are converted to samples with no latency offset, so any of the rack's 137
        // samples of latency left in the file shifts both ranges; at 48000 Hz they are [12000,
        // 24000) and [36000, 48000).
        const std::vector<std::pair<int, int>> expected {
            { (int) samplesOf (0.25, c.rate), (int) samplesOf (0.5, c.rate) },
            { (int) samplesOf (0.75, c.rate), (int) samplesOf (1.0, c.rate) }
        };
        // soundingRanges looks only at channel 0 and counts any nonzero sample as sound, so a
        // single stray sample before, between or after the notes adds or widens a range.
        EXPECT_EQ (soundingRanges (wav.audio), expected);

        // Misaligned layers would show as a step inside a note.
        for (const auto& [start, end] : expected)
        {
            // The first sample of each note is the reference level; it must be clearly above
            // silence for the equality checks to mean anything.
            const float level = wav.audio.getSample (0, start);
            EXPECT_GT (level, 0.1f);

            // The bound on getNumSamples keeps getSample in range if the file came out short, a
            // case the length check above already reports.
            for (int i = start; i < end && i < wav.audio.getNumSamples(); ++i)
            {
                // ASSERT stops at the first differing sample, so a misaligned note reports one
                // position rather than thousands.
                ASSERT_EQ (wav.audio.getSample (0, i), level) << "at sample " << i;
                ASSERT_EQ (wav.audio.getSample (1, i), level) << "at sample " << i;
            }
        }
    }

    // filesIn sorts the names, so the list is in sorted order; any extra entry, such as a
    // temporary file the tool left beside out.wav, fails this.
    EXPECT_EQ (filesIn (scratch.folder), juce::StringArray ({ "home", "layered.vellix", "out.wav", "two tracks.mid" }))
        << "no temporary file may stay behind";
}

TEST_F (OfflineRenderTest, TheTailIsTheRacksOwnAtMostThirtySecondsUnlessGiven)
{
    const auto sound = scratch.file ("long tail.vellix");
    // The fixture reports a 100 s tail, above the 30 s the tool allows when no --tail is given.
    writeSound (sound, { slot (0, "FixtureInstrument", "tail=\"100\"") });
    const auto midi = scratch.file ("note.mid");
    writeMidi (midi, { { 0, 0.5, 1.0, 60, 0.5f } });
    const auto home = approvedHome();
    // A low rate keeps the capped case at 8000 + 240000 samples, so the file stays small.
    constexpr double rate = 8000.0;

    struct Case
    {
        const char* name;
        juce::StringArray options;
        double tail;
    };

    // Expected lengths at 8000 Hz: 8000 + 240000 for the capped tail, 8000 + 800 for 0.1 s, and
    // 8000 for a tail of 0, the note-off at 1 s ending the MIDI part.
    for (const auto& c : { Case { "the rack's 100 s, capped", {}, 30.0 },
                           Case { "--tail 0.1", { "--tail", "0.1" }, 0.1 },
                           Case { "--tail 0", { "--tail", "0" }, 0.0 } })
    {
        SCOPED_TRACE (c.name);
        // Not deleted between cases; each run overwrites it, and since the three expected lengths
        // differ, a file left from an earlier case cannot match.
        const auto output = scratch.file ("out.wav");
        auto arguments = juce::StringArray { sound.getFullPathName(), midi.getFullPathName(), output.getFullPathName(),
                                             "--rate", juce::String (rate) };
        arguments.addArray (c.options);

        const auto run = runRender (arguments, home);
        ASSERT_EQ (run.exitCode, 0) << run.output;

        const auto wav = readWav (output);
        EXPECT_EQ (wav.audio.getNumSamples(), samplesOf (1.0, rate) + samplesOf (c.tail, rate));
    }
}

TEST_F (OfflineRenderTest, PlugInsOutsideThePlugInFoldersAreRefusedAsTheApplicationRefusesThem)
{
    const auto sound = layeredSound();
    const auto midi = twoTrackMidi();
    const auto output = scratch.file ("out.wav");

    // A home without approvals: the fixture bundles lie in the build folder.
    const auto run = runRender ({ sound.getFullPathName(), midi.getFullPathName(), output.getFullPathName() },
                                scratch.file ("stranger"));
    // Refused plug-ins do not fail the render: the tool still exits 0 and renders what remains,
    // here an empty rack.
    ASSERT_EQ (run.exitCode, 0) << run.output;

    // Each of the three filled slots must be named with its plug-in, so every refusal is reported,
    // not just the first.
    for (const auto* slotName : { "SYNTH 1", "SYNTH 2", "FX 1" })
        EXPECT_TRUE (run.output.contains (juce::String (slotName) + " (Fixture ")) << slotName << ": " << run.output;

    EXPECT_TRUE (run.output.contains (PluginTrust::outsideFoldersMessage)) << run.output;
    // With every slot refused nothing sounds, so the reported peak is minus infinity.
    EXPECT_TRUE (run.output.contains ("peak -inf dBFS")) << run.output;

    const auto wav = readWav (output);
    // 48000 samples is the MIDI part's 1 s with nothing added, so the default rate here is 48 kHz
    // and the refused plug-ins' tails are not counted.
    EXPECT_EQ (wav.audio.getNumSamples(), 48000) << "an empty rack has no tail";
    EXPECT_EQ (wav.audio.getMagnitude (0, wav.audio.getNumSamples()), 0.0f);
}

TEST_F (OfflineRenderTest, BadInputsAndUnwritableOutputsFailWithoutTouchingTheOutput)
{
    const auto emptySound = scratch.file ("empty.vellix");
    // A rack with no plug-ins, used as the valid sound in cases about some other argument, so the
    // fault a case names is the only one in it.
    writeSound (emptySound, {});
    const auto notASound = scratch.file ("text.vellix");
    // Text where the tool expects the binary form of a sound.
    notASound.replaceWithText ("<VELLIX name=\"not binary\"/>");
    const auto midi = twoTrackMidi();
    const auto notMidi = scratch.file ("noise.mid");
    notMidi.replaceWithText ("MThd but not really a MIDI file");

    // An earlier render the failed one must leave alone.
    const auto outputs = scratch.file ("outputs");
    outputs.createDirectory();
    const auto previous = outputs.getChildFile ("previous.wav");
    previous.replaceWithText ("previous render");
    // A folder given a WAV name, so an output path that looks right must still be refused.
    outputs.getChildFile ("a folder.wav").createDirectory();

    struct Case
    {
        const char* name;
        juce::StringArray arguments;
        int exitCode;
        const char* message;
    };

    const auto path = [] (const juce::File& f) { return f.getFullPathName(); };

    // JUCE 7.0.5's XML reader overflows its stack at about 50,000 levels.
    const auto deepSound = scratch.file ("deep.vellix");
    {
        // Written as an int header, the text's byte count, then the text, the same layout as the
        // nested plug-in state in the last test, so the tool reaches its XML reader with 50,000
        // nested elements.
        juce::MemoryOutputStream text;
        text << "<VELLIX>";
        for (int i = 0; i < 50000; ++i)
            text << "<a>";
        for (int i = 0; i < 50000; ++i)
            text << "</a>";
        text << "</VELLIX>";
        juce::MemoryOutputStream out;
        out.writeInt (0x21324356);
        out.writeInt ((int) text.getDataSize());
        out.write (text.getData(), text.getDataSize());
        ASSERT_TRUE (deepSound.replaceWithData (out.getData(), out.getDataSize()));
    }
    const auto fifoSound = scratch.file ("fifo.vellix");
    // mkfifo returns 0 on success; a FIFO yields no data until a writer opens it, so this case
    // shows the tool refuses it instead of waiting, which runRender would otherwise report after
    // its 120 s limit.
    ASSERT_EQ (::mkfifo (fifoSound.getFullPathName().toRawUTF8(), 0600), 0);

    // Exit code 1 marks a bad input or output, 2 a bad command line; each message is a fragment
    // the tool's output must contain.
    const Case cases[] {
        { "missing sound", { path (scratch.file ("missing.vellix")), path (midi), path (previous) }, 1, "no such file" },
        { "invalid sound", { path (notASound), path (midi), path (previous) }, 1, "is not a valid sound" },
        { "sound nested 50,000 deep", { path (deepSound), path (midi), path (previous) }, 1, "is not a valid sound" },
        { "sound is a FIFO", { path (fifoSound), path (midi), path (previous) }, 1, "is not a valid sound" },
        { "unreadable MIDI", { path (emptySound), path (notMidi), path (previous) }, 1, "cannot read MIDI file" },
        { "missing MIDI", { path (emptySound), path (scratch.file ("missing.mid")), path (previous) }, 1, "cannot read MIDI file" },
        { "output in a missing folder", { path (emptySound), path (midi), path (scratch.file ("nowhere/out.wav")) }, 1, "cannot write" },
        { "output is a folder", { path (emptySound), path (midi), path (outputs.getChildFile ("a folder.wav")) }, 1, "it is a folder" },
        { "too few arguments", { path (emptySound), path (midi) }, 2, "usage:" },
        { "block size 0", { path (emptySound), path (midi), path (previous), "--block", "0" }, 2, "--block" },
        { "rate not a number", { path (emptySound), path (midi), path (previous), "--rate", "fast" }, 2, "--rate" },
        { "negative tail", { path (emptySound), path (midi), path (previous), "--tail", "-1" }, 2, "--tail" },
        { "unknown option", { path (emptySound), path (midi), path (previous), "--loud" }, 2, "--loud" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The home has no approvals, which does not matter here since emptySound holds no
        // plug-ins.
        const auto run = runRender (c.arguments, scratch.file ("home"));
        EXPECT_EQ (run.exitCode, c.exitCode) << run.output;
        EXPECT_TRUE (run.output.contains (c.message)) << run.output;
        // Checked after every case rather than once at the end, so a change to the earlier render
        // is blamed on the case SCOPED_TRACE names.
        EXPECT_EQ (previous.loadFileAsString(), "previous render");
        EXPECT_EQ (filesIn (outputs), juce::StringArray ({ "a folder.wav", "previous.wav" }));
        // A write into a missing folder must not create that folder.
        EXPECT_FALSE (scratch.file ("nowhere").exists());
    }

    // The same sound and MIDI render fine: only the faults above failed.
    const auto run = runRender ({ path (emptySound), path (midi), path (previous) }, scratch.file ("home"));
    EXPECT_EQ (run.exitCode, 0) << run.output;
    // previous.wav is overwritten with a real WAV of 1 s at 48000 Hz, the empty rack adding no
    // tail, and the unchanged listing shows no temporary file beside it.
    EXPECT_EQ (readWav (previous).audio.getNumSamples(), 48000);
    EXPECT_EQ (filesIn (outputs), juce::StringArray ({ "a folder.wav", "previous.wav" }));
}

TEST_F (OfflineRenderTest, NonFiniteLevelsAndARefusedPlugInStateStillRenderTheRestOfTheSound)
{
    const auto home = approvedHome();
    const auto file = scratch.file ("hostile.vellix");
    // A latency of 0 keeps the one real layer's notes undelayed.
    writeSound (file, { slot (0, "FixtureInstrument", "latency=\"0\"") });

    // The master level and the layer's volume read as NaN and infinity, and
    // a second layer's state nests 60,000 deep inside JUCE's VST3 wrapper.
    {
        juce::MemoryBlock bytes;
        ASSERT_TRUE (file.loadFileAsData (bytes));
        // getXmlFromBinary returns null for bytes it cannot read, which the next assertion catches
        // before the XML is edited.
        auto xml = juce::AudioProcessor::getXmlFromBinary (bytes.getData(), (int) bytes.getSize());
        ASSERT_NE (xml, nullptr);
        auto* parameters = xml->getChildByName ("PARAMETERS");
        // "nan" and "inf" are stored as text, so the tool meets them only when it parses the
        // sound's parameters.
        parameters->getChildByAttribute ("id", "master")->setAttribute ("value", "nan");
        parameters->getChildByAttribute ("id", "volume0")->setAttribute ("value", "inf");

        juce::String deep;
        // Only opening tags, 60,000 of them, deeper than the 50,000 used for the invalid sound
        // above.
        for (int i = 0; i < 60000; ++i)
            deep << "<a>";
        juce::MemoryOutputStream state;
        // Same layout as deepSound: an int header, the byte count, then the text.
        state.writeInt (0x21324356);
        state.writeInt (deep.getNumBytesAsUTF8());
        state << deep;

        // The element with index 1 gets a full fixture description and a base64 STATE child, so
        // the tool sees a loadable plug-in whose state is the deep text.
        auto* second = xml->getChildByAttribute ("index", "1");
        second->addChildElement (fixture ("FixtureInstrument").createXml().release());
        second->createNewChildElement ("STATE")->addTextElement (state.getMemoryBlock().toBase64Encoding());

        juce::MemoryBlock written;
        juce::AudioProcessor::copyXmlToBinary (*xml, written);
        ASSERT_TRUE (file.replaceWithData (written.getData(), written.getSize()));
    }

    const auto midi = twoTrackMidi();
    const auto output = scratch.file ("out.wav");
    const auto run = runRender ({ file.getFullPathName(), midi.getFullPathName(), output.getFullPathName() }, home);
    ASSERT_EQ (run.exitCode, 0) << run.output;
    // The damaged state is reported and dropped, and the render still exits 0.
    EXPECT_TRUE (run.output.contains ("The sound's plug-in state is damaged; rendering without it")) << run.output;

    const auto wav = readWav (output);
    ASSERT_GT (wav.audio.getNumSamples(), 0);

    // Every sample of every channel must be finite; a NaN or infinite level that reached the mix
    // would show here.
    for (int channel = 0; channel < wav.audio.getNumChannels(); ++channel)
        for (int i = 0; i < wav.audio.getNumSamples(); ++i)
            ASSERT_TRUE (std::isfinite (wav.audio.getSample (channel, i))) << "at sample " << i;

    // At the default levels the layer still sounds.
    EXPECT_GT (wav.audio.getMagnitude (0, wav.audio.getNumSamples()), 0.05f);
}
