#pragma once

#include <juce_core/juce_core.h>

namespace retrograb::ring
{
    /**
        Tells audio that arrives faster than its rate from audio paced by a
        clock: an unpaced device (ALSA's null device), a host's render. The
        audio thread notes each block with a steady clock; the answers cost
        nothing to read. A device that stalls and catches up, or whose clock
        drifts from ours, never looks fast: the comparison starts afresh every
        window.
    */
    class ArrivalPace
    {
    public:
        /** Each window compares the audio that arrived with the time it took. */
        static constexpr double windowMs = 2000.0;
        /** Audio this far ahead of the clock inside one window cannot come from
            a device that plays it: no device buffers half a second ahead. */
        static constexpr double aheadMs = 500.0;
        /** Running ahead this long counts as arriving too fast to be a passing burst. */
        static constexpr double sustainedMs = 3000.0;

        /** Audio thread, once per block that arrived. */
        void noteBlock (int numFrames, double rate, double nowMs) noexcept
        {
            if (rate <= 0.0 || numFrames <= 0)
                return;

            if (windowStartMs < 0.0 || rate != windowRate || nowMs < windowStartMs)
                startWindow (nowMs, rate, false);

            windowFrames += numFrames;
            const double elapsed = nowMs - windowStartMs;
            const bool aheadNow = (double) windowFrames * 1000.0 / rate - elapsed > aheadMs;

            if (elapsed >= windowMs)
                startWindow (nowMs, rate, aheadNow);
            else if (aheadNow)
                markAhead (nowMs);

            lastMs = nowMs;
        }

        /** The audio is running ahead of real time now (or was over the last window). */
        bool isAhead() const noexcept { return fast; }

        /** It has been running ahead for longer than a passing burst would. */
        bool isSustained() const noexcept { return fast && lastMs - fastSinceMs >= sustainedMs; }

    private:
        void markAhead (double nowMs) noexcept
        {
            if (! fast)
                fastSinceMs = nowMs;
            fast = true;
        }

        void startWindow (double nowMs, double rate, bool lastWasAhead) noexcept
        {
            if (lastWasAhead)
                markAhead (nowMs);
            else
                fast = false;

            windowStartMs = nowMs;
            windowRate = rate;
            windowFrames = 0;
        }

        double windowStartMs = -1.0, windowRate = 0.0, lastMs = 0.0, fastSinceMs = 0.0;
        juce::int64 windowFrames = 0;
        bool fast = false;
    };
}
