#pragma once

#include <juce_core/juce_core.h>

#include <deque>

namespace retrograb::control
{
    /** The Save Last lengths the menu offers, in seconds; 0 is the whole loop. */
    constexpr double saveLastChoices[] = { 10.0, 30.0, 60.0, 120.0, 300.0, 0.0 };

    /** "10 s", "1 min", "whole loop" (for 0), "2.5 s". */
    juce::String lengthLabel (double seconds);

    /** A stored or sent length made safe: not finite or negative is the default
        30 s, 0 is the whole loop. */
    double usableSeconds (double seconds) noexcept;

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
