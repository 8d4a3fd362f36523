/*
 * Turns mouse input on the loop view into selecting, panning, zooming, previewing and dragging
 * out. A press picks a drag mode and notes its anchor, the moves act on that mode, and the release
 * ends it and stops a held preview. Selection edges are loop frames with an exclusive end, and -1
 * in both means no selection. The zoom and preview methods also serve the keys.
 */
#include "PluginEditor.h"
#include "PressGesture.h"
#include "ViewModel.h"

void RetrograbEditor::mouseDown (const juce::MouseEvent& e)
{
    dragOutStarted = false;
    dragMode = DragMode::none;
    userActed();
    pointerX = e.position.x;
    // Tested before a drag mode is chosen, so a press that clears the lights leaves the mode at
    // none and later moves do nothing.
    if (pressClearsOvers (e))
        return;

    const float x = e.position.x;
    const int f = frameAtX (x);

    switch (pressGestureFor (e.mods, hasSelection() && selStart <= f && f < selEnd))
    {
        case PressGesture::zoomIn: zoomAt (x, 0.5); return;
        case PressGesture::zoomOut: zoomAt (x, 2.0); return;
        case PressGesture::menu: showMenu(); return;
        case PressGesture::preview: startPreview (x); return;
        case PressGesture::pan:
            dragMode = DragMode::pan;
            panStartX = x;
            panStartView = viewStart;
            return;
        case PressGesture::dragOut:
            dragMode = DragMode::dragOut; // the selection stays; moving 5 px exports it
            return;
        case PressGesture::select:
            dragMode = DragMode::select;
            dragAnchor = f;
            // The old selection goes at the press and the first move sets the new one, so a click
            // without movement leaves none.
            selStart = selEnd = -1;
            return;
    }
}

void RetrograbEditor::mouseDrag (const juce::MouseEvent& e)
{
    pointerX = e.position.x;
    switch (dragMode)
    {
        case DragMode::select:
        {
            const int f = frameAtX (e.position.x);
            // The drag may run either way: anchor 500 and pointer 200 select 200 to 500.
            selStart = juce::jmin (f, dragAnchor);
            selEnd = juce::jmax (f, dragAnchor);
            repaint();
            break;
        }
        case DragMode::pan:
            // Measured from the view at the press, so rounding does not add up over the moves.
            // With 48000 frames across 1000 px, 100 px to the right moves the start back 4800
            // frames.
            viewStart = panStartView - visibleFrames() * (double) (e.position.x - panStartX) / (double) juce::jmax (getWidth(), 1);
            clampViewStart();
            repaint();
            break;
        case DragMode::dragOut:
            exportSelection (e);
            break;
        case DragMode::none:
            break;
    }
}

void RetrograbEditor::mouseUp (const juce::MouseEvent&)
{
    if (previewHeld)
    {
        previewHeld = false;
        processorRef.engine.stopPreview();
    }

    // A click, or a selection shorter than 64 frames, leaves no selection.
    if (dragMode == DragMode::select && selEnd - selStart <= 63)
        selStart = selEnd = -1;

    dragMode = DragMode::none;
    repaint();
}

void RetrograbEditor::mouseMove (const juce::MouseEvent& e) { pointerX = e.position.x; }
void RetrograbEditor::mouseEnter (const juce::MouseEvent& e) { pointerX = e.position.x; }
void RetrograbEditor::mouseExit (const juce::MouseEvent&) { pointerX = -1.0f; }

bool RetrograbEditor::pressClearsOvers (const juce::MouseEvent& e)
{
    // Only while a light is lit, and only a plain press: otherwise the
    // meters' corner takes every gesture the rest of the strip does.
    auto& levels = processorRef.engine.inputLevels;
    if (! levels.anyFullScale() || ! e.mods.isLeftButtonDown() || e.mods.isAnyModifierKeyDown()
        || ! retrograb::meter::area (getWidth(), getHeight()).contains (e.position.toInt()))
        return false;

    levels.clearFullScale();
    repaint();
    return true;
}

void RetrograbEditor::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    // The factors are reciprocals, so a step in and a step out cancel unless a limit is hit.
    if (e.mods.isCtrlDown())
        zoomAt (e.position.x, wheel.deltaY > 0.0f ? 0.8 : 1.25);
}

void RetrograbEditor::zoomAt (float x, double factor)
{
    const int length = processorRef.getRingLength();
    if (length <= 0)
        return;

    const double rate = processorRef.engine.sampleRate.load();
    const double oldSpan = visibleFrames();
    const double newSpan = retrograb::view::zoomedSpan (oldSpan, factor, rate, length);

    // A span that covers the loop is stored as 0, the value showWholeView writes too.
    processorRef.view.viewSeconds.exchange (newSpan >= (double) length ? 0.0 : newSpan / rate);

    const double w = (double) juce::jmax (getWidth(), 1);
    // Keeps the frame under x in place: at x 250 of 1000, going from 8000 to 4000 frames moves the
    // start by 2000 - 1000 = 1000. Clamping may still shift it near the ends.
    viewStart = viewStart + (double) x * oldSpan / w - (double) x * newSpan / w;
    clampViewStart();
    repaint();
}

bool RetrograbEditor::startPreview (float x)
{
    auto& p = processorRef;
    const auto length = (juce::int64) p.getRingLength();
    if (length <= 0)
        return false;

    // The most recent write of the slot under the pointer, in absolute frames.
    const int f = frameAtX (x);
    // Read once, so that start, end and oldest are all judged against the same moment.
    const auto wc = p.engine.writeCounter.load();
    const auto start = retrograb::view::latestFrameAt (f, wc, (int) length);

    // Within the selection the preview stops at its end, elsewhere at the record line.
    const bool inSelection = hasSelection() && selStart <= f && f < selEnd;
    // selEnd is exclusive and may equal the loop length, so the last selected frame is looked up
    // and one added.
    const auto end = inSelection ? retrograb::view::latestFrameAt (selEnd - 1, wc, (int) length) + 1 : wc;

    const auto oldest = juce::jmax (wc - length, (juce::int64) 0);
    // Across the record line the selection's end may be older than the pressed frame. With a loop
    // of 1000, counter 2500 and selection 400 to 600, a press at 450 gives start 2450 and end
    // 1600, so nothing plays.
    if (start < oldest || end <= start)
        return false;

    p.engine.startPreview (start, end);
    previewHeld = true;
    // Marks the preview as the mouse's; pressSpace sets the flag afterwards for its own.
    previewFromKey = false;
    return true;
}
