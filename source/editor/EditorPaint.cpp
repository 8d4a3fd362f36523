#include "MarkFlags.h"
#include "MenuLabels.h"
#include "capture/HandsFree.h"
#include "PluginEditor.h"
#include "StripBlits.h"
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
}

RetrograbEditor::FrameInputs RetrograbEditor::readFrame() const
{
    FrameInputs frame;
    frame.writeCounter = processorRef.writeCounter.load();
    frame.generation = processorRef.ringGeneration.load();
    frame.previewPos = processorRef.previewPos.load();
    frame.sweepMs = sweepClockMs();
    frame.paused = processorRef.paused.load();
    frame.muted = processorRef.muteOutput.load();
    frame.message = stripMessage();
    if (auto* hands = processorRef.handsFree.get())
        frame.marks = hands->currentMarks();
    return frame;
}

juce::RectangleList<int> RetrograbEditor::updateLayers (const FrameInputs& frame, float scale)
{
    clampViewStart();

    const bool twoLanes = processorRef.visualMode.load() == 0;
    const double visible = visibleFrames();
    // The peaks of the frame's captured audio, not of what arrived since.
    auto ring = processorRef.ringView();
    ring.writeCounter = juce::jmin (ring.writeCounter, frame.writeCounter);
    const int columnCount = columns.update (ring, viewStart, visible, getWidth(), twoLanes);
    return layers.update ({ getWidth(), getHeight(), scale, processorRef.theme.load(), twoLanes, processorRef.displayGain.load(),
                            viewStart, visible, selStart, selEnd, columnCount, &columns, columns.takeScanned() });
}

retrograb::StripOverlay RetrograbEditor::overlayOf (const FrameInputs& frame) const
{
    const auto& theme = themeAt (processorRef.theme.load());
    const int length = processorRef.getRingLength();
    retrograb::StripOverlay overlay;
    overlay.paused = frame.paused;
    overlay.message = frame.message;
    if (frame.muted || frame.paused)
        overlay.badge = frame.paused && frame.muted ? "PAUSED  MUTE" : (frame.paused ? "PAUSED" : "MUTE");

    if (length > 0)
    {
        overlay.recordX = retrograb::onStrip (xOfFrame ((double) (frame.writeCounter % length)), getWidth());
        std::vector<retrograb::MarkFlag> markFlags;
        for (const auto& mark : frame.marks)
        {
            const float x = xOfFrame ((double) (mark.frame % length));
            if (x >= -9.0f && x <= (float) getWidth() + 1.0f)
            {
                overlay.marks.push_back (x);
                markFlags.push_back ({ x, mark.label });
            }
        }
        overlay.markLabels = retrograb::markLabelsFor (std::move (markFlags), getWidth(), 0.0f, overlay.recordX);
        overlay.previewShown = frame.previewPos >= 0;
        if (overlay.previewShown)
            overlay.previewX = retrograb::onStrip (xOfFrame ((double) (frame.previewPos % length)), getWidth());
    }

    const auto sweep = retrograb::SweepBand::at (frame.sweepMs, getWidth(), juce::Colour (theme.wave));
    overlay.sweepActive = sweep.active;
    if (sweep.active)
    {
        overlay.sweepMs = frame.sweepMs;
        overlay.sweepLeft = sweep.centre - sweep.band;
        overlay.sweepRight = sweep.centre + sweep.band;
    }
    return overlay;
}

void RetrograbEditor::markOverlay (const retrograb::StripOverlay& overlay, juce::RectangleList<int>& areas)
{
    if (overlayKnown)
    {
        areas.add (retrograb::changedAreas (shownOverlay, overlay, getWidth(), getHeight()));
        if (const auto span = retrograb::sweepChange (shownOverlay, overlay); ! span.isEmpty())
            areas.add (layers.sweptAreas (span));
    }
    else
    {
        areas.add (getLocalBounds());
    }

    shownOverlay = overlay;
    overlayKnown = true;
    retrograb::keepShapesWhole (areas, overlay, getWidth(), getHeight());
}

void RetrograbEditor::requestFrame()
{
    tickFrame = readFrame();
    tickFramePending = true;

    juce::RectangleList<int> areas;
    if (processorRef.getRingLength() == 0)
    {
        // Without a ring the strip shows its background and the message alone.
        if (! emptyStripShown || tickFrame.message != emptyStripMessage)
            areas.add (getLocalBounds());
    }
    else
    {
        areas = updateLayers (tickFrame, paintScale);
        markOverlay (overlayOf (tickFrame), areas);
    }

    // Each area is a blit of its own: neighbours are asked for as one.
    areas.consolidate();
    for (const auto& area : areas)
        repaintArea (area);
}

void RetrograbEditor::paint (juce::Graphics& g)
{
    const auto& theme = themeAt (processorRef.theme.load());
    const int length = processorRef.getRingLength();

    // The frame the timer asked areas for; anything else reads the processor now.
    const bool framePending = tickFramePending && tickFrame.generation == processorRef.ringGeneration.load();
    const auto frame = framePending ? tickFrame : readFrame();
    tickFramePending = false;

    if (length == 0)
    {
        g.fillAll (juce::Colour (theme.background));
        layers.invalidate();
        overlayKnown = false;
        drawStripMessage (g, theme.background, frame.message);
        emptyStripShown = true;
        emptyStripMessage = frame.message;
        return;
    }
    emptyStripShown = false;

    const int width = getWidth();
    const auto w = (float) width;
    const auto h = (float) getHeight();

    // Background, centre lines, selection, lane bodies, the sweep highlight
    // over the bodies and the lane edges, from layers kept between paints.
    const float scale = pixelScaleOf (g);
    paintScale = scale;
    // A paint drawing more than the frame asked for (a changed look, a frame
    // of its own) asks for what it changed outside its clip: at most one more paint.
    auto changed = updateLayers (frame, scale);
    const auto overlay = overlayOf (frame);
    markOverlay (overlay, changed);

    const auto sweep = retrograb::SweepBand::at (frame.sweepMs, width, juce::Colour (theme.wave));
    const auto layerBounds = (getLocalBounds().toFloat() * scale).getSmallestIntegerContainer();
    const auto pixels = retrograb::devicePixelsOf (g, scale, layerBounds);
    if (pixels)
        layers.compose (sweep, *pixels);
    else
        retrograb::drawAtScale (g, layers.compose (sweep, g.getClipBounds()), scale);

    // Record line with a soft shadow, faint on a light background.
    const float xr = overlay.recordX;
    const auto shadowArea = retrograb::recordLineArea (xr, getHeight());
    juce::ColourGradient shadow (juce::Colours::transparentBlack, shadowArea.getX(), 0.0f, juce::Colours::transparentBlack, shadowArea.getRight(), 0.0f, false);
    shadow.addColour (0.5, juce::Colours::black.withAlpha ((juce::uint8) (isLight (theme.background) ? 32 : 98)));
    if (! (pixels && shadowFill.fill (*pixels, shadowArea, shadow)))
    {
        g.setGradientFill (shadow);
        g.fillRect (shadowArea);
    }

    g.setColour (overlay.paused ? withAlphaByte (theme.wave, 128) : juce::Colour (theme.recordLine));
    g.fillRect (juce::Rectangle<float> (xr - 0.5f, 0.0f, 1.5f, h));

    drawMarks (g, theme.recordLine, overlay.marks);
    for (const auto& label : overlay.markLabels)
        retrograb::drawMarkLabel (g, label, juce::Colour (theme.recordLine), juce::Colour (theme.background));

    if (overlay.previewShown)
    {
        g.setColour (withAlphaByte (theme.selection, 230));
        g.fillRect (juce::Rectangle<float> (overlay.previewX, 0.0f, 1.0f, h));
    }

    g.setColour (withAlphaByte (theme.wave, 26));
    retrograb::drawBorder (g, { 0.0f, 0.0f, w, h }, scale);

    if (overlay.badge.isNotEmpty())
    {
        g.setColour (withAlphaByte (theme.wave, 153));
        g.setFont (retrograb::badgeFont());
        g.drawText (overlay.badge, retrograb::badgeBox (width, getHeight()), juce::Justification::topRight, true);
    }

    drawStripMessage (g, theme.background, frame.message);

    for (const auto& area : changed)
        repaintArea (area);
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

    // A plug-in's host renders faster than real time for good reasons (a
    // bounce, an export), and the files stay whole then; a device that does
    // it is broken or unpaced.
    if (processorRef.arrivingTooFast.load() && processorRef.wrapperType == juce::AudioProcessor::wrapperType_Standalone)
        return "Audio arriving faster than real time: check the device";

    if (const double wanted = processorRef.loopAllocationFailed.load(); wanted > 0.0)
        return "Not enough memory for a " + retrograb::labels::duration (wanted) + " loop";

    return processorRef.diskRecorder.statusText (juce::Time::getMillisecondCounter());
}

void RetrograbEditor::drawStripMessage (juce::Graphics& g, juce::uint32 background, const juce::String& text)
{
    if (text.isEmpty())
        return;

    // Bottom left, clear of the news dot and the badges, on a plate that
    // keeps it readable over any waveform.
    const auto plate = retrograb::messagePlate (text, getWidth(), getHeight());
    g.setColour (withAlphaByte (background, 220));
    g.fillRoundedRectangle (plate.toFloat(), 3.0f);
    g.setColour (juce::Colour (0xffff6b5au));
    g.setFont (retrograb::messageFont());
    g.drawText (text, plate.reduced (6, 0), juce::Justification::centredLeft, true);
}

