// The rack state: what getStateInformation writes, and what
// setStateInformation does with written, older, odd and broken documents.

#include "LoadingTestSupport.h"
#include "hosting/PreviewImage.h"

#include <cmath>
#include <map>

#include <thread>

using namespace loading;

namespace
{
    // Unwraps a state written in JUCE's binary XML form; getXmlFromBinary gives null when the
    // bytes lack that wrapper or hold no parseable XML, so callers must check before use.
    std::unique_ptr<juce::XmlElement> parse (const juce::MemoryBlock& state)
    {
        return juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
    }

    juce::MemoryBlock binary (const juce::XmlElement& xml)
    {
        // Wraps the element the same way getStateInformation wraps its output, so a hand-written
        // document reaches setStateInformation in the form a host would pass.
        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary (xml, block);
        return block;
    }

    juce::MemoryBlock binary (const juce::String& xmlText)
    {
        // The text is parsed first: a typo in a test's XML is reported here, and the caller then
        // gets an empty block, which the rack treats like any other unreadable state.
        auto xml = juce::parseXML (xmlText);
        EXPECT_NE (xml, nullptr) << xmlText;
        return xml != nullptr ? binary (*xml) : juce::MemoryBlock();
    }

    juce::MemoryBlock stateOf (ChainProcessor& processor)
    {
        // Captures exactly what a host would store, still in the binary wrapper.
        juce::MemoryBlock block;
        processor.getStateInformation (block);
        return block;
    }

    void restore (ChainProcessor& processor, const juce::MemoryBlock& block)
    {
        // Passes the block as a host would; an empty block arrives with size 0.
        processor.setStateInformation (block.getData(), (int) block.getSize());
    }

    juce::RangedAudioParameter& parameter (ChainProcessor& processor, const juce::String& id)
    {
        // Looks the parameter up by its ID in the processor's parameter tree; an unknown ID is
        // reported as a test failure naming the ID.
        auto* p = processor.parameters.getParameter (id);
        EXPECT_NE (p, nullptr) << id;
        return *p;
    }

    float plainValue (ChainProcessor& processor, const juce::String& id)
    {
        // Reads the raw, unnormalised value, so it compares directly with the plain numbers the
        // tests set, e.g. master set to 1.2 reads back 1.2, not its position in 0..1.
        return processor.parameters.getRawParameterValue (id)->load();
    }

    float defaultValue (ChainProcessor& processor, const juce::String& id)
    {
        // getDefaultValue is normalised, so it is mapped back into the parameter's own range to
        // compare with plainValue.
        auto& p = parameter (processor, id);
        return p.convertFrom0to1 (p.getDefaultValue());
    }

    void setPlain (ChainProcessor& processor, const juce::String& id, float value)
    {
        auto& p = parameter (processor, id);
        // Converts the plain value to 0..1 and sets it the way host automation would, notifying
        // listeners, so the rack's state sees the change.
        p.setValueNotifyingHost (p.convertTo0to1 (value));
    }

    /** A SLOT element holding a fake plug-in, as a written state has it. */
    juce::String slotXml (int index, const juce::String& kind, const juce::String& state = {})
    {
        // The plug-in description is written single-line and without an XML header so it can be
        // pasted inside a larger document string; STATE always appears, holding the base64 form of
        // the given bytes, even when they are empty.
        auto plugin = fake (kind).createXml();
        return "<SLOT index=\"" + juce::String (index) + "\">"
            + plugin->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader())
            + "<STATE>" + bytes (state).toBase64Encoding() + "</STATE></SLOT>";
    }

    juce::String kindIn (ChainProcessor& processor, int index)
    {
        // Gives an empty string for an empty slot; the reference cast throws std::bad_cast if the
        // hosted instance is not a FakeInstance, so only racks built from the fake format may be
        // asked.
        const auto view = viewSlot (processor, index);
        return view.hosted == nullptr ? juce::String() : dynamic_cast<FakeInstance&> (*view.hosted->instance).kind;
    }

    juce::MemoryBlock pngOf (juce::Colour colour)
    {
        // A fixed 5 by 3 picture filled with one colour; tests compare the bytes of two calls made
        // with the same colour, so a preview can be checked byte for byte after a round trip.
        juce::Image image (juce::Image::ARGB, 5, 3, true);
        image.clear (image.getBounds(), colour);
        juce::MemoryOutputStream out;
        juce::PNGImageFormat().writeImageToStream (image, out);
        return out.getMemoryBlock();
    }
}

//==============================================================================
using StateWriting = FakeRackTest;

TEST_F (StateWriting, AnEmptyRackIsTheRootTheParametersAndSixBareSlots)
{
    // A freshly built fixture rack, with nothing loaded and every parameter at its default.
    const auto state = stateOf (*processor);

    // JUCE's binary wrapper: magic, text length, single-line text, a zero byte.
    ASSERT_GE (state.getSize(), 9u);
    // The wrapper is 4 bytes of magic, a 4-byte little-endian length, the text, then one zero
    // byte, which is why at least 9 bytes are required.
    const auto* raw = static_cast<const juce::uint8*> (state.getData());
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (raw), 0x21324356u);
    // The length field counts only the text, without the 8-byte header and the trailing zero: a
    // 300-byte state would carry 291 here.
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (raw + 4), (juce::uint32) state.getSize() - 9);
    EXPECT_EQ (raw[state.getSize() - 1], 0);
    // The text starts right after the 8-byte header and stops before the final zero byte.
    const juce::String text (juce::CharPointer_UTF8 ((const char*) raw + 8), state.getSize() - 9);
    EXPECT_FALSE (text.containsChar ('\n'));
    EXPECT_TRUE (text.startsWith ("<?xml"));

    const auto xml = parse (state);
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (xml->hasTagName ("VELLIX"));
    // The root carries exactly these three attributes in this order, so any new attribute must
    // also be reflected here.
    ASSERT_EQ (xml->getNumAttributes(), 3);
    EXPECT_EQ (xml->getAttributeName (0), "name");
    EXPECT_EQ (xml->getAttributeName (1), "synthLayers");
    EXPECT_EQ (xml->getAttributeName (2), "viewScale");
    EXPECT_EQ (xml->getStringAttribute ("name"), "Init sound");
    EXPECT_EQ (xml->getIntAttribute ("synthLayers"), 4);
    EXPECT_NEAR (xml->getDoubleAttribute ("viewScale"), 0.6, 1e-6);

    // One PARAMETERS child followed by one SLOT per slot index, empty slots included, giving 1 + 6
    // children.
    ASSERT_EQ (xml->getNumChildElements(), 7);
    auto* parameters = xml->getChildElement (0);
    EXPECT_TRUE (parameters->hasTagName ("PARAMETERS"));
    // Every parameter of the processor is written, whether or not it differs from its default.
    EXPECT_EQ (parameters->getNumChildElements(), processor->getParameters().size());

    // SLOT children follow PARAMETERS in index order, so slot i is child i + 1; an empty slot
    // carries only its index attribute.
    for (int i = 0; i < 6; ++i)
    {
        auto* slot = xml->getChildElement (i + 1);
        EXPECT_TRUE (slot->hasTagName ("SLOT"));
        EXPECT_EQ (slot->getNumAttributes(), 1);
        EXPECT_EQ (slot->getIntAttribute ("index", -1), i);
        EXPECT_EQ (slot->getNumChildElements(), 0);
    }
}

TEST_F (StateWriting, ASlotWritesItsPlugInTheRunningStateAndAPreviewOnlyWhenThereIsOne)
{
    const auto picture = pngOf (juce::Colours::orange);
    // Slot 0 gets stored state bytes but no preview; slot 4 gets a preview but no state, so each
    // optional part is checked in both its present and absent form.
    processor->load (0, fake ("synth"), bytes ("loaded"), false, {});
    processor->load (4, fake ("effect"), {}, false, picture);
    ASSERT_TRUE (settle (*processor));

    // What the running plug-in says now wins over what it was loaded with.
    dynamic_cast<FakeInstance&> (*viewSlot (*processor, 0).hosted->instance).state = bytes ("changed");

    const auto xml = parse (stateOf (*processor));
    ASSERT_NE (xml, nullptr);

    // Child 1 is slot 0, since child 0 is PARAMETERS.
    auto* synth = xml->getChildElement (1);
    ASSERT_NE (synth->getChildByName ("PLUGIN"), nullptr);
    EXPECT_EQ (synth->getChildByName ("PLUGIN")->getStringAttribute ("file"), "fake:synth");
    // STATE is written as the second child, right after PLUGIN.
    EXPECT_EQ (synth->getChildElement (1)->getTagName(), "STATE");
    EXPECT_EQ (synth->getChildElementAllSubText ("STATE", {}), bytes ("changed").toBase64Encoding());
    EXPECT_EQ (synth->getChildByName ("PREVIEW"), nullptr);
    // The slot's stored state still holds the bytes it was loaded with; the new bytes only go into
    // the written document.
    EXPECT_EQ (viewSlot (*processor, 0).state, bytes ("loaded")) << "saving does not change the slot";

    // Child 5 is slot 4, the effect loaded without state.
    auto* effect = xml->getChildElement (5);
    // JUCE's base64 form puts the byte count and a dot before the data, so an empty state is
    // written as the count 0 followed by a dot.
    EXPECT_EQ (effect->getChildElementAllSubText ("STATE", {}), "0.");
    // With a preview present the order is PLUGIN, STATE, PREVIEW, and the preview bytes are
    // written unchanged.
    ASSERT_EQ (effect->getNumChildElements(), 3);
    EXPECT_EQ (effect->getChildElement (2)->getTagName(), "PREVIEW");
    EXPECT_EQ (effect->getChildElementAllSubText ("PREVIEW", {}), picture.toBase64Encoding());
}

//==============================================================================
using StateRoundTrip = FakeRackTest;

TEST_F (StateRoundTrip, NameParametersPlugInStatesAndPreviewsComeBack)
{
    const auto picture = pngOf (juce::Colours::teal);
    processor->changeProgramName (0, "Glass Pad");
    // Values are set across volume, pan, mute, solo, master, theme and bypass parameters so that
    // each kind has a non-default value to carry; master at 1.2 shows its range reaches above 1.
    setPlain (*processor, "volume1", 0.25f);
    setPlain (*processor, "pan2", -0.5f);
    setPlain (*processor, "mute3", 1.0f);
    setPlain (*processor, "solo0", 1.0f);
    setPlain (*processor, "master", 1.2f);
    setPlain (*processor, "frameTheme", 2.0f);
    setPlain (*processor, "bypass5", 1.0f);
    processor->load (0, fake ("synth"), bytes ("pad settings"), false, picture);
    // The latency fake in slot 3 reports 12 samples, which is checked on the restored rack below.
    processor->load (3, fake ("latency:12"), {}, false, {});
    processor->load (4, fake ("effect"), bytes ("fx settings"), false, {});
    ASSERT_TRUE (settle (*processor));

    const auto saved = stateOf (*processor);

    // A second rack with the fake format, so the restored document can load the same fake
    // plug-ins.
    const auto fresh = fakeRack();
    auto& other = *fresh;
    restore (other, saved);
    ASSERT_TRUE (settle (other));

    EXPECT_EQ (other.getProgramName (0), "Glass Pad");

    // Every parameter is compared by ID, not just the ones set above, so defaults must survive the
    // trip as well.
    for (auto* p : processor->getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p);
        ASSERT_NE (ranged, nullptr);
        EXPECT_FLOAT_EQ (plainValue (other, ranged->getParameterID()), plainValue (*processor, ranged->getParameterID()))
            << ranged->getParameterID();
    }

    // Each slot's description, preview bytes and occupancy must match; a restore leaves no error
    // message and no editor request behind.
    for (int i = 0; i < ChainProcessor::numSlots; ++i)
    {
        SCOPED_TRACE ("slot " + juce::String (i));
        const auto before = viewSlot (*processor, i);
        const auto after = viewSlot (other, i);
        EXPECT_EQ (after.description.fileOrIdentifier, before.description.fileOrIdentifier);
        EXPECT_EQ (after.description.name, before.description.name);
        EXPECT_EQ (after.preview, before.preview);
        EXPECT_EQ (after.hosted != nullptr, before.hosted != nullptr);
        EXPECT_TRUE (after.message.isEmpty());
        EXPECT_FALSE (after.showEditor) << "a restore never opens editors";
    }

    EXPECT_EQ (kindIn (other, 0), "synth");
    EXPECT_EQ (dynamic_cast<FakeInstance&> (*viewSlot (other, 0).hosted->instance).state, bytes ("pad settings"));
    EXPECT_EQ (dynamic_cast<FakeInstance&> (*viewSlot (other, 4).hosted->instance).state, bytes ("fx settings"));
    // The preview bytes given to slot 0 decode into a picture again after the restore.
    EXPECT_TRUE (viewSlot (other, 0).hosted->preview.isValid());
    // The restored rack's latency is the 12 samples of the latency fake in slot 3.
    EXPECT_EQ (other.getLatencySamples(), 12);

    // Saving the restored rack gives the same bytes again.
    EXPECT_EQ (stateOf (other), saved);
}

TEST_F (StateRoundTrip, TheViewScaleIsReadClampedAndWrittenBack)
{
    struct Row
    {
        const char* attribute;
        float expected;
    };

    // The rows show the accepted range is 0.5 to 0.7: values above go to 0.7, values below,
    // including minus infinity, go to 0.5, while a missing attribute or NaN gives the default 0.6.
    for (const auto& row : { Row { "viewScale=\"2\"", 0.7f }, Row { "viewScale=\"0.1\"", 0.5f },
                             Row { "", 0.6f }, Row { "viewScale=\"0.55\"", 0.55f },
                             Row { "viewScale=\"0.7\"", 0.7f }, Row { "viewScale=\"nan\"", 0.6f },
                             Row { "viewScale=\"-inf\"", 0.5f } })
    {
        SCOPED_TRACE (row.attribute);
        // Each document has only a root element, so nothing but the view scale and an empty rack
        // is read.
        restore (*processor, binary ("<VELLIX synthLayers=\"4\" " + juce::String (row.attribute) + "/>"));
        EXPECT_FLOAT_EQ (processor->viewScale.load(), row.expected);

        // The clamped value, not the stored text, is what a later save writes.
        const auto written = parse (stateOf (*processor));
        EXPECT_FLOAT_EQ ((float) written->getDoubleAttribute ("viewScale"), row.expected);
    }
}

TEST_F (StateRoundTrip, AMissingNameIsInitSoundAndAnEmptyOneStaysEmpty)
{
    processor->changeProgramName (0, "Before");
    // An attribute that is present but empty is kept as the empty name; only an absent attribute
    // gives the default name.
    restore (*processor, binary (juce::String ("<VELLIX synthLayers=\"4\" name=\"\"/>")));
    EXPECT_EQ (processor->getProgramName (0), "");

    restore (*processor, binary (juce::String ("<VELLIX synthLayers=\"4\"/>")));
    EXPECT_EQ (processor->getProgramName (0), "Init sound");
}

//==============================================================================
using StateReading = FakeRackTest;

TEST_F (StateReading, AnOlderThreeLayerRackMovesItsEffectsAndTheirBypassesUpOneSlot)
{
    // Distinct values so that a chained rename (bypass3 -> 4 -> 5) would show.
    const juce::String parameters = "<PARAMETERS>"
                                    "<PARAM id=\"bypass3\" value=\"1\"/><PARAM id=\"bypass4\" value=\"0\"/>"
                                    "<PARAM id=\"volume0\" value=\"0.2\"/><PARAM id=\"volume2\" value=\"0.3\"/>"
                                    "</PARAMETERS>";
    // The document's slot 3 and 4 hold two effects with distinct states, and slot 5 holds a synth,
    // so a move and a refusal can be told apart.
    const juce::String slots = slotXml (0, "synth") + slotXml (2, "latency:2")
        + slotXml (3, "effect", "first effect") + slotXml (4, "effect", "second effect")
        + slotXml (5, "synth");

    struct Row
    {
        const char* layers;
        bool migrated;
    };

    // A missing synthLayers attribute is read like 3 and triggers the move; 4 and above leave the
    // slots where they are.
    for (const auto& row : { Row { "", true }, Row { "synthLayers=\"3\"", true },
                             Row { "synthLayers=\"4\"", false }, Row { "synthLayers=\"5\"", false } })
    {
        SCOPED_TRACE (row.layers);
        // Volume3 and bypass5 are set to non-defaults before each restore, so the checks below see
        // what the restore set rather than what the previous row left behind.
        setPlain (*processor, "volume3", 0.9f);
        setPlain (*processor, "bypass5", 1.0f);
        restore (*processor, binary ("<VELLIX name=\"Old\" " + juce::String (row.layers) + ">" + parameters + slots + "</VELLIX>"));
        ASSERT_TRUE (settle (*processor));

        EXPECT_EQ (kindIn (*processor, 0), "synth");
        EXPECT_EQ (kindIn (*processor, 2), "latency:2");
        EXPECT_FLOAT_EQ (plainValue (*processor, "volume0"), 0.2f);
        EXPECT_FLOAT_EQ (plainValue (*processor, "volume2"), 0.3f);

        // The fourth layer's parameters are not in the document either way.
        EXPECT_FLOAT_EQ (plainValue (*processor, "volume3"), defaultValue (*processor, "volume3"));

        // Moved: the effects from 3 and 4 land in 4 and 5 and slot 3 is empty; bypass3 = 1 becomes
        // bypass4 = 1 and bypass4 = 0 becomes bypass5 = 0, whereas a chained rename would have
        // carried the 1 on into bypass5.
        if (row.migrated)
        {
            EXPECT_EQ (kindIn (*processor, 3), "");
            EXPECT_EQ (kindIn (*processor, 4), "effect");
            EXPECT_EQ (viewSlot (*processor, 4).state, bytes ("first effect"));
            EXPECT_EQ (kindIn (*processor, 5), "effect");
            EXPECT_EQ (viewSlot (*processor, 5).state, bytes ("second effect"));
            EXPECT_FLOAT_EQ (plainValue (*processor, "bypass3"), 0.0f);
            EXPECT_FLOAT_EQ (plainValue (*processor, "bypass4"), 1.0f);
            EXPECT_FLOAT_EQ (plainValue (*processor, "bypass5"), 0.0f);
        }
        else
        {
            // Slot 3 holds an effect, which a synth layer refuses.
            EXPECT_EQ (viewSlot (*processor, 3).message, "Choose a MIDI instrument for a synth layer");
            // A refused plug-in still keeps its stored state in the slot, so it is not lost from a
            // later save.
            EXPECT_EQ (viewSlot (*processor, 3).state, bytes ("first effect"));
            EXPECT_EQ (kindIn (*processor, 4), "effect");
            EXPECT_EQ (viewSlot (*processor, 4).state, bytes ("second effect"));
            // Slots 4 and 5 are the FX slots, which refuse the synth the document puts in slot 5.
            EXPECT_EQ (viewSlot (*processor, 5).message, "Choose a stereo audio effect for FX");
            EXPECT_FLOAT_EQ (plainValue (*processor, "bypass3"), 1.0f);
            EXPECT_FLOAT_EQ (plainValue (*processor, "bypass4"), 0.0f);
            // Bypass5 is absent from the document in this case, so it falls back to its default.
            EXPECT_FLOAT_EQ (plainValue (*processor, "bypass5"), defaultValue (*processor, "bypass5"));
        }
    }
}

TEST_F (StateReading, SlotsWithoutAUsableIndexOrPlugInAreLeftEmpty)
{
    // Every slot is filled first, so the restore below must empty them rather than merely leave
    // them empty.
    for (int i = 0; i < ChainProcessor::numSlots; ++i)
        processor->load (i, fake (i < 4 ? "synth" : "effect"), {}, false, {});

    ASSERT_TRUE (settle (*processor));

    // In order, the entries below have no index, index -1, index 6 past the last slot, a STATE
    // without a plug-in, and a PLUGINS element instead of PLUGIN; none of them may load anything.
    const auto plugin = fake ("synth").createXml()->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
    // clang-format off
    restore (*processor, binary ("<VELLIX synthLayers=\"4\">"
                                 "<SLOT>" + plugin + "</SLOT>"
                                 "<SLOT index=\"-1\">" + plugin + "</SLOT>"
                                 "<SLOT index=\"6\">" + plugin + "</SLOT>"
                                 "<SLOT index=\"2\"><STATE>3.abcd</STATE></SLOT>"
                                 "<SLOT index=\"3\"><PLUGINS/></SLOT>"
                                 "</VELLIX>"));
    // clang-format on
    ASSERT_TRUE (settle (*processor));

    for (int i = 0; i < ChainProcessor::numSlots; ++i)
    {
        const auto view = viewSlot (*processor, i);
        EXPECT_EQ (view.hosted, nullptr) << "slot " << i;
        EXPECT_TRUE (view.description.fileOrIdentifier.isEmpty()) << "slot " << i;
    }

    // No fake instance is left alive: the earlier plug-ins are destroyed and no entry created a
    // new one.
    EXPECT_EQ (fakeLiveInstances().load(), 0);
}

TEST_F (StateReading, AfterARestoreTheSlotDescribesWhatTheInstanceReports)
{
    auto stored = fake ("synth");
    stored.name = "Name from an older version";
    stored.manufacturerName = "Someone else";
    const auto plugin = stored.createXml()->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());

    // The stored name and manufacturer differ from what the fake reports, so it shows which
    // description the slot ends up with.
    restore (*processor, binary ("<VELLIX synthLayers=\"4\"><SLOT index=\"0\">" + plugin + "</SLOT></VELLIX>"));
    // While the load is still under way, the slot shows the description from the document.
    EXPECT_EQ (viewSlot (*processor, 0).description.name, stored.name) << "while loading it holds the stored one";
    ASSERT_TRUE (settle (*processor));

    const auto view = viewSlot (*processor, 0);
    ASSERT_NE (view.hosted, nullptr);
    // Once loaded, the slot takes the name and manufacturer the running instance gives.
    EXPECT_EQ (view.description.name, "Fake synth");
    EXPECT_EQ (view.description.manufacturerName, "Fakes");
    EXPECT_TRUE (view.state.isEmpty()) << "a SLOT without STATE gives an empty state";
}

TEST_F (StateReading, TheLastEntryForASlotIndexWinsAndEachSlotStartsOneLoadAtMost)
{
    // Completions are held, so every load the document starts is counted.
    holdCompletions() = true;

    juce::String thousands;

    // 3000 entries alternate between slots 0 and 1; the last for slot 0 is i = 2998 and the last
    // for slot 1 is i = 2999, which the row expects.
    for (int i = 0; i < 3000; ++i)
        thousands += slotXml (i % 2, "latency:" + juce::String (i));

    struct Row
    {
        const char* name;
        juce::String slots;
        std::map<int, juce::String> expected;
    };
    // Each row lists its slots and the kind expected in each; a slot not listed must end up empty.
    const Row rows[] = {
        { "two for one index", slotXml (1, "latency:1") + slotXml (1, "latency:2"), { { 1, "latency:2" } } },
        { "more than six", slotXml (0, "synth") + slotXml (1, "synth") + slotXml (2, "synth") + slotXml (3, "synth") + slotXml (4, "effect") + slotXml (5, "effect") + slotXml (0, "latency:7") + slotXml (5, "effect:b"), { { 0, "latency:7" }, { 1, "synth" }, { 2, "synth" }, { 3, "synth" }, { 4, "effect" }, { 5, "effect:b" } } },
        // clang-format off
        { "thousands",                thousands,                                               { { 0, "latency:2998" }, { 1, "latency:2999" } } },
        // The last entry wins even when it holds no plug-in: the slot stays empty.
        { "a later empty entry",      slotXml (2, "synth") + "<SLOT index=\"2\"/>",             {} },
        // Entries that name no slot do not count as the last one.
        { "later entries elsewhere",  slotXml (2, "synth") + "<SLOT index=\"9\"/><SLOT/>",      { { 2, "synth" } } },
        // clang-format on
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // Completions held from the previous row are dropped so the count below belongs to this
        // restore alone.
        heldCompletions().clear();
        restore (*processor, binary ("<VELLIX synthLayers=\"4\">" + row.slots + "</VELLIX>"));

        // Creation requests reach the format from the message loop.
        pumpUntil ([&] { return heldCompletions().size() >= row.expected.size(); });
        // A short extra pump lets any surplus creation request arrive, so a second load for one
        // slot would show in the exact count below.
        pumpFor (50);
        ASSERT_EQ (heldCompletions().size(), row.expected.size());

        // Releasing each held completion lets the loads that were started finish.
        for (size_t i = 0; i < heldCompletions().size(); ++i)
            releaseHeld (i);

        ASSERT_TRUE (settle (*processor));

        for (int i = 0; i < ChainProcessor::numSlots; ++i)
        {
            const auto found = row.expected.find (i);
            EXPECT_EQ (kindIn (*processor, i), found != row.expected.end() ? found->second : juce::String())
                << "slot " << i;
        }

        // The count of live fakes equals the expected slots, so instances from the previous row
        // were destroyed when this restore replaced them.
        EXPECT_EQ (fakeLiveInstances().load(), (int) row.expected.size());
    }
}

TEST_F (StateReading, AParameterValueThatIsNotAFiniteNumberTakesItsDefault)
{
    // Besides NaN and infinity spellings, values beyond float range such as 1e39 are also treated
    // as not finite and fall back to the default.
    const char* const values[] = { "nan", "NaN", "-nan", "inf", "-inf", "Infinity", "1e39", "-1e300", "1e999" };

    for (const auto* value : values)
    {
        SCOPED_TRACE (value);
        // Non-default values are set first, so a default seen afterwards comes from the restore
        // and not from a fresh rack.
        setPlain (*processor, "master", 1.2f);
        setPlain (*processor, "volume0", 0.9f);
        setPlain (*processor, "pan1", 0.4f);

        // clang-format off
        restore (*processor, binary ("<VELLIX synthLayers=\"4\"><PARAMETERS>"
                                     "<PARAM id=\"master\" value=\"" + juce::String (value) + "\"/>"
                                     "<PARAM id=\"volume0\" value=\"" + juce::String (value) + "\"/>"
                                     "<PARAM id=\"pan1\" value=\"" + juce::String (value) + "\"/>"
                                     "<PARAM id=\"volume1\" value=\"0.25\"/>"
                                     "</PARAMETERS></VELLIX>"));
        // clang-format on

        for (const auto* id : { "master", "volume0", "pan1" })
        {
            EXPECT_TRUE (std::isfinite (plainValue (*processor, id))) << id;
            EXPECT_FLOAT_EQ (plainValue (*processor, id), defaultValue (*processor, id)) << id;
        }

        // A finite value in the same document is still applied, so one bad value does not discard
        // the rest.
        EXPECT_FLOAT_EQ (plainValue (*processor, "volume1"), 0.25f) << "finite values are read as before";

        // What is written again is the default, not the text that was read.
        const auto written = parse (stateOf (*processor));
        // The master entry is read back from a fresh save of the rack.
        const auto* master = written->getChildByName ("PARAMETERS")->getChildByAttribute ("id", "master");
        ASSERT_NE (master, nullptr);
        EXPECT_FLOAT_EQ ((float) master->getDoubleAttribute ("value"), defaultValue (*processor, "master"));
    }
}

TEST_F (StateReading, OnlyAPngPreviewOfACapturedSizeIsDecodedAndTheStoredBytesAreKept)
{
    const auto pngSized = [] (int width, int height) {
        juce::Image image (juce::Image::RGB, width, height, true);
        juce::MemoryOutputStream out;
        juce::PNGImageFormat().writeImageToStream (image, out);
        return out.getMemoryBlock();
    };

    // A PNG header claiming another size, the rest of the picture unchanged.
    const auto withDeclaredSize = [] (juce::MemoryBlock png, juce::uint32 width, juce::uint32 height) {
        // Offset 16 is where a PNG's header chunk holds its width and height, after the 8-byte
        // signature and the chunk's length and type fields.
        auto* size = static_cast<char*> (png.getData()) + 16;

        for (int i = 0; i < 4; ++i)
        {
            // Writes both numbers big-endian: width 600 gives the bytes 0, 0, 2, 88; the header
            // checksum is not recomputed, so every altered header also fails its checksum.
            size[i] = (char) (width >> (24 - 8 * i));
            size[4 + i] = (char) (height >> (24 - 8 * i));
        }
        return png;
    };

    // Encodes a blank picture with whatever format is passed, used here for the JPEG row.
    const auto encoded = [] (juce::ImageFileFormat&& format, int width, int height) {
        juce::Image image (juce::Image::RGB, width, height, true);
        juce::MemoryOutputStream out;
        format.writeImageToStream (image, out);
        return out.getMemoryBlock();
    };

    // 60 bytes of GIF declaring 20000 by 20000 pixels: JUCE's GIF loader
    // crashes on it.
    const unsigned char gif[] = { 'G', 'I', 'F', '8', '9', 'a', 0x20, 0x4e, 0x20, 0x4e, 0x80, 0, 0,
                                  0, 0, 0, 0xff, 0xff, 0xff, 0x2c, 0, 0, 0, 0, 0x20, 0x4e, 0x20, 0x4e, 0,
                                  0x02, 0x02, 0x44, 0x01, 0, 0x3b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
    // 600 by 40 is the accepted picture; the rows show 600 is the widest decoded and 601 is
    // refused.
    const auto good = pngSized (600, 40);

    struct Row
    {
        const char* name;
        juce::MemoryBlock preview;
        bool shown;
    };
    const Row rows[] = {
        // clang-format off
        { "PNG as captured",                  good,                                           true },
        { "PNG one pixel",                    pngSized (1, 1),                                true },
        { "PNG 601 wide",                     pngSized (601, 4),                              false },
        { "PNG too tall",                     pngSized (4, PreviewImage::maximumHeight + 1),  false },
        { "header claims 20000 by 20000",     withDeclaredSize (good, 20000, 20000),          false },
        { "header claims zero width",         withDeclaredSize (good, 0, 40),                 false },
        // Each of these crashes JUCE 7.0.5's PNG loader.
        { "PNG cut short",                    juce::MemoryBlock (good.getData(), 40),         false },
        { "PNG cut inside its pixels",        juce::MemoryBlock (good.getData(), good.getSize() - 20), false },
        { "PNG with a damaged header CRC",    withDeclaredSize (good, 599, 40),               false },
        { "only the signature",               juce::MemoryBlock (good.getData(), 8),          false },
        { "GIF declaring 20000 by 20000",     juce::MemoryBlock (gif, sizeof (gif)),          false },
        { "JPEG",                             encoded (juce::JPEGImageFormat(), 8, 8),         false },
        { "not a picture",                    bytes ("hello"),                                false },
        // clang-format on
    };

    // What VELLIX writes decodes to the very pixels JUCE's own loader gives.
    {
        juce::Image captured (juce::Image::ARGB, 7, 5, true);
        captured.setPixelAt (2, 1, juce::Colours::orange.withAlpha (0.5f));
        captured.setPixelAt (6, 4, juce::Colours::teal);
        juce::MemoryOutputStream out;
        juce::PNGImageFormat().writeImageToStream (captured, out);
        // Reads straight from the output stream's bytes without copying them, while JUCE's own
        // decoder gives the reference picture.
        juce::MemoryInputStream in (out.getData(), out.getDataSize(), false);
        const auto byJuce = juce::PNGImageFormat().decodeImage (in);
        const auto decoded = PreviewImage::decode (out.getMemoryBlock());
        ASSERT_TRUE (decoded.isValid());
        // The picture includes a half-transparent pixel, so alpha handling must match JUCE's as
        // well as size and colour.
        ASSERT_EQ (decoded.getBounds(), byJuce.getBounds());

        for (int y = 0; y < decoded.getHeight(); ++y)
            for (int x = 0; x < decoded.getWidth(); ++x)
                EXPECT_EQ (decoded.getPixelAt (x, y).getARGB(), byJuce.getPixelAt (x, y).getARGB()) << x << ", " << y;
    }

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // The decoder alone must accept or refuse the bytes as the row says.
        EXPECT_EQ (PreviewImage::decode (row.preview).isValid(), row.shown);

        // The same bytes are then stored as slot 0's preview in a document, next to a synth that
        // loads normally.
        restore (*processor, binary ("<VELLIX synthLayers=\"4\"><SLOT index=\"0\">" + fake ("synth").createXml()->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()) + "<PREVIEW>" + row.preview.toBase64Encoding() + "</PREVIEW></SLOT></VELLIX>"));
        ASSERT_TRUE (settle (*processor));

        const auto view = viewSlot (*processor, 0);
        ASSERT_NE (view.hosted, nullptr) << "the plug-in plays whatever its preview";
        // The preview in the hosted slot is decoded only when the decoder accepts it.
        EXPECT_EQ (view.hosted->preview.isValid(), row.shown);
        // The stored preview bytes are kept exactly as read, even when they were refused, so a
        // later save writes them back unchanged.
        EXPECT_EQ (view.preview, row.preview) << "saving again loses nothing";
    }
}

TEST_F (StateReading, ParametersTheDocumentLacksTakeTheirDefaultsAndNoParametersKeepsThemAll)
{
    setPlain (*processor, "volume0", 0.9f);
    setPlain (*processor, "pan1", 0.4f);

    // A PARAMETERS element with a single entry: master is set from it and every other parameter
    // returns to its default.
    restore (*processor, binary (juce::String ("<VELLIX synthLayers=\"4\"><PARAMETERS>"
                                               "<PARAM id=\"master\" value=\"1.0\"/></PARAMETERS></VELLIX>")));
    EXPECT_FLOAT_EQ (plainValue (*processor, "master"), 1.0f);
    EXPECT_FLOAT_EQ (plainValue (*processor, "volume0"), defaultValue (*processor, "volume0"));
    EXPECT_FLOAT_EQ (plainValue (*processor, "pan1"), defaultValue (*processor, "pan1"));

    setPlain (*processor, "volume0", 0.9f);
    // With no PARAMETERS element at all, the name is still read but every parameter keeps its
    // current value.
    restore (*processor, binary (juce::String ("<VELLIX synthLayers=\"4\" name=\"No parameters\"/>")));
    EXPECT_EQ (processor->getProgramName (0), "No parameters");
    EXPECT_FLOAT_EQ (plainValue (*processor, "volume0"), 0.9f);
    EXPECT_FLOAT_EQ (plainValue (*processor, "master"), 1.0f);
}

TEST_F (StateReading, BytesThatAreNotARackStateChangeNothing)
{
    processor->changeProgramName (0, "Keep");
    setPlain (*processor, "volume0", 0.9f);
    processor->load (0, fake ("synth"), {}, false, {});
    ASSERT_TRUE (settle (*processor));
    const auto hosted = viewSlot (*processor, 0).hosted;

    const auto valid = stateOf (*processor);
    auto wrongMagic = valid;
    // Flipping bits in the first byte breaks the magic number.
    static_cast<char*> (wrongMagic.getData())[0] ^= 0x55;
    auto zeroLength = valid;
    // Bytes 4 to 6 are zeroed here and byte 7 below, making the whole length field zero.
    juce::ByteOrder::littleEndian24BitToChars (0, static_cast<char*> (zeroLength.getData()) + 4);
    static_cast<char*> (zeroLength.getData())[7] = 0;
    // Half of a valid state, so the length field promises more text than remains.
    const juce::MemoryBlock truncated (valid.getData(), valid.getSize() / 2);
    const juce::MemoryBlock header (valid.getData(), 8);

    // Builds a well-formed wrapper around arbitrary text, with the length counting the trailing
    // zero, so only the text itself is wrong.
    auto textBlock = [] (const juce::String& text) {
        juce::MemoryBlock block;
        juce::MemoryOutputStream out (block, false);
        out.writeInt (0x21324356);
        out.writeInt ((int) text.getNumBytesAsUTF8() + 1);
        out << text;
        out.writeByte (0);
        return block;
    };

    struct Row
    {
        const char* name;
        juce::MemoryBlock bytes;
    };
    const Row rows[] = {
        { "empty", {} },
        { "header only", header },
        { "wrong magic", wrongMagic },
        { "zero length", zeroLength },
        { "truncated", truncated },
        { "not XML", textBlock ("VELLIX name=\"Broken\"") },
        { "unclosed", textBlock ("<VELLIX name=\"Broken\"><SLOT index=\"0\">") },
        { "another root", binary (juce::String ("<OTHER name=\"Broken\" synthLayers=\"4\"/>")) },
        { "plain XML", bytes ("<VELLIX name=\"Broken\"/>") },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        restore (*processor, row.bytes);
        // Pumping gives any work the restore may have posted a chance to run before the checks.
        pumpFor (20);
        EXPECT_EQ (processor->getProgramName (0), "Keep");
        EXPECT_FLOAT_EQ (plainValue (*processor, "volume0"), 0.9f);
        // The same hosted object is still in slot 0, so the plug-in was neither reloaded nor
        // replaced.
        EXPECT_EQ (viewSlot (*processor, 0).hosted, hosted);
    }

    // A null pointer with size 0 is also ignored.
    processor->setStateInformation (nullptr, 0);
    EXPECT_EQ (processor->getProgramName (0), "Keep");
}

TEST_F (StateReading, ReadingWhileLoadsAreInFlightVoidsThem)
{
    // Completions are held, so both loads stay in flight until released after the restore.
    holdCompletions() = true;
    processor->load (0, fake ("synth"), {}, true, {});
    processor->load (4, fake ("effect"), {}, true, {});
    ASSERT_TRUE (pumpUntil ([] { return heldCompletions().size() == 2; }));

    // The document has no slots, so both slots should end up empty.
    restore (*processor, binary (juce::String ("<VELLIX synthLayers=\"4\" name=\"Empty\"/>")));
    // The loads finish only after the restore, and their results must not be installed.
    releaseHeld (0);
    releaseHeld (1);

    for (const int i : { 0, 4 })
    {
        const auto view = viewSlot (*processor, i);
        EXPECT_EQ (view.hosted, nullptr);
        // The slots no longer report a load in progress once the voided loads have come back.
        EXPECT_FALSE (view.loading);
    }

    // The instances the late completions delivered are destroyed, leaving no live fake.
    EXPECT_EQ (fakeLiveInstances().load(), 0);
}

//==============================================================================
TEST (StateMissingPlugIn, ASoundWhosePlugInIsMissingIsSavedAgainByteForByte)
{
    // This test does not use the fixture, so the shared hold flag and held list are reset by hand.
    heldCompletions().clear();
    holdCompletions() = false;
    juce::MemoryBlock original;

    {
        // A rack that knows the fake format, destroyed at the end of this block once its state is
        // taken.
        ChainProcessor withPlugIns;
        withPlugIns.formatManager.addFormat (new FakeFormat());
        withPlugIns.changeProgramName (0, "Needs fakes");
        withPlugIns.load (1, fake ("synth"), bytes ("its own settings"), false, pngOf (juce::Colours::pink));
        withPlugIns.load (5, fake ("effect"), {}, false, {});
        ASSERT_TRUE (settle (withPlugIns));
        original = stateOf (withPlugIns);
    }

    // A rack without the format: both loads fail and keep what they were given.
    ChainProcessor without;
    // This rack was given no fake format, so both loads in the document fail.
    restore (without, original);
    ASSERT_TRUE (settle (without));

    const auto view = viewSlot (without, 1);
    EXPECT_EQ (view.hosted, nullptr);
    EXPECT_EQ (view.message, "No compatible plug-in format exists for this plug-in");
    // A failed load still keeps the state and preview bytes the document gave it.
    EXPECT_EQ (view.state, bytes ("its own settings"));
    EXPECT_EQ (view.preview, pngOf (juce::Colours::pink));

    const auto again = stateOf (without);
    // Saving the rack again writes the original bytes exactly; on failure both documents are
    // printed for comparison.
    EXPECT_EQ (again, original) << parse (again)->toString() << "\n"
                                << parse (original)->toString();

    // And where the plug-in exists again, it comes back with its settings.
    const auto withFakesAgain = fakeRack();
    // A rack with the fake format again loads the plug-ins from the re-saved state.
    restore (*withFakesAgain, again);
    ASSERT_TRUE (settle (*withFakesAgain));
    EXPECT_EQ (dynamic_cast<FakeInstance&> (*viewSlot (*withFakesAgain, 1).hosted->instance).state,
               bytes ("its own settings"));
}

//==============================================================================
using StateThreads = FakeRackTest;

TEST_F (StateThreads, OnTheMessageThreadTheStateIsAppliedBeforeTheCallReturns)
{
    processor->load (0, fake ("synth"), {}, false, {});
    ASSERT_TRUE (settle (*processor));

    // The document names no plug-in for slot 0 and puts an effect in slot 4.
    restore (*processor, binary ("<VELLIX synthLayers=\"4\" name=\"Now\" viewScale=\"0.52\">"
                                 "<PARAMETERS><PARAM id=\"master\" value=\"0.3\"/></PARAMETERS>"
                                 + slotXml (4, "effect") + "</VELLIX>"));

    // Name, view scale and parameters are already applied when the call returns on this thread.
    EXPECT_EQ (processor->getProgramName (0), "Now");
    EXPECT_FLOAT_EQ (processor->viewScale.load(), 0.52f);
    EXPECT_FLOAT_EQ (plainValue (*processor, "master"), 0.3f);
    // Slot 0 is emptied at once, while slot 4's load is still under way and finishes only after
    // the loop is pumped.
    EXPECT_EQ (viewSlot (*processor, 0).hosted, nullptr);
    EXPECT_TRUE (viewSlot (*processor, 4).loading);

    ASSERT_TRUE (settle (*processor));
    EXPECT_EQ (kindIn (*processor, 4), "effect");
}

TEST_F (StateThreads, FromAnotherThreadTheStateIsAppliedLaterOnTheMessageThread)
{
    processor->load (0, fake ("synth"), {}, false, {});
    ASSERT_TRUE (settle (*processor));
    const auto state = binary (juce::String ("<VELLIX synthLayers=\"4\" name=\"Later\"/>"));

    // The restore runs on a separate thread that finishes before the checks.
    std::thread reader ([&] { restore (*processor, state); });
    reader.join();

    // Nothing changed yet: the name is still the default and slot 0 still holds its plug-in.
    EXPECT_EQ (processor->getProgramName (0), "Init sound");
    EXPECT_NE (viewSlot (*processor, 0).hosted, nullptr);

    // Pumping this thread's message loop applies the deferred restore, which then empties slot 0.
    ASSERT_TRUE (pumpUntil ([&] { return processor->getProgramName (0) == "Later"; }));
    EXPECT_EQ (viewSlot (*processor, 0).hosted, nullptr);
}

TEST_F (StateThreads, AStateReadOnAnotherThreadForAProcessorThatIsGoneDoesNothing)
{
    const auto state = binary ("<VELLIX synthLayers=\"4\">" + slotXml (0, "synth") + "</VELLIX>");

    // The restore is started on another thread, then the processor is destroyed before the message
    // loop runs.
    std::thread reader ([&] { restore (*processor, state); });
    reader.join();
    processor = nullptr;

    // Pumping now runs anything the restore left pending; no fake instance may be created for the
    // processor that is gone.
    pumpFor (100);
    EXPECT_EQ (fakeLiveInstances().load(), 0);
}

//==============================================================================
TEST (StateFixtures, RealPlugInStatesComeBackThroughTheirFormats)
{
    juce::MemoryBlock saved;
    juce::PluginDescription instrument, effect;

    {
        // The fixture plug-ins are built as real VST3 and LV2 files so the test covers the real
        // formats.
        installFixtureVst3Folder();
        ChainProcessor processor;
        // LV2 fixtures are found through this processor's own format manager, so the restoring
        // rack must be given the folder again below.
        addFixtureLv2Folder (processor.formatManager);
        instrument = describe (processor.formatManager, "VST3", fixtureVst3 ("FixtureInstrument").getFullPathName());
        effect = describe (processor.formatManager, "LV2", fixtureLv2Uri ("FixtureEffect"));
        ASSERT_TRUE (instrument.fileOrIdentifier.isNotEmpty());
        ASSERT_TRUE (effect.fileOrIdentifier.isNotEmpty());

        // Each fixture is given a host state carrying the latency and tail it should report, so
        // the restored rack can be checked for them.
        processor.load (2, instrument, fixtureHostState (processor.formatManager, instrument, "latency=\"12\" tail=\"2\""),
                        false, {});
        processor.load (5, effect, fixtureHostState (processor.formatManager, effect, "tail=\"0.25\""), false, {});
        ASSERT_TRUE (settle (processor));
        ASSERT_NE (viewSlot (processor, 2).hosted, nullptr) << viewSlot (processor, 2).message;
        ASSERT_NE (viewSlot (processor, 5).hosted, nullptr) << viewSlot (processor, 5).message;
        // The saved state now holds both plug-ins' own state as their formats wrote it.
        saved = stateOf (processor);
    }

    // A new rack with its own format manager restores the saved state.
    ChainProcessor restored;
    addFixtureLv2Folder (restored.formatManager);
    restore (restored, saved);
    ASSERT_TRUE (settle (restored));

    const auto layer = viewSlot (restored, 2);
    const auto fx = viewSlot (restored, 5);
    ASSERT_NE (layer.hosted, nullptr) << layer.message;
    ASSERT_NE (fx.hosted, nullptr) << fx.message;
    // Each slot names the same plug-in file or URI as before the save.
    EXPECT_EQ (layer.description.fileOrIdentifier, instrument.fileOrIdentifier);
    EXPECT_EQ (layer.description.name, "Fixture Instrument");
    EXPECT_EQ (fx.description.fileOrIdentifier, effect.fileOrIdentifier);
    EXPECT_EQ (fx.description.pluginFormatName, "LV2");

    // Each fixture reports the settings it was restored with, showing the state passed through the
    // format and into the plug-in.
    const auto layerReport = fixtureReport (*layer.hosted->instance);
    const auto fxReport = fixtureReport (*fx.hosted->instance);
    ASSERT_NE (layerReport, nullptr);
    ASSERT_NE (fxReport, nullptr);
    // The latency and tail values set before the save come back unchanged.
    EXPECT_EQ (layerReport->getIntAttribute ("latency"), 12);
    EXPECT_DOUBLE_EQ (layerReport->getDoubleAttribute ("tail"), 2.0);
    EXPECT_DOUBLE_EQ (fxReport->getDoubleAttribute ("tail"), 0.25);
}
