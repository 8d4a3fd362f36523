#pragma once

#include <juce_core/juce_core.h>

#if JUCE_USE_SSE_INTRINSICS
 #include <emmintrin.h>
#endif

namespace retrograb
{
    /** Folds values into a running minimum and maximum, copying them to out
        on the way when Store is set. The result is bit-identical to folding one
        value at a time with (v < mn ? v : mn) and (mx < v ? v : mx): a NaN is
        never taken, and on a tie (only +0 against -0) the running value stays.
        The SSE path keeps exactly that: minps and maxps return their second
        operand on NaN and on equality, and lanes can be combined in any order
        because the values they pick are unique. */
    template <bool Store>
    void foldMinMax (const float* v, float* out, int count, float& mn, float& mx) noexcept
    {
        int j = 0;

#if JUCE_USE_SSE_INTRINSICS
        if (count >= 8)
        {
            __m128 lo0 = _mm_set1_ps (mn), lo1 = lo0, hi0 = _mm_set1_ps (mx), hi1 = hi0;
            for (; j + 8 <= count; j += 8)
            {
                const __m128 x0 = _mm_loadu_ps (v + j), x1 = _mm_loadu_ps (v + j + 4);
                if constexpr (Store)
                {
                    _mm_storeu_ps (out + j, x0);
                    _mm_storeu_ps (out + j + 4, x1);
                }
                lo0 = _mm_min_ps (x0, lo0);
                lo1 = _mm_min_ps (x1, lo1);
                hi0 = _mm_max_ps (x0, hi0);
                hi1 = _mm_max_ps (x1, hi1);
            }

            alignas (16) float lo[8], hi[8];
            _mm_store_ps (lo, lo0);
            _mm_store_ps (lo + 4, lo1);
            _mm_store_ps (hi, hi0);
            _mm_store_ps (hi + 4, hi1);
            for (int k = 0; k < 8; ++k)
            {
                mn = lo[k] < mn ? lo[k] : mn;
                mx = mx < hi[k] ? hi[k] : mx;
            }
        }
#endif

        for (; j < count; ++j)
        {
            const float x = v[j];
            if constexpr (Store)
                out[j] = x;
            mn = x < mn ? x : mn;
            mx = mx < x ? x : mx;
        }
    }
}
