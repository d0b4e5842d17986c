#pragma once

#include "app/AnalogLook.h"
#include "editor/CatalogueLoader.h"
#include "editor/HoverTooltips.h"
#include "editor/LayerMixer.h"
#include "editor/PluginTile.h"
#include "library/RackLibrary.h"
#include "editor/SoundMenu.h"
#include "rack/ChainProcessor.h"

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>
#include <vector>

/** The rack's user interface: title and sound row, four synth tiles, the
    layer mixer, two effect tiles, the master knob, the on-screen keyboard and
    a status line. Polls the processor four times a second to keep the tiles
    and the sound menu current.

    The two catalogues start empty and fill in when their listing, which runs
    on a thread of its own, arrives (cataloguesLoaded). */
class ChainEditor : public juce::AudioProcessorEditor,
                    private juce::Timer
{
public:
    /** An empty folder means Documents/VELLIX/Sounds. */
    ChainEditor (ChainProcessor& processorToEdit, juce::File libraryFolder);
    ~ChainEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    static constexpr int initialWidth = 1120;
    static constexpr int minimumWidth = 980, minimumHeight = 720;
    static constexpr int maximumWidth = 1800, maximumHeight = 1300;

    /** 900 without a display; else the display's user-area height clamped to
        870..1050, less 150, so the window fits above the dock. */
    static int initialHeight (const juce::Displays::Display* primaryDisplay);

    /** "-inf dB" at 0, else the level in dB, at least -100, to one decimal. */
    static juce::String masterText (double gain);
    /** Any "inf" is silence; otherwise the leading number in dB (0 dB without
        one), silence at -100 dB and below. */
    static double masterValue (const juce::String& text);

    /** The library folder the editor was given, or the default one. */
    static juce::File libraryFolderFor (const juce::File& given);

    /** Fills the sound menu from the library and shows the sound's name. */
    void refreshSounds();
    /** Opens the sound `step` places after (or, negative, before) the one
        playing or being prepared in the freshly listed menu; from no sound
        of the menu, the first (forwards) or the last (backwards). Nothing
        happens past either end. False when no sound was opened. */
    bool stepSound (int step);
    /** What tells a sound file apart from itself changed: its path,
        modification time and size. */
    static juce::String identityOf (const juce::File& file);
    /** What the sound menu shows while a sound is being prepared to take over. */
    static juce::String pendingText (const juce::String& pendingName);
    /** Opens the save (true) or open (false) dialog. */
    void preset (bool save);
    /** Saves the rack as a sound, adding the extension when it is missing;
        a failure shows "Unable to save sound" and keeps the old name. */
    void write (juce::File file);
    /** Opens the sound in the file; false when it is not a sound. */
    bool read (const juce::File& file);
    /** Whether the catalogues' listing has arrived. */
    bool cataloguesLoaded() const noexcept { return catalogueLoader == nullptr; }
    /** What the save dialog's answer leads to: asks "Replace sound?" before
        replacing a file whose extension the editor added itself. */
    void saveChosen (const juce::File& chosen);

    AnalogLook look;
    ChainProcessor& processor;
    RackLibrary library;
    std::vector<juce::PluginDescription> synthCatalogue;
    std::vector<juce::PluginDescription> effectCatalogue;
    std::vector<juce::File> sounds;
    std::array<std::unique_ptr<PluginTile>, ChainProcessor::numSlots> tiles;
    LayerMixer mixer;
    juce::MidiKeyboardComponent keyboard;
    SoundMenu soundMenu;
    juce::TextButton previousSoundButton { "<" };
    juce::TextButton nextSoundButton { ">" };
    juce::TextButton saveSoundButton { "SAVE SOUND" };
    juce::TextButton openSoundButton { "OPEN SOUND" };
    juce::TextButton panicButton { "PANIC" };
    juce::Slider masterKnob;
    juce::ComboBox frameBox;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ComboBoxAttachment> frameAttachment;
    juce::Label statusLabel;
    std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> masterAttachment;
    std::unique_ptr<juce::FileChooser> chooser;
    HoverTooltips tooltips { *this, 500 };
    std::unique_ptr<CatalogueLoader> catalogueLoader;

    static constexpr const char* saveFailedText = "Unable to save sound";
    /** How long a failed save is reported before the render's health is
        shown again. */
    static constexpr juce::uint32 saveFailureMilliseconds = 8000;

private:
    void timerCallback() override;
    /** Lists the catalogues again on the loader's thread, examining again
        the bundles whose examination timed out; a listing under way stops. */
    void rescanCatalogues();
    /** Starts listing the catalogues on the loader's thread. */
    void listCatalogues();
    /** Takes over the listed catalogues and shows them in the tiles' pickers. */
    void showCatalogues (CatalogueSources::Lists lists);
    /** The status line: a failed save while it is recent, else the render's
        load and lost blocks. */
    void showStatus();
    void paintZoneBars (juce::Graphics& g);

    // The zones the keyboard's range bars were last drawn for.
    std::array<KeyZone::Settings, ChainProcessor::numLayers> paintedZones;

    juce::uint32 saveFailedAt = 0;
    bool saveFailed = false;

    // The sound file opened last, which tells apart sounds of the same name.
    juce::File lastRead;
    // Preloading is asked for and not yet done.
    bool neighboursDue = false;

public:
    /** Where layer `layer`'s key range bar goes above the keyboard; empty
        when none of its range is on the keyboard. */
    juce::Rectangle<int> zoneBar (int layer, const KeyZone::Settings& zone) const;

private:
    /** The menu's text for the sound playing, or for the one being prepared. */
    static juce::String menuText (const ChainProcessor::Snapshot& snapshot);
    /** Where the sound playing, or the one being prepared, is in the menu;
        -1 when the menu does not hold it. */
    int currentSoundIndex() const;
    /** Keeps the menu's neighbours of the current sound preloaded, as many
        on each side as the processor is asked to, and no other. Loading
        them can keep the message thread busy, so refreshSounds leaves it to
        a message of its own, after a sound that just took over is shown. */
    void preloadNeighbours();
    /** Opens the sound a program change selected, if one came in. */
    void followProgramChange();
    /** Records a saved or opened sound and its folder, and refills the menu. */
    void remember (const juce::File& file);
    void panic();
    int frameTheme() const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChainEditor)
};
