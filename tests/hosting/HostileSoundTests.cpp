// Sounds from elsewhere: plug-in files outside the plug-in folders are never
// opened, plug-in states that would break a format's reader never reach it;
// the rack keeps what the sound stored and says why.

#include "LoadingTestSupport.h"
#include "hosting/PluginStateCheck.h"
#include "hosting/PluginTrust.h"
#include "hosting/UntrustedText.h"

#include <dlfcn.h>
#include <unistd.h>

using namespace loading;

namespace
{
    /** A temporary tree with a plug-in folder the rack trusts and a folder
        beside it that it does not. */
    struct Tree
    {
        // Runs once per test, and the destructor undoes the approvals-file switch, so each test
        // starts with a fresh, empty approvals record.
        Tree()
        {
            // The three folders must exist before the checks run, because some test paths resolve
            // links into them and the bundles are created inside them.
            root.createDirectory();
            installed.createDirectory();
            outside.createDirectory();
            // Only `installed` is registered as a plug-in folder, so every bundle under `outside`
            // is refused unless it is approved.
            PluginTrust::addPluginFolder (installed);
            // Points the approvals record at a file inside the temporary tree, so approvals made
            // by a test never reach the record that was in use before.
            PluginTrust::setApprovalsFile (root.getChildFile ("approved.txt"));
        }

        ~Tree()
        {
            // Puts back the approvals file captured in `previousApprovals` before the tree, and
            // the file inside it, is deleted.
            PluginTrust::setApprovalsFile (previousApprovals);
            root.deleteRecursively();
        }

        // Makes a directory shaped like a Linux VST3 bundle, with `Contents/x86_64-linux` inside
        // it, and returns the bundle folder.
        juce::File bundle (const juce::File& folder, const juce::String& name) const
        {
            auto file = folder.getChildFile (name);
            // `createDirectory` on the nested path also creates the bundle folder itself.
            file.getChildFile ("Contents/x86_64-linux").createDirectory();
            return file;
        }

        void link (const juce::File& at, const juce::File& target) const
        {
            // `symlink` takes the destination first and the new link's path second, so `at`
            // becomes a link that leads to `target`.
            ASSERT_EQ (::symlink (target.getFullPathName().toRawUTF8(), at.getFullPathName().toRawUTF8()), 0);
        }

        // Members are initialised before the constructor body runs, so this captures the approvals
        // file in effect before the constructor replaces it.
        juce::File previousApprovals = PluginTrust::approvalsFile();
        // A name that does not exist yet keeps separate or leftover runs from sharing a tree.
        // `installed` and `outside` are declared after `root`, so they are built from it once it
        // is set.
        juce::File root = juce::File::getSpecialLocation (juce::File::tempDirectory)
                              .getNonexistentChildFile ("vellix-trust", {}, false);
        juce::File installed = root.getChildFile ("installed");
        juce::File outside = root.getChildFile ("outside");
    };

    // Only the format name and identifier matter to the trust checks; the name and instrument flag
    // just make a complete description.
    juce::PluginDescription described (const juce::String& format, const juce::String& identifier)
    {
        juce::PluginDescription d;
        d.name = "Somebody's plug-in";
        d.pluginFormatName = format;
        d.fileOrIdentifier = identifier;
        d.isInstrument = true;
        return d;
    }

    /** Copies a built fixture bundle to a folder; the copy's code is the
        "foreign" code a sound must not make the rack load. */
    juce::File copyFixture (const juce::String& product, const juce::File& folder)
    {
        const auto copy = folder.getChildFile (product + ".vst3");
        // EXPECT rather than ASSERT, so a missing fixture is reported and the path is still
        // returned for the caller's own checks.
        EXPECT_TRUE (fixtureVst3 (product).copyDirectoryTo (copy)) << "fixture not built: " << product;
        return copy;
    }

    juce::File libraryOf (const juce::File& bundle)
    {
        // For example, `.../outside/Chosen.vst3` gives
        // `.../outside/Chosen.vst3/Contents/x86_64-linux/Chosen.so`.
        return bundle.getChildFile ("Contents/x86_64-linux/" + bundle.getFileNameWithoutExtension() + ".so");
    }

    bool isLoadedInThisProcess (const juce::File& library)
    {
        // `RTLD_NOLOAD` only returns a handle if the library is already mapped in this process; it
        // never loads it, so asking cannot change the answer.
        auto* handle = dlopen (library.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_NOLOAD);

        if (handle == nullptr)
            return false;

        // A successful `dlopen` adds a reference, and this call releases it again.
        dlclose (handle);
        return true;
    }

    juce::MemoryBlock pngPreview()
    {
        // A cleared 6 by 4 image with one orange pixel. The PNG bytes serve as an opaque preview
        // blob that must come back byte for byte.
        juce::Image image (juce::Image::RGB, 6, 4, true);
        image.setPixelAt (2, 1, juce::Colours::orange);
        juce::MemoryOutputStream png;
        juce::PNGImageFormat().writeImageToStream (image, png);
        return png.getMemoryBlock();
    }

    /** An empty rack's state with the given slots filled in, as a sound file
        from another machine would hold it. */
    struct StoredSlot
    {
        // Matched against the `index` attribute of the rack's `SLOT` elements.
        int index;
        juce::PluginDescription description;
        // The state is always written, even when empty; the preview is written only when it is
        // non-empty.
        juce::MemoryBlock state, preview;
    };

    juce::MemoryBlock soundWith (const std::vector<StoredSlot>& stored)
    {
        // Starts from the state an empty rack writes, so the element layout is exactly what the
        // rack itself produces and reads back.
        ChainProcessor empty;
        juce::MemoryBlock bytes;
        empty.getStateInformation (bytes);
        // The result is used without a null check; it relies on the rack's own state always
        // parsing.
        auto xml = juce::AudioProcessor::getXmlFromBinary (bytes.getData(), (int) bytes.getSize());

        // An entry whose index matches no `SLOT` element adds nothing to the sound.
        for (const auto& entry : stored)
        {
            for (auto* slot : xml->getChildWithTagNameIterator ("SLOT"))
            {
                if (slot->getIntAttribute ("index") != entry.index)
                    continue;

                // `createXml` returns an owning pointer; `release` hands that ownership to the
                // slot element.
                slot->addChildElement (entry.description.createXml().release());
                // The bytes are stored as base64 text, so arbitrary binary state survives the XML.
                slot->createNewChildElement ("STATE")->addTextElement (entry.state.toBase64Encoding());

                if (! entry.preview.isEmpty())
                    slot->createNewChildElement ("PREVIEW")->addTextElement (entry.preview.toBase64Encoding());
            }
        }

        juce::MemoryBlock sound;
        // Wraps the edited tree back into the binary form that `setStateInformation` takes.
        juce::AudioProcessor::copyXmlToBinary (*xml, sound);
        return sound;
    }
}

//==============================================================================
TEST (PluginTrustPaths, OnlyBundlesInsideThePlugInFoldersOrApprovedOnesMayBeOpened)
{
    Tree tree;
    const auto inside = tree.bundle (tree.installed, "Good.vst3");
    const auto foreign = tree.bundle (tree.outside, "Evil.vst3");
    const auto installedPath = tree.installed.getFullPathName();
    const auto outsidePath = tree.outside.getFullPathName();

    // A link the folder's owner placed among the plug-ins counts as installed;
    // a link outside that leads in is judged by where it leads.
    tree.link (tree.installed.getChildFile ("Linked.vst3"), foreign);
    // This link lies outside the plug-in folder but leads into it, so paths through it are judged
    // by the installed folder they resolve to.
    tree.link (tree.outside.getChildFile ("IntoFolder"), tree.installed);
    // `Escape` leads to the tree's root, so `Escape/outside/Evil.vst3` resolves into the untrusted
    // folder.
    tree.link (tree.outside.getChildFile ("Escape"), tree.root);

    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    // Gives a `~/` form of the foreign bundle's path. If the temporary folder is not under home,
    // this path contains `..` parts, and it must be refused either way.
    const auto homeRelative = "~/" + tree.outside.getChildFile ("Evil.vst3").getRelativePathFrom (home);

    struct Case
    {
        const char* name;
        juce::String format, identifier;
        bool allowed;
    };
    // Each case states whether the identifier may be opened. "Installed but missing" is allowed
    // because only the location is judged and loading then fails on its own. A lowercase `vst3`
    // does not escape the check. LV2 and a non-path identifier are allowed because neither names a
    // file that gets opened. `installed-not` shows the folder match is by whole path component,
    // not string prefix.
    const std::vector<Case> cases {
        // clang-format off
        { "installed bundle",                          "VST3", inside.getFullPathName(),                     true },
        { "installed but missing (fails as before)",   "VST3", installedPath + "/Gone.vst3",                 true },
        { "bundle in another folder",                  "VST3", foreign.getFullPathName(),                    false },
        { "'..' out of the plug-in folder",            "VST3", installedPath + "/../outside/Evil.vst3",      false },
        { "'..' through a missing folder",             "VST3", installedPath + "/none/../../outside/Evil.vst3", false },
        { "ends in '..'",                              "VST3", installedPath + "/Good.vst3/..",              false },
        { "'.' parts",                                 "VST3", installedPath + "/./Good.vst3",               true },
        { "doubled separators",                        "VST3", installedPath + "//Good.vst3",                true },
        { "link placed in the plug-in folder",         "VST3", installedPath + "/Linked.vst3",               true },
        { "outside link that leads into the folder",   "VST3", outsidePath + "/IntoFolder/Good.vst3",        true },
        { "outside link, then '..' of the link",       "VST3", outsidePath + "/Escape/outside/Evil.vst3",    false },
        { "folder name as a prefix of another",        "VST3", installedPath + "-not/Evil.vst3",             false },
        { "the plug-in folder itself",                 "VST3", installedPath,                                false },
        { "relative to the current folder",            "VST3", "Evil.vst3",                                  false },
        { "empty",                                     "VST3", "",                                           false },
        { "home-relative, outside",                    "VST3", homeRelative,                                 false },
        { "another user's home",                       "VST3", "~root/.vst3/Evil.vst3",                      false },
        { "format name in other case",                 "vst3", foreign.getFullPathName(),                    false },
        { "another format naming a file",              "LADSPA", foreign.getFullPathName(),                  false },
        { "another format with a file URL",            "VST", "file://" + foreign.getFullPathName(),         false },
        { "an identifier that is no path",             "Fake", "fake:synth",                                 true },
        { "LV2 is looked up by URI only",              "LV2", foreign.getFullPathName(),                     true },
        // clang-format on
    };

    // `refusal` returns an empty string when opening is allowed and a reason otherwise, so
    // `isEmpty` is compared with `allowed`.
    for (const auto& c : cases)
        EXPECT_EQ (PluginTrust::refusal (described (c.format, c.identifier)).isEmpty(), c.allowed)
            << c.name << ": " << c.identifier;

    // The exact wording is pinned because it is the message the rack shows in a refused slot.
    EXPECT_EQ (PluginTrust::refusal (described ("VST3", foreign.getFullPathName())),
               juce::String ("Plug-in is outside the plug-in folders"));
}

TEST (PluginTrustPaths, ABundleTheUserChoseIsApprovedUnderItsResolvedPathAndNothingBesideIt)
{
    // The chosen bundle, its neighbour and the link all lie outside the plug-in folder, so
    // approval is the only thing that can allow them.
    Tree tree;
    const auto chosen = tree.bundle (tree.outside, "Chosen.vst3");
    const auto neighbour = tree.bundle (tree.outside, "Neighbour.vst3");
    tree.link (tree.root.getChildFile ("Shortcut.vst3"), chosen);

    // Before any approval, the bundle outside the folders is refused.
    EXPECT_FALSE (PluginTrust::refusal (described ("VST3", chosen.getFullPathName())).isEmpty());

    // Chosen through a link: the record names the bundle itself.
    PluginTrust::approve (tree.root.getChildFile ("Shortcut.vst3"));
    // Approving the same bundle directly after approving it through the link must add nothing new.
    PluginTrust::approve (chosen);

    // The two approvals leave exactly one line: the link was resolved to `chosen`'s own path, and
    // the repeat was not recorded twice.
    EXPECT_EQ (PluginTrust::approvalsFile().loadFileAsString(), chosen.getFullPathName() + "\n");

    struct Case
    {
        const char* name;
        juce::String identifier;
        bool allowed;
    };
    // The shared object inside the approved bundle counts as part of it. `Chosen.vst32`, the
    // neighbour and the parent folder do not, so approval covers the bundle's path and what lies
    // below it, nothing more.
    const std::vector<Case> cases {
        // clang-format off
        { "the chosen bundle",           chosen.getFullPathName(),                           true },
        { "through the link",            tree.root.getChildFile ("Shortcut.vst3").getFullPathName(), true },
        { "its shared object",           libraryOf (chosen).getFullPathName(),               true },
        { "a bundle beside it",          neighbour.getFullPathName(),                        false },
        { "a name it prefixes",          chosen.getFullPathName() + "2",                     false },
        { "its folder",                  tree.outside.getFullPathName(),                     false },
        // clang-format on
    };

    // Same convention as the folder test: an empty refusal means the identifier may be opened.
    for (const auto& c : cases)
        EXPECT_EQ (PluginTrust::refusal (described ("VST3", c.identifier)).isEmpty(), c.allowed) << c.name;
}

TEST (PluginTrustPaths, AnApprovalsFileThatCannotBeWrittenOrIsNotOursApprovesNothing)
{
    // Only `chosen` is created; the approvals file is redirected twice within this test.
    Tree tree;
    const auto chosen = tree.bundle (tree.outside, "Chosen.vst3");

    // A file where the folder should be: the record is lost, nothing breaks.
    tree.root.getChildFile ("blocked").replaceWithText ("x");
    // `blocked` is a regular file, so the record's folder cannot be created and writing the
    // approval must fail quietly.
    PluginTrust::setApprovalsFile (tree.root.getChildFile ("blocked/approved.txt"));
    PluginTrust::approve (chosen);
    // Nothing was recorded, so the bundle is still refused.
    EXPECT_FALSE (PluginTrust::refusal (described ("VST3", chosen.getFullPathName())).isEmpty());

    // An oversized file is not read at all.
    const auto huge = tree.root.getChildFile ("huge.txt");
    {
        // The inner scope closes the stream, writing the file out before the approvals file is
        // pointed at it.
        juce::FileOutputStream out (huge);
        out.writeText (chosen.getFullPathName() + "\n", false, false, nullptr);
        // The first line names `chosen`, followed by 2 MiB of newlines. The check below shows that
        // the whole oversized file is ignored, including that valid first line.
        out.writeRepeatedByte ('\n', 2 * 1024 * 1024);
    }
    PluginTrust::setApprovalsFile (huge);
    EXPECT_FALSE (PluginTrust::refusal (described ("VST3", chosen.getFullPathName())).isEmpty());
}

//==============================================================================
TEST (HostileSounds, APlugInOutsideTheFoldersIsNeverOpenedAndTheSlotKeepsWhatTheSoundStored)
{
    // The tree's approvals record stays empty here, so the foreign copy can only be refused.
    Tree tree;
    // The effect restored into slot 4 is expected to play, so this precedes the restore.
    installFixtureVst3Folder();

    // This copy's library is the one that must never be loaded.
    const auto foreign = copyFixture ("FixtureInstrument", tree.outside);
    const auto state = bytes ("whatever the foreign plug-in saved");
    const auto preview = pngPreview();

    juce::PluginDescription installedEffect;
    juce::MemoryBlock sound;

    {
        // The description comes from the original fixture and is then given the copy's path, so
        // the copy is never handed to `describe` and the library check at the end stays
        // meaningful.
        ChainProcessor describer;
        auto foreignDescription = describe (describer.formatManager, "VST3", fixtureVst3 ("FixtureInstrument").getFullPathName());
        installedEffect = describe (describer.formatManager, "VST3", fixtureVst3 ("FixtureEffect").getFullPathName());
        ASSERT_TRUE (foreignDescription.fileOrIdentifier.isNotEmpty());
        ASSERT_TRUE (installedEffect.fileOrIdentifier.isNotEmpty());
        foreignDescription.fileOrIdentifier = foreign.getFullPathName();

        // Slot 0 holds the foreign instrument with state and preview; slot 4 holds the installed
        // effect with empty state and no preview.
        sound = soundWith ({ { 0, foreignDescription, state, preview },
                             { 4, installedEffect, {}, {} } });
    }

    ChainProcessor processor;
    processor.setStateInformation (sound.getData(), (int) sound.getSize());
    // Restoring may finish asynchronously; the slots are read only after it has settled.
    ASSERT_TRUE (settle (processor));

    // A refused slot hosts nothing, is not loading, shows the reason, and still holds the
    // description, state and preview from the sound.
    const auto refused = viewSlot (processor, 0);
    EXPECT_EQ (refused.hosted, nullptr);
    EXPECT_FALSE (refused.loading);
    EXPECT_EQ (refused.message, "Plug-in is outside the plug-in folders");
    EXPECT_EQ (refused.description.fileOrIdentifier, foreign.getFullPathName());
    EXPECT_EQ (refused.state, state);
    EXPECT_EQ (refused.preview, preview);
    EXPECT_FALSE (isLoadedInThisProcess (libraryOf (foreign)));

    // The installed plug-in of the same sound plays as before.
    const auto effect = viewSlot (processor, 4);
    ASSERT_NE (effect.hosted, nullptr) << effect.message;
    EXPECT_TRUE (effect.message.isEmpty());

    // Saving the rack again gives back the refused slot unchanged.
    juce::MemoryBlock saved;
    processor.getStateInformation (saved);
    const auto savedXml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
    const auto soundXml = juce::AudioProcessor::getXmlFromBinary (sound.getData(), (int) sound.getSize());
    ASSERT_NE (savedXml, nullptr);
    // Child element 1 is compared because slot `n` is child `1 + n` of the rack's state, as the
    // state-reader test below also uses.
    EXPECT_TRUE (savedXml->getChildElement (1)->isEquivalentTo (soundXml->getChildElement (1), false))
        << savedXml->getChildElement (1)->toString();

    // A second restore into the refused slot is refused again, opening nothing.
    processor.setStateInformation (saved.getData(), (int) saved.getSize());
    ASSERT_TRUE (settle (processor));
    EXPECT_EQ (viewSlot (processor, 0).message, "Plug-in is outside the plug-in folders");
    EXPECT_FALSE (isLoadedInThisProcess (libraryOf (foreign)));
}

TEST (HostileSounds, ABundleTheUserOnceChoseOpensFromASound)
{
    // The tree's approvals record is empty until the approval below.
    Tree tree;
    const auto chosen = copyFixture ("FixtureInstrument", tree.outside);

    juce::PluginDescription description;

    {
        ChainProcessor describer;
        // Here the copy itself is described, since loading its library is expected in this test.
        description = describe (describer.formatManager, "VST3", chosen.getFullPathName());
        ASSERT_TRUE (description.fileOrIdentifier.isNotEmpty());
    }

    const auto sound = soundWith ({ { 1, description, {}, {} } });
    // The approval is recorded after the sound is built but before it is restored, so it is the
    // approval in effect at restore time that lets the slot load.
    PluginTrust::approve (chosen);

    ChainProcessor processor;
    processor.setStateInformation (sound.getData(), (int) sound.getSize());
    ASSERT_TRUE (settle (processor));
    const auto slot = viewSlot (processor, 1);
    EXPECT_NE (slot.hosted, nullptr) << slot.message;
    // The copy's own library, outside the plug-in folders, is now mapped into this process.
    EXPECT_TRUE (isLoadedInThisProcess (libraryOf (chosen)));
}

TEST (HostileSounds, AnLV2DescriptionCannotMakeTheHostReadABundleFromAPath)
{
    // The fixture LV2 bundles are not in any folder the LV2 world searches.
    const auto bundle = fixtureFolder().getChildFile ("lv2/FixtureEffect.lv2");
    // The fixture bundle sits outside the LV2 search folders, so even its own URI must not find
    // it.
    ASSERT_TRUE (bundle.isDirectory()) << "fixture not built";
    juce::File library;

    // The bundle's shared object; if there were several, the last one listed would be kept.
    for (const auto& entry : juce::RangedDirectoryIterator (bundle, false, "*.so"))
        library = entry.getFile();

    ASSERT_TRUE (library.existsAsFile());

    // `false` leaves out URL parameters, giving the bundle as a `file:` URL.
    const auto bundleUrl = juce::URL (bundle).toString (false);
    // The URI and every path or URL form that leads at the bundle or its library; none of them may
    // bring the library in.
    const std::vector<juce::String> identifiers {
        fixtureLv2Uri ("FixtureEffect"),
        bundle.getFullPathName(),
        bundle.getFullPathName() + "/",
        bundleUrl,
        bundleUrl + "/",
        library.getFullPathName(),
        juce::URL (library).toString (false),
    };

    // One rack is reused, and each restore replaces slot 4, so a library loaded by any earlier
    // identifier would also fail the checks for later ones.
    ChainProcessor processor;

    for (const auto& identifier : identifiers)
    {
        auto d = described ("LV2", identifier);
        // Marked as an effect to match the kind of the fixture.
        d.isInstrument = false;
        const auto sound = soundWith ({ { 4, d, {}, {} } });
        processor.setStateInformation (sound.getData(), (int) sound.getSize());
        ASSERT_TRUE (settle (processor));

        const auto slot = viewSlot (processor, 4);
        EXPECT_EQ (slot.hosted, nullptr) << identifier;
        EXPECT_FALSE (slot.message.isEmpty()) << identifier;
        EXPECT_FALSE (isLoadedInThisProcess (library)) << identifier;
    }
}

//==============================================================================
namespace
{
    std::string repeatedText (const std::string& part, int times)
    {
        std::string result;
        // Reserves the final size up front; for example, `"<a>"` repeated 60,000 times needs
        // 180,000 bytes.
        result.reserve (part.size() * (size_t) times);

        for (int i = 0; i < times; ++i)
            result += part;

        return result;
    }

    /** JUCE's binary XML wrapper around any text, well-formed or not. */
    juce::MemoryBlock binaryXml (const std::string& text)
    {
        juce::MemoryOutputStream out;
        // Writes the header value, then the text length counting the terminating zero, then the
        // text and the zero. For `"<a/>"`, the length written is 5.
        out.writeInt (0x21324356);
        out.writeInt ((int) text.size() + 1);
        out.write (text.data(), text.size());
        out.writeByte (0);
        return out.getMemoryBlock();
    }

    /** The wrapper JUCE's VST3 host writes, holding the given component state. */
    juce::MemoryBlock vst3HostState (const juce::MemoryBlock& component)
    {
        // The component bytes go in as base64 text inside `IComponent`, and the whole document is
        // then put in the binary wrapper.
        return binaryXml ("<VST3PluginState><IComponent>" + component.toBase64Encoding().toStdString()
                          + "</IComponent></VST3PluginState>");
    }

    juce::MemoryBlock textBytes (const std::string& text)
    {
        // Raw bytes with no wrapper and no terminating zero.
        return { text.data(), text.size() };
    }

    // The LV2 plug-in the state test restores; when it cannot be described, the test is skipped.
    const juce::String mdaDelay = "http://drobilla.net/plugins/mda/Delay";
}

TEST (HostileSounds, PlugInStatesThatWouldBreakTheFormatsReadersAreRefusedAndTheSlotKeepsThem)
{
    // The VST3 instrument fixture has to be found where the rack looks for plug-ins.
    installFixtureVst3Folder();

    juce::PluginDescription vst3, lv2;
    juce::MemoryBlock vst3Good, lv2Good;

    {
        ChainProcessor describer;
        vst3 = describe (describer.formatManager, "VST3", fixtureVst3 ("FixtureInstrument").getFullPathName());
        lv2 = describe (describer.formatManager, "LV2", mdaDelay);
        ASSERT_TRUE (vst3.fileOrIdentifier.isNotEmpty());

        // A missing LV2 plug-in skips the test rather than failing it.
        if (lv2.fileOrIdentifier.isEmpty())
            GTEST_SKIP() << "mda-lv2 is not installed (scripts/install-deps.sh installs it)";

        // A state the fixture's host wrapper really produces, used as the row that must still
        // play.
        vst3Good = fixtureHostState (describer.formatManager, vst3, "latency=\"3\"");
        juce::String error;
        auto delay = describer.formatManager.createPluginInstance (lv2, 44100.0, 512, error);
        ASSERT_NE (delay, nullptr) << error;
        // The delay's own saved state, so the LV2 "as written" row holds bytes that plugin
        // produced.
        delay->getStateInformation (lv2Good);
    }

    // 60,000 levels of `<a>`: 180,000 bytes of opening tags and 240,000 bytes of closing tags.
    const auto deepXml = repeatedText ("<a>", 60000) + repeatedText ("</a>", 60000);
    const auto preview = pngPreview();

    // `plays` means the slot is expected to host the plug-in with no message. Otherwise it must be
    // refused with the state check's message and keep its description, state and preview.
    struct Row
    {
        const char* name;
        int slot;
        juce::PluginDescription description;
        juce::MemoryBlock state;
        bool plays;
    };
    const Row rows[] = {
        // clang-format off
        { "VST3 as written",                           0, vst3, vst3Good,                                     true },
        // JUCE's VST3 host reads its wrapper with JUCE's XML reader: 240 KB
        // of nesting overflow its stack.
        { "VST3 wrapper nested 60,000 deep",           0, vst3, binaryXml ("<VST3PluginState>" + deepXml + "</VST3PluginState>"), false },
        { "VST3 wrapper with malformed UTF-8",         0, vst3, binaryXml ("<VST3PluginState a=\"\xc3\"/>"), false },
        { "VST3 wrapper with a document type",         0, vst3, binaryXml ("<!DOCTYPE a [<!ENTITY e \"&e;&e;\">]><VST3PluginState/>"), false },
        // A JUCE-built plug-in reads its own wrapper inside with JUCE too.
        { "JUCE wrapper nested deep inside",           0, vst3, vst3HostState (binaryXml (deepXml)),         false },
        { "JUCE wrapper with malformed UTF-8 inside",  0, vst3, vst3HostState (binaryXml ("<A b=\"\xff\"/>")), false },
        // Bytes JUCE's host does not read at all reach nobody, as before.
        { "VST3 bytes without the wrapper",            0, vst3, textBytes ("not a JUCE state"),              true },
        { "LV2 as written",                            4, lv2,  lv2Good,                                      true },
        // Turtle nested 100,000 deep (1.6 MB) overflows the LV2 libraries' stack.
        { "LV2 state nested 100,000 deep",             4, lv2,  textBytes ("<urn:a> <urn:b> " + repeatedText ("[ <urn:c> ", 100000) + "1"
                                                                          + repeatedText (" ]", 100000) + " ."), false },
        { "LV2 state with malformed UTF-8",            4, lv2,  textBytes ("<urn:a> <urn:b> \"\xed\xa0\x80\" ."), false },
        { "LV2 state with an unclosed string",         4, lv2,  textBytes ("<urn:a> <urn:b> \"\"\"open ."),     false },
        // Well-formed, but with no subject typed pset:Preset: lilv goes on
        // with a null subject and dereferences it.
        { "LV2 state that is no preset",               4, lv2,  textBytes ("<urn:a> <urn:b> \"c\" ."),           false },
        // clang-format on
    };

    // A new rack for each row, so nothing from an earlier row's slot carries over.
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // Every row includes the preview, so a refused slot can be checked to keep it.
        const auto sound = soundWith ({ { row.slot, row.description, row.state, preview } });

        ChainProcessor processor;
        processor.setStateInformation (sound.getData(), (int) sound.getSize());
        // All checks below read the slot only after loading has settled.
        ASSERT_TRUE (settle (processor));

        const auto slot = viewSlot (processor, row.slot);
        EXPECT_EQ (slot.hosted != nullptr, row.plays) << slot.message;
        // A played slot shows no message; a refused one shows exactly
        // `PluginStateCheck::refusedMessage`.
        EXPECT_EQ (slot.message, row.plays ? juce::String() : juce::String (PluginStateCheck::refusedMessage));
        EXPECT_FALSE (slot.loading);

        if (row.plays)
            continue;

        // The refused slot still holds the stored identifier and the exact hostile bytes,
        // unchanged.
        EXPECT_EQ (slot.description.fileOrIdentifier, row.description.fileOrIdentifier);
        EXPECT_EQ (slot.state, row.state);
        EXPECT_EQ (slot.preview, preview);

        // Saving the rack again gives back the refused slot unchanged.
        juce::MemoryBlock saved;
        processor.getStateInformation (saved);
        // Both the saved state and the original sound are parsed with
        // `UntrustedText::xmlFromBinary`.
        const auto savedXml = UntrustedText::xmlFromBinary (saved.getData(), (int) saved.getSize());
        const auto soundXml = UntrustedText::xmlFromBinary (sound.getData(), (int) sound.getSize());
        ASSERT_NE (savedXml, nullptr);
        // Slot `n` is child `1 + n`; for example, slot 4 is compared at child element 5.
        EXPECT_TRUE (savedXml->getChildElement (1 + row.slot)->isEquivalentTo (soundXml->getChildElement (1 + row.slot), false));
    }
}
