// The picker offers for each slot exactly what that slot then holds: every
// fixture plug-in, as the catalogue lists it through the real VST3 helper and
// LV2 listing, is loaded into a synth layer and into an effect slot.

#include "CatalogueTestSupport.h"
#include "LoadingTestSupport.h"

namespace
{
    // One expected catalogue entry: format and name identify it, and forSynthLayers says whether
    // it belongs in the synth layers' list rather than the effects' list.
    struct Row
    {
        const char* format;
        const char* name;
        bool forSynthLayers;
    };

    // Linear search matching name and format together, since each fixture appears once per format;
    // the pointer points into list and is valid only while that vector lives.
    const juce::PluginDescription* find (const std::vector<juce::PluginDescription>& list, const Row& row)
    {
        for (const auto& description : list)
            if (description.name == row.name && description.pluginFormatName == row.format)
                return &description;

        return nullptr;
    }
}

TEST (PickerFit, EachSlotHoldsExactlyWhatItsPickerOffers)
{
    const auto fixtures = loading::fixtureFolder();

    if (! catalogue::helperExecutable().exists() || ! fixtures.getChildFile ("vst3").isDirectory())
        GTEST_SKIP() << "the scan helper or the fixture plug-ins are not built";

    // clang-format off
    const Row rows[] = {
        { "VST3", "Fixture Instrument",           true  },
        { "LV2",  "Fixture Instrument",           true  },
        { "VST3", "Fixture Mono Instrument",      true  },
        { "LV2",  "Fixture Mono Instrument",      true  },
        { "VST3", "Fixture Multi Out",            true  },
        { "LV2",  "Fixture Multi Out",            true  },
        { "VST3", "Fixture Generator",            true  },
        { "LV2",  "Fixture Generator",            true  },
        { "VST3", "Fixture Generator With Input", true  },
        { "LV2",  "Fixture Generator With Input", true  },
        { "VST3", "Fixture Mono Generator",       true  },
        { "LV2",  "Fixture Mono Generator",       true  },
        { "VST3", "Fixture Effect",               false },
        { "LV2",  "Fixture Effect",               false },
        { "VST3", "Fixture Mono Effect",          false },
        { "LV2",  "Fixture Mono Effect",          false },
        { "VST3", "Fixture Mono To Stereo",       false },
        { "LV2",  "Fixture Mono To Stereo",       false },
        { "VST3", "Fixture Stereo To Mono",       false },
        { "LV2",  "Fixture Stereo To Mono",       false },
        { "VST3", "Fixture Side Chain",           false },
    };
    // clang-format on

    catalogue::TemporaryFolder temp;
    // The catalogue sees only the fixture folders and the real scan helper, so the lists below
    // hold the fixtures and nothing installed on the machine.
    auto where = catalogue::testLocations (temp);
    where.vst3Folders = { fixtures.getChildFile ("vst3") };
    where.lv2Folders = { fixtures.getChildFile ("lv2") };
    where.scanHelper = catalogue::helperExecutable();

    ChainProcessor processor;
    processor.pluginLocations = where;
    loading::installFixtureVst3Folder();
    loading::addFixtureLv2Folder (processor.formatManager);

    // The second argument picks the synth list (true) or the effect list (false); each row must
    // appear in exactly one of them.
    const auto synths = processor.audioUnitCatalogue ({}, true);
    const auto effects = processor.audioUnitCatalogue ({}, false);

    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.format) + " " + row.name);

        const auto* inSynths = find (synths, row);
        const auto* inEffects = find (effects, row);
        EXPECT_EQ (inSynths != nullptr, row.forSynthLayers) << "offered to the synth layers";
        EXPECT_EQ (inEffects != nullptr, ! row.forSynthLayers) << "offered to the effect slots";

        // The listed entry itself is loaded, not a freshly built description, so the test checks
        // that what the picker offers really loads.
        const auto* offered = inSynths != nullptr ? inSynths : inEffects;

        if (offered == nullptr)
            continue;

        // Slot 0 is a synth layer and numLayers the first slot past the layers, which the test
        // treats as an effect slot; every offered plug-in is tried in both.
        for (const int slot : { 0, ChainProcessor::numLayers })
        {
            // Clearing before and after keeps a plug-in from an earlier row or slot from affecting
            // this load.
            processor.clear (slot);
            processor.load (slot, *offered, {}, false, {});
            ASSERT_TRUE (loading::settle (processor));

            const auto view = loading::viewSlot (processor, slot);
            // A plug-in must load in the kind of slot whose picker lists it and be refused in the
            // other, so listing and loading agree.
            const bool offeredHere = slot < ChainProcessor::numLayers ? row.forSynthLayers : ! row.forSynthLayers;
            EXPECT_EQ (view.hosted != nullptr, offeredHere) << "slot " << slot << " says: " << view.message;
            processor.clear (slot);
        }
    }
}
