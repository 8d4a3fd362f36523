// The window's keys, sent as the juce::KeyPress events JUCE delivers.
#include "EditorTestSupport.h"
#include "editor/KeyCommands.h"
#include "news/NewsTestSupport.h"

#include <gtest/gtest.h>

using namespace testing_helpers;
namespace keys = retrograb::keys;
using Command = keys::Command;

namespace
{
    // Feeds key presses, Space releases and timer ticks to an editor and checks what they do to
    // the selection, the zoom, the preview and the save question. The first test looks only at the
    // mapping from key to command; the others go through a rig whose pointer, Space state and
    // clock are plain fields read by the editor's hooks. A test sets those fields first and then
    // sends the event or tick that makes the editor look at them. Several tests run two rigs side
    // by side, so one way of asking for something is measured against another instead of against
    // fixed numbers.
    juce::KeyPress key (int code, int mods = 0, juce::juce_wchar text = 0) { return juce::KeyPress (code, juce::ModifierKeys (mods), text); }
    // JUCE makes this Ctrl on Linux and Windows and Cmd on macOS; the case names below use the
    // Ctrl wording.
    constexpr int command = juce::ModifierKeys::commandModifier;

    /** A one-second loop at 48 kHz over 1000 pixels (48 frames a pixel): a
        10-ms step is 480 frames. Space sees the pointer where the test puts it. */
    struct KeyRig : EditorRig
    {
        // The hooks capture this and read the fields when called, so a test can change pointer,
        // spaceDown or nowMs at any time after construction. The rig must stay where it was built.
        KeyRig() : EditorRig (1000, 120, 48000.0, 1.0)
        {
            editor->pointerOnStrip = [this] { return pointer; };
            editor->spaceStillDown = [this] { return spaceDown; };
            editor->clockMs = [this] { return nowMs; };
            // Only notes that a file was asked for. The callback is never called, so no save goes
            // ahead and a test can count the questions.
            editor->chooseSaveFile = [this] (const juce::File& suggested, std::function<void (const juce::File&)>) { asked.add (suggested.getFullPathName()); };
            // Swallows the menu so that no popup opens during a test.
            editor->presentMenu = [] (juce::PopupMenu) {};
        }

        // Writes the edges straight into the editor, past any mouse handling. Passing -1 for both
        // means no selection.
        void select (int from, int to)
        {
            editor->selStart = from;
            editor->selEnd = to;
        }

        // The result says whether the editor used the key; false leaves it to the host, so the
        // tests check it as closely as the effect.
        bool down (const juce::KeyPress& k) { return editor->keyPressed (k); }

        /** Space goes up: JUCE says some key changed, and Space is no longer down. */
        bool spaceUp()
        {
            // Cleared before the call, because the editor asks spaceStillDown to learn which key
            // went up.
            spaceDown = false;
            return editor->keyStateChanged (false);
        }

        /** Time passes, a frame is taken. */
        void later (double ms)
        {
            // The clock moves before the tick, so the tick already sees the new time. No real time
            // passes, which lets the release grace be tested to its exact end.
            nowMs += ms;
            editor->timerCallback();
        }

        bool pressSpace()
        {
            // Set before the press is sent, so a tick that follows finds Space held.
            spaceDown = true;
            return down (key (juce::KeyPress::spaceKey, 0, ' '));
        }

        // Empty while the pointer is away from the strip.
        std::optional<float> pointer;
        bool spaceDown = false;
        double nowMs = 1000.0;
        juce::StringArray asked;
        // Declared before cache, whose initialiser reads this folder's path; members are destroyed
        // in reverse, so the variable's guard goes before the folder does.
        TempFolder cacheHome;
        news_testing::ScopedEnv cache { "XDG_CACHE_HOME", cacheHome.dir.getFullPathName().toStdString() };
    };
}

namespace
{
    /** The entry at a path such as "Zoom|Zoom In". */
    const juce::PopupMenu::Item* entry (const juce::PopupMenu& menu, const juce::String& path)
    {
        // Takes one level of the path per call: "Zoom|Zoom In" gives head "Zoom" and rest "Zoom
        // In", and the call on the submenu then has an empty rest, which ends the search.
        const auto head = path.upToFirstOccurrenceOf ("|", false, false), rest = path.fromFirstOccurrenceOf ("|", false, false);
        // Section headers are skipped because one may carry the same text as an entry. The first
        // entry that matches decides: if more path is left and it has no submenu, the answer is
        // null. The pointer returned lives inside the menu, so the menu must outlive it.
        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
            if (it.getItem().text == head && ! it.getItem().isSectionHeader)
                return rest.isEmpty() ? &it.getItem() : it.getItem().subMenu != nullptr ? entry (*it.getItem().subMenu, rest)
                                                                                        : nullptr;
        return nullptr;
    }
}

TEST (KeyCommands, EachKeyAsksForItsCommand)
{
    using K = juce::KeyPress;
    struct Case
    {
        const char* name;
        juce::KeyPress key;
        Command command;
    };
    // The modifiers count as much as the key: Shift is accepted with Space and with +, but not
    // with Enter, while Ctrl or Alt turns a plain key into no command, leaving those chords to the
    // desktop or host.
    const Case cases[] = {
        { "Space", key (K::spaceKey, 0, ' '), Command::preview },
        { "Shift+Space", key (K::spaceKey, shift, ' '), Command::preview },
        { "Alt+Space is the desktop's", key (K::spaceKey, alt, ' '), Command::none },
        { "Ctrl+Space", key (K::spaceKey, command, ' '), Command::none },
        { "Enter", key (K::returnKey), Command::saveSelection },
        { "Shift+Enter", key (K::returnKey, shift), Command::none },
        { "Ctrl+Enter", key (K::returnKey, command), Command::none },
        { "Esc", key (K::escapeKey), Command::clearSelection },
        { "Shift+Left", key (K::leftKey, shift), Command::endEarlier },
        { "Shift+Right", key (K::rightKey, shift), Command::endLater },
        { "Ctrl+Shift+Left", key (K::leftKey, command | shift), Command::startEarlier },
        { "Ctrl+Shift+Right", key (K::rightKey, command | shift), Command::startLater },
        { "Left alone", key (K::leftKey), Command::none },
        { "Ctrl+Right", key (K::rightKey, command), Command::none },
        { "Alt+Shift+Right", key (K::rightKey, alt | shift), Command::none },
        { "+ (Shift+= on US keyboards)", key ('+', shift, '+'), Command::zoomIn },
        { "+ on a key of its own", key ('+', 0, '+'), Command::zoomIn },
        { "= (the + key unshifted)", key ('=', 0, '='), Command::zoomIn },
        { "keypad +", key (K::numberPadAdd), Command::zoomIn },
        { "-", key ('-', 0, '-'), Command::zoomOut },
        { "keypad -", key (K::numberPadSubtract), Command::zoomOut },
        { "0", key ('0', 0, '0'), Command::showAll },
        { "keypad 0", key (K::numberPad0), Command::showAll },
        { "Ctrl+- is a host's", key ('-', command, '-'), Command::none },
        { "H", key ('h', 0, 'h'), Command::history },
        { "M", key ('m', 0, 'm'), Command::mark },
        { "Ctrl+Shift+S", key ('s', command | shift, 0), Command::saveLast },
        { "Ctrl+S is the standalone window's Save As", key ('s', command, 0), Command::none },
        { "a letter of no use", key ('a', 0, 'a'), Command::none },
    };
    for (const auto& c : cases)
        EXPECT_EQ (keys::commandFor (c.key), c.command) << c.name;
}

TEST (EditorKeys, SelectionEdgesMoveByTenMillisecondsInsideTheLoop)
{
    using K = juce::KeyPress;
    struct Case
    {
        const char* name;
        int from, to;
        juce::KeyPress key;
        int start, end;
    };
    // Steps that would overshoot are cut short, not refused: 47800 + 480 would be 48280 and stops
    // at 48000, 300 - 480 stops at 0, and 10200 - 480 would be 9720 but stops 64 frames after the
    // start, at 10064.
    const Case cases[] = {
        { "end later", 10000, 20000, key (K::rightKey, shift), 10000, 20480 },
        { "end earlier", 10000, 20000, key (K::leftKey, shift), 10000, 19520 },
        { "start later", 10000, 20000, key (K::rightKey, command | shift), 10480, 20000 },
        { "start earlier", 10000, 20000, key (K::leftKey, command | shift), 9520, 20000 },
        { "the end stops at the loop's end", 40000, 47800, key (K::rightKey, shift), 40000, 48000 },
        { "the start stops at its beginning", 300, 20000, key (K::leftKey, command | shift), 0, 20000 },
        { "the end keeps 64 frames", 10000, 10200, key (K::leftKey, shift), 10000, 10064 },
        { "the start keeps 64 frames", 10000, 10200, key (K::rightKey, command | shift), 10136, 10200 },
        { "at 64 frames nothing moves closer", 10000, 10064, key (K::leftKey, shift), 10000, 10064 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        KeyRig rig;
        rig.select (c.from, c.to);
        // The key counts as used even in the last case, where the edge cannot move; only a missing
        // selection hands it on.
        EXPECT_TRUE (rig.down (c.key));
        EXPECT_EQ (rig.editor->selStart, c.start);
        EXPECT_EQ (rig.editor->selEnd, c.end);
    }

    // With no selection the arrows are left to whoever wants them (a host).
    KeyRig rig;
    EXPECT_FALSE (rig.down (key (K::rightKey, shift)));
    EXPECT_EQ (rig.editor->selStart, -1);
    EXPECT_EQ (rig.editor->selEnd, -1);
}

TEST (EditorKeys, EnterSavesTheSelectionAndEscClearsIt)
{
    KeyRig rig;
    // Fills the whole loop once, so the frames selected below hold audio.
    rig.feed (0, 48000);

    // Nothing selected: both keys are a host's.
    EXPECT_FALSE (rig.down (key (juce::KeyPress::returnKey)));
    EXPECT_FALSE (rig.down (key (juce::KeyPress::escapeKey)));
    EXPECT_TRUE (rig.asked.isEmpty());

    rig.select (1000, 5000);
    EXPECT_TRUE (rig.down (key (juce::KeyPress::returnKey)));
    EXPECT_EQ (rig.asked.size(), 1) << "Enter asks where to save, as \"Save Selection As...\" does";

    EXPECT_TRUE (rig.down (key (juce::KeyPress::escapeKey)));
    EXPECT_EQ (rig.editor->selStart, -1);
    EXPECT_EQ (rig.editor->selEnd, -1);
    EXPECT_FALSE (rig.down (key (juce::KeyPress::returnKey)));
    EXPECT_EQ (rig.asked.size(), 1);

    // Esc during a selecting drag: the rest of the drag selects nothing.
    rig.editor->mouseDown (mouseAt (*rig.editor, 100.0f, left));
    rig.editor->mouseDrag (mouseAt (*rig.editor, 300.0f, left, 100.0f));
    // Makes sure the drag really had selected something; otherwise the check after Esc would pass
    // without proving anything.
    ASSERT_TRUE (rig.editor->selEnd > rig.editor->selStart);
    EXPECT_TRUE (rig.down (key (juce::KeyPress::escapeKey)));
    // Esc has to end the drag itself. Clearing only the edges would let this move select again
    // from the old press.
    rig.editor->mouseDrag (mouseAt (*rig.editor, 400.0f, left, 100.0f));
    rig.editor->mouseUp (mouseAt (*rig.editor, 400.0f, left));
    EXPECT_EQ (rig.editor->selStart, -1);
}

TEST (EditorKeys, SpacePreviewsFromThePointerExactlyAsAltPressDoes)
{
    // The Alt preview's cases: Space over the same place starts the same preview.
    struct Case
    {
        const char* name;
        int captured, selStart, selEnd;
        float x;
    };
    // At 48 frames a pixel, 24000 captured frames reach x 500, so x 700 (slot 33600) is still
    // empty. After 72000 frames, a lap and a half, the record line is at x 500 again; the
    // selection 19200 to 28800 covers x 400 to 600 and so lies across it.
    const Case cases[] = {
        { "first lap, left of the line", 24000, -1, -1, 200.0f },
        { "first lap, the still empty part", 24000, -1, -1, 700.0f },
        { "full ring, on the record line", 72000, -1, -1, 500.0f },
        { "full ring, right of the line", 72000, -1, -1, 800.5f },
        { "inside a selection, left of the line", 72000, 4800, 14400, 150.0f },
        { "straddling selection, left of the line", 72000, 19200, 28800, 450.0f },
        { "straddling selection, right of the line", 72000, 19200, 28800, 550.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Both rigs get the same audio and selection, so any difference in the preview comes from
        // how it was started.
        KeyRig altRig, space;
        for (auto* rig : { &altRig, &space })
        {
            rig->feed (0, c.captured);
            rig->select (c.selStart, c.selEnd);
        }
        altRig.editor->mouseDown (mouseAt (*altRig.editor, c.x, left | alt));
        space.pointer = c.x;
        EXPECT_TRUE (space.pressSpace());
        EXPECT_EQ (space.proc.engine.previewPos.load(), altRig.proc.engine.previewPos.load());
        EXPECT_EQ (space.editor->previewHeld, altRig.editor->previewHeld);
        // The end is compared only when a preview started; a place that starts none must do so for
        // both.
        if (altRig.editor->previewHeld)
        {
            EXPECT_EQ (space.proc.engine.previewEnd.load(), altRig.proc.engine.previewEnd.load());
        }
    }

    // Away from the strip Space is not ours (in a host it rolls the transport).
    KeyRig rig;
    rig.feed (0, 24000);
    EXPECT_FALSE (rig.pressSpace());
    EXPECT_EQ (rig.proc.engine.previewPos.load(), -1);
}

TEST (EditorKeys, SpacePreviewLastsWhileSpaceIsHeld)
{
    KeyRig rig;
    rig.feed (0, 72000);
    // The second lap began at frame 48000, so slot 12000 now holds 48000 + 12000.
    rig.pointer = 250.0f; // slot 12000: frame 60000
    const juce::KeyPress space = key (juce::KeyPress::spaceKey, 0, ' ');
    const auto grace = RetrograbEditor::spaceReleaseGraceMs;

    ASSERT_TRUE (rig.pressSpace());
    ASSERT_EQ (rig.proc.engine.previewPos.load(), 60000);
    rig.feed (72000, 1000); // the preview moves on
    // No more audio is fed after this, so from here the position can change only if the preview is
    // restarted or stopped.
    const auto playing = rig.proc.engine.previewPos.load();
    ASSERT_EQ (playing, 61000);

    // The key's repeats, a tick without Alt, another key going up: it plays on from where it is.
    EXPECT_TRUE (rig.down (space));
    EXPECT_TRUE (rig.down (space));
    juce::ModifierKeys::currentModifiers = juce::ModifierKeys();
    rig.later (10.0);
    // Space is still down in the rig, so this stands for some other key's release and must be
    // passed on unused.
    EXPECT_FALSE (rig.editor->keyStateChanged (false));
    EXPECT_EQ (rig.proc.engine.previewPos.load(), playing);
    EXPECT_TRUE (rig.editor->previewHeld);

    // X's key repeat: a release, and the repeated press a moment after it.
    EXPECT_TRUE (rig.spaceUp());
    rig.later (5.0);
    rig.spaceDown = true;
    EXPECT_TRUE (rig.down (space));
    // Waits twice the grace to show that the repeated press cancelled the pending end and did not
    // merely delay it.
    rig.later (grace * 2.0);
    EXPECT_EQ (rig.proc.engine.previewPos.load(), playing) << "not restarted, not stopped";

    // Space goes up: the preview ends once it has stayed up a moment.
    EXPECT_TRUE (rig.spaceUp());
    rig.later (grace * 0.5);
    EXPECT_EQ (rig.proc.engine.previewPos.load(), playing);
    // The two halves add up to exactly the grace, so the preview must end when the limit is
    // reached, not only once it is passed.
    rig.later (grace * 0.5);
    EXPECT_FALSE (rig.editor->previewHeld);
    EXPECT_EQ (rig.proc.engine.previewPos.load(), -1);

    // The window loses the keys while Space is down: its release goes elsewhere.
    ASSERT_TRUE (rig.pressSpace());
    ASSERT_GE (rig.proc.engine.previewPos.load(), 0);
    // Ends the preview at once, without the grace. The rig's Space stays down, so the next press
    // also shows that it counts as a new one and not as a repeat.
    rig.editor->focusLost (juce::Component::focusChangedByMouseClick);
    EXPECT_EQ (rig.proc.engine.previewPos.load(), -1);
    EXPECT_FALSE (rig.editor->previewHeld);

    // A release the window never heard of ends it at the ticks that follow.
    ASSERT_TRUE (rig.pressSpace());
    ASSERT_GE (rig.proc.engine.previewPos.load(), 0);
    // No keyStateChanged is sent here, so the ticks alone must find out, through spaceStillDown,
    // that the key is up.
    rig.spaceDown = false;
    rig.later (1.0);
    rig.later (grace);
    EXPECT_EQ (rig.proc.engine.previewPos.load(), -1);

    // Once up, the next press starts again from the pointer.
    rig.pointer = 500.0f;
    ASSERT_TRUE (rig.pressSpace());
    EXPECT_EQ (rig.proc.engine.previewPos.load(), 72000); // slot 24000, as the last lap wrote it
}

TEST (EditorKeys, ZoomKeysAboutThePointerElseTheSelectionElseTheMiddle)
{
    struct Case
    {
        const char* name;
        std::optional<float> pointer;
        int selStart, selEnd;
        float fixedX; // the frame there stays there
    };
    // The first case has a selection as well, to show that the pointer wins over it. The
    // selection's centre is frame 35000, and 35000 / 48 gives x 729.17.
    const Case cases[] = {
        { "pointer over the strip", 100.0f, 30000, 40000, 100.0f },
        { "no pointer: the selection's centre", std::nullopt, 30000, 40000, 729.166666f },
        { "no pointer, no selection: the middle", std::nullopt, -1, -1, 500.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        KeyRig rig;
        rig.pointer = c.pointer;
        rig.select (c.selStart, c.selEnd);
        const int before = rig.editor->frameAtX (c.fixedX);
        EXPECT_TRUE (rig.down (key ('+', juce::ModifierKeys::shiftModifier, '+')));
        // One step halves the span, from the whole one-second loop to half of it.
        EXPECT_DOUBLE_EQ (rig.proc.view.viewSeconds.load(), 0.5);
        // Positions are whole frames, so rounding may shift the anchor by one.
        EXPECT_NEAR (rig.editor->frameAtX (c.fixedX), before, 1);
    }

    // A selection zoomed out of sight no longer anchors: the view's middle does.
    KeyRig rig;
    // A quarter second is 12000 frames, 12 a pixel, so x 500 shows frame 26000. Zooming out
    // doubles the span, and the view has to start near 14000 to keep that frame in place.
    rig.proc.view.viewSeconds = 0.25;
    rig.editor->viewStart = 20000.0; // frames 20000..32000 shown, the selection's centre beyond
    rig.select (30000, 40000);
    const int centreFrame = rig.editor->frameAtX (500.0f);
    EXPECT_TRUE (rig.down (key ('-', 0, '-')));
    EXPECT_DOUBLE_EQ (rig.proc.view.viewSeconds.load(), 0.5);
    EXPECT_NEAR (rig.editor->frameAtX (500.0f), centreFrame, 1);

    EXPECT_TRUE (rig.down (key ('0', 0, '0')));
    // Zero stands for the whole loop, not for an empty view.
    EXPECT_EQ (rig.proc.view.viewSeconds.load(), 0.0);
    EXPECT_EQ (rig.editor->viewStart, 0.0);
}

TEST (EditorKeys, InTheHistoryViewTheKeysActOnItsSelection)
{
    KeyRig rig;
    rig.feed (0, 24000);
    ASSERT_TRUE (rig.down (key ('h', 0, 'h')));
    ASSERT_TRUE (rig.editor->historyShown());
    auto& strip = *rig.editor->historyStrip;
    // Brings the strip's timeline up to date before it is read; the ring is the only run, as there
    // are no files.
    strip.tick();
    ASSERT_EQ (strip.timeline().runs.size(), 1u);
    const auto& run = strip.timeline().runs[0];
    // The reverse of secondsAt. Rounding removes the small error of going through seconds, so
    // frames can be compared exactly.
    const auto frameOf = [&] (double seconds) { return (juce::int64) std::llround ((seconds - run.startSeconds) * run.rate); };

    // A selection of frames [23000, 23900): its end stops at the newest audio, the run's end.
    strip.selFrom = run.secondsAt (23000);
    strip.selTo = run.secondsAt (23900);
    EXPECT_TRUE (rig.down (key (juce::KeyPress::rightKey, juce::ModifierKeys::shiftModifier)));
    EXPECT_EQ (frameOf (strip.selTo), 24000);
    EXPECT_TRUE (rig.down (key (juce::KeyPress::leftKey, command | juce::ModifierKeys::shiftModifier)));
    EXPECT_EQ (frameOf (strip.selFrom), 22520);
    EXPECT_EQ (frameOf (strip.selTo), 24000);

    // Space over the strip previews from the pointer; going up stops it.
    const auto x = strip.xOfSeconds (run.secondsAt (12000));
    ASSERT_TRUE (x.has_value());
    rig.pointer = *x;
    ASSERT_TRUE (rig.pressSpace());
    const auto pos = rig.proc.engine.previewPos.load();
    EXPECT_NEAR ((double) pos, 12000.0, 48000.0 / (double) strip.getWidth() * 2.0) << "within a pixel or two of the pointer";
    rig.later (10.0); // no Alt: the History view's own watch leaves it
    EXPECT_EQ (rig.proc.engine.previewPos.load(), pos);
    EXPECT_TRUE (rig.spaceUp());
    rig.later (RetrograbEditor::spaceReleaseGraceMs);
    EXPECT_EQ (rig.proc.engine.previewPos.load(), -1);

    EXPECT_TRUE (rig.down (key (juce::KeyPress::returnKey)));
    EXPECT_EQ (rig.asked.size(), 1);
    EXPECT_TRUE (rig.down (key (juce::KeyPress::escapeKey)));
    EXPECT_FALSE (strip.hasSelection());
    // With the selection gone, a second Esc is no longer used and goes to the host.
    EXPECT_FALSE (rig.down (key (juce::KeyPress::escapeKey)));
}

TEST (EditorKeys, MenuEntriesDoWhatTheirKeysDo)
{
    using K = juce::KeyPress;
    struct Case
    {
        const char* path;
        juce::KeyPress key;
    };
    const Case cases[] = {
        { "Selection|Clear", key (K::escapeKey) },
        { "Selection|End 10 ms Later", key (K::rightKey, shift) },
        { "Selection|End 10 ms Earlier", key (K::leftKey, shift) },
        { "Selection|Start 10 ms Later", key (K::rightKey, command | shift) },
        { "Selection|Start 10 ms Earlier", key (K::leftKey, command | shift) },
        { "Zoom|Zoom In", key ('+', shift, '+') },
        { "Zoom|Zoom Out", key ('-', 0, '-') },
        { "Zoom|Whole Loop", key ('0', 0, '0') },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        KeyRig byMenu, byKey;
        for (auto* rig : { &byMenu, &byKey })
        {
            // Shows frames 6000 to 30000, half the loop, so zooming in, zooming out and showing
            // the whole loop each have something to change. The selection likewise has room for a
            // full step at either edge.
            rig->proc.view.viewSeconds = 0.5;
            rig->editor->viewStart = 6000.0;
            rig->select (10000, 20000);
        }

        // Kept in a local because found points into it.
        const auto menu = byMenu.editor->buildMenu();
        const auto* found = entry (menu, c.path);
        ASSERT_NE (found, nullptr);
        EXPECT_TRUE (found->isEnabled);
        // The shortcut text is derived from the key's own command, so an entry that names a
        // different key fails here.
        EXPECT_EQ (found->shortcutKeyDescription, keys::describe (keys::commandFor (c.key)));
        // Runs the entry's action directly, as choosing it would.
        found->action();
        EXPECT_TRUE (byKey.down (c.key));

        EXPECT_EQ (byMenu.editor->selStart, byKey.editor->selStart);
        EXPECT_EQ (byMenu.editor->selEnd, byKey.editor->selEnd);
        EXPECT_EQ (byMenu.proc.view.viewSeconds.load(), byKey.proc.view.viewSeconds.load());
        EXPECT_EQ (byMenu.editor->viewStart, byKey.editor->viewStart);
        // Two rigs that both did nothing would agree as well, so the entry must also have moved
        // something from its starting value.
        EXPECT_TRUE (byMenu.editor->selStart != 10000 || byMenu.editor->selEnd != 20000 || byMenu.proc.view.viewSeconds.load() != 0.5)
            << "the entry changed nothing";
    }
}
