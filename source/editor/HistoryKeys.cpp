// The window's keys in the History view: Space preview, Esc, moving a
// selection's edges inside its run, zoom.
#include "HistoryStrip.h"
#include "KeyCommands.h"

#include <cmath>

bool HistoryStrip::startKeyPreview (float x)
{
    stopPreview();
    startPreview (x);
    previewByKey = previewHeld;
    return previewHeld;
}

void HistoryStrip::stopKeyPreview()
{
    if (previewByKey)
        stopPreview();
}

bool HistoryStrip::clearSelection()
{
    if (! hasSelection())
        return false;
    selFrom = selTo = -1.0;
    if (drag == Drag::select || drag == Drag::dragOut)
        drag = Drag::none;
    repaint();
    return true;
}

bool HistoryStrip::moveSelectionEdge (bool end, int direction)
{
    if (! hasSelection())
        return false;
    const auto a = current.find (selFrom);
    if (! a.has_value())
        return true; // its audio is gone: nothing to move, and the key was ours

    // A selection stops at the edges of its run: audio across a break is never joined.
    const auto& run = current.runs[(size_t) a->first];
    const auto to = juce::jmin (run.frames, a->second + (juce::int64) std::llround ((selTo - selFrom) * run.rate));
    const auto step = (juce::int64) std::llround (retrograb::keys::edgeStepSeconds * run.rate);
    const auto moved = retrograb::keys::movedEdge ({ a->second, to }, end, direction * step, 0, run.frames);
    selFrom = run.secondsAt (moved.from);
    selTo = run.secondsAt (moved.to);
    repaint();
    return true;
}

bool HistoryStrip::zoomByKey (double factor, std::optional<float> pointer)
{
    if (current.runs.empty())
        return false;
    std::optional<float> centre;
    if (hasSelection())
        centre = xOfSeconds (0.5 * (selFrom + selTo));
    zoomAt (retrograb::keys::zoomAnchorX (pointer, centre, getWidth()), factor);
    return true;
}

bool HistoryStrip::showAll()
{
    if (current.runs.empty())
        return false;
    // The first look's fit, again, with the newest audio at the right edge.
    fitted = false;
    following = true;
    holdKnown = false;
    offsetFromEnd = 0.0;
    tick();
    if (hovering)
        holdView();
    return true;
}
