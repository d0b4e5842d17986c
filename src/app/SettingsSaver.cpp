#include "app/SettingsSaver.h"
#include "library/SafeFileWriter.h"
#include "hosting/RegularFile.h"
#include "hosting/UntrustedText.h"

#include <cstdio>

#include <sys/stat.h>

SettingsSaver::SettingsSaver (juce::PropertiesFile& settingsToSave, const juce::PropertiesFile::Options& optionsUsed)
    : settings (settingsToSave), options (optionsUsed)
{
    settings.addChangeListener (this);
}

SettingsSaver::~SettingsSaver()
{
    settings.removeChangeListener (this);
}

void SettingsSaver::changeListenerCallback (juce::ChangeBroadcaster*)
{
    // Comes before JUCE's own delayed write, which then finds nothing to do.
    saveIfNeeded();
}

juce::Result SettingsSaver::saveIfNeeded()
{
    if (! (unsaved || settings.needsToBeSaved()))
        return juce::Result::ok();

    return save();
}

juce::Result SettingsSaver::save()
{
    const auto file = settings.getFile();

    if (options.storageFormat != juce::PropertiesFile::storeAsXML)
        return settings.save() ? juce::Result::ok() : juce::Result::fail ("Cannot write " + file.getFullPathName());

    // The document JUCE's PropertiesFile writes, so that it reads it back as ever.
    juce::XmlElement document ("PROPERTIES");

    {
        const juce::ScopedLock sl (settings.getLock());
        const auto& all = settings.getAllProperties();

        for (int i = 0; i < all.size(); ++i)
        {
            auto* element = document.createNewChildElement ("VALUE");
            element->setAttribute ("name", all.getAllKeys()[i]);

            if (auto child = juce::parseXML (all.getAllValues()[i]))
                element->addChildElement (child.release());
            else
                element->setAttribute ("val", all.getAllValues()[i]);
        }
    }

    const auto text = document.toString();

    // Once this returns the file holds either the new settings or the old
    // ones; JUCE must not try again on its own.
    settings.setNeedsToBeSaved (false);

    auto result = juce::Result::fail ("The settings are not kept in a file");

    if (! options.doNotSave && file != juce::File())
    {
        result = file.getParentDirectory().createDirectory();

        if (result.wasOk())
            result = SafeFileWriter::replace (file, text);
    }

    unsaved = result.failed();
    return result;
}

bool SettingsSaver::setAsideIfUnreadable (const juce::File& settingsFile)
{
    // lstat: a dangling link is set aside too, rather than written through.
    struct stat info = {};

    if (settingsFile == juce::File() || ::lstat (settingsFile.getFullPathName().toRawUTF8(), &info) != 0)
        return false;

    // Rack states in the settings are sounds of at most 16 MiB as base-64 text.
    constexpr juce::int64 maximumSettingsSize = 256 * 1024 * 1024;

    if (RegularFile::isRegular (settingsFile) && UntrustedText::parseXml (settingsFile, maximumSettingsSize) != nullptr)
        return false;

    const auto aside = settingsFile.getSiblingFile (settingsFile.getFileName() + ".unreadable")
                           .getNonexistentSibling (false);
    return ::rename (settingsFile.getFullPathName().toRawUTF8(), aside.getFullPathName().toRawUTF8()) == 0;
}
