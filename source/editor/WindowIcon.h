#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace retrograb
{
    /**
        Gives the window a component sits in the app's icon, again whenever the
        window is made anew (JUCE recreates it, e.g. when the title bar kind
        changes). JUCE's own icon settings reach only macOS and Windows
        bundles; on X11 the taskbar and window switcher read the window's
        property, which only the window's peer can set.
    */
    class WindowIcon : private juce::ComponentMovementWatcher
    {
    public:
        explicit WindowIcon (juce::Component& toWatch);

    private:
        void componentMovedOrResized (bool, bool) override {}
        void componentVisibilityChanged() override {}
        void componentPeerChanged() override;

        juce::Component& target;

        JUCE_DECLARE_NON_COPYABLE (WindowIcon)
    };
}
