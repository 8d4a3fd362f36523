/*
 * Turns times in seconds into short readout texts, works out how long ago a captured frame was
 * played, and places and draws the plates that carry the texts. The text functions turn away
 * values that are not finite or are absurdly large, then raise negative ones to zero before
 * choosing a format by size. Nothing here keeps state between calls.
 */
#include "Readouts.h"

#include <cmath>

namespace retrograb::readouts
{
    namespace
    {
        const juce::String minus = juce::CharPointer_UTF8 ("\xe2\x88\x92");
        const juce::String dot = juce::CharPointer_UTF8 (" \xc2\xb7 ");

        /** Whole minutes and hours of a time an hour or more long: "1 h 02 min". */
        juce::String hoursText (double seconds)
        {
            const auto minutes = (juce::int64) std::floor (seconds / 60.0);
            return juce::String (minutes / 60) + " h " + juce::String (minutes % 60).paddedLeft ('0', 2) + " min";
        }

        /** Finite and below 30 years: anything else is no time a strip holds. */
        bool finiteAndSane (double seconds) { return std::isfinite (seconds) && seconds < 1.0e9; }

        /** "2 min 5.3 s": rounded to tenths first, so no "1 min 60.0 s". */
        juce::String minutesText (double seconds)
        {
            // 119.97 becomes 120.0 and so "2 min 0.0 s"; splitting off the minutes first would
            // leave 59.97, printed as 60.0.
            const double tenths = std::round (seconds * 10.0) / 10.0;
            const double minutes = std::floor (tenths / 60.0);
            return juce::String ((int) minutes) + " min " + juce::String (tenths - minutes * 60.0, 1) + " s";
        }
    }

    juce::String lengthText (double seconds)
    {
        if (! finiteAndSane (seconds))
            return "?";
        seconds = juce::jmax (0.0, seconds);
        // From 59.995 on, two decimals would print "60.00 s", so such lengths go to the minutes
        // format.
        if (seconds < 59.995)
            return juce::String (seconds, 2) + " s";
        if (seconds < 3599.95)
            return minutesText (seconds);
        return hoursText (seconds);
    }

    juce::String agoText (double seconds)
    {
        // Rounded down throughout, so an age never shows less than it showed a moment before.
        if (! finiteAndSane (seconds))
            return "long ago";
        seconds = juce::jmax (0.0, seconds);
        // Cut to tenths before formatting, as the formatting itself rounds: 9.97 gives "9.9 s
        // ago", not "10.0 s ago".
        if (seconds < 10.0)
            return juce::String (std::floor (seconds * 10.0) / 10.0, 1) + " s ago";
        if (seconds < 60.0)
            return juce::String ((int) seconds) + " s ago";
        if (seconds < 3600.0)
        {
            const int whole = (int) seconds;
            return juce::String (whole / 60) + " min " + juce::String (whole % 60) + " s ago";
        }
        return hoursText (seconds) + " ago";
    }

    juce::String selectionText (double lengthSeconds, double agoSeconds)
    {
        return lengthText (lengthSeconds) + dot + agoText (agoSeconds);
    }

    juce::String pointerText (double agoSeconds)
    {
        if (! finiteAndSane (agoSeconds))
            return minus + "?";
        agoSeconds = juce::jmax (0.0, agoSeconds);
        // The limit is lower than in lengthText because one decimal already rounds 59.95 up to
        // 60.0.
        if (agoSeconds < 59.95)
            return minus + juce::String (agoSeconds, 1) + " s";
        if (agoSeconds < 3599.95)
            return minus + minutesText (agoSeconds);
        return minus + hoursText (agoSeconds);
    }

    double ageOfFrame (juce::int64 frame, juce::int64 newest, double rate, const std::vector<ring::RunStart>& runs, int generation,
                       double nowWallMs)
    {
        if (! (rate > 0.0))
            return 0.0;
        // A frame at or past newest counts as age zero.
        const double byFrames = (double) juce::jmax<juce::int64> (0, newest - frame) / rate;

        // The run the frame was captured in: the latest start at or before it.
        const ring::RunStart* run = nullptr;
        // Frame numbers are compared only within one generation. The list needs no order, and of
        // two starts at the same frame the later entry wins.
        for (const auto& r : runs)
            if (r.generation == generation && r.frame <= frame && (run == nullptr || r.frame >= run->frame))
                run = &r;
        if (run == nullptr)
            return byFrames;

        // With a run starting at frame 48000 and 10000 ms, frame 96000 at 48000 Hz was played at
        // 11000 ms; at 21000 ms it is 10 s old, even if only one second of frames followed.
        const double playedMs = run->wallMs + (double) (frame - run->frame) * 1000.0 / rate;
        // The frame count also holds the age up if the wall clock is set back.
        return juce::jmax (byFrames, (nowWallMs - playedMs) / 1000.0);
    }

    juce::Rectangle<int> besideSpan (float xStart, float xEnd, int plateWidth, int left, int right, int y, int height)
    {
        constexpr float gap = 4.0f;
        const auto at = [&] (float x) { return juce::Rectangle<int> ((int) std::floor (x), y, plateWidth, height); };
        const auto w = (float) plateWidth;
        const auto l = (float) left, r = (float) right;

        if (xEnd + gap >= l && xEnd + gap + w <= r)
            return at (xEnd + gap);
        // In a row from 0 to 400, a plate 60 wide beside a span from 300 to 350 would end at 414,
        // so it starts at 236 instead.
        if (xStart - gap - w >= l && xStart - gap <= r)
            return at (xStart - gap - w);
        if (xEnd < l)
            return at (l);
        // A plate wider than the row keeps its left edge inside and runs over on the right.
        return at (juce::jmax (l, r - w));
    }

    juce::Font font() { return juce::Font (11.0f); }

    // The 10 pixels are the 5 that drawPlate takes off each side, so the two must change together.
    int plateWidthFor (const juce::String& text) { return font().getStringWidth (text) + 10; }

    void drawPlate (juce::Graphics& g, juce::Rectangle<int> plate, const juce::String& text, juce::Colour background, juce::Colour ink)
    {
        if (plate.isEmpty() || text.isEmpty())
            return;
        g.setColour (background.withAlpha ((juce::uint8) 220));
        g.fillRect (plate);
        g.setColour (ink);
        g.setFont (font());
        g.drawText (text, plate.reduced (5, 0), juce::Justification::centred, false);
    }
}
