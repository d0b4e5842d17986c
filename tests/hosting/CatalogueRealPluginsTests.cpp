// The catalogue over real bundles: the project's fixture plug-ins, the
// bundles that crash or hang when examined, the real helper executable and
// the LV2 plug-ins that Debian installs (scripts/install-deps.sh with
// VELLIX_WITH_TEST_PLUGINS=1).

#include "CatalogueTestSupport.h"
#include "rack/ChainProcessor.h"

#include <chrono>
#include <cstdio>

using namespace catalogue;

namespace
{
    // Resolves a path against the parent of VELLIX_TEST_BINARY_DIR, where the fixture bundles are
    // built next to the test binary's folder.
    juce::File builtFolder (const char* path)
    {
        return juce::File (VELLIX_TEST_BINARY_DIR).getParentDirectory().getChildFile (path);
    }

    // The copy keeps the bundle's own name, so it lands at folder/Name.vst3, the path the tests
    // later expect as fileOrIdentifier; false when the copy fails.
    bool copyBundle (const juce::File& bundle, const juce::File& folder)
    {
        return bundle.copyDirectoryTo (folder.getChildFile (bundle.getFileName()));
    }

    // Builds a fresh PluginCatalogue for each call, so each listing starts from a new catalogue
    // object over the given locations.
    std::vector<juce::PluginDescription> listInstalled (const PluginLocations& where, bool instruments)
    {
        return PluginCatalogue (where).listInstalled (instruments);
    }

    // Uses the steady clock, so changes to the system time cannot skew the measurement;
    // duration<double> gives fractional seconds.
    double secondsSince (std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    }
}

// GTEST_SKIP returns from the test body, so the lines after the macro run only when the file
// exists; the text streamed after it, plus the missing path, forms the skip message.
#define SKIP_WITHOUT(file, what) \
    if (! (file).exists())       \
    GTEST_SKIP() << what << " not found at " << (file).getFullPathName().toStdString()

// Four bundles go into the temporary VST3 folder: the two fixture plug-ins, one that crashes and
// one that hangs when examined. With a 3000 ms helper timeout, the hang can cost about one
// timeout, so the first listing stays well under the 10 s bound.
TEST (CatalogueRealPlugins, FixturesListedAndMisbehavingBundlesLeftOut)
{
    const auto instrument = builtFolder ("fixtures/vst3/FixtureInstrument.vst3");
    const auto effect = builtFolder ("fixtures/vst3/FixtureEffect.vst3");
    SKIP_WITHOUT (helperExecutable(), "vellix-plugin-scan");
    SKIP_WITHOUT (scanFixtures(), "the scan fixtures");
    SKIP_WITHOUT (instrument, "the fixture plug-ins (tests/fixtures)");
    SKIP_WITHOUT (effect, "the fixture plug-ins (tests/fixtures)");

    TemporaryFolder temp;
    // testLocations gives empty folders and a helper path that does not exist, so the real helper
    // and a short timeout are set on top of it.
    auto where = testLocations (temp);
    where.scanHelper = helperExecutable();
    where.scanTimeoutMs = 3000;

    for (const auto& bundle : { instrument, effect, scanFixtures().getChildFile ("ScanCrash.vst3"), scanFixtures().getChildFile ("ScanHang.vst3") })
        ASSERT_TRUE (copyBundle (bundle, temp / "vst3")) << bundle.getFullPathName();

    ChainProcessor processor;
    processor.pluginLocations = where;
    const auto start = std::chrono::steady_clock::now();
    // The second argument picks the list: true for instruments, false for effects.
    const auto synths = processor.audioUnitCatalogue ({}, true);
    const auto elapsed = secondsSince (start);

    // The crashing and hanging bundles appear in neither list; only the fixtures survive.
    EXPECT_EQ (namesOf (synths), juce::StringArray ("Fixture Instrument"));
    EXPECT_EQ (namesOf (processor.audioUnitCatalogue ({}, false)), juce::StringArray ("Fixture Effect"));
    EXPECT_LT (elapsed, 10.0);

    ASSERT_EQ (synths.size(), 1u);
    EXPECT_EQ (synths[0].pluginFormatName, "VST3");
    EXPECT_EQ (synths[0].manufacturerName, "Fixture Works");
    // The description points at the copy in the temporary folder, not at the built bundle.
    EXPECT_EQ (synths[0].fileOrIdentifier, (temp / "vst3/FixtureInstrument.vst3").getFullPathName());

    // Both failures are cached: the next listing does not wait for the hang again.
    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ (namesOf (processor.audioUnitCatalogue ({}, true)), juce::StringArray ("Fixture Instrument"));
    EXPECT_LT (secondsSince (again), 1.0);

    // Returns nullptr when the file is missing or its root tag differs, which the assert catches.
    const auto cache = juce::parseXMLIfTagMatches (where.cacheFile, "PLUGINCATALOGUE");
    ASSERT_NE (cache, nullptr);
    int failures = 0;

    // getBoolAttribute yields false when the attribute is absent, so only bundles marked as failed
    // are counted.
    for (const auto* bundle : cache->getChildWithTagNameIterator ("BUNDLE"))
        failures += bundle->getBoolAttribute ("failed") ? 1 : 0;

    EXPECT_EQ (failures, 2);
}

// The fixture is first described by running the helper on it, then from a moduleinfo.json with no
// helper; the descriptions must match field by field.
TEST (CatalogueRealPlugins, ModuleInfoDescribesTheFixtureAsTheHelperDoes)
{
    const auto instrument = builtFolder ("fixtures/vst3/FixtureInstrument.vst3");
    SKIP_WITHOUT (helperExecutable(), "vellix-plugin-scan");
    SKIP_WITHOUT (instrument, "the fixture plug-ins (tests/fixtures)");

    TemporaryFolder temp;
    auto where = testLocations (temp);
    where.scanHelper = helperExecutable();
    where.vst3Folders = { instrument.getParentDirectory() };

    std::vector<juce::PluginDescription> examined;

    // Only the entry with the fixture's name is kept, in case other instruments are built in the
    // same folder.
    for (const auto& d : listInstalled (where, true))
        if (d.name == "Fixture Instrument")
            examined.push_back (d);

    ASSERT_EQ (examined.size(), 1u);

    // The same bundle with a moduleinfo.json: described from it, without the helper.
    ASSERT_TRUE (copyBundle (instrument, temp / "vst3"));
    const auto copy = temp / "vst3/FixtureInstrument.vst3";
    // moduleinfo.json sits in Contents/Resources, which the built bundle does not have, so it is
    // created first.
    ASSERT_TRUE (copy.getChildFile ("Contents/Resources").createDirectory());
    ASSERT_TRUE (copy.getChildFile ("Contents/Resources/moduleinfo.json").replaceWithText (R"({
        "Name": "FixtureInstrument", "Version": "1.0.0",
        "Factory Info": { "Vendor": "Fixture Works", "URL": "", "E-Mail": "", "Flags": { "Unicode": true } },
        "Classes": [
            { "CID": "ABCDEF019182FAEB467874774678696E", "Category": "Audio Module Class", "Name": "Fixture Instrument",
              "Vendor": "Fixture Works", "Version": "1.0.0", "SDKVersion": "VST 3.7", "Sub Categories": [ "Instrument", "Synth" ] },
            { "CID": "ABCDEF011234ABCD467874774678696E", "Category": "Component Controller Class", "Name": "Fixture Instrument" }
        ] })"));

    where.vst3Folders = { temp / "vst3" };
    where.scanHelper = temp / "no-helper";
    // The helper path now names nothing, so this description can only come from moduleinfo.json.
    const auto described = listInstalled (where, true);
    ASSERT_EQ (namesOf (described), juce::StringArray ("Fixture Instrument"));

    const auto& fromInfo = described[0];
    const auto& fromHelper = examined[0];
    EXPECT_EQ (fromInfo.uniqueId, fromHelper.uniqueId);
    EXPECT_EQ (fromInfo.deprecatedUid, fromHelper.deprecatedUid);
    EXPECT_EQ (fromInfo.category, fromHelper.category);
    EXPECT_EQ (fromInfo.manufacturerName, fromHelper.manufacturerName);
    EXPECT_EQ (fromInfo.isInstrument, fromHelper.isInstrument);

    // And JUCE's VST3 format finds the plug-in from that description.
    juce::VST3PluginFormat format;
    juce::String error;
    // A non-null instance shows the description's identifier locates the plug-in; the format's
    // error text is printed on failure.
    EXPECT_NE (format.createInstanceFromDescription (fromInfo, 44100.0, 512, error), nullptr) << error;
}

TEST (CatalogueRealPlugins, InstalledLV2sInTheRightList)
{
    SKIP_WITHOUT (juce::File ("/usr/lib/lv2/mda.lv2"), "mda-lv2 (scripts/install-deps.sh with VELLIX_WITH_TEST_PLUGINS=1)");

    TemporaryFolder temp;
    auto where = testLocations (temp);
    where.lv2Folders = PluginLocations::standard().lv2Folders;

    const auto fixtures = builtFolder ("fixtures/lv2");

    // The LV2 fixtures are added only when they were built.
    if (fixtures.isDirectory())
        where.lv2Folders.add (fixtures);

    ChainProcessor processor;
    processor.pluginLocations = where;
    const auto synths = processor.audioUnitCatalogue ({}, true);
    const auto effects = processor.audioUnitCatalogue ({}, false);

    // Each plug-in must be in exactly one list: the synth among instruments, the delay among
    // effects.
    EXPECT_NE (findByName (synths, "MDA JX10"), nullptr);
    EXPECT_EQ (findByName (effects, "MDA JX10"), nullptr);
    EXPECT_NE (findByName (effects, "MDA Delay"), nullptr);
    EXPECT_EQ (findByName (synths, "MDA Delay"), nullptr);

    if (const auto* jx10 = findByName (synths, "MDA JX10"))
    {
        EXPECT_EQ (jx10->pluginFormatName, "LV2");
        EXPECT_EQ (jx10->fileOrIdentifier, "http://drobilla.net/plugins/mda/JX10");
    }

    if (fixtures.isDirectory())
    {
        EXPECT_NE (findByName (synths, "Fixture Instrument"), nullptr);
        EXPECT_NE (findByName (effects, "Fixture Effect"), nullptr);
    }

    // Each list must be in natural, case-insensitive name order; every adjacent pair is checked
    // and a failure names the later entry.
    for (const auto* list : { &synths, &effects })
        for (size_t i = 1; i < list->size(); ++i)
            EXPECT_LE ((*list)[i - 1].name.compareNatural ((*list)[i].name, false), 0) << (*list)[i].name;
}

TEST (CatalogueRealPlugins, StandardLV2FoldersAreJucesDefaults)
{
    const auto defaults = juce::LV2PluginFormat().getDefaultLocationsToSearch();
    juce::Array<juce::File> expected;

    // Copies the search path into an Array so the comparison covers both the folders and their
    // order.
    for (int i = 0; i < defaults.getNumPaths(); ++i)
        expected.add (defaults[i]);

    EXPECT_EQ (PluginLocations::standard().lv2Folders, expected);
}

// Prints how long building both catalogues takes over the installed plug-ins,
// first with an empty cache, then with the cache it left.
TEST (CatalogueRealPluginsSlow, BothCataloguesColdAndWarm)
{
    // Both runs share one processor and one cache file, so the second run reads what the first one
    // wrote.
    SKIP_WITHOUT (juce::File ("/usr/lib/lv2/mda.lv2"), "mda-lv2 (scripts/install-deps.sh with VELLIX_WITH_TEST_PLUGINS=1)");

    TemporaryFolder temp;
    // Standard folders, but a cache in the temporary folder, so the first run starts cold and the
    // standard cache file is left untouched.
    auto where = PluginLocations::standard();
    where.cacheFile = testLocations (temp).cacheFile;
    where.scanHelper = helperExecutable();

    ChainProcessor processor;
    processor.pluginLocations = where;
    double seconds[2] {};
    // counts[run][0] holds instruments and counts[run][1] effects; seconds[run] times both
    // listings together.
    size_t counts[2][2] {};

    for (int run = 0; run < 2; ++run)
    {
        const auto start = std::chrono::steady_clock::now();
        counts[run][0] = processor.audioUnitCatalogue ({}, true).size();
        counts[run][1] = processor.audioUnitCatalogue ({}, false).size();
        seconds[run] = secondsSince (start);
    }

    // Prints the warm counts; the checks below require the cold counts to match them.
    std::printf ("both catalogues: cold %.3f s, warm %.3f s; %zu instruments, %zu effects\n",
                 seconds[0], seconds[1], counts[1][0], counts[1][1]);
    // RecordProperty writes the timings, with three decimals, into the test report.
    RecordProperty ("coldSeconds", juce::String (seconds[0], 3).toStdString());
    RecordProperty ("warmSeconds", juce::String (seconds[1], 3).toStdString());

    EXPECT_EQ (counts[0][0], counts[1][0]);
    EXPECT_EQ (counts[0][1], counts[1][1]);
    EXPECT_GT (counts[1][0], 0u);
    EXPECT_GT (counts[1][1], 0u);
    // A warm build of both catalogues must take under one second.
    EXPECT_LT (seconds[1], 1.0);
}
