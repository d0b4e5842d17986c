#pragma once

// The processes another process has started, read from /proc: for the tests
// that check a plug-in's host process ends with the process that started
// it, however that one ends.

#include <sys/types.h>

#include <string>
#include <vector>

namespace processes
{
    struct Process
    {
        pid_t pid = 0;
        std::string name; // the kernel's short name: at most 15 characters
        char state = 0;   // 'Z' for a zombie
    };

    /** The processes whose parent is `parent`, zombies included. */
    std::vector<Process> childrenOf (pid_t parent);

    /** True once `process` has ended: gone, a zombie, or its number taken
        by a process of another name. */
    bool hasEnded (const Process& process);
}
