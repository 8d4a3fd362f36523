#include "SaveLast.h"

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
        // The length is rounded to hundredths, so even a sliver lost is said in ms.
        juce::String lost;
        if (lostSeconds > 0.0)
            lost = "the loop overwrote the "
                   + (lostSeconds < 1.0 ? juce::String (lostSeconds * 1000.0, 2).trimCharactersAtEnd ("0").trimCharactersAtEnd (".") + " ms"
                                        : lengthLabel (lostSeconds))
                   + " before it";

        const auto length = lengthLabel (writtenSeconds);
        if (wholeLoop)
            return "Saved the whole loop (" + length + (lost.isNotEmpty() ? "; " + lost : juce::String()) + "): " + fileName;
        return "Saved last " + length + (lost.isNotEmpty() ? " (" + lost + ")" : juce::String()) + ": " + fileName;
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
