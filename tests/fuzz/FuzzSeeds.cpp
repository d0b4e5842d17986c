// Writes a fuzz target's generated seeds (fuzz::generatedSeeds) into a folder:
//   vellix_fuzz_seeds <target> <folder>

#include "FuzzTargets.h"

#include <cstdio>

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf (stderr, "usage: %s <target> <folder>\n", argv[0]);
        return 2;
    }

    const juce::File folder (juce::File::getCurrentWorkingDirectory().getChildFile (argv[2]));

    if (! folder.createDirectory())
        return 1;

    for (const auto& [name, bytes] : fuzz::generatedSeeds (argv[1]))
        if (! folder.getChildFile (name).replaceWithData (bytes.data(), bytes.size()))
            return 1;

    return 0;
}
