// Key zones: what each layer hears of the rack's MIDI, over the render test
// grid (sample rates, prepared and host block sizes, so that host blocks are
// cut into sub-blocks). Instruments that log their MIDI tell exactly which
// notes reached which layer, transposed how and at which sample.

#include "rack/RackRendering.h"

#include <map>
#include <tuple>

namespace
{
    // `prepared` goes to prepareToPlay and `host` is the block length renderRack hands over; a
    // host block longer than the prepared size is cut into sub-blocks.
    struct Blocks
    {
        int prepared;
        int host;
    };

    using GridRow = std::tuple<double, Blocks>;

    // For example, 44100 Hz with blocks {512, 1300} is named 44100Hz_prepared512_host1300.
    std::string gridName (const ::testing::TestParamInfo<GridRow>& info)
    {
        const auto blocks = std::get<1> (info.param);
        return std::to_string ((int) std::get<0> (info.param)) + "Hz_prepared" + std::to_string (blocks.prepared)
            + "_host" + std::to_string (blocks.host);
    }

    /** A MIDI event as a layer received it: absolute sample and bytes. */
    struct Heard
    {
        juce::int64 at;
        std::vector<int> bytes;

        // Time and bytes must both match, so logs compare event by event and in order.
        bool operator== (const Heard& other) const { return at == other.at && bytes == other.bytes; }
    };

    std::ostream& operator<< (std::ostream& stream, const Heard& heard)
    {
        // Bytes print in hex, so a note-on of 60 at velocity 100 at sample 3 reads "3: 90 3c 64".
        stream << heard.at << ":";

        for (const auto b : heard.bytes)
            stream << " " << std::hex << b << std::dec;

        return stream;
    }

    /** Everything a plug-in received, at absolute sample times (the sum of
        the blocks it rendered before). */
    std::vector<Heard> heardBy (const InProcessPlugin& plugin)
    {
        // `blockStart[i]` is the total length of the blocks before block i. Blocks of 333 and 333
        // give starts 0, 333 and 666, so a message at position 10 of block 1 is at sample 343.
        std::vector<juce::int64> blockStart { 0 };

        for (const auto& block : plugin.blocks)
            blockStart.push_back (blockStart.back() + block.numSamples);

        std::vector<Heard> result;

        for (const auto& received : plugin.midi)
        {
            const auto* data = received.message.getRawData();
            result.push_back ({ blockStart[(size_t) received.block] + received.position,
                                std::vector<int> (data, data + received.message.getRawDataSize()) });
        }

        return result;
    }

    // Input events for the rack; `channel` counts from 1.
    TimedMidi on (juce::int64 at, int note, int velocity = 100, int channel = 1)
    {
        return { at, juce::MidiMessage::noteOn (channel, note, (juce::uint8) velocity) };
    }

    TimedMidi off (juce::int64 at, int note, int channel = 1)
    {
        return { at, juce::MidiMessage::noteOff (channel, note) };
    }

    // Expected bytes: the status is the base plus the channel minus 1, so channel 2 gives 0x91. A
    // note-off carries velocity 0, as juce::MidiMessage::noteOff builds it without a velocity.
    Heard noteOn (juce::int64 at, int note, int velocity = 100, int channel = 1) { return { at, { 0x90 + channel - 1, note, velocity } }; }
    Heard noteOff (juce::int64 at, int note, int channel = 1) { return { at, { 0x80 + channel - 1, note, 0 } }; }

    struct Case
    {
        const char* name;
        std::map<juce::String, float> parameters;
        std::vector<TimedMidi> played;
        // Index 0 holds layer 1, the instrument in slot 0; index 1 holds layer 2, in slot 1.
        std::array<std::vector<Heard>, 2> expected; // layers 1 and 2
    };

    class KeyZoneGrid : public ::testing::TestWithParam<GridRow>
    {
    protected:
        // Each case also calls fresh() itself, so parameters and held notes never leak from one
        // case into the next.
        void SetUp() override { fresh(); }

        /** A new rack of two logging instruments, prepared at the grid's
            size, with one block rendered so that their pitch-bend greeting
            is behind them. */
        void fresh()
        {
            processor = std::make_unique<ChainProcessor>();
            processor->prepareToPlay (std::get<0> (GetParam()), std::get<1> (GetParam()).prepared);
            layers[0] = &installInstrument (*processor, 0);
            layers[1] = &installInstrument (*processor, 1);
            // One sample is rendered and the logs are cleared, so the instruments' first-block
            // messages never enter any expectation.
            render (1, {});

            for (auto* layer : layers)
                layer->clearLogs();
        }

        void render (int numSamples, const std::vector<TimedMidi>& events)
        {
            // Every render uses the grid's host block size.
            renderRack (*processor, numSamples, std::get<1> (GetParam()).host, events);
        }

        void set (const juce::String& id, float value) { setParameter (*processor, id, value); }

        std::unique_ptr<ChainProcessor> processor;
        // These point into the current rack's plug-ins and are replaced whenever fresh() builds a
        // new rack.
        std::array<ImpulseInstrument*, 2> layers {};
    };
}

TEST_P (KeyZoneGrid, NotesReachTheLayersWhoseZonesHoldThem)
{
    // In the transpose case, layer 1 drops 100 + 48 = 148 and keeps 10 + 48 = 58 and 79 + 48 =
    // 127. Layer 2 drops 10 - 48 and keeps 52 and 31. The pitch bend 9000 is sent as LSB 40 and
    // MSB 70. Layer 1 keeps the default channel 0 and hears every channel.
    const std::vector<Case> cases {
        { "split at 59/60, both bounds inclusive",
          { { "keyHigh0", 59 }, { "keyLow1", 60 } },
          { on (3, 59), on (3, 60), off (700, 59), off (700, 60) },
          { { { noteOn (3, 59), noteOff (700, 59) },
              { noteOn (3, 60), noteOff (700, 60) } } } },
        { "velocity ranges 1-63 and 64-127",
          { { "velocityHigh0", 63 }, { "velocityLow1", 64 } },
          { on (10, 60, 63), on (20, 62, 64), off (900, 60), off (900, 62) },
          { { { noteOn (10, 60, 63), noteOff (900, 60) },
              { noteOn (20, 62, 64), noteOff (900, 62) } } } },
        { "transpose of a note-on, its aftertouch and its note-off",
          { { "transpose1", 12 } },
          { on (5, 60), { 300, juce::MidiMessage::aftertouchChange (1, 60, 33) }, off (1500, 60) },
          { { { noteOn (5, 60), { 300, { 0xa0, 60, 33 } }, noteOff (1500, 60) },
              { noteOn (5, 72), { 300, { 0xa0, 72, 33 } }, noteOff (1500, 72) } } } },
        { "channel filter: notes, controllers and pitch bend of channel 2 only",
          { { "channel1", 2 } },
          { on (1, 60, 100, 1), on (2, 61, 100, 2), { 3, juce::MidiMessage::controllerEvent (1, 1, 64) }, { 4, juce::MidiMessage::controllerEvent (2, 1, 65) }, { 5, juce::MidiMessage::pitchWheel (2, 9000) }, { 6, juce::MidiMessage::channelPressureChange (1, 40) } },
          { { { noteOn (1, 60, 100, 1), noteOn (2, 61, 100, 2), { 3, { 0xb0, 1, 64 } }, { 4, { 0xb1, 1, 65 } }, { 5, { 0xe1, 9000 & 0x7f, 9000 >> 7 } }, { 6, { 0xd0, 40 } } },
              { noteOn (2, 61, 100, 2), { 4, { 0xb1, 1, 65 } }, { 5, { 0xe1, 9000 & 0x7f, 9000 >> 7 } } } } } },
        { "notes transposed outside 0-127 are dropped, and so are their note-offs",
          { { "transpose0", 48 }, { "transpose1", -48 } },
          { on (7, 100), on (8, 10), on (9, 79), off (800, 100), off (800, 10), off (800, 79) },
          { { { noteOn (8, 58), noteOn (9, 127), noteOff (800, 58), noteOff (800, 127) },
              { noteOn (7, 52), noteOn (9, 31), noteOff (800, 52), noteOff (800, 31) } } } },
        { "a note-off without its note-on reaches nobody",
          { { "keyHigh0", 40 } },
          { off (11, 60), on (12, 70), off (600, 70) },
          { { {},
              { noteOn (12, 70), noteOff (600, 70) } } } },
    };

    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.name);
        fresh();

        for (const auto& [id, value] : row.parameters)
            set (id, value);

        // 2048 samples cover every event in the cases; the last one is at 1500.
        render (2048, row.played);

        for (size_t layer = 0; layer < layers.size(); ++layer)
            EXPECT_EQ (heardBy (*layers[layer]), row.expected[layer]) << "layer " << layer + 1;
    }
}

TEST_P (KeyZoneGrid, AZoneChangedWhileNotesAreHeldStillReleasesThemAsTheyWerePlayed)
{
    struct Change
    {
        const char* name;
        std::map<juce::String, float> parameters;
        std::vector<Heard> expected;
    };

    const Change changes[] = {
        // Key 64 is struck again on a channel the layer no longer hears: the
        // layer keeps its note until the note-off.
        { "keys, transpose and channel moved", { { "transpose0", -7 }, { "keyLow0", 62 }, { "channel0", 3 } }, { noteOff (100, 65), noteOff (300, 69) } },
        // Struck again inside the moved zone: what it sounded before is
        // released first, or it would never get a note-off.
        { "keys and transpose moved", { { "transpose0", -7 }, { "keyLow0", 62 } }, { noteOff (100, 65), noteOff (200, 69), noteOn (200, 57), noteOff (300, 57) } },
    };

    for (const auto& change : changes)
    {
        SCOPED_TRACE (change.name);
        fresh();
        // With transpose 5, keys 60 and 64 sound as 65 and 69.
        set ("transpose0", 5);
        render (1000, { on (100, 60), on (200, 64) });
        EXPECT_EQ (heardBy (*layers[0]), (std::vector<Heard> { noteOn (100, 65), noteOn (200, 69) }));
        layers[0]->clearLogs();

        for (const auto& [id, value] : change.parameters)
            set (id, value);

        // The note-off of 60 releases 65, the pitch it was played at, not 60 - 7 = 53. How key 64
        // struck again at 200 is handled depends on whether channel 1 is still heard.
        render (1000, { off (100, 60), on (200, 64), off (300, 64) });
        EXPECT_EQ (heardBy (*layers[0]), change.expected);
    }
}

TEST_P (KeyZoneGrid, PanicReleasesEveryChannelOfEveryLayerWhateverItsZone)
{
    // The note is on channel 9, which only layer 1 hears, and layer 2's zone starts at key 100;
    // the panic must still reach both.
    set ("channel0", 9);
    set ("keyLow1", 100);
    render (100, { on (10, 60, 100, 9) });

    for (auto* layer : layers)
        layer->clearLogs();

    // The request is taken up at the next render.
    processor->panicRequest.store (true);
    render (10, {});

    for (auto* layer : layers)
    {
        const auto heard = heardBy (*layer);
        // Each layer gets 48 events, all at sample 0, and 16 of them must be all-notes-off.
        ASSERT_EQ (heard.size(), 48u);
        int allNotesOff = 0;

        for (const auto& event : heard)
        {
            EXPECT_EQ (event.at, 0);
            // An all-notes-off is a 3-byte controller message (status 0xb0 to 0xbf) with
            // controller number 123, on any channel.
            allNotesOff += (event.bytes.size() == 3 && (event.bytes[0] & 0xf0) == 0xb0 && event.bytes[1] == 123) ? 1 : 0;
        }

        EXPECT_EQ (allNotesOff, 16);
    }

    // The note played before the reset is forgotten: its note-off goes nowhere.
    layers[0]->clearLogs();
    // The panic cleared the record of the held note, so its note-off has nothing to release.
    render (100, { off (10, 60, 9) });
    EXPECT_TRUE (heardBy (*layers[0]).empty());
}

// 2 rates × 6 block pairs gives 12 instantiations. They cover 1-sample blocks, equal sizes, host
// blocks longer than prepared (512/1300, 64/1000) and shorter (1024/333).
INSTANTIATE_TEST_SUITE_P (RackKeyZones, KeyZoneGrid,
                          ::testing::Combine (::testing::Values (44100.0, 96000.0),
                                              ::testing::Values (Blocks { 1, 1 }, Blocks { 64, 64 }, Blocks { 333, 333 },
                                                                 Blocks { 512, 1300 }, Blocks { 64, 1000 },
                                                                 Blocks { 1024, 333 })),
                          gridName);

TEST (RackKeyZones, TheZoneParametersRoundTripThroughASoundAndAnOldSoundGetsTheDefaults)
{
    // Every value is off its default; the defaults are checked at the end of the test.
    const std::map<juce::String, float> changed { { "keyLow0", 36 }, { "keyHigh1", 59 }, { "velocityLow2", 90 }, { "velocityHigh3", 100 }, { "transpose2", -12 }, { "channel3", 10 } };
    juce::MemoryBlock saved;
    {
        ChainProcessor processor;

        for (const auto& [id, value] : changed)
            setParameter (processor, id, value);

        // The state is saved from a processor that is gone before `restored` loads it.
        processor.getStateInformation (saved);
    }

    ChainProcessor restored;
    restored.setStateInformation (saved.getData(), (int) saved.getSize());

    for (const auto& [id, value] : changed)
        EXPECT_EQ (restored.parameters.getRawParameterValue (id)->load(), value) << id;

    // A sound saved before zones existed: its PARAMETERS lack them.
    auto document = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
    ASSERT_NE (document, nullptr);
    auto* parameterXml = document->getChildByName ("PARAMETERS");
    ASSERT_NE (parameterXml, nullptr);

    // Iterates backwards so that removing a child does not shift the children still to visit. It
    // drops each changed id and every id starting with "key".
    for (int i = parameterXml->getNumChildElements(); --i >= 0;)
        if (changed.count (parameterXml->getChildElement (i)->getStringAttribute ("id")) > 0
            || parameterXml->getChildElement (i)->getStringAttribute ("id").startsWith ("key"))
            parameterXml->removeChildElement (parameterXml->getChildElement (i), true);

    juce::MemoryBlock old;
    juce::AudioProcessor::copyXmlToBinary (*document, old);
    // `restored` still holds the changed values, so the default checks below show that the
    // parameters missing from the document are reset rather than kept.
    restored.setStateInformation (old.getData(), (int) old.getSize());

    const auto zone = restored.zoneSettings (0);
    EXPECT_EQ (zone.keyLow, 0);
    EXPECT_EQ (restored.zoneSettings (1).keyHigh, 127);
    EXPECT_EQ (restored.zoneSettings (2).velocityLow, 1);
    EXPECT_EQ (restored.zoneSettings (3).velocityHigh, 127);
    EXPECT_EQ (restored.zoneSettings (2).transpose, 0);
    EXPECT_EQ (restored.zoneSettings (3).channel, 0);
}
