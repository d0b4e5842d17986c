// Saving and opening sounds, and the sound menu's list.

#include "editor/ChainEditor.h"
#include "library/RackLibrary.h"
#include "library/SafeFileWriter.h"

#include <utility>

// Item ids are the list index plus 1, because a combo box reserves id 0 for no selection:
// sounds[0] is item 1. The menu's text is then set directly, so it can show a pending name that
// matches no item. std::exchange returns the flag's old value, so only the first refresh since the
// last preload posts a callback, and any number of refreshes before it runs share one
// preloadNeighbours pass. The SafePointer drops that callback if the editor has been deleted by
// then.
void ChainEditor::refreshSounds()
{
    sounds = library.racks();

    soundMenu.clear (juce::dontSendNotification);

    for (size_t i = 0; i < sounds.size(); ++i)
        soundMenu.addItem (sounds[i].getFileNameWithoutExtension(), (int) i + 1);

    soundMenu.setText (menuText (processor.snapshot (false)), juce::dontSendNotification);

    if (! std::exchange (neighboursDue, true))
    {
        juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<ChainEditor> (this)] {
            if (safe == nullptr)
                return;

            // The flag is cleared before preloading, so a refresh made after this point posts a
            // new pass.
            safe->neighboursDue = false;
            safe->preloadNeighbours();
        });
    }
}

// Rewriting a file changes its modification time or its size, so the identity changes even though
// the path stays the same, for example "path|1000|2048" becoming "path|1500|2048".
juce::String ChainEditor::identityOf (const juce::File& file)
{
    return file.getFullPathName() + "|" + juce::String (file.getLastModificationTime().toMilliseconds()) + "|"
        + juce::String (file.getSize());
}

int ChainEditor::currentSoundIndex() const
{
    // Stepping from a sound still being prepared goes on from it, so that
    // quick presses walk the menu rather than repeat the same sound.
    const auto snapshot = processor.snapshot (false);
    const auto current = snapshot.pendingName.isEmpty() ? snapshot.name : snapshot.pendingName;

    int index = -1;

    for (size_t i = 0; i < sounds.size(); ++i)
        if (sounds[i].getFileNameWithoutExtension() == current && (index < 0 || sounds[i] == lastRead))
            index = (int) i;

    return index;
}

void ChainEditor::preloadNeighbours()
{
    bool playing = false;
    {
        const juce::ScopedLock sl (processor.lock);
        playing = processor.prepared;
    }

    // Neighbours are gathered nearest first, alternating below and above, and those out of range
    // are skipped. With index 0, range 2 and 5 sounds, -1 and -2 are skipped and wanted is [1, 2].
    // When nothing is playing or no file matches, index is -1 and wanted stays empty.
    const int range = juce::jlimit (0, ChainProcessor::maximumPreloaded / 2, processor.soundsPreloadedEachSide.load());
    const int index = playing ? currentSoundIndex() : -1;

    std::vector<juce::File> wanted;

    for (int distance = 1; index >= 0 && distance <= range; ++distance)
        for (const int neighbour : { index - distance, index + distance })
            if (juce::isPositiveAndBelow (neighbour, (int) sounds.size()))
                wanted.push_back (sounds[(size_t) neighbour]);

    // A file changed since it was preloaded has another identity: its stale
    // rack goes here and the file is loaded again below.
    juce::StringArray keep;

    for (const auto& file : wanted)
        keep.add (identityOf (file));

    // keepPreloaded receives the full wanted list, which is empty when nothing is playing, before
    // preloadedSounds is read, so kept lists only the sounds that remain afterwards.
    processor.keepPreloaded (keep);
    const auto kept = processor.preloadedSounds();

    for (size_t i = 0; i < wanted.size(); ++i)
    {
        if (kept.contains (keep[(int) i]))
            continue;

        juce::MemoryBlock bytes;

        // A file that cannot be read is simply not preloaded, and reading it later goes through
        // read's fallback.
        if (RackLibrary::read (wanted[i], bytes).wasOk())
            processor.preload (keep[(int) i], bytes.getData(), (int) bytes.getSize());
    }
}

juce::String ChainEditor::pendingText (const juce::String& pendingName)
{
    return juce::String::fromUTF8 ("\xe2\x80\xa6 ") + pendingName;
}

juce::String ChainEditor::menuText (const ChainProcessor::Snapshot& snapshot)
{
    // While a sound is being prepared the menu shows its name with the pending prefix; otherwise
    // it shows the current name.
    return snapshot.pendingName.isEmpty() ? snapshot.name : pendingText (snapshot.pendingName);
}

bool ChainEditor::stepSound (int step)
{
    refreshSounds();

    const int index = currentSoundIndex();
    // With no current sound, a positive step goes to the first sound and any other step goes to
    // the last. The menu does not wrap: with 5 sounds, index 4 and step +1 give target 5, which
    // returns false. A step of 0 from a known sound also returns false.
    const int target = index >= 0 ? index + step : (step > 0 ? 0 : (int) sounds.size() - 1);

    if (target < 0 || target >= (int) sounds.size() || target == index)
        return false;

    return read (sounds[(size_t) target]);
}

void ChainEditor::followProgramChange()
{
    // A negative number means no program change is waiting. A program number is an index into the
    // freshly rebuilt list, and numbers past its end are ignored.
    const int program = processor.takeProgramChange();

    if (program < 0)
        return;

    refreshSounds();

    if (program < (int) sounds.size())
        read (sounds[(size_t) program]);
}

void ChainEditor::preset (bool save)
{
    // The folder is created first so that the dialog can open inside it, suggesting the current
    // name plus ".vellix".
    library.folder.createDirectory();

    juce::String current;
    {
        const juce::ScopedLock sl (processor.lock);
        current = processor.name;
    }

    // The chooser is kept in a member because launchAsync needs the FileChooser to outlive this
    // call until the dialog closes.
    chooser = std::make_unique<juce::FileChooser> (save ? "Save sound" : "Open sound",
                                                   library.folder.getChildFile (current + ".vellix"),
                                                   "*.vellix", true, false, nullptr);

    const int browserFlags = save ? (juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                                     | juce::FileBrowserComponent::warnAboutOverwriting)
                                  : (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles);

    chooser->launchAsync (browserFlags, [safe = juce::Component::SafePointer<ChainEditor> (this), save] (const juce::FileChooser& fc) {
        if (safe == nullptr)
            return;

        const auto chosen = fc.getResult();

        // An empty File means the dialog was cancelled.
        if (chosen == juce::File())
            return;

        if (! save)
        {
            safe->read (chosen);
            return;
        }

        safe->saveChosen (chosen);
    });
}

void ChainEditor::saveChosen (const juce::File& chosen)
{
    const auto target = chosen.hasFileExtension ("vellix") ? chosen
                                                           : juce::File (chosen.getFullPathName() + ".vellix");

    // Adding the extension can name a file other than the one the dialog's overwrite warning
    // checked, so that case asks here before replacing it. Only answer 1 writes, and only if the
    // editor still exists.
    if (target != chosen && target.existsAsFile())
    {
        auto options = juce::MessageBoxOptions()
                           .withTitle ("Replace sound?")
                           .withMessage (target.getFileName() + " already exists.")
                           .withButton ("Replace")
                           .withButton ("Cancel");

        juce::AlertWindow::showAsync (options, [safe = juce::Component::SafePointer<ChainEditor> (this), target] (int answer) {
            if (answer == 1 && safe != nullptr)
                safe->write (target);
        });
        return;
    }

    write (target);
}

void ChainEditor::write (juce::File file)
{
    if (! file.hasFileExtension ("vellix"))
        file = juce::File (file.getFullPathName() + ".vellix");

    juce::String previousName;
    {
        const juce::ScopedLock sl (processor.lock);
        previousName = processor.name;
        // The name is set before getStateInformation so that the saved state carries the file's
        // name. It is put back if the write fails, so a failed save leaves the name unchanged.
        processor.name = file.getFileNameWithoutExtension();
    }

    juce::MemoryBlock bytes;
    processor.getStateInformation (bytes);

    if (SafeFileWriter::replace (file, bytes.getData(), bytes.getSize()).failed())
    {
        {
            const juce::ScopedLock sl (processor.lock);
            processor.name = previousName;
        }

        saveFailed = true;
        // The time of the failure is recorded alongside the flag before the status is shown.
        saveFailedAt = juce::Time::getMillisecondCounter();
        showStatus();
        return;
    }

    saveFailed = false;
    showStatus();
    remember (file);
}

bool ChainEditor::read (const juce::File& file)
{
    // A preloaded sound whose file is unchanged takes over at the next block.
    if (! processor.openPreloaded (identityOf (file)))
    {
        juce::MemoryBlock bytes;

        if (RackLibrary::read (file, bytes).failed())
            return false;

        processor.setStateInformation (bytes.getData(), (int) bytes.getSize());
    }

    // lastRead lets currentSoundIndex choose this file among sounds with the same name. A failed
    // read returns false earlier and leaves it unchanged.
    lastRead = file;
    remember (file);
    return true;
}

void ChainEditor::remember (const juce::File& file)
{
    // The path and its folder are added only once each, compared with case, then saved, and the
    // menu is rebuilt so that it lists the file.
    library.files.addIfNotAlreadyThere (file.getFullPathName(), false);
    library.folders.addIfNotAlreadyThere (file.getParentDirectory().getFullPathName(), false);
    library.persist();
    refreshSounds();
}
