#pragma once

#include "StripOverlay.h"

#include <utility>
#include <vector>

/** The flags marks are drawn as, in the loop view and in History: a staff
    down the strip, a pennant at its top pointing forward in time, and the
    label, if any, beside the pennant. */
namespace retrograb
{
    /** A flag to draw: its x and its label (empty for an unnamed mark). */
    struct MarkFlag
    {
        float x = 0.0f;
        juce::String label;
    };

    /** The font of mark labels. */
    juce::Font markLabelFont();

    /** Where the labels of flags (in any order) go on a strip width wide,
        the pennants' tops at top: right of each pennant, up to the next flag
        or the record line at recordX (a negative one is none) or the strip's
        end, cut to what fits; where that leaves too little room, left of the
        staff, back to the flag before it and what its label takes. A label
        with too little room either side is left out, so a label never
        covers a flag, another label or the record line. */
    std::vector<MarkLabel> markLabelsFor (std::vector<MarkFlag> flags, int width, float top, float recordX = -1.0f);

    /** Draws a flag at x from top down height pixels. */
    void drawMarkFlag (juce::Graphics& g, float x, float top, float height, juce::Colour colour);

    /** Draws a label in ink on a plate of the background, so it stays readable over any waveform. */
    void drawMarkLabel (juce::Graphics& g, const MarkLabel& label, juce::Colour ink, juce::Colour background);
}
