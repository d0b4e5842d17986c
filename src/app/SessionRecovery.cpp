#include "app/SessionRecovery.h"
#include "app/SettingsSaver.h"
#include "library/RackLibrary.h"
#include "library/SafeFileWriter.h"
#include "hosting/RegularFile.h"
#include "rack/ChainProcessor.h"

namespace
{
    // JUCE's decoder trusts the byte count in front of the dot: a damaged
    // settings file holding "-1.x" or a huge count makes it allocate gigabytes
    // (or throw) on every start, and a cut-off text decodes to a zero-padded
    // rack. Only text of the exact shape MemoryBlock::toBase64Encoding writes
    // is decoded.
    bool decodeRackState (const juce::String& text, juce::MemoryBlock& bytes)
    {
        const int dot = text.indexOfChar ('.');

        // A rack's size fits an int, whose largest value has ten digits.
        if (dot <= 0 || dot > 10)
            return false;

        const auto count = text.substring (0, dot);
        const auto encoded = text.substring (dot + 1);

        if (! count.containsOnly ("0123456789")
            || ! encoded.containsOnly (".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"))
            return false;

        const auto size = (juce::uint64) count.getLargeIntValue();

        if (size > (juce::uint64) std::numeric_limits<int>::max()
            || (juce::uint64) encoded.length() != (size * 8 + 5) / 6)
            return false;

        return bytes.fromBase64Encoding (text);
    }
}

void preserveRackBeforeEmptyStartup (juce::PropertySet& settings, const juce::File& soundsFolder,
                                     const juce::File& keptSession)
{
    auto text = settings.getValue ("filterState");
    juce::MemoryBlock bytes;

    // A normal quit leaves its rack in the settings, and that rack is at least
    // as new as the kept one: a session that quit yields exactly one file,
    // even when it ended before the kept file was removed.
    bool found = decodeRackState (text, bytes) && bytes.getSize() > 0;

    if (! found && keptSession != juce::File() && keptSession.exists())
    {
        bytes.reset();
        found = RegularFile::read (keptSession, RackLibrary::maximumSoundSize, bytes).wasOk() && bytes.getSize() > 0;
        text = bytes.toBase64Encoding();
    }

    // An untouched rack is nothing to recover; a menu full of empty sessions
    // hides the one that matters.
    if (found && ! ChainProcessor::isEmptyAtDefaults (bytes.getData(), bytes.getSize()))
    {
        bool written = false;

        if (soundsFolder.createDirectory().wasOk())
        {
            const auto stamp = juce::Time (juce::Time::currentTimeMillis()).formatted ("%Y-%m-%d %H-%M-%S");
            const auto target = soundsFolder.getNonexistentChildFile ("Recovered session " + stamp, ".vellix", true);
            // A recovered file cut short by a full disk must not count as written:
            // the rack would then be gone from the settings too.
            written = SafeFileWriter::replace (target, bytes.getData(), bytes.getSize()).wasOk();
        }

        if (! written)
            settings.setValue ("previousRackState", text);
    }

    settings.removeValue ("filterState");
}

bool recoverSessionAtStart (juce::PropertySet& settings, SettingsSaver& saver, const juce::File& soundsFolder,
                            const juce::File& keptSession)
{
    preserveRackBeforeEmptyStartup (settings, soundsFolder, keptSession);

    // A session killed while it wrote its rack leaves the unfinished copy
    // beside the kept file (SafeFileWriter's hidden temporary file).
    if (keptSession != juce::File())
    {
        const auto unfinished = "." + keptSession.getFileNameWithoutExtension() + "_temp*" + keptSession.getFileExtension();

        for (const auto& entry : juce::RangedDirectoryIterator (keptSession.getParentDirectory(), false, unfinished,
                                                                juce::File::findFiles))
            entry.getFile().deleteFile();
    }

    if (saver.saveIfNeeded().wasOk())
        keptSession.deleteFile();

    return ! keptSession.exists();
}
