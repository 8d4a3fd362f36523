#include "SaveLast.h"

#include "ClipActions.h"

#include <cmath>

namespace retrograb::control
{
    juce::String lengthLabel (double seconds)
    {
        if (seconds <= 0.0)
            return "whole loop";
        // Lengths come from saved state and OSC too; past what a whole number can hold
        // (or not finite) the label is written as a number rather than cast.
        if (! (seconds < 1.0e15))
            return juce::String (seconds, 3, true) + " s";
        if (seconds >= 60.0 && std::fmod (seconds, 60.0) == 0.0)
            return juce::String ((juce::int64) (seconds / 60.0)) + " min";
        if (seconds == std::floor (seconds))
            return juce::String ((juce::int64) seconds) + " s";
        return juce::String (seconds, 2).trimCharactersAtEnd ("0").trimCharactersAtEnd (".") + " s";
    }

    double usableSeconds (double seconds) noexcept
    {
        if (! std::isfinite (seconds) || seconds < 0.0)
            return 30.0;
        return juce::jmin (seconds, maxSaveSeconds);
    }

    juce::String savedNotice (double writtenSeconds, bool wholeLoop, double lostSeconds, const juce::String& fileName)
    {
        return ClipOutcome::savedLast (ClipAction::saveLast, writtenSeconds, wholeLoop, lostSeconds, fileName).message();
    }

    Span lastFrames (juce::int64 end, double seconds, double sampleRate, juce::int64 writeCounter, int ringLength) noexcept
    {
        if (ringLength <= 0 || sampleRate <= 0.0)
            return {};

        end = juce::jlimit ((juce::int64) 0, writeCounter, end);
        const auto oldest = juce::jmax ((juce::int64) 0, writeCounter - (juce::int64) ringLength);
        if (end <= oldest)
            return {};

        seconds = usableSeconds (seconds);
        // Beyond the ring's length the whole loop is all there is; the cap keeps the product finite.
        const double wanted = seconds <= 0.0 ? (double) ringLength : std::round (juce::jmin (seconds * sampleRate, (double) ringLength));
        return { juce::jmax (oldest, end - (juce::int64) wanted), end };
    }
}
