#include "PluginEditor.h"
#include "Themes.h"
#include "SafeMath.h"

#include <cmath>

namespace
{
    bool isLight (juce::uint32 argb)
    {
        const auto c = juce::Colour (argb);
        const auto brightest = juce::jmax (c.getRed(), c.getGreen(), c.getBlue());
        return (float) brightest / 255.0f > 0.5f;
    }

    /** Linear drawing gain; a wild saved value draws at unity rather than poisoning the paths. */
    float linearGain (float displayGainDb)
    {
        if (! std::isfinite (displayGainDb))
            displayGainDb = 0.0f;

        displayGainDb = juce::jmin (displayGainDb, 120.0f);
        return displayGainDb > -100.0f ? std::pow (10.0f, displayGainDb / 20.0f) : 0.0f;
    }
}

void RetrograbEditor::paint (juce::Graphics& g)
{
    const auto& theme = themeAt (processorRef.theme.load());
    const int length = processorRef.getRingLength();

    if (length == 0)
    {
        g.fillAll (juce::Colour (theme.background));
        layers.valid = false;
        return;
    }

    clampViewStart();

    const int width = getWidth();
    const auto w = (float) width;
    const auto h = (float) getHeight();
    const bool twoLanes = processorRef.visualMode.load() == 0;
    const float laneA = twoLanes ? h / 2.0f : h;

    // Background, centre lines, selection and lane bodies, then the sweep
    // highlight over the bodies, then the lane edges.
    const int columns = computeColumns (width, twoLanes);
    updateLayers (columns, twoLanes);
    g.drawImageAt (layers.composed, 0, 0);

    if (columns >= 2)
    {
        drawSweep (g, 0.0f, laneA, nullptr);
        if (twoLanes)
            drawSweep (g, h / 2.0f, h / 2.0f, nullptr);
    }

    // Record line with a soft shadow, faint on a light background.
    const auto pos = processorRef.writeCounter.load() % length;
    const float xr = xOfFrame ((double) pos);
    juce::ColourGradient shadow (juce::Colours::transparentBlack, xr - 10.0f, 0.0f, juce::Colours::transparentBlack, xr + 10.0f, 0.0f, false);
    shadow.addColour (0.5, juce::Colours::black.withAlpha ((juce::uint8) (isLight (theme.background) ? 32 : 98)));
    g.setGradientFill (shadow);
    g.fillRect (juce::Rectangle<float> (xr - 10.0f, 0.0f, 20.0f, h));

    const bool paused = processorRef.paused.load();
    g.setColour (paused ? withAlphaByte (theme.wave, 128) : juce::Colour (theme.recordLine));
    g.fillRect (juce::Rectangle<float> (xr - 0.5f, 0.0f, 1.5f, h));

    const auto preview = processorRef.previewPos.load();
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
        g.drawText (badge, juce::Rectangle<int> (6, 3, juce::jmax (width - 12, 0), juce::jmax (getHeight() - 6, 0)), juce::Justification::topRight, true);
    }
}

retrograb::lanes::Geometry RetrograbEditor::laneGeometry (float laneY, float laneHeight) const
{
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

    drawSweep (g, laneY, laneHeight, &body);

    g.setColour (withAlphaByte (theme.wave, 230));
    const juce::PathStrokeType stroke (1.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt);
    g.strokePath (retrograb::lanes::edge (top, true, geo, 0, count - 1), stroke);
    g.strokePath (retrograb::lanes::edge (bottom, false, geo, 0, count - 1), stroke);
}

void RetrograbEditor::drawSweep (juce::Graphics& g, float laneY, float laneHeight, const juce::Path* body)
{
    // A soft band of the wave colour passes over the waveform every 4 s, timed
    // by the clock so its speed does not depend on the frame rate.
    const double phase = std::fmod (sweepClockMs(), 4000.0);
    if (! (phase < 2400.0))
        return;

    const auto p = (float) (phase / 2400.0);
    const float band = 0.18f * (float) getWidth();
    const float centre = p * ((float) getWidth() + 2.0f * band) - band;
    const float a = 0.22f * std::sin (juce::MathConstants<float>::pi * p);
    const auto waveColour = juce::Colour (themeAt (processorRef.theme.load()).wave);
    const auto peak = waveColour.withAlpha ((juce::uint8) (a <= 0.0f ? 0 : juce::roundToInt (a * 255.0f)));

    juce::ColourGradient sweep (waveColour.withAlpha ((juce::uint8) 0), centre - band, 0.0f, waveColour.withAlpha ((juce::uint8) 0), centre + band, 0.0f, false);
    sweep.addColour (0.5, peak);

    const auto area = juce::Rectangle<int>::leftTopRightBottom (juce::roundToInt (centre - band),
                                                                juce::roundToInt (laneY),
                                                                juce::roundToInt (centre + band),
                                                                juce::roundToInt (laneY + laneHeight));
    juce::Graphics::ScopedSaveState saved (g);
    g.reduceClipRegion (area);

    if (body != nullptr)
    {
        g.setGradientFill (sweep);
        g.fillPath (*body);
        return;
    }

    // From the layers: under the band the bodies without their edges, the
    // band through the bodies' coverage (the same as filling their outline),
    // then the edges on top again.
    g.drawImageAt (layers.base, 0, 0);
    {
        juce::Graphics::ScopedSaveState masked (g);
        if (g.reduceClipRegion (layers.mask, {}))
        {
            g.setGradientFill (sweep);
            g.fillRect (area);
        }
    }
    g.drawImageAt (layers.strokes, 0, 0);
}
