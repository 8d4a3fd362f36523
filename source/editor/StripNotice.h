#pragma once

#include <juce_core/juce_core.h>

namespace retrograb
{
    /** A short message shown on the strip for a few seconds, for failures the
        user would otherwise not see (a clip not written, a folder that could
        not be opened). Times are milliseconds of any steady clock. */
    class StripNotice
    {
    public:
        static constexpr double defaultMs = 6000.0;

        void show (const juce::String& message, double nowMs, double forMs = defaultMs)
        {
            text = message;
            until = nowMs + forMs;
        }

        void clear() { text.clear(); }

        /** The message while it is due, else an empty string. */
        juce::String textAt (double nowMs) const { return nowMs < until ? text : juce::String(); }

    private:
        juce::String text;
        double until = 0.0;
    };
}
