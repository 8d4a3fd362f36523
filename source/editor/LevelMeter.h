#pragma once

#include <juce_graphics/juce_graphics.h>

#include <array>

namespace retrograb::meter
{
    /** The meters' scale in dBFS: the bottom of a bar and its top. */
    constexpr float floorDb = -60.0f;
    constexpr float topDb = 0.0f;
    /** How long the hold line stays at a peak before it falls, and how fast bars fall. */
    constexpr double holdMs = 1500.0;
    constexpr float fallDbPerSecond = 24.0f;

    /** dBFS of a magnitude, floorDb for silence (and anything below the scale). */
    float toDb (float magnitude) noexcept;

    /**
        One channel's bar as the window shows it, from the peaks it takes
        once a frame: a bar that jumps to a peak and falls at
        fallDbPerSecond, and a hold line that stays at the highest peak for
        holdMs before it falls too.
    */
    struct Ballistics
    {
        float levelDb = floorDb, holdDb = floorDb;
        double holdSinceMs = 0.0, lastMs = 0.0;
        bool started = false;

        void take (float peak, double nowMs) noexcept;
    };

    /** What one frame of the meters draws, in whole pixels, so that two frames compare. */
    struct Picture
    {
        /** The top of each bar's lit part, and of its hold line; the bar's bottom when none. */
        std::array<int, 2> levelTop {}, holdTop {};
        std::array<bool, 2> over {};

        bool operator== (const Picture& o) const noexcept { return levelTop == o.levelTop && holdTop == o.holdTop && over == o.over; }
        bool operator!= (const Picture& o) const noexcept { return ! operator== (o); }
    };

    /** The meters' plate at the right edge of a width x height strip. */
    juce::Rectangle<int> area (int width, int height);
    /** The full-scale light of channel c, at the top of its bar. */
    juce::Rectangle<int> overLight (juce::Rectangle<int> meterArea, int channel);
    /** The part of channel c's bar the scale runs over. */
    juce::Rectangle<int> bar (juce::Rectangle<int> meterArea, int channel);

    Picture pictureOf (const std::array<Ballistics, 2>& channels, std::array<bool, 2> overs, juce::Rectangle<int> meterArea);

    /** Draws the meters: a plate in the background colour, each bar's track,
        its lit part and hold line in the wave colour, and its full-scale
        light, red once lit. Whole-pixel rectangles only, so a clip through it
        draws the same pixels as a whole paint. */
    void draw (juce::Graphics& g, const Picture& picture, juce::Rectangle<int> meterArea, juce::Colour background, juce::Colour wave);
}
