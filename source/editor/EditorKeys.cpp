// The window's keys, in the loop view and the History view: Space preview,
// Enter, Esc, moving a selection's edges, zoom, and their menu entries.
#include "PluginEditor.h"

#include <cmath>

namespace keys = retrograb::keys;

// Returning true marks the key as used, false lets it travel on to the parent or host. Save Last,
// Mark and History take their key in any case, while the others pass it on when there is nothing
// to act on.
bool RetrograbEditor::keyPressed (const juce::KeyPress& key)
{
    userActed();
    using Command = keys::Command;
    switch (keys::commandFor (key))
    {
        case Command::saveLast: saveLastNow(); return true;
        case Command::mark: markNow(); return true;
        case Command::history: showHistory (! historyShown()); return true;
        case Command::preview: return pressSpace();
        case Command::saveSelection:
            if (! canSaveSelection())
                return false;
            saveAs (false);
            return true;
        case Command::clearSelection: return clearSelection();
        case Command::endEarlier: return moveSelectionEdge (true, -1);
        case Command::endLater: return moveSelectionEdge (true, 1);
        case Command::startEarlier: return moveSelectionEdge (false, -1);
        case Command::startLater: return moveSelectionEdge (false, 1);
        case Command::zoomIn: return zoomByKey (0.5);
        case Command::zoomOut: return zoomByKey (2.0);
        case Command::showAll: return showWholeView();
        case Command::none: break;
    }
    return false;
}

bool RetrograbEditor::keyStateChanged (bool isKeyDown)
{
    // Any key going up may be Space: JUCE names no key here.
    if (isKeyDown || ! spaceHeld)
        return false;
    watchSpace();
    // Counts as used when the release was Space's: its grace time is running, or it has already
    // been let go.
    return spaceUpSinceMs >= 0.0 || ! spaceHeld;
}

// Decides when Space is really up. The key has to stay up for the grace time, so an up followed
// quickly by a repeat still counts as held. A spaceUpSinceMs of -1 means no release is being
// waited out.
void RetrograbEditor::watchSpace()
{
    if (! spaceHeld)
        return;
    if (spaceStillDown())
    {
        spaceUpSinceMs = -1.0;
        return;
    }

    const double now = clockMs();
    if (spaceUpSinceMs < 0.0)
    {
        spaceUpSinceMs = now;
        spaceWatch.onTime = [this] { watchSpace(); };
        // The cast drops any fraction, so the extra millisecond keeps the check from coming before
        // the grace time is over.
        spaceWatch.startTimer ((int) spaceReleaseGraceMs + 1);
        return;
    }
    if (now - spaceUpSinceMs >= spaceReleaseGraceMs)
        releaseSpace();
}

void RetrograbEditor::focusLost (FocusChangeType)
{
    // Space's release goes to whichever window has the keys now.
    releaseSpace();
}

bool RetrograbEditor::pressSpace()
{
    // The key repeats while held; only its first press starts anything.
    if (spaceHeld)
    {
        // A repeat proves the key is still down, so a release being waited out is cancelled.
        spaceUpSinceMs = -1.0;
        return true;
    }

    // Away from the strip Space is not ours: in a host it starts the transport.
    const auto at = pointerOnStrip();
    if (! at.has_value())
        return false;

    // Set even if no preview can start, so the repeats of this press are swallowed and do not try
    // again.
    spaceHeld = true;
    // In the loop view startPreview marks the preview as the mouse's, so the flag is set only
    // after it has succeeded.
    if (historyShown())
        historyStrip->startKeyPreview (*at);
    else if (startPreview (*at))
        previewFromKey = true;
    return true;
}

// May be called at any time, from the grace check or on losing focus; it acts once per press
// because spaceHeld is cleared first.
void RetrograbEditor::releaseSpace()
{
    if (! spaceHeld)
        return;
    spaceHeld = false;
    spaceUpSinceMs = -1.0;
    // Told whichever view is showing, since the view may have been switched while Space was down.
    if (historyStrip != nullptr)
        historyStrip->stopKeyPreview();
    // A preview held by the mouse is left for mouseUp to end.
    if (previewHeld && previewFromKey)
    {
        previewHeld = false;
        processorRef.engine.stopPreview();
    }
}

// Returns whether there was a selection to clear, which keyPressed passes on as whether the key
// was used.
bool RetrograbEditor::clearSelection()
{
    if (historyShown())
        return historyStrip->clearSelection();
    if (! hasSelection())
        return false;
    selStart = selEnd = -1;
    if (dragMode == DragMode::select || dragMode == DragMode::dragOut)
        dragMode = DragMode::none; // a press still down selects nothing more
    repaint();
    return true;
}

// The flag picks the edge, true for the end, and direction is the sign of the step: 1 is later, -1
// earlier.
bool RetrograbEditor::moveSelectionEdge (bool end, int direction)
{
    if (historyShown())
        return historyStrip->moveSelectionEdge (end, direction);

    const int length = processorRef.getRingLength();
    if (! hasSelection() || length <= 0)
        return false;
    // Rounded to whole frames at the current rate; a 10 ms step at 44100 Hz is 441 frames.
    const auto step = (juce::int64) std::llround (keys::edgeStepSeconds * processorRef.engine.sampleRate.load());
    // The casts back to int rely on the result staying between 0 and the loop length given here.
    const auto moved = keys::movedEdge ({ selStart, selEnd }, end, direction * step, 0, length);
    selStart = (int) moved.from;
    selEnd = (int) moved.to;
    repaint();
    return true;
}

// A factor below 1 zooms in. A key press has no position of its own, so the anchor is worked out
// from the pointer, the selection's middle and the width.
bool RetrograbEditor::zoomByKey (double factor)
{
    const auto pointer = pointerOnStrip();
    if (historyShown())
        return historyStrip->zoomByKey (factor, pointer);

    if (processorRef.getRingLength() <= 0)
        return false;
    std::optional<float> centre;
    // The middle is taken in frames before conversion: 1000 to 2000 gives frame 1500.
    if (hasSelection())
        centre = xOfFrame (0.5 * (double) (selStart + selEnd));
    zoomAt (keys::zoomAnchorX (pointer, centre, getWidth()), factor);
    return true;
}

bool RetrograbEditor::showWholeView()
{
    if (historyShown())
        return historyStrip->showAll();
    if (processorRef.getRingLength() <= 0)
        return false;
    processorRef.view.viewSeconds.exchange (0.0);
    // A start left over from a narrower view would not fit the full span.
    viewStart = 0.0;
    repaint();
    return true;
}

// Each entry calls the same method as its key and ignores the result, so menu and key cannot drift
// apart.
void RetrograbEditor::addKeyItems (juce::PopupMenu& menu)
{
    using Command = keys::Command;
    auto add = [] (juce::PopupMenu& to, const juce::String& text, Command command, std::function<void()> action) {
        juce::PopupMenu::Item item (text);
        item.setAction (std::move (action));
        item.shortcutKeyDescription = keys::describe (command);
        to.addItem (item);
    };

    // Read once for labels and greying only; the actions ask again at the click which view is
    // showing.
    const bool history = historyShown();
    const bool selected = history ? historyStrip->hasSelection() : hasSelection();
    juce::PopupMenu selection;
    add (selection, "Clear", Command::clearSelection, [this] { clearSelection(); });
    add (selection, "End 10 ms Later", Command::endLater, [this] { moveSelectionEdge (true, 1); });
    add (selection, "End 10 ms Earlier", Command::endEarlier, [this] { moveSelectionEdge (true, -1); });
    add (selection, "Start 10 ms Later", Command::startLater, [this] { moveSelectionEdge (false, 1); });
    add (selection, "Start 10 ms Earlier", Command::startEarlier, [this] { moveSelectionEdge (false, -1); });
    menu.addSubMenu ("Selection", selection, selected);

    // The History view can be zoomed when its timeline has a run, the loop view when the loop has
    // a length.
    const bool audio = history ? ! historyStrip->timeline().runs.empty() : processorRef.getRingLength() > 0;
    juce::PopupMenu zoom;
    add (zoom, "Zoom In", Command::zoomIn, [this] { zoomByKey (0.5); });
    add (zoom, "Zoom Out", Command::zoomOut, [this] { zoomByKey (2.0); });
    add (zoom, history ? "Show All" : "Whole Loop", Command::showAll, [this] { showWholeView(); });
    menu.addSubMenu ("Zoom", zoom, audio);
}
