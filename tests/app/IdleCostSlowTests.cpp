// The main window as the application builds it (the standalone holder, the
// rack and its editor), left idle for ten seconds with an empty rack and
// then with one LV2 instrument loaded: how often the process wakes and how
// much of a core it takes while nothing plays. The test's own thread pumps
// the message loop in steps of a millisecond, so its wake-ups are left out;
// the application's message thread sleeps until a message comes.

#include "app/StandaloneHolder.h"
#include "app/SynthStandaloneWindow.h"
#include "hosting/LoadingTestSupport.h"

#include "IdleCost.h"

#include <gtest/gtest.h>

namespace
{
    void pump (int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }

    constexpr const char* jx10 = "http://drobilla.net/plugins/mda/JX10";
}

TEST (IdleCostSlow, MainWindowWithAnEmptyRackThenOneLv2Instrument)
{
    if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
        GTEST_SKIP() << "needs a display; run under scripts/headless.sh";

    juce::PropertySet settings;
    auto window = std::make_unique<SynthStandaloneWindow> (&settings);
    auto* rack = dynamic_cast<ChainProcessor*> (window->getHolder()->processor.get());
    ASSERT_NE (rack, nullptr);

    const auto self = (int) getpid();
    pump (2000);

    const auto empty = idlecost::measure (self, 10.0, pump, self);
    std::cout << "[ idle, empty rack: " << idlecost::describe (empty) << " ]" << std::endl;

    const auto instrument = loading::describe (rack->formatManager, "LV2", jx10);

    if (instrument.fileOrIdentifier.isEmpty())
        GTEST_SKIP() << "mda-lv2 is not installed (VELLIX_WITH_TEST_PLUGINS=1 scripts/install-deps.sh)";

    rack->load (0, instrument, {}, false, {});
    ASSERT_TRUE (loading::settle (*rack));
    ASSERT_NE (loading::viewSlot (*rack, 0).hosted, nullptr) << loading::viewSlot (*rack, 0).message;
    pump (2000);

    const auto loaded = idlecost::measure (self, 10.0, pump, self);
    std::cout << "[ idle, JX10 loaded: " << idlecost::describe (loaded) << " ]" << std::endl;

    window = nullptr;
}
