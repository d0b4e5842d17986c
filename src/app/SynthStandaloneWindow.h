#pragma once

#include <juce_audio_utils/juce_audio_utils.h>

namespace juce
{
    class StandalonePluginHolder;
}

/** The single main window. It owns the standalone holder, which creates the
    rack processor and drives it from the audio and MIDI devices. */
class SynthStandaloneWindow : public juce::DocumentWindow
{
public:
    explicit SynthStandaloneWindow (juce::PropertySet* settings);
    ~SynthStandaloneWindow() override;

    void closeButtonPressed() override;

    /** Stores the rack state under "filterState" in the settings held in memory. */
    void savePluginState();

    juce::StandalonePluginHolder* getHolder() const noexcept { return holder.get(); }

    /** The setting (true or false, false when missing) that lets a MIDI
        program change n open the n-th sound of the sound menu. */
    static constexpr const char* programChangeSetting = "programChangeSelectsSound";

    /** The setting (0 to 4, 1 when missing) of how many sounds on each side
        of the current one in the sound menu are kept preloaded. */
    static constexpr const char* preloadSetting = "preloadedSoundsEachSide";

    /** The setting (true or false, false when missing) that hosts plug-ins in
        the application's own process instead of each in a child process of
        its own, where one that crashes or hangs stops alone. */
    static constexpr const char* inProcessSetting = "hostPluginsInProcess";

private:
    std::unique_ptr<juce::StandalonePluginHolder> holder;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SynthStandaloneWindow)
};
