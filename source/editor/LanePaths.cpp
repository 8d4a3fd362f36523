/*
 * Turns per-column peaks into shapes for one waveform lane: a filled body, a single edge line and
 * marks where a peak reaches full scale. geometry() puts the display gain into the scale for
 * body() and edge(), while overMarks() tests the raw peaks, so the gain doesn't affect which
 * columns are marked. Column ranges include both first and last, which must be valid indices into
 * the peaks.
 */
#include "LanePaths.h"

#include <cmath>

namespace retrograb::lanes
{
    namespace
    {
        float xAt (int column) { return (float) column + 0.5f; }
    }

    float linearGain (float displayGainDb) noexcept
    {
        if (! std::isfinite (displayGainDb))
            displayGainDb = 0.0f;

        // The cap keeps the power finite; 120 dB is a factor of a million. At -100 dB or below the
        // result is exactly zero.
        displayGainDb = juce::jmin (displayGainDb, 120.0f);
        return displayGainDb > -100.0f ? std::pow (10.0f, displayGainDb / 20.0f) : 0.0f;
    }

    Geometry geometry (float laneY, float laneHeight, float displayGainDb) noexcept
    {
        return { laneY, laneHeight, 0.44f * laneHeight * linearGain (displayGainDb) };
    }

    juce::Path body (const std::vector<float>& top, const std::vector<float>& bottom, const Geometry& geo, int first, int last)
    {
        juce::Path p;
        p.preallocateSpace (3 * 2 * (last - first + 2) + 8);
        p.startNewSubPath (xAt (first), geo.yTop (top[(size_t) first]));

        for (int i = first + 1; i <= last; ++i)
            p.lineTo (xAt (i), geo.yTop (top[(size_t) i]));

        // Returns along the bottom from right to left, so the outline encloses the area without
        // crossing itself.
        for (int i = last; i >= first; --i)
            p.lineTo (xAt (i), geo.yBottom (bottom[(size_t) i]));

        p.closeSubPath();
        return p;
    }

    juce::Path edge (const std::vector<float>& peaks, bool isTop, const Geometry& geo, int first, int last)
    {
        auto y = [&] (int i) { return isTop ? geo.yTop (peaks[(size_t) i]) : geo.yBottom (peaks[(size_t) i]); };

        juce::Path p;
        p.preallocateSpace (3 * (last - first + 2));
        p.startNewSubPath (xAt (first), y (first));
        for (int i = first + 1; i <= last; ++i)
            p.lineTo (xAt (i), y (i));
        return p;
    }

    juce::RectangleList<float> overMarks (const std::vector<float>& top, const std::vector<float>& bottom, float laneY,
                                          float laneHeight, int first, int last)
    {
        juce::RectangleList<float> marks;
        const float markHeight = juce::jmin (overMarkHeight, laneHeight);

        // Runs of neighbouring overs become one rectangle each, added unmerged:
        // merging would cost a pass over the list for every mark.
        auto addRuns = [&] (auto isOver, float y) {
            for (int c = first; c <= last; ++c)
            {
                if (! isOver ((size_t) c))
                    continue;

                int end = c + 1;
                while (end <= last && isOver ((size_t) end))
                    ++end;

                marks.addWithoutMerging ({ (float) c, y, (float) (end - c), markHeight });
                // The loop's own increment then skips end, which is already known not to be over.
                // Overs in columns 3 to 5 give end 6, a mark 3 wide, and the search resumes at 7.
                c = end;
            }
        };

        addRuns ([&top] (size_t c) { return top[c] >= 1.0f; }, laneY);
        addRuns ([&bottom] (size_t c) { return bottom[c] <= -1.0f; }, laneY + laneHeight - markHeight);
        return marks;
    }
}
