/*
 * Checks the arithmetic between pixels and ring frames, then the mouse gestures built on it: zoom,
 * pan, selection, menu and preview. The first test calls the view functions directly with tables
 * of inputs. The gesture tests send synthetic mouse events straight to the editor's handlers
 * through one rig, then read the editor's fields, the processor's view setting and the engine's
 * preview positions. In the rig one second of view is 1000 frames, so with the whole loop shown a
 * pixel number is also a frame number. A drag or release has an effect only through the state its
 * press left, so events must come in the order press, drag, release.
 */
#include "EditorTestSupport.h"
#include "editor/ViewModel.h"

#include <gtest/gtest.h>

#include <limits>

using namespace testing_helpers;
namespace view = retrograb::view;

TEST (ViewModel, VisibleFramesClampAndPixelConversions)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    struct Visible
    {
        double viewSeconds, rate;
        int length;
        double expected;
    };
    // Inside the loop the result is seconds times rate, so 0.25 s at 1000 Hz is 250 frames.
    // Whatever is zero, negative, not finite or longer than the loop gives the loop's full length.
    const Visible visibleCases[] = {
        { 0.0, 48000.0, 1440000, 1440000.0 }, // 0 = whole loop
        { 1.0, 48000.0, 1440000, 48000.0 },
        { 0.25, 1000.0, 1000, 250.0 },
        { 30.0, 48000.0, 1440000, 1440000.0 }, // exactly the loop
        { 60.0, 48000.0, 1440000, 1440000.0 },
        { -2.0, 48000.0, 1440000, 1440000.0 },
        { nan, 48000.0, 1440000, 1440000.0 }, // a wild saved value shows the whole loop
        { inf, 48000.0, 1440000, 1440000.0 },
    };
    // EXPECT_EQ compares doubles exactly, so clamped results must be the precise length and not
    // merely close to it.
    for (const auto& c : visibleCases)
        EXPECT_EQ (view::visibleFrames (c.viewSeconds, c.rate, c.length), c.expected) << c.viewSeconds;

    struct Clamp
    {
        double start, visible;
        int length;
        double expected;
    };
    // The largest start is length minus visible, so a view of 500 frames in 1000 may start at 500
    // at most and 800 is pulled back to it. NaN falls back to 0.
    const Clamp clampCases[] = {
        { -5.0, 500.0, 1000, 0.0 },
        { 200.0, 500.0, 1000, 200.0 },
        { 800.0, 500.0, 1000, 500.0 },
        { 300.0, 1000.0, 1000, 0.0 }, // whole loop: always 0
        { nan, 500.0, 1000, 0.0 },
    };
    for (const auto& c : clampCases)
        EXPECT_EQ (view::clampViewStart (c.start, c.visible, c.length), c.expected) << c.start;

    struct AtX
    {
        float x;
        double start, visible;
        int width, length, expected;
    };
    // The frame is start + x * visible / width, limited to 0..length. With start 250, pixel 100 of
    // 1000 over 500 frames is 250 + 50 = 300. As the length itself can come back, a caller must
    // not use the result as a ring index unchecked.
    const AtX atXCases[] = {
        { 0.0f, 0.0, 1000.0, 1000, 1000, 0 },
        { 499.9f, 0.0, 1000.0, 1000, 1000, 499 },   // truncated toward zero
        { 1000.0f, 0.0, 1000.0, 1000, 1000, 1000 }, // L itself is possible
        { 1500.0f, 0.0, 1000.0, 1000, 1000, 1000 },
        { -20.0f, 0.0, 1000.0, 1000, 1000, 0 },
        { 100.0f, 250.0, 500.0, 1000, 1000, 300 },
        { 10.0f, 0.0, 1000.0, 0, 1000, 1000 }, // a zero-width window never divides by zero
    };
    for (const auto& c : atXCases)
        EXPECT_EQ (view::frameAtX (c.x, c.start, c.visible, c.width, c.length), c.expected) << c.x;

    // The inverse mapping, (frame - start) * width / visible: (300 - 250) * 1000 / 500 = 100.
    // Unlike frameAtX it does not clamp.
    EXPECT_FLOAT_EQ (view::xOfFrame (300.0, 250.0, 500.0, 1000), 100.0f);
    EXPECT_FLOAT_EQ (view::xOfFrame (100.0, 250.0, 500.0, 1000), -300.0f); // off-screen stays off-screen
    EXPECT_FLOAT_EQ (view::xOfFrame (1000.0, 0.0, 1000.0, 800), 800.0f);
}

namespace
{
    /** 1000-frame ring over a 1000-pixel strip: one frame per pixel. */
    struct GestureRig : EditorRig
    {
        GestureRig()
        {
            // Replacing both hooks lets a test count menus and record drag paths without opening a
            // real menu or starting a system drag.
            editor->presentMenu = [this] (juce::PopupMenu) { ++menusShown; };
            editor->startExternalDrag = [this] (const juce::String& path) { dragged.add (path); };
        }

        void press (float x, int mods) { editor->mouseDown (mouseAt (*editor, x, mods)); }
        // The from position is where the button went down, not where the last drag event was, so
        // successive drags of one gesture pass the same from.
        void drag (float from, float to, int mods = left) { editor->mouseDrag (mouseAt (*editor, to, mods, from)); }
        void release (float x, int mods = left) { editor->mouseUp (mouseAt (*editor, x, mods)); }

        void select (float from, float to)
        {
            press (from, left);
            drag (from, to);
            release (to);
        }

        void wheel (float x, int mods, float deltaY)
        {
            // Value-initialised, so every field a test does not set, such as deltaX, is zero.
            juce::MouseWheelDetails w {};
            w.deltaY = deltaY;
            editor->mouseWheelMove (mouseAt (*editor, x, mods), w);
        }

        int menusShown = 0;
        juce::StringArray dragged;
    };
}

TEST (EditorGestures, PressTableFirstMatchingRowWins)
{
    using DM = RetrograbEditor::DragMode;
    struct Case
    {
        const char* name;
        int mods;
        bool menu;
        DM mode;
        // Half a second is the starting point because zooming in (0.25), zooming out (0.0) and
        // leaving the view alone (0.5) then give three different values.
        double viewSeconds; // after the press, starting from a half view
        bool preview;
    };
    // Several rows hold combinations that more than one rule could claim. Ctrl+Shift+right must
    // zoom and not open the menu, and Ctrl+Alt+left and right+Alt must open the menu and not
    // preview.
    const Case cases[] = {
        { "ctrl+shift+right zooms out", right | ctrl | shift, false, DM::none, 0.0, false },
        { "ctrl+shift+left zooms in", left | ctrl | shift, false, DM::none, 0.25, false },
        { "ctrl+shift+middle zooms in", middle | ctrl | shift, false, DM::none, 0.25, false },
        { "ctrl+left opens the menu", left | ctrl, true, DM::none, 0.5, false },
        { "ctrl+alt+left opens the menu", left | ctrl | alt, true, DM::none, 0.5, false },
        { "right opens the menu", right, true, DM::none, 0.5, false },
        { "right+alt opens the menu", right | alt, true, DM::none, 0.5, false },
        { "right+shift opens the menu", right | shift, true, DM::none, 0.5, false },
        { "alt+left previews", left | alt, false, DM::none, 0.5, true },
        { "alt+middle previews", middle | alt, false, DM::none, 0.5, true },
        { "middle pans", middle, false, DM::pan, 0.5, false },
        { "left inside the selection arms the drag-out", left, false, DM::dragOut, 0.5, false },
        { "shift+left inside the selection too", left | shift, false, DM::dragOut, 0.5, false },
    };

    for (const auto& c : cases)
    {
        // Names the row in any failure message, since all rows share the same expectations.
        SCOPED_TRACE (c.name);
        GestureRig rig;
        // 1500 frames fill the 1000-frame ring and half of it again, so there is captured audio
        // under the pointer for the preview rows.
        rig.feed (0, 1500);
        rig.proc.view.viewSeconds = 0.5;
        rig.editor->viewStart = 250.0; // frames 250..750 over 1000 px
        rig.editor->selStart = 300;
        rig.editor->selEnd = 700;

        rig.press (500.0f, c.mods); // frame 500, inside the selection
        EXPECT_EQ (rig.menusShown, c.menu ? 1 : 0);
        EXPECT_EQ (rig.editor->dragMode, c.mode);
        EXPECT_DOUBLE_EQ (rig.proc.view.viewSeconds.load(), c.viewSeconds);
        EXPECT_EQ (rig.editor->previewHeld, c.preview);
        // The engine's position is negative while nothing plays, so this checks that the engine
        // agrees with the editor's own flag.
        EXPECT_EQ (rig.proc.engine.previewPos.load() >= 0, c.preview);
        EXPECT_EQ (rig.editor->selStart, 300); // no row but a new selection touches it
    }
}

TEST (EditorGestures, SelectionKeepsSixtyFourFramesOrMore)
{
    struct Case
    {
        float from, to;
        int start, end; // -1, -1: discarded on release
    };
    // The two ends are stored in ascending order whichever way the drag went, and are limited to
    // the ring before the length is judged: 900 to 1400 becomes 900..1000, which is 100 frames and
    // is kept.
    const Case cases[] = {
        { 100.0f, 300.0f, 100, 300 },
        { 300.0f, 100.0f, 100, 300 },   // dragging left
        { 100.0f, 163.0f, -1, -1 },     // 63 frames
        { 100.0f, 164.0f, 100, 164 },   // 64 frames
        { 900.0f, 1400.0f, 900, 1000 }, // past the right edge: L
        { 200.0f, -50.0f, 0, 200 },     // past the left edge: 0
        { 400.0f, 400.0f, -1, -1 },     // back onto the anchor
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.from) + " -> " + juce::String (c.to));
        GestureRig rig;
        rig.select (c.from, c.to);
        EXPECT_EQ (rig.editor->selStart, c.start);
        EXPECT_EQ (rig.editor->selEnd, c.end);
        EXPECT_EQ (rig.editor->dragMode, RetrograbEditor::DragMode::none);
    }

    GestureRig rig;
    rig.select (100.0f, 400.0f);
    // Frame 700 lies outside 100..400. A press inside would arm the drag-out instead.
    rig.press (700.0f, left); // a plain click outside clears the selection
    rig.release (700.0f);
    EXPECT_EQ (rig.editor->selStart, -1);
    EXPECT_EQ (rig.editor->selEnd, -1);
}

TEST (EditorGestures, ZoomKeepsTheFrameUnderThePointer)
{
    GestureRig rig;
    // The view becomes 800 frames, and keeping frame 250 under pixel 250 puts its start at 250 -
    // 250 * 0.8 = 50.
    rig.wheel (250.0f, ctrl, 1.0f); // in by 0.8 about frame 250
    EXPECT_DOUBLE_EQ (rig.proc.view.viewSeconds.load(), 0.8);
    EXPECT_EQ (rig.editor->frameAtX (250.0f), 250);

    rig.press (250.0f, left | ctrl | shift); // in by 0.5 -> 400 frames
    EXPECT_NEAR (rig.proc.view.viewSeconds.load(), 0.4, 1e-12);
    EXPECT_EQ (rig.editor->frameAtX (250.0f), 250);

    // Half of 0.4 s would be 0.2 s, so the lower limit of 0.25 s takes over, and a further press
    // leaves it there.
    rig.press (250.0f, left | ctrl | shift); // 200 frames is below a quarter second
    EXPECT_DOUBLE_EQ (rig.proc.view.viewSeconds.load(), 0.25);
    rig.press (250.0f, left | ctrl | shift);
    EXPECT_DOUBLE_EQ (rig.proc.view.viewSeconds.load(), 0.25);

    rig.wheel (250.0f, ctrl, 0.0f); // a sideways swipe zooms out by 1.25
    EXPECT_NEAR (rig.proc.view.viewSeconds.load(), 0.3125, 1e-12);
    rig.wheel (250.0f, 0, 1.0f); // without Ctrl the wheel does nothing
    EXPECT_NEAR (rig.proc.view.viewSeconds.load(), 0.3125, 1e-12);

    rig.proc.view.viewSeconds = 0.5;
    rig.press (900.0f, right | ctrl | shift); // back to the whole loop
    EXPECT_EQ (rig.proc.view.viewSeconds.load(), 0.0);
    EXPECT_EQ (rig.editor->viewStart, 0.0);
}

TEST (EditorGestures, MiddleDragPansAZoomedViewOnly)
{
    GestureRig rig;
    rig.press (500.0f, middle);
    rig.drag (500.0f, 300.0f, middle);
    EXPECT_EQ (rig.editor->viewStart, 0.0); // whole loop shown: nothing to pan
    rig.release (300.0f, middle);

    rig.proc.view.viewSeconds = 0.5;
    rig.editor->viewStart = 200.0;
    rig.press (500.0f, middle);
    // The start moves opposite to the pointer: 200 + 100 * 500 / 1000 = 250.
    rig.drag (500.0f, 400.0f, middle); // pointer left by 100 px = 50 frames
    EXPECT_DOUBLE_EQ (rig.editor->viewStart, 250.0);
    // 2500 px to the left would be 1250 frames, far beyond the last allowed start of 1000 - 500.
    rig.drag (500.0f, -2000.0f, middle);
    EXPECT_DOUBLE_EQ (rig.editor->viewStart, 500.0); // clamped at the end of the loop
    rig.release (-2000.0f, middle);
    EXPECT_EQ (rig.editor->dragMode, RetrograbEditor::DragMode::none);
}

TEST (EditorGestures, AltPreviewBounds)
{
    struct Case
    {
        const char* name;
        int captured; // frames captured so far (ring of 1000)
        int selStart, selEnd;
        float x;
        // Both count frames since capture began, not ring positions. After 1500 frames the record
        // line is at 500: ring position 150 to its left was written in the second lap and is frame
        // 1150, while 800 to its right is still frame 800 from the first.
        juce::int64 pos, end; // pos -1: nothing starts
    };
    // A preview ends at the newest frame or at the end of the selection pressed in. In the
    // selection 400..600 across the line, position 450 is frame 1450 but the end is frame 600,
    // which is older, so nothing starts there.
    const Case cases[] = {
        { "first lap, left of the line", 500, -1, -1, 200.0f, 200, 500 },
        { "first lap, the still empty part", 500, -1, -1, 700.0f, -1, 0 },
        { "first lap, on the record line", 500, -1, -1, 500.0f, -1, 0 },
        { "full ring, on the record line: oldest to newest", 1500, -1, -1, 500.0f, 500, 1500 },
        { "full ring, right of the line", 1500, -1, -1, 800.0f, 800, 1500 },
        { "inside a selection, left of the line", 1500, 100, 300, 150.0f, 1150, 1300 },
        { "straddling selection, left of the line", 1500, 400, 600, 450.0f, -1, 0 },
        { "straddling selection, right of the line", 1500, 400, 600, 550.0f, 550, 600 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        GestureRig rig;
        rig.feed (0, c.captured);
        rig.editor->selStart = c.selStart;
        rig.editor->selEnd = c.selEnd;

        rig.press (c.x, left | alt);
        EXPECT_EQ (rig.proc.engine.previewPos.load(), c.pos);
        EXPECT_EQ (rig.editor->previewHeld, c.pos >= 0);
        // The end is compared only when a preview started; the 0 in the other rows is a filler.
        if (c.pos >= 0)
        {
            EXPECT_EQ (rig.proc.engine.previewEnd.load(), c.end);
        }
    }
}

TEST (EditorGestures, PreviewEndsOnReleaseOrWhenAltIsLetGo)
{
    // With a display JUCE reads the live pointer state from the X server;
    // the preview must end as the keys say either way.

    GestureRig rig;
    rig.feed (0, 1500);

    rig.press (600.0f, left | alt);
    ASSERT_TRUE (rig.editor->previewHeld);
    // Alt is still in the modifiers here, so it is the button going up that ends the preview.
    rig.release (600.0f, left | alt);
    EXPECT_FALSE (rig.editor->previewHeld);
    EXPECT_EQ (rig.proc.engine.previewPos.load(), -1);

    // Alt still held: the timer leaves the preview running.
    rig.press (600.0f, left | alt);
    // The timer callback gets no mouse event, so the test sets JUCE's global modifier state and
    // calls the callback by hand.
    juce::ModifierKeys::currentModifiers = juce::ModifierKeys (left | alt);
    rig.editor->timerCallback();
    EXPECT_EQ (rig.proc.engine.previewPos.load(), 600);

    // Alt let go before the button: the next tick stops it.
    juce::ModifierKeys::currentModifiers = juce::ModifierKeys (left);
    rig.editor->timerCallback();
    EXPECT_FALSE (rig.editor->previewHeld);
    EXPECT_EQ (rig.proc.engine.previewPos.load(), -1);
    // The modifier state is static and outlives the rig, so it is cleared to keep a held button
    // from leaking into later tests.
    juce::ModifierKeys::currentModifiers = juce::ModifierKeys();
}
