// What the strip says of what it holds, as the user sees it: the selection's
// readout, the pointer's age, the input meters, the paused banner and the
// notices by kind. Checked at the pixels that show each, with a tolerance.
#include "EditorTestSupport.h"
#include "editor/LevelMeter.h"
#include "editor/StripMessages.h"
#include "editor/StripOverlay.h"
#include "editor/Themes.h"
#include "news/NewsTestSupport.h"

#include <gtest/gtest.h>

using namespace testing_helpers;
namespace meter = retrograb::meter;

namespace
{
    const juce::String minus = juce::CharPointer_UTF8 ("\xe2\x88\x92");
    const juce::String dot = juce::CharPointer_UTF8 (" \xc2\xb7 ");

    int difference (juce::Colour a, juce::Colour b)
    {
        return juce::jmax (std::abs (a.getRed() - b.getRed()), std::abs (a.getGreen() - b.getGreen()), std::abs (a.getBlue() - b.getBlue()));
    }

    /** Pixels in area within tolerance of colour. */
    int pixelsLike (const juce::Image& img, juce::Rectangle<int> area, juce::Colour colour, int tolerance = 40)
    {
        int count = 0;
        area = area.getIntersection (img.getBounds());
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                count += difference (img.getPixelAt (x, y), colour) <= tolerance ? 1 : 0;
        return count;
    }

    /** Pixels in area that differ between two pictures by more than tolerance. */
    int pixelsChanged (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area, int tolerance = 8)
    {
        int count = 0;
        area = area.getIntersection (a.getBounds());
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                count += difference (a.getPixelAt (x, y), b.getPixelAt (x, y)) > tolerance ? 1 : 0;
        return count;
    }

    bool isRed (juce::Colour c) { return c.getRed() >= 200 && c.getGreen() <= 120 && c.getBlue() <= 120; }

    int redPixels (const juce::Image& img, juce::Rectangle<int> area)
    {
        int count = 0;
        area = area.getIntersection (img.getBounds());
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                count += isRed (img.getPixelAt (x, y)) ? 1 : 0;
        return count;
    }

    juce::Colour ink (int theme = 0) { return juce::Colour (themeAt (theme).wave); }
    juce::Colour background (int theme = 0) { return juce::Colour (themeAt (theme).background); }

    /** A 60-second loop at 1 kHz over 1000 pixels (60 frames a pixel), whose
        clocks the test holds: silence, so the strip under the readouts is
        only the background, the centre line and the selection's tint. */
    struct ReadoutRig : EditorRig
    {
        explicit ReadoutRig (int frames = 70000) : EditorRig (1000, 120, 1000.0, 60.0)
        {
            editor->clockMs = [this] { return now; };
            editor->wallClockMs = [] { return 0.0; }; // the frames alone tell the ages
            feedConstant (frames, 0.0f, 0.0f);
        }

        /** One timer tick after ms on the editor's clock. */
        void tick (double ms = 33.0)
        {
            now += ms;
            editor->timerCallback();
        }

        /** A block of constant values, then a tick that takes its levels. */
        void play (float l, float r, double ms = 33.0)
        {
            feedConstant (33, l, r, 33);
            tick (ms);
        }

        double now = 100000.0;
    };
}

// The readout sits beside the selection on the bottom row, never over the
// audio it frames; it says the selection's length and how long ago its end
// was played. A selection with no room beside it (it fills the strip) has it
// inside at its end.
TEST (StripReadouts, TheSelectionSaysItsLengthAndAgeBesideIt)
{
    struct Case
    {
        const char* name;
        int selStart, selEnd;
        double viewSeconds, viewStart;
        juce::String text;
        bool after, before;
    };
    // 70 s captured into a 60-s loop: slot s was last written at frame 60000 + s below 10000, at s above.
    const Case cases[] = {
        { "room after it", 5000, 8520, 0.0, 0.0, "3.52 s" + dot + "1.4 s ago", true, false },
        { "near the right edge: before it", 50000, 57000, 0.0, 0.0, "7.00 s" + dot + "13 s ago", false, true },
        { "across the record line: up to it", 8000, 12000, 0.0, 0.0, "2.00 s" + dot + "0.0 s ago", true, false },
        { "filling a zoomed view", 20000, 40000, 10.0, 25000.0, "20.00 s" + dot + "30 s ago", false, false },
    };

    for (const auto& c : cases)
    {
        ReadoutRig rig;
        auto& ed = *rig.editor;
        rig.proc.view.viewSeconds = c.viewSeconds;
        ed.viewStart = c.viewStart;
        ed.selStart = c.selStart;
        ed.selEnd = c.selEnd;
        EXPECT_EQ (ed.selectionReadout (rig.proc.engine.writeCounter.load()), c.text) << c.name;
        const auto shown = rig.snapshot();

        // Where the selection shows, the meters aside.
        const int meterLeft = meter::area (1000, 120).getX();
        const int xa = juce::jlimit (0, meterLeft, juce::roundToInt (ed.xOfFrame (c.selStart)));
        const int xb = juce::jlimit (0, meterLeft, juce::roundToInt (ed.xOfFrame (c.selEnd)));
        const auto bottomRow = juce::Rectangle<int>::leftTopRightBottom (0, 120 - 17, 1000, 118);
        const auto inside = bottomRow.withLeft (xa + 2).withRight (xb - 2);

        // Inside the selection the bottom row is the tint, as above the centre
        // line; the record line and its shadow aside.
        const float recordX = ed.xOfFrame ((double) (rig.proc.engine.writeCounter.load() % rig.proc.getRingLength()));
        const int sampleX = std::abs ((float) (xa + 4) - recordX) > std::abs ((float) (xb - 4) - recordX) ? xa + 4 : xb - 4;
        const auto tinted = shown.getPixelAt (sampleX, 30);
        ASSERT_GT (difference (tinted, background()), 10) << c.name << ": the selection is tinted";
        const int written = juce::jmax (pixelsLike (shown, bottomRow.withLeft (xb + 2).withRight (meterLeft), ink(), 60),
                                        pixelsLike (shown, bottomRow.withRight (xa - 2), ink(), 60));
        const auto unlikeTint = [&] (juce::Rectangle<int> area) {
            int count = 0;
            for (int y = area.getY(); y < area.getBottom(); ++y)
                for (int x = area.getX(); x < area.getRight(); ++x)
                    if (std::abs ((float) x - recordX) > 12.0f)
                        count += difference (shown.getPixelAt (x, y), tinted) > 3 ? 1 : 0;
            return count;
        };
        if (c.after || c.before)
        {
            EXPECT_EQ (unlikeTint (inside), 0) << c.name << ": written over the selection";
            EXPECT_GT (written, 15) << c.name;
        }
        if (c.after)
        {
            EXPECT_GT (pixelsLike (shown, bottomRow.withLeft (xb).withRight (xb + 80), ink(), 60), 15) << c.name << ": not after its end";
        }
        if (c.before)
        {
            EXPECT_GT (pixelsLike (shown, bottomRow.withLeft (xa - 80).withRight (xa), ink(), 60), 15) << c.name << ": not before its start";
        }
        if (! c.after && ! c.before)
        {
            EXPECT_GT (unlikeTint (bottomRow.withLeft (meterLeft - 150).withRight (meterLeft - 2)), 60) << c.name << ": not at its end";
        }
    }
}

// The pointer's age shows at the top beside the pointer while it is over the
// strip, and goes when it leaves; over audio not recorded yet there is none.
TEST (StripReadouts, ThePointerSaysHowLongAgoItsAudioWasPlayed)
{
    ReadoutRig rig;
    auto& ed = *rig.editor;
    const auto quiet = rig.snapshot();
    const auto topRow = juce::Rectangle<int> (0, 2, 1000, 15);

    ed.mouseMove (mouseAt (ed, 500.0f, 0));
    EXPECT_EQ (ed.pointerReadout (rig.proc.engine.writeCounter.load()), minus + "40.0 s"); // slot 30000, written at frame 30000 of 70000
    auto img = rig.snapshot();
    EXPECT_GT (pixelsLike (img, topRow.withLeft (502).withRight (580), ink(), 60), 15) << "beside the pointer";
    EXPECT_EQ (pixelsChanged (quiet, img, topRow.withRight (498)), 0);

    // Near the meters it goes on the pointer's left.
    ed.mouseMove (mouseAt (ed, 960.0f, 0));
    img = rig.snapshot();
    EXPECT_GT (pixelsLike (img, topRow.withLeft (880).withRight (958), ink(), 60), 15);

    ed.mouseExit (mouseAt (ed, 1200.0f, 0));
    EXPECT_EQ (ed.pointerReadout (rig.proc.engine.writeCounter.load()), juce::String());
    EXPECT_EQ (pixelsChanged (quiet, rig.snapshot(), topRow.withRight (meter::area (1000, 120).getX())), 0);

    // In the first lap, beyond the record line, nothing was played yet.
    ReadoutRig firstLap (20000);
    firstLap.editor->mouseMove (mouseAt (*firstLap.editor, 600.0f, 0));
    EXPECT_EQ (firstLap.editor->pointerReadout (firstLap.proc.engine.writeCounter.load()), juce::String());
    firstLap.editor->mouseMove (mouseAt (*firstLap.editor, 100.0f, 0));
    EXPECT_EQ (firstLap.editor->pointerReadout (firstLap.proc.engine.writeCounter.load()), minus + "14.0 s");
}

namespace
{
    /** Where a level in dBFS puts the top of channel c's bar. */
    int topOf (float db, int c)
    {
        const auto b = meter::bar (meter::area (1000, 120), c);
        return b.getBottom() - juce::roundToInt ((db - meter::floorDb) / (meter::topDb - meter::floorDb) * (float) b.getHeight());
    }

    /** Whether channel c's bar is lit at row y (its middle column). */
    bool litAt (const juce::Image& img, int c, int y)
    {
        const auto b = meter::bar (meter::area (1000, 120), c);
        return difference (img.getPixelAt (b.getCentreX(), y), ink()) <= 30;
    }
}

// Each channel's bar shows its peak on a -60..0 dBFS scale: a -25 dBFS
// piano lights well over half of it. The hold line stays at the peak while
// the bar falls, then falls too.
TEST (StripReadouts, TheMetersShowEachChannelsPeakAndHoldIt)
{
    ReadoutRig rig;
    const auto b0 = meter::bar (meter::area (1000, 120), 0);
    auto img = rig.snapshot();
    for (int c = 0; c < 2; ++c)
        EXPECT_FALSE (litAt (img, c, b0.getBottom() - 2)) << "silence lights nothing, channel " << c;

    rig.play (0.5f, 0.056234f); // -6 and -25 dBFS
    img = rig.snapshot();
    const int top0 = topOf (-6.02f, 0), top1 = topOf (-25.0f, 1);
    EXPECT_TRUE (litAt (img, 0, top0 + 2));
    EXPECT_FALSE (litAt (img, 0, top0 - 3));
    EXPECT_TRUE (litAt (img, 1, top1 + 2));
    EXPECT_FALSE (litAt (img, 1, top1 - 3));
    EXPECT_TRUE (litAt (img, 1, b0.getY() + b0.getHeight() * 45 / 100)) << "a -25 dBFS input fills over half the bar";

    // A second of silence: the bar has fallen 24 dB, the hold line stays.
    for (int i = 0; i < 30; ++i)
        rig.play (0.0f, 0.0f);
    img = rig.snapshot();
    EXPECT_FALSE (litAt (img, 0, top0 + 3)) << "the bar fell";
    EXPECT_TRUE (litAt (img, 0, topOf (-6.02f - meter::fallDbPerSecond * 0.99f, 0) + 2)) << "at its rate";
    const auto holdRow = [&] (const juce::Image& im, int c) {
        const auto b = meter::bar (meter::area (1000, 120), c);
        for (int y = b.getY(); y < b.getBottom(); ++y)
            if (difference (im.getPixelAt (b.getCentreX(), y), ink()) <= 3)
                return y;
        return -1;
    };
    EXPECT_NEAR (holdRow (img, 0), top0, 1) << "the hold line stays at the peak";

    // After the hold, it falls to the floor with the bar.
    for (int i = 0; i < 120; ++i)
        rig.play (0.0f, 0.0f);
    img = rig.snapshot();
    EXPECT_EQ (holdRow (img, 0), -1);
    EXPECT_FALSE (litAt (img, 0, b0.getBottom() - 2));
}

// A sample at full scale lights its channel's light red, and it stays lit
// through any quiet since, until a click on it: the click does nothing else
// (the selection stays). Unlit, the same corner takes the strip's gestures;
// with a modifier it does even while lit.
TEST (StripReadouts, AFullScaleSampleLightsRedUntilClicked)
{
    ReadoutRig rig;
    auto& ed = *rig.editor;
    const auto area = meter::area (1000, 120);
    const auto light0 = meter::overLight (area, 0), light1 = meter::overLight (area, 1);
    bool menuShown = false;
    ed.presentMenu = [&menuShown] (juce::PopupMenu) { menuShown = true; };

    rig.play (0.3f, 0.3f);
    EXPECT_EQ (redPixels (rig.snapshot(), area), 0);

    juce::AudioBuffer<float> block (2, 64);
    block.clear();
    block.setSample (1, 10, -1.0f);
    juce::MidiBuffer midi;
    rig.proc.processBlock (block, midi);
    for (int i = 0; i < 60; ++i) // two seconds of quiet
        rig.play (0.01f, 0.01f);
    auto img = rig.snapshot();
    EXPECT_EQ (redPixels (img, light0), 0);
    EXPECT_GE (redPixels (img, light1), light1.getWidth() * light1.getHeight() - 2);

    // Ctrl+click on it opens the menu as anywhere on the strip; the light stays.
    ed.mouseDown (mouseAt (ed, (float) light1.getCentreX(), left | ctrl, -1.0f, (float) light1.getCentreY()));
    EXPECT_TRUE (menuShown);
    EXPECT_GT (redPixels (rig.snapshot(), light1), 0);

    // A click clears it and keeps the selection.
    ed.selStart = 100;
    ed.selEnd = 5000;
    ed.mouseDown (mouseAt (ed, (float) light1.getCentreX(), left, -1.0f, (float) light1.getCentreY()));
    ed.mouseUp (mouseAt (ed, (float) light1.getCentreX(), left, -1.0f, (float) light1.getCentreY()));
    EXPECT_EQ (redPixels (rig.snapshot(), area), 0);
    EXPECT_EQ (ed.selStart, 100);
    EXPECT_EQ (ed.selEnd, 5000);
    EXPECT_FALSE (rig.proc.engine.inputLevels.anyFullScale());

    // Nothing lit: the click is the strip's, which clears the selection.
    ed.mouseDown (mouseAt (ed, (float) light1.getCentreX(), left, -1.0f, (float) light1.getCentreY()));
    ed.mouseUp (mouseAt (ed, (float) light1.getCentreX(), left, -1.0f, (float) light1.getCentreY()));
    EXPECT_EQ (ed.selStart, -1);
}

// Paused is the one state in which nothing is kept: said across the strip,
// in the loop view and in the History view, and gone once capture resumes.
TEST (StripReadouts, PausedIsSaidAcrossTheStrip)
{
    TempFolder cacheHome;
    news_testing::ScopedEnv cache { "XDG_CACHE_HOME", cacheHome.dir.getFullPathName().toStdString() };
    ReadoutRig rig;
    auto& ed = *rig.editor;
    const auto words = retrograb::pausedWords (1000, 120);
    const auto band = retrograb::pausedBanner (1000, 120);
    const auto running = rig.snapshot();
    EXPECT_EQ (pixelsLike (running, words, ink(), 40), 0);

    rig.proc.engine.setPaused (true);
    rig.tick();
    const auto paused = rig.snapshot();
    EXPECT_GT (pixelsLike (paused, words, ink(), 40), 100) << "the words";
    EXPECT_GT (words.getWidth(), 200) << "large enough to read across the room";
    // The band reaches from edge to edge: its top line is there near both.
    for (int x : { 20, 700 })
        EXPECT_GT (difference (paused.getPixelAt (x, band.getY()), running.getPixelAt (x, band.getY())), 20) << x;
    EXPECT_EQ (pixelsChanged (running, paused, { 300, 0, 600, band.getY() - 1 }), 0) << "nothing changes above it (but the dimmed record line)";

    rig.proc.engine.setPaused (false);
    ed.showHistory (true);
    ed.historyStrip->tick();
    const auto historyRunning = rig.snapshot();
    const auto body = ed.historyStrip->getLocalBounds().withTrimmedTop (HistoryStrip::rulerHeight);
    const auto historyWords = retrograb::pausedWords (body.getWidth(), body.getHeight()) + body.getPosition();
    rig.proc.engine.setPaused (true);
    ed.historyStrip->tick();
    EXPECT_GT (pixelsChanged (historyRunning, rig.snapshot(), historyWords, 40), 100) << "in the History view";
    rig.proc.engine.setPaused (false);
    ed.historyStrip->tick();
    EXPECT_EQ (pixelsChanged (historyRunning, rig.snapshot(), historyWords), 0);
}

// Something done is said in the theme's ink and fades after about 4 s;
// something that failed is said in red and stays until seen; a failure
// that still holds keeps the bottom row, with the notice above it.
TEST (StripReadouts, NoticesAreColouredByKind)
{
    for (const int theme : { 0, 9 })
    {
        ReadoutRig rig;
        rig.proc.view.theme = theme;
        auto& ed = *rig.editor;
        const auto quiet = rig.snapshot();
        const juce::String saved = "Saved take.wav", failed = "Clip not written: disk full";
        const auto row0 = [] (const juce::String& text) { return retrograb::messagePlate (text, 1000, 120, 0); };

        ed.showNotice (saved, retrograb::NoticeKind::done);
        auto img = rig.snapshot();
        EXPECT_GT (pixelsLike (img, row0 (saved), ink (theme), 50), 15) << theme;
        EXPECT_EQ (redPixels (img, row0 (saved)), 0) << theme;

        rig.now += retrograb::StripNotice::doneMs + retrograb::StripNotice::fadeMs / 2.0;
        img = rig.snapshot();
        EXPECT_EQ (pixelsLike (img, row0 (saved), ink (theme), 25), 0) << theme << ": fading";
        EXPECT_GT (pixelsChanged (quiet, img, row0 (saved)), 15) << theme << ": fading, not gone";
        rig.now += retrograb::StripNotice::fadeMs;
        EXPECT_EQ (pixelsChanged (quiet, rig.snapshot(), row0 (saved)), 0) << theme << ": gone";

        ed.showNotice (failed);
        rig.now += 60000.0;
        img = rig.snapshot();
        EXPECT_GT (redPixels (img, row0 (failed)), 15) << theme << ": still red a minute on";

        // A standing failure takes the bottom row; the notice goes above it.
        rig.proc.engine.loopAllocationFailed = 900.0;
        img = rig.snapshot();
        const juce::String memory = "Not enough memory for a 15 min loop";
        EXPECT_GT (redPixels (img, row0 (memory)), 15) << theme;
        EXPECT_GT (redPixels (img, retrograb::messagePlate (failed, 1000, 120, 1)), 15) << theme;
        rig.proc.engine.loopAllocationFailed = 0.0;

        // The user's next press takes a failure seen.
        ed.mouseDown (mouseAt (ed, 300.0f, left));
        ed.mouseUp (mouseAt (ed, 300.0f, left));
        EXPECT_EQ (ed.stripMessage(), juce::String()) << theme;
        EXPECT_EQ (pixelsChanged (quiet, rig.snapshot(), row0 (failed)), 0) << theme;
    }
}

// Audio auto-save dropped is an event: said in red until the user acts,
// long after the recorder's own line about it has gone.
TEST (StripReadouts, AudioAutoSaveDroppedStaysSaidUntilSeen)
{
    ReadoutRig rig;
    rig.tick();
    ASSERT_EQ (rig.editor->stripMessage(), juce::String());
    rig.proc.diskRecorder.status.lastDropMs = 1; // long enough ago that the recorder says nothing of it now
    ASSERT_EQ (rig.editor->stripFailure(), juce::String());
    rig.tick();
    EXPECT_EQ (rig.editor->stripMessage(), juce::String (DiskRecorder::lostAudioText));
    EXPECT_EQ (rig.editor->shownNotice().kind, retrograb::NoticeKind::failed);
    rig.tick (60000.0);
    EXPECT_EQ (rig.editor->stripMessage(), juce::String (DiskRecorder::lostAudioText));
    rig.editor->keyPressed (juce::KeyPress ('x'));
    EXPECT_EQ (rig.editor->shownNotice().text, juce::String()) << "a key is an action too";
}

// The History view has a ruler over its audio: the selection's readout goes
// there, over its end. Its notices are the window's, by kind, bottom left.
TEST (StripReadouts, TheHistoryViewSaysItsSelectionInTheRulerAndItsNoticesByKind)
{
    TempFolder cacheHome;
    news_testing::ScopedEnv cache { "XDG_CACHE_HOME", cacheHome.dir.getFullPathName().toStdString() };
    ReadoutRig rig;
    auto& ed = *rig.editor;
    ed.showHistory (true);
    auto& strip = *ed.historyStrip;
    strip.tick();
    ASSERT_FALSE (strip.timeline().runs.empty());
    const auto before = rig.snapshot();

    const auto& run = strip.timeline().runs.back();
    strip.selFrom = run.secondsAt (run.frames - 30000);
    strip.selTo = run.secondsAt (run.frames - 10000);
    strip.tick();
    const auto selected = rig.snapshot();
    const int xb = juce::roundToInt (*strip.xOfSeconds (strip.selTo));
    const int xa = juce::roundToInt (*strip.xOfSeconds (strip.selFrom));
    ASSERT_GT (xb - xa, 200);
    EXPECT_GT (pixelsChanged (before, selected, { xb - 130, 0, 130, HistoryStrip::rulerHeight }), 30) << "in the ruler, at its end";
    EXPECT_EQ (pixelsChanged (before, selected, { xa + 2, 0, xb - xa - 140, HistoryStrip::rulerHeight }), 0) << "nowhere else in the ruler";

    const auto body = strip.getBounds().withTrimmedTop (HistoryStrip::rulerHeight);
    const auto plate = retrograb::messagePlate ("Saved take.wav", body.getWidth(), body.getHeight()) + body.getPosition();
    ed.showNotice ("Saved take.wav", retrograb::NoticeKind::done);
    auto img = rig.snapshot();
    EXPECT_GT (pixelsLike (img, plate, ink(), 50), 15);
    EXPECT_EQ (redPixels (img, plate), 0);
    ed.showNotice ("Saved take.wav");
    EXPECT_GT (redPixels (rig.snapshot(), plate), 15);
}
