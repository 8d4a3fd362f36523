#pragma once

#include <juce_graphics/juce_graphics.h>

#include <vector>

/** The outlines of one waveform lane, built from per-column peaks. Column i
    sits at x = i + 0.5; a range of columns gives the part of the outline a
    clipped redraw needs. */
namespace retrograb::lanes
{
    /** Vertical placement of a lane and the gain from sample units to pixels. */
    struct Geometry
    {
        float laneY = 0.0f, laneHeight = 0.0f, scale = 0.0f;

        float centre() const noexcept { return laneY + laneHeight / 2.0f; }
        float yTop (float peak) const noexcept { return juce::jmax (centre() - peak * scale, laneY); }
        float yBottom (float peak) const noexcept { return juce::jmin (centre() - peak * scale, laneY + laneHeight); }
    };

    /** Linear drawing gain of a display gain in dB; a wild saved value draws
        at unity rather than poisoning the paths, -100 dB and below draws flat. */
    float linearGain (float displayGainDb) noexcept;

    /** A lane's placement with the peaks scaled by the display gain. */
    Geometry geometry (float laneY, float laneHeight, float displayGainDb) noexcept;

    /** The filled body between the upper and lower peaks of columns first..last. */
    juce::Path body (const std::vector<float>& top, const std::vector<float>& bottom, const Geometry& geo, int first, int last);

    /** The upper (isTop) or lower edge line through columns first..last. */
    juce::Path edge (const std::vector<float>& peaks, bool isTop, const Geometry& geo, int first, int last);

    /** Colour of the over marks, one red for every theme. */
    constexpr juce::uint32 overColour = 0xFFFF2A2Au;
    /** Height in pixels of an over mark. */
    constexpr float overMarkHeight = 3.0f;

    /** Marks at the lane's top edge over the columns first..last whose upper
        peak reached full scale (1.0), and at its bottom edge where the lower
        one reached -1.0, whatever the display gain. */
    juce::RectangleList<float> overMarks (const std::vector<float>& top, const std::vector<float>& bottom, float laneY,
                                          float laneHeight, int first, int last);
}
