#pragma once

#include <atomic>

namespace retrograb::plugin
{
    /** The saved look of the window: its size, zoom, frame rate and drawing. */
    struct ViewSettings
    {
        std::atomic<double> viewSeconds {};
        std::atomic<int> uiW {};
        std::atomic<int> uiH {};
        std::atomic<int> fps {};
        std::atomic<bool> openGL {};
        std::atomic<int> theme {};
        std::atomic<int> visualMode {};
        std::atomic<float> displayGain {};
    };
}
