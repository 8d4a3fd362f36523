#include "EditorTestSupport.h"
#include "control/HandsFree.h"
#include "ReferenceStrip.h"
#include "editor/Themes.h"

#include <gtest/gtest.h>

#include <limits>

using namespace testing_helpers;

namespace
{
    int difference (juce::Colour a, juce::Colour b)
    {
        return juce::jmax (std::abs (a.getRed() - b.getRed()), std::abs (a.getGreen() - b.getGreen()), std::abs (a.getBlue() - b.getBlue()));
    }

    /** How much black was laid over the background at a pixel, 0..1, from the brightest channel. */
    float darkening (juce::Colour pixel, juce::Colour background)
    {
        const auto bg = (float) juce::jmax (background.getRed(), background.getGreen(), background.getBlue());
        const auto px = (float) juce::jmax (pixel.getRed(), pixel.getGreen(), pixel.getBlue());
        return 1.0f - px / bg;
    }

    /** Pixels in a rectangle that differ from a colour. */
    int pixelsUnlike (const juce::Image& img, juce::Rectangle<int> area, juce::Colour c, int tolerance = 2)
    {
        int count = 0;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                count += difference (img.getPixelAt (x, y), c) > tolerance ? 1 : 0;
        return count;
    }

    juce::Colour bgOf (int theme) { return juce::Colour (themeAt (theme).background); }
}

TEST (EditorPaint, EmptyRingShowsOnlyTheThemeBackground)
{
    const int themeIndices[] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -3, 12 };
    for (int t : themeIndices)
    {
        RetrograbProcessor proc; // never prepared: no ring yet
        proc.diskRecorder.setFolder ({});
        proc.view.uiW = 400;
        proc.view.uiH = 60;
        proc.view.theme = t;
        proc.engine.settings.muteOutput = true;
        RetrograbEditor editor (proc);
        juce::Image img (juce::Image::RGB, editor.getWidth(), editor.getHeight(), true);
        juce::Graphics g (img);
        editor.paint (g); // the strip alone, without the resize corner child

        const auto expected = juce::Colour (themes[juce::jlimit (0, 9, t)].background);
        EXPECT_EQ (pixelsUnlike (img, img.getBounds(), expected, 0), 0) << "theme " << t; // no border, no badge
    }
}

// Without a ring the strip is its background and the message: a tick asks
// for it again only when the message changes.
TEST (EditorPaint, WithoutARingTicksAskOnlyWhenTheMessageChanges)
{
    RetrograbProcessor proc; // never prepared: no ring
    proc.diskRecorder.setFolder ({});
    proc.view.uiW = 400;
    proc.view.uiH = 60;
    RetrograbEditor editor (proc);
    editor.stopTimer();
    double now = 0.0;
    editor.clockMs = [&now] { return now; };
    juce::RectangleList<int> asked;
    editor.repaintArea = [&asked] (juce::Rectangle<int> area) { asked.add (area); };
    juce::Image img (juce::Image::RGB, editor.getWidth(), editor.getHeight(), true);
    auto tickAndPaint = [&] {
        asked.clear();
        editor.timerCallback();
        const auto region = asked;
        juce::Graphics g (img);
        editor.paint (g);
        return region;
    };

    EXPECT_EQ (tickAndPaint().getBounds(), editor.getLocalBounds()) << "the first frame";
    now += 500.0;
    EXPECT_TRUE (tickAndPaint().isEmpty()) << "nothing changed";

    now += RetrograbEditor::noAudioMs;
    EXPECT_EQ (tickAndPaint().getBounds(), editor.getLocalBounds()) << "the no-audio message came";
    ASSERT_TRUE (editor.stripMessage().isNotEmpty());
    now += 500.0;
    EXPECT_TRUE (tickAndPaint().isEmpty()) << "the message stayed";
    EXPECT_GT (pixelsUnlike (img, img.getBounds(), bgOf (0)), 100) << "the message is drawn";
}

TEST (EditorPaint, FirstLapWaveEndsAtTheRecordLine)
{
    EditorRig rig; // one ring frame per pixel
    rig.feedConstant (500, 0.8f, 0.8f);
    const auto img = rig.snapshot();
    const auto bg = bgOf (0);

    EXPECT_GT (difference (img.getPixelAt (250, 40), bg), 20); // inside the lane body
    EXPECT_EQ (img.getPixelAt (750, 40), bg);                  // not yet recorded
    EXPECT_GT (difference (img.getPixelAt (750, 60), bg), 0);  // centre line
    EXPECT_LT (difference (img.getPixelAt (750, 60), bg), 40);
    EXPECT_EQ (img.getPixelAt (500, 40), juce::Colour (themes[0].recordLine));
    EXPECT_GT (difference (img.getPixelAt (1, 40), bg), 0); // border
}

TEST (EditorPaint, RecordLineShadowIsFaintOnTheLightTheme)
{
    struct Case
    {
        int theme;
        float low, high;
    };
    // 3.5 px right of the line the gradient is at 65 % of its peak (98 or 32 of 255).
    const Case cases[] = { { 0, 0.15f, 0.35f }, { 4, 0.15f, 0.35f }, { 9, 0.04f, 0.12f } };

    for (const auto& c : cases)
    {
        EditorRig rig;
        rig.proc.view.theme = c.theme;
        rig.feedConstant (500, 0.8f, 0.8f);
        const auto img = rig.snapshot();
        const float d = darkening (img.getPixelAt (503, 40), bgOf (c.theme));
        EXPECT_GE (d, c.low) << "theme " << c.theme;
        EXPECT_LE (d, c.high) << "theme " << c.theme;
        EXPECT_EQ (img.getPixelAt (520, 40), bgOf (c.theme)); // beyond the shadow
    }
}

TEST (EditorPaint, PausedDimsTheRecordLine)
{
    EditorRig rig;
    rig.feedConstant (500, 0.8f, 0.8f);
    rig.proc.engine.setPaused (true);
    const auto img = rig.snapshot();
    // Under the line the shadow is at about 95 % of its 98 peak; the line is wave at 128.
    const auto shadowed = juce::Colour (themes[0].background).interpolatedWith (juce::Colours::black, 93.0f / 255.0f);
    const auto dimmed = shadowed.interpolatedWith (juce::Colour (themes[0].wave), 128.0f / 255.0f);
    EXPECT_LE (difference (img.getPixelAt (500, 40), dimmed), 4);
}

// The corner badge says MUTE, paused or not: paused has a banner across the
// strip of its own (see PausedIsSaidAcrossTheStrip).
TEST (EditorPaint, TheBadgeSaysMuteWhetherPausedOrNot)
{
    struct Case
    {
        bool muted, paused;
    };
    const Case cases[] = { { false, false }, { true, false }, { false, true }, { true, true } };
    int leftmost[4] {};

    for (int i = 0; i < 4; ++i)
    {
        EditorRig rig;
        rig.feedConstant (100, 0.5f, 0.5f);
        rig.proc.engine.settings.muteOutput = cases[i].muted;
        rig.proc.engine.setPaused (cases[i].paused);
        const auto img = rig.snapshot();
        // Left of the meters at the right edge.
        const juce::Rectangle<int> badgeArea (700, 3, retrograb::meter::area (1000, 120).getX() - 2 - 700, 11);
        const int inked = pixelsUnlike (img, badgeArea, bgOf (0));

        leftmost[i] = 1000;
        for (int x = badgeArea.getX(); x < badgeArea.getRight(); ++x)
            if (pixelsUnlike (img, { x, 3, 1, 11 }, bgOf (0)) > 0)
                leftmost[i] = juce::jmin (leftmost[i], x);

        if (! cases[i].muted)
            EXPECT_EQ (inked, 0) << i;
        else
            EXPECT_GT (inked, 10) << i;
    }

    // The same "MUTE" whether paused or not.
    EXPECT_EQ (leftmost[3], leftmost[1]);
    EXPECT_LT (leftmost[1], 1000);
}

TEST (EditorPaint, OneCombinedLaneOrTwoLanes)
{
    for (int mode : { 1, 0 })
    {
        EditorRig rig;
        rig.proc.view.visualMode = mode;
        rig.feedConstant (1000, 0.0f, 0.8f); // only the right channel carries sound
        const auto img = rig.snapshot();
        const auto bg = bgOf (0);

        if (mode == 1)
        {
            EXPECT_GT (difference (img.getPixelAt (250, 30), bg), 20);
        }
        else
        {
            EXPECT_EQ (img.getPixelAt (250, 15), bg);                  // lane A: left channel is silent
            EXPECT_GT (difference (img.getPixelAt (250, 30), bg), 0);  // its centre line
            EXPECT_GT (difference (img.getPixelAt (250, 80), bg), 20); // lane B shows the right channel
        }
    }
}

TEST (EditorPaint, DisplayGainScalesAndWildValuesDrawAtUnity)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        float gainDb;
        bool waveAt30;
    };
    // A 0.1 signal reaches y = 60 - 0.1 * 52.8 = 54.7 at 0 dB and the lane top at +24 dB.
    const Case cases[] = { { 0.0f, false }, { 24.0f, true }, { -100.0f, false }, { nan, false }, { std::numeric_limits<float>::infinity(), false } };

    for (const auto& c : cases)
    {
        EditorRig rig;
        rig.proc.view.displayGain = c.gainDb;
        rig.feedConstant (1000, 0.1f, 0.1f);
        const auto img = rig.snapshot();
        const auto bg = bgOf (0);

        EXPECT_EQ (difference (img.getPixelAt (250, 30), bg) > 20, c.waveAt30) << c.gainDb;
        const bool collapsed = c.gainDb <= -100.0f;
        EXPECT_EQ (difference (img.getPixelAt (250, 56), bg) > 20, ! collapsed) << c.gainDb;
    }
}

TEST (EditorPaint, SelectionTintAndPreviewLine)
{
    EditorRig rig;
    rig.feedConstant (500, 0.8f, 0.8f);
    rig.editor->selStart = 600;
    rig.editor->selEnd = 800;
    const juce::int64 length = rig.proc.getRingLength();
    // The preview's frame after half a day of capture at 48 kHz is past 2^31.
    for (const juce::int64 preview : { (juce::int64) 300, 300 + length * ((juce::int64 (1) << 31) / length + 1) })
    {
        SCOPED_TRACE (preview);
        rig.proc.engine.previewPos = preview;
        const auto img = rig.snapshot();
        const auto bg = bgOf (0);

        const int inside = difference (img.getPixelAt (700, 40), bg);
        EXPECT_GT (inside, 5);
        EXPECT_GT (difference (img.getPixelAt (600, 40), bg), inside); // edge drawn stronger
        EXPECT_GT (difference (img.getPixelAt (799, 40), bg), inside); // right edge at xE - 1
        EXPECT_EQ (img.getPixelAt (900, 40), bg);
        const auto previewLine = bg.interpolatedWith (juce::Colour (themes[0].selection), 230.0f / 255.0f);
        EXPECT_LE (difference (img.getPixelAt (300, 5), previewLine), 3);
    }
}

TEST (EditorShell, FrameRateClampsAndSavedSizeIsBounded)
{
    struct Rate
    {
        int fps, interval;
    };
    const Rate rates[] = { { 60, 16 }, { 30, 33 }, { 20, 50 }, { 15, 66 }, { 10, 100 }, { 5, 200 }, { 1, 1000 }, { 0, 1000 }, { -5, 1000 }, { 120, 16 } };

    EditorRig rig;
    for (const auto& r : rates)
    {
        rig.proc.view.fps = r.fps;
        rig.editor->applyFrameRate();
        EXPECT_EQ (rig.editor->getTimerInterval(), r.interval) << r.fps;
        EXPECT_EQ (rig.proc.view.fps.load(), r.fps); // the setting itself is untouched
    }

    struct Size
    {
        int w, h, expectW, expectH;
    };
    // The tests' display is wider than 1600 pixels; a wider saved size is
    // narrowed to the display's user area. Without a display the editor
    // assumes one 6000 pixels wide.
    const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    const int screenWidth = display != nullptr ? display->userArea.getWidth() : 6000;
    ASSERT_GE (screenWidth, 1600);
    const Size sizes[] = {
        { 1600, 120, 1600, 120 },
        { 800, 300, 800, 300 },
        { 100, 20, 100, 20 }, // below the resize limits: applied as saved
        { 100000, 100000, juce::jmin (6000, screenWidth), 800 },
        { -5, 0, 1, 1 },
    };
    for (const auto& s : sizes)
    {
        RetrograbProcessor proc;
        proc.diskRecorder.setFolder ({});
        proc.view.uiW = s.w;
        proc.view.uiH = s.h;
        RetrograbEditor editor (proc);
        EXPECT_EQ (editor.getWidth(), s.expectW) << s.w;
        EXPECT_EQ (editor.getHeight(), s.expectH) << s.h;
        EXPECT_EQ (proc.view.uiW.load(), s.expectW);

        editor.setSize (900, 200);
        EXPECT_EQ (proc.view.uiW.load(), 900);
        EXPECT_EQ (proc.view.uiH.load(), 200);
    }
}

namespace
{
    /** Largest channel difference over the image, skipping columns in skipX. */
    int largestDifference (const juce::Image& a, const juce::Image& b, juce::Range<int> skipX = {})
    {
        int worst = 0;
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (! skipX.contains (x))
                    worst = juce::jmax (worst, difference (a.getPixelAt (x, y), b.getPixelAt (x, y)));
        return worst;
    }

    /** The editor's paint at scale device pixels per component pixel. */
    juce::Image paintOf (RetrograbEditor& editor, float scale = 1.0f)
    {
        juce::Image img (juce::Image::RGB, juce::roundToInt ((float) editor.getWidth() * scale), juce::roundToInt ((float) editor.getHeight() * scale), true);
        juce::Graphics g (img);
        g.addTransform (juce::AffineTransform::scale (scale));
        editor.paint (g);
        return img;
    }

    /** A note-like signal whose peaks differ from column to column. */
    void feedNotes (CapturedProcessor& rig, juce::int64 first, int frames)
    {
        juce::AudioBuffer<float> block (2, frames);
        for (int i = 0; i < frames; ++i)
        {
            const auto f = first + i;
            const float env = (float) std::exp (-0.02 * (double) (f % 150));
            block.setSample (0, i, env * (float) std::sin (0.3 * (double) f));
            block.setSample (1, i, 0.6f * env * (float) std::sin (0.17 * (double) f));
        }
        juce::MidiBuffer midi;
        rig.proc.processBlock (block, midi);
    }

    /** Peaks jumping at random from column to column: the lane edges turn at
        every angle, so their mitred joins reach as far as they can. */
    void feedSpikes (CapturedProcessor& rig, juce::int64 first, int frames)
    {
        juce::AudioBuffer<float> block (2, frames);
        juce::Random random (first);
        for (int i = 0; i < frames; ++i)
            for (int ch = 0; ch < 2; ++ch)
                block.setSample (ch, i, (random.nextFloat() * 2.0f - 1.0f) * random.nextFloat());
        juce::MidiBuffer midi;
        rig.proc.processBlock (block, midi);
    }
}

// The strip keeps its lane layers between paints, drawn at the display's
// pixel scale; what it shows must be what drawing the lanes directly at that
// scale shows (at scale 2 a layer drawn at scale 1 and enlarged is blurred).
TEST (EditorPaint, LayeredLanesMatchDirectDrawingAtEveryScale)
{
    for (float scale : { 1.0f, 2.0f })
    {
        for (int mode : { 1, 0 })
        {
            for (double clock : { 1000.0, 3000.0 }) // inside and outside the sweep's run
            {
                EditorRig rig;
                rig.proc.view.visualMode = mode;
                rig.editor->sweepClockMs = [clock] { return clock; };
                feedNotes (rig, 0, 1000);
                feedNotes (rig, 1000, 400);
                auto& ed = *rig.editor;
                const int w = ed.getWidth(), h = ed.getHeight();
                const auto painted = paintOf (ed, scale);

                retrograb::ColumnPeaks peaks;
                const int count = peaks.update (rig.proc.ringView(), 0.0, rig.proc.getRingLength(), w, mode == 0);
                juce::Image reference (juce::Image::RGB, juce::roundToInt ((float) w * scale), juce::roundToInt ((float) h * scale), true);
                {
                    juce::Graphics g (reference);
                    g.addTransform (juce::AffineTransform::scale (scale));
                    reference::drawStrip (g, peaks, count, w, h, mode == 0, 0, 0.0f,
                                          retrograb::SweepBand::at (clock, w, juce::Colour (themes[0].wave)));
                }

                // Away from the record line (at 400) and the border the two agree
                // up to rounding in the compositing of the layers.
                const auto px = [scale] (int v) { return juce::roundToInt ((float) v * scale); };
                // The input meters at the right edge are no part of the lanes.
                const auto inner = juce::Rectangle<int>::leftTopRightBottom (px (1), px (1), px (retrograb::meter::area (w, h).getX()), px (h - 1));
                const auto line = juce::Range<int> (px (385), px (415)) - inner.getX();
                EXPECT_LE (largestDifference (painted.getClippedImage (inner), reference.getClippedImage (inner), line), 2)
                    << "scale " << scale << " mode " << mode << " clock " << clock;
            }
        }
    }
}

TEST (EditorPaint, IncrementalRedrawEqualsAFreshPaint)
{
    struct Config
    {
        int width;
        double rate;
        int smallFeed, bigFeed;
        float scale;
        void (*feed) (CapturedProcessor&, juce::int64, int);
    };
    // One ring frame per column (raw samples), and 480 per column (the overview);
    // at scale 2 the redrawn areas are twice as many pixels of the layers.
    // Random spikes turn the edges sharply: a redrawn area too narrow for the
    // joins around a changed column leaves parts of the old ones standing.
    const Config configs[] = { { 1000, 1000.0, 37, 230, 1.0f, feedNotes }, { 100, 48000.0, 700, 11000, 1.0f, feedNotes }, { 1000, 1000.0, 37, 230, 2.0f, feedNotes }, { 500, 1000.0, 37, 230, 1.0f, feedSpikes }, { 500, 1000.0, 37, 230, 2.0f, feedSpikes } };
    for (const auto& config : configs)
    {
        EditorRig rig (config.width, 120, config.rate, 1.0);
        rig.editor->sweepClockMs = [] { return 1500.0; };
        rig.editor->wallClockMs = [] { return 0.0; }; // the selection's age by its frames, in both windows
        juce::int64 frame = 0;

        for (int step = 0; step < 45; ++step)
        {
            const int frames = step % 7 == 0 ? config.bigFeed : config.smallFeed;
            config.feed (rig, frame, frames);
            frame += frames;

            if (step == 20)
            {
                rig.editor->selStart = 200;
                rig.editor->selEnd = 300;
            }
            if (step == 30)
                rig.proc.view.displayGain = 6.0f;

            const auto incremental = paintOf (*rig.editor, config.scale);

            RetrograbEditor fresh (rig.proc);
            fresh.stopTimer();
            fresh.sweepClockMs = rig.editor->sweepClockMs;
            fresh.wallClockMs = rig.editor->wallClockMs;
            fresh.selStart = rig.editor->selStart;
            fresh.selEnd = rig.editor->selEnd;
            const auto freshImage = paintOf (fresh, config.scale);

            // A clipped partial redraw may round an anti-aliased edge pixel a few
            // steps differently (seen: 3, in the column being written), and
            // nothing more; a redrawn area one pixel too narrow for the joins
            // around a changed column is 4 to 9 steps off.
            ASSERT_LE (largestDifference (incremental, freshImage), 3) << "step " << step << ", frame " << frame << ", scale " << config.scale << ", width " << config.width;
            int differing = 0;
            for (int y = 0; y < incremental.getHeight(); ++y)
                for (int x = 0; x < incremental.getWidth(); ++x)
                    differing += incremental.getPixelAt (x, y) != freshImage.getPixelAt (x, y) ? 1 : 0;
            EXPECT_LE (differing, incremental.getWidth() * incremental.getHeight() / 50) << "step " << step; // seen: up to about 1 %
        }
    }
}

// Zooming in and out while capturing redraws what a fresh window shows.
TEST (EditorPaint, ZoomingKeepsThePictureInStepWithAFreshPaint)
{
    EditorRig rig (1600, 120, 48000.0, 30.0);
    rig.editor->sweepClockMs = [] { return 3000.0; };
    juce::int64 frame = 0;
    int step = 0;

    auto compare = [&] (const char* what) {
        for (int i = 0; i < 16; ++i)
        {
            feedNotes (rig, frame, 1000);
            frame += 1000;
        }
        const auto incremental = paintOf (*rig.editor);

        RetrograbEditor fresh (rig.proc);
        fresh.stopTimer();
        fresh.sweepClockMs = rig.editor->sweepClockMs;
        fresh.viewStart = rig.editor->viewStart;
        fresh.pointerX = rig.editor->pointerX; // the zooming clicks leave the pointer over the strip
        const auto freshImage = paintOf (fresh);
        EXPECT_LE (largestDifference (incremental, freshImage), 2) << what << " " << step;
        ++step;
    };

    for (int i = 0; i < 30; ++i)
        compare ("capturing");

    for (int i = 0; i < 2; ++i)
    {
        rig.editor->mouseDown (mouseAt (*rig.editor, 300.0f, left | ctrl | shift));
        compare ("zoomed in");
    }
    for (int i = 0; i < 2; ++i)
    {
        rig.editor->mouseDown (mouseAt (*rig.editor, 300.0f, right | ctrl | shift));
        compare ("zoomed out");
    }
    EXPECT_EQ (rig.proc.view.viewSeconds.load(), 0.0);
}

// A hand-made state can carry any zoom: the strip must still draw, incrementally too.
TEST (EditorPaint, WildZoomValuesDrawSafely)
{
    const double wild[] = { std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), -1.0, 1e300 };
    auto paintWith = [] (double viewSeconds) {
        EditorRig rig;
        rig.editor->sweepClockMs = [] { return 1000.0; };
        rig.proc.view.viewSeconds = viewSeconds;
        rig.feedConstant (400, 0.8f, 0.8f);
        rig.snapshot();
        rig.feedConstant (200, 0.8f, 0.8f); // the incremental column rescan
        return rig.snapshot();
    };

    const auto whole = paintWith (0.0);
    for (auto v : wild)
        EXPECT_EQ (largestDifference (paintWith (v), whole), 0) << v; // shown as the whole loop

    // A zoom far below one frame per column magnifies frame 0, which holds sound.
    const auto tiny = paintWith (1e-300);
    const auto bg = bgOf (0);
    for (int x : { 0, 500, 999 })
        EXPECT_GT (difference (tiny.getPixelAt (x, 40), bg), 20) << x;
}

TEST (EditorPaint, FailuresAreSaidOnTheStripAndAutoSaveOnesInTheMenu)
{
    struct Case
    {
        const char* name;
        std::function<void (EditorRig&)> cause;
        juce::String expected;
    };
    TempFolder temp;
    const auto blocker = temp.dir.getChildFile ("a-file");
    blocker.replaceWithText ("x");

    const Case cases[] = {
        { "a notice", [] (EditorRig& r) { r.editor->showNotice ("Could not open the manual page"); }, "Could not open the manual page" },
        { "a loop too long for the memory",
          [] (EditorRig& r) {
              r.proc.engine.beforeRingAllocation = [] (int frames) { if (frames > 30 * 1000) throw std::bad_alloc(); };
              r.proc.applyDuration (900.0);
          },
          "Not enough memory for a 15 min loop" },
        { "an auto-save folder that cannot be made",
          [&blocker] (EditorRig& r) {
              r.proc.diskRecorder.setFolder (blocker.getChildFile ("music").getFullPathName());
              ASSERT_TRUE (runUntil ([&r] {
                  r.feed (0, 100);
                  juce::Thread::sleep (20);
                  return r.editor->stripMessage().isNotEmpty();
              },
                                     3000));
          },
          "Auto-save failed: folder unavailable" },
        { "an auto-save disk almost full",
          [&temp] (EditorRig& r) {
              r.proc.diskRecorder.spaceOf = [] (const juce::File&) { return retrograb::files::DiskSpace { 1000000, 1000000000 }; };
              r.proc.diskRecorder.setFolder (temp.dir.getChildFile ("auto").getFullPathName());
              ASSERT_TRUE (runUntil ([&r] {
                  r.feed (0, 100);
                  juce::Thread::sleep (20);
                  return r.editor->stripMessage().isNotEmpty();
              },
                                     3000));
          },
          "Auto-save stopped: disk almost full" },
    };

    for (const auto& c : cases)
    {
        EditorRig rig (1000, 120, 1000.0, 30.0);
        rig.feedConstant (20000, 0.5f, 0.5f);
        EXPECT_EQ (rig.editor->stripMessage(), juce::String()) << c.name;
        const auto quiet = rig.snapshot();

        c.cause (rig);
        EXPECT_EQ (rig.editor->stripMessage(), c.expected) << c.name;
        const auto told = rig.snapshot();

        // Drawn bottom left, on a plate over the waveform.
        int changed = 0;
        for (int y = 100; y < 120; ++y)
            for (int x = 0; x < 300; ++x)
                changed += difference (quiet.getPixelAt (x, y), told.getPixelAt (x, y)) > 30 ? 1 : 0;
        EXPECT_GT (changed, 200) << c.name;

        // The menu says an auto-save failure next to its entry too.
        bool inMenu = false;
        const auto menu = rig.editor->buildMenu();
        for (juce::PopupMenu::MenuItemIterator it (menu, true); it.next();)
            inMenu = inMenu || it.getItem().text == c.expected;
        EXPECT_EQ (inMenu, c.expected.startsWith ("Auto-save")) << c.name;
        rig.proc.diskRecorder.setFolder ({});
    }
}

namespace
{
    /** An editor whose processor was made as the given plug-in wrapper makes it,
        with the editor's clock in the test's hands. */
    struct NextWrapper
    {
        explicit NextWrapper (juce::AudioProcessor::WrapperType wrapper) { juce::AudioProcessor::setTypeOfNextNewPlugin (wrapper); }
    };

    struct WatchRig : NextWrapper
    {
        explicit WatchRig (juce::AudioProcessor::WrapperType wrapper)
            : NextWrapper (wrapper), rig (1000, 120, 1000.0, 30.0)
        {
            juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
            rig.editor->clockMs = [this] { return now; };
            rig.feedConstant (20000, 0.5f, 0.5f); // the record line well right of the messages
            tick (0.0);                           // the first look starts the wait
        }

        /** Lets ms pass on the editor's clock, then runs one timer tick. */
        void tick (double ms)
        {
            now += ms;
            rig.editor->timerCallback();
        }

        juce::String message() const { return rig.editor->stripMessage(); }

        double now = 50000.0;
        EditorRig rig;
    };

    /** Pixels of the bottom left, where strip messages go, that differ between two pictures. */
    int messageAreaChanges (const juce::Image& a, const juce::Image& b)
    {
        int changed = 0;
        for (int y = a.getHeight() - 20; y < a.getHeight(); ++y)
            for (int x = 0; x < 300; ++x)
                changed += difference (a.getPixelAt (x, y), b.getPixelAt (x, y)) > 30 ? 1 : 0;
        return changed;
    }

    const juce::String standaloneNoAudio = "No audio arriving: choose a device in Options > Audio/MIDI Settings";
    const juce::String hostNoAudio = "No audio from the host";
}

TEST (EditorMessages, NoAudioIsSaidAfterTwoSecondsAndGoesWithTheNextBlock)
{
    struct Case
    {
        const char* name;
        juce::AudioProcessor::WrapperType wrapper;
        juce::String expected;
    };
    const Case cases[] = {
        { "standalone", juce::AudioProcessor::wrapperType_Standalone, standaloneNoAudio },
        { "VST3", juce::AudioProcessor::wrapperType_VST3, hostNoAudio },
        { "LV2", juce::AudioProcessor::wrapperType_LV2, hostNoAudio },
    };

    for (const auto& c : cases)
    {
        WatchRig w (c.wrapper);
        ASSERT_EQ (w.rig.proc.wrapperType, c.wrapper) << c.name;
        const auto quiet = w.rig.snapshot();

        w.tick (RetrograbEditor::noAudioMs - 100.0);
        EXPECT_EQ (w.message(), juce::String()) << c.name << ": said before the wait was over";

        w.tick (100.0);
        EXPECT_EQ (w.message(), c.expected) << c.name;
        EXPECT_GT (messageAreaChanges (quiet, w.rig.snapshot()), 200) << c.name << ": not drawn";

        // One block is enough, before the next tick too; steady blocks keep it away.
        w.rig.feedConstant (10, 0.5f, 0.5f);
        EXPECT_EQ (w.message(), juce::String()) << c.name << ": kept after a block arrived";
        for (int i = 0; i < 4; ++i)
        {
            w.tick (RetrograbEditor::noAudioMs + 500.0);
            EXPECT_EQ (w.message(), juce::String()) << c.name << ": said while blocks arrive, tick " << i;
            w.rig.feedConstant (10, 0.5f, 0.5f);
        }
        w.tick (100.0);
        EXPECT_EQ (messageAreaChanges (quiet, w.rig.snapshot()), 0) << c.name << ": still drawn";

        // The blocks stop again.
        w.tick (RetrograbEditor::noAudioMs - 100.0);
        EXPECT_EQ (w.message(), juce::String()) << c.name << ": said before the second wait was over";
        w.tick (100.0);
        EXPECT_EQ (w.message(), c.expected) << c.name << ": not said the second time";
    }
}

TEST (EditorMessages, NoAudioIsNeverSaidWhilePaused)
{
    for (auto wrapper : { juce::AudioProcessor::wrapperType_Standalone, juce::AudioProcessor::wrapperType_VST3 })
    {
        WatchRig w (wrapper);
        w.rig.proc.engine.setPaused (true);
        for (int i = 0; i < 5; ++i)
        {
            w.tick (RetrograbEditor::noAudioMs);
            EXPECT_EQ (w.message(), juce::String()) << wrapper << ", tick " << i;
        }

        // Resumed with still nothing arriving: said at once.
        w.rig.proc.engine.setPaused (false);
        EXPECT_NE (w.message(), juce::String()) << wrapper;
    }
}

// A notice answers what the user just did and goes in seconds, so it comes
// first; a memory failure waits behind the missing audio and is said again
// once audio flows.
TEST (EditorMessages, NoAudioComesAfterANoticeAndBeforeAMemoryFailure)
{
    WatchRig w (juce::AudioProcessor::wrapperType_VST3);
    w.rig.proc.engine.beforeRingAllocation = [] (int frames) { if (frames > 30 * 1000) throw std::bad_alloc(); };
    w.rig.proc.applyDuration (900.0);
    const juce::String memory = "Not enough memory for a 15 min loop";
    ASSERT_EQ (w.message(), memory);

    w.tick (RetrograbEditor::noAudioMs);
    EXPECT_EQ (w.message(), hostNoAudio);

    w.rig.editor->showNotice ("Could not open the manual page");
    EXPECT_EQ (w.message(), "Could not open the manual page");

    w.rig.editor->showNotice ({});
    w.rig.feedConstant (10, 0.5f, 0.5f);
    EXPECT_EQ (w.message(), memory);
}

// The standalone app knows why nothing arrives when its device was refused:
// that is said at once instead of "No audio arriving", after a notice, until
// the app clears it.
TEST (EditorMessages, WhyTheDeviceDoesNotRunIsSaidInsteadOfNoAudio)
{
    const juce::String trouble = "ALSA device \"PipeWire Sound Server\" does not run: choose another in Options > Audio/MIDI Settings";
    WatchRig w (juce::AudioProcessor::wrapperType_Standalone);
    const auto quiet = w.rig.snapshot();

    w.rig.proc.deviceTrouble = trouble;
    EXPECT_EQ (w.message(), trouble) << "not said at once";
    w.tick (RetrograbEditor::noAudioMs + 100.0);
    EXPECT_EQ (w.message(), trouble) << "\"No audio arriving\" said over it";
    EXPECT_GT (messageAreaChanges (quiet, w.rig.snapshot()), 200) << "not drawn";

    w.rig.editor->showNotice ("Could not open the manual page");
    EXPECT_EQ (w.message(), "Could not open the manual page");
    w.rig.editor->showNotice ({});
    EXPECT_EQ (w.message(), trouble);

    w.rig.proc.deviceTrouble.clear();
    EXPECT_EQ (w.message(), standaloneNoAudio);
}

// A device that delivers far faster than its rate is said on the standalone's
// strip once it has done so for a few seconds, and no longer once it slows to
// real time. A plug-in's host renders that fast for good reasons: not said.
TEST (EditorMessages, AudioFasterThanRealTimeIsSaidInTheStandaloneOnly)
{
    const juce::String fast = "Audio arriving faster than real time: check the device";
    for (auto wrapper : { juce::AudioProcessor::wrapperType_Standalone, juce::AudioProcessor::wrapperType_VST3 })
    {
        NextWrapper next (wrapper);
        EditorRig rig (1000, 120, 1000.0, 30.0);
        juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
        double now = 1000.0;
        rig.proc.engine.audioClockMs = [&now] { return now; };
        rig.editor->clockMs = [&now] { return now; };
        const bool said = wrapper == juce::AudioProcessor::wrapperType_Standalone;

        // 100 ms of audio per 10 ms of clock.
        auto feedFor = [&] (double ms, double audioPerClock) {
            for (const double end = now + ms; now < end; now += 10.0)
                rig.feedConstant ((int) (10.0 * audioPerClock), 0.25f, 0.25f, 1000);
        };
        feedFor (retrograb::ring::ArrivalPace::sustainedMs - 500.0, 10.0);
        EXPECT_EQ (rig.editor->stripMessage(), juce::String()) << wrapper << ": said for a burst";
        feedFor (1000.0, 10.0);
        EXPECT_EQ (rig.editor->stripMessage(), said ? fast : juce::String()) << wrapper;

        feedFor (2.0 * retrograb::ring::ArrivalPace::windowMs + 100.0, 1.0);
        EXPECT_EQ (rig.editor->stripMessage(), juce::String()) << wrapper << ": kept at real time";
    }
}

namespace
{
    bool isOverRed (juce::Colour c) { return c.getRed() >= 200 && c.getGreen() <= 80 && c.getBlue() <= 80; }
}

// Columns whose samples reached full scale are marked red at the lane's edge,
// where the peak hit, also when drawn into the kept layers bit by bit.
TEST (EditorPaint, FullScaleColumnsAreMarkedAtTheLaneEdge)
{
    enum Edge
    {
        none,
        laneATop,
        laneABottom,
        laneBTop,
        laneBBottom
    };
    struct Case
    {
        const char* name;
        int visualMode; // 1: one lane, 0: two
        double rate, seconds;
        int channel;
        float value;
        Edge edge;
    };
    // 1000 Hz over 1000 columns: a frame per column, read from the ring;
    // 48 kHz over 30 s: 1440 frames per column, read from the overview.
    const Case cases[] = {
        { "one lane, +1", 1, 1000.0, 1.0, 0, 1.0f, laneATop },
        { "one lane, -1", 1, 1000.0, 1.0, 1, -1.0f, laneABottom },
        { "one lane, beyond full scale", 1, 1000.0, 1.0, 0, 1.7f, laneATop },
        { "one lane, from the overview", 1, 48000.0, 30.0, 0, -1.0f, laneABottom },
        { "two lanes, left +1", 0, 1000.0, 1.0, 0, 1.0f, laneATop },
        { "two lanes, left -1", 0, 1000.0, 1.0, 0, -1.0f, laneABottom },
        { "two lanes, right +1", 0, 1000.0, 1.0, 1, 1.0f, laneBTop },
        { "two lanes, right -1, overview", 0, 48000.0, 30.0, 1, -1.0f, laneBBottom },
        { "one lane, 0.99", 1, 1000.0, 1.0, 0, 0.99f, none },
        { "two lanes, -0.99", 0, 48000.0, 30.0, 1, -0.99f, none },
    };
    constexpr int overColumn = 100;
    constexpr int h = 120;

    for (const auto& c : cases)
    {
        EditorRig rig (1000, h, c.rate, c.seconds);
        rig.proc.view.visualMode = c.visualMode;
        rig.editor->sweepClockMs = [] { return 3000.0; }; // outside the sweep's run
        const int perColumn = rig.proc.getRingLength() / 1000;
        const int overFrame = overColumn * perColumn + perColumn / 2; // inside one overview block of the column

        // 0.3 everywhere but the one sample; the picture is drawn once before it
        // arrives, so the mark goes into the kept layers as a redrawn part.
        auto feedUpTo = [&rig, &c, overFrame] (int from, int to) {
            juce::MidiBuffer midi;
            for (int first = from; first < to; first += 500)
            {
                juce::AudioBuffer<float> block (2, juce::jmin (500, to - first));
                for (int ch = 0; ch < 2; ++ch)
                    juce::FloatVectorOperations::fill (block.getWritePointer (ch), 0.3f, block.getNumSamples());
                if (overFrame >= first && overFrame < first + block.getNumSamples())
                    block.setSample (c.channel, overFrame - first, c.value);
                rig.proc.processBlock (block, midi);
            }
        };
        const int fed = 300 * perColumn;
        feedUpTo (0, overFrame - 10);
        rig.snapshot();
        feedUpTo (overFrame - 10, fed);
        const auto image = rig.snapshot();

        // Where red is expected: the column's pixels in the three rows at the lane's edge.
        juce::Rectangle<int> expected;
        const int laneH = c.visualMode == 0 ? h / 2 : h;
        switch (c.edge)
        {
            case laneATop: expected = { overColumn, 0, 1, 3 }; break;
            case laneABottom: expected = { overColumn, laneH - 3, 1, 3 }; break;
            case laneBTop: expected = { overColumn, h / 2, 1, 3 }; break;
            case laneBBottom: expected = { overColumn, h - 3, 1, 3 }; break;
            case none: break;
        }

        // The meters' full-scale lights at the right edge say it too (see the meter tests).
        int redInside = 0, redOutside = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < retrograb::meter::area (1000, h).getX(); ++x)
                if (isOverRed (image.getPixelAt (x, y)))
                    ++(expected.contains (x, y) ? redInside : redOutside);

        // The strip's faint border may tint the outermost row.
        EXPECT_GE (redInside, expected.getHeight() - 1) << c.name;
        EXPECT_EQ (redOutside, 0) << c.name;

        // A window opened now draws the same picture from scratch.
        RetrograbEditor fresh (rig.proc);
        fresh.stopTimer();
        fresh.sweepClockMs = rig.editor->sweepClockMs;
        EXPECT_LE (largestDifference (paintOf (*rig.editor), paintOf (fresh)), 2) << c.name;

        // And the reference painter agrees away from the record line and the border.
        retrograb::ColumnPeaks peaks;
        const int count = peaks.update (rig.proc.ringView(), 0.0, rig.proc.getRingLength(), 1000, c.visualMode == 0);
        juce::Image reference (juce::Image::RGB, 1000, h, true);
        {
            juce::Graphics g (reference);
            reference::drawStrip (g, peaks, count, 1000, h, c.visualMode == 0, 0, 0.0f, retrograb::SweepBand::at (3000.0, 1000, juce::Colour (themes[0].wave)));
        }
        const auto inner = juce::Rectangle<int>::leftTopRightBottom (1, 1, retrograb::meter::area (1000, h).getX(), h - 1);
        EXPECT_LE (largestDifference (paintOf (*rig.editor).getClippedImage (inner), reference.getClippedImage (inner), juce::Range<int> (285, 315)), 2) << c.name;
    }
}

// The sweep's kept frame notes what the layers redrew since; layers redrawn at
// another size and back again must not leave it copying rows of the other size.
TEST (EditorPaint, AStripResizedAndBackWhileTheSweepRunsDrawsWhatAFreshOneDoes)
{
    EditorRig rig (1000, 120, 1000.0, 1.0);
    rig.editor->sweepClockMs = [] { return 1500.0; };
    rig.editor->repaintArea = [] (juce::Rectangle<int>) {};
    juce::int64 frame = 0;
    feedNotes (rig, frame, 600);
    frame += 600;
    paintOf (*rig.editor);

    // A frame at a taller size, never painted, then back.
    rig.editor->setSize (1000, 160);
    feedNotes (rig, frame, 37);
    frame += 37;
    rig.editor->timerCallback();
    rig.editor->setSize (1000, 120);
    feedNotes (rig, frame, 37);
    rig.editor->timerCallback();

    const auto kept = paintOf (*rig.editor);
    RetrograbEditor fresh (rig.proc);
    fresh.stopTimer();
    fresh.sweepClockMs = rig.editor->sweepClockMs;
    fresh.meters = rig.editor->meters; // the ticks took levels into the meters
    EXPECT_LE (largestDifference (kept, paintOf (fresh)), 2);
}

// Each frame the timer asks only for the areas that changed; a screen that
// draws just those must show what painting the whole window shows, through
// the sweep's run and its pause, wraps of the loop, a preview line, marks
// and their labels dropped and overwritten, pausing and its banner, a strip
// message coming and going, a selection's readout ageing, the pointer's age
// following it, the meters moving, lit at full scale and cleared by a click,
// and notices (one fading, moved up a row by a message, one failed until a
// press), at both pixel scales.
TEST (EditorPaint, RepaintingOnlyWhatChangedShowsWhatAFullPaintShows)
{
    for (const bool twoLanes : { false, true })
    {
        const float scale = twoLanes ? 2.0f : 1.0f;
        EditorRig rig (1000, 120, 1000.0, 1.0);
        rig.proc.view.visualMode = twoLanes ? 0 : 1;
        double now = 10000.0;
        rig.editor->sweepClockMs = [&now] { return now; };
        rig.editor->clockMs = [&now] { return now; };
        rig.editor->wallClockMs = [&now] { return now; };
        juce::RectangleList<int> asked;
        rig.editor->repaintArea = [&asked] (juce::Rectangle<int> area) { asked.add (area); };
        const auto light = retrograb::meter::overLight (retrograb::meter::area (1000, 120), 0);

        juce::Image screen (juce::Image::RGB, juce::roundToInt (1000 * scale), juce::roundToInt (120 * scale), true);
        auto drawOnScreen = [&] (const juce::RectangleList<int>& region) {
            juce::RectangleList<int> pixels;
            for (const auto& r : region)
                pixels.add ((r.toFloat() * scale).getSmallestIntegerContainer());
            juce::Graphics g (screen);
            if (! g.reduceClipRegion (pixels))
                return;
            g.addTransform (juce::AffineTransform::scale (scale));
            rig.editor->paint (g);
        };
        drawOnScreen (juce::Rectangle<int> (0, 0, 1000, 120));

        juce::int64 frame = 0;
        double quietestShare = 1.0;
        bool saidNoAudio = false;
        for (int step = 0; step < 260; ++step)
        {
            const bool silent = step >= 150 && step < 220; // long enough for the no-audio message
            if (! silent)
            {
                feedNotes (rig, frame, 33);
                frame += 33;
            }
            now += 33.0;
            rig.proc.engine.setPaused (step >= 100 && step < 110);
            rig.proc.engine.previewPos = step >= 40 && step < 70 ? 100 + 7 * step : -1;
            if (step == 20 || step == 25 || step == 80) // overwritten a lap later
                rig.proc.handsFree->mark (rig.proc.engine.writeCounter.load() - 5, {}, -1);
            // Labels: one the record line lets grow frame by frame, one an
            // unnamed mark cuts short, all overwritten a lap later.
            if (step == 30)
                rig.proc.handsFree->mark (rig.proc.engine.writeCounter.load() - 5, "Take 3 of the chorus", -1);
            if (step == 45)
                rig.proc.handsFree->mark (rig.proc.engine.writeCounter.load() - 400, "Verse, second time", -1);
            if (step == 47)
                rig.proc.handsFree->mark (rig.proc.engine.writeCounter.load() - 400, {}, -1);

            auto& ed = *rig.editor;
            if (step == 10) // fades out while the no-audio message comes
                ed.showNotice ("Saved take.wav", retrograb::NoticeKind::done);
            if (step == 30)
            {
                ed.selStart = 200;
                ed.selEnd = 520;
            }
            if (step == 200)
                ed.selStart = ed.selEnd = -1;
            if (step >= 45 && step < 125)
                ed.mouseMove (mouseAt (ed, (float) (12 * step - 500), 0)); // past the meters near the end
            if (step == 125)
                ed.mouseExit (mouseAt (ed, 1100.0f, 0));
            if (step == 60)
            {
                juce::AudioBuffer<float> over (2, 8);
                over.clear();
                over.setSample (0, 3, 1.0f);
                juce::MidiBuffer midi;
                rig.proc.processBlock (over, midi);
                frame += 8;
            }
            if (step == 90) // a click on the lit light
                ed.mouseDown (mouseAt (ed, (float) light.getCentreX(), left, -1.0f, (float) light.getCentreY()));
            if (step == 170) // under the no-audio message, until the press long after
                ed.showNotice ("Clip not written: disk full");
            if (step == 240)
            {
                ed.mouseDown (mouseAt (ed, 300.0f, left));
                ed.mouseUp (mouseAt (ed, 300.0f, left));
            }

            asked.clear();
            rig.editor->timerCallback();
            auto region = asked;

            // What each part above puts on the strip is there when the steps say.
            const auto wc = rig.proc.engine.writeCounter.load();
            EXPECT_TRUE (step != 31 || ed.selectionReadout (wc).isNotEmpty());
            EXPECT_TRUE (step != 46 || ed.pointerReadout (wc).isNotEmpty());
            EXPECT_TRUE (step != 61 || rig.proc.engine.inputLevels.anyFullScale());
            EXPECT_TRUE (step != 91 || ! rig.proc.engine.inputLevels.anyFullScale()) << "the click cleared the light";
            EXPECT_TRUE (step != 150 || ed.shownNotice().alpha < 255) << "fading";
            asked.clear(); // from here on: what the paint asks for, drawn next frame

            // Audio arriving between the timer and the paint is drawn by the next frame.
            const bool raced = step % 9 == 4 && ! silent;
            if (raced)
            {
                feedNotes (rig, frame, 20);
                frame += 20;
            }
            drawOnScreen (region);
            saidNoAudio = saidNoAudio || rig.editor->stripFailure().startsWith ("No audio"); // under a notice too
            if (raced)
                continue;

            // Nothing but the record line and new columns moves outside the sweep's run.
            if (std::fmod (now, 4000.0) > 2500.0 && ! silent && rig.proc.engine.previewPos.load() < 0 && region.getBounds().getWidth() < 1000)
            {
                double area = 0.0;
                for (const auto& r : region)
                    area += (double) r.getWidth() * r.getHeight();
                quietestShare = juce::jmin (quietestShare, area / (1000.0 * 120.0));
            }

            const auto full = paintOf (*rig.editor, scale);
            int differing = 0;
            for (int y = 0; y < full.getHeight(); ++y)
                for (int x = 0; x < full.getWidth(); ++x)
                    differing += full.getPixelAt (x, y) != screen.getPixelAt (x, y) ? 1 : 0;
            ASSERT_EQ (differing, 0) << "step " << step << ", frame " << frame << ", two lanes " << twoLanes;
        }
        EXPECT_TRUE (saidNoAudio) << "the no-audio message came and went during the run";
        EXPECT_EQ (rig.editor->stripMessage(), juce::String());
        EXPECT_LT (quietestShare, 0.15) << "between sweeps a frame asks for little of the strip";
    }
}

// The band tints a column from its pixels the first time after the column is
// drawn and from the column's runs of like pixels after that; both must give
// the same pixels, with edges, over-marks, the centre line and a selection
// under the band, at both scales and in both lane modes.
TEST (EditorPaint, TheSweepGivesTheSamePixelsFromRunsAsFromTheLayers)
{
    for (const float scale : { 1.0f, 2.0f })
    {
        for (const int mode : { 1, 0 })
        {
            EditorRig rig (1000, 120, 1000.0, 1.0);
            rig.proc.view.visualMode = mode;
            rig.editor->sweepClockMs = [] { return 1000.0; }; // the band over columns 150 to 490
            // The selection's age by its frames: on a loaded machine the real clock
            // moves on between the paints, and the readout with it.
            rig.editor->wallClockMs = [] { return 0.0; };
            rig.editor->selStart = 300;
            rig.editor->selEnd = 380;
            feedNotes (rig, 0, 1000);
            // Full-scale samples under the band, so over-marks are drawn there.
            juce::AudioBuffer<float> loud (2, 40);
            for (int i = 0; i < loud.getNumSamples(); ++i)
                for (int ch = 0; ch < 2; ++ch)
                    loud.setSample (ch, i, i % 2 == 0 ? 1.0f : -0.3f);
            juce::MidiBuffer midi;
            rig.proc.processBlock (loud, midi);

            const auto fromLayers = paintOf (*rig.editor, scale);
            paintOf (*rig.editor, scale); // the columns' runs are read here
            const auto fromRuns = paintOf (*rig.editor, scale);

            int differing = 0;
            for (int y = 0; y < fromRuns.getHeight(); ++y)
                for (int x = 0; x < fromRuns.getWidth(); ++x)
                    differing += fromRuns.getPixelAt (x, y) != fromLayers.getPixelAt (x, y) ? 1 : 0;
            EXPECT_EQ (differing, 0) << "scale " << scale << ", mode " << mode;
        }
    }
}

// The strip writes its pixels straight into the image of JUCE's software
// renderer, RGB or ARGB, and draws a finished image through any other
// context (here: a clip JUCE keeps as an edge table); all three show the
// same picture, the band's first tint from the layers and later ones from
// the columns' runs, at both scales.
TEST (EditorPaint, WritingPixelsDirectlyShowsWhatDrawingAnImageShows)
{
    for (const float scale : { 1.0f, 2.0f })
    {
        EditorRig rig (1000, 120, 1000.0, 1.0);
        rig.proc.view.visualMode = 0;
        rig.editor->sweepClockMs = [] { return 1000.0; };
        juce::int64 frame = 0;
        for (int step = 0; step < 3; ++step)
        {
            feedNotes (rig, frame, 400);
            frame += 400;
            const int w = juce::roundToInt (1000 * scale), h = juce::roundToInt (120 * scale);
            auto paintInto = [&] (juce::Image::PixelFormat format, bool pathClip) {
                juce::Image image (format, w, h, true);
                juce::Graphics g (image);
                if (pathClip)
                {
                    juce::Path whole;
                    whole.addRectangle (0.0f, 0.0f, (float) w, (float) h);
                    g.reduceClipRegion (whole);
                }
                g.addTransform (juce::AffineTransform::scale (scale));
                rig.editor->paint (g);
                return image;
            };
            const auto rgb = paintInto (juce::Image::RGB, false);
            const auto argb = paintInto (juce::Image::ARGB, false);
            const auto drawn = paintInto (juce::Image::ARGB, true);

            // JUCE rounds the record line and the border a level differently
            // through an edge-table clip: those are drawn the same way in all
            // three, so only what lies under them is left out.
            const int line = juce::roundToInt ((float) (frame % 1000) * scale);
            const int margin = juce::roundToInt (2 * scale);
            int differing = 0;
            for (int y = margin; y < h - margin; ++y)
                for (int x = margin; x < w - margin; ++x)
                    if (std::abs (x - line) > juce::roundToInt (11 * scale))
                        differing += (rgb.getPixelAt (x, y) != drawn.getPixelAt (x, y) ? 1 : 0) + (argb.getPixelAt (x, y) != drawn.getPixelAt (x, y) ? 1 : 0);
            EXPECT_EQ (differing, 0) << "scale " << scale << ", step " << step;
        }
    }
}

// The sweep band tints only the lane bodies: a frame of it asks for the rows
// the bodies cover under it, not for the strip's whole height.
TEST (EditorPaint, ASweepAsksOnlyForTheRowsTheBodiesCover)
{
    struct Case
    {
        const char* name;
        int visualMode;
        float level;
        /** The rows the bodies span at that level: 0.44 of a lane's height per unit each side of its centre. */
        std::vector<juce::Range<int>> bodies;
    };
    const Case cases[] = {
        { "one lane", 1, 0.25f, { { 47, 74 } } },
        { "two lanes", 0, 0.5f, { { 16, 44 }, { 76, 104 } } },
    };

    for (const auto& c : cases)
    {
        EditorRig rig (1000, 120, 1000.0, 1.0);
        rig.proc.view.visualMode = c.visualMode;
        double now = 13000.0; // between two runs of the band
        rig.editor->sweepClockMs = [&now] { return now; };
        rig.editor->clockMs = [] { return 0.0; };

        // A full lap of samples alternating between +level and -level.
        juce::AudioBuffer<float> block (2, 1200);
        for (int i = 0; i < block.getNumSamples(); ++i)
            for (int ch = 0; ch < 2; ++ch)
                block.setSample (ch, i, i % 2 == 0 ? c.level : -c.level);
        juce::MidiBuffer midi;
        rig.proc.processBlock (block, midi);

        juce::RectangleList<int> asked;
        rig.editor->repaintArea = [&asked] (juce::Rectangle<int> area) { asked.add (area); };
        paintOf (*rig.editor);
        rig.editor->timerCallback();

        asked.clear();
        now = 15200.0; // the band mid-strip, no audio since
        rig.editor->timerCallback();

        // The band meets the record line (at frame 200 of 1000), which is then drawn whole.
        const auto recordLine = retrograb::recordLineArea (200.0f, 120).getSmallestIntegerContainer().expanded (1, 0);
        ASSERT_FALSE (asked.isEmpty()) << c.name;
        EXPECT_GE (asked.getBounds().getWidth(), 360) << c.name << ": the band spans 36 % of the strip";
        for (const auto& area : asked)
        {
            if (recordLine.contains (area))
                continue;
            const bool onABody = std::any_of (c.bodies.begin(), c.bodies.end(), [&area] (juce::Range<int> body) {
                return area.getY() >= body.getStart() - 3 && area.getBottom() <= body.getEnd() + 3;
            });
            EXPECT_TRUE (onABody) << c.name << ": " << area.toString();
        }
    }
}
