#pragma once

#include "ring/CaptureRuns.h"

#include <juce_graphics/juce_graphics.h>

#include <vector>

/** What the strip says of what it holds: a selection's length and age, the
    age of the audio under the pointer, and where those are put. */
namespace retrograb::readouts
{
    /** A length: "3.52 s" below a minute, "2 min 5.3 s" below an hour, "1 h 02 min" beyond. */
    juce::String lengthText (double seconds);

    /** How long ago: "4.2 s ago" below 10 s, "41 s ago", "2 min 14 s ago", "3 h 12 min ago". */
    juce::String agoText (double seconds);

    /** A selection's readout: "3.52 s · 41 s ago". */
    juce::String selectionText (double lengthSeconds, double agoSeconds);

    /** The age of audio under the pointer, with a real minus sign: "−12.4 s", "−2 min 3.4 s". */
    juce::String pointerText (double agoSeconds);

    /** How long ago absolute frame `frame` of ring generation `generation`
        was played, with the newest captured frame `newest` (exclusive): the
        frames since it at the rate, or longer by the wall clock where the
        capture broke off since (a pause, a stalled device) and the run
        starts say so. Audio that came faster than real time (a render) is
        never made younger than its frames say. */
    double ageOfFrame (juce::int64 frame, juce::int64 newest, double rate, const std::vector<ring::RunStart>& runs, int generation,
                       double nowWallMs);

    /** Where a plate textWidth wide goes beside a span from xStart to xEnd
        on a row between left and right: after its end, else before its
        start, so that it covers none of it. A span off one side gets it at
        that side; one with room on neither side (it fills the row) gets it
        inside at its end, the one place left. */
    juce::Rectangle<int> besideSpan (float xStart, float xEnd, int plateWidth, int left, int right, int y, int height);

    /** The font of the readouts and the width of a plate for text. */
    juce::Font font();
    int plateWidthFor (const juce::String& text);
    constexpr int plateHeight = 15;

    /** Draws text on a plate of the background colour, in the wave colour. */
    void drawPlate (juce::Graphics& g, juce::Rectangle<int> plate, const juce::String& text, juce::Colour background, juce::Colour ink);
}
