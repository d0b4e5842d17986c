// vellix-plugin-host CONTROL_FD
//
// Hosts one plug-in for VELLIX in a process of its own, so that a plug-in
// that crashes or hangs only takes this process down. VELLIX starts it with
// one end of the control channel on CONTROL_FD; the render runs through the
// shared memory that VELLIX names when it prepares the plug-in. The process
// ends when VELLIX closes the channel or goes away.

#include "hosting/PluginHostChild.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

int main (int argc, char* argv[])
{
    if (argc != 2)
    {
        std::fputs ("usage: vellix-plugin-host CONTROL_FD\n", stderr);
        return 2;
    }

    const int control = std::atoi (argv[1]);

    if (control < 3 || ::fcntl (control, F_GETFD) < 0)
    {
        std::fputs ("vellix-plugin-host: no control channel\n", stderr);
        return 2;
    }

    // A process the plug-in starts must not hold the channel open after
    // this one has gone.
    ::fcntl (control, F_SETFD, FD_CLOEXEC);

    juce::ScopedJuceInitialiser_GUI juce;
    PluginHostChild host (control);
    juce::MessageManager::getInstance()->runDispatchLoop();

    // Leaves without unloading the plug-in: some misbehave on the way out.
    std::_Exit (0);
}
