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
}
