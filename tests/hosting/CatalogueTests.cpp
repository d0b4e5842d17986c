/*
 * Checks how the plug-in catalogue finds installed Audio Unit, VST3 and LV2 plug-ins, and when it
 * runs a separate scan helper for VST3 bundles. Each test builds bundles in its own
 * TemporaryFolder and points the catalogue's locations at it. It then checks which plug-ins are
 * listed and which cached answers are reused. The helpers below write bundle files and a shell
 * script that the catalogue runs as its scan helper. The script appends every bundle it is given
 * to scan.log, so counting log lines shows how often a bundle was examined. Tests that list more
 * than once rely on the cache file written by the earlier listing.
 */
#include "CatalogueTestSupport.h"
#include "hosting/PluginScanAnswer.h"
#include "hosting/VST3Listing.h"
#include "hosting/VST3ModuleInfo.h"
#include "rack/ChainProcessor.h"

#include <chrono>

using namespace catalogue;

namespace
{
    //==============================================================================
    /** A VST3 bundle with only a moduleinfo.json (no binary). */
    juce::File writeModuleInfoBundle (const juce::File& folder, const juce::String& bundleName, const juce::String& json)
    {
        // The bundle is only a folder holding Contents/Resources/moduleinfo.json, so anything
        // listed from it comes from the JSON alone.
        const auto bundle = folder.getChildFile (bundleName);
        const auto file = bundle.getChildFile ("Contents/Resources/moduleinfo.json");
        // createDirectory also makes the missing parents, so Contents and Resources are created in
        // one call, even inside a bundle that already exists.
        EXPECT_TRUE (file.getParentDirectory().createDirectory());
        EXPECT_TRUE (file.replaceWithText (json));
        return bundle;
    }

    // Builds one class entry of moduleinfo.json. subCategories is pasted in as raw JSON, so
    // callers pass either an array literal or a quoted string, as the Echo class does. The class
    // Vendor is empty, so a described plug-in's manufacturer must come from the Factory Info of
    // moduleInfo.
    juce::String moduleInfoClass (const juce::String& name, const juce::String& subCategories,
                                  const juce::String& cid = "ABCDEF019182FAEB4678747746786E31",
                                  const juce::String& category = "Audio Module Class")
    {
        return "{ \"CID\": \"" + cid + "\", \"Category\": \"" + category + "\", \"Name\": \"" + name
            + "\", \"Vendor\": \"\", \"Version\": \"2.1.0\", \"Sub Categories\": " + subCategories + " }";
    }

    // Wraps class entries into a whole moduleinfo.json, with the vendor under Factory Info.
    // Entries are joined verbatim, so a test can put any JSON value in the Classes array.
    juce::String moduleInfo (const juce::StringArray& classes, const juce::String& vendor = "Maker Inc")
    {
        return "{ \"Name\": \"Thing\", \"Version\": \"2.1.0\", \"Factory Info\": { \"Vendor\": \"" + vendor
            + "\", \"URL\": \"\", \"E-Mail\": \"\" }, \"Classes\": [ " + classes.joinIntoString (", ") + " ] }";
    }

    //==============================================================================
    /** An LV2 bundle of Turtle files only: enough to be listed and described. */
    juce::File writeTurtleBundle (const juce::File& folder, const juce::String& bundleName, const juce::String& uri,
                                  const juce::String& name, const juce::String& pluginClass)
    {
        // manifest.ttl names plugin.so but no binary is written; the LV2 tests show that the two
        // Turtle files are enough for the plug-in to be listed and described.
        const auto bundle = folder.getChildFile (bundleName);
        EXPECT_TRUE (bundle.createDirectory());

        // Both Turtle files use the same prefix block, so the manifest and the plugin description
        // can be parsed independently.
        const juce::String prefixes = "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                                      "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                                      "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
                                      "@prefix foaf: <http://xmlns.com/foaf/0.1/> .\n";

        // The manifest declares the plug-in's URI and points through rdfs:seeAlso at plugin.ttl,
        // which holds the name, class, maintainer and ports.
        EXPECT_TRUE (bundle.getChildFile ("manifest.ttl").replaceWithText (prefixes + "<" + uri + "> a lv2:Plugin ; lv2:binary <plugin.so> ; rdfs:seeAlso <plugin.ttl> .\n"));

        // clang-format off
        EXPECT_TRUE (bundle.getChildFile ("plugin.ttl").replaceWithText (
            prefixes + "<" + uri + "> a lv2:Plugin, lv2:" + pluginClass + " ;\n"
            "  doap:name \"" + name + "\" ;\n"
            "  doap:maintainer [ foaf:name \"Turtle Works\" ] ;\n"
            "  lv2:port [ a lv2:AudioPort, lv2:InputPort ; lv2:index 0 ; lv2:symbol \"in\" ; lv2:name \"In\" ] ,\n"
            "           [ a lv2:AudioPort, lv2:OutputPort ; lv2:index 1 ; lv2:symbol \"out\" ; lv2:name \"Out\" ] .\n"));
        // clang-format on

        return bundle;
    }

    /** Sets a bundle's files and folder back to one time, as an edit that the
        cache must not notice would. */
    void setTimes (const juce::File& bundle, juce::Time time)
    {
        // The iterator is recursive and covers files and folders, but not the bundle folder
        // itself, hence the separate call after the loop.
        for (const auto& entry : juce::RangedDirectoryIterator (bundle, true, "*", juce::File::findFilesAndDirectories))
            entry.getFile().setLastModificationTime (time);

        bundle.setLastModificationTime (time);
    }

    //==============================================================================
    /** A stand-in for vellix-plugin-scan: logs each bundle it is given, then
        answers with the bundle's answer.xml, hangs when the bundle holds a
        file "hang", or crashes when it holds "crash". With a file "linger" it
        answers but leaves a process behind that keeps its output open for
        a few seconds. */
    juce::File writeScriptedHelper (const TemporaryFolder& temp)
    {
        // The script is written with LF line endings and without a byte-order mark, so the shebang
        // line stays valid.
        const auto script = temp / "scripted-scan";
        // scan.log gets one line per helper launch; scanLog reads it back.
        const auto log = temp / "scan.log";
        // clang-format off
        EXPECT_TRUE (script.replaceWithText ("#!/bin/sh\n"
                                             "echo \"$1\" >> '" + log.getFullPathName() + "'\n"
                                             "[ -f \"$1/hang\" ] && exec sleep 60\n"
                                             "[ -f \"$1/linger\" ] && { sleep 5 & }\n"
                                             "[ -f \"$1/crash\" ] && kill -SEGV $$\n"
                                             "cat \"$1/answer.xml\" 2>/dev/null\n",
                                             false, false, "\n"));
        // clang-format on
        EXPECT_TRUE (script.setExecutePermission (true));
        // With "hang", exec replaces the shell with a 60 s sleep. With "linger", a background
        // sleep inherits the output pipe. With "crash", the shell sends SIGSEGV to itself.
        // Otherwise the bundle's answer.xml is printed, or nothing if it is absent.
        return script;
    }

    // Returns the bundles examined so far, one entry per helper launch. With no log yet the result
    // is empty.
    juce::StringArray scanLog (const TemporaryFolder& temp)
    {
        juce::StringArray lines;
        // trim and removeEmptyStrings drop the trailing newline, so a log of two launches gives
        // exactly two entries.
        lines.addLines ((temp / "scan.log").loadFileAsString().trim());
        lines.removeEmptyStrings();

        // Each path is cut to its last component, so a bundle in a subfolder, such as
        // vendor/Examined.vst3, is logged as Examined.vst3.
        for (auto& line : lines)
            line = juce::File (line).getFileName();

        return lines;
    }

    // Makes a VST3 bundle with an architecture folder but no moduleinfo.json, so only the helper
    // can describe it. The answer that the script prints is placed inside the bundle.
    juce::File writeHelperAnswer (const juce::File& vst3Folder, const juce::String& bundleName,
                                  const juce::String& pluginName, bool instrument)
    {
        const auto bundle = vst3Folder.getChildFile (bundleName);
        EXPECT_TRUE (bundle.getChildFile ("Contents/x86_64-linux").createDirectory());

        juce::OwnedArray<juce::PluginDescription> found;
        auto* description = found.add (new juce::PluginDescription());
        description->name = pluginName;
        description->pluginFormatName = "VST3";
        description->manufacturerName = "Script";
        description->fileOrIdentifier = bundle.getFullPathName();
        description->isInstrument = instrument;

        // PluginScanAnswer::write produces the same text a real helper answer has. The Cut test
        // strips its complete="1" mark to imitate an unfinished answer.
        EXPECT_TRUE (bundle.getChildFile ("answer.xml").replaceWithText (PluginScanAnswer::write (found)));
        return bundle;
    }

    // A new PluginCatalogue is made on every call, so whatever a second call reuses has to come
    // from the cache file or from process-wide listing state.
    std::vector<juce::PluginDescription> listInstalled (const PluginLocations& where, bool instruments)
    {
        return PluginCatalogue (where).listInstalled (instruments);
    }
}

//==============================================================================
TEST (Catalogue, LibraryFolderIsTheOnlySource)
{
    TemporaryFolder temp;
    ChainProcessor processor;
    // The processor searches only the temporary folders, not the machine's installed plug-ins.
    processor.pluginLocations = testLocations (temp);

    writeBundle (temp / "components-system", "System.component", infoPlist ({ component ("aumu", "Sys1", "Wxyz", "Sys: System Synth") }));
    writeModuleInfoBundle (temp / "vst3", "Other.vst3", moduleInfo ({ moduleInfoClass ("Other Synth", "[ \"Instrument\" ]") }));
    writeBundle (temp / "library", "Own.component", infoPlist ({ component ("aumu", "Own1", "Wxyz", "Lib: Library Synth") }));

    // The component name "Lib: Library Synth" is split at the colon into manufacturer and plug-in
    // name; true asks for instruments only.
    EXPECT_EQ (namesOf (processor.audioUnitCatalogue (temp / "library", true)), juce::StringArray ("Library Synth"));
    // With a usable library folder the standard folders are not consulted, even when the library
    // folder holds no plug-in of the requested kind.
    EXPECT_TRUE (processor.audioUnitCatalogue (temp / "library", false).empty());

    // Without it (missing, or a file) the other sources are used.
    (temp / "library.txt").replaceWithText ("x");

    // A missing folder, a plain file and a default juce::File all fall back to the standard
    // folders; their entries are merged and sorted by name.
    for (const auto& folder : { temp / "absent", temp / "library.txt", juce::File() })
        EXPECT_EQ (namesOf (processor.audioUnitCatalogue (folder, true)), juce::StringArray ("Other Synth", "System Synth"));
}

TEST (Catalogue, StandardFoldersMergeByIdentifier)
{
    TemporaryFolder temp;
    ChainProcessor processor;
    processor.pluginLocations = testLocations (temp);

    // The system folder comes first. Its One1 entry has a blank manufacturer before the colon.
    writeBundle (temp / "components-system", "Sys.component",
                 infoPlist ({ component ("aumu", "One1", "Wxyz", " : First Name"), // no manufacturer
                              component ("aumu", "Two2", "Wxyz", "Keep: Second"),
                              component ("aufx", "Fx01", "Wxyz", "Keep: Echo") }));
    // Same type, subtype and manufacturer codes as two system entries, so these are copies of the
    // same plug-ins.
    writeBundle (temp / "components-user", "User.component",
                 infoPlist ({ component ("aumu", "One1", "Wxyz", "Maker: Renamed"),
                              component ("aumu", "Two2", "Wxyz", "Other: Second Copy"),
                              component ("aumu", "Thr3", "Wxyz", "User: Third") }));

    const auto synths = processor.audioUnitCatalogue ({}, true);
    // The copies merge into one entry each. The system entry keeps its name, and only its blank
    // manufacturer is filled from the user copy ("Maker"). Two2 keeps "Keep" and "Second", not the
    // user copy's values.
    ASSERT_EQ (namesOf (synths), juce::StringArray ("First Name", "Second", "Third"));
    EXPECT_EQ (synths[0].manufacturerName, "Maker");
    EXPECT_EQ (synths[1].manufacturerName, "Keep");
    EXPECT_EQ (synths[2].manufacturerName, "User");

    // aufx is an effect type, so Echo appears only when effects are asked for.
    EXPECT_EQ (namesOf (processor.audioUnitCatalogue ({}, false)), juce::StringArray ("Echo"));
}

TEST (Catalogue, SortsNaturallyAndLeavesOutItsOwnNameAcrossFormats)
{
    TemporaryFolder temp;
    ChainProcessor processor;
    processor.pluginLocations = testLocations (temp);

    // A case-insensitive sort that compares digit runs as numbers orders "synth 2" before "Synth
    // 10", and "alpha" before "Beta".
    writeBundle (temp / "components-system", "A.component", infoPlist ({ component ("aumu", "S010", "Wxyz", "Synth 10"), component ("aumu", "Beta", "Wxyz", "Beta") }));
    // The second class carries the application's own name and has its own CID.
    writeModuleInfoBundle (temp / "vst3", "B.vst3", moduleInfo ({ moduleInfoClass ("synth 2", "[ \"Instrument\", \"Synth\" ]"), moduleInfoClass ("The VELLIX Bridge", "[ \"Instrument\" ]", "ABCDEF019182FAEB4678747746786E32") }));
    writeTurtleBundle (temp / "lv2", "alpha.lv2", "urn:vellix-test:alpha", "alpha", "InstrumentPlugin");
    // This LV2 plug-in also carries the application's own name, but in lower case.
    writeTurtleBundle (temp / "lv2", "own.lv2", "urn:vellix-test:own", "vellix inside", "InstrumentPlugin");

    // Both entries carrying the application's own name are left out, whatever their case, across
    // VST3 and LV2.
    EXPECT_EQ (namesOf (processor.audioUnitCatalogue ({}, true)), juce::StringArray ("alpha", "Beta", "synth 2", "Synth 10"));
}

//==============================================================================
TEST (CatalogueModuleInfo, DescribesAudioModuleClasses)
{
    // read works on the given text only; the bundle path is copied into fileOrIdentifier and need
    // not exist.
    const juce::File bundle ("/plugins/Thing.vst3");
    // Only Keys and Echo are usable. The others are a controller class, an empty CID, a CID with
    // non-hex characters, an empty name, a non-object entry and a non-string name.
    const auto json = moduleInfo ({
        // The component class ID JUCE gives a plug-in with codes Fxtw/Fxin.
        moduleInfoClass ("Keys", "[ \"Instrument\", \"Synth\" ]", "ABCDEF019182FAEB467874774678696E"),
        moduleInfoClass ("Echo", "\"Fx|Delay\"", "abcdef019182faeb4678747746786566"),
        moduleInfoClass ("Keys Controller", "[]", "ABCDEF011234FAEB4678747746786E31", "Component Controller Class"),
        moduleInfoClass ("No Id", "[ \"Fx\" ]", ""),
        moduleInfoClass ("Bad Id", "[ \"Fx\" ]", "ABCDEF019182FAEB4678747746786EZZ"),
        moduleInfoClass ("", "[ \"Fx\" ]"),
        "\"not a class\"",
        "{ \"Category\": \"Audio Module Class\", \"Name\": 42, \"CID\": \"ABCDEF019182FAEB4678747746786E31\" }",
    });

    // One unusable class does not void the file: read still returns a value holding the usable
    // classes, in file order.
    const auto described = VST3ModuleInfo::read (json, bundle);
    ASSERT_TRUE (described.has_value());
    ASSERT_EQ (namesOf (*described), juce::StringArray ("Keys", "Echo"));

    const auto& keys = (*described)[0];
    EXPECT_EQ (keys.pluginFormatName, "VST3");
    EXPECT_EQ (keys.fileOrIdentifier, bundle.getFullPathName());
    EXPECT_EQ (keys.manufacturerName, "Maker Inc");
    // An array of sub categories is joined with "|"; a plain string, as for Echo, is kept as
    // written.
    EXPECT_EQ (keys.category, "Instrument|Synth");
    EXPECT_EQ (keys.version, "2.1.0");
    // isInstrument follows the "Instrument" sub category.
    EXPECT_TRUE (keys.isInstrument);
    // What JUCE's VST3 format reported for that class when it examined the
    // built plug-in; loading matches the class by these.
    EXPECT_EQ ((juce::uint32) keys.uniqueId, 0x1d769561u);
    // Both identifiers are derived from the class's CID, not from its name.
    EXPECT_EQ ((juce::uint32) keys.deprecatedUid, 0xa0d61e02u);

    const auto& echo = (*described)[1];
    // Echo's CID is written in lower-case hex and is still accepted.
    EXPECT_EQ (echo.category, "Fx|Delay");
    EXPECT_FALSE (echo.isInstrument);
}

TEST (CatalogueModuleInfo, UnusableTextIsLeftToTheHelper)
{
    const juce::File bundle ("/plugins/Thing.vst3");

    // Each case must make read return no value, so the catalogue runs the helper on the bundle
    // instead of listing nothing.
    const std::pair<const char*, juce::String> cases[] = {
        // clang-format off
        { "empty",              "" },
        { "not JSON",           "Classes: none" },
        { "cut short",          moduleInfo ({ moduleInfoClass ("Keys", "[]") }).dropLastCharacters (3) },
        { "array at the top",   "[ { \"Classes\": [] } ]" },
        { "no classes",         "{ \"Name\": \"Thing\" }" },
        { "classes not a list", "{ \"Classes\": { \"Name\": \"Keys\" } }" },
        { "nesting too deep",   "{ \"Classes\": [], \"x\": " + juce::String::repeatedString ("[", 100000) + juce::String::repeatedString ("]", 100000) + " }" },
        // clang-format on
    };

    // SCOPED_TRACE names the failing case in the test output.
    for (const auto& [name, json] : cases)
    {
        SCOPED_TRACE (name);
        EXPECT_FALSE (VST3ModuleInfo::read (json, bundle).has_value());
    }

    // Brackets inside strings are text, not nesting.
    const auto bracketsInText = moduleInfo ({ moduleInfoClass (juce::String::repeatedString ("[", 200), "[ \"Fx\" ]") });
    // Only brackets outside strings count towards the depth limit that refuses the 100000-deep
    // case, so 200 of them inside a name are fine.
    EXPECT_TRUE (VST3ModuleInfo::read (bracketsInText, bundle).has_value());
}

//==============================================================================
TEST (CatalogueInstalled, VST3BundlesFromModuleInfoOrTheHelperWhoseAnswersAreCached)
{
    TemporaryFolder temp;
    auto where = testLocations (temp);
    where.scanHelper = writeScriptedHelper (temp);
    where.scanTimeoutMs = 1000;
    const auto vst3 = temp / "vst3";

    writeModuleInfoBundle (vst3, "Described.vst3", moduleInfo ({ moduleInfoClass ("Described Synth", "[ \"Instrument\" ]") }));
    // The bundle sits in a subfolder, so listing must look below the top of each VST3 folder.
    writeHelperAnswer (vst3, "vendor/Examined.vst3", "Examined Effect", false);
    const auto hang = writeHelperAnswer (vst3, "Hang.vst3", "Hang Effect", false);
    const auto crash = writeHelperAnswer (vst3, "Crash.vst3", "Crash Effect", false);
    hang.getChildFile ("hang").create();
    crash.getChildFile ("crash").create();
    // An answer without the closing mark, as a helper that died while writing leaves it.
    const auto cut = writeHelperAnswer (vst3, "Cut.vst3", "Cut Effect", false);
    // Without complete="1" the answer counts as cut short, and nothing from it is listed.
    cut.getChildFile ("answer.xml").replaceWithText (cut.getChildFile ("answer.xml").loadFileAsString().replace ("complete=\"1\"", ""));
    // Answers, but a process it started holds the answer's pipe a while longer.
    writeHelperAnswer (vst3, "Linger.vst3", "Linger Synth", true).getChildFile ("linger").create();
    // A broken moduleinfo.json: the helper examines the bundle instead.
    writeHelperAnswer (vst3, "BadInfo.vst3", "Bad Info Synth", true);
    // BadInfo.vst3 now holds both a broken moduleinfo.json and an answer.xml, so the helper's
    // answer is the only usable description.
    writeModuleInfoBundle (vst3, "BadInfo.vst3", "{ broken");

    const auto start = std::chrono::steady_clock::now();
    // Described Synth comes from moduleinfo.json and Linger Synth is read despite the lingering
    // process. The hanging, crashed and cut bundles give nothing, and Examined Effect is not an
    // instrument.
    EXPECT_EQ (sortedNames (listInstalled (where, true)), juce::StringArray ("Bad Info Synth", "Described Synth", "Linger Synth"));
    // Two examinations run at once, so one hanging bundle costs one time limit.
    EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::seconds (5));

    auto examined = scanLog (temp);
    examined.sort (false);
    // Every bundle without usable moduleinfo.json was examined once; Described.vst3 never reached
    // the helper. sort (false) is case-sensitive.
    EXPECT_EQ (examined, juce::StringArray ("BadInfo.vst3", "Crash.vst3", "Cut.vst3", "Examined.vst3", "Hang.vst3", "Linger.vst3"));

    // From the cache now: nothing is examined again, failures included.
    EXPECT_EQ (namesOf (listInstalled (where, false)), juce::StringArray ("Examined Effect"));
    // Still six log lines: the failed examinations were remembered as well as the answers.
    EXPECT_EQ (scanLog (temp).size(), 6);

    // A bundle that changed is examined again; the others still come from the cache.
    hang.getChildFile ("hang").deleteFile();
    // The marker is gone and the times move a minute ahead, so the bundle no longer matches its
    // cached entry.
    setTimes (hang, juce::Time::getCurrentTime() + juce::RelativeTime::minutes (1));
    const auto effects = namesOf (listInstalled (where, false));
    EXPECT_TRUE (effects.contains ("Hang Effect")) << effects.joinIntoString (", ");
    // Only the changed bundle was examined again.
    EXPECT_EQ (scanLog (temp).size(), 7);
}

TEST (CatalogueInstalled, ATimedOutBundleIsTriedAgainAtTheNextStartAndACrashedOneByAnotherVersion)
{
    TemporaryFolder temp;
    auto where = testLocations (temp);
    where.scanHelper = writeScriptedHelper (temp);
    writeHelperAnswer (temp / "vst3", "Crash.vst3", "Crash Effect", false).getChildFile ("crash").create();

    writeHelperAnswer (temp / "vst3", "Hang.vst3", "Hang Effect", false).getChildFile ("hang").create();

    // Runs one listing with an explicit version and run label, and saves the cache, so the next
    // row sees what this one recorded. The result is the number of plug-ins found, which stays 0
    // because both bundles fail.
    const auto listWith = [&] (const juce::String& version, const juce::String& run) {
        PluginDescriptionCache cache (where.cacheFile);
        std::vector<juce::PluginDescription> found;
        VST3Listing (where.vst3Folders, PluginScanClient (where.scanHelper, 500), version, run).list (cache, found);
        cache.save();
        return found.size();
    };

    // clang-format off
    const struct { const char* version; const char* run; const char* examined; } rows[] = {
        { "0.2.2", "first",  "Crash.vst3 Hang.vst3" },
        { "0.2.2", "first",  "" },                     // both remembered in this run
        { "0.2.2", "second", "Hang.vst3" },            // the next start tries the time-out again
        { "0.2.3", "second", "Crash.vst3 Hang.vst3" }, // a new version tries every failure again
        { "0.2.3", "second", "" },
    };
    // clang-format on

    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.version) + " in run " + row.run);
        // Log lines before this row are counted so that only this row's examinations are compared.
        const auto before = scanLog (temp).size();
        EXPECT_EQ (listWith (row.version, row.run), 0u);

        auto examined = scanLog (temp);
        examined.removeRange (0, before);
        examined.sort (false);
        // An empty expectation means the helper was not run at all in this row.
        EXPECT_EQ (examined.joinIntoString (" "), juce::String (row.examined));
    }
}

TEST (CatalogueInstalled, ARescanExaminesATimedOutBundleAgainAsARestartWould)
{
    TemporaryFolder temp;
    auto where = testLocations (temp);
    where.scanHelper = writeScriptedHelper (temp);
    where.scanTimeoutMs = 500;
    const auto hang = writeHelperAnswer (temp / "vst3", "Hang.vst3", "Hang Effect", false);
    hang.getChildFile ("hang").create();

    EXPECT_TRUE (listInstalled (where, false).empty());
    EXPECT_TRUE (listInstalled (where, false).empty());
    // The second listing reused the remembered time-out instead of running the helper again.
    EXPECT_EQ (scanLog (temp).size(), 1) << "remembered within the run";

    // The bundle is unchanged; whatever held it up has passed.
    hang.getChildFile ("hang").deleteFile();
    // startNewRun begins a new run, as a restart would, so remembered time-outs are no longer
    // honoured.
    VST3Listing::startNewRun();
    EXPECT_EQ (namesOf (listInstalled (where, false)), juce::StringArray ("Hang Effect"));
    // Exactly one more launch, which now answers.
    EXPECT_EQ (scanLog (temp).size(), 2);
}

TEST (CatalogueInstalled, AStoppedListingEndsAtOnceAndCachesNothingForTheBundleUnderWay)
{
    TemporaryFolder temp;
    auto where = testLocations (temp);
    where.scanHelper = writeScriptedHelper (temp);
    where.scanTimeoutMs = 60000;
    writeHelperAnswer (temp / "vst3", "Hang.vst3", "Hang Effect", false).getChildFile ("hang").create();
    writeModuleInfoBundle (temp / "vst3", "Described.vst3", moduleInfo ({ moduleInfoClass ("Described Synth", "[ \"Instrument\" ]") }));

    const auto start = std::chrono::steady_clock::now();
    // The stop request turns true half a second after the start.
    const auto stopSoon = [start] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds (500); };

    // What needed no helper is still listed.
    EXPECT_EQ (namesOf (PluginCatalogue (where, stopSoon).listInstalled()), juce::StringArray ("Described Synth"));
    // Well under the one-minute limit, so stopping cut the running examination short.
    EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::seconds (5));
    // The helper was started once, for the hanging bundle only.
    EXPECT_EQ (scanLog (temp), juce::StringArray ("Hang.vst3"));

    // Not taken for a bundle that hangs: the next listing examines it again.
    where.scanTimeoutMs = 500;
    EXPECT_EQ (namesOf (listInstalled (where, false)), juce::StringArray());
    // The interrupted examination left nothing cached, so this listing runs the helper on the
    // bundle again, and it times out.
    EXPECT_EQ (scanLog (temp), juce::StringArray ("Hang.vst3", "Hang.vst3"));
}

TEST (CatalogueInstalled, AStoppedListingDescribesNoLV2BundleAndCachesNone)
{
    TemporaryFolder temp;
    const auto where = testLocations (temp);
    writeTurtleBundle (temp / "lv2", "echo.lv2", "urn:vellix-test:echo", "Turtle Echo", "DelayPlugin");

    // A stop request that is already true gives an empty listing, even for a bundle that needs no
    // helper.
    EXPECT_TRUE (PluginCatalogue (where, [] { return true; }).listInstalled().empty());
    // Nothing was recorded for the bundle that was never described.
    EXPECT_FALSE (where.cacheFile.loadFileAsString().contains ("vellix-test:echo"));

    // A normal listing afterwards describes the bundle, since nothing stale was cached.
    EXPECT_EQ (namesOf (listInstalled (where, false)), juce::StringArray ("Turtle Echo"));
}

TEST (CatalogueInstalled, WithoutTheHelperNothingIsCachedForUnexaminedBundles)
{
    TemporaryFolder temp;
    // No scanHelper is set, so the bundle cannot be examined.
    auto where = testLocations (temp);
    writeHelperAnswer (temp / "vst3", "Examined.vst3", "Examined Synth", true);

    // Nothing is listed, and nothing is recorded for the bundle, as the last listing shows.
    EXPECT_TRUE (listInstalled (where, true).empty());

    // One that cannot be run is no better.
    const auto helper = writeScriptedHelper (temp);
    where.scanHelper = helper;
    // The helper now exists but cannot be executed.
    ASSERT_TRUE (helper.setExecutePermission (false));
    EXPECT_TRUE (listInstalled (where, true).empty());

    ASSERT_TRUE (helper.setExecutePermission (true));
    // With a working helper the bundle is examined, so neither earlier failure was cached.
    EXPECT_EQ (namesOf (listInstalled (where, true)), juce::StringArray ("Examined Synth"));
}

TEST (CatalogueInstalled, LV2FromTurtleFilesWithCache)
{
    TemporaryFolder temp;
    const auto where = testLocations (temp);
    const auto lv2 = temp / "lv2";
    const auto synth = writeTurtleBundle (lv2, "synth.lv2", "urn:vellix-test:synth", "Turtle Synth", "InstrumentPlugin");
    writeTurtleBundle (lv2, "echo.lv2", "urn:vellix-test:echo", "Turtle Echo", "DelayPlugin");
    // Folders without a manifest are no bundles.
    lv2.getChildFile ("notes").createDirectory();

    const auto synths = listInstalled (where, true);
    ASSERT_EQ (namesOf (synths), juce::StringArray ("Turtle Synth"));
    EXPECT_EQ (synths[0].pluginFormatName, "LV2");
    // An LV2 plug-in is identified by its URI, not by its bundle path.
    EXPECT_EQ (synths[0].fileOrIdentifier, "urn:vellix-test:synth");
    // The manufacturer is read from the maintainer's foaf:name.
    EXPECT_EQ (synths[0].manufacturerName, "Turtle Works");
    EXPECT_EQ (namesOf (listInstalled (where, false)), juce::StringArray ("Turtle Echo"));

    // An edit the modification times do not show is not seen: the cache answers.
    const auto then = juce::Time::getCurrentTime() - juce::RelativeTime::hours (1);
    setTimes (synth, then);
    // This listing caches the bundle together with the rewound times.
    listInstalled (where, true);
    synth.getChildFile ("plugin.ttl").replaceWithText (synth.getChildFile ("plugin.ttl").loadFileAsString().replace ("Turtle Synth", "Renamed Synth"));
    // Rewinding again after the edit makes every time match the cached entry.
    setTimes (synth, then);
    EXPECT_EQ (namesOf (listInstalled (where, true)), juce::StringArray ("Turtle Synth"));

    // Once they show it, the bundle is described again.
    synth.getChildFile ("plugin.ttl").setLastModificationTime (juce::Time::getCurrentTime());
    EXPECT_EQ (namesOf (listInstalled (where, true)), juce::StringArray ("Renamed Synth"));

    // A removed bundle leaves the listing and the cache.
    synth.deleteRecursively();
    EXPECT_TRUE (listInstalled (where, true).empty());
    // Removing the bundle also drops its cache entry.
    EXPECT_FALSE (where.cacheFile.loadFileAsString().contains ("vellix-test:synth"));
}

TEST (CatalogueInstalled, DamagedCacheIsIgnored)
{
    TemporaryFolder temp;
    const auto where = testLocations (temp);
    writeTurtleBundle (temp / "lv2", "echo.lv2", "urn:vellix-test:echo", "Turtle Echo", "DelayPlugin");
    const auto& cache = where.cacheFile;

    // The three cases are a truncated document, bytes that are not XML, and an unknown format
    // version.
    for (const juce::String& damage : { juce::String ("<PLUGINCATALOGUE version=\"1\"><BUNDLE key="), juce::String ("\x01\x02 garbage"),
                                        juce::String ("<PLUGINCATALOGUE version=\"999\"/>") })
    {
        // The cache's folder may not exist before the first listing has written the cache.
        ASSERT_TRUE (cache.getParentDirectory().createDirectory());
        cache.replaceWithText (damage);
        EXPECT_EQ (namesOf (listInstalled (where, false)), juce::StringArray ("Turtle Echo")) << damage;
        // After each listing the damaged file has been replaced by a readable catalogue.
        EXPECT_TRUE (juce::parseXMLIfTagMatches (cache, "PLUGINCATALOGUE") != nullptr);
    }
}

TEST (CatalogueSlots, EachSlotIsOfferedWhatItCanHold)
{
    struct Row
    {
        const char* what;
        bool isInstrument;
        int inputs, outputs;
        bool forSynthLayers;
    };

    // clang-format off
    const Row rows[] = {
        { "instrument",                     true,  0, 2, true  },
        { "instrument with audio input",    true,  2, 2, true  },
        { "stereo effect",                  false, 2, 2, false },
        { "mono effect",                    false, 1, 1, false },
        { "generator not called instrument", false, 0, 2, true  },
        { "effect of unknown channels",     false, 0, 0, false },
    };
    // clang-format on

    for (const auto& row : rows)
    {
        juce::PluginDescription description;
        description.isInstrument = row.isInstrument;
        description.numInputChannels = row.inputs;
        description.numOutputChannels = row.outputs;
        // A plug-in belongs in a synth layer when it is an instrument, or when it has outputs but
        // no inputs, like the generator. With zero inputs and zero outputs it is treated as an
        // effect.
        EXPECT_EQ (PluginCatalogue::isForSynthLayers (description), row.forSynthLayers) << row.what;
    }
}
