/*
 * Builds the whole run's MIDI up front as a list of note events in absolute samples, then hands
 * them out block by block. fill's next index carries the position from one call to the next, so
 * blocks must be asked for in order from sample 0.
 */
#include "Chords.h"
#include "BenchSettings.h"

#include <algorithm>

Chords::Chords (bool dense)
{
    constexpr auto sampleRate = BenchSettings::sampleRate;
    const int roots[] = { 48, 53, 55, 50, 57, 52 };
    const auto total = (juce::int64) (BenchSettings::secondsPerRun * sampleRate);

    // A chord starts every half second: 20 s at 48 kHz is 960000 samples, so k runs from 0 to 39.
    for (int k = 0; (juce::int64) (k * 0.5 * sampleRate) < total; ++k)
    {
        const auto on = (juce::int64) (k * 0.5 * sampleRate);
        const auto off = on + (juce::int64) ((dense ? 0.9 : 0.4) * sampleRate);
        const int root = roots[k % 6];
        const std::vector<int> intervals = dense ? std::vector<int> { 0, 4, 7, 11, 12, 16, 19, 24 }
                                                 : std::vector<int> { 0, 4, 7, 12 };

        for (const int interval : intervals)
        {
            events.push_back ({ on, juce::MidiMessage::noteOn (1, root + interval, 0.8f) });
            events.push_back ({ off, juce::MidiMessage::noteOff (1, root + interval) });
        }
    }

    // The sort is stable so that events falling on the same sample keep the order in which they
    // were added.
    std::stable_sort (events.begin(), events.end(), [] (const Event& a, const Event& b) { return a.sample < b.sample; });
}

void Chords::fill (juce::MidiBuffer& midi, juce::int64 start, int length, size_t& next) const
{
    midi.clear();

    // Positions become offsets within the block: an event at sample 24100 in a block starting at
    // 24064 lands at offset 36.
    for (; next < events.size() && events[next].sample < start + length; ++next)
        midi.addEvent (events[next].message, (int) (events[next].sample - start));
}
