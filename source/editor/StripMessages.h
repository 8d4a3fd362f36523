#pragma once

#include "StripNotice.h"

#include <juce_graphics/juce_graphics.h>

namespace retrograb
{
    /** The red of everything that failed, on every theme. */
    constexpr juce::uint32 failureColour = 0xffff6b5au;

    /** Draws, bottom left of strip, a standing failure on the bottom row in
        red and a notice above it (or on the bottom row alone): red when it
        failed, in ink at its alpha when it tells of something done. Each is
        on a plate that keeps it readable over any waveform. */
    void drawMessages (juce::Graphics& g, juce::Rectangle<int> strip, juce::Colour background, juce::Colour ink,
                       const juce::String& failure, const StripNotice::Shown& notice);

    /** "PAUSED: nothing is being kept" on a band across strip. */
    void drawPausedBanner (juce::Graphics& g, juce::Rectangle<int> strip, juce::Colour background, juce::Colour ink);
}
