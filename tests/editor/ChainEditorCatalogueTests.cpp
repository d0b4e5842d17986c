// The rack editor's catalogues are listed on a thread of their own: an editor
// over a VST3 bundle that hangs the scan helper appears at once, its pickers
// fill in when the listing arrives, and it can go while the helper still runs.
// LOAD's "Rescan plug-ins" lists them again.

#include "editor/ChainEditor.h"
#include "editor/EffectPicker.h"

#include "EditorTestSupport.h"
#include "hosting/CatalogueTestSupport.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

namespace
{
    using catalogue::helperExecutable;

    juce::File hangingBundle()
    {
        return catalogue::scanFixtures().getChildFile ("ScanHang.vst3");
    }

    double secondsSince (std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    }

    /** The processes whose command line names the file: the helpers at work on it. */
    int processesNaming (const juce::File& file)
    {
        int count = 0;

        for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
        {
            if (! entry.getFile().getFileName().containsOnly ("0123456789"))
                continue;

            // Read to its end: /proc gives its files no size. The arguments
            // are separated by zero bytes.
            std::ifstream stream (entry.getFile().getChildFile ("cmdline").getFullPathName().toStdString(), std::ios::binary);
            std::string arguments ((std::istreambuf_iterator<char> (stream)), std::istreambuf_iterator<char>());
            std::replace (arguments.begin(), arguments.end(), '\0', ' ');

            if (arguments.find (file.getFullPathName().toStdString()) != std::string::npos)
                ++count;
        }

        return count;
    }

    /** A library folder, VST3 and LV2 folders and a cache in a temporary
        folder; the VST3 folder holds the hanging bundle and a bundle that its
        moduleinfo.json describes. */
    struct HangingScan : ::testing::Test
    {
        void SetUp() override
        {
            if (! helperExecutable().existsAsFile() || ! hangingBundle().isDirectory())
                GTEST_SKIP() << "vellix-plugin-scan or the scan fixtures are not built";

            ASSERT_TRUE (temp.createDirectory());
            ASSERT_TRUE (hangingBundle().copyDirectoryTo (hangingCopy));

            const auto moduleInfo = temp.getChildFile ("vst3/Described.vst3/Contents/Resources/moduleinfo.json");
            ASSERT_TRUE (moduleInfo.getParentDirectory().createDirectory());
            ASSERT_TRUE (moduleInfo.replaceWithText (
                R"({ "Name": "Described", "Factory Info": { "Vendor": "Tests" }, "Classes": [
                     { "CID": "ABCDEF019182FAEB4678747746786E31", "Category": "Audio Module Class",
                       "Name": "Described Synth", "Sub Categories": [ "Instrument" ] } ] })"));

            auto& where = processor.pluginLocations;
            where.componentFolders = {};
            where.vst3Folders = { temp.getChildFile ("vst3") };
            where.lv2Folders = { temp.getChildFile ("lv2") };
            where.cacheFile = temp.getChildFile ("cache/PluginCatalogue.xml");
            where.scanHelper = helperExecutable();
            where.scanTimeoutMs = 60000;
        }

        void TearDown() override
        {
            temp.deleteRecursively();
        }

        std::unique_ptr<ChainEditor> makeEditor()
        {
            return std::make_unique<ChainEditor> (processor, temp.getChildFile ("library"));
        }

        void destroy (std::unique_ptr<ChainEditor>& editor)
        {
            processor.editorBeingDeleted (editor.get());
            editor = nullptr;
        }

        // Random, so that tests running at once in other processes never meet.
        juce::File temp = juce::File::getSpecialLocation (juce::File::tempDirectory)
                              .getChildFile ("vellix-editor-catalogue-" + juce::String::toHexString (juce::Random().nextInt64()));
        juce::File hangingCopy = temp.getChildFile ("vst3/ScanHang.vst3");
        ChainProcessor processor;
    };
}

TEST_F (HangingScan, EditorAppearsAtOnceAndItsOpenPickerFillsInLater)
{
    // Short enough to wait for, long enough that an editor waiting for the
    // helper could not come close.
    processor.pluginLocations.scanTimeoutMs = 8000;

    const auto start = std::chrono::steady_clock::now();
    auto editor = makeEditor();
    EXPECT_LT (secondsSince (start), 4.0);
    EXPECT_FALSE (editor->cataloguesLoaded());
    EXPECT_TRUE (editor->synthCatalogue.empty());

    // A picker opened before the listing arrives shows nothing yet, and keeps
    // what the user typed.
    auto& tile = *editor->tiles[0];
    tile.openPicker();
    ASSERT_NE (tile.picker.getComponent(), nullptr);
    tile.picker->search.setText ("described", false);
    tile.picker->filter();
    EXPECT_TRUE (tile.picker->visible.empty());
    EXPECT_FALSE (tile.picker->loadButton.isEnabled());

    ASSERT_TRUE (editortest::waitForCatalogues (*editor));

    ASSERT_EQ (editor->synthCatalogue.size(), 1u);
    EXPECT_EQ (editor->synthCatalogue[0].name, "Described Synth");
    EXPECT_TRUE (editor->effectCatalogue.empty());
    EXPECT_EQ (&tile.catalogue, &editor->synthCatalogue);

    ASSERT_NE (tile.picker.getComponent(), nullptr);
    EXPECT_EQ (tile.picker->search.getText(), "described");
    ASSERT_EQ (tile.picker->visible, (std::vector<int> { 0 }));
    EXPECT_EQ (tile.picker->items[0].name, "Described Synth");
    EXPECT_EQ (tile.picker->list.getSelectedRow(), 0);
    EXPECT_TRUE (tile.picker->loadButton.isEnabled());

    if (auto* box = tile.picker->findParentComponentOfClass<juce::CallOutBox>())
        box->dismiss();

    editortest::pump (100);
    destroy (editor);
}

TEST_F (HangingScan, EditorGoesWhileTheHelperRunsWithoutWaitingForIt)
{
    auto editor = makeEditor();

    // Until the helper is at work on the hanging bundle.
    const auto start = std::chrono::steady_clock::now();

    while (processesNaming (hangingCopy) == 0 && secondsSince (start) < 20.0)
        editortest::pump (20);

    ASSERT_GT (processesNaming (hangingCopy), 0);

    const auto destroyed = std::chrono::steady_clock::now();
    destroy (editor);
    EXPECT_LT (secondsSince (destroyed), 5.0);

    // The helper is gone with it, and nothing the listing might have posted
    // reaches the editor that has gone.
    EXPECT_EQ (processesNaming (hangingCopy), 0);
    editortest::pump (200);

    // A stopped examination says nothing about the bundle: the next listing
    // examines it again instead of taking it for one that hangs.
    EXPECT_FALSE (processor.pluginLocations.cacheFile.loadFileAsString().contains ("ScanHang"));
}

namespace
{
    /** Picks the item of that text in the pop-up menu once it is open, as a
        click (or a screen reader) would; whether it was there to pick. */
    bool pickFromMenu (const juce::String& text)
    {
        const auto giveUp = juce::Time::getMillisecondCounter() + 10000;

        while (juce::Time::getMillisecondCounter() < giveUp)
        {
            if (auto* menu = juce::ModalComponentManager::getInstance()->getModalComponent (0))
                for (auto* item : menu->getChildren())
                    if (auto* handler = item->getAccessibilityHandler(); handler != nullptr && handler->getTitle() == text)
                        return handler->getActions().invoke (juce::AccessibilityActionType::press);

            editortest::pump (20);
        }

        return false;
    }

    bool lists (const std::vector<juce::PluginDescription>& catalogue, const juce::String& name)
    {
        return std::any_of (catalogue.begin(), catalogue.end(), [&] (const auto& description) { return description.name == name; });
    }
}

TEST (CatalogueRescan, ThePickersLoadMenuListsThePlugInsAgain)
{
    const auto bundle = juce::File (VELLIX_TEST_BINARY_DIR).getParentDirectory().getChildFile ("fixtures/lv2/FixtureGenerator.lv2");

    if (! bundle.isDirectory())
        GTEST_SKIP() << "the fixture plug-ins are not built";

    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getChildFile ("vellix-editor-rescan-" + juce::String::toHexString (juce::Random().nextInt64()));
    ASSERT_TRUE (temp.getChildFile ("lv2").createDirectory());

    ChainProcessor processor;
    auto& where = processor.pluginLocations;
    where.componentFolders = {};
    where.vst3Folders = { temp.getChildFile ("vst3") };
    where.lv2Folders = { temp.getChildFile ("lv2") };
    where.cacheFile = temp.getChildFile ("cache/PluginCatalogue.xml");
    where.scanHelper = temp.getChildFile ("no-helper");

    auto editor = std::make_unique<ChainEditor> (processor, temp.getChildFile ("library"));
    ASSERT_TRUE (editortest::waitForCatalogues (*editor));
    EXPECT_FALSE (lists (editor->synthCatalogue, "Fixture Generator"));

    // Installed after the editor listed the plug-ins: only a rescan finds it.
    ASSERT_TRUE (bundle.copyDirectoryTo (temp.getChildFile ("lv2/FixtureGenerator.lv2")));

    auto& tile = *editor->tiles[1];
    tile.loadButton.triggerClick();
    ASSERT_TRUE (pickFromMenu ("Rescan plug-ins"));

    // The menu answers after it has closed, and the listing runs on its own thread.
    const auto giveUp = juce::Time::getMillisecondCounter() + 30000;

    while (! lists (editor->synthCatalogue, "Fixture Generator") && juce::Time::getMillisecondCounter() < giveUp)
        editortest::pump (20);

    EXPECT_TRUE (lists (editor->synthCatalogue, "Fixture Generator"));
    EXPECT_TRUE (editor->cataloguesLoaded());
    EXPECT_FALSE (lists (editor->effectCatalogue, "Fixture Generator"));

    // And the picker the same LOAD menu opens offers it.
    tile.openPicker();
    ASSERT_NE (tile.picker.getComponent(), nullptr);
    EXPECT_TRUE (lists (tile.picker->items, "Fixture Generator"));

    juce::PopupMenu::dismissAllActiveMenus();
    juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
    editortest::pump (50);
    processor.editorBeingDeleted (editor.get());
    editor = nullptr;
    temp.deleteRecursively();
}
