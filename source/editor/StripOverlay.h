#pragma once

#include "LevelMeter.h"

#include <juce_graphics/juce_graphics.h>

#include <vector>

namespace retrograb
{
    /**
        What is drawn over the strip's layers in one frame, in component
        pixels: the parts that move or change without the waveform changing.
        Comparing the overlay of the frame on screen with the next one tells
        which areas must be drawn again.
    */
    /** A mark's label beside its flag: where it is drawn and its text,
        cut with an ellipsis where the area is narrower than the text. */
    struct MarkLabel
    {
        juce::Rectangle<float> area;
        juce::String text;

        bool operator== (const MarkLabel& other) const noexcept { return area == other.area && text == other.text; }
        bool operator!= (const MarkLabel& other) const noexcept { return ! operator== (other); }
    };

    struct StripOverlay
    {
        float recordX = 0.0f;
        bool paused = false;
        bool previewShown = false;
        float previewX = 0.0f;
        /** The sweep band's clock while it runs, and its left and right ends. */
        bool sweepActive = false;
        double sweepMs = 0.0;
        float sweepLeft = 0.0f, sweepRight = 0.0f;
        juce::String badge, message;
        /** Where the marks the loop still holds are. */
        std::vector<float> marks;
        /** A notice answering an event, above the message when there is one;
            a failed one in red, a done one in ink at noticeAlpha. */
        juce::String notice;
        bool noticeFailed = false;
        juce::uint8 noticeAlpha = 255;
        /** The selection's readout and the pointer's age, each on its plate. */
        juce::String readout, pointerAge;
        juce::Rectangle<int> readoutPlate, pointerPlate;
        /** The input meters at the right edge. */
        meter::Picture meters;
        /** The labels of those that have one and room for it. */
        std::vector<MarkLabel> markLabels;
    };

    /** An x for a line or flag drawn at x: the same where it can show, and
        a little off the strip where it cannot (a wild zoom puts frames at
        huge or infinite x, which no pixel arithmetic may take). */
    inline float onStrip (float x, int width)
    {
        constexpr float margin = 32.0f;
        return x >= -margin && x <= (float) width + margin ? x : (x > 0.0f ? (float) width + margin : -margin);
    }

    /** Areas of a width x height strip whose pixels may differ between two
        overlays, but for the sweep band's (see sweepChange). */
    juce::RectangleList<int> changedAreas (const StripOverlay& a, const StripOverlay& b, int width, int height);

    /** The x span over which the sweep band differs between two overlays,
        empty when it does not: the band tints only the lane bodies, so which
        of its pixels change depends on the waveform under it. */
    juce::Range<float> sweepChange (const StripOverlay& a, const StripOverlay& b);

    /** Grows areas so that no shape of the overlay is cut by their edge: an
        anti-aliased edge drawn through a clip's edge may round a step
        differently from the same edge drawn whole, and the pixel would stay so. */
    void keepShapesWhole (juce::RectangleList<int>& areas, const StripOverlay& overlay, int width, int height);

    /** Fills a rectangle on whole rows, its fractional columns with their
        coverage in the colour's alpha, as whole-pixel rectangles: JUCE blends
        a fractional edge differently where a clip rectangle is one row high,
        and a partial repaint must draw what a whole one does. */
    void fillColumns (juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour);

    /** Where the record line and its shadow are drawn. */
    juce::Rectangle<float> recordLineArea (float x, int height);

    /** Where a mark's staff and pennant are drawn. */
    juce::Rectangle<float> markArea (float x, int height);

    /** The plate a strip message is drawn on, bottom left; row 1 is the one above. */
    juce::Rectangle<int> messagePlate (const juce::String& text, int width, int height, int row = 0);
    /** The row a notice takes: above a standing message, else the bottom one. */
    inline int noticeRow (const StripOverlay& o) { return o.message.isNotEmpty() ? 1 : 0; }
    /** The band across the strip that says capture is paused, and the box of its words. */
    juce::Rectangle<int> pausedBanner (int width, int height);
    juce::Rectangle<int> pausedWords (int width, int height);
    juce::Font bannerFont();
    /** The banner's words. */
    inline const char* pausedText() { return "PAUSED: nothing is being kept"; }
    /** The font of the strip messages. */
    juce::Font messageFont();

    /** The box the PAUSED / MUTE badge is drawn in (right-aligned text at its top). */
    juce::Rectangle<int> badgeBox (int width, int height);
    juce::Font badgeFont();
}
