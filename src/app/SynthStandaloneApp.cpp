#include "app/SynthStandaloneApp.h"
#include "app/SessionRecovery.h"

SynthStandaloneApp::SynthStandaloneApp()
{
    SettingsSaver::setAsideIfUnreadable (settingsOptions().getDefaultFile());
    properties.setStorageParameters (settingsOptions());
}

SynthStandaloneApp::~SynthStandaloneApp() = default;

juce::PropertiesFile::Options SynthStandaloneApp::settingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "VELLIX";
    options.filenameSuffix = ".settings";
    options.osxLibrarySubFolder = "Application Support";
    options.folderName = {};
    return options;
}

juce::File SynthStandaloneApp::soundsFolder()
{
    return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory).getChildFile ("VELLIX/Sounds");
}

const juce::String SynthStandaloneApp::getApplicationName() { return "VELLIX"; }
const juce::String SynthStandaloneApp::getApplicationVersion() { return JUCE_APPLICATION_VERSION_STRING; }
bool SynthStandaloneApp::moreThanOneInstanceAllowed() { return false; }

void SynthStandaloneApp::initialise (const juce::String&)
{
    // Before any window exists: a close request may arrive while the first
    // one is still being painted.
    xEventWaker = std::make_unique<QueuedXEventWaker>();

    auto* settings = properties.getUserSettings();

    // Every write of the settings goes through this one, whole or not at all.
    settingsSaver = std::make_unique<SettingsSaver> (*settings, settingsOptions());

    preserveRackBeforeEmptyStartup (*settings, soundsFolder());

    // The removal of "filterState" reaches the disk before any plug-in exists.
    settingsSaver->saveIfNeeded();

    window = std::make_unique<SynthStandaloneWindow> (settings);
}

void SynthStandaloneApp::shutdown()
{
    window = nullptr;

    if (settingsSaver != nullptr)
        settingsSaver->saveIfNeeded();

    // While JUCE's display connection still exists.
    xEventWaker = nullptr;
}

void SynthStandaloneApp::systemRequestedQuit()
{
    if (window != nullptr)
        window->savePluginState();

    if (juce::ModalComponentManager::getInstance()->cancelAllModalComponents())
    {
        // Dismissed dialogs finish on the message loop; try again shortly.
        juce::Timer::callAfterDelay (100, [] {
            if (auto* app = juce::JUCEApplicationBase::getInstance())
                app->systemRequestedQuit();
        });
        return;
    }

    quit();
}

juce::JUCEApplicationBase* juce_CreateApplication();
juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new SynthStandaloneApp();
}
