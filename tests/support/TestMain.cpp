// One JUCE GUI initialiser for the whole run; tests that need the message
// loop pump it themselves (runDispatchLoopUntil).

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "hosting/PluginTrust.h"
#include "support/HangWatch.h"

#include <cstdlib>

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;

    // Bundles a test chooses from a file are recorded here, not in the user's home.
    const juce::TemporaryFile approvals (".txt");
    PluginTrust::setApprovalsFile (approvals.getFile());

    // A little before CTest's own limit of 300 s, so that the stacks of a
    // test that hangs are in its output when CTest kills it.
    const char* stacksAfter = std::getenv ("VELLIX_TEST_STACKS_AFTER");
    HangWatch hangWatch (std::chrono::seconds (stacksAfter != nullptr ? std::atoi (stacksAfter) : 260));
    auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
    listeners.Append (&hangWatch);

    const int result = RUN_ALL_TESTS();
    listeners.Release (&hangWatch);
    return result;
}
