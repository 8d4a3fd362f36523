#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

/** Conversions of settings that may come from a hand-made saved state, where
    a plain cast of NaN or a huge double would be undefined behaviour. */
namespace retrograb
{
    /** Bitwise equality: a value seen before is treated the same again (NaN included). */
    template <typename T>
    bool sameBits (T a, T b) noexcept
    {
        return std::memcmp (&a, &b, sizeof (T)) == 0;
    }

    /** Truncates toward zero, saturating at the int64 range; NaN gives fallback. */
    inline std::int64_t toInt64Saturated (double v, std::int64_t fallback = 0) noexcept
    {
        if (std::isnan (v))
            return fallback;
        if (v >= 9.2e18)
            return std::numeric_limits<std::int64_t>::max();
        if (v <= -9.2e18)
            return std::numeric_limits<std::int64_t>::min();
        return (std::int64_t) v;
    }

    /** Truncates toward zero, saturating at the int range; NaN gives fallback. */
    inline int toIntSaturated (double v, int fallback = 0) noexcept
    {
        if (std::isnan (v))
            return fallback;
        if (v >= (double) std::numeric_limits<int>::max())
            return std::numeric_limits<int>::max();
        if (v <= (double) std::numeric_limits<int>::min())
            return std::numeric_limits<int>::min();
        return (int) v;
    }

    /** Narrows to float without overflowing; NaN stays NaN. */
    inline float toFloatSaturated (double v) noexcept
    {
        constexpr double limit = (double) std::numeric_limits<float>::max();
        return (float) (v > limit ? limit : (v < -limit ? -limit : v));
    }

    /** The longest loop the menu offers, in seconds. */
    inline constexpr double longestLoopSeconds = 900.0;

    /** Loop length actually used to size the ring: non-finite counts as the
        30 s default, and a saved length beyond the longest loop is used as that. */
    inline double usableLoopSeconds (double duration) noexcept
    {
        if (! std::isfinite (duration))
            return 30.0;
        return duration > longestLoopSeconds ? longestLoopSeconds : duration;
    }

    /** Highest ring length ever allocated: the longest loop at 192 kHz (1.4 GB of floats). */
    inline constexpr int maxRingFrames = (int) longestLoopSeconds * 192000;

    /** Frames in the ring for a rate and a loop length; below 2 gives 1. */
    inline int ringLengthFor (double rate, double duration) noexcept
    {
        const double product = rate * usableLoopSeconds (duration);
        if (! (product >= 2.0))
            return 1;
        if (product >= (double) maxRingFrames)
            return maxRingFrames;
        return (int) product;
    }

    /** Retention time used for pruning: a wild value never deletes the file
        being written or keeps files forever by accident. */
    inline double usableKeepMinutes (double keepMinutes) noexcept
    {
        if (std::isnan (keepMinutes))
            return 10.0;
        if (keepMinutes < 1.0)
            return 1.0;
        return keepMinutes > 1.0e7 ? 1.0e7 : keepMinutes;
    }
}
