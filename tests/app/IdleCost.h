#pragma once

// What an idle process costs: how often its threads go to sleep and wake
// again (voluntary context switches) and how much processor time it takes,
// read from /proc over a stretch of wall time, with the threads that wake
// most named. Figures only: a busy machine changes the CPU share, so tests
// print them and assert at most a loose bound on the wake-ups.

#include <juce_core/juce_core.h>

#include <chrono>
#include <map>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

namespace idlecost
{
    struct ThreadCount
    {
        juce::String name;
        juce::int64 switches = 0;
        double seconds = 0.0;
    };

    /** utime + stime from a /proc stat file, in seconds. */
    inline double statSeconds (const juce::File& statFile)
    {
        // The command name in parentheses may hold spaces: count from after it.
        const auto stat = statFile.loadFileAsString();
        const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false), " ", {});

        // Fields 14 and 15 of the line; the state (field 3) is the first here.
        if (fields.size() < 13)
            return 0.0;

        return (double) (fields[11].getLargeIntValue() + fields[12].getLargeIntValue()) / (double) sysconf (_SC_CLK_TCK);
    }

    /** Voluntary switches of each thread of `pid`, by thread id. */
    inline std::map<int, ThreadCount> threadSwitches (pid_t pid)
    {
        std::map<int, ThreadCount> result;
        const juce::File tasks ("/proc/" + juce::String (pid) + "/task");

        for (const auto& task : tasks.findChildFiles (juce::File::findDirectories, false))
        {
            ThreadCount count;
            count.name = task.getChildFile ("comm").loadFileAsString().trim();

            for (const auto& line : juce::StringArray::fromLines (task.getChildFile ("status").loadFileAsString()))
                if (line.startsWith ("voluntary_ctxt_switches:"))
                    count.switches = line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();

            count.seconds = statSeconds (task.getChildFile ("stat"));

            result[task.getFileName().getIntValue()] = count;
        }

        return result;
    }

    /** utime + stime of the whole process, in seconds. */
    inline double processorSeconds (pid_t pid)
    {
        return statSeconds (juce::File ("/proc/" + juce::String (pid) + "/stat"));
    }

    struct Figures
    {
        double wakeupsPerSecond = 0.0;
        double corePercent = 0.0;
        juce::String busiest;
    };

    /** Watches `pid` for `seconds` while `during` runs (or the calling thread
        sleeps); the thread `excluded` (the caller's own, when it pumps a
        message loop in steps of a millisecond) is left out of the wake-ups. */
    inline Figures measure (pid_t pid, double seconds, const std::function<void (int)>& during = nullptr,
                            int excluded = 0)
    {
        const auto before = threadSwitches (pid);
        const auto cpuBefore = processorSeconds (pid);
        const auto start = std::chrono::steady_clock::now();

        if (during != nullptr)
            during ((int) (seconds * 1000.0));
        else
            std::this_thread::sleep_for (std::chrono::milliseconds ((int) (seconds * 1000.0)));

        const auto after = threadSwitches (pid);
        const auto cpuAfter = processorSeconds (pid);
        const auto elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();

        std::map<juce::String, juce::int64> byName;
        std::map<juce::String, double> cpuByName;
        juce::int64 total = 0;

        for (const auto& [tid, count] : after)
        {
            const auto earlier = before.find (tid);
            cpuByName[count.name] += count.seconds - (earlier != before.end() ? earlier->second.seconds : 0.0);

            if (tid == excluded)
                continue;

            const auto woke = count.switches - (earlier != before.end() ? earlier->second.switches : 0);
            byName[count.name] += woke;
            total += woke;
        }

        Figures figures;
        figures.wakeupsPerSecond = (double) total / elapsed;
        figures.corePercent = 100.0 * (cpuAfter - cpuBefore) / elapsed;

        std::vector<std::pair<juce::int64, juce::String>> ranked;

        for (const auto& [name, woke] : byName)
            ranked.emplace_back (woke, name);

        std::sort (ranked.rbegin(), ranked.rend());

        for (size_t i = 0; i < juce::jmin ((size_t) 5, ranked.size()); ++i)
            figures.busiest << (i > 0 ? ", " : "") << ranked[i].second << " "
                            << juce::String ((double) ranked[i].first / elapsed, 1) << "/s "
                            << juce::String (100.0 * cpuByName[ranked[i].second] / elapsed, 2) << " %";

        // Threads that work without sleeping show by their time alone.
        for (size_t i = 5; i < ranked.size(); ++i)
            if (cpuByName[ranked[i].second] / elapsed >= 0.005)
                figures.busiest << ", " << ranked[i].second << " "
                                << juce::String (100.0 * cpuByName[ranked[i].second] / elapsed, 2) << " %";

        return figures;
    }

    inline juce::String describe (const Figures& figures)
    {
        return juce::String (figures.wakeupsPerSecond, 1) + " wake-ups/s, " + juce::String (figures.corePercent, 2)
            + " % of a core (" + figures.busiest + ")";
    }
}
