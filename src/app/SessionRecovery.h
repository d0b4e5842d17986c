#pragma once

#include <juce_core/juce_core.h>

class SettingsSaver;

/** Turns the rack left by the previous session into a "Recovered session
    <date time>.vellix" file in the sounds folder, so that every start begins
    with an empty rack. That rack is the one a normal quit left in the
    settings ("filterState"), or else the one a session that never quit kept
    in `keptSession` (see SessionKeeper). An empty rack at its defaults makes
    no file. When the file cannot be written, the text is kept under
    "previousRackState". "filterState" is removed in every case; the kept
    session is left to the caller, who removes it once the settings are on
    disk. */
void preserveRackBeforeEmptyStartup (juce::PropertySet& settings, const juce::File& soundsFolder,
                                     const juce::File& keptSession = {});

/** The start's recovery as a whole: preserveRackBeforeEmptyStartup, then the
    settings written through `saver`, so that the removal of "filterState"
    reaches the disk before any plug-in exists. The kept session is removed
    only once its rack is safe: in a recovered file, or under
    "previousRackState" on disk. True when no kept session is left, so that
    this session may keep its own rack there; a kept rack that could not be
    made safe (a full or read-only disk) stays for the next start. */
bool recoverSessionAtStart (juce::PropertySet& settings, SettingsSaver& saver, const juce::File& soundsFolder,
                            const juce::File& keptSession);
