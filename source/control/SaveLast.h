#pragma once

#include <juce_core/juce_core.h>

#include <deque>

namespace retrograb::control
{
    /** The Save Last lengths the menu offers, in seconds; 0 is the whole loop. */
    constexpr double saveLastChoices[] = { 10.0, 30.0, 60.0, 120.0, 300.0, 0.0 };

    /** Longest Save Last anyone may ask for (a message, a stored length):
        beyond any loop length, and an hour of auto-saved history. */
    constexpr double maxSaveSeconds = 3600.0;

    /** Saves started by a trigger (keys, the menu, MIDI, OSC) write at most
        savesPerWindow clips in any saveWindowMs: each writes up to the whole
        loop, so a limit on saves is a limit on bytes. */
    constexpr int savesPerWindow = 4;
    constexpr double saveWindowMs = 10000.0;

    /** "10 s", "1 min", "whole loop" (for 0), "2.5 s". */
    juce::String lengthLabel (double seconds);

    /** A stored or sent length made safe where it is used: not finite or
        negative is the default 30 s, 0 is the whole loop, more than
        maxSaveSeconds is maxSaveSeconds. */
    double usableSeconds (double seconds) noexcept;

    /** What the strip says of a Save Last that was written: the length the
        file holds, whether it was the whole loop, and how much of what was
        asked the loop had overwritten before it could be copied (0 for none). */
    juce::String savedNotice (double writtenSeconds, bool wholeLoop, double lostSeconds, const juce::String& fileName);

    /** The newest frames to save, ending (exclusive) at end: seconds' worth, or
        all the ring still holds when that is less or seconds is 0 (whole loop).
        End is clamped to what was captured. */
    struct Span
    {
        juce::int64 from = 0, to = 0;
    };
    Span lastFrames (juce::int64 end, double seconds, double sampleRate, juce::int64 writeCounter, int ringLength) noexcept;

    /** Lets through at most `limit` events in any window of `windowMs`. */
    class RateLimit
    {
    public:
        RateLimit (int limit, double windowMs) : maxEvents (limit), window (windowMs) {}

        bool allow (double nowMs)
        {
            while (! times.empty() && nowMs - times.front() >= window)
                times.pop_front();
            if ((int) times.size() >= maxEvents)
                return false;
            times.push_back (nowMs);
            return true;
        }

    private:
        int maxEvents;
        double window;
        std::deque<double> times;
    };
}
