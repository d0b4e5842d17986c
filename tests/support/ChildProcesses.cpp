/*
 * Lists a process's children and tells whether one has ended, both by reading each process's stat
 * file under /proc. childrenOf scans every numeric entry of /proc and keeps those whose parent
 * field matches; hasEnded rereads one process and compares its state and name with an earlier
 * snapshot. Both rest on the anonymous read helper, which fills a Process and a parent number or
 * returns false.
 */
#include "support/ChildProcesses.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace processes
{
    namespace
    {
        /** Reads /proc/PID/stat: "pid (name) state ppid ...". The name may
            hold spaces and parentheses, so it ends at the last ')'. */
        bool read (pid_t pid, Process& process, pid_t& parent)
        {
            std::ifstream stat ("/proc/" + std::to_string (pid) + "/stat");
            std::string line;

            if (! std::getline (stat, line))
                return false;

            const auto open = line.find ('(');
            const auto close = line.rfind (')');

            if (open == std::string::npos || close == std::string::npos || close < open)
                return false;

            long parentNumber = 0;

            // After the closing parenthesis come the state letter and the parent number; a line
            // with fewer than these two fields makes read fail.
            if (std::sscanf (line.c_str() + close + 1, " %c %ld", &process.state, &parentNumber) != 2)
                return false;

            process.pid = pid;
            process.name = line.substr (open + 1, close - open - 1);
            parent = (pid_t) parentNumber;
            return true;
        }
    }

    std::vector<Process> childrenOf (pid_t parent)
    {
        std::vector<Process> children;

        if (auto* proc = ::opendir ("/proc"))
        {
            while (auto* entry = ::readdir (proc))
            {
                char* end = nullptr;
                const long number = std::strtol (entry->d_name, &end, 10);

                // Skips entries that are not wholly a positive decimal number: for "self" strtol
                // stops at the first character, and "." gives 0.
                if (number <= 0 || end == entry->d_name || *end != 0)
                    continue;

                Process process;
                pid_t itsParent = 0;

                // A process that exits between readdir and the opening of its stat file fails read
                // and is simply left out.
                if (read ((pid_t) number, process, itsParent) && itsParent == parent)
                    children.push_back (process);
            }

            ::closedir (proc);
        }

        return children;
    }

    bool hasEnded (const Process& process)
    {
        Process now;
        pid_t parent = 0;

        // A stat file that can no longer be read means the process is gone.
        if (! read (process.pid, now, parent))
            return true;

        return now.state == 'Z' || now.name != process.name;
    }
}
