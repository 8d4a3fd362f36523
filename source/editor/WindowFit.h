#pragma once

#include <juce_graphics/juce_graphics.h>

namespace retrograb::window
{
    /** The narrowest the window may be made, as its resize limits say. */
    constexpr int minWidth = 400;

    /** The width of an editor whose window adds `decoration` pixels around it
        on a display `available` pixels wide: shrunk until the window fits, never
        below minWidth, never widened. */
    inline int fittedWidth (int wanted, int decoration, int available)
    {
        const int room = available - juce::jmax (0, decoration);
        return wanted <= room ? wanted : juce::jmax (minWidth, juce::jmin (wanted, room));
    }

    /** The top-left corner that puts a window inside a display's user area,
        moving it as little as it can; a window larger than the area keeps its
        top-left corner (and so its title bar) on screen. */
    inline juce::Point<int> placedInside (juce::Rectangle<int> window, juce::Rectangle<int> area)
    {
        const int x = juce::jmax (area.getX(), juce::jmin (window.getX(), area.getRight() - window.getWidth()));
        const int y = juce::jmax (area.getY(), juce::jmin (window.getY(), area.getBottom() - window.getHeight()));
        return { x, y };
    }
}
