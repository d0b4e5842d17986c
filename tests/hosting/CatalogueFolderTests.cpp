/*
 * Tests for readAudioUnitFolder, which searches a folder tree for .component bundles, reads each
 * bundle's Info.plist, XML or binary, and turns the entries of its AudioComponents array into
 * plug-in descriptions for either the instrument list or the effect list. Each test builds bundles
 * in a TemporaryFolder with the support helpers (writeBundle, infoPlist, component, dict, arr,
 * str, num) and compares the lists that come back. Together they pin down how names are split,
 * which type and code combinations are accepted, which bundles are skipped whole, how deep and
 * through which links the search goes, and how the list is sorted and kept free of duplicate
 * identifiers.
 */
#include "CatalogueTestSupport.h"
#include "hosting/AUFolderCatalogue.h"

using namespace catalogue;

// Both plist encodings must yield the same descriptions, so the whole check runs once for each.
TEST (CatalogueFolder, DescriptionsFromXmlAndBinaryInfoPlists)
{
    for (const bool binary : { false, true })
    {
        SCOPED_TRACE (binary ? "binary" : "XML");
        TemporaryFolder temp;
        // One bundle holds an instrument (aumu) and an effect (aufx), so each list should get
        // exactly one of them.
        writeBundle (temp.folder, "Acme.component",
                     infoPlist ({ component ("aumu", "Abcd", "Wxyz", "Acme: Big Synth"),
                                  component ("aufx", "Efct", "Wxyz", "Acme: Room") }),
                     binary);

        // Asking for instruments leaves the aufx entry out.
        const auto synths = readAudioUnitFolder (temp.folder, true);
        ASSERT_EQ (synths.size(), 1u);
        const auto& synth = synths[0];
        // "Acme: Big Synth" is split at the colon: the part before it becomes the manufacturer and
        // the trimmed part after it becomes both the name and the descriptive name.
        EXPECT_EQ (synth.name, "Big Synth");
        EXPECT_EQ (synth.descriptiveName, "Big Synth");
        EXPECT_EQ (synth.manufacturerName, "Acme");
        EXPECT_EQ (synth.pluginFormatName, "AudioUnit");
        // The identifier is "AudioUnit:" followed by Synths or Effects, then the type, subtype and
        // manufacturer codes joined by commas, in that order.
        EXPECT_EQ (synth.fileOrIdentifier, "AudioUnit:Synths/aumu,Abcd,Wxyz");
        EXPECT_TRUE (synth.isInstrument);
        // An instrument is described with no inputs and two outputs.
        EXPECT_EQ (synth.numInputChannels, 0);
        EXPECT_EQ (synth.numOutputChannels, 2);
        // Category, version and uniqueId are not taken from the plist, so they stay empty or zero.
        EXPECT_TRUE (synth.category.isEmpty());
        EXPECT_TRUE (synth.version.isEmpty());
        EXPECT_EQ (synth.uniqueId, 0);

        const auto effects = readAudioUnitFolder (temp.folder, false);
        ASSERT_EQ (effects.size(), 1u);
        EXPECT_EQ (effects[0].name, "Room");
        EXPECT_EQ (effects[0].fileOrIdentifier, "AudioUnit:Effects/aufx,Efct,Wxyz");
        EXPECT_FALSE (effects[0].isInstrument);
        // An effect is described with two inputs.
        EXPECT_EQ (effects[0].numInputChannels, 2);
    }
}

// Each case holds one component in one bundle. The two identifier columns say which list, if any,
// it belongs to, and a null in both means it is rejected outright.
TEST (CatalogueFolder, WhichComponentsAreListed)
{
    struct Case
    {
        const char* name;
        Node component;
        const char* instrument; // identifier in the instrument list, or null
        const char* effect;     // identifier in the effect list, or null
        const char* listedName;
        const char* manufacturer;
    };

    // Builds the component dictionary from ready-made nodes, so the codes can be integers rather
    // than strings.
    auto withCodes = [] (Node type, Node subtype, Node manufacturer, const char* name) {
        return dict ({ { "type", type }, { "subtype", subtype }, { "manufacturer", manufacturer }, { "name", str (name) } });
    };

    // With no colon the manufacturer name falls back to the manufacturer code. aumf counts as an
    // effect, while aumi and augn are listed nowhere. Type codes are compared case for case.
    // Subtype and manufacturer codes must be four characters long. Integer codes are read as four
    // characters, high byte first, as the expected identifier shows, so an integer holding a zero
    // byte is rejected. Names that are empty, or blank after the colon, are rejected too.
    const Case cases[] = {
        // clang-format off
        { "name without colon",     component ("aumu", "Abcd", "Wxyz", "Big Synth"),   "AudioUnit:Synths/aumu,Abcd,Wxyz", nullptr, "Big Synth", "Wxyz" },
        { "split at first colon",   component ("aumu", "Abcd", "Wxyz", "A: B: C"),     "AudioUnit:Synths/aumu,Abcd,Wxyz", nullptr, "B: C", "A" },
        { "empty maker before colon", component ("aumu", "Abcd", "Wxyz", " : Solo"),   "AudioUnit:Synths/aumu,Abcd,Wxyz", nullptr, "Solo", "" },
        { "music effect",           component ("aumf", "Abcd", "Wxyz", "X: Gate"),     nullptr, "AudioUnit:Effects/aumf,Abcd,Wxyz", "Gate", "X" },
        { "integer codes",          withCodes (num (1635085685), num (0x41626364), num (0x5778797a), "Int: Synth"),
                                    "AudioUnit:Synths/aumu,Abcd,Wxyz", nullptr, "Synth", "Int" },
        { "MIDI processor",         component ("aumi", "Abcd", "Wxyz", "X: Arp"),      nullptr, nullptr, nullptr, nullptr },
        { "generator",              component ("augn", "Abcd", "Wxyz", "X: Tone"),     nullptr, nullptr, nullptr, nullptr },
        { "type with other case",   component ("AUMU", "Abcd", "Wxyz", "X: Loud"),     nullptr, nullptr, nullptr, nullptr },
        { "3-character subtype",    component ("aumu", "Abc", "Wxyz", "X: Short"),     nullptr, nullptr, nullptr, nullptr },
        { "5-character subtype",    component ("aufx", "Abcde", "Wxyz", "X: Long"),    nullptr, nullptr, nullptr, nullptr },
        { "5-character maker",      component ("aumu", "Abcd", "Wxyza", "X: Long"),    nullptr, nullptr, nullptr, nullptr },
        { "integer with zero byte", withCodes (str ("aumu"), num (0x41620064), str ("Wxyz"), "X: Zero"), nullptr, nullptr, nullptr, nullptr },
        { "empty name",             component ("aumu", "Abcd", "Wxyz", ""),            nullptr, nullptr, nullptr, nullptr },
        { "empty after colon",      component ("aumu", "Abcd", "Wxyz", "Maker:  "),    nullptr, nullptr, nullptr, nullptr },
        { "own name in any case",   component ("aumu", "Abcd", "Wxyz", "X: my Vellix layer"), nullptr, nullptr, nullptr, nullptr },
        { "not a dictionary",       str ("aumu"),                                      nullptr, nullptr, nullptr, nullptr },
        { "codes missing",          dict ({ { "name", str ("X: Bare") } }),            nullptr, nullptr, nullptr, nullptr },
        // clang-format on
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TemporaryFolder temp;
        writeBundle (temp.folder, "One.component", infoPlist ({ c.component }));

        // Every case is checked against both lists, which also proves that no component turns up
        // in both.
        for (const bool instruments : { true, false })
        {
            const auto expected = instruments ? c.instrument : c.effect;
            const auto list = readAudioUnitFolder (temp.folder, instruments);

            // A null expectation means the list must be empty, and the names that slipped through
            // are printed.
            if (expected == nullptr)
            {
                EXPECT_TRUE (list.empty()) << (instruments ? "instruments: " : "effects: ") << namesOf (list).joinIntoString (", ");
                continue;
            }

            ASSERT_EQ (list.size(), 1u);
            EXPECT_EQ (list[0].fileOrIdentifier, expected);
            EXPECT_EQ (list[0].name, c.listedName);
            EXPECT_EQ (list[0].manufacturerName, c.manufacturer);
        }
    }
}

// Bundles that should be skipped whole: one carrying this program's own bundle identifier (even
// though its component is valid), one whose AudioComponents is not an array, one whose root is an
// array, one with a truncated XML plist, and one with no Info.plist at all. The Fine bundle is
// still found, so one bad bundle does not end the search.
TEST (CatalogueFolder, BundlesThatAreSkippedWhole)
{
    TemporaryFolder temp;
    writeBundle (temp.folder, "Self.component", infoPlist ({ component ("aumu", "Self", "Vlx1", "Us: Layer") }, vellixBundleIdentifier));
    writeBundle (temp.folder, "NoArray.component", dict ({ { "AudioComponents", component ("aumu", "Abcd", "Wxyz", "X: Y") } }));
    writeBundle (temp.folder, "ArrayRoot.component", arr ({ component ("aumu", "Abcd", "Wxyz", "X: Y") }));
    (temp / "Broken.component/Contents").createDirectory();
    (temp / "Broken.component/Contents/Info.plist").replaceWithText ("<plist><dict><key>AudioComponents</key>");
    (temp / "Empty.component").createDirectory();
    writeBundle (temp.folder, "Fine.component", infoPlist ({ component ("aumu", "Fine", "Wxyz", "X: Fine") }));

    // Only the instrument list is checked, and only Fine survives.
    EXPECT_EQ (namesOf (readAudioUnitFolder (temp.folder, true)), juce::StringArray ("Fine"));
}

// The bundle at depth 7 is the only one left out, so the search reaches bundles up to six folders
// below the root.
TEST (CatalogueFolder, SearchesSevenLevelsIncludingHiddenFolders)
{
    TemporaryFolder temp;

    // Places a bundle below the given number of nested folders. The third of those folders is
    // hidden, so any bundle at depth 3 or more sits inside a hidden folder.
    auto bundleAtDepth = [&] (int folders, const juce::String& name) {
        auto folder = temp / "depth";

        for (int i = 0; i < folders; ++i)
            folder = folder.getChildFile (i == 2 ? ".hidden" : "level" + juce::String (i));

        // The subtype is the name padded with x to four characters ("Top" becomes "Topx"), so that
        // it passes the four-character check.
        writeBundle (folder, name + ".component", infoPlist ({ component ("aumu", (name + "xxxx").substring (0, 4).toStdString(), "Wxyz", name.toStdString()) }));
    };

    bundleAtDepth (0, "Top");
    bundleAtDepth (3, "Hid");
    bundleAtDepth (6, "Six");
    bundleAtDepth (7, "Sev");

    // Hid is found even though it sits inside .hidden, and Sev, seven folders down, is not.
    EXPECT_EQ (namesOf (readAudioUnitFolder (temp / "depth", true)), juce::StringArray ("Hid", "Six", "Top"));

    // A bundle is never searched further.
    writeBundle (temp / "depth/Top.component", "Inner.component", infoPlist ({ component ("aumu", "Innr", "Wxyz", "Inner") }));
    // A bundle found inside another bundle's folder is not listed, so the list is unchanged.
    EXPECT_EQ (namesOf (readAudioUnitFolder (temp / "depth", true)), juce::StringArray ("Hid", "Six", "Top"));
}

TEST (CatalogueFolder, SymbolicLinks)
{
    TemporaryFolder temp;
    const auto root = temp / "root";
    const auto elsewhere = temp / "elsewhere";
    // writeBundle returns the bundle's folder, which the links below point to.
    const auto synth = writeBundle (root, "Synth.component", infoPlist ({ component ("aumu", "Syn1", "Wxyz", "Acme: Synth") }));
    const auto outside = writeBundle (elsewhere, "Outside.component", infoPlist ({ component ("aumu", "Out1", "Wxyz", "Acme: Outside") }));

    ASSERT_TRUE (root.getChildFile ("sub").createDirectory());

    // A link to a bundle inside the folder: the same component, listed once.
    ASSERT_TRUE (synth.createSymbolicLink (root.getChildFile ("Alias.component"), true));
    // A link to a bundle outside: read.
    ASSERT_TRUE (outside.createSymbolicLink (root.getChildFile ("sub/Linked.component"), true));
    // A link to another folder: not followed, even to find bundles there.
    ASSERT_TRUE (elsewhere.createSymbolicLink (root.getChildFile ("FolderLink"), true));
    // Links that loop back up the tree.
    ASSERT_TRUE (root.createSymbolicLink (root.getChildFile ("sub/loop"), true));
    // A link back up to the root, once as a plain folder and once under a bundle name, must
    // neither hang the search nor add entries.
    ASSERT_TRUE (root.createSymbolicLink (root.getChildFile ("sub/Loop.component"), true));
    // A dangling link.
    ASSERT_TRUE ((temp / "gone.component").createSymbolicLink (root.getChildFile ("Dangling.component"), true));

    const auto list = readAudioUnitFolder (root, true);
    // Alias adds no second Synth, FolderLink and both loops add nothing, and the dangling link is
    // skipped. Only the linked bundle from outside is added.
    EXPECT_EQ (namesOf (list), juce::StringArray ("Outside", "Synth"));
}

// Sorting ignores case and compares numbers by value, so "synth 2" comes before "Synth 10".
TEST (CatalogueFolder, SortedNaturallyWithoutDuplicateIdentifiers)
{
    TemporaryFolder temp;
    writeBundle (temp.folder, "A.component", infoPlist ({ component ("aumu", "S010", "Wxyz", "Synth 10"), component ("aumu", "s002", "Wxyz", "synth 2"), component ("aumu", "Beta", "Wxyz", "Beta"), component ("aumu", "alph", "Wxyz", "alpha") }));
    // Same identifier as "Beta" under another name, in two more bundles: the
    // entry that comes first by name survives.
    writeBundle (temp.folder, "B.component", infoPlist ({ component ("aumu", "Beta", "Wxyz", "Zed copy") }));
    // The three entries with the Beta identifier ("Beta", "Zed copy" and "Able copy") collapse to
    // "Able copy", the first of them by name.
    writeBundle (temp.folder, "C.component", infoPlist ({ component ("aumu", "Beta", "Wxyz", "Able copy") }));
    // Same codes but a different case: a different identifier.
    writeBundle (temp.folder, "D.component", infoPlist ({ component ("aumu", "BETA", "Wxyz", "Loud") }));

    const auto list = readAudioUnitFolder (temp.folder, true);
    // "Loud" stays, since BETA differs from Beta only in case and that makes it a separate
    // identifier.
    EXPECT_EQ (namesOf (list), juce::StringArray ("Able copy", "alpha", "Loud", "synth 2", "Synth 10"));
}

TEST (CatalogueFolder, NotADirectoryListsNothing)
{
    TemporaryFolder temp;
    const auto file = temp / "file.component";
    file.replaceWithText ("not a folder");

    // A plain file named like a bundle gives an empty list.
    EXPECT_TRUE (readAudioUnitFolder (file, true).empty());
    // A path that does not exist gives an empty list.
    EXPECT_TRUE (readAudioUnitFolder (temp / "absent", false).empty());
    // A default-constructed File gives an empty list.
    EXPECT_TRUE (readAudioUnitFolder ({}, true).empty());
}
