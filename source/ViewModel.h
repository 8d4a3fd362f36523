#pragma once

#include "SafeMath.h"

#include <algorithm>

/** Pointer-to-frame arithmetic of the waveform strip, in ring frame indices.
    `visible` is the number of frames across the strip, `width` its pixel width. */
namespace retrograb::view
{
    /** Frames shown across the strip: the zoomed span, or the whole loop when
        viewSeconds is 0, negative, non-finite or at least the loop. */
    inline double visibleFrames (double viewSeconds, double sampleRate, int ringLength) noexcept
    {
        const double v = viewSeconds * sampleRate;
        return (v > 0.0 && v < (double) ringLength) ? v : (double) ringLength;
    }

    /** Keeps the left edge inside the loop so the view never runs past either end. */
    inline double clampViewStart (double viewStart, double visible, int ringLength) noexcept
    {
        const double maxStart = std::max ((double) ringLength - visible, 0.0);
        if (! (viewStart >= 0.0)) // negative or NaN
            return 0.0;
        return std::min (viewStart, maxStart);
    }

    /** Ring frame under pixel x, 0 to ringLength inclusive. */
    inline int frameAtX (float x, double viewStart, double visible, int width, int ringLength) noexcept
    {
        const int f = toIntSaturated (viewStart + (double) x * visible / (double) std::max (width, 1));
        return std::clamp (f, 0, std::max (ringLength, 0));
    }

    /** Pixel position of a ring frame; frames outside the view land outside 0..width. */
    inline float xOfFrame (double frame, double viewStart, double visible, int width) noexcept
    {
        return (float) ((double) width * ((frame - viewStart) / visible));
    }
}
