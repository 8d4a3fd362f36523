#include "IntegerSamples.h"

#include <cmath>

#if JUCE_USE_SSE_INTRINSICS
 #include <emmintrin.h>
#endif

namespace retrograb::files
{
    void toIntegerSamples (const float* in, juce::int32* out, int count, int bits, int shift) noexcept
    {
        // The scale is a power of two, so the product is exact, and both
        // limits are whole numbers a float holds exactly: clipping the scaled
        // value before rounding gives what clipping the sample to [-1, 1] and
        // the rounded result to the depth's range would.
        const auto scale = (float) (1 << (bits - 1));
        const auto bottom = -scale, top = scale - 1.0f;
        int i = 0;

#if JUCE_USE_SSE_INTRINSICS
        // cvtps2dq rounds as the scalar path does (the current mode, ties to
        // even); NaN is zeroed first because minps and maxps would pass it on
        // or replace it by a limit, depending on the operand order.
        const __m128 s = _mm_set1_ps (scale), lo = _mm_set1_ps (bottom), hi = _mm_set1_ps (top);
        const __m128i by = _mm_cvtsi32_si128 (shift);
        for (; i + 8 <= count; i += 8)
        {
            __m128 a = _mm_mul_ps (_mm_loadu_ps (in + i), s);
            __m128 b = _mm_mul_ps (_mm_loadu_ps (in + i + 4), s);
            a = _mm_min_ps (_mm_max_ps (_mm_and_ps (a, _mm_cmpord_ps (a, a)), lo), hi);
            b = _mm_min_ps (_mm_max_ps (_mm_and_ps (b, _mm_cmpord_ps (b, b)), lo), hi);
            _mm_storeu_si128 (reinterpret_cast<__m128i*> (out + i), _mm_sll_epi32 (_mm_cvtps_epi32 (a), by));
            _mm_storeu_si128 (reinterpret_cast<__m128i*> (out + i + 4), _mm_sll_epi32 (_mm_cvtps_epi32 (b), by));
        }
#endif

        for (; i < count; ++i)
        {
            const float v = in[i] * scale;
            const int k = std::isnan (v) ? 0 : juce::roundToInt (juce::jlimit (bottom, top, v));
            out[i] = (juce::int32) ((juce::uint32) k << shift);
        }
    }

    bool writeSamples (juce::AudioFormatWriter& writer, const float* const* channels, int numFrames, int bits,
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
            toIntegerSamples (channels[0] + done, scratchL.data(), n, bits, shift);
            toIntegerSamples (channels[1] + done, scratchR.data(), n, bits, shift);
            const int* ints[] = { scratchL.data(), scratchR.data(), nullptr };
            if (! writer.write (ints, n))
                return false;
            done += n;
        }
        return true;
    }
}
