#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace retrograb
{
    /**
        Follows whether a component on the desktop can be seen at all: it and its
        parents are visible, and its window is mapped (with every window above
        it) and not minimised. JUCE tells nothing when a window is unmapped or a
        host hides the window an editor sits in, so on X11 the window and its
        ancestors are watched through a connection of our own, woken only by
        the server's events: nothing runs while the state stays the same.

        A component without a window of its own (not on the desktop) counts
        as showing: there is no window whose state could be followed.
    */
    class WindowShowing : private juce::ComponentMovementWatcher
    {
    public:
        /** onChange is called on the message thread each time the state flips. */
        WindowShowing (juce::Component& component, std::function<void (bool showing)> onChange);
        ~WindowShowing() override;

        bool isShowing() const noexcept { return showing; }

        /** Reads the state again and reports a change. */
        void update();

    private:
        void componentMovedOrResized (bool, bool) override {}
        void componentPeerChanged() override;
        void componentVisibilityChanged() override { update(); }
        bool computeShowing();

        struct Native;
        juce::Component& target;
        std::function<void (bool)> onChange;
        std::unique_ptr<Native> native;
        bool showing = true;

        JUCE_DECLARE_NON_COPYABLE (WindowShowing)
    };
}
