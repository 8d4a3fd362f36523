#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <vector>

namespace retrograb::files
{
    /** Float samples as bits-deep integers, shifted left by shift bits (32 -
        bits for the left-justified ints JUCE's writers take, 0 for libFLAC):
        clipped to [-1, 1], rounded to the nearest step of 2^(bits-1), ties to
        even; a NaN becomes 0. A value that is exactly a sample of that depth
        stays that sample, so audio read from one of our files and written
        again is unchanged (JUCE's own conversion scales by 2^31 - 1 and lowers
        loud samples by a step each time). Eight at a time where SSE2 is. */
    void toIntegerSamples (const float* in, juce::int32* out, int count, int bits, int shift) noexcept;

    /** Writes two channels to a WAV writer: floats as they are at 32 bits,
        else through toIntegerSamples, left-justified as the writer takes them. */
    bool writeSamples (juce::AudioFormatWriter& writer, const float* const* channels, int numFrames, int bits,
                       std::vector<int>& scratchL, std::vector<int>& scratchR);
}
