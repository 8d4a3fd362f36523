#include "MarkFlags.h"
#include "MenuLabels.h"
#include "control/HandsFree.h"
#include "PluginEditor.h"
#include "Readouts.h"
#include "StripMessages.h"
#include "StripBlits.h"
#include "Themes.h"
#include "ViewModel.h"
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

    /** What the strip's messages of a frame look like, to compare two frames by. */
    template <typename Frame>
    juce::String messagesOf (const Frame& frame)
    {
        return frame.message + "|" + frame.notice.text + "|" + juce::String ((int) frame.notice.kind) + "|" + juce::String (frame.notice.alpha);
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
    frame.writeCounter = processorRef.engine.writeCounter.load();
    frame.generation = processorRef.engine.ringGeneration.load();
    frame.previewPos = processorRef.engine.previewPos.load();
    frame.sweepMs = sweepClockMs();
    frame.paused = processorRef.engine.paused.load();
    frame.muted = processorRef.engine.settings.muteOutput.load();
    frame.message = stripFailure();
    frame.notice = shownNotice();
    if (auto* hands = processorRef.handsFree.get())
        frame.marks = hands->currentMarks();
    frame.readout = selectionReadout (frame.writeCounter);
    frame.pointerAge = pointerReadout (frame.writeCounter);
    frame.pointerX = pointerX;
    const auto& levels = processorRef.engine.inputLevels;
    frame.meters = retrograb::meter::pictureOf (meters, { levels.reachedFullScale (0), levels.reachedFullScale (1) },
                                                retrograb::meter::area (getWidth(), getHeight()));
    return frame;
}

juce::String RetrograbEditor::selectionReadout (juce::int64 writeCounter) const
{
    const int length = processorRef.getRingLength();
    const double rate = processorRef.engine.sampleRate.load();
    if (! hasSelection() || length <= 0 || ! (rate > 0.0))
        return {};

    // What a drag or a save of it would take: up to the record line where it straddles it.
    const auto range = retrograb::clip::boundsFor (selStart, selEnd, writeCounter, length);
    if (range.length() <= 0)
        return "nothing recorded here yet";
    const double ago = retrograb::readouts::ageOfFrame (range.to, writeCounter, rate, processorRef.engine.captureRuns.read(),
                                                        processorRef.engine.ringGeneration.load(), wallClockMs());
    return retrograb::readouts::selectionText ((double) range.length() / rate, ago);
}

juce::String RetrograbEditor::pointerReadout (juce::int64 writeCounter) const
{
    const int length = processorRef.getRingLength();
    const double rate = processorRef.engine.sampleRate.load();
    if (pointerX < 0.0f || pointerX >= (float) getWidth() || length <= 0 || ! (rate > 0.0) || historyShown())
        return {};

    // Nothing there yet in the first lap: no age.
    const auto frame = retrograb::view::latestFrameAt (juce::jmin (frameAtX (pointerX), length - 1), writeCounter, length);
    if (frame < 0 || frame < writeCounter - length)
        return {};
    return retrograb::readouts::pointerText (retrograb::readouts::ageOfFrame (frame, writeCounter, rate, processorRef.engine.captureRuns.read(),
                                                                              processorRef.engine.ringGeneration.load(),
                                                                              wallClockMs()));
}

juce::RectangleList<int> RetrograbEditor::updateLayers (const FrameInputs& frame, float scale)
{
    clampViewStart();

    const bool twoLanes = processorRef.view.visualMode.load() == 0;
    const double visible = visibleFrames();
    // The peaks of the frame's captured audio, not of what arrived since.
    auto ring = processorRef.ringView();
    ring.writeCounter = juce::jmin (ring.writeCounter, frame.writeCounter);
    const int columnCount = columns.update (ring, viewStart, visible, getWidth(), twoLanes);
    return layers.update ({ getWidth(), getHeight(), scale, processorRef.view.theme.load(), twoLanes, processorRef.view.displayGain.load(),
                            viewStart, visible, selStart, selEnd, columnCount, &columns, columns.takeScanned() });
}

retrograb::StripOverlay RetrograbEditor::overlayOf (const FrameInputs& frame) const
{
    const auto& theme = themeAt (processorRef.view.theme.load());
    const int length = processorRef.getRingLength();
    retrograb::StripOverlay overlay;
    overlay.paused = frame.paused;
    overlay.message = frame.message;
    overlay.notice = frame.notice.text;
    overlay.noticeFailed = frame.notice.kind == retrograb::NoticeKind::failed;
    overlay.noticeAlpha = frame.notice.alpha;
    // Paused has its banner across the strip.
    if (frame.muted)
        overlay.badge = "MUTE";
    overlay.meters = frame.meters;
    const int meterLeft = retrograb::meter::area (getWidth(), getHeight()).getX() - 2;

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

        // Beside the selection on the bottom row, above the messages.
        overlay.readout = frame.readout;
        if (frame.readout.isNotEmpty())
        {
            int row = 0;
            if (overlay.message.isNotEmpty())
                ++row;
            if (overlay.notice.isNotEmpty())
                ++row;
            const int h = retrograb::readouts::plateHeight;
            const int y = juce::jmax (0, getHeight() - (h + 2) * (row + 1));
            overlay.readoutPlate = retrograb::readouts::besideSpan (retrograb::onStrip (xOfFrame (selStart), getWidth()),
                                                                    retrograb::onStrip (xOfFrame (selEnd), getWidth()),
                                                                    retrograb::readouts::plateWidthFor (frame.readout), 2, meterLeft, y, h);
        }

        // Beside the pointer at the top, on its left where the right has no room.
        overlay.pointerAge = frame.pointerAge;
        if (frame.pointerAge.isNotEmpty())
            overlay.pointerPlate = retrograb::readouts::besideSpan (frame.pointerX, frame.pointerX, retrograb::readouts::plateWidthFor (frame.pointerAge),
                                                                    2, meterLeft, 2, retrograb::readouts::plateHeight);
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
        if (! emptyStripShown || messagesOf (tickFrame) != emptyStripMessages)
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
    const auto& theme = themeAt (processorRef.view.theme.load());
    const int length = processorRef.getRingLength();

    // The frame the timer asked areas for; anything else reads the processor now.
    const bool framePending = tickFramePending && tickFrame.generation == processorRef.engine.ringGeneration.load();
    const auto frame = framePending ? tickFrame : readFrame();
    tickFramePending = false;

    if (length == 0)
    {
        g.fillAll (juce::Colour (theme.background));
        layers.invalidate();
        overlayKnown = false;
        retrograb::drawMessages (g, getLocalBounds(), juce::Colour (theme.background), juce::Colour (theme.wave), frame.message, frame.notice);
        emptyStripShown = true;
        emptyStripMessages = messagesOf (frame);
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

    retrograb::fillColumns (g, { xr - 0.5f, 0.0f, 1.5f, h }, overlay.paused ? withAlphaByte (theme.wave, 128) : juce::Colour (theme.recordLine));

    drawMarks (g, theme.recordLine, overlay.marks);
    for (const auto& label : overlay.markLabels)
        retrograb::drawMarkLabel (g, label, juce::Colour (theme.recordLine), juce::Colour (theme.background));

    if (overlay.previewShown)
    {
        retrograb::fillColumns (g, { overlay.previewX, 0.0f, 1.0f, h }, withAlphaByte (theme.selection, 230));
    }

    g.setColour (withAlphaByte (theme.wave, 26));
    retrograb::drawBorder (g, { 0.0f, 0.0f, w, h }, scale);

    if (overlay.badge.isNotEmpty())
    {
        g.setColour (withAlphaByte (theme.wave, 153));
        g.setFont (retrograb::badgeFont());
        g.drawText (overlay.badge, retrograb::badgeBox (width, getHeight()), juce::Justification::topRight, true);
    }

    const auto background = juce::Colour (theme.background), ink = juce::Colour (theme.wave);
    if (overlay.paused)
        retrograb::drawPausedBanner (g, getLocalBounds(), background, ink);
    retrograb::meter::draw (g, overlay.meters, retrograb::meter::area (width, getHeight()), background, ink);
    retrograb::readouts::drawPlate (g, overlay.readoutPlate, overlay.readout, background, ink);
    retrograb::readouts::drawPlate (g, overlay.pointerPlate, overlay.pointerAge, background, ink);
    retrograb::drawMessages (g, getLocalBounds(), background, ink, frame.message, frame.notice);

    for (const auto& area : changed)
        repaintArea (area);
}

juce::String RetrograbEditor::stripMessage() const
{
    const auto shown = shownNotice();
    return shown.text.isNotEmpty() ? shown.text : stripFailure();
}

retrograb::StripNotice::Shown RetrograbEditor::shownNotice() const
{
    auto shown = notice.at (clockMs());
    // A failure that still holds says it itself, once.
    if (shown.text.isNotEmpty() && shown.text == stripFailure())
        return {};
    return shown;
}

juce::String RetrograbEditor::stripFailure() const
{
    // Why nothing arrives, where the app knows it.
    if (processorRef.deviceTrouble.isNotEmpty())
        return processorRef.deviceTrouble;

    // While nothing arrives nothing is captured or saved, so the failures
    // below cost nothing yet and are said again once audio flows (an
    // auto-save failure stays in the menu meanwhile). A block that arrived
    // since the last tick ends the message at once.
    if (audioMissing && ! processorRef.engine.paused.load() && processorRef.engine.blocksArrived.load() == blocksSeen)
        return processorRef.wrapperType == juce::AudioProcessor::wrapperType_Standalone
                   ? "No audio arriving: choose a device in Options > Audio/MIDI Settings"
                   : "No audio from the host";

    // A plug-in's host renders faster than real time for good reasons (a
    // bounce, an export), and the files stay whole then; a device that does
    // it is broken or unpaced.
    if (processorRef.engine.arrivingTooFast.load() && processorRef.wrapperType == juce::AudioProcessor::wrapperType_Standalone)
        return "Audio arriving faster than real time: check the device";

    if (const double wanted = processorRef.engine.loopAllocationFailed.load(); wanted > 0.0)
        return "Not enough memory for a " + retrograb::labels::duration (wanted) + " loop";

    return processorRef.diskRecorder.statusText (juce::Time::getMillisecondCounter());
}

void RetrograbEditor::drawStripMessages (juce::Graphics& g, juce::Rectangle<int> strip)
{
    const auto& theme = themeAt (processorRef.view.theme.load());
    retrograb::drawMessages (g, strip, juce::Colour (theme.background), juce::Colour (theme.wave), stripFailure(), shownNotice());
}
