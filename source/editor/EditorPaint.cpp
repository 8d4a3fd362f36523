#include "MenuLabels.h"
#include "PluginEditor.h"
#include "Themes.h"
#include "ring/SafeMath.h"

#include <cmath>

namespace
{
    bool isLight (juce::uint32 argb)
    {
        const auto c = juce::Colour (argb);
        const auto brightest = juce::jmax (c.getRed(), c.getGreen(), c.getBlue());
        return (float) brightest / 255.0f > 0.5f;
    }

    /** Device pixels per component pixel of a paint, within what a screen may have. */
    float pixelScaleOf (juce::Graphics& g)
    {
        const float scale = g.getInternalContext().getPhysicalPixelScaleFactor();
        return std::isfinite (scale) ? juce::jlimit (1.0f, 4.0f, scale) : 1.0f;
    }

    /** Puts an image drawn at scale device pixels per component pixel onto g:
        pixel for pixel when g has that scale, so nothing is resampled. */
    void drawAtScale (juce::Graphics& g, const juce::Image& image, float scale)
    {
        if (scale == 1.0f)
            g.drawImageAt (image, 0, 0);
        else
            g.drawImageTransformed (image, juce::AffineTransform::scale (1.0f / scale));
    }
}

void RetrograbEditor::paint (juce::Graphics& g)
{
    const auto& theme = themeAt (processorRef.theme.load());
    const int length = processorRef.getRingLength();

    if (length == 0)
    {
        g.fillAll (juce::Colour (theme.background));
        layers.invalidate();
        drawStripMessage (g, theme.background);
        return;
    }

    clampViewStart();

    const int width = getWidth();
    const auto w = (float) width;
    const auto h = (float) getHeight();
    const bool twoLanes = processorRef.visualMode.load() == 0;

    // Background, centre lines, selection, lane bodies, the sweep highlight
    // over the bodies and the lane edges, from layers kept between paints.
    const double visible = visibleFrames();
    const int columnCount = columns.update (processorRef.ringView(), viewStart, visible, width, twoLanes);
    const float scale = pixelScaleOf (g);
    layers.update ({ width, getHeight(), scale, processorRef.theme.load(), twoLanes, processorRef.displayGain.load(),
                     viewStart, visible, selStart, selEnd, columnCount, &columns });
    const auto sweep = retrograb::SweepBand::at (sweepClockMs(), width, juce::Colour (theme.wave));
    drawAtScale (g, layers.compose (sweep), scale);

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

    drawMarks (g, theme.recordLine);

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

    drawStripMessage (g, theme.background);
}

juce::String RetrograbEditor::stripMessage() const
{
    const auto transient = notice.textAt (juce::Time::getMillisecondCounterHiRes());
    if (transient.isNotEmpty())
        return transient;

    // Before the failures below: while nothing arrives nothing is captured or
    // saved, so they cost nothing yet and are said again once audio flows (an
    // auto-save failure stays in the menu meanwhile). A block that arrived
    // since the last tick ends the message at once.
    if (audioMissing && ! processorRef.paused.load() && processorRef.blocksArrived.load() == blocksSeen)
        return processorRef.wrapperType == juce::AudioProcessor::wrapperType_Standalone
                   ? "No audio arriving: choose a device in Options > Audio/MIDI Settings"
                   : "No audio from the host";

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
    const auto plate = juce::Rectangle<int> (4, getHeight() - plateH - 2, juce::jmin (textWidth + 12, juce::jmax (getWidth() - 8, 0)), plateH);
    g.setColour (withAlphaByte (background, 220));
    g.fillRoundedRectangle (plate.toFloat(), 3.0f);
    g.setColour (juce::Colour (0xffff6b5au));
    g.setFont (font);
    g.drawText (text, plate.reduced (6, 0), juce::Justification::centredLeft, true);
}

