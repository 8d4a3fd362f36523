#pragma once

#include "ring/RingSpans.h"
#include "ring/SafeMath.h"

#include <juce_core/juce_core.h>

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

    /** First ring frame of pixel column c: the frame at its left edge. */
    inline int frameAtColumn (int column, double viewStart, double visible, int width, int ringLength) noexcept
    {
        return frameAtX ((float) column, viewStart, visible, width, ringLength);
    }

    /** The span after zooming by factor (below 1 zooms in): never under a
        quarter of a second, never over the whole loop. */
    inline double zoomedSpan (double span, double factor, double sampleRate, int ringLength) noexcept
    {
        const double wanted = span * factor;
        if (wanted < 0.25 * sampleRate)
            return 0.25 * sampleRate;
        return std::min (wanted, (double) ringLength);
    }

    using ring::latestFrameAt;

    /** Pixel position of a ring frame; frames outside the view land outside 0..width. */
    inline float xOfFrame (double frame, double viewStart, double visible, int width) noexcept
    {
        return (float) ((double) width * ((frame - viewStart) / visible));
    }
}
