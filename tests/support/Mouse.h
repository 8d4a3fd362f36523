#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace testing_helpers
{
    /** A real mouse event on a component, as JUCE would deliver it: at x (pressed at downX, a
        drag when that differs), y = 10 unless given, with the given buttons and modifiers. */
    inline juce::MouseEvent mouseAt (juce::Component& c, float x, int mods, float downX = -1.0f, float y = 10.0f)
    {
        const auto pos = juce::Point<float> (x, y);
        const auto down = juce::Point<float> (downX < 0.0f ? x : downX, y);
        const auto now = juce::Time::getCurrentTime();
        return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), pos, juce::ModifierKeys (mods),
                                 juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f,
                                 &c, &c, now, down, now, 1, downX >= 0.0f && downX != x);
    }

    /** A mouse event at position (in c's coordinates) with no buttons or modifiers. */
    inline juce::MouseEvent mouseAt (juce::Component& c, juce::Point<float> position)
    {
        const auto now = juce::Time::getCurrentTime();
        return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), position,
                                 juce::ModifierKeys(), juce::MouseInputSource::defaultPressure,
                                 juce::MouseInputSource::defaultOrientation, juce::MouseInputSource::defaultRotation,
                                 juce::MouseInputSource::defaultTiltX, juce::MouseInputSource::defaultTiltY,
                                 &c, &c, now, position, now, 1, false);
    }
}
