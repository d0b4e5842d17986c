// The rack's parameter table, the values it accepts, and the way the mixer
// parameters become a layer's left and right gain.

#include "rack/ChainProcessor.h"

#include <gtest/gtest.h>

namespace
{
    // The kind of JUCE parameter class a row expects; the table test checks it with a
    // dynamic_cast, and floating and choice rows also check their own details.
    enum class Kind
    {
        boolean,
        floating,
        choice,
        integer
    };

    // One expected parameter; minimum, maximum and default are in the parameter's own units, not
    // normalised, so they are compared after convertFrom0to1.
    struct ParameterRow
    {
        juce::String id;
        juce::String name;
        Kind kind;
        float minimum, maximum, defaultValue;
    };

    // Rows in parameter index order, because the table test pairs row i with parameter i: six
    // bypass rows, four per layer for volume, pan, mute and solo, then master and frame theme,
    // then six key and MIDI rows per layer. That is 6 + 16 + 2 + 24 = 48 rows.
    std::vector<ParameterRow> expectedTable()
    {
        std::vector<ParameterRow> rows;

        // Ids count from 0 and names from 1: "bypass0" is named "Bypass 1".
        for (int i = 0; i < 6; ++i)
            rows.push_back ({ "bypass" + juce::String (i), "Bypass " + juce::String (i + 1), Kind::boolean, 0.0f, 1.0f, 0.0f });

        // Grouped by layer, not by kind: volume0, pan0, mute0, solo0, then volume1.
        for (int i = 0; i < 4; ++i)
        {
            const auto layer = "Layer " + juce::String (i + 1);
            rows.push_back ({ "volume" + juce::String (i), layer + " volume", Kind::floating, 0.0f, 1.0f, 0.5f });
            rows.push_back ({ "pan" + juce::String (i), layer + " pan", Kind::floating, -1.0f, 1.0f, 0.0f });
            rows.push_back ({ "mute" + juce::String (i), layer + " mute", Kind::boolean, 0.0f, 1.0f, 0.0f });
            rows.push_back ({ "solo" + juce::String (i), layer + " solo", Kind::boolean, 0.0f, 1.0f, 0.0f });
        }

        // Master is the only gain whose range goes above 1.
        rows.push_back ({ "master", "Master", Kind::floating, 0.0f, 1.5f, 0.7f });
        rows.push_back ({ "frameTheme", "Frame finish", Kind::choice, 0.0f, 2.0f, 0.0f });

        // The key and MIDI rows follow master and frame theme rather than the mixer rows, so their
        // indices start at 24.
        for (int i = 0; i < 4; ++i)
        {
            const auto digit = juce::String (i);
            const auto layer = "Layer " + juce::String (i + 1);
            rows.push_back ({ "keyLow" + digit, layer + " lowest key", Kind::integer, 0.0f, 127.0f, 0.0f });
            rows.push_back ({ "keyHigh" + digit, layer + " highest key", Kind::integer, 0.0f, 127.0f, 127.0f });
            rows.push_back ({ "velocityLow" + digit, layer + " lowest velocity", Kind::integer, 1.0f, 127.0f, 1.0f });
            rows.push_back ({ "velocityHigh" + digit, layer + " highest velocity", Kind::integer, 1.0f, 127.0f, 127.0f });
            rows.push_back ({ "transpose" + digit, layer + " transpose", Kind::integer, -48.0f, 48.0f, 0.0f });
            rows.push_back ({ "channel" + digit, layer + " MIDI channel", Kind::integer, 0.0f, 16.0f, 0.0f });
        }

        return rows;
    }

    // Reads the value tree state's atomic, which holds the value in real units. The pointer is
    // used unchecked, so the id must exist.
    float raw (const ChainProcessor& processor, const juce::String& id)
    {
        return processor.parameters.getRawParameterValue (id)->load();
    }

    // Takes a real value and normalises it through the parameter's own range before setting it,
    // the way a host would.
    void set (ChainProcessor& processor, const juce::String& id, float value)
    {
        auto* parameter = processor.parameters.getParameter (id);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    }
}

TEST (RackParameters, TableOfIdsNamesKindsRangesAndDefaultsInIndexOrder)
{
    ChainProcessor processor;
    const auto& parameters = processor.getParameters();
    const auto rows = expectedTable();

    // The sizes are asserted first so that indexing both lists below stays in bounds.
    ASSERT_EQ ((size_t) parameters.size(), rows.size());

    for (size_t index = 0; index < rows.size(); ++index)
    {
        const auto& row = rows[index];
        SCOPED_TRACE ("index " + std::to_string (index) + " " + row.id.toStdString());

        // Every parameter is expected to be ranged; the assert stops the row before a null is
        // used.
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (parameters[(int) index]);
        ASSERT_NE (parameter, nullptr);
        EXPECT_EQ (parameter->getParameterIndex(), (int) index);
        EXPECT_EQ (parameter->getParameterID(), row.id);
        EXPECT_EQ (parameter->getName (100), row.name);
        EXPECT_EQ (parameter->getVersionHint(), 1);
        // Looking a parameter up by id must give the same object as its index does.
        EXPECT_EQ (processor.parameters.getParameter (row.id), parameter);

        switch (row.kind)
        {
            case Kind::boolean:
                EXPECT_NE (dynamic_cast<juce::AudioParameterBool*> (parameter), nullptr);
                break;

            case Kind::floating:
            {
                auto* floating = dynamic_cast<juce::AudioParameterFloat*> (parameter);
                ASSERT_NE (floating, nullptr);
                // Interval 0 and skew 1 mean a continuous, linear range.
                EXPECT_EQ (floating->range.interval, 0.0f);
                EXPECT_EQ (floating->range.skew, 1.0f);
                break;
            }

            case Kind::choice:
            {
                auto* choice = dynamic_cast<juce::AudioParameterChoice*> (parameter);
                ASSERT_NE (choice, nullptr);
                EXPECT_EQ (choice->choices, juce::StringArray ({ "Classic", "Black Metal", "Grey Metal" }));
                EXPECT_EQ (choice->getCurrentChoiceName(), "Classic");
                break;
            }

            case Kind::integer:
                EXPECT_NE (dynamic_cast<juce::AudioParameterInt*> (parameter), nullptr);
                break;
        }

        const auto& range = parameter->getNormalisableRange();
        EXPECT_FLOAT_EQ (range.start, row.minimum);
        EXPECT_FLOAT_EQ (range.end, row.maximum);
        // The default is stored normalised. For master, the 0.7 default is checked after mapping
        // back from its 0 to 1.5 range.
        EXPECT_FLOAT_EQ (parameter->convertFrom0to1 (parameter->getDefaultValue()), row.defaultValue);

        // A new processor sits at the defaults.
        EXPECT_FLOAT_EQ (raw (processor, row.id), row.defaultValue);
    }

    // The state tree's type is checked by its string.
    EXPECT_EQ (processor.parameters.state.getType().toString(), "PARAMETERS");
}

// A value set outside a parameter's range reads back at the nearest end.
TEST (RackParameters, RawValuesFollowTheRanges)
{
    struct Row
    {
        const char* id;
        float set;
        float raw;
    };

    // Master 2.0 reads 1.5 and volume -0.2 reads 0.0, while values inside a range come back
    // unchanged.
    const Row rows[] = {
        // clang-format off
        { "master",     1.5f,  1.5f },  // above unity
        { "master",     2.0f,  1.5f },
        { "volume2",    1.3f,  1.0f },  // volumes stop at unity
        { "volume2",   -0.2f,  0.0f },
        { "pan1",      -1.0f, -1.0f },
        { "pan1",       0.25f, 0.25f },
        { "frameTheme", 2.0f,  2.0f },  // "Grey Metal"
        { "frameTheme", 1.0f,  1.0f },  // "Black Metal"
        { "mute3",      1.0f,  1.0f },
        { "bypass5",    1.0f,  1.0f },
        // clang-format on
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (std::string (row.id) + " <- " + std::to_string (row.set));
        // Each row gets a fresh processor, so no row starts from an earlier row's value.
        ChainProcessor processor;
        set (processor, row.id, row.set);
        EXPECT_FLOAT_EQ (raw (processor, row.id), row.raw);
    }

    ChainProcessor processor;
    set (processor, "frameTheme", 2.0f);
    // The choice index 2 selects the third name.
    EXPECT_EQ (dynamic_cast<juce::AudioParameterChoice*> (processor.parameters.getParameter ("frameTheme"))->getCurrentChoiceName(),
               "Grey Metal");
}

// Layer 1's level comes from its volume, 0.8, or is 0 when bypassed, muted or left out by a solo
// elsewhere.
TEST (RackParameters, LevelFromBypassMuteSoloAndVolume)
{
    // Layer 1 is examined; "other solo" solos layer 3, so that a solo anywhere
    // else must silence an unsoloed layer 1.
    struct Row
    {
        bool bypass, mute, solo, otherSolo;
        float expected;
    };

    // Muted or bypassed, the layer is silent whatever the solos say. Otherwise it is heard when
    // nothing is soloed or it is soloed itself.
    const Row rows[] = {
        { false, false, false, false, 0.8f },
        { true, false, false, false, 0.0f },
        { false, true, false, false, 0.0f },
        { false, false, true, false, 0.8f },
        { false, false, false, true, 0.0f },
        { false, false, true, true, 0.8f },
        { false, true, true, false, 0.0f }, // mute wins over solo
        { true, false, true, false, 0.0f }, // so does bypass
        { true, true, true, true, 0.0f },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (::testing::Message() << "bypass " << row.bypass << " mute " << row.mute
                                           << " solo " << row.solo << " other solo " << row.otherSolo);
        ChainProcessor processor;
        set (processor, "volume1", 0.8f);
        set (processor, "bypass1", row.bypass ? 1.0f : 0.0f);
        set (processor, "mute1", row.mute ? 1.0f : 0.0f);
        set (processor, "solo1", row.solo ? 1.0f : 0.0f);
        set (processor, "solo3", row.otherSolo ? 1.0f : 0.0f);

        // The solo state is computed once and passed to every level call, as the rack does for a
        // block.
        const bool soloed = processor.anySolo();
        EXPECT_EQ (soloed, row.solo || row.otherSolo);
        EXPECT_FLOAT_EQ (processor.level (1, soloed), row.expected);

        // The other layers keep their own settings: only a solo elsewhere reaches them.
        EXPECT_FLOAT_EQ (processor.level (0, soloed), soloed ? 0.0f : 0.5f);
        // Layer 3's volume stays at its default of 0.5. It is heard when soloed itself or when
        // nothing is soloed, and silent only when layer 1 alone is soloed.
        EXPECT_FLOAT_EQ (processor.level (3, soloed), row.otherSolo || ! soloed ? 0.5f : 0.0f);
    }
}

// Slots 4 and 5 lie past the four layers; bypassing them leaves every layer at the default volume,
// 0.5.
TEST (RackParameters, BypassOfAnEffectSlotLeavesTheLayersAlone)
{
    ChainProcessor processor;
    set (processor, "bypass4", 1.0f);
    set (processor, "bypass5", 1.0f);

    for (int layer = 0; layer < 4; ++layer)
        EXPECT_FLOAT_EQ (processor.level (layer, processor.anySolo()), 0.5f) << "layer " << layer;
}

// The side the pan points to keeps the full gain; the other side is scaled by 1 - |pan|.
TEST (RackParameters, PanLawIsALinearBalance)
{
    struct Row
    {
        float gain, pan, left, right;
    };

    // At pan 0.5, left is 0.8 × 0.5 = 0.4; at pan -0.25, right is 0.8 × 0.75 = 0.6.
    const Row rows[] = {
        { 0.8f, 0.0f, 0.8f, 0.8f }, // centre: no attenuation
        { 0.8f, 1.0f, 0.0f, 0.8f },
        { 0.8f, -1.0f, 0.8f, 0.0f },
        { 0.8f, 0.5f, 0.4f, 0.8f },
        { 0.8f, -0.25f, 0.8f, 0.6f },
        { 0.0f, 0.7f, 0.0f, 0.0f },
        { 1.0f, 0.1f, 0.9f, 1.0f },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (::testing::Message() << "gain " << row.gain << " pan " << row.pan);
        EXPECT_FLOAT_EQ (ChainProcessor::panLeft (row.gain, row.pan), row.left);
        EXPECT_FLOAT_EQ (ChainProcessor::panRight (row.gain, row.pan), row.right);
    }
}
