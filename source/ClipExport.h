#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

/** Turning a selection of the capture ring into a WAV clip on disk. */
namespace retrograb::clip
{
    /** A half-open range of absolute frame numbers. */
    struct FrameRange
    {
        juce::int64 from = 0, to = 0;
        juce::int64 length() const noexcept { return to - from; }
    };

    /** The frames under a ring-index selection that the ring still holds. A
        selection starting left of the record line ends at it: the part right
        of it is a lap older. */
    FrameRange boundsFor (int selStart, int selEnd, juce::int64 writeCounter, int ringLength) noexcept;

    /** Copies frames [from, from + n) of both ring channels, following the wrap. */
    juce::AudioBuffer<float> copyFromRing (const juce::AudioBuffer<float>& ring, juce::int64 from, int n);

    /** Cuts silence (no sample above 0.001 in magnitude) from both ends; an
        all-silent clip stays whole. */
    void trimSilence (juce::AudioBuffer<float>& clip);

    /** Writes the clip as "Retrograb_<local time>.wav" (a bracketed number when
        taken) into folder; returns the file, or a default File on failure,
        leaving nothing behind. */
    juce::File writeClip (const juce::AudioBuffer<float>& clip, double sampleRate, int bitDepth, const juce::File& folder, juce::Time now);
}
