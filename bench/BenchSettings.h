#pragma once

/** What vellix-bench plays, the same for each of its three ways. */
struct BenchSettings
{
    static constexpr double sampleRate = 48000.0;
    static constexpr double secondsPerRun = 20.0;
    static constexpr int blockSizes[] = { 64, 256, 512 };
};
