#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <vector>

namespace retrograb::files
{
    /** A float sample as a bits-deep integer: rounded to the nearest step of
        2^(bits-1) and clamped. A value that is exactly a sample of that
        depth stays that sample, so audio read from one of our files and
        written again is unchanged (JUCE's own conversion scales by 2^31 - 1
        and lowers loud samples by a step each time). */
    inline int integerSample (float x, int bits) noexcept
    {
        const auto scale = (float) (1 << (bits - 1)); // a power of two: the product is exact
        const int bottom = -(1 << (bits - 1)), top = (1 << (bits - 1)) - 1;
        return juce::jlimit (bottom, top, juce::roundToInt (juce::jlimit (-1.0f, 1.0f, x) * scale));
    }

    /** Writes two channels to a WAV writer: floats as they are at 32 bits,
        else through integerSample, left-justified as the writer takes them. */
    inline bool writeSamples (juce::AudioFormatWriter& writer, const float* const* channels, int numFrames, int bits,
                              std::vector<int>& scratchL, std::vector<int>& scratchR)
    {
        if (bits >= 32 || bits < 8)
            return writer.writeFromFloatArrays (channels, 2, numFrames);

        constexpr int piece = 8192;
        scratchL.resize ((size_t) piece);
        scratchR.resize ((size_t) piece);
        const int shift = 32 - bits;
        for (int done = 0; done < numFrames;)
        {
            const int n = juce::jmin (piece, numFrames - done);
            for (int i = 0; i < n; ++i)
            {
                scratchL[(size_t) i] = (int) ((juce::uint32) integerSample (channels[0][done + i], bits) << shift);
                scratchR[(size_t) i] = (int) ((juce::uint32) integerSample (channels[1][done + i], bits) << shift);
            }
            const int* ints[] = { scratchL.data(), scratchR.data(), nullptr };
            if (! writer.write (ints, n))
                return false;
            done += n;
        }
        return true;
    }
}
