// Which parts of the strip a frame draws again when only its overlay changed.
#include "editor/StripOverlay.h"

#include <gtest/gtest.h>

#include <functional>

// Marks come and go between two frames in any combination, as many pruned as
// added: every place a mark left or arrived is drawn again.
TEST (StripOverlay, EveryPlaceAMarkLeftOrArrivedIsDrawnAgain)
{
    // The expected areas come from markArea with this same height, so the test fixes which marks
    // are drawn again and not how wide a mark is.
    constexpr int width = 1000, height = 120;
    struct Case
    {
        const char* what;
        // Marks are given by their x; drawn holds those found in just one of before and after.
        std::vector<float> before, after, drawn;
    };
    // The first two cases keep the number of marks equal, so comparing counts alone would miss
    // them. In "one added", 100 is in both frames and only 600 is expected.
    const Case cases[] {
        { "one mark pruned and another added", { 100.0f }, { 600.0f }, { 100.0f, 600.0f } },
        { "two pruned and two added", { 100.0f, 200.0f }, { 700.0f, 800.0f }, { 100.0f, 200.0f, 700.0f, 800.0f } },
        { "one added", { 100.0f }, { 100.0f, 600.0f }, { 600.0f } },
        { "one pruned", { 100.0f, 600.0f }, { 600.0f }, { 100.0f } },
        { "the same marks", { 100.0f, 600.0f }, { 100.0f, 600.0f }, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        retrograb::StripOverlay a, b;
        // An equal record position in both frames leaves the marks as the only difference, which
        // the case expecting no areas depends on.
        a.recordX = b.recordX = 950.0f;
        a.marks = c.before;
        b.marks = c.after;
        const auto areas = retrograb::changedAreas (a, b, width, height);
        // This is a lower bound: areas may cover more than the marks and still pass. Rounding
        // outward to whole pixels makes partly covered edge columns count too.
        for (const float x : c.drawn)
            EXPECT_TRUE (areas.containsRectangle (retrograb::markArea (x, height).getSmallestIntegerContainer())) << "mark at " << x;
        // With nothing in drawn the loop above checks nothing, so the unchanged frame needs its
        // own check.
        if (c.drawn.empty())
        {
            EXPECT_TRUE (areas.isEmpty());
        }
    }
}

// The readouts, the meters, the notice and the paused banner: whatever of
// them changes between two frames is drawn again where it was and where it is.
TEST (StripOverlay, EveryReadoutThatChangedIsDrawnAgainWhereItWasAndIs)
{
    constexpr int width = 1000, height = 120;
    using Overlay = retrograb::StripOverlay;
    // The plates are apart, A ending at x 390 and B starting at 420, so covering one cannot pass
    // for covering both.
    const juce::Rectangle<int> plateA (300, 100, 90, 15), plateB (420, 100, 95, 15);
    struct Case
    {
        const char* what;
        // Receives both frames while they are still equal and sets only what the case is about.
        std::function<void (Overlay&, Overlay&)> change;
        std::vector<juce::Rectangle<int>> drawn;
    };
    // When a message comes under a notice, the notice moves from row 0 to row 1, so three plates
    // are expected: its old one, its new one and the message's.
    const Case cases[] {
        { "the selection's readout moved", [&] (Overlay& a, Overlay& b) { a.readout = b.readout = "1.00 s"; a.readoutPlate = plateA; b.readoutPlate = plateB; }, { plateA, plateB } },
        { "its age changed in place", [&] (Overlay& a, Overlay& b) { a.readoutPlate = b.readoutPlate = plateA; a.readout = "1 s ago"; b.readout = "2 s ago"; }, { plateA } },
        { "the pointer's age went", [&] (Overlay& a, Overlay&) { a.pointerAge = "-1.0 s"; a.pointerPlate = plateA.withY (2); }, { plateA.withY (2) } },
        { "a meter moved", [] (Overlay&, Overlay& b) { b.meters.levelTop[1] = 40; }, { retrograb::meter::area (width, height) } },
        { "a light went out", [] (Overlay& a, Overlay&) { a.meters.over[0] = true; }, { retrograb::meter::area (width, height) } },
        { "a notice faded a step", [] (Overlay& a, Overlay& b) { a.notice = b.notice = "Saved take.wav"; b.noticeAlpha = 200; }, { retrograb::messagePlate ("Saved take.wav", width, height, 0) } },
        { "a message came under a notice", [] (Overlay& a, Overlay& b) { a.notice = b.notice = "Saved take.wav"; b.message = "No audio from the host"; }, { retrograb::messagePlate ("Saved take.wav", width, height, 0), retrograb::messagePlate ("Saved take.wav", width, height, 1), retrograb::messagePlate ("No audio from the host", width, height, 0) } },
        { "a notice's kind changed", [] (Overlay& a, Overlay& b) { a.notice = b.notice = "x"; b.noticeFailed = true; }, { retrograb::messagePlate ("x", width, height, 0) } },
        { "paused", [] (Overlay&, Overlay& b) { b.paused = true; }, { retrograb::pausedWords (width, height) } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Overlay a, b;
        a.recordX = b.recordX = 950.0f;
        // Both frames start at the same levels, before the case's change, so that setting one
        // channel to 40 in b is a real difference from 60.
        a.meters.levelTop = b.meters.levelTop = { 60, 60 };
        c.change (a, b);
        const auto areas = retrograb::changedAreas (a, b, width, height);
        for (const auto& r : c.drawn)
            EXPECT_TRUE (areas.containsRectangle (r)) << r.toString();
        // Comparing the changed frame with itself shows that a readout, notice or banner merely
        // being present does not cause drawing.
        EXPECT_TRUE (retrograb::changedAreas (b, b, width, height).isEmpty()) << "nothing changed";
    }
}
