/*
 * Keeps the sound library's index. The constructor reads .library.xml through UntrustedText's
 * checked parser, persist writes it back whole through SafeFileWriter, and racks rebuilds the list
 * of sounds on every call. A file counts as a sound only after it is read in full and its
 * binary-wrapped XML root is named VELLIX. Paths are deduplicated by exact, case-sensitive
 * comparison.
 */
#include "library/RackLibrary.h"
#include "library/SafeFileWriter.h"

#include "hosting/RegularFile.h"
#include "hosting/UntrustedText.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>

namespace
{
    const char* const indexName = ".library.xml";
}

RackLibrary::RackLibrary (juce::File libraryFolder)
    : folder (std::move (libraryFolder))
{
    const auto index = UntrustedText::parseXml (folder.getChildFile (indexName));

    if (index == nullptr)
        return;

    const auto auPath = index->getStringAttribute ("auFolder");

    // A relative or empty path leaves auFolder as the default File, which persist writes back as
    // an empty attribute.
    if (juce::File::isAbsolutePath (auPath))
        auFolder = juce::File (auPath);

    // The root's name is not checked: an index written under another name still counts.
    for (auto* child : index->getChildWithTagNameIterator ("FOLDER"))
        folders.addIfNotAlreadyThere (child->getStringAttribute ("path"), false);

    for (auto* child : index->getChildWithTagNameIterator ("FILE"))
        files.addIfNotAlreadyThere (child->getStringAttribute ("path"), false);

    // Children without a path attribute add an empty string, which is removed here.
    folders.removeEmptyStrings();
    files.removeEmptyStrings();
}

bool RackLibrary::valid (const juce::File& file)
{
    juce::MemoryBlock bytes;
    return read (file, bytes).wasOk();
}

juce::Result RackLibrary::read (const juce::File& file, juce::MemoryBlock& bytes)
{
    if (const auto readFile = RegularFile::read (file, maximumSoundSize, bytes); readFile.failed())
        return readFile;

    const auto xml = UntrustedText::xmlFromBinary (bytes.getData(), (int) bytes.getSize());

    if (xml != nullptr && xml->hasTagName ("VELLIX"))
        return juce::Result::ok();

    // On a failed check the bytes are cleared, so a caller never keeps the contents of a file that
    // is not a sound.
    bytes.reset();
    return juce::Result::fail ("Cannot read " + file.getFullPathName() + ": not a sound");
}

bool RackLibrary::persist()
{
    if (! folder.createDirectory().wasOk())
        return false;

    juce::XmlElement root ("VELLIX_LIBRARY");
    root.setAttribute ("auFolder", auFolder == juce::File() ? juce::String() : auFolder.getFullPathName());

    for (const auto& path : folders)
        root.createNewChildElement ("FOLDER")->setAttribute ("path", path);

    for (const auto& path : files)
        root.createNewChildElement ("FILE")->setAttribute ("path", path);

    juce::MemoryOutputStream text;
    root.writeTo (text, juce::XmlElement::TextFormat());

    return SafeFileWriter::replace (folder.getChildFile (indexName), text.getData(), text.getDataSize()).wasOk();
}

std::vector<juce::File> RackLibrary::racks() const
{
    juce::StringArray paths;

    for (const auto& path : files)
        paths.addIfNotAlreadyThere (path, false);

    auto searched = folders;
    // The library folder itself is always searched, even when the index does not record it.
    searched.addIfNotAlreadyThere (folder.getFullPathName(), false);

    for (const auto& path : searched)
    {
        if (! juce::File::isAbsolutePath (path))
            continue;

        const juce::File directory (path);

        if (! directory.isDirectory())
            continue;

        // Only .vellix files directly inside each folder are taken, without descending, and
        // symbolic links are followed.
        for (const auto& entry : juce::RangedDirectoryIterator (directory, false, "*.vellix",
                                                                juce::File::findFiles,
                                                                juce::File::FollowSymlinks::yes))
            paths.addIfNotAlreadyThere (entry.getFile().getFullPathName(), false);
    }

    const auto home = folder.getChildFile (".home.vellix");

    if (valid (home))
        paths.addIfNotAlreadyThere (home.getFullPathName(), false);

    std::vector<juce::File> result;

    for (const auto& path : paths)
    {
        // Recorded relative paths are dropped instead of being resolved against any folder.
        if (! juce::File::isAbsolutePath (path))
            continue;

        const juce::File file (path);

        if (valid (file))
            result.push_back (file);
    }

    // The order is by file name alone, in natural order and ignoring case, so "rack2" comes before
    // "rack10". std::sort is not stable, so same-named files from different folders may come in
    // either order.
    std::sort (result.begin(), result.end(), [] (const juce::File& a, const juce::File& b) {
        return a.getFileName().compareNatural (b.getFileName(), false) < 0;
    });

    return result;
}
