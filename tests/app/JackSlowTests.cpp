// The main window as the application builds it (the standalone holder, the
// rack and its editor) with JACK as its audio device, on a dummy JACK server
// of the test's own: the client's name and ports, and notes that a JACK MIDI
// sequencer sends to the client's MIDI input played by an instrument in the
// rack. The message loop is pumped by the test; the audio runs on JACK's
// thread as in the application.

#include "app/StandaloneHolder.h"
#include "app/SynthStandaloneWindow.h"
#include "hosting/LoadingTestSupport.h"

#include "JackServer.h"

#include <gtest/gtest.h>

namespace
{
    bool pumpUntil (const std::function<bool()>& done, int timeoutMs)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (! done())
        {
            if (juce::Time::getMillisecondCounter() >= end)
                return false;

            juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
        }

        return true;
    }

    /** Records the first output for `seconds` with jack_rec while the
        message loop runs; empty when nothing was recorded. */
    juce::AudioBuffer<float> record (const juce::File& file, double seconds)
    {
        file.deleteFile();
        juce::ChildProcess recorder;

        // A ring buffer that holds the whole recording: jack_rec drops a
        // cycle when its disk thread falls behind, as it may on a busy machine.
        const auto frames = juce::nextPowerOfTwo ((int) (seconds * 48000.0) + 48000);

        if (! recorder.start (juce::StringArray { "jack_rec", "-f", file.getFullPathName(), "-d", juce::String (seconds),
                                                  "-b", "32", "-B", juce::String (frames), "VELLIX:out_1" },
                              0))
            return {};

        if (! pumpUntil ([&] { return ! recorder.isRunning(); }, (int) (seconds * 1000.0) + 20000))
        {
            recorder.kill();
            return {};
        }

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));

        if (reader == nullptr || reader->lengthInSamples == 0)
            return {};

        juce::AudioBuffer<float> samples (1, (int) reader->lengthInSamples);
        reader->read (&samples, 0, samples.getNumSamples(), 0, true, false);
        return samples;
    }

    /** Where the signal rises through half its peak. */
    std::vector<int> risingEdges (const juce::AudioBuffer<float>& samples)
    {
        std::vector<int> edges;
        const float threshold = 0.5f * samples.getMagnitude (0, 0, samples.getNumSamples());

        for (int i = 1; i < samples.getNumSamples(); ++i)
            if (std::abs (samples.getSample (0, i - 1)) < threshold && std::abs (samples.getSample (0, i)) >= threshold)
                edges.push_back (i);

        return edges;
    }

    juce::StringArray portsOf (const JackServer& jack, const juce::String& client)
    {
        juce::StringArray found;

        for (auto& port : jack.ports())
            if (port.startsWith (client + ":"))
                found.add (port);

        found.sort (false);
        return found;
    }
}

TEST (JackSlow, ClientPortsAndMidiInputPlayTheRack)
{
    if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
        GTEST_SKIP() << "needs a display; run under scripts/headless.sh";

    if (! JackServer::available())
        GTEST_SKIP() << "needs jackd (scripts/install-deps.sh)";

    JackServer jack;
    ASSERT_TRUE (jack.start()) << "the dummy JACK server did not start";

    // A saved setup as a user's would be: JACK, the system's outputs, and
    // the system's inputs too, which the rack has no use for.
    juce::PropertySet settings;
    juce::XmlElement setup ("DEVICESETUP");
    setup.setAttribute ("deviceType", "JACK");
    setup.setAttribute ("audioOutputDeviceName", "system");
    setup.setAttribute ("audioInputDeviceName", "system");
    settings.setValue ("audioSetup", &setup);

    auto window = std::make_unique<SynthStandaloneWindow> (&settings);
    auto* rack = dynamic_cast<ChainProcessor*> (window->getHolder()->processor.get());
    ASSERT_NE (rack, nullptr);
    ASSERT_EQ (window->getHolder()->deviceManager.getCurrentAudioDeviceType(), "JACK");

    {
        SCOPED_TRACE ("the client");
        ASSERT_TRUE (pumpUntil ([&] { return portsOf (jack, "VELLIX").size() >= 3; }, 20000))
            << "ports: " << jack.ports().joinIntoString (" ");

        // The rack's two outputs and the MIDI input; no input ports, and no
        // client under JUCE's default name.
        EXPECT_EQ (portsOf (jack, "VELLIX").joinIntoString (" "), "VELLIX:midi_in VELLIX:out_1 VELLIX:out_2");
        EXPECT_TRUE (portsOf (jack, "JUCEJack").isEmpty());
        EXPECT_EQ (jack.portType ("VELLIX:midi_in"), "8 bit raw midi");
        EXPECT_EQ (jack.portType ("VELLIX:out_1"), "32 bit float mono audio");
    }

    // The fixture instrument plays a constant level from the very sample of
    // a note-on to that of its note-off.
    loading::addFixtureLv2Folder (rack->formatManager);
    const auto instrument = loading::describe (rack->formatManager, "LV2", loading::fixtureLv2Uri ("FixtureInstrument"));
    ASSERT_TRUE (instrument.fileOrIdentifier.isNotEmpty()) << "the fixture plug-ins were not built";

    rack->load (0, instrument, {}, false, {});
    ASSERT_TRUE (loading::settle (*rack));
    ASSERT_NE (loading::viewSlot (*rack, 0).hosted, nullptr) << loading::viewSlot (*rack, 0).message;

    const auto recording = juce::File::createTempFile (".wav");

    {
        SCOPED_TRACE ("before any MIDI");
        const auto samples = record (recording, 1.0);
        ASSERT_GT (samples.getNumSamples(), 0) << "jack_rec recorded nothing";
        EXPECT_LT (samples.getMagnitude (0, 0, samples.getNumSamples()), 1.0e-4f);
    }

    {
        SCOPED_TRACE ("a JACK MIDI sequencer on the MIDI input");
        // A note of 6000 samples at the start of a loop of 24001: a loop
        // that no block size divides, so notes that lost their place in the
        // block would start a multiple of 256 samples apart instead.
        constexpr int loop = 24001;
        constexpr int blockSize = 256;
        ASSERT_TRUE (jack.startClient ({ "jack_midiseq", "vellix-test-sequencer", juce::String (loop), "0", "60", "6000" }));
        ASSERT_TRUE (pumpUntil ([&] { return jack.ports().contains ("vellix-test-sequencer:out"); }, 10000));
        ASSERT_EQ (JackServer::run ({ "jack_connect", "vellix-test-sequencer:out", "VELLIX:midi_in" }), 0);

        // On a loaded machine a cycle can go missing from a recording: jack_rec
        // may drop one between two notes, and a late cycle of the server's
        // own leaves a gap inside a note, which reads as one more note. A
        // recording with such a fault proves nothing either way, so another
        // one is made; notes that lost their place in the block fail every
        // recording alike. A missed cycle can also take a note-off with it,
        // and the instrument would hold that note through every later
        // recording: before each new one, the rack's panic releases whatever
        // is held.
        juce::StringArray faults, earlier;

        for (int attempt = 0; attempt < 6; ++attempt)
        {
            if (attempt > 0)
            {
                earlier.addArray (faults);
                rack->panicRequest.store (true);
                ASSERT_TRUE (pumpUntil ([&] { return ! rack->panicRequest.load(); }, 5000)) << "the rack stopped rendering";
            }

            const auto samples = record (recording, 2.5);
            ASSERT_GT (samples.getNumSamples(), 0) << "jack_rec recorded nothing";
            ASSERT_GT (samples.getMagnitude (0, 0, samples.getNumSamples()), 1.0e-2f) << "recording " << attempt + 1 << " is silent";

            // A cycle that jack_rec failed to record takes 256 samples out of an
            // interval and leaves its place within the block as it was: the place
            // is what shows that each note kept its sample position.
            const auto edges = risingEdges (samples);
            faults.clear();
            bool oneWholeLoop = false;

            if (edges.size() < 3)
                faults.add ("only " + juce::String ((int) edges.size()) + " notes");

            for (size_t i = 1; i < edges.size(); ++i)
            {
                const int interval = edges[i] - edges[i - 1];

                if (interval % blockSize != loop % blockSize)
                    faults.add ("notes " + juce::String ((int) i) + " and " + juce::String ((int) i + 1) + " are " + juce::String (interval)
                                + " samples apart, " + juce::String (interval % blockSize) + " past a block boundary");

                oneWholeLoop = oneWholeLoop || interval == loop;
            }

            if (! oneWholeLoop)
                faults.add ("no two notes were a whole loop apart");

            if (faults.isEmpty())
                break;

            faults.insert (0, "recording " + juce::String (attempt + 1) + ":");
        }

        EXPECT_TRUE (faults.isEmpty()) << "every recording had a fault:\n"
                                       << earlier.joinIntoString ("\n") << "\n"
                                       << faults.joinIntoString ("\n") << "\n(a whole loop is " << loop << " samples, "
                                       << loop % blockSize << " past a block boundary)";
    }

    recording.deleteFile();
    window = nullptr;
}
