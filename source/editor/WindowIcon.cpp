/*
 * Sets the icon on a component's window, at construction and after each peer change.
 */
#include "WindowIcon.h"

#include "RetrograbIconPng.h"

namespace retrograb
{
    WindowIcon::WindowIcon (juce::Component& toWatch)
        : juce::ComponentMovementWatcher (&toWatch), target (toWatch)
    {
        // The watcher reports only later changes, so a window that already exists gets its icon
        // here.
        componentPeerChanged();
    }

    void WindowIcon::componentPeerChanged()
    {
        if (auto* peer = target.getPeer())
        {
            const auto image = juce::ImageCache::getFromMemory (icon::png128, (int) sizeof (icon::png128));
            jassert (image.isValid()); // compiled in from packaging/icons
            if (image.isValid())
                peer->setIcon (image);
        }
    }
}
