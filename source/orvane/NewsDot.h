#pragma once

#include "NewsFeed.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace orvane
{
    /** The news indicator in the editor's top-left corner: hidden until the feed delivers an
        item, then a pulsing dot that opens on hover into a panel with the item. */
    class NewsDot : public juce::Component,
                    public juce::Timer
    {
    public:
        /** Position in the parent, closed size and open limits, in pixels. */
        static constexpr int margin = 4;
        static constexpr int dotSize = 16;
        static constexpr int maxOpenWidth = 320;
        static constexpr int maxOpenHeight = 104;
        /** Below this parent height the open panel has its fixed one-line height. */
        static constexpr int minParentHeightForSizedPanel = 36;
        static constexpr int smallPanelHeight = 28;
        /** Panels up to this height use the one-line layout. */
        static constexpr int maxCompactPanelHeight = 59;
        /** Pulse repaint interval and period, in milliseconds. */
        static constexpr int pulseTimerMs = 41;
        static constexpr juce::uint32 pulsePeriodMs = 1800;

        /** Starts the fetch from the maker's news server; hidden until an item arrives. */
        NewsDot();

        /** Starts the fetch through fetch instead (tests: a local server or a canned reply). */
        explicit NewsDot (NewsFeed::Fetch fetch);

        ~NewsDot() override;

        /** Shows newItem as the pulsing dot; null leaves the indicator as it is. */
        void showItem (const NewsItem* newItem);

        /** Applies the closed or open bounds for the current parent size. */
        void placeInParent();

        /** Opens the panel (stopping the pulse, in front) or closes it back to the dot. */
        void setOpen (bool shouldBeOpen);

        /** The pulse only runs while the window can be seen; a hidden window
            keeps the dot as it is and it pulses again when shown. */
        void setWindowShowing (bool isShowing);

        /** Pointer handling: hover opens, leaving closes, a click opens the link or dismisses. */
        void mouseMove (const juce::MouseEvent& e) override;
        void mouseEnter (const juce::MouseEvent& e) override;
        void mouseExit (const juce::MouseEvent& e) override;
        void mouseUp (const juce::MouseEvent& e) override;
        /** Draws the pulsing dot or the open panel. */
        void paint (juce::Graphics& g) override;
        /** Repaints the pulsing dot. */
        void timerCallback() override;

        /** Opens the item's link, then calls back with whether it opened; tests replace it. */
        std::function<void (const juce::String& url, std::function<void (bool opened)> onDone)> openLink;

        /** Called when the item's link could not be opened. */
        std::function<void()> onLinkFailed;

    private:
        void paintDot (juce::Graphics& g);
        void paintPanel (juce::Graphics& g);
        void paintTallText (juce::Graphics& g, int width, int innerWidth, int innerHeight);
        void paintCompactText (juce::Graphics& g, int innerWidth, int innerHeight);
        void paintCross (juce::Graphics& g);

        NewsFeed feed;
        NewsItem item;
        juce::Rectangle<int> closeArea;
        bool open = false;
        bool closeHover = false;
        bool windowShowing = true;

        /** Runs the pulse when the dot shows closed in a window that can be seen. */
        void updatePulse();

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NewsDot)
    };
}
