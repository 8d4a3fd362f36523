/*
 * Checks two window calculations on plain numbers, without opening a window: fittedWidth limits a
 * width, and placedInside gives a top-left position without changing the size, so it must also
 * cope with windows still larger than the area.
 */
#include "editor/WindowFit.h"

#include <gtest/gtest.h>

using namespace retrograb::window;

// Sizes in logical pixels: at display scale 2 a 2560x1600 screen is 1280x800.
TEST (WindowFit, TheWindowIsNarrowedToTheDisplayAndNeverBelowItsLimits)
{
    struct Case
    {
        const char* name;
        int wanted, decoration, available, expected;
    };
    // The decoration comes off the available width first: 1366 - 8 leaves 1358. With 320
    // available, 312 remains and minWidth wins, yet a wanted 300 stays 300.
    const Case cases[] = {
        { "laptop, first size", 1608, 8, 1366, 1358 },
        { "scale 2 on 2560 wide", 1608, 8, 1280, 1272 },
        { "fits as it is", 1200, 8, 1366, 1200 },
        { "exactly fits", 1358, 8, 1366, 1358 },
        { "display narrower than the limit", 1608, 8, 320, minWidth },
        { "a narrow saved size is never widened", 300, 8, 320, 300 },
        { "a frame reported as negative counts as none", 1608, -20, 1366, 1366 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (fittedWidth (c.wanted, c.decoration, c.available), c.expected) << c.name;
}

TEST (WindowFit, AWindowOffTheDisplayIsMovedBackAsLittleAsItCan)
{
    const juce::Rectangle<int> area (0, 27, 1366, 741); // a top panel of 27 pixels
    struct Case
    {
        const char* name;
        juce::Rectangle<int> window;
        juce::Point<int> expected;
    };
    // The area ends at x 1366 and y 768, hence 1366 - 1000 = 366 and 768 - 150 = 618. When the
    // window exceeds the area, the left or top edge takes precedence.
    const Case cases[] = {
        { "centred while too wide, both ends off", { -121, 300, 1608, 150 }, { 0, 300 } },
        { "already inside", { 100, 300, 1000, 150 }, { 100, 300 } },
        { "off the right edge", { 900, 300, 1000, 150 }, { 366, 300 } },
        { "under the top panel", { 100, 0, 1000, 150 }, { 100, 27 } },
        { "below the bottom", { 100, 700, 1000, 150 }, { 100, 618 } },
        { "on another display to the left", { -2000, 300, 1000, 150 }, { 0, 300 } },
        { "taller than the area keeps its title bar on screen", { 10, -50, 1000, 900 }, { 10, 27 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ (placedInside (c.window, area), c.expected) << c.name;
}
