// Saving and opening sounds through the rack editor, and the sound menu that
// follows them.

#include "editor/ChainEditor.h"
#include "hosting/LoadingTestSupport.h"
#include "library/RackLibrary.h"
#include "library/SmallDisk.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>

namespace
{
    // Reads the name under the processor's lock, the same lock the tests take when they set it.
    juce::String nameOf (ChainProcessor& processor)
    {
        const juce::ScopedLock sl (processor.lock);
        return processor.name;
    }

    // The item texts, taken by index in menu order, not by item ID.
    juce::StringArray menuItems (juce::ComboBox& menu)
    {
        juce::StringArray items;

        for (int i = 0; i < menu.getNumItems(); ++i)
            items.add (menu.getItemText (i));

        return items;
    }

    struct SoundFiles : public ::testing::Test
    {
        // Only a path. createDirectory on libraryFolder in SetUp also creates base, and TearDown
        // removes it with everything below.
        juce::File base = juce::File::createTempFile ("vellix-sounds");
        juce::File libraryFolder = base.getChildFile ("Sounds");
        std::unique_ptr<ChainProcessor> processor = std::make_unique<ChainProcessor>();
        std::unique_ptr<ChainEditor> editor;

        void SetUp() override
        {
            ASSERT_TRUE (libraryFolder.createDirectory().wasOk());
            loading::installFixtureVst3Folder();
            editor = std::make_unique<ChainEditor> (*processor, libraryFolder);
        }

        void TearDown() override
        {
            // The editor refers to the processor, so it goes first. The processor is settled
            // before it is destroyed.
            editor = nullptr;
            loading::settle (*processor);
            processor = nullptr;
            base.deleteRecursively();
        }

        juce::AlertWindow* findAlert() const
        {
            // Looks among the desktop's top-level components and returns the first alert window
            // found.
            auto& desktop = juce::Desktop::getInstance();

            for (int i = 0; i < desktop.getNumComponents(); ++i)
                if (auto* alert = dynamic_cast<juce::AlertWindow*> (desktop.getComponent (i)))
                    return alert;

            return nullptr;
        }

        void answerAlert (const juce::String& buttonText)
        {
            ASSERT_TRUE (loading::pumpUntil ([this] { return findAlert() != nullptr; }, 3000));
            auto* alert = findAlert();
            // Only the replace question is expected here.
            EXPECT_EQ (alert->getName(), "Replace sound?");

            // Clicks the button whose text matches. An unknown text clicks nothing, and the wait
            // below then gives up after 3 s.
            for (auto* child : alert->getChildren())
                if (auto* button = dynamic_cast<juce::Button*> (child))
                    if (button->getButtonText() == buttonText)
                        button->triggerClick();

            loading::pumpUntil ([this] { return findAlert() == nullptr; }, 3000);
            // A short extra pump lets work posted by the click run before the test looks at files.
            loading::pumpFor (20);
        }
    };
}

TEST_F (SoundFiles, SaveNamesTheSoundAfterTheFileAndListsIt)
{
    struct Row
    {
        const char* chosen;
        const char* written;
        const char* soundName;
    };
    // ".vellix" is added unless the chosen name already ends in it, in any case. So "Pad.txt"
    // keeps its .txt and becomes "Pad.txt.vellix", while "Lead.VELLIX" is written as it stands and
    // named "Lead".
    const Row rows[] = {
        // clang-format off
        { "Pad",          "Pad.vellix",      "Pad" },
        { "Pad.txt",      "Pad.txt.vellix",  "Pad.txt" },
        { "Lead.VELLIX",  "Lead.VELLIX",     "Lead" },
        // clang-format on
    };

    for (const auto& row : rows)
    {
        editor->write (libraryFolder.getChildFile (row.chosen));

        const auto written = libraryFolder.getChildFile (row.written);
        EXPECT_TRUE (RackLibrary::valid (written)) << row.chosen;
        EXPECT_EQ (nameOf (*processor), row.soundName) << row.chosen;
        EXPECT_EQ (editor->soundMenu.getText(), row.soundName) << row.chosen;
        EXPECT_TRUE (editor->library.files.contains (written.getFullPathName())) << row.chosen;
    }

    EXPECT_FALSE (libraryFolder.getChildFile ("Lead.VELLIX.vellix").exists());
    // File names with extension are "Lead.VELLIX", "Pad.txt.vellix" and "Pad.vellix". After "Pad."
    // the t sorts before the v, so "Pad.txt" precedes "Pad".
    EXPECT_EQ (menuItems (editor->soundMenu), (juce::StringArray { "Lead", "Pad.txt", "Pad" })) << "sorted by file name with its extension";
    EXPECT_TRUE (RackLibrary (libraryFolder).files.contains (libraryFolder.getChildFile ("Pad.vellix").getFullPathName()))
        << "the index on disk records the saved file";
}

TEST_F (SoundFiles, FailedSaveKeepsTheNameTheIndexAndTheMenu)
{
    editor->write (libraryFolder.getChildFile ("Keep"));
    ASSERT_EQ (nameOf (*processor), "Keep");
    // The index text and the menu items are taken after the good save, so the failed one can be
    // compared against them.
    const auto indexBefore = libraryFolder.getChildFile (".library.xml").loadFileAsString();
    const auto itemsBefore = menuItems (editor->soundMenu);

    // A file where the folder should be: nothing can be written below it.
    const auto blocker = base.getChildFile ("Blocker");
    blocker.replaceWithText ("in the way");
    editor->write (blocker.getChildFile ("Broken"));

    EXPECT_EQ (editor->statusLabel.getText(), "Unable to save sound");
    EXPECT_EQ (nameOf (*processor), "Keep");

    // The editor's poll does not hide the failure at once.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (600);
    EXPECT_EQ (editor->statusLabel.getText(), "Unable to save sound");
    // The index text and the menu are unchanged, so the failed save recorded nothing.
    EXPECT_EQ (libraryFolder.getChildFile (".library.xml").loadFileAsString(), indexBefore);
    EXPECT_EQ (menuItems (editor->soundMenu), itemsBefore);
}

TEST_F (SoundFiles, FailedSaveOnAReadOnlyDiskLeavesTheOldSoundIntact)
{
    SmallDisk disk (256);

    if (! disk.mounted)
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";

    const auto sound = disk.folder.getChildFile ("Pad.vellix");
    editor->write (sound);
    juce::MemoryBlock before;
    ASSERT_TRUE (sound.loadFileAsData (before));

    disk.makeReadOnly();
    processor->getParameters()[6]->setValueNotifyingHost (1.0f); // the rack changed since
    {
        const juce::ScopedLock sl (processor->lock);
        // A new parameter value and a new name give the second write different content. An
        // unchanged file therefore shows that nothing was written.
        processor->name = "Changed";
    }

    editor->write (sound);

    juce::MemoryBlock after;
    EXPECT_TRUE (sound.loadFileAsData (after));
    EXPECT_EQ (after, before);
    EXPECT_EQ (editor->statusLabel.getText(), "Unable to save sound");
    // The name held in memory keeps the new value although the save failed.
    EXPECT_EQ (nameOf (*processor), "Changed");
}

TEST_F (SoundFiles, ReplaceQuestionOnlyForAnAddedExtension)
{
    editor->write (libraryFolder.getChildFile ("Pad"));
    const auto pad = libraryFolder.getChildFile ("Pad.vellix");
    juce::MemoryBlock original;
    ASSERT_TRUE (pad.loadFileAsData (original));

    {
        const juce::ScopedLock sl (processor->lock);
        processor->name = "Other";
    }

    // saveChosen is given "Pad" without extension while Pad.vellix exists, so the replace question
    // comes up.
    editor->saveChosen (libraryFolder.getChildFile ("Pad"));
    answerAlert ("Cancel");
    juce::MemoryBlock afterCancel;
    pad.loadFileAsData (afterCancel);
    EXPECT_EQ (afterCancel, original) << "Cancel leaves the file as it was";
    // Cancel keeps the name set in memory, even though nothing was written.
    EXPECT_EQ (nameOf (*processor), "Other");

    processor->getParameters()[22]->setValueNotifyingHost (1.0f); // master changes what is saved
    editor->saveChosen (libraryFolder.getChildFile ("Pad"));
    answerAlert ("Replace");
    juce::MemoryBlock afterReplace;
    pad.loadFileAsData (afterReplace);
    EXPECT_NE (afterReplace, original) << "Replace overwrites it";
    // After Replace the sound takes the file's name again.
    EXPECT_EQ (nameOf (*processor), "Pad");

    // A name that already carries the extension is the native dialog's business.
    editor->saveChosen (pad);
    loading::pumpFor (100);
    EXPECT_EQ (findAlert(), nullptr);
}

TEST_F (SoundFiles, OpenTakesTheNameFromInsideAndRecordsTheFolder)
{
    const auto outside = base.getChildFile ("Outside");
    outside.createDirectory();
    editor->write (outside.getChildFile ("Lead"));
    // Renaming the file on disk makes its file name, Bass, differ from the name stored inside it,
    // Lead.
    outside.getChildFile ("Lead.vellix").moveFileTo (outside.getChildFile ("Bass.vellix"));
    editor->write (outside.getChildFile ("Other"));

    // A fresh editor on the same library: the outside folder was recorded.
    editor = std::make_unique<ChainEditor> (*processor, libraryFolder);
    // The rebuilt editor finds both sounds through the recorded outside folder and lists them by
    // file name.
    EXPECT_EQ (menuItems (editor->soundMenu), (juce::StringArray { "Bass", "Other" }));

    EXPECT_TRUE (editor->read (outside.getChildFile ("Bass.vellix")));
    // Opening takes the name stored inside the file, not the file name.
    EXPECT_EQ (nameOf (*processor), "Lead");
    EXPECT_EQ (editor->soundMenu.getText(), "Lead");

    const auto notASound = outside.getChildFile ("Fake.vellix");
    notASound.replaceWithText ("text");
    EXPECT_FALSE (editor->read (notASound));
    // The failed read leaves the current name alone.
    EXPECT_EQ (nameOf (*processor), "Lead");
}

TEST_F (SoundFiles, MenuOpensTheChosenSound)
{
    processor->getParameters()[23]->setValueNotifyingHost (1.0f); // "Grey Metal"
    editor->write (libraryFolder.getChildFile ("Grey"));
    processor->getParameters()[23]->setValueNotifyingHost (0.0f);
    editor->write (libraryFolder.getChildFile ("Classic"));

    editor->refreshSounds();
    ASSERT_EQ (menuItems (editor->soundMenu), (juce::StringArray { "Classic", "Grey" }));

    // Item ID 2 is the second item, "Grey". With sendNotificationSync the sound is opened before
    // the call returns.
    editor->soundMenu.setSelectedId (2, juce::sendNotificationSync);
    EXPECT_EQ (nameOf (*processor), "Grey");
    EXPECT_EQ ((int) processor->parameters.getRawParameterValue ("frameTheme")->load(), 2);
    // Opening sets both the frameTheme parameter and the editor's frameTheme property to the saved
    // value.
    EXPECT_EQ ((int) editor->getProperties().getWithDefault ("frameTheme", -1), 2);
}

TEST_F (SoundFiles, RackWithFixturePluginsComesBackFromTheMenu)
{
    const auto instrument = loading::fixtureVst3 ("FixtureInstrument");
    const auto effect = loading::fixtureVst3 ("FixtureEffect");

    if (! instrument.isDirectory() || ! effect.isDirectory())
        GTEST_SKIP() << "fixture plug-ins not built at " << instrument.getFullPathName();

    auto instrumentDescription = loading::describe (processor->formatManager, "VST3", instrument.getFullPathName());
    auto effectDescription = loading::describe (processor->formatManager, "VST3", effect.getFullPathName());
    ASSERT_TRUE (instrumentDescription.fileOrIdentifier.isNotEmpty());

    // Slots 1 and 4 get fixture states reporting latencies 32 and 16. After reopening, the rack
    // must report their sum, 48.
    processor->load (1, instrumentDescription, loading::fixtureHostState (processor->formatManager, instrumentDescription, "latency=\"32\""), false, {});
    processor->load (4, effectDescription, loading::fixtureHostState (processor->formatManager, effectDescription, "latency=\"16\""), false, {});
    ASSERT_TRUE (loading::settle (*processor));
    ASSERT_NE (loading::viewSlot (*processor, 1).hosted, nullptr) << loading::viewSlot (*processor, 1).message;
    ASSERT_NE (loading::viewSlot (*processor, 4).hosted, nullptr) << loading::viewSlot (*processor, 4).message;

    editor->write (libraryFolder.getChildFile ("Two Plugins"));

    // Clearing every slot means whatever is hosted after the menu choice came from the sound file.
    for (int i = 0; i < ChainProcessor::numSlots; ++i)
        processor->clear (i);

    // The menu selects the item named like the current sound, and choosing
    // the selected item again reopens nothing: start from another name.
    {
        const juce::ScopedLock sl (processor->lock);
        processor->name = "Init sound";
    }

    editor->refreshSounds();
    ASSERT_EQ (menuItems (editor->soundMenu), (juce::StringArray { "Two Plugins" }));
    editor->soundMenu.setSelectedId (1, juce::sendNotificationSync);
    ASSERT_TRUE (loading::settle (*processor));

    const auto layer = loading::viewSlot (*processor, 1);
    const auto fx = loading::viewSlot (*processor, 4);
    ASSERT_NE (layer.hosted, nullptr) << layer.message;
    ASSERT_NE (fx.hosted, nullptr) << fx.message;
    EXPECT_EQ (layer.description.name, instrumentDescription.name);
    EXPECT_EQ (fx.description.name, effectDescription.name);
    // A plug-in reports a restored latency on its own time; the rack follows within its timer tick.
    EXPECT_TRUE (loading::pumpUntil ([&] { return processor->getLatencySamples() == 32 + 16; }, 3000))
        << "latency " << processor->getLatencySamples();

    juce::MemoryBlock restoredState;
    layer.hosted->instance->getStateInformation (restoredState);
    const auto restored = loading::findFixtureReport (restoredState);
    ASSERT_NE (restored, nullptr);
    // The instrument's own state reports latency 32 again, so its state was restored from the
    // sound file.
    EXPECT_EQ (restored->getIntAttribute ("latency"), 32) << "the instrument's own state came back";
}

//==============================================================================
namespace
{
    // Opens depth elements, then closes them all. The text is well formed yet depth levels deep:
    // nested (2) is "<a><a></a></a>".
    std::string nested (int depth)
    {
        std::string text;

        for (int i = 0; i < depth; ++i)
            text += "<a>";

        for (int i = 0; i < depth; ++i)
            text += "</a>";

        return text;
    }

    // Builds the bytes of a sound file: a fixed 32-bit marker, then the text's length plus one for
    // the trailing zero, the text, and that zero. For "<a/>" the length field is 5.
    juce::MemoryBlock wrappedText (const std::string& text)
    {
        juce::MemoryOutputStream out;
        out.writeInt (0x21324356);
        out.writeInt ((int) text.size() + 1);
        out.write (text.data(), text.size());
        out.writeByte (0);
        return out.getMemoryBlock();
    }

    /** A listening Unix socket at the path, closed when it goes. */
    struct SocketFile
    {
        explicit SocketFile (const juce::File& at) : path (at.getFullPathName())
        {
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            // Copying one byte less than sun_path keeps the zeroed address terminated. A path that
            // is too long is cut short.
            std::strncpy (address.sun_path, at.getFullPathName().toRawUTF8(), sizeof (address.sun_path) - 1);
            fd = ::socket (AF_UNIX, SOCK_STREAM, 0);
            // bind is what creates the socket file in the folder. A failure is reported with
            // errno's text.
            EXPECT_TRUE (fd >= 0 && ::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0)
                << std::strerror (errno);
        }

        ~SocketFile()
        {
            if (fd >= 0)
                ::close (fd);

            ::unlink (path.toRawUTF8());
        }

        juce::String path;
        // Stays -1 unless socket() succeeds, so the destructor closes only a real descriptor.
        int fd = -1;
    };
}

TEST_F (SoundFiles, HostileFilesInTheLibraryAreLeftOutWhenTheEditorIsBuiltAndAtEveryMenuPopup)
{
    // The editor is destroyed before the name changes and built again after, so it starts from
    // "Before"; the save below then makes the name "Good".
    editor = nullptr;
    processor->changeProgramName (0, "Before");
    editor = std::make_unique<ChainEditor> (*processor, libraryFolder);
    // "Good" is the only valid sound. Every later check expects the menu to list just it and the
    // name to stay "Good".
    editor->write (libraryFolder.getChildFile ("Good"));

    const auto hostile = base.getChildFile ("Elsewhere");
    ASSERT_TRUE (hostile.createDirectory().wasOk());

    // Each row puts one hostile file into the library folder, or into an
    // outside folder the index lists, with an index that is hostile itself.
    struct Row
    {
        const char* name;
        std::function<void (const juce::File& file)> make;
    };
    const Row rows[] = {
        // JUCE 7.0.5's XML reader overflows its stack at about 50,000 levels.
        { "sound nested 50,000 deep", [] (const juce::File& f) {
             const auto bytes = wrappedText ("<VELLIX>" + nested (50000) + "</VELLIX>");
             ASSERT_TRUE (f.replaceWithData (bytes.getData(), bytes.getSize()));
         } },
        { "FIFO", [] (const juce::File& f) { ASSERT_EQ (::mkfifo (f.getFullPathName().toRawUTF8(), 0600), 0); } },
        { "link to a device", [] (const juce::File& f) { ASSERT_TRUE (juce::File ("/dev/zero").createSymbolicLink (f, false)); } },
        { "sound with malformed UTF-8", [] (const juce::File& f) {
             const auto bytes = wrappedText ("<VELLIX name=\"\xc3\"/>");
             ASSERT_TRUE (f.replaceWithData (bytes.getData(), bytes.getSize()));
         } },
    };

    const auto index = libraryFolder.getChildFile (".library.xml");
    // The index as the Good save left it. Each iteration writes it again with the outside folder
    // added.
    const auto goodIndex = index.loadFileAsString();

    for (const auto& row : rows)
    {
        // Every row runs twice: once with the file in the library folder, once in the outside
        // folder the index lists.
        for (const auto& folder : { libraryFolder, hostile })
        {
            SCOPED_TRACE (juce::String (row.name) + (folder == libraryFolder ? " in the library" : " in a listed folder"));
            const auto file = folder.getChildFile ("x.vellix");
            row.make (file);
            // A socket file sits beside each hostile file and is removed when the iteration ends.
            SocketFile socket (folder.getChildFile ("socket.vellix"));

            // The editor is rebuilt only after the hostile file exists, so its first listing meets
            // that file.
            editor = nullptr;
            // Inserting a FOLDER element before the closing tag makes the index list the outside
            // folder.
            ASSERT_TRUE (index.replaceWithText (goodIndex.replace ("</VELLIX_LIBRARY>",
                                                                   "<FOLDER path=\"" + hostile.getFullPathName() + "\"/></VELLIX_LIBRARY>")));
            editor = std::make_unique<ChainEditor> (*processor, libraryFolder);
            EXPECT_EQ (menuItems (editor->soundMenu), (juce::StringArray { "Good" }));

            // The menu lists again before it pops up.
            editor->soundMenu.showPopup();
            editor->soundMenu.hidePopup();
            EXPECT_EQ (menuItems (editor->soundMenu), (juce::StringArray { "Good" }));

            // Opening the hostile file directly fails as well and leaves the name at "Good".
            EXPECT_FALSE (editor->read (file));
            EXPECT_EQ (nameOf (*processor), "Good");

            // The file is deleted so the next row can create its own at the same path. mkfifo and
            // the link would fail on an existing file.
            file.deleteFile();
        }
    }

    // A hostile index is read as none: the library folder's own sounds remain.
    struct IndexRow
    {
        const char* name;
        std::function<void()> make;
    };
    const IndexRow indexes[] = {
        { "index nested 50,000 deep", [&] { ASSERT_TRUE (index.replaceWithText ("<VELLIX_LIBRARY>" + nested (50000) + "</VELLIX_LIBRARY>")); } },
        { "index is a FIFO", [&] {
             index.deleteFile();
             // mkfifo needs the path free, so the index is deleted first.
             ASSERT_EQ (::mkfifo (index.getFullPathName().toRawUTF8(), 0600), 0);
         } },
    };

    for (const auto& row : indexes)
    {
        SCOPED_TRACE (row.name);
        // The editor goes first, then the index is replaced by a hostile one, and a new editor
        // reads that index.
        editor = nullptr;
        index.deleteFile();
        row.make();
        editor = std::make_unique<ChainEditor> (*processor, libraryFolder);
        // Even with an unreadable index, the library folder still yields its own sound.
        EXPECT_EQ (menuItems (editor->soundMenu), (juce::StringArray { "Good" }));
    }
}
