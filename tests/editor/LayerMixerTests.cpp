// The layer mixer: strip layout, knob texts both ways, and that every control
// moves only its own parameter.

#include "editor/LayerMixer.h"

#include "EditorTestSupport.h"

using editortest::argb;

namespace
{
    // Each test gets a fresh processor and a mixer over it.
    struct LayerMixerTest : ::testing::Test
    {
        ChainProcessor processor;
        // Declared after processor, so the processor exists before the mixer is built over it.
        LayerMixer mixer { processor };

        // Raw values are in parameter units, not normalised; for example, a key of C2 reads 48.
        float raw (const juce::String& id) { return processor.parameters.getRawParameterValue (id)->load(); }
    };
}

TEST_F (LayerMixerTest, LayoutOfTheWorkedExample)
{
    // 1042 / 4 = 260 per strip, so strip centres are 130 + 260·i.
    mixer.setSize (1042, 150);

    struct Row
    {
        int layer;
        int centre;
    };
    const Row rows[] = { { 0, 130 }, { 1, 390 }, { 2, 650 }, { 3, 910 } };

    for (const auto& row : rows)
    {
        const auto i = (size_t) row.layer;
        const int cx = row.centre;
        // The knobs are 72 wide and sit 19 either side of the centre; mute and solo are 83 wide
        // and 8 from it, on a row at y 122. For layer 0, 130 − 91 = 39 and 130 + 19 = 149, as
        // checked below.
        EXPECT_EQ (mixer.volume[i].getBounds(), juce::Rectangle<int> (cx - 91, 26, 72, 76)) << "layer " << row.layer;
        EXPECT_EQ (mixer.pan[i].getBounds(), juce::Rectangle<int> (cx + 19, 26, 72, 76)) << "layer " << row.layer;
        EXPECT_EQ (mixer.mute[i].getBounds(), juce::Rectangle<int> (cx - 83, 122, 83, 24)) << "layer " << row.layer;
        EXPECT_EQ (mixer.solo[i].getBounds(), juce::Rectangle<int> (cx + 8, 122, 83, 24)) << "layer " << row.layer;
    }

    EXPECT_EQ (mixer.volume[0].getPosition(), juce::Point<int> (39, 26));
    EXPECT_EQ (mixer.pan[0].getPosition(), juce::Point<int> (149, 26));
}

TEST_F (LayerMixerTest, PaintsPanelOutlineAndDividersOnStripBorders)
{
    // 903 is not a multiple of 4: strips are 903 / 4 = 225 in integer division, so the dividers
    // fall at 225, 450 and 675.
    for (int width : { 1042, 903 })
    {
        mixer.setSize (width, 150);
        const auto image = editortest::snapshot (mixer);
        const int strip = width / 4;

        // The outline lies on the first and last columns; inside the strip at y 112 is the panel
        // fill.
        EXPECT_EQ (argb (image, 0, 75), 0xff847e67u) << width;
        EXPECT_EQ (argb (image, width - 1, 75), 0xff847e67u) << width;
        EXPECT_EQ (argb (image, strip / 2, 112), 0xff1c1e18u) << width;

        for (int i = 1; i < 4; ++i)
        {
            // Each divider is one pixel wide: the column after it is already fill.
            EXPECT_EQ (argb (image, i * strip, 112), 0xff555543u) << "divider " << i << " at width " << width;
            EXPECT_EQ (argb (image, i * strip + 1, 112), 0xff1c1e18u) << "divider " << i << " at width " << width;
            // From y 10 to H - 10 only.
            EXPECT_NE (argb (image, i * strip, 5), 0xff555543u) << "divider " << i;
        }
    }
}

TEST_F (LayerMixerTest, VolumeTexts)
{
    struct Row
    {
        double value;
        const char* text;
    };
    // Values 0 to 1 show as whole percents, rounded: 0.333 gives "33 %".
    const Row toText[] = { { 0.0, "0 %" }, { 0.5, "50 %" }, { 1.0, "100 %" }, { 0.333, "33 %" } };

    for (const auto& row : toText)
        EXPECT_EQ (mixer.volume[1].getTextFromValue (row.value), juce::String (row.text)) << row.value;

    struct Back
    {
        const char* text;
        double value;
    };
    // The percent sign is optional, and text without a number gives 0.
    const Back toValue[] = { { "75", 0.75 }, { "75 %", 0.75 }, { "no number", 0.0 }, { "100", 1.0 } };

    for (const auto& row : toValue)
        EXPECT_DOUBLE_EQ (mixer.volume[1].getValueFromText (row.text), row.value) << row.text;

    // The attachment's own text was replaced from the start.
    ASSERT_NE (editortest::textBoxOf (mixer.volume[0]), nullptr);
    // The default of 0.5 already reads "50 %" in the text box.
    EXPECT_EQ (editortest::textBoxOf (mixer.volume[0])->getText(), "50 %");
}

TEST_F (LayerMixerTest, PanTexts)
{
    struct Row
    {
        double value;
        const char* text;
    };
    // Within ±0.004 of zero the pan reads "C"; otherwise the percentage is followed by L or R, so
    // −0.25 gives "25 L".
    const Row toText[] = { { 0.0, "C" }, { 0.004, "C" }, { -0.004, "C" }, { 1.0, "100 R" }, { -1.0, "100 L" }, { -0.25, "25 L" }, { 0.3, "30 R" } };

    for (const auto& row : toText)
        EXPECT_EQ (mixer.pan[2].getTextFromValue (row.value), juce::String (row.text)) << row.value;

    struct Back
    {
        const char* text;
        double value;
    };
    // L in any case or spelling gives a negative value, a bare number is taken as right, and C
    // gives 0. A word before the number, or anything after the side, gives 0.
    const Back toValue[] = {
        { "30 L", -0.3 },
        { "30 l", -0.3 },
        { "30 left", -0.3 },
        { "25 R", 0.25 },
        { "25", 0.25 },
        { "C", 0.0 },
        { "c", 0.0 },
        { "30 L center", 0.0 },
        { "left 30", 0.0 },
        { "100 L", -1.0 },
    };

    // An exact comparison, so the parse must land on the same double as the literal.
    for (const auto& row : toValue)
        EXPECT_EQ (mixer.pan[2].getValueFromText (row.text), row.value) << row.text;

    ASSERT_NE (editortest::textBoxOf (mixer.pan[3]), nullptr);
    EXPECT_EQ (editortest::textBoxOf (mixer.pan[3])->getText(), "C");
}

TEST_F (LayerMixerTest, EachControlMovesOnlyItsOwnParameter)
{
    // Sync notification makes the attachment write the parameter before the checks.
    mixer.solo[2].setToggleState (true, juce::sendNotificationSync);

    for (int i = 0; i < 4; ++i)
    {
        const auto digit = juce::String (i);
        EXPECT_EQ (raw ("solo" + digit), i == 2 ? 1.0f : 0.0f) << "solo" << i;
        EXPECT_EQ (raw ("mute" + digit), 0.0f) << "mute" << i;
        // Soloing layer 2 does not toggle any other solo button.
        EXPECT_FALSE (mixer.solo[(size_t) i].getToggleState() && i != 2) << "solo button " << i;
    }

    mixer.pan[3].setValue (-0.5, juce::sendNotificationSync);
    mixer.volume[1].setValue (0.8, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (raw ("pan3"), -0.5f);
    EXPECT_FLOAT_EQ (raw ("volume1"), 0.8f);
    EXPECT_FLOAT_EQ (raw ("pan1"), 0.0f);
    // Untouched parameters stay at their defaults: volume 0.5 and pan 0.
    EXPECT_FLOAT_EQ (raw ("volume3"), 0.5f);

    // And a parameter change (an opened sound) moves the control.
    auto* parameter = processor.parameters.getParameter ("mute0");
    // The value is normalised; 1.0 turns mute on, and the button follows before anything is
    // pumped.
    parameter->setValueNotifyingHost (1.0f);
    EXPECT_TRUE (mixer.mute[0].getToggleState());
}

TEST_F (LayerMixerTest, DoubleClickReturnsToDefaults)
{
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_DOUBLE_EQ (mixer.volume[i].getDoubleClickReturnValue(), 0.5);
        EXPECT_DOUBLE_EQ (mixer.pan[i].getDoubleClickReturnValue(), 0.0);
        EXPECT_TRUE (mixer.volume[i].isDoubleClickReturnEnabled());
        EXPECT_EQ (mixer.mute[i].getButtonText(), "MUTE");
        EXPECT_EQ (mixer.solo[i].getButtonText(), "SOLO");
    }
}

TEST_F (LayerMixerTest, EachStripHoldsItsZoneBesideTheTitleAndBetweenTheKnobs)
{
    // getComponentAt ignores invisible components, so the mixer is made visible.
    mixer.setSize (1042, 150);
    mixer.setVisible (true);

    for (size_t i = 0; i < 4; ++i)
    {
        auto& zone = *mixer.zones[i];
        // The same strip centres as in the layout test: 130, 390, 650, 910.
        const int cx = 130 + 260 * (int) i;
        SCOPED_TRACE ("layer " + std::to_string (i));

        EXPECT_EQ (zone.getBounds(), juce::Rectangle<int> (260 * (int) i, 0, 260, 150));
        // Field bounds are relative to the zone, hence the added position. The key fields sit left
        // of the centre, the velocity fields right of it, and transpose, channel and learn are
        // stacked at cx − 18, inside the 38-pixel gap between the knobs.
        EXPECT_EQ (zone.fields[ZoneControl::keyLow].getBounds() + zone.getPosition(), juce::Rectangle<int> (cx - 108, 5, 36, 16));
        EXPECT_EQ (zone.fields[ZoneControl::keyHigh].getBounds() + zone.getPosition(), juce::Rectangle<int> (cx - 70, 5, 36, 16));
        EXPECT_EQ (zone.fields[ZoneControl::velocityLow].getBounds() + zone.getPosition(), juce::Rectangle<int> (cx + 34, 5, 36, 16));
        EXPECT_EQ (zone.fields[ZoneControl::velocityHigh].getBounds() + zone.getPosition(), juce::Rectangle<int> (cx + 72, 5, 36, 16));
        EXPECT_EQ (zone.fields[ZoneControl::transpose].getBounds() + zone.getPosition(), juce::Rectangle<int> (cx - 18, 30, 36, 16));
        EXPECT_EQ (zone.fields[ZoneControl::channel].getBounds() + zone.getPosition(), juce::Rectangle<int> (cx - 18, 50, 36, 16));
        EXPECT_EQ (zone.learnButton.getBounds() + zone.getPosition(), juce::Rectangle<int> (cx - 18, 70, 36, 16));

        // Nothing of the zone lies over the knobs or the buttons, which still take their clicks.
        for (auto* child : zone.getChildren())
            for (juce::Component* other : { (juce::Component*) &mixer.volume[i], (juce::Component*) &mixer.pan[i],
                                            (juce::Component*) &mixer.mute[i], (juce::Component*) &mixer.solo[i] })
                EXPECT_FALSE ((child->getBounds() + zone.getPosition()).intersects (other->getBounds()));

        // The zone covers the whole strip, yet a hit at the knob's centre still finds the knob.
        EXPECT_EQ (mixer.getComponentAt (mixer.volume[i].getBounds().getCentre()), &mixer.volume[i]);
    }
}

TEST (ZoneControlText, NotesChannelsAndTransposeBothWays)
{
    struct NoteRow
    {
        double value;
        const char* text;
    };

    // Note 60 is C3, so the octave is value / 12 − 2. For example, 35 / 12 = 2 gives octave 0, and
    // 35 − 24 = 11 is B, so "B0"; 127 gives octave 8 with remainder 7, so G8.
    for (const auto& row : { NoteRow { 60, "C3" }, NoteRow { 0, "C-2" }, NoteRow { 127, "G8" }, NoteRow { 61, "C#3" },
                             NoteRow { 35, "B0" } })
    {
        EXPECT_EQ (ZoneControl::noteText (row.value), row.text);
        EXPECT_EQ (ZoneControl::noteValue (row.text), row.value) << row.text;
    }

    // Flats and lower case parse (eb3 = 60 + 3), and a bare number is taken as is. C12 would be
    // 168, clamped to 127; unreadable text gives 0.
    EXPECT_EQ (ZoneControl::noteValue ("eb3"), 63.0);
    EXPECT_EQ (ZoneControl::noteValue ("72"), 72.0);
    EXPECT_EQ (ZoneControl::noteValue ("C12"), 127.0) << "clamped";
    EXPECT_EQ (ZoneControl::noteValue ("zz"), 0.0);

    // Channel 0 reads "All", and parsed channels above 16 clamp to 16.
    EXPECT_EQ (ZoneControl::channelText (0), "All");
    EXPECT_EQ (ZoneControl::channelText (10), "10");
    EXPECT_EQ (ZoneControl::channelValue ("all"), 0.0);
    EXPECT_EQ (ZoneControl::channelValue ("16"), 16.0);
    EXPECT_EQ (ZoneControl::channelValue ("40"), 16.0);

    // Positive transposes get a plus sign; zero has none.
    EXPECT_EQ (ZoneControl::transposeText (12), "+12");
    EXPECT_EQ (ZoneControl::transposeText (-5), "-5");
    EXPECT_EQ (ZoneControl::transposeText (0), "0");
}

TEST_F (LayerMixerTest, ZoneFieldsMoveOnlyTheirOwnParameterAndShowTheirTexts)
{
    mixer.setSize (1042, 150);
    auto& zone = *mixer.zones[2];

    // As typed into the bar: the text goes through the field's own parsing.
    auto& low = zone.fields[ZoneControl::keyLow];
    // "C2" parses to 48, since C3 is 60.
    low.setValue (low.getValueFromText ("C2"), juce::sendNotificationSync);
    zone.fields[ZoneControl::transpose].setValue (-12.0, juce::sendNotificationSync);
    zone.fields[ZoneControl::channel].setValue (5.0, juce::sendNotificationSync);

    EXPECT_EQ (raw ("keyLow2"), 48.0f);
    EXPECT_EQ (raw ("transpose2"), -12.0f);
    EXPECT_EQ (raw ("channel2"), 5.0f);
    EXPECT_EQ (raw ("keyLow1"), 0.0f);
    // Fields that were not touched keep their defaults, so the high key stays 127.
    EXPECT_EQ (raw ("keyHigh2"), 127.0f);
    EXPECT_EQ (low.getTextFromValue (low.getValue()), "C2");
    EXPECT_EQ (zone.fields[ZoneControl::channel].getTextFromValue (0.0), "All");
}

TEST_F (LayerMixerTest, LearnTakesTheNextTwoKeysAsTheLayersRange)
{
    auto& zone = *mixer.zones[1];
    // A key pressed before learning starts is not counted.
    processor.keyboardState.noteOn (1, 40, 1.0f); // before LEARN: ignored
    // The click is delivered through the message loop, so learning has begun only after the pump.
    zone.learnButton.triggerClick();
    editortest::pump (50);
    ASSERT_TRUE (zone.learning);

    // No pump is needed here: keys pressed on the keyboard state reach the zone before the check.
    processor.keyboardState.noteOn (1, 72, 1.0f);
    EXPECT_EQ (raw ("keyLow1"), 0.0f) << "one key is not a range yet";
    // The second key is lower and on another channel; the range is still ordered 48 to 72, and the
    // channel plays no part.
    processor.keyboardState.noteOn (3, 48, 1.0f);

    EXPECT_FALSE (zone.learning);
    EXPECT_EQ (raw ("keyLow1"), 48.0f);
    EXPECT_EQ (raw ("keyHigh1"), 72.0f);

    // After two keys, learning is over and further keys leave the range alone.
    processor.keyboardState.noteOn (1, 90, 1.0f);
    EXPECT_EQ (raw ("keyHigh1"), 72.0f) << "learning ends after two keys";
}
