#pragma once

#include <juce_core/juce_core.h>

#include <cmath>

/** What the strip's layers and the sweep drawn over them both go by. */
namespace retrograb::layerPixels
{
    /** Columns the sweep is tinted in at a time. */
    constexpr int sweepChunk = 8;

    inline int floorToInt (float v) { return (int) std::floor (juce::jlimit (-1.0e6f, 1.0e6f, v)); }
    inline int ceilToInt (float v) { return (int) std::ceil (juce::jlimit (-1.0e6f, 1.0e6f, v)); }
}
