#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

/** Chords on every layer: four notes every half second, held 0.4 s,
    walking through a few roots, for a whole run; or, dense, eight notes
    held 0.9 s, so that each chord still sounds under the next one. Events in
    absolute samples. */
class Chords
{
public:
    struct Event
    {
        juce::int64 sample;
        juce::MidiMessage message;
    };

    explicit Chords (bool dense = false);

    /** Fills `midi` with the events of [start, start + length); `next` is
        where the previous block stopped, 0 for the first. */
    void fill (juce::MidiBuffer& midi, juce::int64 start, int length, size_t& next) const;

    std::vector<Event> events;
};
