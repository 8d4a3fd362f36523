/*
 * Paints the strip and works out the colours, scales and messages it needs. paint settles the
 * view, has the columns computed and the layers updated, and then puts the record line, preview
 * line, border, badge and message on top. sweepBand derives the moving highlight from the clock
 * alone, so it keeps no animation state. drawLane and drawSweep draw the same lane directly onto a
 * graphics context and share laneGeometry and sweepBand with the layered path.
 */
#include "MenuLabels.h"
#include "PluginEditor.h"
#include "Themes.h"
#include "SafeMath.h"

#include <cmath>

namespace
{
    bool isLight (juce::uint32 argb)
    {
        // Judges by the strongest colour component, not by perceived brightness: 0xFF1C1D20 peaks
        // at 32 of 255 and is dark, while pure blue is light.
        const auto c = juce::Colour (argb);
        const auto brightest = juce::jmax (c.getRed(), c.getGreen(), c.getBlue());
        return (float) brightest / 255.0f > 0.5f;
    }

    /** Linear drawing gain; a wild saved value draws at unity rather than poisoning the paths. */
    float linearGain (float displayGainDb)
    {
        if (! std::isfinite (displayGainDb))
            displayGainDb = 0.0f;

        // The cap keeps the factor at or below one million. 20 dB gives 10, 0 dB gives 1, and -100
        // dB or less flattens the waveform to 0.
        displayGainDb = juce::jmin (displayGainDb, 120.0f);
        return displayGainDb > -100.0f ? std::pow (10.0f, displayGainDb / 20.0f) : 0.0f;
    }
}

void RetrograbEditor::paint (juce::Graphics& g)
{
    const auto& theme = themeAt (processorRef.theme.load());
    const int length = processorRef.getRingLength();

    // Without a ring there is nothing to draw, and the modulo operations below would divide by
    // zero. Marking the layers invalid forces a full redraw once a ring exists.
    if (length == 0)
    {
        g.fillAll (juce::Colour (theme.background));
        layers.valid = false;
        drawStripMessage (g, theme.background);
        return;
    }

    // Must come before the columns, which are computed from viewStart.
    clampViewStart();

    const int width = getWidth();
    const auto w = (float) width;
    const auto h = (float) getHeight();
    const bool twoLanes = processorRef.visualMode.load() == 0;
    const float laneA = twoLanes ? h / 2.0f : h;

    // Background, centre lines, selection and lane bodies, then the sweep
    // highlight over the bodies, then the lane edges.
    const int columns = computeColumns (width, twoLanes);
    // Needs the peaks just computed, and composeSweep in turn reads the layers this brings up to
    // date.
    updateLayers (columns, twoLanes);
    g.drawImageAt (columns >= 2 ? composeSweep (laneA, twoLanes) : layers.composed, 0, 0);

    // Record line with a soft shadow, faint on a light background.
    const auto pos = processorRef.writeCounter.load() % length;
    const float xr = xOfFrame ((double) pos);
    // The shadow is 20 pixels wide, transparent at both ends and darkest on the record line.
    juce::ColourGradient shadow (juce::Colours::transparentBlack, xr - 10.0f, 0.0f, juce::Colours::transparentBlack, xr + 10.0f, 0.0f, false);
    shadow.addColour (0.5, juce::Colours::black.withAlpha ((juce::uint8) (isLight (theme.background) ? 32 : 98)));
    g.setGradientFill (shadow);
    g.fillRect (juce::Rectangle<float> (xr - 10.0f, 0.0f, 20.0f, h));

    const bool paused = processorRef.paused.load();
    g.setColour (paused ? withAlphaByte (theme.wave, 128) : juce::Colour (theme.recordLine));
    g.fillRect (juce::Rectangle<float> (xr - 0.5f, 0.0f, 1.5f, h));

    const auto preview = processorRef.previewPos.load();
    // A negative position means no preview; swapStorage sets -1 when the ring is replaced.
    if (preview >= 0)
    {
        g.setColour (withAlphaByte (theme.selection, 230));
        g.fillRect (juce::Rectangle<float> (xOfFrame ((double) (preview % length)), 0.0f, 1.0f, h));
    }

    g.setColour (withAlphaByte (theme.wave, 26));
    g.drawRect (juce::Rectangle<float> (0.0f, 0.0f, w, h), 1.0f);

    const bool muted = processorRef.muteOutput.load();
    if (muted || paused)
    {
        const juce::String badge = paused && muted ? "PAUSED  MUTE" : (paused ? "PAUSED" : "MUTE");
        g.setColour (withAlphaByte (theme.wave, 153));
        g.setFont (juce::Font (10.0f));
        // The sizes are held at zero or more, so a tiny window does not give a negative text area.
        g.drawText (badge, juce::Rectangle<int> (6, 3, juce::jmax (width - 12, 0), juce::jmax (getHeight() - 6, 0)), juce::Justification::topRight, true);
    }

    // Comes last so that the message lies above everything else.
    drawStripMessage (g, theme.background);
}

// Picks one message by priority: a current notice first, then a failed loop allocation, then the
// disk recorder's status.
juce::String RetrograbEditor::stripMessage() const
{
    const auto transient = notice.textAt (juce::Time::getMillisecondCounterHiRes());
    if (transient.isNotEmpty())
        return transient;

    // Holds the length in seconds that could not be allocated, not just a flag. buildStorageFor
    // resets it to 0 when an allocation succeeds, which ends the message.
    if (const double wanted = processorRef.loopAllocationFailed.load(); wanted > 0.0)
        return "Not enough memory for a " + retrograb::labels::duration (wanted) + " loop";

    return processorRef.diskRecorder.statusText (juce::Time::getMillisecondCounter());
}

void RetrograbEditor::drawStripMessage (juce::Graphics& g, juce::uint32 background)
{
    const auto text = stripMessage();
    if (text.isEmpty())
        return;

    // Bottom left, clear of the news dot and the badges, on a plate that
    // keeps it readable over any waveform.
    const juce::Font font (11.0f);
    const int textWidth = font.getStringWidth (text);
    const int plateH = juce::jmin (16, getHeight());
    // The 12 extra pixels are the 6 of padding on each side removed again for the text. In a
    // window 100 wide the plate stops at 92, and longer text is cut with an ellipsis.
    const auto plate = juce::Rectangle<int> (4, getHeight() - plateH - 2, juce::jmin (textWidth + 12, juce::jmax (getWidth() - 8, 0)), plateH);
    g.setColour (withAlphaByte (background, 220));
    g.fillRoundedRectangle (plate.toFloat(), 3.0f);
    g.setColour (juce::Colour (0xffff6b5au));
    g.setFont (font);
    g.drawText (text, plate.reduced (6, 0), juce::Justification::centredLeft, true);
}

retrograb::lanes::Geometry RetrograbEditor::laneGeometry (float laneY, float laneHeight) const
{
    // At 0 dB a lane 60 high gets a scale of 26.4, so a full-scale peak stays short of the lane's
    // border.
    return { laneY, laneHeight, 0.44f * laneHeight * linearGain (processorRef.displayGain.load()) };
}

// Draws a lane straight onto g; paint gets the same result from its layers.
void RetrograbEditor::drawLane (juce::Graphics& g, const std::vector<float>& top, const std::vector<float>& bottom, float laneY, float laneHeight, int count)
{
    if (count < 2)
        return;

    const auto& theme = themeAt (processorRef.theme.load());
    const auto geo = laneGeometry (laneY, laneHeight);
    const auto body = retrograb::lanes::body (top, bottom, geo, 0, count - 1);

    g.setColour (withAlphaByte (theme.wave, 89));
    g.fillPath (body);

    // Has to sit between body and edges, the same order composeSweep reproduces.
    drawSweep (g, laneY, laneHeight, body);

    g.setColour (withAlphaByte (theme.wave, 230));
    const juce::PathStrokeType stroke (1.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt);
    g.strokePath (retrograb::lanes::edge (top, true, geo, 0, count - 1), stroke);
    g.strokePath (retrograb::lanes::edge (bottom, false, geo, 0, count - 1), stroke);
}

RetrograbEditor::SweepBand RetrograbEditor::sweepBand() const
{
    // A soft band of the wave colour passes over the waveform every 4 s, timed
    // by the clock so its speed does not depend on the frame rate.
    SweepBand sweep;
    const double phase = std::fmod (sweepClockMs(), 4000.0);
    // The band shows for the first 2.4 s of each 4 s cycle. Written as a negation so that a NaN
    // phase also counts as inactive.
    if (! (phase < 2400.0))
        return sweep;

    const auto p = (float) (phase / 2400.0);
    sweep.band = 0.18f * (float) getWidth();
    // Travels from one band width left of the strip to one band width right of it, so it enters
    // and leaves unseen. At a width of 1600 the band is 288 and the centre goes from -288 to 1888.
    sweep.centre = p * ((float) getWidth() + 2.0f * sweep.band) - sweep.band;
    // Opacity follows half a sine wave, from 0 up to 0.22 midway, an alpha of 56, and back to 0.
    const float a = 0.22f * std::sin (juce::MathConstants<float>::pi * p);
    const auto waveColour = juce::Colour (themeAt (processorRef.theme.load()).wave);
    const auto peak = waveColour.withAlpha ((juce::uint8) (a <= 0.0f ? 0 : juce::roundToInt (a * 255.0f)));

    sweep.gradient = juce::ColourGradient (waveColour.withAlpha ((juce::uint8) 0), sweep.centre - sweep.band, 0.0f,
                                           waveColour.withAlpha ((juce::uint8) 0), sweep.centre + sweep.band, 0.0f, false);
    sweep.gradient.addColour (0.5, peak);
    sweep.active = true;
    return sweep;
}

// Gives the band's pixel rectangle within one lane. It can reach outside the window, so code that
// indexes pixels with it must clip it first.
juce::Rectangle<int> RetrograbEditor::SweepBand::areaFor (float laneY, float laneHeight) const
{
    return juce::Rectangle<int>::leftTopRightBottom (juce::roundToInt (centre - band),
                                                     juce::roundToInt (laneY),
                                                     juce::roundToInt (centre + band),
                                                     juce::roundToInt (laneY + laneHeight));
}

void RetrograbEditor::drawSweep (juce::Graphics& g, float laneY, float laneHeight, const juce::Path& body)
{
    const auto sweep = sweepBand();
    if (! sweep.active)
        return;

    // Restores the clip on return; otherwise the edges drawLane strokes next would appear only
    // inside the band.
    juce::Graphics::ScopedSaveState saved (g);
    g.reduceClipRegion (sweep.areaFor (laneY, laneHeight));
    g.setGradientFill (sweep.gradient);
    g.fillPath (body);
}
