#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <optional>
#include <vector>

/** Runs the helper executable vellix-plugin-scan over one VST3 bundle, in a
    process of its own, and takes its answer (PluginScanAnswer). A bundle
    whose examination crashes or hangs only takes the helper down: after the
    time limit the helper is killed and the bundle counts as failed.

    The helper's output is read while it runs, by the thread that waits for
    it, within the time limit and a size limit; nothing is left running
    when examine() returns except, at worst, a process the plug-in started,
    which keeps only its own end of the pipe. Examinations may run on
    several threads at once. */
class PluginScanClient
{
public:
    struct Examination
    {
        bool ran = false;                                            // false: no answer about the bundle at all
        std::optional<std::vector<juce::PluginDescription>> plugins; // empty: it crashed, hung or answered badly
        bool timedOut = false;                                       // it was killed at the time limit
    };

    /** `shouldStop`, when given, is asked while the helper runs; once it
        says yes the helper is killed and that examination says nothing
        about its bundle. It may be called from several threads at once. */
    PluginScanClient (juce::File helperExecutable, int timeoutMilliseconds, std::function<bool()> shouldStop = {});

    /** Whether the helper is there and may be run. Without it nothing can be
        examined. */
    bool isAvailable() const;

    /** Examines one bundle. */
    Examination examine (const juce::File& bundle) const;

    /** Whether the owner has asked to stop. */
    bool stopRequested() const;

    /** An answer longer than this is no answer: a bundle's descriptions take
        a few kilobytes each. */
    static constexpr size_t maximumAnswerSize = 64 * 1024 * 1024;

private:
    juce::File helper;
    int timeoutMs;
    std::function<bool()> shouldStop;
};
